/* Overlay loop: code loaded at run time by CD-ROM DMA, as a game loads its
 * overlays. At start the program reads its disc's ROUTINE.BIN (Setloc,
 * ReadN, each sector moved by DMA channel 3, the drive polled with its line
 * masked) to 0x80120000, above its own text, and then calls the routine
 * there OL_CALLS_PER_FRAME times each frame (a vertical blank, I_STAT bit 0
 * polled) with the same arguments. The host advances it through phases
 * written to the mailbox:
 *   OL_PHASE_CHANGE  one byte of the routine (its constant) changed by a
 *                    CPU store;
 *   OL_PHASE_RELOAD  the file read again by DMA over it;
 *   OL_PHASE_END     the checks, then the end of the program.
 * Mailbox results (OL_* in overlay_loop.h): the phase asked for, the phase
 * done, frames, the last frame's result, calls, loads, calls that gave
 * another result than the frame's first.
 * Checks: 0 the first load, 1 every later load, 2 no call disagreed within
 * a frame. Check count: MB_CHECKS_OVERLAY_LOOP. */
#include "mailbox.h"
#include "overlay_loop.h"

#define REG8(a)  (*(volatile unsigned char *)(a))
#define REG32(a) (*(volatile u32 *)(a))
#define I_STAT   REG32(0xBF801070)
#define I_MASK   REG32(0xBF801074)
#define MADR3    REG32(0xBF8010B0)
#define BCR3     REG32(0xBF8010B4)
#define CHCR3    REG32(0xBF8010B8)
#define DPCR     REG32(0xBF8010F0)
#define CD_INDEX REG8(0xBF801800)
#define CD_REG1  REG8(0xBF801801)
#define CD_REG2  REG8(0xBF801802)
#define CD_REG3  REG8(0xBF801803)

#define CHCR_BUSY (1u << 24)
#define POLLS     4000000u

enum { CD_GETSTAT = 0x01, CD_SETLOC = 0x02, CD_READN = 0x06, CD_PAUSE = 0x09, CD_SETMODE = 0x0E };

typedef u32 (*routine_fn)(u32, u32, const u32 *);

/* The drive's answers and the directory sector live apart from the
 * program's text: a store into a page of code makes its translation void. */
#define cd_answer  ((volatile unsigned char *)OL_BUFFER_ADDR)
#define dir_sector ((unsigned char *)OL_BUFFER_ADDR + 16)
static const u32 s_data = OL_DATA_WORD;

/* The next interrupt's kind (0: none came), acknowledged. */
static u32 cd_wait(void)
{
    CD_INDEX = 1;
    for (u32 n = 0; n < POLLS; n++) {
        u32 kind = CD_REG3 & 7;
        if (!kind)
            continue;
        for (u32 i = 0; i < 16 && (CD_INDEX & 0x20); i++)
            cd_answer[i] = CD_REG1;
        CD_INDEX = 1;
        CD_REG3 = 0x5F;
        return kind;
    }
    return 0;
}

/* A command's first answer, data-ready and data-end events passed over. */
static u32 cd_command(u32 command, const unsigned char *params, u32 count)
{
    CD_INDEX = 0;
    for (u32 i = 0; i < count; i++)
        CD_REG2 = params[i];
    CD_REG1 = (unsigned char)command;
    u32 kind;
    while ((kind = cd_wait()) == 1 || kind == 4)
        ;
    return kind;
}

static unsigned char bcd(u32 v) { return (unsigned char)((v / 10) << 4 | v % 10); }

/* One 2,048-byte sector at lba into dst by DMA channel 3. */
static int cd_read_sector(u32 lba, void *dst)
{
    u32 a = lba + 150;
    const unsigned char loc[3] = {bcd(a / 4500), bcd(a / 75 % 60), bcd(a % 75)};
    if (cd_command(CD_SETLOC, loc, 3) != 3 || cd_command(CD_READN, 0, 0) != 3 || cd_wait() != 1)
        return 0;
    CD_INDEX = 0;
    CD_REG3 = 0x80;                             /* want data */
    MADR3 = (u32)dst;
    BCR3 = 0;
    CHCR3 = 0x11000000;
    for (u32 n = 0; n < POLLS && (CHCR3 & CHCR_BUSY); n++)
        ;
    CD_INDEX = 0;
    CD_REG3 = 0;
    int ok = !(CHCR3 & CHCR_BUSY);
    if (cd_command(CD_PAUSE, 0, 0) != 3 || cd_wait() != 2)
        ok = 0;
    return ok;
}

static u32 le32(const unsigned char *p) { return p[0] | p[1] << 8 | p[2] << 16 | (u32)p[3] << 24; }

/* The first sector of ROUTINE.BIN (from the root directory) to the
 * routine's address. */
static int load_routine(void)
{
    static const char name[] = "ROUTINE.BIN";
    const u32 len = sizeof name - 1;
    CD_INDEX = 1;
    CD_REG3 = 0x5F;
    const unsigned char mode = 0x80;            /* double speed, 2,048-byte sectors */
    if (cd_command(CD_GETSTAT, 0, 0) != 3 || (cd_answer[0] & 0x10) || cd_command(CD_SETMODE, &mode, 1) != 3)
        return 0;
    DPCR |= 0x8000;
    if (!cd_read_sector(16, dir_sector) || dir_sector[0] != 1 || !cd_read_sector(le32(dir_sector + 158), dir_sector))
        return 0;
    for (u32 off = 0; off + 33 < 2048 && dir_sector[off]; off += dir_sector[off]) {
        const unsigned char *r = dir_sector + off;
        u32 i = 0;
        while (i < len && r[33 + i] == (unsigned char)name[i])
            i++;
        if (i == len && r[32] >= len && (r[32] == len || r[33 + len] == ';'))
            return cd_read_sector(le32(r + 2), (void *)OL_ROUTINE_ADDR);
    }
    return 0;
}

static void wait_vblank(void)
{
    for (u32 i = 0; i < 10000000u && !(I_STAT & 1u); i++)
        ;
    I_STAT = ~1u;
}

/* A register call the compiler cannot see through, as loaded code is reached. */
static u32 call_routine(void)
{
    routine_fn volatile f = (routine_fn)OL_ROUTINE_ADDR;
    return f(OL_ARG_A, OL_ARG_N, &s_data);
}

int main(void)
{
    u32 n = 0, loads_ok = 1;
    mb_start(MB_ID_OVERLAY_LOOP);
    I_MASK = 0;
    int first = load_routine();
    mb_check(n++, first);
    mb_result(OL_LOADS, first);
    mb_result(OL_DONE, OL_PHASE_RUN);
    u32 frames = 0, calls = 0, disagree = 0;
    while (first) {
        wait_vblank();
        u32 v = call_routine();
        for (u32 i = 1; i < OL_CALLS_PER_FRAME; i++)
            disagree += call_routine() != v;
        calls += OL_CALLS_PER_FRAME;
        mb_result(OL_FRAMES, ++frames);
        mb_result(OL_RESULT, v);
        mb_result(OL_CALLS, calls);
        mb_result(OL_DISAGREE, disagree);
        const u32 asked = MAILBOX[MB_RESULTS + OL_PHASE], done = MAILBOX[MB_RESULTS + OL_DONE];
        if (asked >= OL_PHASE_END)
            break;
        if (asked == OL_PHASE_CHANGE && done < OL_PHASE_CHANGE) {
            REG8(OL_ROUTINE_ADDR + OL_CONSTANT_OFFSET) = OL_CHANGED_CONSTANT;
            mb_result(OL_DONE, OL_PHASE_CHANGE);
        } else if (asked == OL_PHASE_RELOAD && done < OL_PHASE_RELOAD) {
            loads_ok &= load_routine();
            mb_result(OL_LOADS, MAILBOX[MB_RESULTS + OL_LOADS] + 1);
            mb_result(OL_DONE, OL_PHASE_RELOAD);
        }
    }
    mb_check(n++, loads_ok);
    mb_check(n++, disagree == 0);
    mb_done(n, MB_CHECKS_OVERLAY_LOOP);
    return 0;
}
