// The debug commands on a fresh machine (the case tables' fresh rows, with
// the test host's services or with none), the request-field rules the
// commands read with, and the reply object they answer with.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <string>
#include <vector>

#define STB_IMAGE_IMPLEMENTATION
#include "diag_cmd_cases.h"
#include "diag_server_support.h"
#include "psx-runtime/diagnostics/diag_cmd.h"

namespace {

using diag_cmd_cases::Case;
using diag_cmd_cases::Machine;
using nlohmann::json;

// Read once by the GPU and the recorder: the poll hack fakes a vertical
// blank at the 1,000th GPUSTAT poll, and the recorder keeps no pictures.
const bool kSwitches = [] {
  // These calls sit in the initialiser of a namespace-scope constant, so they run before main and
  // before the server starts in the environment's SetUp. A variable set later, say inside a test,
  // could come after the one read. The final 1 replaces a value already present in the caller's
  // environment.
  setenv("PSX_POLLHACK_VBLANK", "1", 1);
  setenv("PSX_DISPLAY_RING", "0", 1);
  return true;
}();

// A server started once, in a scratch working directory (the dump folder).
class CommandEnvironment : public ::testing::Environment {
 public:
  // The scratch directory is entered before the server starts, so that relative paths it uses land
  // there. ASSERT_EQ makes a failed start fatal, and googletest then runs none of the tests, which
  // could not get an answer anyway.
  void SetUp() override {
    cwd_.enter("vor_diag_cmd_");
    ASSERT_EQ(debug_server_init(debug_test_free_port()), 0);
  }
  // Undoes SetUp in reverse: the server stops while its working directory is still the scratch
  // one, and the directory is left afterwards.
  void TearDown() override {
    debug_server_shutdown();
    cwd_.leave();
  }

 private:
  debug_test::ScratchCwd cwd_;
};
// googletest takes ownership of the environment and deletes it, so nothing here may. Registration
// happens during static initialisation, while SetUp waits for RUN_ALL_TESTS.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new CommandEnvironment);

// The fifteen suites share the machine kind and the answer function and differ in suite name and
// case table. A new case table needs a line of its own here to be run on a fresh machine.
DIAG_CMD_SUITE(Fresh, ProfileCommands, profile_cases, Machine::Fresh, answer_a_fresh_machine);
DIAG_CMD_SUITE(Fresh, CpuCommands, cpu_cases, Machine::Fresh, answer_a_fresh_machine);
DIAG_CMD_SUITE(Fresh, GpuCommands, gpu_cases, Machine::Fresh, answer_a_fresh_machine);
DIAG_CMD_SUITE(Fresh, VramCommands, vram_cases, Machine::Fresh, answer_a_fresh_machine);
DIAG_CMD_SUITE(Fresh, TraceCommands, trace_cases, Machine::Fresh, answer_a_fresh_machine);
DIAG_CMD_SUITE(Fresh, SpuCommands, spu_cases, Machine::Fresh, answer_a_fresh_machine);
DIAG_CMD_SUITE(Fresh, SioCommands, sio_cases, Machine::Fresh, answer_a_fresh_machine);
DIAG_CMD_SUITE(Fresh, CdromCommands, cdrom_cases, Machine::Fresh, answer_a_fresh_machine);
DIAG_CMD_SUITE(Fresh, ProbeCommands, probe_cases, Machine::Fresh, answer_a_fresh_machine);
DIAG_CMD_SUITE(Fresh, DiscCommands, disc_cases, Machine::Fresh, answer_a_fresh_machine);
DIAG_CMD_SUITE(Fresh, FrameCommands, frame_cases, Machine::Fresh, answer_a_fresh_machine);
DIAG_CMD_SUITE(Fresh, OverlayCommands, overlay_cases, Machine::Fresh, answer_a_fresh_machine);
DIAG_CMD_SUITE(Fresh, InsnWatchCommands, insn_watch_cases, Machine::Fresh, answer_a_fresh_machine);
DIAG_CMD_SUITE(Fresh, GpuCommandCommands, gpucmd_cases, Machine::Fresh, answer_a_fresh_machine);
DIAG_CMD_SUITE(Fresh, CaptureCommands, capture_cases, Machine::Fresh, answer_a_fresh_machine);

// The commands whose rings this system does not keep: each reads its fields
// and answers exactly the empty listing of its full shape (two pieces where
// the reply is written as a head and a tail).
TEST(RetiredTraceCommands, answer_exactly_their_empty_listings) {
  // The reply is compared as a whole string, so member order, spacing and line ends count as much
  // as the values.
  struct Row {
    const char* request;
    const char* reply;
  };
  // The window commands show where the bound of byte_seq lies: 0 is accepted and echoed, while -3
  // gets the same "missing byte_seq" as a request without the field. Replies written in two pieces
  // have a line break inside the list and end in two line ends, the one-piece ones in a single
  // line end.
  const Row rows[] = {
      {R"({"cmd":"chain_trace","id":1,"count":5})", "{\"id\":1,\"ok\":true,\"total\":0,\"available\":0,\"entries\":[]}\n"},
      {R"({"cmd":"sio_pc_trace","id":2,"count":5,"addr_lo":"10"})",
       "{\"id\":2,\"ok\":true,\"total\":0,\"available\":0,\"entries\":[\n]}\n\n"},
      {R"({"cmd":"sio_pc_window","id":3,"byte_seq":12,"before":1})",
       "{\"id\":3,\"ok\":true,\"total\":0,\"available\":0,\"byte_seq\":12,\"entries\":[\n],\"emitted\":0}\n\n"},
      {R"({"cmd":"sio_pc_window","id":4})", "{\"id\":4,\"ok\":false,\"error\":\"missing byte_seq\"}\n"},
      {R"({"cmd":"sio_ctrl_reg_trace","id":5})", "{\"id\":5,\"ok\":true,\"total\":0,\"available\":0,\"entries\":[\n]}\n\n"},
      {R"({"cmd":"sio_ctrl_reg_window","id":6,"byte_seq":0})",
       "{\"id\":6,\"ok\":true,\"total\":0,\"available\":0,\"byte_seq\":0,\"entries\":[\n],\"emitted\":0}\n\n"},
      {R"({"cmd":"sio_ctrl_reg_window","id":7,"byte_seq":-3})", "{\"id\":7,\"ok\":false,\"error\":\"missing byte_seq\"}\n"},
      {R"({"cmd":"sio_ctrl_reg_clear","id":8})", "{\"id\":8,\"ok\":true}\n"},
      {R"({"cmd":"restore_trace","id":9})", "{\"id\":9,\"ok\":true,\"total\":0,\"available\":0,\"entries\":[]}\n"},
      {R"({"cmd":"restore_trace_window","id":10,"byte_seq":4})",
       "{\"id\":10,\"ok\":true,\"total\":0,\"available\":0,\"byte_seq\":4,\"entries\":[],\"emitted\":0}\n"},
      {R"({"cmd":"restore_trace_window","id":11})", "{\"id\":11,\"ok\":false,\"error\":\"missing byte_seq\"}\n"},
      {R"({"cmd":"restore_trace_clear","id":12})", "{\"id\":12,\"ok\":true}\n"},
      {R"({"cmd":"thread_trace","id":13,"tcb":"80100000"})",
       "{\"id\":13,\"ok\":true,\"total\":0,\"available\":0,\"entries\":[],\"emitted\":0,\"oldest_seq\":0}\n"},
      {R"({"cmd":"thread_trace_clear","id":14})", "{\"id\":14,\"ok\":true}\n"},
      {R"({"cmd":"sreg_trace_dump","id":15,"count":0})",
       "{\"id\":15,\"ok\":true,\"total\":0,\"available\":0,\"oldest_seq\":0,\"entries\":[],\"emitted\":0}\n"},
      {R"({"cmd":"sreg_trace_find","id":16,"seq":3})", "{\"id\":16,\"ok\":true,\"found\":false,\"total\":0,\"entries\":[]}\n"},
      {R"({"cmd":"sreg_trace_stats","id":17})", "{\"id\":17,\"ok\":true,\"total\":0,\"available\":0,\"capacity\":262144}\n"},
      {R"({"cmd":"sreg_trace_clear","id":18})", "{\"id\":18,\"ok\":true}\n"},
      {R"({"cmd":"probe_trace","id":19,"count":9})", "{\"id\":19,\"ok\":true,\"total\":0,\"available\":0,\"entries\":[\n]}\n\n"},
      {R"({"cmd":"probe_clear","id":20})", "{\"id\":20,\"ok\":true}\n"},
  };
  // The request is added to the failure message because the rows share one assertion.
  for (const Row& row : rows) EXPECT_EQ(diag_cmd_cases::ask(row.request), row.reply) << row.request;
}

// ---- Request fields ---------------------------------------------------------------------

TEST(RequestFields, counts_clamp_to_one_and_their_bound_and_reals_need_a_number) {
  struct CountCase {
    const char* request;
    int64_t expected;  // "n", default 16, clamped 1..256
  };
  // Clamping and defaulting are separate rules. A number out of range moves to the nearer bound,
  // so -7 gives 1 and 257 gives 256, while a null or absent field gives the default 16. Quoted hex
  // is read as a number, so "0x20" is 32. The twenty-digit value is beyond 64 bits and must end at
  // the upper bound, not wrap to something small or negative.
  const CountCase counts[] = {
      {R"({"n":0})", 1},      {R"({"n":1})", 1},          {R"({"n":2})", 2},
      {R"({"n":-7})", 1},     {R"({"n":256})", 256},      {R"({"n":257})", 256},
      {R"({"n":"0x20"})", 32}, {R"({"n":null})", 16},      {R"({"n":99999999999999999999})", 256},
      {R"({})", 16},
  };
  // The last two arguments are the default and the upper bound; the lower bound of 1 is built into
  // the function.
  for (const CountCase& c : counts) EXPECT_EQ(debug_field_count(c.request, "n", 16, 256), c.expected) << c.request;
  struct RealCase {
    const char* request;
    bool taken;
    double value;
  };
  // The reader is looser than JSON: it takes a quoted number, a fraction without its leading zero
  // and a space before the colon. The literal true, a bare word and an absent field are refused.
  // The value 0 in refused rows is a filler that is not compared.
  const RealCase reals[] = {
      {R"({"t":0.25})", true, 0.25}, {R"({"t":"-1.5"})", true, -1.5}, {R"({"t":.5})", true, 0.5},
      {R"({"t" : 3})", true, 3.0},   {R"({"t":true})", false, 0},      {R"({"t":x})", false, 0},
      {R"({})", false, 0},
  };
  for (const RealCase& c : reals) {
    // Starts at a number no row expects, so a call that reports success without storing a value
    // fails the comparison below.
    double v = -99;
    EXPECT_EQ(debug_json_get_real(c.request, "t", &v), c.taken) << c.request;
    if (c.taken) {
      EXPECT_DOUBLE_EQ(v, c.value) << c.request;
    }
  }
}

// ---- The reply object -----------------------------------------------------------------------

// Commands that build replies to show each of the writer's rules.
void cmd_members(int id, const char*) {
  // The constructor is given just the id; the reply starts with both id and ok, so the first
  // member added here already needs a comma before it.
  DebugReply r(id);
  r.i64("i", -3);
  // The largest 64-bit unsigned value, which would print as -1 if it passed through a signed type.
  r.u64("u", 18446744073709551615ull);
  r.word("w", 0xAB);
  r.boolean("b", true);
  r.text("t", "a\"b\\c\n");
  // The last argument is the number of decimals, so two thirds is rounded to 0.667.
  r.real("r", 2.0 / 3.0, 3);
  // A null pointer gives the JSON value null, and text given to json goes in as it stands, without
  // quotes or escapes. The caller must therefore pass valid JSON.
  r.json("absent", nullptr);
  r.json("value", "{\"k\":[1]}");
  r.members("\"m1\":1,\"m2\":2");
  // Empty text must add nothing at all. A separator written for it would leave two commas between
  // m2 and hb and break the reply.
  r.members("");
  const uint8_t bytes[3] = {0x00, 0xAB, 0x0F};
  // Bytes become two lower-case hex digits each and halfwords four, run together in array order.
  // Leading zeros stay, so 0x000F is written as 000f.
  r.hex_bytes("hb", bytes, 3);
  const uint16_t halves[2] = {0x1234, 0x000F};
  r.hex_halfwords("hh", halves, 2);
  r.open_object("o");
  r.i64("x", 1);
  r.open_list("l");
  // Inside a list a value has no name, which the null stands for. The next call adds an item
  // through a printf-style format, and both ways must share the comma handling to give [2,3].
  r.i64(nullptr, 2);
  r.item("%d", 3);
  r.send();  // closes the list, the object and the reply
}

// Items of 10 bytes in a list limited to 100 bytes of text.
void cmd_limited(int id, const char*) {
  DebugReply r(id);
  // The second argument limits the length of the whole reply text, including the id and ok already
  // written, and not the list alone.
  r.open_list("l", 100);
  int n = 0;
  while (r.item("\"%07d\"", n)) n++;
  // The list has to be closed by hand here, because the count that follows is a member of the
  // reply and not an item.
  r.close();
  r.i64("n", n);
  // The true argument asks for one more line end after the reply's own.
  r.send(true);
}

// Items stop whole before the buffer's reserve; members after the list still go in.
void cmd_capacity(int id, const char*) {
  // A small starting buffer of 512 bytes, so that the list reaches its end after a few items.
  DebugReply r(id, 512);
  r.open_list("l");
  // Each item is 100 digits and two quotes, with a comma before all but the first. With 64 of 512
  // bytes kept free the text may reach 448: it grows from 23 to 125, 228, 331 and 434, and a fifth
  // item would make it 537. The bound of 1000 ends the loop even if no item were refused.
  int n = 0;
  while (n < 1000 && r.item("\"%0100d\"", n)) n++;
  r.close();
  r.i64("n", n);
  // This text alone is about four times the starting buffer. The temporary string lives until the
  // call returns, so the pointer stays valid while it is being copied into the reply.
  r.text("after", std::string(2000, 'x').c_str());
  r.send();
}

// The reply object is destroyed without send, and its destructor must not send in its place.
void cmd_unsent(int id, const char*) {
  DebugReply r(id);
  r.i64("never", 1);
}

// The table is handed over without a length, so the row of nulls has to stay last to mark its end.
// It has static storage because the server goes on using it after SetUp returns.
const DebugCommand kWriterCommands[] = {
    {"members", cmd_members, nullptr},
    {"limited", cmd_limited, nullptr},
    {"capacity", cmd_capacity, nullptr},
    {"unsent", cmd_unsent, nullptr},
    {nullptr, nullptr, nullptr},
};

// Swaps the server's commands for the writer commands during each test. Passing null afterwards
// gives the usual commands back, which the other suites need, since this table has none of theirs.
class ReplyWriter : public ::testing::Test {
 protected:
  void SetUp() override { debug_server_set_command_table(kWriterCommands); }
  void TearDown() override { debug_server_set_command_table(nullptr); }
};

// Compares the full text instead of parsed JSON, because parsing would hide the order of members,
// the hex padding and the way the line feed was escaped.
TEST_F(ReplyWriter, members_lists_and_objects_follow_id_and_ok_with_their_separators) {
  EXPECT_EQ(diag_cmd_cases::ask(R"({"cmd":"members","id":3})"),
            "{\"id\":3,\"ok\":true,\"i\":-3,\"u\":18446744073709551615,\"w\":\"0x000000AB\",\"b\":true,"
            "\"t\":\"a\\\"b\\\\c\\u000a\",\"r\":0.667,\"absent\":null,\"value\":{\"k\":[1]},\"m1\":1,\"m2\":2,"
            "\"hb\":\"00ab0f\",\"hh\":\"1234000f\",\"o\":{\"x\":1,\"l\":[2,3]}}\n");
}

TEST_F(ReplyWriter, a_list_stops_whole_at_its_limit_or_before_the_buffers_reserve) {
  const std::string limited = diag_cmd_cases::ask(R"({"cmd":"limited","id":4})");
  // Guards the substr below: on a shorter text, size() - 2 would wrap around and substr would
  // throw.
  ASSERT_GE(limited.size(), 2u);
  EXPECT_EQ(limited.substr(limited.size() - 2), "\n\n") << "the extra empty line";
  const json l = diag_cmd_cases::reply_of(limited);
  ASSERT_FALSE(l.is_discarded()) << limited;
  // {"id":4,"ok":true,"l":[ is 23 bytes; items of 10 (9 and a comma) go in
  // while the text is below 100 bytes.
  EXPECT_EQ(l["n"], 8);
  // The limit is tested before an item goes in, so the last one may cross it. After seven items
  // the text is 92 bytes long, the eighth brings it to 102, and the ninth is refused.
  EXPECT_EQ(l["l"].size(), 8u);

  // Parsing the reply also shows that the cut list is well formed: a partly written item or a
  // stray comma would make the result a discarded value.
  const json c = diag_cmd_cases::reply_of(diag_cmd_cases::ask(R"({"cmd":"capacity","id":5})"));
  ASSERT_FALSE(c.is_discarded());
  // 23 bytes, then items of 102 or 103 bytes while 64 bytes stay free of 512.
  EXPECT_EQ(c["n"], 4);
  EXPECT_EQ(c["after"].get<std::string>().size(), 2000u) << "members after the list grow the buffer";
}

TEST_F(ReplyWriter, a_reply_never_sent_writes_nothing) {
  EXPECT_EQ(diag_cmd_cases::ask(R"({"cmd":"unsent","id":6})"), "");
}

}  // namespace

// ---- Trace rings, address ranges and watchpoints, as sequences ---------------------------

namespace sequences {

// With both members and error null, a step checks no more than that the reply says ok. If both are
// set, both are checked.
struct Step {
  const char* request;
  const char* members;  // the members the reply must hold; null with an error
  const char* error;
};

// Sends the steps in order to the one running server, so each step acts on the state left by those
// before it. A reply that is not JSON ends this function through ASSERT, but the calling test goes
// on after it.
void run_steps(const std::vector<Step>& steps) {
  for (const Step& s : steps) {
    SCOPED_TRACE(s.request);
    const std::string text = diag_cmd_cases::ask(s.request);
    const json j = diag_cmd_cases::reply_of(text);
    ASSERT_FALSE(j.is_discarded()) << text;
    if (s.error) {
      // The fallback is the opposite of what is expected, here and in the success branch below, so
      // a reply with no ok member fails either way.
      EXPECT_EQ(j.value("ok", true), false) << text;
      EXPECT_EQ(j.value("error", std::string()), s.error) << text;
    } else {
      EXPECT_EQ(j.value("ok", false), true) << text;
    }
    if (s.members) {
      // An empty string means no mismatch. The step lists just the members it cares about, and the
      // whole reply is printed if one of them differs.
      EXPECT_EQ(diag_cmd_cases::member_mismatch(json::parse(s.members), j, "reply"), "") << text;
    }
  }
}

// The server's tables as its start-up leaves them.
void fresh_tables() {
  // Emptying the stores comes first, then the start that sets up the preset ranges again. Tests
  // call this at both ends, so they neither inherit changed tables nor leave any behind.
  debug_server_stores_reset();
  ASSERT_EQ(debug_server_stores_start(), 0);
}

}  // namespace sequences

// Slots are positions in a packed table, not lasting names. After slot 0 is deleted, the former
// slot 1 answers as slot 0, so a caller must list the ranges again before using an older slot
// number.
TEST(TraceTables, the_preset_write_ranges_shift_down_when_one_is_deleted) {
  sequences::fresh_tables();
  const json presets = diag_cmd_cases::reply_of(diag_cmd_cases::ask(R"({"cmd":"wtrace_ranges","id":1})"));
  ASSERT_EQ(presets["count"], 22);
  ASSERT_EQ(presets["ranges"].size(), 22u);
  EXPECT_EQ(presets["ranges"][21], json::parse(R"({"slot":21,"lo":"0x00007260","hi":"0x00007270"})"));
  // With 22 ranges the valid slots are 0 to 21, so 22 is the first one refused. A request without
  // a slot gets the same error and deletes nothing, which the count of 21 after the single good
  // deletion confirms.
  sequences::run_steps({
      {R"({"cmd":"wtrace_stats","id":2})", R"({"total":0,"capacity":262144,"ranges":22})", nullptr},
      {R"({"cmd":"wtrace_del","id":3,"slot":22})", nullptr, "invalid slot"},
      {R"({"cmd":"wtrace_del","id":4})", nullptr, "invalid slot"},
      {R"({"cmd":"wtrace_del","id":5,"slot":0})", R"({"id":5,"ok":true})", nullptr},
      {R"({"cmd":"wtrace_ranges","id":6})", R"({"count":21})", nullptr},
  });
  const json shifted = diag_cmd_cases::reply_of(diag_cmd_cases::ask(R"({"cmd":"wtrace_ranges","id":6})"));
  EXPECT_EQ(shifted["ranges"][0], json::parse(R"({"slot":0,"lo":"0x00079DF0","hi":"0x00079E04"})"));
  EXPECT_EQ(shifted["ranges"][1], json::parse(R"({"slot":1,"lo":"0x0000E044","hi":"0x0000E054"})"));
  // Slot 20 is the last of the 21 left, so removing it leaves 20 and the next range added lands in
  // slot 20 again. Its bounds are given as 80079EB0 and stored as 00079EB0, without the segment
  // bit. A wtrace_range with equal bounds leaves the table empty, while 100 to 200 leaves one
  // range.
  sequences::run_steps({
      {R"({"cmd":"wtrace_disarm","id":7,"slot":20})", R"({"ok":true})", nullptr},
      {R"({"cmd":"wtrace_add","id":8,"lo":"80079EB0","hi":"0x80079EC0"})",
       R"({"slot":20,"lo":"0x00079EB0","hi":"0x00079EC0"})", nullptr},
      {R"({"cmd":"wtrace_arm","id":9,"lo":"10"})", nullptr, "missing hi"},
      {R"({"cmd":"wtrace_range","id":10,"lo":"100","hi":"100"})", R"({"lo":"0x00000100","hi":"0x00000100"})", nullptr},
      {R"({"cmd":"wtrace_ranges","id":11})", R"({"count":0,"ranges":[]})", nullptr},
      {R"({"cmd":"wtrace_range","id":12,"lo":"100","hi":"200"})", nullptr, nullptr},
      {R"({"cmd":"wtrace_stats","id":13})", R"({"ranges":1})", nullptr},
      {R"({"cmd":"wtrace_disarm_all","id":14})", R"({"ok":true})", nullptr},
      {R"({"cmd":"wtrace_stats","id":15})", R"({"ranges":0})", nullptr},
  });
  sequences::fresh_tables();
}

TEST(TraceTables, eight_read_ranges_eight_watchpoints_and_the_function_filter) {
  sequences::fresh_tables();
  std::vector<sequences::Step> steps;
  // Counting starts at 2 because two ranges are preset; the six added here fill the table to
  // eight, and the next is refused. The same range is armed each time, which shows that duplicates
  // are not merged and take a slot each.
  for (int i = 2; i < 8; i++) steps.push_back({R"({"cmd":"rtrace_arm","id":1,"lo":"1F801000","hi":"1F801004"})", nullptr, nullptr});
  steps.push_back({R"({"cmd":"rtrace_arm","id":2,"lo":"1F801000","hi":"1F801004"})", nullptr, "max ranges reached"});
  steps.push_back({R"({"cmd":"rtrace_stats","id":3})", R"({"ranges":8,"capacity":262144})", nullptr});
  steps.push_back({R"({"cmd":"rtrace_ranges","id":4})", R"({"count":8})", nullptr});
  // Eight watchpoints on one address fill all the slots. The unwatch below frees one of them, and
  // the next watch reports slot 0, so the lowest match was cleared and the free slot reused.
  for (int i = 0; i < 8; i++) steps.push_back({R"({"cmd":"watch","id":5,"addr":"80001000"})", nullptr, nullptr});
  steps.push_back({R"({"cmd":"watch","id":6,"addr":"80002000"})", nullptr, "all watchpoint slots full (max 8)"});
  steps.push_back({R"({"cmd":"unwatch","id":7,"addr":"80001000"})", R"({"ok":true})", nullptr});
  steps.push_back({R"({"cmd":"watch","id":8,"addr":"80003000"})", R"({"slot":0,"addr":"0x80003000"})", nullptr});
  steps.push_back({R"({"cmd":"unwatch","id":9,"addr":"80004000"})", nullptr, "watchpoint not found"});
  // Without hi the filter reaches up to 0xFFFFFFFF, and setting it makes it active at once.
  steps.push_back({R"({"cmd":"fn_filter","id":10,"lo":"80010000"})", R"({"lo":"0x80010000","hi":"0xFFFFFFFF","active":1})",
                   nullptr});
  steps.push_back({R"({"cmd":"fn_stats","id":11})", R"({"filter_lo":"0x80010000","active":1,"entry_capacity":262144})",
                   nullptr});
  steps.push_back({R"({"cmd":"fn_disable","id":12})", R"({"active":0})", nullptr});
  sequences::run_steps(steps);
  const json reads = diag_cmd_cases::reply_of(diag_cmd_cases::ask(R"({"cmd":"rtrace_ranges","id":4})"));
  ASSERT_EQ(reads["ranges"].size(), 8u);
  EXPECT_EQ(reads["ranges"][1], json::parse(R"({"slot":1,"lo":"0x1F801070","hi":"0x1F801078"})"));
  EXPECT_EQ(reads["ranges"][7]["slot"], 7);
  // Looks into the table itself, because the replies above do not show whether slot 1 kept its
  // address after the unwatch.
  const DebugTraceTables& t = *debug_trace_tables();
  EXPECT_EQ(t.rtrace_count, 8);
  EXPECT_EQ(t.watch[1].address, 0x80001000u) << "unwatch cleared only the lower of the slots holding it";
  EXPECT_EQ(t.watch[1].active, 1u);
  sequences::fresh_tables();
}

// Every dump of a ring that holds no records, exactly; a reset zeroes its
// ring and keeps the range tables.
TEST(TraceTables, the_empty_dumps_answer_exactly_and_resets_keep_the_ranges) {
  sequences::fresh_tables();
  struct Row {
    const char* request;
    const char* reply;
  };
  // Filters and counts in the requests must not change the answer of an empty ring. The function
  // dumps echo their sequence bounds in decimal, so a seq_lo of "0x10" comes back as 16.
  const Row rows[] = {
      {R"({"cmd":"wtrace_dump","id":1,"addr_lo":"10","frame_hi":5,"newest":1})",
       "{\"id\":1,\"ok\":true,\"total\":0,\"available\":0,\"entries\":[],\"emitted\":0}\n"},
      {R"({"cmd":"wtrace_boot_dump","id":2,"count":5000})",
       "{\"id\":2,\"ok\":true,\"total\":0,\"stored\":0,\"entries\":[],\"emitted\":0}\n"},
      {R"({"cmd":"wtrace_boot_summary","id":3,"max_addrs":9})",
       "{\"id\":3,\"ok\":true,\"total\":0,\"stored\":0,\"distinct\":0,\"overflow\":false,\"entries\":[]}\n"},
      {R"({"cmd":"wtrace_all_dump","id":4})", "{\"id\":4,\"ok\":true,\"total\":0,\"available\":0,\"entries\":[],\"emitted\":0}\n"},
      {R"({"cmd":"wtrace_trans_dump","id":5,"seq_lo":"7"})",
       "{\"id\":5,\"ok\":true,\"total\":0,\"available\":0,\"entries\":[],\"emitted\":0}\n"},
      {R"({"cmd":"call_focus_dump","id":6,"func":"80010000"})",
       "{\"id\":6,\"ok\":true,\"total\":0,\"available\":0,\"oldest\":0,\"seq_lo\":0,\"seq_hi\":0,\"entries\":[],\"emitted\":0}\n"},
      {R"({"cmd":"mmio_dump","id":7,"count":262144})",
       "{\"id\":7,\"ok\":true,\"total\":0,\"available\":0,\"entries\":[],\"emitted\":0}\n"},
      {R"({"cmd":"rtrace_dump","id":8})", "{\"id\":8,\"ok\":true,\"total\":0,\"available\":0,\"entries\":[],\"emitted\":0}\n"},
      {R"({"cmd":"gp1_dump","id":9})", "{\"id\":9,\"ok\":true,\"total\":0,\"available\":0,\"entries\":[],\"emitted\":0}\n"},
      {R"({"cmd":"fn_entry_dump","id":10,"seq_lo":"0x10"})",
       "{\"id\":10,\"ok\":true,\"total\":0,\"oldest\":0,\"seq_lo\":16,\"seq_hi\":0,\"entries\":[],\"emitted\":0}\n"},
      {R"({"cmd":"fn_exit_dump","id":11})",
       "{\"id\":11,\"ok\":true,\"total\":0,\"oldest\":0,\"seq_lo\":0,\"seq_hi\":0,\"entries\":[],\"emitted\":0}\n"},
      {R"({"cmd":"fn_entry_tail","id":12})", "{\"id\":12,\"ok\":true,\"total\":0,\"entries\":[],\"emitted\":0}\n"},
      {R"({"cmd":"evcb_walk_dump","id":13,"count":3})",
       "{\"id\":13,\"ok\":true,\"total\":0,\"entry_count\":0,\"exit_count\":0,\"shown\":0,\"snapshots\":[\n]}\n\n"},
      {R"({"cmd":"card_mgr_trace","id":14})", "{\"id\":14,\"ok\":true,\"total\":0,\"oldest\":0,\"entries\":[]}\n"},
      {R"({"cmd":"dispatch_tail","id":15})", "{\"id\":15,\"ok\":true,\"total\":0,\"count\":0,\"addrs\":[\n]}\n\n"},
      {R"({"cmd":"wtrace_all_stats","id":16})",
       "{\"id\":16,\"ok\":true,\"total\":0,\"capacity\":4194304,\"oldest_seq\":0,\"newest_seq\":0}\n"},
      {R"({"cmd":"wtrace_trans_stats","id":17})",
       "{\"id\":17,\"ok\":true,\"total\":0,\"capacity\":1048576,\"oldest_seq\":0,\"newest_seq\":0,\"ranges\":1}\n"},
      {R"({"cmd":"wtrace_boot_stats","id":18})",
       "{\"id\":18,\"ok\":true,\"total\":0,\"stored\":0,\"capacity\":262144,\"newest_seq\":0,\"ranges\":1,\"full\":false}\n"},
      {R"({"cmd":"call_focus_stats","id":19})",
       "{\"id\":19,\"ok\":true,\"total\":0,\"capacity\":1048576,\"oldest_seq\":0,\"newest_seq\":0}\n"},
      {R"({"cmd":"evcb_walk_stats","id":20})",
       "{\"id\":20,\"ok\":true,\"total\":0,\"entry_count\":0,\"exit_count\":0,\"unwound_count\":0,\"pending_active\":0,"
       "\"ring_cap\":4096,\"max_entries\":32}\n"},
  };
  for (const Row& row : rows) EXPECT_EQ(diag_cmd_cases::ask(row.request), row.reply) << row.request;

  DebugTraceStore* ring = debug_trace_store(DEBUG_STORE_WTRACE);
  ASSERT_NE(ring->data, nullptr);
  // The size is the product of two fields, widened to size_t before multiplying. With the 262144
  // records that wtrace_stats reports as capacity, it makes 104 bytes a record.
  EXPECT_EQ((size_t)ring->records * ring->record_size, 27262976u);
  // The marks go straight into the storage, without any record being counted. A reset that merely
  // set the counters back to zero would leave them in place and fail the checks below.
  ring->data[12345] = 0xAB;
  debug_trace_store(DEBUG_STORE_FN_EXIT)->data[7] = 0xCD;
  for (const char* reset : {R"({"cmd":"wtrace_reset","id":30})", R"({"cmd":"wtrace_clear","id":30})",
                            R"({"cmd":"fn_clear","id":30})", R"({"cmd":"card_mgr_clear","id":30})"})
    EXPECT_EQ(diag_cmd_cases::ask(reset), "{\"id\":30,\"ok\":true}\n") << reset;
  EXPECT_EQ(ring->data[12345], 0);
  EXPECT_EQ(debug_trace_store(DEBUG_STORE_FN_EXIT)->data[7], 0);
  // The count is still that of the presets loaded at the start of this test, so neither
  // wtrace_reset nor wtrace_clear touched them.
  EXPECT_EQ(debug_trace_tables()->wtrace_count, 22) << "the ranges stay";
}

// ---- Injected input, save states and turbo ---------------------------------------------

namespace {

// Reading has a side effect: each call uses up one frame of a timed press or a route. The result
// is the pad word, or -1 when nothing is injected.
int override_now() { return debug_server_get_input_override(); }

// Plays n frames by reading the override n times and returns the words in the order they were
// given.
std::vector<int> overrides(int n) {
  std::vector<int> out;
  for (int i = 0; i < n; i++) out.push_back(override_now());
  return out;
}

// Sends the request and returns the raw reply without looking at its ok member; a caller that
// cares checks the effect or the reply itself.
std::string ask_ok(const std::string& request) { return diag_cmd_cases::ask(request); }

}  // namespace

TEST(InputInjection, held_timed_and_routed_pad_words_through_the_getters) {
  debug_server_stores_reset();
  ask_ok(R"({"cmd":"press","id":1,"buttons":64})");
  EXPECT_EQ(overrides(3), (std::vector<int>{64, 64, -1})) << "two frames by default";
  // Zero frames means held until cleared, so four reads, two more than the default, still give the
  // word.
  ask_ok(R"({"cmd":"press","id":2,"buttons":"10","frames":0})");
  EXPECT_EQ(overrides(4), (std::vector<int>{10, 10, 10, 10})) << "held; quoted 10 is ten";
  ask_ok(R"({"cmd":"clear_input","id":3})");
  EXPECT_EQ(override_now(), -1);

  // This command reads quoted text as hex even without a prefix, unlike press, where "10" was ten.
  // It also puts the four axes at 128 and leaves the axis override off.
  ask_ok(R"({"cmd":"set_input","id":4,"buttons":"FFFF"})");
  // A reference to the live state, so the later checks through it see what later commands have
  // changed.
  const DebugInputState& in = *debug_input_state();
  EXPECT_EQ(in.override_word, 0xFFFF);
  EXPECT_EQ(in.axis_override, 0);
  EXPECT_EQ(std::vector<int>(in.axis, in.axis + 4), (std::vector<int>{128, 128, 128, 128}));
  ask_ok(R"({"cmd":"set_input","id":5,"buttons":16})");
  EXPECT_EQ(in.override_word, 0x10) << "the bare number 16 means 0x10, as the quoted text 10 does";

  // The prefix makes this 16. An axis value of 300 is held to 255, and the three axes not named
  // get 128.
  ask_ok(R"({"cmd":"press","id":6,"buttons":"0x10","lx":300})");
  EXPECT_EQ(in.override_word, 16);
  int axes[4] = {};
  ASSERT_TRUE(debug_server_get_axis_override(axes));
  EXPECT_EQ(std::vector<int>(axes, axes + 4), (std::vector<int>{255, 128, 128, 128}));
  // The frame count is still 2 after the axis read above, so reading the axes does not use up a
  // frame as reading the pad word does.
  const json pad = diag_cmd_cases::reply_of(ask_ok(R"({"cmd":"pad_status","id":7})"));
  EXPECT_EQ(pad["override"], 16);
  EXPECT_EQ(pad["override_frames"], 2);
  EXPECT_EQ(pad["override_axes"], json::parse("[255,128,128,128]"));
  EXPECT_EQ(pad["override_axes_valid"], true);
  ask_ok(R"({"cmd":"clear_input","id":8})");

  // A route of {3, A} and {1, B}: A, A, A, B, then the route is over.
  sequences::run_steps({
      {R"({"cmd":"input_route_start","id":10})", nullptr, "input route is empty"},
      {R"({"cmd":"input_route_append","id":11,"frames":0,"buttons":1})", nullptr, "frames must be positive"},
      {R"({"cmd":"input_route_append","id":12,"frames":5,"buttons":65536})", nullptr,
       "buttons must be a 16-bit pad word"},
      {R"({"cmd":"input_route_append","id":13,"frames":3,"buttons":"0x40"})", R"({"steps":1})", nullptr},
      {R"({"cmd":"input_route_append","id":14,"frames":1,"buttons":32})", R"({"steps":2})", nullptr},
      {R"({"cmd":"press","id":15,"buttons":1,"frames":0})", nullptr, nullptr},
      {R"({"cmd":"input_route_start","id":16})", R"({"steps":2})", nullptr},
      {R"({"cmd":"input_route_append","id":17,"frames":1,"buttons":1})", nullptr, "input route is active"},
      {R"({"cmd":"input_route_status","id":18})", R"({"active":true,"steps":2,"index":0,"remaining":3})", nullptr},
  });
  // The fifth read gives -1 and not the 1 of the press held before the route began, so starting a
  // route drops the press for good instead of setting it aside.
  EXPECT_EQ(overrides(5), (std::vector<int>{0x40, 0x40, 0x40, 32, -1})) << "the route cleared the press";
  // A finished route keeps its steps, with the index one past the last; the clear then sets both
  // steps and index to 0.
  sequences::run_steps({{R"({"cmd":"input_route_status","id":19})", R"({"active":false,"index":2})", nullptr},
                        {R"({"cmd":"input_route_clear","id":20})", R"({"ok":true})", nullptr},
                        {R"({"cmd":"input_route_status","id":21})", R"({"steps":0,"index":0})", nullptr}});
  // The route was cleared just above, so exactly DEBUG_INPUT_ROUTE steps fit and the next one must
  // be refused.
  for (int i = 0; i < DEBUG_INPUT_ROUTE; i++) ask_ok(R"({"cmd":"input_route_append","id":22,"frames":1,"buttons":1})");
  sequences::run_steps({{R"({"cmd":"input_route_append","id":23,"frames":1,"buttons":1})", nullptr,
                         "input route is full"}});
  debug_server_stores_reset();
}

TEST(SaveStateAndTurbo, requests_and_refusals) {
  const char* refused = "savestate request refused (LLE run cannot load states; check slot / configuration / netplay host)";
  // The service lambdas below capture nothing, so whatever they read or record has to have static
  // storage.
  static int netplay_save_slot = -1;
  static bool netplay_host = false;
  // A copy of the fake host's services, so changing its members leaves the fake's own set alone.
  DiagHostServices services = diag_host_fake::services();
  services.netplay_active = [] { return 0; };
  diag_set_host_services(&services);
  // The slot -1 counts as absent, and op must match in case. The slot 4294967296 is 2 to the 32nd,
  // which would become 0 if cut to 32 bits. For turbo, a value such as 5 is stored as 1, "on"
  // works as a second name for "enabled", and -1 counts as missing.
  sequences::run_steps({
      {R"({"cmd":"savestate","id":1,"slot":-1,"op":"save"})", nullptr, "missing slot"},
      {R"({"cmd":"savestate","id":2,"slot":1})", nullptr, "missing op"},
      {R"({"cmd":"savestate","id":3,"slot":1,"op":"Save"})", nullptr, "op must be save|load"},
      {R"({"cmd":"savestate","id":4,"slot":12,"op":"save"})", nullptr, refused},
      // Beyond an int: refused, never taken as slot 0.
      {R"({"cmd":"savestate","id":5,"slot":4294967296,"op":"save"})", nullptr, refused},
      {R"({"cmd":"turbo","id":6,"enabled":5})", R"({"enabled":1})", nullptr},
      {R"({"cmd":"turbo_state","id":7})", R"({"enabled":1})", nullptr},
      {R"({"cmd":"turbo","id":8,"on":0})", R"({"enabled":0})", nullptr},
      {R"({"cmd":"turbo","id":9,"enabled":-1})", nullptr, "missing enabled"},
      {R"({"cmd":"pause","id":10,"frames":3})", nullptr,
       "pause is removed; query a ring buffer (fn_entry_tail, wtrace_dump, gpu_frame_dump, etc.) instead of "
       "synthesizing a snapshot"},
      {R"({"cmd":"continue","id":11})", nullptr, "continue is removed (pause is removed; nothing to resume)"},
      {R"({"cmd":"run_to_frame","id":12})", nullptr,
       "run_to_frame is removed; use frame_range / read_frame_ram against the live frame ring buffer instead"},
  });
  // Turbo was last switched off through "on", and the refused request after it must not have
  // changed that.
  EXPECT_FALSE(debug_server_turbo_enabled());

  // In a netplay session: a guest is refused, the host's request goes to netplay.
  services.netplay_active = [] { return 1; };
  services.netplay_is_host = [] { return netplay_host ? 1 : 0; };
  services.netplay_request_save = [](int slot) {
    netplay_save_slot = slot;
    return 1;
  };
  // Handed over again after the members were changed, so the server sees the new functions.
  diag_set_host_services(&services);
  sequences::run_steps({{R"({"cmd":"savestate","id":13,"slot":3,"op":"save"})", nullptr,
                         "savestate refused (netplay guest; host-only)"}});
  // Still the starting value, so the refusal came before the netplay save function was called.
  EXPECT_EQ(netplay_save_slot, -1);
  // The host function reads this flag on each call, so the session changes from guest to host
  // without setting the services again. As host, a save goes through but a load is still refused.
  netplay_host = true;
  sequences::run_steps({{R"({"cmd":"savestate","id":14,"slot":3,"op":"save"})", R"({"op":"save","slot":3})", nullptr},
                        {R"({"cmd":"savestate","id":15,"slot":3,"op":"load"})", nullptr, refused}});
  EXPECT_EQ(netplay_save_slot, 3);
  // Puts the fake host back before the local services go out of scope, so later tests do not run
  // with these lambdas.
  diag_host_fake::install();
}

// ---- The call/return window ------------------------------------------------------------

// Each step on the window the previous one left; five records are counted
// before the third so that a changed window shows as a restarted count.
TEST(CallretWatch, follows_its_request_rule_step_by_step) {
  // The window and its count are globals that outlive a test, so they are cleared before the first
  // step and again at the end.
  diag_cmd_cases::watches_cleared();
  for (const diag_cmd_cases::CallretStep& step : diag_cmd_cases::callret_steps()) {
    if (std::string(step.request).find("\"id\":3") != std::string::npos) g_callret_seq = 5;
    const std::string text = diag_cmd_cases::ask(step.request);
    EXPECT_EQ(text.substr(text.size() - 2), "\n\n") << step.request;
    const json j = diag_cmd_cases::reply_of(text);
    ASSERT_FALSE(j.is_discarded()) << text;
    // The ok member must be true exactly when the step names no error.
    EXPECT_EQ(j["ok"], step.error == nullptr) << text;
    if (step.error) {
      EXPECT_EQ(j["error"], step.error) << text;
    }
    // The members are parsed for each step, refused ones included, so an entry in callret_steps
    // must not leave them null.
    EXPECT_EQ(diag_cmd_cases::member_mismatch(json::parse(step.members), j, "reply"), "") << text;
    // The globals are checked as well as the reply, so a refused request that changed the window
    // or its count would show up here.
    EXPECT_EQ(g_callret_lo, step.lo) << step.request;
    EXPECT_EQ(g_callret_hi, step.hi) << step.request;
    EXPECT_EQ(g_callret_seq, step.seq) << step.request;
  }
  diag_cmd_cases::watches_cleared();
}
