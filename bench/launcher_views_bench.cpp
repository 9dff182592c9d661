// The launcher's views under a private Xvfb with Mesa's llvmpipe, at
// 1280 x 720 on the Dashboard: the CPU time of one whole frame (events,
// draw, render, present) on the launcher's thread, and the process's CPU
// time per frame with llvmpipe's rasterizer threads, averaged over the run's
// later frames; and the wall time from the window opening to the first
// present. Each iteration is one launcher run of 120 frames; the figures
// are counters.
#include <benchmark/benchmark.h>

#include <SDL3/SDL.h>

#include <ctime>
#include <vector>

#include "imgui.h"
#include "imgui_internal.h"
#include "launcher/imgui_recorder.h"
#include "launcher/launcher_shell.h"
#include "launcher/launcher_views_internal.h"
#include "launcher/recomp_launcher.h"
#include "platform/platform.h"
#include "tests/support/xvfb.h"

namespace {

struct Timing {
  uint64_t opened_ns = 0;
  uint64_t first_present_ns = 0;
  std::vector<double> frame_cpu_ms, frame_process_ms;
  std::clock_t last_cpu = 0;
  uint64_t last_thread_ns = 0;
  int frames = 0;
};
Timing s_t;

int open_timed(LauncherPlatform* p, const char* title, int w, int h) {
  const int ok = launcher_platform_open(p, title, w, h);
  s_t.opened_ns = plat_mono_ns();
  return ok;
}

int run_dashboard(LauncherPlatform* p, LauncherModel* m, const LauncherTheme* t) {
  m->profile = &launcher_profile_psx;
  return launcher_backend_run(p, m, t);
}

// Before each frame: the previous frame is whole (drawn and presented).
void before_frame(ImGuiContext*, ImGuiContextHook*) {
  const std::clock_t now = std::clock();
  const uint64_t thread_ns = plat_thread_cpu_ns();
  if (s_t.frames == 1) s_t.first_present_ns = plat_mono_ns();
  // The first frames build fonts and resize the window: not counted.
  if (s_t.frames > 10) {
    s_t.frame_process_ms.push_back(1000.0 * (double)(now - s_t.last_cpu) / CLOCKS_PER_SEC);
    s_t.frame_cpu_ms.push_back((double)(thread_ns - s_t.last_thread_ns) / 1e6);
  }
  s_t.last_cpu = now;
  s_t.last_thread_ns = thread_ns;
  s_t.frames++;
}

void BM_LauncherDashboardFrame(benchmark::State& state) {
  vor_test::PrivateXvfb xvfb;
  if (!xvfb.ok()) {
    state.SkipWithError(xvfb.error().c_str());
    return;
  }
  SDL_setenv_unsafe("LNG_FORCE_USABLE_BOUNDS", "1280x800", 1);
  SDL_setenv_unsafe("LNG_SCRIPT", "size:1280x720;wait:1000", 1);
  SDL_setenv_unsafe("LNG_SMOKE_FRAMES", "120", 1);
  VorImguiRecorder rec{};
  rec.context_attached = [](void*, ImGuiContext* ctx) {
    ImGuiContextHook hook;
    hook.Type = ImGuiContextHookType_NewFramePre;
    hook.Callback = before_frame;
    ImGui::AddContextHook(ctx, &hook);
  };
  LauncherShellHooks hooks{};
  hooks.platform_open = open_timed;
  hooks.backend_run = run_dashboard;
  double cpu_sum = 0, process_sum = 0, first_sum = 0;
  size_t cpu_n = 0;
  int runs = 0;
  for (auto _ : state) {
    s_t = Timing{};
    vor_launcher::frame_reset();
    vor_imgui_recorder_install(&rec);
    launcher_shell_set_hooks(&hooks);
    RecompLauncherCSettings block{};
    recomp_launcher_run_window("Launcher", &block, nullptr, nullptr, nullptr, nullptr, 0);
    launcher_shell_set_hooks(nullptr);
    vor_imgui_recorder_install(nullptr);
    for (double ms : s_t.frame_cpu_ms) cpu_sum += ms;
    for (double ms : s_t.frame_process_ms) process_sum += ms;
    cpu_n += s_t.frame_cpu_ms.size();
    first_sum += (double)(s_t.first_present_ns - s_t.opened_ns) / 1e6;
    runs++;
  }
  state.counters["frame_cpu_ms"] = cpu_n ? cpu_sum / (double)cpu_n : 0.0;
  state.counters["frame_process_cpu_ms"] = cpu_n ? process_sum / (double)cpu_n : 0.0;
  state.counters["first_present_ms"] = runs ? first_sum / runs : 0.0;
  SDL_unsetenv_unsafe("LNG_SMOKE_FRAMES");
  SDL_unsetenv_unsafe("LNG_SCRIPT");
  SDL_unsetenv_unsafe("LNG_FORCE_USABLE_BOUNDS");
}
BENCHMARK(BM_LauncherDashboardFrame)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
