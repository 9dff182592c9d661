// The launcher's views run in this process to work out where a player
// driven by LNG_SCRIPT must click: steps run one at a time on the views,
// and every click, key and text is also added to a script for the player.
#pragma once

#include <SDL3/SDL.h>

#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "launcher/launcher_views_internal.h"
#include "tests/launcher/support/view_driver.h"

namespace vor_test {

// The script command that clicks the centre of an item.
inline std::string click_command(const RecordedItem& i) {
  char s[64];
  std::snprintf(s, sizeof s, "click:%d,%d", (int)i.cx(), (int)i.cy());
  return s;
}

// Steps run one at a time on the views of this process, each once the
// clicks before it are done; every click is also added to `script` for the
// player. A step that finds nothing to click sets `failure`, which ends the run.
struct ScriptedViews {
  // Frames waited: before the first step, between steps, and by the player
  // after each of its clicks, keys and texts.
  struct Waits {
    int first = 3, between = 2, click = 4, key = 2, text = 2;
  };

  ViewDriver d;
  std::string script;
  std::string failure;
  Waits waits;
  std::vector<std::function<void(LauncherModel*)>> steps;
  // After the steps, called in the same rhythm until it returns false (by
  // default the run ends once the model's result leaves 0, or a few frames on).
  std::function<bool(LauncherModel*)> then;

  explicit ScriptedViews(std::string start) : script(std::move(start)) { d.capture_text = true; }

  const RecordedItem* find(const std::string& shown, int nth = 0) const { return d.find_shown(shown, nth); }
  // The first item whose label starts with `prefix`.
  const RecordedItem* find_prefix(const std::string& prefix) const {
    for (const RecordedItem& i : d.last_items)
      if (i.label.rfind(prefix, 0) == 0) return &i;
    return nullptr;
  }
  bool click(const std::string& shown, int nth = 0) { return click_item(find(shown, nth), shown); }
  bool click_item(const RecordedItem* i, const std::string& what) {
    if (!i) {
      std::string seen;
      for (const RecordedItem& it : d.last_items) seen += "[" + it.label + "]";
      if (failure.empty()) failure = "no " + what + " among " + seen;
      return false;
    }
    click_at(i->cx(), i->cy());
    return true;
  }
  void click_at(float x, float y) {
    d.click(x, y);
    script += ";" + click_command(RecordedItem{0, "", x, y, x, y, false}) + ";wait:" + std::to_string(waits.click);
  }
  // A key (the UI library's key here, SDL's key name for the player) and
  // typed text; wait < 0: the usual wait.
  void key(ImGuiKey k, const std::string& sdl_name, int wait = -1) {
    d.key(k);
    script += ";key:" + sdl_name + ";wait:" + std::to_string(wait < 0 ? waits.key : wait);
  }
  void type(const std::string& text) {
    d.text(text);
    script += ";text:" + text + ";wait:" + std::to_string(waits.text);
  }
  // A command for the player only.
  void command(const std::string& cmd) { script += ";" + cmd; }

  // Runs the launcher here through the steps and `then` on a desktop of
  // `bounds` ("WxH"), in a window of `size` ("WxH"; null: the launcher's own
  // choice); the entry point's result.
  int run(const char* bounds, const char* size, RecompLauncherCSettings* settings = nullptr,
          const RecompLauncherCConfig* config = nullptr, const char* game_file = nullptr) {
    SDL_setenv_unsafe("LNG_FORCE_USABLE_BOUNDS", bounds, 1);
    if (size)
      SDL_setenv_unsafe("LNG_SCRIPT", (std::string("size:") + size + ";wait:100000").c_str(), 1);
    else
      SDL_unsetenv_unsafe("LNG_SCRIPT");
    vor_launcher::frame_reset();
    size_t next = 0;
    int wait = waits.first, after = 0;
    d.step = [&](int, LauncherModel* m) {
      if (!d.idle()) return true;
      if (wait > 0) {
        wait--;
        return true;
      }
      wait = waits.between;
      if (!failure.empty()) return false;
      if (next < steps.size()) {
        steps[next++](m);
        return true;
      }
      return then ? then(m) : m->result == 0 && after++ < 3;
    };
    const int rc = d.run(settings, config, game_file);
    SDL_unsetenv_unsafe("LNG_SCRIPT");
    SDL_unsetenv_unsafe("LNG_FORCE_USABLE_BOUNDS");
    return rc;
  }
};

}  // namespace vor_test
