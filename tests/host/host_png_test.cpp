// The PNG writer and the screenshot hand-off: a 2x1 image byte for byte, a
// 640x480 image in 15 stored blocks decoded back by stb_image, write
// failures (a full device, a missing folder) reported as failures with no
// file left behind, and the request/take/done protocol.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#define STB_IMAGE_IMPLEMENTATION
#include "stb_image.h"

#include "host/host_internal.h"
#include "host/host_video_internal.h"

namespace {

namespace fs = std::filesystem;
using namespace vor_host;

std::vector<uint8_t> read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), {});
}

fs::path temp_dir(const char* name) {
  fs::path d = fs::temp_directory_path() / ("vor_png_" + std::string(name) + "_" + std::to_string(::getpid()));
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

TEST(HostPng, a_2x1_image_is_written_byte_for_byte) {
  const fs::path dir = temp_dir("2x1");
  const uint8_t rgb[6] = {0xFF, 0x00, 0x00, 0x00, 0x80, 0xFF};
  ASSERT_EQ(png_write_file((dir / "a.png").c_str(), rgb, 2, 1), 1);
  // Signature; IHDR 2x1 RGB8; IDAT = 78 01, one final stored block of the 7
  // scanline bytes (LEN 7, NLEN ~7), Adler-32; IEND. CRCs of type + data.
  const std::vector<uint8_t> expected = {
      0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A,                          // signature
      0x00, 0x00, 0x00, 0x0D, 'I', 'H', 'D', 'R',                              // IHDR
      0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x08, 0x02, 0x00, 0x00, 0x00,
      0x7B, 0x40, 0xE8, 0xDD,                                                  // CRC
      0x00, 0x00, 0x00, 0x12, 'I', 'D', 'A', 'T',                              // IDAT, 18 bytes
      0x78, 0x01, 0x01, 0x07, 0x00, 0xF8, 0xFF,                                // zlib header, block header
      0x00, 0xFF, 0x00, 0x00, 0x00, 0x80, 0xFF,                                // filter 0, two pixels
      0x08, 0x00, 0x02, 0x7F,                                                  // Adler-32
      0xD5, 0x70, 0x6E, 0xAA,                                                  // CRC
      0x00, 0x00, 0x00, 0x00, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82,      // IEND
  };
  EXPECT_EQ(read_all(dir / "a.png"), expected);
  EXPECT_FALSE(fs::exists(dir / "a.png.tmp"));
  fs::remove_all(dir);
}

TEST(HostPng, a_640x480_image_is_15_stored_blocks_and_decodes_back) {
  const fs::path dir = temp_dir("vga");
  constexpr uint32_t W = 640, H = 480;
  std::vector<uint8_t> rgb(W * H * 3);
  for (uint32_t i = 0; i < W * H; i++) {
    rgb[i * 3] = (uint8_t)(i * 7);
    rgb[i * 3 + 1] = (uint8_t)(i >> 3);
    rgb[i * 3 + 2] = (uint8_t)(i * 13 + 5);
  }
  ASSERT_EQ(png_write_file((dir / "v.png").c_str(), rgb.data(), W, H), 1);
  const std::vector<uint8_t> file = read_all(dir / "v.png");
  // Walk the stored blocks of the one IDAT.
  const size_t idat = 8 + 25;
  ASSERT_EQ(std::string(file.begin() + idat + 4, file.begin() + idat + 8), "IDAT");
  size_t at = idat + 8 + 2, blocks = 0, data = 0, last_len = 0;
  bool final_seen = false;
  while (!final_seen) {
    final_seen = file[at] == 1;
    const size_t len = file[at + 1] | (file[at + 2] << 8);
    const size_t nlen = file[at + 3] | (file[at + 4] << 8);
    EXPECT_EQ(len ^ 0xFFFF, nlen);
    blocks++;
    data += len;
    last_len = len;
    at += 5 + len;
  }
  EXPECT_EQ(blocks, 15u);
  EXPECT_EQ(last_len, 4590u);
  EXPECT_EQ(data, 922080u);
  int w = 0, h = 0, n = 0;
  stbi_uc* px = stbi_load((dir / "v.png").c_str(), &w, &h, &n, 3);
  ASSERT_NE(px, nullptr) << stbi_failure_reason();
  EXPECT_EQ(w, 640);
  EXPECT_EQ(h, 480);
  EXPECT_EQ(std::vector<uint8_t>(px, px + W * H * 3), rgb);
  stbi_image_free(px);
  fs::remove_all(dir);
}

TEST(HostPng, write_failures_are_reported_and_leave_no_file) {
  const uint8_t rgb[3 * 64 * 64] = {};
  // A full device: the writes fail and the writer says so.
  if (std::FILE* full = std::fopen("/dev/full", "wb")) {
    EXPECT_EQ(png_write_rgb(full, rgb, 64, 64), 0);
    std::fclose(full);
  }
  const fs::path dir = temp_dir("fail");
  EXPECT_EQ(png_write_file((dir / "missing" / "x.png").c_str(), rgb, 64, 64), 0);
  EXPECT_FALSE(fs::exists(dir / "missing"));
  EXPECT_EQ(png_write_file((dir / "empty.png").c_str(), rgb, 0, 64), 0);
  EXPECT_FALSE(fs::exists(dir / "empty.png"));
  EXPECT_FALSE(fs::exists(dir / "empty.png.tmp"));
  fs::remove_all(dir);
}

TEST(HostPng, screenshot_requests_stage_the_last_path_and_advance_the_sequence_once) {
  host_state_reset();
  host_screenshot_reset();
  char path[512];
  // Headless or empty: refused, nothing staged.
  host_state().headless = true;
  EXPECT_EQ(present_shot_request("/tmp/a.png"), 0);
  host_state().headless = false;
  EXPECT_EQ(present_shot_request(""), 0);
  EXPECT_EQ(present_shot_request(nullptr), 0);
  EXPECT_EQ(present_shot_take(path, sizeof path), 0);
  // Two requests before the present: only the second is taken.
  const uint32_t seq = present_shot_seq();
  EXPECT_EQ(present_shot_request("/tmp/first.png"), 1);
  EXPECT_EQ(present_shot_request("/tmp/second.png"), 1);
  ASSERT_EQ(present_shot_take(path, sizeof path), 1);
  EXPECT_STREQ(path, "/tmp/second.png");
  EXPECT_EQ(present_shot_take(path, sizeof path), 0);
  present_shot_done(0);
  EXPECT_EQ(present_shot_seq(), seq + 1);
  EXPECT_EQ(present_shot_ok(), 0);
  // A long path is kept to 511 characters, and a small buffer truncates.
  const std::string long_path(700, 'p');
  EXPECT_EQ(present_shot_request(long_path.c_str()), 1);
  char small[8];
  ASSERT_EQ(present_shot_take(small, sizeof small), 1);
  EXPECT_STREQ(small, "ppppppp");
  EXPECT_EQ(present_shot_take(small, 0), 0);
  host_screenshot_reset();
}

}  // namespace
