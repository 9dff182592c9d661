/* System calls and traps. SYSCALL 1 to 3 (critical sections, ChangeThread)
 * are carried out natively, every other system call is delivered to the
 * kernel's own exception handler; BREAK, overflow and address errors stop
 * with a report. psx_unknown_dispatch resolves tiny jump stubs at guest
 * addresses without compiled code, catches the exception sentinel, and
 * otherwise records the address and stops (or carries on when asked). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "psx-runtime/core/guest_time.h"
#include "psx-runtime/core/scheduler.h"

#define SR_IEC 0x1u
#define SR_BEV 0x400000u
#define RAM_VECTOR 0x80000080u
#define ROM_VECTOR 0xBFC00180u
#define REPORT_MAX 16384

static int s_fail_fast = -1;
static uint64_t s_sentinel_outside_handler;
static uint64_t s_async_rfe_resumes;

static int fail_fast_unknown_dispatch(void) {
  if (s_fail_fast < 0) {
    const char* v = getenv("PSX_FAIL_FAST_UNKNOWN_DISPATCH");
    s_fail_fast = (v && v[0] == '0') ? 0 : 1;
  }
  return s_fail_fast;
}

void psx_traps_reset_config(void) { s_fail_fast = -1; }

uint32_t traps_parity_rw(CPUState* ctx, uint32_t address) { return ctx->read_word(address); }

/* Reloads the current thread from its TCB (r1..r31 with r26, HI, LO, SR with
 * its stack popped, PC from the stored resume PC); without a TCB, pops the SR
 * stack and continues at EPC. */
static void resume_current_thread(CPUState* ctx, uint32_t m) {
  uint32_t pointer = ctx->read_word(PSX_KERNEL_TCB_POINTER);
  if (pointer == 0 || m == 0) {
    uint32_t sr = ctx->cop0[12];
    ctx->cop0[12] = (sr & ~0xFu) | ((sr >> 2) & 0xFu);
    ctx->pc = ctx->cop0[14];
    return;
  }
  for (uint32_t i = 1; i < 32; i++) ctx->r[i] = ctx->read_word(m + PSX_TCB_REGS + 4 * i);
  ctx->hi = ctx->read_word(m + PSX_TCB_HI);
  ctx->lo = ctx->read_word(m + PSX_TCB_LO);
  uint32_t sr = ctx->read_word(m + PSX_TCB_SR);
  ctx->cop0[12] = (sr & ~0x3Fu) | ((sr >> 2) & 0xFu);
  ctx->pc = ctx->read_word(m + PSX_TCB_PC);
}

/* The resume path outside a handler: the reloaded context continues at the
 * PC its TCB holds. Under the HLE scheduler that goes through the run loop's
 * escape, since a caller that ignores the result would otherwise carry on
 * inline with the reloaded registers. */
static int32_t resume_current_thread_escape(CPUState* ctx, uint32_t m) {
  resume_current_thread(ctx, m);
  if (g_in_scheduler_run && psx_hle_scheduler_enabled() && psx_is_dispatchable(ctx->pc))
    psx_sched_escape_to_run_loop(PSX_ESCAPE_RESUME_AT, 0, ctx->pc);
  return 1;
}

/* A switch to a thread that is not open (a closed TCB) under the HLE
 * scheduler is refused as host fibers refuse it: the running thread's
 * registers live in the context, not in its TCB (which holds whatever was
 * saved when it last switched away), so they are saved first with ra as the
 * resume PC; the reload then gives them back and the thread goes on after
 * the call. */
static int32_t refuse_switch(CPUState* ctx, uint32_t m) {
  if (psx_tcb_valid(ctx, m) && psx_tcb_state(ctx, m) == PSX_TCB_IN_USE) psx_save_context_to_tcb(ctx, m, ctx->r[31]);
  return resume_current_thread_escape(ctx, m);
}

static int32_t change_thread(CPUState* ctx) {
  const uint32_t u = ctx->r[5];
  const uint32_t m = psx_sched_current_tcb(ctx);
  if (psx_get_in_exception()) {
    uint32_t pointer = ctx->read_word(PSX_KERNEL_TCB_POINTER);
    resume_current_thread(ctx, m);
    if (pointer == 0 || m == 0) return 1;
    g_exc_escape_reason = 2;
    g_rfe_escape_pending = 0;
    psx_exception_longjmp();
  }
  if (!psx_tcb_valid(ctx, m) || !psx_tcb_valid(ctx, u)) return resume_current_thread_escape(ctx, m);
  if (u == m) {
    if (!psx_hle_scheduler_enabled()) {
      ctx->pc = 0;
      g_pc0_reason = 1;
    }
    return 0;
  }
  if (psx_hle_scheduler_enabled() && psx_tcb_state(ctx, u) != PSX_TCB_IN_USE) return refuse_switch(ctx, m);
  int r = psx_sched_change_thread(ctx, m, u);
  if (r == 2) return 1;  /* the overlay loader bails out of its native run */
  if (r == 1) return resume_current_thread_escape(ctx, m);
  ctx->pc = 0;
  g_pc0_reason = 2;
  return 0;
}

int32_t psx_syscall(CPUState* ctx, uint32_t code) {
  (void)code;
  const uint32_t function = ctx->r[4];
  switch (function) {
    case 1: /* EnterCriticalSection */
      ctx->r[2] = ctx->cop0[12] & SR_IEC;
      ctx->cop0[12] &= ~SR_IEC;
      ctx->pc = 0;
      g_pc0_reason = 3;
      return 0;
    case 2: /* ExitCriticalSection */
      ctx->cop0[12] |= 0x401u;
      ctx->r[2] = 0;
      ctx->pc = 0;
      g_pc0_reason = 3;
      return 0;
    case 3: /* ChangeThread: a yield of the current thread, noted by the parity trace */
      if (PSX_UNLIKELY(g_psx_trace_hooks.parity_record != NULL))
        g_psx_trace_hooks.parity_record(3, ctx->pc, ctx->r[31], ctx->r[29], ctx->r[5], traps_parity_rw, ctx);
      return change_thread(ctx);
    default:
      break;
  }
  if (ctx->read_word(RAM_VECTOR) == 0) {
    char msg[128];
    snprintf(msg, sizeof msg, "SYSCALL %u with no handler @ PC=0x%08X", function, ctx->pc);
    trap_crash(msg);
  }
  /* Delivered as the CPU would: EPC at the SYSCALL, exception code 8. The
   * handler's RFE ends it and the caller goes on after the SYSCALL (PC 0),
   * which is also what game units do, as they ignore the result. */
  const uint32_t sr = ctx->cop0[12];
  ctx->cop0[14] = ctx->pc;
  ctx->cop0[13] = (ctx->cop0[13] & ~0x7Cu) | 0x20u;
  ctx->cop0[12] = (sr & ~0x3Fu) | ((sr & 0xFu) << 2);
  psx_syscall_run_handler(ctx, (sr & SR_BEV) ? ROM_VECTOR : RAM_VECTOR);
  return 0;
}

void psx_break(CPUState* ctx, uint32_t code, uint32_t pc) {
  (void)ctx;
  char msg[96];
  snprintf(msg, sizeof msg, "BREAK @ PC=0x%08X, code=0x%05X", pc, code);
  trap_crash(msg);
}

/* Generated BIOS code sets no PC before the trap, so the report also names
 * the function the overflow happened in. */
void psx_arith_overflow(CPUState* ctx) {
  char msg[96];
  snprintf(msg, sizeof msg, "OVERFLOW @ PC=0x%08X, function 0x%08X", ctx->pc, g_psx_last_fn_entry);
  trap_crash(msg);
}

void psx_unaligned_access(CPUState* ctx, uint32_t address, uint32_t pc) {
  char msg[1024];
  int n = snprintf(msg, sizeof msg,
                   "ADEL: addr=0x%08X PC=0x%08X ra=0x%08X v0=0x%08X a0=0x%08X t9=0x%08X (hit #%d)\n"
                   "  Callback table at 0x800DFEE0:",
                   address, pc, ctx->r[31], ctx->r[2], ctx->r[4], ctx->r[25], 1);
  for (int i = 0; i < 11 && n > 0 && n < (int)sizeof msg; i++)
    n += snprintf(msg + n, sizeof msg - (size_t)n, " [%d]=0x%08X", i, ctx->read_word(0x800DFEE0u + 4u * (uint32_t)i));
  if (n > 0 && n < (int)sizeof msg)
    snprintf(msg + n, sizeof msg - (size_t)n, "\n  Mask=0x%08X s0=0x%08X s1=0x%08X s2=0x%08X",
             ctx->read_word(0x800DFF0Cu), ctx->r[16], ctx->r[17], ctx->r[18]);
  trap_crash(msg);
}

/* Appends to a bounded report buffer. */
typedef struct Report {
  char text[REPORT_MAX];
  size_t len;
} Report;

static void report_add(Report* r, const char* fmt, uint32_t a, uint32_t b) {
  if (r->len >= sizeof r->text - 1) return;
  int n = snprintf(r->text + r->len, sizeof r->text - r->len, fmt, a, b);
  if (n > 0) r->len += (size_t)n < sizeof r->text - r->len ? (size_t)n : sizeof r->text - 1 - r->len;
}

static void ram_scan(CPUState* ctx, Report* r, uint32_t value) {
  report_add(r, "\n  RAM scan for 0x%08X:\n", value, 0);
  int found = 0;
  for (uint32_t off = 0; off < 0x200000u && found < 16; off += 4) {
    uint32_t w = ctx->read_word(0x80000000u + off);
    if (w == value) {
      report_add(r, "    RAM[0x%08X] = 0x%08X\n", 0x80000000u + off, w);
      found++;
    }
  }
  if (!found) report_add(r, "    (not found in 2MB PSX RAM)\n", 0, 0);
}

static PSX_NORETURN void misaligned_target(CPUState* ctx, uint32_t target, uint32_t physical) {
  static Report r;
  r.len = 0;
  r.text[0] = '\0';
  report_add(&r, "DISPATCH FATAL: misaligned target 0x%08X\n", target, 0);
  report_add(&r, "  aligned form: 0x%08X\n", target & ~3u, 0);
  report_add(&r, "  physical:     0x%08X\n", physical, 0);
  report_add(&r, "  cpu->pc:      0x%08X\n", ctx->pc, 0);
  report_add(&r, "  $ra:          0x%08X\n", ctx->r[31], 0);
  report_add(&r, "  $t9:          0x%08X\n", ctx->r[25], 0);
  report_add(&r, "  $v0:          0x%08X\n", ctx->r[2], 0);
  report_add(&r, "  $a0:          0x%08X\n", ctx->r[4], 0);
  report_add(&r, "  $a1:          0x%08X\n", ctx->r[5], 0);
  report_add(&r, "  $a2:          0x%08X\n", ctx->r[6], 0);
  report_add(&r, "  $a3:          0x%08X\n", ctx->r[7], 0);
  report_add(&r, "  COP0_EPC:     0x%08X\n", ctx->cop0[14], 0);
  report_add(&r, "  COP0_SR:      0x%08X\n", ctx->cop0[12], 0);
  report_add(&r, "  COP0_Cause:   0x%08X\n", ctx->cop0[13], 0);
  /* No dispatch history is kept in this system: the tail is empty. */
  report_add(&r, "\n  dispatch_tail (last 0 of 0):\n", 0, 0);
  ram_scan(ctx, &r, target);
  if ((target & ~3u) != target) ram_scan(ctx, &r, target & ~3u);
  fputs(r.text, stderr);
  fflush(stderr);
  trap_crash(r.text);
}

static int32_t sext16(uint32_t w) { return (int32_t)(int16_t)(w & 0xFFFFu); }

/* Decodes a jump stub at target. Returns 1 with ctx->pc set when resolved. */
static int decode_stub(CPUState* ctx, uint32_t target) {
  const uint32_t w0 = ctx->read_word(target);
  const uint32_t w1 = ctx->read_word(target + 4);
  const uint32_t w2 = ctx->read_word(target + 8);
  const uint32_t op = w0 >> 26;
  const uint32_t rs = (w0 >> 21) & 31, rt = (w0 >> 16) & 31;
  if (op == 0 && (w0 & 0x3F) == 8) { /* JR rs */
    ctx->pc = ctx->r[rs];
    return 1;
  }
  if (op == 2) { /* J */
    ctx->pc = (target & 0xF0000000u) | ((w0 & 0x03FFFFFFu) << 2);
    return 1;
  }
  if (op == 9 && rs == 0 && w1 == ((rt << 21) | 8u)) { /* ADDIU rt, r0, imm; JR rt */
    ctx->pc = (uint32_t)sext16(w0);
    if ((w2 >> 26) == 9 && ((w2 >> 21) & 31) == 0) {
      uint32_t rt2 = (w2 >> 16) & 31;
      if (rt2) ctx->r[rt2] = (uint32_t)sext16(w2);
    }
    return 1;
  }
  if (op == 15) { /* LUI rt, hi; ORI/ADDIU rt, rt, lo */
    const uint32_t op1 = w1 >> 26;
    if ((op1 != 13 && op1 != 9) || ((w1 >> 21) & 31) != rt || ((w1 >> 16) & 31) != rt) return 0;
    const uint32_t hi = (w0 & 0xFFFFu) << 16;
    const uint32_t base = op1 == 13 ? (hi | (w1 & 0xFFFFu)) : hi + (uint32_t)sext16(w1);
    if (w2 == ((rt << 21) | 8u)) {
      ctx->pc = base;
      return 1;
    }
    /* Jump table: SLL rd, rs2, 2; ADD(U) rt, rt, rd; LW rt, off(rt); JR rt. */
    const uint32_t w3 = ctx->read_word(target + 12);
    const uint32_t w4 = ctx->read_word(target + 16);
    uint32_t w5 = ctx->read_word(target + 20);
    if (w5 == 0) w5 = ctx->read_word(target + 24);
    const uint32_t rd = (w2 >> 11) & 31, rs2 = (w2 >> 16) & 31;
    const int is_sll2 = (w2 >> 26) == 0 && (w2 & 0x3F) == 0 && ((w2 >> 6) & 31) == 2 && ((w2 >> 21) & 31) == 0;
    const int is_add = (w3 >> 26) == 0 && ((w3 & 0x3F) == 0x20 || (w3 & 0x3F) == 0x21) &&
                       ((w3 >> 21) & 31) == rt && ((w3 >> 16) & 31) == rd && ((w3 >> 11) & 31) == rt;
    const int is_lw = (w4 >> 26) == 0x23 && ((w4 >> 21) & 31) == rt && ((w4 >> 16) & 31) == rt;
    if (is_sll2 && is_add && is_lw && w5 == ((rt << 21) | 8u)) {
      ctx->pc = ctx->read_word(base + 4u * ctx->r[rs2]);
      return 1;
    }
  }
  return 0;
}

void psx_unknown_dispatch(CPUState* ctx, uint32_t target, uint32_t physical) {
  if (target == PSX_EXCEPTION_SENTINEL) {
    if (psx_get_in_exception()) {
      ctx->pc = 0;
      psx_exception_longjmp();  /* the handler returned to the sentinel */
    }
    s_sentinel_outside_handler++;
    if (g_async_rfe_resume_pc) {
      s_async_rfe_resumes++;
      ctx->pc = g_async_rfe_resume_pc;
      return;
    }
  } else if (target == 0) {
    ctx->pc = 0;
    g_pc0_reason = 4;
    return;
  }
  if (physical == 0x00000E10u) {
    ctx->pc = 0;
    return;
  }
  if (target & 3) misaligned_target(ctx, target, physical);
  if (decode_stub(ctx, target)) return;

  PsxExecHooks* hooks = psx_exec_hooks();
  if (hooks->unknown_dispatch_record)
    hooks->unknown_dispatch_record(target, physical, ctx->r[31], ctx->r[4], ctx->r[5]);
  if (!fail_fast_unknown_dispatch()) {
    ctx->pc = 0;
    g_pc0_reason = 4;
    return;
  }
  if (hooks->crash_trace_dump) hooks->crash_trace_dump("fail_fast_unknown_dispatch");
  char msg[640];
  snprintf(msg, sizeof msg,
           "FAIL-FAST unknown dispatch: addr=0x%08X phys=0x%08X ra=0x%08X a0=0x%08X a1=0x%08X \xE2\x80\x94 see "
           "psx_last_run_report.json\n(recompiler discovery gap: if addr is BIOS ROM, seed it \xE2\x80\x94 "
           "recompiler/seeds/ \xE2\x80\x94 and regen; PSX_FAIL_FAST_UNKNOWN_DISPATCH=0 to survive-and-log "
           "instead)\n",
           target, physical, ctx->r[31], ctx->r[4], ctx->r[5]);
  trap_crash(msg);
}
