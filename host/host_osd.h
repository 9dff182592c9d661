/* On-screen display: timed toasts, a sticky status line and the volume bar,
 * rendered in software into ARGB8888 images with the built-in 8x8 font; the
 * OpenGL presenter fetches the images, the SDL paths draw them here together
 * with the rewind strip and the save-state menu. It also owns the output
 * volume the audio pumps apply. Emulation thread only. C and C++. */
#ifndef VOR_HOST_OSD_H
#define VOR_HOST_OSD_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct SDL_Renderer;

enum {
  HOST_OSD_TEXT_MAX = 63,           /* bytes kept of a toast or status (whole characters) */
  HOST_OSD_DEFAULT_MS = 2000,       /* duration below 1 */
  HOST_OSD_FONT_FIRST = 0x20,
  HOST_OSD_FONT_GLYPHS = 96,        /* 0x20..0x7F */
  HOST_OSD_DRAWN_LAST = 0x7E,       /* last ASCII character drawn */
  HOST_OSD_TEXT_HEIGHT = 24,
  HOST_OSD_VOLUME_W = 32,
  HOST_OSD_VOLUME_H = 240,
};
/* Pixel colours (ARGB8888): box, text and bar fill, bar frame. */
#define HOST_OSD_BOX_ARGB 0xFF202020u
#define HOST_OSD_INK_ARGB 0xFFFFFFFFu
#define HOST_OSD_FRAME_ARGB 0xFFE0E0E0u

extern const uint8_t FONT8X8[HOST_OSD_FONT_GLYPHS][8];
/* The glyph of a character (a Unicode code point; texts are UTF-8): 0x20..0x7E
 * and the non-ASCII characters of the program's own messages have their own,
 * any other character is drawn as "?". */
const uint8_t* host_osd_glyph(uint32_t code_point);

/* The one way to show a toast: the first 63 characters; duration < 1: 2000 ms. */
void host_osd_push(const char* text, int duration_ms);
/* Sticky status line; NULL or "" clears it. */
void host_osd_set_status(const char* text);
void host_osd_show_volume(int percent, int duration_ms);

int host_volume_get(void);
void host_volume_set(int volume);
/* Adds delta (clamped 0..100), shows the bar for 2000 ms, returns the volume. */
int host_volume_adjust(int delta);

/* 1 while anything must be drawn, including one last frame after a notice. */
int host_osd_needs_present(void);
/* The toast image, else the status image: 1 with pixels and size, else 0. */
int host_osd_image(const uint32_t** pixels, int* width, int* height);
/* The 32 x 240 volume bar while it is shown. */
int host_osd_volume_image(const uint32_t** pixels, int* width, int* height);
void host_osd_present_done(void);
/* Draws every active notice and the two overlays with an SDL renderer. */
void host_osd_draw_sdl(struct SDL_Renderer* renderer);
/* Destroys the SDL textures (before their renderer goes). */
void host_osd_release_sdl(void);

/* Start-up state; the tick source (NULL: SDL's millisecond ticks). */
void host_osd_reset(void);
void host_osd_set_clock(uint32_t (*now_ms)(void));

/* Rasterises text into an image of 16 n + 8 by 24 pixels (n = characters,
 * at most 64), as the notices show it; returns the width. out must hold
 * (16 * 64 + 8) * 24 pixels. */
int host_osd_rasterize_text(const char* text, uint32_t* out);

#ifdef __cplusplus
}
#endif

#endif
