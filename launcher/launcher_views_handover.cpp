// Hand-over points of the launcher's views: the pages and panels that arrive
// later each have their one drawing function here, drawing nothing until
// then (a page whose panels are all absent shows an empty body). Also the
// controller view's automatic mapping (never running without that view).
#include "launcher/launcher_views.h"
#include "launcher/launcher_views_internal.h"

namespace vor_launcher {

void panel_game_draw(LauncherModel*, const LauncherTheme*) {}
void panel_controller_draw(LauncherModel*, const LauncherTheme*) {}
void panel_identity_draw(LauncherModel*, const LauncherTheme*) {}
void panel_save_draw(LauncherModel*, const LauncherTheme*) {}
void panel_tpak_draw(LauncherModel*, const LauncherTheme*) {}
void panel_video_draw(LauncherModel*, const LauncherTheme*) {}
void panel_audio_draw(LauncherModel*, const LauncherTheme*) {}
void panel_input_draw(LauncherModel*, const LauncherTheme*) {}
void panel_system_draw(LauncherModel*, const LauncherTheme*) {}
void panel_solar_draw(LauncherModel*, const LauncherTheme*) {}
void panel_hotkeys_draw(LauncherModel*, const LauncherTheme*) {}
void panel_controller_config_draw(LauncherModel*, const LauncherTheme*) {}

void draw_settings_page(LauncherModel*, const LauncherTheme*) {}
void draw_assist_page(LauncherModel*, const LauncherTheme*) {}
void draw_credits_page(LauncherModel*, const LauncherTheme*) {}
void draw_mods(LauncherModel*, const LauncherTheme*) {}
void draw_lobby(LauncherModel*, const LauncherTheme*) {}
void draw_lobby_footer(LauncherModel*, const LauncherTheme*) {}
void draw_setup_wizard(LauncherModel*, const LauncherTheme*) {}
void draw_builtin_picker(LauncherModel*, const LauncherTheme*) {}

bool automap_idle() { return true; }

}  // namespace vor_launcher
