// R3000A single-instruction step of the interpreter: executes one fetched
// instruction against the CPU context with the branch delay slot, the load
// delay slot of kernel-area code, address errors, COP0 and COP2, and the same
// per-instruction cycle charge as generated code (the inline copies of
// psx_runtime.h).  Called by the interpreted runs and precise slices.
//
// Sections: [STATE] [TABLES] [HELPERS] [STEP] [ENTRY POINTS]
//
// Frames here may be abandoned by a longjmp (interrupt checks, system
// calls): plain C++ only, nothing with a destructor.
#include <cstring>
#include <initializer_list>

#include "psx-runtime/core/guest_time.h"
#include "psx-runtime/core/interp.h"
#include "psx-runtime/core/memory_internal.h"
#include "psx-runtime/core/scheduler.h"

// ===========================================================================
// [STATE]
// ===========================================================================

extern "C" {
// Record of the last instruction that could not be executed. unsupported() overwrites the pc, word
// and reason on each such instruction, while the seen flag simply stays at 1 until
// r3000_exec_reset clears the whole group.
uint8_t g_unsupported_seen;
uint32_t g_unsupported_pc;
uint32_t g_unsupported_insn;
const char* g_unsupported_reason;
uint64_t g_dirty_ram_aborts;
}

namespace {

// The pending kernel-area load: one at a time.
uint8_t s_ld_pend_armed;
uint8_t s_ld_pend_age; /* 0 just armed, 1 once the next instruction started */
// Target register and loaded value, meaningful while s_ld_pend_armed is 1. During that time
// ctx->r[] still shows the register's old value.
uint32_t s_ld_pend_rt;
uint32_t s_ld_pend_val;

// Two lazily cached pointers plus the state a branch shares with its delay slot. run_delay_slot
// saves and restores the three delay-slot fields one by one, so a pointer first cached while the
// slot runs is kept.
struct ExecState {
  const uint8_t* ram;     // cached RAM pointer
  const PsxInterpHooks* hooks;  // cached table address
  uint32_t ds_branch_pc;  // branch whose delay slot runs
  int in_delay_slot;
  int ds_exception;       // the delay slot raised an exception
};
ExecState s_exec;

// Drops the top three address bits so that the cached and uncached views of one location compare
// equal: 0x80000100 and 0xA0000100 both become 0x100.
constexpr uint32_t kPhysMask = 0x1FFFFFFFu;
// SR bit 22 selects the exception vector: ROM at 0xBFC00180 when set, RAM at 0x80000080 when
// clear.
constexpr uint32_t kSrBev = 1u << 22;
constexpr uint32_t kCauseBd = 1u << 31;
// Exception codes for a misaligned load or jump target and for a misaligned store. address_error
// shifts them left by 2 into CAUSE.
constexpr uint32_t kExcAddrLoad = 4, kExcAddrStore = 5;

// ===========================================================================
// [TABLES] Register roles of the cycle step: 1 rs, 2 rt, 4 rd, 8 r31.
// ===========================================================================

struct RoleTables {
  uint8_t primary[64];
  uint8_t special[64];
};

// Builds the tables at compile time. Entries left at zero, such as J, COP0, COP2 and LWC2, name no
// register for the cycle step. Opcode 1 also stays zero, because cycle_mask works out its roles
// from the rt field instead.
constexpr RoleTables make_roles() {
  RoleTables t{};
  t.primary[0x03] = 8;
  for (int op = 0x04; op <= 0x05; op++) t.primary[op] = 1 | 2;
  for (int op = 0x06; op <= 0x07; op++) t.primary[op] = 1;
  for (int op = 0x08; op <= 0x0E; op++) t.primary[op] = 1 | 2;
  t.primary[0x0F] = 2;
  for (int op = 0x20; op <= 0x26; op++) t.primary[op] = 1;
  for (int op = 0x28; op <= 0x2B; op++) t.primary[op] = 1 | 2;
  t.primary[0x2E] = 1 | 2;
  for (int f : {0x00, 0x02, 0x03}) t.special[f] = 2 | 4;
  for (int f : {0x04, 0x06, 0x07}) t.special[f] = 1 | 2 | 4;
  for (int f : {0x08, 0x09}) t.special[f] = 1 | 4;
  for (int f : {0x10, 0x12}) t.special[f] = 4;
  for (int f : {0x11, 0x13}) t.special[f] = 1;
  for (int f = 0x18; f <= 0x1B; f++) t.special[f] = 1 | 2;
  for (int f = 0x20; f <= 0x27; f++) t.special[f] = 1 | 2 | 4;
  for (int f : {0x2A, 0x2B}) t.special[f] = 1 | 2 | 4;
  return t;
}
constexpr RoleTables kRoles = make_roles();

// psx_cyc_dep_res_mask: the registers an instruction names, as a mask.
inline uint32_t cycle_mask(uint32_t insn) {
  // For opcode 1 the rt field is a sub-operation and not a register, so it adds no rt bit. Values
  // 16 and 17 are the linking forms, which also name r31.
  uint32_t op = insn >> 26, rs = (insn >> 21) & 31, rt = (insn >> 16) & 31;
  uint32_t roles;
  if (op == 0)
    roles = kRoles.special[insn & 63];
  else if (op == 1)
    roles = 1 | ((rt & 0x1E) == 0x10 ? 8 : 0);
  else
    roles = kRoles.primary[op];
  // ADDU r3, r1, r2 has roles 7 and gives bits 1, 2 and 3, that is 0xE. Bit 0 is stripped at the
  // end because r0 is constant and cannot make an instruction wait.
  uint32_t mask = 0;
  if (roles & 1) mask |= 1u << rs;
  if (roles & 2) mask |= 1u << rt;
  if (roles & 4) mask |= 1u << ((insn >> 11) & 31);
  if (roles & 8) mask |= 1u << 31;
  return mask & ~1u;
}

// ===========================================================================
// [HELPERS]
// ===========================================================================

inline const uint8_t* ram() {
  // Fetched on first use and then reused. r3000_exec_reset clears the cache, so the next access
  // asks for the pointer again.
  if (PSX_UNLIKELY(s_exec.ram == nullptr)) s_exec.ram = memory_get_ram_ptr();
  return s_exec.ram;
}

// Same lazy caching as ram(). The table's address is cached but its entries are read on each call,
// so a hook installed later in the same table still takes effect.
inline const PsxInterpHooks* hooks() {
  if (PSX_UNLIKELY(s_exec.hooks == nullptr)) s_exec.hooks = psx_interp_hooks();
  return s_exec.hooks;
}

// Precise-vertex notes; each is one test when tracking is absent.
inline void note_alu(CPUState* ctx, uint32_t insn, uint32_t result, uint32_t a, uint32_t b) {
  if (PSX_UNLIKELY(hooks()->pgxp_alu != nullptr)) hooks()->pgxp_alu(ctx, insn, result, a, b);
}
// Must be called after HI and LO have been written, since it passes their current values to the
// hook.
inline void note_muldiv(CPUState* ctx, uint32_t insn) {
  if (PSX_UNLIKELY(hooks()->pgxp_muldiv != nullptr)) hooks()->pgxp_muldiv(ctx, insn, ctx->hi, ctx->lo);
}
inline void note_load(CPUState* ctx, uint32_t insn, uint32_t address, uint32_t value) {
  if (PSX_UNLIKELY(hooks()->pgxp_load != nullptr)) hooks()->pgxp_load(ctx, insn, address, value);
}
inline void note_store(CPUState* ctx, uint32_t insn, uint32_t address, uint32_t value) {
  if (PSX_UNLIKELY(hooks()->pgxp_store != nullptr)) hooks()->pgxp_store(ctx, insn, address, value);
}
inline void note_cop2(CPUState* ctx, uint32_t insn, uint32_t value, uint32_t address) {
  if (PSX_UNLIKELY(hooks()->pgxp_cop2 != nullptr)) hooks()->pgxp_cop2(ctx, insn, value, address);
}

// The mask keeps 2 MiB of word-aligned address, so higher addresses fold back into RAM: 0x200000
// reads word 0. memcpy avoids an aliasing problem when reading a byte array as a word.
inline uint32_t ram_word(uint32_t physical) {
  uint32_t v;
  std::memcpy(&v, ram() + (physical & 0x1FFFFCu), 4);
  return v;
}

// Covers REGIMM, J, JAL and the four compare branches (opcodes 1 to 7), plus JR and JALR under
// opcode 0. Both delay-slot runners use it to refuse a branch inside a slot.
inline bool is_control_transfer(uint32_t w) {
  uint32_t op = w >> 26;
  return (op >= 1 && op <= 7) || (op == 0 && ((w & 63) == 8 || (w & 63) == 9));
}

// Returns 1 so that a handler can return the call directly and end the step. ctx->pc is left as it
// was, so the record in the g_unsupported globals is what tells this case apart from a taken jump.
int unsupported(uint32_t pc, uint32_t insn, const char* reason) {
  g_dirty_ram_aborts++;
  g_unsupported_seen = 1;
  g_unsupported_pc = pc;
  g_unsupported_insn = insn;
  g_unsupported_reason = reason;
  return 1;
}

// Disarms first and then writes the loaded value to its register. The caller has to know that a
// load is armed; exec_one_fetched and exec_ld_pending_retire both test that before calling.
void retire_pending(CPUState* ctx) {
  s_ld_pend_armed = 0;
  s_ld_pend_age = 0;
  if (s_ld_pend_rt != 0) ctx->r[s_ld_pend_rt] = s_ld_pend_val;
  ctx->r[0] = 0;
}

// Address-error exception.  In a delay slot it is delivered the MIPS way:
// EPC at the branch and CAUSE.BD set, and the branch leaves the PC alone.
int address_error(CPUState* ctx, uint32_t pc, uint32_t address, uint32_t code) {
  // SR is read before it is changed, because the vector choice at the end depends on its old
  // value. The CAUSE mask clears BD and the exception code field, leaving the other bits,
  // including pending interrupts, as they were.
  uint32_t sr = ctx->cop0[12];
  uint32_t cause = (ctx->cop0[13] & 0x7FFFFF83u) | (code << 2);
  uint32_t epc = pc;
  if (s_exec.in_delay_slot) {
    epc = s_exec.ds_branch_pc;
    cause |= kCauseBd;
    // Tells run_delay_slot, and through it the branch handler, that the PC now points at the
    // exception vector and must not be replaced by the branch target.
    s_exec.ds_exception = 1;
  }
  ctx->cop0[8] = address;
  ctx->cop0[13] = cause;
  // Pushes the three-level mode and interrupt-enable stack in the low six bits of SR: 0x05 becomes
  // 0x14, which leaves the current level in kernel mode with interrupts off. RFE pops it again.
  ctx->cop0[12] = (sr & ~0x3Fu) | ((sr << 2) & 0x3Fu);
  ctx->cop0[14] = epc;
  ctx->pc = (sr & kSrBev) ? 0xBFC00180u : 0x80000080u;
  return 1;
}

// Runs the delay slot of the branch at pc.  Returns 1 when the slot raised
// an exception that is now being delivered (the PC is already set).
int run_delay_slot(CPUState* ctx, uint32_t pc) {
  // The word after the last word of RAM folds into the first mirror.
  uint32_t slot_pc = pc + 4;
  // Fetched directly from RAM with the segment bits removed, so the slot word comes from RAM
  // whatever segment the branch ran in.
  uint32_t w = ram_word(slot_pc & kPhysMask);
  // A branch in the slot is recorded as unsupported and not executed. The return value is 0, so
  // the outer branch still sets its own target.
  if (is_control_transfer(w)) {
    unsupported(slot_pc, w, "control-transfer in delay slot");
    return 0;
  }
  // The saved copy puts back the outer delay-slot state after the nested step. The raised flag has
  // to be read before that, because restoring overwrites it.
  ExecState saved = s_exec;
  s_exec.in_delay_slot = 1;
  s_exec.ds_branch_pc = pc;
  s_exec.ds_exception = 0;
  uint32_t ignored;
  exec_one_fetched(ctx, slot_pc, w, &ignored);
  int raised = s_exec.ds_exception;
  s_exec.in_delay_slot = saved.in_delay_slot;
  s_exec.ds_branch_pc = saved.ds_branch_pc;
  s_exec.ds_exception = saved.ds_exception;
  g_dirty_ram_insns_run++;
  return raised;
}

// The caller evaluates the condition before the slot runs, so the slot may change the compared
// registers without affecting the outcome. The offset counts words from pc + 4: an immediate of
// 0xFFFF is -1, giving pc + 4 - 4, a branch to itself. An untaken branch resumes at pc + 8, past
// the slot.
inline int branch(CPUState* ctx, uint32_t pc, bool taken, uint32_t insn) {
  uint32_t target = taken ? pc + 4 + ((uint32_t)(int32_t)(int16_t)(insn & 0xFFFF) << 2) : pc + 8;
  if (run_delay_slot(ctx, pc)) return 1;
  ctx->pc = target;
  return 1;
}

// The target arrives by value, so a delay slot that writes the jump register does not change the
// destination. A misaligned target raises the error before the slot has run.
int jump_register(CPUState* ctx, uint32_t pc, uint32_t target) {
  if (target & 3) return address_error(ctx, pc, target, kExcAddrLoad);
  if (run_delay_slot(ctx, pc)) return 1;
  ctx->pc = target;
  return 1;
}

// MTC0 to SR or CAUSE: a software interrupt that became pending is checked
// at once, resuming after the MTC0.
int mtc0_check(CPUState* ctx, uint32_t pc) {
  // 0x300 covers the two software interrupt bits, which must be both pending in CAUSE and enabled
  // in SR. Bit 0 of SR is the current interrupt enable.
  uint32_t sr = ctx->cop0[12];
  if ((sr & ctx->cop0[13] & 0x300u) == 0 || (sr & 1u) == 0) return 0;
  // The resume address and ctx->pc are both set before the check, so an interrupt taken here
  // returns to the instruction after the MTC0 and does not repeat the write.
  g_dirty_safe_resume_pc = pc + 4;
  ctx->pc = pc + 4;
  psx_check_interrupts(ctx);
  g_dirty_safe_resume_pc = 0;
  // An unchanged PC means nothing was taken and the caller simply continues. Any other value is a
  // new destination, reported with 1.
  return ctx->pc != pc + 4 ? 1 : 0;
}

// Opcode 0, selected by the low six bits. Handlers copy their operands before writing rd, because
// rd may be the same register as rs or rt and the notes need the original inputs. Writes to r0 are
// allowed here; exec_one_fetched clears it afterwards.
int exec_special(CPUState* ctx, uint32_t pc, uint32_t insn, uint32_t* next_pc) {
  uint32_t* r = ctx->r;
  uint32_t rs = (insn >> 21) & 31, rt = (insn >> 16) & 31, rd = (insn >> 11) & 31;
  uint32_t sa = (insn >> 6) & 31;
  switch (insn & 63) {
    case 0x00: { uint32_t a = r[rt]; r[rd] = a << sa; note_alu(ctx, insn, r[rd], a, sa); return 0; }
    case 0x02: { uint32_t a = r[rt]; r[rd] = a >> sa; note_alu(ctx, insn, r[rd], a, sa); return 0; }
    case 0x03: {
      uint32_t a = r[rt];
      r[rd] = (uint32_t)((int32_t)a >> sa);
      note_alu(ctx, insn, r[rd], a, sa);
      return 0;
    }
    case 0x04: {
      // Variable shifts use the low five bits of rs, as the CPU does. Masking is also needed in
      // C++, where shifting a 32-bit value by 32 or more is undefined: a count of 33 shifts by 1.
      uint32_t a = r[rt], b = r[rs] & 31;
      r[rd] = a << b;
      note_alu(ctx, insn, r[rd], a, b);
      return 0;
    }
    case 0x06: {
      uint32_t a = r[rt], b = r[rs] & 31;
      r[rd] = a >> b;
      note_alu(ctx, insn, r[rd], a, b);
      return 0;
    }
    case 0x07: {
      uint32_t a = r[rt], b = r[rs] & 31;
      r[rd] = (uint32_t)((int32_t)a >> b);
      note_alu(ctx, insn, r[rd], a, b);
      return 0;
    }
    case 0x08: return jump_register(ctx, pc, r[rs]);
    case 0x09: {
      // The target is read before the link is written, because rd may name the same register as
      // rs. The alignment test also comes before the link, so a faulting JALR leaves rd unchanged.
      uint32_t target = r[rs];
      if (target & 3) return address_error(ctx, pc, target, kExcAddrLoad);
      // A link aimed at r0 is discarded, as in generated code: the JALR is
      // then a plain jump.
      if (rd == 0) return jump_register(ctx, pc, target);
      // Written before the slot runs, so the slot instruction can already see the return address.
      // It is pc + 8 because pc + 4 is the slot itself.
      r[rd] = pc + 8;
      if (run_delay_slot(ctx, pc)) return 1;
      return dirty_ram_interp_call(ctx, pc, target, rd, 1, next_pc);
    }
    case 0x0C:
      // The handler sees the address of the SYSCALL in ctx->pc. If it leaves 0 there, the step
      // returns 0 and execution goes on with *next_pc; any other value is taken as the new PC.
      ctx->pc = pc;
      psx_syscall(ctx, (insn >> 6) & 0xFFFFF);
      return ctx->pc != 0 ? 1 : 0;
    case 0x0D: psx_break(ctx, (insn >> 6) & 0xFFFFF, pc);
    case 0x0F: return 0; /* SYNC */
    // Reading HI or LO goes through the stall helper first, which pairs with the psx_muldiv_set
    // calls made by the multiply and divide cases below.
    case 0x10: psx_muldiv_stall(ctx); r[rd] = ctx->hi; note_alu(ctx, insn, ctx->hi, ctx->hi, 0); return 0;
    case 0x11: ctx->hi = r[rs]; note_alu(ctx, insn, ctx->hi, ctx->hi, 0); return 0;
    case 0x12: psx_muldiv_stall(ctx); r[rd] = ctx->lo; note_alu(ctx, insn, ctx->lo, ctx->lo, 0); return 0;
    case 0x13: ctx->lo = r[rs]; note_alu(ctx, insn, ctx->lo, ctx->lo, 0); return 0;
    case 0x18: {
      // Both factors are sign-extended to 64 bits before multiplying, so the full product is kept:
      // -1 times 2 gives HI 0xFFFFFFFF and LO 0xFFFFFFFE. The latency depends on rs alone.
      int64_t p = (int64_t)(int32_t)r[rs] * (int64_t)(int32_t)r[rt];
      ctx->hi = (uint32_t)((uint64_t)p >> 32);
      ctx->lo = (uint32_t)p;
      psx_muldiv_set(ctx, psx_mult_latency_s((int32_t)r[rs]));
      note_muldiv(ctx, insn);
      return 0;
    }
    case 0x19: {
      uint64_t p = (uint64_t)r[rs] * r[rt];
      ctx->hi = (uint32_t)(p >> 32);
      ctx->lo = (uint32_t)p;
      psx_muldiv_set(ctx, psx_mult_latency_u(r[rs]));
      note_muldiv(ctx, insn);
      return 0;
    }
    case 0x1A: {
      // Two operand pairs would be undefined in C++ and get the CPU's results by hand. Dividing by
      // zero gives LO -1 for n >= 0 or 1 for negative n, with HI equal to n. 0x80000000 divided by
      // -1 overflows and gives LO 0x80000000 and HI 0.
      int32_t n = (int32_t)r[rs], d = (int32_t)r[rt];
      if (d == 0) {
        ctx->lo = n >= 0 ? 0xFFFFFFFFu : 1u;
        ctx->hi = (uint32_t)n;
      } else if ((uint32_t)n == 0x80000000u && d == -1) {
        ctx->lo = 0x80000000u;
        ctx->hi = 0;
      } else {
        ctx->lo = (uint32_t)(n / d);
        ctx->hi = (uint32_t)(n % d);
      }
      psx_muldiv_set(ctx, 37);
      note_muldiv(ctx, insn);
      return 0;
    }
    case 0x1B: {
      // Division by zero gives all ones in LO and the dividend in HI, without a trap.
      uint32_t n = r[rs], d = r[rt];
      ctx->lo = d ? n / d : 0xFFFFFFFFu;
      ctx->hi = d ? n % d : n;
      psx_muldiv_set(ctx, 37);
      note_muldiv(ctx, insn);
      return 0;
    }
    case 0x20: case 0x21: case 0x22: case 0x23: case 0x25: {
      uint32_t a = r[rs], b = r[rt];
      uint32_t f = insn & 63;
      // OR has to be tested first, because 0x25 would also satisfy the f >= 0x22 test that selects
      // subtraction. Sums and differences wrap modulo 2^32.
      r[rd] = f == 0x25 ? (a | b) : f >= 0x22 ? a - b : a + b;
      if (rs == 0 && (f == 0x22 || f == 0x23) && PSX_UNLIKELY(psx_ws_is_cull_negsub_site(pc)))
        r[rd] = 0u - (b + (uint32_t)psx_ws_x_margin());  // widescreen negation site
      note_alu(ctx, insn, r[rd], a, b);
      return 0;
    }
    case 0x24: r[rd] = r[rs] & r[rt]; return 0;
    case 0x26: r[rd] = r[rs] ^ r[rt]; return 0;
    case 0x27: r[rd] = ~(r[rs] | r[rt]); return 0;
    case 0x2A: {  // widescreen cone and keep sites
      const uint32_t result = (int32_t)r[rs] < (int32_t)r[rt] ? 1u : 0u;
      uint32_t answer = result;
      // The sites are asked in turn, and the first to return nonzero supplies the answer. When
      // both decline, the plain comparison is put back, so a value written to answer by a
      // declining call has no effect.
      if (!psx_ws_aspect_cone_site(ctx, pc, insn, result, &answer) &&
          !psx_ws_cull_keep_site(pc, insn, result, &answer))
        answer = result;
      r[rd] = answer;
      return 0;
    }
    case 0x2B: {  // widescreen keep sites
      const uint32_t result = r[rs] < r[rt] ? 1u : 0u;
      uint32_t answer = result;
      if (!psx_ws_cull_keep_site(pc, insn, result, &answer)) answer = result;
      r[rd] = answer;
      return 0;
    }
    default: return unsupported(pc, insn, "SPECIAL funct");
  }
}

int exec_cop0(CPUState* ctx, uint32_t pc, uint32_t insn) {
  uint32_t rs = (insn >> 21) & 31, rt = (insn >> 16) & 31, rd = (insn >> 11) & 31;
  switch (rs) {
    case 0: case 2:
      // Read as a load with nothing to absorb.
      ctx->ld_pending_credit = 0;
      ctx->ld_pending_reg = (uint8_t)rt;
      ctx->r[rt] = ctx->cop0[rd];
      return 0;
    case 4: case 6: {
      // In CAUSE a guest can change just the two software interrupt bits, so writing 0xFFFFFFFF
      // sets 0x300 and leaves the rest. Writes to SR or CAUSE then go to mtc0_check, since either
      // can make a software interrupt deliverable.
      uint32_t v = ctx->r[rt];
      if (rd == 13)
        ctx->cop0[13] = (ctx->cop0[13] & ~0x300u) | (v & 0x300u);
      else
        ctx->cop0[rd] = v;
      if (rd == 12 || rd == 13) return mtc0_check(ctx, pc);
      return 0;
    }
    // RFE pops the stack that an exception pushed: bits 2 to 5 move down to 0 to 3 while bits 4
    // and 5 stay in place. Low bits 0x14 become 0x15, so the current pair is again the 0x01 held
    // before the exception.
    case 16:
      if ((insn & 63) == 0x10) {
        uint32_t sr = ctx->cop0[12];
        ctx->cop0[12] = (sr & ~0xFu) | ((sr >> 2) & 0xFu);
        psx_rfe_mark_escape();
        return 0;
      }
      return unsupported(pc, insn, "COP0 op");
    default:
      return unsupported(pc, insn, "COP0 op");
  }
}

int exec_cop2(CPUState* ctx, uint32_t pc, uint32_t insn) {
  uint32_t rs = (insn >> 21) & 31, rt = (insn >> 16) & 31;
  uint8_t rd = (uint8_t)((insn >> 11) & 31);
  // With the top bit of rs set, the word is a GTE command whose low 25 bits are passed on.
  // Otherwise rs selects a register move: 0 and 2 read data and control registers, 4 and 6 write
  // them.
  if (rs >= 16) {
    gte_execute(ctx, insn & 0x1FFFFFFu);
    return 0;
  }
  switch (rs) {
    case 0: case 2: {
      psx_gte_read(ctx, rt);
      uint32_t v = rs == 0 ? gte_read_data(ctx, rd) : gte_read_ctrl(ctx, rd);
      ctx->r[rt] = v;
      note_cop2(ctx, insn, v, 0);
      return 0;
    }
    case 4: {
      uint32_t v = ctx->r[rt];
      // The stall comes before the register write, so time is accounted for before the GTE state
      // changes.
      psx_gte_stall(ctx);
      gte_write_data(ctx, rd, v);
      note_cop2(ctx, insn, v, 0);
      return 0;
    }
    case 6: psx_gte_stall(ctx); gte_write_ctrl(ctx, rd, ctx->r[rt]); return 0;
    default: return unsupported(pc, insn, "COP2 op");
  }
}

// Combines the aligned word w with the old register for LWL, filling from the top down to the
// addressed byte. With old 0xAABBCCDD, w 0x11223344 and a & 3 equal to 1, the result is
// 0x3344CCDD.
inline uint32_t lwl_merge(uint32_t a, uint32_t old, uint32_t w) {
  switch (a & 3) {
    case 0: return (old & 0x00FFFFFFu) | (w << 24);
    case 1: return (old & 0x0000FFFFu) | (w << 16);
    case 2: return (old & 0x000000FFu) | (w << 8);
    default: return w;
  }
}

// The counterpart for LWR, filling from the bottom. The same inputs give 0xAA112233. An unaligned
// load uses LWR at the address and LWL at the address plus 3, and between them they replace all
// four bytes.
inline uint32_t lwr_merge(uint32_t a, uint32_t old, uint32_t w) {
  switch (a & 3) {
    case 0: return w;
    case 1: return (old & 0xFF000000u) | (w >> 8);
    case 2: return (old & 0xFFFF0000u) | (w >> 16);
    default: return (old & 0xFFFFFF00u) | (w >> 24);
  }
}

// Runs one instruction by its primary opcode. A result of 0 means go on at *next_pc; 1 means the
// step ended with ctx->pc deciding where to go, or with an unsupported instruction recorded.
// SPECIAL, COP0 and COP2 have their own handlers with the same convention.
int exec_primary(CPUState* ctx, uint32_t pc, uint32_t insn, uint32_t* next_pc) {
  uint32_t* r = ctx->r;
  uint32_t op = insn >> 26, rs = (insn >> 21) & 31, rt = (insn >> 16) & 31;
  uint32_t imm = insn & 0xFFFF;
  uint32_t simm = (uint32_t)(int32_t)(int16_t)imm;
  // Computed up front for all opcodes but used by loads and stores. The offset is signed: base
  // 0x80010000 with immediate 0xFFFC gives 0x8000FFFC. bmask names the base register for the
  // charged-load helpers.
  uint32_t addr = r[rs] + simm;
  uint32_t bmask = 1u << rs;
  switch (op) {
    case 0x00: return exec_special(ctx, pc, insn, next_pc);
    case 0x01: {
      if (rt != 0 && rt != 1 && rt != 16 && rt != 17) return unsupported(pc, insn, "REGIMM rt");
      // Bit 0 of rt picks BGEZ over BLTZ. The condition is taken before r31 is written, because rs
      // may itself be r31, and the linking forms write r31 even when the branch is not taken.
      bool taken = (rt & 1) ? (int32_t)r[rs] >= 0 : (int32_t)r[rs] < 0;
      if (rt == 0 && PSX_UNLIKELY(psx_ws_auto_cull_on()) && ws_cull_bltz_site(pc))
        taken = psx_ws_cull_bltz(r[rs]) != 0;  // widescreen automatic cull site
      if (rt & 16) r[31] = pc + 8;
      return branch(ctx, pc, taken, insn);
    }
    case 0x02: {
      // The upper four bits come from the address of the delay slot, so J and JAL stay within its
      // 256 MiB region.
      uint32_t target = ((pc + 4) & 0xF0000000u) | ((insn & 0x3FFFFFFu) << 2);
      if (run_delay_slot(ctx, pc)) return 1;
      ctx->pc = target;
      return 1;
    }
    case 0x03: {
      uint32_t target = ((pc + 4) & 0xF0000000u) | ((insn & 0x3FFFFFFu) << 2);
      r[31] = pc + 8;
      if (run_delay_slot(ctx, pc)) return 1;
      return dirty_ram_interp_call(ctx, pc, target, 31, 0, next_pc);
    }
    case 0x04: return branch(ctx, pc, r[rs] == r[rt], insn);
    case 0x05: return branch(ctx, pc, r[rs] != r[rt], insn);
    case 0x06: return branch(ctx, pc, (int32_t)r[rs] <= 0, insn);
    case 0x07: return branch(ctx, pc, (int32_t)r[rs] > 0, insn);
    case 0x08: case 0x09: {  // widescreen angle and bias sites
      uint32_t a = r[rs], answer;
      if (PSX_UNLIKELY(psx_ws_angle_site(pc, insn, &answer))) {
        r[rt] = answer;
      } else {
        r[rt] = a + simm;
        // Adds one margin to the bias of a range test. The matching SLTIU range site adds two
        // margins to the width, so together they widen the accepted interval by one margin on each
        // side.
        if (PSX_UNLIKELY(psx_ws_is_cull_bias_site(pc))) r[rt] += (uint32_t)psx_ws_activation_margin();
      }
      note_alu(ctx, insn, r[rt], a, simm);
      return 0;
    }
    case 0x0A: {  // widescreen cull sites, the first that applies
      // x is copied before rt is written, since both may be the same register. The empty first
      // branch is intentional: the site call has already filled answer. The order of the tests
      // decides which adjustment wins when a pc matches several.
      const uint32_t x = r[rs], result = (int32_t)x < (int32_t)simm ? 1u : 0u;
      uint32_t answer = result;
      if (psx_ws_aspect_cone_site(ctx, pc, insn, result, &answer) ||
          psx_ws_cull_keep_site(pc, insn, result, &answer)) {
      } else if (psx_ws_is_cull_depth_site(pc)) {
        answer = (int32_t)x < psx_ws_depth_bound((int32_t)simm) ? 1u : 0u;
      } else if (psx_ws_is_cull_slti_lower_site(pc)) {
        answer = psx_ws_cull_slti_lower(x, insn);
      } else if (psx_ws_is_cull_slti_site(pc) ||
                 (psx_ws_auto_cull_on() && psx_ws_is_cull_w_imm(imm) && ws_cull_site(pc))) {
        answer = psx_ws_cull_slti(x, imm);
      } else {
        answer = result;
      }
      r[rt] = answer;
      return 0;
    }
    case 0x0B: {  // widescreen cull sites, the first that applies
      // The immediate is sign-extended and then compared as unsigned, so 0xFFFF stands for
      // 0xFFFFFFFF and the test holds for each x except 0xFFFFFFFF.
      const uint32_t x = r[rs], result = x < simm ? 1u : 0u;
      uint32_t answer = result;
      if (psx_ws_cull_keep_site(pc, insn, result, &answer)) {
      } else if (psx_ws_is_cull_depth_site(pc)) {
        answer = x < (uint32_t)psx_ws_depth_bound((int32_t)simm) ? 1u : 0u;
      } else if (psx_ws_is_cull_vxrange_site(pc)) {
        answer = psx_ws_cull_vxrange(x, insn);
      } else if (psx_ws_is_cull_range_site(pc)) {
        // Example: a width of 320 with a margin of 50 accepts values below 420. One margin makes
        // up for the shifted bias, the other extends the far edge.
        answer = x < simm + 2u * (uint32_t)psx_ws_activation_margin() ? 1u : 0u;
      } else if (psx_ws_auto_cull_on() && psx_ws_is_cull_w_imm(imm) && ws_cull_site(pc)) {
        answer = psx_ws_cull_sltiu(x, imm);
      } else {
        answer = result;
      }
      r[rt] = answer;
      return 0;
    }
    case 0x0C: r[rt] = r[rs] & imm; return 0;
    case 0x0D: {
      uint32_t a = r[rs];
      r[rt] = a | imm;
      note_alu(ctx, insn, r[rt], a, imm);
      return 0;
    }
    case 0x0E: r[rt] = r[rs] ^ imm; return 0;
    case 0x0F: {  // widescreen signed x-bound sites
      uint32_t v = imm << 16;
      if (PSX_UNLIKELY(psx_ws_is_signed_x_bound_site(pc, insn))) v = psx_ws_player_x_bound(v);
      r[rt] = v;
      note_alu(ctx, insn, r[rt], 0, 0);
      return 0;
    }
    case 0x10: return exec_cop0(ctx, pc, insn);
    case 0x12: return exec_cop2(ctx, pc, insn);
    case 0x20:
      r[rt] = (uint32_t)(int32_t)(int8_t)psx_cyc_load_byte(ctx, addr, rt, bmask);
      note_load(ctx, insn, addr, r[rt]);
      return 0;
    case 0x24:
      r[rt] = psx_cyc_load_byte(ctx, addr, rt, bmask);
      note_load(ctx, insn, addr, r[rt]);
      return 0;
    case 0x21:
      // The alignment test comes before the load helper, so a faulting load charges no access and
      // leaves rt unchanged.
      if (addr & 1) return address_error(ctx, pc, addr, kExcAddrLoad);
      r[rt] = (uint32_t)(int32_t)(int16_t)psx_inl_cyc_load_half(ctx, addr, rt, bmask);
      note_load(ctx, insn, addr, r[rt]);
      return 0;
    case 0x25:
      if (addr & 1) return address_error(ctx, pc, addr, kExcAddrLoad);
      r[rt] = psx_inl_cyc_load_half(ctx, addr, rt, bmask);
      note_load(ctx, insn, addr, r[rt]);
      return 0;
    case 0x22: {
      // LWL and LWR read the aligned word that contains the address, so they raise no address
      // error. The old rt must still be intact for the merge, which is why exec_one_fetched first
      // retires a pending load to the same register.
      uint32_t w = psx_inl_cyc_load_word(ctx, addr & ~3u, rt, bmask);
      r[rt] = lwl_merge(addr, r[rt], w);
      note_load(ctx, insn, addr, r[rt]);
      return 0;
    }
    case 0x26: {
      uint32_t w = psx_inl_cyc_load_word(ctx, addr & ~3u, rt, bmask);
      r[rt] = lwr_merge(addr, r[rt], w);
      note_load(ctx, insn, addr, r[rt]);
      return 0;
    }
    case 0x23: {  // widescreen plane and x-clip load sites
      if (addr & 3) return address_error(ctx, pc, addr, kExcAddrLoad);
      uint32_t v = psx_inl_cyc_load_word(ctx, addr, rt, bmask);
      if (PSX_UNLIKELY(psx_ws_is_cull_plane_nx_site(pc)))
        v = psx_ws_plane_nx(v);
      else if (PSX_UNLIKELY(psx_ws_is_cull_xclip_load_site(pc)))
        v = psx_ws_xclip_bound(v);
      r[rt] = v;
      note_load(ctx, insn, addr, r[rt]);
      return 0;
    }
    case 0x28:
      // Recorded before the write, so anything triggered by the store can already see which
      // instruction caused it.
      g_debug_last_store_pc = pc;
      ctx->write_byte(addr, (uint8_t)r[rt]);
      note_store(ctx, insn, addr, r[rt] & 0xFFu);
      return 0;
    case 0x29: {  // widescreen backdrop x sites
      g_debug_last_store_pc = pc;
      // Store errors use their own exception code and return before memory is touched.
      if (addr & 1) return address_error(ctx, pc, addr, kExcAddrStore);
      uint16_t v = (uint16_t)r[rt];
      if (PSX_UNLIKELY(psx_ws_is_backdrop_site(pc))) v = (uint16_t)psx_ws_backdrop_x((int16_t)v);
      ctx->write_half(addr, v);
      note_store(ctx, insn, addr, v);
      return 0;
    }
    case 0x2A:
      g_debug_last_store_pc = pc;
      psx_inl_swl(ctx, addr, r[rt]);
      note_store(ctx, insn, addr, r[rt]);
      return 0;
    case 0x2B:
      g_debug_last_store_pc = pc;
      if (addr & 3) return address_error(ctx, pc, addr, kExcAddrStore);
      ctx->write_word(addr, r[rt]);
      note_store(ctx, insn, addr, r[rt]);
      return 0;
    case 0x2E:
      g_debug_last_store_pc = pc;
      psx_inl_swr(ctx, addr, r[rt]);
      note_store(ctx, insn, addr, r[rt]);
      return 0;
    case 0x32: {
      psx_gte_stall(ctx);
      uint32_t v = psx_cyc_lwc2_read(ctx, addr);
      gte_write_data(ctx, (uint8_t)rt, v);
      note_cop2(ctx, insn, v, addr);
      return 0;
    }
    case 0x3A: {
      // The stall comes before the read, so the stored value is taken after any wait for the GTE.
      psx_gte_stall(ctx);
      uint32_t v = gte_read_data(ctx, (uint8_t)rt);
      g_debug_last_store_pc = pc;
      ctx->write_word(addr, v);
      gte_precision_store_word(addr, (uint8_t)rt);
      note_cop2(ctx, insn, v, addr);
      return 0;
    }
    default:
      return unsupported(pc, insn, "primary opcode");
  }
}

}  // namespace

// ===========================================================================
// [STEP]
// ===========================================================================

extern "C" int exec_one_fetched(CPUState* ctx, uint32_t pc, uint32_t insn, uint32_t* next_pc) {
  *next_pc = pc + 4;
  // Runs one already fetched word. *next_pc is preset to pc + 4, and a return of 0 tells the
  // caller to continue there. The order matters: a pending load settles first, then costs are
  // charged, then the instruction takes effect, and last a new kernel-area load is hidden again.
  const uint32_t op = insn >> 26, rt = (insn >> 16) & 31;
  const uint32_t phys = pc & kPhysMask;

  // 1. The pending kernel-area load becomes visible to the second
  //    instruction after it, or at once to an LWL/LWR merging into it.
  if (s_ld_pend_armed) {
    // Example: a load at instruction n arms with age 0. Instruction n + 1 raises the age to 1 and
    // still sees the old value; instruction n + 2 finds age 1 and gets the loaded value before it
    // runs. The mask in the second test ignores the one opcode bit in which LWL (0x22) and LWR
    // (0x26) differ.
    if (s_ld_pend_age == 1)
      retire_pending(ctx);
    else if ((insn & 0xEC000000u) == 0x88000000u && rt == s_ld_pend_rt)
      retire_pending(ctx);
    else
      s_ld_pend_age = 1;
  }

  // 2. Loads in the kernel area keep the MIPS load delay slot.
  const bool is_load = op >= 0x20 && op <= 0x26;
  // The kernel area is the first 64 KiB of RAM and the 512 KiB of ROM at 0x1FC00000, in whichever
  // segment it is addressed. Loads elsewhere show their result at once.
  const bool kload =
      is_load && rt != 0 && (phys < 0x10000u || (phys & 0x1FF80000u) == 0x1FC00000u);
  // Must be read after the pending load was settled above; otherwise the value put back later
  // could be older than the register's real content.
  const uint32_t old_rt = ctx->r[rt];

  // 3. Executed-word bitmaps.
  if ((pc & 3) == 0 && phys < PSX_RAM_SIZE) {
    // One bitmap word covers 32 instructions, or 128 bytes. The page bitmap has one bit per 4 KiB,
    // 128 KiB to a word, and needs an update just when an instruction bit is newly set.
    uint32_t& word = g_dirty_ram_exec_pc_bitmap[phys >> 7];
    uint32_t bit = 1u << ((pc >> 2) & 31);
    if (!(word & bit)) {
      word |= bit;
      g_dirty_ram_exec_page_bitmap[phys >> 17] |= 1u << ((pc >> 12) & 31);
    }
  }

  // 5. Instruction fetch cost.
  if (!g_ls_replay_active) {
    // A negative setting takes the general fetch routine. A positive one compares the cached tag
    // for this word of the 4 KiB cache here and makes a call just on a miss. Zero charges nothing
    // at this point.
    if (g_psx_icache_active < 0)
      psx_icache_fetch(ctx, pc);
    else if (g_psx_icache_active > 0 && g_psx_icache_tv[(pc & 0xFFCu) >> 2] != pc)
      psx_icache_fetch_miss(ctx, pc);
  }

  // 6. The instruction step (loads are charged by the charged-load helpers).
  if (!is_load) psx_inl_cyc_step(ctx, cycle_mask(insn));

  // 7. Backdrop hook: while the widescreen engine preloads the background
  //    scroll, an immediate ALU op, ADDU or OR at one of the game's scroll
  //    sites takes the engine's value instead of its own.
  if (PSX_UNLIKELY(psx_ws_backdrop_preload()) &&
      ((op >= 0x08 && op <= 0x0F) || (op == 0 && ((insn & 63) == 0x21 || (insn & 63) == 0x25))) &&
      psx_ws_interp_backdrop_apply(ctx, pc, insn)) {
    // The replaced instruction has already paid its fetch and step cost, so only its effect is
    // skipped. Execution continues at pc + 4.
    ctx->r[0] = 0;
    return 0;
  }

  // 8. Effect.
  int result = op > 0x3A ? unsupported(pc, insn, "primary opcode")
                         : exec_primary(ctx, pc, insn, next_pc);
  // r0 must read as zero, but the handlers write rd and rt without checking for it. Clearing it
  // here undoes such writes before the next instruction.
  ctx->r[0] = 0;

  // 9. Kernel-area load delay: the register keeps its old value for one
  //    more instruction.
  if (kload && ctx->r[rt] != old_rt) {
    // A different register still waiting from the previous load receives its value now, because
    // there is just one pending slot. If both loads target the same register, the earlier value is
    // dropped and the newer one takes its place.
    if (s_ld_pend_armed && s_ld_pend_rt != rt && s_ld_pend_rt != 0)
      ctx->r[s_ld_pend_rt] = s_ld_pend_val;
    s_ld_pend_rt = rt;
    s_ld_pend_val = ctx->r[rt];
    // The register gets its old value back and the loaded one waits in the pending slot. A load
    // that raised an address error left rt unchanged, so it does not reach this point.
    ctx->r[rt] = old_rt;
    s_ld_pend_age = 0;
    s_ld_pend_armed = 1;
    ctx->r[0] = 0;
  }
  return result;
}

// ===========================================================================
// [ENTRY POINTS]
// ===========================================================================

extern "C" void exec_delay_slot(CPUState* ctx, uint32_t pc) {
  // Runs a delay slot for a caller that handles the branch itself. The branch target is not known
  // here, and a control transfer in the slot is recorded as unsupported without being executed.
  uint32_t w = ram_word(pc & kPhysMask);
  if (is_control_transfer(w)) {
    unsupported(pc, w, "control-transfer in delay slot");
    return;
  }
  uint32_t ignored;
  exec_one_fetched(ctx, pc, w, &ignored);
  g_dirty_ram_insns_run++;
}

extern "C" uint32_t fetch_word(uint32_t physical) { return ram_word(physical); }

extern "C" int dirty_ram_word_looks_decodable(uint32_t w) {
  // A quick plausibility test on the encoding, which does not execute anything. Zero counts as
  // decodable, because it is SLL r0, the usual NOP.
  if (w == 0xFFFFFFFFu || w == 0xFFFFFFFDu) return 0;
  uint32_t op = w >> 26;
  if (op == 0) {
    switch (w & 63) {
      case 0x00: case 0x02: case 0x03: case 0x04: case 0x06: case 0x07: case 0x08: case 0x09:
      case 0x0C: case 0x0D: case 0x10: case 0x11: case 0x12: case 0x13: case 0x18: case 0x19:
      case 0x1A: case 0x1B: case 0x20: case 0x21: case 0x22: case 0x23: case 0x24: case 0x25:
      case 0x26: case 0x27: case 0x2A: case 0x2B:
        return 1;
      default:
        return 0;
    }
  }
  if (op == 1) {
    // Accepts the same four REGIMM forms that exec_primary executes: BLTZ, BGEZ and their linking
    // versions.
    uint32_t rt = (w >> 16) & 31;
    return rt == 0 || rt == 1 || rt == 16 || rt == 17;
  }
  if ((op >= 0x02 && op <= 0x10) || op == 0x12 || (op >= 0x20 && op <= 0x26) ||
      (op >= 0x28 && op <= 0x2B) || op == 0x2E || op == 0x30 || op == 0x32 || op == 0x38 ||
      op == 0x3A)
    return 1;
  return 0;
}

// Makes a waiting load visible at once, for a point where no further interpreted instruction will
// do it. Does nothing when no load is armed.
extern "C" void exec_ld_pending_retire(CPUState* ctx) {
  if (s_ld_pend_armed) retire_pending(ctx);
}

// Drops a waiting load without writing its register. The run loop uses it after an escape, when
// the interpreted code that issued the load has been abandoned.
extern "C" void exec_ld_pending_discard(void) {
  s_ld_pend_armed = 0;
  s_ld_pend_age = 0;
  s_ld_pend_rt = 0;
  s_ld_pend_val = 0;
}

extern "C" int exec_ld_pending_armed(void) { return s_ld_pend_armed; }

extern "C" void r3000_exec_reset(void) {
  exec_ld_pending_discard();
  // Also forgets the cached RAM and hook pointers, which are fetched again on next use.
  s_exec = ExecState{};
  g_unsupported_seen = 0;
  g_unsupported_pc = 0;
  g_unsupported_insn = 0;
  g_unsupported_reason = nullptr;
  g_dirty_ram_aborts = 0;
}
