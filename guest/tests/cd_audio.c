/* CD audio: plays the XA stream of its disc (LBA CD_XA_LBA, two interleaved
 * channels, file 1) with the filter on channel 1 and autopause, polling the
 * drive's interrupt flag, until the channel's end of file answers INT4;
 * then plays the CD-DA track 2 with position reports and autopause until
 * its end answers INT4. The SPU mixes the CD audio (CD volume at its top);
 * the host test hears both through the SPU's audio pump.
 * Mailbox results: 0 INT1s during the XA read, 1 INT4s during it, 2 the
 * status byte of the XA INT4, 3 the CD-DA INT1 reports, 4 the status byte
 * of the CD-DA INT4, 5..12 the first report's eight bytes, 13 the polls.
 * Checks: 0 every command's first answer was INT3, 1 the XA read ended with
 * INT4, 2 no INT1 during it, 3 Pause's second answer was INT2, 4 Play
 * answered status 0x82, 5 at least one CD-DA report, 6 the CD-DA INT4
 * came, 7 its status had the playing bit clear. Check count:
 * MB_CHECKS_CD_AUDIO. */
#include "mailbox.h"

typedef unsigned short u16;
typedef unsigned char u8;

#define CD_REG(r)  (*(volatile u8 *)(0xBF801800 + (r)))
#define SPU_REG(o) (*(volatile u16 *)(0xBF801C00 + (o)))
#define CD_XA_LBA  600
#define POLL_LIMIT 20000000u

static u32 polls;
static u8 answer[16];
static u32 answer_len;
static u32 first_answers_ok = 1;

static u8 bcd(u32 v) { return (u8)(((v / 10) << 4) | (v % 10)); }

static void cd_command(u32 command, const u8 *params, u32 count)
{
    CD_REG(0) = 0;
    for (u32 i = 0; i < count; i++)
        CD_REG(2) = params[i];
    CD_REG(1) = (u8)command;
}

/* Waits for the next interrupt flag, takes its answer and acknowledges it;
 * 0 when none came within the poll limit. */
static u32 cd_wait(void)
{
    CD_REG(0) = 1;
    u32 kind = 0;
    while (polls < POLL_LIMIT && (kind = CD_REG(3) & 7) == 0)
        polls++;
    answer_len = 0;
    while ((CD_REG(0) & 0x20) && answer_len < 16)
        answer[answer_len++] = CD_REG(1);
    CD_REG(0) = 1;
    CD_REG(3) = 0x1F;
    return kind;
}

static void cd_run(u32 command, const u8 *params, u32 count)
{
    cd_command(command, params, count);
    if (cd_wait() != 3)
        first_answers_ok = 0;
}

int main(void)
{
    u32 n = 0;
    mb_start(MB_ID_CD_AUDIO);

    SPU_REG(0x180) = 0x3FFF;  /* main volume */
    SPU_REG(0x182) = 0x3FFF;
    SPU_REG(0x1B0) = 0x7FFF;  /* CD volume */
    SPU_REG(0x1B2) = 0x7FFF;
    SPU_REG(0x1A4) = 0x7FFF;  /* an IRQ address nothing touches: guest time pumps audio */
    SPU_REG(0x1AA) = 0xC041;  /* SPU on, unmuted, IRQ enable, CD audio on */

    /* XA: file 1, channel 1, double speed, XA-ADPCM, filter, autopause. */
    const u8 filter[2] = {1, 1};
    cd_run(0x0D, filter, 2);
    const u8 mode_xa = 0xCA;
    cd_run(0x0E, &mode_xa, 1);
    const u32 x = CD_XA_LBA + 150;
    const u8 loc[3] = {bcd(x / 4500), bcd(x / 75 % 60), bcd(x % 75)};
    cd_run(0x02, loc, 3);
    cd_run(0x1B, 0, 0);
    u32 int1 = 0, int4 = 0, kind;
    while ((kind = cd_wait()) != 0) {
        if (kind == 1)
            int1++;
        if (kind == 4) {
            int4++;
            mb_result(2, answer[0]);
            break;
        }
        if (kind == 5)
            break;
    }
    mb_result(0, int1);
    mb_result(1, int4);
    cd_run(0x09, 0, 0);
    const u32 pause_done = cd_wait();

    /* CD-DA: track 2 with reports and autopause. */
    const u8 mode_da = 0x06;
    cd_run(0x0E, &mode_da, 1);
    const u8 track = 0x02;
    cd_command(0x03, &track, 1);
    const u32 play_kind = cd_wait();
    const u32 play_status = answer[0];
    u32 reports = 0, end_status = 0xFFFF;
    while ((kind = cd_wait()) != 0) {
        if (kind == 1) {
            if (reports == 0)
                for (u32 i = 0; i < 8; i++)
                    mb_result(5 + i, answer[i]);
            reports++;
        } else if (kind == 4) {
            end_status = answer[0];
            break;
        } else {
            break;
        }
    }
    mb_result(3, reports);
    mb_result(4, end_status);
    mb_result(13, polls);

    mb_check(n++, first_answers_ok);
    mb_check(n++, int4 == 1);
    mb_check(n++, int1 == 0);
    mb_check(n++, pause_done == 2);
    mb_check(n++, play_kind == 3 && play_status == 0x82);
    mb_check(n++, reports >= 1);
    mb_check(n++, end_status != 0xFFFF);
    mb_check(n++, (end_status & 0x80) == 0);
    mb_done(n, MB_CHECKS_CD_AUDIO);
    return 0;
}
