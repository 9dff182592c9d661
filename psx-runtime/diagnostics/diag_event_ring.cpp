// Device event ring: the last 65,536 interrupt, DMA and scheduler events, each
// stamped with the guest cycle, the running code and the interrupt
// registers. The devices and the run loop append at their decision points
// on the emulation thread; debug commands clear it and read its tail. The
// ring is allocated at the first record and is never locked.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "psx-runtime/core/guest_time.h"
#include "psx-runtime/core/interp.h"
#include "psx-runtime/diagnostics/diag_internal.h"

namespace {

// A record's slot is its sequence number modulo this size, so record 65,536 overwrites slot 0.
constexpr uint32_t kEventRing = 65536;

struct EventRecord {
  uint64_t seq, cycle;
  uint32_t pc, func, ovl, istat, imask, aux;
  uint16_t kind;
  uint8_t mode, detail;
};

struct EventRingState {
  EventRecord* ring = nullptr;
  // Counts the records since the last clear and is also the next sequence number. It advances only
  // once the ring exists, so a non-zero value means the ring can be read.
  uint64_t seq = 0;
};
EventRingState s_events;

// The kind value indexes the table directly, so the order of the names must match the numbers
// callers pass; a value past the end reads as "NONE".
const char* kind_text(uint16_t kind) {
  static const char* const kKinds[] = {"NONE",     "IRQ_DELIVER", "IRQ_GATE", "ISTAT_RAISE", "ISTAT_CHANGE", "DMA_KICK",
                                       "DMA_DONE", "MODE",        "DMA_SCHED", "ENQ",        "DEQ"};
  return kind < sizeof kKinds / sizeof kKinds[0] ? kKinds[kind] : "NONE";
}

const char* mode_text(uint8_t mode) {
  switch (mode) {
    case 1: return "STATIC";
    case 2: return "NATIVE_OVERLAY";
    case 3: return "INTERP";
    default: return "UNKNOWN";
  }
}

// The longest record takes under 240 characters, so the callers' 512-byte lines hold it whole.
int format_record(const EventRecord& r, char* line, size_t size) {
  return std::snprintf(line, size,
                       "{\"seq\":%llu,\"cycle\":%llu,\"kind\":\"%s\",\"mode\":\"%s\",\"pc\":\"0x%08X\",\"func\":\"0x%08X\","
                       "\"ovl\":\"0x%08X\",\"istat\":\"0x%08X\",\"imask\":\"0x%08X\",\"detail\":%u,\"aux\":\"0x%08X\"}",
                       (unsigned long long)r.seq, (unsigned long long)r.cycle, kind_text(r.kind), mode_text(r.mode),
                       r.pc, r.func, r.ovl, r.istat, r.imask, (unsigned)r.detail, r.aux);
}

}  // namespace

extern "C" {

void event_ring_record_aux(int kind, int detail, uint32_t aux) {
  if (!s_events.ring) {
    s_events.ring = (EventRecord*)std::calloc(kEventRing, sizeof(EventRecord));
    // A failed allocation drops the event without using up a sequence number; the next event tries
    // again.
    if (!s_events.ring) return;
  }
  DiagOverlayLoaderState overlay;
  diag_overlay_loader_state(&overlay);
  const uint64_t n = s_events.seq++;
  EventRecord& r = s_events.ring[n % kEventRing];
  r.seq = n;
  r.cycle = psx_get_cycle_count();
  // This is the PC of the last noted store, so it can lag behind the instruction that led to the
  // event.
  r.pc = g_debug_last_store_pc;
  r.func = g_debug_current_func_addr;
  r.ovl = overlay.inprogress;
  r.istat = i_stat;
  r.imask = i_mask;
  r.aux = aux;
  r.kind = (uint16_t)kind;
  // A native overlay call in progress takes precedence over an active interpreter; with neither,
  // the code counts as static.
  r.mode = overlay.inprogress ? 2 : dirty_ram_interp_is_active() ? 3 : 1;
  r.detail = (uint8_t)detail;
}

void event_ring_record(int kind, int detail) { event_ring_record_aux(kind, detail, 0); }

// Keeps the allocation, and numbering starts again at 0.
void event_ring_clear(void) {
  s_events.seq = 0;
  if (s_events.ring) std::memset(s_events.ring, 0, sizeof(EventRecord) * kEventRing);
}

int event_ring_dump_file(const char* path) {
  FILE* f = std::fopen(path && *path ? path : "event_ring.json", "w");
  if (!f) return -1;
  const uint64_t total = s_events.seq;
  const uint64_t count = total < kEventRing ? total : kEventRing;
  std::fputc('[', f);
  char line[512];
  for (uint64_t i = 0; i < count; i++) {
    if (i) std::fputs(",\n", f);
    // Goes from oldest to newest: with 70,000 recorded, i = 0 reads record 4,464, the oldest still
    // held.
    format_record(s_events.ring[(total - count + i) % kEventRing], line, sizeof line);
    std::fputs(line, f);
  }
  std::fputs("]\n", f);
  std::fclose(f);
  return (int)count;
}

int event_ring_dump_json(char* buf, int size, int count) {
  if (!buf || size <= 0) return 0;
  const uint64_t total = s_events.seq;
  uint64_t want = count < 1 ? 256 : (uint64_t)count;
  const uint64_t held = total < kEventRing ? total : kEventRing;
  if (want > held) want = held;
  int len = std::snprintf(buf, (size_t)size, "{\"total\":%llu,\"events\":[", (unsigned long long)total);
  if (len < 0 || len >= size) {
    buf[0] = '\0';
    return 0;
  }
  char line[512];
  // 600 bytes cover a full line of 511 characters, the comma, the closing "]}" and the terminator.
  // As the oldest wanted event goes first, a small buffer leaves out the newest ones.
  for (uint64_t i = 0; i < want && size - len >= 600; i++) {
    const int n = format_record(s_events.ring[(total - want + i) % kEventRing], line, sizeof line);
    len += std::snprintf(buf + len, (size_t)(size - len), "%s%s", i ? "," : "", line);
    (void)n;
  }
  if (size - len > 2) len += std::snprintf(buf + len, (size_t)(size - len), "]}");
  return len;
}

}  // extern "C"
