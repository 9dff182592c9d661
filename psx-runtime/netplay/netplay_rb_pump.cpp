// The rollback controller's step on the wire: every rollback message the
// session received since the last call is drained, kind by kind, into its
// handler (POSTs, RESOLVED, the rb_sync kinds NACK, begin, abort and commit,
// seal rows, baselines), the advertised watermark is kept alive by a
// heartbeat, and the open episode's and the tip hold's resends and timeouts
// run. Emulation thread only.
#include <cstdio>

#include "psx-runtime/netplay/netplay_rollback.h"

namespace vor_netplay {
namespace {

RbController& C() { return np_rb(); }
RbEpisode& E() { return np_rb().ep; }
RbAgreed& A() { return np_rb().agreed; }
RbAbort& AB() { return np_rb().abort; }
RbeSnapRing* ring() { return C().snaps; }
bool has(uint32_t tick) { return ring() && rbe_snap_ring_has(ring(), tick); }

// The newest ring snapshot at or below tick (1 with *out), walking only the
// ring's own range.
int newest_snap_at_or_below(uint32_t tick, uint32_t* out) {
  const RbeSnapRing* r = ring();
  if (!r || !rbe_snap_ring_count(r)) return 0;
  const uint32_t lo = rbe_snap_ring_oldest_tick(r), hi = rbe_snap_ring_newest_tick(r);
  if (tick < lo) return 0;
  for (uint32_t n = tick < hi ? tick : hi;; n--) {
    if (rbe_snap_ring_has(r, n)) return *out = n, 1;
    if (n == lo) return 0;
  }
}
// The oldest ring snapshot at or after tick (0: none).
uint32_t first_snap_at_or_after(uint32_t tick) {
  const RbeSnapRing* r = ring();
  if (!r || !rbe_snap_ring_count(r)) return 0;
  const uint32_t lo = rbe_snap_ring_oldest_tick(r), hi = rbe_snap_ring_newest_tick(r);
  for (uint32_t n = tick > lo ? tick : lo; n <= hi; n++)
    if (rbe_snap_ring_has(r, n)) return n;
  return 0;
}

int32_t players() {
  const PsxNetplayRbBinding& b = C().binding;
  return C().bound && b.player_count ? *b.player_count : 2;
}

// Aborts the open episode with a wire class and realign tick of its own.
void abort_with(uint32_t cls, uint32_t realign, const char* reason) {
  AB().wire_class = cls;
  AB().wire_realign_tick = realign;
  np_rb_abort_episode(reason);
}

void drop_pin_from(uint32_t load) {
  RbController& c = C();
  if (c.pin_valid && c.pin_tick >= load) c.pin_valid = 0;
}

// ---- Received rb_sync -------------------------------------------------------------------

// The peer agreed past the load: this side's load is stale on the peer.
// Abort, keep or realign below the peer's frontier, and re-open a light
// episode at the frontier.
void nack_peer_ahead(uint32_t load, uint32_t frontier, uint32_t live, int applied) {
  RbEpisode& e = E();
  RbAgreed& g = A();
  if (e.nack_floor < load) {
    e.nack_floor = load;
    std::printf("tarvel: rb peer NACK floor=%u (peer frontier=%u ahead — zombie/evicted)\n", load, frontier);
  }
  if (e.nack_floor == load) e.nack_floor_frontier = frontier;
  if (frontier > g.peer_resolved) {
    g.peer_resolved = frontier;
    g.gate_expired = g.gate_clock = 0;
    g.past_frontier_sticky = 0;
  }
  if (!g.valid || g.through < frontier) {
    g.valid = 1;
    g.through = frontier;
    if (g.span_lo > frontier) g.span_lo = frontier;
  }
  np_rb_advertise_agreed(frontier);
  char reason[96];
  std::snprintf(reason, sizeof reason, "peer follow NACK load=%u (peer tip=%u ahead)", load, frontier);
  abort_with(1, 0, reason);
  uint32_t snap = 0;
  if (applied && frontier >= 1 && newest_snap_at_or_below(frontier, &snap) && snap >= 1) {
    std::printf("tarvel: rb NACK peer-ahead realign load=%u → %u (frontier=%u)\n", load, snap, frontier);
    // The peer keeps the ticks it agreed: this side's re-run of them is
    // compared with the peer's digests.
    np_rb_schedule_solo_realign(snap, reason);
  } else {
    std::printf("tarvel: rb NACK keep-live peer-ahead load=%u frontier=%u live=%u (no rewind)\n", load, frontier, live);
  }
  np_rb_clear_rewind_cooldown(reason);
  psx_netplay_hc_fork_recovery_clear();
  e.peer_ahead_force_load = frontier;
  const uint32_t mismatch = frontier + 1 > live ? frontier + 1 : live;
  std::printf("tarvel: rb peer-ahead light reopen mismatch=%u load=%u depth≤%u\n", mismatch, frontier,
              kRbPeerAheadDepth);
  if (!psx_netplay_rb_begin_rewind(mismatch, np_rb_peer_slot())) {
    e.peer_ahead_force_load = 0;
    e.peer_ahead_light = 0;
    std::printf("tarvel: rb peer-ahead light reopen deferred (begin refused)\n");
  }
}

// Class-1 keep-live without a realign: the cooldown is armed and not
// cleared afterwards.
void nack_keep_live_no_snap(uint32_t demote, uint32_t live, const char* reason) {
  abort_with(1, 0, reason);
  std::printf("tarvel: rb NACK keep-live demote=%u realign_wire=%u live=%u (snap never applied — no local rewind)\n",
              demote, 0u, live);
  np_rb_arm_rewind_cooldown(live, kRbCooldownClass1, reason);
}

// The peer cannot load the snapshot of the load tick.
void nack_peer_behind(uint32_t load, uint32_t frontier, uint32_t live, int applied) {
  RbController& c = C();
  RbAgreed& g = A();
  char reason[64];
  std::snprintf(reason, sizeof reason, "peer follow NACK load=%u", load);
  uint32_t demote = frontier && frontier + 1 < load ? frontier : load ? load - 1 : 0;
  if (!has(demote)) newest_snap_at_or_below(demote, &demote);

  if (!applied && demote && demote < live && load < live && live - demote > kRbDeepNackTicks) {
    uint32_t soft = load - 1;
    if (!has(soft)) newest_snap_at_or_below(soft, &soft);
    if (g.valid && g.through >= load) {
      g.through = soft;
      if (g.span_lo > soft) g.span_lo = soft;
    }
    if (frontier) {
      if (!g.peer_resolved || g.peer_resolved > frontier) g.peer_resolved = frontier;
      g.gate_expired = g.gate_clock = 0;
      g.gate_t0_ms = 0;
      g.past_frontier_sticky = 1;
      rnet_rb_demote_resolved_through(c.rb, frontier);
    }
    drop_pin_from(load);
    AB().baseline_matched = 0;
    abort_with(1, 0, reason);
    std::printf(
        "tarvel: rb NACK keep-live deep frontier=%u soft_agreed=%u live=%u load=%u (no demote Live; sticky peer gate)\n",
        frontier, soft, live, load);
    np_rb_clear_rewind_cooldown(reason);
    return;
  }

  if (g.valid && g.through >= load) {
    g.through = demote;
    if (g.span_lo > demote) g.span_lo = demote;
  }
  rnet_rb_demote_resolved_through(c.rb, demote);
  if (RbeHashCheck* hc = np_rb_hash_check()) rbe_hc_forget_after(hc, demote);
  drop_pin_from(load);
  AB().baseline_matched = 0;
  if (!demote || !has(demote)) return nack_keep_live_no_snap(demote, live, reason);

  if (load < live || applied) {
    uint32_t realign = demote;
    const uint32_t hole = np_rb_remote_wire_hole_end_after(demote, live);
    if (hole) {
      realign = first_snap_at_or_after(hole);
      std::printf("tarvel: rb NACK hole-guard realign_to=%u (demote=%u hole_end=%u)\n", realign, demote, hole);
      if (!realign) return nack_keep_live_no_snap(demote, live, reason);
    }
    abort_with(0, realign, reason);
    std::printf("tarvel: rb NACK realign (%s) demote=%u realign=%u live_was=%u load=%u\n",
                applied ? "snap was applied" : "live past refused load", demote, realign, live, load);
    np_rb_schedule_live_realign(realign, reason);
  } else {
    abort_with(0, demote, reason);
    std::printf("tarvel: rb NACK keep-live demote=%u realign_wire=%u live=%u (snap never applied — no local rewind)\n",
                demote, demote, live);
  }
  np_rb_clear_rewind_cooldown(reason);
}

void take_syncs(RNetSession* s) {
  if (!np_rnet().take_rb_sync) return;
  uint32_t epoch = 0, a = 0, b = 0, t = 0;
  uint8_t slot = 0, kind = 0, flags = 0;
  while (np_rnet().take_rb_sync(s, &epoch, &a, &b, &t, &slot, &kind, &flags)) {
    switch (kind) {
      case kRbSyncAbort: np_rb_on_peer_abort(epoch, a, b); break;
      case kRbSyncCommit: np_rb_on_peer_commit(epoch, b); break;
      case kRbSyncBegin: np_rb_begin_follower(epoch, a, b, t, slot, flags); break;
      case kRbSyncNack: np_rb_on_follow_nack(epoch, a, b, t); break;
      default: break;
    }
  }
}

void take_seal_rows(RNetSession* s) {
  if (!np_rnet().take_rb_seal_rows) return;
  uint32_t epoch = 0, base = 0, target = 0, first = 0, count = 0;
  uint8_t slot = 0;
  RbeInputFrame rows[kRbSealRowsMax];
  while (np_rnet().take_rb_seal_rows(s, &epoch, &base, &target, &slot, &first, rows, &count))
    np_rb_on_peer_seal_rows(epoch, base, target, slot, first, rows, count < kRbSealRowsMax ? count : kRbSealRowsMax);
}

void take_baselines(RNetSession* s) {
  if (!np_rnet().take_rb_baseline) return;
  uint32_t epoch = 0, load = 0, core = 0, ready = 0, av = 0, ext = 0;
  while (np_rnet().take_rb_baseline(s, &epoch, &load, &core, &ready, &av, &ext))
    np_rb_on_peer_baseline(epoch, load, core, ready, av, ext);
}

void take_posts(RNetSession* s) {
  if (!np_rnet().take_rb_post) return;
  uint32_t epoch = 0, target = 0, core = 0, av = 0;
  uint8_t match = 0;
  while (np_rnet().take_rb_post(s, &epoch, &target, &core, &av, &match)) np_rb_on_peer_post(epoch, target, core, av);
}

// Re-advertises the local watermark while the peer's is below it.
void resolved_heartbeat() {
  const RbAgreed& g = A();
  if (!g.advertised || g.advertised <= g.peer_resolved) return;
  const int64_t now = np_rb_now_ms();
  if (now - g.advertised_ms >= kRbResolvedHeartbeatMs) np_rb_advertise_agreed(g.advertised);
}

}  // namespace

void np_rb_on_peer_commit(uint32_t epoch, uint32_t tick) {
  RbEpisode& e = E();
  if (!tick || !C().rb) return;
  if ((int64_t)epoch == e.peer_commit_epoch && tick <= e.peer_commit_tick) return;
  e.peer_commit_epoch = epoch;
  e.peer_commit_tick = tick;
  np_rb_apply_peer_resolved(tick);
  np_rb_maybe_abandon_tip_extend(tick);
}

void np_rb_on_follow_nack(uint32_t epoch, uint32_t mismatch, uint32_t load, uint32_t frontier) {
  (void)mismatch;
  RbController& c = C();
  if (!c.rb || !np_rb_episode_is_open() || rnet_rb_is_from_peer_notify(c.rb) || rnet_rb_get_epoch_id(c.rb) != epoch)
    return;
  const uint32_t live = np_rb_sim_tick();
  const int applied = c.snap_applied;
  // No peer agrees past a tick this side has not digested yet.
  if (frontier > live) frontier = live;
  if (frontier >= load)
    nack_peer_ahead(load, frontier, live, applied);
  else
    nack_peer_behind(load, frontier, live, applied);
}

uint32_t np_rb_remote_wire_hole_end_after(uint32_t demote, uint32_t live) {
  const RbController& c = C();
  const RbeInputHistory* h = c.bound ? c.binding.input_history : nullptr;
  if (!h || live <= demote || players() <= 1) return 0;
  const int32_t other = 1 - np_rb_local_slot();
  uint32_t hole_lo = 0, hole_end = 0;
  bool in_hole = false;
  const uint32_t from = live - demote > RBE_IH_TICKS ? live - RBE_IH_TICKS + 1 : demote + 1;
  for (uint32_t t = from; t <= live; t++) {
    RbeInputFrame f;
    const bool present = rbe_ih_get(h, other, t, &f) && !f.predicted;
    if (!present && !in_hole) {
      in_hole = true;
      hole_lo = t;
    } else if (present && in_hole) {
      in_hole = false;
      hole_end = t - 1;
      std::printf("tarvel: rb wire hole %u..%u after demote=%u — realign there would stall\n", hole_lo, hole_end,
                  demote);
    }
    if (t == UINT32_MAX) break;
  }
  return hole_end;
}

void psx_netplay_rb_pump() {
  RbController& c = C();
  RNetSession* s = np_rb_session();
  if (!c.bound || !s || !c.rb) return;
  np_rb_media_kf_host_drive();
  np_rb_platform_kf_stream();
  // A POST that arrived is compared before the RESOLVED and commit that
  // came with it can stand in for it as a lost one: the comparison decides
  // what follows the verify (an ownership chain), the stand-in only holds.
  take_posts(s);
  np_rb_drain_peer_resolved();
  if (RbeHashCheck* hc = np_rb_hash_check()) rbe_hc_heal_stale_gap(hc);
  np_rb_advance_agreed_from_hc();
  np_rb_release_superseded_fork_cap();
  resolved_heartbeat();
  take_syncs(s);
  take_seal_rows(s);
  take_baselines(s);
  np_rb_episode_poll();
  np_rb_tip_hold_poll();
}

}  // namespace vor_netplay
