// The debug server's shared helpers and stores, without a socket: the
// request readers, the trace-range parser, the dump fields, word arrays,
// the PNG writer read back by stb_image, the dump folder's confinement, the
// PC-probe list, the hot tables, injected input, the cycle watch and the
// dirty-code break, the BIOS-call record and the frame recorder with the
// freeze dump's frame history.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#define STB_IMAGE_IMPLEMENTATION
#include "diag_test_support.h"
#include "psx-runtime/core/guest_time.h"
#include "psx-runtime/diagnostics/diag_cmd.h"
#include "psx-runtime/diagnostics/diag_server.h"
#include "stb_image.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// ---- Request readers ------------------------------------------------------

TEST(JsonGetStr, reads_quoted_and_bare_values_as_the_commands_expect) {
  // Size is the buffer length handed to the reader, which may be less than the 64 bytes of out.
  // With size 4, "abcdef" comes back as "abc" plus the terminator.
  struct Case {
    const char* request;
    const char* key;
    size_t size;
    const char* expected;  // null: absent
  };
  const Case cases[] = {
      {R"({"addr":4096})", "addr", 64, "0x1000"},
      {R"({"addr":"0x1000"})", "addr", 64, "0x1000"},
      {R"({"addr" : 	 "1F00"})", "addr", 64, "1F00"},
      {R"({"addr":0x1F00,"len":4})", "addr", 64, "0x1F00"},
      {R"({"a":1,"addr":12 })", "addr", 64, "0xC"},
      {R"({"path":"a b,c}"})", "path", 64, "a b,c}"},  // a quoted value runs to its quote
      {R"({"path":"abcdef"})", "path", 4, "abc"},      // cut to size - 1
      {R"({"n":-5})", "n", 64, "-5"},                  // not only digits: as written
      {R"({"n":true})", "n", 64, "true"},
      {R"({"n":99999999999999999999999})", "n", 64, "0xFFFFFFFFFFFFFFFF"},  // saturates
      {R"({"xaddr":1})", "addr", 64, nullptr},        // the key must be quoted whole
      {R"({"cmd":"x"})", "addr", 64, nullptr},
      {R"({"addr":})", "addr", 64, ""},
      {R"({"cmd":"unterminated)", "cmd", 64, "unterminated"},
  };
  for (const Case& c : cases) {
    // The rows fix the rewriting rule: a bare run of decimal digits comes back as hex text, so
    // 4096 gives "0x1000" and 12 gives "0xC", while quoted text and other bare tokens come back as
    // written.
    char out[64] = "unchanged";
    const char* got = json_get_str(c.request, c.key, out, c.size);
    if (!c.expected) {
      EXPECT_EQ(got, nullptr) << c.request;
      continue;
    }
    ASSERT_NE(got, nullptr) << c.request;
    EXPECT_STREQ(got, c.expected) << c.request;
  }
}

TEST(JsonFields, integers_need_a_digit_or_minus_and_hex_fields_read_one_value_three_ways) {
  struct IntCase {
    const char* request;
    int expected;
  };
  // The fallback of -1 covers a missing key as well as true and null, so a caller can't tell these
  // from a real -1. A leading 0 means octal (010 is 8), and numbers too large for an int stop at
  // its limits. The lowest int is spelled as a subtraction because 2147483648 does not fit an int
  // literal.
  const IntCase ints[] = {
      {R"({"id":7})", 7},           {R"({"id": "12"})", 12},       {R"({"id":0x10})", 16},
      {R"({"id":010})", 8},         {R"({"id":-3})", -3},          {R"({"id":true})", -1},
      {R"({"id":null})", -1},       {R"({"x":1})", -1},            {R"({"id":99999999999999999999})", 2147483647},
      {R"({"id":-99999999999999999999})", -2147483647 - 1},
  };
  for (const IntCase& c : ints) EXPECT_EQ(debug_json_get_int(c.request, "id", -1), c.expected) << c.request;
  // Quoted digits are hex even without a prefix, but bare digits are decimal: 7936 is 31 x 256,
  // which is 0x1F00.
  for (const char* request : {R"({"a":"1F00"})", R"({"a":0x1F00})", R"({"a":7936})", R"({"a":"0X1f00"})"}) {
    uint32_t v = 0;
    ASSERT_TRUE(debug_json_get_hex(request, "a", &v)) << request;
    EXPECT_EQ(v, 0x1F00u) << request;
  }
  // A missing key must leave the output alone, so that callers can load their default into it
  // before the call.
  uint32_t untouched = 5;
  EXPECT_FALSE(debug_json_get_hex("{}", "a", &untouched));
  EXPECT_EQ(untouched, 5u);
}

TEST(TraceRanges, parse_lists_of_physical_ranges_and_reject_what_is_not_one) {
  // Expected is the number of ranges parsed, -1 for malformed text or -2 for more ranges than max.
  // Segment bits are dropped from both ends, so 0x80010000 and 0xA0000010 become 0x10000 and 0x10.
  // Numbers follow C prefixes, which makes 010,020 the range 8 to 16.
  struct Case {
    const char* text;
    int max;
    int expected;
    std::vector<PsxDebugTraceRange> ranges;
  };
  const Case cases[] = {
      {"0x80010000,0x80010100;0x80020000,0x80020010", 8, 2, {{0x10000, 0x10100}, {0x20000, 0x20010}}},
      {" 16 , 32 ; 010,020 ", 8, 2, {{16, 32}, {8, 16}}},
      {"", 8, 0, {}},
      {"  \t ", 8, 0, {}},
      {"0x20,0x10", 8, -1, {}},          // lo above hi
      {"0x10,0x10", 8, -1, {}},          // lo not below hi
      {"-1,5", 8, -1, {}},               // a minus sign
      {"1,0x100000000", 8, -1, {}},      // out of range
      {"1 2", 8, -1, {}},                // no comma
      {"1,2;", 8, -1, {}},               // a ";" at the end
      {"1,2,3", 8, -1, {}},              // anything but ";" after a range
      {"1,2;3,4;5,6", 2, -2, {}},        // more than max
      {"0xA0000010,0xA0000020", 1, 1, {{0x10, 0x20}}},
  };
  for (const Case& c : cases) {
    PsxDebugTraceRange out[8] = {};
    EXPECT_EQ(psx_debug_parse_trace_ranges(c.text, out, c.max), c.expected) << "'" << c.text << "'";
    // Rejected rows list no ranges, so this loop leaves open what the parser wrote to out before
    // it gave up.
    for (size_t i = 0; i < c.ranges.size(); i++) {
      EXPECT_EQ(out[i].lo, c.ranges[i].lo) << c.text;
      EXPECT_EQ(out[i].hi, c.ranges[i].hi) << c.text;
    }
  }
}

// The return value and count differ on purpose: the return value is the requested number raised to
// at least 1, while count is also held to 2048. A request for 5000 returns 5000 with count 2048,
// and a request for 0 gives 1 for both.
TEST(FnDumpParse, defaults_and_count_clamps) {
  // The nines differ from every default, so the checks below prove that the parser writes its
  // defaults even for an empty request.
  uint64_t lo = 9, hi = 9;
  uint32_t alo = 9, ahi = 9;
  int count = 0;
  EXPECT_EQ(fn_dump_parse("{}", &lo, &hi, &alo, &ahi, &count), 256);
  EXPECT_EQ(lo, 0u);
  EXPECT_EQ(hi, 0u);
  EXPECT_EQ(alo, 0u);
  EXPECT_EQ(ahi, 0xFFFFFFFFu);
  EXPECT_EQ(count, 256);
  EXPECT_EQ(fn_dump_parse(R"({"seq_lo":"0x10","seq_hi":300,"addr_lo":"80010000","count":5000})", &lo, &hi, &alo,
                          &ahi, &count),
            5000);
  EXPECT_EQ(lo, 16u);
  EXPECT_EQ(hi, 300u);
  EXPECT_EQ(alo, 0x80010000u);
  EXPECT_EQ(count, 2048);
  // Each range output may be null when the caller wants only the count.
  EXPECT_EQ(fn_dump_parse(R"({"count":0})", nullptr, nullptr, nullptr, nullptr, &count), 1);
  EXPECT_EQ(count, 1);
}

TEST(AppendWordArray, writes_quoted_words_and_stops_short_of_the_end) {
  const uint32_t words[3] = {1, 0xDEADBEEF, 3};
  char buf[64];
  size_t pos = 0;
  append_word_array(buf, sizeof buf, &pos, words, 3);
  EXPECT_EQ(std::string(buf, pos), R"(["0x00000001","0xDEADBEEF","0x00000003"])");
  // The first word with its bracket takes 13 bytes. Another would need 13 with its comma, then a
  // closing bracket and a terminator, exactly the 15 left. The writer keeps a wider margin than
  // that, and still closes the array so the text remains valid JSON.
  char small[28];  // 15 bytes left after the first word
  pos = 0;
  append_word_array(small, sizeof small, &pos, words, 3);
  EXPECT_EQ(std::string(small, pos), R"(["0x00000001"])");
}

// ---- PNG --------------------------------------------------------------------

TEST(PngWriteRgb, decodes_to_the_same_pixels_over_several_stored_blocks) {
  struct Size {
    uint32_t w, h;
  };
  // 1 x 1; rows crossing the 65,535-byte block boundaries of a 301 x 200
  // picture (903-byte rows in 180,800 bytes); one row longer than a block.
  for (const Size s : {Size{1, 1}, Size{301, 200}, Size{30000, 2}}) {
    std::vector<uint8_t> rgb((size_t)s.w * s.h * 3);
    // The i / 3 term keeps neighbouring rows different. In the 301-wide picture each byte is the
    // one a row above plus 222 (903 x 7 + 301, modulo 256), so a skipped or repeated row shows up
    // in the comparison.
    for (size_t i = 0; i < rgb.size(); i++) rgb[i] = (uint8_t)(i * 7 + i / 3);
    char* mem = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&mem, &len);
    ASSERT_NE(f, nullptr);
    ASSERT_TRUE(png_write_rgb(f, rgb.data(), s.w, s.h));
    // The stream must be closed before mem and len are read, since open_memstream brings them up
    // to date only on a flush or close. The buffer then belongs to the caller, hence the free
    // below.
    std::fclose(f);
    int w = 0, h = 0, n = 0;
    stbi_uc* px = stbi_load_from_memory((const stbi_uc*)mem, (int)len, &w, &h, &n, 3);
    ASSERT_NE(px, nullptr) << s.w << "x" << s.h << ": " << stbi_failure_reason();
    EXPECT_EQ((uint32_t)w, s.w);
    EXPECT_EQ((uint32_t)h, s.h);
    EXPECT_EQ(std::memcmp(px, rgb.data(), rgb.size()), 0);
    stbi_image_free(px);
    std::free(mem);
  }
  // A valid stream and size leave the null pixel pointer as the only reason for refusal.
  EXPECT_FALSE(png_write_rgb(stdout, nullptr, 1, 1));
}

// ---- Dump folder ---------------------------------------------------------------

class DumpFolder : public TempCwd {};

TEST_F(DumpFolder, names_resolve_inside_the_folder_made_on_first_use_and_escapes_are_refused) {
  EXPECT_FALSE(fs::exists(DEBUG_DUMP_FOLDER));
  char path[256];
  // Resolving a name is enough to create the folder; the picture itself need not exist.
  ASSERT_EQ(debug_dump_path("shot.png", 0, path, sizeof path), 0);
  EXPECT_STREQ(path, "debug-dumps/shot.png");
  EXPECT_TRUE(fs::is_directory(DEBUG_DUMP_FOLDER));

  fs::create_directories("outside");
  fs::create_directories("debug-dumps/inner");
  // The three links separate the cases: out_link is a directory link leading out, in_link has a
  // relative target that stays inside, and file_link is a last component pointing to a file that
  // does not exist yet. Opening that last one for writing would create the file outside.
  fs::create_symlink(fs::absolute("outside"), "debug-dumps/out_link");
  fs::create_symlink("inner", "debug-dumps/in_link");
  fs::create_symlink(fs::absolute("outside/file"), "debug-dumps/file_link");
  struct Case {
    const char* name;
    int make_dir;
    const char* expected;  // null: refused
  };
  // Dot parts and doubled slashes are folded away, while a link that stays inside keeps its own
  // name in the result. With make_dir set, the named directory itself is created. A name that
  // resolves to the folder itself, such as "." or the empty one, is refused.
  const Case cases[] = {
      {"a/./b.png", 0, "debug-dumps/a/b.png"},
      {"inner//x.bin", 0, "debug-dumps/inner/x.bin"},
      {"in_link/x.bin", 0, "debug-dumps/in_link/x.bin"},
      {"overlays", 1, "debug-dumps/overlays"},
      {"/etc/passwd", 0, nullptr},
      {"../escape.png", 0, nullptr},
      {"inner/../../escape.png", 0, nullptr},
      {"out_link/x.png", 0, nullptr},
      {"file_link", 0, nullptr},
      {"", 0, nullptr},
      {".", 0, nullptr},
  };
  for (const Case& c : cases) {
    const int rc = debug_dump_path(c.name, c.make_dir, path, sizeof path);
    if (!c.expected) {
      EXPECT_EQ(rc, -1) << c.name;
      continue;
    }
    ASSERT_EQ(rc, 0) << c.name;
    EXPECT_STREQ(path, c.expected);
  }
  EXPECT_TRUE(fs::is_directory("debug-dumps/overlays"));
  FILE* f = debug_dump_fopen("inner/x.bin", "wb");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  EXPECT_TRUE(fs::exists("debug-dumps/inner/x.bin"));
  EXPECT_EQ(debug_dump_fopen("../x.bin", "wb"), nullptr);
  EXPECT_EQ(debug_dump_fopen("out_link/x.bin", "wb"), nullptr);
  // A refused open must also leave nothing behind, neither through the link nor in the working
  // directory, where "../x.bin" would have landed.
  EXPECT_TRUE(fs::is_empty("outside"));
  EXPECT_FALSE(fs::exists("x.bin"));
}

// ---- Stores ----------------------------------------------------------------------

class Stores : public ::testing::Test {
 protected:
  // The stores outlive a single test, so each test resets them before starting them again;
  // otherwise counts and armed state would carry over.
  void SetUp() override {
    debug_server_stores_reset();
    ASSERT_EQ(debug_server_stores_start(), 0);
  }
};

TEST_F(Stores, pc_probe_list_masks_skips_zero_and_duplicates_and_holds_sixteen) {
  // Commas, spaces, tabs and line feeds all separate entries. The first, second and fourth share
  // physical address 0x10000, so only two probes are armed.
  pc_probe_parse_list("0x80010000, 0x80010000\t0 0xA0010000\n0x80020000");
  DebugPcProbes* p = debug_pc_probes();
  ASSERT_EQ(p->n, 2);
  EXPECT_EQ(p->slot[0].pc, 0x10000u);
  EXPECT_EQ(p->slot[1].pc, 0x20000u);
  std::string many;
  // A second list adds to the first. Two slots are taken, so 0x1000 to 0xE000 fill the other
  // fourteen and 0xF000 finds the table full.
  for (int i = 0; i < 20; i++) many += std::to_string(0x1000 * (i + 1)) + ",";
  pc_probe_parse_list(many.c_str());
  EXPECT_EQ(p->n, 16);
  EXPECT_EQ(p->slot[15].pc, 0xE000u);  // the 17th PC did not get in
  // The pointer p stays in use after the reset, which therefore has to clear the probe list in
  // place.
  debug_server_stores_reset();
  pc_probe_arm_preset(4);
  EXPECT_EQ(p->n, 9);
  EXPECT_EQ(p->slot[0].pc, 0x6A608u);
  debug_server_stores_reset();
  pc_probe_arm_preset(9);  // any other number: the intro list
  EXPECT_EQ(p->slot[1].pc, 0x44C80u);
}

// The keys for i = 0 to 15 fill the home slot and the fifteen after it. The key for i = 16 finds
// all sixteen taken by others and is counted as a drop instead of evicting one.
TEST_F(Stores, hot_table_probes_sixteen_slots_then_counts_a_drop) {
  // Keys 4 x 4096 apart share a home slot: (key / 4) x 2481 mod 4096.
  for (uint32_t i = 0; i < 17; i++) phot_add_to(1, 0x80000000u + i * 4 * 4096);
  // A key already in the table is found again and counted, even though its probe run is full. Key
  // 0 is ignored and does not count as a drop.
  phot_add_to(1, 0x80000000u);
  phot_add_to(1, 0);
  // This repeats the table's own hash and must change with it. For 0x80000000 the home slot is 0,
  // so the sixteenth key sits in slot 15.
  const uint32_t home = ((0x80000000u / 4) * 2481u) & 4095;
  uint32_t addr = 0;
  uint64_t count = 0;
  debug_hot_slot(1, home, &addr, &count);
  EXPECT_EQ(addr, 0x80000000u);
  EXPECT_EQ(count, 2u);
  debug_hot_slot(1, (home + 15) & 4095, &addr, &count);
  EXPECT_EQ(addr, 0x80000000u + 15 * 4 * 4096);
  EXPECT_EQ(debug_hot_drops(1), 1u);
  EXPECT_EQ(debug_hot_drops(0), 0u);
}

TEST_F(Stores, injected_input_is_taken_one_frame_per_call) {
  DebugInputState* in = debug_input_state();
  EXPECT_EQ(debug_server_get_input_override(), -1);
  in->override_word = 0x10;
  // Since a count of zero with a word set means held, running out must end the override itself;
  // otherwise the third call would still return 0x10.
  in->override_frames = 2;  // "press" with its default of two frames
  EXPECT_EQ(debug_server_get_input_override(), 0x10);
  EXPECT_EQ(debug_server_get_input_override(), 0x10);
  EXPECT_EQ(debug_server_get_input_override(), -1);
  in->override_word = 0x20;
  in->override_frames = 0;  // held
  for (int i = 0; i < 5; i++) EXPECT_EQ(debug_server_get_input_override(), 0x20);
  // A route of {3 frames A} and {1 frame B} is preferred while it plays.
  in->route[0] = DebugInputStep{3, 0xA};
  // Whoever starts a route must load route_remaining with the first step's frames, as the lines
  // below do; later steps load their own.
  in->route[1] = DebugInputStep{1, 0xB};
  in->route_count = 2;
  in->route_index = 0;
  in->route_remaining = 3;
  in->route_active = 1;
  std::vector<int> got;
  // Three frames of A and one of B end the route, and the fifth call falls back to the held 0x20,
  // which the route left in place.
  for (int i = 0; i < 5; i++) got.push_back(debug_server_get_input_override());
  EXPECT_EQ(got, (std::vector<int>{0xA, 0xA, 0xA, 0xB, 0x20}));
  EXPECT_FALSE(in->route_active);
  int axes[4] = {};
  EXPECT_FALSE(debug_server_get_axis_override(axes));
  in->axis_override = 1;
  in->axis[0] = 255;
  ASSERT_TRUE(debug_server_get_axis_override(axes));
  EXPECT_EQ(axes[0], 255);
  // Only axis 0 was set; the 128 comes from the reset store, as the local array began at zero.
  EXPECT_EQ(axes[1], 128);
}

TEST_F(Stores, cycle_watch_times_regions_and_disarms_at_its_maximum) {
  DebugCycleWatch* w = debug_cycle_watch();
  w->armed = 1;
  w->anchor_phys = 0x10000;
  w->end_phys = 0x10100;
  w->max_hits = 2;
  // Time runs from the first pass over the anchor to the end address: 100 + 50 = 150 cycles, and
  // the 10 between regions are left out. The third region leaves no hit because the second one
  // disarmed the watch. Program counters are masked before this comparison, so 0x80010000 matches
  // anchor 0x10000.
  for (int region = 0; region < 3; region++) {
    debug_server_dirty_break_maybe_pause(0x80010000, nullptr);
    psx_cycle_count += 100;
    debug_server_dirty_break_maybe_pause(0x80010000, nullptr);  // again at another cycle: still in the region
    psx_cycle_count += 50;
    debug_server_dirty_break_maybe_pause(0x80010100, nullptr);
    psx_cycle_count += 10;
  }
  EXPECT_EQ(w->hits, 2u);
  EXPECT_FALSE(w->armed);
  EXPECT_EQ(w->ring[0].pc, 0x10100u);
  EXPECT_EQ(w->ring[0].cycles, 150u);
  EXPECT_EQ(w->ring[1].index, 1u);
}

TEST_F(Stores, dirty_break_fires_once_inside_its_window_with_the_context) {
  DebugDirtyBreak* b = debug_dirty_break();
  b->active = 1;
  b->lo = 0x80010000;
  b->hi = 0x80010100;
  CPUState cpu{};
  cpu.r[31] = 0x80011111;
  cpu.r[4] = 4;
  cpu.r[29] = 0x801FFF00;
  // The window includes lo but not hi. Unlike the cycle watch, which runs in the same hook, the
  // break compares the program counter with its segment bits.
  EXPECT_FALSE(debug_server_dirty_break_maybe_pause(0x80010100, &cpu));
  EXPECT_FALSE(debug_server_dirty_break_maybe_pause(0x00010010, &cpu));  // not masked
  EXPECT_TRUE(debug_server_dirty_break_maybe_pause(0x80010010, &cpu));
  // This address is inside the window too, but the break has already fired, so the hit count and
  // the captured registers keep the first stop.
  EXPECT_FALSE(debug_server_dirty_break_maybe_pause(0x80010020, &cpu));
  EXPECT_EQ(b->hits, 1u);
  EXPECT_EQ(b->target, 0x80010010u);
  EXPECT_EQ(b->ra, 0x80011111u);
  EXPECT_EQ(b->a0, 4u);
  EXPECT_EQ(b->sp, 0x801FFF00u);
}

TEST_F(Stores, bios_calls_are_ringed_and_counted_by_vector_and_function) {
  // The first argument varies while vector and function stay the same, so the three calls share
  // one unique entry. The B0 call with the same function number gets its own.
  for (int i = 0; i < 3; i++) psx_bioscall_record(0xA0, 0x3F, i, 0, 0, 0, 0, 0);
  psx_bioscall_record(0xB0, 0x3F, 0, 0, 0, 0, 0, 0);
  const DebugBiosCalls* b = debug_bios_calls();
  EXPECT_EQ(b->seq, 4u);
  EXPECT_EQ(b->unique_count, 2u);
  EXPECT_EQ(b->ring[2].args[0], 2u);
  uint64_t hits = 0;
  for (const DebugBiosCallUnique& u : b->unique)
    if (u.vector == 0xA0 && u.function == 0x3F) hits = u.hits;
  EXPECT_EQ(hits, 3u);
}

class Recorder : public TempCwd {
 protected:
  void SetUp() override {
    TempCwd::SetUp();
    debug_server_stores_reset();
    ASSERT_EQ(debug_server_stores_start(), 0);
    debug_hooks_reset();
  }
  void TearDown() override {
    debug_hooks_reset();
    TempCwd::TearDown();
  }
  // The frame history member of a freeze dump, as the watchdog writes it
  // (into its 1 MiB trace scratch).
  std::string freeze_history(int cap) {
    // Static storage keeps the 1 MiB off the stack. The fixed size matters: a dump that outgrows
    // it fails here as a stream error.
    static char scratch[1024 * 1024];
    FILE* mem = fmemopen(scratch, sizeof scratch, "w");
    debug_server_freeze_dump_frame_history_json(mem, cap);
    // The error flag and the length have to be read while the stream is open, but the text is
    // taken only after fclose has flushed it into scratch.
    const bool ok = std::ferror(mem) == 0;
    const long len = std::ftell(mem);
    std::fclose(mem);
    EXPECT_TRUE(ok);
    return std::string(scratch, (size_t)len);
  }
};

TEST_F(Recorder, frames_carry_registers_and_windows_and_reach_the_freeze_dump) {
  EXPECT_EQ(freeze_history(3600), "[]");
  CPUState cpu{};
  cpu.cop0[12] = 0x40000401;
  cpu.r[31] = 0x80012345;
  debug_server_set_cpu(&cpu);
  DebugFrameStores* f = debug_frame_stores();
  debug_server_record_frame();
  // The two marks sit on the first and last byte of a 128-byte window, 0x100 to 0x17F, so a window
  // of the wrong length or offset is caught.
  g_psx_ram[0x100] = 0xAB;
  g_psx_ram[0x17F] = 0xCD;
  f->snapshot_addrs[1] = 0x80000100;
  f->snapshot_active[1] = 1;
  debug_server_record_frame();
  EXPECT_EQ(f->history_count, 2u);
  EXPECT_EQ(f->fp_total, 2u);
  EXPECT_EQ(f->history[1].frame, 1u);
  EXPECT_EQ(f->history[1].gpr[31], 0x80012345u);
  EXPECT_EQ(f->history[0].snapshot_addr[1], 0u);  // windows count from the record after they were set
  EXPECT_EQ(f->history[1].snapshot_addr[1], 0x80000100u);
  EXPECT_EQ(f->history[1].snapshot[1][0], 0xABu);
  EXPECT_EQ(f->history[1].snapshot[1][127], 0xCDu);
  EXPECT_STREQ(f->history[1].last_func, "(no tracking)");
  EXPECT_TRUE(f->disp[1].valid);
  const json j = json::parse(freeze_history(3600));
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[1]["frame"], 1);
  EXPECT_EQ(j[1]["verify"], -1);
  EXPECT_EQ(j[1]["sr"], "0x40000401");
  EXPECT_EQ(j[1]["last_func"], "(no tracking)");
  EXPECT_TRUE(j[1]["disp"].contains("off"));

  debug_server_set_fmv_quiet(true);  // quiet frames advance the counts only
  debug_server_record_frame();
  debug_server_set_fmv_quiet(false);
  // The quiet frame moves history_count to 3 but stores no entry, so the dump must leave it out
  // instead of printing whatever its slot holds.
  EXPECT_EQ(f->history_count, 3u);
  EXPECT_EQ(f->fp_total, 2u);
  EXPECT_EQ(json::parse(freeze_history(3600)).size(), 2u);
}

TEST_F(Recorder, a_full_history_keeps_its_newest_frames_and_fits_the_freeze_dump) {
  setenv("PSX_DISPLAY_RING", "0", 1);
  // One record more than the ring holds makes the last frame, numbered DEBUG_FRAME_HISTORY, wrap
  // round into slot 0.
  for (int i = 0; i < DEBUG_FRAME_HISTORY + 1; i++) debug_server_record_frame();
  // The environment belongs to the whole process, so the variable is removed before it can switch
  // off display capture in other tests.
  unsetenv("PSX_DISPLAY_RING");
  DebugFrameStores* f = debug_frame_stores();
  EXPECT_EQ(f->history[0].frame, (uint32_t)DEBUG_FRAME_HISTORY);  // frame 0 is gone
  EXPECT_FALSE(f->disp[0].valid);
  const json j = json::parse(freeze_history(3600));
  ASSERT_GT(j.size(), 3000u);
  EXPECT_EQ(j.back()["frame"], DEBUG_FRAME_HISTORY);
  // The dump runs from oldest to newest without gaps, so its first frame follows from its length:
  // with 3600 entries it is DEBUG_FRAME_HISTORY - 3599.
  EXPECT_EQ(j.front()["frame"], DEBUG_FRAME_HISTORY + 1 - (int)j.size());
  EXPECT_EQ(json::parse(freeze_history(10)).size(), 10u);
}

}  // namespace
