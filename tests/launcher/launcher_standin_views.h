// A stand-in for the views' frame loop, for window tests: loads the
// automation script once, then each frame handles SDL's queued events (a
// close request sets the result 2), clears to the theme's window_bg, runs
// one automation step, presents and refreshes the metrics. It records what
// it saw. A frame cap keeps a broken script from hanging a test.
#pragma once

#include <SDL3/SDL.h>
#include <epoxy/gl.h>

#include <functional>
#include <vector>

#include "launcher/launcher_debug.h"
#include "launcher/launcher_model.h"
#include "launcher/launcher_shell.h"

namespace vor_test {

struct StandinViews {
  int frame_cap = 600;
  // Called once with the open window before the first frame.
  std::function<void(LauncherPlatform*)> on_open;

  // What the loop saw.
  std::vector<SDL_Event> events;
  int frames = 0;
  bool frame_cap_reached = false;
  LauncherPlatform opened{};  // the metrics at the start
  LauncherPlatform last{};    // and after the last frame
};

inline StandinViews*& standin_views() {
  static StandinViews* s_views = nullptr;
  return s_views;
}

inline int standin_views_run(LauncherPlatform* p, LauncherModel* m, const LauncherTheme* theme) {
  StandinViews* v = standin_views();
  v->opened = *p;
  if (v->on_open) v->on_open(p);
  launcher_debug_init();
  while (m->result == 0) {
    SDL_Event e;
    while (SDL_PollEvent(&e)) {
      v->events.push_back(e);
      if (e.type == SDL_EVENT_WINDOW_CLOSE_REQUESTED || e.type == SDL_EVENT_QUIT) m->result = 2;
    }
    glViewport(0, 0, p->pixel_width, p->pixel_height);
    glClearColor(theme->window_bg[0], theme->window_bg[1], theme->window_bg[2], theme->window_bg[3]);
    glClear(GL_COLOR_BUFFER_BIT);
    launcher_debug_step(p, m);
    launcher_platform_present(p);
    launcher_platform_refresh_metrics(p);
    if (++v->frames >= v->frame_cap && m->result == 0) {
      v->frame_cap_reached = true;
      m->result = 2;
    }
  }
  v->last = *p;
  return m->result;
}

// The launcher window with this loop in place of the views and
// LNG_FORCE_USABLE_BOUNDS at 1024x768 (an 880 x 704 window); the second call
// undoes it and forgets the script.
inline void standin_window_on() {
  SDL_setenv_unsafe("LNG_FORCE_USABLE_BOUNDS", "1024x768", 1);
  const LauncherShellHooks hooks = {nullptr, nullptr, nullptr, standin_views_run, nullptr};
  launcher_shell_set_hooks(&hooks);
}

inline void standin_window_off() {
  launcher_shell_set_hooks(nullptr);
  standin_views() = nullptr;
  SDL_unsetenv_unsafe("LNG_SCRIPT");
  SDL_unsetenv_unsafe("LNG_FORCE_USABLE_BOUNDS");
}

}  // namespace vor_test
