// The agreed watermark (the tick through which both sides' digests agree
// and a snapshot exists), the peer's advertised watermark and the gate that
// waits for it, and the choice of an episode's load tick. Part of the
// rollback controller's record; emulation thread only.
#pragma once

#include <cstdint>

namespace vor_netplay {

struct RbAgreed {
  int valid;
  uint32_t through;  // the agreed tick
  uint32_t span_lo;  // ticks span_lo..through count as agreed
  uint32_t peer_resolved;
  int gate_clock;  // the peer RESOLVED gate's clock runs
  int64_t gate_t0_ms;
  int gate_expired;
  int past_frontier_sticky;  // the gate blocks without expiry
  uint32_t advertised;
  int64_t advertised_ms;
  int holdoff_set;  // a tip-hold commit happened at holdoff_t0_ms
  int64_t holdoff_t0_ms;
  // Values already logged by the load choice's once-per-value lines.
  uint32_t raise_logged, holdoff_clamp_logged, gate_clamp_logged;
};

constexpr int64_t kRbPeerGateMs = 500;
constexpr int64_t kRbTipHoldHoldoffMs = 300;
constexpr uint32_t kRbLoadWalkMax = 255;

// Moves the watermark up to the newest confirmed interval snapshot while
// live, and advertises it.
void np_rb_advance_agreed_from_hc();
// Repairs a watermark whose snapshots left the ring (or sets one first).
void np_rb_heal_agreed_if_aged_out();
// Sends rb_resolved(tick) three times and raises the record's watermark.
void np_rb_advertise_agreed(uint32_t tick);
// Raises the peer-resolved watermark to tick.
void np_rb_apply_peer_resolved(uint32_t tick);
// Every queued rb_resolved into the peer-resolved watermark.
void np_rb_drain_peer_resolved();
// 1 while a load at tick must wait for the peer's watermark.
int np_rb_peer_resolved_gate_blocks(uint32_t load_tick);
// The hash check's agreed tick when it is confirmed, else 0.
uint32_t np_rb_hc_provable_through();
// A tip-hold commit starts the holdoff; true for 300 ms after it.
void np_rb_note_tip_hold_commit();
bool np_rb_tip_hold_holdoff_active();
// The load tick of an episode bounded by bound (the mismatch tick, or the
// fork-capped one): 1 with *out set, 0 when none can be chosen.
int np_rb_choose_load_tick(uint32_t bound, uint32_t* out);

}  // namespace vor_netplay

namespace vor_netplay {

// ---- Aborts, realigns and the rewind cooldown (netplay_rb_abort.cpp) ----------
// What an abort's reason names; the tick beside it is the divergence's sim
// tick (resimulation) or the load tick (media fault without an episode).
enum class RbAbortKind { other, post_diverge, baseline, resim_core, media, desync };

struct RbAbort {
  uint32_t wire_class = 1;  // sent with the next abort rb_sync
  uint32_t wire_realign_tick = 0;
  int from_peer = 0;  // the abort answers the peer's own: nothing is sent back
  uint32_t cooldown_until = 0;
  int promote_sweep = 0;
  uint32_t mismatch_streak = 0;
  uint32_t fork_cap = 0;
  uint32_t fork_streak = 0, fork_streak_tick = 0;
  uint32_t resim_diverge_tick = 0, resim_diverge_streak = 0;
  int64_t peer_abort_last_epoch = -1;
  int baseline_matched = 0;  // the open episode's baselines were equal
  // Per initiating slot, the newest epoch counter the peer aborted (-1:
  // none): a later copy of an older abort, or a begin the link delayed past
  // its abort, is stale.
  int64_t peer_aborted_counter[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
};

constexpr uint32_t kRbCooldownClass1 = 24, kRbCooldownClass2 = 48, kRbCooldownClass3 = 90;
constexpr uint32_t kRbStormCooldown = 600;

void np_rb_arm_rewind_cooldown(uint32_t sim, uint32_t ticks, const char* reason);
void np_rb_clear_rewind_cooldown(const char* reason);
// The sim tick is below the cooldown (without a session: one is set).
bool psx_netplay_rb_rewind_suppressed();
// The promote sweep a cooldown asked for, taken once.
int psx_netplay_rb_take_promote_sweep();
// The fork cap: the next load tick must be below it (0: none).
uint32_t psx_netplay_rb_baseline_fork_cap();
// Whether the peer has aborted this epoch, or a later one of its initiator.
bool np_rb_epoch_aborted_by_peer(uint32_t epoch);
// Drops the fork cap once both sides' digests agree at a snapshot tick at
// or above it (live, no episode or load pending).
void np_rb_release_superseded_fork_cap();
// Aborts with classification, fork cap, storms and a realign.
void np_rb_abort_episode_realign(RbAbortKind kind, uint32_t tick, const char* reason);
// The tick a realign reloads (1), or none (0).
int np_rb_pick_realign_tip(uint32_t* out);
// Queues a live realign load of tick (a ring snapshot, or the pin's tick).
void np_rb_schedule_live_realign(uint32_t tick, const char* reason);
// The same for a realign this side runs alone while the peer keeps the
// ticks it agreed: the re-run is compared with the peer's digests.
void np_rb_schedule_solo_realign(uint32_t tick, const char* reason);
// An episode opens: a live realign still waiting for its load (or for its
// resume) is set aside, the episode's own load taking it over.
void np_rb_set_realign_aside();
// The peer aborted and realigned at tick: 1 when this side realigned too.
int np_rb_honor_peer_abort_realign(uint32_t peer_tick, int snap_applied, const char* reason);
// The core-divergence check's abort during a replay or verify (1: aborted).
int psx_netplay_rb_abort_resim_core_mismatch(uint32_t sim, uint32_t local, uint32_t peer);
// The peer's abort rb_sync (epoch, class, realign tick): the episode of that
// epoch aborted without echo, the peer's realign followed, the cooldown set.
void np_rb_on_peer_abort(uint32_t epoch, uint32_t cls, uint32_t realign_tick);

}  // namespace vor_netplay
