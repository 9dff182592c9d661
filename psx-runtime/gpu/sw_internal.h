// State and rasterising routines shared by the software back end's files: the
// state record the slot setters fill, the drawing target, and the routines
// that draw one primitive into a target. Not part of the public interface:
// other back ends reach the software drawing through SW_BACKEND.
#pragma once

#include <cstddef>
#include <cstdint>

#include "psx-runtime/gpu/gpu.h"

namespace sw_core {

// The software back end's drawing state; the member initialisers are the
// start-up values. init resets the drawing state but keeps the texture filter
// (the player's setting), the precise and perspective state and the limits.
struct SwState {
  uint16_t* vram = nullptr;
  int clip_x1 = 0, clip_y1 = 0, clip_x2 = 1023, clip_y2 = 511;  // draw area, inclusive
  int semi_trans_enabled = 0;
  int semi_trans_mode = 0;
  int mask_set_bit = 0, mask_check_bit = 0;
  uint8_t tw_mask_x = 0, tw_mask_y = 0, tw_off_x = 0, tw_off_y = 0;  // units of 8 texels
  uint8_t mod_r = 16, mod_g = 16, mod_b = 16;                        // 0..31, 16 neutral
  int raw_texture = 0;
  int texture_filter = 0;  // 0 nearest, 1 bilinear
  int precise_valid = 0;
  int32_t precise_x16[3] = {}, precise_y16[3] = {};
  int perspective_valid = 0;
  float perspective_q[3] = {};
  uint32_t perspective_triangles = 0;
  int uv_lim[4] = {0, 0, 255, 255};  // u low, v low, u high, v high
};

extern SwState s_sw;

// Returns the whole record to its start-up values with no VRAM bound (tests;
// the GPU itself only ever calls init).
void sw_renderer_reset();

// A drawing target: VRAM, the high-resolution copy or a native-wide surface.
// Clip bounds are inclusive, in the target's pixels.
struct RasterTarget {
  uint16_t* pixels;
  int width, height;
  int scale;
  int clip_x1, clip_y1, clip_x2, clip_y2;
  bool is_vram;  // only VRAM marks dirty rows
};

RasterTarget vram_target();

// ---- Targets beyond VRAM ----
// The high-resolution copy of VRAM (scale s: VRAM pixel (x, y) is the s-by-s
// block at (s*x, s*y)) and up to four native-wide surfaces, each belonging to
// the frame buffer whose displayed area starts at its base x and wider than
// it by a margin on each side (s*wide_w by 512*s pixels). Both follow VRAM;
// VRAM stays authoritative. The member initialisers are the start-up values.
constexpr int kWideSlots = 4;
struct SwTargets {
  uint16_t* hr = nullptr;  // the copy, hr_w by hr_h, or null
  int scale = 1;           // 1..4
  int hr_w = 1024, hr_h = 512;
  int wide_w = 0, wide_off = 0;  // surface width and margin per side, native pixels
  uint16_t* wide_surf[kWideSlots] = {};
  int wide_base[kWideSlots] = {-1, -1, -1, -1};
  uint16_t* wide_cur = nullptr;  // the surface drawn into, or null
  int wide_cur_base = 0;
};

extern SwTargets s_tg;

// Zero-filled storage of the copy, the surfaces and the copy's row buffers
// (released with std::free); tests replace it to refuse allocations.
extern void* (*sw_target_alloc)(size_t bytes);
// Frees the copy and every surface; the scale and the surface size stay.
void sw_targets_free();
// The surface of a base x: searched in slot order, made in the first empty
// slot when create is set; null without a width, when all four slots belong
// to other bases (surfaces are never evicted) or when the allocation fails.
uint16_t* wide_surf_for(int base, bool create);

// n pixels of one value from p on, eight bytes at a time where possible.
inline void fill_pixels(uint16_t* p, int n, uint16_t value) {
  for (; n > 0 && (reinterpret_cast<uintptr_t>(p) & 7) != 0; --n) *p++ = value;
  const uint64_t four = value * 0x0001000100010001ull;
  for (; n >= 4; n -= 4, p += 4) __builtin_memcpy(p, &four, 8);
  for (; n > 0; --n) *p++ = value;
}

// Texture source of a textured primitive: the page word (bits 0-3 x in units
// of 64, bit 4 y 256, bits 7-8 depth) and the CLUT position.
struct TexSource {
  int page;
  int clut_x, clut_y;
};

// A vertex of a triangle: integer position, texture coordinates and a colour
// (15-bit for Gouraud, 24-bit for shaded-textured triangles).
struct Vertex {
  int x, y;
  int u, v;
  uint32_t color;
};

// ---- Texture and colour helpers ----
uint16_t texel_fetch(int u, int v, int page, int clut_x, int clut_y);
uint16_t texel_fetch_bilinear(float u, float v, int page, int clut_x, int clut_y);
uint16_t blend_pixels(uint16_t back, uint16_t front, int mode);
// t * m for a 5-bit channel t and factor m (16 leaves t unchanged), saturated at 31.
int modulate_channel(int t, int m);
// Bilinear texel limits of a triangle from its integer vertices into s_sw.uv_lim.
void sw_tri_uv_limits(const Vertex v[3]);
// Bilinear texel limits of a rectangle's texture ranges a_u..b_u, a_v..b_v.
void sw_rect_uv_limits(int a_u, int b_u, int a_v, int b_v);

// ---- Pixel writes ----
// One untextured pixel through the write rule (clip, mask check, blend, set bit, dirty row).
void put_flat(const RasterTarget& t, int x, int y, uint16_t color);
// One textured pixel: a transparent texel is skipped, the rest modulated by
// (r, g, b) unless raw, and blended only when the texel's bit 15 is set.
void put_textured(const RasterTarget& t, int x, int y, uint16_t texel, int r, int g, int b,
                  int raw);

// ---- Rasterising routines ----
void raster_flat_triangle(const RasterTarget& t, const Vertex v[3], uint16_t color);
void raster_gouraud_triangle(const RasterTarget& t, const Vertex v[3]);
void raster_textured_triangle(const RasterTarget& t, const Vertex v[3], const TexSource& tex,
                              int perspective, const float q[3]);
void raster_shaded_textured_triangle(const RasterTarget& t, const Vertex v[3], const TexSource& tex,
                                     int raw, int perspective, const float q[3]);
void raster_flat_rect(const RasterTarget& t, int x, int y, int w, int h, uint16_t color);
void raster_textured_rect(const RasterTarget& t, int x, int y, int w, int h, int u, int v,
                          const TexSource& tex);
void raster_textured_rect_scaled(const RasterTarget& t, int x, int y, int w, int h, int u0, int v0,
                                 int u1, int v1, const TexSource& tex);

// ---- Drawing slots of SW_BACKEND (sw_draw.cpp) ----
void sw_draw_flat_triangle(int x0, int y0, int x1, int y1, int x2, int y2, uint16_t color);
void sw_draw_gouraud_triangle(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1, int x2,
                              int y2, uint16_t c2);
void sw_draw_textured_triangle(int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1,
                               int x2, int y2, int u2, int v2, int clut_x, int clut_y, int texpage);
void sw_draw_shaded_textured_triangle(int x0, int y0, int u0, int v0, uint32_t c0, int x1, int y1,
                                      int u1, int v1, uint32_t c1, int x2, int y2, int u2, int v2,
                                      uint32_t c2, int clut_x, int clut_y, int texpage, int raw);
void sw_draw_flat_rect(int x, int y, int w, int h, uint16_t color);
void sw_draw_textured_rect(int x, int y, int w, int h, int u, int v, int clut_x, int clut_y,
                           int texpage);
void sw_draw_textured_rect_scaled(int x, int y, int w, int h, int u0, int v0, int u1, int v1,
                                  int clut_x, int clut_y, int texpage);
void sw_draw_line(int x0, int y0, int x1, int y1, uint16_t color);
void sw_draw_shaded_line(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1);

}  // namespace sw_core
