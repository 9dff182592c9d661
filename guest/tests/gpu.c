/* GPU: a GP1 reset, a CPU-to-VRAM upload (GP0 0xA0) of the rectangle of
 * gpu_rect.h by word stores to GP0, then a VRAM-to-CPU copy (GP0 0xC0) of
 * the same rectangle read back word by word through GPUREAD; the host test
 * checks VRAM itself.
 * Mailbox results: 0..GPU_RECT_WORDS-1 the words read back, then GPUSTAT
 * before the copy, after its command words and after the last word, then
 * the polls until bit 31 flipped.
 * Checks: 0 no copy pending before the command; 1 GPUSTAT bit 27 (VRAM
 * words ready) once the command is in; 2..2+GPU_RECT_WORDS-1 each word read
 * back; then bit 27 clear after the last word; then GPUSTAT bit 31 flips
 * (a vertical blank) while the program polls. Check count: MB_CHECKS_GPU. */
#include "gpu_rect.h"
#include "mailbox.h"

#define GP0     (*(volatile u32 *)0xBF801810)
#define GPUREAD (*(volatile u32 *)0xBF801810)
#define GP1     (*(volatile u32 *)0xBF801814)
#define GPUSTAT (*(volatile u32 *)0xBF801814)
#define STAT_VRAM_READY (1u << 27)
#define STAT_ODD_LINE   (1u << 31)

static u32 rect_word(u32 w)
{
    u32 lo = GPU_RECT_PIXEL(2 * w);
    u32 hi = 2 * w + 1 < GPU_RECT_PIXELS ? GPU_RECT_PIXEL(2 * w + 1) : 0;
    return lo | hi << 16;
}

int main(void)
{
    u32 n = 0;
    mb_start(MB_ID_GPU);

    GP1 = 0x00000000;                          /* reset */
    GP0 = 0x01000000;                          /* clear the texture cache */
    GP0 = 0xA0000000;                          /* CPU to VRAM */
    GP0 = (GPU_RECT_Y << 16) | GPU_RECT_X;
    GP0 = (GPU_RECT_H << 16) | GPU_RECT_W;
    for (u32 w = 0; w < GPU_RECT_WORDS; w++)
        GP0 = rect_word(w);

    u32 stat = GPUSTAT;
    mb_result(GPU_RECT_WORDS, stat);
    mb_check(n++, !(stat & STAT_VRAM_READY));

    GP0 = 0xC0000000;                          /* VRAM to CPU */
    GP0 = (GPU_RECT_Y << 16) | GPU_RECT_X;
    GP0 = (GPU_RECT_H << 16) | GPU_RECT_W;
    stat = GPUSTAT;
    for (u32 i = 0; i < 1000 && !(stat & STAT_VRAM_READY); i++)
        stat = GPUSTAT;
    mb_result(GPU_RECT_WORDS + 1, stat);
    mb_check(n++, stat & STAT_VRAM_READY);

    for (u32 w = 0; w < GPU_RECT_WORDS; w++) {
        u32 v = GPUREAD;
        mb_result(w, v);
        mb_check(n++, v == rect_word(w));
    }

    stat = GPUSTAT;
    mb_result(GPU_RECT_WORDS + 2, stat);
    mb_check(n++, !(stat & STAT_VRAM_READY));

    /* The GPU's vertical blank flips GPUSTAT bit 31; wait for one (a frame
     * is far fewer cycles than this many polls take). */
    u32 field = GPUSTAT & STAT_ODD_LINE, i = 0;
    while (i < 1000000 && (GPUSTAT & STAT_ODD_LINE) == field)
        i++;
    mb_result(GPU_RECT_WORDS + 3, i);
    mb_check(n++, i < 1000000);
    mb_done(n, MB_CHECKS_GPU);
    return 0;
}
