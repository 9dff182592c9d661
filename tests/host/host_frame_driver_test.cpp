// The vblank frame driver's body under SDL's dummy video driver with the
// core at rest (no guest code runs): its steps in their golden order,
// headless and windowed, the frame counter, a window close that ends the
// process with code 0 from inside the vblank, and keys that reach no
// binding leaving the frame unchanged.
#include <gtest/gtest.h>

#include <SDL3/SDL.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/host_internal.h"
#include "psx-runtime/core/interp.h"
#include "psx-runtime/devices/spu.h"
#include "host/host_video_internal.h"
#include "tests/host/host_window_side.h"

namespace {

using namespace vor_host;

// Runs the vblank body one frame at a time and compares the trace of its steps, its result and its
// printed reports with fixed expectations. The fixture brings up the dummy window side, swaps the
// process exit for a recorder and tears everything down after each test, as the frame driver,
// video and host state are global. Tests set host state or environment switches first, then call
// one_frame, which returns the step trace and leaves the result in last. Reports that depend on
// time are checked through ratios or after a real delay.
int g_exit_code = -1;
int g_exits = 0;
void record_exit(int code) {
  g_exit_code = code;
  g_exits++;
}

class HostFrameDriver : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(vor_test::dummy_window_side_up()) << SDL_GetError();
    // With the recorder in place, a window close leaves a code and a count to check instead of
    // ending the test program.
    host_frame_set_exit(record_exit);
    g_exit_code = -1;
    g_exits = 0;
  }
  // SDL_Quit comes last, after the host's video and state have been reset, because SDL objects
  // cannot be used once it has run.
  void TearDown() override {
    host_frame_trace_arm(false);
    host_frame_set_exit(nullptr);
    host_video_reset();
    host_state_reset();
    SDL_Quit();
  }
  // Arming before the body and disarming after it limits the trace to this one frame. The trace is
  // read before it is disarmed, and the result is copied to last because a test needs both.
  std::string one_frame() {
    host_frame_trace_arm(true);
    VblankFrameResult r{};
    sdl_vblank_present_body(&r);
    last = r;
    const std::string trace = host_frame_trace();
    host_frame_trace_arm(false);
    return trace;
  }
  VblankFrameResult last{};
};

constexpr const char* kWindowedOrder =
    "frame_begin perf_diag fps stack_profile overlay events pad_hotkeys input rumble latency_begin cd_boost "
    "load_state audio cadence pacing mod_hooks present end";
// Compared with the windowed order, events, rumble, cadence, pacing, mod_hooks and present are
// gone, and headless_skip stands where the present steps would be.
constexpr const char* kHeadlessOrder =
    "frame_begin perf_diag fps stack_profile overlay pad_hotkeys input latency_begin cd_boost load_state audio "
    "headless_skip end";

TEST_F(HostFrameDriver, body_runs_its_steps_in_the_golden_order) {
  struct Case {
    bool headless;
    const char* order;
    uint32_t skipped;
  } cases[] = {{true, kHeadlessOrder, 1}, {false, kWindowedOrder, 0}};
  for (const Case& c : cases) {
    host_state().headless = c.headless;
    // The counter is compared with its value before the frame, as the second case continues from
    // the first.
    const uint64_t before = host_frame_count();
    EXPECT_EQ(one_frame(), c.order) << (c.headless ? "headless" : "windowed");
    EXPECT_EQ(host_frame_count(), before + 1);
    EXPECT_EQ(last.present_skipped, c.skipped);
    EXPECT_EQ(last.netplay_frame, 0u);
    EXPECT_EQ(last.barrier_arg, -1);
  }
}

TEST_F(HostFrameDriver, a_software_window_presents_every_frame_in_order) {
  host_state().video_renderer = 0;
  testing::internal::CaptureStdout();
  host_video_setup_renderer(false);
  host_video().win_w = 640;
  host_video().win_w_explicit = true;
  const bool opened = host_video_open_window("frame driver", nullptr, false);
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(opened) << out;
  EXPECT_NE(out.find("tarvel: present cadence: "), std::string::npos) << out;
  // Even with a frame period of zero, the pacing step has to stay in the trace.
  g_frame_period_ms = 0.0;
  for (int i = 0; i < 3; i++) EXPECT_EQ(one_frame(), kWindowedOrder) << "frame " << i;
  EXPECT_GE(present_ring_total(), 3u);
}

TEST_F(HostFrameDriver, software_screenshots_into_a_missing_folder_fail_and_advance_the_sequence) {
  ASSERT_TRUE(vor_test::open_software_window("shots"));
  host_screenshot_reset();
  // A lit 320x240 display, so that every frame presents.
  for (uint32_t word : {0x08000001u, 0x05000000u, 0x06C60260u, 0x07040010u, 0x03000000u}) gpu_write_gp1(word);
  struct Case {
    std::string path;
    int ok;
  } cases[] = {
      {"/nonexistent-folder/vor/shot.png", 0},
      {testing::TempDir() + "vor_frame_shot.png", 1},
  };
  for (const Case& c : cases) {
    const uint32_t seq = present_shot_seq();
    // The request is accepted for both paths, as nothing is written yet. A failure shows only
    // after the frame, in present_shot_ok, and the sequence number advances either way so that a
    // waiting caller can tell that the attempt is over.
    ASSERT_EQ(present_shot_request(c.path.c_str()), 1);
    one_frame();  // the software present takes the shot
    EXPECT_EQ(present_shot_seq(), seq + 1) << c.path;
    EXPECT_EQ(present_shot_ok(), c.ok) << c.path;
  }
  std::remove(cases[1].path.c_str());
}

TEST_F(HostFrameDriver, fps_readout_titles_the_window_from_the_title_of_the_first_sample) {
  setenv("PSX_FPS_TELEMETRY", "1", 1);
  ASSERT_TRUE(vor_test::open_software_window("Base"));
  testing::internal::CaptureStderr();
  one_frame();  // first sample: the base title
  // The two samples need a measurable span between them, here a little over one second, before a
  // rate can appear in the title.
  SDL_Delay(1050);
  one_frame();
  const std::string err = testing::internal::GetCapturedStderr();
  unsetenv("PSX_FPS_TELEMETRY");
  const std::string title = SDL_GetWindowTitle(host_video().window);
  EXPECT_EQ(title.rfind("Base  [Game ", 0), 0u) << title;
  EXPECT_EQ(title.back(), ']') << title;
  EXPECT_NE(err.find("[FPS] game: "), std::string::npos) << err;
}

TEST_F(HostFrameDriver, closing_the_window_offline_ends_the_process_with_code_0_inside_the_vblank) {
  SDL_Event quit{};
  quit.type = SDL_EVENT_QUIT;
  ASSERT_TRUE(SDL_PushEvent(&quit));
  // The trace goes from events straight to end, so no input, audio or present step runs after the
  // close. The body reaches end here because record_exit returns, which a real exit does not.
  EXPECT_EQ(one_frame(), "frame_begin perf_diag fps stack_profile overlay events end");
  EXPECT_EQ(g_exits, 1);
  EXPECT_EQ(g_exit_code, 0);
  EXPECT_EQ(last.netplay_frame, 0u) << "the callback must not enter the netplay barrier";
}

TEST_F(HostFrameDriver, keys_without_a_binding_and_offline_escape_change_nothing) {
  // All three key presses are queued before the single frame, so one pass of the events step has
  // to handle them together.
  for (SDL_Keycode key : {SDLK_ESCAPE, SDLK_F5, SDLK_A}) {
    SDL_Event e{};
    e.type = SDL_EVENT_KEY_DOWN;
    e.key.key = key;
    e.key.down = true;
    ASSERT_TRUE(SDL_PushEvent(&e));
  }
  EXPECT_EQ(one_frame(), kWindowedOrder);
  EXPECT_EQ(g_exits, 0);
  EXPECT_FALSE(host_frame_menu_open());
}

// A bad value is reported and ignored. A valid interval is held between 250 and 600000 ms, so 100
// becomes 250 and 900000 becomes 600000, and it is 5000 when unset.
TEST_F(HostFrameDriver, perf_diagnostics_switches_are_checked_once_and_the_bench_window_reports_once) {
  struct Case {
    const char* interval;
    const char* window;
    const char* expect;
    bool bench_line;
  } cases[] = {
      {nullptr, "5:5", "tarvel: ignoring invalid PSX_BENCH_WINDOW='5:5' (expected start:end, start >= 1, end > start)\n",
       false},
      {nullptr, "0:3", "tarvel: ignoring invalid PSX_BENCH_WINDOW='0:3'", false},
      {nullptr, "3", "tarvel: ignoring invalid PSX_BENCH_WINDOW='3'", false},
      {nullptr, "2:4", "tarvel: runtime perf diagnostics enabled: interval=5000 ms, bench=2:4\n", true},
      {"12x", nullptr, "tarvel: ignoring invalid PSX_RUNTIME_PERF_DIAG_MS='12x'\n", false},
      {"100", nullptr, "tarvel: runtime perf diagnostics enabled: interval=250 ms\n", false},
      {"900000", nullptr, "tarvel: runtime perf diagnostics enabled: interval=600000 ms\n", false},
  };
  host_state().headless = true;
  for (const Case& c : cases) {
    // The switches are read once, so the reset is what makes the next case read its own
    // environment. The recorder is installed again after it.
    host_frame_reset();
    host_frame_set_exit(record_exit);
    setenv("PSX_RUNTIME_PERF_DIAG", "1", 1);
    if (c.interval) setenv("PSX_RUNTIME_PERF_DIAG_MS", c.interval, 1);
    if (c.window) setenv("PSX_BENCH_WINDOW", c.window, 1);
    testing::internal::CaptureStdout();
    // Eight frames run well past the end of the window 2:4, which gives a second report the chance
    // to show up. The end is exclusive: 4 - 2 = 2 frames.
    for (int i = 0; i < 8; i++) one_frame();
    const std::string out = testing::internal::GetCapturedStdout();
    // A null in a later row means that the variable is unset, so no value may stay behind from
    // this one.
    unsetenv("PSX_RUNTIME_PERF_DIAG");
    unsetenv("PSX_RUNTIME_PERF_DIAG_MS");
    unsetenv("PSX_BENCH_WINDOW");
    EXPECT_NE(out.find(c.expect), std::string::npos) << out;
    const size_t bench = out.find("[BENCH] window=");
    EXPECT_EQ(bench != std::string::npos, c.bench_line) << out;
    if (c.bench_line) {
      EXPECT_NE(out.find("[BENCH] window=2:4 frames=2 "), std::string::npos) << out;
      EXPECT_EQ(out.find("[BENCH]", bench + 1), std::string::npos) << "printed once";
    }
  }
  host_frame_reset();
}

TEST_F(HostFrameDriver, cadence_report_takes_its_rates_from_the_audio_trace_and_the_core) {
  host_state().headless = true;
  host_frame_reset();
  host_frame_set_exit(record_exit);
  setenv("PSX_RUNTIME_PERF_DIAG", "1", 1);
  setenv("PSX_RUNTIME_PERF_DIAG_MS", "250", 1);
  testing::internal::CaptureStdout();
  one_frame();  // the report's first snapshot
  constexpr int32_t kSpuFrames = 4410;
  // Two samples per frame, left and right, hence twice the frame count.
  const std::vector<int16_t> pcm(2 * kSpuFrames, 0);
  audio_trace_pcm(0, pcm.data(), kSpuFrames);
  g_dirty_ram_insns_run += 3000;  // as if the interpreter ran changed RAM
  g_dirty_window_dispatches += 30;
  // The delay exceeds the 250 ms interval set above, so the next frame is due to print the report.
  SDL_Delay(300);
  one_frame();
  const std::string out = testing::internal::GetCapturedStdout();
  unsetenv("PSX_RUNTIME_PERF_DIAG");
  unsetenv("PSX_RUNTIME_PERF_DIAG_MS");
  const size_t at = out.find("tarvel: runtime cadence: ");
  ASSERT_NE(at, std::string::npos) << out;
  // The start values differ from the zeros expected below, so a field that was not read cannot
  // pass as zero.
  double guest = 0, spu = 0, fill = -1, corr = -1;
  unsigned long long under = 1, over = 1;
  ASSERT_EQ(std::sscanf(out.c_str() + at,
                        "tarvel: runtime cadence: guest=%lf Hz, spu=%lf Hz, audio_fill=%lf ms, underruns=+%llu, "
                        "overflows=+%llu, corr=%lf",
                        &guest, &spu, &fill, &under, &over, &corr),
            6)
      << out;
  // One guest frame and the SPU's frames over the same interval.
  ASSERT_GT(guest, 0.0) << out;
  // Dividing by the guest rate cancels the unknown elapsed time. If 300 ms passed, one guest frame
  // gives 3.33 Hz and 4410 SPU frames give 14700 Hz, a ratio of 4410. The tolerance absorbs the
  // rounding of the printed rates.
  EXPECT_NEAR(spu / guest, kSpuFrames, 20.0) << out;
  double insns = 0, dispatches = 0;
  const size_t dirty = out.find("dirty=", at);
  ASSERT_NE(dirty, std::string::npos) << out;
  ASSERT_EQ(std::sscanf(out.c_str() + dirty, "dirty=%lf insn/s %lf dispatch/s", &insns, &dispatches), 2) << out;
  // The same division turns the rates back into the amounts added to the counters: 3000
  // instructions and 30 dispatches for one guest frame.
  EXPECT_NEAR(insns / guest, 3000.0, 10.0) << out;
  EXPECT_NEAR(dispatches / guest, 30.0, 1.0) << out;
  EXPECT_EQ(fill, 0.0) << "no audio device";
  EXPECT_EQ(under, 0u);
  EXPECT_EQ(over, 0u);
  EXPECT_EQ(corr, 0.0);
  host_frame_reset();
}

TEST_F(HostFrameDriver, load_transition_log_reads_only_recorded_sequence_numbers) {
  LoadTransition r{};
  EXPECT_EQ(load_transition_total(), 0u);
  // With nothing recorded, even sequence number 0 is out of range, so the getter has to return 0.
  EXPECT_EQ(load_transition_get(0, &r), 0);
  one_frame();  // nothing loads: no transition
  EXPECT_EQ(load_transition_total(), 0u);
}

}  // namespace
