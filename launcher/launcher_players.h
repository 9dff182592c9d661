/* The Controller page's launcher_model_ operations: players, multitap and
 * virtual stylus, pad modes and button counts, input sources, mouse and
 * gyro options, and binding capture (a button, a second key, a host
 * shortcut, a hotkey, a camera key, or all 24 PlayStation buttons in a row).
 * Players are 0 to 7 here and clamped into that range. Main thread only.
 * Compiles as C and as C++. */
#ifndef VOR_LAUNCHER_PLAYERS_H
#define VOR_LAUNCHER_PLAYERS_H

#include <stdint.h>

#include "launcher/launcher_model.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Players, multitap, stylus --------------------------------------------- */
int launcher_model_visible_player_count(const LauncherModel* model);
int launcher_model_multitap_available(const LauncherModel* model);
int launcher_model_multitap_enabled(const LauncherModel* model);
void launcher_model_toggle_multitap(LauncherModel* model);
int launcher_model_multitap_analog_available(const LauncherModel* model);
int launcher_model_multitap_analog_enabled(const LauncherModel* model);
void launcher_model_toggle_multitap_analog(LauncherModel* model);
int launcher_model_virtual_stylus_available(const LauncherModel* model);
int launcher_model_virtual_stylus_enabled(const LauncherModel* model);
void launcher_model_toggle_virtual_stylus(LauncherModel* model);

/* ---- Pad mode and button count ------------------------------------------------ */
/* Two slots: a player of 0 or below sets player 1's mode, any other player 2's. */
void launcher_model_set_pad_mode(LauncherModel* model, int player, int32_t mode);
int launcher_model_active_button_count(const LauncherModel* model, int player);

/* ---- Input sources (0 none, 1 keyboard, 2 gamepad) ----------------------------- */
void launcher_model_set_source(LauncherModel* model, int player, int kind, int32_t instance, const char* name,
                               const char* guid);
int launcher_model_cycle_player_src(LauncherModel* model, int player);
void launcher_model_set_mouse_source(LauncherModel* model, int on);
const char* launcher_model_player_src_label(const LauncherModel* model, int player);
void launcher_model_deadzone_delta(LauncherModel* model, int player, int delta);

/* ---- Mouse and gyro ---------------------------------------------------------------- */
void launcher_model_set_mouse_sensitivity(LauncherModel* model, float sensitivity);
void launcher_model_toggle_mouse_invert_x(LauncherModel* model);
void launcher_model_toggle_mouse_invert_y(LauncherModel* model);
void launcher_model_set_mouse_bind(LauncherModel* model, int index, int32_t value);
void launcher_model_set_gyro_sensitivity(LauncherModel* model, float sensitivity);

/* ---- Capture ------------------------------------------------------------------------
 * Gamepad codes stored by set_captured_pad: button b as b + 1, axis a at its
 * positive or negative end as 100 + 2a + 1 or 100 + 2a, buttons held
 * together as 1000 + their mask. Neither setter ends a capture: the caller
 * then advances map all or cancels. */
int launcher_model_begin_capture(LauncherModel* model, int button);
int launcher_model_begin_capture_slot(LauncherModel* model, int button, int slot);
void launcher_model_begin_pad_capture(LauncherModel* model, int button);
void launcher_model_begin_assist_capture(LauncherModel* model, int index, int pad);
void launcher_model_begin_hk_capture(LauncherModel* model, int slot);
void launcher_model_begin_camera_capture(LauncherModel* model, int action);
void launcher_model_begin_map_all(LauncherModel* model);
void launcher_model_map_all_advance(LauncherModel* model);
void launcher_model_set_captured_key(LauncherModel* model, int32_t key);
void launcher_model_set_captured_pad(LauncherModel* model, int32_t code);
void launcher_model_cancel_capture(LauncherModel* model);
void launcher_model_cancel_hk_capture(LauncherModel* model);
void launcher_model_cancel_camera_capture(LauncherModel* model);
void launcher_model_reset_player_bindings(LauncherModel* model, int player);
void launcher_model_reset_assist_bindings(LauncherModel* model);

/* The order map all binds the 24 PlayStation buttons in (button indices). */
extern const int32_t kPsxGamepadBindOrder[RECOMP_LAUNCHER_BUTTONS];

#ifdef __cplusplus
}
#endif

#endif
