/* A small GPU scene as GP0 command words, shared by the guest programs that
 * draw it (gp0_scene.c stores the words to GP0 one by one) and the host
 * tests that check what the GPU made of it. It sets the drawing environment,
 * fills the screen, uploads an 8x8 texture and copies it, then draws Gouraud,
 * textured and Gouraud-textured polygons, a semi-transparent quad,
 * rectangles and sprites of every size, lines and polylines.
 * GP0_SCENE_WORDS is the whole stream; GP0_SCENE_PACKETS gives the word count
 * of each command in it, in order (an upload with its data, a polyline with
 * its terminator), for programs that send the commands as separate packets. */
#ifndef GUEST_TESTS_GP0_SCENE_H
#define GUEST_TESTS_GP0_SCENE_H

/* Screen and drawing area: 320 x 240 at VRAM (0, 0). */
#define GP0_SCENE_W 320
#define GP0_SCENE_H 240

/* The texture: 8 x 8 15-bit texels at VRAM (320, 0), texture page 5 in
 * 15-bit mode; the copy puts it again at (320, 8). Texel i is the i-th in
 * row order; none is 0 (transparent). */
#define GP0_SCENE_TEX_X 320
#define GP0_SCENE_TEX_Y 0
#define GP0_SCENE_COPY_Y 8
#define GP0_SCENE_TEX_SIZE 8
#define GP0_SCENE_TEX_WORDS 32
#define GP0_SCENE_TEXEL(i) ((((unsigned)(i) * 0x0C63u) + 0x0421u) & 0x7FFFu)
#define GP0_SCENE_TEX_WORD(w) (GP0_SCENE_TEXEL(2 * (w)) | GP0_SCENE_TEXEL(2 * (w) + 1) << 16)
#define GP0_SCENE_TEX_ROW(r)                                                        \
  GP0_SCENE_TEX_WORD(4 * (r)), GP0_SCENE_TEX_WORD(4 * (r) + 1),                     \
      GP0_SCENE_TEX_WORD(4 * (r) + 2), GP0_SCENE_TEX_WORD(4 * (r) + 3)

/* Texture-page argument of the scene's textured primitives: page x 5, 15-bit. */
#define GP0_SCENE_PAGE 0x105u

#define GP0_V(x, y) ((((unsigned)(y) & 0x7FFu) << 16) | ((unsigned)(x) & 0x7FFu))
#define GP0_UV(u, v) (((unsigned)(v) << 8) | (unsigned)(u))
#define GP0_PAGE_UV(u, v) ((GP0_SCENE_PAGE << 16) | GP0_UV(u, v))

#define GP0_SCENE_WORDS                                                             \
  {                                                                                 \
    /* drawing environment: page 5 15-bit with dither and display drawing,       \
       no texture window, area 0,0 .. 319,239, offset 0,0, no mask bits */         \
    0xE1000705u, 0xE2000000u, 0xE3000000u, 0xE4000000u | (239u << 10) | 319u,     \
        0xE5000000u, 0xE6000000u,                                                   \
        /* fill the screen */                                                       \
        0x02203040u, GP0_V(0, 0), (240u << 16) | 320u,                              \
        /* upload the texture, then copy it below itself */                         \
        0xA0000000u, GP0_V(GP0_SCENE_TEX_X, GP0_SCENE_TEX_Y), (8u << 16) | 8u,     \
        GP0_SCENE_TEX_ROW(0), GP0_SCENE_TEX_ROW(1), GP0_SCENE_TEX_ROW(2),           \
        GP0_SCENE_TEX_ROW(3), GP0_SCENE_TEX_ROW(4), GP0_SCENE_TEX_ROW(5),           \
        GP0_SCENE_TEX_ROW(6), GP0_SCENE_TEX_ROW(7),                                 \
        0x80000000u, GP0_V(GP0_SCENE_TEX_X, GP0_SCENE_TEX_Y),                      \
        GP0_V(GP0_SCENE_TEX_X, GP0_SCENE_COPY_Y), (8u << 16) | 8u,                  \
        /* Gouraud triangle */                                                      \
        0x300000FFu, GP0_V(20, 20), 0x0000FF00u, GP0_V(100, 20), 0x00FF0000u,      \
        GP0_V(60, 80),                                                              \
        /* Gouraud quad */                                                          \
        0x38808080u, GP0_V(120, 20), 0x0000FFFFu, GP0_V(200, 20), 0x00FFFF00u,     \
        GP0_V(120, 80), 0x00FF00FFu, GP0_V(200, 80),                                \
        /* textured triangle */                                                     \
        0x24808080u, GP0_V(220, 20), GP0_UV(0, 0), GP0_V(300, 20), GP0_PAGE_UV(7, 0), \
        GP0_V(220, 80), GP0_UV(0, 7),                                               \
        /* textured quad mapping the texture 1:1: drawn as a rectangle */           \
        0x2C808080u, GP0_V(20, 100), GP0_UV(0, 0), GP0_V(28, 100), GP0_PAGE_UV(8, 0), \
        GP0_V(20, 108), GP0_UV(0, 8), GP0_V(28, 108), GP0_UV(8, 8),                 \
        /* Gouraud textured triangle */                                             \
        0x34808080u, GP0_V(40, 100), GP0_UV(0, 0), 0x00404040u, GP0_V(100, 100),   \
        GP0_PAGE_UV(7, 0), 0x00C0C0C0u, GP0_V(40, 160), GP0_UV(0, 7),               \
        /* semi-transparent axis-aligned quad: one rectangle */                     \
        0x2A00FF00u, GP0_V(120, 100), GP0_V(140, 100), GP0_V(120, 120),             \
        GP0_V(140, 120),                                                            \
        /* rectangles and sprites */                                                \
        0x600000FFu, GP0_V(160, 100), (10u << 16) | 30u,                            \
        0x64808080u, GP0_V(200, 100), GP0_UV(0, 0), (8u << 16) | 8u,                \
        0x68FFFFFFu, GP0_V(210, 100),                                               \
        0x70FF0000u, GP0_V(220, 100),                                               \
        0x74808080u, GP0_V(230, 100), GP0_UV(0, 0),                                 \
        0x7800FFFFu, GP0_V(240, 100),                                               \
        0x7C808080u, GP0_V(260, 100), GP0_UV(0, 0),                                 \
        /* lines and polylines */                                                   \
        0x40FFFFFFu, GP0_V(20, 180), GP0_V(100, 200),                               \
        0x500000FFu, GP0_V(20, 200), 0x00FF0000u, GP0_V(100, 220),                  \
        0x4800FF00u, GP0_V(120, 180), GP0_V(160, 200), GP0_V(200, 180), 0x55555555u, \
        0x58FF0000u, GP0_V(220, 180), 0x0000FF00u, GP0_V(260, 200), 0x000000FFu,   \
        GP0_V(300, 180), 0x55555555u                                                \
  }

#define GP0_SCENE_PACKETS                                                           \
  { 1, 1, 1, 1, 1, 1, 3, 3 + GP0_SCENE_TEX_WORDS, 4, 6, 8, 7, 9, 9, 5, 3, 4, 2, 2, 3, 2, 3, \
    3, 4, 5, 7 }

#define GP0_SCENE_WORD_COUNT (98 + GP0_SCENE_TEX_WORDS)
#define GP0_SCENE_PACKET_COUNT 26

#endif
