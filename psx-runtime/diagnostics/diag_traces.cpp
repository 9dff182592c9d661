// The parity and device traces: developer traces armed from the
// environment at session start (by the host) and read back by debug
// commands. The parity trace follows one guest thread's dispatches and
// yields with its watched words and their last writers, and freezes itself
// at a trigger address; the device trace keeps every interrupt request.
// Arming fills the core's slots, so an unarmed trace costs its callers one
// pointer test. Emulation thread only.
#include <cstring>

#include "psx-runtime/core/fntrace.h"
#include "psx-runtime/core/guest_time.h"
#include "psx-runtime/core/memory_internal.h"
#include "psx-runtime/diagnostics/diag_internal.h"

namespace {

constexpr uint32_t kPhysMask = 0x1FFFFFFFu;
constexpr uint32_t kKernelTcbPointer = 0x108;  // -> process control block, whose word 0 is the current TCB

struct ParityState {
  bool armed, frozen;
  uint64_t seq, rseq;
  uint32_t watched_tcb, trigger, epc_off, state_off;
  int watch_count;
  uint32_t watch[PARITY_TRACE_WATCH];
  // Last writer of each watched word.
  uint32_t wpc[PARITY_TRACE_WATCH];
  uint64_t wcycle[PARITY_TRACE_WATCH];
  uint32_t wframe[PARITY_TRACE_WATCH];
  uint32_t wtcb[PARITY_TRACE_WATCH];
  uint32_t last_current_tcb;
};

struct DeviceState {
  bool armed;
  uint64_t seq;
};

// The rings are static so that recording never allocates; their pages are
// only touched by the records written. Counts say what is held.
ParityTraceRecord s_ring[PARITY_TRACE_RING];
ParityTraceRecord s_rring[PARITY_TRACE_RING];
DeviceTraceRecord s_dring[DEVICE_TRACE_RING];
ParityState s_par;
DeviceState s_dev;

void copy_last_writers(ParityTraceRecord& r) {
  std::memcpy(r.wwpc, s_par.wpc, sizeof r.wwpc);
  std::memcpy(r.wwcy, s_par.wcycle, sizeof r.wwcy);
  std::memcpy(r.wwf, s_par.wframe, sizeof r.wwf);
  std::memcpy(r.wwt, s_par.wtcb, sizeof r.wwt);
}

// The newest min(count, total, capacity) records of a ring, oldest first.
template <typename Record>
uint32_t copy_newest(const Record* ring, uint32_t capacity, uint64_t total, Record* out, uint32_t count) {
  if (!out) return 0;
  uint64_t n = count;
  if (n > total) n = total;
  if (n > capacity) n = capacity;
  for (uint64_t i = 0; i < n; i++) out[i] = ring[(total - n + i) % capacity];
  return (uint32_t)n;
}

// Whether [start, start + length) touches the watched word at word (physical
// parts; a length of 0 counts as one byte).
bool overlaps(uint32_t start, uint32_t length, uint32_t word) {
  const uint64_t s = start & kPhysMask, w = word & kPhysMask;
  return s < w + 4 && w < s + (length ? length : 1);
}

}  // namespace

extern "C" {

void parity_trace_config(uint32_t watched_tcb, uint32_t trigger, uint32_t epc_off, uint32_t state_off,
                         const uint32_t* watch, int count) {
  if (count < 0) count = 0;
  if (count > PARITY_TRACE_WATCH) count = PARITY_TRACE_WATCH;
  if (!watch) count = 0;
  s_par.watched_tcb = watched_tcb;
  s_par.trigger = trigger;
  s_par.epc_off = epc_off;
  s_par.state_off = state_off;
  s_par.watch_count = count;
  for (int i = 0; i < PARITY_TRACE_WATCH; i++) s_par.watch[i] = i < count ? watch[i] : 0;
  s_par.rseq = 0;
}

void parity_trace_arm(int on) {
  s_par.armed = on != 0;
  g_psx_trace_hooks.parity_record = s_par.armed ? parity_trace_record : nullptr;
  memory_bus_hooks()->parity_trace_note_write = s_par.armed ? parity_trace_note_write : nullptr;
}

int parity_trace_is_armed(void) { return s_par.armed ? 1 : 0; }
int parity_trace_is_frozen(void) { return s_par.frozen ? 1 : 0; }
uint64_t parity_trace_total(void) { return s_par.seq; }

void parity_trace_reset(void) {
  s_par.seq = 0;
  s_par.rseq = 0;
  s_par.frozen = false;
  std::memset(s_par.wpc, 0, sizeof s_par.wpc);
  std::memset(s_par.wcycle, 0, sizeof s_par.wcycle);
  std::memset(s_par.wframe, 0, sizeof s_par.wframe);
  std::memset(s_par.wtcb, 0, sizeof s_par.wtcb);
  s_par.last_current_tcb = 0;
}

void parity_trace_record(uint32_t kind, uint32_t pc, uint32_t ra, uint32_t sp, uint32_t target,
                         uint32_t (*read32)(CPUState* ctx, uint32_t address), CPUState* ctx) {
  if (!s_par.armed || s_par.frozen || !read32) return;
  const uint32_t pcb = read32(ctx, kKernelTcbPointer);
  const uint32_t current = pcb ? read32(ctx, pcb) : 0;
  s_par.last_current_tcb = current;
  if (s_par.watched_tcb != 0 && s_par.watched_tcb != current) return;

  ParityTraceRecord& r = s_ring[s_par.seq % PARITY_TRACE_RING];
  r.seq = s_par.seq;
  r.frame = parity_host_frame();
  r.kind = kind;
  r.cycle = parity_host_cycle();
  r.cur_tcb = current;
  r.pc = pc;
  r.ra = ra;
  r.sp = sp;
  r.target = target;
  r.epc = s_par.watched_tcb ? read32(ctx, s_par.watched_tcb + s_par.epc_off) : 0;
  r.state = s_par.watched_tcb ? read32(ctx, s_par.watched_tcb + s_par.state_off) : 0;
  for (int i = 0; i < PARITY_TRACE_WATCH; i++)
    r.w[i] = i < s_par.watch_count && s_par.watch[i] ? read32(ctx, s_par.watch[i]) : 0;
  copy_last_writers(r);
  s_par.seq++;
  // The trigger keeps the history that led to it: nothing more is recorded.
  if (s_par.trigger != 0 && s_par.trigger == target) {
    r.kind = 6;
    s_par.frozen = true;
  }
}

void parity_trace_note_write(uint32_t address, uint32_t length, uint32_t pc) {
  if (!s_par.armed || s_par.frozen) return;
  for (int i = 0; i < s_par.watch_count; i++) {
    if (!s_par.watch[i] || !overlaps(address, length, s_par.watch[i])) continue;
    s_par.wpc[i] = pc;
    s_par.wcycle[i] = parity_host_cycle();
    s_par.wframe[i] = parity_host_frame();
    s_par.wtcb[i] = s_par.last_current_tcb;
  }
}

void parity_trace_note_read(uint32_t address, uint32_t value, uint32_t pc) {
  if (!s_par.armed || s_par.frozen) return;
  for (int i = 0; i < s_par.watch_count; i++) {
    if (!s_par.watch[i] || !overlaps(address, 4, s_par.watch[i])) continue;
    ParityTraceRecord& r = s_rring[s_par.rseq % PARITY_TRACE_RING];
    std::memset(&r, 0, sizeof r);
    r.seq = s_par.rseq++;
    r.frame = parity_host_frame();
    r.cycle = parity_host_cycle();
    r.cur_tcb = s_par.last_current_tcb;
    r.pc = pc;
    r.target = address;
    r.w[i] = value;
    copy_last_writers(r);
    return;
  }
}

uint64_t parity_trace_reads_total(void) { return s_par.rseq; }

uint32_t parity_trace_reads_get(ParityTraceRecord* out, uint32_t count) {
  return copy_newest(s_rring, PARITY_TRACE_RING, s_par.rseq, out, count);
}

uint32_t parity_trace_get(ParityTraceRecord* out, uint32_t count) {
  return copy_newest(s_ring, PARITY_TRACE_RING, s_par.seq, out, count);
}

const char* parity_kind_str(uint32_t kind) {
  static const char* const kNames[] = {"dispatch", "changethread", "rfe", "yield", "save", "restore", "trigger"};
  return kind < sizeof kNames / sizeof kNames[0] ? kNames[kind] : "?";
}

void device_trace_arm(int on) {
  s_dev.armed = on != 0;
  g_psx_trace_hooks.device_note = s_dev.armed ? device_trace_note : nullptr;
}

int device_trace_is_armed(void) { return s_dev.armed ? 1 : 0; }
uint64_t device_trace_total(void) { return s_dev.seq; }
void device_trace_reset(void) { s_dev.seq = 0; }

void device_trace_note(uint32_t source, uint32_t value) {
  if (!s_dev.armed) return;
  DeviceTraceRecord& r = s_dring[s_dev.seq % DEVICE_TRACE_RING];
  r.seq = s_dev.seq++;
  r.cycle = parity_host_cycle();
  r.frame = parity_host_frame();
  r.source = source;
  r.value = value;
}

uint32_t device_trace_get(DeviceTraceRecord* out, uint32_t count) {
  return copy_newest(s_dring, DEVICE_TRACE_RING, s_dev.seq, out, count);
}

const char* device_source_str(uint32_t source) {
  static const char* const kNames[] = {"vblank", "gpu",    "cdrom", "dma",  "timer0", "timer1",
                                       "timer2", "sio0",   "sio1",  "spu",  "pio"};
  return source < sizeof kNames / sizeof kNames[0] ? kNames[source] : "?";
}

}  // extern "C"
