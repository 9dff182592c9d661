/*
 * Replaces the GPU's outside services and its renderer with fakes that write text lines into one
 * shared Recorder, which tests read through rec(). SetUp clears that record, installs the hooks
 * and resets the GPU on the software back end; use_recording_backend may then swap in the
 * recording one. That back end is a copy of the software table with selected entries replaced, so
 * VRAM uploads still reach real memory while primitives are only written down. TearDown puts the
 * software back end back and removes the hooks.
 */
#include "gpu_fixture.h"

#include <cstdio>

namespace gpu_test {

namespace {

// The hooks and back-end entries are plain function pointers with no context argument, so their
// shared record has to live at namespace scope.
Recorder s_rec;

void fake_irq(int irq, int source) {
  s_rec.events.push_back("irq" + std::to_string(irq) + "," + std::to_string(source));
}
// Returns to the caller instead of stopping, so a test can go on and check the count and the text.
// The reason must not be null, since it is assigned to a std::string.
void fake_halt(const char* reason) {
  s_rec.halts += 1;
  s_rec.last_halt = reason;
}
void fake_mod_vblank() { s_rec.events.push_back("mod"); }
void fake_card_pump() { s_rec.events.push_back("card"); }
int fake_netplay() { return s_rec.netplay; }
int fake_clear_reveal() { return s_rec.clear_reveal; }

// Takes exactly five integers; a format that uses fewer ignores the rest. Text beyond 95
// characters is cut off.
std::string fmt(const char* f, int a, int b, int c, int d, int e) {
  char buf[96];
  std::snprintf(buf, sizeof buf, f, a, b, c, d, e);
  return buf;
}

void rec_line(int x0, int y0, int x1, int y1, uint16_t c) {
  s_rec.draws.push_back(fmt("line %d,%d %d,%d c%d", x0, y0, x1, y1, c));
}
void rec_shaded_line(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1) {
  // There are six values but fmt takes five, so the second colour is appended after a slash, as in
  // "sline 10,10 20,12 c0/31".
  s_rec.draws.push_back(fmt("sline %d,%d %d,%d c%d", x0, y0, x1, y1, c0) + "/" +
                        std::to_string(c1));
}
void rec_texture_window(uint32_t raw) { s_rec.draws.push_back("texwin " + std::to_string(raw)); }
void rec_mask_bits(int set, int check) {
  s_rec.draws.push_back("mask " + std::to_string(set) + "," + std::to_string(check));
}
void rec_draw_area(int x1, int y1, int x2, int y2) {
  // The fifth argument feeds %c, so the recorded line ends in a space.
  s_rec.draws.push_back(fmt("area %d,%d %d,%d%c", x1, y1, x2, y2, ' '));
  // Forwarded so that the software back end keeps the same clipping area as the one recorded.
  SW_BACKEND.set_draw_area(x1, y1, x2, y2);
}
void rec_transfer_in(int x, int y, int w, int h, const uint16_t* src) {
  s_rec.draws.push_back(fmt("in %d,%d %dx%d%c", x, y, w, h, ' '));
  // The pixels must really land in VRAM, because tests may read them back after an upload.
  SW_BACKEND.vram_transfer_in(x, y, w, h, src);
}
void rec_wide_clear_margins(int base_x, int y, int h, uint16_t c, int flags) {
  s_rec.draws.push_back(fmt("margins %d %d %d %d %d", base_x, y, h, c, flags));
}
void rec_wide_configure(int width, int margin) {
  // Kept in its own list so that native-wide set-up does not disturb exact comparisons of draws.
  s_rec.wide.push_back("wide_config " + std::to_string(width) + " " + std::to_string(margin));
}
void rec_wide_set_target(int base_x) { s_rec.wide.push_back("wide_target " + std::to_string(base_x)); }
void rec_wide_disable_target() { s_rec.wide.push_back("wide_disable"); }

std::string ints(std::initializer_list<int> v) {
  std::string out;
  // An empty result marks the first element, which gets no comma: {1, 2} becomes "1,2".
  for (int x : v) out += (out.empty() ? "" : ",") + std::to_string(x);
  return out;
}

void rec_flat_tri(int x0, int y0, int x1, int y1, int x2, int y2, uint16_t c) {
  s_rec.draws.push_back("tri " + ints({x0, y0, x1, y1, x2, y2, c}));
}
void rec_gouraud_tri(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1, int x2, int y2,
                     uint16_t c2) {
  s_rec.draws.push_back("gtri " + ints({x0, y0, c0, x1, y1, c1, x2, y2, c2}));
}
void rec_tex_tri(int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1, int x2, int y2,
                 int u2, int v2, int cx, int cy, int page) {
  s_rec.draws.push_back("ttri " +
                        ints({x0, y0, u0, v0, x1, y1, u1, v1, x2, y2, u2, v2, cx, cy, page}));
}
void rec_shaded_tex_tri(int x0, int y0, int u0, int v0, uint32_t c0, int x1, int y1, int u1,
                        int v1, uint32_t c1, int x2, int y2, int u2, int v2, uint32_t c2, int cx,
                        int cy, int page, int raw) {
  // The 32-bit colours need casts because a braced list of int rejects narrowing; the 16-bit
  // colours elsewhere widen without one.
  s_rec.draws.push_back("sttri " + ints({x0, y0, u0, v0, static_cast<int>(c0), x1, y1, u1, v1,
                                         static_cast<int>(c1), x2, y2, u2, v2,
                                         static_cast<int>(c2), cx, cy, page, raw}));
}
void rec_flat_rect(int x, int y, int w, int h, uint16_t c) {
  s_rec.draws.push_back("rect " + ints({x, y, w, h, c}));
}
void rec_tex_rect(int x, int y, int w, int h, int u, int v, int cx, int cy, int page) {
  s_rec.draws.push_back("trect " + ints({x, y, w, h, u, v, cx, cy, page}));
}
void rec_tex_rect_scaled(int x, int y, int w, int h, int u0, int v0, int u1, int v1, int cx, int cy,
                         int page) {
  s_rec.draws.push_back("srect " + ints({x, y, w, h, u0, v0, u1, v1, cx, cy, page}));
}
void rec_fill(int x, int y, int w, int h, uint16_t c) {
  s_rec.draws.push_back("fill " + ints({x, y, w, h, c}));
}
void rec_copy(int sx, int sy, int dx, int dy, int w, int h) {
  s_rec.draws.push_back("copy " + ints({sx, sy, dx, dy, w, h}));
}

void rec_semi(int enabled, int mode) {
  // State calls go to a separate list, so tests can compare primitives without the set-up around
  // them.
  s_rec.state.push_back("semi " + ints({enabled, mode}));
}
void rec_modulation(int r, int g, int b, int raw) {
  s_rec.state.push_back("mod " + ints({r, g, b, raw}));
}
void rec_precise(int valid, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2,
                 int32_t y2) {
  s_rec.state.push_back("precise " + ints({valid, x0, y0, x1, y1, x2, y2}));
}
void rec_perspective(int valid, float q0, float q1, float q2) {
  char buf[96];
  // %g drops trailing zeros, so weights 1, 0.5 and 0.25 print as "persp 1,1,0.5,0.25".
  std::snprintf(buf, sizeof buf, "persp %d,%g,%g,%g", valid, q0, q1, q2);
  s_rec.state.push_back(buf);
}

GpuRendererBackend make_recording_backend() {
  // Starting from a copy means that entries not replaced below keep working in software.
  GpuRendererBackend b = SW_BACKEND;
  b.name = "recording";
  b.draw_line = rec_line;
  b.draw_shaded_line = rec_shaded_line;
  b.set_texture_window = rec_texture_window;
  b.set_mask_bits = rec_mask_bits;
  b.set_draw_area = rec_draw_area;
  b.vram_transfer_in = rec_transfer_in;
  b.wide_clear_margins = rec_wide_clear_margins;
  b.wide_configure = rec_wide_configure;
  b.wide_set_target = rec_wide_set_target;
  b.wide_disable_target = rec_wide_disable_target;
  b.draw_flat_triangle = rec_flat_tri;
  b.draw_gouraud_triangle = rec_gouraud_tri;
  b.draw_textured_triangle = rec_tex_tri;
  b.draw_shaded_textured_triangle = rec_shaded_tex_tri;
  b.draw_flat_rect = rec_flat_rect;
  b.draw_textured_rect = rec_tex_rect;
  b.draw_textured_rect_scaled = rec_tex_rect_scaled;
  b.fill_rect = rec_fill;
  b.copy_rect = rec_copy;
  b.set_semi_transparency = rec_semi;
  b.set_color_modulation = rec_modulation;
  b.set_precise_triangle = rec_precise;
  b.set_perspective_triangle = rec_perspective;
  return b;
}

// Lives for the whole run, so the pointer handed out by the provider stays valid.
const GpuRendererBackend s_recording = make_recording_backend();
const GpuRendererBackend* recording_provider() { return &s_recording; }

}  // namespace

Recorder& rec() { return s_rec; }

void upload(int x, int y, int w, int h, const std::vector<uint16_t>& pixels) {
  // A CPU-to-VRAM transfer is the command word, then position, then size, each with y or height in
  // the high half. The pixel vector should hold w x h values, or the transfer is left waiting for
  // data.
  gpu_write_gp0(0xA0000000u);
  gpu_write_gp0(static_cast<uint32_t>(y) << 16 | static_cast<uint32_t>(x));
  gpu_write_gp0(static_cast<uint32_t>(h) << 16 | static_cast<uint32_t>(w));
  for (size_t i = 0; i < pixels.size(); i += 2) {
    // Two pixels go in each word, the first in the low half; an odd last pixel is paired with 0.
    const uint32_t hi = i + 1 < pixels.size() ? pixels[i + 1] : 0;
    gpu_write_gp0(hi << 16 | pixels[i]);
  }
}

std::vector<uint8_t> snapshot() {
  std::vector<uint8_t> bytes(gpu_snapshot_bytes());
  gpu_snapshot_write(bytes.data());
  return bytes;
}

GpuHooks fixture_hooks() {
  // Hooks not assigned here stay null.
  GpuHooks hooks = {};
  hooks.irq_raise = fake_irq;
  hooks.fatal_halt = fake_halt;
  hooks.mod_on_vblank = fake_mod_vblank;
  hooks.card_unstick_pump = fake_card_pump;
  hooks.netplay_active = fake_netplay;
  hooks.ws_native_wide_clear_reveal = fake_clear_reveal;
  return hooks;
}

void GpuTest::SetUp() {
  // Cleared before the hooks go in, so nothing from the previous test remains.
  s_rec = Recorder{};
  const GpuHooks hooks = fixture_hooks();
  gpu_set_hooks(&hooks);
  gr_set_gl_backend_provider(nullptr);
  gr_set_backend(GPU_BACKEND_SOFTWARE);
  gpu_vram_dirty_reset();
  gpu_module_reset();
}

void GpuTest::TearDown() {
  gr_set_gl_backend_provider(nullptr);
  gr_set_backend(GPU_BACKEND_SOFTWARE);
  // Later tests that do not use this fixture must not call into the fakes.
  gpu_set_hooks(nullptr);
}

void GpuTest::use_recording_backend() {
  // The provider has to be registered before OpenGL is selected, as it supplies the table for that
  // choice.
  gr_set_gl_backend_provider(recording_provider);
  // Keeps anything printed during selection out of the test log. The capture must be ended below
  // even though its text is dropped.
  testing::internal::CaptureStdout();
  gr_set_backend(GPU_BACKEND_OPENGL);
  testing::internal::GetCapturedStdout();
  gr_init(gpu_get_vram());
  // Drops calls recorded during initialisation, so tests start from empty draw and state lists.
  s_rec.draws.clear();
  s_rec.state.clear();
}

}  // namespace gpu_test
