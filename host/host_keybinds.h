/* Keyboard binds: two keys (primary, alternate) per PS1 input for each of
 * five players, kept in keybinds.ini beside the executable; the per-frame
 * answers the pad sampler asks (button word, stick bytes, d-pad held). Keyboard
 * states are SDL's arrays indexed by scancode. Compiles as C and C++. */
#ifndef VOR_HOST_KEYBINDS_H
#define VOR_HOST_KEYBINDS_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { KEYBINDS_PLAYERS = 5, KEYBINDS_INPUTS = 24, KEYBINDS_MOUSE_FIRST = 513, KEYBINDS_MOUSE_LAST = 517 };

void psx_keybinds_init(const char* program_path);
/* Writes keybinds.ini through a temporary file: 1, or 0 with the reason printed. */
int psx_keybinds_save(void);
/* Back to start-up: default primary rows, empty alternate rows, no path. */
void psx_keybinds_reset(void);
const char* psx_keybinds_path(void);

uint16_t psx_keybinds_pad_word(const bool* keyboard, int player);
void psx_keybinds_sticks(const bool* keyboard, int player, uint8_t sticks[4]);
int psx_keybinds_dpad_active(const bool* keyboard, int player);
int32_t name_to_scancode(const char* name);

int psx_keybinds_button_count(void);
const char* psx_keybinds_button_name(int index);
const char* psx_keybinds_button_label(int index);
int32_t psx_keybinds_get_button(int player, int index);
void psx_keybinds_set_button(int player, int index, int32_t code);
int32_t psx_keybinds_get_button_alt(int player, int index);
void psx_keybinds_set_button_alt(int player, int index, int32_t code);
void psx_keybinds_reset_player(int player);
/* The mouse-button source of the held test (SDL's by default). */
typedef uint32_t (*KeybindsMouseFn)(void);
void psx_keybinds_set_mouse_source(KeybindsMouseFn mouse);

#ifdef __cplusplus
}
#endif

#endif
