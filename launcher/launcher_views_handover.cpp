// Hand-over points of the launcher's views: the pages and panels that arrive
// later each have their one drawing function here, drawing nothing until
// then (a page whose panels are all absent shows an empty body).
#include "launcher/launcher_netplay.h"
#include "launcher/launcher_views.h"
#include "launcher/launcher_views_internal.h"

namespace vor_launcher {

// The Lobby page draws nothing yet but runs the netplay service step it
// shares with the Netplay page, so that a lobby hosted or joined there is
// still pumped (a LAN host answers joins, an agreed match is handed over).
void draw_lobby(LauncherModel* m, const LauncherTheme*) { np_service(m); }
void draw_lobby_footer(LauncherModel*, const LauncherTheme*) {}
void draw_setup_wizard(LauncherModel*, const LauncherTheme*) {}

}  // namespace vor_launcher
