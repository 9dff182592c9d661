// Rollback episodes between two controllers over two toy machines joined
// by an in-memory pipe: opening, the seal-baseline-replay-verify handshake,
// the dual-initiation tie-break, stashes and refusals, the phase timeouts,
// baseline and POST divergences with their aborts and realigns, and hostile
// messages.
#include <string>

#include "netplay_test_support.h"
#include "rb_pair_harness.h"

using namespace np_test;
using namespace rb_pair;

namespace {

class Episode : public NetplayTest {
 protected:
  void TearDown() override {
    np_rb_use(nullptr);
    NetplayTest::TearDown();
  }
};

uint32_t count_kind(const std::vector<SyncMsg>& v, uint8_t kind) {
  uint32_t n = 0;
  for (const SyncMsg& m : v) n += m.kind == kind ? 1 : 0;
  return n;
}

// Opens on A at B's planted divergence and runs the episode to its end.
struct Diverged {
  Pair p;
  uint32_t mismatch = 40;
  explicit Diverged(uint32_t at = 40) : mismatch(at) {
    p.b.perturb_live_at = at;
    p.run_to(at + 2);
  }
};

TEST_F(Episode, a_divergence_planted_on_b_is_repaired_by_an_episode_a_opens) {
  Diverged d;
  Pair& p = d.p;
  ASSERT_FALSE(p.machines_equal());
  std::string out;
  out = captured([&] {
    ASSERT_EQ(p.begin(p.a, d.mismatch, 1), 1);
    EXPECT_EQ(p.phase(p.a), (uint32_t)RNET_RB_PHASE_BASELINE);  // every peer row was already confirmed
    ASSERT_TRUE(p.run_until([&] { return p.idle(); }));
  });
  EXPECT_NE(out.find("tarvel: rb begin epoch=8 mismatch=40 load=32"), std::string::npos) << out;
  EXPECT_NE(out.find("tarvel: rb follow epoch=8 mismatch=40 load=32"), std::string::npos) << out;
  EXPECT_NE(out.find("tarvel: rb baseline ready-ACK sent"), std::string::npos);
  EXPECT_NE(out.find("tarvel: rb peer baseline ready-ACK received"), std::string::npos);
  EXPECT_NE(out.find("tarvel: rb replay 33.."), std::string::npos) << out;
  EXPECT_EQ(p.a.controller.episode_count, 1u);
  EXPECT_EQ(p.b.controller.episode_count, 1u);
  EXPECT_EQ(p.a.controller.ep.last_commit_epoch, 8);
  // Live again from the tick after the target; the tip hold ran live at
  // most through its runway.
  ASSERT_FALSE(p.a.sent_posts.empty());
  EXPECT_LE(p.a.sim, p.a.sent_posts.back().target + 2 + 24);
  EXPECT_TRUE(p.machines_equal());
  // Both sent one POST at least, for the same target, with equal digests.
  ASSERT_FALSE(p.a.sent_posts.empty());
  ASSERT_FALSE(p.b.sent_posts.empty());
  EXPECT_EQ(p.a.sent_posts.back().target, p.b.sent_posts.back().target);
  EXPECT_EQ(p.a.sent_posts.back().core, p.b.sent_posts.back().core);
  // The commit was announced and the agreed watermark is the tip.
  EXPECT_EQ(count_kind(p.a.sent_syncs, kRbSyncCommit), 3u);
  EXPECT_TRUE(p.a.controller.agreed.valid);
  EXPECT_EQ(p.a.controller.agreed.through, p.a.sent_posts.back().target);
  // Live play goes on equal, and the hash check agrees again past the tip.
  const uint32_t tip = p.a.sent_posts.back().target;
  p.run_to(tip + 30);
  EXPECT_TRUE(p.machines_equal());
  EXPECT_GE(rbe_hc_resolved_through(&p.a.hc), tip + 20);
}

}  // namespace

namespace {

uint32_t image_digest(Side& s, uint32_t tick) {
  size_t size = 0;
  const ToyImage* img = static_cast<const ToyImage*>(rbe_snap_ring_peek(s.controller.snaps, tick, &size));
  if (!img) return 0;
  uint32_t h = 2166136261u;
  for (uint8_t b : img->state) h = (h ^ b) * 16777619u;
  return h;
}
const SyncMsg* last_abort(const Side& s) {
  const SyncMsg* m = nullptr;
  for (const SyncMsg& x : s.sent_syncs)
    if (x.kind == kRbSyncAbort) m = &x;
  return m;
}
// The side that sent an abort of its own (null: none).
Side* aborter(Pair& p) {
  if (last_abort(p.a)) return &p.a;
  return last_abort(p.b) ? &p.b : nullptr;
}
uint32_t plain_baselines(const Side& s) {
  uint32_t n = 0;
  for (const BaselineMsg& m : s.sent_baselines) n += m.ready ? 0 : 1;
  return n;
}
SyncMsg begin_msg(uint32_t epoch, uint32_t m, uint32_t l, uint32_t t, uint8_t flags) {
  return SyncMsg{epoch, m, l, t, 1, kRbSyncBegin, flags};
}

TEST_F(Episode, an_empty_light_span_posts_the_reloaded_state_after_one_baseline_copy_each) {
  env()["PSX_RB_CHAIN_MIN_AHEAD"] = "64";  // the confirmed inputs 13 ticks past the tip would chain
  Pair p;
  p.run_to(40);
  const uint32_t snap = image_digest(p.a, 32);
  ASSERT_NE(snap, 0u);
  // Both sides follow one begin whose target is its load tick.
  const SyncMsg m = begin_msg((7u << 3) | 1u, 33, 32, 32, kRbBeginLight);
  p.a.syncs.push(m);
  p.b.syncs.push(m);
  const int live_before = p.a.live_ticks;
  const std::string out = captured([&] {
    p.run(1);
    ASSERT_TRUE(p.run_until([&] { return p.idle(); }));
  });
  EXPECT_NE(out.find("tarvel: rb replay empty span load=target=32"), std::string::npos) << out;
  EXPECT_NE(out.find("tarvel: rb light-tip skip wait load=32 target=32"), std::string::npos);
  for (Side* s : {&p.a, &p.b}) {
    ASSERT_FALSE(s->sent_posts.empty());
    EXPECT_EQ(s->sent_posts.back().target, 32u);
    EXPECT_EQ(s->sent_posts.back().core, snap);
    EXPECT_EQ(plain_baselines(*s), 1u);  // one copy, then the ready burst
    EXPECT_EQ(s->controller.episode_count, 1u);
    EXPECT_EQ(s->resim_ticks, 0);
  }
  EXPECT_TRUE(p.machines_equal());
  // Live again from L + 1: every live tick since the episode counts from 33.
  EXPECT_EQ(p.a.sim, 33u + (uint32_t)(p.a.live_ticks - live_before));
}

// A POST round trip is sampled only when the peer's POST arrives after ours
// went out: the side that already holds it when it reaches the target takes
// no sample (it would be 0 ms and pull the average that sizes the ready
// budget toward 0).
TEST_F(Episode, only_a_post_that_arrives_after_ours_is_a_round_trip_sample) {
  Diverged d;
  Pair& p = d.p;
  p.a.controller.rtt_avg_ms = p.b.controller.rtt_avg_ms = 300;
  const std::string out = captured([&] {
    ASSERT_EQ(p.begin(p.a, d.mismatch, 1), 1);
    ASSERT_TRUE(p.run_until([&] { return p.idle(); }, 4000, 10));
  });
  ASSERT_EQ(p.a.controller.episode_count, 1u) << out;
  // A sample of 0 ms would leave (0 + 3 x 300) / 4.
  for (const Side* s : {&p.a, &p.b}) EXPECT_NE(s->controller.rtt_avg_ms, 3u * 300 / 4) << "a zero-length sample";
}

TEST_F(Episode, a_lost_post_is_recovered_when_the_peers_resolved_reaches_the_target) {
  Diverged d;
  Pair& p = d.p;
  p.b.drop_posts = true;
  const std::string out = captured([&] {
    ASSERT_EQ(p.begin(p.a, d.mismatch, 1), 1);
    ASSERT_TRUE(p.run_until([&] { return p.idle(); }));
  });
  EXPECT_NE(out.find("tarvel: rb verify accept peer RESOLVED tip="), std::string::npos) << out;
  EXPECT_EQ(p.a.controller.episode_count, 1u);
  EXPECT_EQ(p.b.controller.episode_count, 1u);
  EXPECT_TRUE(p.machines_equal());
}

TEST_F(Episode, a_heavy_episode_waits_for_the_followers_ready_ack_before_the_go) {
  Diverged d;
  Pair& p = d.p;
  Pair::agree_through(p.a, d.mismatch);
  std::string out = captured([&] {
    ASSERT_EQ(p.begin(p.a, d.mismatch, 1), 1);
    ASSERT_FALSE(rnet_rb_recommend_light_tip(p.a.controller.rb));
    ASSERT_TRUE(p.run_until([&] { return p.idle(); }));
  });
  EXPECT_EQ(p.a.controller.episode_count, 1u) << out;
  EXPECT_TRUE(p.machines_equal());
  EXPECT_GE(plain_baselines(p.a), 8u);
  // The follower's ready-ACK went out before the initiator's GO.
  const auto first_ready = [](const Side& s) {
    for (const BaselineMsg& m : s.sent_baselines)
      if (m.ready) return m.seq;
    return uint64_t{0};
  };
  const uint64_t ack = first_ready(p.b), go = first_ready(p.a);
  ASSERT_NE(ack, 0u);
  ASSERT_NE(go, 0u);
  EXPECT_LT(ack, go);
  EXPECT_NE(out.find("tarvel: rb peer baseline ready-ACK received"), std::string::npos);
}

TEST_F(Episode, dual_initiation_is_won_by_the_slot_0_epoch_and_the_other_side_yields_and_follows) {
  Diverged d;
  Pair& p = d.p;
  p.b.controller.abort.cooldown_until = 0;
  const std::string out = captured([&] {
    ASSERT_EQ(p.begin(p.a, d.mismatch, 1), 1);
    ASSERT_EQ(p.begin(p.b, d.mismatch, 0), 1);
    ASSERT_TRUE(p.run_until([&] { return p.idle(); }));
  });
  EXPECT_NE(out.find("tarvel: rb tie-break WIN our epoch=8 over peer epoch=9"), std::string::npos) << out;
  EXPECT_NE(out.find("tarvel: rb tie-break YIELD our epoch=9 to peer epoch=8"), std::string::npos);
  EXPECT_NE(out.find("tarvel: rb rewind cooldown cleared (tie-break yield)"), std::string::npos);
  bool class0 = false;
  for (const SyncMsg& m : p.b.sent_syncs) class0 |= m.kind == kRbSyncAbort && m.epoch == 9 && m.a == 0;
  EXPECT_TRUE(class0);
  EXPECT_EQ(p.a.controller.ep.last_commit_epoch, 8);
  EXPECT_EQ(p.b.controller.ep.last_commit_epoch, 8);
  EXPECT_EQ(p.b.controller.abort.cooldown_until, 0u);
  EXPECT_TRUE(p.machines_equal());
}

TEST_F(Episode, a_begin_during_another_epoch_is_stashed_and_the_committed_epoch_is_refused_as_a_zombie) {
  Diverged d;
  Pair& p = d.p;
  ASSERT_EQ(p.begin(p.a, d.mismatch, 1), 1);
  ASSERT_TRUE(p.run_until([&] { return p.phase(p.b) != 0; }));
  const uint32_t t = rnet_rb_get_target_tick(p.b.controller.rb);
  p.b.syncs.push(begin_msg((3u << 3) | 0u, t + 1, t, t + 2, 0));
  std::string out = captured([&] { ASSERT_TRUE(p.run_until([&] { return p.b.controller.ep.last_commit_epoch == 8; })); });
  EXPECT_NE(out.find("tarvel: rb BEGIN stashed epoch=24 load=" + std::to_string(t)), std::string::npos) << out;
  out = captured([&] { p.run(2); });
  EXPECT_NE(out.find("tarvel: rb BEGIN unstash epoch=24"), std::string::npos) << out;
  EXPECT_NE(out.find("tarvel: rb follow epoch=24"), std::string::npos);
  // Nobody initiated epoch 24: no baseline comes back and the wait runs out.
  out = captured([&] { ASSERT_TRUE(p.run_until([&] { return p.phase(p.b) == 0; }, 6000)); });
  EXPECT_NE(out.find("ready timeout (initiator never sent GO)"), std::string::npos) << out;
  // The committed epoch again: refused and NACKed.
  p.b.sent_syncs.clear();
  p.b.syncs.push(begin_msg(8, 41, 32, 44, 0));
  out = captured([&] { p.run(1); });
  EXPECT_NE(out.find("tarvel: rb follow REFUSED epoch=8 load=32 — already committed (zombie epoch)"),
            std::string::npos)
      << out;
  EXPECT_GE(count_kind(p.b.sent_syncs, kRbSyncNack), 1u);
  EXPECT_EQ(p.phase(p.b), 0u);
}

// The link can deliver an episode's abort before its begin, and the three
// copies of one abort after a newer one. The initiator has left that epoch:
// a follower that opened it would wait for its baseline for good, and an
// old abort handled again would realign or cool down once more.
TEST_F(Episode, a_begin_or_an_abort_copy_that_arrives_after_a_newer_abort_of_its_initiator_is_stale) {
  Pair p;
  p.run_to(40);
  p.a.frozen = true;
  p.b.syncs.push(SyncMsg{(3u << 3) | 0u, 1, 0, 0, 0, kRbSyncAbort, 0});
  p.run(1);
  p.b.sent_syncs.clear();
  const uint32_t cooldown = p.b.controller.abort.cooldown_until;
  std::string out = captured([&] {
    p.b.syncs.push(begin_msg((3u << 3) | 0u, 41, 32, 43, 0));  // the aborted epoch
    p.b.syncs.push(begin_msg((2u << 3) | 0u, 41, 32, 43, 0));  // an earlier one of the same initiator
    p.b.syncs.push(SyncMsg{(2u << 3) | 0u, 3, 0, 0, 0, kRbSyncAbort, 0});  // its abort, late
    p.run(1);
  });
  EXPECT_NE(out.find("tarvel: rb follow DROP epoch=24 load=32 — the peer aborted it already"), std::string::npos)
      << out;
  EXPECT_NE(out.find("tarvel: rb follow DROP epoch=16 load=32"), std::string::npos) << out;
  EXPECT_EQ(out.find("peer abort (idle) epoch=16"), std::string::npos) << out;
  EXPECT_EQ(p.b.controller.abort.cooldown_until, cooldown);
  EXPECT_EQ(p.phase(p.b), 0u);
  EXPECT_EQ(count_kind(p.b.sent_syncs, kRbSyncNack), 0u);
  // The initiator's next epoch is followed; the other seat's epochs are
  // counted apart.
  out = captured([&] {
    p.b.syncs.push(begin_msg((4u << 3) | 0u, 41, 32, 43, 0));
    p.run(1);
  });
  EXPECT_NE(out.find("tarvel: rb follow epoch=32 mismatch=41 load=32"), std::string::npos) << out;
  Pair::use(p.b);
  EXPECT_FALSE(np_rb_epoch_aborted_by_peer((3u << 3) | 1u));
  np_rb_use(nullptr);
}

TEST_F(Episode, a_follower_without_the_snapshot_refuses_and_sends_its_nack_24_times) {
  Pair p;
  p.run_to(40);
  p.b.syncs.push(begin_msg((2u << 3) | 0u, 61, 60, 62, 0));
  const std::string out = captured([&] { p.run(60); });
  EXPECT_NE(out.find("tarvel: rb follow REFUSED epoch=16 load=60 — snap missing (ring count="), std::string::npos)
      << out;
  EXPECT_NE(out.find("tarvel: rb follow NACK epoch=16 load=60 frontier="), std::string::npos);
  EXPECT_EQ(count_kind(p.b.sent_syncs, kRbSyncNack), 24u);
  for (const SyncMsg& m : p.b.sent_syncs) EXPECT_TRUE(m.kind != kRbSyncNack || m.b == 60u);
  EXPECT_EQ(p.phase(p.b), 0u);
}

TEST_F(Episode, seal_rows_and_a_baseline_that_arrive_before_the_begin_are_applied_at_the_opening) {
  Diverged d;
  Pair& p = d.p;
  ASSERT_EQ(p.begin(p.a, d.mismatch, 1), 1);
  // The begin and its resends are held back until A has sent its seals and
  // its baseline.
  std::deque<SyncMsg> held;
  auto hold = [&] {
    for (auto it = p.b.syncs.q.begin(); it != p.b.syncs.q.end();)
      if (it->kind == kRbSyncBegin) {
        held.push_back(*it);
        it = p.b.syncs.q.erase(it);
      } else {
        ++it;
      }
  };
  std::string out = captured([&] {
    for (int i = 0; i < 12; i++) {
      Pair::step(p.a);
      hold();
      Pair::step(p.b);
      clock_ms() += 41;  // past the resend pacing
    }
  });
  hold();
  EXPECT_NE(out.find("tarvel: rb seal_rows stashed epoch=8"), std::string::npos) << out;
  EXPECT_NE(out.find("tarvel: rb baseline stashed epoch=8 load=32"), std::string::npos);
  int stashed = 0;
  for (const RbSealStash& st : p.b.controller.ep.seals) stashed += st.in_use;
  EXPECT_EQ(stashed, 8);  // at most eight are kept
  EXPECT_TRUE(p.b.controller.ep.baseline_stash_valid);
  ASSERT_FALSE(held.empty());
  p.b.syncs.push(held.front());
  out = captured([&] { ASSERT_TRUE(p.run_until([&] { return p.idle(); })); });
  EXPECT_NE(out.find("tarvel: rb seal_rows unstash epoch=8"), std::string::npos) << out;
  EXPECT_NE(out.find("tarvel: rb baseline unstash epoch=8"), std::string::npos);
  EXPECT_EQ(p.b.controller.ep.last_commit_epoch, 8);
  EXPECT_TRUE(p.machines_equal());
}

}  // namespace

namespace {

// Rounds of 1 ms until A is live again; the milliseconds it took from t0.
int64_t ms_until_a_live(Pair& p, int64_t t0, int limit = 20000) {
  p.run_until([&] { return p.phase(p.a) == 0; }, limit);
  return clock_ms() - t0;
}

TEST_F(Episode, each_phase_times_out_on_the_clock) {
  {  // Seal: the peer is gone and its rows past what was confirmed never come.
    Pair p;
    p.run_to(42);
    p.b.drop_all = true;
    p.b.frozen = true;
    const std::string out = captured([&] {
      ASSERT_EQ(p.begin(p.a, p.a.sim + 8, 1), 1);
      ASSERT_EQ(p.phase(p.a), (uint32_t)RNET_RB_PHASE_SEAL);
      const int64_t t0 = clock_ms();
      const int64_t took = ms_until_a_live(p, t0);
      EXPECT_GT(took, kRbSealTimeoutMs);
      EXPECT_LE(took, kRbSealTimeoutMs + 2);
    });
    EXPECT_NE(out.find("tarvel: rb episode ABORT — seal timeout (peer missing snap / NACK lost)"), std::string::npos);
  }
  // Ready: the follower's ready-ACK never arrives; the budget follows the
  // POST round trip.
  const struct {
    uint32_t rtt;
    int64_t budget;
  } rows[] = {{0, 4000}, {400, 4000}, {500, 5000}, {1100, 11000}, {2000, 12000}};
  for (const auto& row : rows) {
    Diverged d;
    Pair& p = d.p;
    Pair::agree_through(p.a, d.mismatch);
    p.a.controller.rtt_avg_ms = p.b.controller.rtt_avg_ms = row.rtt;
    p.b.drop_ready = true;
    const std::string out = captured([&] {
      ASSERT_EQ(p.begin(p.a, d.mismatch, 1), 1);
      ASSERT_TRUE(p.run_until([&] { return p.a.controller.ep.local_sent != 0; }));
      const int64_t took = ms_until_a_live(p, p.a.controller.ep.handshake_ms);
      EXPECT_GT(took, row.budget) << row.rtt;
      EXPECT_LE(took, row.budget + 2) << row.rtt;
    });
    EXPECT_NE(out.find("tarvel: rb ready timeout — abort (no peer ready-ACK)"), std::string::npos) << row.rtt;
  }
  {  // Replay: nothing finishes a replayed frame.
    Diverged d;
    Pair& p = d.p;
    const std::string out = captured([&] {
      ASSERT_EQ(p.begin(p.a, d.mismatch, 1), 1);
      ASSERT_TRUE(p.run_until([&] { return p.phase(p.a) == RNET_RB_PHASE_REPLAY; }));
      p.a.frozen = true;
      p.b.drop_all = true;
      const int64_t took = ms_until_a_live(p, p.a.controller.replay_progress_ms);
      EXPECT_GE(took, kRbReplayStallMs);
      EXPECT_LE(took, kRbReplayStallMs + 2);
    });
    EXPECT_NE(out.find("tarvel: rb episode ABORT — replay stall (no finish_frame after resume)"), std::string::npos);
  }
  {  // Verify: the peer's POST, its RESOLVED and its commit never arrive.
    Diverged d;
    Pair& p = d.p;
    p.b.drop_posts = p.b.drop_resolved = p.b.drop_commit_syncs = true;
    std::string out = captured([&] {
      ASSERT_EQ(p.begin(p.a, d.mismatch, 1), 1);
      ASSERT_TRUE(p.run_until([&] { return p.phase(p.a) == RNET_RB_PHASE_VERIFY; }));
      const size_t resends = p.a.sent_posts.size();
      const int64_t took = ms_until_a_live(p, p.a.controller.ep.verify_wait_ms);
      EXPECT_GT(took, kRbVerifyTimeoutMs);
      EXPECT_LE(took, kRbVerifyTimeoutMs + 2);
      EXPECT_GT(p.a.sent_posts.size(), resends + 3000);  // resent on every call
    });
    EXPECT_NE(out.find("tarvel: rb episode ABORT — verify timeout (peer POST missing)"), std::string::npos);
  }
}

TEST_F(Episode, a_baseline_perturbed_after_the_load_aborts_class_1_then_class_2) {
  Diverged d;
  Pair& p = d.p;
  p.b.perturb_after_loads = 1;
  std::string out = captured([&] {
    ASSERT_EQ(p.begin(p.a, d.mismatch, 1), 1);
    ASSERT_TRUE(p.run_until([&] { return aborter(p) != nullptr; }));
  });
  // The side that compared first aborted with class 1; the fork cap is the
  // load tick and the realign went below it.
  Side* s = aborter(p);
  ASSERT_NE(s, nullptr) << out;
  EXPECT_NE(out.find("tarvel: rb episode ABORT — baseline core mismatch local="), std::string::npos) << out;
  EXPECT_EQ(last_abort(*s)->a, 1u);
  EXPECT_EQ(s->controller.abort.fork_cap, 32u);
  const uint32_t until1 = s->controller.abort.cooldown_until;
  EXPECT_NE(out.find("tarvel: rb rewind cooldown until sim=" + std::to_string(until1) + " (baseline core mismatch"),
            std::string::npos);
  EXPECT_NE(out.find("(live=" + std::to_string(until1 - 24) + " streak=1 class=1))"), std::string::npos) << out;
  EXPECT_NE(out.find("tarvel: rb realign queued tick=16"), std::string::npos) << out;

  // Past the cooldown, a second divergence and a second perturbed baseline.
  p.b.perturb_live_at = -1;
  p.run_until([&] { return p.idle(); });
  p.run_to(until1 + 2);
  p.b.state[7] ^= 1;
  p.run(2);
  p.b.perturb_after_loads = 1;
  p.a.sent_syncs.clear();
  p.b.sent_syncs.clear();
  out = captured([&] {
    ASSERT_EQ(p.begin(p.a, p.a.sim - 1, 1), 1);
    ASSERT_TRUE(p.run_until([&] { return aborter(p) != nullptr; }));
  });
  s = aborter(p);
  ASSERT_NE(s, nullptr) << out;
  EXPECT_EQ(last_abort(*s)->a, 2u) << out;  // class 2: the second mismatch in a row
  EXPECT_EQ(s->controller.abort.mismatch_streak, 2u);
  EXPECT_NE(out.find("(live=" + std::to_string(s->controller.abort.cooldown_until - 48) + " streak=2 class=2))"),
            std::string::npos)
      << out;
}

TEST_F(Episode, a_post_divergence_that_can_realign_is_class_0_and_both_sides_realign_with_no_cooldown) {
  Diverged d;
  Pair& p = d.p;
  p.b.perturb_live_at = -1;
  p.b.perturb_resim_at = 35;
  const std::string out = captured([&] {
    ASSERT_EQ(p.begin(p.a, d.mismatch, 1), 1);
    p.a.controller.abort.cooldown_until = p.b.controller.abort.cooldown_until = 90;  // cleared by the class 0
    ASSERT_TRUE(p.run_until([&] { return aborter(p) != nullptr; }));
    p.b.perturb_resim_at = -1;
    ASSERT_TRUE(p.run_until([&] { return p.idle(); }));
  });
  EXPECT_NE(out.find("post core diverge local="), std::string::npos) << out;
  // The side that saw the divergence first sent class 0 with its realign
  // tick; the other aborted on it without an echo.
  bool class0 = false;
  for (Side* s : {&p.a, &p.b})
    for (const SyncMsg& m : s->sent_syncs) class0 |= m.kind == kRbSyncAbort && m.a == 0 && m.b == 32;
  EXPECT_TRUE(class0);
  for (Side* s : {&p.a, &p.b}) {
    EXPECT_EQ(s->controller.abort.cooldown_until, 0u);
    EXPECT_EQ(s->controller.episode_count, 0u);
  }
  EXPECT_GE(p.a.loads, 2);
  EXPECT_GE(p.b.loads, 2);
  EXPECT_NE(out.find("tarvel: rb POST-DIVERGE diag epoch=8 load=32"), std::string::npos);
  EXPECT_NE(out.find("tarvel: rb POST-DIVERGE seals (btn; P=predicted):"), std::string::npos);
  // Both reloaded tick 32 and play on equal.
  p.run(40);
  EXPECT_TRUE(p.machines_equal());
  if (HasFailure()) ADD_FAILURE() << out;
}

TEST_F(Episode, messages_of_unknown_epochs_or_past_the_span_change_nothing) {
  Pair p;
  p.run_to(40);
  uint8_t before[64];
  std::memcpy(before, p.b.state, 64);
  RbeInputFrame rows[3] = {{41, 0, 0, 0, 0, 1, 0, 0}, {42, 0, 0, 0, 0, 1, 0, 0}, {43, 0, 0, 0, 0, 1, 0, 0}};
  const std::string out = captured([&] {
    Pair::use(p.b);
    np_rb_on_peer_seal_rows(999, 40, 43, 0, 0, rows, 3);
    np_rb_on_peer_baseline(999, 40, 1, 1, 2, 3);
    np_rb_on_peer_post(999, 43, 1, 2);
    for (int i = 0; i < 3; i++) np_rb_on_peer_abort(999, 2, 0);  // sent three times
    np_rb_use(nullptr);
  });
  // The abort of an epoch not open here, not honoured: class 2 still arms
  // its cooldown, once.
  size_t lines = 0;
  for (size_t at = out.find("tarvel: rb rewind cooldown until"); at != std::string::npos;
       at = out.find("tarvel: rb rewind cooldown until", at + 1))
    lines++;
  EXPECT_EQ(lines, 1u) << out;
  EXPECT_EQ(p.b.controller.abort.cooldown_until, p.b.sim + 48);
  EXPECT_NE(out.find("tarvel: rb seal_rows stashed epoch=999"), std::string::npos);
  EXPECT_NE(out.find("tarvel: rb baseline stashed epoch=999"), std::string::npos);
  EXPECT_EQ(p.phase(p.b), 0u);
  EXPECT_FALSE(p.b.controller.load_valid);
  EXPECT_EQ(std::memcmp(before, p.b.state, 64), 0);

  // During an episode: rows past its span and a baseline of another load
  // tick are not taken.
  p.a.drop_all = true;
  p.a.frozen = true;
  p.b.syncs.push(begin_msg((4u << 3) | 0u, p.b.sim + 6, 32, p.b.sim + 8, 0));
  p.run(1);
  Pair::use(p.b);
  ASSERT_EQ(np_rb_phase(), (uint32_t)RNET_RB_PHASE_SEAL);
  const uint32_t epoch = rnet_rb_get_epoch_id(p.b.controller.rb);
  const uint32_t span = rnet_rb_get_seal_span(p.b.controller.rb);
  np_rb_on_peer_seal_rows(epoch, 32, rnet_rb_get_target_tick(p.b.controller.rb), 0, span, rows, 3);
  EXPECT_FALSE(rnet_rb_all_peer_seal_rows_complete(p.b.controller.rb));
  EXPECT_EQ(np_rb_phase(), (uint32_t)RNET_RB_PHASE_SEAL);
  rnet_rb_set_phase(p.b.controller.rb, RNET_RB_PHASE_BASELINE);
  np_rb_on_peer_baseline(epoch, 31, 1, 1, 2, 3);
  EXPECT_FALSE(p.b.controller.ep.peer_ok);
  np_rb_use(nullptr);
}

}  // namespace

namespace {

// A replayed tick ends as a live one does: the ports hold the pads it ran
// with until the next tick's admission applies that tick's (what a frame end
// observes of the ports is the tick's own input).
TEST_F(Episode, a_replayed_tick_ends_with_the_pads_it_ran_with_and_the_next_admission_applies_the_next) {
  Diverged d;
  Pair& p = d.p;
  const std::string out = captured([&] {
    ASSERT_EQ(p.begin(p.a, d.mismatch, 1), 1);
    ASSERT_TRUE(p.run_until([&] { return p.idle(); }));
  });
  for (Side* s : {&p.a, &p.b}) {
    EXPECT_GE(s->resim_ticks, 8) << out;  // several of the inputs' edges (every 3 ticks) inside the span
    EXPECT_EQ(s->pads_moved_at_finish, 0) << out;
  }
  for (uint32_t t = 33; t <= 40; t++)
    for (int slot = 0; slot < 2; slot++) EXPECT_EQ(p.a.played[slot][t], true_input(slot, t)) << t;
  EXPECT_TRUE(p.machines_equal());
}

TEST_F(Episode, a_wrong_prediction_is_corrected_by_replaying_the_confirmed_input) {
  Pair p;
  p.run_to(30);
  // B's input changes at 40, but A only learns it late and plays on its
  // prediction (the last input held).
  input_overrides()[{1, 40}] = 0x1234;
  input_overrides()[{1, 41}] = 0x1234;
  p.b.withhold_lo = 40;
  p.b.withhold_hi = 41;
  p.a.predict = true;
  p.run_to(45);
  EXPECT_NE(p.a.played[1][40], 0x1234);  // A ran tick 40 on its prediction
  EXPECT_FALSE(p.machines_equal());
  // The reconcile sees the confirmed input differ at 40 and opens there.
  RbeInputFrame f;
  ASSERT_TRUE(rbe_ih_get(&p.a.history, 1, 40, &f));
  ASSERT_EQ(f.buttons, 0x1234);
  const std::string out = captured([&] {
    ASSERT_EQ(p.begin(p.a, 40, 1), 1);
    ASSERT_TRUE(p.run_until([&] { return p.idle(); }));
  });
  EXPECT_EQ(p.a.controller.episode_count, 1u) << out;
  EXPECT_EQ(p.a.played[1][40], 0x1234);  // replayed on the confirmed input
  EXPECT_TRUE(p.machines_equal());
}

// Without an input delay a side holds its own input only through its sim
// tick, so an episode whose target lies past it seals its own rows there
// unsampled (and a follower that lags, more of them): the seal completes
// with them, and the replay takes each side's input at its tick, as live
// play does, and waits for the peer's. Each replayed tick runs the real
// inputs of both seats; the episode commits and the machines agree.
TEST_F(Episode, rows_past_a_sides_own_input_are_sampled_at_their_replayed_tick_and_waited_for) {
  for (const uint32_t lag : {0u, 3u}) {
    SCOPED_TRACE(lag);
    Pair p;
    p.a.delay = p.b.delay = 0;
    p.b.perturb_live_at = 40;
    p.run_to(42);
    // B stops while A plays on, predicting B's input.
    p.a.predict = true;
    p.b.frozen = true;
    for (uint32_t i = 0; i < lag; i++) Pair::step(p.a);
    p.b.frozen = false;
    const uint32_t sim = p.a.sim;
    const std::string out = captured([&] {
      ASSERT_EQ(p.begin(p.a, 40, 1), 1);
      ASSERT_TRUE(p.run_until([&] { return p.idle(); }));
    });
    EXPECT_EQ(out.find("seal timeout"), std::string::npos) << out;
    EXPECT_EQ(out.find("episode ABORT"), std::string::npos) << out;
    EXPECT_NE(out.find("waiting for peer seals"), std::string::npos) << out;
    EXPECT_EQ(p.a.controller.episode_count, 1u) << out;
    EXPECT_EQ(p.b.controller.episode_count, 1u) << out;
    ASSERT_FALSE(p.a.sent_posts.empty());
    const uint32_t tip = p.a.sent_posts.back().target;
    EXPECT_GE(tip, sim + 1) << out;  // past what A held when it opened
    for (Side* s : {&p.a, &p.b})
      for (uint32_t t = 33; t <= tip; t++)
        for (int slot = 0; slot < 2; slot++) EXPECT_EQ(s->played[slot][t], true_input(slot, t)) << t << " " << slot;
    EXPECT_TRUE(p.machines_equal());
  }
}

// Without delay an episode opened at the tip loads the tick before the sim
// tick, so the first tick it replays is one whose own input is not sampled
// yet: the replay is entered unarmed. The guest runs a frame as soon as it
// resumes, so the resume waits until that tick is armed; resumed before,
// the guest would run a frame on the pads left in the ports and the armed
// tick after it, a frame late on both sides.
TEST_F(Episode, a_replay_entered_before_its_first_tick_is_armed_resumes_only_once_it_is) {
  Pair p;
  p.a.delay = p.b.delay = 0;
  p.a.frame_after_resume = p.b.frame_after_resume = true;
  p.run_to(42);
  const uint32_t sim = p.a.sim;
  for (Side* s : {&p.a, &p.b}) Pair::agree_through(*s, sim - 1);
  const std::string out = captured([&] {
    ASSERT_EQ(p.begin(p.a, sim, 1), 1);
    ASSERT_TRUE(p.run_until([&] { return p.idle(); }));
  });
  ASSERT_NE(out.find("tarvel: rb replay " + std::to_string(sim) + ".."), std::string::npos) << out;
  EXPECT_NE(out.find("(first_arm=0 "), std::string::npos) << out;
  EXPECT_EQ(out.find("episode ABORT"), std::string::npos) << out;
  EXPECT_EQ(p.a.unadmitted_frames, 0) << out;
  EXPECT_EQ(p.b.unadmitted_frames, 0) << out;
  EXPECT_EQ(p.a.controller.episode_count, 1u) << out;
  ASSERT_TRUE(p.machines_equal());
  // The machines are the one that ran the real inputs once per tick.
  Side ref;
  for (uint32_t t = 1; t < p.a.sim; t++) {
    ref.pads[0] = true_input(0, t);
    ref.pads[1] = true_input(1, t);
    step_machine(ref, t);
  }
  EXPECT_EQ(std::memcmp(ref.state, p.a.state, sizeof ref.state), 0) << out;
}

// B follows A's episode and its load lands in the start-up video: B aborts
// and tells A, which realigns. A's begin, resent before the abort reached it,
// arrives at B afterwards: B must not follow that episode again (A has
// left it; B would wait for its baseline or keyframe for good).
TEST_F(Episode, a_begin_resent_after_the_follower_aborted_that_episode_is_dropped) {
  Pair p;
  // B follows without A's rows 41..43 and waits in the seal phase, before
  // its load.
  p.a.withhold_lo = 41;
  p.a.withhold_hi = 43;
  p.run_to(40);
  std::string out = captured([&] {
    p.a.drop_seals = true;
    ASSERT_EQ(p.begin(p.a, 36, 1), 1);
    ASSERT_TRUE(p.run_until([&] { return p.phase(p.b) != 0; }, 50));
    p.b.media = true;
    p.a.drop_seals = false;
    ASSERT_TRUE(p.run_until([&] { return p.phase(p.a) == 0 && p.phase(p.b) == 0; }, 400));
  });
  EXPECT_NE(out.find("tarvel: rb episode ABORT — episode load into FMV media (load="), std::string::npos) << out;
  SyncMsg begin{};
  for (const SyncMsg& m : p.a.sent_syncs)
    if (m.kind == kRbSyncBegin) begin = m;
  ASSERT_EQ(begin.kind, kRbSyncBegin);
  p.b.media = false;
  out = captured([&] {
    p.b.syncs.push(begin);
    p.run(400);
  });
  EXPECT_NE(out.find("tarvel: rb follow DROP epoch=" + std::to_string(begin.epoch)), std::string::npos) << out;
  EXPECT_EQ(out.find("tarvel: rb follow epoch="), std::string::npos) << out;
  EXPECT_EQ(p.phase(p.b), 0u);
  EXPECT_GT(p.b.sim, 200u) << "B plays on\n" << out;
}

// A light or chain episode replays as soon as the baselines match, while
// frame commits the peer sent from its live run past the load tick, before
// it took the episode, may still be on the way. One that differs from a
// replayed tick is passed over in the replay's first 250 ms: the episode
// goes on and commits. Later in the replay such a mismatch aborts it.
TEST_F(Episode, a_peer_live_commit_reordered_behind_the_replays_start_does_not_abort_it) {
  for (const int64_t late_ms : {0, 300}) {
    SCOPED_TRACE(late_ms);
    Diverged d;
    Pair& p = d.p;
    const std::string out = captured([&] {
      ASSERT_EQ(p.begin(p.a, d.mismatch, 1), 1);
      ASSERT_TRUE(p.run_until([&] { return p.phase(p.a) == RNET_RB_PHASE_REPLAY && p.a.sim > 35; }));
      clock_ms() += late_ms;
      // The driver's divergence check on B's commit of 34 from its live run.
      Pair::use(p.a);
      uint32_t local = 0;
      ASSERT_TRUE(rbe_hc_local_digest(&p.a.hc, 34, &local));
      EXPECT_EQ(psx_netplay_rb_abort_resim_core_mismatch(34, local, local ^ 1u), 1);
      np_rb_use(nullptr);
      ASSERT_TRUE(p.run_until([&] { return p.idle(); }));
    });
    if (late_ms == 0) {
      EXPECT_NE(out.find("tarvel: rb resim core mismatch sim=34"), std::string::npos) << out;
      EXPECT_EQ(out.find("episode ABORT"), std::string::npos) << out;
      EXPECT_EQ(p.a.controller.episode_count, 1u) << out;
    } else {
      EXPECT_NE(out.find("tarvel: rb ABORT — resim core diverge sim=34"), std::string::npos) << out;
      EXPECT_EQ(p.a.controller.episode_count, 0u) << out;
    }
    EXPECT_TRUE(p.machines_equal());
  }
}

// A load whose following ticks have left the 128-tick input history cannot
// be replayed with the inputs that were played: the initiator refuses to
// open it and the follower refuses to follow it, whatever snapshot is there.
TEST_F(Episode, a_load_older_than_the_input_history_is_neither_opened_nor_followed) {
  Pair p;
  p.run_to(200);
  const uint32_t old_load = (p.a.sim - RBE_IH_TICKS - 8) & ~15u;
  // Nothing agreed since the old tick on A; nothing agreed at all on B.
  rbe_hc_prime_after(&p.a.hc, old_load);
  Pair::agree_through(p.a, old_load);
  p.b.controller.agreed.valid = 0;
  rbe_hc_prime_after(&p.b.hc, old_load);
  std::string out = captured([&] { EXPECT_EQ(p.begin(p.a, p.a.sim - 1, 1), 0); });
  EXPECT_NE(out.find("— older than the input history"), std::string::npos) << out;
  EXPECT_EQ(p.phase(p.a), 0u);
  out = captured([&] {
    p.b.syncs.push(SyncMsg{0x10, p.b.sim - 1, old_load, p.b.sim + 1, 1, kRbSyncBegin, 0});
    p.run(3);
  });
  EXPECT_NE(out.find("— older than the input history (sim="), std::string::npos) << out;
  EXPECT_EQ(p.phase(p.b), 0u);
}

// B ran tick 20 apart and both hash checks saw the digests differ; then an
// episode loads above the fork (its load base was raised past it without a
// comparison). The baselines differ, the episode aborts and both sides
// realign below the fork cap, to a tick whose digests were never compared
// equal: neither hash check may claim that tick, nor the fork, while the
// machines stay apart.
TEST_F(Episode, a_realign_above_a_fork_never_repaired_leaves_both_hash_checks_below_the_fork) {
  Pair p;
  p.b.perturb_live_at = 20;
  p.run_to(60);
  ASSERT_FALSE(p.machines_equal());
  for (Side* s : {&p.a, &p.b}) ASSERT_EQ(rbe_hc_resolved_through(&s->hc), 19u);
  Pair::agree_through(p.a, 48);
  Pair::agree_through(p.b, 48);
  const std::string out = captured([&] {
    ASSERT_EQ(p.begin(p.a, p.a.sim - 1, 1), 1);
    ASSERT_TRUE(p.run_until([&] { return aborter(p) != nullptr; }));
    ASSERT_TRUE(p.run_until([&] { return p.idle(); }));
    p.run(30);
  });
  EXPECT_NE(out.find("load=48"), std::string::npos) << out;
  EXPECT_NE(out.find("tarvel: rb episode ABORT — baseline core mismatch"), std::string::npos) << out;
  EXPECT_NE(out.find("tarvel: rb realign queued tick=32"), std::string::npos) << out;
  EXPECT_FALSE(p.machines_equal());
  for (Side* s : {&p.a, &p.b}) {
    EXPECT_EQ(rbe_hc_resolved_through(&s->hc), 19u) << (s == &p.a ? "A" : "B");
    EXPECT_FALSE(rbe_hc_confirm_through(&s->hc, 20));
  }
}

// The initiator runs its replay ahead of the follower and asks a re-replay
// from a tick the follower's replay has not reached yet. The follower's
// snapshots from its next tick on are still those of its own wrong pass:
// it runs on from where it is, with the rows just signed, rather than
// reloading one of them.
TEST_F(Episode, a_re_replay_from_a_tick_the_followers_replay_has_not_run_yet_is_run_on_from_where_it_is) {
  Diverged d;
  Pair& p = d.p;
  std::string out = captured([&] {
    ASSERT_EQ(p.begin(p.a, d.mismatch, 1), 1);
    ASSERT_TRUE(p.run_until([&] { return p.phase(p.b) == RNET_RB_PHASE_REPLAY && p.b.sim == d.mismatch - 2; }, 400));
    // A alone replays on past a tick after the divergence, whose snapshot on
    // B is still the one B's diverged live pass took.
    const uint32_t m = d.mismatch + 2;
    for (int i = 0; i < 400 && (p.phase(p.a) != RNET_RB_PHASE_REPLAY || p.a.sim <= m + 1); i++) Pair::step(p.a);
    ASSERT_EQ(p.phase(p.a), (uint32_t)RNET_RB_PHASE_REPLAY);
    Pair::use(p.a);
    ASSERT_EQ(psx_netplay_rb_tip_extend(m, 1), 1);
    np_rb_use(nullptr);
    ASSERT_TRUE(p.run_until([&] { return p.idle(); }, 4000));
  });
  EXPECT_NE(out.find("— the replay runs it (next=" + std::to_string(d.mismatch - 2) + ")"), std::string::npos) << out;
  EXPECT_EQ(out.find("episode ABORT"), std::string::npos) << out;
  EXPECT_EQ(p.a.controller.episode_count, 1u) << out;
  EXPECT_EQ(p.b.controller.episode_count, 1u) << out;
  p.run_to(d.mismatch + 30);
  EXPECT_TRUE(p.machines_equal()) << out;
}

}  // namespace

// Before the first interval snapshot the only snapshot both sides are sure
// to hold is the boot's, tick 0; the ticks after it are dense snapshots,
// and a peer running ahead has dropped the older ones from its dense
// window. An episode for a wrong prediction there loads tick 0, which the
// peer follows, and the mispredicted tick runs again on the real input.
TEST_F(Episode, a_wrong_prediction_before_the_first_interval_snapshot_loads_the_boot_tick_the_peer_still_holds) {
  Pair p;
  // The boot snapshot each driver takes before its first tick.
  for (Side* s : {&p.a, &p.b}) ASSERT_TRUE(port::save(s, s->controller.snaps, 0, &s->cpu, s->bios, s->entry));
  input_overrides()[{1, 7}] = 0x7FFF;
  p.b.withhold_lo = p.b.withhold_hi = 7;
  p.a.delay = 8;  // A's inputs reach B far enough ahead for B to run on
  p.run_to(2);
  p.a.predict = true;
  p.run_to(8);
  // B runs ahead; its dense window keeps 7..14.
  while (p.b.sim < 15) Pair::step(p.b);
  ASSERT_NE(p.a.played[1][7], 0x7FFF);  // A ran tick 7 on its prediction
  ASSERT_FALSE(rbe_snap_ring_has(p.b.controller.snaps, 6));
  ASSERT_TRUE(rbe_snap_ring_has(p.b.controller.snaps, 0));
  ASSERT_TRUE(rbe_hc_confirm_through(&p.a.hc, 6));  // the digests agree before the wrong prediction
  RbeInputFrame f;
  ASSERT_TRUE(rbe_ih_get(&p.a.history, 1, 7, &f));
  ASSERT_EQ(f.buttons, 0x7FFF);
  const std::string out = captured([&] {
    ASSERT_EQ(p.begin(p.a, 7, 1), 1);
    ASSERT_TRUE(p.run_until([&] { return p.idle(); }));
  });
  EXPECT_NE(out.find("tarvel: rb begin epoch=8 mismatch=7 load=0 "), std::string::npos) << out;
  EXPECT_EQ(out.find("follow REFUSED"), std::string::npos) << out;
  EXPECT_EQ(p.a.controller.episode_count, 1u) << out;
  EXPECT_EQ(p.a.played[1][7], 0x7FFF) << out;  // replayed on the confirmed input
  EXPECT_TRUE(p.machines_equal());
}
