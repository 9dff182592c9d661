// The DMA program end to end: the scene it draws through an ordering table
// sent by DMA channel 2 reaches GP0 word for word as its CPU-store drawing
// did, and leaves VRAM as the CPU-store drawing left it, compiled and
// interpreted alike.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "dma_scene.h"
#include "mailbox.h"
#include "psx-runtime/gpu/gpu.h"
#include "tests/e2e/harness.h"

namespace {

constexpr uint32_t kCpuCopy = 0x80120000;  // the program's read-back of its CPU-store drawing

vor_e2e::HarnessOptions dma_options() {
  vor_e2e::HarnessOptions o;
  o.bios_path = VOR_E2E_BIOS;
  o.exe_path = VOR_E2E_EXE;
  o.with_gpu = true;
  o.with_dma = true;
  return o;
}

uint32_t mailbox(int i) { return vor_e2e::read_word(MAILBOX_ADDR + 4u * (uint32_t)i); }

// The scene's VRAM region, two pixels a word as GPUREAD gives them.
std::vector<uint32_t> vram_region() {
  const uint16_t* vram = gpu_get_vram();
  std::vector<uint32_t> out;
  for (int y = 0; y < DMA_SCENE_H; y++)
    for (int x = 0; x < DMA_SCENE_W; x += 2) {
      const uint16_t* p = vram + (DMA_SCENE_Y + y) * GPU_VRAM_WIDTH + DMA_SCENE_X + x;
      out.push_back(p[0] | (uint32_t)p[1] << 16);
    }
  return out;
}

std::vector<uint32_t> cpu_copy() {
  std::vector<uint32_t> out;
  for (uint32_t w = 0; w < DMA_SCENE_REGION_WORDS; w++) out.push_back(vor_e2e::read_word(kCpuCopy + 4 * w));
  return out;
}

TEST(E2E_dma_ot_scene, ListWordsReachGp0InTheOrderOfTheCpuStores) {
  vor_e2e::HarnessOptions o = dma_options();
  o.record_gp0 = true;
  const vor_e2e::HarnessResult r = vor_e2e::run(o);
  ASSERT_EQ(r.init_error, 0);
  ASSERT_EQ(mailbox(2), (uint32_t)MB_DONE);
  EXPECT_EQ(mailbox(4), 0u) << "first failed check " << mailbox(5) << ", differing words " << mailbox(MB_RESULTS);

  static const uint32_t scene[] = DMA_SCENE_WORDS;
  const uint32_t region_yx = (DMA_SCENE_Y << 16) | DMA_SCENE_X, region_hw = (DMA_SCENE_H << 16) | DMA_SCENE_W;
  std::vector<uint32_t> want(std::begin(scene), std::end(scene));  // by CPU stores
  want.insert(want.end(), {0xC0000000u, region_yx, region_hw});    // read back
  want.insert(want.end(), {0x02FFFFFFu, region_yx, region_hw});    // region cleared
  want.insert(want.end(), std::begin(scene), std::end(scene));     // through the ordering table
  want.insert(want.end(), {0xC0000000u, region_yx, region_hw});
  EXPECT_EQ(vor_e2e::gp0_words(), want);
}

TEST(E2E_dma_ot_scene, VramEqualsTheCpuStoreDrawingCompiledAndInterpreted) {
  const vor_e2e::HarnessResult compiled = vor_e2e::run(dma_options());
  ASSERT_EQ(compiled.init_error, 0);
  ASSERT_EQ(mailbox(2), (uint32_t)MB_DONE);
  EXPECT_EQ(mailbox(4), 0u) << "first failed check " << mailbox(5);
  const std::vector<uint32_t> drawn = vram_region();
  EXPECT_EQ(drawn, cpu_copy());
  std::vector<uint16_t> vram_compiled(gpu_get_vram(), gpu_get_vram() + GPU_VRAM_WIDTH * GPU_VRAM_HEIGHT);

  vor_e2e::HarnessOptions o = dma_options();
  o.force_interp = true;
  const vor_e2e::HarnessResult interpreted = vor_e2e::run(o);
  ASSERT_EQ(interpreted.init_error, 0);
  ASSERT_EQ(mailbox(2), (uint32_t)MB_DONE);
  EXPECT_EQ(mailbox(4), 0u) << "first failed check " << mailbox(5);
  EXPECT_EQ(vram_region(), cpu_copy());
  EXPECT_EQ(std::memcmp(vram_compiled.data(), gpu_get_vram(), vram_compiled.size() * 2), 0);
  EXPECT_EQ(compiled.cycles, interpreted.cycles);
}

}  // namespace
