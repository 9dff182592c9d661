/* The launcher's bindings: the keyboard store over keybinds.ini
 * (rui_psx_binds_), the console-neutral gamepad store over input.ini
 * (rui_pad_binds_, with the PlayStation wrappers rui_psx_pad_binds_), and the
 * bindings layer (launcher_binds_) that keeps the model's labels in step with
 * them, assigns gamepads to players and writes the hotkeys into config.ini.
 * Every change is written to its file at once. Main thread only. Compiles as
 * C and as C++. */
#ifndef VOR_LAUNCHER_BINDS_H
#define VOR_LAUNCHER_BINDS_H

#include <stddef.h>
#include <stdint.h>

#include "launcher/binds_files.h"
#include "launcher/launcher_input.h"
#include "launcher/launcher_model.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- keybinds.ini: five players x 24 actions, two keys each ------------------
 * Players 0 to 4, actions in the launcher's button order, slot 0 primary and
 * 1 secondary. Values: 0 unbound, 1..511 SDL scancodes, 513..517 mouse
 * buttons. Every call but the last two loads the file first when the tables
 * were never loaded. */
void rui_psx_binds_init(const char* path);
int32_t rui_psx_binds_get(const char* path, int player, int action);
int32_t rui_psx_binds_get_slot(const char* path, int player, int action, int slot);
void rui_psx_binds_set(const char* path, int player, int action, int32_t value);
/* Stores the value after taking it off the player's other slots, then writes the file. */
void rui_psx_binds_set_slot(const char* path, int player, int action, int slot, int32_t value);
void rui_psx_binds_save(const char* path);
/* Default primary keys and no secondary keys for the player, then writes the file. */
void rui_psx_binds_reset(const char* path, int player);
void psx_kb_write_ini(const char* path);
int32_t psx_kb_name_to_scancode(const char* text);
/* Test seam: the tables back to never loaded. */
void rui_psx_binds_module_reset(void);

/* ---- input.ini: gamepad sources, one store per console spec --------------------
 * A null or empty path means "input.ini". GUIDs given here are compared
 * exactly; GUIDs read from the file are lower-case. Kinds of _set: 1 button
 * (SDL gamepad button index), 2 axis (SDL axis index, direction's sign),
 * anything else unbound. */
#define RUI_PAD_MAX_STORES 4
void rui_pad_binds_init(const RuiPadSpec* spec, const char* path);
void rui_pad_binds_remember(const RuiPadSpec* spec, const char* path, const char* guid, const char* name,
                            int deadzone);
void rui_pad_binds_save_profile(const RuiPadSpec* spec, const char* path, const char* guid, const char* name,
                                int custom, int deadzone);
void rui_pad_binds_rename(const RuiPadSpec* spec, const char* path, const char* guid, const char* name);
void rui_pad_binds_delete(const RuiPadSpec* spec, const char* path, const char* guid);
void rui_pad_binds_set(const RuiPadSpec* spec, const char* path, const char* guid, int input, int kind,
                       int sdl_index, int direction);
void rui_pad_binds_reset(const RuiPadSpec* spec, const char* path, const char* guid);
void rui_pad_binds_label(const RuiPadSpec* spec, const char* path, const char* guid, int input, char* out,
                         size_t capacity);
int rui_pad_binds_known_count(const RuiPadSpec* spec, const char* path);
int rui_pad_binds_known_at(const RuiPadSpec* spec, const char* path, int position, char* guid_out,
                           size_t guid_capacity, char* name_out, size_t name_capacity);
void rui_pad_binds_name(const RuiPadSpec* spec, const char* path, const char* guid, char* out, size_t capacity);
int rui_pad_binds_name_is_custom(const RuiPadSpec* spec, const char* path, const char* guid);
int rui_pad_binds_deadzone(const RuiPadSpec* spec, const char* path, const char* guid);
/* Test seam: every store free again. */
void rui_pad_binds_module_reset(void);

void rui_psx_pad_binds_init(const char* path);
void rui_psx_pad_binds_remember(const char* path, const char* guid, const char* name, int deadzone);
void rui_psx_pad_binds_save_profile(const char* path, const char* guid, const char* name, int custom, int deadzone);
void rui_psx_pad_binds_rename(const char* path, const char* guid, const char* name);
void rui_psx_pad_binds_delete(const char* path, const char* guid);
void rui_psx_pad_binds_set(const char* path, const char* guid, int input, int kind, int sdl_index, int direction);
void rui_psx_pad_binds_reset(const char* path, const char* guid);
void rui_psx_pad_binds_label(const char* path, const char* guid, int input, char* out, size_t capacity);
int rui_psx_pad_binds_known_count(const char* path);
int rui_psx_pad_binds_known_at(const char* path, int position, char* guid_out, size_t guid_capacity, char* name_out,
                               size_t name_capacity);
void rui_psx_pad_binds_name(const char* path, const char* guid, char* out, size_t capacity);
int rui_psx_pad_binds_name_is_custom(const char* path, const char* guid);
int rui_psx_pad_binds_deadzone(const char* path, const char* guid);

/* ---- The bindings layer ---------------------------------------------------------
 * Players 1 to 8 unless said otherwise; nothing happens without a model or a
 * profile, for a profile the operation does not serve, or out of range. */
void launcher_binds_load(LauncherModel* model, const char* config_path, const char* keybinds_path);
void launcher_binds_refresh(LauncherModel* model);
void reload_player_display(LauncherModel* model, int player);
void launcher_binds_set_button(LauncherModel* model, int player, int input, int32_t key);
void launcher_binds_set_button_slot(LauncherModel* model, int player, int input, int slot, int32_t key);
void launcher_binds_set_pad_button(LauncherModel* model, int player, int input, int kind, int sdl_index,
                                   int direction);
/* Gives gamepad players a pad and names them, after each poll. */
void launcher_binds_sync_psx_pad_sources(LauncherModel* model, const LauncherPadInfo* pads, int count);
/* Player index 0 to 7: another gamepad player has this non-empty GUID. */
int psx_guid_claimed_by_other(const LauncherModel* model, int player_index, const char* guid);
/* Player index 0 to 7 (clamped): the stored name and dead zone of its gamepad. */
void launcher_binds_apply_psx_pad_profile(LauncherModel* model, int player_index);
void launcher_binds_rename_psx_gamepad(LauncherModel* model, int player, const char* name);
void launcher_binds_save_psx_gamepad(LauncherModel* model, int player);
void launcher_binds_save_psx_keyboard(LauncherModel* model, int player);
void launcher_binds_delete_psx_gamepad(LauncherModel* model, int player);
void launcher_binds_reset_player(LauncherModel* model, int player);
/* At play: every gamepad player's device completed and stored in input.ini. */
void launcher_binds_prepare_psx_launch(LauncherModel* model, const LauncherPadInfo* pads, int count);
int launcher_binds_psx_known_count(LauncherModel* model);
int launcher_binds_psx_known_at(LauncherModel* model, int position, char* guid_out, size_t guid_capacity,
                                char* name_out, size_t name_capacity);
int launcher_binds_psx_name_is_custom(LauncherModel* model, const char* guid);
void launcher_binds_hydrate_psx_pad_names(LauncherModel* model);
/* Slot 0 to 15; modifiers are SDL's bits (Ctrl 0x00C0, Alt 0x0300, Shift 0x0003). */
void launcher_binds_set_hotkey(LauncherModel* model, int slot, int32_t key_code, int32_t modifiers);
int launcher_binds_wants_pad_capture(LauncherModel* model, int player);
/* The paths in use: config.ini, keybinds.ini and the input.ini beside it. */
const char* launcher_binds_config_path(void);
const char* launcher_binds_keybinds_path(void);
const char* launcher_binds_input_path(void);

#ifdef __cplusplus
}
#endif

#endif
