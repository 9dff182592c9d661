// The online lobby list in one process: the list request's forms, the game
// and version filters, LAN endpoints, the 32-lobby limit, measured times
// kept across refreshes and measured again on request, and the measurement
// itself against answering probes on loopback. Every endpoint pinged here
// is on loopback (the LAN order is tested in network namespaces).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "online_test_support.h"

using namespace online_test;

namespace {

// Tests work on one global client record, g_lc, so both ends of each test reset it. Without that,
// the identity, listed lobbies or measured times of one test would carry into the next.
class OnlineList : public ::testing::Test {
 protected:
  void SetUp() override { lobby_online_reset(); }
  void TearDown() override { lobby_online_reset(); }
};

// A lobby object; endpoints on loopback ports nothing answers unless a test
// opens a probe there.
std::string lobby_json(const std::string& id, const std::string& game, const std::string& version,
                       const std::string& host_endpoint = "127.0.0.1:9", const std::string& lan = "[]") {
  std::string o = "{\"lobby_id\":\"" + id + "\",\"name\":\"Room " + id + "\",\"game_name\":\"" + game + "\"";
  // An empty version leaves the key out altogether, and the client then lists the lobby as version
  // dev.
  if (!version.empty()) o += ",\"game_version\":\"" + version + "\"";
  return o + ",\"player_count\":1,\"max_slots\":4,\"has_password\":true,\"host_endpoint\":\"" + host_endpoint +
         "\",\"lan_endpoints\":" + lan + "}";
}

// Elements are raw JSON text, so a caller can also pass something that is not an object. The
// joined reply goes straight to the dispatcher, and the list is filled when this returns.
void list_reply(const std::vector<std::string>& lobbies) {
  std::string text = "{\"op\":\"lobby_list\",\"lobbies\":[";
  for (size_t i = 0; i < lobbies.size(); i++) text += (i ? "," : "") + lobbies[i];
  dispatch(text + "]}");
}

// Reads through the public getter and joins id and version, so one vector comparison checks order,
// filtering and the version default together, as in "D@dev" for a lobby that sent none.
std::vector<std::string> listed_ids() {
  std::vector<std::string> out;
  for (int i = 0; i < psx_lobby_list_count(); i++) {
    PsxLobbyListEntry e;
    EXPECT_EQ(psx_lobby_list_get(i, &e), 1);
    out.emplace_back(std::string(e.lobby_id) + "@" + e.game_version);
  }
  return out;
}

// The version decides the form. A version other than dev sends both keys, even with an empty game
// name; dev drops game_version; dev with an empty name drops both. An empty version falls back to
// 0.1.0.
TEST_F(OnlineList, the_request_names_the_game_and_version) {
  struct Row {
    const char* game;
    const char* version;
    const char* text;
  };
  const Row rows[] = {
      {"Demo", "1.2", "{\"op\":\"list\",\"game_name\":\"Demo\",\"game_version\":\"1.2\"}"},
      {"", "", "{\"op\":\"list\",\"game_name\":\"\",\"game_version\":\"0.1.0\"}"},
      {"De\"mo", "dev", "{\"op\":\"list\",\"game_name\":\"De\\\"mo\"}"},
      {"", "dev", "{\"op\":\"list\"}"},
  };
  // The reset keeps one row's queued request out of the next. Comparing the whole queue with a
  // one-element vector also proves that nothing else was queued.
  for (const Row& r : rows) {
    lobby_online_reset();
    AdoptedPair pair(false);
    psx_lobby_set_game_identity(r.game, r.version);
    psx_lobby_request_list();
    EXPECT_EQ(queued_texts(), std::vector<std::string>{r.text}) << r.game << " " << r.version;
  }
  // The welcome reply queues it too.
  lobby_online_reset();
  // No identity is set after this reset, so the welcome's request carries the defaults: an empty
  // game name and version 0.1.0.
  AdoptedPair pair(false);
  dispatch(R"({"op":"welcome","player_id":"p1"})");
  EXPECT_EQ(queued_texts().at(0), "{\"op\":\"list\",\"game_name\":\"\",\"game_version\":\"0.1.0\"}");
}

// A lobby passes when game and version both match, but an empty local game accepts all games, a
// local dev accepts all versions, and a lobby without a version passes every version filter. For
// Demo 0.1.0, B fails on game and C on version, while D stays.
TEST_F(OnlineList, other_games_and_versions_are_hidden) {
  const std::vector<std::string> lobbies = {lobby_json("A", "Demo", "0.1.0"), lobby_json("B", "Other", "0.1.0"),
                                            lobby_json("C", "Demo", "0.2.0"), lobby_json("D", "Demo", "")};
  struct Row {
    const char* game;
    const char* version;
    std::vector<std::string> ids;
  };
  const Row rows[] = {
      {"Demo", "0.1.0", {"A@0.1.0", "D@dev"}},
      {"Demo", "dev", {"A@0.1.0", "C@0.2.0", "D@dev"}},
      {"", "0.1.0", {"A@0.1.0", "B@0.1.0", "D@dev"}},
      {"", "dev", {"A@0.1.0", "B@0.1.0", "C@0.2.0", "D@dev"}},
  };
  for (const Row& r : rows) {
    lobby_online_reset();
    psx_lobby_set_game_identity(r.game, r.version);
    list_reply(lobbies);
    EXPECT_EQ(listed_ids(), r.ids) << r.game << " " << r.version;
  }
  // The record still holds the last row's unfiltered list of four, so index 4 is the first one
  // past the end.
  PsxLobbyListEntry e;
  ASSERT_EQ(psx_lobby_list_get(0, &e), 1);
  EXPECT_STREQ(e.name, "Room A");
  EXPECT_EQ(e.player_count, 1);
  EXPECT_EQ(e.max_slots, 4);
  EXPECT_EQ(e.has_password, 1);
  EXPECT_EQ(psx_lobby_list_get(4, &e), 0);
  EXPECT_EQ(psx_lobby_list_get(-1, &e), 0);
  EXPECT_EQ(psx_lobby_list_get(0, nullptr), 0);
}

TEST_F(OnlineList, entries_lan_endpoints_defaults_and_the_limits) {
  list_reply({lobby_json("A", "G", "", "", R"(["lan-1:1","","lan-2:2","lan-3:3","lan-4:4","lan-5:5"])"),
              lobby_json("B", "G", "", "", R"(["lan-1:1",7,"lan-2:2"])"),
              R"({"lobby_id":"C","lan_endpoints":"lan-1:1"})", R"("not an object")",
              R"({"lobby_id":"D","name":")" + std::string(100, 'n') + R"(","player_count":"2","max_slots":true})"});
  // Five elements went in; the bare string is skipped without ending the list, and the lobbies
  // with missing or mistyped fields stay.
  ASSERT_EQ(psx_lobby_list_count(), 4);
  // Points into the live record, so these checks must come before the next reply replaces the
  // list.
  const PsxLobbyListEntry* e = g_lc.lobbies;
  EXPECT_EQ(e[0].lan_count, 4) << "the fifth endpoint is dropped, the empty one not counted";
  EXPECT_STREQ(e[0].lan_endpoints[3], "lan-4:4");
  EXPECT_EQ(e[1].lan_count, 1) << "a value that is no string ends the list";
  EXPECT_EQ(e[2].lan_count, 0);
  EXPECT_STREQ(e[2].game_version, "dev");
  EXPECT_EQ(e[2].max_slots, 2);
  EXPECT_EQ(e[2].has_password, 0);
  // The 100-character name is cut to 63, leaving room for the terminator.
  EXPECT_EQ(std::strlen(e[3].name), 63u);
  // Numbers of the wrong JSON type are not converted: the string "2" gives the default 0 here, and
  // true gives the default of 2 slots below.
  EXPECT_EQ(e[3].player_count, 0);
  EXPECT_EQ(e[3].max_slots, 2);
  for (int i = 0; i < 4; i++) EXPECT_EQ(e[i].rtt_ms, -1);

  // Braces and quotes in values are text; ports 0 and 70000 are never pinged.
  list_reply({R"({"lobby_id":"{}","name":"} ]\"{","host_endpoint":"127.0.0.1:0","lan_endpoints":["10.0.0.1:70000"]})",
              R"({"lobby_id":"x","host_endpoint":"127.0.0.1:70000"})"});
  ASSERT_EQ(psx_lobby_list_count(), 2);
  EXPECT_STREQ(g_lc.lobbies[0].lobby_id, "{}");
  EXPECT_STREQ(g_lc.lobbies[0].name, "} ]\"{");
  // Both lobbies stay listed, but with no endpoint left to ping there is no target and the
  // measurement does not start.
  EXPECT_TRUE(lobby_wr_state().list_targets.empty());
  EXPECT_FALSE(lobby_wr_state().list_active);

  std::vector<std::string> many;
  for (int i = 0; i < 33; i++) many.push_back(lobby_json("L" + std::to_string(i), "G", "", ""));
  list_reply(many);
  EXPECT_EQ(psx_lobby_list_count(), 32);
  dispatch(R"({"op":"lobby_list"})");
  EXPECT_EQ(psx_lobby_list_count(), 0) << "a reply without lobbies empties the list";
  list_reply(many);
  // An object in place of the array counts as no list, and its members are not taken for lobbies.
  dispatch(R"({"op":"lobby_list","lobbies":{"0":{}}})");
  EXPECT_EQ(psx_lobby_list_count(), 0);
  EXPECT_FALSE(lobby_wr_state().list_active);
}

TEST_F(OnlineList, refreshes_keep_measured_times_until_asked_or_an_endpoint_changes) {
  // Port 0: never pinged, so nothing leaves this machine.
  const std::string lan = R"(["10.0.0.7:0"])";
  list_reply({lobby_json("A", "G", "", "127.0.0.1:9", lan), lobby_json("B", "G", "", "127.0.0.1:10", lan)});
  ASSERT_EQ(psx_lobby_list_count(), 2);
  EXPECT_TRUE(lobby_wr_state().list_active) << "a first list is measured";
  // Times are planted by hand, so this test needs no answering host. A value of -1 marks a lobby
  // without a time.
  g_lc.lobbies[0].rtt_ms = 12;
  g_lc.lobbies[1].rtt_ms = 34;
  lobby_list_rtt_start(false);
  EXPECT_FALSE(lobby_wr_state().list_active) << "every lobby has a time: nothing to ping";

  // The same lobbies come back in swapped order, so B's 34 must move to index 0 and A's 12 to
  // index 1.
  list_reply({lobby_json("B", "G", "", "127.0.0.1:10", lan), lobby_json("A", "G", "", "127.0.0.1:9", lan)});
  EXPECT_EQ(g_lc.lobbies[0].rtt_ms, 34) << "kept by id, not position";
  EXPECT_EQ(g_lc.lobbies[1].rtt_ms, 12);
  EXPECT_FALSE(lobby_wr_state().list_active) << "every lobby has a time: nothing to measure";

  // One kind of change for each lobby: A's host port goes from 9 to 11, and B loses its LAN
  // endpoint. Either is enough to drop the time.
  list_reply({lobby_json("A", "G", "", "127.0.0.1:11", lan), lobby_json("B", "G", "", "127.0.0.1:10", "[]")});
  EXPECT_EQ(g_lc.lobbies[0].rtt_ms, -1) << "a new host endpoint";
  EXPECT_EQ(g_lc.lobbies[1].rtt_ms, -1) << "changed LAN endpoints";
  EXPECT_TRUE(lobby_wr_state().list_active);

  // Endpoints stay the same from here on, so only the request can explain the times being dropped.
  g_lc.lobbies[0].rtt_ms = 5;
  g_lc.lobbies[1].rtt_ms = 6;
  psx_lobby_request_list();
  list_reply({lobby_json("A", "G", "", "127.0.0.1:11", lan), lobby_json("B", "G", "", "127.0.0.1:10", "[]")});
  EXPECT_EQ(g_lc.lobbies[0].rtt_ms, -1) << "a requested list measures everything again";
  EXPECT_EQ(g_lc.lobbies[1].rtt_ms, -1);
  EXPECT_TRUE(lobby_wr_state().list_active);

  psx_lobby_request_list();
  list_reply({});
  EXPECT_EQ(psx_lobby_list_count(), 0);
  const LobbyWrState s = lobby_wr_state();
  EXPECT_FALSE(s.list_active);
  EXPECT_FALSE(s.list_probe) << "an empty list runs no probe";
}

// A probe on a free loopback port that answers pings when pumped.
struct Answerer {
  RNetRttProbe* probe = nullptr;
  std::string endpoint;
  Answerer() {
    // The clock moves the starting port within 41000 to 49999, which makes runs close together
    // less likely to search from the same port.
    const int port = rnet_udp_find_free_port(41000 + (int)(plat_mono_ms() % 9000), 200);
    endpoint = "127.0.0.1:" + std::to_string(port);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return from the function and cannot
    // be used in a constructor.
    EXPECT_EQ(rnet_rtt_probe_open(&probe, endpoint.c_str()), 0) << endpoint;
  }
  ~Answerer() { rnet_rtt_probe_close(&probe); }
  void pump() {
    int ms = 0;
    // The measured time is thrown away; this side pumps only so that its probe replies.
    rnet_rtt_probe_pump(probe, &ms);
  }
};

TEST_F(OnlineList, a_measurement_credits_each_answer_to_the_lobby_that_was_pinged) {
  Answerer host;
  // Lobby A's host answers nothing; its ping leaves in the same millisecond
  // as B's, so only the sender tells the answers apart.
  list_reply({lobby_json("A", "G", "", "127.0.0.1:9"), lobby_json("B", "G", "", host.endpoint)});
  LobbyWrState s = lobby_wr_state();
  ASSERT_TRUE(s.list_active);
  EXPECT_EQ(s.list_targets, (std::vector<std::string>{"127.0.0.1:9", host.endpoint}));
  const uint64_t until = plat_mono_ms() + 3000;
  // Host and client share this thread, so each pass must pump both, or the ping would go
  // unanswered or the answer unread. The 3000 ms limit turns a measurement that never ends into a
  // failure instead of a hang.
  while (lobby_wr_state().list_active && plat_mono_ms() < until) {
    host.pump();
    lobby_wr_services();
    plat_sleep_ms(1);
  }
  // The state is a copy, so it must be fetched again after the loop.
  s = lobby_wr_state();
  EXPECT_FALSE(s.list_active) << "ended by its deadline";
  EXPECT_FALSE(s.list_probe);
  EXPECT_EQ(g_lc.lobbies[0].rtt_ms, -1);
  EXPECT_GE(g_lc.lobbies[1].rtt_ms, 0);
  EXPECT_LT(g_lc.lobbies[1].rtt_ms, 1000);
}

TEST_F(OnlineList, the_measurement_ends_once_every_lobby_answered) {
  Answerer host;
  // The LAN endpoint has port 0 and is no target, so the host's single answer completes the whole
  // measurement.
  list_reply({lobby_json("A", "G", "", host.endpoint, R"(["10.0.0.7:0"])")});
  EXPECT_EQ(lobby_wr_state().list_targets, std::vector<std::string>{host.endpoint})
      << "a LAN endpoint without a port is not pinged";
  const uint64_t start = plat_mono_ms();
  while (lobby_wr_state().list_active && plat_mono_ms() < start + 3000) {
    host.pump();
    lobby_wr_services();
    plat_sleep_ms(1);
  }
  EXPECT_LT(plat_mono_ms() - start, 1000u) << "no wait for the deadline once the lobby answered";
  EXPECT_GE(g_lc.lobbies[0].rtt_ms, 0);
}

}  // namespace
