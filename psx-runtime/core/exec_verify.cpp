// Execution verification (exec_verify.h): the load/store trace the memory
// bus records into and replays from, the shadow check of native runs, the
// block- and function-level lockstep verifiers (interpreted replays of
// recorded compiled runs), the boundary probe, the interpreter's call/return
// watch, this game's site rings and the one-record instruction log. All on
// the emulation thread; nothing is locked.
//
// Sections: [TRACE] [SHADOW] [REPLAY] [LOCKSTEP] [JSON] [XPROBE] [CALLRET]
//           [SITES] [LOG] [RESET]
#include "psx-runtime/core/exec_verify.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/fiber.h"
#include "psx-runtime/core/fntrace.h"
#include "psx-runtime/core/guest_time.h"
#include "psx-runtime/core/interp.h"
#include "psx-runtime/core/memory_internal.h"
#include "psx-runtime/core/scheduler.h"

extern "C" {
// While this is nonzero, ls_at_leader starts no new block recording; a block already being
// recorded is still finished and checked.
int32_t g_ls_dirty_observe;
uint32_t g_callret_lo, g_callret_hi;
uint64_t g_callret_seq;
uint32_t g_callret_ring[CALLRET_RING_RECORDS][CALLRET_RECORD_WORDS];
DirtyRamInsnLogRecord g_dirty_ram_insn_log;
uint64_t g_dirty_ram_insn_log_seq;
}

namespace {

constexpr uint32_t kPhysMask = 0x1FFFFFFFu;
constexpr uint32_t kDivTrace = 48;
constexpr uint32_t kBlockSteps = 512;     // the block's first instruction and 511 more
constexpr uint32_t kFuncSteps = 250000;
// Both ends are inclusive physical addresses, so the RAM below 0x10000 is never verified.
constexpr uint32_t kGameLo = 0x10000, kGameHi = 0x1FFFFF;

// Masking off the top three bits makes the address mirrors compare equal: 0x80010000 and
// 0xA0010000 both become 0x10000, the first address accepted.
bool in_game_ram(uint32_t pc) {
  const uint32_t p = pc & kPhysMask;
  return p >= kGameLo && p <= kGameHi;
}

// ===========================================================================
// [TRACE]
// ===========================================================================

struct LsTrace {
  LsTraceRecord rec[LS_TRACE_RECORDS];
  uint32_t n, idx;
  uint8_t overflow, mismatch, replay_done;
  uint32_t m_kind, m_pc, m_addr, m_exp, m_act;
  uint32_t cur_pc;
  int owner;  // 0 none, 1 shadow recording, 2 shadow replay
  uint8_t shadow_saw_exception;
};

// One trace buffer serves the shadow check, the block verifier and the function verifier. They
// must not overlap, which is why each of them tests the others' flags before it starts recording.
LsTrace s_ls;

// Keeps only the first mismatch of a replay, since whatever follows a wrong access may merely be
// its consequence. The PC comes from cur_pc, so that has to be set before the access is made.
void latch(uint32_t kind, uint32_t address, uint32_t expected, uint32_t actual) {
  if (s_ls.mismatch) return;
  s_ls.mismatch = 1;
  s_ls.m_kind = kind;
  s_ls.m_pc = s_ls.cur_pc;
  s_ls.m_addr = address;
  s_ls.m_exp = expected;
  s_ls.m_act = actual;
}

// Empties the trace by its counters alone; the old records stay in the array but lie beyond n. The
// owner, cur_pc and the shadow exception flag are left as they are.
void trace_clear() {
  s_ls.n = s_ls.idx = 0;
  s_ls.overflow = s_ls.mismatch = s_ls.replay_done = 0;
  s_ls.m_kind = s_ls.m_pc = s_ls.m_addr = s_ls.m_exp = s_ls.m_act = 0;
}

// A full trace drops further records and raises overflow, and n stays at the capacity. The flag
// lets the shadow and function checks reject the incomplete trace instead of replaying it.
void append(uint8_t kind, uint32_t address, uint32_t width, uint32_t value) {
  if (s_ls.n >= LS_TRACE_RECORDS) {
    s_ls.overflow = 1;
    return;
  }
  s_ls.rec[s_ls.n++] = {kind, (uint8_t)width, address, value};
}

}  // namespace

// In mode 1 it records the value and hands it back unchanged. Otherwise it answers from the trace,
// so the replay sees what the recorded run read, even if memory has changed since.
extern "C" uint32_t ls_read_hook(uint32_t address, uint32_t width, uint32_t value) {
  if (g_ls_mode == 1) {
    append(0, address, width, value);
    return value;
  }
  // An access beyond the last record sets replay_done rather than a mismatch, because there is no
  // record to compare it with. The zero returned is only a filler; the replay loop stops after
  // this instruction.
  if (s_ls.idx >= s_ls.n) {
    s_ls.replay_done = 1;
    return 0;
  }
  const LsTraceRecord& r = s_ls.rec[s_ls.idx];
  if (r.kind == 0 && r.width == width && r.address == address) {
    s_ls.idx++;
    return r.value;
  }
  // The index stays on the record that did not fit. A difference of kind or width also lands here,
  // so the expected and actual addresses can be equal: a 4-byte read at X against a recorded
  // 2-byte read at X reports X twice.
  latch(1, address, address, r.address);
  return 0;
}

// Replayed writes are only compared with the trace. Kind 2 means the wrong record came next, kind
// 3 the right place but another value.
extern "C" void ls_write_hook(uint32_t address, uint32_t width, uint32_t value) {
  if (g_ls_mode == 1) {
    append(1, address, width, value);
    return;
  }
  if (s_ls.idx >= s_ls.n) {
    s_ls.replay_done = 1;
    return;
  }
  const LsTraceRecord& r = s_ls.rec[s_ls.idx];
  if (r.kind == 1 && r.width == width && r.address == address) {
    s_ls.idx++;
    // The record was consumed before the values are compared, so after a value mismatch idx is one
    // past the offending record, while after an address mismatch it is on it.
    if (r.value != value) latch(3, address, value, r.value);
    return;
  }
  latch(2, address, address, r.address);
}

// A counter and not a flag, so suppressed sections can nest. The end call stops at zero, so a
// surplus end cannot make the count negative.
extern "C" void ls_suppress_begin(void) { g_ls_suppress_record++; }
extern "C" void ls_suppress_end(void) {
  if (g_ls_suppress_record > 0) g_ls_suppress_record--;
}
extern "C" uint32_t ls_trace_count(void) { return s_ls.n; }
extern "C" const LsTraceRecord* ls_trace_get(uint32_t index) { return index < s_ls.n ? &s_ls.rec[index] : nullptr; }
extern "C" void ls_set_current_pc(uint32_t pc) { s_ls.cur_pc = pc; }

// ===========================================================================
// [LOCKSTEP] state (the note of an exception entry reads it)
// ===========================================================================

namespace {

struct Divergence {
  // The function verifier uses the same struct and stores its entry address in block. Expected
  // values come from the interpreter, actual values from the recorded compiled run.
  uint32_t found, kind, frame, block, pc, addr, expected, actual, reg;
  LsTraceRecord trace[kDivTrace];
  uint32_t trace_n, idx;
};

struct BlockLockstep {
  // Inclusive range of host frames to verify; 0,0 switches the verifier off.
  int32_t lo, hi;
  int32_t record_only;
  // True while a block is being recorded, that is from its leader to the next one. The block can
  // only be checked at that next leader, where its end is known.
  bool prev_valid;
  uint32_t block;
  CPUState r0;
  Divergence div;
  uint64_t blocks_checked;
};

struct FuncLockstep {
  int32_t lo, hi;
  int32_t record_only;
  // Arming takes two steps: ls_func_enter sets active, and the first leader reached afterwards
  // sets recording and takes the register snapshot.
  uint8_t active, recording, saw_irq;
  uint32_t dispatch_entry, entry, frame;
  CPUState r0;
  Divergence div;
  uint64_t segments_checked, skipped_irq, skipped_overflow, skipped_unhandled, skipped_conflict, skipped_disabled;
  uint64_t trace_ops, replay_ops, steps;
};

BlockLockstep s_blk;
FuncLockstep s_fn;

bool window_on(int32_t lo, int32_t hi) { return lo != 0 || hi != 0; }
// Compared in 64 bits so that a frame number above 0x7FFFFFFF is not taken for a negative one.
bool in_window(int32_t lo, int32_t hi, uint32_t frame) { return (int64_t)frame >= lo && (int64_t)frame <= hi; }

}  // namespace

// An exception inside a recorded run adds accesses that do not belong to the function, so the
// function check discards such a run at its exit. The shadow check only passes the fact on to its
// caller.
extern "C" void ls_note_exception_entry(void) {
  if (s_fn.active) s_fn.saw_irq = 1;
  if (s_ls.owner == 1) s_ls.shadow_saw_exception = 1;
}

// ===========================================================================
// [SHADOW]
// ===========================================================================

extern "C" int32_t ls_shadow_record_begin(void) {
  // Refuses while anything else records or replays, since clearing the trace would destroy the
  // other user's records. The caller must not call the end function after a 0.
  if (s_ls.owner || g_ls_mode || g_ls_replay_active || s_fn.active || s_blk.prev_valid) return 0;
  trace_clear();
  s_ls.shadow_saw_exception = 0;
  s_ls.owner = 1;
  g_ls_mode = 1;
  return 1;
}

// Ends the recording and releases the trace even when it overflowed. The outputs are filled in
// then too, but the 0 returned says the trace is incomplete.
extern "C" int32_t ls_shadow_record_end(uint32_t* count, uint8_t* saw_exception) {
  if (s_ls.owner != 1) return 0;
  g_ls_mode = 0;
  s_ls.owner = 0;
  if (count) *count = s_ls.n;
  if (saw_exception) *saw_exception = s_ls.shadow_saw_exception;
  return s_ls.overflow ? 0 : 1;
}

// Replays the trace left by the last recording, so n is kept and only the position is rewound. An
// overflowed trace is refused because the replay would run off its end.
extern "C" int32_t ls_shadow_replay_begin(void) {
  if (s_ls.owner || g_ls_mode || g_ls_replay_active || s_ls.overflow) return 0;
  s_ls.idx = 0;
  s_ls.mismatch = s_ls.replay_done = 0;
  s_ls.owner = 2;
  g_ls_replay_active = 1;
  g_ls_mode = 2;
  return 1;
}

extern "C" int32_t ls_shadow_replay_end(uint32_t* index, uint32_t* kind, uint32_t* pc, uint32_t* address,
                                        uint32_t* expected, uint32_t* actual) {
  if (s_ls.owner != 2) return 0;
  g_ls_mode = 0;
  g_ls_replay_active = 0;
  s_ls.owner = 0;
  if (index) *index = s_ls.idx;
  // The PC, address and values below describe a mismatch only when this kind is nonzero.
  if (kind) *kind = s_ls.mismatch ? s_ls.m_kind : 0;
  if (pc) *pc = s_ls.m_pc;
  if (address) *address = s_ls.m_addr;
  if (expected) *expected = s_ls.m_exp;
  if (actual) *actual = s_ls.m_act;
  // All three conditions are needed. With 10 records, stopping after 8 leaves idx at 8, while an
  // 11th access leaves idx at 10 and shows only in replay_done.
  return s_ls.idx == s_ls.n && !s_ls.mismatch && !s_ls.replay_done ? 1 : 0;
}

extern "C" void ls_shadow_abort(void) {
  g_ls_mode = 0;
  g_ls_replay_active = 0;
  s_ls.owner = 0;
  s_ls.shadow_saw_exception = 0;
}

// ===========================================================================
// [REPLAY] The interpreter over a state copy, fed from the trace.
// ===========================================================================

namespace {

enum class ReplayStop { kReached, kTransfer, kMismatch, kExhausted, kUnsupported, kCap };

// For example 0x03E00008, the usual return through r31, has opcode 0 and function 8 and so counts;
// 0x0C000000 has opcode 3, a JAL.
bool is_control_transfer(uint32_t insn) {
  const uint32_t op = insn >> 26;
  if (op == 0) {
    const uint32_t funct = insn & 0x3F;
    return funct == 0x08 || funct == 0x09 || funct == 0x0C || funct == 0x0D;  // JR JALR SYSCALL BREAK
  }
  return op >= 1 && op <= 7;  // REGIMM branches, J, JAL, BEQ, BNE, BLEZ, BGTZ
}

// A replay clears and may set the global report of unsupported instructions. Saving it before and
// restoring it after keeps a verification from erasing or inventing a report about the real run.
struct UnsupportedReport {
  uint8_t seen;
  uint32_t pc, insn;
  const char* reason;
  void save() { *this = {g_unsupported_seen, g_unsupported_pc, g_unsupported_insn, g_unsupported_reason}; }
  void restore() const {
    g_unsupported_seen = seen;
    g_unsupported_pc = pc;
    g_unsupported_insn = insn;
    g_unsupported_reason = reason;
  }
};

// Replays from pc on st. Stops after a control transfer (stop_at_transfer),
// at stop_pc (physical) once every record is consumed (or at once when
// require_consumed is false), on a mismatch, past the trace, on an
// unsupported instruction or after max_steps.
ReplayStop replay(CPUState& st, uint32_t pc, uint32_t stop_pc, uint32_t max_steps, bool stop_at_transfer,
                  bool require_consumed, uint32_t* steps_out) {
  // Rewinds the trace but keeps its records, so one recording can be replayed again. The mode and
  // the active flag are saved because a replay must hand the memory bus back in the state it found
  // it.
  s_ls.idx = 0;
  s_ls.mismatch = s_ls.replay_done = 0;
  g_unsupported_seen = 0;
  const int32_t saved_mode = g_ls_mode, saved_active = g_ls_replay_active;
  g_ls_mode = 2;
  g_ls_replay_active = 1;
  ReplayStop stop = ReplayStop::kCap;
  uint32_t steps = 0;
  for (; steps < max_steps; steps++) {
    // The test is skipped before the first step because a block can branch back to its own start,
    // where pc equals stop_pc at once. With require_consumed, passing stop_pc early, as in a loop,
    // does not end the replay while records remain.
    if (steps > 0 && (pc & kPhysMask) == (stop_pc & kPhysMask) && (!require_consumed || s_ls.idx == s_ls.n)) {
      stop = ReplayStop::kReached;
      break;
    }
    // Set before the instruction executes, so a mismatch latched inside it names the right PC.
    s_ls.cur_pc = pc;
    const uint32_t insn = fetch_word(pc & kPhysMask);
    uint32_t next = 0;
    const int t = exec_one_fetched(&st, pc, insn, &next);
    // A nonzero result means the new PC is in st.pc; otherwise execution goes on at next.
    pc = t ? st.pc : next;
    // These tests run after each instruction and in this order, so an unsupported instruction is
    // reported as such even if it also upset the trace. Leaving here does not count the failing
    // instruction in steps.
    if (g_unsupported_seen) {
      stop = ReplayStop::kUnsupported;
      break;
    }
    if (s_ls.mismatch) {
      stop = ReplayStop::kMismatch;
      break;
    }
    if (s_ls.replay_done) {
      stop = ReplayStop::kExhausted;
      break;
    }
    if (stop_at_transfer && is_control_transfer(insn)) {
      // The break skips the loop's own increment, so the completed transfer is counted by hand.
      steps++;
      stop = ReplayStop::kTransfer;
      break;
    }
  }
  // Leaves the stopping point in the state copy, where both verifiers read it for their reports.
  st.pc = pc;
  g_ls_mode = saved_mode;
  g_ls_replay_active = saved_active;
  if (steps_out) *steps_out = steps;
  return stop;
}

// Copies the start of the trace, at most 48 records, while idx is the position in the full trace.
// With idx at 60 the record in question is therefore not among those copied.
void copy_div_trace(Divergence& d) {
  d.trace_n = s_ls.n < kDivTrace ? s_ls.n : kDivTrace;
  std::memcpy(d.trace, s_ls.rec, d.trace_n * sizeof(LsTraceRecord));
  d.idx = s_ls.idx;
}

// The access mismatch latched by the replay, in the block verifier's kinds.
uint32_t block_kind_of_mismatch() {
  switch (s_ls.m_kind) {
    case 1: return 5;  // read-addr
    case 2: return 6;  // write-addr
    default: return 4; // write-val
  }
}
// These numbers are one higher than the block verifier's because the function list has an extra
// kind, pc, at 4. Call this only after a mismatch, since the default branch would turn "none" into
// a value error.
uint32_t func_kind_of_mismatch() {
  switch (s_ls.m_kind) {
    case 1: return 6;  // read-addr
    case 2: return 7;  // write-addr
    default: return 5; // write-val
  }
}

// Replays the block recorded last, up to the current block's PC.
void check_previous_block(uint32_t current_pc) {
  UnsupportedReport saved;
  saved.save();
  // The replay runs on a copy of the registers taken at the block's leader, so the live CPU state
  // is not touched. Only the loads and stores are compared here, not the registers.
  CPUState st = s_blk.r0;
  replay(st, s_blk.block, current_pc, kBlockSteps, true, false, nullptr);
  // Both flags are read from the shared trace state before anything else can rewind it.
  const bool mismatch = s_ls.mismatch != 0, exhausted = s_ls.replay_done != 0;
  saved.restore();
  s_blk.blocks_checked++;
  if (!mismatch && !exhausted) return;
  Divergence& d = s_blk.div;
  d.found = 1;
  d.kind = mismatch ? block_kind_of_mismatch() : 7;
  d.frame = parity_host_frame();
  d.block = s_blk.block;
  // For an exhausted trace nothing was latched, so the PC is where the replay stopped, already
  // past the instruction that made the surplus access. The address and values below are then zero.
  d.pc = mismatch ? s_ls.m_pc : st.pc;
  d.addr = s_ls.m_addr;
  d.expected = s_ls.m_exp;
  d.actual = s_ls.m_act;
  d.reg = 0;
  copy_div_trace(d);
}

}  // namespace

// ===========================================================================
// [LOCKSTEP]
// ===========================================================================

extern "C" void ls_set_window(int32_t lo, int32_t hi) {
  s_blk.lo = lo;
  s_blk.hi = hi;
}
extern "C" void ls_set_record_only(int32_t on) { s_blk.record_only = on; }
extern "C" void ls_func_set_window(int32_t lo, int32_t hi) {
  s_fn.lo = lo;
  s_fn.hi = hi;
}
extern "C" void ls_func_set_record_only(int32_t on) { s_fn.record_only = on; }

// Called at the start of a compiled block. An active function check takes precedence and uses the
// call only to begin its recording; otherwise the call closes and checks the previous block and
// opens a new one. Control transfers split the code into these pieces, so one leader's PC is the
// end of the block before it.
extern "C" void ls_at_leader(uint32_t pc, const CPUState* state) {
  if (!state) return;
  if (s_fn.active) {
    if (s_fn.recording) return;
    // The armed function check starts recording at its first block.
    s_fn.r0 = *state;
    // Setting the top bit turns a physical address into its cached mirror, 0x00010000 into
    // 0x80010000. The replay starts from this address, not from the one given at dispatch.
    s_fn.entry = pc | 0x80000000u;
    trace_clear();
    s_fn.recording = 1;
    // Recording is switched on last, once the snapshot is taken and the trace is empty, so both
    // describe the same starting point.
    g_ls_mode = 1;
    return;
  }
  // After a divergence the block verifier stays idle until ls_clear, which keeps the first finding
  // from being overwritten.
  if (!window_on(s_blk.lo, s_blk.hi) || g_ls_replay_active || s_blk.div.found) return;
  if (!in_window(s_blk.lo, s_blk.hi, parity_host_frame())) {
    // Leaving the frame window drops the open block unchecked and stops recording.
    if (s_blk.prev_valid) {
      s_blk.prev_valid = false;
      g_ls_mode = 0;
    }
    return;
  }
  if (s_blk.prev_valid) {
    // Recording ends before the check, so the early return after a divergence leaves the memory
    // bus in its normal mode.
    g_ls_mode = 0;
    if (s_blk.record_only)
      s_blk.blocks_checked++;
    else
      check_previous_block(pc);
    s_blk.prev_valid = false;
    if (s_blk.div.found) return;
  }
  // A leader outside game RAM opens no block, so accesses made there are not recorded; the next
  // leader in game RAM starts afresh.
  if (in_game_ram(pc) && !g_ls_dirty_observe) {
    s_blk.r0 = *state;
    s_blk.block = pc;
    trace_clear();
    s_blk.prev_valid = true;
    g_ls_mode = 1;
  }
}

// Arms a check for one dispatched function; nothing is recorded until ls_at_leader sees its first
// block. The reasons for declining are counted, except for an inactive window, an earlier
// divergence and a PC outside game RAM.
extern "C" void ls_func_enter(uint32_t pc, int32_t flag) {
  (void)flag;
  if (!window_on(s_fn.lo, s_fn.hi) || s_fn.div.found) return;
  if (g_ls_replay_active || g_ls_mode || s_fn.active) {
    s_fn.skipped_conflict++;
    return;
  }
  if (in_exception) {
    s_fn.skipped_irq++;
    return;
  }
  const uint32_t frame = parity_host_frame();
  if (!in_window(s_fn.lo, s_fn.hi, frame)) {
    s_fn.skipped_disabled++;
    return;
  }
  if (!in_game_ram(pc)) return;
  // The entry is provisional and is replaced at the first leader. The dispatch address is kept
  // separately because ls_func_exit has to match it against its own pc.
  s_fn.dispatch_entry = s_fn.entry = pc;
  s_fn.frame = frame;
  s_fn.saw_irq = 0;
  s_fn.active = 1;
  s_fn.recording = 0;
}

// Disarms first and then decides whether the recording is usable, so each way out leaves the
// verifier ready for another function. Only a complete, undisturbed run with a matching exit is
// replayed.
extern "C" void ls_func_exit(uint32_t pc, CPUState* ctx, int32_t ran) {
  if (!s_fn.active) return;
  const bool recorded = s_fn.recording != 0;
  s_fn.active = 0;
  s_fn.recording = 0;
  g_ls_mode = 0;
  // An exit for another address means a nested function returned while this one was being
  // recorded. The check is given up there, and the outer function's own exit then finds nothing
  // active.
  if (pc != s_fn.dispatch_entry) {
    s_fn.skipped_conflict++;
  } else if (!recorded || !ran) {
    // Either no leader was reached, so there is no snapshot to replay from, or the caller reports
    // that the function did not run.
    s_fn.skipped_unhandled++;
  } else if (s_fn.saw_irq) {
    s_fn.skipped_irq++;
  } else if (s_ls.overflow) {
    s_fn.skipped_overflow++;
  } else if (s_fn.record_only) {
    s_fn.skipped_disabled++;
  } else {
    lsf_replay_and_compare(ctx, s_fn.frame, s_fn.entry);
  }
}

extern "C" void ls_verify_arm(CPUState* ctx, uint32_t target) {
  (void)ctx;
  ls_func_enter(target, 0);
}
extern "C" void ls_verify_finish(CPUState* ctx, uint32_t target) { ls_func_exit(target, ctx, 1); }

// Runs the interpreter from the recorded entry state against the trace and compares the final
// registers with ctx. It must be called right after the recording, while the trace and ctx still
// describe the same run.
extern "C" void lsf_replay_and_compare(CPUState* ctx, uint32_t frame, uint32_t entry) {
  s_fn.segments_checked++;
  UnsupportedReport saved;
  saved.save();
  // Interpreting instructions can change these debug globals, so they are put back after the
  // replay to keep describing the real run.
  const uint32_t saved_store_pc = g_debug_last_store_pc, saved_func = g_debug_current_func_addr;
  CPUState st = s_fn.r0;
  // A context PC of zero means the function returned normally, so the end is the return address
  // held in r31 at entry. A nonzero PC is used as it is.
  const uint32_t final_pc = ctx->pc ? ctx->pc : s_fn.r0.r[31];
  uint32_t steps = 0;
  const ReplayStop stop = replay(st, entry, final_pc, kFuncSteps, false, true, &steps);
  // Read before the restore below, which overwrites the replay's report with the saved one.
  const bool unsupported = g_unsupported_seen != 0;
  const uint32_t unsupported_pc = g_unsupported_pc;
  saved.restore();
  g_debug_last_store_pc = saved_store_pc;
  g_debug_current_func_addr = saved_func;
  s_fn.trace_ops = s_ls.n;
  s_fn.replay_ops = s_ls.idx;
  s_fn.steps = steps;

  uint32_t kind = 0, reg = 0, pc = st.pc, addr = 0, expected = 0, actual = 0;
  // The causes are tested from the most direct to the most derived: once an instruction was
  // unsupported or an access differed, the final registers would differ too and say nothing new.
  if (unsupported) {
    kind = 11, pc = unsupported_pc;
  } else if (s_ls.mismatch) {
    kind = func_kind_of_mismatch(), pc = s_ls.m_pc, addr = s_ls.m_addr, expected = s_ls.m_exp, actual = s_ls.m_act;
  } else if (s_ls.replay_done) {
    kind = 8;
  } else if (stop != ReplayStop::kReached) {
    // The step limit was reached before the end address with the whole trace used.
    kind = 10;
  } else if (s_ls.idx != s_ls.n) {
    kind = 9;
  } else if ((st.pc & kPhysMask) != (final_pc & kPhysMask)) {
    kind = 4, expected = st.pc, actual = final_pc;
  } else {
    // Starts at 1 because r0 is fixed at zero on this CPU. The loop ends at the first difference,
    // so only the lowest differing register is reported.
    for (uint32_t k = 1; k < 32 && !kind; k++)
      if (st.r[k] != ctx->r[k]) kind = 1, reg = k, expected = st.r[k], actual = ctx->r[k];
    if (!kind && st.hi != ctx->hi) kind = 2, expected = st.hi, actual = ctx->hi;
    if (!kind && st.lo != ctx->lo) kind = 3, expected = st.lo, actual = ctx->lo;
  }
  // A matching run leaves the stored divergence alone.
  if (!kind) return;
  Divergence& d = s_fn.div;
  d = {1, kind, frame, entry, pc, addr, expected, actual, reg, {}, 0, 0};
  copy_div_trace(d);
}

// ===========================================================================
// [JSON]
// ===========================================================================

namespace {

// Appends to a fixed buffer; never writes past it and keeps it terminated.
struct Out {
  char* buf;
  int32_t size;
  int32_t len;
  int32_t room() const { return size - len; }
  void add(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    if (len >= size - 1) return;
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(buf + len, (size_t)(size - len), fmt, ap);
    va_end(ap);
    if (n < 0) return;
    // vsnprintf returns the length it wanted, not what it wrote. With size 100 and len 90, a
    // result of 15 means the text was cut, and len becomes 99, the position of the terminator.
    len = n < size - len ? len + n : size - 1;
  }
};

// Indexed by the kind number, so the order has to agree with block_kind_of_mismatch and the 7 set
// in check_previous_block.
const char* const kBlockKinds[] = {"none",      "reg",        "hi",         "lo",
                                   "write-val", "read-addr",  "write-addr", "trace-exhausted",
                                   "compiled-extra-ops", "path-cap"};
// Indexed by the kind numbers that lsf_replay_and_compare assigns; a new kind needs a name here
// and a wider bound in ls_get_func_json.
const char* const kFuncKinds[] = {"none",      "gpr",        "hi",         "lo",
                                  "pc",        "write-val",  "read-addr",  "write-addr",
                                  "trace-exhausted", "trace-leftover", "path-cap", "unsupported"};

// Items look like W4:80010000=00000001: direction, width in bytes, address and value. This also
// closes the enclosing object, so it has to be the last call of a report.
void trace_items(Out& o, const Divergence& d) {
  o.add("\"trace\":[");
  for (uint32_t i = 0; i < d.trace_n; i++) {
    // Stops while there is still space for a whole item and the closing brackets, so a small
    // buffer shortens the list and does not cut it in the middle.
    if (o.room() < 48) break;
    const LsTraceRecord& r = d.trace[i];
    o.add("%s\"%c%u:%08X=%08X\"", i ? "," : "", r.kind ? 'W' : 'R', (unsigned)r.width, r.address, r.value);
  }
  o.add("]}");
}

// Opens the object and ends with a comma, so the caller must add at least one more member.
void head(Out& o, const Divergence& d, const char* kind, const char* place) {
  o.add("{\"found\":%u,\"kind\":\"%s\",\"frame\":%u,\"%s\":\"0x%08X\",\"pc\":\"0x%08X\",\"addr\":\"0x%08X\","
        "\"interp_expected\":\"0x%08X\",\"compiled_actual\":\"0x%08X\",\"reg\":%u,",
        d.found, kind, d.frame, place, d.block, d.pc, d.addr, d.expected, d.actual, d.reg);
}

int32_t json_begin(char* buf, int32_t size) {
  if (!buf || size <= 0) return 0;
  buf[0] = '\0';
  return 1;
}

}  // namespace

extern "C" int32_t ls_get_diverge_json(char* buf, int32_t size) {
  if (!json_begin(buf, size)) return 0;
  Out o{buf, size, 0};
  const Divergence& d = s_blk.div;
  head(o, d, kBlockKinds[d.kind < 10 ? d.kind : 0], "block");
  o.add("\"blocks_checked\":%" PRIu64 ",\"window\":[%d,%d],\"div_idx\":%u,", s_blk.blocks_checked, s_blk.lo,
        s_blk.hi, d.idx);
  trace_items(o, d);
  return o.len;
}

extern "C" int32_t ls_get_func_json(char* buf, int32_t size) {
  if (!json_begin(buf, size)) return 0;
  Out o{buf, size, 0};
  const Divergence& d = s_fn.div;
  head(o, d, kFuncKinds[d.kind < 12 ? d.kind : 0], "entry");
  o.add("\"segments_checked\":%" PRIu64 ",\"skipped_irq\":%" PRIu64 ",\"skipped_overflow\":%" PRIu64
        ",\"skipped_unhandled\":%" PRIu64 ",\"skipped_conflict\":%" PRIu64 ",\"skipped_disabled\":%" PRIu64
        ",\"window\":[%d,%d],\"trace_ops\":%" PRIu64 ",\"replay_ops\":%" PRIu64 ",\"steps\":%" PRIu64
        ",\"div_idx\":%u,",
        s_fn.segments_checked, s_fn.skipped_irq, s_fn.skipped_overflow, s_fn.skipped_unhandled,
        s_fn.skipped_conflict, s_fn.skipped_disabled, s_fn.lo, s_fn.hi, s_fn.trace_ops, s_fn.replay_ops, s_fn.steps,
        d.idx);
  trace_items(o, d);
  return o.len;
}

// Forgets the findings and counters, which lets a verifier stopped by a divergence run again. The
// frame windows and the record-only settings stay.
extern "C" void ls_clear(void) {
  s_blk.div = {};
  s_blk.blocks_checked = 0;
  s_blk.prev_valid = false;
  s_fn.div = {};
  s_fn.segments_checked = s_fn.skipped_irq = s_fn.skipped_overflow = s_fn.skipped_unhandled = 0;
  s_fn.skipped_conflict = s_fn.skipped_disabled = 0;
  s_fn.trace_ops = s_fn.replay_ops = s_fn.steps = 0;
  s_fn.active = s_fn.recording = 0;
}

// ===========================================================================
// [XPROBE]
// ===========================================================================

namespace {

constexpr uint32_t kWatchMax = 32;
constexpr uint32_t kSummary = 512;
constexpr uint32_t kDetail = 16384;
constexpr uint32_t kA954 = 0x8001A954u;
constexpr uint8_t kOpRes = 6;
const char* const kOpNames[] = {"JAL", "JALR", "JR", "J", "DD", "BR", "RES"};

struct XSummary {
  uint32_t frame, crossings, a954, depth_max, stk_kb;
  uint64_t cycles;
};
struct XDetail {
  uint32_t frame;
  uint64_t cycle;
  uint32_t source, target, reg, r29, r31, stk_kb, istat, imask;
  uint16_t depth;
  uint8_t op, site;
};

// Holds the open frame's running totals in the xf_ fields, a ring of per-frame summaries and a
// ring of single crossings. The sequence numbers only grow; their remainder by the ring size gives
// the slot.
struct XProbe {
  uint32_t watch[kWatchMax];
  uint32_t watch_n;
  bool watch_set;  // the list was set (by text or the environment)
  int32_t frame_trip, stk_kb, warmup;
  bool thresholds_read;
  bool tripped;
  int32_t trip_frame;
  // -1 means no frame is open; 64 bits leave room for it beside each possible 32-bit frame number.
  int64_t xf_frame = -1;
  uint32_t xf_crossings, xf_a954, xf_depth_max, xf_stk_max_kb;
  uint64_t xf_cyc_start;
  int64_t first_depth_frame = -1;
  uint64_t first_depth_cycle;
  XSummary sum[kSummary];
  uint64_t sum_seq;
  XDetail* det;  // allocated at the first record
  uint64_t det_seq;
  uint64_t frame_first_det;  // detail sequence of the open frame's first record
  uintptr_t stack_base;
};

XProbe s_xp;

// Numbers (decimal, hex after "0x", octal after a leading 0) separated by
// tabs, spaces, commas or semicolons; at most 32, masked to bits 0..28.
void parse_watch(const char* text) {
  // Replaces the whole list. For example "0x8001A954, 070" gives 0x0001A954 and 56.
  s_xp.watch_n = 0;
  // Set even for an empty text, so an intentionally empty list is not replaced by the
  // environment's at the next call.
  s_xp.watch_set = true;
  const char* p = text ? text : "";
  while (*p) {
    while (*p == ' ' || *p == '\t' || *p == ',' || *p == ';') p++;
    if (!*p) break;
    char* end = nullptr;
    const unsigned long v = std::strtoul(p, &end, 0);
    // No number starts here, so the word is skipped up to the next separator; without that the
    // loop would not advance.
    if (end == p) {
      while (*p && *p != ' ' && *p != '\t' && *p != ',' && *p != ';') p++;
      continue;
    }
    p = end;
    if (s_xp.watch_n < kWatchMax) s_xp.watch[s_xp.watch_n++] = (uint32_t)v & kPhysMask;
  }
}

bool watched(uint32_t target) {
  const uint32_t phys = target & kPhysMask;
  for (uint32_t i = 0; i < s_xp.watch_n; i++)
    if (s_xp.watch[i] == phys) return true;
  return false;
}

int32_t env_int(const char* name, int32_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? (int32_t)std::strtol(v, nullptr, 0) : fallback;
}

// Estimates stack use from the address of a local variable, as the stack grows downwards from
// base. A fiber reports its upper bound; without one, the highest address seen so far stands in,
// so the first such call yields 0. Results round down: 5000 bytes give 4.
uint32_t host_stack_kb() {
  char here;
  const uintptr_t sp = (uintptr_t)&here;
  void* lo = nullptr;
  void* hi = nullptr;
  plat_fiber_stack_bounds(plat_fiber_current(), &lo, &hi);
  uintptr_t base = hi ? (uintptr_t)hi : s_xp.stack_base;
  if (!hi && sp > s_xp.stack_base) s_xp.stack_base = base = sp;  // the deepest base seen on the main stack
  return base > sp ? (uint32_t)((base - sp) / 1024) : 0;
}

// Moves the open frame's totals into the summary ring. It does not mark the frame closed, so the
// caller must change xf_frame or the same frame would be added twice.
void close_frame() {
  if (s_xp.xf_frame < 0) return;
  XSummary& s = s_xp.sum[s_xp.sum_seq % kSummary];
  s = {(uint32_t)s_xp.xf_frame, s_xp.xf_crossings, s_xp.xf_a954, s_xp.xf_depth_max, s_xp.xf_stk_max_kb,
       psx_get_cycle_count() - s_xp.xf_cyc_start};
  s_xp.sum_seq++;
}

}  // namespace

extern "C" void dirty_ram_xprobe_arm(int32_t frame_trip, int32_t stk_kb, int32_t warmup) {
  s_xp.frame_trip = frame_trip;
  s_xp.stk_kb = stk_kb;
  s_xp.warmup = warmup;
  // Values set here win over the environment, which is read only if no thresholds have been set by
  // the first watched call.
  s_xp.thresholds_read = true;
  s_xp.tripped = false;
}
extern "C" void dirty_ram_xprobe_watch_set(const char* text) { parse_watch(text); }
extern "C" int32_t dirty_ram_xprobe_watch_get(int32_t index, uint32_t* pc) {
  if (index < 0 || (uint32_t)index >= s_xp.watch_n) return 0;
  if (pc) *pc = s_xp.watch[index];
  return 1;
}
extern "C" int32_t dirty_ram_xprobe_watch_count(void) { return (int32_t)s_xp.watch_n; }

// Records one crossing to a watched address and returns 1, or returns 0 for other targets. Frames
// are closed lazily, when a watched call arrives in a different frame, so frames without such
// calls get no summary.
extern "C" int32_t dirty_ram_xprobe_call_note(CPUState* ctx, uint32_t target, uint32_t source, int32_t direction) {
  if (!s_xp.watch_set) parse_watch(std::getenv("PSX_XPROBE_WATCH"));
  if (!watched(target)) return 0;
  if (!s_xp.thresholds_read) {
    s_xp.thresholds_read = true;
    s_xp.frame_trip = env_int("PSX_XPROBE_FRAME_TRIP", 0);
    s_xp.stk_kb = env_int("PSX_XPROBE_STK_KB", 0);
    s_xp.warmup = env_int("PSX_XPROBE_WARMUP", 0);
  }
  const uint32_t frame = parity_host_frame();
  if (s_xp.xf_frame != (int64_t)frame) {
    close_frame();
    s_xp.xf_frame = frame;
    s_xp.xf_crossings = s_xp.xf_a954 = s_xp.xf_depth_max = s_xp.xf_stk_max_kb = 0;
    s_xp.xf_cyc_start = psx_get_cycle_count();
    s_xp.frame_first_det = s_xp.det_seq;
    // The depth count starts again with each newly opened frame, so an imbalance left by an
    // earlier frame is not carried over.
    g_mixed_depth = 0;
  }
  s_xp.xf_crossings++;
  if ((target & kPhysMask) == (kA954 & kPhysMask)) s_xp.xf_a954++;
  const uint32_t depth = g_mixed_depth > 0 ? (uint32_t)g_mixed_depth : 0;
  if (depth > s_xp.xf_depth_max) s_xp.xf_depth_max = depth;
  if (depth && s_xp.first_depth_frame < 0) {
    s_xp.first_depth_frame = frame;
    s_xp.first_depth_cycle = psx_get_cycle_count();
  }
  const uint32_t stk = host_stack_kb();
  if (stk > s_xp.xf_stk_max_kb) s_xp.xf_stk_max_kb = stk;
  // Allocated on first use, so an unused probe costs no memory. If the allocation fails, the
  // totals and the trip below still work and only the details are lost.
  if (!s_xp.det) s_xp.det = static_cast<XDetail*>(std::calloc(kDetail, sizeof(XDetail)));
  if (s_xp.det) {
    XDetail& d = s_xp.det[s_xp.det_seq % kDetail];
    // A nonzero direction stores r2, the return value by MIPS convention; zero stores r4, the
    // first argument.
    d = {frame, psx_get_cycle_count(), source, target, ctx ? (direction ? ctx->r[2] : ctx->r[4]) : 0,
         ctx ? ctx->r[29] : 0, ctx ? ctx->r[31] : 0, stk, i_stat, i_mask,
         (uint16_t)(depth > 0xFFFF ? 0xFFFF : depth), kOpRes, (uint8_t)(direction + 20)};
    s_xp.det_seq++;
  }
  // Frames up to and including warmup never trip.
  if (!s_xp.tripped && (int64_t)frame > s_xp.warmup) {
    // A threshold of zero or less is off, and the limit itself is still allowed: with 8, the ninth
    // crossing in a frame trips.
    const bool crossings = s_xp.frame_trip > 0 && (uint32_t)s_xp.frame_trip < s_xp.xf_crossings;
    const bool stack = s_xp.stk_kb > 0 && (uint32_t)s_xp.stk_kb < stk;
    if (crossings || stack) {
      // The trip is noted before halting, so the report already shows it and a second halt for the
      // same cause is avoided.
      s_xp.tripped = true;
      s_xp.trip_frame = (int32_t)frame;
      psx_fatal_halt(
          "xprobe: interp<->compiled boundary onset trip (per-frame crossings/host-stack over armed threshold "
          "\xE2\x80\x94 see xprobe rings)");
    }
  }
  return 1;
}

extern "C" int32_t dirty_ram_xprobe_json(char* buf, int32_t size) {
  if (!json_begin(buf, size)) return 0;
  // The open frame is closed so its totals appear in the report. If more watched calls follow in
  // that frame, they start from zero and give it a second summary row.
  close_frame();
  if (s_xp.xf_frame >= 0) s_xp.xf_frame = -1;  // closed into the summary: a later note opens it again
  Out o{buf, size, 0};
  o.add("{\"tripped\":%d,\"trip_frame\":%d,\"mixed_depth_now\":%d,\"first_depth_frame\":%" PRId64
        ",\"first_depth_cycle\":%" PRIu64 ",\"frame_trip\":%d,\"stk_kb_trip\":%d,\"warmup\":%d,\"watched\":[",
        s_xp.tripped ? 1 : 0, s_xp.trip_frame, g_mixed_depth, s_xp.first_depth_frame, s_xp.first_depth_cycle,
        s_xp.frame_trip, s_xp.stk_kb, s_xp.warmup);
  const uint64_t kept = s_xp.det_seq < kDetail ? s_xp.det_seq : kDetail;
  // Sequence number of the oldest record still in the ring: after 20000 records 16384 are left,
  // starting at 3616.
  const uint64_t first = s_xp.det_seq - kept;
  bool any = false;
  // The room test leaves space for a full item, so when the buffer runs short the newest records
  // are the ones omitted.
  for (uint64_t q = first; s_xp.det && q < s_xp.det_seq && o.room() >= 240; q++) {
    const XDetail& d = s_xp.det[q % kDetail];
    if (d.op != kOpRes && !watched(d.target)) continue;
    o.add("%s{\"f\":%u,\"cyc\":%" PRIu64 ",\"op\":\"%s\",\"site\":%u,\"src\":\"0x%08X\",\"tgt\":\"0x%08X\","
          "\"ds\":%u,\"sp\":\"0x%08X\",\"ra\":\"0x%08X\",\"d\":\"0x%08X\",\"stk\":%u}",
          any ? "," : "", d.frame, d.cycle, kOpNames[d.op < 7 ? d.op : 6], d.site, d.source, d.target, d.depth,
          d.r29, d.r31, d.reg, d.stk_kb);
    any = true;
  }
  o.add("],\"summary\":[");
  const uint64_t skept = s_xp.sum_seq < kSummary ? s_xp.sum_seq : kSummary;
  for (uint64_t q = s_xp.sum_seq - skept, i = 0; q < s_xp.sum_seq && o.room() >= 160; q++, i++) {
    const XSummary& s = s_xp.sum[q % kSummary];
    o.add("%s{\"f\":%u,\"x\":%u,\"a954\":%u,\"depth\":%u,\"stk\":%u,\"cyc\":%" PRIu64 "}", i ? "," : "", s.frame,
          s.crossings, s.a954, s.depth_max, s.stk_kb, s.cycles);
  }
  o.add("],\"detail\":[");
  // Shows the latest frame's records with up to 24 earlier ones for context. If the frame began at
  // 100 the list starts at 76, unless the ring no longer reaches back that far.
  const uint64_t from = s_xp.frame_first_det > first + 24 ? s_xp.frame_first_det - 24 : first;
  for (uint64_t q = from, i = 0; s_xp.det && q < s_xp.det_seq && o.room() >= 240; q++, i++) {
    const XDetail& d = s_xp.det[q % kDetail];
    o.add("%s{\"f\":%u,\"cyc\":%" PRIu64 ",\"op\":\"%s\",\"site\":%u,\"src\":\"0x%08X\",\"tgt\":\"0x%08X\","
          "\"ds\":%u,\"sp\":\"0x%08X\",\"ra\":\"0x%08X\",\"d\":\"0x%08X\",\"stk\":%u,\"ist\":\"0x%08X\","
          "\"imk\":\"0x%08X\"}",
          i ? "," : "", d.frame, d.cycle, kOpNames[d.op < 7 ? d.op : 6], d.site, d.source, d.target, d.depth, d.r29,
          d.r31, d.reg, d.stk_kb, d.istat, d.imask);
  }
  o.add("]}");
  return o.len;
}

// ===========================================================================
// [CALLRET]
// ===========================================================================

namespace {

constexpr uint32_t kCallretRing = CALLRET_RING_RECORDS;
constexpr uint32_t kCallretNest = 64;
// Stands for a call outside the window; callret_end ignores it, so callers can pass any result of
// callret_begin on untested.
constexpr uint32_t kNotRecorded = 0xFFFFFFFFu;

// 24 words: cycle (2), frame, call-site PC, target, r29 r31 r16 r19 at the
// call, outcome, PC r31 r29 r16 r19 r2 after, bail, RFE-escape pending,
// escape reason, in-exception, static dispatches, interpreted runs, freeze
// value (growth at the return), the current function at the return.
struct CallretState {
  // Remembers the open calls, because the end hook receives only the outcome and must find the
  // record and the context itself.
  struct Open {
    uint32_t index;
    CPUState* ctx;
  } nest[kCallretNest];
  uint32_t depth;
};

CallretState s_cr = {};

// Only the dispatch count is used; the other variables exist to receive the remaining outputs.
uint32_t freeze_value() {
  uint64_t total = 0, cooldown = 0, entries = 0, reentry = 0;
  int32_t dispatches = 0;
  uint8_t in_exc = 0;
  psx_get_freeze_diag(&total, &dispatches, &in_exc, &cooldown, &entries, &reentry);
  return (uint32_t)dispatches;
}

}  // namespace

extern "C" void callret_set_window(uint32_t lo, uint32_t hi) {
  g_callret_lo = lo;
  g_callret_hi = hi;
}
// The window is half open, so equal bounds, including the initial 0,0, mean off.
extern "C" bool callret_armed(void) { return g_callret_lo < g_callret_hi; }

extern "C" uint32_t callret_begin(CPUState* ctx, uint32_t pc, uint32_t target) {
  // The window selects by the address of the call, not by its target, and compares it unmasked, so
  // the bounds must use the same address form as the PC.
  if (!callret_armed() || pc < g_callret_lo || pc >= g_callret_hi) return kNotRecorded;
  const uint32_t index = (uint32_t)(g_callret_seq++ % kCallretRing);
  uint32_t* w = g_callret_ring[index];
  // Clears what an older call left in this slot, so a call that has not returned yet shows zeros
  // in its result words.
  std::memset(w, 0, sizeof g_callret_ring[index]);
  const uint64_t cyc = psx_get_cycle_count();
  w[0] = (uint32_t)cyc;
  w[1] = (uint32_t)(cyc >> 32);
  w[2] = parity_host_frame();
  w[3] = pc;
  w[4] = target;
  // Counter values at the call are parked in words 20 to 22 and turned into growth at the return.
  w[5] = ctx->r[29], w[6] = ctx->r[31], w[7] = ctx->r[16], w[8] = ctx->r[19];
  w[20] = (uint32_t)g_dispatch_static_hits;
  w[21] = (uint32_t)g_dirty_ram_blocks_run;
  w[22] = freeze_value();
  return index;
}

extern "C" void callret_end(uint32_t index, CPUState* ctx, uint32_t outcome) {
  if (index == kNotRecorded || index >= kCallretRing) return;
  uint32_t* w = g_callret_ring[index];
  w[9] = outcome;
  w[10] = ctx->pc, w[11] = ctx->r[31], w[12] = ctx->r[29], w[13] = ctx->r[16], w[14] = ctx->r[19];
  w[15] = ctx->r[2];
  w[16] = (uint32_t)g_psx_call_bail;
  w[17] = (uint32_t)g_rfe_escape_pending;
  w[18] = g_exc_escape_reason;
  w[19] = in_exception;
  // Unsigned subtraction stays right when the low 32 bits wrap: from 0xFFFFFFFE to 3 gives 5.
  w[20] = (uint32_t)g_dispatch_static_hits - w[20];
  w[21] = (uint32_t)g_dirty_ram_blocks_run - w[21];
  w[22] = freeze_value() - w[22];
  w[23] = g_debug_current_func_addr;
}

extern "C" void callret_hook_begin(CPUState* ctx, uint32_t pc, uint32_t target) {
  const uint32_t index = callret_begin(ctx, pc, target);
  // Calls outside the window are pushed too, so each end meets its own begin. Beyond 64 levels
  // only the depth is counted.
  if (s_cr.depth < kCallretNest) s_cr.nest[s_cr.depth] = {index, ctx};
  s_cr.depth++;
}

extern "C" void callret_hook_end(uint32_t outcome) {
  if (s_cr.depth == 0) return;
  // Lowered first, so depth is now the index of the call that is ending. The 65th nested call
  // comes out as 64, was never stored and is passed over.
  s_cr.depth--;
  if (s_cr.depth < kCallretNest) callret_end(s_cr.nest[s_cr.depth].index, s_cr.nest[s_cr.depth].ctx, outcome);
}

// ===========================================================================
// [SITES]
// ===========================================================================

namespace {

constexpr uint32_t kSiteHistory = 32;

struct SiteRing {
  struct Item {
    uint32_t frame, count;
    uint64_t cycle;
  } hist[kSiteHistory];
  uint64_t seq;
  uint32_t cur_count;
  int64_t cur_frame = -1;
  uint32_t max_per_frame;
};

SiteRing s_sites[3];
const char* const kSiteNames[3] = {"reentry_interp_8001A954", "dispatch_8001A954", "dispatch_80046264"};

// Counts hits per frame. A frame enters the history only when a hit arrives in a different frame,
// so its cycle stamp is that later moment and max_per_frame leaves out the frame still being
// counted.
void site_count(SiteRing& r) {
  const uint32_t frame = parity_host_frame();
  if (r.cur_frame == (int64_t)frame) {
    r.cur_count++;
    return;
  }
  if (r.cur_frame != -1) {
    r.hist[r.seq % kSiteHistory] = {(uint32_t)r.cur_frame, r.cur_count, psx_get_cycle_count()};
    r.seq++;
    if (r.cur_count > r.max_per_frame) r.max_per_frame = r.cur_count;
  }
  r.cur_frame = frame;
  r.cur_count = 1;
}

// Before the first hit cur_frame is -1 and prints as 4294967295.
void site_json(Out& o, const char* name, const SiteRing& r) {
  o.add("  \"%s\": {\"max_per_frame\":%u,\"cur_frame\":%u,\"cur_count\":%u,\"history\":[", name, r.max_per_frame,
        (uint32_t)r.cur_frame, r.cur_count);
  const uint64_t kept = r.seq < kSiteHistory ? r.seq : kSiteHistory;
  for (uint64_t q = r.seq - kept, i = 0; q < r.seq && o.room() >= 96; q++, i++) {
    const SiteRing::Item& it = r.hist[q % kSiteHistory];
    o.add("%s{\"f\":%u,\"n\":%u,\"cyc\":%" PRIu64 "}", i ? "," : "", it.frame, it.count, it.cycle);
  }
  o.add("]},\n");
}

}  // namespace

extern "C" void dirty_ram_site_ring_note(uint32_t ring) {
  if (ring < 3) site_count(s_sites[ring]);
}

// The result is a run of three members without enclosing braces, each ending in a comma, so it is
// not a complete JSON document by itself.
extern "C" int32_t dirty_ram_re954_json(char* buf, int32_t size) {
  if (!json_begin(buf, size)) return 0;
  Out o{buf, size, 0};
  for (int i = 0; i < 3; i++) site_json(o, kSiteNames[i], s_sites[i]);
  return o.len;
}

// ===========================================================================
// [LOG]
// ===========================================================================

extern "C" void dirty_ram_log_marker(uint32_t a, uint32_t value, uint32_t b) {
  // A frozen log keeps its last record and its sequence number.
  if (fntrace_insn_log_frozen()) return;
  DirtyRamInsnLogRecord r{};
  // Incremented before use, so the first record has number 1 and 0 means nothing has been logged.
  r.seq = ++g_dirty_ram_insn_log_seq;
  r.pc = a;
  r.insn = value;
  r.frame = parity_host_frame();
  r.transferred = b - 56;
  g_dirty_ram_insn_log = r;
}

// ===========================================================================
// [RESET]
// ===========================================================================

extern "C" void exec_verify_reset(void) {
  trace_clear();
  s_ls.owner = 0;
  s_ls.shadow_saw_exception = 0;
  s_ls.cur_pc = 0;
  g_ls_mode = 0;
  g_ls_replay_active = 0;
  g_ls_dirty_observe = 0;
  // The windows are cleared here because ls_clear keeps them.
  s_blk.lo = s_blk.hi = s_blk.record_only = 0;
  s_fn.lo = s_fn.hi = s_fn.record_only = 0;
  ls_clear();
  XDetail* det = s_xp.det;
  // Restores the initializers, including the -1 frame markers. It also forgets that the watch list
  // and thresholds were read, so the environment is consulted again at the next call. The buffer
  // pointer is saved around this or it would be lost.
  s_xp = {};
  s_xp.det = det;  // kept for the next run, its contents ignored (det_seq is 0)
  s_cr = {};
  g_callret_lo = g_callret_hi = 0;
  g_callret_seq = 0;
  std::memset(g_callret_ring, 0, sizeof g_callret_ring);
  for (SiteRing& r : s_sites) r = {};
  g_dirty_ram_insn_log = {};
  g_dirty_ram_insn_log_seq = 0;
}

// Resets first and then installs the hooks, so none of them can run on state from an earlier
// session.
extern "C" void exec_verify_connect(void) {
  exec_verify_reset();
  PsxInterpHooks* h = psx_interp_hooks();
  h->verify_arm = ls_verify_arm;
  h->verify_finish = ls_verify_finish;
  h->callret_begin = callret_hook_begin;
  h->callret_end = callret_hook_end;
  h->site_ring_note = dirty_ram_site_ring_note;
  MemoryBusHooks* bus = memory_bus_hooks();
  bus->ls_read_hook = ls_read_hook;
  bus->ls_write_hook = ls_write_hook;
  // The bus gets the counter's address, not its value, so later begin and end calls take effect
  // there without another connection.
  bus->ls_suppress_record = &g_ls_suppress_record;
  psx_exec_hooks()->ls_note_exception_entry = ls_note_exception_entry;
}
