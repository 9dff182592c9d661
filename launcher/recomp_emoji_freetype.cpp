// The colour emoji renderer: HarfBuzz shapes the UTF-8 sequence on Noto
// Color Emoji (so joined sequences and flag pairs become the font's one
// glyph), FreeType draws each glyph from the font's colour bitmap strike
// (premultiplied BGRA), the glyphs are laid on one canvas, un-premultiplied
// and scaled by area averaging to the asked pixel height (1..1024).
#include <ft2build.h>
#include FT_FREETYPE_H
#include <hb-ft.h>
#include <hb.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "launcher/emoji_internal.h"
#include "launcher/launcher_views.h"
#include "platform/file.h"

namespace {

constexpr int kMaxSide = 1024;
constexpr uint64_t kMaxFontBytes = 64ull << 20;

struct FreetypeState {
  std::string font_path;  // empty: the asset beside the program
  bool tried = false;     // the font was opened (or failed) once
  FT_Library library = nullptr;
  FT_Face face = nullptr;
  hb_font_t* hb_font = nullptr;
  void* font_data = nullptr;  // the font file, read under the outside-file rule
};
FreetypeState s_ft;

void close_font() {
  if (s_ft.hb_font) hb_font_destroy(s_ft.hb_font);
  if (s_ft.face) FT_Done_Face(s_ft.face);
  if (s_ft.library) FT_Done_FreeType(s_ft.library);
  std::free(s_ft.font_data);
  s_ft.hb_font = nullptr, s_ft.face = nullptr, s_ft.library = nullptr, s_ft.font_data = nullptr;
  s_ft.tried = false;
}

// Opens the font once; a font without a colour strike is refused.
bool open_font() {
  if (s_ft.tried) return s_ft.face != nullptr;
  s_ft.tried = true;
  const std::string path =
      s_ft.font_path.empty() ? vor_launcher::asset("assets/fonts/NotoColorEmoji.ttf") : s_ft.font_path;
  size_t size = 0;
  if (plat_file_read_all(path.c_str(), kMaxFontBytes, &s_ft.font_data, &size) != PLAT_FILE_OK ||
      FT_Init_FreeType(&s_ft.library) != 0) {
    s_ft.library = nullptr;
    close_font();
    s_ft.tried = true;
    return false;
  }
  if (FT_New_Memory_Face(s_ft.library, static_cast<const FT_Byte*>(s_ft.font_data), (FT_Long)size, 0, &s_ft.face) !=
          0 ||
      !FT_HAS_COLOR(s_ft.face) || s_ft.face->num_fixed_sizes < 1) {
    if (s_ft.face) FT_Done_Face(s_ft.face);
    s_ft.face = nullptr;
    close_font();
    s_ft.tried = true;
    return false;
  }
  // The largest strike: the best source for every size.
  int best = 0;
  for (int i = 1; i < s_ft.face->num_fixed_sizes; i++)
    if (s_ft.face->available_sizes[i].y_ppem > s_ft.face->available_sizes[best].y_ppem) best = i;
  if (FT_Select_Size(s_ft.face, best) != 0) {
    close_font();
    s_ft.tried = true;
    return false;
  }
  s_ft.hb_font = hb_ft_font_create_referenced(s_ft.face);
  return true;
}

}  // namespace

namespace vor_emoji {

void set_font_path(const char* path) {
  close_font();
  s_ft.font_path = path ? path : "";
  reset_probe();
}

int render_freetype(const char* text, size_t length, int pixel_size, RecompLauncherCEmojiImage* out,
                    int* glyph_count) {
  if (out) *out = RecompLauncherCEmojiImage{};
  if (glyph_count) *glyph_count = 0;
  if (!text || !out || length == 0 || length > 4096 || pixel_size <= 0 || pixel_size > kMaxSide) return 0;
  if (!open_font()) return 0;

  hb_buffer_t* buf = hb_buffer_create();
  hb_buffer_add_utf8(buf, text, (int)length, 0, (int)length);
  hb_buffer_guess_segment_properties(buf);
  hb_shape(s_ft.hb_font, buf, nullptr, 0);
  unsigned count = 0;
  const hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buf, &count);
  const hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buf, &count);
  if (glyph_count) *glyph_count = (int)count;

  // The canvas: the shaped advance wide, the strike's line high.
  const FT_Size_Metrics& m = s_ft.face->size->metrics;
  const int ascent = (int)(m.ascender >> 6);
  const int line = (int)((m.ascender - m.descender) >> 6);
  int64_t advance = 0;
  for (unsigned i = 0; i < count; i++) advance += pos[i].x_advance;
  const int canvas_w = (int)((advance + 63) >> 6);
  bool ok = count > 0 && canvas_w > 0 && line > 0 && canvas_w <= 16 * kMaxSide && line <= kMaxSide;
  for (unsigned i = 0; ok && i < count; i++) ok = info[i].codepoint != 0;  // a missing glyph: no emoji
  std::vector<uint8_t> canvas;
  if (ok) canvas.assign((size_t)canvas_w * (size_t)line * 4, 0);
  int64_t pen = 0;
  for (unsigned i = 0; ok && i < count; i++) {
    if (FT_Load_Glyph(s_ft.face, info[i].codepoint, FT_LOAD_COLOR) != 0 ||
        FT_Render_Glyph(s_ft.face->glyph, FT_RENDER_MODE_NORMAL) != 0) {
      ok = false;
      break;
    }
    const FT_GlyphSlot g = s_ft.face->glyph;
    const FT_Bitmap& bm = g->bitmap;
    const int gx = (int)((pen + pos[i].x_offset) >> 6) + g->bitmap_left;
    const int gy = ascent - (int)(pos[i].y_offset >> 6) - g->bitmap_top;
    for (unsigned row = 0; row < bm.rows; row++) {
      const int y = gy + (int)row;
      if (y < 0 || y >= line) continue;
      const uint8_t* src = bm.buffer + (ptrdiff_t)row * bm.pitch;
      for (unsigned col = 0; col < bm.width; col++) {
        const int x = gx + (int)col;
        if (x < 0 || x >= canvas_w) continue;
        uint8_t* d = &canvas[((size_t)y * (size_t)canvas_w + (size_t)x) * 4];
        uint8_t b, gg, r, a;
        if (bm.pixel_mode == FT_PIXEL_MODE_BGRA) {
          b = src[col * 4], gg = src[col * 4 + 1], r = src[col * 4 + 2], a = src[col * 4 + 3];
        } else if (bm.pixel_mode == FT_PIXEL_MODE_GRAY) {
          a = src[col], r = gg = b = a;  // white coverage, premultiplied
        } else {
          continue;
        }
        // Source over, premultiplied.
        const int inv = 255 - a;
        d[0] = (uint8_t)(r + d[0] * inv / 255);
        d[1] = (uint8_t)(gg + d[1] * inv / 255);
        d[2] = (uint8_t)(b + d[2] * inv / 255);
        d[3] = (uint8_t)(a + d[3] * inv / 255);
      }
    }
    pen += pos[i].x_advance;
  }
  hb_buffer_destroy(buf);
  if (!ok) return 0;

  // Straight alpha: channel x 255 / alpha, capped.
  for (size_t i = 0; i < canvas.size(); i += 4) {
    const unsigned a = canvas[i + 3];
    if (a == 0 || a == 255) continue;
    for (int c = 0; c < 3; c++) {
      const unsigned v = canvas[i + c] * 255u / a;
      canvas[i + c] = (uint8_t)(v > 255 ? 255 : v);
    }
  }
  const int out_h = pixel_size;
  const int out_w = (int)std::lround((double)canvas_w * out_h / line);
  if (out_w < 1 || out_w > kMaxSide) return 0;
  uint8_t* pixels = static_cast<uint8_t*>(std::malloc((size_t)out_w * (size_t)out_h * 4));
  if (!pixels) return 0;
  resample_area(canvas.data(), canvas_w, 0, 0, canvas_w, line, out_w, out_h, pixels);
  out->width = out_w;
  out->height = out_h;
  out->pixels = pixels;
  return 1;
}

void module_reset() {
  reset_flag_sheet();
  set_font_path(nullptr);
}

}  // namespace vor_emoji

extern "C" {

int recomp_emoji_render_freetype(const char* text, size_t length, int pixel_size, RecompLauncherCEmojiImage* out) {
  return vor_emoji::render_freetype(text, length, pixel_size, out, nullptr);
}

const char* recomp_emoji_freetype_name(void) { return recomp_emoji_backend_available() ? "freetype" : "none"; }

}  // extern "C"
