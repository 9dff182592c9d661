// GP0 drawing commands (opcodes 0x20 to 0x7F): decodes polygons, lines,
// rectangles and sprites from gp0_cmd_buf, rejects oversized primitives,
// passes them through the widescreen transforms at their fixed points, adds
// the drawing offset, culls against the drawing area, prepares precise
// vertices and perspective weights for triangles and hands each primitive
// to the renderer dispatch.
//
// [SECTION] Decoding helpers
// [SECTION] Precise positions and perspective weights
// [SECTION] Polygons
// [SECTION] Lines
// [SECTION] Rectangles and sprites
#include <algorithm>
#include <cstdlib>

#include "psx-runtime/gpu/gpu.h"
#include "psx-runtime/gpu/gpu_internal.h"
#include "psx-runtime/gpu/gpu_ws.h"

using namespace gpu_core;
using namespace gpu_ws;

namespace {

// ---- [SECTION] Decoding helpers ------------------------------------------------

inline int32_t vx(uint32_t word) { return sign_extend11(word); }
inline int32_t vy(uint32_t word) { return sign_extend11(word >> 16); }
inline int tex_u(uint32_t word) { return static_cast<int>(word & 0xFF); }
inline int tex_v(uint32_t word) { return static_cast<int>((word >> 8) & 0xFF); }
inline int clut_x(uint32_t word) { return static_cast<int>(((word >> 16) & 63) * 16); }
inline int clut_y(uint32_t word) { return static_cast<int>((word >> 22) & 511); }

constexpr uint32_t kSemiBit = 1u << 25;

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

bool triangle_too_big(const int32_t* x, const int32_t* y, int a, int b, int c) {
  const int32_t minx = std::min({x[a], x[b], x[c]}), maxx = std::max({x[a], x[b], x[c]});
  const int32_t miny = std::min({y[a], y[b], y[c]}), maxy = std::max({y[a], y[b], y[c]});
  return maxx - minx > 1023 || maxy - miny > 511;
}

// Whether n vertices lie wholly outside the drawing area (host coordinates).
bool culled(const int32_t* x, const int32_t* y, int n) {
  int32_t lo, hi;
  draw_area_host_x_bounds(&lo, &hi);
  const int32_t minx = *std::min_element(x, x + n), maxx = *std::max_element(x, x + n);
  const int32_t miny = *std::min_element(y, y + n), maxy = *std::max_element(y, y + n);
  return maxx < lo || minx > hi || maxy < s_gpu.draw_area_top || miny > s_gpu.draw_area_bottom;
}

bool rect_culled(int32_t x, int32_t y, int32_t w, int32_t h) {
  int32_t lo, hi;
  draw_area_host_x_bounds(&lo, &hi);
  return x + w <= lo || x > hi || y + h <= s_gpu.draw_area_top || y > s_gpu.draw_area_bottom;
}

// The HUD shift over n vertices, unless a sprite anchor is configured.
void hud_shift(int32_t* x, int n) {
  if (ws_anchor_addr != 0) return;
  const int32_t minx = *std::min_element(x, x + n), maxx = *std::max_element(x, x + n);
  const int32_t shift = ws_nw_hud_shift(minx, maxx - minx);
  for (int k = 0; k < n; ++k) x[k] += shift;
}

void add_offset(int32_t* x, int32_t* y, int n) {
  for (int k = 0; k < n; ++k) {
    x[k] += s_gpu.draw_offset_x;
    y[k] += s_gpu.draw_offset_y;
  }
}

}  // namespace

// ---- [SECTION] Precise positions and perspective weights ---------------------------

// Sub-pixel positions from the vertex tracker, only with geometry correction.
// Whatever the pipeline added to a vertex (transforms, shift, offset) carries
// over in whole pixels.
void gpu_core::prepare_precise_triangle(int i0, int i1, int i2, const int32_t x[3],
                                        const int32_t y[3]) {
  gr_set_perspective_triangle(0, 0.0f, 0.0f, 0.0f);
  if (!s_hooks.gte_geometry_correction_enabled()) {
    gr_set_precise_triangle(0, 0, 0, 0, 0, 0, 0);
    return;
  }
  const int index[3] = {i0, i1, i2};
  const uint32_t source = s_gpu.gp0_cmd_source_addr;
  int32_t px[3], py[3];
  bool any = false;
  for (int k = 0; k < 3; ++k) {
    const uint32_t word = s_gpu.gp0_cmd_buf[index[k]];
    const int32_t raw_x = vx(word), raw_y = vy(word);
    const uint32_t address = source == 0xFFFFFFFFu ? 0xFFFFFFFFu : source + 4u * index[k];
    int32_t qx = 0, qy = 0;
    int16_t depth = 0;
    any |= s_hooks.pgxp_get_precise_vertex(address, word, raw_x, raw_y, &qx, &qy, &depth) != 0;
    px[k] = static_cast<int32_t>(static_cast<uint32_t>(x[k] - raw_x) * 65536u +
                                 static_cast<uint32_t>(qx));
    py[k] = static_cast<int32_t>(static_cast<uint32_t>(y[k] - raw_y) * 65536u +
                                 static_cast<uint32_t>(qy));
  }
  if (any) {
    gr_set_precise_triangle(1, px[0], py[0], px[1], py[1], px[2], py[2]);
  } else {
    gr_set_precise_triangle(0, 0, 0, 0, 0, 0, 0);
  }
}

// Perspective weights 1/z from the GTE's precision timeline, scaled so the
// nearest vertex weighs 1; each attempt is counted by its outcome.
void gpu_core::prepare_texture_triangle(int i0, int i1, int i2) {
  GpuCore& g = s_gpu;
  gr_set_perspective_triangle(0, 0.0f, 0.0f, 0.0f);
  g.s_texcorr[0] += 1;
  if (!g.s_texture_correction_enabled) {
    g.s_texcorr[2] += 1;
    return;
  }
  if (g.gp0_cmd_source_addr == 0xFFFFFFFFu) {
    g.s_texcorr[3] += 1;
    return;
  }
  const int index[3] = {i0, i1, i2};
  float q[3];
  for (int k = 0; k < 3; ++k) {
    const uint32_t address = (g.gp0_cmd_source_addr + 4u * index[k]) & 0x1FFFFCu;
    uint16_t z = 0;
    if (!s_hooks.gte_precision_load_word(address, g.gp0_cmd_buf[index[k]], nullptr, nullptr, &z) ||
        z == 0) {
      g.s_texcorr[4] += 1;
      return;
    }
    q[k] = 1.0f / static_cast<float>(z);
  }
  const float m = std::max({q[0], q[1], q[2]});
  if (m <= 0.0f) {
    g.s_texcorr[4] += 1;
    return;
  }
  g.s_texcorr[1] += 1;
  gr_set_perspective_triangle(1, q[0] / m, q[1] / m, q[2] / m);
}

namespace {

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
  const int32_t tx[3] = {p.x[i0], p.x[i1], p.x[i2]}, ty[3] = {p.y[i0], p.y[i1], p.y[i2]};
  const int w0 = p.vertex_word[i0], w1 = p.vertex_word[i1], w2 = p.vertex_word[i2];
  prepare_precise_triangle(w0, w1, w2, tx, ty);
  if (textured) prepare_texture_triangle(w0, w1, w2);
  const int cx = clut_x(p.tex[0]), cy = clut_y(p.tex[0]);
  const int page = static_cast<int>((p.tex[1] >> 16) & 0x1FF);
  if (textured && gouraud) {
    gr_draw_shaded_textured_triangle(
        tx[0], ty[0], tex_u(p.tex[i0]), tex_v(p.tex[i0]), p.color[i0], tx[1], ty[1],
        tex_u(p.tex[i1]), tex_v(p.tex[i1]), p.color[i1], tx[2], ty[2], tex_u(p.tex[i2]),
        tex_v(p.tex[i2]), p.color[i2], cx, cy, page, static_cast<int>((word >> 24) & 1));
  } else if (textured) {
    gr_draw_textured_triangle(tx[0], ty[0], tex_u(p.tex[i0]), tex_v(p.tex[i0]), tx[1], ty[1],
                              tex_u(p.tex[i1]), tex_v(p.tex[i1]), tx[2], ty[2], tex_u(p.tex[i2]),
                              tex_v(p.tex[i2]), cx, cy, page);
  } else if (gouraud) {
    gr_draw_gouraud_triangle(tx[0], ty[0], color24_to_15(p.color[i0]), tx[1], ty[1],
                             color24_to_15(p.color[i1]), tx[2], ty[2], color24_to_15(p.color[i2]));
  } else {
    gr_draw_flat_triangle(tx[0], ty[0], tx[1], ty[1], tx[2], ty[2], color24_to_15(word));
  }
}

// A flat quad that is an axis-aligned rectangle in vertex order covering the
// displayed picture: one rectangle, without HUD shift or cull.
bool draw_fullscreen_flat_quad(const Polygon& p) {
  int32_t x0 = p.x[0];
  const int32_t y0 = p.y[0], x1 = p.x[1], y2 = p.y[2];
  if (!(p.y[1] == y0 && p.x[2] == x0 && p.x[3] == x1 && p.y[3] == y2)) return false;
  GpuDisplayInfo info;
  gpu_get_display_info(&info);
  const int32_t disp_h = info.height ? static_cast<int32_t>(info.height) : 240;
  if (!(x1 > x0 && y2 > y0 && x0 <= 0 && y0 <= 0 && x1 >= ws_disp_w() && y2 >= disp_h)) {
    return false;
  }
  int32_t w = x1 - x0;
  const int32_t h = y2 - y0;
  ws_expand_fullscreen_rect(&x0, y0, &w, h);
  const uint32_t word = s_gpu.gp0_cmd_buf[0];
  set_semi(word);
  gr_draw_flat_rect(x0 + s_gpu.draw_offset_x, y0 + s_gpu.draw_offset_y, w, h, color24_to_15(word));
  return true;
}

// A textured quad on an axis-aligned rectangle whose texture is axis-aligned
// too: one rectangle, 1:1 or scaled. A mirrored 1:1 texture is left to the
// two triangles: the 1:1 rectangle only runs its texels forwards, so it would
// draw the picture unmirrored from texels beyond the quad's mapped range.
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
  if (u_right - u_left == w && v_bottom - v_top == h) {
    gr_draw_textured_rect(left, top, w, h, u_left, v_top, cx, cy, page);
  } else if (std::abs(u_right - u_left) == w && std::abs(v_bottom - v_top) == h) {
    return false;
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

// The widescreen transforms of each polygon kind before the HUD shift.
void transform_polygon(uint32_t opcode, Polygon& p) {
  const bool textured = opcode & 0x04, quad = opcode & 0x08, gouraud = opcode & 0x10;
  if (!quad) return;
  if (textured && !gouraud) {
    int32_t anchor;
    if (ws_tagged_anchor(&anchor)) {
      for (int k = 0; k < 4; ++k) p.x[k] = ws_scale(p.x[k], anchor);
    }
    ws_auto_ui_transform_quad(p.x, p.y);
    ws_nw_backdrop_stretch_quad(p.x, p.y);
  } else if (textured) {
    ws_auto_ui_transform_quad(p.x, p.y);
  } else {
    ws_nw_backdrop_stretch_quad(p.x, p.y);
  }
}

void exec_polygon(uint32_t opcode) {
  GpuCore& g = s_gpu;
  const uint32_t word = g.gp0_cmd_buf[0];
  const bool textured = opcode & 0x04, quad = opcode & 0x08, gouraud = opcode & 0x10;
  const bool flat_quad = quad && !textured && !gouraud;
  Polygon p = decode_polygon(opcode);
  if (textured) {
    // The page word changes the GPU state even when the primitive is dropped.
    const uint32_t page = p.tex[1] >> 16;
    g.texpage_x = page & 15;
    g.texpage_y = (page >> 4) & 1;
    g.semi_transparency = (page >> 5) & 3;
    g.texpage_colors = (page >> 7) & 3;
  }
  // A quad is two triangles, (P0, P1, P2) and (P2, P1, P3), each tested alone.
  const bool first_ok = !triangle_too_big(p.x, p.y, 0, 1, 2);
  const bool second_ok = quad && !triangle_too_big(p.x, p.y, 2, 1, 3);
  if (!first_ok && !second_ok) return;
  if (flat_quad && draw_fullscreen_flat_quad(p)) return;

  transform_polygon(opcode, p);
  hud_shift(p.x, p.n);
  add_offset(p.x, p.y, p.n);
  if (culled(p.x, p.y, p.n)) return;
  if (quad && gouraud && !textured) capture_shaded_quad(p);
  if (textured && !gouraud) set_modulation(word);
  set_semi(word);

  if (flat_quad && (word & kSemiBit) && ws_axis_aligned_quad(p.x, p.y)) {
    const int32_t minx = *std::min_element(p.x, p.x + 4), maxx = *std::max_element(p.x, p.x + 4);
    const int32_t miny = *std::min_element(p.y, p.y + 4), maxy = *std::max_element(p.y, p.y + 4);
    if (maxx > minx && maxy > miny) {
      // One rectangle, so the two halves do not blend twice along the diagonal.
      gr_draw_flat_rect(minx, miny, maxx - minx, maxy - miny, color24_to_15(word));
      return;
    }
  }
  if (quad && textured && !gouraud && draw_textured_quad_as_rect(p)) return;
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
  hud_shift(x, 2);
  add_offset(x, y, 2);
  if (culled(x, y, 2)) return;
  set_semi(b[0]);
  if (gouraud) {
    gr_draw_shaded_line(x[0], y[0], color24_to_15(b[0]), x[1], y[1], color24_to_15(b[2]));
  } else {
    gr_draw_line(x[0], y[0], x[1], y[1], color24_to_15(b[0]));
  }
}

// ---- [SECTION] Rectangles and sprites ---------------------------------------------

// Rectangles are culled only when they lie wholly outside the drawing area;
// X and Y below are after the HUD shift and the drawing offset.

void exec_variable_rect() {
  const uint32_t* b = s_gpu.gp0_cmd_buf;
  int32_t x = vx(b[1]);
  const int32_t y = vy(b[1]);
  int32_t w = static_cast<int32_t>(std::min<uint32_t>(b[2] & 0xFFFF, 1023));
  const int32_t h = static_cast<int32_t>(std::min<uint32_t>(b[2] >> 16, 511));
  ws_expand_fullscreen_rect(&x, y, &w, h);
  if (ws_stretch_in_effect() && w > 0) {
    int32_t w2 = w;
    if (ws_auto_ui_transform_rect(&x, y, &w2, h)) w = w2;
  }
  const int32_t shift = ws_nw_hud_shift(x, w);
  if ((b[2] >> 16) == 0 || w <= 0) return;
  const int32_t X = x + shift + s_gpu.draw_offset_x, Y = y + s_gpu.draw_offset_y;
  if (rect_culled(X, Y, w, h)) return;
  set_semi(b[0]);
  gr_draw_flat_rect(X, Y, w, h, color24_to_15(b[0]));
}

void exec_textured_variable_rect() {
  const uint32_t* b = s_gpu.gp0_cmd_buf;
  int32_t x = vx(b[1]);
  const int32_t y = vy(b[1]);
  const uint32_t t = b[2];
  const int32_t w = static_cast<int32_t>(b[3] & 0x3FF);
  const int32_t h = static_cast<int32_t>((b[3] >> 16) & 0x1FF);
  int32_t s = 0;  // squashed width, 0 = none
  if (ws_stretch_in_effect() && w != 0) {
    int32_t anchor;
    int32_t auto_w = w;
    if (ws_tagged_anchor(&anchor)) {
      x = ws_scale(x, anchor);
      s = ws_squash_width(w);
    } else if (ws_auto_ui_transform_rect(&x, y, &auto_w, h)) {
      s = auto_w;
    } else if (ws_hud_sprt) {
      x = ws_scale(x, ws_hud_pivot(x, w));
      s = ws_squash_width(w);
    }
  }
  const int32_t shift = ws_nw_hud_shift(x, w);
  const int32_t width = s != 0 ? s : w;
  if (h == 0 || width <= 0) return;
  const int32_t X = x + shift + s_gpu.draw_offset_x, Y = y + s_gpu.draw_offset_y;
  if (rect_culled(X, Y, width, h)) return;
  set_modulation(b[0]);
  set_semi(b[0]);
  if (s == 0 || s == w) {
    gr_draw_textured_rect(X, Y, w, h, tex_u(t), tex_v(t), clut_x(t), clut_y(t), state_texpage());
  } else {
    gr_draw_textured_rect_scaled(X, Y, s, h, tex_u(t), tex_v(t), tex_u(t) + w, tex_v(t) + h,
                                 clut_x(t), clut_y(t), state_texpage());
  }
}

// 1x1, 8x8 and 16x16 sprites, flat and textured.
void exec_fixed_sprite(uint32_t opcode) {
  const GpuCore& g = s_gpu;
  const uint32_t* b = g.gp0_cmd_buf;
  const uint32_t word = b[0], t = b[2];
  const uint32_t kind = opcode & 0xFC;
  const int32_t n = kind <= 0x6C ? 1 : kind <= 0x74 ? 8 : 16;
  const bool textured = opcode & 0x04;
  int32_t x = vx(b[1]);
  const int32_t y = vy(b[1]);
  const int32_t r = ws_sprt_fixed_transform(&x, y, n);
  const int32_t m = (r != 0 && r != n) ? r : n;
  const int32_t Y = y + g.draw_offset_y;

  if (kind == 0x6C) {  // textured 1x1: no HUD shift, no cull
    set_modulation(word);
    set_semi(word);
    gr_draw_textured_rect(x + g.draw_offset_x, Y, 1, 1, tex_u(t), tex_v(t), clut_x(t), clut_y(t),
                          state_texpage());
    return;
  }
  const int32_t X = x + ws_nw_hud_shift(x, n) + g.draw_offset_x;
  if (kind == 0x68) {
    int32_t lo, hi;
    draw_area_host_x_bounds(&lo, &hi);
    if (X < lo || X > hi || Y < g.draw_area_top || Y > g.draw_area_bottom) return;
    set_semi(word);  // the dot's own blending, not the previous primitive's
    gr_draw_flat_rect(X, Y, 1, 1, color24_to_15(word));
    return;
  }
  if (kind == 0x78) {  // flat 16x16: no cull
    set_semi(word);
    gr_draw_flat_rect(X, Y, m, 16, color24_to_15(word));
    return;
  }
  if (r < 0 || m == 0 || rect_culled(X, Y, m, n)) return;
  if (!textured) {
    set_semi(word);  // as for every other flat primitive
    gr_draw_flat_rect(X, Y, m, 8, color24_to_15(word));
    return;
  }
  set_modulation(word);
  set_semi(word);
  if (r == 0 || r == n) {
    gr_draw_textured_rect(X, Y, n, n, tex_u(t), tex_v(t), clut_x(t), clut_y(t), state_texpage());
  } else {
    gr_draw_textured_rect_scaled(X, Y, r, n, tex_u(t), tex_v(t), tex_u(t) + n, tex_v(t) + n,
                                 clut_x(t), clut_y(t), state_texpage());
  }
}

}  // namespace

void gpu_core::gp0_exec_draw(uint32_t opcode) {
  if (opcode >= 0x20 && opcode <= 0x3F) {
    exec_polygon(opcode);
  } else if (opcode >= 0x40 && opcode <= 0x5F) {
    exec_line(opcode);  // polyline opcodes never reach here: the port streams them
  } else if (opcode >= 0x60 && opcode <= 0x63) {
    exec_variable_rect();
  } else if (opcode >= 0x64 && opcode <= 0x67) {
    exec_textured_variable_rect();
  } else if (opcode >= 0x68 && opcode <= 0x7F) {
    exec_fixed_sprite(opcode);
  }
}
