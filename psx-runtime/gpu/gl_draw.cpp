// OpenGL drawing of GP0 primitives into the scaled target: the flat and
// textured batches with their flush rules (semi-transparent primitives
// batched as opaque ones are, kept apart only where the order of passes
// would show), the semi-transparency blend states, the mask bit through the
// stencil (and its rebuild from alpha), the mirror of each draw into the
// current native-wide surface, immediate lines, flat rectangles (with the
// full-width path), textured rectangles, fills and copies. Called by the
// table's drawing slots (gl_backend.cpp) once the pipeline is ready.
//
// [SECTION] GL state helpers
// [SECTION] Native-wide mirror
// [SECTION] Flat batch
// [SECTION] Textured batch
// [SECTION] Primitives
// [SECTION] Fill and copy
#include <epoxy/gl.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "gl_internal.h"
#include "psx-runtime/gpu/gpu_line_walk.h"
#include "psx-runtime/gpu/gpu_ws.h"

namespace gl_core {

namespace {

// ---- [SECTION] GL state helpers --------------------------------------------------

int sc() { return s_gl.scale; }

void area_scissor() {
  const int s = sc();
  const int w = s_gl.area_x2 < s_gl.area_x1 ? 0 : (s_gl.area_x2 - s_gl.area_x1 + 1) * s;
  const int h = s_gl.area_y2 < s_gl.area_y1 ? 0 : (s_gl.area_y2 - s_gl.area_y1 + 1) * s;
  glEnable(GL_SCISSOR_TEST);
  glScissor(s * s_gl.area_x1, s * s_gl.area_y1, w, h);
}

// Semi-transparency of flat draws, lines and the multi-pass textured passes;
// the written alpha is always the source alpha.
void blend_state(int semi) {
  if (semi < 0) {
    glDisable(GL_BLEND);
    return;
  }
  glEnable(GL_BLEND);
  switch (semi & 3) {
    case 0:
      glBlendEquationSeparate(GL_FUNC_ADD, GL_FUNC_ADD);
      glBlendColor(0.0f, 0.0f, 0.0f, 0.5f);
      glBlendFuncSeparate(GL_CONSTANT_ALPHA, GL_CONSTANT_ALPHA, GL_ONE, GL_ZERO);
      break;
    case 1:
      glBlendEquationSeparate(GL_FUNC_ADD, GL_FUNC_ADD);
      glBlendFuncSeparate(GL_ONE, GL_ONE, GL_ONE, GL_ZERO);
      break;
    case 2:
      glBlendEquationSeparate(GL_FUNC_REVERSE_SUBTRACT, GL_FUNC_ADD);
      glBlendFuncSeparate(GL_ONE, GL_ONE, GL_ONE, GL_ZERO);
      break;
    default:
      glBlendEquationSeparate(GL_FUNC_ADD, GL_FUNC_ADD);
      glBlendColor(0.0f, 0.0f, 0.0f, 0.25f);
      glBlendFuncSeparate(GL_CONSTANT_ALPHA, GL_ONE, GL_ONE, GL_ZERO);
      break;
  }
}

GeoVertex geo_vertex(float x, float y, uint16_t c) {
  return GeoVertex{x,
                   y,
                   static_cast<float>((c & 31) * 8) / 255.0f,
                   static_cast<float>(((c >> 5) & 31) * 8) / 255.0f,
                   static_cast<float>(((c >> 10) & 31) * 8) / 255.0f,
                   s_gl.mask_set ? 1.0f : 0.0f};
}

void draw_geo(const GeoVertex* v, int n, GLenum mode) {
  glUseProgram(s_gl.geo_prog);
  glBindVertexArray(s_gl.geo_vao);
  glBindBuffer(GL_ARRAY_BUFFER, s_gl.geo_vbo);
  glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(n) * 24, v, GL_STREAM_DRAW);
  glDrawArrays(mode, 0, n);
}

// Rectangle with x wrapping at the VRAM edge (texture pages and CLUT rows
// may run past column 1023) overlapping the inclusive rectangle r.
bool overlaps_wrapped(const Rect& r, int x, int y, int w, int h) {
  const int y2 = std::min(y + h - 1, 511);
  if (y > r.y2 || y2 < r.y1) return false;
  const int x2 = x + w - 1;
  if (x <= r.x2 && std::min(x2, 1023) >= r.x1) return true;
  return x2 > 1023 && r.x1 <= x2 - 1024;
}

// Bounds of a triangle's vertices as they are drawn (precise when set).
Bounds drawn_bounds(const int xs[3], const int ys[3]) {
  Bounds b{};
  for (int i = 0; i < 3; ++i) {
    const float x = s_gl.pc_valid ? s_gl.pc_x[i] : static_cast<float>(xs[i]);
    const float y = s_gl.pc_valid ? s_gl.pc_y[i] : static_cast<float>(ys[i]);
    b.x1 = i == 0 ? x : std::min(b.x1, x);
    b.y1 = i == 0 ? y : std::min(b.y1, y);
    b.x2 = i == 0 ? x : std::max(b.x2, x);
    b.y2 = i == 0 ? y : std::max(b.y2, y);
  }
  return b;
}

}  // namespace

void bind_target_area() {
  glBindFramebuffer(GL_FRAMEBUFFER, s_gl.hr_fbo);
  glViewport(0, 0, 1024 * sc(), 512 * sc());
  area_scissor();
}

void begin_blit_pass(uint32_t texture, int maskset, int src_div) {
  glBindFramebuffer(GL_FRAMEBUFFER, s_gl.hr_fbo);
  glViewport(0, 0, 1024 * sc(), 512 * sc());
  glEnable(GL_SCISSOR_TEST);
  glDisable(GL_BLEND);
  glUseProgram(s_gl.blit_prog);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, texture);
  glUniform1i(s_gl.blit_loc.maskset, maskset);
  glUniform1i(s_gl.blit_loc.src_div, src_div);
  glBindVertexArray(s_gl.blit_vao);
  glBindBuffer(GL_ARRAY_BUFFER, s_gl.blit_vbo);
}

void blit_quad(int x, int y, int w, int h) {
  const int s = sc();
  glScissor(s * x, s * y, s * w, s * h);
  const float x1 = static_cast<float>(x), y1 = static_cast<float>(y);
  const float x2 = static_cast<float>(x + w), y2 = static_cast<float>(y + h);
  const float quad[12] = {x1, y1, x2, y1, x1, y2, x2, y1, x1, y2, x2, y2};
  glBufferData(GL_ARRAY_BUFFER, sizeof quad, quad, GL_STREAM_DRAW);
}

// The frame buffer stays bound: switching targets makes a tiling rasteriser
// (llvmpipe) draw out its whole scene, once per batch. Entry points that
// hand the context back (gl_renderer_flush_cpu_uploads, read-backs,
// shutdown) bind the default frame buffer.
void reset_gl_state() {
  glDisable(GL_BLEND);
  glBlendEquation(GL_FUNC_ADD);
  glDisable(GL_STENCIL_TEST);
  glDisable(GL_SCISSOR_TEST);
  glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  glUseProgram(0);
  glBindVertexArray(0);
}

void mask_stencil(int m) {
  glEnable(GL_STENCIL_TEST);
  glStencilMask(1);
  if (s_gl.mask_check) {
    glStencilFunc(GL_EQUAL, 0, 1);
    glStencilOp(GL_KEEP, GL_KEEP, m ? GL_INVERT : GL_KEEP);
  } else {
    glStencilFunc(GL_ALWAYS, m ? 1 : 0, 1);
    glStencilOp(GL_KEEP, GL_KEEP, GL_REPLACE);
  }
}

void mask_stencil_set() { mask_stencil(1); }

void rebuild_target_stencil(uint32_t fbo, int w, int h) {
  glDisable(GL_SCISSOR_TEST);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, s_gl.scratch_fbo);
  glBlitFramebuffer(0, 0, w, h, 0, 0, w, h, GL_COLOR_BUFFER_BIT, GL_NEAREST);
  glBindFramebuffer(GL_FRAMEBUFFER, fbo);
  glViewport(0, 0, w, h);
  glDisable(GL_BLEND);
  glStencilMask(1);
  glClearStencil(0);
  glClear(GL_STENCIL_BUFFER_BIT);
  glEnable(GL_STENCIL_TEST);
  glStencilFunc(GL_ALWAYS, 1, 1);
  glStencilOp(GL_KEEP, GL_KEEP, GL_REPLACE);
  glColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
  glUseProgram(s_gl.stencil_prog);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, s_gl.scratch_tex);
  glBindVertexArray(s_gl.empty_vao);
  glDrawArrays(GL_TRIANGLES, 0, 3);
  reset_gl_state();
}

// ---- [SECTION] Native-wide mirror ------------------------------------------------------

namespace {

// The x range of the draw's vertices.
template <class V>
void x_span(const V* v, int count, float* lo, float* hi) {
  *lo = *hi = v[0].x;
  for (int i = 1; i < count; ++i) {
    *lo = std::min(*lo, v[i].x);
    *hi = std::max(*hi, v[i].x);
  }
}

// Fast mode leaves out a draw wholly inside the native window: the window
// is blitted from the scaled target when the surface is read.
bool inside_window(float lo, float hi) {
  const int n = wide_n(), base = s_gl.wide_cur_base;
  return n > 0 && std::floor(lo) >= static_cast<float>(base) && std::ceil(hi) < static_cast<float>(base + n);
}

// The draw area's rows of the current surface, its whole width, and the
// translation by the margin less the base.
void wide_target_begin(const XMapLoc& loc) {
  const int s = sc();
  if (s_gl.ws_ablate != 3) glBindFramebuffer(GL_FRAMEBUFFER, s_gl.wide_cur);
  glViewport(0, 0, s * s_gl.wide_w, 512 * s);
  const int y1 = s * std::max(s_gl.area_y1, 0), y2 = s * std::min(s_gl.area_y2 + 1, 512);
  glEnable(GL_SCISSOR_TEST);
  glScissor(0, y1, s * s_gl.wide_w, std::max(y2 - y1, 0));
  glUniform1f(loc.xoff, static_cast<float>(s_gl.wide_off - s_gl.wide_cur_base));
  glUniform1f(loc.xhalf, static_cast<float>(s_gl.wide_w) * 0.5f);
}

// A backdrop (gate 1) is stretched about the window's centre; a textured
// edge (gate 2) only outside the window (a negative factor).
void wide_stretch(const XMapLoc& loc, int gate) {
  const int n = wide_n();
  float factor = 1.0f, centre = 0.0f;
  if (gate != 0 && g_ws_bd_stretch_on && s_gl.wide_w > 0 && n > 0) {
    factor = g_ws_bd_stretch_pct > 0 ? static_cast<float>(g_ws_bd_stretch_pct) / 100.0f
                                     : static_cast<float>(s_gl.wide_w) / static_cast<float>(n);
    if (gate == 2)
      factor = -(gpu_ws::g_ws_tex_edge_pct > 0 ? static_cast<float>(gpu_ws::g_ws_tex_edge_pct) / 100.0f : factor);
    centre = static_cast<float>(n) * 0.5f + static_cast<float>(s_gl.wide_cur_base);
    if (factor != 1.0f) s_gl.bdg_applied += 1;
  }
  glUniform1f(loc.xscale, factor);
  glUniform1f(loc.xcenter, centre);
}

void wide_target_end(const XMapLoc& loc) {
  glUniform1f(loc.xscale, 1.0f);
  glUniform1f(loc.xcenter, 0.0f);
  glUniform1f(loc.xoff, 0.0f);
  glUniform1f(loc.xhalf, 512.0f);
  if (s_gl.ws_ablate != 3) {
    glBindFramebuffer(GL_FRAMEBUFFER, s_gl.hr_fbo);
    glViewport(0, 0, 1024 * sc(), 512 * sc());
  }
}

bool mirror_wanted() { return s_gl.wide_cur != 0 && s_gl.ws_ablate != 1; }

// The gate rule of the textured triangle on a span of x.
int phase_gate(int min_x, int max_x) {
  if (s_gl.wide_w <= 0 || !g_ws_bd_stretch_on) return 0;
  if (g_ws_bd_phase_mode) return gpu_ws::ws_backdrop_gate();
  const int n = wide_n(), base = s_gl.wide_cur_base, t = g_ws_bd_phase_thresh;
  if (n <= 0 || gpu_ws::psx_ws_prim_is_tagged()) return 0;
  return min_x >= base - t && max_x <= base + n + t ? 1 : 0;
}

}  // namespace

int tex_backdrop_gate(const int xs[3]) {
  return phase_gate(std::min({xs[0], xs[1], xs[2]}), std::max({xs[0], xs[1], xs[2]}));
}

// Flat triangles are never stretched (gate 0).
void wide_mirror_flat(int count) {
  if (!mirror_wanted() || s_gl.wide_suppress) return;
  float lo, hi;
  x_span(s_gl.fb, count, &lo, &hi);
  if (s_gl.wide_fast && !g_ws_bd_stretch_on && inside_window(lo, hi)) return;
  wide_target_begin(s_gl.geo_xmap);
  wide_stretch(s_gl.geo_xmap, 0);
  if (s_gl.ws_ablate != 2) glDrawArrays(GL_TRIANGLES, 0, count);
  wide_target_end(s_gl.geo_xmap);
}

void wide_mirror_line(const int xs[2], int points) {
  if (!mirror_wanted()) return;
  int gate = 0;
  if (g_ws_bd_stretch_on || !s_gl.wide_fast) {
    gate = gpu_ws::gpu_ws_nw_flat_backdrop_enabled() ? 1 : phase_gate(std::min(xs[0], xs[1]), std::max(xs[0], xs[1]));
  } else if (inside_window(static_cast<float>(std::min(xs[0], xs[1])), static_cast<float>(std::max(xs[0], xs[1])))) {
    return;
  }
  wide_target_begin(s_gl.geo_xmap);
  wide_stretch(s_gl.geo_xmap, gate);
  if (s_gl.ws_ablate != 2) glDrawArrays(GL_POINTS, 0, points);
  wide_target_end(s_gl.geo_xmap);
}

// ---- [SECTION] Flat batch ------------------------------------------------------------

void flush_flat_batch() {
  if (s_gl.fb_n == 0) return;
  const int n = s_gl.fb_n;
  s_gl.fb_n = 0;
  bind_target_area();
  blend_state(s_gl.fb_semi);
  mask_stencil(s_gl.fb_mask);
  draw_geo(s_gl.fb, n, GL_TRIANGLES);
  wide_mirror_flat(n);
  reset_gl_state();
}

// ---- [SECTION] Textured batch ----------------------------------------------------------

namespace {

void draw_tex(int count) { glDrawArrays(GL_TRIANGLES, 0, count); }

void tex_batch_draw_passes(int count, int key) {
  const int m = s_gl.tb_key.mask_set;
  const int c = s_gl.mask_check;
  glUniform1i(s_gl.tex_loc.semimode, key < 0 ? 0 : key);
  const GLint semipass = s_gl.tex_loc.semipass;
  if (key < 0) {
    glDisable(GL_BLEND);
    mask_stencil(m);
    glUniform1i(semipass, 0);
    draw_tex(count);
    if (c) {
      // Texels with bit 15 set the destination's stencil too.
      glColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
      glStencilFunc(GL_EQUAL, 0, 1);
      glStencilOp(GL_KEEP, GL_KEEP, GL_INVERT);
      glUniform1i(semipass, 2);
      draw_tex(count);
      glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    } else if (!m) {
      s_gl.stencil_valid = 1;
    }
    return;
  }
  if (key == 4) {
    glEnable(GL_BLEND);
    glBlendEquationSeparate(GL_FUNC_ADD, GL_FUNC_ADD);
    glBlendFuncSeparate(GL_ONE, GL_SRC1_ALPHA, GL_ONE, GL_ZERO);
    if (m) {
      glEnable(GL_STENCIL_TEST);
      glStencilMask(1);
      glStencilFunc(GL_ALWAYS, 1, 1);
      glStencilOp(GL_KEEP, GL_KEEP, GL_REPLACE);
    } else {
      glDisable(GL_STENCIL_TEST);
    }
    glUniform1i(semipass, 0);
    draw_tex(count);
    if (!m) s_gl.stencil_valid = 1;
    return;
  }
  // Multi-pass: opaque texels unblended, then semi-transparent ones blended.
  glDisable(GL_BLEND);
  mask_stencil(m);
  glUniform1i(semipass, 1);
  draw_tex(count);
  blend_state(key);
  mask_stencil_set();
  glUniform1i(semipass, 2);
  draw_tex(count);
}

}  // namespace

void flush_tex_batch() {
  if (s_gl.tb_n == 0) return;
  const int n = s_gl.tb_n;
  const int key = s_gl.tb_key.semi;
  s_gl.tb_n = 0;
  s_gl.batch_total += 1;
  bind_target_area();
  const GLuint prog = s_gl.tex_prog;
  glUseProgram(prog);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, s_gl.raw_tex);
  glUniform4i(s_gl.tex_loc.twin, s_gl.tb_key.twin[0], s_gl.tb_key.twin[1], s_gl.tb_key.twin[2],
              s_gl.tb_key.twin[3]);
  glUniform1i(s_gl.tex_loc.maskset, s_gl.tb_key.mask_set);
  glUniform1i(s_gl.tex_loc.filter, s_gl.tb_key.filter);
  glBindVertexArray(s_gl.tex_vao);
  glBindBuffer(GL_ARRAY_BUFFER, s_gl.tex_vbo);
  glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(n) * 80, s_gl.tb, GL_STREAM_DRAW);
  tex_batch_draw_passes(n, key);
  wide_mirror_tex(n, key);
  reset_gl_state();
}

// The textured batch again into the surface, every pass, with its gate.
void wide_mirror_tex(int count, int key) {
  if (!mirror_wanted()) return;
  const int gate = s_gl.tb_key.gate;
  float lo, hi;
  x_span(s_gl.tb, count, &lo, &hi);
  if (s_gl.wide_fast && gate == 0 && inside_window(lo, hi)) return;
  wide_target_begin(s_gl.tex_xmap);
  wide_stretch(s_gl.tex_xmap, gate);
  if (s_gl.ws_ablate != 2) tex_batch_draw_passes(count, key);
  wide_target_end(s_gl.tex_xmap);
}

void flush_batches() {
  flush_flat_batch();
  flush_tex_batch();
}

// ---- [SECTION] Primitives ------------------------------------------------------------------

void gl_geometry_triangle(const int xs[3], const int ys[3], const uint16_t cs[3]) {
  flush_tex_batch();
  flush_cpu_upload();
  mark_prim_dirty(xs, ys, 3);
  const int semi = s_gl.semi_en ? s_gl.semi_mode : -1;
  if (s_gl.fb_n > 0 && (s_gl.fb_semi != semi || s_gl.fb_mask != s_gl.mask_set)) flush_flat_batch();
  if (s_gl.fb_n >= kBatchFullAt) flush_flat_batch();
  s_gl.fb_semi = semi;
  s_gl.fb_mask = s_gl.mask_set;
  for (int i = 0; i < 3; ++i) {
    const float x = s_gl.pc_valid ? s_gl.pc_x[i] : static_cast<float>(xs[i]);
    const float y = s_gl.pc_valid ? s_gl.pc_y[i] : static_cast<float>(ys[i]);
    s_gl.fb[s_gl.fb_n++] = geo_vertex(x, y, cs[i]);
  }
}

// The software rasteriser's pixels (gpu_line_walk.h), each an s-by-s point
// at its pixel's centre with that pixel's colour: both end points are drawn
// and a line of length zero is one pixel, where GL's own lines leave the last
// pixel out and drop zero-length ones.
void gl_geometry_line(const int xs[2], const int ys[2], const uint16_t cs[2]) {
  flush_tex_batch();
  flush_cpu_upload();
  mark_prim_dirty(xs, ys, 2);
  flush_flat_batch();
  const int semi = s_gl.semi_en ? s_gl.semi_mode : -1;
  bind_target_area();
  blend_state(semi);
  mask_stencil(s_gl.mask_set);
  glPointSize(static_cast<float>(sc()));
  std::vector<GeoVertex>& v = s_gl.line_points;
  v.clear();
  v.reserve(static_cast<size_t>(gpu_line::pixel_count(xs[0], ys[0], xs[1], ys[1])));
  gpu_line::walk(xs[0], ys[0], xs[1], ys[1], [&](int x, int y, int k) {
    const uint16_t c = gpu_line::shaded_color(cs[0], cs[1], k, xs[0], ys[0], xs[1], ys[1]);
    v.push_back(geo_vertex(static_cast<float>(x) + 0.5f, static_cast<float>(y) + 0.5f, c));
  });
  const int n = static_cast<int>(v.size());
  draw_geo(v.data(), n, GL_POINTS);
  wide_mirror_line(xs, n);
  glPointSize(1.0f);
  reset_gl_state();
}

namespace {

// One quad over the whole width of the current surface, rows y..y+h, in the
// draw state of a flat primitive; the draw area does not apply.
void wide_full_width_quad(int y, int h, uint16_t color) {
  const int s = sc();
  glBindFramebuffer(GL_FRAMEBUFFER, s_gl.wide_cur);
  glViewport(0, 0, s * s_gl.wide_w, 512 * s);
  glEnable(GL_SCISSOR_TEST);
  glScissor(0, 0, s * s_gl.wide_w, 512 * s);
  blend_state(s_gl.semi_en ? s_gl.semi_mode : -1);
  mask_stencil(s_gl.mask_set);
  const float x1 = 0.0f, x2 = static_cast<float>(s_gl.wide_w);
  const float y1 = static_cast<float>(y), y2 = static_cast<float>(y + h);
  const GeoVertex v[6] = {geo_vertex(x1, y1, color), geo_vertex(x2, y1, color), geo_vertex(x1, y2, color),
                          geo_vertex(x2, y1, color), geo_vertex(x1, y2, color), geo_vertex(x2, y2, color)};
  glUseProgram(s_gl.geo_prog);
  glUniform1f(s_gl.geo_xmap.xoff, 0.0f);
  glUniform1f(s_gl.geo_xmap.xhalf, x2 * 0.5f);
  draw_geo(v, 6, GL_TRIANGLES);
  glUniform1f(s_gl.geo_xmap.xhalf, 512.0f);
  glBindFramebuffer(GL_FRAMEBUFFER, s_gl.hr_fbo);
  reset_gl_state();
}

}  // namespace

// Two flat triangles; a rectangle over the whole native window of the
// current native-wide surface covers the surface's whole width there.
void gl_flat_rect(int x, int y, int w, int h, uint16_t color) {
  if (w < 1 || h < 1) return;
  const int xa[3] = {x, x + w, x}, ya[3] = {y, y, y + h};
  const int xb[3] = {x + w, x, x + w}, yb[3] = {y, y + h, y + h};
  const uint16_t cs[3] = {color, color, color};
  const int base = s_gl.wide_cur_base, n = wide_n();
  const bool full_width = s_gl.wide_cur != 0 && n > 0 && x <= base && x + w - base >= n;
  if (!full_width) {
    gl_geometry_triangle(xa, ya, cs);
    gl_geometry_triangle(xb, yb, cs);
    return;
  }
  flush_flat_batch();  // queued primitives first, with their mirror
  s_gl.wide_suppress = 1;
  gl_geometry_triangle(xa, ya, cs);
  gl_geometry_triangle(xb, yb, cs);
  flush_flat_batch();
  s_gl.wide_suppress = 0;
  if (s_gl.ws_ablate != 1) wide_full_width_quad(y, h, color);
}

void gl_textured_triangle(const int xs[3], const int ys[3], const int us_in[3], const int vs_in[3],
                          const uint32_t colours[3], int page, int clut_x, int clut_y, int raw,
                          const TexLimits* limits) {
  int us[3] = {us_in[0], us_in[1], us_in[2]};
  int vs[3] = {vs_in[0], vs_in[1], vs_in[2]};
  TexLimits lim;
  if (limits) {
    lim = *limits;
  } else {
    lim = tri_tex_limits(xs, ys, us, vs);
    for (int i = 0; i < 3; ++i) {
      if (lim.shift_u) us[i] += 1;
      if (lim.shift_v) vs[i] += 1;
    }
  }
  s_gl.scene_prims_tex += 1;
  flush_cpu_upload();

  // The raw image must hold what was drawn before this primitive samples it.
  const int page_x = (page & 15) * 64, page_y = (page & 16) * 16;
  int depth = (page >> 7) & 3;
  if (depth == 3) depth = 2;
  if (s_gl.pack_valid) {
    const int page_w = depth == 0 ? 64 : (depth == 1 ? 128 : 256);
    bool hit = overlaps_wrapped(s_gl.pack, page_x, page_y, page_w, 256);
    if (!hit && depth < 2)
      hit = overlaps_wrapped(s_gl.pack, clut_x & 1023, clut_y & 511, depth == 0 ? 16 : 256, 1);
    if (hit) {
      flush_batches();
      pack_flush();
    }
  }
  mark_prim_dirty(xs, ys, 3);
  flush_flat_batch();

  const int semi = s_gl.semi_en ? s_gl.semi_mode : -1;
  TexBatchKey key{tex_semi_key(semi, s_gl.mask_check != 0), s_gl.mask_set, s_gl.tex_filter,
                  tex_backdrop_gate(xs), {s_gl.tw[0], s_gl.tw[1], s_gl.tw[2], s_gl.tw[3]}};
  // A multi-pass semi-transparent primitive joins only a batch whose
  // primitives it does not meet.
  const bool multi_pass_semi = semi >= 0 && key.semi != 4;
  const Bounds bounds =
      !multi_pass_semi ? Bounds{} : s_gl.rect_part != 0 ? s_gl.rect_bounds : drawn_bounds(xs, ys);
  const bool overlaps = multi_pass_semi && s_gl.rect_part != 2 && semi_bounds_meet(s_gl.tb_semi, bounds);
  const int reason = tex_batch_flush_reason(s_gl.tb_key, s_gl.tb_n, key, semi >= 0, overlaps);
  if (reason != kFlushNone) {
    s_gl.batch_reason[reason] += 1;
    flush_tex_batch();
  }
  if (s_gl.tb_n == 0) {
    s_gl.tb_key = key;
    s_gl.tb_semi.count = 0;
  }
  // The second triangle of a rectangle adds bounds only to a batch it starts.
  if (multi_pass_semi && (s_gl.rect_part != 2 || s_gl.tb_semi.count == 0))
    s_gl.tb_semi.b[s_gl.tb_semi.count++] = bounds;
  for (int i = 0; i < 3; ++i) {
    TexVertex& v = s_gl.tb[s_gl.tb_n++];
    v.x = s_gl.pc_valid ? s_gl.pc_x[i] : static_cast<float>(xs[i]);
    v.y = s_gl.pc_valid ? s_gl.pc_y[i] : static_cast<float>(ys[i]);
    v.u = static_cast<float>(us[i]);
    v.v = static_cast<float>(vs[i]);
    v.r = static_cast<float>(colours[i] & 255) / 255.0f;
    v.g = static_cast<float>((colours[i] >> 8) & 255) / 255.0f;
    v.b = static_cast<float>((colours[i] >> 16) & 255) / 255.0f;
    v.one = 1.0f;
    v.page_x = static_cast<float>(page_x);
    v.page_y = static_cast<float>(page_y);
    v.clut_x = static_cast<float>(clut_x);
    v.clut_y = static_cast<float>(clut_y);
    v.depth = static_cast<float>(depth);
    v.raw = raw ? 1.0f : 0.0f;
    v.lim[0] = static_cast<float>(lim.u_min);
    v.lim[1] = static_cast<float>(lim.v_min);
    v.lim[2] = static_cast<float>(lim.u_max);
    v.lim[3] = static_cast<float>(lim.v_max);
    v.semi = semi >= 0 ? static_cast<float>(semi + 1) : 0.0f;
    v.q = s_gl.pq_valid ? s_gl.pq[i] : 0.0f;
  }
}

void gl_textured_rect(int x, int y, int w, int h, int u0, int v0, int u1, int v1, int clut_x,
                      int clut_y, int page) {
  if (w < 1 || h < 1) return;
  const TexLimits lim = rect_tex_limits(u0, v0, u1, v1);
  if (lim.shift_u) ++u0, ++u1;
  if (lim.shift_v) ++v0, ++v1;
  const uint32_t mod = static_cast<uint32_t>(s_gl.mod_r) | static_cast<uint32_t>(s_gl.mod_g) << 8 |
                       static_cast<uint32_t>(s_gl.mod_b) << 16;
  const uint32_t cs[3] = {mod, mod, mod};
  const int xa[3] = {x, x + w, x}, ya[3] = {y, y, y + h};
  const int ua[3] = {u0, u1, u0}, va[3] = {v0, v0, v1};
  const int xb[3] = {x + w, x, x + w}, yb[3] = {y, y + h, y + h};
  const int ub[3] = {u1, u0, u1}, vb[3] = {v0, v1, v1};
  // Only semi-transparent rectangles test their bounds against the batch.
  if (s_gl.semi_en) {
    const Bounds a = drawn_bounds(xa, ya), b = drawn_bounds(xb, yb);
    s_gl.rect_bounds = Bounds{std::min(a.x1, b.x1), std::min(a.y1, b.y1), std::max(a.x2, b.x2), std::max(a.y2, b.y2)};
  }
  s_gl.rect_part = 1;
  gl_textured_triangle(xa, ya, ua, va, cs, page, clut_x, clut_y, s_gl.mod_raw, &lim);
  s_gl.rect_part = 2;
  gl_textured_triangle(xb, yb, ub, vb, cs, page, clut_x, clut_y, s_gl.mod_raw, &lim);
  s_gl.rect_part = 0;
}

// ---- [SECTION] Fill and copy -------------------------------------------------------------------

namespace {

void fill_segment(int x1, int y1, int x2, int y2) {
  const int s = sc();
  glScissor(s * x1, s * y1, s * (x2 - x1), s * (y2 - y1));
  glClear(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
  pack_join(x1, y1, x2 - 1, y2 - 1);
}

}  // namespace

// Fills ignore the draw area and the mask bits and clear bit 15; they wrap.
void gl_fill_rect(int x, int y, int w, int h, uint16_t color) {
  if (w < 1 || h < 1) return;
  flush_batches();
  flush_cpu_upload();
  glBindFramebuffer(GL_FRAMEBUFFER, s_gl.hr_fbo);
  glViewport(0, 0, 1024 * sc(), 512 * sc());
  glEnable(GL_SCISSOR_TEST);
  x &= 1023;
  y &= 511;
  w = std::min(w, 1024);
  h = std::min(h, 512);
  glClearColor(static_cast<float>(color & 31) / 31.0f, static_cast<float>((color >> 5) & 31) / 31.0f,
               static_cast<float>((color >> 10) & 31) / 31.0f, 0.0f);
  glClearStencil(0);
  glStencilMask(0xFF);
  const int xe = std::min(x + w, 1024), ye = std::min(y + h, 512);
  const int x_wrap = x + w - 1024, y_wrap = y + h - 512;
  fill_segment(x, y, xe, ye);
  if (x_wrap > 0) fill_segment(0, y, x_wrap, ye);
  if (y_wrap > 0) {
    fill_segment(x, 0, xe, y_wrap);
    if (x_wrap > 0) fill_segment(0, 0, x_wrap, y_wrap);
  }
  reset_gl_state();
  if (!s_gl.cpu_auth_dual) s_gl.gpu_dirty = 1;
  coh_record(2, x, y, x + w - 1, y + h - 1);
  present_mark(x, y, xe - 1, ye - 1);
  if (x_wrap > 0) present_mark(0, y, x_wrap - 1, ye - 1);
  if (y_wrap > 0) {
    present_mark(x, 0, xe - 1, y_wrap - 1);
    if (x_wrap > 0) present_mark(0, 0, x_wrap - 1, y_wrap - 1);
  }
}

// A copy wraps as the software copy does: split where source or destination
// wraps, and moved in bands of rows where the software copy's top-down row
// order lets a row read what an earlier row of the same copy wrote.
void gl_copy_rect(int sx, int sy, int dx, int dy, int w, int h) {
  if (w < 1 || h < 1) return;
  flush_batches();
  flush_cpu_upload();
  w = std::min(w, 1024);
  h = std::min(h, 512);
  sx &= 1023;
  sy &= 511;
  dx &= 1023;
  dy &= 511;
  const int s = sc();
  const int band = copy_band_rows(sx, sy, dx, dy, w, h);
  CopyPiece pieces[9];
  for (int r0 = 0; r0 < h; r0 += band) {
    const int rows = std::min(band, h - r0);
    const int n = copy_split(sx, sy + r0, dx, dy + r0, w, rows, pieces);
    glDisable(GL_SCISSOR_TEST);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, s_gl.hr_fbo);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, s_gl.scratch_fbo);
    for (int i = 0; i < n; ++i) {
      const CopyPiece& p = pieces[i];
      glBlitFramebuffer(s * p.sx, s * p.sy, s * (p.sx + p.w), s * (p.sy + p.h), s * p.sx, s * p.sy,
                        s * (p.sx + p.w), s * (p.sy + p.h), GL_COLOR_BUFFER_BIT, GL_NEAREST);
    }
    begin_blit_pass(s_gl.scratch_tex, s_gl.mask_set, 1);
    const GLint off = s_gl.blit_loc.src_off;
    const GLint pass = s_gl.blit_loc.stp_pass;
    for (int i = 0; i < n; ++i) {
      const CopyPiece& p = pieces[i];
      blit_quad(p.dx, p.dy, p.w, p.h);
      glUniform2i(off, s * (p.sx - p.dx), s * (p.sy - p.dy));
      mask_stencil(s_gl.mask_set);
      glUniform1i(pass, 1);
      glDrawArrays(GL_TRIANGLES, 0, 6);
      mask_stencil_set();
      glUniform1i(pass, 2);
      glDrawArrays(GL_TRIANGLES, 0, 6);
      pack_join(p.dx, p.dy, p.dx + p.w - 1, p.dy + p.h - 1);
      present_mark(p.dx, p.dy, p.dx + p.w - 1, p.dy + p.h - 1);
    }
    reset_gl_state();
  }
  if (!s_gl.cpu_auth_dual) s_gl.gpu_dirty = 1;
  coh_record(3, sx, sy, sx + w - 1, sy + h - 1);
  coh_record(4, dx, dy, dx + w - 1, dy + h - 1);
}

}  // namespace gl_core
