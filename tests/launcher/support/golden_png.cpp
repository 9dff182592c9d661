// Picture goldens of the launcher's tests (golden_png.h), with stb's PNG
// reader and writer kept private to this file.
#include "tests/launcher/support/golden_png.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <stb_image.h>
#include <stb_image_write.h>
#pragma GCC diagnostic pop

namespace fs = std::filesystem;

namespace vor_test {

// Reads, writes and compares RGB images held in memory, reporting through return values rather
// than test assertions. check_golden() either overwrites the golden and returns early, or loads it
// with load_png(), counts the differing pixels and, past the limit, saves the actual and the
// difference picture with write_png().
bool load_png(const std::string& file, RgbImage& out) {
  int c = 0;
  unsigned char* px = stbi_load(file.c_str(), &out.w, &out.h, &c, 3);
  if (!px) return false;
  // Copied so that out owns its pixels and the stb buffer can be freed here.
  out.rgb.assign(px, px + (size_t)out.w * out.h * 3);
  stbi_image_free(px);
  return true;
}

bool write_png(const std::string& file, const RgbImage& image) {
  return stbi_write_png(file.c_str(), image.w, image.h, 3, image.rgb.data(), image.w * 3) != 0;
}

std::string check_golden(const RgbImage& actual, const std::string& name, int tolerance, size_t allowed) {
  const fs::path golden = fs::path(VOR_SOURCE_DIR) / "tests/launcher/goldens" / (name + ".png");
  const char* update = std::getenv("VOR_UPDATE_GOLDENS");
  // The exact value 1 is needed to rewrite, and that path returns before the comparison, so
  // tolerance and allowed play no part in such a run.
  if (update && std::string(update) == "1") {
    fs::create_directories(golden.parent_path());
    if (!write_png(golden.string(), actual)) return "cannot write " + golden.string();
    std::printf("golden rewritten: %s\n", golden.c_str());
    return "";
  }
  RgbImage expected;
  if (!load_png(golden.string(), expected)) return golden.string() + " is missing (VOR_UPDATE_GOLDENS=1 writes it)";
  // Without this check the loop could read past the end of a smaller golden, since it runs to the
  // size of actual.
  if (expected.w != actual.w || expected.h != actual.h)
    return "size " + std::to_string(actual.w) + "x" + std::to_string(actual.h) + ", golden " +
           std::to_string(expected.w) + "x" + std::to_string(expected.h);
  size_t off = 0;
  RgbImage diff{actual.w, actual.h, std::vector<uint8_t>(actual.rgb.size(), 0)};
  for (size_t i = 0; i < actual.rgb.size(); i += 3) {
    int worst = 0;
    for (int c = 0; c < 3; c++) worst = std::max(worst, std::abs(actual.rgb[i + c] - expected.rgb[i + c]));
    // The largest of the three channel differences decides: with tolerance 2, differences of 0, 2
    // and 1 pass, while 0, 3 and 0 count as one pixel.
    if (worst > tolerance) {
      off++;
      diff.rgb[i] = 255;
    }
  }
  if (off <= allowed) return "";
  const fs::path fail = fs::path(VOR_BINARY_DIR) / "tests/launcher/golden_failures";
  fs::create_directories(fail);
  write_png((fail / (name + ".actual.png")).string(), actual);
  write_png((fail / (name + ".diff.png")).string(), diff);
  return std::to_string(off) + " pixels differ by more than " + std::to_string(tolerance) + " (allowed " +
         std::to_string(allowed) + "); see " + fail.string();
}

}  // namespace vor_test
