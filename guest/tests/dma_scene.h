/* The scene the DMA program (dma_ot.c) draws twice, once by CPU stores to
 * GP0 and once through an ordering table sent by DMA channel 2; shared with
 * the host test, which expects these words at GP0 in this order both times.
 * DMA_SCENE_WORDS holds the commands back to back, DMA_SCENE_LENGTHS the
 * number of words of each; everything it draws lies inside the region
 * (DMA_SCENE_X, DMA_SCENE_Y, DMA_SCENE_W, DMA_SCENE_H) of VRAM. Only fills,
 * uploads and copies change VRAM until polygons are rasterised; the drawing
 * commands are there for their words. */
#ifndef GUEST_TESTS_DMA_SCENE_H
#define GUEST_TESTS_DMA_SCENE_H

#define DMA_SCENE_X 0
#define DMA_SCENE_Y 0
#define DMA_SCENE_W 64
#define DMA_SCENE_H 32
#define DMA_SCENE_REGION_WORDS (DMA_SCENE_W * DMA_SCENE_H / 2)

#define DMA_SCENE_COMMANDS 12
#define DMA_SCENE_WORD_COUNT 55

#define DMA_SCENE_LENGTHS { 3, 3, 19, 4, 1, 1, 1, 4, 3, 3, 8, 5 }

#define DMA_SCENE_WORDS { \
    /* background fill */ 0x02604020, 0x00000000, 0x00200040, \
    /* red fill */ 0x020000F0, 0x00040010, 0x00080010, \
    /* 8x4 upload */ \
    0xA0000000, 0x000A0028, 0x00040008, 0x52195A5A, 0x42934ADC, 0x73157B56, \
    0x638F6BC8, 0x10011842, 0x00BB08C4, 0x313D397E, 0x21B729F0, 0xD629DE6A, \
    0xC6A3CEEC, 0xF725FF66, 0xE45FEF98, 0x94D19C12, 0x854B8C94, 0xB5CDBD0E, \
    0x5A47AD80, \
    /* copy of the upload */ 0x80000000, 0x000A0028, 0x00140004, 0x00040008, \
    /* draw area top left */ 0xE3000000, \
    /* draw area bottom right */ 0xE4007C3F, \
    /* draw offset */ 0xE5000000, \
    /* flat triangle */ 0x2000FF00, 0x00020002, 0x0006001E, 0x001C000A, \
    /* flat rectangle */ 0x60FF00FF, 0x00140030, 0x0006000C, \
    /* line */ 0x40FFFFFF, 0x001F0000, 0x0010003F, \
    /* gouraud quad */ \
    0x380000FF, 0x00020022, 0x0000FF00, 0x0002002C, 0x00FF0000, 0x00080022, \
    0x00FFFFFF, 0x0008002C, \
    /* 2x2 upload */ 0xA0000000, 0x001C003C, 0x00020002, 0x7C1F03E0, 0x001F7FFF, \
}

#endif
