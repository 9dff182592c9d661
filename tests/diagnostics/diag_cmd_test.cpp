// The debug commands on a fresh machine (the case tables' fresh rows, with
// the test host's services or with none), the request-field rules the
// commands read with, and the reply object they answer with.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <string>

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
  setenv("PSX_POLLHACK_VBLANK", "1", 1);
  setenv("PSX_DISPLAY_RING", "0", 1);
  return true;
}();

// A server started once, in a scratch working directory (the dump folder).
class CommandEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    cwd_.enter("vor_diag_cmd_");
    ASSERT_EQ(debug_server_init(debug_test_free_port()), 0);
  }
  void TearDown() override {
    debug_server_shutdown();
    cwd_.leave();
  }

 private:
  debug_test::ScratchCwd cwd_;
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new CommandEnvironment);

DIAG_CMD_SUITE(Fresh, ProfileCommands, profile_cases, Machine::Fresh, answer_a_fresh_machine);
DIAG_CMD_SUITE(Fresh, CpuCommands, cpu_cases, Machine::Fresh, answer_a_fresh_machine);
DIAG_CMD_SUITE(Fresh, GpuCommands, gpu_cases, Machine::Fresh, answer_a_fresh_machine);
DIAG_CMD_SUITE(Fresh, VramCommands, vram_cases, Machine::Fresh, answer_a_fresh_machine);
DIAG_CMD_SUITE(Fresh, TraceCommands, trace_cases, Machine::Fresh, answer_a_fresh_machine);
DIAG_CMD_SUITE(Fresh, SpuCommands, spu_cases, Machine::Fresh, answer_a_fresh_machine);
DIAG_CMD_SUITE(Fresh, SioCommands, sio_cases, Machine::Fresh, answer_a_fresh_machine);
DIAG_CMD_SUITE(Fresh, CdromCommands, cdrom_cases, Machine::Fresh, answer_a_fresh_machine);
DIAG_CMD_SUITE(Fresh, FrameCommands, frame_cases, Machine::Fresh, answer_a_fresh_machine);
DIAG_CMD_SUITE(Fresh, OverlayCommands, overlay_cases, Machine::Fresh, answer_a_fresh_machine);
DIAG_CMD_SUITE(Fresh, WatchCommands, watch_cases, Machine::Fresh, answer_a_fresh_machine);
DIAG_CMD_SUITE(Fresh, GpuCommandCommands, gpucmd_cases, Machine::Fresh, answer_a_fresh_machine);
DIAG_CMD_SUITE(Fresh, CaptureCommands, capture_cases, Machine::Fresh, answer_a_fresh_machine);

// The commands whose rings this system does not keep: each reads its fields
// and answers exactly the empty listing of its full shape (two pieces where
// the reply is written as a head and a tail).
TEST(RetiredTraceCommands, answer_exactly_their_empty_listings) {
  struct Row {
    const char* request;
    const char* reply;
  };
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
  for (const Row& row : rows) EXPECT_EQ(diag_cmd_cases::ask(row.request), row.reply) << row.request;
}

// ---- Request fields ---------------------------------------------------------------------

TEST(RequestFields, counts_clamp_to_one_and_their_bound_and_reals_need_a_number) {
  struct CountCase {
    const char* request;
    int64_t expected;  // "n", default 16, clamped 1..256
  };
  const CountCase counts[] = {
      {R"({"n":0})", 1},      {R"({"n":1})", 1},          {R"({"n":2})", 2},
      {R"({"n":-7})", 1},     {R"({"n":256})", 256},      {R"({"n":257})", 256},
      {R"({"n":"0x20"})", 32}, {R"({"n":null})", 16},      {R"({"n":99999999999999999999})", 256},
      {R"({})", 16},
  };
  for (const CountCase& c : counts) EXPECT_EQ(debug_field_count(c.request, "n", 16, 256), c.expected) << c.request;
  struct RealCase {
    const char* request;
    bool taken;
    double value;
  };
  const RealCase reals[] = {
      {R"({"t":0.25})", true, 0.25}, {R"({"t":"-1.5"})", true, -1.5}, {R"({"t":.5})", true, 0.5},
      {R"({"t" : 3})", true, 3.0},   {R"({"t":true})", false, 0},      {R"({"t":x})", false, 0},
      {R"({})", false, 0},
  };
  for (const RealCase& c : reals) {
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
  DebugReply r(id);
  r.i64("i", -3);
  r.u64("u", 18446744073709551615ull);
  r.word("w", 0xAB);
  r.boolean("b", true);
  r.text("t", "a\"b\\c\n");
  r.real("r", 2.0 / 3.0, 3);
  r.json("absent", nullptr);
  r.json("value", "{\"k\":[1]}");
  r.members("\"m1\":1,\"m2\":2");
  r.members("");
  const uint8_t bytes[3] = {0x00, 0xAB, 0x0F};
  r.hex_bytes("hb", bytes, 3);
  const uint16_t halves[2] = {0x1234, 0x000F};
  r.hex_halfwords("hh", halves, 2);
  r.open_object("o");
  r.i64("x", 1);
  r.open_list("l");
  r.i64(nullptr, 2);
  r.item("%d", 3);
  r.send();  // closes the list, the object and the reply
}

// Items of 10 bytes in a list limited to 100 bytes of text.
void cmd_limited(int id, const char*) {
  DebugReply r(id);
  r.open_list("l", 100);
  int n = 0;
  while (r.item("\"%07d\"", n)) n++;
  r.close();
  r.i64("n", n);
  r.send(true);
}

// Items stop whole before the buffer's reserve; members after the list still go in.
void cmd_capacity(int id, const char*) {
  DebugReply r(id, 512);
  r.open_list("l");
  int n = 0;
  while (n < 1000 && r.item("\"%0100d\"", n)) n++;
  r.close();
  r.i64("n", n);
  r.text("after", std::string(2000, 'x').c_str());
  r.send();
}

void cmd_unsent(int id, const char*) {
  DebugReply r(id);
  r.i64("never", 1);
}

const DebugCommand kWriterCommands[] = {
    {"members", cmd_members, nullptr},
    {"limited", cmd_limited, nullptr},
    {"capacity", cmd_capacity, nullptr},
    {"unsent", cmd_unsent, nullptr},
    {nullptr, nullptr, nullptr},
};

class ReplyWriter : public ::testing::Test {
 protected:
  void SetUp() override { debug_server_set_command_table(kWriterCommands); }
  void TearDown() override { debug_server_set_command_table(nullptr); }
};

TEST_F(ReplyWriter, members_lists_and_objects_follow_id_and_ok_with_their_separators) {
  EXPECT_EQ(diag_cmd_cases::ask(R"({"cmd":"members","id":3})"),
            "{\"id\":3,\"ok\":true,\"i\":-3,\"u\":18446744073709551615,\"w\":\"0x000000AB\",\"b\":true,"
            "\"t\":\"a\\\"b\\\\c\\u000a\",\"r\":0.667,\"absent\":null,\"value\":{\"k\":[1]},\"m1\":1,\"m2\":2,"
            "\"hb\":\"00ab0f\",\"hh\":\"1234000f\",\"o\":{\"x\":1,\"l\":[2,3]}}\n");
}

TEST_F(ReplyWriter, a_list_stops_whole_at_its_limit_or_before_the_buffers_reserve) {
  const std::string limited = diag_cmd_cases::ask(R"({"cmd":"limited","id":4})");
  ASSERT_GE(limited.size(), 2u);
  EXPECT_EQ(limited.substr(limited.size() - 2), "\n\n") << "the extra empty line";
  const json l = diag_cmd_cases::reply_of(limited);
  ASSERT_FALSE(l.is_discarded()) << limited;
  // {"id":4,"ok":true,"l":[ is 23 bytes; items of 10 (9 and a comma) go in
  // while the text is below 100 bytes.
  EXPECT_EQ(l["n"], 8);
  EXPECT_EQ(l["l"].size(), 8u);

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

// ---- The call/return window ------------------------------------------------------------

// Each step on the window the previous one left; five records are counted
// before the third so that a changed window shows as a restarted count.
TEST(CallretWatch, follows_its_request_rule_step_by_step) {
  diag_cmd_cases::watches_cleared();
  for (const diag_cmd_cases::CallretStep& step : diag_cmd_cases::callret_steps()) {
    if (std::string(step.request).find("\"id\":3") != std::string::npos) g_callret_seq = 5;
    const std::string text = diag_cmd_cases::ask(step.request);
    EXPECT_EQ(text.substr(text.size() - 2), "\n\n") << step.request;
    const json j = diag_cmd_cases::reply_of(text);
    ASSERT_FALSE(j.is_discarded()) << text;
    EXPECT_EQ(j["ok"], step.error == nullptr) << text;
    if (step.error) {
      EXPECT_EQ(j["error"], step.error) << text;
    }
    EXPECT_EQ(diag_cmd_cases::member_mismatch(json::parse(step.members), j, "reply"), "") << text;
    EXPECT_EQ(g_callret_lo, step.lo) << step.request;
    EXPECT_EQ(g_callret_hi, step.hi) << step.request;
    EXPECT_EQ(g_callret_seq, step.seq) << step.request;
  }
  diag_cmd_cases::watches_cleared();
}
