// Freeze watchdog: a thread of its own samples the emulation's progress
// counters every 100 ms without touching it, classifies the last 1.9 s as
// healthy or one of four wedges, writes one freeze dump per new wedge (at
// most one per kind group a run), and rewrites psx_freeze_heartbeat.json
// every tick. The last-gasp dump of a stop or a fatal signal comes here too.
//
// [SECTION] State  [SECTION] Text buffer  [SECTION] Policy
// [SECTION] CPU block  [SECTION] Dump  [SECTION] Heartbeat  [SECTION] Thread
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <thread>

#include "platform/crash.h"
#include "platform/platform.h"
#include "psx-runtime/core/guest_time.h"
#include "psx-runtime/core/interp.h"
#include "psx-runtime/core/scheduler.h"
#include "psx-runtime/devices/sio.h"
#include "psx-runtime/diagnostics/diag_internal.h"

// ---- [SECTION] State --------------------------------------------------------

namespace {

// At one sample per 100 ms, 64 slots hold about 6.4 s. The size must stay above kCompareBack, or
// the slot looked up for comparison would already be overwritten.
constexpr int kRing = 64;
// Distance in samples between the two ends of a classification: 19 steps of 100 ms give the 1.9 s
// window.
constexpr int kCompareBack = 19;
// Healthy ticks in a row, about 2 s of them, before an episode counts as over and a later wedge
// can open a new one.
constexpr int kHealthyToEnd = 20;
// Exception re-entries per frame, averaged over the window, above which the window is called a
// storm.
constexpr uint32_t kStormPerFrame = 20000;
// Fewer new frames than this across the window, though at least one, means slow frames.
constexpr uint64_t kSlowFrames = 10;
constexpr size_t kHeartbeatBytes = 64 * 1024;
constexpr size_t kDumpBytes = 4 * 1024 * 1024;
constexpr size_t kCpuBlockBytes = 6144;
constexpr const char* kHeartbeatPath = "psx_freeze_heartbeat.json";
constexpr const char* kHeartbeatTmpPath = "psx_freeze_heartbeat.json.tmp";

// The state outlives a single session: freeze_watchdog_reset clears the measurements but keeps the
// thread fields. The atomics cover what a fatal dump and the watchdog thread may both reach for at
// once.
struct WatchdogState {
  char backend[32] = "psx-runtime";
  bool started = false;
  uint64_t main_thread_id = 0;
  // Refers to the thread that called freeze_heartbeat_start, which is the one whose stack gets
  // captured. It is null until then, and stack members come out as empty arrays.
  PlatThreadRef* main_thread = nullptr;
  HeartbeatSample ring[kRing] = {};
  // The next slot to write. Once the ring is full, this is also the oldest sample.
  int ring_head = 0;
  int ring_count = 0;
  FreezeDumpPolicy policy = {};
  // Input to freeze_dump_write, which takes no kind argument, so it has to be set before
  // write_dump_now is called.
  uint32_t last_wedge_kind = 0;
  std::atomic<uint32_t> dump_in_progress{0};
  std::atomic<uint32_t> dump_sequence{0};
  // One-shot latch: the first fatal dump sets it and later requests return at once, until a reset.
  std::atomic<int> fatal_dumped{0};
};
WatchdogState s_wd;

char s_heartbeat_text[kHeartbeatBytes];
char s_dump_text[kDumpBytes];
char s_cpu_block[kCpuBlockBytes];
char s_trace_scratch[1024 * 1024];

// ---- [SECTION] Text buffer ----------------------------------------------------

// Bounded appends: a piece that does not fit is dropped whole and marks the
// text as overflowed.
struct Text {
  char* buf;
  size_t size;
  size_t len;
  bool overflow;
};

// The space passed on includes the terminator, so with size 64 and len 60 a piece of 3 characters
// fits and one of 4 is dropped. Overflow does not stop later, shorter pieces from being appended,
// so the text can have a hole in it; check the flag before using the result.
__attribute__((format(printf, 2, 3))) void text_fmt(Text* t, const char* fmt, ...) {
  // Without this test the unsigned subtraction below could wrap to a huge space.
  if (t->len >= t->size) {
    t->overflow = true;
    return;
  }
  const size_t space = t->size - t->len;
  va_list args;
  va_start(args, fmt);
  const int n = std::vsnprintf(t->buf + t->len, space, fmt, args);
  va_end(args);
  if (n >= 0 && (size_t)n < space)
    t->len += (size_t)n;
  else
    t->overflow = true;
  // After a piece that did not fit, vsnprintf has left a truncated copy behind; putting the
  // terminator back at the old length cuts it off.
  t->buf[t->len] = '\0';
}

// Going through "%s" keeps percent signs in the text from being read as conversions.
void text_put(Text* t, const char* s) { text_fmt(t, "%s", s); }

// Makes text fit for a JSON string: quotes and backslashes get a backslash, control characters
// become spaces. The limit counts the terminator and must be at least 1. A null text gives an
// empty string.
void escape_reason(const char* text, char* out, size_t limit) {
  size_t n = 0;
  for (const char* p = text; p && *p; p++) {
    const unsigned char c = (unsigned char)*p;
    const size_t needs = (c == '"' || c == '\\') ? 2 : 1;
    // Checks the whole escaped pair before writing half of it. With limit 4 and n at 2, a quote
    // needs 2 more and would leave no room for the terminator, so the text ends there.
    if (n + needs >= limit) break;
    if (needs == 2) out[n++] = '\\';
    out[n++] = c < 0x20 ? ' ' : (char)c;
  }
  out[n] = '\0';
}

// The fields are read one after another while the emulation runs on, so they need not describe the
// same instant. Null arguments skip outputs the sample does not carry.
HeartbeatSample take_sample() {
  HeartbeatSample s = {};
  s.frame = diag_host_frame_count();
  s.cyc = psx_get_cycle_count();
  psx_get_freeze_diag(nullptr, nullptr, nullptr, nullptr, nullptr, &s.exc_re);
  s.dirty_insns = g_dirty_ram_insns_run;
  s.cur_fn = g_debug_current_func_addr;
  s.store_pc = g_debug_last_store_pc;
  s.i_stat = i_stat;
  sio_get_freeze_diag(nullptr, nullptr, &s.sio_stat, &s.sio_ctrl, nullptr);
  s.in_exc = psx_get_in_exception();
  s.mc_max = (uint8_t)sio_get_mc_max_state();
  s.wall = plat_crash_wall_seconds();
  s.tcp_ms = debug_server_get_tcp_stall_ms();
  timers_peek_debug(1, &s.t1_count, nullptr, nullptr, &s.t1_irq_fired);
  return s;
}

// Compares the newest sample n with the older one o. The order of tests sets the priority: a stuck
// frame count wins over a storm, a storm over slow frames, and spin is reported only when frames
// still flow at a normal rate.
uint32_t classify(const HeartbeatSample& n, const HeartbeatSample& o) {
  const uint32_t spin =
      (n.cur_fn == o.cur_fn && n.store_pc == o.store_pc && n.dirty_insns == o.dirty_insns) ? FREEZE_SPIN : 0;
  // Must come before the division: past this point df is at least 1.
  if (n.frame <= o.frame) return FREEZE_HARD;
  const uint64_t df = n.frame - o.frame;
  // A counter that went backwards counts as no re-entries instead of wrapping to a huge
  // difference.
  const uint64_t dre = n.exc_re >= o.exc_re ? n.exc_re - o.exc_re : 0;
  // Integer division, so 60 frames with 1,200,000 re-entries give exactly 20000 and pass, while
  // 1,260,000 give 21000 and are a storm.
  if (dre / df > kStormPerFrame) return FREEZE_REENTRY_STORM;
  if (df < kSlowFrames) return FREEZE_SLOW_FRAMES;
  return spin;
}

}  // namespace

// ---- [SECTION] Policy -------------------------------------------------------------

extern "C" {

const char* freeze_wedge_kind_name(uint32_t kind) {
  switch (kind) {
    case FREEZE_HEALTHY: return "healthy";
    case FREEZE_HARD: return "hard_freeze";
    case FREEZE_REENTRY_STORM: return "reentry_storm";
    case FREEZE_SLOW_FRAMES: return "slow_frames";
    case FREEZE_FATAL: return "fatal";
    case FREEZE_SPIN: return "spin_freeze";
    default: return "unknown";
  }
}

// Returns true when the caller should write a dump now; the caller must then report the outcome
// through freeze_dump_policy_record_result, which relies on pending_kind set here. Kinds fall into
// two groups, hard freezes (1) and the other wedges (0), each with its own done flag. While
// suppressed, the policy state stays untouched.
bool freeze_dump_policy_observe(FreezeDumpPolicy* p, uint32_t kind, bool suppress) {
  if (!p || suppress) return false;
  if (kind == FREEZE_HEALTHY) {
    // The count runs only inside an episode and a wedge tick sets it back to zero, so a wedge that
    // flickers on and off within 20 ticks remains one episode.
    if (p->in_episode && ++p->healthy_ticks >= (uint32_t)kHealthyToEnd) {
      p->healthy_ticks = 0;
      p->episode_kind = 0;
      p->in_episode = 0;
    }
    return false;
  }
  // Other kinds, FREEZE_FATAL among them, neither open an episode nor disturb the healthy count.
  if (kind != FREEZE_HARD && kind != FREEZE_REENTRY_STORM && kind != FREEZE_SLOW_FRAMES && kind != FREEZE_SPIN)
    return false;
  p->healthy_ticks = 0;
  if (p->in_episode) {
    // Inside an episode only a step up to a hard freeze matters. A slow_frames episode that turns
    // hard can give a second dump; a hard one that eases to slow_frames gives none.
    if (kind != FREEZE_HARD || p->episode_kind == FREEZE_HARD) return false;
    p->episode_kind = FREEZE_HARD;  // escalation
    if (p->done[1]) {
      p->suppressed_events++;
      return false;
    }
    p->pending_kind = FREEZE_HARD;
    return true;
  }
  // The episode opens even if its group is already done, so suppressed_events goes up once per
  // episode and not once per tick.
  p->in_episode = 1;
  p->episode_kind = kind;
  const int group = kind == FREEZE_HARD ? 1 : 0;
  if (p->done[group]) {
    p->suppressed_events++;
    return false;
  }
  p->pending_kind = kind;
  return true;
}

// Call once after each observe that returned true. A group closes after one written dump or after
// three failures, which bounds the retries when the file cannot be written.
void freeze_dump_policy_record_result(FreezeDumpPolicy* p, bool written) {
  if (!p) return;
  const int group = p->pending_kind == FREEZE_HARD ? 1 : 0;
  if (written) {
    p->done[group] = 1;
    p->automatic_dumps++;
  } else {
    p->failed_dumps++;
    if (++p->failures[group] >= 3) p->done[group] = 1;
    // Ending the episode here lets the next wedge tick open a new one and try again. With writes
    // that keep failing, three ticks in a row try, and the fourth is counted as suppressed.
    p->in_episode = 0;
    p->episode_kind = 0;
    p->healthy_ticks = 0;
  }
  p->pending_kind = 0;
}

// For backend "psx-runtime", epoch 1700000000 and sequence 0 this gives
// psx_freeze_dump_psx-runtime_1700000000_0.json. The sequence number keeps two dumps within one
// second apart. A name that would be cut short returns false.
bool freeze_dump_format_path(char* buf, size_t size, const char* backend, int64_t epoch, uint32_t sequence) {
  if (!buf || size == 0) return false;
  const int n = std::snprintf(buf, size, "psx_freeze_dump_%s_%lld_%u.json", backend ? backend : "", (long long)epoch,
                              sequence);
  return n > 0 && (size_t)n < size;
}

// ---- [SECTION] CPU block ------------------------------------------------------------

int hb_append_ram_peek(char* buf, int pos, int size, uint32_t address, uint32_t length) {
  uint8_t bytes[1024];
  // Length 0 reads nothing and longer requests are capped at 1024 bytes. The "len" written is the
  // count that diag_peek returned, not the one asked for.
  const uint32_t n = length ? diag_peek(address, length > sizeof bytes ? (uint32_t)sizeof bytes : length, bytes) : 0;
  Text t = {buf, (size_t)size, (size_t)pos, false};
  text_fmt(&t, "{\"addr\":\"0x%08X\",\"len\":%u,\"hex\":\"", address, n);
  for (uint32_t i = 0; i < n; i++) text_fmt(&t, "%02x", bytes[i]);
  text_put(&t, "\"}");
  // If part of the object did not fit, the old position is returned, so the caller's next append
  // writes over the partial text.
  return t.overflow ? pos : (int)t.len;
}

// Writes a fragment, not a whole JSON document: the caller supplies the comma before it and the
// brace that closes the outer object. Returns the text length, or 0 for a null buffer or one under
// 64 bytes.
int hb_format_cpu_scratchpad(char* buf, int size) {
  if (!buf || size < 64) return 0;
  CPUState* cpu = debug_cpu_ptr;
  // These zeros stand when there is no CPU state yet, so the block keeps the same members either
  // way.
  uint32_t gpr[32] = {0};
  uint32_t pc = 0, hi = 0, lo = 0, sr = 0, cause = 0, epc = 0;
  if (cpu) {
    std::memcpy(gpr, cpu->r, sizeof gpr);
    pc = cpu->pc, hi = cpu->hi, lo = cpu->lo;
    // Coprocessor 0 registers 12, 13 and 14 are the MIPS status, cause and exception PC registers.
    sr = cpu->cop0[12], cause = cpu->cop0[13], epc = cpu->cop0[14];
  }
  Text t = {buf, (size_t)size, 0, false};
  buf[0] = '\0';
  // Bit 0 of the status register is the current interrupt enable, and bit 10 is the mask bit for
  // the line the PlayStation interrupt controller drives. Both are split out so that blocked
  // interrupts show at a glance.
  text_fmt(&t,
           "  \"cpu\": {\"pc\":\"0x%08X\",\"hi\":\"0x%08X\",\"lo\":\"0x%08X\",\"sr\":\"0x%08X\",\"cause\":\"0x%08X\","
           "\"epc\":\"0x%08X\",\"iec\":%u,\"im2\":%u,\"gpr\":[",
           pc, hi, lo, sr, cause, epc, sr & 1u, (sr >> 10) & 1u);
  for (int i = 0; i < 32; i++) text_fmt(&t, "%s\"0x%08X\"", i ? "," : "", gpr[i]);
  text_put(&t, "]},\n  \"scratchpad\": \"");
  uint8_t pad[1024];
  // The PlayStation's 1 KB scratchpad RAM starts at this address; a full read gives 2048 hex
  // digits.
  const uint32_t n = diag_peek(0x1F800000u, 1024, pad);
  for (uint32_t i = 0; i < n; i++) text_fmt(&t, "%02x", pad[i]);
  text_put(&t, "\",\n  \"ram_peeks\": {\"ra\":");
  // In the MIPS register numbering, r31 holds the return address and r16 is s0.
  const uint32_t ra = gpr[31], s0 = gpr[16];
  int found = 0;
  const uint32_t target = cpu ? diag_jal_target(ra, &found) : 0;
  int pos = (int)t.len;
  // The window starts 32 bytes before the word-aligned address, so it shows code on both sides of
  // the return point: ra 0x80010048 reads 0x80010028 to 0x80010067. Below 32 nothing is
  // subtracted, as the address would wrap.
  pos = hb_append_ram_peek(buf, pos, size, (ra & ~3u) - (ra >= 32 ? 32u : 0u), 64);
  // The peek helper works on a plain buffer and position, so the length is carried back into the
  // Text after each call.
  t.len = (size_t)pos;
  text_put(&t, ",\"s0\":");
  pos = hb_append_ram_peek(buf, (int)t.len, size, (s0 & ~3u) - (s0 >= 16 ? 16u : 0u), 48);
  t.len = (size_t)pos;
  text_put(&t, ",\"jal_target\":");
  // With no target found, the member stays in place with address 0, length 0 and empty hex.
  pos = hb_append_ram_peek(buf, (int)t.len, size, found ? target : 0, found ? 64 : 0);
  t.len = (size_t)pos;
  text_put(&t, ",\"overlay_80165000\":");
  pos = hb_append_ram_peek(buf, (int)t.len, size, 0x80165000u, 64);
  t.len = (size_t)pos;
  text_put(&t, "}\n");
  return (int)t.len;
}

}  // extern "C"

// ---- [SECTION] Dump -----------------------------------------------------------------

namespace {

void append_sample(Text* t, const HeartbeatSample& s) {
  // The whole sample goes in as one piece, so it is either complete or absent; the heartbeat's
  // rollback builds on this.
  text_fmt(t,
           "{\"wall\":%lld,\"frame\":%llu,\"cyc\":%llu,\"exc_re\":%llu,\"dirty_insns\":%llu,\"cur_fn\":\"0x%08X\","
           "\"store_pc\":\"0x%08X\",\"i_stat\":\"0x%08X\",\"sio_stat\":\"0x%04X\",\"sio_ctrl\":\"0x%04X\","
           "\"in_exc\":%u,\"mc_max\":%u,\"t1_count\":%u,\"t1_irq_fired\":%llu,\"tcp_ms\":%llu}",
           (long long)s.wall, (unsigned long long)s.frame, (unsigned long long)s.cyc, (unsigned long long)s.exc_re,
           (unsigned long long)s.dirty_insns, s.cur_fn, s.store_pc, s.i_stat, s.sio_stat, s.sio_ctrl, s.in_exc,
           s.mc_max, s.t1_count, (unsigned long long)s.t1_irq_fired, (unsigned long long)s.tcp_ms);
}

// Samples oldest first, each on its own line.
void append_ring(Text* t, const char* indent) {
  const int count = s_wd.ring_count;
  // Before the ring fills, the oldest sample is in slot 0; afterwards it is the one due to be
  // overwritten. With head 5 and 64 samples the order is 5 to 63, then 0 to 4.
  const int first = count < kRing ? 0 : s_wd.ring_head;
  for (int i = 0; i < count; i++) {
    text_fmt(t, "%s%s", i ? ",\n" : "\n", indent);
    append_sample(t, s_wd.ring[(first + i) % kRing]);
  }
}

// One capture of the emulation thread's stack as a JSON array.
void append_stack_capture(Text* t) {
  void* frames[128];
  // Captures only from another thread. On the emulation thread itself, or before the watchdog was
  // started, the result is an empty array.
  const int n = s_wd.main_thread && plat_crash_thread_id() != s_wd.main_thread_id
                    ? plat_crash_thread_capture(s_wd.main_thread, frames, 128)
                    : -1;
  if (n <= 0) {
    text_put(t, "[]");
    return;
  }
  text_put(t, "[");
  for (int i = 0; i < n && frames[i]; i++) {
    const uint64_t addr = (uint64_t)(uintptr_t)frames[i];
    text_fmt(t, "%s{\"depth\":%d,\"addr\":\"0x%016llX\"", i ? "," : "", i, (unsigned long long)addr);
    const char *name = nullptr, *module = nullptr;
    uint64_t sym = 0, base = 0;
    if (plat_crash_symbol(addr, &name, &sym, &module, &base)) {
      if (name) {
        // Unlike escape_reason, this swaps awkward characters for an underscore one for one, so
        // the cleaned name keeps its length, up to 509 characters.
        char clean[510];
        size_t k = 0;
        for (; name[k] && k < 509; k++) {
          const unsigned char c = (unsigned char)name[k];
          clean[k] = (c < 0x20 || c == '"' || c == '\\') ? '_' : (char)c;
        }
        clean[k] = '\0';
        text_fmt(t, ",\"symbol\":\"%s\",\"displacement\":%llu", clean, (unsigned long long)(addr - sym));
      }
      // The offset from the module base stays the same between runs even when the module loads at
      // a different address.
      if (module) {
        char path[300];
        escape_reason(module, path, 256);
        text_fmt(t, ",\"module\":\"%s\",\"rva\":\"0x%llX\"", path, (unsigned long long)(addr - base));
      }
    }
    text_put(t, "}");
  }
  text_put(t, "]");
}

using TraceWriter = void (*)(FILE*, int);

// A trace member through its writer; in a signal handler stdio is off
// limits, and the writers' text while the debug server has never run is
// "[]" in any case.
void append_trace(Text* t, const char* name, TraceWriter writer, int cap) {
  text_fmt(t, ",\n  \"%s\": ", name);
  if (g_diag_in_signal_handler) {
    text_put(t, "[]");
    return;
  }
  // The scratch buffer is reused by each trace in turn; that works because its text is copied into
  // the dump before the next writer starts.
  FILE* mem = fmemopen(s_trace_scratch, sizeof s_trace_scratch, "w");
  if (!mem) {
    text_put(t, "[]");
    return;
  }
  writer(mem, cap);
  // The error flag has to be read before fclose, after which the stream no longer exists.
  const bool ok = std::ferror(mem) == 0;
  std::fclose(mem);
  // A stream that fills the buffer completely gets no terminator from fmemopen, and the copy below
  // needs one.
  s_trace_scratch[sizeof s_trace_scratch - 1] = '\0';
  text_put(t, ok && s_trace_scratch[0] ? s_trace_scratch : "[]");
}

}  // namespace

extern "C" {

// The static buffer keeps 64 KB off the caller's stack, but it is shared between calls, so they
// must not overlap. A stack that does not fit is written as an empty array, since a cut one would
// not parse.
void freeze_dump_main_stack_json(FILE* out) {
  if (!out) return;
  static char buf[64 * 1024];
  Text t = {buf, sizeof buf, 0, false};
  append_stack_capture(&t);
  std::fputs(t.overflow ? "[]" : buf, out);
}

// The caller passes in most counters, while the wedge kind, the ring and the stack reference come
// from the shared state. Returns true only if the complete text was written to the file.
bool freeze_dump_write(int64_t wall_epoch, uint64_t frame_count, uint64_t cycle_count, uint64_t reentry_blocks,
                       uint32_t current_func, uint32_t last_store_pc, uint32_t i_stat_value, uint32_t i_mask_value,
                       uint32_t in_exception_flag, uint64_t total_checks, int32_t dispatch_count,
                       uint64_t exception_entries, uint16_t sio_stat, uint16_t sio_ctrl, int32_t card_active,
                       int32_t mc_max_state, uint32_t tx_writes) {
  uint32_t expected = 0;
  // One dump at a time, because s_dump_text and s_trace_scratch are shared. A second caller gets
  // false instead of waiting. Later exits must clear the flag again, or no further dump could
  // start.
  if (!s_wd.dump_in_progress.compare_exchange_strong(expected, 1)) return false;
  // The number is used up even if the write then fails, so numbers in file names can skip.
  const uint32_t sequence = s_wd.dump_sequence.fetch_add(1);
  char path[128], tmp_path[160];
  if (!freeze_dump_format_path(path, sizeof path, s_wd.backend, wall_epoch, sequence)) {
    s_wd.dump_in_progress.store(0);
    return false;
  }
  // The path is at most 127 characters, so the 160-byte buffer has room for the added suffix.
  std::snprintf(tmp_path, sizeof tmp_path, "%s.tmp", path);
  const uint32_t kind = s_wd.last_wedge_kind;
  uint32_t present_slow = 0;
  int32_t vsync_disabled = 0;
  diag_host_present_counters(&present_slow, &vsync_disabled);

  Text t = {s_dump_text, sizeof s_dump_text, 0, false};
  text_put(&t, "{\n");
  text_fmt(&t, "  \"backend\": \"%s\",\n  \"wall_clock_epoch\": %lld,\n", s_wd.backend, (long long)wall_epoch);
  text_fmt(&t, "  \"frame_count\": %llu,\n  \"psx_cycle_count\": %llu,\n", (unsigned long long)frame_count,
           (unsigned long long)cycle_count);
  text_fmt(&t, "  \"current_func\": \"0x%08X\",\n  \"last_store_pc\": \"0x%08X\",\n", current_func, last_store_pc);
  text_fmt(&t, "  \"total_checks\": %llu,\n  \"dispatch_count\": %d,\n  \"in_exception\": %u,\n",
           (unsigned long long)total_checks, dispatch_count, in_exception_flag);
  text_fmt(&t, "  \"exception_entries\": %llu,\n  \"exception_reentry_blocks\": %llu,\n",
           (unsigned long long)exception_entries, (unsigned long long)reentry_blocks);
  text_fmt(&t, "  \"sio_stat\": \"0x%04X\",\n  \"sio_ctrl\": \"0x%04X\",\n  \"sio_card_active\": %d,\n", sio_stat,
           sio_ctrl, card_active);
  text_fmt(&t, "  \"i_stat\": \"0x%08X\",\n  \"i_mask\": \"0x%08X\",\n", i_stat_value, i_mask_value);
  text_fmt(&t, "  \"mc_max_state\": %d,\n  \"tx_writes\": %u,\n", mc_max_state, tx_writes);
  text_fmt(&t, "  \"dirty_ram_blocks\": %llu,\n  \"dirty_ram_insns\": %llu,\n",
           (unsigned long long)g_dirty_ram_blocks_run, (unsigned long long)g_dirty_ram_insns_run);
  text_fmt(&t, "  \"dirty_pump_max_gap_insns\": %llu,\n  \"dirty_pump_count\": %llu,\n",
           (unsigned long long)g_dirty_pump_max_gap_insns, (unsigned long long)g_dirty_pump_count);
  text_fmt(&t, "  \"tcp_send_stall_ms\": %llu,\n  \"tcp_clients_dropped\": %d,\n",
           (unsigned long long)debug_server_get_tcp_stall_ms(), debug_server_get_tcp_drops());
  text_fmt(&t, "  \"bail_first\": %llu,\n  \"bail_resolved\": %llu,\n  \"bail_flattened\": %llu,\n",
           (unsigned long long)g_psx_bail_first, (unsigned long long)g_psx_bail_resolved,
           (unsigned long long)g_psx_bail_flattened);
  text_fmt(&t, "  \"bail_anomaly\": 0,\n");  // the run loop keeps no anomaly count
  text_fmt(&t, "  \"present_slow_count\": %u,\n  \"present_vsync_disabled\": %d,\n", present_slow, vsync_disabled);
  text_fmt(&t, "  \"wedge_kind\": %u,\n  \"wedge_kind_name\": \"%s\",\n", kind, freeze_wedge_kind_name(kind));
  // Repeats the limits handed to append_trace below, so the two have to change together.
  text_put(&t,
           "  \"caps\": {\"wtrace_all\":262144,\"wtrace\":65536,\"frames\":3600,\"sio_pc\":65536,\"thread\":65536,"
           "\"restore\":65536,\"fn_entry\":65536,\"dirty_block\":262144},\n");
  text_put(&t, "  \"heartbeat_ring\": [");
  append_ring(&t, "    ");
  text_put(&t, "\n  ]");
  append_trace(&t, "wtrace_all", debug_server_freeze_dump_wtrace_all_json, 262144);
  append_trace(&t, "wtrace", debug_server_freeze_dump_wtrace_json, 65536);
  append_trace(&t, "frame_history", debug_server_freeze_dump_frame_history_json, 3600);
  append_trace(&t, "sio_pc_trace", debug_server_freeze_dump_sio_pc_json, 65536);
  append_trace(&t, "thread_trace", debug_server_freeze_dump_thread_trace_json, 65536);
  append_trace(&t, "restore_trace", debug_server_freeze_dump_restore_trace_json, 65536);
  append_trace(&t, "fn_entry", debug_server_freeze_dump_fn_entry_json, 65536);
  append_trace(&t, "dirty_block", debug_server_freeze_dump_dirty_block_json, 262144);
  const bool other_thread = s_wd.main_thread && plat_crash_thread_id() != s_wd.main_thread_id;
  text_put(&t, ",\n  \"main_stack\": ");
  // A hard freeze gets one stack capture. The kinds where frames still advance use the samples
  // below instead, and a fatal dump leaves both arrays empty.
  if (kind == FREEZE_HARD && !g_diag_in_signal_handler)
    append_stack_capture(&t);
  else
    text_put(&t, "[]");
  text_put(&t, ",\n  \"main_stack_samples\": [");
  if ((kind == FREEZE_REENTRY_STORM || kind == FREEZE_SLOW_FRAMES || kind == FREEZE_SPIN) && other_thread) {
    // Eight captures with 2 ms sleeps between them, because the emulation is still moving and one
    // stack could land on an unrelated spot; frames that recur point to where the time goes.
    for (int i = 0; i < 8; i++) {
      if (i) plat_sleep_ms(2.0);
      text_put(&t, i ? ",\n    " : "\n    ");
      append_stack_capture(&t);
    }
    text_put(&t, "\n  ");
  }
  text_put(&t, "],\n");
  const int cpu_len = hb_format_cpu_scratchpad(s_cpu_block, (int)sizeof s_cpu_block);
  if (cpu_len > 0) text_put(&t, s_cpu_block);
  text_put(&t, "}\n");
  // An overflowed text has pieces missing and would not be valid JSON, so it is not written. The
  // watchdog then records a failed dump.
  bool ok = !t.overflow &&
            plat_crash_write_file(path, tmp_path, s_dump_text, t.len, nullptr) == 0;
  s_wd.dump_in_progress.store(0);
  return ok;
}

}  // extern "C"

// ---- [SECTION] Heartbeat ---------------------------------------------------------------

namespace {

// Takes a fresh sample instead of the one that triggered the dump, so its figures can be slightly
// later than the newest ring entry. Counters the sample lacks are fetched separately.
bool write_dump_now() {
  const HeartbeatSample s = take_sample();
  uint64_t checks = 0, entries = 0;
  int32_t dispatches = 0;
  int32_t card_active = 0;
  psx_get_freeze_diag(&checks, &dispatches, nullptr, nullptr, &entries, nullptr);
  sio_get_freeze_diag(nullptr, nullptr, nullptr, nullptr, &card_active);
  return freeze_dump_write(s.wall, s.frame, s.cyc, s.exc_re, s.cur_fn, s.store_pc, s.i_stat, i_mask, s.in_exc,
                           checks, dispatches, entries, s.sio_stat, s.sio_ctrl, card_active, s.mc_max,
                           sio_get_tx_writes());
}

// Builds the flat object first, complete with its closing brace, then reopens it to add the ring
// and CPU block. Values missing from the sample are read here and can be a moment newer than the
// rest.
void write_heartbeat_file(const HeartbeatSample& s) {
  uint64_t checks = 0, cooldown = 0, entries = 0;
  int32_t dispatches = 0, irq_pending = 0, irq_countdown = 0, card_active = 0;
  uint8_t in_exc = 0;
  psx_get_freeze_diag(&checks, &dispatches, &in_exc, &cooldown, &entries, nullptr);
  sio_get_freeze_diag(&irq_pending, &irq_countdown, nullptr, nullptr, &card_active);
  uint16_t t1_count = 0, t1_target = 0;
  uint32_t t1_mode = 0;
  uint64_t t1_fired = 0;
  timers_peek_debug(1, &t1_count, &t1_target, &t1_mode, &t1_fired);
  uint32_t top_ra = 0, top_pc = 0, top_sp = 0, top_gsp = 0, unique = 0;
  uint64_t top_count = 0;
  psx_bail_ledger_top(&top_ra, &top_pc, &top_sp, &top_gsp, &top_count, &unique);
  // Read once into a local, so the test that fills fatal_text and the one that prints it agree
  // even if the global is set in between.
  const char* fatal = g_psx_fatal_reason;
  char fatal_text[400];
  if (fatal) escape_reason(fatal, fatal_text, 384);

  Text t = {s_heartbeat_text, sizeof s_heartbeat_text, 0, false};
  text_fmt(&t, "{\"backend\":\"%s\",\"wall_clock_epoch\":%lld,\"frame_count\":%llu,\"psx_cycle_count\":%llu,",
           s_wd.backend, (long long)s.wall, (unsigned long long)s.frame, (unsigned long long)s.cyc);
  text_fmt(&t, "\"current_func\":\"0x%08X\",\"last_store_pc\":\"0x%08X\",\"total_checks\":%llu,", s.cur_fn,
           s.store_pc, (unsigned long long)checks);
  text_fmt(&t, "\"dispatch_count\":%d,\"in_exception\":%u,\"post_exception_cooldown\":%llu,", dispatches, in_exc,
           (unsigned long long)cooldown);
  text_fmt(&t, "\"exception_entries\":%llu,\"exception_reentry_blocks\":%llu,", (unsigned long long)entries,
           (unsigned long long)s.exc_re);
  text_fmt(&t, "\"sio_irq_pending\":%d,\"sio_irq_countdown\":%d,\"sio_stat\":\"0x%04X\",\"sio_ctrl\":\"0x%04X\",",
           irq_pending, irq_countdown, s.sio_stat, s.sio_ctrl);
  text_fmt(&t, "\"sio_card_active\":%d,\"i_stat\":\"0x%08X\",\"i_mask\":\"0x%08X\",\"mc_max_state\":%u,", card_active,
           s.i_stat, i_mask, s.mc_max);
  text_fmt(&t, "\"tx_writes\":%u,\"dirty_ram_blocks\":%llu,\"dirty_ram_insns\":%llu,", sio_get_tx_writes(),
           (unsigned long long)g_dirty_ram_blocks_run, (unsigned long long)g_dirty_ram_insns_run);
  text_fmt(&t, "\"dirty_pump_max_gap_insns\":%llu,\"dirty_pump_count\":%llu,",
           (unsigned long long)g_dirty_pump_max_gap_insns, (unsigned long long)g_dirty_pump_count);
  // Splits out the mode bits: bits 8 and 9 select the clock source and bit 4 enables the interrupt
  // on target. Mode 0x0158 gives clock source 1 and on-target 1.
  text_fmt(&t, "\"t1_count\":%u,\"t1_target\":%u,\"t1_mode\":\"0x%04X\",\"t1_clock_src\":%u,", t1_count, t1_target,
           t1_mode & 0xFFFFu, (t1_mode >> 8) & 3u);
  text_fmt(&t, "\"t1_irq_on_target\":%u,\"t1_irq_fired\":%llu,", (t1_mode >> 4) & 1u, (unsigned long long)t1_fired);
  text_fmt(&t,
           "\"bail_top_site_ra\":\"0x%08X\",\"bail_top_wild_pc\":\"0x%08X\",\"bail_top_site_sp\":\"0x%08X\","
           "\"bail_top_guest_sp\":\"0x%08X\",\"bail_top_count\":%llu,\"bail_unique_keys\":%u,",
           top_ra, top_pc, top_sp, top_gsp, (unsigned long long)top_count, unique);
  // The run loop's first-bail record and the return-address trip-wire have
  // no reader in the core yet: they show as not latched.
  text_put(&t,
           "\"bail_first_site_ra\":\"0x00000000\",\"bail_first_wild_pc\":\"0x00000000\",\"bail_first_frame\":0,"
           "\"bail_first_in_exc\":0,\"ra_tw_latched\":0,\"ra_tw_site\":0,\"ra_tw_pc\":\"0x00000000\","
           "\"ra_tw_prev_ra\":\"0x00000000\",\"ra_tw_frame\":0,\"ra_tw_in_exc\":0,\"ra_tw_sp\":\"0x00000000\",");
  text_fmt(&t, "\"vblank_raise_count\":%llu,\"vblank_deliver_count\":%llu,\"vblank_ack_count\":0,",
           (unsigned long long)g_vblank_raise_count, (unsigned long long)g_vblank_deliver_count);
  text_fmt(&t, "\"irq_deliver_count\":%llu,\"tcp_send_stall_ms\":%llu,\"tcp_clients_dropped\":%d,",
           (unsigned long long)g_irq_deliver_count, (unsigned long long)debug_server_get_tcp_stall_ms(),
           debug_server_get_tcp_drops());
  text_fmt(&t, "\"bail_first\":%llu,\"bail_resolved\":%llu,\"bail_flattened\":%llu,\"bail_anomaly\":0,",
           (unsigned long long)g_psx_bail_first, (unsigned long long)g_psx_bail_resolved,
           (unsigned long long)g_psx_bail_flattened);
  const FreezeDumpPolicy& p = s_wd.policy;
  // The limit of 2 comes from the policy's two groups, one dump each, and has to follow if groups
  // are added.
  text_fmt(&t,
           "\"automatic_freeze_dumps\":%u,\"failed_freeze_dumps\":%u,\"suppressed_freeze_events\":%u,"
           "\"automatic_freeze_dump_limit\":2,",
           p.automatic_dumps, p.failed_dumps, p.suppressed_events);
  if (fatal)
    text_fmt(&t, "\"fatal\":\"%s\"}", fatal_text);
  else
    text_put(&t, "\"fatal\":null}");
  if (t.overflow) return;  // skip the file this tick
  // The closing brace gives way to the ring, the CPU block and a new brace;
  // ring samples go in while they fit.
  t.len--;
  text_put(&t, ",\"ring\":[");
  const int count = s_wd.ring_count;
  const int first = count < kRing ? 0 : s_wd.ring_head;
  for (int i = 0; i < count; i++) {
    // Taken before the comma, so undoing a sample that did not fit removes its separator too.
    const size_t before = t.len;
    if (i) text_put(&t, ",");
    append_sample(&t, s_wd.ring[(first + i) % kRing]);
    if (t.overflow) {
      t.len = before;
      t.buf[before] = '\0';
      // Cleared because a shorter ring is acceptable; the final overflow test then only reports a
      // tail that did not fit. As samples go in oldest first, it is the newest that are left out.
      t.overflow = false;
      break;
    }
  }
  text_put(&t, "],\n");
  const int cpu_len = hb_format_cpu_scratchpad(s_cpu_block, (int)sizeof s_cpu_block);
  if (cpu_len > 0) text_put(&t, s_cpu_block);
  text_put(&t, "}\n");
  if (t.overflow) return;
  plat_crash_write_file(kHeartbeatPath, kHeartbeatTmpPath, s_heartbeat_text, t.len, nullptr);
}

// The first tick runs at once, later ones after a 100 ms sleep. The work of a tick comes on top of
// the sleep, so the comparison window is at least 1.9 s, and longer when a dump is written.
[[noreturn]] void heartbeat_thread() {
  plat_crash_thread_altstack();
  for (bool first = true;; first = false) {
    if (!first) plat_sleep_ms(100.0);
    const HeartbeatSample s = take_sample();
    freeze_watchdog_tick_with(&s);
  }
}

}  // namespace

// ---- [SECTION] Thread and interface ---------------------------------------------------------

extern "C" {

// One watchdog step, kept apart from the sleeping and sampling so that a given sample can be fed
// in. The sample must not be null; it is copied into the ring first, so a dump from this tick
// includes it. Returns the kind found.
uint32_t freeze_watchdog_tick_with(const HeartbeatSample* sample) {
  const int slot = s_wd.ring_head;
  s_wd.ring[slot] = *sample;
  s_wd.ring_head = (slot + 1) % kRing;
  const int prior = s_wd.ring_count;
  if (s_wd.ring_count < kRing) s_wd.ring_count++;
  uint32_t kind = FREEZE_HEALTHY;
  // Until 19 earlier samples exist the tick counts as healthy. Adding kRing keeps the index from
  // going negative: slot 5 compares with (5 + 64 - 19) % 64 = 50.
  if (prior >= kCompareBack) kind = classify(*sample, s_wd.ring[(slot + kRing - kCompareBack) % kRing]);
  // Once a fatal reason is set, automatic dumps are held back, while the heartbeat file is still
  // written.
  if (freeze_dump_policy_observe(&s_wd.policy, kind, g_psx_fatal_reason != nullptr)) {
    s_wd.last_wedge_kind = kind;
    // Recording the result before the heartbeat is written lets this tick's file show the updated
    // dump counts.
    freeze_dump_policy_record_result(&s_wd.policy, write_dump_now());
  }
  write_heartbeat_file(*sample);
  return kind;
}

// Hands out the live policy, not a copy, so changes through the pointer affect the next tick.
FreezeDumpPolicy* freeze_watchdog_policy(void) { return &s_wd.policy; }

void freeze_watchdog_reset(void) {
  // The thread, once started, runs for the rest of the process.
  const bool started = s_wd.started;
  // Kept with the id because freeze_heartbeat_start returns early once started and would not set
  // them again.
  PlatThreadRef* main_thread = s_wd.main_thread;
  const uint64_t main_id = s_wd.main_thread_id;
  std::snprintf(s_wd.backend, sizeof s_wd.backend, "psx-runtime");
  std::memset(s_wd.ring, 0, sizeof s_wd.ring);
  s_wd.ring_head = s_wd.ring_count = 0;
  s_wd.policy = FreezeDumpPolicy{};
  s_wd.last_wedge_kind = 0;
  s_wd.dump_in_progress.store(0);
  s_wd.dump_sequence.store(0);
  s_wd.fatal_dumped.store(0);
  s_wd.started = started;
  s_wd.main_thread = main_thread;
  s_wd.main_thread_id = main_id;
}

// Call it on the emulation thread, since the calling thread becomes the one whose stack is
// captured. Once the watchdog runs, further calls change nothing, not even the backend name. A
// null or empty name keeps the current one.
void freeze_heartbeat_start(const char* backend_name) {
  if (s_wd.started) return;
  if (backend_name && *backend_name) std::snprintf(s_wd.backend, sizeof s_wd.backend, "%s", backend_name);
  // Both fields are set before the thread starts, so the watchdog sees them from its first tick.
  s_wd.main_thread_id = plat_crash_thread_id();
  s_wd.main_thread = plat_crash_thread_self();
  try {
    std::thread(heartbeat_thread).detach();
    s_wd.started = true;
  } catch (...) {
    // No thread: the watchdog stays off and a later session may try again.
  }
}

// Bypasses the dump policy, so the dump is neither limited nor counted by it. Only the first call
// after start-up or a reset gets past the latch.
void freeze_heartbeat_fatal_dump(const char* reason) {
  (void)reason;  // the heartbeat file shows g_psx_fatal_reason instead
  int expected = 0;
  if (!s_wd.fatal_dumped.compare_exchange_strong(expected, 1)) return;
  s_wd.last_wedge_kind = FREEZE_FATAL;
  write_dump_now();
}

}  // extern "C"
