// Drives the launcher's real views in this process: recomp_launcher_run_window
// with the real window and frame loop, the UI item recorder installed, and a
// context hook before every frame where the test looks at the model and the
// items the last frame laid out, and queues input (a click is a move, a press
// and a release on three frames). A frame cap ends a run that never quits.
#pragma once

#include <SDL3/SDL.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "imgui.h"
#include "imgui_internal.h"
#include "launcher/imgui_recorder.h"
#include "launcher/launcher_shell.h"
#include "launcher/launcher_views_internal.h"
#include "launcher/recomp_launcher.h"

namespace vor_test {

struct RecordedItem {
  uint32_t id;
  std::string label;
  float x0, y0, x1, y1;
  bool disabled;
  float cx() const { return (x0 + x1) * 0.5f; }
  float cy() const { return (y0 + y1) * 0.5f; }
};

class ViewDriver {
 public:
  // Called before each frame (0-based) with the model; return false to end.
  std::function<bool(int frame, LauncherModel* model)> step;
  // Called inside every frame before the launcher draws (a test may draw a
  // window of its own here).
  std::function<void(LauncherModel* model)> in_frame;
  // Called once with the fresh model before the first frame.
  std::function<void(LauncherModel* model)> setup;
  int frame_cap = 300;

  // With capture_text, last_text holds every text the last whole frame
  // rendered (the UI library's text log: one line per row, items of a row
  // joined by blanks).
  bool capture_text = false;
  std::string last_text;
  std::string building_text;

  int frames = 0;
  std::vector<RecordedItem> last_items;  // the items of the last whole frame
  std::vector<RecordedItem> building;
  LauncherModel* model = nullptr;
  LauncherModel final_model{};
  bool capped = false;

  static ViewDriver*& current() {
    static ViewDriver* s = nullptr;
    return s;
  }

  // Runs the launcher window once; the result code of the entry point.
  int run(RecompLauncherCSettings* settings = nullptr, const RecompLauncherCConfig* config = nullptr,
          const char* game_file = nullptr) {
    current() = this;
    VorImguiRecorder rec{};
    rec.user = this;
    rec.item = [](void* u, const VorImguiItem* item) {
      auto* self = static_cast<ViewDriver*>(u);
      self->building.push_back({item->id, item->label ? item->label : "", item->x0, item->y0, item->x1, item->y1,
                                item->disabled != 0});
    };
    rec.context_attached = [](void* u, ImGuiContext* ctx) {
      ImGuiContextHook hook;
      hook.Type = ImGuiContextHookType_NewFramePre;
      hook.UserData = u;
      hook.Callback = [](ImGuiContext*, ImGuiContextHook* h) { static_cast<ViewDriver*>(h->UserData)->before_frame(); };
      ImGui::AddContextHook(ctx, &hook);
      ImGuiContextHook start;
      start.Type = ImGuiContextHookType_NewFramePost;
      start.UserData = u;
      start.Callback = [](ImGuiContext*, ImGuiContextHook* h) {
        auto* self = static_cast<ViewDriver*>(h->UserData);
        if (self->capture_text) ImGui::LogToBuffer();
        if (self->in_frame && self->model) self->in_frame(self->model);
      };
      ImGui::AddContextHook(ctx, &start);
      ImGuiContextHook end;
      end.Type = ImGuiContextHookType_EndFramePre;
      end.UserData = u;
      end.Callback = [](ImGuiContext* c, ImGuiContextHook* h) {
        auto* self = static_cast<ViewDriver*>(h->UserData);
        if (!c->LogEnabled) return;
        self->building_text.assign(c->LogBuffer.c_str());
        c->LogBuffer.clear();
        ImGui::LogFinish();
      };
      ImGui::AddContextHook(ctx, &end);
    };
    vor_imgui_recorder_install(&rec);
    LauncherShellHooks hooks{};
    hooks.backend_run = [](LauncherPlatform* p, LauncherModel* m, const LauncherTheme* t) {
      ViewDriver* self = current();
      self->model = m;
      if (self->setup) self->setup(m);
      const int r = launcher_backend_run(p, m, t);
      self->final_model = *m;
      self->model = nullptr;
      return r;
    };
    launcher_shell_set_hooks(&hooks);
    RecompLauncherCSettings local{};
    const int rc = recomp_launcher_run_window("Launcher", settings ? settings : &local, config, nullptr, game_file,
                                              nullptr, 0);
    launcher_shell_set_hooks(nullptr);
    vor_imgui_recorder_install(nullptr);
    current() = nullptr;
    return rc;
  }

  const RecordedItem* find(const std::string& label) const {
    for (const RecordedItem& i : last_items)
      if (i.label == label) return &i;
    return nullptr;
  }
  // The first (or `nth`, from 0) item whose label, up to any "##", is text;
  // or, for a text starting with "##", whose label ends with it (a hidden id).
  const RecordedItem* find_shown(const std::string& text, int nth = 0) const {
    const bool id = text.rfind("##", 0) == 0;
    for (const RecordedItem& i : last_items) {
      if ((id ? i.label.size() >= text.size() && i.label.compare(i.label.size() - text.size(), text.size(), text) == 0
              : i.label.substr(0, i.label.find("##")) == text) &&
          nth-- == 0)
        return &i;
    }
    return nullptr;
  }
  // Whether the last frame rendered text, with the text log's table column
  // marks ("|") taken out, so that a table row reads "Serial SLUS-00001".
  bool shows(const std::string& text) const {
    std::string plain;
    for (size_t i = 0; i < last_text.size(); i++) {
      if (last_text[i] == '|') continue;
      if (last_text[i] == ' ' && !plain.empty() && plain.back() == ' ') continue;
      plain += last_text[i];
    }
    return plain.find(text) != std::string::npos;
  }

  // Input for the next frames.
  // The platform back end reports the real pointer every frame, so each step
  // repeats the position; the UI takes one change a frame.
  void click(float x, float y) {
    pending_.push_back([x, y](ImGuiIO& io) { io.AddMousePosEvent(x, y); });
    pending_.push_back([x, y](ImGuiIO& io) {
      io.AddMousePosEvent(x, y);
      io.AddMouseButtonEvent(0, true);
    });
    pending_.push_back([x, y](ImGuiIO& io) { io.AddMousePosEvent(x, y); });
    pending_.push_back([x, y](ImGuiIO& io) {
      io.AddMousePosEvent(x, y);
      io.AddMouseButtonEvent(0, false);
    });
    pending_.push_back([x, y](ImGuiIO& io) { io.AddMousePosEvent(x, y); });
  }
  void hover(float x, float y) {
    for (int i = 0; i < 3; i++) pending_.push_back([x, y](ImGuiIO& io) { io.AddMousePosEvent(x, y); });
  }
  // A press at (x0, y0), a move in steps to (x1, y1) and a release there.
  void drag(float x0, float y0, float x1, float y1, int steps = 8) {
    pending_.push_back([x0, y0](ImGuiIO& io) {
      io.AddMousePosEvent(x0, y0);
      io.AddMouseButtonEvent(0, true);
    });
    for (int i = 1; i <= steps; i++) {
      const float x = x0 + (x1 - x0) * i / steps, y = y0 + (y1 - y0) * i / steps;
      pending_.push_back([x, y](ImGuiIO& io) { io.AddMousePosEvent(x, y); });
    }
    pending_.push_back([x1, y1](ImGuiIO& io) { io.AddMousePosEvent(x1, y1); });
    pending_.push_back([x1, y1](ImGuiIO& io) {
      io.AddMousePosEvent(x1, y1);
      io.AddMouseButtonEvent(0, false);
    });
    pending_.push_back([x1, y1](ImGuiIO& io) { io.AddMousePosEvent(x1, y1); });
  }
  void key(ImGuiKey k) {
    pending_.push_back([k](ImGuiIO& io) { io.AddKeyEvent(k, true); });
    pending_.push_back([k](ImGuiIO& io) { io.AddKeyEvent(k, false); });
  }
  void text(const std::string& utf8) {
    pending_.push_back([utf8](ImGuiIO& io) { io.AddInputCharactersUTF8(utf8.c_str()); });
  }
  // Every recorded item of a label, in drawing order.
  std::vector<const RecordedItem*> find_all(const std::string& label) const {
    std::vector<const RecordedItem*> out;
    for (const RecordedItem& i : last_items)
      if (i.label == label) out.push_back(&i);
    return out;
  }
  bool idle() const { return pending_.empty(); }

 private:
  std::vector<std::function<void(ImGuiIO&)>> pending_;

  void before_frame() {
    vor_imgui_recorder_flush();
    last_items.swap(building);
    building.clear();
    last_text.swap(building_text);
    building_text.clear();
    if (!model) return;
    ImGuiIO& io = ImGui::GetIO();
    if (!pending_.empty()) {
      pending_.front()(io);
      pending_.erase(pending_.begin());
    }
    const bool go_on = step ? step(frames, model) : true;
    frames++;
    if (!go_on && model->result == 0) model->result = 2;
    if (frames >= frame_cap && model->result == 0) {
      capped = true;
      model->result = 2;
    }
  }
};

}  // namespace vor_test
