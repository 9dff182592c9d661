// A Dear ImGui context without a window or renderer for the in-game
// settings overlay: the default font, a fixed display size, textures marked
// uploaded after each frame, and the UI item recorder collecting what each
// frame laid out. Input queued before a frame applies to it.
#pragma once

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "imgui.h"
#include "imgui_internal.h"
#include "launcher/imgui_recorder.h"
#include "launcher/recomp_runtime_ui.h"

namespace vor_test {

struct HeadlessItem {
  std::string label;
  ImRect rect;
  bool disabled;
};

class HeadlessImgui {
 public:
  std::vector<HeadlessItem> items;  // the last frame's
  std::string text;                 // the text the last frame rendered

  HeadlessImgui(float width, float height) {
    VorImguiRecorder rec{};
    rec.user = this;
    rec.item = [](void* u, const VorImguiItem* item) {
      static_cast<HeadlessImgui*>(u)->building_.push_back(
          {item->label ? item->label : "", ImRect(item->x0, item->y0, item->x1, item->y1), item->disabled != 0});
    };
    vor_imgui_recorder_install(&rec);
    ctx_ = ImGui::CreateContext();
    vor_imgui_recorder_attach(ctx_);
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(width, height);
    io.DeltaTime = 1.0f / 60.0f;
    io.BackendFlags |= ImGuiBackendFlags_RendererHasTextures;
    io.Fonts->AddFontDefault();
  }
  ~HeadlessImgui() {
    ImGui::DestroyContext(ctx_);
    vor_imgui_recorder_install(nullptr);
  }
  HeadlessImgui(const HeadlessImgui&) = delete;
  HeadlessImgui& operator=(const HeadlessImgui&) = delete;

  void frame(RecompRuntimeUi* ui) {
    frame_with([ui] { recomp_runtime_ui_render_imgui(ui); });
  }
  // One frame drawing whatever draw draws; text then holds what it rendered
  // (the UI library's text log).
  template <class Draw>
  void frame_with(Draw&& draw) {
    ImGui::NewFrame();
    ImGui::LogToBuffer();
    draw();
    text.assign(GImGui->LogBuffer.c_str());
    GImGui->LogBuffer.clear();
    ImGui::LogFinish();
    ImGui::Render();
    for (ImTextureData* tex : ImGui::GetPlatformIO().Textures) {
      if (tex->Status == ImTextureStatus_WantCreate || tex->Status == ImTextureStatus_WantUpdates) {
        tex->SetTexID((ImTextureID)1);
        tex->SetStatus(ImTextureStatus_OK);
      } else if (tex->Status == ImTextureStatus_WantDestroy) {
        tex->SetTexID(ImTextureID_Invalid);
        tex->SetStatus(ImTextureStatus_Destroyed);
      }
    }
    vor_imgui_recorder_flush();
    items.swap(building_);
    building_.clear();
  }
  void frames(RecompRuntimeUi* ui, int n) {
    for (int i = 0; i < n; i++) frame(ui);
  }

  // The frames of a click at (x, y): move, press, release, each followed by
  // one frame drawn by frame().
  template <class Frame>
  static void click_with(ImVec2 at, Frame&& frame) {
    ImGuiIO& io = ImGui::GetIO();
    io.AddMousePosEvent(at.x, at.y);
    frame();
    io.AddMouseButtonEvent(0, true);
    frame();
    io.AddMouseButtonEvent(0, false);
    frame();
  }
  void click(RecompRuntimeUi* ui, ImVec2 at) {
    click_with(at, [&] { frame(ui); });
  }
  void hover(RecompRuntimeUi* ui, ImVec2 at) {
    ImGui::GetIO().AddMousePosEvent(at.x, at.y);
    frames(ui, 2);
  }
  void key(RecompRuntimeUi* ui, ImGuiKey k) {
    ImGui::GetIO().AddKeyEvent(k, true);
    frame(ui);
    ImGui::GetIO().AddKeyEvent(k, false);
    frame(ui);
  }

  const HeadlessItem* find(const std::string& label, size_t nth = 0) const {
    for (const HeadlessItem& i : items)
      if (i.label == label && nth-- == 0) return &i;
    return nullptr;
  }
  size_t count(const std::string& label) const {
    size_t n = 0;
    for (const HeadlessItem& i : items) n += i.label == label;
    return n;
  }

  // The overlay's window, or its child whose name holds part.
  static ImGuiWindow* window(const char* part = nullptr) {
    for (ImGuiWindow* w : GImGui->Windows) {
      if (!w->Active) continue;
      if (!part && std::strcmp(w->Name, "##recomp-runtime-ui") == 0) return w;
      if (part && std::strncmp(w->Name, "##recomp-runtime-ui/", 20) == 0 && std::strstr(w->Name, part)) return w;
    }
    return nullptr;
  }

 private:
  ImGuiContext* ctx_ = nullptr;
  std::vector<HeadlessItem> building_;
};

}  // namespace vor_test
