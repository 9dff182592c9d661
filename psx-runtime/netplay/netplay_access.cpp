// What the rest of the program asks about the netplay session: whether one
// runs and how (seat, pad, tick, mode, transport, delay, the peer's lead and
// liveness), and the silence limit the host's admission wait applies. Cheap
// reads of the driver's record and the session; each answers a fixed value
// without a session.
#include <cstring>

#include "psx-runtime/netplay/netplay_internal.h"

using namespace vor_netplay;

namespace {

bool active() { return g_np.session && g_np.active; }

constexpr uint32_t kPeerSilenceLimitMs = 1500;
constexpr uint32_t kLivenessFromTick = 48;

// Stall tags of the admission scheduler during which a silent peer is
// still waited for.
bool liveness_exempt_stall(const char* tag) {
  static const char* const kExempt[] = {"boot_tip_wait", "boot_dig0_wait", "pcap_freeze"};
  if (!tag) return false;
  for (const char* t : kExempt)
    if (!std::strcmp(tag, t)) return true;
  return false;
}

}  // namespace

extern "C" {

int psx_netplay_active(void) { return active() ? 1 : 0; }
int psx_netplay_is_running(void) { return active() && np_rnet().is_running(g_np.session) ? 1 : 0; }
int psx_netplay_is_host(void) { return active() && g_np.local_slot == 0 ? 1 : 0; }
int psx_netplay_local_slot(void) { return active() ? g_np.local_slot : -1; }
int psx_netplay_input_player(void) { return active() ? g_np.input_player : 0; }
uint32_t psx_netplay_sim_tick(void) { return active() ? np_rnet().sim_tick(g_np.session) : 0; }
int psx_netplay_rollback_mode(void) { return active() && g_np.rollback ? 1 : 0; }
const char* psx_netplay_transport_name(void) {
  if (!active()) return "none";
  return g_np.is_ice ? "ice" : "lan";
}
int psx_netplay_ice_failed(void) { return active() && g_np.is_ice && np_rnet().ice_state(g_np.session) == 5 ? 1 : 0; }

int psx_netplay_input_delay(void) {
  if (!active()) return 2;
  RNetSessionStats st;
  np_rnet().get_stats(g_np.session, &st);
  return st.committed_delay;  // 0 is a delay too: rollback without delay
}

int psx_netplay_remote_lead(void) {
  if (!active()) return 0;
  RNetSessionStats st;
  np_rnet().get_stats(g_np.session, &st);
  return st.remote_lead;
}

int psx_netplay_input_desync(uint32_t* tick, uint32_t* local_hash, uint32_t* remote_hash) {
  return active() ? np_rnet().input_desync(g_np.session, tick, local_hash, remote_hash) : 0;
}

int psx_netplay_peer_disconnected(uint32_t timeout_ms) {
  return active() ? np_rnet().peer_disconnected(g_np.session, timeout_ms) : 0;
}

void psx_netplay_touch_peer_liveness(void) {
  if (active()) np_rnet().touch_peer_liveness(g_np.session);
}

// During play a peer silent for 1.5 s ends the match; boot, the boot-digest
// wait and a prediction-cap freeze are exempt.
uint32_t psx_netplay_running_liveness_timeout_ms(void) {
  if (!active()) return kPeerSilenceLimitMs;
  if (liveness_exempt_stall(rbe_sched_admit_stall_tag())) return 0;
  if (np_rnet().sim_tick(g_np.session) < kLivenessFromTick) return 0;
  return kPeerSilenceLimitMs;
}

uint32_t psx_netplay_resolved_through(void) { return active() ? rbe_hc_resolved_through(&g_np.hash_check) : 0; }

int psx_netplay_hash_confirm_through(uint32_t tick) {
  return active() ? rbe_hc_confirm_through(&g_np.hash_check, tick) : 0;
}

}  // extern "C"
