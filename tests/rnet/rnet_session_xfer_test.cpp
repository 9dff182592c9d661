// Session state transfer, probe and control queues over loopback: the
// begin rules, pacing and retransmission from the first send, the chunk
// rules and verified completion at the receiver, a restart after a checksum
// mismatch, an 8 MiB blob under 10 % loss with its first window lost, the
// probe answers, and the bounds and drop rules of the rollback queues.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "rnet_session_util.h"

using namespace sess_test;

namespace {

struct SessionDeleter {
  void operator()(RNetSession* s) const { rnet_session_destroy(s); }
};
using SessionPtr = std::unique_ptr<RNetSession, SessionDeleter>;

SessionPtr make(const RNetSessionConfig& c, Player* p) {
  RNetSessionCallbacks cb = callbacks(p);
  return SessionPtr(rnet_session_create(&c, &cb));
}

void settle(RNetSession* s) {
  for (int i = 0; i < 5; i++) {
    rnet_session_wait_recv(s, 2);
    rnet_session_pump(s);
  }
}

bool pump_until(RNetSession* s, const std::function<bool()>& pred) {
  const uint64_t deadline = rnet_os_monotonic_ms() + 2000;
  while (rnet_os_monotonic_ms() < deadline) {
    rnet_session_pump(s);
    if (pred()) return true;
    rnet_session_wait_recv(s, 2);
  }
  return false;
}

Bytes state_begin(uint8_t slot, uint8_t op, uint32_t id, uint32_t size, uint32_t sum) {
  return enc([&](void* b, size_t c) {
    return rnet_proto_encode_state_begin(b, c, kMagic, kSession, slot, op, 0, id, size, sum);
  });
}
Bytes state_chunk(uint8_t slot, uint32_t id, uint32_t offset, const uint8_t* data, size_t len) {
  return enc([&](void* b, size_t c) {
    return rnet_proto_encode_state_chunk(b, c, kMagic, kSession, slot, id, offset, data, len);
  });
}
Bytes state_ack(uint8_t slot, uint32_t id, uint32_t count) {
  return enc([&](void* b, size_t c) {
    return rnet_proto_encode_state_ack(b, c, kMagic, kSession, slot, id, count);
  });
}

// A running session whose fixed peer is a raw socket: as a guest (slot 1)
// the raw socket speaks for the host and, in a three-player session, for
// slot 2 as a hub would.
struct WithRaw {
  Player player;
  Raw raw;
  SessionPtr s;
  WithRaw(uint8_t local, uint8_t players = 2, FakeClock* clock = nullptr) {
    clear_sim_env();
    player.slot = local;
    player.clock = clock;
    s = make(config(players, local, 2), &player);
    EXPECT_EQ(rnet_session_start_lan(s.get(), "127.0.0.1:0", text_of(raw.ep).c_str()), 0);
    for (uint8_t slot = 0; slot < players; slot++) {
      if (slot == local) continue;
      raw.send(hello(slot, players, 2), addr());
      raw.send(ready(slot), addr());
    }
    if (local != 0) {
      settle(s.get());
      raw.send(start(0), addr());
    }
    EXPECT_TRUE(pump_until(s.get(), [&] { return rnet_session_is_running(s.get()) != 0; }));
    raw.drain();
  }
  std::string addr() { return addr_of(s.get()); }
};

// A host and a guest session on loopback LAN sockets whose receives lose
// 10 % of the datagrams (the simulator seeded as given).
struct LanPair {
  Player hp, gp;
  SessionPtr host, guest;
  // Both running within 5 s.
  bool start_under_loss(const char* seed) {
    clear_sim_env();
    setenv("RNET_SIM_LOSS_PCT", "10", 1);
    setenv("RNET_SIM_SEED", seed, 1);
    gp.slot = 1;
    host = make(config(2, 0, 2), &hp);
    guest = make(config(2, 1, 2), &gp);
    if (rnet_session_start_lan(host.get(), "127.0.0.1:0", "") != 0 ||
        rnet_session_start_lan(guest.get(), "127.0.0.1:0", addr_of(host.get()).c_str()) != 0)
      return false;
    const uint64_t deadline = rnet_os_monotonic_ms() + 5000;
    while (rnet_os_monotonic_ms() < deadline &&
           !(rnet_session_is_running(host.get()) && rnet_session_is_running(guest.get()))) {
      rnet_session_pump(host.get());
      rnet_session_pump(guest.get());
      rnet_session_wait_recv(host.get(), 1);
    }
    return rnet_session_is_running(host.get()) && rnet_session_is_running(guest.get());
  }
};

// Two sessions joined by an in-memory ICE link: each transport is in ICE
// mode with bridges onto two queues, so the test sees every datagram and
// may lose any, and both sessions run on one fake clock. The sessions enter
// the handshake as they do when their ICE agents report completed.
struct IceLink {
  struct End {
    IceLink* link;
    int side;  // 0 host, 1 guest
  };
  std::deque<Bytes> waiting[2];  // for side i
  End ends[2] = {{this, 0}, {this, 1}};
  std::function<bool(int from, const RNetMessage&)> lose;

  static int send(void* ctx, const void* data, size_t len) {
    End* e = static_cast<End*>(ctx);
    const uint8_t* p = static_cast<const uint8_t*>(data);
    RNetMessage m;
    if (e->link->lose && rnet_proto_decode(p, len, kMagic, &m) == 0 && e->link->lose(e->side, m))
      return (int)len;
    e->link->waiting[1 - e->side].emplace_back(p, p + len);
    return (int)len;
  }
  static int recv(void* ctx, void* buf, size_t cap, size_t* out) {
    End* e = static_cast<End*>(ctx);
    *out = 0;
    auto& q = e->link->waiting[e->side];
    if (q.empty()) return -1;
    *out = q.front().size() < cap ? q.front().size() : cap;
    std::memcpy(buf, q.front().data(), *out);
    q.pop_front();
    return 0;
  }
  // How many datagrams of a type wait for a side.
  size_t count(int side, uint16_t type) const {
    size_t n = 0;
    RNetMessage m;
    for (const Bytes& d : waiting[side])
      n += rnet_proto_decode(d.data(), d.size(), kMagic, &m) == 0 && m.type == type;
    return n;
  }
};

struct IcePair {
  FakeClock clock;
  Player hp, gp;
  IceLink link;
  SessionPtr host, guest;
  IcePair() {
    clear_sim_env();
    hp.clock = gp.clock = &clock;
    gp.slot = 1;
    host = make(config(2, 0, 2), &hp);
    guest = make(config(2, 1, 2), &gp);
    attach(host.get(), &link.ends[0]);
    attach(guest.get(), &link.ends[1]);
    for (int i = 0; i < 1000 && !(running(host.get()) && running(guest.get())); i++) pump(1);
    EXPECT_TRUE(running(host.get()) && running(guest.get()));
  }
  static bool running(RNetSession* s) { return rnet_session_is_running(s) != 0; }
  static void attach(RNetSession* s, IceLink::End* e) {
    ASSERT_EQ(rnet_transport_start_ice(rnet_session_transport_for_test(s), IceLink::send,
                                       IceLink::recv, e),
              0);
    rnet_session_detail::enter_hello(s);
  }
  void pump(uint64_t advance_ms) {
    rnet_session_pump(host.get());
    rnet_session_pump(guest.get());
    clock.ms += advance_ms;
  }
};

std::vector<uint8_t> blob_of(size_t n, uint32_t seed) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; i++) {
    seed = seed * 1664525u + 1013904223u;
    b[i] = (uint8_t)(seed >> 24);
  }
  return b;
}

}  // namespace

TEST(RnetSessionState, BeginRefusals) {
  WithRaw host(0);
  WithRaw guest(1);
  const std::vector<uint8_t> b = blob_of(16, 1);
  EXPECT_EQ(rnet_session_state_begin(host.s.get(), 0, 0, b.data(), 0), -1);
  EXPECT_EQ(rnet_session_state_begin(host.s.get(), 0, 0, nullptr, 16), -1);
  std::vector<uint8_t> big(RNET_STATE_BLOB_MAX + 1);
  EXPECT_EQ(rnet_session_state_begin(host.s.get(), 0, 0, big.data(), (uint32_t)big.size()), -1);
  EXPECT_EQ(rnet_session_state_begin(host.s.get(), 5, 0, b.data(), 16), -1);
  EXPECT_EQ(rnet_session_state_begin(guest.s.get(), 3, 0, b.data(), 16), -1);
  EXPECT_EQ(rnet_session_state_begin(guest.s.get(), 5, 0, b.data(), 16), 0);
  EXPECT_EQ(rnet_session_state_begin(guest.s.get(), 5, 0, b.data(), 16), -1);  // one at a time
  EXPECT_EQ(guest.s->xfer.id & 0x40000000u, 0x40000000u);
  EXPECT_EQ(rnet_session_state_begin(host.s.get(), 0, 0, b.data(), 16), 0);
  EXPECT_EQ(rnet_session_try_admit(host.s.get(), 0), 0);
  EXPECT_STREQ(rnet_admit_stall_name(host.s->stall_reason), "state_xfer");
}

TEST(RnetSessionState, SenderPacingAndRetransmissionFromTheFirstSend) {
  FakeClock clock;
  WithRaw h(0, 2, &clock);
  RNetSession* s = h.s.get();
  const std::vector<uint8_t> b = blob_of(600000, 2);  // 536 chunks
  ASSERT_EQ(rnet_session_state_begin(s, 0, 0, b.data(), (uint32_t)b.size()), 0);
  auto first = h.raw.drain();
  EXPECT_EQ(of_type(first, RNET_MSG_STATE_BEGIN).size(), 1u);
  EXPECT_EQ(of_type(first, RNET_MSG_STATE_CHUNK).size(), 128u);  // one burst
  rnet_session_pump(s);
  // The window: 262144 bytes beyond the acknowledged offset (235 chunks).
  EXPECT_EQ(of_type(h.raw.drain(), RNET_MSG_STATE_CHUNK).size(), 235u - 128u);
  // Nothing acknowledged, not even STATE_BEGIN: after the 40 ms timeout the
  // sender goes back to offset 0 and repeats STATE_BEGIN.
  clock.ms += 39;
  rnet_session_pump(s);
  EXPECT_TRUE(of_type(h.raw.drain(), RNET_MSG_STATE_CHUNK).empty());
  clock.ms += 1;
  rnet_session_pump(s);
  auto again = h.raw.drain();
  auto chunks = of_type(again, RNET_MSG_STATE_CHUNK);
  EXPECT_EQ(of_type(again, RNET_MSG_STATE_BEGIN).size(), 1u);
  ASSERT_FALSE(chunks.empty());
  EXPECT_EQ(chunks[0].offset, 0u);
  const uint32_t id = chunks[0].transfer_id;
  // An advancing acknowledgement moves the window; ACK 0 after progress is
  // the receiver starting over, and so does the sender.
  h.raw.send(state_ack(1, id, 1120 * 100), h.addr());
  settle(s);
  RNetSessionStats st;
  rnet_session_get_stats(s, &st);
  EXPECT_EQ(st.xfer_bytes, 1120u * 100);
  h.raw.drain();
  h.raw.send(state_ack(1, id, 0), h.addr());
  settle(s);
  rnet_session_get_stats(s, &st);
  EXPECT_EQ(st.xfer_bytes, 0u);
  chunks = of_type(h.raw.drain(), RNET_MSG_STATE_CHUNK);
  ASSERT_FALSE(chunks.empty());
  EXPECT_EQ(chunks[0].offset, 0u);
  h.raw.send(state_ack(1, id, (uint32_t)b.size()), h.addr());
  settle(s);
  const uint8_t* data = nullptr;
  uint32_t size = 0;
  EXPECT_EQ(rnet_session_state_take_ready(s, nullptr, nullptr, &data, &size), 1);
  EXPECT_EQ(size, b.size());
  rnet_session_state_finish(s, 0);
  EXPECT_EQ(rnet_session_state_busy(s), 0);
}

TEST(RnetSessionState, ReceiverChunkRulesAndVerifiedCompletion) {
  WithRaw g(1);
  RNetSession* s = g.s.get();
  const std::vector<uint8_t> b = blob_of(1121, 3);  // two chunks: 1120 and 1
  const uint32_t sum = rnet_checksum(b.data(), b.size());
  g.raw.send(state_begin(0, 0, 7, 1121, sum), g.addr());
  settle(s);
  auto acks = of_type(g.raw.drain(), RNET_MSG_STATE_ACK);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].contiguous_bytes, 0u);
  struct Bad {
    uint32_t offset;
    size_t len;
    const char* why;
  } bad[] = {
      {1, 1120, "not on a chunk boundary"},
      {1120, 0 + 5, "the last chunk is 1 byte, not 5"},
      {2240, 1, "outside the blob"},
      {0, 1000, "a short chunk inside the blob"},
  };
  std::vector<uint8_t> pad(b);
  pad.resize(4000);
  for (const Bad& c : bad) {
    SCOPED_TRACE(c.why);
    g.raw.send(state_chunk(0, 7, c.offset, pad.data() + (c.offset % 2000), c.len), g.addr());
    settle(s);
    EXPECT_EQ(s->xfer.contiguous, 0u);
    EXPECT_EQ(s->xfer.bitmap[0], 0);
  }
  g.raw.send(state_chunk(0, 7, 1120, b.data() + 1120, 1), g.addr());
  g.raw.send(state_chunk(0, 7, 0, b.data(), 1120), g.addr());
  settle(s);
  acks = of_type(g.raw.drain(), RNET_MSG_STATE_ACK);
  ASSERT_FALSE(acks.empty());
  EXPECT_EQ(acks.back().contiguous_bytes, 1121u);
  // Complete but not yet taken: a repeated chunk is answered as complete.
  rnet_os_sleep_micros(5000);
  g.raw.send(state_chunk(0, 7, 1120, b.data() + 1120, 1), g.addr());
  settle(s);
  acks = of_type(g.raw.drain(), RNET_MSG_STATE_ACK);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].contiguous_bytes, 1121u);
  uint8_t op = 9;
  const uint8_t* data = nullptr;
  uint32_t size = 0;
  ASSERT_EQ(rnet_session_state_take_ready(s, &op, nullptr, &data, &size), 1);
  EXPECT_EQ(op, 0);
  EXPECT_EQ(std::vector<uint8_t>(data, data + size), b);
  rnet_session_state_finish(s, 0);
  // A sender that missed the last ACK is told everything arrived.
  g.raw.send(state_begin(0, 0, 7, 1121, sum), g.addr());
  settle(s);
  acks = of_type(g.raw.drain(), RNET_MSG_STATE_ACK);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].contiguous_bytes, 1121u);
  EXPECT_FALSE(s->xfer.active);
  // So is one that saw an earlier acknowledgement and sends chunks again;
  // a chunk of any other transfer is not answered.
  rnet_os_sleep_micros(5000);
  g.raw.send(state_chunk(0, 7, 0, b.data(), 1120), g.addr());
  g.raw.send(state_chunk(0, 8, 0, b.data(), 1120), g.addr());
  settle(s);
  acks = of_type(g.raw.drain(), RNET_MSG_STATE_ACK);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].transfer_id, 7u);
  EXPECT_EQ(acks[0].contiguous_bytes, 1121u);
  EXPECT_FALSE(s->xfer.active);
}

TEST(RnetSessionState, ChecksumMismatchIsNeverAcknowledgedAsComplete) {
  WithRaw g(1);
  RNetSession* s = g.s.get();
  const std::vector<uint8_t> b = blob_of(1120, 4);
  g.raw.send(state_begin(0, 0, 9, 1120, rnet_checksum(b.data(), b.size()) ^ 1), g.addr());
  settle(s);
  g.raw.drain();
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    g.raw.send(state_chunk(0, 9, 0, b.data(), b.size()), g.addr());
    settle(s);
    auto acks = of_type(g.raw.drain(), RNET_MSG_STATE_ACK);
    ASSERT_EQ(acks.size(), 1u);  // verified again: the bitmap was cleared
    EXPECT_EQ(acks[0].contiguous_bytes, 0u);
    EXPECT_EQ(rnet_session_state_take_ready(s, nullptr, nullptr, nullptr, nullptr), 0);
  }
}

TEST(RnetSessionState, ANewTransferReplacesOnlyFromItsSender) {
  WithRaw g(1, 3);  // the raw socket speaks for slots 0 and 2
  RNetSession* s = g.s.get();
  g.raw.send(state_begin(0, 0, 11, 5000, 1), g.addr());
  settle(s);
  g.raw.send(state_begin(2, 0, 12, 5000, 1), g.addr());
  settle(s);
  EXPECT_EQ(s->xfer.id, 11u);
  g.raw.send(state_begin(0, 0, 13, 5000, 1), g.addr());
  settle(s);
  EXPECT_EQ(s->xfer.id, 13u);
  // The host does not take a guest's op 0, a guest does not take op 5.
  g.raw.send(state_begin(0, 5, 14, 5000, 1), g.addr());
  settle(s);
  EXPECT_EQ(s->xfer.id, 13u);
}

TEST(RnetSessionState, EightMiBUnderLossWithTheFirstWindowLost) {
  LanPair pair;
  ASSERT_TRUE(pair.start_under_loss("38"));
  SessionPtr& host = pair.host;
  SessionPtr& guest = pair.guest;
  const std::vector<uint8_t> b = blob_of(RNET_STATE_BLOB_MAX, 5);
  ASSERT_EQ(rnet_session_state_begin(host.get(), 1, 2, b.data(), (uint32_t)b.size()), 0);
  rnet_session_pump(host.get());
  // Everything sent so far (STATE_BEGIN and the first window) is lost.
  RNetSocket gs = rnet_session_transport_for_test(guest.get())->socket;
  uint8_t sink[RNET_DATAGRAM_MAX];
  int lost = 0;
  while (rnet_os_recvfrom(gs, sink, sizeof sink, nullptr, nullptr) > 0) lost++;
  EXPECT_GT(lost, 128);
  const uint64_t deadline = rnet_os_monotonic_ms() + 60000;
  bool done = false;
  while (!done && rnet_os_monotonic_ms() < deadline) {
    rnet_session_pump(host.get());
    rnet_session_pump(guest.get());
    done = rnet_session_state_take_ready(guest.get(), nullptr, nullptr, nullptr, nullptr) &&
           rnet_session_state_take_ready(host.get(), nullptr, nullptr, nullptr, nullptr);
    if (!done) rnet_session_wait_recv(guest.get(), 1);
  }
  clear_sim_env();
  ASSERT_TRUE(done);
  uint8_t op = 0, arg = 0;
  const uint8_t* data = nullptr;
  uint32_t size = 0;
  ASSERT_EQ(rnet_session_state_take_ready(guest.get(), &op, &arg, &data, &size), 1);
  EXPECT_EQ(op, 1);
  EXPECT_EQ(arg, 2);
  ASSERT_EQ(size, b.size());
  EXPECT_EQ(std::memcmp(data, b.data(), size), 0);
}

// The way the netplay integration uses a transfer: the receiver takes and
// finishes the blob as soon as it is ready. Under 10 % loss the completing
// acknowledgement is lost now and then; every sender must still complete.
TEST(RnetSessionState, TransfersUnderLossCompleteWhenTheReceiverFinishesAtOnce) {
  LanPair pair;
  ASSERT_TRUE(pair.start_under_loss("4830"));
  SessionPtr& host = pair.host;
  SessionPtr& guest = pair.guest;
  int completed = 0;
  for (int i = 0; i < 30; i++) {
    SCOPED_TRACE(i);
    const std::vector<uint8_t> b = blob_of(3000 + 1120 * (size_t)i, 100 + (uint32_t)i);
    ASSERT_EQ(rnet_session_state_begin(host.get(), 0, 0, b.data(), (uint32_t)b.size()), 0);
    bool taken = false, done = false;
    const uint64_t deadline = rnet_os_monotonic_ms() + 3000;
    while (!done && rnet_os_monotonic_ms() < deadline) {
      rnet_session_pump(host.get());
      rnet_session_pump(guest.get());
      const uint8_t* data = nullptr;
      uint32_t size = 0;
      if (!taken && rnet_session_state_take_ready(guest.get(), nullptr, nullptr, &data, &size)) {
        EXPECT_EQ(std::vector<uint8_t>(data, data + size), b);
        rnet_session_state_finish(guest.get(), 0);
        taken = true;
      }
      done = rnet_session_state_take_ready(host.get(), nullptr, nullptr, nullptr, nullptr) != 0;
      if (!done) rnet_session_wait_recv(host.get(), 1);
    }
    EXPECT_TRUE(taken);
    EXPECT_TRUE(done);
    completed += done;
    rnet_session_state_finish(host.get(), 0);
    if (!taken) rnet_session_state_finish(guest.get(), 0);
  }
  clear_sim_env();
  EXPECT_EQ(completed, 30);
}

TEST(RnetSessionState, ProbeAnswers) {
  WithRaw host(0);
  RNetSession* h = host.s.get();
  EXPECT_EQ(rnet_session_state_probe(h, 5, 0, 10, 1), -1);
  ASSERT_EQ(rnet_session_state_probe(h, 2, 3, 4096, 0xABCD), 0);
  EXPECT_EQ(rnet_session_state_busy(h), 1);
  auto probes = of_type(host.raw.drain(), RNET_MSG_STATE_PROBE);
  ASSERT_EQ(probes.size(), 1u);
  rnet_os_sleep_micros(9000);
  rnet_session_pump(h);
  EXPECT_EQ(of_type(host.raw.drain(), RNET_MSG_STATE_PROBE).size(), 1u);  // every 8 ms
  // A reply for other fields is ignored; the matching one stops the probe.
  host.raw.send(enc([&](void* b, size_t c) {
                  return rnet_proto_encode_state_probe_reply(b, c, kMagic, kSession, 1, 2, 3, 1,
                                                             4095, 0xABCD);
                }),
                host.addr());
  settle(h);
  uint32_t have = 9;
  EXPECT_EQ(rnet_session_state_probe_take_reply(h, &have), 0);
  host.raw.send(enc([&](void* b, size_t c) {
                  return rnet_proto_encode_state_probe_reply(b, c, kMagic, kSession, 1, 2, 3, 1,
                                                             4096, 0xABCD);
                }),
                host.addr());
  settle(h);
  EXPECT_EQ(rnet_session_state_probe_take_reply(h, &have), 1);
  EXPECT_EQ(have, 1u);
  EXPECT_EQ(rnet_session_state_busy(h), 0);

  WithRaw guest(1);
  RNetSession* g = guest.s.get();
  Bytes probe = enc([&](void* b, size_t c) {
    return rnet_proto_encode_state_probe(b, c, kMagic, kSession, 0, 2, 0, 100, 0x77);
  });
  guest.raw.send(probe, guest.addr());
  settle(g);
  uint8_t op = 0;
  uint32_t size = 0;
  ASSERT_EQ(rnet_session_state_probe_pending(g, &op, nullptr, &size, nullptr), 1);
  EXPECT_EQ(size, 100u);
  EXPECT_EQ(rnet_session_state_probe_reply(g, 0), 0);
  EXPECT_EQ(of_type(guest.raw.drain(), RNET_MSG_STATE_PROBE_REPLY).size(), 1u);
  // The same probe again is answered from the stored answer.
  guest.raw.send(probe, guest.addr());
  settle(g);
  EXPECT_EQ(rnet_session_state_probe_pending(g, nullptr, nullptr, nullptr, nullptr), 0);
  auto replies = of_type(guest.raw.drain(), RNET_MSG_STATE_PROBE_REPLY);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].have, 0);
  // While a transfer is active a probe is ignored.
  guest.raw.send(state_begin(0, 0, 21, 3000, 1), guest.addr());
  settle(g);
  guest.raw.send(enc([&](void* b, size_t c) {
                   return rnet_proto_encode_state_probe(b, c, kMagic, kSession, 0, 3, 0, 55, 1);
                 }),
                 guest.addr());
  settle(g);
  EXPECT_EQ(rnet_session_state_probe_pending(g, nullptr, nullptr, nullptr, nullptr), 0);
}

struct Pacing {
  uint32_t window, burst, timeout_ms;
  bool operator==(const Pacing& o) const {
    return window == o.window && burst == o.burst && timeout_ms == o.timeout_ms;
  }
};
std::ostream& operator<<(std::ostream& os, const Pacing& p) {
  return os << "{" << p.window << ", " << p.burst << ", " << p.timeout_ms << "}";
}
Pacing pacing_of(const RNetSession* s) {
  return Pacing{s->xfer.window, s->xfer.burst, s->xfer.timeout_ms};
}

// Over ICE the sender starts at 32 KiB, 16 chunks and 80 ms; every
// advancing acknowledgement (one per chunk: the receiver acknowledges each)
// adds 8 KiB, 2 chunks and takes 5 ms off, up to 256 KiB, 64 and 40 ms;
// every timeout halves window and burst (not below 8 KiB and 4) and adds
// 20 ms (up to 180). The next transfer starts where the last one ended,
// lowered by its timeouts.
TEST(RnetSessionState, IcePacingGrowsBacksOffAndIsRemembered) {
  IcePair p;
  RNetSession* h = p.host.get();
  RNetSession* g = p.guest.get();
  const std::vector<uint8_t> b = blob_of(200 * 1120, 6);
  auto finish_both = [&] {
    const uint64_t until = p.clock.ms + 10000;
    while (p.clock.ms < until &&
           !(rnet_session_state_take_ready(h, nullptr, nullptr, nullptr, nullptr) &&
             rnet_session_state_take_ready(g, nullptr, nullptr, nullptr, nullptr)))
      p.pump(1);
    const bool done = rnet_session_state_take_ready(h, nullptr, nullptr, nullptr, nullptr) &&
                      rnet_session_state_take_ready(g, nullptr, nullptr, nullptr, nullptr);
    const Pacing last = pacing_of(h);
    rnet_session_state_finish(h, 0);
    rnet_session_state_finish(g, 0);
    EXPECT_TRUE(done);
    return last;
  };

  testing::internal::CaptureStderr();
  ASSERT_EQ(rnet_session_state_begin(h, 0, 0, b.data(), (uint32_t)b.size()), 0);
  EXPECT_EQ(pacing_of(h), (Pacing{32768, 16, 80}));
  EXPECT_EQ(p.link.count(1, RNET_MSG_STATE_BEGIN), 1u);
  EXPECT_EQ(p.link.count(1, RNET_MSG_STATE_CHUNK), 16u);  // one burst
  rnet_session_pump(g);
  EXPECT_EQ(p.link.count(0, RNET_MSG_STATE_ACK), 17u);  // the BEGIN's and one per chunk
  rnet_session_pump(h);
  EXPECT_EQ(pacing_of(h), (Pacing{32768 + 16 * 8192, 16 + 16 * 2, 40}));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("op=0 0/224000 acked (0 KiB/s) cwnd=32768 chunks=16 to=80ms (ice)\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(finish_both(), (Pacing{262144, 64, 40}));
  EXPECT_EQ(h->xfer.ice_window_mem, 262144u);
  EXPECT_EQ(h->xfer.ice_burst_mem, 64u);

  // The next transfer starts at the remembered window; its acknowledgements
  // are all lost, so it times out again and again.
  p.link.lose = [](int from, const RNetMessage& m) {
    return from == 1 && m.type == RNET_MSG_STATE_ACK;
  };
  p.link.waiting[1].clear();
  ASSERT_EQ(rnet_session_state_begin(h, 0, 0, b.data(), (uint32_t)b.size()), 0);
  EXPECT_EQ(pacing_of(h), (Pacing{262144, 64, 80}));
  const Pacing after_timeouts[] = {{131072, 32, 100}, {65536, 16, 120}, {32768, 8, 140},
                                   {16384, 4, 160},   {8192, 4, 180},   {8192, 4, 180}};
  bool first = true;
  for (const Pacing& want : after_timeouts) {
    const Pacing before = pacing_of(h);
    p.clock.ms += before.timeout_ms - 1;
    rnet_session_pump(h);
    EXPECT_EQ(pacing_of(h), before);
    // Nothing acknowledged yet: STATE_BEGIN goes again every 80 ms.
    if (first) {
      EXPECT_EQ(p.link.count(1, RNET_MSG_STATE_BEGIN), 1u);
    }
    p.clock.ms += 1;
    rnet_session_pump(h);
    if (first) {
      EXPECT_EQ(p.link.count(1, RNET_MSG_STATE_BEGIN), 2u);
    }
    first = false;
    EXPECT_EQ(pacing_of(h), want);
    EXPECT_EQ(h->xfer.ice_window_mem, want.window);
    EXPECT_EQ(h->xfer.ice_burst_mem, want.burst);
    rnet_session_pump(g);  // takes the chunks; its acknowledgements are lost
  }
  p.link.lose = nullptr;
  const Pacing ended = finish_both();
  EXPECT_GT(ended.window, 8192u);
  EXPECT_EQ(h->xfer.ice_window_mem, ended.window);
  EXPECT_EQ(h->xfer.ice_burst_mem, ended.burst);
  ASSERT_EQ(rnet_session_state_begin(h, 0, 0, b.data(), (uint32_t)b.size()), 0);
  EXPECT_EQ(pacing_of(h).window, ended.window < 32768 ? 32768 : ended.window);
  EXPECT_EQ(pacing_of(h).timeout_ms, 80u);
}

// The receiver's completing acknowledgement is lost and the receiver takes
// and finishes the blob at once. The sender saw every acknowledgement but
// the last, so it does not repeat STATE_BEGIN; it times out and sends the
// tail again, and the finished receiver answers that with its completing
// acknowledgement.
TEST(RnetSessionState, ATransferWhoseLastAcknowledgementIsLostCompletes) {
  IcePair p;
  RNetSession* h = p.host.get();
  RNetSession* g = p.guest.get();
  const std::vector<uint8_t> b = blob_of(20 * 1120 + 7, 7);
  int lost = 0;
  p.link.lose = [&](int from, const RNetMessage& m) {
    const bool completing =
        from == 1 && m.type == RNET_MSG_STATE_ACK && m.contiguous_bytes == b.size();
    if (completing && lost == 0) {
      lost++;
      return true;
    }
    return false;
  };
  ASSERT_EQ(rnet_session_state_begin(h, 3, 1, b.data(), (uint32_t)b.size()), 0);
  bool taken = false, sender_done = false;
  for (int i = 0; i < 3000 && !sender_done; i++) {
    p.pump(1);
    const uint8_t* data = nullptr;
    uint32_t size = 0;
    if (!taken && rnet_session_state_take_ready(g, nullptr, nullptr, &data, &size)) {
      EXPECT_EQ(std::vector<uint8_t>(data, data + size), b);
      rnet_session_state_finish(g, 0);
      taken = true;
    }
    sender_done = rnet_session_state_take_ready(h, nullptr, nullptr, nullptr, nullptr) != 0;
  }
  EXPECT_EQ(lost, 1);
  EXPECT_TRUE(taken);
  ASSERT_TRUE(sender_done);
  EXPECT_FALSE(g->xfer.active);
  rnet_session_state_finish(h, 0);
  EXPECT_EQ(rnet_session_state_busy(h), 0);
  EXPECT_EQ(rnet_session_state_busy(g), 0);
}

// ---- control queues -----------------------------------------------------------

TEST(RnetSessionControl, QueueBoundsAndDropRules) {
  WithRaw host(0);
  RNetSession* s = host.s.get();
  auto rb_sync = [&](uint32_t epoch, uint8_t kind, uint8_t slot = 1) {
    return enc([&](void* b, size_t c) {
      return rnet_proto_encode_rb_sync(b, c, kMagic, kSession, slot, epoch, 0, 0, 0, 1, kind, 0);
    });
  };
  {
    SCOPED_TRACE("nine ordinary RB_SYNC: the ninth is lost");
    for (uint32_t e = 1; e <= 9; e++) host.raw.send(rb_sync(e, 1), host.addr());
    settle(s);
    std::vector<uint32_t> epochs;
    uint32_t e;
    while (rnet_session_take_rb_sync(s, &e, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr))
      epochs.push_back(e);
    EXPECT_EQ(epochs, (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  }
  {
    SCOPED_TRACE("an abort into a full queue displaces the oldest ordinary entry");
    host.raw.send(rb_sync(1, 2), host.addr());
    for (uint32_t e = 2; e <= 8; e++) host.raw.send(rb_sync(e, 0), host.addr());
    host.raw.send(rb_sync(9, 2), host.addr());
    settle(s);
    std::vector<uint32_t> epochs;
    uint32_t e;
    uint8_t kind;
    while (rnet_session_take_rb_sync(s, &e, nullptr, nullptr, nullptr, nullptr, &kind, nullptr))
      epochs.push_back(e);
    EXPECT_EQ(epochs, (std::vector<uint32_t>{1, 3, 4, 5, 6, 7, 8, 9}));
  }
  {
    SCOPED_TRACE("65 frame commits keep ticks 2..65");
    for (uint32_t t = 1; t <= 65; t++)
      host.raw.send(enc([&](void* b, size_t c) {
                      return rnet_proto_encode_rb_frame_commit(b, c, kMagic, kSession, 1, t, t * 3);
                    }),
                    host.addr());
    settle(s);
    uint32_t tick, digest, expect = 2;
    while (rnet_session_take_rb_frame_commit(s, &tick, &digest)) {
      EXPECT_EQ(tick, expect);
      EXPECT_EQ(digest, expect * 3);
      expect++;
    }
    EXPECT_EQ(expect, 66u);
  }
  {
    SCOPED_TRACE("the peer-slot filter holds RB_POST, not RB_RESOLVED");
    host.raw.send(hello(2, 2, 2), host.addr());  // slot 2 speaks through the same peer
    rnet_session_set_rb_peer_slot(s, 1);
    host.raw.send(enc([&](void* b, size_t c) {
                    return rnet_proto_encode_rb_post(b, c, kMagic, kSession, 2, 1, 2, 3, 4, 1);
                  }),
                  host.addr());
    host.raw.send(enc([&](void* b, size_t c) {
                    return rnet_proto_encode_rb_resolved(b, c, kMagic, kSession, 2, 77);
                  }),
                  host.addr());
    host.raw.send(enc([&](void* b, size_t c) {
                    return rnet_proto_encode_rb_resolved(b, c, kMagic, kSession, 0, 78);
                  }),
                  host.addr());  // our own slot: an echo
    settle(s);
    EXPECT_EQ(rnet_session_take_rb_post(s, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    uint32_t tick = 0;
    EXPECT_EQ(rnet_session_take_rb_resolved(s, &tick), 1);
    EXPECT_EQ(tick, 77u);
    EXPECT_EQ(rnet_session_take_rb_resolved(s, &tick), 0);
    rnet_session_set_rb_peer_slot(s, -1);
    // A slot that never spoke through the bound sender is not taken.
    host.raw.send(enc([&](void* b, size_t c) {
                    return rnet_proto_encode_rb_resolved(b, c, kMagic, kSession, 3, 79);
                  }),
                  host.addr());
    settle(s);
    EXPECT_EQ(rnet_session_take_rb_resolved(s, &tick), 0);
  }
  {
    SCOPED_TRACE("seal rows: 30 frames send the first 24, numbered from the first row");
    std::vector<RbeInputFrame> frames(30);
    for (uint32_t i = 0; i < 30; i++) {
      frames[i] = RbeInputFrame{};
      frames[i].buttons = (uint16_t)(0x1000 + i);
      frames[i].analog = 5;
      frames[i].valid = 1;
    }
    ASSERT_EQ(rnet_session_send_rb_seal_rows(s, 4, 100, 130, 1, 10, frames.data(), 30), 0);
    auto got = of_type(host.raw.drain(), RNET_MSG_RB_SEAL_ROWS);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].row_count, 24);
    EXPECT_EQ(got[0].rows[0].analog, 1);
    // The same datagram received back (as from slot 1) is numbered.
    RNetSealRow rows[24];
    std::memcpy(rows, got[0].rows, sizeof rows);
    host.raw.send(enc([&](void* b, size_t c) {
                    return rnet_proto_encode_rb_seal_rows(b, c, kMagic, kSession, 1, 4, 100, 130,
                                                          1, 10, rows, 24);
                  }),
                  host.addr());
    settle(s);
    RbeInputFrame out[24];
    uint32_t count = 0, first = 0;
    ASSERT_EQ(rnet_session_take_rb_seal_rows(s, nullptr, nullptr, nullptr, nullptr, &first, out,
                                             &count),
              1);
    EXPECT_EQ(count, 24u);
    EXPECT_EQ(out[0].tick, 10u);
    EXPECT_EQ(out[23].tick, 33u);
    EXPECT_EQ(out[23].buttons, 0x1000 + 23);
    EXPECT_EQ(rnet_session_send_rb_seal_rows(s, 4, 100, 130, 1, 10, nullptr, 0), -1);
  }
  {
    SCOPED_TRACE("a MODSET that does not fit the buffer is consumed");
    host.raw.send(enc([&](void* b, size_t c) {
                    return rnet_proto_encode_modset(b, c, kMagic, kSession, 1,
                                                    "twenty characters!!!");
                  }),
                  host.addr());
    settle(s);
    char small[10];
    EXPECT_EQ(rnet_session_take_modset(s, small, sizeof small), 0);
    char big[64];
    EXPECT_EQ(rnet_session_take_modset(s, big, sizeof big), 0);
    host.raw.send(enc([&](void* b, size_t c) {
                    return rnet_proto_encode_modset_ack(b, c, kMagic, kSession, 1, 3, "accepted");
                  }),
                  host.addr());
    settle(s);
    uint8_t code = 0;
    EXPECT_EQ(rnet_session_take_modset_ack(s, &code, small, 4), 1);
    EXPECT_EQ(code, 3);
    EXPECT_STREQ(small, "acc");
  }
}

TEST(RnetSessionControl, SendsNeedTheRunningPhase) {
  clear_sim_env();
  Player p;
  Raw peer;
  SessionPtr s = make(config(2, 1, 2), &p);
  EXPECT_EQ(rnet_session_send_rb_resolved(s.get(), 1), -1);
  EXPECT_EQ(rnet_session_send_sio_multi_xfer(s.get(), 1, 2, 3, 4), -1);
  EXPECT_EQ(rnet_session_send_bye(s.get()), -1);
  ASSERT_EQ(rnet_session_start_lan(s.get(), "127.0.0.1:0", text_of(peer.ep).c_str()), 0);
  peer.send(hello(0, 2, 2), addr_of(s.get()));
  settle(s.get());
  EXPECT_EQ(s->phase, 2);
  peer.drain();
  EXPECT_EQ(rnet_session_send_rb_resolved(s.get(), 1), -1);
  EXPECT_EQ(rnet_session_send_modset(s.get(), "x"), -1);
  EXPECT_EQ(rnet_session_send_sio_multi_xfer(s.get(), 1, 2, 3, 4), 0);
  auto got = peer.drain();
  EXPECT_EQ(of_type(got, RNET_MSG_SIO_MULTI_XFER).size(), 2u);
  EXPECT_TRUE(of_type(got, RNET_MSG_RB_RESOLVED).empty());
  EXPECT_EQ(rnet_session_send_bye(s.get()), 0);
  EXPECT_EQ(of_type(peer.drain(), RNET_MSG_BYE).size(), 3u);
}
