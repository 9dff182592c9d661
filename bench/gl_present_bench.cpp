// The OpenGL presenter on a window under a private Xvfb (Mesa llvmpipe):
// - blended pacing: 600 source frames at 59.94 a second blended to 120
//   presents a second on the real performance counter; how long after its
//   scheduled time each present's swap has returned (the time is the
//   counter reading that ended the presenter's wait), as the mean and 99th
//   percentile, and the presents missed against 120/59.94 a frame;
// - the window copy every drawn present takes for the frame hold: the copy
//   alone (the same GL calls, finished) against a whole VRAM present, at
//   three window sizes.
// Skips with a message when no display can be started.
#include <benchmark/benchmark.h>

#include <SDL3/SDL.h>
#include <epoxy/gl.h>

#include <algorithm>
#include <string>
#include <vector>

#include "psx-runtime/gpu/gl_present.h"
#include "tests/support/xvfb.h"

namespace {

// A 1024 x 512 stand-in for the GL back end's scaled target.
GLuint g_target = 0;
int scaled_target(uint32_t* texture, int* scale) {
  *texture = g_target;
  *scale = 1;
  return g_target != 0;
}
int always_dirty(int, int, int, int) { return 1; }

// The counter as the presenter reads it: the last reading before a present
// is the one that ended its wait, i.e. the present's scheduled time.
uint64_t g_last_read = 0, g_due = 0;
std::vector<double> g_late_ticks;
uint64_t counter() { return g_last_read = SDL_GetPerformanceCounter(); }
void mark(int point) {
  if (point == 2) g_due = g_last_read;
  if (point == 3 && g_due) g_late_ticks.push_back((double)(SDL_GetPerformanceCounter() - g_due));
}

// The presenter's context on a window of the given size; false with a reason.
struct PresenterWindow {
  vor_test::PrivateXvfb xvfb;
  SDL_Window* window = nullptr;
  std::string error;

  PresenterWindow(int w, int h) {
    if (!xvfb.ok()) {
      error = "no display: " + xvfb.error();
      return;
    }
    SDL_SetHint(SDL_HINT_VIDEO_DRIVER, "x11");
    if (!SDL_Init(SDL_INIT_VIDEO)) {
      error = SDL_GetError();
      return;
    }
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
    window = SDL_CreateWindow("present bench", w, h, SDL_WINDOW_OPENGL);
    gl_present_reset();
    GlPresentHooks hooks{};
    hooks.latency_mark = mark;
    hooks.perf_counter = counter;
    gl_present_set_hooks(&hooks);
    GlPresentTargetSource source{};
    source.scaled_target = scaled_target;
    source.vram_rect_dirty = always_dirty;
    gl_present_set_target_source(&source);
    gl_renderer_set_swap_interval(0);
    if (!window || gl_renderer_init_context(window) != 1) {
      error = "no GL context";
      return;
    }
    std::vector<uint32_t> texels(1024 * 512);
    for (size_t i = 0; i < texels.size(); i++) texels[i] = 0xFF000000u | (uint32_t)(i * 2654435761u >> 8);
    glGenTextures(1, &g_target);
    glBindTexture(GL_TEXTURE_2D, g_target);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 1024, 512, 0, GL_BGRA, GL_UNSIGNED_BYTE, texels.data());
  }
  ~PresenterWindow() {
    if (g_target) glDeleteTextures(1, &g_target);
    g_target = 0;
    gl_present_reset();
    if (window) SDL_DestroyWindow(window);
    SDL_Quit();
  }
  bool ok() const { return error.empty(); }
};

void BM_BlendedPacing(benchmark::State& state) {
  PresenterWindow w(640, 480);
  if (!w.ok()) {
    state.SkipWithError(w.error.c_str());
    return;
  }
  constexpr double kSource = 59.94, kTarget = 120.0;
  constexpr int kFrames = 600;
  const double freq = (double)SDL_GetPerformanceFrequency();
  double mean_us = 0, p99_us = 0, missed = 0, presents = 0;
  for (auto _ : state) {
    gl_renderer_set_interpolation(1, 60.0, kTarget, kSource, 0);
    g_late_ticks.clear();
    g_due = 0;
    for (int f = 0; f < kFrames; f++) gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
    gl_renderer_set_interpolation(0, 60.0, 0.0, kSource, 0);
    std::vector<double> late = g_late_ticks;
    std::sort(late.begin(), late.end());
    double sum = 0;
    for (double d : late) sum += d;
    mean_us += sum / (double)late.size() * 1e6 / freq;
    p99_us += late[std::min(late.size() - 1, (size_t)(0.99 * (double)late.size()))] * 1e6 / freq;
    presents += (double)late.size();
    missed += std::max(0.0, kFrames * kTarget / kSource - (double)late.size());
  }
  const double n = (double)state.iterations();
  state.counters["presents"] = presents / n;
  state.counters["missed"] = missed / n;
  state.counters["deviation_mean_us"] = mean_us / n;
  state.counters["deviation_p99_us"] = p99_us / n;
}

// The window copy alone and a whole VRAM present (which includes it), each
// finished, per call.
void BM_WindowCopyAtEachPresent(benchmark::State& state) {
  const int W = (int)state.range(0), H = W * 3 / 4;
  PresenterWindow w(W, H);
  if (!w.ok()) {
    state.SkipWithError(w.error.c_str());
    return;
  }
  GLuint copy = 0;
  glGenTextures(1, &copy);
  glBindTexture(GL_TEXTURE_2D, copy);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, W, H, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  constexpr int kReps = 60;
  double copy_s = 0, present_s = 0;
  const double freq = (double)SDL_GetPerformanceFrequency();
  for (auto _ : state) {
    uint64_t t0 = SDL_GetPerformanceCounter();
    for (int i = 0; i < kReps; i++) {
      glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
      glReadBuffer(GL_BACK);
      glBindTexture(GL_TEXTURE_2D, copy);
      glCopyTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 0, 0, W, H);
      glFinish();
    }
    uint64_t t1 = SDL_GetPerformanceCounter();
    for (int i = 0; i < kReps; i++) {
      gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
      glFinish();
    }
    uint64_t t2 = SDL_GetPerformanceCounter();
    copy_s += (double)(t1 - t0) / freq;
    present_s += (double)(t2 - t1) / freq;
  }
  glDeleteTextures(1, &copy);
  const double calls = (double)state.iterations() * kReps;
  state.counters["copy_us"] = copy_s / calls * 1e6;
  state.counters["present_us"] = present_s / calls * 1e6;
  state.counters["copy_fraction_of_present"] = copy_s / present_s;
}

BENCHMARK(BM_BlendedPacing)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_WindowCopyAtEachPresent)->Arg(640)->Arg(1280)->Arg(1920)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
