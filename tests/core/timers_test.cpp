// Root counters: register window, tick sources, target and wrap events with
// pulse, toggle and one-shot IRQ modes, distances and the snapshot section.
#include <gtest/gtest.h>

#include <cstring>

#include "psx-runtime/core/guest_time.h"

namespace {

constexpr uint32_t kBase = 0x1F801100;
uint32_t count_addr(int i) { return kBase + 0x10 * i; }
uint32_t mode_addr(int i) { return kBase + 0x10 * i + 4; }
uint32_t target_addr(int i) { return kBase + 0x10 * i + 8; }

class RootCounters : public ::testing::Test {
 protected:
  void SetUp() override {
    psx_devices_set_hooks(nullptr);
    timers_init();
    interrupts_init();
    i_stat = 0;
  }
};

TEST_F(RootCounters, ModeWriteResetsAndStickyBitsClearOnRead) {
  timers_write(count_addr(0), 0x1234);
  timers_write(target_addr(0), 0x10);
  timers_write(mode_addr(0), 0xFFFF);
  EXPECT_EQ(timers_read(count_addr(0)), 0u);
  EXPECT_EQ(timers_read(mode_addr(0)), 0x3FFu | 0x400u);  // only bits 0..9 stored, bit 10 set
  timers_write(mode_addr(0), 0);
  timers_advance(0x10);  // reaches target 0x10
  EXPECT_EQ(timers_read(mode_addr(0)) & 0x800, 0x800u);
  EXPECT_EQ(timers_read(mode_addr(0)) & 0x800, 0u);
  EXPECT_EQ(timers_read(kBase + 0x30), 0u);  // outside the window
  EXPECT_EQ(timers_read(kBase + 0xC), 0u);   // unused offset
}

struct CounterCase {
  const char* name;
  int counter;
  uint32_t mode;
  uint16_t target;
  uint16_t start_count;
  uint32_t cycles;         // advanced in one call
  uint16_t expect_count;
  uint32_t expect_irqs;    // lines raised for this counter (counted events)
  uint32_t expect_sticky;  // bits 11/12 after the advance
};

TEST_F(RootCounters, EventTable) {
  const CounterCase cases[] = {
      // Target equal to count: the wrap comes first, the target a full wrap later.
      {"target==count wraps first", 0, 0x30 | 0x40, 5, 5, 65531, 0, 1, 0x1000},
      {"target==count full wrap", 0, 0x10 | 0x40, 5, 5, 65536, 5, 1, 0x1800},
      // Target 0 with both IRQ bits and repeat: one step fires both events.
      {"target 0 both events", 0, 0x30 | 0x40, 0, 0xFFF0, 0x10, 0, 2, 0x1800},
      // Reset at target.
      {"reset at target", 1, 0x18 | 0x40, 100, 0, 250, 50, 2, 0x800},
      // One-shot pulse: the first event disarms; later targets raise nothing.
      {"one-shot", 2, 0x18, 10, 0, 35, 5, 1, 0x800},
      // Counter 1 on its alternative clock: 2,145 cycles do not tick.
      {"counter1 /2146 no tick", 1, 0x100, 0, 0, 2145, 0, 0, 0},
      {"counter1 /2146 one tick", 1, 0x100, 0, 0, 2146, 1, 0, 0},
      {"counter0 /5", 0, 0x100, 0, 0, 26, 5, 0, 0},
      {"counter2 /8", 2, 0x200, 0, 0, 17, 2, 0, 0},
      {"counter2 ignores bit 8", 2, 0x100, 0, 0, 17, 17, 0, 0},
  };
  for (const CounterCase& c : cases) {
    timers_init();
    i_stat = 0;
    timers_write(mode_addr(c.counter), c.mode);
    timers_write(target_addr(c.counter), c.target);
    timers_write(count_addr(c.counter), c.start_count);
    timers_advance(c.cycles);
    uint16_t count = 0, target = 0;
    uint32_t mode = 0;
    uint64_t irqs = 0;
    timers_get_debug((uint32_t)c.counter, &count, &target, &mode, &irqs);
    EXPECT_EQ(count, c.expect_count) << c.name;
    EXPECT_EQ(irqs, c.expect_irqs) << c.name;
    EXPECT_EQ(mode & 0x1800, c.expect_sticky) << c.name;
    EXPECT_EQ((i_stat >> (4 + c.counter)) & 1, c.expect_irqs ? 1u : 0u) << c.name;
  }
}

TEST_F(RootCounters, OneShotRaisesNothingAfterItsFirstEventUntilRewritten) {
  timers_write(target_addr(0), 0);
  timers_write(mode_addr(0), 0x20);  // IRQ at wrap, one-shot, pulse
  timers_advance(65536);
  EXPECT_EQ(i_stat & 0x10, 0x10u);
  i_stat = 0;
  timers_advance(65536 * 2);
  EXPECT_EQ(i_stat, 0u);
  EXPECT_EQ(timers_read(mode_addr(0)) & 0x1000, 0x1000u);  // the wraps are still seen
  EXPECT_EQ(timers_read(mode_addr(0)) & 0x70, 0u);         // disarmed
}

TEST_F(RootCounters, ToggleModeRaisesOnEveryOtherEvent) {
  timers_write(target_addr(2), 10);
  timers_write(mode_addr(2), 0x10 | 0x08 | 0x40 | 0x80);  // target IRQ, reset, repeat, toggle
  const uint32_t expect_raise[] = {1, 0, 1, 0, 1};
  const uint32_t expect_bit10[] = {0, 0x400, 0, 0x400, 0};
  for (int k = 0; k < 5; k++) {
    i_stat = 0;
    timers_advance(10);
    EXPECT_EQ((i_stat >> 6) & 1, expect_raise[k]) << "event " << k;
    uint32_t mode = 0;
    timers_get_debug(2, nullptr, nullptr, &mode, nullptr);
    EXPECT_EQ(mode & 0x400, expect_bit10[k]) << "event " << k;
  }
}

TEST_F(RootCounters, CyclesToIrqHonoursTheMaskClockAndRemainder) {
  EXPECT_EQ(timers_cycles_to_irq(0xFFFFFFFF), 0xFFFFFFFFu);  // nothing armed
  timers_write(target_addr(1), 3);
  timers_write(mode_addr(1), 0x10 | 0x100);  // target IRQ, /2,146
  EXPECT_EQ(timers_cycles_to_irq(0x20), 3u * 2146);
  EXPECT_EQ(timers_cycles_to_irq(0x10 | 0x40), 0xFFFFFFFFu);  // counter 1 not in the mask
  timers_advance(1000);
  EXPECT_EQ(timers_cycles_to_irq(0x20), 3u * 2146 - 1000);
  timers_write(mode_addr(0), 0x20);  // wrap IRQ on counter 0 at /1
  timers_write(count_addr(0), 0xFFF0);
  EXPECT_EQ(timers_cycles_to_irq(0xFFFFFFFF), 0x10u);
}

TEST_F(RootCounters, SnapshotRoundTripsAndAShortSectionIsRefused) {
  timers_write(mode_addr(0), 0x58);
  timers_write(target_addr(0), 0x1234);
  timers_write(mode_addr(1), 0x100);
  timers_advance(5000);
  uint8_t a[PSX_TIMERS_SNAPSHOT_BYTES];
  timers_snapshot_write(a);
  // Field offsets: count[3] at 0, mode[3] at 6, target[3] at 18.
  EXPECT_EQ(a[18] | a[19] << 8, 0x1234);
  EXPECT_EQ(a[6] | a[7] << 8, 0xC58);  // bit 10 set on write, bit 11 when the target passed
  uint8_t other[PSX_TIMERS_SNAPSHOT_BYTES];
  std::memset(other, 0x5A, sizeof other);
  EXPECT_EQ(timers_snapshot_read(other, 47), -1);
  EXPECT_EQ(timers_snapshot_read(other, 49), -1);
  uint8_t b[PSX_TIMERS_SNAPSHOT_BYTES];
  timers_snapshot_write(b);
  EXPECT_EQ(std::memcmp(a, b, sizeof a), 0);  // unchanged by the refusals
  timers_init();
  ASSERT_EQ(timers_snapshot_read(a, 48), 0);
  timers_snapshot_write(b);
  EXPECT_EQ(std::memcmp(a, b, sizeof a), 0);
}

// A remainder at or above the divider (5, 2,146, 8) comes from no running
// counter, and would make one advance take billions of ticks: refused.
TEST_F(RootCounters, SnapshotRemainderAtItsDividerIsRefused) {
  const uint32_t divider[3] = {5, 2146, 8};
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    uint8_t section[PSX_TIMERS_SNAPSHOT_BYTES] = {};
    psx_snap_put32(section + 36 + 4 * i, divider[i] - 1);
    EXPECT_EQ(timers_snapshot_read(section, sizeof section), 0);
    uint8_t before[PSX_TIMERS_SNAPSHOT_BYTES], after[PSX_TIMERS_SNAPSHOT_BYTES];
    timers_snapshot_write(before);
    psx_snap_put32(section + 36 + 4 * i, divider[i]);
    section[0] = 0x77;
    EXPECT_EQ(timers_snapshot_read(section, sizeof section), -1);
    timers_snapshot_write(after);
    EXPECT_EQ(std::memcmp(before, after, sizeof before), 0);
  }
}

// The device service advances the counters in many small steps: each event
// is raised in the step that reaches it, and the distance to it shrinks by
// every step, whatever the step size.
struct SteppedCase {
  const char* name;
  int counter;
  uint32_t mode;
  uint16_t target;
  uint16_t start_count;
  uint32_t step;
  uint32_t events[3];  // guest cycles of the first three events
};

TEST_F(RootCounters, SmallStepsRaiseEachEventInTheStepThatReachesIt) {
  const SteppedCase cases[] = {
      {"sysclk/8 target, reset", 2, 0x10 | 0x08 | 0x40 | 0x200, 100, 0, 7, {800, 1600, 2400}},
      {"wrap from 0xFF00", 0, 0x20 | 0x40, 0, 0xFF00, 100, {256, 256 + 65536, 256 + 2 * 65536}},
      {"hblank/2146 target, reset", 1, 0x10 | 0x08 | 0x40 | 0x100, 2, 0, 1000, {4292, 8584, 12876}},
      {"single cycles", 0, 0x10 | 0x08 | 0x40, 3, 0, 1, {3, 6, 9}},
  };
  for (const SteppedCase& c : cases) {
    SCOPED_TRACE(c.name);
    timers_init();
    timers_write(target_addr(c.counter), c.target);
    timers_write(mode_addr(c.counter), c.mode);
    timers_write(count_addr(c.counter), c.start_count);
    const uint32_t line = 1u << (4 + c.counter);
    uint32_t elapsed = 0;
    for (uint32_t next : c.events) {
      EXPECT_EQ(timers_cycles_to_irq(0xFFFFFFFF), next - elapsed);
      while (elapsed < next) {
        i_stat = 0;
        timers_advance(c.step);
        elapsed += c.step;
        EXPECT_EQ((i_stat & line) != 0, elapsed >= next) << "at " << elapsed;
        if (elapsed < next) {
          EXPECT_EQ(timers_cycles_to_irq(line), next - elapsed);
        }
      }
    }
  }
}

}  // namespace

namespace {

// Another thread's look at the counters (the freeze watchdog's) leaves the
// deferred advance alone: the count it sees may lag, and the machine is
// exactly as if nobody had looked.
TEST_F(RootCounters, PeekSeesTheStoredCountAndAppliesNothing) {
  timers_write(mode_addr(1), 0);
  timers_advance(7);  // well below any event: deferred
  uint16_t peeked = 0xFFFF, target = 1;
  uint32_t mode = 1;
  uint64_t irqs = 9;
  timers_peek_debug(1, &peeked, &target, &mode, &irqs);
  EXPECT_EQ(peeked, 0u);
  EXPECT_EQ(irqs, 0u);
  uint16_t count[3], tgt[3];
  uint32_t md[3], toggle[3], rem[3];
  timers_get_snapshot(count, md, tgt, toggle, rem);
  EXPECT_EQ(count[1], 7u);  // the snapshot applies the advance; the peek did not
  uint16_t applied = 0;
  timers_get_debug(1, &applied, nullptr, nullptr, nullptr);
  EXPECT_EQ(applied, 7u);
  timers_peek_debug(3, &peeked, nullptr, nullptr, nullptr);  // no counter 3: untouched
  EXPECT_EQ(peeked, 0u);
}

}  // namespace
