// The software back end's targets beyond VRAM: the high-resolution copy
// (scale clamping, precise vertices, VRAM-changing operations block for
// block, lines as blocks, the scaled scan-out, a refused allocation) and the
// native-wide surfaces (the surface cache and its limit of four, backdrop
// stretch with the gate held at 1, the full-width rectangle, margins, the
// scan-out and the whole-surface dump).
#include <cstdlib>
#include <cstring>
#include <vector>

#include "psx-runtime/gpu/gpu_ws.h"
#include "sw_fixture.h"

using namespace sw_test;
using namespace sw_core;

namespace {

class SwTargetsTest : public SwTest {
 protected:
  void TearDown() override {
    gpu_ws::ws_backdrop_gate = gpu_ws::psx_ws_prim_in_backdrop;
    sw_target_alloc = saved_alloc_;
    SwTest::TearDown();
  }

  // Pixel (x, y) of the copy, and the region of a surface, as art.
  static uint16_t hr(int x, int y) { return s_tg.hr[static_cast<size_t>(y) * s_tg.hr_w + x]; }
  static std::string surface_art(const uint16_t* surf, int x, int y, int w, int h) {
    const int width = s_tg.scale * s_tg.wide_w;
    std::string out;
    for (int j = 0; j < h; ++j) {
      for (int i = 0; i < w; ++i) out += surf[static_cast<size_t>(y + j) * width + x + i] ? '#' : '.';
      out += '\n';
    }
    return out;
  }
  // Every block of the copy equals its VRAM pixel.
  int blocks_differing() {
    int bad = 0;
    const int s = s_tg.scale;
    for (int y = 0; y < 512; ++y)
      for (int x = 0; x < 1024; ++x)
        for (int j = 0; j < s; ++j)
          for (int i = 0; i < s; ++i) bad += hr(s * x + i, s * y + j) != px(x, y);
    return bad;
  }

  void* (*saved_alloc_)(size_t) = sw_target_alloc;
};

TEST_F(SwTargetsTest, scale_is_clamped_and_a_refused_copy_leaves_scale_1) {
  struct Case {
    int requested, scale;
    bool copy;
  } cases[] = {{0, 1, false}, {1, 1, false}, {2, 2, true}, {3, 3, true}, {7, 4, true}, {-3, 1, false}};
  for (const Case& c : cases) {
    SW_BACKEND.set_scale(c.requested);
    EXPECT_EQ(SW_BACKEND.scale(), c.scale) << c.requested;
    EXPECT_EQ(s_tg.hr != nullptr, c.copy) << c.requested;
    EXPECT_EQ(s_tg.hr_w, 1024 * c.scale) << c.requested;
    EXPECT_EQ(s_tg.hr_h, 512 * c.scale) << c.requested;
  }
  sw_target_alloc = [](size_t) -> void* { return nullptr; };
  SW_BACKEND.set_scale(3);
  EXPECT_EQ(SW_BACKEND.scale(), 1);
  EXPECT_EQ(s_tg.hr, nullptr);
  EXPECT_EQ(s_tg.hr_w, 1024);
  SW_BACKEND.draw_flat_rect(0, 0, 4, 4, 0x1F);  // VRAM alone
  EXPECT_EQ(px(3, 3), 0x1Fu);
}

// The precise vertex lands on s times its 16.16 position, rounded half away
// from zero: the copy shows the triangle whose integer vertices are those.
TEST_F(SwTargetsTest, precise_vertices_land_on_scaled_rounded_positions) {
  struct Case {
    int32_t x16;   // vertex 0's precise x; the other vertices are whole pixels
    int int_x;     // the integer x handed with it
    int hr_x;      // where it lands at scale 2
  } cases[] = {{0x18000, 1, 3}, {-0x18000, -2, -3}, {0x14000, 1, 3}, {-0x14000, -1, -3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.x16);
    SW_BACKEND.set_scale(2);
    std::fill(vram_.begin(), vram_.end(), 0);
    SW_BACKEND.set_precise_triangle(1, c.x16, 0, 20 << 16, 2 << 16, 4 << 16, 12 << 16);
    SW_BACKEND.draw_flat_triangle(c.int_x, 0, 20, 2, 4, 12, 0x7FFF);
    std::vector<uint16_t> got(64 * 32);
    for (int y = 0; y < 32; ++y)
      for (int x = 0; x < 64; ++x) got[y * 64 + x] = hr(x, y);
    // The reference: the triangle at the landed vertices drawn into VRAM.
    SW_BACKEND.set_scale(1);
    std::fill(vram_.begin(), vram_.end(), 0);
    SW_BACKEND.draw_flat_triangle(c.hr_x, 0, 40, 4, 8, 24, 0x7FFF);
    int differing = 0, lit = 0;
    for (int y = 0; y < 32; ++y)
      for (int x = 0; x < 64; ++x) {
        differing += got[y * 64 + x] != px(x, y);
        lit += px(x, y) != 0;
      }
    EXPECT_GT(lit, 100);
    EXPECT_EQ(differing, 0);
  }
}

TEST_F(SwTargetsTest, vram_changing_operations_keep_every_block_equal_to_its_pixel) {
  SW_BACKEND.set_scale(3);
  std::vector<uint16_t> image(1024 * 512);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint16_t>(i * 2654435761u >> 7);
  SW_BACKEND.vram_transfer_in(0, 0, 1024, 512, image.data());  // a state load: the copy is rebuilt
  EXPECT_EQ(blocks_differing(), 0);
  std::vector<uint16_t> tile(40 * 30);
  for (size_t i = 0; i < tile.size(); ++i) tile[i] = static_cast<uint16_t>(0x8000 | i);
  SW_BACKEND.vram_transfer_in(1000, 500, 40, 30, tile.data());  // wraps both ways
  SW_BACKEND.fill_rect(1008, 100, 32, 20, 0x03E0);                 // wraps at the right edge
  SW_BACKEND.fill_rect(16, 500, 32, 30, 0x7C00);                   // wraps at the bottom
  SW_BACKEND.vram_write(1030, 520, 0x1234);                        // wraps to (6, 8)
  SW_BACKEND.copy_rect(1000, 500, 200, 200, 40, 30);               // source wraps
  SW_BACKEND.copy_rect(10, 10, 12, 11, 50, 40);                    // overlapping
  SW_BACKEND.set_mask_bits(1, 1);
  SW_BACKEND.copy_rect(300, 300, 600, 300, 64, 64);  // keeps bit-15 pixels, sets bit 15
  SW_BACKEND.set_mask_bits(0, 0);
  SW_BACKEND.draw_flat_rect(5, 5, 7, 3, 0x0421);
  SW_BACKEND.draw_textured_rect(100, 100, 16, 16, 0, 0, 0, 0, 8 | 2 << 7);
  EXPECT_EQ(blocks_differing(), 0);

  // A refused copy buffer leaves the copy as it was under the destination.
  sw_target_alloc = [](size_t) -> void* { return nullptr; };
  const uint16_t before = hr(3 * 700, 3 * 50);
  SW_BACKEND.fill_rect(0, 0, 16, 1, 0x7FFF);
  SW_BACKEND.copy_rect(0, 0, 700, 50, 16, 1);
  EXPECT_EQ(px(700, 50), 0x7FFFu);
  EXPECT_EQ(hr(3 * 700, 3 * 50), before);
}

TEST_F(SwTargetsTest, lines_appear_as_blocks_in_the_copy_and_the_surface) {
  SW_BACKEND.set_scale(2);
  SW_BACKEND.wide_configure(40, 4);
  SW_BACKEND.wide_set_target(0);
  SW_BACKEND.draw_line(0, 0, 3, 1, 0x7FFF);
  EXPECT_EQ(art(0, 0, 4, 2), "##..\n..##\n");
  std::string copy;
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 8; ++x) copy += hr(x, y) ? '#' : '.';
    copy += '\n';
  }
  EXPECT_EQ(copy, "####....\n####....\n....####\n....####\n");
  // In the surface the line starts at the margin (column 2*4).
  EXPECT_EQ(surface_art(s_tg.wide_cur, 6, 0, 12, 4),
            "..####......\n..####......\n......####..\n......####..\n");
  // A line left of the display still reaches the margin.
  SW_BACKEND.draw_line(-4, 10, -1, 10, 0x001F);
  EXPECT_EQ(surface_art(s_tg.wide_cur, 0, 20, 10, 2), "########..\n########..\n");
}

TEST_F(SwTargetsTest, scaled_scan_out_is_s_times_larger_and_wraps) {
  SW_BACKEND.set_scale(2);
  px(1023, 511) = 0x001F;
  px(0, 0) = 0x03E0;
  const std::vector<uint16_t> image = vram_;
  SW_BACKEND.vram_transfer_in(0, 0, 1024, 512, image.data());  // rebuilds the copy from VRAM
  uint32_t out[4][4] = {};
  EXPECT_EQ(SW_BACKEND.render_display_hires(&out[0][0], sizeof out[0], 1023, 511, 2, 2), 16);
  for (int j = 0; j < 2; ++j)
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(out[j][i], 0xFFFF0000u) << i << "," << j;
      EXPECT_EQ(out[2 + j][2 + i], 0xFF00FF00u) << i << "," << j;
    }
  EXPECT_EQ(SW_BACKEND.render_display_hires(&out[0][0], sizeof out[0], 0, 0, 2, 0), 0);
  SW_BACKEND.set_scale(1);
  EXPECT_EQ(SW_BACKEND.render_display_hires(&out[0][0], sizeof out[0], 0, 0, 1, 1), 1);
  EXPECT_EQ(out[0][0], 0xFF00FF00u) << "the 1x scan-out without a copy";
}

// ---- Native-wide surfaces -----------------------------------------------------------

TEST_F(SwTargetsTest, a_fifth_base_gets_no_surface_and_scale_changes_drop_them) {
  SW_BACKEND.wide_configure(368, 24);
  for (int base : {0, 320, 640, 960}) {
    SW_BACKEND.wide_set_target(base);
    EXPECT_NE(s_tg.wide_cur, nullptr) << base;
  }
  SW_BACKEND.wide_set_target(100);
  EXPECT_EQ(s_tg.wide_cur, nullptr);
  SW_BACKEND.draw_flat_rect(100, 0, 10, 10, 0x1F);
  EXPECT_EQ(px(105, 5), 0x1Fu) << "VRAM is still drawn";
  uint32_t row[368];
  EXPECT_EQ(SW_BACKEND.render_wide_display(row, sizeof row, 100, 0, 1), 0);
  for (int base : {0, 320, 640, 960})
    EXPECT_EQ(SW_BACKEND.render_wide_display(row, sizeof row, base, 0, 1), 368) << base;

  SW_BACKEND.set_scale(2);
  EXPECT_EQ(SW_BACKEND.render_wide_display(row, sizeof row, 0, 0, 1), 0) << "gone with the scale change";
  SW_BACKEND.wide_set_target(0);
  SW_BACKEND.draw_flat_rect(0, 0, 1, 1, 0x1F);  // drawing alone makes no surface for base 320
  EXPECT_EQ(SW_BACKEND.render_wide_display(row, sizeof row, 320, 0, 1), 0);
  std::vector<uint32_t> rows(736 * 2);
  EXPECT_EQ(SW_BACKEND.render_wide_display(rows.data(), 736 * 4, 0, 0, 1), 736 * 2);
  SW_BACKEND.wide_clear(320, 0, 1, 0);
  EXPECT_EQ(SW_BACKEND.render_wide_display(rows.data(), 736 * 4, 320, 0, 1), 736 * 2);
  // The same width keeps the surfaces; another width drops them.
  SW_BACKEND.wide_configure(368, 30);
  EXPECT_EQ(SW_BACKEND.render_wide_display(rows.data(), 736 * 4, 320, 0, 1), 736 * 2);
  EXPECT_EQ(s_tg.wide_off, 30);
  SW_BACKEND.wide_configure(400, 40);
  EXPECT_EQ(SW_BACKEND.render_wide_display(rows.data(), 736 * 4, 320, 0, 1), 0);
  SW_BACKEND.wide_configure(0, 40);
  EXPECT_EQ(s_tg.wide_w, 0);
  EXPECT_EQ(s_tg.wide_off, 0);
}

// Width 368, margin 24, base 0: the native 320 columns sit at 24..343.
// With the gate held at 1 a backdrop is stretched about x 160 by 368/320,
// so x 0 lands on column 0 and x 320 on column 368; the surface then shows
// the triangle those vertices make.
TEST_F(SwTargetsTest, backdrop_triangles_stretch_to_the_surface_edges) {
  struct Case {
    int gate;
    int pct;
    int x0, x1;  // where VRAM x 0 and x 320 land
  } cases[] = {{1, 0, 0, 368}, {0, 0, 24, 344}, {1, 50, 104, 264}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gate * 1000 + c.pct);
    sw_renderer_reset();
    SW_BACKEND.init(vram_.data());
    std::fill(vram_.begin(), vram_.end(), 0);
    static int gate;
    gate = c.gate;
    gpu_ws::ws_backdrop_gate = [] { return gate; };
    g_ws_bd_stretch_pct = c.pct;
    SW_BACKEND.wide_configure(368, 24);
    SW_BACKEND.wide_set_target(0);
    SW_BACKEND.draw_flat_triangle(0, 0, 320, 0, 0, 100, 0x7FFF);
    std::vector<uint16_t> surf(s_tg.wide_cur, s_tg.wide_cur + 368 * 512);
    g_ws_bd_stretch_pct = 0;
    SW_BACKEND.wide_configure(0, 0);
    std::fill(vram_.begin(), vram_.end(), 0);
    SW_BACKEND.draw_flat_triangle(c.x0, 0, c.x1, 0, c.x0, 100, 0x7FFF);
    int differing = 0;
    for (int y = 0; y < 101; ++y)
      for (int x = 0; x < 368; ++x) differing += surf[y * 368 + x] != px(x, y);
    EXPECT_EQ(differing, 0);
  }
  // With stretch switched off nothing is stretched, whatever the gate says.
  gpu_ws::ws_backdrop_gate = [] { return 1; };
  g_ws_bd_stretch_on = 0;
  SW_BACKEND.wide_configure(368, 24);
  SW_BACKEND.wide_set_target(0);
  SW_BACKEND.draw_flat_rect(0, 200, 4, 1, 0x7FFF);
  EXPECT_EQ(surface_art(s_tg.wide_cur, 22, 200, 8, 1), "..####..\n");
  g_ws_bd_stretch_on = 1;
}

TEST_F(SwTargetsTest, a_rectangle_over_the_whole_window_fills_the_surface_width) {
  SW_BACKEND.wide_configure(368, 24);
  SW_BACKEND.wide_set_target(0);
  SW_BACKEND.draw_flat_rect(0, 10, 320, 2, 0x7C00);
  SW_BACKEND.draw_flat_rect(1, 20, 319, 2, 0x7C00);  // one column short of the window
  uint32_t rows[2][368];
  ASSERT_EQ(SW_BACKEND.render_wide_display(&rows[0][0], sizeof rows[0], 0, 10, 2), 368 * 2);
  for (int x = 0; x < 368; ++x) EXPECT_EQ(rows[1][x], 0xFF0000FFu) << x;
  ASSERT_EQ(SW_BACKEND.render_wide_display(&rows[0][0], sizeof rows[0], 0, 20, 1), 368);
  EXPECT_EQ(rows[0][24], 0xFF000000u);
  EXPECT_EQ(rows[0][25], 0xFF0000FFu);
  EXPECT_EQ(rows[0][343], 0xFF0000FFu);
  EXPECT_EQ(rows[0][344], 0xFF000000u);
}

TEST_F(SwTargetsTest, margins_are_cleared_only_when_narrower_than_half) {
  struct Case {
    int width, margin, flags;
    const char* art;  // the whole first row, scale 1
  } cases[] = {
      {12, 3, 3, "###......###\n"},
      {12, 3, 1, "###.........\n"},
      {12, 3, 2, ".........###\n"},
      {12, 0, 3, "............\n"},
      {12, 6, 3, "............\n"},
      {12, 8, 3, "............\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.art);
    SW_BACKEND.wide_configure(0, 0);
    SW_BACKEND.wide_configure(c.width, c.margin);
    SW_BACKEND.wide_clear_margins(0, 0, 2, 0x7FFF, c.flags);
    SW_BACKEND.wide_set_target(0);
    ASSERT_NE(s_tg.wide_cur, nullptr);
    EXPECT_EQ(surface_art(s_tg.wide_cur, 0, 0, c.width, 1), c.art);
    EXPECT_EQ(surface_art(s_tg.wide_cur, 0, 2, c.width, 1), std::string(c.width, '.') + "\n");
  }
  // Clears are limited to the surface's rows and scaled.
  SW_BACKEND.set_scale(2);
  SW_BACKEND.wide_clear(0, 510, 10, 0x1F);
  SW_BACKEND.wide_set_target(0);
  EXPECT_EQ(surface_art(s_tg.wide_cur, 0, 1019, 2, 5), "..\n##\n##\n##\n##\n");
}

TEST_F(SwTargetsTest, the_whole_surface_dump_needs_room_for_every_pixel) {
  SW_BACKEND.set_scale(2);
  SW_BACKEND.wide_configure(20, 2);
  SW_BACKEND.wide_clear(64, 0, 512, 0x7C00);
  const int pixels = 40 * 1024;
  std::vector<uint32_t> out(pixels, 0);
  int w = -1, h = -1;
  EXPECT_EQ(SW_BACKEND.wide_dump_full(out.data(), pixels - 1, &w, &h, 64), 0);
  EXPECT_EQ(w, -1);
  EXPECT_EQ(SW_BACKEND.wide_dump_full(out.data(), pixels, &w, &h, 0), 0) << "no surface for base 0";
  EXPECT_EQ(SW_BACKEND.wide_dump_full(out.data(), pixels, &w, &h, 64), pixels);
  EXPECT_EQ(w, 40);
  EXPECT_EQ(h, 1024);
  EXPECT_EQ(out[pixels - 1], 0xFF0000FFu);
  EXPECT_EQ(SW_BACKEND.wide_dump_full(out.data(), pixels, nullptr, nullptr, 64), pixels);
}

}  // namespace
