// What the demo's end-to-end tests and benchmarks share: the harness
// options of a demo run (the test BIOS, its EXE slot empty, booting the
// demo's disc, with the GPU, DMA, MDEC, SPU, SIO and CD-ROM drive in place;
// the including target defines VOR_E2E_BIOS, VOR_E2E_EXE and the disc image
// it passes), the demo's 320 x 240 display area and the FNV-1a sums the
// tests compare.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "psx-runtime/gpu/gpu.h"
#include "tests/e2e/harness.h"

namespace vor_e2e {

inline HarnessOptions demo_machine(const char* disc_path) {
  HarnessOptions o;
  o.bios_path = VOR_E2E_BIOS;  // empty EXE slot: the game comes from the disc
  o.exe_path = VOR_E2E_EXE;    // the code image the generated units were made from
  o.with_cdrom = true;
  o.disc_path = disc_path;
  o.with_gpu = o.with_dma = o.with_mdec = o.with_spu = o.with_sio = true;
  return o;
}

// The entry PC of the demo's boot executable (PS-X EXE header, offset 0x10).
inline uint32_t demo_entry_pc() {
  FILE* f = std::fopen(VOR_E2E_EXE, "rb");
  uint8_t head[0x14] = {};
  if (f) {
    if (std::fread(head, 1, sizeof head, f) != sizeof head) head[0x10] = 0;
    std::fclose(f);
  }
  return (uint32_t)head[0x10] | (uint32_t)head[0x11] << 8 | (uint32_t)head[0x12] << 16 | (uint32_t)head[0x13] << 24;
}

constexpr int kDemoW = 320, kDemoH = 240;

// The displayed 320 x 240 halfwords of vram (the GPU's own or a read-back).
inline std::vector<uint16_t> display_area(const uint16_t* vram) {
  GpuDisplayInfo info;
  gpu_get_display_info(&info);
  std::vector<uint16_t> px;
  px.reserve(kDemoW * kDemoH);
  for (int y = 0; y < kDemoH; y++)
    for (int x = 0; x < kDemoW; x++)
      px.push_back(vram[((info.display_y + y) & 511) * GPU_VRAM_WIDTH + ((info.display_x + x) & 1023)]);
  return px;
}

constexpr uint64_t kFnvBasis = 0xCBF29CE484222325ull;
inline uint64_t fnv1a(uint64_t h, const void* data, size_t n) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * 0x100000001B3ull;
  return h;
}

// A golden file's lines without blank and comment ("#") lines.
inline std::vector<std::string> golden_lines(const std::string& path) {
  std::ifstream f(path);
  std::vector<std::string> lines;
  for (std::string l; std::getline(f, l);)
    if (!l.empty() && l[0] != '#') lines.push_back(l);
  return lines;
}

// A sum as the goldens write it: 16 lower-case hexadecimal digits.
inline std::string hex64(uint64_t v) {
  char b[20];
  std::snprintf(b, sizeof b, "%016llx", (unsigned long long)v);
  return b;
}

}  // namespace vor_e2e
