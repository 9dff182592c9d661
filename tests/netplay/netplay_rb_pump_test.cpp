// The rollback wire pump between two controllers over two toy machines: the
// follow NACK's branches (peer ahead, deep keep-live, realign past a
// remote-input hole), peer aborts and commits as they arrive on the wire,
// the RESOLVED heartbeat, and hostile values.
#include <array>
#include <cstring>
#include <map>
#include <string>

#include "netplay_test_support.h"
#include "rb_pair_harness.h"

using namespace np_test;
using namespace rb_pair;

namespace {

class RbPump : public NetplayTest {
 protected:
  void TearDown() override {
    np_rb_use(nullptr);
    NetplayTest::TearDown();
  }
};

const SyncMsg* last_of(const Side& s, uint8_t kind) {
  const SyncMsg* m = nullptr;
  for (const SyncMsg& x : s.sent_syncs)
    if (x.kind == kind) m = &x;
  return m;
}
uint32_t count_of(const Side& s, uint8_t kind) {
  uint32_t n = 0;
  for (const SyncMsg& x : s.sent_syncs) n += x.kind == kind ? 1 : 0;
  return n;
}

// A opens its own episode at mismatch that B never hears of; the test then
// plays B's answers into A's queue by hand.
struct OwnEpisode {
  Pair p;
  uint32_t epoch = 0, load = 0;
  explicit OwnEpisode(uint32_t live = 60, uint32_t mismatch = 58) {
    p.run_to(live);
    p.a.drop_all = true;  // B hears nothing of A's episode
    EXPECT_EQ(p.begin(p.a, mismatch, 1), 1);
    const SyncMsg* b = last_of(p.a, kRbSyncBegin);
    EXPECT_NE(b, nullptr);
    if (b) epoch = b->epoch, load = b->b;
  }
  void nack(uint32_t frontier, uint32_t e = UINT32_MAX) {
    p.a.syncs.push(SyncMsg{e == UINT32_MAX ? epoch : e, 58, load, frontier, 1, kRbSyncNack, 0});
    Pair::step(p.a);
  }
};

TEST_F(RbPump, a_nack_from_a_peer_agreed_past_the_load_reopens_a_light_episode_at_its_frontier) {
  struct Case {
    int32_t players;
    int32_t reopened_slot;
  };
  for (const Case k : {Case{2, 1}, Case{1, 0}}) {
    SCOPED_TRACE(k.players);
    OwnEpisode o;
    Pair& p = o.p;
    p.a.players = k.players;  // the binding reads it through its pointer
    const uint32_t frontier = o.load + 8;
    ASSERT_TRUE(rbe_snap_ring_has(p.a.controller.snaps, frontier)) << frontier;
    const size_t sent = p.a.sent_syncs.size();
    const std::string out = captured([&] { o.nack(frontier); });
    EXPECT_NE(out.find("tarvel: rb peer NACK floor=" + std::to_string(o.load)), std::string::npos) << out;
    EXPECT_NE(out.find("peer follow NACK load=" + std::to_string(o.load) + " (peer tip=" + std::to_string(frontier) +
                       " ahead)"),
              std::string::npos);
    EXPECT_NE(out.find("tarvel: rb peer-ahead light reopen mismatch="), std::string::npos);
    // The abort went out as class 1 without a realign tick, then the new
    // begin: loaded at the frontier, at most 4 ticks deep, for the peer's seat.
    const SyncMsg* abort = last_of(p.a, kRbSyncAbort);
    ASSERT_NE(abort, nullptr);
    EXPECT_EQ(abort->a, 1u);
    EXPECT_EQ(abort->b, 0u);
    const SyncMsg* reopen = last_of(p.a, kRbSyncBegin);
    ASSERT_NE(reopen, nullptr);
    ASSERT_GT(p.a.sent_syncs.size(), sent);
    EXPECT_NE(reopen->epoch, o.epoch);
    EXPECT_EQ(reopen->b, frontier);
    EXPECT_LE(reopen->c, frontier + 4);
    EXPECT_EQ(reopen->slot, (uint8_t)k.reopened_slot);
    EXPECT_EQ(p.a.controller.ep.nack_floor, o.load);
    EXPECT_EQ(p.a.controller.agreed.peer_resolved, frontier);
    EXPECT_TRUE(p.a.controller.agreed.valid);
    EXPECT_GE(p.a.controller.agreed.through, frontier);
    EXPECT_EQ(p.a.controller.ep.peer_ahead_light, 1);
    EXPECT_EQ(p.a.controller.abort.cooldown_until, 0u);
    // The light episode runs to its commit once the wire carries it and goes
    // live: no chain follows it.
    p.a.drop_all = false;
    if (k.players == 2) {
      const std::string rest = captured([&] { ASSERT_TRUE(p.run_until([&] { return p.idle(); })); });
      EXPECT_NE(rest.find("tarvel: rb peer-ahead light tip="), std::string::npos) << rest;
      EXPECT_EQ(rest.find("(Replay owns catch-up"), std::string::npos);
      EXPECT_EQ(p.a.controller.episode_count, 1u);
      EXPECT_TRUE(p.machines_equal());
    }
  }
}

TEST_F(RbPump, a_nack_far_behind_live_with_the_snapshot_never_applied_keeps_live_and_lowers_the_watermarks) {
  OwnEpisode o;
  Pair& p = o.p;
  const int loads = p.a.loads;
  const uint32_t sim = p.a.sim;
  const std::string out = captured([&] { o.nack(16); });
  EXPECT_NE(out.find("tarvel: rb NACK keep-live deep frontier=16 soft_agreed="), std::string::npos) << out;
  EXPECT_EQ(p.phase(p.a), 0u);
  EXPECT_FALSE(p.a.controller.load_valid);
  EXPECT_EQ(p.a.loads, loads);
  EXPECT_GE(p.a.sim, sim);
  EXPECT_EQ(p.a.controller.agreed.peer_resolved, 16u);
  EXPECT_EQ(p.a.controller.agreed.past_frontier_sticky, 1);
  EXPECT_LT(p.a.controller.agreed.through, o.load);
  const SyncMsg* abort = last_of(p.a, kRbSyncAbort);
  ASSERT_NE(abort, nullptr);
  EXPECT_EQ(abort->a, 1u);
  EXPECT_EQ(abort->b, 0u);
  EXPECT_EQ(p.a.controller.abort.cooldown_until, 0u);
}

TEST_F(RbPump, after_the_snapshot_was_applied_a_nack_realigns_at_the_demote_tick_or_past_a_remote_input_hole) {
  struct Case {
    uint32_t hole_lo, hole_hi;  // ticks whose remote input A lacks (0: none)
    const char* line;
  };
  for (const Case k : {Case{0, 0, nullptr}, Case{34, 36, "tarvel: rb wire hole 34..36 after demote=32"}}) {
    SCOPED_TRACE(k.hole_lo);
    OwnEpisode o;
    Pair& p = o.p;
    ASSERT_TRUE(p.run_until([&] { return p.a.controller.snap_applied != 0; }, 50));
    const uint32_t load = o.load;
    ASSERT_GT(load, 40u);
    for (uint32_t t = k.hole_lo; k.hole_lo && t <= k.hole_hi; t++) p.a.history.frames[1][t % RBE_IH_TICKS].predicted = 1;
    // The peer's frontier 40 has no snapshot: the demote tick moves down to 32.
    const std::string out = captured([&] { o.nack(40); });
    const uint32_t want = k.hole_lo ? 48 : 32;
    if (k.line) {
      EXPECT_NE(out.find(k.line), std::string::npos) << out;
    }
    EXPECT_NE(out.find("tarvel: rb NACK realign (snap was applied) demote=32 realign=" + std::to_string(want)),
              std::string::npos)
        << out;
    const SyncMsg* abort = last_of(p.a, kRbSyncAbort);
    ASSERT_NE(abort, nullptr);
    EXPECT_EQ(abort->a, 0u);
    EXPECT_EQ(abort->b, want);
    EXPECT_EQ(p.a.controller.abort.cooldown_until, 0u);
    EXPECT_EQ(p.a.loads, 2);  // the episode's load and the realign
    EXPECT_EQ(p.a.sim, want + 1);
  }
}

TEST_F(RbPump, a_peer_abort_arriving_three_times_aborts_once_and_class_2_leaves_the_streak_at_2) {
  OwnEpisode o;
  Pair& p = o.p;
  for (int i = 0; i < 3; i++) p.a.syncs.push(SyncMsg{o.epoch, 2, 0, 0, 0, kRbSyncAbort, 0});
  const std::string out = captured([&] { Pair::step(p.a); });
  size_t aborts = 0;
  for (size_t at = out.find("rb episode ABORT — peer abort"); at != std::string::npos;
       at = out.find("rb episode ABORT — peer abort", at + 1))
    aborts++;
  EXPECT_EQ(aborts, 1u) << out;
  size_t cooldowns = 0;
  for (size_t at = out.find("rb rewind cooldown until"); at != std::string::npos;
       at = out.find("rb rewind cooldown until", at + 1))
    cooldowns++;
  EXPECT_EQ(cooldowns, 1u);
  EXPECT_GE(p.a.controller.abort.mismatch_streak, 2u);
  EXPECT_EQ(count_of(p.a, kRbSyncAbort), 0u);  // no echo
  EXPECT_EQ(p.phase(p.a), 0u);
}

TEST_F(RbPump, peer_commits_only_raise_and_hostile_values_stay_bounded) {
  OwnEpisode o;
  Pair& p = o.p;
  // A commit for tick 0 is nothing.
  p.a.syncs.push(SyncMsg{77, 0, 0, 0, 0, kRbSyncCommit, 0});
  Pair::step(p.a);
  EXPECT_EQ(p.a.controller.ep.peer_commit_epoch, -1);
  // Duplicates and a lower tick of the same epoch change nothing.
  for (uint32_t t : {30u, 30u, 30u, 20u}) p.a.syncs.push(SyncMsg{77, 0, t, 0, 0, kRbSyncCommit, 0});
  Pair::step(p.a);
  EXPECT_EQ(p.a.controller.ep.peer_commit_epoch, 77);
  EXPECT_EQ(p.a.controller.ep.peer_commit_tick, 30u);
  EXPECT_GE(p.a.controller.agreed.peer_resolved, 30u);
  // A NACK of an epoch that is not open is ignored.
  const uint32_t phase = p.phase(p.a);
  o.nack(o.load + 8, o.epoch + 8);
  EXPECT_EQ(p.phase(p.a), phase);
  EXPECT_EQ(count_of(p.a, kRbSyncAbort), 0u);
  // A frontier of all ones agrees no further than this side's own sim tick.
  const uint32_t sim = p.a.sim;
  captured([&] { o.nack(0xFFFFFFFFu); });
  EXPECT_LE(p.a.controller.agreed.through, sim + 1);
  EXPECT_LE(p.a.controller.ep.nack_floor, sim);
  // The same NACK again finds no open epoch of its own.
  const size_t sent = p.a.sent_syncs.size();
  captured([&] { o.nack(0xFFFFFFFFu); });
  EXPECT_EQ(count_of(p.a, kRbSyncAbort), 3u);  // the first one's three copies
  EXPECT_LE(p.a.sent_syncs.size(), sent + 1);  // at most a reopened episode's resend
}

TEST_F(RbPump, the_advertised_watermark_is_resent_every_100_ms_while_the_peer_is_below_it) {
  Pair p;
  p.run_to(40);
  p.a.frozen = p.b.frozen = true;
  p.b.drop_resolved = true;  // the peer's own watermark never arrives
  Pair::use(p.a);
  p.a.controller.agreed.peer_resolved = 0;
  np_rb_advertise_agreed(32);
  np_rb_use(nullptr);
  const uint32_t sent = p.a.sent_resolved;
  p.run(350);  // 350 ms
  EXPECT_EQ(p.a.sent_resolved - sent, 9u);  // at 100, 200 and 300 ms, three copies each
  // Once the peer's watermark reaches it, the heartbeat stops.
  p.a.resolved.push(32);
  p.run(1);
  const uint32_t after = p.a.sent_resolved;
  p.run(300);
  EXPECT_EQ(p.a.sent_resolved, after);
}

// A live tick ended as the driver ends it: its frame commit, then the wire
// pump and the tick's snapshot; the sim tick moves on only if that says so.
void live_tick_driver_end(Side& s, std::map<uint32_t, std::array<uint8_t, 64>>& states) {
  Pair::use(s);
  const uint32_t t = s.sim;
  Pair::feed(s);
  publish_hist(t);
  step_machine(s, t);
  Pair::commit(s, t);
  if (psx_netplay_rb_live_frame_end(t, &s.cpu, 0)) s.sim++;
  std::memcpy(states[t].data(), s.state, 64);
  np_rb_use(nullptr);
}

// The peer's abort reaches A in the pump of a live tick's frame end and A
// realigns to a snapshot below it: the ticks after the snapshot run again
// from it exactly as they first ran, the first of them numbered the
// snapshot's tick + 1, and the discarded tick leaves no snapshot behind.
TEST_F(RbPump, a_realign_queued_at_a_live_frame_end_reruns_its_ticks_as_they_first_ran) {
  Pair p;
  p.a.frame_after_resume = true;
  p.run_to(8);
  std::map<uint32_t, std::array<uint8_t, 64>> first, rerun;
  while (p.a.sim < 20) {
    Pair::step(p.b);
    live_tick_driver_end(p.a, first);
  }
  ASSERT_FALSE(p.a.controller.load_valid);
  p.a.syncs.push(SyncMsg{(1u << 3) | 1u, 0, 16, 0, 1, kRbSyncAbort, 0});
  const std::string out = captured([&] { live_tick_driver_end(p.a, first); });
  ASSERT_NE(out.find("tarvel: rb realign queued tick="), std::string::npos) << out;
  const uint32_t load = p.a.controller.load_tick;
  ASSERT_LT(load, 20u);
  EXPECT_EQ(p.a.sim, load + 1) << out;
  Pair::use(p.a);
  EXPECT_EQ(rbe_snap_ring_newest_tick(p.a.controller.snaps), load) << "the discarded tick 20 was saved";
  np_rb_use(nullptr);
  const int loads = p.a.loads;
  for (int i = 0; i < 64 && p.a.sim <= 20; i++) {
    const uint32_t t = p.a.sim;
    const int live = p.a.live_ticks;
    Pair::step(p.a);
    if (p.a.live_ticks != live) std::memcpy(rerun[t].data(), p.a.state, 64);
  }
  EXPECT_EQ(p.a.loads, loads + 1);
  EXPECT_EQ(p.a.unadmitted_frames, 0);
  for (uint32_t t = load + 1; t <= 20; t++) {
    ASSERT_TRUE(rerun.count(t)) << "tick " << t << " was not run again";
    EXPECT_EQ(rerun[t], first[t]) << "tick " << t;
  }
}

}  // namespace

namespace {

// A live realign queued on A, and the peer's episode that A follows before
// the realign's load or resume, and that ends before A's own load: the
// realign's load or the one that replaced it must still bring A's machine
// back to the sim tick the realign set, else A runs on from its live
// state under the realign's tick numbers and the machines part.
TEST_F(RbPump, an_episode_that_took_over_a_queued_realign_and_ends_before_its_load_leaves_the_realign_applied) {
  enum class When { queued, awaiting_resume };
  for (When when : {When::queued, When::awaiting_resume}) {
    SCOPED_TRACE(when == When::queued ? "queued" : "awaiting resume");
    Pair p;
    p.run_to(40);
    Pair::use(p.a);
    np_rb_schedule_live_realign(32, "test realign");
    if (when == When::awaiting_resume) {
      ASSERT_EQ(psx_netplay_rb_try_admit(), 0);  // the load applied, the resume waits for the first tick
      ASSERT_NE(psx_netplay_rb_realign_resume_waits(), 0);
    }
    np_rb_use(nullptr);
    ASSERT_EQ(p.a.sim, 33u);
    const int loads = p.a.loads, resumes = p.a.resumes;
    // B opens an episode and aborts it at once; A takes the begin and the
    // abort in one pump, before its own load.
    ASSERT_EQ(p.begin(p.b, 38, 0), 1);
    Pair::use(p.b);
    np_rb_abort_episode("test abort");
    np_rb_use(nullptr);
    const std::string out = captured([&] { Pair::step(p.a); });
    ASSERT_NE(out.find("tarvel: rb follow epoch="), std::string::npos) << out;
    ASSERT_NE(out.find("tarvel: rb episode ABORT — peer abort epoch="), std::string::npos) << out;
    EXPECT_NE(out.find("tarvel: rb realign tick=32 restored"), std::string::npos) << out;
    EXPECT_GT(p.a.loads, loads) << "the realign's load never came";
    EXPECT_GT(p.a.resumes, resumes) << "the loaded machine never resumed";
    p.run_to(70);
    EXPECT_TRUE(p.machines_equal());
  }
}

// Both sides live past 60 with B's state parted from A's at 59, and B's
// agreed tick set to `agreed` (the ring snapshot of `missing_on_b` dropped
// on B, when given); A then opens at the fork.
struct ForkAt59 {
  Pair p;
  ForkAt59() {
    p.b.perturb_live_at = 59;
    p.run_to(60);
  }
  void agree_on_b(uint32_t agreed, int64_t missing_on_b = -1) {
    Pair::agree_through(p.b, agreed);
    if (missing_on_b >= 0) {
      EXPECT_EQ(rbe_snap_ring_drop_tick(p.b.controller.snaps, (uint32_t)missing_on_b), 1);
    }
  }
  // A's begin, then rounds until an episode committed and both are idle.
  bool repaired(bool nack_first = false) {
    EXPECT_EQ(p.begin(p.a, 59, 1), 1);
    if (nack_first) Pair::step(p.b);  // the NACK is in A's queue before A's admission
    return p.run_until([&] { return p.a.controller.episode_count > 0 && p.idle(); }, 3000);
  }
};

// B's state parts from A's at tick 59, and B's agreed tick P is the
// oldest of its dense snapshots, one A no longer holds (its ring keeps 48
// and the ticks after P). A opens at the fork with load 48; B refuses it
// as behind its agreed tick and NACKs its frontier P, which sets A's NACK
// floor to 48 — with nothing in 49..P to load, every later load of A was refused as at or below the
// floor, and the fork stayed for good. Whether A's load was applied when
// the NACK came (A realigns to 48 alone) or not (A keeps live), the load
// is put to B again and B, having told A its agreed tick, follows it.
TEST_F(RbPump, a_nack_floor_with_no_snapshot_up_to_the_peers_frontier_leaves_the_fork_repairable) {
  for (const bool applied : {true, false}) {
    SCOPED_TRACE(applied ? "load applied before the NACK" : "NACK before the load");
    ForkAt59 f;
    Pair& p = f.p;
    ASSERT_FALSE(p.machines_equal());
    ASSERT_FALSE(rbe_snap_ring_has(p.a.controller.snaps, 49));
    ASSERT_TRUE(rbe_snap_ring_has(p.a.controller.snaps, 48));
    uint32_t agreed = 49;
    while (agreed < 60 && !rbe_snap_ring_has(p.b.controller.snaps, agreed)) agreed++;
    ASSERT_LT(agreed, 60u);
    rbe_snap_ring_drop_tick(p.a.controller.snaps, agreed);
    f.agree_on_b(agreed);
    const std::string P = std::to_string(agreed);
    std::string out = captured([&] { ASSERT_TRUE(f.repaired(!applied)); });
    EXPECT_NE(out.find("tarvel: rb follow REFUSED epoch=8 load=48 — behind agreed tip=" + P), std::string::npos) << out;
    EXPECT_NE(out.find("tarvel: rb peer NACK floor=48 (peer frontier=" + P + " ahead"), std::string::npos) << out;
    EXPECT_NE(out.find(applied ? std::string("tarvel: rb NACK peer-ahead realign load=48 → 48")
                               : "tarvel: rb NACK keep-live peer-ahead load=48 frontier=" + P),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("tarvel: rb choose_load refuse load=48 ≤ peer NACK floor 48"), std::string::npos) << out;
    EXPECT_NE(out.find("behind agreed tip=" + P + " — asked again after the NACK of epoch 8"), std::string::npos) << out;
    EXPECT_EQ(p.a.controller.episode_count, p.b.controller.episode_count);
    EXPECT_EQ(p.a.controller.ep.nack_floor, 0u);
    p.run_to(p.a.sim + 20);
    EXPECT_TRUE(p.machines_equal());
    EXPECT_GE(rbe_hc_resolved_through(&p.a.hc), p.a.sim - 8);
  }
}

// A realign A runs alone while B keeps the ticks both had agreed: A's hash
// check keeps B's digests, so the re-run is compared with them. The same
// re-run agrees again and the watermark passes the realign tick; a re-run
// that differs stops it at the first tick that differs.
TEST_F(RbPump, a_realign_run_alone_is_compared_with_the_digests_the_peer_keeps) {
  for (const bool rerun_differs : {false, true}) {
    SCOPED_TRACE(rerun_differs ? "the re-run differs" : "the re-run is equal");
    Pair p;
    p.run_to(60);
    ASSERT_GE(rbe_hc_resolved_through(&p.a.hc), 58u);
    if (rerun_differs) p.a.perturb_after_loads = 1;
    Pair::use(p.a);
    const std::string out = captured([&] { np_rb_schedule_solo_realign(48, "test solo realign"); });
    np_rb_use(nullptr);
    EXPECT_NE(out.find("tarvel: rb realign evidence clamp tick=48 (snaps_dropped="), std::string::npos) << out;
    EXPECT_NE(out.find("; the peer's digests kept)"), std::string::npos) << out;
    EXPECT_EQ(rbe_hc_resolved_through(&p.a.hc), 48u);
    p.run(40);
    const uint32_t h = rbe_hc_resolved_through(&p.a.hc);
    uint32_t tick = 0, mine = 0, theirs = 0;
    if (rerun_differs) {
      EXPECT_EQ(h, 48u);
      ASSERT_EQ(rbe_hc_peek_mismatch(&p.a.hc, &tick, &mine, &theirs), 1);
      EXPECT_EQ(tick, 49u);
    } else {
      EXPECT_GE(h, 60u);
      EXPECT_TRUE(p.machines_equal());
    }
  }
}

// As above, but B holds no snapshot of 48 either: the load put to B again
// is refused as missing, and A asks once, not at every pump.
TEST_F(RbPump, a_moot_nack_floor_puts_its_load_to_the_peer_once) {
  ForkAt59 f;
  Pair& p = f.p;
  f.agree_on_b(49, 48);
  const std::string out = captured([&] {
    ASSERT_EQ(p.begin(p.a, 59, 1), 1);
    p.run(400);
  });
  EXPECT_NE(out.find("load=48 asked again"), std::string::npos) << out;
  EXPECT_NE(out.find("tarvel: rb follow REFUSED epoch=16 load=48 — snap missing"), std::string::npos) << out;
  // The first begin, its resends, and the one put again with its resends.
  uint32_t epochs = 0;
  uint32_t last = 0;
  for (const SyncMsg& m : p.a.sent_syncs)
    if (m.kind == kRbSyncBegin && m.b == 48 && m.epoch != last) epochs++, last = m.epoch;
  EXPECT_EQ(epochs, 2u);
}

// A realign below the pin (the tip a verify pinned, say): the pin holds
// the line being left, so it goes with the snapshots past the realign
// tick, and the re-run's own snapshot of that tick is in the ring again.
TEST_F(RbPump, a_realign_below_the_pin_drops_it_and_the_rerun_saves_that_tick_again) {
  Pair p;
  p.run_to(40);
  Pair::use(p.a);
  ASSERT_TRUE(rbe_snap_ring_has(p.a.controller.snaps, 32));
  np_rb_pin_baseline_from_ring(32);
  ASSERT_TRUE(p.a.controller.pin_valid);
  captured([&] { np_rb_schedule_live_realign(16, "test realign below the pin"); });
  np_rb_use(nullptr);
  EXPECT_FALSE(p.a.controller.pin_valid);
  captured([&] { p.run_to(44); });
  EXPECT_TRUE(rbe_snap_ring_has(p.a.controller.snaps, 32));
  EXPECT_TRUE(p.machines_equal());
}

// The dense window holds ticks past a realign's tick, some twice (a tip
// hold saves the ticks it runs again): the realign drops their snapshots,
// and the window's entries go with them, so evicting them later does not
// drop the re-run's own snapshots of those ticks.
TEST_F(RbPump, a_realign_clears_the_dense_window_past_its_tick_so_the_reruns_snapshots_stay) {
  Pair p;
  p.run_to(40);
  Pair::use(p.a);
  for (uint32_t t : {36u, 37u, 38u}) tip_dense_push(t);  // as a tip hold's saves of ticks run again
  captured([&] { np_rb_schedule_live_realign(32, "test realign"); });
  np_rb_use(nullptr);
  captured([&] { p.run_until([&] { return p.a.sim > 41; }); });
  for (uint32_t t = 34; t <= 41; t++) EXPECT_TRUE(rbe_snap_ring_has(p.a.controller.snaps, t)) << t;
  EXPECT_TRUE(p.machines_equal());
}

// B's agreed tick is 48 but B holds no snapshot of it (a tick whose dense
// snapshot left the ring): B refuses A's load 48 as missing and NACKs its
// frontier 48, which sets A's floor to 48 with the frontier on it. B took
// no load below its agreed tick and no initiator could load there; now A
// puts the newest snapshot below the floor to B, and B, which cannot load
// its own agreed tick, follows it.
TEST_F(RbPump, a_peer_without_a_snapshot_of_its_agreed_tick_follows_a_load_below_it) {
  ForkAt59 f;
  Pair& p = f.p;
  f.agree_on_b(48, 48);
  std::string out = captured([&] { ASSERT_TRUE(f.repaired()); });
  EXPECT_NE(out.find("tarvel: rb follow REFUSED epoch=8 load=48 — snap missing"), std::string::npos) << out;
  EXPECT_NE(out.find("tarvel: rb peer NACK floor=48 (peer frontier=48 ahead"), std::string::npos) << out;
  EXPECT_NE(out.find("tarvel: rb choose_load NACK floor 48 moot — the peer refused its own agreed tick; load=32"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("tarvel: rb follow load=32 behind agreed tip=48 — no snapshot of the agreed tick here"),
            std::string::npos)
      << out;
  EXPECT_EQ(p.a.controller.episode_count, p.b.controller.episode_count);
  p.run_to(p.a.sim + 20);
  EXPECT_TRUE(p.machines_equal());
}

}  // namespace
