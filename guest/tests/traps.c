/* The exception-raising instructions through compiled code, one per run,
 * chosen by the word the host leaves at TRAPS_SELECT_ADDR before the boot:
 *   0 (nothing left there): none; the program only checks that it ran;
 *   1 a reserved instruction: the kernel's handler counts it and resumes
 *     after it, which runs once;
 *   2 BREAK 0x1234, 3 ADD overflow in the BIOS: unrecoverable stops, the
 *     checks after them are never made.
 * Mailbox results: 0 the selector, 1 runs after the reserved instruction.
 * Check count: MB_CHECKS_TRAPS. */
#include "kernel.h"
#include "mailbox.h"

#define TRAPS_SELECT_ADDR 0x80180000

void reserved_instruction(void);
void break_instruction(void);
u32 AddTrapping(u32 a, u32 b);

static volatile u32 s_after;

int main(void)
{
    u32 n = 0;
    mb_start(MB_ID_TRAPS);
    u32 select = *(volatile u32 *)TRAPS_SELECT_ADDR;
    mb_result(0, select);
    switch (select) {
    case 1:
        reserved_instruction();
        s_after++;
        mb_result(1, s_after);
        mb_check(n++, s_after == 1);
        break;
    case 2:
        break_instruction();
        mb_check(n++, 0);
        break;
    case 3:
        mb_check(n++, AddTrapping(0x7FFFFFFF, 1) == 0);
        break;
    default:
        mb_check(n++, select == 0);
        break;
    }
    mb_done(n, MB_CHECKS_TRAPS);
    return 0;
}
