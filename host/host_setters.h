/* Front-end setters and frame hooks: the notifications after a save or load,
 * the switches mods and plugins set (psx_mod_set_*: 1 taken, 0 refused, with
 * a "tarvel: mod selected/rejected" line), the video and widescreen switches
 * of the debug server, the FMV configuration query, the stack-depth profile
 * and the mod frame hooks. Emulation thread only. C and C++. */
#ifndef VOR_HOST_SETTERS_H
#define VOR_HOST_SETTERS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  HOST_BEZEL_PATH_MAX = 1023,
  HOST_BEZEL_FILE_MAX_BYTES = 32 * 1024 * 1024,
  HOST_BEZEL_MAX_SIDE = 8192,
  HOST_STACK_PROFILE_RECORDS = 512,
  HOST_STACK_PROFILE_STRIDE = 128,
};

/* What a controller-presentation policy sees each frame: twelve words filled
 * fresh for every call (size 48, player, port, modes, buttons, sticks). */
typedef struct PsxControllerPolicyInput {
  uint32_t words[12];
} PsxControllerPolicyInput;
/* Returns the pad mode the port presents this frame (1 digital, 2 analog). */
typedef uint32_t (*PsxControllerPolicyFn)(const PsxControllerPolicyInput* input);

/* The switches the setters store; the host reads them at session start or
 * every frame. Renderer, vsync, aspect, smooth-60, interpolation and FMV
 * skipping live with the rest of the host's layered values. */
typedef struct HostFrontendSwitches {
  int32_t video_scanlines;
  float video_scanline_strength;
  int32_t ws_adaptive_view, ws_adaptive_max_num, ws_adaptive_max_den;
  int32_t frame_interpolation_blend;            /* 0 linear crossfade, 1 motion-adaptive */
  char bezel_path[HOST_BEZEL_PATH_MAX + 1];      /* absolute, inside assets/ or mods/ */
  int32_t mod_load_wall_multiplier, mod_load_release_frames;
  int32_t mod_disc_speed_divisor, mod_disc_instant_rate;
  int32_t mod_controller_mode_override[2];
  int32_t ws_native_wide;
  int32_t ws_projection_mode, ws_projection_num, ws_projection_den;
  uint32_t ws_anchor_addr;
  int32_t ws_hud_sprt;
  int32_t ws_engaged; /* widescreen waits for the game to start */
} HostFrontendSwitches;
const HostFrontendSwitches* host_frontend_switches(void);

/* Notifications from the save states, rewind and netplay. */
void psx_frontend_on_savestate_notify(int is_load, int slot, int ok);
void psx_frontend_on_savestate_loaded(void);
void psx_frontend_on_rb_snap_saved(void);
void psx_frontend_on_rb_snap_loaded(void);

/* Setters for mods and plugins. */
int psx_mod_set_fixed_display_aspect(uint32_t num, uint32_t den);
int psx_mod_set_adaptive_display_aspect(uint32_t num, uint32_t den);
int psx_mod_set_native_vblank_rate(uint32_t fps);
int psx_mod_set_frame_interpolation(uint32_t presents_per_second);
int psx_mod_set_frame_interpolation_blend(uint32_t blend);
int psx_mod_set_auto_skip_fmv(int flag);
/* The path must name a file inside the assets or mods folder beside the
 * executable (relative paths are taken from there). */
int psx_mod_set_bezel_artwork(const char* path);
int psx_mod_set_load_acceleration(uint32_t wall_multiplier, uint32_t release_frames);
int psx_mod_set_disc_speed(uint32_t divisor, uint32_t instant_budget);
int psx_mod_set_controller_mode_override(uint32_t player, uint32_t mode);
int psx_mod_set_controller_presentation_policy(uint32_t port, PsxControllerPolicyFn callback,
                                               uint32_t initial_mode, int config_capable);

/* Decodes the bezel artwork into 8-bit RGBA (free with host_bezel_free).
 * The file is outside input: it must still lie inside the assets or mods
 * folder, be at most HOST_BEZEL_FILE_MAX_BYTES and decode to at most
 * HOST_BEZEL_MAX_SIDE pixels a side. Returns 1, or 0 with the reason in
 * error (also printed) and nothing allocated. */
int host_bezel_load_rgba(uint8_t** rgba, int* width, int* height, char* error, int error_size);
void host_bezel_free(uint8_t* rgba);

/* Video, widescreen and diagnostics. */
void psx_video_set_scanlines(int on, float strength);
int psx_video_get_scanlines(float* strength);
int psx_smooth_60fps_set(int flag);
void psx_ws_set_native_wide(int flag);
int psx_ws_get_native_wide(void);
void refresh_widescreen_projection(void);
/* game.toml's sprite anchor and HUD-squash flag, and its native_wide choice
 * (stored only; the projection follows at the next refresh). */
void host_ws_set_sprite_config(uint32_t anchor_addr, int hud_sprt);
void host_ws_set_native_wide_config(int flag);
/* Engagement (aspect not 4:3 at video set-up): the projection stays 4:3
 * until the game has started; 0 ends it and forgets the applied projection. */
void host_ws_set_engaged(int on);
void debug_get_fmv_config(int* auto_skip, uint32_t* total_table, uint32_t* movie_id, int* no_xa_hold,
                          const char** game_toml_path);
/* The frame driver's stack sample: keeps the current and largest figure and
 * one record every 128 frames in a ring of 512. */
void stack_profile_note(uint32_t frame, uint32_t used_kb);
int stack_profile_json(char* buffer, int size);
void mod_register_frame_hook(void (*hook)(void));
/* Calls every registered hook once, in registration order. */
void mod_run_frame_hooks(void);

/* The mod switches back to their defaults (before plugins run). */
void host_setters_reset_mod_switches(void);
/* Start-up state of everything above. */
void host_setters_reset(void);

#ifdef __cplusplus
}
#endif

#endif
