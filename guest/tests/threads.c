/* Two threads with ChangeThread: the boot thread opens a second thread and
 * the two hand control back and forth; each step is logged in order.  The
 * second thread ends by returning from its entry function.
 * Mailbox results: 0..4 the step log (1..5 expected), 5 thread handle,
 * 6 the second thread's stack pointer, 7 CloseThread result, 8 the TCB
 * status of the second thread while open.  After the close, a switch to the
 * closed thread must come back to the boot thread unchanged.  Check count:
 * MB_CHECKS_THREADS. */
#include "kernel.h"
#include "mailbox.h"

static u32 s_stack[512] __attribute__((aligned(8)));
static volatile u32 s_log[8], s_log_len, s_main_handle, s_thread_sp;

static void log_step(u32 step)
{
    if (s_log_len < 8)
        s_log[s_log_len++] = step;
}

static void second_thread(void)
{
    u32 sp;
    __asm__ volatile("move %0, $sp" : "=r"(sp));
    s_thread_sp = sp;
    log_step(2);
    ChangeThread(s_main_handle);
    log_step(4);
}

int main(void)
{
    u32 n = 0;
    mb_start(MB_ID_THREADS);
    s_main_handle = 0xFF000000;              /* the boot thread runs on TCB 0 */
    u32 top = (u32)&s_stack[512 - 4];
    u32 h = OpenThread(second_thread, top, 0);
    mb_result(5, h);
    mb_check(n++, h == 0xFF000001);
    u32 tcb = KW(0x110) + (h & 0xFFFF) * 192;
    mb_result(8, *(volatile u32 *)tcb);
    mb_check(n++, *(volatile u32 *)tcb == 0x4000);

    log_step(1);
    ChangeThread(h);
    log_step(3);
    ChangeThread(h);
    log_step(5);

    for (u32 i = 0; i < 5; i++) {
        mb_result(i, s_log[i]);
        mb_check(n++, s_log[i] == i + 1);
    }
    mb_check(n++, s_log_len == 5);
    mb_result(6, s_thread_sp);
    mb_check(n++, s_thread_sp <= top && s_thread_sp > (u32)s_stack);
    u32 closed = CloseThread(h);
    mb_result(7, closed);
    mb_check(n++, closed == 1 && *(volatile u32 *)tcb == 0x1000);
    mb_check(n++, *(volatile u32 *)KW(0x108) == KW(0x110));   /* TCB 0 current again */
    /* A switch to the closed thread is refused: this thread goes on with
     * its registers as they were (not the ones its TCB held last). */
    u32 kept = closed * 0x1234 + s_log_len;
    ChangeThread(h);
    log_step(6);
    mb_check(n++, s_log_len == 6 && s_log[5] == 6);
    mb_check(n++, kept == 0x1239 && *(volatile u32 *)KW(0x108) == KW(0x110));
    mb_done(n, MB_CHECKS_THREADS);
    return 0;
}
