/* The test BIOS kernel: start-up of the kernel words, TCBs and EvCBs, the
 * exception handler's C part (interrupt chains, acknowledge, system calls),
 * the B0 event and thread calls and the C0 interrupt-chain calls.  Runs from
 * its RAM copy at 0x80000500; entered through the A0/B0/C0 trampolines, the
 * exception vector and kernel_init (called once by the ROM boot code).
 *
 * [SECTION] kernel data and words
 * [SECTION] events (B0:07..0D)
 * [SECTION] threads (B0:0E..10)
 * [SECTION] interrupt chains (C0:02, C0:03)
 * [SECTION] exceptions
 * [SECTION] call tables
 */
#include "layout.h"
#include "types.h"

extern void k_deliver_event(u32 cls, u32 spec);
extern void kernel_return_from_exception(void);
extern u32 kernel_syscall(u32 function, u32 arg);
extern u32 k_add_trapping(u32 a, u32 b);
extern u32 __kbss_start[], __kbss_end[];

#define KWORD(off) REG32(KW_BASE + (off))

/* ---------------------------------------------------------------- [SECTION] kernel data and words */

/* Element of an interrupt priority chain (C0:02 SysEnqIntRP). */
struct int_rp {
    struct int_rp *next;
    u32 (*func2)(u32);          /* called with func1's result when that is non-zero */
    u32 (*func1)(void);
    u32 unused;
};

static struct {
    u32 pcb[1];                             /* process control block: current TCB */
    u32 tcb[TCB_COUNT][TCB_BYTES / 4];
    u32 evcb[EVCB_COUNT][EVCB_BYTES / 4];
    struct int_rp *chain[4];                /* priority 0 runs first */
    u32 exceptions_other;                   /* exceptions that are neither IRQ nor SYSCALL */
    u32 last_other_cause, last_other_epc;
} s_kernel;

/* Start-up: zero the kernel data, publish the kernel words, make TCB 0 the
 * running boot thread, leave every event block free and every interrupt
 * masked and acknowledged. */
void kernel_init(void)
{
    for (u32 *p = __kbss_start; p < __kbss_end; p++)
        *p = 0;
    KWORD(KW_PCB) = (u32)s_kernel.pcb;
    KWORD(KW_PCB_SIZE) = sizeof s_kernel.pcb;
    KWORD(KW_TCB_ARRAY) = (u32)s_kernel.tcb;
    KWORD(KW_TCB_SIZE) = sizeof s_kernel.tcb;
    KWORD(KW_EVCB_ARRAY) = (u32)s_kernel.evcb;
    KWORD(KW_EVCB_SIZE) = sizeof s_kernel.evcb;
    for (u32 i = 0; i < TCB_COUNT; i++)
        s_kernel.tcb[i][TCB_STATUS / 4] = i == 0 ? TCB_IN_USE : TCB_FREE;
    s_kernel.pcb[0] = (u32)s_kernel.tcb[0];
    REG32(I_MASK) = 0;
    REG32(I_STAT) = 0;
}

/* ---------------------------------------------------------------- [SECTION] events (B0:07..0D) */
/* Leaf functions that touch nothing but the EvCB array: they leave guest RAM
 * exactly as the runtime's own emulation of these calls does.  An event
 * handle is 0xF1000000 | index; the index is the handle's low 16 bits. */

static volatile u32 *evcb_of(u32 handle)
{
    return (volatile u32 *)(KWORD(KW_EVCB_ARRAY) + (handle & 0xFFFF) * EVCB_BYTES);
}

/* B0:08 OpenEvent: the first free block takes the event, disabled. */
u32 k_open_event(u32 cls, u32 spec, u32 mode, u32 func)
{
    u32 base = KWORD(KW_EVCB_ARRAY), size = KWORD(KW_EVCB_SIZE);
    u32 index = 0;
    for (u32 off = 0; off + EVCB_BYTES <= size; off += EVCB_BYTES, index++) {
        volatile u32 *ev = (volatile u32 *)(base + off);
        if (ev[EVCB_STATUS / 4] != EV_FREE)
            continue;
        ev[EVCB_CLASS / 4] = cls;
        ev[EVCB_SPEC / 4] = spec;
        ev[EVCB_MODE / 4] = mode;
        ev[EVCB_FUNC / 4] = func;
        ev[EVCB_STATUS / 4] = EV_DISABLED;
        return 0xF1000000 | index;
    }
    return 0xFFFFFFFF;
}

/* B0:09 CloseEvent. */
u32 k_close_event(u32 handle)
{
    evcb_of(handle)[EVCB_STATUS / 4] = EV_FREE;
    return 1;
}

/* B0:0B TestEvent: a delivered event is reported once and re-armed. */
u32 k_test_event(u32 handle)
{
    volatile u32 *ev = evcb_of(handle);
    if (ev[EVCB_STATUS / 4] != EV_READY)
        return 0;
    ev[EVCB_STATUS / 4] = EV_ENABLED;
    return 1;
}

/* B0:0C EnableEvent: a free block stays free. */
u32 k_enable_event(u32 handle)
{
    volatile u32 *ev = evcb_of(handle);
    if (ev[EVCB_STATUS / 4] != EV_FREE)
        ev[EVCB_STATUS / 4] = EV_ENABLED;
    return 1;
}

/* B0:0D DisableEvent: a free block stays free. */
u32 k_disable_event(u32 handle)
{
    volatile u32 *ev = evcb_of(handle);
    if (ev[EVCB_STATUS / 4] != EV_FREE)
        ev[EVCB_STATUS / 4] = EV_DISABLED;
    return 1;
}

/* ---------------------------------------------------------------- [SECTION] threads (B0:0E..10) */
/* A thread handle is 0xFF000000 | TCB index. */

static u32 *tcb_of(u32 handle)
{
    u32 index = handle & 0xFFFF;
    return index < TCB_COUNT ? s_kernel.tcb[index] : 0;
}

/* B0:0E OpenThread(pc, sp, gp): a free TCB starts at pc with interrupts
 * enabled once it runs; 0xFFFFFFFF when every TCB is in use. */
u32 k_open_thread(u32 pc, u32 sp, u32 gp)
{
    for (u32 i = 0; i < TCB_COUNT; i++) {
        u32 *t = s_kernel.tcb[i];
        if (t[TCB_STATUS / 4] != TCB_FREE)
            continue;
        for (u32 w = 1; w < TCB_BYTES / 4; w++)
            t[w] = 0;
        t[TCB_STATUS / 4] = TCB_IN_USE;
        t[TCB_PC / 4] = pc;
        t[TCB_REG(28) / 4] = gp;
        t[TCB_REG(29) / 4] = sp;
        t[TCB_REG(30) / 4] = sp;
        t[TCB_SR / 4] = 0x40000404;     /* COP2 usable; IEp and IM2: enabled after the pop */
        return 0xFF000000 | i;
    }
    return 0xFFFFFFFF;
}

/* B0:0F CloseThread. */
u32 k_close_thread(u32 handle)
{
    u32 *t = tcb_of(handle);
    if (t)
        t[TCB_STATUS / 4] = TCB_FREE;
    return 1;
}

/* B0:10 ChangeThread: the switch itself is system call 3 with the target
 * TCB; the thread resumes here when it is switched back to. */
u32 k_change_thread(u32 handle)
{
    u32 *t = tcb_of(handle);
    if (!t)
        return 0;
    return kernel_syscall(3, (u32)t);
}

/* ---------------------------------------------------------------- [SECTION] interrupt chains (C0:02, C0:03) */

/* C0:02 SysEnqIntRP: the element goes to the front of its chain. */
u32 k_sys_enq_int_rp(u32 priority, struct int_rp *e)
{
    if (priority >= 4)
        return 0;
    e->next = s_kernel.chain[priority];
    s_kernel.chain[priority] = e;
    return 1;
}

/* C0:03 SysDeqIntRP: removes the element wherever it is in its chain. */
u32 k_sys_deq_int_rp(u32 priority, struct int_rp *e)
{
    if (priority >= 4)
        return 0;
    for (struct int_rp **link = &s_kernel.chain[priority]; *link; link = &(*link)->next)
        if (*link == e) {
            *link = e->next;
            return 1;
        }
    return 0;
}

/* ---------------------------------------------------------------- [SECTION] exceptions */

static void run_interrupt_chains(void)
{
    for (u32 prio = 0; prio < 4; prio++)
        for (struct int_rp *e = s_kernel.chain[prio]; e; e = e->next) {
            u32 v = e->func1 ? e->func1() : 0;
            if (v && e->func2)
                e->func2(v);
        }
}

/* System calls on the saved context: EnterCriticalSection (1) and
 * ExitCriticalSection (2) change the interrupt enables that the RFE will
 * pop (SR bits 2 and 10 of the pushed SR); ChangeThread (3) makes a1 the
 * current TCB when it is a TCB in use. */
static void system_call(u32 *tcb)
{
    u32 *sr = &tcb[TCB_SR / 4];
    u32 *v0 = &tcb[TCB_REG(2) / 4];
    tcb[TCB_PC / 4] += 4;                   /* resume after the SYSCALL */
    switch (tcb[TCB_REG(4) / 4]) {
    case 1:
        *v0 = (*sr & 0x404) == 0x404;
        *sr &= ~0x404u;
        break;
    case 2:
        *sr |= 0x404;
        break;
    case 3: {
        u32 target = tcb[TCB_REG(5) / 4];
        u32 base = (u32)s_kernel.tcb, off = target - base;
        *v0 = 0;
        if (off >= sizeof s_kernel.tcb || off % TCB_BYTES)
            break;
        u32 *next = (u32 *)target;
        if (next[TCB_STATUS / 4] != TCB_IN_USE || next == tcb)
            break;
        *v0 = 1;
        s_kernel.pcb[0] = target;
        break;
    }
    default:
        break;
    }
}

/* Called by kexc_handler with the current TCB, into which the whole context
 * has been saved.  Interrupts: the registered chains run, then every line
 * that was pending and enabled at entry is acknowledged. */
void kernel_exception(u32 *tcb)
{
    u32 code = (tcb[TCB_CAUSE / 4] >> 2) & 0x1F;
    if (code == 0) {
        u32 pending = REG32(I_STAT) & REG32(I_MASK);
        run_interrupt_chains();
        REG32(I_STAT) = ~pending;
    } else if (code == 8) {
        system_call(tcb);
    } else {
        /* Faults have no handler here: count them and go on after the
         * faulting instruction. */
        s_kernel.exceptions_other++;
        s_kernel.last_other_cause = tcb[TCB_CAUSE / 4];
        s_kernel.last_other_epc = tcb[TCB_PC / 4];
        tcb[TCB_PC / 4] += 4;
    }
}

/* ---------------------------------------------------------------- [SECTION] call tables */

static u32 k_no_function(void)
{
    return 0;
}

#define F(fn) ((u32)(fn))
#define NONE F(k_no_function)

const u32 kernel_a0_table[1] = {NONE};

const u32 kernel_b0_table[KCALL_B0_COUNT] = {
    NONE, NONE, NONE, NONE, NONE, NONE, NONE,   /* 00..06 */
    F(k_deliver_event),                         /* 07 */
    F(k_open_event),                            /* 08 */
    F(k_close_event),                           /* 09 */
    NONE,                                       /* 0A */
    F(k_test_event),                            /* 0B */
    F(k_enable_event),                          /* 0C */
    F(k_disable_event),                         /* 0D */
    F(k_open_thread),                           /* 0E */
    F(k_close_thread),                          /* 0F */
    F(k_change_thread),                         /* 10 */
    F(k_add_trapping),                          /* 11: this test BIOS only */
    NONE, NONE, NONE, NONE, NONE,               /* 12..16 */
    F(kernel_return_from_exception),            /* 17 */
};

const u32 kernel_c0_table[KCALL_C0_COUNT] = {
    NONE, NONE,                                 /* 00, 01 */
    F(k_sys_enq_int_rp),                        /* 02 */
    F(k_sys_deq_int_rp),                        /* 03 */
};
