/* Colour emoji and country flags for the launcher's texts: finding emoji
 * sequences in UTF-8, rendering one sequence to a straight-alpha RGBA image
 * (FreeType and HarfBuzz on Noto Color Emoji), and cutting flags out of the
 * flag sheet assets/img/flags.png (26 x 26 cells, row = first letter,
 * column = second). Main thread only. Compiles as C and as C++. */
#ifndef VOR_RECOMP_EMOJI_H
#define VOR_RECOMP_EMOJI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Pixels: width x height x 4 bytes, R G B A, not premultiplied; owned by the
 * record until recomp_emoji_free. */
typedef struct RecompLauncherCEmojiImage {
  int32_t width;
  int32_t height;
  uint8_t* pixels;
} RecompLauncherCEmojiImage;

/* 1 with the byte position and length of the first emoji sequence at or
 * after start; 0 when there is none or an argument is null. */
int recomp_emoji_scan(const char* text, size_t length, size_t start, size_t* out_position, size_t* out_length);
/* Renders one sequence at a pixel height of 1..1024: a flag from the sheet
 * when it has the pair, else the colour renderer. 1 on success; the record
 * is zeroed first. */
int recomp_emoji_render(const char* text, size_t length, int pixel_size, RecompLauncherCEmojiImage* out);
void recomp_emoji_free(RecompLauncherCEmojiImage* image);
/* "freetype" when the colour renderer works (probed once), else "none". */
const char* recomp_emoji_backend_name(void);
int recomp_emoji_backend_available(void);
/* The colour renderer itself, and its name: "freetype" when it draws, else "none". */
int recomp_emoji_render_freetype(const char* text, size_t length, int pixel_size, RecompLauncherCEmojiImage* out);
const char* recomp_emoji_freetype_name(void);

/* The flag sheet: load (1, or 0 with any earlier sheet kept), whether one is
 * loaded, whether it has a pair (either case), the letters of a flag pair
 * (exactly two regional indicators, 8 bytes), and one flag image of the
 * given height. */
int recomp_emoji_flags_load(const char* path);
int recomp_emoji_flags_available(void);
int recomp_emoji_flags_has(char first, char second);
int recomp_emoji_flags_code(const char* text, size_t length, char* out_first, char* out_second);
int recomp_emoji_flags_render(char first, char second, int pixel_size, RecompLauncherCEmojiImage* out);

#ifdef __cplusplus
}
#endif

#endif
