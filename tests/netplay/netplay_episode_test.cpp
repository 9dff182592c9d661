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
