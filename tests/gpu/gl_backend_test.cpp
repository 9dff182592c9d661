// The OpenGL back end in a hidden window under a private Xvfb (Mesa
// llvmpipe): the same primitive sequences through the software rasteriser
// and through GL, GL's packed raw image read back and compared with the
// software VRAM (exact for fills, copies, uploads and flat rectangles, within
// a stated tolerance for triangles, lines, texturing and blending), the
// coherence rules between the CPU array and GL (read-back, dual authority,
// the upload queue, the 24-bit movie band, present-dirty tiles), and the
// native-wide surfaces against the software back end's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "psx-runtime/gpu/gl_backend.h"
#include "psx-runtime/gpu/gpu.h"
#include "psx-runtime/gpu/gpu_widescreen.h"
#include "psx-runtime/gpu/sw_internal.h"
#include "tests/support/gl_window.h"

namespace {

using Vram = std::vector<uint16_t>;
using Sequence = void (*)(const GpuRendererBackend& b);

// ---- Fixture ---------------------------------------------------------------------

// Textures the sequences sample: a 15-bit page at (512, 0), a 4-bit page at
// (640, 0) with its palette at (0, 480), an 8-bit page at (768, 0) with its
// palette at (0, 490); about one texel in eleven transparent, some with bit 15.
// The rest of VRAM holds a pattern with bit 15 on part of its pixels.
Vram start_vram() {
  Vram v(1024 * 512);
  uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
  };
  for (uint16_t& p : v) p = static_cast<uint16_t>(next() & 0xFFFF);
  for (int y = 0; y < 256; ++y)
    for (int x = 512; x < 1024; ++x) {
      uint16_t& p = v[y * 1024 + x];
      if (next() % 11 == 0) p = 0;
    }
  for (int i = 0; i < 256; ++i) {
    v[480 * 1024 + i] = static_cast<uint16_t>((next() & 0x7FFF) | (i % 5 == 0 ? 0x8000 : 0));
    v[490 * 1024 + i] = static_cast<uint16_t>((next() & 0x7FFF) | (i % 7 == 0 ? 0x8000 : 0));
  }
  v[480 * 1024 + 3] = 0;  // one transparent palette entry
  return v;
}

constexpr int kPage15 = 8 | (2 << 7);   // x 512, 15-bit
constexpr int kPage4 = 10 | (0 << 7);   // x 640, 4-bit
constexpr int kPage8 = 12 | (1 << 7);   // x 768, 8-bit

vor_test::HiddenGlWindow* g_window;

class GlBackendTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { g_window = new vor_test::HiddenGlWindow; }
  static void TearDownTestSuite() {
    delete g_window;
    g_window = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(g_window->ok()) << g_window->error();
    gpu_module_reset();
    gl_backend_module_reset();
  }
  void TearDown() override {
    gl_backend_pipeline_shutdown();
    gl_backend_module_reset();
    SW_BACKEND.set_texture_filter(0);
    SW_BACKEND.init(nullptr);
    gpu_module_reset();
  }

  // The sequence through the software back end on its own VRAM.
  static Vram run_sw(Sequence seq) {
    Vram v = start_vram();
    SW_BACKEND.init(v.data());
    SW_BACKEND.set_texture_filter(0);
    seq(SW_BACKEND);
    SW_BACKEND.init(nullptr);
    return v;
  }

  // The sequence through GL alone (single mode) at the scale; returns GL's
  // packed raw image of the whole VRAM.
  static Vram run_gl(Sequence seq, int scale, Vram* cpu_out = nullptr) {
    cpu_ = start_vram();
    if (!gl_backend_pipeline_init(scale)) return {};
    GL_BACKEND.init(cpu_.data());
    GL_BACKEND.set_texture_filter(0);
    seq(GL_BACKEND);
    Vram out(1024 * 512);
    if (!gl_renderer_fbo_peek(0, 0, 1024, 512, out.data())) return {};
    if (cpu_out) *cpu_out = cpu_;
    gl_backend_pipeline_shutdown();
    return out;
  }

  static Vram cpu_;
  Vram cpu;  // the CPU array a test binds (outlives the pipeline's shutdown)
};

Vram GlBackendTest::cpu_;

struct Tolerance {
  int channel;     // largest difference of a 5-bit channel counted as equal
  int bad_pixels;  // pixels allowed beyond that (edges GL covers differently)
  // The software rasteriser stores no texel's bit 15; GL stores it, as the
  // console does (bit 15 of a textured pixel is the texel's, or set-mask).
  bool texel_bit15 = false;
};

// Pixels that differ beyond the tolerance (bit 15 must always agree), with
// the first few described.
int count_bad(const Vram& sw, const Vram& gl, const Tolerance& tol, std::string* first) {
  const int channel = tol.channel;
  const int keep = tol.texel_bit15 ? 0x7FFF : 0xFFFF;
  int bad = 0;
  for (size_t i = 0; i < sw.size(); ++i) {
    const int a = sw[i] & keep, b = gl[i] & keep;
    if (a == b) continue;
    const int dr = std::abs((a & 31) - (b & 31)), dg = std::abs((a >> 5 & 31) - (b >> 5 & 31));
    const int db = std::abs((a >> 10 & 31) - (b >> 10 & 31));
    if ((a & 0x8000) == (b & 0x8000) && std::max({dr, dg, db}) <= channel) continue;
    if (bad++ < 6) {
      char line[96];
      std::snprintf(line, sizeof line, " (%zu,%zu) sw %04x gl %04x", i % 1024, i / 1024, a, b);
      *first += line;
    }
  }
  return bad;
}

// ---- Sequences -------------------------------------------------------------------------

void seq_fills(const GpuRendererBackend& b) {
  b.fill_rect(1000, 10, 100, 20, 0x7C1F);  // wraps to columns 0..75
  b.fill_rect(0, 500, 32, 30, 0x1234);     // wraps to rows 0..17
  b.fill_rect(16, 16, 64, 64, 0x03E0);
}

void seq_uploads(const GpuRendererBackend& b) {
  std::vector<uint16_t> px(64 * 64);
  for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint16_t>(i * 40503u);
  b.vram_transfer_in(1000, 500, 64, 64, px.data());  // wraps into four rectangles
  b.vram_transfer_in(100, 100, 17, 3, px.data());
  b.vram_write(5, 5, 0x8001);
  b.vram_write(6, 5, 0x7FFF);
}

void seq_copies(const GpuRendererBackend& b) {
  b.copy_rect(1000, 0, 0, 100, 100, 20);    // source wraps
  b.copy_rect(0, 200, 1000, 300, 100, 20);  // destination wraps
  b.copy_rect(10, 10, 10, 11, 40, 50);      // overlapping, one row down
  b.copy_rect(200, 10, 203, 10, 40, 50);    // overlapping sideways
  b.copy_rect(1000, 500, 1010, 505, 100, 20);  // both wrap, overlapping
  b.set_mask_bits(1, 0);
  b.copy_rect(300, 300, 400, 300, 30, 30);  // set-mask
  b.set_mask_bits(0, 1);
  b.copy_rect(300, 350, 400, 350, 30, 30);  // keeps bit-15 pixels
  b.set_mask_bits(0, 0);
}

void seq_flat_rects(const GpuRendererBackend& b) {
  b.draw_flat_rect(10, 10, 50, 30, 0x7FFF);
  b.set_draw_area(20, 20, 200, 200);
  b.draw_flat_rect(0, 0, 300, 300, 0x001F);
  b.set_draw_area(0, 0, 1023, 511);
  b.set_mask_bits(1, 0);
  b.draw_flat_rect(300, 10, 20, 20, 0x03E0);
  b.set_mask_bits(0, 1);
  b.draw_flat_rect(100, 300, 40, 40, 0x7C00);  // pattern pixels with bit 15 stay
  b.set_mask_bits(0, 0);
}

void seq_blended_rects(const GpuRendererBackend& b) {
  for (int mode = 0; mode < 4; ++mode) {
    b.set_semi_transparency(1, mode);
    b.draw_flat_rect(10 + 40 * mode, 300, 30, 30, 0x4210);
    b.draw_flat_rect(10 + 40 * mode, 340, 30, 30, 0x7FFF);
  }
  b.set_semi_transparency(0, 0);
}

void seq_mask_check_turned_on_after_queued_triangles(const GpuRendererBackend& b) {
  b.set_mask_bits(0, 0);
  b.draw_flat_triangle(100, 100, 200, 100, 100, 200, 0x1234);  // drawn without the check
  b.set_mask_bits(0, 1);
  b.draw_flat_triangle(300, 100, 400, 100, 300, 200, 0x4321);  // drawn with it
  b.set_mask_bits(0, 0);
}

void seq_triangles(const GpuRendererBackend& b) {
  b.draw_flat_triangle(10, 10, 90, 20, 30, 80, 0x7C00);
  b.draw_flat_triangle(100, 10, 100, 90, 180, 50, 0x03FF);
  b.draw_gouraud_triangle(200, 10, 0x001F, 300, 30, 0x03E0, 230, 100, 0x7C00);
  b.set_semi_transparency(1, 1);
  b.draw_flat_triangle(10, 100, 90, 120, 30, 180, 0x0842);
  b.set_semi_transparency(0, 0);
}

void seq_textured_rects(const GpuRendererBackend& b) {
  b.set_color_modulation(128, 128, 128, 1);
  b.draw_textured_rect(10, 10, 64, 64, 0, 0, 0, 0, kPage15);
  b.draw_textured_rect(80, 10, 64, 64, 16, 8, 0, 480, kPage4);
  b.draw_textured_rect(150, 10, 64, 64, 30, 40, 0, 490, kPage8);
  b.set_color_modulation(200, 64, 128, 0);
  b.draw_textured_rect(10, 80, 64, 64, 0, 0, 0, 0, kPage15);
  b.draw_textured_rect_scaled(80, 80, 64, 32, 63, 0, 0, 31, 0, 490, kPage8);  // mirrored
  b.set_color_modulation(128, 128, 128, 1);
  b.set_texture_window(2 | (1 << 5) | (1 << 10));  // window over 16-texel cells
  b.draw_textured_rect(150, 80, 64, 64, 0, 0, 0, 0, kPage15);
  b.set_texture_window(0);
  for (int mode = 0; mode < 4; ++mode) {
    b.set_semi_transparency(1, mode);
    b.draw_textured_rect(10 + 70 * mode, 160, 64, 64, 0, 0, 0, 480, kPage4);
  }
  b.set_semi_transparency(0, 0);
}

// du moves every u (a simulated texel fault when not 0).
void draw_textured_triangles(const GpuRendererBackend& b, int du) {
  b.set_color_modulation(128, 128, 128, 1);
  b.draw_textured_triangle(10, 10, 0 + du, 0, 90, 10, 80 + du, 0, 10, 90, 0 + du, 80, 0, 0, kPage15);
  b.draw_textured_triangle(100, 10, 80 + du, 0, 180, 10, 0 + du, 0, 100, 90, 80 + du, 80, 0, 480, kPage4);
}
void seq_textured_triangles(const GpuRendererBackend& b) { draw_textured_triangles(b, 0); }

// Modulation by per-vertex colours over a rotated mapping of a smooth
// texture (red follows u, green v): the software rasteriser modulates with
// 5-bit factors, GL with the 8-bit ones, and where the two step to a
// neighbouring texel the colour differs by one step.
void seq_shaded_textured_triangle(const GpuRendererBackend& b) {
  std::vector<uint16_t> tex(128 * 128);
  for (int v = 0; v < 128; ++v)
    for (int u = 0; u < 128; ++u) tex[v * 128 + u] = static_cast<uint16_t>((u / 4) | (v / 4) << 5 | 8 << 10);
  b.vram_transfer_in(512, 0, 128, 128, tex.data());
  b.draw_shaded_textured_triangle(200, 10, 0, 0, 0x4080FF, 280, 20, 100, 16, 0x808080, 220, 100,
                                  24, 110, 0xFF4020, 0, 0, kPage15, 0);
}

// High-contrast 15-bit texture at (512, 0): red alternates with each texel
// along u, green along v, blue every two texels along u + v. Sampling a
// texel off by one, or unfiltered where the filter is on, changes whole
// channels, which a smooth gradient would hide within one step.
void upload_contrast_texture(const GpuRendererBackend& b) {
  std::vector<uint16_t> tex(128 * 128);
  for (int v = 0; v < 128; ++v)
    for (int u = 0; u < 128; ++u) {
      const int r = u & 1 ? 31 : 2, g = v & 1 ? 31 : 2, bl = (u + v) & 2 ? 31 : 2;
      tex[v * 128 + u] = static_cast<uint16_t>(r | g << 5 | bl << 10);
    }
  b.vram_transfer_in(512, 0, 128, 128, tex.data());
}

void draw_bilinear_shapes(const GpuRendererBackend& b, int filter) {
  upload_contrast_texture(b);
  b.set_color_modulation(128, 128, 128, 1);
  b.set_texture_filter(filter);
  b.draw_textured_rect_scaled(10, 10, 200, 150, 0, 0, 100, 75, 0, 0, kPage15);  // magnified
  b.draw_textured_triangle(250, 10, 0, 0, 350, 30, 90, 20, 270, 120, 10, 100, 0, 0, kPage15);
  b.set_texture_filter(0);
}
void seq_bilinear(const GpuRendererBackend& b) { draw_bilinear_shapes(b, 1); }

// d moves every u and v (a simulated texel fault when not 0).
void draw_perspective_triangle(const GpuRendererBackend& b, int d) {
  upload_contrast_texture(b);
  b.set_color_modulation(128, 128, 128, 1);
  b.set_perspective_triangle(1, 1.0f, 0.25f, 0.5f);
  b.draw_textured_triangle(10, 10, d, d, 200, 10, 120 + d, d, 10, 150, d, 120 + d, 0, 0, kPage15);
}
void seq_perspective(const GpuRendererBackend& b) { draw_perspective_triangle(b, 0); }

// ---- Simulated faults ------------------------------------------------------------------
// What a back end with a known fault would draw, through the software
// rasteriser: each tolerance must let GL's own differences pass and fail
// these.

// Right edges included: one more pixel at the right end of every row of the
// opaque triangles (the triangle moved one pixel right, drawn underneath).
void fault_triangles_right_edges(const GpuRendererBackend& b) {
  b.draw_flat_triangle(11, 10, 91, 20, 31, 80, 0x7C00);
  b.draw_flat_triangle(10, 10, 90, 20, 30, 80, 0x7C00);
  b.draw_flat_triangle(101, 10, 101, 90, 181, 50, 0x03FF);
  b.draw_flat_triangle(100, 10, 100, 90, 180, 50, 0x03FF);
  b.draw_gouraud_triangle(201, 10, 0x001F, 301, 30, 0x03E0, 231, 100, 0x7C00);
  b.draw_gouraud_triangle(200, 10, 0x001F, 300, 30, 0x03E0, 230, 100, 0x7C00);
  b.set_semi_transparency(1, 1);
  b.draw_flat_triangle(10, 100, 90, 120, 30, 180, 0x0842);
  b.set_semi_transparency(0, 0);
}

// Texels off by one along u.
void fault_textured_triangles_texel(const GpuRendererBackend& b) { draw_textured_triangles(b, 1); }

// The filter left off.
void fault_bilinear_unfiltered(const GpuRendererBackend& b) { draw_bilinear_shapes(b, 0); }

// Texels off by one along u and v.
void fault_perspective_texel(const GpuRendererBackend& b) { draw_perspective_triangle(b, 1); }

// Semi-transparent textures with mask-check on go through the multi-pass
// draw in every mode; set-mask marks what they write.
void seq_semi_textured_under_mask_check(const GpuRendererBackend& b) {
  b.set_color_modulation(128, 128, 128, 1);
  b.set_mask_bits(0, 1);
  for (int mode = 0; mode < 4; ++mode) {
    b.set_semi_transparency(1, mode);
    b.draw_textured_rect(10 + 70 * mode, 300, 64, 64, 0, 0, 0, 480, kPage4);
  }
  b.set_mask_bits(1, 1);
  b.set_semi_transparency(1, 1);
  b.draw_textured_rect(300, 300, 64, 64, 0, 0, 0, 490, kPage8);
  b.set_mask_bits(0, 0);
  b.set_semi_transparency(0, 0);
}

// Both end points of every line and a line of length zero are drawn, in
// every direction and slope, flat and shaded.
void seq_lines(const GpuRendererBackend& b) {
  b.draw_line(10, 10, 200, 10, 0x7FFF);
  b.draw_line(10, 20, 10, 200, 0x001F);
  b.draw_shaded_line(20, 30, 0x001F, 220, 30, 0x7C00);
  b.draw_line(300, 300, 300, 300, 0x7FFF);  // length zero: one pixel
  b.draw_line(400, 100, 250, 40, 0x03E0);   // right to left, shallow
  b.draw_line(500, 20, 470, 250, 0x7C1F);   // steep, leaning left
  b.draw_shaded_line(30, 300, 0x7FFF, 130, 400, 0x0000);  // diagonal
  b.draw_shaded_line(600, 400, 0x001F, 610, 300, 0x03E0);
}

// A page drawn into and then sampled within the same run: the sampling sees
// the drawing (the raw image is packed before the read).
void seq_draw_then_sample(const GpuRendererBackend& b) {
  b.set_color_modulation(128, 128, 128, 1);
  b.draw_flat_rect(512, 0, 32, 32, 0x7C1F);
  b.draw_flat_triangle(530, 10, 560, 10, 530, 40, 0x03E0);
  b.draw_textured_rect(10, 300, 64, 64, 0, 0, 0, 0, kPage15);
  b.fill_rect(0, 480, 16, 1, 0x0421);  // the 4-bit palette, then a read of it
  b.draw_textured_rect(100, 300, 64, 64, 0, 0, 0, 480, kPage4);
}

struct CompareCase {
  const char* name;
  Sequence seq;
  Tolerance tol;  // just above what GL on Mesa's llvmpipe measures
  bool exact_at_any_scale;
  Sequence fault = nullptr;  // a simulated fault the tolerance must catch
  const char* fault_name = "";
};

const CompareCase kCases[] = {
    {"fills", seq_fills, {0, 0}, true},
    {"uploads", seq_uploads, {0, 0}, true},
    {"copies", seq_copies, {0, 0}, true},
    {"flat rectangles", seq_flat_rects, {0, 0}, true},
    {"blended rectangles", seq_blended_rects, {1, 0}, false},
    {"mask check turned on after queued triangles", seq_mask_check_turned_on_after_queued_triangles,
     {0, 0, false}, false},
    {"triangles", seq_triangles, {2, 90}, false, fault_triangles_right_edges, "right edges included"},
    {"textured rectangles", seq_textured_rects, {1, 0, true}, false},
    {"textured triangles", seq_textured_triangles, {2, 100, true}, false, fault_textured_triangles_texel,
     "texel off by one"},
    {"shaded textured triangle", seq_shaded_textured_triangle, {3, 15, true}, false},
    {"lines", seq_lines, {0, 0}, true},
    {"bilinear filter", seq_bilinear, {1, 5600, true}, false, fault_bilinear_unfiltered, "filtering off"},
    {"perspective-correct texturing", seq_perspective, {1, 3250, true}, false, fault_perspective_texel,
     "texel off by one"},
    {"semi-transparent textures under mask check", seq_semi_textured_under_mask_check, {1, 0, true}, false},
    {"draw then sample", seq_draw_then_sample, {0, 0, true}, false},
};

TEST_F(GlBackendTest, SequencesThroughGlMatchTheSoftwareRasteriserAtScale1) {
  for (const CompareCase& c : kCases) {
    const Vram sw = run_sw(c.seq);
    const Vram gl = run_gl(c.seq, 1);
    ASSERT_EQ(gl.size(), sw.size()) << c.name << ": pipeline or peek failed";
    std::string first;
    const int bad = count_bad(sw, gl, c.tol, &first);
    EXPECT_LE(bad, c.tol.bad_pixels) << c.name << first;
    if (!c.fault) continue;
    std::string unused;
    const int fault_bad = count_bad(run_sw(c.fault), gl, c.tol, &unused);
    EXPECT_GT(fault_bad, c.tol.bad_pixels) << c.name << ": the tolerance lets \"" << c.fault_name << "\" pass";
    std::printf("%s: %d pixels beyond the tolerance, %d with %s\n", c.name, bad, fault_bad, c.fault_name);
  }
}

TEST_F(GlBackendTest, FillsCopiesUploadsAndRectanglesAreExactAtScales2And4) {
  for (int scale : {2, 4}) {
    for (const CompareCase& c : kCases) {
      if (!c.exact_at_any_scale) continue;
      const Vram sw = run_sw(c.seq);
      const Vram gl = run_gl(c.seq, scale);
      ASSERT_EQ(gl.size(), sw.size()) << c.name;
      std::string first;
      EXPECT_EQ(count_bad(sw, gl, Tolerance{0, 0}, &first), 0) << c.name << " at scale " << scale << first;
    }
  }
}

// Texels with bit 15 protect their pixels from later drawing with mask-check
// on: drawn with the check on (the second stencil pass), or drawn with it off
// and the stencil rebuilt from alpha when the check turns on.
TEST_F(GlBackendTest, TexelBit15ProtectsPixelsUnderMaskCheck) {
  for (const bool check_while_drawing : {true, false}) {
    cpu = start_vram();
    ASSERT_EQ(gl_backend_pipeline_init(1), 1);
    GL_BACKEND.init(cpu.data());
    GL_BACKEND.set_color_modulation(128, 128, 128, 1);
    GL_BACKEND.set_mask_bits(0, check_while_drawing ? 1 : 0);
    GL_BACKEND.fill_rect(0, 0, 64, 64, 0);  // no bit 15 under the texture
    GL_BACKEND.draw_textured_rect(0, 0, 64, 64, 0, 0, 0, 0, kPage15);
    Vram drawn(64 * 64);
    ASSERT_EQ(gl_renderer_fbo_peek(0, 0, 64, 64, drawn.data()), 1);
    GL_BACKEND.set_mask_bits(0, 1);
    GL_BACKEND.draw_flat_rect(0, 0, 64, 64, 0x1111);
    Vram after(64 * 64);
    ASSERT_EQ(gl_renderer_fbo_peek(0, 0, 64, 64, after.data()), 1);
    int kept = 0, overwritten = 0;
    for (size_t i = 0; i < drawn.size(); ++i) {
      if (drawn[i] & 0x8000) {
        kept += after[i] == drawn[i];
      } else {
        overwritten += after[i] == 0x1111;
      }
    }
    int with_bit = 0;
    for (uint16_t p : drawn) with_bit += (p & 0x8000) != 0;
    ASSERT_GT(with_bit, 100);
    EXPECT_EQ(kept, with_bit) << (check_while_drawing ? "second stencil pass" : "stencil rebuilt");
    EXPECT_EQ(overwritten, 64 * 64 - with_bit);
    gl_backend_pipeline_shutdown();
  }
}

TEST_F(GlBackendTest, FillWrapsAndClearsBit15) {
  Vram cpu;
  const Vram gl = run_gl(seq_fills, 1, &cpu);
  ASSERT_FALSE(gl.empty());
  EXPECT_EQ(gl[10 * 1024 + 1000], 0x7C1F);
  EXPECT_EQ(gl[29 * 1024 + 1023], 0x7C1F);
  EXPECT_EQ(gl[10 * 1024 + 75], 0x7C1F) << "wrapped columns 0..75";
  EXPECT_NE(gl[10 * 1024 + 76], 0x7C1F);
  EXPECT_EQ(gl[17 * 1024 + 0], 0x1234) << "wrapped rows 0..17";
}

// ---- Coherence -------------------------------------------------------------------------------

int count_kind(int kind) {
  int n = 0;
  GlCohRecord r;
  for (uint64_t i = 0; i < gl_renderer_coh_total(); ++i)
    if (gl_renderer_coh_get(i, &r) && r.kind == kind) ++n;
  return n;
}

TEST_F(GlBackendTest, SingleModeReadsBackWhatGlDrewAndDualModeReadsTheTwin) {
  cpu.assign(1024 * 512, 0);
  ASSERT_EQ(gl_backend_pipeline_init(1), 1);
  GL_BACKEND.init(cpu.data());
  GL_BACKEND.draw_flat_rect(10, 10, 5, 5, 0x1F);
  EXPECT_EQ(cpu[11 * 1024 + 11], 0) << "single mode: the twin does not draw";
  EXPECT_EQ(GL_BACKEND.vram_read(11, 11), 0x1F) << "packed and read back";
  EXPECT_EQ(count_kind(7), 1);
  EXPECT_EQ(GL_BACKEND.vram_read(12, 12), 0x1F);
  EXPECT_EQ(count_kind(7), 1) << "nothing drawn since: no second read-back";

  gl_renderer_set_cpu_auth_dual(1);
  GL_BACKEND.draw_flat_rect(20, 20, 5, 5, 0x3E0);
  EXPECT_EQ(cpu[21 * 1024 + 21], 0x3E0) << "dual mode: the twin drew";
  EXPECT_EQ(GL_BACKEND.vram_read(21, 21), 0x3E0);
  EXPECT_EQ(count_kind(7), 1) << "dual mode never reads back";
  uint16_t px = 0;
  ASSERT_EQ(gl_renderer_fbo_peek(21, 21, 1, 1, &px), 1);
  EXPECT_EQ(px, 0x3E0) << "GL drew the picture as well";
}

// A netplay session in single mode still reads back: the CPU array is what
// is hashed and saved, and dropping GL's pixels would desynchronise peers.
TEST_F(GlBackendTest, NetplayInSingleModeStillReadsBack) {
  GpuHooks hooks{};
  hooks.netplay_active = [] { return 1; };
  gpu_set_hooks(&hooks);
  cpu.assign(1024 * 512, 0);
  ASSERT_EQ(gl_backend_pipeline_init(1), 1);
  GL_BACKEND.init(cpu.data());
  GL_BACKEND.draw_flat_rect(30, 30, 4, 4, 0x7C00);
  gl_renderer_sync_cpu();
  EXPECT_EQ(cpu[31 * 1024 + 31], 0x7C00);
  gpu_set_hooks(nullptr);
}

TEST_F(GlBackendTest, TurningDualOnKeepsWhatOnlyGlHeld) {
  cpu.assign(1024 * 512, 0);
  ASSERT_EQ(gl_backend_pipeline_init(1), 1);
  GL_BACKEND.init(cpu.data());
  GL_BACKEND.draw_flat_rect(40, 40, 8, 8, 0x7C00);
  gl_renderer_set_cpu_auth_dual(1);
  EXPECT_EQ(cpu[44 * 1024 + 44], 0x7C00) << "read back before the CPU array became authoritative";
  int dirty = -1;
  gl_renderer_diag(&dirty, nullptr, nullptr);
  EXPECT_EQ(dirty, 0);
}

TEST_F(GlBackendTest, SeventeenthUploadRectangleFlushesTheQueue) {
  cpu.assign(1024 * 512, 0);
  ASSERT_EQ(gl_backend_pipeline_init(1), 1);
  GL_BACKEND.init(cpu.data());
  gl_renderer_flush_cpu_uploads();  // the whole-VRAM upload of the set-up
  for (int i = 0; i < 16; ++i) GL_BACKEND.vram_write(4 * i, 0, static_cast<uint16_t>(i + 1));
  int up[5] = {};
  gl_renderer_diag(nullptr, up, nullptr);
  EXPECT_EQ(up[0], 16);
  const int uploads_before = count_kind(1);
  GL_BACKEND.vram_write(200, 0, 0x55);
  gl_renderer_diag(nullptr, up, nullptr);
  EXPECT_EQ(up[0], 1) << "the 17th starts a new queue";
  EXPECT_EQ(count_kind(1) - uploads_before, 16);
  uint16_t px[2] = {};
  ASSERT_EQ(gl_renderer_fbo_peek(60, 0, 1, 1, &px[0]), 1);
  ASSERT_EQ(gl_renderer_fbo_peek(200, 0, 1, 1, &px[1]), 1);
  EXPECT_EQ(px[0], 16);
  EXPECT_EQ(px[1], 0x55);
}

TEST_F(GlBackendTest, SemiTransparentTexturedTriangleSplitsTheBatchInThree) {
  cpu = start_vram();
  ASSERT_EQ(gl_backend_pipeline_init(1), 1);
  GL_BACKEND.init(cpu.data());
  gl_renderer_flush_cpu_uploads();
  uint64_t before[8];
  gl_renderer_batch_diag(before);
  auto tri = [] { GL_BACKEND.draw_textured_triangle(10, 10, 0, 0, 50, 10, 40, 0, 10, 50, 0, 40, 0, 0, kPage15); };
  tri();
  GL_BACKEND.set_semi_transparency(1, 0);
  tri();
  GL_BACKEND.set_semi_transparency(0, 0);
  tri();
  gl_renderer_flush_cpu_uploads();
  uint64_t after[8];
  gl_renderer_batch_diag(after);
  EXPECT_EQ(after[0] - before[0], 3u);
  EXPECT_EQ(after[1] - before[1], 1u) << "reason 0: a semi-transparent primitive arrived";
}

// Semi-transparent sprites overlapping their neighbours in every mode, with
// mask-check off (modes 0, 1, 3 take one pass, subtraction two) and on (two
// passes), drawn last first when `reverse`, and each in a batch of its own
// when `apart` (a draw-offset change flushes the batches).
template <bool kReverse, bool kApart>
void seq_overlapping_sprites(const GpuRendererBackend& b) {
  b.set_color_modulation(128, 128, 128, 1);
  for (int check = 0; check < 2; ++check) {
    b.set_mask_bits(0, check);
    for (int mode = 0; mode < 4; ++mode) {
      b.set_semi_transparency(1, mode);
      for (int k = 0; k < 4; ++k) {
        const int i = kReverse ? 3 - k : k;
        const int x = 10 + 120 * mode + 20 * i, y = 10 + 130 * check + 12 * i;
        b.draw_textured_rect(x, y, 40, 40, 4 * i, 0, 0, 480, kPage4);
        if (kApart) b.set_draw_offset(0, 0);
      }
    }
  }
  b.set_mask_bits(0, 0);
  b.set_semi_transparency(0, 0);
}

// Batching semi-transparent sprites leaves the picture exactly as drawing
// each on its own; the sequence is one whose order shows.
TEST_F(GlBackendTest, BatchedSemiTransparentSpritesDrawAsEachOnItsOwn) {
  for (int scale : {1, 2}) {
    const Vram batched = run_gl(seq_overlapping_sprites<false, false>, scale);
    const Vram apart = run_gl(seq_overlapping_sprites<false, true>, scale);
    const Vram reversed = run_gl(seq_overlapping_sprites<true, true>, scale);
    ASSERT_EQ(batched.size(), 1024u * 512u) << "pipeline or peek failed at scale " << scale;
    ASSERT_EQ(apart.size(), batched.size());
    ASSERT_EQ(reversed.size(), batched.size());
    std::string first, unused;
    EXPECT_EQ(count_bad(apart, batched, {0, 0}, &first), 0) << "scale " << scale << first;
    EXPECT_GT(count_bad(apart, reversed, {0, 0}, &unused), 1000) << "the order does not show at scale " << scale;
  }
}

// Sprites of one semi-transparent key share a batch; in a two-pass key a
// sprite meeting an earlier one of the batch starts the next.
TEST_F(GlBackendTest, SemiTransparentSpritesShareBatchesWhereTheirOrderCannotShow) {
  struct Case {
    const char* what;
    int mode, check, step;  // step: x distance of the 40-wide sprites
    uint64_t batches, semi_prim_flushes;
  } cases[] = {
      {"one pass, overlapping", 1, 0, 20, 1, 0},
      {"one pass, apart", 0, 0, 50, 1, 0},
      {"two passes (subtract), apart", 2, 0, 50, 1, 0},
      {"two passes (subtract), overlapping", 2, 0, 20, 6, 5},
      {"two passes (mask-check), touching", 1, 1, 40, 6, 5},
      {"two passes (mask-check), apart", 1, 1, 41, 1, 0},
  };
  for (const Case& c : cases) {
    cpu = start_vram();
    ASSERT_EQ(gl_backend_pipeline_init(1), 1);
    GL_BACKEND.init(cpu.data());
    gl_renderer_flush_cpu_uploads();
    GL_BACKEND.set_color_modulation(128, 128, 128, 1);
    GL_BACKEND.set_mask_bits(0, c.check);
    GL_BACKEND.set_semi_transparency(1, c.mode);
    uint64_t before[8];
    gl_renderer_batch_diag(before);
    for (int i = 0; i < 6; ++i) GL_BACKEND.draw_textured_rect(10 + c.step * i, 10, 40, 40, 0, 0, 0, 480, kPage4);
    gl_renderer_flush_cpu_uploads();
    uint64_t after[8];
    gl_renderer_batch_diag(after);
    EXPECT_EQ(after[0] - before[0], c.batches) << c.what;
    EXPECT_EQ(after[1] - before[1], c.semi_prim_flushes) << c.what;
    gl_backend_pipeline_shutdown();
    gl_backend_module_reset();
  }
}

TEST_F(GlBackendTest, MovieFramesOfThe24BitDisplayStayOutOfGl) {
  cpu.assign(1024 * 512, 0);
  ASSERT_EQ(gl_backend_pipeline_init(1), 1);
  int invalidations = 0;
  static int* counter;
  counter = &invalidations;
  gl_backend_set_invalidate_present_hook([] { ++*counter; });
  GL_BACKEND.init(cpu.data());
  gl_renderer_flush_cpu_uploads();
  gpu_write_gp1(0x08000000u | 0x11u);  // 320 wide, 24-bit
  GpuDisplayInfo info;
  gpu_get_display_info(&info);
  ASSERT_EQ(info.width, 320u);
  ASSERT_EQ(info.height, 240u);
  ASSERT_TRUE(gpu_display_is_depth24());

  std::vector<uint16_t> frame(480 * 240, 0x1234);
  GL_BACKEND.vram_transfer_in(0, 0, 480, 240, frame.data());
  int up[5] = {};
  gl_renderer_diag(nullptr, up, nullptr);
  EXPECT_EQ(up[0], 0) << "a 480x240 movie frame into the band is not uploaded";
  EXPECT_EQ(cpu[100 * 1024 + 100], 0x1234);
  std::vector<uint16_t> strip(24 * 240, 0x2222);
  GL_BACKEND.vram_transfer_in(600, 0, 24, 240, strip.data());
  gl_renderer_diag(nullptr, up, nullptr);
  EXPECT_EQ(up[0], 1) << "a narrow strip is uploaded";

  gl_renderer_present_clear_rect(0, 0, 1023, 511);
  gpu_write_gp1(0x08000001u);  // 15-bit again
  GL_BACKEND.vram_write(1000, 500, 1);
  uint16_t px = 0xFFFF;
  ASSERT_EQ(gl_renderer_fbo_peek(100, 100, 1, 1, &px), 1);
  EXPECT_EQ(px, 0) << "leaving 24-bit mode clears the band in GL";
  EXPECT_EQ(gl_renderer_present_rect_dirty(0, 0, 1024, 512), 1);
  EXPECT_EQ(invalidations, 1);
  gl_backend_set_invalidate_present_hook(nullptr);
}

// Entering 24-bit mode reads GL's pixels back into the CPU array; the CPU
// write that enters it must land after that read-back, not under it.
TEST_F(GlBackendTest, CpuWriteEnteringThe24BitDisplayKeepsWhatOnlyGlHeld) {
  struct Case {
    const char* name;
    void (*write)();
  } cases[] = {
      {"movie frame", [] {
         std::vector<uint16_t> frame(480 * 240, 0x1234);
         GL_BACKEND.vram_transfer_in(0, 0, 480, 240, frame.data());
       }},
      {"single pixel", [] { GL_BACKEND.vram_write(100, 100, 0x1234); }},
  };
  for (const Case& c : cases) {
    gpu_module_reset();
    cpu.assign(1024 * 512, 0);
    ASSERT_EQ(gl_backend_pipeline_init(1), 1);
    GL_BACKEND.init(cpu.data());
    GL_BACKEND.draw_flat_rect(600, 300, 8, 8, 0x7C00);  // GL only: single mode
    ASSERT_EQ(cpu[302 * 1024 + 602], 0);
    gpu_write_gp1(0x08000000u | 0x11u);  // 320 wide, 24-bit
    ASSERT_TRUE(gpu_display_is_depth24());
    c.write();
    EXPECT_EQ(cpu[100 * 1024 + 100], 0x1234) << c.name << ": the CPU write survives the read-back";
    EXPECT_EQ(cpu[302 * 1024 + 602], 0x7C00) << c.name << ": GL's pixels were read back";
    EXPECT_EQ(count_kind(7), 1) << c.name;
    gl_backend_pipeline_shutdown();
    gl_backend_module_reset();
  }
}

TEST_F(GlBackendTest, PresentDirtyTilesFollowDrawing) {
  cpu.assign(1024 * 512, 0);
  ASSERT_EQ(gl_backend_pipeline_init(1), 1);
  GL_BACKEND.init(cpu.data());
  EXPECT_EQ(gl_renderer_present_rect_dirty(0, 0, 320, 240), 1) << "all tiles set at set-up";
  gl_renderer_flush_cpu_uploads();
  gl_renderer_present_clear_rect(0, 0, 1023, 511);
  EXPECT_EQ(gl_renderer_present_rect_dirty(0, 0, 1024, 512), 0);
  GL_BACKEND.draw_flat_rect(100, 100, 4, 4, 0x1F);
  EXPECT_EQ(gl_renderer_present_rect_dirty(96, 96, 16, 16), 1);
  EXPECT_EQ(gl_renderer_present_rect_dirty(0, 0, 96, 96), 0);
  EXPECT_EQ(gl_renderer_present_rect_dirty(112, 0, 900, 512), 0);
  EXPECT_EQ(gl_renderer_present_rect_dirty(100, 100, 0, 4), 0);
}

TEST_F(GlBackendTest, VramDiffOfIdenticalCopiesFindsNothing) {
  cpu = start_vram();
  ASSERT_EQ(gl_backend_pipeline_init(1), 1);
  GL_BACKEND.init(cpu.data());
  int count = -1, box[4] = {};
  EXPECT_EQ(gl_renderer_vram_diff(&count, box, nullptr, nullptr), 1);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(box[0], 1024);
  EXPECT_EQ(box[1], 512);
  EXPECT_EQ(box[2], -1);
  EXPECT_EQ(box[3], -1);
  cpu[7 * 1024 + 9] ^= 1;  // a CPU-side change GL was not told of
  int xy[16] = {};
  uint16_t values[16] = {};
  EXPECT_EQ(gl_renderer_vram_diff(&count, box, xy, values), 2);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(xy[0], 9);
  EXPECT_EQ(xy[1], 7);
  EXPECT_EQ(values[1], cpu[7 * 1024 + 9]);
}

// The GPU drawing through GL in single mode, as the player runs it: a
// CPU-to-VRAM transfer cut short by GP1(01h) or GP1(00h) keeps the pixels that
// arrived (in GL and in what the next read-back brings), the rest keeps GL's;
// a VRAM-clearing reset clears GL's VRAM too.
TEST_F(GlBackendTest, CutShortTransfersAndVramClearsReachGl) {
  ASSERT_EQ(gl_backend_pipeline_init(1), 1);
  gl_backend_register();
  gr_set_backend(GPU_BACKEND_OPENGL);
  ASSERT_EQ(gr_backend(), GPU_BACKEND_OPENGL);
  for (const uint32_t cut : {0x01000000u, 0x00000000u}) {
    gpu_write_gp1(0x00000000u);  // binds GL to the GPU's VRAM
    gr_draw_flat_rect(0, 0, 16, 4, 0x001F);  // GL only
    gpu_write_gp0(0xA0000000u);
    gpu_write_gp0(0x00000000u);            // at 0,0
    gpu_write_gp0(16u | 4u << 16);         // 16 x 4
    for (int i = 0; i < 12; ++i) gpu_write_gp0(0x7FFF7FFFu);  // row 0 and half of row 1
    gpu_write_gp1(cut);
    Vram gl(16 * 4);
    ASSERT_EQ(gl_renderer_fbo_peek(0, 0, 16, 4, gl.data()), 1);
    std::string wrong;
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 16; ++x) {
        const uint16_t want = y * 16 + x < 24 ? 0x7FFF : 0x001F;
        if (gl[y * 16 + x] != want || gr_vram_read(x, y) != want)
          wrong += " " + std::to_string(x) + "," + std::to_string(y);
      }
    EXPECT_EQ(wrong, "") << "GP1 " << std::hex << cut << ": pixels wrong in GL or read back";
  }
  gr_draw_flat_rect(100, 100, 8, 8, 0x03E0);
  gpu_reset_state(1);
  uint16_t px = 0xFFFF;
  ASSERT_EQ(gl_renderer_fbo_peek(102, 102, 1, 1, &px), 1);
  EXPECT_EQ(px, 0) << "GL's VRAM cleared";
  EXPECT_EQ(gr_vram_read(102, 102), 0) << "and the read-back brings no old picture";
  gr_set_backend(GPU_BACKEND_SOFTWARE);
  gr_set_gl_backend_provider(nullptr);
}

// A state load replaces the CPU array behind GL's back; the restage makes GL
// start from it, dropping uploads still queued for the old contents.
TEST_F(GlBackendTest, RestageAfterAStateLoadUploadsTheWholeCpuArray) {
  cpu.assign(1024 * 512, 0);
  ASSERT_EQ(gl_backend_pipeline_init(2), 1);
  GL_BACKEND.init(cpu.data());
  GL_BACKEND.draw_flat_rect(0, 0, 64, 64, 0x7FFF);
  GL_BACKEND.vram_write(500, 500, 0x1234);
  const Vram loaded = start_vram();
  std::copy(loaded.begin(), loaded.end(), cpu.begin());  // in place: GL holds the pointer
  gl_renderer_restage_vram_after_savestate();
  int count = -1, box[4] = {};
  EXPECT_EQ(gl_renderer_vram_diff(&count, box, nullptr, nullptr), 1);
  EXPECT_EQ(count, 0) << "GL holds the loaded image";
  EXPECT_EQ(GL_BACKEND.vram_read(10, 10), loaded[10 * 1024 + 10]);
}

TEST_F(GlBackendTest, ScaleIsClampedAndFixedForTheContext) {
  ASSERT_EQ(gl_backend_pipeline_init(7), 1);
  EXPECT_EQ(GL_BACKEND.scale(), 4);
  int w = 0, h = 0;
  EXPECT_NE(gl_backend_target_texture(&w, &h), 0u);
  EXPECT_EQ(w, 4096);
  EXPECT_EQ(h, 2048);
  GL_BACKEND.set_scale(2);
  EXPECT_EQ(GL_BACKEND.scale(), 4) << "fixed until the next set-up";
  gl_backend_pipeline_shutdown();
  ASSERT_EQ(gl_backend_pipeline_init(0), 1);
  EXPECT_EQ(GL_BACKEND.scale(), 1);
}

// ---- Native-wide surfaces ------------------------------------------------------------------------

constexpr int kWideW = 426, kWideOff = 53;

// A scene over the 320x240 display at (0, 0) with primitives running into
// both margins, drawn with a native-wide surface for base 0 current; the
// display starts black, as the fresh surface does.
void seq_wide_scene(const GpuRendererBackend& b) {
  b.fill_rect(0, 0, 320, 240, 0);
  b.wide_configure(kWideW, kWideOff);
  b.wide_set_target(0);
  b.set_color_modulation(128, 128, 128, 1);
  b.draw_flat_triangle(-40, 10, 40, 14, 10, 50, 0x7C00);
  b.draw_gouraud_triangle(250, 10, 0x001F, 360, 20, 0x03E0, 270, 60, 0x7C00);
  b.draw_flat_rect(-30, 120, 80, 20, 0x03FF);
  b.draw_textured_rect(100, 110, 64, 64, 0, 0, 0, 0, kPage15);
  b.draw_textured_triangle(280, 120, 0, 0, 370, 130, 80, 0, 290, 170, 0, 50, 0, 480, kPage4);
  b.set_semi_transparency(1, 1);
  b.draw_flat_rect(60, 150, 100, 40, 0x0842);
  b.set_semi_transparency(0, 0);
  b.draw_line(-20, 220, 340, 220, 0x7FFF);
  b.wide_disable_target();
}

// The surface of base 0 as 15-bit pixels (bit 15 dropped), kWideW by 240.
Vram read_surface(const GpuRendererBackend& b) {
  std::vector<uint32_t> rgba(static_cast<size_t>(kWideW) * 240);
  if (b.render_wide_display(rgba.data(), kWideW * 4, 0, 0, 240) != kWideW * 240) return {};
  Vram out(rgba.size());
  for (size_t i = 0; i < rgba.size(); ++i) {
    const uint32_t p = rgba[i];
    out[i] = static_cast<uint16_t>((p >> 19 & 31) | (p >> 11 & 31) << 5 | (p >> 3 & 31) << 10);
  }
  return out;
}

// The surface's centre columns placed where their VRAM pixels are, the rest
// of VRAM taken from vram, so the comparison of count_bad applies.
Vram centre_in_vram(const Vram& surface, const Vram& vram) {
  Vram v = vram;
  for (int y = 0; y < 240; ++y)
    for (int x = 0; x < 320; ++x) v[y * 1024 + x] = surface[y * kWideW + kWideOff + x];
  return v;
}

Vram masked(Vram v) {
  for (uint16_t& p : v) p &= 0x7FFF;
  return v;
}

TEST_F(GlBackendTest, BothRenderersDrawTheDisplayIntoTheCentreOfANativeWideSurface) {
  Vram sw = start_vram();
  SW_BACKEND.init(sw.data());
  seq_wide_scene(SW_BACKEND);
  const Vram sw_surface = read_surface(SW_BACKEND);
  ASSERT_FALSE(sw_surface.empty());
  SW_BACKEND.wide_configure(0, 0);
  SW_BACKEND.init(nullptr);
  int lit_margins = 0;
  for (int y = 0; y < 240; ++y)
    for (int x = 0; x < kWideOff; ++x)
      lit_margins += (sw_surface[y * kWideW + x] != 0) + (sw_surface[y * kWideW + kWideW - 1 - x] != 0);
  EXPECT_GT(lit_margins, 1000) << "the scene runs into both margins";
  std::string first;
  EXPECT_EQ(count_bad(masked(sw), centre_in_vram(sw_surface, masked(sw)), Tolerance{0, 0}, &first), 0)
      << "software: the centre equals VRAM" << first;

  Vram surfaces[2];
  for (const int fast : {1, 0}) {
    cpu_ = start_vram();
    ASSERT_EQ(gl_backend_pipeline_init(1), 1);
    gl_renderer_set_wide_fast(fast);
    GL_BACKEND.init(cpu_.data());
    seq_wide_scene(GL_BACKEND);
    surfaces[fast] = read_surface(GL_BACKEND);
    ASSERT_FALSE(surfaces[fast].empty()) << fast;
    first.clear();
    const int bad = count_bad(masked(sw), centre_in_vram(surfaces[fast], masked(sw)), Tolerance{2, 400}, &first);
    EXPECT_LE(bad, 400) << "GL, fast mode " << fast << first;
    first.clear();
    Vram sw_margins = masked(sw), gl_margins = masked(sw);
    for (int y = 0; y < 240; ++y)
      for (int x = 0; x < kWideOff; ++x) {
        sw_margins[y * 1024 + x] = sw_surface[y * kWideW + x];
        gl_margins[y * 1024 + x] = surfaces[fast][y * kWideW + x];
        sw_margins[y * 1024 + 512 + x] = sw_surface[y * kWideW + kWideW - kWideOff + x];
        gl_margins[y * 1024 + 512 + x] = surfaces[fast][y * kWideW + kWideW - kWideOff + x];
      }
    EXPECT_LE(count_bad(sw_margins, gl_margins, Tolerance{2, 200}, &first), 200) << "margins, fast " << fast << first;
    gl_backend_pipeline_shutdown();
  }
  gl_renderer_set_wide_fast(1);
  // The mirror maps x through a native-wide half width that is no power of
  // two: a few pixels on the edges of the scene's primitives round the
  // other way than in the scaled target the fast mode blits from.
  int differing = 0;
  for (size_t i = 0; i < surfaces[0].size(); ++i) differing += surfaces[0][i] != surfaces[1][i];
  EXPECT_LE(differing, 16) << "fast mode on and off give the same surface";
}

// The widescreen engine's own gate (native wide, phase rule): a textured
// backdrop drawn before the frame's first Gouraud polygon spans the whole
// wide surface, the same one drawn after it stays between the margins; both
// renderers. Returns the leftmost lit column of the backdrop's rows (from
// row top, below the previous backdrop's).
int backdrop_left(const GpuRendererBackend& b, int phase_opcode, int top) {
  b.wide_configure(kWideW, kWideOff);
  b.wide_set_target(0);
  b.set_color_modulation(128, 128, 128, 1);
  ws_bg_phase_note(phase_opcode);
  b.draw_textured_triangle(0, top, 0, 0, 320, top, 80, 0, 0, top + 100, 0, 50, 0, 480, kPage4);
  const Vram surface = read_surface(b);
  b.wide_disable_target();
  int left = kWideW;
  for (int y = top + 5; y < top + 40 && !surface.empty(); ++y)
    for (int x = 0; x < kWideW; ++x)
      if (surface[y * kWideW + x] != 0) left = std::min(left, x);
  return left;
}

TEST_F(GlBackendTest, TheEnginesGateStretchesBackdropsUntilTheFirstGouraudPolygon) {
  gpu_ws_set_full_2d(1);
  gpu_ws_configure(16, 9, 0, 0, 2);
  gpu_ws_set_nw_phase_backdrop(1);
  Vram sw = start_vram();
  SW_BACKEND.init(sw.data());
  EXPECT_EQ(backdrop_left(SW_BACKEND, 0x20, 10), 0) << "software, background phase";
  EXPECT_EQ(backdrop_left(SW_BACKEND, 0x30, 130), kWideOff) << "software, phase over";
  SW_BACKEND.wide_configure(0, 0);
  SW_BACKEND.init(nullptr);
  gpu_module_reset();  // the phase of a fresh frame
  gpu_ws_set_full_2d(1);
  gpu_ws_configure(16, 9, 0, 0, 2);
  gpu_ws_set_nw_phase_backdrop(1);
  cpu = start_vram();
  ASSERT_EQ(gl_backend_pipeline_init(1), 1);
  GL_BACKEND.init(cpu.data());
  EXPECT_LE(backdrop_left(GL_BACKEND, 0x20, 10), 1) << "GL, background phase";
  EXPECT_NEAR(backdrop_left(GL_BACKEND, 0x30, 130), kWideOff, 1) << "GL, phase over";
  // The frame's backdrop figures, published once a frame and then counted
  // again from 0.
  GL_BACKEND.wide_set_target(0);
  gl_backend_publish_backdrop_diag();
  EXPECT_EQ(g_bdg_applied, 1) << "the background-phase backdrop only";
  EXPECT_EQ(g_bdg_prims, 2);
  EXPECT_EQ(g_bdg_clearx, -999999);
  EXPECT_EQ(g_bdg_cur, 1);
  EXPECT_EQ(g_bdg_base, 0);
  EXPECT_EQ(g_bdg_w, kWideW);
  EXPECT_EQ(g_bdg_off, kWideOff);
  GL_BACKEND.wide_disable_target();
  gl_backend_publish_backdrop_diag();
  EXPECT_EQ(g_bdg_applied, 0);
  EXPECT_EQ(g_bdg_prims, 0);
  EXPECT_EQ(g_bdg_cur, 0);
}

TEST_F(GlBackendTest, NativeWideSurfacesAreLimitedToFourAndFullWidthRectanglesFillThem) {
  cpu.assign(1024 * 512, 0);
  ASSERT_EQ(gl_backend_pipeline_init(2), 1);
  GL_BACKEND.init(cpu.data());
  std::vector<uint32_t> rows(2 * 368 * 2);
  EXPECT_EQ(GL_BACKEND.render_wide_display(rows.data(), 2 * 368 * 4, 0, 0, 1), 0) << "no width configured";
  GL_BACKEND.wide_configure(368, 24);
  for (int base : {0, 320, 640, 960}) GL_BACKEND.wide_set_target(base);
  GL_BACKEND.wide_set_target(100);
  GL_BACKEND.draw_flat_rect(100, 0, 8, 8, 0x1F);
  EXPECT_EQ(GL_BACKEND.vram_read(104, 4), 0x1F) << "the scaled target is still drawn";
  EXPECT_EQ(GL_BACKEND.render_wide_display(rows.data(), 2 * 368 * 4, 100, 0, 1), 0);

  GL_BACKEND.wide_set_target(0);
  GL_BACKEND.draw_flat_rect(0, 10, 320, 1, 0x7C00);  // spans the window: the whole width
  GL_BACKEND.draw_flat_rect(1, 20, 319, 1, 0x7C00);  // one column short: shifted by the margin
  ASSERT_EQ(GL_BACKEND.render_wide_display(rows.data(), 2 * 368 * 4, 0, 10, 1), 2 * 368 * 2);
  for (int x = 0; x < 2 * 368; ++x) ASSERT_EQ(rows[x], 0xFF0000F8u) << x;
  ASSERT_EQ(GL_BACKEND.render_wide_display(rows.data(), 2 * 368 * 4, 0, 20, 1), 2 * 368 * 2);
  EXPECT_EQ(rows[2 * 25 - 1], 0xFF000000u);
  EXPECT_EQ(rows[2 * 25], 0xFF0000F8u);
  EXPECT_EQ(rows[2 * 344 - 1], 0xFF0000F8u);
  EXPECT_EQ(rows[2 * 344], 0xFF000000u);

  // Clears: rows of the whole width, margins only when narrower than half.
  // In fast mode the window is the scaled target's whenever it is read.
  for (const int fast : {0, 1}) {
    gl_renderer_set_wide_fast(fast);
    GL_BACKEND.wide_clear(320, 0, 2, 0x03E0);
    GL_BACKEND.wide_clear_margins(320, 0, 2, 0x001F, 3);
    ASSERT_EQ(GL_BACKEND.render_wide_display(rows.data(), 2 * 368 * 4, 320, 0, 1), 2 * 368 * 2);
    EXPECT_EQ(rows[47], 0xFFFF0000u) << fast;
    EXPECT_EQ(rows[48], fast ? 0xFF000000u : 0xFF00FF00u) << fast;
    EXPECT_EQ(rows[2 * 368 - 49], fast ? 0xFF000000u : 0xFF00FF00u) << fast;
    EXPECT_EQ(rows[2 * 368 - 48], 0xFFFF0000u) << fast;
  }
  GL_BACKEND.wide_configure(368, 200);
  GL_BACKEND.wide_clear_margins(320, 0, 2, 0x7C00, 3);  // a margin of half the width or more: nothing
  ASSERT_EQ(GL_BACKEND.render_wide_display(rows.data(), 2 * 368 * 4, 320, 0, 1), 2 * 368 * 2);
  EXPECT_EQ(rows[0], 0xFFFF0000u);
  std::vector<uint32_t> whole(2 * 368 * 1024);
  int w = 0, h = 0;
  EXPECT_EQ(GL_BACKEND.wide_dump_full(whole.data(), 2 * 368 * 100, &w, &h, 320), 2 * 368 * 100) << "rows that fit";
  EXPECT_EQ(h, 100);
  EXPECT_EQ(GL_BACKEND.wide_dump_full(whole.data(), static_cast<int>(whole.size()), &w, &h, 320), 2 * 368 * 1024);
  EXPECT_EQ(w, 2 * 368);
  EXPECT_EQ(h, 1024);
  EXPECT_EQ(GL_BACKEND.wide_dump_full(whole.data(), 0, &w, &h, 320), 0);
  GL_BACKEND.wide_configure(400, 24);
  EXPECT_EQ(GL_BACKEND.render_wide_display(rows.data(), 2 * 368 * 4, 320, 0, 1), 0) << "a new width drops them";
}

}  // namespace
