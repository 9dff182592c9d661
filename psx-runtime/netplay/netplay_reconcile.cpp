// Rollback on the wire, the driver's side: every remote input that was
// predicted is checked against the real one once it arrives, and either
// corrected silently in the history (the digests already agree, the
// contract says the difference does not matter, or video forbids a rewind)
// or handed to the controller as a rewind request. A release never stays
// pressed in the predicted future (scrub ahead). The core-divergence check
// starts a state resynchronisation when the frame commits disagree although
// no input was mispredicted; the local tip hand-over gives the session the
// local input of a tick produced outside the admission (replay, tip hold).
//
// [SECTION] Controller calls
// [SECTION] Latches and counts
// [SECTION] Contract form
// [SECTION] Scrub ahead
// [SECTION] Wire reconcile
// [SECTION] Divergence check
// [SECTION] Local tip
#include "psx-runtime/netplay/netplay_reconcile.h"

#include <cstdio>
#include <cstring>

#include "psx-runtime/netplay/netplay_diag.h"
#include "psx-runtime/netplay/netplay_rollback.h"

namespace vor_netplay {

// ---- [SECTION] Controller calls ------------------------------------------------

namespace {

const NpReconcileCalls kController = {
    psx_netplay_rb_take_promote_sweep,
    [] { return psx_netplay_rb_rewind_suppressed() ? 1 : 0; },
    psx_netplay_rb_fmv_defer_rewind,
    rb_in_fmv_lockstep_window,
    psx_netplay_rb_fmv_unlock_grace_active,
    psx_netplay_rb_fmv_desync_hold,
    psx_netplay_rb_post_fmv_heal_eligible,
    psx_netplay_rb_fmv_episode_unsafe,
    psx_netplay_rb_request_post_fmv_heal_kf,
    psx_netplay_rb_platform_fork_accepted,
    psx_netplay_rb_baseline_fork_cap,
    np_rb_episode_open,
    psx_netplay_rb_tip_holding,
    np_rb_load_pending,
    psx_netplay_is_resimulating,
    psx_netplay_rb_episode_target,
    psx_netplay_rb_tip_runway,
    psx_netplay_rb_begin_rewind,
    [](uint32_t tick) { return psx_netplay_rb_tip_extend(tick); },
    psx_netplay_rb_tip_hold_block_quiet,
    psx_netplay_rb_abort_resim_core_mismatch,
};
const NpReconcileCalls* s_calls = &kController;

const NpReconcileCalls& C() { return *s_calls; }

}  // namespace

void np_reconcile_use_calls(const NpReconcileCalls* calls) { s_calls = calls ? calls : &kController; }

// ---- [SECTION] Latches and counts ------------------------------------------------

namespace {

struct Deferred {
  int valid;
  uint32_t tick;
  int32_t seat;
  int logged;
};

// Divergence and fork latches, the deferred rewind and the reconcile's
// logging statics (cleared at start, cold reset and load sync).
struct Latches {
  int divergence_logged = 0;
  NpForkRecovery fork{-1, 0, -1};
  Deferred deferred{};
  int64_t summary_sim = -1;
  uint32_t summary_suppressed = 0;
  int64_t coalesce_tip = -1, coalesce_edge = -1;
  uint32_t coalesce_suppressed = 0;
};
Latches s_l;
int s_hc_silent_env = -1;  // PSX_RB_HC_SILENT, read once

bool hc_silent_on() {
  if (s_hc_silent_env < 0) {
    const char* v = np_env("PSX_RB_HC_SILENT");
    s_hc_silent_env = v && v[0] == '0' ? 0 : 1;
    std::printf(
        "tarvel: rb hc-silent promote %s (button mispredict + hash_confirm through tick \xE2\x86\x92 hist only; "
        "PSX_RB_HC_SILENT=0 disables)\n",
        s_hc_silent_env ? "ON" : "OFF");
  }
  return s_hc_silent_env != 0;
}

RbeHashCheck* hash_check() { return &g_np.hash_check; }
uint32_t sim_now() { return np_rnet().sim_tick(g_np.session); }

}  // namespace

void np_reset_divergence_latches() {
  s_l = Latches{};
}

void psx_netplay_hc_fork_recovery_clear() {
  s_l.fork.fork_tick = -1;
  s_l.fork.first_seen = 0;
  s_l.fork.last_attempt = 0;
}

void psx_netplay_hc_fork_recovery_restart() {
  if (!g_np.session) return;
  const uint32_t sim = sim_now();
  s_l.fork.first_seen = sim;
  s_l.fork.last_attempt = sim;
  std::printf("tarvel: rb hc-fork recovery restart (sim=%u \xE2\x80\x94 fresh persist)\n", sim);
}

void np_reconcile_forget_env() { s_hc_silent_env = -1; }

int np_reconcile_deferred(uint32_t* tick, int32_t* seat) {
  if (!s_l.deferred.valid) return 0;
  if (tick) *tick = s_l.deferred.tick;
  if (seat) *seat = s_l.deferred.seat;
  return 1;
}

// ---- [SECTION] Contract form -------------------------------------------------------

namespace {

RNetContractInput contract(const RbeInputFrame& f) {
  RNetContractInput c;
  rbe_ih_frame_to_contract(&f, &c);
  return c;
}

bool sticks_equal(const RNetContractInput& a, const RNetContractInput& b) {
  return a.stick_x == b.stick_x && a.stick_y == b.stick_y;
}

// Active-low buttons: every button the prediction released is released in
// the real input, and the real input releases one the prediction held.
bool release_only(uint16_t predicted, uint16_t real) {
  return predicted != real && (predicted & ~real) == 0 && (real & ~predicted) != 0;
}

// The real input presses a button the prediction had released.
bool presses(uint16_t predicted, uint16_t real) { return (predicted & ~real) != 0; }

// The history's predicted frame of a seat at a tick (false when the frame
// is absent, not valid or confirmed).
bool predicted_frame(int seat, uint32_t tick, RbeInputFrame* out) {
  return rbe_ih_get(&g_np.input_history, seat, tick, out) && out->valid && out->predicted;
}

// The remote seat's real input of a sim tick, when a whole valid sample has
// arrived (peeked at the tick's wire tick, normalised).
bool real_frame(int seat, uint32_t tick, RbeInputFrame* out) {
  RNetInputSample s;
  if (!np_rnet().peek_remote_input(g_np.session, seat, np_sched_wire_for_sim(tick), &s) || !s.valid ||
      s.length < 8)
    return false;
  *out = np_frame_from_pad(np_pad_from_payload(s), tick);
  return true;
}

void promote(int seat, const RbeInputFrame& real) { rbe_ih_promote(&g_np.input_history, seat, &real); }

}  // namespace

int np_hash_confirm_promote_gate(const NpPromoteGate* gate) {
  if (!gate || !gate->hash_check) return 0;
  return rbe_hc_confirm_through(gate->hash_check, gate->tick);
}

// ---- [SECTION] Scrub ahead -----------------------------------------------------------

uint32_t np_scrub_ahead_predicted(int seat, uint32_t edge, const RbeInputFrame& real) {
  if (!g_np.session) return 0;
  const NpReconcileCalls& c = C();
  const uint32_t sim = sim_now();
  uint32_t end;
  if (c.tip_holding()) {
    const uint32_t tip_end = c.episode_target() + c.tip_runway();
    end = tip_end > sim ? tip_end : sim;
  } else {
    end = sim > UINT32_MAX - 9 ? sim : sim + 9;
  }
  const RNetContractInput want = contract(real);
  uint32_t n = 0;
  for (uint32_t t = edge + 1; t > edge && t <= end; t++) {
    RbeInputFrame f;
    if (!predicted_frame(seat, t, &f)) continue;
    const RNetContractInput have = contract(f);
    if (have.buttons == want.buttons && sticks_equal(have, want)) continue;
    RbeInputFrame put = f;
    put.buttons = real.buttons;
    put.stick_x = real.stick_x;
    put.stick_y = real.stick_y;
    put.analog = real.analog;
    promote(seat, put);
    n++;
  }
  if (n) {
    std::printf("tarvel: rb scrub-ahead release slot=%d from=%u end=%u sim=%u n=%u btn=%04x\n", seat, edge, end, sim,
                n, real.buttons);
  }
  return n;
}

// ---- [SECTION] Wire reconcile -----------------------------------------------------------

namespace {

constexpr uint32_t kWindow = 64;  // ticks before the sim tick the reconcile checks

// The first case of one kind within a pump, and how many there were.
struct Case {
  uint32_t n = 0;
  uint32_t first_t = 0;
  int slot = -1;
  uint16_t pub = 0, wire = 0;
  const char* reason = nullptr;
  void note(uint32_t tick, int seat, uint16_t p, uint16_t w, const char* why = nullptr) {
    if (!n++) {
      first_t = tick;
      slot = seat;
      pub = p;
      wire = w;
      reason = why;
    }
  }
};

struct Pump {
  RNetContractParams params;
  NpPromoteGate gate;
  RNetContractHooks hooks;
  const char* blocked = nullptr;  // why rewinds are blocked (null: they are not)
  bool defer = false;
  uint32_t sim = 0;
  Case silent, no_resim, soft;
  bool requested = false;
  uint32_t req_t = 0;
  int req_slot = -1;
  uint16_t req_pub = 0, req_wire = 0;
  uint32_t opened = 0, refused = 0, contract_promotes = 0;
};

int decide(Pump& p, const RbeInputFrame& pred, const RbeInputFrame& real, bool completed) {
  const RNetContractInput s = contract(pred), r = contract(real);
  p.gate.tick = pred.tick;
  return rnet_input_contract_stick_replace_decide(&s, &r, completed ? 1 : 0, &p.params, &p.hooks);
}

void promote_and_scrub(int seat, const RbeInputFrame& pred, const RbeInputFrame& real) {
  promote(seat, real);
  if (release_only(pred.buttons, real.buttons)) np_scrub_ahead_predicted(seat, real.tick, real);
}

// The correction path of a difference the contract would not replace.
void correct(Pump& p, int seat, const RbeInputFrame& pred, const RbeInputFrame& real, bool button_case) {
  const NpReconcileCalls& c = C();
  NetplayState& n = g_np;
  const RNetContractInput s = contract(pred), r = contract(real);
  const bool soft = release_only(s.buttons, r.buttons) && sticks_equal(s, r);
  if (p.defer && soft) {
    promote_and_scrub(seat, pred, real);
    p.soft.note(pred.tick, seat, pred.buttons, real.buttons);
  } else if (pred.predicted && soft && c.fmv_unlock_grace()) {
    promote_and_scrub(seat, pred, real);
    p.soft.note(pred.tick, seat, pred.buttons, real.buttons, "unlock-grace-release");
  } else if (!p.defer || presses(s.buttons, r.buttons)) {
    if (n.rewind_req_in_progress) return;
    n.rewind_req_count++;
    n.rewind_req_in_progress = 1;
    n.rewind_req_tick = pred.tick;
    n.rewind_req_seat = seat;
    promote_and_scrub(seat, pred, real);
    if (!p.requested) {
      p.requested = true;
      p.req_t = pred.tick;
      p.req_slot = seat;
      p.req_pub = pred.buttons;
      p.req_wire = real.buttons;
    }
    if (c.begin_rewind(pred.tick, seat)) {
      n.admitted = 0;
      p.opened++;
    } else {
      p.refused++;
      if (c.tip_holding()) c.tip_hold_block_quiet(1);
    }
    n.rewind_req_in_progress = 0;
  } else {
    promote(seat, real);
    if (button_case) {
      p.no_resim.note(pred.tick, seat, pred.buttons, real.buttons, "fmv-nopress");
    }
  }
}

void mispredict(Pump& p, int seat, const RbeInputFrame& pred, const RbeInputFrame& real, bool completed) {
  np_sched_note_mispredict(p.sim - pred.tick);
  if (p.blocked) {
    promote(seat, real);
    Deferred& d = s_l.deferred;
    if (completed && (!d.valid || pred.tick < d.tick)) d = Deferred{1, pred.tick, seat, 0};
    p.no_resim.note(pred.tick, seat, pred.buttons, real.buttons, p.blocked);
    return;
  }
  if (decide(p, pred, real, completed) >= RNET_CONTRACT_IDENTICAL) {
    promote_and_scrub(seat, pred, real);
    p.contract_promotes++;
    return;
  }
  correct(p, seat, pred, real, true);
}

// One predicted frame whose real input arrived.
void reconcile_tick(Pump& p, int seat, const RbeInputFrame& pred, const RbeInputFrame& real) {
  const bool completed = pred.tick < p.sim;
  const RNetContractInput s = contract(pred), r = contract(real);
  if (s.buttons == r.buttons && sticks_equal(s, r)) {
    if (p.blocked || decide(p, pred, real, completed) >= RNET_CONTRACT_IDENTICAL)
      promote(seat, real);
    else
      correct(p, seat, pred, real, false);
  } else if (s.buttons == r.buttons) {
    mispredict(p, seat, pred, real, completed);
  } else if (completed) {
    if (hc_silent_on() && rbe_hc_confirm_through(hash_check(), pred.tick)) {
      promote_and_scrub(seat, pred, real);
      p.silent.note(pred.tick, seat, pred.buttons, real.buttons);
    } else {
      mispredict(p, seat, pred, real, true);
    }
  } else {
    mispredict(p, seat, pred, real, false);
  }
}

void deferred_rewind(const Pump& p) {
  Deferred& d = s_l.deferred;
  const NpReconcileCalls& c = C();
  if (!d.valid) return;
  // A correction older than the window can no longer be rewound to: its
  // inputs leave the history the episode seals from. Only the divergence
  // check's recovery can still repair what it left.
  if (d.tick + kWindow < p.sim) {
    std::printf("tarvel: rb deferred rewind t=%u slot=%d dropped (older than the reconcile window at sim=%u)\n",
                d.tick, d.seat, p.sim);
    d = Deferred{};
    return;
  }
  if (p.blocked || p.defer || g_np.rewind_req_in_progress) return;
  if (rbe_hc_confirm_through(hash_check(), d.tick)) {
    d = Deferred{};
    return;
  }
  if (c.episode_open() || c.tip_holding() || c.load_pending()) return;
  if (!d.logged) {
    d.logged = 1;
    std::printf("tarvel: rb deferred rewind t=%u slot=%d (completed-tick correction was promote-only in cooldown)\n",
                d.tick, d.seat);
  }
  if (c.begin_rewind(d.tick, d.seat)) {
    g_np.admitted = 0;
    d = Deferred{};
  }
}

// At the tip of a held episode: the first real change after the tip within
// the runway extends the episode to it (or rewinds there).
void coalesce_ahead() {
  const NpReconcileCalls& c = C();
  if (g_np.rewind_req_in_progress || !c.tip_holding() || c.load_pending() || c.resimulating()) return;
  const uint32_t tip = c.episode_target(), runway = c.tip_runway();
  if (!tip || !runway) return;
  for (int seat = 0; seat < g_np.player_count; seat++) {
    if (seat == g_np.local_slot) continue;
    RbeInputFrame at;
    if (!rbe_ih_get(&g_np.input_history, seat, tip, &at) || !at.valid) continue;
    const RNetContractInput a = contract(at);
    uint32_t edge = 0;
    bool missing = false;
    RbeInputFrame edge_real{};
    for (uint32_t t = tip + 1; t > tip && t <= tip + runway; t++) {
      RbeInputFrame real;
      if (!real_frame(seat, t, &real)) {
        missing = true;
        break;
      }
      const RNetContractInput r = contract(real);
      if (r.buttons != a.buttons || !sticks_equal(r, a)) {
        edge = t;
        edge_real = real;
        break;
      }
    }
    if (missing || !edge) continue;
    for (uint32_t t = tip + 1; t <= edge; t++) {
      RbeInputFrame real;
      if (real_frame(seat, t, &real)) promote(seat, real);
    }
    if (release_only(at.buttons, edge_real.buttons)) np_scrub_ahead_predicted(seat, edge, edge_real);
    if (s_l.coalesce_tip == (int64_t)tip && s_l.coalesce_edge == (int64_t)edge) {
      s_l.coalesce_suppressed++;
    } else {
      if (s_l.coalesce_suppressed)
        std::printf("tarvel: rb tip-hold coalesce-ahead (suppressed %u repeats)\n", s_l.coalesce_suppressed);
      s_l.coalesce_suppressed = 0;
      s_l.coalesce_tip = tip;
      s_l.coalesce_edge = edge;
      std::printf("tarvel: rb tip-hold coalesce-ahead tip=%u edge=%u slot=%d tip_btn=%04x\n", tip, edge, seat,
                  at.buttons);
    }
    if (c.tip_extend(edge) || c.begin_rewind(edge, seat)) return;
    c.tip_hold_block_quiet(1);
  }
}

void summary(const Pump& p) {
  if (!p.silent.n && !p.no_resim.n && !p.soft.n && !p.requested) return;
  if (s_l.summary_sim == (int64_t)p.sim && !p.opened && !p.silent.n) {
    s_l.summary_suppressed++;
    return;
  }
  if (s_l.summary_suppressed)
    std::printf("tarvel: rb wire diag (+%u similar pumps suppressed)\n", s_l.summary_suppressed);
  s_l.summary_suppressed = 0;
  s_l.summary_sim = p.sim;
  if (p.silent.n)
    std::printf(
        "tarvel: rb wire hc-silent-promote sim=%u n=%u first_t=%u slot=%d pub=%04x wire=%04x (digests matched "
        "through t \xE2\x80\x94 hist only, no resim)\n",
        p.sim, p.silent.n, p.silent.first_t, p.silent.slot, p.silent.pub, p.silent.wire);
  if (p.no_resim.n)
    std::printf(
        "tarvel: rb wire promote-no-resim sim=%u n=%u reason=%s first_t=%u slot=%d pub=%04x wire=%04x (hist ok; sim "
        "NOT rolled back \xE2\x80\x94 remote feels rejected)\n",
        p.sim, p.no_resim.n, p.no_resim.reason ? p.no_resim.reason : "?", p.no_resim.first_t, p.no_resim.slot,
        p.no_resim.pub, p.no_resim.wire);
  if (p.soft.n)
    std::printf("tarvel: rb wire soft-promote release-only sim=%u n=%u first_t=%u slot=%d pub=%04x wire=%04x%s%s\n",
                p.sim, p.soft.n, p.soft.first_t, p.soft.slot, p.soft.pub, p.soft.wire, p.soft.reason ? " reason=" : "",
                p.soft.reason ? p.soft.reason : "");
  if (p.requested)
    std::printf(
        "tarvel: rb wire rewind-request sim=%u t=%u slot=%d pub=%04x wire=%04x \xE2\x86\x92 episode_open=%u "
        "begin_refused=%u contract_promote=%u\n",
        p.sim, p.req_t, p.req_slot, p.req_pub, p.req_wire, p.opened, p.refused, p.contract_promotes);
}

}  // namespace

void np_wire_reconcile() {
  NetplayState& n = g_np;
  if (!n.rollback || !n.session || !np_rnet().is_running(n.session)) return;
  const NpReconcileCalls& c = C();
  Pump p;
  rnet_input_contract_params_init_defaults(&p.params);
  p.gate = NpPromoteGate{hash_check(), 0};
  p.hooks = RNetContractHooks{};
  p.hooks.user = &p.gate;
  p.hooks.promote_within_drift = [](void* user, const RNetContractInput*) {
    return np_hash_confirm_promote_gate(static_cast<const NpPromoteGate*>(user));
  };
  p.sim = sim_now();
  // Every question is asked once per pump (the sweep is taken by asking).
  const bool sweep = c.take_promote_sweep() != 0;
  const bool cooldown = c.rewind_suppressed() != 0;
  p.defer = c.fmv_defer_rewind() != 0;
  const bool lockstep = c.fmv_lockstep() != 0;
  p.blocked = sweep ? "sweep" : cooldown ? "cooldown" : lockstep ? "fmv-lockstep" : nullptr;

  deferred_rewind(p);

  const uint32_t lo = p.sim > kWindow ? p.sim - kWindow : 0;
  for (int seat = 0; seat < n.player_count; seat++) {
    if (seat == n.local_slot) continue;
    for (uint32_t t = lo; t <= p.sim; t++) {
      RbeInputFrame pred, real;
      if (!predicted_frame(seat, t, &pred) || !real_frame(seat, t, &real)) continue;
      reconcile_tick(p, seat, pred, real);
    }
  }

  coalesce_ahead();
  summary(p);
}

// ---- [SECTION] Divergence check --------------------------------------------------------

void np_check_core_diverge() {
  NetplayState& n = g_np;
  uint32_t tick = 0, local = 0, peer = 0;
  if (!rbe_hc_peek_mismatch(hash_check(), &tick, &local, &peer)) {
    s_l.fork.fork_tick = -1;
    return;
  }
  const NpReconcileCalls& c = C();
  if (n.rollback && c.abort_resim_core_mismatch(tick, local, peer)) return;
  const uint32_t sim = n.session ? sim_now() : 0;
  const bool video_ok = !(c.fmv_defer_rewind() || c.fmv_lockstep()) || c.fmv_desync_hold() || c.post_fmv_heal_eligible();
  if (n.session && n.local_slot == 0 && n.rollback && !c.platform_fork_accepted(tick) && !c.episode_open() &&
      !c.tip_holding() && !c.load_pending() && !c.rewind_suppressed() && video_ok && !c.fmv_episode_unsafe(tick)) {
    NpForkRecovery& f = s_l.fork;
    if (f.fork_tick != (int64_t)tick) {
      f.fork_tick = tick;
      f.first_seen = sim;
    }
    const uint32_t persisted = sim >= (uint32_t)f.first_seen ? sim - (uint32_t)f.first_seen : 0;
    const bool backoff = c.baseline_fork_cap() != 0;
    const uint32_t window = backoff ? 256 : 32;
    const bool recent = f.last_attempt >= 0 && f.last_attempt <= (int64_t)sim && sim - f.last_attempt < window;
    if (persisted > 15 && !recent) {
      std::printf(
          "tarvel: rb hc-fork recovery begin t=%u (persisted %u ticks, no pad mispredict \xE2\x80\x94 state resync "
          "episode%s)\n",
          tick, persisted, backoff ? "; fork_cap backoff" : "");
      f.last_attempt = sim;
      c.request_post_fmv_heal_kf();
      c.begin_rewind(tick, n.player_count >= 2 ? 1 : n.local_slot);
    }
  }
  if (s_l.divergence_logged) return;
  s_l.divergence_logged = 1;
  if (const NpFramePart* e = np_frame_part(tick))
    std::printf(
        "tarvel: rb FIRST CORE DIVERGE sim=%u local=%08x peer=%08x | local parts cpu=%08x clk=%08x tim=%08x ram=%08x "
        "dirty=%08x av=%08x cd=%08x spu=%08x mdec=%08x aux=%08x (compare peer rb live dig at same sim)\n",
        tick, local, peer, e->cpu, e->clocks, e->timers, e->ram, e->dirty, e->av, e->cd, e->spu, e->mdec, e->aux);
  else
    std::printf(
        "tarvel: rb FIRST CORE DIVERGE sim=%u local=%08x peer=%08x (local parts aged out of ring \xE2\x80\x94 see "
        "prior rb live dig lines)\n",
        tick, local, peer);
}

// ---- [SECTION] Local tip ----------------------------------------------------------------

void np_rb_produce_local_tip_for_sim(uint32_t tick) {
  NetplayState& n = g_np;
  if (!n.session || !n.active || !np_rnet().is_running(n.session) || tick != sim_now()) return;
  if (psx_start_bisect_no_replay_produce()) return;
  if (n.live_valid) {
    n.staged_pad = n.live_pad;
    psx_netplay_normalize_pad(&n.staged_pad);
    n.staged_valid = 1;
    np_diag_tip_produced(tick, np_sched_wire_for_sim(tick), n.staged_pad.buttons);
  }
  n.local_tip_ready = 0;
  np_rnet().prepare_local_tip(n.session, tick);
  n.local_tip_ready = 1;
  n.local_tip_tick = tick;
}

}  // namespace vor_netplay
