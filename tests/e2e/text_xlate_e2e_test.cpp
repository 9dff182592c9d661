// Text translation on the demo, headless, compiled (.cue/.bin) and
// interpreted (.chd): an entry for the title's "PRESS START" makes the
// title draw its translation in that line (its glyph sprites are the
// translation's letters, every other row equals the untranslated run's); a
// VRAM patch made from the font page as uploaded, with two glyph cells
// swapped, redraws those glyphs throughout the HUD; and language "off"
// gives the frames of a run without tables.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "psx-runtime/devices/sio.h"
#include "psx-runtime/gpu/gpu.h"
#include "psx-runtime/text_xlate/text_xlate.h"
#include "tests/e2e/demo_machine.h"
#include "tests/e2e/harness.h"

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kFirst = 40, kLast = 88;   // title frames checked, "PRESS START" blinking among them
constexpr int kPromptY = 180, kPromptX = 116, kGlyphW = 8, kGlyphH = 12;
constexpr uint32_t kPromptColour = 0x6480FFC0;  // textured sprite in the prompt's colour
constexpr int kFontX = 640, kFontW = 32, kFontH = 60;  // the font page as uploaded
const char kGlyphChars[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ:-./";
// "PRESS START" as it stands in RAM, shown with its words swapped.
const char kPromptEntry[] = "[[entry]]\nsrc_hex = \"5052455353205354415254\"\nen = \"START PRESS\"\n";

std::vector<std::vector<uint16_t>> g_frames;

void capture(uint64_t frames) {
  if (frames >= kFirst && frames <= kLast) g_frames.push_back(vor_e2e::display_area(gpu_get_vram()));
}

void vram_upload(uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
  text_xlate_vram_upload((int32_t)x, (int32_t)y, (int32_t)w, (int32_t)h);
}

struct TitleRun {
  std::vector<std::vector<uint16_t>> frames;
  std::vector<std::pair<int, uint32_t>> prompt;  // (x, texture word) of each prompt sprite
  std::vector<uint16_t> font;                    // the font page at the end
};

struct Folder {
  fs::path path = fs::temp_directory_path() / ("e2e_xlate_" + std::to_string(std::random_device{}()));
  Folder() { fs::create_directories(path / "translations"); }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// The demo's title; translated when a root is given.
TitleRun title_run(bool interpreted, const fs::path& root = {}, const char* lang = "en") {
  text_xlate_reset();
  if (!root.empty()) {
    testing::internal::CaptureStderr();
    text_xlate_init(root.c_str(), lang);
    testing::internal::GetCapturedStderr();
  }
  const fs::path cards = fs::temp_directory_path() / "e2e_xlate_cards";
  fs::create_directories(cards);
  sio_init();
  sio_card_handoff_reset();
  EXPECT_EQ(memcard_init_slots(cards.c_str(), nullptr, nullptr), 0);
  g_frames.clear();
  vor_e2e::HarnessOptions o = vor_e2e::demo_machine(interpreted ? VOR_E2E_CHD : VOR_E2E_CUE);
  o.force_interp = interpreted;
  o.on_frame = capture;
  o.record_gp0 = true;
  o.lobby_after_frames = kLast + 1;
  o.xlate_on_dispatch = text_xlate_on_dispatch;
  o.xlate_vram_upload = vram_upload;
  const vor_e2e::HarnessResult r = vor_e2e::run(o);
  EXPECT_EQ(r.init_error, 0);
  TitleRun run;
  run.frames = g_frames;
  const std::vector<uint32_t>& words = vor_e2e::gp0_words();
  for (size_t i = 0; i + 3 < words.size(); i++)
    if (words[i] == kPromptColour && (int)(words[i + 1] >> 16) == kPromptY)
      run.prompt.emplace_back((int)(words[i + 1] & 0xFFFF), words[i + 2]);
  const uint16_t* vram = gpu_get_vram();
  for (int y = 0; y < kFontH; y++)
    for (int x = 0; x < kFontW; x++) run.font.push_back(vram[y * GPU_VRAM_WIDTH + kFontX + x]);
  return run;
}

std::string hex_pixels(const std::vector<uint16_t>& px) {
  std::string out;
  char b[5];
  for (uint16_t p : px) {
    std::snprintf(b, sizeof b, "%02X%02X", p & 0xFF, p >> 8);
    out += b;
  }
  return out;
}

int cell_of(char c) { return (int)(std::string(kGlyphChars).find(c)); }

// The font page with the cells of glyphs a and b swapped.
std::vector<uint16_t> swap_cells(std::vector<uint16_t> font, char a, char b) {
  const int ga = cell_of(a), gb = cell_of(b);
  for (int r = 0; r < kGlyphH; r++)
    for (int c = 0; c < 2; c++) {  // 8 texels of 4 bits: 2 halfwords a cell row
      const size_t ia = (size_t)((ga / 16) * kGlyphH + r) * kFontW + (ga % 16) * 2 + c;
      const size_t ib = (size_t)((gb / 16) * kGlyphH + r) * kFontW + (gb % 16) * 2 + c;
      std::swap(font[ia], font[ib]);
    }
  return font;
}

// Pixels that differ inside and outside the prompt's rows.
std::pair<int, int> differences(const TitleRun& a, const TitleRun& b) {
  int inside = 0, outside = 0;
  EXPECT_EQ(a.frames.size(), b.frames.size());
  for (size_t f = 0; f < a.frames.size() && f < b.frames.size(); f++)
    for (int y = 0; y < vor_e2e::kDemoH; y++)
      for (int x = 0; x < vor_e2e::kDemoW; x++) {
        const bool differs = a.frames[f][y * vor_e2e::kDemoW + x] != b.frames[f][y * vor_e2e::kDemoW + x];
        const bool prompt = y >= kPromptY && y < kPromptY + kGlyphH;
        (prompt ? inside : outside) += differs;
      }
  return {inside, outside};
}

class E2E_text_xlate : public testing::TestWithParam<bool> {};

TEST_P(E2E_text_xlate, TitlePromptDrawsItsTranslation) {
  const bool interpreted = GetParam();
  const TitleRun plain = title_run(interpreted);
  ASSERT_FALSE(plain.prompt.empty()) << "the prompt blinks within the checked frames";
  std::map<char, uint32_t> uv;  // letter -> texture word, from the untranslated prompt
  const std::string source = "PRESS START";
  for (const auto& [x, tex] : plain.prompt) {
    const int i = (x - kPromptX) / kGlyphW;
    ASSERT_TRUE(i >= 0 && i < (int)source.size()) << x;
    uv[source[(size_t)i]] = tex;
  }

  Folder root;
  std::ofstream(root.path / "translations" / "title.toml")
      << kPromptEntry;
  const TitleRun translated = title_run(interpreted, root.path);
  char stats[1024];
  text_xlate_debug_json("stats", stats, sizeof stats);
  EXPECT_EQ(std::string(stats).find("\"hits\":0,"), std::string::npos) << stats;
  ASSERT_EQ(translated.prompt.size(), plain.prompt.size());
  const std::string shown = "START PRESS";
  for (const auto& [x, tex] : translated.prompt) {
    const int i = (x - kPromptX) / kGlyphW;
    ASSERT_TRUE(i >= 0 && i < (int)shown.size()) << x;
    EXPECT_EQ(tex, uv.at(shown[(size_t)i])) << "cell " << i;
  }
  const auto [inside, outside] = differences(plain, translated);
  EXPECT_GT(inside, 0);
  EXPECT_EQ(outside, 0) << "only the prompt changes";
}

TEST_P(E2E_text_xlate, FontPatchRedrawsItsGlyphsAndOffChangesNothing) {
  const bool interpreted = GetParam();
  const TitleRun plain = title_run(interpreted);
  const std::vector<uint16_t> swapped = swap_cells(plain.font, 'R', 'P');
  ASSERT_NE(swapped, plain.font);
  Folder root;
  std::ofstream(root.path / "translations" / "font.toml")
      << "[[vram_patch]]\nx = " << kFontX << "\ny = 0\nw = " << kFontW << "\nh = " << kFontH << "\nsrc_hex = \""
      << hex_pixels(plain.font) << "\"\nen_hex = \"" << hex_pixels(swapped) << "\"\n"
      << kPromptEntry;

  const TitleRun patched = title_run(interpreted, root.path);
  EXPECT_EQ(patched.font, swapped) << "the font page after its upload";
  char stats[1024];
  text_xlate_debug_json("stats", stats, sizeof stats);
  EXPECT_NE(std::string(stats).find("\"vram_applied\":1,"), std::string::npos) << stats;
  const auto [inside, outside] = differences(plain, patched);
  EXPECT_GT(inside, 0) << "the prompt's R and P";
  EXPECT_GT(outside, 0) << "the R of the title";

  const TitleRun off = title_run(interpreted, root.path, "off");
  EXPECT_EQ(off.font, plain.font);
  EXPECT_EQ(off.frames, plain.frames);
  EXPECT_EQ(off.prompt, plain.prompt);
}

INSTANTIATE_TEST_SUITE_P(Modes, E2E_text_xlate, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Interpreted" : "Compiled"; });

}  // namespace
