// The loader's bookkeeping of native calls now running and its developer
// diagnostics: the active stack and unit calls, the escape fix-ups that
// repair them (and a shadow run) when guest execution leaves native code
// non-locally, the native/interpreter shadow run of diff mode with its
// divergence records and first-divergence detail, the register
// fingerprint log, the JSON dumps and the status getter of the debug server
// and the run report, and the installation of the loader's hooks.
//
// [SECTION] Active stack and unit calls
// [SECTION] Escape fix-ups
// [SECTION] Shadow run
// [SECTION] Fingerprint log
// [SECTION] Dumps and status
// [SECTION] Installation
#include "psx-runtime/overlays/overlay_shadow.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/file.h"
#include "psx-runtime/cdrom/cdrom.h"
#include "psx-runtime/core/gte.h"
#include "psx-runtime/core/gte_ext.h"
#include "psx-runtime/core/guest_time.h"
#include "psx-runtime/core/interp.h"
#include "psx-runtime/core/memory_internal.h"
#include "psx-runtime/core/scheduler.h"
#include "psx-runtime/core/exec_verify.h"
#include "psx-runtime/core/idle_skip.h"
#include "psx-runtime/overlays/overlay_internal.h"
#include "psx-runtime/overlays/overlay_shard_entries.h"

namespace overlay {

// ---- [SECTION] Active stack and unit calls ------------------------------------

bool active_push(int32_t ci) {
  // A full stack refuses the push and changes nothing, so a caller that gets false has no entry of
  // its own to pop.
  DispatchState& d = g_dispatch;
  if (d.active_depth >= kActiveStackDepth) return false;
  // Stores the exception nesting beside the entry, before the depth moves on, so that
  // unwind_native_calls can tell which entries were pushed inside the exception being left.
  d.active_nest[d.active_depth] = exception_nest_depth;
  d.active[d.active_depth++] = ci;
  return true;
}

// Pops at zero depth are ignored: an escape fix-up may already have removed the entry that this
// call pairs with.
void active_pop() {
  if (g_dispatch.active_depth > 0) g_dispatch.active_depth--;
}

void unit_enter() {
  DispatchState& d = g_dispatch;
  // Past kActiveStackDepth the unit is still counted but its nesting is not stored.
  // unwind_native_calls therefore drops such units without looking at a nesting level.
  if (d.unit_count < kActiveStackDepth) d.unit_nest[d.unit_count] = exception_nest_depth;
  d.unit_count++;
  g_call_unit_depth++;
}

// The two counters are guarded separately, since unwinding can bring either of them to zero before
// the matching leave runs.
void unit_leave() {
  if (g_dispatch.unit_count > 0) g_dispatch.unit_count--;
  if (g_call_unit_depth > 0) g_call_unit_depth--;
}

namespace {

// ---- [SECTION] Escape fix-ups -------------------------------------------------

struct ShadowState {
  // Exception epoch when the shadow run began. An escape to this epoch or a lower one leaves the
  // run; with 7 stored, an escape to 7 abandons it, while an escape to 8 stays inside and lets it
  // go on.
  uint64_t epoch;
  // Set when a thread switch is asked for during the native replay. It turns even a replay with
  // matching state into a divergence.
  uint8_t sched_bail;
  // Globals as they stood before the run. An escape skips the code that would have put them back,
  // so restore_shadow_copies does it from here; they mean something only while in_shadow is set.
  int32_t saved_suppress_irq, saved_native_exec, saved_mmio_watch, saved_phase, saved_call_bail;
  uint32_t saved_func_addr, saved_irq_callcount;
  uint64_t saved_irq_suppressed;
  // calls rises only after the reference run has returned, so a run that escapes during its
  // interpreted half appears in escapes but not in calls.
  uint64_t calls, divergences, skipped, escapes_native;
  uint32_t escapes;
};
ShadowState s_shadow;

constexpr int32_t kDivergenceCapacity = 512;
// Keeps one address from filling the table: with 16 of the 512 slots each, at least 32 different
// addresses are needed to use it up.
constexpr int32_t kDivergencesPerEntry = 16;
// Upper bound on the hand-backs followed in one replay, so native code that keeps returning new
// PCs cannot loop here without end.
constexpr int32_t kReplayContinuations = 8192;

// Divergence kinds: the first difference between the native copy and the
// interpreted post-state, compared in this order.
enum DivergenceKind : int32_t {
  kDivPc = 1,
  kDivGpr = 2,
  kDivHi = 3,
  kDivLo = 4,
  kDivCop0 = 5,
  kDivGteData = 6,
  kDivGteCtrl = 7,
  kDivMuldivReady = 8,
  kDivGteReady = 9,
  kDivLoadCredit = 10,       // one of the 33 per-register credit bytes
  kDivLoadCreditReg = 11,    // the three bookkeeping bytes after them: 11, 12, 13
  kDivLoadPendingCredit = 14,
  kDivCycles = 15,
  // The replay could not start, or its accesses did not match the recording. The register states
  // are not compared in this case.
  kDivReplayFailed = 16,
  // The states matched, but the native code asked for a thread switch on the way.
  kDivSchedulerBail = 18,
};

// What one native replay left: whether it ran, the load/store replay's
// verdict and first mismatch, and the guest cycles it took.
struct ReplayOutcome {
  // Stays false when one of the replay facilities could not be started; the outcome is then
  // reported as kDivReplayFailed.
  bool ran;
  int32_t exact;  // every recorded access consumed, no mismatch
  uint32_t consumed, kind, pc, addr, expected, actual;
  uint64_t cycles;
};

// A divergence: the shadow call, the first difference (the register, hi
// and lo members of the dump follow from its kind and index), the
// interpreted run's cycles and recorded accesses, and the native replay.
struct DivergenceRecord {
  uint64_t seq;
  uint32_t addr;
  // index is the position inside the array that differed, or -1 for kinds that concern a single
  // value.
  int32_t kind, index;
  uint32_t reg_native, reg_interp;
  uint64_t cycle_interp;
  uint32_t trace_ops;
  ReplayOutcome replay;
};

// Records only grow; the table is allocated at the first record.
struct Divergences {
  // dispatch_reset sets the count to zero but keeps this allocation for later records.
  DivergenceRecord* rec;
  int32_t count;
} s_div;

// The registers of both runs at the first divergence, captured once.
struct ShadowDetail {
  // Once set, later divergences leave the detail alone until dispatch_reset clears it.
  uint8_t captured;
  uint32_t addr;
  uint32_t native[32], interp[32];
  uint32_t hi_native, hi_interp, lo_native, lo_interp;
} s_detail;

// Both copies of the callback pointer are cleared before the call, so a flush requested from
// inside the callback finds nothing pending and the same cycles are not flushed twice.
void flush_pending() {
  if (OverlayFlushCyclesFn f = g_dispatch.flush) {
    g_dispatch.flush = nullptr;
    memory_bus_hooks()->overlay_flush_pending_cycles = nullptr;
    f();
  }
}

// What native calls taken at exception nesting `nest` or deeper leave
// behind: their active-stack entries, their unit calls, the in-progress
// address, and the CD-ROM line a deferred check of theirs hid. nest 0 is
// the run loop: everything.
void unwind_native_calls(int32_t nest) {
  DispatchState& d = g_dispatch;
  bool popped = false;
  // Entries come off from the top while their nesting is at least nest. With nestings 0, 0, 1 and
  // nest 1, only the last goes and the two outer calls remain active.
  while (d.active_depth > 0 && d.active_nest[d.active_depth - 1] >= nest) {
    d.active_depth--;
    popped = true;
  }
  // Units counted beyond the array have no stored nesting and go first. The size test must precede
  // the array read, or the index would run past the end.
  while (d.unit_count > 0 && (d.unit_count > kActiveStackDepth || d.unit_nest[d.unit_count - 1] >= nest)) {
    d.unit_count--;
    if (g_call_unit_depth > 0) g_call_unit_depth--;
  }
  // The in-progress address follows the new top of the stack, so an outer native call that is
  // still running is named again; an empty stack gives 0.
  if (popped || d.active_depth == 0)
    g_loader.native_inprogress = d.active_depth > 0 ? g_registry.cand[d.active[d.active_depth - 1]].addr : 0;
  // The code that hid the interrupt bit will not resume after the escape, so the bit is raised
  // again here. Otherwise the guest would lose that CD-ROM interrupt.
  if (d.cdrom_hidden && d.cdrom_hidden_nest >= nest) {
    i_stat |= 1u << 2;
    d.cdrom_hidden = 0;
  }
}

// For the escape path only. A run that ends normally goes through leave_shadow, and native_replay
// restores what it saved in its own locals.
void restore_shadow_copies() {
  g_loader.suppress_irq = s_shadow.saved_suppress_irq;
  g_loader.native_exec = s_shadow.saved_native_exec;
  g_shadow_mmio_watch = s_shadow.saved_mmio_watch;
  g_exec_phase = s_shadow.saved_phase;
  g_psx_call_bail = s_shadow.saved_call_bail;
  g_debug_current_func_addr = s_shadow.saved_func_addr;
  g_loader.irq_callcount = s_shadow.saved_irq_callcount;
  g_loader.irq_suppressed = s_shadow.saved_irq_suppressed;
}

void abandon_shadow() {
  DispatchState& d = g_dispatch;
  // replay_cand is set only while native_replay runs the native code. The candidate is marked and
  // loses its passes only then; an escape from the interpreted run is not held against it.
  if (d.replay_cand >= 0) {
    OverlayCandidate& c = g_registry.cand[d.replay_cand];
    c.device_touch = 1;
    c.diff_passes = 0;
    gte_precision_speculative_end();
    s_shadow.escapes_native++;
  }
  // Each ends only what is on: the native replay's GTE suppression and its
  // cycle counter.
  gte_replay_side_effects_end();
  psx_cycle_replay_end();
  psx_icache_shadow_abort();
  ls_shadow_abort();
  s_shadow.escapes++;
  // Comes after the replay and recording facilities have been shut down, so the saved values are
  // the last ones written to these globals.
  restore_shadow_copies();
  d.in_shadow = 0;
  // With in_shadow and replay_cand both cleared, a following escape does not abandon the same run
  // a second time.
  d.replay_cand = -1;
}

}  // namespace

}  // namespace overlay

using namespace overlay;

extern "C" void overlay_loader_shadow_escape_fixup(uint64_t epoch) {
  flush_pending();
  // The frame escaped to belongs to the innermost exception now running;
  // native calls taken inside it are left.
  unwind_native_calls(exception_nest_depth);
  // An escape caught by a frame set up inside the shadow run has a higher epoch and leaves the run
  // in progress. The flush and the unwinding are done in either case.
  if (g_dispatch.in_shadow && epoch <= s_shadow.epoch) abandon_shadow();
}

// Used when control goes back to the run loop. Passing nest 0 matches every recorded nesting, and
// no epoch is compared because a shadow run cannot survive this escape.
extern "C" void overlay_loader_shadow_scheduler_escape_fixup(void) {
  flush_pending();
  unwind_native_calls(0);
  if (g_dispatch.in_shadow) abandon_shadow();
}

// Acts only during the native replay; in the interpreted run it returns 0 and leaves the flags
// alone. In the replay it raises g_psx_call_bail, which ends the continuation loop, and
// overlay_shadow_run later reads sched_bail to blacklist the candidate.
extern "C" int32_t overlay_loader_shadow_native_thread_switch_bail(void) {
  if (!g_dispatch.in_shadow || g_dispatch.replay_cand < 0) return 0;
  s_shadow.sched_bail = 1;
  g_psx_call_bail = 1;
  return 1;
}

// ---- [SECTION] Shadow run -----------------------------------------------------

namespace {

// Replays candidate ci's native code on copy, from the start cycle, against
// the accesses the interpreted run recorded.
ReplayOutcome native_replay(CPUState* copy, int32_t ci, uint64_t start) {
  DispatchState& d = g_dispatch;
  OverlayCandidate& c = g_registry.cand[ci];
  ReplayOutcome out{};
  // These globals may change while the native code runs. The reference run has already produced
  // the values that stand, so they are put back at the end.
  const uint64_t saved_suppressed = g_loader.irq_suppressed;
  const uint32_t saved_func = g_debug_current_func_addr, saved_callcount = g_loader.irq_callcount;
  const int32_t saved_bail = g_psx_call_bail;

  // Each facility is started only if the one before it started, and the flags record how far this
  // got, so that the end of the function closes exactly those that were opened.
  const bool ls = ls_shadow_replay_begin() != 0;
  const bool icache = ls && psx_icache_shadow_replay_begin();
  // The replay counts from the same absolute cycle as the reference run. compare_states relies on
  // this, since muldiv_ready_cycle and gte_ready_cycle are compared as absolute values.
  const bool cycles = icache && psx_cycle_replay_begin(start);
  if (cycles && gte_replay_side_effects_begin()) {
    out.ran = true;
    d.replay_cand = ci;
    const int32_t saved_phase = g_exec_phase;
    // The return address is read before the call because the native code may change r31 while it
    // runs.
    const uint32_t ret = copy->r[31];
    call_native_fn(copy, c);
    // The native code may hand the rest of the call back at a PC of its own.
    for (int32_t n = 0; n < kReplayContinuations && copy->pc && !g_psx_call_bail && phys(copy->pc) != phys(ret); n++) {
      const uint32_t pc = copy->pc;
      // Cleared before dispatch so that a nonzero pc afterwards can only be a new continuation and
      // not the one just handled.
      copy->pc = 0;
      g_exec_phase = 3;
      psx_dispatch_call(copy, pc, ret);
    }
    // Cleared as soon as the native code is done, so that a later escape or thread switch is not
    // charged to this candidate.
    d.replay_cand = -1;
    g_exec_phase = saved_phase;
    gte_replay_side_effects_end();
  }
  // Elapsed cycles, not the absolute count: a start of 1000 and an end of 1250 give 250, which is
  // the form compare_states expects.
  if (cycles) out.cycles = psx_cycle_replay_end() - start;
  if (icache) psx_icache_shadow_replay_end();
  if (ls) out.exact = ls_shadow_replay_end(&out.consumed, &out.kind, &out.pc, &out.addr, &out.expected, &out.actual);
  g_loader.irq_suppressed = saved_suppressed;
  g_debug_current_func_addr = saved_func;
  g_psx_call_bail = saved_bail;
  g_loader.irq_callcount = saved_callcount;
  return out;
}

// The first difference in the comparison order; false when none.
template <typename T>
bool first_diff(const T* native, const T* interp, int32_t n, int32_t* at) {
  // Returns the lowest differing index: arrays that differ at 4 and 9 set at to 4. When they are
  // equal, at is left unchanged.
  for (int32_t i = 0; i < n; i++)
    if (native[i] != interp[i]) {
      *at = i;
      return true;
    }
  return false;
}

bool compare_states(const CPUState& n, const CPUState& i, uint64_t cycles_native, uint64_t cycles_interp,
                    DivergenceRecord* r) {
  // Fills the record and returns true, so each check below can report and leave in one statement.
  // Only the first difference is recorded, which makes the order of the checks part of the result.
  auto found = [r](int32_t kind, int32_t index, uint64_t native, uint64_t interp) {
    r->kind = kind;
    r->index = index;
    // The comparison is made at full width, while the record keeps the low 32 bits. For kDivCycles
    // the full counts are also held in replay.cycles and cycle_interp.
    r->reg_native = (uint32_t)native;
    r->reg_interp = (uint32_t)interp;
    return true;
  };
  int32_t at = -1;
  if (n.pc != i.pc) return found(kDivPc, -1, n.pc, i.pc);
  if (first_diff(n.r, i.r, 32, &at)) return found(kDivGpr, at, n.r[at], i.r[at]);
  if (n.hi != i.hi) return found(kDivHi, -1, n.hi, i.hi);
  if (n.lo != i.lo) return found(kDivLo, -1, n.lo, i.lo);
  if (first_diff(n.cop0, i.cop0, 32, &at)) return found(kDivCop0, at, n.cop0[at], i.cop0[at]);
  if (first_diff(n.gte_data, i.gte_data, 32, &at)) return found(kDivGteData, at, n.gte_data[at], i.gte_data[at]);
  if (first_diff(n.gte_ctrl, i.gte_ctrl, 32, &at)) return found(kDivGteCtrl, at, n.gte_ctrl[at], i.gte_ctrl[at]);
  if (n.muldiv_ready_cycle != i.muldiv_ready_cycle)
    return found(kDivMuldivReady, -1, n.muldiv_ready_cycle, i.muldiv_ready_cycle);
  if (n.gte_ready_cycle != i.gte_ready_cycle) return found(kDivGteReady, -1, n.gte_ready_cycle, i.gte_ready_cycle);
  if (first_diff(n.ld_credit, i.ld_credit, 33, &at)) return found(kDivLoadCredit, at, n.ld_credit[at], i.ld_credit[at]);
  // The three bytes are gathered into arrays so that their position gives the kind: a difference
  // in ld_pending_reg, position 2, becomes 11 + 2 = 13.
  const uint8_t bytes_n[3] = {n.ld_credit_reg, n.ld_last_retired, n.ld_pending_reg};
  const uint8_t bytes_i[3] = {i.ld_credit_reg, i.ld_last_retired, i.ld_pending_reg};
  if (first_diff(bytes_n, bytes_i, 3, &at)) return found(kDivLoadCreditReg + at, -1, bytes_n[at], bytes_i[at]);
  if (n.ld_pending_credit != i.ld_pending_credit)
    return found(kDivLoadPendingCredit, -1, n.ld_pending_credit, i.ld_pending_credit);
  // Checked last, so kDivCycles means that all the register state compared above was equal and
  // only the time taken differed.
  if (cycles_native != cycles_interp) return found(kDivCycles, -1, cycles_native, cycles_interp);
  return false;
}

void capture_detail(uint32_t addr, const CPUState& native, const CPUState& interp) {
  if (s_detail.captured) return;
  s_detail.captured = 1;
  s_detail.addr = addr;
  std::memcpy(s_detail.native, native.r, sizeof s_detail.native);
  std::memcpy(s_detail.interp, interp.r, sizeof s_detail.interp);
  s_detail.hi_native = native.hi;
  s_detail.hi_interp = interp.hi;
  s_detail.lo_native = native.lo;
  s_detail.lo_interp = interp.lo;
}

void add_divergence(const DivergenceRecord& r) {
  // A full table drops new records, but the caller has already counted the divergence, so the
  // total can exceed the number of records.
  if (s_div.count >= kDivergenceCapacity) return;
  int32_t same_entry = 0;
  // Each comparison adds 0 or 1, giving the number of records this address already holds.
  for (int32_t k = 0; k < s_div.count; k++) same_entry += s_div.rec[k].addr == r.addr;
  if (same_entry >= kDivergencesPerEntry) return;
  if (!s_div.rec) {
    s_div.rec = static_cast<DivergenceRecord*>(std::calloc(kDivergenceCapacity, sizeof(DivergenceRecord)));
    // If allocation fails, this record is lost and the count stays at 0; the next divergence tries
    // again.
    if (!s_div.rec) return;
  }
  s_div.rec[s_div.count++] = r;
}

// Back from a shadow run: native execution, IRQ suppression and the flag.
int32_t leave_shadow() {
  // The skip path also comes here, with an instruction-cache recording that may have been started
  // and never replayed.
  psx_icache_shadow_abort();
  // Only these two globals are restored because they are the only saved ones that
  // overlay_shadow_run changes itself.
  g_loader.native_exec = s_shadow.saved_native_exec;
  g_loader.suppress_irq = s_shadow.saved_suppress_irq;
  g_dispatch.in_shadow = 0;
  // 1 tells the caller that the call has been carried out by the interpreter. The 0 returned
  // inside an exception means that nothing has run yet.
  return 1;
}

}  // namespace

// Candidate ci for target t in diff mode: the interpreted reference run
// stands; the native code replayed on a copy of the pre-state against the
// reference's recorded accesses must end in the same state.
int32_t overlay::overlay_shadow_run(CPUState* ctx, int32_t ci, uint32_t target) {
  // Tested before any state changes, so the caller can still run the target in another way.
  if (psx_get_in_exception()) {
    g_dispatch.diff_gated++;
    return 0;
  }
  DispatchState& d = g_dispatch;
  d.in_shadow = 1;
  // Everything that an escape needs must be saved before dirty_ram_dispatch below, since control
  // may leave from there without returning.
  s_shadow.epoch = psx_exception_setjmp_epoch();
  s_shadow.saved_suppress_irq = g_loader.suppress_irq;
  s_shadow.saved_native_exec = g_loader.native_exec;
  s_shadow.saved_mmio_watch = g_shadow_mmio_watch;
  s_shadow.saved_phase = g_exec_phase;
  s_shadow.saved_call_bail = g_psx_call_bail;
  s_shadow.saved_func_addr = g_debug_current_func_addr;
  s_shadow.saved_irq_callcount = g_loader.irq_callcount;
  s_shadow.saved_irq_suppressed = g_loader.irq_suppressed;
  // Both settings hold through the reference run and the native replay, until leave_shadow. The
  // reference is thus interpreted, and interrupts are held back in both halves.
  g_loader.suppress_irq = 1;
  g_loader.native_exec = 0;
  s_shadow.sched_bail = 0;
  // Must be copied before the reference run, which overwrites ctx; the replay needs the same
  // starting registers.
  const CPUState pre = *ctx;
  const uint64_t start = psx_get_cycle_count();

  const bool icache = psx_icache_shadow_record_begin();
  const bool recording = ls_shadow_record_begin() != 0;
  dirty_ram_dispatch(ctx, target, ctx->r[31]);
  uint32_t trace_ops = 0;
  uint8_t saw_exception = 0;
  // The recording is ended only if it was begun; otherwise trace_ops stays 0 and the run is
  // skipped below.
  const bool recorded = recording && ls_shadow_record_end(&trace_ops, &saw_exception) != 0;
  s_shadow.calls++;
  const CPUState& interp = *ctx;  // the reference run's post-state: the replay works on a copy
  const uint64_t cycles_interp = psx_get_cycle_count() - start;
  // Without a complete recording, or with an exception in the middle of it, there is nothing
  // reliable to replay against. The interpreted result still stands, and the candidate neither
  // gains nor loses passes.
  if (!icache || !recorded || saw_exception) {
    s_shadow.skipped++;
    return leave_shadow();
  }

  CPUState native = pre;
  const ReplayOutcome replay = native_replay(&native, ci, start);
  OverlayCandidate& c = g_registry.cand[ci];
  DivergenceRecord r{};
  r.seq = s_shadow.calls;
  r.addr = c.addr;
  r.index = -1;
  r.cycle_interp = cycles_interp;
  r.trace_ops = trace_ops;
  r.replay = replay;
  bool diverged;
  // Once the accesses differ, the register state follows from different inputs, so it is not
  // compared and the trace fields describe the mismatch instead.
  if (!replay.ran || !replay.exact) {
    r.kind = kDivReplayFailed;
    diverged = true;
  } else {
    diverged = compare_states(native, interp, replay.cycles, cycles_interp, &r);
  }
  if (!diverged && !s_shadow.sched_bail) {
    // The pass count stops at 32, and a single divergence sets it back to 0.
    if (c.diff_passes < 32) c.diff_passes++;
    return leave_shadow();
  }
  // A difference found by compare_states keeps its own kind even if the replay bailed as well.
  if (!diverged) r.kind = kDivSchedulerBail;

  c.device_touch = 1;
  c.diff_passes = 0;
  s_shadow.divergences++;
  // Only a scheduler bail blacklists; other divergences leave the state as it is. The state test
  // keeps valid_count from being lowered twice for the same candidate.
  if (s_shadow.sched_bail && c.state != kCandBlacklisted) {
    c.state = kCandBlacklisted;
    if (g_registry.valid_count > 0) g_registry.valid_count--;
    loader_log("blacklist shadow scheduler divergence 0x%08X", c.addr);
  }
  capture_detail(c.addr, native, interp);
  add_divergence(r);
  return leave_shadow();
}

// Any nonzero argument is stored as 1, and the stored value is returned.
extern "C" int32_t overlay_loader_set_diff_mode(int32_t on) { return g_loader.diff_mode = on ? 1 : 0; }

// Null outputs are skipped. first_addr is 0 until a divergence has been captured.
extern "C" void overlay_loader_get_shadow_summary(uint64_t* calls, uint64_t* divergences, uint32_t* first_addr) {
  if (calls) *calls = s_shadow.calls;
  if (divergences) *divergences = s_shadow.divergences;
  if (first_addr) *first_addr = s_detail.captured ? s_detail.addr : 0;
}

// ---- [SECTION] Fingerprint log ------------------------------------------------

namespace {

// Must stay a power of two, because slots are chosen by masking with kFpRing - 1.
constexpr int32_t kFpRing = 65536;

struct FpRecord {
  uint64_t seq, cycle;
  uint32_t addr, in_crc, out_crc;
  int32_t native;
  // Words 0 to 31 are the general registers, 32 is hi and 33 is lo, in the layout written by
  // overlay_regs_snap.
  uint32_t in_regs[34], out_regs[34];
};

struct FpLog {
  FpRecord* ring;  // allocated at the first record
  uint64_t count;
} s_fp;

// Covers words 1 to 33 and leaves out r0, which is constant zero on MIPS. Bytes are taken lowest
// first whatever the host order, so 0x11223344 is fed as 44 33 22 11.
uint32_t regs_crc(const uint32_t* w) {
  uint8_t bytes[33 * 4];
  for (int i = 0; i < 33; i++)
    for (int b = 0; b < 4; b++) bytes[i * 4 + b] = (uint8_t)(w[i + 1] >> (8 * b));
  return ~crc32_update(0xFFFFFFFFu, bytes, sizeof bytes);
}

}  // namespace

extern "C" int32_t overlay_fp_enabled(void) {
  // The variable is read once, at the first call, and later changes have no effect. Unset, empty,
  // or any value beginning with 0 means off.
  static const int32_t on = [] {
    const char* v = std::getenv("PSX_OVERLAY_FP_LOG");
    return v && v[0] && v[0] != '0' ? 1 : 0;
  }();
  return on;
}

extern "C" void overlay_regs_snap(OverlayRegs* out, CPUState* ctx) {
  std::memcpy(out->w, ctx->r, sizeof(uint32_t) * 32);
  out->w[32] = ctx->hi;
  out->w[33] = ctx->lo;
}

extern "C" uint32_t overlay_regs_crc(CPUState* ctx) {
  OverlayRegs r;
  overlay_regs_snap(&r, ctx);
  return regs_crc(r.w);
}

// in must be a snapshot taken before the call and ctx the state after it. Returns the CRC of the
// registers after the call, or 0 if the ring could not be allocated.
extern "C" uint32_t overlay_fp_log(uint32_t address, const OverlayRegs* in, CPUState* ctx, int32_t native) {
  if (!s_fp.ring) {
    s_fp.ring = static_cast<FpRecord*>(std::calloc(kFpRing, sizeof(FpRecord)));
    if (!s_fp.ring) return 0;
  }
  // Numbering starts at 1, and the oldest record is overwritten when the ring wraps: record 65537
  // falls in slot 1, where record 1 was.
  const uint64_t seq = ++s_fp.count;
  FpRecord& r = s_fp.ring[seq & (kFpRing - 1)];
  OverlayRegs out;
  overlay_regs_snap(&out, ctx);
  r.seq = seq;
  r.cycle = psx_get_cycle_count();
  r.addr = phys(address);
  r.native = native;
  std::memcpy(r.in_regs, in->w, sizeof r.in_regs);
  std::memcpy(r.out_regs, out.w, sizeof r.out_regs);
  r.in_crc = regs_crc(r.in_regs);
  r.out_crc = regs_crc(r.out_regs);
  return r.out_crc;
}

extern "C" int32_t overlay_loader_write_fp_file(const char* path) {
  int status = 0;
  FILE* f = path ? plat_file_open_write(path, &status) : nullptr;
  if (!f) return -1;
  // With nothing logged, n is 0 and the loop does not touch the ring, which may not have been
  // allocated. The file is then an empty JSON array.
  const uint64_t n = s_fp.count < (uint64_t)kFpRing ? s_fp.count : (uint64_t)kFpRing;
  std::fputc('[', f);
  for (uint64_t k = 0; k < n; k++) {
    // Walks from oldest to newest. After 70000 records n is 65536, so k = 0 reads record 4465 and
    // the last k reads record 70000.
    const FpRecord& r = s_fp.ring[(s_fp.count - n + 1 + k) & (kFpRing - 1)];
    std::fprintf(f, "%s{\"seq\":%llu,\"cycle\":%llu,\"addr\":\"0x%08X\",\"in\":\"0x%08X\",\"out\":\"0x%08X\",\"native\":%d",
                 k ? ",\n" : "", (unsigned long long)r.seq, (unsigned long long)r.cycle, r.addr, r.in_crc, r.out_crc,
                 r.native);
    for (int side = 0; side < 2; side++) {
      const uint32_t* w = side ? r.out_regs : r.in_regs;
      std::fputs(side ? ",\"out_regs\":[" : ",\"in_regs\":[", f);
      for (int i = 0; i < 34; i++) std::fprintf(f, "%s\"0x%08X\"", i ? "," : "", w[i]);
      std::fputc(']', f);
    }
    std::fputc('}', f);
  }
  std::fputs("]\n", f);
  std::fclose(f);
  return (int32_t)n;
}

// ---- [SECTION] Dumps and status -----------------------------------------------

namespace {

// snprintf into a caller buffer: the length counts everything formatted,
// while nothing is written past the buffer's end.
struct Out {
  char* buf;
  int32_t size;
  int32_t len = 0;

  // A null buffer or a size below 1 becomes size 0: nothing is written and len only counts. low is
  // then true at once, so the count leaves out the list elements.
  Out(char* b, int32_t s) : buf(b), size(b && s > 0 ? s : 0) {
    if (size) buf[0] = '\0';
  }
  __attribute__((format(printf, 2, 3))) void add(const char* format, ...) {
    va_list args;
    va_start(args, format);
    // With no room left, vsnprintf gets a null pointer and size 0 and only measures. With size 10
    // and len 8 the room is 2: one character and the terminator.
    const int32_t room = len < size ? size - len : 0;
    const int n = std::vsnprintf(room ? buf + len : nullptr, (size_t)room, format, args);
    va_end(args);
    if (n > 0) len += n;
  }
  // Fewer than margin bytes left: no further list element.
  bool low(int32_t margin) const { return size - len < margin; }
};

uint32_t live_crc(const OverlayCandidate& c) { return ranges_live_crc(c.start, c.len, (uint32_t)c.nranges); }

// Writes the fields without braces, so that callers can put their own fields before or after them
// in the same object.
void candidate_fields(Out& o, const OverlayCandidate& c) {
  // Computed from guest memory at the time of the dump, so match tells whether the code there now
  // is still the code this candidate was built for.
  const uint32_t live = live_crc(c);
  o.add("\"addr\":\"0x%08X\",\"state\":%d,\"nranges\":%d,\"crc\":\"0x%08X\",\"live\":\"0x%08X\",\"match\":%d,"
        "\"val_gen\":%d,\"gen\":%u,\"dll\":%u,\"diff_passes\":%u",
        c.addr, c.state, c.nranges, c.crc, live, live == c.crc ? 1 : 0, c.val_gen,
        ranges_pagegen_sum(c.start, c.len, (uint32_t)c.nranges), c.dll, c.diff_passes);
}

}  // namespace

extern "C" int32_t overlay_loader_dump_shadow(char* buf, int32_t size) {
  Out o(buf, size);
  o.add("{\"diff_mode\":%d,\"shadow_calls\":%llu,\"divergences\":%llu,\"skipped_device\":%llu,\"interior_gated\":%llu,"
        "\"in_shadow\":%d,\"native_exec\":%d,\"escapes\":%u,\"escapes_native\":%llu,\"records\":[",
        g_loader.diff_mode, (unsigned long long)s_shadow.calls, (unsigned long long)s_shadow.divergences,
        (unsigned long long)s_shadow.skipped, (unsigned long long)g_dispatch.diff_gated, g_dispatch.in_shadow,
        g_loader.native_exec, s_shadow.escapes, (unsigned long long)s_shadow.escapes_native);
  for (int32_t k = 0; k < s_div.count && !o.low(200); k++) {
    const DivergenceRecord& r = s_div.rec[k];
    const ReplayOutcome& p = r.replay;
    // The ram fields are constants because compare_states does not compare RAM; differences in
    // memory accesses appear in the trace fields. reg, hi and lo are worked out from kind and
    // index.
    o.add("%s{\"seq\":%llu,\"addr\":\"0x%08X\",\"kind\":%d,\"index\":%d,\"reg\":%d,\"reg_native\":\"0x%08X\","
          "\"reg_interp\":\"0x%08X\",\"hi\":%d,\"lo\":%d,\"ram_off\":-1,\"ram_native\":\"0x00000000\","
          "\"ram_interp\":\"0x00000000\",\"cycle_native\":%llu,\"cycle_interp\":%llu,\"trace_ops\":%u,"
          "\"replay_ops\":%u,\"trace_kind\":%u,\"trace_pc\":\"0x%08X\",\"trace_addr\":\"0x%08X\","
          "\"trace_expected\":\"0x%08X\",\"trace_actual\":\"0x%08X\"}",
          k ? "," : "", (unsigned long long)r.seq, r.addr, r.kind, r.index, r.kind == kDivGpr ? r.index : -1,
          r.reg_native, r.reg_interp, r.kind == kDivHi ? 1 : 0, r.kind == kDivLo ? 1 : 0,
          (unsigned long long)p.cycles, (unsigned long long)r.cycle_interp, r.trace_ops, p.consumed, p.kind, p.pc,
          p.addr, p.expected, p.actual);
  }
  o.add("]}");
  return o.len;
}

extern "C" int32_t overlay_loader_dump_shadow_detail(char* buf, int32_t size) {
  const ShadowDetail& t = s_detail;
  Out o(buf, size);
  o.add("{\"captured\":%d,\"addr\":\"0x%08X\",\"regs\":[", t.captured, t.addr);
  bool first = true;
  for (int i = 0; i < 32; i++) {
    // Only registers that differ are listed. Before any capture both arrays are zero, so the list
    // is empty.
    if (t.native[i] == t.interp[i]) continue;
    o.add("%s{\"r\":%d,\"name\":\"%s\",\"native\":\"0x%08X\",\"interp\":\"0x%08X\"}", first ? "" : ",", i,
          psx_gpr_name((uint32_t)i), t.native[i], t.interp[i]);
    first = false;
  }
  o.add("],\"hi\":{\"native\":\"0x%08X\",\"interp\":\"0x%08X\"},\"lo\":{\"native\":\"0x%08X\","
        "\"interp\":\"0x%08X\"}}",
        t.hi_native, t.hi_interp, t.lo_native, t.lo_interp);
  return o.len;
}

extern "C" int32_t overlay_loader_dump_native_ring(char* buf, int32_t size) {
  const DispatchState& d = g_dispatch;
  Out o(buf, size);
  o.add("{\"native_exec\":%d,\"calls_total\":%llu,\"would_run\":%llu,\"in_progress\":\"0x%08X\",\"recent\":[",
        g_loader.native_exec, (unsigned long long)d.calls_total, (unsigned long long)d.would_run,
        g_loader.native_inprogress);
  for (uint64_t k = 0; k < (uint64_t)kNativeRingSize && k < d.ring_count && !o.low(140); k++) {
    // Newest first: with ring_count 5, k = 0 reads slot 4 and k = 1 reads slot 3. The mask
    // requires kNativeRingSize to be a power of two.
    const NativeCallRecord& r = d.ring[(d.ring_count - 1 - k) & (kNativeRingSize - 1)];
    // Sequence number 0 marks a slot without a call, and the listing ends there.
    if (r.seq == 0) break;
    o.add("%s{\"addr\":\"0x%08X\",\"crc\":\"0x%08X\",\"frame\":%u,\"seq\":%llu,\"returned\":%u}", k ? "," : "", r.addr,
          r.crc, r.frame, (unsigned long long)r.seq, r.returned);
  }
  o.add("]}");
  return o.len;
}

extern "C" int32_t overlay_loader_dump_candidates(char* buf, int32_t size) {
  Out o(buf, size);
  o.add("[");
  for (int32_t i = 0; i < g_registry.count && !o.low(160); i++) {
    o.add("%s{", i ? "," : "");
    candidate_fields(o, g_registry.cand[i]);
    o.add("}");
  }
  o.add("]");
  return o.len;
}

extern "C" int32_t overlay_loader_dump_candidates_at(uint32_t address, char* buf, int32_t size) {
  const uint32_t p = phys(address);
  Out o(buf, size);
  o.add("[");
  bool first = true;
  for (int32_t i = 0; i < g_registry.count && !o.low(180); i++) {
    const OverlayCandidate& c = g_registry.cand[i];
    // Several candidates can share one address, so the scan goes on after a match, and the index
    // tells them apart.
    if (c.addr != p) continue;
    o.add("%s{\"index\":%d,", first ? "" : ",", i);
    candidate_fields(o, c);
    o.add(",\"device_touch\":%d}", c.device_touch);
    first = false;
  }
  o.add("]");
  return o.len;
}

extern "C" int32_t overlay_loader_dump_lazy_at(uint32_t address, char* buf, int32_t size) {
  const uint32_t p = phys(address);
  Out o(buf, size);
  o.add("{\"recovered_region\":\"0x%08X\",\"entries\":[", overlay_loader_recovered_region(p));
  bool first = true;
  // Follows the chain of one bucket; a negative index ends it, which is why dispatch_reset fills
  // the heads with 0xFF bytes.
  for (int32_t r = g_lazy.entry_head[lazy_bucket(p)]; r >= 0 && !o.low(320); r = g_lazy.rec[r].next_in_bucket) {
    const OverlayLazyEntry& rec = g_lazy.rec[r];
    // Different entry addresses can fall in the same bucket, so the address itself is checked as
    // well.
    if (phys(rec.man.entry) != p) continue;
    const OverlayCacheEntry& e = g_cache.entries[rec.cache_entry];
    uint32_t starts[kMaxRanges];
    // Limits the count taken from the manifest to the size of starts, which the loop below fills.
    const uint32_t n = rec.man.nranges < (uint32_t)kMaxRanges ? rec.man.nranges : (uint32_t)kMaxRanges;
    for (uint32_t q = 0; q < n; q++) starts[q] = phys(rec.man.start[q]);
    const uint32_t live = ranges_live_crc(starts, rec.man.len, n);
    const char* slash = std::strrchr(e.path, '/');
    o.add("%s{\"li\":%d,\"ci\":%d,\"region\":\"0x%08X\",\"file\":\"%s\",\"funcs\":%d,\"indexed\":%d,\"loaded\":%d,"
          "\"crc\":\"0x%08X\",\"live\":\"0x%08X\",\"match\":%d,\"contains\":1}",
          first ? "" : ",", r, rec.cache_entry, e.region, slash ? slash + 1 : e.path, e.manifest_entries,
          e.indexed_entries, loaded_path_contains(e.path) ? 1 : 0, rec.man.crc, live, live == rec.man.crc ? 1 : 0);
    first = false;
  }
  o.add("]}");
  return o.len;
}

extern "C" void overlay_loader_get_status(int32_t* active, int32_t* valid, uint32_t* checked_regions,
                                          char* cache_dir, int32_t cache_dir_capacity, char* game_id,
                                          int32_t game_id_capacity, uint32_t* regions, int32_t regions_capacity,
                                          int32_t* regions_copied, uint32_t* last_crc, int32_t* shard_found) {
  // Every output is optional, and a null pointer skips it. The region list needs both regions and
  // regions_copied, since without the count a caller could not tell how many were written.
  if (active) *active = g_loader.active;
  if (valid) *valid = g_registry.valid_count;
  if (checked_regions) *checked_regions = (uint32_t)g_dispatch.checked_region_count;
  // A capacity below 1 has no room even for the terminator.
  if (cache_dir && cache_dir_capacity > 0) std::snprintf(cache_dir, (size_t)cache_dir_capacity, "%s", g_loader.cache_dir);
  if (game_id && game_id_capacity > 0) std::snprintf(game_id, (size_t)game_id_capacity, "%s", g_loader.game_id);
  if (regions && regions_copied) {
    int32_t n = regions_capacity < g_dispatch.checked_region_count ? regions_capacity : g_dispatch.checked_region_count;
    // A negative capacity must become 0 before the cast to size_t, where it would turn into a huge
    // copy length.
    if (n < 0) n = 0;
    std::memcpy(regions, g_dispatch.checked_region, (size_t)n * sizeof *regions);
    *regions_copied = n;
  }
  if (last_crc) *last_crc = g_registry.v.last_crc;
  if (shard_found) *shard_found = g_dispatch.shard_file_found;
}

// ---- [SECTION] Installation ---------------------------------------------------

namespace {

// Gives the bus hook a function with exactly the signature used here, passing both arguments on
// unchanged.
void bus_active_write_check(uint32_t offset, uint32_t width) { overlay_loader_active_write_check(offset, width); }

}  // namespace

extern "C" void overlay_loader_install(void) {
  MemoryBusHooks* bus = memory_bus_hooks();
  bus->overlay_loader_note_code_write = overlay_loader_note_code_write;
  bus->overlay_loader_active_write_check = bus_active_write_check;
  // The bus holds a second copy of the flush pointer in g_dispatch; flush_pending clears the two
  // together.
  bus->overlay_flush_pending_cycles = g_dispatch.flush;
  PsxInterpHooks* interp = psx_interp_hooks();
  interp->overlay_loader_note_code_write = overlay_loader_note_code_write;
  interp->overlay_loader_dispatch = overlay_loader_dispatch;
  interp->overlay_loader_is_candidate = overlay_loader_is_candidate;
  interp->overlay_loader_call_native = overlay_loader_call_native;
  interp->overlay_loader_resync_validation_after_restore = overlay_loader_resync_validation_after_restore;
  PsxExecHooks* exec = psx_exec_hooks();
  // These three connect exception escapes, returns to the run loop and thread switches to the
  // fix-ups above, which keep the active stack and a shadow run consistent.
  exec->overlay_escape_fixup = overlay_loader_shadow_escape_fixup;
  exec->overlay_scheduler_escape_fixup = overlay_loader_shadow_scheduler_escape_fixup;
  exec->overlay_thread_switch_bail = overlay_loader_shadow_native_thread_switch_bail;
}

void overlay::dispatch_reset() {
  // The ring is cleared but not freed, so logging can go on without a new allocation.
  if (s_fp.ring) std::memset(s_fp.ring, 0, sizeof(FpRecord) * kFpRing);
  s_fp.count = 0;
  s_shadow = ShadowState{};
  s_div.count = 0;
  s_detail = ShadowDetail{};
  // The query callback is not run state, so it is carried across the memset that clears the rest
  // of g_dispatch.
  int (*query)(void) = g_dispatch.resimulating;
  std::memset(&g_dispatch, 0, sizeof g_dispatch);
  // Zero is a valid candidate index; left at 0, this would look like a replay of candidate 0 in
  // progress.
  g_dispatch.replay_cand = -1;
  g_dispatch.resimulating = query;
  std::memset(&g_lazy, 0, sizeof g_lazy);
  // Bytes of 0xFF make each signed index -1, the end-of-chain mark. The zeros from the memset
  // above would instead point every empty chain at record 0.
  std::memset(g_lazy.entry_head, 0xFF, sizeof g_lazy.entry_head);
  std::memset(g_lazy.entry_tail, 0xFF, sizeof g_lazy.entry_tail);
  std::memset(g_lazy.bundle_head, 0xFF, sizeof g_lazy.bundle_head);
  std::memset(g_lazy.page_head, 0xFF, sizeof g_lazy.page_head);
  std::memset(g_lazy.page_tail, 0xFF, sizeof g_lazy.page_tail);
}
