/* Hardware registers, kernel calls and small helpers the demo's files share. */
#ifndef GUEST_DEMO_HW_H
#define GUEST_DEMO_HW_H

#include "kernel.h"

typedef unsigned char u8;
typedef unsigned short u16;
typedef signed short s16;
typedef int s32;

#define REG32(a) (*(volatile u32 *)(a))
#define REG16(a) (*(volatile u16 *)(a))
#define REG8(a)  (*(volatile u8 *)(a))

#define GP0       REG32(0xBF801810)
#define GP1       REG32(0xBF801814)
#define GPUSTAT   REG32(0xBF801814)
#define MDEC_DATA REG32(0xBF801820)
#define MDEC_CTRL REG32(0xBF801824)
#define MADR(c)   REG32(0xBF801080 + 16 * (c))
#define BCR(c)    REG32(0xBF801084 + 16 * (c))
#define CHCR(c)   REG32(0xBF801088 + 16 * (c))
#define DPCR      REG32(0xBF8010F0)
#define DICR      REG32(0xBF8010F4)
#define T2_MODE   REG32(0xBF801124)
#define T2_TARGET REG32(0xBF801128)
#define SPU(off)  REG16(0xBF801C00 + (off))

#define IRQ_VBLANK 0x01u
#define IRQ_TIMER2 0x40u
#define IRQ_SIO    0x80u
#define CHCR_BUSY  (1u << 24)

/* A vertex or a normal as the GTE loads it. */
typedef struct {
    s16 x, y, z, pad;
} vtx;

void gte_enable(void);
void gte_set_screen(s32 ofx, s32 ofy, s32 h);
void gte_set_transform(const s16 m[9], const s32 t[3]);
void gte_set_light(const s16 l[9], const s16 c[9], const s32 bk[3]);
s32 gte_triangle(const vtx *a, const vtx *b, const vtx *c, u32 out[4]);
u32 gte_point(const vtx *v, u32 *sz);
u32 gte_light(const vtx *normal, u32 rgbc);

/* Polls CHCR of channel c until it is idle (bounded). */
static inline void dma_wait(u32 c)
{
    for (u32 i = 0; i < 2000000 && (CHCR(c) & CHCR_BUSY); i++)
        ;
}

#endif
