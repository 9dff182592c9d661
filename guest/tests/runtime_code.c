/* Runtime-loaded code: routines copied into RAM at run time and called
 * there, rewritten and called again, and a routine of the program's own
 * text rewritten in place; each call must run the code RAM holds at that
 * moment.
 * Mailbox results: 0 high-RAM copy, 1 after rewriting it, 2 copy inside
 * the program's area, 3 own routine before, 4 after patching, 5 after
 * restoring.  Check count: MB_CHECKS_RUNTIME_CODE. */
#include "mailbox.h"

typedef u32 (*fn2)(u32, u32);

extern const u32 rt_blob[], rt_blob_end[];
extern u32 rt_patchable(void);

#define HIGH_BUFFER ((volatile u32 *)0x80180000)   /* outside the program's text */
static u32 s_low_buffer[8];                        /* inside the program's area (bss) */

#define SLL_V0_A0(sa) (0x00041000 | ((sa) << 6))   /* sll v0, a0, sa */
#define ADDIU_V0_ZERO(imm) (0x24020000 | (imm))    /* addiu v0, zero, imm */

/* Calls the code at address through a pointer the compiler cannot see
 * through: a register call, as code loaded at run time is reached. */
static u32 call_at(volatile u32 *code, u32 a, u32 b)
{
    fn2 volatile f = (fn2)code;
    return f(a, b);
}

static void copy_blob(volatile u32 *dst)
{
    for (u32 i = 0; i < (u32)(rt_blob_end - rt_blob); i++)
        dst[i] = rt_blob[i];
}

int main(void)
{
    u32 n = 0, v;
    mb_start(MB_ID_RUNTIME_CODE);

    copy_blob(HIGH_BUFFER);
    v = call_at(HIGH_BUFFER, 3, 5);
    mb_result(0, v);
    mb_check(n++, v == 53);

    HIGH_BUFFER[0] = SLL_V0_A0(8);
    v = call_at(HIGH_BUFFER, 3, 5);
    mb_result(1, v);
    mb_check(n++, v == 773);

    copy_blob(s_low_buffer);
    v = call_at(s_low_buffer, 2, 1);
    mb_result(2, v);
    mb_check(n++, v == 33);

    volatile u32 *own = (volatile u32 *)rt_patchable;
    u32 original = own[0];
    v = rt_patchable();
    mb_result(3, v);
    mb_check(n++, v == 0x1234 && original == ADDIU_V0_ZERO(0x1234));
    own[0] = ADDIU_V0_ZERO(0x5678);
    v = rt_patchable();
    mb_result(4, v);
    mb_check(n++, v == 0x5678);
    own[0] = original;
    v = rt_patchable();
    mb_result(5, v);
    mb_check(n++, v == 0x1234);

    mb_done(n, MB_CHECKS_RUNTIME_CODE);
    return 0;
}
