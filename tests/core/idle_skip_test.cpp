// Tests of the idle skip and the vertical-sync query's live parts. Each loop
// case drives one guest loop iteration by iteration on the bare bus (its
// body's register changes, bus accesses and cycle charge, then the interrupt
// check's note at the loop head) until the loop ends by itself or an
// unmasked interrupt is pending, once with the skip off and once on: the
// skipping run ends with the same registers, RAM and cycle count.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "bare_bus.h"
#include "psx-runtime/core/idle_skip.h"

namespace {

constexpr uint32_t kLoopPc = 0x80010040;
constexpr uint32_t kFlag = 0x80100000;   // the word a polling loop reads
constexpr uint32_t kOut = 0x80100010;    // the word a storing loop writes
constexpr uint32_t kIstat = 0x1F801070;  // an I/O read

struct Loop {
  const char* name;
  uint32_t quantum;                              // cycles one iteration charges
  std::function<bool(CPUState&)> body;           // one iteration; false: the loop ended by itself
  std::function<void(CPUState&)> setup = nullptr;
};

struct RunEnd {
  uint32_t r[32];
  uint32_t hi, lo;
  uint64_t cycles;
  uint32_t flag, out;
  uint64_t iterations_run;
};

class IdleSkipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("PSX_IDLE_SKIP");
    saved_vblank_ = vblank_cycles;
    boot();
  }
  void TearDown() override {
    vblank_cycles = saved_vblank_;
    g_idle_skip_enabled = -1;
    psx_exec_set_hooks(nullptr);
    psx_devices_set_hooks(nullptr);
    g_precise_mode = 0;
    g_ls_mode = 0;
    g_ls_replay_active = 0;
    in_exception = 0;
    psx_vsync_query_hle_reset();
  }
  void boot() {
    core_test::boot_bare_bus(ctx, "idle_skip_test");
    psx_idle_reset();
    i_mask = 1;  // the vertical blank is the event the loops wait for
  }

  // Runs the loop from a fresh machine; the iteration cap keeps a loop the
  // skip fails to end from running forever.
  RunEnd run(const Loop& loop, bool skip, uint64_t cap = 4000000) {
    boot();
    g_idle_skip_enabled = skip ? 1 : 0;
    if (loop.setup) loop.setup(ctx);
    RunEnd e{};
    while (e.iterations_run < cap) {
      const bool more = loop.body(ctx);
      psx_advance_cycles(loop.quantum);
      e.iterations_run++;
      if (!more) break;
      if (i_stat & i_mask) break;  // the interrupt the loop waited for
      psx_idle_note_check(&ctx, kLoopPc);
      if (i_stat & i_mask) break;
    }
    std::memcpy(e.r, ctx.r, sizeof e.r);
    e.hi = ctx.hi;
    e.lo = ctx.lo;
    e.cycles = psx_get_cycle_count();
    e.flag = psx_read_word(kFlag);
    e.out = psx_read_word(kOut);
    return e;
  }

  // Both runs; expects the same end, returns the skipping run's statistics.
  void expect_same_end(const Loop& loop) {
    const RunEnd plain = run(loop, false);
    EXPECT_EQ(g_idle_skip_count, 0u);
    const RunEnd fast = run(loop, true);
    EXPECT_EQ(0, std::memcmp(plain.r, fast.r, sizeof plain.r)) << loop.name;
    EXPECT_EQ(plain.hi, fast.hi);
    EXPECT_EQ(plain.lo, fast.lo);
    EXPECT_EQ(plain.cycles, fast.cycles) << loop.name;
    EXPECT_EQ(plain.flag, fast.flag);
    EXPECT_EQ(plain.out, fast.out);
  }

  CPUState ctx;
  uint32_t saved_vblank_ = 0;
};

bool poll_ram(CPUState& c) {
  c.r[8] = psx_read_word(kFlag);  // lw t0, flag: the same value every time
  return true;
}

// ---- Loops that are skipped ---------------------------------------------------

TEST_F(IdleSkipTest, a_ram_poll_is_first_skipped_at_its_sixth_note_up_to_the_next_event) {
  const Loop loop{"ram poll", 40, poll_ram};
  expect_same_end(loop);
  EXPECT_EQ(g_idle_skip_count, 1u) << "one skip reaches the vertical blank";
  EXPECT_EQ(g_idle_skip_last_pc, kLoopPc);
  EXPECT_EQ(g_idle_skip_last_quantum, 40u);
  // Notes 1..5 (candidate, snapshot, pattern, two repeats) run; the sixth skips.
  const RunEnd fast = run(loop, true);
  EXPECT_EQ(fast.iterations_run, 6u);
  EXPECT_EQ(g_idle_skip_cycles + 6 * 40u, fast.cycles);
  EXPECT_GE(fast.cycles, (uint64_t)vblank_cycles);
}

TEST_F(IdleSkipTest, nothing_is_skipped_when_the_next_event_is_nearer_than_one_iteration) {
  const Loop loop{"near event", 40, poll_ram,
                  [](CPUState&) { interrupts_set_cycles_since_vblank(vblank_cycles - 6 * 40 - 20); }};
  expect_same_end(loop);
  EXPECT_EQ(g_idle_skip_count, 0u);
}

TEST_F(IdleSkipTest, a_countdown_from_100_is_advanced_by_at_most_99_iterations_and_keeps_its_register_above_0) {
  const Loop loop{"countdown", 12,
                  [](CPUState& c) {
                    c.r[10]--;
                    return c.r[10] != 0;
                  },
                  [](CPUState& c) { c.r[10] = 100; }};
  expect_same_end(loop);
  const RunEnd fast = run(loop, true);
  EXPECT_EQ(g_idle_skip_count, 1u);
  EXPECT_LE(g_idle_skip_cycles, 99u * 12u);
  EXPECT_EQ(fast.r[10], 0u) << "the loop itself counts the rest down";
  // Straight after the skip the register holds 1 or more.
  boot();
  g_idle_skip_enabled = 1;
  ctx.r[10] = 100;
  for (int i = 0; i < 6; i++) {
    ctx.r[10]--;
    psx_advance_cycles(12);
    psx_idle_note_check(&ctx, kLoopPc);
  }
  EXPECT_EQ(g_idle_skip_count, 1u);
  EXPECT_EQ(ctx.r[10], 1u);
  EXPECT_EQ(g_idle_skip_cycles, (100u - 6u - 1u) * 12u);
}

// ---- Loops that are never skipped ---------------------------------------------

TEST_F(IdleSkipTest, loops_that_are_not_waiting_are_never_skipped) {
  const Loop loops[] = {
      {"countdown by 2", 12, [](CPUState& c) { return (c.r[10] -= 2) != 0; }, [](CPUState& c) { c.r[10] = 4000; }},
      {"two registers", 12,
       [](CPUState& c) {
         c.r[10]--;
         c.r[11]++;
         return c.r[10] != 0;
       },
       [](CPUState& c) { c.r[10] = 4000; }},
      {"a store", 40,
       [](CPUState& c) {
         psx_write_word(kOut, c.r[8]);
         return true;
       }},
      {"an I/O read", 40,
       [](CPUState& c) {
         c.r[8] = psx_read_word(kIstat) & 0;
         return true;
       }},
      {"HI changes", 40,
       [](CPUState& c) {
         c.hi++;
         return true;
       }},
      {"iterations over 32,768 cycles", 32769, poll_ram},
  };
  for (const Loop& loop : loops) {
    SCOPED_TRACE(loop.name);
    expect_same_end(loop);
    EXPECT_EQ(g_idle_skip_count, 0u);
  }
}

TEST_F(IdleSkipTest, a_skip_over_1200000_cycles_is_not_made_at_all) {
  // The event 3,000,000 cycles ahead: the loop runs until it is within
  // 1,200,000, then one skip reaches it.
  const Loop loop{"long wait", 32768, poll_ram, [](CPUState&) { vblank_cycles = 3000000; }};
  expect_same_end(loop);
  const RunEnd fast = run(loop, true);
  EXPECT_EQ(g_idle_skip_count, 1u);
  EXPECT_LE(g_idle_skip_cycles, 1200000u);
  EXPECT_GE(fast.cycles - g_idle_skip_cycles, 3000000u - 1200000u - 32768u) << "no earlier, longer skip";
}

TEST_F(IdleSkipTest, spu_sample_events_limit_a_skip_only_with_i_mask_bit_9_set) {
  // No audio pump: the SPU tick reports no event, so bit 9 changes nothing
  // about where the skip lands; with bit 9 clear it is not even asked.
  const Loop loop{"poll", 40, poll_ram, [](CPUState&) { i_mask = 1; }};
  expect_same_end(loop);
  EXPECT_EQ(g_idle_skip_count, 1u);
  const uint32_t distance_plain = psx_idle_cycles_to_next_observable_event();
  i_mask = 1 | 1u << 9;
  EXPECT_EQ(psx_idle_cycles_to_next_observable_event(), distance_plain);
  EXPECT_GE(psx_idle_cycles_to_next_observable_event(), 1u);
}

int fake_active() { return 1; }

TEST_F(IdleSkipTest, nothing_is_skipped_in_netplay_self_check_precise_mode_verification_or_the_handler) {
  struct Condition {
    const char* name;
    std::function<void()> set;
  };
  const Condition conditions[] = {
      {"netplay",
       [] {
         PsxDeviceHooks d{};
         d.netplay_active = fake_active;
         psx_devices_set_hooks(&d);
       }},
      {"self-check",
       [] {
         PsxExecHooks h{};
         h.selfcheck_enabled = fake_active;
         psx_exec_set_hooks(&h);
       }},
      {"precise mode", [] { g_precise_mode = 1; }},
      {"load/store recording", [] { g_ls_mode = 1; }},
      {"load/store replay", [] { g_ls_replay_active = 1; }},
      {"exception handler", [] { in_exception = 1; }},
      {"native overlay call", [] { g_idle_note_suppress = 1; }},
  };
  for (const Condition& c : conditions) {
    SCOPED_TRACE(c.name);
    const Loop loop{c.name, 40, poll_ram, [&](CPUState&) { c.set(); }};
    run(loop, true);
    EXPECT_EQ(g_idle_skip_count, 0u);
    TearDown();
  }
}

TEST_F(IdleSkipTest, the_switch_resolves_from_the_environment_and_a_state_load_forgets_the_candidate) {
  g_idle_skip_enabled = -1;
  setenv("PSX_IDLE_SKIP", "1", 1);
  EXPECT_TRUE(psx_idle_skip_is_enabled());
  EXPECT_EQ(g_idle_skip_enabled, 1);
  g_idle_skip_enabled = -1;
  setenv("PSX_IDLE_SKIP", "yes", 1);
  EXPECT_FALSE(psx_idle_skip_is_enabled());
  unsetenv("PSX_IDLE_SKIP");

  g_idle_skip_enabled = 1;
  psx_idle_note_check(&ctx, kLoopPc);
  EXPECT_EQ(psx_idle_candidate_pc(), kLoopPc);
  psx_cycles_resync_after_restore(&ctx);
  EXPECT_EQ(psx_idle_candidate_pc(), 0u);
  psx_idle_note_check(&ctx, 0);
  EXPECT_EQ(psx_idle_candidate_pc(), 0u);
}

// ---- Vertical-sync query --------------------------------------------------------

TEST(VsyncQuery, try_is_false_for_every_pc_and_site_lists_ignore_0_duplicates_and_a_49th) {
  psx_vsync_query_hle_reset();
  CPUState ctx{};
  for (uint32_t pc : {0u, 0x80010000u, 0x80040000u, 0xBFC00000u}) EXPECT_FALSE(psx_vsync_query_hle_try(&ctx, pc));
  psx_vsync_query_hle_configure(0x80040000u, 0x80100000u, 0x80100004u, 0x80100008u, 7);
  EXPECT_FALSE(psx_vsync_query_hle_try(&ctx, 0x80040000u)) << "no equivalent here: the compiled function runs";
  EXPECT_FALSE(psx_vsync_query_hle_try(&ctx, 0x80040004u));

  psx_vsync_query_hle_add_event_horizon_site(0);
  for (uint32_t i = 0; i < 49; i++) psx_vsync_query_hle_add_event_horizon_site(0x80020000u + 4 * i);
  psx_vsync_query_hle_add_event_horizon_site(0x80020000u);
  psx_vsync_query_hle_add_extra_event_horizon_site(0x80030000u);
  psx_vsync_query_hle_add_extra_event_horizon_site(0x80030000u);
  psx_vsync_query_hle_set_horizon_any(1);
  psx_vsync_query_hle_set_extra_horizon_enabled(0);

  char buf[1024];
  const int n = psx_vsync_query_hle_stats_json(buf, sizeof buf);
  const std::string expected =
      "\"enabled\":1,\"horizon_enabled\":1,\"extra_horizon_enabled\":0,\"horizon_any\":1,\"calls\":1,\"handled\":0,"
      "\"fallback_mode\":1,\"fallback_diagnostic\":0,\"fallback_layout\":0,\"horizon_sites\":48,\"horizon_hits\":0,"
      "\"horizon_cycles\":0,\"extra_horizon_sites\":1,\"extra_horizon_hits\":0,\"extra_horizon_cycles\":0";
  EXPECT_EQ(std::string(buf), expected);
  EXPECT_EQ(n, (int)expected.size());
  // A short buffer holds a cut, terminated text and the length written.
  char small[16];
  EXPECT_EQ(psx_vsync_query_hle_stats_json(small, sizeof small), 15);
  EXPECT_EQ(std::string(small), expected.substr(0, 15));
  uint64_t hits = 9, cycles = 9;
  psx_vsync_query_hle_horizon_totals(&hits, nullptr);
  psx_vsync_query_hle_horizon_totals(nullptr, &cycles);
  EXPECT_EQ(hits, 0u);
  EXPECT_EQ(cycles, 0u);
  psx_vsync_query_hle_reset();
}

}  // namespace
