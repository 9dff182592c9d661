/* A straight run of 70,000 instructions (long_run_ops.S) that the code
 * generator must cut into bounded parts: its results equal the same
 * arithmetic done here by a loop.
 * Mailbox results: 0..2 the three running values, 3 the buffer checksum.
 * Check count: MB_CHECKS_LONG_RUN. */
#include "kernel.h"
#include "mailbox.h"

#define STEPS 7000u

void long_run(u32 *buffer, u32 *out);

static u32 s_buffer[STEPS];

int main(void)
{
    u32 n = 0, out[3] = {0, 0, 0};
    mb_start(MB_ID_LONG_RUN);
    long_run(s_buffer, out);

    u32 t0 = 0, t1 = 0, t3 = 0, t5 = 0, t6 = 0, t7 = 0, check = 0;
    int buffer_ok = 1;
    for (u32 i = 0; i < STEPS; i++) {
        t0 += 3;
        t1 ^= t0;
        t3 += t1 << 1;
        t5 ^= t3 >> 3;
        t6 += 7;
        t7 -= t6;
        if (s_buffer[i] != t3)
            buffer_ok = 0;
        check = (check << 5 | check >> 27) ^ s_buffer[i];
    }
    mb_result(0, out[0]);
    mb_result(1, out[1]);
    mb_result(2, out[2]);
    mb_result(3, check);
    mb_check(n++, out[0] == t3);
    mb_check(n++, out[1] == t5 && out[2] == t7);
    mb_check(n++, buffer_ok);
    mb_done(n, MB_CHECKS_LONG_RUN);
    return 0;
}
