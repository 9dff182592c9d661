/* The demo's opening clip: the two frames of guest/tests/mdec_clip.h
 * decoded by the MDEC at start (its halfwords in through DMA channel 0,
 * 15-bit pixels out through channel 1) and kept in VRAM as textures of the
 * title and the scene. */
#include "game.h"
#include "mdec_clip.h"

#define IN_BUF  ((u32 *)0x801A0000)
#define OUT_BUF ((u32 *)0x801A1000)

static u32 pack4(u32 table, u32 i)
{
    return mdec_clip_quant(table, i) | mdec_clip_quant(table, i + 1) << 8 |
           mdec_clip_quant(table, i + 2) << 16 | mdec_clip_quant(table, i + 3) << 24;
}

/* Returns 1 when both frames decoded with both channels finishing. */
int clip_decode(void)
{
    unsigned short halfwords[MDEC_CLIP_MAX_HALFWORDS];
    int ok = 1;
    MDEC_CTRL = 0x80000000;                    /* reset */
    MDEC_CTRL = 0x60000000;                    /* DMA in and out */
    MDEC_DATA = 0x40000001;                    /* both quantisation tables */
    for (u32 t = 0; t < 2; t++)
        for (u32 i = 0; i < 64; i += 4)
            MDEC_DATA = pack4(t, i);
    MDEC_DATA = 0x60000000;                    /* the transform matrix */
    for (u32 i = 0; i < 64; i += 2)
        MDEC_DATA = mdec_clip_idct[i] | (u32)mdec_clip_idct[i + 1] << 16;
    DPCR |= 0x00000088;                        /* channels 0 and 1 */
    for (u32 f = 0; f < MDEC_CLIP_FRAMES; f++) {
        u32 words = mdec_clip_frame(f, halfwords) / 2;
        for (u32 i = 0; i < words; i++)
            IN_BUF[i] = halfwords[2 * i] | (u32)halfwords[2 * i + 1] << 16;
        MDEC_DATA = 0x38000000 | words;        /* decode to 15-bit pixels */
        MADR(1) = (u32)OUT_BUF;
        BCR(1) = (MDEC_CLIP_FRAME_BYTES / 4 / 32) << 16 | 32;
        CHCR(1) = 0x01000200;
        MADR(0) = (u32)IN_BUF;
        BCR(0) = 1u << 16 | words;
        CHCR(0) = 0x01000201;
        dma_wait(0);
        dma_wait(1);
        ok &= !(CHCR(0) & CHCR_BUSY) && !(CHCR(1) & CHCR_BUSY);
        gfx_upload_clip_frame(f, OUT_BUF);
    }
    return ok;
}
