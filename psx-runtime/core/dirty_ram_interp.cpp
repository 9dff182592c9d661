// Mixed-mode execution: the dispatcher's entry for guest code that has no
// valid compiled form (code loaded or patched into RAM, RAM outside the
// translated text, text whose bytes changed).  dirty_ram_dispatch runs the
// compiled function when its text is still valid, else a native overlay,
// else the interpreter, handing control back to compiled code at the first
// call or jump into something that has a valid form.  Precise slicing runs
// compiled blocks instruction by instruction when an event falls inside.
//
// Sections: [STATE] [SWITCHES] [PUMPS] [CALLS] [RUN] [DISPATCH] [SLICE] [MISC]
//
// Interrupt checks made here may leave by a longjmp: the frames below hold
// only plain data (nothing with a destructor).
#include <cassert>
#include <cstdlib>
#include <cstring>

#include "platform/fiber.h"
#include "psx-runtime/core/fntrace.h"
#include "psx-runtime/core/guest_time.h"
#include "psx-runtime/core/interp.h"
#include "psx-runtime/core/memory_internal.h"
#include "psx-runtime/core/scheduler.h"

// ===========================================================================
// [STATE]
// ===========================================================================

extern "C" {
int32_t g_psx_precise_slice;
// Number of compiled runs entered through run_compiled and not yet finished. Zero marks an
// outermost entry, the moment when the host stack base is sampled.
int32_t g_mixed_depth;
// Set while a block is sliced. Calls met then continue in the same interpretation, and a second
// slice cannot start inside the first.
int32_t g_precise_mode;
// The PC at which the last interpreted run ended. block_record compares it with the next entry to
// tell a continuation from a fresh arrival.
uint32_t g_dirty_interp_chain_target;
// How the last dispatch_nonlocal_call ended: 11 for a bail, 12 for a callee that left a PC of its
// own, 13 when it came back to the return address.
int32_t g_nl_exit_code;
// Open-addressed by a hash of the target; a pc of zero marks a free slot.
DirtyBlockRecord g_dirty_ram_pc_table[PSX_DIRTY_PC_TABLE_SIZE];
DirtyRamBlockLogRecord g_dirty_ram_block_log;
uint64_t g_dirty_ram_block_log_seq;
DirtyRamFlowLogRecord g_dirty_ram_flow_log;
uint64_t g_dirty_ram_flow_log_seq;

uint32_t g_insn_gate_lo, g_insn_gate_hi;
uint32_t g_insn_freeze_addr, g_insn_freeze_nth = 1, g_insn_freeze_count;
uint32_t g_insn_freeze_on_target;
uint32_t g_freeze_snap_valid, g_freeze_snap_pc, g_freeze_snap_insn, g_freeze_snap_tcb;
uint32_t g_freeze_snap_gpr[32];
uint32_t g_s3_smear_lo, g_s3_smear_hi, g_s3_smear_excl;
uint32_t g_s3_smear_valid, g_s3_smear_pc, g_s3_smear_insn, g_s3_smear_old, g_s3_smear_new, g_s3_smear_tgt,
    g_s3_smear_frame;
uint32_t g_ra_load_watch;
uint32_t g_ra_load_snap_valid, g_ra_load_snap_pc, g_ra_load_snap_insn, g_ra_load_snap_before_ra,
    g_ra_load_snap_srcaddr;
uint32_t g_ra_load_snap_gpr[32];

// Besides being a statistic, the instruction count is the clock for pump gaps:
// s_interp.last_pump_insns is a past value of it.
uint64_t g_dirty_ram_insns_run, g_dirty_ram_blocks_run, g_dirty_window_dispatches;
uint64_t g_dirty_ram_guard_yields, g_dirty_ram_native_handoffs;
uint64_t g_dirty_ram_unsupported_midblock, g_dirty_pump_count, g_dirty_pump_max_gap_insns;
uint64_t g_async_rfe_fire_count, g_sentinel_reach_dirty, g_sentinel_reach_traps;
uint64_t g_slice_fired, g_slice_irq_taken, g_pczero_count;
uint32_t g_sentinel_reach_async;
uint32_t g_dirty_ram_last_unsupported_entry, g_dirty_ram_last_unsupported_entry_ra;
uint32_t g_dirty_ram_last_unsupported_entry_sp, g_dirty_ram_last_unsupported_pc;
uint32_t g_dirty_ram_last_unsupported_insn;
uint64_t g_dirty_ram_last_unsupported_insns;
const char* g_dirty_ram_last_unsupported_reason;
uint32_t g_pczero_latched, g_pczero_addr, g_pczero_ra, g_pczero_in_exc;
uint32_t g_pczero_async_rfe, g_pczero_dirty_safe;
uint32_t g_slice_last_block, g_slice_last_first_pc, g_slice_last_first_insn;
uint32_t g_slice_last_committed, g_slice_last_istat, g_slice_last_imask, g_slice_last_sr;
uint32_t g_slice_entry_deliverable, g_slice_exit_pc, g_slice_exit_reason, g_slice_exit_iter;
uint32_t g_slice_exit_dispatchable, g_slice_exit_dirty, g_slice_exit_in_text;
uint32_t g_slice_exit_want;
}

namespace {

constexpr uint32_t kPhysMask = 0x1FFFFFFFu;
// Offset of the last whole word in the 2 MiB of RAM. A fetch is allowed up to and including it.
constexpr uint32_t kLastRamWord = 0x1FFFFCu;
constexpr uint64_t kInsnGuard = 1000000;
constexpr uint64_t kPumpGap = 4096;
constexpr uint32_t kSliceIterations = 200000;
constexpr uint32_t kStatsProbe = 128;
// This game's per-frame site rings.
constexpr uint32_t kSiteRingA = 0x80046264u;
constexpr uint32_t kSiteRingB = 0x8001A954u;

// Assigning a fresh value resets it all: the switches return to -1 and are read from the
// environment again at next use, and the recursion guard can trip once more.
struct InterpState {
  uint64_t last_pump_insns = 0;  // s_last_dirty_irq_pump_insns
  int32_t entry_poll = 0;        // s_interp_entry_poll
  bool guard_tripped = false;
  // Switches: -1 until read.
  int32_t recursion_limit = -1;
  int32_t entry_poll_on = -1;
  int32_t mixed_owner = -1;
  int32_t mixed_stack_kb = -1;
  int32_t precise_always = -1;
  int32_t precise_margin = -1;
  // Highest stack address seen at an outermost entry on the thread's own
  // stack: its base, as far as this module can tell.
  uintptr_t thread_stack_base = 0;
};
InterpState s_interp;

// Compares addresses without their segment bits: 0x80010000 and 0xA0010000 differ only in bit 29,
// which the mask removes, so they count as the same place.
inline bool same_phys(uint32_t a, uint32_t b) { return ((a ^ b) & kPhysMask) == 0; }

// ===========================================================================
// [SWITCHES]
// ===========================================================================

int32_t env_number(const char* name, int32_t fallback, int32_t floor_value, int32_t floor_to) {
  // Unset or empty gives the fallback, and anything below floor_value gives floor_to. For the
  // recursion limit (256, 33, 32), "10" becomes 32 and so does text without a number, which strtol
  // reads as 0. No caller's floor lets a negative result out, so -1 can stand for "not read yet".
  const char* v = std::getenv(name);
  if (v == nullptr || *v == 0) return fallback;
  long n = std::strtol(v, nullptr, 10);
  if (n > 0x7FFFFFFF) n = 0x7FFFFFFF;
  if (n < floor_value) return floor_to;
  return (int32_t)n;
}

int32_t env_on_unless_zero(const char* name) {
  const char* v = std::getenv(name);
  // Only the first character counts: unset, empty or "1" means on, while "0" and "01" mean off.
  return (v != nullptr && v[0] == '0') ? 0 : 1;
}

int32_t env_on_if_one(const char* name) {
  const char* v = std::getenv(name);
  return (v != nullptr && v[0] == '1') ? 1 : 0;
}

int32_t recursion_limit() {
  if (s_interp.recursion_limit < 0) s_interp.recursion_limit = env_number("PSX_RECURSION_LIMIT", 256, 33, 32);
  return s_interp.recursion_limit;
}
bool entry_poll_on() {
  if (s_interp.entry_poll_on < 0) s_interp.entry_poll_on = env_on_unless_zero("PSX_DIRTY_ENTRY_POLL");
  return s_interp.entry_poll_on != 0;
}
bool mixed_owner_on() {
  if (s_interp.mixed_owner < 0) s_interp.mixed_owner = env_on_unless_zero("PSX_MIXED_OWNER");
  return s_interp.mixed_owner != 0;
}
uint64_t mixed_stack_limit() {
  if (s_interp.mixed_stack_kb < 0) s_interp.mixed_stack_kb = env_number("PSX_MIXED_STACK_KB", 700, 65, 64);
  return (uint64_t)s_interp.mixed_stack_kb * 1024u;
}
bool precise_always() {
  if (s_interp.precise_always < 0) s_interp.precise_always = env_on_if_one("PSX_PRECISE_ALWAYS");
  return s_interp.precise_always != 0;
}
uint32_t precise_margin() {
  if (s_interp.precise_margin < 0) s_interp.precise_margin = env_number("PSX_PRECISE_MARGIN", 0, 1, 0);
  return (uint32_t)s_interp.precise_margin;
}

// ===========================================================================
// [PUMPS] Interrupt checks made from interpreted code.
// ===========================================================================

void pump_at(CPUState* ctx, uint32_t p, int32_t site) {
  // Noted even when the check below is skipped, since that skip means this point has already been
  // checked. The resume PC and site number are put back afterwards, because an outer pump may
  // still be using them. The check can change ctx->pc, so callers look at it again.
  s_interp.last_pump_insns = g_dirty_ram_insns_run;
  if (psx_interrupts_checked_at_current_cycle(p)) return;
  uint32_t saved_pc = g_dirty_safe_resume_pc;
  int32_t saved_site = g_cosim_dirty_pump_site;
  g_dirty_safe_resume_pc = p;
  g_cosim_dirty_pump_site = site;
  psx_check_interrupts(ctx);
  g_dirty_safe_resume_pc = saved_pc;
  g_cosim_dirty_pump_site = saved_site;
}

// The common tail of a call return and a run boundary: pumps at ret and
// tells whether execution simply continues there.
int pump_return(CPUState* ctx, uint32_t ret, int32_t site) {
  // Returns 0 to go on at ret and 1 when the run must end with ctx->pc as it stands. A PC of zero
  // after the check is not a destination: it is replaced by ret and counted. Without that, an
  // interrupt that came back normally would look like a jump to zero.
  ctx->pc = ret;
  pump_at(ctx, ret, site);
  if (g_psx_call_bail) return 1;
  if (ctx->pc == 0 && ret != 0) {
    ctx->pc = ret;
    g_async_rfe_fire_count++;
  }
  return (same_phys(ctx->pc, ret) || ctx->pc == 0) ? 0 : 1;
}

// ===========================================================================
// [CALLS]
// ===========================================================================

uintptr_t stack_pointer() { return (uintptr_t)__builtin_frame_address(0); }

// Host stack in use on the stack this code runs on: a guest-thread fiber's
// own stack under host fibers, else the thread's.
uint64_t host_stack_in_use() {
  // The stack grows downwards, so the use is base minus current pointer. When no base is known
  // yet, or it lies below the pointer, the answer is 0 and the limit does not apply.
  uintptr_t sp = stack_pointer();
  void* lo = nullptr;
  void* hi = nullptr;
  plat_fiber_stack_bounds(plat_fiber_current(), &lo, &hi);
  uintptr_t base = hi != nullptr ? (uintptr_t)hi : s_interp.thread_stack_base;
  return base > sp ? base - sp : 0;
}

// The highest stack pointer seen off the guest-thread fibers.  The
// pointer is compared first: the fiber is asked only when it would move.
void note_thread_stack_base() {
  uintptr_t sp = stack_pointer();
  if (sp <= s_interp.thread_stack_base) return;
  void* lo = nullptr;
  void* hi = nullptr;
  plat_fiber_stack_bounds(plat_fiber_current(), &lo, &hi);
  if (hi != nullptr) return;  // on a guest-thread fiber
  s_interp.thread_stack_base = sp;
}

// Runs target as compiled code and passes on the dispatcher's answer, 0 when nothing ran. The
// verify hooks bracket the call, and the phase is 3 during it and then restored, so the
// interpreter's own phase survives the excursion.
int run_compiled(CPUState* ctx, uint32_t target) {
  PsxInterpHooks* h = psx_interp_hooks();
  g_mixed_depth++;
  if (h->verify_arm) h->verify_arm(ctx, target);
  int32_t saved_phase = g_exec_phase;
  g_exec_phase = 3;
  int ran = psx_dispatch_game_compiled(ctx, target);
  g_exec_phase = saved_phase;
  if (h->verify_finish) h->verify_finish(ctx, target);
  g_mixed_depth--;
  return ran;
}

void callret_end(uint32_t code) {
  PsxInterpHooks* h = psx_interp_hooks();
  if (h->callret_end) h->callret_end(code);
}

}  // namespace

// Returns 0 when target has no valid compiled form and the caller must find another way. A result
// of 1 does not promise that the function ran: with g_psx_call_bail set it means that the host
// stack was too deep and ctx->pc names where to resume. Callers test the flag first.
extern "C" int interp_enter_compiled(CPUState* ctx, uint32_t target) {
  PsxInterpHooks* h = psx_interp_hooks();
  if (target == kSiteRingB && h->site_ring_note) h->site_ring_note(0);
  if (!dirty_ram_text_image_registered() || !psx_game_text_native_ok(target)) return 0;
  if (mixed_owner_on() && host_stack_in_use() > mixed_stack_limit()) {
    // Unwind the compiled frames; the run loop resumes at target on a
    // fresh host stack.
    ctx->pc = target;
    g_psx_call_bail = 1;
    return 1;
  }
  return run_compiled(ctx, target);
}

extern "C" int dispatch_nonlocal_call(CPUState* ctx, uint32_t target, uint32_t return_address,
                                      uint32_t* next_pc) {
  // A PC of zero is the sign of a normal return, so it must be cleared before the call for a
  // leftover value not to pass for an exit.
  ctx->pc = 0;
  int32_t saved_phase = g_exec_phase;
  g_exec_phase = 3;
  psx_dispatch_call(ctx, target, return_address);
  g_exec_phase = saved_phase;
  // Either exit leaves ctx->pc as the callee set it, and the caller ends its run there. With
  // neither, the call has returned and interrupts are checked at the return address before
  // interpretation goes on.
  if (g_psx_call_bail) {
    g_nl_exit_code = 11;
    return 1;
  }
  if (ctx->pc != 0) {
    g_nl_exit_code = 12;
    return 1;
  }
  g_nl_exit_code = 13;
  if (pump_return(ctx, return_address, 5) != 0) return 1;
  ctx->pc = 0;
  *next_pc = return_address;
  return 0;
}

extern "C" int dirty_ram_finish_call_return(CPUState* ctx, uint32_t return_address,
                                            uint32_t* next_pc) {
  // pump_return writes the return address into ctx->pc. The earlier value is put back when the run
  // goes on, since the caller continues from next_pc and ctx->pc still carries its own meaning.
  uint32_t remembered = ctx->pc;
  if (pump_return(ctx, return_address, 5) != 0) return 1;
  ctx->pc = remembered;
  *next_pc = return_address;
  return 0;
}

// The same check at a point that is not a call return. On 0 the PC is pc exactly, even if the
// check left another segment's address for the same place.
extern "C" int dirty_ram_pump_boundary(CPUState* ctx, uint32_t pc, int32_t site) {
  if (pump_return(ctx, pc, site) != 0) return 1;
  ctx->pc = pc;
  return 0;
}

// Tells a compiled or interpreted caller whether its callee really came back to it. Returns 0 to
// go on and 1 to unwind one more host frame.
extern "C" int psx_call_contract(CPUState* ctx, uint32_t expected_return, uint32_t expected_sp) {
  if (!g_psx_call_bail) {
    // A callee that changed the stack or the return address, as a guest thread switch or longjmp
    // does, has not returned here. The bail flag then makes the host frames unwind, with the PC at
    // the place the guest really went to.
    if (ctx->r[29] == expected_sp && same_phys(ctx->r[31], expected_return)) return 0;
    g_psx_call_bail = 1;
    g_psx_bail_first++;
    psx_bail_record(expected_return, expected_sp, ctx->r[31], ctx->r[29]);
    ctx->pc = ctx->r[31];
    return 1;
  }
  // During a bail, the frame that expected exactly this address and stack pointer is the one the
  // guest returned to. It clears the flag and goes on; frames that do not match keep unwinding.
  if (same_phys(ctx->pc, expected_return) && ctx->r[29] == expected_sp) {
    g_psx_bail_resolved++;
    g_psx_call_bail = 0;
    ctx->pc = 0;
    return 0;
  }
  return 1;
}

// Tries compiled code, then a native overlay, then interpretation. Returns 0 when the callee is
// done and the run goes on at next_pc, and 1 when ctx->pc, or a bail, decides what comes next.
extern "C" int dirty_ram_interp_call(CPUState* ctx, uint32_t pc, uint32_t target, uint32_t link_reg,
                                     int is_jalr, uint32_t* next_pc) {
  PsxInterpHooks* h = psx_interp_hooks();
  const uint32_t sp = ctx->r[29];
  // The instruction after the call is its delay slot, so a call at 0x80010000 returns to
  // 0x80010008.
  const uint32_t ret = pc + 8;
  if (is_jalr && h->callret_begin) h->callret_begin(ctx, pc, target);

  // 1. Replays and precise slices interpret the callee in the same run.
  if (g_ls_replay_active || g_precise_mode) {
    // Staying in one run keeps instruction-by-instruction control; a compiled callee would run
    // past the point being watched.
    ctx->pc = target;
    if (is_jalr) callret_end(1);
    return 1;
  }

  // 2. Compiled code or a native overlay.
  ctx->pc = 0;
  int native = 0;
  int ran = interp_enter_compiled(ctx, target);
  if (!ran) {
    // Cleared again so that whatever the refused attempt left cannot be taken for an exit of the
    // overlay.
    ctx->pc = 0;
    ran = h->overlay_loader_call_native ? h->overlay_loader_call_native(ctx, target) : 0;
    // Shifts the reported end codes for overlays: 2 to 5 are compiled endings and 7 to 10 the same
    // endings in an overlay. A finished call whose pump then left adds 256, so an overlay gives 5
    // + 5 + 256 = 266.
    native = ran ? 5 : 0;
  }
  if (ran) {
    if (g_psx_call_bail) {
      if (is_jalr) callret_end(2 + native);
      return 1;
    }
    if (ctx->pc != 0) {
      if (is_jalr) callret_end(3 + native);
      return 1;
    }
    // With a link register other than 31, the return address is not in r31. The contract test
    // compares r31 and would report a broken return, so it is passed over.
    if (is_jalr && link_reg >= 1 && link_reg <= 30) {
      int r = dirty_ram_finish_call_return(ctx, ret, next_pc);
      callret_end((uint32_t)(5 + native + 256 * r));
      return r;
    }
    if (psx_call_contract(ctx, ret, sp) != 0) {
      if (is_jalr) callret_end(4 + native);
      return 1;
    }
    int r = dirty_ram_finish_call_return(ctx, ret, next_pc);
    if (is_jalr) callret_end((uint32_t)(5 + native + 256 * r));
    return r;
  }

  // 3. No valid form: interpret in the same run, or call through the
  //    dispatcher.
  const uint32_t p = target & 0x1FFFFFFCu;
  if (!is_jalr) {
    // The callee joins the current run only if it lies in dirty RAM above the first 64 KiB and its
    // first word looks like an instruction. Returning 1 with ctx->pc at target makes interpret_run
    // treat it as a jump. Anything else goes through the dispatcher.
    if (p >= 0x10000u && p <= kLastRamWord && dirty_ram_is_dirty(p) &&
        dirty_ram_word_looks_decodable(fetch_word(p))) {
      if (h->text_xlate_on_call) h->text_xlate_on_call(ctx, target);
      ctx->pc = target;
      return 1;
    }
    return dispatch_nonlocal_call(ctx, target, ret, next_pc);
  }
  if (p < 0x10000u || p > kLastRamWord || !dirty_ram_is_dirty(p)) {
    int r = dispatch_nonlocal_call(ctx, target, ret, next_pc);
    // Codes 11 and 12 are passed on as they are. For 13 the 256 is added when the interrupt check
    // led elsewhere, giving 269.
    callret_end((uint32_t)g_nl_exit_code + ((g_nl_exit_code == 13 && (r & 1)) ? 256u : 0u));
    return r;
  }
  if (h->text_xlate_on_call) h->text_xlate_on_call(ctx, target);
  ctx->pc = target;
  callret_end(14);
  return 1;
}

// ===========================================================================
// [RUN]
// ===========================================================================

namespace {

DirtyBlockRecord* block_record(uint32_t target) {
  const uint32_t phys = target & kPhysMask;
  DirtyBlockRecord* rec = nullptr;
  // Probing stops after 128 slots. If none of them is free or matches, the result is null and the
  // run goes without a record, so callers test the pointer.
  uint32_t h = target * 227761u;
  for (uint32_t k = 0; k < kStatsProbe; k++) {
    DirtyBlockRecord* slot = &g_dirty_ram_pc_table[(h + k) % PSX_DIRTY_PC_TABLE_SIZE];
    if (slot->pc == phys) {
      rec = slot;
      break;
    }
    if (slot->pc == 0) {
      slot->pc = phys;
      rec = slot;
      break;
    }
  }
  // One bit per instruction word: a 32-bit entry covers 128 bytes. Offset 0x10084 sets bit 1 of
  // entry 0x201.
  if (phys < PSX_RAM_SIZE)
    g_dirty_ram_dispatch_pc_bitmap[phys >> 7] |= 1u << ((target >> 2) & 31);
  if (rec != nullptr) {
    rec->entries++;
    // An entry elsewhere than where the last run ended came from outside the interpreter's own
    // chain. The target is then cleared so that it can match one entry at most.
    if (target != g_dirty_interp_chain_target) rec->unchained++;
  }
  g_dirty_interp_chain_target = 0;
  return rec;
}

// Bookkeeping of a run that ends with the PC in ctx as its continuation.
void end_run(CPUState* ctx, DirtyBlockRecord* rec, uint64_t insns) {
  g_dirty_ram_blocks_run++;
  if (rec) rec->insns += insns;
  g_dirty_interp_chain_target = ctx->pc;
  // A load still waiting in its delay slot is completed here, because the code that runs next does
  // not know of it and would read the old register value.
  exec_ld_pending_retire(ctx);
}

enum RunResult { kRunNotHandled = 0, kRunHandled = 1 };

inline bool is_mtc0_sr_cause(uint32_t insn) {
  // Matches moves to coprocessor 0 registers 12 (SR) and 13 (Cause). For 0x40846000 the fields are
  // opcode 0x10, rs 4 and rd 12, so it matches.
  uint32_t rs = (insn >> 21) & 31, rd = (insn >> 11) & 31;
  return (insn >> 26) == 0x10 && (rs == 4 || rs == 6) && (rd == 12 || rd == 13);
}

// The interpreted run from target.  Never fetches outside the 2 MiB RAM: a
// PC there ends the run (or, as the first instruction, is not handled).
RunResult interpret_run(CPUState* ctx, uint32_t target, uint32_t ret, DirtyBlockRecord* rec,
                        bool in_text) {
  // Each pass executes one instruction and then picks where to go. After a transfer the new PC is
  // in ctx->pc, otherwise in next. Both ways look first for native code to hand over to, then
  // leave if the address is no longer in dirty RAM. kRunNotHandled is possible only for the first
  // instruction, before anything has been counted.
  PsxInterpHooks* h = psx_interp_hooks();
  uint32_t pc = target;
  uint64_t i = 0;
  uint32_t page = (target & kPhysMask) >> 12;
  // Spares the dirty test while execution stays on one 4 KiB page; it is asked again after a step
  // onto another page.
  bool page_dirty = dirty_ram_is_dirty(target & kPhysMask);
  // A run entered in the first 64 KiB ends at its first transfer, so the dispatcher chooses again
  // for each jump made there.
  const bool entry_in_kernel = (target & kPhysMask) < 0x10000u;

  for (;;) {
    const uint32_t phys = pc & kPhysMask;
    if (phys > kLastRamWord) {
      if (i == 0) return kRunNotHandled;
      ctx->pc = pc;
      end_run(ctx, rec, i);
      return kRunHandled;
    }
    const uint32_t word = fetch_word(phys);
    uint32_t next = pc + 4;
    const int transfer = exec_one_fetched(ctx, pc, word, &next);

    if (g_unsupported_seen) {
      // Nothing has been executed yet, so the dispatcher can still refuse the target. Later on,
      // registers and memory have changed and the run must count as handled.
      if (i == 0) return kRunNotHandled;
      g_dirty_ram_unsupported_midblock++;
      g_dirty_ram_last_unsupported_entry = target;
      g_dirty_ram_last_unsupported_entry_ra = ctx->r[31];
      g_dirty_ram_last_unsupported_entry_sp = ctx->r[29];
      g_dirty_ram_last_unsupported_insns = i;
      g_dirty_ram_last_unsupported_pc = g_unsupported_pc;
      g_dirty_ram_last_unsupported_insn = g_unsupported_insn;
      g_dirty_ram_last_unsupported_reason = g_unsupported_reason;
      // The rest of the function is abandoned; its caller goes on as if it
      // had returned.
      ctx->pc = 0;
      exec_ld_pending_retire(ctx);
      return kRunHandled;
    }
    g_dirty_ram_insns_run++;
    i++;

    // Writing SR or Cause can itself make a software interrupt due: bits 8 and 9 set in both, with
    // bit 0 of SR enabling. It is taken at once, with the following instruction as the resume
    // address, and not left for the next pump.
    if (!transfer && is_mtc0_sr_cause(word) &&
        (ctx->cop0[12] & ctx->cop0[13] & 0x300u) != 0 && (ctx->cop0[12] & 1u) != 0) {
      uint32_t saved = g_dirty_safe_resume_pc;
      uint32_t resume = next ? next : pc + 4;
      ctx->pc = resume;
      g_dirty_safe_resume_pc = resume;
      exec_ld_pending_retire(ctx);
      psx_check_interrupts(ctx);
      g_dirty_safe_resume_pc = saved;
    }

    if (transfer) {
      if (g_psx_call_bail) {
        end_run(ctx, rec, i);
        return kRunHandled;
      }
      if (g_rfe_escape_pending) psx_rfe_escape_check(ctx);
      const uint32_t p = ctx->pc;
      if (p != 0) {
        // Interrupts are checked after each transfer with a nonzero target, so a guest loop
        // waiting for an interrupt cannot keep it out.
        pump_at(ctx, p, 1);
        if (g_psx_call_bail) {
          end_run(ctx, rec, i);
          return kRunHandled;
        }
        if (ctx->pc == 0) {
          ctx->pc = p;
          g_async_rfe_fire_count++;
        }
        // The check sent the guest elsewhere, for instance to another thread. That PC belongs to
        // the dispatcher, not to this run.
        if (!same_phys(ctx->pc, p)) {
          end_run(ctx, rec, i);
          return kRunHandled;
        }
      }
      const uint32_t pp = p & kPhysMask;
      // The run stops where something else is in charge: its caller at ret, a finished function at
      // zero, the first 64 KiB, addresses outside RAM, and clean pages whose code the dispatcher
      // must look up.
      if (entry_in_kernel || p == 0 || p == ret || pp < 0x10000u || pp > kLastRamWord ||
          !dirty_ram_is_dirty(pp)) {
        end_run(ctx, rec, i);
        return kRunHandled;
      }
      if (h->overlay_loader_is_candidate && h->overlay_loader_dispatch &&
          h->overlay_loader_is_candidate(pp) && h->overlay_loader_dispatch(ctx, p)) {
        g_dirty_ram_native_handoffs++;
        end_run(ctx, rec, i);
        return kRunHandled;
      }
      // Outside the text there is no compiled form to find. Inside it, the first jump to a
      // function whose bytes are still valid leaves the interpreter.
      if (in_text && interp_enter_compiled(ctx, p)) {
        g_dirty_ram_native_handoffs++;
        end_run(ctx, rec, i);
        return kRunHandled;
      }
      if ((i + 1) % kPumpGap == 0) {
        if (h->debug_server_poll) h->debug_server_poll();
        if (h->debug_server_wait_if_paused) h->debug_server_wait_if_paused();
      }
      pc = p;
      page = pp >> 12;
      page_dirty = true;
    } else {
      const uint32_t np = next & kPhysMask;
      // Without a reference image no compiled form is ever valid: the
      // table search after each instruction is skipped.
      if (in_text && dirty_ram_text_image_registered() && psx_game_text_native_ok_full(next) &&
          interp_enter_compiled(ctx, next)) {
        g_dirty_ram_native_handoffs++;
        end_run(ctx, rec, i);
        return kRunHandled;
      }
      // Straight-line code can run into the return address as well. The caller expects control
      // there, so this ends the run as a jump to ret does.
      if (ret != 0 && next == ret) {
        ctx->pc = next;
        pump_at(ctx, next, 2);
        if (ctx->pc == 0) {
          ctx->pc = next;
          g_async_rfe_fire_count++;
        }
        end_run(ctx, rec, i);
        return kRunHandled;
      }
      // On the same dirty page nothing needs testing. On a new page the dirty bit decides: if
      // clean or outside RAM, the run ends after an interrupt check, at next or where the check
      // led.
      if (!(page_dirty && (np >> 12) == page)) {
        if (np > kLastRamWord || !dirty_ram_is_dirty(np)) {
          ctx->pc = next;
          uint32_t cont = dirty_ram_pump_boundary(ctx, next, 3) ? ctx->pc : next;
          ctx->pc = cont;
          end_run(ctx, rec, i);
          return kRunHandled;
        }
        page = np >> 12;
        page_dirty = true;
      }
      pc = next;
    }

    // Bounds a guest loop that never leaves its dirty pages. The count rises by one a pass and is
    // tested in each, so it equals kInsnGuard here and that constant can be added to the record.
    if (i >= kInsnGuard) {
      // Yield so that the run loop, interrupts and the debug server go on.
      g_dirty_ram_guard_yields++;
      g_dirty_ram_last_unsupported_pc = pc;
      g_dirty_ram_last_unsupported_insn = (pc & kPhysMask) <= kLastRamWord ? fetch_word(pc & kPhysMask) : 0;
      g_dirty_ram_last_unsupported_reason = "instruction guard";
      g_dirty_ram_blocks_run++;
      ctx->pc = pc;
      if (rec) rec->insns += kInsnGuard;
      g_dirty_interp_chain_target = pc;
      // Pumped only if 4096 instructions have gone by since the last check, because a loop with
      // transfers has been checked all along.
      if (g_dirty_ram_insns_run - s_interp.last_pump_insns >= kPumpGap) {
        exec_ld_pending_retire(ctx);
        pump_at(ctx, pc, 4);
        if (ctx->pc == 0) ctx->pc = pc;
      }
      exec_ld_pending_retire(ctx);
      return kRunHandled;
    }
  }
}

// Step 12 of a dispatch: pc-zero records and the periodic check.
void finish_dispatch(CPUState* ctx, uint32_t target) {
  if (ctx->pc == 0) {
    g_pczero_count++;
    // The details are kept for the first dispatch that ended at zero; later ones raise the counter
    // but do not overwrite them.
    if (!g_pczero_latched) {
      g_pczero_latched = 1;
      g_pczero_addr = target;
      g_pczero_ra = ctx->r[31];
      g_pczero_in_exc = in_exception;
      g_pczero_async_rfe = g_async_rfe_resume_pc;
      g_pczero_dirty_safe = g_dirty_safe_resume_pc;
    }
  }
  // Measured over interpreted instructions since the last check, whichever dispatch ran them.
  // Several short runs without a pump therefore add up until they reach kPumpGap.
  uint64_t gap = g_dirty_ram_insns_run - s_interp.last_pump_insns;
  if (gap > g_dirty_pump_max_gap_insns) g_dirty_pump_max_gap_insns = gap;
  if (gap >= kPumpGap) {
    s_interp.last_pump_insns = g_dirty_ram_insns_run;
    g_dirty_pump_count++;
    uint32_t remembered = ctx->pc;
    int32_t saved_site = g_cosim_dirty_pump_site;
    g_cosim_dirty_pump_site = 6;
    g_dirty_safe_resume_pc = remembered;
    psx_check_interrupts(ctx);
    // Zero is undone only if the PC was not zero before the check: a function that had returned
    // must still read as returned.
    if (ctx->pc == 0 && remembered != 0) {
      ctx->pc = remembered;
      g_async_rfe_fire_count++;
    }
    g_dirty_safe_resume_pc = 0;
    g_cosim_dirty_pump_site = saved_site;
  }
}

}  // namespace

// ===========================================================================
// [DISPATCH]
// ===========================================================================

extern "C" int dirty_ram_dispatch(CPUState* ctx, uint32_t target, uint32_t return_address) {
  // Returns 1 with ctx->pc as the continuation, zero meaning that the function returned, and 0
  // when nothing here can run the target. The order of steps is by cost: compiled code, then
  // overlays, then interpretation.
  PsxInterpHooks* h = psx_interp_hooks();
  // 1. Recursion guard.
  if (!s_interp.guard_tripped && g_psx_dispatch_depth > recursion_limit()) {
    s_interp.guard_tripped = true;
    psx_fatal_halt(
        "dispatch recursion guard tripped \xE2\x80\x94 runaway self-call (see dispatch_depth + "
        "dirty_block cycle for the recursing PC)");
  }
  if (g_mixed_depth == 0) note_thread_stack_base();
  // 2. Function trace.
  fntrace_maybe_mark_game_started(ctx, target);
  if ((target == kSiteRingA || target == kSiteRingB) && h->site_ring_note) h->site_ring_note(target == kSiteRingB ? 1 : 2);

  // 3. Activity and phase, restored on every return.
  const uint32_t saved_active = g_dirty_interp_active;
  const int32_t saved_phase = g_exec_phase;
  g_dirty_interp_active = 1;
  g_exec_phase = 1;
  const uint32_t phys = target & kPhysMask;

  for (;;) {  // one pass; break goes to the end of the dispatch
    // 4. The sentinel return address of interrupt delivery.
    if (target == PSX_EXCEPTION_SENTINEL) {
      g_sentinel_reach_dirty++;
      if (!in_exception) g_sentinel_reach_traps++;
      g_sentinel_reach_async = g_async_rfe_resume_pc;
      ctx->pc = 0;
      // Inside an exception the sentinel means that the handler has finished, and control goes
      // back to the interrupt check by a longjmp. That skips the end of this function, so activity
      // and phase are restored by hand first.
      if (in_exception) {
        g_dirty_interp_active = saved_active;
        g_exec_phase = saved_phase;
        psx_exception_longjmp();
      }
      // Outside an exception, a stored resume address tells where the interrupted code goes on.
      // Without one, the PC stays zero.
      if (g_async_rfe_resume_pc != 0) {
        g_async_rfe_fire_count++;
        ctx->pc = g_async_rfe_resume_pc;
      }
      break;
    }

    // 5. Compiled form with valid text.
    if (psx_game_text_native_ok(target)) {
      // If the dispatcher has no function at this address it answers 0, and the later steps are
      // still tried.
      if (run_compiled(ctx, target)) break;
    }

    // 6. Native overlay.
    const bool in_text = psx_game_address_in_text(target) != 0;
    if (h->overlay_loader_dispatch && h->overlay_loader_dispatch(ctx, target)) break;

    // 7. Admission.
    const bool dirty = dirty_ram_is_dirty(phys);
    if (!dirty && !in_text) {
      uint32_t w;
      if (phys > 0x1FFFFFu) goto not_handled;
      // Clean RAM outside the text is accepted from the overlay floor up, or between 0x10000 and
      // the start of the text image. With an image at 0x20000 and a floor at 0x90000, 0x18000
      // passes and 0x8000 is refused.
      if (phys < g_overlay_region_floor && (phys < 0x10000u || phys >= g_text_image_lo))
        goto not_handled;
      w = fetch_word(phys);
      if (w == 0xFFFFFFFFu || w == 0xFFFFFFFDu || !dirty_ram_word_looks_decodable(w))
        goto not_handled;
      // interpret_run goes on only while the RAM is marked dirty, so without this mark the run
      // would end at its first jump or page change.
      dirty_ram_mark_executable_range(phys, 4);
    }
    if (phys > kLastRamWord) goto not_handled;  // never fetched outside RAM

    // 8. Window statistics and mod entry hooks.
    if (phys < 0x10000u || phys >= g_overlay_region_floor || dirty) g_dirty_window_dispatches++;
    // interpret_run reads this flag after its first instruction; a value left by an earlier run
    // would make it refuse the target.
    g_unsupported_seen = 0;
    if (h->mod_function_entry) h->mod_function_entry(ctx, target);

    // 9. Block statistics.
    DirtyBlockRecord* rec = block_record(target);

    // 10. Entry poll.
    if (entry_poll_on()) {
      // Polls at once when a hardware interrupt can be taken: SR bits 0 and 10 set (0x401), one
      // pending and unmasked, and no exception in progress. Otherwise one entry in 64 is polled,
      // which also covers chains of runs too short to pump.
      bool poll = (i_stat & i_mask) != 0 && !in_exception && (ctx->cop0[12] & 0x401u) == 0x401u;
      if (!poll) poll = (++s_interp.entry_poll % 64) == 0;
      if (poll) {
        ctx->pc = target;
        s_interp.last_pump_insns = g_dirty_ram_insns_run;
        psx_check_interrupts_at(ctx, target);
        if (ctx->pc == 0) ctx->pc = target;
        // The interrupt led elsewhere, so target is not run now. The dispatch still counts as
        // handled, with the new PC as its continuation.
        if (!same_phys(ctx->pc, target)) {
          g_dirty_ram_blocks_run++;
          g_dirty_interp_chain_target = ctx->pc;
          exec_ld_pending_retire(ctx);
          break;
        }
      }
    }

    // 11. Interpret. The run is charged as a generated function is: its
    //     cycles stay in the batch until its interrupt checks, its stalls and
    //     bus waits, and the epilogue flush. The MULT/DIV and GTE interlocks
    //     measure against the committed count, so committing anywhere else
    //     (at the batch limit or the service point) would give the same code
    //     other cycle counts interpreted than compiled.
    g_psx_cyc_bb_defer++;
    const RunResult run = interpret_run(ctx, target, return_address, rec, in_text);
    // Tested before the decrement so that a counter cleared during the run does not go below zero.
    // Only the outermost deferral flushes the batch; an inner one leaves it to its caller.
    if (g_psx_cyc_bb_defer > 0 && --g_psx_cyc_bb_defer == 0) psx_inl_cyc_batch_flush();
    if (run == kRunNotHandled) goto not_handled;
    break;
  }

  // 12. End.
  finish_dispatch(ctx, target);
  g_dirty_interp_active = saved_active;
  g_exec_phase = saved_phase;
  return 1;

// Reached before anything of target has run, so only activity and phase need restoring, and
// finish_dispatch is left out.
not_handled:
  g_dirty_interp_active = saved_active;
  g_exec_phase = saved_phase;
  return 0;
}

// ===========================================================================
// [SLICE] Precise slicing of compiled blocks.
// ===========================================================================

namespace {

bool interrupt_deliverable(const CPUState* ctx) {
  // Hardware interrupts need SR bit 10, while software ones need their own bit in both SR and
  // Cause; all need SR bit 0. With a hardware source pending, SR 0x401 gives true and SR 0x001
  // gives false.
  uint32_t sr = ctx->cop0[12], soft = sr & ctx->cop0[13] & 0x300u;
  return ((soft | (i_stat & i_mask)) != 0) && (sr & 1u) && !in_exception &&
         ((sr & 0x400u) | soft) != 0;
}

bool slice_exit_wanted(uint32_t pc) {
  // A slice may end only where the dispatcher can pick up: outside the text, in dirty RAM or at a
  // function's entry. An address inside a compiled function cannot be entered from outside, so
  // slicing continues there.
  uint32_t phys = pc & kPhysMask;
  return !psx_game_address_in_text(pc) || dirty_ram_is_dirty(phys) ||
         psx_game_is_function_entry(pc);
}

// Takes a deliverable interrupt at pc; returns the PC to continue at.
uint32_t slice_take_interrupt(CPUState* ctx, uint32_t pc) {
  g_slice_last_committed = pc;
  g_slice_last_istat = i_stat;
  g_slice_last_imask = i_mask;
  g_slice_last_sr = ctx->cop0[12];
  ctx->pc = pc;
  int32_t saved_site = g_cosim_dirty_pump_site;
  g_cosim_dirty_pump_site = 7;
  // The check needs the exact address to come back to. The caller is about to execute pc, and a PC
  // of zero afterwards is read as "resume there".
  g_dirty_safe_resume_pc = pc;
  s_interp.last_pump_insns = g_dirty_ram_insns_run;
  psx_check_interrupts(ctx);
  g_dirty_safe_resume_pc = 0;
  g_cosim_dirty_pump_site = saved_site;
  g_slice_irq_taken++;
  if (ctx->pc == 0) {
    g_async_rfe_fire_count++;
    ctx->pc = pc;
  }
  return ctx->pc;
}

}  // namespace

// Returns 0 when the block is to run compiled, with nothing changed. Returns 1 when it was
// interpreted instead; ctx->pc is then where execution goes on, which may be far beyond the block.
extern "C" int32_t psx_slice_block_impl(CPUState* ctx, uint32_t block_pc, uint32_t block_cycles,
                                        int32_t force) {
  if (!g_psx_precise_slice || g_precise_mode || in_exception) return 0;
  const bool deliverable = interrupt_deliverable(ctx);
  uint32_t cost = block_cycles + precise_margin();
  // A sum that wraps would look like a cheap block and hide the event, so it is held at the
  // maximum.
  if (cost < block_cycles) cost = 0xFFFFFFFFu;
  // Slicing is for a block that an event falls into. With a cost of 40, an event 41 cycles away
  // lets the block run compiled, and one 40 cycles away slices it.
  if (!deliverable && !precise_always() && force == 0 && cycles_to_next_event() > cost) return 0;

  g_slice_fired++;
  ctx->pc = block_pc;
  const int32_t saved_precise = g_precise_mode;
  const uint32_t saved_active = g_dirty_interp_active;
  const int32_t saved_phase = g_exec_phase;
  // Makes dirty_ram_interp_call keep callees in this loop and stops a nested slice.
  g_precise_mode = 1;
  g_dirty_interp_active = 1;
  g_exec_phase = 1;
  g_slice_last_block = block_pc;
  g_slice_last_first_pc = block_pc;
  g_slice_last_first_insn =
      (block_pc & kPhysMask) <= kLastRamWord ? fetch_word(block_pc & kPhysMask) : 0;
  g_slice_entry_deliverable = deliverable ? 1u : 0u;

  uint32_t pc = block_pc;
  // Exit reasons: 1 for a PC the dispatcher can take or one outside RAM, 2 for an unsupported
  // instruction, 3 for a bail, and 4, the starting value, when the iteration limit runs out.
  uint32_t reason = 4, iter = 0;
  bool delivered = false;
  for (; iter < kSliceIterations; iter++) {
    // At most one interrupt is taken per slice. The test stands both before the first instruction,
    // for one already due, and after each instruction, for one that it made due.
    if (!delivered && interrupt_deliverable(ctx)) {
      pc = slice_take_interrupt(ctx, pc);
      if (slice_exit_wanted(pc)) {
        reason = 1;
        break;
      }
      delivered = true;
      continue;
    }
    if ((pc & kPhysMask) > kLastRamWord) {  // never fetched outside RAM
      reason = 1;
      break;
    }
    g_unsupported_seen = 0;
    uint32_t next = pc + 4;
    int transfer = exec_one_fetched(ctx, pc, fetch_word(pc & kPhysMask), &next);
    g_dirty_ram_insns_run++;
    // For a transfer the destination is in ctx->pc, not in next. Copying it lets the rest of the
    // loop deal with one variable.
    if (transfer) next = ctx->pc;
    if (g_unsupported_seen) {
      pc = next;
      reason = 2;
      break;
    }
    if (!delivered && interrupt_deliverable(ctx)) {
      next = slice_take_interrupt(ctx, next);
      delivered = true;
    }
    pc = next;
    ctx->pc = pc;
    if (g_psx_call_bail) {
      reason = 3;
      break;
    }
    // Checked only after a transfer or a delivery, so a slice that starts at a function entry is
    // not ended by its own first address, and falling through into code does not end it either.
    if ((transfer || delivered) && slice_exit_wanted(pc)) {
      reason = 1;
      break;
    }
  }

  // The compiled code or dispatcher that follows expects registers with no load outstanding.
  exec_ld_pending_retire(ctx);
  ctx->pc = pc;
  g_slice_exit_pc = pc;
  g_slice_exit_reason = reason;
  g_slice_exit_iter = iter;
  g_slice_exit_dirty = dirty_ram_is_dirty(pc & kPhysMask) ? 1u : 0u;
  g_slice_exit_in_text = psx_game_address_in_text(pc) ? 1u : 0u;
  g_slice_exit_dispatchable = slice_exit_wanted(pc) ? 1u : 0u;
  g_slice_exit_want = g_slice_exit_dispatchable;
  g_precise_mode = saved_precise;
  g_dirty_interp_active = saved_active;
  g_exec_phase = saved_phase;
  return 1;
}

extern "C" void psx_precise_slice_init_from_env(void) {
  g_psx_precise_slice = env_on_if_one("PSX_PRECISE_SLICE");
}

// ===========================================================================
// [MISC]
// ===========================================================================

extern "C" void dirty_ram_ld_delay_flush(CPUState* ctx) { exec_ld_pending_retire(ctx); }
// Drops a waiting load instead of completing it, for when the registers it belonged to are no
// longer current.
extern "C" void dirty_ram_ld_delay_discard(void) { exec_ld_pending_discard(); }

extern "C" void dirty_ram_irq_ambient_resync_after_restore(void) {
  // The saved position refers to the instruction counter before the restore. Setting it to the
  // present value makes the gap zero, so the next dispatch does not pump on a stale difference.
  s_interp.last_pump_insns = g_dirty_ram_insns_run;
  s_interp.entry_poll = 0;
}

extern "C" uint32_t dirty_ram_interp_is_active(void) { return g_dirty_interp_active; }
extern "C" uint32_t psx_exec_phase(void) { return (uint32_t)g_exec_phase; }

extern "C" const char* psx_gpr_name(uint32_t index) {
  static const char* const kNames[32] = {"zero", "at", "v0", "v1", "a0", "a1", "a2", "a3", "t0", "t1", "t2",
                                         "t3",   "t4", "t5", "t6", "t7", "s0", "s1", "s2", "s3", "s4", "s5",
                                         "s6",   "s7", "t8", "t9", "k0", "k1", "gp", "sp", "fp", "ra"};
  assert(index < 32);
  // The mask keeps the access in the table when assert is compiled out; index 33 would then give
  // "at".
  return kNames[index & 31];
}

extern "C" void dirty_ram_interp_reset(void) {
  r3000_exec_reset();
  // The last pump position returns to zero together with g_dirty_ram_insns_run below. One without
  // the other would give a wrong gap, and in unsigned arithmetic possibly a huge one.
  s_interp = InterpState{};
  // Slicing is off after a reset, so psx_precise_slice_init_from_env has to run afterwards for
  // PSX_PRECISE_SLICE to take effect.
  g_psx_precise_slice = 0;
  g_mixed_depth = 0;
  g_precise_mode = 0;
  g_dirty_interp_chain_target = 0;
  g_nl_exit_code = 0;
  std::memset(g_dirty_ram_pc_table, 0, sizeof g_dirty_ram_pc_table);
  g_dirty_ram_insns_run = g_dirty_ram_blocks_run = g_dirty_window_dispatches = 0;
  g_dirty_ram_guard_yields = g_dirty_ram_native_handoffs = 0;
  g_dirty_ram_unsupported_midblock = g_dirty_pump_count = g_dirty_pump_max_gap_insns = 0;
  g_async_rfe_fire_count = g_sentinel_reach_dirty = g_sentinel_reach_traps = 0;
  g_slice_fired = g_slice_irq_taken = g_pczero_count = 0;
  g_pczero_latched = 0;
}
