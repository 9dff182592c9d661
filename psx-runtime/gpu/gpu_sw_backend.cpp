// The "software" renderer back end (SW_BACKEND): the table in effect until a
// selection is made. This file holds its state setters, the draw area, fills,
// copies, single-pixel and rectangle VRAM access and the display scan-outs,
// all on the authoritative VRAM array bound by init and repeated into the
// high-resolution copy, the native-wide surfaces with their slots, and the
// table itself. The drawing slots (triangles, rectangles, lines) are in
// sw_draw.cpp.
//
// [SECTION] State
// [SECTION] State setters
// [SECTION] Scale and high-resolution copy
// [SECTION] Fill and copy
// [SECTION] VRAM access and scan-out
// [SECTION] Native-wide surfaces
// [SECTION] Table
#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "psx-runtime/gpu/gpu.h"
#include "sw_internal.h"

sw_core::SwState sw_core::s_sw;
sw_core::SwTargets sw_core::s_tg;
void* (*sw_core::sw_target_alloc)(size_t bytes) = [](size_t bytes) { return std::calloc(bytes, 1); };

void sw_core::sw_targets_free() {
  std::free(s_tg.hr);
  s_tg.hr = nullptr;
  for (int i = 0; i < kWideSlots; ++i) {
    std::free(s_tg.wide_surf[i]);
    s_tg.wide_surf[i] = nullptr;
    s_tg.wide_base[i] = -1;
  }
  s_tg.wide_cur = nullptr;
}

uint16_t* sw_core::wide_surf_for(int base, bool create) {
  if (s_tg.wide_w < 1) return nullptr;
  for (int i = 0; i < kWideSlots; ++i)
    if (s_tg.wide_surf[i] && s_tg.wide_base[i] == base) return s_tg.wide_surf[i];
  if (!create) return nullptr;
  for (int i = 0; i < kWideSlots; ++i) {
    if (s_tg.wide_surf[i]) continue;
    const size_t s = static_cast<size_t>(s_tg.scale);
    s_tg.wide_surf[i] =
        static_cast<uint16_t*>(sw_target_alloc(s * s_tg.wide_w * 512 * s * sizeof(uint16_t)));
    if (s_tg.wide_surf[i]) s_tg.wide_base[i] = base;
    return s_tg.wide_surf[i];
  }
  return nullptr;
}

void sw_core::sw_renderer_reset() {
  sw_targets_free();
  s_sw = SwState{};
  s_tg = SwTargets{};
}

namespace {

// ---- [SECTION] State -----------------------------------------------------------

using sw_core::s_sw;
using sw_core::s_tg;

inline uint16_t* vram_row(int y) { return s_sw.vram + static_cast<size_t>(y & 511) * 1024; }

// Row r (0..hr_h-1) of the high-resolution copy.
inline uint16_t* hr_row(int r) { return s_tg.hr + static_cast<size_t>(r) * s_tg.hr_w; }

// The block of VRAM pixel (x, y), wrapped into VRAM, takes the value.
void hr_put_block(int x, int y, uint16_t value) {
  const int s = s_tg.scale;
  const int cx = (x & 1023) * s, cy = (y & 511) * s;
  for (int j = 0; j < s; ++j) sw_core::fill_pixels(hr_row(cy + j) + cx, s, value);
}

inline void mark_row(int y) {
  if (g_psx_vram_dirty_tracking) gpu_vram_dirty_mark_row_impl(static_cast<uint32_t>(y & 511));
}

// ---- [SECTION] State setters ----------------------------------------------------

// Binds VRAM and resets the drawing state. The GPU calls this on every reset
// and GP1(00h); the texture filter is the player's choice (set by the host
// after the first reset), so it is kept, as are the precise and perspective
// state and the texel limits.
void sw_renderer_init(uint16_t* vram) {
  const sw_core::SwState start{};
  s_sw.vram = vram;
  s_sw.clip_x1 = start.clip_x1;
  s_sw.clip_y1 = start.clip_y1;
  s_sw.clip_x2 = start.clip_x2;
  s_sw.clip_y2 = start.clip_y2;
  s_sw.semi_trans_enabled = start.semi_trans_enabled;
  s_sw.semi_trans_mode = start.semi_trans_mode;
  s_sw.mask_set_bit = start.mask_set_bit;
  s_sw.mask_check_bit = start.mask_check_bit;
  s_sw.tw_mask_x = s_sw.tw_mask_y = s_sw.tw_off_x = s_sw.tw_off_y = 0;
  s_sw.mod_r = start.mod_r;
  s_sw.mod_g = start.mod_g;
  s_sw.mod_b = start.mod_b;
  s_sw.raw_texture = start.raw_texture;
}

void sw_set_texture_filter(int on) { s_sw.texture_filter = on ? 1 : 0; }
int sw_texture_filter() { return s_sw.texture_filter; }

void sw_set_semi_transparency(int enabled, int mode) {
  s_sw.semi_trans_enabled = enabled;
  s_sw.semi_trans_mode = mode & 3;
}

void sw_set_mask_bits(int set_bit, int check_bit) {
  s_sw.mask_set_bit = set_bit;
  s_sw.mask_check_bit = check_bit;
}

void sw_set_texture_window(uint32_t raw) {
  s_sw.tw_mask_x = static_cast<uint8_t>(raw & 31);
  s_sw.tw_mask_y = static_cast<uint8_t>((raw >> 5) & 31);
  s_sw.tw_off_x = static_cast<uint8_t>((raw >> 10) & 31);
  s_sw.tw_off_y = static_cast<uint8_t>((raw >> 15) & 31);
}

void sw_set_color_modulation(int r, int g, int b, int raw) {
  s_sw.mod_r = static_cast<uint8_t>((r & 255) >> 3);
  s_sw.mod_g = static_cast<uint8_t>((g & 255) >> 3);
  s_sw.mod_b = static_cast<uint8_t>((b & 255) >> 3);
  s_sw.raw_texture = raw;
}

void sw_set_precise_triangle(int valid, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2,
                             int32_t y2) {
  s_sw.precise_valid = valid ? 1 : 0;
  s_sw.precise_x16[0] = x0;
  s_sw.precise_y16[0] = y0;
  s_sw.precise_x16[1] = x1;
  s_sw.precise_y16[1] = y1;
  s_sw.precise_x16[2] = x2;
  s_sw.precise_y16[2] = y2;
}

void sw_set_perspective_triangle(int valid, float q0, float q1, float q2) {
  s_sw.perspective_q[0] = q0;
  s_sw.perspective_q[1] = q1;
  s_sw.perspective_q[2] = q2;
  // A NaN weight fails the comparison and leaves the flag clear.
  s_sw.perspective_valid = (valid && q0 > 0.0f && q1 > 0.0f && q2 > 0.0f) ? 1 : 0;
  if (s_sw.perspective_valid) s_sw.perspective_triangles += 1;
}

void sw_set_draw_area(int x1, int y1, int x2, int y2) {
  s_sw.clip_x1 = std::clamp(x1, 0, 1023);
  s_sw.clip_y1 = std::clamp(y1, 0, 511);
  s_sw.clip_x2 = std::clamp(x2, 0, 1023);
  s_sw.clip_y2 = std::clamp(y2, 0, 511);
}

void sw_get_draw_area(int* x1, int* y1, int* x2, int* y2) {
  if (x1) *x1 = s_sw.clip_x1;
  if (y1) *y1 = s_sw.clip_y1;
  if (x2) *x2 = s_sw.clip_x2;
  if (y2) *y2 = s_sw.clip_y2;
}

// Coordinates arrive with the drawing offset applied.
void sw_set_draw_offset(int, int) {}

// ---- [SECTION] Scale and high-resolution copy -----------------------------------

// Every scale change drops the copy and the surfaces: they start again
// zero-filled (the surface size stays). A copy that cannot be allocated
// leaves scale 1, which the host reads back.
void sw_renderer_set_scale(int scale) {
  sw_core::sw_targets_free();
  s_tg.scale = std::clamp(scale, 1, 4);
  s_tg.hr_w = 1024;
  s_tg.hr_h = 512;
  if (scale < 2) return;
  const size_t s = static_cast<size_t>(s_tg.scale);
  s_tg.hr = static_cast<uint16_t*>(sw_core::sw_target_alloc(1024 * s * 512 * s * sizeof(uint16_t)));
  if (!s_tg.hr) {
    s_tg.scale = 1;
    return;
  }
  s_tg.hr_w = 1024 * s_tg.scale;
  s_tg.hr_h = 512 * s_tg.scale;
}

int sw_renderer_scale() { return s_tg.scale; }

// The whole copy from VRAM: each row of blocks is built once, then copied to
// its s rows (block by block when the row buffer cannot be had).
void hr_rebuild_from_vram() {
  const int s = s_tg.scale;
  uint16_t* line = static_cast<uint16_t*>(sw_core::sw_target_alloc(s_tg.hr_w * sizeof(uint16_t)));
  for (int y = 0; y < 512; ++y) {
    const uint16_t* src = vram_row(y);
    if (!line) {
      for (int x = 0; x < 1024; ++x) hr_put_block(x, y, src[x]);
      continue;
    }
    for (int x = 0; x < 1024; ++x) sw_core::fill_pixels(line + x * s, s, src[x]);
    for (int j = 0; j < s; ++j) std::memcpy(hr_row(y * s + j), line, s_tg.hr_w * sizeof(uint16_t));
  }
  std::free(line);
}

// ---- [SECTION] Fill and copy ------------------------------------------------------

void hr_fill(int x, int y, int w, int h, uint16_t color) {
  const int s = s_tg.scale;
  const int x0 = (x & 1023) * s, y0 = (y & 511) * s;
  for (int i = 0; i < s * h; ++i) {
    uint16_t* row = hr_row((y0 + i) % s_tg.hr_h);
    if (x0 + s * w <= s_tg.hr_w) {
      sw_core::fill_pixels(row + x0, s * w, color);
    } else {
      for (int k = 0; k < s * w; ++k) row[(x0 + k) % s_tg.hr_w] = color;
    }
  }
}

void sw_fill_rect(int x, int y, int w, int h, uint16_t color) {
  if (w <= 0 || h <= 0 || !s_sw.vram) return;
  const int x0 = x & 1023;
  for (int i = 0; i < h; ++i) {
    uint16_t* row = vram_row(y + i);
    if (x0 + w <= 1024) {
      sw_core::fill_pixels(row + x0, w, color);
    } else {
      for (int k = 0; k < w; ++k) row[(x + k) & 1023] = color;
    }
  }
  gpu_vram_dirty_mark_rect(x & 1023, y & 511, w, h);
  if (s_tg.hr) hr_fill(x, y, w, h, color);
}

// The copy's side of a VRAM copy: the source row's blocks, saved as the row
// is read (s rows of w blocks), go to the destination pixels that passed the
// mask test.
struct HrCopyRow {
  uint16_t* saved;  // s * s * w pixels, null without a copy
  int w;

  void save(int sx, int row) {
    const int s = s_tg.scale;
    for (int j = 0; j < s; ++j) {
      const uint16_t* src = hr_row((row & 511) * s + j);
      uint16_t* out = saved + static_cast<size_t>(j) * w * s;
      for (int i = 0; i < w; ++i) std::memcpy(out + i * s, src + ((sx + i) & 1023) * s, s * 2);
    }
  }
  void put(int i, int dx, int row, uint16_t set) {
    const int s = s_tg.scale;
    for (int j = 0; j < s; ++j) {
      const uint16_t* from = saved + (static_cast<size_t>(j) * w + i) * s;
      uint16_t* to = hr_row((row & 511) * s + j) + ((dx + i) & 1023) * s;
      for (int l = 0; l < s; ++l) to[l] = static_cast<uint16_t>(from[l] | set);
    }
  }
};

// A copy buffer that cannot be allocated leaves the copy stale under the
// destination until it is drawn again.
void sw_copy_rect(int sx, int sy, int dx, int dy, int w, int h) {
  if (w <= 0 || h <= 0 || !s_sw.vram) return;
  w = std::min(w, 1024);
  h = std::min(h, 512);
  uint16_t line[1024];
  const uint16_t set = s_sw.mask_set_bit ? 0x8000 : 0;
  HrCopyRow hr{nullptr, w};
  if (s_tg.hr) {
    const size_t s = static_cast<size_t>(s_tg.scale);
    hr.saved = static_cast<uint16_t*>(sw_core::sw_target_alloc(s * s * w * sizeof(uint16_t)));
  }
  for (int r = 0; r < h; ++r) {
    const uint16_t* src = vram_row(sy + r);
    for (int i = 0; i < w; ++i) line[i] = src[(sx + i) & 1023];
    if (hr.saved) hr.save(sx, sy + r);
    uint16_t* dst = vram_row(dy + r);
    for (int i = 0; i < w; ++i) {
      uint16_t& d = dst[(dx + i) & 1023];
      if (!s_sw.mask_check_bit || !(d & 0x8000)) {
        d = static_cast<uint16_t>(line[i] | set);
        if (hr.saved) hr.put(i, dx, dy + r, set);
      }
    }
    mark_row(dy + r);
  }
  std::free(hr.saved);
}

// ---- [SECTION] VRAM access and scan-out -------------------------------------------

void sw_vram_write(int x, int y, uint16_t value) {
  if (!s_sw.vram) return;
  vram_row(y)[x & 1023] = value;
  mark_row(y);
  if (s_tg.hr) hr_put_block(x, y, value);
}

uint16_t sw_vram_read(int x, int y) { return s_sw.vram ? vram_row(y)[x & 1023] : 0; }

// The copy follows pixel by pixel; the whole VRAM (a state load) rebuilds it.
void sw_vram_transfer_in(int x, int y, int w, int h, const uint16_t* src) {
  if (w <= 0 || h <= 0 || !src || !s_sw.vram) return;
  if (x == 0 && y == 0 && w == 1024 && h == 512) {
    std::memcpy(s_sw.vram, src, GPU_VRAM_BYTES);
    gpu_vram_dirty_mark_all();
    if (s_tg.hr) hr_rebuild_from_vram();
    return;
  }
  if (s_tg.hr) {
    const uint16_t* p = src;
    for (int j = 0; j < h; ++j)
      for (int k = 0; k < w; ++k) hr_put_block(x + k, y + j, *p++);
  }
  if ((y & 511) + h <= 512 && (x & 1023) + w <= 1024) {
    for (int j = 0; j < h; ++j) {
      std::memcpy(vram_row(y + j) + (x & 1023), src + static_cast<size_t>(j) * w,
                  static_cast<size_t>(w) * 2);
    }
    gpu_vram_dirty_mark_rect(x & 1023, y & 511, w, h);
    return;
  }
  for (int j = 0; j < h; ++j) {
    uint16_t* row = vram_row(y + j);
    for (int k = 0; k < w; ++k) row[(x + k) & 1023] = *src++;
    mark_row(y + j);
  }
}

void sw_vram_transfer_out(int x, int y, int w, int h, uint16_t* dst) {
  if (w <= 0 || h <= 0 || !dst || !s_sw.vram) return;
  if (x == 0 && y == 0 && w == 1024 && h == 512) {
    std::memcpy(dst, s_sw.vram, GPU_VRAM_BYTES);
    return;
  }
  if ((y & 511) + h <= 512 && (x & 1023) + w <= 1024) {
    for (int j = 0; j < h; ++j) {
      std::memcpy(dst + static_cast<size_t>(j) * w, vram_row(y + j) + (x & 1023),
                  static_cast<size_t>(w) * 2);
    }
    return;
  }
  for (int j = 0; j < h; ++j) {
    const uint16_t* row = vram_row(y + j);
    for (int k = 0; k < w; ++k) *dst++ = row[(x + k) & 1023];
  }
}

inline uint32_t expand5(uint32_t c) { return (c << 3) | (c >> 2); }

inline uint32_t to_argb(uint32_t p) {
  return 0xFF000000u | expand5(p & 31) << 16 | expand5((p >> 5) & 31) << 8 | expand5((p >> 10) & 31);
}

inline uint32_t* out_row(uint32_t* rgba, int stride, int i) {
  return reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(rgba) +
                                     static_cast<std::ptrdiff_t>(i) * stride);
}

inline int wrap(int v, int n) { return ((v % n) + n) % n; }

int sw_render_display(uint32_t* rgba, int stride, int x, int y, int w, int h) {
  if (w < 1 || h < 1 || !rgba || !s_sw.vram) return 0;
  for (int i = 0; i < h; ++i) {
    uint32_t* out = out_row(rgba, stride, i);
    const uint16_t* row = vram_row(y + i);
    for (int j = 0; j < w; ++j) out[j] = to_argb(row[(x + j) & 1023]);
  }
  return w * h;
}

// The display area at the internal scale (w*s by h*s), wrapping in the copy;
// without a copy the 1x scan-out.
int sw_render_display_hires(uint32_t* rgba, int stride, int x, int y, int w, int h) {
  if (!s_tg.hr || s_tg.scale < 2) return sw_render_display(rgba, stride, x, y, w, h);
  const int s = s_tg.scale, ow = w * s, oh = h * s;
  if (ow < 1 || oh < 1 || !rgba) return 0;
  const int x0 = wrap(x * s, s_tg.hr_w);
  for (int i = 0; i < oh; ++i) {
    uint32_t* out = out_row(rgba, stride, i);
    const uint16_t* row = hr_row(wrap(y * s + i, s_tg.hr_h));
    for (int j = 0, c = x0; j < ow; ++j) {
      out[j] = to_argb(row[c]);
      if (++c == s_tg.hr_w) c = 0;
    }
  }
  return ow * oh;
}

// ---- [SECTION] Native-wide surfaces ------------------------------------------------

// A width below 1 turns the surfaces off; the same width only changes the
// margin; any other width drops the surfaces (they start again zero-filled).
void sw_wide_configure(int width, int margin) {
  if (width >= 1 && width == s_tg.wide_w) {
    s_tg.wide_off = margin;
    return;
  }
  for (int i = 0; i < sw_core::kWideSlots; ++i) {
    std::free(s_tg.wide_surf[i]);
    s_tg.wide_surf[i] = nullptr;
    s_tg.wide_base[i] = -1;
  }
  s_tg.wide_cur = nullptr;
  s_tg.wide_w = width < 1 ? 0 : width;
  s_tg.wide_off = width < 1 ? 0 : margin;
}

void sw_wide_set_target(int base) {
  s_tg.wide_cur = sw_core::wide_surf_for(base, true);
  s_tg.wide_cur_base = base;
}

void sw_wide_disable_target() { s_tg.wide_cur = nullptr; }

// Rows y..y+h-1 of a surface, scaled and limited to it, over the given columns.
void wide_fill_rows(uint16_t* surf, int y, int h, int col, int count, uint16_t color) {
  const int s = s_tg.scale, w = s * s_tg.wide_w;
  const int first = std::max(0, y * s), end = std::min((y + h) * s, 512 * s);
  for (int r = first; r < end; ++r)
    sw_core::fill_pixels(surf + static_cast<size_t>(r) * w + col, count, color);
}

void sw_wide_clear(int base, int y, int h, uint16_t color) {
  uint16_t* surf = sw_core::wide_surf_for(base, true);
  if (surf) wide_fill_rows(surf, y, h, 0, s_tg.scale * s_tg.wide_w, color);
}

// Only margins narrower than half the surface: flag bit 0 the left one, bit 1 the right.
void sw_wide_clear_margins(int base, int y, int h, uint16_t color, int flags) {
  const int m = s_tg.scale * s_tg.wide_off, w = s_tg.scale * s_tg.wide_w;
  if (m <= 0 || 2 * m >= w) return;
  uint16_t* surf = sw_core::wide_surf_for(base, true);
  if (!surf) return;
  if (flags & 1) wide_fill_rows(surf, y, h, 0, m, color);
  if (flags & 2) wide_fill_rows(surf, y, h, w - m, m, color);
}

// Rows y*s .. (y+h)*s-1 of the surface of base (each clamped to the
// surface), s*wide_w pixels wide; never makes a surface.
int sw_render_wide_display(uint32_t* rgba, int stride, int base, int y, int h) {
  const uint16_t* surf = sw_core::wide_surf_for(base, false);
  if (!surf || s_tg.wide_w <= 0 || !rgba || h < 1) return 0;
  const int s = s_tg.scale, w = s * s_tg.wide_w;
  for (int i = 0; i < h * s; ++i) {
    const uint16_t* row = surf + static_cast<size_t>(std::clamp(y * s + i, 0, 512 * s - 1)) * w;
    uint32_t* out = out_row(rgba, stride, i);
    for (int j = 0; j < w; ++j) out[j] = to_argb(row[j]);
  }
  return w * s * h;
}

// The whole surface of base, rows without gaps; 0 when it does not fit.
int sw_wide_dump_full(uint32_t* rgba, int capacity, int* out_w, int* out_h, int base) {
  const uint16_t* surf = sw_core::wide_surf_for(base, false);
  const int s = s_tg.scale;
  if (!surf || s_tg.wide_w <= 0 || !rgba || capacity < s_tg.wide_w * s * s * 512) return 0;
  const int w = s * s_tg.wide_w, h = 512 * s;
  for (int i = 0; i < w * h; ++i) rgba[i] = to_argb(surf[i]);
  if (out_w) *out_w = w;
  if (out_h) *out_h = h;
  return w * h;
}

}  // namespace

// ---- [SECTION] Table ----------------------------------------------------------------

extern "C" const GpuRendererBackend SW_BACKEND = {
    "software",
    sw_renderer_init,
    sw_renderer_set_scale,
    sw_renderer_scale,
    sw_set_texture_filter,
    sw_texture_filter,
    sw_set_semi_transparency,
    sw_set_mask_bits,
    sw_set_texture_window,
    sw_set_color_modulation,
    sw_set_precise_triangle,
    sw_set_perspective_triangle,
    sw_fill_rect,
    sw_copy_rect,
    sw_core::sw_draw_flat_triangle,
    sw_core::sw_draw_gouraud_triangle,
    sw_core::sw_draw_textured_triangle,
    sw_core::sw_draw_shaded_textured_triangle,
    sw_core::sw_draw_flat_rect,
    sw_core::sw_draw_textured_rect,
    sw_core::sw_draw_textured_rect_scaled,
    sw_core::sw_draw_line,
    sw_core::sw_draw_shaded_line,
    sw_render_display,
    sw_render_display_hires,
    sw_vram_write,
    sw_vram_read,
    sw_vram_transfer_in,
    sw_vram_transfer_out,
    sw_set_draw_area,
    sw_get_draw_area,
    sw_set_draw_offset,
    sw_wide_configure,
    sw_wide_set_target,
    sw_wide_disable_target,
    sw_wide_clear,
    sw_wide_clear_margins,
    sw_render_wide_display,
    sw_wide_dump_full,
};

extern "C" uint32_t sw_perspective_triangle_count(void) { return s_sw.perspective_triangles; }
