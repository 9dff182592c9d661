/* Interrupt checks and delivery. Compiled code can only be interrupted at its
 * check points: a check folds the batched cycles, runs the periodic polls and,
 * when an enabled interrupt is pending and the CPU accepts it, enters the
 * guest's exception handler as the R3000A would (CAUSE, SR stack, EPC), runs
 * it to completion as a nested dispatch and returns. The handler's return
 * (RFE, a kernel context restore, a thread switch) comes back into the check
 * by longjmp; the check then decides what of the interrupted context is put
 * back. The latest resume point is kept for save states and netplay.
 *
 * Written in C: the check and its escape point must hold no objects with
 * destructors, since longjmp crosses them.
 *
 * [SECTION] State
 * [SECTION] Classification and fast paths
 * [SECTION] Delivery
 * [SECTION] System-call handlers
 * [SECTION] The check
 * [SECTION] Escapes, latches and getters */
#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "platform/fiber.h"
#include "psx-runtime/core/guest_time.h"
#include "psx-runtime/core/interp.h"
#include "psx-runtime/core/scheduler.h"

/* ---- [SECTION] State ------------------------------------------------------ */

uint32_t g_dirty_safe_resume_pc;
int32_t g_cosim_dirty_pump_site;
uint32_t g_dirty_interp_active;
int32_t g_exec_phase;
int32_t g_call_unit_depth;
uint32_t g_async_rfe_resume_pc;
int32_t g_ls_suppress_record;
int32_t g_idle_skip_enabled = -1;

uint8_t in_exception;
int32_t exception_nest_depth;
uint64_t post_exception_cooldown_until;
uint64_t exception_entries_total, exception_reentry_blocks;
uint64_t g_irq_deliver_count, g_vblank_deliver_count, g_cdrom_deliver_count;
int32_t g_rfe_escape_pending;
uint32_t g_exc_escape_reason;
uint32_t g_exception_real_epc;
int32_t g_pending_exception_longjmp;
uint64_t g_exc_setjmp_epoch;
PlatFiber* g_exception_owner_fiber;

static jmp_buf exception_jmpbuf;
static uint64_t total_checks;
static int32_t s_fast_maintenance;

static uint32_t s_compiled_interrupt_resume_pc;
static uint32_t s_last_interrupt_check_pc;
static uint64_t s_last_interrupt_check_cycle = ~0ull;

static uint32_t s_restored_cooldown_left;

static uint8_t s_defer_switch_pending;
static uint32_t s_defer_switch_from, s_defer_switch_target;


/* Delivery classification and path counters (diagnostics). */
static struct {
  uint64_t need_defer, need_irq, skip_none, skip_sr, skip_cooldown, skip_nested;
  uint64_t path_entry, fast_sr, fast_none, path_eval;
} s_diag;

#define IRQCTX_RING PSX_IRQCTX_RING
static IrqCtxRecord g_irqctx_ring[IRQCTX_RING];
static uint64_t g_irqctx_seq;

uint64_t psx_irqctx_count(void) { return g_irqctx_seq; }

const IrqCtxRecord* psx_irqctx_entry(uint64_t seq) {
  if (seq >= g_irqctx_seq || g_irqctx_seq - seq > IRQCTX_RING) return NULL;
  return &g_irqctx_ring[seq % IRQCTX_RING];
}

static PsxExecHooks s_exec_hooks;

#define SR_IEC 0x1u
#define SR_IM2 0x400u
#define SR_BEV 0x400000u
#define POLL_PERIOD 16384u
#define NETPLAY_VBLANK_HOLD_PC_A 0x8006CD54u
#define NETPLAY_VBLANK_HOLD_PC_B 0x800768C8u
#define GAME_DIAG_WORD 0x80079D44u

void psx_exec_set_hooks(const PsxExecHooks* hooks) {
  if (hooks)
    s_exec_hooks = *hooks;
  else
    memset(&s_exec_hooks, 0, sizeof s_exec_hooks);
}

PsxExecHooks* psx_exec_hooks(void) { return &s_exec_hooks; }

/* Switches, each read once. */
static int env_int(const char* name, int fallback) {
  const char* v = getenv(name);
  if (!v || !*v) return fallback;
  char* end = NULL;
  long n = strtol(v, &end, 10);
  if (end == v) return fallback;
  return (int)n;
}

static int s_clear_resume_latch = -1;
static int clear_resume_latch_switch(void) {
  if (s_clear_resume_latch < 0) s_clear_resume_latch = env_int("PSX_EXC_CLEAR_RESUME_LATCH", 1) != 0;
  return s_clear_resume_latch;
}

static int s_same_thread_mode = -2;  /* -2 unread, -1 automatic, 0..3 */
static int same_thread_restore_mode(void) {
  if (s_same_thread_mode == -2) {
    int v = env_int("PSX_SAME_THREAD_RESTORE", -1);
    s_same_thread_mode = (v >= -1 && v <= 3) ? v : -1;
  }
  if (s_same_thread_mode >= 0) return s_same_thread_mode;
  PsxDeviceHooks* h = psx_devices_hooks();
  int netplay = h->netplay_active && h->netplay_active();
  int selfcheck = s_exec_hooks.selfcheck_enabled && s_exec_hooks.selfcheck_enabled();
  return (netplay || selfcheck) ? 3 : 1;
}

static int s_defer_switch = -1;
bool defer_switch_enabled(void) {
  if (s_defer_switch < 0) {
    const char* v = getenv("PSX_DEFER_SWITCH");
    s_defer_switch = (v && v[0] == '0') ? 0 : 1;
  }
  return s_defer_switch != 0;
}

static int netplay_active(void) {
  PsxDeviceHooks* h = psx_devices_hooks();
  return h->netplay_active && h->netplay_active();
}

static void run_polls(CPUState* ctx, uint32_t pc) {
  if (s_exec_hooks.savestate_poll) s_exec_hooks.savestate_poll(ctx, pc);
  if (s_exec_hooks.netplay_poll_snap) s_exec_hooks.netplay_poll_snap(ctx, pc);
  if (s_exec_hooks.selfcheck_poll) s_exec_hooks.selfcheck_poll(ctx, pc);
  if (s_exec_hooks.rewind_poll) s_exec_hooks.rewind_poll(ctx, pc);
}

static void run_polls_and_debug(CPUState* ctx, uint32_t pc) {
  run_polls(ctx, pc);
  if (s_exec_hooks.debug_server_poll) s_exec_hooks.debug_server_poll();
}

static void flush_present(void) {
  if (s_exec_hooks.gpu_vblank_flush_present) s_exec_hooks.gpu_vblank_flush_present();
}

static uint32_t resume_hint(void) {
  return g_dirty_safe_resume_pc ? g_dirty_safe_resume_pc : s_compiled_interrupt_resume_pc;
}

void psx_delivery_reset(void) {
  in_exception = 0;
  exception_nest_depth = 0;
  g_psx_dispatch_depth = 0;
  total_checks = 0;
  s_fast_maintenance = 0;
  post_exception_cooldown_until = 0;
  s_restored_cooldown_left = 0;
  exception_entries_total = exception_reentry_blocks = 0;
  g_irq_deliver_count = g_vblank_deliver_count = g_cdrom_deliver_count = 0;
  s_defer_switch_pending = 0;
  s_defer_switch_from = s_defer_switch_target = 0;
  s_compiled_interrupt_resume_pc = 0;
  s_last_interrupt_check_pc = 0;
  s_last_interrupt_check_cycle = ~0ull;
  g_exc_escape_reason = 0;
  g_rfe_escape_pending = 0;
  g_pending_exception_longjmp = 0;
  g_exception_real_epc = 0;
  g_dirty_safe_resume_pc = 0;
  /* A run left by an escape from inside an interpreter pump never put the
   * pump's site back; a new machine starts with none latched. */
  g_cosim_dirty_pump_site = 0;
  memset(&s_diag, 0, sizeof s_diag);
}

uint32_t psx_delivery_cooldown_left(void) {
  /* Against the CPU's time, which an image taken inside a device service
   * has ahead of its count. */
  const uint64_t now = psx_get_cycle_count() + psx_devices_service_lead();
  if (post_exception_cooldown_until <= now) return 0;
  const uint64_t left = post_exception_cooldown_until - now;
  return left > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)left;
}

void psx_delivery_cooldown_restore(uint32_t left) { s_restored_cooldown_left = left; }

void psx_delivery_resync_after_restore(void) {
  post_exception_cooldown_until = s_restored_cooldown_left ? psx_get_cycle_count() + s_restored_cooldown_left : 0;
  s_restored_cooldown_left = 0;
  in_exception = 0;
  exception_nest_depth = 0;
  s_defer_switch_pending = 0;
  s_defer_switch_from = s_defer_switch_target = 0;
  g_exception_real_epc = 0;
  g_exc_escape_reason = 0;
  g_rfe_escape_pending = 0;
  g_pending_exception_longjmp = 0;
  s_compiled_interrupt_resume_pc = 0;
  s_last_interrupt_check_pc = 0;
  s_last_interrupt_check_cycle = ~0ull;
  s_fast_maintenance = 0;
  total_checks = 0;
  g_dirty_safe_resume_pc = 0;
  g_ls_suppress_record = 0;
}

/* ---- [SECTION] Classification and fast paths ------------------------------ */

static int pending_enabled(void) { return (i_stat & i_mask & 0x7FFu) != 0; }

int psx_interrupt_delivery_needed(CPUState* ctx) {
  const uint32_t sr = ctx->cop0[12];
  if (s_defer_switch_pending) {
    s_diag.need_defer++;
    return 1;
  }
  if (!pending_enabled()) {
    s_diag.skip_none++;
    return 0;
  }
  if (!(sr & SR_IEC) || !(sr & SR_IM2)) {
    s_diag.skip_sr++;
    return 0;
  }
  if (post_exception_cooldown_until && psx_get_cycle_count() < post_exception_cooldown_until) {
    s_diag.skip_cooldown++;
    return 0;
  }
  if (in_exception && (exception_nest_depth > 1 || g_rfe_escape_pending || g_exc_escape_reason)) {
    s_diag.skip_nested++;
    return 0;
  }
  s_diag.need_irq++;
  return 1;
}

static void maintenance_tick(CPUState* ctx) {
  /* Fast checks run at every block end: the i32 count wraps within minutes,
   * so it is stepped as unsigned (a signed overflow would be undefined). */
  s_fast_maintenance = (int32_t)((uint32_t)s_fast_maintenance + 1u);
  if ((uint32_t)s_fast_maintenance % POLL_PERIOD == 0) run_polls_and_debug(ctx, s_compiled_interrupt_resume_pc);
}

/* ---- [SECTION] Delivery --------------------------------------------------- */

static int dispatchable_rom(uint32_t pc) {
  uint32_t phys = pc & 0x1FFFFFFFu;
  return phys >= 0x1FC00000u && phys <= 0x1FC7FFFFu && psx_is_dispatchable(pc);
}

/* Deferred switch completion on the service path (outside a handler). Returns
 * 1 when the check must end here. May leave by the run loop's escape. */
static int complete_deferred_switch(CPUState* ctx);


/* Enters the guest handler and runs it to completion. Returns 1 when the
 * check must end without the present flush (a deferred switch was recorded),
 * otherwise 0. May leave by the run loop's escape (immediate thread switch). */
static int deliver(CPUState* ctx, uint32_t hint) {
  /* Delivery state that longjmp must not clobber lives in volatile or static
   * storage; everything the handler changes is re-read after it. */
  IrqCtxRecord* volatile rec;
  volatile uint32_t entry_tcb;
  volatile uint32_t entry_istat;
  volatile uint8_t saved_in_exception;
  volatile uint32_t sr_before;
  uint32_t snapshot[34];
  volatile uint32_t saved_interp_active, saved_safe_pc;
  volatile int32_t saved_phase, saved_depth, saved_pending;
  PlatFiber* volatile saved_owner;
  jmp_buf outer;
  const uint32_t pending = i_stat & i_mask;

  g_irq_deliver_count++;
  if (pending & 1) g_vblank_deliver_count++;
  if (pending & 4) g_cdrom_deliver_count++;

  rec = &g_irqctx_ring[g_irqctx_seq % IRQCTX_RING];
  memset((void*)rec, 0, sizeof *rec);
  rec->seq = g_irqctx_seq++;
  rec->cycle = psx_get_cycle_count();
  rec->istat = i_stat;
  rec->imask = i_mask;
  rec->sr = ctx->cop0[12];
  rec->game_word = ctx->read_word(GAME_DIAG_WORD);
  rec->vblank = (i_stat & i_mask & 1) ? 1 : 0;
  if (s_exec_hooks.ls_note_exception_entry) s_exec_hooks.ls_note_exception_entry();

  /* A load in flight completes before the exception is taken (the handler
   * sees it, the snapshot keeps it); one the handler leaves behind is
   * dropped when an escape ends the handler. */
  exec_ld_pending_retire(ctx);
  saved_in_exception = in_exception;
  exception_nest_depth++;
  in_exception = 1;
  exception_entries_total++;
  entry_istat = i_stat;

  /* CAUSE: exception code 0 (interrupt), bit 10 refreshed; SR stack pushed. */
  ctx->cop0[13] &= ~0x7Cu;
  psx_irq_refresh_cause_ip2();
  sr_before = ctx->cop0[12];
  ctx->cop0[12] = (sr_before & ~0x3Fu) | ((sr_before & 0xFu) << 2);
  g_rfe_escape_pending = 0;

  /* EPC: the resume hint when it is a place execution can continue. */
  {
    uint32_t candidate = hint;
    if (candidate == 0 && psx_scheduler_top_level_resume_active()) candidate = ctx->pc;
    int valid = candidate != 0 && (candidate & 3) == 0 &&
                ((candidate & 0x1FFFFFFFu) < 0x200000u || dispatchable_rom(candidate));
    uint32_t epc;
    if (valid) {
      epc = candidate;
      g_exc_escape_reason = 0;
    } else {
      /* No valid resume address: a sentinel that the handler's return is
       * caught at; the word there becomes a no-op. */
      epc = PSX_EXCEPTION_SENTINEL;
      ctx->write_word(PSX_EXCEPTION_SENTINEL, 0);
      g_exc_escape_reason = 3;
    }
    ctx->cop0[14] = epc;
    g_exception_real_epc = epc;
    rec->resume_candidate = candidate;
    rec->epc = epc;
    rec->sp_entry = ctx->r[29];
    rec->pump_site = (uint32_t)g_cosim_dirty_pump_site;
  }

  memcpy(snapshot, ctx->r, sizeof ctx->r);
  snapshot[32] = ctx->hi;
  snapshot[33] = ctx->lo;
  entry_tcb = psx_sched_current_tcb(ctx);
  rec->v0_entry = ctx->r[2];
  rec->v1_entry = ctx->r[3];
  rec->ra_entry = ctx->r[31];

  /* Handler: the ROM vector under BEV, else the kernel's RAM trampoline
   * (LUI reg, hi; ADDIU reg, reg, lo) decoded without running it. */
  uint32_t handler;
  if (sr_before & SR_BEV) {
    handler = 0xBFC00180u;
  } else {
    uint32_t w0 = ctx->read_word(0x80000080u);
    uint32_t w1 = ctx->read_word(0x80000084u);
    handler = (w0 << 16) + (uint32_t)(int32_t)(int16_t)(w1 & 0xFFFFu);
    uint32_t reg = (w1 >> 16) & 0x1Fu;
    if (reg) ctx->r[reg] = handler;
  }

  saved_owner = g_exception_owner_fiber;
  saved_pending = g_pending_exception_longjmp;
  g_exception_owner_fiber = plat_fiber_current();
  g_pending_exception_longjmp = 0;
  if (g_psx_call_bail) g_psx_call_bail = 0;  /* an abandoned bail cannot carry into the handler */
  saved_interp_active = g_dirty_interp_active;
  g_dirty_interp_active = 0;
  saved_safe_pc = g_dirty_safe_resume_pc;
  if (clear_resume_latch_switch()) g_dirty_safe_resume_pc = 0;
  saved_phase = g_exec_phase;
  g_exec_phase = 3;
  saved_depth = g_psx_dispatch_depth;
  g_psx_dispatch_depth = 0;
  memcpy(outer, exception_jmpbuf, sizeof outer);
  g_exc_setjmp_epoch++;

  {
    /* Every escape of the handler comes back here. A restore-state escape (2)
     * continues the handler at the PC the kernel restored, with this same
     * escape point; an RFE or exception escape (1) ends it. */
    int code = setjmp(exception_jmpbuf);
    if (code == 0) {
      psx_dispatch(ctx, handler);
    } else if (code == 2) {
      exec_ld_pending_discard();  /* interpreted handler code may have left one */
      rec->restore_escapes++;
      g_psx_dispatch_depth = 0;
      psx_dispatch(ctx, ctx->pc);
    } else {
      exec_ld_pending_discard();
      g_psx_dispatch_depth = 0;
    }
  }

  g_exception_owner_fiber = saved_owner;
  g_pending_exception_longjmp = saved_pending;
  g_dirty_interp_active = saved_interp_active;
  memcpy(exception_jmpbuf, outer, sizeof outer);
  if (clear_resume_latch_switch()) g_dirty_safe_resume_pc = saved_safe_pc;
  g_exec_phase = saved_phase;
  g_psx_dispatch_depth = saved_depth;

  /* Register restore decision. */
  const uint32_t exit_tcb = psx_sched_current_tcb(ctx);
  const int same_thread = entry_tcb != 0 && entry_tcb == exit_tcb;
  const uint32_t reason = g_exc_escape_reason;
  const uint32_t real_epc = g_exception_real_epc;
  int restore = 0;
  switch (same_thread_restore_mode()) {
    case 0:
      restore = 0;
      break;
    case 1:
      restore = reason != 3 && real_epc != 0 && ((ctx->pc ^ real_epc) & 0x1FFFFFFFu) == 0;
      break;
    case 2:
      restore = reason != 3 && real_epc != 0 && ((ctx->pc ^ real_epc) & 0x1FFFFFFFu) == 0 && same_thread;
      break;
    default:
      restore = same_thread && (reason == 1 || reason == 2);
      break;
  }
  if (same_thread && real_epc == PSX_EXCEPTION_SENTINEL && (reason == 1 || reason == 2)) {
    if (psx_scheduler_top_level_resume_active()) {
      uint32_t pc = s_compiled_interrupt_resume_pc ? s_compiled_interrupt_resume_pc : s_last_interrupt_check_pc;
      if (pc) ctx->pc = pc;
    } else {
      ctx->pc = 0;
    }
    restore = 1;
  }
  if (reason == 3) restore = 1;
  if (restore) {
    memcpy(ctx->r, snapshot, sizeof ctx->r);
    ctx->hi = snapshot[32];
    ctx->lo = snapshot[33];
  }
  rec->pc_after = ctx->pc;
  rec->reason = reason;
  rec->same_thread = (uint32_t)same_thread;
  rec->restored = (uint32_t)restore;
  rec->v0_after = ctx->r[2];
  rec->v1_after = ctx->r[3];
  rec->ra_after = ctx->r[31];

  /* Leave the handler; pop the SR stack when the handler did not. */
  g_rfe_escape_pending = 0;
  g_exc_escape_reason = 0;
  if (!(ctx->cop0[12] & SR_IEC)) {
    uint32_t sr = ctx->cop0[12];
    ctx->cop0[12] = (sr & ~0x3Fu) | ((sr >> 2) & 0xFu);
  }
  in_exception = saved_in_exception;
  if (exception_nest_depth > 0) exception_nest_depth--;

  /* Cooldown: an unacknowledged, unchanged interrupt waits long; a handled
   * controller interrupt not at all; anything else briefly. */
  {
    const uint32_t x = i_stat, m = i_mask, s = entry_istat;
    uint64_t now = psx_get_cycle_count();
    if ((x & m) && x == s)
      post_exception_cooldown_until = now + 8192;
    else if (((x & m) | (s & ~x)) & 0x80u)
      post_exception_cooldown_until = 0;
    else
      post_exception_cooldown_until = now + 128;
  }
  if (g_ls_suppress_record > 0) g_ls_suppress_record--;

  /* Thread switch after the outermost handler. */
  if (saved_in_exception == 0 && psx_hle_scheduler_enabled() && entry_tcb && exit_tcb &&
      entry_tcb != exit_tcb && psx_tcb_state(ctx, exit_tcb) == PSX_TCB_IN_USE) {
    if (s_exec_hooks.overlay_thread_switch_bail && s_exec_hooks.overlay_thread_switch_bail()) return 0;
    const uint32_t epc_phys = real_epc & 0x1FFFFFFFu;
    if (defer_switch_enabled() && (epc_phys >> 16) != 0 && (g_call_unit_depth || g_psx_dispatch_depth) &&
        real_epc != PSX_EXCEPTION_SENTINEL && (real_epc & 3) == 0 && psx_is_dispatchable(real_epc)) {
      /* Deep inside a native call: put the interrupted thread back and finish
       * the switch at the next service-path check. */
      memcpy(ctx->r, snapshot, sizeof ctx->r);
      ctx->hi = snapshot[32];
      ctx->lo = snapshot[33];
      ctx->cop0[12] = sr_before;
      ctx->pc = real_epc;
      psx_sched_set_current_tcb(ctx, entry_tcb);
      s_defer_switch_from = entry_tcb;
      s_defer_switch_target = exit_tcb;
      s_defer_switch_pending = 1;
      s_compiled_interrupt_resume_pc = 0;
      return 1;
    }
    s_compiled_interrupt_resume_pc = 0;
    g_dirty_interp_active = 0;
    psx_sched_escape_to_run_loop(PSX_ESCAPE_THREAD_SWITCH, exit_tcb, 0);
  }
  return 0;
}

static int complete_deferred_switch(CPUState* ctx) {
  if (!s_defer_switch_pending || !psx_hle_scheduler_enabled()) return 0;
  const uint32_t from = s_defer_switch_from, target = s_defer_switch_target;
  if (!from || !target || psx_sched_current_tcb(ctx) != from) {
    s_defer_switch_pending = 0;
    s_defer_switch_from = s_defer_switch_target = 0;
    return 0;
  }
  const uint32_t pc = s_last_interrupt_check_pc;
  if (g_cosim_dirty_pump_site || pc == 0 || (pc & 3) || !psx_is_dispatchable(pc)) return 0;  /* keep it */
  if (s_exec_hooks.overlay_thread_switch_bail && s_exec_hooks.overlay_thread_switch_bail()) return 1;
  s_defer_switch_pending = 0;
  s_defer_switch_from = s_defer_switch_target = 0;
  psx_sched_save_context(ctx, from, pc);
  psx_sched_set_current_tcb(ctx, target);
  g_dirty_interp_active = 0;
  s_compiled_interrupt_resume_pc = 0;
  psx_sched_escape_to_run_loop(PSX_ESCAPE_THREAD_SWITCH, target, 0);
}

/* ---- [SECTION] System-call handlers --------------------------------------- */

/* Runs the kernel's handler of a delivered system call nested, behind this
 * module's escape point, as a delivery runs an interrupt handler: the
 * handler's RFE (or a context restore that ends it) comes back here, so that
 * its "jr k0; rfe" does not go on to run the caller's code from EPC + 4
 * inside the nested dispatch. Leaves with the PC cleared: the caller goes on
 * with the instruction after the SYSCALL and the registers the kernel
 * restored. The SR stack, CAUSE and EPC are set by the caller. */
void psx_syscall_run_handler(CPUState* ctx, uint32_t handler) {
  const uint8_t saved_in_exception = in_exception;
  const uint32_t saved_reason = g_exc_escape_reason, saved_real_epc = g_exception_real_epc;
  const int32_t saved_rfe = g_rfe_escape_pending;
  const uint32_t saved_interp_active = g_dirty_interp_active;
  const int32_t saved_phase = g_exec_phase, saved_depth = g_psx_dispatch_depth;
  const int32_t saved_pending = g_pending_exception_longjmp;
  PlatFiber* const saved_owner = g_exception_owner_fiber;
  jmp_buf outer;

  /* A load in flight completes before the exception is taken; one left
   * behind by the handler is dropped when an escape ends it. */
  exec_ld_pending_retire(ctx);
  exception_nest_depth++;
  in_exception = 1;
  g_exc_escape_reason = 0;
  g_rfe_escape_pending = 0;
  g_exception_real_epc = ctx->cop0[14];
  g_exception_owner_fiber = plat_fiber_current();
  g_pending_exception_longjmp = 0;
  g_dirty_interp_active = 0;
  g_exec_phase = 3;
  g_psx_dispatch_depth = 0;
  memcpy(outer, exception_jmpbuf, sizeof outer);
  g_exc_setjmp_epoch++;

  {
    int code = setjmp(exception_jmpbuf);
    if (code == 0) {
      psx_dispatch(ctx, handler);
    } else {
      /* Interpreted handler code may have left a load in its delay slot. */
      exec_ld_pending_discard();
      g_psx_dispatch_depth = 0;
      if (code == 2) psx_dispatch(ctx, ctx->pc);
    }
  }

  memcpy(exception_jmpbuf, outer, sizeof outer);
  g_exception_owner_fiber = saved_owner;
  g_pending_exception_longjmp = saved_pending;
  g_dirty_interp_active = saved_interp_active;
  g_exec_phase = saved_phase;
  g_psx_dispatch_depth = saved_depth;
  g_rfe_escape_pending = saved_rfe;
  g_exc_escape_reason = saved_reason;
  g_exception_real_epc = saved_real_epc;
  in_exception = saved_in_exception;
  if (exception_nest_depth > 0) exception_nest_depth--;
  ctx->pc = 0;
}

/* ---- [SECTION] The check -------------------------------------------------- */

/* The two common outcomes of a check, outside an exception, with no deferred
 * switch and no netplay: nothing pending (no software interrupt either and
 * idle skip not watching), or pending but masked by SR.  Same flush,
 * counters and polls as the full path below, without its preparations;
 * returns 0 when the full path has to decide. */
static inline int check_fast(CPUState* ctx) {
  uint32_t sr;
  if (in_exception || s_defer_switch_pending) return 0;
  psx_inl_cyc_batch_flush();
  if (g_psx_device_hooks.netplay_active != NULL) return 0;
  sr = ctx->cop0[12];
  if (pending_enabled()) {
    if ((sr & SR_IEC) && (sr & SR_IM2)) return 0;
    s_diag.fast_sr++;
  } else {
    if (sr & ctx->cop0[13] & 0x300u) return 0;
    if (g_idle_skip_enabled > 0 && s_exec_hooks.idle_note_check) {
      /* The full path's idle note, without its preparations. */
      const uint32_t hint = resume_hint();
      s_last_interrupt_check_pc = hint;
      s_last_interrupt_check_cycle = psx_get_cycle_count();
      s_exec_hooks.idle_note_check(ctx, hint);
      if (pending_enabled()) return 0; /* something became pending while idling */
    }
    s_diag.fast_none++;
  }
  s_diag.path_entry++;
  maintenance_tick(ctx);
  if (g_ls_suppress_record > 0) g_ls_suppress_record--;
  return 1;
}

/* Every outcome of a check; kept out of line so that the fast path above
 * costs no more than it does. */
static __attribute__((noinline)) void check_full(CPUState* ctx) {
  int present_done = 1;
  const uint32_t hint = resume_hint();

  psx_inl_cyc_batch_flush();

  if (netplay_active()) {
    if (hint) s_last_interrupt_check_pc = hint;
    if (!in_exception) {
      if (!s_defer_switch_pending) {
        flush_present();
        if (psx_interrupt_delivery_needed(ctx)) present_done = 0;
      }
    }
    if (!in_exception && s_last_interrupt_check_pc &&
        (s_last_interrupt_check_pc == NETPLAY_VBLANK_HOLD_PC_A ||
         s_last_interrupt_check_pc == NETPLAY_VBLANK_HOLD_PC_B) &&
        (i_mask & i_stat) == 1)
      return;  /* a lone vblank is not taken at these two game loops in netplay */
  }

  s_diag.path_entry++;
  const uint32_t sr = ctx->cop0[12];
  if (!in_exception && !s_defer_switch_pending && pending_enabled() && (!(sr & SR_IEC) || !(sr & SR_IM2))) {
    s_diag.fast_sr++;
    maintenance_tick(ctx);
    goto end;
  }

  {
    uint32_t sw = sr & ctx->cop0[13] & 0x300u;
    int service = 0;
    if (in_exception) {
      if (!(sr & SR_IEC)) goto end;
      service = 1;
    } else if (!pending_enabled() && !sw && !s_defer_switch_pending) {
      if (g_idle_skip_enabled > 0 && s_exec_hooks.idle_note_check) {
        s_last_interrupt_check_pc = hint;
        s_last_interrupt_check_cycle = psx_get_cycle_count();
        s_exec_hooks.idle_note_check(ctx, hint);
      }
      if (!pending_enabled()) {
        s_diag.fast_none++;
        maintenance_tick(ctx);
        goto end;
      }
      /* Something became pending while idling: take the hint path. */
    } else if (s_defer_switch_pending || !pending_enabled()) {
      service = 1;
    }

    s_last_interrupt_check_pc = hint;
    s_last_interrupt_check_cycle = psx_get_cycle_count();
    g_ls_suppress_record++;
    total_checks++;
    if (service) {
      if (total_checks % POLL_PERIOD == 0 && s_exec_hooks.debug_server_poll) s_exec_hooks.debug_server_poll();
      if ((total_checks & 0xFF) == 0 && s_exec_hooks.card_unstick_pump) s_exec_hooks.card_unstick_pump();
      interrupts_service_scheduled_events();
      if (!pending_enabled() && s_exec_hooks.idle_note_check)
        s_exec_hooks.idle_note_check(ctx, s_last_interrupt_check_pc);
      if (!in_exception) {
        run_polls(ctx, s_last_interrupt_check_pc);
        if (complete_deferred_switch(ctx)) goto end;
        dispatch_count++;
      }
    } else if (total_checks % POLL_PERIOD == 0) {
      run_polls_and_debug(ctx, hint);
    }

    /* Evaluation. */
    s_diag.path_eval++;
    const uint32_t sr_now = ctx->cop0[12];
    sw = sr_now & ctx->cop0[13] & 0x300u;
    if (!(i_mask & i_stat) && !sw) goto end;
    /* Refusals: the nesting gate inside a handler, the cooldown, SR. */
    int refused;
    if (in_exception && (exception_nest_depth > 1 || g_rfe_escape_pending || g_exc_escape_reason ||
                         !(sr_now & SR_IEC))) {
      exception_reentry_blocks++;
      refused = 1;
    } else if (post_exception_cooldown_until && psx_get_cycle_count() < post_exception_cooldown_until) {
      refused = 1;
    } else {
      post_exception_cooldown_until = 0;
      refused = !(sr_now & SR_IEC) || !((pending_enabled() && (sr_now & SR_IM2)) || sw);
    }
    if (refused) goto end;
    if (deliver(ctx, hint)) {
      if (g_ls_suppress_record > 0) g_ls_suppress_record--;
      return;  /* a deferred switch is pending: no present flush */
    }
  }

end:
  if (!present_done && !s_defer_switch_pending) flush_present();
  if (g_ls_suppress_record > 0) g_ls_suppress_record--;
}

void psx_check_interrupts(CPUState* ctx) {
  if (!check_fast(ctx)) check_full(ctx);
}

/* The quiet check below while the idle skip watches: what check_fast does
 * with pc published (the idle note, then the fast outcome, or the full path
 * when the note left something pending). Out of line, so that the quiet
 * outcome saves no registers. */
static __attribute__((noinline)) int check_quiet_idle(CPUState* ctx, uint32_t pc) {
  const uint32_t saved = s_compiled_interrupt_resume_pc;
  uint32_t hint;
  s_compiled_interrupt_resume_pc = pc;
  hint = resume_hint();
  s_last_interrupt_check_pc = hint;
  s_last_interrupt_check_cycle = psx_get_cycle_count();
  s_exec_hooks.idle_note_check(ctx, hint);
  if (pending_enabled()) {
    check_full(ctx); /* something became pending while idling */
  } else {
    s_diag.fast_none++;
    s_diag.path_entry++;
    maintenance_tick(ctx); /* no poll is due here: a count */
    if (g_ls_suppress_record > 0) g_ls_suppress_record--;
  }
  s_compiled_interrupt_resume_pc = saved;
  return 1;
}

/* check_fast's outcome when there is nothing to flush and no poll is due,
 * with nothing else to call: the check at a block end, right after the
 * block's own flush. Returns 0, having changed nothing, when the check has
 * to take the way through check_fast and check_full. */
static inline int check_quiet(CPUState* ctx, uint32_t pc) {
  uint32_t sr;
  int pending;
  if (in_exception || s_defer_switch_pending) return 0;
  if (g_psx_cyc_batch != 0 || g_psx_cyc_local_acc != NULL) return 0;
  if (g_psx_device_hooks.netplay_active != NULL) return 0;
  sr = ctx->cop0[12];
  pending = pending_enabled();
  if (pending) {
    if ((sr & SR_IEC) && (sr & SR_IM2)) return 0;
  } else if (sr & ctx->cop0[13] & 0x300u) {
    return 0;
  }
  if (((uint32_t)s_fast_maintenance + 1u) % POLL_PERIOD == 0) return 0; /* the periodic polls */
  if (!pending && g_idle_skip_enabled > 0 && s_exec_hooks.idle_note_check) return check_quiet_idle(ctx, pc);
  if (pending)
    s_diag.fast_sr++;
  else
    s_diag.fast_none++;
  s_diag.path_entry++;
  s_fast_maintenance = (int32_t)((uint32_t)s_fast_maintenance + 1u);
  if (g_ls_suppress_record > 0) g_ls_suppress_record--;
  return 1;
}

/* The check with its resume address published; out of line, so that the
 * quiet outcome above saves no registers. */
static __attribute__((noinline)) void check_at_published(CPUState* ctx, uint32_t pc) {
  uint32_t saved = s_compiled_interrupt_resume_pc;
  s_compiled_interrupt_resume_pc = pc;
  if (!check_fast(ctx)) check_full(ctx);
  s_compiled_interrupt_resume_pc = saved;
}

void psx_check_interrupts_at(CPUState* ctx, uint32_t pc) {
  if (PSX_LIKELY(check_quiet(ctx, pc))) return;
  check_at_published(ctx, pc);
}

bool psx_interrupts_checked_at_current_cycle(uint32_t pc) {
  return s_last_interrupt_check_cycle == psx_cycle_count_now() &&
         ((pc ^ s_last_interrupt_check_pc) & 0x1FFFFFFFu) == 0;
}

void psx_check_interrupts_dispatch_entry(CPUState* ctx, uint32_t pc) {
  if (psx_interrupts_checked_at_current_cycle(pc)) return;
  psx_check_interrupts_at(ctx, pc);
}

/* ---- [SECTION] Escapes, latches and getters ------------------------------- */

void psx_rfe_mark_escape(void) {
  if (!in_exception) return;
  g_rfe_escape_pending = 1;
  if (g_exc_escape_reason != 3) g_exc_escape_reason = 1;
}

void psx_rfe_escape_check(CPUState* ctx) {
  if (!g_rfe_escape_pending || !in_exception || ctx->pc == PSX_EXCEPTION_SENTINEL) return;
  if (plat_fiber_current() != g_exception_owner_fiber) return;
  g_rfe_escape_pending = 0;
  if (g_exc_escape_reason == 3) g_exc_escape_reason = 1;
  if (s_exec_hooks.overlay_escape_fixup) s_exec_hooks.overlay_escape_fixup(g_exc_setjmp_epoch);
  longjmp(exception_jmpbuf, 1);
}

static PSX_NORETURN void exception_escape(int value) {
  PlatFiber* owner = g_exception_owner_fiber;
  if (owner && plat_fiber_current() != owner) {
    /* The escape point is on the owner fiber's stack: hand the escape over
     * and let the owner complete it (shadow repair included) where it
     * resumes. */
    g_pending_exception_longjmp = value;
    plat_fiber_switch(owner);
    psx_fatal_halt("exception escape: owner fiber resumed this fiber");
  }
  if (s_exec_hooks.overlay_escape_fixup) s_exec_hooks.overlay_escape_fixup(g_exc_setjmp_epoch);
  longjmp(exception_jmpbuf, value);
}

void psx_exception_longjmp(void) { exception_escape(1); }

void psx_restore_state_escape(void) {
  if (!in_exception) return;
  exception_escape(2);
}

/* Completes an escape owed to the current fiber (after a fiber switch came
 * back); returns when none is owed. */
void psx_exception_take_pending_escape(void) {
  int value = g_pending_exception_longjmp;
  if (!value || plat_fiber_current() != g_exception_owner_fiber) return;
  g_pending_exception_longjmp = 0;
  if (s_exec_hooks.overlay_escape_fixup) s_exec_hooks.overlay_escape_fixup(g_exc_setjmp_epoch);
  longjmp(exception_jmpbuf, value);
}

void psx_irq_clear_resume_latches(void) {
  s_compiled_interrupt_resume_pc = 0;
  s_last_interrupt_check_pc = 0;
  s_last_interrupt_check_cycle = ~0ull;
}

void psx_irq_arm_compiled_resume_pc(uint32_t pc) {
  if (pc == 0 || (pc & 3)) return;
  s_compiled_interrupt_resume_pc = pc;
  s_last_interrupt_check_pc = pc;
}

int psx_irq_resume_context_snapshot_safe_at(uint32_t pc) {
  static const int kSiteSafe[6] = {1, 1, 1, 1, 0, 1};
  const int site = g_cosim_dirty_pump_site;
  if (site == 0) return 1;
  if (in_exception || g_call_unit_depth || g_psx_dispatch_depth > 1) return 0;
  if (pc == 0 || (pc & 3)) return 0;
  if (g_dirty_safe_resume_pc == 0 || ((g_dirty_safe_resume_pc ^ pc) & 0x1FFFFFFFu)) return 0;
  if (site >= 7 || site < 0) return 0;
  return kSiteSafe[site - 1];
}

int psx_irq_resume_context_snapshot_safe(void) {
  const uint32_t pc = g_dirty_safe_resume_pc;
  if (g_cosim_dirty_pump_site == 0) return 1;
  if (pc == 0 || (pc & 3)) return 0;
  return psx_irq_resume_context_snapshot_safe_at(pc);
}

void interrupts_log_last_vblank_irqctx(const char* tag) {
  uint64_t n = g_irqctx_seq < IRQCTX_RING ? g_irqctx_seq : IRQCTX_RING;
  for (uint64_t i = 0; i < n; i++) {
    const IrqCtxRecord* r = &g_irqctx_ring[(g_irqctx_seq - 1 - i) % IRQCTX_RING];
    if (!r->vblank) continue;
    fprintf(stderr,
            "tarvel: rb irqctx %s vb seq=%llu cyc=%llu restored=%u same_thr=%u reason=%u exit_pc=%08x "
            "epc=%08x v0_exit=%08x v0_saved=%08x v1_exit=%08x v1_saved=%08x\n",
            tag ? tag : "?", (unsigned long long)r->seq, (unsigned long long)r->cycle, r->restored,
            r->same_thread, r->reason, r->pc_after, r->epc, r->v0_after, r->v0_entry, r->v1_after, r->v1_entry);
    fflush(stderr);
    return;
  }
}

uint64_t psx_exception_setjmp_epoch(void) { return g_exc_setjmp_epoch; }
uint32_t psx_last_irq_check_pc(void) { return s_last_interrupt_check_pc; }
uint32_t psx_compiled_irq_resume_pc(void) { return s_compiled_interrupt_resume_pc; }
uint64_t psx_last_irq_check_cycle(void) { return s_last_interrupt_check_cycle; }
uint64_t psx_interrupt_total_checks(void) { return total_checks; }
int32_t psx_interrupt_fast_maintenance(void) { return s_fast_maintenance; }
int32_t psx_irq_resume_context_snapshot_site(void) { return g_cosim_dirty_pump_site; }
uint32_t psx_irq_resume_context_snapshot_pc(void) { return g_dirty_safe_resume_pc; }
uint8_t psx_get_in_exception(void) { return in_exception; }

void psx_get_freeze_diag(uint64_t* checks, int32_t* dispatches, uint8_t* in_exc, uint64_t* cooldown_left,
                         uint64_t* entries, uint64_t* reentry_blocks) {
  uint64_t now = psx_get_cycle_count();
  if (checks) *checks = total_checks;
  if (dispatches) *dispatches = dispatch_count;
  if (in_exc) *in_exc = in_exception;
  if (cooldown_left)
    *cooldown_left = post_exception_cooldown_until > now ? post_exception_cooldown_until - now : 0;
  if (entries) *entries = exception_entries_total;
  if (reentry_blocks) *reentry_blocks = exception_reentry_blocks;
}

void psx_interrupt_delivery_diag(uint64_t* need_defer, uint64_t* need_irq, uint64_t* skip_none,
                                 uint64_t* skip_sr, uint64_t* skip_cooldown, uint64_t* skip_nested) {
  if (need_defer) *need_defer = s_diag.need_defer;
  if (need_irq) *need_irq = s_diag.need_irq;
  if (skip_none) *skip_none = s_diag.skip_none;
  if (skip_sr) *skip_sr = s_diag.skip_sr;
  if (skip_cooldown) *skip_cooldown = s_diag.skip_cooldown;
  if (skip_nested) *skip_nested = s_diag.skip_nested;
}

void psx_interrupt_check_path_diag(uint64_t* path_entry, uint64_t* fast_sr, uint64_t* fast_none,
                                   uint64_t* checks, uint64_t* path_eval, uint64_t* delivered) {
  if (path_entry) *path_entry = s_diag.path_entry;
  if (fast_sr) *fast_sr = s_diag.fast_sr;
  if (fast_none) *fast_none = s_diag.fast_none;
  if (checks) *checks = total_checks;
  if (path_eval) *path_eval = s_diag.path_eval;
  if (delivered) *delivered = g_irq_deliver_count;
}
