// The players of the waiting-room test between two network namespaces
// (online_ns_test.cpp). NsChild.host runs in namespace A with every server
// (the stand-in lobby server, the stand-in STUN server mapping to the
// documentation address 203.0.113.1 that A also carries, coturn, and a port
// forwarder from 203.0.113.1 to the host's bind, standing in for a NAT);
// NsChild.guest and NsChild.third run in namespace B. They meet through
// files in ONLINE_WORK: "url" (the host's servers are up and it advertised),
// "third_go", "third_in", "third_leave", "launched", "host_done".
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "online_test_support.h"
#include "tests/rnet/rnet_nat_support.h"

using namespace online_test;

namespace {

constexpr const char* kHostAddr = "10.199.77.1";
constexpr const char* kHostBind = "10.199.77.1:7001";
constexpr const char* kPublic = "203.0.113.1:7001";

fs::path work() {
  const char* v = std::getenv("ONLINE_WORK");
  return v ? v : "";
}

// An ICE latency line with a time ("... rtt=N" with N >= 0) in the log.
bool ice_time_logged(const std::string& log) {
  for (size_t at = log.find("ICE RTT state="); at != std::string::npos; at = log.find("ICE RTT state=", at + 1)) {
    const size_t rtt = log.find(" rtt=", at);
    if (rtt != std::string::npos && rtt + 5 < log.size() && log[rtt + 5] >= '0' && log[rtt + 5] <= '9') return true;
  }
  return false;
}

bool wait_file(const char* name, int ms) {
  return pump_until([&] { return fs::exists(work() / name); }, ms);
}

int count_of(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

void connect_as(const char* name, const std::string& url, const PsxLobbyBiosOffer& offer) {
  psx_lobby_set_display_name(name);
  psx_lobby_set_game_identity("Demo", "1.0");
  ASSERT_EQ(psx_lobby_connect(url.c_str()), 0);
  ASSERT_TRUE(pump_until([] { return psx_lobby_player_id()[0] != 0; }, 10000)) << "no welcome";
  // A connection starts without an offer.
  EXPECT_EQ(psx_lobby_bios_offer().valid, 0);
  psx_lobby_set_bios_offer(&offer);
}

// Captures this process's standard output from here on (read with text()).
class StdoutLog {
 public:
  StdoutLog() { testing::internal::CaptureStdout(); }
  std::string text() {
    std::fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    seen_ += out;
    testing::internal::CaptureStdout();
    return seen_;
  }
  // Everything captured, read or not, goes to the error stream at the end:
  // it holds the test's own failure messages too.
  ~StdoutLog() {
    std::fflush(stdout);
    std::fputs((seen_ + testing::internal::GetCapturedStdout()).c_str(), stderr);
  }

 private:
  std::string seen_;
};

TEST(NsChild, host) {
  rnet_test::Coturn coturn(kHostAddr);
  ASSERT_TRUE(coturn.usable()) << coturn.why();
  StunResponder stun("203.0.113.1", 1, {}, kHostAddr);
  ASSERT_TRUE(stun.usable()) << stun.why();
  const std::string turn = "{\"ok\":true,\"stun_host\":\"" + std::string(kHostAddr) +
                           "\",\"stun_port\":" + std::to_string(coturn.port()) + ",\"turn_host\":\"" + kHostAddr +
                           "\",\"turn_port\":" + std::to_string(coturn.port()) + ",\"username\":\"" +
                           rnet_test::Coturn::user() + "\",\"password\":\"" + rnet_test::Coturn::password() +
                           "\",\"ttl_secs\":3600}";
  LobbyServer server({"lobby", "--turn", turn}, kHostAddr);
  ASSERT_TRUE(server.usable()) << server.why();
  rnet_stun_set_default_server((std::string(kHostAddr) + ":" + std::to_string(stun.port())).c_str());

  StdoutLog out;
  connect_as("Ann", server.url("/"), PsxLobbyBiosOffer{1, 1, 1, 0});
  psx_lobby_set_max_slots(3);
  ASSERT_EQ(psx_lobby_create("Room", nullptr, nullptr, "", kHostBind, nullptr), 0);
  const PsxLobbyJoinInfo* j = psx_lobby_join_info();
  // The credentials' server (coturn) sees the private address on both
  // binds; the default server maps its first transaction privately too,
  // then 203.0.113.1.
  ASSERT_TRUE(pump_until([] { return lobby_wr_state().host_adv_state == 2; }, 15000)) << out.text();
  EXPECT_STREQ(j->host_endpoint, kPublic);
  EXPECT_TRUE(pump_until([&] { return server.log().find(std::string("host_endpoint ") + j->lobby_id + " " + kPublic) !=
                                       std::string::npos; }))
      << server.log();
  EXPECT_EQ(stun.requests(), 2) << stun.log();
  const std::string text = out.text();
  const std::string coturn_host = std::string(" stun=") + kHostAddr + ")";
  const size_t a1 = text.find("STUN mapped private 10.199.77.1:7001 (bind=10.199.77.1:7001" + coturn_host);
  const size_t a2 = text.find("STUN mapped private 10.199.77.1:7001 (bind=0.0.0.0:7001" + coturn_host);
  const size_t a3 = text.find("STUN mapped private 10.0.0.9:7001 (bind=10.199.77.1:7001" + coturn_host);
  ASSERT_NE(a1, std::string::npos) << text;
  ASSERT_NE(a2, std::string::npos) << text;
  ASSERT_NE(a3, std::string::npos) << text;
  EXPECT_LT(a1, a2);
  EXPECT_LT(a2, a3);
  EXPECT_NE(text.find(std::string("advertised host_endpoint=") + kPublic), std::string::npos);
  EXPECT_TRUE(lobby_wr_state().beacon_publisher);
  ScriptServer forward(UDP_FORWARD_PY, {"--listen", kPublic, "--to", kHostBind}, "the forwarder");
  ASSERT_TRUE(forward.usable()) << forward.why();
  write_text(work() / "url", server.url("/") + "\n" + j->lobby_id + "\n");

  // The guest: its UDP time reaches this side as signal 102, and the ICE
  // link finds the direct path on both sides.
  ASSERT_TRUE(pump_until([] { return psx_lobby_member_count() == 2; }, 20000)) << server.log();
  PsxLobbyMember guest;
  ASSERT_EQ(psx_lobby_member_get(1, &guest), 1);
  ASSERT_TRUE(pump_until([&] { return server.log().find("\"type\":102") != std::string::npos; }, 10000))
      << server.log();
  ASSERT_TRUE(pump_until([&] { return psx_lobby_member_latency_ms((uint32_t)guest.slot) >= 0; }, 10000));
  ASSERT_TRUE(pump_until([&] { return count_of(server.log(), "path_report ") >= 2; }, 20000))
      << server.log() << out.text();
  const std::string direct = server.log();
  EXPECT_EQ(count_of(direct, "path_report p0001 direct"), 1) << direct;
  EXPECT_EQ(count_of(direct, "path_report p0002 direct"), 1) << direct;
  EXPECT_EQ(lobby_wr_state().ice_peer_id, guest.player_id);
  EXPECT_TRUE(pump_until([&] { return ice_time_logged(out.text()); }, 10000)) << out.text();

  // Relay only: both reopen through coturn, and the path is reported again
  // every 10 s.
  PsxLobbyMatchCaps caps = psx_lobby_match_caps();
  caps.valid = 1;
  caps.force_turn = 1;
  ASSERT_EQ(psx_lobby_set_match_caps(&caps), 0);
  ASSERT_TRUE(pump_until([&] {
    const std::string log = server.log();
    return count_of(log, "path_report p0001 relay") >= 2 && count_of(log, "path_report p0002 relay") >= 1;
  }, 40000)) << server.log() << out.text();

  // A third member: the link keeps its peer and path reports stop.
  write_text(work() / "third_go", "go");
  ASSERT_TRUE(pump_until([] { return psx_lobby_member_count() == 3; }, 20000)) << server.log();
  // The guest may have reported once before it saw the third.
  pump_until([] { return false; }, 1000);
  const int reports = count_of(server.log(), "path_report ");
  pump_until([] { return false; }, 11000);
  EXPECT_EQ(lobby_wr_state().ice_peer_id, guest.player_id);
  EXPECT_EQ(count_of(server.log(), "path_report "), reports) << "no reports while three are in the lobby";
  write_text(work() / "third_leave", "go");
  ASSERT_TRUE(pump_until([] { return psx_lobby_member_count() == 2; }, 10000));

  // The start settles the BIOS: the guest prefers openbios, this host
  // prefers scph1001, and the host's preference wins.
  ASSERT_EQ(psx_lobby_set_ready(1), 0);
  ASSERT_TRUE(pump_until([] { return psx_lobby_all_ready() != 0; }, 10000)) << server.log();
  PsxLobbyMatchCaps start = psx_lobby_match_caps();
  start.session_bios[0] = '\0';
  ASSERT_EQ(psx_lobby_request_start(&start), 0);
  ASSERT_TRUE(pump_until([] { return psx_lobby_launch_pending() != 0; }, 10000)) << j->error;
  EXPECT_NE(server.log().find("\"op\":\"start\",\"match_caps\""), std::string::npos) << server.log();
  EXPECT_STREQ(psx_lobby_match_caps().session_bios, "scph1001");
  const LobbyWrState paused = lobby_wr_state();
  EXPECT_FALSE(paused.rtt_probe);
  EXPECT_FALSE(paused.ice_link);
  EXPECT_FALSE(paused.beacon_publisher);
  psx_lobby_clear_launch_pending();
  write_text(work() / "launched", "go");
  int kind = 0, flag = 0;
  char sig[64] = "";
  ASSERT_TRUE(pump_until([&] {
    while (psx_lobby_poll_signal(&kind, &flag, sig, sizeof sig))
      if (std::strcmp(sig, "after-launch") == 0) return true;
    return false;
  }, 10000)) << "a signal after the launch stays queued";
  EXPECT_FALSE(lobby_wr_state().rtt_probe) << "nothing restarts during the session";
  psx_lobby_leave();
  pump_until([] { return false; }, 200);
  write_text(work() / "host_done", "done");
  psx_lobby_disconnect();
}

TEST(NsChild, guest) {
  ASSERT_TRUE(pump_until([] { return fs::exists(work() / "url"); }, 60000)) << "the host did not come up";
  const std::vector<std::string> lines = lines_of(read_text(work() / "url"));
  ASSERT_EQ(lines.size(), 2u);
  // The host's room on the LAN.
  RNetLanBeacon* listener = nullptr;
  ASSERT_EQ(rnet_lan_beacon_listen_open(&listener, RNET_LAN_BEACON_PORT), 0);
  char seen[64] = "";
  ASSERT_TRUE(pump_until([&] {
    rnet_lan_beacon_listen_pump(listener);
    return rnet_lan_beacon_lookup(listener, lines[1].c_str(), seen, sizeof seen) == 1;
  }, 5000));
  EXPECT_STREQ(seen, kHostBind);
  RNetLanRoom room;
  ASSERT_EQ(rnet_lan_beacon_get(listener, 0, &room), 1);
  EXPECT_STREQ(room.text1, "Demo");
  rnet_lan_beacon_close(&listener);

  // The list: the LAN endpoint on the shared /24 is pinged before the public one.
  connect_as("Bob", lines[0], PsxLobbyBiosOffer{1, 1, 1, 1});
  ASSERT_TRUE(pump_until([] { return psx_lobby_list_count() == 1; }, 10000));
  PsxLobbyListEntry e;
  ASSERT_EQ(psx_lobby_list_get(0, &e), 1);
  EXPECT_STREQ(e.host_endpoint, kPublic);
  ASSERT_EQ(e.lan_count, 1);
  EXPECT_STREQ(e.lan_endpoints[0], kHostBind);
  EXPECT_EQ(lobby_wr_state().list_targets, (std::vector<std::string>{kHostBind, kPublic}));
  ASSERT_TRUE(pump_until([] {
    PsxLobbyListEntry x;
    return psx_lobby_list_get(0, &x) == 1 && x.rtt_ms >= 0;
  }, 5000));

  StdoutLog out;
  ASSERT_EQ(psx_lobby_join(lines[1].c_str(), "", "10.199.77.2:7002"), 0);
  ASSERT_TRUE(pump_until([] { return psx_lobby_in_lobby() && psx_lobby_member_count() == 2; }, 10000));
  ASSERT_EQ(psx_lobby_set_ready(1), 0);
  // The probe's time for the host's seat, over the public endpoint.
  ASSERT_TRUE(pump_until([] { return g_lc.member_latency_ms[0] >= 0; }, 10000));
  ASSERT_TRUE(pump_until([] { return psx_lobby_launch_pending() != 0; }, 90000)) << psx_lobby_join_info()->error;
  EXPECT_STREQ(psx_lobby_match_caps().session_bios, "scph1001");
  EXPECT_EQ(psx_lobby_match_caps().force_turn, 1);
  EXPECT_TRUE(ice_time_logged(out.text())) << out.text();
  psx_lobby_clear_launch_pending();
  ASSERT_TRUE(wait_file("launched", 10000));
  ASSERT_EQ(psx_lobby_send_signal(1, 0, "after-launch"), 0);
  EXPECT_TRUE(wait_file("host_done", 20000));
  psx_lobby_disconnect();
}

TEST(NsChild, third) {
  ASSERT_TRUE(pump_until([] { return fs::exists(work() / "third_go"); }, 90000));
  const std::vector<std::string> lines = lines_of(read_text(work() / "url"));
  ASSERT_EQ(lines.size(), 2u);
  connect_as("Cid", lines[0], PsxLobbyBiosOffer{1, 1, 0, 1});
  ASSERT_EQ(psx_lobby_join(lines[1].c_str(), "", "10.199.77.2:7003"), 0);
  ASSERT_TRUE(pump_until([] { return psx_lobby_in_lobby() != 0; }, 10000));
  ASSERT_TRUE(wait_file("third_leave", 30000));
  psx_lobby_leave();
  pump_until([] { return false; }, 200);
  psx_lobby_disconnect();
}

}  // namespace
