// Hand-over points of the netplay driver: the parts of the integration and
// of the program it calls that are not built yet. Each is a plain call that
// changes nothing until its part replaces the definition here: the
// ownership steps, the pump's media keyframe steps, the wire reconcile and
// the core-divergence check.
#include "psx-runtime/netplay/netplay_rollback.h"

namespace vor_netplay {

// The wire reconcile: predictions stay as they are, and the local tip is
// the one the admission produced.
void np_wire_reconcile() {}
void np_rb_produce_local_tip_for_sim(uint32_t tick) { (void)tick; }
// No core-divergence check and no divergence, fork or rewind latches.
void np_check_core_diverge() {}
void np_reset_divergence_latches() {}
// The video regime's call into the wire reconcile: no fork-recovery state
// to clear.
void psx_netplay_hc_fork_recovery_clear() {}

// Rollback episodes: no ownership steps.
void psx_netplay_rb_ownership_step() {}

// The ownership step: equal POSTs hold the episode at the tip (no chain
// opens).
void np_rb_ownership_on_post_match(uint32_t tick) { np_rb_enter_tip_hold_at(tick); }
// The wire pump's video steps: no media keyframe to drive, no platform
// keyframe stream.
void np_rb_media_kf_host_drive() {}
void np_rb_platform_kf_stream() {}
int np_rb_episode_load_intercept(uint32_t tick) {
  (void)tick;
  return 0;
}
int np_rb_episode_load_into_media(uint32_t tick) {
  (void)tick;
  return 0;
}

}  // namespace vor_netplay
