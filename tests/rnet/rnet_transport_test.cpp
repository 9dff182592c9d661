// Transports over loopback UDP: a fixed peer, a learned peer accepted only
// after a valid datagram, the hub's registration and relaying (and a stranger
// trying to take a member's slot), and the ICE seam. Every socket binds a
// port the system picks on 127.0.0.1.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/socket.h"
#include "rnet/rnet.h"

namespace {

constexpr uint32_t kMagic = 0x524E4554u;
constexpr uint32_t kSession = 77;

void clear_sim_env() {
  for (const char* v :
       {"RNET_SIM_LATENCY_MS", "RNET_SIM_JITTER_MS", "RNET_SIM_LOSS_PCT", "RNET_SIM_SEED"})
    unsetenv(v);
}

RNetEndpoint local_endpoint(RNetSocket s) {
  PlatSockAddr4 a{};
  EXPECT_EQ(plat_sock_local_addr(s, &a), 0);
  RNetEndpoint e;
  std::memcpy(&e, &a, sizeof e);
  return e;
}

std::string text_of(const RNetEndpoint& e) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&e.port_be);
  return "127.0.0.1:" + std::to_string((p[0] << 8) | p[1]);
}

bool same(const RNetEndpoint& a, const RNetEndpoint& b) {
  return a.port_be == b.port_be && a.addr_be == b.addr_be;
}

// A plain socket on 127.0.0.1 standing in for another instance.
struct Peer {
  RNetSocket s = RNET_SOCKET_INVALID;
  RNetEndpoint ep{};
  Peer() {
    s = rnet_os_socket_create_dgram();
    RNetEndpoint any;
    EXPECT_EQ(rnet_os_resolve_sockaddr("127.0.0.1", 0, &any), 0);
    EXPECT_EQ(rnet_os_bind(s, &any), 0);
    EXPECT_EQ(rnet_os_set_nonblocking(s), 0);
    ep = local_endpoint(s);
  }
  ~Peer() { rnet_os_socket_destroy(&s); }
  void send(const std::vector<uint8_t>& d, const RNetEndpoint& to) const {
    ASSERT_EQ(rnet_os_sendto(s, d.data(), d.size(), &to), (int)d.size());
  }
  // Every datagram waiting now (loopback delivers during the sender's call).
  std::vector<std::vector<uint8_t>> drain() const {
    std::vector<std::vector<uint8_t>> out;
    uint8_t buf[RNET_DATAGRAM_MAX];
    int n;
    while ((n = rnet_os_recvfrom(s, buf, sizeof buf, nullptr, nullptr)) > 0)
      out.emplace_back(buf, buf + n);
    return out;
  }
};

std::vector<uint8_t> hello(uint8_t slot, uint32_t session = kSession) {
  std::vector<uint8_t> d(32);
  int n = rnet_proto_encode_hello(d.data(), d.size(), kMagic, session, slot, 3, 2);
  d.resize((size_t)n);
  return d;
}

std::vector<uint8_t> ready(uint8_t slot) {
  std::vector<uint8_t> d(32);
  d.resize((size_t)rnet_proto_encode_ready(d.data(), d.size(), kMagic, kSession, slot));
  return d;
}

std::vector<uint8_t> start(uint32_t tick) {
  std::vector<uint8_t> d(32);
  d.resize((size_t)rnet_proto_encode_start(d.data(), d.size(), kMagic, kSession, tick));
  return d;
}

// Receives one datagram, waiting up to 2 s.
std::vector<uint8_t> recv_wait(RNetTransport* t) {
  uint8_t buf[RNET_DATAGRAM_MAX];
  uint64_t deadline = rnet_os_monotonic_ms() + 2000;
  while (rnet_os_monotonic_ms() < deadline) {
    int n = rnet_transport_recv(t, buf, sizeof buf);
    if (n > 0) return std::vector<uint8_t>(buf, buf + n);
    EXPECT_EQ(n, 0);
    rnet_os_poll_recv(t->socket, 10);
  }
  return {};
}

// What the session does with a received datagram: accept its sender only
// when it decodes with the session's magic and id.
bool session_accepts(RNetTransport* t, const std::vector<uint8_t>& d) {
  RNetMessage m;
  if (rnet_proto_decode(d.data(), d.size(), kMagic, &m) != 0 || m.session_id != kSession)
    return false;
  rnet_transport_accept_pending_peer(t);
  return true;
}

class RnetTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_sim_env();
    rnet_transport_init(&t);
  }
  void TearDown() override { rnet_transport_shutdown(&t); }
  RNetTransport t;
};

TEST_F(RnetTransportTest, FixedPeerStartAndFailures) {
  Peer peer;
  EXPECT_EQ(t.mode, RNET_TRANSPORT_NONE);
  EXPECT_EQ(rnet_transport_send(&t, "x", 1), -1);
  ASSERT_EQ(rnet_transport_start_lan(&t, "127.0.0.1:0", text_of(peer.ep).c_str()), 0);
  EXPECT_EQ(t.mode, RNET_TRANSPORT_UDP);
  EXPECT_TRUE(t.peer_known);
  EXPECT_FALSE(t.learn_peer);
  auto d = ready(1);
  EXPECT_EQ(rnet_transport_send(&t, d.data(), d.size()), (int)d.size());
  EXPECT_EQ(rnet_transport_send(&t, nullptr, 4), -1);
  EXPECT_EQ(rnet_transport_send(&t, d.data(), 0), -1);
  EXPECT_EQ(peer.drain().size(), 1u);

  for (const char* bad_peer : {"127.0.0.1:0", "127.0.0.1", "300.1.2.3.4:x"}) {
    SCOPED_TRACE(bad_peer);
    EXPECT_EQ(rnet_transport_start_lan(&t, "127.0.0.1:0", bad_peer), -1);
    EXPECT_EQ(t.mode, RNET_TRANSPORT_NONE);
    EXPECT_EQ(t.socket, RNET_SOCKET_INVALID);
  }
  EXPECT_EQ(rnet_transport_start_lan(&t, "no-port", nullptr), -1);
  EXPECT_EQ(rnet_transport_start_lan(&t, nullptr, nullptr), -1);
  // A bind to a port another socket holds fails and leaves no socket open.
  EXPECT_EQ(rnet_transport_start_lan(&t, text_of(peer.ep).c_str(), nullptr), -1);
  EXPECT_EQ(t.socket, RNET_SOCKET_INVALID);
}

TEST_F(RnetTransportTest, FixedPeerDropsOtherSenders) {
  Peer peer, stranger;
  ASSERT_EQ(rnet_transport_start_lan(&t, "127.0.0.1:0", text_of(peer.ep).c_str()), 0);
  RNetEndpoint self = local_endpoint(t.socket);
  stranger.send(ready(5), self);
  peer.send(ready(1), self);
  auto got = recv_wait(&t);
  EXPECT_EQ(got, ready(1));
  uint8_t buf[64];
  EXPECT_EQ(rnet_transport_recv(&t, buf, sizeof buf), 0);
}

TEST_F(RnetTransportTest, LearningTransportAcceptsOnlyAfterAValidDatagram) {
  Peer peer, stranger;
  ASSERT_EQ(rnet_transport_start_lan(&t, "127.0.0.1:0", ""), 0);
  EXPECT_TRUE(t.learn_peer);
  EXPECT_FALSE(t.peer_known);
  RNetEndpoint self = local_endpoint(t.socket);
  auto d = ready(0);
  EXPECT_EQ(rnet_transport_send(&t, d.data(), d.size()), -1);

  // Garbage, then a datagram of another session, then the real peer.
  stranger.send({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18}, self);
  stranger.send(hello(1, kSession + 1), self);
  peer.send(hello(1), self);
  for (int i = 0; i < 2; i++) {
    auto got = recv_wait(&t);
    ASSERT_FALSE(got.empty());
    EXPECT_FALSE(session_accepts(&t, got));
    EXPECT_FALSE(t.peer_known);
    EXPECT_EQ(rnet_transport_send(&t, d.data(), d.size()), -1);
  }
  auto got = recv_wait(&t);
  ASSERT_TRUE(session_accepts(&t, got));
  ASSERT_TRUE(t.peer_known);
  EXPECT_TRUE(same(t.peer, peer.ep));
  EXPECT_FALSE(t.pending_valid);

  EXPECT_EQ(rnet_transport_send(&t, d.data(), d.size()), (int)d.size());
  EXPECT_EQ(peer.drain().size(), 1u);
  EXPECT_TRUE(stranger.drain().empty());

  // From now on a valid datagram from another address is never returned.
  stranger.send(hello(1), self);
  peer.send(ready(1), self);
  EXPECT_EQ(recv_wait(&t), ready(1));
  EXPECT_TRUE(same(t.peer, peer.ep));
}

TEST_F(RnetTransportTest, HubRegistersRelaysAndResistsSlotTakeover) {
  Peer a, b, late, idle, stranger;
  // Players hold slots 1, 2 and 4 (and the hub's own 0, which never registers).
  ASSERT_EQ(rnet_transport_start_lan_hub(&t, "127.0.0.1:0", kMagic, kSession, 0x17u), 0);
  EXPECT_TRUE(t.hub);
  RNetEndpoint hub = local_endpoint(t.socket);
  auto d = ready(0);
  EXPECT_EQ(rnet_transport_send(&t, d.data(), d.size()), 0);  // no member yet

  a.send(hello(1), hub);
  EXPECT_EQ(recv_wait(&t), hello(1));
  b.send(hello(2), hub);
  EXPECT_EQ(recv_wait(&t), hello(2));
  EXPECT_TRUE(t.peer_known);
  EXPECT_TRUE(t.member_known[1] && same(t.member[1], a.ep));
  EXPECT_TRUE(t.member_known[2] && same(t.member[2], b.ep));
  EXPECT_EQ(a.drain(), std::vector<std::vector<uint8_t>>{hello(2)});  // B's HELLO relayed to A
  EXPECT_TRUE(b.drain().empty());

  // A datagram from slot 1 goes to slot 2 only; the hub's own sends reach both.
  a.send(ready(1), hub);
  EXPECT_EQ(recv_wait(&t), ready(1));
  EXPECT_EQ(b.drain(), std::vector<std::vector<uint8_t>>{ready(1)});
  EXPECT_TRUE(a.drain().empty());
  EXPECT_EQ(rnet_transport_send(&t, d.data(), d.size()), (int)d.size());
  EXPECT_EQ(a.drain().size(), 1u);
  EXPECT_EQ(b.drain().size(), 1u);

  // START carries no wire slot: relayed, but it registers nobody.
  a.send(start(600), hub);
  EXPECT_EQ(recv_wait(&t), start(600));
  EXPECT_EQ(b.drain(), std::vector<std::vector<uint8_t>>{start(600)});
  int known = 0;
  for (uint8_t k : t.member_known) known += k;
  EXPECT_EQ(known, 2);

  // A stranger tries to take slot 1: raw bytes naming the slot, a datagram
  // of another session, then a fully valid HELLO of this session. None is
  // returned or relayed, and slot 1 stays with A. A's own datagram after
  // them shows that all were processed.
  std::vector<uint8_t> raw(14, 0);
  raw[4] = RNET_MSG_INPUT;
  raw[10] = 1;
  stranger.send(raw, hub);
  stranger.send(hello(1, kSession + 9), hub);
  stranger.send(hello(1), hub);
  stranger.send(hello(2), hub);
  a.send(ready(1), hub);
  EXPECT_EQ(recv_wait(&t), ready(1));
  EXPECT_TRUE(same(t.member[1], a.ep));
  EXPECT_TRUE(same(t.member[2], b.ep));
  EXPECT_EQ(b.drain(), std::vector<std::vector<uint8_t>>{ready(1)});
  EXPECT_TRUE(stranger.drain().empty());

  // A member cannot claim a second slot either.
  a.send(hello(4), hub);
  a.send(ready(1), hub);
  EXPECT_EQ(recv_wait(&t), ready(1));
  EXPECT_FALSE(t.member_known[4]);
  EXPECT_EQ(b.drain().size(), 1u);

  // Slot 0 is the hub's own: a stranger's valid HELLO or READY naming it
  // registers nobody, reaches neither the hub's session nor a member, and
  // the stranger then gets neither relayed traffic nor the hub's sends. A
  // member speaking as slot 0 is dropped as well.
  stranger.send(hello(0), hub);
  stranger.send(ready(0), hub);
  a.send(ready(0), hub);
  a.send(ready(1), hub);
  EXPECT_EQ(recv_wait(&t), ready(1));
  EXPECT_FALSE(t.member_known[0]);
  EXPECT_EQ(b.drain(), std::vector<std::vector<uint8_t>>{ready(1)});
  EXPECT_EQ(rnet_transport_send(&t, d.data(), d.size()), (int)d.size());
  EXPECT_EQ(a.drain().size(), 1u);
  EXPECT_EQ(b.drain().size(), 1u);
  EXPECT_TRUE(stranger.drain().empty());

  // A slot index from the wire beyond the member table, or a slot no player
  // holds, registers nothing, and what the stranger sends under it reaches
  // neither the hub's session nor a member; nor does its slotless START.
  stranger.send(ready(200), hub);
  stranger.send(hello(3), hub);
  stranger.send(ready(3), hub);
  stranger.send(start(5), hub);
  a.send(ready(1), hub);
  EXPECT_EQ(recv_wait(&t), ready(1));
  EXPECT_FALSE(t.member_known[3]);
  EXPECT_EQ(b.drain(), std::vector<std::vector<uint8_t>>{ready(1)});
  EXPECT_TRUE(a.drain().empty());
  EXPECT_EQ(rnet_transport_send(&t, d.data(), d.size()), (int)d.size());
  a.drain();
  b.drain();
  EXPECT_TRUE(stranger.drain().empty());

  // A held slot nobody has claimed yet goes to its first sender.
  late.send(hello(4), hub);
  EXPECT_EQ(recv_wait(&t), hello(4));
  EXPECT_TRUE(t.member_known[4] && same(t.member[4], late.ep));
  EXPECT_EQ(a.drain().size(), 1u);
  EXPECT_EQ(b.drain().size(), 1u);

  // A member that has sent nothing receives nothing.
  EXPECT_TRUE(idle.drain().empty());
}

TEST_F(RnetTransportTest, ShutdownClearsEverything) {
  ASSERT_EQ(rnet_transport_start_lan_hub(&t, "127.0.0.1:0", kMagic, kSession, 0xFFu), 0);
  t.member_known[3] = 1;
  rnet_transport_shutdown(&t);
  EXPECT_EQ(t.mode, RNET_TRANSPORT_NONE);
  EXPECT_EQ(t.socket, RNET_SOCKET_INVALID);
  EXPECT_FALSE(t.hub);
  EXPECT_FALSE(t.member_known[3]);
  uint8_t buf[32];
  EXPECT_EQ(rnet_transport_recv(&t, buf, sizeof buf), 0);
  EXPECT_EQ(rnet_transport_send(&t, buf, sizeof buf), -1);
}

// A transport on any port gets a port no other socket holds, even where
// those sockets allow address reuse (as the STUN and probe sockets do): the
// system would otherwise be free to hand out a held port, and the two
// sockets would split its datagrams. On a named port it still shares with
// such a helper socket.
TEST_F(RnetTransportTest, AnyPortNeverLandsOnAPortAReusingSocketHolds) {
  std::vector<RNetSocket> held;
  std::set<uint16_t> taken;
  RNetEndpoint any;
  ASSERT_EQ(rnet_os_resolve_sockaddr("127.0.0.1", 0, &any), 0);
  // 800 of the 28,000-odd ephemeral ports: 400 binds miss them all by
  // chance about once in 100,000 runs.
  for (int i = 0; i < 800; i++) {
    RNetSocket s = rnet_os_socket_create_dgram();
    ASSERT_TRUE(rnet_os_socket_valid(s));
    ASSERT_EQ(rnet_os_setsockopt_reuseaddr(s, 1), 0);
    ASSERT_EQ(rnet_os_bind(s, &any), 0);
    held.push_back(s);
    taken.insert(local_endpoint(s).port_be);
  }
  int shared = 0;
  for (int i = 0; i < 400; i++) {
    ASSERT_EQ(rnet_transport_start_lan(&t, "127.0.0.1:0", ""), 0);
    shared += (int)taken.count(local_endpoint(t.socket).port_be);
    rnet_transport_shutdown(&t);
  }
  EXPECT_EQ(shared, 0);
  EXPECT_EQ(rnet_transport_start_lan(&t, text_of(local_endpoint(held[0])).c_str(), ""), 0);
  for (RNetSocket& s : held) rnet_os_socket_destroy(&s);
}

struct FakeIce {
  std::deque<std::vector<uint8_t>> inbox;
  std::vector<std::vector<uint8_t>> sent;
  static int send(void* ctx, const void* data, size_t len) {
    auto* f = static_cast<FakeIce*>(ctx);
    f->sent.emplace_back(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + len);
    return (int)len;
  }
  static int recv(void* ctx, void* buf, size_t cap, size_t* out_len) {
    auto* f = static_cast<FakeIce*>(ctx);
    *out_len = 0;
    if (f->inbox.empty()) return -1;
    auto d = f->inbox.front();
    f->inbox.pop_front();
    *out_len = d.size() < cap ? d.size() : cap;
    std::memcpy(buf, d.data(), *out_len);
    return 0;
  }
};

TEST_F(RnetTransportTest, IceModeGoesThroughTheBridges) {
  FakeIce ice;
  EXPECT_EQ(rnet_transport_start_ice(&t, nullptr, FakeIce::recv, &ice), -1);
  ASSERT_EQ(rnet_transport_start_ice(&t, FakeIce::send, FakeIce::recv, &ice), 0);
  EXPECT_EQ(t.mode, RNET_TRANSPORT_ICE);
  auto d = hello(1);
  EXPECT_EQ(rnet_transport_send(&t, d.data(), d.size()), (int)d.size());
  ASSERT_EQ(ice.sent.size(), 1u);
  EXPECT_EQ(ice.sent[0], d);
  uint8_t buf[RNET_DATAGRAM_MAX];
  EXPECT_EQ(rnet_transport_recv(&t, buf, sizeof buf), 0);
  ice.inbox.push_back(ready(2));
  ASSERT_EQ(rnet_transport_recv(&t, buf, sizeof buf), (int)ready(2).size());
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + ready(2).size()), ready(2));
  EXPECT_FALSE(t.pending_valid);  // ICE reports no source
  EXPECT_TRUE(t.peer_known);      // the link's one peer
  rnet_transport_shutdown(&t);
  EXPECT_EQ(rnet_transport_send(&t, d.data(), d.size()), -1);
}

}  // namespace
