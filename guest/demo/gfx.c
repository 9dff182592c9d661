/* The demo's picture: a 3D scene transformed by the GTE (RTPT, NCLIP,
 * AVSZ3, NCCS lighting) into ordering tables sent to the GPU by DMA
 * channel 2 (textured floor, Gouraud-lit gem, lit textured cubes, the
 * player, semi-transparent sprites for the physics objects, lines), and a
 * 2D HUD drawn with a font texture uploaded at start.  Two display buffers:
 * one is shown while the other is drawn.
 *
 * VRAM: buffers at (0,0) and (0,256), 320x240; font page (4-bit) at
 * (640,0), its CLUT at (640,496); the clip frames (15-bit, 32x32) at
 * (704,0) and (736,0). */
#include "game.h"

/* ---- fixed-point sine: 4096 units a turn, values scaled by 4096 */
static s16 s_sin[1025];

static void sin_init(void)
{
    /* Bhaskara's approximation over the first quarter. */
    for (u32 t = 0; t <= 1024; t++) {
        u32 q = t * (2048 - t);
        s_sin[t] = (s16)(((q >> 4) * 16384) / ((5242880 - q) >> 4));
    }
    s_sin[1024] = 4096;
}

s32 isin(u32 a)
{
    a &= 4095;
    if (a < 1024)
        return s_sin[a];
    if (a < 2048)
        return s_sin[2048 - a];
    if (a < 3072)
        return -s_sin[a - 2048];
    return -s_sin[4096 - a];
}

s32 icos(u32 a) { return isin(a + 1024); }

/* ---- VRAM layout */
#define FONT_X     640
#define FONT_Y     0
#define CLUT_X     640
#define CLUT_Y     496
#define CLIP_X     704
#define TPAGE_FONT 10                 /* x 640, 4-bit */
#define TPAGE_CLIP (11 | 2 << 7)      /* x 704, 15-bit */
#define CLUT_WORD  ((CLUT_Y << 6) | (CLUT_X >> 4))
#define GLYPH_W    8
#define GLYPH_H    12
#define BALL_CELL  64                 /* the sprite cell after the glyphs */

/* ---- font: 3x5 glyphs drawn twice their size in 8x12 cells */
static const char s_glyph_chars[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ:-./";
static const char *const s_glyphs[] = {
    "###" "# #" "# #" "# #" "###", ".#." "##." ".#." ".#." "###", "###" "..#" "###" "#.." "###",
    "###" "..#" "###" "..#" "###", "#.#" "#.#" "###" "..#" "..#", "###" "#.." "###" "..#" "###",
    "###" "#.." "###" "#.#" "###", "###" "..#" "..#" "..#" "..#", "###" "#.#" "###" "#.#" "###",
    "###" "#.#" "###" "..#" "###", ".#." "#.#" "###" "#.#" "#.#", "##." "#.#" "##." "#.#" "##.",
    ".##" "#.." "#.." "#.." ".##", "##." "#.#" "#.#" "#.#" "##.", "###" "#.." "##." "#.." "###",
    "###" "#.." "##." "#.." "#..", ".##" "#.." "#.#" "#.#" ".##", "#.#" "#.#" "###" "#.#" "#.#",
    "###" ".#." ".#." ".#." "###", "..#" "..#" "..#" "#.#" ".#.", "#.#" "#.#" "##." "#.#" "#.#",
    "#.." "#.." "#.." "#.." "###", "#.#" "###" "###" "#.#" "#.#", "##." "#.#" "#.#" "#.#" "#.#",
    ".#." "#.#" "#.#" "#.#" ".#.", "##." "#.#" "##." "#.." "#..", ".#." "#.#" "#.#" "##." ".##",
    "##." "#.#" "##." "#.#" "#.#", ".##" "#.." ".#." "..#" "##.", "###" ".#." ".#." ".#." ".#.",
    "#.#" "#.#" "#.#" "#.#" "###", "#.#" "#.#" "#.#" "#.#" ".#.", "#.#" "#.#" "###" "###" "#.#",
    "#.#" "#.#" ".#." "#.#" "#.#", "#.#" "#.#" ".#." ".#." ".#.", "###" "..#" ".#." "#.." "###",
    "..." ".#." "..." ".#." "...", "..." "..." "###" "..." "...", "..." "..." "..." "..." ".#.",
    "..#" "..#" ".#." "#.." "#..",
};
_Static_assert(sizeof s_glyphs / sizeof s_glyphs[0] == sizeof s_glyph_chars - 1, "one glyph a character");

/* The font page: 16 cells a row, 4 bits a texel (0 clear, 1 text, 2 and 3
 * the sprite's semi-transparent shades). */
#define FONT_PAGE_W 128
#define FONT_PAGE_H 60
static u16 s_font[FONT_PAGE_W / 4 * FONT_PAGE_H];

static void texel(u32 x, u32 y, u32 c)
{
    u16 *h = &s_font[y * (FONT_PAGE_W / 4) + x / 4];
    *h = (u16)((*h & ~(0xF << (4 * (x & 3)))) | c << (4 * (x & 3)));
}

static u32 glyph_cell(char ch)
{
    for (u32 i = 0; s_glyph_chars[i]; i++)
        if (s_glyph_chars[i] == ch)
            return i;
    return 0xFF;
}

static void upload(u32 x, u32 y, u32 w, u32 h, const u16 *data)
{
    GP0 = 0xA0000000;
    GP0 = y << 16 | x;
    GP0 = h << 16 | w;
    for (u32 i = 0; i < w * h; i += 2)
        GP0 = data[i] | (u32)data[i + 1] << 16;
}

static void font_init(void)
{
    for (u32 g = 0; g < sizeof s_glyphs / sizeof s_glyphs[0]; g++) {
        u32 cx = (g % 16) * GLYPH_W, cy = (g / 16) * GLYPH_H;
        for (u32 r = 0; r < 5; r++)
            for (u32 c = 0; c < 3; c++)
                if (s_glyphs[g][r * 3 + c] == '#')
                    for (u32 d = 0; d < 4; d++)
                        texel(cx + 1 + 2 * c + (d & 1), cy + 1 + 2 * r + (d >> 1), 1);
    }
    /* The sprite: a disc with a brighter core. */
    u32 bx = (BALL_CELL % 16) * GLYPH_W, by = (BALL_CELL / 16) * GLYPH_H;
    for (s32 y = 0; y < 8; y++)
        for (s32 x = 0; x < 8; x++) {
            s32 dx = 2 * x - 7, dy = 2 * y - 7, d = dx * dx + dy * dy;
            if (d < 64)
                texel(bx + x, by + y, d < 20 ? 3 : 2);
        }
    upload(FONT_X, FONT_Y, FONT_PAGE_W / 4, FONT_PAGE_H, s_font);
    static const u16 clut[16] = {0x0000, 0x7FFF, 0x8000 | 0x01DF, 0x8000 | 0x3FFF};
    upload(CLUT_X, CLUT_Y, 16, 1, clut);
}

void gfx_upload_clip_frame(u32 f, const u32 *pixels)
{
    /* The decoder's output is four 16x16 macroblocks, two by two. */
    for (u32 m = 0; m < 4; m++) {
        GP0 = 0xA0000000;
        GP0 = (16 * (m / 2)) << 16 | (CLIP_X + 32 * f + 16 * (m % 2));
        GP0 = 16u << 16 | 16;
        for (u32 w = 0; w < 128; w++)
            GP0 = pixels[128 * m + w];
    }
}

/* ---- ordering tables and packets */
#define OT_LEN        1024
#define PACKET_WORDS  0x6000
#define OT_BUF(b)     ((u32 *)(0x80180000 + 0x1000 * (b)))
#define PACKET_BUF(b) ((u32 *)(0x80140000 + 0x20000 * (b)))

static u32 s_back;      /* buffer being drawn */
static u32 *s_ot;
static u32 *s_pk, *s_pk_end;

/* A packet of n words at slot z (clamped); null when the buffer is full. */
static u32 *prim(s32 z, u32 n)
{
    if (s_pk + n + 1 > s_pk_end)
        return 0;
    if (z < 0)
        z = 0;
    if (z >= OT_LEN)
        z = OT_LEN - 1;
    u32 *p = s_pk;
    p[0] = n << 24 | (s_ot[z] & 0x00FFFFFF);
    s_ot[z] = (u32)p & 0x00FFFFFF;
    s_pk += n + 1;
    return p + 1;
}

/* ---- transforms */
static s16 s_cam[9];

/* r = a * b, 4096 = 1. */
static void mat_mul(s16 r[9], const s16 a[9], const s16 b[9])
{
    for (u32 i = 0; i < 3; i++)
        for (u32 j = 0; j < 3; j++)
            r[3 * i + j] = (s16)((a[3 * i] * b[j] + a[3 * i + 1] * b[3 + j] + a[3 * i + 2] * b[6 + j]) >> 12);
}

static void rot_y(s16 m[9], u32 a)
{
    s32 c = icos(a), s = isin(a);
    s16 r[9] = {(s16)c, 0, (s16)s, 0, 4096, 0, (s16)-s, 0, (s16)c};
    for (u32 i = 0; i < 9; i++)
        m[i] = r[i];
}

static void rot_x(s16 m[9], u32 a)
{
    s32 c = icos(a), s = isin(a);
    s16 r[9] = {4096, 0, 0, 0, (s16)c, (s16)-s, 0, (s16)s, (s16)c};
    for (u32 i = 0; i < 9; i++)
        m[i] = r[i];
}

static s32 s_target_x, s_target_z;
#define CAM_DIST 1700

/* Model at world position (x, y, z) with rotation model (null: none). */
static void place(const s16 *model, s32 x, s32 y, s32 z)
{
    s16 m[9];
    if (model)
        mat_mul(m, s_cam, model);
    else
        for (u32 i = 0; i < 9; i++)
            m[i] = s_cam[i];
    x -= s_target_x;
    z -= s_target_z;
    s32 t[3];
    for (u32 i = 0; i < 3; i++)
        t[i] = (s_cam[3 * i] * x + s_cam[3 * i + 1] * y + s_cam[3 * i + 2] * z) >> 12;
    t[2] += CAM_DIST;
    gte_set_transform(m, t);
}

/* The GPU draws nothing wider than 1023 or taller than 511 pixels. */
static int on_screen(const u32 sxy[3])
{
    for (u32 i = 0; i < 3; i++) {
        s32 x = (s16)sxy[i], y = (s32)sxy[i] >> 16;
        if (x < -400 || x > 720 || y < -200 || y > 440)
            return 0;
    }
    return 1;
}

/* ---- scene */
#define FLOOR_N    8
#define FLOOR_STEP 256
#define FLOOR_Y    256
static vtx s_floor[(FLOOR_N + 1) * (FLOOR_N + 1)];

static const vtx s_gem_v[6] = {{0, -260, 0, 0}, {200, 0, 0, 0}, {0, 0, 200, 0},
                               {-200, 0, 0, 0}, {0, 0, -200, 0}, {0, 260, 0, 0}};
static const vtx s_gem_n[6] = {{0, -4096, 0, 0}, {4096, 0, 0, 0}, {0, 0, 4096, 0},
                               {-4096, 0, 0, 0}, {0, 0, -4096, 0}, {0, 4096, 0, 0}};
static const u8 s_gem_f[8][3] = {{0, 2, 1}, {0, 3, 2}, {0, 4, 3}, {0, 1, 4},
                                 {5, 1, 2}, {5, 2, 3}, {5, 3, 4}, {5, 4, 1}};

#define CUBE_S 90
static const vtx s_cube_v[8] = {
    {-CUBE_S, -CUBE_S, -CUBE_S, 0}, {CUBE_S, -CUBE_S, -CUBE_S, 0}, {CUBE_S, CUBE_S, -CUBE_S, 0},
    {-CUBE_S, CUBE_S, -CUBE_S, 0},  {-CUBE_S, -CUBE_S, CUBE_S, 0}, {CUBE_S, -CUBE_S, CUBE_S, 0},
    {CUBE_S, CUBE_S, CUBE_S, 0},    {-CUBE_S, CUBE_S, CUBE_S, 0}};
/* Faces as quads (corners in drawing order a b d c), with their normals. */
static const u8 s_cube_f[6][4] = {{0, 1, 3, 2}, {5, 4, 6, 7}, {4, 0, 7, 3},
                                  {1, 5, 2, 6}, {4, 5, 0, 1}, {3, 2, 7, 6}};
static const vtx s_cube_n[6] = {{0, 0, -4096, 0}, {0, 0, 4096, 0}, {-4096, 0, 0, 0},
                                {4096, 0, 0, 0},  {0, -4096, 0, 0}, {0, 4096, 0, 0}};
static const s32 s_cube_pos[4][2] = {{-600, -600}, {600, -600}, {600, 600}, {-600, 600}};

static void floor_draw(u32 frame)
{
    place(0, 0, 0, 0);
    for (u32 tz = 0; tz < FLOOR_N; tz++)
        for (u32 tx = 0; tx < FLOOR_N; tx++) {
            const vtx *a = &s_floor[tz * (FLOOR_N + 1) + tx];
            const vtx *b = a + 1, *c = a + FLOOR_N + 1, *d = c + 1;
            u32 u0 = ((tx + tz + (frame >> 5)) & 1) * 32;
            u32 s[4], s2[4];
            gte_triangle(a, b, c, s);
            gte_triangle(b, d, c, s2);
            if (!s[3] || !s2[3] || !on_screen(s) || !on_screen(s2))
                continue;
            u32 shade = ((tx ^ tz) & 1) ? 0x808080 : 0x606868;
            u32 *p = prim((s32)s[3] + 8, 7);
            if (p) {
                p[0] = 0x24000000 | shade;
                p[1] = s[0]; p[2] = CLUT_WORD << 16 | u0;
                p[3] = s[1]; p[4] = TPAGE_CLIP << 16 | (u0 + 31);
                p[5] = s[2]; p[6] = 31u << 8 | u0;
            }
            p = prim((s32)s2[3] + 8, 7);
            if (p) {
                p[0] = 0x24000000 | shade;
                p[1] = s2[0]; p[2] = CLUT_WORD << 16 | (u0 + 31);
                p[3] = s2[1]; p[4] = TPAGE_CLIP << 16 | (31u << 8 | (u0 + 31));
                p[5] = s2[2]; p[6] = 31u << 8 | u0;
            }
        }
    /* The floor's border as lines. */
    static const u8 corners[4] = {0, FLOOR_N, (FLOOR_N + 1) * (FLOOR_N + 1) - 1, FLOOR_N * (FLOOR_N + 1)};
    for (u32 i = 0; i < 4; i++) {
        u32 s[4];
        const vtx *a = &s_floor[corners[i]], *b = &s_floor[corners[(i + 1) & 3]];
        gte_triangle(a, b, b, s);
        if (!s[3] || !on_screen(s))
            continue;
        u32 *p = prim((s32)s[3], 3);
        if (p) {
            p[0] = 0x40F0D060;
            p[1] = s[0];
            p[2] = s[1];
        }
    }
}

static void gem_draw(u32 frame)
{
    s16 ry[9], rx[9], m[9];
    rot_y(ry, frame * 24);
    rot_x(rx, 300);
    mat_mul(m, ry, rx);
    place(m, 0, -80 + (isin(frame * 40) >> 6), 0);
    for (u32 f = 0; f < 8; f++) {
        const u8 *i = s_gem_f[f];
        u32 s[4];
        if (gte_triangle(&s_gem_v[i[0]], &s_gem_v[i[1]], &s_gem_v[i[2]], s) <= 0 || !s[3] || !on_screen(s))
            continue;
        u32 *p = prim((s32)s[3], 6);
        if (!p)
            continue;
        /* Normals are in model space: the light is fixed to the gem. */
        p[0] = 0x30000000 | (gte_light(&s_gem_n[i[0]], 0x30C0A040) & 0xFFFFFF);
        p[1] = s[0];
        p[2] = gte_light(&s_gem_n[i[1]], 0x30C0A040) & 0xFFFFFF;
        p[3] = s[1];
        p[4] = gte_light(&s_gem_n[i[2]], 0x30C0A040) & 0xFFFFFF;
        p[5] = s[2];
    }
}

/* A cube: textured lit faces (textured == 0: flat lit, untextured). */
static void cube_draw(const s16 *rot, s32 x, s32 y, s32 z, u32 rgb, int textured)
{
    place(rot, x, y, z);
    for (u32 f = 0; f < 6; f++) {
        const u8 *q = s_cube_f[f];
        u32 s[4], s2[4];
        if (gte_triangle(&s_cube_v[q[0]], &s_cube_v[q[1]], &s_cube_v[q[2]], s) <= 0 || !s[3] || !on_screen(s))
            continue;
        gte_triangle(&s_cube_v[q[1]], &s_cube_v[q[3]], &s_cube_v[q[2]], s2);
        if (!s2[3] || !on_screen(s2))
            continue;
        u32 c = gte_light(&s_cube_n[f], rgb) & 0xFFFFFF;
        if (textured) {
            u32 *p = prim((s32)s[3], 7);
            if (!p)
                continue;
            p[0] = 0x24000000 | c;
            p[1] = s[0]; p[2] = CLUT_WORD << 16 | 0;
            p[3] = s[1]; p[4] = TPAGE_CLIP << 16 | 31;
            p[5] = s[2]; p[6] = 31u << 8;
            p = prim((s32)s2[3], 7);
            if (!p)
                continue;
            p[0] = 0x24000000 | c;
            p[1] = s2[0]; p[2] = CLUT_WORD << 16 | 31;
            p[3] = s2[1]; p[4] = TPAGE_CLIP << 16 | (31u << 8 | 31);
            p[5] = s2[2]; p[6] = 31u << 8;
        } else {
            u32 *p = prim((s32)s[3], 4);
            if (!p)
                continue;
            p[0] = 0x20000000 | c;
            p[1] = s[0]; p[2] = s[1]; p[3] = s[2];
            p = prim((s32)s2[3], 4);
            if (!p)
                continue;
            p[0] = 0x20000000 | c;
            p[1] = s2[0]; p[2] = s2[1]; p[3] = s2[2];
        }
    }
}

/* 1 when the 8-pixel sprite centred at screen x sx lies on the 320-pixel
 * screen (its left edge sx - 4 in -8..320): sx + 4 below 329, unsigned.
 * The widescreen engine knows the two instructions by their labels
 * (game.toml's [widescreen.cull]); only bodies_draw uses this, once. */
static inline u32 sprite_x_on_screen(s32 sx)
{
    u32 on;
    __asm__ volatile(".globl demo_sprite_x_bias\n"
                     "demo_sprite_x_bias:\n\taddiu %0, %1, 4\n"
                     ".globl demo_sprite_x_range\n"
                     "demo_sprite_x_range:\n\tsltiu %0, %0, 329"
                     : "=&r"(on)
                     : "r"(sx));
    return on;
}

static void bodies_draw(const body *bodies, u32 count)
{
    place(0, 0, 0, 0);
    u32 bu = (BALL_CELL % 16) * GLYPH_W, bv = (BALL_CELL / 16) * GLYPH_H;
    for (u32 i = 0; i < count; i++) {
        vtx v = {(s16)(bodies[i].x >> 4), (s16)(bodies[i].y >> 4), (s16)(bodies[i].z >> 4), 0};
        u32 sz;
        u32 sxy = gte_point(&v, &sz);
        s32 x = (s16)sxy - 4, y = ((s32)sxy >> 16) - 4;
        if (sz < 64 || !sprite_x_on_screen((s16)sxy) || y < -8 || y > 240)
            continue;
        u32 *p = prim((s32)(sz >> 2), 5);
        if (!p)
            continue;
        p[0] = 0xE1000000 | 0x600 | 1u << 5 | TPAGE_FONT;   /* additive blending */
        p[1] = 0x76000000 | (i & 1 ? 0x806040 : 0x408080);
        p[2] = (u32)(y << 16) | (u32)(x & 0xFFFF);
        p[3] = CLUT_WORD << 16 | bv << 8 | bu;
        p[4] = 0;
    }
}

/* ---- HUD: drawn after everything (slot 0), front to back in packet order */

/* The ASCII character a full-width Shift-JIS code is drawn as: letters,
 * digits and the punctuation the font has; the full-width space and the
 * rest are blanks. */
static char sjis_ascii(u32 code)
{
    static const u16 punct[][2] = {
        {0x8146, ':'}, {0x817C, '-'}, {0x8144, '.'}, {0x815E, '/'},
    };
    if (code >= 0x8260 && code <= 0x8279)
        return (char)('A' + (code - 0x8260));
    if (code >= 0x8281 && code <= 0x829A)
        return (char)('a' + (code - 0x8281));
    if (code >= 0x824F && code <= 0x8258)
        return (char)('0' + (code - 0x824F));
    for (u32 i = 0; i < sizeof punct / sizeof punct[0]; i++)
        if (punct[i][0] == code)
            return (char)punct[i][1];
    return ' ';
}

static int sjis_lead(u32 b)
{
    return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC);
}

/* ASCII and full-width Shift-JIS (lead byte first), one cell a character,
 * as a Shift-JIS game's HUD would read a translated string. */
static void text(s32 x, s32 y, const char *str, u32 rgb)
{
    for (; *str; str++, x += GLYPH_W) {
        char ch = *str;
        u32 b = (u8)ch;
        if (sjis_lead(b) && str[1]) {
            ch = sjis_ascii(b << 8 | (u8)str[1]);
            str++;
        }
        u32 g = glyph_cell(ch);
        if (g == 0xFF)
            continue;
        u32 *p = prim(0, 4);
        if (!p)
            return;
        p[0] = 0x64000000 | rgb;
        p[1] = (u32)y << 16 | (u32)x;
        p[2] = CLUT_WORD << 16 | ((g / 16) * GLYPH_H) << 8 | (g % 16) * GLYPH_W;
        p[3] = GLYPH_H << 16 | GLYPH_W;
    }
    u32 *p = prim(0, 1);
    if (p)
        p[0] = 0xE1000600 | TPAGE_FONT;
}

static char *put_num(char *out, u32 v, u32 digits)
{
    for (u32 i = digits; i-- > 0; v /= 10)
        out[i] = (char)('0' + v % 10);
    return out + digits;
}

static void hud_draw(const view *v)
{
    char line[32];
    /* Text is linked in front of the bars: the table is walked top down,
     * and slot 0's packets run last-linked first. */
    if (v->mode == DEMO_MODE_TITLE) {
        text(108, 80, "VAROTH ORVANE", 0x808080);
        text(132, 100, "DEMO", 0x80A0FF);
        if (v->subtitle) {
            u32 n = 0;
            while (v->subtitle[n])
                n++;
            text(160 - (s32)(4 * n), 124, v->subtitle, 0x60C0C0);
        }
        if ((v->frame >> 4) & 1)
            text(116, 180, "PRESS START", 0x80FFC0);
        u32 *p = prim(0, 5);
        if (p) {
            /* The decoded clip, its two frames in turn. */
            p[0] = 0xE1000600 | TPAGE_CLIP;
            p[1] = 0x65000000;
            p[2] = 40u << 16 | 144;
            p[3] = ((v->frame >> 3) & 1) * 32;
            p[4] = 32u << 16 | 32;
        }
    } else {
        char *e = line;
        const char *mode = v->mode == DEMO_MODE_ATTRACT ? "DEMO " : "PLAY ";
        for (const char *c = mode; *c; c++)
            *e++ = *c;
        e = put_num(e, v->frame, 5);
        *e = 0;
        text(8, 6, line, 0x808080);
        e = line;
        for (const char *c = "SCORE "; *c; c++)
            *e++ = *c;
        e = put_num(e, v->score, 4);
        *e = 0;
        text(208, 6, line, 0x80FF80);
    }
    if (v->note_frames) {
        static const char *const notes[] = {"", "SAVED", "LOADED", "SAVE FAILED"};
        text(8, 222, notes[v->note], 0x40C0FF);
    }
    u32 *p = prim(0, 3);
    if (p) {
        p[0] = 0x62101030;                  /* semi-transparent bar */
        p[1] = 0;
        p[2] = 22u << 16 | 320;
    }
}

/* ---- frame */
void gfx_init(void)
{
    sin_init();
    GP1 = 0x00000000;                       /* reset */
    GP1 = 0x06C60260;                       /* horizontal display range */
    GP1 = 0x07040010;                       /* vertical: lines 16..256 */
    GP1 = 0x08000001;                       /* 320x240, NTSC, 15-bit */
    GP1 = 0x05000000;                       /* show buffer 0 */
    GP1 = 0x04000002;                       /* DMA to GP0 */
    GP0 = 0x02000000;                       /* clear both buffers */
    GP0 = 0;
    GP0 = 512u << 16 | 320;
    GP1 = 0x03000000;                       /* display on */
    font_init();
    for (u32 z = 0; z <= FLOOR_N; z++)
        for (u32 x = 0; x <= FLOOR_N; x++) {
            vtx *v = &s_floor[z * (FLOOR_N + 1) + x];
            v->x = (s16)((s32)x * FLOOR_STEP - FLOOR_N * FLOOR_STEP / 2);
            v->y = FLOOR_Y;
            v->z = (s16)((s32)z * FLOOR_STEP - FLOOR_N * FLOOR_STEP / 2);
            v->pad = 0;
        }
    gte_enable();
    gte_set_screen(160, 120, 240);
    static const s16 light[9] = {-1200, -3600, -1200, 0, 0, 0, 0, 0, 0};   /* from above */
    static const s16 colour[9] = {3600, 0, 0, 3400, 0, 0, 3000, 0, 0};
    static const s32 back[3] = {1500, 1500, 1700};
    gte_set_light(light, colour, back);
    DPCR |= 0x08000800;                     /* channels 2 and 6 */
    s_back = 1;
}

void gfx_frame(const view *v, const body *bodies, u32 count)
{
    s_ot = OT_BUF(s_back);
    s_pk = PACKET_BUF(s_back);
    s_pk_end = s_pk + PACKET_WORDS;

    /* Clear the ordering table with DMA channel 6. */
    MADR(6) = (u32)&s_ot[OT_LEN - 1];
    BCR(6) = OT_LEN;
    CHCR(6) = 0x11000002;
    dma_wait(6);

    s16 ry[9], rx[9];
    rot_y(ry, v->yaw);
    rot_x(rx, 360);                         /* looking down at the floor */
    mat_mul(s_cam, rx, ry);
    s_target_x = v->player_x / 2;
    s_target_z = v->player_z / 2;

    floor_draw(v->frame);
    gem_draw(v->frame);
    s16 spin[9];
    rot_y(spin, v->frame * 16);
    for (u32 i = 0; i < 4; i++)
        cube_draw(spin, s_cube_pos[i][0], FLOOR_Y - CUBE_S, s_cube_pos[i][1], 0x24808080, 1);
    static const s16 ident[9] = {4096, 0, 0, 0, 4096, 0, 0, 0, 4096};
    cube_draw(ident, v->player_x, FLOOR_Y - CUBE_S, v->player_z, 0x244040F0, 0);
    bodies_draw(bodies, count);
    hud_draw(v);

    /* The environment of the back buffer, then the table. */
    u32 y0 = s_back * 256;
    dma_wait(2);
    GP0 = 0xE1000600 | TPAGE_FONT;
    GP0 = 0xE3000000 | y0 << 10;
    GP0 = 0xE4000000 | (y0 + 239) << 10 | 319;
    GP0 = 0xE5000000 | y0 << 11;
    GP0 = 0x02281810;                       /* background */
    GP0 = y0 << 16;
    GP0 = 240u << 16 | 320;
    MADR(2) = (u32)&s_ot[OT_LEN - 1];
    BCR(2) = 0;
    CHCR(2) = 0x01000401;
    dma_wait(2);
}

void gfx_flip(void)
{
    GP1 = 0x05000000 | (s_back * 256) << 10;
    s_back ^= 1;
}
