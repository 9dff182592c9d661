// Opening a rollback episode: as initiator when a divergence is seen here,
// as follower when the peer's begin arrives; the dual-initiation tie-break,
// the begin stash applied when idle, the follower's refusal and its NACK,
// and the commit that ends a verified episode.
#include <cstdio>

#include "psx-runtime/netplay/netplay_rollback.h"

namespace vor_netplay {
namespace {

RbController& C() { return np_rb(); }
RbEpisode& E() { return np_rb().ep; }
RbeSnapRing* ring() { return C().snaps; }
bool has(uint32_t tick) { return ring() && rbe_snap_ring_has(ring(), tick); }
bool media_kf_enabled() {
  snap_interval();  // reads the snapshot settings once
  return C().media_kf != 0;
}
// The video lockstep window of the FMV regime.
bool fmv_lockstep() { return psx_netplay_rb_lockstep_no_invent() != 0; }

void clear_load_flags() {
  RbController& c = C();
  c.load_valid = 0;
  c.snap_applied = 0;
  c.resume_valid = 0;
  c.replay_arm_wait = 0;
  c.empty_span_verify = 0;
  c.needs_advance = 0;
  c.abort.baseline_matched = 0;
}

void flush_begin_refusals() {
  RbEpisode& e = E();
  if (e.begin_refuse_valid && e.begin_refuse_count)
    std::printf("tarvel: rb begin REFUSED (+%u similar for mismatch=%u)\n", e.begin_refuse_count,
                e.begin_refuse_mismatch);
  e.begin_refuse_count = 0;
}

// The general refusal of an opening: logged for a new mismatch, counted for
// repeats.
int refuse_no_snap(uint32_t m, int32_t slot) {
  RbEpisode& e = E();
  if (e.begin_refuse_valid && e.begin_refuse_mismatch == m) {
    e.begin_refuse_count++;
    return 0;
  }
  flush_begin_refusals();
  e.begin_refuse_valid = 1;
  e.begin_refuse_mismatch = m;
  const RbeSnapRing* r = ring();
  std::printf(
      "tarvel: rb begin REFUSED mismatch=%u slot=%d — no confirmed snap (ring count=%u oldest=%u newest=%u hc=%u "
      "agreed=%u)\n",
      m, slot, r ? rbe_snap_ring_count(r) : 0, r ? rbe_snap_ring_oldest_tick(r) : 0,
      r ? rbe_snap_ring_newest_tick(r) : 0, rbe_hc_resolved_through(np_rb_hash_check()),
      C().agreed.valid ? C().agreed.through : 0);
  return 0;
}

// A load the replay cannot run from: the inputs of the ticks after it are
// gone from the input history (and the session's rings), so the replay and
// the catch-up to the live tick would run other inputs than were played.
bool older_than_inputs(uint32_t load) {
  const uint32_t sim = np_rb_sim_tick();
  return sim > load && sim - load >= RBE_IH_TICKS;
}

// A NACK floor guards nothing when this side holds no snapshot above it up
// to the frontier the peer's NACK named: the peer accepts no load below
// its frontier, and this side has none at or above it to offer. The load
// at or below the floor is then put to the peer again; told the frontier
// already, the peer follows it (np_rb_begin_follower). A frontier equal to
// the floor says the peer refused the very tick it agrees at (it holds no
// snapshot of it): the newest snapshot below is put to it instead, which
// such a peer follows. Once per floor value; *l may be lowered.
bool floor_moot(uint32_t floor, uint32_t m, uint32_t* l) {
  const uint32_t p = E().nack_floor_frontier;
  if (p < floor || E().floor_moot_asked == (int64_t)floor) return false;
  if (p > floor) {
    for (uint32_t n = floor + 1; n <= p && n < m; n++)
      if (has(n)) return false;
    return true;
  }
  if (*l < floor) return true;
  const RbeSnapRing* r = ring();
  const uint32_t lo = r && rbe_snap_ring_count(r) ? rbe_snap_ring_oldest_tick(r) : floor;
  for (uint32_t n = floor; n-- > lo;) {
    if (has(n)) {
      if (older_than_inputs(n)) return false;
      *l = n;
      return true;
    }
  }
  return false;
}

// The load tick of a new episode with the fork cap and NACK floor (1);
// *moot says the load lies at or below a moot NACK floor.
int choose_load(uint32_t m, int32_t slot, uint32_t* out, bool* moot) {
  RbEpisode& e = E();
  np_rb_release_superseded_fork_cap();
  const uint32_t cap = psx_netplay_rb_baseline_fork_cap();
  const uint32_t floor = e.nack_floor;
  const uint32_t bound = cap && cap < m ? cap : m;
  uint32_t l = 0;
  if (!np_rb_choose_load_tick(bound, &l)) return refuse_no_snap(m, slot);
  if (older_than_inputs(l)) {
    if (once_per(e.age_logged, l))
      std::printf("tarvel: rb choose_load refuse load=%u — older than the input history (sim=%u keeps %u ticks)\n", l,
                  np_rb_sim_tick(), (unsigned)RBE_IH_TICKS);
    return refuse_no_snap(m, slot);
  }
  *moot = floor && l <= floor && floor_moot(floor, m, &l);
  if (floor && l <= floor && !*moot) {
    if (cap) {
      if (once_per(e.cap_floor_logged, l))
        std::printf(
            "tarvel: rb choose_load refuse load=%u ≤ peer NACK floor %u (fork cap %u — no mutually-loadable snap)\n",
            l, floor, cap);
    } else if (once_per(e.floor_logged, l)) {
      std::printf("tarvel: rb choose_load refuse load=%u ≤ peer NACK floor %u\n", l, floor);
    }
    return refuse_no_snap(m, slot);
  }
  if (cap) {
    if (l >= cap) {
      if (once_per(e.cap_high_logged, l))
        std::printf("tarvel: rb choose_load refuse load=%u ≥ fork cap %u (no provably-safe snap below the mismatched "
                    "baseline)\n",
                    l, cap);
      return refuse_no_snap(m, slot);
    }
    if (once_per(e.cap_bisect_logged, l))
      std::printf("tarvel: rb choose_load bisect load=%u (< fork cap %u)\n", l, cap);
  }
  *out = l;
  return 1;
}

uint32_t follow_frontier_for_nack() {
  const RbController& c = C();
  const uint32_t lo = ring() && rbe_snap_ring_count(ring()) ? rbe_snap_ring_oldest_tick(ring()) : 0;
  if (c.agreed.valid && c.agreed.through >= lo) return c.agreed.through;
  const uint32_t h = np_rb_hc_provable_through();
  return h && h >= lo ? h : 0;
}

void send_nack() {
  RbEpisode& e = E();
  RNetSession* s = np_rb_session();
  if (!s || !np_rnet().send_rb_sync) return;
  np_rnet().send_rb_sync(s, e.nack_epoch, e.nack_mismatch, e.nack_load, follow_frontier_for_nack(), e.nack_slot,
                         kRbSyncNack, 0);
  e.nack_sends++;
  if (e.nack_sends >= kRbFollowNackSends) e.nack_pending = 0;
}

// Both sides opened an episode: this side's own (it initiated it), not past
// its baseline yet, yields to the peer's epoch when the peer's seat is lower.
bool yields_in_tie_break(uint32_t peer_epoch, uint32_t own_epoch) {
  return !rnet_rb_is_from_peer_notify(C().rb) && np_rb_epoch_seat(peer_epoch) < np_rb_epoch_seat(own_epoch) &&
         np_rb_record_phase() <= RNET_RB_PHASE_BASELINE;
}

}  // namespace

void np_rb_clear_episode_wire_state() {
  RbEpisode& e = E();
  e.local_sent = e.local_ready_sent = 0;
  e.local_core = e.local_av = e.local_ext = 0;
  e.handshake_ms = 0;
  e.burst_sent = 0;
  e.last_burst_ms = 0;
  e.peer_ok = e.peer_ready = 0;
  e.peer_core = e.peer_av = e.peer_ext = 0;
  e.peer_logged = 0;
  np_rb_clear_post_state();
  e.seal_wait_ms = 0;
  e.begin_rexmit_sent = e.seal_rexmit_sent = 0;
  e.seal_export_logged = e.begin_rexmit_logged = e.seal_rexmit_logged = e.waiting_baseline_logged = 0;
  e.ready_ack_logged = e.peer_ready_logged = e.burst_rexmit_logged = e.seal_wait_logged = 0;
  e.ready_timeout_logged = e.verify_wait_logged = 0;
  e.arm_wait_logged_tick = -1;
  e.stale_post_logged_target = -1;
}

// ---- Opening as initiator -----------------------------------------------------------

int psx_netplay_rb_begin_rewind(uint32_t m, int32_t slot) {
  RbController& c = C();
  RbEpisode& e = E();
  RNetSession* s = np_rb_session();
  if (!s || !c.rb) return 0;
  const uint32_t sim = np_rb_sim_tick();

  if (np_rb_begin_fork_accepted_refused(m)) return 0;
  if (np_rb_episode_is_open()) {
    if (psx_netplay_rb_tip_extend(m, slot)) return 1;
    if (!psx_netplay_rb_tip_holding()) return 0;
    const int32_t corr = rnet_rb_get_corrected_slot(c.rb);
    if (slot < 0 || corr < 0 || slot == corr) {
      psx_netplay_rb_tip_hold_block_quiet(1);
      return 0;
    }
    std::printf("tarvel: rb tip-hold yield different seat corr=%d edge_slot=%d mismatch=%u — tip-hold commit\n", corr,
                slot, m);
    np_rb_finalize_tip_hold();
    if (np_rb_episode_is_open()) return 0;
    std::printf("tarvel: rb tip-hold yielded — begin fresh episode mismatch=%u slot=%d\n", m, slot);
  }
  np_rb_drain_peer_resolved();
  // An ownership chain's next span opens past the video lockstep window,
  // the cooldown and the zombie-load raise, at the tip.
  const bool chain = np_rb_chain_opening();

  if (!chain && fmv_lockstep() && !np_rb_begin_heal_exempt(RbBeginGate::lockstep)) {
    if (once_per(e.media_logged_sim, sim))
      std::printf("tarvel: rb begin REFUSED mismatch=%u — FMV lockstep (no tip episode; admit waits for wire)%s\n", m,
                  np_rb_fmv_state().desync_hold ? " [DESYNC hold]" : "");
    return 0;
  }
  if (np_rb_begin_media_range_refused(m, sim)) return 0;
  if (!chain && sim < c.abort.cooldown_until && !np_rb_begin_heal_exempt(RbBeginGate::cooldown)) {
    if (once_per(e.cooldown_logged_sim, sim))
      std::printf("tarvel: rb begin COOLDOWN mismatch=%u sim=%u until=%u streak=%u\n", m, sim, c.abort.cooldown_until,
                  c.abort.mismatch_streak);
    return 0;
  }

  uint32_t l = 0;
  bool moot = false;
  if (!choose_load(m, slot, &l, &moot)) return 0;
  const uint32_t floor = e.nack_floor;
  // A load below the peer's advertised watermark would replay a span the
  // peer already committed past: raise it.
  const uint32_t r = c.agreed.peer_resolved;
  if (!chain && !moot && r > l && r < m) {
    for (uint32_t i = r; i > l; i--) {
      if (has(i) && (!floor || i > floor)) {
        std::printf("tarvel: rb begin raise load %u→%u (peer_resolved=%u — avoid zombie load)\n", l, i, r);
        l = i;
        break;
      }
    }
  }
  const uint32_t forced = e.peer_ahead_force_load;
  const bool force = forced && !moot && forced < m && (!floor || forced > floor) &&
                     (has(forced) || (c.agreed.valid && c.agreed.through == forced));
  if (force && forced != l) {
    std::printf("tarvel: rb begin peer-ahead force load %u→%u\n", l, forced);
    l = forced;
  }
  if (chain && m >= 1 && (c.chain.skip_snap || has(m - 1))) {
    if (l != m - 1)
      std::printf("tarvel: rb ownership force load %u→%u (chain tip; skip-snap=%d)\n", l, m - 1, c.chain.skip_snap);
    l = m - 1;
  }
  const uint32_t frontier = rnet_rb_resolved_through(c.rb);
  if (np_rb_tip_hold_holdoff_active() && frontier && frontier < l) {
    if (once_per(e.defer_logged_sim, sim))
      std::printf("tarvel: rb begin DEFER mismatch=%u load=%u frontier=%u — tip-hold agreed holdoff\n", m, l, frontier);
    return 0;
  }
  if (np_rb_peer_resolved_gate_blocks(l) && np_rb_hc_provable_through() < l) {
    if (once_per(e.defer_logged_sim, sim))
      std::printf("tarvel: rb begin DEFER mismatch=%u load=%u frontier=%u hc_floor=%u — peer RESOLVED\n", m, l,
                  c.agreed.peer_resolved, np_rb_hc_provable_through());
    return 0;
  }
  flush_begin_refusals();
  e.begin_refuse_valid = 0;
  if (np_rb_begin_unsafe_refused(m, l)) return 0;

  uint32_t t = rnet_rb_suggest_target(c.rb, m, sim);
  if (t < l) t = l;
  if (chain && t < np_rb_chain_frontier()) t = np_rb_chain_frontier();
  if (force) {
    const uint32_t cap = l + 4;
    if (t > cap) {
      std::printf("tarvel: rb begin peer-ahead light CAP target %u→%u (load=%u depth=%u)\n", t, cap, l, 4u);
      t = cap;
    }
    np_rb_chain_clear_hops();
    e.peer_ahead_light = 1;
    e.peer_ahead_force_load = 0;
  }
  if (t - l > kRbMaxSpan) {
    std::printf("tarvel: rb begin SPAN CAP mismatch=%u load=%u target %u→%u (max_span=%u)%s\n", m, l, t,
                l + kRbMaxSpan, kRbMaxSpan, chain ? " ownership-chain" : "");
    t = l + kRbMaxSpan;
  }
  if (!np_rb_begin_heal(m, l, &t)) return 0;

  // Open.
  e.epoch_counter++;
  const uint32_t epoch = np_rb_epoch_id(e.epoch_counter, (uint32_t)np_rb_local_slot());
  if (moot) {
    e.floor_moot_asked = floor;
    if (e.nack_floor_frontier > floor)
      std::printf("tarvel: rb choose_load NACK floor %u moot — no snap in %u..%u (peer frontier); load=%u asked again\n",
                  floor, floor + 1, e.nack_floor_frontier, l);
    else
      std::printf("tarvel: rb choose_load NACK floor %u moot — the peer refused its own agreed tick; load=%u below it\n",
                  floor, l);
  }
  const bool light = c.agreed.valid && np_rb_light_tip_allowed(l, t) &&
                     rnet_rb_is_light_tip_candidate_ex(l, t, c.agreed.through, kRbMaxSpan);
  e.last_begin_mismatch = m;
  const RNetRbEpisode ep{epoch, m, l, t, slot, 1, 0, (uint8_t)(light ? 1 : 0), 0};
  rnet_rb_begin_episode(c.rb, &ep);
  psx_netplay_timesync_on_episode_boundary();
  np_rb_clear_episode_wire_state();
  const int media_kf = np_rb_open_media_episode(m, l);
  np_rb_set_realign_aside();
  clear_load_flags();
  e.catchup_cap = t;
  rnet_rb_seal_inputs(c.rb, l, t);
  e.seal_wait_ms = np_rb_now_ms();
  e.nack_pending = 0;
  const uint8_t flags =
      (uint8_t)((rnet_rb_recommend_light_tip(c.rb) ? kRbBeginLight : 0) | (media_kf ? kRbBeginMediaKf : 0));
  if (np_rnet().send_rb_sync)
    np_rnet().send_rb_sync(s, epoch, m, l, t, (uint8_t)(slot < 0 ? 0 : slot), kRbSyncBegin, flags);
  np_rb_export_local_seals();
  const RbeSnapRing* rg = ring();
  std::printf(
      "tarvel: rb begin epoch=%u mismatch=%u load=%u target=%u slot=%d light=%u media_kf=%d heal=%d (snaps=%u %u..%u "
      "local_slot=%d)\n",
      epoch, m, l, t, slot, flags & kRbBeginLight, media_kf, c.fmv.heal_kf, rbe_snap_ring_count(rg),
      rbe_snap_ring_oldest_tick(rg), rbe_snap_ring_newest_tick(rg), np_rb_local_slot());
  if (np_rb_peer_seal_rows_arrived())
    np_rb_enter_awaiting_baseline();
  else
    np_rb_apply_stashed_baseline();
  return 1;
}

// ---- Following --------------------------------------------------------------------------

void np_rb_follow_refuse_nack(uint32_t epoch, uint32_t mismatch, uint32_t load, int32_t slot, const char* reason) {
  RbEpisode& e = E();
  if (e.refuse_valid && e.refuse_epoch == epoch && e.refuse_load == load) {
    e.refuse_count++;
    if (e.refuse_count % 32 == 0)
      std::printf("tarvel: rb follow REFUSED (+%u similar epoch=%u load=%u)%s%s\n", e.refuse_count, epoch, load,
                  " — ", reason);
  } else {
    if (e.refuse_valid && e.refuse_count)
      std::printf("tarvel: rb follow REFUSED (+%u similar epoch=%u load=%u)\n", e.refuse_count, e.refuse_epoch,
                  e.refuse_load);
    e.refuse_valid = 1;
    e.refuse_epoch = epoch;
    e.refuse_load = load;
    e.refuse_count = 0;
    std::printf("tarvel: rb follow REFUSED epoch=%u load=%u — %s\n", epoch, load, reason);
  }
  if (e.nack_pending && e.nack_epoch == epoch && e.nack_load == load) return;
  e.nack_pending = 1;
  e.nack_epoch = epoch;
  e.nack_mismatch = mismatch;
  e.nack_load = load;
  e.nack_slot = (uint8_t)(slot < 0 ? 0 : slot);
  e.nack_sends = 0;
  send_nack();
  std::printf("tarvel: rb follow NACK epoch=%u load=%u frontier=%u\n", epoch, load, follow_frontier_for_nack());
}

void np_rb_resend_follow_nack() {
  if (E().nack_pending && E().nack_sends < kRbFollowNackSends) send_nack();
}

void np_rb_begin_follower(uint32_t epoch, uint32_t m, uint32_t l, uint32_t t, int32_t slot, uint8_t flags) {
  RbController& c = C();
  RbEpisode& e = E();
  if (!np_rb_session() || !c.rb) return;
  bool open = np_rb_episode_is_open();
  const uint32_t own = open ? rnet_rb_get_epoch_id(c.rb) : 0;
  // A resent begin of the open episode; a raised target, or a re-replay
  // asked for, is the tip extension's.
  if (open && own == epoch) {
    const uint32_t t0 = rnet_rb_get_target_tick(c.rb);
    if (l == rnet_rb_get_load_tick(c.rb) && (t > t0 || (t == t0 && (flags & kRbBeginReReplay))))
      np_rb_tip_extend_follow(m, t, slot, flags);
    return;
  }
  // Taken before the tip hold or a tie-break can close the open episode.
  const bool aborted_here = !open && (int64_t)epoch == e.last_abort_epoch;
  // A begin of the epoch this side committed last comes from a peer still
  // in it (resent while it extends). Where it would end this side's hold or
  // win the tie-break against its own episode, it is refused as when idle
  // and takes neither down: that episode may be the one that runs again a
  // tick the hold ran on a wrong guess, and nothing else would.
  if (open && (int64_t)epoch == e.last_commit_epoch) {
    if (psx_netplay_rb_tip_holding() || yields_in_tie_break(epoch, own)) {
      np_rb_follow_refuse_nack(epoch, m, l, slot, "already committed (zombie epoch)");
      return;
    }
  }
  if (open && psx_netplay_rb_tip_holding()) {
    std::printf("tarvel: rb tip-hold yield FOLLOW new epoch=%u (was epoch=%u) — tip-hold commit\n", epoch, own);
    np_rb_finalize_tip_hold();
    open = np_rb_episode_is_open();
  }

  if (open && !rnet_rb_is_from_peer_notify(c.rb)) {
    const uint32_t peer_slot = np_rb_epoch_seat(epoch), own_slot = np_rb_epoch_seat(own);
    if (yields_in_tie_break(epoch, own)) {
      std::printf("tarvel: rb tie-break YIELD our epoch=%u to peer epoch=%u (slot %u beats %u%s)\n", own, epoch,
                  peer_slot, own_slot, c.snap_applied ? "; post-snap" : "");
      c.abort.wire_class = 0;
      c.abort.wire_realign_tick = 0;
      np_rb_abort_episode("tie-break yield (dual initiation)");
      np_rb_clear_rewind_cooldown("tie-break yield");
      open = false;
    } else if (own_slot < peer_slot) {
      if (e.win_ours == own && e.win_peer == epoch) {
        e.win_repeats++;
        return;
      }
      if (e.win_repeats) std::printf("tarvel: rb tie-break WIN (suppressed %u repeats)\n", e.win_repeats);
      e.win_ours = own;
      e.win_peer = epoch;
      e.win_repeats = 0;
      std::printf("tarvel: rb tie-break WIN our epoch=%u over peer epoch=%u (slot %u beats %u) — drop\n", own, epoch,
                  own_slot, peer_slot);
      return;
    }
  }

  // A begin of an epoch that is over: this side aborted it while following
  // (the initiator has the abort and realigns), or the link delivered it
  // after the peer's abort of it or of a later epoch of its own. Following
  // it would wait for a baseline or keyframe that never comes.
  if (aborted_here || np_rb_epoch_aborted_by_peer(epoch)) {
    if (once_per(e.aborted_begin_logged, epoch))
      std::printf(aborted_here
                      ? "tarvel: rb follow DROP epoch=%u load=%u — aborted here (begin resent after the abort)\n"
                      : "tarvel: rb follow DROP epoch=%u load=%u — the peer aborted it already\n",
                  epoch, l);
    return;
  }
  char reason[128];
  if (!open && (int64_t)epoch == e.last_commit_epoch)
    return np_rb_follow_refuse_nack(epoch, m, l, slot, "already committed (zombie epoch)");
  if (!open && c.agreed.valid && l < c.agreed.through) {
    // A newer epoch of the initiator this side told its agreed tick, still
    // below it: the initiator holds no snapshot from there up (its NACK
    // floor is moot). Refusing again would leave every fork after the
    // agreed tick unrepaired; the baseline comparison still proves the load.
    // Nor does the refusal guard anything when this side holds no snapshot
    // of its agreed tick: no initiator can load there.
    const int64_t told = e.below_agreed_nack_epoch;
    const bool asked_again = told >= 0 && np_rb_epoch_seat(epoch) == np_rb_epoch_seat((uint32_t)told) &&
                             np_rb_epoch_counter(epoch) > np_rb_epoch_counter((uint32_t)told) &&
                             e.below_agreed_nack_tick == c.agreed.through;
    const bool unloadable = !has(c.agreed.through) && !(c.pin_valid && c.pin_tick == c.agreed.through);
    if (!asked_again && !unloadable) {
      e.below_agreed_nack_epoch = epoch;
      e.below_agreed_nack_tick = c.agreed.through;
      std::snprintf(reason, sizeof reason, "behind agreed tip=%u (zombie load)", c.agreed.through);
      return np_rb_follow_refuse_nack(epoch, m, l, slot, reason);
    }
    if (once_per(e.below_agreed_followed_logged, epoch)) {
      if (asked_again)
        std::printf("tarvel: rb follow load=%u behind agreed tip=%u — asked again after the NACK of epoch %u\n", l,
                    c.agreed.through, (uint32_t)told);
      else
        std::printf("tarvel: rb follow load=%u behind agreed tip=%u — no snapshot of the agreed tick here\n", l,
                    c.agreed.through);
    }
  }
  if (open) {
    if (epoch == rnet_rb_get_epoch_id(c.rb) || (int64_t)epoch == e.last_commit_epoch) return;
    e.begin_stash_valid = 1;
    e.bs_epoch = epoch;
    e.bs_mismatch = m;
    e.bs_load = l;
    e.bs_target = t;
    e.bs_slot = (uint8_t)(slot < 0 ? 0 : slot);
    e.bs_flags = flags;
    if (!e.begin_stash_logged)
      std::printf("tarvel: rb BEGIN stashed epoch=%u load=%u target=%u (local episode still active — apply when idle)\n",
                  epoch, l, t);
    e.begin_stash_logged = 1;
    return;
  }

  const bool media = np_rb_follow_is_media(flags, m, l);
  if (fmv_lockstep() && !(media_kf_enabled() && media)) {
    std::snprintf(reason, sizeof reason, "FMV lockstep%s", np_rb_fmv_state().desync_hold ? " [DESYNC hold]" : "");
    return np_rb_follow_refuse_nack(epoch, m, l, slot, reason);
  }
  if (np_rb_follow_media_refusal(flags, m, l, reason, sizeof reason))
    return np_rb_follow_refuse_nack(epoch, m, l, slot, reason);
  if (older_than_inputs(l)) {
    std::snprintf(reason, sizeof reason, "older than the input history (sim=%u)", np_rb_sim_tick());
    return np_rb_follow_refuse_nack(epoch, m, l, slot, reason);
  }
  const bool skip_snap = np_rb_chain_follow_skip_snap(l);
  if (!has(l) && !media && !skip_snap) {
    std::snprintf(reason, sizeof reason, "snap missing (ring count=%u newest=%u)", rbe_snap_ring_count(ring()),
                  rbe_snap_ring_newest_tick(ring()));
    return np_rb_follow_refuse_nack(epoch, m, l, slot, reason);
  }
  if (!has(l)) std::printf("tarvel: rb follow skip-snap load=%u (ownership chain tip)\n", l);

  np_rb_heal_agreed_if_aged_out();
  np_rb_advance_agreed_from_hc();
  bool known = false;
  uint32_t frontier = 0;
  if (c.agreed.valid) {
    known = true;
    frontier = c.agreed.through;
  } else if (np_rb_hc_provable_through()) {
    known = true;
    frontier = np_rb_hc_provable_through();
  }
  if (known) {
    const bool no_ring = !ring() || rbe_snap_ring_count(ring()) == 0;
    if (no_ring || frontier >= rbe_snap_ring_oldest_tick(ring())) {
      const uint32_t rt = rnet_rb_resolved_through(c.rb);
      if (rt > frontier) frontier = rt;
    }
    if (l > frontier) {
      if (!np_rb_follow_media_past_frontier(flags, m, l)) {
        std::snprintf(reason, sizeof reason, "past frontier=%u (unconfirmed tip)", frontier);
        return np_rb_follow_refuse_nack(epoch, m, l, slot, reason);
      }
      std::printf("tarvel: rb follow MEDIA-KF allow load=%u past frontier=%u (keyframe reconciles)\n", l, frontier);
    }
  }

  const RNetRbEpisode ep{epoch, m, l, t, slot, 0, 1, (uint8_t)(flags & kRbBeginLight), 0};
  rnet_rb_begin_episode(c.rb, &ep);
  if (np_rb_epoch_counter(epoch) > e.epoch_counter) e.epoch_counter = np_rb_epoch_counter(epoch);
  psx_netplay_timesync_on_episode_boundary();
  np_rb_clear_episode_wire_state();
  const int media_kf = np_rb_follow_open_media(media, flags, m, l, t);
  np_rb_set_realign_aside();
  clear_load_flags();
  e.nack_pending = 0;
  e.catchup_cap = t;
  if (e.begin_stash_valid && e.bs_epoch == epoch) e.begin_stash_valid = e.begin_stash_logged = 0;
  rnet_rb_seal_inputs(c.rb, l, t);
  e.seal_wait_ms = np_rb_now_ms();
  np_rb_export_local_seals();
  std::printf("tarvel: rb follow epoch=%u mismatch=%u load=%u target=%u media_kf=%d (snaps=%u local_slot=%d)\n", epoch,
              m, l, t, media_kf, rbe_snap_ring_count(ring()), np_rb_local_slot());
  np_rb_apply_stashed_seal_rows();
  if (np_rb_record_phase() == RNET_RB_PHASE_SEAL) {
    if (np_rb_peer_seal_rows_arrived())
      np_rb_enter_awaiting_baseline();
    else
      np_rb_apply_stashed_baseline();
  }
}

void np_rb_apply_stashed_begin() {
  RbController& c = C();
  RbEpisode& e = E();
  if (!e.begin_stash_valid || np_rb_episode_is_open() || !c.rb) return;
  e.begin_stash_valid = e.begin_stash_logged = 0;
  if ((int64_t)e.bs_epoch == e.last_commit_epoch) return;
  std::printf("tarvel: rb BEGIN unstash epoch=%u load=%u target=%u\n", e.bs_epoch, e.bs_load, e.bs_target);
  np_rb_begin_follower(e.bs_epoch, e.bs_mismatch, e.bs_load, e.bs_target, e.bs_slot, e.bs_flags);
}

// ---- Commit --------------------------------------------------------------------------------

void np_rb_commit_episode_at(uint32_t t) {
  RbController& c = C();
  RbEpisode& e = E();
  if (!c.rb) return;
  const uint32_t epoch = rnet_rb_get_epoch_id(c.rb);
  const uint32_t load = rnet_rb_get_load_tick(c.rb);
  c.episode_count++;
  c.agreed.valid = 1;
  c.agreed.through = t;
  c.agreed.span_lo = load < t ? load : t;
  if (RbeHashCheck* hc = np_rb_hash_check()) rbe_hc_agree_through(hc, t);
  rnet_rb_on_post_match(c.rb);
  np_rb_advertise_agreed(t);
  e.last_commit_epoch = epoch;
  if (e.begin_stash_valid && e.bs_epoch == epoch) e.begin_stash_valid = e.begin_stash_logged = 0;
  RNetSession* s = np_rb_session();
  if (s && t >= 1 && np_rnet().send_rb_sync)
    for (int i = 0; i < 3; i++) np_rnet().send_rb_sync(s, epoch, 0, t, 0, 0, kRbSyncCommit, 0);
  std::printf("tarvel: rb episode COMMIT epoch=%u load=%u tip=%u → Live\n", epoch, load, t);
  rnet_rb_session_reset(c.rb);
  np_rb_clear_episode_wire_state();
  clear_load_flags();
  e.catchup_cap = 0;
  e.peer_ahead_light = 0;
  e.rereplay_primed = 0;  // a re-replay of this episode must not excuse the next one's frame commits
  rb_media_kf_episode_end();
  c.abort.mismatch_streak = 0;
  c.abort.fork_streak = c.abort.fork_streak_tick = 0;
  c.abort.fork_cap = 0;
  e.nack_floor = 0;
  psx_netplay_timesync_on_episode_boundary();
}

}  // namespace vor_netplay
