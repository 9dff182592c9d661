// A rollback episode's own state and operations: opening as initiator or
// follower, the stashes of messages that arrive before their episode, the
// follower's refusal, and the handshake (sealed inputs, baselines with the
// ready/GO exchange, replay arming, the POST at the target) with its
// retransmissions and timeouts. Part of the rollback controller's record;
// emulation thread only.
#pragma once

#include <cstdint>

#include "psx-runtime/core/psx_runtime.h"
#include "rnet/rnet.h"
#include "psx-runtime/netplay/netplay_rb_tiphold.h"

namespace vor_netplay {

constexpr uint32_t kRbSealRowsMax = 24;  // rows per rb_seal_rows message
constexpr uint32_t kRbSealStashes = 8;
constexpr uint32_t kRbBaselineBurst = 8;
constexpr uint32_t kRbFollowNackSends = 24;
constexpr uint32_t kRbMaxSpan = 24;
constexpr int64_t kRbRexmitMs = 40;
// After the replay begins, a peer's frame commit that differs from a
// replayed tick may still be one of its live run before it took the
// episode (sent before its baseline, reordered behind it): for this long,
// or a POST round trip when longer, such a mismatch does not abort.
constexpr int64_t kRbStaleCommitMs = 250;
constexpr int64_t kRbSealTimeoutMs = 4000;
constexpr int64_t kRbVerifyTimeoutMs = 4000;
constexpr int64_t kRbReadyBudgetMs = 4000;
constexpr int64_t kRbReadyBudgetMaxMs = 12000;
constexpr uint32_t kRbReadyRttLimitMs = 400;
constexpr int64_t kRbRttSampleMaxMs = 2000;
constexpr int64_t kRbSealWaitLogMs = 500;

enum : uint8_t { kRbSyncNack = 0, kRbSyncBegin = 1, kRbSyncAbort = 2, kRbSyncCommit = 3 };
enum : uint8_t { kRbBeginLight = 1, kRbBeginReReplay = 2, kRbBeginMediaKf = 4 };

struct RbSealStash {
  int in_use;
  uint32_t epoch, base, target;
  uint8_t slot;
  uint32_t first_row;
  RbeInputFrame rows[kRbSealRowsMax];
  uint16_t count;
};

struct RbEpisode {
  // Epoch counter and the last committed epoch (-1: none).
  uint32_t epoch_counter = 0;
  int64_t last_commit_epoch = -1;
  uint32_t last_begin_mismatch = 0;
  uint32_t catchup_cap = 0;
  // Local baseline.
  int local_sent = 0, local_ready_sent = 0;
  uint32_t local_core = 0, local_av = 0, local_ext = 0;
  int64_t handshake_ms = 0;
  int burst_sent = 0;
  int64_t last_burst_ms = 0;
  // Peer baseline.
  int peer_ok = 0, peer_ready = 0;
  uint32_t peer_core = 0, peer_av = 0, peer_ext = 0;
  int peer_logged = 0;
  uint32_t peer_logged_core = 0, peer_logged_av = 0, peer_logged_ext = 0, peer_logged_ready = 0;
  // Verify.
  int post_sent = 0;
  uint32_t post_core = 0, post_av = 0, post_target = 0;
  int peer_post_ok = 0;
  uint32_t peer_post_core = 0, peer_post_av = 0;
  int64_t verify_wait_ms = 0;
  // Timers.
  int64_t seal_wait_ms = 0;
  int begin_rexmit_sent = 0, seal_rexmit_sent = 0;
  int64_t last_begin_rexmit_ms = 0, last_seal_rexmit_ms = 0;
  // Once-per-episode lines.
  int seal_export_logged = 0, begin_rexmit_logged = 0, seal_rexmit_logged = 0, waiting_baseline_logged = 0,
      ready_ack_logged = 0, peer_ready_logged = 0, burst_rexmit_logged = 0, seal_wait_logged = 0,
      ready_timeout_logged = 0, verify_wait_logged = 0;
  int64_t arm_wait_logged_tick = -1;
  int64_t stale_post_logged_target = -1;
  // Follow NACK.
  int nack_pending = 0;
  uint32_t nack_epoch = 0, nack_mismatch = 0, nack_load = 0, nack_sends = 0;
  uint8_t nack_slot = 0;
  // Repeated follow refusals of one epoch and load.
  int refuse_valid = 0;
  uint32_t refuse_epoch = 0, refuse_load = 0, refuse_count = 0;
  // Repeated begin refusals of one mismatch, and once-per-tick lines.
  int begin_refuse_valid = 0;
  uint32_t begin_refuse_mismatch = 0, begin_refuse_count = 0;
  int64_t cooldown_logged_sim = -1, defer_logged_sim = -1, media_logged_sim = -1;
  int64_t cap_floor_logged = -1, cap_high_logged = -1, cap_bisect_logged = -1, floor_logged = -1;
  // Tie-break wins of one pair, counted.
  uint32_t win_ours = 0, win_peer = 0, win_repeats = 0;
  // State the wire pump sets: the NACK floor and a forced peer-ahead load.
  uint32_t nack_floor = 0;
  uint32_t peer_ahead_force_load = 0;
  int peer_ahead_light = 0;
  // The last commit the peer announced (-1: none).
  int64_t peer_commit_epoch = -1;
  uint32_t peer_commit_tick = 0;
  // The tip hold's re-replay primed the hash check after this tick: later
  // peer commits that disagree belong to the span being replayed again.
  int rereplay_primed = 0;
  uint32_t rereplay_tick = 0;
  // Stashes.
  int begin_stash_valid = 0, begin_stash_logged = 0;
  uint32_t bs_epoch = 0, bs_mismatch = 0, bs_load = 0, bs_target = 0;
  uint8_t bs_slot = 0, bs_flags = 0;
  int baseline_stash_valid = 0, baseline_stash_logged = 0;
  uint32_t bl_epoch = 0, bl_load = 0, bl_core = 0, bl_ready = 0, bl_av = 0, bl_ext = 0;
  RbSealStash seals[kRbSealStashes] = {};
  int seal_stash_logged = 0;
  // A begin dropped because its epoch is over, logged once.
  int64_t aborted_begin_logged = -1;
  // The last episode aborted while open (-1: none): a begin of that epoch
  // resent after the abort is dropped.
  int64_t last_abort_epoch = -1;
  // When the replay of the open episode began (0: not through the
  // handshake), and the replayed tick whose mismatch was last passed over.
  int64_t replay_entry_ms = 0;
  int64_t resim_early_logged = -1;
  // A load refused as older than the input history, logged once per tick.
  int64_t age_logged = -1;
  // The target of the stored peer POST (valid with peer_post_ok).
  uint32_t peer_post_target = 0;
  // The peer's frontier of the NACK that set the NACK floor; a floor that
  // no ring snapshot in (floor, frontier] can clear is moot, and its load is
  // put to the peer again once per floor value.
  uint32_t nack_floor_frontier = 0;
  int64_t floor_moot_asked = -1;
  // The last begin refused here as behind the agreed tick (epoch, -1:
  // none) and the agreed tick the NACK told its initiator.
  int64_t below_agreed_nack_epoch = -1;
  uint32_t below_agreed_nack_tick = 0;
  int64_t below_agreed_followed_logged = -1;
};

// An epoch id: the initiator's episode counter above its seat (three bits).
constexpr uint32_t np_rb_epoch_id(uint32_t counter, uint32_t seat) { return (counter << 3) | (seat & 7u); }
constexpr uint32_t np_rb_epoch_seat(uint32_t epoch) { return epoch & 7u; }
constexpr uint32_t np_rb_epoch_counter(uint32_t epoch) { return epoch >> 3; }

// ---- Opening (netplay_rb_episode.cpp) -----------------------------------------
// Opens an episode as initiator at mismatch tick M for a slot: 1 when taken
// (opened, or absorbed by the open episode), 0 when refused or deferred.
int psx_netplay_rb_begin_rewind(uint32_t mismatch, int32_t slot);
// A received begin.
void np_rb_begin_follower(uint32_t epoch, uint32_t mismatch, uint32_t load, uint32_t target, int32_t slot,
                          uint8_t flags);
// The stashed begin, when idle.
void np_rb_apply_stashed_begin();
// The follower's refusal: logged, counted, and its NACK armed.
void np_rb_follow_refuse_nack(uint32_t epoch, uint32_t mismatch, uint32_t load, int32_t slot, const char* reason);
// The pending NACK again, until 24 sends.
void np_rb_resend_follow_nack();
// The wire flags of an episode cleared (at every opening, commit and abort).
void np_rb_clear_episode_wire_state();
// The episode committed at tick t: counted, agreed, advertised, announced,
// and the record back to live.
void np_rb_commit_episode_at(uint32_t tick);

// ---- Handshake (netplay_rb_handshake.cpp) ---------------------------------------
void np_rb_enter_awaiting_baseline();
void np_rb_export_local_seals();
// Every peer row of the span has arrived: confirmed, or in the peer's rows
// as a tick of its own it has not sampled yet (the replay waits at that
// tick until the peer sends it signed).
bool np_rb_peer_seal_rows_arrived();
// The local row of the tick was sealed before its input was sampled.
bool np_rb_local_row_unsampled(uint32_t tick);
void np_rb_apply_stashed_seal_rows();
void np_rb_apply_stashed_baseline();
void np_rb_maybe_rexmit_begin();
// Received messages.
void np_rb_on_peer_seal_rows(uint32_t epoch, uint32_t base, uint32_t target, uint8_t slot, uint32_t first_row,
                             const RbeInputFrame* rows, uint32_t count);
void np_rb_on_peer_baseline(uint32_t epoch, uint32_t load, uint32_t core, uint32_t ready, uint32_t av, uint32_t ext);
void np_rb_on_peer_post(uint32_t epoch, uint32_t target, uint32_t core, uint32_t av);
// A peer RESOLVED at or above the POST target while the local POST waits.
void np_rb_verify_accept_peer_resolved(uint32_t tick);
// The per-call step of the open episode: NACK resends, the seal phase's
// resends and timeout, the baseline phase, the stashed begin when idle, the
// replay's bursts and stall, the POST wait.
void np_rb_episode_poll();

// The CPU digest split (and for the tags fin, abort and post the register
// dump) of a CPU context.
void np_rb_log_cpu_digest_split(const CPUState* cpu, const char* tag);
// The verify divergence's diagnostics: the sealed and history inputs and
// the frame commits of the span.
void np_rb_post_diverge_diag(const char* why);
// The resimulation abort's CPU split and part digests.
void np_rb_log_abort_parts(uint32_t sim);

// ---- Wire pump (netplay_rb_pump.cpp) ------------------------------------------------
constexpr int64_t kRbResolvedHeartbeatMs = 100;
constexpr uint32_t kRbPeerAheadDepth = 4;
constexpr uint32_t kRbDeepNackTicks = 8;
// A received commit: the peer's commit record and watermark raised.
void np_rb_on_peer_commit(uint32_t epoch, uint32_t tick);
// A received follow NACK of an own episode.
void np_rb_on_follow_nack(uint32_t epoch, uint32_t mismatch, uint32_t load, uint32_t frontier);
// The end of the last closed run of missing remote inputs in demote+1..live
// (0: none).
uint32_t np_rb_remote_wire_hole_end_after(uint32_t demote, uint32_t live);

// ---- Hand-over of the ownership step (netplay_handover.cpp) -------------------
// Equal POSTs at the target.
void np_rb_ownership_on_post_match(uint32_t tick);

// ---- Hand-overs of the video regime and the wire reconcile (netplay_handover.cpp)
// The driver's hash-check fork recovery forgotten.
void psx_netplay_hc_fork_recovery_clear();

}  // namespace vor_netplay
