// Hand-over points of the launcher library: one plain call for each part of
// the launcher that arrives later (the platform window and its icon, the
// views' frame loop, the bindings layer). Until the window arrives it
// cannot be opened, so the entry point returns "window failed" (2) and the
// host starts the game as if the launcher had been skipped.
#include <cstring>

#include "launcher/launcher_model.h"
#include "launcher/launcher_shell.h"

namespace {
// Closing the launcher window quits SDL unless the host keeps it.
bool s_quit_sdl = true;
}  // namespace

extern "C" {

int launcher_platform_open(LauncherPlatform* platform, const char* title, int width, int height) {
  (void)title, (void)width, (void)height;
  if (platform) std::memset(platform, 0, sizeof *platform);
  return 0;
}
void launcher_platform_set_icon(LauncherPlatform* platform, const char* image_path) { (void)platform, (void)image_path; }
void launcher_platform_close(LauncherPlatform* platform) { (void)platform; }
void launcher_platform_set_quit_sdl(int quit) { s_quit_sdl = quit != 0; }

// No views: a loop that never runs reports the window as closed.
int launcher_backend_run(LauncherPlatform* platform, LauncherModel* model, const LauncherTheme* theme) {
  (void)platform, (void)theme;
  if (model) model->result = 2;
  return 2;
}

void launcher_binds_load(LauncherModel* model, const char* config_path, const char* keybinds_path) {
  (void)model, (void)config_path, (void)keybinds_path;
}

}  // extern "C"
