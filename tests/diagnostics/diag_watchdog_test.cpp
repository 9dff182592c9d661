// Freeze watchdog on a fake clock: samples are handed to the tick directly,
// so the wedge classes, the episode policy and the files they leave are
// checked without waiting for the thread.
#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "diag_test_support.h"
#include "psx-runtime/diagnostics/diag_internal.h"
#include "psx-runtime/diagnostics/diagnostics.h"

using nlohmann::json;

namespace {

// Runs the watchdog on made-up samples. The watchdog's state outlives a test, so it is reset
// before and after each one, while s_ and ticks_ start from zero with each fixture object.
class WatchdogTest : public TempCwd {
 protected:
  void SetUp() override {
    TempCwd::SetUp();
    freeze_watchdog_reset();
    psx_crash_trace_reset();
    debug_hooks_reset();
  }
  void TearDown() override {
    freeze_watchdog_reset();
    psx_crash_trace_reset();
    TempCwd::TearDown();
  }
  // One tick 100 ms after the last: frames advance by frames_per_tick.
  uint32_t tick(uint64_t frames_per_tick, uint64_t reentry_per_tick = 0, bool spin = false) {
    // Ten ticks make one second: ticks 0 to 9 carry 1700000000, tick 10 carries 1700000001.
    s_.wall = 1700000000 + (int64_t)(ticks_ / 10);
    s_.frame += frames_per_tick;
    s_.exc_re += reentry_per_tick;
    // This moves in hung and spinning ticks too, so its progress alone must not make a sample
    // healthy.
    s_.cyc += 3387;
    // A spin leaves these three values still while frames may go on. A hard freeze in these tests
    // is the reverse: they move and the frame count does not.
    if (!spin) {
      s_.cur_fn += 4;
      s_.store_pc += 4;
      s_.dirty_insns += 7;
    }
    ticks_++;
    return freeze_watchdog_tick_with(&s_);
  }
  // Returns the kind from the last tick only, or 0 when n is 0.
  uint32_t ticks(int n, uint64_t frames_per_tick, uint64_t reentry_per_tick = 0, bool spin = false) {
    uint32_t kind = 0;
    for (int i = 0; i < n; i++) kind = tick(frames_per_tick, reentry_per_tick, spin);
    return kind;
  }
  static size_t dump_count() { return files_with_prefix("psx_freeze_dump_").size(); }
  HeartbeatSample s_ = {};
  uint64_t ticks_ = 0;
};

TEST_F(WatchdogTest, nothing_is_classified_during_the_first_19_ticks) {
  EXPECT_EQ(ticks(19, 0), 0u);
  EXPECT_EQ(dump_count(), 0u);
  // The 20th tick is the first with 19 ticks behind it to compare against.
  EXPECT_EQ(tick(0), (uint32_t)FREEZE_HARD);
}

TEST_F(WatchdogTest, wedge_classes_from_the_last_19_ticks) {
  // The storm limit is per frame and must be exceeded: 6 * 20001 re-entries over 6 frames give
  // 20001, a storm, while 6 * 20000 give exactly 20000, still healthy.
  struct Case {
    const char* name;
    uint64_t frames, reentry;
    bool spin;
    uint32_t kind;
  } cases[] = {
      {"healthy at 6 frames a tick", 6, 0, false, FREEZE_HEALTHY},
      {"no frame: hard freeze", 0, 0, false, FREEZE_HARD},
      {"storm: over 20000 re-entries a frame", 6, 6 * 20001, false, FREEZE_REENTRY_STORM},
      {"storm limit itself is healthy", 6, 6 * 20000, false, FREEZE_HEALTHY},
      {"under 10 frames in 19 ticks: slow", 0, 0, false, FREEZE_SLOW_FRAMES},
      {"frames move, code does not: spin", 6, 0, true, FREEZE_SPIN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one test body, so the watchdog and the sample counters must go back to zero
    // together.
    freeze_watchdog_reset();
    s_ = {};
    ticks_ = 0;
    if (c.kind == FREEZE_SLOW_FRAMES) {
      // 9 frames spread over the 19 ticks.
      ticks(20, 6);
      // Even i from 0 to 16 add one frame each, nine in total and one short of the limit of 10.
      // Nineteen such ticks also push the fast ones out of the compared span.
      uint32_t k = 0;
      for (int i = 0; i < 19; i++) k = tick(i % 2 == 0 && i < 18 ? 1 : 0);
      EXPECT_EQ(k, c.kind);
      continue;
    }
    EXPECT_EQ(ticks(25, c.frames, c.reentry, c.spin), c.kind);
  }
}

// At 12 frames a tick the last progress tick alone is 10 frames or more, so
// a sudden hang is a hard freeze without passing through slow frames.
TEST_F(WatchdogTest, hard_freeze_dumps_once_and_a_second_hang_is_suppressed) {
  ticks(30, 12);
  // The 19th frozen tick is the first with no frame in its span, so the dump comes after 30 + 19 =
  // 49 samples.
  ticks(25, 0);
  EXPECT_EQ(dump_count(), 1u);
  const json d = read_json(files_with_prefix("psx_freeze_dump_")[0]);
  EXPECT_EQ(d["wedge_kind"], 1);
  EXPECT_EQ(d["wedge_kind_name"], "hard_freeze");
  EXPECT_EQ(d["heartbeat_ring"].size(), 49u);  // the ring had 49 samples then
  EXPECT_EQ(d["caps"]["dirty_block"], 262144);
  EXPECT_TRUE(d["cpu"].is_object());
  EXPECT_EQ(d["cpu"]["gpr"].size(), 32u);
  EXPECT_EQ(d["cpu"]["gpr"][31], "0x00000000") << "no registered CPU: zeros";
  EXPECT_EQ(d["main_stack"], json::array()) << "no emulation thread was registered";
  for (const char* member : {"wtrace_all", "wtrace", "frame_history", "sio_pc_trace", "thread_trace",
                             "restore_trace", "fn_entry", "dirty_block"})
    EXPECT_EQ(d[member], json::array()) << member;

  ticks(25, 12);  // 20 healthy ticks end the episode
  ticks(25, 0);   // a second hang: group done
  EXPECT_EQ(dump_count(), 1u);
  const FreezeDumpPolicy* p = freeze_watchdog_policy();
  EXPECT_EQ(p->automatic_dumps, 1u);
  // The second hang stays classified for several ticks but counts as one event.
  EXPECT_EQ(p->suppressed_events, 1u);
  const json hb = read_json("psx_freeze_heartbeat.json");
  EXPECT_EQ(hb["suppressed_freeze_events"], 1);
  EXPECT_EQ(hb["automatic_freeze_dumps"], 1);
  // 105 ticks have run by now, but the ring keeps 64 samples.
  EXPECT_EQ(hb["ring"].size(), 64u);
  EXPECT_TRUE(hb["fatal"].is_null());
}

TEST_F(WatchdogTest, slow_frames_escalating_to_a_hang_writes_both_dumps) {
  ticks(20, 6);
  uint32_t k = 0;
  // One frame in three ticks: the last 19 ticks, i from 3 to 21, hold seven frames, too few for
  // healthy but not a hang.
  for (int i = 0; i < 22; i++) k = tick(i % 3 == 0 ? 1 : 0);
  EXPECT_EQ(k, (uint32_t)FREEZE_SLOW_FRAMES);
  EXPECT_EQ(dump_count(), 1u);
  ticks(25, 0);
  EXPECT_EQ(dump_count(), 2u);
  EXPECT_EQ(freeze_watchdog_policy()->automatic_dumps, 2u);
  // At most two automatic dumps a run.
  ticks(25, 6);
  // A storm of 30000 re-entries a frame, after healthy ticks, would be a new event, yet the count
  // stays at two.
  ticks(25, 6, 6 * 30000);
  EXPECT_EQ(dump_count(), 2u);
}

TEST_F(WatchdogTest, after_an_unrecoverable_stop_no_dump_and_the_heartbeat_names_it) {
  // The quotes in the reason check that the heartbeat escapes them. Thirty ticks without a frame
  // would otherwise be a hard freeze with a dump.
  g_psx_fatal_reason = "GPU \"bad\" word";
  ticks(30, 0);
  EXPECT_EQ(dump_count(), 0u);
  const json hb = read_json("psx_freeze_heartbeat.json");
  EXPECT_EQ(hb["fatal"], "GPU \"bad\" word");
  EXPECT_EQ(hb["frame_count"], 0);
}

TEST_F(WatchdogTest, heartbeat_file_is_never_seen_half_written) {
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, bad{0};
  std::thread reader([&] {
    while (!done.load()) {
      const std::string text = read_text("psx_freeze_heartbeat.json");
      // Before the first heartbeat the file is missing and reads as empty, which is not counted as
      // a bad read.
      if (text.empty()) continue;
      reads++;
      if (json::parse(text, nullptr, false).is_discarded()) bad++;
    }
  });
  ticks(300, 12);
  // Must come before the join, or the reader would loop forever.
  done = true;
  reader.join();
  // Without at least one real read, zero bad ones would prove nothing.
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(bad.load(), 0);
  EXPECT_FALSE(file_exists("psx_freeze_heartbeat.json.tmp"));
}

TEST(FreezePolicy, failures_give_up_a_group_after_three) {
  FreezeDumpPolicy p = {};
  for (int i = 0; i < 3; i++) {
    EXPECT_TRUE(freeze_dump_policy_observe(&p, FREEZE_SPIN, false)) << i;
    freeze_dump_policy_record_result(&p, false);
  }
  EXPECT_EQ(p.failed_dumps, 3u);
  EXPECT_EQ(p.done[0], 1u);
  // Spin and slow frames share a group, so three failed spin dumps refuse this one as well; a hard
  // freeze is still let through below.
  EXPECT_FALSE(freeze_dump_policy_observe(&p, FREEZE_SLOW_FRAMES, false));
  EXPECT_EQ(p.suppressed_events, 1u);
  EXPECT_TRUE(freeze_dump_policy_observe(&p, FREEZE_HARD, false)) << "escalation to a hang";
  EXPECT_FALSE(freeze_dump_policy_observe(&p, FREEZE_FATAL, false));
  EXPECT_FALSE(freeze_dump_policy_observe(&p, FREEZE_HARD, true));
}

TEST(FreezePolicy, dump_names_and_kind_texts) {
  char buf[128];
  ASSERT_TRUE(freeze_dump_format_path(buf, sizeof buf, "psx-runtime", 1700000000, 3));
  EXPECT_STREQ(buf, "psx_freeze_dump_psx-runtime_1700000000_3.json");
  // The full name takes 45 characters and a terminator. A buffer of 20 makes the call fail instead
  // of passing off a cut name as good.
  EXPECT_FALSE(freeze_dump_format_path(buf, 20, "psx-runtime", 1700000000, 3));
  EXPECT_FALSE(freeze_dump_format_path(nullptr, 0, "x", 0, 0));
  EXPECT_STREQ(freeze_wedge_kind_name(2), "reentry_storm");
  EXPECT_STREQ(freeze_wedge_kind_name(5), "spin_freeze");
  EXPECT_STREQ(freeze_wedge_kind_name(9), "unknown");
  EXPECT_EQ(hb_format_cpu_scratchpad(buf, 63), 0);
}

}  // namespace
