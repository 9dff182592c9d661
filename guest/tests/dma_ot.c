/* DMA: draws the scene of dma_scene.h by CPU stores to GP0 and reads its
 * VRAM region back (GP0 0xC0) into CPU_COPY; clears the region; clears an
 * ordering table with DMA channel 6, links the scene's commands into it as
 * packets (two of them sharing one slot, empty slots between) and sends it
 * with DMA channel 2 in linked-list mode; reads the region back into
 * DMA_COPY and compares. Interrupt line 3 is left masked: the program polls.
 * Mailbox results: 0 words differing between the two copies, 1 DICR after
 * the ordering-table clear, 2 DICR after the list, 3 MADR 2 after the list,
 * 4 I_STAT after the list, 5 polls the list took.
 * Checks: 0 channel 6 done; 1 ordering-table end marker; 2 every other entry
 * points at the one below; 3 channel-6 flag in DICR; 4 channel 2 done;
 * 5 MADR 2 holds the end marker; 6 channel-2 flag and DICR bit 31; 7 I_STAT
 * bit 3; 8 flags and bit 31 clear after acknowledging; 9 the copies agree;
 * 10 the scene drew its background. Check count: MB_CHECKS_DMA_OT. */
#include "dma_scene.h"
#include "mailbox.h"

#define REG(a)  (*(volatile u32 *)(a))
#define GP0     REG(0xBF801810)
#define GPUREAD REG(0xBF801810)
#define GP1     REG(0xBF801814)
#define GPUSTAT REG(0xBF801814)
#define I_STAT  REG(0xBF801070)
#define MADR(c) REG(0xBF801080 + 16 * (c))
#define BCR(c)  REG(0xBF801084 + 16 * (c))
#define CHCR(c) REG(0xBF801088 + 16 * (c))
#define DPCR    REG(0xBF8010F0)
#define DICR    REG(0xBF8010F4)

#define STAT_VRAM_READY (1u << 27)
#define CHCR_BUSY       (1u << 24)
#define OT_LEN          (2 * DMA_SCENE_COMMANDS + 1)
#define POLL_LIMIT      100000u

#define CPU_COPY ((volatile u32 *)0x80120000)
#define DMA_COPY ((volatile u32 *)0x80121000)
#define OT       ((volatile u32 *)0x80122000)
#define PACKETS  ((volatile u32 *)0x80123000)

/* Each copy and the ordering table have 4 KiB; packets have up to 0x80130000. */
_Static_assert(DMA_SCENE_REGION_WORDS <= 1024, "scene region larger than its copy buffers");
_Static_assert(OT_LEN <= 1024, "ordering table larger than its buffer");
_Static_assert(DMA_SCENE_WORD_COUNT + DMA_SCENE_COMMANDS <= 0x4000, "packets larger than their buffer");
_Static_assert(DMA_SCENE_COMMANDS >= 8, "commands 6 and 7 share a slot");

static const u32 scene_words[DMA_SCENE_WORD_COUNT] = DMA_SCENE_WORDS;
static const u32 scene_lengths[DMA_SCENE_COMMANDS] = DMA_SCENE_LENGTHS;

static void read_region(volatile u32 *out)
{
    GP0 = 0xC0000000;
    GP0 = (DMA_SCENE_Y << 16) | DMA_SCENE_X;
    GP0 = (DMA_SCENE_H << 16) | DMA_SCENE_W;
    for (u32 i = 0; i < POLL_LIMIT && !(GPUSTAT & STAT_VRAM_READY); i++)
        ;
    for (u32 w = 0; w < DMA_SCENE_REGION_WORDS; w++)
        out[w] = GPUREAD;
}

/* Polls CHCR of channel c until its busy bit clears; returns the polls or
 * POLL_LIMIT. */
static u32 wait_channel(u32 c)
{
    u32 n = 0;
    while (n < POLL_LIMIT && (CHCR(c) & CHCR_BUSY))
        n++;
    return n;
}

/* Ordering-table slot of command k: the walk goes from the top slot down,
 * so earlier commands sit higher; commands 6 and 7 share a slot. */
static u32 slot_of(u32 k)
{
    if (k == 7)
        k = 6;
    return OT_LEN - 2 - 2 * k;
}

int main(void)
{
    u32 n = 0;
    mb_start(MB_ID_DMA_OT);

    /* The scene by CPU stores. */
    GP1 = 0x00000000;
    for (u32 i = 0; i < DMA_SCENE_WORD_COUNT; i++)
        GP0 = scene_words[i];
    read_region(CPU_COPY);

    /* Clear the region, then start the GPU from the same state. */
    GP0 = 0x02FFFFFF;
    GP0 = (DMA_SCENE_Y << 16) | DMA_SCENE_X;
    GP0 = (DMA_SCENE_H << 16) | DMA_SCENE_W;
    GP1 = 0x00000000;
    GP1 = 0x04000002;                          /* DMA direction: to GP0 */

    DPCR |= 0x08000800;                        /* channels 2 and 6 */
    DICR = 0x00C40000;                         /* flags of 2 and 6, master enable */

    /* Ordering-table clear. */
    MADR(6) = (u32)&OT[OT_LEN - 1];
    BCR(6) = OT_LEN;
    CHCR(6) = 0x11000002;
    mb_check(n++, wait_channel(6) < POLL_LIMIT);
    mb_check(n++, OT[0] == 0x00FFFFFF);
    u32 chain_ok = 1;
    for (u32 i = 1; i < OT_LEN; i++)
        chain_ok &= OT[i] == (((u32)&OT[i - 1]) & 0x00FFFFFF);
    mb_check(n++, chain_ok);
    u32 dicr = DICR;
    mb_result(1, dicr);
    mb_check(n++, (dicr & (1u << 30)) != 0);
    DICR = 0x40C40000;                         /* acknowledge channel 6 */
    I_STAT = ~8u;

    /* Link the commands into the table, last first, as packets. */
    volatile u32 *packet = PACKETS;
    u32 offsets[DMA_SCENE_COMMANDS];
    u32 off = 0;
    for (u32 k = 0; k < DMA_SCENE_COMMANDS; k++) {
        offsets[k] = off;
        off += scene_lengths[k];
    }
    for (u32 k = DMA_SCENE_COMMANDS; k-- > 0;) {
        u32 z = slot_of(k);
        u32 len = scene_lengths[k];
        packet[0] = (len << 24) | (OT[z] & 0x00FFFFFF);
        for (u32 i = 0; i < len; i++)
            packet[1 + i] = scene_words[offsets[k] + i];
        OT[z] = (u32)packet & 0x00FFFFFF;
        packet += 1 + len;
    }

    /* Send the list, from the top slot down. */
    MADR(2) = (u32)&OT[OT_LEN - 1];
    BCR(2) = 0;
    CHCR(2) = 0x01000401;
    u32 polls = wait_channel(2);
    mb_result(5, polls);
    mb_check(n++, polls < POLL_LIMIT);
    u32 madr = MADR(2);
    mb_result(3, madr);
    mb_check(n++, madr == 0x00FFFFFF);
    dicr = DICR;
    mb_result(2, dicr);
    mb_check(n++, (dicr & (1u << 26)) && (dicr & 0x80000000u));
    u32 stat = I_STAT;
    mb_result(4, stat);
    mb_check(n++, (stat & 8u) != 0);
    DICR = 0x7FC40000;                         /* acknowledge every flag */
    I_STAT = ~8u;
    dicr = DICR;
    mb_check(n++, (dicr & 0xFF000000u) == 0);

    read_region(DMA_COPY);
    u32 differing = 0;
    for (u32 w = 0; w < DMA_SCENE_REGION_WORDS; w++)
        differing += CPU_COPY[w] != DMA_COPY[w];
    mb_result(0, differing);
    mb_check(n++, differing == 0);
    /* 0x604020 in 15 bits (BGR 5:5:5), two pixels. */
    mb_check(n++, CPU_COPY[0] == 0x31043104u);
    mb_done(n, MB_CHECKS_DMA_OT);
    return 0;
}
