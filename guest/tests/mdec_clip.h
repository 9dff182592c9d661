/* A short clip for the MDEC program and its host test: two frames of 32x32
 * pixels (2 x 2 macroblocks of six blocks each), run-length coded the way
 * the decoder reads them, with the quantisation tables and the inverse
 * transform matrix sent before it. The same header builds into the guest
 * program and into the host test, so both see the same halfwords. */
#ifndef GUEST_TESTS_MDEC_CLIP_H
#define GUEST_TESTS_MDEC_CLIP_H

#define MDEC_CLIP_FRAMES        2
#define MDEC_CLIP_MACROBLOCKS   4   /* per frame, 2 x 2, in decode order */
#define MDEC_CLIP_MAX_HALFWORDS 512 /* per frame, with room to spare */
#define MDEC_CLIP_FRAME_BYTES   (MDEC_CLIP_MACROBLOCKS * 512)  /* 15-bit output */
#define MDEC_CLIP_VRAM_X(f)     (320 + 32 * (f))
#define MDEC_CLIP_VRAM_Y        16

/* The cosine matrix (scaled by 2^15, row 0 by 1/sqrt 2), as command 3 takes it. */
static const unsigned short mdec_clip_idct[64] = {
    0x5A82, 0x5A82, 0x5A82, 0x5A82, 0x5A82, 0x5A82, 0x5A82, 0x5A82,
    0x7D89, 0x6A6D, 0x471C, 0x18F9, 0xE707, 0xB8E4, 0x9593, 0x8277,
    0x7641, 0x30FB, 0xCF05, 0x89BF, 0x89BF, 0xCF05, 0x30FB, 0x7641,
    0x6A6D, 0xE707, 0x8277, 0xB8E4, 0x471C, 0x7D89, 0x18F9, 0x9593,
    0x5A82, 0xA57E, 0xA57E, 0x5A82, 0x5A82, 0xA57E, 0xA57E, 0x5A82,
    0x471C, 0x8277, 0x18F9, 0x6A6D, 0x9593, 0xE707, 0x7D89, 0xB8E4,
    0x30FB, 0x89BF, 0x7641, 0xCF05, 0xCF05, 0x7641, 0x89BF, 0x30FB,
    0x18F9, 0xB8E4, 0x6A6D, 0x8277, 0x7D89, 0x9593, 0x471C, 0xE707,
};

/* Quantisation byte i of the luma (table 0) or chroma (table 1) table. */
static inline unsigned int mdec_clip_quant(unsigned int table, unsigned int i)
{
    return 2 + table + i / 8;
}

/* The halfwords of frame f (padded with an end code to an even count);
 * returns their number. Each block has a DC level, a quantiser scale and
 * three AC terms at varying runs, all derived from frame, macroblock and
 * block numbers. */
static inline unsigned int mdec_clip_frame(unsigned int f, unsigned short *out)
{
    unsigned int n = 0;
    for (unsigned int m = 0; m < MDEC_CLIP_MACROBLOCKS; m++) {
        for (unsigned int b = 0; b < 6; b++) {
            unsigned int seed = f * 7 + m * 13 + b * 29;
            int dc = (int)(seed % 160) - 80;
            unsigned int qscale = 4 + (seed % 5);
            out[n++] = (unsigned short)((qscale << 10) | ((unsigned int)dc & 0x3FF));
            for (unsigned int k = 0; k < 3; k++) {
                unsigned int run = (seed + 3 * k) % 6;
                int level = (int)((seed * (k + 1)) % 31) - 15;
                out[n++] = (unsigned short)((run << 10) | ((unsigned int)level & 0x3FF));
            }
            out[n++] = 0xFE00;
        }
    }
    if (n & 1)
        out[n++] = 0xFE00;
    return n;
}

#endif
