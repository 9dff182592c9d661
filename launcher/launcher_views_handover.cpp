// Hand-over points of the launcher's views: the pages and panels that arrive
// later each have their one drawing function here, drawing nothing until
// then (a page whose panels are all absent shows an empty body). Also the
// emoji text conversion of the chat, which passes text through unchanged
// until it lands.
#include <cstdio>

#include "imgui.h"
#include "launcher/launcher_panels.h"
#include "launcher/launcher_view_helpers.h"
#include "launcher/launcher_views.h"
#include "launcher/launcher_views_internal.h"

namespace vor_launcher {

void draw_netplay_page(LauncherModel*, const LauncherTheme*) {}
void draw_mods(LauncherModel*, const LauncherTheme*) {}
void draw_lobby(LauncherModel*, const LauncherTheme*) {}
void draw_netplay_name_button(LauncherModel*, const LauncherTheme*) {}
void draw_netplay_footer(LauncherModel*, const LauncherTheme*) {}
void draw_lobby_footer(LauncherModel*, const LauncherTheme*) {}
void draw_netplay_dialogs(LauncherModel*, const LauncherTheme*) {}
void draw_setup_wizard(LauncherModel*, const LauncherTheme*) {}

void emoji_display(const char* text, char* out, size_t capacity) {
  if (!out || capacity == 0) return;
  std::snprintf(out, capacity, "%s", text ? text : "");
}

}  // namespace vor_launcher
