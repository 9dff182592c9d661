/* GTE program (gte.c): its two fixed register files and the list of
 * commands it runs, shared with the host test that computes the expected
 * registers. C and C++ only (no assembler).
 *
 * Results area at GTE_RESULTS_ADDR: GTE_RECORDS records of
 * GTE_RECORD_WORDS words each, in the order of GTE_CASES:
 *   word 0      the command word run (GTE_NO_COMMAND: none, a plain
 *               read-back of the loaded registers)
 *   word 1      input set (0 or 1)
 *   word 2      record number
 *   word 3      0x47544521 ("!ETG") once the record is complete
 *   words 4..35 data registers 0..31 (0..15 by MFC2, 16..31 by SWC2)
 *   words 36..67 control registers 0..31 (CFC2)
 * Before every command the program loads the whole input set: data
 * registers by LWC2 (all but 15 SXYP, 23 RES1, 28 IRGB, 29 ORGB and
 * 31 LZCR), control registers by CTC2 (FLAG written as 0). Every input word
 * is already in the form the register reads back, so the registers that
 * were loaded read back as the words below.  The slots of the registers not
 * loaded hold 0. */
#ifndef GUEST_TESTS_GTE_CASES_H
#define GUEST_TESTS_GTE_CASES_H

#define GTE_RESULTS_ADDR  0x80110000
#define GTE_RECORD_WORDS  68
#define GTE_RECORD_DONE   0x47544521
#define GTE_NO_COMMAND    0

#define GTE_P16(lo, hi) ((unsigned)((lo) & 0xFFFF) | ((unsigned)((hi) & 0xFFFF) << 16))

/* Set 0: plausible geometry and lighting, few saturations. Data 0..31, then
 * control 0..31. */
#define GTE_INPUT_SET_0 {                                                              \
    GTE_P16(0x300, -0x200), 0x400, GTE_P16(-0x180, 0x280), 0x500,                      \
    GTE_P16(0x100, 0x80), 0x600, 0x30806040, 0x123,                                    \
    0x800, 0x400, 0xFFFFFD00, 0x200,                                                   \
    GTE_P16(10, 20), GTE_P16(200, 40), GTE_P16(60, 180), 0,                            \
    0x400, 0x500, 0x600, 0x700,                                                        \
    0x10203040, 0x20304050, 0x30405060, 0,                                             \
    0x1000, 0x800, 0xFFFFF000, 0x400, 0, 0, 0x00F00000, 0,                             \
    GTE_P16(0xF00, 0x100), GTE_P16(-0x80, -0x100), GTE_P16(0xF80, 0x40),               \
    GTE_P16(0x90, -0x30), 0xF00, 100, 0xFFFFFFCE, 1500,                                \
    GTE_P16(0x800, -0x400), GTE_P16(0x200, 0x100), GTE_P16(0xC00, -0x200),             \
    GTE_P16(-0x300, 0x500), 0x600, 0x200, 0x180, 0x100,                                \
    GTE_P16(0xC00, 0x200), GTE_P16(0x100, 0x300), GTE_P16(0xA00, 0x80),                \
    GTE_P16(0x40, 0x200), 0x900, 0x800, 0x600, 0x400,                                  \
    0x00A00000, 0x00780000, 200, 0xFFFFFF00, 0x00800000, 0x155, 0x100, 0 }

/* Set 1: extreme values that drive the sums, the division and the colour
 * stages into their limits. */
#define GTE_INPUT_SET_1 {                                                              \
    GTE_P16(0x7FFF, -0x8000), 0x7FFF, GTE_P16(-0x8000, -0x8000), 1,                    \
    GTE_P16(0x7FFF, 0x7FFF), 0x7FFF, 0xFFFFFFFF, 0xFFFF,                               \
    0xFFFF8000, 0x7FFF, 0xFFFF8000, 0x7FFF,                                            \
    GTE_P16(-1024, 1023), GTE_P16(1023, -1024), GTE_P16(0x7FFF, -0x8000), 0,           \
    0xFFFF, 0xFFFF, 0xFFFF, 1,                                                         \
    0xFFFFFFFF, 0, 0x80808080, 0,                                                      \
    0x7FFFFFFF, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0, 0, 0xFFF00000, 0,               \
    GTE_P16(0x7FFF, -0x8000), GTE_P16(0x7FFF, 0x7FFF), GTE_P16(-0x8000, 0x7FFF),       \
    GTE_P16(0x4000, -0x7000), 0x7FFF, 0x7FFFF000, 0x80001000, 0x10,                    \
    GTE_P16(0x7FFF, 0x7FFF), GTE_P16(0x7FFF, -0x8000), GTE_P16(0x6000, 0x7000),        \
    GTE_P16(-0x7FFF, 0x5000), 0x7FFF, 0x7FFFFFFF, 0x80000000, 0x00123456,              \
    GTE_P16(0x7FFF, -0x8000), GTE_P16(0x7FFF, 0x7FFF), GTE_P16(0x7FFF, 0x7FFF),        \
    GTE_P16(-0x8000, 0x7FFF), 0x7FFF, 0x7FFFFFFF, 0x80000000, 0x00FFFFFF,              \
    0x7FFF0000, 0x80010000, 0x7FFF, 0x7FFF, 0x7FFFFFFF, 0x7FFF, 0xFFFF8000, 0 }

/* Command words (sf is bit 19, lm bit 10; MVMVA's matrix, vector and
 * translation selectors are bits 17..18, 15..16 and 13..14). */
#define GTE_SF     (1u << 19)
#define GTE_LM     (1u << 10)
#define GTE_RTPS   0x0180001
#define GTE_RTPT   0x0280030
#define GTE_NCLIP  0x1400006
#define GTE_OP     0x170000C
#define GTE_DPCS   0x0780010
#define GTE_INTPL  0x0980011
#define GTE_MVMVA  0x0400012
#define GTE_NCDS   0x0E80413
#define GTE_CDP    0x1280414
#define GTE_NCDT   0x0F80416
#define GTE_NCCS   0x108041B
#define GTE_CC     0x138041C
#define GTE_NCS    0x0C8041E
#define GTE_NCT    0x0D80420
#define GTE_SQR    0x0A00428
#define GTE_DCPL   0x0680029
#define GTE_DPCT   0x0F8002A
#define GTE_AVSZ3  0x158002D
#define GTE_AVSZ4  0x168002E
#define GTE_GPF    0x190003D
#define GTE_GPL    0x1A0003E
#define GTE_NCCT   0x118043F
#define GTE_MV(mx, v, cv) (GTE_MVMVA | ((mx) << 17) | ((v) << 15) | ((cv) << 13))

/* Every command once, with four MVMVA selector combinations, for one set;
 * X(set, word) is called per command, flip is XORed into each word. */
#define GTE_COMMANDS(X, set, flip)                                                     \
    X(set, GTE_RTPS ^ (flip)) X(set, GTE_RTPT ^ (flip)) X(set, GTE_NCLIP ^ (flip))     \
    X(set, GTE_OP ^ (flip)) X(set, GTE_DPCS ^ (flip)) X(set, GTE_INTPL ^ (flip))       \
    X(set, (GTE_MV(0, 0, 0) | GTE_SF) ^ (flip))                                        \
    X(set, (GTE_MV(1, 1, 1) | GTE_SF | GTE_LM) ^ (flip))                               \
    X(set, (GTE_MV(2, 3, 2) | GTE_SF) ^ (flip))                                        \
    X(set, GTE_MV(3, 2, 3) ^ (flip))                                                   \
    X(set, GTE_NCDS ^ (flip)) X(set, GTE_CDP ^ (flip)) X(set, GTE_NCDT ^ (flip))       \
    X(set, GTE_NCCS ^ (flip)) X(set, GTE_CC ^ (flip)) X(set, GTE_NCS ^ (flip))         \
    X(set, GTE_NCT ^ (flip)) X(set, GTE_SQR ^ (flip)) X(set, GTE_DCPL ^ (flip))        \
    X(set, GTE_DPCT ^ (flip)) X(set, GTE_AVSZ3 ^ (flip)) X(set, GTE_AVSZ4 ^ (flip))    \
    X(set, GTE_GPF ^ (flip)) X(set, GTE_GPL ^ (flip)) X(set, GTE_NCCT ^ (flip))

#define GTE_COMMANDS_PER_SET 25

/* The records in order: a read-back and every command on set 0 in the
 * commands' usual modes, then the same on set 1 with sf and lm flipped. */
#define GTE_CASES(X)                                                                   \
    X(0, GTE_NO_COMMAND) GTE_COMMANDS(X, 0, 0)                                         \
    X(1, GTE_NO_COMMAND) GTE_COMMANDS(X, 1, GTE_SF | GTE_LM)

#define GTE_RECORDS (2 * (1 + GTE_COMMANDS_PER_SET))

#endif
