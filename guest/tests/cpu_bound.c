/* CPU-bound loop for throughput figures: ALU work, loads and stores over a
 * RAM table, branches and a call per iteration, with no interrupts taken
 * (they stay masked). Its result has a closed form, checked at the end.
 * Mailbox results: 0 the sum, 1 the table checksum. Check count:
 * MB_CHECKS_CPU_BOUND. */
#include "kernel.h"
#include "mailbox.h"

#define ITERATIONS 400000u
#define TABLE_WORDS 256u

static u32 s_table[TABLE_WORDS];

/* Not inlined: the loop makes a real call and return each iteration. */
__attribute__((noinline)) static u32 mix(u32 a, u32 b)
{
    return (a ^ (b << 3)) + (b >> 2);
}

int main(void)
{
    u32 n = 0;
    mb_start(MB_ID_CPU_BOUND);
    for (u32 i = 0; i < TABLE_WORDS; i++)
        s_table[i] = i;

    u32 sum = 0, check = 0;
    for (u32 i = 0; i < ITERATIONS; i++) {
        u32 slot = i & (TABLE_WORDS - 1);
        u32 v = s_table[slot];
        sum += i;
        if (v & 1)
            check = mix(check, v);
        else
            check += v;
        s_table[slot] = v + TABLE_WORDS;  /* keeps the parity of each slot */
    }
    mb_result(0, sum);
    mb_result(1, check);
    /* The sum of 0..N-1 modulo 2^32. */
    mb_check(n++, sum == (u32)((unsigned long long)ITERATIONS * (ITERATIONS - 1) / 2));
    mb_done(n, MB_CHECKS_CPU_BOUND);
    return 0;
}
