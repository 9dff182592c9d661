/* The overlay loop's layout and mailbox words (guest and host). */
#ifndef GUEST_TESTS_OVERLAY_LOOP_H
#define GUEST_TESTS_OVERLAY_LOOP_H

#define OL_ROUTINE_ADDR     0x80120000u  /* where ROUTINE.BIN is loaded */
#define OL_BUFFER_ADDR      0x80110000u  /* the program's disc buffers */
#define OL_CONSTANT_OFFSET  0x1Cu        /* the immediate of the return's delay slot */
#define OL_CHANGED_CONSTANT 9u           /* its value after the CPU store (stock 7) */
#define OL_ARG_A            3u
#define OL_ARG_N            5u
#define OL_DATA_WORD        100u
#define OL_CALLS_PER_FRAME  8u

/* Results: n * (a + data) + constant. */
#define OL_STOCK_RESULT   (OL_ARG_N * (OL_ARG_A + OL_DATA_WORD) + 7u)
#define OL_CHANGED_RESULT (OL_ARG_N * (OL_ARG_A + OL_DATA_WORD) + OL_CHANGED_CONSTANT)

/* Phases: the host writes the one it asks for to OL_PHASE, the program
 * the one it has done to OL_DONE. */
#define OL_PHASE_RUN    1u
#define OL_PHASE_CHANGE 2u
#define OL_PHASE_RELOAD 3u
#define OL_PHASE_END    4u

/* Result words (MB_RESULTS + n). */
#define OL_PHASE    0
#define OL_DONE     1
#define OL_FRAMES   2
#define OL_RESULT   3
#define OL_CALLS    4
#define OL_LOADS    5
#define OL_DISAGREE 6

#endif
