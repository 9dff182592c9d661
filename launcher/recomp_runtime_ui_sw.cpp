// The in-game settings overlay drawn into a 32-bit ARGB frame in place: the
// game dimmed, a panel blended over it with an accent frame, the header,
// the section or item rows, the hint line and the status, in a 5 x 7 bitmap
// font of the overlay's own. One pass per layer, no allocation; every write
// is clipped to the buffer.
//
// [SECTION] Palettes
// [SECTION] Bitmap font
// [SECTION] Pixel layers
// [SECTION] Frame
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "launcher/launcher_internal.h"
#include "launcher/recomp_runtime_ui.h"
#include "launcher/recomp_runtime_ui_internal.h"

namespace {

// ---- [SECTION] Palettes ---------------------------------------------------------------

struct SwPalette {
  uint32_t panel;      // RGB
  // The selection and rule colours go to fill_rect as they stand, so their alpha byte has to be in
  // the table; the RGB fields get 0xFF added where they are drawn.
  uint32_t selection;  // ARGB
  uint32_t rule;       // ARGB
  uint32_t bright;     // RGB
  uint32_t dim;        // RGB
  uint32_t accent;     // RGB
};

// Indexed by vor_launcher::PlatformPalette.
constexpr SwPalette kPalettes[] = {
    {0x131A28, 0xFF242F46, 0xFF2B3550, 0xEBEDF6, 0x8690A8, 0x9A5CFF},  // default
    {0x121725, 0xFF202C45, 0xFF283147, 0xE8EBF5, 0x7D89A2, 0x2D7CFF},  // ps
    {0x17152A, 0xFF292545, 0xFF342F52, 0xEBEAF4, 0x8582A4, 0x766CF0},  // gba
    {0x1A121D, 0xFF2D1F34, 0xFF3B2943, 0xEEEAF0, 0x97899E, 0x9A5CFF},  // gbc
    {0x141A0F, 0xFF232C18, 0xFF2D381F, 0xE9ECDF, 0x8A9279, 0x9A5CFF},  // gb
    {0x111725, 0xFF1F2C43, 0xFF25344B, 0xE9ECF5, 0x7E8AA3, 0x16A1E6},  // ge
    {0x13151A, 0xFF212A30, 0xFF343B44, 0xEBEFF4, 0x8E97A2, 0x5392EC},  // nds
    {0x181A1D, 0xFF2C2E34, 0xFF34363B, 0xECEDF0, 0x898E97, 0x3473DF},  // n64
    {0x181B1E, 0xFF2C2F36, 0xFF33373C, 0xEBEBED, 0x898E95, 0xE43127},  // nes
};
// The renderer indexes the table with the enum value and no bounds check, so a platform added
// after Nes must bring a row. Only the number of rows is checked here, not their order.
static_assert(sizeof(kPalettes) / sizeof(kPalettes[0]) == (size_t)vor_launcher::PlatformPalette::Nes + 1);

// ---- [SECTION] Bitmap font ------------------------------------------------------------

// A glyph is 35 bits: row r (0 at the top) is bits 5r .. 5r + 4, bit 4 of a
// row its leftmost column. Drawn here as seven rows of five cells.
constexpr uint64_t glyph(const char (&rows)[36]) {
  // The parameter is a reference to exactly 36 chars, 35 cells and the terminator, so a glyph with
  // a cell too many or too few does not compile. For "!" the top row "..#.." sets bit 4 - 2 = 2
  // and the next row bit 5 + 2 = 7, which gives the low byte 0x84.
  uint64_t bits = 0;
  for (int r = 0; r < 7; r++)
    for (int c = 0; c < 5; c++)
      if (rows[r * 5 + c] == '#') bits |= 1ull << (5 * r + 4 - c);
  return bits;
}

constexpr uint64_t kQuestion = glyph(".###." "#...#" "...#." "..#.." "..#.." "....." "..#..");

// Characters 32 to 95.
constexpr uint64_t kGlyphs[64] = {
    glyph("....." "....." "....." "....." "....." "....." "....."),  // space
    glyph("..#.." "..#.." "..#.." "..#.." "..#.." "....." "..#.."),  // !
    glyph(".#.#." ".#.#." "....." "....." "....." "....." "....."),  // "
    glyph(".#.#." ".#.#." "#####" ".#.#." "#####" ".#.#." ".#.#."),  // #
    glyph("..#.." ".####" "#.#.." ".###." "..#.#" "####." "..#.."),  // $
    glyph("##..." "##..#" "...#." "..#.." ".#..." "#..##" "...##"),  // %
    glyph(".##.." "#..#." "#.#.." ".#..." "#.#.#" "#..#." ".##.#"),  // &
    glyph("..#.." "..#.." ".#..." "....." "....." "....." "....."),  // '
    glyph("...#." "..#.." ".#..." ".#..." ".#..." "..#.." "...#."),  // (
    glyph(".#..." "..#.." "...#." "...#." "...#." "..#.." ".#..."),  // )
    glyph("....." "..#.." "#.#.#" ".###." "#.#.#" "..#.." "....."),  // *
    glyph("....." "..#.." "..#.." "#####" "..#.." "..#.." "....."),  // +
    glyph("....." "....." "....." "....." ".##.." "..#.." ".#..."),  // ,
    glyph("....." "....." "....." "#####" "....." "....." "....."),  // -
    glyph("....." "....." "....." "....." "....." ".##.." ".##.."),  // .
    glyph("....." "....#" "...#." "..#.." ".#..." "#...." "....."),  // /
    glyph(".###." "#...#" "#..##" "#.#.#" "##..#" "#...#" ".###."),  // 0
    glyph("..#.." ".##.." "..#.." "..#.." "..#.." "..#.." ".###."),  // 1
    glyph(".###." "#...#" "....#" "...#." "..#.." ".#..." "#####"),  // 2
    glyph("#####" "...#." "..#.." "...#." "....#" "#...#" ".###."),  // 3
    glyph("...#." "..##." ".#.#." "#..#." "#####" "...#." "...#."),  // 4
    glyph("#####" "#...." "####." "....#" "....#" "#...#" ".###."),  // 5
    glyph("..##." ".#..." "#...." "####." "#...#" "#...#" ".###."),  // 6
    glyph("#####" "....#" "...#." "..#.." ".#..." ".#..." ".#..."),  // 7
    glyph(".###." "#...#" "#...#" ".###." "#...#" "#...#" ".###."),  // 8
    glyph(".###." "#...#" "#...#" ".####" "....#" "...#." ".##.."),  // 9
    glyph("....." ".##.." ".##.." "....." ".##.." ".##.." "....."),  // :
    glyph("....." ".##.." ".##.." "....." ".##.." "..#.." ".#..."),  // ;
    glyph("...#." "..#.." ".#..." "#...." ".#..." "..#.." "...#."),  // <
    glyph("....." "....." "#####" "....." "#####" "....." "....."),  // =
    glyph(".#..." "..#.." "...#." "....#" "...#." "..#.." ".#..."),  // >
    kQuestion,                                                        // ?
    glyph(".###." "#...#" "....#" ".##.#" "#.#.#" "#.#.#" ".###."),  // @
    glyph(".###." "#...#" "#...#" "#####" "#...#" "#...#" "#...#"),  // A
    glyph("####." "#...#" "#...#" "####." "#...#" "#...#" "####."),  // B
    glyph(".###." "#...#" "#...." "#...." "#...." "#...#" ".###."),  // C
    glyph("###.." "#..#." "#...#" "#...#" "#...#" "#..#." "###.."),  // D
    glyph("#####" "#...." "#...." "####." "#...." "#...." "#####"),  // E
    glyph("#####" "#...." "#...." "####." "#...." "#...." "#...."),  // F
    glyph(".###." "#...#" "#...." "#.###" "#...#" "#...#" ".####"),  // G
    glyph("#...#" "#...#" "#...#" "#####" "#...#" "#...#" "#...#"),  // H
    glyph(".###." "..#.." "..#.." "..#.." "..#.." "..#.." ".###."),  // I
    glyph("..###" "...#." "...#." "...#." "...#." "#..#." ".##.."),  // J
    glyph("#...#" "#..#." "#.#.." "##..." "#.#.." "#..#." "#...#"),  // K
    glyph("#...." "#...." "#...." "#...." "#...." "#...." "#####"),  // L
    glyph("#...#" "##.##" "#.#.#" "#.#.#" "#...#" "#...#" "#...#"),  // M
    glyph("#...#" "#...#" "##..#" "#.#.#" "#..##" "#...#" "#...#"),  // N
    glyph(".###." "#...#" "#...#" "#...#" "#...#" "#...#" ".###."),  // O
    glyph("####." "#...#" "#...#" "####." "#...." "#...." "#...."),  // P
    glyph(".###." "#...#" "#...#" "#...#" "#.#.#" "#..#." ".##.#"),  // Q
    glyph("####." "#...#" "#...#" "####." "#.#.." "#..#." "#...#"),  // R
    glyph(".####" "#...." "#...." ".###." "....#" "....#" "####."),  // S
    glyph("#####" "..#.." "..#.." "..#.." "..#.." "..#.." "..#.."),  // T
    glyph("#...#" "#...#" "#...#" "#...#" "#...#" "#...#" ".###."),  // U
    glyph("#...#" "#...#" "#...#" "#...#" "#...#" ".#.#." "..#.."),  // V
    glyph("#...#" "#...#" "#...#" "#.#.#" "#.#.#" "#.#.#" ".#.#."),  // W
    glyph("#...#" "#...#" ".#.#." "..#.." ".#.#." "#...#" "#...#"),  // X
    glyph("#...#" "#...#" ".#.#." "..#.." "..#.." "..#.." "..#.."),  // Y
    glyph("#####" "....#" "...#." "..#.." ".#..." "#...." "#####"),  // Z
    glyph(".###." ".#..." ".#..." ".#..." ".#..." ".#..." ".###."),  // [
    glyph("....." "#...." ".#..." "..#.." "...#." "....#" "....."),  // backslash
    glyph(".###." "...#." "...#." "...#." "...#." "...#." ".###."),  // ]
    kQuestion,                                                        // ^ (the fallback's bits)
    glyph("....." "....." "....." "....." "....." "....." "#####"),  // _
};
// Pins the bit order that draw_text unpacks. The "!" is symmetric and would pass mirrored, but the
// question mark's third row, "...#.", sets bit 11 and would move if the columns were reversed.
static_assert(kGlyphs[0] == 0x0 && kGlyphs['!' - 32] == 0x100421084 && kQuestion == 0x100420A2E &&
              kGlyphs['^' - 32] == kQuestion);

uint64_t glyph_for(uint8_t c) {
  // Folding has to come before the range test, because lower case lies above 95 and would
  // otherwise draw as "?". For example "g" (103) becomes "G" (71) and reads entry 39.
  if (c >= 'a' && c <= 'z') c = (uint8_t)(c - 'a' + 'A');
  return c >= 32 && c <= 95 ? kGlyphs[c - 32] : kQuestion;
}

// ---- [SECTION] Pixel layers -------------------------------------------------------------

struct Frame {
  uint8_t* base;
  int width, height, stride;
  // Stride is in bytes. The product is taken in size_t so that it can't overflow int on a large
  // frame; y must not be negative, which the callers ensure by clipping first.
  uint8_t* row(int y) const { return base + (size_t)y * (size_t)stride; }
};

uint32_t load(const uint8_t* p) {
  uint32_t v;
  // Copying the bytes makes no demand on alignment, which matters because the stride need not be a
  // multiple of 4. The pixel is a native-endian 0xAARRGGBB word.
  std::memcpy(&v, p, 4);
  return v;
}
void store(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

// Fills [x0, x1) x [y0, y1), clipped to the frame.
void fill_rect(const Frame& f, int x0, int y0, int x1, int y1, uint32_t argb) {
  x0 = std::max(x0, 0), y0 = std::max(y0, 0);
  x1 = std::min(x1, f.width), y1 = std::min(y1, f.height);
  // Stops before a row pointer is formed for a rectangle wholly beside the frame. An empty y range
  // needs no such test, since the loop then makes no pass.
  if (x0 >= x1) return;
  for (int y = y0; y < y1; y++) {
    uint8_t* p = f.row(y) + (size_t)x0 * 4;
    for (int x = x0; x < x1; x++, p += 4) store(p, argb);
  }
}

// Every pixel of [x0, x1) on each row becomes op(pixel), alpha 0xFF; four
// pixels a step where the row allows.
template <typename Op>
void map_rect(const Frame& f, int x0, int y0, int x1, int y1, Op op) {
  x0 = std::max(x0, 0), y0 = std::max(y0, 0);
  x1 = std::min(x1, f.width), y1 = std::min(y1, f.height);
  if (x0 >= x1) return;
  for (int y = y0; y < y1; y++) {
    uint8_t* p = f.row(y) + (size_t)x0 * 4;
    int x = x0;
    // Both loops apply the same op to one pixel at a time, so the result does not depend on how a
    // row is divided. A row of 10 pixels takes two groups of four here and leaves two for the loop
    // below.
    for (; x + 4 <= x1; x += 4, p += 16) {
      uint32_t px[4];
      std::memcpy(px, p, 16);
      for (uint32_t& v : px) v = op(v);
      std::memcpy(p, px, 16);
    }
    for (; x < x1; x++, p += 4) store(p, op(load(p)));
  }
}

// channel x 125 / 255, truncated.
uint32_t dim_pixel(uint32_t v) {
  // White (255) becomes 125 and 128 becomes 62. The result replaces the pixel, so drawing twice
  // into the same frame without repainting the game dims it twice.
  const uint32_t r = ((v >> 16) & 0xFF) * 125 / 255, g = ((v >> 8) & 0xFF) * 125 / 255, b = (v & 0xFF) * 125 / 255;
  return 0xFF000000u | r << 16 | g << 8 | b;
}

// (17 x pixel + 238 x panel) / 255 per channel, truncated.
struct PanelBlend {
  // The panel's share is the same for the whole rectangle, so the caller multiplies it once,
  // before the pixel loop.
  uint32_t pr, pg, pb;  // 238 x the panel's channels
  uint32_t operator()(uint32_t v) const {
    // The weights 17 and 238 add up to 255, so a channel stays within 255 and can't spill into its
    // neighbour. With a panel channel of 19 and a pixel channel of 125 this is (2125 + 4522) / 255
    // = 26.
    const uint32_t r = (17 * ((v >> 16) & 0xFF) + pr) / 255, g = (17 * ((v >> 8) & 0xFF) + pg) / 255,
                   b = (17 * (v & 0xFF) + pb) / 255;
    return 0xFF000000u | r << 16 | g << 8 | b;
  }
};

// Glyphs drawn: bytes of 128 and above are skipped.
int glyph_count(const char* text) {
  // Must skip the same bytes as draw_text, or right-aligned text would miss its edge. An accented
  // letter in UTF-8 is made of bytes above 127, so it adds neither a glyph nor an advance.
  int n = 0;
  for (const unsigned char* p = (const unsigned char*)text; *p; p++)
    if (*p < 128) n++;
  return n;
}

// The drawn width of a text: the last glyph's right edge.
int text_width(const char* text, int scale) {
  const int n = glyph_count(text);
  // Each glyph advances 6 columns but the last one's blank column is left off: 3 glyphs at scale 2
  // are (18 - 1) x 2 = 34 pixels wide. Text without glyphs is given 0, since the formula would
  // yield a negative width.
  return n ? (6 * n - 1) * scale : 0;
}

}  // namespace

namespace vor_runtime_ui {

int draw_text(uint32_t* pixels, int width, int height, int stride, int x, int y, int scale, uint32_t rgb,
              const char* text, int right_limit) {
  if (!text) return x;
  const Frame f{reinterpret_cast<uint8_t*>(pixels), width, height, stride};
  const uint32_t colour = 0xFF000000u | (rgb & 0xFFFFFF);
  for (const unsigned char* p = (const unsigned char*)text; *p; p++) {
    if (*p >= 128) continue;
    // A glyph that ends exactly on the limit is still drawn, which lets text placed at R -
    // text_width keep its last glyph. At scale 2 and limit 100, a glyph at x = 90 fits and one at
    // 91 ends the text.
    if ((int64_t)x + 5 * scale > right_limit) break;
    const uint64_t bits = glyph_for(*p);
    for (int r = 0; r < 7; r++)
      for (int c = 0; c < 5; c++)
        if (bits >> (5 * r + 4 - c) & 1)
          fill_rect(f, x + c * scale, y + r * scale, x + (c + 1) * scale, y + (r + 1) * scale, colour);
    x += 6 * scale;
  }
  // The returned x includes the blank column after the last glyph, so it is where a following text
  // would start.
  return x;
}

}  // namespace vor_runtime_ui

// ---- [SECTION] Frame -------------------------------------------------------------------

namespace vor_runtime_ui {

void sw_value_text(const RecompRuntimeUi* ui, const RecompRuntimeUiItem& item, char* out, size_t cap) {
  // Handled before the value is read, because an action shows a fixed mark whatever its value.
  if (item.kind == RECOMP_RUNTIME_UI_ACTION) {
    std::snprintf(out, cap, ">");
    return;
  }
  int v = 0;
  if (!recomp_runtime_ui_current_value(ui, &item, &v)) {
    std::snprintf(out, cap, "?");
  } else if (item.kind == RECOMP_RUNTIME_UI_TOGGLE) {
    std::snprintf(out, cap, "%s", v ? "On" : "Off");
  } else if (item.kind == RECOMP_RUNTIME_UI_CHOICE && item.choice_labels) {
    // A value that matches no label gives null here and shows as "?". A choice item without labels
    // takes the last branch and shows its number.
    const char* label = vor_runtime_ui::choice_label(item, v);
    std::snprintf(out, cap, "%s", label ? label : "?");
  } else {
    std::snprintf(out, cap, "%d", v);
  }
}

}  // namespace vor_runtime_ui

extern "C" void recomp_runtime_ui_render_argb8888(RecompRuntimeUi* ui, uint32_t* pixels, int width, int height,
                                                  int stride) {
  // The row size is computed in 64 bits so that a huge width can't wrap and pass the test. A
  // closed overlay returns here too, which leaves the frame untouched and the status countdown
  // paused.
  if (!ui || !ui->open || !pixels || width <= 0 || height <= 0 || (int64_t)stride < 4 * (int64_t)width) return;
  const Frame f{reinterpret_cast<uint8_t*>(pixels), width, height, stride};
  const SwPalette& pal = kPalettes[(size_t)vor_launcher::platform_palette(ui->config.platform_key)];
  auto text = [&](int x, int y, int scale, uint32_t rgb, const char* t, int limit) {
    return vor_runtime_ui::draw_text(pixels, width, height, stride, x, y, scale, rgb, t, limit);
  };

  // The game dimmed, then the panel.
  map_rect(f, 0, 0, width, height, dim_pixel);
  // The layout unit: the lengths below are multiples of u, so the overlay grows in whole steps
  // with the frame. A height of 480 gives 2 and 1080 gives 4; frames under 224 lines still get 1.
  const int u = std::max(1, height / 224);
  // The panel is 244 units wide unless the frame is too narrow, when it keeps 6 units free on each
  // side. At 640 x 480, W is min(488, 616) = 488 and the panel runs from x = 76 to 564.
  const int W = std::min(244 * u, width - 12 * u);
  const int x0 = (width - W) / 2, top = 6 * u, B = height - 6 * u;
  const int x1 = x0 + W;
  // Runs after the dimming, so the game shows through the panel from its darkened pixels: a white
  // one adds about 8 to a channel.
  map_rect(f, x0, top, x1, B,
           PanelBlend{238 * (pal.panel >> 16 & 0xFF), 238 * (pal.panel >> 8 & 0xFF), 238 * (pal.panel & 0xFF)});
  const uint32_t accent = 0xFF000000u | pal.accent;
  // The four bars lie inside the panel's bounds and are drawn after the blend, which would
  // otherwise tint them.
  fill_rect(f, x0, top, x1, top + u, accent);
  fill_rect(f, x0, B - u, x1, B, accent);
  fill_rect(f, x0, top, x0 + u, B, accent);
  fill_rect(f, x1 - u, top, x1, B, accent);

  // Header: the title, and the subtitle beside it or on a line of its own.
  const int left = x0 + 8 * u, R = x1 - 8 * u;
  const char* title = ui->config.title ? ui->config.title : "Settings";
  text(left, 14 * u, u, pal.accent, title, R);
  int wrap = 0;
  const char* subtitle = ui->config.subtitle;
  if (subtitle && subtitle[0]) {
    // Both texts at 6 units a glyph plus a gap of 4 units, compared with the W - 16 units between
    // the margins. With u = 2 and W = 488, 37 glyphs need 452 of 456 pixels and share the line; 38
    // need 464 and wrap.
    const int64_t both = 6ll * u * (glyph_count(title) + glyph_count(subtitle)) + 4 * u;
    const int sy = both <= W - 16 * u ? 14 * u : 24 * u;
    // A wrapped subtitle sits 10 units lower, and the rule and rows move down by the same amount
    // to make room.
    if (sy != 14 * u) wrap = 10 * u;
    // A subtitle wider than the line starts at the left margin and is cut off at R, instead of
    // starting outside the panel.
    text(std::max(R - text_width(subtitle, u), left), sy, u, pal.dim, subtitle, R);
  }
  fill_rect(f, left, 30 * u + wrap, R, 31 * u + wrap, pal.rule);

  // Rows: the sections, or the chosen section's items.
  const int L = 38 * u + wrap;
  const int pitch = 15 * u;
  // At 640 x 480 with no wrap this is (468 - 56 - 76) / 30 = 11 rows. At least one is kept, so the
  // chosen row is drawn even in a tiny frame and the casts to size_t below stay positive.
  const int visible = std::max(1, (B - 28 * u - L) / pitch);
  const size_t count =
      ui->in_section ? recomp_runtime_ui_section_item_count(ui, ui->chosen_section) : ui->section_count;
  const size_t chosen = ui->in_section ? ui->chosen_item : ui->chosen_section;
  // The scroll position is not stored but derived from the choice on each frame. With 11 visible
  // rows, choice 14 gives first = 4, so the chosen row is the bottom one.
  const size_t first = chosen < (size_t)visible ? 0 : chosen - (size_t)visible + 1;
  for (int k = 0; k < visible && first + (size_t)k < count; k++) {
    const size_t index = first + (size_t)k;
    const int y = L + pitch * k;
    const bool is_chosen = index == chosen;
    // The fill is opaque and must precede the row's text. It starts 3 units above the glyphs and
    // is one pitch high, so it ends where the next row's band would begin.
    if (is_chosen) fill_rect(f, x0 + 4 * u, y - 3 * u, x1 - 4 * u, y - 3 * u + pitch, pal.selection);
    if (!ui->in_section) {
      // The limit leaves room for the ">" below, which is 5 units wide and ends exactly at R.
      text(left, y, u, is_chosen ? pal.bright : pal.dim, ui->sections[index], R - 12 * u);
      text(R - 5 * u, y, u, is_chosen ? pal.accent : pal.dim, ">", R);
      continue;
    }
    const RecompRuntimeUiItem* item = recomp_runtime_ui_section_item(ui, ui->chosen_section, index);
    if (!item) continue;
    // A disabled item can still be chosen: it keeps the selection band, but its text stays dim.
    const bool lit = is_chosen && recomp_runtime_ui_item_enabled(ui, item);
    char value[128];
    vor_runtime_ui::sw_value_text(ui, *item, value, sizeof value);
    // The value is placed first because its left edge limits the label: a long label is cut 8
    // units short of the value instead of running into it.
    const int vx = R - text_width(value, u);
    text(vx, y, u, lit ? pal.accent : pal.dim, value, R);
    text(left, y, u, lit ? pal.bright : pal.dim, item->label, vx - 8 * u);
  }

  // Footer: the rule, the hint and the status.
  fill_rect(f, left, B - 32 * u, R, B - 31 * u, pal.rule);
  const char* hint = "UP/DOWN SELECT  LEFT/RIGHT CHANGE  ENTER ACCEPT";
  if (ui->in_section) {
    const RecompRuntimeUiItem* item = vor_runtime_ui::chosen_item(ui);
    // The key hint stays when there is no chosen item or its description is null or empty.
    if (item && item->description && item->description[0]) hint = item->description;
  }
  text(left, B - 25 * u, u, pal.dim, hint, R);
  if (ui->status_timer > 0 && ui->status_text) {
    text(R - text_width(ui->status_text, u), B - 12 * u, u, pal.accent, ui->status_text, R);
    // Counts frames drawn with the status showing, not time, so the message lasts longer at a
    // lower frame rate.
    ui->status_timer--;
  }
}
