/* The run loop and guest threads. psx_scheduler_run dispatches guest code
 * until the guest ends, the host asks for the lobby, or a fatal stop;
 * everything that abandons the native stack of generated code (thread switch,
 * resume at a saved PC, end of run, return to the lobby) longjmps to its
 * escape point with an escape record. Guest threads are the kernel's TCBs in
 * guest RAM, run either by the deterministic HLE scheduler (switches through
 * the run loop's escape) or on host fibers (one per guest thread).
 *
 * Written in C: the run loop's frame must hold no objects with destructors.
 *
 * [SECTION] State and switches
 * [SECTION] Thread control blocks
 * [SECTION] Run loop and escapes
 * [SECTION] Thread switches
 * [SECTION] Bail ledger, crash file and debugger surface */
#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "platform/fiber.h"
#include "psx-runtime/core/fntrace.h"
#include "psx-runtime/core/guest_time.h"
#include "psx-runtime/core/interp.h"
#include "psx-runtime/core/scheduler.h"

/* ---- [SECTION] State and switches ----------------------------------------- */

PsxSchedEscape g_sched_escape;
/* Set while psx_scheduler_run is active. An escape is fatal outside that time, because no valid
   escape point exists then. */
uint8_t g_in_scheduler_run;
/* Thread to go back to when the running one returns to address 0. There is a single value and no
   stack, so each HLE switch replaces it, and the run loop clears it when it is used. */
uint32_t g_sched_return_tcb;
int32_t g_sched_top_level_resume;
int32_t g_return_to_lobby_req;
int32_t g_pc0_reason;

/* Escape point of the run loop, set again on each pass. It can be used just while
   psx_scheduler_run's frame is alive and from the stack of the fiber that runs it. */
static jmp_buf g_scheduler_jmpbuf;
static PlatFiber* s_run_loop_fiber;   /* fiber the run loop runs on (NULL: not a fiber) */
static int s_sched_escape_owed;       /* an escape handed to the run-loop fiber */
static CPUState* s_run_ctx;

#define ESCAPE_RING 256u
/* Each entry has nine words: sequence number, zero, escape code, current TCB, target, zero, pc, ra
   and sp. */
static uint32_t g_sched_escape_ring[ESCAPE_RING][9];
static uint64_t g_sched_escape_seq;
static PsxThreadCtxRecord g_thread_ctx_ring[PSX_THREAD_CTX_RING];
static uint64_t g_thread_ctx_seq;


#define HOST_THREADS 32
/* Links a guest TCB to the host fiber that runs it. return_fiber and return_tcb name the thread
   that last switched to it and gets control when it ends. owns_fiber is 0 for the converted main
   thread, whose fiber must not be destroyed here. */
typedef struct HostThread {
  uint32_t tcb;
  PlatFiber* fiber;
  PlatFiber* return_fiber;
  uint32_t return_tcb;
  CPUState* ctx;
  uint32_t in_use;
  uint32_t owns_fiber;
  uint32_t finished;
} HostThread;
static HostThread s_host_threads[HOST_THREADS];
static PlatFiber* s_main_fiber;

static int s_hle_default = 1;
/* The choice is made on first use and then kept, so a new default or environment value takes
   effect after psx_scheduler_reset_config. */
static int s_hle_choice = -1;   /* -1 not decided */
static uint32_t s_fiber_stack = 0;

bool psx_hle_scheduler_enabled(void) {
  if (s_hle_choice < 0) {
    /* A set variable overrides the default, and its first character decides: "0" selects fibers,
       while anything else, even "false", selects the HLE scheduler. */
    const char* v = getenv("PSX_HLE_SCHEDULER");
    if (v && *v)
      s_hle_choice = v[0] == '0' ? 0 : 1;
    else
      s_hle_choice = s_hle_default;
  }
  return s_hle_choice != 0;
}

void psx_hle_scheduler_set_default(bool hle) { s_hle_default = hle ? 1 : 0; }

uint32_t psx_fiber_stack_bytes(void) {
  /* Zero means not decided yet. The default is 1024 KiB; "128" is raised to 256 KiB, and text
     without a leading number keeps the default. */
  if (s_fiber_stack == 0) {
    const char* v = getenv("PSX_FIBER_STACK_KB");
    long kb = 1024;
    if (v && *v) {
      char* end = NULL;
      long n = strtol(v, &end, 10);
      /* 256 KiB at least; the upper bound only keeps the byte count in 32 bits. */
      if (end != v) kb = n <= 256 ? 256 : (n > 4194303 ? 4194303 : n);
    }
    /* The largest accepted count, 4194303 KiB, gives 4294966272 bytes, which still fits in 32
       bits. */
    s_fiber_stack = (uint32_t)kb * 1024u;
  }
  return s_fiber_stack;
}

void psx_scheduler_reset_config(void) {
  s_hle_choice = -1;
  s_fiber_stack = 0;
}

/* Address 0 marks guest code that returned with nowhere to go, and the sentinel marks a return
   from an exception. Neither is code that can be run. */
bool psx_is_dispatchable(uint32_t pc) { return pc != 0 && pc != PSX_EXCEPTION_SENTINEL; }

/* The format must take two 32-bit values and then a string, in that order. It may use fewer, since
   printf ignores surplus arguments. */
static PSX_NORETURN void crash_fmt(const char* fmt, uint32_t a, uint32_t b, const char* s) {
  char msg[256];
  snprintf(msg, sizeof msg, fmt, a, b, s);
  trap_crash(msg);
}

/* ---- [SECTION] Thread control blocks -------------------------------------- */

uint32_t psx_sched_current_tcb(CPUState* ctx) {
  uint32_t pointer = ctx->read_word(PSX_KERNEL_TCB_POINTER);
  /* Two steps: the kernel word holds the address of a second word, and that one holds the current
     TCB. A null pointer gives 0, which stands for no current thread. */
  return pointer ? ctx->read_word(pointer) : 0;
}

void psx_sched_set_current_tcb(CPUState* ctx, uint32_t tcb) {
  uint32_t pointer = ctx->read_word(PSX_KERNEL_TCB_POINTER);
  if (pointer) ctx->write_word(pointer, tcb);
}

bool psx_tcb_valid(CPUState* ctx, uint32_t tcb) {
  uint32_t base = ctx->read_word(PSX_KERNEL_TCB_BASE);
  uint32_t size = ctx->read_word(PSX_KERNEL_TCB_SIZE);
  if (!base || !size) return false;
  /* The subtraction is unsigned, so an address below the table wraps to a huge offset and fails
     the same test as one past the end. The remainder test rejects addresses inside an entry. */
  uint32_t offset = tcb - base;
  return offset < size && offset % PSX_TCB_BYTES == 0;
}

uint32_t psx_tcb_state(CPUState* ctx, uint32_t tcb) {
  /* An invalid address reports 0, so callers can compare the result with a state constant without
     checking the address first. */
  return psx_tcb_valid(ctx, tcb) ? ctx->read_word(tcb) : 0;
}

/* op is 0 for a save and 1 for a restore. The slot is picked before the sequence number advances,
   so entry seq sits at seq modulo the ring size. */
static void thread_ring_note(CPUState* ctx, uint8_t op, uint32_t tcb, uint32_t pc) {
  PsxThreadCtxRecord* r = &g_thread_ctx_ring[g_thread_ctx_seq % PSX_THREAD_CTX_RING];
  r->seq = (uint32_t)g_thread_ctx_seq++;
  r->frame = parity_host_frame();
  r->op = op;
  r->tcb = tcb;
  r->resume_pc = pc;
  r->sp = ctx->r[29];
  r->ra = ctx->r[31];
  r->sr = ctx->cop0[12];
  r->epc = ctx->cop0[14];
}

uint64_t psx_thread_ctx_count(void) { return g_thread_ctx_seq; }

void psx_thread_ctx_reset(void) {
  memset(g_thread_ctx_ring, 0, sizeof g_thread_ctx_ring);
  g_thread_ctx_seq = 0;
}

const PsxThreadCtxRecord* psx_thread_ctx_entry(uint64_t seq) {
  /* Rejects entries not written yet as well as those already overwritten. With a count of 10,
     entry 9 is the newest and entry 10 gives NULL. */
  if (seq >= g_thread_ctx_seq || g_thread_ctx_seq - seq > PSX_THREAD_CTX_RING) return NULL;
  return &g_thread_ctx_ring[seq % PSX_THREAD_CTX_RING];
}

/* Writes the registers to the TCB so that the thread can later resume at pc. The sentinel is
   refused before anything is written, because a thread resumed there would have no code to run. */
void psx_save_context_to_tcb(CPUState* ctx, uint32_t tcb, uint32_t pc) {
  if (pc == PSX_EXCEPTION_SENTINEL)
    crash_fmt("fatal: exception sentinel 0x%08X persisted in TCB 0x%08X resume PC (%s)", PSX_EXCEPTION_SENTINEL,
              tcb, "save_context_to_tcb");
  /* r0 is constant and r26 is skipped, since restore_context uses r26 for the resume address. */
  for (uint32_t i = 1; i < 32; i++)
    if (i != 26) ctx->write_word(tcb + PSX_TCB_REGS + 4 * i, ctx->r[i]);
  uint32_t sr = ctx->cop0[12];
  ctx->write_word(tcb + PSX_TCB_PC, pc);
  ctx->write_word(tcb + PSX_TCB_HI, ctx->hi);
  ctx->write_word(tcb + PSX_TCB_LO, ctx->lo);
  /* Stores SR as if an exception had been taken, with the mode stack pushed by one level;
     restore_context pops it. Low bits 0x05 are stored as 0x14 and come back as 0x05. The oldest
     level does not survive the round trip. */
  ctx->write_word(tcb + PSX_TCB_SR, (sr & ~0x3Fu) | ((sr & 0xFu) << 2));
  ctx->write_word(tcb + PSX_TCB_CAUSE, ctx->cop0[13]);
  thread_ring_note(ctx, 0, tcb, pc);
}

void psx_sched_save_context(CPUState* ctx, uint32_t tcb, uint32_t pc) { psx_save_context_to_tcb(ctx, tcb, pc); }

static uint32_t restore_context(CPUState* ctx, uint32_t tcb, const char* where) {
  /* The resume address is read and checked before any register changes, so on a fatal stop the
     live state is still that of the previous thread. */
  uint32_t pc = ctx->read_word(tcb + PSX_TCB_PC);
  if (pc == PSX_EXCEPTION_SENTINEL)
    crash_fmt("fatal: exception sentinel 0x%08X persisted in TCB 0x%08X resume PC (%s)", PSX_EXCEPTION_SENTINEL,
              tcb, where);
  for (uint32_t i = 1; i < 32; i++)
    if (i != 26) ctx->r[i] = ctx->read_word(tcb + PSX_TCB_REGS + 4 * i);
  ctx->hi = ctx->read_word(tcb + PSX_TCB_HI);
  ctx->lo = ctx->read_word(tcb + PSX_TCB_LO);
  uint32_t sr = ctx->read_word(tcb + PSX_TCB_SR);
  ctx->cop0[12] = (sr & ~0x3Fu) | ((sr >> 2) & 0xFu);
  ctx->cop0[13] = ctx->read_word(tcb + PSX_TCB_CAUSE);
  /* Follows the CAUSE write because that replaced the whole register with a value saved earlier,
     and the interrupt line may have changed since. */
  psx_irq_refresh_cause_ip2();
  /* Leaves the resume address in r26, the register that the save and restore loops skip. */
  ctx->r[26] = pc;
  thread_ring_note(ctx, 1, tcb, pc);
  return pc;
}

uint32_t psx_restore_context_from_tcb(CPUState* ctx, uint32_t tcb) {
  return restore_context(ctx, tcb, "restore_context_from_tcb");
}

/* ---- [SECTION] Run loop and escapes --------------------------------------- */

static void escape_ring_note(CPUState* ctx, uint32_t code, uint32_t target) {
  /* Works without a context too, since an escape can be requested before the first run has set
     s_run_ctx. The state fields are then zero. */
  uint32_t* r = g_sched_escape_ring[g_sched_escape_seq % ESCAPE_RING];
  r[0] = (uint32_t)g_sched_escape_seq++;
  r[1] = 0;
  r[2] = code;
  r[3] = ctx ? psx_sched_current_tcb(ctx) : 0;
  r[4] = target;
  r[5] = 0;
  r[6] = ctx ? ctx->pc : 0;
  r[7] = ctx ? ctx->r[31] : 0;
  r[8] = ctx ? ctx->r[29] : 0;
}

void psx_sched_escape_to_run_loop(uint32_t code, uint32_t target_tcb, uint32_t resume_pc) {
  /* The record goes into a global before the jump, because the run loop decides from it what to do
     next. This function does not return to its caller. */
  g_sched_escape.code = code;
  g_sched_escape.target_tcb = target_tcb;
  g_sched_escape.resume_pc = resume_pc;
  escape_ring_note(s_run_ctx, code, target_tcb);
  if (!g_in_scheduler_run) psx_fatal_halt("scheduler escape outside the run loop");
  PlatFiber* here = plat_fiber_current();
  if (s_run_loop_fiber && here && here != s_run_loop_fiber) {
    /* The escape point lives on the run loop's stack: a longjmp from another
     * fiber's stack is undefined, so the run loop's fiber takes it itself. */
    s_sched_escape_owed = 1;
    /* The owed flag has to be set before the switch. The resumed run-loop fiber sees it in
       take_owed_sched_escape and does the longjmp on its own stack. */
    plat_fiber_switch(s_run_loop_fiber);
    psx_fatal_halt("scheduler escape: run loop resumed a fiber that escaped");
  }
  longjmp(g_scheduler_jmpbuf, 1);
}

/* On a fiber that was switched back to: takes an escape owed to the run loop. */
static void take_owed_sched_escape(void) {
  /* Must run right after a switch returns and before guest state is touched, because the frames
     above the run loop are about to be dropped. */
  if (s_sched_escape_owed && plat_fiber_current() == s_run_loop_fiber) {
    s_sched_escape_owed = 0;
    longjmp(g_scheduler_jmpbuf, 1);
  }
}

/* Run after a longjmp. The abandoned frames did not get to undo their own bookkeeping, so depth
   counters, bail flags and cycle batching are put back to the values of an empty native stack. */
static void reset_native_call_state(void) {
  exec_ld_pending_discard();  /* a load left by abandoned interpreted code */
  g_psx_dispatch_depth = 0;
  g_psx_call_bail = 0;
  psx_in_device_service = 0;
  g_call_unit_depth = 0;
  if (g_psx_cyc_local_acc) *g_psx_cyc_local_acc = 0;
  g_psx_cyc_local_acc = NULL;
  g_psx_cyc_bb_defer = 0;
  g_psx_cyc_batch = 0;
  g_psx_cyc_batch_limit = 0;
}

/* Runs guest code and returns the escape code that ended the run. Each pass acts on the current
   escape record, loads a PC and dispatches. The first pass starts with an empty record and so
   takes the current TCB's context, or keeps ctx->pc if there is no valid TCB. */
uint32_t psx_scheduler_run(CPUState* ctx) {
  s_run_ctx = ctx;
  s_run_loop_fiber = plat_fiber_current();
  s_sched_escape_owed = 0;
  g_in_scheduler_run = 1;
  g_sched_escape.code = PSX_ESCAPE_NONE;
  g_sched_escape.target_tcb = 0;
  g_sched_escape.resume_pc = 0;

  for (;;) {
    /* Reached directly at the start of each pass and again through longjmp after an escape. The
       cleanup belongs to the second case, in which native frames were skipped. ctx is not modified
       in this function, so it keeps its value across the jump. */
    if (setjmp(g_scheduler_jmpbuf) != 0) {
      PsxExecHooks* hooks = psx_exec_hooks();
      if (hooks->overlay_scheduler_escape_fixup) hooks->overlay_scheduler_escape_fixup();
      reset_native_call_state();
    }
    const uint32_t code = g_sched_escape.code;
    if (code == PSX_ESCAPE_END_OF_RUN || code == PSX_ESCAPE_RETURN_TO_LOBBY) {
      g_in_scheduler_run = 0;
      return code;
    }
    if (code == PSX_ESCAPE_FATAL) {
      g_in_scheduler_run = 0;
      trap_crash("scheduler: structured FATAL escape");
    }
    /* The live registers are already right for this kind of escape, so just the PC is set and no
       TCB is read. A thread switch takes the other branch and loads the context of the thread that
       was made current. */
    if (code == PSX_ESCAPE_RESUME_AT && g_sched_escape.resume_pc) {
      ctx->pc = g_sched_escape.resume_pc;
      psx_irq_arm_compiled_resume_pc(ctx->pc);
    } else {
      uint32_t tcb = psx_sched_current_tcb(ctx);
      if (psx_tcb_valid(ctx, tcb)) {
        uint32_t pc = psx_restore_context_from_tcb(ctx, tcb);
        if (pc == 0) crash_fmt("scheduler: TCB 0x%08X has non-dispatchable resume PC 0x%08X", tcb, pc, "");
        ctx->pc = pc;
      }
    }
    /* The record is consumed before dispatching, so if the guest returns normally the next pass
       cannot act on it a second time. */
    g_sched_escape.code = PSX_ESCAPE_NONE;
    g_sched_escape.resume_pc = 0;

    psx_dispatch(ctx, ctx->pc);

    /* The running guest code returned to address 0. */
    const uint32_t back = g_sched_return_tcb;
    const uint32_t pointer = ctx->read_word(PSX_KERNEL_TCB_POINTER);
    /* A thread started by an HLE switch has ended, so control goes back to the thread that
       switched to it. Its TCB is made current here, and the next pass restores it. The native
       stack has unwound normally, so a plain continue is enough. */
    if (back && psx_tcb_valid(ctx, back) && (back != psx_sched_current_tcb(ctx) || pointer == 0)) {
      g_sched_return_tcb = 0;
      psx_sched_set_current_tcb(ctx, back);
      g_sched_escape.code = PSX_ESCAPE_THREAD_SWITCH;
      g_sched_escape.target_tcb = back;
      escape_ring_note(ctx, PSX_ESCAPE_THREAD_SWITCH, back);
      continue;
    }
    PsxExecHooks* hooks = psx_exec_hooks();
    /* A last chance to go on: if the hook supplies a nonzero PC, the run resumes there with the
       registers as they are. Otherwise returning to address 0 ends the run. */
    if (hooks->netplay_rb_recover_null_pc) {
      uint32_t pc = hooks->netplay_rb_recover_null_pc(ctx);
      if (pc) {
        g_sched_escape.code = PSX_ESCAPE_RESUME_AT;
        g_sched_escape.target_tcb = 0;
        g_sched_escape.resume_pc = pc;
        continue;
      }
    }
    g_in_scheduler_run = 0;
    return PSX_ESCAPE_END_OF_RUN;
  }
}

/* Checks the address before changing any state, then escapes to the run loop, so this call does
   not return. */
void psx_scheduler_resume_at(uint32_t pc) {
  if (!psx_is_dispatchable(pc))
    crash_fmt("savestate restore: non-dispatchable resume PC 0x%08X", pc, 0, "");
  g_sched_top_level_resume = 1;
  psx_irq_arm_compiled_resume_pc(pc);
  psx_sched_escape_to_run_loop(PSX_ESCAPE_RESUME_AT, 0, pc);
}

bool psx_scheduler_top_level_resume_active(void) { return g_sched_top_level_resume != 0; }
void psx_scheduler_top_level_resume_clear(void) { g_sched_top_level_resume = 0; }

void psx_request_return_to_lobby(void) {
  /* The flag is set in both cases. Within a run the call then escapes and does not return; outside
     one it just leaves the request to be polled. */
  g_return_to_lobby_req = 1;
  if (g_in_scheduler_run) psx_sched_escape_to_run_loop(PSX_ESCAPE_RETURN_TO_LOBBY, 0, 0);
}

bool psx_return_to_lobby_requested(void) { return g_return_to_lobby_req != 0; }
void psx_clear_return_to_lobby(void) { g_return_to_lobby_req = 0; }

/* ---- [SECTION] Thread switches -------------------------------------------- */

static HostThread* find_host_thread(uint32_t tcb) {
  for (int i = 0; i < HOST_THREADS; i++)
    if (s_host_threads[i].in_use && s_host_threads[i].tcb == tcb) return &s_host_threads[i];
  return NULL;
}

/* Returns a zeroed slot that is already marked in use. The caller fills in the TCB, and later
   lookups find the slot by that address, so a thread reopened in the same TCB reuses it. */
static HostThread* alloc_host_thread(void) {
  for (int i = 0; i < HOST_THREADS; i++) {
    if (!s_host_threads[i].in_use) {
      memset(&s_host_threads[i], 0, sizeof s_host_threads[i]);
      s_host_threads[i].in_use = 1;
      return &s_host_threads[i];
    }
  }
  trap_crash("BIOS thread fiber table full");
}

void* psx_find_host_thread(uint32_t tcb) { return find_host_thread(tcb); }
void* psx_alloc_host_thread(void) { return alloc_host_thread(); }

/* Body of every guest-thread fiber. */
static void psx_thread_fiber_entry(void* arg) {
  /* Loads the thread's registers, runs its code until it returns to address 0, then hands control
     to the thread that last switched here. A fiber body must not simply return, so running out of
     targets is fatal. */
  HostThread* t = (HostThread*)arg;
  CPUState* ctx = t->ctx;
  psx_sched_set_current_tcb(ctx, t->tcb);
  uint32_t pc = restore_context(ctx, t->tcb, "thread_fiber_entry dispatch");
  g_pc0_reason = 0;
  if (pc) psx_dispatch(ctx, pc);
  /* Set before switching away, since this fiber does not run its guest thread again. The next
     switch to this TCB then knows to replace the fiber. */
  t->finished = 1;
  if (t->return_fiber) {
    if (psx_tcb_valid(ctx, t->return_tcb)) {
      /* All fibers share one CPU context, so the returning thread's registers are loaded before
         its fiber continues. */
      psx_sched_set_current_tcb(ctx, t->return_tcb);
      restore_context(ctx, t->return_tcb, "restore_context_from_tcb");
    }
    plat_fiber_switch(t->return_fiber);
  }
  trap_crash("BIOS thread fiber returned with no scheduler target");
}

/* Switches from thread m to thread u and returns 0 once m is switched back to, or 1 when u cannot
   run. The call looks like an ordinary blocking call to m, because its native stack waits in its
   own fiber. */
static int change_thread_fibers(CPUState* ctx, uint32_t m, uint32_t u) {
  if (!s_main_fiber) {
    s_main_fiber = plat_fiber_convert_thread();
    if (!s_main_fiber) trap_crash("psx_fiber_convert_thread failed");
    if (!s_run_loop_fiber) s_run_loop_fiber = s_main_fiber;
  }
  PlatFiber* here = plat_fiber_current();
  HostThread* tm = find_host_thread(m);
  if (!tm) tm = alloc_host_thread();
  /* The slot is refreshed on each switch, because m may now be running on a different fiber from
     the one recorded earlier. */
  tm->tcb = m;
  tm->fiber = here;
  tm->ctx = ctx;
  tm->owns_fiber = here != s_main_fiber;
  tm->finished = 0;
  int m_saved = 0;
  uint32_t m_state = psx_tcb_state(ctx, m);
  if (m_state == PSX_TCB_IN_USE) {
    /* The saved resume address is r31, so m continues as if the guest's call had returned. A TCB
       already marked free is a thread closing itself; it is marked finished and not saved. */
    psx_save_context_to_tcb(ctx, m, ctx->r[31]);
    m_saved = 1;
  } else if (m_state == PSX_TCB_FREE) {
    tm->finished = 1;
  }
  if (!psx_tcb_valid(ctx, u) || psx_tcb_state(ctx, u) != PSX_TCB_IN_USE) return 1;

  HostThread* tu = find_host_thread(u);
  if (!(tu && tu->fiber && !tu->finished)) {
    /* A finished fiber is destroyed from another fiber, because destroying the running one would
       pull away the stack in use. A live fiber skips this block and resumes where it stopped. */
    if (tu && tu->finished && tu->owns_fiber && tu->fiber && tu->fiber != here) {
      plat_fiber_destroy(tu->fiber);
      tu->fiber = NULL;
    }
    if (!tu || !tu->fiber) {
      if (!tu) tu = alloc_host_thread();
      tu->tcb = u;
      tu->ctx = ctx;
      tu->return_fiber = NULL;
      tu->return_tcb = 0;
      tu->in_use = 1;
      tu->owns_fiber = 1;
      tu->finished = 0;
      tu->fiber = plat_fiber_create(psx_fiber_stack_bytes(), psx_thread_fiber_entry, tu);
      if (!tu->fiber) trap_crash("psx_fiber_create failed for BIOS thread");
    }
  }
  /* Updated on each switch, so when u ends it goes back to whoever switched to it last, not to the
     thread that first started it. */
  tu->return_fiber = tm->fiber;
  tu->return_tcb = m;
  psx_sched_set_current_tcb(ctx, u);
  psx_restore_context_from_tcb(ctx, u);
  plat_fiber_switch(tu->fiber);

  /* Back on this fiber. */
  take_owed_sched_escape();
  /* Other threads have used the shared CPU context meanwhile, so m's registers are reloaded from
     its TCB. If m was closing and had not been saved, nothing is loaded. */
  if (m_saved && psx_tcb_valid(ctx, m)) {
    psx_sched_set_current_tcb(ctx, m);
    psx_restore_context_from_tcb(ctx, m);
  }
  psx_exception_take_pending_escape();
  return 0;
}

/* Returns 2 when the overlay hook asks to bail, before any guest state has been changed. In HLE
   mode the call otherwise ends in an escape and does not return; in fiber mode it returns the
   result of change_thread_fibers. */
int psx_sched_change_thread(CPUState* ctx, uint32_t m, uint32_t u) {
  PsxExecHooks* hooks = psx_exec_hooks();
  if (psx_hle_scheduler_enabled()) {
    if (hooks->overlay_thread_switch_bail && hooks->overlay_thread_switch_bail()) return 2;
    if (psx_tcb_state(ctx, m) == PSX_TCB_IN_USE) psx_save_context_to_tcb(ctx, m, ctx->r[31]);
    /* The new TCB must be current before the escape, because the run loop reads the current TCB to
       find which context to restore. */
    psx_sched_set_current_tcb(ctx, u);
    g_sched_return_tcb = m;
    psx_sched_escape_to_run_loop(PSX_ESCAPE_THREAD_SWITCH, u, 0);
  }
  if (hooks->ds_note_thread_switch) hooks->ds_note_thread_switch(m, u);
  if (hooks->overlay_thread_switch_bail && hooks->overlay_thread_switch_bail()) return 2;
  return change_thread_fibers(ctx, m, u);
}

/* ---- [SECTION] Bail ledger, crash file and debugger surface --------------- */

#define BAIL_SLOTS 1024u
/* Longest run of neighbouring slots searched for a pair. The search wraps: from slot 1020 it
   covers 1020 to 1023 and then 0 to 11. */
#define BAIL_PROBES 16u
typedef struct BailSlot {
  uint32_t site_ra, stray_pc, site_sp, guest_sp;
  uint64_t count;
  uint32_t host_frame;
  uint8_t used;
} BailSlot;
static BailSlot s_bail[BAIL_SLOTS];
static uint32_t s_bail_unique;
static struct {
  int latched;
  uint32_t site_ra, stray_pc, site_sp, guest_sp, host_frame;
  uint8_t in_exception;
} s_bail_first;

void psx_bail_record(uint32_t site_ra, uint32_t site_sp, uint32_t stray_pc, uint32_t guest_sp) {
  /* Details of the first bail are kept apart from the table, and later bails do not overwrite
     them. */
  if (!s_bail_first.latched) {
    s_bail_first.latched = 1;
    s_bail_first.site_ra = site_ra;
    s_bail_first.stray_pc = stray_pc;
    s_bail_first.site_sp = site_sp;
    s_bail_first.guest_sp = guest_sp;
    s_bail_first.in_exception = psx_get_in_exception();
  }
  const uint32_t home = ((site_ra * 433u) ^ (stray_pc * 567u)) % BAIL_SLOTS;
  for (uint32_t k = 0; k < BAIL_PROBES; k++) {
    BailSlot* s = &s_bail[(home + k) % BAIL_SLOTS];
    /* The same pair raises its count. The stack pointers in the slot stay those of its first
       occurrence. */
    if (s->used && s->site_ra == site_ra && s->stray_pc == stray_pc) {
      s->count++;
      return;
    }
    if (!s->used) {
      s->used = 1;
      s->site_ra = site_ra;
      s->stray_pc = stray_pc;
      s->site_sp = site_sp;
      s->guest_sp = guest_sp;
      s->count = 1;
      s->host_frame = 0;
      s_bail_unique++;
      return;
    }
  }
  s_bail[home].count++;
}

void psx_bail_ledger_top(uint32_t* site_ra, uint32_t* stray_pc, uint32_t* site_sp, uint32_t* guest_sp,
                         uint64_t* count, uint32_t* unique_entries) {
  /* Finds the pair with the highest count; on a tie the lower slot wins. Output pointers may be
     null, and an empty table gives zeros. */
  const BailSlot* best = NULL;
  for (uint32_t i = 0; i < BAIL_SLOTS; i++)
    if (s_bail[i].used && (!best || s_bail[i].count > best->count)) best = &s_bail[i];
  if (site_ra) *site_ra = best ? best->site_ra : 0;
  if (stray_pc) *stray_pc = best ? best->stray_pc : 0;
  if (site_sp) *site_sp = best ? best->site_sp : 0;
  if (guest_sp) *guest_sp = best ? best->guest_sp : 0;
  if (count) *count = best ? best->count : 0;
  if (unique_entries) *unique_entries = s_bail_unique;
}

void psx_bail_ledger_reset(void) {
  memset(s_bail, 0, sizeof s_bail);
  s_bail_unique = 0;
  memset(&s_bail_first, 0, sizeof s_bail_first);
}

static struct {
  int latched;
  uint32_t site, pc, previous_ra, sp;
  uint8_t in_exception;
} s_ra_trip;

void psx_ra_tripwire(CPUState* ctx, uint32_t previous_ra, uint32_t pc, uint32_t site) {
  /* Catches the moment when r31 changes to 1 from some other value, and records just the first
     time. Calls where it was already 1 are ignored, since the change happened earlier. */
  if (s_ra_trip.latched || previous_ra == 1 || ctx->r[31] != 1) return;
  s_ra_trip.latched = 1;
  s_ra_trip.site = site;
  s_ra_trip.pc = pc;
  s_ra_trip.previous_ra = previous_ra;
  s_ra_trip.sp = ctx->r[29];
  s_ra_trip.in_exception = psx_get_in_exception();
}

void trap_crash(const char* message) {
  /* Opening with "w" replaces the text of an earlier crash. If the file cannot be opened, the halt
     still follows with the same message. */
  FILE* f = fopen("psx_crash.txt", "w");
  if (f) {
    fprintf(f, "%s\n", message);
    fclose(f);
  }
  psx_fatal_halt(message);
}

/* The functions from here on give fixed answers and hold no state. Adding a breakpoint returns
   0xFFFFFFFF, and the other queries return 0. */
uint32_t interp_init(void) { return 0; }
uint32_t interp_step(void) { return 0; }
uint32_t interp_run(void) { return 0; }
uint32_t interp_hit_breakpoint(void) { return 0; }
uint32_t interp_break_add(uint32_t pc) {
  (void)pc;
  return 0xFFFFFFFFu;
}
uint32_t interp_break_remove(uint32_t pc) {
  (void)pc;
  return 0;
}
void interp_break_clear_all(void) {}
void interp_trace_enable(uint32_t on) { (void)on; }
uint32_t interp_trace_count(void) { return 0; }
uint32_t interp_trace_get(uint32_t index) {
  (void)index;
  return 0;
}
