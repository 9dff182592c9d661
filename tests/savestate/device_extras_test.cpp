// The device state that travels in the state image's extras section: the
// SPU's CD-audio ring with the cycles its audio pump owes, the drive's
// warm-route following state, accelerated-wait accumulator and CD volume,
// and how far guest time's devices trail the cycle count (and the CPU leads
// it inside a device service). Each part reads
// back what it wrote, clears on a null buffer and refuses malformed input
// without changing anything.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "psx-runtime/cdrom/cdrom_drive.h"
#include "psx-runtime/core/guest_time.h"
#include "psx-runtime/devices/spu.h"

namespace {

std::vector<uint8_t> spu_extra() {
  std::vector<uint8_t> b(spu_extra_snapshot_bytes());
  spu_extra_snapshot_write(b.data());
  return b;
}

std::vector<uint8_t> cdrom_extra() {
  std::vector<uint8_t> b(cdrom_extra_snapshot_bytes());
  cdrom_extra_snapshot_write(b.data());
  return b;
}

int g_pumped;
void count_frames(const int16_t*, int32_t count) { g_pumped += count; }

TEST(DeviceExtras, SpuRingAndOwedPumpCyclesComeBackAfterALoad) {
  spu_init();
  psx_cycle_count = 1000000;
  spu_connect(count_frames);
  std::vector<int16_t> frames(2 * 300);
  for (size_t i = 0; i < frames.size(); i++) frames[i] = (int16_t)(i * 37);
  spu_cd_audio_push(frames.data(), 300);
  psx_cycle_count += 700;  // not yet a whole 768-cycle frame: owed to the pump
  const std::vector<uint8_t> saved = spu_extra();
  ASSERT_EQ(saved.size(), 8u + 4 * 300);
  uint32_t owed;
  std::memcpy(&owed, saved.data(), 4);
  EXPECT_EQ(owed, 700u);

  // Elsewhere in guest time with an empty ring, the image is loaded.
  spu_cd_audio_reset();
  psx_cycle_count = 5000000;
  ASSERT_EQ(spu_extra_snapshot_read(saved.data(), (uint32_t)saved.size()), 1);
  EXPECT_EQ(spu_extra(), saved);
  g_pumped = 0;
  psx_cycle_count += 100;  // 700 owed + 100: one frame
  spu_audio_pump();
  EXPECT_EQ(g_pumped, 1) << "the owed cycles are rendered as they would have been";

  // Malformed parts change nothing.
  const std::vector<uint8_t> now = spu_extra();
  std::vector<uint8_t> bad = saved;
  bad.pop_back();
  EXPECT_EQ(spu_extra_snapshot_read(bad.data(), (uint32_t)bad.size()), 0);
  const uint32_t too_many = SPU_CD_RING_FRAMES + 1;
  std::memcpy(bad.data() + 4, &too_many, 4);
  EXPECT_EQ(spu_extra_snapshot_read(bad.data(), (uint32_t)bad.size()), 0);
  EXPECT_EQ(spu_extra_snapshot_read(saved.data(), 4), 0);
  EXPECT_EQ(spu_extra_snapshot_read(nullptr, 8), 0);
  EXPECT_EQ(spu_extra(), now);
  EXPECT_EQ(spu_extra_snapshot_read(nullptr, 0), 1);
  EXPECT_EQ(spu_extra().size(), 8u) << "cleared: no frames, nothing owed";
}

// A load while the devices trail the count (they are serviced lazily): a
// pump as they catch up comes before the restored count and still renders
// the owed cycles, as the uninterrupted run did.
TEST(DeviceExtras, OwedPumpCyclesAreRenderedByAPumpWhileTheDevicesCatchUp) {
  spu_init();
  psx_cycle_count = 1000000;
  spu_connect(count_frames);
  psx_cycle_count += 2000;
  const std::vector<uint8_t> saved = spu_extra();
  psx_cycle_count = 5000000;
  ASSERT_EQ(spu_extra_snapshot_read(saved.data(), (uint32_t)saved.size()), 1);
  g_pumped = 0;
  psx_cycle_count -= 1000;  // a device's pump 1,000 cycles behind the count
  spu_audio_pump();
  EXPECT_EQ(g_pumped, 1);
  psx_cycle_count += 1000 + 304;  // 2,000 owed + 304: three frames in all
  spu_audio_pump();
  EXPECT_EQ(g_pumped, 3);
}

// Between services the devices trail the cycle count by up to the service
// bound. Restored as far behind, with the same service point, they reach the
// next vertical blank on the cycle they reached it on after the save.
TEST(DeviceExtras, DevicesTrailingTheCountAtTheSaveResumeAsFarBehind) {
  psx_devices_set_hooks(nullptr);
  psx_set_midframe_audio_pump(nullptr);
  vblank_cycles = PSX_VBLANK_CYCLES_NTSC;
  psx_cycles_reset_for_boot();
  interrupts_init();
  timers_init();
  psx_devices_service_to_now();
  psx_advance_cycles(5000);  // short of the service point: the devices stay at 0
  uint32_t timing[2];
  psx_devices_timing_get(timing);
  ASSERT_EQ(timing[0], 5000u);
  const uint64_t saved_cycles = psx_cycle_count, service_point = psx_next_service_cycle;
  const uint32_t saved_since_vblank = interrupts_get_cycles_since_vblank();
  constexpr uint64_t kLater = 600000;  // past the vertical blank at 564,480
  psx_advance_cycles((uint32_t)(kLater - saved_cycles));
  psx_devices_mmio_sync();
  const uint32_t since_vblank_after = interrupts_get_cycles_since_vblank();
  ASSERT_EQ(g_vblank_raise_count, 1u);

  struct Case {
    const char* name;
    const uint32_t* timing;  // null: an image without the device timing
    uint32_t since_vblank_after;
  };
  const Case cases[] = {{"with the device timing", timing, since_vblank_after},
                        {"without it: the devices resume at the count", nullptr, since_vblank_after - 5000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    psx_cycles_reset_for_boot();  // elsewhere in guest time
    interrupts_init();
    psx_advance_cycles(123456);
    psx_devices_mmio_sync();
    psx_cycle_count = saved_cycles;  // the load, in the loader's order
    interrupts_set_cycles_since_vblank(saved_since_vblank);
    psx_devices_timing_restore(c.timing);
    psx_cycles_resync_after_restore(nullptr);
    if (c.timing) {
      EXPECT_EQ(psx_next_service_cycle, service_point);
    }
    const uint64_t vblanks = g_vblank_raise_count;
    psx_advance_cycles((uint32_t)(kLater - saved_cycles));
    psx_devices_mmio_sync();
    EXPECT_EQ(g_vblank_raise_count, vblanks + 1);
    EXPECT_EQ(interrupts_get_cycles_since_vblank(), c.since_vblank_after);
  }
}

// A frame end runs inside the service that steps the devices to the CPU's
// count: there the count is the vertical blank's cycle, the devices stand on
// it and the CPU is already past it. An image taken there resumes with the
// devices on that cycle and the CPU as far past it as the machine that went
// on from the callback: the same count and the same vertical-blank phase
// after the next blank.
struct InServiceSave {
  uint64_t count;
  uint32_t since_vblank, lead;
  uint32_t timing[2];
  bool taken;
};
InServiceSave g_in_service;
void save_at_vblank() {
  if (g_in_service.taken) return;
  g_in_service.taken = true;
  g_in_service.count = psx_cycle_count;
  g_in_service.since_vblank = interrupts_get_cycles_since_vblank();
  g_in_service.lead = psx_devices_service_lead();
  psx_devices_timing_get(g_in_service.timing);
}

TEST(DeviceExtras, AnImageTakenAtAVblankCallbackResumesWithTheDevicesOnItAndTheCpuPastIt) {
  PsxDeviceHooks hooks{};
  hooks.gpu_vblank_tick = save_at_vblank;
  psx_devices_set_hooks(&hooks);
  psx_set_midframe_audio_pump(nullptr);
  vblank_cycles = PSX_VBLANK_CYCLES_NTSC;
  psx_cycles_reset_for_boot();
  interrupts_init();
  timers_init();
  g_in_service = InServiceSave{};
  psx_devices_service_to_now();
  psx_advance_cycles(560000);  // the devices serviced short of the blank at 564,480
  psx_devices_mmio_sync();
  psx_advance_cycles(4000);  // short of the service point: the devices stay behind
  constexpr uint32_t kPast = 700;
  psx_advance_cycles(480 + kPast);  // the CPU runs past the blank; the service steps onto it
  psx_devices_mmio_sync();
  ASSERT_TRUE(g_in_service.taken);
  ASSERT_EQ(g_in_service.count, 564480u) << "the callback runs on the blank's cycle";
  EXPECT_EQ(g_in_service.lead, kPast) << "the CPU stands past the blank by what it ran there";
  EXPECT_EQ(g_in_service.timing[0], 0u) << "the devices stand on the count";
  const uint64_t cpu_count = psx_cycle_count;
  constexpr uint64_t kLater = 1200000;  // past the second blank
  psx_advance_cycles((uint32_t)(kLater - cpu_count));
  psx_devices_mmio_sync();
  const uint32_t since_vblank_after = interrupts_get_cycles_since_vblank();
  ASSERT_EQ(g_vblank_raise_count, 2u);

  psx_devices_set_hooks(nullptr);
  psx_cycles_reset_for_boot();  // elsewhere in guest time
  interrupts_init();
  psx_advance_cycles(123456);
  psx_devices_mmio_sync();
  psx_cycle_count = g_in_service.count;  // the load, in the loader's order
  interrupts_set_cycles_since_vblank(g_in_service.since_vblank);
  psx_devices_timing_restore(g_in_service.timing);
  psx_devices_service_lead_restore(g_in_service.lead);
  psx_cycles_resync_after_restore(nullptr);
  EXPECT_EQ(psx_cycle_count, cpu_count) << "the CPU resumes where it was";
  EXPECT_EQ(psx_devices_service_lead(), 0u);
  const uint64_t vblanks = g_vblank_raise_count;
  psx_advance_cycles((uint32_t)(kLater - psx_cycle_count));
  psx_devices_mmio_sync();
  EXPECT_EQ(g_vblank_raise_count, vblanks + 1);
  EXPECT_EQ(interrupts_get_cycles_since_vblank(), since_vblank_after);
}

TEST(DeviceExtras, DriveFollowingStateAccumulatorAndVolumeComeBack) {
  cdrom_init(nullptr);
  std::vector<uint8_t> b(CDROM_EXTRA_SNAPSHOT_BYTES, 0);
  const int32_t words[6] = {1, 0, 16, 2, 5, 1234};  // version, flags, armed LBA, index, next, last LBA
  std::memcpy(b.data(), &words[0], 4);
  b[4] = 1;  // armed
  b[5] = 1;  // active
  std::memcpy(b.data() + 8, &words[2], 16);
  const int32_t accum = 4321;
  std::memcpy(b.data() + 24, &accum, 4);
  const uint8_t volume[8] = {0x80, 0x10, 0x20, 0x7F, 0x40, 0x00, 0x00, 0x40};
  std::memcpy(b.data() + 28, volume, 8);
  ASSERT_EQ(cdrom_extra_snapshot_read(b.data(), (uint32_t)b.size()), 1);
  EXPECT_EQ(cdrom_extra(), b);

  struct Bad {
    size_t at;
    int32_t value;
  };
  const Bad table[] = {{0, 2}, {12, 16}, {12, -2}, {16, 65}, {16, -1}, {24, -5}};
  for (const Bad& row : table) {
    std::vector<uint8_t> bad = b;
    std::memcpy(bad.data() + row.at, &row.value, 4);
    bad[8] ^= 1;  // a change that would show if anything were taken
    EXPECT_EQ(cdrom_extra_snapshot_read(bad.data(), (uint32_t)bad.size()), 0) << row.at << "=" << row.value;
    EXPECT_EQ(cdrom_extra(), b);
  }
  std::vector<uint8_t> flag = b;
  flag[4] = 2;
  EXPECT_EQ(cdrom_extra_snapshot_read(flag.data(), (uint32_t)flag.size()), 0);
  EXPECT_EQ(cdrom_extra_snapshot_read(b.data(), (uint32_t)b.size() - 1), 0);
  ASSERT_EQ(cdrom_extra_snapshot_read(nullptr, 0), 1);
  const std::vector<uint8_t> cleared = cdrom_extra();
  int32_t cleared_accum, cleared_armed_lba;
  std::memcpy(&cleared_accum, cleared.data() + 24, 4);
  std::memcpy(&cleared_armed_lba, cleared.data() + 8, 4);
  EXPECT_EQ(cleared[4], 0);
  EXPECT_EQ(cleared[5], 0);
  EXPECT_EQ(cleared_accum, 0);
  EXPECT_EQ(cleared_armed_lba, -1);
  EXPECT_EQ(std::memcmp(cleared.data() + 28, volume, 8), 0) << "the guest's volume matrix is kept";
  cdrom_shutdown();
}

}  // namespace
