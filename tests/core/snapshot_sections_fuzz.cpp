// libFuzzer target of the interrupt controller's and the root counters'
// snapshot sections: the first 12 bytes of an input go to the interrupt
// section reader, the next 48 to the root-counter one, the rest drives both
// in 5-byte steps (an operation byte, then a little-endian word): counter
// register writes and reads, time advances, distances to the next event and
// interrupt raises. Whatever state that leaves, both sections must read back
// and write the same bytes. A crash, a sanitizer report, a hang or a broken
// round trip is a failure.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "psx-runtime/core/guest_time.h"

namespace {

constexpr uint32_t kCounterWindow = 0x1F801100u;  // counter i at + 0x10 * i
// Advances (a ninth of a frame at most) and steps are bounded so that one
// input stays quick even when a counter fires at every tick.
constexpr uint32_t kMaxAdvance = 0xFFFF;
constexpr size_t kMaxSteps = 64;
constexpr size_t kIrqBytes = PSX_INTERRUPTS_SNAPSHOT_BYTES;
constexpr size_t kTimerBytes = PSX_TIMERS_SNAPSHOT_BYTES;

uint32_t le32(const uint8_t* p) {
  return p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

uint32_t s_cause = 0;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  psx_devices_set_hooks(nullptr);
  psx_cycles_reset_for_boot();
  interrupts_init();
  timers_init();
  vblank_cycles = PSX_VBLANK_CYCLES_NTSC;
  s_cause = 0;
  psx_irq_set_cause_ptr(&s_cause);
  size_t at = 0;
  if (size >= kIrqBytes + kTimerBytes) {
    if (interrupts_snapshot_read(data, kIrqBytes) != 0) std::abort();
    (void)timers_snapshot_read(data + kIrqBytes, kTimerBytes);  // refuses remainders out of range
    at = kIrqBytes + kTimerBytes;
  }
  for (size_t steps = 0; at + 5 <= size && steps < kMaxSteps; at += 5, steps++) {
    const uint8_t op = data[at];
    const uint32_t word = le32(data + at + 1);
    // Registers 0, 4 and 8 of counters 0 to 2, and the gaps around them.
    const uint32_t reg = kCounterWindow + ((op >> 3) % 3) * 0x10 + ((op >> 5) & 3) * 4;
    switch (op & 7) {
      case 0: timers_advance(word & kMaxAdvance); break;
      case 1: interrupts_advance_cycles(word & kMaxAdvance); break;
      case 2: timers_write(reg, word); break;
      case 3: (void)timers_read(reg); break;
      case 4: (void)timers_cycles_to_irq(word); break;
      case 5: (void)cycles_to_next_event(); (void)interrupts_cycles_to_vblank(); break;
      case 6: psx_irq_raise(word % 11, 0); break;
      default: interrupts_service_scheduled_events(); break;
    }
  }
  uint8_t irq_a[kIrqBytes], irq_b[kIrqBytes];
  uint8_t timers_a[kTimerBytes], timers_b[kTimerBytes];
  interrupts_snapshot_write(irq_a);
  timers_snapshot_write(timers_a);
  if (interrupts_snapshot_read(irq_a, sizeof irq_a) != 0 || timers_snapshot_read(timers_a, sizeof timers_a) != 0)
    std::abort();
  interrupts_snapshot_write(irq_b);
  timers_snapshot_write(timers_b);
  if (std::memcmp(irq_a, irq_b, sizeof irq_a) != 0 || std::memcmp(timers_a, timers_b, sizeof timers_a) != 0)
    std::abort();
  psx_irq_set_cause_ptr(nullptr);
  return 0;
}
