/* Interrupt delivery, resume points, the run loop with its escapes, guest
 * threads (HLE scheduler or host fibers), system calls and traps: the parts
 * of that interface the host, save states and netplay use beyond the
 * generated-code calls of psx_runtime.h. Compiles as C and as C++.
 *
 * Subsystems that are reached from here but live elsewhere (save-state and
 * rewind polls, netplay, the self-check, the debug server, the overlay
 * loader, diagnostics) are called through PsxExecHooks; an empty slot means
 * the subsystem is not present. */
#ifndef PSX_CORE_SCHEDULER_H
#define PSX_CORE_SCHEDULER_H

#include <stdbool.h>
#include <stdint.h>

#include "psx-runtime/core/psx_runtime.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Hooks ---------------------------------------------------------------- */

typedef struct PsxExecHooks {
  /* Periodic polls of the interrupt check, each with a resume PC. */
  void (*savestate_poll)(CPUState* ctx, uint32_t resume_pc);
  void (*netplay_poll_snap)(CPUState* ctx, uint32_t resume_pc);
  void (*selfcheck_poll)(CPUState* ctx, uint32_t resume_pc);
  void (*rewind_poll)(CPUState* ctx, uint32_t resume_pc);
  void (*debug_server_poll)(void);
  int (*selfcheck_enabled)(void);
  /* Netplay's deferred vblank presentation at a check point. */
  void (*gpu_vblank_flush_present)(void);
  /* Memory-card workaround pump, every 256 service-path checks. */
  void (*card_unstick_pump)(void);
  /* Idle skip: may advance time when nothing is pending. */
  void (*idle_note_check)(CPUState* ctx, uint32_t pc);
  /* Netplay's resume address when guest code returned to 0 (0 = none). */
  uint32_t (*netplay_rb_recover_null_pc)(CPUState* ctx);
  /* Overlay loader: shadow-state repair on escapes, and its request to bail
   * out of a native run instead of switching threads. */
  void (*overlay_escape_fixup)(uint64_t epoch);
  void (*overlay_scheduler_escape_fixup)(void);
  int (*overlay_thread_switch_bail)(void);
  /* Data shards: a guest thread switch under fibers. */
  void (*ds_note_thread_switch)(uint32_t from_tcb, uint32_t to_tcb);
  /* Diagnostics of an unknown dispatch target and the run report. */
  void (*unknown_dispatch_record)(uint32_t target, uint32_t physical, uint32_t ra, uint32_t a0, uint32_t a1);
  void (*crash_trace_dump)(const char* reason);
  /* Load/store verifier: an exception was entered. */
  void (*ls_note_exception_entry)(void);
} PsxExecHooks;

void psx_exec_set_hooks(const PsxExecHooks* hooks); /* copied; NULL clears */
PsxExecHooks* psx_exec_hooks(void);

/* ---- State shared with the interpreter ------------------------------------ */

extern uint32_t g_dirty_safe_resume_pc;  /* interpreter's safe resume PC, 0 = none */
extern int32_t g_cosim_dirty_pump_site;  /* interpreter pump-site kind, 0 = none */
extern uint32_t g_dirty_interp_active;   /* interpreter or precise slice running */
extern int32_t g_exec_phase;             /* 0 top, 1 interpreted, 3 nested guest code */
extern int32_t g_call_unit_depth;
extern uint32_t g_async_rfe_resume_pc;   /* asynchronous RFE resume address, 0 = none */
extern int32_t g_ls_suppress_record;     /* load/store recording suppressed while > 0 */
extern int32_t g_idle_skip_enabled;      /* idle skip: 0 off (decided), > 0 on */

/* ---- Interrupt delivery and resume points --------------------------------- */

extern uint8_t in_exception;
extern int32_t exception_nest_depth;
extern uint64_t post_exception_cooldown_until;
extern uint64_t exception_entries_total, exception_reentry_blocks;
extern uint64_t g_irq_deliver_count, g_vblank_deliver_count, g_cdrom_deliver_count;
extern int32_t g_rfe_escape_pending;
extern uint32_t g_exc_escape_reason;    /* 0 none, 1 RFE, 2 context switch, 3 sentinel EPC */
extern uint32_t g_exception_real_epc;
extern int32_t g_pending_exception_longjmp;
extern uint64_t g_exc_setjmp_epoch;

bool psx_interrupts_checked_at_current_cycle(uint32_t pc);
/* Completes an exception escape owed to the current fiber; returns when none. */
void psx_exception_take_pending_escape(void);
int psx_interrupt_delivery_needed(CPUState* ctx);
PSX_NORETURN void psx_exception_longjmp(void);
bool defer_switch_enabled(void);
void psx_irq_clear_resume_latches(void);
void psx_irq_arm_compiled_resume_pc(uint32_t pc);
int psx_irq_resume_context_snapshot_safe_at(uint32_t pc);
int psx_irq_resume_context_snapshot_safe(void);
void interrupts_log_last_vblank_irqctx(const char* tag);
/* Resets every delivery state at the start of a run (part of interrupts_init)
 * and after a state restore (part of interrupts_resync_after_restore). */
void psx_delivery_reset(void);
void psx_delivery_resync_after_restore(void);
/* The cycles the delivery's cooldown after a handler has left (0: none), for
 * a state image. A restore hands them back before
 * psx_delivery_resync_after_restore, which runs them again from the restored
 * count, so that an interrupt pending at the save is taken at the same check
 * as by the machine that went on from it. */
uint32_t psx_delivery_cooldown_left(void);
void psx_delivery_cooldown_restore(uint32_t left);
/* Runs the kernel handler of a delivered system call until its RFE (or a
 * context restore) ends it; returns with the PC 0. */
void psx_syscall_run_handler(CPUState* ctx, uint32_t handler);

uint64_t psx_exception_setjmp_epoch(void);
uint32_t psx_last_irq_check_pc(void);
uint32_t psx_compiled_irq_resume_pc(void);
uint64_t psx_last_irq_check_cycle(void);
uint64_t psx_interrupt_total_checks(void);
int32_t psx_interrupt_fast_maintenance(void);
int32_t psx_irq_resume_context_snapshot_site(void);
uint32_t psx_irq_resume_context_snapshot_pc(void);
uint8_t psx_get_in_exception(void);
void psx_get_freeze_diag(uint64_t* total_checks, int32_t* dispatches, uint8_t* in_exc,
                         uint64_t* cooldown_left, uint64_t* entries, uint64_t* reentry_blocks);
void psx_interrupt_delivery_diag(uint64_t* need_defer, uint64_t* need_irq, uint64_t* skip_none,
                                 uint64_t* skip_sr, uint64_t* skip_cooldown, uint64_t* skip_nested);
void psx_interrupt_check_path_diag(uint64_t* path_entry, uint64_t* fast_sr, uint64_t* fast_none,
                                   uint64_t* total_checks, uint64_t* path_eval, uint64_t* delivered);

/* ---- Run loop, escapes and guest threads ---------------------------------- */

/* The interrupt-context ring: one record per interrupt delivery (what the
 * delivery found and how it left), record n in slot n % PSX_IRQCTX_RING. */
#define PSX_IRQCTX_RING 4096u
typedef struct IrqCtxRecord {
  uint64_t seq, cycle;
  uint32_t frame, istat, imask, sr, game_word, cdrom_dma_active, vblank, dma_depth;
  uint32_t resume_candidate, epc, pc_after, reason, same_thread, restored;
  uint32_t v0_after, v0_entry, v1_after, v1_entry, ra_after, ra_entry;
  uint32_t restore_escapes, sp_entry, pump_site;
} IrqCtxRecord;
uint64_t psx_irqctx_count(void);
/* The record of seq while the ring holds it, else NULL. */
const IrqCtxRecord* psx_irqctx_entry(uint64_t seq);

/* The guest-thread context ring: one record each time a thread switch saves
 * the CPU context into a thread control block (op 0) or restores one (op 1);
 * record n lives in slot n % PSX_THREAD_CTX_RING. */
#define PSX_THREAD_CTX_RING 256u
typedef struct PsxThreadCtxRecord {
  uint32_t seq, frame;
  uint8_t op;
  uint32_t tcb, resume_pc, sp, ra, sr, epc;
} PsxThreadCtxRecord; /* 36 bytes */
uint64_t psx_thread_ctx_count(void);
/* The record of seq while the ring holds it, else NULL. */
const PsxThreadCtxRecord* psx_thread_ctx_entry(uint64_t seq);
void psx_thread_ctx_reset(void); /* empties the ring (tests) */

/* Kernel words and the 192-byte thread control block, in guest RAM. */
enum {
  PSX_KERNEL_TCB_POINTER = 0x108, /* -> process control block; its word 0 is the current TCB */
  PSX_KERNEL_TCB_BASE = 0x110,
  PSX_KERNEL_TCB_SIZE = 0x114,
  PSX_TCB_BYTES = 192,
  PSX_TCB_IN_USE = 0x4000,
  PSX_TCB_FREE = 0x1000,
  PSX_TCB_REGS = 8, /* r0..r31, 4 bytes each */
  PSX_TCB_PC = 136,
  PSX_TCB_HI = 140,
  PSX_TCB_LO = 144,
  PSX_TCB_SR = 148, /* stored with the interrupt/kernel stack pushed */
  PSX_TCB_CAUSE = 152,
};

enum {
  PSX_ESCAPE_NONE = 0,
  PSX_ESCAPE_THREAD_SWITCH = 1,
  PSX_ESCAPE_RESUME_AT = 2,
  PSX_ESCAPE_END_OF_RUN = 3,
  PSX_ESCAPE_RETURN_TO_LOBBY = 4,
  PSX_ESCAPE_FATAL = 5,
};

typedef struct PsxSchedEscape {
  uint32_t code;
  uint32_t target_tcb;
  uint32_t resume_pc;
} PsxSchedEscape;

extern PsxSchedEscape g_sched_escape;
extern uint8_t g_in_scheduler_run;
extern uint32_t g_sched_return_tcb;
extern int32_t g_sched_top_level_resume;
extern int32_t g_return_to_lobby_req;
extern int32_t g_pc0_reason;

/* Leaves guest execution for the run loop with an escape record; switches to
 * the run loop's fiber first when called on another one. */
PSX_NORETURN void psx_sched_escape_to_run_loop(uint32_t code, uint32_t target_tcb, uint32_t resume_pc);

/* Runs guest code until the end of the run (returns 3) or a return to the
 * lobby (returns 4). */
uint32_t psx_scheduler_run(CPUState* ctx);
PSX_NORETURN void psx_scheduler_resume_at(uint32_t pc);
bool psx_scheduler_top_level_resume_active(void);
void psx_scheduler_top_level_resume_clear(void);
void psx_request_return_to_lobby(void);
bool psx_return_to_lobby_requested(void);
void psx_clear_return_to_lobby(void);

bool psx_hle_scheduler_enabled(void);
void psx_hle_scheduler_set_default(bool hle);
/* Forgets the cached scheduler and stack-size choices (tests, new runs). */
void psx_scheduler_reset_config(void);

uint32_t psx_sched_current_tcb(CPUState* ctx);
void psx_sched_set_current_tcb(CPUState* ctx, uint32_t tcb);
uint32_t psx_tcb_state(CPUState* ctx, uint32_t tcb);
bool psx_tcb_valid(CPUState* ctx, uint32_t tcb);
void psx_save_context_to_tcb(CPUState* ctx, uint32_t tcb, uint32_t pc);
void psx_sched_save_context(CPUState* ctx, uint32_t tcb, uint32_t pc);
uint32_t psx_restore_context_from_tcb(CPUState* ctx, uint32_t tcb);
bool psx_is_dispatchable(uint32_t pc);
/* Host-thread records of the fiber scheduler (opaque here). */
void* psx_find_host_thread(uint32_t tcb);
void* psx_alloc_host_thread(void);
uint32_t psx_fiber_stack_bytes(void);

/* Carries out ChangeThread from the current TCB m to u under the scheduler in
 * use. Under the HLE scheduler it does not return when the switch is made.
 * Returns 1 when the switch was refused (the caller resumes the current
 * thread), 0 when a fiber switch came back, 2 when the overlay loader asked
 * to bail out. */
int psx_sched_change_thread(CPUState* ctx, uint32_t m, uint32_t u);

/* Bail ledger of the dispatcher's native-call bail. */
void psx_bail_record(uint32_t site_ra, uint32_t site_sp, uint32_t stray_pc, uint32_t guest_sp);
void psx_bail_ledger_top(uint32_t* site_ra, uint32_t* stray_pc, uint32_t* site_sp, uint32_t* guest_sp,
                         uint64_t* count, uint32_t* unique_entries);
void psx_bail_ledger_reset(void);
void psx_ra_tripwire(CPUState* ctx, uint32_t previous_ra, uint32_t pc, uint32_t site);

/* Writes message and a newline to "psx_crash.txt", then stops. */
PSX_NORETURN void trap_crash(const char* message);

/* Interpreter debugger surface: kept as entry points, does nothing. */
uint32_t interp_init(void);
uint32_t interp_step(void);
uint32_t interp_run(void);
uint32_t interp_hit_breakpoint(void);
uint32_t interp_break_add(uint32_t pc);
uint32_t interp_break_remove(uint32_t pc);
void interp_break_clear_all(void);
void interp_trace_enable(uint32_t on);
uint32_t interp_trace_count(void);
uint32_t interp_trace_get(uint32_t index);

/* ---- Traps ---------------------------------------------------------------- */

uint32_t traps_parity_rw(CPUState* ctx, uint32_t address);
/* Forgets the cached fail-fast switch (tests). */
void psx_traps_reset_config(void);

#ifdef __cplusplus
}
#endif

#endif
