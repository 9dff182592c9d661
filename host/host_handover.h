// Hand-over points of the host: one plain call for each service a later part
// of the program provides (freeze watchdog, start-up worker, mods,
// text translation, file dialog, netplay and its self-check, diagnostic
// traces, native overlays, widescreen). Each changes
// nothing today; host_handover.cpp holds them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "psx-runtime/netplay/netplay.h"

struct CPUState;

namespace vor_host {

// What the start-up worker (native-overlay preparation) is given, copied
// from game.toml before the configuration record is released.
struct StartupWorkerInputs {
  bool wanted = false;  // [runtime] overlay_cache
  std::string exe_dir;  // the executable folder E
  std::string project_root;
  std::string game_id;
  bool capture_history = false;
  std::string capture_persist_dir;  // relative to the project root
  uint32_t config_hash = 0;
  std::vector<uint32_t> native_block;
  std::string backend;
  std::string game_toml_path;  // "game.toml" when none is in use
  std::vector<std::string> autocompile_cmd, autocompile_cmd_tcc;  // empty: not given
};

// Diagnostics: crash handlers, freeze watchdog.
void handover_crash_trace_install_handlers();
void handover_freeze_heartbeat_start(const char* role);
// Start-up worker: started with its inputs; the join returns the text of
// the exception the worker stored (empty: none, or no worker running).
void handover_startup_worker_start(const StartupWorkerInputs& inputs);
std::string handover_startup_worker_join();
// Text translation.
void handover_text_xlate_init(const char* project_root, const char* language);
void handover_text_xlate_set_language(const char* language);
// Mod runtime: initialisation, commit, plugins, disc patches, derived disc,
// all the mod runtime's own. Initialisation first gives the runtime the
// machine's services and registers the built-in plugins; it, the commit and
// the netplay clear return false with the reason in error. Enabling the disc
// patches also puts the runtime's patch into the drive's sector reads.
bool handover_mod_runtime_initialize(const std::string& mods_folder, const std::string& game_id, uint32_t entry_pc,
                                     const std::string& program_image, std::string& error);
bool handover_mod_runtime_commit(const std::string& disc_path, std::string& error);
bool handover_mod_runtime_clear_for_netplay(std::string& error);
void handover_mod_runtime_activate_plugins();
void handover_mod_runtime_enable_disc_patches();
std::string handover_mod_runtime_effective_disc_path();
// Message boxes beside the printed line (not headless): SDL's simple box.
void handover_show_message_box(const char* caption, const char* text, bool warning);
// The native open-file dialog; false: nothing picked.
bool handover_open_file_dialog(const char* title, std::string& path);
// Window, input mapping and audio output of a windowed session.
// Teardown of the services above at the end of a run (netplay, rewind,
// overlays, audio device, controllers, debug server); netplay and the debug
// server end here already.
void handover_shutdown_services();
// Context hand-over: the offline determinism self-check.
void handover_selfcheck_init(CPUState* cpu, uint32_t bios_checksum, uint32_t entry_pc);
// Diagnostic traces; the arm calls return 1 when the trace is armed (0: the
// trace is not part of this build).
void handover_parity_trace_config(uint32_t tcb, uint32_t trigger, uint32_t epc_off, uint32_t state_off,
                                  const uint32_t* watch, int count);
int handover_parity_trace_arm(int on);
int handover_device_trace_arm(int on);
// Netplay start barrier (an active netplay session only): waits for both
// peers' start and the tick-0 admit; 1 when a return to the lobby was
// requested meanwhile.
int handover_netplay_start_barrier(bool rematch);
// The local viewport and display aspect of a netplay session, or neither.
void handover_apply_netplay_local_viewport_aspect(bool enable);

// ---- On-screen display, front-end setters, speed-up modes, post-load probe --
// Mod plan after a state load.
void mod_runtime_on_savestate_loaded();
// The GTE aspect.
void gte_set_display_aspect(int num, int den);
// Netplay and the self-check.
int psx_selfcheck_resim_active();
// Native-overlay counters the post-load probe prints.
void overlay_loader_get_ci_skip_diag(uint64_t counters[6]);
int overlay_loader_call_unit_depth();

}  // namespace vor_host

// ---- Audio output, controllers, pad sampling (hand-over points) -------------------
namespace vor_host {
// Netplay integration and the offline self-check, as the pad sampler sees them.
int psx_selfcheck_mash_override(uint16_t* word);
void psx_selfcheck_note_pad(int pad, uint16_t buttons, uint8_t lx, uint8_t ly, uint8_t rx, uint8_t ry, int analog);
int psx_start_consumer_enabled();
uint64_t psx_start_consumer_offline_frame();
void psx_start_consumer_note(int port, uint64_t frame, uint16_t buttons);
int psx_start_bisect_enabled();
void psx_start_bisect_log(const char* stage, uint64_t frame, int host_start, int word_start, int word_start_again,
                          int sio_start, int a, int b, int c);
void psx_netplay_pad_trace_dev(int port, int fallback, int start_held, uint16_t buttons);

// ---- Window, frame driver and presentation: services of other parts -------------
// Netplay integration (later) and its self-check.
void psx_selfcheck_flush_load();
void psx_selfcheck_finish_frame(int multitap_short);
int psx_selfcheck_resimulating();
// Precise geometry (identities; also the switches of the "psx.pgxp" plugin).
void gte_geometry_correction_set(int on);
void pgxp_set_cpu_mode(int mode);
void pgxp_set_tolerance(float tolerance);
// Overlays.
void overlay_autocapture_tick();
// Netplay session control seen by the frame driver (the session's own
// accessors, saves and loads are in psx-runtime/netplay/netplay.h).
int psx_netplay_from_lobby();
int psx_selfcheck_replay_input();
int psx_selfcheck_mash_override(uint16_t* word);
int psx_selfcheck_input_locked();
// The active code provider's poll (native overlays).
void code_provider_poll();

}  // namespace vor_host

// ---- Launcher hand-off: the lobby adapter and the mod provider -------------------
struct RecompLauncherCNetplayCallbacks;
struct RecompLauncherCModProvider;
namespace vor_host {
// The tables the launcher receives (null: not offered in this build); the
// mod provider is the mod runtime's.
RecompLauncherCNetplayCallbacks* handover_launcher_netplay_callbacks();
RecompLauncherCModProvider* handover_launcher_mod_provider();
// The lobby's seat count and the verified disc's fingerprint.
void handover_lobby_set_max_slots(int players);
void handover_lobby_set_disc_fp(const char* fingerprint);
// The agreed match settings of an online lobby; false when there are none.
struct LobbyMatchSettings {
  bool valid = false;
  int32_t aspect_num = 0, aspect_den = 0;  // 0: not given
  int32_t multitap_analog = 0;
  std::string language;      // empty: not given
  std::string session_bios;  // the session-BIOS token, empty: none
};
bool handover_lobby_match_caps(LobbyMatchSettings* out);
// The lobby adapter's session-BIOS token and its pending direct launch.
void handover_np_set_session_bios_token(const std::string& token);
std::string handover_np_session_bios_token();
void handover_np_clear_pending_direct_launch();
// The match's BIOS for a recorded token: overrides false when the player's
// own choice stands; else path (empty: none found).
struct SessionBiosChoice {
  bool overrides = false;
  std::string path;
};
SessionBiosChoice handover_resolve_match_session_bios(const std::string& snapshot_bios, const std::string& block_bios,
                                                      const char* argv0);
}  // namespace vor_host
