/* Interrupts and critical sections: vertical-blank and root-counter 2
 * interrupts reach a handler registered in the kernel's priority chain,
 * the kernel acknowledges them, and a critical section holds them off
 * until it ends.
 * Mailbox results: 0 vblank count, 1 timer count, 2 counts at critical
 * entry (vblank | timer << 16), 3 I_STAT seen inside the critical section,
 * 4 counts after the critical section, 5 bad handler entries (no line
 * pending).  Check count: MB_CHECKS_IRQ_CRITICAL. */
#include "kernel.h"
#include "mailbox.h"

#define T2_COUNT  (*(volatile u32 *)0xBF801120)
#define T2_MODE   (*(volatile u32 *)0xBF801124)
#define T2_TARGET (*(volatile u32 *)0xBF801128)
/* Reset at target, IRQ at target, repeat, pulse, clock = system clock / 8. */
#define T2_MODE_IRQ_REPEAT 0x258
#define IRQ_VBLANK 0x01
#define IRQ_TIMER2 0x40

static volatile u32 s_vblanks, s_timers, s_bad;

static u32 on_interrupt(void)
{
    u32 pending = I_STAT & I_MASK;
    if (pending & IRQ_VBLANK)
        s_vblanks++;
    if (pending & IRQ_TIMER2)
        s_timers++;
    if (!(pending & (IRQ_VBLANK | IRQ_TIMER2)))
        s_bad++;
    return 0;
}

static struct int_rp s_handler = {0, 0, on_interrupt, 0};

/* Spins until both counts reach their minimum or the bound runs out;
 * returns 1 when they were reached. */
static int wait_counts(u32 vblanks, u32 timers)
{
    for (u32 spin = 0; spin < 4000000; spin++)
        if (s_vblanks >= vblanks && s_timers >= timers)
            return 1;
    return 0;
}

static void spin(u32 n)
{
    for (volatile u32 i = 0; i < n; i++)
        ;
}

int main(void)
{
    u32 n = 0;
    mb_start(MB_ID_IRQ_CRITICAL);
    EnterCriticalSection();
    mb_check(n++, SysEnqIntRP(0, &s_handler) == 1);
    T2_TARGET = 0x4000;                      /* 0x20000 cycles */
    T2_MODE = T2_MODE_IRQ_REPEAT;
    I_STAT = ~(u32)(IRQ_VBLANK | IRQ_TIMER2);
    I_MASK = IRQ_VBLANK | IRQ_TIMER2;
    ExitCriticalSection();

    /* Both lines are delivered and acknowledged repeatedly. */
    mb_check(n++, wait_counts(3, 6));

    /* Inside a critical section nothing is delivered; the lines stay pending. */
    mb_check(n++, EnterCriticalSection() == 1);
    u32 v0 = s_vblanks, t0 = s_timers;
    mb_result(2, v0 | t0 << 16);
    spin(300000);
    u32 stat = I_STAT;
    mb_result(3, stat);
    mb_check(n++, s_vblanks == v0 && s_timers == t0);
    mb_check(n++, (stat & IRQ_TIMER2) != 0);
    mb_check(n++, EnterCriticalSection() == 0);  /* already disabled */
    ExitCriticalSection();

    /* Leaving it lets the held lines through. */
    mb_check(n++, wait_counts(v0 + 1, t0 + 1));
    mb_result(4, s_vblanks | s_timers << 16);

    EnterCriticalSection();
    I_MASK = 0;
    T2_MODE = 0;
    mb_check(n++, SysDeqIntRP(0, &s_handler) == 1);
    ExitCriticalSection();
    mb_check(n++, s_bad == 0);
    mb_result(0, s_vblanks);
    mb_result(1, s_timers);
    mb_result(5, s_bad);
    mb_done(n, MB_CHECKS_IRQ_CRITICAL);
    return 0;
}
