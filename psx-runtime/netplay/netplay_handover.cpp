// Hand-over points of the netplay driver: the parts of the integration and
// of the program it calls that are not built yet. Each is a plain call that
// changes nothing until its part replaces the definition here: the tip
// hold and tip extension steps.
#include "psx-runtime/netplay/netplay_rollback.h"

namespace vor_netplay {

// The video regime's call into the tip hold: no tip hold to commit when
// video starts.
void np_rb_finalize_tip_hold() {}
// The wire reconcile's block of the tip hold's quiet release: no tip hold,
// nothing to block.
void psx_netplay_rb_tip_hold_block_quiet(int on) { (void)on; }

// Rollback episodes: no tip hold.
NpTipHoldGate np_rb_tip_hold_gate() { return NpTipHoldGate{0, 0, 0}; }

// The tip hold: entering it (a verify that takes the peer's RESOLVED for
// its POST, or the ownership step's hold at the tip) commits the episode at
// the tip and goes live; a new mismatch is never absorbed by a tip
// extension, and no CPU pin is kept at the tip.
void np_rb_enter_tip_hold_at(uint32_t tick) { np_rb_commit_episode_at(tick); }
int psx_netplay_rb_tip_extend(uint32_t mismatch) {
  (void)mismatch;
  return 0;
}
void np_rb_pin_baseline_from_cpu(uint32_t tick) { (void)tick; }
// No tip extension to abandon, no tip hold to finalize.
void np_rb_maybe_abandon_tip_extend(uint32_t tick) { (void)tick; }
void np_rb_tip_hold_poll() {}
void np_rb_pin_baseline_from_ring(uint32_t tick) { (void)tick; }
// No tip-hold span or agreed span to protect in the dense window.
NpDenseGuard np_rb_dense_guard() { return NpDenseGuard{0, 0, 0, 0, 0}; }

}  // namespace vor_netplay

extern "C" {
// The tip hold as the host sees it: never holding.
int psx_netplay_rb_tip_holding(void) { return 0; }
}
