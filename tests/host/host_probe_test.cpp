// Post-load probe with scripted readings: the switch, the print policy of a
// game that draws at once, and a scripted five-frame stall with its
// STALL_END line and PC histograms.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "host/host_probe.h"

namespace {

// Scripted reading that the tests edit between frames. It is global because the sampler is a plain
// function without a context argument.
PostLoadProbeSample g_sample;
void scripted(PostLoadProbeSample* out) { *out = g_sample; }

// A final newline yields no empty element, so back() is the last line the probe printed.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class Probe : public ::testing::Test {
 protected:
  void SetUp() override {
    post_load_probe_reset();
    post_load_probe_set_sampler(scripted);
    g_sample = PostLoadProbeSample{};
    g_sample.have_cpu = 1;
  }
  // The environment belongs to the whole process, so a switch left set would reach later tests.
  void TearDown() override {
    post_load_probe_reset();
    unsetenv("PSX_POST_LOAD_PROBE");
  }
  // One vblank: the game drew `gp0` commands this frame.
  static void frame(uint64_t gp0) {
    // The counters are running totals and the probe prints the difference per frame, so they must
    // grow and not be overwritten.
    g_sample.gp0_count += gp0;
    g_sample.cycles += 564480;
    post_load_probe_end_step(0, 1);
  }
};

TEST_F(Probe, without_the_switch_a_load_prints_nothing_and_disarms) {
  setenv("PSX_POST_LOAD_PROBE", "0", 1);
  testing::internal::CaptureStderr();
  post_load_probe_on_savestate_loaded();
  frame(10);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(post_load_probe_frames_left(), 0);
}

TEST_F(Probe, a_game_that_draws_prints_the_first_32_then_every_15th_and_the_last) {
  // A value that merely starts with 1 also turns the probe on.
  setenv("PSX_POST_LOAD_PROBE", "1yes", 1);
  testing::internal::CaptureStderr();
  post_load_probe_on_savestate_loaded();
  // The five extra frames fall after the window and must print nothing, or DONE would not be the
  // last line.
  for (int i = 0; i < POST_LOAD_PROBE_FRAMES + 5; i++) frame(7);
  const std::vector<std::string> out = lines(testing::internal::GetCapturedStderr());
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.front(),
            "savestate: post_load_probe armed (300 vblanks; PSX_POST_LOAD_PROBE=1; live_pc/ci/adv diag on)");
  std::vector<int> printed;
  for (const std::string& l : out)
    if (l.rfind("post_load_probe #", 0) == 0) printed.push_back(std::atoi(l.c_str() + 17));
  std::vector<int> expected;
  for (int i = 1; i <= POST_LOAD_PROBE_FRAMES; i++)
    if (i <= 32 || i % 15 == 0 || i == POST_LOAD_PROBE_FRAMES) expected.push_back(i);
  EXPECT_EQ(printed, expected);
  // 300 frames of 7 commands give 2100.
  EXPECT_EQ(out.back(), "post_load_probe DONE: n=300 swap_tot=0 skip_tot=0 dirty_tot=0 gp0_tot=2100");
  EXPECT_NE(out[1].find(" gp0=7 "), std::string::npos) << out[1];
  EXPECT_NE(out[1].find(" cyc=564480 "), std::string::npos) << out[1];
}

TEST_F(Probe, a_five_frame_stall_prints_five_lines_one_stall_end_and_both_histograms) {
  post_load_probe_arm();
  testing::internal::CaptureStderr();
  for (int i = 0; i < 40; i++) frame(3);  // past the always-printed first 32
  for (int i = 0; i < 5; i++) {
    // Each stalled frame counts irq_pc, or resume_pc when that is zero, and also func. That gives
    // 3, 2 and 5 hits over the five frames.
    g_sample.irq_pc = i < 3 ? 0x80012340u : 0;  // then the compiled resume PC stands in
    g_sample.resume_pc = 0x80055550u;
    g_sample.func = 0x80011000u;
    g_sample.live_pc = 0x80012344u;
    g_sample.ra = 0x80010ABCu;
    frame(0);
  }
  // The drawing frame ends the stall. Its new irq_pc shows up in the STALL_END line but is not
  // counted in the histogram.
  g_sample.irq_pc = 0x80099990u;
  frame(4);
  const std::vector<std::string> out = lines(testing::internal::GetCapturedStderr());
  std::vector<std::string> tail(out.end() - 8, out.end());
  for (int i = 0; i < 5; i++) {
    // Of frames 41 to 45 only 45 is a multiple of 15, so the other four lines are printed because
    // of the stall.
    EXPECT_EQ(tail[i].rfind("post_load_probe #" + std::to_string(41 + i) + ": live=0x80012344 ra=0x80010ABC", 0), 0u)
        << tail[i];
    EXPECT_NE(tail[i].find(" gp0=0 "), std::string::npos);
  }
  EXPECT_EQ(tail[5],
            "post_load_probe STALL_END at #46 after 5 vblanks (irq_pc=0x80099990 resume=0x80055550 func=0x80011000 "
            "live=0x80012344 ra=0x80010ABC unit=0 disp=0)");
  // Entries stand in the order first seen. The literal is split after \x97 because a hex escape
  // would otherwise swallow the following digit.
  EXPECT_EQ(tail[6], "post_load_probe stall_pcs (end): 0x80012340\xC3\x97" "3 0x80011000\xC3\x97" "5 0x80055550\xC3\x97" "2");
  EXPECT_EQ(tail[7], "post_load_probe live_pcs (end): 0x80012344\xC3\x97" "5");
  // Frame 46 drew again and is no multiple of 15: no counter line for it.
}

TEST_F(Probe, still_stalled_at_the_end_dumps_the_histograms_before_done) {
  post_load_probe_arm();
  testing::internal::CaptureStderr();
  g_sample.live_pc = 0x80001000u;
  // No frame draws, so the stall lasts until the window closes and no STALL_END comes before the
  // histogram.
  for (int i = 0; i < POST_LOAD_PROBE_FRAMES; i++) frame(0);
  const std::vector<std::string> out = lines(testing::internal::GetCapturedStderr());
  ASSERT_GE(out.size(), 3u);
  // No stall PC was non-zero, so only the live histogram has a line.
  EXPECT_EQ(out[out.size() - 3].rfind("post_load_probe #300: live=0x80001000 ", 0), 0u);
  EXPECT_EQ(out[out.size() - 2], "post_load_probe live_pcs (done-still-stalled): 0x80001000\xC3\x97" "300");
  EXPECT_EQ(out.back(), "post_load_probe DONE: n=300 swap_tot=0 skip_tot=0 dirty_tot=0 gp0_tot=0");
  EXPECT_EQ(post_load_probe_frames_left(), 0);
}

}  // namespace
