// Admission scheduler on a fake clock: the automatic delay's bounds,
// evaluation period and hysteresis against a running host session, the
// prediction-cap freeze and adaptive bump, and the remote-miss decisions
// (boot tip, lockstep, cap, cushion, gap-one grace, depth and runway).
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "rnet/rbe_sched_int.h"
#include "rnet_session_util.h"

using namespace sess_test;

namespace {

struct Fixture {
  uint32_t clock = 10000;
  int32_t delay = 5, prediction = 8, slot = 0;
  bool lockstep = false, episode = false;
  RNetSession* session = nullptr;
  Player player;
  Raw guest;

  static uint32_t now(void* u) { return static_cast<Fixture*>(u)->clock; }
  static int lockstep_cb(void* u) { return static_cast<Fixture*>(u)->lockstep; }
  static int episode_cb(void* u) { return static_cast<Fixture*>(u)->episode; }
  static const char* lockstep_tag(void*) { return "fmv_lockstep"; }

  // with_session: a running host session (slot 0) with a raw guest.
  explicit Fixture(bool with_session, uint32_t relayed = 0, int32_t local_slot = 0) {
    clear_sim_env();
    rbe_sched_process_reset_for_test();
    slot = local_slot;
    if (with_session) {
      RNetSessionConfig c = config(2, 0, 5);
      RNetSessionCallbacks cbs = callbacks(&player);
      session = rnet_session_create(&c, &cbs);
      rnet_session_start_lan(session, "127.0.0.1:0", "");
      guest.send(hello(1, 2, 5), addr_of(session));
      guest.send(ready(1), addr_of(session));
      const uint64_t deadline = rnet_os_monotonic_ms() + 2000;
      while (!rnet_session_is_running(session) && rnet_os_monotonic_ms() < deadline) {
        rnet_session_pump(session);
        rnet_session_wait_recv(session, 2);
      }
      EXPECT_TRUE(rnet_session_is_running(session));
    }
    RbeSchedBinding b{};
    b.session_ref = &session;
    b.delay_ref = &delay;
    b.prediction_ref = &prediction;
    b.local_slot_ref = &slot;
    b.relayed = relayed;
    b.user = this;
    b.now_ms = now;
    b.lockstep_no_invent = lockstep_cb;
    b.lockstep_stall_tag = lockstep_tag;
    b.episode_active = episode_cb;
    rbe_sched_bind(&b);
  }
  ~Fixture() {
    rbe_sched_bind(nullptr);
    rnet_session_destroy(session);
  }
  RNetSessionStats stats(uint32_t sim, int32_t lead) const {
    RNetSessionStats st{};
    st.sim_tick = sim;
    st.remote_tip = sim + (uint32_t)lead;
    st.remote_lead = lead;
    return st;
  }
  // One 5 s automatic-delay window of `ticks` ticks at the given lead, with
  // `late` misses that each arrive late_ms after their first miss; then
  // the evaluation. Returns the delay the session was asked for (0: none).
  int window(uint32_t ticks, int32_t lead, uint32_t late, uint32_t late_ms) {
    rnet_session_pump(session);
    session->delay_pending = false;
    for (uint32_t i = 0; i < ticks; i++) {
      sim++;
      RNetSessionStats st = stats(sim, lead);
      rbe_sched_pre_admit(sim, sim, &st);
      uint32_t spent = 0;  // every tick takes 17 ms of clock
      if (i < late) {
        RNetSessionStats miss = stats(sim, 0);
        miss.remote_tip = sim - 1;  // gap 1: the grace wait stalls first
        const char* why = nullptr;
        EXPECT_EQ(rbe_sched_on_remote_miss(1, sim, sim, &miss, 8, &why), 1);
        clock += late_ms;
        spent = late_ms;
        rbe_sched_note_remote_hit();
      }
      clock += 17 - spent;
    }
    clock += 5000;
    sim++;
    RNetSessionStats st = stats(sim, lead);
    rbe_sched_pre_admit(sim, sim, &st);
    return session->delay_pending ? session->pending_delay : 0;
  }
  uint32_t sim = 100;
};

}  // namespace

TEST(RbeSched, WireTickAndDelaySync) {
  Fixture f(true);
  EXPECT_TRUE(rbe_sched_real_delay_enabled());
  EXPECT_EQ(rbe_sched_wire_for_sim(77), 77u);
  f.delay = 9;
  rbe_sched_sync_delay_from_session();
  EXPECT_EQ(f.delay, 5);  // the session's committed delay
  rbe_sched_set_admit_stall(std::string(200, 'x').c_str());
  EXPECT_EQ(std::string(rbe_sched_admit_stall_tag()).size(), 79u);
  rbe_sched_clear_admit_stall();
  EXPECT_STREQ(rbe_sched_admit_stall_tag(), "");
}

TEST(RbeSchedAutoDelay, BoundsAndFirstChange) {
  struct Case {
    const char* why;
    int32_t delay;
    uint32_t relayed;
    int32_t lead;
    uint32_t late, late_ms;
    int asked;
  } cases[] = {
      {"late arrivals of two ticks raise D by 2 at once", 5, 0, 2, 8, 30, 7},
      {"late arrivals within a tick raise D by 1", 5, 0, 2, 8, 10, 6},
      {"never above 16", 15, 0, 2, 8, 30, 16},
      {"no misses and a long lead want less, but never below 5", 5, 0, 6, 0, 0, 0},
      {"relayed: the floor is 6", 5, 1, 2, 0, 0, 6},
      {"few misses (below 21 per mille) change nothing", 8, 0, 2, 2, 30, 0},
      {"fewer than 120 ticks in the window change nothing", 5, 0, 2, 8, 30, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Fixture f(true, c.relayed);
    f.delay = c.delay;
    // The first evaluation happens at once, on an empty window.
    RNetSessionStats st = f.stats(f.sim, c.lead);
    rbe_sched_pre_admit(f.sim, f.sim, &st);
    const uint32_t ticks = c.asked < 0 ? 100 : 200;
    EXPECT_EQ(f.window(ticks, c.lead, c.late, c.late_ms), c.asked < 0 ? 0 : c.asked);
  }
}

TEST(RbeSchedAutoDelay, HysteresisAfterAChange) {
  Fixture f(true);
  RNetSessionStats st = f.stats(f.sim, 2);
  rbe_sched_pre_admit(f.sim, f.sim, &st);
  ASSERT_EQ(f.window(200, 2, 8, 30), 7);  // the first change, at once
  f.delay = 7;
  // Each window is 8.4 s. Wanting more again: asked only once the same
  // target repeats and the change is 30 s old (the fourth window on).
  EXPECT_EQ(f.window(200, 2, 8, 30), 0);
  EXPECT_EQ(f.window(200, 2, 8, 30), 0);
  EXPECT_EQ(f.window(200, 2, 8, 30), 0);
  EXPECT_EQ(f.window(200, 2, 8, 30), 9);
  f.delay = 9;
  // Less needs the same target three evaluations in a row, and again 30 s
  // since the change.
  EXPECT_EQ(f.window(200, 6, 0, 0), 0);
  EXPECT_EQ(f.window(200, 6, 0, 0), 0);
  EXPECT_EQ(f.window(200, 6, 0, 0), 0);
  EXPECT_EQ(f.window(200, 6, 0, 0), 8);
}

TEST(RbeSchedAutoDelay, OnlyTheHostProposes) {
  Fixture f(true, 0, 1);
  RNetSessionStats st = f.stats(f.sim, 2);
  rbe_sched_pre_admit(f.sim, f.sim, &st);
  EXPECT_EQ(f.window(200, 2, 8, 30), 0);
}

TEST(RbeSchedAutoDelay, NoLoweringWithin30sOfAFreeze) {
  Fixture f(true);
  f.delay = 9;
  RNetSessionStats st = f.stats(f.sim, 6);
  rbe_sched_pre_admit(f.sim, f.sim, &st);
  // A prediction-cap freeze: W 9 ticks past the tip with cap 8.
  RNetSessionStats far = f.stats(f.sim, 0);
  far.remote_tip = f.sim;
  const char* why = nullptr;
  EXPECT_EQ(rbe_sched_on_remote_miss(1, f.sim, f.sim + 9, &far, 8, &why), 1);
  EXPECT_STREQ(why, "pcap_freeze");
  rbe_sched_post_admit(0);
  EXPECT_EQ(f.window(200, 6, 0, 0), 0);
  EXPECT_EQ(f.window(200, 6, 0, 0), 0);
  EXPECT_EQ(f.window(200, 6, 0, 0), 0);  // three in a row, but the freeze is recent
  EXPECT_EQ(f.window(200, 6, 0, 0), 8);   // 33.6 s after it
}

TEST(RbeSchedRemoteMiss, Decisions) {
  Fixture f(false);
  const char* why = nullptr;
  auto miss = [&](uint32_t w, uint32_t tip, int32_t lead, uint32_t cap = 8) {
    RNetSessionStats st{};
    st.sim_tick = w;
    st.remote_tip = tip;
    st.remote_lead = lead;
    why = nullptr;
    return rbe_sched_on_remote_miss(1, w, w, &st, cap, &why);
  };
  EXPECT_EQ(rbe_sched_on_remote_miss(1, 0, 0, nullptr, 8, &why), 1);  // no statistics
  {
    SCOPED_TRACE("boot tip: at or below max(D, 2)");
    EXPECT_EQ(miss(50, 5, -45), 1);
    EXPECT_STREQ(why, "boot_tip_wait");
  }
  {
    SCOPED_TRACE("lockstep regime");
    f.lockstep = true;
    EXPECT_EQ(miss(50, 49, -1), 1);
    EXPECT_STREQ(why, "fmv_lockstep");
    f.lockstep = false;
  }
  {
    SCOPED_TRACE("prediction cap: cap ticks beyond the tip is still a candidate");
    EXPECT_EQ(miss(108, 100, -8, 8), 1);
    EXPECT_STRNE(why, "pcap_freeze");
    EXPECT_EQ(miss(109, 100, -9, 8), 1);
    EXPECT_STREQ(why, "pcap_freeze");
    rbe_sched_post_admit(0);
  }
  {
    SCOPED_TRACE("gap one: a short grace, then invention");
    EXPECT_EQ(miss(201, 200, 0), 1);
    EXPECT_STREQ(why, "gap1_grace");
    EXPECT_STREQ(rbe_sched_admit_stall_tag(), "gap1_grace");
    f.clock += 100;
    EXPECT_EQ(miss(201, 200, 0), 0);
    EXPECT_STREQ(why, "GAP1_LEGACY");
    EXPECT_STREQ(rbe_sched_admit_stall_tag(), "");
  }
  {
    SCOPED_TRACE("deeper: the depth wait, the runway grace, then invention");
    EXPECT_EQ(miss(303, 300, -3), 1);
    EXPECT_STREQ(why, "depth_stale_wait");
    f.clock += 40;
    EXPECT_EQ(miss(303, 300, -3), 1);
    EXPECT_STREQ(why, "runway_grace");
    f.clock += 12;
    EXPECT_EQ(miss(303, 300, -3), 0);
    EXPECT_STREQ(why, "RUNWAY_EMPTY");
  }
  {
    SCOPED_TRACE("a hole below the tip stalls with its reason under the wire_hole tag");
    EXPECT_EQ(miss(400, 410, 10), 1);
    EXPECT_STREQ(why, "runway_grace");
    EXPECT_STREQ(rbe_sched_admit_stall_tag(), "wire_hole");
  }
  {
    SCOPED_TRACE("after an episode: no invention until the cushion is rebuilt");
    rbe_sched_note_episode_boundary();
    EXPECT_EQ(miss(501, 500, -1), 1);
    EXPECT_STREQ(why, "cushion_rebuild");
    RNetSessionStats st{};
    st.sim_tick = 502;
    st.remote_tip = 508;
    st.remote_lead = 6;  // within D..D+P
    rbe_sched_pre_admit(502, 502, &st);
    EXPECT_EQ(miss(511, 510, -1), 1);
    EXPECT_STREQ(why, "gap1_grace");
  }
  {
    SCOPED_TRACE("an armed catch-up lets an absurd lead invent");
    rbe_sched_note_episode_boundary();
    EXPECT_EQ(miss(604, 600, 20), 1);
    EXPECT_STREQ(why, "cushion_rebuild");
    rbe_sched_arm_absurd_invent_catchup();
    EXPECT_EQ(miss(605, 600, 20), 1);
    EXPECT_STREQ(why, "depth_stale_wait");
    f.clock += 2600;
    EXPECT_EQ(miss(606, 600, 20), 1);
    EXPECT_STREQ(why, "cushion_rebuild");
  }
}

TEST(RbeSchedRemoteMiss, ThirdFreezeWithinFiveSecondsBumpsTheHostsDelay) {
  Fixture f(true);
  f.delay = 5;
  const char* why = nullptr;
  RNetSessionStats st{};
  st.remote_tip = 100;
  for (int entry = 0; entry < 3; entry++) {
    EXPECT_EQ(rbe_sched_on_remote_miss(1, 120, 120, &st, 8, &why), 1);
    EXPECT_STREQ(why, "pcap_freeze");
    EXPECT_EQ(f.session->delay_pending, entry == 2) << entry;
    rbe_sched_post_admit(0);  // ends the freeze
    f.clock += 1000;
  }
  EXPECT_EQ(f.session->pending_delay, 6);
}

TEST(RbeSched, PacingHoldsAtMostSixMsPerWireTick) {
  Fixture f(false);
  RNetSessionStats st{};
  st.remote_lead = 3;
  st.remote_tip = 50;
  for (uint32_t w = 40; w < 45; w++) {  // a tick estimate of 16 ms
    EXPECT_EQ(rbe_sched_pre_admit(w, w, &st), 0);
    f.clock += 16;
  }
  for (int i = 0; i < 5; i++) rbe_sched_note_mispredict(10);  // debt up to the cap
  // A new wire tick pays at most 6 ms: held now, released 6 ms later.
  EXPECT_EQ(rbe_sched_pre_admit(45, 45, &st), 1);
  EXPECT_STREQ(rbe_sched_admit_stall_tag(), "timesync_pace");
  f.clock += 5;
  EXPECT_EQ(rbe_sched_pre_admit(45, 45, &st), 1);
  f.clock += 1;
  EXPECT_EQ(rbe_sched_pre_admit(45, 45, &st), 0);
}
