// DMA snapshot section: a round trip in the middle of a walk, pending
// completions and asynchronous transfers continues exactly as the original;
// wrong lengths and impossible walk fields are refused with nothing changed.
#include <array>
#include <cstring>

#include "tests/devices/dma_fixture.h"

namespace dmatest {
namespace {

using Section = std::array<uint8_t, DMA_SNAPSHOT_BYTES>;

Section take() {
  Section s{};
  dma_snapshot_write(s.data());
  return s;
}

class DmaSnapshot : public DmaTest {
 protected:
  // A walk three cycles in, a pending SPU completion, an MDEC output transfer
  // with credit and a CD-ROM transfer with words left.
  void busy_machine() {
    enable_all();
    dma_write(kDicr, 0x00FF0000u | 0x00800000u);
    poke(0x100, 0x02000200u);
    poke(0x104, 0xA1);
    poke(0x108, 0xA2);
    poke(0x200, 0x03FFFFFFu);
    poke(0x204, 0xB1);
    poke(0x208, 0xB2);
    poke(0x20C, 0xB3);
    dma_write(madr(2), 0x100);
    dma_write(chcr(2), kStart | kFromRam | kMode2);
    dma_write(madr(4), 0x9000);
    dma_write(bcr(4), 8);
    dma_write(chcr(4), kStart | kFromRam);
    dma_write(madr(1), 0xB000);
    dma_write(bcr(1), 4);
    dma_write(chcr(1), kStart);
    for (uint32_t i = 0; i < 3; i++) g_peers.sector.push_back(0xCD00 + i);
    dma_write(madr(3), 0x10000);
    dma_write(bcr(3), 8);
    dma_write(chcr(3), kStart);
    advance(3);
  }
};

TEST_F(DmaSnapshot, SectionIs253Bytes) {
  EXPECT_EQ(dma_snapshot_bytes(), 253u);
  dma_snapshot_write(nullptr);  // does nothing
}

TEST_F(DmaSnapshot, RoundTripReproducesEveryFieldAndTheRestOfTheWalk) {
  busy_machine();
  const Section saved = take();
  const uint64_t now = g_peers.now;
  advance(400);
  const std::vector<Call> original(g_peers.calls.begin(), g_peers.calls.end());

  // A fresh controller restored from the section goes on the same way.
  dma_init();
  g_peers = Peers{};
  g_peers.now = now;
  for (uint32_t i = 0; i < 3; i++) g_peers.sector.push_back(0xCD00 + i);
  g_peers.sector_pos = 3;
  ASSERT_EQ(dma_snapshot_read(saved.data(), (int32_t)saved.size()), 1);
  EXPECT_EQ(take(), saved);
  ASSERT_GE(g_peers.calls.size(), 3u);
  EXPECT_EQ(g_peers.calls[0].what, "begin");
  EXPECT_EQ(g_peers.calls[1], (Call{"prepass", 0x100, 0, now}));
  EXPECT_EQ(g_peers.calls[2], (Call{"rank", (uint32_t)-1, 0, now}));
  g_peers.calls.clear();
  advance(400);
  std::vector<Call> tail;
  for (const Call& c : original)
    if (c.cycle > now) tail.push_back(c);
  EXPECT_EQ(g_peers.calls, tail);
  EXPECT_EQ(dma_read(chcr(2)) & kStart, 0u);
  EXPECT_EQ(dma_read(chcr(4)) & kStart, 0u);
  EXPECT_EQ(dma_read(chcr(1)) & kStart, 0u);
}

TEST_F(DmaSnapshot, FieldsSitAtTheirOffsets) {
  busy_machine();
  const Section s = take();
  auto u32 = [&s](size_t off) { return psx_snap_get32(s.data() + off); };
  EXPECT_EQ(u32(0 * 12 + 0), dma_read(madr(0)));
  EXPECT_EQ(u32(3 * 12 + 4), 8u);                      // BCR 3
  EXPECT_EQ(u32(84), 0x0FFFFFFFu);                     // DPCR
  EXPECT_EQ(u32(88), 0x00FF0000u | 0x00800000u);       // DICR as stored
  EXPECT_EQ(s[110], 1u);                               // MDEC output active
  EXPECT_EQ(u32(110 + 2), 4u);                         // its total
  EXPECT_EQ(s[128], 1u);                               // CD-ROM active
  EXPECT_EQ(u32(128 + 18 - 4), 0x10000u);              // its start address
  EXPECT_EQ(s[146], 1u);                               // walk active
  EXPECT_EQ(u32(146 + 4), 0x100u);                     // head
  EXPECT_EQ(u32(146 + 4 + 4 * 7), 0x40000u);           // node cap
  EXPECT_EQ(s[190 + 4 * 9], 1u);                       // channel 4 pending
  EXPECT_EQ(u32(190 + 4 * 9 + 1), 8u);                 // its words
  EXPECT_EQ(u32(190 + 4 * 9 + 5), 8u * 48 - 3);        // cycles left
}

struct Refusal {
  const char* name;
  int32_t length;
  size_t offset;  // byte changed in a good section (0 with value 0: unchanged)
  uint8_t value;
};

class DmaSnapshotRefusals : public DmaSnapshot, public ::testing::WithParamInterface<Refusal> {};

TEST_P(DmaSnapshotRefusals, LeaveEverythingAsItWas) {
  busy_machine();
  const Section before = take();
  const size_t calls = g_peers.calls.size();
  std::array<uint8_t, DMA_SNAPSHOT_BYTES + 1> bad{};
  std::memcpy(bad.data(), before.data(), before.size());
  bad[0] ^= 0xFF;  // would change MADR 0 if applied
  if (GetParam().offset) bad[GetParam().offset] = GetParam().value;
  EXPECT_EQ(dma_snapshot_read(bad.data(), GetParam().length), 0);
  EXPECT_EQ(take(), before);
  EXPECT_EQ(g_peers.calls.size(), calls);
}

INSTANTIATE_TEST_SUITE_P(Dma, DmaSnapshotRefusals,
                         ::testing::Values(Refusal{"length_252", 252, 0, 0}, Refusal{"length_254", 254, 0, 0},
                                           Refusal{"length_0", 0, 0, 0},
                                           Refusal{"walk_state_4", 253, 147, 4},
                                           Refusal{"walk_state_255", 253, 147, 255},
                                           Refusal{"walk_index_above_count", 253, 146 + 4 + 16, 3},
                                           // Transfers: MDEC input at 92, output at 110 (total +2, words
                                           // left +6, credit +10), CD-ROM at 128 (start address +14).
                                           Refusal{"mdec_in_total_above_ram", 253, 92 + 4, 0x09},
                                           Refusal{"mdec_in_left_above_total", 253, 92 + 6, 1},
                                           Refusal{"mdec_in_credit_above_a_word", 253, 92 + 10, 2},
                                           Refusal{"mdec_out_total_above_ram", 253, 110 + 4, 0x09},
                                           Refusal{"mdec_out_left_above_total", 253, 110 + 6, 5},
                                           Refusal{"mdec_out_credit_above_a_word", 253, 110 + 10, 15},
                                           Refusal{"cdrom_total_above_ram", 253, 128 + 4, 0x09},
                                           Refusal{"cdrom_left_above_total", 253, 128 + 6, 9},
                                           Refusal{"cdrom_start_outside_ram", 253, 128 + 17, 0x80},
                                           Refusal{"cdrom_start_unaligned", 253, 128 + 14, 0x02}),
                         [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

// The longest transfers a start allows (all of RAM) with the most credit a
// step leaves (one word's cost) are taken.
TEST_F(DmaSnapshot, TheLongestTransfersAndFullestCreditAreTaken) {
  busy_machine();
  Section s = take();
  for (size_t off : {92u + 2, 92u + 6, 110u + 2, 110u + 6, 128u + 2, 128u + 6}) psx_snap_put32(s.data() + off, 0x80000u);
  psx_snap_put32(s.data() + 92 + 10, 1);
  psx_snap_put32(s.data() + 110 + 10, 14);
  psx_snap_put32(s.data() + 128 + 10, 0xFFFFFFFFu);  // the drive's sector bounds each CD-ROM step
  psx_snap_put32(s.data() + 128 + 14, 0x1FFFFCu);
  ASSERT_EQ(dma_snapshot_read(s.data(), 253), 1);
  EXPECT_EQ(take(), s);
}

TEST_F(DmaSnapshot, NullBufferIsRefused) {
  busy_machine();
  const Section before = take();
  EXPECT_EQ(dma_snapshot_read(nullptr, 253), 0);
  EXPECT_EQ(take(), before);
}

TEST_F(DmaSnapshot, RestoringOverARunningWalkEndsItFirst) {
  const Section idle = take();
  busy_machine();
  g_peers.calls.clear();
  ASSERT_EQ(dma_snapshot_read(idle.data(), 253), 1);
  ASSERT_EQ(g_peers.calls.size(), 1u);
  EXPECT_EQ(g_peers.calls[0].what, "end");
  EXPECT_EQ(dma_gpu_walk()->active, 0);
}

}  // namespace
}  // namespace dmatest
