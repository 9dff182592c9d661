// On-screen display: golden checks of the rasterised text (widths, the
// doubled glyphs, "?" for bytes outside the font), toast and volume-bar
// expiry on a fake tick, the volume bar rows, and the SDL path's scale and
// placement on a software renderer.
#include <gtest/gtest.h>

#include <SDL3/SDL.h>

#include <string>
#include <vector>

#include "host/host_osd.h"

namespace {

uint32_t g_tick = 0;
uint32_t fake_tick() { return g_tick; }

class Osd : public ::testing::Test {
 protected:
  void SetUp() override {
    host_osd_reset();
    g_tick = 0xFFFFF000u;  // near the wrap: expiry uses signed differences
    host_osd_set_clock(fake_tick);
  }
  void TearDown() override { host_osd_reset(); }
};

// The 2x-scaled 8x8 cell of character i as 8 rows of "#" and ".".
std::vector<std::string> cell(const uint32_t* px, int w, int i) {
  std::vector<std::string> rows;
  for (int k = 0; k < 8; k++) {
    std::string row;
    for (int b = 0; b < 8; b++) {
      const int x = 16 * i + 4 + 2 * b, y = 4 + 2 * k;
      const uint32_t v = px[y * w + x];
      EXPECT_EQ(v, px[y * w + x + 1]);
      EXPECT_EQ(v, px[(y + 1) * w + x]);
      row += v == HOST_OSD_INK_ARGB ? '#' : v == HOST_OSD_BOX_ARGB ? '.' : '!';
    }
    rows.push_back(row);
  }
  return rows;
}

const std::vector<std::string> kQuestionMark = {
    ".####...", "##..##..", "....##..", "...##...", "..##....", "........", "..##....", "........",
};
const std::vector<std::string> kLetterA = {
    "..##....", ".####...", "##..##..", "##..##..", "######..", "##..##..", "##..##..", "........",
};

TEST_F(Osd, text_image_draws_doubled_glyphs_in_a_box) {
  uint32_t px[(16 * 64 + 8) * 24];
  const int w = host_osd_rasterize_text("A?", px);
  ASSERT_EQ(w, 40);
  EXPECT_EQ(cell(px, w, 0), kLetterA);
  EXPECT_EQ(cell(px, w, 1), kQuestionMark);
  for (int x = 0; x < w; x++) {  // the 4-pixel border rows stay box colour
    EXPECT_EQ(px[x], HOST_OSD_BOX_ARGB);
    EXPECT_EQ(px[23 * w + x], HOST_OSD_BOX_ARGB);
  }
  EXPECT_EQ(host_osd_rasterize_text("", px), 8);
}

TEST_F(Osd, bytes_outside_the_font_are_drawn_as_question_marks) {
  uint32_t px[(16 * 64 + 8) * 24];
  for (const char* text : {"\t", "\xE9", "\x7F", "\x1F"}) {
    const int w = host_osd_rasterize_text(text, px);
    ASSERT_EQ(w, 24);
    EXPECT_EQ(cell(px, w, 0), kQuestionMark) << (int)(unsigned char)text[0];
  }
  const int w = host_osd_rasterize_text("~", px);  // 0x7E is still drawn
  EXPECT_NE(cell(px, w, 0), kQuestionMark);
}

// The program's own messages are UTF-8: a character is one cell, the em dash
// of "Rewind is off — enable it in Settings" has its glyph, any other
// non-ASCII character is one "?" and a byte that starts no character is one.
TEST_F(Osd, utf8_characters_take_one_cell_each) {
  uint32_t px[(16 * 64 + 8) * 24];
  const char* rewind_off = "Rewind is off \xE2\x80\x94 enable it in Settings";
  int w = host_osd_rasterize_text(rewind_off, px);
  ASSERT_EQ(w, 16 * 37 + 8);
  const std::vector<std::string> dash = cell(px, w, 14);
  EXPECT_NE(dash, kQuestionMark);
  EXPECT_EQ(dash[3], "########");
  EXPECT_EQ(cell(px, w, 15), cell(px, w, 13)) << "the spaces around it";
  struct Case {
    const char* text;
    int cells;
  };
  for (const Case& c : {Case{"\xC3\xA9", 1}, Case{"\xF0\x9F\x98\x80", 1}, Case{"\xE2\x80", 2},
                        Case{"\xC0\xAF", 2}, Case{"\xED\xA0\x80", 3}}) {
    w = host_osd_rasterize_text(c.text, px);
    ASSERT_EQ(w, 16 * c.cells + 8) << c.text;
    for (int i = 0; i < c.cells; i++) EXPECT_EQ(cell(px, w, i), kQuestionMark) << c.text;
  }
}

TEST_F(Osd, a_long_toast_is_cut_between_characters) {
  host_osd_push((std::string(62, 'x') + "\xE2\x80\x94 and more").c_str(), 500);
  const uint32_t* px = nullptr;
  int w = 0, h = 0;
  ASSERT_EQ(host_osd_image(&px, &w, &h), 1);
  EXPECT_EQ(w, 16 * 62 + 8) << "the dash that does not fit whole is left out";
}

TEST_F(Osd, long_toast_keeps_63_characters) {
  host_osd_push(std::string(100, 'x').c_str(), 500);
  const uint32_t* px = nullptr;
  int w = 0, h = 0;
  ASSERT_EQ(host_osd_image(&px, &w, &h), 1);
  EXPECT_EQ(w, 16 * 63 + 8);
  EXPECT_EQ(h, 24);
}

TEST_F(Osd, toast_expires_on_the_tick_and_one_clear_frame_follows) {
  host_osd_push("Fullscreen", 0);  // below 1: 2000 ms
  EXPECT_EQ(host_osd_needs_present(), 1);
  g_tick += 1999;
  EXPECT_EQ(host_osd_needs_present(), 1);
  const uint32_t* px = nullptr;
  int w = 0, h = 0;
  EXPECT_EQ(host_osd_image(&px, &w, &h), 1);
  g_tick += 1;
  EXPECT_EQ(host_osd_image(&px, &w, &h), 0);
  EXPECT_EQ(px, nullptr);
  EXPECT_EQ(w, 0);
  EXPECT_EQ(host_osd_needs_present(), 1);  // the frame without the toast
  host_osd_present_done();
  EXPECT_EQ(host_osd_needs_present(), 0);
}

TEST_F(Osd, status_shows_under_a_toast_and_returns_when_the_toast_ends) {
  host_osd_set_status("Paused");
  host_osd_push("Saved slot 1", 100);
  const uint32_t* px = nullptr;
  int w = 0, h = 0;
  ASSERT_EQ(host_osd_image(&px, &w, &h), 1);
  EXPECT_EQ(w, 16 * 12 + 8);
  g_tick += 100;
  ASSERT_EQ(host_osd_image(&px, &w, &h), 1);
  EXPECT_EQ(w, 16 * 6 + 8);
  host_osd_set_status("");
  EXPECT_EQ(host_osd_image(&px, &w, &h), 0);
  EXPECT_EQ(host_osd_needs_present(), 1);
  host_osd_present_done();
  EXPECT_EQ(host_osd_needs_present(), 0);
}

int filled_rows(const uint32_t* px) {
  int rows = 0;
  for (int y = 4; y < 236; y++) {
    bool full = true;
    for (int x = 4; x < 28; x++) full = full && px[y * 32 + x] == HOST_OSD_INK_ARGB;
    if (full) {
      EXPECT_EQ(px[y * 32 + 4], HOST_OSD_INK_ARGB);
      rows++;
    }
  }
  return rows;
}

TEST_F(Osd, volume_bar_rows_follow_the_percent) {
  struct Case {
    int start, delta, volume, rows;
  };
  const Case cases[] = {{98, +5, 100, 232}, {3, -5, 0, 0}, {50, 0, 50, 116}, {40, +1, 41, 95}, {1, 0, 1, 2}};
  for (const Case& c : cases) {
    host_volume_set(c.start);
    EXPECT_EQ(host_volume_adjust(c.delta), c.volume);
    EXPECT_EQ(host_volume_get(), c.volume);
    const uint32_t* px = nullptr;
    int w = 0, h = 0;
    ASSERT_EQ(host_osd_volume_image(&px, &w, &h), 1);
    ASSERT_EQ(w, 32);
    ASSERT_EQ(h, 240);
    EXPECT_EQ(filled_rows(px), c.rows) << c.start << c.delta;
    if (c.rows > 0) {
      EXPECT_EQ(px[235 * 32 + 10], HOST_OSD_INK_ARGB);  // fills from the bottom
    }
    if (c.rows < 232) {
      EXPECT_EQ(px[4 * 32 + 10], HOST_OSD_BOX_ARGB);
    }
    EXPECT_EQ(px[0], HOST_OSD_FRAME_ARGB);
    EXPECT_EQ(px[239 * 32 + 31], HOST_OSD_FRAME_ARGB);
    EXPECT_EQ(px[100 * 32 + 2], HOST_OSD_FRAME_ARGB);
  }
  host_osd_show_volume(250, 10);  // clamped
  g_tick += 10;
  const uint32_t* px = nullptr;
  int w = 0, h = 0;
  EXPECT_EQ(host_osd_volume_image(&px, &w, &h), 0);
}

// The SDL path on a software renderer: toast at (m, m) at scale s.
TEST_F(Osd, sdl_drawing_scales_by_output_height) {
  struct Case {
    int w, h, scale;
  };
  for (const Case c : {Case{1920, 1080, 2}, Case{640, 400, 1}, Case{1000, 4320, 8}}) {
    SDL_Surface* surface = SDL_CreateSurface(c.w, c.h, SDL_PIXELFORMAT_ARGB8888);
    ASSERT_NE(surface, nullptr) << SDL_GetError();
    SDL_Renderer* renderer = SDL_CreateSoftwareRenderer(surface);
    ASSERT_NE(renderer, nullptr) << SDL_GetError();
    SDL_SetRenderDrawColor(renderer, 0, 0, 0, 255);
    SDL_RenderClear(renderer);
    host_osd_push("A", 1000);
    host_osd_draw_sdl(renderer);
    SDL_RenderPresent(renderer);
    const int m = 8 * c.scale;
    auto at = [&](int x, int y) { return ((const uint32_t*)surface->pixels)[y * surface->pitch / 4 + x]; };
    EXPECT_EQ(at(m, m) & 0xFFFFFF, HOST_OSD_BOX_ARGB & 0xFFFFFF) << c.h;
    EXPECT_EQ(at(m - 1, m) & 0xFFFFFF, 0u) << c.h;
    EXPECT_EQ(at(m + 24 * c.scale - 1, m + 24 * c.scale - 1) & 0xFFFFFF, HOST_OSD_BOX_ARGB & 0xFFFFFF) << c.h;
    EXPECT_EQ(at(m + 24 * c.scale, m) & 0xFFFFFF, 0u) << c.h;
    // "A" row 0 has its pixels at glyph columns 2-3: image x 8..11.
    EXPECT_EQ(at(m + 8 * c.scale, m + 4 * c.scale) & 0xFFFFFF, 0xFFFFFFu) << c.h;
    host_osd_release_sdl();
    SDL_DestroyRenderer(renderer);
    SDL_DestroySurface(surface);
  }
}

}  // namespace
