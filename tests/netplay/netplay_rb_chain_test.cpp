// Ownership chains between two controllers over two toy machines: the
// decision after a matching verify (frontier distance, video, hops,
// suppression, the episodes that never chain), chains run end to end with
// slot 0 opening every chain episode, a refused chain opening, the
// skip-snap load, and the replay's own extension toward the frontier.
#include <cstdlib>
#include <set>
#include <string>

#include "netplay_test_support.h"
#include "rb_pair_harness.h"

using namespace np_test;
using namespace rb_pair;

namespace {

class RbChainTest : public NetplayTest {
 protected:
  void TearDown() override {
    np_rb_use(nullptr);
    NetplayTest::TearDown();
  }
};

// The episodes a side opened: the epochs of its begins.
std::set<uint32_t> opened(const Side& s) {
  std::set<uint32_t> epochs;
  for (const SyncMsg& m : s.sent_syncs)
    if (m.kind == kRbSyncBegin) epochs.insert(m.epoch);
  return epochs;
}
const SyncMsg* first_begin(const Side& s) {
  for (const SyncMsg& m : s.sent_syncs)
    if (m.kind == kRbSyncBegin) return &m;
  return nullptr;
}
size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

TEST_F(RbChainTest, the_step_after_a_matching_verify_follows_frontier_distance_video_hops_and_suppression) {
  constexpr uint32_t kTip = 200;
  struct Row {
    const char* name;
    int32_t delay;
    bool video;
    const char* env_name;  // one setting (null: defaults)
    const char* env_value;
    uint32_t hops;
    int32_t origin_back;  // the chain's origin this many ticks before the tip (-1: none)
    int32_t exit_ticks;   // a live exit this many ticks and ms before (-1: none)
    int64_t exit_ms;
    bool light, heal;
    uint32_t lead;  // the confirmed frontier past the tip
    RbChainStep want;
  };
  using S = RbChainStep;
  const Row rows[] = {
      {"D5: at the tip, hold", 5, false, nullptr, nullptr, 0, -1, -1, 0, false, false, 0, S::final_hold},
      {"D5: 6 ahead, live", 5, false, nullptr, nullptr, 0, -1, -1, 0, false, false, 6, S::final_live},
      {"D5: 7 ahead, chain", 5, false, nullptr, nullptr, 0, -1, -1, 0, false, false, 7, S::next_span},
      {"D10: 9 ahead, live", 10, false, nullptr, nullptr, 0, -1, -1, 0, false, false, 9, S::final_live},
      {"D10: 10 ahead, chain", 10, false, nullptr, nullptr, 0, -1, -1, 0, false, false, 10, S::next_span},
      {"MIN_AHEAD 12", 5, false, "PSX_RB_CHAIN_MIN_AHEAD", "12", 0, -1, -1, 0, false, false, 12, S::final_live},
      {"MIN_AHEAD 65 is out of range", 5, false, "PSX_RB_CHAIN_MIN_AHEAD", "65", 0, -1, -1, 0, false, false, 7,
       S::next_span},
      {"second hop", 5, false, nullptr, nullptr, 1, 24, -1, 0, false, false, 30, S::next_span},
      {"two hops spent", 5, false, nullptr, nullptr, 2, 30, -1, 0, false, false, 30, S::budget},
      {"47 ticks from the origin", 5, false, nullptr, nullptr, 1, 47, -1, 0, false, false, 30, S::next_span},
      {"48 ticks from the origin", 5, false, nullptr, nullptr, 1, 48, -1, 0, false, false, 30, S::budget},
      {"video: the first hop", 5, true, nullptr, nullptr, 0, -1, -1, 0, false, false, 30, S::next_span},
      {"video: no second hop", 5, true, nullptr, nullptr, 1, 2, -1, 0, false, false, 30, S::budget},
      {"video, MAX_HOPS 0: 7 ticks", 5, true, "PSX_RB_CHAIN_MAX_HOPS", "0", 1, 7, -1, 0, false, false, 30,
       S::next_span},
      {"video, MAX_HOPS 0: 8 ticks", 5, true, "PSX_RB_CHAIN_MAX_HOPS", "0", 1, 8, -1, 0, false, false, 30, S::budget},
      {"MAX_HOPS 0 lifts the hop limit", 5, false, "PSX_RB_CHAIN_MAX_HOPS", "0", 9, 40, -1, 0, false, false, 30,
       S::next_span},
      {"live exit 47 ticks, 900 ms ago", 5, false, nullptr, nullptr, 0, -1, 47, 900, false, false, 30, S::suppressed},
      {"live exit 48 ticks, 799 ms ago", 5, false, nullptr, nullptr, 0, -1, 48, 799, false, false, 30, S::suppressed},
      {"live exit 48 ticks, 800 ms ago", 5, false, nullptr, nullptr, 0, -1, 48, 800, false, false, 30, S::next_span},
      {"SUPPRESS_TICKS 0: time only", 5, false, "PSX_RB_CHAIN_SUPPRESS_TICKS", "0", 0, -1, 1, 800, false, false, 30,
       S::next_span},
      {"SUPPRESS_MS 0: ticks only", 5, false, "PSX_RB_CHAIN_SUPPRESS_MS", "0", 0, -1, 47, 0, false, false, 30,
       S::suppressed},
      {"peer-ahead light", 5, false, nullptr, nullptr, 0, -1, -1, 0, true, false, 50, S::peer_ahead_light},
      {"heal keyframe", 5, false, nullptr, nullptr, 0, -1, -1, 0, false, true, 50, S::heal_keyframe},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    env().clear();
    if (r.env_name) env()[r.env_name] = r.env_value;
    Pair p;
    p.a.delay = r.delay;
    p.a.media = r.video;
    Pair::use(p.a);
    RbController& c = p.a.controller;
    c.chain.hops = r.hops;
    c.chain.origin_tip = r.origin_back < 0 ? 0 : kTip - (uint32_t)r.origin_back;
    c.ep.peer_ahead_light = r.light ? 1 : 0;
    c.fmv.heal_kf = r.heal ? 1 : 0;
    if (r.exit_ticks >= 0) {
      clock_ms() -= r.exit_ms;
      captured([&] { np_rb_ownership_exit_to_live(kTip - (uint32_t)r.exit_ticks, kTip, "earlier chain", 1); });
      clock_ms() += r.exit_ms;
    }
    EXPECT_EQ(np_rb_chain_decide(kTip, kTip + r.lead, np_rb_chain_limits()), r.want);
    if (r.want == S::next_span) {  // a suppression that ran out is gone
      EXPECT_EQ(c.chain.suppress_until_tip, 0u);
      EXPECT_EQ(c.chain.suppress_until_ms, 0);
    }
    np_rb_use(nullptr);
  }
}

// The first episode verifies with the confirmed frontier 80 ticks past its
// tip: the chain replays 24 ticks per hop, two hops, then ends live and
// suppresses the next chain. Whoever opened the first episode, only slot 0
// opens chain episodes.
TEST_F(RbChainTest, a_far_frontier_chains_two_episodes_opened_by_slot_0_then_ends_live) {
  for (const bool guest_first : {false, true}) {
    SCOPED_TRACE(guest_first ? "guest opens the first episode" : "host opens the first episode");
    Pair p;
    p.run_to(40);
    p.confirm_through(120);
    std::string out = captured([&] {
      ASSERT_EQ(guest_first ? p.begin(p.b, 40, 0) : p.begin(p.a, 40, 1), 1);
      ASSERT_TRUE(p.run_until([&] { return p.idle() && p.a.controller.episode_count >= 3 &&
                                           p.b.controller.episode_count >= 3; }));
    });
    EXPECT_EQ(count(out, "(Replay owns catch-up — no TipHold"), 2u) << out;
    EXPECT_EQ(count(out, "— wait FOLLOW (slot 1"), 2u) << out;
    EXPECT_EQ(count(out, "tarvel: rb ownership chain BUDGET"), 2u) << out;  // both sides, at the third tip
    EXPECT_EQ(opened(p.b).size(), guest_first ? 1u : 0u);
    EXPECT_EQ(opened(p.a).size(), guest_first ? 2u : 3u);
    EXPECT_EQ(p.a.controller.episode_count, 3u);
    EXPECT_EQ(p.b.controller.episode_count, 3u);
    // The chain's spans: 24 ticks each from the first tip, loaded there.
    const SyncMsg* first = first_begin(guest_first ? p.b : p.a);
    ASSERT_NE(first, nullptr);
    const uint32_t tip0 = first->c;
    EXPECT_NE(out.find("rb begin SPAN CAP mismatch=" + std::to_string(tip0 + 1) + " load=" + std::to_string(tip0) +
                       " target 120→" + std::to_string(tip0 + 24) + " (max_span=24) ownership-chain"),
              std::string::npos)
        << out;
    const uint32_t tip2 = tip0 + 48;
    EXPECT_EQ(p.a.controller.agreed.through, tip2);
    EXPECT_EQ(p.b.controller.agreed.through, tip2);
    for (const Side* s : {&p.a, &p.b}) {
      EXPECT_EQ(s->controller.chain.hops, 0u);
      EXPECT_EQ(s->controller.chain.origin_tip, 0u);
      EXPECT_EQ(s->controller.chain.suppress_until_tip, tip2 + 48);
      EXPECT_EQ(s->controller.chain.opening, 0);
    }
    EXPECT_TRUE(p.machines_equal());
    EXPECT_GT(p.a.sim, tip2);
  }
}

// A chain opening the host refuses (video started during the replay while
// media keyframes are off) leaves the committed tip live on both sides: the
// guest waits for a begin that never comes and plays on from the tip.
TEST_F(RbChainTest, a_refused_chain_opening_leaves_both_sides_live_from_the_tip) {
  env()["PSX_NET_FMV_MEDIA_KF"] = "0";
  Pair p;
  p.run_to(40);
  p.confirm_through(120);
  std::string out = captured([&] {
    ASSERT_EQ(p.begin(p.a, 40, 1), 1);
    ASSERT_TRUE(p.run_until([&] { return p.phase(p.a) == RNET_RB_PHASE_REPLAY; }));
    p.a.media = true;
    ASSERT_TRUE(p.run_until([&] { return p.a.controller.episode_count >= 1 && p.b.controller.episode_count >= 1; }));
  });
  const uint32_t tip = p.a.controller.agreed.through;
  EXPECT_NE(out.find("tarvel: rb begin REFUSED mismatch=" + std::to_string(tip + 1) + " — FMV media-range"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("tarvel: rb ownership chain FAILED tip=" + std::to_string(tip) + " frontier=120 — tip-hold"),
            std::string::npos);
  EXPECT_NE(out.find("— wait FOLLOW (slot 1"), std::string::npos);
  EXPECT_EQ(opened(p.a).size(), 1u);
  EXPECT_EQ(p.b.controller.agreed.through, tip);
  EXPECT_EQ(p.a.controller.chain.hops, 0u);
  EXPECT_EQ(p.a.controller.chain.origin_tip, 0u);
  EXPECT_EQ(p.a.controller.ep.catchup_cap, 0u);
  p.a.media = false;
  p.run(20);
  EXPECT_TRUE(p.idle());
  EXPECT_EQ(p.a.controller.episode_count, 1u);
  EXPECT_EQ(p.b.controller.episode_count, 1u);
  EXPECT_TRUE(p.machines_equal());
  EXPECT_GT(p.a.sim, tip + 20);
}

// A chain episode's load at the agreed tip comes from the pin when it holds
// the tip, else from the ring; a skip-snap flag for another tick is dropped.
TEST_F(RbChainTest, the_skip_snap_load_restores_the_pin_at_the_agreed_tip) {
  struct Case {
    const char* name;
    uint32_t agreed, pin_tick;
    bool from_pin, via_skip_snap;
  };
  for (const Case k : {Case{"pin at the agreed tip", 32, 32, true, true},
                       Case{"no pin there: the ring", 32, 16, false, true},
                       Case{"agreed elsewhere: an ordinary load", 24, 32, false, false}}) {
    SCOPED_TRACE(k.name);
    Pair p;
    p.run_to(40);
    Pair::use(p.a);
    RbController& c = p.a.controller;
    ASSERT_TRUE(rbe_snap_ring_has(c.snaps, 32));
    ToyImage* pin = static_cast<ToyImage*>(std::malloc(sizeof(ToyImage)));
    std::memset(pin->state, 0x5A, sizeof pin->state);
    pin->cpu = p.a.cpu;
    pin->cpu.pc = 0x80012340u;
    std::free(c.pin_data);
    c.pin_data = reinterpret_cast<uint8_t*>(pin);
    c.pin_size = sizeof(ToyImage);
    c.pin_valid = 1;
    c.pin_tick = k.pin_tick;
    c.agreed.valid = 1;
    c.agreed.through = k.agreed;
    c.chain.skip_snap = 1;
    c.load_valid = 1;
    c.load_tick = 32;
    const std::string out = captured([&] { try_apply_pending_load(&p.a.cpu); });
    EXPECT_EQ(c.chain.skip_snap, 0);
    EXPECT_EQ(c.load_valid, 0);
    EXPECT_EQ(c.resume_valid, 1);
    EXPECT_EQ(c.snap_applied, 1);
    EXPECT_EQ(c.ep_load_tick, 32u);
    EXPECT_EQ(p.a.state[0] == 0x5A && p.a.state[63] == 0x5A, k.from_pin);
    EXPECT_EQ(out.find("tarvel: rb ownership continue skip-snap load=32 pc=0x80012340 (pin restore; sim=33;") !=
                  std::string::npos,
              k.via_skip_snap)
        << out;
    if (k.via_skip_snap) {
      EXPECT_EQ(p.a.sim, 33u);
    }
    np_rb_use(nullptr);
  }
}

// A replay whose catch-up cap was cleared (a re-replay from a tip hold)
// asks the tip extension for the frontier, at most 24 ticks from the seal
// base; with the opening's cap it stays at its target.
TEST_F(RbChainTest, a_replay_without_its_catch_up_cap_extends_toward_the_frontier) {
  for (const bool capped : {true, false}) {
    SCOPED_TRACE(capped ? "capped" : "cap cleared");
    Pair p;
    p.run_to(40);
    p.confirm_through(100);
    uint32_t target = 0;
    std::string out = captured([&] {
      ASSERT_EQ(p.begin(p.a, 40, 1), 1);
      ASSERT_TRUE(p.run_until([&] { return p.phase(p.a) == RNET_RB_PHASE_REPLAY; }));
      target = rnet_rb_get_target_tick(p.a.controller.rb);
      if (!capped) p.a.controller.ep.catchup_cap = 0;
      p.run(1);
    });
    Pair::use(p.a);
    const uint32_t base = rnet_rb_get_seal_base_tick(p.a.controller.rb);
    const uint32_t after = rnet_rb_get_target_tick(p.a.controller.rb);
    np_rb_use(nullptr);
    const std::string line = "target " + std::to_string(target) + "→" + std::to_string(base + 23) + " frontier=100";
    EXPECT_EQ(out.find("tarvel: rb ownership extend sim=") != std::string::npos, !capped) << out;
    if (!capped) {
      EXPECT_NE(out.find(line), std::string::npos) << out;
      EXPECT_EQ(after, base + 23);  // the tip extension took the raise
    } else {
      EXPECT_EQ(after, target);
    }
  }
}

// Only the initiator's own extension reaches the peer (its begin raises the
// follower's target). A follower whose replay may extend on its own (its
// catch-up cap cleared) keeps the initiator's target, so both sides verify
// one tip and commit it.
TEST_F(RbChainTest, a_followers_replay_keeps_the_initiators_target) {
  Pair p;
  p.run_to(40);
  p.confirm_through(100);
  uint32_t a_target = 0, b_ahead = 0;  // B's target past A's, the most seen
  std::string out = captured([&] {
    ASSERT_EQ(p.begin(p.a, 40, 1), 1);
    ASSERT_TRUE(p.run_until([&] { return p.phase(p.b) == RNET_RB_PHASE_REPLAY; }));
    p.b.controller.ep.catchup_cap = 0;
    ASSERT_TRUE(p.run_until([&] {
      if (p.phase(p.a) != RNET_RB_PHASE_LIVE) a_target = rnet_rb_get_target_tick(p.a.controller.rb);
      if (p.phase(p.b) != RNET_RB_PHASE_LIVE) {
        const uint32_t b = rnet_rb_get_target_tick(p.b.controller.rb);
        if (b > a_target && b - a_target > b_ahead) b_ahead = b - a_target;
      }
      return p.idle();
    }));
  });
  EXPECT_EQ(out.find("tarvel: rb ownership extend sim="), std::string::npos) << out;
  EXPECT_EQ(b_ahead, 0u) << out;
  EXPECT_EQ(out.find("diverge"), std::string::npos) << out;
  EXPECT_GE(p.a.controller.episode_count, 1u) << out;  // the first, and the chain's steps after it
  EXPECT_EQ(p.b.controller.episode_count, p.a.controller.episode_count) << out;
  p.run_to(110);
  EXPECT_TRUE(p.machines_equal());
}

// A peer POST stored for the target the replay has since raised is not
// compared with this side's POST for the raised one: the peer's POST for it
// is waited for, and the episode verifies there.
TEST_F(RbChainTest, a_peer_post_for_a_target_raised_since_is_not_compared) {
  Pair p;
  p.run_to(40);
  p.confirm_through(100);
  std::string out = captured([&] {
    ASSERT_EQ(p.begin(p.a, 40, 1), 1);
    ASSERT_TRUE(p.run_until([&] { return p.phase(p.a) == RNET_RB_PHASE_REPLAY; }));
    Pair::use(p.a);
    const uint32_t epoch = rnet_rb_get_epoch_id(p.a.controller.rb);
    const uint32_t target = rnet_rb_get_target_tick(p.a.controller.rb);
    np_rb_use(nullptr);
    p.a.posts.push(PostMsg{epoch, target, 0xBAD0BAD0u, 0});  // a POST for the target as it is now
    p.a.controller.ep.catchup_cap = 0;                         // and then the replay raises it
    ASSERT_TRUE(p.run_until([&] { return p.idle(); }));
  });
  EXPECT_NE(out.find("tarvel: rb ownership extend sim="), std::string::npos) << out;
  EXPECT_NE(out.find("tarvel: rb post ignore stale tip="), std::string::npos) << out;
  EXPECT_EQ(out.find("diverge"), std::string::npos) << out;
  EXPECT_GE(p.a.controller.episode_count, 1u) << out;  // the first, and the chain's steps after it
  EXPECT_EQ(p.b.controller.episode_count, p.a.controller.episode_count) << out;
  p.run_to(110);
  EXPECT_TRUE(p.machines_equal());
}

}  // namespace
