// In-place text and glyph patches: glyph labels and fixed messages written
// into guest RAM with their padding, cuts and terminators and blessed for
// the code tracking, separators, records that wait for their source bytes,
// VRAM patches against uploaded rectangles through the software renderer,
// and the diagnostics' JSON with its cut buffer.
#include <cstring>

#include "psx-runtime/core/interp.h"
#include "psx-runtime/gpu/gpu.h"
#include "tests/text_xlate/xlate_fixture.h"

namespace {

using namespace xlate_test;

// The tests load a small translation table with write() and init(), plant source bytes in guest
// RAM or source pixels in VRAM, run the patch code and compare memory and counters with
// hand-worked results. RAM patches go through run_passes(), while VRAM patches start from an
// upload notice or the vpatch request. The text_xlate state is shared, so tests that loop over
// cases reset it and guest RAM before each one. The tables spell out 0x80050000 and its offsets as
// text, so kAddr cannot change without them.
constexpr uint32_t kAddr = 0x80050000;

class XlatePatch : public XlateTest {
 protected:
  // Calls the three RAM passes directly, so a test need not make hundreds of dispatches to reach
  // the next periodic run. The _locked functions expect the caller to hold the state's mutex.
  void run_passes() {
    std::lock_guard<std::mutex> lock(st().mtx);
    text_xlate::glyph_labels_patch_locked(ram());
    text_xlate::msg_inplace_patch_locked(ram());
    text_xlate::msg_seps_patch_locked(ram());
  }
};

// Builds the string byte by byte, so 0x00 can stand in the middle, where a plain literal converted
// to std::string would end.
std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s += (char)b;
  return s;
}

// Glyphs are two bytes, low byte first. OK in width 10 takes 4 bytes and three spaces (40 81) fill
// the other 6. Width 9 holds only four whole glyphs of ABCDE, so the ninth byte keeps its 0xEE.
TEST_F(XlatePatch, glyph_labels_fill_their_room_without_terminator) {
  const struct {
    const char* text;
    int width;
    std::string ram;  // the width + 1 bytes from the label afterwards
  } cases[] = {
      {"OK", 10, bytes({0x6E, 0x82, 0x6A, 0x82, 0x40, 0x81, 0x40, 0x81, 0x40, 0x81, 0xEE})},
      {"ABCDE", 9, bytes({0x60, 0x82, 0x61, 0x82, 0x62, 0x82, 0x63, 0x82, 0xEE, 0xEE})},
      {"A\\nB", 6, bytes({0x60, 0x82, 0x40, 0x81, 0x61, 0x82, 0xEE})},  // a line feed is a space here
  };
  for (const auto& c : cases) {
    text_xlate_reset();
    memory_reset();
    // The 0xEE filler differs from whatever a patch writes here, so an untouched byte can be told
    // from padding or a terminator.
    poke(kAddr, std::string(20, '\xEE'));
    poke(kAddr, "\x82\xA0");
    write("t.toml", "[[glyph_label]]\naddr = 0x80050000\nsrc_hex = \"82A0\"\nen = \"" + std::string(c.text) +
                        "\"\nwidth = " + std::to_string(c.width) + "\n");
    init("en");
    run_passes();
    EXPECT_EQ(hex_of(peek(kAddr, c.ram.size())), hex_of(c.ram)) << c.text;
    EXPECT_EQ(st().glyph_pending, 0);
    EXPECT_TRUE(st().glyph_labels[0].patched);
  }
}

// The source's 6 bytes are the room for text. Hi takes 4 and gets one space under nul, but under
// none the last source character (82 A4) stays. ABCDE is cut to three characters before FF FF.
// Unlike in a glyph label, a line feed becomes FE FF.
TEST_F(XlatePatch, messages_are_cut_padded_and_terminated) {
  const std::string src = bytes({0x82, 0xA0, 0x82, 0xA2, 0x82, 0xA4});
  const struct {
    const char* term;
    const char* text;
    std::string ram;  // 9 bytes from the message afterwards
    // Two bytes are counted for the terminator even when nul writes only one: 6 + 2 = 8. With none
    // it is just the 6 message bytes.
    size_t blessed;   // the message written and its terminator's room
  } cases[] = {
      {"nul", "Hi", bytes({0x67, 0x82, 0x89, 0x82, 0x40, 0x81, 0x00, 0xEE, 0xEE}), 8},
      {"none", "Hi", bytes({0x67, 0x82, 0x89, 0x82, 0x82, 0xA4, 0xEE, 0xEE, 0xEE}), 6},
      {"ffff", "ABCDE", bytes({0x60, 0x82, 0x61, 0x82, 0x62, 0x82, 0xFF, 0xFF, 0xEE}), 8},
      {"nul", "A\\nB", bytes({0x60, 0x82, 0xFE, 0xFF, 0x61, 0x82, 0x00, 0xEE, 0xEE}), 8},
  };
  for (const auto& c : cases) {
    text_xlate_reset();
    memory_reset();
    poke(kAddr, src + std::string(8, '\xEE'));
    // The reference copy of the code tracking: the bless must cover the
    // message and its terminator's room, and nothing more.
    static uint8_t reference[16];
    // The array is static and keeps the previous case's bytes, which could hide a missing bless,
    // so it is cleared first.
    std::memset(reference, 0, sizeof reference);
    // The mask turns the guest address into an offset in 2 MiB of RAM: 0x80050000 becomes 0x50000.
    dirty_ram_register_text_image(kAddr & 0x1FFFFF, reference, sizeof reference);
    write("t.toml", "[[entry]]\nsrc_hex = \"" + hex_of(src) + "\"\nen = \"" + c.text + "\"\nterm = \"" + c.term +
                        "\"\nram_addr = 0x80050000\n");
    init("en");
    run_passes();
    EXPECT_EQ(hex_of(peek(kAddr, 9)), hex_of(c.ram)) << c.term << " " << c.text;
    EXPECT_EQ(hex_of(std::string((const char*)reference, c.blessed)), hex_of(peek(kAddr, c.blessed))) << c.term;
    // RAM holds 0xEE at this offset, so a bless one byte too long would replace the zero.
    EXPECT_EQ(reference[c.blessed], 0) << "blessed past the terminator's room";
    dirty_ram_reset_for_boot();
  }
}

TEST_F(XlatePatch, records_wait_for_their_source_bytes) {
  write("t.toml",
        "[[entry]]\nsrc_hex = \"82A082A2\"\nen = \"Hi\"\nram_addr = 0x80050000\n"
        "[[glyph_label]]\naddr = 0x80050010\nsrc_hex = \"82A0\"\nen = \"A\"\n"
        "[[msg_sep]]\naddr = 0x80050020\n"
        "[[msg_sep]]\naddr = 0x807FFFFF\n");  // its second byte is past the 8 MiB window
  init("en");
  run_passes();
  // RAM is still all zero, so no record matches and nothing may be written.
  EXPECT_EQ(st().msg_inplace_pending, 1);
  EXPECT_EQ(st().glyph_pending, 1);
  EXPECT_EQ(st().msg_sep_pending, 2);
  EXPECT_EQ(peek(kAddr, 4), std::string(4, '\0'));

  poke(kAddr, "\x82\xA0\x82\xA2");
  poke(kAddr + 0x10, "\x82\xA0");
  poke(kAddr + 0x20, "\x40\x81");
  run_passes();
  EXPECT_EQ(peek(kAddr, 4), "\x67\x82\x89\x82");
  EXPECT_EQ(peek(kAddr + 0x10, 2), "\x60\x82");
  EXPECT_EQ(peek(kAddr + 0x20, 2), "\xFF\xFF");
  EXPECT_EQ(st().msg_inplace_pending, 0);
  EXPECT_EQ(st().glyph_pending, 0);
  // The separator at the window's last byte can never match and stays pending.
  EXPECT_EQ(st().msg_sep_pending, 1);

  // Written once a load: the game's own source bytes again stay.
  poke(kAddr, "\x82\xA0\x82\xA2");
  run_passes();
  EXPECT_EQ(peek(kAddr, 4), "\x82\xA0\x82\xA2");
  const std::string stats = json();
  EXPECT_NE(stats.find("\"msg_inplace\":1,\"msg_inplace_patched\":1,\"msg_inplace_pending\":0"), std::string::npos)
      << stats;
}

class XlateVram : public XlatePatch {
 protected:
  void SetUp() override {
    XlatePatch::SetUp();
    gpu_init();
  }
  // A 16 x 16 patch at (8, 8): source pixels 0x1111, replacement 0x2222.
  void arm_patch() {
    // Four hex digits make one pixel, 256 of them for 16 x 16. Both bytes of each value are equal,
    // so byte order plays no part in these tests.
    std::string src, dst;
    for (int i = 0; i < 256; i++) {
      src += "1111";
      dst += "2222";
    }
    write("t.toml", "[[vram_patch]]\nx = 8\ny = 8\nw = 16\nh = 16\nsrc_hex = \"" + src + "\"\nen_hex = \"" + dst + "\"\n");
    // Writing the pixels directly is no upload notice, so the patch is loaded and matching but not
    // yet applied when this returns.
    init("en");
    for (int y = 8; y < 24; y++)
      for (int x = 8; x < 24; x++) gr_vram_write(x, y, 0x1111);
  }
};

TEST_F(XlateVram, upload_covering_the_patch_replaces_its_pixels) {
  arm_patch();
  // This upload starts at 10 and misses columns and rows 8 and 9, so the patch must wait although
  // its source pixels are all there.
  text_xlate_vram_upload(10, 10, 64, 64);
  EXPECT_EQ(gr_vram_read(8, 8), 0x1111) << "an upload covering only part of the patch";
  text_xlate_vram_upload(0, 0, 64, 64);
  EXPECT_EQ(gr_vram_read(8, 8), 0x2222);
  EXPECT_EQ(gr_vram_read(23, 23), 0x2222);
  // The patch spans 8 to 23, so (24, 24) is the first pixel past its corner.
  EXPECT_EQ(gr_vram_read(24, 24), 0x0000);
  EXPECT_EQ(st().vram_patches[0].applied, 1u);
  text_xlate_vram_upload(0, 0, 64, 64);
  EXPECT_EQ(st().vram_patches[0].applied, 1u) << "its source pixels are gone";

  // One differing source pixel keeps the patch away.
  for (int y = 8; y < 24; y++)
    for (int x = 8; x < 24; x++) gr_vram_write(x, y, 0x1111);
  // The change is in the last pixel, so a comparison that stops early would wrongly apply the
  // patch.
  gr_vram_write(23, 23, 0x1112);
  text_xlate_vram_upload(0, 0, 1024, 512);
  EXPECT_EQ(gr_vram_read(8, 8), 0x1111);
}

TEST_F(XlateVram, vpatch_request_applies_every_patch_now) {
  arm_patch();
  const std::string out = json("vpatch");
  EXPECT_EQ(out, "{\"applied_now\":1,\"patches\":[{\"x\":8,\"y\":8,\"w\":16,\"h\":16,\"applied\":1}]}");
  EXPECT_EQ(gr_vram_read(8, 8), 0x2222);
}

TEST_F(XlatePatch, passthrough_changes_nothing_in_vram) {
  gpu_init();
  // The source 0000 matches the blank VRAM, so only the off setting keeps this patch from being
  // applied.
  write("t.toml", "[[vram_patch]]\nx = 0\ny = 0\nw = 1\nh = 1\nsrc_hex = \"0000\"\nen_hex = \"FFFF\"\n");
  init("off");
  text_xlate_vram_upload(0, 0, 1024, 512);
  EXPECT_EQ(gr_vram_read(0, 0), 0);
  EXPECT_EQ(json("vpatch"), "{\"applied_now\":0,\"patches\":[]}");
}

TEST_F(XlatePatch, debug_json_cuts_and_reports_the_full_length) {
  write("t.toml",
        "[[entry]]\nsrc_hex = \"414243\"\nen = \"Hi\"\n"
        "[[glyph_label]]\naddr = 0x80050010\nsrc_hex = \"82A0\"\nen = \"A\\\"B\"\n");
  init("en");
  const std::string full = json("stats");
  EXPECT_EQ(full,
            "{\"lang\":\"en\",\"apply\":true,\"capture\":false,\"table_entries\":1,\"distinct_captured\":0,"
            "\"calls\":0,\"hits\":0,\"glyph_labels\":1,\"glyph_patched\":0,\"glyph_pending\":1,\"vram_patches\":0,"
            "\"vram_applied\":0,\"msg_inplace\":0,\"msg_inplace_patched\":0,\"msg_inplace_pending\":0}");
  char small[16];
  // Filling with x leaves no stray zero, so the string compared below ends at 15 characters only
  // if the call wrote the terminator itself.
  std::memset(small, 'x', sizeof small);
  EXPECT_EQ(text_xlate_debug_json("stats", small, 16), (int32_t)full.size());
  EXPECT_EQ(std::string(small), full.substr(0, 15));
  EXPECT_EQ(text_xlate_debug_json(nullptr, small, 16), (int32_t)full.size()) << "null means stats";
  // With no buffer or no room the result is 0, not the full length.
  EXPECT_EQ(text_xlate_debug_json("stats", nullptr, 16), 0);
  EXPECT_EQ(text_xlate_debug_json("stats", small, 0), 0);

  // The label gives no width, so it takes the 2 bytes of its source. The quote, unescaped by the
  // table reader, must be escaped again in the JSON.
  EXPECT_EQ(json("glyph"), "[{\"addr\":\"80050010\",\"width\":2,\"patched\":false,\"en\":\"A\\\"B\"}]");
  EXPECT_EQ(json("todo"), "[]");
  // A second file with a different source adds to the first one's entry, so the reload must count
  // 2.
  write("u.toml", "[[entry]]\nsrc_hex = \"414244\"\nen = \"Yo\"\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(json("reload"), "{\"reloaded\":true,\"entries\":2}");
  testing::internal::GetCapturedStderr();
}

}  // namespace
