// The launcher's entry point and its process-wide services: the run call
// that opens the window, builds the model, runs the views and hands the
// choices back with a result code; the keep-SDL switch; the relaunch
// executable of the last call; the start-up timing marks; the text lookup
// hooks; and the look chosen for a platform key. Main thread only.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "launcher/launcher_internal.h"
#include "launcher/launcher_model.h"
#include "launcher/launcher_setup.h"
#include "launcher/launcher_shell.h"
#include "launcher/recomp_launcher.h"
#include "platform/platform.h"

namespace {

using vor_launcher::copy_text;

enum class TimingSwitch { Unknown, Off, On };

struct EntryState {
  char relaunch_exe[512] = "";
  TimingSwitch timing = TimingSwitch::Unknown;
  uint64_t timing_first_ns = 0;
  uint64_t timing_prev_ns = 0;
  LauncherShellHooks hooks{};
};
EntryState s_entry;

// ---- Theme ---------------------------------------------------------------------

constexpr LauncherTheme kPsxTheme = {
    {0.039f, 0.047f, 0.078f, 1.0f},  // window_bg
    {0.063f, 0.078f, 0.122f, 1.0f},  // surface_low
    {0.071f, 0.094f, 0.149f, 1.0f},  // panel_bg
    {0.11f, 0.153f, 0.251f, 1.0f},   // surface_high
    {0.086f, 0.114f, 0.18f, 1.0f},   // control_bg
    {0.129f, 0.176f, 0.271f, 1.0f},  // control_hover
    {0.157f, 0.196f, 0.282f, 1.0f},  // border
    {0.18f, 0.49f, 1.0f, 1.0f},      // accent
    {0.102f, 0.353f, 0.839f, 1.0f},  // accent_deep
    {1.0f, 1.0f, 1.0f, 1.0f},        // on_accent
    {0.18f, 0.49f, 1.0f, 1.0f},      // link (the accent)
    {0.91f, 0.925f, 0.961f, 1.0f},   // text
    {0.494f, 0.541f, 0.639f, 1.0f},  // text_muted
    {0.275f, 0.89f, 0.608f, 1.0f},   // success
    {0.961f, 0.698f, 0.235f, 1.0f},  // warning
    {0.22f, 0.882f, 0.902f, 1.0f},   // focus
    {0.0f, 0.0f, 0.0f, 0.18f},       // scanline
    4.0f, 8.0f, 16.0f, 24.0f,        // gaps
    6.0f, 14.0f,                     // radii
    44.0f, 18.0f, 34.0f, 13.0f,      // row height, font sizes
    2.5f,                            // glow width
    0,                               // scanlines
};

// ---- Shell calls through the test seam --------------------------------------------

int shell_open(LauncherPlatform* p, const char* title, int w, int h) {
  return (s_entry.hooks.platform_open ? s_entry.hooks.platform_open : launcher_platform_open)(p, title, w, h);
}
void shell_set_icon(LauncherPlatform* p, const char* path) {
  (s_entry.hooks.platform_set_icon ? s_entry.hooks.platform_set_icon : launcher_platform_set_icon)(p, path);
}
void shell_close(LauncherPlatform* p) {
  (s_entry.hooks.platform_close ? s_entry.hooks.platform_close : launcher_platform_close)(p);
}
int shell_run(LauncherPlatform* p, LauncherModel* m, const LauncherTheme* t) {
  return (s_entry.hooks.backend_run ? s_entry.hooks.backend_run : launcher_backend_run)(p, m, t);
}
void shell_binds_load(LauncherModel* m, const char* config_path, const char* keybinds_path) {
  (s_entry.hooks.binds_load ? s_entry.hooks.binds_load : launcher_binds_load)(m, config_path, keybinds_path);
}

}  // namespace

namespace vor_launcher {

void entry_reset() { s_entry = EntryState{}; }

// First letter exactly (either case), then the listed rest without case. A
// key that holds a whole prefix takes the first such row ("gb" alone is the
// other Game Boys); a shorter key compares only the characters it has.
PlatformPalette platform_palette(const char* key) {
  if (!key || !key[0]) return PlatformPalette::Default;
  struct Row {
    char first;
    const char* rest;
    PlatformPalette palette;
  };
  static const Row kRows[] = {
      {'p', "s", PlatformPalette::Ps},   {'g', "ba", PlatformPalette::Gba}, {'g', "bc", PlatformPalette::Gbc},
      {'g', "b", PlatformPalette::Gb},   {'g', "e", PlatformPalette::Ge},   {'n', "ds", PlatformPalette::Nds},
      {'n', "64", PlatformPalette::N64}, {'n', "es", PlatformPalette::Nes},
  };
  const char first = key[0] >= 'A' && key[0] <= 'Z' ? (char)(key[0] - 'A' + 'a') : key[0];
  // 1: the key holds the whole prefix; 2: the key ends inside it.
  auto match = [&](const Row& row) {
    if (row.first != first) return 0;
    for (size_t i = 0; row.rest[i]; i++) {
      char c = key[1 + i];
      if (!c) return 2;
      if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
      if (c != row.rest[i]) return 0;
    }
    return 1;
  };
  for (int want : {1, 2})
    for (const Row& row : kRows)
      if (match(row) == want) return row.palette;
  return PlatformPalette::Default;
}

}  // namespace vor_launcher

extern "C" {

void launcher_shell_set_hooks(const LauncherShellHooks* hooks) { s_entry.hooks = hooks ? *hooks : LauncherShellHooks{}; }

void launcher_theme_for_platform(const char* platform_key, LauncherTheme* out) {
  if (!out) return;
  *out = kPsxTheme;
  // Only the PlayStation palette is this program's; the other consoles' keys
  // keep its colours without the line overlay, the default palette draws it.
  out->scanlines = vor_launcher::platform_palette(platform_key) == vor_launcher::PlatformPalette::Default ? 1 : 0;
}

int recomp_launcher_run_window(const char* title, RecompLauncherCSettings* settings,
                               const RecompLauncherCConfig* config, const char* reserved, const char* game_file,
                               char* out, size_t out_capacity) {
  (void)reserved;
  s_entry.relaunch_exe[0] = '\0';
  launcher_boot_timing_mark("rui:run_window:enter");

  LauncherPlatform platform{};
  if (!shell_open(&platform, title ? title : "Launcher", 1100, 880)) return RECOMP_LAUNCHER_WINDOW_FAILED;

  // The model lives for this call only: a second call builds it afresh.
  LauncherModel model;
  LauncherTheme theme{};
  if (config) {
    shell_set_icon(&platform, config->icon_path);
    launcher_model_init(&model, settings, config, game_file);
    shell_binds_load(&model, config->config_ini_path, config->keybinds_ini_path);
    launcher_boot_timing_mark("rui:model+binds_ready");
    launcher_theme_for_platform(config->platform_key, &theme);
  } else {
    shell_set_icon(&platform, nullptr);
    launcher_model_init(&model, settings, nullptr, game_file);
    shell_binds_load(&model, nullptr, nullptr);
    launcher_boot_timing_mark("rui:model+binds_ready");
    launcher_theme_for_platform(nullptr, &theme);
  }

  const int result = shell_run(&platform, &model, &theme);
  shell_close(&platform);
  // A job still running keeps its host callback: it ends before the model
  // goes and before the caller can end the process.
  launcher_job_wait();

  if (result != 1 && result != 3) return RECOMP_LAUNCHER_EXIT;
  launcher_model_commit(&model, settings);
  if (out && out_capacity > 0) {
    const char* chosen = launcher_model_effective_rom_path(&model);
    if (!chosen[0]) chosen = game_file ? game_file : "";
    std::snprintf(out, out_capacity, "%s", chosen);
  }
  if (result == 1) return RECOMP_LAUNCHER_PLAY;
  if (model.relaunch_exe[0]) copy_text(s_entry.relaunch_exe, model.relaunch_exe);
  return RECOMP_LAUNCHER_RELAUNCH;
}

// The keep-SDL switch is the platform layer's quit switch, inverted.
void recomp_launcher_set_preserve_sdl(int preserve) { launcher_platform_set_quit_sdl(preserve == 0); }

int recomp_launcher_relaunch_exe(char* buffer, size_t capacity) {
  if (!buffer || capacity == 0 || !s_entry.relaunch_exe[0]) return 0;
  std::snprintf(buffer, capacity, "%s", s_entry.relaunch_exe);
  return 1;
}

void launcher_boot_timing_mark(const char* label) {
  if (s_entry.timing == TimingSwitch::Unknown) {
    const char* value = std::getenv("PSX_LAUNCHER_BOOT_TIMING");
    if (!value || !value[0]) value = std::getenv("LNG_BOOT_TIMING");
    const bool on = value && value[0] && value[0] != '0';
    s_entry.timing = on ? TimingSwitch::On : TimingSwitch::Off;
    if (on) s_entry.timing_first_ns = s_entry.timing_prev_ns = plat_mono_ns();
  }
  if (s_entry.timing != TimingSwitch::On) return;
  const uint64_t now = plat_mono_ns();
  std::fprintf(stderr, "[boot-timing] +%7.1f ms  total %7.1f ms  %s\n", (double)(now - s_entry.timing_prev_ns) / 1e6,
               (double)(now - s_entry.timing_first_ns) / 1e6, label && label[0] ? label : "?");
  s_entry.timing_prev_ns = now;
  std::fflush(stderr);
}

const char* launcher_i18n_language(void) { return "en"; }
const char* launcher_i18n_text(const char* text) { return text ? text : ""; }

}  // extern "C"
