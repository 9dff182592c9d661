// The lobby tests' child program: the parts the tests run in a process of
// their own, most inside a network namespace of the fixture in
// tests/support/netns.h (the lobby port is fixed, beacons are broadcast, and
// a host needs a second address to tell guests apart). The parent test
// (lobby_net_test, lobby_test) picks a part with --gtest_filter and reads
// the exit code; LOBBY_WORK names the folder the processes share.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "lobby_test_support.h"
#include "platform/platform.h"
#include "psx-runtime/lobby/lobby_internal.h"

using namespace lobby_test;

namespace {

fs::path work() {
  const char* w = std::getenv("LOBBY_WORK");
  return w && w[0] ? fs::path(w) : fs::current_path();
}

// A file another process waits for, in place at once.
void signal(const std::string& name, const std::string& text = "") {
  write_text(work() / (name + ".part"), text);
  fs::rename(work() / (name + ".part"), work() / name);
}
bool signalled(const std::string& name) { return fs::exists(work() / name); }

// Runs pump every 5 ms until done or the time runs out.
bool wait_until(const std::function<bool()>& done, uint32_t ms, const std::function<void()>& pump = {}) {
  const uint64_t t0 = plat_mono_ms();
  while (plat_mono_ms() - t0 < ms) {
    if (pump) pump();
    if (done()) return true;
    plat_sleep_ms(5);
  }
  return done();
}

// A UDP socket bound to one loopback address, speaking to the lobby port.
class Peer {
 public:
  explicit Peer(const char* ip, int port = 0) {
    uint32_t a = 0;
    plat_sock_parse_ipv4(ip, &a);
    sock_ = plat_sock_udp_open();
    plat_sock_set_nonblocking(sock_);
    const PlatSockAddr4 at = lan_addr(a, port);
    bound_ = plat_sock_bind(sock_, &at) == 0;
    plat_sock_local_addr(sock_, &self_);
  }
  ~Peer() { plat_sock_close(sock_); }
  bool bound() const { return bound_; }
  const PlatSockAddr4& self() const { return self_; }

  void send_to(std::string_view d, const PlatSockAddr4& to) const { plat_sock_sendto(sock_, d.data(), d.size(), &to); }
  void send(std::string_view d) const { send_to(d, host()); }

  struct Datagram {
    std::string text;
    PlatSockAddr4 from;
  };
  // Every datagram waiting (after a short wait for the first), with its sender.
  std::vector<Datagram> take_from(int wait_ms = 30) const {
    std::vector<Datagram> out;
    if (plat_sock_poll_readable(sock_, wait_ms) != 1) return out;
    std::vector<char> buf(70000);
    PlatSockAddr4 from{};
    for (int n; (n = plat_sock_recvfrom(sock_, buf.data(), buf.size(), &from, nullptr)) >= 0;)
      out.push_back({std::string(buf.data(), (size_t)n), from});
    return out;
  }
  std::vector<std::string> take(int wait_ms = 30) const {
    std::vector<std::string> out;
    for (Datagram& d : take_from(wait_ms)) out.push_back(std::move(d.text));
    return out;
  }

  static PlatSockAddr4 host() {
    PlatSockAddr4 a{};
    lan_endpoint_addr("127.0.0.1:7777", &a);
    return a;
  }

 private:
  PlatSocket sock_ = PLAT_SOCKET_INVALID;
  PlatSockAddr4 self_{};
  bool bound_ = false;
};

std::string join3(const std::string& id, const std::string& name, const std::string& rest) {
  return "VESK3 JOIN\n" + id + "\n" + name + "\n" + rest;
}

// The replies of the host to one datagram.
std::vector<std::string> host_replies(const Peer& peer, std::string_view d) {
  peer.send(d);
  zq_np_lan_host_service();
  return peer.take();
}

// The replies as their first lines (an ERR with its reason), one ";" each.
std::string summary(const std::vector<std::string>& replies) {
  std::string out;
  for (const std::string& r : replies) {
    const size_t lf = r.find('\n');
    out += r.substr(0, lf);
    if (r.rfind("VESK1 ERR\n", 0) == 0) out += ":" + r.substr(10, r.find('\n', 10) - 10);
    out += ";";
  }
  return out;
}

constexpr const char* kRoster = "VESK3 UPDATE;VESK4 UPDATE;";

class Child : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_all();
    FakeBios::install(cwd.dir());
  }
  void TearDown() override { reset_all(); }

  TempCwd cwd;
};

// ---- State file reader ---------------------------------------------------------

TEST_F(Child, state_file_reader) {
  fs::current_path(work());
  signal("reader.ready");
  int reads = 0;
  for (bool last = false; !last; reads++) {
    last = signalled("reader.stop");
    ZqLanLobbyState s;
    ASSERT_TRUE(zq_np_read_lan_state(&s)) << "read " << reads;
    ASSERT_EQ(s.lobby_name.rfind("Lobby ", 0), 0u) << s.lobby_name;
    const int i = std::atoi(s.lobby_name.c_str() + 6);
    ASSERT_EQ(s.names[0], "Host " + std::to_string(i));
    ASSERT_EQ(s.names[1], "Guest " + std::to_string(i));
    ASSERT_EQ(s.ids[1], std::string(200, (char)('a' + i % 26)));
  }
  std::printf("reads %d\n", reads);
  EXPECT_GT(reads, 1);
}

// ---- Host receiver ---------------------------------------------------------------

TEST_F(Child, host_receiver) {
  fake_online::state().display_name = "Host";
  {
    Peer holder("0.0.0.0", 7778);
    ASSERT_TRUE(holder.bound());
    char taken[96] = "127.0.0.1:7778";
    EXPECT_EQ(zq_np_lan_create("Room", taken, sizeof taken, ""), -4);
    EXPECT_FALSE(g_lnch_hosting_lan);
    EXPECT_FALSE(fs::exists(cwd.file()));
  }
  char endpoint[96] = "127.0.0.1:7777";
  ASSERT_EQ(zq_np_lan_create("Room", endpoint, sizeof endpoint, "pw"), 0);
  EXPECT_STREQ(endpoint, "127.0.0.1:7777");
  EXPECT_TRUE(g_lnch_hosting_lan);
  const std::string host_id = read_state().ids[0];
  EXPECT_EQ(host_id, zq_np_lan_local_player_id());
  EXPECT_EQ(read_state().names[0], "Host");

  Peer ann("127.0.0.1"), other("127.0.0.2");
  ASSERT_TRUE(ann.bound() && other.bound());

  // Probes: only the first 10 bytes are compared.
  EXPECT_EQ(host_replies(ann, "VESK1 PING"), std::vector<std::string>{"VESK1 PONG\n"});
  EXPECT_EQ(host_replies(ann, "VESK1 PINGextra"), std::vector<std::string>{"VESK1 PONG\n"});
  EXPECT_TRUE(host_replies(ann, "VESK1 PIN").empty());
  const std::vector<std::string> beacon = host_replies(ann, "VESK1 BROWSE\n");
  ASSERT_EQ(beacon.size(), 1u);
  EXPECT_EQ(beacon[0], "VESK1 BEACON\nRoom\nDemo\n127.0.0.1:7777\n1\n2\n1\n1\n2\n4\n1\n");

  EXPECT_EQ(summary(host_replies(ann, join3("ann", "Player", "bad\n"))), "VESK1 ERR:bad_password;");
  // A password without its line feed: the rest of the datagram, unknown flags.
  EXPECT_EQ(summary(host_replies(ann, join3("ann", "Player", "pw"))), kRoster);
  ZqLanLobbyState s = read_state();
  EXPECT_EQ(s.names[1], "Player");
  EXPECT_EQ(s.ids[1], "ann");
  EXPECT_EQ(g_lnch_lan_slot_bios[1].known, 0);
  const std::string seated = read_text(cwd.file());

  // Ann's id from another address, the host's id, a third guest: full, and
  // nothing changes.
  EXPECT_EQ(summary(host_replies(other, join3("ann", "Mallory", "pw\nopenbios\n1\n0\n"))), "VESK1 ERR:full;");
  EXPECT_EQ(summary(host_replies(other, join3(host_id, "Mallory", "pw\n"))), "VESK1 ERR:full;");
  EXPECT_EQ(summary(host_replies(other, join3("carl", "Carl", "pw\n"))), "VESK1 ERR:full;");
  EXPECT_EQ(read_text(cwd.file()), seated);
  EXPECT_TRUE(lan_same_addr_port(g_lnch_lan_peers[1], ann.self()));
  EXPECT_TRUE(ann.take(0).empty());

  // Ann from a new port of her address (a reopened socket): accepted, with
  // her offer (both numbers 0: she can run OpenBIOS).
  Peer ann2("127.0.0.1");
  EXPECT_EQ(summary(host_replies(ann2, join3("ann", "Player", "pw\nopenbios\n0\n0\n"))), kRoster);
  EXPECT_TRUE(lan_same_addr_port(g_lnch_lan_peers[1], ann2.self()));
  EXPECT_EQ(g_lnch_lan_slot_bios[1].known, 1);
  EXPECT_EQ(g_lnch_lan_slot_bios[1].prefer_openbios, 1);
  EXPECT_EQ(g_lnch_lan_slot_bios[1].can_openbios, 1);
  EXPECT_EQ(g_lnch_lan_slot_bios[1].can_scph1001, 0);

  // Start, then Ann's unchanged pulses keep the match started; a changed
  // offer re-opens it.
  ASSERT_EQ(zq_np_lan_start(nullptr), 0);
  EXPECT_EQ(summary(ann2.take()), "VESK3 UPDATE;VESK4 UPDATE;VESK1 START;");
  for (int pulse = 0; pulse < 3; pulse++) {
    EXPECT_EQ(summary(host_replies(ann2, join3("ann", "Player", "pw\nopenbios\n0\n0\n"))), kRoster);
    EXPECT_TRUE(read_state().started) << "pulse " << pulse;
  }
  EXPECT_EQ(summary(host_replies(ann2, join3("ann", "Player", "pw\nscph1001\n1\n1\n"))), kRoster);
  EXPECT_FALSE(read_state().started);

  // Datagrams that are not the host's to act on, or no message at all.
  const std::string before = read_text(cwd.file());
  const std::vector<std::string> hostile = {
      std::string(65507, 'V'),
      "VESK3 JOIN\nzed\n" + std::string(65000, 'n'),
      "VESK3 JOIN\n" + std::string(65000, 'i') + "\nZed\npw\n",
      std::string("VESK1 PI\0NG", 11),
      std::string("VESK3 JOIN\nzed\0\nZed\npw\n", 24),
      "VESK3 UPDATE\n2\n0\n1\n9\nx\nEve\ny\nEve\n",
      "VESK4 UPDATE\n2\n0\n1\n9\n",
      "VESK1 START\n9\n",
      "VESK1 KICK\n",
      "VESK1 ERR\nfull\n",
      "VESK3 LEAVE\nann\n",  // forged: Ann's seat has her address
      "VESK1 LEAVE\nPlayer\n",
      "VESK1 LEAVE\n",
  };
  for (const std::string& d : hostile) {
    EXPECT_EQ(summary(host_replies(other, d)), "") << d.substr(0, 40);
    EXPECT_EQ(read_text(cwd.file()), before) << d.substr(0, 40);
  }
  EXPECT_TRUE(g_lnch_lan_peer_ok[1]);

  // Ann leaves from her own address: freed, and no roster for her.
  EXPECT_EQ(summary(host_replies(ann2, "VESK3 LEAVE\nann\n")), "");
  EXPECT_TRUE(read_state().names[1].empty());
  EXPECT_FALSE(g_lnch_lan_peer_ok[1]);

  // Four seats: an older guest's JOIN, an empty LEAVE frees the lowest guest.
  s = read_state();
  s.slot_count = 4;
  ASSERT_TRUE(zq_np_write_lan_state(s));
  Peer old_guest("127.0.0.3"), dan("127.0.0.4");
  EXPECT_EQ(summary(host_replies(dan, join3("dan", "Dan", "pw\n"))), kRoster);
  EXPECT_EQ(summary(host_replies(old_guest, "VESK1 JOIN\nOld\npw\n")), kRoster);
  EXPECT_EQ(summary(dan.take()), kRoster);
  s = read_state();
  EXPECT_EQ(s.names[1], "Dan");
  EXPECT_EQ(s.names[2], "Old");
  char old_id[32];
  std::snprintf(old_id, sizeof old_id, "vesk1-7f000003-%04x",
                (unsigned)((reinterpret_cast<const uint8_t*>(&old_guest.self().port_be)[0] << 8) |
                           reinterpret_cast<const uint8_t*>(&old_guest.self().port_be)[1]));
  EXPECT_EQ(s.ids[2], old_id);
  EXPECT_EQ(summary(host_replies(old_guest, "VESK1 LEAVE\n")), "") << "the lowest guest seat is Dan's";
  EXPECT_EQ(read_state().names[1], "Dan");
  EXPECT_EQ(summary(host_replies(dan, "VESK1 LEAVE\n")), "");
  EXPECT_TRUE(read_state().names[1].empty());
  EXPECT_EQ(summary(old_guest.take()), kRoster);
  EXPECT_EQ(summary(host_replies(old_guest, "VESK1 LEAVE\nOld\n")), "");
  EXPECT_TRUE(read_state().names[2].empty());

  // Kick and the host leaving send KICK to the seat's address.
  EXPECT_EQ(summary(host_replies(dan, join3("dan", "Dan", "pw\n"))), kRoster);
  ASSERT_EQ(zq_np_lan_kick(1), 0);
  EXPECT_EQ(summary(dan.take()), "VESK1 KICK;");
  EXPECT_EQ(summary(host_replies(dan, join3("dan", "Dan", "pw\n"))), kRoster);
  EXPECT_EQ(zq_np_lan_leave(), 0);
  EXPECT_EQ(summary(dan.take()), "VESK1 KICK;");
  EXPECT_FALSE(fs::exists(cwd.file()));
  EXPECT_FALSE(g_lnch_hosting_lan);
}

// ---- Guest receiver ----------------------------------------------------------------

// A fake host on 127.0.0.1:7777 for one join: PONG to the probe, then the
// answer to the JOIN (made from the guest's player id).
using JoinAnswer = std::function<std::vector<std::string>(const std::string& player_id)>;

void serve_join(const Peer& host, const JoinAnswer& answer, bool pong, const std::atomic<bool>& stop) {
  while (!stop) {
    for (const Peer::Datagram& d : host.take_from(20)) {
      if (d.text.rfind("VESK1 PING", 0) == 0 && pong) host.send_to(kLanPong, d.from);
      LanJoin join;
      if (d.text.rfind("VESK3 JOIN\n", 0) == 0 && lan_parse_join3(d.text, &join)) {
        for (const std::string& reply : answer(join.player_id)) host.send_to(reply, d.from);
        return;
      }
    }
  }
}

std::string roster3(const std::vector<std::pair<std::string, std::string>>& seats, int started = 0) {
  std::string out = "VESK3 UPDATE\n" + std::to_string(seats.size()) + "\n0\n" + std::to_string(started) + "\n5\n";
  for (const auto& [id, name] : seats) out += id + "\n" + name + "\n";
  return out;
}

int join_with(const Peer& host, const JoinAnswer& answer, const char* password = "pw", bool pong = true) {
  std::atomic<bool> stop{false};
  std::thread server([&] { serve_join(host, answer, pong, stop); });
  const int result = zq_np_lan_join("127.0.0.1:7777", password);
  stop = true;
  server.join();
  return result;
}

TEST_F(Child, guest_receiver) {
  Peer host("127.0.0.1", 7777), stranger("127.0.0.2", 7777), same_address("127.0.0.1");
  ASSERT_TRUE(host.bound() && stranger.bound());
  const JoinAnswer seat_me = [](const std::string& id) {
    return std::vector<std::string>{roster3({{"hid", "H"}, {id, "Player"}}),
                                    "VESK4 UPDATE\n2\n0\n0\n5\nhid\nH\n1\n0\n1\n1\n" + id + "\nPlayer\n0\n1\n1\n0\n"};
  };

  // Answers that refuse, and none at all.
  const struct {
    const char* what;
    JoinAnswer answer;
    bool pong;
    int result;
  } refusals[] = {
      {"wrong password", [](const std::string&) { return std::vector<std::string>{kLanErrBadPassword}; }, true, -2},
      {"full", [](const std::string&) { return std::vector<std::string>{kLanErrFull}; }, true, -1},
      {"a roster without this player", [](const std::string&) { return std::vector<std::string>{roster3({{"hid", "H"}, {"x", "X"}})}; }, true, -1},
      {"no PONG", [](const std::string&) { return std::vector<std::string>{}; }, false, -3},
      {"no answer to the JOIN", [](const std::string&) { return std::vector<std::string>{}; }, true, -3},
  };
  for (const auto& row : refusals) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(join_with(host, row.answer, "pw", row.pong), row.result);
    EXPECT_FALSE(g_lnch_joined_lan || g_lnch_remote_lan);
    EXPECT_EQ(g_lnch_lan_udp, PLAT_SOCKET_INVALID);
    EXPECT_TRUE(g_lnch_lan_endpoint.empty());
    host.take(0);
  }
  EXPECT_EQ(zq_np_lan_join("", ""), -1);
  EXPECT_EQ(zq_np_lan_join("lobby.example:7777", ""), -3);

  // A legacy host's VESK1 UPDATE seats the guest whose name it carries.
  EXPECT_EQ(join_with(host, [](const std::string&) { return std::vector<std::string>{"VESK1 UPDATE\nH\nPlayer\n0\n0\n"}; }), 0);
  EXPECT_EQ(g_lnch_lan_my_slot, 1);
  zq_np_lan_leave();
  host.take();

  ASSERT_EQ(join_with(host, seat_me), 0);
  EXPECT_TRUE(g_lnch_joined_lan && g_lnch_remote_lan);
  EXPECT_EQ(g_lnch_lan_my_slot, 1);
  ZqLanLobbyState m = read_state();
  EXPECT_EQ(m.lobby_name, "Direct");
  EXPECT_EQ(m.game_name, "Demo");
  EXPECT_EQ(m.host_endpoint, "127.0.0.1:7777");
  EXPECT_EQ(m.password, "pw");
  EXPECT_EQ(m.names[0], "H");
  zq_np_lan_guest_service();  // the VESK4 UPDATE still queued
  EXPECT_EQ(g_lnch_lan_slot_bios[0].can_scph1001, 1);
  EXPECT_EQ(g_lnch_lan_slot_bios[1].known, 1) << "the own seat from the local offer";
  PlatSockAddr4 me{};
  ASSERT_TRUE(plat_sock_local_addr(g_lnch_lan_udp, &me) == 0);
  me.addr_be = Peer::host().addr_be;
  auto to_guest = [&](const Peer& from, const std::string& d) {
    from.send_to(d, me);
    zq_np_lan_guest_service();
  };

  // Only datagrams from the host's address and port count.
  const std::string mirror_before = lan_state_file_text(read_state());
  for (const Peer* from : {&stranger, &same_address}) {
    to_guest(*from, kLanKick);
    to_guest(*from, "VESK1 START\n9\n2\n4\n1\nscph1001\n");
    to_guest(*from, roster3({{"hid", "H"}, {"other", "Eve"}}));
    to_guest(*from, "VESK1 ERR\nfull\n");
  }
  EXPECT_TRUE(g_lnch_joined_lan);
  EXPECT_EQ(lan_state_file_text(read_state()), mirror_before);
  EXPECT_STREQ(zq_np_session_bios_token(), "");

  // A VESK4 UPDATE cut in its third seat: every seat's flags unknown, the
  // roster as it was.
  const std::string me_id = zq_np_lan_local_player_id();
  to_guest(host, "VESK4 UPDATE\n4\n0\n0\n5\nhid\nH\n1\n0\n1\n1\n" + me_id + "\nPlayer\n1\n1\n1\n0\nz\nZ\n1\n");
  for (int i = 0; i < kZqLanMaxSeats; i++) EXPECT_EQ(g_lnch_lan_slot_bios[i].known, 0) << i;
  EXPECT_EQ(lan_state_file_text(read_state()), mirror_before);
  to_guest(host, "VESK4 UPDATE\n4\n0\n0\n6\nhid\nH\n1\n0\n1\n1\nq\nQ\n0\n0\n0\n0\n" + me_id +
                     "\nPlayer\n0\n0\n0\n0\n\n\n0\n0\n0\n0\n");
  EXPECT_EQ(g_lnch_lan_my_slot, 2);
  EXPECT_EQ(read_state().slot_count, 4);
  EXPECT_EQ(read_state().session_id, 6u);
  EXPECT_EQ(g_lnch_lan_slot_bios[2].known, 1);

  // START: without the session line feed only the session; with it the
  // match values and the token ("openbios" when absent).
  zq_np_set_session_bios_token("scph1001");
  to_guest(host, "VESK1 START\n7");
  EXPECT_TRUE(read_state().started);
  EXPECT_EQ(read_state().session_id, 7u);
  EXPECT_STREQ(zq_np_session_bios_token(), "scph1001");
  to_guest(host, "VESK1 START\n8\n");
  EXPECT_EQ(read_state().session_id, 8u);
  EXPECT_STREQ(zq_np_session_bios_token(), "openbios");
  to_guest(host, "VESK1 START\n9\n5\n6\n0\nscph1001\n");
  EXPECT_EQ(read_state().session_id, 9u);
  EXPECT_EQ(g_lnch_lobby_input_delay, 5);
  EXPECT_EQ(g_lnch_lobby_input_prediction, 6);
  EXPECT_EQ(g_lnch_rollback, 0);
  EXPECT_STREQ(zq_np_session_bios_token(), "scph1001");

  // The pulse: a JOIN with the mirror's password and the offer every 400 ms.
  host.take(0);
  g_lnch_lan_join_pulse_ms = zq_np_lan_now_ms() - 400;
  zq_np_lan_guest_service();
  EXPECT_EQ(host.take(), std::vector<std::string>{"VESK3 JOIN\n" + me_id + "\nPlayer\npw\nopenbios\n1\n0\n"});
  zq_np_lan_guest_service();
  EXPECT_TRUE(host.take(0).empty());

  // A legacy roster keeps a named seat; one without this player drops it
  // (the mirror keeps the last roster).
  to_guest(host, "VESK2 UPDATE\n4\n0\n0\n6\nH\nQ\nPlayer\n");
  EXPECT_EQ(g_lnch_lan_my_slot, 2);
  to_guest(host, roster3({{"hid", "H"}, {"x", "Xavier"}}));
  EXPECT_FALSE(g_lnch_joined_lan || g_lnch_remote_lan);
  EXPECT_EQ(g_lnch_lan_my_slot, -1);
  EXPECT_EQ(g_lnch_lan_udp, PLAT_SOCKET_INVALID);
  EXPECT_EQ(g_lnch_remote_lan_state.names[1], "Xavier");

  // KICK and ERR from the host end the seat and reset the mirror.
  for (const char* end : {kLanKick, kLanErrFull}) {
    ASSERT_EQ(join_with(host, seat_me), 0);
    PlatSockAddr4 now_me{};
    ASSERT_EQ(plat_sock_local_addr(g_lnch_lan_udp, &now_me), 0);
    now_me.addr_be = Peer::host().addr_be;
    host.send_to(end, now_me);
    zq_np_lan_guest_service();
    EXPECT_FALSE(g_lnch_joined_lan);
    EXPECT_TRUE(g_lnch_remote_lan_state.names[0].empty());
    host.take(0);
  }

  // Leaving tells the host.
  ASSERT_EQ(join_with(host, seat_me), 0);
  host.take(0);
  fake_online::state().in_lobby = 1;
  const int leaves = fake_online::state().leaves;
  EXPECT_EQ(zq_np_lan_leave(), 0);
  EXPECT_EQ(host.take(), std::vector<std::string>{"VESK3 LEAVE\n" + me_id + "\n"});
  EXPECT_EQ(fake_online::state().leaves, leaves + 1);
  EXPECT_EQ(fake_online::state().in_lobby, 0);
  EXPECT_FALSE(g_lnch_joined_lan);
}

// ---- Browser -----------------------------------------------------------------------

TEST_F(Child, browser_latency_and_deadline) {
  zq_np_lan_set_clock(fake_clock);
  fake_now() = 1000;
  zq_np_lan_browse_start(400);
  ASSERT_NE(g_lan_browse_sock, PLAT_SOCKET_INVALID);
  zq_np_lan_browse_start(5000);  // one browse at a time
  EXPECT_EQ(g_lan_browse_deadline, 1400u);
  PlatSockAddr4 browser{};
  ASSERT_EQ(plat_sock_local_addr(g_lan_browse_sock, &browser), 0);
  browser.addr_be = Peer::host().addr_be;
  Peer lobby("127.0.0.1", 7790), short_lobby("127.0.0.2", 7791);

  lobby.send_to("VESK1 BEACON\nRoom\nDemo\n0.0.0.0:7790\n1\n2\n0\n3\n5\n7\n0\n", browser);
  fake_now() = 1150;
  zq_np_lan_browse_pump();
  ASSERT_EQ(g_lnch_lan_discovered_n, 1);
  const ZqLanDiscoveredLobby& e = g_lnch_lan_discovered[0];
  EXPECT_STREQ(e.endpoint, "127.0.0.1:7790");
  EXPECT_EQ(e.latency_ms, 150);
  EXPECT_EQ(e.last_seen_ms, 1150u);
  EXPECT_EQ(e.input_delay, 5);
  EXPECT_EQ(e.input_prediction, 7);
  EXPECT_EQ(e.rollback, 0);
  EXPECT_EQ(e.session_id, 3u);

  lobby.send_to("VESK1 BEACON\nRenamed\nDemo\n0.0.0.0:7790\n1\n2\n0\n3\n", browser);
  short_lobby.send_to("VESK1 BEACON\nShort\nDemo\n0.0.0.0:7791\n1\n2\n0\n1", browser);
  short_lobby.send_to("VESK1 BEACON", browser);
  short_lobby.send_to("VESK1 BEACONS\nX\nY\nz:1\n1\n2\n0\n1\n", browser);
  fake_now() = 1200;
  zq_np_lan_browse_pump();
  ASSERT_EQ(g_lnch_lan_discovered_n, 2);
  EXPECT_STREQ(g_lnch_lan_discovered[0].name, "Renamed");
  EXPECT_EQ(g_lnch_lan_discovered[0].latency_ms, 200);
  EXPECT_EQ(g_lnch_lan_discovered[0].input_delay, 2);
  EXPECT_STREQ(g_lnch_lan_discovered[1].endpoint, "127.0.0.2:7791");
  EXPECT_EQ(g_lnch_lan_discovered[1].input_prediction, 4);
  EXPECT_EQ(g_lnch_lan_discovered[1].rollback, 1);

  fake_now() = 1399;
  zq_np_lan_browse_pump();
  EXPECT_NE(g_lan_browse_sock, PLAT_SOCKET_INVALID);
  fake_now() = 1400;
  zq_np_lan_browse_pump();
  EXPECT_EQ(g_lan_browse_sock, PLAT_SOCKET_INVALID);
  EXPECT_EQ(g_lan_browse_t0, 0u);
  EXPECT_EQ(g_lnch_lan_discovered_n, 2);

  // The deadline across the wrap of the tick.
  fake_now() = 0xFFFFFF00u;
  zq_np_lan_browse_start(0x200);
  fake_now() = 0x50;
  zq_np_lan_browse_pump();
  EXPECT_NE(g_lan_browse_sock, PLAT_SOCKET_INVALID);
  fake_now() = 0x100;
  zq_np_lan_browse_pump();
  EXPECT_EQ(g_lan_browse_sock, PLAT_SOCKET_INVALID);
  EXPECT_EQ(g_lnch_lan_discovered_n, 0) << "seen more than 8 s before";

  // A host lists its own lobby with latency 0; the online list is asked for too.
  char endpoint[96] = "127.0.0.1:7777";
  ASSERT_EQ(zq_np_lan_create("Mine", endpoint, sizeof endpoint, ""), 0);
  zq_np_lan_request_list();
  EXPECT_EQ(fake_online::state().list_requests, 1);
  EXPECT_EQ(g_lnch_lan_latency_ms, 1);
  ASSERT_EQ(g_lnch_lan_discovered_n, 1);
  EXPECT_STREQ(g_lnch_lan_discovered[0].endpoint, "127.0.0.1:7777");
  EXPECT_STREQ(g_lnch_lan_discovered[0].name, "Mine");
  EXPECT_EQ(g_lnch_lan_discovered[0].latency_ms, 0);
}

// ---- Two machines --------------------------------------------------------------------

constexpr uint32_t kStepMs = 10000;

// This process as one machine: its own folder, BIOS files that can run (and
// prefer) SCPH-1001, and its player's name.
void enter_machine(const char* folder, const char* player) {
  const fs::path mine = work() / folder;
  fs::create_directories(mine);
  fs::current_path(mine);
  FakeBios::install(mine);
  write_text(mine / "SCPH1001.BIN", "RETAIL");
  write_text(mine / "bios.cfg", (mine / "SCPH1001.BIN").string() + "\n");
  fake_online::state().display_name = player;
}

TEST_F(Child, pair_host) {
  enter_machine("a", "Alice");
  g_lnch_lobby_input_delay = 5;
  g_lnch_lobby_input_prediction = 7;
  g_lnch_rollback = 1;
  char endpoint[96];
  std::snprintf(endpoint, sizeof endpoint, "%s:7777", std::getenv("LOBBY_HOST_ADDR"));
  ASSERT_EQ(zq_np_lan_create("Pair Room", endpoint, sizeof endpoint, "pw"), 0);
  signal("hosting");
  std::vector<std::string> handled;
  auto command = [&](const std::string& name) {
    if (!signalled("cmd_" + name) || std::find(handled.begin(), handled.end(), name) != handled.end()) return false;
    handled.push_back(name);
    return true;
  };
  const bool done = wait_until([&] { return signalled("done"); }, 60000, [&] {
    zq_np_lan_host_service();
    if (command("roster")) signal("roster_a", lan_state_file_text(read_state()));
    if (command("kick")) {
      EXPECT_EQ(zq_np_lan_kick(1), 0);
      signal("kicked");
    }
    if (command("start")) {
      g_lnch_lobby_input_delay = 9;  // changed after the join: START carries it
      EXPECT_EQ(zq_np_lan_start(nullptr), 0);
      signal("started", std::to_string(read_state().session_id) + " " + zq_np_session_bios_token());
    }
    if (command("check")) signal("host_started", read_state().started ? "1" : "0");
  });
  EXPECT_TRUE(done);
  EXPECT_EQ(zq_np_lan_leave(), 0);
}

TEST_F(Child, pair_guest) {
  enter_machine("b", "Bob");
  const std::string host = std::string(std::getenv("LOBBY_HOST_ADDR")) + ":7777";
  ASSERT_TRUE(wait_until([] { return signalled("hosting"); }, kStepMs));
  struct Done {
    ~Done() { signal("done"); }
  } done_on_exit;

  // Browse: the host answers the BROWSE broadcast with its beacon.
  zq_np_lan_request_list();
  ASSERT_TRUE(wait_until([] { return g_lan_browse_sock == PLAT_SOCKET_INVALID; }, kStepMs, zq_np_lan_browse_pump));
  const ZqLanDiscoveredLobby* listed = nullptr;
  for (int i = 0; i < zq_np_lan_discovered_count(); i++)
    if (host == zq_np_lan_discovered_get(i)->endpoint) listed = zq_np_lan_discovered_get(i);
  ASSERT_NE(listed, nullptr);
  EXPECT_STREQ(listed->name, "Pair Room");
  EXPECT_GE(listed->latency_ms, 0);
  EXPECT_LE(listed->latency_ms, 300);
  EXPECT_EQ(listed->input_delay, 5);
  EXPECT_EQ(listed->input_prediction, 7);
  EXPECT_EQ(listed->rollback, 1);
  EXPECT_EQ(listed->has_password, 1);
  EXPECT_EQ(listed->players, 1);

  EXPECT_EQ(zq_np_lan_join(host.c_str(), "wrong"), -2);
  ASSERT_EQ(zq_np_lan_join(host.c_str(), "pw"), 0);
  EXPECT_EQ(g_lnch_lobby_input_delay, 5);
  EXPECT_EQ(g_lnch_lan_my_slot, 1);

  // Both hold the same roster.
  signal("cmd_roster");
  ASSERT_TRUE(wait_until([] { return signalled("roster_a"); }, kStepMs, zq_np_lan_guest_service));
  zq_np_lan_guest_service();
  ZqLanLobbyState mirror = read_state();
  ZqLanLobbyState theirs = lan_parse_state_file(read_text(work() / "roster_a"));
  EXPECT_EQ(mirror.slot_count, theirs.slot_count);
  EXPECT_EQ(mirror.host_slot, theirs.host_slot);
  EXPECT_EQ(mirror.session_id, theirs.session_id);
  for (int i = 0; i < kZqLanMaxSeats; i++) {
    EXPECT_EQ(mirror.names[i], theirs.names[i]) << i;
    EXPECT_EQ(mirror.ids[i], theirs.ids[i]) << i;
  }
  EXPECT_EQ(mirror.names[0], "Alice");
  EXPECT_EQ(mirror.names[1], "Bob");
  EXPECT_EQ(g_lnch_lan_slot_bios[0].known, 1) << "the host's flags came with the roster";

  // Kicked, then back.
  signal("cmd_kick");
  EXPECT_TRUE(wait_until([] { return !g_lnch_joined_lan; }, kStepMs, zq_np_lan_guest_service));
  ASSERT_EQ(zq_np_lan_join(host.c_str(), "pw"), 0);

  // Start: the session id, the match values and the settled token.
  signal("cmd_start");
  ASSERT_TRUE(wait_until([] { return g_lnch_remote_lan_state.started && zq_np_session_bios_token()[0]; }, kStepMs,
                         zq_np_lan_guest_service));
  ASSERT_TRUE(wait_until([] { return signalled("started"); }, kStepMs, zq_np_lan_guest_service));
  const std::string started = read_text(work() / "started");
  EXPECT_EQ(started, std::to_string(read_state().session_id) + " scph1001");
  EXPECT_STREQ(zq_np_session_bios_token(), "scph1001");
  EXPECT_EQ(g_lnch_lobby_input_delay, 9);
  EXPECT_EQ(g_lnch_lobby_input_prediction, 7);
  EXPECT_EQ(g_lnch_rollback, 1);

  // The guest keeps pulsing; the match stays started on both sides.
  const uint64_t t0 = plat_mono_ms();
  wait_until([&] { return plat_mono_ms() - t0 >= 1500; }, 3000, zq_np_lan_guest_service);
  EXPECT_TRUE(read_state().started);
  EXPECT_TRUE(g_lnch_joined_lan);
  signal("cmd_check");
  ASSERT_TRUE(wait_until([] { return signalled("host_started"); }, kStepMs, zq_np_lan_guest_service));
  EXPECT_EQ(read_text(work() / "host_started"), "1");
  EXPECT_EQ(zq_np_lan_leave(), 0);
}

// ---- Same machine ---------------------------------------------------------------------

TEST_F(Child, file_host) {
  enter_machine(".", "Alice");
  char endpoint[96] = "127.0.0.1:7777";
  ASSERT_EQ(zq_np_lan_create("Same", endpoint, sizeof endpoint, ""), 0);
  signal("hosting");
  bool started = false;
  EXPECT_TRUE(wait_until([] { return signalled("done"); }, 60000, [&] {
    zq_np_lan_host_service();
    if (!started && signalled("cmd_start")) {
      // The guest's flags come from its JOIN only; a guest of the file sends
      // none, so the session settles on the built-in BIOS.
      EXPECT_EQ(zq_np_lan_start(nullptr), 0);
      started = true;
    }
  }));
  EXPECT_EQ(zq_np_lan_leave(), 0);
}

TEST_F(Child, file_guest) {
  fs::current_path(work());
  fake_online::state().display_name = "Bob";
  ASSERT_TRUE(wait_until([] { return signalled("hosting"); }, kStepMs));
  struct Done {
    ~Done() { signal("done"); }
  } done_on_exit;
  EXPECT_EQ(zq_np_lan_join("127.0.0.1:7777", "pw"), -2) << "no password is asked for: none may be given";
  ASSERT_EQ(zq_np_lan_join("127.0.0.1:7777", ""), 0);
  EXPECT_TRUE(g_lnch_joined_lan);
  EXPECT_FALSE(g_lnch_remote_lan);
  EXPECT_EQ(g_lnch_lan_my_slot, 1);
  EXPECT_EQ(g_lnch_lan_udp, PLAT_SOCKET_INVALID);
  ZqLanLobbyState s = read_state();
  EXPECT_EQ(s.names[0], "Alice");
  EXPECT_EQ(s.names[1], "Bob");
  EXPECT_EQ(s.ids[1], zq_np_lan_local_player_id());

  signal("cmd_start");
  ASSERT_TRUE(wait_until([] { return zq_np_session_bios_token()[0] != 0; }, kStepMs, zq_np_lan_file_guest_recheck));
  EXPECT_TRUE(read_state().started);
  EXPECT_STREQ(zq_np_session_bios_token(), "openbios");
  EXPECT_EQ(g_lnch_lan_my_slot, 1);

  EXPECT_EQ(zq_np_lan_leave(), 0);
  s = ZqLanLobbyState();
  ASSERT_TRUE(lan_read_state_file(&s));
  EXPECT_TRUE(s.names[1].empty());
  EXPECT_FALSE(s.started);
}

}  // namespace
