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

// ---- Window, frame driver and presentation: services of other parts -------------
// Netplay integration (later) and its self-check.
int psx_netplay_active();
void psx_netplay_finish_frame();
void psx_selfcheck_flush_load();
void psx_selfcheck_finish_frame(int multitap_short);
int netplay_gl_dual_quality();
int psx_selfcheck_resimulating();
// Input-to-present latency ring.
void latency_ring_set_present_mode(int mode);
void latency_ring_set_backend(const char* name);
void latency_ring_frame_begin();
void latency_ring_mark(int point);
void latency_ring_restamp_input();
// GL drawing back end and frame interpolation.
int gl_renderer_interpolation_owns_cadence();
void gl_renderer_set_interpolation(int mode, double host_hz, int out_fps, double guest_hz, int blend);
void gl_renderer_set_interpolation_suspended(int suspended);
void gl_renderer_set_cpu_auth_dual(int on);
int gl_renderer_cpu_auth_dual();
void gl_renderer_flush_cpu_uploads();
void gl_renderer_sync_cpu();
// Precise geometry.
void gte_geometry_correction_set(int on);
void pgxp_set_cpu_mode(int mode);
void pgxp_set_tolerance(float tolerance);
// Pad sampling, controllers and host key map.
void sample_pad_into_sio();
void refresh_player_devices();
void close_controller(int player);
int controller_joystick_id(int player);  // -1 when the player has no gamepad
// Host key map: 1 when a key-down event matches the action (0 Fullscreen,
// 1 Turbo, 2 VolumeUp, 3 VolumeDown, 4 DisplayPerf, 5 Rewind, 6 SaveStateMenu,
// 7 Scanlines).
int host_keymap_match_event(int action, int32_t keycode, int32_t scancode, int32_t modifiers);
int hotkey_pad_binding_down(int code);
void host_volume_adjust(int delta);
// On-screen display.
void host_osd_push(const char* text, int duration_ms);
void host_osd_set_status(const char* text);
void host_osd_draw_sdl(void* sdl_renderer);
int host_osd_image(const uint32_t** pixels, int* w, int* h);
int host_osd_volume_image(const uint32_t** pixels, int* w, int* h);
void host_osd_present_done();
int host_osd_needs_present();
// Speed-up modes and the per-frame audio step; each step returns 1 when it
// ended the frame (fast forward and decimations mark the present skipped).
void speedup_update_load_state(int loading);
int speedup_load_accel_active();
void sdl_audio_update();
int speedup_fast_forward_step(int* present_skipped);
int speedup_fast_forward_held();
int speedup_load_accel_step(int* present_skipped, int* paced);
int speedup_fmv_skip_step(int* present_skipped);
int speedup_netplay_fmv_divider_step();
// Per-session decimation and FMV-skip state of the speed-up modes.
void speedup_session_reset();
// Netplay resimulation presentation policy: 1 when this frame is not presented.
int netplay_resimulation_present_policy();
// Front-end hooks: mod frame hooks, widescreen projection, post-load probe.
void run_mod_frame_hooks();
void refresh_widescreen_projection();
void post_load_probe_step(int load_accel_active, int presentation_reached);
// Save states and rewind.
void psx_rewind_toggle();
void psx_rewind_note_frame();
void psx_rewind_present_tick(uint64_t now_ms);
int psx_rewind_is_open();
void psx_savestate_menu_set_state(int open, int slot);
// Overlays.
void overlay_autocapture_tick();
// Netplay session control seen by the frame driver.
int psx_netplay_is_host();
int psx_netplay_request_save(int slot);
int psx_netplay_request_load(int slot);
void psx_netplay_shutdown();
int psx_netplay_from_lobby();
int psx_netplay_in_load_barrier();
int psx_netplay_is_resimulating();
void netplay_barrier_admit(int arg);
void psx_netplay_rb_flush_resume();
int psx_netplay_rb_tip_holding();
int psx_netplay_catchup_budget();
void psx_netplay_catchup_consume_frame();
int psx_selfcheck_replay_input();
int psx_selfcheck_mash_override(uint16_t* word);
int psx_selfcheck_input_locked();
void apply_input_override_to_sio(uint16_t word);
// Player devices: the SDL_Gamepad of a player (nullptr: none) and player
// 1's pad word from its gamepad mapping or keyboard binds (active low).
void* controller_gamepad(int player);
uint16_t player1_pad_word();
// Save-state requests and the rewind overlay's navigation.
int savestate_request_save(int slot);
int savestate_request_load(int slot);
int savestate_slot_exists(int slot);
void psx_rewind_nav_held(bool left, bool right, bool confirm, bool cancel, uint64_t now_ms);
// The active code provider's poll (native overlays).
void code_provider_poll();

}  // namespace vor_host
