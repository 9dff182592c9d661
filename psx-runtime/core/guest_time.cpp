// Guest time: the committed cycle counter and its batch, the event-exact
// device service (SIO, CD-ROM, DMA, root counters, interrupts, SPU samples),
// conservative stepping, the replay counter, the multiply/divide and GTE
// interlocks and the instruction-cache timing model. Emulation thread only.
//
// [SECTION] State and device hooks
// [SECTION] Counter, service and slow path
// [SECTION] Multiply, divide and GTE interlocks
// [SECTION] Instruction cache
#include <cstdlib>
#include <cstring>

#include "psx-runtime/core/guest_time.h"
#include "psx-runtime/core/interp.h"

// The interpreter is linked into every program that runs guest code; a test
// of the bus or of guest time alone links without it (weak references keep
// it from pulling in the dispatcher), and then no load can be pending. So
// is the idle skip, which reads the interpreter's state.
extern "C" {
void dirty_ram_ld_delay_discard(void) __attribute__((weak));
void dirty_ram_irq_ambient_resync_after_restore(void) __attribute__((weak));
void psx_idle_forget_candidate(void) __attribute__((weak));
}

// ---- [SECTION] State and device hooks ----------------------------------------

extern "C" {
uint64_t psx_cycle_count;
uint32_t g_psx_cyc_batch;
uint32_t g_psx_cyc_batch_limit;
int32_t g_psx_cyc_bb_defer;
uint64_t psx_next_service_cycle;
int32_t psx_in_device_service;
int32_t g_event_step_conservative;
uint32_t* g_psx_cyc_local_acc;
uint64_t s_devices_synced_cycle;
int32_t g_plp_cycle_diag;
uint64_t g_plp_svc_calls;
uint32_t g_psx_icache_tv[1024];
int32_t g_psx_icache_active = -1;
PsxDeviceHooks g_psx_device_hooks;
}

namespace {

constexpr uint32_t kNoEvent = 0xFFFFFFFFu;
constexpr uint32_t kServiceBound = 16384;   // the service point is never further ahead
constexpr uint64_t kWatchdogPeriod = 65536;
constexpr uint64_t kPcSamplePeriod = 1048576;
constexpr uint32_t kNetPumpThrottle = 65536;

struct GuestTimeState {
  bool replay_active;        // a replay counter is swapped in
  uint64_t replay_live;      // live count saved meanwhile
  uint64_t next_watchdog;
  uint64_t next_pc_sample;
  uint32_t net_pump_throttle;
  uint32_t icache_shadow_entry[1024];
  uint32_t icache_shadow_live[1024];
  int icache_shadow_state;   // 0 idle, 1 recorded, 2 replaying
  uint32_t restored_trail;   // device timing a restore hands to its resync
  uint32_t restored_service_ahead;
  uint32_t restored_service_lead;
  // The count a device service runs the devices to (while one runs).
  uint64_t service_target;
  // While the service point is polled (next_event_distance answers 1), the
  // cycle of the devices' next change as each device computes it, when later
  // than the next cycle; 0 for none. Any register access ends it.
  uint64_t quiet_until;
};

GuestTimeState s_time;
PsxDeviceHooks& s_hooks = g_psx_device_hooks;

// Multiply latency by the leading zeros of the operand magnitude, bit 10 forced.
constexpr uint8_t PSX_MULT_TAB24[24] = {14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14,
                                        10, 10, 10, 10, 10, 10, 10, 10, 10, 7,  7,  7};

// Cycles each GTE command keeps the GTE busy, by command number.
constexpr uint8_t PSX_GTE_LAT_M1[64] = {
    /* 0x00 */ 14, 14, 0, 0, 0, 0, 7, 0, 0, 0, 0, 0, 5, 0, 0, 0,
    /* 0x10 */ 7, 7, 7, 18, 12, 0, 43, 0, 0, 0, 7, 16, 10, 0, 13, 0,
    /* 0x20 */ 29, 0, 0, 0, 0, 0, 0, 0, 4, 7, 16, 0, 0, 4, 4, 0,
    /* 0x30 */ 22, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 4, 38};

inline uint32_t min_u32(uint32_t a, uint32_t b) { return a < b ? a : b; }

inline uint32_t hook_distance(uint32_t (*fn)(uint32_t), uint32_t mask) { return fn ? fn(mask) : kNoEvent; }

// Smallest distance to any device event, at least 1. A distance of 1 or
// less settles the answer, so the remaining devices are not asked: the DMA
// controller, asked first, answers 1 for every cycle of a paced linked-list
// walk.
uint32_t next_event_distance() {
  uint32_t d = s_hooks.dma_cycles_to_internal_event ? s_hooks.dma_cycles_to_internal_event() : kNoEvent;
  if (d <= 1) return 1;
  d = min_u32(d, interrupts_cycles_to_vblank());
  d = min_u32(d, timers_cycles_to_irq(0xFFFFFFFFu));
  if (d <= 1) return 1;
  d = min_u32(d, hook_distance(s_hooks.cdrom_cycles_to_irq, 0xFFFFFFFFu));
  if (d <= 1) return 1;
  d = min_u32(d, hook_distance(s_hooks.sio_cycles_to_irq, 0xFFFFFFFFu));
  d = min_u32(d, psx_spu_sample_event_cycles_to_next());
  return d ? d : 1;
}

// The distance every device can be advanced in one step with the result of
// as many one-cycle steps. Where next_event_distance answers 1 only because
// some state changes on the guest's side alone (a walk's next word, a
// presented CD-ROM interrupt waiting for its acknowledge, a vblank held back
// by a running handler), the old stepping landed on every cycle; each device
// then answers its next change instead (the walk its completion), looked
// ahead at most span cycles. A held vblank counts as no event only inside one
// service (vblank_held_is_event 0), where no handler can return. Elsewhere
// the answer is next_event_distance's, so the service lands where it always
// did.
uint32_t step_event_distance(uint32_t span, bool vblank_held_is_event) {
  uint32_t d = next_event_distance();
  if (d > 1 || !s_hooks.dma_cycles_to_step_event || !s_hooks.cdrom_cycles_to_step_event) return d;
  d = vblank_held_is_event ? interrupts_cycles_to_vblank() : interrupts_cycles_to_vblank_step();
  d = min_u32(d, timers_cycles_to_irq(0xFFFFFFFFu));
  if (d <= 1) return 1;
  d = min_u32(d, s_hooks.cdrom_cycles_to_step_event());
  if (d <= 1) return 1;
  d = min_u32(d, hook_distance(s_hooks.sio_cycles_to_irq, 0xFFFFFFFFu));
  d = min_u32(d, psx_spu_sample_event_cycles_to_next());
  if (d <= 1) return 1;
  // Last, so that the walk reads ahead no further than the nearest other
  // event or just past the span (an answer at the span's end would split it).
  const uint32_t past_span = span == kNoEvent ? span : span + 1;
  d = min_u32(d, s_hooks.dma_cycles_to_step_event(min_u32(d, past_span)));
  return d ? d : 1;
}

// Advances every device by k cycles, in the fixed service order.
void advance_devices(uint32_t k) {
  psx_cycle_count += k;
  if (s_hooks.sio_advance) s_hooks.sio_advance(k);
  if (s_hooks.cdrom_advance) s_hooks.cdrom_advance(k);
  if (s_hooks.dma_advance) s_hooks.dma_advance(k);
  timers_advance(k);
  interrupts_advance_cycles(k);
  psx_spu_sample_event_service();
}

// The service point as next_event_distance places it. When that is the next
// cycle only because it polls, the quiet window records how far the devices
// really have nothing to do, so that the services until then take one step.
void set_next_service_point() {
  uint32_t d = next_event_distance();
  psx_next_service_cycle = psx_cycle_count + min_u32(d, kServiceBound);
  if (d > 1) {
    s_time.quiet_until = 0;
  } else if (psx_cycle_count >= s_time.quiet_until) {
    const uint32_t quiet = step_event_distance(kServiceBound, true);
    s_time.quiet_until = quiet > 1 ? psx_cycle_count + quiet : 0;
  }
}

void netplay_pump_if_active() {
  if (s_hooks.netplay_active && s_hooks.netplay_active() && s_hooks.netplay_pump) s_hooks.netplay_pump();
}

}  // namespace

extern "C" void psx_devices_set_hooks(const PsxDeviceHooks* hooks) {
  if (hooks)
    s_hooks = *hooks;
  else
    s_hooks = PsxDeviceHooks{};
  s_time.quiet_until = 0;  // other devices: their next changes are asked afresh
}

extern "C" PsxDeviceHooks* psx_devices_hooks(void) { return &s_hooks; }

// ---- [SECTION] Counter, service and slow path --------------------------------

extern "C" uint64_t psx_get_cycle_count(void) { return psx_cycle_count_now(); }

extern "C" void psx_devices_service_to_now(void) {
  if (psx_in_device_service) return;
  if (g_plp_cycle_diag) g_plp_svc_calls++;
  psx_in_device_service = 1;

  const uint64_t target = psx_cycle_count;
  s_time.service_target = target;
  if (target < s_time.quiet_until) {
    // Inside the quiet window no device changes anything another sees, nor
    // any state the scheduled events look at: the loop below would take one
    // step, and the polling distance still answers the next cycle.
    if (s_devices_synced_cycle < target) {
      psx_cycle_count = s_devices_synced_cycle;
      advance_devices((uint32_t)(target - psx_cycle_count));
      s_devices_synced_cycle = target;
    }
    psx_next_service_cycle = target + 1;
  } else {
    if (s_devices_synced_cycle < target) {
      // Step the counter from the synced point so that each device sees the
      // time of its own event while it runs.
      psx_cycle_count = s_devices_synced_cycle;
      for (;;) {
        interrupts_service_scheduled_events();
        const uint64_t now = psx_cycle_count;
        if (now >= target) break;
        const uint64_t span = target - now;
        const uint32_t r = span > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)span;
        const uint32_t d = step_event_distance(r, false);
        uint32_t step = min_u32(d, r);
        if (step < 1) step = 1;
        if (step >= 2 && step == d) {
          // The event falls inside the span: land one cycle before it, then on it.
          advance_devices(d - 1);
          advance_devices(1);
        } else {
          advance_devices(step);
        }
      }
    }
    s_devices_synced_cycle = target;
    set_next_service_point();
  }
  psx_in_device_service = 0;

  if (target >= s_time.next_watchdog) {
    s_time.next_watchdog = target + kWatchdogPeriod;
    starvation_watchdog_check();
    netplay_pump_if_active();
    s_time.quiet_until = 0;  // the pump may have changed what the devices do
  }
  if (target >= s_time.next_pc_sample) s_time.next_pc_sample = target + kPcSamplePeriod;
}

extern "C" void psx_devices_mmio_sync(void) {
  if (g_psx_cyc_local_acc && *g_psx_cyc_local_acc) psx_inl_fold_local_acc(g_psx_cyc_local_acc);
  uint32_t batch = g_psx_cyc_batch;
  if (batch) {
    g_psx_cyc_batch = 0;
    g_psx_cyc_batch_limit = 0;
    psx_inl_commit(batch);
  }
  if (s_devices_synced_cycle != psx_cycle_count)
    psx_devices_service_to_now();
  else
    set_next_service_point();
  // The access may change any device's next event: the next commit
  // services them in full, as the polled service point always made it do.
  s_time.quiet_until = 0;
}

extern "C" void psx_advance_cycles_slow(uint32_t n) {
  if (g_ls_replay_active) {
    // Replays of native-overlay loads and stores do not move the devices;
    // only a swapped-in replay counter advances.
    if (s_time.replay_active) psx_cycle_count += n;
    return;
  }
  if (n == 0) return;
  if (g_event_step_conservative) {
    interrupts_service_scheduled_events();
    uint32_t left = n;
    while (left > 0) {
      uint32_t k;
      if (g_event_step_conservative && left > 1) {
        k = 1;
      } else {
        k = left;
        uint32_t to_vblank = interrupts_cycles_to_vblank();
        if (to_vblank != 0 && to_vblank < k) k = to_vblank;
      }
      // As in the service loop, a device that charges or asks for service
      // while it is advanced only moves the counter: the same cycles are
      // never advanced twice.
      s_time.service_target = psx_cycle_count + left;
      psx_in_device_service = 1;
      advance_devices(k);
      psx_in_device_service = 0;
      s_devices_synced_cycle = psx_cycle_count;
      interrupts_service_scheduled_events();
      left -= k;
    }
    s_devices_synced_cycle = psx_cycle_count;
    psx_next_service_cycle = 0;
  } else {
    psx_inl_commit(n);  // neither replay nor conservative stepping: the plain commit
  }
  s_time.net_pump_throttle += n;
  if (s_time.net_pump_throttle >= kNetPumpThrottle) {
    s_time.net_pump_throttle = 0;
    netplay_pump_if_active();
  }
}

extern "C" bool psx_cycle_replay_begin(uint64_t start) {
  if (!g_ls_replay_active || s_time.replay_active) return false;
  s_time.replay_live = psx_cycle_count;
  psx_cycle_count = start;
  s_time.replay_active = true;
  return true;
}

extern "C" uint64_t psx_cycle_replay_end(void) {
  uint64_t end = psx_cycle_count;
  if (s_time.replay_active) {
    psx_cycle_count = s_time.replay_live;
    s_time.replay_active = false;
  }
  return end;
}

extern "C" void psx_cycles_reset_for_boot(void) {
  if (g_psx_cyc_local_acc) *g_psx_cyc_local_acc = 0;
  g_psx_cyc_batch = 0;
  g_psx_cyc_batch_limit = 0;
  g_psx_cyc_bb_defer = 0;
  psx_cycle_count = 0;
  s_devices_synced_cycle = 0;
  psx_next_service_cycle = 0;
  psx_in_device_service = 0;
  s_time.next_watchdog = 0;
  s_time.next_pc_sample = 0;
  s_time.net_pump_throttle = 0;
  s_time.replay_active = false;
  s_time.replay_live = 0;
  s_time.restored_trail = 0;
  s_time.restored_service_ahead = 0;
  s_time.restored_service_lead = 0;
  s_time.service_target = 0;
  s_time.quiet_until = 0;
  g_plp_svc_calls = 0;
}

extern "C" void psx_devices_timing_get(uint32_t out[2]) {
  if (psx_in_device_service) {
    // The devices stand at the count the service stepped them to; the rest
    // of the service falls at the next commit.
    out[0] = out[1] = 0;
    return;
  }
  const uint64_t synced = s_devices_synced_cycle;
  const uint64_t trail = psx_cycle_count > synced ? psx_cycle_count - synced : 0;
  const uint64_t ahead = psx_next_service_cycle > synced ? psx_next_service_cycle - synced : 0;
  out[0] = trail > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)trail;
  out[1] = ahead > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)ahead;
}

extern "C" void psx_devices_timing_restore(const uint32_t in[2]) {
  s_time.restored_trail = in ? in[0] : 0;
  s_time.restored_service_ahead = in ? in[1] : 0;
}

extern "C" uint32_t psx_devices_service_lead(void) {
  if (!psx_in_device_service || s_time.service_target <= psx_cycle_count) return 0;
  const uint64_t lead = s_time.service_target - psx_cycle_count;
  return lead > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)lead;
}

extern "C" void psx_devices_service_lead_restore(uint32_t lead) { s_time.restored_service_lead = lead; }

extern "C" void psx_cycles_resync_after_restore(CPUState* ctx) {
  if (g_psx_cyc_local_acc) *g_psx_cyc_local_acc = 0;
  g_psx_cyc_batch = 0;
  g_psx_cyc_batch_limit = 0;
  g_psx_cyc_bb_defer = 0;
  // The devices stand where they stood at the save: as far behind the
  // restored count, with the same service point, so that they catch up on
  // the same cycles (and raise their interrupts at the same checks). An
  // image taken inside a service has the count the devices stood at and
  // the CPU that far ahead of it: they trail the CPU by that lead.
  const uint32_t lead = s_time.restored_service_lead;
  if (lead) {
    psx_cycle_count += lead;
    s_time.restored_trail = s_time.restored_trail > 0xFFFFFFFFu - lead ? 0xFFFFFFFFu : s_time.restored_trail + lead;
  }
  const uint32_t trail = psx_cycle_count < s_time.restored_trail ? (uint32_t)psx_cycle_count : s_time.restored_trail;
  s_devices_synced_cycle = psx_cycle_count - trail;
  psx_next_service_cycle = s_time.restored_service_ahead ? s_devices_synced_cycle + s_time.restored_service_ahead : 0;
  s_time.restored_trail = 0;
  s_time.restored_service_ahead = 0;
  s_time.restored_service_lead = 0;
  s_time.service_target = 0;
  s_time.quiet_until = 0;
  psx_in_device_service = 0;
  if (ctx) {
    ctx->muldiv_ready_cycle = psx_cycle_count;
    ctx->gte_ready_cycle = psx_cycle_count;
    std::memset(ctx->ld_credit, 0, 32);
    ctx->ld_credit_reg = 0;
    ctx->ld_credit[32] = 0;
    ctx->ld_last_retired = PSX_REG_NONE;
    ctx->ld_pending_reg = PSX_REG_NONE;
    ctx->ld_pending_credit = 0;
  }
  // The interpreter's pending kernel-area load belongs to the abandoned
  // context, and its pump bookkeeping to the old instruction count.
  if (dirty_ram_ld_delay_discard) dirty_ram_ld_delay_discard();
  if (dirty_ram_irq_ambient_resync_after_restore) dirty_ram_irq_ambient_resync_after_restore();
  if (psx_idle_forget_candidate) psx_idle_forget_candidate();  // its loop belongs to the abandoned run
}

extern "C" void psx_event_step_conservative_env_init(void) {
  const char* v = std::getenv("PSX_EVENT_STEP_CONSERVATIVE");
  g_event_step_conservative = (v && v[0] == '1') ? 1 : 0;
}

extern "C" void starvation_ring_record(uint32_t, uint32_t) {}
extern "C" void starvation_watchdog_heartbeat(void) {}
extern "C" void starvation_watchdog_check(void) {}
extern "C" void starvation_ring_dump(void) {}
extern "C" void starvation_ring_reset(void) {}
extern "C" void starvation_ring_pc_sample(uint32_t) {}
extern "C" uint32_t starvation_ring_total(void) { return 0; }
extern "C" uint32_t starvation_ring_get(uint32_t) { return 0; }

// ---- [SECTION] Multiply, divide and GTE interlocks ---------------------------

extern "C" uint32_t psx_mult_latency_s(int32_t rs) {
  uint32_t magnitude = (uint32_t)(rs ^ (rs >> 31));
  return PSX_MULT_TAB24[__builtin_clz(magnitude | 0x400u)];
}

extern "C" uint32_t psx_mult_latency_u(uint32_t rs) { return PSX_MULT_TAB24[__builtin_clz(rs | 0x400u)]; }

extern "C" void psx_muldiv_set(CPUState* ctx, uint32_t latency) {
  ctx->muldiv_ready_cycle = psx_cycle_count + latency;
}

extern "C" void psx_muldiv_stall(CPUState* ctx) {
  const uint64_t ready = ctx->muldiv_ready_cycle;
  const uint64_t now = psx_cycle_count;  // committed count only
  if (ready <= now) return;
  if (ready == now + 1) {
    // The read lands on the last busy cycle, which its own step already paid.
    ctx->muldiv_ready_cycle = ready - 1;
    return;
  }
  const uint32_t wait = (uint32_t)(ready - now);
  uint8_t& credit = ctx->ld_credit[ctx->ld_credit_reg];
  credit = wait >= credit ? 0 : (uint8_t)(credit - wait);
  psx_inl_advance_cycles(wait);
}

extern "C" uint32_t psx_gte_cmd_latency(uint32_t command) { return PSX_GTE_LAT_M1[command & 0x3F]; }

extern "C" void psx_gte_set(CPUState* ctx, uint32_t latency) {
  if (ctx->gte_ready_cycle > psx_cycle_count) psx_inl_advance_cycles((uint32_t)(ctx->gte_ready_cycle - psx_cycle_count));
  ctx->gte_ready_cycle = psx_cycle_count + latency;
}

extern "C" void psx_gte_stall(CPUState* ctx) {
  if (ctx->gte_ready_cycle > psx_cycle_count) psx_inl_advance_cycles((uint32_t)(ctx->gte_ready_cycle - psx_cycle_count));
}

extern "C" void psx_gte_read(CPUState* ctx, uint32_t rt) {
  if (ctx->gte_ready_cycle > psx_cycle_count) {
    uint32_t wait = (uint32_t)(ctx->gte_ready_cycle - psx_cycle_count);
    ctx->ld_pending_credit = wait;
    psx_inl_advance_cycles(wait);
  } else {
    ctx->ld_pending_credit = 0;
  }
  // The coprocessor read then retires like a load in the load-delay model.
  ctx->ld_pending_reg = (uint8_t)rt;
}

// ---- [SECTION] Instruction cache ---------------------------------------------

extern "C" int psx_icache_enabled(void) {
  static int cached = -1;
  if (cached < 0) {
    const char* v = std::getenv("PSX_ICACHE");
    cached = (v && v[0] == '0') ? 0 : 1;
  }
  return cached;
}

extern "C" void psx_icache_reset(void) {
  g_psx_icache_active = psx_icache_enabled();
  for (uint32_t& slot : g_psx_icache_tv) slot = 1;  // bit 0 set: never a valid fetch address
  s_time.icache_shadow_state = 0;
}

extern "C" void psx_icache_fetch(CPUState* ctx, uint32_t pc) {
  // A hit changes nothing in any mode, so it is answered first.
  if (PSX_LIKELY(g_psx_icache_tv[(pc & 0xFFCu) >> 2] == pc)) return;
  if (g_ls_replay_active && s_time.icache_shadow_state != 2) return;
  if (g_psx_icache_active < 0) g_psx_icache_active = psx_icache_enabled();
  if (!g_psx_icache_active) return;
  // Miss: the fetch ends the absorption of any outstanding load.
  ctx->ld_credit[ctx->ld_credit_reg] = 0;
  ctx->ld_credit_reg = 0;
  if (pc < 0xA0000000u) {
    const uint32_t line = pc & ~0xFu;
    const uint32_t first_slot = (line & 0xFF0u) >> 2;
    const uint32_t word = (pc >> 2) & 3;
    for (uint32_t k = 0; k < 4; k++) g_psx_icache_tv[first_slot + k] = line + 4 * k + 2;
    for (uint32_t k = word; k < 4; k++) g_psx_icache_tv[first_slot + k] = line + 4 * k;
    psx_inl_advance_cycles(7 - word);
  } else {
    psx_inl_advance_cycles(4);  // uncached: every fetch goes to the bus
  }
}

extern "C" void psx_icache_fetch_fn(CPUState* ctx, uint32_t pc) { psx_icache_fetch(ctx, pc); }
extern "C" void psx_icache_fetch_miss(CPUState* ctx, uint32_t pc) { psx_icache_fetch(ctx, pc); }

extern "C" bool psx_icache_shadow_record_begin(void) {
  if (s_time.icache_shadow_state != 0) return false;
  std::memcpy(s_time.icache_shadow_entry, g_psx_icache_tv, sizeof g_psx_icache_tv);
  s_time.icache_shadow_state = 1;
  return true;
}

extern "C" bool psx_icache_shadow_replay_begin(void) {
  if (s_time.icache_shadow_state != 1) return false;
  std::memcpy(s_time.icache_shadow_live, g_psx_icache_tv, sizeof g_psx_icache_tv);
  std::memcpy(g_psx_icache_tv, s_time.icache_shadow_entry, sizeof g_psx_icache_tv);
  s_time.icache_shadow_state = 2;
  return true;
}

extern "C" void psx_icache_shadow_replay_end(void) {
  if (s_time.icache_shadow_state != 2) return;
  std::memcpy(g_psx_icache_tv, s_time.icache_shadow_live, sizeof g_psx_icache_tv);
  s_time.icache_shadow_state = 0;
}

extern "C" void psx_icache_shadow_abort(void) {
  if (s_time.icache_shadow_state == 2)
    std::memcpy(g_psx_icache_tv, s_time.icache_shadow_live, sizeof g_psx_icache_tv);
  s_time.icache_shadow_state = 0;
}
