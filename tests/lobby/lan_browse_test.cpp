// The lobby browser's table: one entry per endpoint, 16 at most with the
// least recently seen one giving way, pruning after 8 s unseen (across the
// wrap of the 32-bit tick too), and the lobby of the state file of a second
// instance in the same folder.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "lobby_test_support.h"
#include "psx-runtime/lobby/lobby_internal.h"

using namespace lobby_test;

namespace {

class LanBrowse : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_all();
    zq_np_lan_set_clock(fake_clock);
  }
  void TearDown() override { reset_all(); }

  static ZqLanDiscoveredLobby entry(const std::string& endpoint, uint32_t seen, const char* name = "Room") {
    ZqLanDiscoveredLobby e{};
    lan_copy_field(e.endpoint, sizeof e.endpoint, endpoint);
    lan_copy_field(e.name, sizeof e.name, name);
    e.last_seen_ms = seen;
    return e;
  }

  static std::string endpoints() {
    std::string out;
    for (int i = 0; i < g_lnch_lan_discovered_n; i++) out += std::string(g_lnch_lan_discovered[i].endpoint) + " ";
    return out;
  }
};

TEST_F(LanBrowse, same_host_twice_keeps_one_entry_updated_in_place) {
  lan_discovered_store(entry("10.0.0.1:7777", 100, "First"), 100);
  lan_discovered_store(entry("10.0.0.2:7777", 110), 110);
  lan_discovered_store(entry("10.0.0.1:7777", 120, "Second"), 120);
  lan_discovered_store(entry("", 130), 130);  // no endpoint: not stored
  ASSERT_EQ(g_lnch_lan_discovered_n, 2);
  EXPECT_STREQ(g_lnch_lan_discovered[0].name, "Second");
  EXPECT_EQ(endpoints(), "10.0.0.1:7777 10.0.0.2:7777 ");
}

TEST_F(LanBrowse, seventeenth_host_replaces_the_least_recently_seen) {
  for (int i = 0; i < 16; i++) {
    const uint32_t seen = i == 5 ? 100u : i == 9 ? 100u : 200u + (uint32_t)i;
    lan_discovered_store(entry("10.0.0." + std::to_string(i) + ":7777", seen), 300);
  }
  lan_discovered_store(entry("10.0.1.1:7777", 300), 300);
  ASSERT_EQ(g_lnch_lan_discovered_n, 16);
  EXPECT_STREQ(g_lnch_lan_discovered[5].endpoint, "10.0.1.1:7777");  // the first of the two oldest
  EXPECT_STREQ(g_lnch_lan_discovered[9].endpoint, "10.0.0.9:7777");
}

TEST_F(LanBrowse, prune_keeps_8000_ms_and_drops_8001_in_order) {
  const struct {
    uint32_t seen;
    uint32_t now;
  } wrap = {0xFFFFF000u, 0x00000F40u};  // 8,000 ms across the wrap
  lan_discovered_store(entry("a:1", 1000), 1000);
  lan_discovered_store(entry("b:1", 999), 1000);
  lan_discovered_store(entry("c:1", 1000), 1000);
  lan_discovered_prune(9000);
  EXPECT_EQ(endpoints(), "a:1 c:1 ");

  g_lnch_lan_discovered_n = 0;
  lan_discovered_store(entry("old:1", wrap.seen), wrap.seen);
  lan_discovered_store(entry("older:1", wrap.seen - 1), wrap.seen);
  lan_discovered_prune(wrap.now);
  EXPECT_EQ(endpoints(), "old:1 ");
}

TEST_F(LanBrowse, least_recently_seen_is_found_across_the_tick_wrap) {
  // Fifteen entries seen just after the wrap, one just before it: the one
  // before is the oldest although its tick is the largest.
  for (int i = 0; i < 15; i++) lan_discovered_store(entry("n" + std::to_string(i) + ":1", 10u + (uint32_t)i), 40);
  lan_discovered_store(entry("before:1", 0xFFFFFFF0u), 40);
  lan_discovered_store(entry("new:1", 40), 40);
  EXPECT_STREQ(g_lnch_lan_discovered[15].endpoint, "new:1");
  EXPECT_STREQ(g_lnch_lan_discovered[0].endpoint, "n0:1");
}

TEST_F(LanBrowse, state_file_lobby_is_listed_once_while_not_started) {
  TempCwd cwd;
  ZqLanLobbyState s;
  s.host_endpoint = "10.0.0.5:7790";
  s.names[0] = "Host";
  s.names[1] = "Ann";
  s.password = "pw";
  s.session_id = 0;
  ASSERT_TRUE(zq_np_write_lan_state(s));
  g_lnch_lobby_input_delay = 6;
  g_lan_browse_file_pending = true;
  fake_now() = 5000;
  zq_np_lan_browse_pump();  // no browse running: the file lobby comes in at once
  EXPECT_FALSE(g_lan_browse_file_pending);
  ASSERT_EQ(zq_np_lan_discovered_count(), 1);
  const ZqLanDiscoveredLobby* e = zq_np_lan_discovered_get(0);
  EXPECT_STREQ(e->endpoint, "10.0.0.5:7790");
  EXPECT_STREQ(e->name, "LAN Lobby");
  EXPECT_STREQ(e->game, "PSX");
  EXPECT_EQ(e->players, 2);
  EXPECT_EQ(e->has_password, 1);
  EXPECT_EQ(e->latency_ms, -1);
  EXPECT_EQ(e->input_delay, 6);
  EXPECT_EQ(e->session_id, 1u);
  EXPECT_TRUE(zq_np_lan_list_visible());
  zq_np_lan_file_promote_without_rtt();
  EXPECT_EQ(zq_np_lan_discovered_count(), 1);
  EXPECT_EQ(zq_np_lan_discovered_get(1), nullptr);

  g_lnch_lan_discovered_n = 0;
  s.started = true;
  ASSERT_TRUE(zq_np_write_lan_state(s));
  EXPECT_FALSE(zq_np_lan_list_visible());
  zq_np_lan_file_promote_without_rtt();
  EXPECT_EQ(zq_np_lan_discovered_count(), 0);

  // A process that hosts or sits in a lobby does not list the file's lobby.
  s.started = false;
  ASSERT_TRUE(zq_np_write_lan_state(s));
  g_lnch_joined_lan = true;
  g_lan_browse_file_pending = true;
  zq_np_lan_browse_pump();
  EXPECT_EQ(zq_np_lan_discovered_count(), 0);
}

}  // namespace
