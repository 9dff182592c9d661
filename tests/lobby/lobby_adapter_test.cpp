// The launcher's netplay adapter in one process: the table's slots, the
// online create's port search and the join's bind text, the LAN launch
// check and the online launch record, the lobby rows and members, the
// getters with and without the lobby's match settings, the settings kept in
// settings.toml, the automatic ready, and the external-address reply.
// Nothing here reaches a server: online operations are read from the
// client's send queue, and its lobby state is set as replies would set it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/socket.h"
#include "psx-runtime/config/user_settings.h"
#include "psx-runtime/lobby/lobby_adapter.h"
#include "psx-runtime/lobby/lobby_internal.h"
#include "psx-runtime/lobby/online_internal.h"
#include "rnet/rnet.h"
#include "tests/lobby/lobby_test_support.h"
#include "tests/lobby/online_test_support.h"
#include "tests/support/netns.h"

namespace {

using lobby_test::TempCwd;
using online_test::queued_texts;

// Connected to a lobby server whose socket is not open yet: operations wait
// in the send queue.
std::unique_ptr<online_test::AdoptedPair> g_server;
// The old pair is destroyed before the new one is built. Assigning straight away would construct
// the second while the first still existed, and both work on the one global client.
void connected() {
  g_server.reset();
  g_server = std::make_unique<online_test::AdoptedPair>(false);
}

// Clears the globals of the online client, the LAN lobby and the adapter around each test, along
// with the BIOS hooks and the session token. On the way out the modules are reset first and the
// server pair is dropped after them.
class LobbyAdapter : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override {
    reset();
    g_server.reset();
  }
  static void reset() {
    lobby_online_reset();
    zq_np_lan_reset();
    zq_np_adapter_reset();
    zq_np_set_bios_hooks(nullptr);
    zq_np_set_session_bios_token(nullptr);
  }
};

// Holds a UDP port on all addresses while it lives.
struct HeldPort {
  PlatSocket sock = PLAT_SOCKET_INVALID;
  explicit HeldPort(int port) {
    sock = plat_sock_udp_open();
    const PlatSockAddr4 any = lan_addr(0, port);
    // A bind that fails is accepted here: another process on the machine may already have the
    // port, 7777 above all, and then it is just as unavailable to the search under test.
    if (plat_sock_bind(sock, &any) != 0) {
      plat_sock_close(sock);
      sock = PLAT_SOCKET_INVALID;
    }
  }
  ~HeldPort() { plat_sock_close(sock); }
};

// Two free ports in a row, P and P + 1, and P + 2 free as well.
int free_run_of_three() {
  // The start depends on the process id, so that test processes running side by side tend to probe
  // different ranges: id 12345 gives 41000 + 4345 = 45345, then 45348 and so on. The ports are
  // only probed, not reserved, and 0 means that no run was found below 65000.
  for (int start = 41000 + plat_self_pid() % 8000; start < 65000; start += 3) {
    if (zq_np_udp_port_available(start) && zq_np_udp_port_available(start + 1) && zq_np_udp_port_available(start + 2))
      return start;
  }
  return 0;
}


// Sets the client's globals as a finished join would, without any message being sent. The local
// player's id is "me", so a test that wants the local player among the members has to add one with
// that id.
void in_online_lobby(bool host) {
  connected();
  std::strcpy(g_lc.player_id, "me");
  g_lc.in_lobby = 1;
  g_lc.is_host = host ? 1 : 0;
  std::strcpy(g_lc.join.lobby_id, "L1");
}

// Appends to the client's member list; the seat number is independent of the position in the list.
// Unless told otherwise, a member is ready, has made no BIOS offer and prefers openbios.
void add_member(int slot, const char* id, const char* name, int offer_valid = 0, int scph = 0, int prefer = 1) {
  PsxLobbyMember& m = g_lc.members[g_lc.member_count++];
  m = PsxLobbyMember{};
  m.slot = slot;
  std::strcpy(m.player_id, id);
  std::strcpy(m.display_name, name);
  m.ready = 1;
  m.offer_valid = offer_valid;
  m.can_openbios = 1;
  m.can_scph1001 = scph;
  m.prefer_openbios = prefer;
}

// A LAN lobby in the state file with the named seats.
ZqLanLobbyState lan_state(const std::vector<std::string>& names, bool started) {
  ZqLanLobbyState s;
  s.lobby_name = "Den";
  s.game_name = "Demo";
  s.host_endpoint = "10.199.77.1:7777";
  s.host_slot = 0;
  s.slot_count = 2;
  s.session_id = 5;
  // Only named seats get an id, so an empty string leaves that seat free. The seat count stays at
  // 2 however many names are passed; tests that need more seats raise it themselves.
  for (size_t i = 0; i < names.size(); i++) {
    s.names[i] = names[i];
    if (!names[i].empty()) s.ids[i] = "id-" + names[i];
  }
  s.started = started;
  // The BIOS token belongs to a started session, so a waiting lobby is written without one.
  if (started) s.session_bios = "openbios";
  return s;
}

// ---- The table ------------------------------------------------------------------------

TEST_F(LobbyAdapter, table_fills_slots_1_to_45_and_leaves_46_to_89_null) {
  RecompLauncherCNetplayCallbacks* t = zq_np_launcher_callbacks();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->user, nullptr);
  void* slots[89];
  static_assert(sizeof(RecompLauncherCNetplayCallbacks) == sizeof(void*) * 90, "a user pointer and 89 slots");
  // The copy begins after the user pointer, which puts slot n of the table at index n - 1. Reading
  // the table as plain pointers also covers slots that have no use in this test.
  std::memcpy(slots, reinterpret_cast<char*>(t) + sizeof(void*), sizeof slots);
  for (int i = 0; i < 89; i++) {
    if (i < 45)
      EXPECT_NE(slots[i], nullptr) << "slot " << i + 1;
    else
      EXPECT_EQ(slots[i], nullptr) << "slot " << i + 1;
  }
  // A slot that is not null could still hold the wrong function, so three members are compared by
  // name as well.
  EXPECT_EQ(t->pump, &zq_np_pump);
  EXPECT_EQ(t->fill_launch, &zq_np_fill_launch);
  EXPECT_EQ(t->connecting, &zq_np_connecting);
}

// Each callback that decides between the two lobbies, asked once with a LAN
// lobby hosted and once inside an online lobby this process joined.
TEST_F(LobbyAdapter, callbacks_answer_for_the_lan_lobby_while_one_is_active_else_for_the_online_one) {
  TempCwd cwd;
  struct Row {
    const char* name;
    // The lambdas in the rows capture nothing and therefore convert to a plain function pointer,
    // which lets the same rows be asked again after the state has changed.
    int (*ask)();
    int lan, online;
  };
  const Row rows[] = {
      {"in_lobby", [] { return zq_np_in_lobby(nullptr); }, 1, 1},
      {"is_host", [] { return zq_np_is_host(nullptr); }, 1, 0},
      {"member_count", [] { return zq_np_member_count(nullptr); }, 2, 3},
      {"lobby_max_slots", [] { return zq_np_lobby_max_slots(nullptr); }, 2, 4},
      {"input_delay_get", [] { return zq_np_input_delay_get(nullptr); }, 9, 20},
      {"input_prediction_get", [] { return zq_np_input_prediction_get(nullptr); }, 4, 2},
      {"rollback_get", [] { return zq_np_rollback_get(nullptr); }, 1, 0},
      {"force_turn_get", [] { return zq_np_force_turn_get(nullptr); }, 0, 1},
      {"force_input_relay_get", [] { return zq_np_force_input_relay_get(nullptr); }, 0, 1},
      {"multitap_analog_get", [] { return zq_np_multitap_analog_get(nullptr); }, 1, 0},
      {"move to seat 0", [] { return zq_np_move_member(nullptr, 1, 0); }, -1, -1},
      {"kick seat 3", [] { return zq_np_kick_member(nullptr, 3); }, -1, -1},
  };
  // Online: a guest in a four-seat lobby of three, with match settings.
  in_online_lobby(false);
  g_lc.join.max_slots = 4;
  add_member(0, "h", "Host");
  add_member(1, "me", "Me");
  add_member(2, "c", "Cleo");
  // Fields not set below stay zero, which is why rollback and multitap_analog are expected as 0
  // online. The others are normalised on reading: delay 25 becomes 20, prediction 1 becomes 2 and
  // force_turn 7 becomes 1.
  g_lc.match_caps = PsxLobbyMatchCaps{};
  g_lc.match_caps.valid = 1;
  g_lc.match_caps.input_delay = 25;  // clamped on reading
  g_lc.match_caps.input_prediction = 1;
  g_lc.match_caps.force_turn = 7;
  g_lc.match_caps.force_input_relay = 1;
  for (const Row& r : rows) EXPECT_EQ(r.ask(), r.online) << "online: " << r.name;

  // LAN: hosting a lobby of two, delay 9; the online settings no longer count.
  g_lnch_lobby_input_delay = 9;
  char endpoint[96] = "0.0.0.0:0";
  const int port = free_run_of_three();
  ASSERT_GT(port, 0);
  std::snprintf(endpoint, sizeof endpoint, "127.0.0.1:%d", port);
  // The argument before the seat count chooses the kind of lobby: 1 hosts on the LAN, 0 creates
  // online.
  ASSERT_EQ(zq_np_create(nullptr, "Den", endpoint, nullptr, nullptr, 1, 2), 0);
  ZqLanLobbyState s;
  ASSERT_TRUE(zq_np_read_lan_state(&s));
  // The guest is written into the state file instead of joining over the network; this second
  // named seat makes the LAN member count 2.
  s.names[1] = "Guest";
  s.ids[1] = "g";
  ASSERT_TRUE(zq_np_write_lan_state(s));
  // The online lobby's state is still in place here, so a callback that looked at it first would
  // give the online column's answer.
  for (const Row& r : rows) EXPECT_EQ(r.ask(), r.lan) << "LAN: " << r.name;
  EXPECT_EQ(zq_np_lobby_endpoint(), endpoint);
}

TEST_F(LobbyAdapter, moving_seat_0_or_to_seat_0_is_refused_online_as_well) {
  in_online_lobby(true);
  add_member(0, "me", "Me");
  add_member(1, "g", "Guest");
  // Three refusals: out of seat 0, into seat 0, and onto the member's own seat. The empty queue
  // shows that they are decided locally, without asking the server.
  EXPECT_EQ(zq_np_move_member(nullptr, 0, 1), -1);
  EXPECT_EQ(zq_np_move_member(nullptr, 1, 0), -1);
  EXPECT_EQ(zq_np_move_member(nullptr, 1, 1), -1);
  EXPECT_TRUE(queued_texts().empty());
  // A move from seat 1 to the empty seat 2 is allowed, so the refusals above do not come from a
  // callback that rejects everything.
  EXPECT_EQ(zq_np_move_member(nullptr, 1, 2), 0);
  ASSERT_EQ(queued_texts().size(), 1u);
  EXPECT_NE(queued_texts()[0].find("\"op\":\"move\""), std::string::npos) << queued_texts()[0];
}

// ---- Online create and join ------------------------------------------------------------------

std::string queued_field(const std::string& key) {
  // Gives the value from the oldest queued message that has the key, so callers start from a fresh
  // queue when they want the latest operation.
  for (const std::string& t : queued_texts()) {
    const size_t at = t.find("\"" + key + "\":\"");
    if (at != std::string::npos) {
      // The four extra characters are the key's two quotes, the colon and the value's opening
      // quote: for "guest_bind" the value starts 10 + 4 = 14 characters after the match. The value
      // ends at the next quote, with no handling of escapes, which is enough for endpoints.
      const size_t from = at + key.size() + 4;
      return t.substr(from, t.find('"', from) - from);
    }
  }
  // A text that no endpoint can equal, so a missing field is not mistaken for an empty one.
  return "<none>";
}

TEST_F(LobbyAdapter, online_create_finds_a_free_port_and_writes_the_endpoint_back) {
  const int p = free_run_of_three();
  ASSERT_GT(p, 0);
  struct Row {
    std::string given;
    std::vector<int> held;
    int rc;
    std::string written;
  };
  // With p and p + 1 held the search ends on p + 2, and with only p held on p + 1. A port that is
  // free is kept together with the address that was given.
  const Row rows[] = {
      {"0.0.0.0:" + std::to_string(p), {p, p + 1}, 0, "0.0.0.0:" + std::to_string(p + 2)},
      {":" + std::to_string(p), {p}, 0, "0.0.0.0:" + std::to_string(p + 1)},
      {"10.0.0.9:" + std::to_string(p), {}, 0, "10.0.0.9:" + std::to_string(p)},
      // No ':': the port is 7777 and the text has no address to rebuild from.
      {"7777", {7777}, -4, "7777"},
  };
  for (const Row& r : rows) {
    // Each row gets an empty queue, since the field lookup below takes the first match and would
    // otherwise find the create of an earlier row.
    lobby_online_reset();
    connected();
    std::vector<std::unique_ptr<HeldPort>> held;
    for (int port : r.held) held.push_back(std::make_unique<HeldPort>(port));
    char endpoint[96];
    std::snprintf(endpoint, sizeof endpoint, "%s", r.given.c_str());
    // Four seats are asked for on purpose, to show that the number sent does not follow the
    // argument.
    EXPECT_EQ(zq_np_create(nullptr, "Room", endpoint, nullptr, nullptr, 0, 4), r.rc) << r.given;
    EXPECT_EQ(std::string(endpoint), r.written) << r.given;
    if (r.rc == 0) {
      EXPECT_EQ(queued_field("host_bind"), r.written) << r.given;
      EXPECT_NE(queued_texts().back().find("\"max_slots\":2"), std::string::npos) << "always two seats";
    }
  }
}

// The LAN lobby is hosted on p and the online one asks for p + 1, so the second create does not
// depend on when the first lobby's socket is closed.
TEST_F(LobbyAdapter, online_create_leaves_a_hosted_lan_lobby_and_sends_the_adapters_match_settings) {
  TempCwd cwd;
  const int p = free_run_of_three();
  char lan[96];
  std::snprintf(lan, sizeof lan, "127.0.0.1:%d", p);
  ASSERT_EQ(zq_np_create(nullptr, "Den", lan, nullptr, nullptr, 1, 2), 0);
  ASSERT_TRUE(std::filesystem::exists(cwd.file()));
  connected();
  RecompLauncherCSettings settings{};
  settings.aspect_ratio = 2;
  settings.turbo_loads = 1;
  settings.multitap_analog = 0;
  // Above the upper limit of 20, which is what the message must carry.
  g_lnch_lobby_input_delay = 30;
  char endpoint[96] = "";
  std::snprintf(endpoint, sizeof endpoint, "0.0.0.0:%d", p + 1);
  // The name is null, so the message must carry the default one. The settings passed here supply
  // the aspect ratio, turbo loading and the multitap mode, while the input delay comes from the
  // module's global.
  ASSERT_EQ(zq_np_create(nullptr, nullptr, endpoint, nullptr, &settings, 0, 2), 0);
  EXPECT_FALSE(std::filesystem::exists(cwd.file())) << "the hosted LAN lobby's file goes";
  EXPECT_FALSE(g_lnch_hosting_lan);
  EXPECT_EQ(g_lnch_lan_udp, PLAT_SOCKET_INVALID);
  EXPECT_EQ(zq_np_lobby_endpoint(), "");
  const std::string text = queued_texts().back();
  EXPECT_NE(text.find("\"name\":\"Netplay Lobby\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"aspect_num\":21,\"aspect_den\":9"), std::string::npos) << text;
  EXPECT_NE(text.find("\"input_delay\":20"), std::string::npos) << text;
  EXPECT_NE(text.find("\"turbo_loads\":true"), std::string::npos) << text;
  EXPECT_NE(text.find("\"multitap_analog\":false"), std::string::npos) << text;
}

TEST_F(LobbyAdapter, online_join_fills_in_a_bind_text_that_names_no_port) {
  struct Row {
    const char* given;  // null: no buffer
    const char* sent;
  };
  const Row rows[] = {{nullptr, "0.0.0.0:7778"},       {"0.0.0.0:0", "0.0.0.0:7778"}, {"", "0.0.0.0:7778"},
                      {"10.0.0.2", "0.0.0.0:7778"},    {"10.0.0.2:", "0.0.0.0:7778"},
                      {"10.0.0.2:7001", "10.0.0.2:7001"}};
  for (const Row& r : rows) {
    lobby_online_reset();
    connected();
    char bind[64] = "";
    if (r.given) std::snprintf(bind, sizeof bind, "%s", r.given);
    // With a null bind the message must still carry the default; there is just no buffer to write
    // it back to.
    ASSERT_EQ(zq_np_join(nullptr, "L9", "pw", r.given ? bind : nullptr), 0);
    EXPECT_EQ(queued_field("guest_bind"), r.sent) << (r.given ? r.given : "null");
    if (r.given) {
      EXPECT_EQ(std::string(bind), r.sent) << "written back";
    }
  }
}

// ---- Launch records ---------------------------------------------------------------------------

TEST_F(LobbyAdapter, lan_launch_check_fills_the_record_for_host_and_guests) {
  TempCwd cwd;
  RecompLauncherCNetplayLaunch rec{};
  // Host of a started lobby whose seats 0 and 1 are named.
  {
    // The hosting flag and the state file are set directly, without opening a lobby socket,
    // because the launch check is meant to work from these alone.
    g_lnch_hosting_lan = true;
    g_lnch_lan_endpoint = "10.199.77.1:7777";
    ZqLanLobbyState s = lan_state({"Ann", "Bob"}, true);
    s.host_endpoint = "0.0.0.0:7777";
    g_lnch_lan_password.clear();
    ASSERT_TRUE(zq_np_write_lan_state(s));
    g_lnch_lobby_input_delay = 7;
    g_lnch_lobby_input_prediction = 5;
    g_lnch_rollback = 0;
    // The order matters in every block: the pending check examines the LAN state and prepares the
    // record, and the fill call then copies it out.
    EXPECT_EQ(zq_np_launch_pending(nullptr), 1);
    ASSERT_EQ(zq_np_fill_launch(nullptr, &rec), 1);
    EXPECT_EQ(rec.local_slot, 0);
    EXPECT_EQ(rec.input_player, -1);
    EXPECT_STREQ(rec.bind, "0.0.0.0:7777");
    EXPECT_STREQ(rec.peer, "");
    EXPECT_EQ(rec.session_id, 5u);
    EXPECT_EQ(rec.input_delay, 7);
    EXPECT_EQ(rec.prediction, 5);
    EXPECT_EQ(rec.slots, 2);
    EXPECT_EQ(rec.player_count, 2);
    // One bit for each occupied seat: seats 0 and 1 give 1 + 2 = 3.
    EXPECT_EQ(rec.slot_mask, 3u);
    EXPECT_EQ(rec.rollback, 0);
    zq_np_clear_launch_pending(nullptr);
    EXPECT_EQ(zq_np_pending_direct_launch()->pending, 0);
    zq_np_lan_reset();
  }
  // A guest of another machine, seat 1: waits until START brought a token.
  {
    g_lnch_joined_lan = g_lnch_remote_lan = true;
    g_lnch_lan_my_slot = 1;
    g_lnch_lan_endpoint = "10.199.77.1:7777";
    // The file written here does contain a BIOS token, because the lobby is started. For a guest
    // on another machine that is not enough, and the launch stays held back until the token is set
    // through the adapter.
    ASSERT_TRUE(zq_np_write_lan_state(lan_state({"Ann", "Bob"}, true)));
    EXPECT_EQ(zq_np_launch_pending(nullptr), 0) << "no session BIOS token yet";
    EXPECT_EQ(zq_np_pending_direct_launch()->pending, 0);
    zq_np_set_session_bios_token("openbios");
    EXPECT_EQ(zq_np_launch_pending(nullptr), 1);
    ASSERT_EQ(zq_np_fill_launch(nullptr, &rec), 1);
    EXPECT_EQ(rec.local_slot, 1);
    // A guest binds port 0, which lets the system choose one, and is given the host's endpoint as
    // its peer. For the host above it was the other way round: a fixed bind and an empty peer.
    EXPECT_STREQ(rec.bind, "0.0.0.0:0");
    EXPECT_STREQ(rec.peer, "10.199.77.1:7777");
    EXPECT_EQ(rec.player_count, 2);
    EXPECT_EQ(rec.slot_mask, 3u);
    // Both resets are needed between blocks: the first drops the LAN flags and seat, the second
    // the adapter's own state.
    zq_np_lan_reset();
    zq_np_adapter_reset();
  }
  // A guest seated through the file takes the token from it.
  {
    zq_np_set_session_bios_token(nullptr);
    ZqLanLobbyState s = lan_state({"Ann", ""}, true);
    s.names[1] = "Cy";
    // The seat carries this process's own player id, which marks it as the local player's. The
    // remote flag stays off, so the file itself is the source of the token.
    s.ids[1] = zq_np_lan_local_player_id();
    s.session_bios = "scph1001";
    ASSERT_TRUE(zq_np_write_lan_state(s));
    g_lnch_joined_lan = true;
    g_lnch_lan_my_slot = 1;
    EXPECT_EQ(zq_np_launch_pending(nullptr), 1);
    // The pending check has already adopted the token from the file, before the record is fetched.
    EXPECT_STREQ(zq_np_session_bios_token(), "scph1001");
    ASSERT_EQ(zq_np_fill_launch(nullptr, &rec), 1);
    EXPECT_EQ(rec.local_slot, 1);
    EXPECT_STREQ(rec.peer, "10.199.77.1:7777");
    zq_np_lan_reset();
    zq_np_adapter_reset();
  }
  // Seat counts: a lone host seat with an id only in seat 3 of four.
  {
    g_lnch_hosting_lan = true;
    ZqLanLobbyState s = lan_state({"Ann"}, true);
    s.slot_count = 4;
    s.ids[3] = "ghost";
    s.host_endpoint = "10.199.77.1";
    ASSERT_TRUE(zq_np_write_lan_state(s));
    ASSERT_EQ(zq_np_launch_pending(nullptr), 1);
    ASSERT_EQ(zq_np_fill_launch(nullptr, &rec), 1);
    EXPECT_STREQ(rec.bind, "0.0.0.0:7777") << "an endpoint without a port";
    // Seat 3 is the highest with an id, so the count becomes 3 + 1 = 4 although only two seats are
    // occupied. The mask shows the gap: bit 0 plus bit 3 is 1 + 8 = 9.
    EXPECT_EQ(rec.player_count, 4) << "raised past the highest seat with an id";
    EXPECT_EQ(rec.slot_mask, 0x9u);
  }
}

TEST_F(LobbyAdapter, online_launch_record_comes_from_the_join_state_and_the_match_settings) {
  RecompLauncherCNetplayLaunch rec{};
  in_online_lobby(false);
  // Being in a lobby is not enough: both the join state and the match settings must be marked
  // valid. They are supplied one after the other here, so that each missing half is refused
  // separately.
  EXPECT_EQ(zq_np_fill_launch(nullptr, &rec), 0) << "no join state";
  PsxLobbyJoinInfo& j = g_lc.join;
  j.valid = 1;
  j.local_slot = 1;
  j.session_id = 77;
  std::strcpy(j.bind, "0.0.0.0:7778");
  std::strcpy(j.peer, "198.51.100.4:7777");
  std::strcpy(j.host_endpoint, "198.51.100.4:7777");
  std::strcpy(j.guest_endpoint, "198.51.100.5:7778");
  EXPECT_EQ(zq_np_fill_launch(nullptr, &rec), 0) << "no match settings";
  PsxLobbyMatchCaps& c = g_lc.match_caps;
  c = PsxLobbyMatchCaps{};
  c.valid = 1;
  c.input_delay = 8;
  // Over the limit on purpose; the record must carry 16. The force_turn of 2 below must likewise
  // come out as 1.
  c.input_prediction = 30;
  c.rollback = 1;
  c.force_turn = 2;
  std::strcpy(c.session_bios, "scph1001");
  add_member(0, "h", "Host");
  add_member(1, "me", "Me");
  ASSERT_EQ(zq_np_fill_launch(nullptr, &rec), 1);
  EXPECT_EQ(rec.pending, 1);
  EXPECT_EQ(rec.local_slot, 1);
  EXPECT_EQ(rec.input_player, -1);
  EXPECT_STREQ(rec.bind, "0.0.0.0:7778");
  EXPECT_STREQ(rec.peer, "198.51.100.4:7777");
  EXPECT_EQ(rec.session_id, 77u);
  EXPECT_EQ(rec.input_delay, 8);
  EXPECT_EQ(rec.prediction, 16);
  EXPECT_EQ(rec.player_count, 2);
  EXPECT_EQ(rec.slot_mask, 3u);
  // The two endpoints differ at this point, so nothing suggests that the relay is needed.
  EXPECT_EQ(rec.force_input_relay, 0);
  EXPECT_EQ(rec.force_turn, 1);
  EXPECT_EQ(rec.rollback, 1);
  // Filling the record also hands the lobby's BIOS choice to the adapter as the session token.
  EXPECT_STREQ(zq_np_session_bios_token(), "scph1001");

  // Both behind one address: the server's relay carries the inputs.
  std::strcpy(j.guest_endpoint, j.host_endpoint);
  // Without a member list the mask falls back to the local seat alone: seat 0 gives 1.
  g_lc.member_count = 0;
  j.local_slot = 0;
  // The capture surrounds only the fill call, so the text compared below is exactly what that call
  // printed.
  testing::internal::CaptureStderr();
  ASSERT_EQ(zq_np_fill_launch(nullptr, &rec), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "tarvel: launch force_input_relay inferred (host_endpoint==guest_endpoint=198.51.100.4:7777)\n");
  EXPECT_EQ(rec.force_input_relay, 1);
  EXPECT_EQ(rec.slot_mask, 1u);
}

// ---- Rows and members -------------------------------------------------------------------------

TEST_F(LobbyAdapter, rows_list_online_lobbies_first_then_lan_lobbies_or_the_state_files_one) {
  TempCwd cwd;
  PsxLobbyListEntry& e = g_lc.lobbies[0];
  e = PsxLobbyListEntry{};
  std::strcpy(e.lobby_id, "L42");
  std::strcpy(e.name, "Night");
  std::strcpy(e.game_name, "Demo");
  std::strcpy(e.game_version, "dev");
  e.player_count = 1, e.max_slots = 2, e.has_password = 1, e.rtt_ms = 33;
  g_lc.list_count = 1;

  // Before any LAN lobby is seen: the state file's lobby of another
  // instance, not started.
  ZqLanLobbyState s = lan_state({"Ann"}, false);
  // An empty lobby name must be shown as "Lobby" after the LAN prefix.
  s.lobby_name = "";
  s.has_password = true;
  ASSERT_TRUE(zq_np_write_lan_state(s));
  // One row from the server's list and one from the state file. Indexes run through the online
  // rows first, so the LAN row is number 1 and index 2 is past the end.
  ASSERT_EQ(zq_np_list_count(nullptr), 2);
  RecompLauncherCNetplayLobby row;
  ASSERT_EQ(zq_np_list_get(nullptr, 0, &row), 1);
  EXPECT_STREQ(row.id, "L42");
  EXPECT_STREQ(row.name, "Night");
  EXPECT_STREQ(row.version, "dev");
  EXPECT_EQ(row.latency_ms, 33);
  EXPECT_EQ(row.has_password, 1);
  ASSERT_EQ(zq_np_list_get(nullptr, 1, &row), 1);
  EXPECT_STREQ(row.id, "lan:10.199.77.1:7777");
  EXPECT_STREQ(row.name, "LAN - Lobby");
  EXPECT_STREQ(row.game, "Demo");
  EXPECT_EQ(row.players, 1);
  EXPECT_EQ(row.max_players, 2);
  EXPECT_EQ(row.has_password, 1);
  // A lobby known only from the file has had no round trip measured, which is reported as -1.
  EXPECT_EQ(row.latency_ms, -1);
  EXPECT_EQ(zq_np_list_get(nullptr, 2, &row), 0);

  // Beacons seen: their rows replace the file's.
  ZqLanDiscoveredLobby d{};
  std::strcpy(d.endpoint, "10.199.77.2:7777");
  std::strcpy(d.name, "Loft");
  d.players = 1, d.seats = 2, d.latency_ms = 4;
  // Stored with the current time, as a beacon that has just arrived would be.
  lan_discovered_store(d, zq_np_lan_now_ms());
  // The state file still exists, yet the count stays at 2: once a lobby has been discovered, the
  // file's row is no longer added.
  ASSERT_EQ(zq_np_list_count(nullptr), 2);
  ASSERT_EQ(zq_np_list_get(nullptr, 1, &row), 1);
  EXPECT_STREQ(row.id, "lan:10.199.77.2:7777");
  EXPECT_STREQ(row.name, "LAN - Loft");
  // The discovered lobby has no game name or version; the first is replaced by a default and the
  // second stays empty.
  EXPECT_STREQ(row.game, "PSX");
  EXPECT_STREQ(row.version, "");
  EXPECT_EQ(row.latency_ms, 4);
}

TEST_F(LobbyAdapter, members_carry_their_seat_host_local_and_bios_flags) {
  RecompLauncherCNetplayMember m;
  in_online_lobby(false);
  add_member(0, "h", "Host", 1, 1, 0);
  add_member(1, "me", "Me", 0);
  ASSERT_EQ(zq_np_member_get(nullptr, 0, &m), 1);
  EXPECT_STREQ(m.name, "Host");
  EXPECT_EQ(m.is_host, 1) << "no host id known: seat 0 hosts";
  EXPECT_EQ(m.is_local, 0);
  EXPECT_EQ(m.bios_known, 1);
  EXPECT_EQ(m.can_scph1001, 1);
  EXPECT_EQ(m.prefer_openbios, 0);
  // As soon as the host's id is known it decides, and seat 0 loses the flag it had by default.
  std::strcpy(g_lc.host_player_id, "me");
  ASSERT_EQ(zq_np_member_get(nullptr, 0, &m), 1);
  EXPECT_EQ(m.is_host, 0);
  ASSERT_EQ(zq_np_member_get(nullptr, 1, &m), 1);
  EXPECT_EQ(m.slot, 1);
  EXPECT_EQ(m.is_host, 1);
  EXPECT_EQ(m.is_local, 1);
  // This member was added without a valid offer, so its BIOS flags are reported as unknown
  // although the member record holds values for them.
  EXPECT_EQ(m.bios_known, 0);
  EXPECT_EQ(zq_np_member_get(nullptr, 2, &m), 0);

  // LAN: the named seats, the own seat's flags refreshed from the offer.
  lobby_online_reset();
  TempCwd cwd;
  g_lnch_joined_lan = g_lnch_remote_lan = true;
  g_lnch_lan_my_slot = 1;
  ASSERT_TRUE(zq_np_write_lan_state(lan_state({"", "Bob", "Cy"}, false)));  // mirror: seat 0 empty
  ZqLanLobbyState mirror;
  ASSERT_TRUE(zq_np_read_lan_state(&mirror));
  mirror.names[0] = "Ann";
  // The helper writes a seat count of 2, so it is raised to bring the third name, in seat 2,
  // inside the lobby.
  mirror.slot_count = 3;
  ASSERT_TRUE(zq_np_write_lan_state(mirror));
  // A remote guest takes the BIOS flags of other seats from this table, not from the state file;
  // the checks below show how these four values are reported.
  g_lnch_lan_slot_bios[0] = {1, 0, 1, 1};
  ASSERT_EQ(zq_np_member_get(nullptr, 0, &m), 1);
  EXPECT_STREQ(m.name, "Ann");
  EXPECT_EQ(m.is_host, 1);
  EXPECT_EQ(m.ready, 1);
  EXPECT_EQ(m.latency_ms, -1);
  EXPECT_EQ(m.bios_known, 1);
  EXPECT_EQ(m.can_scph1001, 1);
  EXPECT_EQ(m.prefer_openbios, 0);
  ASSERT_EQ(zq_np_member_get(nullptr, 1, &m), 1);
  EXPECT_EQ(m.slot, 1);
  EXPECT_EQ(m.is_local, 1);
  ASSERT_EQ(zq_np_member_get(nullptr, 2, &m), 1);
  EXPECT_STREQ(m.name, "Cy");
  EXPECT_EQ(zq_np_member_get(nullptr, 3, &m), 0);
}

// ---- Getters and setters ----------------------------------------------------------------------

TEST_F(LobbyAdapter, getters_fall_back_to_the_module_values_without_valid_match_settings) {
  in_online_lobby(true);
  // No match settings are valid in this lobby, so each getter must return what its setter stored,
  // brought into range: delay 1 becomes 2, prediction 99 becomes 16 and force_turn 5 becomes 1.
  EXPECT_EQ(zq_np_input_delay_set(nullptr, 1), 0);
  EXPECT_EQ(zq_np_input_delay_get(nullptr), 2) << "clamped to 2..20";
  EXPECT_EQ(zq_np_input_prediction_set(nullptr, 99), 0);
  EXPECT_EQ(zq_np_input_prediction_get(nullptr), 16);
  zq_np_force_turn_set(nullptr, 5);
  EXPECT_EQ(zq_np_force_turn_get(nullptr), 1);
  zq_np_rollback_set(nullptr, 0);
  EXPECT_EQ(zq_np_rollback_get(nullptr), 0);
  // Each setter pushed the host's match settings to the server.
  const std::vector<std::string> texts = queued_texts();
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_NE(texts[0].find("\"op\":\"set_match_caps\""), std::string::npos) << texts[0];
  // The last message was caused by the rollback setter but also carries the prediction and
  // force_turn set before it, because each push sends the settings as a whole.
  EXPECT_NE(texts[3].find("\"input_prediction\":16"), std::string::npos) << texts[3];
  EXPECT_NE(texts[3].find("\"force_turn\":true"), std::string::npos) << texts[3];
  EXPECT_NE(texts[3].find("\"rollback\":false"), std::string::npos) << texts[3];
  // A guest's setters change only its own values.
  lobby_online_reset();
  in_online_lobby(false);
  zq_np_input_delay_set(nullptr, 12);
  EXPECT_TRUE(queued_texts().empty());
  EXPECT_EQ(zq_np_input_delay_get(nullptr), 12);
}

TEST_F(LobbyAdapter, digital_pads_forced_by_the_host_answer_multitap_analog_0_and_store_0) {
  ZqNpAdapterHostValues v;
  v.force_digital_pads = true;
  zq_np_adapter_set_host_values(v);
  in_online_lobby(false);
  g_lc.match_caps.valid = 1;
  g_lc.match_caps.multitap_analog = 1;
  // The host's force outranks even valid match settings that ask for analog pads. With those
  // settings invalidated below, it outranks the module's own value too.
  EXPECT_EQ(zq_np_multitap_analog_get(nullptr), 0);
  zq_np_multitap_analog_set(nullptr, 1);
  g_lc.match_caps.valid = 0;
  EXPECT_EQ(zq_np_multitap_analog_get(nullptr), 0);
  v.force_digital_pads = false;
  zq_np_adapter_set_host_values(v);
  // Lifting the force brings the answer back to 1, so forcing masks the value for readers without
  // leaving a 0 behind.
  EXPECT_EQ(zq_np_multitap_analog_get(nullptr), 1);
  zq_np_multitap_analog_set(nullptr, 0);
  EXPECT_EQ(zq_np_multitap_analog_get(nullptr), 0);
  // Without launcher settings to take an aspect ratio from, the match settings fall back to 4:3.
  PsxLobbyMatchCaps c = zq_np_adapter_match_caps(nullptr);
  EXPECT_EQ(c.multitap_analog, 0);
  EXPECT_EQ(c.aspect_num, 4);
  EXPECT_EQ(c.aspect_den, 3);
}

// ---- Settings kept in settings.toml ----------------------------------------------------------------

TEST_F(LobbyAdapter, lobby_url_and_player_name_are_kept_and_a_broken_file_is_never_overwritten) {
  TempCwd cwd;
  const std::filesystem::path path = cwd.dir() / "settings.toml";
  // The file starts with a key that these setters do not own, to show that saving updates the file
  // and does not replace it.
  lobby_test::write_text(path, "[video]\nvsync = \"adaptive\"\n");
  ZqNpAdapterHostValues v;
  v.settings_path = path.string();
  zq_np_adapter_set_host_values(v);
  zq_np_set_lobby_url(nullptr, "ws://10.0.0.1:9000/x");
  zq_np_set_player_name(nullptr, "Ann");
  zq_np_set_player_name(nullptr, "");  // "Player" online, nothing stored
  EXPECT_STREQ(zq_np_player_name(nullptr), "Player");
  EXPECT_STREQ(zq_np_default_url(nullptr), "ws://10.0.0.1:9000/x");
  // The file is loaded afresh, so these checks see what was really saved and not the values held
  // in memory. The empty name has changed the name used online, while "Ann" is still the one
  // stored.
  const TarvelV4::UserSettings s = TarvelV4::load_user_settings(path);
  EXPECT_TRUE(s.has_lobby_url);
  EXPECT_EQ(s.lobby_url, "ws://10.0.0.1:9000/x");
  EXPECT_EQ(s.player_name, "Ann");
  EXPECT_NE(lobby_test::read_text(path).find("adaptive"), std::string::npos) << "other keys kept";
  zq_np_set_lobby_url(nullptr, nullptr);
  EXPECT_EQ(TarvelV4::load_user_settings(path).lobby_url, psx_lobby_default_url()) << "empty stores the default";

  // The table header lacks its closing bracket, so the file cannot be parsed. Saving over it would
  // lose whatever the user had written, which is why it must stay the same byte for byte.
  const std::string broken = "[netplay\nplayer_name = \"x\"\n";
  lobby_test::write_text(path, broken);
  zq_np_set_lobby_url(nullptr, "ws://10.0.0.2:9000");
  zq_np_set_player_name(nullptr, "Bob");
  EXPECT_EQ(lobby_test::read_text(path), broken);
  EXPECT_STREQ(zq_np_default_url(nullptr), "ws://10.0.0.2:9000") << "the value still applies to this run";
}

// ---- The pump's automatic ready -------------------------------------------------------------------

TEST_F(LobbyAdapter, the_pump_keeps_the_local_player_of_an_online_lobby_ready) {
  in_online_lobby(false);
  // No reply ever arrives in this setup, so the local player stays unready on the client's side
  // and each pump queues a new request.
  for (int i = 0; i < 3; i++) zq_np_pump(nullptr);
  int readies = 0;
  for (const std::string& t : queued_texts()) readies += t.find("\"op\":\"set_ready\",\"ready\":true") != std::string::npos;
  EXPECT_EQ(readies, 3) << "not marked ready by the server: every pump asks";
  // Marked ready with the remembered offer: nothing more is sent.
  g_lc.local_ready = 1;
  // The three earlier requests are still queued, so the size is compared and not emptiness.
  const size_t before = queued_texts().size();
  zq_np_pump(nullptr);
  zq_np_pump(nullptr);
  EXPECT_EQ(queued_texts().size(), before);
  // No online lobby, or a LAN lobby: nothing.
  lobby_online_reset();
  zq_np_pump(nullptr);
  EXPECT_TRUE(queued_texts().empty());
}

// ---- External address ------------------------------------------------------------------------------

TEST_F(LobbyAdapter, external_reply_gives_the_first_dotted_ipv4_address_of_its_body) {
  struct Row {
    const char* reply;
    const char* address;
  };
  // An address needs exactly four parts, each present and at most 255. Five parts are refused
  // outright: "10.0.0.1.5" does not yield 10.0.0.1. A reply with no header is searched as a whole,
  // but one whose header never ends gives nothing.
  const Row rows[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 13\r\n\r\n\n203.0.113.9\n", "203.0.113.9"},
      {"HTTP/1.1 200 OK\r\n\r\n198.51.100.7", "198.51.100.7"},
      {"203.0.113.1", "203.0.113.1"},                      // no header at all
      {"HTTP/1.1 200 OK\r\nServer: x\r\n", ""},            // cut after the status line: "1.1" is no address
      {"HTTP/1.1 200 OK\r\n\r\nno address here", ""},
      {"HTTP/1.1 200 OK\r\n\r\n1.2.3", ""},
      {"HTTP/1.1 200 OK\r\n\r\n1.2.3.256", ""},
      {"HTTP/1.1 200 OK\r\n\r\n1..2.3", ""},
      {"HTTP/1.1 200 OK\r\n\r\n10.0.0.1.5", ""},
      {"", ""},
  };
  for (const Row& r : rows) EXPECT_EQ(zq_np_external_reply_address(r.reply), r.address) << r.reply;
  char out[64] = "x";
  // A missing buffer and a buffer of size 0 are both reported as failure.
  EXPECT_EQ(zq_np_external_ip(nullptr, nullptr, 64), 0);
  EXPECT_EQ(zq_np_external_ip(nullptr, out, 0), 0);
  // Names under .invalid are reserved and never resolve, so this fails without reaching any
  // service.
  zq_np_set_ip_echo_host("name.invalid");
  EXPECT_EQ(zq_np_external_ip(nullptr, out, sizeof out), 0) << "unresolvable";
  zq_np_set_ip_echo_host(nullptr);
  EXPECT_STREQ(zq_np_ip_echo_host(), "api.ipify.org");
  // The variable names the default; a host set by the program still wins.
  setenv("PSX_NET_IP_ECHO_HOST", "echo.example", 1);
  // The change shows up at once, so the variable is consulted on each call and not remembered from
  // the first. The order is the host set by the program, then the variable, then the built-in
  // name.
  EXPECT_STREQ(zq_np_ip_echo_host(), "echo.example");
  zq_np_set_ip_echo_host("127.0.0.1");
  EXPECT_STREQ(zq_np_ip_echo_host(), "127.0.0.1");
  // An empty host counts as none set, just like null, and uncovers the variable again.
  zq_np_set_ip_echo_host("");
  EXPECT_STREQ(zq_np_ip_echo_host(), "echo.example");
  // The environment is shared by the whole process, so the variable is removed before other tests
  // can see it.
  unsetenv("PSX_NET_IP_ECHO_HOST");
  EXPECT_STREQ(zq_np_ip_echo_host(), "api.ipify.org");
}

TEST_F(LobbyAdapter, local_addresses_leave_out_loopback_and_answer_unavailable_without_any) {
  char ip[64] = "";
  EXPECT_EQ(zq_np_local_ip(nullptr, nullptr, 64), 0);
  // The result depends on the machine, which may have no address besides loopback. Both outcomes
  // are accepted, but the two calls must agree with each other.
  const int have = zq_np_local_ip(nullptr, ip, sizeof ip);
  RecompLauncherCNetplayLocalAddress a;
  // Filled with a pattern so that an untouched record can be told from one that was cleared on
  // failure.
  std::memset(&a, 0x55, sizeof a);
  EXPECT_EQ(zq_np_local_address_get(nullptr, 0, &a), have);
  if (have) {
    EXPECT_STREQ(a.address, ip);
    EXPECT_STRNE(ip, "127.0.0.1");
  } else {
    EXPECT_STREQ(ip, "Unavailable");
    EXPECT_STREQ(a.address, "") << "zeroed";
  }
  EXPECT_EQ(zq_np_local_address_get(nullptr, -1, &a), 0);
  EXPECT_EQ(zq_np_local_address_get(nullptr, 1000, &a), 0);
}

// The rows that need fixed ports (80, 7777..7779): run by the child program
// in a network namespace of its own.
TEST(LobbyAdapterNet, fixed_port_rows_run_in_a_namespace_of_their_own) {
  vor_netns::Namespaces ns(1);
  // An assertion and not a skip: where namespaces cannot be created this test fails, so the
  // fixed-port rows are not silently left out.
  ASSERT_TRUE(ns.usable()) << ns.why();
  lobby_test::TempCwd cwd;
  const std::string out = (cwd.dir() / "child.out").string();
  std::string err;
  PlatProcess* child = ns.spawn(0, LOBBY_ADAPTER_CHILD_EXE, {}, {}, out, &err);
  ASSERT_NE(child, nullptr) << err;
  int code = -1;
  // The wait must report that the child exited within two minutes; its exit code is checked
  // separately, after its output has been read for the failure message.
  EXPECT_EQ(plat_process_wait(child, 120000, &code), 1);
  plat_process_close(child);
  const std::string text = lobby_test::read_text(out);
  EXPECT_EQ(code, 0) << text;
  // An exit code of 0 would also come from a run that selected no tests, so the number passed is
  // checked too. It must be changed together with the number of tests in the child program.
  EXPECT_NE(text.find("[  PASSED  ] 3 tests."), std::string::npos) << text;
}

}  // namespace
