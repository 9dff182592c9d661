/* SPU: uploads a one-block ADPCM square wave (14 samples high, 14 low, its
 * own loop) to SPU RAM 0x1000 through the data port, sets voice 0 (pitch
 * 0x0800: a 56-frame period at 44,100 Hz, fixed volumes, an envelope that
 * rises at once and holds), enables the SPU with its IRQ (on an address no
 * access touches, so that guest time pumps audio every 768 cycles), keys
 * voice 0 on and lets SPU_TONE_VBLANKS vertical blanks pass, polling I_STAT
 * with I_MASK clear. Then it moves the IRQ address onto the voice's block
 * and polls the status register until the IRQ flag (bit 6) shows.
 * The host test hears the tone through the SPU's audio pump.
 * Mailbox results: 0 the status register after the upload, 1 the vblanks
 * waited, 2 voice 0's envelope level after the wait, 3 the voice end flags,
 * 4 the status polls until the IRQ flag (SPU_IRQ_POLLS: never), 5 I_STAT
 * then.
 * Checks: 0 the vblanks arrived before the poll limit. Check count:
 * MB_CHECKS_SPU (the checks do not need an SPU to be present). */
#include "mailbox.h"

typedef unsigned short u16;

#define SPU_REG(off) (*(volatile u16 *)(0xBF801C00 + (off)))
#define I_STAT (*(volatile u32 *)0xBF801070)
#define SPU_TONE_VBLANKS 10
#define SPU_IRQ_POLLS    200000

#define VOICE0_VOL_L   0x000
#define VOICE0_VOL_R   0x002
#define VOICE0_PITCH   0x004
#define VOICE0_START   0x006
#define VOICE0_ADSR_LO 0x008
#define VOICE0_ADSR_HI 0x00A
#define VOICE0_ENV     0x00C
#define MAIN_VOL_L     0x180
#define MAIN_VOL_R     0x182
#define KEY_ON_LO      0x188
#define ENDX_LO        0x19C
#define IRQ_ADDR       0x1A4
#define TRANSFER_ADDR  0x1A6
#define TRANSFER_DATA  0x1A8
#define CONTROL        0x1AA
#define STATUS         0x1AE

/* Shift 0, filter 0; flags loop start + end + repeat; nibbles +7 then -7. */
static const u16 square_block[8] = {0x0700, 0x7777, 0x7777, 0x7777, 0x9977, 0x9999, 0x9999, 0x9999};

int main(void)
{
    u32 n = 0;
    mb_start(MB_ID_SPU);

    SPU_REG(CONTROL) = 0;
    SPU_REG(TRANSFER_ADDR) = 0x1000 / 8;
    for (int i = 0; i < 8; i++)
        SPU_REG(TRANSFER_DATA) = square_block[i];
    mb_result(0, SPU_REG(STATUS));

    SPU_REG(VOICE0_VOL_L) = 0x3FFF;
    SPU_REG(VOICE0_VOL_R) = 0x3FFF;
    SPU_REG(VOICE0_PITCH) = 0x0800;
    SPU_REG(VOICE0_START) = 0x1000 / 8;
    SPU_REG(VOICE0_ADSR_LO) = 0x000F;   /* linear attack rate 0, decay shift 0, sustain level 15 */
    SPU_REG(VOICE0_ADSR_HI) = 0x0000;   /* sustain: linear increase at rate 0, holding the top */
    SPU_REG(MAIN_VOL_L) = 0x3FFF;
    SPU_REG(MAIN_VOL_R) = 0x3FFF;
    SPU_REG(IRQ_ADDR) = 0x7FFF;         /* a unit nothing reads or writes */
    SPU_REG(CONTROL) = 0xC040;          /* SPU enable, unmute, IRQ enable */
    SPU_REG(KEY_ON_LO) = 1;

    u32 vblanks = 0, polls = 0;
    I_STAT = ~1u;
    while (vblanks < SPU_TONE_VBLANKS && polls < 50000000) {
        polls++;
        if (I_STAT & 1) {
            I_STAT = ~1u;
            vblanks++;
        }
    }
    mb_result(1, vblanks);
    mb_result(2, SPU_REG(VOICE0_ENV));
    mb_result(3, SPU_REG(ENDX_LO));

    /* The voice fetches its block every 56 frames: the flag rises within them. */
    SPU_REG(IRQ_ADDR) = 0x1000 / 8;
    u32 irq_polls = 0;
    while (irq_polls < SPU_IRQ_POLLS && !(SPU_REG(STATUS) & 0x40))
        irq_polls++;
    mb_result(4, irq_polls);
    mb_result(5, I_STAT);
    mb_check(n++, vblanks == SPU_TONE_VBLANKS);
    mb_done(n, MB_CHECKS_SPU);
    return 0;
}
