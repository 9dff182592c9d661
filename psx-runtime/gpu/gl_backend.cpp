// The "opengl" renderer back end's table (GL_BACKEND): the routing of every
// drawing slot between GL and the software twin, the state slots (copied and
// forwarded to the twin), the CPU-side VRAM slots, the pipeline set-up on the
// current GL context and its shutdown, and the statistics getters. Until the
// pipeline is ready the table is a software pass-through.
//
// [SECTION] State
// [SECTION] State slots
// [SECTION] Drawing slots
// [SECTION] VRAM slots
// [SECTION] Native-wide slots
// [SECTION] Table
// [SECTION] Pipeline set-up and shutdown
// [SECTION] Public functions
#include <epoxy/gl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "gl_internal.h"
#include "platform/log.h"

// Lets one table of GPU calls drive a GL pipeline while a software renderer (the twin) stands
// behind it. State setters store a copy in the shared s_gl and pass the call on to the twin;
// drawing calls then go to the twin, to GL or to both, as raster_ok and cpu_auth_dual say. Queued
// GL primitives are flushed before a change to state they depend on, and VRAM reads first bring
// the CPU array up to date. gl_backend_pipeline_init must run with a GL context current, and
// raster_ok is set as its last state change; shutdown reads GL's pixels back before it deletes the
// objects and hands drawing to the twin.
gl_core::GlState gl_core::s_gl;

namespace {

// ---- [SECTION] State -----------------------------------------------------------

using gl_core::s_gl;
// The state slots forward to the twin even while GL draws alone, so it can take over with matching
// state when the pipeline ends.
const GpuRendererBackend& SW = SW_BACKEND;

// Routing of a drawing slot: the twin draws when dual or GL is not ready;
// GL draws when ready.
bool twin_draws() { return s_gl.cpu_auth_dual || !s_gl.raster_ok; }
// Not the opposite of twin_draws: in dual mode with a ready pipeline both are true and a primitive
// is drawn twice, once by each. Ready without dual means GL alone; not ready means the twin alone.
bool gl_draws() { return s_gl.raster_ok == 1; }
// The precise coordinates and perspective weights belong to one primitive. Clearing the flags
// after a triangle or rectangle keeps the next one from being drawn with its predecessor's values.
void end_gl_primitive() {
  s_gl.pc_valid = 0;
  s_gl.pq_valid = 0;
}

// Allocates storage without contents, so the texels are undefined until cleared or uploaded.
// Nearest filtering matters twice: the default minifying filter wants mipmaps, which are not made,
// and integer textures cannot be filtered linearly. The new texture is left bound.
GLuint make_texture(GLint internal, int w, int h, GLenum format, GLenum type) {
  GLuint t = 0;
  glGenTextures(1, &t);
  glBindTexture(GL_TEXTURE_2D, t);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glTexImage2D(GL_TEXTURE_2D, 0, internal, w, h, 0, format, type, nullptr);
  return t;
}

// Builds a framebuffer around a colour texture; a depth_stencil of 0 means no such attachment. On
// failure the name stays in *fbo, so the caller's clean-up must delete it. Framebuffer 0 is bound
// on return either way, so callers that draw next must bind their own target.
bool complete_fbo(GLuint* fbo, GLuint colour, GLuint depth_stencil) {
  glGenFramebuffers(1, fbo);
  glBindFramebuffer(GL_FRAMEBUFFER, *fbo);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, colour, 0);
  if (depth_stencil)
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER,
                              depth_stencil);
  const GLenum status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  if (status != GL_FRAMEBUFFER_COMPLETE) {
    std::printf(LOG_TARVEL "GL FBO incomplete (0x%X)\n", status);
    return false;
  }
  return true;
}

// ---- [SECTION] State slots --------------------------------------------------------

// The twin resets its drawing state here (GPU reset and GP1(00h)); the GL
// copies follow it so both draw the same.
void glb_init(uint16_t* vram) {
  // Queued primitives were made under the old state and the old VRAM pointer, so they are drawn
  // before either changes.
  if (s_gl.raster_ok) gl_core::flush_batches();
  s_gl.vram = vram;
  SW.init(vram);
  s_gl.semi_en = 0;
  s_gl.semi_mode = 0;
  s_gl.mask_set = s_gl.mask_check = 0;
  for (int& t : s_gl.tw) t = 0;
  // 128 is the PlayStation's neutral modulation: a texel times 128 / 128 keeps its colour.
  s_gl.mod_r = s_gl.mod_g = s_gl.mod_b = 128;
  s_gl.mod_raw = 0;
  // Must follow SW.init, which sets the area that is copied here.
  SW.get_draw_area(&s_gl.area_x1, &s_gl.area_y1, &s_gl.area_x2, &s_gl.area_y2);
}

// Stores a request, limited to 1..4 (0 becomes 1, 7 becomes 4). The textures keep their size until
// gl_backend_pipeline_init copies req_scale into scale, so glb_scale can differ from the request
// until then. The twin always stays at 1x.
void glb_set_scale(int scale) {
  s_gl.req_scale = std::clamp(scale, 1, 4);
  SW.set_scale(1);
}
int glb_scale() { return s_gl.scale; }

void glb_set_texture_filter(int on) {
  s_gl.tex_filter = on ? 1 : 0;
  SW.set_texture_filter(on);
}
int glb_texture_filter() { return s_gl.tex_filter; }

void glb_set_semi_transparency(int enabled, int mode) {
  s_gl.semi_en = enabled ? 1 : 0;
  // Two bits select one of four blend modes; the twin gets the unmasked value.
  s_gl.semi_mode = mode & 3;
  SW.set_semi_transparency(enabled, mode);
}

// Both batches are drawn under the mask-check state they were queued under;
// turning the check on first rebuilds the stencil where alpha ran ahead of it.
void glb_set_mask_bits(int set_bit, int check_bit) {
  const int check = check_bit ? 1 : 0;
  // A change of the set bit alone does not flush here; the flush depends on the check bit changing
  // while the pipeline is ready.
  if (s_gl.raster_ok && check != s_gl.mask_check) {
    gl_core::flush_batches();
    gl_core::flush_cpu_upload();
    // A non-zero stencil_valid is what asks for the rebuild here, and it is cleared once the main
    // target and the existing wide surfaces are done. Leaving a surface out would make the mask
    // check test old stencil values there.
    if (check && s_gl.stencil_valid) {
      const int sc = s_gl.scale;
      gl_core::rebuild_target_stencil(s_gl.hr_fbo, 1024 * sc, 512 * sc);
      // Unused slots have framebuffer 0 and are skipped. The width handed over is capped at 1024 *
      // sc: a wide_w of 428 at scale 2 gives 856, below the cap of 2048.
      for (int i = 0; i < gl_core::kWideSlots; ++i)
        if (s_gl.wide_fbo[i])
          gl_core::rebuild_target_stencil(s_gl.wide_fbo[i], std::min(sc * s_gl.wide_w, 1024 * sc), 512 * sc);
      s_gl.stencil_valid = 0;
    }
  }
  s_gl.mask_set = set_bit ? 1 : 0;
  s_gl.mask_check = check;
  SW.set_mask_bits(set_bit, check_bit);
}

// Splits the word into four 5-bit fields, lowest first, and ignores the bits above 19. A raw value
// of 0xC63 gives 3, 3, 3 and 0.
void glb_set_texture_window(uint32_t raw) {
  s_gl.tw[0] = static_cast<int>(raw & 31);
  s_gl.tw[1] = static_cast<int>((raw >> 5) & 31);
  s_gl.tw[2] = static_cast<int>((raw >> 10) & 31);
  s_gl.tw[3] = static_cast<int>((raw >> 15) & 31);
  SW.set_texture_window(raw);
}

// These values colour the textured slots that carry no colour of their own, through
// modulation_colour and mod_raw. The shaded textured slot ignores them and brings a colour per
// vertex and its own raw flag.
void glb_set_color_modulation(int r, int g, int b, int raw) {
  s_gl.mod_r = r & 255;
  s_gl.mod_g = g & 255;
  s_gl.mod_b = b & 255;
  s_gl.mod_raw = raw ? 1 : 0;
  SW.set_color_modulation(r, g, b, raw);
}

// Coordinates arrive as 16.16 fixed point: 98304 becomes 1.5. With valid 0 the old numbers stay in
// pc_x and pc_y, so readers must test pc_valid first. The values serve the next triangle or
// rectangle that GL draws, after which end_gl_primitive drops them.
void glb_set_precise_triangle(int valid, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                              int32_t x2, int32_t y2) {
  s_gl.pc_valid = valid ? 1 : 0;
  if (valid) {
    const int32_t xs[3] = {x0, x1, x2}, ys[3] = {y0, y1, y2};
    for (int i = 0; i < 3; ++i) {
      s_gl.pc_x[i] = static_cast<float>(xs[i]) * (1.0f / 65536.0f);
      s_gl.pc_y[i] = static_cast<float>(ys[i]) * (1.0f / 65536.0f);
    }
  }
  SW.set_precise_triangle(valid, x0, y0, x1, y1, x2, y2);
}

void glb_set_perspective_triangle(int valid, float q0, float q1, float q2) {
  s_gl.pq[0] = q0;
  s_gl.pq[1] = q1;
  s_gl.pq[2] = q2;
  // One weight of zero or less, or a NaN, turns the correction off for the whole triangle, since
  // the comparisons then fail. The weights are stored regardless, so pq_valid must be tested
  // before they are used.
  s_gl.pq_valid = (valid && q0 > 0.0f && q1 > 0.0f && q2 > 0.0f) ? 1 : 0;
  SW.set_perspective_triangle(valid, q0, q1, q2);
}

void glb_set_draw_area(int x1, int y1, int x2, int y2) {
  // The primitives waiting in the batches belong to the old area and must be drawn before it is
  // replaced.
  if (s_gl.raster_ok) gl_core::flush_batches();
  SW.set_draw_area(x1, y1, x2, y2);
  // The twin's clamped area is the one both draw with.
  SW.get_draw_area(&s_gl.area_x1, &s_gl.area_y1, &s_gl.area_x2, &s_gl.area_y2);
}

void glb_get_draw_area(int* x1, int* y1, int* x2, int* y2) { SW.get_draw_area(x1, y1, x2, y2); }

// Unlike the draw area, the offset gets no copy in s_gl here; it is passed to the twin after the
// queued primitives are drawn.
void glb_set_draw_offset(int x, int y) {
  if (s_gl.raster_ok) gl_core::flush_batches();
  SW.set_draw_offset(x, y);
}

// ---- [SECTION] Drawing slots ---------------------------------------------------------

void glb_fill_rect(int x, int y, int w, int h, uint16_t color) {
  // Fills, like copies, leave the precise and perspective flags alone, so values set for a coming
  // triangle survive them.
  if (twin_draws()) SW.fill_rect(x, y, w, h, color);
  if (gl_draws()) gl_core::gl_fill_rect(x, y, w, h, color);
}

void glb_copy_rect(int sx, int sy, int dx, int dy, int w, int h) {
  if (twin_draws()) SW.copy_rect(sx, sy, dx, dy, w, h);
  if (gl_draws()) gl_core::gl_copy_rect(sx, sy, dx, dy, w, h);
}

void glb_draw_flat_triangle(int x0, int y0, int x1, int y1, int x2, int y2, uint16_t color) {
  if (twin_draws()) SW.draw_flat_triangle(x0, y0, x1, y1, x2, y2, color);
  if (!gl_draws()) return;
  const int xs[3] = {x0, x1, x2}, ys[3] = {y0, y1, y2};
  // A flat triangle is a Gouraud one with three equal corners, so both kinds share one GL path.
  const uint16_t cs[3] = {color, color, color};
  gl_core::gl_geometry_triangle(xs, ys, cs);
  end_gl_primitive();
}

void glb_draw_gouraud_triangle(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1, int x2,
                               int y2, uint16_t c2) {
  if (twin_draws()) SW.draw_gouraud_triangle(x0, y0, c0, x1, y1, c1, x2, y2, c2);
  if (!gl_draws()) return;
  const int xs[3] = {x0, x1, x2}, ys[3] = {y0, y1, y2};
  const uint16_t cs[3] = {c0, c1, c2};
  gl_core::gl_geometry_triangle(xs, ys, cs);
  end_gl_primitive();
}

// Packs the modulation with red in the low byte, the layout the per-vertex colours of the textured
// path use: red 255, green 128, blue 0 gives 0x0080FF.
uint32_t modulation_colour() {
  return static_cast<uint32_t>(s_gl.mod_r) | static_cast<uint32_t>(s_gl.mod_g) << 8 |
         static_cast<uint32_t>(s_gl.mod_b) << 16;
}

void glb_draw_textured_triangle(int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1,
                                int x2, int y2, int u2, int v2, int clut_x, int clut_y,
                                int texpage) {
  if (twin_draws())
    SW.draw_textured_triangle(x0, y0, u0, v0, x1, y1, u1, v1, x2, y2, u2, v2, clut_x, clut_y,
                              texpage);
  if (!gl_draws()) return;
  const int xs[3] = {x0, x1, x2}, ys[3] = {y0, y1, y2};
  const int us[3] = {u0, u1, u2}, vs[3] = {v0, v1, v2};
  // One packed colour goes to all three corners, which lets this slot share the shaded slot's GL
  // function.
  const uint32_t m = modulation_colour();
  const uint32_t cs[3] = {m, m, m};
  gl_core::gl_textured_triangle(xs, ys, us, vs, cs, texpage, clut_x, clut_y, s_gl.mod_raw,
                                nullptr);
  end_gl_primitive();
}

void glb_draw_shaded_textured_triangle(int x0, int y0, int u0, int v0, uint32_t c0, int x1, int y1,
                                       int u1, int v1, uint32_t c1, int x2, int y2, int u2, int v2,
                                       uint32_t c2, int clut_x, int clut_y, int texpage, int raw) {
  if (twin_draws())
    SW.draw_shaded_textured_triangle(x0, y0, u0, v0, c0, x1, y1, u1, v1, c1, x2, y2, u2, v2, c2,
                                     clut_x, clut_y, texpage, raw);
  if (!gl_draws()) return;
  const int xs[3] = {x0, x1, x2}, ys[3] = {y0, y1, y2};
  const int us[3] = {u0, u1, u2}, vs[3] = {v0, v1, v2};
  const uint32_t cs[3] = {c0, c1, c2};
  gl_core::gl_textured_triangle(xs, ys, us, vs, cs, texpage, clut_x, clut_y, raw, nullptr);
  end_gl_primitive();
}

void glb_draw_flat_rect(int x, int y, int w, int h, uint16_t color) {
  if (twin_draws()) SW.draw_flat_rect(x, y, w, h, color);
  if (!gl_draws()) return;
  gl_core::gl_flat_rect(x, y, w, h, color);
  end_gl_primitive();
}

void glb_draw_textured_rect(int x, int y, int w, int h, int u, int v, int clut_x, int clut_y,
                            int texpage) {
  if (twin_draws()) SW.draw_textured_rect(x, y, w, h, u, v, clut_x, clut_y, texpage);
  if (!gl_draws()) return;
  // The end texels come from the size, so each pixel steps one texel: u 16 with w 32 ends at 48.
  // The scaled slot below passes the caller's own end texels instead.
  gl_core::gl_textured_rect(x, y, w, h, u, v, u + w, v + h, clut_x, clut_y, texpage);
  end_gl_primitive();
}

void glb_draw_textured_rect_scaled(int x, int y, int w, int h, int u0, int v0, int u1, int v1,
                                   int clut_x, int clut_y, int texpage) {
  if (twin_draws())
    SW.draw_textured_rect_scaled(x, y, w, h, u0, v0, u1, v1, clut_x, clut_y, texpage);
  if (!gl_draws()) return;
  gl_core::gl_textured_rect(x, y, w, h, u0, v0, u1, v1, clut_x, clut_y, texpage);
  end_gl_primitive();
}

void glb_draw_line(int x0, int y0, int x1, int y1, uint16_t color) {
  if (twin_draws()) SW.draw_line(x0, y0, x1, y1, color);
  if (!gl_draws()) return;
  const int xs[2] = {x0, x1}, ys[2] = {y0, y1};
  // Equal colours at both ends make the flat line a case of the shaded one.
  const uint16_t cs[2] = {color, color};
  gl_core::gl_geometry_line(xs, ys, cs);
}

void glb_draw_shaded_line(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1) {
  if (twin_draws()) SW.draw_shaded_line(x0, y0, c0, x1, y1, c1);
  if (!gl_draws()) return;
  const int xs[2] = {x0, x1}, ys[2] = {y0, y1};
  const uint16_t cs[2] = {c0, c1};
  gl_core::gl_geometry_line(xs, ys, cs);
}

// ---- [SECTION] VRAM slots -----------------------------------------------------------------

int glb_render_display(uint32_t* rgba, int stride, int x, int y, int w, int h) {
  // With GL drawing alone the twin's VRAM array lacks the drawn pixels, so it has to be brought up
  // to date before the twin converts it. The other slots that read VRAM follow the same order.
  gl_core::ensure_cpu();
  return SW.render_display(rgba, stride, x, y, w, h);
}

int glb_render_display_hires(uint32_t* rgba, int stride, int x, int y, int w, int h) {
  gl_core::ensure_cpu();
  return SW.render_display_hires(rgba, stride, x, y, w, h);
}

// CPU writes run the 24-bit policy before the twin stores them: entering
// 24-bit mode reads GL's pixels back into the CPU array, which would
// otherwise overwrite what was just stored.
void glb_vram_write(int x, int y, uint16_t value) {
  gl_core::depth24_upload_policy();
  SW.vram_write(x, y, value);
  // Marks the stored pixel for upload to GL as a rectangle with inclusive corners. The coordinates
  // wrap as VRAM does: x 1030 becomes 6 and y 515 becomes 3.
  gl_core::up_add(x & 1023, y & 511, x & 1023, y & 511);
}

uint16_t glb_vram_read(int x, int y) {
  gl_core::ensure_cpu();
  return SW.vram_read(x, y);
}

void glb_vram_transfer_in(int x, int y, int w, int h, const uint16_t* src) {
  gl_core::depth24_upload_policy();
  SW.vram_transfer_in(x, y, w, h, src);
  // This call gets the rectangle but not src, so the twin must have stored the words before it
  // runs.
  gl_core::vram_transfer_in_rules(x, y, w, h);
}

void glb_vram_transfer_out(int x, int y, int w, int h, uint16_t* dst) {
  gl_core::ensure_cpu();
  SW.vram_transfer_out(x, y, w, h, dst);
}

// ---- [SECTION] Native-wide slots ------------------------------------------------------------
// Up to four native-wide surfaces, one per displayed frame buffer (base x),
// each wider than it by a margin per side; the drawing slots mirror every
// primitive into the current one (gl_draw.cpp). Surfaces live from their
// first use until a width change or the end of the pipeline.

void wide_free_slot(int i) {
  glDeleteFramebuffers(1, &s_gl.wide_fbo[i]);
  glDeleteTextures(1, &s_gl.wide_tex[i]);
  glDeleteRenderbuffers(1, &s_gl.wide_rb[i]);
  s_gl.wide_fbo[i] = s_gl.wide_tex[i] = s_gl.wide_rb[i] = 0;
  s_gl.wide_base[i] = -1;
}

void wide_free_all() {
  for (int i = 0; i < gl_core::kWideSlots; ++i)
    if (s_gl.wide_fbo[i] || s_gl.wide_tex[i] || s_gl.wide_rb[i]) wide_free_slot(i);
  for (int& b : s_gl.wide_base) b = -1;
  // The current target may be one of the framebuffers just deleted, so it is dropped too;
  // mirroring needs a new glb_wide_set_target call afterwards.
  s_gl.wide_cur = 0;
}

// The surface of base, made (cleared, stencil 0) in the first free slot when
// there is none; 0 without a width, when all four slots belong to other
// bases, or when the frame buffer is incomplete (the slot stays free).
uint32_t wide_fbo_for(int base) {
  if (s_gl.wide_w < 1) return 0;
  const int found = gl_core::wide_slot_of(base);
  if (found >= 0) return s_gl.wide_fbo[found];
  int i = 0;
  while (i < gl_core::kWideSlots && s_gl.wide_fbo[i]) ++i;
  if (i == gl_core::kWideSlots) return 0;
  // Sizes are in scaled pixels: a wide_w of 428 at scale 2 makes a surface of 856 by 1024.
  const int s = s_gl.scale, w = s * s_gl.wide_w, h = 512 * s;
  s_gl.wide_tex[i] = make_texture(GL_RGBA8, w, h, GL_RGBA, GL_UNSIGNED_BYTE);
  glGenRenderbuffers(1, &s_gl.wide_rb[i]);
  glBindRenderbuffer(GL_RENDERBUFFER, s_gl.wide_rb[i]);
  glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, w, h);
  glBindRenderbuffer(GL_RENDERBUFFER, 0);
  glBindTexture(GL_TEXTURE_2D, 0);
  if (!complete_fbo(&s_gl.wide_fbo[i], s_gl.wide_tex[i], s_gl.wide_rb[i])) {
    wide_free_slot(i);
    // complete_fbo leaves framebuffer 0 bound, so the main target is bound again even on failure.
    glBindFramebuffer(GL_FRAMEBUFFER, s_gl.hr_fbo);
    return 0;
  }
  glBindFramebuffer(GL_FRAMEBUFFER, s_gl.wide_fbo[i]);
  // glClear obeys both the scissor and the stencil write mask; a leftover of either would leave
  // undefined texels in the new surface.
  glDisable(GL_SCISSOR_TEST);
  glClearColor(0, 0, 0, 0);
  glClearStencil(0);
  glStencilMask(0xFF);
  glClear(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
  glBindFramebuffer(GL_FRAMEBUFFER, s_gl.hr_fbo);
  // The base is recorded after the surface is complete and cleared; from here on wide_slot_of
  // finds it.
  s_gl.wide_base[i] = base;
  return s_gl.wide_fbo[i];
}

// A width below 1 turns the surfaces off; another width drops them. Queued
// primitives are drawn first, into the surface they were queued for.
void glb_wide_configure(int width, int margin) {
  if (!s_gl.raster_ok) return;
  gl_core::flush_batches();
  if (width < 1) {
    wide_free_all();
    s_gl.wide_w = s_gl.wide_off = 0;
    return;
  }
  // A new margin at the same width keeps the surfaces and their pixels. Dropping them also clears
  // wide_cur.
  if (width != s_gl.wide_w) wide_free_all();
  s_gl.wide_w = width;
  s_gl.wide_off = margin;
}

void glb_wide_set_target(int base) {
  if (!s_gl.raster_ok) {
    s_gl.wide_cur = 0;
    return;
  }
  // Must come before wide_cur changes, or queued primitives would be mirrored into the new
  // surface.
  gl_core::flush_batches();
  // The result can be 0, which leaves no current surface, yet wide_cur_base still records the base
  // that was asked for.
  s_gl.wide_cur = wide_fbo_for(base);
  s_gl.wide_cur_base = base;
}

void glb_wide_disable_target() {
  if (s_gl.raster_ok) gl_core::flush_batches();
  s_gl.wide_cur = 0;
}

// Rows y..y+h-1 (scaled, limited to the surface) over columns x..x+w-1 of
// the surface of base, made when needed, to the colour and its bit 15.
void wide_clear_columns(int base, int y, int h, int x, int w, uint16_t color) {
  // Queued primitives came before this clear; drawn later, they would reappear on top of it.
  gl_core::flush_batches();
  const uint32_t fbo = wide_fbo_for(base);
  const int s = s_gl.scale;
  const int y1 = std::max(0, s * y), y2 = std::min(s * (y + h), 512 * s);
  if (!fbo || y2 <= y1 || w < 1) return;
  glBindFramebuffer(GL_FRAMEBUFFER, fbo);
  glEnable(GL_SCISSOR_TEST);
  glScissor(x, y1, w, y2 - y1);
  // Bit 15 goes to alpha and to the stencil alike, so the mask check agrees with the stored pixel.
  // The colour 0x801F gives red 1.0, alpha 1 and stencil 1.
  const int bit15 = (color & 0x8000) ? 1 : 0;
  glClearColor(static_cast<float>(color & 31) / 31.0f, static_cast<float>((color >> 5) & 31) / 31.0f,
               static_cast<float>((color >> 10) & 31) / 31.0f, static_cast<float>(bit15));
  glClearStencil(bit15);
  glStencilMask(0xFF);
  glClear(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
  // The scissor is switched off again so that this rectangle does not clip later work.
  glDisable(GL_SCISSOR_TEST);
  glBindFramebuffer(GL_FRAMEBUFFER, s_gl.hr_fbo);
}

void glb_wide_clear(int base, int y, int h, uint16_t color) {
  if (!s_gl.raster_ok || s_gl.ws_ablate == 1) return;
  // The width is multiplied by the scale because wide_clear_columns takes columns in scaled
  // pixels.
  wide_clear_columns(base, y, h, 0, s_gl.scale * s_gl.wide_w, color);
}

// Only margins narrower than half the surface: flag bit 0 the left one, bit 1 the right.
void glb_wide_clear_margins(int base, int y, int h, uint16_t color, int flags) {
  // At scale 2 with a margin of 54 and a width of 428, m is 108 and w is 856: the left strip is
  // columns 0 to 107 and the right one 748 to 855.
  const int s = s_gl.scale, m = s * s_gl.wide_off, w = s * s_gl.wide_w;
  if (!s_gl.raster_ok || s_gl.ws_ablate == 1 || s_gl.wide_off < 1 || 2 * m >= w) return;
  if (flags & 1) wide_clear_columns(base, y, h, 0, m, color);
  if (flags & 2) wide_clear_columns(base, y, h, w - m, m, color);
}

// The slot of an existing surface of base, after the queued drawing and, in
// fast mode, the window blit; -1 when there is none (none is made here).
int wide_slot_for_read(int base) {
  if (!s_gl.raster_ok || s_gl.wide_w <= 0) return -1;
  const int slot = gl_core::wide_slot_of(base);
  if (slot < 0) return -1;
  // The order matters: the window blit copies from the main target, which must already hold the
  // queued primitives and the pending CPU uploads.
  gl_core::flush_batches();
  gl_core::flush_cpu_upload();
  gl_core::wide_window_blit(slot);
  return slot;
}

// Rows first..first+rows-1 of a slot's surface as 0xFFRRGGBB, rows stride
// bytes apart; false when the row buffer cannot be had.
bool read_wide_rows(int slot, int first, int rows, uint32_t* out, size_t stride) {
  const int w = s_gl.scale * s_gl.wide_w;
  // Reading goes through a one-row buffer, so the caller's stride may be larger than a row. The
  // caller's memory must hold w pixels in each of the rows.
  uint32_t* line = static_cast<uint32_t*>(std::malloc(static_cast<size_t>(w) * 4));
  if (!line) return false;
  glBindFramebuffer(GL_READ_FRAMEBUFFER, s_gl.wide_fbo[slot]);
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  for (int r = 0; r < rows; ++r) {
    glReadPixels(0, first + r, w, 1, GL_BGRA, GL_UNSIGNED_BYTE, line);
    uint32_t* dst = reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(out) + r * stride);
    // BGRA bytes read as a little-endian word give 0xAARRGGBB. Alpha holds the mask bit here, not
    // opacity, so it is forced to 255.
    for (int i = 0; i < w; ++i) dst[i] = line[i] | 0xFF000000u;
  }
  std::free(line);
  // Binding GL_FRAMEBUFFER sets the read and the draw target together, which undoes the separate
  // read binding above.
  glBindFramebuffer(GL_FRAMEBUFFER, s_gl.hr_fbo);
  return true;
}

int glb_render_wide_display(uint32_t* rgba, int stride, int base, int y, int h) {
  const int slot = rgba ? wide_slot_for_read(base) : -1;
  if (slot < 0) return 0;
  glFinish();
  const int s = s_gl.scale;
  // The rows are cut at the bottom of the surface: at scale 2, y 400 and h 240 start at row 800
  // and give 224 rows, not 480. With nothing left the result is 0; otherwise it is the number of
  // pixels written.
  const int first = std::max(0, s * y);
  const int rows = std::min(s * h, 512 * s - first);
  if (rows <= 0 || !read_wide_rows(slot, first, rows, rgba, static_cast<size_t>(stride))) return 0;
  return s * s_gl.wide_w * rows;
}

// The whole surface (or the rows the capacity holds), rows without gaps.
int glb_wide_dump_full(uint32_t* rgba, int capacity, int* out_w, int* out_h, int base) {
  const int slot = rgba && capacity > 0 ? wide_slot_for_read(base) : -1;
  if (slot < 0) return 0;
  glFinish();
  const int w = s_gl.scale * s_gl.wide_w;
  int h = 512 * s_gl.scale;
  // Capacity counts pixels, not bytes. For a surface of 856 by 1024, a capacity of 100000 holds
  // 116 whole rows. Less than one row gives h 0 and a return of 0, with out_w and out_h untouched.
  if (capacity < w * h) h = capacity / w;
  if (h < 1 || !read_wide_rows(slot, 0, h, rgba, static_cast<size_t>(w) * 4)) return 0;
  if (out_w) *out_w = w;
  if (out_h) *out_h = h;
  return w * h;
}

}  // namespace

// ---- [SECTION] Table -------------------------------------------------------------------------

extern "C" const GpuRendererBackend GL_BACKEND = {
    "opengl",
    glb_init,
    glb_set_scale,
    glb_scale,
    glb_set_texture_filter,
    glb_texture_filter,
    glb_set_semi_transparency,
    glb_set_mask_bits,
    glb_set_texture_window,
    glb_set_color_modulation,
    glb_set_precise_triangle,
    glb_set_perspective_triangle,
    glb_fill_rect,
    glb_copy_rect,
    glb_draw_flat_triangle,
    glb_draw_gouraud_triangle,
    glb_draw_textured_triangle,
    glb_draw_shaded_textured_triangle,
    glb_draw_flat_rect,
    glb_draw_textured_rect,
    glb_draw_textured_rect_scaled,
    glb_draw_line,
    glb_draw_shaded_line,
    glb_render_display,
    glb_render_display_hires,
    glb_vram_write,
    glb_vram_read,
    glb_vram_transfer_in,
    glb_vram_transfer_out,
    glb_set_draw_area,
    glb_get_draw_area,
    glb_set_draw_offset,
    glb_wide_configure,
    glb_wide_set_target,
    glb_wide_disable_target,
    glb_wide_clear,
    glb_wide_clear_margins,
    glb_render_wide_display,
    glb_wide_dump_full,
};

// ---- [SECTION] Pipeline set-up and shutdown ---------------------------------------------------

namespace {

// Offset and stride are in bytes. The setting is stored in the bound vertex array and refers to
// the bound GL_ARRAY_BUFFER, so both must be bound first.
void float_attrib(GLuint index, int count, int offset, int stride) {
  glEnableVertexAttribArray(index);
  glVertexAttribPointer(index, count, GL_FLOAT, GL_FALSE, stride,
                        reinterpret_cast<const void*>(static_cast<uintptr_t>(offset)));
}

// Used for the normal shutdown and after a set-up that failed halfway. GL ignores the name 0 and
// free accepts null, so objects that were never made do no harm. Zeroing the names and pointers
// afterwards makes a second call harmless as well.
void delete_objects() {
  wide_free_all();
  s_gl.wide_w = s_gl.wide_off = 0;
  s_gl.wide_cur_base = 0;
  GLuint textures[] = {s_gl.hr_tex, s_gl.raw_tex, s_gl.scratch_tex, s_gl.up_tex};
  glDeleteTextures(4, textures);
  GLuint fbos[] = {s_gl.hr_fbo, s_gl.raw_fbo, s_gl.scratch_fbo};
  glDeleteFramebuffers(3, fbos);
  glDeleteRenderbuffers(1, &s_gl.hr_rb);
  for (GLuint p : {s_gl.geo_prog, s_gl.tex_prog, s_gl.blit_prog, s_gl.pack_prog, s_gl.stencil_prog})
    if (p) glDeleteProgram(p);
  GLuint vaos[] = {s_gl.geo_vao, s_gl.tex_vao, s_gl.blit_vao, s_gl.empty_vao};
  glDeleteVertexArrays(4, vaos);
  GLuint vbos[] = {s_gl.geo_vbo, s_gl.tex_vbo, s_gl.blit_vbo};
  glDeleteBuffers(3, vbos);
  s_gl.hr_tex = s_gl.raw_tex = s_gl.scratch_tex = s_gl.up_tex = 0;
  s_gl.hr_fbo = s_gl.raw_fbo = s_gl.scratch_fbo = s_gl.hr_rb = 0;
  s_gl.geo_prog = s_gl.tex_prog = s_gl.blit_prog = s_gl.pack_prog = s_gl.stencil_prog = 0;
  s_gl.geo_vao = s_gl.tex_vao = s_gl.blit_vao = s_gl.empty_vao = 0;
  s_gl.geo_vbo = s_gl.tex_vbo = s_gl.blit_vbo = 0;
  std::free(s_gl.fb);
  std::free(s_gl.tb);
  s_gl.fb = nullptr;
  s_gl.tb = nullptr;
  s_gl.fb_n = s_gl.tb_n = 0;
  gl_core::coherence_shutdown();
}

// Builds the GL objects for s_gl.scale, which must be set before the call. It returns false at the
// first failure without cleaning up; gl_backend_pipeline_init then calls delete_objects.
bool setup_pipeline() {
  using namespace gl_core;
  const int s = s_gl.scale;
  if (!build_programs()) return false;
  // One 32-bit word for each of the 1024 by 512 VRAM pixels, 2 MiB in total.
  s_gl.conv = static_cast<uint32_t*>(std::malloc(sizeof(uint32_t) * 1024 * 512));
  s_gl.fb = static_cast<GeoVertex*>(std::malloc(sizeof(GeoVertex) * kBatchVertices));
  s_gl.tb = static_cast<TexVertex*>(std::malloc(sizeof(TexVertex) * kBatchVertices));
  if (!s_gl.conv || !s_gl.fb || !s_gl.tb) return false;

  // The main target and the scratch copy grow with the scale; the upload and raw textures stay at
  // native size. The raw one holds 16-bit integers, which is why it takes the integer format and
  // no filtering.
  s_gl.hr_tex = make_texture(GL_RGBA8, 1024 * s, 512 * s, GL_RGBA, GL_UNSIGNED_BYTE);
  s_gl.scratch_tex = make_texture(GL_RGBA8, 1024 * s, 512 * s, GL_RGBA, GL_UNSIGNED_BYTE);
  s_gl.up_tex = make_texture(GL_RGBA8, 1024, 512, GL_RGBA, GL_UNSIGNED_BYTE);
  s_gl.raw_tex = make_texture(GL_R16UI, 1024, 512, GL_RED_INTEGER, GL_UNSIGNED_SHORT);
  const uint32_t zero = 0;
  glBindTexture(GL_TEXTURE_2D, s_gl.up_tex);
  glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, &zero);
  glBindTexture(GL_TEXTURE_2D, s_gl.raw_tex);
  // Rows of 16-bit texels need an alignment of 2; the value then goes back to 4, GL's default, for
  // later 32-bit uploads.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 2);
  glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 1, 1, GL_RED_INTEGER, GL_UNSIGNED_SHORT, &zero);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  glBindTexture(GL_TEXTURE_2D, 0);
  glFinish();

  glGenRenderbuffers(1, &s_gl.hr_rb);
  glBindRenderbuffer(GL_RENDERBUFFER, s_gl.hr_rb);
  // A framebuffer's attachments should share one size, so the stencil buffer follows the scaled
  // texture. Its stencil part carries the mask bit.
  glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, 1024 * s, 512 * s);
  glBindRenderbuffer(GL_RENDERBUFFER, 0);
  if (!complete_fbo(&s_gl.hr_fbo, s_gl.hr_tex, s_gl.hr_rb)) return false;
  if (!complete_fbo(&s_gl.raw_fbo, s_gl.raw_tex, 0)) return false;
  if (!complete_fbo(&s_gl.scratch_fbo, s_gl.scratch_tex, 0)) return false;

  const float shift = shift_for_scale(s);
  // Starting values of the horizontal mapping for the main target; 512 is half the VRAM width of
  // 1024.
  for (GLuint p : {s_gl.geo_prog, s_gl.tex_prog}) {
    set_uniform_f(p, "u_xscale", 1.0f);
    set_uniform_f(p, "u_xcenter", 0.0f);
    set_uniform_f(p, "u_xoff", 0.0f);
    set_uniform_f(p, "u_xhalf", 512.0f);
  }
  for (GLuint p : {s_gl.geo_prog, s_gl.tex_prog, s_gl.blit_prog}) set_uniform_f(p, "u_shift", shift);
  // The locations are looked up once and kept, so drawing can change the mapping without a search
  // by name. A relink of a program would make them invalid.
  for (auto [p, loc] : {std::pair{s_gl.geo_prog, &s_gl.geo_xmap}, std::pair{s_gl.tex_prog, &s_gl.tex_xmap}}) {
    loc->xscale = glGetUniformLocation(p, "u_xscale");
    loc->xcenter = glGetUniformLocation(p, "u_xcenter");
    loc->xoff = glGetUniformLocation(p, "u_xoff");
    loc->xhalf = glGetUniformLocation(p, "u_xhalf");
  }
  set_uniform_i(s_gl.tex_prog, "u_raw", 0);
  const GLuint tp = s_gl.tex_prog;
  s_gl.tex_loc.semimode = glGetUniformLocation(tp, "u_semimode");
  s_gl.tex_loc.semipass = glGetUniformLocation(tp, "u_semipass");
  s_gl.tex_loc.twin = glGetUniformLocation(tp, "u_twin");
  s_gl.tex_loc.maskset = glGetUniformLocation(tp, "u_maskset");
  s_gl.tex_loc.filter = glGetUniformLocation(tp, "u_filter");
  const GLuint bp = s_gl.blit_prog;
  s_gl.blit_loc.maskset = glGetUniformLocation(bp, "u_maskset");
  s_gl.blit_loc.src_div = glGetUniformLocation(bp, "u_src_div");
  s_gl.blit_loc.src_off = glGetUniformLocation(bp, "u_src_off");
  s_gl.blit_loc.stp_pass = glGetUniformLocation(bp, "u_stp_pass");
  s_gl.pack_loc.scale = glGetUniformLocation(s_gl.pack_prog, "u_scale");
  set_uniform_i(s_gl.blit_prog, "u_src", 0);
  set_uniform_i(s_gl.pack_prog, "u_hr", 0);
  set_uniform_i(s_gl.stencil_prog, "u_src", 0);
  glUseProgram(0);

  glGenVertexArrays(1, &s_gl.geo_vao);
  glGenBuffers(1, &s_gl.geo_vbo);
  glBindVertexArray(s_gl.geo_vao);
  glBindBuffer(GL_ARRAY_BUFFER, s_gl.geo_vbo);
  // Geometry vertices are 24 bytes: two floats at 0 and four at 8. The numbers must match
  // GeoVertex, because nothing here checks them.
  float_attrib(0, 2, 0, 24);
  float_attrib(1, 4, 8, 24);
  glGenVertexArrays(1, &s_gl.tex_vao);
  glGenBuffers(1, &s_gl.tex_vbo);
  glBindVertexArray(s_gl.tex_vao);
  glBindBuffer(GL_ARRAY_BUFFER, s_gl.tex_vbo);
  // Pairs of float count and byte offset for the textured vertex. The counts add up to 20 floats,
  // which is the stride of 80 bytes; a change to TexVertex has to change the table and the stride
  // together.
  static const int kTexAttrib[10][2] = {{2, 0},  {2, 8},  {4, 16}, {2, 32}, {2, 40},
                                        {1, 48}, {1, 52}, {4, 56}, {1, 72}, {1, 76}};
  for (GLuint i = 0; i < 10; ++i) float_attrib(i, kTexAttrib[i][0], kTexAttrib[i][1], 80);
  glGenVertexArrays(1, &s_gl.blit_vao);
  glGenBuffers(1, &s_gl.blit_vbo);
  glBindVertexArray(s_gl.blit_vao);
  glBindBuffer(GL_ARRAY_BUFFER, s_gl.blit_vbo);
  float_attrib(0, 2, 0, 8);
  // No attributes are set on this one; a core-profile context still needs a vertex array bound for
  // a draw that takes no vertex data.
  glGenVertexArrays(1, &s_gl.empty_vao);
  glBindVertexArray(0);
  glBindBuffer(GL_ARRAY_BUFFER, 0);

  glBindFramebuffer(GL_FRAMEBUFFER, s_gl.hr_fbo);
  glViewport(0, 0, 1024 * s, 512 * s);
  glDisable(GL_SCISSOR_TEST);
  // The texture was allocated without contents, so colour and stencil get a known start of 0 here.
  glClearColor(0, 0, 0, 0);
  glClearStencil(0);
  glStencilMask(0xFF);
  glClear(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  // Reports GL errors from the whole set-up, such as a failed allocation. It relies on the caller
  // having emptied the error queue first.
  return glGetError() == GL_NO_ERROR;
}

}  // namespace

// ---- [SECTION] Public functions -------------------------------------------------------------------

int gl_core::wide_n() { return s_gl.wide_w - 2 * s_gl.wide_off; }

// Finds the slot by base among those with a framebuffer, or gives -1. It never creates a surface,
// so queries can use it freely.
int gl_core::wide_slot_of(int base) {
  for (int i = 0; i < kWideSlots; ++i)
    if (s_gl.wide_fbo[i] && s_gl.wide_base[i] == base) return i;
  return -1;
}

// In fast mode primitives wholly inside the native window are not mirrored;
// the window comes from the scaled target whenever the surface is read.
void gl_core::wide_window_blit(int slot) {
  // The native window is the surface less both margins. With a width of 428, a margin of 54, base
  // 320 and scale 2, n is 320: columns 640 to 1279 of the main target go to columns 108 to 747 of
  // the surface.
  const int n = wide_n();
  if (!s_gl.wide_fast || n <= 0 || slot < 0 || !s_gl.wide_fbo[slot]) return;
  const int s = s_gl.scale, base = s_gl.wide_base[slot], off = s_gl.wide_off;
  // A blit is clipped by the scissor of the draw framebuffer, so a leftover one would cut the
  // window short.
  glDisable(GL_SCISSOR_TEST);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, s_gl.hr_fbo);
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, s_gl.wide_fbo[slot]);
  // Source and destination have the same size, so no pixel is resampled. Colour alone is copied;
  // the surface's stencil stays as it was.
  glBlitFramebuffer(s * base, 0, s * (base + n), 512 * s, s * off, 0, s * (off + n), 512 * s,
                    GL_COLOR_BUFFER_BIT, GL_NEAREST);
  glBindFramebuffer(GL_FRAMEBUFFER, s_gl.hr_fbo);
}

extern "C" {

const GpuRendererBackend* gl_backend_get(void) { return &GL_BACKEND; }

void gl_backend_register(void) { gr_set_gl_backend_provider(gl_backend_get); }

// Needs the GL context current. Returns 1 when GL takes over the drawing and 0 when set-up failed,
// in which case the twin goes on drawing alone.
int gl_backend_pipeline_init(int scale) {
  // A running pipeline is ended first, while s_gl.scale still matches its textures, because the
  // shutdown reads their pixels back.
  if (s_gl.raster_ok) gl_backend_pipeline_shutdown();
  glb_set_scale(scale);
  s_gl.scale = s_gl.req_scale;
  // Discards errors left by earlier GL calls; setup_pipeline would otherwise count them as its own
  // and fail.
  while (glGetError() != GL_NO_ERROR) {
  }
  if (!setup_pipeline()) {
    delete_objects();
    s_gl.raster_ok = 0;
    return 0;
  }
  gl_core::coherence_setup();
  s_gl.fb_n = s_gl.tb_n = 0;
  s_gl.wide_w = s_gl.wide_off = 0;
  s_gl.wide_cur = 0;
  s_gl.wide_cur_base = 0;
  for (int& b : s_gl.wide_base) b = -1;
  // Set after everything it stands for exists, since from here on the slots issue GL calls.
  s_gl.raster_ok = 1;
  if (s_gl.cpu_auth_dual)
    std::printf(LOG_TARVEL
                "GL GPU pipeline ready (dual-raster, internal scale %dx, SW@1x authority, no FBO "
                "readback)\n",
                s_gl.scale);
  else
    std::printf(LOG_TARVEL
                "GL GPU pipeline ready (internal scale %dx, mask-bit stencil, texture window, GPU "
                "copy/upload)\n",
                s_gl.scale);
  return 1;
}

void gl_backend_pipeline_shutdown(void) {
  if (!s_gl.raster_ok) return;
  // GL's target may hold the sole copy of drawn pixels, so they are read back before the textures
  // go. This needs the context to be current still.
  gl_core::ensure_cpu();
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  delete_objects();
  s_gl.raster_ok = 0;
  // Forgets pending read-backs, uploads and packed data, since they refer to textures that no
  // longer exist.
  s_gl.gpu_dirty = 0;
  s_gl.up.count = 0;
  s_gl.pack_valid = 0;
}

int gl_backend_ready(void) { return s_gl.raster_ok; }

// Gives the texture of the main target and its scaled size, 4096 by 2048 at scale 4, or zeros
// while the pipeline is not ready. The pipeline keeps ownership: the name ends with a shutdown or
// a new init.
uint32_t gl_backend_target_texture(int* width, int* height) {
  const bool ok = s_gl.raster_ok != 0;
  if (width) *width = ok ? 1024 * s_gl.scale : 0;
  if (height) *height = ok ? 512 * s_gl.scale : 0;
  return ok ? s_gl.hr_tex : 0;
}

// Frees the CPU buffers and puts s_gl back to its initial values. It makes no GL call, so a live
// pipeline has to be shut down first, or the names of its objects are lost.
void gl_backend_module_reset(void) {
  std::free(s_gl.coh);
  std::free(s_gl.conv);
  std::free(s_gl.fb);
  std::free(s_gl.tb);
  s_gl = gl_core::GlState{};
}

// The caller provides eight entries: the total number of batches, then seven counts by reason. The
// counters keep running.
void gl_renderer_batch_diag(uint64_t out[8]) {
  if (!out) return;
  out[0] = s_gl.batch_total;
  for (int i = 0; i < 7; ++i) out[1 + i] = s_gl.batch_reason[i];
}

// Returns the number of primitives and, if asked, the textured share of them: 300 of 400 gives
// 0.75. With no primitives the share is 0.0, which avoids a division by zero.
uint64_t gl_renderer_perf_prim_split(double* out_fraction) {
  if (out_fraction)
    *out_fraction = s_gl.scene_prims ? static_cast<double>(s_gl.scene_prims_tex) /
                                           static_cast<double>(s_gl.scene_prims)
                                     : 0.0;
  return s_gl.scene_prims;
}

// No figures are gathered for this query: the 18 entries are zeroed, so the caller never reads
// uninitialised memory, and the result is 0.
int gl_renderer_perf_aggregate(int, uint64_t out[18]) {
  if (out) std::memset(out, 0, sizeof(uint64_t) * 18);
  return 0;
}

// The width is given in native pixels, while the texture is scale times as wide. The name is valid
// until the width changes or the pipeline ends. In fast mode, call gl_backend_wide_window_blit for
// the same base first, or the window part may be out of date.
uint32_t gl_backend_wide_surface(int base_x, int* width) {
  const int slot = s_gl.raster_ok && s_gl.wide_w > 0 ? gl_core::wide_slot_of(base_x) : -1;
  if (width) *width = slot >= 0 ? s_gl.wide_w : 0;
  return slot >= 0 ? s_gl.wide_tex[slot] : 0;
}

void gl_backend_wide_window_blit(int base_x) {
  // An unknown base gives slot -1, which the blit ignores.
  if (s_gl.raster_ok) gl_core::wide_window_blit(gl_core::wide_slot_of(base_x));
}

// The frame's backdrop figures, copied into the debug values once per
// presented or skipped frame; the per-frame counters start again from 0.
void gl_backend_publish_backdrop_diag(void) {
  // The 64-bit counters are limited to INT32_MAX before the cast, so a large count cannot turn
  // negative.
  g_bdg_applied = static_cast<int>(std::min<uint64_t>(s_gl.bdg_applied, INT32_MAX));
  g_bdg_prims = static_cast<int>(std::min<uint64_t>(s_gl.bdg_prims, INT32_MAX));
  s_gl.bdg_applied = s_gl.bdg_prims = 0;
  g_bdg_clearx = -999999;
  g_bdg_cur = s_gl.wide_cur != 0 ? 1 : 0;
  g_bdg_base = s_gl.wide_cur_base;
  g_bdg_w = s_gl.wide_w;
  g_bdg_off = s_gl.wide_off;
}

void gl_renderer_set_wide_fast(int flag) { s_gl.wide_fast = flag ? 1 : 0; }
int gl_renderer_get_wide_fast(void) { return s_gl.wide_fast; }
// Accepts 0 to 3; another value becomes 0, and the return value is the mode now in force. Mode 1
// makes both wide clear slots do nothing.
int gl_renderer_set_ws_ablate(int mode) {
  s_gl.ws_ablate = (mode >= 0 && mode < 4) ? mode : 0;
  return s_gl.ws_ablate;
}
int gl_renderer_get_ws_ablate(void) { return s_gl.ws_ablate; }

}  // extern "C"
