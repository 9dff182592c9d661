/* The vblank frame driver's host work per frame (emulation excluded): the
 * body with a 320x240 display presented to a window through the OpenGL
 * presenter and through the SDL software renderer, unpaced; and the pacing
 * jitter of 600 paced frames: mean and 99th percentile deviation of the
 * interval between the ends of successive pacing waits from the paced
 * period (the present follows each wait). Windows open under a
 * private Xvfb; without Xvfb the benchmarks say so and skip. */
#include <benchmark/benchmark.h>

#include <SDL3/SDL.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <vector>

#include "host/host_internal.h"
#include "host/host_video_internal.h"
#include "psx-runtime/gpu/gpu.h"
#include "tests/host/host_window_side.h"
#include "tests/support/xvfb.h"

namespace {

using namespace vor_host;

std::unique_ptr<vor_test::PrivateXvfb> g_xvfb;

// A window and a lit 320x240 display; false (with the reason) when there is
// no X server. Renderer 2: the SDL software renderer on SDL's dummy video
// driver (no X server, no GL driver: the host's own work and the blit).
bool open_scene(benchmark::State& state, int renderer) {
  const bool windowless = renderer >= 3;
  const bool staging = renderer == 4;
  if (renderer >= 2) {
    SDL_SetHint(SDL_HINT_VIDEO_DRIVER, "dummy");
    SDL_SetHint(SDL_HINT_RENDER_DRIVER, "software");
    renderer = 0;
  } else {
    if (!g_xvfb) g_xvfb = std::make_unique<vor_test::PrivateXvfb>();
    if (!g_xvfb->ok()) {
      state.SkipWithError(("Xvfb not available, skipped: " + g_xvfb->error()).c_str());
      return false;
    }
    SDL_SetHint(SDL_HINT_VIDEO_DRIVER, "x11");
  }
  vor_test::window_side_reset();
  host_state().headless = false;
  gpu_init();
  // 320 x 240 NTSC, 15-bit, display on; a gradient in the displayed area.
  for (uint32_t word : {0x08000001u, 0x05000000u, 0x06C60260u, 0x07040010u, 0x03000000u}) gpu_write_gp1(word);
  uint16_t* vram = gpu_get_vram();
  for (int y = 0; y < 240; y++)
    for (int x = 0; x < 320; x++) vram[y * GPU_VRAM_WIDTH + x] = (uint16_t)((x >> 3) | ((y >> 3) << 5) | 0x4000);
  HostVideo& v = host_video();
  v.renderer = renderer;
  v.win_w = 640;
  v.win_w_explicit = true;
  g_video_vsync = 0;
  if (windowless) {  // no window: the body's own logic, with (4) or without (3) the CPU scan
    SDL_InitSubSystem(SDL_INIT_VIDEO);
    v.sdl_initialised = true;  // quit again by close_scene
    if (staging) {
      v.pixel_buf_scale = 1;
      v.pixel_buf = static_cast<uint32_t*>(std::calloc(640 * 576, sizeof(uint32_t)));
    }
    return true;
  }
  if (!host_video_open_window("bench", nullptr, false)) {
    state.SkipWithError("the window could not be opened");
    return false;
  }
  return true;
}

void close_scene() {
  host_video_reset();
  host_state_reset();
}

void BM_FrameDriverBody(benchmark::State& state) {
  if (!open_scene(state, (int)state.range(0))) return;
  g_frame_period_ms = 0.0;  // unpaced: the figure is the body's own work
  GpuDisplayInfo info{};
  gpu_get_display_info(&info);
  VblankFrameResult r{};
  for (auto _ : state) {
    sdl_vblank_present_body(&r);
    benchmark::DoNotOptimize(r);
  }
  state.counters["display_w"] = info.width;
  state.counters["display_h"] = info.height;
  state.counters["gl"] = host_video().gl_active ? 1 : 0;
  state.SetLabel(state.range(0) == 1   ? "OpenGL presenter, Xvfb + llvmpipe"
                 : state.range(0) == 0 ? "SDL software renderer, Xvfb"
                 : state.range(0) == 2 ? "SDL software renderer, dummy video driver"
                 : state.range(0) == 3 ? "no window: the body's own logic, no scan or present"
                                       : "no window: the body and the 15-bit CPU scan, no present");
  close_scene();
}
BENCHMARK(BM_FrameDriverBody)->Arg(1)->Arg(0)->Arg(2)->Arg(3)->Arg(4)->Unit(benchmark::kMicrosecond);

void BM_PacingJitter(benchmark::State& state) {
  if (!open_scene(state, 1)) return;
  constexpr int kFrames = 600;
  std::vector<double> deviation;
  double period = 0.0;
  for (auto _ : state) {
    deviation.clear();
    VblankFrameResult r{};
    sdl_vblank_present_body(&r);  // starts the pacer's grid
    uint64_t last = host_frame_last_paced_counter();
    const double freq = (double)SDL_GetPerformanceFrequency();
    for (int i = 0; i < kFrames; i++) {
      sdl_vblank_present_body(&r);
      const uint64_t now = host_frame_last_paced_counter();
      period = g_frame_period_ms;
      deviation.push_back(std::fabs((double)(now - last) * 1000.0 / freq - period));
      last = now;
    }
  }
  std::vector<double> sorted = deviation;
  std::sort(sorted.begin(), sorted.end());
  double mean = 0.0;
  for (double d : deviation) mean += d;
  mean /= (double)deviation.size();
  state.counters["period_ms"] = period;
  state.counters["mean_dev_ms"] = mean;
  state.counters["p99_dev_ms"] = sorted[(sorted.size() - 1) * 99 / 100];
  state.counters["max_dev_ms"] = sorted.back();
  close_scene();
}
BENCHMARK(BM_PacingJitter)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
