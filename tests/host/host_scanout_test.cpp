// The 24-bit movie staging of the CPU scanout against a GPU in 24-bit mode:
// the top pad and the undefined tail of each line stay black, the columns
// past the last uploaded byte are blackened, and the 15-bit path scans the
// display area through the GPU's colour conversion.
#include <gtest/gtest.h>

#include <vector>

#include "host/host_video_internal.h"
#include "psx-runtime/gpu/gpu.h"

namespace {

using namespace vor_host;

constexpr uint32_t kBlack = 0xFF000000u, kWhite = 0xFFFFFFFFu;

// A 320-wide 24-bit NTSC display whose picture starts 16 lines down
// (vertical range 32..256), over VRAM filled with white.
void depth24_display() {
  gpu_init();
  host_scanout_reset();
  for (uint32_t word : {0x08000011u, 0x05000000u, 0x06C60260u, 0x07040020u, 0x03000000u}) gpu_write_gp1(word);
  uint16_t* vram = gpu_get_vram();
  std::fill(vram, vram + GPU_VRAM_WIDTH * GPU_VRAM_HEIGHT, (uint16_t)0xFFFF);
}

void upload_row_of_halfwords(uint32_t width) {
  gpu_write_gp0(0xA0000000u);
  gpu_write_gp0(0);
  gpu_write_gp0((1u << 16) | width);
  for (uint32_t i = 0; i < width / 2; i++) gpu_write_gp0(0xFFFFFFFFu);
}

TEST(HostScanout, depth24_staging_keeps_the_top_pad_and_the_line_tail_black) {
  struct Case {
    uint32_t uploaded_halfwords;  // 0: no upload seen
    uint32_t first_black_column;
  } cases[] = {
      {0, 312},    // no upload span: the last 8 columns
      {300, 200},  // 600 bytes = 200 pixels of RGB data
      {480, 312},  // the whole line uploaded: the last 8 columns still
  };
  for (const Case& c : cases) {
    depth24_display();
    if (c.uploaded_halfwords) upload_row_of_halfwords(c.uploaded_halfwords);
    GpuDisplayInfo info{};
    gpu_get_display_info(&info);
    ASSERT_EQ(info.depth24, 1u);
    ASSERT_EQ(info.width, 320u);
    ASSERT_EQ(info.frame_height, 240u);
    ASSERT_EQ(info.top_pad, 16u);
    ASSERT_EQ(info.height, 224u);
    std::vector<uint32_t> buf(320 * 240, 0x12345678u);
    depth24_stage_scanout(&info, buf.data(), 320);
    EXPECT_EQ(buf[0], kBlack) << "top pad";
    EXPECT_EQ(buf[15 * 320 + 100], kBlack) << "top pad";
    const uint32_t* row = &buf[16 * 320];
    EXPECT_EQ(row[0], kWhite) << c.uploaded_halfwords;
    EXPECT_EQ(row[c.first_black_column - 1], kWhite) << c.uploaded_halfwords;
    EXPECT_EQ(row[c.first_black_column], kBlack) << c.uploaded_halfwords;
    EXPECT_EQ(row[319], kBlack) << c.uploaded_halfwords;
    EXPECT_EQ(buf[239 * 320 + 10], kWhite) << "the last picture line";
  }
}

TEST(HostScanout, depth24_staging_ignores_a_missing_buffer_or_width) {
  depth24_display();
  GpuDisplayInfo info{};
  gpu_get_display_info(&info);
  std::vector<uint32_t> buf(16, 0x12345678u);
  depth24_stage_scanout(&info, nullptr, 320);
  depth24_stage_scanout(&info, buf.data(), 0);
  EXPECT_EQ(buf[0], 0x12345678u);
  // Narrower than 8 columns: converted but no tail blackening.
  std::vector<uint32_t> narrow(4 * 240, 0);
  depth24_stage_scanout(&info, narrow.data(), 4);
  EXPECT_EQ(narrow[16 * 4 + 3], kWhite);
}

}  // namespace
