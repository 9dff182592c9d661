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
#include "psx-runtime/core/guest_time.h"
#include "psx-runtime/core/memory_internal.h"
#include "psx-runtime/devices/dma.h"
#include "tests/cdrom/disc_fixtures.h"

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

}  // namespace
