// Draws the Mods page in a window-less UI context (one full-size window
// per frame) over the recording fake provider or any provider table, with
// the platform dialogs answered by the test and opened links recorded.
#pragma once

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "imgui.h"
#include "imgui_internal.h"
#include "launcher/launcher_input.h"
#include "launcher/launcher_mods.h"
#include "launcher/launcher_views.h"
#include "tests/launcher/support/headless_imgui.h"
#include "tests/launcher/support/launcher_view_fakes.h"

namespace vor_test {

// The dialogs the page asked for, answered with `answer` (empty: cancelled).
struct Dialogs {
  struct Asked {
    LauncherDialogKind kind;
    std::string title, description;
    std::vector<std::string> patterns;
  };
  std::vector<Asked> asked;
  std::string answer;
  static Dialogs*& current() {
    static Dialogs* d = nullptr;
    return d;
  }
  Dialogs() {
    current() = this;
    LauncherDialogHooks hooks{};
    hooks.show_dialog = [](LauncherDialogKind kind, const char* title, const char* const* patterns, int count,
                           const char* description, char* out, size_t capacity) {
      Dialogs* self = current();
      Asked a{kind, title ? title : "", description ? description : "(null)", {}};
      for (int i = 0; i < count; i++) a.patterns.push_back(patterns[i]);
      self->asked.push_back(a);
      if (self->answer.empty()) return 0;
      std::snprintf(out, capacity, "%s", self->answer.c_str());
      return 1;
    };
    hooks.message_box = [](LauncherMessageKind, const char*, const char*) { return 1; };
    launcher_dialog_set_hooks(&hooks);
  }
  ~Dialogs() {
    launcher_dialog_set_hooks(nullptr);
    current() = nullptr;
  }
};

inline std::vector<std::string>& opened_links() {
  static std::vector<std::string> links;
  return links;
}

class ModsPageHarness {
 public:
  HeadlessImgui ui{1280, 900};
  LauncherModel model{};
  LauncherTheme theme{};
  FakeModProvider fake;
  Dialogs dialogs;

  ModsPageHarness() {
    launcher_theme_for_platform("psx", &theme);
    model.mods = &fake.table;
    opened_links().clear();
    ImGui::GetPlatformIO().Platform_OpenInShellFn = [](ImGuiContext*, const char* url) {
      opened_links().push_back(url);
      return true;
    };
  }
  void frame() {
    ui.frame_with([this] {
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(1280, 900));
      ImGui::Begin("page", nullptr, ImGuiWindowFlags_NoDecoration);
      vor_launcher::draw_mods(&model, &theme);
      ImGui::End();
    });
  }
  void frames(int n) {
    for (int i = 0; i < n; i++) frame();
  }
  const HeadlessItem* item(const std::string& label, size_t nth = 0) { return ui.find(label, nth); }
  // An unnamed item (a combo, whose label the UI library does not report)
  // by its width.
  const HeadlessItem* unnamed(float width) {
    for (const HeadlessItem& i : ui.items)
      if (i.label.empty() && std::fabs(i.rect.GetWidth() - width) < 0.5f) return &i;
    return nullptr;
  }
  // The integer field: the text part left of its "-" button.
  bool click_integer_field() {
    const HeadlessItem* minus = item("-");
    if (!minus) return false;
    click_at(ImVec2(minus->rect.Min.x - 40, minus->rect.GetCenter().y));
    return true;
  }
  void click_at(ImVec2 at) {
    vor_test::HeadlessImgui::click_with(at, [this] { frame(); });
    frame();
  }
  // Clicks the nth item of that label in the last frame; false when absent.
  bool click(const std::string& label, size_t nth = 0) {
    const HeadlessItem* i = item(label, nth);
    if (!i) return false;
    click_at(i->rect.GetCenter());
    return true;
  }
  void type(const char* text) {
    ImGui::GetIO().AddInputCharactersUTF8(text);
    frame();
  }
  void key(ImGuiKey k) {
    ImGui::GetIO().AddKeyEvent(k, true);
    frame();
    ImGui::GetIO().AddKeyEvent(k, false);
    frame();
  }
  // A click on the page's own empty corner: whatever field was active loses focus.
  void click_away() { click_at(ImVec2(1270, 890)); }
  bool shows(const char* text) const { return ui.text.find(text) != std::string::npos; }
  void with_features(std::vector<FakeModFeature> list) {
    fake.features = std::move(list);
    fake.rebuild();
  }
};

}  // namespace vor_test
