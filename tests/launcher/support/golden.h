// Launcher screenshots against their goldens in tests/launcher/goldens:
// every channel within 2 on all but 0.1 % of the pixels. A failure writes
// the actual and difference images to build/tests/launcher/golden_failures;
// VOR_UPDATE_GOLDENS=1 rewrites the golden instead. The stb image
// functions are those the test program defines once.
#pragma once

#include <gtest/gtest.h>
#ifndef STBI_INCLUDE_STB_IMAGE_H
#include <stb_image.h>
#endif
#ifndef INCLUDE_STB_IMAGE_WRITE_H
#include <stb_image_write.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace vor_test {

// Compares two image files pixel by pixel and turns too large a difference into a test failure.
// expect_matches_golden() loads the screenshot and its golden through load_shot() into ShotImage
// buffers, counts the pixels that are off and paints them red in a third image, which is saved
// only when the count passes the limit.
struct ShotImage {
  int w = 0, h = 0;
  std::vector<uint8_t> rgb;
  const uint8_t* at(int x, int y) const { return &rgb[((size_t)y * w + x) * 3]; }
};

inline bool load_shot(const std::filesystem::path& file, ShotImage& out) {
  int c = 0;
  // The 3 makes stb deliver RGB whatever the file holds; c receives the file's own channel count
  // and is not used.
  unsigned char* px = stbi_load(file.c_str(), &out.w, &out.h, &c, 3);
  if (!px) return false;
  out.rgb.assign(px, px + (size_t)out.w * out.h * 3);
  stbi_image_free(px);
  return true;
}

inline void expect_matches_golden(const std::filesystem::path& shot, const std::string& name) {
  namespace fs = std::filesystem;
  const fs::path golden = fs::path(VOR_SOURCE_DIR) / "tests/launcher/goldens" / (name + ".png");
  const char* update = std::getenv("VOR_UPDATE_GOLDENS");
  if (update && std::string(update) == "1") {
    fs::create_directories(golden.parent_path());
    fs::copy_file(shot, golden, fs::copy_options::overwrite_existing);
    std::printf("golden rewritten: %s\n", golden.c_str());
    return;
  }
  ShotImage actual, expected;
  ASSERT_TRUE(load_shot(shot, actual)) << shot;
  ASSERT_TRUE(load_shot(golden, expected)) << golden << " (VOR_UPDATE_GOLDENS=1 writes it)";
  // Sizes must agree before the loop, which indexes both buffers by the size of actual. A failed
  // ASSERT leaves this function but not the calling test.
  ASSERT_EQ(expected.w, actual.w);
  ASSERT_EQ(expected.h, actual.h);
  size_t off = 0;
  std::vector<uint8_t> diff(actual.rgb.size(), 0);
  for (size_t i = 0; i < actual.rgb.size(); i += 3) {
    int worst = 0;
    for (int c = 0; c < 3; c++) worst = std::max(worst, std::abs(actual.rgb[i + c] - expected.rgb[i + c]));
    if (worst > 2) {
      off++;
      diff[i] = 255;
    }
  }
  // Integer division rounds down: 640 by 480 gives 307200 / 1000 = 307 pixels, and an image under
  // 1000 pixels gets 0.
  const size_t allowed = (size_t)actual.w * actual.h / 1000;
  if (off > allowed) {
    const fs::path fail = fs::path(VOR_BINARY_DIR) / "tests/launcher/golden_failures";
    fs::create_directories(fail);
    fs::copy_file(shot, fail / (name + ".actual.png"), fs::copy_options::overwrite_existing);
    stbi_write_png((fail / (name + ".diff.png")).c_str(), actual.w, actual.h, 3, diff.data(), actual.w * 3);
    ADD_FAILURE() << off << " pixels differ by more than 2 (allowed " << allowed << "); see " << fail;
  }
}

}  // namespace vor_test
