// The "software" renderer back end (SW_BACKEND): the table in effect until a
// selection is made. This file holds its state setters, the draw area, fills,
// copies, single-pixel and rectangle VRAM access and the 1x display scan-out,
// all on the authoritative VRAM array bound by init, and the table itself. The
// drawing slots (triangles, rectangles, lines) are in sw_draw.cpp.
//
// [SECTION] State
// [SECTION] State setters
// [SECTION] Fill and copy
// [SECTION] VRAM access and scan-out
// [SECTION] Table
#include <algorithm>
#include <cstddef>
#include <cstring>

#include "psx-runtime/gpu/gpu.h"
#include "sw_internal.h"

sw_core::SwState sw_core::s_sw;

void sw_core::sw_renderer_reset() { s_sw = SwState{}; }

namespace {

// ---- [SECTION] State -----------------------------------------------------------

using sw_core::s_sw;

inline uint16_t* vram_row(int y) { return s_sw.vram + static_cast<size_t>(y & 511) * 1024; }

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

// Without a high-resolution copy the factor in effect stays 1.
void sw_renderer_set_scale(int) {}
int sw_renderer_scale() { return 1; }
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

// ---- [SECTION] Fill and copy ------------------------------------------------------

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
}

void sw_copy_rect(int sx, int sy, int dx, int dy, int w, int h) {
  if (w <= 0 || h <= 0 || !s_sw.vram) return;
  w = std::min(w, 1024);
  h = std::min(h, 512);
  uint16_t line[1024];
  const uint16_t set = s_sw.mask_set_bit ? 0x8000 : 0;
  for (int r = 0; r < h; ++r) {
    const uint16_t* src = vram_row(sy + r);
    for (int i = 0; i < w; ++i) line[i] = src[(sx + i) & 1023];
    uint16_t* dst = vram_row(dy + r);
    for (int i = 0; i < w; ++i) {
      uint16_t& d = dst[(dx + i) & 1023];
      if (!s_sw.mask_check_bit || !(d & 0x8000)) d = static_cast<uint16_t>(line[i] | set);
    }
    mark_row(dy + r);
  }
}

// ---- [SECTION] VRAM access and scan-out -------------------------------------------

void sw_vram_write(int x, int y, uint16_t value) {
  if (!s_sw.vram) return;
  vram_row(y)[x & 1023] = value;
  mark_row(y);
}

uint16_t sw_vram_read(int x, int y) { return s_sw.vram ? vram_row(y)[x & 1023] : 0; }

void sw_vram_transfer_in(int x, int y, int w, int h, const uint16_t* src) {
  if (w <= 0 || h <= 0 || !src || !s_sw.vram) return;
  if (x == 0 && y == 0 && w == 1024 && h == 512) {
    std::memcpy(s_sw.vram, src, GPU_VRAM_BYTES);
    gpu_vram_dirty_mark_all();
    return;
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

int sw_render_display(uint32_t* rgba, int stride, int x, int y, int w, int h) {
  if (w < 1 || h < 1 || !rgba || !s_sw.vram) return 0;
  for (int i = 0; i < h; ++i) {
    uint32_t* out = reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(rgba) +
                                                static_cast<std::ptrdiff_t>(i) * stride);
    const uint16_t* row = vram_row(y + i);
    for (int j = 0; j < w; ++j) {
      const uint32_t p = row[(x + j) & 1023];
      out[j] = 0xFF000000u | expand5(p & 31) << 16 | expand5((p >> 5) & 31) << 8 |
               expand5((p >> 10) & 31);
    }
  }
  return w * h;
}

// At scale 1 (no high-resolution copy) the same as the 1x scan-out.
int sw_render_display_hires(uint32_t* rgba, int stride, int x, int y, int w, int h) {
  return sw_render_display(rgba, stride, x, y, w, h);
}

// No native-wide surface exists without the high-resolution copy.
int sw_render_wide_display(uint32_t*, int, int, int, int) { return 0; }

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
    nullptr,  // wide_configure
    nullptr,  // wide_set_target
    nullptr,  // wide_disable_target
    nullptr,  // wide_clear
    nullptr,  // wide_clear_margins
    sw_render_wide_display,
    nullptr,  // wide_dump_full
};

extern "C" uint32_t sw_perspective_triangle_count(void) { return s_sw.perspective_triangles; }
