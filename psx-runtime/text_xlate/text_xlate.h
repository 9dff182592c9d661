/* Text translation: replaces the game's Shift-JIS text and glyph graphics
 * while it runs, from TOML tables in the "translations" folder of the
 * project root. Strings handed to game functions in a0-a3 are recognised by
 * a hash of their bytes and redirected to translated copies below sp; fixed
 * messages, labels and separators in RAM are rewritten in place; glyph
 * rectangles are replaced right after the game uploads them to VRAM.
 *
 * The host calls text_xlate_init once after game.toml is read and
 * text_xlate_set_language after the launcher; the dispatcher's trace hook
 * calls text_xlate_on_dispatch and the GPU text_xlate_vram_upload.
 * Environment: PSX_LANG (wins over every language given), PSX_XLATE_CAPTURE,
 * PSX_XLATE_ALLOW_NUL, PSX_XLATE_LE. Compiles as C and as C++. */
#ifndef PSX_TEXT_XLATE_TEXT_XLATE_H
#define PSX_TEXT_XLATE_TEXT_XLATE_H

#include <stdint.h>

#include "psx-runtime/core/psx_runtime.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Sets the language (PSX_LANG, else language when not empty) and the folder
 * (root joined with "translations" when root is not empty), reads the
 * capture switch and loads the tables. For C++ callers: a table element that
 * is not a TOML table raises toml11's type error, which this passes on. */
void text_xlate_init(const char* root, const char* language);
/* Changes the language (PSX_LANG wins; null counts as the empty text) and
 * reloads when it differs. A table type error is reported on the error
 * stream and turns translation off; it never leaves this call. */
void text_xlate_set_language(const char* language);

/* On every dispatch, before the dispatched code runs: captures and
 * redirects the strings a0-a3 point at, and every 512th call runs the
 * in-place patch passes. */
void text_xlate_on_dispatch(CPUState* cpu, uint32_t pc);
/* After a CPU-to-VRAM transfer of the rectangle (x, y, w, h) was written. */
void text_xlate_vram_upload(int32_t x, int32_t y, int32_t w, int32_t h);

/* The module's state as JSON for the request "stats" (also for null),
 * "reload", "vpatch", "glyph", "todo" or anything else (the capture list).
 * Writes what fits (always terminated) and returns the full length, so a
 * value at or above capacity means the text was cut; 0 without a buffer. */
int32_t text_xlate_debug_json(const char* request, char* out, int32_t capacity);

/* Back to the start-up state: no tables, language "en", no folder, capture
 * off, counters, ring and capture table empty, switches read again. */
void text_xlate_reset(void);

#ifdef __cplusplus
}
#endif

#endif
