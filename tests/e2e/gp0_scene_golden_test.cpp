// The GP0 scene program drawn by the software rasteriser: its 320x240 screen
// area in VRAM, saved as PNG, equals the checked-in golden image, compiled
// and interpreted alike. The rasteriser's unit tests vouch for its pixels;
// this golden catches any change in what the whole path draws.
// VOR_UPDATE_GOLDENS=1 rewrites the image instead of comparing. At scale 2
// the high-resolution copy of what the fill, the upload, the copy and the
// rectangles left holds each VRAM pixel as a 2x2 block.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include "gp0_scene.h"
#include "mailbox.h"
#include "psx-runtime/gpu/gpu.h"
#include "psx-runtime/gpu/sw_internal.h"
#include "stb_image.h"
#include "stb_image_write.h"
#include "tests/e2e/harness.h"

namespace {

// The screen area as RGBA, each 5-bit channel widened by repeating its top bits.
std::vector<uint8_t> screen_rgba() {
  const uint16_t* vram = gpu_get_vram();
  std::vector<uint8_t> rgba;
  auto widen = [](uint32_t c5) { return static_cast<uint8_t>(c5 << 3 | c5 >> 2); };
  for (int y = 0; y < GP0_SCENE_H; y++)
    for (int x = 0; x < GP0_SCENE_W; x++) {
      const uint16_t p = vram[y * GPU_VRAM_WIDTH + x];
      rgba.insert(rgba.end(), {widen(p & 31), widen(p >> 5 & 31), widen(p >> 10 & 31), 255});
    }
  return rgba;
}

std::vector<uint8_t> draw(bool interpreted) {
  vor_e2e::HarnessOptions o;
  o.bios_path = VOR_E2E_BIOS;
  o.exe_path = VOR_E2E_EXE;
  o.with_gpu = true;
  o.force_interp = interpreted;
  const vor_e2e::HarnessResult r = vor_e2e::run(o);
  EXPECT_EQ(r.init_error, 0);
  EXPECT_EQ(vor_e2e::read_word(MAILBOX_ADDR + 8), (uint32_t)MB_DONE);
  return screen_rgba();
}

TEST(E2E_gp0_scene_golden, ScreenEqualsTheGoldenImageCompiledAndInterpreted) {
  const std::vector<uint8_t> compiled = draw(false);
  const std::vector<uint8_t> interpreted = draw(true);
  EXPECT_EQ(compiled, interpreted);
  const std::string path = std::string(VOR_SOURCE_DIR) + "/tests/e2e/golden/gp0_scene.png";
  const char* update = std::getenv("VOR_UPDATE_GOLDENS");
  if (update && update[0] == '1') {
    ASSERT_NE(stbi_write_png(path.c_str(), GP0_SCENE_W, GP0_SCENE_H, 4, compiled.data(), GP0_SCENE_W * 4), 0);
  }
  int w = 0, h = 0, n = 0;
  stbi_uc* golden = stbi_load(path.c_str(), &w, &h, &n, 4);
  ASSERT_NE(golden, nullptr) << path;
  ASSERT_EQ(w, GP0_SCENE_W);
  ASSERT_EQ(h, GP0_SCENE_H);
  const std::vector<uint8_t> want(golden, golden + compiled.size());
  stbi_image_free(golden);
  size_t differing = 0;
  for (size_t i = 0; i < want.size(); i++) differing += want[i] != compiled[i];
  EXPECT_EQ(differing, 0u);
}

TEST(E2E_gp0_scene_golden, AtScale2EveryBlockOfFillsCopiesUploadsAndRectanglesEqualsItsPixel) {
  gr_set_scale(2);
  ASSERT_EQ(gr_scale(), 2);
  draw(false);
  const uint16_t* vram = gpu_get_vram();
  const sw_core::SwTargets& t = sw_core::s_tg;
  ASSERT_NE(t.hr, nullptr);
  // x, y, w, h of what the scene's fill, upload, copy and rectangles left
  // untouched by its triangles and lines.
  const int areas[][4] = {{320, 0, 8, 8},     {320, 8, 8, 8},    {300, 210, 20, 30}, {20, 100, 8, 8},
                          {120, 100, 20, 20}, {160, 100, 30, 10}, {200, 100, 8, 8},  {210, 100, 1, 1},
                          {220, 100, 8, 8},   {230, 100, 8, 8},  {240, 100, 16, 16}, {260, 100, 16, 16}};
  int differing = 0, lit = 0;
  for (const auto& a : areas)
    for (int y = a[1]; y < a[1] + a[3]; y++)
      for (int x = a[0]; x < a[0] + a[2]; x++) {
        const uint16_t p = vram[y * GPU_VRAM_WIDTH + x];
        lit += p != 0;
        for (int j = 0; j < 2; j++)
          for (int i = 0; i < 2; i++) differing += t.hr[(size_t)(2 * y + j) * t.hr_w + 2 * x + i] != p;
      }
  EXPECT_GT(lit, 1500);
  EXPECT_EQ(differing, 0);
  gr_set_scale(1);
}

}  // namespace
