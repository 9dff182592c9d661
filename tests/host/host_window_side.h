// The host's window side (state, video, frame driver, scanout, pacing) put
// back to its start-up state, for the frame driver's tests and benchmark.
#pragma once

#include <SDL3/SDL.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "host/host_internal.h"
#include "host/host_video_internal.h"
#include "psx-runtime/gpu/gpu.h"

namespace vor_test {

inline void window_side_reset() {
  vor_host::host_state_reset();
  vor_host::host_video_reset();
  vor_host::host_frame_reset();
  vor_host::host_scanout_reset();
  vor_host::host_pacing_reset();
}

// SDL's dummy video driver, the window side reset, a GPU at power-on and no
// wall-clock waits between frames. False (SDL_GetError says why) when SDL
// does not start.
inline bool dummy_window_side_up() {
  setenv("SDL_VIDEO_DRIVER", "dummy", 1);
  if (!SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS)) return false;
  window_side_reset();
  vor_host::g_frame_period_ms = 0.0;
  gpu_init();
  return true;
}

// A 640-wide window titled title on SDL's software renderer, its set-up
// lines swallowed.
inline bool open_software_window(const char* title) {
  vor_host::host_state().video_renderer = 0;
  testing::internal::CaptureStdout();
  vor_host::host_video_setup_renderer(false);
  vor_host::host_video().win_w = 640;
  vor_host::host_video().win_w_explicit = true;
  const bool ok = vor_host::host_video_open_window(title, nullptr, false);
  testing::internal::GetCapturedStdout();
  return ok;
}

}  // namespace vor_test
