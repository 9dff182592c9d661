// The in-game settings overlay's software renderer on known pixels: panel
// geometry at three sizes (with strides wider than the row and one not a
// multiple of four), the dim and blend formulas, the accent frame, the
// bitmap font, the palettes, the status frames, text held inside the panel,
// refusals, and a full render against its golden.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "launcher/recomp_runtime_ui.h"
#include "launcher/recomp_runtime_ui_internal.h"
#include "tests/launcher/support/golden_png.h"
#include "tests/launcher/support/runtime_ui_host.h"

namespace {

using vor_runtime_ui::draw_text;
using vor_test::RuntimeUiHost;
using vor_test::section_index;

// Renders the overlay in software into heap buffers and compares exact pixels, so a change of one
// row, column or rounding step fails. A typical test builds a host, its items and a configuration,
// creates and opens an overlay, fills a Buffer with a known colour, renders and reads pixels back;
// two tests call draw_text and sw_value_text directly. The host and items are declared before the
// overlay object, so they are still alive when it goes out of scope. Rendering works on the pixels
// already present, which is why a buffer is refilled before each frame that is compared.
constexpr uint8_t kPadByte = 0xAB;

// A frame of 0xAARRGGBB pixels with stride bytes a row; bytes past the row
// hold kPadByte.
struct Buffer {
  // stride must stay declared before bytes: members are initialised in declaration order, and the
  // size of bytes is computed from stride.
  int w, h, stride;
  // Holds stride * height + 4 bytes, 286724 for a packed 320 x 224 frame. Everything starts as
  // kPadByte, so a test must fill the pixels before it renders.
  std::vector<uint8_t> bytes;
  // A stride of 0 asks for a packed buffer of width * 4 bytes a row.
  Buffer(int width, int height, int stride_bytes = 0)
      : w(width), h(height), stride(stride_bytes ? stride_bytes : width * 4),
        bytes((size_t)stride * height + 4, kPadByte) {}
  // The pointer stays valid only while bytes is not resized.
  uint32_t* data() { return reinterpret_cast<uint32_t*>(bytes.data()); }
  // Copies the pixel out with memcpy because a row may start off a four-byte boundary: with a
  // stride of 802, row 1 starts at byte 802. The coordinates are not checked, so they must lie
  // inside the frame.
  uint32_t px(int x, int y) const {
    uint32_t v;
    std::memcpy(&v, &bytes[(size_t)y * stride + (size_t)x * 4], 4);
    return v;
  }
  void set(int x, int y, uint32_t v) { std::memcpy(&bytes[(size_t)y * stride + (size_t)x * 4], &v, 4); }
  // Writes the pixels only; the padding keeps kPadByte, which padding_untouched relies on.
  void fill(uint32_t v) {
    for (int y = 0; y < h; y++)
      for (int x = 0; x < w; x++) set(x, y, v);
  }
  // Looks at bytes w * 4 up to stride in every row, for example bytes 800 and 801 of a 200 pixel
  // row with stride 802. A packed buffer has no such bytes and gives true.
  bool padding_untouched() const {
    for (int y = 0; y < h; y++)
      for (size_t b = (size_t)w * 4; b < (size_t)stride; b++)
        if (bytes[(size_t)y * stride + b] != kPadByte) return false;
    return true;
  }
  // Counts over the half-open rectangle from (x0, y0) to (x1, y1), cut to the frame, so a region
  // may reach past the edges.
  size_t count(int x0, int y0, int x1, int y1, uint32_t v) const {
    size_t n = 0;
    for (int y = std::max(y0, 0); y < std::min(y1, h); y++)
      for (int x = std::max(x0, 0); x < std::min(x1, w); x++) n += px(x, y) == v;
    return n;
  }
};

using Ui = vor_test::OwnedUi;

void render(RecompRuntimeUi* ui, Buffer& b) { recomp_runtime_ui_render_argb8888(ui, b.data(), b.w, b.h, b.stride); }

// A game pixel with distinct channels and a non-opaque alpha.
constexpr uint32_t kGame = 0x80FF7F01;
// kGame dimmed: 255, 127, 1 times 125 / 255.
constexpr uint32_t kGameDimmed = 0xFF7D3E00;
// The default panel 0x131A28 blended over kGameDimmed: (17 d + 238 p) / 255.
constexpr uint32_t kGameUnderPanel = 0xFF1A1C25;
// The accent used when the platform key is null or unknown, made opaque; it colours both the frame
// and the status text.
constexpr uint32_t kDefaultAccent = 0xFF9A5CFF;
constexpr uint32_t kDefaultSelection = 0xFF242F46;

// The shared item maker under a short name (its defaults kept).
constexpr auto item = [](auto... args) { return vor_test::runtime_ui_item(args...); };

TEST(RuntimeUiSoftware, panel_geometry_dim_blend_and_frame_at_three_sizes) {
  // The expected layout in pixels: u is the scale unit, W the panel's width and x0 its left edge.
  // The panel is centred, so x0 is (w - W) / 2, as in (320 - 244) / 2 = 38.
  struct Case {
    int w, h, stride_extra, u, W, x0;
  };
  const Case cases[] = {
      {320, 224, 0, 1, 244, 38}, {320, 224, 64, 1, 244, 38}, {640, 480, 0, 2, 488, 76},
      {640, 480, 36, 2, 488, 76}, {200, 240, 0, 1, 188, 6},  {200, 240, 2, 1, 188, 6},  // a stride not of whole pixels
  };
  for (const Case& k : cases) {
    // Names the size and extra stride in each failure, since the same checks run for all the
    // cases.
    SCOPED_TRACE(std::to_string(k.w) + "x" + std::to_string(k.h) + " +" + std::to_string(k.stride_extra));
    RuntimeUiHost host;
    const RecompRuntimeUiItem one = item("a", "A", RECOMP_RUNTIME_UI_TOGGLE);
    RecompRuntimeUiConfig c = host.config(&one, 1);
    Ui ui(recomp_runtime_ui_create(&c));
    recomp_runtime_ui_open(ui);
    Buffer b(k.w, k.h, k.w * 4 + k.stride_extra);
    b.fill(kGame);
    render(ui, b);
    EXPECT_TRUE(b.padding_untouched());
    // B and x1 are the first row and column past the panel. For 320 x 224 the panel covers rows 6
    // to 217 and columns 38 to 281; for 640 x 480, rows 12 to 467 and columns 76 to 563.
    const int u = k.u, top = 6 * u, B = k.h - 6 * u, x1 = k.x0 + k.W;
    // Outside the panel only the dim.
    for (auto [x, y] : {std::pair{0, 0}, {k.x0 - 1, k.h / 2}, {x1, k.h / 2}, {k.w - 1, k.h - 1}, {k.x0, top - 1},
                        {k.x0, B}})
      EXPECT_EQ(b.px(x, y), kGameDimmed) << x << "," << y;
    // The frame: u lines along each edge, the blended panel inside them.
    for (int t = 0; t < u; t++) {
      // Counting t inwards from each edge proves the full thickness: at unit 2 the top edge must
      // be accent in rows 12 and 13.
      EXPECT_EQ(b.px(k.x0 + k.W / 2, top + t), kDefaultAccent);
      EXPECT_EQ(b.px(k.x0 + k.W / 2, B - 1 - t), kDefaultAccent);
      EXPECT_EQ(b.px(k.x0 + t, k.h / 2), kDefaultAccent);
      EXPECT_EQ(b.px(x1 - 1 - t, k.h / 2), kDefaultAccent);
    }
    // The first pixel inside the frame must already be panel, so a frame one pixel too thick fails
    // here.
    EXPECT_EQ(b.px(k.x0 + k.W / 2, top + u), kGameUnderPanel);
    EXPECT_EQ(b.px(k.x0 + u, k.h / 2), kGameUnderPanel);
    EXPECT_EQ(b.px(x1 - u - 1, k.h / 2), kGameUnderPanel);
    // The chosen (only) section's bar, 15u high from 3u above its text.
    EXPECT_EQ(b.count(k.x0 + 4 * u, 35 * u, k.x0 + 5 * u, 50 * u, kDefaultSelection), (size_t)(15 * u * u));
    // One unit left of the bar the panel shows again, which fixes the bar's left edge.
    EXPECT_EQ(b.px(k.x0 + 3 * u, 36 * u), kGameUnderPanel);
  }
}

TEST(RuntimeUiSoftware, nothing_is_drawn_when_closed_or_the_buffer_is_refused) {
  RuntimeUiHost host;
  const RecompRuntimeUiItem one = item("a", "A", 0);
  RecompRuntimeUiConfig c = host.config(&one, 1);
  Ui ui(recomp_runtime_ui_create(&c));
  Buffer b(320, 224);
  b.fill(kGame);
  // A copy of all bytes, padding included, so a single stray write in any of the refused calls
  // shows.
  const std::vector<uint8_t> before = b.bytes;
  render(ui, b);  // closed
  recomp_runtime_ui_open(ui);
  // 1279 bytes are one short of a 320 pixel row. The calls after it try a zero width, a zero
  // height, a negative width, a null buffer and a null overlay.
  recomp_runtime_ui_render_argb8888(ui, b.data(), 320, 224, 320 * 4 - 1);
  recomp_runtime_ui_render_argb8888(ui, b.data(), 0, 224, 0);
  recomp_runtime_ui_render_argb8888(ui, b.data(), 320, 0, 1280);
  recomp_runtime_ui_render_argb8888(ui, b.data(), -5, 224, 1280);
  recomp_runtime_ui_render_argb8888(ui, nullptr, 320, 224, 1280);
  recomp_runtime_ui_render_argb8888(nullptr, b.data(), 320, 224, 1280);
  EXPECT_EQ(b.bytes, before);
  // The same overlay and buffer do draw with valid arguments, so the unchanged bytes above come
  // from the refusals and not from an overlay that has nothing to show.
  render(ui, b);
  EXPECT_NE(b.bytes, before);
}

TEST(RuntimeUiSoftware, bitmap_glyphs_their_cases_and_the_right_limit) {
  // Draws at (1, 1) on pixels of value 0, which no drawn pixel can equal because text is written
  // with alpha 255. The default limit of 1000 lies far past the 40 pixel width; end receives the x
  // where the next glyph would start.
  auto draw = [](const char* text, int scale = 1, int limit = 1000, int* end = nullptr) {
    Buffer b(40, 24);
    b.fill(0);
    const int x = draw_text(b.data(), b.w, b.h, b.stride, 1, 1, scale, 0x123456, text, limit);
    if (end) *end = x;
    return b;
  };
  // "!": the middle column over rows 0 to 4 and the dot in row 6, opaque.
  const Buffer bang = draw("!");
  for (int y = 0; y < 7; y++)
    for (int x = 0; x < 5; x++)
      EXPECT_EQ(bang.px(1 + x, 1 + y), x == 2 && y != 5 ? 0xFF123456u : 0u) << x << "," << y;
  // Counting over the whole buffer shows that nothing was drawn outside the 5 x 7 cell checked
  // above.
  EXPECT_EQ(bang.count(0, 0, 40, 24, 0xFF123456), 6u);
  // Each bit a scale x scale square.
  const Buffer big = draw("!", 3);
  EXPECT_EQ(big.count(0, 0, 40, 24, 0xFF123456), 6u * 9);
  // At scale 3 the middle column starts at 1 + 2 * 3 = 7 and covers columns 7 to 9; its five upper
  // rows become rows 1 to 15, giving 15 * 3 pixels.
  EXPECT_EQ(big.count(7, 1, 10, 16, 0xFF123456), 15u * 3);

  EXPECT_EQ(draw("abcxyz").bytes, draw("ABCXYZ").bytes);  // lower case as upper case
  EXPECT_EQ(draw("{").bytes, draw("?").bytes);             // outside 32..95: the fallback
  // The caret is code 94, inside 32..95, and still gives the fallback's pixels; the tab below is
  // code 9, under the range.
  EXPECT_EQ(draw("^").bytes, draw("?").bytes);
  EXPECT_EQ(draw("\t").bytes, draw("?").bytes);
  EXPECT_EQ(draw(" ").count(0, 0, 40, 24, 0), 960u);
  int end_plain = 0, end_skipped = 0;
  const Buffer plain = draw("A", 1, 1000, &end_plain);
  // The literal is split because a hexadecimal escape takes every hex digit after it, and the A
  // would be read as part of the first escape.
  const Buffer skipped = draw("\xC8" "A\xFF", 1, 1000, &end_skipped);  // bytes of 128 and above take no room
  EXPECT_EQ(plain.bytes, skipped.bytes);
  // A glyph is 5 wide and advances by 6, so text starting at 1 ends at 7.
  EXPECT_EQ(end_plain, 7);
  EXPECT_EQ(end_skipped, 7);
  // A glyph drawn only when its right edge stays within the limit.
  int end = 0;
  // B starts at 7 and its right edge is 7 + 5 = 12, so a limit of 12 still admits it and the pen
  // ends at 13.
  EXPECT_EQ(draw("AB", 1, 12, &end).bytes, draw("AB").bytes);
  EXPECT_EQ(end, 13);
  EXPECT_EQ(draw("AB", 1, 11, &end).bytes, draw("A").bytes);
  EXPECT_EQ(end, 7);
  // The edge of A is at 6, past the limit of 5: nothing is drawn and the pen stays at its start.
  EXPECT_EQ(draw("AB", 1, 5, &end).count(0, 0, 40, 24, 0), 960u);
  EXPECT_EQ(end, 1);
  // Clipped at every edge.
  Buffer tiny(3, 3);
  tiny.fill(0);
  // Starting at (-2, -3) the first glyph crosses the left and top edges and the later ones lie
  // right of the 3 x 3 frame. The next call starts in the last pixel at scale 4 and runs off the
  // right and bottom.
  draw_text(tiny.data(), 3, 3, 12, -2, -3, 1, 0xFFFFFF, "W#M", 100);
  draw_text(tiny.data(), 3, 3, 12, 2, 2, 4, 0xFFFFFF, "W", 100);
  EXPECT_TRUE(tiny.padding_untouched());
  EXPECT_EQ(draw_text(tiny.data(), 3, 3, 12, 0, 0, 1, 0, nullptr, 100), 0);
}

TEST(RuntimeUiSoftware, the_platform_key_chooses_the_palette) {
  struct Case {
    const char* key;
    uint32_t panel, accent;
  };
  const Case cases[] = {
      {"PS1", 0x121725, 0x2D7CFF}, {"psx", 0x121725, 0x2D7CFF}, {"Ps", 0x121725, 0x2D7CFF},
      {"N64", 0x181A1D, 0x3473DF}, {"x", 0x131A28, 0x9A5CFF},   {nullptr, 0x131A28, 0x9A5CFF},
      {"GBA", 0x17152A, 0x766CF0}, {"gbc", 0x1A121D, 0x9A5CFF}, {"gb", 0x141A0F, 0x9A5CFF},
      {"Genesis", 0x111725, 0x16A1E6}, {"nds", 0x13151A, 0x5392EC}, {"NES", 0x181B1E, 0xE43127},
      {"n65", 0x131A28, 0x9A5CFF},
  };
  for (const Case& k : cases) {
    RuntimeUiHost host;
    const RecompRuntimeUiItem one = item("a", "A", 0);
    RecompRuntimeUiConfig c = host.config(&one, 1);
    c.platform_key = k.key;
    Ui ui(recomp_runtime_ui_create(&c));
    recomp_runtime_ui_open(ui);
    Buffer b(320, 224);
    // Dimming black leaves black, so the panel's own share is all that remains of the blend.
    b.fill(0xFF000000);
    render(ui, b);
    // The panel blended over black, each channel cut down to a whole number: 0x131A28 has 19, 26
    // and 40, which become 17, 24 and 37, or 0xFF111825.
    auto under_black = [](uint32_t p) {
      return 0xFF000000u | (238 * (p >> 16 & 0xFF) / 255) << 16 | (238 * (p >> 8 & 0xFF) / 255) << 8 |
             238 * (p & 0xFF) / 255;
    };
    EXPECT_EQ(b.px(38, 6), 0xFF000000u | k.accent) << (k.key ? k.key : "null");
    // Column 40 lies between the one pixel frame at 38 and the selection bar that starts at 42, so
    // it shows the bare panel.
    EXPECT_EQ(b.px(40, 100), under_black(k.panel)) << (k.key ? k.key : "null");
  }
}

TEST(RuntimeUiSoftware, saved_and_done_stay_exactly_90_rendered_frames) {
  for (const char* status : {"Saved", "Done"}) {
    RuntimeUiHost host;
    const RecompRuntimeUiItem items[] = {item("t", "S", RECOMP_RUNTIME_UI_TEXT),
                                         item("a", "S", RECOMP_RUNTIME_UI_ACTION)};
    RecompRuntimeUiConfig c = host.config(items, 2);
    Ui ui(recomp_runtime_ui_create(&c));
    recomp_runtime_ui_open(ui);
    recomp_runtime_ui_enter_section(ui, 0);
    if (std::string(status) == "Saved") {
      ASSERT_EQ(recomp_runtime_ui_commit_text(ui, &items[0], "x"), 1);
    } else {
      // "Done" comes from running the action, the second item, while "Saved" above comes from
      // storing a text; both must last equally long.
      ui->chosen_item = 1;
      recomp_runtime_ui_handle_input(ui, RECOMP_RUNTIME_UI_INPUT_ACCEPT, 1, 0);
    }
    ASSERT_STREQ(ui->status_text, status);
    // The status is drawn right-aligned at R = 274, 12 rows above B = 218.
    const int width = 6 * (int)std::strlen(status) - 1;
    Buffer b(320, 224);
    // Frame 91 is one past the last on which the text may show. Time is counted in render calls,
    // not by a clock.
    for (int frame = 1; frame <= 91; frame++) {
      // Without a fresh fill the accent pixels of the frame before would remain and could be
      // counted as lit.
      b.fill(0xFF000000);
      render(ui, b);
      // A glyph is 7 rows high, so the text covers rows 206 to 212; "Saved" is 6 * 5 - 1 = 29
      // pixels wide and starts at column 245.
      const size_t lit = b.count(274 - width, 206, 274, 213, kDefaultAccent);
      if (frame <= 90)
        ASSERT_GT(lit, 0u) << status << " frame " << frame;
      else
        EXPECT_EQ(lit, 0u) << status << " frame " << frame;
    }
  }
}

TEST(RuntimeUiSoftware, a_long_subtitle_takes_its_own_line_and_the_rows_follow) {
  struct Case {
    const char* subtitle;
    int bar_top;
  };
  const Case cases[] = {{"Hi", 35}, {"", 35}, {"A subtitle far too long for the title's line", 45}};
  for (const Case& k : cases) {
    RuntimeUiHost host;
    const RecompRuntimeUiItem one = item("a", "A", 0);
    RecompRuntimeUiConfig c = host.config(&one, 1);
    c.subtitle = k.subtitle;
    Ui ui(recomp_runtime_ui_create(&c));
    recomp_runtime_ui_open(ui);
    Buffer b(320, 224);
    b.fill(0xFF000000);
    render(ui, b);
    EXPECT_EQ(b.px(42, k.bar_top), kDefaultSelection) << k.subtitle;
    // The row above must not be selected, which pins the bar's top exactly: 35 with a short or
    // empty subtitle, ten rows lower with a long one.
    EXPECT_NE(b.px(42, k.bar_top - 1), kDefaultSelection) << k.subtitle;
  }
}

TEST(RuntimeUiSoftware, the_chosen_row_stays_visible_in_a_long_list) {
  RuntimeUiHost host;
  std::vector<RecompRuntimeUiItem> items(20, item("a", "A", RECOMP_RUNTIME_UI_ACTION));
  RecompRuntimeUiConfig c = host.config(items.data(), items.size());
  Ui ui(recomp_runtime_ui_create(&c));
  recomp_runtime_ui_open(ui);
  recomp_runtime_ui_enter_section(ui, 0);
  ui->chosen_item = 19;
  Buffer b(320, 224);
  b.fill(0xFF000000);
  render(ui, b);
  // Ten rows fit between 38 and 190: the chosen one is the tenth shown.
  EXPECT_EQ(b.px(42, 38 + 15 * 9 - 3), kDefaultSelection);
  // Row 35 is where the bar of the first row shown would start (38 - 3). With item 19 shown tenth,
  // that row belongs to item 10.
  EXPECT_NE(b.px(42, 35), kDefaultSelection);
}

TEST(RuntimeUiSoftware, value_texts_of_the_rows) {
  RuntimeUiHost host;
  // "far" holds 9, beyond its two choices, and "none" gets no entry at all.
  host.values = {{"t", 1}, {"c", 1}, {"n", -7}, {"off", 0}, {"far", 9}};
  const char* labels[] = {"Low", nullptr};
  RecompRuntimeUiItem items[] = {item("t", "S", RECOMP_RUNTIME_UI_TOGGLE), item("off", "S", RECOMP_RUNTIME_UI_TOGGLE),
                                 item("c", "S", RECOMP_RUNTIME_UI_CHOICE), item("far", "S", RECOMP_RUNTIME_UI_CHOICE),
                                 item("n", "S", RECOMP_RUNTIME_UI_RANGE),  item("a", "S", RECOMP_RUNTIME_UI_ACTION),
                                 item("none", "S", RECOMP_RUNTIME_UI_RANGE)};
  items[2].choice_labels = labels;  // value 1 has a null label
  items[2].choice_count = 2;
  items[3].choice_labels = labels;
  items[3].choice_count = 2;
  RecompRuntimeUiConfig c = host.config(items, 7);
  Ui ui(recomp_runtime_ui_create(&c));
  // In the order of items: the third has a null label, the fourth a value outside its choices and
  // the last no value, and all three read as "?". An action shows ">".
  const char* expected[] = {"On", "Off", "?", "?", "-7", ">", "?"};
  for (size_t i = 0; i < 7; i++) {
    char out[128];
    vor_runtime_ui::sw_value_text(ui, items[i], out, sizeof out);
    EXPECT_STREQ(out, expected[i]) << items[i].id;
  }
  // The same overlay must show the new value, so the text is worked out from the host at each
  // call.
  host.values["c"] = 0;
  char out[128];
  vor_runtime_ui::sw_value_text(ui, items[2], out, sizeof out);
  EXPECT_STREQ(out, "Low");
}

TEST(RuntimeUiSoftware, hostile_texts_stay_inside_the_panel_and_a_1x1_buffer_is_safe) {
  RuntimeUiHost host;
  const std::string long_text(1000, 'W');
  const char* labels[] = {nullptr, nullptr};
  RecompRuntimeUiItem items[] = {item("t", "S", RECOMP_RUNTIME_UI_CHOICE), item("u", long_text.c_str(), 0)};
  items[0].label = long_text.c_str();
  items[0].description = long_text.c_str();
  items[0].choice_labels = labels;
  items[0].choice_count = 2;
  host.values["t"] = 0;
  RecompRuntimeUiConfig c = host.config(items, 2);
  c.title = long_text.c_str();
  c.subtitle = long_text.c_str();
  Ui ui(recomp_runtime_ui_create(&c));
  // The first pass draws the section list and the second the rows inside a section. Opening again
  // is harmless: it returns an open overlay to the list.
  for (int in_section : {0, 1}) {
    recomp_runtime_ui_open(ui);
    if (in_section) recomp_runtime_ui_enter_section(ui, 0);
    // Set by hand so that the status line is drawn along with the overlong texts.
    ui->status_text = "Saved";
    ui->status_timer = 5;
    Buffer b(320, 224);
    b.fill(kGame);
    render(ui, b);
    // Outside the panel only the dim; in its right margin only the panel
    // and the chosen row's bar.
    EXPECT_EQ(b.count(0, 0, 38, 224, kGameDimmed), 38u * 224);
    EXPECT_EQ(b.count(282, 0, 320, 224, kGameDimmed), 38u * 224);
    // Columns 275 to 280 lie between the text's right end at 274 and the frame at 281, and rows 7
    // to 216 lie inside the frame; a glyph drawn too far right lands here.
    for (int y = 7; y < 217; y++)
      for (int x = 275; x < 281; x++)
        ASSERT_TRUE(b.px(x, y) == kGameUnderPanel || b.px(x, y) == kDefaultSelection) << x << "," << y;
  }
  // One pixel leaves no room for a panel, so only the dim may change it.
  Buffer one(1, 1);
  one.fill(kGame);
  render(ui, one);
  EXPECT_EQ(one.px(0, 0), kGameDimmed);
  EXPECT_TRUE(one.padding_untouched());
}

// The standard items inside Graphics after a change, over a gradient, at
// 640 x 480 (unit 2), byte for byte.
TEST(RuntimeUiSoftware, the_standard_items_match_their_golden) {
  RuntimeUiHost host;
  host.fill_standard_values();
  RecompRuntimeUiStandardConfig s = host.standard();
  s.config.subtitle = "Varoth Orvane";
  s.config.platform_key = "ps";
  Ui ui(recomp_runtime_ui_create_standard(&s));
  ASSERT_NE(ui.ui, nullptr);
  recomp_runtime_ui_open(ui);
  recomp_runtime_ui_enter_section(ui, section_index(ui, "Graphics"));
  ui->chosen_item = 2;  // Texture filtering
  recomp_runtime_ui_handle_input(ui, RECOMP_RUNTIME_UI_INPUT_RIGHT, 1, 0);
  // Stops before the golden comparison if the key press did not reach the host, because the image
  // depends on the new value and on the status it raises.
  ASSERT_EQ(host.values["graphics.texture_filter"], 1);
  Buffer b(640, 480);
  // Red runs from 0 to 255 across and green from 0 to 255 down, so the backdrop differs from place
  // to place and a blend that read the wrong pixel would show.
  for (int y = 0; y < 480; y++)
    for (int x = 0; x < 640; x++)
      b.set(x, y, 0xFF000000u | (uint32_t)(x * 255 / 639) << 16 | (uint32_t)(y * 255 / 479) << 8 | 0x60);
  render(ui, b);
  vor_test::RgbImage shot{640, 480, std::vector<uint8_t>(640 * 480 * 3)};
  for (int y = 0; y < 480; y++)
    for (int x = 0; x < 640; x++) {
      const uint32_t p = b.px(x, y);
      uint8_t* o = &shot.rgb[((size_t)y * 640 + x) * 3];
      o[0] = p >> 16 & 0xFF, o[1] = p >> 8 & 0xFF, o[2] = p & 0xFF;
    }
  // The returned text is the failure message; an empty one means the image matched.
  const std::string failed = vor_test::check_golden(shot, "runtime_ui_software", 0, 0);
  EXPECT_TRUE(failed.empty()) << failed;
}

}  // namespace
