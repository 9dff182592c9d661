// GP0 command execution: command lengths, drawing commands reaching the
// back end, fills, copies and the drawing-environment commands.
#include "gpu_fixture.h"

using namespace gpu_test;

namespace {

class GpuGp0Test : public GpuTest {
 protected:
  void SetUp() override {
    GpuTest::SetUp();
    use_recording_backend();
    // Drawing area over the whole 1024 x 512 VRAM.
    gp0({0xE3000000u, 0xE4000000u | 511u << 10 | 1023u});
  }
  // Drawing calls made by the words, without the state calls around them.
  std::vector<std::string> draws_of(std::initializer_list<uint32_t> words) {
    rec().draws.clear();
    gp0(words);
    std::vector<std::string> out;
    for (const std::string& d : rec().draws) {
      if (d.rfind("area", 0) != 0 && d.rfind("mask", 0) != 0 && d.rfind("texwin", 0) != 0) {
        out.push_back(d);
      }
    }
    return out;
  }
};

using Draws = std::vector<std::string>;

TEST_F(GpuGp0Test, command_lengths_follow_the_opcode_table) {
  const std::pair<uint32_t, int32_t> cases[] = {
      {0x00, 1}, {0x02, 3},  {0x1F, 1}, {0x20, 4},  {0x24, 7},  {0x28, 5},  {0x2C, 9},
      {0x30, 6}, {0x34, 9},  {0x38, 8}, {0x3C, 12}, {0x3F, 12}, {0x40, 3},  {0x48, -1},
      {0x50, 4}, {0x5F, -1}, {0x60, 3}, {0x64, 4},  {0x68, 2},  {0x6C, 3},  {0x70, 2},
      {0x74, 3}, {0x78, 2},  {0x7C, 3}, {0x80, 4},  {0x9F, 4},  {0xA0, 3},  {0xC0, 3},
      {0xE0, 1}, {0xEF, 1},  {0xF0, 0}, {0xFE, 0},  {0xFF, 1},  {0x1A0, 3},
  };
  for (auto [opcode, words] : cases) EXPECT_EQ(gp0_command_word_count(opcode), words) << opcode;
}

TEST_F(GpuGp0Test, quads_keep_their_valid_half_and_rectangles_take_one_call) {
  // First half (P0, P1, P2) spans 1024 in x; the second (P2, P1, P3) is small.
  EXPECT_EQ(
      draws_of({0x28000000u, vertex(-512, 0), vertex(512, 0), vertex(500, 10), vertex(510, 10)}),
      Draws{"tri 500,10,512,0,510,10,0"});
  // Semi-transparent axis-aligned 10 x 10 square: one rectangle of 10 x 10.
  EXPECT_EQ(draws_of({0x2A00001Fu, vertex(0, 0), vertex(10, 0), vertex(0, 10), vertex(10, 10)}),
            Draws{"rect 0,0,10,10,3"});
  EXPECT_EQ(draws_of({0x2800001Fu, vertex(0, 0), vertex(10, 0), vertex(0, 10), vertex(10, 10)}),
            (Draws{"tri 0,0,10,0,0,10,3", "tri 0,10,10,0,10,10,3"}));
}

TEST_F(GpuGp0Test, fullscreen_flat_quad_skips_the_cull) {
  gpu_write_gp1(0x08000001u);  // 320 wide
  gpu_write_gp1(0x06000000u | 3168u << 12 | 608u);
  gp0({0xE3000000u, 0xE4000000u});  // drawing area 0,0 .. 0,0
  EXPECT_EQ(draws_of({0x28000000u, vertex(0, 0), vertex(320, 0), vertex(0, 240), vertex(320, 240)}),
            Draws{"rect 0,0,320,240,0"});
  // The same quad one pixel short of the screen is culled.
  EXPECT_EQ(draws_of({0x28000000u, vertex(1, 1), vertex(320, 1), vertex(1, 240), vertex(320, 240)}),
            Draws{});
}

TEST_F(GpuGp0Test, textured_quads_map_to_plain_or_scaled_rectangles) {
  const uint32_t clut = (2u << 6 | 1u) << 16;  // CLUT x 16, y 2
  const uint32_t page = 0x0085u << 16;         // page x 5, 8-bit
  EXPECT_EQ(draws_of({0x2C808080u, vertex(0, 0), clut | 0, vertex(64, 0), page | 63, vertex(0, 8),
                      8u << 8, vertex(64, 8), 8u << 8 | 63}),
            Draws{"srect 0,0,64,8,0,0,63,8,16,2,133"});
  EXPECT_EQ(draws_of({0x2C808080u, vertex(0, 0), clut | 0, vertex(64, 0), page | 64, vertex(0, 8),
                      8u << 8, vertex(64, 8), 8u << 8 | 64}),
            Draws{"trect 0,0,64,8,0,0,16,2,133"});
  // A textured polygon dropped by the size test still sets the texture page.
  gp0({0x24000000u, vertex(-600, 0), 0, vertex(600, 0), 0x01F3u << 16, vertex(0, 5), 0});
  EXPECT_EQ(gpu_read_gpustat() & 0x1FF, 0x1F3u);
}

TEST_F(GpuGp0Test, rectangles_sprites_lines_and_offsets) {
  EXPECT_EQ(draws_of({0x60000000u, vertex(0, 0), 0x00000400u}), Draws{});
  EXPECT_EQ(draws_of({0x60000000u, vertex(0, 0), 0x00010500u}), Draws{"rect 0,0,1023,1,0"});
  EXPECT_EQ(draws_of({0x64000000u, vertex(0, 0), 0, 0x00010400u}), Draws{});
  EXPECT_EQ(draws_of({0x7C000000u, vertex(3, 4), 0x00000201u}), Draws{"trect 3,4,16,16,1,2,0,0,0"});
  EXPECT_EQ(draws_of({0x68000000u, vertex(1023, 511)}), Draws{"rect 1023,511,1,1,0"});
  EXPECT_EQ(draws_of({0x40000000u, vertex(0, 0), vertex(1024 - 1, 0)}),
            Draws{"line 0,0 1023,0 c0"});
  EXPECT_EQ(draws_of({0x40000000u, vertex(-1, 0), vertex(1023, 0)}), Draws{});  // 1024 across
  EXPECT_EQ(draws_of({0x30000000u, vertex(0, 0), 0x0000F8u, vertex(4, 0), 0xF80000u, vertex(0, 4)}),
            Draws{"gtri 0,0,0,4,0,31,0,4,31744"});

  // GP0(E5h): x field 0x400 is -1024; y field 0x7FF is -1.
  gpu_write_gp0(0xE5000000u | 0x7FFu << 11 | 0x400u);
  GpuDrawArea area;
  gpu_get_draw_area(&area);
  EXPECT_EQ(area.draw_offset_x, -1024);
  EXPECT_EQ(area.draw_offset_y, -1);
  gpu_write_gp0(0xE5000000u | 2u << 11 | 5u);
  EXPECT_EQ(draws_of({0x68000000u, vertex(1, 1)}), Draws{"rect 6,3,1,1,0"});
}

TEST_F(GpuGp0Test, fills_and_copies_take_full_sizes) {
  EXPECT_EQ(draws_of({0x020000FFu, 0x3F7u | 5u << 16, 0x00020001u}), Draws{"fill 1008,5,16,2,31"});
  EXPECT_EQ(draws_of({0x80000000u, 0, 0, 0}), Draws{"copy 0,0,0,0,1024,512"});
  EXPECT_EQ(draws_of({0x80000000u, 1025u | 513u << 16, 3u, 2u | 1u << 16}),
            Draws{"copy 1,1,3,0,2,1"});
  uint64_t nop, fill, draw, env, copy;
  gp0({0x00000000u, 0x01000000u});
  gpu_get_gp0_stats(&nop, &fill, &draw, &env, &copy);
  EXPECT_EQ(nop, 2u);
  EXPECT_EQ(fill, 1u);
  EXPECT_EQ(copy, 2u);
  EXPECT_EQ(env, 2u);  // the drawing area of the fixture
  EXPECT_EQ(draw, 0u);
}

}  // namespace
