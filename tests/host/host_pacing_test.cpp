// Frame pacing: the coarse-sleep helper, the sleep cap, the display-cadence
// rule on 50/60/75/144 Hz panels for NTSC and PAL guests, the vsync
// ownership rule, and the pacer on a scripted clock (restart after a long
// stall, absorbed overrun, coarse sleeps then a spin to the deadline).
#include <gtest/gtest.h>

#include <vector>

#include "host/host_video_internal.h"

namespace {

using namespace vor_host;

constexpr uint64_t kFreq = 1000000;  // a microsecond counter

TEST(HostPacing, coarse_sleep_leaves_a_millisecond_of_margin_and_none_under_2_ms) {
  struct Case {
    uint64_t now, deadline, freq, cap;
    uint32_t ms;
  } cases[] = {
      {0, 1999, kFreq, 100000, 0},      // under 2 ms: spin only
      {0, 2000, kFreq, 100000, 1},      // exactly 2 ms
      {0, 16683, kFreq, 100000, 15},    // a whole NTSC frame
      {0, 500000, kFreq, 16683, 15},    // capped at one period
      {5000, 5000, kFreq, 100000, 0},   // at the deadline
      {6000, 5000, kFreq, 100000, 0},   // late
      {0, 16683, 0, 100000, 0},         // no counter frequency
  };
  for (const Case& c : cases)
    EXPECT_EQ(frame_pacing_sleep_ms(c.now, c.deadline, c.freq, c.cap), c.ms) << c.deadline << " cap " << c.cap;
}

TEST(HostPacing, sleep_requests_are_capped_at_a_million_milliseconds) {
  EXPECT_EQ(psx_host_sleep_ms_clamped(5000000), 1000000u);
  EXPECT_EQ(psx_host_sleep_ms_clamped(16), 16u);
  psx_host_sleep_ms(0);  // returns at once
  psx_host_sleep_micros(0);
}

TEST(HostPacing, cadence_paces_to_the_panel_only_within_2_percent_of_the_guest_rate) {
  struct Case {
    double guest_period, panel_hz;
    bool matches;
    double period;
  } cases[] = {
      {kNtscFramePeriodMs, 60.0, true, 1000.0 / 60.0},
      {kNtscFramePeriodMs, 59.94, true, 1000.0 / 59.94},
      {kNtscFramePeriodMs, 75.0, false, kNtscFramePeriodMs},
      {kNtscFramePeriodMs, 144.0, false, kNtscFramePeriodMs},
      {kNtscFramePeriodMs, 0.0, false, kNtscFramePeriodMs},  // unknown panel
      {kPalFramePeriodMs, 50.0, true, 20.0},
      {kPalFramePeriodMs, 60.0, false, 20.0},
      {kPalFramePeriodMs, 75.0, false, 20.0},
      {kPalFramePeriodMs, 144.0, false, 20.0},
      {1000.0 / 60.0, 59.94, true, 1000.0 / 59.94},
      {0.0, 60.0, false, 0.0},  // no guest period: nothing to match
  };
  for (const Case& c : cases) {
    const CadenceDecision d = decide_display_cadence(c.panel_hz, c.guest_period);
    EXPECT_EQ(d.panel_matches, c.matches) << c.guest_period << " on " << c.panel_hz;
    EXPECT_DOUBLE_EQ(d.period_ms, c.period) << c.guest_period << " on " << c.panel_hz;
  }
}

TEST(HostPacing, vsync_owns_the_cadence_only_when_every_condition_holds) {
  struct Case {
    int vsync, disabled, interpolation;
    bool netplay_forced_off;
    double refresh, period;
    int mode;
  } cases[] = {
      {1, 0, 0, false, 60.0, 1000.0 / 60.0, 1},
      {2, 0, 0, false, 60.0, 1000.0 / 60.0, 2},  // the swap interval is handed on
      {0, 0, 0, false, 60.0, 1000.0 / 60.0, 0},
      {1, 1, 0, false, 60.0, 1000.0 / 60.0, 0},  // slow presents switched it off
      {1, 0, 1, false, 60.0, 1000.0 / 60.0, 0},
      {1, 0, 0, true, 60.0, 1000.0 / 60.0, 0},
      {1, 0, 0, false, 75.0, kNtscFramePeriodMs, 0},
      {1, 0, 0, false, 0.0, kNtscFramePeriodMs, 0},
      {1, 0, 0, false, 60.0, 0.0, 0},  // wall pacing off
  };
  for (const Case& c : cases) {
    host_pacing_reset();
    g_video_vsync = c.vsync;
    g_present_vsync_disabled = c.disabled;
    g_frame_interpolation = c.interpolation;
    g_netplay_vsync_forced_off = c.netplay_forced_off;
    g_host_refresh_hz = c.refresh;
    g_frame_period_ms = c.period;
    EXPECT_EQ(present_mode_now(), c.mode) << c.vsync << c.disabled << c.interpolation << " " << c.refresh;
    EXPECT_EQ(psx_present_vsync_owns_cadence(), c.mode != 0 ? 1 : 0);
  }
  host_pacing_reset();
  g_frame_period_ms = 0.0;
  EXPECT_FALSE(present_should_wall_pace());
  g_frame_period_ms = kNtscFramePeriodMs;
  EXPECT_TRUE(present_should_wall_pace());
}

// A clock that only moves when the pacer sleeps or reads it.
struct ScriptedClock {
  uint64_t now = 1000000;
  uint64_t per_read = 50;  // each read costs 50 us (the spin advances)
  std::vector<uint32_t> sleeps;
  FramePacer* reset_during_sleep = nullptr;
  static uint64_t counter(void* user) {
    auto* c = static_cast<ScriptedClock*>(user);
    c->now += c->per_read;
    return c->now;
  }
  static void sleep(void* user, uint32_t ms) {
    auto* c = static_cast<ScriptedClock*>(user);
    c->sleeps.push_back(ms);
    c->now += (uint64_t)ms * 1000;
    if (c->reset_during_sleep) c->reset_during_sleep->deadline = 0;
  }
  PacingClock clock() { return PacingClock{counter, kFreq, sleep, this}; }
};

constexpr double kPeriod = 16.683350016683352;
constexpr uint64_t kTicks = 16683;

TEST(HostPacing, pacer_waits_with_coarse_sleeps_then_spins_to_the_deadline) {
  ScriptedClock c;
  FramePacer pacer;
  frame_pacer_wait_on(&pacer, kPeriod, c.clock());  // first use: starts the grid, no wait
  EXPECT_TRUE(c.sleeps.empty());
  const uint64_t deadline = pacer.deadline;
  frame_pacer_wait_on(&pacer, kPeriod, c.clock());
  ASSERT_FALSE(c.sleeps.empty());
  EXPECT_EQ(c.sleeps.front(), 15u);
  EXPECT_GE(c.now, deadline);
  EXPECT_LT(c.now, deadline + 2 * c.per_read);  // met to the clock's resolution
  EXPECT_EQ(pacer.deadline, deadline + kTicks);
}

TEST(HostPacing, a_one_frame_overrun_is_absorbed_and_a_two_second_stall_restarts_the_grid) {
  ScriptedClock c;
  FramePacer pacer;
  frame_pacer_wait_on(&pacer, kPeriod, c.clock());
  const uint64_t grid = pacer.deadline;
  // One frame late: no wait, the grid is kept.
  c.now = grid + kTicks;
  c.sleeps.clear();
  frame_pacer_wait_on(&pacer, kPeriod, c.clock());
  EXPECT_TRUE(c.sleeps.empty());
  EXPECT_EQ(pacer.deadline, grid + kTicks);
  // The next frame catches up against the same grid.
  frame_pacer_wait_on(&pacer, kPeriod, c.clock());
  EXPECT_EQ(pacer.deadline, grid + 2 * kTicks);
  // A 2-second stall: the grid restarts at now instead of 120 frames flat out.
  c.now += 2000000;
  frame_pacer_wait_on(&pacer, kPeriod, c.clock());
  const uint64_t restarted = pacer.deadline;
  EXPECT_EQ(restarted, c.now + kTicks);
  c.sleeps.clear();
  frame_pacer_wait_on(&pacer, kPeriod, c.clock());
  EXPECT_FALSE(c.sleeps.empty()) << "the frame after a restart waits again";
}

TEST(HostPacing, a_reset_during_the_wait_is_honoured) {
  ScriptedClock c;
  FramePacer pacer;
  frame_pacer_wait_on(&pacer, kPeriod, c.clock());
  c.reset_during_sleep = &pacer;
  frame_pacer_wait_on(&pacer, kPeriod, c.clock());
  EXPECT_EQ(c.sleeps.size(), 1u) << "no further sleeps once the deadline was cleared";
  EXPECT_EQ(pacer.deadline, 0u) << "the next wait restarts the grid";
}

}  // namespace
