/* The in-game settings overlay: a small settings menu a host can open over
 * the running game. The host lists its settings as items, each in a named
 * section, with callbacks that read and change their values; the overlay
 * keeps the menu state, turns seven input codes into navigation and value
 * changes, and draws itself into a 32-bit ARGB frame (its own 5 x 7 font) or
 * with Dear ImGui inside the host's UI frame. No threads, files or globals:
 * every call comes from the thread that owns the overlay. Compiles as C. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Item kinds. */
enum {
  RECOMP_RUNTIME_UI_TOGGLE = 0, /* 0 off, non-zero on; changing flips it */
  RECOMP_RUNTIME_UI_RANGE = 1,  /* minimum..maximum, moved by the step */
  RECOMP_RUNTIME_UI_CHOICE = 2, /* one of the choice values, cycled */
  RECOMP_RUNTIME_UI_ACTION = 3, /* runs the item's action */
  RECOMP_RUNTIME_UI_TEXT = 4    /* a text of at most 127 characters */
};

/* Input codes of recomp_runtime_ui_handle_input. */
enum {
  RECOMP_RUNTIME_UI_INPUT_MENU = 0,  /* opens a closed overlay, closes an open one */
  RECOMP_RUNTIME_UI_INPUT_BACK = 1,  /* leaves the section, or closes at the section list */
  RECOMP_RUNTIME_UI_INPUT_UP = 2,    /* previous row, wrapping */
  RECOMP_RUNTIME_UI_INPUT_DOWN = 3,  /* next row, wrapping */
  RECOMP_RUNTIME_UI_INPUT_LEFT = 4,  /* decreases the chosen item */
  RECOMP_RUNTIME_UI_INPUT_RIGHT = 5, /* increases the chosen item */
  RECOMP_RUNTIME_UI_INPUT_ACCEPT = 6 /* enters a section, or activates the chosen item */
};

/* Layout flags: the touch layout of the Dear ImGui renderer. */
#define RECOMP_RUNTIME_UI_LAYOUT_TOUCH 0x1u

/* How long "Saved" and "Done" stay, in rendered frames. */
#define RECOMP_RUNTIME_UI_STATUS_FRAMES 90

/* One setting. The host owns its items and texts (except those made by
 * recomp_runtime_ui_create_standard) for the overlay's whole life. */
typedef struct RecompRuntimeUiItem {
  const char* id;          /* dotted key such as "display.fullscreen" */
  const char* section;     /* null or empty: listed under "Settings" */
  const char* label;
  const char* description; /* hint for the chosen item; may be null */
  int kind;
  int minimum;
  int maximum;
  int step;
  const char* const* choice_labels; /* choice items; may be null */
  size_t choice_count;
  const int* choice_values; /* parallel to the labels; null: minimum + index */
} RecompRuntimeUiItem;

typedef int (*RecompRuntimeUiGetValueFn)(void* user, const RecompRuntimeUiItem* item, int* out);
typedef int (*RecompRuntimeUiSetValueFn)(void* user, const RecompRuntimeUiItem* item, int value);
typedef int (*RecompRuntimeUiItemFn)(void* user, const RecompRuntimeUiItem* item);
typedef void (*RecompRuntimeUiChangedFn)(void* user);
typedef void (*RecompRuntimeUiOpenChangedFn)(void* user, int open);
typedef int (*RecompRuntimeUiGetTextFn)(void* user, const RecompRuntimeUiItem* item, char* buffer, size_t size);
typedef int (*RecompRuntimeUiSetTextFn)(void* user, const RecompRuntimeUiItem* item, const char* text);

/* The host's description, copied into the overlay when it is created. Every
 * callback is optional; those returning int report success with non-zero. */
typedef struct RecompRuntimeUiConfig {
  const char* title;    /* null: "Settings" */
  const char* subtitle; /* may be null */
  const RecompRuntimeUiItem* items;
  size_t item_count;
  void* user; /* handed to every callback */
  RecompRuntimeUiGetValueFn get_value;
  RecompRuntimeUiSetValueFn set_value;
  RecompRuntimeUiItemFn activate;
  RecompRuntimeUiItemFn is_enabled; /* absent: every item is enabled */
  RecompRuntimeUiChangedFn on_changed; /* after a value or text was accepted */
  RecompRuntimeUiOpenChangedFn on_open_changed;
  RecompRuntimeUiGetTextFn get_text;
  RecompRuntimeUiSetTextFn set_text;
  const char* platform_key;  /* "ps", "gba", "n64" ...: the colours */
  const char* confirm_name;  /* hint line; null: "Select" */
  const char* back_name;     /* hint line; null: "Back" */
  uint32_t layout_flags;     /* RECOMP_RUNTIME_UI_LAYOUT_TOUCH */
} RecompRuntimeUiConfig;

/* The standard items, one bit each, listed in this order: */
#define RECOMP_RUNTIME_UI_STD_FULLSCREEN (1ull << 0)        /* "display.fullscreen" */
#define RECOMP_RUNTIME_UI_STD_WINDOW_SCALE (1ull << 1)      /* "display.window_scale" */
#define RECOMP_RUNTIME_UI_STD_VIEW_MODE (1ull << 2)         /* "display.view_mode" */
#define RECOMP_RUNTIME_UI_STD_WIDESCREEN_HUD (1ull << 3)    /* "display.widescreen_hud" */
#define RECOMP_RUNTIME_UI_STD_INTEGER_SCALE (1ull << 4)     /* "graphics.integer_scale" */
#define RECOMP_RUNTIME_UI_STD_LINEAR_FILTER (1ull << 5)     /* "graphics.linear_filter" */
#define RECOMP_RUNTIME_UI_STD_TEXTURE_FILTER (1ull << 6)    /* "graphics.texture_filter" */
#define RECOMP_RUNTIME_UI_STD_FMV_FILTER (1ull << 16)       /* "graphics.fmv_filter" (listed here) */
#define RECOMP_RUNTIME_UI_STD_RESOLUTION_SCALE (1ull << 7)  /* "graphics.resolution_scale" */
#define RECOMP_RUNTIME_UI_STD_COLOR_CORRECTION (1ull << 8)  /* "graphics.color_correction" */
#define RECOMP_RUNTIME_UI_STD_LCD_GHOSTING (1ull << 9)      /* "graphics.lcd_ghosting" */
#define RECOMP_RUNTIME_UI_STD_AUDIO_ENABLED (1ull << 10)    /* "audio.enabled" */
#define RECOMP_RUNTIME_UI_STD_VOLUME (1ull << 11)           /* "audio.volume" */
#define RECOMP_RUNTIME_UI_STD_RESUME (1ull << 12)           /* "system.resume" */
#define RECOMP_RUNTIME_UI_STD_SAVE_STATE (1ull << 13)       /* "system.save_state" */
#define RECOMP_RUNTIME_UI_STD_LOAD_STATE (1ull << 14)       /* "system.load_state" */
#define RECOMP_RUNTIME_UI_STD_RESET (1ull << 15)            /* "system.reset" */

/* View-mode offers beside "Native". */
#define RECOMP_RUNTIME_UI_VIEW_FIXED_WIDE 0x2  /* "16:9 fixed" (value 1) */
#define RECOMP_RUNTIME_UI_VIEW_ADAPTIVE 0x4    /* "Adaptive" (value 2) */

/* Input of recomp_runtime_ui_create_standard. */
typedef struct RecompRuntimeUiStandardConfig {
  RecompRuntimeUiConfig config; /* its items and item count are ignored */
  uint64_t item_set;            /* RECOMP_RUNTIME_UI_STD_ bits */
  int view_mode_flags;          /* RECOMP_RUNTIME_UI_VIEW_ bits */
  const char* native_label;     /* null: "Native" */
  const char* fixed_wide_label; /* null: "16:9 fixed" */
  const char* adaptive_label;   /* null: "Adaptive" */
  int window_scale_max;         /* 8 when not above 0 */
  int resolution_scale_max;     /* 8 when not above 0 */
  const RecompRuntimeUiItem* extra_items; /* copied after the standard ones */
  size_t extra_item_count;
} RecompRuntimeUiStandardConfig;

typedef struct RecompRuntimeUi RecompRuntimeUi;

/* Null for a null configuration, null items or no items, or when memory
 * runs out. The overlay begins closed, on the first section. */
RecompRuntimeUi* recomp_runtime_ui_create(const RecompRuntimeUiConfig* config);
RecompRuntimeUi* recomp_runtime_ui_create_standard(const RecompRuntimeUiStandardConfig* config);
/* An open overlay reports on_open_changed(user, 0) first. Null is ignored. */
void recomp_runtime_ui_destroy(RecompRuntimeUi* ui);

int recomp_runtime_ui_is_open(const RecompRuntimeUi* ui);
void recomp_runtime_ui_open(RecompRuntimeUi* ui);
void recomp_runtime_ui_close(RecompRuntimeUi* ui);

/* 1 when the overlay took the input: while open it takes every input; while
 * closed only a MENU press that is not a repeat (which opens it). */
int recomp_runtime_ui_handle_input(RecompRuntimeUi* ui, int code, int pressed, int repeat);

void recomp_runtime_ui_enter_section(RecompRuntimeUi* ui, size_t section);
void recomp_runtime_ui_leave_section(RecompRuntimeUi* ui);
/* Changes (direction -1 or +1) or activates the chosen item. */
void recomp_runtime_ui_adjust_current(RecompRuntimeUi* ui, int direction, int activate, int repeat);

size_t recomp_runtime_ui_section_item_count(const RecompRuntimeUi* ui, size_t section);
/* The n-th item of a section, or null. */
const RecompRuntimeUiItem* recomp_runtime_ui_section_item(const RecompRuntimeUi* ui, size_t section, size_t n);

int recomp_runtime_ui_item_enabled(const RecompRuntimeUi* ui, const RecompRuntimeUiItem* item);
int recomp_runtime_ui_current_value(const RecompRuntimeUi* ui, const RecompRuntimeUiItem* item, int* out);
/* The item's text from get_text (empty without), always terminated. */
void recomp_runtime_ui_current_text(const RecompRuntimeUi* ui, const RecompRuntimeUiItem* item, char* buffer,
                                    size_t size);
/* Hands an edited text to set_text: 1 and "Saved" when it was accepted. */
int recomp_runtime_ui_commit_text(RecompRuntimeUi* ui, const RecompRuntimeUiItem* item, const char* text);
/* A text item is being edited in the open overlay. */
int recomp_runtime_ui_wants_text_input(const RecompRuntimeUi* ui);

/* Draws the open overlay over a frame of 0xAARRGGBB pixels in place; stride
 * in bytes, at least 4 x width. */
void recomp_runtime_ui_render_argb8888(RecompRuntimeUi* ui, uint32_t* pixels, int width, int height, int stride);

/* Draws one frame of the open overlay with Dear ImGui: call between the
 * host's NewFrame and Render. */
void recomp_runtime_ui_render_imgui(RecompRuntimeUi* ui);

#ifdef __cplusplus
}
#endif
