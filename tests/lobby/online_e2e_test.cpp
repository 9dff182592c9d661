// Two players and a latecomer through the stand-in lobby server (lobby mode,
// a real WebSocket server): this process hosts, online_child plays the guest
// and the third player. Welcome ids; create; a wrong password; a full lobby;
// the roster on both sides; ready and start to a launch on both with
// consistent endpoints; a signal each way after the launch; kick; the host's
// leave ending the lobby.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "online_test_support.h"

using namespace online_test;

namespace {

PlatProcess* spawn_child(const char* part, const fs::path& out) {
  const std::string filter = std::string("--gtest_filter=Child.") + part;
  const char* argv[] = {ONLINE_CHILD_EXE, filter.c_str(), nullptr};
  PlatSpawnOptions opt{};
  opt.stdin_null = 1;
  const std::string path = out.string();
  opt.stdout_path = path.c_str();
  opt.stderr_path = path.c_str();
  char err[256] = "";
  PlatProcess* p = plat_spawn(argv, &opt, err, sizeof err);
  EXPECT_NE(p, nullptr) << err;
  return p;
}

// Pumps this client while waiting for the child; its exit code (-1: killed
// after ms).
int wait_child(PlatProcess* p, int ms) {
  if (!p) return -1;
  int code = -1;
  const uint64_t until = plat_mono_ms() + (uint64_t)ms;
  while (plat_process_wait(p, 0, &code) != 1) {
    if (plat_mono_ms() >= until) {
      plat_process_kill(p);
      plat_process_close(p);
      return -1;
    }
    psx_lobby_pump();
    plat_sleep_ms(1);
  }
  plat_process_close(p);
  return code;
}

bool has_member(const char* name, bool ready) {
  for (int i = 0; i < psx_lobby_member_count(); i++) {
    PsxLobbyMember m;
    psx_lobby_member_get(i, &m);
    if (std::strcmp(m.display_name, name) == 0 && m.ready == (ready ? 1 : 0)) return true;
  }
  return false;
}

TEST(OnlineLobbyE2e, two_players_join_ready_launch_signal_kick_and_leave) {
  LobbyServer server({"lobby"});
  ASSERT_TRUE(server.usable()) << server.why();
  TempDir work;
  setenv("PSX_NET_LOBBY_URL", server.url("/").c_str(), 1);
  lobby_online_reset();
  psx_lobby_set_display_name("Ann");
  psx_lobby_set_game_identity("Demo", "1.2.3");
  ASSERT_EQ(psx_lobby_connect(nullptr), 0);
  ASSERT_TRUE(pump_until([] { return psx_lobby_player_id()[0] != 0; }, 10000)) << server.log();
  const std::string my_id = psx_lobby_player_id();

  ASSERT_EQ(psx_lobby_create("Room", nullptr, nullptr, "pw", "127.0.0.1:7001", nullptr), 0);
  ASSERT_TRUE(pump_until([] { return psx_lobby_in_lobby() != 0; })) << server.log();
  const PsxLobbyJoinInfo* j = psx_lobby_join_info();
  EXPECT_TRUE(psx_lobby_is_host());
  EXPECT_EQ(j->valid, 1);
  EXPECT_STREQ(psx_lobby_host_player_id(), my_id.c_str());
  EXPECT_STREQ(j->host_endpoint, "127.0.0.1:7001");
  ASSERT_EQ(psx_lobby_member_count(), 1);
  const std::string lobby_id = j->lobby_id;
  ASSERT_FALSE(lobby_id.empty());

  setenv("ONLINE_LOBBY_ID", lobby_id.c_str(), 1);
  setenv("ONLINE_PASSWORD", "pw", 1);
  setenv("ONLINE_WORK", work.path().c_str(), 1);
  PlatProcess* guest = spawn_child("guest", work.path() / "guest.out");
  ASSERT_TRUE(pump_until([] { return psx_lobby_member_count() == 2; }, 15000))
      << read_text(work.path() / "guest.out") << server.log();
  EXPECT_TRUE(has_member("Ann", false));
  EXPECT_TRUE(has_member("Bob", false) || has_member("Bob", true));  // the guest readies at once
  EXPECT_EQ(j->player_count, 2);
  EXPECT_STREQ(j->guest_endpoint, "127.0.0.1:7002");

  PlatProcess* third = spawn_child("third", work.path() / "third.out");
  EXPECT_EQ(wait_child(third, 15000), 0) << read_text(work.path() / "third.out");
  EXPECT_EQ(psx_lobby_member_count(), 2);

  ASSERT_TRUE(pump_until([] { return has_member("Bob", true); }, 10000)) << server.log();
  EXPECT_EQ(psx_lobby_all_ready(), 0);
  ASSERT_EQ(psx_lobby_set_ready(1), 0);
  ASSERT_TRUE(pump_until([] { return psx_lobby_all_ready() != 0; }));
  EXPECT_EQ(psx_lobby_local_ready(), 1);
  ASSERT_EQ(psx_lobby_request_start(nullptr), 0);
  ASSERT_TRUE(pump_until([] { return psx_lobby_launch_pending() != 0; })) << server.log();
  EXPECT_STREQ(j->error, "");
  EXPECT_STREQ(j->bind, "127.0.0.1:7001");
  EXPECT_STREQ(j->peer, "127.0.0.1:7002");
  const int session = j->session_id;

  // Signals after the launch reach the other side's queue.
  ASSERT_EQ(psx_lobby_send_signal(1, 0, "offer-from-host"), 0);
  int kind = 0, flag = 0;
  char text[64] = "";
  ASSERT_TRUE(pump_until([&] { return psx_lobby_poll_signal(&kind, &flag, text, sizeof text) == 1; }, 10000))
      << read_text(work.path() / "guest.out");
  EXPECT_EQ(kind, 3);
  EXPECT_EQ(flag, 2);
  EXPECT_STREQ(text, "cand-from-guest");

  ASSERT_EQ(psx_lobby_kick(1), 0);
  ASSERT_TRUE(pump_until([] { return psx_lobby_member_count() == 1; })) << server.log();
  write_text(work.path() / "rejoin", "go");
  ASSERT_TRUE(pump_until([&] { return psx_lobby_member_count() == 2 && fs::exists(work.path() / "rejoined"); }, 10000))
      << "the guest did not come back";
  ASSERT_EQ(psx_lobby_leave(), 0);
  EXPECT_EQ(psx_lobby_in_lobby(), 0);
  ASSERT_TRUE(pump_until([&] { return j->valid == 0; })) << "no reply ended the lobby";
  EXPECT_EQ(wait_child(guest, 20000), 0) << read_text(work.path() / "guest.out");

  // Both sides agree on the endpoints and the session.
  const std::vector<std::string> g = lines_of(read_text(work.path() / "guest_launch.txt"));
  ASSERT_EQ(g.size(), 6u);
  EXPECT_EQ(g[0], "127.0.0.1:7002");  // the guest binds its own endpoint
  EXPECT_EQ(g[1], "127.0.0.1:7001");  // and its peer is the host
  EXPECT_EQ(g[2], "127.0.0.1:7001");
  EXPECT_EQ(g[3], "127.0.0.1:7002");
  EXPECT_EQ(g[4], std::to_string(session));
  EXPECT_EQ(g[5], "1");

  const std::string log = server.log();
  EXPECT_NE(log.find("\"op\":\"hello\",\"display_name\":\"Ann\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"op\":\"join\",\"lobby_id\":\"" + lobby_id + "\",\"password\":\"wrong\""), std::string::npos);
  EXPECT_EQ(log.find("unknown op"), std::string::npos) << log;
  EXPECT_EQ(log.find("sent=10"), std::string::npos) << "the server closed a connection for an error:\n" << log;
  psx_lobby_disconnect();
  unsetenv("PSX_NET_LOBBY_URL");
}

}  // namespace
