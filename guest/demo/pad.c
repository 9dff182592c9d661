/* The demo's controller port: both pads (digital or analog) polled through
 * the SIO0 registers each frame, and the progress save on memory card 1
 * (a directory frame and one frame of the save's block).  Interrupt line 7
 * stays masked: each byte's acknowledge is polled in I_STAT and cleared. */
#include "game.h"

#define SIO_DATA REG8(0xBF801040)
#define SIO_STAT REG16(0xBF801044)
#define SIO_MODE REG16(0xBF801048)
#define SIO_CTRL REG16(0xBF80104A)
#define SIO_BAUD REG16(0xBF80104E)

#define CTRL_SELECT 0x1003u     /* TX enable, select, acknowledge interrupt */
#define CTRL_PORT2  0x2000u

static u8 s_rx[140];

/* Sends one byte; returns whether the device acknowledged it. */
static int xfer(u32 ctrl, u32 b, u8 *rx)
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
        SIO_CTRL = (u16)(ctrl | 0x10);
    }
    return ack != 0;
}

/* One selection: sends tx (n bytes) while the device acknowledges; returns
 * the bytes exchanged. */
static u32 exchange(u32 port, const u8 *tx, u32 n)
{
    u32 ctrl = CTRL_SELECT | (port ? CTRL_PORT2 : 0);
    SIO_CTRL = (u16)ctrl;
    u32 i = 0;
    while (i < n) {
        int ack = xfer(ctrl, tx[i], &s_rx[i]);
        i++;
        if (!ack)
            break;
    }
    SIO_CTRL = 0;
    return i;
}

void pad_init(void)
{
    SIO_CTRL = 0x40;            /* port reset */
    SIO_MODE = 0x000D;
    SIO_BAUD = 0x0088;
    I_STAT = ~IRQ_SIO;
}

void pad_read(u32 port, pad_state *out)
{
    static const u8 poll[9] = {0x01, 0x42, 0, 0, 0, 0, 0, 0, 0};
    u32 n = exchange(port, poll, 9);
    out->id = 0xFF;
    out->buttons = 0;
    out->rx = out->ry = out->lx = out->ly = 0x80;
    if (n < 5 || s_rx[2] != 0x5A)
        return;
    out->id = s_rx[1];
    out->buttons = ~(s_rx[3] | (u32)s_rx[4] << 8) & 0xFFFF;
    if (s_rx[1] == 0x73 && n >= 9) {
        out->rx = s_rx[5];
        out->ry = s_rx[6];
        out->lx = s_rx[7];
        out->ly = s_rx[8];
    }
}

/* ---- memory card 1 */
static u8 s_frame[128];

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
    return exchange(0, tx, 138) == 138 ? s_rx[137] : 0x100;
}

/* Reads frame f into s_frame; returns 0 when it came whole and checked. */
static int card_read(u32 f)
{
    u8 tx[140];
    for (u32 i = 0; i < 140; i++)
        tx[i] = 0;
    tx[0] = 0x81; tx[1] = 0x52;
    tx[4] = (u8)(f >> 8); tx[5] = (u8)f;
    if (exchange(0, tx, 140) != 140 || s_rx[139] != 0x47)
        return -1;
    if (s_rx[8] != (u8)(f >> 8) || s_rx[9] != (u8)f)
        return -1;
    u8 sum = (u8)(f >> 8) ^ (u8)f;
    for (u32 i = 0; i < 128; i++) {
        s_frame[i] = s_rx[10 + i];
        sum ^= s_frame[i];
    }
    return sum == s_rx[138] ? 0 : -1;
}

static void put32(u8 *p, u32 v)
{
    for (u32 i = 0; i < 4; i++)
        p[i] = (u8)(v >> (8 * i));
}

static u32 get32(const u8 *p) { return p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24; }

static const char s_magic[8] = "VORDEMO";

/* Progress record in the block's first frame: "SC", then the magic, score,
 * position, heading and a sum of the four. */
int card_save(u32 score, s32 x, s32 z, u32 yaw)
{
    u8 sum = 0;
    for (u32 i = 0; i < 128; i++)
        s_frame[i] = 0;
    s_frame[0] = 0x51;                          /* in use, first block */
    s_frame[5] = 0x20;                          /* 8 KiB */
    s_frame[8] = s_frame[9] = 0xFF;             /* no next block */
    for (u32 i = 0; DEMO_SAVE_NAME[i]; i++)
        s_frame[10 + i] = (u8)DEMO_SAVE_NAME[i];
    for (u32 i = 0; i < 127; i++)
        sum ^= s_frame[i];
    s_frame[127] = sum;
    if (card_write(DEMO_SAVE_DIR_FRAME) != 0x47)
        return -1;
    for (u32 i = 0; i < 128; i++)
        s_frame[i] = 0;
    s_frame[0] = 'S';
    s_frame[1] = 'C';
    s_frame[2] = 0x11;
    s_frame[3] = 1;
    for (u32 i = 0; i < 8; i++)
        s_frame[4 + i] = (u8)s_magic[i];
    put32(s_frame + 12, score);
    put32(s_frame + 16, (u32)x);
    put32(s_frame + 20, (u32)z);
    put32(s_frame + 24, yaw);
    put32(s_frame + 28, score + (u32)x + (u32)z + yaw + 0x5A5A);
    return card_write(DEMO_SAVE_FRAME) == 0x47 ? 0 : -1;
}

int card_load(u32 *score, s32 *x, s32 *z, u32 *yaw)
{
    if (card_read(DEMO_SAVE_DIR_FRAME) != 0 || s_frame[0] != 0x51)
        return -1;
    for (u32 i = 0; DEMO_SAVE_NAME[i]; i++)
        if (s_frame[10 + i] != (u8)DEMO_SAVE_NAME[i])
            return -1;
    if (card_read(DEMO_SAVE_FRAME) != 0 || s_frame[0] != 'S' || s_frame[1] != 'C')
        return -1;
    for (u32 i = 0; i < 8; i++)
        if (s_frame[4 + i] != (u8)s_magic[i])
            return -1;
    u32 sc = get32(s_frame + 12), px = get32(s_frame + 16), pz = get32(s_frame + 20), yw = get32(s_frame + 24);
    if (get32(s_frame + 28) != sc + px + pz + yw + 0x5A5A)
        return -1;
    *score = sc;
    *x = (s32)px;
    *z = (s32)pz;
    *yaw = yw;
    return 0;
}
