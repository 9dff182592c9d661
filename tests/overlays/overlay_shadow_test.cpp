// The shadow run of diff mode on the bare machine: an interpreted reference
// run, the candidate's native code replayed on a copy against the recorded
// loads and stores, and the comparison that decides the divergence kind;
// the divergence records, the first-divergence detail, the per-entry limit,
// the scheduler bail, and a candidate proved equal 32 times running natively.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csetjmp>

#include <string>

#include "bench/ram_loop.h"
#include "psx-runtime/core/exec_verify.h"
#include "psx-runtime/core/gte.h"
#include "psx-runtime/core/guest_time.h"
#include "tests/overlays/overlay_shadow_fixture.h"
#include "tests/overlays/overlay_test_support.h"

namespace {

using nlohmann::json;
using namespace shadow_fixture;

// Runs one routine through overlay_loader_dispatch and reads the outcome back from the loader's
// JSON dumps, its counters and the candidate's own fields. A test installs the routine, sets
// g_plant to the change the native side should make, then calls; install clears g_plant, so the
// plant has to follow it. While a candidate is shadowed, ctx_ and RAM show the interpreted run,
// and the planted change shows up only in the dumps. A divergence takes the candidate out of
// shadowing, so tests that repeat the run either reset and install again or clear device_touch.
class Shadow : public ovtest::OverlayTest {
 protected:
  void SetUp() override {
    OverlayTest::SetUp();
    ram_loop::setup(ctx_);
    exec_verify_connect();
    // The base SetUp zeroes RAM, so the data word is written after it. With a0 = 3 and a1 = 4 the
    // memory routine yields 3 + 4 + 100 = 107, in v0 and in the word after this one.
    ovtest::poke(kData, 100);
  }
  void TearDown() override {
    g_plant = nullptr;
    // ctx_ goes away with the fixture object, so the runtime must not be left with a cause pointer
    // into it.
    psx_irq_set_cause_ptr(nullptr);
    OverlayTest::TearDown();
  }
  static json dump() {
    // Static to keep 256 KB off the stack; the parsed result owns its data, so the next dump may
    // overwrite the buffer.
    static char buf[262144];
    overlay_loader_dump_shadow(buf, sizeof buf);
    return json::parse(buf);
  }
  static json detail() {
    char buf[8192];
    overlay_loader_dump_shadow_detail(buf, sizeof buf);
    return json::parse(buf);
  }
  static uint64_t native_runs() {
    uint64_t native = 0;
    overlay_loader_get_counters(nullptr, nullptr, nullptr, &native, nullptr, nullptr, nullptr, nullptr, nullptr,
                                nullptr, nullptr);
    return native;
  }
  CPUState ctx_{};
};

TEST_F(Shadow, a_candidate_equal_to_its_interpreted_run_32_times_runs_natively_from_then_on) {
  const int32_t ci = install(kMemoryCode);
  ASSERT_GE(ci, 0);
  for (int i = 0; i < 32; i++) {
    ASSERT_EQ(call(ctx_), 1) << i;
    ASSERT_EQ(ctx_.r[2], 107u) << i;
  }
  const json d = dump();
  EXPECT_EQ(d["shadow_calls"], 32);
  EXPECT_EQ(d["divergences"], 0) << d.dump();
  EXPECT_EQ(d["skipped_device"], 0) << "every reference run was recorded";
  EXPECT_EQ(d["in_shadow"], 0);
  EXPECT_EQ(d["native_exec"], 1);
  EXPECT_EQ(overlay::g_registry.cand[ci].diff_passes, 32u);
  EXPECT_EQ(g_native_calls, 32) << "one replay a shadow run";
  // Replays are not counted as native runs; the counter moves only with the next call, the 33rd.
  EXPECT_EQ(native_runs(), 0u);
  ASSERT_EQ(call(ctx_), 1);
  EXPECT_EQ(native_runs(), 1u) << "no longer shadowed";
  EXPECT_EQ(dump()["shadow_calls"], 32);
  EXPECT_EQ(detail()["captured"], 0);
  uint32_t first = 1;
  overlay_loader_get_shadow_summary(nullptr, nullptr, &first);
  EXPECT_EQ(first, 0u);
}

TEST_F(Shadow, a_different_v0_is_one_kind_2_divergence_and_the_candidate_never_runs_natively_again) {
  const int32_t ci = install(kMemoryCode);
  // 107 is 0x6B, and flipping bit 4 gives the 0x7B the record shows as the native value.
  g_plant = [](CPUState* c) { c->r[2] ^= 0x10u; };
  ASSERT_EQ(call(ctx_), 1);
  EXPECT_EQ(ctx_.r[2], 107u) << "the interpreted run stands";
  EXPECT_EQ(psx_read_word(kData + 4), 107u);
  const json d = dump();
  EXPECT_EQ(d["divergences"], 1);
  ASSERT_EQ(d["records"].size(), 1u) << d.dump();
  const json& r = d["records"][0];
  EXPECT_EQ(r["seq"], 1);
  EXPECT_EQ(r["addr"], "0x00120000");
  EXPECT_EQ(r["kind"], 2);
  EXPECT_EQ(r["index"], 2);
  EXPECT_EQ(r["reg"], 2);
  EXPECT_EQ(r["reg_native"], "0x0000007B");
  EXPECT_EQ(r["reg_interp"], "0x0000006B");
  EXPECT_EQ(r["hi"], 0);
  EXPECT_EQ(r["ram_off"], -1);
  EXPECT_EQ(r["trace_ops"], 2) << "one load, one store";
  EXPECT_EQ(r["replay_ops"], 2);
  EXPECT_EQ(r["cycle_native"], r["cycle_interp"]);
  EXPECT_GT(r["cycle_interp"].get<uint64_t>(), 0u);
  const overlay::OverlayCandidate& c = overlay::g_registry.cand[ci];
  // This mark keeps the candidate from both a new shadow run and native execution, as the second
  // call below shows; it is separate from the blacklisted state.
  EXPECT_EQ(c.device_touch, 1);
  EXPECT_EQ(c.diff_passes, 0u);
  EXPECT_NE(c.state, overlay::kCandBlacklisted) << "no scheduler bail";

  const json t = detail();
  EXPECT_EQ(t["captured"], 1);
  EXPECT_EQ(t["addr"], "0x00120000");
  ASSERT_EQ(t["regs"].size(), 1u) << t.dump();
  EXPECT_EQ(t["regs"][0], json::parse(R"({"r":2,"name":"v0","native":"0x0000007B","interp":"0x0000006B"})"));
  uint32_t first = 0;
  overlay_loader_get_shadow_summary(nullptr, nullptr, &first);
  EXPECT_EQ(first, 0x00120000u);

  // Without the plant the native code would agree again, so the refusal rests on the earlier
  // divergence alone.
  g_plant = nullptr;
  const int calls = g_native_calls;
  EXPECT_EQ(call(ctx_), 0) << "the caller interprets";
  EXPECT_EQ(g_native_calls, calls);
  EXPECT_EQ(dump()["shadow_calls"], 1);
}

// The first difference decides the kind, in the comparison's order.
TEST_F(Shadow, the_first_difference_in_the_comparison_order_names_the_kind) {
  struct Row {
    const char* name;
    void (*plant)(CPUState*);
    // index and reg are -1 where the kind has no element to name. In these rows reg is set only
    // for general registers, index also for COP0 and GTE registers and load credits.
    int kind, index, reg, hi, lo;
  };
  // Rows that change two things pin the order: pc wins over v0, a3 over ra, hi over the status
  // register, the status register over GTE data, and load credit over the pending register.
  const Row rows[] = {
      {"pc", [](CPUState* c) { c->pc = 0x80120100u; c->r[2] ^= 1; }, 1, -1, -1, 0, 0},
      {"a3 before ra", [](CPUState* c) { c->r[7] ^= 1; c->r[31] ^= 4; }, 2, 7, 7, 0, 0},
      {"hi", [](CPUState* c) { c->hi ^= 1; c->cop0[12] ^= 1; }, 3, -1, -1, 1, 0},
      {"lo", [](CPUState* c) { c->lo ^= 1; }, 4, -1, -1, 0, 1},
      {"status register", [](CPUState* c) { c->cop0[12] ^= 1; c->gte_data[0] ^= 1; }, 5, 12, -1, 0, 0},
      {"GTE data", [](CPUState* c) { c->gte_data[9] ^= 1; }, 6, 9, -1, 0, 0},
      {"GTE control", [](CPUState* c) { c->gte_ctrl[31] ^= 1; }, 7, 31, -1, 0, 0},
      {"HI/LO ready", [](CPUState* c) { c->muldiv_ready_cycle += 3; }, 8, -1, -1, 0, 0},
      {"GTE ready", [](CPUState* c) { c->gte_ready_cycle += 3; }, 9, -1, -1, 0, 0},
      {"load credit", [](CPUState* c) { c->ld_credit[32] ^= 1; c->ld_pending_reg ^= 1; }, 10, 32, -1, 0, 0},
      {"credit register", [](CPUState* c) { c->ld_credit_reg ^= 1; }, 11, -1, -1, 0, 0},
      {"last retired", [](CPUState* c) { c->ld_last_retired ^= 1; }, 12, -1, -1, 0, 0},
      {"pending register", [](CPUState* c) { c->ld_pending_reg ^= 1; }, 13, -1, -1, 0, 0},
      {"pending credit", [](CPUState* c) { c->ld_pending_credit ^= 1; }, 14, -1, -1, 0, 0},
      {"cycles", [](CPUState*) { psx_advance_cycles_slow(3); }, 15, -1, -1, 0, 0},
      {"store value", [](CPUState* c) { c->write_word(kData + 4, 1); }, 16, -1, -1, 0, 0},
      {"extra load", [](CPUState* c) { (void)c->read_word(kData); }, 16, -1, -1, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    overlay::reset_all();
    install(kMemoryCode);
    g_plant = row.plant;
    ASSERT_EQ(call(ctx_), 1);
    const json d = dump();
    ASSERT_EQ(d["records"].size(), 1u) << d.dump();
    const json& r = d["records"][0];
    EXPECT_EQ(r["kind"], row.kind) << r.dump();
    EXPECT_EQ(r["index"], row.index);
    EXPECT_EQ(r["reg"], row.reg);
    EXPECT_EQ(r["hi"], row.hi);
    EXPECT_EQ(r["lo"], row.lo);
    EXPECT_EQ(ctx_.r[2], 107u) << "the interpreted run stands";
    EXPECT_EQ(psx_read_word(kData + 4), 107u) << "the replay's stores never reach RAM";
  }
}

// Native code that loads the data word as the routine does, then stores 1
// where the routine stores the sum, telling the recorder the store's PC.
void stores_one(CPUState* c) {
  (void)c->read_word(c->r[6]);
  // kEntry + 12 is where the routine's own sw stands, and it is the trace_pc the first row
  // expects. The address matches the recorded store, so only the value differs: 1 against 107
  // (0x6B).
  ls_set_current_pc(kEntry + 12);
  c->write_word(c->r[6] + 4, 1);
  ls_set_current_pc(0);
}

// The record carries the recorder's first mismatch as it reports it (the
// replay's value as expected, the recorded one as actual); a replay that
// only runs past the recorded accesses fails with no mismatch named.
TEST_F(Shadow, a_replay_storing_another_value_reports_the_recorders_first_mismatch) {
  struct Row {
    const char* name;
    void (*native)(CPUState*);  // null: the fixture's code
    void (*plant)(CPUState*);
    const char *trace_pc, *trace_addr, *trace_expected, *trace_actual;
    int trace_kind;
  };
  const Row rows[] = {
      {"another value", stores_one, nullptr, "0x8012000C", "0x80130004", "0x00000001", "0x0000006B", 3},
      {"past the recorded accesses", nullptr, [](CPUState* c) { c->write_word(kData + 4, 1); }, "0x00000000",
       "0x00000000", "0x00000000", "0x00000000", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    overlay::reset_all();
    const int32_t ci = install(kMemoryCode);
    // install always registers native_code, so another body is put in afterwards. stores_one
    // writes no register though the routine sets t0, v0 and v1, and the kind is still 16: the
    // recorder's mismatch comes ahead of the register comparison.
    if (row.native) overlay::g_registry.cand[ci].fn = row.native;
    g_plant = row.plant;
    ASSERT_EQ(call(ctx_), 1);
    const json r = dump()["records"][0];
    EXPECT_EQ(r["kind"], 16) << r.dump();
    EXPECT_EQ(r["trace_ops"], 2);
    EXPECT_EQ(r["replay_ops"], 2) << "the load and the store consumed";
    EXPECT_EQ(r["trace_kind"], row.trace_kind);
    EXPECT_EQ(r["trace_pc"], row.trace_pc);
    EXPECT_EQ(r["trace_addr"], row.trace_addr);
    EXPECT_EQ(r["trace_expected"], row.trace_expected);
    EXPECT_EQ(r["trace_actual"], row.trace_actual);
    EXPECT_EQ(psx_read_word(kData + 4), 107u);
  }
}

TEST_F(Shadow, a_seventeenth_divergence_of_one_entry_is_counted_but_not_recorded) {
  const int32_t ci = install(kAluCode);
  g_plant = [](CPUState* c) { c->r[3] ^= 1; };
  for (int i = 0; i < 17; i++) {
    overlay::g_registry.cand[ci].device_touch = 0;  // shadowed once more
    ASSERT_EQ(call(ctx_), 1) << i;
  }
  const json d = dump();
  EXPECT_EQ(d["divergences"], 17);
  ASSERT_EQ(d["records"].size(), 16u);
  EXPECT_EQ(d["records"][15]["seq"], 16);
  EXPECT_EQ(d["records"][0]["trace_ops"], 0);
  // The detail stays the first divergence's.
  overlay::g_registry.cand[ci].device_touch = 0;
  // Changes a0 this time; had the detail been taken again, it would name a0 instead of v1.
  g_plant = [](CPUState* c) { c->r[4] ^= 1; };
  ASSERT_EQ(call(ctx_), 1);
  const json t = detail();
  ASSERT_EQ(t["regs"].size(), 1u);
  EXPECT_EQ(t["regs"][0]["name"], "v1");
}

TEST_F(Shadow, a_scheduler_bail_during_the_replay_blacklists_the_candidate_as_kind_18) {
  const int32_t ci = install(kAluCode);
  g_plant = [](CPUState*) {
    // The plant runs inside the replay, so the bail is accepted here and raises g_psx_call_bail;
    // the same call after the dispatch returns 0.
    EXPECT_EQ(overlay_loader_shadow_native_thread_switch_bail(), 1);
    EXPECT_EQ(g_psx_call_bail, 1);
  };
  ASSERT_EQ(call(ctx_), 1);
  EXPECT_EQ(g_psx_call_bail, 0) << "the call bail is the replay's own";
  const json r = dump()["records"][0];
  EXPECT_EQ(r["kind"], 18);
  EXPECT_EQ(overlay::g_registry.cand[ci].state, overlay::kCandBlacklisted);
  EXPECT_STREQ(overlay_loader_last_msg(), "blacklist shadow scheduler divergence 0x00120000");
  EXPECT_EQ(overlay_loader_shadow_native_thread_switch_bail(), 0) << "no replay runs now";
}

// Globals, because the plant is a plain function pointer and its lambda can capture nothing.
jmp_buf s_escape;
uint64_t s_cycles_at_escape = 0;

// The run loop's scheduler escapes out of the native replay: the replay's
// swapped-in cycle counter and GTE suppression end with the shadow, which
// leaves no record.
TEST_F(Shadow, an_escape_out_of_the_native_replay_abandons_it_and_gives_the_live_clock_back) {
  const int32_t ci = install(kMemoryCode);
  const uint64_t before = psx_get_cycle_count();
  g_plant = [](CPUState*) {
    psx_advance_cycles_slow(1000);
    // Read before the fixup, which gives the live clock back. The fixup in turn has to run before
    // longjmp, since the jump skips whatever the loader does after a replay returns.
    s_cycles_at_escape = psx_get_cycle_count();
    overlay_loader_shadow_scheduler_escape_fixup();
    longjmp(s_escape, 1);
  };
  // ci and before keep their values across the jump because nothing changes them after setjmp.
  if (setjmp(s_escape) == 0) {
    call(ctx_);
    FAIL() << "the replay did not escape";
  }
  const json d = dump();
  EXPECT_EQ(d["escapes"], 1);
  EXPECT_EQ(d["escapes_native"], 1);
  EXPECT_EQ(d["in_shadow"], 0);
  EXPECT_EQ(d["native_exec"], 1);
  EXPECT_EQ(d["divergences"], 0);
  EXPECT_TRUE(d["records"].empty());
  EXPECT_EQ(overlay::g_registry.cand[ci].device_touch, 1);
  EXPECT_EQ(overlay::g_dispatch.replay_cand, -1);
  EXPECT_EQ(g_ls_mode, 0);
  EXPECT_EQ(g_ls_replay_active, 0);
  // If the routine takes c cycles, the live clock stands at before + c and the replay's stood at
  // before + c + 1000, as the native side runs the same routine from the same start. A clock left
  // swapped in would make the two equal.
  const uint64_t live = psx_get_cycle_count();
  EXPECT_EQ(live + 1000, s_cycles_at_escape) << "the replay counted from the shadow's start on a clock of its own";
  EXPECT_GT(live, before) << "the interpreted run's cycles stand";
  // A begin that returns 1 shows that none was still open; the matching end closes it again for
  // the next test.
  EXPECT_EQ(gte_replay_side_effects_begin(), 1) << "the GTE suppression was ended";
  gte_replay_side_effects_end();
  g_ls_replay_active = 1;  // lets a cycle replay begin
  EXPECT_TRUE(psx_cycle_replay_begin(0)) << "the cycle replay was ended";
  psx_cycle_replay_end();
  g_ls_replay_active = 0;
}

TEST_F(Shadow, the_detail_dump_is_cut_to_its_buffer_and_counts_everything) {
  install(kAluCode);
  // Three changes, while a divergence record names only the first: the detail lists each differing
  // general register, here v0 and ra, and gives hi and lo as pairs whether they differ or not.
  g_plant = [](CPUState* c) {
    c->r[2] ^= 1;
    c->r[31] ^= 8;
    c->lo ^= 2;
  };
  ASSERT_EQ(call(ctx_), 1);
  char full[8192];
  const int32_t n = overlay_loader_dump_shadow_detail(full, sizeof full);
  ASSERT_EQ(n, (int32_t)std::strlen(full));
  const json t = json::parse(full);
  ASSERT_EQ(t["regs"].size(), 2u);
  EXPECT_EQ(t["regs"][1]["name"], "ra");
  EXPECT_NE(t["lo"]["native"], t["lo"]["interp"]);
  EXPECT_EQ(t["hi"]["native"], t["hi"]["interp"]);
  // Four bytes past the 16 handed over serve as guards. Like snprintf, the dump returns the full
  // length n even when cut, and writes 15 characters and a terminator.
  char small[16 + 4];
  std::memset(small, '#', sizeof small);
  EXPECT_EQ(overlay_loader_dump_shadow_detail(small, 16), n);
  EXPECT_EQ(std::string(small, 15), std::string(full, 15));
  EXPECT_EQ(small[15], '\0');
  EXPECT_EQ(small[16], '#');
}

}  // namespace
