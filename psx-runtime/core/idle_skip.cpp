// Idle skip: recognises a guest loop that only waits (polling memory an
// interrupt handler will change, or counting one register down by one) from
// the interrupt checks it passes, and advances guest time straight to the
// next event the loop could observe, as if the loop had run that long.
// Installed as PsxExecHooks.idle_note_check by the host; off unless the game
// configuration or PSX_IDLE_SKIP turns it on, never in netplay or the
// rollback self-check.
#include "psx-runtime/core/idle_skip.h"

#include <cstdlib>
#include <cstring>

#include "psx-runtime/cdrom/cdrom_drive.h"
#include "psx-runtime/core/guest_time.h"
#include "psx-runtime/core/interp.h"
#include "psx-runtime/core/memory_internal.h"
#include "psx-runtime/core/scheduler.h"

// The DMA controller lives in the devices library; a core linked without it
// has no DMA events to wait for.
extern "C" uint32_t dma_cycles_to_deliverable_irq(uint32_t interrupt_mask) __attribute__((weak));

extern "C" {
int32_t g_idle_note_suppress;
uint64_t g_idle_skip_count, g_idle_skip_cycles;
uint32_t g_idle_skip_last_pc, g_idle_skip_last_quantum;
}

namespace {

constexpr uint64_t kMaxQuantum = 32768;    // longer iterations are not waiting loops
constexpr uint64_t kMaxSkip = 1200000;     // about two frames: a larger skip is not made
constexpr uint32_t kStreakCap = 999999;
constexpr uint32_t kSpuIrqBit = 1u << 9;
constexpr int32_t kNotIdle = -2;
constexpr int32_t kNoProgress = -1;

struct IdleState {
  uint32_t pc;  // candidate loop PC, 0 = none
  bool have_snap;
  uint32_t gpr[32];  // entries 1..31
  uint32_t hi, lo;
  uint64_t last_cycle, last_stores, last_mmio;
  uint32_t quantum;
  int32_t progress_reg;
  int32_t progress_delta;
  uint32_t streak;
};

IdleState s_idle = {0, false, {}, 0, 0, 0, 0, 0, 0, kNotIdle, 0, 0};

void take_snapshot(const CPUState* ctx) {
  std::memcpy(&s_idle.gpr[1], &ctx->r[1], 31 * sizeof(uint32_t));
  s_idle.hi = ctx->hi;
  s_idle.lo = ctx->lo;
  s_idle.have_snap = true;
}

void record_note(uint64_t now, uint64_t stores, uint64_t mmio) {
  s_idle.last_cycle = now;
  s_idle.last_stores = stores;
  s_idle.last_mmio = mmio;
}

void clear_pattern() {
  s_idle.streak = 0;
  s_idle.quantum = 0;
  s_idle.progress_reg = kNotIdle;
  s_idle.progress_delta = 0;
}

void forget() {
  s_idle.pc = 0;
  s_idle.have_snap = false;
  clear_pattern();
}

// The iteration against the snapshot: kNoProgress when nothing changed, the
// register that went down by exactly one, or kNotIdle.
int32_t classify(const CPUState* ctx, int32_t* delta) {
  *delta = 0;
  if (ctx->hi != s_idle.hi || ctx->lo != s_idle.lo) return kNotIdle;
  int32_t changed = kNoProgress;
  for (int k = 1; k < 32; k++) {
    if (ctx->r[k] == s_idle.gpr[k]) continue;
    if (changed != kNoProgress) return kNotIdle;  // a second register changed
    changed = k;
  }
  if (changed == kNoProgress) return kNoProgress;
  if (ctx->r[changed] - s_idle.gpr[changed] != 0xFFFFFFFFu) return kNotIdle;
  *delta = -1;
  return changed;
}

bool netplay_active() { return g_psx_device_hooks.netplay_active && g_psx_device_hooks.netplay_active(); }
bool selfcheck_enabled() {
  const PsxExecHooks* h = psx_exec_hooks();
  return h->selfcheck_enabled && h->selfcheck_enabled();
}

uint32_t min_u32(uint32_t a, uint32_t b) { return a < b ? a : b; }

}  // namespace

extern "C" bool psx_idle_skip_is_enabled(void) {
  if (netplay_active() || selfcheck_enabled()) return false;
  if (g_idle_skip_enabled < 0) {
    const char* env = std::getenv("PSX_IDLE_SKIP");
    g_idle_skip_enabled = env && env[0] == '1' ? 1 : 0;
  }
  return g_idle_skip_enabled > 0;
}

extern "C" uint32_t psx_idle_cycles_to_next_observable_event(void) {
  const uint32_t m = i_mask;
  uint32_t d = interrupts_cycles_to_vblank();
  d = min_u32(d, timers_cycles_to_irq(m));
  if (g_psx_device_hooks.cdrom_cycles_to_irq) d = min_u32(d, g_psx_device_hooks.cdrom_cycles_to_irq(m));
  if (dma_cycles_to_deliverable_irq) d = min_u32(d, dma_cycles_to_deliverable_irq(m));
  if (g_psx_device_hooks.sio_cycles_to_irq) d = min_u32(d, g_psx_device_hooks.sio_cycles_to_irq(m));
  if (m & kSpuIrqBit) d = min_u32(d, psx_spu_sample_event_cycles_to_next());
  return d ? d : 1;
}

namespace {

// Steps 5 to 8: the same loop came back with nothing stored and no I/O.
__attribute__((noinline)) void note_same_loop(CPUState* ctx, uint32_t pc, uint64_t stores, uint64_t mmio) {
  const uint64_t now = psx_cycle_count;
  if (!s_idle.have_snap) {
    take_snapshot(ctx);
    clear_pattern();
    record_note(now, stores, mmio);
    return;
  }

  int32_t delta = 0;
  const int32_t progress = classify(ctx, &delta);
  const uint64_t q = now - s_idle.last_cycle;
  if (progress == kNotIdle || q == 0 || q > kMaxQuantum) {
    clear_pattern();
    take_snapshot(ctx);
    record_note(now, stores, mmio);
    return;
  }
  if (q != s_idle.quantum || progress != s_idle.progress_reg || delta != s_idle.progress_delta) {
    s_idle.quantum = (uint32_t)q;
    s_idle.progress_reg = progress;
    s_idle.progress_delta = delta;
    s_idle.streak = 1;
    take_snapshot(ctx);
    record_note(now, stores, mmio);
    return;
  }
  const uint32_t before = s_idle.streak;
  if (s_idle.streak <= kStreakCap) s_idle.streak++;
  take_snapshot(ctx);
  record_note(now, stores, mmio);
  if (before < 3) return;

  // The same pattern for the fourth time or later: skip to the next event,
  // measured from now (the devices are serviced lazily and may trail).
  psx_devices_service_to_now();
  const uint64_t d = psx_idle_cycles_to_next_observable_event();
  if (d <= q) return;
  uint64_t n = (d + q - 1) / q;
  if (progress > 0) {
    const uint32_t v = ctx->r[progress];
    const uint64_t room = v ? (uint64_t)v - 1 : 0;  // the register stays at 1 or more
    if (n > room) n = room;
    if (n == 0) return;
  }
  const uint64_t skipped = q * n;
  if (skipped > kMaxSkip) return;
  if (progress > 0) ctx->r[progress] -= (uint32_t)n;
  g_idle_skip_count++;
  g_idle_skip_cycles += skipped;
  g_idle_skip_last_pc = pc;
  g_idle_skip_last_quantum = (uint32_t)q;
  psx_advance_cycles((uint32_t)skipped);
  s_idle.streak = 0;
  take_snapshot(ctx);
  record_note(psx_cycle_count, g_guest_store_count, g_mmio_access_count);
}

}  // namespace

// Steps 1 to 4 stay small: most checks (busy code, or a loop that stores or
// touches I/O) cost a few compares and stores.
extern "C" void psx_idle_note_check(CPUState* ctx, uint32_t pc) {
  if (g_ls_replay_active || g_idle_note_suppress) return;
  if (g_idle_skip_enabled > 0 ? netplay_active() || selfcheck_enabled() : !psx_idle_skip_is_enabled()) return;
  if (pc == 0 || in_exception || g_psx_call_bail || g_precise_mode || g_ls_mode != 0) {
    forget();
    return;
  }
  const uint64_t stores = g_guest_store_count;
  const uint64_t mmio = g_mmio_access_count;
  if (pc == s_idle.pc && stores == s_idle.last_stores && mmio == s_idle.last_mmio) {
    note_same_loop(ctx, pc, stores, mmio);
    return;
  }
  // Another loop, or this one stored or touched I/O since the last note.
  if (s_idle.have_snap || s_idle.progress_reg != kNotIdle || s_idle.streak) forget();
  s_idle.pc = pc;
  record_note(psx_cycle_count, stores, mmio);
}

extern "C" uint32_t psx_idle_candidate_pc(void) { return s_idle.pc; }

extern "C" void psx_idle_forget_candidate(void) {
  forget();
  s_idle.last_cycle = psx_cycle_count;
}

extern "C" void psx_idle_reset(void) {
  forget();
  record_note(0, 0, 0);
  g_idle_note_suppress = 0;
  g_idle_skip_count = g_idle_skip_cycles = 0;
  g_idle_skip_last_pc = g_idle_skip_last_quantum = 0;
}
