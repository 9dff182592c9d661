// Helpers for the session tests: a raw loopback socket standing in for a
// peer, encoders returning byte vectors, a fake clock, and a lockstep player
// that drives one session and records the inputs it published.
#ifndef VOR_TESTS_RNET_SESSION_UTIL_H
#define VOR_TESTS_RNET_SESSION_UTIL_H

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/socket.h"
#include "rnet/rnet.h"
#include "rnet/rnet_session_int.h"

namespace sess_test {

constexpr uint32_t kMagic = 0x524E4554u;
constexpr uint32_t kSession = 0x5E55;

inline void clear_sim_env() {
  for (const char* v :
       {"RNET_SIM_LATENCY_MS", "RNET_SIM_JITTER_MS", "RNET_SIM_LOSS_PCT", "RNET_SIM_SEED"})
    unsetenv(v);
}

inline RNetEndpoint local_endpoint(RNetSocket s) {
  PlatSockAddr4 a{};
  plat_sock_local_addr(s, &a);
  RNetEndpoint e;
  std::memcpy(&e, &a, sizeof e);
  return e;
}

inline uint16_t port_of(const RNetEndpoint& e) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&e.port_be);
  return (uint16_t)((p[0] << 8) | p[1]);
}

inline std::string text_of(const RNetEndpoint& e) {
  return "127.0.0.1:" + std::to_string(port_of(e));
}

inline std::string addr_of(RNetSession* s) {
  return text_of(local_endpoint(rnet_session_transport_for_test(s)->socket));
}

using Bytes = std::vector<uint8_t>;

// A plain socket on 127.0.0.1.
struct Raw {
  RNetSocket s = RNET_SOCKET_INVALID;
  RNetEndpoint ep{};
  Raw() {
    s = rnet_os_socket_create_dgram();
    RNetEndpoint any;
    rnet_os_resolve_sockaddr("127.0.0.1", 0, &any);
    rnet_os_bind(s, &any);
    rnet_os_set_nonblocking(s);
    rnet_os_setsockopt_recvbuf(s, 4 << 20);
    ep = local_endpoint(s);
  }
  ~Raw() { rnet_os_socket_destroy(&s); }
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;
  void send(const Bytes& d, const std::string& to) const {
    RNetEndpoint e;
    char host[64];
    uint16_t port = 0;
    rnet_os_parse_hostport(to.c_str(), host, sizeof host, &port);
    rnet_os_resolve_sockaddr(host, port, &e);
    rnet_os_sendto(s, d.data(), d.size(), &e);
  }
  std::vector<RNetMessage> drain() const {
    std::vector<RNetMessage> out;
    uint8_t buf[RNET_DATAGRAM_MAX];
    int n;
    while ((n = rnet_os_recvfrom(s, buf, sizeof buf, nullptr, nullptr)) > 0) {
      RNetMessage m;
      if (rnet_proto_decode(buf, (size_t)n, kMagic, &m) == 0) out.push_back(m);
    }
    return out;
  }
};

inline std::vector<RNetMessage> of_type(const std::vector<RNetMessage>& v, uint16_t type) {
  std::vector<RNetMessage> out;
  for (const RNetMessage& m : v)
    if (m.type == type) out.push_back(m);
  return out;
}

template <typename F>
Bytes enc(F f) {
  Bytes d(RNET_DATAGRAM_MAX);
  int n = f(d.data(), d.size());
  d.resize(n > 0 ? (size_t)n : 0);
  return d;
}
inline Bytes hello(uint8_t slot, uint8_t players, uint8_t delay, uint32_t sid = kSession) {
  return enc([&](void* b, size_t c) {
    return rnet_proto_encode_hello(b, c, kMagic, sid, slot, players, delay);
  });
}
inline Bytes ready(uint8_t slot) {
  return enc([&](void* b, size_t c) { return rnet_proto_encode_ready(b, c, kMagic, kSession, slot); });
}
inline Bytes start(uint32_t tick) {
  return enc([&](void* b, size_t c) { return rnet_proto_encode_start(b, c, kMagic, kSession, tick); });
}
inline Bytes bye(uint8_t slot) {
  return enc([&](void* b, size_t c) { return rnet_proto_encode_bye(b, c, kMagic, kSession, slot); });
}
inline Bytes delay_sync(uint8_t d, uint32_t tick) {
  return enc([&](void* b, size_t c) {
    return rnet_proto_encode_delay_sync(b, c, kMagic, kSession, d, tick);
  });
}
inline Bytes confirm(uint8_t slot, uint32_t tick, uint32_t hash, uint16_t epoch = 0) {
  return enc([&](void* b, size_t c) {
    return rnet_proto_encode_input_confirm(b, c, kMagic, kSession, slot, epoch, tick, hash);
  });
}
inline Bytes input(uint8_t slot, const std::vector<uint32_t>& ticks, uint8_t value,
                   uint16_t epoch = 0, uint32_t ack = 0) {
  std::vector<RNetInputSample> v;
  for (uint32_t t : ticks) {
    RNetInputSample s{};
    s.tick = t;
    s.length = 8;
    std::memset(s.payload, value, 8);
    s.valid = 1;
    v.push_back(s);
  }
  return enc([&](void* b, size_t c) {
    return rnet_proto_encode_input(b, c, kMagic, kSession, slot, epoch, ack, v.data(),
                                   (int)v.size());
  });
}

// A settable clock for the sessions that take one.
struct FakeClock {
  uint64_t ms = 1000;
};

// Records what a session published; its local input for a tick is a
// function of the tick and the slot, so both sides can check it.
struct Player {
  int slot = 0;
  FakeClock* clock = nullptr;
  static uint64_t now(void* user) { return static_cast<Player*>(user)->clock->ms; }
  std::vector<std::vector<uint8_t>> published;  // per tick: every slot's payload byte
  static uint8_t value_for(int slot, uint32_t tick) {
    return (uint8_t)(tick * 7u + (uint32_t)slot * 31u + 1u);
  }
  static void sample(uint32_t tick, RNetInputSample* out, void* user) {
    Player* p = static_cast<Player*>(user);
    out->length = 8;
    std::memset(out->payload, value_for(p->slot, tick), 8);
  }
  static void publish(uint32_t tick, const RNetInputSample* in, uint32_t count, void* user) {
    Player* p = static_cast<Player*>(user);
    if (p->published.size() != tick) return;  // out of order: leaves a visible gap
    std::vector<uint8_t> row;
    for (uint32_t i = 0; i < count; i++) row.push_back(in[i].length ? in[i].payload[0] : 0);
    p->published.push_back(row);
  }
};

inline RNetSessionConfig config(uint8_t players, uint8_t local, uint8_t delay,
                                uint32_t mask = 0) {
  RNetSessionConfig c{};
  c.player_count = players;
  c.local_slot = local;
  c.input_delay = delay;
  c.window_margin = 3;
  c.session_id = kSession;
  c.protocol_magic = kMagic;
  c.slot_mask = mask;
  return c;
}

// The session clock is the player's fake clock when it has one.
inline RNetSessionCallbacks callbacks(Player* p) {
  RNetSessionCallbacks cb{};
  cb.sample_local = Player::sample;
  cb.publish = Player::publish;
  cb.user = p;
  if (p->clock) cb.now_ms = Player::now;
  return cb;
}

// One lockstep step: pump, then try to admit the sim tick; advances on
// success. Returns 1 when a tick was admitted.
inline int step(RNetSession* s) {
  rnet_session_pump(s);
  if (!rnet_session_is_running(s)) return 0;
  if (rnet_session_try_admit(s, rnet_session_sim_tick(s))) {
    rnet_session_advance(s);
    return 1;
  }
  return 0;
}

// Lockstep under the link simulator. Each frame pumps once and admits every
// tick it can; a frame of 30 ms keeps the resent confirmations within the
// simulator's 256 held datagrams at 100 ms latency.
constexpr uint32_t kSoakTicks = 2000;
constexpr uint32_t kSoakFrameMs = 30;
constexpr uint8_t kSoakDelay = 16;       // the host's delay at the start
constexpr uint8_t kSoakDelayLater = 20;  // and from a little after tick 1000

inline void set_soak_env() {
  setenv("RNET_SIM_LATENCY_MS", "100", 1);
  setenv("RNET_SIM_JITTER_MS", "20", 1);
  setenv("RNET_SIM_LOSS_PCT", "10", 1);
}

// One frame of one side; the host raises its delay at tick 1000 so that a
// change (and the fill of the ticks it skips) travels under loss too.
inline void soak_frame(RNetSession* s) {
  rnet_session_pump(s);
  if (!rnet_session_is_running(s)) return;
  for (int i = 0; i < 64; i++) {
    const uint32_t tick = rnet_session_sim_tick(s);
    if (!rnet_session_try_admit(s, tick)) break;
    rnet_session_advance(s);
    if (tick == 1000 && rnet_session_local_slot(s) == 0)
      rnet_session_request_delay_change(s, kSoakDelayLater);
  }
}

// Plays one side of a two-process match: frame() runs one frame (with
// whatever else the side does each frame) until `ticks` rows are published;
// then the side keeps serving its peer (whose confirmations are resent only
// by admission attempts) and says BYE every 500 ms until the peer says BYE,
// stop() holds, or linger_ms pass. Bounded by limit_ms in all.
inline void play_side(RNetSession* s, const Player& p, uint32_t ticks, uint64_t limit_ms,
                      uint64_t linger_ms, const std::function<void()>& frame,
                      const std::function<bool()>& stop) {
  const uint64_t t0 = rnet_os_monotonic_ms();
  uint64_t done_at = 0, last_bye = 0;
  while (rnet_os_monotonic_ms() - t0 < limit_ms) {
    frame();
    const uint64_t now = rnet_os_monotonic_ms();
    if (p.published.size() >= ticks) {
      if (done_at == 0) done_at = now;
      if (now - last_bye >= 500) {
        rnet_session_send_bye(s);
        last_bye = now;
      }
      if (s->bye_received || stop() || now - done_at >= linger_ms) return;
    }
  }
}

// FNV-1a over the first n published rows; 0 when fewer were published.
inline uint32_t rows_digest(const Player& p, uint32_t n) {
  if (p.published.size() < n) return 0;
  std::vector<uint8_t> flat;
  for (uint32_t i = 0; i < n; i++)
    flat.insert(flat.end(), p.published[i].begin(), p.published[i].end());
  return rnet_checksum(flat.data(), flat.size());
}

// Every published row holds each slot's own input of the tick it was
// sampled for, or the empty seed of the first ticks.
inline bool rows_plausible(const Player& p, uint32_t n) {
  for (uint32_t t = 0; t < n && t < p.published.size(); t++)
    for (size_t slot = 0; slot < p.published[t].size(); slot++) {
      const uint8_t v = p.published[t][slot];
      if (t < kSoakDelay) {
        if (v != 0) return false;
        continue;
      }
      bool found = false;
      for (uint32_t d = 2; d <= kSoakDelayLater && !found; d++)
        found = v == Player::value_for((int)slot, t - d);
      if (!found) return false;
    }
  return true;
}

}  // namespace sess_test

#endif
