/* System calls the kernel's handler carries out, and ChangeThread from an
 * interrupt handler.  A SYSCALL with a0 = 0 enters the kernel's handler,
 * which returns after the SYSCALL: the code after it runs once per call and
 * the registers come back as they were.  A ChangeThread made inside an
 * interrupt handler resumes the interrupted thread: the rest of the handler
 * and the other thread do not run, and the interrupted loop goes on.
 * Mailbox results: 0 counter after the calls, 1 value kept across the
 * SYSCALL, 2 SR after the calls, 3 handler entries, 4 handler code run
 * after ChangeThread, 5 second thread runs, 6 the loop's sum.
 * Check count: MB_CHECKS_SYSCALL. */
#include "kernel.h"
#include "mailbox.h"

u32 syscall_zero_count(volatile u32 *counter);
u32 read_sr(void);

#define T2_MODE   (*(volatile u32 *)0xBF801124)
#define T2_TARGET (*(volatile u32 *)0xBF801128)
#define T2_MODE_IRQ_REPEAT 0x258   /* reset and IRQ at target, repeat, pulse, clock / 8 */
#define IRQ_TIMER2 0x40

static volatile u32 s_counter, s_entries, s_after_change, s_second_runs;
static volatile u32 s_thread;
static u32 s_stack[256] __attribute__((aligned(8)));

static void second_thread(void)
{
    s_second_runs++;
}

static u32 on_interrupt(void)
{
    if (!(I_STAT & I_MASK & IRQ_TIMER2))
        return 0;
    I_STAT = ~(u32)IRQ_TIMER2;             /* the kernel's own acknowledge is not reached */
    s_entries++;
    ChangeThread(s_thread);
    s_after_change++;
    return 0;
}

static struct int_rp s_handler = {0, 0, on_interrupt, 0};

int main(void)
{
    u32 n = 0;
    mb_start(MB_ID_SYSCALL);

    u32 sr_before = read_sr();
    u32 kept = syscall_zero_count(&s_counter);
    mb_check(n++, s_counter == 1);
    mb_check(n++, kept == 0x1234);
    for (u32 i = 0; i < 3; i++)
        syscall_zero_count(&s_counter);
    mb_check(n++, s_counter == 4);
    u32 sr_after = read_sr();
    mb_check(n++, (sr_after & 0x3F) == (sr_before & 0x3F));
    mb_result(0, s_counter);
    mb_result(1, kept);
    mb_result(2, sr_after);

    s_thread = OpenThread(second_thread, (u32)&s_stack[256 - 4], 0);
    mb_check(n++, s_thread == 0xFF000001);
    EnterCriticalSection();
    mb_check(n++, SysEnqIntRP(0, &s_handler) == 1);
    T2_TARGET = 0x2000;
    T2_MODE = T2_MODE_IRQ_REPEAT;
    I_STAT = ~(u32)IRQ_TIMER2;
    I_MASK = IRQ_TIMER2;
    ExitCriticalSection();

    u32 sum = 0, spins = 0;
    while (s_entries < 3 && spins < 2000000) {
        sum += spins & 7;
        spins++;
    }
    u32 want = 0;
    for (u32 i = 0; i < spins; i++)
        want += i & 7;

    EnterCriticalSection();
    I_MASK = 0;
    T2_MODE = 0;
    SysDeqIntRP(0, &s_handler);
    ExitCriticalSection();

    mb_check(n++, s_entries >= 3);
    mb_check(n++, s_after_change == 0);
    mb_check(n++, s_second_runs == 0);
    mb_check(n++, sum == want);
    mb_check(n++, CloseThread(s_thread) == 1);
    mb_result(3, s_entries);
    mb_result(4, s_after_change);
    mb_result(5, s_second_runs);
    mb_result(6, sum);
    mb_done(n, MB_CHECKS_SYSCALL);
    return 0;
}
