// Input-to-present latency ring (host_latency.h). The emulation thread opens
// one record a vblank and stamps it; the debug server reads it from its own
// thread. Every record carries a sequence lock (odd while being written), so
// a reader never sees a torn or half-rewritten record: it retries a few times
// and skips a record it cannot read consistently. Writers take no lock.
#include "host/host_latency.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/platform.h"

namespace {

constexpr uint64_t kRingMask = LATENCY_RING_RECORDS - 1;
constexpr int kReadAttempts = 8;
constexpr int kDefaultWindow = 240;
constexpr int kDefaultCount = 120;
constexpr int kDumpReserve = 128;  // the list stops when fewer bytes remain

enum Stamp { kInput, kPaced, kSwapBegin, kSwapEnd, kStampCount };

struct Record {
  std::atomic<uint32_t> version{0};
  std::atomic<uint64_t> seq{UINT64_MAX};
  std::atomic<uint64_t> stamp[kStampCount] = {};
};

// A consistent copy of one record; valid when it was read whole and holds q.
struct RecordCopy {
  bool valid = false;
  uint64_t stamp[kStampCount] = {};
};

uint64_t mono_ticks() { return plat_mono_ns(); }

struct LatencyState {
  Record ring[LATENCY_RING_RECORDS];
  std::atomic<uint64_t> head{0};
  std::atomic<int> present_mode{1};
  std::mutex backend_lock;  // the name is set on the emulation thread, read by the server
  char backend[16] = "?";
  uint64_t (*now)() = mono_ticks;
  uint64_t ticks_per_second = 1000000000ull;
  // Readers only: one summary or list at a time shares the scratch arrays.
  std::mutex reader_lock;
  RecordCopy scratch_records[LATENCY_RING_RECORDS + 1];
  double scratch_samples[LATENCY_RING_RECORDS];
};

LatencyState s_latency;

// ---- writer side -------------------------------------------------------------
void write_open(Record& r) {
  const uint32_t v = r.version.load(std::memory_order_relaxed);
  r.version.store(v + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
}
void write_close(Record& r) {
  const uint32_t v = r.version.load(std::memory_order_relaxed);
  r.version.store(v + 1, std::memory_order_release);
}

void stamp_current(Stamp which) {
  const uint64_t head = s_latency.head.load(std::memory_order_relaxed);
  if (head == 0) return;
  Record& r = s_latency.ring[(head - 1) & kRingMask];
  const uint64_t now = s_latency.now();
  write_open(r);
  r.stamp[which].store(now, std::memory_order_relaxed);
  write_close(r);
}

// ---- reader side ---------------------------------------------------------------
RecordCopy read_record(uint64_t q) {
  RecordCopy out;
  const Record& r = s_latency.ring[q & kRingMask];
  for (int attempt = 0; attempt < kReadAttempts; attempt++) {
    const uint32_t v1 = r.version.load(std::memory_order_acquire);
    if (v1 & 1u) continue;
    const uint64_t seq = r.seq.load(std::memory_order_relaxed);
    uint64_t stamps[kStampCount];
    for (int i = 0; i < kStampCount; i++) stamps[i] = r.stamp[i].load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (r.version.load(std::memory_order_relaxed) != v1) continue;
    out.valid = seq == q;
    std::memcpy(out.stamp, stamps, sizeof stamps);
    return out;
  }
  return out;  // kept being rewritten: skipped like a stale record
}

// Appends to a caller's buffer without ever writing past it.
struct Writer {
  char* buf;
  int size;
  int len = 0;
  void add(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    if (size <= 0 || len >= size - 1) return;
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(buf + len, (size_t)(size - len), fmt, ap);
    va_end(ap);
    if (n > 0) len = std::min(len + n, size - 1);
  }
  int left() const { return size - len; }
};

double ticks_to_us(double ticks) {
  const uint64_t f = s_latency.ticks_per_second;
  return f == 0 ? ticks * 1000000.0 : ticks * 1000000.0 / (double)f;
}

struct StatDef {
  const char* name;
  int end, start;
  bool previous_record;  // start stamp from record q - 1
};
// Each statistic: end stamp minus start stamp of every usable record.
constexpr StatDef kStats[] = {
    {"frame_period", kInput, kInput, true},
    {"input_to_swap", kSwapBegin, kInput, false},
    {"swap_block", kSwapEnd, kSwapBegin, false},
    {"input_to_paced", kPaced, kInput, false},
};

}  // namespace

extern "C" {

uint64_t latency_ring_frame_begin(void) {
  const uint64_t q = s_latency.head.load(std::memory_order_relaxed);
  Record& r = s_latency.ring[q & kRingMask];
  const uint64_t now = s_latency.now();
  write_open(r);
  r.seq.store(q, std::memory_order_relaxed);
  r.stamp[kInput].store(now, std::memory_order_relaxed);
  for (int i = kPaced; i < kStampCount; i++) r.stamp[i].store(0, std::memory_order_relaxed);
  write_close(r);
  s_latency.head.store(q + 1, std::memory_order_release);
  return now;
}

void latency_ring_mark(uint32_t point) {
  switch (point) {
    case LATENCY_POINT_PACED: stamp_current(kPaced); break;
    case LATENCY_POINT_SWAP_BEGIN: stamp_current(kSwapBegin); break;
    case LATENCY_POINT_SWAP_END: stamp_current(kSwapEnd); break;
    default: break;
  }
}

void latency_ring_restamp_input(void) { stamp_current(kInput); }

void latency_ring_set_backend(const char* name) {
  std::lock_guard<std::mutex> lock(s_latency.backend_lock);
  std::snprintf(s_latency.backend, sizeof s_latency.backend, "%s", name ? name : "");
}

void latency_ring_set_present_mode(int mode) { s_latency.present_mode.store(mode, std::memory_order_relaxed); }

int latency_ring_summary_json(char* buffer, int size, int window) {
  if (window < 1) window = kDefaultWindow;
  std::lock_guard<std::mutex> reader(s_latency.reader_lock);
  const uint64_t head = s_latency.head.load(std::memory_order_acquire);
  const uint64_t first = head > (uint64_t)window ? head - (uint64_t)window : 0;
  // Older records than the ring holds are necessarily stale.
  const uint64_t oldest = std::max(first, head > LATENCY_RING_RECORDS ? head - LATENCY_RING_RECORDS : 0);
  // Copies of records oldest - 1 .. head - 1 (the one before serves frame_period).
  RecordCopy* copies = s_latency.scratch_records;
  const uint64_t copy_base = oldest > 0 ? oldest - 1 : 0;
  for (uint64_t q = copy_base; q < head; q++) copies[q - copy_base] = read_record(q);

  char backend[16];
  {
    std::lock_guard<std::mutex> lock(s_latency.backend_lock);
    std::memcpy(backend, s_latency.backend, sizeof backend);
  }
  Writer w{buffer, size};
  if (size > 0) buffer[0] = '\0';
  w.add("{\"backend\":\"%s\",\"present_mode\":%d,\"frames\":%llu,", backend,
        s_latency.present_mode.load(std::memory_order_relaxed), (unsigned long long)head);
  for (size_t s = 0; s < sizeof kStats / sizeof kStats[0]; s++) {
    const StatDef& def = kStats[s];
    double* samples = s_latency.scratch_samples;
    int n = 0;
    for (uint64_t q = oldest; q < head && n < LATENCY_RING_RECORDS; q++) {
      const RecordCopy& rec = copies[q - copy_base];
      if (!rec.valid) continue;
      uint64_t start;
      if (def.previous_record) {
        if (q < 1 || q - 1 < copy_base || !copies[q - 1 - copy_base].valid) continue;
        start = copies[q - 1 - copy_base].stamp[def.start];
      } else {
        start = rec.stamp[def.start];
      }
      const uint64_t end = rec.stamp[def.end];
      if (start == 0 || end == 0 || end < start) continue;
      samples[n++] = ticks_to_us((double)(end - start));
    }
    std::sort(samples, samples + n);
    double sum = 0;
    for (int i = 0; i < n; i++) sum += samples[i];
    const double mean = n ? sum / n : 0, lo = n ? samples[0] : 0, hi = n ? samples[n - 1] : 0;
    const double p50 = n ? samples[(int)(0.5 * n)] : 0, p95 = n ? samples[(int)(0.95 * n)] : 0;
    w.add("%s\"%s\":{\"mean_us\":%.1f,\"min_us\":%.1f,\"max_us\":%.1f,\"p50_us\":%.1f,\"p95_us\":%.1f,\"n\":%d}",
          s ? "," : "", def.name, mean, lo, hi, p50, p95, n);
  }
  w.add("}");
  return w.len;
}

int latency_ring_dump_json(char* buffer, int size, int count) {
  if (count < 1) count = kDefaultCount;
  if (size < 2) {  // no room for "[]"
    if (size == 1) buffer[0] = '\0';
    return 0;
  }
  std::lock_guard<std::mutex> reader(s_latency.reader_lock);
  const uint64_t head = s_latency.head.load(std::memory_order_acquire);
  uint64_t first = head > (uint64_t)count ? head - (uint64_t)count : 0;
  if (head > LATENCY_RING_RECORDS) first = std::max(first, head - LATENCY_RING_RECORDS);
  buffer[0] = '\0';
  // One byte stays for the closing bracket, whatever the buffer's size.
  Writer w{buffer, size - 1};
  w.add("[");
  bool listed = false;
  uint64_t base = 0;
  for (uint64_t q = first; q < head; q++) {
    if (w.left() < kDumpReserve) break;
    const RecordCopy rec = read_record(q);
    if (!rec.valid) continue;
    if (!listed) base = rec.stamp[kInput];
    double us[kStampCount];
    for (int i = 0; i < kStampCount; i++)
      us[i] = rec.stamp[i] ? ticks_to_us((double)rec.stamp[i] - (double)base) : -1.0;
    w.add("%s{\"f\":%llu,\"input\":%.1f,\"paced\":%.1f,\"swap_begin\":%.1f,\"swap_end\":%.1f}", listed ? "," : "",
          (unsigned long long)q, us[kInput], us[kPaced], us[kSwapBegin], us[kSwapEnd]);
    listed = true;
  }
  buffer[w.len++] = ']';
  buffer[w.len] = '\0';
  return w.len;
}

void latency_ring_reset(void) {
  for (Record& r : s_latency.ring) {
    r.version.store(0, std::memory_order_relaxed);
    r.seq.store(UINT64_MAX, std::memory_order_relaxed);
    for (auto& s : r.stamp) s.store(0, std::memory_order_relaxed);
  }
  s_latency.head.store(0, std::memory_order_release);
  s_latency.present_mode.store(1, std::memory_order_relaxed);
  latency_ring_set_backend("?");
  latency_ring_set_clock(nullptr, 0);
}

void latency_ring_set_clock(uint64_t (*now_ticks)(void), uint64_t ticks_per_second) {
  s_latency.now = now_ticks ? now_ticks : mono_ticks;
  s_latency.ticks_per_second = now_ticks ? ticks_per_second : 1000000000ull;
}

}  // extern "C"
