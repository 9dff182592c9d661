// Kernel-call emulation (B0 DeliverEvent, OpenEvent, CloseEvent, TestEvent,
// EnableEvent, DisableEvent over the kernel's EvCB array) and the one-time
// boot skip of the BIOS shell, both reached through the dispatcher's hook,
// and the ring of kernel calls that passed the hook.
#include "psx-runtime/core/bios_hle.h"

#include <cstring>

#include "psx-runtime/core/guest_time.h"
#include "psx-runtime/core/scheduler.h"

namespace {

// The kernel keeps the EvCB array's address in low RAM and its size in bytes in the next word.
// Both are read on each use, never cached.
constexpr uint32_t kEvcbArrayWord = 0xA0000120;
constexpr uint32_t kEvcbSizeWord = 0xA0000124;
// The fields used here are class at +0, status at +4, spec at +8, mode at +12 and callback at +16.
constexpr uint32_t kEvcbBytes = 28;
// Exclusive bound: the largest size accepted, 0x1C01B bytes, gives 4096 blocks, so each index fits
// the low 16 bits of a handle.
constexpr uint32_t kEvcbMaxBytes = 28 + 0x1C000;
constexpr uint32_t kKernelTcbPointer = 0xA0000108;

// Status and mode share numbers: 0x1000 means disabled in the status word but callback in the mode
// word.
enum : uint32_t {
  EV_FREE = 0,
  EV_DISABLED = 0x1000,
  EV_ENABLED = 0x2000,
  EV_READY = 0x4000,
  EV_MODE_CALLBACK = 0x1000,
  EV_MODE_FLAG = 0x2000,
};

constexpr uint32_t kRingSize = 16384;
// Looking back a few records lets a polling loop that alternates between several calls raise
// repeat counts instead of flushing the ring.
constexpr uint32_t kMergeWindow = 8;

struct HleState {
  int32_t call_hle_on;
  int32_t boot_skip_on;
  uint8_t shell_skipped;
  // Number of records ever started, and so the sequence number of the next one. It is reduced
  // modulo kRingSize only when indexing.
  uint64_t ring_seq;
};

HleState s_hle;
PsxHleRingRecord s_ring[kRingSize];

// The EvCB array, or 0 when the kernel has none usable.
uint32_t evcb_array(CPUState* ctx, uint32_t* count) {
  uint32_t base = ctx->read_word(kEvcbArrayWord);
  uint32_t size = ctx->read_word(kEvcbSizeWord);
  // On failure count stays unwritten, so callers start it at 0.
  if (!base || size < kEvcbBytes || size >= kEvcbMaxBytes) return 0;
  *count = size / kEvcbBytes;
  return base;
}

uint32_t current_tcb(CPUState* ctx) {
  uint32_t pointer = ctx->read_word(kKernelTcbPointer);
  // The pointer must lie within the 2 MB of RAM before it is followed; recording then notes a TCB
  // of 0 instead of reading elsewhere.
  if ((pointer & 0x1FFFFFFF) >= 0x200000 || pointer == 0) return 0;
  return ctx->read_word(pointer);
}

void charge(uint32_t cycles) { psx_inl_advance_cycles(cycles); }

uint32_t deliver_event(CPUState* ctx, uint32_t base, uint32_t count) {
  // Class and spec are copied before the loop because a callback runs guest code that may
  // overwrite a0 and a1 while later blocks still need matching.
  const uint32_t cls = ctx->r[4], spec = ctx->r[5];
  const uint32_t anchor = psx_bios_image.deliver_event_ret;
  for (uint32_t i = 0; i < count; i++) {
    const uint32_t b = base + i * kEvcbBytes;
    if (ctx->read_word(b + 4) != EV_ENABLED || ctx->read_word(b) != cls || ctx->read_word(b + 8) != spec) continue;
    const uint32_t mode = ctx->read_word(b + 12);
    if (mode == EV_MODE_CALLBACK) {
      const uint32_t callback = ctx->read_word(b + 16);
      if (callback && anchor) {
        // The callback returns to the anchor, where the nested dispatch ends.
        const uint32_t saved_ra = ctx->r[31];
        // Only ra and the phase are put back, so the emulated call can still return to its own
        // caller after the nested dispatch.
        const int32_t saved_phase = g_exec_phase;
        ctx->r[31] = anchor;
        g_exec_phase = 3;
        psx_dispatch_call(ctx, callback, anchor);
        g_exec_phase = saved_phase;
        ctx->r[31] = saved_ra;
      }
    } else if (mode == EV_MODE_FLAG) {
      // A ready event no longer matches EV_ENABLED, so further deliveries pass it by until
      // TestEvent takes it.
      ctx->write_word(b + 4, EV_READY);
    }
  }
  // The cost follows the table length, not the matches: 16 blocks charge 12 * 16 + 36 = 228
  // cycles.
  charge(12 * count + 36);
  return 0;
}

// Takes the first free block and leaves it disabled until EnableEvent. Block 3 yields handle
// 0xF1000003 and charges 6 * 4 + 40 = 64 cycles; a full table yields 0xFFFFFFFF.
uint32_t open_event(CPUState* ctx, uint32_t base, uint32_t count) {
  for (uint32_t i = 0; i < count; i++) {
    const uint32_t b = base + i * kEvcbBytes;
    if (ctx->read_word(b + 4) != EV_FREE) continue;
    ctx->write_word(b, ctx->r[4]);
    ctx->write_word(b + 8, ctx->r[5]);
    ctx->write_word(b + 12, ctx->r[6]);
    ctx->write_word(b + 16, ctx->r[7]);
    ctx->write_word(b + 4, EV_DISABLED);
    charge(6 * (i + 1) + 40);
    return 0xF1000000u | i;
  }
  charge(6 * count + 40);
  return 0xFFFFFFFFu;
}

// The block of the handle in a0, or 0 when its index is past the array.
uint32_t handle_block(CPUState* ctx, uint32_t base, uint32_t count) {
  const uint32_t index = ctx->r[4] & 0xFFFF;
  return index < count ? base + index * kEvcbBytes : 0;
}

}  // namespace

extern "C" PsxBiosHlePlan* psx_bios_hle_plan(PsxBiosHlePlan* plan, const PsxBiosHlePlanInput* in) {
  std::memset(plan, 0, sizeof *plan);
  if (in->call_emulation_requested) {
    if (in->image_has_deliver_event_anchor)
      plan->call_emulation = 1;
    else
      plan->warn_no_deliver_event_anchor = 1;
  }
  // A call emulation request brings the boot skip with it unless the intro is kept, and
  // skip_allowed can veto either route.
  if (((in->call_emulation_requested && !in->keep_intro) || in->boot_skip_requested) && in->skip_allowed) {
    if (in->image_has_shell_anchor)
      plan->boot_skip = 1;
    else
      plan->warn_no_shell_anchor = 1;
  }
  return plan;
}

// Reads the anchors from psx_bios_image, so the image must be in place first, as psx_bios_activate
// arranges. Each call also rearms the one-time shell skip.
extern "C" void psx_bios_hle_configure(int call_emulation, int boot_skip) {
  s_hle.call_hle_on = call_emulation && psx_bios_image.deliver_event_ret != 0;
  s_hle.boot_skip_on = boot_skip && psx_bios_image.shell_entry_phys != 0;
  s_hle.shell_skipped = 0;
  // A request for call emulation installs the hook even without the anchor; calls are then
  // recorded but left to the compiled kernel.
  g_psx_bios_hle_hook = (call_emulation || s_hle.boot_skip_on) ? bios_hle_dispatch : nullptr;
}

extern "C" void hle_set_event_status(CPUState* ctx, uint32_t base, uint32_t status) {
  uint32_t count = 0;
  // Writes nothing unless base is still the kernel's current array. A free block stays free, and
  // v0 is 1 in either case.
  if (evcb_array(ctx, &count) == base) {
    uint32_t b = handle_block(ctx, base, count);
    if (b && ctx->read_word(b + 4) != EV_FREE) ctx->write_word(b + 4, status);
  }
  ctx->r[2] = 1;
  charge(40);
}

// Returns 1 when the call was carried out here and 0 when the compiled kernel must run it.
extern "C" int32_t bios_hle_dispatch(CPUState* ctx, uint32_t phys) {
  if (phys == 0xA0 || phys == 0xC0) {
    hle_record(phys, ctx->r[9], ctx, 0, 0);
    return 0;
  }
  if (phys == 0xB0) {
    const uint32_t function = ctx->r[9];
    uint32_t count = 0;
    const uint32_t base = s_hle.call_hle_on ? evcb_array(ctx, &count) : 0;
    // A zero base covers both emulation being off and an unusable array. Function 10 lies inside
    // the range but is left to the kernel.
    if (base && function >= 7 && function <= 13 && function != 10) {
      psx_inl_cyc_batch_flush();
      uint32_t v0 = 0;
      switch (function) {
        case 7:
          v0 = deliver_event(ctx, base, count);
          break;
        case 8:
          v0 = open_event(ctx, base, count);
          break;
        case 9: {
          uint32_t b = handle_block(ctx, base, count);
          if (b) ctx->write_word(b + 4, EV_FREE);
          v0 = 1;
          charge(36);
          break;
        }
        case 11: {
          uint32_t b = handle_block(ctx, base, count);
          v0 = 0;
          // Testing consumes the event: it answers 1 once and goes back to enabled, ready for the
          // next delivery.
          if (b && ctx->read_word(b + 4) == EV_READY) {
            ctx->write_word(b + 4, EV_ENABLED);
            v0 = 1;
          }
          charge(40);
          break;
        }
        case 12:
          hle_set_event_status(ctx, base, EV_ENABLED);
          v0 = 1;
          break;
        case 13:
          hle_set_event_status(ctx, base, EV_DISABLED);
          v0 = 1;
          break;
      }
      ctx->r[2] = v0;
      // Recorded after the handler so the result is known; kernel calls made by a delivered
      // callback therefore come earlier in the ring.
      hle_record(0xB0, function, ctx, v0, 1);
      return 1;
    }
    hle_record(0xB0, function, ctx, 0, 0);
    return 0;
  }
  const uint32_t anchor = psx_bios_image.shell_entry_phys;
  // The anchor is masked because phys carries no segment bits: 0x80030000 would match 0x30000.
  if (anchor && phys == (anchor & 0x1FFFFFFF) && s_hle.boot_skip_on && !s_hle.shell_skipped &&
      !fntrace_is_game_started()) {
    s_hle.shell_skipped = 1;
    ctx->r[2] = 0;
    hle_record(anchor, 0, ctx, 0, 2);
    return 1;
  }
  return 0;
}

extern "C" int psx_bios_hle_enabled(void) { return s_hle.call_hle_on; }
extern "C" int psx_bios_hle_boot_skip_enabled(void) { return s_hle.boot_skip_on; }
// Stays true after the shell has been skipped, until the game starts.
extern "C" int psx_bios_hle_boot_turbo_active(void) { return s_hle.boot_skip_on && !fntrace_is_game_started(); }
extern "C" const char* psx_bios_hle_backend_name(void) {
  return s_hle.call_hle_on ? "HLE (LLE fallback)" : "LLE (recompiled BIOS)";
}

extern "C" void hle_record(uint32_t vector, uint32_t function, CPUState* ctx, uint32_t result, uint8_t outcome) {
  const uint64_t now = psx_get_cycle_count();
  const uint32_t tcb = current_tcb(ctx);
  const uint8_t in_exc = psx_get_in_exception();
  // With 3 records so far the window is 3, which keeps ring_seq - k from going below zero.
  const uint64_t window = s_hle.ring_seq < kMergeWindow ? s_hle.ring_seq : kMergeWindow;
  for (uint64_t k = 1; k <= window; k++) {
    PsxHleRingRecord& r = s_ring[(s_hle.ring_seq - k) % kRingSize];
    if (r.vector == vector && r.function == function && r.outcome == outcome && r.a0 == ctx->r[4] &&
        r.a1 == ctx->r[5] && r.a2 == ctx->r[6] && r.a3 == ctx->r[7] && r.ra == ctx->r[31] && r.result == result &&
        r.tcb == tcb && r.in_exception == in_exc) {
      // A merged call keeps the record's seq and first_cycle; only the count and last cycle move.
      r.repeat++;
      r.last_cycle = now;
      return;
    }
  }
  PsxHleRingRecord& r = s_ring[s_hle.ring_seq % kRingSize];
  r.seq = s_hle.ring_seq;
  r.first_cycle = r.last_cycle = now;
  r.vector = vector;
  r.function = function;
  r.a0 = ctx->r[4];
  r.a1 = ctx->r[5];
  r.a2 = ctx->r[6];
  r.a3 = ctx->r[7];
  r.ra = ctx->r[31];
  r.result = result;
  r.repeat = 1;
  r.tcb = tcb;
  r.outcome = outcome;
  r.in_exception = in_exc;
  s_hle.ring_seq++;
}

extern "C" uint64_t psx_hle_ring_seq(void) { return s_hle.ring_seq; }

extern "C" const PsxHleRingRecord* psx_hle_ring_entry(uint64_t seq) {
  // After 20000 records the oldest still held is 20000 - 16384 = 3616; anything older has been
  // overwritten.
  if (seq >= s_hle.ring_seq || s_hle.ring_seq - seq > kRingSize) return nullptr;
  return &s_ring[seq % kRingSize];
}

extern "C" void psx_hle_ring_reset(void) {
  s_hle.ring_seq = 0;
  std::memset(s_ring, 0, sizeof s_ring);
}
