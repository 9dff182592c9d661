// Build tool: renders the launcher's country-flag sheet (flags.png, 26 x 26
// cells, row = first letter, column = second) with the colour emoji
// renderer. Only pairs the font shapes into one flag glyph are drawn; every
// other cell stays transparent. Usage: make_flags <NotoColorEmoji.ttf> <out.png>
#include <cstdio>
#include <cstring>
#include <vector>

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <stb_image_write.h>
#pragma GCC diagnostic pop

#include "launcher/emoji_internal.h"
#include "platform/file.h"

namespace {
constexpr int kCellW = 32, kCellH = 24;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: make_flags <NotoColorEmoji.ttf> <out.png>\n");
    return 2;
  }
  vor_emoji::set_font_path(argv[1]);
  const int sheet_w = 26 * kCellW, sheet_h = 26 * kCellH;
  std::vector<uint8_t> sheet((size_t)sheet_w * sheet_h * 4, 0);
  int drawn = 0;
  for (int r = 0; r < 26; r++)
    for (int c = 0; c < 26; c++) {
      const unsigned char text[8] = {0xF0, 0x9F, 0x87, (unsigned char)(0xA6 + r),
                                     0xF0, 0x9F, 0x87, (unsigned char)(0xA6 + c)};
      RecompLauncherCEmojiImage img{};
      int glyphs = 0;
      if (!vor_emoji::render_freetype(reinterpret_cast<const char*>(text), 8, kCellH, &img, &glyphs) || glyphs != 1) {
        recomp_emoji_free(&img);
        continue;
      }
      // Centred in the cell, cut to it.
      const int ox = (kCellW - img.width) / 2;
      for (int y = 0; y < img.height && y < kCellH; y++)
        for (int x = 0; x < img.width; x++) {
          const int cx = ox + x;
          if (cx < 0 || cx >= kCellW) continue;
          std::memcpy(&sheet[(((size_t)(r * kCellH + y)) * sheet_w + (size_t)(c * kCellW + cx)) * 4],
                      &img.pixels[((size_t)y * img.width + x) * 4], 4);
        }
      recomp_emoji_free(&img);
      drawn++;
    }
  if (drawn == 0) {
    std::fprintf(stderr, "make_flags: the font %s drew no flag\n", argv[1]);
    return 1;
  }
  int length = 0;
  unsigned char* png = stbi_write_png_to_mem(sheet.data(), sheet_w * 4, sheet_w, sheet_h, 4, &length);
  if (!png || plat_file_write_atomic(argv[2], png, (size_t)length, nullptr, 0) != 0) {
    std::fprintf(stderr, "make_flags: cannot write %s\n", argv[2]);
    STBIW_FREE(png);
    return 1;
  }
  STBIW_FREE(png);
  return 0;
}
