// The other players of the online lobby test (online_e2e_test.cpp), each a
// process of its own since the client is one per process. Run with
// --gtest_filter=Child.<part>; ONLINE_LOBBY_ID, ONLINE_PASSWORD and
// ONLINE_WORK (a folder for what the part reports) come from the test, the
// server's address from PSX_NET_LOBBY_URL.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "online_test_support.h"

using namespace online_test;

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

void connect_as(const char* name) {
  psx_lobby_set_display_name(name);
  psx_lobby_set_game_identity("Demo", "1.2.3");
  ASSERT_EQ(psx_lobby_connect(nullptr), 0);
  ASSERT_TRUE(pump_until([] { return psx_lobby_player_id()[0] != 0; }, 10000)) << "no welcome";
}

// The guest: a wrong password, the join, ready, the launch, a signal each
// way, the kick, a second join when the host says so, and the host
// leaving.
TEST(Child, guest) {
  const std::string id = env("ONLINE_LOBBY_ID"), password = env("ONLINE_PASSWORD");
  const fs::path work = env("ONLINE_WORK");
  connect_as("Bob");
  const PsxLobbyJoinInfo* j = psx_lobby_join_info();
  ASSERT_EQ(psx_lobby_join(id.c_str(), "wrong", "127.0.0.1:7002"), 0);
  ASSERT_TRUE(pump_until([&] { return j->error[0] != 0; }));
  EXPECT_STREQ(j->error, "bad_password");
  EXPECT_EQ(j->valid, 0);
  EXPECT_EQ(psx_lobby_in_lobby(), 0);

  ASSERT_EQ(psx_lobby_join(id.c_str(), password.c_str(), "127.0.0.1:7002"), 0);
  ASSERT_TRUE(pump_until([] { return psx_lobby_in_lobby() && psx_lobby_member_count() == 2; }));
  EXPECT_EQ(j->valid, 1);
  EXPECT_STREQ(j->error, "");
  EXPECT_EQ(j->local_slot, 1);
  EXPECT_EQ(psx_lobby_is_host(), 0);
  PsxLobbyMember host;
  ASSERT_EQ(psx_lobby_member_get(0, &host), 1);
  EXPECT_STREQ(host.display_name, "Ann");
  EXPECT_TRUE(psx_lobby_member_is_host(&host));

  ASSERT_EQ(psx_lobby_set_ready(1), 0);
  ASSERT_TRUE(pump_until([] { return psx_lobby_local_ready() != 0; }));
  ASSERT_TRUE(pump_until([] { return psx_lobby_launch_pending() != 0; }, 20000)) << "no launch";
  write_text(work / "guest_launch.txt", std::string(j->bind) + "\n" + j->peer + "\n" + j->host_endpoint + "\n" +
                                            j->guest_endpoint + "\n" + std::to_string(j->session_id) + "\n" +
                                            std::to_string(j->local_slot) + "\n");

  int kind = 0, flag = -1;
  char text[64] = "";
  ASSERT_TRUE(pump_until([&] { return psx_lobby_poll_signal(&kind, &flag, text, sizeof text) == 1; }, 10000));
  EXPECT_EQ(kind, 1);
  EXPECT_EQ(flag, 0);
  EXPECT_STREQ(text, "offer-from-host");
  ASSERT_EQ(psx_lobby_send_signal(3, 2, "cand-from-guest"), 0);

  ASSERT_TRUE(pump_until([] { return psx_lobby_in_lobby() == 0; }, 10000)) << "not kicked";
  EXPECT_EQ(j->valid, 0);
  EXPECT_EQ(psx_lobby_launch_pending(), 0);

  // Back in once the host has seen the seat empty.
  ASSERT_TRUE(pump_until([&] { return fs::exists(work / "rejoin"); }, 10000)) << "no word to rejoin";
  ASSERT_EQ(psx_lobby_join(id.c_str(), password.c_str(), "127.0.0.1:7002"), 0);
  ASSERT_TRUE(pump_until([] { return psx_lobby_in_lobby() && psx_lobby_member_count() == 2; }));
  write_text(work / "rejoined", "in");
  ASSERT_TRUE(pump_until([] { return psx_lobby_in_lobby() == 0; }, 10000)) << "the host's leave did not end it";
  EXPECT_EQ(j->valid, 0);
  EXPECT_STREQ(j->lobby_id, "");
  psx_lobby_disconnect();
}

// A third player finds the two-seat lobby full.
TEST(Child, third) {
  connect_as("Cid");
  const PsxLobbyJoinInfo* j = psx_lobby_join_info();
  ASSERT_EQ(psx_lobby_join(env("ONLINE_LOBBY_ID").c_str(), env("ONLINE_PASSWORD").c_str(), "127.0.0.1:7003"), 0);
  ASSERT_TRUE(pump_until([&] { return j->error[0] != 0; }));
  EXPECT_STREQ(j->error, "full");
  EXPECT_EQ(j->valid, 0);
  EXPECT_EQ(psx_lobby_in_lobby(), 0);
  psx_lobby_disconnect();
}

}  // namespace
