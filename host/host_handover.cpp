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

// ---- Save states and rewind --------------------------------------------------
void psx_frontend_on_savestate_loaded() {}
void psx_frontend_on_savestate_notify(int is_load, int slot, int ok) {
  (void)is_load;
  (void)slot;
  (void)ok;
}
void host_osd_push(const char* text, int duration_ms) {
  (void)text;
  (void)duration_ms;
}
const char* host_keymap_label(int action) {
  (void)action;
  return nullptr;
}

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
