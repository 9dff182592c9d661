/* The demo's music: three ADPCM samples made at start (a square wave, a
 * triangle wave and a one-shot noise burst), uploaded to SPU RAM through
 * the data port, and a looping 32-step song on voices 0 (lead), 1 (bass)
 * and 2 (drum).  Root counter 2 interrupts drive the sequencer: eight
 * ticks a step. */
#include "game.h"

#define VOICE(v, r)    (16 * (v) + (r))
#define V_VOL_L        0x0
#define V_VOL_R        0x2
#define V_PITCH        0x4
#define V_START        0x6
#define V_ADSR_LO      0x8
#define V_ADSR_HI      0xA
#define MAIN_VOL_L     0x180
#define MAIN_VOL_R     0x182
#define KEY_ON_LO      0x188
#define KEY_OFF_LO     0x18C
#define TRANSFER_ADDR  0x1A6
#define TRANSFER_DATA  0x1A8
#define CONTROL        0x1AA

#define SQUARE_ADDR   0x1000
#define TRIANGLE_ADDR 0x1010
#define NOISE_ADDR    0x1020
#define NOISE_BLOCKS  24

/* One 16-byte block: shift and filter, flags, 28 four-bit samples. */
static void block(u16 *out, u32 shift, u32 flags, const s32 *samples)
{
    out[0] = (u16)(shift | flags << 8);
    for (u32 i = 0; i < 7; i++) {
        u32 h = 0;
        for (u32 k = 0; k < 4; k++)
            h |= ((u32)samples[4 * i + k] & 0xF) << (4 * k);
        out[1 + i] = (u16)h;
    }
}

static void upload(u32 addr, const u16 *data, u32 halfwords)
{
    SPU(TRANSFER_ADDR) = (u16)(addr / 8);
    for (u32 i = 0; i < halfwords; i++)
        SPU(TRANSFER_DATA) = data[i];
}

static void samples_init(void)
{
    s32 s[28];
    u16 b[8 * NOISE_BLOCKS];
    for (u32 i = 0; i < 28; i++)
        s[i] = i < 14 ? 6 : -6;
    block(b, 0, 7, s);                      /* loop start, end, repeat */
    upload(SQUARE_ADDR, b, 8);
    for (u32 i = 0; i < 28; i++)
        s[i] = i < 14 ? (s32)i - 7 : 20 - (s32)i;
    block(b, 0, 7, s);
    upload(TRIANGLE_ADDR, b, 8);
    u32 seed = 0x1234567;
    for (u32 k = 0; k < NOISE_BLOCKS; k++) {
        for (u32 i = 0; i < 28; i++) {
            seed = seed * 1103515245u + 12345u;
            s[i] = (s32)((seed >> 16) & 0xF) - 8;
        }
        /* Louder first, then fading by shift; the last block ends the voice. */
        block(&b[8 * k], k / 6, k + 1 == NOISE_BLOCKS ? 1 : 0, s);
    }
    upload(NOISE_ADDR, b, 8 * NOISE_BLOCKS);
}

/* Pitches of a major scale from the square's 28-sample period. */
static const u16 s_scale[8] = {0x0400, 0x0480, 0x0500, 0x0555, 0x0600, 0x06AB, 0x0780, 0x0800};
/* Steps: lead note (scale index + 1, 0 rest), bass note, drum (1 hit). */
static const u8 s_lead[32] = {1, 0, 3, 0, 5, 0, 3, 0, 6, 0, 5, 0, 3, 0, 2, 0,
                              1, 0, 3, 5, 8, 0, 7, 0, 6, 0, 5, 0, 4, 3, 2, 0};
static const u8 s_bass[32] = {1, 0, 0, 0, 1, 0, 0, 0, 4, 0, 0, 0, 5, 0, 0, 0,
                              1, 0, 0, 0, 1, 0, 0, 0, 4, 0, 0, 0, 5, 0, 5, 0};
static const u8 s_drum[32] = {1, 0, 0, 0, 1, 0, 1, 0, 1, 0, 0, 0, 1, 0, 1, 1,
                              1, 0, 0, 0, 1, 0, 1, 0, 1, 0, 0, 0, 1, 1, 1, 1};

static void voice(u32 v, u32 addr, u32 vol, u32 adsr_lo, u32 adsr_hi)
{
    SPU(VOICE(v, V_VOL_L)) = (u16)vol;
    SPU(VOICE(v, V_VOL_R)) = (u16)vol;
    SPU(VOICE(v, V_START)) = (u16)(addr / 8);
    SPU(VOICE(v, V_ADSR_LO)) = (u16)adsr_lo;
    SPU(VOICE(v, V_ADSR_HI)) = (u16)adsr_hi;
}

static u32 s_ticks, s_step;

void audio_init(void)
{
    SPU(CONTROL) = 0;
    samples_init();
    voice(0, SQUARE_ADDR, 0x1400, 0x00A8, 0x1FC8);  /* fast attack, decay to 9/16, release 8 */
    voice(1, TRIANGLE_ADDR, 0x2800, 0x00AC, 0x1FCA);
    voice(2, NOISE_ADDR, 0x1800, 0x000F, 0x1FC4);
    SPU(VOICE(2, V_PITCH)) = 0x1000;
    SPU(MAIN_VOL_L) = 0x3FFF;
    SPU(MAIN_VOL_R) = 0x3FFF;
    SPU(0x1B0) = 0x3FFF;                            /* CD audio volume, left and right */
    SPU(0x1B2) = 0x3FFF;
    SPU(CONTROL) = 0xC001;                          /* enable, unmute, CD audio on */
    s_ticks = 0;
    s_step = 0;

    /* Root counter 2: system clock / 8, interrupt at its target, repeating. */
    T2_TARGET = 0xFFFF;
    T2_MODE = 0x258;
}

/* Called by the interrupt handler on each root counter 2 interrupt. */
void audio_timer_tick(void)
{
    STATUS[DS_TIMER_IRQS]++;
    if (++s_ticks & 7)
        return;
    u32 i = s_step++ & 31, on = 0, off = 0;
    if (s_lead[i]) {
        SPU(VOICE(0, V_PITCH)) = s_scale[s_lead[i] - 1];
        on |= 1;
    } else {
        off |= 1;
    }
    if (s_bass[i]) {
        SPU(VOICE(1, V_PITCH)) = s_scale[s_bass[i] - 1] >> 2;
        on |= 2;
    }
    if (s_drum[i])
        on |= 4;
    SPU(KEY_OFF_LO) = (u16)off;
    SPU(KEY_ON_LO) = (u16)on;
    STATUS[DS_SONG_STEPS] = s_step;
}
