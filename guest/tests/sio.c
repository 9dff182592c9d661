/* SIO: pad 1 and memory card 1 through the SIO0 port registers, without
 * the BIOS: polls the digital pad until the host's scripted buttons appear,
 * identifies the card, saves one block (a directory frame and 64 data
 * frames, see sio_card.h) with the card write command, reads a frame back
 * and identifies again.  Interrupt line 7 stays masked: the program polls
 * I_STAT bit 7 for each acknowledge and clears it.
 * Mailbox results: 0 buttons of the first poll, 1 the scripted buttons,
 * 2 polls until they appeared, 3 FLAG of the first identify, 4 write
 * commands that did not end with 0x47, 5 read-back mismatches, 6 FLAG of
 * the second identify.
 * Checks: 0 first poll answered 41 5A with every byte but the last
 * acknowledged; 1 its buttons 0xFFFF; 2 the scripted buttons seen; 3 first
 * identify FF 08 5A 5D 04 00 00 80; 4 directory frame written (0x47);
 * 5 all 64 block frames written; 6 frame read back byte for byte with its
 * checksum and 0x47; 7 FLAG 0x00 after the writes. Count: MB_CHECKS_SIO. */
#include "mailbox.h"
#include "sio_card.h"

typedef unsigned char u8;
typedef unsigned short u16;

#define SIO_DATA (*(volatile u8 *)0xBF801040)
#define SIO_STAT (*(volatile u16 *)0xBF801044)
#define SIO_MODE (*(volatile u16 *)0xBF801048)
#define SIO_CTRL (*(volatile u16 *)0xBF80104A)
#define SIO_BAUD (*(volatile u16 *)0xBF80104E)
#define I_STAT   (*(volatile u32 *)0xBF801070)

#define CTRL_PORT1 0x1003u /* TX enable, select, acknowledge interrupt */
#define IRQ_SIO    0x80u

static u8 s_rx[160];
static u8 s_ack[160];
static u8 s_frame[128];

/* Sends one byte; returns whether the device acknowledged it. */
static int xfer(u32 b, u8 *rx)
{
    SIO_DATA = (u8)b;
    for (u32 i = 0; i < 100000 && !(SIO_STAT & 2); i++)
        ;
    *rx = SIO_DATA;
    u32 ack = 0;
    for (u32 i = 0; i < 300 && !ack; i++)
        ack = I_STAT & IRQ_SIO;
    if (ack) {
        I_STAT = ~IRQ_SIO;
        SIO_CTRL = CTRL_PORT1 | 0x10;
    }
    return ack != 0;
}

/* One selection of port 1 with n bytes; answers in s_rx, acks in s_ack. */
static void exchange(const u8 *tx, u32 n)
{
    SIO_CTRL = CTRL_PORT1;
    for (u32 i = 0; i < n; i++)
        s_ack[i] = (u8)xfer(tx[i], &s_rx[i]);
    SIO_CTRL = 0;
}

static int acked_but_last(u32 n)
{
    for (u32 i = 0; i + 1 < n; i++)
        if (!s_ack[i])
            return 0;
    return !s_ack[n - 1];
}

static u32 poll_pad(int *ok)
{
    static const u8 poll[5] = {0x01, 0x42, 0, 0, 0};
    exchange(poll, 5);
    *ok = acked_but_last(5) && s_rx[1] == 0x41 && s_rx[2] == 0x5A;
    return s_rx[3] | (u32)s_rx[4] << 8;
}

static int identify(void)
{
    static const u8 cmd[8] = {0x81, 0x53, 0, 0, 0, 0, 0, 0};
    static const u8 want[8] = {0xFF, 0x08, 0x5A, 0x5D, 0x04, 0x00, 0x00, 0x80};
    exchange(cmd, 8);
    int ok = acked_but_last(8);
    for (u32 i = 2; i < 8; i++)
        ok = ok && s_rx[i] == want[i];
    return ok ? s_rx[1] : -1;
}

/* Writes s_frame to frame f; returns the end status. */
static u32 card_write(u32 f)
{
    u8 tx[138];
    u8 sum = (u8)(f >> 8) ^ (u8)f;
    tx[0] = 0x81; tx[1] = 0x57; tx[2] = 0; tx[3] = 0;
    tx[4] = (u8)(f >> 8); tx[5] = (u8)f;
    for (u32 i = 0; i < 128; i++) {
        tx[6 + i] = s_frame[i];
        sum ^= s_frame[i];
    }
    tx[134] = sum; tx[135] = 0; tx[136] = 0; tx[137] = 0;
    exchange(tx, 138);
    return acked_but_last(138) ? s_rx[137] : 0x100;
}

int main(void)
{
    u32 n = 0;
    int ok;
    mb_start(MB_ID_SIO);
    SIO_CTRL = 0x40; /* port reset */
    SIO_MODE = 0x000D;
    SIO_BAUD = 0x0088;
    I_STAT = ~IRQ_SIO;

    u32 first = poll_pad(&ok);
    mb_result(0, first);
    mb_check(n++, ok);
    mb_check(n++, first == 0xFFFF);

    u32 polls = 1, buttons = first;
    while (polls < 5000 && buttons == 0xFFFF) {
        buttons = poll_pad(&ok);
        polls++;
    }
    mb_result(1, buttons);
    mb_result(2, polls);
    mb_check(n++, ok && buttons == SIO_SCRIPT_BUTTONS);

    int flag = identify();
    mb_result(3, (u32)flag);
    mb_check(n++, flag == 0x08);

    u8 sum = 0;
    for (u32 i = 0; i < 127; i++) {
        s_frame[i] = (u8)SIO_DIR_BYTE(i);
        sum ^= s_frame[i];
    }
    s_frame[127] = sum;
    mb_check(n++, card_write(SIO_DIR_FRAME) == 0x47);

    u32 bad = 0;
    for (u32 f = 0; f < SIO_BLOCK_FRAMES; f++) {
        for (u32 i = 0; i < 128; i++)
            s_frame[i] = (u8)SIO_SAVE_BYTE(f, i, buttons);
        if (card_write(SIO_BLOCK_FRAME + f) != 0x47)
            bad++;
    }
    mb_result(4, bad);
    mb_check(n++, bad == 0);

    u8 rd[140];
    rd[0] = 0x81; rd[1] = 0x52; rd[2] = 0; rd[3] = 0;
    rd[4] = SIO_BLOCK_FRAME >> 8; rd[5] = SIO_BLOCK_FRAME & 0xFF;
    for (u32 i = 6; i < 140; i++)
        rd[i] = 0;
    exchange(rd, 140);
    u32 mismatches = acked_but_last(140) ? 0 : 1000;
    u8 chk = (u8)(SIO_BLOCK_FRAME >> 8) ^ (u8)SIO_BLOCK_FRAME;
    for (u32 i = 0; i < 128; i++) {
        if (s_rx[10 + i] != (u8)SIO_SAVE_BYTE(0, i, buttons))
            mismatches++;
        chk ^= s_rx[10 + i];
    }
    if (s_rx[8] != (SIO_BLOCK_FRAME >> 8) || s_rx[9] != (SIO_BLOCK_FRAME & 0xFF))
        mismatches += 100;
    mb_result(5, mismatches);
    mb_check(n++, mismatches == 0 && s_rx[138] == chk && s_rx[139] == 0x47);

    flag = identify();
    mb_result(6, (u32)flag);
    mb_check(n++, flag == 0x00);

    mb_done(n, MB_CHECKS_SIO);
    return 0;
}
