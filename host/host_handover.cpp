// The host's hand-over points (host_handover.h): where the freeze watchdog,
// the start-up worker, mods, text translation, the file
// dialog, netplay and its self-check, the diagnostic traces, native
// overlays and the widescreen engine plug in. Each is a plain call that
// changes nothing until its subsystem arrives; the message box is SDL's, the
// file dialog the launcher's, text translation is its own, the mod runtime (start-up, commit, netplay
// clear, derived disc, plugins, disc patches, state-load reapplication) is
// its own, the diagnostic traces and the debug server's shutdown are the
// diagnostics' own, and the GTE aspect and the precise-geometry switches go
// to the core; the determinism self-check is netplay's own.
#include "host/host_handover.h"

#include <SDL3/SDL.h>

#include "host/host_setters.h"
#include "host/host_startup_worker.h"
#include "host/host_video_internal.h"
#include "host/setup_host.h"
#include "launcher/launcher_input.h"
#include "psx-runtime/cdrom/cdrom.h"
#include "psx-runtime/core/gte_ext.h"
#include "psx-runtime/core/interp.h"
#include "psx-runtime/core/memory_internal.h"
#include "psx-runtime/core/pgxp.h"
#include "psx-runtime/core/scheduler.h"
#include "psx-runtime/diagnostics/diagnostics.h"
#include "psx-runtime/lobby/lobby.h"
#include "psx-runtime/lobby/lobby_adapter.h"
#include "psx-runtime/gpu/gpu.h"
#include "psx-runtime/mods/mod_builtin_plugins.h"
#include "psx-runtime/mods/mod_runtime.h"
#include "psx-runtime/netplay/netplay_diag.h"
#include "psx-runtime/netplay/netplay_selfcheck.h"
#include "psx-runtime/overlays/overlay_capture.h"
#include "psx-runtime/overlays/overlays.h"
#include "psx-runtime/text_xlate/text_xlate.h"

#include <cstdint>

namespace vor_host {

// The diagnostics are here: the exit and crash handlers leave the run report
// of every run, and the core's unknown-dispatch and stop paths reach them.
void handover_crash_trace_install_handlers() {
  psx_crash_trace_install_handlers();
  psx_diagnostics_connect_core();
}
// The watchdog thread starts with the first session (later calls do nothing).
void handover_freeze_heartbeat_start(const char* role) { freeze_heartbeat_start(role); }
void handover_startup_worker_start(const StartupWorkerInputs& inputs) { startup_worker_start(inputs); }
std::string handover_startup_worker_join() { return startup_worker_join(); }
// Text translation: a table error at start-up reaches the caller's
// configuration handler (the host stops); after the launcher the module
// itself turns translation off.
void handover_text_xlate_init(const char* project_root, const char* language) {
  text_xlate_init(project_root, language);
}
void handover_text_xlate_set_language(const char* language) { text_xlate_set_language(language); }
namespace {

void mod_display_size(uint32_t* width, uint32_t* height) {
  GpuDisplayInfo info;
  gpu_get_display_info(&info);
  *width = info.width;
  *height = info.height;
}

// What the mod runtime and its built-in plugins reach of this program: the
// core's memory map and code tracking, the mod memory windows, the picture,
// and the switches the built-ins turn (precise geometry is the host's
// identity hand-over below).
void install_mod_runtime_services() {
  TarvelV4::ModGuestServices guest{};
  guest.read_byte = psx_read_byte;
  guest.read_half = psx_read_half;
  guest.read_word = psx_read_word;
  guest.write_byte = psx_write_byte;
  guest.write_half = psx_write_half;
  guest.write_word = psx_write_word;
  guest.mark_executable_range = dirty_ram_mark_executable_range;
  guest.mod_memory_alloc = psx_mod_memory_alloc;
  guest.gpu_dma_memory_alloc = psx_mod_gpu_dma_memory_alloc;
  guest.widescreen_x_margin = psx_ws_x_margin;
  guest.display_size = mod_display_size;
  guest.game_started = fntrace_is_game_started;
  TarvelV4::mod_runtime_set_guest_services(&guest);
  TarvelV4::ModBuiltinPluginServices switches{};
  switches.set_load_acceleration = psx_mod_set_load_acceleration;
  switches.set_disc_speed = psx_mod_set_disc_speed;
  switches.set_bezel_artwork = psx_mod_set_bezel_artwork;
  switches.geometry_correction_set = gte_geometry_correction_set;
  switches.texture_correction_set = gpu_texture_correction_set;
  switches.pgxp_set_cpu_mode = pgxp_set_cpu_mode;
  TarvelV4::mod_register_builtin_plugins(switches);
}

}  // namespace

bool handover_mod_runtime_initialize(const std::string& mods_folder, const std::string& game_id, uint32_t entry_pc,
                                     const std::string& program_image, std::string& error) {
  install_mod_runtime_services();
  return TarvelV4::mod_runtime_initialize(mods_folder, game_id, entry_pc, program_image, &error);
}
bool handover_mod_runtime_commit(const std::string& disc_path, std::string& error) {
  return TarvelV4::mod_runtime_commit(disc_path, &error);
}
bool handover_mod_runtime_clear_for_netplay(std::string& error) {
  return TarvelV4::mod_runtime_clear_for_netplay(&error);
}
void handover_mod_runtime_activate_plugins() { ::mod_runtime_activate_plugins(); }
// Every sector the drive reads passes the plan's disc patches from now on.
void handover_mod_runtime_enable_disc_patches() {
  iso_set_disc_sector_patch(::mod_runtime_patch_disc_sector);
  ::mod_runtime_enable_disc_patches();
}
std::string handover_mod_runtime_effective_disc_path() { return TarvelV4::mod_runtime_effective_disc_path().string(); }
// The box beside the printed line: SDL's simple message box (it needs no
// initialised video subsystem); a display that cannot show one leaves only
// the line.
void handover_show_message_box(const char* caption, const char* text, bool warning) {
  SDL_ShowSimpleMessageBox(warning ? SDL_MESSAGEBOX_WARNING : SDL_MESSAGEBOX_ERROR, caption, text, nullptr);
}
// The first-run pickers use the launcher's platform dialog.
bool handover_open_file_dialog(const char* title, std::string& path) {
  char picked[4096] = {};
  if (launcher_try_pick_file(title, nullptr, 0, nullptr, picked, sizeof picked) != 1) return false;
  path = picked;
  return true;
}
// The end of a run: netplay ends its session; the compile driver stops its
// child, autocapture its write, the preserve writer drains and the final
// capture is written; the debug server stops (a no-op when it was never
// started).
void handover_shutdown_services() {
  psx_netplay_shutdown();
  autocompile_shutdown();
  ::overlay_autocapture_shutdown();
  overlay_capture_wait_pending();
  overlay_capture_write_json();
  debug_server_shutdown();
}
// The self-check: the host's frame counter, then the interrupt checks' poll
// and restore mode once it is on.
void handover_selfcheck_init(CPUState* cpu, uint32_t bios_checksum, uint32_t entry_pc) {
  vor_netplay::sc_set_host_frame_counter(host_frame_count, host_frame_count_restore);
  vor_netplay::psx_selfcheck_init(cpu, bios_checksum, entry_pc);
  if (!vor_netplay::psx_selfcheck_enabled()) return;
  psx_exec_hooks()->selfcheck_poll = vor_netplay::psx_selfcheck_poll;
  psx_exec_hooks()->selfcheck_enabled = vor_netplay::psx_selfcheck_enabled;
}
// The diagnostics' parity and device traces.
void handover_parity_trace_config(uint32_t tcb, uint32_t trigger, uint32_t epc_off, uint32_t state_off,
                                  const uint32_t* watch, int count) {
  parity_trace_config(tcb, trigger, epc_off, state_off, watch, count);
}
int handover_parity_trace_arm(int on) {
  parity_trace_arm(on);
  return 1;
}
int handover_device_trace_arm(int on) {
  device_trace_arm(on);
  return 1;
}

// ---- On-screen display, front-end setters, speed-up modes, post-load probe --
void mod_runtime_on_savestate_loaded() { ::mod_runtime_on_savestate_loaded(); }
void gte_set_display_aspect(int num, int den) { ::gte_set_display_aspect(num, den); }
int psx_selfcheck_resim_active() { return vor_netplay::psx_selfcheck_resim_active(); }
void overlay_loader_get_ci_skip_diag(uint64_t counters[6]) {
  ::overlay_loader_get_ci_skip_diag(&counters[0], &counters[1], &counters[2], &counters[3], &counters[4],
                                    &counters[5]);
}
int overlay_loader_call_unit_depth() { return ::overlay_loader_call_unit_depth(); }

// ---- Window, frame driver and presentation: services of other parts -------------
void psx_selfcheck_flush_load() { vor_netplay::psx_selfcheck_flush_load(); }
// A pending switch to the multitap holds a window back.
void psx_selfcheck_finish_frame(int multitap_short) { vor_netplay::psx_selfcheck_finish_frame(multitap_short); }
int psx_selfcheck_resimulating() { return vor_netplay::psx_selfcheck_resim_active(); }
void gte_geometry_correction_set(int on) { ::gte_geometry_correction_set(on); }
void pgxp_set_cpu_mode(int mode) { ::pgxp_set_cpu_mode(mode); }
void pgxp_set_tolerance(float tolerance) { ::pgxp_set_tolerance(tolerance); }
void overlay_autocapture_tick() { ::overlay_autocapture_tick(); }
int psx_selfcheck_replay_input() { return vor_netplay::psx_selfcheck_replay_input(); }
int psx_selfcheck_input_locked() { return vor_netplay::psx_selfcheck_input_locked(); }
void code_provider_poll() {
  const OverlayCodeProvider* provider = code_provider_active();
  if (provider && provider->poll) provider->poll();
}

}  // namespace vor_host

// ---- Setup host: the launcher's setup callbacks ------------------------------------
namespace vor_setup {
SetupHostCallbacks setup_host_callbacks() {
  SetupHostCallbacks cb{};
  cb.persist_setup = host_persist_setup;
  cb.persist_setup_discs = host_persist_setup_discs;
  cb.generate = host_prepare_generate;
  cb.rebuild = host_rebuild_game;
  cb.pgo_optimize = host_pgo_optimize;
  cb.toolchain_ready = [](void*) { return host_toolchain_is_ready(); };
  cb.ensure_toolchain = host_ensure_toolchain_with_progress;
  cb.toolchain_update_available = host_toolchain_update_available;
  cb.toolchain_repair_note = host_toolchain_repair_note;
  return cb;
}
}  // namespace vor_setup

// ---- Audio output, controllers, pad sampling (hand-over points) -------------------
namespace vor_host {
// The self-check's masher and pad notes, and the netplay diagnostics'
// start-button lines and device trace.
int psx_selfcheck_mash_override(uint16_t* word) { return vor_netplay::psx_selfcheck_mash_override(word); }
void psx_selfcheck_note_pad(int pad, uint16_t buttons, uint8_t lx, uint8_t ly, uint8_t rx, uint8_t ry, int analog) {
  vor_netplay::psx_selfcheck_note_pad(pad, buttons, lx, ly, rx, ry, analog);
}
int psx_start_consumer_enabled() { return vor_netplay::psx_start_consumer_enabled(); }
uint64_t psx_start_consumer_offline_frame() { return vor_netplay::psx_start_consumer_offline_frame(); }
void psx_start_consumer_note(int port, uint64_t frame, uint16_t buttons) {
  vor_netplay::psx_start_consumer_note(port, frame, buttons);
}
int psx_start_bisect_enabled() { return vor_netplay::psx_start_bisect_enabled(); }
void psx_start_bisect_log(const char* stage, uint64_t frame, int host_start, int word_start, int word_start_again,
                          int sio_start, int a, int b, int c) {
  vor_netplay::psx_start_bisect_log(stage, (uint32_t)frame, host_start, word_start, word_start_again, sio_start, a, b,
                                    c);
}
void psx_netplay_pad_trace_dev(int port, int fallback, int start_held, uint16_t buttons) {
  vor_netplay::psx_netplay_pad_trace_dev(port, fallback, start_held, buttons);
}
}  // namespace vor_host

// ---- Launcher hand-off: the lobby adapter and the mod provider -------------------
// The launcher's netplay table is the lobby adapter's; the mods page gets the
// mod runtime's table. The online lobby client takes the seat count and the
// disc's fingerprint; the match settings and the session BIOS are the lobby's.
namespace vor_host {
RecompLauncherCNetplayCallbacks* handover_launcher_netplay_callbacks() { return zq_np_launcher_callbacks(); }
RecompLauncherCModProvider* handover_launcher_mod_provider() { return TarvelV4::mod_runtime_launcher_provider(); }
void handover_lobby_set_max_slots(int players) { psx_lobby_set_max_slots(players); }
void handover_lobby_set_disc_fp(const char* fingerprint) { psx_lobby_set_disc_fp(fingerprint); }
bool handover_lobby_match_caps(LobbyMatchSettings* out) {
  const PsxLobbyMatchCaps caps = psx_lobby_match_caps();
  *out = LobbyMatchSettings{};
  if (!caps.valid) return false;
  out->valid = true;
  out->aspect_num = caps.aspect_num;
  out->aspect_den = caps.aspect_den;
  out->multitap_analog = caps.multitap_analog;
  out->language = caps.language;
  out->session_bios = caps.session_bios;
  return true;
}
void handover_np_set_session_bios_token(const std::string& token) { zq_np_set_session_bios_token(token.c_str()); }
std::string handover_np_session_bios_token() { return zq_np_session_bios_token(); }
void handover_np_clear_pending_direct_launch() { zq_np_clear_pending_direct_launch(); }
SessionBiosChoice handover_resolve_match_session_bios(const std::string& snapshot_bios, const std::string& block_bios,
                                                      const char* argv0) {
  SessionBiosChoice choice;
  choice.overrides = resolve_match_session_bios_path(snapshot_bios, block_bios, argv0, choice.path);
  return choice;
}
}  // namespace vor_host
