// Hand-over points of the host: one plain call for each service a later part
// of the program provides (freeze watchdog, launcher, mods, text
// translation, file dialog, netplay, native overlays, widescreen, frame
// interpolation). Each changes nothing today; host_handover.cpp holds them.
#pragma once

#include <cstdint>
#include <string>

namespace vor_host {

// Diagnostics: crash handlers, freeze watchdog, timing marks.
void handover_crash_trace_install_handlers();
void handover_freeze_heartbeat_start(const char* role);
void handover_launcher_boot_timing_mark(const char* label);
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
// Message boxes beside the printed line (not headless): SDL's simple box.
void handover_show_message_box(const char* caption, const char* text, bool warning);
// The native open-file dialog; false: nothing picked.
bool handover_open_file_dialog(const char* title, std::string& path);
// Window, input mapping and audio output of a windowed session.
// Teardown of the services above at the end of a run (netplay, rewind,
// overlays, audio device, controllers, debug server).
void handover_shutdown_services();
// Netplay start: 0 started, else the error code.
int handover_netplay_start();

// ---- On-screen display, front-end setters, speed-up modes, post-load probe --
// Mod plan after a state load.
void mod_runtime_on_savestate_loaded();
// Widescreen: engagement waiting for the game start, GTE aspect, the engine.
int ws_engagement_waiting();
int gpu_last_frame_vertical_split_screen();
void gte_set_display_aspect(int num, int den);
void gpu_ws_configure(int num, int den, uint32_t anchor_addr, int hud_sprt, int mode);
// Netplay and the self-check.
int psx_netplay_active();
int psx_netplay_is_resimulating();
int psx_selfcheck_resim_active();
void psx_netplay_on_rb_snap_loaded();
// Native-overlay counters the post-load probe prints.
void overlay_loader_get_ci_skip_diag(uint64_t counters[6]);
int overlay_loader_call_unit_depth();

}  // namespace vor_host

// ---- Audio output, controllers, pad sampling (hand-over points) -------------------
namespace vor_host {
struct PsxNetPad;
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

// ---- Window, frame driver and presentation: services of other parts -------------
// Netplay integration (later) and its self-check.
int psx_netplay_active();
void psx_netplay_finish_frame();
void psx_selfcheck_flush_load();
void psx_selfcheck_finish_frame(int multitap_short);
int netplay_gl_dual_quality();
int psx_selfcheck_resimulating();
// Frame interpolation on the OpenGL presenter.
int gl_renderer_interpolation_owns_cadence();
void gl_renderer_set_interpolation(int mode, double host_hz, int out_fps, double guest_hz, int blend);
void gl_renderer_set_interpolation_suspended(int suspended);
// Precise geometry.
void gte_geometry_correction_set(int on);
void pgxp_set_cpu_mode(int mode);
void pgxp_set_tolerance(float tolerance);
// Netplay resimulation presentation policy: 1 when this frame is not presented.
int netplay_resimulation_present_policy();
// Netplay present timing: one real present of a picture has happened.
void netplay_note_present();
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
// The active code provider's poll (native overlays).
void code_provider_poll();

}  // namespace vor_host
