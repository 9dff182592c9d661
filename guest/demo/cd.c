/* The demo's disc access: finds a file in the disc's root directory and
 * reads it through the CD-ROM drive (Setloc, ReadN, each sector moved by
 * DMA channel 3, Pause), polling the drive's interrupt flags with its line
 * masked; and starts a CD-DA track, mixed into the SPU's output.  Used at
 * start, before the game's interrupts are enabled. */
#include "game.h"

#define CD_INDEX REG8(0xBF801800)
#define CD_REG1  REG8(0xBF801801)
#define CD_REG2  REG8(0xBF801802)
#define CD_REG3  REG8(0xBF801803)
#define CD_POLLS 4000000u

enum { CD_GETSTAT = 0x01, CD_SETLOC = 0x02, CD_PLAY = 0x03, CD_READN = 0x06, CD_PAUSE = 0x09, CD_DEMUTE = 0x0C,
       CD_SETMODE = 0x0E };

static u8 s_answer[16];
static u8 s_sector[2048] __attribute__((aligned(4)));

/* The next interrupt's kind (0: none came), its answer in s_answer; acknowledged. */
static u32 cd_wait(void)
{
    CD_INDEX = 1;
    for (u32 n = 0; n < CD_POLLS; n++) {
        u32 kind = CD_REG3 & 7;
        if (!kind)
            continue;
        for (u32 i = 0; i < 16 && (CD_INDEX & 0x20); i++)
            s_answer[i] = CD_REG1;
        CD_INDEX = 1;
        CD_REG3 = 0x5F;
        return kind;
    }
    return 0;
}

/* A command's first answer (data-ready interrupts of a running read passed over). */
static u32 cd_command(u32 command, const u8 *params, u32 count)
{
    CD_INDEX = 0;
    for (u32 i = 0; i < count; i++)
        CD_REG2 = params[i];
    CD_REG1 = (u8)command;
    u32 kind;
    while ((kind = cd_wait()) == 1)
        ;
    return kind;
}

static u8 bcd(u32 v) { return (u8)((v / 10) << 4 | v % 10); }

/* Reads count sectors from lba into dst (whole sectors). */
static int cd_read(u32 lba, u32 count, u8 *dst)
{
    u32 a = lba + 150;
    u8 loc[3] = {bcd(a / 4500), bcd(a / 75 % 60), bcd(a % 75)};
    if (cd_command(CD_SETLOC, loc, 3) != 3 || cd_command(CD_READN, 0, 0) != 3)
        return 0;
    int ok = 1;
    for (u32 i = 0; i < count && ok; i++) {
        if (cd_wait() != 1) {
            ok = 0;
            break;
        }
        CD_INDEX = 0;
        CD_REG3 = 0x80;                         /* want data */
        MADR(3) = (u32)(dst + 2048 * i);
        BCR(3) = 0;
        CHCR(3) = 0x11000000;
        dma_wait(3);
        CD_INDEX = 0;
        CD_REG3 = 0;
        ok = !(CHCR(3) & CHCR_BUSY);
    }
    if (cd_command(CD_PAUSE, 0, 0) != 3 || cd_wait() != 2)
        ok = 0;
    return ok;
}

static u32 le32(const u8 *p) { return p[0] | p[1] << 8 | p[2] << 16 | (u32)p[3] << 24; }

int cd_load_file(const char *name, u8 *dst, u32 capacity, u32 *size)
{
    CD_INDEX = 1;
    if ((CD_REG3 & 0xE0) != 0xE0)
        return -1;                              /* no drive */
    CD_REG3 = 0x5F;
    if (cd_command(CD_GETSTAT, 0, 0) != 3 || (s_answer[0] & 0x10))
        return -1;                              /* no disc, or the lid open */
    const u8 mode = 0x80;                       /* double speed, 2,048-byte sectors */
    if (cd_command(CD_SETMODE, &mode, 1) != 3)
        return -1;
    DPCR |= 0x8000;
    if (!cd_read(16, 1, s_sector) || s_sector[0] != 1 || s_sector[1] != 'C')
        return -1;
    if (!cd_read(le32(s_sector + 156 + 2), 1, s_sector))
        return -1;
    u32 len = 0;
    while (name[len])
        len++;
    for (u32 off = 0; off + 33 < 2048 && s_sector[off]; off += s_sector[off]) {
        const u8 *r = s_sector + off;
        u32 k = 0;
        while (k < r[32] && r[33 + k] != ';')
            k++;
        if (k != len)
            continue;
        u32 i = 0;
        while (i < k && r[33 + i] == (u8)name[i])
            i++;
        if (i != k)
            continue;
        u32 lba = le32(r + 2), bytes = le32(r + 10);
        u32 sectors = (bytes + 2047) / 2048;
        if (sectors * 2048 > capacity)
            return -1;
        *size = bytes;
        return cd_read(lba, sectors, dst) ? 0 : -1;
    }
    return -1;
}

/* Acknowledges an interrupt the drive raised while the game plays (the
 * track's data-end after CD-DA): once a frame, as a game's CD handler does. */
void cd_service(void)
{
    CD_INDEX = 1;
    if (!(CD_REG3 & 7))
        return;
    for (u32 i = 0; i < 16 && (CD_INDEX & 0x20); i++)
        s_answer[i] = CD_REG1;
    CD_INDEX = 1;
    CD_REG3 = 0x5F;
}

int cd_play_track(u32 track)
{
    /* Volume matrix: left to left, right to right, then apply. */
    CD_INDEX = 2;
    CD_REG2 = 0x80;
    CD_REG3 = 0x00;
    CD_INDEX = 3;
    CD_REG1 = 0x80;
    CD_REG2 = 0x00;
    CD_REG3 = 0x20;
    const u8 mode = 0x81;                       /* double speed, CD-DA allowed */
    const u8 t = bcd(track);
    if (cd_command(CD_SETMODE, &mode, 1) != 3 || cd_command(CD_DEMUTE, 0, 0) != 3)
        return -1;
    return cd_command(CD_PLAY, &t, 1) == 3 ? 0 : -1;
}
