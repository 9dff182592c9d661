/* Kernel calls of the test BIOS as the guest test programs use them: each is
 * a stub (kcall.S) that jumps to the 0xA0/0xB0/0xC0 trampoline with the
 * function number in t1, or a SYSCALL for the critical sections. */
#ifndef GUEST_TESTS_KERNEL_H
#define GUEST_TESTS_KERNEL_H

typedef unsigned int u32;

u32 EnterCriticalSection(void);
void ExitCriticalSection(void);

void DeliverEvent(u32 cls, u32 spec);
u32 OpenEvent(u32 cls, u32 spec, u32 mode, u32 (*func)(u32, u32));
u32 CloseEvent(u32 handle);
u32 TestEvent(u32 handle);
u32 EnableEvent(u32 handle);
u32 DisableEvent(u32 handle);

u32 OpenThread(void (*pc)(void), u32 sp, u32 gp);
u32 CloseThread(u32 handle);
u32 ChangeThread(u32 handle);

/* Element of an interrupt priority chain. */
struct int_rp {
    struct int_rp *next;
    u32 (*func2)(u32);
    u32 (*func1)(void);
    u32 unused;
};
u32 SysEnqIntRP(u32 priority, struct int_rp *e);
u32 SysDeqIntRP(u32 priority, struct int_rp *e);

#define KW(off) (*(volatile u32 *)(0x80000000 + (off)))
#define I_STAT  (*(volatile u32 *)0xBF801070)
#define I_MASK  (*(volatile u32 *)0xBF801074)

#define EV_DISABLED     0x1000
#define EV_ENABLED      0x2000
#define EV_READY        0x4000
#define EV_MODE_CALLBACK 0x1000
#define EV_MODE_FLAG    0x2000

#endif
