// The model operations the automation script calls ("view:", "capbtn:",
// "caphk:"), under the automation's own names.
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
