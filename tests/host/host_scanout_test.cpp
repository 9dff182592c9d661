// The 24-bit movie staging of the CPU scanout against a GPU in 24-bit mode:
// the top pad and the undefined tail of each line stay black, the columns
// past the last uploaded byte are blackened, and the 15-bit path scans the
// display area through the GPU's colour conversion. The whole presentation
// of a 15-bit picture through the SDL software renderer (dummy video driver):
// its 4:3 framing and 60 FPS smoothing.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/host_internal.h"
#include "host/host_setters.h"
#include "host/host_video_internal.h"
#include "psx-runtime/gpu/gpu.h"
#include "tests/host/host_window_side.h"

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

// The pixel at fractions (fx, fy) of a decoded RGBA shot, as 0xFFRRGGBB.
uint32_t shot_px(const uint8_t* rgba, int w, int h, double fx, double fy) {
  const uint8_t* p = rgba + ((size_t)(fy * h) * w + (size_t)(fx * w)) * 4;
  return 0xFF000000u | (uint32_t)p[0] << 16 | (uint32_t)p[1] << 8 | p[2];
}

// A software window (SDL's dummy video driver) at an aspect, with native
// wide configured or not, showing a 320 x 224 15-bit display over VRAM
// filled with colour.
void software_window_with_display(int num, int den, int native_wide, uint16_t colour) {
  ASSERT_TRUE(vor_test::dummy_window_side_up()) << SDL_GetError();
  host_setters_reset();
  psx_ws_set_native_wide(native_wide);
  host_state().video_renderer = 0;
  host_state().aspect_num = num;
  host_state().aspect_den = den;
  testing::internal::CaptureStdout();
  host_video_setup_renderer(false);
  host_video().win_w = 640;
  host_video().win_w_explicit = true;
  const bool opened = host_video_open_window("scanout", nullptr, false);
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(opened);
  for (uint32_t word : {0x08000001u, 0x05000000u, 0x06C60260u, 0x07040020u, 0x03000000u}) gpu_write_gp1(word);
  uint16_t* vram = gpu_get_vram();
  std::fill(vram, vram + GPU_VRAM_WIDTH * GPU_VRAM_HEIGHT, colour);
}

void software_window_down() {
  host_video_reset();
  host_setters_reset();
  host_state_reset();
  SDL_Quit();
}

TEST(HostScanout, fifteen_bit_pictures_are_framed_at_4_3_while_native_wide_is_configured) {
  // 224 of 240 lines, 4:3-framed: letterboxed to 448 of 480 rows, and at
  // 16:9 also pillarboxed to 640 of 853 logical columns. Without native wide
  // the picture is stretched over the whole logical area.
  struct Case {
    int num, den, native_wide;
    double x, y;  // fractions of the window
    bool black;   // the point lies outside the framed picture
  } cases[] = {
      {4, 3, 1, 0.5, 0.02, true},
      {16, 9, 1, 0.05, 0.5, true},
      {4, 3, 0, 0.5, 0.02, false},
  };
  const std::string path = testing::TempDir() + "vor_scanout_43.png";
  for (const Case& c : cases) {
    const std::string name = std::to_string(c.num) + ":" + std::to_string(c.den) + " nw" + std::to_string(c.native_wide);
    software_window_with_display(c.num, c.den, c.native_wide, 0x7FFF);
    GpuDisplayInfo info{};
    gpu_get_display_info(&info);
    ASSERT_EQ(info.depth24, 0u);
    ASSERT_EQ(info.height, 224u);
    const uint32_t picture = gpu_display_pixel_argb(&info, 160, 112);
    ASSERT_EQ(present_shot_request(path.c_str()), 1);
    host_present_frame();
    ASSERT_EQ(present_shot_ok(), 1) << name;
    PresentRingRecord rec{};
    ASSERT_EQ(present_ring_get(present_ring_total() - 1, &rec), 1);
    // 16:9 engages widescreen at video set-up: until the game starts every
    // frame is shown at 4:3 and recorded so.
    const bool engaged = c.num * 3 != c.den * 4;
    EXPECT_EQ(rec.kind, engaged ? PRESENT_NATIVE43 : PRESENT_CANONICAL) << name;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::vector<uint8_t> bytes(1 << 22);
    bytes.resize(std::fread(bytes.data(), 1, bytes.size(), f));
    std::fclose(f);
    int w = 0, h = 0;
    uint8_t* rgba = host_image_decode_rgba(bytes.data(), bytes.size(), &w, &h);
    ASSERT_NE(rgba, nullptr);
    EXPECT_EQ(shot_px(rgba, w, h, 0.5, 0.5), picture) << name;
    EXPECT_EQ(shot_px(rgba, w, h, c.x, c.y), c.black ? kBlack : picture) << name;
    host_image_free(rgba);
    software_window_down();
  }
  std::remove(path.c_str());
}

TEST(HostScanout, the_software_presenter_is_made_again_when_it_is_missing) {
  software_window_with_display(4, 3, 1, 0x7FFF);
  HostVideo& v = host_video();
  SDL_DestroyTexture(v.texture);
  SDL_DestroyRenderer(v.renderer_sdl);
  std::free(v.pixel_buf);
  v.texture = nullptr;
  v.renderer_sdl = nullptr;
  v.pixel_buf = nullptr;
  ASSERT_TRUE(ensure_sw_sdl_present());
  EXPECT_NE(v.renderer_sdl, nullptr);
  EXPECT_NE(v.texture, nullptr);
  ASSERT_NE(v.pixel_buf, nullptr);
  EXPECT_EQ(v.pixel_buf_scale, 1u);
  EXPECT_EQ(v.logical_w, 640);
  host_present_frame();
  const uint32_t* px = nullptr;
  uint32_t w = 0, h = 0;
  host_scanout_last_picture(&px, &w, &h);
  EXPECT_EQ(px, v.pixel_buf);
  EXPECT_EQ(w, 320u);
  software_window_down();
}

TEST(HostScanout, smooth_60_blends_the_in_between_frame_of_a_15_bit_picture) {
  // Two dark reds close enough not to count as a scene cut.
  software_window_with_display(4, 3, 1, 0x0010);
  GpuDisplayInfo info{};
  gpu_get_display_info(&info);
  const uint32_t first = gpu_display_pixel_argb(&info, 0, 0);
  g_smooth_60fps = 1;
  testing::internal::CaptureStdout();
  host_present_frame();
  host_present_frame();  // a repeat: the game runs at 30 FPS
  uint16_t* vram = gpu_get_vram();
  std::fill(vram, vram + GPU_VRAM_WIDTH * GPU_VRAM_HEIGHT, (uint16_t)0x0015);
  const uint32_t second = gpu_display_pixel_argb(&info, 0, 0);
  host_present_frame();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("tarvel: 60 FPS smoothing active (guest timing preserved)\n"), std::string::npos) << out;
  const uint32_t* px = nullptr;
  uint32_t w = 0, h = 0;
  host_scanout_last_picture(&px, &w, &h);
  ASSERT_NE(px, nullptr);
  ASSERT_EQ(w, 320u);
  ASSERT_EQ(h, 224u);
  EXPECT_EQ(px[100 * w + 100], 0xFF000000u | (((first >> 1) & 0x7F7F7Fu) + ((second >> 1) & 0x7F7F7Fu)));
  software_window_down();
}

}  // namespace
