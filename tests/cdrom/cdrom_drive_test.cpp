// The CD-ROM drive through its register window on the memory bus, with guest
// time advanced by the device scheduler and DMA channel 3 by the real DMA
// controller: command answers and their interrupt sequence with cycle
// stamps, read timing at both speeds and with the speed settings, data
// through the data port and by DMA against the image bytes, the ring, the
// lid, no disc and the range checks on guest-written values.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "psx-runtime/cdrom/cdrom_drive.h"
#include "psx-runtime/cdrom/cdrom_internal.h"
#include "psx-runtime/cdrom/cdrom_warm_config.h"
#include "psx-runtime/cdrom/iso_reader.h"
#include "psx-runtime/core/guest_time.h"
#include "psx-runtime/core/memory_internal.h"
#include "psx-runtime/devices/dma.h"
#include "psx-runtime/devices/spu.h"
#include "psx-runtime/devices/spu_internal.h"
#include "tests/cdrom/disc_fixtures.h"
#ifdef VOR_DEMO_CUE
#include "demo.h"
#endif

namespace {

namespace df = disc_fixtures;
using Bytes = std::vector<uint8_t>;

struct Stamp {
  uint64_t cycle;
  uint8_t kind;  // interrupt kind of a flag; 0 for line 2 raised
};
std::vector<Stamp> g_flags, g_lines;

void record_aux(uint16_t kind, uint8_t sub, uint32_t value) {
  if (kind == 10 && sub == 19) g_flags.push_back({psx_cycle_count, (uint8_t)value});
}
void record(uint16_t kind, uint8_t sub) {
  if (kind == 3 && sub == 2) g_lines.push_back({psx_cycle_count, 0});
}

struct Answer {
  uint8_t kind = 0;
  Bytes bytes;
  uint64_t cycle = 0;  // when the flag was set
};

// The fixture disc: a raw .cue/.bin and the same data as a cooked .iso.
struct Disc {
  df::TempDir dir;
  Bytes cooked, raw;
  std::string cue, iso;
};
Disc* g_disc;

class CdromDriveTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_disc = new Disc;
    std::string error;
    g_disc->cooked = df::make_iso(g_disc->dir.path, df::sample_disc_files("BOOT = cdrom:\\SLUS_123.45;1\n"),
                                  "CDTEST", &error);
    ASSERT_FALSE(g_disc->cooked.empty()) << error;
    g_disc->raw = df::raw_from_cooked(g_disc->cooked);
    df::write_file(g_disc->dir / "t.bin", g_disc->raw);
    df::write_file(g_disc->dir / "t.cue", "FILE \"t.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n");
    df::write_file(g_disc->dir / "t.iso", g_disc->cooked);
    g_disc->cue = (g_disc->dir / "t.cue").string();
    g_disc->iso = (g_disc->dir / "t.iso").string();
  }
  static void TearDownTestSuite() {
    delete g_disc;
    g_disc = nullptr;
  }

  void SetUp() override { boot(g_disc->cue.c_str()); }
  void TearDown() override {
    cdrom_shutdown();
    psx_irq_set_cause_ptr(nullptr);
  }

  void boot(const char* image) {
    psx_devices_set_hooks(nullptr);
    psx_cycles_reset_for_boot();
    memory_reset();
    memory_bus_set_hooks(nullptr);
    interrupts_init();
    psx_irq_set_cause_ptr(&cause_);
    dma_set_device_hooks(nullptr);
    dma_init();
    dma_install();
    cdrom_shutdown();
    CdromOutsideHooks outside{};
    outside.event_ring_record_aux = record_aux;
    outside.event_ring_record = record;
    cdrom_set_outside_hooks(&outside);
    cdrom_install();
    cdrom_init(image);
    g_flags.clear();
    g_lines.clear();
  }

  static void advance(uint64_t n) {
    psx_cycle_count += n;
    psx_devices_service_to_now();
  }
  static uint64_t now() { return psx_cycle_count; }
  static void write(uint32_t reg, uint8_t v) { mmio_write8(0x1F801800u + reg, v); }
  static uint8_t read(uint32_t reg) { return mmio_read8(0x1F801800u + reg); }
  static uint8_t status() { return read(0); }
  static void command(uint8_t c, std::initializer_list<uint8_t> params = {}) {
    write(0, 0);
    for (uint8_t p : params) write(2, p);
    write(1, c);
  }
  static uint8_t flag() {
    write(0, 1);
    return read(3) & 7;
  }
  static void ack() {
    write(0, 1);
    write(3, 0x1F);
  }
  // Advances until a flag is set (at most `limit` cycles), takes its answer
  // and acknowledges it at once: the steps end on the drive's own events, so
  // an accelerated drive never waits for this consumer.
  static Answer wait(uint64_t limit = 40000000) {
    Answer a;
    for (uint64_t waited = 0; waited <= limit;) {
      if ((a.kind = flag()) != 0) break;
      uint32_t step = cdrom_cycles_to_irq(0xFFFFFFFFu);
      step = step < 1 ? 1 : (step > 97 ? 97 : step);
      advance(step);
      waited += step;
    }
    if (!a.kind) return a;
    a.cycle = g_flags.empty() ? 0 : g_flags.back().cycle;
    while (status() & 0x20) a.bytes.push_back(read(1));
    ack();
    return a;
  }
  static Answer run(uint8_t c, std::initializer_list<uint8_t> params = {}) {
    command(c, params);
    return wait();
  }
  static void setloc_lba(int32_t lba) {
    const int32_t x = lba + 150;
    run(0x02, {df::to_bcd(x / 4500), df::to_bcd(x / 75 % 60), df::to_bcd(x % 75)});
  }
  uint32_t cause_ = 0;
};

// ---- Commands and their answers --------------------------------------------------

struct FirstAnswerCase {
  const char* name;
  uint8_t command;
  std::vector<uint8_t> params;
  uint8_t kind;
  Bytes bytes;
};

TEST_F(CdromDriveTest, CommandsAnswerWithTheirFirstResponse) {
  const std::vector<FirstAnswerCase> cases = {
      {"GetStat", 0x01, {}, 3, {0x02}},
      {"Test 0x20", 0x19, {0x20}, 3, {0x94, 0x09, 0x19, 0xC0}},
      {"Test 0x04", 0x19, {0x04}, 3, {0x02}},
      {"GetTN one track", 0x13, {}, 3, {0x02, 0x01, 0x01}},
      {"GetTD track 1", 0x14, {0x01}, 3, {0x02, 0x00, 0x02}},
      {"Getparam", 0x0F, {}, 3, {0x02, 0x00, 0x00, 0x00, 0x00}},
      {"Setloc short", 0x02, {0x00, 0x02}, 3, {0x02}},
      {"Setmode without parameter", 0x0E, {}, 3, {0x02}},
      {"Play track 2 of a data disc", 0x03, {0x02}, 5, {0x03, 0x10}},
      {"Play track 0x99", 0x03, {0x99}, 5, {0x03, 0x10}},
      {"MotorOn while spinning", 0x07, {}, 5, {0x03, 0x20}},
      {"unhandled 0x00", 0x00, {}, 5, {0x03}},
      {"unhandled 0x1D", 0x1D, {}, 5, {0x03}},
      {"unhandled 0x55", 0x55, {}, 5, {0x03}},
  };
  for (const FirstAnswerCase& c : cases) {
    boot(g_disc->cue.c_str());
    write(0, 0);
    for (uint8_t p : c.params) write(2, p);
    write(1, c.command);
    const Answer a = wait();
    EXPECT_EQ(a.kind, c.kind) << c.name;
    EXPECT_EQ(a.bytes, c.bytes) << c.name;
  }
}

TEST_F(CdromDriveTest, GetTdOfTheLeadOutAnswersTheSectorCount) {
  const uint32_t x = (uint32_t)(g_disc->cooked.size() / 2048) + 150;
  const Answer a = run(0x14, {0xAA});
  EXPECT_EQ(a.bytes, (Bytes{0x02, df::to_bcd(x / 4500), df::to_bcd(x / 75 % 60)}));
}

struct SecondAnswerCase {
  const char* name;
  int32_t reading_from;  // -1: nothing read; else ReadN from this LBA first
  uint8_t mode;
  uint8_t command;
  uint64_t delay;
  uint8_t kind;
};

// The second response comes `delay` cycles after the command (the Pause
// delay grows with the head position; at LBA 60,000 its product passes 2^31).
TEST_F(CdromDriveTest, SecondResponsesComeAfterTheirDelays) {
  const std::vector<SecondAnswerCase> cases = {
      {"Stop", -1, 0x00, 0x08, 30000, 2},
      {"Init", -1, 0x00, 0x0A, 131072, 2},
      {"GetID", -1, 0x00, 0x1A, 33868, 2},
      {"ReadTOC", -1, 0x00, 0x1E, 30000000, 2},
      {"Pause idle", -1, 0x00, 0x09, 5000, 2},
      {"Pause at LBA 0 single speed", 0, 0x00, 0x09, 2249168, 2},
      {"Pause at LBA 0 double speed", 0, 0x80, 0x09, 1124584, 2},
      {"Pause at LBA 60000 single speed", 60000, 0x00, 0x09, 2 * (60000ull * 42596 / 4500 + 1124584), 2},
      {"SeekL near", 0, 0x00, 0x15, 2048, 2},
  };
  for (const SecondAnswerCase& c : cases) {
    boot(g_disc->cue.c_str());
    run(0x0E, {c.mode});
    if (c.reading_from >= 0) {
      setloc_lba(c.reading_from);
      if (c.command != 0x15) run(0x06);
    }
    command(c.command);
    const uint64_t issued = now();
    const Answer first = wait();
    EXPECT_EQ(first.kind, 3) << c.name;
    const Answer second = wait();
    EXPECT_EQ(second.kind, c.kind) << c.name;
    EXPECT_EQ(second.cycle - issued, c.delay) << c.name;
  }
}

TEST_F(CdromDriveTest, GetIdAnswersTheRegionLetters) {
  cdrom_set_disc_scex("SCEE");
  run(0x1A);
  EXPECT_EQ(wait().bytes, (Bytes{0x02, 0x00, 0x20, 0x00, 'S', 'C', 'E', 'E'}));
  cdrom_set_disc_scex("SCEA");
}

TEST_F(CdromDriveTest, SeekDistanceOf16IsNearAnd17IsFar) {
  for (int32_t distance : {16, 17}) {
    boot(g_disc->cue.c_str());
    setloc_lba(100);
    run(0x15);
    wait();
    setloc_lba(100 + distance);
    command(0x15);
    const uint64_t issued = now();
    wait();
    EXPECT_EQ(wait().cycle - issued, distance == 16 ? 2048u : 1806336u) << distance;
  }
}

TEST_F(CdromDriveTest, FlagIsRaisedOnLine2FiveThousandCyclesAfterItIsSet) {
  command(0x01);
  const uint64_t issued = now();
  advance(6000);
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0].cycle - issued, 5000u);
  EXPECT_TRUE(i_stat & 4);
}

TEST_F(CdromDriveTest, MaskedFlagNeverRaisesTheLineAndQueuesCommands) {
  write(0, 1);
  write(2, 0);  // irq_enable = 0
  command(0x01);
  advance(20000);
  EXPECT_TRUE(g_lines.empty());
  EXPECT_FALSE(i_stat & 4);
  EXPECT_EQ(flag(), 3);
  command(0x19, {0x20});
  EXPECT_TRUE(status() & 0x80);  // queued behind the unacknowledged flag
  ack();
  EXPECT_FALSE(status() & 0x80);
  Bytes bytes;
  while (status() & 0x20) bytes.push_back(read(1));
  EXPECT_EQ(bytes, (Bytes{0x94, 0x09, 0x19, 0xC0}));  // ran at once with its own parameter
}

TEST_F(CdromDriveTest, ParameterFifoKeepsSixteenBytes) {
  write(0, 0);
  EXPECT_TRUE(status() & 0x08);
  for (int i = 0; i < 15; i++) write(2, (uint8_t)i);
  EXPECT_FALSE(status() & 0x08);
  EXPECT_TRUE(status() & 0x10);
  write(2, 15);
  EXPECT_FALSE(status() & 0x10);
  write(2, 16);  // dropped
  EXPECT_EQ(cdrom::s_cd.param_count, 16);
  EXPECT_EQ(cdrom::s_cd.param_fifo[15], 15);
  EXPECT_EQ(read(1), 0);  // empty response FIFO reads 0
}

TEST_F(CdromDriveTest, NoDiscAndLidOpenAnswerErrors) {
  boot(nullptr);
  EXPECT_EQ(run(0x01).bytes, (Bytes{0x10}));
  EXPECT_EQ(run(0x06).bytes, (Bytes{0x11}));
  const Answer seek = run(0x15);
  EXPECT_EQ(seek.kind, 5);
  EXPECT_EQ(seek.bytes, (Bytes{0x15}));  // seek error and error bits
  EXPECT_EQ(run(0x14, {0x01}).bytes, (Bytes{0x11, 0x80}));
  EXPECT_EQ(run(0x13).bytes, (Bytes{0x10, 0x01, 0x01}));
  command(0x1A);
  const uint64_t issued = now();
  EXPECT_EQ(wait().kind, 3);
  const Answer id = wait();
  EXPECT_EQ(id.kind, 5);
  EXPECT_EQ(id.bytes, (Bytes{0x18, 0x80}));
  EXPECT_EQ(id.cycle - issued, 33868u);
}

TEST_F(CdromDriveTest, LidOpensWithInt5AndClosesTwoSecondsLater) {
  run(0x01);
  const uint64_t opened = now();
  debug_force_cd_reinsert();
  Answer a = wait(1000);
  EXPECT_EQ(a.kind, 5);
  EXPECT_EQ(a.bytes, (Bytes{0x11, 0x08}));
  EXPECT_FALSE(cdrom_has_disc());
  EXPECT_EQ(run(0x06).kind, 5);
  advance(67737600 - (now() - opened) + 1);
  EXPECT_TRUE(cdrom_has_disc());
  EXPECT_EQ(run(0x01).bytes, (Bytes{0x12}));  // shell-open bit once more
  EXPECT_EQ(run(0x01).bytes, (Bytes{0x02}));
}

// What the scheduler is told: nothing while idle or for a mask without line
// 2; the flag's presentation, then 0 until it is acknowledged; the sector
// countdown of a running stream.
TEST_F(CdromDriveTest, CyclesToIrqReportsTheNextDriveEvent) {
  EXPECT_EQ(cdrom_cycles_to_irq(0xFFFFFFFFu), 0xFFFFFFFFu);
  command(0x01);
  EXPECT_EQ(cdrom_cycles_to_irq(0xFFFFFFFFu), 5000u);
  EXPECT_EQ(cdrom_cycles_to_irq(~4u), 0xFFFFFFFFu);
  advance(5000);
  EXPECT_EQ(cdrom_cycles_to_irq(0xFFFFFFFFu), 0u);
  ack();
  EXPECT_EQ(cdrom_cycles_to_irq(0xFFFFFFFFu), 0xFFFFFFFFu);
  setloc_lba(16);
  run(0x06);
  EXPECT_EQ(cdrom_cycles_to_irq(0xFFFFFFFFu), cdrom::s_cd.read_delay > 0 ? (uint32_t)cdrom::s_cd.read_delay : 0u);
  EXPECT_GT(cdrom::s_cd.read_delay, 800000);
}

// ---- Read stream timing -----------------------------------------------------------

struct ReadTimingCase {
  const char* name;
  uint8_t mode;
  int32_t divisor;
  int32_t instant_rate;
  uint64_t first, period;
};

TEST_F(CdromDriveTest, DataReadyInterruptsFollowTheReadTiming) {
  const std::vector<ReadTimingCase> cases = {
      {"single speed", 0x00, 1, 32, 903168, 451584},
      {"double speed", 0x80, 1, 32, 451584, 225792},
      {"divisor 2, double speed", 0x80, 2, 32, 225792, 112896},
      {"instant, 32 per frame", 0x80, 0, 32, 17640, 17640},
      {"instant, 4096 per frame", 0x80, 0, 4096, 500, 500},
      {"XA-ADPCM on ignores the divisor", 0xC0, 4, 32, 451584, 225792},
  };
  for (const ReadTimingCase& c : cases) {
    boot(g_disc->cue.c_str());
    cdrom_set_speed(c.divisor);
    cdrom_set_instant_rate(c.instant_rate);
    run(0x0E, {c.mode});
    setloc_lba(20);
    command(0x06);
    const uint64_t issued = now();
    EXPECT_EQ(wait().kind, 3) << c.name;
    std::vector<uint64_t> int1;
    while (int1.size() < 4) {
      const Answer a = wait();
      ASSERT_EQ(a.kind, 1) << c.name;
      int1.push_back(a.cycle);
    }
    EXPECT_EQ(int1[0] - issued, c.first) << c.name;
    for (size_t i = 1; i < int1.size(); i++) EXPECT_EQ(int1[i] - int1[i - 1], c.period) << c.name << " " << i;
    EXPECT_EQ(cdrom_get_delivered_lba(), 23) << c.name;
  }
  cdrom_set_instant_rate(32);
}

TEST_F(CdromDriveTest, AcceleratedDriveWaitsOneRealPeriodForAnUnacknowledgedInt1) {
  cdrom_set_speed(2);
  run(0x0E, {0x80});
  setloc_lba(20);
  run(0x06);
  advance(225792 + 10);  // first INT1 (225,792) left unacknowledged
  ASSERT_EQ(flag(), 1);
  const uint64_t set = g_flags.back().cycle;
  // One real period of waiting, then the shortened period's countdown.
  advance(set + 225792 + 112896 - 1000 - now());
  EXPECT_EQ(cdrom_get_delivered_lba(), 20);
  advance(2000);
  EXPECT_EQ(cdrom_get_delivered_lba(), 21);  // read anyway, its INT1 pended
  EXPECT_EQ(cdrom::s_cd.pending_dataready, 1);
  EXPECT_EQ(g_flags.back().cycle, set);  // no new flag meanwhile
  EXPECT_GE(cdrom::s_cd.counters.accel_waits, 1u);
  ack();
  advance(600);  // the pended INT1 rises 500 cycles after the acknowledge
  EXPECT_EQ(flag(), 1);
}

// The interrupt sequence of a read and a Pause with the game acknowledging
// each flag 6,000 cycles after it was set (so each is raised on line 2
// 5,000 cycles after it was set): kinds and cycle stamps from the ReadN.
TEST_F(CdromDriveTest, ReadAndPauseGiveTheirInterruptSequence) {
  run(0x0E, {0x00});
  setloc_lba(16);
  g_flags.clear();
  g_lines.clear();
  const uint64_t t0 = now();
  auto take_late = [] {
    while (!flag()) advance(std::max<uint32_t>(1, std::min<uint32_t>(97, cdrom_cycles_to_irq(~0u))));
    advance(6000);
    while (status() & 0x20) read(1);
    ack();
  };
  command(0x06);
  for (int i = 0; i < 3; i++) take_late();
  command(0x09);
  const uint64_t paused = now() - t0;
  take_late();
  take_late();
  const uint64_t pause_delay = 2 * (18 * 42596 / 4500 + 1124584);  // next sector 18, single speed
  const std::vector<std::pair<uint8_t, uint64_t>> flags_want = {
      {3, 0}, {1, 903168}, {1, 903168 + 451584}, {3, paused}, {2, paused + pause_delay}};
  ASSERT_EQ(g_flags.size(), flags_want.size());
  ASSERT_EQ(g_lines.size(), flags_want.size());
  for (size_t i = 0; i < flags_want.size(); i++) {
    EXPECT_EQ(g_flags[i].kind, flags_want[i].first) << i;
    EXPECT_EQ(g_flags[i].cycle - t0, flags_want[i].second) << i;
    EXPECT_EQ(g_lines[i].cycle - g_flags[i].cycle, 5000u) << i;
  }
  EXPECT_EQ(paused, 903168u + 451584u + 6000u);
}

TEST_F(CdromDriveTest, SeekSetsSeekingThenReadingBits) {
  setloc_lba(1000);
  EXPECT_EQ(run(0x15).bytes, (Bytes{0x42}));
  EXPECT_EQ(wait().bytes, (Bytes{0x22}));
  EXPECT_EQ(cdrom::s_cd.setloc_pending, 0);
}

TEST_F(CdromDriveTest, GetlocAnswersTheLastSectorAndItsHeader) {
  run(0x0E, {0x80});
  setloc_lba(16);
  run(0x06);
  ASSERT_EQ(wait().kind, 1);
  // Last sector 16 (00:02:16), raw Mode 2 with the data subheader.
  EXPECT_EQ(run(0x10).bytes, (Bytes{0x00, 0x02, 0x16, 0x02, 0x00, 0x00, 0x08, 0x00}));
  // Reading: track 1, index 1, relative 00:00:17 and absolute 00:02:17 of the next sector.
  EXPECT_EQ(run(0x11).bytes, (Bytes{0x01, 0x01, 0x00, 0x00, 0x17, 0x00, 0x02, 0x17}));
}

// A sector that falls due while a channel-3 DMA runs and the flag is still
// set gets no INT1 of its own (raised or pended); the transfer goes on with it.
TEST_F(CdromDriveTest, SectorArrivingDuringDmaIsNotPended) {
  run(0x0E, {0x80});
  setloc_lba(16);
  run(0x06);
  ASSERT_EQ(wait().kind, 1);
  write(0, 0);
  write(3, 0x80);
  // A DMA of more words than the sector holds stays running.
  dma_write(0x1F8010F0u, 0x0000F000u);
  dma_write(0x1F8010B0u, 0x00020000u);
  dma_write(0x1F8010B4u, 0x00000400u);
  dma_write(0x1F8010B8u, 0x11000000u);
  command(0x01);  // a flag to leave unacknowledged
  advance(225792 + 3000);
  EXPECT_FALSE(dma_cdrom_transfer_active());
  EXPECT_EQ(cdrom_get_delivered_lba(), 17);
  const uint8_t* ram = memory_get_ram_ptr() + 0x20000;
  EXPECT_EQ(Bytes(ram, ram + 4096), Bytes(g_disc->cooked.begin() + 16 * 2048, g_disc->cooked.begin() + 18 * 2048));
  EXPECT_EQ(cdrom::s_cd.pending_dataready, 0);
  EXPECT_EQ(cdrom::s_cd.counters.int1_pended, 0u);
}

// ---- Data --------------------------------------------------------------------------

Bytes port_sector(size_t bytes) {
  Bytes out;
  for (size_t i = 0; i < bytes; i++) out.push_back(mmio_read8(0x1F801802u));
  return out;
}

TEST_F(CdromDriveTest, DataPortDeliversTheImageBytesAndRewindsOnRequestClear) {
  setloc_lba(16);
  run(0x06);
  ASSERT_EQ(wait().kind, 1);
  write(0, 0);
  EXPECT_FALSE(status() & 0x40);
  write(3, 0x80);
  EXPECT_TRUE(status() & 0x40);
  const Bytes want(g_disc->cooked.begin() + 16 * 2048, g_disc->cooked.begin() + 17 * 2048);
  EXPECT_EQ(port_sector(2048), want);
  EXPECT_FALSE(status() & 0x40);
  EXPECT_EQ(mmio_read8(0x1F801802u), 0);  // used up
  write(3, 0x00);
  write(3, 0x80);
  EXPECT_EQ(port_sector(2048), want);  // the same sector again
}

struct SlotFormCase {
  const char* name;
  bool raw_image;
  uint8_t mode;
  uint32_t words;
};

// DMA channel 3 moves the current slot into RAM: 2,048 user bytes, 2,340
// bytes from offset 12 of the raw sector, or 2,060 bytes made from a cooked
// sector (BCD address, mode 2, eight zeros, the user data).
TEST_F(CdromDriveTest, DmaDeliversTheSlotInEachForm) {
  const std::vector<SlotFormCase> cases = {
      {"cooked from raw", true, 0x80, 512},
      {"2,340 from raw", true, 0xA0, 585},
      {"2,060 from cooked", false, 0xA0, 515},
  };
  for (const SlotFormCase& c : cases) {
    boot(c.raw_image ? g_disc->cue.c_str() : g_disc->iso.c_str());
    run(0x0E, {c.mode});
    setloc_lba(17);
    run(0x06);
    ASSERT_EQ(wait().kind, 1) << c.name;
    write(0, 0);
    write(3, 0x80);
    EXPECT_EQ(cdrom_dma_sector_word_count(), c.words) << c.name;
    dma_write(0x1F8010F0u, 0x0000F000u);
    dma_write(0x1F8010B0u, 0x00020000u);
    dma_write(0x1F8010B4u, 0);
    dma_write(0x1F8010B8u, 0x11000000u);
    advance(4000);
    EXPECT_FALSE(dma_read(0x1F8010B8u) & 0x01000000u) << c.name;
    Bytes want;
    if (c.words == 512) {
      want.assign(g_disc->cooked.begin() + 17 * 2048, g_disc->cooked.begin() + 18 * 2048);
    } else if (c.words == 585) {
      want.assign(g_disc->raw.begin() + 17 * 2352 + 12, g_disc->raw.begin() + 17 * 2352 + 12 + 2340);
    } else {
      want = {0x00, 0x02, 0x17, 0x02, 0, 0, 0, 0, 0, 0, 0, 0};
      want.insert(want.end(), g_disc->cooked.begin() + 17 * 2048, g_disc->cooked.begin() + 18 * 2048);
    }
    const uint8_t* ram = memory_get_ram_ptr() + 0x20000;
    EXPECT_EQ(Bytes(ram, ram + want.size()), want) << c.name;
    EXPECT_EQ(cdrom_dma_read(), 0u) << c.name;  // nothing left
  }
}

// Interrupts acknowledged but no data taken: eight slots fill, the ninth
// sector overwrites the oldest unread one.
TEST_F(CdromDriveTest, NinthUntakenSectorOverwritesTheOldestSlot) {
  run(0x0E, {0x80});
  setloc_lba(0);
  run(0x06);
  for (int sectors = 0; sectors < 8; sectors++) ASSERT_EQ(wait().kind, 1);
  EXPECT_EQ(cdrom::s_cd.counters.ring_dropped, 0u);
  ASSERT_EQ(wait().kind, 1);
  EXPECT_EQ(cdrom::s_cd.counters.ring_dropped, 1u);
}

TEST_F(CdromDriveTest, ReadPositionCarriesIntoTheNextMinute) {
  run(0x0E, {0x80});
  run(0x02, {0x00, 0x59, 0x74});
  run(0x06);
  ASSERT_EQ(wait().kind, 1);
  ASSERT_EQ(wait().kind, 1);
  EXPECT_EQ(cdrom_get_delivered_lba(), (1 * 60 + 0) * 75 + 0 - 150);
}

// Guest-written positions outside the image (and BCD bytes that are not BCD)
// read as zero sectors; the stream goes on.
TEST_F(CdromDriveTest, PositionsOutsideTheImageDeliverZeros) {
  for (std::vector<uint8_t> loc : {std::vector<uint8_t>{0xFF, 0xFF, 0xFF}, {0x00, 0x00, 0x00}, {0x99, 0x59, 0x74}}) {
    boot(g_disc->cue.c_str());
    run(0x0E, {0x80});
    run(0x02, {loc[0], loc[1], loc[2]});
    run(0x06);
    ASSERT_EQ(wait().kind, 1);
    write(0, 0);
    write(3, 0x80);
    EXPECT_EQ(port_sector(2048), Bytes(2048, 0));
  }
}

// ---- CD audio through the drive ---------------------------------------------------

// A raw Mode 2 sector of real-time XA audio (37,800 Hz mono unless coding
// says otherwise) whose every sample decodes to 4,096: range 0, filter 0,
// nibbles 1.
Bytes xa_sector_at(uint32_t lba, uint8_t channel, uint8_t submode = 0x64, uint8_t coding = 0) {
  Bytes raw = df::raw_from_cooked(Bytes(2048, 0));
  const uint32_t a = lba + 150;
  raw[12] = df::to_bcd(a / 4500);
  raw[13] = df::to_bcd((a / 75) % 60);
  raw[14] = df::to_bcd(a % 75);
  const uint8_t sub[4] = {1, channel, submode, coding};
  for (int i = 0; i < 8; i++) raw[16 + (size_t)i] = sub[i % 4];
  for (int g = 0; g < 18; g++) {
    uint8_t* group = raw.data() + 24 + g * 128;
    for (int i = 16; i < 128; i++) group[i] = 0x11;
  }
  return raw;
}

uint32_t cd_ring_frames() { return s_spu.cd_frame_count; }

// LBA 0..19 data; 20, 22, 24 XA of channel 0, 21 and 23 data, 25 XA of
// channel 1, 26 the channel-0 end of file (audio, real-time, end of file);
// 27.. data.
class CdromDriveAudioTest : public CdromDriveTest {
 protected:
  void SetUp() override {
    spu_init();
    Bytes raw = df::raw_from_cooked(Bytes(40 * 2048, 0x5A));
    auto put = [&raw](uint32_t lba, const Bytes& sector) {
      std::copy(sector.begin(), sector.end(), raw.begin() + (long)(lba * 2352));
    };
    for (uint32_t lba : {20u, 22u, 24u}) put(lba, xa_sector_at(lba, 0));
    put(25, xa_sector_at(25, 1));
    put(26, xa_sector_at(26, 0, 0xE4));
    df::write_file(dir_.path / "xa.bin", raw);
    df::write_file(dir_.path / "xa.cue", "FILE \"xa.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n");
    boot((dir_.path / "xa.cue").c_str());
  }
  // Reads from LBA 20 in the given mode and returns the kinds of the
  // answers of the next `count` sector times with the LBA each came at.
  std::vector<std::pair<uint8_t, int32_t>> read_from_20(uint8_t mode, int answers) {
    run(0x0E, {mode});
    setloc_lba(20);
    EXPECT_EQ(run(0x1B).kind, 3);
    std::vector<std::pair<uint8_t, int32_t>> out;
    for (int i = 0; i < answers; i++) {
      const Answer a = wait(2000000);
      if (!a.kind) break;
      out.push_back({a.kind, cdrom_get_delivered_lba()});
    }
    return out;
  }
  df::TempDir dir_;
};

using Kinds = std::vector<std::pair<uint8_t, int32_t>>;

TEST_F(CdromDriveAudioTest, XaSectorsArePlayedNotDeliveredAndTheEndOfFileAnswersInt4) {
  const Kinds got = read_from_20(0xC0, 4);  // double speed, XA-ADPCM
  // 20 audio, 21 data, 22 audio, 23 data, 24 audio, 25 audio (no filter), 26 end of file.
  EXPECT_EQ(got, (Kinds{{1, 21}, {1, 23}, {4, 26}, {1, 27}}));
  EXPECT_EQ(cd_ring_frames(), 5u * 4704u);  // five 37,800 Hz mono sectors
  EXPECT_TRUE(cdrom_xa_stream_active());
  EXPECT_TRUE(cdrom_fmv_stream_pending());
  EXPECT_FALSE(cdrom_load_in_progress());
  EXPECT_EQ(s_spu.cd_ring[s_spu.cd_read_pos] & 0xFFFF, 4096u);
}

TEST_F(CdromDriveAudioTest, FilterPlaysOneChannelAndNeverDeliversRealTimeAudio) {
  run(0x0D, {1, 1});
  const Kinds got = read_from_20(0xC8, 3);
  // Channel 0 (20, 22, 24, 26) is neither played nor delivered; the filter's
  // channel 1 (25) plays; 26's end of file is channel 0's: no INT4.
  EXPECT_EQ(got, (Kinds{{1, 21}, {1, 23}, {1, 27}}));
  EXPECT_EQ(cd_ring_frames(), 4704u);
}

TEST_F(CdromDriveAudioTest, AutopauseStopsTheReadAtTheEndOfFile) {
  const Kinds got = read_from_20(0xC2, 4);
  EXPECT_EQ(got, (Kinds{{1, 21}, {1, 23}, {4, 26}}));  // nothing after the INT4
  EXPECT_EQ(cdrom::s_cd.reading, 0);
  EXPECT_EQ(cdrom_get_delivered_lba(), 26);
}

TEST_F(CdromDriveAudioTest, MutedOrXaOffSectorsAreDeliveredAsData) {
  for (bool mute : {true, false}) {
    boot((dir_.path / "xa.cue").c_str());
    spu_init();
    if (mute) run(0x0B);
    const Kinds got = read_from_20(mute ? 0xC0 : 0x80, 2);
    EXPECT_EQ(got, (Kinds{{1, 20}, {1, 21}})) << mute;
    EXPECT_EQ(cd_ring_frames(), 0u) << mute;
  }
}

TEST_F(CdromDriveAudioTest, StopPauseInitSeekAndSetmodeEndTheXaStreamAndEmptyTheRing) {
  struct Case {
    const char* name;
    uint8_t command;
    std::vector<uint8_t> params;
  };
  const std::vector<Case> cases = {
      {"Stop", 0x08, {}}, {"Pause", 0x09, {}}, {"Init", 0x0A, {}}, {"SeekL", 0x15, {}}, {"Setmode off", 0x0E, {0x80}}};
  for (const Case& c : cases) {
    boot((dir_.path / "xa.cue").c_str());
    spu_init();
    read_from_20(0xC0, 1);
    ASSERT_TRUE(cdrom_xa_stream_active()) << c.name;
    ASSERT_GT(cd_ring_frames(), 0u) << c.name;
    write(0, 0);
    for (uint8_t b : c.params) write(2, b);
    write(1, c.command);
    EXPECT_FALSE(cdrom_xa_stream_active()) << c.name;
    EXPECT_EQ(cd_ring_frames(), 0u) << c.name;
    EXPECT_EQ(cdrom_audio_state()->xa_stream_file, 0xFF) << c.name;
  }
}

TEST_F(CdromDriveAudioTest, VolumeRegistersApplyTheMatrixOnBit5) {
  write(0, 2);
  write(2, 0x40);  // left -> left
  write(3, 0x10);  // left -> right
  write(0, 3);
  write(1, 0x20);  // right -> right
  write(2, 0x08);  // right -> left
  EXPECT_EQ(cdrom_audio_state()->cd_decode_vol[0], 0x80);  // not applied yet
  write(3, 0x20);
  const uint8_t* v = cdrom_audio_state()->cd_decode_vol;
  EXPECT_EQ(Bytes(v, v + 4), (Bytes{0x40, 0x10, 0x08, 0x20}));
  cdrom_init(nullptr);  // the matrix in use survives the reset
  v = cdrom_audio_state()->cd_decode_vol;
  EXPECT_EQ(Bytes(v, v + 4), (Bytes{0x40, 0x10, 0x08, 0x20}));
}

// A data track and a 10-sector audio track (pregap at the data track's end).
class CdromDriveCddaTest : public CdromDriveTest {
 protected:
  void SetUp() override {
    spu_init();
    cue_ = df::write_two_track_set(dir_.path, df::raw_from_cooked(Bytes(20 * 2048, 0)), 160).string();
    boot(cue_.c_str());
  }
  df::TempDir dir_;
  std::string cue_;
};

TEST_F(CdromDriveCddaTest, PlayReportsWithInt1AndEndsTheTrackWithInt4) {
  run(0x0E, {0x06});  // reports, autopause
  const Answer play = run(0x03, {0x02});
  EXPECT_EQ(play.kind, 3);
  EXPECT_EQ(play.bytes, (Bytes{0x82}));
  ASSERT_EQ(iso_track_start_lba(cdrom::s_keep.iso, 2), 170u);
  std::vector<Answer> answers;
  for (Answer a = wait(6000000); a.kind; a = wait(6000000)) {
    answers.push_back(a);
    if (a.kind == 4) break;
  }
  // Track 2 runs from 170 to 179 (absolute frames 20..29): one report at
  // frame 20 (absolute, its tens digit even), then the end.
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].kind, 1);
  ASSERT_EQ(answers[0].bytes.size(), 8u);
  EXPECT_EQ(Bytes(answers[0].bytes.begin(), answers[0].bytes.begin() + 6), (Bytes{0x82, 0x02, 1, 0x00, 0x04, 0x20}));
  EXPECT_EQ(answers[1].kind, 4);
  EXPECT_EQ(answers[1].bytes, (Bytes{0x02}));  // playing bit cleared
  EXPECT_EQ(cdrom_audio_state()->cdda_sectors_played, 10u);
  EXPECT_EQ(cd_ring_frames(), 10u * 588u);
  EXPECT_EQ(cdrom_audio_state()->cdda_playing, 0);
}

// Each sector plays on the cycle its delay runs out, in fine steps as in one
// step up to it.
TEST_F(CdromDriveCddaTest, SectorsPlayOnTheCycleTheirDelayRunsOutWhateverTheStepSize) {
  constexpr uint64_t kSector = 451584;
  for (uint64_t step : {(uint64_t)1000, kSector / 7, kSector - 1, 4 * kSector}) {
    boot(cue_.c_str());
    run(0x03, {0x02});
    const uint64_t start = now();
    for (uint64_t k = 1; k <= 3; k++) {
      const uint64_t due = start + k * kSector;
      while (now() + step < due) advance(step);
      advance(due - 1 - now());
      EXPECT_EQ(cdrom_audio_state()->cdda_sectors_played, k - 1) << "step " << step << ", sector " << k;
      advance(1);
      EXPECT_EQ(cdrom_audio_state()->cdda_sectors_played, k) << "step " << step << ", sector " << k;
    }
  }
}

TEST_F(CdromDriveCddaTest, StopEndsPlaybackWithoutAnInt4) {
  run(0x03, {0x02});
  advance(451584 * 3 + 100);
  EXPECT_EQ(cdrom_audio_state()->cdda_sectors_played, 3u);
  EXPECT_EQ(run(0x08).kind, 3);
  EXPECT_EQ(cdrom_audio_state()->cdda_playing, 0);
  EXPECT_EQ(cd_ring_frames(), 0u);
  EXPECT_EQ(wait(4000000).kind, 2);  // Stop's second response, then nothing
  EXPECT_EQ(wait(4000000).kind, 0);
  EXPECT_EQ(cdrom_audio_state()->cdda_sectors_played, 3u);
}

// ---- Warm routes ------------------------------------------------------------------

std::string warm_stats() {
  char buffer[512];
  cdrom_warm_route_stats_json(buffer, sizeof buffer);
  return buffer;
}

bool has_member(const std::string& json, const std::string& member) {
  return json.find(member) != std::string::npos;
}

TEST_F(CdromDriveTest, WarmRoutesComeFromTheRuntimeConfigurationAndAreFollowed) {
  TarvelV4::RuntimeConfig config;
  config.warm_cd_routes.push_back({16, {20, 30, 40}, 8});
  config.warm_cd_routes.push_back({17, {}, 8});  // no entries: ignored
  config.warm_cd_routes.push_back({-1, {20}, 8});  // negative arm LBA: ignored
  cdrom_register_warm_routes(config);
  EXPECT_TRUE(has_member(warm_stats(), "\"configured\":1,\"enabled\":1,\"armed\":0,\"active\":0,\"routes\":1,"
                                       "\"active_route\":-1,\"arm_lba\":16,\"route_entries\":3"))
      << warm_stats();
  struct Step {
    int32_t lba;
    const char* expect;
  };
  const std::vector<Step> steps = {
      {16, "\"armed\":1,\"active\":0"},
      {20, "\"armed\":0,\"active\":1,\"routes\":1,\"active_route\":0,\"arm_lba\":16,\"route_entries\":3,"
           "\"next_entry\":1,\"rate\":8,\"matches\":1,\"mismatches\":0"},
      {20, "\"next_entry\":1,\"rate\":8,\"matches\":1,\"mismatches\":0"},  // a repeat changes nothing
      {30, "\"next_entry\":2"},
      {50, "\"armed\":0,\"active\":0,\"routes\":1,\"active_route\":-1,\"arm_lba\":16,\"route_entries\":3,"
           "\"next_entry\":0,\"rate\":8,\"matches\":1,\"mismatches\":1"},
      {16, "\"armed\":1"},
      {21, "\"armed\":0,\"active\":0,\"routes\":1,\"active_route\":-1,\"arm_lba\":16,\"route_entries\":3,"
           "\"next_entry\":0,\"rate\":8,\"matches\":1,\"mismatches\":2"},
  };
  for (const Step& step : steps) {
    setloc_lba(step.lba);
    EXPECT_TRUE(has_member(warm_stats(), step.expect)) << step.lba << ": " << warm_stats();
  }
  setloc_lba(16);
  EXPECT_EQ(cdrom_warm_route_set_enabled(0), 0);  // disabling forgets the armed state
  EXPECT_TRUE(has_member(warm_stats(), "\"enabled\":0,\"armed\":0")) << warm_stats();
  setloc_lba(16);
  EXPECT_TRUE(has_member(warm_stats(), "\"armed\":0")) << warm_stats();
  cdrom_init(nullptr);  // removes every route
  EXPECT_TRUE(has_member(warm_stats(), "\"configured\":0,\"enabled\":0,\"armed\":0,\"active\":0,\"routes\":0,"
                                       "\"active_route\":-1,\"arm_lba\":-1,\"route_entries\":0"))
      << warm_stats();
}

// A scripted sequential load: the game arms the route, seeks to its first
// entry and reads ten sectors, taking each 100,000 cycles after its INT1.
// The route's 8 sectors a frame (70,560 cycles) set the pace, but the drive
// never reads ahead of the game: every sector follows the previous
// acknowledge, and the cycles the drive waited are counted.
TEST_F(CdromDriveTest, SequentialLoadOnAWarmRouteRunsAtRoutePaceWaitingForTheConsumer) {
  const int32_t entries[2] = {20, 40};
  cdrom_register_warm_route(16, entries, 2, 8);
  run(0x0E, {0x80});
  setloc_lba(16);
  setloc_lba(20);
  command(0x06);
  ASSERT_EQ(wait().kind, 3);
  const uint64_t start = now();
  std::vector<uint64_t> set_at;
  for (int i = 0; i < 10; i++) {
    Answer a;
    for (uint64_t waited = 0; waited < 2000000 && !(a.kind = flag()); waited += 97) advance(97);
    ASSERT_EQ(a.kind, 1) << i;
    set_at.push_back(g_flags.back().cycle);
    advance(100000);  // the game is slow to take it
    EXPECT_EQ(cdrom_get_delivered_lba(), 20 + i) << "no sector read while the INT1 waits";
    ack();
  }
  EXPECT_EQ(set_at[0] - start, 70560u);
  for (size_t i = 1; i < set_at.size(); i++) {
    // 100,000 cycles held, then the route's period from the acknowledge.
    EXPECT_GE(set_at[i] - set_at[i - 1], 100000u + 70560u - 100u) << i;
    EXPECT_LE(set_at[i] - set_at[i - 1], 100000u + 70560u + 200u) << i;
  }
  const std::string stats = warm_stats();
  EXPECT_TRUE(has_member(stats, "\"active\":1")) << stats;
  EXPECT_TRUE(has_member(stats, "\"sectors\":10,")) << stats;
  const size_t at = stats.find("\"consumer_waits\":");
  ASSERT_NE(at, std::string::npos);
  const unsigned long long waits = std::stoull(stats.substr(at + 17));
  const unsigned long long cycles = std::stoull(stats.substr(stats.find("\"consumer_wait_cycles\":") + 23));
  EXPECT_GE(waits, 9u * (100000u / 97u));
  EXPECT_GE(cycles, 9u * 100000u - 9u * 97u);
  EXPECT_EQ(cdrom::s_cd.counters.int1_pended, 0u);
}

// ---- Post-load boost ------------------------------------------------------------

TEST_F(CdromDriveTest, BoostCapsAFarSeekAndEveryDelayFor180Vblanks) {
  setloc_lba(5000);
  command(0x15);  // far: 1,806,336 cycles
  ASSERT_EQ(wait().kind, 3);
  const uint64_t loaded = now();
  cdrom_accelerate_after_savestate();
  EXPECT_EQ(cdrom_savestate_boost_vblanks_remaining(), 180);
  EXPECT_EQ(cdrom_savestate_cd_wait_active(), 1);
  const Answer seek = wait();
  EXPECT_EQ(seek.kind, 2);
  EXPECT_LE(seek.cycle - loaded, 4096u);
  run(0x0E, {0x00});
  setloc_lba(20);
  run(0x06);  // first sector 903,168 cycles away
  cdrom_savestate_boost_vblank();
  EXPECT_EQ(cdrom::s_cd.read_delay, 4096);
  for (int i = 1; i < 180; i++) cdrom_savestate_boost_vblank();
  EXPECT_EQ(cdrom_savestate_boost_vblanks_remaining(), 0);
  EXPECT_EQ(cdrom_savestate_cd_wait_active(), 0);
  cdrom_savestate_boost_vblank();  // no more caps
  EXPECT_EQ(cdrom_savestate_boost_vblanks_remaining(), 0);
}

// ---- Snapshot section -----------------------------------------------------------

Bytes section() {
  Bytes b(cdrom_snapshot_bytes());
  cdrom_snapshot_write(b.data());
  return b;
}

// A presented INT1 waiting for its acknowledge keeps the interrupt distance
// at 0 (the service point polls), yet the drive at rest changes nothing until
// its next sector: stepping straight there leaves the drive as stepping it
// cycle by cycle does. An accelerated drive counts each step of that wait,
// so it is still stepped cycle by cycle.
TEST_F(CdromDriveTest, PresentedInterruptAwaitingItsAcknowledgeIsNoStepEvent) {
  // Reading at double speed, the first INT1 presented and left waiting.
  auto waiting_int1 = [this](int32_t divisor) {
    boot(g_disc->cue.c_str());
    cdrom_set_speed(divisor);
    run(0x0E, {0x80});
    setloc_lba(20);
    run(0x06);
    while (!cdrom::s_cd.intc_request_latched) advance(97);
  };
  const uint64_t span = 2 * 225792 + 777;
  waiting_int1(2);
  EXPECT_EQ(cdrom_cycles_to_step_event(), 0u) << "the accelerated wait counts its steps";
  for (int32_t divisor : {1, 2}) {
    waiting_int1(divisor);
    ASSERT_EQ(cdrom::s_cd.irq_flag, 1) << divisor;
    EXPECT_EQ(cdrom_cycles_to_irq(0xFFFFFFFFu), 0u) << divisor;
    if (divisor == 1) {
      const uint32_t step = cdrom_cycles_to_step_event();
      EXPECT_GT(step, 1000u);
      EXPECT_LE(step, 225792u);
    }
    for (uint64_t i = 0; i < span; i++) {
      psx_cycle_count++;
      cdrom_advance(1);
    }
    const Bytes by_cycle = section();
    const int32_t accum_by_cycle = cdrom::s_cd.accel_block_accum;

    waiting_int1(divisor);
    for (uint64_t left = span; left > 0;) {
      uint32_t d = cdrom_cycles_to_step_event();
      d = d < 1 ? 1 : d;
      const uint32_t k = d > left ? (uint32_t)left : (d >= 2 ? d - 1 : 1);  // onto each event in a step of its own
      psx_cycle_count += k;
      cdrom_advance(k);
      left -= k;
    }
    EXPECT_EQ(section(), by_cycle) << divisor;
    EXPECT_EQ(cdrom::s_cd.accel_block_accum, accum_by_cycle) << divisor;
    EXPECT_EQ(cdrom::s_cd.pending_dataready, 1) << divisor << ": the next sector was read, its INT1 pended";
  }
}

TEST_F(CdromDriveTest, SectionIsFixedSizeAndRestoresIdentically) {
  EXPECT_EQ(cdrom_snapshot_bytes(), 4935u);
  EXPECT_EQ(section().size(), 4935u);
  run(0x0D, {1, 2});
  run(0x0E, {0xA0});
  setloc_lba(20);
  run(0x06);
  const Answer a = wait();
  ASSERT_EQ(a.kind, 1);
  write(0, 0);
  write(3, 0x80);
  for (int i = 0; i < 100; i++) read(2);
  command(0x01);  // answered at once: its INT3 is not yet raised
  command(0x01);  // queued behind it
  const Bytes saved = section();
  EXPECT_EQ(cdrom_snapshot_bytes(), 4935u);
  const int32_t delay = cdrom::s_cd.read_delay;

  advance(300000);  // the drive moves on
  ack();
  boot(g_disc->cue.c_str());
  advance(12345);
  ASSERT_EQ(cdrom_snapshot_read(saved.data(), (uint32_t)saved.size()), 1);
  EXPECT_EQ(section(), saved);
  EXPECT_EQ(cdrom::s_cd.reading, 1);
  EXPECT_EQ(cdrom::s_cd.read_delay, delay);
  EXPECT_EQ(cdrom::s_cd.sector_deadline, now() + (uint64_t)delay);
  EXPECT_EQ(cdrom::s_cd.queued.valid, 1);
  EXPECT_EQ(cdrom::s_cd.ring[0].pos, 100);
  EXPECT_EQ(cdrom::s_cd.ring[0].size, 2340);
  EXPECT_EQ(cdrom::s_cd.ring_read, 0u);
  EXPECT_EQ(read(2), g_disc->raw[(size_t)20 * 2352 + 12 + 100]);  // the data port goes on where it was
}

TEST_F(CdromDriveTest, FlagSavedBeforeItsPresentationIsPresentedAsLongAfterTheRestore) {
  command(0x01);
  advance(2000);  // 3,000 cycles before line 2 rises
  const Bytes saved = section();
  boot(g_disc->cue.c_str());
  advance(777777);
  ASSERT_EQ(cdrom_snapshot_read(saved.data(), (uint32_t)saved.size()), 1);
  const uint64_t restored = now();
  g_lines.clear();
  for (int i = 0; i < 100 && g_lines.empty(); i++) advance(100);
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0].cycle - restored, 3000u);
}

TEST_F(CdromDriveTest, RestoredStatusReopensTheLidOrLatchesTheShell) {
  Bytes saved = section();
  saved[1] = 0x11;  // lid open
  ASSERT_EQ(cdrom_snapshot_read(saved.data(), (uint32_t)saved.size()), 1);
  const uint64_t restored = now();
  EXPECT_EQ(cdrom_has_disc(), 0);
  while (!cdrom_has_disc() && now() - restored < 70000000) advance(100000);
  EXPECT_GE(now() - restored, 67737600u);
  EXPECT_LE(now() - restored, 67737600u + 100000u);

  saved[1] = 0x10;  // shell open seen, lid closed
  ASSERT_EQ(cdrom_snapshot_read(saved.data(), (uint32_t)saved.size()), 1);
  EXPECT_EQ(cdrom_has_disc(), 1);
  EXPECT_EQ(run(0x01).bytes, (Bytes{0x12}));
  EXPECT_EQ(run(0x01).bytes, (Bytes{0x02}));
}

void put32(Bytes& b, size_t at, int32_t v) {
  for (int i = 0; i < 4; i++) b[at + (size_t)i] = (uint8_t)((uint32_t)v >> (8 * i));
}

TEST_F(CdromDriveTest, SectionWithAnotherLengthOrAFieldOutOfRangeChangesNothing) {
  run(0x0E, {0x80});
  setloc_lba(20);
  run(0x06);
  ASSERT_EQ(wait().kind, 1);
  const Bytes good = section();
  EXPECT_EQ(cdrom_snapshot_read(good.data(), 4934), 0);
  EXPECT_EQ(cdrom_snapshot_read(good.data(), 4936), 0);
  EXPECT_EQ(cdrom_snapshot_read(nullptr, 4935), 0);
  struct Bad {
    const char* name;
    size_t offset;
    int32_t value;
    bool byte;
  };
  const std::vector<Bad> cases = {
      {"irq enable", 3, 0x20, true},          {"parameter count", 37, 17, false},
      {"parameter count < 0", 37, -1, false}, {"response read", 57, 17, false},
      {"response count", 61, 17, false},      {"slot position past its size", 2405, 2049, false},
      {"slot size", 2413, 2341, false},       {"slot size < 0", 2413, -1, false},
      {"last sector size", 4761, 2341, false}, {"active divisor < 0", 4883, -1, false},
      {"game divisor < 0", 4887, -2, false},  {"instant budget 0", 4891, 0, false},
      {"instant budget 4097", 4891, 4097, false}, {"queued length", 4925, 17, false},
      // Positions: what Setloc can name (165 at most) and what reading and
      // CD-DA playback reach from there; anything else overflows the LBA.
      {"Setloc minutes", 4792, 166, true},    {"Setloc seconds", 4793, 200, true},
      {"Setloc frames", 4794, 255, true},     {"Setloc LBA below -150", 4795, -151, false},
      {"Setloc LBA past the last", 4795, cdrom::kMaxLba + 1, false},
      {"read minutes < 0", 4807, -1, false},  {"read minutes past the last", 4807, cdrom::kMaxReadMinutes + 1, false},
      {"read minutes far out", 4807, 0x7FFFFFFF, false}, {"read seconds", 4811, 166, false},
      {"read seconds < 0", 4811, -1, false},  {"read frames", 4815, 166, false},
      {"last sector LBA below -150", 4757, -72150, false}, {"last sector LBA far out", 4757, 0x7FFFFFFF, false},
      {"CD-DA track 100", 4832, 100, false},  {"CD-DA track < 0", 4832, -1, false},
      {"CD-DA LBA < 0", 4836, -1, false},     {"CD-DA LBA far out", 4836, 0x7FFFFFFF, false},
      // The XA decoder's history: clamped 16-bit samples.
      {"XA left history", 4860, 32768, false}, {"XA left history, older", 4864, -32769, false},
      {"XA right history", 4868, 0x7FFFFFFF, false}, {"XA right history, older", 4872, -0x7FFFFFFF - 1, false},
  };
  for (const Bad& c : cases) {
    Bytes bad = good;
    if (c.byte)
      bad[c.offset] = (uint8_t)c.value;
    else
      put32(bad, c.offset, c.value);
    EXPECT_EQ(cdrom_snapshot_read(bad.data(), (uint32_t)bad.size()), 0) << c.name;
    EXPECT_EQ(section(), good) << c.name;
  }
  // The index register is masked to its two bits, as a guest write is.
  Bytes index = good;
  index[0] = 0xFE;
  ASSERT_EQ(cdrom_snapshot_read(index.data(), (uint32_t)index.size()), 1);
  EXPECT_EQ(cdrom::s_cd.index_reg, 2);
  EXPECT_EQ(status() & 3, 2);
}

// A read at the last position the drive holds stays in its last minute, and
// the interrupt generation counter wraps: the largest values a section may
// hold run on without leaving their ranges.
TEST_F(CdromDriveTest, ReadingAtTheLastMinuteStaysThereAndTheIrqCounterWraps) {
  run(0x0E, {0x80});
  setloc_lba(20);
  run(0x06);
  ASSERT_EQ(wait().kind, 1);
  Bytes edge = section();
  put32(edge, 4807, cdrom::kMaxReadMinutes);
  put32(edge, 4811, 59);
  put32(edge, 4815, 74);
  put32(edge, 9, 0x7FFFFFFF);  // the interrupt generation
  ASSERT_EQ(cdrom_snapshot_read(edge.data(), (uint32_t)edge.size()), 1);
  ASSERT_EQ(wait().kind, 1);
  EXPECT_EQ(cdrom_get_delivered_lba(), cdrom::kMaxLba - (cdrom::kMaxBcdPlain - 59) * 75 - (cdrom::kMaxBcdPlain - 74));
  ASSERT_EQ(wait().kind, 1);
  EXPECT_EQ(cdrom_get_delivered_lba(), (cdrom::kMaxReadMinutes * 60) * 75 - 150) << "the minute does not move on";
  EXPECT_EQ(cdrom::s_cd.read_min, cdrom::kMaxReadMinutes);
  EXPECT_EQ((uint32_t)cdrom::s_cd.irq_generation, 0x80000001u);
  const Bytes after = section();
  ASSERT_EQ(cdrom_snapshot_read(after.data(), (uint32_t)after.size()), 1);
}

TEST_F(CdromDriveTest, DebugSnapshotCopiesRegistersQueueAndCounters) {
  run(0x0E, {0x80});
  setloc_lba(20);
  run(0x06);
  advance(451584 + 100);  // first INT1 left unacknowledged
  command(0x09);          // queued
  CdromDebugSnapshot d;
  std::memset(&d, 0xAB, sizeof d);
  cdrom_debug_snapshot(&d);
  EXPECT_EQ(d.stat_reg, cdrom::s_cd.stat_reg);
  EXPECT_EQ(d.mode_reg, 0x80);
  EXPECT_EQ(d.irq_flag, 1);
  EXPECT_EQ(d.queued_valid, 1);
  EXPECT_EQ(d.queued_cmd, 0x09);
  EXPECT_EQ(d.disc_present, 1);
  EXPECT_EQ(d.reading, 1);
  EXPECT_EQ(d.slot_size, 2048);
  EXPECT_EQ(d.slot_has_unread, 1);
  EXPECT_EQ(d.last_sector_lba, 20);
  EXPECT_EQ(d.disc_speed_divisor, 1);
  EXPECT_EQ(d.read_delay, cdrom::s_cd.read_delay);
  for (uint8_t b : d.reserved0) EXPECT_EQ(b, 0);
  for (uint8_t b : d.reserved1) EXPECT_EQ(b, 0);
  for (uint8_t b : d.reserved2) EXPECT_EQ(b, 0);
}

// ---- Diagnostics --------------------------------------------------------------------

TEST_F(CdromDriveTest, HistoriesRecordCommandsSectorsAndRegisterAccesses) {
  CdromRing ring;
  cdrom_debug_get_command_history(&ring);
  EXPECT_EQ(ring.sequence, 0u);  // cdrom_init cleared it
  run(0x0E, {0x80});
  setloc_lba(20);
  run(0x06);
  command(0x01);
  command(0x0B);  // Mute, queued behind GetStat's INT3
  ASSERT_EQ(wait().kind, 3);
  ASSERT_EQ(wait().kind, 3);
  ASSERT_EQ(wait().kind, 1);
  cdrom_debug_get_command_history(&ring);
  ASSERT_NE(ring.records, nullptr);
  EXPECT_EQ(ring.capacity, 8192u);
  EXPECT_EQ(ring.record_bytes, 72u);
  ASSERT_GE(ring.sequence, 5u);
  const auto* commands = static_cast<const CdromCommandRecord*>(ring.records);
  EXPECT_EQ(commands[1].command, 0x02);
  EXPECT_EQ(commands[1].param_count, 3);
  EXPECT_EQ(Bytes(commands[1].params, commands[1].params + 3), (Bytes{0x00, 0x02, 0x20}));
  EXPECT_EQ(commands[1].setloc_lba, 20);
  EXPECT_EQ(commands[4].command, 0x0B);
  EXPECT_EQ(commands[4].queued, 1);
  EXPECT_EQ(commands[5].command, 0x0B);  // and then executed
  EXPECT_EQ(commands[5].queued, 0);

  cdrom_debug_get_sector_history(&ring);
  ASSERT_GE(ring.sequence, 1u);
  const auto* sectors = static_cast<const CdromSectorRecord*>(ring.records);
  EXPECT_EQ(sectors[0].lba, 20);
  EXPECT_EQ(sectors[0].delivered, 1);
  EXPECT_EQ(sectors[0].have_raw, 1);
  EXPECT_EQ(sectors[0].size, 2048);
  EXPECT_EQ(Bytes(sectors[0].data, sectors[0].data + 128),
            Bytes(g_disc->cooked.begin() + 20 * 2048, g_disc->cooked.begin() + 20 * 2048 + 128));

  cdrom_debug_get_trace(&ring);
  const uint64_t before = ring.sequence;
  write(0, 2);
  cdrom_debug_get_trace(&ring);
  ASSERT_EQ(ring.sequence, before + 1);
  const auto& last = static_cast<const CdromTraceRecord*>(ring.records)[before % ring.capacity];
  EXPECT_EQ(last.sequence, before);
  EXPECT_EQ(last.kind, cdrom::kTraceRegWrite);
  EXPECT_EQ(last.arg, 0x1F801800u);
  EXPECT_EQ(last.value, 2u);
  EXPECT_EQ(last.index_reg, 1);  // the registers as the write found them (the acknowledge left bank 1)

  cdrom_debug_clear_trace();
  cdrom_debug_clear_command_history();
  cdrom_debug_clear_sector_history();
  for (auto get : {cdrom_debug_get_trace, cdrom_debug_get_command_history, cdrom_debug_get_sector_history}) {
    get(&ring);
    EXPECT_EQ(ring.sequence, 0u);
  }
}

TEST_F(CdromDriveTest, TimingRecordsAndStatisticsFollowTheReadStream) {
  cdrom_timing_reset();
  run(0x0E, {0x00});
  setloc_lba(20);
  run(0x06);
  for (int i = 0; i < 4; i++) {  // each INT1 taken 6,000 cycles after it is set: line 2 rose for it
    uint8_t kind = 0;
    for (uint64_t waited = 0; waited < 2000000 && !(kind = flag()); waited += 97) advance(97);
    ASSERT_EQ(kind, 1) << i;
    advance(6000);
    ack();
  }
  ASSERT_EQ(cdrom_timing_total(), 4u);
  CdromTimingRecord r;
  ASSERT_EQ(cdrom_timing_record(1, &r), 1);
  EXPECT_EQ(r.sequence, 1u);
  EXPECT_EQ(r.lba, 21);
  EXPECT_EQ(r.flags, CDROM_TIMING_DELIVERED | CDROM_TIMING_INT1_SET | CDROM_TIMING_LINE_RAISED);
  EXPECT_EQ(r.int1_set, r.actual);
  EXPECT_EQ(r.line_raised - r.int1_set, 5000u);
  EXPECT_EQ(cdrom_timing_record(4, &r), 0);
  char json[2048];
  cdrom_timing_stats_json(json, sizeof json);
  const std::string stats = json;
  for (const char* member : {"\"stream_starts\":1,", "\"records\":4,", "\"dropped\":0,", "\"data_sectors\":4,",
                             "\"irq_armed\":4,", "\"intc_exposed\":4,", "\"exposure_delay_max\":5000,",
                             "\"read_start_count\":1,", "\"read_start_cycles\":903168,", "\"pended\":0,"})
    EXPECT_TRUE(has_member(stats, member)) << member << " in " << stats;
  EXPECT_EQ(stats.front(), '"');
  EXPECT_NE(stats.back(), '}');

  CdromBurstRecord bursts[4];
  ASSERT_EQ(cdrom_get_bursts(bursts, 4), 1u);  // one burst: the frame counter stands still here
  EXPECT_EQ(bursts[0].sectors, 4u);
  EXPECT_EQ(bursts[0].rate, 32u);
  EXPECT_EQ(bursts[0].divisor, 1u);
  EXPECT_EQ(cdrom_get_burst_total(), 1u);
  run(0x09);
  EXPECT_EQ(cdrom::s_cd.reading, 0);
  EXPECT_EQ(cdrom_load_in_progress(), 1);  // the burst delivered within the last 30 frames

  uint8_t copy[64];
  CdromLastSectorInfo info;
  EXPECT_EQ(cdrom_debug_copy_last_sector(2000, 64, copy, &info), 48u);  // limited to the 2,048 kept
  EXPECT_EQ(Bytes(copy, copy + 48), Bytes(g_disc->cooked.begin() + 23 * 2048 + 2000, g_disc->cooked.begin() + 24 * 2048));
  EXPECT_EQ(info.lba, 23);
  EXPECT_EQ(info.size, 2048);
  EXPECT_EQ(info.have_raw, 1);
  EXPECT_EQ(cdrom_debug_copy_last_sector(4000, 64, copy, nullptr), 0u);
}

TEST_F(CdromDriveAudioTest, PlayedXaSectorsAreNotedInTheTrace) {
  read_from_20(0xC0, 1);
  CdromRing ring;
  cdrom_debug_get_trace(&ring);
  const auto* records = static_cast<const CdromTraceRecord*>(ring.records);
  int pushed = 0;
  for (uint64_t i = 0; i < ring.sequence && i < ring.capacity; i++) {
    if (records[i].kind != cdrom::kTraceAudio) continue;
    EXPECT_EQ(records[i].arg, 1u << 24 | 1u) << i;  // note 1, file 1, channel 0, coding 0
    EXPECT_EQ(records[i].value, 4704u) << i;
    pushed++;
  }
  EXPECT_EQ(pushed, 1);  // LBA 20 before 21's INT1
}

TEST_F(CdromDriveCddaTest, SectionSavedDuringPlaybackRestoresItsPosition) {
  run(0x03, {0x02});
  advance(451584 * 3 + 1000);
  ASSERT_EQ(cdrom_audio_state()->cdda_sectors_played, 3u);
  const Bytes saved = section();
  const CdromAudioState before = *cdrom_audio_state();
  boot(cue_.c_str());
  ASSERT_EQ(cdrom_audio_state()->cdda_playing, 0);
  ASSERT_EQ(cdrom_snapshot_read(saved.data(), (uint32_t)saved.size()), 1);
  const CdromAudioState& after = *cdrom_audio_state();
  EXPECT_EQ(after.cdda_playing, 1);
  EXPECT_EQ(after.cdda_track, 2);
  EXPECT_EQ(after.cdda_lba, before.cdda_lba);
  EXPECT_EQ(after.cdda_delay, before.cdda_delay);
  EXPECT_EQ(after.cdda_sectors_played, 3u);
  EXPECT_EQ(after.xa_stream_file, 0xFF);
  EXPECT_EQ(section(), saved);
  advance((uint64_t)before.cdda_delay + 10);
  EXPECT_EQ(cdrom_audio_state()->cdda_sectors_played, 4u);  // playback goes on from the saved sector
  EXPECT_EQ(cdrom_audio_state()->cdda_lba, before.cdda_lba + 1);
}

#ifdef VOR_DEMO_CUE
// ---- The demo disc's XA music ------------------------------------------------------

// The demo's MUSIC.XA (made by guest/demo/make_disc.py) as the drive streams
// it: DEMO_XA_CHANNELS channels of file DEMO_XA_FILE taking turns sector by
// sector, 37,800 Hz stereo, played at double speed with the filter on one.
class DemoDiscXaTest : public CdromDriveTest {
 protected:
  static constexpr uint32_t kSectors = DEMO_XA_CHANNELS * DEMO_XA_CHANNEL_SECTORS;
  static constexpr uint8_t kDemoXaMode = 0xEA;  // double speed, XA-ADPCM, 2,340 bytes, filter, autopause

  void SetUp() override {
    spu_init();
    boot(VOR_DEMO_CUE);
    PS1::ISOReader reader;
    ASSERT_TRUE(reader.Open(VOR_DEMO_CUE));
    PS1::ISOFileEntry entry;
    ASSERT_TRUE(reader.FindFile(DEMO_XA_NAME, entry));
    lba_ = entry.lba;
    bytes_ = entry.size;
    file_.assign((size_t)kSectors * 2352, 0);
    for (uint32_t k = 0; k < kSectors; k++) ASSERT_TRUE(reader.ReadRawSector(lba_ + k, &file_[(size_t)k * 2352]));
  }
  const uint8_t* sector(uint32_t k) const { return &file_[(size_t)k * 2352]; }

  uint32_t lba_ = 0, bytes_ = 0;
  Bytes file_;
};

TEST_F(DemoDiscXaTest, ChannelsTakeTurnsAtTheInterleaveOfTheirSpeedAndEachEndsItsFile) {
  EXPECT_EQ(bytes_, kSectors * 2048u);
  int wrong = 0;
  for (uint32_t k = 0; k < kSectors && wrong < 4; k++) {
    const uint8_t* raw = sector(k);
    const bool last = k / DEMO_XA_CHANNELS == DEMO_XA_CHANNEL_SECTORS - 1;
    // Header mode 2; subheader file, channel, submode (audio, Form 2, real
    // time; end of record and file on a channel's last sector), coding
    // (stereo, 37,800 Hz, 4 bits), then its copy.
    const Bytes want = {2, DEMO_XA_FILE, (uint8_t)(k % DEMO_XA_CHANNELS), (uint8_t)(last ? 0xE5 : 0x64), 0x01};
    const Bytes got = {raw[15], raw[16], raw[17], raw[18], raw[19]};
    if (got != want || !std::equal(raw + 16, raw + 20, raw + 20)) {
      ADD_FAILURE() << "sector " << k;
      wrong++;
    }
  }
  // A sector's frames last as long as the drive takes at double speed (150
  // sectors a second) to come back to the same channel.
  std::vector<int16_t> out(2 * CDROM_AUDIO_XA_DECODE_FRAMES);
  cdrom_audio_xa_reset_stream();
  const int32_t frames = cdrom_audio_xa_decode(sector(0), out.data());
  const uint32_t rate = (sector(0)[19] >> 2 & 1) ? 18900 : 37800;
  EXPECT_EQ((uint64_t)frames * 150, (uint64_t)rate * DEMO_XA_CHANNELS);
}

// Frequency of the left channel of interleaved frames from its crossings of
// +-h (hysteresis).
double left_hz(const std::vector<int16_t>& frames, uint32_t rate, int h) {
  int crossings = 0, side = 0;
  const size_t n = frames.size() / 2;
  for (size_t i = 0; i < n; i++) {
    const int v = frames[2 * i];
    const int now = v > h ? 1 : v < -h ? -1 : side;
    if (side != 0 && now != side) crossings++;
    side = now;
  }
  return crossings / 2.0 / ((double)n / rate);
}

TEST_F(DemoDiscXaTest, EachChannelIsItsOwnAudibleTuneTheGamesStartingAt441Hz) {
  std::vector<double> hz;
  for (uint32_t c = 0; c < DEMO_XA_CHANNELS; c++) {
    // The channel's first two sectors, decoded as one stream: its first note.
    std::vector<int16_t> pcm, out(2 * CDROM_AUDIO_XA_DECODE_FRAMES);
    cdrom_audio_xa_reset_stream();
    int peak = 0;
    for (uint32_t k = c; k < c + 2 * DEMO_XA_CHANNELS; k += DEMO_XA_CHANNELS) {
      const int32_t n = cdrom_audio_xa_decode(sector(k), out.data());
      pcm.insert(pcm.end(), out.begin(), out.begin() + 2 * n);
    }
    for (int16_t v : pcm) peak = std::max(peak, std::abs((int)v));
    EXPECT_GT(peak, 4000) << "channel " << c;
    hz.push_back(left_hz(pcm, 37800, 1000));
  }
  EXPECT_NEAR(hz[DEMO_XA_CHANNEL], DEMO_XA_FIRST_HZ, DEMO_XA_FIRST_HZ * 0.02);
  for (uint32_t a = 0; a < DEMO_XA_CHANNELS; a++)
    for (uint32_t b = a + 1; b < DEMO_XA_CHANNELS; b++)
      EXPECT_GT(std::abs(hz[a] - hz[b]), 0.04 * hz[a]) << "channels " << a << " and " << b;
}

TEST_F(DemoDiscXaTest, OneChannelStreamsToTheSpuInRealTimeUntilItsEndOfFilePauses) {
  EXPECT_EQ(run(0x0D, {DEMO_XA_FILE, DEMO_XA_CHANNEL}).kind, 3);
  EXPECT_EQ(run(0x0E, {kDemoXaMode}).kind, 3);
  setloc_lba((int32_t)lba_);
  ASSERT_EQ(run(0x1B).kind, 3);
  std::vector<uint64_t> pushed_at;
  std::vector<uint64_t> pushed;
  std::vector<uint8_t> kinds;
  uint64_t seen = 0;
  const uint64_t limit = now() + (uint64_t)(kSectors + 16) * 225792;
  while (now() < limit) {
    uint32_t step = cdrom_cycles_to_irq(0xFFFFFFFFu);
    step = step < 1 ? 1 : (step > 65536 ? 65536 : step);
    advance(step);
    if (s_spu.cd_push_frames != seen) {
      pushed_at.push_back(now());
      pushed.push_back(s_spu.cd_push_frames - seen);
      seen = s_spu.cd_push_frames;
    }
    if (flag()) kinds.push_back(wait().kind);
  }
  // Nothing came as data; the channel's end of file alone answered, and
  // autopause stopped the read on that sector.
  EXPECT_EQ(kinds, (std::vector<uint8_t>{4}));
  EXPECT_EQ(cdrom::s_cd.reading, 0);
  EXPECT_EQ(cdrom_get_delivered_lba(),
            (int32_t)(lba_ + (DEMO_XA_CHANNEL_SECTORS - 1) * DEMO_XA_CHANNELS + DEMO_XA_CHANNEL));
  // Every sector of the channel pushed 2,352 frames at 44,100 Hz, one each
  // DEMO_XA_CHANNELS sector times: as fast as the SPU takes them.
  ASSERT_EQ(pushed.size(), (size_t)DEMO_XA_CHANNEL_SECTORS);
  EXPECT_EQ(std::count(pushed.begin(), pushed.end(), 2352u), (long)DEMO_XA_CHANNEL_SECTORS);
  ASSERT_EQ(DEMO_XA_CHANNELS * 225792u, 2352u * SPU_CYCLES_PER_FRAME);
  for (size_t i = 1; i < pushed_at.size(); i++)
    EXPECT_EQ(pushed_at[i] - pushed_at[i - 1], DEMO_XA_CHANNELS * 225792u) << "sector " << i;
  EXPECT_TRUE(cdrom_xa_stream_active());

  // The game's Pause ends the stream.
  EXPECT_EQ(run(0x09).kind, 3);
  EXPECT_EQ(wait().kind, 2);
  EXPECT_FALSE(cdrom_xa_stream_active());
  EXPECT_EQ(cd_ring_frames(), 0u);
}
#endif

}  // namespace

// Netplay's CD bisect: while it reports itself armed, every executed,
// queued and answered command writes one line with its parameters and
// answer; otherwise nothing is written.
namespace {
int g_bisect_armed = 0;
int bisect_armed() { return g_bisect_armed; }
uint32_t bisect_tick() { return 321; }
int bisect_resim() { return 1; }
}  // namespace

TEST_F(CdromDriveTest, TheNetplayBisectTracesCommandsOnlyWhileArmed) {
  for (int armed : {0, 1}) {
    boot(g_disc->cue.c_str());
    CdromOutsideHooks outside{};
    outside.netplay_cd_bisect_active = bisect_armed;
    outside.netplay_sim_tick = bisect_tick;
    outside.netplay_is_resimulating = bisect_resim;
    cdrom_set_outside_hooks(&outside);
    g_bisect_armed = armed;
    testing::internal::CaptureStderr();
    command(0x14, {0xAA});  // GetTD of the lead-out
    wait();
    command(0x13);  // GetTN
    wait();
    command(0x02, {0x00, 0x02, 0x10});  // Setloc 00:02:10
    wait();
    const std::string out = testing::internal::GetCapturedStderr();
    if (!armed) {
      EXPECT_EQ(out.find("cd-cmd"), std::string::npos) << out;
      continue;
    }
    const uint32_t lead_out = (uint32_t)(g_disc->cooked.size() / 2048);
    EXPECT_NE(out.find("tarvel: rb cd-cmd ISSUE sim=321 cyc="), std::string::npos) << out;
    EXPECT_NE(out.find("cmd=14 n=1 params=aa stat=02 rn=3 resp=02,"), std::string::npos) << out;
    EXPECT_NE(out.find("td_lba=" + std::to_string(lead_out) + " resim=1"), std::string::npos) << out;
    EXPECT_NE(out.find("cmd=13 n=0 params=- stat=02 rn=3 resp=02,01,01"), std::string::npos) << out;
    EXPECT_NE(out.find("tracks=1 td_lba=-1"), std::string::npos) << out;
    EXPECT_NE(out.find("cmd=02 n=3 params=00,02,10"), std::string::npos) << out;
    EXPECT_NE(out.find("seek=00:02:10 lba=10"), std::string::npos) << out;
  }
  cdrom_set_outside_hooks(nullptr);
}
