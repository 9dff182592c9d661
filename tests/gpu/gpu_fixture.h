// Test fixture of the GPU: recording fakes of the outside services (interrupt
// raise, fatal stop, mod and memory-card hooks, netplay) and a recording
// renderer back end that forwards VRAM access to the software back end.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "psx-runtime/gpu/gpu.h"

namespace gpu_test {

struct Recorder {
  std::vector<std::string> events;  // outside calls in order
  std::vector<std::string> draws;   // back-end drawing calls
  std::vector<std::string> state;   // back-end state calls before primitives (semi,
                                    // modulation, precise, perspective)
  std::vector<std::string> wide;    // native-wide target calls (configure, target, disable)
  std::string last_halt;
  int netplay = 0;
  int clear_reveal = 0;  // answer of the widescreen clear-reveal test
  int halts = 0;
};

Recorder& rec();

// A GP0 vertex word: 11-bit signed x in the low half, y in the high half.
inline uint32_t vertex(int x, int y) {
  return (static_cast<uint32_t>(y) & 0x7FF) << 16 | (static_cast<uint32_t>(x) & 0x7FF);
}

// Words to the GP0 port in order.
inline void gp0(std::initializer_list<uint32_t> words) {
  for (uint32_t w : words) gpu_write_gp0(w);
}

// Uploads w x h pixels at (x, y) through GP0(A0h); pixels row by row.
void upload(int x, int y, int w, int h, const std::vector<uint16_t>& pixels);

// The record as bytes.
std::vector<uint8_t> snapshot();

// The outside services the fixture installs, for tests that add to them.
GpuHooks fixture_hooks();

class GpuTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Routes drawing through the recording back end (selected as "opengl").
  void use_recording_backend();
};

}  // namespace gpu_test
