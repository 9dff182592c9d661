// Autocapture's per-frame step with injected clocks: its gates, the
// evaluation interval and work thresholds, the provider's refusals and the
// written snapshot it hands over.
#include <gtest/gtest.h>

#include <string>

#include "psx-runtime/core/fntrace.h"
#include "psx-runtime/core/interp.h"
#include "psx-runtime/overlays/overlay_capture.h"
#include "tests/overlays/overlay_test_support.h"

namespace {

// Steps the autocapture through two hand-set counters, so that its frame and millisecond limits
// are met exactly instead of by waiting. A typical test arms the capture, ticks once for a first
// evaluation, moves the counters and the work totals, then ticks again and reads the gate name,
// the write state or the attempt counts. The snapshot is written outside the tick, so the tests
// wait in real time for it to end and tick once more to join it. The counters and work totals are
// globals, which the fixture sets anew before each test.
uint64_t g_frame = 0, g_ms = 0;
uint64_t frames() { return g_frame; }
uint64_t millis() { return g_ms; }

class AutocaptureTest : public ovtest::OverlayTest {
 protected:
  void SetUp() override {
    OverlayTest::SetUp();
    overlay_capture_reset();
    overlay_autocapture_reset();
    autocompile_reset();
    g_frame = 1000;
    g_ms = 100000;
    overlay_autocapture_set_clocks(frames, millis);
    fntrace_set_game_range(0x80010000u, 0);
    ASSERT_EQ(overlay_capture_set_path((dir_.path() / "overlay_captures.json").c_str()), 1);
    overlay_capture_set_enabled(1);
    overlay_autocapture_set_enabled(1);
    g_dirty_window_dispatches = 0;
    g_dirty_ram_insns_run = 0;
  }
  void TearDown() override {
    overlay_autocapture_reset();
    overlay_capture_reset();
    autocompile_reset();
    overlay_autocapture_set_clocks(nullptr, nullptr);
    OverlayTest::TearDown();
  }
  // Both events belong to arming: the game marked as started and one byte reported as loaded by
  // DMA. Without them the step stays at "disabled" even though SetUp has enabled it, as the first
  // test shows.
  void arm() {
    CPUState ctx{};
    fntrace_mark_game_started(&ctx);
    const uint8_t byte = 0;
    overlay_capture_on_dma(0x1F0000, 1, &byte);
  }
  // Work since the last evaluation.
  void work(uint64_t dispatches, uint64_t insns) {
    g_dirty_window_dispatches += dispatches;
    g_dirty_ram_insns_run += insns;
  }
  // The tests read 0 as no write, 1 as a write still running and 2 as one that has ended but is
  // not yet joined. The -1 matches none of them, so a getter that stored nothing would show.
  int32_t write_state() {
    int32_t state = -1;
    overlay_autocapture_get_gates(nullptr, &state, nullptr, nullptr, nullptr, nullptr);
    return state;
  }
  // Steps frames until the write thread's snapshot is joined.
  void finish_write() {
    // Waits about four seconds at most. The injected counters stand still meanwhile, so the wait
    // uses up no interval or retry delay.
    for (int i = 0; i < 2000 && write_state() == 1; i++) plat_sleep_ms(2);
    ASSERT_EQ(write_state(), 2);
    overlay_autocapture_tick();
  }
  ovtest::TempDir dir_;
};

TEST_F(AutocaptureTest, EveryStepBeforeArmingStopsAtDisabled) {
  // The work and the 500 frames per round exceed both work thresholds and the interval, so only
  // the missing arming can stop the step.
  for (int i = 0; i < 3; i++) {
    work(1000, 1000000);
    g_frame += 500;
    overlay_autocapture_tick();
    EXPECT_STREQ(overlay_autocapture_gate_name(), "disabled");
  }
  EXPECT_EQ(overlay_autocapture_ms_since_sample(), 0u);
}

TEST_F(AutocaptureTest, TheIntervalEndsAt120FramesOr2000Milliseconds) {
  arm();
  overlay_autocapture_tick();  // first evaluation
  EXPECT_STREQ(overlay_autocapture_gate_name(), "none");
  struct Row {
    uint64_t frames, ms;
    const char* gate;
  } rows[] = {{119, 1999, "interval"}, {120, 0, "none"}, {0, 2000, "none"}, {119, 1999, "interval"}};
  // The rows add up, because a step stopped at the interval starts no new one. Row two stands 239
  // frames but only 1999 ms after the first evaluation and passes on frames; row three passes on
  // milliseconds with no frame gone by.
  for (const Row& r : rows) {
    g_frame += r.frames;
    g_ms += r.ms;
    overlay_autocapture_tick();
    EXPECT_STREQ(overlay_autocapture_gate_name(), r.gate) << r.frames << " " << r.ms;
  }
  // The last row was stopped, so the sample time is still that of row three: 1999 + 7 = 2006 ms.
  g_ms += 7;
  EXPECT_EQ(overlay_autocapture_ms_since_sample(), 1999u + 7u);
}

TEST_F(AutocaptureTest, ASnapshotNeedsEnoughInterpretedWork) {
  arm();
  // Either threshold is enough by itself. The first row is one short of both, and the other two
  // reach one of them with nothing on the other side.
  struct Row {
    uint64_t dispatches, insns;
    bool snapshot;
  } rows[] = {{127, 99999, false}, {128, 0, true}, {0, 100000, true}};
  for (const Row& r : rows) {
    // Drops what the row before left behind, including its pending hand-over. Arming is not
    // repeated, so it has to outlast this reset.
    overlay_autocapture_reset();
    overlay_autocapture_set_enabled(1);
    g_dirty_window_dispatches = 0;
    g_dirty_ram_insns_run = 0;
    overlay_autocapture_tick();  // the first evaluation
    g_frame += 400;              // past the interval
    g_ms += 6000;
    work(r.dispatches, r.insns);
    g_dirty_ram_exec_pc_bitmap[0x20000 >> 7] |= 1;
    overlay_autocapture_tick();
    EXPECT_EQ(write_state() != 0, r.snapshot) << r.dispatches << " " << r.insns;
    uint64_t delta = 0;
    overlay_autocapture_get_status(nullptr, nullptr, &delta);
    EXPECT_EQ(delta, r.dispatches);
    EXPECT_EQ(overlay_autocapture_last_insns_delta(), r.insns);
    if (!r.snapshot) continue;
    EXPECT_EQ(g_dirty_ram_exec_pc_bitmap[0x20000 >> 7], 0u);  // tracking starts afresh
    finish_write();
    EXPECT_STREQ(overlay_autocapture_gate_name(), "write-join");
    // The hand-over waits for the provider (no compile command here).
    overlay_autocapture_tick();
    EXPECT_STREQ(overlay_autocapture_gate_name(), "provider-pending");
  }
  EXPECT_TRUE(ovtest::fs::exists(dir_.path() / "overlay_captures.json"));
}

TEST_F(AutocaptureTest, ARefusingProviderIsAskedAgainAfter6_12And18Frames) {
  arm();
  overlay_autocapture_tick();
  g_frame += 400;
  g_ms += 6000;
  work(1000, 0);
  g_dirty_ram_exec_pc_bitmap[0x20000 >> 7] |= 1;
  overlay_autocapture_tick();
  finish_write();  // the first request is refused at once
  uint32_t attempts = 0;
  int32_t pending = 0;
  overlay_autocapture_get_gates(nullptr, nullptr, nullptr, nullptr, &pending, &attempts);
  ASSERT_EQ(pending, 1);
  ASSERT_EQ(attempts, 1u);
  // Each wait counts from the attempt before it, so the requests fall 6, 18 and 36 frames after
  // the first.
  for (const uint32_t wait : {6u, 12u, 18u}) {
    g_frame += wait - 1;
    overlay_autocapture_tick();
    overlay_autocapture_get_gates(nullptr, nullptr, nullptr, nullptr, nullptr, &attempts);
    // Read after the tick that comes one frame early. A request made too soon would already be in
    // this number and would start the next wait, so the tick below would add none and the check
    // would fail.
    const uint32_t before = attempts;
    g_frame += 1;
    overlay_autocapture_tick();
    overlay_autocapture_get_gates(nullptr, nullptr, nullptr, nullptr, nullptr, &attempts);
    EXPECT_EQ(attempts, before + 1) << wait;
  }
}

TEST_F(AutocaptureTest, AFailedWriteIsRetriedAfter6ThenTwelveFrames) {
  ASSERT_EQ(overlay_capture_set_path((dir_.path() / "missing" / "c.json").c_str()), 1);
  arm();
  overlay_autocapture_tick();
  g_frame += 400;
  g_ms += 6000;
  work(1000, 0);
  g_dirty_ram_exec_pc_bitmap[0x20000 >> 7] |= 1;
  overlay_autocapture_tick();
  // State 2 means that the write has ended, not that it succeeded; the held flag below tells the
  // failure.
  finish_write();
  uint32_t retries = 0;
  int32_t held = 0;
  overlay_autocapture_get_gates(nullptr, nullptr, &held, &retries, nullptr, nullptr);
  ASSERT_EQ(held, 1);
  EXPECT_EQ(retries, 1u);
  g_frame += 5;
  overlay_autocapture_tick();
  EXPECT_STREQ(overlay_autocapture_gate_name(), "write-retry");
  EXPECT_EQ(write_state(), 0);
  g_frame += 1;
  overlay_autocapture_tick();
  EXPECT_NE(write_state(), 0);  // the retry runs
  finish_write();
  overlay_autocapture_get_gates(nullptr, nullptr, nullptr, &retries, nullptr, nullptr);
  EXPECT_EQ(retries, 2u);
  g_frame += 11;
  overlay_autocapture_tick();
  EXPECT_EQ(write_state(), 0);
  // At shutdown the held snapshot goes to the preserve writer, which writes
  // it once the folder exists.
  ovtest::fs::create_directories(dir_.path() / "missing");
  overlay_capture_wait_pending();
  EXPECT_TRUE(ovtest::fs::exists(dir_.path() / "missing" / "c.json"));
}

}  // namespace
