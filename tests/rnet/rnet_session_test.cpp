// The netplay session over loopback: handshake states, who may send START,
// DELAY_SYNC, BYE and INPUT_CONFIRM, admission and its stall reasons, the
// input acceptance window and bundle spans, delay negotiation, state blob
// transfer and probe, and the control queues. A raw socket on 127.0.0.1
// plays the other instance where a test needs exact datagrams.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>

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

// Pumps until pred holds or 2 s pass.
bool pump_until(RNetSession* s, const std::function<bool()>& pred) {
  const uint64_t deadline = rnet_os_monotonic_ms() + 2000;
  while (rnet_os_monotonic_ms() < deadline) {
    rnet_session_pump(s);
    if (pred()) return true;
    rnet_session_wait_recv(s, 2);
  }
  return false;
}

// Lets the datagrams sent to s arrive, then pumps them in.
void settle(RNetSession* s) {
  for (int i = 0; i < 5; i++) {
    rnet_session_wait_recv(s, 2);
    rnet_session_pump(s);
  }
}

uint32_t fnv_inputs(uint32_t tick, const std::vector<std::pair<uint8_t, uint8_t>>& len_value) {
  std::vector<uint8_t> b;
  for (int i = 0; i < 4; i++) b.push_back((uint8_t)(tick >> (8 * i)));
  for (auto [len, v] : len_value) {
    b.push_back(len);
    b.push_back(0);
    for (int i = 0; i < len; i++) b.push_back(v);
  }
  return rnet_checksum(b.data(), b.size());
}

// A guest session (slot 1 of 2) whose fixed peer is a raw socket speaking
// as the host, started and running at tick 0.
struct GuestOfRaw {
  Player player;
  Raw host;
  SessionPtr s;
  explicit GuestOfRaw(uint8_t delay = 2, uint8_t players = 2, FakeClock* clock = nullptr) {
    clear_sim_env();
    player.slot = 1;
    player.clock = clock;
    s = make(config(players, 1, delay), &player);
    EXPECT_EQ(rnet_session_start_lan(s.get(), "127.0.0.1:0", text_of(host.ep).c_str()), 0);
  }
  std::string addr() { return addr_of(s.get()); }
  void run() {
    host.send(hello(0, s->cfg.player_count, s->delay), addr());
    host.send(ready(0), addr());
    settle(s.get());
    host.send(start(0), addr());
    EXPECT_TRUE(pump_until(s.get(), [&] { return rnet_session_is_running(s.get()) != 0; }));
    host.drain();
  }
};

// A host session (slot 0 of 2) that learns its peer, with a raw guest.
struct HostOfRaw {
  Player player;
  Raw guest;
  SessionPtr s;
  explicit HostOfRaw(uint8_t delay = 2, FakeClock* clock = nullptr) {
    clear_sim_env();
    player.clock = clock;
    s = make(config(2, 0, delay), &player);
    EXPECT_EQ(rnet_session_start_lan(s.get(), "127.0.0.1:0", ""), 0);
  }
  std::string addr() { return addr_of(s.get()); }
  void run() {
    guest.send(hello(1, 2, s->delay), addr());
    guest.send(ready(1), addr());
    EXPECT_TRUE(pump_until(s.get(), [&] { return rnet_session_is_running(s.get()) != 0; }));
  }
};

}  // namespace

// ---- lifecycle and handshake ------------------------------------------------

TEST(RnetSession, CreateRefusesBadConfigurations) {
  Player p;
  RNetSessionCallbacks cb = callbacks(&p);
  struct Case {
    const char* name;
    uint8_t players, local, wire;
    bool ok;
  } cases[] = {
      {"two players", 2, 0, 0, true},        {"eight players", 8, 7, 0, true},
      {"one player", 1, 0, 0, false},        {"nine players", 9, 0, 0, false},
      {"slot above count", 2, 3, 0, false},  {"observer wire 0", 3, 3, 0, true},
      {"observer wire 5", 3, 3, 5, true},    {"observer on a player's slot", 3, 3, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RNetSessionConfig cfg = config(c.players, c.local, 2);
    cfg.wire_slot = c.wire;
    RNetSession* s = rnet_session_create(&cfg, &cb);
    EXPECT_EQ(s != nullptr, c.ok);
    rnet_session_destroy(s);
  }
  RNetSessionConfig cfg = config(2, 0, 2);
  RNetSessionCallbacks no_publish = cb;
  no_publish.publish = nullptr;
  EXPECT_EQ(rnet_session_create(&cfg, &no_publish), nullptr);
  EXPECT_EQ(rnet_session_create(nullptr, &cb), nullptr);
  EXPECT_STREQ(rnet_version_string(), "0.1.0");
  EXPECT_EQ(rnet_session_local_slot(nullptr), -1);
  RNetSessionStats st;
  st.sim_tick = 5;
  rnet_session_get_stats(nullptr, &st);
  EXPECT_EQ(st.sim_tick, 0u);
}

TEST(RnetSession, TwoSessionsStartAtTickZeroAndTheGuestTakesTheHostsDelay) {
  clear_sim_env();
  Player hp, gp;
  gp.slot = 1;
  SessionPtr host = make(config(2, 0, 5), &hp);
  SessionPtr guest = make(config(2, 1, 2), &gp);
  ASSERT_EQ(rnet_session_start_lan(host.get(), "127.0.0.1:0", ""), 0);
  ASSERT_EQ(rnet_session_start_lan(guest.get(), "127.0.0.1:0", addr_of(host.get()).c_str()), 0);
  const uint64_t deadline = rnet_os_monotonic_ms() + 3000;
  while (rnet_os_monotonic_ms() < deadline &&
         !(rnet_session_is_running(host.get()) && rnet_session_is_running(guest.get()))) {
    rnet_session_pump(host.get());
    rnet_session_pump(guest.get());
    rnet_session_wait_recv(host.get(), 1);
  }
  ASSERT_TRUE(rnet_session_is_running(host.get()));
  ASSERT_TRUE(rnet_session_is_running(guest.get()));
  EXPECT_EQ(rnet_session_sim_tick(guest.get()), 0u);
  EXPECT_EQ(rnet_session_committed_delay(guest.get()), 5);
  for (uint32_t t = 0; t < 5; t++) {
    RNetInputSample smp;
    EXPECT_TRUE(rnet_session_peek_input(guest.get(), 1, t, &smp)) << t;
    EXPECT_EQ(smp.length, 0);
  }
}

TEST(RnetSession, HostSendsOneStartAndAnswersAGuestThatMissedIt) {
  HostOfRaw h;
  h.run();
  settle(h.s.get());
  auto got = h.guest.drain();
  EXPECT_EQ(of_type(got, RNET_MSG_START).size(), 1u);
  EXPECT_EQ(rnet_session_sim_tick(h.s.get()), 0u);
  // The guest still announces READY: its START was lost.
  rnet_os_sleep_micros(110000);
  h.guest.send(ready(1), h.addr());
  settle(h.s.get());
  EXPECT_EQ(of_type(h.guest.drain(), RNET_MSG_START).size(), 1u);
}

TEST(RnetSession, HandshakeStates) {
  {
    SCOPED_TRACE("a HELLO for three players leaves a two-player session in phase 1");
    GuestOfRaw g;
    g.host.send(hello(0, 3, 2), g.addr());
    settle(g.s.get());
    EXPECT_EQ(g.s->phase, 1);
    g.host.send(hello(0, 2, 2), g.addr());
    settle(g.s.get());
    EXPECT_EQ(g.s->phase, 2);
  }
  {
    SCOPED_TRACE("a START before the host's HELLO is not taken: the delay is not known yet");
    GuestOfRaw g(2);
    g.host.send(ready(0), g.addr());
    g.host.send(start(0), g.addr());
    settle(g.s.get());
    EXPECT_FALSE(rnet_session_is_running(g.s.get()));
    g.host.send(hello(0, 2, 6), g.addr());
    g.host.send(start(0), g.addr());
    settle(g.s.get());
    EXPECT_TRUE(rnet_session_is_running(g.s.get()));
    EXPECT_EQ(rnet_session_committed_delay(g.s.get()), 6);
  }
  {
    SCOPED_TRACE("slot mask 0b101: slot 1 never needs to be ready");
    clear_sim_env();
    Player p;
    Raw guest2;
    SessionPtr s = make(config(3, 0, 2, 0b101), &p);
    ASSERT_EQ(rnet_session_start_lan(s.get(), "127.0.0.1:0", ""), 0);
    guest2.send(hello(2, 3, 2), addr_of(s.get()));
    guest2.send(ready(2), addr_of(s.get()));
    EXPECT_TRUE(pump_until(s.get(), [&] { return rnet_session_is_running(s.get()) != 0; }));
  }
  {
    SCOPED_TRACE("an observer never marks itself ready and never sends START");
    clear_sim_env();
    Player p;
    Raw peer;
    SessionPtr s = make(config(2, 2, 2), &p);
    ASSERT_EQ(rnet_session_start_lan(s.get(), "127.0.0.1:0", text_of(peer.ep).c_str()), 0);
    peer.send(ready(0), addr_of(s.get()));
    peer.send(ready(1), addr_of(s.get()));
    settle(s.get());
    EXPECT_TRUE(rnet_session_is_observer(s.get()));
    EXPECT_FALSE(s->ready[2]);
    EXPECT_EQ(s->phase, 1);
    EXPECT_TRUE(of_type(peer.drain(), RNET_MSG_START).empty());
  }
}

TEST(RnetSession, PeerLossFollowsTheSessionClock) {
  FakeClock clock;
  GuestOfRaw g(2, 2, &clock);
  struct Case {
    uint32_t timeout, silent_ms;
    int lost;
  } never_heard[] = {{1000, 90000, 0}, {1000, 90001, 1}, {2000, 120000, 0}, {2000, 120001, 1}};
  const uint64_t created = clock.ms;
  for (const auto& c : never_heard) {
    clock.ms = created + c.silent_ms;
    EXPECT_EQ(rnet_session_peer_disconnected(g.s.get(), c.timeout), c.lost) << c.silent_ms;
  }
  EXPECT_EQ(rnet_session_peer_disconnected(g.s.get(), 0), 0);
  rnet_session_touch_peer_liveness(g.s.get());
  clock.ms += 999;
  EXPECT_EQ(rnet_session_peer_disconnected(g.s.get(), 1000), 0);
  clock.ms += 1;
  EXPECT_EQ(rnet_session_peer_disconnected(g.s.get(), 1000), 1);
}

// ---- who may speak ------------------------------------------------------------

TEST(RnetSession, ForgeriesBeforeThePeerIsLearnedAreIgnored) {
  clear_sim_env();
  Player gp;
  gp.slot = 1;
  Raw forger, host;
  // A guest that learns its peer: nothing is known yet.
  SessionPtr g = make(config(2, 1, 2), &gp);
  ASSERT_EQ(rnet_session_start_lan(g.get(), "127.0.0.1:0", ""), 0);
  const std::string to = addr_of(g.get());
  forger.send(start(0), to);
  forger.send(delay_sync(20, 1000), to);
  forger.send(bye(0), to);
  forger.send(confirm(0, 0, 0xBAD), to);
  settle(g.get());
  EXPECT_EQ(g->phase, 1);
  EXPECT_EQ(rnet_session_committed_delay(g.get()), 2);
  EXPECT_FALSE(g->delay_pending);
  EXPECT_EQ(rnet_session_peer_disconnected(g.get(), 60000), 0);
  EXPECT_FALSE(rnet_session_transport_for_test(g.get())->peer_known);
  EXPECT_EQ(g->valid_datagrams, 0u);
  // The real host is learned from its HELLO and is then the only voice.
  host.send(hello(0, 2, 2), to);
  host.send(ready(0), to);
  settle(g.get());
  EXPECT_TRUE(rnet_session_transport_for_test(g.get())->peer_known);
  forger.send(start(0), to);
  forger.send(bye(0), to);
  settle(g.get());
  EXPECT_EQ(g->phase, 2);
  host.send(start(0), to);
  settle(g.get());
  EXPECT_TRUE(rnet_session_is_running(g.get()));
  // After START, only the host's DELAY_SYNC and confirmations count.
  forger.send(delay_sync(9, 500), to);
  forger.send(confirm(0, 3, 0xBAD), to);
  settle(g.get());
  EXPECT_FALSE(g->delay_pending);
  EXPECT_FALSE(g->desync);
  host.send(delay_sync(9, 500), to);
  settle(g.get());
  EXPECT_TRUE(g->delay_pending);
}

// A two-player session whose host is a LAN hub, and its guest.
struct HubAndGuest {
  Player hp, gp;
  SessionPtr hub, g;
  std::string hub_addr;
  HubAndGuest() {
    clear_sim_env();
    gp.slot = 1;
    hub = make(config(2, 0, 2), &hp);
    g = make(config(2, 1, 2), &gp);
    EXPECT_EQ(rnet_session_start_lan_hub(hub.get(), "127.0.0.1:0"), 0);
    hub_addr = addr_of(hub.get());
    EXPECT_EQ(rnet_session_start_lan(g.get(), "127.0.0.1:0", hub_addr.c_str()), 0);
  }
};

TEST(RnetSession, ForgeriesThroughAHubAreIgnored) {
  HubAndGuest pair;
  SessionPtr& hub = pair.hub;
  SessionPtr& g = pair.g;
  const std::string& hub_addr = pair.hub_addr;
  Raw forger;
  const uint64_t deadline = rnet_os_monotonic_ms() + 3000;
  while (rnet_os_monotonic_ms() < deadline &&
         !(rnet_session_is_running(hub.get()) && rnet_session_is_running(g.get()))) {
    rnet_session_pump(hub.get());
    rnet_session_pump(g.get());
    rnet_session_wait_recv(hub.get(), 1);
  }
  ASSERT_TRUE(rnet_session_is_running(g.get()));
  // A slotless START or DELAY_SYNC from a stranger is not relayed, and the
  // hub's own session is the host: it takes neither.
  forger.send(delay_sync(9, 1000), hub_addr);
  forger.send(start(0), hub_addr);
  // Slot 1 belongs to the guest: the hub drops a stranger speaking for it.
  // Slot 2 is no player of this session: the hub neither relays nor takes it.
  forger.send(bye(1), hub_addr);
  forger.send(confirm(1, 0, 0xBAD), hub_addr);
  forger.send(hello(2, 2, 2), hub_addr);
  forger.send(bye(2), hub_addr);
  forger.send(confirm(2, 0, 0xBAD), hub_addr);
  for (int i = 0; i < 5; i++) {
    rnet_session_wait_recv(hub.get(), 2);
    rnet_session_pump(hub.get());
    rnet_session_pump(g.get());
  }
  for (RNetSession* s : {hub.get(), g.get()}) {
    EXPECT_EQ(rnet_session_peer_disconnected(s, 60000), 0);
    EXPECT_FALSE(s->desync);
    EXPECT_FALSE(s->delay_pending);
    EXPECT_EQ(rnet_session_committed_delay(s), 2);
  }
}

// A third socket names slot 5 of a two-player hub and sends everything a
// player could: it never becomes a member, so nothing the session sends
// reaches it and nothing it sends is taken, by the hub or by the guest.
TEST(RnetSession, AHubStrangerNamingAnUnheldSlotIsNeitherServedNorHeard) {
  HubAndGuest pair;
  SessionPtr& hub = pair.hub;
  SessionPtr& g = pair.g;
  const std::string& hub_addr = pair.hub_addr;
  Player& hp = pair.hp;
  Player& gp = pair.gp;
  Raw stranger;
  auto both_reach = [&](size_t ticks) {
    const uint64_t deadline = rnet_os_monotonic_ms() + 5000;
    while (rnet_os_monotonic_ms() < deadline &&
           (hp.published.size() < ticks || gp.published.size() < ticks)) {
      while (step(hub.get())) {
      }
      while (step(g.get())) {
      }
      rnet_session_wait_recv(hub.get(), 1);
    }
    return hp.published.size() >= ticks && gp.published.size() >= ticks;
  };
  ASSERT_TRUE(both_reach(10));
  const uint8_t kSlot = 5;
  stranger.send(hello(kSlot, 2, 2), hub_addr);
  stranger.send(ready(kSlot), hub_addr);
  stranger.send(input(kSlot, {20, 21, 22}, 0x66), hub_addr);
  stranger.send(delay_sync(9, 40), hub_addr);
  for (uint8_t op : {0, 5})
    stranger.send(enc([&](void* b, size_t c) {
                    return rnet_proto_encode_state_begin(b, c, kMagic, kSession, kSlot, op, 0, 7,
                                                         4096, 1);
                  }),
                  hub_addr);
  stranger.send(enc([&](void* b, size_t c) {
                  return rnet_proto_encode_rb_sync(b, c, kMagic, kSession, kSlot, 1, 30, 0, 0,
                                                   0, 2, 0);  // an abort
                }),
                hub_addr);
  stranger.send(bye(kSlot), hub_addr);
  ASSERT_TRUE(both_reach(80)) << "stalls: hub " << rnet_admit_stall_name(hub->stall_reason)
                              << ", guest " << rnet_admit_stall_name(g->stall_reason);
  EXPECT_FALSE(rnet_session_transport_for_test(hub.get())->member_known[kSlot]);
  EXPECT_TRUE(stranger.drain().empty());
  // Both admitted the same inputs, the stranger's among none of them.
  const size_t n = std::min(hp.published.size(), gp.published.size());
  for (size_t t = 0; t < n; t++) EXPECT_EQ(hp.published[t], gp.published[t]) << t;
  for (RNetSession* s : {hub.get(), g.get()}) {
    EXPECT_EQ(rnet_session_committed_delay(s), 2);
    EXPECT_FALSE(s->delay_pending);
    EXPECT_EQ(rnet_session_state_busy(s), 0);
    EXPECT_FALSE(s->xfer.active);
    EXPECT_EQ(rnet_session_take_rb_sync(s, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                        nullptr),
              0);
    EXPECT_EQ(rnet_session_peer_disconnected(s, 60000), 0);
    EXPECT_FALSE(s->bound_slots & (1u << kSlot));
  }
}

// ---- input exchange and admission ---------------------------------------------

TEST(RnetSession, AdmissionStallsThenPublishesOnAgreement) {
  HostOfRaw h;
  EXPECT_EQ(rnet_session_try_admit(h.s.get(), 0), 0);
  EXPECT_EQ(h.s->stall_reason, (uint32_t)RNET_ADMIT_NOT_RUNNING);
  h.run();
  RNetSession* s = h.s.get();
  EXPECT_EQ(rnet_session_try_admit(s, 0), 0);
  EXPECT_STREQ(rnet_admit_stall_name(s->stall_reason), "wait_remote_input");
  EXPECT_TRUE(rnet_session_peek_input(s, 0, 2, nullptr));  // sampled at tick 0 + delay
  EXPECT_EQ(rnet_session_try_admit(s, 5), 0);
  EXPECT_STREQ(rnet_admit_stall_name(s->stall_reason), "sim_mismatch");
  EXPECT_EQ(rnet_session_sim_tick(s), 0u);

  h.guest.send(input(1, {0, 1, 2}, 0x42), h.addr());
  settle(s);
  EXPECT_EQ(rnet_session_try_admit(s, 0), 0);
  EXPECT_STREQ(rnet_admit_stall_name(s->stall_reason), "wait_confirm");
  // Tick 0: the host's seeded empty input, the guest's 8 bytes of 0x42.
  h.guest.send(confirm(1, 0, fnv_inputs(0, {{0, 0}, {8, 0x42}})), h.addr());
  settle(s);
  EXPECT_EQ(rnet_session_try_admit(s, 0), 1);
  ASSERT_EQ(h.player.published.size(), 1u);
  EXPECT_EQ(h.player.published[0], (std::vector<uint8_t>{0, 0x42}));
  RNetSessionStats st;
  rnet_session_get_stats(s, &st);
  EXPECT_EQ(st.admitted_ticks, 1u);
  EXPECT_EQ(st.stall_reason, 0u);
  EXPECT_EQ(st.stall_episodes, 1u);  // one run of stalls, before and after START
  rnet_session_advance(s);

  h.guest.send(confirm(1, 1, 0xBAD), h.addr());
  settle(s);
  EXPECT_EQ(rnet_session_try_admit(s, 1), 0);
  EXPECT_STREQ(rnet_admit_stall_name(s->stall_reason), "desync");
  uint32_t tick = 99, local = 0, peer = 0;
  EXPECT_EQ(rnet_session_input_desync(s, &tick, &local, &peer), 1);
  EXPECT_EQ(tick, 1u);
  EXPECT_EQ(peer, 0xBADu);
  rnet_session_hard_resync(s);
  EXPECT_EQ(rnet_session_input_desync(s, nullptr, nullptr, nullptr), 0);

  const char* names[] = {"ok",     "not_running",      "state_xfer",        "sim_mismatch",
                         "desync", "wait_local_input", "wait_remote_input", "wait_confirm"};
  for (uint32_t i = 0; i < 8; i++) EXPECT_STREQ(rnet_admit_stall_name(i), names[i]);
  EXPECT_STREQ(rnet_admit_stall_name(9), "unknown");
}

// A side that stopped admitting (its load applied, its peer still on the
// way to its own) keeps its last ticks' confirmations going out: pumping
// alone never sends a lost one again; keep_confirming does, every 4 ms at
// most, and confirms a tick whose peer input came in after the last
// admission attempt. Nothing is published and the sim tick stays.
TEST(RnetSession, AStoppedSideKeepsConfirmingItsLastTicks) {
  FakeClock clock;
  GuestOfRaw g(2, 2, &clock);
  g.run();
  RNetSession* s = g.s.get();
  g.host.send(input(0, {0, 1}, 0x42), g.addr());
  settle(s);
  EXPECT_EQ(rnet_session_try_admit(s, 0), 0);  // the host's confirmations are missing
  auto confirmed = [&] {
    std::map<uint32_t, uint32_t> ticks;  // tick -> hash
    for (const RNetMessage& m : of_type(g.host.drain(), RNET_MSG_INPUT_CONFIRM)) ticks[m.tick] = m.input_hash;
    return ticks;
  };
  const auto first = confirmed();  // lost on the way
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first.at(0), fnv_inputs(0, {{8, 0x42}, {0, 0}}));
  g.host.send(input(0, {2}, 0x42), g.addr());
  clock.ms += 10;
  settle(s);
  EXPECT_TRUE(confirmed().empty());  // the pump sends inputs, never a confirmation
  clock.ms += 10;
  rnet_session_keep_confirming(s);
  const auto again = confirmed();
  ASSERT_EQ(again.size(), 3u);
  EXPECT_EQ(again.at(0), first.at(0));
  EXPECT_EQ(again.at(1), first.at(1));
  // Tick 2's own input was sampled at tick 0; the host's came later.
  EXPECT_EQ(again.at(2), fnv_inputs(2, {{8, 0x42}, {8, Player::value_for(1, 0)}}));
  clock.ms += 3;
  rnet_session_keep_confirming(s);
  EXPECT_TRUE(confirmed().empty());
  clock.ms += 1;
  rnet_session_keep_confirming(s);
  EXPECT_EQ(confirmed().size(), 3u);
  EXPECT_TRUE(g.player.published.empty());
  EXPECT_EQ(rnet_session_sim_tick(s), 0u);
}

TEST(RnetSession, InputAcceptanceWindow) {
  GuestOfRaw g(2);
  g.run();
  RNetSession* s = g.s.get();
  rnet_session_set_sim_tick(s, 100);  // delay 2, margin 3: window 89..113
  struct Case {
    uint32_t tick;
    bool stored;
    const char* why;
  } cases[] = {
      {88, true, "below the window, but nothing newer is held and 88 + 64 >= 100"},
      {113, true, "the top of the window"},
      {114, false, "beyond the window"},
      {80, false, "below the window with newer ticks held"},
      {95, true, "inside the window"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    g.host.send(input(0, {c.tick}, 0x10), g.addr());
    settle(s);
    EXPECT_EQ(rnet_ring_get(&s->rings[0], c.tick, nullptr) == 1, c.stored);
  }
  // A tick already held keeps its first sample.
  g.host.send(input(0, {95}, 0x77), g.addr());
  settle(s);
  RNetInputSample smp;
  ASSERT_TRUE(rnet_session_peek_remote_input(s, 0, 95, &smp));
  EXPECT_EQ(smp.payload[0], 0x10);
  EXPECT_NE(rnet_session_remote_arrival_age_ms(s, 0, 95), 0xFFFFFFFFu);
  EXPECT_EQ(rnet_session_remote_arrival_age_ms(s, 1, 95), 0xFFFFFFFFu);  // the local slot
  EXPECT_EQ(rnet_session_remote_arrival_age_ms(s, 0, 96), 0xFFFFFFFFu);
  // After a hard resync, inputs of the old epoch change nothing.
  rnet_session_hard_resync(s);
  g.host.send(input(0, {1}, 0x10, 0, 50), g.addr());
  settle(s);
  EXPECT_FALSE(rnet_ring_get(&s->rings[0], 1, nullptr));
  EXPECT_EQ(s->peer_ack_tick, 0u);
  g.host.send(input(0, {1}, 0x10, 1, 50), g.addr());
  settle(s);
  EXPECT_TRUE(rnet_ring_get(&s->rings[0], 1, nullptr));
  EXPECT_EQ(s->peer_ack_tick, 50u);
}

TEST(RnetSession, BundleSpansAndRepeatLimit) {
  HostOfRaw h(2);
  h.run();
  RNetSession* s = h.s.get();
  for (uint32_t t = 0; t <= 28; t++) {
    rnet_session_set_sim_tick(s, t);
    rnet_session_prepare_local_tip(s, t);
  }
  // Top 30; the guest acknowledged nothing, so ticks 1..30 go out again.
  h.guest.drain();
  rnet_os_sleep_micros(9000);
  rnet_session_pump(s);
  auto inputs = of_type(h.guest.drain(), RNET_MSG_INPUT);
  ASSERT_EQ(inputs.size(), 2u);
  EXPECT_EQ(inputs[0].sample_count, 21);
  EXPECT_EQ(inputs[1].sample_count, 9);
  EXPECT_EQ(inputs[0].samples[0].tick, 1u);
  // Two identical rounds 3 ms apart, inside the 8 ms repeat period: one
  // bundle. On a loaded machine the sleep can overrun the period (then the
  // second round rightly sends again), so such a try is taken again.
  constexpr uint64_t kRepeatMs = 8;
  for (int attempt = 0;; ++attempt) {
    rnet_os_sleep_micros(9000);
    const uint64_t start = rnet_os_monotonic_ms();
    rnet_session_pump(s);
    rnet_os_sleep_micros(3000);
    rnet_session_pump(s);
    const uint64_t gap = rnet_os_monotonic_ms() - start;
    const size_t sent = of_type(h.guest.drain(), RNET_MSG_INPUT).size();
    if (gap < kRepeatMs) {
      EXPECT_EQ(sent, 2u) << "rounds " << gap << " ms apart";
      break;
    }
    ASSERT_LT(attempt, 9) << "no two rounds within " << kRepeatMs << " ms in ten tries";
  }
  // Once the guest acknowledges, the span is delay + 1 ticks.
  h.guest.send(input(1, {0}, 1, 0, 30), h.addr());
  settle(s);
  h.guest.drain();
  rnet_os_sleep_micros(9000);
  rnet_session_pump(s);
  inputs = of_type(h.guest.drain(), RNET_MSG_INPUT);
  ASSERT_EQ(inputs.size(), 1u);
  EXPECT_EQ(inputs[0].sample_count, 3);
}

// ---- delay negotiation ---------------------------------------------------------

TEST(RnetSession, DelayChangeRequests) {
  FakeClock clock;
  HostOfRaw h(4, &clock);
  h.run();
  RNetSession* s = h.s.get();
  rnet_session_set_sim_tick(s, 100);
  h.guest.drain();
  struct Case {
    uint32_t at_tick;
    int ask;
    int result;
    int sent_delay;  // -1: nothing sent
    uint32_t sent_tick;
    const char* why;
  } cases[] = {
      {100, 4, 0, -1, 0, "the current delay with nothing pending"},
      {100, 6, 1, 6, 116, "100 + 2 x 4 + 8"},
      {105, 6, 1, 6, 116, "the same change again keeps its tick"},
      {105, 8, 1, 8, 121, "another value replaces it"},
      {105, 4, 1, 4, 121, "the current delay cancels the pending change"},
      {105, 1, 1, 2, 121, "clamped up to 2"},
      {105, 25, 1, 20, 121, "clamped down to 20"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    rnet_session_set_sim_tick(s, c.at_tick);
    EXPECT_EQ(rnet_session_request_delay_change(s, c.ask), c.result);
    auto syncs = of_type(h.guest.drain(), RNET_MSG_DELAY_SYNC);
    if (c.sent_delay < 0) {
      EXPECT_TRUE(syncs.empty());
    } else {
      ASSERT_EQ(syncs.size(), 1u);
      EXPECT_EQ(syncs[0].new_delay, c.sent_delay);
      EXPECT_EQ(syncs[0].effective_tick, c.sent_tick);
    }
  }
  // Ask for 6 at 100 again and advance to it: in force at 116, not before.
  rnet_session_set_sim_tick(s, 100);
  s->delay_pending = false;
  ASSERT_EQ(rnet_session_request_delay_change(s, 6), 1);
  // The pump repeats it every 50 ms.
  clock.ms += 49;
  rnet_session_pump(s);
  h.guest.drain();
  clock.ms += 1;
  rnet_session_pump(s);
  EXPECT_EQ(of_type(h.guest.drain(), RNET_MSG_DELAY_SYNC).size(), 1u);
  while (rnet_session_sim_tick(s) < 115) rnet_session_advance(s);
  EXPECT_EQ(rnet_session_committed_delay(s), 4);
  rnet_session_advance(s);
  EXPECT_EQ(rnet_session_committed_delay(s), 6);
  // A guest proposes nothing: its peers would not take it.
  GuestOfRaw g;
  g.run();
  EXPECT_EQ(rnet_session_request_delay_change(g.s.get(), 6), 0);
}

TEST(RnetSession, ReceivedDelayChanges) {
  GuestOfRaw g(2);
  g.run();
  RNetSession* s = g.s.get();
  struct Case {
    uint8_t wire_delay;
    uint8_t expect;
  } ranges[] = {{0, 2}, {1, 2}, {7, 7}, {20, 20}, {21, 20}, {255, 20}};
  for (const auto& c : ranges) {
    SCOPED_TRACE((int)c.wire_delay);
    g.host.send(delay_sync(c.wire_delay, rnet_session_sim_tick(s) + 5), g.addr());
    settle(s);
    EXPECT_TRUE(s->delay_pending);
    EXPECT_EQ(s->pending_delay, c.expect);
    for (int i = 0; i < 5; i++) rnet_session_advance(s);
    EXPECT_EQ(rnet_session_committed_delay(s), c.expect);
  }
  // Back to delay 2 at tick 50, then a change to 6 that arrives late.
  g.host.send(delay_sync(2, 0), g.addr());
  settle(s);
  rnet_session_set_sim_tick(s, 50);
  RNetInputSample last{};
  last.tick = 51;
  last.length = 8;
  std::memset(last.payload, 0x5A, 8);
  last.valid = 1;
  rnet_ring_store(&s->local_ring, &last);
  g.host.send(delay_sync(6, 40), g.addr());
  settle(s);
  EXPECT_EQ(rnet_session_committed_delay(s), 6);
  EXPECT_FALSE(s->delay_pending);
  // The ticks the larger delay skips hold the last input, so admission
  // never waits for a local input that would never be sampled.
  for (uint32_t t = 52; t < 56; t++) {
    RNetInputSample smp;
    ASSERT_TRUE(rnet_session_peek_input(s, 1, t, &smp)) << t;
    EXPECT_EQ(smp.payload[0], 0x5A);
  }
}

TEST(RnetSession, HelloDelayAdoption) {
  {
    SCOPED_TRACE("before START a guest takes the host's delay and seeds it");
    GuestOfRaw g(2);
    g.host.send(hello(0, 2, 5), g.addr());
    settle(g.s.get());
    EXPECT_EQ(rnet_session_committed_delay(g.s.get()), 5);
    for (uint32_t t = 0; t < 5; t++) EXPECT_TRUE(rnet_session_peek_input(g.s.get(), 1, t, nullptr));
    for (uint8_t bad : {1, 21}) {
      g.host.send(hello(0, 2, bad), g.addr());
      settle(g.s.get());
      EXPECT_EQ(rnet_session_committed_delay(g.s.get()), 5) << (int)bad;
    }
  }
  {
    SCOPED_TRACE("running at tick 0 it still adopts; later it keeps its own");
    GuestOfRaw g(2);
    g.run();
    g.host.send(hello(0, 2, 6), g.addr());
    settle(g.s.get());
    EXPECT_EQ(rnet_session_committed_delay(g.s.get()), 6);
    rnet_session_advance(g.s.get());
    g.host.send(hello(0, 2, 9), g.addr());
    settle(g.s.get());
    EXPECT_EQ(rnet_session_committed_delay(g.s.get()), 6);
  }
  {
    SCOPED_TRACE("the host never adopts, nor a guest from another slot");
    HostOfRaw h(3);
    h.guest.send(hello(1, 2, 7), h.addr());
    settle(h.s.get());
    EXPECT_EQ(rnet_session_committed_delay(h.s.get()), 3);
  }
}
