// GP0 drawing commands (opcodes 0x20 to 0x7F): decodes polygons, lines,
// rectangles and sprites from gp0_cmd_buf, rejects oversized primitives,
// adds the drawing offset, culls against the drawing area and hands each
// primitive to the renderer dispatch. The widescreen transforms sit at fixed
// points of this pipeline; with no widescreen engine present they are the
// identity (no HUD shift, the drawing area is its own host range).
//
// [SECTION] Decoding helpers
// [SECTION] Polygons
// [SECTION] Lines
// [SECTION] Rectangles and sprites
#include <algorithm>
#include <cstdlib>

#include "psx-runtime/gpu/gpu.h"
#include "psx-runtime/gpu/gpu_internal.h"

using namespace gpu_core;

namespace {

// ---- [SECTION] Decoding helpers ------------------------------------------------

inline int32_t vx(uint32_t word) { return sign_extend11(word); }
inline int32_t vy(uint32_t word) { return sign_extend11(word >> 16); }
inline int tex_u(uint32_t word) { return static_cast<int>(word & 0xFF); }
inline int tex_v(uint32_t word) { return static_cast<int>((word >> 8) & 0xFF); }
inline int clut_x(uint32_t word) { return static_cast<int>(((word >> 16) & 63) * 16); }
inline int clut_y(uint32_t word) { return static_cast<int>((word >> 22) & 511); }

// Texture page of rectangles and sprites, from the GPU state.
int state_texpage() {
  const GpuCore& g = s_gpu;
  return static_cast<int>((g.texpage_x & 15) | (g.texpage_y & 1) << 4 |
                          (g.semi_transparency & 3) << 5 | (g.texpage_colors & 3) << 7);
}

void set_semi(uint32_t word) {
  gr_set_semi_transparency(static_cast<int>((word >> 25) & 1),
                           static_cast<int>(s_gpu.semi_transparency));
}

void set_modulation(uint32_t word) {
  gr_set_color_modulation(static_cast<int>(word & 0xFF), static_cast<int>((word >> 8) & 0xFF),
                          static_cast<int>((word >> 16) & 0xFF),
                          static_cast<int>((word >> 24) & 1));
}

// Horizontal clip range of the drawing area in host coordinates.
void host_x_bounds(int32_t* lo, int32_t* hi) {
  *lo = s_gpu.draw_area_left;
  *hi = s_gpu.draw_area_right;
}

bool triangle_too_big(const int32_t* x, const int32_t* y, int a, int b, int c) {
  const int32_t minx = std::min({x[a], x[b], x[c]}), maxx = std::max({x[a], x[b], x[c]});
  const int32_t miny = std::min({y[a], y[b], y[c]}), maxy = std::max({y[a], y[b], y[c]});
  return maxx - minx > 1023 || maxy - miny > 511;
}

bool culled(const int32_t* x, const int32_t* y, int n) {
  int32_t lo, hi;
  host_x_bounds(&lo, &hi);
  const int32_t minx = *std::min_element(x, x + n), maxx = *std::max_element(x, x + n);
  const int32_t miny = *std::min_element(y, y + n), maxy = *std::max_element(y, y + n);
  return maxx < lo || minx > hi || maxy < s_gpu.draw_area_top || miny > s_gpu.draw_area_bottom;
}

bool rect_culled(int32_t x, int32_t y, int32_t w, int32_t h) {
  int32_t lo, hi;
  host_x_bounds(&lo, &hi);
  return x + w <= lo || x > hi || y + h <= s_gpu.draw_area_top || y > s_gpu.draw_area_bottom;
}

// Precise positions come from the vertex tracker only with geometry
// correction; otherwise the back end gets none.
void prepare_precise_triangle() {
  gr_set_perspective_triangle(0, 0.0f, 0.0f, 0.0f);
  gr_set_precise_triangle(0, 0, 0, 0, 0, 0, 0);
}

// Perspective weights need the GTE's precision timeline for vertex depths;
// without it every attempt is counted by its reason and none are sent.
void prepare_texture_triangle() {
  GpuCore& g = s_gpu;
  gr_set_perspective_triangle(0, 0.0f, 0.0f, 0.0f);
  g.s_texcorr[0] += 1;
  if (!g.s_texture_correction_enabled) {
    g.s_texcorr[2] += 1;
  } else if (g.gp0_cmd_source_addr == 0xFFFFFFFFu) {
    g.s_texcorr[3] += 1;
  } else {
    g.s_texcorr[4] += 1;
  }
}

bool axis_aligned_quad(const int32_t* x, const int32_t* y) {
  const int32_t minx = *std::min_element(x, x + 4), maxx = *std::max_element(x, x + 4);
  const int32_t miny = *std::min_element(y, y + 4), maxy = *std::max_element(y, y + 4);
  bool taken[4] = {};
  for (int k = 0; k < 4; ++k) {
    int corner;
    if (x[k] == minx && y[k] == miny)
      corner = 0;
    else if (x[k] == maxx && y[k] == miny)
      corner = 1;
    else if (x[k] == minx && y[k] == maxy)
      corner = 2;
    else if (x[k] == maxx && y[k] == maxy)
      corner = 3;
    else
      return false;
    if (taken[corner]) return false;
    taken[corner] = true;
  }
  return true;
}

// ---- [SECTION] Polygons ----------------------------------------------------------

struct Polygon {
  int n;               // 3 or 4 vertices
  int vertex_word[4];  // word index of each vertex
  int32_t x[4], y[4];
  uint32_t color[4];  // 24-bit colours (Gouraud: per vertex; else the command's)
  uint32_t tex[4];    // texture-coordinate words
};

Polygon decode_polygon(uint32_t opcode) {
  const uint32_t* b = s_gpu.gp0_cmd_buf;
  const bool textured = opcode & 0x04, quad = opcode & 0x08, gouraud = opcode & 0x10;
  Polygon p{};
  p.n = quad ? 4 : 3;
  int idx = 1;
  for (int k = 0; k < p.n; ++k) {
    p.color[k] = (gouraud && k > 0 ? b[idx++] : b[0]) & 0xFFFFFF;
    p.vertex_word[k] = idx;
    p.x[k] = vx(b[idx]);
    p.y[k] = vy(b[idx]);
    ++idx;
    if (textured) p.tex[k] = b[idx++];
  }
  return p;
}

void draw_triangle(uint32_t opcode, const Polygon& p, int i0, int i1, int i2) {
  const uint32_t word = s_gpu.gp0_cmd_buf[0];
  const bool textured = opcode & 0x04, gouraud = opcode & 0x10;
  prepare_precise_triangle();
  if (textured) prepare_texture_triangle();
  const int cx = clut_x(p.tex[0]), cy = clut_y(p.tex[0]);
  const int page = static_cast<int>((p.tex[1] >> 16) & 0x1FF);
  if (textured && gouraud) {
    gr_draw_shaded_textured_triangle(
        p.x[i0], p.y[i0], tex_u(p.tex[i0]), tex_v(p.tex[i0]), p.color[i0], p.x[i1], p.y[i1],
        tex_u(p.tex[i1]), tex_v(p.tex[i1]), p.color[i1], p.x[i2], p.y[i2], tex_u(p.tex[i2]),
        tex_v(p.tex[i2]), p.color[i2], cx, cy, page, static_cast<int>((word >> 24) & 1));
  } else if (textured) {
    gr_draw_textured_triangle(p.x[i0], p.y[i0], tex_u(p.tex[i0]), tex_v(p.tex[i0]), p.x[i1],
                              p.y[i1], tex_u(p.tex[i1]), tex_v(p.tex[i1]), p.x[i2], p.y[i2],
                              tex_u(p.tex[i2]), tex_v(p.tex[i2]), cx, cy, page);
  } else if (gouraud) {
    gr_draw_gouraud_triangle(p.x[i0], p.y[i0], color24_to_15(p.color[i0]), p.x[i1], p.y[i1],
                             color24_to_15(p.color[i1]), p.x[i2], p.y[i2],
                             color24_to_15(p.color[i2]));
  } else {
    gr_draw_flat_triangle(p.x[i0], p.y[i0], p.x[i1], p.y[i1], p.x[i2], p.y[i2],
                          color24_to_15(word));
  }
}

// A full-screen flat quad: an axis-aligned rectangle in vertex order that
// covers the displayed picture is drawn as one rectangle without culling.
bool draw_fullscreen_flat_quad(const Polygon& p) {
  const int32_t x0 = p.x[0], y0 = p.y[0], x1 = p.x[1], y2 = p.y[2];
  if (!(p.y[1] == y0 && p.x[2] == x0 && p.x[3] == x1 && p.y[3] == y2)) return false;
  GpuDisplayInfo info;
  gpu_get_display_info(&info);
  const int32_t disp_w = info.width ? static_cast<int32_t>(info.width) : 320;
  const int32_t disp_h = info.height ? static_cast<int32_t>(info.height) : 240;
  if (!(x1 > x0 && y2 > y0 && x0 <= 0 && y0 <= 0 && x1 >= disp_w && y2 >= disp_h)) return false;
  const uint32_t word = s_gpu.gp0_cmd_buf[0];
  set_semi(word);
  gr_draw_flat_rect(x0 + s_gpu.draw_offset_x, y0 + s_gpu.draw_offset_y, x1 - x0, y2 - y0,
                    color24_to_15(word));
  return true;
}

// A 1:1 (or mirrored) textured quad on an axis-aligned rectangle.
bool draw_textured_quad_as_rect(const Polygon& p) {
  const int32_t* x = p.x;
  const int32_t* y = p.y;
  const int u0 = tex_u(p.tex[0]), u1 = tex_u(p.tex[1]), u2 = tex_u(p.tex[2]), u3 = tex_u(p.tex[3]);
  const int v0 = tex_v(p.tex[0]), v1 = tex_v(p.tex[1]), v2 = tex_v(p.tex[2]), v3 = tex_v(p.tex[3]);
  if (!(y[0] == y[1] && y[2] == y[3] && x[0] == x[2] && x[1] == x[3] && u0 == u2 && u1 == u3 &&
        v0 == v1 && v2 == v3 && x[0] != x[1] && y[0] != y[2])) {
    return false;
  }
  const int w = std::abs(x[1] - x[0]), h = std::abs(y[2] - y[0]);
  const int left = std::min(x[0], x[1]), top = std::min(y[0], y[2]);
  const int u_left = x[0] < x[1] ? u0 : u1, u_right = x[0] < x[1] ? u1 : u0;
  const int v_top = y[0] < y[2] ? v0 : v2, v_bottom = y[0] < y[2] ? v2 : v0;
  const int cx = clut_x(p.tex[0]), cy = clut_y(p.tex[0]);
  const int page = static_cast<int>((p.tex[1] >> 16) & 0x1FF);
  if (std::abs(u_right - u_left) == w && std::abs(v_bottom - v_top) == h) {
    gr_draw_textured_rect(left, top, w, h, u_left, v_top, cx, cy, page);
  } else {
    gr_draw_textured_rect_scaled(left, top, w, h, u_left, v_top, u_right, v_bottom, cx, cy, page);
  }
  return true;
}

void capture_shaded_quad(const Polygon& p) {
  GpuCore& g = s_gpu;
  if (!g.sq_cap_armed || g.sq_cap_count >= kShadedQuadCapture) return;
  GpuShadedQuadCapture& e = g.sq_cap_buf[g.sq_cap_count++];
  for (int k = 0; k < 4; ++k) {
    e.x[k] = p.x[k];
    e.y[k] = p.y[k];
    e.colour[k] = p.color[k];
  }
}

void exec_polygon(uint32_t opcode) {
  GpuCore& g = s_gpu;
  const uint32_t word = g.gp0_cmd_buf[0];
  const bool textured = opcode & 0x04, quad = opcode & 0x08, gouraud = opcode & 0x10;
  Polygon p = decode_polygon(opcode);
  if (textured) {
    // The page word changes the GPU state even when the primitive is dropped.
    const uint32_t page = p.tex[1] >> 16;
    g.texpage_x = page & 15;
    g.texpage_y = (page >> 4) & 1;
    g.semi_transparency = (page >> 5) & 3;
    g.texpage_colors = (page >> 7) & 3;
  }
  const bool first_ok = !triangle_too_big(p.x, p.y, 0, 1, 2);
  const bool second_ok = quad && !triangle_too_big(p.x, p.y, 2, 1, 3);
  if (!first_ok && !second_ok) return;
  if (quad && !textured && !gouraud && draw_fullscreen_flat_quad(p)) return;

  for (int k = 0; k < p.n; ++k) {
    p.x[k] += g.draw_offset_x;
    p.y[k] += g.draw_offset_y;
  }
  if (culled(p.x, p.y, p.n)) return;
  if (quad && gouraud && !textured) capture_shaded_quad(p);
  if (textured && !gouraud) set_modulation(word);
  set_semi(word);

  if (quad && !textured && !gouraud && (word & (1u << 25)) && axis_aligned_quad(p.x, p.y)) {
    const int32_t minx = *std::min_element(p.x, p.x + 4), maxx = *std::max_element(p.x, p.x + 4);
    const int32_t miny = *std::min_element(p.y, p.y + 4), maxy = *std::max_element(p.y, p.y + 4);
    if (maxx > minx && maxy > miny) {
      // One rectangle, so the two halves do not blend twice along the diagonal.
      gr_draw_flat_rect(minx, miny, maxx - minx, maxy - miny, color24_to_15(word));
      return;
    }
  }
  if (quad && textured && !gouraud && first_ok && second_ok && draw_textured_quad_as_rect(p)) {
    return;
  }
  if (first_ok) draw_triangle(opcode, p, 0, 1, 2);
  if (second_ok) draw_triangle(opcode, p, 2, 1, 3);
}

// ---- [SECTION] Lines -------------------------------------------------------------

void exec_line(uint32_t opcode) {
  const GpuCore& g = s_gpu;
  const uint32_t* b = g.gp0_cmd_buf;
  const bool gouraud = opcode & 0x10;
  const uint32_t p0 = b[1], p1 = gouraud ? b[3] : b[2];
  int32_t x[2] = {vx(p0), vx(p1)}, y[2] = {vy(p0), vy(p1)};
  if (std::abs(x[1] - x[0]) > 1023 || std::abs(y[1] - y[0]) > 511) return;
  for (int k = 0; k < 2; ++k) {
    x[k] += g.draw_offset_x;
    y[k] += g.draw_offset_y;
  }
  if (culled(x, y, 2)) return;
  set_semi(b[0]);
  if (gouraud) {
    gr_draw_shaded_line(x[0], y[0], color24_to_15(b[0]), x[1], y[1], color24_to_15(b[2]));
  } else {
    gr_draw_line(x[0], y[0], x[1], y[1], color24_to_15(b[0]));
  }
}

// ---- [SECTION] Rectangles and sprites ---------------------------------------------

void exec_rect(uint32_t opcode) {
  const GpuCore& g = s_gpu;
  const uint32_t* b = g.gp0_cmd_buf;
  const uint32_t word = b[0];
  const uint16_t color = color24_to_15(word);
  const int32_t x = vx(b[1]) + g.draw_offset_x;
  const int32_t y = vy(b[1]) + g.draw_offset_y;
  const uint32_t t = b[2];

  switch (opcode & 0xFC) {
    case 0x60: {
      const int32_t w = static_cast<int32_t>(std::min<uint32_t>(b[2] & 0xFFFF, 1023));
      const int32_t h = static_cast<int32_t>(std::min<uint32_t>(b[2] >> 16, 511));
      if ((b[2] >> 16) == 0 || w <= 0 || rect_culled(x, y, w, h)) return;
      set_semi(word);
      gr_draw_flat_rect(x, y, w, h, color);
      return;
    }
    case 0x64: {
      const int32_t w = static_cast<int32_t>(b[3] & 0x3FF);
      const int32_t h = static_cast<int32_t>((b[3] >> 16) & 0x1FF);
      if (h == 0 || w <= 0 || rect_culled(x, y, w, h)) return;
      set_modulation(word);
      set_semi(word);
      gr_draw_textured_rect(x, y, w, h, tex_u(t), tex_v(t), clut_x(t), clut_y(t), state_texpage());
      return;
    }
    case 0x68: {
      int32_t lo, hi;
      host_x_bounds(&lo, &hi);
      if (x < lo || x > hi || y < g.draw_area_top || y > g.draw_area_bottom) return;
      gr_draw_flat_rect(x, y, 1, 1, color);
      return;
    }
    case 0x6C:
      set_modulation(word);
      set_semi(word);
      gr_draw_textured_rect(x, y, 1, 1, tex_u(t), tex_v(t), clut_x(t), clut_y(t), state_texpage());
      return;
    case 0x70:
      if (rect_culled(x, y, 8, 8)) return;
      gr_draw_flat_rect(x, y, 8, 8, color);
      return;
    case 0x74:
    case 0x7C: {
      const int n = (opcode & 0xFC) == 0x74 ? 8 : 16;
      if (rect_culled(x, y, n, n)) return;
      set_modulation(word);
      set_semi(word);
      gr_draw_textured_rect(x, y, n, n, tex_u(t), tex_v(t), clut_x(t), clut_y(t), state_texpage());
      return;
    }
    case 0x78:
      set_semi(word);
      gr_draw_flat_rect(x, y, 16, 16, color);
      return;
    default:
      return;
  }
}

}  // namespace

void gpu_core::gp0_exec_draw(uint32_t opcode) {
  if (opcode >= 0x20 && opcode <= 0x3F) {
    exec_polygon(opcode);
  } else if (opcode >= 0x40 && opcode <= 0x5F) {
    exec_line(opcode);  // polyline opcodes never reach here: the port streams them
  } else if (opcode >= 0x60 && opcode <= 0x7F) {
    exec_rect(opcode);
  }
}
