// SPU transfers, interrupts, CD audio and snapshot: the data port and DMA at
// the end of RAM, the IRQ address on every kind of access, the CD-audio ring
// with its overflow and consumption, the capture areas, and the snapshot
// with its refusals and its bit-exact restore.
#include <cstring>

#include "psx-runtime/cdrom/cdrom.h"
#include "tests/devices/spu_fixture.h"

namespace spu_test {
namespace {

constexpr uint32_t kLine9 = 1u << 9;

TEST_F(SpuTest, PortWriteAtTheEndStoresBothBytesAndWraps) {
  reg(kTransferAddr, 0xFFFF);  // 0x7FFF8
  for (int i = 0; i < 3; i++) reg(kTransferData, 0);
  reg(kTransferData, 0xBEEF);  // at 0x7FFFE
  EXPECT_EQ(spu_get_ram_ptr()[0x7FFFE], 0xEF);
  EXPECT_EQ(spu_get_ram_ptr()[0x7FFFF], 0xBE);
  EXPECT_EQ(s_spu.transfer_addr, 0u);
}

TEST_F(SpuTest, DmaWordAcrossTheEndIsDroppedAndReadsZero) {
  uint8_t* ram = spu_get_ram_ptr();
  reg(kTransferAddr, 0xFFFF);  // 0x7FFF8
  spu_dma_write(0x22221111);
  spu_dma_write(0x44443333);
  EXPECT_EQ(psx_snap_get32(ram + 0x7FFFC), 0x44443333u);
  EXPECT_EQ(s_spu.transfer_addr, 0u);
  reg(kTransferAddr, 0xFFFF);
  reg(kTransferData, 0x5555);
  reg(kTransferData, 0x6666);
  reg(kTransferData, 0x7777);  // now at 0x7FFFE
  spu_dma_write(0xAABBCCDD);   // across the end: dropped
  EXPECT_EQ(psx_snap_get16(ram + 0x7FFFE), 0x4444);
  EXPECT_EQ(ram[0], 0);
  EXPECT_EQ(s_spu.transfer_addr, 2u);

  reg(kTransferAddr, 0xFFFF);
  EXPECT_EQ(spu_dma_read(), 0x66665555u);
  reg(kTransferData, 0x7777);  // to 0x7FFFE
  EXPECT_EQ(spu_dma_read(), 0u);  // across the end: reads 0
  EXPECT_EQ(s_spu.transfer_addr, 2u);
  EXPECT_EQ(spu_dma_ready(), 1);
}

TEST_F(SpuTest, IrqAddressWriteHitsTheTransferUnitAtOnce) {
  reg(kTransferAddr, 0x123);
  reg(kControl, kEnableCtrl | kCtrlIrqEnable);
  EXPECT_EQ(i_stat & kLine9, 0u);
  reg(kIrqAddr, 0x123);
  EXPECT_NE(i_stat & kLine9, 0u);
  EXPECT_NE(reg(kStatus) & 0x40, 0);
}

TEST_F(SpuTest, SecondHitWaitsForTheAcknowledge) {
  reg(kIrqAddr, 0x200);
  reg(kControl, kEnableCtrl | kCtrlIrqEnable);
  reg(kTransferAddr, 0x200);  // the written unit itself is checked
  EXPECT_NE(i_stat & kLine9, 0u);
  i_stat = 0;
  reg(kTransferAddr, 0x200);
  spu_dma_write(1);
  EXPECT_EQ(i_stat & kLine9, 0u);  // the flag is still set
  reg(kControl, kEnableCtrl);       // bit 6 clear: acknowledge
  EXPECT_EQ(reg(kStatus) & 0x40, 0);
  reg(kTransferAddr, 0x200);
  EXPECT_EQ(i_stat & kLine9, 0u);  // IRQ disabled
  reg(kControl, kEnableCtrl | kCtrlIrqEnable);  // checks the transfer address itself
  EXPECT_NE(i_stat & kLine9, 0u);
}

TEST_F(SpuTest, DmaAndPortAccessesHitTheIrqUnit) {
  struct Case {
    Upload how;
    uint32_t irq_unit;
    int hit_after;  // halfwords written when line 9 rose, -1: not within 8
  };
  // Transfers start at unit 0x100 (byte 0x800): a DMA word covers two
  // halfwords, a port write one.
  const Case cases[] = {{Upload::Dma, 0x101, 6}, {Upload::Port, 0x101, 5}, {Upload::Port, 0x102, -1},
                        {Upload::Dma, 0x0FF, -1}};
  for (const Case& c : cases) {
    spu_init();
    interrupts_init();
    reg(kIrqAddr, (uint16_t)c.irq_unit);
    reg(kTransferAddr, 0x100);
    reg(kControl, kEnableCtrl | kCtrlIrqEnable);
    i_stat = 0;
    int halves = 0, hit = -1;
    while (halves < 8) {
      if (c.how == Upload::Dma) {
        spu_dma_write(0);
        halves += 2;
      } else {
        reg(kTransferData, 0);
        halves += 1;
      }
      if (hit < 0 && (i_stat & kLine9)) hit = halves;
    }
    EXPECT_EQ(hit, c.hit_after) << c.irq_unit;
  }
}

TEST_F(SpuTest, VoiceBlockFetchRaisesLine9) {
  std::vector<uint8_t> block(16, 0);
  block[1] = 0x07;
  upload(Upload::Dma, 0x4000, block);
  voice_reg(0, kStart, 0x4000 / 8);
  voice_reg(0, kPitch, 0x1000);
  reg(kIrqAddr, 0x4008 / 8);  // the block's second unit
  reg(kTransferAddr, 0);
  reg(kControl, kEnableCtrl | kCtrlIrqEnable);
  reg(kKeyOn, 1);
  i_stat = 0;
  render(1);
  EXPECT_NE(i_stat & kLine9, 0u);
  EXPECT_EQ(s_spu.irq_flag, 1);
}

TEST_F(SpuTest, CaptureAreasRecordCdAndVoices) {
  reg(kControl, kEnableCtrl);  // CD audio off: frames still reach the captures
  const int16_t cd[6] = {100, -100, 200, -200, 300, -300};
  spu_cd_audio_push(cd, 3);
  render(3);
  const uint8_t* ram = spu_get_ram_ptr();
  for (int f = 0; f < 3; f++) {
    EXPECT_EQ((int16_t)psx_snap_get16(ram + 2 * f), cd[2 * f]);
    EXPECT_EQ((int16_t)psx_snap_get16(ram + 0x400 + 2 * f), cd[2 * f + 1]);
  }
  EXPECT_EQ(s_spu.cd_frame_count, 0u);  // consumed with CD audio off
  EXPECT_EQ(s_spu.capture_pos, 6u);
  reg(kIrqAddr, 0x806 / 8);  // the unit of voice 1's next capture word
  reg(kControl, kEnableCtrl | kCtrlIrqEnable);
  i_stat = 0;
  render(1);
  EXPECT_NE(i_stat & kLine9, 0u);
}

TEST_F(SpuTest, CdAudioIsMixedWithItsVolume) {
  reg(kMainVolL, 0x3FFF);
  reg(kMainVolR, 0x3FFF);
  reg(kCdVolL, 0x4000);   // half
  reg(kCdVolR, 0x8000);   // -1
  reg(kControl, kEnableCtrl | kCtrlCdEnable);
  const int16_t cd[2] = {20000, 20000};
  spu_cd_audio_push(cd, 1);
  const std::vector<int16_t> out = render(2);
  EXPECT_EQ(out[0], (10000 * 0x7FFE) >> 15);
  EXPECT_EQ(out[1], (-20000 * 0x7FFE) >> 15);
  EXPECT_EQ(out[2], 0);
  EXPECT_EQ(s_spu.cd_underflow_frames, 1u);  // the second frame found the ring empty
}

TEST_F(SpuTest, OversizedPushKeepsTheNewestFrames) {
  std::vector<int16_t> frames(400000 * 2);
  for (size_t i = 0; i < 400000; i++) {
    frames[2 * i] = (int16_t)i;
    frames[2 * i + 1] = (int16_t)(i >> 16);
  }
  spu_cd_audio_push(frames.data(), 400000);
  EXPECT_EQ(s_spu.cd_frame_count, (uint32_t)SPU_CD_RING_FRAMES);
  EXPECT_EQ(s_spu.cd_overflow_frames, 47200u);
  EXPECT_EQ(spu_cd_take_frame(0), (uint16_t)47200u | (uint32_t)(47200u >> 16) << 16);
  // A push into a full ring drops the oldest.
  spu_cd_audio_push(frames.data(), 10);
  EXPECT_EQ(s_spu.cd_overflow_frames, 47200u + 9);
  EXPECT_EQ(s_spu.cd_frame_count, (uint32_t)SPU_CD_RING_FRAMES);
  EXPECT_EQ(spu_cd_take_frame(0), (uint32_t)(uint16_t)47210u);
  spu_cd_audio_reset();
  EXPECT_EQ(s_spu.cd_frame_count, 0u);
  EXPECT_EQ(s_spu.cd_push_frames, 0u);
  EXPECT_EQ(s_spu.cd_overflow_frames, 0u);
}

// A reset leaves the whole ring zero whichever way its slots were written:
// a short push, a push that wraps past the end, a restored ring.
TEST_F(SpuTest, CdAudioResetLeavesTheWholeRingZero) {
  const std::vector<int16_t> cd(2 * 4000, 0x1234);
  const auto ring_is_zero = [] {
    for (uint32_t i = 0; i < SPU_CD_RING_FRAMES; i++)
      if (s_spu.cd_ring[i] != 0) return false;
    return true;
  };
  spu_cd_audio_push(cd.data(), 10);
  spu_cd_audio_reset();
  EXPECT_TRUE(ring_is_zero()) << "short push";

  for (uint32_t pushed = 0; pushed < SPU_CD_RING_FRAMES - 1000; pushed += 2000) {
    spu_cd_audio_push(cd.data(), 2000);
    for (int i = 0; i < 2000; i++) spu_cd_take_frame(0);
  }
  spu_cd_audio_push(cd.data(), 4000);  // runs past the end of the ring
  EXPECT_LT(s_spu.cd_write_pos, 4000u);
  spu_cd_audio_reset();
  EXPECT_TRUE(ring_is_zero()) << "wrapping push";

  uint8_t extra[8 + 4 * 5] = {};
  extra[4] = 5;
  for (int i = 0; i < 20; i++) extra[8 + i] = (uint8_t)(i + 1);
  ASSERT_EQ(spu_extra_snapshot_read(extra, sizeof extra), 1);
  EXPECT_EQ(spu_cd_take_frame(0), 0x04030201u);
  spu_cd_audio_reset();
  EXPECT_TRUE(ring_is_zero()) << "restored ring";
}

// ---- Snapshot ----------------------------------------------------------------

// A busy SPU: four voices (one on noise, one sweeping), CD audio queued, a
// sweeping main volume; rendered a while so that every part has moved.
void make_busy_spu() {
  std::mt19937 rng(3);
  std::vector<uint8_t> sample;
  for (int b = 0; b < 6; b++) {
    const std::vector<uint8_t> block = random_block(rng, (uint8_t)(0x14 + b), b == 0 ? 0x04 : b == 5 ? 0x03 : 0);
    sample.insert(sample.end(), block.begin(), block.end());
  }
  upload(Upload::Dma, 0x1000, sample);
  for (int v = 0; v < 4; v++) {
    voice_reg(v, kVolL, (uint16_t)(0x2000 + v * 0x300));
    voice_reg(v, kVolR, v == 2 ? 0xC00A : 0x1800);
    voice_reg(v, kPitch, (uint16_t)(0x0700 + v * 0x321));
    voice_reg(v, kStart, (uint16_t)(0x1000 / 8 + v * 2));
    voice_reg(v, kAdsrLo, (uint16_t)(0x1A40 | v));
    voice_reg(v, kAdsrHi, 0x4E45);
  }
  reg(kNoise, 0x8);
  reg(kMainVolL, 0x8020);
  reg(kMainVolR, 0x3000);
  reg(kCdVolL, 0x3000);
  reg(kCdVolR, 0x3000);
  reg(kControl, kEnableCtrl | kCtrlCdEnable | 0x1500);
  reg(kKeyOn, 0xF);
  std::vector<int16_t> out(2 * 700);
  spu_render(out.data(), 700);
}

std::vector<int16_t> cd_frames() {
  std::vector<int16_t> cd(2 * 900);
  for (size_t i = 0; i < cd.size(); i++) cd[i] = (int16_t)(i * 37);
  return cd;
}

TEST_F(SpuTest, SnapshotAndRamRestoreReproduceTheRenderBitForBit) {
  make_busy_spu();
  std::vector<uint8_t> snap(SPU_SNAPSHOT_BYTES);
  spu_snapshot_write(snap.data());
  const std::vector<uint8_t> ram(spu_get_ram_ptr(), spu_get_ram_ptr() + spu_get_ram_bytes());
  spu_cd_audio_reset();
  spu_cd_audio_push(cd_frames().data(), 900);
  const std::vector<int16_t> first = render(3000);

  spu_init();  // everything gone
  ASSERT_EQ(spu_snapshot_read(snap.data(), (int32_t)snap.size()), 1);
  std::memcpy(spu_get_ram_ptr(), ram.data(), ram.size());
  spu_cd_audio_push(cd_frames().data(), 900);
  const std::vector<int16_t> second = render(3000);
  EXPECT_EQ(first, second);
  int nonzero = 0;
  for (int16_t s : first) nonzero += s != 0;
  EXPECT_GT(nonzero, 1000);

  std::vector<uint8_t> again(SPU_SNAPSHOT_BYTES);
  spu_snapshot_write(again.data());
  spu_init();
  ASSERT_EQ(spu_snapshot_read(again.data(), (int32_t)again.size()), 1);
  std::vector<uint8_t> round_trip(SPU_SNAPSHOT_BYTES);
  spu_snapshot_write(round_trip.data());
  EXPECT_EQ(again, round_trip);
}

struct BadField {
  const char* name;
  uint32_t offset;
  uint32_t size;
  uint32_t value;
};

// Fields that address SPU RAM, index a table or feed the level, noise and
// reverb arithmetic, each out of the range the SPU keeps it in.
const BadField kBadFields[] = {
    {"voice0_current_address", 512 + 4, 4, 0x80000},
    {"voice5_repeat_address", 512 + 5 * 106 + 8, 4, 0xFFFFFFFF},
    {"voice23_sample_index_past_the_block", 512 + 23 * 106 + 74, 4, 29},
    {"voice7_negative_sample_index", 512 + 7 * 106 + 74, 4, 0xFFFFFFFF},
    {"voice2_envelope_phase", 512 + 2 * 106 + 93, 1, 4},
    {"transfer_address", 3056, 4, 0x80000},
    {"reverb_address_odd", 3083, 4, 0x1001},
    {"reverb_address_beyond_ram", 3083, 4, 0x80000},
    {"reverb_phase", 3087, 1, 2},
    {"capture_position_beyond_the_area", 3104, 4, 0x400},
    {"capture_position_odd", 3104, 4, 3},
    {"voice1_negative_envelope_level", 512 + 1 * 106 + 87, 2, 0x8000},
    {"voice3_envelope_counter_at_bit_15", 512 + 3 * 106 + 89, 4, 0x8000},
    {"voice4_negative_envelope_counter", 512 + 4 * 106 + 89, 4, 0xFFFFFFFF},
    {"voice0_left_sweep_counter", 512 + 96, 4, 0x7FFFFFFF},
    {"voice9_right_sweep_counter", 512 + 9 * 106 + 102, 4, 0x8000},
    {"noise_timer_negative", 3079, 4, 0x80000000},
    {"noise_timer_above_a_reload", 3079, 4, 0x20000},
    {"reverb_held_input_left", 3088, 4, 25 * 32768 + 1},
    {"reverb_held_input_right", 3092, 4, (uint32_t)-(25 * 32768 + 1)},
    {"reverb_output_left", 3096, 4, 32769},
    {"reverb_output_right", 3100, 4, 0x80000000},
    {"main_left_sweep_counter", 3110, 4, 0x8000},
    {"main_right_sweep_counter", 3116, 4, 0xFFFFFFFF},
};

// The far ends of those ranges are taken, and the SPU renders on from them
// (with a reverb work area in use) without leaving them.
TEST_F(SpuTest, SnapshotAtTheEdgesOfItsRangesIsTakenAndRendersOn) {
  make_busy_spu();
  reg(kControl, kEnableCtrl | kCtrlCdEnable | 0x1500 | kCtrlReverbEnable);
  std::vector<uint8_t> edge(SPU_SNAPSHOT_BYTES);
  spu_snapshot_write(edge.data());
  auto put = [&edge](uint32_t offset, uint32_t size, uint32_t value) {
    for (uint32_t i = 0; i < size; i++) edge[offset + i] = (uint8_t)(value >> (8 * i));
  };
  for (int v = 0; v < 4; v++) {
    const uint32_t r = 512 + (uint32_t)v * 106;
    put(r + 87, 2, 0x7FFF);
    put(r + 89, 4, 0x7FFF);
    put(r + 96, 4, 0x7FFF);
    put(r + 102, 4, 0x7FFF);
  }
  put(3079, 4, 0x1FFFF);
  put(3087, 1, 1);  // the next frame steps the unit on the held input
  put(3088, 4, 25 * 32768);
  put(3092, 4, (uint32_t)-(25 * 32768));
  put(3096, 4, 32768);
  put(3100, 4, (uint32_t)-32768);
  put(3110, 4, 0x7FFF);
  put(3116, 4, 0x7FFF);
  ASSERT_EQ(spu_snapshot_read(edge.data(), (int32_t)edge.size()), 1);
  render(2000);
  std::vector<uint8_t> after(SPU_SNAPSHOT_BYTES);
  spu_snapshot_write(after.data());
  EXPECT_EQ(spu_snapshot_read(after.data(), (int32_t)after.size()), 1);
}

TEST_F(SpuTest, SnapshotWithAFieldOutOfRangeIsRefusedWithTheSpuUnchanged) {
  make_busy_spu();
  std::vector<uint8_t> good(SPU_SNAPSHOT_BYTES);
  spu_snapshot_write(good.data());
  render(100);  // the SPU has moved on from the snapshot
  std::vector<uint8_t> before(SPU_SNAPSHOT_BYTES);
  spu_snapshot_write(before.data());
  for (const BadField& f : kBadFields) {
    std::vector<uint8_t> bad = good;
    for (uint32_t i = 0; i < f.size; i++) bad[f.offset + i] = (uint8_t)(f.value >> (8 * i));
    EXPECT_EQ(spu_snapshot_read(bad.data(), (int32_t)bad.size()), 0) << f.name;
    std::vector<uint8_t> after(SPU_SNAPSHOT_BYTES);
    spu_snapshot_write(after.data());
    EXPECT_EQ(after, before) << f.name;
  }
  EXPECT_EQ(spu_snapshot_read(good.data(), (int32_t)good.size()), 1);
}

TEST_F(SpuTest, SnapshotOfAnotherLengthIsRefused) {
  make_busy_spu();
  std::vector<uint8_t> snap(SPU_SNAPSHOT_BYTES + 1);
  spu_snapshot_write(snap.data());
  std::vector<uint8_t> before(SPU_SNAPSHOT_BYTES);
  spu_snapshot_write(before.data());
  spu_init();
  EXPECT_EQ(spu_snapshot_read(snap.data(), SPU_SNAPSHOT_BYTES - 1), 0);
  EXPECT_EQ(spu_snapshot_read(snap.data(), SPU_SNAPSHOT_BYTES + 1), 0);
  EXPECT_EQ(spu_snapshot_read(nullptr, SPU_SNAPSHOT_BYTES), 0);
  EXPECT_EQ(reg(kControl), 0);  // still the fresh SPU
  EXPECT_EQ(spu_snapshot_bytes(), (uint32_t)SPU_SNAPSHOT_BYTES);
  EXPECT_EQ(spu_get_ram_bytes(), (uint32_t)SPU_RAM_BYTES);
}

TEST_F(SpuTest, PartDigestsAreTheCrcOfEachPart) {
  make_busy_spu();
  std::vector<uint8_t> snap(SPU_SNAPSHOT_BYTES);
  spu_snapshot_write(snap.data());
  SpuPartDigests d{};
  spu_snapshot_part_digests(&d);
  EXPECT_EQ(d.registers, crc32_compute(snap.data(), 512));
  EXPECT_EQ(d.voices, crc32_compute(snap.data() + 512, 3056 - 512));
  EXPECT_EQ(d.globals, crc32_compute(snap.data() + 3056, 64));
  reg(kCdVolL, 0x1234);  // a register changes only the first digest
  SpuPartDigests e{};
  spu_snapshot_part_digests(&e);
  EXPECT_NE(e.registers, d.registers);
  EXPECT_EQ(e.voices, d.voices);
  EXPECT_EQ(e.globals, d.globals);
  spu_snapshot_part_digests(nullptr);
}

}  // namespace
}  // namespace spu_test
