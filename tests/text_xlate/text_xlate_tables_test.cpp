// Translation tables: the character conversion, hex text, terminator modes
// and the source hash; the loader over real table files (languages and
// fallback, duplicates and file order, rectangle and width rules, the log
// line, the language switches) and hostile folders (syntax errors, elements
// that are not tables, FIFOs, device links, a huge hex text).
#include <sys/stat.h>

#include <toml.hpp>

#include "tests/text_xlate/xlate_fixture.h"

namespace {

using namespace xlate_test;
using text_xlate::fw_sjis_for_ascii;
using text_xlate::normalise_code_point;
using text_xlate::utf8_next;

// Decodes just the character at offset 0 and ignores the rest of the text, so each case below
// holds a single character. The steps run in the loader's order: decode UTF-8, normalise the code
// point, then map it to a two-byte code.
uint16_t code_of(const std::string& utf8) {
  size_t at = 0;
  return fw_sjis_for_ascii(normalise_code_point(utf8_next(utf8, &at)));
}

// The rows pin both ends of each contiguous run: A to Z is 0x8260 to 0x8279, a to z is 0x8281 to
// 0x829A, 0 to 9 is 0x824F to 0x8258. Full-width H must land on the same code as plain H, 0x8260 +
// 7 = 0x8267. Characters without a mapping share 0x8140 with the space.
TEST(XlateConversion, characters_become_full_width_codes) {
  const struct {
    const char* utf8;
    uint16_t code;
  } cases[] = {
      {"\xEF\xBC\xA8", 0x8267},  // U+FF28 full-width H
      {"\xEF\xBD\x89", 0x8289},  // U+FF49 full-width i
      {"\xEF\xBC\x81", 0x8149},  // U+FF01 full-width !
      {"\xC3\xA9", 0x8140},      // U+00E9: outside ASCII
      {"\xE3\x80\x80", 0x8140},  // U+3000 ideographic space
      {"A", 0x8260}, {"Z", 0x8279}, {"0", 0x824F}, {"9", 0x8258}, {"a", 0x8281}, {"z", 0x829A},
      {"!", 0x8149}, {"?", 0x8148}, {"_", 0x8151}, {"[", 0x816D}, {"/", 0x815E}, {":", 0x8146},
      {" ", 0x8140}, {"#", 0x8140}, {"\\", 0x8140}, {"^", 0x8140}, {"`", 0x8140}, {"{", 0x8140},
      {"|", 0x8140}, {"~", 0x8140}, {"\x7F", 0x8140},
  };
  for (const auto& c : cases) EXPECT_EQ(code_of(c.utf8), c.code) << c.utf8;
}

TEST(XlateConversion, malformed_utf8_is_one_space_a_byte) {
  // A 4-byte lead, a stray continuation byte and a sequence cut by the end.
  EXPECT_EQ(text_xlate::sj_transcode("\xF0\x9F", false), (std::vector<uint8_t>{0x81, 0x40, 0x81, 0x40}));
  // 0xE3 announces three bytes but two are present. Each byte becomes its own space, so the result
  // is two codes and not one for the broken sequence.
  EXPECT_EQ(text_xlate::sj_transcode("\xE3\x81", false), (std::vector<uint8_t>{0x81, 0x40, 0x81, 0x40}));
  EXPECT_EQ(text_xlate::sj_transcode("\xC3", false), (std::vector<uint8_t>{0x81, 0x40}));
}

// The flag selects the byte order of each two-byte code: H is 0x8267, written 82 67 with false and
// 67 82 with true. Newline, carriage return and form feed stay single bytes, so the output length
// is not simply twice the character count.
TEST(XlateConversion, redirect_form_keeps_controls_and_orders_bytes) {
  EXPECT_EQ(text_xlate::sj_transcode("Hi\n\r\f", false),
            (std::vector<uint8_t>{0x82, 0x67, 0x82, 0x89, 0x0A, 0x0D, 0x0C}));
  EXPECT_EQ(text_xlate::sj_transcode("Hi", true), (std::vector<uint8_t>{0x67, 0x82, 0x89, 0x82}));
}

// A lone last character is dropped before it can matter, so "82A01" and "82A0z" both give two
// bytes. A bad digit inside a full pair empties the whole result, even after good pairs: "82G0"
// does not keep 0x82.
TEST(XlateHex, pairs_decode_or_nothing) {
  const struct {
    const char* text;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"82A0", {0x82, 0xA0}}, {"82a0", {0x82, 0xA0}}, {"82A01", {0x82, 0xA0}}, {"82A0z", {0x82, 0xA0}},
      {"82 A0", {}},          {"0x82", {}},           {"8", {}},                {"", {}},
      {"zz", {}},             {"82G0", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(text_xlate::hex_to_bytes(c.text), c.bytes) << c.text;
  // Halfwords are read low byte first, so the bytes 40 81 become 0x8140.
  EXPECT_EQ(text_xlate::hex_to_halfwords("4081FFFF"), (std::vector<uint16_t>{0x8140, 0xFFFF}));
  // The fifth digit is dropped as in the byte decoder, which leaves two bytes and so one halfword.
  // An odd number of whole bytes, as in the next check, gives nothing instead.
  EXPECT_EQ(text_xlate::hex_to_halfwords("40814"), (std::vector<uint16_t>{0x8140}));
  EXPECT_TRUE(text_xlate::hex_to_halfwords("408182").empty()) << "odd number of bytes";
  EXPECT_TRUE(text_xlate::hex_to_halfwords("").empty());
}

TEST(XlateHash, fnv1a_with_its_own_basis) {
  const uint8_t abc[] = {0x61, 0x62, 0x63};
  // The string table is keyed by this hash, so a change of basis or of step order would change the
  // key of each source text.
  EXPECT_EQ(text_xlate::source_hash(abc, 3), 0xE16801510DB89EFDull);
  // With no bytes no hashing step runs, so the result is the basis itself. The null pointer must
  // not be read when the length is 0.
  EXPECT_EQ(text_xlate::source_hash(nullptr, 0), 0x14650FB0739D0383ull);
}

// Gives the table key for raw source bytes. Tests look entries up by the decoded bytes: src_hex
// "414243" is found under hash_of("ABC").
uint64_t hash_of(const std::string& bytes) {
  return text_xlate::source_hash(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

using XlateLoad = XlateTest;

// The special modes match exact spellings, not any mix of case: "ffff" and "FFFF" give 2 while
// "Ffff" falls to the default of 1, as do unknown and empty texts.
TEST_F(XlateLoad, term_texts_give_their_modes) {
  const struct {
    const char* term;
    int32_t mode;
  } cases[] = {{"ffff", 2}, {"FFFF", 2}, {"none", 0}, {"Ffff", 1}, {"NUL", 1}, {"0", 1}, {"", 1}, {"nul", 1}};
  std::string file;
  // Each row gets its own source text, src0, src1 and so on, because entries with equal source
  // bytes would replace one another in the table.
  for (size_t i = 0; i < std::size(cases); i++)
    file += "[[entry]]\nsrc_hex = \"" + hex_of("src" + std::to_string(i)) + "\"\nen = \"X\"\nterm = \"" +
            cases[i].term + "\"\n";
  // An integer where text is expected must neither raise nor drop the entry; it loads with the
  // default mode.
  file += "[[entry]]\nsrc_hex = \"" + hex_of("untermed") + "\"\nen = \"X\"\nterm = 3\n";
  write("t.toml", file);
  init("en");
  // at() throws when a key is absent, so this loop also proves that no entry was skipped for its
  // term.
  for (size_t i = 0; i < std::size(cases); i++)
    EXPECT_EQ(st().table.at(hash_of("src" + std::to_string(i))).term, cases[i].mode) << cases[i].term;
  EXPECT_EQ(st().table.at(hash_of("untermed")).term, 1) << "a term that is no text";
}

TEST_F(XlateLoad, syntax_error_beside_a_valid_file_counts_one_file_in_the_log_line) {
  // The header lacks its second closing bracket, so the parse fails. The name sorts before b.toml,
  // so loading has to carry on past the failure.
  write("a.toml", "[[entry]\nsrc_hex = ");
  write("b.toml", "[[entry]]\nsrc_hex = \"414243\"\nen = \"Hi\"\n");
  const std::string log = init("en");
  // The comparison is exact: the broken file is left out of the file count and nothing else about
  // it reaches stderr.
  EXPECT_EQ(log, "[xlate] loaded 1 entries + 0 glyph-labels + 0 vram-patches + 0 msg-inplace from 1 file(s) in " +
                     tables.string() + " (lang=en apply=on)\n");
  EXPECT_EQ(st().table.at(hash_of("ABC")).text, "Hi");
}

// The en text is used when the language's own key is absent, not when that key is present but
// unusable. That is why fr = 5 skips the entry although en is there. The jp row shows that the
// table is filled even for a language that applies nothing.
TEST_F(XlateLoad, language_key_then_en_fallback) {
  const struct {
    const char* lang;
    const char* keys;
    const char* text;  // null: skipped
  } cases[] = {
      {"fr", "fr = \"Salut\"\nen = \"Hi\"", "Salut"},
      {"fr", "en = \"Hi\"", "Hi"},
      {"fr", "de = \"Hallo\"", nullptr},
      {"fr", "fr = 5\nen = \"Hi\"", nullptr},  // a wrong type is the empty text
      {"en", "en = \"\"", nullptr},
      {"jp", "jp = \"Same\"\nen = \"Hi\"", "Same"},
  };
  for (const auto& c : cases) {
    // Each row starts from the start-up state, so an entry left by an earlier row cannot satisfy
    // or spoil this one. The write below replaces the previous t.toml.
    text_xlate_reset();
    write("t.toml", std::string("[[entry]]\nsrc_hex = \"414243\"\n") + c.keys + "\n");
    init(c.lang);
    const auto it = st().table.find(hash_of("ABC"));
    if (c.text == nullptr) {
      EXPECT_TRUE(it == st().table.end()) << c.lang << " " << c.keys;
    } else {
      // Must be the asserting form: it leaves the test before the end iterator would be
      // dereferenced.
      ASSERT_TRUE(it != st().table.end()) << c.lang << " " << c.keys;
      EXPECT_EQ(it->second.text, c.text);
    }
  }
}

TEST_F(XlateLoad, later_entries_and_later_files_win) {
  // b.toml is created first on purpose, so the result cannot come from creation order. By name the
  // texts arrive as "A", "first", "B", and the last one stays.
  write("b.toml", "[[entry]]\nsrc_hex = \"414243\"\nen = \"first\"\n[[entry]]\nsrc_hex = \"414243\"\nen = \"B\"\n");
  write("a.toml", "[[entry]]\nsrc_hex = \"414243\"\nen = \"A\"\n");
  const std::string log = init("en");
  // The log counts the entries read, including those that replaced an earlier one, so it says 3
  // while the table holds 1.
  EXPECT_NE(log.find("loaded 3 entries"), std::string::npos) << log;
  EXPECT_EQ(st().table.size(), 1u);
  EXPECT_EQ(st().table.at(hash_of("ABC")).text, "B") << "files in byte order of their names";
}

// The second address is cut to 32 bits, which leaves 0, and 0 counts as no address. That entry
// gets no in-place message but still joins the string table, hence one message and two table
// entries.
TEST_F(XlateLoad, ram_addr_adds_an_inplace_message) {
  write("t.toml",
        "[[entry]]\nsrc_hex = \"82A082A2\"\nen = \"Hi\"\nram_addr = 0x80010000\n"
        "[[entry]]\nsrc_hex = \"82A4\"\nen = \"Yo\"\nram_addr = 0x100000000\n");  // low 32 bits are 0
  const std::string log = init("en");
  ASSERT_EQ(st().msg_inplace.size(), 1u);
  EXPECT_EQ(st().msg_inplace[0].addr, 0x80010000u);
  EXPECT_EQ(st().table.size(), 2u);
  EXPECT_NE(log.find("+ 1 msg-inplace"), std::string::npos) << log;
}

// A rectangle may touch the edge but not cross it: x 1000 + w 24 = 1024 is accepted, 1000 + 25 =
// 1025 is not, and y 511 + h 1 = 512 is accepted. A missing x is refused like a negative one. Zero
// height is refused even though the empty pixel texts match its size.
TEST_F(XlateLoad, vram_patch_rectangle_rules) {
  // One pixel is a halfword of two bytes, or four hex digits, so this holds 96 digits. The
  // 25-pixel text lets the too-wide row fail on its bounds and not on its size.
  const std::string px24(24 * 2 * 2, '0');  // 24 pixels of 0
  const std::string px25(25 * 2 * 2, '0');
  const struct {
    const char* keys;
    std::string src, dst;
    bool used;
  } cases[] = {
      {"x = 1000\ny = 0\nw = 24\nh = 1", px24, px24, true},
      {"x = 1000\ny = 0\nw = 25\nh = 1", px25, px25, false},
      {"x = -1\ny = 0\nw = 24\nh = 1", px24, px24, false},
      {"y = 0\nw = 24\nh = 1", px24, px24, false},
      {"x = 0\ny = 511\nw = 24\nh = 1", px24, px24, true},
      {"x = 0\ny = 0\nw = 24\nh = 1", px24, px25, false},  // replacement of the wrong size
      {"x = 0\ny = 0\nw = 24\nh = 0", "", "", false},
  };
  for (const auto& c : cases) {
    text_xlate_reset();
    write("t.toml", std::string("[[vram_patch]]\n") + c.keys + "\nsrc_hex = \"" + c.src + "\"\nen_hex = \"" + c.dst +
                        "\"\n");
    init("en");
    EXPECT_EQ(st().vram_patches.size(), c.used ? 1u : 0u) << c.keys;
  }
}

// "3412" is the bytes 34 12, read low byte first as 0x1234. Had en_hex been chosen, the pixel
// would be 0xFFFF.
TEST_F(XlateLoad, vram_patch_language_pixels_before_en) {
  write("t.toml", "[[vram_patch]]\nx = 0\ny = 0\nw = 1\nh = 1\nsrc_hex = \"0000\"\nfr_hex = \"3412\"\nen_hex = \"FFFF\"\n");
  init("fr");
  ASSERT_EQ(st().vram_patches.size(), 1u);
  EXPECT_EQ(st().vram_patches[0].dst, std::vector<uint16_t>{0x1234});
}

// "OK" takes two codes of two bytes, 4 bytes in all. The label with width 3 is refused; the one
// without a width gets 4 from its source bytes and fits exactly. Address 0 drops a label and a
// separator alike.
TEST_F(XlateLoad, glyph_label_width_rules) {
  write("t.toml",
        "[[glyph_label]]\naddr = 0x80010000\nsrc_hex = \"82A082A2\"\nen = \"OK\"\nwidth = 3\n"
        "[[glyph_label]]\naddr = 0x80010010\nsrc_hex = \"82A082A2\"\nen = \"OK\"\n"
        "[[glyph_label]]\naddr = 0\nsrc_hex = \"82A0\"\nen = \"OK\"\n"
        "[[msg_sep]]\naddr = 0x80010020\n[[msg_sep]]\naddr = 0\n");
  const std::string log = init("en");
  ASSERT_EQ(st().glyph_labels.size(), 1u);
  EXPECT_EQ(st().glyph_labels[0].addr, 0x80010010u);
  EXPECT_EQ(st().glyph_labels[0].width, 4u) << "width defaults to the source bytes";
  EXPECT_EQ(st().msg_seps.size(), 1u);
  EXPECT_NE(log.find("+ 1 glyph-labels"), std::string::npos) << log;
}

TEST_F(XlateLoad, passthrough_languages_build_the_string_table_only) {
  write("t.toml",
        "[[entry]]\nsrc_hex = \"414243\"\nen = \"Hi\"\n[[glyph_label]]\naddr = 0x80010000\nsrc_hex = \"8140\"\nen = "
        "\"OK\"\n");
  for (const char* lang : {"jp", "off", ""}) {
    text_xlate_reset();
    // Loading en first makes each of the three switches a real change, since setting the current
    // language again does not reload.
    const std::string log = init("en");
    // The capture starts after init has ended its own, because GoogleTest allows one stderr
    // capture at a time.
    testing::internal::CaptureStderr();
    text_xlate_set_language(lang);
    const std::string changed = testing::internal::GetCapturedStderr();
    EXPECT_NE(changed.find("(lang=" + std::string(lang) + " apply=off)"), std::string::npos) << changed;
    EXPECT_EQ(st().table.size(), 1u) << lang;
    EXPECT_TRUE(st().glyph_labels.empty()) << lang;
    EXPECT_FALSE(st().apply_armed.load());
  }
}

TEST_F(XlateLoad, set_language_reloads_only_on_a_change_and_psx_lang_wins) {
  write("t.toml", "[[entry]]\nsrc_hex = \"414243\"\nen = \"Hi\"\nfr = \"Salut\"\n");
  init("en");
  testing::internal::CaptureStderr();
  text_xlate_set_language("en");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "same language: no reload";
  testing::internal::CaptureStderr();
  // A null language acts as the empty one: it counts as a change from en, reloads and turns
  // applying off.
  text_xlate_set_language(nullptr);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("(lang= apply=off)"), std::string::npos);

  text_xlate_reset();
  // Set before init so that it overrides the language passed there. It also holds against later
  // switches: the request for "de" prints nothing and the French text stays.
  setenv("PSX_LANG", "fr", 1);
  const std::string log = init("en");
  EXPECT_NE(log.find("lang=fr"), std::string::npos) << log;
  testing::internal::CaptureStderr();
  text_xlate_set_language("de");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(st().lang, "fr");
  EXPECT_EQ(st().table.at(hash_of("ABC")).text, "Salut");
  // The environment outlives the test. SetUp unsets this variable too, so an exception before this
  // line does not affect the next test of the fixture.
  unsetenv("PSX_LANG");
}

// "10" turns capture on because it begins with 1. The variable is set between the reset and init,
// and the result is checked after init.
TEST_F(XlateLoad, capture_switch_reads_its_first_character) {
  const struct {
    const char* value;
    bool on;
  } cases[] = {{"1", true}, {"10", true}, {"0", false}, {"yes", false}, {"", false}};
  for (const auto& c : cases) {
    text_xlate_reset();
    setenv("PSX_XLATE_CAPTURE", c.value, 1);
    init("en");
    EXPECT_EQ(st().capture_on.load(), c.on) << c.value;
  }
  unsetenv("PSX_XLATE_CAPTURE");
}

// The extension is case-sensitive and must end the name, subfolders are not searched, and a folder
// named like a table is passed over. For a link, the name comes from the link and the file type
// from its target, so link.toml counts although it points to a .txt file.
TEST_F(XlateLoad, only_toml_files_directly_in_the_folder_count) {
  const std::string entry = "[[entry]]\nsrc_hex = \"414243\"\nen = \"Hi\"\n";
  write("a.TOML", entry);
  write("a.toml.bak", entry);
  fs::create_directories(tables / "sub");
  std::ofstream(tables / "sub" / "a.toml") << entry;
  fs::create_directories(tables / "dir.toml");
  std::ofstream(root / "outside.txt") << entry;
  fs::create_symlink(root / "outside.txt", tables / "link.toml");
  const std::string log = init("en");
  EXPECT_NE(log.find("from 1 file(s)"), std::string::npos) << "only the link by its target: " << log;
}

// No log line appears at all, not even one with zero counts. With a null root the requested
// language is still recorded.
TEST_F(XlateLoad, missing_folder_or_root_loads_nothing_silently) {
  fs::remove_all(tables);
  EXPECT_EQ(init("en"), "");
  EXPECT_FALSE(st().apply_armed.load());
  text_xlate_reset();
  testing::internal::CaptureStderr();
  text_xlate_init(nullptr, "fr");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(st().lang, "fr");
}

// ---- hostile folders

TEST_F(XlateLoad, element_that_is_no_table_stops_init_with_the_type_error) {
  write("a.toml", "[[entry]]\nsrc_hex = \"414243\"\nen = \"Hi\"\n");
  // The elements are integers, and asking toml11 whether such a value contains a key raises its
  // type error. The name sorts after a.toml, so the valid entry is already in the table by then.
  write("b.toml", "msg_sep = [1, 2]\n");
  try {
    init("en");
    FAIL() << "no type error";
  } catch (const toml::type_error& e) {
    // The exception left the fixture's init before it could end its stderr capture. It has to be
    // ended here, or the next init would start a second one.
    testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string(e.what()).find("toml::value::contains(key): "), std::string::npos) << e.what();
  }
  EXPECT_EQ(st().table.size(), 1u) << "what was read before the error stays";
  EXPECT_FALSE(st().apply_armed.load());
  EXPECT_EQ(st().msg_sep_pending, 0);

  // A passthrough language never reads msg_sep; an entry that is no table
  // fails in every language.
  text_xlate_reset();
  EXPECT_NO_THROW(init("jp"));
  text_xlate_reset();
  write("b.toml", "entry = [\"x\"]\n");
  EXPECT_THROW(init("jp"), toml::type_error);
  // Ends the capture that the throwing init above left open.
  testing::internal::GetCapturedStderr();
}

TEST_F(XlateLoad, type_error_at_a_language_change_turns_translation_off) {
  write("a.toml", "[[entry]]\nsrc_hex = \"414243\"\nen = \"Hi\"\n");
  write("b.toml", "[[entry]]\nsrc_hex = \"414244\"\nfr = \"Salut\"\n[[glyph_label]]\nfr = 1\n");
  write("c.toml", "glyph_label = [7]\n");
  init("jp");
  testing::internal::CaptureStderr();
  EXPECT_NO_THROW(text_xlate_set_language("fr"));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.rfind("[xlate] ", 0), 0u) << log;
  // Exactly one line means that the error replaces the usual load line and does not come in
  // addition to it.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_NE(log.find("toml::value::contains(key): "), std::string::npos) << log;
  EXPECT_FALSE(st().apply_armed.load());
  EXPECT_EQ(st().lang, "fr");
}

// Opening a FIFO for reading waits for a writer, and /dev/zero has no end, so both must be ruled
// out by file type before being read. Their names sort ahead of z.toml, so the loader has to get
// past them to reach the valid entry.
TEST_F(XlateLoad, fifo_and_device_link_are_skipped_without_hanging) {
  ASSERT_EQ(mkfifo((tables / "x.toml").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", tables / "y.toml");
  write("z.toml", "[[entry]]\nsrc_hex = \"414243\"\nen = \"Hi\"\n");
  const std::string log = init("en");
  EXPECT_NE(log.find("1 entries"), std::string::npos) << log;
  EXPECT_NE(log.find("from 1 file(s)"), std::string::npos) << log;
}

TEST_F(XlateLoad, ten_megabyte_src_hex_loads) {
  std::string big(10u << 20, 'A');
  write("t.toml", "[[entry]]\nsrc_hex = \"" + big + "\"\nen = \"Hi\"\n");
  const std::string log = init("en");
  EXPECT_NE(log.find("1 entries"), std::string::npos) << log;
  // Two digits make one byte, so 10 << 20 digits of A become 5 << 20 bytes of 0xAA. Finding this
  // key proves that the full length was decoded and hashed, not a shortened part.
  EXPECT_EQ(st().table.count(hash_of(std::string(5u << 20, '\xAA'))), 1u);
}

}  // namespace
