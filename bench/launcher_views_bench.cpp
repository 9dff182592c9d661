// The launcher's views under a private Xvfb with Mesa's llvmpipe, at
// 1280 x 720 on the Dashboard (argument 0), with the built-in file picker
// listing a folder of 1,000 files (1), and on the Settings page scanning a
// shader folder of 1,000 presets (2): the CPU time of one whole frame (events,
// draw, render, present) on the launcher's thread, and the process's CPU
// time per frame with llvmpipe's rasterizer threads, averaged over the run's
// later frames; and the wall time from the window opening to the first
// present. Each iteration is one launcher run of 120 frames; the figures
// are counters.
#include <benchmark/benchmark.h>

#include <SDL3/SDL.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "imgui.h"
#include "imgui_internal.h"
#include "launcher/imgui_recorder.h"
#include "launcher/launcher_settings.h"
#include "launcher/launcher_shell.h"
#include "launcher/launcher_view_helpers.h"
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

// What the run shows: 0 the Dashboard, 1 the built-in picker listing a
// folder of 1,000 files, 2 the Settings page's video panel scanning a shader
// folder of 1,000 presets (both listed afresh every frame).
int s_scene = 0;
std::string s_folder;

int run_dashboard(LauncherPlatform* p, LauncherModel* m, const LauncherTheme* t) {
  m->profile = &launcher_profile_psx;
  if (s_scene == 1) {
    vor_launcher::request_file_picker(m, 0, nullptr, nullptr, 0, nullptr, false);
    std::snprintf(vor_launcher::rom_picker().folder, sizeof vor_launcher::rom_picker().folder, "%s",
                  s_folder.c_str());
  }
  if (s_scene == 2) {
    m->offer_renderer = m->offer_antialiasing = m->offer_rewind = m->offer_shader = 1;
    launcher_model_set_view(m, 1);
  }
  return launcher_backend_run(p, m, t);
}

// A folder of n files (the picker's *.cue, or presets under assets/shaders).
std::string make_fixture(int scene, int n) {
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / ("vor_views_bench_" + std::to_string(plat_self_pid()));
  fs::remove_all(root);
  const fs::path dir = scene == 2 ? root / "assets/shaders" : root / "games";
  fs::create_directories(dir);
  for (int i = 0; i < n; i++)
    std::ofstream(dir / ("game_" + std::to_string(i) + (scene == 2 ? ".glslp" : ".cue"))) << "x";
  return root.string();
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
  namespace fs = std::filesystem;
  s_scene = (int)state.range(0);
  const std::string root = s_scene ? make_fixture(s_scene, 1000) : std::string();
  s_folder = root + "/games";
  const fs::path cwd = fs::current_path();
  vor_test::PrivateXvfb xvfb;
  if (!xvfb.ok()) {
    state.SkipWithError(xvfb.error().c_str());
    if (!root.empty()) fs::remove_all(root);
    return;
  }
  if (s_scene == 2) fs::current_path(root);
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
  fs::current_path(cwd);
  if (!root.empty()) fs::remove_all(root);
}
BENCHMARK(BM_LauncherDashboardFrame)->Arg(0)->Arg(1)->Arg(2)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
