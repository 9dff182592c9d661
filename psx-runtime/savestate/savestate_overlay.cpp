// The save-state slot menu (640 x 480) and the rewind strip (640 x 176):
// ARGB pictures drawn here with the 8 x 8 font and the controller-button
// glyphs, redrawn only when their content changed, and handed to the
// presenter, which draws them over the game picture.
//
// [SECTION] Font and drawing
// [SECTION] Slot menu
// [SECTION] Rewind strip
#include <cstdio>
#include <cstring>
#include <ctime>

#include "psx-runtime/savestate/savestate_internal.h"

namespace savestate {

namespace {

// The public-domain font8x8 basic set, characters 32 to 90; one byte a row
// from the top, bit 0 the leftmost pixel.
constexpr uint8_t kFont[59][8] = {
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, {0x18, 0x3C, 0x3C, 0x18, 0x18, 0x00, 0x18, 0x00},
    {0x36, 0x36, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, {0x36, 0x36, 0x7F, 0x36, 0x7F, 0x36, 0x36, 0x00},
    {0x0C, 0x3E, 0x03, 0x1E, 0x30, 0x1F, 0x0C, 0x00}, {0x00, 0x63, 0x33, 0x18, 0x0C, 0x66, 0x63, 0x00},
    {0x1C, 0x36, 0x1C, 0x6E, 0x3B, 0x33, 0x6E, 0x00}, {0x06, 0x06, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00},
    {0x18, 0x0C, 0x06, 0x06, 0x06, 0x0C, 0x18, 0x00}, {0x06, 0x0C, 0x18, 0x18, 0x18, 0x0C, 0x06, 0x00},
    {0x00, 0x66, 0x3C, 0xFF, 0x3C, 0x66, 0x00, 0x00}, {0x00, 0x0C, 0x0C, 0x3F, 0x0C, 0x0C, 0x00, 0x00},
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x0C, 0x06}, {0x00, 0x00, 0x00, 0x3F, 0x00, 0x00, 0x00, 0x00},
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x0C, 0x00}, {0x60, 0x30, 0x18, 0x0C, 0x06, 0x03, 0x01, 0x00},
    {0x3E, 0x63, 0x73, 0x7B, 0x6F, 0x67, 0x3E, 0x00}, {0x0C, 0x0E, 0x0C, 0x0C, 0x0C, 0x0C, 0x3F, 0x00},
    {0x1E, 0x33, 0x30, 0x1C, 0x06, 0x33, 0x3F, 0x00}, {0x1E, 0x33, 0x30, 0x1C, 0x30, 0x33, 0x1E, 0x00},
    {0x38, 0x3C, 0x36, 0x33, 0x7F, 0x30, 0x78, 0x00}, {0x3F, 0x03, 0x1F, 0x30, 0x30, 0x33, 0x1E, 0x00},
    {0x1C, 0x06, 0x03, 0x1F, 0x33, 0x33, 0x1E, 0x00}, {0x3F, 0x33, 0x30, 0x18, 0x0C, 0x0C, 0x0C, 0x00},
    {0x1E, 0x33, 0x33, 0x1E, 0x33, 0x33, 0x1E, 0x00}, {0x1E, 0x33, 0x33, 0x3E, 0x30, 0x18, 0x0E, 0x00},
    {0x00, 0x0C, 0x0C, 0x00, 0x00, 0x0C, 0x0C, 0x00}, {0x00, 0x0C, 0x0C, 0x00, 0x00, 0x0C, 0x0C, 0x06},
    {0x18, 0x0C, 0x06, 0x03, 0x06, 0x0C, 0x18, 0x00}, {0x00, 0x00, 0x3F, 0x00, 0x00, 0x3F, 0x00, 0x00},
    {0x06, 0x0C, 0x18, 0x30, 0x18, 0x0C, 0x06, 0x00}, {0x1E, 0x33, 0x30, 0x18, 0x0C, 0x00, 0x0C, 0x00},
    {0x3E, 0x63, 0x7B, 0x7B, 0x7B, 0x03, 0x1E, 0x00}, {0x0C, 0x1E, 0x33, 0x33, 0x3F, 0x33, 0x33, 0x00},
    {0x3F, 0x66, 0x66, 0x3E, 0x66, 0x66, 0x3F, 0x00}, {0x3C, 0x66, 0x03, 0x03, 0x03, 0x66, 0x3C, 0x00},
    {0x1F, 0x36, 0x66, 0x66, 0x66, 0x36, 0x1F, 0x00}, {0x7F, 0x46, 0x16, 0x1E, 0x16, 0x46, 0x7F, 0x00},
    {0x7F, 0x46, 0x16, 0x1E, 0x16, 0x06, 0x0F, 0x00}, {0x3C, 0x66, 0x03, 0x03, 0x73, 0x66, 0x7C, 0x00},
    {0x33, 0x33, 0x33, 0x3F, 0x33, 0x33, 0x33, 0x00}, {0x1E, 0x0C, 0x0C, 0x0C, 0x0C, 0x0C, 0x1E, 0x00},
    {0x78, 0x30, 0x30, 0x30, 0x33, 0x33, 0x1E, 0x00}, {0x67, 0x66, 0x36, 0x1E, 0x36, 0x66, 0x67, 0x00},
    {0x0F, 0x06, 0x06, 0x06, 0x46, 0x66, 0x7F, 0x00}, {0x63, 0x77, 0x7F, 0x7F, 0x6B, 0x63, 0x63, 0x00},
    {0x63, 0x67, 0x6F, 0x7B, 0x73, 0x63, 0x63, 0x00}, {0x1C, 0x36, 0x63, 0x63, 0x63, 0x36, 0x1C, 0x00},
    {0x3F, 0x66, 0x66, 0x3E, 0x06, 0x06, 0x0F, 0x00}, {0x1E, 0x33, 0x33, 0x33, 0x3B, 0x1E, 0x38, 0x00},
    {0x3F, 0x66, 0x66, 0x3E, 0x36, 0x66, 0x67, 0x00}, {0x1E, 0x33, 0x07, 0x0E, 0x38, 0x33, 0x1E, 0x00},
    {0x3F, 0x2D, 0x0C, 0x0C, 0x0C, 0x0C, 0x1E, 0x00}, {0x33, 0x33, 0x33, 0x33, 0x33, 0x33, 0x3F, 0x00},
    {0x33, 0x33, 0x33, 0x33, 0x33, 0x1E, 0x0C, 0x00}, {0x63, 0x63, 0x63, 0x6B, 0x7F, 0x77, 0x63, 0x00},
    {0x63, 0x63, 0x36, 0x1C, 0x1C, 0x36, 0x63, 0x00}, {0x33, 0x33, 0x33, 0x1E, 0x0C, 0x0C, 0x1E, 0x00},
    {0x7F, 0x63, 0x31, 0x18, 0x4C, 0x66, 0x7F, 0x00},
};

// Palette.
constexpr uint32_t kBackground = 0xFF0F1118, kBand = 0xFF171B25, kAccent = 0xFFFFD24D, kLabel = 0xFFE2E5EB,
                   kKeyHint = 0xFFB8BDC8, kRewindBackground = 0xE0101218;
constexpr uint32_t kCircle = 0xFFFF6B6B, kCross = 0xFF5FA8FF, kSquare = 0xFFFF7EB6, kDpad = 0xFFD7DCE6;

// Half-widths of the circle glyph's disc and inner disc by row offset.
constexpr int kDiscHalf[9] = {8, 7, 7, 7, 6, 6, 5, 3, 0};
// Both tables are indexed by the absolute row offset, so the loops in button must stay within
// -8..8 for the disc and -5..5 for the inner disc.
constexpr int kInnerHalf[6] = {5, 4, 4, 4, 3, 0};

// A view of a picture it does not own: w * h pixels in row order with no padding, so pixel (x, y)
// is px[y * w + x].
struct Canvas {
  uint32_t* px;
  int w, h;
};

// The drawing helpers below all end here, and this is their one bounds check: shapes may hang over
// any edge and are cut off. The colour replaces the old pixel, alpha included; nothing is blended.
void plot(const Canvas& c, int x, int y, uint32_t color) {
  if (x >= 0 && y >= 0 && x < c.w && y < c.h) c.px[y * c.w + x] = color;
}

void fill(const Canvas& c, int x, int y, int w, int h, uint32_t color) {
  for (int j = y; j < y + h; j++)
    for (int i = x; i < x + w; i++) plot(c, i, j, color);
}

// The border lies inside the w x h box, so a fill and an outline given the same box cover the same
// area; the fill has to come first.
void outline(const Canvas& c, int x, int y, int w, int h, uint32_t color) {
  for (int i = x; i < x + w; i++) {
    plot(c, i, y, color);
    plot(c, i, y + h - 1, color);
  }
  for (int j = y; j < y + h; j++) {
    plot(c, x, j, color);
    plot(c, x + w - 1, j, color);
  }
}

// The font stops at 'Z' (90), so lower case is folded to upper case: 'a' becomes 65 and picks
// kFont[33]. Everything else outside 32..90 becomes '?'. The unsigned type keeps bytes above 127
// from turning into negative indexes.
const uint8_t* glyph(unsigned char ch) {
  if (ch >= 'a' && ch <= 'z') ch = (unsigned char)(ch - 'a' + 'A');
  if (ch < 32 || ch > 90) ch = '?';
  return kFont[ch - 32];
}

// Draws from the top left corner (x, y) without wrapping, 8 * scale pixels a character: "SAVE
// STATES" at scale 2 takes 11 * 16 = 176 columns. Only set font bits are painted, so the
// background shows through.
void text(const Canvas& c, int x, int y, const char* s, uint32_t color, int scale = 1) {
  for (; *s; s++, x += 8 * scale) {
    const uint8_t* g = glyph((unsigned char)*s);
    for (int row = 0; row < 8; row++)
      for (int col = 0; col < 8; col++)
        if (g[row] >> col & 1) fill(c, x + col * scale, y + row * scale, scale, scale, color);
  }
}

enum Glyph { kGlyphCircle, kGlyphCross, kGlyphSquare, kGlyphDpad };

// A controller glyph from origin x, centred on column x + 9 and row cy.
void button(const Canvas& c, Glyph g, int x, int cy) {
  const int cx = x + 9;
  switch (g) {
    case kGlyphCircle:
      for (int d = -8; d <= 8; d++) {
        const int hw = kDiscHalf[d < 0 ? -d : d];
        for (int i = -hw; i <= hw; i++) plot(c, cx + i, cy + d, kCircle);
      }
      // The ring is a full disc with a smaller one painted over it in kBand, so the order matters
      // and the hole is band-coloured, not see-through.
      for (int d = -5; d <= 5; d++) {
        const int hw = kInnerHalf[d < 0 ? -d : d];
        for (int i = -hw; i <= hw; i++) plot(c, cx + i, cy + d, kBand);
      }
      break;
    case kGlyphCross:
      // Two mirrored diagonals, one falling from column x + 3 and one from x + 14. Each step
      // paints 2 x 2 pixels, so the strokes stay joined; over 11 steps they cover rows cy - 6 to
      // cy + 5.
      for (int k = 0; k <= 10; k++)
        for (int row = cy - 6 + k; row <= cy - 5 + k; row++) {
          plot(c, x + 3 + k, row, kCross);
          plot(c, x + 4 + k, row, kCross);
          plot(c, x + 13 - k, row, kCross);
          plot(c, x + 14 - k, row, kCross);
        }
      break;
    case kGlyphSquare:
      // Two outlines, one nested a pixel inside the other, make a border two pixels thick.
      outline(c, x + 3, cy - 6, 13, 13, kSquare);
      outline(c, x + 4, cy - 5, 11, 11, kSquare);
      break;
    case kGlyphDpad:
      fill(c, x + 7, cy - 7, 5, 15, kDpad);
      fill(c, x + 2, cy - 2, 15, 5, kDpad);
      break;
  }
}

// Nearest-pixel scaling of a 128 x 96 picture into a w x h box.
void picture(const Canvas& c, const uint32_t* thumb, int x, int y, int w, int h, bool force_opaque) {
  for (int j = 0; j < h; j++)
    for (int i = 0; i < w; i++) {
      // Multiplying before dividing keeps the fraction until the end and the index in range: with
      // h = 102 the last row gives 101 * 96 / 102 = 95, the last row of the thumbnail.
      uint32_t p = thumb[(j * SAVESTATE_THUMB_H / h) * SAVESTATE_THUMB_W + i * SAVESTATE_THUMB_W / w];
      plot(c, x + i, y + j, force_opaque ? p | 0xFF000000u : p);
    }
}

// The fallback covers an empty hook, a null label and an empty label.
const char* key_label(int action, const char* fallback) {
  const char* l = hooks().keymap_label ? hooks().keymap_label(action) : nullptr;
  return l && *l ? l : fallback;
}

// Both pictures, the thumbnail cache and the flags that say whether each picture still matches its
// content. The pixel arrays come to over 2 MB, which is why this is a static object and not a
// local one.
struct Overlay {
  bool menu_open;
  int menu_slot;
  // True while menu holds the picture for the present slot and slot contents. Whatever changes
  // either must clear it, or the old picture keeps being shown.
  bool menu_current;
  uint32_t menu[PSX_SAVESTATE_MENU_W * PSX_SAVESTATE_MENU_H];
  uint32_t thumbs[SAVESTATE_SLOTS][SAVESTATE_THUMB_W * SAVESTATE_THUMB_H];
  bool thumb_loaded[SAVESTATE_SLOTS];
  bool strip_current;
  uint32_t strip[PSX_REWIND_STRIP_W * PSX_REWIND_STRIP_H];
};
Overlay s_ov;

// =============================================================================
// [SECTION] Slot menu
// =============================================================================

void draw_menu() {
  const Canvas c{s_ov.menu, PSX_SAVESTATE_MENU_W, PSX_SAVESTATE_MENU_H};
  char line[96];
  fill(c, 0, 0, c.w, c.h, kBackground);
  fill(c, 0, 0, c.w, 46, kBand);
  text(c, 24, 14, "SAVE STATES", kAccent, 2);
  std::snprintf(line, sizeof line, "%s MENU", key_label(6, "F7"));
  text(c, 432, 18, line, kKeyHint);
  // Thumbnails of all 12 slots are fetched on each redraw, though three rows are shown. The
  // menu_current check in the caller keeps this from happening on every presented frame.
  for (int s = 0; s < SAVESTATE_SLOTS; s++)
    s_ov.thumb_loaded[s] = savestate_read_thumb(s, s_ov.thumbs[s], SAVESTATE_THUMB_W, SAVESTATE_THUMB_H) == 1;
  const int sel = s_ov.menu_slot;
  // Picks the first of three visible rows so that the selection sits in the middle where possible:
  // slot 5 shows 4 to 6, slot 0 shows 0 to 2, slot 11 shows 9 to 11. The limit of 10 follows from
  // 12 slots and three rows and must change with them.
  int first = sel < 1 ? 1 : sel;
  if (first > 10) first = 10;
  first -= 1;
  std::snprintf(line, sizeof line, "%02d-%02d / %02d", first + 1, first + 3, SAVESTATE_SLOTS);
  text(c, 24, 42, line, 0xFF7F8796);
  // Rows are 114 pixels apart and 108 high, leaving a gap of 6. The third ends at row 393, above
  // the footer band at 410.
  for (int r = 0; r < 3; r++) {
    const int slot = first + r;
    const int y = 114 * r;
    const bool chosen = slot == sel;
    fill(c, 28, y + 58, 584, 108, chosen ? 0xFF2B2830 : 0xFF191D27);
    outline(c, 28, y + 58, 584, 108, chosen ? kAccent : 0xFF303746);
    std::snprintf(line, sizeof line, "SLOT %02d", slot + 1);
    text(c, 46, y + 76, line, chosen ? kAccent : kLabel);
    if (s_ov.thumb_loaded[slot]) {
      picture(c, s_ov.thumbs[slot], 146, y + 61, 136, 102, true);
    } else {
      fill(c, 146, y + 61, 136, 102, 0xFF242A35);
      outline(c, 146, y + 61, 136, 102, 0xFF3A4352);
      text(c, 197, y + 104, "NEW", 0xFF707887);
    }
    int64_t mtime = 0;
    // The date is looked up apart from the thumbnail, so neither one depends on the other being
    // there.
    if (savestate_slot_mtime(slot, &mtime)) {
      const time_t t = (time_t)mtime;
      struct tm local;
      localtime_r(&t, &local);
      std::strftime(line, sizeof line, "%Y-%m-%d %H:%M", &local);
    } else {
      std::snprintf(line, sizeof line, "NEW SLOT");
    }
    text(c, 306, y + 100, line, chosen ? 0xFFFFFFFF : 0xFFB2B8C2);
    if (chosen) text(c, 524, y + 140, "SELECT", kAccent);
  }
  fill(c, 0, 410, c.w, 70, kBand);
  // button takes the centre row of its glyph while text takes the top row of its letters, hence
  // two values for one line.
  const int glyph_row = 433, text_row = 428;
  button(c, kGlyphDpad, 32, glyph_row);
  text(c, 56, text_row, "SLOT", kLabel);
  button(c, kGlyphCross, 132, glyph_row);
  text(c, 156, text_row, "LOAD", kLabel);
  button(c, kGlyphSquare, 230, glyph_row);
  text(c, 254, text_row, "SAVE", kLabel);
  button(c, kGlyphCircle, 328, glyph_row);
  text(c, 352, text_row, "BACK", kLabel);
  text(c, 32, 454, "KEYS: ARROWS SLOT  ENTER/L LOAD  SHIFT+ENTER/S SAVE  ESC BACK", kKeyHint);
  s_ov.menu_current = true;
}

// =============================================================================
// [SECTION] Rewind strip
// =============================================================================

void draw_strip() {
  const Canvas c{s_ov.strip, PSX_REWIND_STRIP_W, PSX_REWIND_STRIP_H};
  char line[96];
  // The alpha of 0xE0 leaves the strip background slightly see-through where nothing else is
  // drawn, if the presenter blends by alpha.
  fill(c, 0, 0, c.w, c.h, kRewindBackground);
  text(c, 12, 8, "REWIND", kAccent);
  const uint32_t count = psx_rewind_count();
  const int sel = psx_rewind_selection();
  // The selection is used as an index only when there are snapshots; with none, the loop below
  // does not run either.
  if (count) {
    std::snprintf(line, sizeof line, "%d / %u   F%u", sel + 1, count, psx_rewind_tick_at((uint32_t)sel));
    text(c, 120, 8, line, 0xFFE8E8E8);
  } else {
    text(c, 120, 8, "NO SNAPSHOTS YET", 0xFF888888);
  }
  const int glyph_row = 163, text_row = 159;
  button(c, kGlyphDpad, 12, glyph_row);
  text(c, 36, text_row, "SEEK", kLabel);
  button(c, kGlyphCross, 116, glyph_row);
  text(c, 140, text_row, "LOAD", kLabel);
  button(c, kGlyphCircle, 216, glyph_row);
  text(c, 240, text_row, "CLOSE", kLabel);
  std::snprintf(line, sizeof line, "%s MENU", key_label(5, "F8"));
  text(c, 512, text_row, line, 0xFFAAAAAA);
  for (uint32_t e = 0; e < count; e++) {
    const uint32_t* thumb = psx_rewind_thumb_at(e);
    int x, y, w, h;
    if ((int)e == sel) {
      x = 260, y = 20, w = 120, h = 90;
    } else {
      // Neighbours sit 106 apart, 96 wide plus a gap of 10. Those to the right move a further 24
      // because the selected picture is 120 wide, not 96: the next one starts at 260 + 106 + 24 =
      // 390, ten past the selected one's end.
      x = 260 + ((int)e - sel) * 106 + ((int)e > sel ? 24 : 0), y = 28, w = 96, h = 72;
    }
    // plot would clip these anyway; skipping them saves scaling pictures nobody sees. At most
    // three neighbours on each side reach the canvas, the third only in part.
    if (x + w + 3 <= 0 || x - 3 >= c.w) continue;  // wholly outside
    if ((int)e == sel) {
      // A solid block that the picture then covers, leaving a frame three pixels wide; it must be
      // drawn before the picture.
      fill(c, x - 3, y - 3, w + 6, h + 6, kAccent);
    } else {
      outline(c, x - 1, y - 1, w + 2, h + 2, 0xFF3A3A3A);
    }
    picture(c, thumb, x, y, w, h, false);
  }
  s_ov.strip_current = true;
}

}  // namespace

// Clearing the flags is enough: the old pixels stay in the buffers but are redrawn before they are
// handed out again.
void overlay_reset() {
  s_ov.menu_open = false;
  s_ov.menu_slot = 0;
  s_ov.menu_current = false;
  s_ov.strip_current = false;
  std::memset(s_ov.thumb_loaded, 0, sizeof s_ov.thumb_loaded);
}

// Needed whenever the ring, its selection or its thumbnails change, since draw_strip reads them
// only when the strip is marked out of date.
void overlay_note_rewind_changed() { s_ov.strip_current = false; }

}  // namespace savestate

using namespace savestate;

extern "C" {

void psx_savestate_menu_set_state(int open, int slot) {
  if (slot < 0) slot = 0;
  if (slot > SAVESTATE_SLOTS - 1) slot = SAVESTATE_SLOTS - 1;
  const bool o = open != 0;
  // Compared before the new values are stored. Repeating the same state keeps the finished
  // picture, so frequent calls cost no redraw; the slot is clamped first, so 40 and 11 count as
  // the same.
  if (o != s_ov.menu_open || slot != s_ov.menu_slot) s_ov.menu_current = false;
  s_ov.menu_open = o;
  s_ov.menu_slot = slot;
}

// For a slot whose file or picture changed while the selection did not, which the set_state
// comparison cannot notice.
void psx_savestate_menu_note_slots_changed(void) { s_ov.menu_current = false; }
int psx_savestate_menu_needs_present(void) { return s_ov.menu_open ? 1 : 0; }

// Returns 1 with the picture, drawn now if out of date, or 0 with null and zero sizes when closed.
// Each output may be null. The pixels belong to this module: callers must not free them, and a
// later redraw overwrites them in place.
int psx_savestate_menu_overlay_image(const uint32_t** pixels, int* width, int* height) {
  if (!s_ov.menu_open) {
    if (pixels) *pixels = nullptr;
    if (width) *width = 0;
    if (height) *height = 0;
    return 0;
  }
  if (!s_ov.menu_current) draw_menu();
  if (pixels) *pixels = s_ov.menu;
  if (width) *width = PSX_SAVESTATE_MENU_W;
  if (height) *height = PSX_SAVESTATE_MENU_H;
  return 1;
}

int psx_rewind_overlay_image(const uint32_t** pixels, int* width, int* height) {
  // Tests the slide position, not whether the strip is open, so the picture stays available as
  // long as the slide is above 0.01. The whole strip is returned at any position; the slide is not
  // applied here.
  if (psx_rewind_slide() <= 0.01f) {
    if (pixels) *pixels = nullptr;
    if (width) *width = 0;
    if (height) *height = 0;
    return 0;
  }
  if (!s_ov.strip_current) draw_strip();
  if (pixels) *pixels = s_ov.strip;
  if (width) *width = PSX_REWIND_STRIP_W;
  if (height) *height = PSX_REWIND_STRIP_H;
  return 1;
}

}  // extern "C"
