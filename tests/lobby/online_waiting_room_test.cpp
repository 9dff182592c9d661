// Waiting-room services in one process, on loopback: the host's endpoint
// advertisement against stand-in STUN servers (the retry order over binds
// and servers, replies cut short or for another transaction, the loopback
// and no-bind cases), the guest's UDP latency probe with its reports, and a
// launch pausing everything until the players are back in the waiting room,
// and a peer's signals kept while the credentials are on their way.
// The LAN beacons and the ICE link run between network namespaces
// (online_ns_test.cpp).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "online_test_support.h"

using namespace online_test;

namespace {

class OnlineWaitingRoom : public ::testing::Test {
 protected:
  void SetUp() override { lobby_online_reset(); }
  void TearDown() override {
    lobby_online_reset();
    stun_default_on_loopback();
  }
};

int free_udp_port() { return rnet_udp_find_free_port(42000 + (int)(plat_mono_ms() % 9000), 200); }

std::vector<std::string> texts_with(const std::string& part) {
  std::vector<std::string> out;
  for (const std::string& t : queued_texts())
    if (t.find(part) != std::string::npos) out.push_back(t);
  return out;
}

struct AdvertiseRow {
  const char* name;
  bool turn;                  // TURN credentials name a STUN server of their own (always private)
  int default_private;        // transactions the default server maps privately
  bool junk;                  // the default server sends a cut and a foreign reply first
  const char* host_endpoint;  // as the server announced it; "" a private one with the bind's port
  bool clear_bind;
  int turn_requests, default_requests;
  const char* advertised;  // "" none; "public": 203.0.113.1 and the bind's port
  const char* log_part;
};

TEST_F(OnlineWaitingRoom, the_host_advertises_its_public_endpoint_in_the_retry_order) {
  const AdvertiseRow rows[] = {
      {"a private mapping, then the any-address bind", false, 1, false, "", false, 0, 2, "public",
       "STUN mapped private 10.0.0.9:"},
      {"the credentials' server on both binds, then the default one", true, 0, false, "", false, 2, 1, "public",
       "(bind=0.0.0.0:"},
      {"cut and foreign replies are ignored", false, 0, true, "", false, 0, 1, "public", "advertised host_endpoint="},
      {"every attempt private: the announced endpoint is kept", false, 100, false, "10.1.2.3:7100", false, 0, 4,
       "10.1.2.3:7100", "STUN advertise failed (-1) — keeping 10.1.2.3:7100 (use LAN beacon for local list RTT)"},
      {"a loopback endpoint skips STUN", false, 0, false, "127.0.0.1:7001", false, 0, 0, "127.0.0.1:7001",
       "advertised host_endpoint=127.0.0.1:7001"},
      {"no bind: nothing advertised", false, 0, false, "", true, 0, 0, "", ""},
  };
  for (const AdvertiseRow& r : rows) {
    SCOPED_TRACE(r.name);
    lobby_online_reset();
    FakeClocks clocks;
    std::vector<std::string> junk;
    if (r.junk) junk.push_back("--junk");
    StunResponder dflt("203.0.113.1", r.default_private, junk);
    StunResponder own("203.0.113.1", 100);
    ASSERT_TRUE(dflt.usable()) << dflt.why();
    ASSERT_TRUE(own.usable()) << own.why();
    rnet_stun_set_default_server(("127.0.0.1:" + std::to_string(dflt.port())).c_str());
    AdoptedPair pair(false);
    std::strcpy(g_lc.player_id, "p0");
    const int port = free_udp_port();
    const std::string bind = "127.0.0.1:" + std::to_string(port);
    ASSERT_EQ(psx_lobby_create("Room", "G", "1", "", bind.c_str(), nullptr), 0);
    const std::string announced = r.host_endpoint[0] ? r.host_endpoint : "10.1.2.3:" + std::to_string(port);
    dispatch(R"({"op":"created","lobby_id":"L1","host_endpoint":")" + announced + R"("})");
    EXPECT_EQ(lobby_wr_state().host_adv_state, 1);
    if (r.turn) {
      dispatch(R"({"op":"turn_credentials","ok":true,"stun_host":"127.0.0.1","stun_port":)" +
               std::to_string(own.port()) + R"(,"turn_host":"127.0.0.1","username":"u","password":"p"})");
    } else {
      lobby_wr_services();
      EXPECT_EQ(lobby_wr_state().host_adv_state, 1) << "without credentials it waits 500 ms";
      FakeClocks::mono += 500;
    }
    if (r.clear_bind) g_lc.local_bind[0] = '\0';
    g_lc.send_count = 0;
    testing::internal::CaptureStdout();
    lobby_wr_services();
    std::fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(lobby_wr_state().host_adv_state, 2);
    // The responders log after they answer.
    plat_sleep_ms(50);
    EXPECT_EQ(own.requests(), r.turn_requests) << own.log();
    EXPECT_EQ(dflt.requests(), r.default_requests) << dflt.log();
    const std::string advertised =
        std::string(r.advertised) == "public" ? "203.0.113.1:" + std::to_string(port) : r.advertised;
    if (advertised.empty()) {
      EXPECT_TRUE(texts_with("set_host_endpoint").empty());
    } else {
      EXPECT_EQ(texts_with("set_host_endpoint"),
                std::vector<std::string>{"{\"op\":\"set_host_endpoint\",\"host_endpoint\":\"" + advertised + "\"}"});
      EXPECT_STREQ(psx_lobby_join_info()->host_endpoint, advertised.c_str());
    }
    EXPECT_NE(out.find(r.log_part), std::string::npos) << out;
    EXPECT_FALSE(lobby_wr_state().beacon_publisher) << "a loopback bind is never published";
    lobby_wr_services();
    EXPECT_LE(texts_with("set_host_endpoint").size(), 1u) << "advertised once";
  }
}

// A guest in a two-seat lobby whose host is a plain probe on loopback.
struct GuestInLobby {
  RNetRttProbe* host = nullptr;
  std::string host_endpoint;
  GuestInLobby() {
    const int port = free_udp_port();
    host_endpoint = "127.0.0.1:" + std::to_string(port);
    EXPECT_EQ(rnet_rtt_probe_open(&host, host_endpoint.c_str()), 0);
    std::strcpy(g_lc.player_id, "p1");
    const std::string bind = "127.0.0.1:" + std::to_string(free_udp_port() + 1);
    EXPECT_EQ(psx_lobby_join("L1", "", bind.c_str()), 0);
    dispatch(R"({"op":"joined","lobby_id":"L1","local_slot":1,"max_slots":2,"host_endpoint":")" + host_endpoint +
             R"(","guest_endpoint":")" + bind + R"(","host_player_id":"p0",
                 "slots":[{"slot":0,"player_id":"p0"},{"slot":1,"player_id":"p1"}]})");
    g_lc.send_count = 0;
  }
  ~GuestInLobby() { rnet_rtt_probe_close(&host); }
  // Pumps both sides until done() or 3 s.
  bool run_until(const std::function<bool()>& done) {
    const uint64_t until = plat_mono_ms() + 3000;
    while (plat_mono_ms() < until) {
      int ms = 0;
      rnet_rtt_probe_pump(host, &ms);
      lobby_wr_services();
      if (done()) return true;
      plat_sleep_ms(1);
    }
    return false;
  }
};

TEST_F(OnlineWaitingRoom, a_guests_probe_keeps_the_largest_time_and_reports_each_one) {
  FakeClocks clocks;
  AdoptedPair pair(false);
  GuestInLobby lobby;
  ASSERT_TRUE(lobby.run_until([] { return g_lc.member_latency_ms[0] >= 0; }));
  EXPECT_TRUE(lobby_wr_state().rtt_probe);
  const int first = g_lc.member_latency_ms[0];
  EXPECT_EQ(texts_with("\"type\":102"),
            std::vector<std::string>{"{\"op\":\"signal\",\"lobby_id\":\"L1\",\"to_player_id\":\"\",\"type\":102,"
                                     "\"flag\":0,\"text\":\"" + std::to_string(first) + "\"}"});
  EXPECT_EQ(texts_with("get_turn_credentials").size(), 1u) << "the ICE link asks for credentials once";
  EXPECT_EQ(psx_lobby_member_latency_ms(1), -1) << "the local seat has no time";

  // The next ping waits 2,500 ms; a smaller time then keeps the larger.
  g_lc.member_latency_ms[0] = 40000;
  g_lc.send_count = 0;
  EXPECT_FALSE(lobby.run_until([] { return !texts_with("\"type\":102").empty(); }) && FakeClocks::mono < 3500)
      << "no ping before its time";
  FakeClocks::mono += 2500;
  ASSERT_TRUE(lobby.run_until([] { return !texts_with("\"type\":102").empty(); }));
  EXPECT_EQ(g_lc.member_latency_ms[0], 40000);
}

// The host opens its link, and sends its description, as soon as it sees the
// guest; the guest may read it in the same pump as its joined reply, or
// while its credentials are still on their way.
TEST_F(OnlineWaitingRoom, a_peers_signals_before_the_credentials_wait_for_the_link) {
  AdoptedPair pair(false);
  GuestInLobby lobby;
  dispatch(R"({"op":"signal","type":1,"flag":0,"text":"offer","from_player_id":"p0"})");
  EXPECT_EQ(g_lc.sig_count, 1) << "the host's description, read right after the joined reply, is kept";
  lobby_wr_services();
  ASSERT_EQ(texts_with("get_turn_credentials").size(), 1u);
  ASSERT_EQ(psx_lobby_turn_credentials()->valid, 0);
  dispatch(R"({"op":"signal","type":3,"flag":0,"text":"cand","from_player_id":"p0"})");
  EXPECT_EQ(g_lc.sig_count, 2) << "its candidate before the credentials is kept";
  EXPECT_FALSE(lobby_wr_state().ice_link) << "no link without credentials";
  int kind = 0, flag = 0;
  char text[16];
  ASSERT_EQ(psx_lobby_poll_signal(&kind, &flag, text, sizeof text), 1);
  EXPECT_STREQ(text, "offer");

  // Alone in the lobby, nothing is kept.
  dispatch(R"({"op":"lobby_update","host_player_id":"p1","slots":[{"slot":1,"player_id":"p1"}]})");
  lobby_wr_services();
  EXPECT_EQ(g_lc.sig_accept, 0);
}

TEST_F(OnlineWaitingRoom, a_launch_pauses_the_waiting_room_until_the_players_return) {
  FakeClocks clocks;
  AdoptedPair pair(false);
  GuestInLobby lobby;
  ASSERT_TRUE(lobby.run_until([] { return lobby_wr_state().rtt_probe; }));
  dispatch(R"({"op":"launch","host_endpoint":")" + lobby.host_endpoint + R"(","guest_endpoint":"127.0.0.1:7002",
               "slots":[{"slot":0,"player_id":"p0"},{"slot":1,"player_id":"p1"}]})");
  ASSERT_EQ(psx_lobby_launch_pending(), 1) << psx_lobby_join_info()->error;
  EXPECT_FALSE(lobby_wr_state().rtt_probe) << "the launch closes the probe at once";
  lobby_wr_services();
  EXPECT_FALSE(lobby_wr_state().rtt_probe);
  dispatch(R"({"op":"signal","type":1,"flag":0,"text":"offer","from_player_id":"p0"})");

  // The caller takes the launch: the signal stays queued for the session.
  psx_lobby_clear_launch_pending();
  EXPECT_EQ(psx_lobby_launch_pending(), 0);
  lobby_wr_services();
  EXPECT_FALSE(lobby_wr_state().rtt_probe) << "paused while the session runs";
  dispatch(R"({"op":"signal","type":3,"flag":0,"text":"cand","from_player_id":"p0"})");
  int kind = 0, flag = 0;
  char text[16];
  ASSERT_EQ(psx_lobby_poll_signal(&kind, &flag, text, sizeof text), 1);
  EXPECT_STREQ(text, "offer");
  ASSERT_EQ(psx_lobby_poll_signal(&kind, &flag, text, sizeof text), 1);
  EXPECT_STREQ(text, "cand");

  // Back in the waiting room.
  psx_lobby_resume_waiting_room_rtt();
  EXPECT_EQ(g_lc.sig_accept, 0);
  ASSERT_TRUE(lobby.run_until([] { return lobby_wr_state().rtt_probe; }));
}

}  // namespace
