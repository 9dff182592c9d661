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

// The high-resolution copy and the native-wide surface repeat every primitive
// after VRAM (the native-wide pass asks the widescreen backdrop gate whether
// to stretch it). Neither target exists yet: the scale stays 1 and no
// native-wide surface is made, so there is nothing more to draw. This is the
// one place where those passes join the drawing operations.
void passes_beyond_vram(const Primitive&) {}

// Same for one pixel of a line, drawn as a block into the other targets.
void line_pixel_beyond_vram(int, int, uint16_t) {}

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

// Bresenham walk from (x0, y0) to (x1, y1), both end points included;
// color_at(k) gives the colour of the k-th pixel. Pixels outside VRAM or the
// draw area are not written to VRAM but still reach the other targets.
template <class ColorAt>
void walk_line(int x0, int y0, int x1, int y1, ColorAt&& color_at) {
  const RasterTarget t = vram_target();
  const int dx = std::abs(x1 - x0), dy = std::abs(y1 - y0);
  const int sx = x0 < x1 ? 1 : -1, sy = y0 < y1 ? 1 : -1;
  int err = dx - dy;
  int x = x0, y = y0;
  for (int k = 0;; ++k) {
    const uint16_t c = color_at(k);
    put_flat(t, x, y, c);  // clips to VRAM and the draw area
    line_pixel_beyond_vram(x, y, c);
    if (x == x1 && y == y1) break;
    const int e2 = 2 * err;
    if (e2 >= -dy) {
      err -= dy;
      x += sx;
    }
    if (e2 <= dx) {
      err += dx;
      y += sy;
    }
  }
}

}  // namespace

void sw_draw_line(int x0, int y0, int x1, int y1, uint16_t color) {
  if (!s_sw.vram) return;
  walk_line(x0, y0, x1, y1, [color](int) { return color; });
}

void sw_draw_shaded_line(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1) {
  if (!s_sw.vram) return;
  const int n = std::max({std::abs(x1 - x0), std::abs(y1 - y0), 1});
  walk_line(x0, y0, x1, y1, [=](int k) {
    int out = 0;
    for (int shift = 0; shift <= 10; shift += 5) {
      const int a = (c0 >> shift) & 31, b = (c1 >> shift) & 31;
      out |= (a + k * (b - a) / n) << shift;  // division truncates toward zero
    }
    return static_cast<uint16_t>(out);
  });
}

}  // namespace sw_core
