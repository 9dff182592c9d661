// Picture goldens of the launcher's tests under tests/launcher/goldens: an
// RGB image compared with its golden channel by channel, the actual and
// difference images written to build/tests/launcher/golden_failures when
// too many pixels differ, and VOR_UPDATE_GOLDENS=1 rewriting the golden.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vor_test {

struct RgbImage {
  int w = 0, h = 0;
  std::vector<uint8_t> rgb;
  const uint8_t* at(int x, int y) const { return &rgb[((size_t)y * w + x) * 3]; }
};

bool load_png(const std::string& file, RgbImage& out);
bool write_png(const std::string& file, const RgbImage& image);

// "" when actual matches goldens/<name>.png (each channel within tolerance
// on all but allowed pixels) or the golden was rewritten; else what failed.
std::string check_golden(const RgbImage& actual, const std::string& name, int tolerance, size_t allowed);

// A screenshot against its golden: each channel within 2 on all but 0.1 %
// of the pixels (what the font rasteriser and GL drivers move).
inline void expect_golden(const RgbImage& actual, const std::string& name) {
  const std::string failed = check_golden(actual, name, 2, (size_t)actual.w * actual.h / 1000);
  EXPECT_TRUE(failed.empty()) << failed;
}

}  // namespace vor_test
