/* The launcher's public headers compile as C: the records are filled and the
 * model built from a C translation unit. */
#include "launcher/launcher_binds.h"
#include "launcher/launcher_input.h"
#include "launcher/launcher_model.h"
#include "launcher/launcher_players.h"
#include "launcher/launcher_shell.h"
#include "launcher/recomp_launcher.h"

#include <string.h>

static LauncherModel c_model;

int launcher_header_c_player_count(int max_players) {
  RecompLauncherCSettings settings;
  RecompLauncherCConfig config;
  memset(&settings, 0, sizeof settings);
  memset(&config, 0, sizeof config);
  config.max_players = max_players;
  config.system_title = "PLAYSTATION";
  settings.netplay.pending = 1;
  launcher_model_init(&c_model, &settings, &config, NULL);
  return c_model.settings.netplay.pending == 0 ? c_model.player_count : -1;
}
