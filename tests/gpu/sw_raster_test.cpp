// Software rasteriser: triangle coverage and fill rule, the pixel write rule
// (mask, blend, modulation, set bit, dirty rows), texel fetch at each depth
// with CLUT and window, the bilinear filter and its texel limits, attribute
// interpolation (Gouraud, affine and perspective texturing), rectangles.
#include <algorithm>
#include <cstdint>
#include <random>

#include "sw_fixture.h"

using namespace sw_test;
using namespace sw_core;

namespace {

class SwRasterTest : public SwTest {};

// ---- Coverage --------------------------------------------------------------------

TEST_F(SwRasterTest, small_triangles_cover_exact_pixel_sets) {
  struct Case {
    int x0, y0, x1, y1, x2, y2;
    const char* art;  // 5x5 region at (0, 0)
  };
  const Case cases[] = {
      // Row 4 (the bottom row) is never drawn; the hypotenuse is a right edge.
      {0, 0, 4, 0, 0, 4, "####.\n###..\n##...\n#....\n.....\n"},
      // The right edge passes x = 1.5 on row 1: columns 0..1 only.
      {0, 0, 3, 0, 0, 2, "###..\n##...\n.....\n.....\n.....\n"},
      // Same triangle, vertices in another order.
      {0, 2, 0, 0, 3, 0, "###..\n##...\n.....\n.....\n.....\n"},
      // All vertices on one row, and on one column: nothing.
      {0, 1, 2, 1, 4, 1, ".....\n.....\n.....\n.....\n.....\n"},
      {1, 0, 1, 2, 1, 4, ".....\n.....\n.....\n.....\n.....\n"},
      // Apex row empty (2 <= x < 2); row 2 includes x 1 on the left edge, not 3.
      {2, 0, 4, 4, 0, 4, ".....\n..#..\n.##..\n.###.\n.....\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.art);
    std::fill(vram_.begin(), vram_.end(), 0);
    SW_BACKEND.draw_flat_triangle(c.x0, c.y0, c.x1, c.y1, c.x2, c.y2, 0x1234);
    EXPECT_EQ(art(0, 0, 5, 5), c.art);
  }
}

// Exact rule: (x, y) is covered when x_left(y) <= x < x_right(y) on the exact
// edge positions, rows top..bottom-1. Rational arithmetic, independent of the
// rasteriser's fixed point.
bool covered_exactly(const Vertex in[3], int x, int y) {
  Vertex s[3] = {in[0], in[1], in[2]};
  std::sort(s, s + 3, [](const Vertex& a, const Vertex& b) { return a.y < b.y; });
  if (y < s[0].y || y >= s[2].y) return false;
  const Vertex& a2 = y < s[1].y ? s[0] : s[1];
  const Vertex& b2 = y < s[1].y ? s[1] : s[2];
  // Edge position as num/den with den > 0.
  auto num = [y](const Vertex& a, const Vertex& b) {
    return int64_t{a.x} * (b.y - a.y) + int64_t{b.x - a.x} * (y - a.y);
  };
  const int64_t n1 = num(s[0], s[2]), d1 = s[2].y - s[0].y;
  const int64_t n2 = num(a2, b2), d2 = b2.y - a2.y;
  const bool first_left = n1 * d2 <= n2 * d1;
  const int64_t nl = first_left ? n1 : n2, dl = first_left ? d1 : d2;
  const int64_t nr = first_left ? n2 : n1, dr = first_left ? d2 : d1;
  return x * dl >= nl && x * dr < nr;
}

TEST_F(SwRasterTest, coverage_matches_the_exact_left_top_rule) {
  std::mt19937 rng(20);
  std::uniform_int_distribution<int> coord(0, 40);
  for (int n = 0; n < 300; ++n) {
    const Vertex v[3] = {
        {coord(rng), coord(rng)}, {coord(rng), coord(rng)}, {coord(rng), coord(rng)}};
    std::fill(vram_.begin(), vram_.begin() + 48 * 1024, 0);
    SW_BACKEND.draw_flat_triangle(v[0].x, v[0].y, v[1].x, v[1].y, v[2].x, v[2].y, 1);
    for (int y = 0; y < 42; ++y) {
      for (int x = 0; x < 42; ++x) {
        ASSERT_EQ(px(x, y) != 0, covered_exactly(v, x, y))
            << "triangle " << n << " (" << v[0].x << "," << v[0].y << ") (" << v[1].x << ","
            << v[1].y << ") (" << v[2].x << "," << v[2].y << ") pixel " << x << "," << y;
      }
    }
  }
}

TEST_F(SwRasterTest, shared_edges_are_drawn_once) {
  // A fan around (20, 20) and a split square, drawn with additive blending of
  // red 1 onto black: a pixel drawn twice would read 2, a hole 0.
  SW_BACKEND.set_semi_transparency(1, 1);
  const int ring[6][2] = {{5, 8}, {30, 3}, {41, 22}, {28, 39}, {9, 33}, {2, 21}};
  Vertex fan[6][3];
  for (int i = 0; i < 6; ++i) {
    const int* a = ring[i];
    const int* b = ring[(i + 1) % 6];
    fan[i][0] = {20, 20};
    fan[i][1] = {a[0], a[1]};
    fan[i][2] = {b[0], b[1]};
    SW_BACKEND.draw_flat_triangle(20, 20, a[0], a[1], b[0], b[1], 1);
  }
  int drawn = 0;
  for (int y = 0; y < 48; ++y) {
    for (int x = 0; x < 48; ++x) {
      int n = 0;
      for (const auto& tri : fan) n += covered_exactly(tri, x, y) ? 1 : 0;
      ASSERT_LE(n, 1);
      ASSERT_EQ(px(x, y), n) << x << "," << y;
      drawn += n;
    }
  }
  EXPECT_NEAR(drawn, 951, 30);  // the hexagon's area is 951 pixels
  SW_BACKEND.draw_flat_triangle(100, 100, 116, 100, 100, 116, 1);
  SW_BACKEND.draw_flat_triangle(116, 100, 116, 116, 100, 116, 1);
  for (int y = 96; y < 120; ++y) {
    for (int x = 96; x < 120; ++x) {
      const bool in = x >= 100 && x < 116 && y >= 100 && y < 116;
      ASSERT_EQ(px(x, y), in ? 1u : 0u) << x << "," << y;
    }
  }
}

TEST_F(SwRasterTest, every_triangle_kind_covers_the_same_pixels) {
  // A 15-bit texture of non-transparent texels at (512, 256).
  for (int y = 256; y < 320; ++y)
    for (int x = 512; x < 576; ++x) px(x, y) = 0x4210;
  const int page = 8 | 1 << 4 | 2 << 7;
  const Vertex v[3] = {{3, 1, 0, 0}, {37, 9, 40, 10}, {12, 30, 5, 50}};
  SW_BACKEND.draw_flat_triangle(v[0].x, v[0].y, v[1].x, v[1].y, v[2].x, v[2].y, 0x7FFF);
  const std::string flat = art(0, 0, 40, 32);
  for (int kind = 0; kind < 3; ++kind) {
    SCOPED_TRACE(kind);
    std::fill(vram_.begin(), vram_.begin() + 32 * 1024, 0);
    if (kind == 0) {
      SW_BACKEND.draw_gouraud_triangle(v[0].x, v[0].y, 0x001F, v[1].x, v[1].y, 0x03E0, v[2].x,
                                       v[2].y, 0x7C00);
    } else if (kind == 1) {
      SW_BACKEND.draw_textured_triangle(v[0].x, v[0].y, v[0].u, v[0].v, v[1].x, v[1].y, v[1].u,
                                        v[1].v, v[2].x, v[2].y, v[2].u, v[2].v, 0, 0, page);
    } else {
      SW_BACKEND.draw_shaded_textured_triangle(v[0].x, v[0].y, v[0].u, v[0].v, 0x808080, v[1].x,
                                               v[1].y, v[1].u, v[1].v, 0x808080, v[2].x, v[2].y,
                                               v[2].u, v[2].v, 0x808080, 0, 0, page, 0);
    }
    EXPECT_EQ(art(0, 0, 40, 32), flat);
  }
}

TEST_F(SwRasterTest, triangles_clip_to_the_draw_area_and_vram) {
  SW_BACKEND.set_draw_area(2, 1, 5, 3);
  SW_BACKEND.draw_flat_triangle(0, 0, 8, 0, 0, 8, 0x0001);
  EXPECT_EQ(art(0, 0, 8, 6), "........\n..####..\n..####..\n..###...\n........\n........\n");
  std::fill(vram_.begin(), vram_.end(), 0);
  SW_BACKEND.set_draw_area(0, 0, 1023, 511);
  SW_BACKEND.draw_flat_triangle(-4, -4, 5, -4, -4, 5, 0x0001);  // x < 1 - y: only (0, 0) is left
  EXPECT_EQ(art(0, 0, 3, 3), "#..\n...\n...\n");
  SW_BACKEND.draw_flat_triangle(1020, 508, 1030, 508, 1020, 520, 0x0001);  // no wrap at the edges
  EXPECT_EQ(px(1023, 511), 1u);
  EXPECT_EQ(px(0, 509), 0u);
  EXPECT_EQ(px(1021, 0), 0u);
}

// ---- Pixel write rule ------------------------------------------------------------

TEST_F(SwRasterTest, blend_modes_per_channel) {
  struct Case {
    int mode;
    uint16_t expect;
  };
  const uint16_t back = rgb(31, 10, 0), front = rgb(30, 20, 5);
  const Case cases[] = {
      {0, rgb(30, 15, 2)},  // average
      {1, rgb(31, 30, 5)},  // add, saturated
      {2, rgb(1, 0, 0)},    // subtract, floored at 0
      {3, rgb(31, 15, 1)},  // add a quarter
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    EXPECT_EQ(blend_pixels(back, front, c.mode), c.expect);
    EXPECT_EQ(blend_pixels(static_cast<uint16_t>(back | 0x8000), front, c.mode), c.expect);
    // Through the write rule, with the mask bit set on the stored pixel.
    px(50, 50) = back;
    SW_BACKEND.set_semi_transparency(1, c.mode);
    SW_BACKEND.set_mask_bits(1, 0);
    SW_BACKEND.draw_flat_rect(50, 50, 1, 1, front);
    EXPECT_EQ(px(50, 50), c.expect | 0x8000);
  }
}

TEST_F(SwRasterTest, modulation_scales_by_sixteenths_and_saturates) {
  struct Case {
    int t, m, expect;
  };
  const Case cases[] = {{0, 31, 0},   {13, 16, 13}, {31, 16, 31}, {25, 0, 0}, {10, 8, 5},
                        {20, 24, 30}, {21, 24, 31}, {31, 31, 31}, {1, 15, 0}, {17, 17, 18}};
  for (const Case& c : cases) EXPECT_EQ(modulate_channel(c.t, c.m), c.expect) << c.t << "*" << c.m;

  // Through a textured rectangle: 15-bit texel (20, 10, 31) at page 8.
  px(512, 0) = rgb(20, 10, 31);
  const int page = 8 | 2 << 7;
  SW_BACKEND.set_color_modulation(0xC0, 0x80, 0x00, 0);  // factors 24, 16, 0
  SW_BACKEND.draw_textured_rect(0, 0, 1, 1, 0, 0, 0, 0, page);
  EXPECT_EQ(px(0, 0), rgb(30, 10, 0));
  SW_BACKEND.set_color_modulation(0xC0, 0x80, 0x00, 1);  // raw: texel as it is
  SW_BACKEND.draw_textured_rect(1, 0, 1, 1, 0, 0, 0, 0, page);
  EXPECT_EQ(px(1, 0), rgb(20, 10, 31));
}

TEST_F(SwRasterTest, write_rule_masks_transparency_and_set_bit) {
  const int page = 8 | 2 << 7;
  px(512, 0) = 0x8000;        // black with bit 15: not transparent
  px(513, 0) = 0x0000;        // transparent
  px(514, 0) = rgb(8, 8, 8);  // opaque texel (bit 15 clear): never blended
  px(515, 0) = 0x8000 | rgb(8, 8, 8);
  for (int x = 0; x < 4; ++x) px(x, 0) = rgb(16, 16, 16);
  SW_BACKEND.draw_textured_rect(0, 0, 4, 1, 0, 0, 0, 0, page);
  EXPECT_EQ(px(0, 0), 0x0000u);  // drawn black, its bit 15 not stored
  EXPECT_EQ(px(1, 0), rgb(16, 16, 16));
  EXPECT_EQ(px(2, 0), rgb(8, 8, 8));
  EXPECT_EQ(px(3, 0), rgb(8, 8, 8));

  for (int x = 0; x < 4; ++x) px(x, 0) = rgb(16, 16, 16);
  SW_BACKEND.set_semi_transparency(1, 0);
  SW_BACKEND.draw_textured_rect(0, 0, 4, 1, 0, 0, 0, 0, page);
  EXPECT_EQ(px(0, 0), rgb(8, 8, 8));  // blended with black
  EXPECT_EQ(px(1, 0), rgb(16, 16, 16));
  EXPECT_EQ(px(2, 0), rgb(8, 8, 8));  // opaque texel
  EXPECT_EQ(px(3, 0), rgb(12, 12, 12));

  // Mask check: protected pixels survive drawings but not fills or writes.
  SW_BACKEND.set_semi_transparency(0, 0);
  SW_BACKEND.set_mask_bits(1, 1);
  px(10, 0) = 0x8000 | 5;
  px(11, 0) = 5;
  SW_BACKEND.draw_flat_rect(10, 0, 2, 1, rgb(1, 2, 3));
  SW_BACKEND.draw_line(10, 1, 11, 1, rgb(1, 2, 3));
  SW_BACKEND.draw_flat_triangle(10, 0, 12, 0, 10, 2, rgb(1, 2, 3));
  EXPECT_EQ(px(10, 0), 0x8005u);
  EXPECT_EQ(px(11, 0), 0x8000u | rgb(1, 2, 3));
  SW_BACKEND.fill_rect(10, 0, 1, 1, 7);
  EXPECT_EQ(px(10, 0), 7u);
  px(12, 0) = 0x8000;
  SW_BACKEND.vram_write(12, 0, 9);
  EXPECT_EQ(px(12, 0), 9u);
  px(13, 0) = 0x8000;
  const uint16_t in[2] = {3, 4};
  SW_BACKEND.vram_transfer_in(13, 0, 2, 1, in);
  EXPECT_EQ(px(13, 0), 3u);
  px(20, 0) = 0x8000;
  px(20, 1) = 6;
  SW_BACKEND.copy_rect(20, 1, 20, 0, 1, 1);  // copies honour the check
  EXPECT_EQ(px(20, 0), 0x8000u);
}

TEST_F(SwRasterTest, drawing_marks_the_rows_it_writes) {
  gpu_vram_dirty_set_tracking(1);
  gpu_vram_dirty_clear();
  SW_BACKEND.draw_flat_triangle(0, 10, 4, 10, 0, 14, 1);  // rows 10..13
  SW_BACKEND.draw_line(0, 20, 0, 21, 1);                  // rows 20, 21
  SW_BACKEND.set_draw_area(0, 0, 1023, 29);
  SW_BACKEND.draw_flat_rect(0, 28, 4, 4, 1);  // rows 28, 29 (30, 31 clipped)
  SW_BACKEND.set_mask_bits(0, 1);
  px(0, 40) = 0x8000;
  SW_BACKEND.draw_flat_rect(0, 40, 1, 1, 1);  // refused: row 40 unchanged
  EXPECT_EQ(gpu_vram_dirty_row_count(), 8u);
  const uint64_t* mask = gpu_vram_dirty_mask();
  EXPECT_EQ(mask[0], 0xFull << 10 | 0x3ull << 20 | 0x3ull << 28);
}

// ---- Texel fetch -------------------------------------------------------------------

TEST_F(SwRasterTest, texel_fetch_reads_each_depth_with_clut_and_window) {
  // Page 1 (x 64): a 4-bit word with nibbles 1, 2, 3, 5 at column 65 and an
  // 8-bit word with bytes 0x12, 0xAB at column 66; CLUT at (32, 500).
  px(65, 3) = 0x5321;
  px(66, 3) = 0xAB12;
  for (int i = 0; i < 256; ++i) px((32 + i) & 1023, 500) = static_cast<uint16_t>(0x1000 + i);
  px(1023, 500) = 0x0A0A;  // CLUT x 1020 + index 3
  px(1, 500) = 0x0BAD;     // CLUT x 1020 + index 5 wraps to column 1
  px(69, 3) = 0x7001;      // 15-bit texel u 5
  px(69, 259) = 0x7002;    // same with page y 256
  px(36, 7) = 0x7003;      // page 15 (x 960) + u 100 wraps to column 36
  px(64 + 21, 10) = 0x7004;
  struct Case {
    const char* what;
    int page, clut_x, u, v;
    uint32_t window;
    uint16_t expect;
  };
  const uint32_t win = 3 | 1 << 5 | 2 << 10 | 1 << 15;  // u 13 -> 21, v 2 -> 10
  const Case cases[] = {
      {"4-bit u 5 is bits 4-7 of column x+1", 1, 32, 5, 3, 0, 0x1002},
      {"4-bit u 7 is bits 12-15", 1, 32, 7, 3, 0, 0x1005},
      {"8-bit u 5 is bits 8-15 of column x+2", 1 | 1 << 7, 32, 5, 3, 0, 0x1000 + 0xAB},
      {"8-bit u 4 is bits 0-7", 1 | 1 << 7, 32, 4, 3, 0, 0x1012},
      {"CLUT index 3 at column 1023", 1, 1020, 6, 3, 0, 0x0A0A},
      {"CLUT columns wrap past 1023", 1, 1020, 7, 3, 0, 0x0BAD},
      {"15-bit direct", 1 | 2 << 7, 0, 5, 3, 0, 0x7001},
      {"depth 3 is direct too", 1 | 3 << 7, 0, 5, 3, 0, 0x7001},
      {"page y 256", 1 | 1 << 4 | 2 << 7, 0, 5, 3, 0, 0x7002},
      {"page columns wrap", 15 | 2 << 7, 0, 100, 7, 0, 0x7003},
      {"texture window", 1 | 2 << 7, 0, 13, 2, win, 0x7004},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SW_BACKEND.set_texture_window(c.window);
    EXPECT_EQ(texel_fetch(c.u, c.v, c.page, c.clut_x, 500), c.expect);
  }
}

TEST_F(SwRasterTest, textured_triangles_fetch_like_texel_fetch_on_every_page) {
  // Pages and CLUTs at the right edge wrap to column 0; the others do not.
  for (size_t i = 0; i < vram_.size(); ++i)
    vram_[i] = static_cast<uint16_t>((i * 2654435761u >> 7) | 1);
  struct Case {
    int page, clut_x;
  };
  const Case cases[] = {{3, 0},           {15, 1020},       {15, 0},
                        {2 | 1 << 7, 16}, {15 | 1 << 7, 0}, {9 | 1 << 7, 900},
                        {0 | 2 << 7, 0},  {14 | 2 << 7, 0}, {15 | 1 << 4 | 2 << 7, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page);
    std::fill(&px(0, 300), &px(0, 302), 0);
    // Row 300 runs u 0..63 over x 0..63 exactly (s = x/64), v 7.
    SW_BACKEND.draw_textured_triangle(0, 300, 0, 7, 64, 300, 64, 7, 0, 302, 0, 7, c.clut_x, 500,
                                      c.page);
    for (int x = 0; x < 64; ++x) {
      ASSERT_EQ(px(x, 300), texel_fetch(x, 7, c.page, c.clut_x, 500) & 0x7FFF) << x;
    }
  }
}

// ---- Bilinear filter -----------------------------------------------------------------

TEST_F(SwRasterTest, bilinear_weights_transparency_and_limits) {
  const int page = 2 << 7;  // 15-bit direct at (0, 0)
  struct Case {
    const char* what;
    float u, v;
    uint16_t base, left, below;
    int lim_u_lo;
    uint32_t window;
    uint16_t expect;
  };
  const uint16_t red10 = 0x8000 | 10, red20 = 20, red30 = 30;
  const Case cases[] = {
      // fu 0: half base, half left neighbour; fv 128: no vertical weight.
      {"half way", 5.0f, 5.5f, red10, red20, red30, 0, 0, 0x8000 | 15},
      {"centred", 5.5f, 5.5f, red10, red20, red30, 0, 0, red10},
      {"transparent neighbour drops out", 5.0f, 5.5f, red10, 0, red30, 0, 0, red10},
      {"transparent base", 5.0f, 5.5f, 0, red20, red30, 0, 0, 0},
      // fu 64, fv 192: weights 36864, 12288, 12288 and a transparent diagonal.
      {"quarter", 5.25f, 5.75f, red10, red20, red30, 0, 0, 0x8000 | 16},
      {"limit clamps the neighbour", 5.0f, 5.5f, red10, red20, red30, 5, 0, red10},
      {"window ignores the limits", 5.0f, 5.5f, red10, red20, red30, 5, 16, 0x8000 | 15},
      // Bit 15 needs at least half the weight: exactly half sets it,
      // 12288 + 12288 of 61440 does not.
      {"bit 15 at half the weight", 5.0f, 5.5f, 10, 0x8000 | 20, 30, 0, 0, 0x8000 | 15},
      {"bit 15 below half the weight", 5.25f, 5.75f, 10, 0x8000 | 20, 0x8000 | 30, 0, 0, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::fill(vram_.begin(), vram_.begin() + 16 * 1024, 0);
    px(5, 5) = c.base;
    px(4, 5) = c.left;
    px(5, 6) = c.below;
    s_sw.uv_lim[0] = c.lim_u_lo;
    SW_BACKEND.set_texture_window(c.window);
    EXPECT_EQ(texel_fetch_bilinear(c.u, c.v, page, 0, 0), c.expect);
  }
}

TEST_F(SwRasterTest, texel_limits_of_rectangles_and_triangles) {
  struct RectCase {
    int a, b, lo, hi;
  };
  const RectCase rects[] = {
      {10, 26, 10, 25},    // u 10, width 16
      {30, 10, 11, 30},    // mirrored range
      {250, 266, 0, 255},  // wraps past 255
      {7, 7, 7, 7},
  };
  for (const RectCase& c : rects) {
    sw_rect_uv_limits(c.a, c.b, 0, 1);
    EXPECT_EQ(s_sw.uv_lim[0], c.lo) << c.a << ".." << c.b;
    EXPECT_EQ(s_sw.uv_lim[2], c.hi) << c.a << ".." << c.b;
  }
  struct TriCase {
    const char* what;
    Vertex v[3];
    int lim[4];
  };
  const TriCase tris[] = {
      {"axis aligned", {{0, 0, 0, 0}, {16, 0, 16, 0}, {0, 16, 0, 16}}, {0, 0, 15, 15}},
      {"reversed winding", {{0, 0, 0, 0}, {0, 16, 0, 16}, {16, 0, 16, 0}}, {0, 0, 15, 15}},
      {"mirrored u", {{0, 0, 16, 0}, {16, 0, 0, 0}, {0, 16, 16, 16}}, {1, 0, 16, 15}},
      {"rotated texture", {{0, 0, 0, 0}, {16, 0, 16, 8}, {0, 16, 8, 16}}, {0, 0, 16, 16}},
      {"collinear", {{0, 0, 0, 0}, {8, 8, 16, 0}, {16, 16, 0, 16}}, {0, 0, 16, 16}},
  };
  for (const TriCase& c : tris) {
    SCOPED_TRACE(c.what);
    sw_tri_uv_limits(c.v);
    EXPECT_EQ(std::vector<int>(s_sw.uv_lim, s_sw.uv_lim + 4), std::vector<int>(c.lim, c.lim + 4));
  }
}

TEST_F(SwRasterTest, filtered_sprite_shows_nothing_outside_its_texels) {
  // A 4x4 red sprite at texels (2..5, 2..5) surrounded by white.
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 10; ++x)
      px(x, y) = (x >= 2 && x <= 5 && y >= 2 && y <= 5) ? rgb(31, 0, 0) : 0x7FFF;
  const int page = 2 << 7;
  SW_BACKEND.set_texture_filter(1);
  auto draw = [&](int x) {
    // Magnified four times: the last column samples past texel 5 without limits.
    SW_BACKEND.draw_textured_triangle(x, 100, 2, 2, x + 16, 100, 6, 2, x, 116, 2, 6, 0, 0, page);
    SW_BACKEND.draw_textured_triangle(x + 16, 100, 6, 2, x + 16, 116, 6, 6, x, 116, 2, 6, 0, 0,
                                      page);
    SW_BACKEND.draw_textured_rect_scaled(x, 200, 16, 16, 2, 2, 6, 6, 0, 0, page);
  };
  draw(100);
  for (int y : {100, 200}) {
    for (int j = 0; j < 16; ++j) {
      for (int i = 0; i < 16; ++i) {
        ASSERT_EQ(px(100 + i, y + j), rgb(31, 0, 0)) << i << "," << j;
      }
    }
  }
  // With a texture window the limits are off and white bleeds in on the right.
  SW_BACKEND.set_texture_window(16);
  draw(300);
  EXPECT_NE(px(315, 100 + 8) & 0x03E0, 0);
  EXPECT_NE(px(315, 200 + 8) & 0x03E0, 0);
}

// ---- Attribute interpolation -------------------------------------------------------------

TEST_F(SwRasterTest, gouraud_colours_truncate_along_edges_and_spans) {
  // Row 0 runs from red 0 at x 0 to red 31 at x 8; row 4 from the long edge's
  // colour (0) to the right edge's 31 + trunc(0.5 * -31) = 16 over x 0..3.
  SW_BACKEND.draw_gouraud_triangle(0, 0, rgb(0, 0, 0), 8, 0, rgb(31, 0, 0), 0, 8, rgb(0, 0, 0));
  EXPECT_EQ(px(0, 0), 0u);
  EXPECT_EQ(px(4, 0), rgb(15, 0, 0));  // trunc(0.5 * 31)
  EXPECT_EQ(px(7, 0), rgb(27, 0, 0));  // trunc(7/8 * 31)
  EXPECT_EQ(px(2, 4), rgb(8, 0, 0));
  EXPECT_EQ(px(3, 4), rgb(12, 0, 0));
  EXPECT_EQ(px(4, 4), 0u);  // right edge
}

TEST_F(SwRasterTest, perspective_weights_correct_texture_coordinates) {
  // 15-bit texels whose value is u + 1 along row 0 of page 8.
  for (int u = 0; u < 64; ++u) px(512 + u, 0) = static_cast<uint16_t>(u + 1);
  const int page = 8 | 2 << 7;
  auto draw = [&](int y, int perspective, float q1) {
    SW_BACKEND.set_perspective_triangle(perspective, 1.0f, q1, 1.0f);
    SW_BACKEND.draw_textured_triangle(0, y, 0, 0, 32, y, 32, 0, 0, y + 2, 0, 0, 0, 0, page);
  };
  // Row 0: u runs 0..32 over x 0..32. At x 8 (a quarter): affine u 8; with
  // weights 1 and 3, u = (0.25 * 96) / (1 + 0.25 * 2) = 16.
  draw(10, 0, 3.0f);
  EXPECT_EQ(px(8, 10), 9u);
  draw(20, 1, 3.0f);
  EXPECT_EQ(px(8, 20), 17u);
  EXPECT_EQ(px(0, 20), 1u);
  EXPECT_EQ(px(16, 20), 25u);  // (0.5 * 96) / 2 = 24
  draw(30, 1, 1.0f);           // equal weights: same as affine
  for (int x = 0; x < 32; ++x) EXPECT_EQ(px(x, 30), px(x, 10)) << x;
}

TEST_F(SwRasterTest, shaded_textured_triangles_modulate_by_vertex_colour) {
  px(512, 0) = rgb(16, 16, 16);
  const int page = 8 | 2 << 7;
  // One texel everywhere; colours 0x80 (factor 16) at the left, 0xF8 (31)
  // in red at the right: row 0 at x 16 has factor 16 + trunc(0.5 * 15) = 23.
  SW_BACKEND.draw_shaded_textured_triangle(0, 0, 0, 0, 0x808080, 32, 0, 0, 0, 0x8080F8, 0, 2, 0, 0,
                                           0x808080, 0, 0, page, 0);
  EXPECT_EQ(px(0, 0), rgb(16, 16, 16));
  EXPECT_EQ(px(16, 0), rgb(23, 16, 16));
  SW_BACKEND.draw_shaded_textured_triangle(0, 10, 0, 0, 0x000000, 32, 10, 0, 0, 0x000000, 0, 12, 0,
                                           0, 0x000000, 0, 0, page, 1);
  EXPECT_EQ(px(16, 10), rgb(16, 16, 16));  // raw ignores the colours
}

// ---- Rectangles --------------------------------------------------------------------

TEST_F(SwRasterTest, rectangles_clip_and_map_texels) {
  for (int u = 0; u < 256; ++u) px(512 + u, 256) = static_cast<uint16_t>(u + 1);  // texel (u, 0)
  SW_BACKEND.set_draw_area(1, 1, 4, 3);
  SW_BACKEND.draw_flat_rect(0, 0, 8, 8, 1);
  EXPECT_EQ(art(0, 0, 6, 5), "......\n.####.\n.####.\n.####.\n......\n");
  SW_BACKEND.set_draw_area(0, 0, 1023, 511);
  SW_BACKEND.draw_flat_rect(20, 20, 0, 4, 1);  // empty
  SW_BACKEND.draw_flat_rect(20, 20, 4, 0, 1);
  EXPECT_EQ(px(20, 20), 0u);

  const int page = 8 | 1 << 4 | 2 << 7;  // 15-bit at (512, 256)
  SW_BACKEND.draw_textured_rect(10, 10, 3, 2, 62, 0, 0, 0, page);
  EXPECT_EQ(px(10, 10), 63u);
  EXPECT_EQ(px(12, 10), 65u);
  EXPECT_EQ(px(10, 11), 0u);  // texel (62, 1) is transparent
  // Scaled: u 0..4 over 8 pixels doubles each texel; u1 < u0 mirrors.
  SW_BACKEND.draw_textured_rect_scaled(0, 30, 8, 1, 0, 0, 4, 0, 0, 0, page);
  for (int j = 0; j < 8; ++j) EXPECT_EQ(px(j, 30), static_cast<uint16_t>(j / 2 + 1)) << j;
  SW_BACKEND.draw_textured_rect_scaled(0, 31, 4, 1, 8, 0, 4, 0, 0, 0, page);
  for (int j = 0; j < 4; ++j) EXPECT_EQ(px(j, 31), static_cast<uint16_t>(8 - j + 1)) << j;
  // Clipping keeps the texel mapping anchored at the rectangle's origin.
  SW_BACKEND.set_draw_area(3, 0, 1023, 511);
  SW_BACKEND.draw_textured_rect(0, 40, 6, 1, 0, 0, 0, 0, page);
  EXPECT_EQ(px(2, 40), 0u);
  EXPECT_EQ(px(3, 40), 4u);
}

// A write state of the lane tests: blending, mask bits and modulation.
struct WriteState {
  int semi, mode, set, check;
  uint8_t r = 0x80, g = 0x80, b = 0x80;
  int raw = 0;
};

void apply_write_state(const WriteState& st) {
  SW_BACKEND.set_semi_transparency(st.semi, st.mode);
  SW_BACKEND.set_mask_bits(st.set, st.check);
  SW_BACKEND.set_color_modulation(st.r, st.g, st.b, st.raw);
}

testing::Message describe(const WriteState& st) {
  return testing::Message() << "semi " << st.semi << " mode " << st.mode << " set " << st.set
                            << " check " << st.check << " mod " << int(st.r) << "," << int(st.g)
                            << "," << int(st.b) << " raw " << st.raw;
}

// Rectangles write eight pixels at a time where they can; every write state
// and depth, over widths with a tail, gives what the pixel write rule gives
// one pixel at a time (put_textured on the same texels and background).
TEST_F(SwRasterTest, rectangles_write_what_the_pixel_rule_writes_pixel_by_pixel) {
  std::mt19937 rng(50);
  const WriteState states[] = {
      {0, 0, 0, 0, 0x80, 0x80, 0x80, 0}, {0, 0, 0, 0, 0x60, 0x68, 0xF8, 0},
      {0, 0, 0, 0, 0x60, 0x68, 0xF8, 1}, {1, 0, 0, 0, 0x80, 0x80, 0x80, 0},
      {1, 1, 0, 0, 0xFF, 0x40, 0x08, 0}, {1, 2, 1, 0, 0x90, 0x30, 0x80, 0},
      {1, 3, 0, 1, 0x20, 0xC8, 0x80, 0}, {0, 0, 1, 1, 0x80, 0x80, 0x80, 0},
      {1, 1, 1, 1, 0x80, 0xFF, 0x00, 1},
  };
  const int pages[] = {8, 8 | 1 << 7, 8 | 2 << 7};  // 4, 8, 15 bits at (512, 0)
  const int widths[] = {1, 7, 8, 21, 64};
  for (const WriteState& st : states) {
    for (int page : pages) {
      for (int w : widths) {
        SCOPED_TRACE(describe(st) << " page " << page << " w " << w);
        // Rows 0..31 hold the texels and the pixels, row 480 the CLUT.
        for (int y : {-1, 480}) {
          for (int i = 0; i < (y < 0 ? 32 : 1) * 1024; ++i) {
            const uint32_t r = rng();  // one texel in eight transparent
            vram_[(y < 0 ? 0 : y * 1024) + i] = static_cast<uint16_t>((r & 7) == 0 ? (r & 0x8000) : r);
          }
        }
        apply_write_state(st);
        const std::vector<uint16_t> before = vram_;
        SW_BACKEND.draw_textured_rect(3, 5, w, 3, 9, 4, 16, 480, page);
        SW_BACKEND.draw_textured_rect_scaled(100, 20, w, 2, 40, 7, 40 + w / 2, 9, 16, 480, page);
        const std::vector<uint16_t> drawn = vram_;
        vram_ = before;
        const int raw = s_sw.raw_texture || (s_sw.mod_r == 16 && s_sw.mod_g == 16 && s_sw.mod_b == 16);
        const RasterTarget t = vram_target();
        for (int j = 0; j < 3; ++j)
          for (int i = 0; i < w; ++i)
            put_textured(t, 3 + i, 5 + j, texel_fetch(9 + i, 4 + j, page, 16, 480), s_sw.mod_r,
                         s_sw.mod_g, s_sw.mod_b, raw);
        for (int j = 0; j < 2; ++j)
          for (int i = 0; i < w; ++i)
            put_textured(t, 100 + i, 20 + j,
                         texel_fetch(40 + i * (w / 2) / w, 7 + j * 2 / 2, page, 16, 480),
                         s_sw.mod_r, s_sw.mod_g, s_sw.mod_b, raw);
        ASSERT_TRUE(drawn == vram_);
      }
    }
  }
}

// A rectangle whose texture lies under its own pixels reads the pixels it has
// already written, one at a time: a row copied one column to the right
// repeats its first texel.
TEST_F(SwRasterTest, a_rectangle_over_its_own_texture_reads_the_pixels_it_wrote) {
  const int page = 0 | 2 << 7;  // 15-bit at (0, 0)
  for (int x = 0; x < 40; ++x) px(x, 0) = static_cast<uint16_t>(100 + x);
  SW_BACKEND.draw_textured_rect(1, 0, 32, 1, 0, 0, 0, 0, page);
  for (int x = 1; x <= 32; ++x) EXPECT_EQ(px(x, 0), 100u) << x;
  EXPECT_EQ(px(33, 0), 133u);
}

// Textured triangles write eight pixels at a time where their texture lies
// outside them. The same triangle drawn where its texture page lies under it
// (pixel by pixel; the texels it reads stay clear of it) over the same
// background gives the same pixels, in every write state and depth.
TEST_F(SwRasterTest, textured_triangles_write_what_they_write_pixel_by_pixel) {
  std::mt19937 rng(51);
  const WriteState states[] = {
      {0, 0, 0, 0, 0x80, 0x80, 0x80}, {0, 0, 0, 0, 0x60, 0x68, 0xF8}, {1, 0, 0, 0, 0x80, 0x80, 0x80},
      {1, 1, 0, 0, 0xFF, 0x40, 0x08}, {1, 2, 1, 0, 0x90, 0x30, 0x80}, {1, 3, 0, 1, 0x20, 0xC8, 0x80},
      {0, 0, 1, 1, 0x80, 0x80, 0x80},
  };
  const int pages[] = {8, 8 | 1 << 7, 8 | 2 << 7};  // 4, 8, 15 bits at (512, 0)
  // Drawn at (0, 300), apart from the page, and at (600, 100), inside it but
  // away from the texels u, v 0..63 it reads.
  constexpr int kAx = 0, kAy = 300, kBx = 600, kBy = 100, kW = 72, kH = 48;
  for (int perspective : {0, 1})
  for (const WriteState& st : states) {
    for (int page : pages) {
      SCOPED_TRACE(describe(st) << " page " << page << " perspective " << perspective);
      for (auto& p : vram_) {
        const uint32_t r = rng();  // one texel in eight transparent
        p = static_cast<uint16_t>((r & 7) == 0 ? (r & 0x8000) : r);
      }
      for (int j = 0; j < kH; ++j)
        for (int i = 0; i < kW; ++i) px(kBx + i, kBy + j) = px(kAx + i, kAy + j);
      apply_write_state(st);
      for (int at : {0, 1}) {
        const int x = at ? kBx : kAx, y = at ? kBy : kAy;
        SW_BACKEND.set_perspective_triangle(perspective, 1.0f, 0.5f, 1.0f);
        SW_BACKEND.draw_textured_triangle(x, y, 0, 0, x + 70, y + 3, 63, 9, x + 5, y + 45, 20, 63, 16,
                                          480, page);
      }
      for (int j = 0; j < kH; ++j)
        for (int i = 0; i < kW; ++i)
          ASSERT_EQ(px(kBx + i, kBy + j), px(kAx + i, kAy + j)) << i << "," << j;
    }
  }
}

// Untextured rectangles and triangles write eight pixels at a time; with the
// mask check and every blend mode they give what put_flat gives pixel by
// pixel on the pixels the primitive covers (coverage from an opaque drawing).
TEST_F(SwRasterTest, untextured_primitives_write_what_the_pixel_rule_writes_pixel_by_pixel) {
  std::mt19937 rng(52);
  const WriteState states[] = {{1, 0, 0, 0}, {1, 1, 0, 1}, {1, 2, 1, 0}, {1, 3, 1, 1}, {0, 0, 1, 1}};
  enum { kRect, kFlatTriangle, kGouraudTriangle };
  const uint16_t color = rgb(21, 9, 30);
  for (const WriteState& st : states) {
    for (int kind : {kRect, kFlatTriangle, kGouraudTriangle}) {
      SCOPED_TRACE(describe(st) << " kind " << kind);
      auto draw = [&] {
        if (kind == kRect) {
          SW_BACKEND.draw_flat_rect(3, 2, 29, 5, color);
        } else if (kind == kFlatTriangle) {
          SW_BACKEND.draw_flat_triangle(1, 0, 60, 9, 4, 30, color);
        } else {
          SW_BACKEND.draw_gouraud_triangle(1, 0, color, 60, 9, color, 4, 30, color);
        }
      };
      SW_BACKEND.set_semi_transparency(0, 0);
      SW_BACKEND.set_mask_bits(0, 0);
      std::fill(vram_.begin(), vram_.begin() + 32 * 1024, 0);
      draw();
      std::vector<bool> covered(32 * 1024);
      for (int i = 0; i < 32 * 1024; ++i) covered[i] = vram_[i] != 0;
      for (int i = 0; i < 32 * 1024; ++i) vram_[i] = static_cast<uint16_t>(rng());
      const std::vector<uint16_t> before = vram_;
      apply_write_state(st);
      draw();
      const std::vector<uint16_t> drawn = vram_;
      vram_ = before;
      for (int i = 0; i < 32 * 1024; ++i)
        if (covered[i]) put_flat(vram_target(), i % 1024, i / 1024, color);
      ASSERT_TRUE(drawn == vram_);
    }
  }
}

// A Gouraud triangle with three colours drawn whole (eight pixels at a
// time) equals the same triangle drawn through draw areas four pixels wide,
// where every span is shorter than the lanes and goes pixel by pixel.
TEST_F(SwRasterTest, gouraud_lanes_interpolate_as_the_pixel_loop_does) {
  std::mt19937 rng(53);
  const WriteState states[] = {{0, 0, 0, 0}, {1, 1, 0, 1}, {1, 2, 1, 0}, {1, 3, 1, 1}};
  const uint16_t c0 = rgb(31, 0, 4), c1 = rgb(2, 27, 9), c2 = rgb(11, 5, 31);
  auto draw = [&] { SW_BACKEND.draw_gouraud_triangle(1, 0, c0, 90, 13, c1, 7, 40, c2); };
  for (const WriteState& st : states) {
    SCOPED_TRACE(describe(st));
    for (int i = 0; i < 64 * 1024; ++i) vram_[i] = static_cast<uint16_t>(rng());
    const std::vector<uint16_t> before = vram_;
    apply_write_state(st);
    SW_BACKEND.set_draw_area(0, 0, 1023, 511);
    draw();
    const std::vector<uint16_t> whole = vram_;
    vram_ = before;
    for (int x = 0; x < 96; x += 4) {
      SW_BACKEND.set_draw_area(x, 0, x + 3, 63);
      draw();
    }
    SW_BACKEND.set_draw_area(0, 0, 1023, 511);
    ASSERT_NE(whole, before);
    ASSERT_TRUE(whole == vram_);
  }
}

}  // namespace
