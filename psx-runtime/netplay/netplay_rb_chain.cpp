// Ownership chains and the replay's own extension: the decision after a
// matching verify (tip hold, live, or the next chain span), the live exit
// with its suppression, the chain's next span, the skip-snap load of a chain
// episode, and the replay extending itself toward the confirmed frontier.
#include <cstdio>

#include "psx-runtime/netplay/netplay_rollback.h"

namespace vor_netplay {
namespace {

// These accessors go through np_rb() on every call, so they follow whichever controller np_rb_use
// made current. A reference held inside a function stays with the controller that was current when
// it was taken.
RbController& C() { return np_rb(); }
RbChain& K() { return np_rb().chain; }
RbEpisode& E() { return np_rb().ep; }
const RbMachinePort& P() { return np_rb_port(); }
uint32_t phase() { return np_rb_record_phase(); }
uint32_t umin(uint32_t a, uint32_t b) { return a < b ? a : b; }
// A wrapped unsigned sum is smaller than a, so it is clamped: 0xFFFFFFFE + 3 gives 0xFFFFFFFF
// instead of 1, and a limit near the end of the tick range never turns into an early one.
uint32_t sat_add(uint32_t a, uint32_t b) { return a + b < a ? 0xFFFFFFFFu : a + b; }

// The stash goes only when its epoch is the one open now; a begin stashed for another epoch stays
// for np_rb_apply_stashed_begin. Callers run this before the episode closes, since without an open
// episode it does nothing.
void drop_begin_stash_of_open_epoch() {
  RbEpisode& e = E();
  if (C().rb && np_rb_episode_is_open() && e.begin_stash_valid && e.bs_epoch == rnet_rb_get_epoch_id(C().rb))
    e.begin_stash_valid = e.begin_stash_logged = 0;
}

// A heal keyframe the episode carried is settled at its tip: the platform
// fork accepted past an older keep tick, else the platform hold entered.
void settle_heal_keyframe(uint32_t tip, const char* accept_reason, const char* enter_reason) {
  RbFmv& f = C().fmv;
  if (!f.heal_kf) return;
  const uint32_t fork = E().last_begin_mismatch ? E().last_begin_mismatch : f.fork_tick;
  f.streak = 0;  // both settlements clear the heal keyframe
  // The comparison is strict and 0 means no keep tick: with keep_tick 100, tip 120 is accepted,
  // while tip 100 enters the platform hold.
  if (f.platform && f.keep_tick && f.keep_tick < tip)
    rb_post_fmv_platform_accept(tip, fork, accept_reason);
  else
    rb_post_fmv_platform_nondet_enter(tip, fork, 0, enter_reason);
}

bool holding() { return phase() == RNET_RB_PHASE_TIP_HOLD; }

// The ticks the chain has covered up to tip t (0 without an origin).
uint32_t chain_span(uint32_t t) {
  // An origin later than t yields 0 rather than a wrapped difference; origin 100 and tip 130 give
  // 30.
  const RbChain& k = K();
  return k.origin_tip && k.origin_tip <= t ? t - k.origin_tip : 0;
}

}  // namespace

// ---- Settings and decision --------------------------------------------------------

RbChainLimits np_rb_chain_limits() {
  const RbController& c = C();
  const int32_t d = c.bound && c.binding.delay ? *c.binding.delay : 0;
  RbChainLimits l{};
  l.video = rb_fmv_media_active() ? 1 : 0;
  // The default follows the input delay from 8 up and never falls below 6: delay 10 gives 9, delay
  // 8 gives 7, delay 3 gives 6.
  l.min_ahead = np_rb_setting("PSX_RB_CHAIN_MIN_AHEAD", 1, 64, d >= 8 ? (uint32_t)d - 1 : 6);
  // While video plays the default chain is shorter, one hop and 8 ticks instead of two and 48. A
  // hop limit of 0 means unlimited in np_rb_chain_decide, not "no chains".
  l.max_hops = np_rb_setting("PSX_RB_CHAIN_MAX_HOPS", 0, 64, l.video ? 1 : 2);
  l.max_ticks = np_rb_setting("PSX_RB_CHAIN_MAX_TICKS", 1, 512, l.video ? 8 : 48);
  l.suppress_ticks = np_rb_setting("PSX_RB_CHAIN_SUPPRESS_TICKS", 0, 256, 48);
  l.suppress_ms = np_rb_setting("PSX_RB_CHAIN_SUPPRESS_MS", 0, 5000, 800);
  return l;
}

// The order of the tests decides the outcome: the episode's kind first, then the distance, then
// suppression, then the budget. Suppression limits are therefore only examined, and cleared, when
// the frontier is far enough ahead for a chain.
RbChainStep np_rb_chain_decide(uint32_t t, uint32_t f, const RbChainLimits& l) {
  RbChain& k = K();
  if (E().peer_ahead_light) return RbChainStep::peer_ahead_light;
  if (C().fmv.heal_kf) return RbChainStep::heal_keyframe;
  // Testing f <= t first keeps the unsigned f - t from wrapping into a huge lead. With t = 100 and
  // min_ahead = 6, a frontier of 100 holds, 101 to 106 goes live, and 107 is the first that can
  // chain.
  if (f <= t || f - t <= l.min_ahead) return t >= f ? RbChainStep::final_hold : RbChainStep::final_live;
  // Each limit expires by itself, but both must be gone before a chain may start. If the tip limit
  // is reached while the time limit still runs, the answer remains suppressed.
  if (k.suppress_until_tip && t >= k.suppress_until_tip) k.suppress_until_tip = 0;
  if (k.suppress_until_ms && np_rb_now_ms() >= k.suppress_until_ms) k.suppress_until_ms = 0;
  if (k.suppress_until_tip || k.suppress_until_ms) return RbChainStep::suppressed;
  const uint32_t span = chain_span(t);
  const bool hops_left = l.max_hops == 0 || k.hops < l.max_hops;
  // With max_hops = 2, hops 0 and 1 may go on and 2 is over budget. The tick budget counts from
  // the origin: origin 100 and max_ticks 48 allow tip 147 but not 148.
  return hops_left && (!k.origin_tip || span < l.max_ticks) ? RbChainStep::next_span : RbChainStep::budget;
}

// ---- After a matching verify --------------------------------------------------------

void np_rb_ownership_on_post_match(uint32_t t) {
  RbEpisode& e = E();
  RbChain& k = K();
  // The search starts after the tip, so it returns t itself when tick t + 1 is not confirmed for
  // every seat. It also promotes the session's inputs into the history on its way.
  const uint32_t f = psx_netplay_rb_confirmed_frontier(sat_add(t, 1));
  const RbChainLimits l = np_rb_chain_limits();
  switch (np_rb_chain_decide(t, f, l)) {
    case RbChainStep::peer_ahead_light:
      std::printf("tarvel: rb peer-ahead light tip=%u frontier=%u → Live (no ownership chain)\n", t, f);
      // np_rb_chain_decide tests this flag before anything else, so leaving it set would send
      // later verifies down this same branch.
      e.peer_ahead_light = 0;
      return np_rb_ownership_exit_to_live(t, f, "peer-ahead light", 1);
    case RbChainStep::heal_keyframe:
      std::printf("tarvel: rb post-FMV heal KF tip=%u frontier=%u → Live (no ownership chain)\n", t, f);
      return np_rb_ownership_exit_to_live(t, f, "post-FMV heal KF", 1);
    case RbChainStep::final_hold:
      std::printf("tarvel: rb ownership final tip=%u frontier=%u min_ahead=%u → tip-hold\n", t, f, l.min_ahead);
      e.catchup_cap = 0;
      np_rb_chain_clear_hops();
      settle_heal_keyframe(t, "heal tip-hold past platform keep", "post-FMV heal KF tip-hold");
      drop_begin_stash_of_open_epoch();
      return np_rb_enter_tip_hold_at(t);
    case RbChainStep::final_live:
      std::printf("tarvel: rb ownership final tip=%u frontier=%u min_ahead=%u → Live (confirmed ahead)\n", t, f,
                  l.min_ahead);
      return np_rb_ownership_exit_to_live(t, f, "final confirmed ahead", 1);
    case RbChainStep::suppressed:
      std::printf("tarvel: rb ownership chain SUPPRESS tip=%u frontier=%u min_ahead=%u (until_tip=%u) → Live\n", t, f,
                  l.min_ahead, k.suppress_until_tip);
      // Passing arm = 0 leaves the running limits alone. Arming here would push them forward at
      // each suppressed verify, and frequent episodes could keep chains off indefinitely.
      return np_rb_ownership_exit_to_live(t, f, "chain suppress", 0);
    case RbChainStep::budget:
      std::printf(
          "tarvel: rb ownership chain BUDGET tip=%u frontier=%u hops=%u span=%u (max_hops=%u max_ticks=%u) → Live\n",
          t, f, k.hops, chain_span(t), l.max_hops, l.max_ticks);
      return np_rb_ownership_exit_to_live(t, f, "chain budget", 1);
    case RbChainStep::next_span:
      return np_rb_ownership_chain_next_span(t, f);
  }
}

void np_rb_ownership_exit_to_live(uint32_t t, uint32_t f, const char* reason, int arm) {
  RbController& c = C();
  RbChain& k = K();
  std::printf("tarvel: rb ownership Live tip=%u frontier=%u (%s) — no TipHold\n", t, f, reason ? reason : "?");
  settle_heal_keyframe(t, "heal Live past platform keep", "post-FMV heal KF Live");
  drop_begin_stash_of_open_epoch();
  c.ep.catchup_cap = 0;
  np_rb_chain_clear_hops();
  // There are three ways out: an existing tip hold is finalized, an open episode passes through a
  // hold, and with no open episode the commit's bookkeeping is done directly below.
  if (holding()) {
    np_rb_finalize_tip_hold();
  } else if (np_rb_episode_is_open()) {
    // Through the tip hold, committed at once: the commit carries the hold's
    // RESOLVED and POST repeats.
    np_rb_enter_tip_hold_at(t);
    // The phase is read again because entering the hold can itself change it; only a record that
    // is in the hold is finalized.
    if (holding()) np_rb_finalize_tip_hold();
  } else {
    // The agreed span collapses to the single tick t here, and the hash check, the peer and the
    // scheduler are each told of the boundary.
    c.episode_count++;
    c.agreed.valid = 1;
    c.agreed.through = c.agreed.span_lo = t;
    if (RbeHashCheck* hc = np_rb_hash_check()) rbe_hc_agree_through(hc, t);
    np_rb_advertise_agreed(t);
    psx_netplay_timesync_on_episode_boundary();
  }
  if (!arm) return;
  const RbChainLimits l = np_rb_chain_limits();
  // For tip 1000 and 48 ticks the limit is 1048, the first tip that may chain again. A setting of
  // 0 leaves its limit off, so two zeros mean no suppression at all.
  k.suppress_until_tip = l.suppress_ticks ? sat_add(t, l.suppress_ticks) : 0;
  k.suppress_until_ms = l.suppress_ms ? np_rb_now_ms() + l.suppress_ms : 0;
  std::printf("tarvel: rb ownership chain suppress until tip=%u +%ums (from tip=%u)\n", k.suppress_until_tip,
              l.suppress_ms, t);
}

void np_rb_ownership_chain_next_span(uint32_t t, uint32_t f) {
  RbController& c = C();
  RbChain& k = K();
  const int32_t slot = np_rb_peer_slot();
  np_rb_commit_episode_at(t);
  // A pin already taken for this tip is reused; otherwise one is made from the CPU state. That may
  // fail, and the chain then goes on without the skip-snap.
  if (c.pin_valid && c.pin_tick == t && c.pin_data) {
    if (c.auth_snap_through < t) c.auth_snap_through = t;
    std::printf("tarvel: rb ownership chain keep verify pin tip=%u bytes=%zu\n", t, c.pin_size);
  } else {
    np_rb_pin_baseline_from_cpu(t);
    if (!(c.pin_valid && c.pin_tick == t))
      std::printf("tarvel: rb ownership chain tip=%u — CPU pin FAILED (skip-snap disabled)\n", t);
  }
  k.skip_snap = c.pin_valid && c.pin_tick == t ? 1 : 0;
  // Only the first hop sets the origin, so the tick budget covers the whole chain: tips 100 and
  // then 120 keep origin 100 and give a span of 20.
  if (!k.origin_tip) k.origin_tip = t;
  k.hops++;
  const int32_t local = np_rb_local_slot();
  if (local != 0) {
    std::printf("tarvel: rb ownership chain tip=%u frontier=%u — wait FOLLOW (slot %d; skip-snap pin=%d hop=%u)\n", t,
                f, local, k.skip_snap, k.hops);
    // A slot other than 0 never opens a chain episode. The initiator's begin may have arrived
    // before this commit, so a stashed one is applied now.
    np_rb_apply_stashed_begin();
    return;
  }
  const uint32_t m = umin(sat_add(t, 1), f);
  // Both fields hold only for the duration of the begin call below, which is when
  // np_rb_chain_frontier reports a nonzero value. They are cleared on success and failure alike.
  k.opening = 1;
  k.frontier = f;
  std::printf(
      "tarvel: rb ownership chain tip=%u frontier=%u mismatch=%u (Replay owns catch-up — no TipHold; skip-snap pin=%d "
      "hop=%u)\n",
      t, f, m, k.skip_snap, k.hops);
  if (!psx_netplay_rb_begin_rewind(m, slot)) {
    // The episode is committed and the record live at the tip; the guest,
    // waiting for a begin that never comes, is live there too.
    k.skip_snap = 0;
    c.ep.catchup_cap = 0;
    np_rb_chain_clear_hops();
    std::printf("tarvel: rb ownership chain FAILED tip=%u frontier=%u — tip-hold\n", t, f);
  }
  k.opening = 0;
  k.frontier = 0;
}

// ---- Accessors ----------------------------------------------------------------------

bool np_rb_chain_opening() { return K().opening != 0; }
uint32_t np_rb_chain_frontier() { return K().opening ? K().frontier : 0; }
void np_rb_chain_clear_hops() {
  K().hops = 0;
  K().origin_tip = 0;
}
// The suppression limits survive an abort; only the chain's progress and its permission to load
// from the pin are dropped.
void np_rb_chain_on_abort() {
  np_rb_chain_clear_hops();
  K().skip_snap = 0;
}
bool np_rb_chain_follow_skip_snap(uint32_t load) {
  const RbController& c = C();
  return K().skip_snap && c.agreed.valid && c.agreed.through == load;
}

// ---- Skip-snap load ---------------------------------------------------------------------

int np_rb_chain_skip_snap_load(CPUState* cpu, uint32_t l, uint32_t bios, uint32_t entry) {
  RbController& c = C();
  // This must be read before the next line, because the check itself tests the flag that is
  // cleared there.
  const bool follow = np_rb_chain_follow_skip_snap(l);
  K().skip_snap = 0;  // one try per chain span
  if (!follow || !cpu) return 0;
  const bool from_pin = c.pin_valid && c.pin_tick == l && c.pin_data;
  const int ok = from_pin ? P().image_load(P().user, c.pin_data, c.pin_size, cpu, bios, entry)
                          : c.snaps && P().ring_load(P().user, c.snaps, l, cpu, bios, entry);
  if (!ok) {
    std::printf("tarvel: rb ownership skip-snap FAILED load=%u — fall through\n", l);
    return 0;
  }
  // After a ring load the pin is rebuilt for the same tick, so later users of the pin do not find
  // one of another tick.
  if (!from_pin) np_rb_pin_baseline_from_ring(l);
  uint32_t pc = rb_resume_alias(cpu->pc);
  if (!rb_resume_pc_ok(pc)) pc = pick_snap_resume_pc(cpu, pc);
  // The pending load is cleared before the pc check, so the abort below does not leave it queued.
  // That path also returns 1, since the machine state has already been replaced and an ordinary
  // load must not follow.
  c.load_valid = 0;
  c.audit_valid = 0;
  if (!pc) {
    std::printf("tarvel: rb ownership skip-snap FAILED load=%u — no safe resume pc\n", l);
    np_rb_abort_episode("ownership skip-snap: no resume pc");
    return 1;
  }
  cpu->pc = pc;
  note_good_bb_pc(pc);
  P().resync_after_load(P().user, cpu);
  c.resume_valid = 1;
  c.resume_pc = pc;
  c.snap_applied = 1;
  c.ep_load_tick = l;
  RNetSession* s = np_rb_session();
  // The snapshot holds the machine after tick l, so the next tick to run is l + 1: load 100
  // continues at sim 101.
  if (s) np_rnet().set_sim_tick(s, sat_add(l, 1));
  std::printf("tarvel: rb ownership continue skip-snap load=%u pc=0x%08x (pin restore; sim=%u; resume deferred)\n", l,
              pc, np_rb_sim_tick());
  np_rb_maybe_send_baseline();
  return 1;
}

// ---- The replay's own extension ------------------------------------------------------

void psx_netplay_rb_ownership_step() {
  RbController& c = C();
  RNetSession* s = np_rb_session();
  if (!s || !c.rb || phase() != RNET_RB_PHASE_REPLAY) return;
  // Only the initiator's extension reaches the peer (its begin raises the
  // follower's target); a follower extending on its own would verify a tip
  // the initiator never replays to, and compare POSTs of two ticks.
  if (rnet_rb_is_from_peer_notify(c.rb)) return;
  const uint32_t sim = np_rb_sim_tick();
  const uint32_t target = rnet_rb_get_target_tick(c.rb);
  const uint32_t f = psx_netplay_rb_confirmed_frontier(sat_add(sim, 1));
  if (f <= sim || f <= target) return;
  // The end is inclusive, hence the - 1: a span of N from base B reaches B + N - 1. A nonzero
  // catchup_cap can only lower it further.
  uint32_t end = umin(f, sat_add(rnet_rb_get_seal_base_tick(c.rb), kRbMaxSpan - 1));
  if (c.ep.catchup_cap) end = umin(end, c.ep.catchup_cap);
  if (end <= target) return;
  // The frontier's walk has promoted every seat's session input up to f.
  if (rnet_rb_can_extend_target(c.rb, end)) {
    std::printf("tarvel: rb ownership extend sim=%u target %u→%u frontier=%u\n", sim, target, end, f);
    psx_netplay_rb_tip_extend(end);
  } else {
    // The target stays as it was, so the replay verifies there, and np_rb_ownership_on_post_match
    // decides what becomes of the remaining ticks.
    std::printf("tarvel: rb ownership extend blocked sim=%u target=%u want=%u frontier=%u (chunk Verify will chain)\n",
                sim, target, end, f);
  }
}

}  // namespace vor_netplay
