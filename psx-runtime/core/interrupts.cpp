// The interrupt controller (I_STAT, I_MASK and CAUSE bit 10 kept in step),
// the vertical blank every vblank_cycles and the SPU sample tick every 768
// cycles. Devices raise lines with psx_irq_raise; guest time advances the
// vblank phase and asks for the distance to the next event.
#include <cstdlib>
#include <cstring>

#include "platform/log.h"
#include "psx-runtime/core/guest_time.h"
#include "psx-runtime/core/scheduler.h"

// Interrupt delivery is linked into every program that runs guest code; a
// test of the bus or of guest time alone links without it (weak references
// keep it from pulling in the dispatcher), and then there is no delivery
// state to reset and no handler can be running.
extern "C" {
void psx_delivery_reset(void) __attribute__((weak));
void psx_delivery_resync_after_restore(void) __attribute__((weak));
uint8_t psx_get_in_exception(void) __attribute__((weak));
}

extern "C" {
uint32_t i_stat;
uint32_t i_mask;
uint32_t cycles_since_vblank;
uint32_t vblank_cycles = PSX_VBLANK_CYCLES_NTSC;
uint64_t g_vblank_raise_count;
int32_t dispatch_count;
PsxTraceHooks g_psx_trace_hooks;
}

namespace {

constexpr uint32_t kCauseIp2 = 0x400;       // CAUSE bit 10: hardware interrupt pending
constexpr uint32_t kLineMask = 0x7FF;       // lines 0..10
constexpr uint32_t kCardHoldFrames = 10;    // a stalled card transfer holds the vblank this long

struct SpuTickCounters {
  uint64_t queries, rejected_mode, rejected_pump, rejected_ctrl;
  uint64_t services, boundaries, pumps, raw_only_boundaries;
};

struct InterruptState {
  uint32_t* cause;                   // CAUSE word of the one CPU context, or null
  void (*audio_pump)(void);
  int32_t last_sio_seq_seen;
  uint64_t last_sio_progress_cycle;
  int spu_tick_enabled;              // -1 until read from the environment
  SpuTickCounters spu;
};

InterruptState s_irq = {nullptr, nullptr, 0, 0, -1, {}};

// The device table, read on every step without a call.
PsxDeviceHooks* const s_dev = &g_psx_device_hooks;

int32_t sio_seq() { return s_dev->sio_get_seq ? s_dev->sio_get_seq() : 0; }

void sample_sio_progress() {
  s_irq.last_sio_seq_seen = sio_seq();
  s_irq.last_sio_progress_cycle = psx_get_cycle_count();
}

bool spu_tick_enabled() {
  if (s_irq.spu_tick_enabled < 0) {
    const char* v = std::getenv("PSX_SPU_SAMPLE_EVENTS");
    s_irq.spu_tick_enabled = (v && std::strcmp(v, "0") == 0) ? 0 : 1;
  }
  return s_irq.spu_tick_enabled != 0;
}

bool spu_ctrl_sample_bit() { return s_dev->spu_ctrl_read && (s_dev->spu_ctrl_read() & 0x40); }

// psx_get_cycle_count without the call, for the SPU sample event's
// per-step queries.
inline uint64_t cycle_count_now() {
  uint64_t now = psx_cycle_count + g_psx_cyc_batch;
  if (g_psx_cyc_local_acc) now += *g_psx_cyc_local_acc;
  return now;
}

// A handler entered by the interrupt check is running.
bool in_exception_handler() { return psx_get_in_exception && psx_get_in_exception() != 0; }

}  // namespace

extern "C" void psx_irq_refresh_cause_ip2(void) {
  if (!s_irq.cause) return;
  if (i_stat & i_mask & kLineMask)
    *s_irq.cause |= kCauseIp2;
  else
    *s_irq.cause &= ~kCauseIp2;
}

extern "C" void psx_irq_raise(uint32_t line, uint32_t detail) {
  if (line > 10) {
    // The controller has eleven lines; a higher bit would stick in I_STAT
    // where no acknowledge can clear it.
    PLAT_LOG_LIMITED(stderr, LOG_TARVEL_WARNING "interrupt line %u out of range ignored", line);
    return;
  }
  i_stat |= 1u << line;
  psx_irq_refresh_cause_ip2();
  // The detail is only meaningful to the device trace.
  if (PSX_UNLIKELY(g_psx_trace_hooks.device_note != nullptr)) g_psx_trace_hooks.device_note(line, detail);
}

extern "C" void psx_irq_set_cause_ptr(uint32_t* cause) {
  s_irq.cause = cause;
  if (cause) psx_irq_refresh_cause_ip2();
}

extern "C" void psx_set_midframe_audio_pump(void (*pump)(void)) { s_irq.audio_pump = pump; }

extern "C" void interrupts_init(void) {
  i_stat = 0;
  i_mask = 0;
  cycles_since_vblank = 0;
  g_vblank_raise_count = 0;
  dispatch_count = 0;
  s_irq.spu = SpuTickCounters{};
  sample_sio_progress();
  if (psx_delivery_reset) psx_delivery_reset();
}

extern "C" void interrupts_resync_after_restore(void) {
  dispatch_count = 0;
  sample_sio_progress();
  if (psx_delivery_resync_after_restore) psx_delivery_resync_after_restore();
  PsxDeviceHooks* h = psx_devices_hooks();
  if (h->gpu_vblank_clear_deferred_present) h->gpu_vblank_clear_deferred_present();
}

extern "C" void interrupts_advance_cycles(uint32_t n) {
  cycles_since_vblank += n;
  interrupts_service_scheduled_events();
}

extern "C" void interrupts_service_scheduled_events(void) {
  int32_t seq = sio_seq();
  if (seq != s_irq.last_sio_seq_seen) {
    s_irq.last_sio_seq_seen = seq;
    s_irq.last_sio_progress_cycle = psx_get_cycle_count();
  }
  if (cycles_since_vblank < vblank_cycles) return;  // the common case: no vblank due
  if (in_exception_handler()) return;  // the vblank waits for the handler to return
  PsxDeviceHooks* h = s_dev;
  while (cycles_since_vblank >= vblank_cycles) {
    if (h->sio_card_protocol_active && h->sio_card_protocol_active() &&
        psx_get_cycle_count() - s_irq.last_sio_progress_cycle < (uint64_t)kCardHoldFrames * vblank_cycles)
      break;  // a card transfer that is making progress holds the vblank back
    cycles_since_vblank -= vblank_cycles;
    dispatch_count = 0;
    i_stat |= 1;
    psx_irq_refresh_cause_ip2();
    g_vblank_raise_count++;
    if (h->gpu_vblank_tick) h->gpu_vblank_tick();
    if (s_irq.audio_pump) s_irq.audio_pump();
  }
}

extern "C" uint32_t interrupts_cycles_to_vblank(void) {
  return cycles_since_vblank >= vblank_cycles ? 0 : vblank_cycles - cycles_since_vblank;
}

extern "C" uint32_t interrupts_cycles_to_vblank_step(void) {
  if (cycles_since_vblank < vblank_cycles) return vblank_cycles - cycles_since_vblank;
  return in_exception_handler() ? 0xFFFFFFFFu : 0;
}

extern "C" uint32_t interrupts_get_cycles_since_vblank(void) { return cycles_since_vblank; }
extern "C" void interrupts_set_cycles_since_vblank(uint32_t n) { cycles_since_vblank = n; }

extern "C" uint32_t cycles_to_next_event(void) {
  PsxDeviceHooks* h = psx_devices_hooks();
  uint32_t d = 0xFFFFFFFFu;
  auto take = [&d](uint32_t v) { d = v < d ? v : d; };
  if (i_mask & 1) take(interrupts_cycles_to_vblank());
  take(timers_cycles_to_irq(i_mask));
  if (h->cdrom_cycles_to_irq) take(h->cdrom_cycles_to_irq(i_mask));
  if (h->dma_cycles_to_irq) take(h->dma_cycles_to_irq(i_mask));
  if (h->sio_cycles_to_irq) take(h->sio_cycles_to_irq(i_mask));
  return d;
}

extern "C" uint32_t psx_spu_sample_event_cycles_to_next(void) {
  s_irq.spu.queries++;
  if (!spu_tick_enabled()) {
    s_irq.spu.rejected_mode++;
    return 0xFFFFFFFFu;
  }
  if (!s_irq.audio_pump) {
    s_irq.spu.rejected_pump++;
    return 0xFFFFFFFFu;
  }
  if (!spu_ctrl_sample_bit()) {
    s_irq.spu.rejected_ctrl++;
    return 0xFFFFFFFFu;
  }
  return PSX_SPU_SAMPLE_CYCLES - (uint32_t)(cycle_count_now() % PSX_SPU_SAMPLE_CYCLES);
}

extern "C" void psx_spu_sample_event_service(void) {
  s_irq.spu.services++;
  const uint64_t now = cycle_count_now();
  // Off every boundary (most steps) there is nothing to count or pump,
  // whatever the switches say.
  if (now % PSX_SPU_SAMPLE_CYCLES != 0 && psx_cycle_count % PSX_SPU_SAMPLE_CYCLES != 0) return;
  if (!spu_tick_enabled() || !s_irq.audio_pump || !spu_ctrl_sample_bit()) return;
  if (now % PSX_SPU_SAMPLE_CYCLES != 0) {
    if (psx_cycle_count % PSX_SPU_SAMPLE_CYCLES == 0) s_irq.spu.raw_only_boundaries++;
    return;
  }
  s_irq.spu.boundaries++;
  s_irq.spu.pumps++;
  s_irq.audio_pump();
}

extern "C" uint64_t interrupts_cosim_hash(uint64_t seed) {
  uint64_t h = seed;
  auto feed = [&h](uint64_t v, int bytes) {
    for (int i = 0; i < bytes; i++) {
      h ^= (uint8_t)(v >> (8 * i));
      h *= 0x100000001B3ull;
    }
  };
  feed(cycles_since_vblank, 4);
  feed(s_irq.last_sio_progress_cycle, 8);
  feed(in_exception_handler() ? 1 : 0, 1);
  return h;
}

extern "C" void interrupts_cosim_dump(uint32_t* out_cycles, uint8_t* out_in_exception) {
  if (out_cycles) *out_cycles = cycles_since_vblank;
  if (out_in_exception) *out_in_exception = in_exception_handler() ? 1 : 0;
}

extern "C" void interrupts_snapshot_write(uint8_t out[PSX_INTERRUPTS_SNAPSHOT_BYTES]) {
  psx_snap_put32(out, i_stat);
  psx_snap_put32(out + 4, i_mask);
  psx_snap_put32(out + 8, cycles_since_vblank);
}

extern "C" int interrupts_snapshot_read(const uint8_t* data, uint32_t size) {
  if (!data || size != PSX_INTERRUPTS_SNAPSHOT_BYTES) return -1;
  // Only lines 0..10 exist; other bits from an image could never be cleared.
  i_stat = psx_snap_get32(data) & kLineMask;
  i_mask = psx_snap_get32(data + 4) & kLineMask;
  cycles_since_vblank = psx_snap_get32(data + 8);
  psx_irq_refresh_cause_ip2();
  return 0;
}
