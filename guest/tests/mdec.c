/* MDEC: sends the quantisation tables and the transform matrix of
 * mdec_clip.h by CPU stores, then decodes each frame of the clip as a DMA
 * job: the decode command by a CPU store, its halfwords through channel 0,
 * the 15-bit pixels back through channel 1 into RAM; then uploads each
 * macroblock to VRAM by GP0 A0h (frame f at MDEC_CLIP_VRAM_X(f),
 * MDEC_CLIP_VRAM_Y, macroblocks left to right, top to bottom).
 * Mailbox results: 0 the status after the tables, 1 the status after the
 * last frame, 2 the sum of all output words.
 * Checks: 0 the idle status after a reset (bits 31, 25-26, 16-18 and the
 * count 0xFFFF); for frame f, 1 + 3f channel 0 done, 2 + 3f channel 1 done,
 * 3 + 3f no output pending afterwards; 7 the output words were not all equal.
 * Check count: MB_CHECKS_MDEC. */
#include "mailbox.h"
#include "mdec_clip.h"

#define REG(a)    (*(volatile u32 *)(a))
#define GP0       REG(0xBF801810)
#define GP1       REG(0xBF801814)
#define MDEC_DATA REG(0xBF801820)
#define MDEC_CTRL REG(0xBF801824)
#define MADR(c)   REG(0xBF801080 + 16 * (c))
#define BCR(c)    REG(0xBF801084 + 16 * (c))
#define CHCR(c)   REG(0xBF801088 + 16 * (c))
#define DPCR      REG(0xBF8010F0)

#define CHCR_BUSY  (1u << 24)
#define POLL_LIMIT 200000u

#define IN_BUF  ((volatile u32 *)0x80120000)
#define OUT_BUF ((volatile u32 *)0x80121000)

static u32 wait_channel(u32 c)
{
    u32 n = 0;
    while (n < POLL_LIMIT && (CHCR(c) & CHCR_BUSY))
        n++;
    return n;
}

static u32 pack4(u32 table, u32 i)
{
    return mdec_clip_quant(table, i) | mdec_clip_quant(table, i + 1) << 8 |
           mdec_clip_quant(table, i + 2) << 16 | mdec_clip_quant(table, i + 3) << 24;
}

int main(void)
{
    u32 n = 0, sum = 0, first = 0, varied = 0;
    unsigned short halfwords[MDEC_CLIP_MAX_HALFWORDS];
    mb_start(MB_ID_MDEC);

    MDEC_CTRL = 0x80000000;                    /* reset */
    u32 status = MDEC_CTRL;
    mb_check(n++, (status & 0x8607FFFFu) == 0x8604FFFFu);
    MDEC_CTRL = 0x60000000;                    /* DMA in and out enabled */

    MDEC_DATA = 0x40000001;                    /* both quantisation tables */
    for (u32 t = 0; t < 2; t++)
        for (u32 i = 0; i < 64; i += 4)
            MDEC_DATA = pack4(t, i);
    MDEC_DATA = 0x60000000;                    /* the transform matrix */
    for (u32 i = 0; i < 64; i += 2)
        MDEC_DATA = mdec_clip_idct[i] | (u32)mdec_clip_idct[i + 1] << 16;
    mb_result(0, MDEC_CTRL);

    DPCR |= 0x00000088;                        /* channels 0 and 1 */
    GP1 = 0x00000000;
    for (u32 f = 0; f < MDEC_CLIP_FRAMES; f++) {
        u32 count = mdec_clip_frame(f, halfwords);
        u32 words = count / 2;
        for (u32 i = 0; i < words; i++)
            IN_BUF[i] = halfwords[2 * i] | (u32)halfwords[2 * i + 1] << 16;
        MDEC_DATA = 0x38000000 | words;        /* decode to 15-bit pixels */

        MADR(1) = (u32)OUT_BUF;
        BCR(1) = (MDEC_CLIP_FRAME_BYTES / 4 / 32) << 16 | 32;
        CHCR(1) = 0x01000200;                  /* MDEC to RAM, in blocks */
        MADR(0) = (u32)IN_BUF;
        BCR(0) = 1u << 16 | words;
        CHCR(0) = 0x01000201;                  /* RAM to MDEC, one block */
        mb_check(n++, wait_channel(0) < POLL_LIMIT);
        mb_check(n++, wait_channel(1) < POLL_LIMIT);
        mb_check(n++, (MDEC_CTRL & 0x80000000u) != 0);

        for (u32 w = 0; w < MDEC_CLIP_FRAME_BYTES / 4; w++) {
            u32 v = OUT_BUF[w];
            sum += v;
            if (f == 0 && w == 0)
                first = v;
            else if (v != first)
                varied = 1;
        }
        for (u32 m = 0; m < MDEC_CLIP_MACROBLOCKS; m++) {
            u32 x = MDEC_CLIP_VRAM_X(f) + 16 * (m % 2), y = MDEC_CLIP_VRAM_Y + 16 * (m / 2);
            GP0 = 0xA0000000;
            GP0 = y << 16 | x;
            GP0 = 16u << 16 | 16;
            for (u32 w = 0; w < 128; w++)
                GP0 = OUT_BUF[128 * m + w];
        }
    }
    mb_result(1, MDEC_CTRL);
    mb_result(2, sum);
    mb_check(n++, varied);
    mb_done(n, MB_CHECKS_MDEC);
    return 0;
}
