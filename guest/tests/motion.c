/* Motion scene: the triangle of motion.h, projected by RTPT each frame with
 * TRX one step (1/8 pixel) further right, drawn twice through one
 * linked-list DMA after a fill of the screen, for MOTION_FRAMES frames. A
 * frame starts at a vertical blank (I_STAT bit 0, polled with interrupts
 * masked) and ends when the list is done; the host test looks at what was
 * drawn at the next vertical blank.
 * Mailbox results: 0 frames drawn, 1 the most polls a list took, 2 the GTE
 * FLAG of the last projection.
 * Checks: 0 every list finished; 1 no projection raised a GTE flag. Check
 * count: MB_CHECKS_MOTION. */
#include "mailbox.h"
#include "motion.h"

#define REG(a)  (*(volatile u32 *)(a))
#define GP0     REG(0xBF801810)
#define GP1     REG(0xBF801814)
#define I_STAT  REG(0xBF801070)
#define I_MASK  REG(0xBF801074)
#define MADR(c) REG(0xBF801080 + 16 * (c))
#define BCR(c)  REG(0xBF801084 + 16 * (c))
#define CHCR(c) REG(0xBF801088 + 16 * (c))
#define DPCR    REG(0xBF8010F0)

#define CHCR_BUSY  (1u << 24)
#define POLL_LIMIT 100000u
#define VERTEX(x, y) ((((u32)(y) & 0xFFFFu) << 16) | ((u32)(x) & 0xFFFFu))

void gte_enable(void);
void motion_gte_setup(const u32 *vertices);
u32 motion_project_swc2(u32 *vertex_words, u32 trx, u32 try_);
u32 motion_project_copy(u32 *vertex_words, u32 *buffer, u32 trx, u32 try_);

/* Model vertices in 1/8 pixels: the left edge is vertical, so the leftmost
 * drawn column is the first vertex's x. */
static const u32 k_vertices[6] = {
    VERTEX(0, 0), 0, VERTEX(8 * MOTION_W, 0), 0, VERTEX(0, 8 * MOTION_HEIGHT), 0,
};

static void wait_vblank(void)
{
    for (u32 i = 0; i < 10000000u && !(I_STAT & 1u); i++)
        ;
    I_STAT = ~1u;
}

int main(void)
{
    u32 n = 0;
    mb_start(MB_ID_MOTION);
    I_MASK = 0;
    gte_enable();
    motion_gte_setup(k_vertices);

    GP1 = 0x00000000;                          /* reset */
    GP1 = 0x08000001;                          /* 320 wide, NTSC, 15-bit */
    GP1 = 0x06000000 | (3168u << 12) | 608u;   /* horizontal range: 320 pixels */
    GP1 = 0x07000000 | (256u << 10) | 16u;     /* vertical range: 240 lines */
    GP1 = 0x03000000;                          /* display on */
    GP1 = 0x04000002;                          /* DMA to GP0 */
    GP0 = 0xE1000400;                          /* drawing to the display allowed */
    GP0 = 0xE3000000;                          /* area 0,0 .. 319,239 */
    GP0 = 0xE4000000 | (239u << 10) | 319u;
    GP0 = 0xE5000000;                          /* offset 0,0 */
    DPCR |= 0x00000800;                        /* channel 2 */

    volatile u32 *p = (volatile u32 *)MOTION_PACKETS;
    p[0] = (MOTION_FILL_WORDS << 24) | (MOTION_PACKET_A & 0x00FFFFFF);
    p[1] = 0x02000000;                         /* fill black */
    p[2] = 0;
    p[3] = (240u << 16) | 320u;
    volatile u32 *a = (volatile u32 *)MOTION_PACKET_A;
    a[0] = (MOTION_TRI_WORDS << 24) | (MOTION_PACKET_B & 0x00FFFFFF);
    a[1] = 0x20FFFFFF;                         /* flat white triangle */
    volatile u32 *b = (volatile u32 *)MOTION_PACKET_B;
    b[0] = (MOTION_TRI_WORDS << 24) | 0x00FFFFFF;
    b[1] = 0x20FFFFFF;

    u32 finished = 1, flags = 0, most_polls = 0, flag = 0;
    for (u32 frame = 0; frame < MOTION_FRAMES; frame++) {
        wait_vblank();
        flag = motion_project_swc2((u32 *)&a[2], frame, 8 * MOTION_A_Y);
        flags |= flag;
        flag = motion_project_copy((u32 *)&b[2], (u32 *)MOTION_BUFFER, frame, 8 * MOTION_B_Y);
        flags |= flag;
        MADR(2) = MOTION_PACKETS & 0x00FFFFFF;
        BCR(2) = 0;
        CHCR(2) = 0x01000401;                  /* linked list from RAM */
        u32 polls = 0;
        while (polls < POLL_LIMIT && (CHCR(2) & CHCR_BUSY))
            polls++;
        finished &= polls < POLL_LIMIT;
        if (polls > most_polls)
            most_polls = polls;
        mb_result(MOTION_RESULT_DRAWN, frame + 1);
    }
    wait_vblank();                             /* the last frame is seen too */

    mb_result(1, most_polls);
    mb_result(2, flag);
    mb_check(n++, finished);
    mb_check(n++, flags == 0);
    mb_done(n, MB_CHECKS_MOTION);
    return 0;
}
