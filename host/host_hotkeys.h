/* Host hot-keys: eight keyboard actions bound in the KeyMap section of
 * config.ini (with built-in defaults), matched on key events or polled, a
 * short label per action for menus, and the gamepad hot-key codes tested on
 * player 1's gamepad. The frame driver acts on them. Compiles as C and C++. */
#ifndef VOR_HOST_HOTKEYS_H
#define VOR_HOST_HOTKEYS_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  HOTKEY_FULLSCREEN = 0,
  HOTKEY_TURBO = 1,
  HOTKEY_VOLUME_UP = 2,
  HOTKEY_VOLUME_DOWN = 3,
  HOTKEY_DISPLAY_PERF = 4,
  HOTKEY_REWIND = 5,
  HOTKEY_SAVE_STATE_MENU = 6,
  HOTKEY_SCANLINES = 7,
  HOTKEY_ACTIONS = 8,
  HOTKEY_MAX_BINDINGS = 4
};
enum { HOTKEY_MOD_SHIFT = 0x0003, HOTKEY_MOD_CTRL = 0x00C0, HOTKEY_MOD_ALT = 0x0300 };

typedef struct HostKeyBinding {
  int32_t keycode;
  int32_t scancode;
  int32_t modifiers;
} HostKeyBinding;

void host_keymap_load(const char* path);
int host_keymap_match_event(int action, int32_t keycode, int32_t scancode, int32_t modifiers);
int host_keymap_match(int action, int32_t keycode, int32_t modifiers);
int host_keymap_down(int action, const bool* keyboard, int32_t modifiers);
char* host_keymap_label(int action, char* buffer, uint32_t size);
/* The bindings of an action (count), for settings screens and tests. */
int host_keymap_bindings(int action, HostKeyBinding* out, int capacity);
int hotkey_pad_binding_down(int32_t code);
/* config.ini beside the executable when that is a regular file, else
 * "config.ini" in the current folder when that is one, else none. */
void host_keymap_load_for_session(const char* exe_dir);

#ifdef __cplusplus
}
#endif

#endif
