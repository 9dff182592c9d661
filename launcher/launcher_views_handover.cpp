// Hand-over points of the launcher's views: the pages and panels that arrive
// later each have their one drawing function here, drawing nothing until
// then (a page whose panels are all absent shows an empty body).
#include "launcher/launcher_views.h"
#include "launcher/launcher_views_internal.h"

namespace vor_launcher {

void draw_setup_wizard(LauncherModel*, const LauncherTheme*) {}

}  // namespace vor_launcher
