// The present schedule of temporal frame blending on a counter of its own
// (nanosecond ticks, each present taken exactly when due): presents per
// source frame and their blend fractions, continuation frame after frame,
// restart after a stall, missed presents dropped (a late frame keeps its
// last), and the rates and counter frequencies it refuses.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "psx-runtime/gpu/gl_present.h"

namespace {

constexpr uint64_t kFreq = 1000000000;  // ticks per second

struct Present {
  uint64_t t;
  float alpha;
};

// Begins a source frame at now and takes every present when it is due.
std::vector<Present> run_frame(FrameInterpolationSchedule* s, uint64_t now, double source, double target) {
  std::vector<Present> out;
  if (!frame_interpolation_schedule_begin(s, now, kFreq, source, target)) return out;
  uint64_t t = 0;
  float alpha = 0;
  uint64_t clock = now;
  while (frame_interpolation_schedule_next(s, clock, &t, &alpha)) {
    out.push_back({t, alpha});
    clock = t;
  }
  return out;
}

TEST(GlPresentSchedule, a_59_94_hz_guest_on_a_144_hz_host_gets_two_or_three_presents_a_frame) {
  FrameInterpolationSchedule s{};
  const double source = 59.94, target = 144.0;
  const double period = kFreq / source, step = source / target;  // fraction between presents: about 0.416
  uint64_t now = 5 * kFreq;
  int two = 0, three = 0;
  double last_t = 0;
  for (int frame = 0; frame < 600; frame++) {
    const std::vector<Present> p = run_frame(&s, now, source, target);
    ASSERT_TRUE(p.size() == 2 || p.size() == 3) << frame << ": " << p.size();
    (p.size() == 2 ? two : three)++;
    for (size_t i = 1; i < p.size(); i++) EXPECT_NEAR(p[i].alpha - p[i - 1].alpha, step, 1e-4) << frame;
    for (const Present& q : p) {
      EXPECT_GT((double)q.t, last_t) << "present times rise";
      last_t = (double)q.t;
      EXPECT_GE(q.alpha, 0.0f);
      EXPECT_LE(q.alpha, 1.0f);
    }
    const uint64_t end = frame_interpolation_schedule_end(&s);
    EXPECT_NEAR((double)end, 5.0 * kFreq + (frame + 1) * period, 1.0) << "frames follow on without drift";
    now = end;  // the presenter waits for the frame's end
  }
  // 144 presents per 59.94 frames: 2.4 a frame on average.
  EXPECT_NEAR((2.0 * two + 3.0 * three) / 600.0, target / source, 0.01);
  EXPECT_GT(two, 0);
  EXPECT_GT(three, 0);
}

TEST(GlPresentSchedule, the_first_present_comes_one_present_period_in) {
  FrameInterpolationSchedule s{};
  const std::vector<Present> p = run_frame(&s, 1000, 60.0, 200.0);
  ASSERT_EQ(p.size(), 3u);
  EXPECT_NEAR(p[0].alpha, 0.3f, 1e-6);
  EXPECT_NEAR(p[1].alpha, 0.6f, 1e-6);
  EXPECT_NEAR(p[2].alpha, 0.9f, 1e-6);
  EXPECT_EQ(p[0].t, 1000u + kFreq / 200);
}

TEST(GlPresentSchedule, a_stall_over_four_source_periods_restarts_instead_of_presenting_the_backlog) {
  const double period = kFreq / 60.0;
  struct Case {
    double late_periods;  // how long after the last frame's end the next begins
    double next_periods;  // where the next present then lies after that end; < 0: restart
  } cases[] = {{0.0, 0.5}, {0.8, 0.5}, {1.6, 1.0}, {3.9, 1.0}, {4.1, -1}, {50.0, -1}};
  for (const Case& c : cases) {
    FrameInterpolationSchedule s{};
    ASSERT_EQ(run_frame(&s, kFreq, 60.0, 120.0).size(), 2u);
    const uint64_t end = frame_interpolation_schedule_end(&s);
    const uint64_t now = end + (uint64_t)(c.late_periods * period);
    ASSERT_EQ(frame_interpolation_schedule_begin(&s, now, kFreq, 60.0, 120.0), 1);
    if (c.next_periods < 0) {
      EXPECT_DOUBLE_EQ(s.source_start, (double)now) << c.late_periods;
      EXPECT_DOUBLE_EQ(s.source_end, (double)now + period) << c.late_periods;
      EXPECT_NEAR(s.next_present, (double)now + period / 2, 1.0) << c.late_periods;
    } else {
      EXPECT_NEAR(s.source_start, (double)end, 0.5) << c.late_periods;
      // Presents missed while late are dropped; the one just due is kept,
      // and a frame whose interval has passed keeps its last one.
      EXPECT_NEAR(s.next_present, (double)end + c.next_periods * period, 2.0) << c.late_periods;
      uint64_t t = 0;
      float alpha = 0;
      int presents = 0;
      while (frame_interpolation_schedule_next(&s, now, &t, &alpha)) presents++;
      EXPECT_GE(presents, 1) << c.late_periods << ": every source frame is shown";
      if (c.late_periods >= 1.0) {
        EXPECT_EQ(alpha, 1.0f) << c.late_periods;
      }
    }
  }
  // An end far in the future (a counter that went back) restarts too.
  FrameInterpolationSchedule s{};
  s.source_end = 10.0 * kFreq;
  ASSERT_EQ(frame_interpolation_schedule_begin(&s, kFreq, kFreq, 60.0, 120.0), 1);
  EXPECT_DOUBLE_EQ(s.source_start, (double)kFreq);
}

TEST(GlPresentSchedule, rates_it_cannot_blend_zero_the_schedule) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  struct Case {
    uint64_t freq;
    double source, target;
  } cases[] = {
      {kFreq, nan, 120},  {kFreq, 60, nan},   {kFreq, inf, 120}, {kFreq, 60, inf},  {kFreq, 0.5, 120},
      {kFreq, 60, 1001},  {kFreq, 1001, 1001}, {kFreq, 150, 120}, {0, 60, 120},     {500, 60, 1000},
  };
  for (const Case& c : cases) {
    FrameInterpolationSchedule s{1, 2, 3, 4, 5};
    EXPECT_EQ(frame_interpolation_schedule_begin(&s, 1000, c.freq, c.source, c.target), 0)
        << c.freq << " " << c.source << " " << c.target;
    EXPECT_EQ(s.source_end + s.next_present + s.source_start + s.end_time + s.present_interval, 0.0);
    uint64_t t = 7;
    EXPECT_EQ(frame_interpolation_schedule_next(&s, 1000, &t, nullptr), 0);
    EXPECT_EQ(t, 7u);
    EXPECT_EQ(frame_interpolation_schedule_end(&s), 0u);
  }
  EXPECT_EQ(frame_interpolation_schedule_begin(nullptr, 0, kFreq, 60, 120), 0);
  EXPECT_EQ(frame_interpolation_schedule_next(nullptr, 0, nullptr, nullptr), 0);
  EXPECT_EQ(frame_interpolation_schedule_end(nullptr), 0u);
  FrameInterpolationSchedule s{};
  EXPECT_EQ(run_frame(&s, 1000, 60, 60).size(), 1u) << "target equal to source: one present a frame";
  EXPECT_EQ(run_frame(&s, frame_interpolation_schedule_end(&s), 60, 60).size(), 1u);
}

}  // namespace
