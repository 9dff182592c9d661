/* Guest time, the interrupt controller, the core's scheduled events (vertical
 * blank, SPU sample tick) and the three root counters: the parts of the core
 * interface that generated code does not call directly. The generated-code
 * entry points (psx_advance_cycles_slow, psx_devices_service_to_now,
 * psx_icache_fetch, psx_muldiv_set, ...) are declared in psx_runtime.h.
 *
 * Devices are reached through a hook table that each device fills when it
 * comes up; an empty slot is a device that is not present (no events, nothing
 * to advance). Compiles as C and as C++. */
#ifndef PSX_CORE_GUEST_TIME_H
#define PSX_CORE_GUEST_TIME_H

#include <stdbool.h>
#include <stdint.h>

#include "psx-runtime/core/psx_runtime.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Device hooks --------------------------------------------------------- */

typedef struct PsxDeviceHooks {
  /* Advance by n cycles, in the service order SIO, CD-ROM, DMA. */
  void (*sio_advance)(uint32_t n);
  void (*cdrom_advance)(uint32_t n);
  void (*dma_advance)(uint32_t n);
  /* Cycles to the next event, 0xFFFFFFFF for none; mask in I_MASK form. */
  uint32_t (*sio_cycles_to_irq)(uint32_t mask);
  uint32_t (*cdrom_cycles_to_irq)(uint32_t mask);
  uint32_t (*dma_cycles_to_internal_event)(void);
  uint32_t (*dma_cycles_to_irq)(uint32_t mask);
  /* Cycles the device can be advanced in one step with the result of as many
   * one-cycle steps (the service's own stepping, where the distances above
   * answer 1 for state that only the guest changes); DMA looks ahead at most
   * limit cycles. Absent: the distances above. */
  uint32_t (*cdrom_cycles_to_step_event)(void);
  uint32_t (*dma_cycles_to_step_event)(uint32_t limit);
  /* Controller/memory-card progress, for the vblank hold. */
  int32_t (*sio_get_seq)(void);
  int (*sio_card_protocol_active)(void);
  /* SPU control register (bit 6 gates the sample tick). */
  uint32_t (*spu_ctrl_read)(void);
  /* GPU side of the vertical blank. */
  void (*gpu_vblank_tick)(void);
  void (*gpu_vblank_clear_deferred_present)(void);
  /* Netplay pump, every 65,536 cycles while netplay runs. */
  int (*netplay_active)(void);
  void (*netplay_pump)(void);
} PsxDeviceHooks;

/* The installed table (what psx_devices_hooks returns), for the per-step
 * paths of the core that read it without a call. */
extern PsxDeviceHooks g_psx_device_hooks;

/* Replaces the whole table (NULL clears it). The table is copied. */
void psx_devices_set_hooks(const PsxDeviceHooks* hooks);
/* The installed table, for a device that fills its own slots. */
PsxDeviceHooks* psx_devices_hooks(void);

/* ---- Guest time ----------------------------------------------------------- */

extern uint64_t s_devices_synced_cycle;
extern int32_t g_plp_cycle_diag;
extern uint64_t g_plp_svc_calls;

/* Current guest time: committed count plus the batch. */
uint64_t psx_get_cycle_count(void);
/* The same, inlined for the dispatcher's per-call records. */
static inline uint64_t psx_cycle_count_now(void) {
  uint64_t now = psx_cycle_count + g_psx_cyc_batch;
  if (g_psx_cyc_local_acc) now += *g_psx_cyc_local_acc;
  return now;
}
void psx_devices_mmio_sync(void);
bool psx_cycle_replay_begin(uint64_t start);
uint64_t psx_cycle_replay_end(void);
void psx_cycles_reset_for_boot(void);
void psx_cycles_resync_after_restore(CPUState* ctx);
/* Where the devices stand against the cycle counter, for a state image:
 * out[0] the cycles they trail it (serviced lazily), out[1] how far past
 * their synced point the next service falls (0: at the next commit). A
 * restore hands them back before psx_cycles_resync_after_restore, which then
 * puts the devices that far behind the restored count (NULL: not behind). */
void psx_devices_timing_get(uint32_t out[2]);
void psx_devices_timing_restore(const uint32_t in[2]);
/* An image taken inside a device service (by a callback of a device event,
 * as a frame end is) has the count the devices were stepped to, while the
 * CPU has run to the service's target: the cycles it is ahead of the count
 * (0 outside a service). A restore hands them back before
 * psx_cycles_resync_after_restore, which moves the count that far past the
 * devices, as the service would have. */
uint32_t psx_devices_service_lead(void);
void psx_devices_service_lead_restore(uint32_t lead);
void psx_event_step_conservative_env_init(void);
uint32_t psx_gte_cmd_latency(uint32_t command);
void psx_gte_set(CPUState* ctx, uint32_t latency);

/* Instruction cache. */
extern uint32_t g_psx_icache_tv[1024];
extern int32_t g_psx_icache_active;
int psx_icache_enabled(void);
void psx_icache_reset(void);
void psx_icache_fetch_fn(CPUState* ctx, uint32_t pc);
void psx_icache_fetch_miss(CPUState* ctx, uint32_t pc);
bool psx_icache_shadow_record_begin(void);
bool psx_icache_shadow_replay_begin(void);
void psx_icache_shadow_replay_end(void);
void psx_icache_shadow_abort(void);

/* Starvation ring: kept as a call surface for the port, the host and the
 * debug server; it records nothing in this system. */
void starvation_ring_record(uint32_t kind, uint32_t value);
void starvation_watchdog_heartbeat(void);
void starvation_watchdog_check(void);
void starvation_ring_dump(void);
void starvation_ring_reset(void);
void starvation_ring_pc_sample(uint32_t pc);
uint32_t starvation_ring_total(void);
uint32_t starvation_ring_get(uint32_t index);

/* ---- Diagnostic trace slots ----------------------------------------------- */

/* The parity and device traces of the diagnostics. A slot is filled only
 * while its trace is armed, so an unarmed trace costs its caller one pointer
 * test. parity_record is called on every dispatch (kind 0) and on every
 * ChangeThread system call (kind 3); read32 reads a guest word through the
 * context. device_note is called by psx_irq_raise. */
typedef struct PsxTraceHooks {
  void (*parity_record)(uint32_t kind, uint32_t pc, uint32_t ra, uint32_t sp, uint32_t target,
                        uint32_t (*read32)(CPUState *ctx, uint32_t address), CPUState *ctx);
  void (*device_note)(uint32_t source, uint32_t value);
} PsxTraceHooks;
extern PsxTraceHooks g_psx_trace_hooks;

/* ---- Interrupt controller and scheduled events ---------------------------- */

extern uint32_t i_stat;
extern uint32_t i_mask;
extern uint32_t cycles_since_vblank;
extern uint32_t vblank_cycles; /* 564,480 (60 Hz); 677,376 for PAL discs */
extern uint64_t g_vblank_raise_count;
extern int32_t dispatch_count;

enum { PSX_VBLANK_CYCLES_NTSC = 564480, PSX_VBLANK_CYCLES_PAL = 677376, PSX_SPU_SAMPLE_CYCLES = 768 };

/* Notes (line, detail) in the device trace while one is armed. */
void psx_irq_raise(uint32_t line, uint32_t detail);
void psx_irq_refresh_cause_ip2(void);
void psx_irq_set_cause_ptr(uint32_t* cause);
void psx_set_midframe_audio_pump(void (*pump)(void));
void interrupts_init(void);
void interrupts_resync_after_restore(void);
void interrupts_advance_cycles(uint32_t n);
void interrupts_service_scheduled_events(void);
uint32_t interrupts_cycles_to_vblank(void);
/* As interrupts_cycles_to_vblank, but a vblank held back by a running
 * handler is no event (0xFFFFFFFF): only the guest's return releases it. */
uint32_t interrupts_cycles_to_vblank_step(void);
uint32_t interrupts_get_cycles_since_vblank(void);
void interrupts_set_cycles_since_vblank(uint32_t n);
uint32_t cycles_to_next_event(void);
uint32_t psx_spu_sample_event_cycles_to_next(void);
void psx_spu_sample_event_service(void);
uint64_t interrupts_cosim_hash(uint64_t seed);
void interrupts_cosim_dump(uint32_t* out_cycles, uint8_t* out_in_exception);

/* Snapshot section of the interrupt controller: 12 bytes, little-endian. */
enum { PSX_INTERRUPTS_SNAPSHOT_BYTES = 12 };
void interrupts_snapshot_write(uint8_t out[PSX_INTERRUPTS_SNAPSHOT_BYTES]);
/* Returns 0, or -1 (state unchanged) when size is not 12. */
int interrupts_snapshot_read(const uint8_t* data, uint32_t size);

/* Little-endian fields of the snapshot sections. */
static inline void psx_snap_put16(uint8_t* p, uint16_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
}
static inline void psx_snap_put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
}
static inline uint16_t psx_snap_get16(const uint8_t* p) { return (uint16_t)(p[0] | p[1] << 8); }
static inline uint32_t psx_snap_get32(const uint8_t* p) {
  return p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

/* ---- Root counters -------------------------------------------------------- */

void timers_init(void);
uint32_t timers_read(uint32_t addr);
void timers_write(uint32_t addr, uint32_t value);
void timers_advance(uint32_t cycles);
uint32_t timers_cycles_to_irq(uint32_t mask);
void timers_get_snapshot(uint16_t count[3], uint32_t mode[3], uint16_t target[3], uint32_t toggle[3],
                         uint32_t remainder[3]);
void timers_set_snapshot(const uint16_t count[3], const uint32_t mode[3], const uint16_t target[3],
                         const uint32_t toggle[3], const uint32_t remainder[3]);
void timers_get_debug(uint32_t index, uint16_t* out_count, uint16_t* out_target, uint32_t* out_mode,
                      uint64_t* out_irq_count);
/* The same fields as stored, without applying the deferred advance: for
 * threads other than the emulation thread, which must not change the
 * machine (the count may lag by the advance not yet applied). */
void timers_peek_debug(uint32_t index, uint16_t* out_count, uint16_t* out_target, uint32_t* out_mode,
                       uint64_t* out_irq_count);
extern uint64_t g_timer_irq_fired[3];

/* Snapshot section of the root counters: 48 bytes, little-endian, packed. */
enum { PSX_TIMERS_SNAPSHOT_BYTES = 48 };
void timers_snapshot_write(uint8_t out[PSX_TIMERS_SNAPSHOT_BYTES]);
/* Returns 0, or -1 (state unchanged) when size is not 48 or a counter's
 * remainder is not below its alternative clock's divider (5, 2146, 8). */
int timers_snapshot_read(const uint8_t* data, uint32_t size);

#ifdef __cplusplus
}
#endif

#endif
