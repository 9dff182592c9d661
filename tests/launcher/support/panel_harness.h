// The launcher's panels drawn without a window: a headless UI context with
// the PlayStation theme installed as the views' theme, one full-screen
// window per frame holding whatever a test draws, the frame's text log, and
// clicks on items found by their shown label or "##id" suffix.
#pragma once

#include <cctype>
#include <cstring>
#include <functional>
#include <string>

#include "imgui.h"
#include "imgui_internal.h"
#include "launcher/launcher_views.h"
#include "launcher/launcher_views_internal.h"
#include "launcher/recomp_launcher.h"
#include "tests/launcher/support/headless_imgui.h"

namespace vor_test {

class PanelHarness {
 public:
  HeadlessImgui ui;
  LauncherTheme theme{};
  std::function<void()> draw;  // drawn inside the window each frame
  float width;                 // the window's content width
  std::string text;            // the last frame's text log

  explicit PanelHarness(float content_width = 1000, float height = 2000) : ui(content_width + 40, height), width(content_width) {
    launcher_theme_for_platform(nullptr, &theme);
    vor_launcher::views().th = &theme;
  }
  ~PanelHarness() { vor_launcher::views().th = nullptr; }

  void frame() {
    ui.frame_with([this] {
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(width + 2 * ImGui::GetStyle().WindowPadding.x, ImGui::GetIO().DisplaySize.y));
      ImGui::Begin("panels", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
      ImGui::LogToBuffer();
      if (draw) draw();
      text.assign(GImGui->LogBuffer.c_str());
      GImGui->LogBuffer.clear();
      ImGui::LogFinish();
      ImGui::End();
    });
  }
  void frames(int n) {
    for (int i = 0; i < n; i++) frame();
  }

  // Whether the last frame's text holds s (table column marks removed).
  bool shows(const std::string& s) const {
    std::string plain;
    for (char c : text)
      if (c != '|') plain += c;
    return plain.find(s) != std::string::npos;
  }

  // The first item whose label before "##" is shown, or whose label ends in
  // a "##id" given; nth counts matches from 0.
  const HeadlessItem* item(const std::string& shown, size_t nth = 0) const {
    const bool id = shown.rfind("##", 0) == 0;
    for (const HeadlessItem& i : ui.items) {
      const bool hit = id ? i.label.size() >= shown.size() &&
                                i.label.compare(i.label.size() - shown.size(), shown.size(), shown) == 0
                          : i.label.substr(0, i.label.find("##")) == shown;
      if (hit && nth-- == 0) return &i;
    }
    return nullptr;
  }
  size_t count(const std::string& shown) const {
    size_t n = 0;
    while (item(shown, n)) n++;
    return n;
  }
  std::string labels() const {
    std::string s;
    for (const HeadlessItem& i : ui.items) s += "[" + i.label + "]";
    return s;
  }

  // Move, press, release, settle; false when nothing shows that label.
  bool click(const std::string& shown, int button = 0, size_t nth = 0) {
    const HeadlessItem* i = item(shown, nth);
    if (!i) return false;
    return click_at(i->rect.GetCenter(), button);
  }
  // The nth item without a label after the item shown (a combo's frame).
  bool click_unlabelled_after(const std::string& shown, size_t nth = 0) {
    const HeadlessItem* from = item(shown);
    if (!from) return false;
    for (const HeadlessItem* i = from + 1; i < ui.items.data() + ui.items.size(); i++)
      if (i->label.empty() && nth-- == 0) return click_at(i->rect.GetCenter());
    return false;
  }
  // The last item without a label before the item shown.
  bool click_unlabelled_before(const std::string& shown) {
    const HeadlessItem* to = item(shown);
    if (!to) return false;
    for (const HeadlessItem* i = to; i-- != ui.items.data();)
      if (i->label.empty()) return click_at(i->rect.GetCenter());
    return false;
  }
  bool click_at(ImVec2 at, int button = 0) {
    ImGuiIO& io = ImGui::GetIO();
    io.AddMousePosEvent(at.x, at.y);
    frame();
    io.AddMouseButtonEvent(button, true);
    frame();
    io.AddMouseButtonEvent(button, false);
    frame();
    frame();
    return true;
  }
  void key(ImGuiKey k) {
    ImGui::GetIO().AddKeyEvent(k, true);
    frame();
    ImGui::GetIO().AddKeyEvent(k, false);
    frame();
  }
  void type(const char* s) {
    ImGui::GetIO().AddInputCharactersUTF8(s);
    frame();
  }

  // An active window (a child: its name holds "/" + part + "_").
  static ImGuiWindow* window(const char* part) {
    for (ImGuiWindow* w : GImGui->Windows) {
      if (!w->Active && !w->WasActive) continue;
      const char* slash = std::strrchr(w->Name, '/');
      const char* leaf = slash ? slash + 1 : w->Name;
      const size_t n = std::strlen(part);
      if (std::strncmp(leaf, part, n) == 0 && (leaf[n] == '\0' || leaf[n] == '_')) {
        // "set_r" must not match "set_r_input_..." : a leaf is part + "_" + hex id.
        const char* rest = leaf + n;
        bool hex_id = rest[0] == '_';
        for (const char* c = rest + (hex_id ? 1 : 0); hex_id && *c; c++)
          if (!std::isxdigit((unsigned char)*c)) hex_id = false;
        if (rest[0] == '\0' || (hex_id && std::strlen(rest) == 9)) return w;
      }
    }
    return nullptr;
  }
};

}  // namespace vor_test
