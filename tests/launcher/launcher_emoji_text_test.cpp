// Emoji text of the launcher on the staged Noto Color Emoji renderer:
// display conversion and its restore, the sprite registry's limits, the
// edit callback's cursor, and the chat send rules.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "imgui.h"
#include "launcher/emoji_internal.h"
#include "launcher/launcher_netplay.h"
#include "launcher/launcher_views.h"
#include "launcher/launcher_views_internal.h"
#include "tests/launcher/support/netplay_script.h"

namespace {

const std::string kEmojiFont = std::string(VOR_BINARY_DIR) + "/launcher/assets/fonts/NotoColorEmoji.ttf";
// Each of these takes four bytes in UTF-8, as many as a glyph character, so converting either way
// keeps text lengths and byte positions.
const std::string kGrin = "\xF0\x9F\x98\x80", kPad = "\xF0\x9F\x8E\xAE", kFire = "\xF0\x9F\x94\xA5";

// The private-use glyph character of sprite index i.
std::string glyph(int i) {
  // Values from 0xF0000 up need the four-byte UTF-8 form, so no shorter one is handled. Index 0
  // encodes as F3 B0 80 80.
  const int cp = 0xF0000 + i;
  std::string s;
  s += (char)(0xF0 | (cp >> 18));
  s += (char)(0x80 | ((cp >> 12) & 0x3F));
  s += (char)(0x80 | ((cp >> 6) & 0x3F));
  s += (char)(0x80 | (cp & 0x3F));
  return s;
}

// The buffer is filled with 0x7F, so a missing terminator shows up as extra characters in the
// result and not as a lucky zero.
std::string display(const std::string& text, size_t cap = 640) {
  std::string out(cap, '\x7F');
  vor_launcher::emoji_display(text.c_str(), out.data(), cap);
  return std::string(out.c_str());
}
std::string restore(const std::string& text, size_t cap = 1024) {
  std::string out(cap, '\x7F');
  vor_launcher::emoji_restore(text.c_str(), out.data(), cap);
  return std::string(out.c_str());
}

// Sprite cache, renderer and views are shared by the whole process. Resetting them around each
// test makes sprite indices start at 0 again, which the glyph(0) expectations rely on.
class EmojiText : public ::testing::Test {
 protected:
  void SetUp() override {
    vor_emoji::module_reset();
    vor_emoji::set_font_path(kEmojiFont.c_str());
    vor_launcher::emoji_cache() = vor_launcher::EmojiCache{};
    vor_launcher::views().emoji_atlas_dirty = false;
  }
  void TearDown() override {
    vor_launcher::emoji_cache() = vor_launcher::EmojiCache{};
    vor_emoji::module_reset();
  }
};

TEST_F(EmojiText, display_and_restore) {
  // The fresh cache has no pixel size yet, so nothing is converted and no sprite is registered.
  EXPECT_EQ(display("hi " + kGrin), "hi " + kGrin) << "before the first atlas build";
  EXPECT_TRUE(vor_launcher::emoji_cache().sprites.empty());
  vor_launcher::emoji_cache().px = 16;
  // Indices follow first appearance: grin gets 0, pad gets 1, and the second grin reuses 0, so two
  // sprites serve three emoji.
  const std::string shown = display("hi " + kGrin + " and " + kPad + kGrin);
  ASSERT_TRUE(recomp_emoji_backend_available()) << "the staged colour font renders";
  EXPECT_EQ(shown, "hi " + glyph(0) + " and " + glyph(1) + glyph(0));
  EXPECT_TRUE(vor_launcher::views().emoji_atlas_dirty);
  EXPECT_EQ(vor_launcher::emoji_cache().sprites.size(), 2u);
  EXPECT_TRUE(vor_launcher::emoji_cache().sprites[0].ready);
  EXPECT_EQ(restore(shown), "hi " + kGrin + " and " + kPad + kGrin);

  // The output ends before a glyph that does not fit whole.
  EXPECT_EQ(display("ab" + kGrin + "cd", 6), "ab");
  // Two letters, four glyph bytes and the terminator make 7. With 6 the glyph is left out, and the
  // "c" after it is not pulled forward although it would fit.
  EXPECT_EQ(display("ab" + kGrin + "cd", 7), "ab" + glyph(0));
  EXPECT_EQ(display("abcdef", 4), "abc");
  // A glyph of an unregistered index stays as it is.
  EXPECT_EQ(restore("x" + glyph(7) + "y"), "x" + glyph(7) + "y");
  // Null texts and tiny buffers.
  EXPECT_EQ(display(""), "");
  // A single byte has room for the terminator alone.
  char one[1] = {'z'};
  vor_launcher::emoji_display("abc", one, 1);
  EXPECT_EQ(one[0], '\0');
  vor_launcher::emoji_restore(nullptr, one, 1);
  EXPECT_EQ(one[0], '\0');
}

TEST_F(EmojiText, restore_is_bounded_to_1023_bytes) {
  vor_launcher::emoji_cache().px = 16;
  ASSERT_EQ(display(kFire), glyph(0));
  std::string many;
  for (int i = 0; i < 400; i++) many += glyph(0);  // 1,600 bytes, each restoring to 4
  // 255 sequences of 4 bytes make 1020; one more would need 1024. The larger buffer shows that the
  // bound is not the caller's capacity. Plain letters fill all 1023.
  const std::string r = restore(many, 2048);
  EXPECT_EQ(r.size(), 1020u) << "whole sequences only, within 1023";
  EXPECT_EQ(restore(std::string(1500, 'a'), 2048).size(), 1023u);
}

TEST_F(EmojiText, sprite_limits_keep_new_emoji_as_text) {
  vor_launcher::EmojiCache& e = vor_launcher::emoji_cache();
  e.px = 16;
  // Index 0 is a real rendered sprite; the loop adds 1 to 1023 by hand, keeping lookup and sprites
  // in step because a looked-up index selects the sprite at that position.
  ASSERT_EQ(display(kGrin), glyph(0));
  // 1,024 sprites: the next new sequence stays text, known ones still convert.
  for (int i = 1; i < 1024; i++) {
    vor_launcher::EmojiSprite s;
    s.utf8 = "seq" + std::to_string(i);
    s.codepoint = 0xF0000 + i;
    s.ready = true;
    e.lookup.emplace(s.utf8, i);
    e.sprites.push_back(s);
  }
  EXPECT_EQ(display(kPad), kPad);
  EXPECT_EQ(e.sprites.size(), 1024u);
  EXPECT_EQ(display(kGrin + kPad), glyph(0) + kPad);
  // Restoring takes the text from the sprite at the glyph's index, here the last valid one.
  EXPECT_EQ(restore(glyph(1023)), "seq1023");

  // Past the pixel budget: new sequences stay text too.
  e = vor_launcher::EmojiCache{};
  // The assignment replaced the contents behind the reference, so e still names the shared cache;
  // its pixel size has to be set again or nothing would convert anyway.
  e.px = 16;
  // Exactly 8 MiB already counts as used up, even with no sprite registered.
  e.sprite_bytes = 8 * 1024 * 1024;
  EXPECT_EQ(display(kPad), kPad);
  EXPECT_TRUE(e.sprites.empty());
}

// Covers sequences cut short, bytes that cannot start one, and a cut sequence followed by a
// letter. Only an end within the buffer is required, both for the display text and for its
// restored form; the converted text itself is left open.
TEST_F(EmojiText, invalid_utf8_stays_bounded) {
  vor_launcher::emoji_cache().px = 16;
  const std::string cases[] = {"\xF0\x9F", "\xF0\x9F\x98", "a\xFF\xFE" + kGrin, "\xC3", "\xE2\x80", "\xF7\xBF\xBF",
                               std::string("\xF0\x9F\x98\x80", 3) + "z"};
  for (const std::string& c : cases) {
    char out[16];
    std::memset(out, 0x7F, sizeof out);
    vor_launcher::emoji_display(c.c_str(), out, sizeof out);
    EXPECT_LT(std::strlen(out), sizeof out);
    char back[16];
    vor_launcher::emoji_restore(out, back, sizeof back);
    EXPECT_LT(std::strlen(back), sizeof back);
  }
}

TEST_F(EmojiText, typing_an_emoji_turns_it_into_a_glyph_and_moves_the_cursor) {
  vor_launcher::emoji_cache().px = 16;
  const std::string typed = "a" + kGrin + "b";
  char out[1024];
  int cursor = -1;
  // The cursor is a byte offset: 5 is one letter plus the four bytes of the emoji.
  ASSERT_TRUE(vor_launcher::emoji_convert_edit(typed.c_str(), 5, out, &cursor));
  EXPECT_EQ(std::string(out), "a" + glyph(0) + "b");
  EXPECT_EQ(cursor, 5) << "after the glyph";
  ASSERT_TRUE(vor_launcher::emoji_convert_edit(typed.c_str(), 99, out, &cursor));
  EXPECT_EQ(cursor, 6) << "a cursor past the end lands at the end";
  // Offset 4 lies between the two emoji and must stay between their glyphs.
  ASSERT_TRUE(vor_launcher::emoji_convert_edit((kGrin + kPad).c_str(), 4, out, &cursor));
  EXPECT_EQ(std::string(out), glyph(0) + glyph(1));
  EXPECT_EQ(cursor, 4);
  // Already converted: nothing changes.
  const std::string converted = out;
  // False tells the caller that the text needs no replacement. The input is a separate copy
  // because out is passed as the output again.
  EXPECT_FALSE(vor_launcher::emoji_convert_edit(converted.c_str(), 1, out, &cursor));
}

TEST_F(EmojiText, chat_send_rules) {
  vor_test::ScriptedNetplay np;
  std::unique_ptr<LauncherModel> m(new LauncherModel{});
  vor_launcher::ChatPanelIo io;
  io.user = &np;
  io.send = [](void* u, const char* t) { return static_cast<vor_test::ScriptedNetplay*>(u)->table.server_chat_send(u, t); };
  const char* failure = "Server chat is not available right now.";
  char edit[256] = "   ";
  // Return values: 0 nothing to send, -1 sending failed, 1 sent.
  EXPECT_EQ(vor_launcher::chat_send(m.get(), io, failure, edit, sizeof edit), 0);
  EXPECT_STREQ(edit, "   ") << "spaces only: not sent, kept";
  EXPECT_TRUE(np.sent.empty());

  vor_launcher::emoji_cache().px = 16;
  // The edit field holds the glyph form, as it would after typing, so sending has to turn it back
  // into real emoji.
  std::string typed = "  hi " + display(kGrin) + "   ";
  std::snprintf(edit, sizeof edit, "%s", typed.c_str());
  // A failed send keeps the message in the field for another try and puts the failure text into
  // the model's status.
  np.chat_send_result = -1;
  EXPECT_EQ(vor_launcher::chat_send(m.get(), io, failure, edit, sizeof edit), -1);
  EXPECT_EQ(std::string(edit), "  hi " + glyph(0)) << "trailing spaces go even when sending fails";
  EXPECT_STREQ(m->netplay_status, failure);
  ASSERT_EQ(np.sent.size(), 1u);
  EXPECT_EQ(np.sent[0], "hi " + kGrin) << "from the first non-space, restored";
  np.chat_send_result = 0;
  // Sends what the failed attempt left in the field; only success empties it.
  EXPECT_EQ(vor_launcher::chat_send(m.get(), io, failure, edit, sizeof edit), 1);
  EXPECT_STREQ(edit, "");
}

}  // namespace
