// String redirection at dispatch on a CPU context and guest RAM: what the
// scan takes for a string, the copy below sp and its terminators, the ring
// of recent copies, the stack-pointer limits, the capture table and its
// bound, the periodic passes, and several translated arguments of one call.
#include <cctype>
#include <cstring>

#include "psx-runtime/core/fntrace.h"
#include "tests/text_xlate/xlate_fixture.h"

namespace {

using namespace xlate_test;

constexpr uint32_t kStr = 0x80020000;   // where the tests put source strings
constexpr uint32_t kSp = 0x801FFF04;    // copies go to 0x801FF600
constexpr uint32_t kCopy = 0x801FF600;

uint32_t s_frame;
uint32_t host_frame() { return s_frame; }

class XlateDispatch : public XlateTest {
 protected:
  CPUState cpu{};

  void SetUp() override {
    XlateTest::SetUp();
    cpu = CPUState{};
    cpu.r[29] = kSp;
    PsxFntraceHooks hooks{};
    hooks.host_frame = host_frame;
    psx_fntrace_set_hooks(&hooks);
  }
  void TearDown() override {
    psx_fntrace_set_hooks(nullptr);
    XlateTest::TearDown();
  }
  // Tables of entries: each pair is (source bytes, translation line).
  void entries(std::initializer_list<std::pair<std::string, std::string>> list, const char* extra = "") {
    std::string file;
    for (const auto& e : list) file += "[[entry]]\nsrc_hex = \"" + hex_of(e.first) + "\"\nen = \"" + e.second + "\"\n" + extra;
    write("t.toml", file);
    init("en");
  }
  // One dispatch with a0 = a; the register afterwards.
  uint32_t dispatch_a0(uint32_t a) {
    cpu.r[4] = a;
    text_xlate_on_dispatch(&cpu, 0x80030000);
    return cpu.r[4];
  }
};

TEST_F(XlateDispatch, what_the_scan_takes_for_a_string) {
  const struct {
    std::string bytes;  // placed at kStr, followed by a 0x00
    bool redirected;
  } cases[] = {
      {"AB", false},
      {"ABC", true},
      {"\x82\xA0\x82\xA2", true},   // two double-byte characters
      {"\x82\xA0" "A", false},      // one double-byte character and one ASCII byte
      {std::string(511, 'A'), true},
      {std::string(512, 'A'), false},
      {"\x01" "ABC", false},        // first byte neither printable, kana nor lead
  };
  for (const auto& c : cases) {
    text_xlate_reset();
    memory_reset();
    poke(kStr, c.bytes + std::string(1, '\0'));
    entries({{c.bytes, "OK"}});
    EXPECT_EQ(dispatch_a0(kStr) != kStr, c.redirected) << c.bytes.size() << " bytes";
  }
}

TEST_F(XlateDispatch, copies_and_their_terminators) {
  const struct {
    const char* name;
    std::string src_term;  // what follows the source in RAM
    const char* term;      // the entry's term key
    bool le;
    std::string copy;      // the bytes at S, terminator included
  } cases[] = {
      {"nul source", std::string(1, '\0'), "nul", false, std::string("\x82\x67\x82\x89\x00", 5)},
      {"term ffff", std::string(1, '\0'), "ffff", false, "\x82\x67\x82\x89\xFE\xFF\xFF\xFF"},
      {"ffff source", "\xFF\xFF", "nul", false, "\x82\x67\x82\x89\xFE\xFF\xFF\xFF"},
      {"term none", "\xFF\xFF", "none", false, std::string("\x82\x67\x82\x89\x00", 5)},
      {"little-endian", std::string(1, '\0'), "nul", true, std::string("\x67\x82\x89\x82\x00", 5)},
  };
  for (const auto& c : cases) {
    text_xlate_reset();
    memory_reset();
    if (c.le) setenv("PSX_XLATE_LE", "1", 1);
    poke(kStr, "SRC" + c.src_term);
    write("t.toml", "[[entry]]\nsrc_hex = \"535243\"\nen = \"Hi\\n\"\nterm = \"" + std::string(c.term) + "\"\n");
    init("en");
    EXPECT_EQ(dispatch_a0(kStr), kCopy) << c.name;
    EXPECT_EQ(peek(kCopy, c.copy.size()), c.copy) << c.name;
    EXPECT_EQ(peek(kStr, 3), "SRC") << "the game's own bytes stay";
    unsetenv("PSX_XLATE_LE");
  }
}

TEST_F(XlateDispatch, copy_room_is_512_bytes) {
  for (const size_t chars : {256u, 257u}) {
    text_xlate_reset();
    poke(kStr, std::string("SRC\0", 4));
    entries({{"SRC", std::string(chars, 'A')}});
    EXPECT_EQ(dispatch_a0(kStr) == kCopy, chars == 256) << chars;
  }
}

TEST_F(XlateDispatch, control_bytes_refuse_nul_terminated_sources) {
  const struct {
    std::string src, after;
    bool allow_nul, redirected;
  } cases[] = {
      {"AB\x01" "C", "\xFF\xFF", false, true},
      {"AB\x01" "C", std::string(1, '\0'), false, false},
      {"AB\x01" "C", std::string(1, '\0'), true, true},
      {"AB\x10" "C", std::string(1, '\0'), false, true},
      {"AB\nC", std::string(1, '\0'), false, true},
  };
  for (const auto& c : cases) {
    text_xlate_reset();
    memory_reset();
    if (c.allow_nul) setenv("PSX_XLATE_ALLOW_NUL", "1", 1);
    poke(kStr, c.src + c.after);
    entries({{c.src, "OK"}});
    EXPECT_EQ(dispatch_a0(kStr) == kCopy, c.redirected) << hex_of(c.src + c.after) << " allow " << c.allow_nul;
    unsetenv("PSX_XLATE_ALLOW_NUL");
  }
}

TEST_F(XlateDispatch, recent_copies_are_never_taken_again) {
  poke(kStr, std::string("SRC\0", 4));
  entries({{"SRC", "Hi"}, {"\x82\x67\x82\x89", "Yo"}, {"ABCD", "No"}});
  ASSERT_EQ(dispatch_a0(kStr), kCopy);
  EXPECT_EQ(dispatch_a0(kCopy), kCopy) << "the copy itself has an entry, but it is ours";
  poke(0x801FF803, std::string("ABCD\0", 5));
  EXPECT_EQ(dispatch_a0(0x801FF803), 0x801FF803u) << "last address of the ring window";
  poke(0x801FF804, std::string("ABCD\0", 5));
  EXPECT_EQ(dispatch_a0(0x801FF804), kCopy) << "past the window";
}

TEST_F(XlateDispatch, stack_pointer_limits) {
  poke(kStr, std::string("SRC\0", 4));
  entries({{"SRC", "Hi"}});
  const struct {
    uint32_t sp;
    bool redirected;
  } cases[] = {{0x80000F00, false}, {0x80000FF8, false}, {0x80001000, true}, {0x1F8003F0, false}};
  for (const auto& c : cases) {
    cpu.r[29] = c.sp;
    EXPECT_EQ(dispatch_a0(kStr) != kStr, c.redirected) << std::hex << c.sp;
  }
}

TEST_F(XlateDispatch, two_translated_arguments_point_at_their_own_copies) {
  poke(kStr, std::string("ONE\0TWO\0", 8));
  entries({{"ONE", "A"}, {"TWO", "BC"}});
  cpu.r[5] = kStr;
  cpu.r[6] = kStr + 4;
  text_xlate_on_dispatch(&cpu, 0x80030000);
  EXPECT_EQ(cpu.r[5], kCopy);
  EXPECT_EQ(cpu.r[6], kCopy - 0x204);
  EXPECT_EQ(peek(cpu.r[5], 3), std::string("\x82\x60\x00", 3));
  EXPECT_EQ(peek(cpu.r[6], 5), std::string("\x82\x61\x82\x62\x00", 5));
  EXPECT_NE(json().find("\"hits\":2"), std::string::npos);

  // No second copy below the lowest room allowed.
  cpu.r[29] = 0x80001A00;  // S = 0x80001100
  cpu.r[5] = kStr;
  cpu.r[6] = kStr + 4;
  text_xlate_on_dispatch(&cpu, 0x80030000);
  EXPECT_EQ(cpu.r[5], 0x80001100u);
  EXPECT_EQ(cpu.r[6], kStr + 4);
}

// Kana strings (lead 0x82, trail 0x9F and up) pass the capture filter.
std::string kana(uint32_t n) {
  std::string s = "\x82\xA0";
  for (int i = 0; i < 3; i++, n /= 83) s += std::string("\x82") + (char)(0x9F + n % 83);
  return s;
}

TEST_F(XlateDispatch, capture_records_strings_from_their_start) {
  setenv("PSX_XLATE_CAPTURE", "1", 1);
  init("en");
  unsetenv("PSX_XLATE_CAPTURE");
  const std::string s = kana(7);
  poke(kStr, s + std::string(1, '\0'));
  s_frame = 11;
  cpu.r[31] = 0x80031111;
  dispatch_a0(kStr + 2);  // second character: not the start of the string
  EXPECT_TRUE(st().inv.empty());
  dispatch_a0(kStr);
  ASSERT_EQ(st().inv.size(), 1u);
  s_frame = 12;
  cpu.r[31] = 0x80032222;
  poke(kStr + 0x100, s + std::string(1, '\0'));
  dispatch_a0(kStr + 0x100);
  const text_xlate::CapturedString& c = st().inv.begin()->second;
  EXPECT_EQ(c.count, 2u);
  EXPECT_EQ(c.addr, kStr + 0x100);
  EXPECT_EQ(c.ra, 0x80032222u);
  EXPECT_EQ(c.frame, 11u) << "the first sighting's frame";
  EXPECT_EQ(c.len, 8u);
  EXPECT_EQ(c.term, text_xlate::kTermNul);
  const std::string list = json("list");
  EXPECT_NE(list.find("\"len\":8,\"count\":2,\"term\":\"nul\",\"xl\":false,\"hex\":\"" + [] {
    std::string h = hex_of(kana(7));
    for (char& ch : h) ch = (char)std::tolower((unsigned char)ch);
    return h;
  }() + "\""), std::string::npos) << list;

  // ASCII is no Japanese text; shorter than 4 bytes is nothing.
  poke(kStr + 0x200, std::string("HELLO\0", 6));
  dispatch_a0(kStr + 0x200);
  EXPECT_EQ(st().inv.size(), 1u);
}

TEST_F(XlateDispatch, capture_table_holds_60000_strings) {
  setenv("PSX_XLATE_CAPTURE", "1", 1);
  init("en");
  unsetenv("PSX_XLATE_CAPTURE");
  for (uint32_t i = 0; i <= 60000; i++) {
    poke(kStr, kana(i) + std::string(1, '\0'));
    dispatch_a0(kStr);
  }
  EXPECT_EQ(st().inv.size(), 60000u) << "the 60,001st string is not recorded";
  poke(kStr, kana(0) + std::string(1, '\0'));
  dispatch_a0(kStr);
  EXPECT_EQ(st().inv.at(text_xlate::source_hash((const uint8_t*)kana(0).data(), 8)).count, 2u);
}

TEST_F(XlateDispatch, passes_run_every_512th_active_call) {
  write("t.toml", "[[msg_sep]]\naddr = 0x80040000\n");
  cpu.r[4] = 0;
  text_xlate_on_dispatch(&cpu, 0);  // nothing active: not counted
  init("en");
  text_xlate_on_dispatch(&cpu, 0);  // call 0: pending, RAM holds no space yet
  poke(0x80040000, "\x40\x81");
  for (int i = 1; i < 512; i++) text_xlate_on_dispatch(&cpu, 0);
  EXPECT_EQ(peek(0x80040000, 2), "\x40\x81");
  text_xlate_on_dispatch(&cpu, 0);  // call 512
  EXPECT_EQ(peek(0x80040000, 2), "\xFF\xFF");
  EXPECT_NE(json().find("\"calls\":513"), std::string::npos) << json();
}

}  // namespace
