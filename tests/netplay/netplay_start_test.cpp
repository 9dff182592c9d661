// Session start over the real netplay library on 127.0.0.1: the transport
// choice and every result code with its message, ICE with a local coturn as
// STUN and TURN server (every ICE case names it; no server off this machine
// is contacted), a scripted lobby client, the accessors of a started
// session, stray datagrams on the session's port, and the TURN password,
// which no line may hold.
#include <cstring>
#include <functional>

#include "netplay_test_support.h"
#include "platform/file.h"
#include "platform/socket.h"
#include "psx-runtime/core/psx_runtime.h"
#include "rnet_nat_support.h"

namespace {

using namespace np_test;
using vor_netplay::g_np;

// The server object is created on the first call and then shared by every test in the program, so
// they all see the same port.
rnet_test::Coturn& coturn() {
  static rnet_test::Coturn c;
  return c;
}

// Distinctive text, because the table test searches the whole output for it at the end. It must
// not occur in any message for another reason.
constexpr const char* kLobbyPassword = "lobby-pass-2718";

// One start of the driver. A null block or lobby function leaves the defaults from block() or the
// reset fake lobby as they are, and vars replaces the whole fake environment.
struct StartRow {
  // Shown in failures, and also compared with a literal in the loop to pick the row whose pump
  // count is checked. Reword both together.
  const char* what;
  std::function<void(PsxNetplayConfig&)> block;
  std::map<std::string, std::string> vars;
  std::function<void(FakeLobby&)> lobby;
  // 0 also demands an active driver with a session. With another value the loop demands that
  // neither exists.
  int rc;
  const char* transport;             // after start: "lan", "ice" or "none"
  std::vector<std::string> lines;    // each must appear in the output
  std::vector<std::string> absent;   // none may appear
};

// The array reference accepts only 64-byte fields, so sizeof is the real size of the field. Longer
// text is cut to 63 characters and still terminated.
void set_text(char (&field)[64], const std::string& text) { std::snprintf(field, sizeof field, "%s", text.c_str()); }

// Credentials a lobby server would hand out.
PsxLobbyTurnCredentials lobby_credentials(const char* turn_host, int port, const char* user, const char* pass) {
  // Zeroed first, so stun_host stays empty unless a row fills it in.
  PsxLobbyTurnCredentials t{};
  t.valid = 1;
  std::snprintf(t.turn_host, sizeof t.turn_host, "%s", turn_host);
  t.turn_port = port;
  std::snprintf(t.username, sizeof t.username, "%s", user);
  std::snprintf(t.password, sizeof t.password, "%s", pass);
  t.ttl_secs = 86400;
  return t;
}

class NetplayStart : public NetplayTest {
 protected:
  // A failed assertion here keeps the test body from running, so a machine without a usable coturn
  // reports a failure with its reason instead of a misleading result code.
  void SetUp() override {
    NetplayTest::SetUp();
    ASSERT_TRUE(coturn().usable()) << coturn().why();
  }
};

TEST_F(NetplayStart, results_and_transports_follow_the_block_environment_and_lobby) {
  const std::string port = std::to_string(coturn().port());
  const std::string stun_line = "stun=127.0.0.1:" + port;
  const std::map<std::string, std::string> stun = {{"PSX_NET_STUN_HOST", "127.0.0.1"}, {"PSX_NET_STUN_PORT", port}};
  // Works on a copy of the STUN settings, and extra wins where both hold a name. The base map
  // stays the same for the following rows.
  auto with = [&](std::map<std::string, std::string> extra) {
    std::map<std::string, std::string> v = stun;
    for (auto& kv : extra) v[kv.first] = kv.second;
    return v;
  };
  const std::map<std::string, std::string> turn = with({{"PSX_NET_TURN_HOST", "127.0.0.1"},
                                                        {"PSX_NET_TURN_PORT", port},
                                                        {"PSX_NET_TURN_USER", rnet_test::Coturn::user()},
                                                        {"PSX_NET_TURN_PASS", rnet_test::Coturn::password()}});
  auto ice = [](PsxNetplayConfig& c) { c.transport = 1; };
  const std::string peer = free_loopback_endpoint();
  // Both flags are needed for the online lobby rows. The rows with lobby credentials set connected
  // alone and still expect ICE.
  auto in_lobby = [](FakeLobby& l) { l.connected = l.in_lobby = 1; };
  // Ends in a space because the LAN row appends the relay fields to it. Slot, session and delay
  // are the values block() gives.
  const std::string started_lan = "psx_netplay: started transport=lan slot=0 input_player=0 session=1 delay=2 ";
  const std::string turn_line = "psx_netplay: ICE " + stun_line + " turn=127.0.0.1:" + port + " user=vor bind=";
  const std::string stun_only = "psx_netplay: ICE STUN-only (no TURN) " + stun_line + " bind=";
  const std::string force_turn_refused = "psx_netplay: FORCE_TURN requires Coturn credentials";
  const std::string force_turn_on = "psx_netplay: FORCE_TURN — ICE will use relay-only candidates";

  // Searches are case-sensitive, so a row can demand "force_turn=1" and forbid "FORCE_TURN" at
  // once: the first is a field of the started line, the second belongs to the relay-only messages.
  // Every row gets a fresh environment and lobby, so none depends on the one before it.
  const StartRow rows[] = {
      {"LAN, free port", nullptr, {}, nullptr, 0, "lan", {started_lan + "force_input_relay=0 force_turn=0 bind="}, {"ICE"}},
      {"ICE without any TURN source", ice, stun, nullptr, -4, "none",
       {stun_only, "set PSX_NET_ALLOW_STUN_ONLY=1 to override"}, {"started"}},
      {"ICE STUN-only allowed", ice, with({{"PSX_NET_ALLOW_STUN_ONLY", "1"}}), nullptr, 0, "ice",
       {stun_only, "psx_netplay: started transport=ice slot=0", "peer=(ice)"}, {"FORCE_TURN"}},
      {"ICE STUN-only with FORCE_TURN", ice, with({{"PSX_NET_ALLOW_STUN_ONLY", "1"}, {"PSX_NET_FORCE_TURN", "1"}}),
       nullptr, -4, "none", {force_turn_refused}, {"started"}},
      {"the block's relay-only without TURN", [](PsxNetplayConfig& c) { c.transport = 1, c.force_turn = 1; },
       with({{"PSX_NET_ALLOW_STUN_ONLY", "1"}}), nullptr, -4, "none", {force_turn_refused}, {"started"}},
      {"PSX_NET_FORCE_TURN 0 cancels the block's relay-only",
       [](PsxNetplayConfig& c) { c.transport = 1, c.force_turn = 1; },
       with({{"PSX_NET_ALLOW_STUN_ONLY", "1"}, {"PSX_NET_FORCE_TURN", "0"}}), nullptr, 0, "ice",
       {"force_turn=1"}, {"FORCE_TURN"}},
      {"relay without a peer", [](PsxNetplayConfig& c) { c.force_input_relay = 1; }, {}, nullptr, -4, "none",
       {"psx_netplay: Vesk online / force_input_relay needs a peer or SFU endpoint (empty peer)\n"}, {"started"}},
      {"ICE with the local coturn from PSX_NET_TURN_*", ice, turn, nullptr, 0, "ice",
       {turn_line, "psx_netplay: started transport=ice"}, {"STUN-only", "FORCE_TURN"}},
      {"ICE relay-only with the local coturn", ice, [&] { auto v = turn; v["PSX_NET_FORCE_TURN"] = "1"; return v; }(),
       nullptr, 0, "ice", {turn_line, force_turn_on}, {}},
      {"in an online lobby, transport 2: plain LAN to the peer",
       [&](PsxNetplayConfig& c) { c.transport = 2, set_text(c.peer, peer); }, {}, in_lobby, 0, "lan",
       {"peer=" + peer}, {"server input relay", "ICE"}},
      {"in an online lobby, transport 1: the server relay, not ICE",
       [&](PsxNetplayConfig& c) { c.transport = 1, set_text(c.peer, peer); }, turn, in_lobby, 0, "lan",
       {"psx_netplay: server input relay — LAN transport to " + peer + "\n", "force_input_relay=0"}, {"ICE"}},
      {"in an online lobby without a peer", ice, {}, in_lobby, -4, "none",
       {"needs a peer or SFU endpoint (empty peer)"}, {}},
      {"lobby credentials and PSX_NET_TURN_*: the environment's server", ice, turn,
       [&](FakeLobby& l) {
         l.connected = 1;
         // Names under .invalid are reserved and never resolve. Together with the absent list this
         // shows that the environment's server was taken, whichever part of the lobby's
         // credentials might leak into the choice.
         l.turn = lobby_credentials("lobby-turn.invalid", 5349, "lobbyuser", kLobbyPassword);
         std::snprintf(l.turn.stun_host, sizeof l.turn.stun_host, "lobby-stun.invalid");
       },
       0, "ice", {turn_line}, {"lobby-turn.invalid", "lobbyuser", "lobby-stun.invalid"}},
      {"lobby credentials that arrive after three pumps", ice, stun,
       [&](FakeLobby& l) {
         l.connected = 1;
         // Goes into answer, not turn, so the driver finds no credentials at first. With 3 below,
         // pumps 1 and 2 after the request change nothing and pump 3 copies answer into turn.
         l.answer = lobby_credentials("127.0.0.1", coturn().port(), "vor", rnet_test::Coturn::password());
         l.answer_after_pumps = 3;
       },
       0, "ice", {turn_line}, {"STUN-only"}},
  };
  // Collects the output of all rows, failed starts and shutdowns included, for the password search
  // after the loop.
  std::string all_output;
  for (const StartRow& row : rows) {
    use_fake_env();
    env() = row.vars;
    // Must come before the row's own script, since it resets the fake lobby, counters included.
    use_fake_lobby();
    if (row.lobby) row.lobby(lobby());
    PsxNetplayConfig c = block();
    // Set before the row's function runs, so a row could still choose its own bind address. Each
    // row asks for a port of its own.
    set_text(c.bind, free_loopback_endpoint());
    if (row.block) row.block(c);
    // No row expects 99, so a start that never wrote its result cannot pass.
    int rc = 99;
    const std::string out = captured([&] { rc = psx_netplay_start(&c); });
    all_output += out;
    EXPECT_EQ(rc, row.rc) << row.what << "\n" << out;
    EXPECT_EQ(psx_netplay_active(), row.rc == 0 ? 1 : 0) << row.what;
    EXPECT_EQ(g_np.session != nullptr, row.rc == 0) << row.what;
    EXPECT_STREQ(psx_netplay_transport_name(), row.transport) << row.what;
    for (const std::string& line : row.lines) EXPECT_NE(out.find(line), std::string::npos) << row.what << ": " << line << "\n" << out;
    for (const std::string& text : row.absent) EXPECT_EQ(out.find(text), std::string::npos) << row.what << ": " << text << "\n" << out;
    if (std::string(row.what) == "lobby credentials that arrive after three pumps") {
      // One request has to be enough, and the wait has to end on the very pump that delivers the
      // credentials. More pumps would mean that the driver went on waiting with valid credentials
      // in hand.
      EXPECT_EQ(lobby().requests, 1);
      EXPECT_EQ(lobby().pumps, 3);
    }
    all_output += captured([] { psx_netplay_shutdown(); });
    EXPECT_EQ(psx_netplay_active(), 0) << row.what;
  }
  EXPECT_EQ(all_output.find(rnet_test::Coturn::password()), std::string::npos) << "a line holds the TURN password";
  EXPECT_EQ(all_output.find(kLobbyPassword), std::string::npos) << "a line holds the lobby's TURN password";
}

TEST_F(NetplayStart, a_taken_port_fails_before_the_peer_is_resolved_and_ends_the_running_session) {
  // A session that runs first: the next start shuts it down, then fails.
  PsxNetplayConfig first = block();
  set_text(first.bind, free_loopback_endpoint());
  // An ASSERT inside the lambda returns from the lambda only. The test records the failure but
  // carries on after captured().
  captured([&] { ASSERT_EQ(psx_netplay_start(&first), 0); });

  PlatSocket holder = plat_sock_udp_open();
  ASSERT_NE(holder, PLAT_SOCKET_INVALID);
  PlatSockAddr4 any{};
  // Port 0 lets the system pick a free port at bind. The number is then read back with
  // plat_sock_local_addr.
  ASSERT_EQ(plat_sock_resolve_ipv4("127.0.0.1", 0, &any), 0);
  ASSERT_EQ(plat_sock_bind(holder, &any), 0);
  PlatSockAddr4 taken{};
  ASSERT_EQ(plat_sock_local_addr(holder, &taken), 0);
  PsxNetplayConfig c = block();
  // port_be is in network byte order, so its two bytes are swapped for the text. On a
  // little-endian host port 36000 (0x8CA0) reads as 0xA08C, and the shifts and the cast turn it
  // back into 0x8CA0.
  set_text(c.bind, "127.0.0.1:" + std::to_string((uint16_t)(taken.port_be >> 8 | taken.port_be << 8)));
  // A peer that cannot be resolved: the port is above 65535. The expected -3 must therefore come
  // from the bind, before this text matters.
  set_text(c.peer, "nohost:99999");
  int rc = 0;
  captured([&] { rc = psx_netplay_start(&c); });
  // The holder has to stay open until the start has returned, or the port would be free again.
  plat_sock_close(holder);
  EXPECT_EQ(rc, -3);
  EXPECT_EQ(psx_netplay_active(), 0);
  EXPECT_EQ(g_np.session, nullptr);
  // The first session had slot 0, so -1 shows that it was really ended and not left behind by the
  // failed start.
  EXPECT_EQ(psx_netplay_local_slot(), -1);
}

TEST_F(NetplayStart, a_block_that_is_missing_or_off_starts_nothing) {
  EXPECT_EQ(psx_netplay_start(nullptr), -1);
  PsxNetplayConfig c = block();
  // block() switches netplay on, so this flag is the only difference from a plain default block.
  c.enabled = 0;
  EXPECT_EQ(psx_netplay_start(&c), -1);
  EXPECT_EQ(psx_netplay_active(), 0);
}

TEST_F(NetplayStart, a_started_session_answers_its_accessors_and_shutdown_resets_them) {
  PsxNetplayConfig c = block();
  set_text(c.bind, free_loopback_endpoint());
  c.local_slot = 1;
  c.input_player = 7;  // outside 0..1: pad 0
  c.input_delay = 3;
  // Above the limit: the driver is expected to hold it at 16. The session id of 0 below likewise
  // becomes 1, while the delay of 3 is kept as given.
  c.prediction = 40;
  c.session_id = 0;
  c.player_count = 0;
  captured([&] { ASSERT_EQ(psx_netplay_start(&c), 0); });
  EXPECT_EQ(psx_netplay_active(), 1);
  // Active means that a session exists. It is not running yet, because no peer has joined.
  EXPECT_EQ(psx_netplay_is_running(), 0);
  EXPECT_EQ(psx_netplay_is_host(), 0);
  EXPECT_EQ(psx_netplay_local_slot(), 1);
  EXPECT_EQ(psx_netplay_input_player(), 0);
  EXPECT_EQ(psx_netplay_sim_tick(), 0u);
  EXPECT_EQ(psx_netplay_rollback_mode(), 0);
  EXPECT_EQ(psx_netplay_ice_failed(), 0);
  EXPECT_EQ(psx_netplay_input_delay(), 3);
  EXPECT_EQ(psx_netplay_remote_lead(), 0);
  EXPECT_EQ(psx_netplay_peer_disconnected(0), 0);
  EXPECT_EQ(g_np.prediction, 16);
  EXPECT_EQ(g_np.session_id, 1u);
  EXPECT_EQ(g_np.generation, 1u);
  EXPECT_STREQ(g_np.lobby_kind, "direct_ip");
  EXPECT_EQ(g_np.is_host, 0);

  CPUState cpu{};
  psx_netplay_bind_cpu(&cpu);
  psx_netplay_shutdown();
  EXPECT_EQ(psx_netplay_active(), 0);
  EXPECT_EQ(psx_netplay_local_slot(), -1);
  EXPECT_EQ(psx_netplay_input_player(), 0);
  // Without a session the accessor answers 2, not the 3 of the session that just ended.
  EXPECT_EQ(psx_netplay_input_delay(), 2);
  EXPECT_STREQ(psx_netplay_transport_name(), "none");
  EXPECT_EQ(g_np.generation, 0u);
  EXPECT_EQ(g_np.cpu, &cpu) << "the CPU context survives shutdown";
  // cpu lives on this test's stack and shutdown keeps the pointer, so it must be unbound before
  // the test returns.
  psx_netplay_bind_cpu(nullptr);
}

TEST_F(NetplayStart, rollback_mode_names_the_program_file_and_its_size) {
  PsxNetplayConfig c = block();
  set_text(c.bind, free_loopback_endpoint());
  c.rollback = 1;
  c.input_delay = 2;
  const std::string out = captured([&] { ASSERT_EQ(psx_netplay_start(&c), 0); });
  char exe[4096];
  // The test looks up its own path and size, so the logged line is compared with the program that
  // is really running.
  ASSERT_EQ(plat_executable_path(exe, sizeof exe), 0);
  uint64_t size = 0;
  ASSERT_EQ(plat_file_probe(exe, &size), PLAT_FILE_OK);
  EXPECT_NE(out.find("tarvel: rb session delay floor 2 → 5 (rollback min)\n"), std::string::npos) << out;
  // D is the delay after the floor was applied: 5, not the 2 from the block.
  EXPECT_NE(out.find("tarvel: netplay mode=rollback (D=5 P=4 invent+contract)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("tarvel: rb binary path=" + std::string(exe) + " size=" + std::to_string(size) +
                     " (same game version + digests; per-peer PGO OK)\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(psx_netplay_rollback_mode(), 1);
}

// Rollback keeps a delay of 0 (no floor), and the accessor answers it: the
// ports get each tick's inputs at that tick.
TEST_F(NetplayStart, a_rollback_session_without_delay_answers_a_delay_of_0) {
  PsxNetplayConfig c = block();
  set_text(c.bind, free_loopback_endpoint());
  c.rollback = 1;
  c.input_delay = 0;
  const std::string out = captured([&] { ASSERT_EQ(psx_netplay_start(&c), 0); });
  EXPECT_EQ(out.find("session delay floor"), std::string::npos) << out;
  EXPECT_EQ(psx_netplay_input_delay(), 0);
  psx_netplay_shutdown();
  // The answer goes back to 2, which proves that the 0 above came from the session.
  EXPECT_EQ(psx_netplay_input_delay(), 2);
}

// Datagrams from strangers (garbage, another magic, another session, a
// broken checksum) are not taken; the session then still meets its peer.
TEST_F(NetplayStart, stray_datagrams_on_the_port_change_nothing) {
  PsxNetplayConfig c = block();
  const std::string bind = free_loopback_endpoint();
  set_text(c.bind, bind);
  c.session_id = 4242;
  captured([&] { ASSERT_EQ(psx_netplay_start(&c), 0); });

  PlatSocket stranger = plat_sock_udp_open();
  ASSERT_NE(stranger, PLAT_SOCKET_INVALID);
  PlatSockAddr4 to{};
  ASSERT_EQ(plat_sock_resolve_ipv4("127.0.0.1", (uint16_t)std::stoi(bind.substr(bind.rfind(':') + 1)), &to), 0);
  std::vector<std::vector<uint8_t>> strays;
  uint32_t seed = 12345;
  // Garbage from one byte up to 1400. The fixed seed gives the same bytes on every run, and the
  // top byte of each step is used because the low bits of such a generator repeat quickly.
  for (size_t n : {1u, 7u, 24u, 64u, 512u, 1400u}) {
    std::vector<uint8_t> d(n);
    for (uint8_t& b : d) b = (uint8_t)((seed = seed * 1103515245u + 12345u) >> 24);
    strays.push_back(d);
  }
  auto encoded = [&](uint32_t magic, uint32_t session, int kind) {
    std::vector<uint8_t> d(256);
    int n = kind == 0   ? rnet_proto_encode_hello(d.data(), d.size(), magic, session, 1, 2, 2)
            : kind == 1 ? rnet_proto_encode_start(d.data(), d.size(), magic, session, 0)
                        : rnet_proto_encode_bye(d.data(), d.size(), magic, session, 1);
    // Cut to the encoded length, so no padding is sent and back() below is the last byte of the
    // packet itself.
    d.resize(n > 0 ? (size_t)n : 0);
    return d;
  };
  for (int kind = 0; kind < 3; kind++) {
    strays.push_back(encoded(0x11223344u, 4242, kind));       // another magic
    strays.push_back(encoded(0x524E4554u, 4243, kind));       // another session
    // Magic and session are right here, so only the checksum can give it away. XOR with a nonzero
    // value is sure to change the byte.
    std::vector<uint8_t> broken = encoded(0x524E4554u, 4242, kind);
    broken.back() ^= 0x5A;                                     // checksum no longer matches
    strays.push_back(broken);
  }
  for (int round = 0; round < 3; round++) {
    for (const auto& d : strays) plat_sock_sendto(stranger, d.data(), d.size(), &to);
    // Pumps many times after each burst, so that the strays are read and judged before the
    // counters are checked.
    for (int i = 0; i < 20; i++) {
      rnet_session_pump(g_np.session);
      rnet_session_wait_recv(g_np.session, 1);
    }
  }
  plat_sock_close(stranger);
  RNetSessionStats st;
  rnet_session_get_stats(g_np.session, &st);
  // The strays include START and BYE packets. Had one been taken, the session could have begun to
  // run or reported its peer as gone, which the checks below rule out.
  EXPECT_EQ(st.valid_datagrams, 0u);
  EXPECT_EQ(psx_netplay_active(), 1);
  EXPECT_EQ(psx_netplay_is_running(), 0);
  EXPECT_EQ(psx_netplay_sim_tick(), 0u);
  EXPECT_EQ(psx_netplay_peer_disconnected(0), 0);

  // The real peer is still met.
  RNetSessionConfig pc = vor_netplay::np_session_config([&] {
    PsxNetplayConfig p = c;
    p.local_slot = 1;
    return p;
  }());
  RNetSessionCallbacks cb{};
  cb.sample_local = vor_netplay::host_sample_local;
  cb.publish = vor_netplay::host_publish;
  RNetSession* peer = rnet_session_create(&pc, &cb);
  ASSERT_NE(peer, nullptr);
  // The peer binds to whatever port is free and dials the driver's endpoint. The driver's block
  // was given no peer address.
  ASSERT_EQ(rnet_session_start_lan(peer, "127.0.0.1:0", bind.c_str()), 0);
  const uint64_t until = plat_mono_ms() + 5000;
  // Both sessions live on this thread, so each needs its pump in every pass. The loop ends once
  // both run, or after five seconds, when the check below fails.
  while (plat_mono_ms() < until && !(psx_netplay_is_running() && rnet_session_is_running(peer))) {
    rnet_session_pump(g_np.session);
    rnet_session_pump(peer);
    rnet_session_wait_recv(g_np.session, 1);
  }
  EXPECT_EQ(psx_netplay_is_running(), 1);
  // This session belongs to the test. The driver's own one is shut down by the fixture.
  rnet_session_destroy(peer);
}

}  // namespace
