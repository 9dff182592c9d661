// The driver's side of rollback on the wire: the reconcile that replaces
// predicted remote inputs by the real ones and decides between a silent
// correction of the history and a rewind, the scrub of predictions ahead of
// a released button, the core-divergence check's fork recovery, and the
// controller calls all of it makes (one table a test can replace).
// Emulation thread only.
#pragma once

#include <cstdint>

#include "rnet/rnet.h"

namespace vor_netplay {

// What the reconcile and the divergence check ask of the rollback
// controller. The table in use is the controller's own unless a test chose
// another; every member must be set.
struct NpReconcileCalls {
  // Rewind blocks and the video regime.
  int (*take_promote_sweep)();
  int (*rewind_suppressed)();
  int (*fmv_defer_rewind)();
  int (*fmv_lockstep)();
  int (*fmv_unlock_grace)();
  int (*fmv_desync_hold)();
  int (*post_fmv_heal_eligible)();
  int (*fmv_episode_unsafe)(uint32_t tick);
  void (*request_post_fmv_heal_kf)();
  int (*platform_fork_accepted)(uint32_t tick);
  uint32_t (*baseline_fork_cap)();
  // Episodes and the tip hold.
  int (*episode_open)();
  int (*tip_holding)();
  int (*load_pending)();
  int (*resimulating)();
  uint32_t (*episode_target)();
  uint32_t (*tip_runway)();
  int (*begin_rewind)(uint32_t tick, int32_t seat);
  int (*tip_extend)(uint32_t tick);
  void (*tip_hold_block_quiet)(int on);
  // The mismatch consumed as an aborted resimulation (1).
  int (*abort_resim_core_mismatch)(uint32_t sim, uint32_t local, uint32_t peer);
};
void np_reconcile_use_calls(const NpReconcileCalls* calls);  // null: the controller's own

// The promotion gate the input contract consults: whether the hash check
// agrees through the record's tick (0 for a null record or hash check).
struct NpPromoteGate {
  const RbeHashCheck* hash_check;
  uint32_t tick;
};
int np_hash_confirm_promote_gate(const NpPromoteGate* gate);

// Every tick after edge, up to the scrub's end, whose history frame for the
// seat is a prediction that differs from real becomes real's confirmed
// frame. Returns how many were replaced.
uint32_t np_scrub_ahead_predicted(int seat, uint32_t edge, const RbeInputFrame& real);

// The deferred rewind remembered in cooldown (0: none).
int np_reconcile_deferred(uint32_t* tick, int32_t* seat);

// The fork recovery's state: fork tick (-1 none), first sim tick at which it
// was seen, sim tick of the last attempt (-1 none).
struct NpForkRecovery {
  int64_t fork_tick, first_seen, last_attempt;
};

// Forgets the cached PSX_RB_HC_SILENT decision (tests).
void np_reconcile_forget_env();

// The fork recovery begun afresh at the current sim tick (its persistence
// counts from now); psx_netplay_hc_fork_recovery_clear forgets it.
void psx_netplay_hc_fork_recovery_restart();

}  // namespace vor_netplay
