// The host's hand-over points (host_handover.h): where the freeze watchdog
// (it needs the frame driver's counter), the launcher, mods, text translation, the
// window, audio, input, the frame driver, save states and netplay plug in.
// Each is a plain call that changes nothing until its subsystem arrives.
#include "host/host_handover.h"

#include "psx-runtime/diagnostics/diagnostics.h"

#include <cstdint>

namespace vor_host {

// The diagnostics are here: the exit and crash handlers leave the run report
// of every run, and the core's unknown-dispatch and stop paths reach them.
void handover_crash_trace_install_handlers() {
  psx_crash_trace_install_handlers();
  psx_diagnostics_connect_core();
}
void handover_freeze_heartbeat_start(const char* role) { (void)role; }
void handover_launcher_boot_timing_mark(const char* label) { (void)label; }
void handover_arm_game_options(const char* game_config_path) { (void)game_config_path; }
void handover_text_xlate_init(const char* project_root, const char* language) {
  (void)project_root;
  (void)language;
}
void handover_text_xlate_set_language(const char* language) { (void)language; }
void handover_mod_runtime_initialize(const char* mods_folder) { (void)mods_folder; }
void handover_mod_runtime_commit(const char* disc_path) { (void)disc_path; }
void handover_mod_runtime_clear_for_netplay() {}
void handover_mod_runtime_activate_plugins() {}
void handover_mod_runtime_enable_disc_patches() {}
std::string handover_mod_runtime_effective_disc_path() { return {}; }
int handover_launcher_run() { return 0; }
void handover_show_message_box(const char* caption, const char* text, bool warning) {
  (void)caption;
  (void)text;
  (void)warning;
}
bool handover_open_file_dialog(const char* title, std::string& path) {
  (void)title;
  (void)path;
  return false;
}
void handover_window_input_audio_bringup() {}
void handover_audio_sink(const int16_t* frames, int32_t count) {
  (void)frames;
  (void)count;
}
void handover_vblank_frame() {}
void handover_savestate_configure(uint32_t bios_checksum, uint32_t entry_pc) {
  (void)bios_checksum;
  (void)entry_pc;
}
void handover_shutdown_services() {}
// A build without the netplay integration cannot start a session.
int handover_netplay_start() { return -1; }

// ---- Window, frame driver and presentation: services of other parts -------------
int psx_netplay_active() { return 0; }
void psx_netplay_finish_frame() {}
void psx_selfcheck_flush_load() {}
void psx_selfcheck_finish_frame(int multitap_short) { (void)multitap_short; }
int netplay_gl_dual_quality() { return 0; }
int psx_selfcheck_resimulating() { return 0; }
void latency_ring_set_present_mode(int mode) { (void)mode; }
void latency_ring_set_backend(const char* name) { (void)name; }
void latency_ring_frame_begin() {}
void latency_ring_mark(int point) { (void)point; }
void latency_ring_restamp_input() {}
int gl_renderer_interpolation_owns_cadence() { return 0; }
void gl_renderer_set_interpolation(int mode, double host_hz, int out_fps, double guest_hz, int blend) {
  (void)mode;
  (void)host_hz;
  (void)out_fps;
  (void)guest_hz;
  (void)blend;
}
void gl_renderer_set_interpolation_suspended(int suspended) { (void)suspended; }
void gl_renderer_set_cpu_auth_dual(int on) { (void)on; }
int gl_renderer_cpu_auth_dual() { return 0; }
void gl_renderer_flush_cpu_uploads() {}
void gl_renderer_sync_cpu() {}
void gte_geometry_correction_set(int on) { (void)on; }
void pgxp_set_cpu_mode(int mode) { (void)mode; }
void pgxp_set_tolerance(float tolerance) { (void)tolerance; }
void sample_pad_into_sio() {}
void refresh_player_devices() {}
void close_controller(int player) { (void)player; }
int controller_joystick_id(int player) {
  (void)player;
  return -1;
}
int host_keymap_match_event(int action, int32_t keycode, int32_t scancode, int32_t modifiers) {
  (void)action;
  (void)keycode;
  (void)scancode;
  (void)modifiers;
  return 0;
}
int hotkey_pad_binding_down(int code) {
  (void)code;
  return 0;
}
void host_volume_adjust(int delta) { (void)delta; }
void host_osd_push(const char* text, int duration_ms) {
  (void)text;
  (void)duration_ms;
}
void host_osd_set_status(const char* text) { (void)text; }
void host_osd_draw_sdl(void* sdl_renderer) { (void)sdl_renderer; }
int host_osd_image(const uint32_t** pixels, int* w, int* h) {
  (void)pixels;
  (void)w;
  (void)h;
  return 0;
}
int host_osd_volume_image(const uint32_t** pixels, int* w, int* h) {
  (void)pixels;
  (void)w;
  (void)h;
  return 0;
}
void host_osd_present_done() {}
int host_osd_needs_present() { return 0; }
void speedup_update_load_state(int loading) { (void)loading; }
int speedup_load_accel_active() { return 0; }
void sdl_audio_update() {}
int speedup_fast_forward_step(int* present_skipped) {
  (void)present_skipped;
  return 0;
}
int speedup_fast_forward_held() { return 0; }
int speedup_load_accel_step(int* present_skipped, int* paced) {
  (void)present_skipped;
  (void)paced;
  return 0;
}
int speedup_fmv_skip_step(int* present_skipped) {
  (void)present_skipped;
  return 0;
}
int speedup_netplay_fmv_divider_step() { return 0; }
void speedup_session_reset() {}
int netplay_resimulation_present_policy() { return 0; }
void run_mod_frame_hooks() {}
void refresh_widescreen_projection() {}
void post_load_probe_step(int load_accel_active, int presentation_reached) {
  (void)load_accel_active;
  (void)presentation_reached;
}
void psx_rewind_toggle() {}
void psx_rewind_note_frame() {}
void psx_rewind_present_tick(uint64_t now_ms) { (void)now_ms; }
int psx_rewind_is_open() { return 0; }
void psx_savestate_menu_set_state(int open, int slot) {
  (void)open;
  (void)slot;
}
void overlay_autocapture_tick() {}
int psx_netplay_is_host() { return 0; }
int psx_netplay_request_save(int slot) {
  (void)slot;
  return 0;
}
int psx_netplay_request_load(int slot) {
  (void)slot;
  return 0;
}
void psx_netplay_shutdown() {}
int psx_netplay_from_lobby() { return 0; }
int psx_netplay_in_load_barrier() { return 0; }
int psx_netplay_is_resimulating() { return 0; }
void netplay_barrier_admit(int arg) { (void)arg; }
void psx_netplay_rb_flush_resume() {}
int psx_netplay_rb_tip_holding() { return 0; }
int psx_netplay_catchup_budget() { return 0; }
void psx_netplay_catchup_consume_frame() {}
int psx_selfcheck_replay_input() { return 0; }
int psx_selfcheck_mash_override(uint16_t* word) {
  (void)word;
  return 0;
}
int psx_selfcheck_input_locked() { return 0; }
void apply_input_override_to_sio(uint16_t word) { (void)word; }
void* controller_gamepad(int player) {
  (void)player;
  return nullptr;
}
uint16_t player1_pad_word() { return 0xFFFF; }
int savestate_request_save(int slot) {
  (void)slot;
  return 0;
}
int savestate_request_load(int slot) {
  (void)slot;
  return 0;
}
int savestate_slot_exists(int slot) {
  (void)slot;
  return 0;
}
void psx_rewind_nav_held(bool left, bool right, bool confirm, bool cancel, uint64_t now_ms) {
  (void)left;
  (void)right;
  (void)confirm;
  (void)cancel;
  (void)now_ms;
}
void code_provider_poll() {}

}  // namespace vor_host

// The setup and code-generation host is not part of this build: the game
// dispatch unit's forwarders find nothing to apply, relaunch or forward.
extern "C" {
struct RecompLauncherCConfig;
uint8_t tarvel_codegen_host_apply(struct RecompLauncherCConfig* config, const char* const* texts) {
  (void)config;
  (void)texts;
  return 0;
}
void tarvel_codegen_host_relaunch_or_exit(const char* disc_path) { (void)disc_path; }
void tarvel_codegen_host_forward_if_built(const char* const* texts, uint32_t argc, char** argv) {
  (void)texts;
  (void)argc;
  (void)argv;
}
}
