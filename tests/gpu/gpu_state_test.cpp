// GPU state record: layout, bit-for-bit round trip, resumption mid-command,
// refusal of records that break the decoder, and the text dump.
#include <cstring>
#include <string>

#include "gpu_fixture.h"
#include "tests/support/fuzz_seeds.h"

using namespace gpu_test;

namespace {

class GpuStateTest : public GpuTest {};

int32_t record_i32(const std::vector<uint8_t>& r, size_t off) {
  int32_t v;
  std::memcpy(&v, &r[off], 4);
  return v;
}

uint16_t record_u16(const std::vector<uint8_t>& r, size_t off) {
  return static_cast<uint16_t>(r[off] | r[off + 1] << 8);
}

void patch(std::vector<uint8_t>& r, size_t off, int width, int64_t value) {
  for (int i = 0; i < width; ++i)
    r[off + i] = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i));
}

// A GPU with something in every part of the record: display registers,
// drawing environment, a finished upload, a VRAM-to-CPU read in progress and
// a shaded polyline waiting for its next colour.
void build_busy_state() {
  gpu_write_gp1(0x03000000u);
  gpu_write_gp1(0x04000002u);
  gpu_write_gp1(0x05000000u | 37u << 10 | 320u);
  gpu_write_gp1(0x06000000u | 3100u << 12 | 600u);
  gpu_write_gp1(0x07000000u | 250u << 10 | 18u);
  gpu_write_gp1(0x08000000u | 0x3Fu);
  gp0({0xE1000123u, 0xE2012345u, 0xE3000000u | 3u << 10 | 2u, 0xE4000000u | 239u << 10 | 319u,
       0xE5000000u | 0x7F0u << 11 | 0x20u, 0xE6000002u});
  upload(700, 300, 3, 1, {1, 2, 3});
  gp0({0xC0000000u, 300u << 16 | 700u, 2u << 16 | 3u});
  gpu_read_gpuread();
  gpu_set_gp0_source(0x80012340u);
  gp0({0x58001F00u, vertex(-300, 77), 0x000000F8u, vertex(-290, 80)});
  gpu_vblank_tick();
}

TEST_F(GpuStateTest, record_is_288_bytes_whatever_the_state) {
  EXPECT_EQ(gpu_snapshot_bytes(), 288u);
  build_busy_state();
  EXPECT_EQ(gpu_snapshot_bytes(), 288u);
  EXPECT_EQ(gpu_cosim_snapshot_bytes(), 288u);
}

// The whole record of the busy state, byte for byte (little-endian words at
// offsets 0, 4, ...): stored state images and peers' digests depend on every
// field's offset, width and value.
TEST_F(GpuStateTest, record_of_a_busy_gpu_matches_its_golden_bytes) {
  static const uint32_t kGolden[72] = {
      0x00000003, 0x00000000, 0x00000001, 0x00000002,  //   0 texpage x, y, semi, colours
      0x00000000, 0x00000000, 0x00000000, 0x00012345,  //  16 dither, to display, tex off, window
      0x00000000, 0x00000001, 0x00000000, 0x00000000,  //  32 set/check mask, field, reverse
      0x00000002, 0x00000003, 0x0000013F, 0x000000EF,  //  48 draw area
      0x00000020, 0xFFFFFFF0, 0x00000003, 0x00000000,  //  64 draw offset, hres1, hres2
      0x00000001, 0x00000001, 0x00000001, 0x00000001,  //  80 vres, mode, depth, interlace
      0x00000000, 0x00000000, 0x00000002, 0x00000001,  //  96 disabled, irq1, dma, lcf
      0x00000140, 0x00000025, 0x00000258, 0x00000C1C,  // 112 display area, h range
      0x00000012, 0x000000FA, 0x00020001, 0x00000004,  // 128 v range, latch, gp0 state
      0xC0000000, 0x012C02BC, 0x00020003, 0x00000000,  // 144 command buffer
      0x00000000, 0x00000000, 0x00000000, 0x00000000,  //
      0x00000000, 0x00000000, 0x00000000, 0x00000000,  //
      0x00000000, 0x00000000, 0x00000000, 0x00000000,  //
      0x00000003, 0x00000003, 0x80012340, 0xFFFFFFFF,  // 208 collected, needed, sources
      0xFEFE001F, 0x0040FFFF, 0x001F0000, 0x00000000,  // 224 polyline colour, prev x/y/c, semi
      0x00000003, 0x012C02BC, 0x00010003, 0x00010000,  // 240 has prev, upload rectangle, col/row
      0x00000000, 0x00000001, 0x012C02BC, 0x00020003,  // 256 remaining, read active, rectangle
      0x00000002, 0x00000000, 0x00000000, 0x000000E8,  // 272 read col/row, 24-bit state
  };
  build_busy_state();
  const std::vector<uint8_t> got = snapshot();
  ASSERT_EQ(got.size(), sizeof kGolden);
  for (size_t i = 0; i < got.size(); i++)
    EXPECT_EQ(got[i], (uint8_t)(kGolden[i / 4] >> (8 * (i % 4)))) << "byte " << i;
}

TEST_F(GpuStateTest, record_round_trips_bit_for_bit) {
  build_busy_state();
  const std::vector<uint8_t> before = snapshot();
  // Fields at their fixed offsets, including the unaligned 32-bit ones.
  EXPECT_EQ(record_i32(before, 64), 0x20);          // draw_offset_x
  EXPECT_EQ(record_i32(before, 68), -16);           // draw_offset_y
  EXPECT_EQ(record_i32(before, 140), 4);            // gp0_state: shaded polyline
  EXPECT_EQ(record_u16(before, 224), 31u);          // polyline_color: red 31
  EXPECT_EQ(record_i32(before, 226), -290 + 0x20);  // polyline_prev_x, unaligned
  EXPECT_EQ(record_i32(before, 230), 80 - 16);      // polyline_prev_y
  EXPECT_EQ(record_i32(before, 216), static_cast<int32_t>(0x80012340u));
  EXPECT_EQ(record_u16(before, 244), 700u);  // vram_write_x
  EXPECT_EQ(record_i32(before, 260), 1);     // vram_read_active
  EXPECT_EQ(record_u16(before, 272), 2u);    // vram_read_col
  EXPECT_EQ(record_i32(before, 284), 232);   // s_d24_prev_disp_h

  gpu_reset_state(1);
  EXPECT_NE(snapshot(), before);
  ASSERT_EQ(gpu_snapshot_read(before.data(), 288), 1);
  EXPECT_EQ(snapshot(), before);
  std::vector<uint8_t> cosim(288);
  gpu_cosim_snapshot_write(cosim.data());
  EXPECT_EQ(cosim, before);

  // The restored decoder resumes: the read continues and the polyline goes on.
  use_recording_backend();
  ASSERT_EQ(gpu_snapshot_read(before.data(), 288), 1);
  EXPECT_EQ(gpu_read_gpustat() & (1u << 27), 1u << 27);
  gpu_read_gpuread();
  gpu_read_gpuread();
  EXPECT_EQ(gpu_read_gpustat() & (1u << 27), 0u);
  rec().draws.clear();
  gp0({0x00F80000u, vertex(-280, 90), 0x55555555u});
  EXPECT_EQ(rec().draws, std::vector<std::string>{"sline -258,64 -248,74 c31/31744"});
}

TEST_F(GpuStateTest, wrong_length_or_no_buffer_is_refused) {
  build_busy_state();
  const std::vector<uint8_t> before = snapshot();
  std::vector<uint8_t> other(289, 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(gpu_snapshot_read(other.data(), 287), 0);
  EXPECT_EQ(gpu_snapshot_read(other.data(), 289), 0);
  EXPECT_EQ(gpu_snapshot_read(nullptr, 288), 0);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(snapshot(), before);
}

TEST_F(GpuStateTest, resumes_a_cpu_upload_saved_midway) {
  const std::vector<uint32_t> words = {0x00020001u, 0x00040003u, 0x00060005u, 0x00080007u};
  gp0({0xA0000000u, 60u << 16 | 50u, 2u << 16 | 4u, words[0], words[1]});
  const std::vector<uint8_t> midway = snapshot();
  gp0({words[2], words[3]});
  std::vector<uint16_t> reference(gpu_get_vram(), gpu_get_vram() + 1024 * 512);

  gpu_module_reset();
  upload(50, 60, 4, 1, {1, 2, 3, 4});  // the first row, as VRAM would be restored
  ASSERT_EQ(gpu_snapshot_read(midway.data(), 288), 1);
  use_recording_backend();
  gp0({words[2], words[3]});
  EXPECT_EQ(rec().draws.back(), "in 50,60 4x2 ");
  EXPECT_EQ(std::memcmp(gpu_get_vram(), reference.data(), 1024 * 512 * 2), 0);
  EXPECT_EQ(record_i32(snapshot(), 140), 0);
}

struct Corruption {
  const char* field;
  int scenario;  // 0 collecting, 1 CPU-to-VRAM, 2 VRAM-to-CPU, 3 flat polyline
  size_t offset;
  int width;
  int64_t value;
};

void build_scenario(int scenario) {
  gpu_module_reset();
  switch (scenario) {
    case 0:
      gp0({0x20000000u, vertex(1, 1)});
      break;  // 2 of 4 words
    case 1:
      gp0({0xA0000000u, 10u << 16 | 10u, 2u << 16 | 4u, 0x00010001u});
      break;
    case 2:
      gp0({0xC0000000u, 0, 2u << 16 | 3u});
      gpu_read_gpuread();
      break;
    case 3:
      gp0({0x48000000u, vertex(0, 0)});
      break;
  }
}

TEST_F(GpuStateTest, records_that_break_the_decoder_are_refused) {
  const Corruption cases[] = {
      {"gp0_state", 0, 140, 4, 5},
      {"gp0_state", 0, 140, 4, 0xFFFFFFFF},
      {"gp0_words_needed", 0, 212, 4, 13},
      {"gp0_words_needed", 0, 212, 4, -1},
      {"gp0_words_needed", 0, 212, 4, 12},  // not the length of opcode 0x20
      {"gp0_words_collected", 0, 208, 4, 4},
      {"gp0_words_collected", 0, 208, 4, 16},
      {"gp0_words_collected", 0, 208, 4, 0},
      {"gp0_words_collected", 0, 208, 4, -3},
      {"polyline_has_prev", 3, 240, 4, 3},
      {"polyline_has_prev", 0, 240, 4, 4},
      {"vram_write_x", 1, 244, 2, 1024},
      {"vram_write_y", 1, 246, 2, 512},
      {"vram_write_w", 1, 248, 2, 0},
      {"vram_write_w", 1, 248, 2, 1025},
      {"vram_write_h", 1, 250, 2, 513},
      {"vram_write_col", 1, 252, 2, 4},
      {"vram_write_row", 1, 254, 2, 2},
      {"vram_write_remaining", 1, 256, 4, 0},
      {"vram_write_remaining", 1, 256, 4, 5},
      {"vram_read_active", 2, 260, 4, 2},
      {"vram_read_x", 2, 264, 2, 1024},
      {"vram_read_y", 2, 266, 2, 512},
      {"vram_read_w", 2, 268, 2, 0},
      {"vram_read_h", 2, 270, 2, 600},
      {"vram_read_col", 2, 272, 2, 3},
      {"vram_read_row", 2, 274, 2, 2},
      {"draw_area_left", 0, 48, 4, -1},
      {"draw_area_right", 0, 56, 4, 1024},
      {"draw_area_bottom", 0, 60, 4, 0x7FFFFFFF},
      {"display_area_x", 0, 112, 4, 1024},
      {"display_area_y", 0, 116, 4, 512},
      {"hres1", 0, 72, 4, 4},
      {"s_d24_upload_x1", 0, 276, 4, 1025},
      {"s_d24_present_hold", 0, 280, 4, -1},
      {"draw_offset_x", 3, 64, 4, 1024},
      {"draw_offset_y", 3, 68, 4, -1025},
      {"polyline_prev_x", 3, 226, 4, 0x7FFFFFFF},
      {"polyline_prev_y", 3, 230, 4, -2049},
  };
  for (const Corruption& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " = " + std::to_string(c.value));
    build_scenario(c.scenario);
    const std::vector<uint8_t> good = snapshot();
    std::vector<uint8_t> bad = good;
    patch(bad, c.offset, c.width, c.value);
    gpu_reset_state(0);
    const std::vector<uint8_t> live = snapshot();
    testing::internal::CaptureStderr();
    EXPECT_EQ(gpu_snapshot_read(bad.data(), 288), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(std::string("GPU state record rejected: ") + c.field), std::string::npos)
        << err;
    EXPECT_EQ(snapshot(), live);
    // The untouched record of the same scenario loads.
    EXPECT_EQ(gpu_snapshot_read(good.data(), 288), 1);
  }
}

TEST_F(GpuStateTest, extreme_offsets_and_polyline_vertices_still_load) {
  // The widest values the GP0 commands produce: offset and vertex both at an
  // end of the signed 11-bit range.
  for (uint32_t end : {0x400u, 0x3FFu}) {
    SCOPED_TRACE(end);
    gpu_module_reset();
    gp0({0xE5000000u | end << 11 | end, 0x48000000u, end << 16 | end});
    const std::vector<uint8_t> saved = snapshot();
    EXPECT_EQ(record_i32(saved, 226), end == 0x400u ? -2048 : 2046);
    gpu_reset_state(0);
    EXPECT_EQ(gpu_snapshot_read(saved.data(), 288), 1);
    EXPECT_EQ(snapshot(), saved);
  }
}

TEST_F(GpuStateTest, load_reapplies_texture_window_and_mask_bits) {
  gp0({0xE2012345u, 0xE6000003u, 0xE3000000u | 4u << 10 | 8u, 0xE4000000u | 200u << 10 | 300u});
  const std::vector<uint8_t> saved = snapshot();
  use_recording_backend();
  gpu_reset_state(0);
  rec().draws.clear();
  ASSERT_EQ(gpu_snapshot_read(saved.data(), 288), 1);
  EXPECT_EQ(rec().draws,
            (std::vector<std::string>{"area 8,4 300,200 ", "texwin 74565", "mask 1,1"}));
}

TEST_F(GpuStateTest, emit_cursor_stops_where_the_buffer_ends) {
  uint8_t buf[6] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
  gpu_write_gp0(0xE100000Fu);
  GpuSnapCursor c = {buf, buf + 6, 0};
  gpu_snap_emit(&c);
  EXPECT_EQ(c.count, 4u);
  EXPECT_EQ(c.pos, buf + 4);
  EXPECT_EQ(buf[0], 0x0F);
  EXPECT_EQ(buf[4], 0xAA);
  GpuSnapCursor no_end = {buf, nullptr, 0};
  gpu_snap_emit(&no_end);
  EXPECT_EQ(no_end.count, 0u);
  GpuSnapCursor size_only = {nullptr, nullptr, 10};
  gpu_snap_emit(&size_only);
  EXPECT_EQ(size_only.count, 298u);
  gpu_snapshot_write(nullptr);  // writes nothing, does not crash
}

TEST_F(GpuStateTest, text_dump_names_fields_in_hex) {
  std::vector<char> text(8192, 'x');
  gpu_cosim_dump(text.data(), static_cast<uint32_t>(text.size()));
  const std::string s(text.data());
  EXPECT_EQ(s.rfind(" texpage_x 0 texpage_y 0 semi_transparency 0", 0), 0u) << s;
  EXPECT_NE(s.find(" display_disabled 1 "), std::string::npos);
  EXPECT_NE(s.find(" h_display_x1 200 "), std::string::npos);
  EXPECT_NE(s.find(" gp0_cmd_buf0 00000000 gp0_cmd_buf1 00000000"), std::string::npos);
  EXPECT_NE(s.find(" gp0_next_source_addr ffffffff"), std::string::npos);
  EXPECT_NE(s.find(" vram_read_row 0\n"), std::string::npos);
  EXPECT_EQ(s.find("s_d24"), std::string::npos);

  char small[4] = {'a', 'b', 'c', 'd'};
  gpu_cosim_dump(small, 1);
  EXPECT_EQ(small[0], 'a');
  gpu_cosim_dump(small, 4);
  EXPECT_STREQ(small, " te");
}

// Seeds of gpu_state_fuzz: a record the GPU wrote, then port traffic in the
// target's 5-byte steps (selector, little-endian word; selector 0 for GP0,
// 2 for GP1, 3 for the reads).
std::vector<uint8_t> seed(const std::vector<std::pair<uint8_t, uint32_t>>& steps) {
  std::vector<uint8_t> bytes(gpu_snapshot_bytes());
  gpu_snapshot_write(bytes.data());
  for (const auto& [selector, word] : steps) {
    bytes.push_back(selector);
    for (int i = 0; i < 4; i++) bytes.push_back((uint8_t)(word >> (8 * i)));
  }
  return bytes;
}

TEST_F(GpuStateTest, fuzz_seeds_are_records_the_reader_takes) {
  test_support::Seeds fresh;
  build_busy_state();
  fresh["busy_polyline.bin"] =
      seed({{0, 0x0000F800u}, {0, vertex(-280, 90)}, {0, 0x55555555u}, {3, 0}, {2, 0x10000007u}});
  gpu_module_reset();
  gp0({0xA0000000u, 10u << 16 | 20u, 2u << 16 | 4u, 0x11112222u});  // an upload half sent
  fresh["mid_upload.bin"] = seed({{0, 0x33334444u}, {0, 0x55556666u}, {0, 0x77778888u}, {0, 0x20FF0000u},
                                  {0, vertex(0, 0)}, {0, vertex(30, 0)}, {0, vertex(0, 30)}});
  gpu_module_reset();
  gpu_write_gp1(0x08000000u | 0x37u);
  gp0({0xE1000600u, 0xE3000000u, 0xE4000000u | 511u << 10 | 1023u});
  fresh["drawing_environment.bin"] = seed({{0, 0x02102030u}, {0, 8u << 16 | 8u}, {0, 16u << 16 | 16u},
                                           {0, 0x80000000u}, {0, 0}, {0, 64u << 16 | 64u}, {0, 4u << 16 | 4u},
                                           {3, 0}, {2, 0x05000000u | 100u}});
  const test_support::Seeds seeds = test_support::committed_fuzz_seeds("gpu_state_fuzz", fresh);
  ASSERT_EQ(seeds.size(), fresh.size()) << "VOR_UPDATE_FUZZ_SEEDS=1 writes them";
  for (const auto& [name, bytes] : seeds) {
    ASSERT_GE(bytes.size(), (size_t)GPU_SNAPSHOT_BYTES) << name;
    EXPECT_EQ(gpu_snapshot_read(bytes.data(), GPU_SNAPSHOT_BYTES), 1) << name;
    std::vector<uint8_t> back(GPU_SNAPSHOT_BYTES);
    gpu_snapshot_write(back.data());
    EXPECT_EQ(back, std::vector<uint8_t>(bytes.begin(), bytes.begin() + GPU_SNAPSHOT_BYTES)) << name;
  }
}

}  // namespace
