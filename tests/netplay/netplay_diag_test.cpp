// Netplay diagnostics: the session log of a LAN session on 127.0.0.1 (its
// summary and status lines, their keys and rate, a second session's fresh
// file, escaped fields), an ICE session's wait for its link and the TURN
// credentials it never writes (scripted statistics), the developer
// switches, the pad trace's lines and verdicts, the start consumer and the
// CD bisect's window and arm.
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "netplay_test_support.h"
#include "platform/file.h"
#include "psx-runtime/netplay/netplay_diag.h"
#include "psx-runtime/netplay/netplay_rollback.h"

using namespace np_test;
using namespace vor_netplay;
namespace fs = std::filesystem;

namespace {

// The time in milliseconds that the diagnostics see. It moves only when a test changes it, so
// intervals can be checked to the millisecond without sleeping.
uint64_t s_now = 0;
uint64_t fake_now() { return s_now; }

// Relative on purpose: the fixture makes a temporary directory current, so each test sees only its
// own log.
const char* const kLog = "saves/netplay/net_diag.jsonl";

// Gives an empty list when the file does not exist. Tests call it while the session is still open,
// so a written line must be readable as soon as np_diag_tick returns.
std::vector<std::string> log_lines() {
  std::ifstream in(kLog);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The keys of a JSON line, in order.
std::vector<std::string> keys_of(const std::string& line) {
  std::vector<std::string> keys;
  // Only a quoted name followed directly by a colon counts, so string values are skipped. The
  // names may hold lower-case letters and underscores, and a key with a digit would be missed.
  static const std::regex key("\"([a-z_]+)\":");
  for (std::sregex_iterator it(line.begin(), line.end(), key), end; it != end; ++it) keys.push_back((*it)[1]);
  return keys;
}

// Compared as a whole list, so a key that is added, dropped or moved fails the test.
const std::vector<std::string> kSummaryKeys = {
    "type",      "t_ms",      "match",     "lobby_server",    "lobby_id",  "is_host",   "slot",      "session_id",
    "input_delay", "force_input_relay", "transport", "bind", "peer", "turn_configured", "stun_host", "stun_port",
    "turn_host", "turn_port", "ice_state", "ice_path",        "ice_nat",   "ice_local", "ice_remote"};
const std::vector<std::string> kStatusKeys = {
    "t_ms",          "slot",        "transport",   "ice_state",      "ice_path",  "ice_nat",    "turn",
    "ice_local",     "ice_remote",  "running",     "sim_tick",       "frames_finished", "delay", "stall",
    "stall_ms",      "stall_max_ms", "stall_streaks", "consec_stalls", "admit_ok", "remote_lead", "remote_wire",
    "peer_rx_age_ms", "peer_gone",  "desync",      "desync_tick",    "state_busy", "state_op",  "pkts_rx",
    "input_sends"};

class NetplayDiag : public NetplayTest {
 protected:
  void SetUp() override {
    NetplayTest::SetUp();
    // Drops the switches remembered from an earlier test, so the values a test sets afterwards are
    // the ones read. A test that changes a variable after its first use has to call this again.
    np_diag_forget_env();
    np_diag_set_clock(fake_now);
    s_now = 1000;
    char dir[512];
    ASSERT_EQ(plat_dir_make_temp("netplay_diag_", dir, sizeof dir), 0);
    dir_ = dir;
    // Must be saved before the switch below, since TearDown returns here.
    old_ = fs::current_path();
    fs::current_path(dir_);
  }
  void TearDown() override {
    NetplayTest::TearDown();
    np_diag_set_clock(nullptr);
    np_diag_forget_env();
    // Leave the directory before deleting it: the process would otherwise stand in a removed
    // directory, and some platforms refuse to delete the current one.
    fs::current_path(old_);
    // With an error code remove_all does not throw, so a failed cleanup cannot break the teardown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // A LAN session on 127.0.0.1 without a peer yet.
  void start_lan() {
    PsxNetplayConfig c = block();
    std::snprintf(c.bind, sizeof c.bind, "%s", free_loopback_endpoint().c_str());
    c.local_slot = 0;
    captured([&] { ASSERT_EQ(psx_netplay_start(&c), 0); });
  }
  fs::path dir_, old_;
};

// The interval is 1000 divided by the rate in whole milliseconds, with the rate held to 1..30 and
// 2 when unset: 7 gives 142, 0 counts as 1 and gives 1000, 100 counts as 30 and gives 33.
TEST_F(NetplayDiag, a_lan_session_writes_its_summary_then_status_lines_at_the_configured_rate) {
  struct Row {
    const char* hz;  // null: unset
    uint64_t interval;
  } rows[] = {{nullptr, 500}, {"0", 1000}, {"100", 33}, {"30", 33}, {"2", 500}, {"7", 142}};
  for (const Row& row : rows) {
    env().clear();
    env()["PSX_NET_DIAG"] = "1";
    if (row.hz) env()["PSX_NET_DIAG_HZ"] = row.hz;
    // The rate and the switch are remembered once read, so each row has to make them be read
    // again.
    np_diag_forget_env();
    start_lan();
    // The clock goes back to 5000 for each row, behind the last line of the row before. The new
    // session must still write at once, so its timing cannot depend on the old one.
    s_now = 5000;
    const std::string out = captured([] { np_diag_tick(); });
    EXPECT_NE(out.find("psx_netplay: diag writing saves/netplay/net_diag.jsonl (PSX_NET_DIAG_HZ interval " +
                       std::to_string(row.interval) + "ms)"),
              std::string::npos)
        << out;
    // One millisecond short of the interval: still only the summary and the first status line,
    // both written by the first tick. The next step lands exactly on the interval and must add the
    // third.
    s_now = 5000 + row.interval - 1;
    np_diag_tick();
    EXPECT_EQ(log_lines().size(), 2u) << (row.hz ? row.hz : "unset");
    s_now = 5000 + row.interval;
    np_diag_tick();
    const std::vector<std::string> lines = log_lines();
    ASSERT_EQ(lines.size(), 3u) << (row.hz ? row.hz : "unset");
    EXPECT_EQ(keys_of(lines[0]), kSummaryKeys);
    EXPECT_EQ(keys_of(lines[1]), kStatusKeys);
    EXPECT_NE(lines[0].find("\"type\":\"summary\",\"t_ms\":5000,\"match\":\"direct_ip\""), std::string::npos)
        << lines[0];
    EXPECT_NE(lines[0].find("\"transport\":\"lan\""), std::string::npos);
    EXPECT_NE(lines[0].find("\"ice_state\":\"idle\",\"ice_path\":\"lan\",\"ice_nat\":\"lan\""), std::string::npos)
        << lines[0];
    EXPECT_NE(lines[2].find("\"t_ms\":" + std::to_string(5000 + row.interval) + ",\"slot\":0,\"transport\":\"lan\""),
              std::string::npos)
        << lines[2];
    EXPECT_NE(lines[2].find("\"stall\":\""), std::string::npos);
    psx_netplay_shutdown();
  }
}

TEST_F(NetplayDiag, a_second_session_truncates_the_file_and_fields_are_escaped_and_cut) {
  env()["PSX_NET_DIAG"] = "1";
  start_lan();
  captured([] { np_diag_tick(); });
  // More than the default interval of 500 ms, so a second status line follows and the file has
  // three lines before the next session starts.
  s_now += 600;
  np_diag_tick();
  ASSERT_EQ(log_lines().size(), 3u);
  psx_netplay_shutdown();

  start_lan();
  // Set after the start and before the first tick, because the summary takes its fields at that
  // tick. The quote and backslash come out escaped, and the newline is dropped.
  std::snprintf(g_np.lobby_id, sizeof g_np.lobby_id, "ab\"c\nd\\e");
  // Escaping can outgrow a field's limit: 63 quotes are cut at 78 characters.
  std::snprintf(g_np.peer, sizeof g_np.peer, "%s", std::string(63, '"').c_str());
  // Only 10 ms after the last line, less than the interval, yet the new session writes its two
  // lines: the rate limit does not carry over.
  s_now += 10;
  captured([] { np_diag_tick(); });
  const std::vector<std::string> lines = log_lines();
  ASSERT_EQ(lines.size(), 2u) << "a fresh file for the new session";
  EXPECT_EQ(keys_of(lines[0]).front(), "type");
  EXPECT_NE(lines[0].find("\"lobby_id\":\"ab\\\"cd\\\\e\""), std::string::npos) << lines[0];
  std::string cut;
  // Each quote takes two characters once escaped, so 39 pairs fill the 78 exactly and the other 24
  // quotes are lost.
  for (int i = 0; i < 39; i++) cut += "\\\"";
  EXPECT_NE(lines[0].find("\"peer\":\"" + cut + "\","), std::string::npos) << lines[0];
  EXPECT_TRUE(fs::is_directory("saves/netplay"));

  struct Row {
    const char* in;
    // Counts characters after escaping. With a limit of 3, ab and a quote would need 4, so the
    // pair is left out whole. A lone backslash at the end would escape the closing quote of the
    // JSON string.
    size_t limit;
    const char* out;
  } rows[] = {
      {"plain", 78, "plain"},     {"a\"b", 78, "a\\\"b"},  {"a\\b", 78, "a\\\\b"}, {"x\ny\tz\x01", 78, "xyz"},
      {"abcdef", 3, "abc"},       {"ab\"", 3, "ab"},       {"", 78, ""},           {nullptr, 78, ""},
  };
  for (const Row& row : rows) {
    char out[64];
    np_diag_json_escape(out, sizeof out, row.in, row.limit);
    EXPECT_STREQ(out, row.out) << (row.in ? row.in : "(null)");
  }
}

TEST_F(NetplayDiag, without_the_switch_no_file_is_written) {
  start_lan();
  np_diag_tick();
  // Not even the directory may appear. The fixture's directory starts empty, so this cannot be
  // left over from another run.
  EXPECT_FALSE(fs::exists("saves"));
}

// ---- ICE, over scripted statistics ----------------------------------------------------
struct IceScript {
  uint32_t state = 1;
  std::string path = "pending";
};
IceScript s_ice;
// A token, not a real session: the scripted functions ignore their argument and read s_ice
// directly. It must never reach the real library, so the scripted table has to be in place for as
// long as g_np holds it.
RNetSession* const kIce = reinterpret_cast<RNetSession*>(&s_ice);
void ice_stats(const RNetSession*, RNetSessionStats* st) {
  *st = RNetSessionStats{};
  st->ice_state = s_ice.state;
  std::snprintf(st->path_type, sizeof st->path_type, "%s", s_ice.path.c_str());
  std::snprintf(st->local_address, sizeof st->local_address, "10.0.0.2:5000");
}
uint32_t ice_sim(const RNetSession*) { return 0; }
void ice_destroy(RNetSession*) {}
int ice_bye(RNetSession*) { return 0; }

// The session state is filled in by hand instead of being started. The log must hold back until
// the path is known, then follow each change of the link. Distinctive user and password strings
// make a leak easy to find in the text.
TEST_F(NetplayDiag, an_ice_session_waits_for_its_link_and_never_writes_the_turn_credentials) {
  PsxNetplaySessionOps ops{};
  ops.get_stats = ice_stats;
  ops.sim_tick = ice_sim;
  ops.destroy = ice_destroy;
  ops.send_bye = ice_bye;
  psx_netplay_set_session_ops(&ops);
  env()["PSX_NET_DIAG"] = "1";
  g_np.active = 1;
  g_np.session = kIce;
  g_np.is_ice = 1;
  g_np.turn_ok = 1;
  std::snprintf(g_np.turn_host, sizeof g_np.turn_host, "turn.example");
  std::snprintf(g_np.turn_user, sizeof g_np.turn_user, "user-3141");
  std::snprintf(g_np.turn_pass, sizeof g_np.turn_pass, "pass-2718");

  struct Step {
    uint32_t state;
    const char* path;
    // A running total: the first step with a usable link adds two lines, summary and status, and
    // each later one adds a status line.
    size_t lines;  // in the file afterwards
    const char* shown;
    const char* nat;
  } steps[] = {
      {1, "pending", 0, nullptr, nullptr},  // gathering
      {2, "", 0, nullptr, nullptr},         // connecting
      {2, "unknown", 0, nullptr, nullptr},  // not connected: unknown is not a path yet
      {3, "unknown", 2, "unknown", "unknown"},
      {4, "srflx", 3, "srflx", "stun"},
      {4, "relay", 4, "relay", "turn"},
      {5, "relay", 5, "failed", "failed"},
  };
  for (const Step& st : steps) {
    s_ice.state = st.state;
    s_ice.path = st.path;
    // Twice the default interval, so a line that stays away is held back by the link and not by
    // the rate limit.
    s_now += 1000;
    captured([] { np_diag_tick(); });
    // While the link is pending the file itself does not exist yet.
    const std::vector<std::string> lines = fs::exists(kLog) ? log_lines() : std::vector<std::string>{};
    ASSERT_EQ(lines.size(), st.lines) << st.state << " " << st.path;
    if (!st.shown) continue;
    const std::string& last = lines.back();
    // In the last step the path is still relay, but the failed state wins and is shown in both
    // fields.
    EXPECT_NE(last.find(std::string("\"ice_path\":\"") + st.shown + "\",\"ice_nat\":\"" + st.nat + "\""),
              std::string::npos)
        << last;
    // The turn flag follows the path shown, not the configuration: turn_ok is 1 throughout, yet
    // only the relay step gives 1.
    EXPECT_NE(last.find(std::string("\"turn\":") + (std::string(st.shown) == "relay" ? "1" : "0")), std::string::npos);
  }
  // Searches the whole file, summary included, since that is where the TURN host is written. The
  // host may appear, but the user and password may not.
  std::ifstream in(kLog);
  std::stringstream all;
  all << in.rdbuf();
  EXPECT_EQ(all.str().find("user-3141"), std::string::npos);
  EXPECT_EQ(all.str().find("pass-2718"), std::string::npos);
  EXPECT_NE(all.str().find("\"turn_host\":\"turn.example\""), std::string::npos);
  EXPECT_STREQ(np_diag_ice_nat("prflx"), "stun");
  EXPECT_STREQ(np_diag_ice_nat("host"), "host");
  EXPECT_STREQ(np_diag_ice_nat(""), "pending");
  EXPECT_STREQ(np_diag_ice_nat("odd"), "unknown");
  // The token goes before the scripted table does, so the real functions are never handed it.
  g_np.session = nullptr;
  g_np.active = 0;
  psx_netplay_set_session_ops(nullptr);
}

// ---- Switches, traces and the CD bisect ------------------------------------------------
struct Traced {
  uint32_t sim = 0;
};
Traced s_tr;
RNetSession* const kTraced = reinterpret_cast<RNetSession*>(&s_tr);
uint32_t tr_sim(const RNetSession*) { return s_tr.sim; }
int tr_running(const RNetSession*) { return 1; }
// The committed delay, printed as D in the trace. A staged press is expected at the port this many
// ticks later.
uint8_t tr_delay(const RNetSession*) { return 3; }

class NetplayTrace : public NetplayDiag {
 protected:
  void SetUp() override {
    NetplayDiag::SetUp();
    ops_.sim_tick = tr_sim;
    ops_.is_running = tr_running;
    ops_.committed_delay = tr_delay;
    ops_.destroy = ice_destroy;
    ops_.send_bye = ice_bye;
    psx_netplay_set_session_ops(&ops_);
    g_np.active = 1;
    g_np.session = kTraced;
    g_np.player_count = 2;
    g_np.local_slot = 0;
    // Forgets button states and press ticks from earlier tests. Without this the first pad of a
    // test could be compared with an old one and give an edge that never happened.
    np_diag_clear_latches();
    s_tr = Traced{};
  }
  void TearDown() override {
    // Cleared before the base teardown and before the table is removed, so neither has to deal
    // with the token as a live session.
    g_np.session = nullptr;
    g_np.active = 0;
    NetplayDiag::TearDown();
    psx_netplay_set_session_ops(nullptr);
  }
  // Buttons are active low: 0xFFFF is nothing pressed, and 0xFFF7 has bit 0x0008 clear, which is
  // Start. The sticks stay centred at 0x80.
  void stage(uint32_t sim, uint16_t buttons) {
    s_tr.sim = sim;
    PsxNetPad p{buttons, {0x80, 0x80, 0x80, 0x80}, 0, 1};
    np_diag_pad_staged(sim, &p);
  }
  // The applied call takes no tick and gets it from the session, so the scripted tick must be set
  // first.
  void apply(uint32_t sim, int seat, uint16_t buttons) {
    s_tr.sim = sim;
    PsxNetPad p{buttons, {0x80, 0x80, 0x80, 0x80}, 0, 1};
    np_diag_pad_applied(seat, &p);
  }
  PsxNetplaySessionOps ops_{};
};

TEST_F(NetplayTrace, the_exactly_one_switches_announce_once_and_take_nothing_else) {
  struct Row {
    const char* value;
    bool on;
  } rows[] = {{"1", true}, {"1 ", false}, {" 1", false}, {"11", false}, {"", false}, {"0", false}, {nullptr, false}};
  for (const Row& row : rows) {
    env().clear();
    if (row.value) env()["PSX_RB_PAD_TRACE"] = row.value;
    np_diag_forget_env();
    // Asked twice in one capture: the answer must stay the same, and the announcement must not be
    // repeated.
    const std::string out = captured([&] {
      EXPECT_EQ(np_pad_diag_enabled(), row.on) << (row.value ? row.value : "unset");
      EXPECT_EQ(np_pad_diag_enabled(), row.on);
    });
    const size_t first = out.find("tarvel: rb pad-trace ON (PSX_RB_PAD_TRACE=1");
    EXPECT_EQ(first != std::string::npos, row.on) << out;
    if (row.on) {
      // The offset of 24 passes the first "pad-trace ON", which ends 23 characters into the line,
      // so only a second announcement can match.
      EXPECT_EQ(out.find("pad-trace ON", first + 24), std::string::npos) << "announced once";
    }
  }
}

// Staged presses fall at ticks 10, 14 and 30, with releases at 12 and 20. The gap counts from the
// last release: 14 - 12 = 2 is reported as a pulse, 30 - 20 = 10 as a multipress. A press at the
// port is paired with a staged one on the same tick or exactly D ticks later.
TEST_F(NetplayTrace, start_presses_are_traced_from_stage_to_port_with_their_verdicts) {
  env()["PSX_RB_PAD_TRACE"] = "1";
  const std::string out = captured([&] {
    stage(10, 0xFFF7);      // Start pressed at staging
    apply(10, 0, 0xFFF7);   // and at the port on the same tick: a real-delay pair
    apply(10, 0, 0xFFF7);   // the same tick's press written again
    stage(12, 0xFFFF);      // released
    stage(14, 0xFFF7);      // pressed again 2 ticks later: a pulse
    stage(20, 0xFFFF);
    stage(30, 0xFFF7);      // 10 ticks later: a second press
    // Releases Start at the port after the press at 10. Without it the write at 33 would be no new
    // edge.
    apply(13, 0, 0xFFFF);
    apply(33, 0, 0xFFF7);   // the port's press D=3 ticks after the staged one
    apply(34, 0, 0xFFFF);
    apply(35, 0, 0xFFF7);   // 5 ticks after: no pair
  });
  // The literal is split after the arrow's bytes because a hex escape takes every hex digit that
  // follows, and "fff7" would be swallowed by it.
  EXPECT_NE(out.find("tarvel: rb pad-trace stage sim=10 buttons=ffff\xE2\x86\x92" "fff7 latch=new START\xE2\x86\x93 "
                     "tip_hold=0 resim=0 episode=0 D=3"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("tarvel: rb pad-edge local slot=0 sim=12 buttons=fff7\xE2\x86\x92" "ffff press=0000 release=0008 "
                     "START\xE2\x86\x91"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("tarvel: rb pad-trace sio sim=10 slot=0 buttons=ffff\xE2\x86\x92" "fff7 apply_n=1 START\xE2\x86\x93"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("tarvel: rb pad-trace VERDICT sample_vs_apply stage_sim=10 sio_sim=10 delta=0 D=3"),
            std::string::npos);
  EXPECT_NE(out.find("tarvel: rb pad-trace VERDICT dup_sio slot=0 sim=10 apply_n=2"), std::string::npos) << out;
  EXPECT_NE(out.find("tarvel: rb pad-trace VERDICT pulse src=local sim=14 gap_after_up=2"), std::string::npos) << out;
  EXPECT_NE(out.find("tarvel: rb pad-trace VERDICT multipress src=local sim=30 gap_after_up=10"), std::string::npos)
      << out;
  // The staged press at 30 reaches the port at 33, and the delta of 3 equals D.
  EXPECT_NE(out.find("tarvel: rb pad-trace VERDICT sample_vs_apply stage_sim=30 sio_sim=33 delta=3 D=3"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("sio_sim=35"), std::string::npos) << "neither the staged press's tick nor D after it";
}

// Five writes give three lines: one for the first state seen, with "-" since there is nothing to
// compare it with, then one for the press and one for the release. Repeats within a tick add
// nothing and do not advance n.
TEST_F(NetplayTrace, the_start_consumer_writes_edges_once_per_tick_and_the_bisect_marks_absent_flags) {
  env()["PSX_START_CONSUMER"] = "1";
  env()["PSX_START_BISECT"] = "1";
  const std::string out = captured([&] {
    apply(5, 1, 0xFFFF);
    apply(5, 1, 0xFFFF);  // the same tick, the same Start: nothing
    apply(6, 1, 0xFFF7);
    apply(6, 1, 0xFFF7);
    apply(7, 1, 0xFFFF);
    // Negative flags mark values that are absent, and both -1 and -5 are printed as "na". The wall
    // time of 1000 comes from the fake clock.
    psx_start_bisect_log("cap", 9, 1, 0, -1, -5, 2, 0, 1);
  });
  EXPECT_NE(out.find("tarvel: start-consumer n=1 mode=online sim=5 slot=1 start=0 edge=- buttons=ffff"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("tarvel: start-consumer n=2 mode=online sim=6 slot=1 start=1 edge=\xE2\x86\x93 buttons=fff7"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("tarvel: start-consumer n=3 mode=online sim=7 slot=1 start=0 edge=\xE2\x86\x91"),
            std::string::npos);
  EXPECT_EQ(out.find("start-consumer n=4"), std::string::npos) << out;
  EXPECT_NE(out.find("path=cap wall_ms=1000 sim=9 sdl=1 cap=0 deb=na sio=na latch=2 tip_hold=0 resim=1"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("start-bisect n=1 mode=online path=sio"), std::string::npos) << "seat 1 is not the local seat";
  // The offline counter starts at 1, separate from the n of the online lines, and gives 0 once the
  // switch is off.
  EXPECT_EQ(psx_start_consumer_offline_frame(), 1u);
  EXPECT_EQ(psx_start_consumer_offline_frame(), 2u);
  env().clear();
  np_diag_forget_env();
  EXPECT_EQ(psx_start_consumer_offline_frame(), 0u);
}

TEST_F(NetplayTrace, the_cd_bisect_window_and_arm_span_follow_their_variables) {
  struct Row {
    const char* value;
    const char* arm;
    bool on;
    // Both ends belong to the window, and the span counts ticks.
    uint32_t lo, hi, span;
  } rows[] = {
      {"1", nullptr, true, 150, 250, 48},    {"300-200", nullptr, true, 150, 250, 48},
      {"-200", nullptr, true, 150, 250, 48}, {"100-120", "10", true, 100, 120, 10},
      {"5-5", "4096", true, 5, 5, 48},       {"0", nullptr, false, 0, 0, 0},
      {"", nullptr, false, 0, 0, 0},         {"7x-9", "0", true, 150, 250, 48},
  };
  for (const Row& row : rows) {
    env().clear();
    env()["PSX_RB_CD_BISECT"] = row.value;
    if (row.arm) env()["PSX_RB_CD_BISECT_ARM"] = row.arm;
    np_diag_forget_env();
    // Tick 0 lies outside every window in the table, so this call only reads the variables and
    // prints the announcement.
    s_tr.sim = 0;
    const std::string out = captured([] { psx_netplay_cd_bisect_active(); });
    if (!row.on) {
      EXPECT_EQ(out.find("CD bisect ON"), std::string::npos) << row.value;
      // Inside the default window, so a 0 here comes from the switch and not from the tick.
      s_tr.sim = 200;
      EXPECT_EQ(psx_netplay_cd_bisect_active(), 0) << row.value;
      continue;
    }
    EXPECT_NE(out.find("tarvel: rb CD bisect ON sim=" + std::to_string(row.lo) + ".." + std::to_string(row.hi) +
                       " +arm=" + std::to_string(row.span) + " after media flush_resume"),
              std::string::npos)
        << row.value << "\n" << out;
    for (uint32_t t : {row.lo - 1, row.lo, row.hi, row.hi + 1}) {
      s_tr.sim = t;
      EXPECT_EQ(psx_netplay_cd_bisect_active(), t >= row.lo && t <= row.hi) << row.value << " " << t;
    }
    // 400 lies beyond every configured window, so activity there can only come from the arm. With
    // a span of 10 it covers 400..409, and 410 is inactive again.
    const std::string armed = captured([] { np_cd_bisect_arm(400, 0); });
    EXPECT_NE(armed.find("tarvel: rb CD bisect arm sim=400.." + std::to_string(400 + row.span - 1) +
                         " (media flush_resume)"),
              std::string::npos)
        << armed;
    s_tr.sim = 400 + row.span - 1;
    EXPECT_EQ(psx_netplay_cd_bisect_active(), 1);
    s_tr.sim = 400 + row.span;
    EXPECT_EQ(psx_netplay_cd_bisect_active(), 0);
  }
  // The arm saturates at the largest tick.
  const std::string out = captured([] { np_cd_bisect_arm(0xFFFFFFF0u, 100); });
  EXPECT_NE(out.find("arm sim=4294967280..4294967294"), std::string::npos) << out;
}

TEST_F(NetplayTrace, the_diagnostics_record_reports_the_architecture_once_configured) {
  char text[24];
  // Starts at -1, a value the record never holds here, so the checks show that the snapshot really
  // wrote both numbers.
  int max_players = -1, count = -1;
  np_diag_set_record("server_relay", 2, 2);
  EXPECT_EQ(psx_netplay_diag_snapshot(text, sizeof text, &max_players, &count), 1);
  EXPECT_STREQ(text, "server_relay");
  EXPECT_EQ(max_players, 2);
  EXPECT_EQ(count, 2);
}

}  // namespace
