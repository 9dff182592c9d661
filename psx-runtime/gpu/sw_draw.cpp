// Drawing slots of the software back end (triangles, rectangles, lines): each
// draws its primitive into VRAM through the rasteriser (sw_raster.cpp), then
// hands it to the passes beyond VRAM, then (triangles) consumes the precise
// and perspective flags. Reached through SW_BACKEND from the GP0 execution.
//
// [SECTION] Passes beyond VRAM
// [SECTION] Triangles
// [SECTION] Rectangles
// [SECTION] Lines
#include <algorithm>
#include <cstdlib>

#include "psx-runtime/gpu/gpu_line_walk.h"
#include "psx-runtime/gpu/gpu_ws.h"
#include "sw_internal.h"

namespace sw_core {

RasterTarget vram_target() {
  return {s_sw.vram,    GPU_VRAM_WIDTH, GPU_VRAM_HEIGHT, 1,   s_sw.clip_x1,
          s_sw.clip_y1, s_sw.clip_x2,   s_sw.clip_y2,    true};
}

namespace {

// ---- [SECTION] Passes beyond VRAM -----------------------------------------------

enum class PrimKind {
  kFlatTriangle,
  kGouraudTriangle,
  kTexturedTriangle,
  kShadedTexturedTriangle,
  kFlatRect,
  kTexturedRect,
  kTexturedRectScaled,
};

// One drawing operation as received, for the passes that repeat it elsewhere.
struct Primitive {
  PrimKind kind;
  Vertex v[3] = {};
  int x = 0, y = 0, w = 0, h = 0, u0 = 0, v0 = 0, u1 = 0, v1 = 0;
  uint16_t color = 0;
  TexSource tex = {};
  int raw = 0;
};

// The copy's target: the draw area scaled, each edge pixel a whole block.
RasterTarget hr_target() {
  const int s = s_tg.scale;
  return {s_tg.hr,           s_tg.hr_w,         s_tg.hr_h, s, s * s_sw.clip_x1, s * s_sw.clip_y1,
          s * s_sw.clip_x2 + s - 1, s * s_sw.clip_y2 + s - 1, false};
}

// The current surface's target: the draw area's rows, the whole width.
RasterTarget wide_target() {
  const int s = s_tg.scale;
  return {s_tg.wide_cur, s * s_tg.wide_w, 512 * s, s, 0, s * s_sw.clip_y1, s * s_tg.wide_w - 1,
          s * s_sw.clip_y2 + s - 1, false};
}

// s times a 16.16 coordinate, rounded half away from zero.
int scaled_precise(int s, int32_t v16) {
  const int64_t p = static_cast<int64_t>(s) * v16;
  return p >= 0 ? static_cast<int>((p + 0x8000) >> 16) : -static_cast<int>((0x8000 - p) >> 16);
}

void draw_triangle_into(const RasterTarget& t, const Primitive& p, const Vertex v[3]) {
  switch (p.kind) {
    case PrimKind::kFlatTriangle:
      raster_flat_triangle(t, v, v[0].color);
      break;
    case PrimKind::kGouraudTriangle:
      raster_gouraud_triangle(t, v);
      break;
    case PrimKind::kTexturedTriangle:
      raster_textured_triangle(t, v, p.tex, s_sw.perspective_valid, s_sw.perspective_q);
      break;
    default:
      raster_shaded_textured_triangle(t, v, p.tex, p.raw, s_sw.perspective_valid,
                                      s_sw.perspective_q);
      break;
  }
}

bool is_triangle(PrimKind k) {
  return k == PrimKind::kFlatTriangle || k == PrimKind::kGouraudTriangle ||
         k == PrimKind::kTexturedTriangle || k == PrimKind::kShadedTexturedTriangle;
}

// Copy: every coordinate s times larger; texture arguments unchanged, so
// textured rectangles repeat each texel in s-by-s blocks.
void hr_pass(const Primitive& p) {
  const RasterTarget t = hr_target();
  const int s = s_tg.scale;
  if (is_triangle(p.kind)) {
    Vertex v[3] = {p.v[0], p.v[1], p.v[2]};
    for (int i = 0; i < 3; ++i) {
      v[i].x = s_sw.precise_valid ? scaled_precise(s, s_sw.precise_x16[i]) : s * p.v[i].x;
      v[i].y = s_sw.precise_valid ? scaled_precise(s, s_sw.precise_y16[i]) : s * p.v[i].y;
    }
    draw_triangle_into(t, p, v);
    return;
  }
  const int x = s * p.x, y = s * p.y, w = s * p.w, h = s * p.h;
  if (p.kind == PrimKind::kFlatRect)
    raster_flat_rect(t, x, y, w, h, p.color);
  else if (p.kind == PrimKind::kTexturedRect)
    raster_textured_rect(t, x, y, w, h, p.u0, p.v0, p.tex);
  else
    raster_textured_rect_scaled(t, x, y, w, h, p.u0, p.v0, p.u1, p.v1, p.tex);
}

// Backdrop stretch about the native window's centre: factor f, centre c.
struct Stretch {
  bool on = false;
  float f = 1.0f, c = 0.0f;
  int apply(int x) const {
    if (!on) return x;
    const float v = (static_cast<float>(x) - c) * f + c;
    return static_cast<int>(v + (v < 0.0f ? -0.5f : 0.5f));
  }
};

Stretch backdrop_stretch(int n) {
  Stretch st;
  if (!g_ws_bd_stretch_on || s_tg.wide_w <= 0 || n <= 0 || !gpu_ws::ws_backdrop_gate()) return st;
  st.on = true;
  st.f = g_ws_bd_stretch_pct > 0 ? static_cast<float>(g_ws_bd_stretch_pct) / 100.0f
                                 : static_cast<float>(s_tg.wide_w) / static_cast<float>(n);
  st.c = static_cast<float>(s_tg.wide_cur_base) + static_cast<float>(n) * 0.5f;
  return st;
}

// Surface: x moved by the margin less the base (backdrops stretched about the
// window's centre first), every coordinate s times larger.
void wide_pass(const Primitive& p) {
  const RasterTarget t = wide_target();
  const int s = s_tg.scale;
  const int base = s_tg.wide_cur_base;
  const int shift = s_tg.wide_off - base;
  const int n = s_tg.wide_w - 2 * s_tg.wide_off;
  if (is_triangle(p.kind)) {
    Vertex v[3] = {p.v[0], p.v[1], p.v[2]};
    if (s_sw.precise_valid) {
      for (int i = 0; i < 3; ++i) {
        v[i].x = scaled_precise(s, s_sw.precise_x16[i]) + s * shift;
        v[i].y = scaled_precise(s, s_sw.precise_y16[i]);
      }
    } else {
      const Stretch st = backdrop_stretch(n);
      for (int i = 0; i < 3; ++i) {
        v[i].x = s * (st.apply(p.v[i].x) + shift);
        v[i].y = s * p.v[i].y;
      }
    }
    draw_triangle_into(t, p, v);
    return;
  }
  const int y = s * p.y, h = s * p.h;
  if (p.kind == PrimKind::kFlatRect && n > 0 && p.x <= base && p.x + p.w - base >= n) {
    raster_flat_rect(t, 0, y, s * s_tg.wide_w, h, p.color);  // spans the window: the whole width
    return;
  }
  const Stretch st = backdrop_stretch(n);
  const int x1 = st.apply(p.x), x2 = st.apply(p.x + p.w);
  const int x = s * (x1 + shift), w = s * (x2 - x1);
  if (p.kind == PrimKind::kFlatRect) {
    raster_flat_rect(t, x, y, w, h, p.color);
  } else if (p.kind == PrimKind::kTexturedRect) {
    if (st.on)
      raster_textured_rect_scaled(t, x, y, w, h, p.u0, p.v0, p.u0 + p.w, p.v0 + p.h, p.tex);
    else
      raster_textured_rect(t, x, y, w, h, p.u0, p.v0, p.tex);
  } else {
    raster_textured_rect_scaled(t, x, y, w, h, p.u0, p.v0, p.u1, p.v1, p.tex);
  }
}

// The copy and the current native-wide surface repeat every triangle and
// rectangle after VRAM, with the same rasterising routines.
void passes_beyond_vram(const Primitive& p) {
  if (s_tg.hr) hr_pass(p);
  if (s_tg.wide_cur) wide_pass(p);
}

// One pixel of a line as an s-by-s block into the copy and the surface,
// with the pixel write rule (clip, mask, blend) on each block pixel.
void put_block(const RasterTarget& t, int x, int y, uint16_t color) {
  const int s = t.scale;
  for (int j = 0; j < s; ++j)
    for (int i = 0; i < s; ++i) put_flat(t, s * x + i, s * y + j, color);
}

void line_pixel_beyond_vram(int x, int y, uint16_t color) {
  if (s_tg.hr) put_block(hr_target(), x, y, color);
  if (s_tg.wide_cur && s_tg.scale >= 1)
    put_block(wide_target(), x + s_tg.wide_off - s_tg.wide_cur_base, y, color);
}

// The precise and perspective flags hold for one triangle, drawn or not.
void end_triangle() {
  s_sw.precise_valid = 0;
  s_sw.perspective_valid = 0;
}

// Three integer vertices on one line: a textured triangle is dropped.
bool collinear(const Vertex v[3]) {
  return (static_cast<int64_t>(v[1].x) - v[0].x) * (v[2].y - v[0].y) ==
         (static_cast<int64_t>(v[2].x) - v[0].x) * (v[1].y - v[0].y);
}

}  // namespace

// ---- [SECTION] Triangles -----------------------------------------------------------

void sw_draw_flat_triangle(int x0, int y0, int x1, int y1, int x2, int y2, uint16_t color) {
  const Primitive p = {PrimKind::kFlatTriangle,
                       {{x0, y0, 0, 0, color}, {x1, y1, 0, 0, color}, {x2, y2, 0, 0, color}}};
  if (s_sw.vram) {
    raster_flat_triangle(vram_target(), p.v, color);
    passes_beyond_vram(p);
  }
  end_triangle();
}

void sw_draw_gouraud_triangle(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1, int x2,
                              int y2, uint16_t c2) {
  const Primitive p = {PrimKind::kGouraudTriangle,
                       {{x0, y0, 0, 0, c0}, {x1, y1, 0, 0, c1}, {x2, y2, 0, 0, c2}}};
  if (s_sw.vram) {
    raster_gouraud_triangle(vram_target(), p.v);
    passes_beyond_vram(p);
  }
  end_triangle();
}

void sw_draw_textured_triangle(int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1,
                               int x2, int y2, int u2, int v2, int clut_x, int clut_y,
                               int texpage) {
  Primitive p = {PrimKind::kTexturedTriangle,
                 {{x0, y0, u0, v0, 0}, {x1, y1, u1, v1, 0}, {x2, y2, u2, v2, 0}}};
  p.tex = {texpage, clut_x, clut_y};
  if (s_sw.vram && !collinear(p.v)) {
    if (s_sw.texture_filter) sw_tri_uv_limits(p.v);
    raster_textured_triangle(vram_target(), p.v, p.tex, s_sw.perspective_valid, s_sw.perspective_q);
    passes_beyond_vram(p);
  }
  end_triangle();
}

void sw_draw_shaded_textured_triangle(int x0, int y0, int u0, int v0, uint32_t c0, int x1, int y1,
                                      int u1, int v1, uint32_t c1, int x2, int y2, int u2, int v2,
                                      uint32_t c2, int clut_x, int clut_y, int texpage, int raw) {
  Primitive p = {PrimKind::kShadedTexturedTriangle,
                 {{x0, y0, u0, v0, c0}, {x1, y1, u1, v1, c1}, {x2, y2, u2, v2, c2}}};
  p.tex = {texpage, clut_x, clut_y};
  p.raw = raw;
  if (s_sw.vram && !collinear(p.v)) {
    if (s_sw.texture_filter) sw_tri_uv_limits(p.v);
    raster_shaded_textured_triangle(vram_target(), p.v, p.tex, raw, s_sw.perspective_valid,
                                    s_sw.perspective_q);
    passes_beyond_vram(p);
  }
  end_triangle();
}

// ---- [SECTION] Rectangles ----------------------------------------------------------

void sw_draw_flat_rect(int x, int y, int w, int h, uint16_t color) {
  if (!s_sw.vram) return;
  Primitive p = {PrimKind::kFlatRect};
  p.x = x, p.y = y, p.w = w, p.h = h, p.color = color;
  raster_flat_rect(vram_target(), x, y, w, h, color);
  passes_beyond_vram(p);
}

void sw_draw_textured_rect(int x, int y, int w, int h, int u, int v, int clut_x, int clut_y,
                           int texpage) {
  if (!s_sw.vram) return;
  Primitive p = {PrimKind::kTexturedRect};
  p.x = x, p.y = y, p.w = w, p.h = h, p.u0 = u, p.v0 = v;
  p.tex = {texpage, clut_x, clut_y};
  if (s_sw.texture_filter) sw_rect_uv_limits(u, u + w, v, v + h);
  raster_textured_rect(vram_target(), x, y, w, h, u, v, p.tex);
  passes_beyond_vram(p);
}

void sw_draw_textured_rect_scaled(int x, int y, int w, int h, int u0, int v0, int u1, int v1,
                                  int clut_x, int clut_y, int texpage) {
  if (!s_sw.vram) return;
  Primitive p = {PrimKind::kTexturedRectScaled};
  p.x = x, p.y = y, p.w = w, p.h = h, p.u0 = u0, p.v0 = v0, p.u1 = u1, p.v1 = v1;
  p.tex = {texpage, clut_x, clut_y};
  if (s_sw.texture_filter) sw_rect_uv_limits(u0, u1, v0, v1);
  raster_textured_rect_scaled(vram_target(), x, y, w, h, u0, v0, u1, v1, p.tex);
  passes_beyond_vram(p);
}

// ---- [SECTION] Lines -----------------------------------------------------------------

namespace {

// Both end points included (gpu_line_walk.h); pixels outside VRAM or the draw
// area are not written to VRAM but still reach the other targets.
template <class ColorAt>
void walk_line(int x0, int y0, int x1, int y1, ColorAt&& color_at) {
  const RasterTarget t = vram_target();
  gpu_line::walk(x0, y0, x1, y1, [&](int x, int y, int k) {
    const uint16_t c = color_at(k);
    put_flat(t, x, y, c);  // clips to VRAM and the draw area
    line_pixel_beyond_vram(x, y, c);
  });
}

}  // namespace

void sw_draw_line(int x0, int y0, int x1, int y1, uint16_t color) {
  if (!s_sw.vram) return;
  walk_line(x0, y0, x1, y1, [color](int) { return color; });
}

void sw_draw_shaded_line(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1) {
  if (!s_sw.vram) return;
  walk_line(x0, y0, x1, y1, [=](int k) { return gpu_line::shaded_color(c0, c1, k, x0, y0, x1, y1); });
}

}  // namespace sw_core
