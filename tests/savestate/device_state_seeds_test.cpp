// Seeds of device_state_fuzz: the device sections of the machine's own
// images, idle, with every device in the middle of its work (the drive
// reading into a DMA transfer, MDEC transfers both ways, a GPU linked list,
// SPU voices with noise and reverb, a pad exchange) and playing CD audio.
// Each committed seed must load into the machine's image.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <random>

#include "psx-runtime/core/guest_time.h"
#include "psx-runtime/devices/dma.h"
#include "psx-runtime/devices/spu.h"
#include "psx-runtime/savestate/savestate.h"
#include "tests/savestate/device_machine.h"
#include "tests/support/fuzz_seeds.h"

namespace {

namespace dm = device_machine;
namespace fs = std::filesystem;

constexpr uint32_t kQuarter = PSX_VBLANK_CYCLES_NTSC / 4;

struct Folder {
  fs::path path = fs::temp_directory_path() / ("device_seeds_" + std::to_string(std::random_device{}()));
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// The drive's registers: index 0 for commands, parameters and requests,
// index 1 for the interrupt enable and acknowledge.
void cd_command(uint8_t command, std::initializer_list<uint8_t> params) {
  dm::write8(0x1F801800, 0);
  for (uint8_t p : params) dm::write8(0x1F801802, p);
  dm::write8(0x1F801801, command);
  dm::run(kQuarter);
  dm::write8(0x1F801800, 1);
  dm::write8(0x1F801803, 0x1F);
  dm::write8(0x1F801800, 0);
}

void start_cd(uint8_t mode) {
  dm::write8(0x1F801800, 1);
  dm::write8(0x1F801802, 0x1F);
  cd_command(0x0E, {mode});  // Setmode
  cd_command(0x02, {0x00, 0x02, 0x16});  // Setloc 00:02:16
}

void spu_voices() {
  uint8_t* ram = spu_get_ram_ptr();
  for (uint32_t b = 0; b < 8; b++) {  // a looping sample at 0x1000
    uint8_t* block = ram + 0x1000 + 16 * b;
    block[0] = (uint8_t)(0x12 + b);
    block[1] = b == 0 ? 0x04 : b == 7 ? 0x03 : 0;
    for (int i = 2; i < 16; i++) block[i] = (uint8_t)(b * 37 + i * 11);
  }
  for (uint32_t v = 0; v < 4; v++) {
    const uint32_t r = 0x1F801C00 + 16 * v;
    dm::write16(r + 0, (uint16_t)(0x2000 + v * 0x400));
    dm::write16(r + 2, v == 2 ? 0xC00A : 0x1800);  // voice 2 sweeps
    dm::write16(r + 4, (uint16_t)(0x0800 + v * 0x200));
    dm::write16(r + 6, 0x1000 / 8);
    dm::write16(r + 8, (uint16_t)(0x1A40 | v));
    dm::write16(r + 10, 0x4E45);
  }
  dm::write16(0x1F801D80, 0x3FFF);
  dm::write16(0x1F801D82, 0x8040);  // main right sweeps
  dm::write16(0x1F801D84, 0x2000);
  dm::write16(0x1F801D86, 0x2000);
  dm::write16(0x1F801D94, 0x0008);  // noise on voice 3
  dm::write16(0x1F801D98, 0x0003);  // reverb on voices 0 and 1
  dm::write16(0x1F801DA2, 0xE000);
  for (uint32_t i = 0; i < 32; i++) dm::write16(0x1F801DC0 + 2 * i, (uint16_t)(0x0100 + i * 0x0321));
  dm::write16(0x1F801DB0, 0x3000);
  dm::write16(0x1F801DB2, 0x3000);
  dm::write16(0x1F801DAA, 0xC0C1);  // on, unmuted, reverb, CD audio
  dm::write16(0x1F801D88, 0x000F);  // key on voices 0 to 3
}

// Four colour macroblocks of DC terms in RAM at 0x20000, in through channel
// 0 and out through channel 1 into RAM at 0x40000; a two-node GPU linked
// list at 0x30000 on channel 2; the drive's sector through channel 3.
void transfers() {
  dm::write32(0x20000, 0x38000000u | 24);
  for (uint32_t i = 0; i < 24; i++) dm::write32(0x20004 + 4 * i, 0xFE000400u | (i * 8));
  dm::write32(0x30000, 0x03030100u);
  dm::write32(0x30004, 0x02203040u);
  dm::write32(0x30008, 0x00100010u);
  dm::write32(0x3000C, 0x00200020u);
  dm::write32(0x30100, 0x00FFFFFFu);
  dm::write32(0x1F801824, 0x60000000u);  // the MDEC's DMA requests on
  dm::write32(0x1F8010F0, 0x0FFFFFFFu);  // every channel enabled
  dm::write32(0x1F8010F4, 0x00FF0000u | 0x00800000u);
  dm::write32(0x1F801080, 0x20000);
  dm::write32(0x1F801084, 1u << 16 | 25);
  dm::write32(0x1F801088, 0x01000201u);
  dm::write32(0x1F801090, 0x40000);
  dm::write32(0x1F801094, 16u << 16 | 32);
  dm::write32(0x1F801098, 0x01000200u);
  dm::write32(0x1F8010A0, 0x30000);
  dm::write32(0x1F8010A8, 0x01000401u);
  dm::write8(0x1F801800, 0);
  dm::write8(0x1F801803, 0x80);  // the sector's data wanted
  dm::write32(0x1F8010B0, 0x50000);
  dm::write32(0x1F8010B4, 2u << 16 | 256);
  dm::write32(0x1F8010B8, 0x11000200u);
}

void pad_exchange() {
  dm::write16(0x1F801048, 0x000D);
  dm::write16(0x1F80104A, 0x1003);
  dm::write8(0x1F801040, 0x01);
}

TEST(DeviceStateSeeds, AreTheMachinesOwnDeviceSectionsAndLoad) {
  Folder folder;
  ASSERT_TRUE(dm::start(folder.path.string()));
  dm::run(2 * PSX_VBLANK_CYCLES_NTSC);
  test_support::Seeds fresh;
  fresh["idle.bin"] = dm::device_records(dm::image());

  dm::write32(0x1F801814, 0x08000001u);  // 320 wide, 24-bit off
  dm::write32(0x1F801814, 0x03000000u);  // display on
  spu_voices();
  start_cd(0x80);
  cd_command(0x06, {});  // ReadN at double speed
  dm::run(2 * kQuarter);
  transfers();
  pad_exchange();
  dm::run(2000);  // every transfer under way, none finished but the MDEC's input
  uint8_t dma[DMA_SNAPSHOT_BYTES];
  dma_snapshot_write(dma);
  EXPECT_EQ(dma[110], 1) << "the MDEC's output transfer under way";
  const dm::Bytes busy = dm::image();
  fresh["busy_devices.bin"] = dm::device_records(busy);

  start_cd(0x00);
  cd_command(0x03, {0x02});  // Play track 2
  dm::run(2 * kQuarter);
  fresh["cd_audio.bin"] = dm::device_records(dm::image());

  const test_support::Seeds seeds = test_support::committed_fuzz_seeds("device_state_fuzz", fresh);
  ASSERT_EQ(seeds.size(), fresh.size()) << "VOR_UPDATE_FUZZ_SEEDS=1 writes them";
  const dm::Bytes base = dm::image();
  for (const auto& [name, records] : seeds) {
    ASSERT_FALSE(records.empty()) << name;
    EXPECT_TRUE(dm::load(dm::with_records(base, records.data(), records.size()))) << name;
    dm::run(kQuarter);
  }
  // The busy machine's sections are its whole device state.
  ASSERT_TRUE(dm::load(base));
  const dm::Bytes records = dm::device_records(busy);
  ASSERT_TRUE(dm::load(dm::with_records(base, records.data(), records.size())));
  const dm::Bytes state = dm::device_state();
  ASSERT_TRUE(dm::load(busy));
  EXPECT_EQ(dm::device_state(), state);
}

// A crafted slot meets the same readers through the loader: an image with
// one device field out of its range is refused and every device stays as
// it was.
TEST(DeviceStateSeeds, CraftedDeviceFieldsFailTheLoadWithTheMachineUnchanged) {
  Folder folder;
  ASSERT_TRUE(dm::start(folder.path.string()));
  dm::run(PSX_VBLANK_CYCLES_NTSC);
  const dm::Bytes base = dm::image();
  struct Crafted {
    const char* name;
    uint32_t section;
    size_t offset;  // of a little-endian u32 in the section
    uint32_t value;
  } crafted[] = {
      {"drive read minutes", 11, 4807, 0x7FFFFFF0u},
      {"CD-DA LBA", 11, 4836, 0xFFFFFFFFu},
      {"SPU voice 0 envelope counter", 9, 512 + 89, 0x7FFFFFFFu},
      {"SPU noise timer", 9, 3056 + 23, 0x80000000u},
      {"MDEC input words left", 12, 92 + 6, 0x80000u},
      {"MDEC output credit", 12, 110 + 10, 0xFFFFFFFFu},
  };
  for (const Crafted& c : crafted) {
    dm::Bytes records = dm::device_records(base);
    for (size_t at = 0; at + 5 <= records.size();) {
      const uint32_t n = records[at + 1] | records[at + 2] << 8 | records[at + 3] << 16 | (uint32_t)records[at + 4] << 24;
      if (records[at] == c.section)
        for (int i = 0; i < 4; i++) records[at + 5 + c.offset + (size_t)i] = (uint8_t)(c.value >> (8 * i));
      at += 5 + n;
    }
    const dm::Bytes before = dm::device_state();
    EXPECT_FALSE(dm::load(dm::with_records(base, records.data(), records.size()))) << c.name;
    EXPECT_EQ(dm::device_state(), before) << c.name;
  }
}

// The device extras' last part, the device timing, grew from 8 bytes (the
// devices' trail and service point) to 16 (and the delivery's cooldown and
// the CPU's lead inside a service): an image of either size loads, one of
// another size is refused with the machine unchanged.
TEST(DeviceStateSeeds, AnOlderImagesEightByteDeviceTimingLoadsAndOtherSizesAreRefused) {
  Folder folder;
  ASSERT_TRUE(dm::start(folder.path.string()));
  dm::run(PSX_VBLANK_CYCLES_NTSC);
  const dm::Bytes base = dm::image();
  const auto u32 = [](const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; };
  const auto put = [](uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
  };
  // The extras record with its timing part cut or padded to n bytes.
  const auto with_timing = [&](uint32_t n) {
    dm::Bytes records = dm::device_records(base), out;
    for (size_t at = 0; at + 5 <= records.size();) {
      const uint32_t len = u32(&records[at + 1]);
      dm::Bytes rec(records.begin() + (long)at, records.begin() + (long)(at + 5 + len));
      if (rec[0] == BOOT_STATE_SEC_DEVICE_EXTRAS) {
        const uint32_t a = u32(&rec[5]), b = u32(&rec[9 + a]);
        const size_t c_at = 13 + (size_t)a + b;
        EXPECT_EQ(u32(&rec[c_at]), 16u);
        rec.resize(c_at + 4 + n, 0);
        put(&rec[c_at], n);
        put(&rec[1], (uint32_t)(rec.size() - 5));
      }
      out.insert(out.end(), rec.begin(), rec.end());
      at += 5 + len;
    }
    return out;
  };
  const dm::Bytes older = with_timing(8);
  EXPECT_TRUE(dm::load(dm::with_records(base, older.data(), older.size())));
  for (uint32_t n : {4u, 12u, 20u}) {
    const dm::Bytes records = with_timing(n);
    const dm::Bytes before = dm::device_state();
    EXPECT_FALSE(dm::load(dm::with_records(base, records.data(), records.size()))) << n << " bytes";
    EXPECT_EQ(dm::device_state(), before) << n << " bytes";
  }
}

}  // namespace
