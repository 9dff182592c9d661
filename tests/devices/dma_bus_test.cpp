// The controller installed on the core: guest stores of every width reach
// its registers through the memory bus, and completions land on the cycle
// the device service reaches them.
#include "psx-runtime/core/psx_runtime.h"
#include "tests/devices/dma_fixture.h"

namespace dmatest {
namespace {

class DmaOnTheBus : public DmaTest {
 protected:
  void SetUp() override {
    DmaTest::SetUp();
    dma_install();
    DmaDeviceHooks* h = dma_device_hooks();
    h->gpu_write_gp0 = [](uint32_t w) { g_peers.add("gp0", w); };  // instead of the GPU
    psx_devices_service_to_now();
  }
  void TearDown() override {
    memory_bus_set_hooks(nullptr);
    psx_devices_set_hooks(nullptr);
    DmaTest::TearDown();
  }
  // Guest time moves by n cycles and the devices are brought up to it.
  void run_cycles(uint32_t n) {
    psx_cycle_count += n;
    psx_devices_service_to_now();
  }
};

TEST_F(DmaOnTheBus, GuestStoresReachTheRegistersInEveryWidth) {
  psx_write_word(0xBF8010F0u, 0x0FFFFFFFu);
  psx_write_half(0xBF8010A6u, 0x0001);  // BCR 2, BA = 1 (high half)
  psx_write_half(0xBF8010A4u, 0x0003);  // BS = 3
  EXPECT_EQ(psx_read_word(0xBF8010A4u), 0x00010003u);
  EXPECT_EQ(psx_read_half(0xBF8010A6u), 0x0001u);
  EXPECT_EQ(psx_read_byte(0xBF8010F3u), 0x0Fu);
  psx_write_word(0xBF8010A0u, 0x8000);     // MADR 2
  psx_write_byte(0xBF8010A8u, 0x01);       // CHCR 2 low byte: from RAM, no start
  EXPECT_TRUE(g_peers.gp0_words().empty());
  psx_write_byte(0xBF8010ABu, 0x01);       // top byte: start (mode 0, BS words)
  EXPECT_EQ(g_peers.gp0_words().size(), 3u);
  EXPECT_EQ(psx_read_word(0xBF8010A0u), 0x800Cu);
}

TEST_F(DmaOnTheBus, GpuBlockCompletionRaisesLine3OnItsCycle) {
  psx_write_word(0xBF8010F0u, 0x0FFFFFFFu);
  psx_write_word(0xBF8010F4u, 0x00840000u);
  psx_write_word(0xBF8010A0u, 0x8000);
  psx_write_word(0xBF8010A4u, 100);
  psx_write_word(0xBF8010A8u, kStart | kFromRam);
  EXPECT_EQ(dma_cycles_to_irq(i_mask | 8u), 100u);
  run_cycles(99);
  EXPECT_EQ(i_stat & 8u, 0u);
  run_cycles(1);
  EXPECT_NE(i_stat & 8u, 0u);
  EXPECT_EQ(psx_read_word(0xBF8010F4u), 0x84840000u);
}

TEST_F(DmaOnTheBus, ListWordsMovePacedByGuestTime) {
  psx_write_word(0xBF8010F0u, 0x0FFFFFFFu);
  poke(0x100, 0x02FFFFFFu);
  poke(0x104, 0xAB);
  poke(0x108, 0xCD);
  psx_write_word(0xBF8010A0u, 0x100);
  psx_write_word(0xBF8010A8u, kStart | kFromRam | kMode2);
  run_cycles(2);
  EXPECT_EQ(g_peers.gp0_words(), (std::vector<uint32_t>{0xAB}));
  run_cycles(1);
  EXPECT_EQ(g_peers.gp0_words(), (std::vector<uint32_t>{0xAB, 0xCD}));
  EXPECT_EQ(psx_read_word(0xBF8010A8u) & kStart, 0u);
}

}  // namespace
}  // namespace dmatest
