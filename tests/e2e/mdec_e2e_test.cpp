// The MDEC program end to end: the clip it decodes through DMA channels 0
// and 1 and uploads to VRAM shows, pixel for pixel, what the decoder gives
// for the same clip fed directly; compiled and interpreted runs agree, and
// the decoder reports a video as playing right after.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "mailbox.h"
#include "mdec_clip.h"
#include "psx-runtime/core/memory_internal.h"
#include "psx-runtime/core/scheduler.h"
#include "psx-runtime/devices/dma.h"
#include "psx-runtime/devices/mdec.h"
#include "psx-runtime/gpu/gpu.h"
#include "tests/e2e/harness.h"

namespace {

constexpr uint32_t kData = 0x1F801820;

vor_e2e::HarnessOptions mdec_options() {
  vor_e2e::HarnessOptions o;
  o.bios_path = VOR_E2E_BIOS;
  o.exe_path = VOR_E2E_EXE;
  o.with_gpu = true;
  o.with_dma = true;
  o.with_mdec = true;
  return o;
}

uint32_t mailbox(int i) { return vor_e2e::read_word(MAILBOX_ADDR + 4u * (uint32_t)i); }

// Each frame's pixels as the decoder gives them when fed through its port.
std::vector<std::vector<uint16_t>> expected_frames() {
  mdec_init();
  mdec_write(kData, 0x40000001);
  for (uint32_t t = 0; t < 2; t++)
    for (uint32_t i = 0; i < 64; i += 4)
      mdec_write(kData, mdec_clip_quant(t, i) | mdec_clip_quant(t, i + 1) << 8 | mdec_clip_quant(t, i + 2) << 16 |
                            mdec_clip_quant(t, i + 3) << 24);
  mdec_write(kData, 0x60000000);
  for (uint32_t i = 0; i < 64; i += 2) mdec_write(kData, mdec_clip_idct[i] | (uint32_t)mdec_clip_idct[i + 1] << 16);
  std::vector<std::vector<uint16_t>> frames;
  for (uint32_t f = 0; f < MDEC_CLIP_FRAMES; f++) {
    unsigned short h[MDEC_CLIP_MAX_HALFWORDS];
    const uint32_t count = mdec_clip_frame(f, h);
    mdec_write(kData, 0x38000000 | count / 2);
    for (uint32_t i = 0; i < count; i += 2) mdec_write(kData, h[i] | (uint32_t)h[i + 1] << 16);
    std::vector<uint16_t> px;
    while (mdec_dma_read_ready()) {
      const uint32_t w = mdec_dma_read_word();
      px.push_back((uint16_t)w);
      px.push_back((uint16_t)(w >> 16));
    }
    frames.push_back(px);
  }
  return frames;
}

// Frame f's pixels read from VRAM in decode order (macroblock by macroblock,
// each row by row).
std::vector<uint16_t> vram_frame(uint32_t f) {
  const uint16_t* vram = gpu_get_vram();
  std::vector<uint16_t> px;
  for (uint32_t m = 0; m < MDEC_CLIP_MACROBLOCKS; m++)
    for (uint32_t y = 0; y < 16; y++)
      for (uint32_t x = 0; x < 16; x++)
        px.push_back(vram[(MDEC_CLIP_VRAM_Y + 16 * (m / 2) + y) * GPU_VRAM_WIDTH + MDEC_CLIP_VRAM_X(f) + 16 * (m % 2) + x]);
  return px;
}

TEST(E2E_mdec_clip, FramesInVramAreTheDecodedClipCompiledAndInterpreted) {
  const std::vector<std::vector<uint16_t>> want = expected_frames();
  ASSERT_EQ(want.size(), (size_t)MDEC_CLIP_FRAMES);
  for (bool interpreted : {false, true}) {
    SCOPED_TRACE(interpreted ? "interpreted" : "compiled");
    vor_e2e::HarnessOptions o = mdec_options();
    o.force_interp = interpreted;
    const vor_e2e::HarnessResult r = vor_e2e::run(o);
    ASSERT_EQ(r.init_error, 0);
    ASSERT_EQ(mailbox(2), (uint32_t)MB_DONE);
    EXPECT_EQ(mailbox(4), 0u) << "first failed check " << mailbox(5);
    for (uint32_t f = 0; f < MDEC_CLIP_FRAMES; f++) {
      ASSERT_EQ(want[f].size(), 256u * MDEC_CLIP_MACROBLOCKS);
      EXPECT_EQ(vram_frame(f), want[f]) << "frame " << f;
    }
    EXPECT_TRUE(mdec_recently_active(30));  // a video counts as playing
    EXPECT_EQ(mdec_get_decode_count() > 0, true);
  }
}

// The DMA sections the controller writes while the program polls the
// channels of a clip streaming through channels 0 and 1 (the devices are
// brought up to the poll's cycle first): every one of them is taken back by
// the section reader, whose bounds on transfer lengths and credit are
// therefore met by the machine's own mid-transfer states.
std::vector<std::array<uint8_t, DMA_SNAPSHOT_BYTES>> s_mid_transfer;
uint32_t (*s_dma_read)(uint32_t address);

uint32_t dma_read_keeping_the_section(uint32_t address) {
  std::array<uint8_t, DMA_SNAPSHOT_BYTES> section;
  dma_snapshot_write(section.data());
  const bool mdec_busy = section[92] || section[110];  // the two MDEC transfers' active bytes
  if (mdec_busy && s_mid_transfer.size() < 50000) s_mid_transfer.push_back(section);
  return s_dma_read(address);
}

// At the first poll of an interrupt check (the BIOS still booting) the bus's
// DMA reads are tapped.
void tap_dma_reads(CPUState*, uint32_t) {
  MemoryBusHooks* bus = memory_bus_hooks();
  if (bus->dma_read == dma_read_keeping_the_section) return;
  s_dma_read = bus->dma_read;
  bus->dma_read = dma_read_keeping_the_section;
}

TEST(E2E_mdec_clip, TheControllersMidTransferDmaSectionsAreAllTakenBack) {
  s_mid_transfer.clear();
  PsxExecHooks hooks{};
  hooks.savestate_poll = tap_dma_reads;
  vor_e2e::HarnessOptions o = mdec_options();
  o.exec_hooks = &hooks;
  const vor_e2e::HarnessResult r = vor_e2e::run(o);
  ASSERT_EQ(r.init_error, 0);
  ASSERT_EQ(mailbox(2), (uint32_t)MB_DONE);
  ASSERT_GT(s_mid_transfer.size(), 100u);
  size_t refused = 0;
  for (const auto& section : s_mid_transfer) {
    dma_init();
    if (dma_snapshot_read(section.data(), DMA_SNAPSHOT_BYTES) != 1) refused++;
  }
  EXPECT_EQ(refused, 0u) << "of " << s_mid_transfer.size();
}

}  // namespace
