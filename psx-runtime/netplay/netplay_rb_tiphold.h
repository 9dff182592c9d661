// The tip hold and the tip extension: a verified episode held open at its
// tip while the machine runs live, extended (and re-replayed from a reload
// when ticks already run are affected) by late mismatches, and committed
// once the wire is quiet, the peer commits or a time cap expires. Part of
// the rollback controller's record; emulation thread only.
#pragma once

#include <cstdint>

namespace vor_netplay {

struct RbTipHold {
  uint32_t until = 0;          // the hold stays open without a commit through this tick (0: not holding)
  int64_t enter_ms = 0;        // entry time, never 0 while holding
  int64_t quiet_t0_ms = 0;     // start of the quiet window (0: none)
  int block_quiet = 0;         // the quiet release is blocked
  uint32_t coalesce_n = 0;     // extensions absorbed during this hold
  int rereplay_pending = 0;    // a deferred re-replay waits
  uint32_t rereplay_from = 0;  // its start tick (the tip when it was deferred)
  uint32_t rereplay_mismatch = 0;  // the earliest mismatch it must cover
  int extend_rereplay = 0;     // a re-replay load is in progress
  uint32_t extend_from = 0;    // the current extension resimulates from this tick (0: none)
  int64_t defer_logged_tip = -1, fmv_refuse_logged_sim = -1, pin_skew_logged_tick = -1;
  uint32_t verified_tip = 0;   // the tip whose POSTs matched when the hold was entered
  // The admission stands at this tick, held back by the hold itself (a
  // deferred re-replay, or a held button past the slack); 0: it is not.
  uint32_t parked_sim = 0;
  int64_t settled_t0_ms = 0;   // start of the settled window (0: none)
  uint32_t settled_target = 0, settled_coalesce = 0, settled_sim = 0;  // what the window started on
};

constexpr int64_t kTipThrashCapMs = 100;
constexpr int64_t kTipSafetyMs = 250;
constexpr int64_t kTipDeferPeerMs = 400;
constexpr int64_t kTipRemoteHeldMs = 500;
constexpr int64_t kTipAbsoluteMs = 2000;
constexpr uint32_t kTipPeerAheadTicks = 8;
constexpr uint32_t kTipRaceTicks = 24;
constexpr uint32_t kTipMaxSealSpan = 64;

// Phase 4 to 5 at tip t (a record not verifying ignores it).
void np_rb_enter_tip_hold_at(uint32_t tick);
// The commit of a tip hold (only while holding).
void np_rb_finalize_tip_hold();
// The tip extension of a mismatch at tick for a slot (-1: any): 1 when the
// open episode absorbed it.
int psx_netplay_rb_tip_extend(uint32_t mismatch, int32_t slot = -1);
// The follower's share: a begin of the open epoch and load that raises the
// target, or asks for a re-replay (flags bit 1).
void np_rb_tip_extend_follow(uint32_t mismatch, uint32_t target, int32_t slot, uint8_t flags);
// A peer commit stored by the pump ends an extension above it (1: the
// episode ended).
int np_rb_maybe_abandon_tip_extend(uint32_t tick);
// The pump's last step: the verify-phase abandon check, and while holding
// the abandon check and the finalize poll.
void np_rb_tip_hold_poll();
// Keep-live at tick s: the live machine already is the state of s (1: no
// reload is needed, the re-replay restarted after s).
int np_rb_tip_extend_keep_live(uint32_t tick);
// A re-replay load is in progress, and its restart once the load applied.
bool np_rb_tip_extend_rereplay_active();
void np_rb_arm_rereplay_after_load(uint32_t tick);
// A deferred re-replay started (1).
int np_rb_flush_tip_hold_deferred_rereplay();
// The CPU pin from the live machine at tick (1: pinned).
int np_rb_pin_baseline_from_cpu(uint32_t tick);
// The wire shows a remote button change within the runway after tip (1).
int np_rb_tip_hold_wire_pending_release(uint32_t tip);
// The quiet release blocked (1: and the quiet window restarted) or
// unblocked (0); only while holding. The wire reconcile's lever.
void psx_netplay_rb_tip_hold_block_quiet(int on);
// Accessors of the hold.
uint32_t psx_netplay_rb_tip_hold_invent_slack();
uint32_t psx_netplay_rb_tip_runway();
// The local and peer POST of the open episode forgotten.
void np_rb_clear_post_state();
// Every tip-hold and tip-extension value back to its initial state (commits
// and aborts).
void np_rb_tip_hold_clear();

}  // namespace vor_netplay
