// Renderer back-end table and dispatch: the table in effect (software until a
// selection is made), the selection with its fallback to software, one
// forwarding function per operation slot, the backdrop-stretch settings both
// back ends read, and the Vulkan entry points, which exist only so the host
// and diagnostics link (there is no Vulkan renderer).
#include <cstdio>
#include <cstring>

#include "platform/log.h"
#include "psx-runtime/gpu/gpu.h"
#include "psx-runtime/gpu/gpu_ws.h"

namespace {

// Callers use the gr_ functions without knowing which renderer answers them; a call passes its
// arguments unchanged to the table that g_b points to. Only gr_set_backend moves g_b, together
// with g_effective, and it does so only to a table it has found, so g_b is never null and the
// forwarders need not test it. An OpenGL table comes from a provider that has to be registered
// before the selection. Back-end state such as scale, draw area or mask bits lives behind the
// table, not here.
const GpuRendererBackend* g_b = &SW_BACKEND;
int g_effective = GPU_BACKEND_SOFTWARE;
GpuBackendProvider s_gl_provider = nullptr;

}  // namespace

int (*gpu_ws::ws_backdrop_gate)() = gpu_ws::psx_ws_prim_in_backdrop;

extern "C" {

int g_ws_bd_stretch_on = 1;
int g_ws_bd_stretch_pct = 0;
int g_ws_bd_phase_mode = 1;
int g_ws_bd_phase_thresh = 24;

// Only stores the pointer: the provider runs when OpenGL is selected, and the table in effect
// stays as it is until then.
void gr_set_gl_backend_provider(GpuBackendProvider provider) { s_gl_provider = provider; }

// The switch calls no slot of the new table, so the VRAM binding, scale and draw area given to the
// former one are not passed on here. A kind other than OpenGL or Vulkan selects software without
// printing a message.
void gr_set_backend(int kind) {
  const GpuRendererBackend* table = nullptr;
  const char* label = nullptr;
  if (kind == GPU_BACKEND_OPENGL) {
    label = "opengl";
    table = s_gl_provider ? s_gl_provider() : nullptr;
  } else if (kind == GPU_BACKEND_VULKAN) {
    label = "vulkan";
    // vk_backend_get returns null, so a Vulkan request prints the fallback message and ends with
    // g_effective at software.
    table = vk_backend_get();
  } else {
    g_b = &SW_BACKEND;
    g_effective = GPU_BACKEND_SOFTWARE;
    return;
  }
  if (table) {
    g_b = table;
    g_effective = kind;
    std::printf(LOG_TARVEL "renderer = %s (%s)\n", label, table->name);
    return;
  }
  // The three escaped bytes are a UTF-8 dash. The space after \x94 must stay: a hex escape takes
  // in following hex digits, and the "fa" of "falling" would join it.
  std::printf(LOG_TARVEL
              "renderer = %s requested but unavailable \xE2\x80\x94 falling back to software\n",
              label);
  g_b = &SW_BACKEND;
  g_effective = GPU_BACKEND_SOFTWARE;
}

// Reports what took effect, not what was asked for, so a caller can detect the fallback by
// comparing this with its request.
int gr_backend(void) { return g_effective; }

int gr_wide_supported(void) { return g_b->render_wide_display ? 1 : 0; }

// Each forwarding function is one indirect call through the table in effect;
// optional slots (10, 11, 32 to 38) are tested first.
void gr_init(uint16_t* vram) { g_b->init(vram); }
// The software table clamps the scale to 1..4, so 8 becomes 4, and also drops the wide target,
// which has to be set again afterwards.
void gr_set_scale(int scale) { g_b->set_scale(scale); }
int gr_scale(void) { return g_b->scale(); }
void gr_set_texture_filter(int on) { g_b->set_texture_filter(on); }
int gr_texture_filter(void) { return g_b->texture_filter(); }
void gr_set_semi_transparency(int enabled, int mode) { g_b->set_semi_transparency(enabled, mode); }
void gr_set_mask_bits(int set_bit, int check_bit) { g_b->set_mask_bits(set_bit, check_bit); }
void gr_set_texture_window(uint32_t raw) { g_b->set_texture_window(raw); }
// Software reduces each 8-bit factor to 5 bits, so 128 becomes 16.
void gr_set_color_modulation(int r, int g, int b, int raw) {
  g_b->set_color_modulation(r, g, b, raw);
}
void gr_set_precise_triangle(int valid, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2,
                             int32_t y2) {
  if (g_b->set_precise_triangle) g_b->set_precise_triangle(valid, x0, y0, x1, y1, x2, y2);
}
void gr_set_perspective_triangle(int valid, float q0, float q1, float q2) {
  if (g_b->set_perspective_triangle) g_b->set_perspective_triangle(valid, q0, q1, q2);
}
void gr_fill_rect(int x, int y, int w, int h, uint16_t color) { g_b->fill_rect(x, y, w, h, color); }
void gr_copy_rect(int src_x, int src_y, int dst_x, int dst_y, int w, int h) {
  g_b->copy_rect(src_x, src_y, dst_x, dst_y, w, h);
}
void gr_draw_flat_triangle(int x0, int y0, int x1, int y1, int x2, int y2, uint16_t color) {
  g_b->draw_flat_triangle(x0, y0, x1, y1, x2, y2, color);
}
void gr_draw_gouraud_triangle(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1, int x2,
                              int y2, uint16_t c2) {
  g_b->draw_gouraud_triangle(x0, y0, c0, x1, y1, c1, x2, y2, c2);
}
void gr_draw_textured_triangle(int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1,
                               int x2, int y2, int u2, int v2, int clut_x, int clut_y,
                               int texpage) {
  g_b->draw_textured_triangle(x0, y0, u0, v0, x1, y1, u1, v1, x2, y2, u2, v2, clut_x, clut_y,
                              texpage);
}
void gr_draw_shaded_textured_triangle(int x0, int y0, int u0, int v0, uint32_t c0, int x1, int y1,
                                      int u1, int v1, uint32_t c1, int x2, int y2, int u2, int v2,
                                      uint32_t c2, int clut_x, int clut_y, int texpage, int raw) {
  g_b->draw_shaded_textured_triangle(x0, y0, u0, v0, c0, x1, y1, u1, v1, c1, x2, y2, u2, v2, c2,
                                     clut_x, clut_y, texpage, raw);
}
void gr_draw_flat_rect(int x, int y, int w, int h, uint16_t color) {
  g_b->draw_flat_rect(x, y, w, h, color);
}
void gr_draw_textured_rect(int x, int y, int w, int h, int u, int v, int clut_x, int clut_y,
                           int texpage) {
  g_b->draw_textured_rect(x, y, w, h, u, v, clut_x, clut_y, texpage);
}
void gr_draw_textured_rect_scaled(int x, int y, int w, int h, int u0, int v0, int u1, int v1,
                                  int clut_x, int clut_y, int texpage) {
  g_b->draw_textured_rect_scaled(x, y, w, h, u0, v0, u1, v1, clut_x, clut_y, texpage);
}
void gr_draw_line(int x0, int y0, int x1, int y1, uint16_t color) {
  g_b->draw_line(x0, y0, x1, y1, color);
}
void gr_draw_shaded_line(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1) {
  g_b->draw_shaded_line(x0, y0, c0, x1, y1, c1);
}
int gr_render_display(uint32_t* rgba, int stride, int x, int y, int w, int h) {
  return g_b->render_display(rgba, stride, x, y, w, h);
}
// The buffer must fit the scaled picture: 320 by 240 at scale 2 writes 640 by 480 pixels and
// returns 307200. The software stride counts bytes, here at least 2560.
int gr_render_display_hires(uint32_t* rgba, int stride, int x, int y, int w, int h) {
  return g_b->render_display_hires(rgba, stride, x, y, w, h);
}
void gr_vram_write(int x, int y, uint16_t value) { g_b->vram_write(x, y, value); }
uint16_t gr_vram_read(int x, int y) { return g_b->vram_read(x, y); }
void gr_vram_transfer_in(int x, int y, int w, int h, const uint16_t* src) {
  g_b->vram_transfer_in(x, y, w, h, src);
}
void gr_vram_transfer_out(int x, int y, int w, int h, uint16_t* dst) {
  g_b->vram_transfer_out(x, y, w, h, dst);
}
void gr_set_draw_area(int x1, int y1, int x2, int y2) { g_b->set_draw_area(x1, y1, x2, y2); }
// May differ from what was set: software clamps rows to 511, so a bottom edge of 600 reads back as
// 511.
void gr_get_draw_area(int* x1, int* y1, int* x2, int* y2) { g_b->get_draw_area(x1, y1, x2, y2); }
void gr_set_draw_offset(int x, int y) { g_b->set_draw_offset(x, y); }
void gr_wide_configure(int width, int margin) {
  if (g_b->wide_configure) g_b->wide_configure(width, margin);
}
// Needs gr_wide_configure first in the software table: with no width set, no surface is made and
// the target stays null.
void gr_wide_set_target(int base_x) {
  if (g_b->wide_set_target) g_b->wide_set_target(base_x);
}
void gr_wide_disable_target(void) {
  if (g_b->wide_disable_target) g_b->wide_disable_target();
}
void gr_wide_clear(int base_x, int y, int h, uint16_t color) {
  if (g_b->wide_clear) g_b->wide_clear(base_x, y, h, color);
}
void gr_wide_clear_margins(int base_x, int y, int h, uint16_t color, int flags) {
  if (g_b->wide_clear_margins) g_b->wide_clear_margins(base_x, y, h, color, flags);
}
int gr_render_wide_display(uint32_t* rgba, int stride, int base_x, int y, int h) {
  return g_b->render_wide_display ? g_b->render_wide_display(rgba, stride, base_x, y, h) : 0;
}
// Capacity counts pixels: software at width 426 and scale 2 needs 872448. On a 0 result it leaves
// out_w and out_h unwritten.
int gr_wide_dump_full(uint32_t* rgba, int capacity, int* out_w, int* out_h, int base_x) {
  return g_b->wide_dump_full ? g_b->wide_dump_full(rgba, capacity, out_w, out_h, base_x) : 0;
}

// ---- Vulkan entry points: no Vulkan renderer exists ----

const GpuRendererBackend* vk_backend_get(void) { return nullptr; }
int vk_renderer_init_context(void*) { return 0; }
int vk_renderer_present_vram(const void*, int, int, int) { return 0; }
int vk_renderer_present_wide(const void*, int, int, int) { return 0; }
void vk_renderer_shutdown(void) {}
void vk_renderer_present_cpu(const uint32_t*, int, int, int) {}
void vk_renderer_present_blank(void) {}
void vk_renderer_sync_cpu(void) {}
void vk_renderer_restage_vram_after_savestate(void) {}
void vk_renderer_set_present_mode(int) {}

int vk_perf_json(char* buffer, int size, int) {
  // Two characters and the terminator need three bytes; a smaller buffer stays untouched. The
  // returned length of 2 leaves out the terminator.
  if (!buffer || size < 3) return 0;
  std::memcpy(buffer, "[]", 3);
  return 2;
}

}  // extern "C"
