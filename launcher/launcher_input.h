/* The launcher's own gamepads (opened while the launcher window is open,
 * independent of the game's input code) and its native file pickers
 * (SDL3's dialogs, awaited while events are pumped). Main thread only.
 * Compiles as C and as C++. */
#ifndef VOR_LAUNCHER_INPUT_H
#define VOR_LAUNCHER_INPUT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define LAUNCHER_MAX_PADS 8

/* One connected gamepad as the launcher sees it. */
typedef struct LauncherPadInfo {
  int32_t instance_id;
  char name[64];   /* SDL's name, or "Gamepad" */
  char guid[40];   /* SDL joystick GUID text */
  int32_t gyro_valid;
  float gyro;      /* the third gyroscope value (rotation about SDL's z axis) */
} LauncherPadInfo;

/* ---- Gamepads ------------------------------------------------------------------ */

/* Fills up to capacity (at most 8) records in SDL's order and returns how
 * many; opens new pads, closes gone ones and those beyond the capacity; with
 * want_gyro, enables and reads each pad's gyroscope. */
int launcher_input_poll(LauncherPadInfo* pads, int capacity, int want_gyro);
/* 1 when the pad is not open here, or no button is held and every axis lies
 * within -7999..7999. */
int launcher_input_gamepad_at_rest(int32_t instance_id);
/* Bit n while SDL gamepad button n (0..25) is held; 0 for a pad not open here. */
uint32_t launcher_input_gamepad_button_mask(int32_t instance_id);
/* Closes every pad (gyroscopes off first) and clears the table. */
void launcher_input_shutdown(void);

/* ---- File pickers -----------------------------------------------------------------
 * Results are copied into buf cut to capacity - 1; patterns are "*.ext",
 * "*" or "*.*" (a count below 1: no filter). */
int launcher_native_file_picker_available(void);
int launcher_pick_rom(char* buf, size_t capacity);
int launcher_pick_folder(const char* title, char* buf, size_t capacity);
/* 1 with the path; 0 when cancelled or the file does not match the filter
 * (after a warning); -1 without a buffer, for capacity 0, or when the
 * platform has no dialog to show (the views then use the built-in picker). */
int launcher_try_pick_file(const char* title, const char* const* patterns, int pattern_count,
                           const char* description, char* buf, size_t capacity);
int launcher_pick_file(const char* title, const char* const* patterns, int pattern_count, const char* description,
                       char* buf, size_t capacity);
/* 1 with the path; an existing file is returned only after "Replace". */
int launcher_pick_save_file(const char* title, const char* const* patterns, int pattern_count,
                            const char* description, char* buf, size_t capacity);

/* ---- Test seam ------------------------------------------------------------------------
 * The platform dialog and message box the pickers show; null members (or a
 * null record) restore SDL's. */
typedef enum LauncherDialogKind {
  LAUNCHER_DIALOG_OPEN_FILE = 0,
  LAUNCHER_DIALOG_SAVE_FILE = 1,
  LAUNCHER_DIALOG_FOLDER = 2
} LauncherDialogKind;
typedef enum LauncherMessageKind {
  LAUNCHER_MESSAGE_WARNING = 0, /* one "OK" button */
  LAUNCHER_MESSAGE_REPLACE = 1  /* "Replace" (1) or "Cancel" (0) */
} LauncherMessageKind;
typedef struct LauncherDialogHooks {
  /* 1 with the path in out, 0 cancelled, -1 the platform could not show it. */
  int (*show_dialog)(LauncherDialogKind kind, const char* title, const char* const* patterns, int pattern_count,
                     const char* description, char* out, size_t capacity);
  /* The button chosen: 1 OK or Replace, 0 Cancel or closed. */
  int (*message_box)(LauncherMessageKind kind, const char* title, const char* text);
} LauncherDialogHooks;
void launcher_dialog_set_hooks(const LauncherDialogHooks* hooks);

#ifdef __cplusplus
}
#endif

#endif
