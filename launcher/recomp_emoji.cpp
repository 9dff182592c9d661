// Emoji sequences in UTF-8 text and the country-flag sheet: the scanner the
// launcher's name and chat conversion uses, the flag sheet cut into 26 x 26
// cells, and the render entry that picks a flag from the sheet or hands the
// sequence to the colour renderer (recomp_emoji_freetype.cpp), probed once.
//
// [SECTION] UTF-8 decoding and emoji elements
// [SECTION] Sequence scan
// [SECTION] Flag sheet
// [SECTION] Rendering
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "launcher/emoji_internal.h"
#include "launcher/launcher_shell.h"

namespace {

// ---- [SECTION] UTF-8 decoding and emoji elements ------------------------------------------------

// Lenient decoding: overlong forms are accepted; anything malformed takes
// one byte and reads as U+FFFD.
uint32_t utf8_decode(const uint8_t* s, size_t avail, size_t* used) {
  // The first byte is read without a check, so avail must be at least 1. Continuation bytes are
  // checked against avail, and a sequence cut off by the end counts as malformed.
  const uint8_t b = s[0];
  auto cont = [&](size_t i) { return i < avail && (s[i] & 0xC0) == 0x80; };
  if (b < 0x80) {
    *used = 1;
    return b;
  }
  if ((b & 0xE0) == 0xC0 && cont(1)) {
    *used = 2;
    return ((uint32_t)(b & 0x1F) << 6) | (s[1] & 0x3F);
  }
  if ((b & 0xF0) == 0xE0 && cont(1) && cont(2)) {
    *used = 3;
    // The bytes E2 80 8D give 0x2000, 0 and 0x0D, which is U+200D.
    return ((uint32_t)(b & 0x0F) << 12) | ((uint32_t)(s[1] & 0x3F) << 6) | (s[2] & 0x3F);
  }
  if ((b & 0xF8) == 0xF0 && cont(1) && cont(2) && cont(3)) {
    *used = 4;
    return ((uint32_t)(b & 0x07) << 18) | ((uint32_t)(s[1] & 0x3F) << 12) | ((uint32_t)(s[2] & 0x3F) << 6) |
           (s[3] & 0x3F);
  }
  *used = 1;
  // Even here one byte is used up, so loops that step by *used move on through broken text.
  return 0xFFFD;
}

// Both ends are included.
struct Range {
  uint32_t lo, hi;
};

// Shown as emoji by default.
constexpr Range kEmojiDefault[] = {
    {0x231A, 0x231B},   {0x23E9, 0x23EC},   {0x23F0, 0x23F0},   {0x23F3, 0x23F3},   {0x25FD, 0x25FE},
    {0x2614, 0x2615},   {0x2648, 0x2653},   {0x267F, 0x267F},   {0x2693, 0x2693},   {0x26A1, 0x26A1},
    {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},   {0x26CE, 0x26CE},   {0x26D4, 0x26D4},
    {0x26EA, 0x26EA},   {0x26F2, 0x26F3},   {0x26F5, 0x26F5},   {0x26FA, 0x26FA},   {0x26FD, 0x26FD},
    {0x2705, 0x2705},   {0x270A, 0x270B},   {0x2728, 0x2728},   {0x274C, 0x274C},   {0x274E, 0x274E},
    {0x2753, 0x2755},   {0x2757, 0x2757},   {0x2795, 0x2797},   {0x27B0, 0x27B0},   {0x27BF, 0x27BF},
    {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},   {0x2B55, 0x2B55},   {0x1F004, 0x1F004}, {0x1F0CF, 0x1F0CF},
    {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A}, {0x1F201, 0x1F201}, {0x1F21A, 0x1F21A}, {0x1F22F, 0x1F22F},
    {0x1F232, 0x1F236}, {0x1F238, 0x1F23A}, {0x1F250, 0x1F251}, {0x1F300, 0x1F64F}, {0x1F680, 0x1F6FF},
    {0x1F7E0, 0x1F7EB}, {0x1F900, 0x1F9FF}, {0x1FA70, 0x1FAFF},
};

// Shown as text unless U+FE0F follows.
constexpr Range kTextDefault[] = {
    {0x00A9, 0x00A9},   {0x00AE, 0x00AE},   {0x203C, 0x203C},   {0x2049, 0x2049},   {0x2122, 0x2122},
    {0x2139, 0x2139},   {0x2194, 0x2199},   {0x21A9, 0x21AA},   {0x2328, 0x2328},   {0x23CF, 0x23CF},
    {0x23ED, 0x23EF},   {0x23F1, 0x23F2},   {0x23F8, 0x23FA},   {0x24C2, 0x24C2},   {0x25AA, 0x25AB},
    {0x25B6, 0x25B6},   {0x25C0, 0x25C0},   {0x25FB, 0x25FC},   {0x2600, 0x2604},   {0x260E, 0x260E},
    {0x2611, 0x2611},   {0x2618, 0x2618},   {0x261D, 0x261D},   {0x2620, 0x2620},   {0x2622, 0x2623},
    {0x2626, 0x2626},   {0x262A, 0x262A},   {0x262E, 0x262F},   {0x2638, 0x263A},   {0x2640, 0x2640},
    {0x2642, 0x2642},   {0x265F, 0x2660},   {0x2663, 0x2663},   {0x2665, 0x2666},   {0x2668, 0x2668},
    {0x267B, 0x267B},   {0x267E, 0x267E},   {0x2692, 0x2697},   {0x2699, 0x2699},   {0x269B, 0x269C},
    {0x26A0, 0x26A7},   {0x26B0, 0x26B1},   {0x26C8, 0x26CF},   {0x26D1, 0x26D1},   {0x26D3, 0x26D3},
    {0x26E9, 0x26F1},   {0x26F4, 0x26F4},   {0x26F7, 0x26F9},   {0x2702, 0x2704},   {0x2708, 0x2709},
    {0x270C, 0x270D},   {0x270F, 0x270F},   {0x2712, 0x2712},   {0x2714, 0x2714},   {0x2716, 0x2716},
    {0x271D, 0x271D},   {0x2721, 0x2721},   {0x2733, 0x2734},   {0x2744, 0x2744},   {0x2747, 0x2747},
    {0x2763, 0x2764},   {0x27A1, 0x27A1},   {0x2934, 0x2935},   {0x2B05, 0x2B07},   {0x3030, 0x3030},
    {0x303D, 0x303D},   {0x3297, 0x3297},   {0x3299, 0x3299},   {0x1F170, 0x1F171}, {0x1F17E, 0x1F17F},
    {0x1F202, 0x1F202}, {0x1F237, 0x1F237},
};

template <size_t N>
bool in_ranges(const Range (&table)[N], uint32_t cp) {
  for (const Range& r : table)
    if (cp >= r.lo && cp <= r.hi) return true;
  return false;
}

constexpr uint32_t kVs16 = 0xFE0F, kKeycap = 0x20E3, kZwj = 0x200D, kCancelTag = 0xE007F;
bool is_regional(uint32_t cp) { return cp >= 0x1F1E6 && cp <= 0x1F1FF; }
bool is_skin_tone(uint32_t cp) { return cp >= 0x1F3FB && cp <= 0x1F3FF; }
// Stops one short of kCancelTag, so that a run of tags and its closing tag can be told apart.
bool is_tag(uint32_t cp) { return cp >= 0xE0020 && cp <= 0xE007E; }

// A read position in text that is not NUL-terminated. Looking ahead leaves pos alone; only a match
// in take_if moves it, so optional parts can be tried one after another.
struct Cursor {
  const uint8_t* s;
  size_t len;
  size_t pos;
  bool peek(uint32_t* cp, size_t* used) const {
    if (pos >= len) return false;
    *cp = utf8_decode(s + pos, len - pos, used);
    return true;
  }
  bool take_if(uint32_t want) {
    uint32_t cp;
    size_t used;
    if (!peek(&cp, &used) || cp != want) return false;
    pos += used;
    return true;
  }
};

// Byte length of the emoji element at pos, or 0.
size_t scan_element(const uint8_t* s, size_t len, size_t pos) {
  Cursor c{s, len, pos};
  uint32_t cp;
  size_t used;
  if (!c.peek(&cp, &used)) return 0;
  c.pos += used;
  // These characters are ordinary text unless U+20E3 closes them, with U+FE0F optional between:
  // "1" alone gives 0, while "1", U+FE0F, U+20E3 gives 1 + 3 + 3 = 7 bytes.
  if (cp == '#' || cp == '*' || (cp >= '0' && cp <= '9')) {
    c.take_if(kVs16);
    return c.take_if(kKeycap) ? c.pos - pos : 0;
  }
  if (is_regional(cp)) {
    uint32_t next;
    size_t n;
    // Takes at most two indicators, so four in a row scan as two flags of 8 bytes each. One
    // without a partner still counts as an element of 4 bytes.
    if (c.peek(&next, &n) && is_regional(next)) c.pos += n;
    return c.pos - pos;
  }
  auto skin_tone = [&](uint32_t base) {
    uint32_t next;
    size_t n;
    // A skin tone standing alone is an emoji itself and takes no second tone, so two in a row stay
    // two elements.
    if (!is_skin_tone(base) && c.peek(&next, &n) && is_skin_tone(next)) c.pos += n;
  };
  // Tested before kTextDefault because the tables overlap: U+26CE is in both, and the other order
  // would reject it when no U+FE0F follows.
  if (in_ranges(kEmojiDefault, cp)) {
    c.take_if(kVs16);
    skin_tone(cp);
    // A tag run counts only when it is closed by the cancel tag.
    size_t run = c.pos;
    uint32_t next;
    size_t n;
    while (run < len) {
      next = utf8_decode(s + run, len - run, &n);
      if (is_tag(next)) {
        run += n;
        continue;
      }
      // At least one tag must come before the cancel tag. A flag base with five tags and the
      // cancel tag takes 4 + 20 + 4 = 28 bytes; with the cancel tag absent, c.pos has not moved
      // and the base stands alone.
      if (next == kCancelTag && run > c.pos) c.pos = run + n;
      break;
    }
    return c.pos - pos;
  }
  if (in_ranges(kTextDefault, cp)) {
    // U+00A9 alone is left as text; followed by U+FE0F it is an element of 2 + 3 = 5 bytes.
    if (!c.take_if(kVs16)) return 0;
    skin_tone(cp);
    return c.pos - pos;
  }
  return 0;
}

// ---- [SECTION] Flag sheet -----------------------------------------------------------------------

struct FlagSheet {
  // Owned by the sheet and released with launcher_image_free.
  uint8_t* pixels = nullptr;
  int width = 0, cell_w = 0, cell_h = 0;
  // First index the first letter, second index the second, with A as 0; 1 when the cell has a
  // pixel that is not fully transparent.
  uint8_t present[26][26] = {};
};
FlagSheet s_sheet;

struct RenderProbe {
  bool probed = false;
  bool available = false;
};
RenderProbe s_probe;

// Accepts ASCII letters of either case; *out is written only on success.
bool upper_letter(char in, char* out) {
  if (in >= 'a' && in <= 'z') in = (char)(in - 'a' + 'A');
  if (in < 'A' || in > 'Z') return false;
  *out = in;
  return true;
}

}  // namespace

// ---- [SECTION] Sequence scan ----------------------------------------------------------------------

extern "C" int recomp_emoji_scan(const char* text, size_t length, size_t start, size_t* out_position,
                                 size_t* out_length) {
  // Finds the first emoji sequence at or after start. The outputs are written only when 1 is
  // returned, and a caller goes on from position plus length to find the next.
  if (!text || !out_position || !out_length) return 0;
  const uint8_t* s = reinterpret_cast<const uint8_t*>(text);
  size_t pos = start;
  while (pos < length) {
    size_t element = scan_element(s, length, pos);
    if (!element) {
      size_t used;
      utf8_decode(s + pos, length - pos, &used);
      // Skips a whole decoded character, so the next try does not begin inside one.
      pos += used;
      continue;
    }
    size_t end = pos + element;
    // Joined elements: U+200D (its 3-byte form, or the overlong 4-byte one
    // the lenient decoder reads the same) directly followed by an element.
    while (end < length) {
      size_t used;
      if (utf8_decode(s + end, length - end, &used) != kZwj) break;
      const size_t next = end + used < length ? scan_element(s, length, end + used) : 0;
      // A joiner with no element after it stays outside the sequence. A person, U+200D and a
      // laptop give 4 + 3 + 4 = 11 bytes, and a further U+200D at the end would not be counted.
      if (!next) break;
      end += used + next;
    }
    *out_position = pos;
    *out_length = end - pos;
    return 1;
  }
  return 0;
}

namespace vor_emoji {

// Scales a cw x ch cell at (x0, y0) to dw x dh straight RGBA by averaging the source box under
// each output pixel. The stride counts pixels, not bytes, and out must hold dw * dh * 4 bytes.
void resample_area(const uint8_t* src, int stride, int x0, int y0, int cw, int ch, int dw, int dh, uint8_t* out) {
  for (int y = 0; y < dh; y++) {
    int sy0 = (int)((int64_t)y * ch / dh);
    int sy1 = (int)((int64_t)(y + 1) * ch / dh);
    // Keeps the box at least one row high when enlarging: with ch = 2 and dh = 4, row 0 would
    // cover 0 to 0, and becomes 0 to 1. Columns are handled the same way below.
    if (sy1 < sy0 + 1) sy1 = sy0 + 1;
    if (sy1 > ch) sy1 = ch;
    for (int x = 0; x < dw; x++) {
      int sx0 = (int)((int64_t)x * cw / dw);
      int sx1 = (int)((int64_t)(x + 1) * cw / dw);
      if (sx1 < sx0 + 1) sx1 = sx0 + 1;
      if (sx1 > cw) sx1 = cw;
      uint64_t r = 0, g = 0, b = 0, a = 0, count = 0;
      for (int sy = sy0; sy < sy1; sy++) {
        const uint8_t* row = src + ((size_t)(y0 + sy) * (size_t)stride + (size_t)x0) * 4;
        for (int sx = sx0; sx < sx1; sx++) {
          const uint8_t* p = row + (size_t)sx * 4;
          // Colour is weighted by alpha so that transparent pixels do not tint the edges. An
          // opaque red pixel beside a transparent green one gives pure red, with alpha (255 + 0) /
          // 2 rounded to 128.
          r += (uint64_t)p[0] * p[3], g += (uint64_t)p[1] * p[3], b += (uint64_t)p[2] * p[3], a += p[3];
          count++;
        }
      }
      uint8_t* o = out + ((size_t)y * (size_t)dw + (size_t)x) * 4;
      // A fully transparent box has no colour weight to divide by.
      if (a == 0 || count == 0) {
        o[0] = o[1] = o[2] = o[3] = 0;
        continue;
      }
      auto div = [](uint64_t n, uint64_t d) {
        uint64_t v = (n + d / 2) / d;
        return (uint8_t)(v > 255 ? 255 : v);
      };
      o[0] = div(r, a), o[1] = div(g, a), o[2] = div(b, a), o[3] = div(a, count);
    }
  }
}

void reset_flag_sheet() {
  if (s_sheet.pixels) launcher_image_free(s_sheet.pixels);
  // Also clears the presence table, so every letter pair reads as absent until the next load.
  s_sheet = FlagSheet{};
}

void reset_probe() { s_probe = RenderProbe{}; }

}  // namespace vor_emoji

// ---- [SECTION] Flag sheet (interface) ---------------------------------------------------------------

extern "C" {

int recomp_emoji_flags_load(const char* path) {
  if (!path || !path[0]) return 0;
  int w = 0, h = 0;
  uint8_t* pixels = launcher_image_load_rgba(path, &w, &h);
  if (!pixels) return 0;
  // The image must divide evenly into 26 rows and 26 columns. This is checked before the old sheet
  // is released, so a failed load leaves the previous flags usable.
  if (w < 26 || h < 26 || w % 26 != 0 || h % 26 != 0) {
    launcher_image_free(pixels);
    return 0;
  }
  vor_emoji::reset_flag_sheet();
  // The sheet takes ownership of the pixels here.
  s_sheet.pixels = pixels;
  s_sheet.width = w;
  s_sheet.cell_w = w / 26;
  s_sheet.cell_h = h / 26;
  for (int r = 0; r < 26; r++)
    for (int c = 0; c < 26; c++) {
      // Looks for one pixel with non-zero alpha, since an empty cell means that the sheet has no
      // flag for the pair.
      bool any = false;
      for (int y = 0; y < s_sheet.cell_h && !any; y++) {
        const uint8_t* row = pixels + ((size_t)(r * s_sheet.cell_h + y) * (size_t)w + (size_t)(c * s_sheet.cell_w)) * 4;
        for (int x = 0; x < s_sheet.cell_w; x++)
          if (row[x * 4 + 3]) {
            any = true;
            break;
          }
      }
      s_sheet.present[r][c] = any ? 1 : 0;
    }
  return 1;
}

int recomp_emoji_flags_available(void) { return s_sheet.pixels ? 1 : 0; }

int recomp_emoji_flags_has(char first, char second) {
  char a, b;
  if (!s_sheet.pixels || !upper_letter(first, &a) || !upper_letter(second, &b)) return 0;
  // The first letter picks the row and the second the column: "DE" reads present[3][4].
  return s_sheet.present[a - 'A'][b - 'A'];
}

int recomp_emoji_flags_code(const char* text, size_t length, char* out_first, char* out_second) {
  if (!text || length != 8) return 0;
  const uint8_t* s = reinterpret_cast<const uint8_t*>(text);
  char letters[2];
  for (int i = 0; i < 2; i++) {
    const uint8_t* p = s + i * 4;
    // F0 9F 87 A6 to F0 9F 87 BF are the regional indicators A to Z, so last bytes A9 and AA give
    // D and E. The exact length of 8 keeps longer sequences from passing as a plain flag.
    if (p[0] != 0xF0 || p[1] != 0x9F || p[2] != 0x87 || p[3] < 0xA6 || p[3] > 0xBF) return 0;
    letters[i] = (char)('A' + (p[3] - 0xA6));
  }
  if (out_first) *out_first = letters[0];
  if (out_second) *out_second = letters[1];
  return 1;
}

int recomp_emoji_flags_render(char first, char second, int pixel_size, RecompLauncherCEmojiImage* out) {
  // Clearing first means that a failure leaves an empty image. Pixels that out already held are
  // not freed, so the caller frees them before reusing it.
  if (out) *out = RecompLauncherCEmojiImage{};
  char a, b;
  if (!out || !upper_letter(first, &a) || !upper_letter(second, &b) || pixel_size <= 0) return 0;
  if (!recomp_emoji_flags_has(a, b)) return 0;
  // pixel_size is the height, and the width follows the cell's shape: a 36 x 24 cell at size 16
  // becomes 24 wide.
  const int w = (int)std::lround((double)pixel_size * s_sheet.cell_w / s_sheet.cell_h);
  if (w <= 0 || w > 4096 || pixel_size > 4096) return 0;
  // Comes from malloc because recomp_emoji_free releases it with free; the caller owns it after a
  // return of 1.
  uint8_t* pixels = static_cast<uint8_t*>(std::malloc((size_t)w * (size_t)pixel_size * 4));
  if (!pixels) return 0;
  vor_emoji::resample_area(s_sheet.pixels, s_sheet.width, (b - 'A') * s_sheet.cell_w, (a - 'A') * s_sheet.cell_h,
                           s_sheet.cell_w, s_sheet.cell_h, w, pixel_size, pixels);
  out->width = w;
  out->height = pixel_size;
  out->pixels = pixels;
  return 1;
}

// ---- [SECTION] Rendering ------------------------------------------------------------------------------

void recomp_emoji_free(RecompLauncherCEmojiImage* image) {
  if (!image) return;
  std::free(image->pixels);
  *image = RecompLauncherCEmojiImage{};
}

// Renders one emoji at 16 pixels on the first call and keeps the answer, failure included, until
// reset_probe. Later calls cost nothing more than a flag test.
int recomp_emoji_backend_available(void) {
  if (!s_probe.probed) {
    s_probe.probed = true;
    RecompLauncherCEmojiImage probe{};
    s_probe.available = recomp_emoji_render_freetype("\xF0\x9F\x98\x80", 4, 16, &probe) != 0;
    recomp_emoji_free(&probe);
  }
  return s_probe.available ? 1 : 0;
}

const char* recomp_emoji_backend_name(void) { return recomp_emoji_backend_available() ? "freetype" : "none"; }

int recomp_emoji_render(const char* text, size_t length, int pixel_size, RecompLauncherCEmojiImage* out) {
  if (out) *out = RecompLauncherCEmojiImage{};
  if (!text || !out || length == 0 || pixel_size <= 0) return 0;
  char a, b;
  // A flag found in the sheet needs no colour renderer. A pair the sheet lacks falls through to
  // the renderer like any other sequence.
  if (recomp_emoji_flags_code(text, length, &a, &b) && recomp_emoji_flags_has(a, b))
    return recomp_emoji_flags_render(a, b, pixel_size, out);
  if (!recomp_emoji_backend_available()) return 0;
  return recomp_emoji_render_freetype(text, length, pixel_size, out);
}

}  // extern "C"
