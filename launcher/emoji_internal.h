// Pieces of the emoji module shared by its two files, the flag-sheet build
// tool and the tests.
#pragma once

#include <cstddef>
#include <cstdint>

#include "launcher/recomp_emoji.h"

namespace vor_emoji {

// Area-averaging resample of a straight-alpha RGBA region (cw x ch at x0, y0
// of a source with the given row stride in pixels) to dw x dh: each output
// pixel takes the alpha-weighted colour and the mean alpha of its source
// area (at least one source pixel a side).
void resample_area(const uint8_t* src, int stride, int x0, int y0, int cw, int ch, int dw, int dh, uint8_t* out);

// The colour renderer's font (null: assets/fonts/NotoColorEmoji.ttf beside
// the program); forgets the opened font and the probe.
void set_font_path(const char* path);
// The colour renderer, also telling how many glyphs HarfBuzz shaped the
// sequence into (a flag pair the font knows is one).
int render_freetype(const char* text, size_t length, int pixel_size, RecompLauncherCEmojiImage* out,
                    int* glyph_count);
// The flag sheet released; the colour renderer to be probed again.
void reset_flag_sheet();
void reset_probe();
// Back to the start-up state: no sheet, no probe, the default font path.
void module_reset();

}  // namespace vor_emoji
