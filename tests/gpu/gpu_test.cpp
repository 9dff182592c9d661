// GPU core: GP0/GP1 ports, GPUSTAT, GPUREAD, display information, 24-bit
// display support, polylines and the vertical-blank tick.
#include <cstdlib>
#include <cstring>

#include "gpu_fixture.h"

using namespace gpu_test;

namespace {

// Drives the GPU core through its port and query functions and compares status words, VRAM
// contents, display geometry and hook calls with fixed values. The larger tests walk a table of
// cases, resetting the core before each row so that one row's state cannot leak into the next.
// Draws and transfers are checked as text lines that the fixture's recorder collects, and hook
// calls as entries in its event list, both reached through rec(). The decoder's state is read from
// the snapshot bytes at the offset below, where 0 is idle, 2 a pixel upload and 3 an open
// polyline.
constexpr uint32_t kGp0StateOffset = 140;

// The command goes in the top byte, so gp1_cmd(0x08, 0x10) is 0x08000010. The argument must fit in
// 24 bits, or it would alter the command.
uint32_t gp1_cmd(uint32_t cmd, uint32_t arg) { return cmd << 24 | arg; }

// Copies the bytes because the offset need not be aligned for a uint32_t. The value is in host
// byte order, and the record must hold at least off + 4 bytes.
uint32_t record_u32(const std::vector<uint8_t>& r, size_t off) {
  uint32_t v;
  std::memcpy(&v, &r[off], 4);
  return v;
}

class GpuCoreTest : public GpuTest {};

struct PortCase {
  const char* what;
  std::vector<std::pair<int, uint32_t>> writes;  // (port 0 or 1, word); port 2 = vblank tick
  uint32_t gpustat;
};

// The expected words are the reset value 0x14800000 with the changed bits applied. Draw mode 0xFFF
// shows that the bits do not all land in place: the low 11 give 0x7FF, while bit 11 moves up to
// status bit 15, which makes 0x87FF. A DMA direction of 1 sets bit 29 and also the request bit 25.
TEST_F(GpuCoreTest, gpustat_reflects_gp0_and_gp1_state) {
  const PortCase cases[] = {
      {"reset", {}, 0x14800000u},
      {"display on", {{1, gp1_cmd(0x03, 0)}}, 0x14000000u},
      {"hres1 1", {{1, gp1_cmd(0x08, 0x01)}}, 0x14820000u},
      {"vres", {{1, gp1_cmd(0x08, 0x04)}}, 0x14880000u},
      {"PAL", {{1, gp1_cmd(0x08, 0x08)}}, 0x14900000u},
      {"24-bit", {{1, gp1_cmd(0x08, 0x10)}}, 0x14A00000u},
      {"interlace", {{1, gp1_cmd(0x08, 0x20)}}, 0x14C00000u},
      {"hres2", {{1, gp1_cmd(0x08, 0x40)}}, 0x14810000u},
      {"reverse", {{1, gp1_cmd(0x08, 0x80)}}, 0x14804000u},
      {"dma 1", {{1, gp1_cmd(0x04, 1)}}, 0x36800000u},
      {"dma 2", {{1, gp1_cmd(0x04, 2)}}, 0x56800000u},
      {"dma back to 0", {{1, gp1_cmd(0x04, 3)}, {1, gp1_cmd(0x04, 0)}}, 0x14800000u},
      {"draw mode", {{0, 0xE1000FFFu}}, 0x148087FFu},
      {"mask bits", {{0, 0xE6000003u}}, 0x14801800u},
      {"VRAM-to-CPU active", {{0, 0xC0000000u}, {0, 0}, {0, 0x00010001u}}, 0x1C800000u},
      {"vblank toggles bit 31", {{2, 0}}, 0x94800000u},
      {"interlace field follows the toggle",
       {{1, gp1_cmd(0x08, 0x20)}, {2, 0}, {2, 0}},
       0x14C02000u},
      {"GP1 reset keeps nothing",
       {{1, gp1_cmd(0x08, 0xFF)}, {0, 0xE1000FFFu}, {1, 0}},
       0x14800000u},
  };
  for (const PortCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Needed before each row: the vblank row leaves bit 31 toggled and the VRAM read row leaves a
    // transfer open, and both would show in the next expected word.
    gpu_module_reset();
    // Writes run in list order. In the interlace row two ticks bring bit 31 back to 0 while the
    // field bit 13 ends up set, hence 0x14C02000.
    for (auto [port, word] : c.writes) {
      if (port == 0) gpu_write_gp0(word);
      if (port == 1) gpu_write_gp1(word);
      if (port == 2) gpu_vblank_tick();
    }
    EXPECT_EQ(gpu_read_gpustat(), c.gpustat);
  }
}

// An info query puts its answer in the latch that the next GPUREAD returns. The drawing offset
// comes back as its raw 22 bits and not as signed numbers, so (-1, -2) reads as 0x3FF7FF.
TEST_F(GpuCoreTest, gp1_info_queries_set_the_gpuread_latch) {
  struct Case {
    uint32_t setup;
    uint32_t sub;
    uint32_t expected;
  };
  const Case cases[] = {
      {0xE2012345u, 2, 0x12345u},
      {0xE3000000u | 7u << 10 | 5u, 3, (7u << 10) + 5u},
      {0xE4000000u | 239u << 10 | 319u, 4, (239u << 10) + 319u},
      {0xE5000000u | 0x7FEu << 11 | 0x7FFu, 5, 0x3FF000u + 0x7FFu},  // offset (-1, -2)
      {0, 7, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sub);
    gpu_module_reset();
    gpu_write_gp0(c.setup);
    gpu_write_gp1(gp1_cmd(0x10, c.sub));
    EXPECT_EQ(gpu_read_gpuread(), c.expected);
  }
  // Loads a known 2 into the latch, so that a query in the loop below that wrote anything else
  // would be noticed.
  gpu_write_gp1(gp1_cmd(0x10, 7));
  for (uint32_t keep : {0u, 1u, 6u, 9u, 15u}) {
    gpu_write_gp1(gp1_cmd(0x10, keep));
    EXPECT_EQ(gpu_read_gpuread(), 2u) << keep;
  }
  // Command 0x1F answers as an info query too. Query 8 stores 0, which differs from the 2 left in
  // the latch, so the read proves a write took place.
  gpu_write_gp1(gp1_cmd(0x1F, 8));
  EXPECT_EQ(gpu_read_gpuread(), 0u);
}

// The fixture's halt hook notes the message and returns, so one test can go through several bad
// commands. The halt count separates a new halt from a message left by an earlier one.
TEST_F(GpuCoreTest, unknown_commands_halt_with_their_message) {
  gpu_write_gp0(0xF0123456u);
  EXPECT_EQ(rec().last_halt, "GPU GP0 unknown command 0xF0 (word 0xF0123456)");
  gpu_write_gp1(0x09000001u);
  EXPECT_EQ(rec().last_halt, "GPU GP1 unknown command 0x09 (word 0x09000001)");
  gpu_write_gp1(0xE0000000u);  // command bits 24-29 only: 0x20
  EXPECT_EQ(rec().last_halt, "GPU GP1 unknown command 0x20 (word 0xE0000000)");
  // Reported as unimplemented and not as unknown; the two GP0 cases have separate messages.
  gpu_write_gp0(0x1F000000u);
  EXPECT_EQ(rec().last_halt, "GPU GP0 unimplemented command 0x1F (word 0x1F000000)");
  EXPECT_EQ(rec().halts, 4);
  // 0x03 and 0xFF are ignored, and the decoder stays idle after all of them.
  gpu_write_gp0(0x03000000u);
  gpu_write_gp0(0xFF000000u);
  EXPECT_EQ(rec().halts, 4);
  EXPECT_EQ(record_u32(snapshot(), kGp0StateOffset), 0u);
}

// With no hooks wired the fatal stop is the core's: a message and exit code
// 1, not an abort.
TEST(GpuCoreDeathTest, unwired_fatal_stop_is_the_cores_unrecoverable_stop) {
  // This test does not use the fixture, so it removes any hooks itself before relying on the
  // core's own stop.
  gpu_set_hooks(nullptr);
  // The call runs in a child process, so the exit does not end the test program. The text is a
  // regular expression matched against stderr, which is why the brackets are escaped.
  EXPECT_EXIT(gpu_write_gp1(0x09000001u), ::testing::ExitedWithCode(1),
              "FATAL: GPU GP1 unknown command 0x09 \\(word 0x09000001\\)");
  EXPECT_EXIT(gpu_write_gp0(0xF0123456u), ::testing::ExitedWithCode(1), "GPU GP0 unknown command 0xF0");
}

struct DisplayCase {
  const char* what;
  uint32_t mode;  // GP1(08h) bits
  // Horizontal limits are in video clock ticks and vertical ones in scanlines. The width is the
  // tick span divided by the mode's ticks per pixel: 3072 - 512 = 2560, and 2560 / 10 = 256 or
  // 2560 / 8 = 320. At 7 ticks the quotient 365 comes out as 364, a multiple of four, and a span
  // of 3 ticks still gives 4.
  uint32_t x1, x2, y1, y2;
  uint32_t width, height, frame_height, top_pad, skipped_lines;
  int32_t offset_y;
};

TEST_F(GpuCoreTest, display_info_follows_ranges_and_modes) {
  const DisplayCase cases[] = {
      {"NTSC default", 0x00, 512, 3072, 16, 256, 256, 240, 240, 0, 0, 0},
      {"480 lines", 0x04, 512, 3072, 16, 256, 256, 480, 480, 0, 0, 0},
      {"hres1 1", 0x01, 608, 3168, 16, 256, 320, 240, 240, 0, 0, 0},
      {"hres2 368 mode", 0x40, 608, 3168, 16, 256, 364, 240, 240, 0, 0, 0},
      {"hres1 3 capped", 0x03, 512, 3072, 16, 256, 640, 240, 240, 0, 0, 0},
      {"empty range gives nominal", 0x02, 3000, 3000, 16, 256, 512, 240, 240, 0, 0, 0},
      {"tiny range gives 4", 0x00, 0, 3, 16, 256, 4, 240, 240, 0, 0, 0},
      {"y2 below y1", 0x08, 512, 3072, 100, 50, 256, 240, 240, 0, 0, 0},
      {"PAL full", 0x08, 512, 3072, 20, 308, 256, 288, 288, 0, 0, 1},
      {"NTSC starts above base", 0x00, 512, 3072, 10, 250, 256, 234, 234, 0, 0, -3},
      {"24-bit starts above base", 0x10, 512, 3072, 10, 250, 256, 234, 240, 0, 6, -3},
      {"24-bit starts low", 0x10, 512, 3072, 40, 256, 256, 216, 240, 24, 0, 12},
      {"24-bit 480 lines", 0x14, 512, 3072, 40, 256, 256, 432, 480, 48, 0, 24},
      {"range below the picture", 0x00, 512, 3072, 300, 400, 256, 0, 0, 0, 0, 0},
  };
  for (const DisplayCase& c : cases) {
    SCOPED_TRACE(c.what);
    gpu_module_reset();
    gpu_write_gp1(gp1_cmd(0x08, c.mode));
    // The two limits are packed differently: the x pair splits at bit 12, the y pair on the next
    // line at bit 10.
    gpu_write_gp1(gp1_cmd(0x06, c.x2 << 12 | c.x1));
    gpu_write_gp1(gp1_cmd(0x07, c.y2 << 10 | c.y1));
    gpu_write_gp1(gp1_cmd(0x05, 100u << 10 | 320u));
    GpuDisplayInfo info;
    gpu_get_display_info(&info);
    EXPECT_EQ(info.display_x, 320u);
    EXPECT_EQ(info.display_y, 100u);
    EXPECT_EQ(info.width, c.width);
    EXPECT_EQ(info.height, c.height);
    EXPECT_EQ(info.frame_height, c.frame_height);
    EXPECT_EQ(info.top_pad, c.top_pad);
    EXPECT_EQ(info.skipped_lines, c.skipped_lines);
    // The field is compared as signed because a picture that starts early gives a negative offset.
    EXPECT_EQ(static_cast<int32_t>(info.screen_offset_y), c.offset_y);
    EXPECT_EQ(info.depth24, (c.mode >> 4) & 1);
    // No display-enable command was sent, so the state after the reset still has the display off.
    EXPECT_EQ(info.disabled, 1u);
  }
}

TEST_F(GpuCoreTest, cpu_upload_reads_back_through_gpuread) {
  use_recording_backend();
  gpu_vram_dirty_set_tracking(1);
  // Cleared after tracking is switched on, so the counts below come from this upload alone.
  gpu_vram_dirty_clear();
  const std::vector<uint16_t> pixels = {0x0001, 0x0002, 0x7FFF, 0x1234, 0x0421, 0x8000,
                                        0x4321, 0x0F0F, 0x00FF, 0x7C00, 0x03E0, 0x001F};
  upload(100, 200, 4, 3, pixels);
  EXPECT_EQ(rec().draws, std::vector<std::string>{"in 100,200 4x3 "});
  EXPECT_EQ(gpu_vram_dirty_row_count(), 3u);
  // The mask has one bit per row in 64-bit words. Row 200 is word 3, bit 8, and three rows give 7
  // << 8.
  EXPECT_EQ(gpu_vram_dirty_mask()[200 >> 6], uint64_t{7} << (200 & 63));

  gp0({0xC0000000u, 200u << 16 | 100u, 3u << 16 | 4u});
  std::vector<uint16_t> back;
  // Twelve pixels arrive two to a word, the left one in the low half, so six reads empty the
  // transfer. Bit 27 of the status must then be clear.
  for (int i = 0; i < 6; ++i) {
    const uint32_t w = gpu_read_gpuread();
    back.push_back(static_cast<uint16_t>(w));
    back.push_back(static_cast<uint16_t>(w >> 16));
  }
  EXPECT_EQ(back, pixels);
  EXPECT_EQ(gpu_read_gpustat() & (1u << 27), 0u);

  const uint16_t* vram = gpu_get_vram();
  for (int r = 0; r < 3; ++r) {
    // VRAM rows are 1024 pixels apart, and 8 bytes are the four pixels of one uploaded row.
    EXPECT_EQ(std::memcmp(&vram[(200 + r) * 1024 + 100], &pixels[r * 4], 8), 0) << r;
  }
  EXPECT_EQ(vram[200 * 1024 + 104], 0u);
  EXPECT_EQ(gpu_vram_peek(100, 200), 1u);
  // Column 1024 is one past the last, and the peek answers 0 for it.
  EXPECT_EQ(gpu_vram_peek(1024, 0), 0u);
}

// An odd pixel count leaves the high half of the last word at 0. Reads after the end repeat that
// word from the latch and are not counted, so the history shows 2 words after three reads.
TEST_F(GpuCoreTest, gpuread_of_three_pixels_ends_on_the_low_half) {
  upload(10, 20, 3, 1, {0x1111, 0x2222, 0x3333});
  gp0({0xC0000000u, 20u << 16 | 10u, 1u << 16 | 3u});
  EXPECT_EQ(gpu_read_gpuread(), 0x22221111u);
  EXPECT_EQ(gpu_read_gpuread(), 0x00003333u);
  EXPECT_EQ(gpu_read_gpustat() & (1u << 27), 0u);
  EXPECT_EQ(gpu_read_gpuread(), 0x00003333u);  // the latch
  int32_t words = 0;
  uint32_t r0 = 0, r1 = 0;
  ASSERT_EQ(gpu_get_c0_history(0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                               &r0, &r1, &words),
            1);
  EXPECT_EQ(words, 2);
  EXPECT_EQ(r0, 0x22221111u);
  EXPECT_EQ(r1, 0x00003333u);
  // Only one read-back has been made, so there is no second entry and the call returns 0. The null
  // output pointers here and above are accepted.
  EXPECT_EQ(gpu_get_c0_history(1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr, nullptr),
            0);
}

TEST_F(GpuCoreTest, upload_edges_one_pixel_wrap_and_mask_bits) {
  uint16_t* vram = gpu_get_vram();
  // 1x1 takes one word; its high half is ignored.
  gp0({0xA0000000u, 5u << 16 | 7u, 1u << 16 | 1u, 0xBEEF1234u});
  EXPECT_EQ(vram[5 * 1024 + 7], 0x1234u);
  EXPECT_EQ(vram[5 * 1024 + 8], 0u);
  EXPECT_EQ(record_u32(snapshot(), kGp0StateOffset), 0u);

  // A rectangle at the right and bottom edges wraps to column 0 and row 0.
  upload(1023, 511, 2, 2, {0x0A, 0x0B, 0x0C, 0x0D});
  EXPECT_EQ(vram[511 * 1024 + 1023], 0x0Au);
  EXPECT_EQ(vram[511 * 1024 + 0], 0x0Bu);
  EXPECT_EQ(vram[0 * 1024 + 1023], 0x0Cu);
  EXPECT_EQ(vram[0], 0x0Du);

  // Set-mask forces bit 15; check-mask keeps pixels whose bit 15 is set.
  gpu_write_gp0(0xE6000001u);
  upload(0, 10, 2, 1, {0x0001, 0x0002});
  EXPECT_EQ(vram[10 * 1024 + 0], 0x8001u);
  // Replaces the earlier mask setting: checking is on and forcing is off. The first two pixels
  // carry bit 15 from the previous upload and survive, while the third is written as plain 0x0333.
  gpu_write_gp0(0xE6000002u);
  upload(0, 10, 3, 1, {0x0111, 0x0222, 0x0333});
  EXPECT_EQ(vram[10 * 1024 + 0], 0x8001u);
  EXPECT_EQ(vram[10 * 1024 + 1], 0x8002u);
  EXPECT_EQ(vram[10 * 1024 + 2], 0x0333u);

  // A size word of 0 means 1024 by 512: the state stays in the transfer.
  gp0({0xA0000000u, 0, 0});
  EXPECT_EQ(record_u32(snapshot(), kGp0StateOffset), 2u);
  gpu_write_gp1(gp1_cmd(0x01, 0));  // abandons it
  EXPECT_EQ(record_u32(snapshot(), kGp0StateOffset), 0u);
  uint16_t w = 0, h = 0;
  int32_t seen = -1;
  // Entry 0 is the oldest upload, the 1x1 one, which took a single data word. The count of five
  // includes the upload that was abandoned.
  ASSERT_EQ(gpu_get_a0_history(0, nullptr, nullptr, &w, &h, nullptr, nullptr, &seen), 1);
  EXPECT_EQ(w, 1u);
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(gpu_get_a0_count(), 5);
}

struct PolylineCase {
  const char* what;
  std::vector<uint32_t> words;
  // Colours appear in 15-bit form, five bits per channel with red lowest: 0x0000FF gives 31,
  // 0x00FF00 gives 992 and 0xFF0000 gives 31744. The terminator pattern taken as a colour has 0x55
  // >> 3 = 10 in each channel, which is 10 + 320 + 10240 = 10570.
  std::vector<std::string> draws;
  // Decoder state after the last word: 0 once the terminator was accepted, 3 while the polyline
  // still waits for vertices.
  uint32_t state_after;
};

// A vertex keeps only 11 signed bits per coordinate, so 0x50005000 read as a vertex is 0,0. The
// skipped segment spans 512 - (-512) = 1024 columns, yet its end still becomes the start of the
// next one.
TEST_F(GpuCoreTest, polylines_end_on_their_terminator) {
  const PolylineCase cases[] = {
      {"terminator-like word before two vertices is a vertex",
       {0x480000FFu, vertex(10, 10), 0x50005000u, 0x50005000u},
       {"line 10,10 0,0 c31"},
       0},
      {"three vertices",
       {0x480000FFu, vertex(0, 0), vertex(5, 0), vertex(5, 5), 0x55555555u},
       {"line 0,0 5,0 c31", "line 5,0 5,5 c31"},
       0},
      {"too-long segment is skipped but moves on",
       {0x48000000u, vertex(-512, 0), vertex(512, 0), vertex(512, 10), 0x55555555u},
       {"line 512,0 512,10 c0"},
       0},
      {"still open without terminator",
       {0x48000000u, vertex(1, 1), vertex(2, 2)},
       {"line 1,1 2,2 c0"},
       3},
      {"shaded: colours and vertices alternate",
       {0x580000FFu, vertex(0, 0), 0x0000FF00u, vertex(4, 0), 0x00FF0000u, vertex(4, 4),
        0x55555555u},
       {"sline 0,0 4,0 c31/992", "sline 4,0 4,4 c992/31744"},
       0},
      {"shaded: terminator in colour place after one vertex is a colour",
       {0x58000000u, vertex(0, 0), 0x55555555u, vertex(2, 0), 0x55555555u},
       {"sline 0,0 2,0 c0/10570"},
       0},
  };
  use_recording_backend();
  for (const PolylineCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Closes a polyline that the previous row left open; otherwise the first word of this row
    // would be taken as one of its vertices.
    gpu_reset_state(0);
    rec().draws.clear();
    for (uint32_t w : c.words) gpu_write_gp0(w);
    std::vector<std::string> lines;
    for (const std::string& d : rec().draws) {
      // rfind with position 0 tests for a prefix. Other recorded calls are left out of the
      // comparison.
      if (d.rfind("line", 0) == 0 || d.rfind("sline", 0) == 0) lines.push_back(d);
    }
    EXPECT_EQ(lines, c.draws);
    EXPECT_EQ(record_u32(snapshot(), kGp0StateOffset), c.state_after);
  }
  // The drawing offset applies to polyline vertices.
  gpu_reset_state(0);
  rec().draws.clear();
  gp0({0xE5000000u | 7u << 11 | 5u, 0x48000000u, vertex(0, 0), vertex(1, 1), 0x55555555u});
  EXPECT_EQ(rec().draws.back(), "line 5,7 6,8 c0");
  // Four table rows start with 0x48 and this last polyline is the fifth. Vertex words are not
  // counted, and the partial resets between rows leave the counter alone.
  EXPECT_EQ(gpu_get_opcode_count(0x48), 5u);
}

TEST_F(GpuCoreTest, depth24_fetch_stops_at_the_end_of_the_line) {
  uint16_t* vram = gpu_get_vram();
  for (int i = 0; i < 1024; ++i) {
    // Makes byte n of the line hold n & 0xFF, with the low byte of each pixel first, so that a
    // fetched colour tells which bytes it came from.
    vram[3 * 1024 + i] = static_cast<uint16_t>(((2 * i + 1) & 0xFF) << 8 | ((2 * i) & 0xFF));
  }
  gpu_write_gp1(gp1_cmd(0x08, 0x10));
  gpu_write_gp1(gp1_cmd(0x05, 3u << 10));
  GpuDisplayInfo info;
  gpu_get_display_info(&info);
  EXPECT_TRUE(gpu_display_is_depth24());
  uint8_t r, g, b;
  // A 24-bit pixel takes three bytes and a VRAM line has 2048. Pixel 681 uses bytes 2043 to 2045
  // and is the last whole one; pixel 682 would need byte 2048, so it is black and does not run
  // into the next line.
  gpu_display_pixel_rgb(&info, 681, 0, &r, &g, &b);
  EXPECT_EQ(r, 2043 & 0xFF);
  EXPECT_EQ(g, 2044 & 0xFF);
  EXPECT_EQ(b, 2045 & 0xFF);
  EXPECT_EQ(gpu_display_pixel_argb(&info, 682, 0), 0xFF000000u);
  EXPECT_EQ(gpu_display_pixel_argb(&info, 700, 0), 0xFF000000u);
  EXPECT_EQ(gpu_display_pixel_argb(&info, 1, 0), 0xFF030405u);

  // The filler value would show up in the row if the presenter left the pixels past the line's end
  // untouched instead of painting them black.
  std::vector<uint32_t> row(700, 0x12345678u);
  gpu_depth24_present_row(&info, 0, row.data(), 700);
  EXPECT_EQ(row[0], 0xFF000102u);
  EXPECT_EQ(row[681], 0xFF000000u + (0xFBu << 16) + (0xFCu << 8) + 0xFDu);
  EXPECT_EQ(row[682], 0xFF000000u);
  EXPECT_EQ(row[699], 0xFF000000u);

  info.display_x = 1023;  // first byte 2046: every pixel black
  gpu_depth24_present_row(&info, 0, row.data(), 4);
  EXPECT_EQ(row[0], 0xFF000000u);
  EXPECT_EQ(gpu_display_pixel_argb(&info, 0, 0), 0xFF000000u);
}

TEST_F(GpuCoreTest, depth15_fetch_expands_five_bits) {
  gpu_get_vram()[0] = 0x7C1F;  // red 31, blue 31
  GpuDisplayInfo info;
  gpu_get_display_info(&info);
  // Each five-bit channel is shifted up by three with no low bits filled in, so 31 becomes 0xF8
  // and not 0xFF.
  EXPECT_EQ(gpu_display_pixel_argb(&info, 0, 0), 0xFFF800F8u);
  gpu_set_screen_kind(GPU_SCREEN_CRT);
  gpu_get_vram()[1] = 0;
  uint8_t r, g, b;
  gpu_display_pixel_rgb(&info, 1, 0, &r, &g, &b);
  EXPECT_EQ(r, 13);        // the crt model's encoded black lift
  gpu_set_screen_kind(7);  // unknown kinds are raw
  gpu_display_pixel_rgb(&info, 1, 0, &r, &g, &b);
  EXPECT_EQ(r, 0);
}

// The limit is the number of whole 24-bit pixels already covered by uploaded columns. From column
// 0, 256 columns are 512 bytes and hold 170 pixels; from column 200, the remaining 112 bytes hold
// 37. The start column wraps at 1024, and the answer never exceeds the requested count.
TEST_F(GpuCoreTest, depth24_upload_span_and_present_hold) {
  gpu_write_gp1(gp1_cmd(0x08, 0x10));
  EXPECT_EQ(gpu_depth24_rgb_limit(0, 100), 0u);
  std::vector<uint16_t> stripe(256 * 2);
  upload(0, 0, 256, 2, stripe);
  EXPECT_EQ(gpu_depth24_rgb_limit(0, 1000), 170u);
  EXPECT_EQ(gpu_depth24_rgb_limit(200, 1000), 37u);
  EXPECT_EQ(gpu_depth24_rgb_limit(256, 1000), 0u);
  EXPECT_EQ(gpu_depth24_rgb_limit(1024 + 200, 10), 10u);
  EXPECT_EQ(gpu_depth24_rgb_limit(0, 0), 0u);
  upload(0, 0, 100, 1, std::vector<uint16_t>(100));  // narrow stripes do not advance
  EXPECT_EQ(gpu_depth24_rgb_limit(0, 1000), 170u);

  gpu_write_gp1(gp1_cmd(0x07, 256u << 10 | 16u));  // height 240 remembered
  EXPECT_EQ(gpu_depth24_present_hold_tick(), 0);
  // The changed height drops the uploaded span and holds the present for three ticks. The height
  // of 0 is not remembered, so going back to 240 below does not count as a change.
  gpu_write_gp1(gp1_cmd(0x07, 50u << 10 | 100u));  // y2 < y1: height 0 differs
  EXPECT_EQ(gpu_depth24_rgb_limit(0, 1000), 0u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(gpu_depth24_present_hold_tick(), 1) << i;
  EXPECT_EQ(gpu_depth24_present_hold_tick(), 0);
  gpu_write_gp1(gp1_cmd(0x07, 256u << 10 | 16u));  // 240 was kept: no new hold
  EXPECT_EQ(gpu_depth24_present_hold_tick(), 0);
  gpu_write_gp1(gp1_cmd(0x08, 0x00));  // 15-bit: every pixel counts as there
  EXPECT_EQ(gpu_depth24_rgb_limit(0, 9), 9u);
}

TEST_F(GpuCoreTest, vblank_tick_runs_hooks_in_order_then_presents) {
  // The callback is a plain function pointer, so its lambda cannot capture. It reaches the
  // recorder through this static pointer.
  static Recorder* r = &rec();
  gpu_set_vblank_callback([] { r->events.push_back("present"); });
  gpu_vblank_tick();
  EXPECT_EQ(rec().events, (std::vector<std::string>{"mod", "card", "irq0,0", "present"}));

  // In netplay the present waits for the flush at an interrupt check.
  rec().events.clear();
  rec().netplay = 1;
  gpu_vblank_tick();
  EXPECT_EQ(rec().events, (std::vector<std::string>{"mod", "card", "irq0,0"}));
  EXPECT_TRUE(gpu_vblank_present_pending());
  gpu_vblank_flush_present();
  EXPECT_EQ(rec().events.back(), "present");
  EXPECT_FALSE(gpu_vblank_present_pending());

  rec().events.clear();
  gpu_vblank_tick();
  // Drops the waiting present, so the flush after it adds nothing and only the three hook events
  // of the tick remain.
  gpu_vblank_clear_deferred_present();
  gpu_vblank_flush_present();
  EXPECT_EQ(rec().events.size(), 3u);

  gpu_set_vblank_callback(nullptr);
  rec().events.clear();
  // With no callback set the tick leaves nothing pending, even though netplay is still on.
  gpu_vblank_tick();
  EXPECT_FALSE(gpu_vblank_present_pending());
}

// The deferred present waits while a flush runs, while nothing is pending,
// inside an exception, and in netplay while the card holds the picture or
// the guest sits at one of the two game loops (tested on the compiled resume
// PC, else the last check PC, else the rollback's sticky PC).
struct PresentGuard {
  int netplay, in_exception, card_hold;
  // Guest addresses in order of preference. A nonzero one hides those after it, so a resume PC
  // outside the loops lets the present run even if the check PC is inside one.
  uint32_t resume_pc, check_pc, sticky_pc;
} s_guard;

struct PresentGuardCase {
  const char* what;
  PresentGuard guard;
  // Whether a present is armed before the flush. A row that is pending but does not present must
  // still be pending afterwards.
  bool pending;
  bool presents;
};

TEST_F(GpuCoreTest, deferred_present_waits_while_its_guards_hold) {
  const PresentGuardCase cases[] = {
      {"pending, nothing in the way", {}, true, true},
      {"nothing pending", {}, false, false},
      {"inside an exception", {0, 1, 0, 0, 0, 0}, true, false},
      {"netplay, card holds the picture", {1, 0, 1, 0, 0, 0}, true, false},
      {"netplay at loop A by the resume PC", {1, 0, 0, 0x8006CD54u, 0x80010000u, 0}, true, false},
      {"netplay at loop B by the check PC", {1, 0, 0, 0, 0x800768C8u, 0}, true, false},
      {"netplay at loop A by the sticky PC", {1, 0, 0, 0, 0, 0x8006CD54u}, true, false},
      {"netplay, resume PC elsewhere hides the check PC", {1, 0, 0, 0x80010000u, 0x8006CD54u, 0}, true, true},
      {"netplay elsewhere", {1, 0, 0, 0x80010000u, 0, 0}, true, true},
      {"loop address outside netplay", {0, 0, 0, 0x8006CD54u, 0, 0}, true, true},
  };
  GpuHooks hooks = {};
  hooks.netplay_active = [] { return s_guard.netplay; };
  hooks.in_exception = [] { return s_guard.in_exception; };
  hooks.hold_present_for_card = [] { return s_guard.card_hold; };
  hooks.compiled_irq_resume_pc = [] { return s_guard.resume_pc; };
  hooks.last_irq_check_pc = [] { return s_guard.check_pc; };
  hooks.netplay_rb_sticky_bb_pc = [] { return s_guard.sticky_pc; };
  gpu_set_hooks(&hooks);
  static int presents;
  gpu_set_vblank_callback([] { presents++; });
  for (const PresentGuardCase& c : cases) {
    s_guard = c.guard;
    presents = 0;
    // Rows that were held back leave their present armed, which would spoil a later row that
    // expects none.
    gpu_vblank_clear_deferred_present();
    if (c.pending) gpu_vblank_arm_deferred_present();
    gpu_vblank_flush_present();
    EXPECT_EQ(presents, c.presents ? 1 : 0) << c.what;
    EXPECT_EQ(gpu_vblank_present_pending() != 0, c.pending && !c.presents) << c.what;
  }

  // A flush reached from the present itself returns at once; a present that
  // defers again is run again by the outer flush.
  s_guard = {};
  static int depth, max_depth;
  presents = depth = max_depth = 0;
  gpu_set_vblank_callback([] {
    presents++;
    depth++;
    max_depth = depth > max_depth ? depth : max_depth;
    // Only the first present defers again, or the outer flush would never finish. Its nested flush
    // returns without presenting, and the outer one then runs the second present after the first
    // has returned, so presents reaches 2 while the depth stays at 1.
    if (presents == 1) {
      gpu_vblank_arm_deferred_present();
      gpu_vblank_flush_present();
    }
    depth--;
  });
  gpu_vblank_arm_deferred_present();
  gpu_vblank_flush_present();
  EXPECT_EQ(presents, 2);
  EXPECT_EQ(max_depth, 1);
  EXPECT_FALSE(gpu_vblank_present_pending());
  gpu_set_vblank_callback(nullptr);
}

TEST_F(GpuCoreTest, gpustat_poll_hack_fakes_a_vblank_when_switched_on) {
  setenv("PSX_POLLHACK_VBLANK", "1", 1);
  // The limit is 1000 reads: 999 do nothing, and the next one raises the interrupt and already
  // shows bit 31 toggled.
  for (int i = 0; i < 999; ++i) gpu_read_gpustat();
  EXPECT_TRUE(rec().events.empty());
  EXPECT_EQ(gpu_read_gpustat() >> 31, 1u);
  EXPECT_EQ(rec().events, std::vector<std::string>{"irq0,0"});
  EXPECT_EQ(gpu_pollhack_vblank_count(), 1u);
  // A vertical blank restarts the count.
  for (int i = 0; i < 500; ++i) gpu_read_gpustat();
  gpu_vblank_tick();
  // Removes the real tick's own events. Had the earlier 500 reads still counted, the loop below
  // would reach the limit halfway through.
  rec().events.clear();
  for (int i = 0; i < 999; ++i) gpu_read_gpustat();
  EXPECT_TRUE(rec().events.empty());
}

// The core remembers the last four distinct display starts. The second 0 is already known and does
// not move to the newest place, so 100 pushes out 0, leaving 320, 640, 960 and 100.
TEST_F(GpuCoreTest, blanking_clears_wide_margins_of_known_buffers) {
  use_recording_backend();
  rec().clear_reveal = 1;
  // Margins are cleared on the change from shown to blanked, so the display must be on first.
  gpu_write_gp1(gp1_cmd(0x03, 0));
  for (uint32_t x : {0u, 320u, 640u, 0u, 960u, 100u}) gpu_write_gp1(gp1_cmd(0x05, x));
  gpu_write_gp1(gp1_cmd(0x03, 1));
  gpu_write_gp1(gp1_cmd(0x03, 1));  // already blanked: nothing more
  EXPECT_EQ(rec().draws,
            (std::vector<std::string>{"margins 320 0 512 0 3", "margins 640 0 512 0 3",
                                      "margins 960 0 512 0 3", "margins 100 0 512 0 3"}));
}

TEST_F(GpuCoreTest, reset_clears_vram_and_marks_every_row) {
  gpu_get_vram()[1234] = 0x7777;
  gpu_vram_dirty_set_tracking(1);
  gpu_vram_dirty_clear();
  // With 0 the reset leaves VRAM and the dirty rows alone. With 1, below, it clears VRAM and marks
  // all 512 rows, even those that were already zero.
  gpu_reset_state(0);
  EXPECT_EQ(gpu_get_vram()[1234], 0x7777u);
  EXPECT_EQ(gpu_vram_dirty_row_count(), 0u);
  gpu_reset_state(1);
  EXPECT_EQ(gpu_get_vram()[1234], 0u);
  EXPECT_EQ(gpu_vram_dirty_row_count(), 512u);
  EXPECT_EQ(gpu_get_vram_bytes(), 0x100000u);
}

}  // namespace

namespace {

TEST_F(GpuCoreTest, upload_history_records_guest_context_up_to_the_end_of_ram) {
  GpuHooks hooks = {};
  // The order is sp, ra, s1, s2, a0, a1, as the checks below show. The stack pointer lies 8 bytes
  // before the end of the 2 MB RAM, so just two stack words can be read.
  hooks.debug_guest_regs = [](uint32_t out[6]) {
    const uint32_t regs[6] = {0x801FFFF8u, 0x80012344u, 0x11u, 0x22u, 0xA0u, 0xA1u};
    std::memcpy(out, regs, sizeof regs);
  };
  // Returns the inverted address, so each recorded stack word proves which address was read.
  hooks.read_word = [](uint32_t addr) { return addr ^ 0xFFFFFFFFu; };
  hooks.debug_current_func_addr = [] { return 0x80020000u; };
  hooks.frame_count = [] { return 77u; };
  gpu_set_hooks(&hooks);
  upload(1, 2, 3, 1, {5, 6, 7});
  uint32_t func = 0, sp = 0, ra = 0, s1 = 0, stack[10];
  // The fill pattern makes sure that the 0 expected in stack[2] was really written by the call.
  std::memset(stack, 0xAB, sizeof stack);
  ASSERT_EQ(gpu_get_a0_extra(0, &func, &sp, &ra, &s1, stack), 1);
  EXPECT_EQ(func, 0x80020000u);
  EXPECT_EQ(sp, 0x801FFFF8u);
  EXPECT_EQ(ra, 0x80012344u);
  EXPECT_EQ(s1, 0x11u);
  EXPECT_EQ(stack[0], ~0x801FFFF8u);
  EXPECT_EQ(stack[1], ~0x801FFFFCu);
  EXPECT_EQ(stack[2], 0u);  // past the end of RAM: not read
  uint32_t s2 = 0, a0 = 0, a1 = 0, frame = 0;
  ASSERT_EQ(gpu_get_a0_src(0, &s2, &a0, &a1, &frame), 1);
  EXPECT_EQ(s2, 0x22u);
  EXPECT_EQ(a0, 0xA0u);
  EXPECT_EQ(a1, 0xA1u);
  EXPECT_EQ(frame, 77u);
  uint32_t word0 = 0;
  int32_t seen = 0;
  ASSERT_EQ(gpu_get_a0_history(0, nullptr, nullptr, nullptr, nullptr, &word0, nullptr, &seen), 1);
  // The first data word holds pixels 5 and 6, the first in the low half. Three pixels take two
  // words.
  EXPECT_EQ(word0, 0x00060005u);
  EXPECT_EQ(seen, 2);
  EXPECT_EQ(gpu_get_a0_extra(1, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
}

}  // namespace
