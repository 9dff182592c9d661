// Ownership chains: after a verified episode whose confirmed remote inputs
// already run far past its tip, the episode is committed at once and the
// next one opened from the tip toward that frontier, so that replay rather
// than predicted live play catches the machine up. Slot 0 opens every chain
// episode; the other side follows its begins. Chains are bounded in hops
// and ticks, and a live exit suppresses new ones for a while. Also the
// replay's own extension toward the frontier. Part of the rollback
// controller's record; emulation thread only.
#pragma once

#include <cstdint>

#include "psx-runtime/core/psx_runtime.h"

namespace vor_netplay {

struct RbChain {
  int opening = 0;          // the chain's next episode is being opened
  uint32_t frontier = 0;    // the frontier that opening aims at
  uint32_t hops = 0;        // episodes committed in the current chain
  uint32_t origin_tip = 0;  // tip the current chain started at (0: none)
  int skip_snap = 0;        // the next chain episode loads the pin at the tip
  // No chain before this tip and this time (0: no limit of that kind).
  uint32_t suppress_until_tip = 0;
  int64_t suppress_until_ms = 0;
};

// The PSX_RB_CHAIN_ settings, read on every use, with their defaults for the
// binding's input delay and whether video plays.
struct RbChainLimits {
  uint32_t min_ahead, max_hops, max_ticks, suppress_ticks, suppress_ms;
  int video;
};
RbChainLimits np_rb_chain_limits();

// What follows a matching verify at tip with the confirmed frontier after it.
enum class RbChainStep {
  peer_ahead_light,  // live: a peer-ahead light episode never chains
  heal_keyframe,     // live: nor does a heal keyframe episode
  final_hold,        // the frontier is not past the tip: tip hold
  final_live,        // the frontier is close: live
  suppressed,        // live, without arming a new suppression
  next_span,         // commit and open the next chain episode
  budget,            // the chain's hops or ticks are spent: live
};
// The decision (a suppression that has run out is cleared on the way).
RbChainStep np_rb_chain_decide(uint32_t tip, uint32_t frontier, const RbChainLimits& limits);

// Ends the episode at tip and goes live; arm starts a new suppression.
void np_rb_ownership_exit_to_live(uint32_t tip, uint32_t frontier, const char* reason, int arm);
// Commits at tip and opens (slot 0) or awaits (other slots) the next span.
void np_rb_ownership_chain_next_span(uint32_t tip, uint32_t frontier);

// ---- What the opening, the tip hold, the abort and the loads read -----------
// The chain's next episode is being opened, and the frontier it aims at.
bool np_rb_chain_opening();
uint32_t np_rb_chain_frontier();
// The hop count and origin cleared (a tip hold, a live exit, a peer-ahead
// light opening); at an abort also the skip-snap pin.
void np_rb_chain_clear_hops();
void np_rb_chain_on_abort();
// The skip-snap pin is set and the agreed tick equals load: a follower needs
// no ring snapshot of it.
bool np_rb_chain_follow_skip_snap(uint32_t load);
// The pending-load step's skip-snap: the episode's load at the agreed tip
// restored from the pin (or the ring), the resume armed at L + 1 (1: done).
int np_rb_chain_skip_snap_load(CPUState* cpu, uint32_t load, uint32_t bios, uint32_t entry);

}  // namespace vor_netplay
