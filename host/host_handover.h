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

// ---- Save states and rewind --------------------------------------------------
// What the save-state module calls of the host. The module reaches them
// through the hook slots of PsxSaveStateHooks (frontend_loaded,
// frontend_notify, osd_push, keymap_label), which the session fills with these.
// After a completed state load: the host's own resynchronisation.
void psx_frontend_on_savestate_loaded();
// The outcome of a save or load, for the host's toast.
void psx_frontend_on_savestate_notify(int is_load, int slot, int ok);
// A toast on the on-screen display.
void host_osd_push(const char* text, int duration_ms);
// The label of a hot-key action (5 rewind, 6 save-state menu); null: none.
const char* host_keymap_label(int action);

}  // namespace vor_host
