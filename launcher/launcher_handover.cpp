// Hand-over points of the launcher library: one plain call for each part of
// the launcher that arrives later (the views' frame loop), and the model
// operations automation calls. Until the views arrive the player's launcher
// opens no window (launcher_shell.h's window switch), so the entry point
// returns "window failed" (2) and the
// host starts the game as if the launcher had been skipped.
#include "launcher/launcher_model.h"
#include "launcher/launcher_players.h"
#include "launcher/launcher_settings.h"
#include "launcher/launcher_shell.h"
#include "launcher/launcher_shell_internal.h"

namespace vor_launcher {

void handover_debug_set_view(LauncherModel* model, int page) { launcher_model_set_view(model, page); }
void handover_debug_begin_capture(LauncherModel* model, int button) { launcher_model_begin_capture(model, button); }
void handover_debug_begin_hk_capture(LauncherModel* model, int slot) { launcher_model_begin_hk_capture(model, slot); }

}  // namespace vor_launcher

extern "C" {

// No views: a loop that never runs reports the window as closed.
int launcher_backend_run(LauncherPlatform* platform, LauncherModel* model, const LauncherTheme* theme) {
  (void)platform, (void)theme;
  if (model) model->result = 2;
  return 2;
}

}  // extern "C"
