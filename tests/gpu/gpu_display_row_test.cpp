// The row scan-out gives exactly what the per-pixel conversion gives, for
// 15-bit displays under every screen-colour model, for 24-bit displays and
// for display areas that wrap at the right edge of VRAM.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "psx-runtime/gpu/gpu.h"

namespace {

TEST(GpuDisplayRow, rows_equal_the_per_pixel_conversion) {
  struct Case {
    uint32_t mode;        // GP1(08h) display mode
    uint32_t area;        // GP1(05h) display area start
    int32_t screen_kind;  // screen-colour model
  } cases[] = {
      {0x08000001u, 0x05000000u, 0},
      {0x08000001u, 0x05000000u, 1},
      {0x08000001u, 0x05000000u, 2},
      {0x08000001u, 0x05000000u, 3},
      {0x08000001u, 0x05000000u | (10u << 10) | 900u, 0},  // wraps at x = 1024
      {0x08000011u, 0x05000000u | 300u, 0},                // 24-bit
  };
  std::mt19937 rng(7);
  for (const Case& c : cases) {
    gpu_init();
    gpu_set_screen_kind(c.screen_kind);
    uint16_t* vram = gpu_get_vram();
    for (uint32_t i = 0; i < GPU_VRAM_WIDTH * GPU_VRAM_HEIGHT; i++) vram[i] = (uint16_t)rng();
    for (uint32_t word : {c.mode, c.area, 0x06C60260u, 0x07040010u, 0x03000000u}) gpu_write_gp1(word);
    GpuDisplayInfo info{};
    gpu_get_display_info(&info);
    ASSERT_GT(info.width, 0u);
    std::vector<uint32_t> row(info.width);
    for (uint32_t y = 0; y < info.height; y += 37) {
      gpu_display_row_argb(&info, y, row.data(), info.width);
      for (uint32_t x = 0; x < info.width; x++)
        ASSERT_EQ(row[x], gpu_display_pixel_argb(&info, x, y)) << "mode " << std::hex << c.mode << " kind "
                                                              << c.screen_kind << " at " << std::dec << x << "," << y;
    }
  }
  gpu_set_screen_kind(0);
}

}  // namespace
