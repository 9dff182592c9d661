// Episode aborts: telling the peer, clearing the episode, classifying the
// abort into a cooldown class, the fork cap that keeps later loads below a
// proven-bad baseline, the storms that end in keep-live, and the live
// realign to a tick both sides still hold equal.
#include <algorithm>
#include <cstdio>

#include "psx-runtime/netplay/netplay_rollback.h"

namespace vor_netplay {
namespace {

RbController& C() { return np_rb(); }
RbAbort& AB() { return np_rb().abort; }
const RbMachinePort& P() { return np_rb_port(); }
RbeSnapRing* ring() { return C().snaps; }
bool has(uint32_t tick) { return ring() && rbe_snap_ring_has(ring(), tick); }
bool below_cap(uint32_t tick) { return AB().fork_cap == 0 || tick < AB().fork_cap; }

void send_abort_sync() {
  RbController& c = C();
  RNetSession* s = np_rb_session();
  if (!s || !np_rnet().send_rb_sync) return;
  const uint32_t epoch = rnet_rb_get_epoch_id(c.rb);
  for (int i = 0; i < 3; i++)
    np_rnet().send_rb_sync(s, epoch, AB().wire_class, AB().wire_realign_tick, 0, 0, kRbSyncAbort, 0);
}

// The rewind cooldown of an abort class (1 to 3); a class outside the table,
// which only a peer can send, counts as the first-abort class 1.
uint32_t cooldown_ticks(uint32_t cls) {
  return cls == 2 ? kRbCooldownClass2 : cls == 3 ? kRbCooldownClass3 : kRbCooldownClass1;
}

void cooldown_for_class(uint32_t cls, uint32_t live, const char* reason) {
  char text[192];
  std::snprintf(text, sizeof text, "%s (live=%u streak=%u class=%u)", reason ? reason : "realign", live,
                AB().mismatch_streak, cls);
  if (cls == 0) {
    np_rb_clear_rewind_cooldown(text);
    return;
  }
  np_rb_arm_rewind_cooldown(live, cooldown_ticks(cls), text);
}

void schedule_realign(uint32_t tick, const char* reason, bool solo);

void drop_cap_at(uint32_t load) {
  if (AB().fork_cap && AB().fork_cap == load) AB().fork_cap = 0;
}

}  // namespace

void np_rb_arm_rewind_cooldown(uint32_t sim, uint32_t ticks, const char* reason) {
  RbAbort& a = AB();
  const uint32_t until = sim + ticks < sim ? UINT32_MAX : sim + ticks;
  if (until > a.cooldown_until) a.cooldown_until = until;
  a.promote_sweep = 1;
  std::printf("tarvel: rb rewind cooldown until sim=%u (%s)\n", a.cooldown_until, reason ? reason : "?");
}

void np_rb_clear_rewind_cooldown(const char* reason) {
  AB().cooldown_until = 0;
  AB().promote_sweep = 0;
  std::printf("tarvel: rb rewind cooldown cleared (%s)\n", reason ? reason : "?");
}

bool psx_netplay_rb_rewind_suppressed() {
  if (!np_rb_session()) return AB().cooldown_until != 0;
  return np_rb_sim_tick() < AB().cooldown_until;
}

uint32_t psx_netplay_rb_baseline_fork_cap() { return AB().fork_cap; }

// The cap keeps loads below a tick whose state was seen unequal (or that
// lay in video) until the machines are proven equal past it. The hash check
// comparing both sides' digests equal at a later snapshot tick is that proof:
// from then on the cap guards nothing, and kept it would refuse every
// rewind (the recovery of a later fork too) until some episode commits. A
// tick is only evidence when both digests are present: a primed watermark
// proves nothing.
void np_rb_release_superseded_fork_cap() {
  RbAbort& a = AB();
  const RbController& c = C();
  RbeHashCheck* hc = np_rb_hash_check();
  if (!a.fork_cap || !hc || !ring() || !rbe_snap_ring_count(ring()) || np_rb_episode_is_open()) return;
  if (c.load_valid || c.resume_valid || c.live_realign) return;
  const uint32_t h = rbe_hc_resolved_through(hc);
  if (h < a.fork_cap || !rbe_hc_confirm_through(hc, h)) return;
  const uint32_t newest = rbe_snap_ring_newest_tick(ring());
  const uint32_t top = h < newest ? h : newest;
  uint32_t lo = rbe_snap_ring_oldest_tick(ring());
  if (lo < a.fork_cap) lo = a.fork_cap;
  if (top >= RBE_HC_TICKS && lo < top - (RBE_HC_TICKS - 1)) lo = top - (RBE_HC_TICKS - 1);  // digests kept
  for (uint32_t n = top; n >= lo; n--) {
    uint32_t mine = 0, theirs = 0;
    if (has(n) && rbe_hc_local_digest(hc, n, &mine) && rbe_hc_peer_digest(hc, n, &theirs) && mine == theirs) {
      std::printf("tarvel: rb fork cap %u released — digests agree again at snap %u (hc=%u)\n", a.fork_cap, n, h);
      a.fork_cap = 0;
      return;
    }
    if (n == 0) break;
  }
}

int psx_netplay_rb_take_promote_sweep() {
  const int s = AB().promote_sweep;
  AB().promote_sweep = 0;
  return s;
}

void np_rb_abort_episode(const char* reason) {
  RbController& c = C();
  RbAbort& a = AB();
  const bool open = np_rb_episode_is_open();
  // The episode took over a live realign and ends before its own load: the
  // machine is where the realign found it, the sim tick already the
  // realign's, so the realign is queued again.
  const bool restore = open && c.realign_aside && !c.snap_applied;
  c.realign_aside = 0;
  std::printf("tarvel: rb episode ABORT — %s\n", reason ? reason : "?");
  if (open && !a.from_peer) send_abort_sync();
  a.wire_class = 1;
  a.wire_realign_tick = 0;
  psx_netplay_timesync_on_episode_boundary();
  if (!c.live_realign) c.load_valid = 0;
  c.resume_valid = 0;
  c.replay_arm_wait = 0;
  c.empty_span_verify = 0;
  c.snap_applied = 0;
  c.needs_advance = 0;
  a.baseline_matched = 0;
  np_rb_clear_episode_wire_state();
  c.ep.catchup_cap = 0;
  c.ep.peer_ahead_light = 0;
  np_rb_tip_hold_clear();
  np_rb_chain_on_abort();
  rb_media_kf_episode_end();
  P().top_level_resume_clear(P().user);
  if (open) {
    c.ep.last_abort_epoch = rnet_rb_get_epoch_id(c.rb);
    rnet_rb_set_phase(c.rb, RNET_RB_PHASE_ABORT);
    rnet_rb_session_reset(c.rb);
  }
  if (restore && !c.live_realign) {
    std::printf("tarvel: rb realign tick=%u restored — the episode that took it over ended before its own load\n",
                c.realign_aside_tick);
    schedule_realign(c.realign_aside_tick, "realign set aside by an episode", c.realign_solo != 0);
  }
}

void np_rb_set_realign_aside() {
  RbController& c = C();
  const bool queued = c.live_realign && c.load_valid;
  const bool resuming = c.realign_resume_wait && c.resume_valid;
  c.realign_aside = queued || resuming ? 1 : 0;
  if (!c.realign_aside) return;
  c.realign_aside_tick = c.load_tick;
  c.live_realign = 0;
  c.realign_resume_wait = 0;
  std::printf("tarvel: rb realign tick=%u set aside — an episode opens before its %s\n", c.load_tick,
              queued ? "load" : "resume");
}

void np_rb_realign_invalidate_evidence(uint32_t tick) {
  RbController& c = C();
  RbAgreed& g = c.agreed;
  // Only lowered: a realign tick above the hash check's watermark (a load
  // below a fork cap, say) was never compared, and may lie past a fork.
  // A realign run alone keeps the peer's digests to compare the re-run with.
  if (RbeHashCheck* hc = np_rb_hash_check()) {
    if (c.realign_solo)
      rbe_hc_forget_local_after(hc, tick);
    else
      rbe_hc_forget_after(hc, tick);
  }
  if (g.valid && g.through > tick) g.through = tick;
  if (g.span_lo > tick) g.span_lo = tick;
  if (g.peer_resolved > tick) g.peer_resolved = tick;
  if (g.advertised > tick) g.advertised = tick;
  const uint32_t dropped = ring() ? rbe_snap_ring_drop_after(ring(), tick) : 0;
  tip_dense_forget_after(tick);
  // A pin past the tick holds the line being left, as the dropped
  // snapshots did; kept, it would also keep the re-run's own snapshot of
  // its tick out of the ring.
  if (c.pin_valid && c.pin_tick > tick) c.pin_valid = 0;
  if (c.auth_snap_through > tick) c.auth_snap_through = tick;
  std::printf("tarvel: rb realign evidence clamp tick=%u (snaps_dropped=%u%s)\n", tick, dropped,
              c.realign_solo ? "; the peer's digests kept" : "");
}

namespace {

void schedule_realign(uint32_t tick, const char* reason, bool solo) {
  RbController& c = C();
  const bool pin = c.pin_valid && c.pin_tick == tick;
  if (!pin && !has(tick)) {
    std::printf("tarvel: rb realign SKIPPED tick=%u — snap missing (%s)\n", tick, reason ? reason : "?");
    return;
  }
  c.realign_solo = solo ? 1 : 0;
  c.live_realign = 1;
  c.load_valid = 1;
  c.load_tick = tick;
  c.resume_valid = 0;
  np_rb_realign_invalidate_evidence(tick);
  if (RNetSession* s = np_rb_session()) np_rnet().set_sim_tick(s, tick + 1);
  std::printf("tarvel: rb realign queued tick=%u → sim=%u pin=%d (%s)\n", tick, tick + 1, pin ? 1 : 0,
              reason ? reason : "?");
}

}  // namespace

void np_rb_schedule_live_realign(uint32_t tick, const char* reason) { schedule_realign(tick, reason, false); }

void np_rb_schedule_solo_realign(uint32_t tick, const char* reason) { schedule_realign(tick, reason, true); }

int np_rb_pick_realign_tip(uint32_t* out) {
  RbController& c = C();
  const RbAbort& a = AB();
  const uint32_t load = c.rb ? rnet_rb_get_load_tick(c.rb) : 0;
  // The pin taken at the tip when the verify began is proven only by equal
  // POSTs: while verifying it is no realign point.
  const bool pin_unproven = c.pin_valid && np_rb_record_phase() == RNET_RB_PHASE_VERIFY && c.ep.post_sent &&
                            c.pin_tick == c.ep.post_target;
  if (a.baseline_matched && c.pin_valid && !pin_unproven && below_cap(c.pin_tick)) return *out = c.pin_tick, 1;
  if (a.baseline_matched && has(load) && below_cap(load)) return *out = load, 1;
  if (c.agreed.valid && has(c.agreed.through) && below_cap(c.agreed.through)) return *out = c.agreed.through, 1;
  if (a.fork_cap && ring() && rbe_snap_ring_count(ring())) {
    const uint32_t lo = rbe_snap_ring_oldest_tick(ring());
    for (uint32_t n = a.fork_cap - 1; n >= lo; n--) {
      if (has(n)) {
        std::printf("tarvel: rb realign tip below fork cap %u → %u\n", a.fork_cap, n);
        return *out = n, 1;
      }
      if (n == 0) break;
    }
  }
  return 0;
}

void np_rb_abort_episode_realign(RbAbortKind kind, uint32_t tick, const char* reason) {
  RbController& c = C();
  RbAbort& a = AB();
  const uint32_t live = np_rb_sim_tick();
  const bool open = np_rb_episode_is_open();
  const uint32_t load = open ? rnet_rb_get_load_tick(c.rb) : 0;
  const bool baseline = kind == RbAbortKind::baseline;
  const bool media = kind == RbAbortKind::media;

  if (baseline || media) {
    const uint32_t fork = media && !open ? tick : load;
    if (fork && below_cap(fork)) {
      a.fork_cap = fork;
      std::printf("tarvel: rb fork cap — next load must be < %u (%s)\n", fork,
                  media ? "FMV media load" : "baseline mismatch there");
    }
  }
  if (kind == RbAbortKind::resim_core) {
    if (tick && tick != a.resim_diverge_tick) {
      a.resim_diverge_tick = tick;
      a.resim_diverge_streak = 1;
    } else {
      a.resim_diverge_streak++;
    }
    RbFmv& f = c.fmv;
    if (f.heal_kf || f.platform) {
      // The keyframe made both machines equal at the load and they still
      // part: platform nondeterminism, held and healed by the stream.
      std::printf("tarvel: rb \xC2\xA7" "114 resim diverge during heal sim=%u load=%u \xE2\x80\x94 keep matched pin (no "
                  "load-1 realign)\n",
                  tick, load);
      drop_cap_at(load);
      np_rb_abort_episode(reason);
      rb_post_fmv_platform_nondet_enter(load, tick, live, reason);
      if (has(load)) np_rb_schedule_live_realign(load, "\xC2\xA7" "114 platform nondet keep pin");
      return;
    }
    if (load && below_cap(load)) {
      a.fork_cap = load;
      std::printf("tarvel: rb fork cap — next load must be < %u (resim diverge there)\n", load);
    }
    if (a.resim_diverge_streak == 1 && rb_post_fmv_heal_eligible() && f.fork_tick != tick && !f.loop_count) {
      std::printf("tarvel: rb post-FMV heal escalate (resim diverge sim=%u load=%u \xE2\x80\x94 next begin apply-only KF)\n",
                  tick, load);
      drop_cap_at(load);
      psx_netplay_rb_request_post_fmv_heal_kf();
      a.wire_class = 1;
      a.wire_realign_tick = 0;
      np_rb_abort_episode(reason);
      np_rb_clear_rewind_cooldown("post-FMV heal escalate");
      if (np_rb_local_slot() == 0) psx_netplay_rb_begin_rewind(tick, np_rb_peer_slot());
      return;
    }
    if (a.resim_diverge_streak > 1) {
      std::printf(
          "tarvel: rb DESYNC — resim diverge storm sim=%u (%u× same tick; matched baseline nondeterminism) — §114 "
          "keep-live KF stream, cooldown %u ticks\n",
          a.resim_diverge_tick, a.resim_diverge_streak, kRbStormCooldown);
      a.wire_class = 2;
      a.wire_realign_tick = 0;
      drop_cap_at(load);
      np_rb_abort_episode(reason);
      rb_post_fmv_platform_nondet_enter(load, tick, live, "resim diverge storm");
      if (has(load)) np_rb_schedule_live_realign(load, "§114 resim storm keep pin");
      np_rb_arm_rewind_cooldown(live, kRbStormCooldown, "DESYNC resim diverge storm");
      return;
    }
  } else if (!baseline) {
    a.resim_diverge_tick = 0;
    a.resim_diverge_streak = 0;
  }

  uint32_t realign = 0;
  const bool have_realign = np_rb_pick_realign_tip(&realign) != 0;
  if (kind == RbAbortKind::post_diverge && open) np_rb_post_diverge_diag(reason);

  if (baseline) {
    const uint32_t key = a.fork_cap ? a.fork_cap : realign;
    if (a.fork_streak && key == a.fork_streak_tick) {
      a.fork_streak++;
    } else {
      a.fork_streak = 1;
      a.fork_streak_tick = key;
    }
    if (a.fork_streak > 3) {
      std::printf(
          "tarvel: rb DESYNC — unrecoverable fork at tick=%u (%u consecutive baseline mismatches: %s) — keep-live, "
          "cooldown %u ticks\n",
          key, a.fork_streak, reason ? reason : "?", kRbStormCooldown);
      a.wire_class = 2;
      a.wire_realign_tick = 0;
      np_rb_abort_episode(reason);
      np_rb_arm_rewind_cooldown(live, kRbStormCooldown, "DESYNC fork storm");
      return;
    }
  } else if (!a.fork_cap) {
    a.fork_streak = a.fork_streak_tick = 0;
  }

  const bool mismatch = baseline || kind == RbAbortKind::resim_core || media || kind == RbAbortKind::desync;
  uint32_t cls;
  if (have_realign && kind == RbAbortKind::post_diverge) {
    cls = 0;
    a.mismatch_streak = 0;
  } else if (have_realign && mismatch) {
    a.mismatch_streak++;
    cls = a.mismatch_streak > 1 ? 2 : 1;
  } else if (have_realign) {
    cls = 1;
    a.mismatch_streak = 0;
  } else {
    a.mismatch_streak++;
    cls = 3;
  }
  a.wire_class = cls;
  a.wire_realign_tick = have_realign ? realign : 0;
  np_rb_abort_episode(reason);
  if (have_realign)
    np_rb_schedule_live_realign(realign, reason);
  else if (baseline)
    std::printf("tarvel: rb realign SKIPPED — no snap below fork cap %u (%s); keep-live\n", a.fork_cap,
                reason ? reason : "?");
  cooldown_for_class(cls, live, reason);
  if (have_realign && baseline) np_sched_arm_absurd_invent_catchup();
}

int np_rb_honor_peer_abort_realign(uint32_t peer_tick, int snap_applied, const char* reason) {
  RbController& c = C();
  RbAbort& a = AB();
  if (!ring() || !c.rb || peer_tick < 1 || a.fork_cap == 1) return 0;
  const uint32_t from = a.fork_cap && a.fork_cap - 1 < peer_tick ? a.fork_cap - 1 : peer_tick;
  uint32_t s = 0;
  bool found = false;
  for (uint32_t n = from;; n--) {
    if (has(n)) {
      s = n;
      found = true;
      break;
    }
    if (n == 0) break;
  }
  if (!found) return 0;
  RbAgreed& g = c.agreed;
  const uint32_t live = np_rb_sim_tick();
  if (g.valid && g.through > peer_tick) {
    std::printf("tarvel: rb peer abort realign honor %u (snap=%u, agreed was %u — unilateral tip rolled back)\n",
                peer_tick, s, g.through);
    g.through = peer_tick;
    g.span_lo = s < peer_tick ? s : peer_tick;
    rnet_rb_demote_resolved_through(c.rb, peer_tick);
    if (RbeHashCheck* hc = np_rb_hash_check()) rbe_hc_forget_after(hc, peer_tick);
    if (c.pin_valid && c.pin_tick > peer_tick) c.pin_valid = 0;
    a.baseline_matched = 0;
    np_rb_schedule_live_realign(s, reason);
    return 1;
  }
  if (snap_applied) {
    std::printf("tarvel: rb peer abort realign follow %u (snap=%u)\n", peer_tick, s);
    np_rb_schedule_live_realign(s, reason);
    return 1;
  }
  if (s + 1 < live) {
    std::printf("tarvel: rb peer abort realign live-ahead %u (snap=%u live=%u)\n", peer_tick, s, live);
    np_rb_schedule_live_realign(s, reason);
    if (s + 8 < live) np_sched_arm_absurd_invent_catchup();
    return 1;
  }
  return 0;
}

bool np_rb_epoch_aborted_by_peer(uint32_t epoch) {
  return (int64_t)np_rb_epoch_counter(epoch) <= AB().peer_aborted_counter[np_rb_epoch_seat(epoch)];
}

void np_rb_on_peer_abort(uint32_t epoch, uint32_t cls, uint32_t realign_tick) {
  RbController& c = C();
  RbAbort& a = AB();
  // Aborts come three times and the link may reorder them: a copy that
  // arrives after a newer abort of the same initiator is not a new abort
  // (it would realign again, to a tick the peer has left).
  if (!c.rb || np_rb_epoch_aborted_by_peer(epoch)) return;
  a.peer_abort_last_epoch = epoch;
  a.peer_aborted_counter[np_rb_epoch_seat(epoch)] = np_rb_epoch_counter(epoch);
  const uint32_t live = np_rb_sim_tick();
  char reason[96];
  char text[160];
  if (np_rb_episode_is_open() && rnet_rb_get_epoch_id(c.rb) == epoch) {
    std::snprintf(reason, sizeof reason, "peer abort epoch=%u class=%u", epoch, cls);
    uint32_t local = 0;
    const bool have_local = np_rb_pick_realign_tip(&local) != 0;
    const int applied = c.snap_applied;
    a.from_peer = 1;
    np_rb_abort_episode(reason);
    a.from_peer = 0;
    if (!np_rb_honor_peer_abort_realign(realign_tick, applied, reason) && applied && have_local)
      np_rb_schedule_live_realign(local, reason);
    std::snprintf(text, sizeof text, "%s (live=%u)", reason, live);
    if (cls == 0) {
      a.mismatch_streak = 0;
      np_rb_clear_rewind_cooldown(text);
      return;
    }
    a.mismatch_streak++;
    if (cls == 2 && a.mismatch_streak < 2) a.mismatch_streak = 2;
    np_rb_arm_rewind_cooldown(live, cooldown_ticks(cls), text);
    return;
  }
  std::snprintf(reason, sizeof reason, "peer abort (idle) epoch=%u class=%u", epoch, cls);
  std::snprintf(text, sizeof text, "%s (live=%u)", reason, live);
  const bool honoured = realign_tick && np_rb_honor_peer_abort_realign(realign_tick, 0, reason);
  if (honoured) {
    if (cls == 0)
      np_rb_clear_rewind_cooldown(text);
    else
      np_rb_arm_rewind_cooldown(live, cooldown_ticks(cls), text);
  } else if (cls == 2 || cls == 3) {
    np_rb_arm_rewind_cooldown(live, cooldown_ticks(cls), text);
  }
}

int psx_netplay_rb_abort_resim_core_mismatch(uint32_t sim, uint32_t local, uint32_t peer) {
  RbController& c = C();
  const uint32_t ph = np_rb_record_phase();
  if (ph != RNET_RB_PHASE_REPLAY && ph != RNET_RB_PHASE_VERIFY) return 0;
  if (sim < rnet_rb_get_load_tick(c.rb) || psx_netplay_rb_ignore_peer_frame_commit(sim, peer)) return 0;
  RbEpisode& e = c.ep;
  const int64_t now = np_rb_now_ms(), window = std::max<int64_t>(kRbStaleCommitMs, c.rtt_avg_ms);
  if (sim > rnet_rb_get_load_tick(c.rb) && e.replay_entry_ms && now >= e.replay_entry_ms &&
      now - e.replay_entry_ms < window) {
    // The peer's replayed commit of the tick replaces its live one in the
    // hash check; a real fork shows later, or in the POST at the target.
    if (e.resim_early_logged != (int64_t)sim)
      std::printf("tarvel: rb resim core mismatch sim=%u local=%08x peer=%08x passed over (%lld ms into the replay — "
                  "may be the peer's live commit)\n",
                  sim, local, peer, (long long)(now - e.replay_entry_ms));
    e.resim_early_logged = sim;
    return 1;
  }
  char reason[96];
  std::snprintf(reason, sizeof reason, "resim core diverge sim=%u local=%08x peer=%08x", sim, local, peer);
  std::printf("tarvel: rb ABORT — %s (no false POST commit)\n", reason);
  np_rb_log_abort_parts(sim);
  rnet_rb_set_phase(c.rb, RNET_RB_PHASE_VERIFY);
  np_rb_abort_episode_realign(RbAbortKind::resim_core, sim, reason);
  return 1;
}

}  // namespace vor_netplay
