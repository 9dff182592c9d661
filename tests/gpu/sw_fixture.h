// Fixture of the software back end's tests: a private VRAM bound to a freshly
// reset back end, and helpers to read pixels and coverage out of it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "psx-runtime/gpu/gpu.h"
#include "psx-runtime/gpu/sw_internal.h"

namespace sw_test {

class SwTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vram_.assign(GPU_VRAM_WIDTH * GPU_VRAM_HEIGHT, 0);
    sw_core::sw_renderer_reset();
    gpu_vram_dirty_reset();
    SW_BACKEND.init(vram_.data());
  }
  void TearDown() override {
    sw_core::sw_renderer_reset();
    gpu_vram_dirty_reset();
  }

  uint16_t& px(int x, int y) { return vram_[static_cast<size_t>(y) * GPU_VRAM_WIDTH + x]; }

  // The w x h region at (x, y) as rows of '#' (pixel non-zero) and '.'.
  std::string art(int x, int y, int w, int h) {
    std::string out;
    for (int j = 0; j < h; ++j) {
      for (int i = 0; i < w; ++i) out += px(x + i, y + j) ? '#' : '.';
      out += '\n';
    }
    return out;
  }

  std::vector<uint16_t> vram_;
};

// A 15-bit colour from 5-bit channels.
constexpr uint16_t rgb(int r, int g, int b) { return static_cast<uint16_t>(r | g << 5 | b << 10); }

}  // namespace sw_test
