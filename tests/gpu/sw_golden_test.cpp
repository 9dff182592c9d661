// Golden images of the software rasteriser: 32x32 scenes (Gouraud, textured,
// semi-transparent, filtered) scanned out and compared byte for byte with the
// PNGs in tests/gpu/golden. Each scene also checks pixels worked out by hand,
// which is what vouches for the checked-in images. VOR_UPDATE_GOLDENS=1
// rewrites the images instead of comparing.
#include <cstdlib>
#include <string>
#include <vector>

#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include "stb_image.h"
#include "stb_image_write.h"
#include "sw_fixture.h"

using namespace sw_test;
using namespace sw_core;

namespace {

constexpr int kSize = 32;
constexpr uint16_t kRed = 0x001F, kGreen = 0x03E0, kBlue = 0x7C00, kWhite = 0x7FFF;
constexpr int kPage15 = 8 | 2 << 7;  // 15-bit texture at (512, 0)
constexpr int kPage4 = 8;            // 4-bit texture at (512, 0)
constexpr int kClutY = 480;

class SwGoldenTest : public SwTest {
 protected:
  // Scans out the scene at (0, 0) and compares it with (or writes) the golden.
  void check_golden(const char* name) {
    std::vector<uint32_t> argb(kSize * kSize);
    ASSERT_EQ(SW_BACKEND.render_display(argb.data(), kSize * 4, 0, 0, kSize, kSize), kSize * kSize);
    std::vector<uint8_t> rgba;
    for (uint32_t p : argb) {
      rgba.insert(rgba.end(), {static_cast<uint8_t>(p >> 16), static_cast<uint8_t>(p >> 8),
                               static_cast<uint8_t>(p), static_cast<uint8_t>(p >> 24)});
    }
    const std::string path = std::string(VOR_SOURCE_DIR) + "/tests/gpu/golden/" + name + ".png";
    const char* update = std::getenv("VOR_UPDATE_GOLDENS");
    if (update && update[0] == '1') {
      ASSERT_NE(stbi_write_png(path.c_str(), kSize, kSize, 4, rgba.data(), kSize * 4), 0) << path;
    }
    int w = 0, h = 0, n = 0;
    stbi_uc* golden = stbi_load(path.c_str(), &w, &h, &n, 4);
    ASSERT_NE(golden, nullptr) << path;
    ASSERT_EQ(w, kSize);
    ASSERT_EQ(h, kSize);
    int differing = 0;
    for (size_t i = 0; i < rgba.size(); ++i) differing += golden[i] != rgba[i] ? 1 : 0;
    stbi_image_free(golden);
    EXPECT_EQ(differing, 0) << name;
  }

  // The square split along its anti-diagonal, corners red, green, blue, white.
  void gouraud_square() {
    SW_BACKEND.draw_gouraud_triangle(0, 0, kRed, kSize, 0, kGreen, 0, kSize, kBlue);
    SW_BACKEND.draw_gouraud_triangle(kSize, 0, kGreen, kSize, kSize, kWhite, 0, kSize, kBlue);
  }

  void set_texel4(int u, int v, int index) {
    uint16_t& word = px(512 + u / 4, v);
    const int shift = (u & 3) * 4;
    word = static_cast<uint16_t>((word & ~(15 << shift)) | index << shift);
  }
};

TEST_F(SwGoldenTest, gouraud_square) {
  gouraud_square();
  EXPECT_EQ(px(0, 0), kRed);
  // Row 0 spans red at x 0 to green at x 32: at x 16, 31 + trunc(0.5 * -31)
  // = 16 red and trunc(0.5 * 31) = 15 green.
  EXPECT_EQ(px(16, 0), rgb(16, 15, 0));
  EXPECT_EQ(px(8, 0), rgb(31 - 7, 7, 0));  // trunc(0.25 * 31) = 7
  // Column 0 runs the long edge from red to blue: on row 16 half way.
  EXPECT_EQ(px(0, 16), rgb(16, 0, 15));
  check_golden("sw_gouraud");
}

TEST_F(SwGoldenTest, textured_square) {
  // 4-bit 16x16 texture: diagonal bands of indices 0..3 and a cross of index
  // 5; index 0 is transparent (CLUT entry 0x0000) and shows the background.
  const uint16_t clut[16] = {0x0000, kRed, kGreen, kBlue, kWhite, rgb(31, 31, 0)};
  for (int i = 0; i < 16; ++i) px(i, kClutY) = clut[i];
  auto index = [](int u, int v) { return (u == 7 || v == 7) ? 5 : ((u + v) / 4) & 3; };
  for (int v = 0; v < 16; ++v)
    for (int u = 0; u < 16; ++u) set_texel4(u, v, index(u, v));
  SW_BACKEND.fill_rect(0, 0, kSize, kSize, rgb(4, 8, 12));
  SW_BACKEND.set_color_modulation(0xFF, 0x80, 0x40, 0);  // factors 31, 16, 8
  SW_BACKEND.draw_textured_triangle(0, 0, 0, 0, kSize, 0, 16, 0, 0, kSize, 0, 16, 0, kClutY,
                                    kPage4);
  SW_BACKEND.draw_textured_triangle(kSize, 0, 16, 0, kSize, kSize, 16, 16, 0, kSize, 0, 16, 0,
                                    kClutY, kPage4);
  // The texture is magnified twice: pixel (x, y) has u = x/2, v = y/2. At odd
  // x and y that is a half texel from any rounding, so texel (x >> 1, y >> 1).
  for (int y = 1; y < kSize; y += 2) {
    for (int x = 1; x < kSize; x += 2) {
      const uint16_t t = clut[index(x >> 1, y >> 1)];
      const uint16_t expect =
          t == 0 ? rgb(4, 8, 12)
                 : rgb(modulate_channel(t & 31, 31), modulate_channel((t >> 5) & 31, 16),
                       modulate_channel((t >> 10) & 31, 8));
      ASSERT_EQ(px(x, y), expect) << x << "," << y;
    }
  }
  check_golden("sw_textured");
}

TEST_F(SwGoldenTest, semi_transparent_quadrants) {
  gouraud_square();
  const std::vector<uint16_t> back(vram_.begin(), vram_.begin() + kSize * 1024);
  // One 10x10 rectangle of (20, 10, 5) in each quadrant, modes 0 to 3.
  const uint16_t front = rgb(20, 10, 5);
  auto rect_mode = [](int x, int y) {  // mode of the rectangle at (x, y), or -1
    for (int mode = 0; mode < 4; ++mode) {
      const int x0 = 3 + (mode & 1) * 16, y0 = 3 + (mode >> 1) * 16;
      if (x >= x0 && x < x0 + 10 && y >= y0 && y < y0 + 10) return mode;
    }
    return -1;
  };
  for (int mode = 0; mode < 4; ++mode) {
    SW_BACKEND.set_semi_transparency(1, mode);
    SW_BACKEND.draw_flat_rect(3 + (mode & 1) * 16, 3 + (mode >> 1) * 16, 10, 10, front);
  }
  // An 8x8 15-bit checker in the middle, mode 1: texels with bit 15 add, the
  // others are drawn opaque. Its corners overlap the rectangles.
  for (int v = 0; v < 8; ++v)
    for (int u = 0; u < 8; ++u)
      px(512 + u, v) = static_cast<uint16_t>(((u + v) & 1 ? 0x8000 : 0) | rgb(10, 20, 31));
  SW_BACKEND.set_semi_transparency(1, 1);
  SW_BACKEND.draw_textured_rect(12, 12, 8, 8, 0, 0, 0, 0, kPage15);

  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      uint16_t expect = back[static_cast<size_t>(y) * 1024 + x];
      const int mode = rect_mode(x, y);
      if (mode >= 0) expect = blend_pixels(expect, front, mode);
      if (x >= 12 && x < 20 && y >= 12 && y < 20) {
        const uint16_t t = px(512 + x - 12, y - 12);
        expect = (t & 0x8000) ? blend_pixels(expect, static_cast<uint16_t>(t & 0x7FFF), 1)
                              : static_cast<uint16_t>(t & 0x7FFF);
      }
      ASSERT_EQ(px(x, y), expect) << x << "," << y;
    }
  }
  // Last, a subtracting Gouraud triangle across the lower half (golden only).
  SW_BACKEND.set_semi_transparency(1, 2);
  SW_BACKEND.draw_gouraud_triangle(4, 26, rgb(8, 8, 8), 28, 20, rgb(0, 16, 0), 16, 31,
                                   rgb(16, 0, 16));
  check_golden("sw_semi_transparent");
}

TEST_F(SwGoldenTest, filtered_magnification) {
  // 4x4 texture stretched over 32x32 with the bilinear filter.
  const uint16_t tex[4][4] = {{kRed, kGreen, kBlue, kWhite},
                              {kBlue, kWhite, kRed, kGreen},
                              {kGreen, kRed, kWhite, kBlue},
                              {kWhite, kBlue, kGreen, kRed}};
  for (int v = 0; v < 4; ++v)
    for (int u = 0; u < 4; ++u) px(512 + u, v) = tex[v][u];
  SW_BACKEND.set_texture_filter(1);
  SW_BACKEND.draw_textured_rect_scaled(0, 0, kSize, kSize, 0, 0, 4, 4, 0, 0, kPage15);
  // Pixel (4, 4) samples at 4/8 + 0.484375 = 0.984375: fu = fv = 252, so
  // weights 132*132 (red), 124*132 (green), 132*124 (blue), 124*124 (white):
  // each channel 32800*31/65536 or 31744*31/65536, truncated to 15.
  EXPECT_EQ(px(4, 4), rgb(15, 15, 15));
  // Pixel (0, 0): its neighbours at u, v = 255 are clamped to texel 0.
  EXPECT_EQ(px(0, 0), kRed);
  // Pixel (12, 0) samples at u 1.984375, v 0.484375: fu 252 toward u 2, fv
  // 124 toward v -1 (clamped to row 0): green and blue share the weight
  // 132*256 : 124*256 on both rows.
  EXPECT_EQ(px(12, 0), rgb(0, 31 * 132 / 256, 31 * 124 / 256));
  check_golden("sw_filtered");
}

}  // namespace
