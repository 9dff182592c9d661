// ICE latency link: measures the round-trip time to one lobby room member
// over an ICE path of its own ("RNETIR1" PING/PONG every 2 s) and reports the
// selected path type; switches once to relay-only candidates when no direct
// path connects within 3.5 s. Never carries game data.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "rnet/rnet.h"

namespace {

// First line of every datagram on this link; handle_datagram drops whatever does not start with
// exactly this text followed by LF.
constexpr const char* kMagic = "RNETIR1";
constexpr uint64_t kRelayAfterMs = 3500;
constexpr uint64_t kPingIntervalMs = 2000;
constexpr size_t kDatagramMax = 159;
// Upper limit for outgoing datagrams. A PING needs at most 34 bytes (8 + 5 + 20 digits + 1), so in
// practice the limit matters for PONG replies, which echo text chosen by the peer.
constexpr size_t kSendMax = 95;
constexpr uint64_t kRttClampMs = 60000;

}  // namespace

struct RNetIceRtt {
  RNetIceAgent* agent;
  RNetSignalEmitFn emit;
  void* user;
  // -1 until the first PONG and again after a successful switch to relay; otherwise the latest
  // sample, not an average.
  int rtt_ms;
  // 0 from calloc means no ping has gone out yet, so the first one leaves as soon as the agent's
  // state allows it.
  uint64_t next_ping_ms;
  uint64_t start_ms;
  int relay_restart_used;
  char path[16];
};

namespace {

void set_path(RNetIceRtt* l, const char* p) { std::snprintf(l->path, sizeof l->path, "%s", p); }

// The agent knows only this struct as its callback argument; the bridge swaps in the owner's own
// pointer. Without an emit callback, signals are dropped.
void ice_rtt_emit_bridge(const RNetSignal* signal, void* user) {
  RNetIceRtt* l = static_cast<RNetIceRtt*>(user);
  if (l && l->emit && signal) l->emit(signal, l->user);
}

bool parse_u64(const char* s, size_t n, uint64_t* out) {
  if (n == 0) return false;
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    const uint64_t d = (uint64_t)(s[i] - '0');
    // Rejects overflow before multiplying. With v = 1844674407370955161, a next digit of 5 gives
    // exactly UINT64_MAX and passes, while 6 makes the bound ...160 and fails.
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

void handle_datagram(RNetIceRtt* l, const char* buf, size_t n) {
  if (n > kDatagramMax) return;
  const char* end = buf + n;
  const char* lf1 = static_cast<const char*>(std::memchr(buf, '\n', n));
  if (!lf1 || (size_t)(lf1 - buf) != std::strlen(kMagic) || std::memcmp(buf, kMagic, std::strlen(kMagic)) != 0)
    return;
  const char* l2 = lf1 + 1;
  const char* lf2 = static_cast<const char*>(std::memchr(l2, '\n', (size_t)(end - l2)));
  if (!lf2) return;
  const char* l3 = lf2 + 1;
  const char* lf3 = static_cast<const char*>(std::memchr(l3, '\n', (size_t)(end - l3)));
  // The final LF is optional: without it the third line runs to the end of the datagram.
  const size_t l3_len = (size_t)((lf3 ? lf3 : end) - l3);
  const size_t l2_len = (size_t)(lf2 - l2);
  if (l2_len == 4 && std::memcmp(l2, "PING", 4) == 0) {
    char reply[kSendMax + 64];
    // The third line is echoed without being parsed, since the timestamp means something only to
    // the sender's clock. Beyond 81 characters the reply exceeds kSendMax and is not sent.
    int m = std::snprintf(reply, sizeof reply, "%s\nPONG\n%.*s\n", kMagic, (int)l3_len, l3);
    if (m >= 1 && (size_t)m <= kSendMax) rnet_ice_agent_send(l->agent, reply, (size_t)m);
  } else if (l2_len == 4 && std::memcmp(l2, "PONG", 4) == 0) {
    uint64_t ts = 0;
    if (!parse_u64(l3, l3_len, &ts)) return;
    // The timestamp came from this side's clock, so the two machines need no common time. The
    // clock is read when the pump drains the datagram, so time spent waiting for the next pump
    // counts as latency.
    const uint64_t now = rnet_os_monotonic_ms();
    if (now < ts) return;
    uint64_t rtt = now - ts;
    if (rtt > kRttClampMs) rtt = kRttClampMs;
    l->rtt_ms = (int)rtt;
  }
}

}  // namespace

extern "C" int rnet_ice_rtt_open(RNetIceRtt** out, const RNetIceConfig* config, RNetSignalEmitFn emit,
                                 void* user) {
  if (!out) return -1;
  *out = nullptr;
  if (!config) return -1;
  RNetIceRtt* l = static_cast<RNetIceRtt*>(std::calloc(1, sizeof(RNetIceRtt)));
  if (!l) return -1;
  l->emit = emit;
  l->user = user;
  l->rtt_ms = -1;
  l->start_ms = rnet_os_monotonic_ms();
  set_path(l, "pending");
  // The agent keeps l as its callback argument, so the fields the bridge reads are filled in
  // before this call.
  l->agent = rnet_ice_agent_create(config, ice_rtt_emit_bridge, l);
  if (!l->agent) {
    std::free(l);
    return -1;
  }
  *out = l;  // the owner may see signals emitted during gathering
  if (rnet_ice_agent_start_gathering(l->agent) != 0) {
    rnet_ice_agent_destroy(l->agent);
    std::free(l);
    *out = nullptr;
    return -1;
  }
  return 0;
}

extern "C" void rnet_ice_rtt_close(RNetIceRtt** link) {
  if (!link || !*link) return;
  // The agent goes first because its callback argument points into the memory freed next.
  rnet_ice_agent_destroy((*link)->agent);
  std::free(*link);
  *link = nullptr;
}

extern "C" void rnet_ice_rtt_push_signal(RNetIceRtt* link, const RNetSignal* signal) {
  if (!link || !signal) return;
  rnet_ice_agent_push_signal(link->agent, signal);
}

extern "C" void rnet_ice_rtt_pump(RNetIceRtt* l) {
  if (!l) return;
  rnet_ice_agent_poll(l->agent);
  int state = rnet_ice_agent_state(l->agent);
  const uint64_t now = rnet_os_monotonic_ms();
  // Restarting needs a TURN server and an agent that is not already relay-only. With start_ms
  // 10000, a pump at 13499 leaves the agent alone and one at 13500 restarts it.
  if (!l->relay_restart_used && !rnet_ice_agent_is_force_relay(l->agent) && state <= 2 &&
      rnet_ice_agent_has_turn(l->agent) && now - l->start_ms >= kRelayAfterMs) {
    if (rnet_ice_agent_restart_force_relay(l->agent) == 0) {
      l->start_ms = rnet_os_monotonic_ms();
      l->rtt_ms = -1;
      set_path(l, "pending");
    }
    // Set even when the restart fails, so it is attempted once per link and not on every pump.
    l->relay_restart_used = 1;
    // The state read earlier may be outdated after the restart, so the rest of this pump works
    // with a new one.
    rnet_ice_agent_poll(l->agent);
    state = rnet_ice_agent_state(l->agent);
  }
  if (state == 3 || state == 4) {
    char type[16];
    rnet_ice_agent_selected_info(l->agent, type, sizeof type, nullptr, 0, nullptr, 0);
    set_path(l, type);
    char buf[256];
    size_t n = 0;
    while (rnet_ice_agent_recv(l->agent, buf, 255, &n) == 0) handle_datagram(l, buf, n);
    if (l->next_ping_ms == 0 || now >= l->next_ping_ms) {
      const uint64_t ts = rnet_os_monotonic_ms();
      char ping[64];
      int m = std::snprintf(ping, sizeof ping, "%s\nPING\n%llu\n", kMagic, (unsigned long long)ts);
      // The deadline moves only after a complete send: a ping sent at 20000 sets 22000, while a
      // failed one is tried again at the next pump.
      if (m >= 1 && (size_t)m <= kSendMax && rnet_ice_agent_send(l->agent, ping, (size_t)m) == m)
        l->next_ping_ms = ts + kPingIntervalMs;
    }
  }
  if (state == 5) set_path(l, "failed");
}

extern "C" int rnet_ice_rtt_state(RNetIceRtt* link) { return link ? rnet_ice_agent_state(link->agent) : 0; }
extern "C" int rnet_ice_rtt_ms(RNetIceRtt* link) { return link ? link->rtt_ms : -1; }

extern "C" void rnet_ice_rtt_selected_path(RNetIceRtt* link, char* out, size_t cap) {
  if (!out || cap == 0) return;
  const char* p = !link ? "none" : (link->path[0] ? link->path : "pending");
  std::snprintf(out, cap, "%s", p);
}
