// Sessions over an ICE link: the start, signals in both directions, the wait
// for the link (phase 0), the automatic restart through the TURN relay when
// the direct path fails, stalls or stays silent, and the link's figures in
// the statistics. The session pump calls ice_pump first in every round.
//
// [SECTION] bridges  [SECTION] relay fallback  [SECTION] pump and stats
// [SECTION] public interface
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/log.h"
#include "rnet/rnet_session_int.h"

using namespace rnet_session_detail;

namespace {

constexpr int kIceCompleted = 4;
constexpr int kIceFailed = 5;

bool link_up(int state) { return state == 3 || state == kIceCompleted; }

// ---- [SECTION] bridges -------------------------------------------------------

void ice_emit_bridge(const RNetSignal* signal, void* user) {
  const RNetSession* s = static_cast<const RNetSession*>(user);
  if (s && s->cb.on_signal) s->cb.on_signal(signal, s->cb.user);
}

int ice_send_bridge(void* ctx, const void* data, size_t length) {
  return rnet_ice_agent_send(static_cast<RNetIceAgent*>(ctx), data, length);
}

int ice_recv_bridge(void* ctx, void* buf, size_t cap, size_t* out_length) {
  return rnet_ice_agent_recv(static_cast<RNetIceAgent*>(ctx), buf, cap, out_length);
}

// ---- [SECTION] relay fallback --------------------------------------------------

struct RelayLimits {
  uint64_t early_ms, stall_ms, dead_ms;
};

// A whole decimal number within lo..hi, else the default (also for an unset
// or empty variable).
uint64_t env_ms(const char* name, uint64_t def, uint64_t lo, uint64_t hi) {
  const char* v = std::getenv(name);
  if (!v || !v[0] || v[0] < '0' || v[0] > '9') return def;
  char* end = nullptr;
  const unsigned long long x = std::strtoull(v, &end, 10);
  if (!end || *end != 0 || x < lo || x > hi) return def;
  return x;
}

bool fallback_disabled() {
  const char* v = std::getenv("RNET_ICE_NO_RELAY_FALLBACK");
  return v && v[0] && v[0] != '0';
}

// Read again at every test, so a change takes effect at the next pump.
RelayLimits relay_limits() {
  RelayLimits l;
  l.stall_ms = env_ms("RNET_ICE_RELAY_FALLBACK_MS", 5000, 2000, 60000);
  l.early_ms = env_ms("RNET_ICE_RELAY_PRIVATE_MS", 2500, 1000, 30000);
  if (l.early_ms > l.stall_ms) l.early_ms = l.stall_ms;
  l.dead_ms = env_ms("RNET_ICE_RELAY_DEAD_MS", 6000, 2000, 30000);
  return l;
}

// A link that connected directly but never carried one datagram of this
// session: only a direct path counts (an agent without a library agent
// reports no type and is left alone).
bool silent_direct_path(RNetSession* s, uint64_t t, uint64_t dead_ms) {
  if (s->last_valid_ms != 0 || s->ice_connected_ms == 0) return false;
  if (t < s->ice_connected_ms || t - s->ice_connected_ms < dead_ms) return false;
  char type[16];
  rnet_ice_agent_selected_info(s->ice, type, sizeof type, nullptr, 0, nullptr, 0);
  return type[0] && std::strcmp(type, "relay") != 0;
}

// Restarts the agent relay-only, once, before the session runs: when it
// failed, when it is not connected after the stall limit (or the early
// limit while every remote candidate is a private address, which a peer
// behind another NAT cannot reach), or when a direct path stayed silent.
void relay_fallback_test(RNetSession* s) {
  RNetIceAgent* a = s->ice;
  if (s->phase == 3 || rnet_ice_agent_relay_fallback_done(a) || rnet_ice_agent_is_force_relay(a) ||
      !rnet_ice_agent_has_turn(a) || fallback_disabled())
    return;
  const RelayLimits lim = relay_limits();
  const uint64_t t = now(s);
  const uint64_t elapsed = s->ice_start_ms && t > s->ice_start_ms ? t - s->ice_start_ms : 0;
  const int state = rnet_ice_agent_state(a);
  const bool private_only = rnet_ice_agent_remote_only_private(a) != 0;
  bool fire;
  if (state == kIceFailed)
    fire = true;
  else if (!link_up(state))
    fire = elapsed >= lim.stall_ms || (private_only && elapsed >= lim.early_ms);
  else
    fire = silent_direct_path(s, t, lim.dead_ms);
  if (!fire) return;
  if (private_only)
    std::fprintf(stderr,
                 LOG_RNET_ICE "TURN fallback with RFC1918-only remotes so far — restarting "
                              "force_relay so both sides can gather typ relay (early=%llums "
                              "stall=%llums)\n",
                 (unsigned long long)lim.early_ms, (unsigned long long)lim.stall_ms);
  else
    std::fprintf(stderr,
                 LOG_RNET_ICE "TURN fallback after host/STUN stall (%llums) — restarting "
                              "force_relay\n",
                 (unsigned long long)lim.stall_ms);
  if (rnet_ice_agent_restart_force_relay(a) != 0) return;
  s->transport.ice_ctx = a;
  s->ice_start_ms = now(s);
  s->ice_connected_ms = 0;
  s->phase = 0;
}

}  // namespace

// ---- [SECTION] pump and stats ---------------------------------------------------

namespace rnet_session_detail {

void ice_pump(RNetSession* s) {
  relay_fallback_test(s);
  rnet_ice_agent_poll(s->ice);
  if (s->phase == 0 && rnet_ice_agent_state(s->ice) == kIceCompleted) {
    enter_hello(s);
    if (s->ice_connected_ms == 0) s->ice_connected_ms = now(s);
  }
}

void ice_fill_stats(const RNetSession* s, RNetSessionStats* st) {
  if (!s->ice) {
    std::snprintf(st->path_type, sizeof st->path_type, "lan");
    return;
  }
  const int state = rnet_ice_agent_state(s->ice);
  st->ice_state = (uint32_t)state;
  const int r = rnet_ice_agent_selected_info(s->ice, st->path_type, sizeof st->path_type,
                                             st->local_address, sizeof st->local_address,
                                             st->remote_address, sizeof st->remote_address);
  if (state == kIceFailed)
    std::snprintf(st->path_type, sizeof st->path_type, "failed");
  else if (r != 0 && !link_up(state))
    std::snprintf(st->path_type, sizeof st->path_type, "pending");
}

void ice_destroy(RNetSession* s) {
  rnet_ice_agent_destroy(s->ice);
  s->ice = nullptr;
}

}  // namespace rnet_session_detail

// ---- [SECTION] public interface ---------------------------------------------------

extern "C" int rnet_session_start_ice(RNetSession* s, const RNetIceConfig* config) {
  if (!s || !config) return -1;
  // The transport's bridges name the old agent: retire them first.
  rnet_transport_shutdown(&s->transport);
  ice_destroy(s);
  s->ice = rnet_ice_agent_create(config, ice_emit_bridge, s);
  if (!s->ice) return -1;
  rnet_transport_start_ice(&s->transport, ice_send_bridge, ice_recv_bridge, s->ice);
  s->ice_start_ms = now(s);
  s->ice_connected_ms = 0;
  s->phase = 0;
  if (rnet_ice_agent_start_gathering(s->ice) != 0) {
    rnet_transport_shutdown(&s->transport);
    ice_destroy(s);
    return -1;
  }
  return 0;
}

extern "C" void rnet_session_push_signal(RNetSession* s, const RNetSignal* signal) {
  if (s && s->ice && signal) rnet_ice_agent_push_signal(s->ice, signal);
}

extern "C" int rnet_session_ice_state(const RNetSession* s) {
  return s && s->ice ? rnet_ice_agent_state(s->ice) : 0;
}
