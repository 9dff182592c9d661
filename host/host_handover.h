// Hand-over points of the host: one plain call for each service a later part
// of the program provides (diagnostics, launcher, mods, text
// translation, window, audio, input, frame driver, save states,
// netplay). Each changes nothing today; host_handover.cpp holds them all.
#pragma once

#include <cstdint>
#include <string>

namespace vor_host {

// Diagnostics: crash handlers, freeze watchdog, timing marks.
void handover_crash_trace_install_handlers();
void handover_freeze_heartbeat_start(const char* role);
void handover_launcher_boot_timing_mark(const char* label);
void handover_load_user_settings(const char* path);
// Persistent game options (game_options.toml).
void handover_arm_game_options(const char* game_config_path);
// Text translation.
void handover_text_xlate_init(const char* project_root, const char* language);
void handover_text_xlate_set_language(const char* language);
// Mod runtime: initialisation, commit, plugins, disc patches, derived disc.
void handover_mod_runtime_initialize(const char* mods_folder);
void handover_mod_runtime_commit(const char* disc_path);
void handover_mod_runtime_clear_for_netplay();
void handover_mod_runtime_activate_plugins();
void handover_mod_runtime_enable_disc_patches();
std::string handover_mod_runtime_effective_disc_path();
// Launcher: the result "play" (0) with every value left as it was.
int handover_launcher_run();
// Message boxes beside the printed line (not headless).
void handover_show_message_box(const char* caption, const char* text, bool warning);
// The native open-file dialog; false: nothing picked.
bool handover_open_file_dialog(const char* title, std::string& path);
void handover_cdrom_init(const char* mount_path);
// Window, input mapping and audio output of a windowed session.
void handover_window_input_audio_bringup();
// Audio output: frames the SPU renders each pump.
void handover_audio_sink(const int16_t* frames, int32_t count);
// The frame driver, once per guest vertical blank.
void handover_vblank_frame();
// Save states and rewind for a game with a known entry PC.
void handover_savestate_configure(uint32_t bios_checksum, uint32_t entry_pc);
// Teardown of the services above at the end of a run (netplay, rewind,
// overlays, audio device, controllers, debug server).
void handover_shutdown_services();
// Netplay start: 0 started, else the error code.
int handover_netplay_start();

}  // namespace vor_host

// ---- Audio output, controllers, pad sampling (hand-over points) -------------------
namespace vor_host {
struct PsxNetPad;
// On-screen display: the output volume 0..100 the audio pumps apply.
int32_t host_volume_get();
// Netplay integration and the offline self-check, as the pad sampler sees them.
int psx_selfcheck_mash_override(uint16_t* word);
void psx_selfcheck_note_pad(int pad, uint16_t buttons, uint8_t lx, uint8_t ly, uint8_t rx, uint8_t ry, int analog);
int psx_start_consumer_enabled();
uint64_t psx_start_consumer_offline_frame();
void psx_start_consumer_note(int port, uint64_t frame, uint16_t buttons);
int psx_start_bisect_enabled();
void psx_start_bisect_log(const char* stage, uint64_t frame, int host_start, int word_start, int word_start_again,
                          int sio_start, int a, int b, int c);
int psx_netplay_input_player();
int psx_netplay_local_slot();
void psx_netplay_normalize_pad(PsxNetPad* pad);
void psx_netplay_pad_trace_dev(int port, int fallback, int start_held, uint16_t buttons);
}  // namespace vor_host
