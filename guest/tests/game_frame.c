/* A game-like workload for throughput figures: a frame loop paced by the
 * vertical blank with root counter 2 interrupting as well (both through the
 * test BIOS's priority chain), object updates that walk structs with byte,
 * half and word loads, handlers called through JALR tables three calls
 * deep (top, middle, leaf), GTE perspective transforms linking the objects
 * into an ordering table in the scratchpad, memcpy/memset bursts,
 * fixed-point MULT and DIV, and a GPUSTAT poll with a GP0 write every few
 * hundred instructions. 240 leaf, 32 middle and 16 top handlers make more
 * than 64 KiB of code. The objects live in their own pages above the
 * program; built with GAME_DATA_IN_CODE (fewer of them) they sit in the
 * image, most of them in the first page of the handlers' code.
 * Mailbox results: 0 frames, 1 vblanks, 2 timer interrupts, 3 object
 * checksum, 4 ordering-table checksum, 5 GPUSTAT polls, 6 bad interrupt
 * entries. Check count: MB_CHECKS_GAME_FRAME. */
#include "kernel.h"
#include "mailbox.h"

#define FRAMES 6u
#define OBJECTS 448u
#define LEAVES 240u
#define MIDS 32u
#define TOPS 16u
#define OT_LEN 256u

#define T2_MODE   (*(volatile u32 *)0xBF801124)
#define T2_TARGET (*(volatile u32 *)0xBF801128)
#define T2_MODE_IRQ_REPEAT 0x258 /* reset and IRQ at target, repeat, system clock / 8 */
#define IRQ_VBLANK 0x01
#define IRQ_TIMER2 0x40
#define GP0     (*(volatile u32 *)0xBF801810)
#define GPUSTAT (*(volatile u32 *)0xBF801814)
#define OT ((volatile u32 *)0x1F800000) /* the scratchpad */

typedef unsigned short u16;
typedef unsigned char u8;

struct obj {
    int x, y, vx, vy; /* 24.8 fixed point */
    u32 acc;
    u32 link;
    u16 timer, kind;
    u8 type, flags, hp, pad;
    short sx, sy;
};

#ifdef GAME_DATA_IN_CODE
/* Placed by game_frame.ld right before the code; fewer of them, as the BIOS
 * image's 80 KiB slot for the program holds code and data. */
#undef OBJECTS
#define OBJECTS 64u
#define SHADOW 32u
#define GAME_DATA __attribute__((section(".text.game_data"), aligned(16)))
#define GAME_LATE
static struct obj s_objs[OBJECTS] GAME_DATA;
static struct obj s_shadow[SHADOW] GAME_DATA;
#else
/* A heap of their own above the program, as games allocate them. */
#define GAME_LATE
#define s_objs ((struct obj *)0x80060000)
#define SHADOW 64u
static struct obj s_shadow[SHADOW];
#endif
static volatile u32 s_vblanks, s_timers, s_bad, s_polls;
static u32 s_gp0_tick;

static u32 on_interrupt(void)
{
    u32 pending = I_STAT & I_MASK;
    if (pending & IRQ_VBLANK)
        s_vblanks++;
    if (pending & IRQ_TIMER2)
        s_timers++;
    if (!(pending & (IRQ_VBLANK | IRQ_TIMER2)))
        s_bad++;
    return 0;
}

static struct int_rp s_handler = {0, 0, on_interrupt, 0};

/* A GPUSTAT poll and a GP0 write (a draw-mode word) every eighth call. */
static void gpu_tick(u32 v)
{
    if ((++s_gp0_tick & 7) != 0)
        return;
    if (GPUSTAT & 0x04000000)
        s_polls++;
    GP0 = 0xE1000000u | (v & 0x7FF);
}

static void copy_words(u32 *dst, const u32 *src, u32 n)
{
    for (u32 i = 0; i < n; i++)
        dst[i] = src[i];
}

static void set_words(volatile u32 *dst, u32 value, u32 n)
{
    for (u32 i = 0; i < n; i++)
        dst[i] = value;
}

/* ---- leaves: per-object physics with fixed-point arithmetic -------------- */

/* 4.12 fixed-point damping factors. */
static const int k_damping[16] = {0xF00, 0xF10, 0xF20, 0xF30, 0xF40, 0xF50, 0xF60, 0xF70,
                                  0xF80, 0xF90, 0xFA0, 0xFB0, 0xFC0, 0xFD0, 0xFE0, 0xFF0};

#define LEAF(n)                                                                  \
    static __attribute__((noinline)) void leaf_##n(struct obj *o)               \
    {                                                                            \
        int x = o->x + o->vx, y = o->y + o->vy;                                  \
        int vy = o->vy + (int)((n) & 3) - 1;                                     \
        if ((u32)y > (240u << 8))                                                \
            vy = -vy;                                                            \
        o->vy = (int)(((long long)vy * k_damping[(n) & 15]) >> 12);              \
        if ((u32)x > (320u << 8))                                                \
            o->vx = -o->vx;                                                      \
        if ((n) % 8 == 0 && (o->timer & 31) == ((n) & 31))                       \
            o->hp = (u8)(o->hp + (u8)((u32)(x ^ y) / (u32)(o->kind | 1u)));      \
        o->x = x;                                                                \
        o->y = y;                                                                \
        o->timer++;                                                              \
        o->flags ^= (u8)(n);                                                     \
        o->acc = o->acc * 3u + (u32)x + (u32)(n);                                \
    }

#define R10(M, p) M(p##0) M(p##1) M(p##2) M(p##3) M(p##4) M(p##5) M(p##6) M(p##7) M(p##8) M(p##9)
#define LEAF_NUMBERS(M)                                                          \
    M(0) M(1) M(2) M(3) M(4) M(5) M(6) M(7) M(8) M(9)                            \
    R10(M, 1) R10(M, 2) R10(M, 3) R10(M, 4) R10(M, 5) R10(M, 6) R10(M, 7)        \
    R10(M, 8) R10(M, 9) R10(M, 10) R10(M, 11) R10(M, 12) R10(M, 13) R10(M, 14)   \
    R10(M, 15) R10(M, 16) R10(M, 17) R10(M, 18) R10(M, 19) R10(M, 20) R10(M, 21) \
    R10(M, 22) R10(M, 23)

LEAF_NUMBERS(LEAF)

#define LEAF_ENTRY(n) leaf_##n,
static void (*const k_leaves[LEAVES])(struct obj *) = {LEAF_NUMBERS(LEAF_ENTRY)};

/* ---- middles: three leaves each, through the leaf table ------------------ */

#define MID(n)                                                                   \
    static GAME_LATE __attribute__((noinline)) void mid_##n(struct obj *o)      \
    {                                                                            \
        u32 k = o->kind;                                                         \
        k_leaves[(k + (n) * 7u) % LEAVES](o);                                    \
        k_leaves[(k * 3u + (n)) % LEAVES](o);                                    \
        if (o->flags & 1)                                                        \
            k_leaves[(k + (n) * 11u + 5u) % LEAVES](o);                          \
        gpu_tick(o->acc);                                                        \
    }

#define MID_NUMBERS(M) M(0) M(1) M(2) M(3) M(4) M(5) M(6) M(7) M(8) M(9) R10(M, 1) R10(M, 2) M(30) M(31)
MID_NUMBERS(MID)
#define MID_ENTRY(n) mid_##n,
static void (*const k_mids[MIDS])(struct obj *) = {MID_NUMBERS(MID_ENTRY)};

/* ---- tops: a middle, then the GTE transform into the ordering table ------ */

/* Projects the object's position (z from its timer) and links the object
 * into the ordering-table slot of its depth. */
static GAME_LATE void project(struct obj *o, u32 index)
{
    u32 xy = ((u32)(o->y >> 8) << 16) | ((u32)(o->x >> 8) & 0xFFFFu);
    u32 z = 600u + (o->timer & 1023u);
    u32 sxy, sz;
    __asm__ volatile("mtc2 %2, $0\n\t"
                     "mtc2 %3, $1\n\t"
                     "nop\n\t"
                     "nop\n\t"
                     "cop2 0x0180001\n\t"
                     "mfc2 %0, $14\n\t"
                     "mfc2 %1, $19\n\t"
                     "nop"
                     : "=&r"(sxy), "=&r"(sz)
                     : "r"(xy), "r"(z)
                     : "memory");
    o->sx = (short)sxy;
    o->sy = (short)(sxy >> 16);
    u32 slot = (sz >> 4) & (OT_LEN - 1);
    o->link = OT[slot];
    OT[slot] = index;
}

#define TOP(n)                                                                   \
    static GAME_LATE __attribute__((noinline)) void top_##n(struct obj *o, u32 index) \
    {                                                                            \
        k_mids[(o->kind + (n)) % MIDS](o);                                       \
        project(o, index);                                                       \
    }

#define TOP_NUMBERS(M) M(0) M(1) M(2) M(3) M(4) M(5) M(6) M(7) M(8) M(9) M(10) M(11) M(12) M(13) M(14) M(15)
TOP_NUMBERS(TOP)
#define TOP_ENTRY(n) top_##n,
static void (*const k_tops[TOPS])(struct obj *, u32) = {TOP_NUMBERS(TOP_ENTRY)};

/* ---- set-up and the frame loop ------------------------------------------- */

static GAME_LATE void gte_setup(void)
{
    u32 sr;
    __asm__ volatile("mfc0 %0, $12\n\tnop" : "=r"(sr));
    sr |= 0x40000000u; /* COP2 usable */
    __asm__ volatile("mtc0 %0, $12\n\tnop\n\tnop" : : "r"(sr));
    /* Identity rotation, no translation, screen centre and projection distance. */
    __asm__ volatile("ctc2 %0, $0\n\t"
                     "ctc2 $zero, $1\n\t"
                     "ctc2 %0, $2\n\t"
                     "ctc2 $zero, $3\n\t"
                     "ctc2 %0, $4\n\t"
                     "ctc2 $zero, $5\n\t"
                     "ctc2 $zero, $6\n\t"
                     "ctc2 $zero, $7\n\t"
                     "ctc2 %1, $24\n\t"
                     "ctc2 %2, $25\n\t"
                     "ctc2 %3, $26\n\t"
                     "nop"
                     :
                     : "r"(0x1000u), "r"(160u << 16), "r"(120u << 16), "r"(256u));
}

static GAME_LATE void objects_init(void)
{
    for (u32 i = 0; i < OBJECTS; i++) {
        struct obj *o = &s_objs[i];
        o->x = (int)((i * 37u % 320u) << 8);
        o->y = (int)((i * 53u % 240u) << 8);
        o->vx = (int)(i % 7u) * 64 - 192;
        o->vy = (int)(i % 5u) * 64 - 128;
        o->kind = (u16)(i * 13u);
        o->type = (u8)(i * 5u);
        o->flags = (u8)i;
        o->hp = 100;
    }
}

GAME_LATE int main(void)
{
    u32 n = 0;
    mb_start(MB_ID_GAME_FRAME);
    gte_setup();
    objects_init();

    EnterCriticalSection();
    SysEnqIntRP(0, &s_handler);
    T2_TARGET = 0x2000; /* every 0x10000 cycles */
    T2_MODE = T2_MODE_IRQ_REPEAT;
    I_STAT = ~(u32)(IRQ_VBLANK | IRQ_TIMER2);
    I_MASK = IRQ_VBLANK | IRQ_TIMER2;
    ExitCriticalSection();

    u32 frames = 0, ot_sum = 0;
    for (; frames < FRAMES; frames++) {
        u32 seen = s_vblanks;
        set_words(OT, 0xFFFFFFFFu, OT_LEN);
        for (u32 i = 0; i < OBJECTS; i++) {
            struct obj *o = &s_objs[i];
            k_tops[o->type % TOPS](o, i);
        }
        /* A burst: the first objects to a shadow copy and back. */
        copy_words((u32 *)s_shadow, (const u32 *)s_objs, sizeof s_shadow / 4);
        copy_words((u32 *)&s_objs[OBJECTS - SHADOW], (const u32 *)s_shadow, sizeof s_shadow / 4);
        for (u32 s = 0; s < OT_LEN; s++)
            ot_sum = (ot_sum << 3 | ot_sum >> 29) ^ OT[s];
        /* Wait for the next vertical blank, polling the GPU as games do. */
        for (u32 spin = 0; spin < 2000000 && s_vblanks == seen; spin++)
            if (GPUSTAT & 0x80000000u)
                s_polls++;
    }

    EnterCriticalSection();
    I_MASK = 0;
    SysDeqIntRP(0, &s_handler);
    ExitCriticalSection();

    u32 sum = 0;
    for (u32 i = 0; i < OBJECTS; i++)
        sum = (sum << 5 | sum >> 27) ^ s_objs[i].acc ^ s_objs[i].hp;
    mb_result(0, frames);
    mb_result(1, s_vblanks);
    mb_result(2, s_timers);
    mb_result(3, sum);
    mb_result(4, ot_sum);
    mb_result(5, s_polls);
    mb_result(6, s_bad);
    mb_check(n++, frames == FRAMES);
    mb_check(n++, s_vblanks >= FRAMES);
    mb_check(n++, s_timers > FRAMES);
    mb_check(n++, s_bad == 0);
    mb_done(n, MB_CHECKS_GAME_FRAME);
    return 0;
}
