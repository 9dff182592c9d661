// Hand-over points of the launcher library: one plain call for each part of
// the launcher that arrives later (the views' frame loop, the bindings
// layer, the memory-card summaries, the BIOS status, the setup wizard's
// start, and the page and capture operations automation calls). Until the
// views arrive the player's launcher opens no window (launcher_shell.h's
// window switch), so the entry point returns "window failed" (2) and the
// host starts the game as if the launcher had been skipped.
#include "launcher/launcher_model.h"
#include "launcher/launcher_shell.h"
#include "launcher/launcher_shell_internal.h"

namespace vor_launcher {

void handover_debug_set_view(LauncherModel* model, int page) { (void)model, (void)page; }
void handover_debug_begin_capture(LauncherModel* model, int button) { (void)model, (void)button; }
void handover_debug_begin_hk_capture(LauncherModel* model, int slot) { (void)model, (void)slot; }

}  // namespace vor_launcher

extern "C" {

// No views: a loop that never runs reports the window as closed.
int launcher_backend_run(LauncherPlatform* platform, LauncherModel* model, const LauncherTheme* theme) {
  (void)platform, (void)theme;
  if (model) model->result = 2;
  return 2;
}

void launcher_binds_load(LauncherModel* model, const char* config_path, const char* keybinds_path) {
  (void)model, (void)config_path, (void)keybinds_path;
}

void lm_inspect_memcard(LauncherModel* model, int slot) { (void)model, (void)slot; }
void launcher_model_refresh_bios_status(LauncherModel* model) { (void)model; }
void launcher_model_setup_at_start(LauncherModel* model) { (void)model; }

}  // extern "C"
