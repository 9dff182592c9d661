// The debug server core, with a table of test commands in place of the
// program's: the in-process harness through the poll's hand-off (naming,
// ids, unknown commands, a lost piece answered with the command's error
// form, pieces outside a command, no nesting, the verifier's suspension),
// and clients over TCP on 127.0.0.1 (the I/O thread's ping, bare words, a
// request cut at 8,191 bytes, replies of many pieces and of 4 MiB, the busy
// answer and what follows it, a client that leaves early, start-up failure
// and shutdown). The server is started once per process, on a free port.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "diag_server_support.h"
#include "platform/platform.h"
#include "platform/socket.h"
#include "psx-runtime/core/fntrace.h"
#include "psx-runtime/core/memory_internal.h"
#include "psx-runtime/core/scheduler.h"
#include "psx-runtime/diagnostics/diag_server.h"

namespace {

using nlohmann::json;

// ---- Test commands -------------------------------------------------------------

std::atomic<int> g_count{0};
// Holds cmd_slow in its loop until a test sets it. It is atomic because the test's thread writes
// it while the polling thread reads it, and SetUp clears it so that the next slow command waits
// again.
std::atomic<bool> g_release{false};
// True only while cmd_slow is waiting, which lets a test tell a command still running from one
// that has ended.
std::atomic<bool> g_slow_running{false};
// -1 until cmd_suppress has run, so a command that never ran cannot be taken for one that saw
// level 0.
int g_suppress_seen = -1;
std::string g_last_request;

// The length reported is that of the text the handler received, which lets tests see what was cut
// or stripped on the way. The text is stored before the reply is sent, so a client holding the
// answer can go on to inspect g_last_request.
void cmd_echo(int id, const char* req) {
  g_last_request = req;
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"len\":%zu}", id, std::strlen(req));
}
// Three pieces that are valid JSON only when joined. Each piece arrives followed by a line feed,
// and here those fall after commas, where JSON allows whitespace.
void cmd_pieces(int id, const char*) {
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,", id);
  debug_server_send_line("\"list\":[1,");
  debug_server_send_line("2]}");
}
// A reply of 4 MiB and more, in 1 KiB pieces.
void cmd_big(int id, const char*) {
  // 1,020 letters, two quotes and a comma make 1,023 bytes, and the line feed after each piece
  // brings it to 1,024. Sent 4,096 times that is exactly 4 MiB, before the opening and closing
  // pieces are counted.
  const std::string item = "\"" + std::string(1020, 'x') + "\",";
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"data\":[", id);
  for (int i = 0; i < 4096; i++) debug_server_send_line(item.c_str());
  // Each item ends in a comma, so a last element is needed to keep the array valid. It brings the
  // count to 4,097.
  debug_server_send_line("\"end\"]}");
}
// One piece larger than any reply may be.
void cmd_huge(int id, const char*) {
  // This piece is small enough to be kept, so the reply has already begun when the 70 MiB piece is
  // lost. The tests expect the error form alone, which means the beginning must be thrown away
  // too.
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,", id);
  std::string huge(70u << 20, 'h');
  huge = "\"h\":\"" + huge + "\"}";
  debug_server_send_line(huge.c_str());
}
// The count shows whether a request ran at all and how often, which the reply alone cannot show
// for a client that was turned away.
void cmd_count(int id, const char*) {
  g_count++;
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"count\":%d}", id, g_count.load());
}
// Occupies the polling thread for as long as the test wants, so that the client's wait runs out
// while its command is still running.
void cmd_slow(int id, const char*) {
  g_slow_running = true;
  while (!g_release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  g_slow_running = false;
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"slow\":true}", id);
}
// Tries both ways into the server from inside a command. The harness's return value travels back
// in the reply, where the test expects -1 for a refused call.
void cmd_nest(int id, const char*) {
  debug_server_poll();  // a poll inside a command takes nothing
  char* reply = nullptr;
  const int harness = debug_server_harness_request("echo", &reply, nullptr);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"harness\":%d}", id, harness);
}
// Records the suspension level as seen from inside a command, since the test itself can only read
// it before and after.
void cmd_suppress(int id, const char*) {
  g_suppress_seen = g_ls_suppress_record;
  send_ok(id);
}
// Serves two table rows, "fail" and "fail_err": the same call comes out under "error" or "err"
// depending on the row that ran it.
void cmd_fail(int id, const char*) { send_error(id, "no cpu"); }
void cmd_silent(int, const char*) {}
// A memory-card transaction of 3 bytes that ended by reselection.
void cmd_card_txn(int id, const char*) {
  SioCardTxnRecord t{};
  t.seq = 17;
  t.slot = 1;
  t.cmd = 0x52;
  t.frame = 0x3F;
  t.byte_count = 3;
  t.acked_81 = 2;
  t.first_byte_seq = 100;
  t.last_byte_seq = 102;
  t.func_open = 0x80012000;
  t.func_close = 0x80012100;
  t.reason = 2;
  t.state_at_close = 4;
  const uint8_t tx[3] = {0x81, 0x52, 0x00}, rx[3] = {0xFF, 0x08, 0x5A};
  std::memcpy(t.tx, tx, 3);
  std::memcpy(t.rx, rx, 3);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"txns\":[", id);
  emit_card_txn_json(&t, true);
  // The same record again with a reason that has no name and a length of 0. The bytes copied above
  // are still in tx and rx, so an empty list in the output shows that byte_count, not the arrays'
  // contents, decides what is written.
  t.reason = 9;
  t.byte_count = 0;
  debug_server_send_line(",");
  emit_card_txn_json(&t, false);
  debug_server_send_line("]}");
}

// The third column is the key for error texts, with null standing for "error". The row of nulls
// ends the table and has to stay last.
const DebugCommand kTestCommands[] = {
    {"echo", cmd_echo, nullptr},     {"pieces", cmd_pieces, nullptr},  {"big", cmd_big, nullptr},
    {"huge", cmd_huge, nullptr},     {"huge_err", cmd_huge, "err"},    {"count", cmd_count, nullptr},
    {"slow", cmd_slow, nullptr},     {"nest", cmd_nest, nullptr},      {"suppress", cmd_suppress, nullptr},
    {"fail", cmd_fail, nullptr},     {"fail_err", cmd_fail, "err"},    {"silent", cmd_silent, nullptr},
    {"card_txn", cmd_card_txn, nullptr},
    {nullptr, nullptr, nullptr},
};

// ---- Server, emulation thread and clients ------------------------------------------

uint16_t swap16(uint16_t v) { return (uint16_t)(v >> 8 | v << 8); }
int free_port() { return debug_test_free_port(); }

// 0 means that no server has been started yet, or that the last one was stopped; ensure_server
// starts one then. Every client made by talk connects to this port, so it must follow each
// restart.
int g_port = 0;

// Returns void because ASSERT_EQ leaves the function with a plain return. Called from SetUp, a
// fatal failure here makes GoogleTest skip the test's body.
void ensure_server() {
  debug_server_set_command_table(kTestCommands);
  if (g_port == 0) {
    g_port = free_port();
    ASSERT_EQ(debug_server_init(g_port), 0);
  }
  debug_server_set_busy_wait_ms(30000);
}

using PollLoop = debug_test::PollLoop;

std::string talk(const std::string& bytes, bool close_early = false) {
  return debug_test::talk(g_port, bytes, close_early);
}

// rc starts at -1 so that a result the helper failed to deliver is not mistaken for success. The
// check matters for silent commands, where an empty text is the right answer and only rc tells it
// from a failed request.
std::string harness(const std::string& request) {
  int rc = -1;
  std::string out = debug_test::ask(request, &rc);
  EXPECT_EQ(rc, 0) << request;
  return out;
}

// Tests share one server, so SetUp puts the counters and the busy wait back to known values.
// TearDown restores the wait for tests that shortened it.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ensure_server();
    g_count = 0;
    g_release = false;
  }
  void TearDown() override { debug_server_set_busy_wait_ms(30000); }
};

// A port already taken leaves the server off with the socket error kept (a
// server started by an earlier test of this process is stopped first and
// started again by the next).
TEST(ServerStart, a_port_in_use_leaves_the_server_off) {
  if (g_port != 0) {
    debug_server_shutdown();
    g_port = 0;
  }
  // Takes a port the system picks and keeps this socket open across the start-up attempt below;
  // closing it earlier would free the port and let the server start.
  PlatSocket taken = plat_sock_tcp_open();
  PlatSockAddr4 a{};
  plat_sock_resolve_ipv4("127.0.0.1", 0, &a);
  ASSERT_EQ(plat_sock_bind(taken, &a), 0);
  ASSERT_EQ(plat_sock_listen(taken, 1), 0);
  PlatSockAddr4 bound{};
  plat_sock_local_addr(taken, &bound);
  testing::internal::CaptureStdout();
  // bound.port_be is in network order. Port 8080 is 0x1F90, reads as 0x901F on a little-endian
  // machine, and swap16 turns it back.
  EXPECT_EQ(debug_server_init(swap16(bound.port_be)), -1);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("tarvel: debug server bind(" + std::to_string(swap16(bound.port_be)) + ") FAILED\n"),
            std::string::npos)
      << out;
  // Both start with the opposite of the expected values, so a status call that wrote nothing would
  // fail the checks.
  int listening = 1, err = 0;
  debug_server_get_status(&listening, nullptr, &err);
  EXPECT_EQ(listening, 0);
  EXPECT_NE(err, 0);
  debug_server_poll();  // still never started: returns at once
  plat_sock_close(taken);
}

// Start-up reads its switches and installs the preset tables (a server
// already running in this process is stopped first and started again).
TEST(ServerStart, start_up_reads_its_switches_and_installs_the_preset_tables) {
  if (g_port != 0) debug_server_shutdown();
  // The switches are read during start-up, so they have to be in the environment before
  // debug_server_init.
  setenv("PSX_VRELL_INTRO_PROBE", "3", 1);
  setenv("PSX_PC_PROBE", "0x80010000 0x8006A52C", 1);  // the second is in the preset already
  setenv("PSX_READ_WATCH", "0x80010000,0x80010100", 1);
  setenv("PSX_RECORD_FRAME", "5", 1);
  setenv("PSX_FN_FILTER", "0x80010000 - 0x80020000", 1);
  setenv("PSX_FNTRACE_ARM", "0x80012340", 1);
  g_port = free_port();
  testing::internal::CaptureStdout();
  ASSERT_EQ(debug_server_init(g_port), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  // Removed again so that later start-ups in this process do not pick them up.
  for (const char* name : {"PSX_VRELL_INTRO_PROBE", "PSX_PC_PROBE", "PSX_READ_WATCH", "PSX_RECORD_FRAME",
                           "PSX_FN_FILTER", "PSX_FNTRACE_ARM"})
    unsetenv(name);
  // Nine, not ten: the preset brings eight, and of the two addresses given one is already among
  // them.
  EXPECT_NE(out.find("tarvel: pc_probe armed (9 pcs)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("tarvel: debug server LISTENING on 127.0.0.1:" + std::to_string(g_port) + "\n"),
            std::string::npos)
      << out;
  const DebugPcProbes* p = debug_pc_probes();
  EXPECT_EQ(p->armed, 1);
  // Probe addresses are kept without their top bits: 0x8006A52C is stored as 0x6A52C in the
  // preset's first slot, and the new 0x80010000 lands as 0x10000 in slot 8, after the preset.
  EXPECT_EQ(p->slot[0].pc, 0x6A52Cu);
  EXPECT_EQ(p->slot[8].pc, 0x10000u);
  const MemoryBusHooks* bus = memory_bus_hooks();  // the bus reads through the watch now
  ASSERT_NE(bus->ram_read_watch_active, nullptr);
  EXPECT_EQ(*bus->ram_read_watch_active, 1);
  EXPECT_EQ(bus->ram_read_watch, debug_server_trace_ram_read_watch);
  const DebugTraceTables* t = debug_trace_tables();
  EXPECT_EQ(t->fn_trace_active, 1);
  // Unlike the probes, the filter keeps its bounds as they were given, and the spaces around the
  // dash are accepted.
  EXPECT_EQ(t->fn_filter_lo, 0x80010000u);
  EXPECT_EQ(t->fn_filter_hi, 0x80020000u);
  EXPECT_EQ(fntrace_arm_count(), 1u);
  EXPECT_EQ(fntrace_arm_get(0), 0x80012340u);
  // Asserted because entry 21, the last of the 22, is read just below.
  ASSERT_EQ(t->wtrace_count, 22);
  EXPECT_EQ(t->wtrace[0].lo, 0x79EB0u);
  EXPECT_EQ(t->wtrace[21].hi, 0x7270u);
  EXPECT_EQ(t->wtrace_boot_count, 1);
  EXPECT_EQ(t->rtrace_count, 2);
  EXPECT_EQ(t->rtrace[1].lo, 0x1F801070u);
  for (int i = 0; i < DEBUG_STORE_COUNT; i++) EXPECT_NE(debug_trace_store((DebugTraceStoreId)i)->data, nullptr);
  // The product is the store's size in bytes, 208 MiB, so a change to either the record count or
  // the record size that alters it shows up here.
  EXPECT_EQ(debug_trace_store(DEBUG_STORE_CALL_FOCUS)->records * debug_trace_store(DEBUG_STORE_CALL_FOCUS)->record_size,
            218103808u);
  EXPECT_NE(debug_frame_stores()->history, nullptr);
  // Leaves no armed function behind for the tests that follow.
  fntrace_arm_clear();
}

// ---- Harness -----------------------------------------------------------------------

TEST_F(ServerTest, harness_runs_named_commands_bare_words_and_answers_unknown_ones) {
  struct Case {
    const char* request;
    const char* reply;
  };
  // The length counts the whole request text: "echo" with a space, a tab and a carriage return
  // gives 7 although the trailing whitespace is ignored when the name is matched. An id may be a
  // quoted hex string, so "0x10" becomes 16, and a request without one gets 0. Names are
  // case-sensitive: "Echo" is unknown.
  const Case cases[] = {
      {R"({"cmd":"echo","id":5})", "{\"id\":5,\"ok\":true,\"len\":21}\n"},
      {"echo", "{\"id\":0,\"ok\":true,\"len\":4}\n"},
      {"echo \t\r", "{\"id\":0,\"ok\":true,\"len\":7}\n"},
      {R"({"id": "0x10","cmd":"echo"})", "{\"id\":16,\"ok\":true,\"len\":27}\n"},
      {R"({"id":-3,"cmd":"echo"})", "{\"id\":-3,\"ok\":true,\"len\":22}\n"},
      {R"({"cmd":"nope","id":12})", "{\"id\":12,\"ok\":false,\"error\":\"unknown command\"}\n"},
      {R"({"cmd":"Echo","id":1})", "{\"id\":1,\"ok\":false,\"error\":\"unknown command\"}\n"},
      {R"({"cmd":"fail","id":2})", "{\"id\":2,\"ok\":false,\"error\":\"no cpu\"}\n"},
      {R"({"cmd":"fail_err","id":2})", "{\"id\":2,\"ok\":false,\"err\":\"no cpu\"}\n"},
      {R"({"cmd":"pieces","id":3})", "{\"id\":3,\"ok\":true,\n\"list\":[1,\n2]}\n"},
      {R"({"cmd":"silent","id":3})", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(harness(c.request), c.reply) << c.request;
}

TEST_F(ServerTest, a_reply_that_loses_a_piece_is_answered_with_the_commands_error_form) {
  // The id of the request survives although the piece that carried it is discarded with the rest
  // of the reply.
  EXPECT_EQ(harness(R"({"cmd":"huge","id":4})"), "{\"id\":4,\"ok\":false,\"error\":\"reply too large\"}\n");
  EXPECT_EQ(harness(R"({"cmd":"huge_err","id":4})"), "{\"id\":4,\"ok\":false,\"err\":\"reply too large\"}\n");
  // The next reply is whole again.
  EXPECT_EQ(harness(R"({"cmd":"pieces","id":5})"), "{\"id\":5,\"ok\":true,\n\"list\":[1,\n2]}\n");
}

TEST_F(ServerTest, pieces_outside_a_command_are_dropped_and_commands_never_nest) {
  // Both calls are made with no command running. The echo that follows must show neither of them,
  // so they may not be held back for the next reply either.
  debug_server_send_line("stray");
  send_ok(99);
  EXPECT_EQ(harness("echo"), "{\"id\":0,\"ok\":true,\"len\":4}\n");
  EXPECT_EQ(harness(R"({"cmd":"nest","id":6})"), "{\"id\":6,\"ok\":true,\"harness\":-1}\n");
}

TEST_F(ServerTest, a_card_transaction_spreads_over_pieces_that_form_one_object) {
  const std::string text = harness(R"({"cmd":"card_txn","id":9})");
  EXPECT_GT(std::count(text.begin(), text.end(), '\n'), 20);
  // The parser treats the line feeds between pieces as whitespace and throws on anything that is
  // not one whole value, which fails the test.
  const json j = json::parse(text);
  const json& t = j["txns"][0];
  EXPECT_EQ(t["txn_seq"], 17);
  EXPECT_EQ(t["slot"], 1);
  EXPECT_EQ(t["cmd"], "0x52");
  EXPECT_EQ(t["sector"], "0x003F");
  EXPECT_EQ(t["bytes"], 3);
  EXPECT_EQ(t["acks"], 2);
  EXPECT_EQ(t["start_byte_seq"], 100);
  EXPECT_EQ(t["end_byte_seq"], 102);
  EXPECT_EQ(t["start_func"], "0x80012000");
  EXPECT_EQ(t["end_func"], "0x80012100");
  EXPECT_EQ(t["end_reason"], "abort_reselect");
  EXPECT_EQ(t["terminal_state"], 4);
  EXPECT_EQ(t["live"], true);
  EXPECT_EQ(t["tx"], json::array({"0x81", "0x52", "0x00"}));
  EXPECT_EQ(t["rx"], json::array({"0xFF", "0x08", "0x5A"}));
  EXPECT_EQ(j["txns"][1]["end_reason"], "unknown");
  EXPECT_EQ(j["txns"][1]["tx"], json::array());
  EXPECT_EQ(j["txns"][1]["live"], false);
}

TEST_F(ServerTest, the_verifiers_probes_are_suspended_while_a_command_runs) {
  // The level is compared with its value beforehand, not with 0, so the test holds whatever level
  // the process is at.
  const int before = g_ls_suppress_record;
  EXPECT_EQ(harness("suppress"), "{\"id\":0,\"ok\":true}\n");
  EXPECT_EQ(g_suppress_seen, before + 1);
  EXPECT_EQ(g_ls_suppress_record, before);
}

// ---- TCP ---------------------------------------------------------------------------

TEST_F(ServerTest, a_quoted_ping_is_answered_by_the_io_thread_with_id_0) {
  // No emulation thread polls: the answer comes from the I/O thread alone.
  const std::string pong = "{\"id\":0,\"ok\":true,\"pong\":true,\"io_thread\":true}\n";
  // The request asks for id 7 but the answer carries 0.
  EXPECT_EQ(talk("{\"cmd\":\"ping\",\"id\":7}\n"), pong);
  // The quoted word is enough wherever it stands: this request names echo and has "ping" only as a
  // note, yet echo never sees it, as the next check shows.
  EXPECT_EQ(talk("{\"cmd\":\"echo\",\"note\":\"ping\"}\r\n"), pong);
  EXPECT_EQ(g_last_request.find("ping"), std::string::npos);
}

TEST_F(ServerTest, tcp_requests_are_answered_on_the_emulation_thread) {
  PollLoop emulation;
  EXPECT_EQ(talk("echo\n"), "{\"id\":0,\"ok\":true,\"len\":4}\n");
  // Over TCP the carriage return before the line feed is stripped, so the length stays 4; the
  // harness, given the same character, counts it.
  EXPECT_EQ(talk("echo\r\n"), "{\"id\":0,\"ok\":true,\"len\":4}\n");
  EXPECT_EQ(talk("{\"cmd\":\"nope\",\"id\":12}\n"), "{\"id\":12,\"ok\":false,\"error\":\"unknown command\"}\n");
  EXPECT_EQ(talk("\n"), "");  // an empty request has no answer
  // 9,000 bytes without a line feed: the first 8,191 are the request.
  const std::string long_request = "{\"cmd\":\"echo\",\"pad\":\"" + std::string(9000 - 21, 'p');
  // The opening is 21 bytes and the padding brings the request to 9,000. The cut text is no longer
  // valid JSON, but the command is still found, and the missing id is answered as 0.
  EXPECT_EQ(talk(long_request), "{\"id\":0,\"ok\":true,\"len\":8191}\n");
  EXPECT_EQ(g_last_request, long_request.substr(0, 8191));
}

TEST_F(ServerTest, replies_of_many_pieces_and_of_4_mib_arrive_whole) {
  PollLoop emulation;
  const json pieces = json::parse(talk("{\"cmd\":\"pieces\",\"id\":3}\n"));
  EXPECT_EQ(pieces["list"], json::array({1, 2}));
  const std::string big = talk("{\"cmd\":\"big\",\"id\":8}\n");
  EXPECT_GT(big.size(), 4u << 20);
  const json j = json::parse(big);
  EXPECT_EQ(j["id"], 8);
  // 4,096 items and the closing "end". ASSERT_EQ guards the element accesses below.
  ASSERT_EQ(j["data"].size(), 4097u);
  EXPECT_EQ(j["data"][4096], "end");
  EXPECT_EQ(j["data"][17], std::string(1020, 'x'));
  EXPECT_GT(debug_server_get_tcp_stall_ms() + 1, 0u);
}

TEST_F(ServerTest, a_request_the_emulation_never_takes_gets_the_busy_answer_and_is_withdrawn) {
  // No PollLoop exists yet, so nothing can take the request and the wait is certain to run out.
  debug_server_set_busy_wait_ms(1000);
  const uint64_t start = plat_mono_ms();
  EXPECT_EQ(talk("{\"cmd\":\"count\",\"id\":1}\n"), "{\"ok\":false,\"err\":\"emu busy or frozen\"}\n");
  // 100 ms below the set wait, to leave room for timer granularity.
  EXPECT_GE(plat_mono_ms() - start, 900u);
  PollLoop emulation;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(g_count.load(), 0);  // the withdrawn request did not run later
  // A count of 1 confirms that this is the first run, so the withdrawn request was not merely
  // late.
  EXPECT_EQ(talk("{\"cmd\":\"count\",\"id\":2}\n"), "{\"id\":2,\"ok\":true,\"count\":1}\n");
}

TEST_F(ServerTest, the_reply_of_a_request_that_ran_too_long_never_reaches_the_next_client) {
  debug_server_set_busy_wait_ms(1000);
  PollLoop emulation;
  EXPECT_EQ(talk("{\"cmd\":\"slow\",\"id\":1}\n"), "{\"ok\":false,\"err\":\"emu busy or frozen\"}\n");
  EXPECT_TRUE(g_slow_running.load());
  // The next client has to wait until the slow command is released, so it gets a longer limit than
  // the one that just ran out.
  debug_server_set_busy_wait_ms(5000);
  // talk blocks until the server closes the connection, so it runs on another thread while this
  // one releases the slow command.
  auto next = std::async(std::launch::async, [] { return talk("{\"cmd\":\"count\",\"id\":9}\n"); });
  // Gives the second request time to reach the server while the slow command still holds the
  // polling thread, the moment at which a late reply could go to the wrong client.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The release is also needed for the end of the test: PollLoop's destructor joins its thread,
  // which cannot finish while the command loops.
  g_release = true;  // the slow command ends; its reply is discarded
  EXPECT_EQ(next.get(), "{\"id\":9,\"ok\":true,\"count\":1}\n");
}

TEST_F(ServerTest, a_client_closing_before_its_line_feed_gets_nothing_and_the_server_goes_on) {
  PollLoop emulation;
  // Without a line feed and below the length limit the request is incomplete when the connection
  // closes, so it must not be run.
  talk("{\"cmd\":\"count\",\"id\":1}", /*close_early=*/true);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(g_count.load(), 0);
  EXPECT_EQ(talk("{\"cmd\":\"count\",\"id\":2}\n"), "{\"id\":2,\"ok\":true,\"count\":1}\n");
}

TEST_F(ServerTest, status_reports_the_listener_and_shutdown_ends_a_pending_accept) {
  int listening = 0, port = 0, err = -1;
  debug_server_get_status(&listening, &port, &err);
  EXPECT_EQ(listening, 1);
  EXPECT_EQ(port, g_port);
  // Each of the three outputs may be left out.
  debug_server_get_status(nullptr, nullptr, nullptr);
  const uint64_t start = plat_mono_ms();
  debug_server_shutdown();
  // The listener is waiting for a client at this point, so a prompt return shows that shutdown
  // wakes it instead of waiting for a connection.
  EXPECT_LT(plat_mono_ms() - start, 1000u);
  debug_server_get_status(&listening, nullptr, nullptr);
  EXPECT_EQ(listening, 0);
  EXPECT_EQ(talk("echo\n"), "<no connection>");
  debug_server_poll();  // a stopped server's poll finds nothing
  // Started again for the tests that follow in this process.
  g_port = free_port();
  // The new server listens on a new port, already stored in g_port, and the echo below shows that
  // a server can be started again after a shutdown.
  ASSERT_EQ(debug_server_init(g_port), 0);
  PollLoop emulation;
  EXPECT_EQ(talk("echo\n"), "{\"id\":0,\"ok\":true,\"len\":4}\n");
}

}  // namespace
