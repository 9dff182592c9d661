/* The binding stores of the launcher library's cartridge-console profiles
 * and their branches of the bindings layer: the SNES RuiPadSpec over
 * input.ini, the N64 store (input.cfg), the NES store (its keybinds.ini with
 * light gun and camera keys), the Genesis store (settings.ini), the Game Boy
 * store (runtime_prefs.ini) and the generic two-player keyboard profile
 * (keybinds.ini), and the layer's operations that only those profiles serve.
 * This program selects only the PlayStation profile, so nothing of its own
 * reaches them; they are the library's interface.
 *
 * Each store keeps its tables in the process, loads its file on the first
 * operation and writes every change through at once (a temporary file and a
 * rename). A null or empty path means the store's own file name. Keyboard
 * bindings are SDL scancodes, 0 unbound. Out-of-range players, buttons or
 * slots make an operation do nothing; getters then give 0 (or none). Main
 * thread only. Compiles as C and as C++. */
#ifndef VOR_LAUNCHER_OTHER_BINDS_H
#define VOR_LAUNCHER_OTHER_BINDS_H

#include <stddef.h>
#include <stdint.h>

#include "launcher/binds_files.h"
#include "launcher/launcher_input.h"
#include "launcher/launcher_model.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A key name of the NES and generic files: SDL's scancode names, then the
 * aliases enter, return, tab, space, lshift, rshift, lctrl, rctrl,
 * backslash, esc, escape and backspace; 0 for an empty or unknown name. */
int32_t nes_kb_name_to_scancode(const char* name);

/* ---- SNES RuiPadSpec over input.ini ----------------------------------------
 * Store order: up down left right select start a b x y l r. */
extern const RuiPadSpec kSnesPadSpec;
void rui_snes_pad_binds_init(const char* path);
void rui_snes_pad_binds_label(const char* path, const char* guid, int input, char* out, size_t capacity);
void rui_snes_pad_binds_set(const char* path, const char* guid, int input, int kind, int sdl_index, int direction);
void rui_snes_pad_binds_reset(const char* path, const char* guid);
void rui_snes_pad_binds_remember(const char* path, const char* guid, const char* name, int deadzone);
void rui_snes_pad_binds_save_profile(const char* path, const char* guid, const char* name, int custom,
                                     int deadzone);
void rui_snes_pad_binds_rename(const char* path, const char* guid, const char* name);
void rui_snes_pad_binds_delete(const char* path, const char* guid);
int rui_snes_pad_binds_known_count(const char* path);
int rui_snes_pad_binds_known_at(const char* path, int position, char* guid_out, size_t guid_capacity,
                                char* name_out, size_t name_capacity);
void rui_snes_pad_binds_name(const char* path, const char* guid, char* out, size_t capacity);
int rui_snes_pad_binds_name_is_custom(const char* path, const char* guid);
int rui_snes_pad_binds_deadzone(const char* path, const char* guid);
/* The views' row (up down left right a b x y l r start select) in store
 * order; -1 above 11. */
int rui_snes_pad_binds_index_from_ui(int row);
/* Today's source token for an older gamepad name (dpadup, l1, rb, ...), or
 * null. */
const char* rui_snes_pad_binds_legacy_token(const char* name);

/* ---- N64 store: input.cfg ------------------------------------------------------
 * Devices 0 keyboard ("kb") and 1 controller ("pad", shared by every
 * gamepad), 18 inputs (A B Z START, D-pad up down left right, L R, C up down
 * left right, stick up down left right), slots 0 and 1. Kinds: 0 none, 1 key,
 * 2 gamepad button, 3 axis +, 4 axis -, 5 joystick button, 6 joystick axis +,
 * 7 joystick axis -. */
#define RUI_N64_INPUTS 18
void rui_n64_binds_init(const char* path);
void rui_n64_binds_get(const char* path, int device, int input, int slot, int32_t* kind, int32_t* value);
void rui_n64_binds_set(const char* path, int device, int input, int slot, int32_t kind, int32_t value);
void rui_n64_binds_reset_device(const char* path, int device);
/* The display text of a binding ("—" for an unknown kind); nothing for a
 * null buffer or capacity 0. */
void rui_n64_binds_label(int32_t kind, int32_t value, char* buffer, size_t capacity);

/* ---- NES store: keybinds.ini ----------------------------------------------------
 * Players 0 and 1, buttons up down left right a b start select; the light
 * gun's two switches; 12 camera actions (look up/down/left/right, roll
 * left/right, zoom in/out, sprite smaller/larger, reset, toggle). */
void rui_nes_binds_init(const char* path);
int32_t rui_nes_binds_get(const char* path, int player, int button);
void rui_nes_binds_set(const char* path, int player, int button, int32_t scancode);
void rui_nes_binds_reset(const char* path, int player);
void rui_nes_zapper_get(const char* path, int* mouse, int* crosshair);
void rui_nes_zapper_set(const char* path, int mouse, int crosshair);
int32_t rui_nes_camera_bind_get(const char* path, int action);
void rui_nes_camera_bind_set(const char* path, int action, int32_t scancode);
void rui_nes_camera_bind_reset(const char* path);

/* ---- Genesis store: settings.ini -------------------------------------------------
 * Players 0 and 1, buttons Up Down Left Right A B C Start X Y Z Mode; a key
 * and a gamepad binding each (kind 0 none, 1 button, 2 axis with a
 * direction of -1 or +1). */
void rui_genesis_binds_init(const char* path);
int32_t rui_genesis_binds_get_key(const char* path, int player, int button);
/* The gamepad binding; the result is its direction. */
int rui_genesis_binds_get_pad(const char* path, int player, int button, int* kind, int* index, int* direction);
void rui_genesis_binds_set_key(const char* path, int player, int button, int32_t scancode);
void rui_genesis_binds_set_pad(const char* path, int player, int button, int kind, int index, int value);
void rui_genesis_binds_reset(const char* path, int player);

/* ---- Game Boy store: runtime_prefs.ini -------------------------------------------
 * One player, actions up down left right a b start select. The file is
 * written only when a path is given. */
void rui_gb_binds_init(const char* path);
int32_t rui_gb_binds_get(const char* path, int action);
void rui_gb_binds_set(const char* path, int action, int32_t scancode);
void rui_gb_binds_reset(const char* path);

/* ---- Generic keyboard profile: keybinds.ini ---------------------------------------
 * Two players of 16 buttons: a b x y l r start select up down left right l2
 * r2 l3 r3. The file is keybinds.ini in the folder of the path given to
 * init. Player 2 is addressed by 2, player 1 by any other number. */
#define LAUNCHER_GENERIC_BUTTONS 16
typedef struct LauncherGenericKeys {
  int32_t key[LAUNCHER_GENERIC_BUTTONS];
} LauncherGenericKeys;
/* 1 when the file was read or written, 0 when it could not be opened. */
int launcher_generic_keybinds_init(const char* path);
int launcher_generic_keybinds_save(void);
/* The two players' records. */
const LauncherGenericKeys* launcher_generic_keybinds_get(void);
int launcher_generic_keybinds_button_count(void);
const char* launcher_generic_keybinds_button_name(int index);
int32_t launcher_generic_keybinds_get_button(int player, int row);
void launcher_generic_keybinds_set_button(int player, int row, int32_t scancode);
void launcher_generic_keybinds_reset_player(int player);
/* The 12-bit button word of SDL's keyboard state (one byte per scancode):
 * bit 0 r, 1 l, 2 x, 3 a, 4 right, 5 left, 6 down, 7 up, 8 start, 9 select,
 * 10 y, 11 b; 0 without a state. */
uint32_t launcher_generic_keybinds_read_player(const uint8_t* keyboard_state, int player);

/* Test seam: every store of this header back to never loaded. */
void rui_other_binds_module_reset(void);

/* ---- The bindings layer's branches for these profiles ------------------------------
 * Players 1 to 8; each does nothing unless the model's profile is the one
 * named. */

/* "n64": binds slot 0 or 1 of input 0 to 17 on the player's device (the
 * controller for a gamepad player, else the keyboard), then refreshes every
 * player's labels. */
void launcher_binds_set_field(LauncherModel* model, int player, int input, int slot, int kind, int value);
/* "nes": the 12 camera key labels; a camera key set (action 0 to 11) or reset. */
void launcher_binds_refresh_camera(LauncherModel* model);
void launcher_binds_set_camera(LauncherModel* model, int action, int32_t scancode);
void launcher_binds_reset_camera(LauncherModel* model);
/* Stores the light gun's two switches in the NES keybinds file. */
void launcher_binds_set_zapper(int mouse, int crosshair);
/* "snes", players 1 and 2 with a gamepad GUID: the device's section
 * Controller.<guid> of config.ini. */
int launcher_binds_snes_profile_exists(LauncherModel* model, int player);
void launcher_binds_save_snes_gamepad(LauncherModel* model, int player);
void launcher_binds_rename_snes_gamepad(LauncherModel* model, int player, const char* name);
void launcher_binds_delete_snes_gamepad(LauncherModel* model, int player);
void launcher_binds_apply_snes_pad_profile(LauncherModel* model, int player);
void launcher_binds_hydrate_snes_pad_names(LauncherModel* model, const LauncherPadInfo* pads, int count);

#ifdef __cplusplus
}
#endif

#endif
