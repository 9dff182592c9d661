// Process start-up: the order main follows from the first log line to the
// sessions (streams, crash handlers, netplay block, command line, headless
// switch, configuration layering, game options, mods, start-up worker,
// launcher decision, then the session loop).
// Every start-up failure returns its exit code here instead of exiting.
#include <cstdio>
#include <filesystem>
#include <vector>

#include "host/host_handover.h"
#include "host/host_internal.h"
#include "host/host_launcher.h"
#include "launcher/recomp_launcher.h"
#include "platform/log.h"

namespace vor_host {

int host_main(int argc, char** argv) {
  plat_log_init_streams();
  std::fprintf(stderr, "tarvel: main() entered\n");
  std::fflush(stderr);
  launcher_boot_timing_mark("host:main_enter");
  psx_game_codegen_forward_if_built((uint32_t)argc, argv);
  handover_crash_trace_install_handlers();
  launcher_boot_timing_mark("host:crash_handlers");
  bringup_note("startup");

  std::vector<std::string> store;
  StartupValues values;
  psx_netplay_config_defaults(&values.netplay);
  psx_netplay_apply_env(&values.netplay);
  parse_command_line(argc, argv, path_exists_any, store, values);
  if (env_switch_on("PSX_HEADLESS")) values.headless = values.skip_launcher = true;
  bringup_note("command_line");

  HostState& h = host_state();
  h.headless = values.headless;
  h.argv0 = argc > 0 && argv[0] ? argv[0] : "";
  h.exe_dir = exe_dir_from_argv(h.argv0.c_str());
  h.settings_path = sidecar_cfg_path(h.argv0.c_str(), "settings.toml");

  if (!load_and_apply_game_config(values)) return 1;
  launcher_boot_timing_mark("host:game_config_done");
  bringup_note("game_config");
  apply_user_settings(values);
  force_back_mod_owned_values();
  apply_environment_switches();
  bringup_note("settings_layers");
  if (!settle_writable_state_dir(values)) return 1;
  arm_game_options();
  std::string mods_error;
  if (!handover_mod_runtime_initialize((std::filesystem::path(h.exe_dir) / "mods").string(), h.game_id, h.entry_pc,
                                       h.program_path, mods_error))
    std::fprintf(stderr, "tarvel: mods unavailable: %s\n", mods_error.c_str());
  launcher_boot_timing_mark("host:pre_overlay_worker");
  bringup_note("writable_state");
  if (h.worker.wanted) handover_startup_worker_start(h.worker);

  const int launcher_rc = host_launcher_run(values);
  if (launcher_rc >= 0) return launcher_rc;
  return run_sessions(values);
}

}  // namespace vor_host
