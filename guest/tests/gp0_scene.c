/* GP0 scene: a GP1 reset and a 320 x 240 display, then the scene of
 * gp0_scene.h stored word by word to GP0 (the host test records what the
 * GPU hands its renderer), then a VRAM-to-CPU read of the copied texture.
 * Mailbox results: 0 GPUSTAT after the scene, 1 copied words that match the
 * texture, 2 GPUSTAT after the read.
 * Checks: 0 GPUSTAT bits 0-10 hold the scene's drawing mode (page 5, 15-bit,
 * dither, drawing to the display); 1 every copied word matches the uploaded
 * texture; 2 no VRAM words pending after the read. Check count:
 * MB_CHECKS_GP0_SCENE. */
#include "gp0_scene.h"
#include "mailbox.h"

#define GP0     (*(volatile u32 *)0xBF801810)
#define GPUREAD (*(volatile u32 *)0xBF801810)
#define GP1     (*(volatile u32 *)0xBF801814)
#define GPUSTAT (*(volatile u32 *)0xBF801814)
#define STAT_VRAM_READY (1u << 27)

static const u32 scene[] = GP0_SCENE_WORDS;
static const u32 texture[GP0_SCENE_TEX_WORDS] = {
    GP0_SCENE_TEX_ROW(0), GP0_SCENE_TEX_ROW(1), GP0_SCENE_TEX_ROW(2), GP0_SCENE_TEX_ROW(3),
    GP0_SCENE_TEX_ROW(4), GP0_SCENE_TEX_ROW(5), GP0_SCENE_TEX_ROW(6), GP0_SCENE_TEX_ROW(7),
};

int main(void)
{
    u32 n = 0;
    mb_start(MB_ID_GP0_SCENE);

    GP1 = 0x00000000;                          /* reset */
    GP1 = 0x08000001;                          /* 320 wide, NTSC, 15-bit */
    GP1 = 0x06000000 | (3168u << 12) | 608u;   /* horizontal range: 320 pixels */
    GP1 = 0x07000000 | (256u << 10) | 16u;     /* vertical range: 240 lines */
    GP1 = 0x03000000;                          /* display on */

    for (u32 i = 0; i < sizeof scene / sizeof scene[0]; i++)
        GP0 = scene[i];

    u32 stat = GPUSTAT;
    mb_result(0, stat);
    mb_check(n++, (stat & 0x7FF) == 0x705);

    GP0 = 0xC0000000;                          /* VRAM to CPU: the copy */
    GP0 = (GP0_SCENE_COPY_Y << 16) | GP0_SCENE_TEX_X;
    GP0 = (GP0_SCENE_TEX_SIZE << 16) | GP0_SCENE_TEX_SIZE;
    u32 same = 0;
    for (u32 w = 0; w < GP0_SCENE_TEX_WORDS; w++)
        same += GPUREAD == texture[w];
    mb_result(1, same);
    mb_check(n++, same == GP0_SCENE_TEX_WORDS);

    stat = GPUSTAT;
    mb_result(2, stat);
    mb_check(n++, !(stat & STAT_VRAM_READY));
    mb_done(n, MB_CHECKS_GP0_SCENE);
    return 0;
}
