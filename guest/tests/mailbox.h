/* Mailbox of the guest test programs: where each program leaves its results
 * for the harness that boots it.
 *
 * The mailbox is 64 words of RAM at MAILBOX_ADDR (0x80100000, outside every
 * program's text and stack):
 *   word 0   MB_MAGIC ("MBOX", 0x584F424D) once the program has started
 *   word 1   test id (MB_ID_*)
 *   word 2   state: MB_RUNNING while the program runs, MB_DONE when it has
 *            finished all its checks (it then returns to address 0)
 *   word 3   number of checks passed
 *   word 4   number of checks failed
 *   word 5   number of the first failed check + 1 (0: none failed)
 *   word 6,7 failed checks as a bit mask (check n is bit n % 32 of word 6 + n / 32)
 *   word 8.. MB_RESULTS: per-test result words (up to 56), described in
 *            each program's header comment
 * A program passes when word 2 is MB_DONE, word 4 is 0 and word 3 equals
 * the program's check count (MB_CHECKS_* below).  Host code may include this
 * header for the constants.
 */
#ifndef GUEST_TESTS_MAILBOX_H
#define GUEST_TESTS_MAILBOX_H

#define MAILBOX_ADDR    0x80100000
#define MAILBOX_WORDS   64
#define MB_MAGIC        0x584F424D
#define MB_RUNNING      1
#define MB_DONE         2
#define MB_RESULTS      8
#define MB_RESULT_WORDS (MAILBOX_WORDS - MB_RESULTS)

#define MB_ID_ISA           1
#define MB_ID_IRQ_CRITICAL  2
#define MB_ID_THREADS       3
#define MB_ID_RUNTIME_CODE  4
#define MB_ID_EVENTS        5
#define MB_ID_CPU_BOUND     6
#define MB_ID_GTE           7
#define MB_ID_GPU           8
#define MB_ID_SPU           9
#define MB_ID_DMA_OT        10
#define MB_ID_SYSCALL       11
#define MB_ID_TRAPS         12
#define MB_ID_SIO           13
#define MB_ID_GP0_SCENE     14
#define MB_ID_MDEC          15
#define MB_ID_GAME_FRAME    16
#define MB_ID_CD_AUDIO      17
#define MB_ID_LONG_RUN      18
#define MB_ID_MOTION        19
#define MB_ID_OVERLAY_LOOP  20

/* Checks each program makes (word 3 when all pass). */
#define MB_CHECKS_ISA           60
#define MB_CHECKS_IRQ_CRITICAL  9
#define MB_CHECKS_THREADS       13
#define MB_CHECKS_RUNTIME_CODE  6
#define MB_CHECKS_EVENTS        20
#define MB_CHECKS_CPU_BOUND     1
#define MB_CHECKS_GTE           2
#define MB_CHECKS_GPU           14  /* 4 + the words of the rectangle (10) */
#define MB_CHECKS_SPU           1
#define MB_CHECKS_DMA_OT        11
#define MB_CHECKS_SYSCALL       11
#define MB_CHECKS_TRAPS         1   /* per selected trap; see traps.c */
#define MB_CHECKS_SIO           8
#define MB_CHECKS_GP0_SCENE     3
#define MB_CHECKS_MDEC          8
#define MB_CHECKS_GAME_FRAME    4
#define MB_CHECKS_GAME_FRAME_MIXED 4   /* the same program, data in its code pages */
#define MB_CHECKS_CD_AUDIO      8
#define MB_CHECKS_LONG_RUN      3
#define MB_CHECKS_MOTION        2
#define MB_CHECKS_OVERLAY_LOOP  3

/* Check number recorded as failed when a program ran another number of
 * checks than it declares. */
#define MB_CHECK_COUNT_MISMATCH 63

/* The rest is for the guest programs; host code uses only the constants. */
#if defined(__mips__) && !defined(__ASSEMBLER__)
typedef unsigned int u32;

#define MAILBOX ((volatile u32 *)MAILBOX_ADDR)

static inline void mb_start(u32 id)
{
    for (int i = 0; i < MAILBOX_WORDS; i++)
        MAILBOX[i] = 0;
    MAILBOX[0] = MB_MAGIC;
    MAILBOX[1] = id;
    MAILBOX[2] = MB_RUNNING;
}

/* Records check number n as passed or failed. */
static inline void mb_check(u32 n, int ok)
{
    if (ok) {
        MAILBOX[3]++;
        return;
    }
    MAILBOX[4]++;
    if (!MAILBOX[5])
        MAILBOX[5] = n + 1;
    if (n < 64)
        MAILBOX[6 + n / 32] |= 1u << (n % 32);
}

static inline void mb_result(u32 i, u32 value)
{
    if (i < MB_RESULT_WORDS)
        MAILBOX[MB_RESULTS + i] = value;
}

/* Ends the program's checks: ran is the number of checks made, declared
 * the program's MB_CHECKS_* count. */
static inline void mb_done(u32 ran, u32 declared)
{
    if (ran != declared)
        mb_check(MB_CHECK_COUNT_MISMATCH, 0);
    MAILBOX[2] = MB_DONE;
}
#endif

#endif
