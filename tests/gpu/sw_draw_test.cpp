// Software back end's drawing slots and VRAM slots: precise and perspective
// flags, lines, the copy's overlap rule, scan-out wrap, the draw-area setter,
// and the texture filter surviving init (GPU reset and GP1(00h)).
#include <cstring>

#include "sw_fixture.h"

using namespace sw_test;
using namespace sw_core;

namespace {

// Drives the software back end through its SW_BACKEND slots and checks the results in three
// places: pixels in the bound VRAM, the shared state s_sw, and values the slots return. SetUp
// binds a cleared vram_ to a reset back end before each test, so px() and art() see what the slots
// draw. Setters leave state behind that later draw calls obey or consume, so the order of calls
// inside a test matters. The last test leaves this private VRAM and goes through the GPU module
// instead.
class SwDrawTest : public SwTest {};

TEST_F(SwDrawTest, triangles_consume_the_precise_and_perspective_flags) {
  // The count is compared relative to this value: the three rejected calls must leave it alone,
  // and the accepted one adds exactly one.
  const uint32_t before = sw_perspective_triangle_count();
  SW_BACKEND.set_perspective_triangle(1, 1.0f, 0.0f, 1.0f);  // a zero weight
  EXPECT_EQ(s_sw.perspective_valid, 0);
  SW_BACKEND.set_perspective_triangle(1, 1.0f, __builtin_nanf(""), 1.0f);
  EXPECT_EQ(s_sw.perspective_valid, 0);
  SW_BACKEND.set_perspective_triangle(0, 1.0f, 1.0f, 1.0f);
  EXPECT_EQ(s_sw.perspective_valid, 0);
  EXPECT_EQ(sw_perspective_triangle_count(), before);

  // A collinear textured triangle draws nothing but still clears both flags.
  px(512, 0) = 0x7FFF;
  SW_BACKEND.set_precise_triangle(5, 0, 0, 0, 0, 0, 0);
  SW_BACKEND.set_perspective_triangle(1, 1.0f, 2.0f, 3.0f);
  EXPECT_EQ(sw_perspective_triangle_count(), before + 1);
  EXPECT_EQ(s_sw.precise_valid, 1);
  // All three vertices sample texel (0, 0) of the 15-bit page at x 512, set to 0x7FFF above, so a
  // stray pixel would show as non-zero.
  SW_BACKEND.draw_textured_triangle(0, 0, 0, 0, 4, 4, 0, 0, 8, 8, 0, 0, 0, 0, 8 | 2 << 7);
  EXPECT_EQ(s_sw.precise_valid, 0);
  EXPECT_EQ(s_sw.perspective_valid, 0);
  for (int y = 0; y < 9; ++y)
    for (int x = 0; x < 9; ++x) EXPECT_EQ(px(x, y), 0u);

  // Rectangles and lines leave the flags alone; any triangle, even an empty one, clears them.
  SW_BACKEND.set_precise_triangle(1, 0, 0, 0, 0, 0, 0);
  SW_BACKEND.set_perspective_triangle(1, 1.0f, 1.0f, 1.0f);
  SW_BACKEND.draw_flat_rect(0, 0, 2, 2, 1);
  SW_BACKEND.draw_line(0, 0, 3, 3, 1);
  EXPECT_EQ(s_sw.precise_valid, 1);
  EXPECT_EQ(s_sw.perspective_valid, 1);
  SW_BACKEND.draw_flat_triangle(0, 0, 1, 1, 2, 2, 1);  // collinear, still consumes
  EXPECT_EQ(s_sw.precise_valid, 0);
  EXPECT_EQ(s_sw.perspective_valid, 0);
}

TEST_F(SwDrawTest, lines_draw_both_end_points) {
  struct Case {
    int x0, y0, x1, y1;
    const char* art;  // 6x3 region at (0, 0)
  };
  // The minor axis rounds to the nearest pixel: from (0, 0) to (5, 2), y steps by 0.4, so x 0..5
  // land on rows 0, 0, 1, 1, 2, 2. Swapping the end points must give the same pixels.
  const Case cases[] = {
      {0, 0, 5, 2, "##....\n..##..\n....##\n"},
      {5, 2, 0, 0, "##....\n..##..\n....##\n"},
      {0, 0, 0, 2, "#.....\n#.....\n#.....\n"},
      {3, 1, 3, 1, "......\n...#..\n......\n"},
      {0, 2, 2, 0, "..#...\n.#....\n#.....\n"},
      {-2, 1, 3, 1, "......\n####..\n......\n"},  // clipped at x 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.art);
    std::fill(vram_.begin(), vram_.end(), 0);
    SW_BACKEND.draw_line(c.x0, c.y0, c.x1, c.y1, 0x0010);
    EXPECT_EQ(art(0, 0, 6, 3), c.art);
  }
  std::fill(vram_.begin(), vram_.end(), 0);
  // Both bounds are inclusive: x 1 to 3 leaves three pixels of the six-pixel line.
  SW_BACKEND.set_draw_area(1, 0, 3, 511);
  SW_BACKEND.draw_line(0, 0, 5, 0, 0x0010);
  EXPECT_EQ(art(0, 0, 6, 1), ".###..\n");
}

TEST_F(SwDrawTest, shaded_lines_step_colours_with_truncation) {
  // Truncation applies to the step, not to the sum: at k 1 green is 31 + trunc(-7.75) = 24, where
  // truncating 23.25 would give 23. Blue is equal at both ends and stays 4.
  SW_BACKEND.draw_shaded_line(0, 0, rgb(0, 31, 4), 4, 0, rgb(31, 0, 4));
  // k * 31 / 4 and 31 + k * -31 / 4, truncated toward zero.
  const uint16_t expect[5] = {rgb(0, 31, 4), rgb(7, 24, 4), rgb(15, 16, 4), rgb(23, 8, 4),
                              rgb(31, 0, 4)};
  for (int k = 0; k < 5; ++k) EXPECT_EQ(px(k, 0), expect[k]) << k;
  // With both end points equal there are no steps to divide by, and the first colour is used.
  SW_BACKEND.draw_shaded_line(0, 2, rgb(9, 0, 0), 0, 2, rgb(31, 0, 0));  // one pixel: c0
  EXPECT_EQ(px(0, 2), rgb(9, 0, 0));
}

TEST_F(SwDrawTest, copy_downward_onto_overlapping_rows_reads_its_own_output) {
  const uint16_t row0[4] = {1, 2, 3, 4}, row1[4] = {5, 6, 7, 8};
  std::memcpy(&px(0, 0), row0, sizeof row0);
  std::memcpy(&px(0, 1), row1, sizeof row1);
  // Rows are copied top to bottom without a temporary: row 0 lands on row 1 first, then row 1, now
  // holding 1..4, lands on row 2. The values 5..8 are lost.
  SW_BACKEND.copy_rect(0, 0, 0, 1, 4, 2);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(px(i, 1), row0[i]);
    EXPECT_EQ(px(i, 2), row0[i]);  // row 1 was already overwritten
  }
  // Copies wrap in both directions and keep the source's bit 15.
  px(1023, 511) = 0x8001;
  px(0, 511) = 0x0002;
  // The second source pixel lies past column 1023 and comes from column 0 of the same row 511, not
  // from the next row.
  SW_BACKEND.copy_rect(1023, 511, 1022, 0, 2, 1);
  EXPECT_EQ(px(1022, 0), 0x8001u);
  EXPECT_EQ(px(1023, 0), 0x0002u);
  gpu_vram_dirty_set_tracking(1);
  // Starts the count from zero, so that it covers just the copy below.
  gpu_vram_dirty_clear();
  SW_BACKEND.copy_rect(0, 0, 10, 510, 1, 3);  // rows 510, 511, 0
  EXPECT_EQ(gpu_vram_dirty_row_count(), 3u);
}

TEST_F(SwDrawTest, scan_out_wraps_columns_and_rows) {
  // Row 511 gets a red ramp and row 0 a green one, so the channel of an output pixel tells which
  // VRAM row it came from.
  for (int x = 0; x < 1024; ++x) px(x, 511) = static_cast<uint16_t>(x & 31);
  for (int x = 0; x < 1024; ++x) px(x, 0) = static_cast<uint16_t>((x & 31) << 5);
  uint32_t out[2][8] = {};
  // The pitch is in bytes, and the result is the number of pixels written, 8 * 2 = 16.
  EXPECT_EQ(SW_BACKEND.render_display(&out[0][0], sizeof out[0], 1020, 511, 8, 2), 16);
  const int cols[8] = {1020, 1021, 1022, 1023, 0, 1, 2, 3};
  for (int j = 0; j < 8; ++j) {
    const uint32_t c = static_cast<uint32_t>(cols[j] & 31);
    // Widens 5 bits to 8 by repeating the top bits: 28 becomes 224 | 7 = 231, and 31 becomes 255.
    const uint32_t e = (c << 3) | (c >> 2);
    EXPECT_EQ(out[0][j], 0xFF000000u | e << 16) << j;
    EXPECT_EQ(out[1][j], 0xFF000000u | e << 8) << j;
  }
  px(0, 0) = 0x801F;  // bit 15 is ignored
  EXPECT_EQ(SW_BACKEND.render_display(&out[0][0], sizeof out[0], 0, 0, 1, 1), 1);
  EXPECT_EQ(out[0][0], 0xFFFF0000u);
  EXPECT_EQ(SW_BACKEND.render_display(&out[0][0], sizeof out[0], 0, 0, 1, 0), 0);
}

TEST_F(SwDrawTest, draw_area_setter_clamps_each_coordinate) {
  // Coordinates are clamped one by one and never swapped, so y1 511 stays above y2 0 and the area
  // is empty.
  SW_BACKEND.set_draw_area(-5, 600, 2000, -1);
  int v[4];
  SW_BACKEND.get_draw_area(&v[0], &v[1], &v[2], &v[3]);
  EXPECT_EQ(v[0], 0);
  EXPECT_EQ(v[1], 511);
  EXPECT_EQ(v[2], 1023);
  EXPECT_EQ(v[3], 0);
  SW_BACKEND.draw_flat_rect(0, 0, 4, 4, 1);  // y1 > y2: nothing
  EXPECT_EQ(px(0, 0), 0u);
}

TEST_F(SwDrawTest, init_resets_drawing_state_but_keeps_the_texture_filter) {
  SW_BACKEND.set_texture_filter(7);
  EXPECT_EQ(SW_BACKEND.texture_filter(), 1);
  // The mode wraps rather than saturates: 6 gives 2, as 6 & 3 does, not 3.
  SW_BACKEND.set_semi_transparency(1, 6);
  EXPECT_EQ(s_sw.semi_trans_mode, 2);
  SW_BACKEND.set_mask_bits(1, 1);
  SW_BACKEND.set_color_modulation(255, 8, 0, 1);
  SW_BACKEND.set_texture_window(0xFFFFF);
  SW_BACKEND.set_draw_area(5, 5, 6, 6);
  // Everything set above differs from its default, so a field that init forgot would show up
  // below.
  SW_BACKEND.init(vram_.data());
  EXPECT_EQ(SW_BACKEND.texture_filter(), 1);
  EXPECT_EQ(s_sw.semi_trans_enabled, 0);
  EXPECT_EQ(s_sw.semi_trans_mode, 0);
  EXPECT_EQ(s_sw.mask_set_bit + s_sw.mask_check_bit, 0);
  // Neutral modulation is factor 16 per channel, hence 48 for the three.
  EXPECT_EQ(s_sw.mod_r + s_sw.mod_g + s_sw.mod_b, 48);
  EXPECT_EQ(s_sw.raw_texture, 0);
  EXPECT_EQ(s_sw.tw_mask_x | s_sw.tw_mask_y | s_sw.tw_off_x | s_sw.tw_off_y, 0);
  EXPECT_EQ(s_sw.clip_x2, 1023);
  // Repeated with the filter off, since an init that forced it to 1 would pass the first half.
  SW_BACKEND.set_texture_filter(0);
  SW_BACKEND.init(vram_.data());
  EXPECT_EQ(SW_BACKEND.texture_filter(), 0);
}

TEST_F(SwDrawTest, guest_resets_keep_the_players_bilinear_choice) {
  // From here on vram_ is no longer the bound VRAM, so px() would not show drawing. The filter is
  // set after this call, so the test does not cover whether the module reset keeps it.
  gpu_module_reset();  // binds the GPU's own VRAM
  gr_set_texture_filter(1);
  gpu_write_gp1(0x00000000);  // GP1(00h) reset
  EXPECT_EQ(gr_texture_filter(), 1);
  gpu_reset_state(1);
  EXPECT_EQ(gr_texture_filter(), 1);
  gpu_reset_state(0);
  EXPECT_EQ(gr_texture_filter(), 1);
}

}  // namespace
