// Native dispatch on RAM filled by the tests, with test functions as the
// candidates' native code: the lazy-miss cache, flavor order over stale
// candidates, rehash after a same-bytes rewrite, range dispatch, self-
// modification blacklisting, the native switch; the interrupt-check gates
// inside native code and the cycle charge; the escape fix-ups; the dumps and
// the status getter on small buffers.
#include <csetjmp>

#include "overlay_test_support.h"
#include "psx-runtime/core/scheduler.h"
#include "psx-runtime/overlays/overlay_shard_entries.h"
#include "psx-runtime/overlays/overlays.h"

using namespace ovtest;
using namespace overlay;

namespace {

// The candidates' native code is a plain function pointer without captures, so it reports through
// these globals. SetUp zeroes them for each test.
int s_calls = 0;
uint32_t s_seen_pc = 0;
// The value left in r[2] tells the test which candidate ran: 0xA here, 0xB from mark_b. The saved
// PC shows the address at which the dispatcher entered the code.
void mark_a(CPUState* ctx) {
  s_calls++;
  s_seen_pc = ctx->pc;
  ctx->r[2] = 0xA;
}
void mark_b(CPUState* ctx) {
  s_calls++;
  ctx->r[2] = 0xB;
}

// Makes the loader active without loading a cache, so the registry holds just what a test
// registers.
class DispatchTest : public OverlayTest {
 protected:
  void SetUp() override {
    OverlayTest::SetUp();
    floor_ = g_overlay_region_floor;
    g_overlay_region_floor = 0x00100000u;
    g_loader.active = 1;
    s_calls = 0;
    s_seen_pc = 0;
    ctx_ = CPUState{};
  }
  void TearDown() override {
    g_overlay_region_floor = floor_;
    // The range test switches this mode on; clearing it here keeps later tests on dispatch by
    // entry address, even when an assertion ended that test early.
    g_psx_cps_mode = 0;
    OverlayTest::TearDown();
  }
  // Code at entry and a valid candidate over it.
  int32_t candidate(uint32_t entry, OverlayFuncFn fn, uint8_t flavor = 1, bool stale = false,
                    uint32_t words = 4) {
    // The code is written first, because the CRC below must match what lies in RAM. A stale
    // candidate differs in one flipped CRC bit, which is enough to fail validation while the entry
    // and range stay correct. With the default four words the range is 16 bytes.
    std::vector<uint32_t> code(words, kNop);
    code[0] = addiu(2, 0, 1);
    poke_code(entry, code);
    OverlayManifestEntry rec = record(entry, 0, {{entry, 4 * words}});
    rec.crc = record_crc(rec) ^ (stale ? 1u : 0u);
    const int32_t before = g_registry.count;
    EXPECT_EQ(cand_register(phys(entry), fn, &rec, 0, flavor), 1);
    return before;
  }
  uint32_t floor_ = 0;
  CPUState ctx_{};
};

TEST_F(DispatchTest, AMissIsRememberedUntilAGenerationMoves) {
  EXPECT_EQ(overlay_loader_dispatch(&ctx_, 0x80120000u), 0);
  // A candidate registered behind the cache's back is not seen...
  candidate(0x80120000u, mark_a);
  EXPECT_EQ(overlay_loader_dispatch(&ctx_, 0x80120000u), 0);
  // Registering a candidate does not clear the remembered miss, so the second dispatch goes back
  // to the interpreter without looking at the registry.
  EXPECT_EQ(s_calls, 0);
  // ...until a code write moves the watched-code generation.
  overlay_loader_note_code_write();
  EXPECT_EQ(overlay_loader_dispatch(&ctx_, 0x80120000u), 1);
  EXPECT_EQ(s_calls, 1);
  uint64_t native = 0, interpreted = 0;
  overlay_loader_get_counters(nullptr, nullptr, nullptr, &native, &interpreted, nullptr, nullptr, nullptr, nullptr,
                              nullptr, nullptr);
  // Both early misses count as interpreted, including the one answered from the cache; the single
  // native run is the third dispatch.
  EXPECT_EQ(native, 1u);
  EXPECT_EQ(interpreted, 2u);
}

TEST_F(DispatchTest, CleanCompiledTextIsAnsweredWithoutStoringAMiss) {
  // Physical 0x40000 lies below the floor of 0x100000 set by the fixture, in the compiled game
  // text. The call returns 0 as a miss would, but must leave the cache slot empty.
  EXPECT_EQ(overlay_loader_dispatch(&ctx_, 0x80040000u), 0);
  // The slot is the word address masked to the table size, which requires a power-of-two number of
  // entries. An address of zero marks an unused slot.
  const LazyMissEntry& e = g_lazy_miss[(0x80040000u >> 2) & (kLazyMissEntries - 1)];
  EXPECT_EQ(e.addr, 0u);
  g_loader.active = 0;
  EXPECT_EQ(overlay_loader_dispatch(&ctx_, 0x80120000u), 0);
}

TEST_F(DispatchTest, AStaleHigherFlavorIsPassedOverForAValidLowerOne) {
  candidate(0x80120000u, mark_b, 1);
  // The second registration over the same bytes: higher flavor, wrong CRC.
  OverlayManifestEntry rec = record(0x80120000u, 0, {{0x80120000u, 16}});
  rec.crc = record_crc(rec) ^ 1u;
  ASSERT_EQ(cand_register(0x00120000u, mark_a, &rec, 0, 2), 1);
  // Confirms that the stale candidate heads the chain. Without this the test could pass simply
  // because the valid candidate was looked at first.
  ASSERT_EQ(g_registry.cand[cand_chain_head(0x00120000u)].flavor, 2);
  EXPECT_EQ(overlay_loader_dispatch(&ctx_, 0x80120000u), 1);
  EXPECT_EQ(ctx_.r[2], 0xBu);
}

TEST_F(DispatchTest, ARewriteWithTheSameBytesRehashesOnceThenTakesTheFastPath) {
  // The two tests that store through psx_write_word call this first, since they depend on the
  // loader noticing the store.
  overlay_loader_install();
  candidate(0x80120000u, mark_a);
  EXPECT_EQ(overlay_loader_dispatch(&ctx_, 0x80120000u), 1);
  // Taken after the first dispatch, so whatever hashing that one needed is not counted.
  const int32_t rehashes = g_registry.v.rehashes;
  // Storing the old value back still counts as a write, so the next dispatch must hash the code
  // again. The CRC matches and the candidate stays usable. With no write in between, the third
  // dispatch takes the fast path and adds no rehash.
  psx_write_word(0x80120000u, psx_read_word(0x80120000u));
  EXPECT_EQ(overlay_loader_dispatch(&ctx_, 0x80120000u), 1);
  EXPECT_EQ(g_registry.v.rehashes, rehashes + 1);
  const uint64_t fast = overlay_loader_gen_fastpath();
  EXPECT_EQ(overlay_loader_dispatch(&ctx_, 0x80120000u), 1);
  EXPECT_EQ(overlay_loader_gen_fastpath(), fast + 1);
  EXPECT_EQ(s_calls, 3);
}

TEST_F(DispatchTest, RangeModeRunsTheCoveringCandidateAtTheTarget) {
  g_psx_cps_mode = 1;
  // Eight words cover 0x120000 to 0x12001F. The target 0x120008 is inside, though no candidate has
  // its entry there, while 0x120020 is the first address past the end and yields -1.
  candidate(0x80120000u, mark_a, 1, false, 8);
  EXPECT_EQ(overlay_find_by_range(0x00120008u), 0);
  EXPECT_EQ(overlay_loader_dispatch(&ctx_, 0x80120008u), 1);
  // The context starts with a PC of zero, so the dispatcher must have set it to the requested
  // target rather than to the candidate's entry.
  EXPECT_EQ(s_seen_pc, 0x80120008u);
  char ring[512];
  overlay_loader_dump_native_ring(ring, sizeof ring);
  EXPECT_NE(std::string(ring).find("\"recent\":[{\"addr\":\"0x80120008\""), std::string::npos) << ring;
  EXPECT_EQ(overlay_find_by_range(0x00120020u), -1);
}

// Both stores hit the function's own 16 bytes. The "-" logged between them overwrites the message
// from the first store; if it is still the last message afterwards, the second store logged
// nothing.
void store_into_own_code(CPUState*) {
  s_calls++;
  psx_write_word(0x80120004u, 0x12345678u);
  loader_log("-");
  psx_write_word(0x80120008u, 0x12345678u);
}

TEST_F(DispatchTest, AStoreIntoRunningCodeBlacklistsItOnce) {
  overlay_loader_install();
  candidate(0x80120000u, store_into_own_code);
  // The run that modifies its own code is allowed to finish and counts as handled. The blacklist
  // takes effect at the next dispatch, which returns 0 without another call.
  EXPECT_EQ(overlay_loader_dispatch(&ctx_, 0x80120000u), 1);
  int32_t selfmod = 0, valid = 0;
  overlay_loader_get_reload_debug(&valid, &selfmod, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(selfmod, 1);
  EXPECT_EQ(valid, 0);
  EXPECT_STREQ(overlay_loader_last_msg(), "-");
  EXPECT_EQ(g_registry.cand[0].state, kCandBlacklisted);
  EXPECT_EQ(overlay_loader_dispatch(&ctx_, 0x80120000u), 0);
  EXPECT_EQ(s_calls, 1);
}

TEST_F(DispatchTest, NativeSwitchOffOrBlockedCountsWouldRun) {
  candidate(0x80120000u, mark_a);
  overlay_loader_set_native_exec(0);
  EXPECT_EQ(overlay_loader_dispatch(&ctx_, 0x80120000u), 0);
  // Native execution is switched back on so that the block is the only reason for the second
  // refusal. Both refusals count in would_run, but just this one counts as a block hit.
  overlay_loader_set_native_exec(1);
  overlay_loader_native_block_add(0x80120000u);
  EXPECT_EQ(overlay_loader_dispatch(&ctx_, 0x80120000u), 0);
  EXPECT_EQ(overlay_loader_native_block_hits(), 1u);
  EXPECT_EQ(s_calls, 0);
  EXPECT_EQ(g_dispatch.would_run, 2u);
}

void reports_bad_entry(CPUState* ctx) { psx_native_bad_entry(ctx, 1, 2); }

TEST_F(DispatchTest, ABadEntryReportTakesTheRunBack) {
  candidate(0x80120000u, reports_bad_entry);
  // The native function was entered, yet dispatch returns 0 so that the caller handles the address
  // itself. The run counter goes back to zero and the flag is cleared, so the next dispatch starts
  // without it.
  EXPECT_EQ(overlay_loader_dispatch(&ctx_, 0x80120000u), 0);
  EXPECT_EQ(g_dispatch.native_runs, 0u);
  EXPECT_EQ(g_native_bad_entry, 0);
}

// ---- Interrupt checks inside native code ----

class GateTest : public DispatchTest {
 protected:
  void SetUp() override {
    DispatchTest::SetUp();
    saved_stat_ = i_stat;
    saved_mask_ = i_mask;
    saved_cycles_ = psx_cycle_count;
    // With no interrupt pending or enabled, a check that passes the earlier gates ends at "none",
    // which gives the gate tests a known baseline.
    i_stat = i_mask = 0;
  }
  void TearDown() override {
    i_stat = saved_stat_;
    i_mask = saved_mask_;
    psx_cycle_count = saved_cycles_;
    g_call_unit_depth = 0;
    DispatchTest::TearDown();
  }
  // Which gate ended one check: "unit", "supp", "none", "sr" or "deliv".
  std::string check() {
    // Copies the whole loader state and then looks for the skip counter that moved. Each gate has
    // its own counter, and "enter" means that none of them changed.
    const LoaderState before = g_loader;
    overlay_ci_wrapper(&ctx_);
    if (g_loader.ci_skip_unit != before.ci_skip_unit) return "unit";
    if (g_loader.ci_skip_supp != before.ci_skip_supp) return "supp";
    if (g_loader.ci_skip_none != before.ci_skip_none) return "none";
    if (g_loader.ci_skip_sr != before.ci_skip_sr) return "sr";
    if (g_loader.ci_skip_deliv != before.ci_skip_deliv) return "deliv";
    return "enter";
  }
  uint32_t saved_stat_ = 0, saved_mask_ = 0;
  uint64_t saved_cycles_ = 0;
};

TEST_F(GateTest, GatesStopChecksInOrder) {
  EXPECT_EQ(check(), "none");
  g_call_unit_depth = 1;
  // Nothing is pending, yet "unit" is reported instead of "none", so the unit gate must come
  // before the test for pending interrupts.
  EXPECT_EQ(check(), "unit");
  g_call_unit_depth = 0;

  // With an interval of 3, two checks are suppressed and the third passes, to end at "none". With
  // an interval of 0 the check is suppressed.
  overlay_loader_set_irq_suppress(1, 3);
  EXPECT_EQ(check(), "supp");
  EXPECT_EQ(check(), "supp");
  EXPECT_EQ(check(), "none");
  overlay_loader_set_irq_suppress(1, 0);
  EXPECT_EQ(check(), "supp");
  overlay_loader_set_irq_suppress(0, 0);

  // Bit 2 is the CD-ROM line. While it alone is pending the check is suppressed. With 5 the
  // vertical blank on bit 0 is pending too, so the check goes on to the status register gate.
  i_stat = i_mask = 4;
  g_loader.irq_suppress_cdrom_only = 1;
  EXPECT_EQ(check(), "supp");
  i_stat = i_mask = 5;
  ctx_.cop0[12] = 0;
  EXPECT_EQ(check(), "sr");
  // Bit 0 of the status register enables interrupts globally, but the hardware line also needs its
  // mask bit, bit 10. With the value 1 that bit is clear, so the check still stops at this gate.
  ctx_.cop0[12] = 1;  // interrupts on, hardware line masked
  EXPECT_EQ(check(), "sr");
  g_loader.irq_suppress_cdrom_only = 0;
  uint64_t supp = 0;
  overlay_loader_get_ci_skip_diag(nullptr, &supp, nullptr, nullptr, nullptr, nullptr);
  // Two from the interval of 3, one from the interval of 0 and one from the CD-ROM case make four.
  EXPECT_EQ(supp, 4u);
}

TEST_F(GateTest, BudgetLetsAtMostOneCheckPassPerBudget) {
  g_loader.irq_budget_cycles = 1000;
  // -1 stands for no earlier check, so the first one passes at once.
  g_loader.irq_last_check_cycle = -1;
  std::string seen;
  for (int i = 0; i < 7; i++) {
    psx_cycle_count = saved_cycles_ + 400u * (uint64_t)i;
    seen += check() == "supp" ? 'S' : 'P';
  }
  // Checks come every 400 cycles and pass at 0, 1200 and 2400. The budget restarts at the check
  // that passed: at 2000 just 800 cycles have gone by since 1200, so that one is still suppressed.
  EXPECT_EQ(seen, "PSSPSSP");
}

TEST_F(GateTest, ACallFromTheInterpreterIsAUnitForItsChecks) {
  // Static, because a lambda that converts to a function pointer cannot capture a local variable.
  static std::string gate;
  candidate(0x80120000u, [](CPUState* ctx) {
    const uint64_t unit = g_loader.ci_skip_unit;
    overlay_ci_wrapper(ctx);
    gate = g_loader.ci_skip_unit != unit ? "unit" : "other";
  });
  EXPECT_EQ(overlay_loader_call_native(&ctx_, 0x80120000u), 1);
  EXPECT_EQ(gate, "unit");
  EXPECT_EQ(g_call_unit_depth, 0);
  // The same code dispatched directly is not a unit, so its check gets past the unit gate. This
  // shows that the depth comes from the call path and not from the candidate.
  EXPECT_EQ(overlay_loader_dispatch(&ctx_, 0x80120000u), 1);
  EXPECT_EQ(gate, "other");
  // Nothing known at the target: not even a dispatch.
  EXPECT_EQ(overlay_loader_call_native(&ctx_, 0x80130000u), 0);
  EXPECT_EQ(g_dispatch.interpreted, 0u);
}

TEST_F(GateTest, CycleChargeCommitsAnOverflowingBatchApart) {
  const int32_t saved_service = psx_in_device_service;
  psx_in_device_service = 1;  // no device work in this test
  struct Row {
    // 0xFFFFFFF0 + 0x20 would wrap to 0x10 in 32 bits, while the counter must advance by
    // 0x100000010. The largest pair gives 0x1FFFFFFFE.
    uint32_t batch, n;
  } rows[] = {{0, 10}, {5, 10}, {0xFFFFFFF0u, 0x20}, {0xFFFFFFFFu, 0xFFFFFFFFu}, {0, 0}};
  for (const Row& r : rows) {
    const uint64_t before = psx_cycle_count;
    g_psx_cyc_batch = r.batch;
    g_psx_cyc_batch_limit = 99;
    overlay_shard_advance_cycles(r.n);
    EXPECT_EQ(psx_cycle_count - before, (uint64_t)r.batch + r.n) << r.batch << "+" << r.n;
    EXPECT_EQ(g_psx_cyc_batch, 0u);
    // The batch limit is reset to 0 when there was a batch to commit; with an empty batch it keeps
    // its old value of 99.
    EXPECT_EQ(g_psx_cyc_batch_limit, r.batch ? 0u : 99u);
  }
  psx_in_device_service = saved_service;
}

// ---- Escapes out of native code ----

jmp_buf s_escape;

TEST_F(GateTest, AnEscapeLeavesNoActiveCallsUnitsOrHiddenCdromLine) {
  // Native code entered as a unit escapes to the run loop.
  candidate(0x80120000u, [](CPUState*) {
    // longjmp abandons the frames of the dispatcher, so nothing after the native call runs. The
    // fix-up must undo the depth, active-call and unit records before the jump.
    overlay_loader_shadow_scheduler_escape_fixup();
    longjmp(s_escape, 1);
  });
  // setjmp returns 0 on the direct pass and 1 after the jump, so the call is made once and control
  // carries on with the checks below.
  if (setjmp(s_escape) == 0) overlay_loader_call_native(&ctx_, 0x80120000u);
  EXPECT_EQ(g_call_unit_depth, 0);
  EXPECT_EQ(g_dispatch.active_depth, 0);
  EXPECT_EQ(g_dispatch.unit_count, 0);
  EXPECT_EQ(overlay_loader_native_inprogress(), 0u);

  // Escapes to an exception frame: only what was taken inside the handler
  // (nesting 1) is left; a line hidden by a check outside it stays hidden
  // until an escape leaves that check too.
  const int32_t saved_nest = exception_nest_depth;
  struct Row {
    int32_t target_nest;
    int32_t depth_after, units_after;
    uint32_t stat_after;
  } rows[] = {{1, 1, 1, 1u}, {0, 0, 0, 5u}};
  for (const Row& r : rows) {
    g_dispatch = DispatchState{};
    g_call_unit_depth = 0;
    exception_nest_depth = 0;
    active_push(0);
    unit_enter();
    g_dispatch.cdrom_hidden = 1;
    // Records the nesting at which the line was hidden; the fix-up compares this with the target
    // to decide whether the line comes back.
    g_dispatch.cdrom_hidden_nest = 0;
    i_stat = 1;
    exception_nest_depth = 1;
    active_push(0);
    unit_enter();
    exception_nest_depth = r.target_nest;
    overlay_loader_shadow_escape_fixup(psx_exception_setjmp_epoch());
    EXPECT_EQ(g_dispatch.active_depth, r.depth_after) << r.target_nest;
    EXPECT_EQ(g_call_unit_depth, r.units_after) << r.target_nest;
    EXPECT_EQ(i_stat, r.stat_after) << r.target_nest;
  }
  exception_nest_depth = saved_nest;
  // The last row works on hand-made dispatch state, which must not reach TearDown or the next
  // test.
  g_dispatch = DispatchState{};
  g_dispatch.replay_cand = -1;
}

// ---- Dumps and status ----

TEST_F(DispatchTest, DumpsCountEverythingButWriteOnlyIntoTheBuffer) {
  // Three candidates 0x100 bytes apart do not overlap. The single dispatch after them gives the
  // native ring an entry to show.
  for (int i = 0; i < 3; i++) candidate(0x80120000u + 0x100u * (uint32_t)i, mark_a);
  overlay_loader_dispatch(&ctx_, 0x80120000u);
  struct Dump {
    const char* name;
    int32_t (*fn)(char*, int32_t);
  } dumps[] = {
      {"candidates", overlay_loader_dump_candidates},
      {"ring", overlay_loader_dump_native_ring},
      {"shadow", overlay_loader_dump_shadow},
      {"candidates_at", [](char* b, int32_t s) { return overlay_loader_dump_candidates_at(0x80120000u, b, s); }},
      {"lazy_at", [](char* b, int32_t s) { return overlay_loader_dump_lazy_at(0x80120000u, b, s); }},
  };
  for (const Dump& d : dumps) {
    char big[8192];
    const int32_t full = d.fn(big, sizeof big);
    // The text has to be longer than 8 characters, or the 8-byte call below would not be cutting
    // anything.
    ASSERT_GT(full, 8) << d.name;
    EXPECT_EQ((int32_t)std::strlen(big), full) << d.name;
    // A buffer smaller than the fixed text: cut and terminated inside it,
    // nothing past it; the length counts what did not fit.
    char small[16];
    // Just the first 8 of the 16 bytes are offered to the dump. The other half keeps its '#'
    // filling unless something writes past the given size.
    std::memset(small, '#', sizeof small);
    const int32_t cut = d.fn(small, 8);
    ASSERT_NE(std::memchr(small, '\0', 8), nullptr) << d.name;
    EXPECT_GE(cut, (int32_t)std::strlen(small)) << d.name;
    for (int i = 8; i < 16; i++) EXPECT_EQ(small[i], '#') << d.name;
    // A null buffer of size zero is a valid way to ask for the length alone.
    EXPECT_GE(d.fn(nullptr, 0), 2) << d.name;
  }
  char small[8];
  // The return value is the length of the whole text, as with snprintf, so it can be far above the
  // buffer size. The 8-byte buffer itself holds 7 characters and the terminator.
  EXPECT_GT(overlay_loader_dump_native_ring(small, sizeof small), 64);
  EXPECT_EQ(std::strlen(small), 7u);
  char cands[8192];
  overlay_loader_dump_candidates(cands, sizeof cands);
  EXPECT_NE(std::string(cands).find("{\"addr\":\"0x00120000\",\"state\":0,\"nranges\":1,"), std::string::npos)
      << cands;
}

TEST_F(DispatchTest, StatusTextsAreCutToTheirCapacityAndTerminated) {
  std::snprintf(g_loader.cache_dir, sizeof g_loader.cache_dir, "/some/cache");
  std::snprintf(g_loader.game_id, sizeof g_loader.game_id, "GAME");
  char dir[8], id[8];
  std::memset(dir, '#', sizeof dir);
  std::memset(id, '#', sizeof id);
  int32_t active = 0;
  // Outputs that are not wanted may be null. A capacity of 0 leaves the buffer untouched, without
  // even a terminator, while 4 leaves room for three characters of "GAME".
  overlay_loader_get_status(&active, nullptr, nullptr, dir, 0, id, 4, nullptr, 0, nullptr, nullptr, nullptr);
  EXPECT_EQ(active, 1);
  EXPECT_EQ(dir[0], '#');
  EXPECT_STREQ(id, "GAM");
  // A negative capacity is treated like zero and must not be taken for a huge unsigned size. A
  // capacity of 1 has room for the terminator alone, so the text becomes empty.
  overlay_loader_get_status(nullptr, nullptr, nullptr, dir, -5, id, 1, nullptr, 0, nullptr, nullptr, nullptr);
  EXPECT_EQ(dir[0], '#');
  EXPECT_EQ(id[0], '\0');
}

}  // namespace
