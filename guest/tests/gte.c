/* GTE: every supported command (MVMVA with four selector combinations) on
 * two fixed register files through generated code, each result register
 * file kept in RAM for the host test, which computes the expected registers
 * itself. The inputs, the command list and the results area are described
 * in gte_cases.h.
 * Mailbox results: 0 records written, 1 the results area's address.
 * Checks: 0 every record written; 1 the loaded registers read back as
 * loaded for both sets. Check count: MB_CHECKS_GTE. */
#include "gte_cases.h"
#include "mailbox.h"

void gte_enable(void);
void gte_load(const u32 *inputs);
void gte_store(u32 *out);

static const u32 s_inputs[2][64] = {GTE_INPUT_SET_0, GTE_INPUT_SET_1};

#define RESULTS ((u32 *)GTE_RESULTS_ADDR)

/* Registers gte_load does not load (data 15, 23, 28, 29, 31; FLAG). */
static int loaded(u32 i)
{
    return i != 15 && i != 23 && i != 28 && i != 29 && i != 31 && i != 63;
}

int main(void)
{
    u32 n = 0, records = 0;
    mb_start(MB_ID_GTE);
    gte_enable();

#define GTE_RUN(set, word)                                                     \
    do {                                                                       \
        u32 *rec_ = RESULTS + records * GTE_RECORD_WORDS;                      \
        rec_[0] = (word);                                                      \
        rec_[1] = (set);                                                       \
        rec_[2] = records;                                                     \
        gte_load(s_inputs[set]);                                               \
        if ((word) != GTE_NO_COMMAND)                                          \
            __asm__ volatile("cop2 %0" : : "i"((word) & 0x1FFFFFF) : "memory"); \
        gte_store(rec_ + 4);                                                   \
        rec_[3] = GTE_RECORD_DONE;                                             \
        records++;                                                             \
    } while (0);
    GTE_CASES(GTE_RUN)

    mb_result(0, records);
    mb_result(1, GTE_RESULTS_ADDR);
    mb_check(n++, records == GTE_RECORDS);

    int same = 1;
    for (u32 set = 0; set < 2; set++) {
        const u32 *rec = RESULTS + (set * (1 + GTE_COMMANDS_PER_SET)) * GTE_RECORD_WORDS;
        for (u32 i = 0; i < 64; i++)
            if (loaded(i) && rec[4 + i] != s_inputs[set][i])
                same = 0;
    }
    mb_check(n++, same);
    mb_done(n, MB_CHECKS_GTE);
    return 0;
}
