// Dispatch hooks run for every dispatched target: mod and translation
// notifications, the dispatch tail, the stack-domain ring, the parity
// trace, the bail-ledger feed, the one-time game-start detection and the
// armed function trace; and the stamps the diagnostic traces put on records.
#include "psx-runtime/core/fntrace.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "psx-runtime/core/guest_time.h"
#include "psx-runtime/core/memory_internal.h"
#include "psx-runtime/core/scheduler.h"

namespace {

constexpr uint32_t kTail = PSX_DISP_TAIL;
constexpr uint32_t kSpdom = PSX_SPDOM_RING;
// A power of two, 4194304 records. At 9 words of 4 bytes each the trace takes 150994944 bytes, so
// it is not allocated until a record is made.
constexpr uint32_t kTraceRecords = 4194304;
constexpr uint32_t kArmMax = 32;

using TailRecord = PsxDispTailRecord;
using SpdomRecord = PsxSpdomRecord;

// The three seq members count up without wrapping to the ring size; record n sits at n modulo the
// size, which lets the entry getters tell an overwritten record from a live one.
struct FntraceState {
  uint32_t game_entry_phys;
  uint8_t game_started;
  TailRecord tail[kTail];
  uint64_t tail_seq;
  SpdomRecord spdom[kSpdom];
  uint64_t spdom_seq;
  uint32_t prev_sp;
  bool have_prev_sp;
  uint64_t last_bail_flattened;
  uint32_t arm[kArmMax];
  uint32_t arm_count;
  bool record_all;
  int trace_all_env;  // -1 unread
  bool log_frozen;
  uint64_t trace_seq;
};

FntraceState s_ft = {};
PsxFntraceHooks s_hooks = {};
std::vector<uint32_t> s_trace;  // 9 words a record, allocated on the first record

uint32_t frame() { return s_hooks.host_frame ? s_hooks.host_frame() : 0; }

// Reads the environment once and caches the answer. Unset, empty or starting with '0' means off,
// so "0x1" is off and "yes" is on.
bool trace_all() {
  if (s_ft.trace_all_env < 0) {
    const char* v = std::getenv("PSX_FNTRACE_ALL");
    s_ft.trace_all_env = (v && *v && v[0] != '0') ? 1 : 0;
  }
  return s_ft.trace_all_env != 0;
}

// Compares the full address without masking the segment bits: arming 0x80010000 does not match a
// dispatch to 0x00010000.
bool armed(uint32_t target) {
  for (uint32_t i = 0; i < s_ft.arm_count; i++)
    if (s_ft.arm[i] == target) return true;
  return false;
}

// The flag goes up before the hooks run, so a dispatch made from one of them cannot start the game
// a second time through fntrace_maybe_mark_game_started.
void start_game(CPUState* ctx) {
  s_ft.game_started = 1;
  if (s_hooks.clear_image_baseline) s_hooks.clear_image_baseline();
  memory_clear_low_boot_scratch();
  if (s_hooks.cdrom_notify_game_started) s_hooks.cdrom_notify_game_started();
  if (s_hooks.boot_state_trigger_capture) s_hooks.boot_state_trigger_capture(ctx);
}

}  // namespace

// Copies the table, so the caller's may go away; null clears every hook. fntrace_reset leaves the
// hooks in place.
extern "C" void psx_fntrace_set_hooks(const PsxFntraceHooks* hooks) {
  s_hooks = hooks ? *hooks : PsxFntraceHooks{};
}

// Also forgets the game entry, so fntrace_set_game_range has to be called after it for the start
// to be detected.
extern "C" void fntrace_reset(void) {
  s_ft = FntraceState{};
  // The 0 left by the line above would count as "already read, off"; -1 makes the next trace_all()
  // look at the environment.
  s_ft.trace_all_env = -1;
  s_trace.clear();
  s_trace.shrink_to_fit();
}

namespace {

// Every step of a record; fntrace_record below takes it when any step
// beside the tail record and the log freeze has something to do.
__attribute__((noinline)) void record_full(CPUState* ctx, uint32_t target) {
  if (s_hooks.mod_runtime_on_dispatch) s_hooks.mod_runtime_on_dispatch(target);

  TailRecord& t = s_ft.tail[s_ft.tail_seq++ % kTail];
  t.cycle = psx_get_cycle_count();
  t.target = target;
  t.r31 = ctx->r[31];
  t.r29 = ctx->r[29];

  const uint32_t sp = ctx->r[29];
  // A new stack domain means the upper 16 bits of sp differ. 0x801FFF00 to 0x801F8000 gives
  // 0x7F00, the same domain; 0x801FFFF0 to 0x80200010 gives 0x3FFFE0, a change, though only 0x20
  // bytes apart. prev_sp keeps the first sp of the domain, which is enough as only the upper half
  // decides.
  if (!s_ft.have_prev_sp || (sp ^ s_ft.prev_sp) > 0xFFFF) {
    // The first sp seen only sets the baseline and makes no record.
    if (s_ft.have_prev_sp) {
      SpdomRecord& r = s_ft.spdom[s_ft.spdom_seq % kSpdom];
      r.seq = s_ft.spdom_seq++;
      r.cycle = t.cycle;
      r.prev_sp = s_ft.prev_sp;
      r.new_sp = sp;
      r.target = target;
      r.r31 = ctx->r[31];
      // Two reads: the word at 0x108 points to a block whose first word is stored. A null pointer
      // stores 0 instead of following it.
      const uint32_t pointer = ctx->read_word(0x108);
      r.tcb = pointer ? ctx->read_word(pointer) : 0;
      r.frame = frame();
    }
    s_ft.prev_sp = sp;
    s_ft.have_prev_sp = true;
  }

  if (s_hooks.text_xlate_on_dispatch) s_hooks.text_xlate_on_dispatch(ctx, target);

  if (PSX_UNLIKELY(g_psx_trace_hooks.parity_record != nullptr))
    g_psx_trace_hooks.parity_record(0, target, ctx->r[31], ctx->r[29], target, traps_parity_rw, ctx);

  // Tests for a difference, not a step, so several bails between two dispatches give one record.
  if (g_psx_bail_flattened != s_ft.last_bail_flattened) {
    s_ft.last_bail_flattened = g_psx_bail_flattened;
    psx_bail_record(g_debug_current_func_addr, ctx->r[29], target, ctx->r[31]);
  }

  if (!s_ft.game_started && s_ft.game_entry_phys) fntrace_maybe_mark_game_started(ctx, target);

  // Sampled before the freeze so that the dispatch which triggers it is still traced; later ones
  // are not until the unfreeze or a reset.
  const bool was_frozen = s_ft.log_frozen;
  // Masking drops the segment bits: 0x80000008 becomes 8 and freezes, 0x80000080 becomes 0x80 and
  // does not.
  if ((target & 0x1FFFFFFF) < 0x40) s_ft.log_frozen = true;

  // trace_all() comes first so that it resolves the unread -1; until then fntrace_record keeps
  // taking the full path while the log is not frozen.
  if (!was_frozen && (trace_all() || s_ft.record_all || armed(target))) {
    if (s_trace.empty()) s_trace.assign((size_t)kTraceRecords * 9, 0);
    uint32_t* r = &s_trace[(size_t)(s_ft.trace_seq % kTraceRecords) * 9];
    // This word order is what readers of fntrace_entry get: frame, target, ra, a0 to a3, s3, sp.
    const uint32_t rec[9] = {frame(), target, ctx->r[31], ctx->r[4], ctx->r[5], ctx->r[6], ctx->r[7], ctx->r[19], ctx->r[29]};
    std::memcpy(r, rec, sizeof rec);
    s_ft.trace_seq++;
  }
}

}  // namespace

// The condition must cover each optional step of record_full: a step added there without a
// matching test here is skipped on the short path.
extern "C" void fntrace_record(CPUState* ctx, uint32_t target) {
  const uint32_t sp = ctx->r[29];
  // With no hook, no stack-domain change, no new bail, no game start to
  // watch for and nothing armed, a record is the tail entry and the freeze.
  if (PSX_UNLIKELY(s_hooks.mod_runtime_on_dispatch != nullptr || s_hooks.text_xlate_on_dispatch != nullptr ||
                   g_psx_trace_hooks.parity_record != nullptr || !s_ft.have_prev_sp ||
                   (sp ^ s_ft.prev_sp) > 0xFFFF || g_psx_bail_flattened != s_ft.last_bail_flattened ||
                   (!s_ft.game_started && s_ft.game_entry_phys) ||
                   (!s_ft.log_frozen && (s_ft.trace_all_env != 0 || s_ft.record_all || s_ft.arm_count != 0)))) {
    record_full(ctx, target);
    return;
  }
  TailRecord& t = s_ft.tail[s_ft.tail_seq++ % kTail];
  t.cycle = psx_cycle_count_now();
  t.target = target;
  t.r31 = ctx->r[31];
  t.r29 = sp;
  if ((target & 0x1FFFFFFF) < 0x40) s_ft.log_frozen = true;
}

extern "C" uint64_t psx_disp_tail_count(void) { return s_ft.tail_seq; }
// Null for a record not yet made or already overwritten. The pointer is into the ring, so later
// dispatches can overwrite what it shows.
extern "C" const PsxDispTailRecord* psx_disp_tail_entry(uint64_t seq) {
  if (seq >= s_ft.tail_seq || s_ft.tail_seq - seq > kTail) return nullptr;
  return &s_ft.tail[seq % kTail];
}
extern "C" uint64_t psx_spdom_count(void) { return s_ft.spdom_seq; }
extern "C" const PsxSpdomRecord* psx_spdom_entry(uint64_t seq) {
  if (seq >= s_ft.spdom_seq || s_ft.spdom_seq - seq > kSpdom) return nullptr;
  return &s_ft.spdom[seq % kSpdom];
}

extern "C" uint32_t parity_host_frame(void) { return frame(); }
extern "C" uint64_t parity_host_cycle(void) { return psx_get_cycle_count(); }
extern "C" bool fntrace_insn_log_frozen(void) { return s_ft.log_frozen; }
extern "C" void fntrace_insn_log_unfreeze(void) { s_ft.log_frozen = false; }

extern "C" void fntrace_set_game_range(uint32_t entry_pc, uint32_t range) {
  (void)range;
  // Kept without segment bits, so entry 0x80010000 also matches a target of 0xA0010000. An entry
  // of 0 turns the detection off.
  s_ft.game_entry_phys = entry_pc & 0x1FFFFFFF;
  s_ft.game_started = 0;
}

extern "C" bool fntrace_is_game_started(void) { return s_ft.game_started != 0; }

extern "C" void fntrace_maybe_mark_game_started(CPUState* ctx, uint32_t target) {
  if (!s_ft.game_entry_phys || s_ft.game_started) return;
  bool start = (target & 0x1FFFFFFF) == s_ft.game_entry_phys;
  // Second way to start: with a text image registered, a target inside the game's text that passes
  // the native check counts, even if the entry itself was never dispatched.
  if (!start && s_hooks.text_image_registered && s_hooks.text_image_registered())
    start = psx_game_address_in_text(target) && psx_game_text_native_ok(target);
  if (start) start_game(ctx);
}

// No check of the flag or the entry: every call runs the start steps again.
extern "C" void fntrace_mark_game_started(CPUState* ctx) { start_game(ctx); }

// 0xFFFFFFFF records every dispatch, 0 disarms everything, any other address
// is armed once while fewer than 32 are armed.
extern "C" void fntrace_arm(uint32_t pc) {
  if (pc == 0xFFFFFFFFu) {
    s_ft.record_all = true;
    return;
  }
  if (pc == 0) {
    fntrace_arm_clear();
    return;
  }
  if (armed(pc) || s_ft.arm_count >= kArmMax) return;
  s_ft.arm[s_ft.arm_count++] = pc;
}

extern "C" void fntrace_arm_clear(void) {
  s_ft.arm_count = 0;
  s_ft.record_all = false;
}

extern "C" uint32_t fntrace_arm_count(void) { return s_ft.arm_count; }
// 0 past the end is unambiguous, since fntrace_arm(0) disarms and never stores a 0.
extern "C" uint32_t fntrace_arm_get(uint32_t index) { return index < s_ft.arm_count ? s_ft.arm[index] : 0; }

// Adds to what is already armed. Tokens apply from left to right, so in "0x80010000,0,0x80020000"
// the 0 drops the first and only the last stays armed.
extern "C" void fntrace_arm_from_text(const char* text) {
  if (!text) return;
  const char* p = text;
  auto is_sep = [](char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == ',' || c == ';'; };
  while (*p) {
    while (*p && is_sep(*p)) p++;
    if (!*p) break;
    const char* start = p;
    while (*p && !is_sep(*p)) p++;
    const size_t len = (size_t)(p - start);
    if (len == 3 && std::tolower((unsigned char)start[0]) == 'a' && std::tolower((unsigned char)start[1]) == 'l' &&
        std::tolower((unsigned char)start[2]) == 'l') {
      s_ft.record_all = true;
      continue;
    }
    char token[32];
    // Leaves room for the terminator: at most 31 characters are parsed, longer tokens are skipped.
    if (len >= sizeof token) continue;
    std::memcpy(token, start, len);
    token[len] = '\0';
    char* end = nullptr;
    // Base 0 takes the prefix into account: "0x10" is 16, "010" is 8, "10" is 10.
    long long value = std::strtoll(token, &end, 0);
    if (end == token || *end) continue;  // not a number: skipped
    fntrace_arm((uint32_t)value);  // -1 records all, 0 disarms
  }
}

extern "C" void fntrace_arm_from_env(const char* name) { fntrace_arm_from_text(name ? std::getenv(name) : nullptr); }

// Keeps the storage; old records become unreachable because fntrace_entry checks against the
// count.
extern "C" void fntrace_clear(void) { s_ft.trace_seq = 0; }
extern "C" uint64_t fntrace_seq(void) { return s_ft.trace_seq; }

extern "C" const uint32_t* fntrace_entry(uint64_t seq) {
  if (s_trace.empty() || seq >= s_ft.trace_seq || s_ft.trace_seq - seq > kTraceRecords) return nullptr;
  return &s_trace[(size_t)(seq % kTraceRecords) * 9];
}
