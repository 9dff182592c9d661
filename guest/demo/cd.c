/* The demo's disc access: finds a file in the disc's root directory and
 * reads it through the CD-ROM drive (Setloc, ReadN, each sector moved by
 * DMA channel 3, Pause), polling the drive's interrupt flags with its line
 * masked; starts a CD-DA track, mixed into the SPU's output; and streams
 * one channel of the interleaved XA music file (Setfilter, Setmode, ReadS)
 * whose end of file pauses the drive and brings the CD-DA track back.
 * Files are read at start; the XA stream is driven once a frame. */
#include "game.h"

#define CD_INDEX REG8(0xBF801800)
#define CD_REG1  REG8(0xBF801801)
#define CD_REG2  REG8(0xBF801802)
#define CD_REG3  REG8(0xBF801803)
#define CD_POLLS 4000000u

enum { CD_GETSTAT = 0x01, CD_SETLOC = 0x02, CD_PLAY = 0x03, CD_READN = 0x06, CD_PAUSE = 0x09, CD_DEMUTE = 0x0C,
       CD_SETFILTER = 0x0D, CD_SETMODE = 0x0E, CD_READS = 0x1B };

/* Setmode bits. */
enum { MODE_CDDA = 0x01, MODE_AUTOPAUSE = 0x02, MODE_XA_FILTER = 0x08, MODE_WHOLE_SECTOR = 0x20,
       MODE_XA_ADPCM = 0x40, MODE_DOUBLE_SPEED = 0x80 };

/* The XA music: double speed (its 1/8 interleave is laid out for 150
 * sectors a second), XA-ADPCM to the SPU, only the chosen channel
 * (filter), 2,340-byte sectors as XA Form 2 sectors are read, and
 * autopause at the channel's end of file. */
#define XA_MODE (MODE_DOUBLE_SPEED | MODE_XA_ADPCM | MODE_WHOLE_SECTOR | MODE_XA_FILTER | MODE_AUTOPAUSE)

static struct {
    u8 answer[16];
    u32 root_lba;        /* root directory's sector, 0: not read yet */
    u32 xa_lba;          /* the XA music file's first sector, 0: none */
    u32 xa_state;        /* DEMO_XA_* */
    u32 resume_track;    /* CD-DA track to play once the stream ended, 0: none */
} s_cd;
static u8 s_sector[2048] __attribute__((aligned(4)));
static u8 s_root[2048] __attribute__((aligned(4)));

/* The next interrupt's kind (0: none came), its answer in s_cd.answer; acknowledged. */
static u32 cd_wait(void)
{
    CD_INDEX = 1;
    for (u32 n = 0; n < CD_POLLS; n++) {
        u32 kind = CD_REG3 & 7;
        if (!kind)
            continue;
        for (u32 i = 0; i < 16 && (CD_INDEX & 0x20); i++)
            s_cd.answer[i] = CD_REG1;
        CD_INDEX = 1;
        CD_REG3 = 0x5F;
        return kind;
    }
    return 0;
}

/* A command's first answer.  The drive's own events that may come first
 * are passed over: data-ready of a running read, data end of a track or of
 * an XA file. */
static u32 cd_command(u32 command, const u8 *params, u32 count)
{
    CD_INDEX = 0;
    for (u32 i = 0; i < count; i++)
        CD_REG2 = params[i];
    CD_REG1 = (u8)command;
    u32 kind;
    while ((kind = cd_wait()) == 1 || kind == 4)
        ;
    return kind;
}

static u8 bcd(u32 v) { return (u8)((v / 10) << 4 | v % 10); }

static int cd_setloc(u32 lba)
{
    u32 a = lba + 150;
    u8 loc[3] = {bcd(a / 4500), bcd(a / 75 % 60), bcd(a % 75)};
    return cd_command(CD_SETLOC, loc, 3) == 3;
}

/* Reads count sectors from lba into dst (whole sectors). */
static int cd_read(u32 lba, u32 count, u8 *dst)
{
    if (!cd_setloc(lba) || cd_command(CD_READN, 0, 0) != 3)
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

/* The extent of a file of the root directory (read once, then kept). */
static int cd_find_file(const char *name, u32 *lba, u32 *bytes)
{
    if (!s_cd.root_lba) {
        if (!cd_read(16, 1, s_sector) || s_sector[0] != 1 || s_sector[1] != 'C')
            return -1;
        u32 root = le32(s_sector + 156 + 2);
        if (!root || !cd_read(root, 1, s_root))
            return -1;
        s_cd.root_lba = root;
    }
    u32 len = 0;
    while (name[len])
        len++;
    for (u32 off = 0; off + 33 < 2048 && s_root[off]; off += s_root[off]) {
        const u8 *r = s_root + off;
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
        *lba = le32(r + 2);
        *bytes = le32(r + 10);
        return 0;
    }
    return -1;
}

int cd_load_file(const char *name, u8 *dst, u32 capacity, u32 *size)
{
    CD_INDEX = 1;
    if ((CD_REG3 & 0xE0) != 0xE0)
        return -1;                              /* no drive */
    CD_REG3 = 0x5F;
    if (cd_command(CD_GETSTAT, 0, 0) != 3 || (s_cd.answer[0] & 0x10))
        return -1;                              /* no disc, or the lid open */
    const u8 mode = MODE_DOUBLE_SPEED;          /* 2,048-byte sectors */
    if (cd_command(CD_SETMODE, &mode, 1) != 3)
        return -1;
    DPCR |= 0x8000;
    u32 lba, bytes;
    if (cd_find_file(name, &lba, &bytes) != 0)
        return -1;
    u32 sectors = (bytes + 2047) / 2048;
    if (sectors * 2048 > capacity)
        return -1;
    *size = bytes;
    return cd_read(lba, sectors, dst) ? 0 : -1;
}

int cd_xa_locate(const char *name)
{
    u32 lba, bytes;
    if (cd_find_file(name, &lba, &bytes) != 0 || !lba)
        return -1;
    s_cd.xa_lba = lba;
    return 0;
}

static void xa_state(u32 state)
{
    s_cd.xa_state = state;
    STATUS[DS_XA_STATE] = state;
}

int cd_xa_play(u32 channel, u32 resume_track)
{
    if (!s_cd.xa_lba || s_cd.xa_state == DEMO_XA_STREAMING || s_cd.xa_state == DEMO_XA_PAUSING)
        return -1;
    const u8 filter[2] = {DEMO_XA_FILE, (u8)channel};
    const u8 mode = XA_MODE;
    if (cd_command(CD_SETFILTER, filter, 2) != 3 || cd_command(CD_SETMODE, &mode, 1) != 3 ||
        !cd_setloc(s_cd.xa_lba) || cd_command(CD_READS, 0, 0) != 3)
        return -1;
    s_cd.resume_track = resume_track;
    STATUS[DS_XA_STREAMS]++;
    xa_state(DEMO_XA_STREAMING);
    return 0;
}

/* Pause, then wait (in cd_service) for its second answer. */
static void xa_pause(void)
{
    xa_state(cd_command(CD_PAUSE, 0, 0) == 3 ? DEMO_XA_PAUSING : DEMO_XA_IDLE);
}

void cd_xa_stop(void)
{
    if (s_cd.xa_state != DEMO_XA_STREAMING)
        return;
    s_cd.resume_track = 0;
    xa_pause();
}

/* Takes an interrupt the drive raised while the game plays, once a frame
 * as a game's CD handler does, and moves the XA music on: the channel's end
 * of file (INT4; autopause has stopped the read) pauses the drive, Pause's
 * second answer (INT2) brings the CD-DA track back.  Others (the track's
 * data end after CD-DA) are acknowledged. */
void cd_service(u32 frame)
{
    CD_INDEX = 1;
    u32 kind = CD_REG3 & 7;
    if (!kind)
        return;
    for (u32 i = 0; i < 16 && (CD_INDEX & 0x20); i++)
        s_cd.answer[i] = CD_REG1;
    CD_INDEX = 1;
    CD_REG3 = 0x5F;
    if (s_cd.xa_state == DEMO_XA_STREAMING && kind == 4) {
        STATUS[DS_XA_END] = frame;
        xa_pause();
    } else if (s_cd.xa_state == DEMO_XA_PAUSING && kind == 2) {
        xa_state(s_cd.resume_track && cd_play_track(s_cd.resume_track) == 0 ? DEMO_XA_RESUMED : DEMO_XA_IDLE);
    } else if ((s_cd.xa_state == DEMO_XA_STREAMING || s_cd.xa_state == DEMO_XA_PAUSING) && kind == 5) {
        xa_state(DEMO_XA_IDLE);                 /* the drive gave up */
    }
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
    const u8 mode = MODE_DOUBLE_SPEED | MODE_CDDA;
    const u8 t = bcd(track);
    if (cd_command(CD_SETMODE, &mode, 1) != 3 || cd_command(CD_DEMUTE, 0, 0) != 3)
        return -1;
    return cd_command(CD_PLAY, &t, 1) == 3 ? 0 : -1;
}
