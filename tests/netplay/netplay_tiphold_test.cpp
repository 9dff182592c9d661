// The tip hold between two controllers over toy machines: the finalize
// poll's caps and quiet release on the fake clock with a scripted remote tip
// and held buttons, the commit clamped to a deferred extension, a peer
// commit that abandons an extension, the keep-live shortcut of a re-replay,
// and the admission gate while holding.
#include <string>

#include "netplay_test_support.h"
#include "rb_pair_harness.h"

using namespace np_test;
using namespace rb_pair;

namespace {

class TipHold : public NetplayTest {
 protected:
  void TearDown() override {
    psx_netplay_stage_local(nullptr);
    np_rb_use(nullptr);
    NetplayTest::TearDown();
  }
};

constexpr uint32_t kMismatch = 40;

// Every input released from tick 0 to 400 unless a case presses one.
void release_all_inputs() {
  for (int slot = 0; slot < 2; slot++)
    for (uint32_t t = 0; t <= 400; t++) input_overrides()[{slot, t}] = 0xFFFF;
}

// A divergence planted on B, repaired by an episode A opens, both sides in
// tip hold, frozen at the tip. The inputs after the tip are still on their
// way (each side's reach the peer only when released), so the ownership step
// holds at the tip instead of going live toward a confirmed frontier.
constexpr uint32_t kTip = 45;
struct Held {
  Pair p;
  uint32_t tip = 0;
  std::string log;
  explicit Held(bool release = true) {
    if (release) release_all_inputs();
    for (Side* s : {&p.a, &p.b}) {
      s->withhold_lo = kTip + 1;
      s->withhold_hi = 1000000;
    }
    p.b.perturb_live_at = kMismatch;
    p.run_to(kMismatch + 2);
    p.a.freeze_in_hold = p.b.freeze_in_hold = true;
    log = captured([&] {
      p.begin(p.a, kMismatch, 1);
      p.run_until([&] { return p.a.frozen && p.b.frozen; });
    });
    p.a.freeze_in_hold = p.b.freeze_in_hold = false;
    tip = target(p.a);
    // The inputs each side produced up to its delay, as a running session's.
    Pair::feed(p.a);
    Pair::feed(p.b);
  }
  // The withheld inputs arrive, and every later one at once.
  void release_inputs() {
    for (Side* s : {&p.a, &p.b}) {
      s->withhold_lo = s->withhold_hi = -1;
      for (const RbeInputFrame& f : s->late) Pair::deliver(*s, f);
      s->late.clear();
    }
  }
  // A runs its two ticks of invent slack past the tip, with no time passing.
  void run_a_into_slack() {
    release_inputs();
    p.a.frozen = false;
    for (int i = 0; i < 2; i++) Pair::step(p.a);
    p.a.frozen = true;
  }
  uint32_t target(Side& s) {
    Pair::use(s);
    const uint32_t t = rnet_rb_get_target_tick(s.controller.rb);
    np_rb_use(nullptr);
    return t;
  }
  // The seat's real input at tick is buttons (seat 0 is A's, seat 1 B's):
  // in its side's history and in the inputs that side still withholds, so
  // the other side's guess of it is wrong.
  void real_input(int seat, uint32_t tick, uint16_t buttons) {
    Side& owner = seat == 0 ? p.a : p.b;
    input_overrides()[{seat, tick}] = buttons;
    RbeInputFrame f{tick, buttons, 0, 0, 0, 1, 0, 0};
    rbe_ih_put(&owner.history, seat, &f);
    for (RbeInputFrame& late : owner.late)
      if (late.tick == tick) late.buttons = buttons;
  }
  // A's remote input at tick, as if it had arrived.
  void remote_input(uint32_t tick, uint16_t buttons) {
    RbeInputFrame f{tick, buttons, 0, 0, 0, 1, 0, 0};
    rbe_ih_put(&p.a.history, 1, &f);
  }
  int extend(Side& s, uint32_t mismatch, int32_t slot) {
    Pair::use(s);
    const int r = psx_netplay_rb_tip_extend(mismatch, slot);
    np_rb_use(nullptr);
    return r;
  }
  // Steps A alone, one ms each, until it leaves the tip hold (at most ms
  // steps); the time held, measured from the entry.
  int64_t poll_a_until_released(int64_t limit, std::string* out) {
    const int64_t entered = p.a.controller.tip.enter_ms;
    *out = captured([&] {
      for (int64_t i = 0; i < limit && p.phase(p.a) == RNET_RB_PHASE_TIP_HOLD; i++) {
        Pair::step(p.a);
        if (p.phase(p.a) == RNET_RB_PHASE_TIP_HOLD) clock_ms()++;
      }
    });
    return clock_ms() - entered;
  }
};

uint32_t count_kind(const std::vector<SyncMsg>& v, uint8_t kind) {
  uint32_t n = 0;
  for (const SyncMsg& m : v) n += m.kind == kind ? 1 : 0;
  return n;
}

TEST_F(TipHold, a_verified_episode_holds_at_its_tip_pins_it_and_commits_once_the_wire_is_quiet) {
  Held h;
  Pair& p = h.p;
  ASSERT_EQ(p.phase(p.a), (uint32_t)RNET_RB_PHASE_TIP_HOLD) << h.log;
  ASSERT_EQ(p.phase(p.b), (uint32_t)RNET_RB_PHASE_TIP_HOLD);
  EXPECT_NE(h.log.find("tarvel: rb tip-hold through=" + std::to_string(h.tip) + " until=" +
                       std::to_string(h.tip + 1 + 24) + " invent_slack=2"),
            std::string::npos)
      << h.log;
  // Entry: agreed at the tip over the matched span, the pin kept from the
  // verify, the host sees the hold, nothing committed yet.
  const RbController& c = p.a.controller;
  EXPECT_TRUE(c.agreed.valid);
  EXPECT_EQ(c.agreed.through, h.tip);
  EXPECT_LT(c.agreed.span_lo, h.tip);
  EXPECT_TRUE(c.pin_valid);
  EXPECT_EQ(c.pin_tick, h.tip);
  EXPECT_EQ(c.episode_count, 0u);
  EXPECT_EQ(count_kind(p.a.sent_syncs, kRbSyncCommit), 0u);
  Pair::use(p.a);
  EXPECT_EQ(psx_netplay_rb_tip_holding(), 1);
  np_rb_use(nullptr);

  // Nothing held, the peer not ahead, the slack run: the quiet window of
  // 150 ms commits.
  h.run_a_into_slack();
  ASSERT_EQ(p.a.sim, h.tip + 3);
  std::string out;
  const int64_t held = h.poll_a_until_released(1000, &out);
  EXPECT_GE(held, 150);
  EXPECT_LE(held, 152);
  EXPECT_NE(out.find("tarvel: rb episode commit through=" + std::to_string(h.tip) + " (tip-hold)"), std::string::npos)
      << out;
  EXPECT_EQ(out.find("CAP"), std::string::npos) << out;
  EXPECT_EQ(count_kind(p.a.sent_syncs, kRbSyncCommit), 3u);
  EXPECT_EQ(c.episode_count, 1u);
  EXPECT_FALSE(c.pin_valid);
  Pair::use(p.a);
  EXPECT_TRUE(np_rb_tip_hold_holdoff_active());
  EXPECT_EQ(psx_netplay_rb_tip_holding(), 0);
  np_rb_use(nullptr);
  // B takes A's commit as the peer leaving the episode, and both play on
  // equal.
  h.release_inputs();
  p.a.frozen = p.b.frozen = false;
  out = captured([&] { p.run_until([&] { return p.idle(); }, 200); });
  EXPECT_NE(out.find("— finalize (peer left episode)"), std::string::npos) << out;
  p.run_to(h.tip + 40);
  EXPECT_TRUE(p.machines_equal());
}

// The finalize poll on A alone, A's clock moving 1 ms per call.
struct PollCase {
  const char* name;
  int64_t remote_ahead;   // the remote tip minus the tip (-1: a remote tip of 0)
  bool local_held, remote_held;
  bool deferred;          // a deferred re-replay waits (an extension in the hold)
  const char* line;       // the line that ends the hold
  int64_t at_ms_lo, at_ms_hi;
  bool flushed;           // the hold ends in a re-replay, not a commit
};

TEST_F(TipHold, the_finalize_poll_commits_by_its_caps_on_the_clock) {
  const PollCase cases[] = {
      {"quiet window", -1, false, false, false, "tarvel: rb episode commit through=", 150, 152, false},
      {"safety: the slack not run yet", -1, false, false, false, "tarvel: rb tip-hold SAFETY CAP 250", 250, 251, false},
      {"race: peer far ahead", 30, false, false, false, "tarvel: rb tip-hold RACE CAP 24", 250, 251, false},
      {"race deferred, then defer-peer", 30, false, false, true, "tarvel: rb tip-hold DEFER-PEER CAP 400", 400, 401,
       true},
      {"defer-peer: peer ahead by 10", 10, false, false, false, "tarvel: rb tip-hold DEFER-PEER CAP 400", 400, 401,
       false},
      {"absolute: local button held", -1, true, false, false, "tarvel: rb tip-hold ABSOLUTE CAP 2000", 2000, 2001,
       false},
      {"remote-held", -1, false, true, false, "tarvel: rb tip-hold REMOTE-HELD CAP 500", 500, 501, false},
      {"peer ahead by 2 with a remote hold", 2, false, true, false, "tarvel: rb tip-hold DEFER-PEER CAP 400", 500, 501,
       false},
  };
  for (const PollCase& k : cases) {
    SCOPED_TRACE(k.name);
    Held h;
    Pair& p = h.p;
    ASSERT_EQ(p.phase(p.a), (uint32_t)RNET_RB_PHASE_TIP_HOLD) << h.log;
    if (std::string(k.name).rfind("safety", 0) != 0) h.run_a_into_slack();
    if (k.remote_ahead >= 0) p.a.remote_tip = h.tip + k.remote_ahead;
    if (k.remote_held) h.remote_input(h.tip, 0xFFEF);
    if (k.local_held) {
      PsxNetPad pad{};
      pad.buttons = 0xBFFF;
      pad.present = 1;
      psx_netplay_stage_local(&pad);
    }
    if (k.deferred) {
      ASSERT_EQ(h.extend(p.a, h.tip + 1, 1), 1);
      EXPECT_EQ(p.a.controller.tip.rereplay_pending, 1);
    }
    std::string out;
    const int64_t held = h.poll_a_until_released(3000, &out);
    psx_netplay_stage_local(nullptr);
    EXPECT_NE(out.find(k.line), std::string::npos) << out;
    EXPECT_GE(held, k.at_ms_lo) << out;
    EXPECT_LE(held, k.at_ms_hi) << out;
    if (k.flushed) {
      EXPECT_NE(out.find("tarvel: rb tip-hold deferred rereplay flush from=" + std::to_string(h.tip)),
                std::string::npos)
          << out;
      EXPECT_NE(out.find("RACE deferred (rereplay pending)"), std::string::npos) << out;
      EXPECT_EQ(p.a.controller.episode_count, 0u);
    } else {
      EXPECT_EQ(p.a.controller.episode_count, 1u) << out;
      EXPECT_EQ(p.a.controller.agreed.through, h.tip);
    }
  }
}

TEST_F(TipHold, two_coalesced_extensions_commit_by_the_thrash_cap_after_100_ms) {
  Held h;
  Pair& p = h.p;
  ASSERT_EQ(p.phase(p.a), (uint32_t)RNET_RB_PHASE_TIP_HOLD) << h.log;
  // Two late inputs within reach: one deferred re-replay, two coalesces,
  // the target raised to the second.
  ASSERT_EQ(h.extend(p.a, h.tip + 1, 1), 1);
  ASSERT_EQ(h.extend(p.a, h.tip + 3, 1), 1);
  const RbTipHold& t = p.a.controller.tip;
  EXPECT_EQ(t.coalesce_n, 2u);
  EXPECT_EQ(t.rereplay_from, h.tip);
  EXPECT_EQ(t.rereplay_mismatch, h.tip + 1);
  EXPECT_EQ(h.target(p.a), h.tip + 3);
  EXPECT_EQ(t.until, h.tip + 3 + 24);
  std::string out;
  const int64_t held = h.poll_a_until_released(1000, &out);
  EXPECT_NE(out.find("tarvel: rb tip-hold THRASH CAP 100 ms (coalesce_n=2) — commit through=" +
                     std::to_string(h.tip + 3)),
            std::string::npos)
      << out;
  EXPECT_GE(held, 100);
  EXPECT_LE(held, 101);
  // The commit flushed the deferred re-replay: the hold re-replays the span
  // after the tip, parked at the tip, so the live state is kept (no reload).
  EXPECT_NE(out.find("parked=1 prefer_plus=" + std::to_string(h.tip + 1)), std::string::npos) << out;
  EXPECT_EQ(p.phase(p.a), (uint32_t)RNET_RB_PHASE_REPLAY);
  const uint32_t raised = h.target(p.a);  // the flush also absorbs the confirmed frontier
  EXPECT_GE(raised, h.tip + 3);
  // Both sides re-replay to the raised tip and commit there.
  h.release_inputs();
  p.a.frozen = p.b.frozen = false;
  out = captured([&] { ASSERT_TRUE(p.run_until([&] { return p.idle(); }, 6000)); });
  EXPECT_EQ(p.a.controller.episode_count, 1u) << out;
  EXPECT_GE(p.a.controller.agreed.through, raised) << out;
  p.run_to(h.tip + 40);
  EXPECT_TRUE(p.machines_equal());
}

TEST_F(TipHold, with_nothing_held_and_the_sim_past_the_hold_the_next_poll_commits_at_once) {
  Held h;
  Pair& p = h.p;
  ASSERT_EQ(p.phase(p.a), (uint32_t)RNET_RB_PHASE_TIP_HOLD) << h.log;
  const uint32_t until = p.a.controller.tip.until;
  // A plays live past the hold's end faster than the quiet window runs
  // (one tick per ms: B's inputs arrived, all released).
  h.release_inputs();
  p.b.delay = 60;
  Pair::feed(p.b);
  p.a.frozen = false;
  std::string out;
  const int64_t held = h.poll_a_until_released(1000, &out);
  EXPECT_LT(held, 150) << out;
  EXPECT_EQ(p.a.sim, until + 2) << out;  // the poll after the tick past the hold
  EXPECT_NE(out.find("tarvel: rb episode commit through=" + std::to_string(h.tip) + " (tip-hold)"), std::string::npos);
}

TEST_F(TipHold, a_commit_with_a_deferred_extension_pending_is_clamped_to_its_start) {
  Held h;
  Pair& p = h.p;
  ASSERT_EQ(p.phase(p.a), (uint32_t)RNET_RB_PHASE_TIP_HOLD) << h.log;
  ASSERT_EQ(h.extend(p.a, h.tip + 2, 1), 1);
  ASSERT_EQ(h.target(p.a), h.tip + 2);
  // A mismatch for the other seat yields the hold: it commits at once, at
  // the deferred extension's start, and a fresh episode may open.
  std::string out = captured([&] { p.begin(p.a, h.tip + 2, 0); });
  EXPECT_NE(out.find("tarvel: rb tip-hold yield different seat corr=1 edge_slot=0"), std::string::npos) << out;
  EXPECT_NE(out.find("tarvel: rb tip-hold commit clamp " + std::to_string(h.tip + 2) + "→" + std::to_string(h.tip) +
                     " (deferred extension dropped)"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("tarvel: rb episode commit through=" + std::to_string(h.tip) + " (tip-hold)"), std::string::npos);
  EXPECT_EQ(p.a.controller.agreed.through, h.tip);
  ASSERT_EQ(count_kind(p.a.sent_syncs, kRbSyncCommit), 3u);
  for (const SyncMsg& m : p.a.sent_syncs)
    if (m.kind == kRbSyncCommit) {
      EXPECT_EQ(m.b, h.tip);
    }
}

TEST_F(TipHold, a_peer_commit_at_the_extensions_start_abandons_it_and_realigns_there) {
  Held h;
  Pair& p = h.p;
  ASSERT_EQ(p.phase(p.a), (uint32_t)RNET_RB_PHASE_TIP_HOLD) << h.log;
  ASSERT_EQ(h.extend(p.a, h.tip + 2, 1), 1);
  std::string out = captured([&] {
    Pair::use(p.a);
    ASSERT_EQ(np_rb_flush_tip_hold_deferred_rereplay(), 1);
    np_rb_use(nullptr);
  });
  ASSERT_EQ(p.phase(p.a), (uint32_t)RNET_RB_PHASE_REPLAY) << out;
  EXPECT_EQ(p.a.controller.tip.extend_from, h.tip);
  // B committed at the tip before it saw the re-replay.
  Pair::use(p.a);
  const uint32_t epoch = rnet_rb_get_epoch_id(p.a.controller.rb);
  np_rb_use(nullptr);
  for (int i = 0; i < 3; i++) p.a.syncs.push(SyncMsg{epoch, 0, h.tip, 0, 0, kRbSyncCommit, 0});
  const int loads = p.a.loads;
  out = captured([&] {
    p.a.frozen = false;
    p.run_until([&] { return p.a.loads > loads; }, 50);
  });
  EXPECT_NE(out.find("tarvel: rb tip-extend ABANDON — peer COMMIT epoch=" + std::to_string(epoch) +
                     " tick=" + std::to_string(h.tip) + " (extend_from=" + std::to_string(h.tip)),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("tarvel: rb episode ABORT — tip-extend abandon (peer committed below extension)"),
            std::string::npos);
  EXPECT_NE(out.find("tarvel: rb realign applied tick=" + std::to_string(h.tip)), std::string::npos) << out;
  const SyncMsg* abort = nullptr;
  for (const SyncMsg& m : p.a.sent_syncs)
    if (m.kind == kRbSyncAbort) abort = &m;
  ASSERT_NE(abort, nullptr);
  EXPECT_EQ(abort->a, 0u);      // class 0
  EXPECT_EQ(abort->b, h.tip);  // realign there
  EXPECT_EQ(p.a.controller.agreed.through, h.tip);
  EXPECT_EQ(p.a.controller.abort.cooldown_until, 0u);
}

TEST_F(TipHold, a_re_replay_keeps_the_live_machine_when_its_audited_digest_is_the_live_one) {
  for (const bool perturbed : {false, true}) {
    SCOPED_TRACE(perturbed ? "live state differs from the audit" : "live state is the audited one");
    Held h;
    Pair& p = h.p;
    ASSERT_EQ(p.phase(p.a), (uint32_t)RNET_RB_PHASE_TIP_HOLD) << h.log;
    ASSERT_EQ(p.a.sim, h.tip + 1);
    if (perturbed) p.a.state[20] ^= 1;
    ASSERT_EQ(h.extend(p.a, h.tip + 2, 1), 1);
    h.release_inputs();
    const int loads = p.a.loads;
    std::string out = captured([&] {
      Pair::use(p.a);
      np_rb_flush_tip_hold_deferred_rereplay();
      np_rb_use(nullptr);
      p.a.frozen = false;
      p.run_until([&] { return p.phase(p.a) != RNET_RB_PHASE_REPLAY; }, 200);
    });
    if (!perturbed) {
      EXPECT_NE(out.find("tarvel: rb tip-extend KEEP-LIVE tick=" + std::to_string(h.tip)), std::string::npos) << out;
      EXPECT_EQ(out.find("tarvel: rb tip-extend rereplay load="), std::string::npos) << out;
      EXPECT_EQ(p.a.loads, loads);
    } else {
      EXPECT_NE(out.find("tarvel: rb tip-extend rereplay load=" + std::to_string(h.tip)), std::string::npos) << out;
      EXPECT_EQ(p.a.loads, loads + 1);
    }
    // Either way the span after the tip is replayed and the primed frame
    // commits of the re-replay are the episode's own.
    EXPECT_NE(out.find("tarvel: rb arm sim=" + std::to_string(h.tip + 1)), std::string::npos) << out;
    p.b.frozen = false;
    out = captured([&] { ASSERT_TRUE(p.run_until([&] { return p.idle(); }, 6000)); });
    p.run_to(h.tip + 40);
    EXPECT_TRUE(p.machines_equal()) << out;
  }
}

TEST_F(TipHold, frame_commits_past_a_re_replays_prime_that_differ_are_ignored_only_while_replaying) {
  Held h;
  Pair& p = h.p;
  ASSERT_EQ(p.phase(p.a), (uint32_t)RNET_RB_PHASE_TIP_HOLD) << h.log;
  ASSERT_EQ(h.extend(p.a, h.tip + 2, 1), 1);
  Pair::use(p.a);
  np_rb_flush_tip_hold_deferred_rereplay();
  ASSERT_EQ(np_rb_phase(), (uint32_t)RNET_RB_PHASE_REPLAY);
  uint32_t local = 0;
  rbe_hc_local_digest(&p.a.hc, h.tip, &local);
  EXPECT_EQ(psx_netplay_rb_ignore_peer_frame_commit(h.tip, local ^ 1), 0);      // at the prime: not the span
  EXPECT_EQ(psx_netplay_rb_ignore_peer_frame_commit(h.tip + 1, 0x12345678), 1);  // no local digest yet
  np_rb_use(nullptr);
}

TEST_F(TipHold, the_admission_gate_runs_the_slack_then_only_released_arrived_inputs) {
  struct GateCase {
    const char* name;
    NpTipHoldGate gate;
    uint32_t sim;
    int buttons;  // 1 held, -1 a remote input missing, 0 released
    const char* stall;
  };
  const GateCase cases[] = {
      {"inside the slack", {0, 50, 2}, 52, 1, nullptr},
      {"past the slack, held", {0, 50, 2}, 53, 1, "tip_hold_buttons"},
      {"past the slack, remote missing", {0, 50, 2}, 53, -1, "tip_hold_remote"},
      {"past the slack, released", {0, 50, 2}, 53, 0, nullptr},
      {"deferred re-replay below sim", {50, 52, 0}, 51, 0, "tip_hold_deferred"},
      {"deferred re-replay at sim", {51, 52, 0}, 51, 0, nullptr},
      {"deferred re-replay: no slack", {51, 52, 0}, 53, 1, "tip_hold_deferred"},
  };
  for (const GateCase& k : cases) {
    SCOPED_TRACE(k.name);
    int b = k.buttons;
    const char* s = np_tip_hold_gate_stall(k.gate, k.sim, [](void* u) { return *static_cast<int*>(u); }, &b);
    EXPECT_STREQ(s ? s : "", k.stall ? k.stall : "");
  }

  // In play: the hold's gate values, and a side that runs two ticks past the
  // tip on its own and stops at the first with a held button.
  Held h;
  Pair& p = h.p;
  ASSERT_EQ(p.phase(p.a), (uint32_t)RNET_RB_PHASE_TIP_HOLD) << h.log;
  Pair::use(p.a);
  NpTipHoldGate g = np_rb_tip_hold_gate();
  EXPECT_EQ(g.target, h.tip);
  EXPECT_EQ(g.invent_slack, 2u);
  EXPECT_EQ(g.rereplay_start, 0u);
  np_rb_use(nullptr);
  // A's own input presses a button at tip + 5.
  RbeInputFrame press{h.tip + 5, 0xFFBF, 0, 0, 0, 1, 0, 0};
  rbe_ih_put(&p.a.history, 0, &press);
  h.release_inputs();
  p.b.delay = 60;
  Pair::feed(p.b);
  p.a.frozen = false;
  p.run(20, 0);  // no time passes: the hold stays
  EXPECT_EQ(p.a.sim, h.tip + 5);
  EXPECT_STREQ(p.a.stall, "tip_hold_buttons");
  // A deferred re-replay stalls the tick after its start.
  ASSERT_EQ(h.extend(p.a, h.tip + 2, 1), 1);
  Pair::use(p.a);
  g = np_rb_tip_hold_gate();
  EXPECT_EQ(g.rereplay_start, h.tip);
  EXPECT_EQ(g.invent_slack, 0u);
  np_rb_use(nullptr);
  p.run(1, 0);
  EXPECT_STREQ(p.a.stall, "tip_hold_deferred");
}

// The peer's rows raise the target of the held episode (its own extension
// past the tip) while this side, holding, runs those ticks live on its own
// predictions and never replays them: its commit stays at the tip whose
// POSTs matched, and so do its agreed watermark and the commit it sends.
TEST_F(TipHold, a_target_raised_by_the_peers_rows_while_holding_commits_only_the_verified_tip) {
  Held h;
  Pair& p = h.p;
  ASSERT_EQ(p.phase(p.a), (uint32_t)RNET_RB_PHASE_TIP_HOLD) << h.log;
  Pair::use(p.a);
  ASSERT_TRUE(rnet_rb_extend_target(p.a.controller.rb, h.tip + 5));
  const std::string out = captured([] { np_rb_finalize_tip_hold(); });
  np_rb_use(nullptr);
  EXPECT_NE(out.find("tarvel: rb tip-hold commit clamp " + std::to_string(h.tip + 5) + "→" + std::to_string(h.tip) +
                     " (extension not replayed here)"),
            std::string::npos)
      << out;
  EXPECT_EQ(p.a.controller.agreed.through, h.tip);
  ASSERT_FALSE(p.a.sent_syncs.empty());
  EXPECT_EQ(p.a.sent_syncs.back().kind, kRbSyncCommit);
  EXPECT_EQ(p.a.sent_syncs.back().b, h.tip);
}

// A runs the two ticks after its tip live, the second on a wrong guess of
// B's input, and commits the hold at the tip before B's digest of that tick
// arrives. The commit vouches for the tip only: A's own digests of the ticks
// it ran since stay, so the late digest is still compared, the fork stays in
// sight and no heal passes it, even though the machines agree again after it.
TEST_F(TipHold, a_commit_at_the_tip_keeps_the_digests_of_the_ticks_run_since_for_the_peers_late_ones) {
  Held h;
  Pair& p = h.p;
  ASSERT_EQ(p.phase(p.a), (uint32_t)RNET_RB_PHASE_TIP_HOLD) << h.log;
  const uint32_t bad = h.tip + 2;
  for (RbeInputFrame& f : p.b.late)
    if (f.tick == bad) f.buttons = 0xBFFF;
  p.b.history.frames[1][bad % RBE_IH_TICKS].buttons = 0xBFFF;
  p.a.predict = p.b.predict = true;
  // B runs both ticks; its digest of the second is held back.
  p.b.frozen = false;
  Pair::step(p.b);
  p.b.drop_all = true;
  Pair::step(p.b);
  p.b.drop_all = false;
  p.b.frozen = true;
  ASSERT_EQ(p.b.sim, bad + 1);
  uint32_t late = 0;
  ASSERT_TRUE(rbe_hc_local_digest(&p.b.hc, bad, &late));
  // A runs them on its guesses (B's inputs are still withheld).
  p.a.frozen = false;
  for (int i = 0; i < 2; i++) Pair::step(p.a);
  p.a.frozen = true;
  ASSERT_EQ(p.a.sim, bad + 1);
  ASSERT_EQ(p.a.played[1][bad], 0xFFFF);
  std::memcpy(p.a.state, p.b.state, sizeof p.a.state);  // what differed is overwritten at once
  const std::string out = captured([&] {
    Pair::use(p.a);
    np_rb_finalize_tip_hold();
    np_rb_use(nullptr);
    p.a.commits.push_back(CommitMsg{bad, late});
    h.release_inputs();
    p.a.predict = p.b.predict = false;
    p.a.frozen = p.b.frozen = false;
    p.run_to(bad + 40);
  });
  EXPECT_NE(out.find("tarvel: rb episode commit through=" + std::to_string(h.tip) + " (tip-hold)"),
            std::string::npos)
      << out;
  EXPECT_FALSE(rbe_hc_confirm_through(&p.a.hc, bad)) << out;
  EXPECT_EQ(rbe_hc_resolved_through(&p.a.hc), bad - 1);
}

// A held button past the slack (or a deferred re-replay) keeps the machine
// at the tick after the slack for as long as the hold lasts. Once every
// remote input of the ticks run since the tip is in, nothing the hold could
// absorb can still come but the peer's reaction to this side's inputs: the
// hold ends a quiet window and a round trip later, not at its time cap.
TEST_F(TipHold, a_hold_that_holds_the_machine_ends_once_every_input_since_the_tip_arrived) {
  struct SettleCase {
    const char* name;
    int64_t guessed_until_ms;  // A ran tip + 1 on a guess; its input arrives then (-1: it was in)
    bool extend;               // a late input deferred a re-replay after A stopped
    const char* line;
  };
  const SettleCase cases[] = {
      {"held button at the gate", -1, false, "tarvel: rb tip-hold SETTLED "},
      {"a tick run on a guess waits for its input", 1000, false, "tarvel: rb tip-hold SETTLED "},
      {"a deferred re-replay at the gate is flushed", -1, true, "tarvel: rb tip-hold deferred rereplay flush from="},
  };
  for (const SettleCase& k : cases) {
    SCOPED_TRACE(k.name);
    Held h(false);  // every input after the tip presses buttons
    Pair& p = h.p;
    ASSERT_EQ(p.phase(p.a), (uint32_t)RNET_RB_PHASE_TIP_HOLD) << h.log;
    h.run_a_into_slack();
    ASSERT_EQ(p.a.sim, h.tip + 3);
    PsxNetPad pad{};
    pad.buttons = 0xBFFF;
    pad.present = 1;
    psx_netplay_stage_local(&pad);
    RbeInputFrame& guessed = p.a.history.frames[1][(h.tip + 1) % RBE_IH_TICKS];
    if (k.guessed_until_ms >= 0) guessed.predicted = 1;
    if (k.extend) {
      ASSERT_EQ(h.extend(p.a, h.tip + 1, 1), 1);
    }
    const int64_t window = 150 + p.a.controller.rtt_avg_ms;
    const int64_t t0 = clock_ms();
    p.a.frozen = false;
    const char* stall = nullptr;  // while holding
    uint32_t stood = 0;
    const std::string out = captured([&] {
      for (int i = 0; i < 3000 && p.phase(p.a) == RNET_RB_PHASE_TIP_HOLD; i++) {
        if (k.guessed_until_ms >= 0 && clock_ms() - t0 == k.guessed_until_ms) guessed.predicted = 0;
        Pair::step(p.a);
        if (p.phase(p.a) != RNET_RB_PHASE_TIP_HOLD) break;
        stall = p.a.stall;
        stood = p.a.sim;
        clock_ms()++;
      }
    });
    psx_netplay_stage_local(nullptr);
    EXPECT_STREQ(stall, k.extend ? "tip_hold_deferred" : "tip_hold_buttons");
    EXPECT_EQ(stood, h.tip + 3) << "the machine stood at the gate";
    const int64_t at = (k.guessed_until_ms >= 0 ? k.guessed_until_ms : 0) + window;
    EXPECT_GE(clock_ms() - t0, at) << out;
    EXPECT_LE(clock_ms() - t0, at + 2) << out;
    EXPECT_NE(out.find(k.line), std::string::npos) << out;
    EXPECT_EQ(out.find("CAP"), std::string::npos) << out;
    if (k.extend) {
      EXPECT_EQ(p.phase(p.a), (uint32_t)RNET_RB_PHASE_REPLAY);
      continue;
    }
    EXPECT_EQ(p.a.controller.agreed.through, h.tip);
    EXPECT_EQ(count_kind(p.a.sent_syncs, kRbSyncCommit), 3u);
    // B leaves its hold on A's commit, and both play on equal.
    p.b.frozen = false;
    const std::string rest = captured([&] { p.run_until([&] { return p.idle(); }, 3000); });
    EXPECT_TRUE(p.idle()) << rest;
    p.run_to(h.tip + 40);
    EXPECT_TRUE(p.machines_equal());
  }
}

// An extension one side re-replays that the other never does: the
// initiator's begins asking for it are lost, or the extension is the
// follower's own (no begin carries it). The extending side's seal rows
// raised the other's target all the same, and its POST for that target
// tells the other side what a begin would have: it re-replays too, and both
// commit the raised tip.
TEST_F(TipHold, a_side_that_never_re_replayed_the_peers_extension_does_on_the_peers_post) {
  for (const bool follower_extends : {false, true}) {
    SCOPED_TRACE(follower_extends ? "the follower's own extension" : "the initiator's begins lost");
    Held h;
    Pair& p = h.p;
    ASSERT_EQ(p.phase(p.b), (uint32_t)RNET_RB_PHASE_TIP_HOLD) << h.log;
    Side& ext = follower_extends ? p.b : p.a;
    ext.drop_begin_syncs = true;
    ASSERT_EQ(h.extend(ext, h.tip + 2, follower_extends ? -1 : 1), 1);
    std::string out = captured([&] {
      Pair::use(ext);
      ASSERT_EQ(np_rb_flush_tip_hold_deferred_rereplay(), 1);
      np_rb_use(nullptr);
      h.release_inputs();
      p.a.frozen = p.b.frozen = false;
      ASSERT_TRUE(p.run_until([&] { return p.idle(); }, 4000));
    });
    // (The re-replay may extend on to the confirmed frontier.)
    EXPECT_NE(out.find(" past the verified tip " + std::to_string(h.tip) + " — re-replay to it as the peer did"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("episode ABORT"), std::string::npos) << out;
    EXPECT_EQ(out.find("CAP"), std::string::npos) << out;
    EXPECT_GE(p.a.controller.agreed.through, h.tip + 2) << out;
    EXPECT_GE(p.b.controller.agreed.through, h.tip + 2) << out;
    p.run_to(h.tip + 40);
    EXPECT_TRUE(p.machines_equal());
  }
}

// A target the peer's rows raised past the tip this side verified covers
// ticks it ran only live, here on a wrong guess of the peer's input. A late
// input for such a tick defers a re-replay that starts at the verified tip,
// not at the raised target, so the guessed tick is replayed too.
TEST_F(TipHold, a_re_replay_deferred_past_a_target_the_peer_raised_starts_at_the_verified_tip) {
  Held h(false);
  Pair& p = h.p;
  ASSERT_EQ(p.phase(p.a), (uint32_t)RNET_RB_PHASE_TIP_HOLD) << h.log;
  // B's input at tip + 1 is not the one A will guess (B's at the tip).
  const uint32_t guessed = h.tip + 1;
  const uint16_t real = 0x7FFE;
  h.real_input(1, guessed, real);
  Pair::use(p.a);
  ASSERT_TRUE(rnet_rb_extend_target(p.a.controller.rb, h.tip + 2));  // as the peer's rows raise it
  np_rb_use(nullptr);
  p.a.predict = true;
  p.a.frozen = false;
  std::string out = captured([&] {
    for (int i = 0; i < 2; i++) Pair::step(p.a);
  });
  ASSERT_EQ(p.a.sim, h.tip + 3);
  ASSERT_NE(p.a.played[1][guessed], real);
  h.release_inputs();
  ASSERT_EQ(h.extend(p.a, guessed, 1), 1);
  EXPECT_EQ(p.a.controller.tip.rereplay_from, h.tip);
  out = captured([&] {
    Pair::use(p.a);
    ASSERT_EQ(np_rb_flush_tip_hold_deferred_rereplay(), 1);
    np_rb_use(nullptr);
    p.b.frozen = false;
    ASSERT_TRUE(p.run_until([&] { return p.idle(); }, 4000));
  });
  EXPECT_NE(out.find("tarvel: rb tip-hold deferred rereplay flush from=" + std::to_string(h.tip) + " first_bad=" +
                     std::to_string(guessed)),
            std::string::npos)
      << out;
  EXPECT_EQ(p.a.played[1][guessed], real) << out;
  p.run_to(h.tip + 40);
  EXPECT_TRUE(p.machines_equal()) << out;
}

// The follower of A's episode holds at the tip and runs on past it, one tick
// on a wrong guess of A's input. The late input makes it open its own
// episode there (the hold yields and commits A's epoch), and then A's begin
// of that committed epoch comes again, as A resends it while it extends. The
// committed epoch is refused and takes nothing down: the follower's own
// episode goes on and the guessed tick is run again on A's real input (no
// side's frame ends commit while it holds, so nothing else would find it).
TEST_F(TipHold, a_begin_of_the_epoch_a_side_committed_leaves_its_own_open_episode_alone) {
  Held h;
  Pair& p = h.p;
  ASSERT_EQ(p.phase(p.b), (uint32_t)RNET_RB_PHASE_TIP_HOLD) << h.log;
  const uint32_t epoch = rnet_rb_get_epoch_id(p.b.controller.rb), load = rnet_rb_get_load_tick(p.b.controller.rb);
  const uint32_t guessed = h.tip + 2;
  const uint16_t real = 0xBFFF;
  h.real_input(0, guessed, real);
  p.b.predict = true;
  p.b.frozen = false;
  std::string out = captured([&] {
    for (int i = 0; i < 2; i++) Pair::step(p.b);
  });
  ASSERT_EQ(p.b.sim, guessed + 1);
  ASSERT_NE(p.b.played[0][guessed], real);
  h.release_inputs();
  out = captured([&] {
    ASSERT_EQ(p.begin(p.b, guessed, 0), 1);
    ASSERT_EQ(p.b.controller.ep.last_commit_epoch, (int64_t)epoch);
    p.b.syncs.push(SyncMsg{epoch, h.tip + 1, load, h.tip + 2, 1, kRbSyncBegin, kRbBeginReReplay});
    p.a.frozen = p.b.frozen = false;
    p.b.predict = false;
    ASSERT_TRUE(p.run_until([&] { return p.idle(); }, 4000));
  });
  EXPECT_NE(out.find("tarvel: rb follow REFUSED epoch=" + std::to_string(epoch) + " load=" + std::to_string(load) +
                     " — already committed (zombie epoch)"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("tie-break YIELD"), std::string::npos) << out;
  EXPECT_EQ(p.b.played[0][guessed], real) << out;
  p.run_to(guessed + 40);
  EXPECT_TRUE(p.machines_equal()) << out;
}

// The follower holds at its verified tip while the initiator's rows raise
// its target over ticks the follower then runs only live, one of them on a
// wrong guess of the initiator's input. The initiator's re-replay begin
// names a later tick: the follower's re-replay still starts at the first
// of those ticks whose sealed input differs from the tip's, so the guessed
// tick is run again.
TEST_F(TipHold, a_followers_re_replay_asked_past_a_target_the_peers_rows_raised_starts_at_its_first_guessed_tick) {
  Held h;
  Pair& p = h.p;
  ASSERT_EQ(p.phase(p.b), (uint32_t)RNET_RB_PHASE_TIP_HOLD) << h.log;
  const uint32_t epoch = rnet_rb_get_epoch_id(p.b.controller.rb), load = rnet_rb_get_load_tick(p.b.controller.rb);
  const uint32_t guessed = h.tip + 2, top = h.tip + 3;
  const uint16_t real = 0xBFFF;
  h.real_input(0, guessed, real);
  Pair::use(p.b);
  const uint32_t base = rnet_rb_get_seal_base_tick(p.b.controller.rb);
  std::vector<RbeInputFrame> rows;
  for (uint32_t t = base; t <= top; t++) rows.push_back(RbeInputFrame{t, true_input(0, t), 0, 0, 0, 1, 0, 0});
  ASSERT_TRUE(
      rnet_rb_apply_peer_seal_rows(p.b.controller.rb, epoch, base, top, 0, 0, rows.data(), (uint32_t)rows.size()));
  np_rb_use(nullptr);
  ASSERT_EQ(h.target(p.b), top);
  p.b.predict = true;
  p.b.frozen = false;
  std::string out = captured([&] {
    for (int i = 0; i < 3; i++) Pair::step(p.b);
  });
  ASSERT_EQ(p.b.sim, top + 1) << out;
  ASSERT_NE(p.b.played[0][guessed], real);
  h.release_inputs();
  out = captured([&] {
    p.b.syncs.push(SyncMsg{epoch, top, load, top, 1, kRbSyncBegin, kRbBeginReReplay});
    for (int i = 0; i < 20 && p.phase(p.b) != RNET_RB_PHASE_VERIFY; i++) Pair::step(p.b);
  });
  EXPECT_NE(out.find("tarvel: rb tip-extend FOLLOW flush-rereplay epoch=" + std::to_string(epoch) +
                     " prefer_plus=" + std::to_string(guessed)),
            std::string::npos)
      << out;
  EXPECT_EQ(p.b.played[0][guessed], real) << out;
}

}  // namespace
