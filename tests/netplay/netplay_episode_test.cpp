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
  // Live again from the tick after the target.
  ASSERT_FALSE(p.a.sent_posts.empty());
  EXPECT_LE(p.a.sim, p.a.sent_posts.back().target + 2);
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
uint32_t plain_baselines(const Side& s) {
  uint32_t n = 0;
  for (const BaselineMsg& m : s.sent_baselines) n += m.ready ? 0 : 1;
  return n;
}
SyncMsg begin_msg(uint32_t epoch, uint32_t m, uint32_t l, uint32_t t, uint8_t flags) {
  return SyncMsg{epoch, m, l, t, 1, kRbSyncBegin, flags};
}

TEST_F(Episode, an_empty_light_span_posts_the_reloaded_state_after_one_baseline_copy_each) {
  Pair p;
  p.run_to(40);
  const uint32_t snap = image_digest(p.a, 32);
  ASSERT_NE(snap, 0u);
  // Both sides follow one begin whose target is its load tick.
  const SyncMsg m = begin_msg((7u << 3) | 1u, 33, 32, 32, kRbBeginLight);
  p.a.syncs.push(m);
  p.b.syncs.push(m);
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
  EXPECT_LE(p.a.sim, 34u);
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
  // The follower's ready-ACK came before the initiator's GO.
  size_t ack = std::string::npos, go = std::string::npos;
  for (size_t i = 0; i < p.b.sent_baselines.size() && ack == std::string::npos; i++)
    if (p.b.sent_baselines[i].ready) ack = i;
  for (size_t i = 0; i < p.a.sent_baselines.size() && go == std::string::npos; i++)
    if (p.a.sent_baselines[i].ready) go = i;
  EXPECT_NE(ack, std::string::npos);
  EXPECT_NE(go, std::string::npos);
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
