// The three root counters (0x1F801100..0x1F80112F): count, mode and target
// per counter, the alternative clocks (dot-clock stand-in /5, hblank stand-in
// /2,146, system clock /8), target and wrap events with pulse and toggle IRQ
// modes. Counters advance in whole steps to their next target or wrap.
// Advances are collected and applied at the first target or wrap of any
// counter, or when the counters are looked at, so the device service's many
// small steps cost an addition each; the result is that of advancing each step.
#include <cstdint>
#include <cstring>

#include "psx-runtime/core/guest_time.h"

extern "C" {
uint64_t g_timer_irq_fired[3];
}

namespace {

constexpr uint32_t kWindowStart = 0x1F801100;
constexpr uint32_t kWindowEnd = 0x1F80112F;

enum : uint32_t {
  MODE_RESET_AT_TARGET = 0x8,
  MODE_IRQ_AT_TARGET = 0x10,
  MODE_IRQ_AT_WRAP = 0x20,
  MODE_REPEAT = 0x40,
  MODE_TOGGLE = 0x80,
  MODE_CLOCK_ALT_01 = 0x100,  // counter 0: /5, counter 1: /2,146
  MODE_CLOCK_ALT_2 = 0x200,   // counter 2: /8
  MODE_IRQ_N = 0x400,         // active low
  MODE_REACHED_TARGET = 0x800,
  MODE_REACHED_WRAP = 0x1000,
};

struct RootCounter {
  uint16_t count;
  uint32_t mode;
  uint16_t target;
  uint32_t toggle;
  uint32_t remainder;
};

RootCounter s_timers[3];

// Advances not yet applied to s_timers, and what holds until they are: the
// cycles from the applied state to the first target or wrap of any counter
// (nothing changes but counts and remainders before it), and per counter its
// interrupt distance at the applied state (ticks times divider minus the
// remainder, unclamped; kNoIrq when neither IRQ mode bit is set).
constexpr int64_t kNoIrq = INT64_MAX;

struct TimersDeferred {
  uint64_t pending;
  uint64_t horizon;
  int64_t irq_distance[3];
  int64_t irq_distance_min;  // the smallest of the three: the service's query
};

TimersDeferred s_deferred;

// CPU cycles per tick with the counter's alternative clock, or 1.
uint32_t divider(int i) {
  const uint32_t mode = s_timers[i].mode;
  if (i == 0 && (mode & MODE_CLOCK_ALT_01)) return 5;
  if (i == 1 && (mode & MODE_CLOCK_ALT_01)) return 2146;
  if (i == 2 && (mode & MODE_CLOCK_ALT_2)) return 8;
  return 1;
}

uint32_t distance_to_target(const RootCounter& t) {
  uint32_t d = (uint32_t)(uint16_t)(t.target - t.count);
  return d == 0 ? 65536u : d;
}

void fire_irq(int i) {
  RootCounter& t = s_timers[i];
  g_timer_irq_fired[i]++;
  if (t.mode & MODE_TOGGLE) {
    uint32_t was = t.toggle;
    t.toggle ^= 1;
    if (was != 1) {
      t.mode &= ~MODE_IRQ_N;
      psx_irq_raise(4 + (uint32_t)i, (uint32_t)i);
    } else {
      t.mode |= MODE_IRQ_N;
    }
  } else {
    t.mode &= ~MODE_IRQ_N;
    psx_irq_raise(4 + (uint32_t)i, (uint32_t)i);
    t.mode |= MODE_IRQ_N;
  }
  if (!(t.mode & MODE_REPEAT)) t.mode &= ~(MODE_IRQ_AT_TARGET | MODE_IRQ_AT_WRAP | MODE_REPEAT);
}

void advance_counter(int i, uint32_t cycles) {
  RootCounter& t = s_timers[i];
  uint32_t ticks;
  if (i == 0 && (t.mode & MODE_CLOCK_ALT_01)) {
    t.remainder += cycles;
    ticks = t.remainder / 5;
    t.remainder %= 5;
  } else if (i == 1 && (t.mode & MODE_CLOCK_ALT_01)) {
    t.remainder += cycles;
    ticks = t.remainder / 2146;
    t.remainder %= 2146;
  } else if (i == 2 && (t.mode & MODE_CLOCK_ALT_2)) {
    t.remainder += cycles;
    ticks = t.remainder >> 3;
    t.remainder &= 7;
  } else {
    ticks = cycles;
  }
  while (ticks > 0) {
    const uint32_t d = t.count;
    const uint32_t to_target = distance_to_target(t);
    uint32_t step = ticks;
    if (to_target < step) step = to_target;
    if (65536u - d < step) step = 65536u - d;
    t.count = (uint16_t)(d + step);
    if (step == to_target) {
      t.mode |= MODE_REACHED_TARGET;
      if (t.mode & MODE_IRQ_AT_TARGET) fire_irq(i);
      if (t.mode & MODE_RESET_AT_TARGET) t.count = 0;
    }
    if (d + step > 0xFFFF) {
      t.mode |= MODE_REACHED_WRAP;
      if (t.mode & MODE_IRQ_AT_WRAP) fire_irq(i);
    }
    ticks -= step;
  }
}

// Cycles until counter i reaches its target or wraps, from the applied state.
uint64_t cycles_to_change(int i) {
  const RootCounter& t = s_timers[i];
  const uint32_t to_target = distance_to_target(t);
  const uint32_t to_wrap = 65536u - t.count;
  const uint64_t ticks = to_target < to_wrap ? to_target : to_wrap;
  const uint32_t div = divider(i);
  if (div == 1) return ticks;  // the remainder only counts toward alternative-clock ticks
  // A remainder at or past the tick (only a raw snapshot can hold one) gives
  // 0: every advance is then applied at once.
  const uint64_t cycles = ticks * div;
  return t.remainder >= cycles ? 0 : cycles - t.remainder;
}

int64_t irq_distance(int i) {
  const RootCounter& t = s_timers[i];
  if (!(t.mode & (MODE_IRQ_AT_TARGET | MODE_IRQ_AT_WRAP))) return kNoIrq;
  uint32_t ticks;
  const uint32_t to_wrap = 65536u - t.count;
  if (t.mode & MODE_IRQ_AT_TARGET) {
    ticks = distance_to_target(t);
    if ((t.mode & MODE_IRQ_AT_WRAP) && to_wrap < ticks) ticks = to_wrap;
  } else {
    ticks = to_wrap;
  }
  return (int64_t)ticks * divider(i) - (int64_t)t.remainder;
}

// Recomputes what holds after the applied state; nothing is pending.
void defer_restart() {
  s_deferred.pending = 0;
  uint64_t horizon = UINT64_MAX;
  int64_t irq_min = kNoIrq;
  for (int i = 0; i < 3; i++) {
    const uint64_t c = cycles_to_change(i);
    if (c < horizon) horizon = c;
    s_deferred.irq_distance[i] = irq_distance(i);
    if (s_deferred.irq_distance[i] < irq_min) irq_min = s_deferred.irq_distance[i];
  }
  s_deferred.horizon = horizon;
  s_deferred.irq_distance_min = irq_min;
}

// Applies the collected advances, counter by counter in index order as a
// single advance of the same length would.
void apply_pending() {
  uint64_t left = s_deferred.pending;
  if (left == 0) return;
  while (left > 0) {
    const uint32_t chunk = left > 0x80000000u ? 0x80000000u : (uint32_t)left;
    for (int i = 0; i < 3; i++) advance_counter(i, chunk);
    left -= chunk;
  }
  defer_restart();
}

}  // namespace

extern "C" void timers_init(void) {
  std::memset(s_timers, 0, sizeof s_timers);
  std::memset(g_timer_irq_fired, 0, sizeof g_timer_irq_fired);
  defer_restart();
}

extern "C" uint32_t timers_read(uint32_t addr) {
  if (addr < kWindowStart || addr > kWindowEnd) return 0;
  apply_pending();
  RootCounter& t = s_timers[(addr - kWindowStart) >> 4];
  switch (addr & 0xF) {
    case 0:
      return t.count;
    case 4: {
      uint32_t mode = t.mode;
      t.mode &= ~(MODE_REACHED_TARGET | MODE_REACHED_WRAP);  // sticky until read
      // The sticky bits are not in what the deferred advance depends on.
      return mode;
    }
    case 8:
      return t.target;
    default:
      return 0;
  }
}

extern "C" void timers_write(uint32_t addr, uint32_t value) {
  if (addr < kWindowStart || addr > kWindowEnd) return;
  apply_pending();
  RootCounter& t = s_timers[(addr - kWindowStart) >> 4];
  switch (addr & 0xF) {
    case 0:
      t.count = (uint16_t)value;
      break;
    case 4:
      t.mode = (value & 0x3FF) | MODE_IRQ_N;
      t.count = 0;
      t.toggle = 0;
      t.remainder = 0;
      break;
    case 8:
      t.target = (uint16_t)value;
      break;
    default:
      break;
  }
  defer_restart();
}

extern "C" void timers_advance(uint32_t cycles) {
  if (cycles == 0) return;
  s_deferred.pending += cycles;
  if (s_deferred.pending >= s_deferred.horizon) apply_pending();
}

extern "C" uint32_t timers_cycles_to_irq(uint32_t mask) {
  // Before the horizon every distance shrinks by exactly the pending cycles.
  const int64_t pending = (int64_t)s_deferred.pending;
  int64_t best = 0xFFFFFFFF;
  if ((mask & 0x70u) == 0x70u) {
    if (s_deferred.irq_distance_min == kNoIrq) return 0xFFFFFFFFu;
    const int64_t d = s_deferred.irq_distance_min - pending;
    return (uint32_t)(d < 0 ? 0 : d < best ? d : best);
  }
  for (int i = 0; i < 3; i++) {
    if (!(mask & (1u << (4 + i))) || s_deferred.irq_distance[i] == kNoIrq) continue;
    int64_t d = s_deferred.irq_distance[i] - pending;
    if (d < 0) d = 0;
    if (d < best) best = d;
  }
  return (uint32_t)best;
}

extern "C" void timers_get_snapshot(uint16_t count[3], uint32_t mode[3], uint16_t target[3],
                                    uint32_t toggle[3], uint32_t remainder[3]) {
  apply_pending();
  for (int i = 0; i < 3; i++) {
    count[i] = s_timers[i].count;
    mode[i] = s_timers[i].mode;
    target[i] = s_timers[i].target;
    toggle[i] = s_timers[i].toggle;
    remainder[i] = s_timers[i].remainder;
  }
}

extern "C" void timers_set_snapshot(const uint16_t count[3], const uint32_t mode[3],
                                    const uint16_t target[3], const uint32_t toggle[3],
                                    const uint32_t remainder[3]) {
  for (int i = 0; i < 3; i++) {
    s_timers[i].count = count[i];
    s_timers[i].mode = mode[i];
    s_timers[i].target = target[i];
    s_timers[i].toggle = toggle[i];
    s_timers[i].remainder = remainder[i];
  }
  defer_restart();
}

// Another thread's view (the freeze watchdog): the fields as stored, without
// applying the deferred advance, so that the machine is never changed from
// outside the emulation thread.
extern "C" void timers_peek_debug(uint32_t index, uint16_t* out_count, uint16_t* out_target, uint32_t* out_mode,
                                  uint64_t* out_irq_count) {
  if (index > 2) return;
  if (out_count) *out_count = s_timers[index].count;
  if (out_target) *out_target = s_timers[index].target;
  if (out_mode) *out_mode = s_timers[index].mode;
  if (out_irq_count) *out_irq_count = g_timer_irq_fired[index];
}

extern "C" void timers_get_debug(uint32_t index, uint16_t* out_count, uint16_t* out_target,
                                 uint32_t* out_mode, uint64_t* out_irq_count) {
  if (index > 2) return;
  apply_pending();
  if (out_count) *out_count = s_timers[index].count;
  if (out_target) *out_target = s_timers[index].target;
  if (out_mode) *out_mode = s_timers[index].mode;
  if (out_irq_count) *out_irq_count = g_timer_irq_fired[index];
}

extern "C" void timers_snapshot_write(uint8_t out[PSX_TIMERS_SNAPSHOT_BYTES]) {
  apply_pending();
  for (int i = 0; i < 3; i++) {
    psx_snap_put16(out + 2 * i, s_timers[i].count);
    psx_snap_put32(out + 6 + 4 * i, s_timers[i].mode);
    psx_snap_put16(out + 18 + 2 * i, s_timers[i].target);
    psx_snap_put32(out + 24 + 4 * i, s_timers[i].toggle);
    psx_snap_put32(out + 36 + 4 * i, s_timers[i].remainder);
  }
}

extern "C" int timers_snapshot_read(const uint8_t* data, uint32_t size) {
  if (!data || size != PSX_TIMERS_SNAPSHOT_BYTES) return -1;
  // A counter's remainder stays below its alternative clock's divider (a mode
  // write clears it); a larger one would turn the next advance into billions
  // of ticks.
  static const uint32_t kAltDivider[3] = {5, 2146, 8};
  for (int i = 0; i < 3; i++)
    if (psx_snap_get32(data + 36 + 4 * i) >= kAltDivider[i]) return -1;
  for (int i = 0; i < 3; i++) {
    s_timers[i].count = psx_snap_get16(data + 2 * i);
    s_timers[i].mode = psx_snap_get32(data + 6 + 4 * i);
    s_timers[i].target = psx_snap_get16(data + 18 + 2 * i);
    s_timers[i].toggle = psx_snap_get32(data + 24 + 4 * i) & 1;
    s_timers[i].remainder = psx_snap_get32(data + 36 + 4 * i);
  }
  defer_restart();
  return 0;
}
