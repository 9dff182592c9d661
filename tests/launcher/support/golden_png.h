// Picture goldens of the launcher's tests under tests/launcher/goldens: an
// RGB image compared with its golden channel by channel, the actual and
// difference images written to build/tests/launcher/golden_failures when
// too many pixels differ, and VOR_UPDATE_GOLDENS=1 rewriting the golden.
#pragma once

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

}  // namespace vor_test
