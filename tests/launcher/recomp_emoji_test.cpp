// The emoji module: the sequence scanner's elements and joins, the flag
// sheet (cell sizes, present cells, refused sheets), flag pairs, the
// FreeType renderer on the staged Noto Color Emoji (one colour image per
// sequence, size bounds, no font), the country-code choice of the views,
// and hostile files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <stb_image_write.h>
#pragma GCC diagnostic pop

#include "launcher/emoji_internal.h"
#include "launcher/launcher_views.h"
#include "launcher/recomp_emoji.h"

namespace fs = std::filesystem;

namespace {

// The path points into the build tree through VOR_BINARY_DIR, so the font must be staged there
// before the tests run; the renderer test asserts that first, because a missing file would
// otherwise look like a renderer fault.
const std::string kEmojiFont = std::string(VOR_BINARY_DIR) + "/launcher/assets/fonts/NotoColorEmoji.ttf";

// Owns a folder for one test: the constructor makes it and the destructor removes it with all its
// contents. The process id keeps parallel test processes apart, and the counter keeps apart
// several folders made by one process.
struct TempFolder {
  fs::path path;
  TempFolder() {
    path = fs::temp_directory_path() / ("vor_emoji_" + std::to_string(::getpid()) + "_" + std::to_string(counter()++));
    fs::create_directories(path);
  }
  ~TempFolder() { fs::remove_all(path); }
  // A function-local static gives the struct one shared counter without a separate definition
  // outside the class.
  static int& counter() {
    static int n = 0;
    return n;
  }
};

// A PNG of w x h; cells listed in present (row, column) get opaque pixels.
void write_sheet(const fs::path& file, int w, int h, const std::vector<std::pair<int, int>>& present,
                 uint8_t red = 200) {
  // Zero bytes leave each unlisted cell fully transparent, and that is what the "absent cell"
  // checks rest on.
  std::vector<uint8_t> px((size_t)w * h * 4, 0);
  // Integer division drops a remainder: 260 x 390 gives cells of 10 x 15, while a width of 250
  // gives 9 and leaves 16 columns unused.
  const int cw = w / 26, ch = h / 26;
  for (auto [r, c] : present)
    for (int y = 0; y < ch; y++)
      for (int x = 0; x < cw; x++) {
        // The row stands for the first letter and the column for the second, both counted from A =
        // 0, so {3, 4} is DE. On a 260 x 390 sheet that cell starts at pixel row 45, column 40,
        // which is byte (45 * 260 + 40) * 4 = 46,960.
        uint8_t* p = &px[(((size_t)(r * ch + y)) * w + (size_t)(c * cw + x)) * 4];
        p[0] = red, p[1] = 10, p[2] = 20, p[3] = 255;
      }
  // A failed ASSERT returns from this helper only, so the calling test goes on and fails later at
  // its load.
  ASSERT_TRUE(stbi_write_png(file.c_str(), w, h, 4, px.data(), w * 4));
}

// The font path and the loaded sheet are module-wide state, so the module is reset both before and
// after each test; otherwise a sheet loaded by one test would answer in the next. The scanner and
// pair tests need neither and do without the fixture.
class Emoji : public ::testing::Test {
 protected:
  void SetUp() override {
    vor_emoji::module_reset();
    vor_emoji::set_font_path(kEmojiFont.c_str());
  }
  void TearDown() override { vor_emoji::module_reset(); }
};

// One scan from byte 0 with its expected result. Position and length count bytes, not characters,
// and are compared only when found is 1, so the zeros in the other rows are placeholders.
struct ScanCase {
  const char* name;
  std::string text;
  int found;
  size_t position, length;
};

TEST(EmojiScan, elements_and_sequences) {
  const std::string fe0f = "\xEF\xB8\x8F", keycap = "\xE2\x83\xA3", zwj = "\xE2\x80\x8D";
  const std::string heart = "\xE2\x9D\xA4", fire = "\xF0\x9F\x94\xA5", wave = "\xF0\x9F\x91\x8B";
  const std::string tone = "\xF0\x9F\x8F\xBD", black_flag = "\xF0\x9F\x8F\xB4";
  const std::string tag_g = "\xF3\xA0\x81\xA7", tag_b = "\xF3\xA0\x81\xA2", cancel = "\xF3\xA0\x81\xBF";
  const std::string ri_d = "\xF0\x9F\x87\xA9", ri_e = "\xF0\x9F\x87\xAA";
  // Lengths are sums of UTF-8 bytes: heart on fire is 3 + 3 + 3 + 4 = 13, and the closed tag
  // sequence is four times 4 = 16. The overlong joiner F0 82 80 8D carries the bits of U+200D in
  // four bytes instead of three, hence 4 + 4 + 4 = 12.
  const ScanCase cases[] = {
      {"keycap with FE0F is one element of 7 bytes", "#" + fe0f + keycap, 1, 0, 7},
      {"a lone # is no element", "#", 0, 0, 0},
      {"keycap without FE0F", "5" + keycap, 1, 0, 4},
      {"U+2764 alone is no emoji", heart, 0, 0, 0},
      {"U+2764 FE0F is one element", heart + fe0f, 1, 0, 6},
      {"heart on fire is one sequence", heart + fe0f + zwj + fire, 1, 0, 13},
      {"a joiner without an element ends before it", fire + zwj + "a", 1, 0, 4},
      {"wave with a skin tone", wave + tone, 1, 0, 8},
      {"two skin tones are two elements (first)", tone + tone, 1, 0, 4},
      {"black flag with closed tags", black_flag + tag_g + tag_b + cancel, 1, 0, 16},
      {"black flag with open tags is the flag alone", black_flag + tag_g + tag_b, 1, 0, 4},
      {"single regional indicator", ri_d, 1, 0, 4},
      {"flag pair", ri_d + ri_e, 1, 0, 8},
      {"plain text is skipped", "ab " + fire, 1, 3, 4},
      {"overlong joiner joins", fire + "\xF0\x82\x80\x8D" + fire, 1, 0, 12},
      {"malformed bytes are skipped one at a time", "\xF0\x9F" + fire, 1, 2, 4},
  };
  for (const ScanCase& c : cases) {
    // No case expects 99, so a scan that reports a find without writing its outputs fails.
    size_t pos = 99, len = 99;
    EXPECT_EQ(recomp_emoji_scan(c.text.data(), c.text.size(), 0, &pos, &len), c.found) << c.name;
    if (c.found) {
      EXPECT_EQ(pos, c.position) << c.name;
      EXPECT_EQ(len, c.length) << c.name;
    }
  }
  // The second of two tones, from a start position.
  const std::string two = tone + tone;
  size_t pos = 0, len = 0;
  // The position returned counts from the start of the text, not from the start offset: scanning
  // from 4 gives 4, not 0.
  ASSERT_EQ(recomp_emoji_scan(two.data(), two.size(), 4, &pos, &len), 1);
  EXPECT_EQ(pos, 4u);
  EXPECT_EQ(len, 4u);
  EXPECT_EQ(recomp_emoji_scan(nullptr, 3, 0, &pos, &len), 0);
  EXPECT_EQ(recomp_emoji_scan(two.data(), two.size(), 0, nullptr, &len), 0);
}

TEST(EmojiFlags, pair_codes) {
  char a = 0, b = 0;
  // The last byte of each indicator holds the letter, with A6 for A: A9 - A6 = 3 gives D, and BF -
  // A6 = 25 gives Z, the upper end tested below.
  EXPECT_EQ(recomp_emoji_flags_code("\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA", 8, &a, &b), 1);
  EXPECT_EQ(a, 'D');
  EXPECT_EQ(b, 'E');
  EXPECT_EQ(recomp_emoji_flags_code("\xF0\x9F\x87\xA6\xF0\x9F\x87\xBF", 8, &a, &b), 1);
  EXPECT_EQ(a, 'A');
  EXPECT_EQ(b, 'Z');
  EXPECT_EQ(recomp_emoji_flags_code("\xF0\x9F\x87\xA9", 4, &a, &b), 0) << "one indicator";
  // A5 is one below the byte for A, so plain subtraction would give '@' here.
  EXPECT_EQ(recomp_emoji_flags_code("\xF0\x9F\x87\xA5\xF0\x9F\x87\xAA", 8, &a, &b), 0) << "below A6";
  EXPECT_EQ(recomp_emoji_flags_code("\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA!", 9, &a, &b), 0) << "9 bytes";
  EXPECT_EQ(recomp_emoji_flags_code(nullptr, 8, &a, &b), 0);
}

TEST_F(Emoji, flag_sheets_cells_and_refusals) {
  TempFolder dir;
  const fs::path good = dir.path / "good.png", narrow = dir.path / "narrow.png";
  write_sheet(good, 260, 390, {{3, 4}}, 200);  // "DE"
  EXPECT_EQ(recomp_emoji_flags_available(), 0);
  EXPECT_EQ(recomp_emoji_flags_has('d', 'e'), 0) << "no sheet";
  // The load comes after the "no sheet" checks, which need the module as SetUp left it.
  ASSERT_EQ(recomp_emoji_flags_load(good.c_str()), 1);
  EXPECT_EQ(recomp_emoji_flags_has('D', 'E'), 1);
  EXPECT_EQ(recomp_emoji_flags_has('d', 'e'), 1);
  EXPECT_EQ(recomp_emoji_flags_has('E', 'D'), 0);
  EXPECT_EQ(recomp_emoji_flags_has('1', 'E'), 0);
  // 10 x 15 cells: a flag 30 high is 20 wide and fully opaque in the cell's colour.
  RecompLauncherCEmojiImage img{};
  // The width follows the cell's proportions: 30 * 10 / 15 = 20. Since the whole cell has one
  // colour, scaling leaves the first pixel at exactly 200 and 255.
  ASSERT_EQ(recomp_emoji_flags_render('d', 'e', 30, &img), 1);
  EXPECT_EQ(img.width, 20);
  EXPECT_EQ(img.height, 30);
  EXPECT_EQ(img.pixels[0], 200);
  EXPECT_EQ(img.pixels[3], 255);
  recomp_emoji_free(&img);
  // Freeing also clears the pointer, which lets the same img serve the next calls.
  EXPECT_EQ(img.pixels, nullptr);
  EXPECT_EQ(recomp_emoji_flags_render('E', 'D', 30, &img), 0) << "absent cell";
  EXPECT_EQ(recomp_emoji_flags_render('D', 'E', 0, &img), 0) << "size 0";

  // A 250-pixel-wide sheet is refused and the loaded one stays.
  write_sheet(narrow, 250, 390, {});
  // 250 is no multiple of 26, unlike 260 and 390. The check after it shows that a refused load
  // does not drop the sheet already in use.
  EXPECT_EQ(recomp_emoji_flags_load(narrow.c_str()), 0);
  EXPECT_EQ(recomp_emoji_flags_has('D', 'E'), 1);
  EXPECT_EQ(recomp_emoji_flags_load(""), 0);
  EXPECT_EQ(recomp_emoji_flags_load(nullptr), 0);
  // The render entry takes a sheet flag before the renderer.
  ASSERT_EQ(recomp_emoji_render("\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA", 8, 15, &img), 1);
  // Size 15 is the cell's own height, so the width is 10. The red value 200 is the one write_sheet
  // painted, which tells the sheet's image from one drawn with the font that SetUp has set.
  EXPECT_EQ(img.width, 10);
  EXPECT_EQ(img.pixels[0], 200);
  recomp_emoji_free(&img);
}

// The number of pixels whose colour is neither grey nor black.
int coloured_pixels(const RecompLauncherCEmojiImage& img) {
  int n = 0;
  for (int i = 0; i < img.width * img.height; i++) {
    const uint8_t* p = img.pixels + i * 4;
    // The bytes are promoted to int before subtracting, so a negative difference is possible and
    // abs is needed. Red against blue needs no test of its own: a gap above 60 there forces one of
    // the two tested gaps above 30.
    if (p[3] > 128 && (std::abs(p[0] - p[1]) > 30 || std::abs(p[1] - p[2]) > 30)) n++;
  }
  return n;
}

TEST_F(Emoji, the_freetype_renderer_draws_one_colour_image_a_sequence) {
  ASSERT_TRUE(fs::exists(kEmojiFont)) << kEmojiFont;
  EXPECT_STREQ(recomp_emoji_backend_name(), "freetype");
  EXPECT_STREQ(recomp_emoji_freetype_name(), "freetype");
  struct Seq {
    const char* name;
    std::string utf8;
  } seqs[] = {{"grinning face", "\xF0\x9F\x98\x80"},
              {"woman technologist", "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB"},
              {"flag of Germany", "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA"}};
  for (const Seq& s : seqs) {
    RecompLauncherCEmojiImage img{};
    int glyphs = 0;
    // Calling the renderer directly gives the glyph count, which recomp_emoji_render does not
    // return. The technologist is three code points and the flag two, so a count of 1 shows that
    // they were joined and not drawn side by side.
    ASSERT_EQ(vor_emoji::render_freetype(s.utf8.data(), s.utf8.size(), 32, &img, &glyphs), 1) << s.name;
    EXPECT_EQ(glyphs, 1) << s.name << ": shaped into one glyph";
    EXPECT_EQ(img.height, 32) << s.name;
    EXPECT_GE(img.width, 24) << s.name;
    EXPECT_LE(img.width, 48) << s.name << ": one glyph wide, not two";
    EXPECT_GT(coloured_pixels(img), 50) << s.name;
    recomp_emoji_free(&img);
  }
  RecompLauncherCEmojiImage img{};
  EXPECT_EQ(recomp_emoji_render("\xF0\x9F\x98\x80", 4, 0, &img), 0) << "size 0";
  EXPECT_EQ(recomp_emoji_render("\xF0\x9F\x98\x80", 4, 2000, &img), 0) << "size 2,000";
  // The refused sizes must leave the image empty, so there is nothing to free before the next call
  // fills it.
  EXPECT_EQ(img.pixels, nullptr);
  // Both sides stay within 1..1024: a glyph wider than high fits at 900,
  // not at 1,024.
  ASSERT_EQ(recomp_emoji_render("\xF0\x9F\x98\x80", 4, 900, &img), 1);
  EXPECT_EQ(img.height, 900);
  EXPECT_LE(img.width, 1024);
  recomp_emoji_free(&img);
  EXPECT_EQ(recomp_emoji_render("abc", 3, 32, &img), 0) << "no emoji glyph";
}

TEST_F(Emoji, without_the_font_or_with_a_hostile_one_there_is_no_renderer) {
  TempFolder dir;
  const fs::path garbage = dir.path / "garbage.ttf", cut = dir.path / "cut.ttf";
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the font is opened.
  std::ofstream(garbage) << std::string(4096, 'x');
  {
    // The block closes both streams before the loop reads cut.ttf, which holds just the first 64
    // KiB of the real font and so starts with a genuine header.
    std::ifstream in(kEmojiFont, std::ios::binary);
    std::string head(64 * 1024, '\0');
    in.read(head.data(), (std::streamsize)head.size());
    std::ofstream(cut, std::ios::binary) << head;
  }
  for (const fs::path& font : {dir.path / "missing.ttf", garbage, cut, dir.path}) {
    // The module is not reset between fonts, so each pass depends on the new path taking effect by
    // itself.
    vor_emoji::set_font_path(font.c_str());
    RecompLauncherCEmojiImage img{};
    EXPECT_STREQ(recomp_emoji_backend_name(), "none") << font;
    EXPECT_EQ(recomp_emoji_backend_available(), 0) << font;
    EXPECT_EQ(recomp_emoji_render("\xF0\x9F\x98\x80", 4, 32, &img), 0) << font;
    EXPECT_STREQ(recomp_emoji_freetype_name(), "none") << font;
  }
}

TEST_F(Emoji, hostile_sheets_are_refused) {
  TempFolder dir;
  const fs::path good = dir.path / "good.png";
  write_sheet(good, 52, 52, {{0, 0}});
  std::string bytes;
  {
    std::ifstream in(good, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  std::ofstream(dir.path / "cut.png", std::ios::binary) << bytes.substr(0, bytes.size() / 2);
  // 0x89 is also the first byte of a PNG signature, so this file matches a PNG for one byte and
  // then differs.
  std::ofstream(dir.path / "garbage.png", std::ios::binary) << std::string(300, '\x89');
  for (const char* name : {"cut.png", "garbage.png", "missing.png"})
    EXPECT_EQ(recomp_emoji_flags_load((dir.path / name).c_str()), 0) << name;
  EXPECT_EQ(recomp_emoji_flags_load(dir.path.c_str()), 0) << "a folder";
  // None of the four refused loads may leave a partly loaded sheet behind.
  EXPECT_EQ(recomp_emoji_flags_available(), 0);
}

// The views' choice for a country code: the flag's indicators with a sheet
// entry or a colour renderer, "[XY]" otherwise.
TEST_F(Emoji, country_codes_draw_as_flags_or_bracketed_letters) {
  TempFolder dir;
  const fs::path sheet = dir.path / "sheet.png";
  write_sheet(sheet, 52, 52, {{3, 4}});
  char out[16];
  const std::string de = "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";
  // Pointing at a font that does not exist rules out the renderer, so up to the switch back to the
  // real font the sheet alone decides between 1 (flag) and 2 (brackets).
  vor_emoji::set_font_path((dir.path / "none.ttf").c_str());
  EXPECT_EQ(vor_launcher::country_flag_text("de", out, sizeof out), 2) << "no sheet, no renderer";
  EXPECT_STREQ(out, "[DE]");
  ASSERT_EQ(recomp_emoji_flags_load(sheet.c_str()), 1);
  EXPECT_EQ(vor_launcher::country_flag_text("de", out, sizeof out), 1) << "the sheet has DE";
  EXPECT_EQ(std::string(out), de);
  EXPECT_EQ(vor_launcher::country_flag_text("fr", out, sizeof out), 2) << "the sheet lacks FR";
  EXPECT_STREQ(out, "[FR]");
  // The same code "fr" now gives 1 instead of 2, so an earlier failure with the missing font must
  // not stick once the path changes.
  vor_emoji::set_font_path(kEmojiFont.c_str());
  EXPECT_EQ(vor_launcher::country_flag_text("fr", out, sizeof out), 1) << "the renderer draws FR";
  // A code must be exactly two letters: these are too short, contain a digit, too long, empty, or
  // start with punctuation, and each gives 0 rather than bracketed text.
  for (const char* bad : {"d", "d1", "deu", "", "-e"}) EXPECT_EQ(vor_launcher::country_flag_text(bad, out, sizeof out), 0) << bad;
  EXPECT_EQ(vor_launcher::country_flag_text(nullptr, out, sizeof out), 0);
}

}  // namespace
