// The parameter block's environment layer (through the driver's environment
// seam), the session configuration a block gives, the liveness rule and the
// ICE signalling callback.
#include <cstring>
#include <functional>

#include "netplay_test_support.h"
#include "rnet/rnet.h"

namespace {

using namespace np_test;
using vor_netplay::g_np;

// ---- Environment layer -------------------------------------------------------------

struct EnvRow {
  const char* what;
  // The whole fake environment of the row. It replaces the previous row's map, so a variable not
  // listed here is unset.
  std::map<std::string, std::string> vars;
  // Null leaves the defaults. Rows use it to start from a set field, which shows that "0" or an
  // empty value does not clear it.
  std::function<void(PsxNetplayConfig&)> before;  // the block before the layer
  // Null means the layer must leave the block exactly as it was.
  std::function<void(PsxNetplayConfig&)> change;  // what the layer must change
};

// Two copies of one block are compared: the layer works on one and the row's change, written by
// hand, on the other. A row therefore names only what should differ, and a variable that touches
// some other field fails as well.
TEST(NetplayEnv, each_variable_overrides_its_field_by_its_rule) {
  const std::string bind100(100, 'b');
  const EnvRow rows[] = {
      {"nothing set", {}, nullptr, nullptr},
      {"empty values leave fields", {{"PSX_NET_DELAY", ""}, {"PSX_NET_BIND", ""}, {"PSX_NET_MODE", ""}}, nullptr, nullptr},
      {"PSX_NETPLAY 1", {{"PSX_NETPLAY", "1"}}, nullptr, [](PsxNetplayConfig& c) { c.enabled = 1; }},
      {"PSX_NETPLAY yes", {{"PSX_NETPLAY", "yes"}}, nullptr, [](PsxNetplayConfig& c) { c.enabled = 1; }},
      {"PSX_NETPLAY 0 keeps off", {{"PSX_NETPLAY", "0"}}, nullptr, nullptr},
      {"PSX_NETPLAY 0 does not clear", {{"PSX_NETPLAY", "0"}}, [](PsxNetplayConfig& c) { c.enabled = 1; }, nullptr},
      {"PSX_NETPLAY empty does not clear", {{"PSX_NETPLAY", ""}}, [](PsxNetplayConfig& c) { c.enabled = 1; }, nullptr},
      {"numbers", {{"PSX_NET_SLOT", "1"}, {"PSX_NET_SLOTS", "4"}, {"PSX_NET_INPUT_PLAYER", "1"},
                   {"PSX_NET_DELAY", "-5"}, {"PSX_NET_PREDICTION", "9"}, {"PSX_NET_SESSION_ID", "4000000000"}},
       nullptr,
       [](PsxNetplayConfig& c) {
         // The layer stores numbers without limiting them: -5 and 9 arrive as written. The delay
         // is brought into range later, by np_session_config, which turns -5 into 0.
         c.local_slot = 1, c.slots = 4, c.input_player = 1, c.input_delay = -5, c.prediction = 9;
         // 4000000000 is above INT32_MAX (2147483647), so the id has to be read as an unsigned
         // number. Its lower bound is 0, which is why "-1" gives 0 in a later row.
         c.session_id = 4000000000u;
       }},
      {"digits then letters give the digits", {{"PSX_NET_DELAY", "12abc"}, {"PSX_NET_SLOT", "1x"}}, nullptr,
       [](PsxNetplayConfig& c) { c.input_delay = 12, c.local_slot = 1; }},
      {"letters alone give 0", {{"PSX_NET_DELAY", "abc"}}, nullptr, [](PsxNetplayConfig& c) { c.input_delay = 0; }},
      {"numbers beyond 32 bits saturate", {{"PSX_NET_DELAY", "99999999999"}, {"PSX_NET_SESSION_ID", "-1"}}, nullptr,
       [](PsxNetplayConfig& c) { c.input_delay = INT32_MAX, c.session_id = 0; }},
      {"session id 0 is stored as 0", {{"PSX_NET_SESSION_ID", "0"}}, nullptr, [](PsxNetplayConfig& c) { c.session_id = 0; }},
      {"a 100-character bind is cut to 63", {{"PSX_NET_BIND", bind100}, {"PSX_NET_PEER", "10.0.0.2:7000"}}, nullptr,
       [](PsxNetplayConfig& c) {
         // 63 characters and the terminator are what is kept of the 100. The comparison covers
         // every byte, so the unused tail of peer must also still be zero after its short text is
         // stored.
         std::memset(c.bind, 'b', 63);
         c.bind[63] = '\0';
         std::strcpy(c.peer, "10.0.0.2:7000");
       }},
      {"transport ice", {{"PSX_NET_TRANSPORT", "ice"}}, nullptr, [](PsxNetplayConfig& c) { c.transport = 1; }},
      {"transport ICE", {{"PSX_NET_TRANSPORT", "ICE"}}, nullptr, [](PsxNetplayConfig& c) { c.transport = 1; }},
      {"transport LAN over ICE", {{"PSX_NET_TRANSPORT", "LAN"}}, [](PsxNetplayConfig& c) { c.transport = 1; },
       [](PsxNetplayConfig& c) { c.transport = 2; }},
      {"transport Ice is not a transport", {{"PSX_NET_TRANSPORT", "Ice"}}, [](PsxNetplayConfig& c) { c.transport = 2; },
       nullptr},
      {"transport udp is not a transport", {{"PSX_NET_TRANSPORT", "udp"}}, nullptr, nullptr},
      {"force TURN 1", {{"PSX_NET_FORCE_TURN", "1"}}, nullptr, [](PsxNetplayConfig& c) { c.force_turn = 1; }},
      {"force TURN 0x is off", {{"PSX_NET_FORCE_TURN", "0x"}}, nullptr, nullptr},
      {"force TURN 0 does not clear", {{"PSX_NET_FORCE_TURN", "0"}}, [](PsxNetplayConfig& c) { c.force_turn = 1; },
       nullptr},
      {"mode rb", {{"PSX_NET_MODE", "rb"}}, nullptr, [](PsxNetplayConfig& c) { c.rollback = 1; }},
      {"mode rollback", {{"PSX_NET_MODE", "rollback"}}, nullptr, [](PsxNetplayConfig& c) { c.rollback = 1; }},
      {"mode ROLLBACK is no mode", {{"PSX_NET_MODE", "ROLLBACK"}}, nullptr, nullptr},
      {"mode 'rollback ' is no mode", {{"PSX_NET_MODE", "rollback "}}, nullptr, nullptr},
      {"mode delay-sync", {{"PSX_NET_MODE", "delay-sync"}}, [](PsxNetplayConfig& c) { c.rollback = 1; },
       [](PsxNetplayConfig& c) { c.rollback = 0; }},
      {"mode delay", {{"PSX_NET_MODE", "delay"}}, [](PsxNetplayConfig& c) { c.rollback = 1; },
       [](PsxNetplayConfig& c) { c.rollback = 0; }},
  };
  for (const EnvRow& row : rows) {
    use_fake_env();
    env() = row.vars;
    PsxNetplayConfig got;
    psx_netplay_config_defaults(&got);
    if (row.before) row.before(got);
    // Copied after before() and ahead of the layer, so both blocks share one starting point.
    PsxNetplayConfig want = got;
    if (row.change) row.change(want);
    psx_netplay_apply_env(&got);
    // Comparing the raw bytes also catches a change in a field that the row does not mention.
    EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0) << row.what;
    // Adds nothing to the verdict on bind, but a failure prints both texts, where memcmp only
    // gives a number.
    EXPECT_EQ(std::string(got.bind), std::string(want.bind)) << row.what;
  }
  // Null puts the process environment back as the source, so the fake one does not reach later
  // tests.
  psx_netplay_set_env_source(nullptr);
}

TEST(NetplayEnv, defaults_clear_the_whole_block_and_null_is_ignored) {
  PsxNetplayConfig c;
  // A non-zero filler in every byte: a field that the defaults forget to set shows up as 0x5A
  // rather than as a lucky zero.
  std::memset(&c, 0x5A, sizeof c);
  psx_netplay_config_defaults(&c);
  EXPECT_EQ(c.enabled, 0);
  EXPECT_EQ(c.slots, 2);
  EXPECT_EQ(c.player_count, 0);
  EXPECT_EQ(c.slot_mask, 0u);
  EXPECT_EQ(c.input_player, -1);
  EXPECT_EQ(c.input_delay, 2);
  EXPECT_EQ(c.prediction, 4);
  // The OR is 0 only if all four fields are 0.
  EXPECT_EQ(c.force_input_relay | c.force_turn | c.transport | c.rollback, 0);
  EXPECT_EQ(c.session_id, 1u);
  EXPECT_STREQ(c.bind, "0.0.0.0:7777");
  // Starts at the terminator and runs to the end of the array. Byte comparisons of whole blocks,
  // as in the test above, need this tail to be zero.
  for (size_t i = std::strlen(c.bind); i < sizeof c.bind; i++) ASSERT_EQ(c.bind[i], 0) << i;
  for (char ch : c.peer) ASSERT_EQ(ch, 0);
  // Each call must return without touching memory. The last one has a real block and no launch
  // data, so the check after it shows that the block stayed as it was.
  psx_netplay_config_defaults(nullptr);
  psx_netplay_apply_env(nullptr);
  psx_netplay_apply_launch(nullptr, nullptr);
  psx_netplay_apply_launch(&c, nullptr);
  EXPECT_EQ(c.enabled, 0);
}

TEST(NetplayEnv, the_process_environment_is_the_default_source_and_is_read_at_every_call) {
  psx_netplay_set_env_source(nullptr);
  setenv("PSX_NET_DELAY", "11", 1);
  PsxNetplayConfig c = block();
  psx_netplay_apply_env(&c);
  EXPECT_EQ(c.input_delay, 11);
  // A second value under the same name: a result remembered from the first call would still give
  // 11.
  setenv("PSX_NET_DELAY", "13", 1);
  psx_netplay_apply_env(&c);
  EXPECT_EQ(c.input_delay, 13);
  // The variable belongs to the whole process and would otherwise leak into later tests.
  unsetenv("PSX_NET_DELAY");
}

// ---- Session configuration ---------------------------------------------------------

TEST(NetplaySessionConfig, delay_seat_mask_and_id_follow_the_block) {
  const struct {
    int rollback, delay, seat;
    uint32_t mask, session;
    int want_delay, want_seat;
    uint32_t want_mask, want_session;
    const char* line;  // a line the build prints, or null for none
  } rows[] = {
      {1, 0, 0, 0, 1, 0, 0, 3, 1, nullptr},
      {1, 3, 0, 0, 1, 5, 0, 3, 1, "tarvel: rb session delay floor 3 → 5 (rollback min)\n"},
      {1, 1, 0, 0, 1, 5, 0, 3, 1, "tarvel: rb session delay floor 1 → 5 (rollback min)\n"},
      {1, 5, 0, 0, 1, 5, 0, 3, 1, nullptr},
      {1, 25, 0, 0, 1, 20, 0, 3, 1, nullptr},
      {0, 3, 0, 0, 1, 3, 0, 3, 1, nullptr},
      {0, 25, 0, 0, 1, 20, 0, 3, 1, nullptr},
      {0, -5, 0, 0, 1, 0, 0, 3, 1, nullptr},
      {0, 2, 0, 2, 1, 2, 0, 3, 1, nullptr},
      {0, 2, 1, 4, 1, 2, 1, 2, 1, "psx_netplay: occupied_mask=0x2 (sparse seats get local neutral inputs)\n"},
      {0, 2, 0, 1, 1, 2, 0, 1, 1, "psx_netplay: occupied_mask=0x1 (sparse seats get local neutral inputs)\n"},
      {0, 2, 0, 0xFF, 1, 2, 0, 3, 1, nullptr},
      {0, 2, 5, 0, 0, 2, 1, 3, 1, nullptr},
      {0, 2, -1, 0, 77, 2, 0, 3, 77, nullptr},
  };
  for (const auto& r : rows) {
    PsxNetplayConfig c = block();
    c.rollback = r.rollback, c.input_delay = r.delay, c.local_slot = r.seat, c.slot_mask = r.mask;
    c.session_id = r.session;
    RNetSessionConfig sc{};
    // The configuration is taken out through the reference while the output is collected, so one
    // call gives both the values and the printed line.
    const std::string out = captured([&] { sc = vor_netplay::np_session_config(c); });
    const std::string what = "rollback=" + std::to_string(r.rollback) + " delay=" + std::to_string(r.delay) +
                             " seat=" + std::to_string(r.seat) + " mask=" + std::to_string(r.mask);
    EXPECT_EQ(sc.player_count, 2) << what;
    EXPECT_EQ(sc.local_slot, r.want_seat) << what;
    EXPECT_EQ(sc.wire_slot, 0) << what;
    EXPECT_EQ(sc.input_delay, r.want_delay) << what;
    EXPECT_EQ(sc.window_margin, 3) << what;
    EXPECT_EQ(sc.session_id, r.want_session) << what;
    EXPECT_EQ(sc.protocol_magic, 0x524E4554u) << what;
    EXPECT_EQ(sc.slot_mask, r.want_mask) << what;
    // Without an expected line the output must be empty. Raising the delay to the floor prints a
    // line, but capping it at 20 does not.
    EXPECT_EQ(out, r.line ? r.line : "") << what;
  }
}

// ---- Liveness and signalling ---------------------------------------------------------

class NetplayLive : public NetplayTest {};

// A timeout of 0 means that silence is tolerated without limit. This holds below tick 48 and, at a
// later tick, for three stall tags that must match in full: "boot_tip_wait_x" gets the normal 1500
// ms.
TEST_F(NetplayLive, the_silence_limit_spares_boot_and_the_three_stall_tags) {
  EXPECT_EQ(psx_netplay_running_liveness_timeout_ms(), 1500u) << "no session";
  PsxNetplayConfig c = block();
  // A free port found at run time, so the bind does not depend on a fixed number being unused.
  const std::string bind = free_loopback_endpoint();
  std::snprintf(c.bind, sizeof c.bind, "%s", bind.c_str());
  captured([&] { ASSERT_EQ(psx_netplay_start(&c), 0); });
  const struct {
    uint32_t tick;
    const char* tag;
    uint32_t want;
  } rows[] = {
      {0, "", 0},
      {47, "", 0},
      {48, "", 1500},
      {500, "", 1500},
      {500, "boot_tip_wait", 0},
      {500, "boot_dig0_wait", 0},
      {500, "pcap_freeze", 0},
      {500, "wire_hole", 1500},
      {500, "boot_tip_wait_x", 1500},
  };
  for (const auto& r : rows) {
    // Tick and stall tag are set directly on a started session, so no peer is needed to reach tick
    // 500.
    rnet_session_set_sim_tick(g_np.session, r.tick);
    rbe_sched_set_admit_stall(r.tag);
    EXPECT_EQ(psx_netplay_running_liveness_timeout_ms(), r.want) << r.tick << " '" << r.tag << "'";
  }
  psx_netplay_shutdown();
  // Without a session the answer is the normal limit, not 0, just as before the start.
  EXPECT_EQ(psx_netplay_running_liveness_timeout_ms(), 1500u) << "after shutdown";
}

TEST_F(NetplayLive, an_ice_signal_goes_to_the_lobby_whole_and_a_null_one_is_ignored) {
  RNetSignal s{};
  s.kind = RNET_SIGNAL_LOCAL_CANDIDATE;
  s.flag = 1;
  std::snprintf(s.text, sizeof s.text, "a=candidate:1 1 UDP 2130706431 127.0.0.1 40000 typ host");
  // The callback is called directly, so no ICE session is needed. It must forward kind, flag and
  // text unchanged.
  vor_netplay::host_on_signal(&s, nullptr);
  vor_netplay::host_on_signal(nullptr, nullptr);
  // Exactly one entry after two calls: the null signal was dropped and did not queue an empty one.
  ASSERT_EQ(lobby().signals.size(), 1u);
  EXPECT_EQ(lobby().signals[0].kind, 3);
  EXPECT_EQ(lobby().signals[0].flag, 1);
  EXPECT_EQ(lobby().signals[0].text, s.text);
}

}  // namespace
