// Overlay loader state: the environment options read at start-up, the
// native-block list, the probe and IRQ switches, the watched-code generation
// and the shard callback table.
#include <cstdlib>
#include <string>

#include "psx-runtime/core/guest_time.h"
#include "psx-runtime/core/scheduler.h"
#include "psx-runtime/overlays/overlay_shard_entries.h"
#include "tests/overlays/overlay_test_support.h"

namespace {

using namespace ovtest;
using overlay::g_loader;

// Sets environment variables for one test and removes them afterwards.
class ScopedEnv {
 public:
  // Only the name pointers are stored, so a name must outlive this object, as string literals do.
  // setenv copies the value, so that may point into a local string.
  explicit ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (const auto& [name, value] : vars) {
      names_.push_back(name);
      setenv(name, value, 1);
    }
  }
  ~ScopedEnv() {
    for (const char* name : names_) unsetenv(name);
  }

 private:
  std::vector<const char*> names_;
};

class OverlayLoader : public OverlayTest {
 protected:
  // The loader reads its environment options inside this call, so a test sets its variables first
  // and may remove them as soon as it returns.
  void init() { overlay_loader_init("/tmp/overlay-cache", "GAME", 0x1234ABCD); }
};

TEST_F(OverlayLoader, NativeBlockFromTheEnvironmentKeepsOnePhysicalEntry) {
  // All three spellings reduce to one physical address: 0x80010000 and 0xA0010000 both lose their
  // top three bits and become 0x00010000. Commas and spaces both separate items, and neither the
  // stray x nor the final 0 adds an entry.
  ScopedEnv env({{"PSX_NATIVE_BLOCK", "0x80010000, 0xA0010000 0x80010000x,0"}});
  init();
  uint32_t list[4] = {};
  ASSERT_EQ(overlay_loader_native_block_list(list, 4), 1);
  EXPECT_EQ(list[0], 0x00010000u);
  EXPECT_STREQ(overlay_loader_last_msg(),
               "PSX_NATIVE_BLOCK seeded 1 native-block entry from '0x80010000, 0xA0010000 0x80010000x,0'");
}

TEST_F(OverlayLoader, NativeBlockListHoldsSixtyFourDistinctEntries) {
  // A successful add returns the number of entries now held, so the first returns 1 and the last
  // 64.
  for (uint32_t i = 0; i < 64; i++) ASSERT_EQ(overlay_loader_native_block_add(0x80020000u + 4 * i), (int32_t)i + 1);
  // A duplicate returns the current count even when the list is full, while a new address in a
  // full list returns -1.
  EXPECT_EQ(overlay_loader_native_block_add(0xA0020000u), 64);  // already there as a physical address
  EXPECT_EQ(overlay_loader_native_block_add(0x80030000u), -1);
  uint32_t list[80] = {};
  EXPECT_EQ(overlay_loader_native_block_list(list, 80), 64);
  // Entries keep the order of insertion: the last one is 0x80020000 + 4 * 63 = 0x800200FC, stored
  // without its segment bits.
  EXPECT_EQ(list[63], 0x000200FCu);
  // The return value is the number held, not the number copied out, so a caller can ask for the
  // size with no room or a null buffer.
  EXPECT_EQ(overlay_loader_native_block_list(list, 0), 64);
  EXPECT_EQ(overlay_loader_native_block_list(nullptr, 8), 64);
  // Set by hand so that the clear has a non-zero hit count to reset along with the list.
  g_loader.native_block_hits = 3;
  overlay_loader_native_block_clear();
  EXPECT_EQ(overlay_loader_native_block_list(list, 80), 0);
  EXPECT_EQ(overlay_loader_native_block_hits(), 0u);

  // From the environment a 65th address is dropped silently.
  std::string many;
  // The addresses are written in decimal (the first is 2147614720), so this also shows that the 0x
  // prefix is optional. The list was emptied above, so the 64 entries found later come from this
  // variable.
  for (uint32_t i = 0; i < 65; i++) many += std::to_string(0x80020000u + 4 * i) + " ";
  ScopedEnv env({{"PSX_NATIVE_BLOCK", many.c_str()}});
  init();
  EXPECT_EQ(overlay_loader_native_block_list(list, 80), 64);
  EXPECT_NE(std::string(overlay_loader_last_msg()).find("seeded 64 native-block entries"), std::string::npos);
}

TEST_F(OverlayLoader, IrqOptionsFromTheEnvironment) {
  // Suppression wins over a rate limit: with both set, the rate stays 0 and only the first message
  // appears. A limit of 0 is raised to 1, "0x10" is read as 16, and an empty value counts as
  // unset.
  const struct {
    std::vector<std::pair<const char*, const char*>> vars;
    int32_t on;
    uint32_t rate;
    const char* message;
  } cases[] = {
      {{{"PSX_OVERLAY_IRQ_SUPPRESS", "1"}, {"PSX_OVERLAY_IRQ_RATELIMIT", "8"}},
       1,
       0,
       "PSX_OVERLAY_IRQ_SUPPRESS set: native overlay IRQ checks suppressed from boot"},
      {{{"PSX_OVERLAY_IRQ_RATELIMIT", "0"}}, 1, 1, "PSX_OVERLAY_IRQ_RATELIMIT set: native overlay IRQ checks every 1 call(s)"},
      {{{"PSX_OVERLAY_IRQ_RATELIMIT", "0x10"}}, 1, 16, "PSX_OVERLAY_IRQ_RATELIMIT set: native overlay IRQ checks every 16 call(s)"},
      {{{"PSX_OVERLAY_IRQ_SUPPRESS", "0"}, {"PSX_OVERLAY_IRQ_RATELIMIT", ""}}, 0, 0, ""},
  };
  for (const auto& c : cases) {
    // Each case needs a fresh loader, because the last one expects switches and message to be at
    // their defaults.
    overlay::reset_all();
    for (const auto& [name, value] : c.vars) setenv(name, value, 1);
    init();
    // Removed before the next case: a leftover PSX_OVERLAY_IRQ_SUPPRESS would override the rate
    // limits tested after it.
    for (const auto& [name, value] : c.vars) unsetenv(name);
    // The outputs start at values no case expects, so one that the getter leaves unwritten makes
    // the test fail.
    int32_t on = -1;
    uint32_t rate = 99;
    uint64_t suppressed = 99;
    overlay_loader_get_irq_suppress(&on, &rate, &suppressed);
    EXPECT_EQ(on, c.on) << c.message;
    EXPECT_EQ(rate, c.rate) << c.message;
    EXPECT_EQ(suppressed, 0u);
    EXPECT_STREQ(overlay_loader_last_msg(), c.message);
  }
}

TEST_F(OverlayLoader, OtherOptionsFromTheEnvironment) {
  {
    // The variables are gone when this block ends, so the checks below read what init stored, not
    // the environment.
    ScopedEnv env({{"PSX_OVERLAY_NATIVE_OFF", "1"}, {"PSX_OVERLAY_IRQ_BUDGET", "012"},
                   {"PSX_OVERLAY_IRQ_NO_CDROM", "y"}, {"PSX_OVERLAY_IRQ_DEFER_CDROM", "1"},
                   {"PSX_OVERLAY_IRQ_POST_PUMP", "1"}, {"PSX_OVERLAY_DIFF", "1"},
                   {"PSX_OVERLAY_DIFF_ADDR", "0x80012000"}, {"PSX_RUNTIME_PERF_DIAG", "1"}});
    init();
  }
  EXPECT_EQ(overlay_loader_get_native_exec(), 0);
  EXPECT_EQ(g_loader.irq_budget_cycles, 10u);  // leading zero: octal
  EXPECT_EQ(g_loader.irq_last_check_cycle, -1);
  EXPECT_EQ(g_loader.irq_suppress_cdrom_only, 1);
  EXPECT_EQ(g_loader.irq_defer_cdrom, 1);
  EXPECT_EQ(g_loader.irq_post_dispatch_pump, 1);
  EXPECT_EQ(g_loader.diff_mode, 1);
  EXPECT_EQ(g_loader.diff_addr, 0x80012000u);
  EXPECT_EQ(g_loader.native_hot_enabled, 1);
  // The loader keeps one message at a time. Of the eight options set here, this is the one whose
  // text remains after init.
  EXPECT_STREQ(overlay_loader_last_msg(), "PSX_OVERLAY_DIFF_ADDR set: shadow diff restricted to 0x80012000");
  EXPECT_EQ(g_loader.active, 1);

  // Unset or starting with "0": nothing changes and nothing is logged.
  overlay::reset_all();
  {
    ScopedEnv env({{"PSX_OVERLAY_NATIVE_OFF", "0"}, {"PSX_OVERLAY_DIFF", ""}, {"PSX_RUNTIME_PERF_DIAG", "0"}});
    init();
  }
  EXPECT_EQ(overlay_loader_get_native_exec(), 1);
  EXPECT_EQ(g_loader.diff_mode, 0);
  EXPECT_EQ(g_loader.native_hot_enabled, 0);
  EXPECT_STREQ(overlay_loader_last_msg(), "");
}

TEST_F(OverlayLoader, InitKeepsCutCopiesOfItsTexts) {
  const std::string root(600, 'r'), game(100, 'g');
  overlay_loader_init(root.c_str(), game.c_str(), 7);
  // The copies are cut to fit with their terminator: 600 characters leave 511 and 100 leave 63.
  // They must be copies, since g_loader outlives the strings passed in.
  EXPECT_EQ(std::string(g_loader.cache_dir), root.substr(0, 511));
  EXPECT_EQ(std::string(g_loader.game_id), game.substr(0, 63));
  EXPECT_EQ(g_loader.config_hash, 7u);
  EXPECT_STREQ(overlay_loader_arch_abi(), "linux-x64");
}

TEST_F(OverlayLoader, SwitchesStoreNormalisedValues) {
  // Each setter returns the value it stored, and any non-zero argument, negative ones included, is
  // stored as 1.
  EXPECT_EQ(overlay_loader_set_native_exec(5), 1);
  EXPECT_EQ(overlay_loader_set_native_exec(0), 0);
  EXPECT_EQ(overlay_loader_get_native_exec(), 0);
  EXPECT_EQ(overlay_loader_set_load_freeze(-3), 1);
  EXPECT_EQ(overlay_loader_load_frozen(), 1);
  EXPECT_EQ(overlay_loader_set_load_freeze(0), 0);

  // Leftovers from an earlier setting: changing the suppression must restart both counters, or the
  // old calls would be counted under the new rate.
  g_loader.irq_callcount = 5;
  g_loader.irq_suppressed = 9;
  EXPECT_EQ(overlay_loader_set_irq_suppress(2, 0xFFFFFFFFu), 1);
  int32_t on = 0;
  uint32_t rate = 0;
  uint64_t suppressed = 1;
  overlay_loader_get_irq_suppress(&on, &rate, &suppressed);
  EXPECT_EQ(rate, 0xFFFFFFFFu);  // stored as given
  EXPECT_EQ(suppressed, 0u);
  EXPECT_EQ(g_loader.irq_callcount, 0u);
  overlay_loader_get_irq_suppress(nullptr, nullptr, nullptr);

  g_loader.native_inprogress = 0x12340;
  EXPECT_EQ(overlay_loader_native_inprogress(), 0x12340u);
  EXPECT_EQ(overlay_loader_get_inprogress(), 0x12340u);
  g_call_unit_depth = 2;
  EXPECT_EQ(overlay_loader_call_unit_depth(), 2);
  // This depth is a global outside g_loader, so the test puts it back itself.
  g_call_unit_depth = 0;
}

TEST_F(OverlayLoader, ProbeArmsForAPhysicalAddressAndZeroDisarms) {
  // Results of a previous probe, which arming a new one must discard. The locals below likewise
  // start at values other than the expected ones, so each output is seen to be written.
  g_loader.cps_probe_count = 4;
  g_loader.cps_probe_found = 0x10;
  g_loader.cps_probe_outcome = 2;
  overlay_loader_cps_probe_set(0xA0012340);
  uint32_t pc = 0, found = 1, inrange = 1;
  uint64_t count = 1;
  int32_t ci = 0, nrange = 0, matched = 0, outcome = 0;
  overlay_loader_cps_probe_get(&pc, &count, &found, &ci, &nrange, &matched, &outcome, &inrange);
  EXPECT_EQ(pc, 0x00012340u);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(found, 0u);
  EXPECT_EQ(inrange, 0u);
  // After arming, ci reads -2 while the other three signed results read -1, so a reader of these
  // values must not test them all against the same number.
  EXPECT_EQ(ci, -2);
  EXPECT_EQ(nrange, -1);
  EXPECT_EQ(matched, -1);
  EXPECT_EQ(outcome, -1);
  overlay_loader_cps_probe_set(0);
  // Any output may be null; here only the address is asked for.
  overlay_loader_cps_probe_get(&pc, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(pc, 0u);
}

TEST_F(OverlayLoader, BadEntryReportIsKept) {
  CPUState ctx{};
  // Two reports with different owners show that the latest owner and address replace the earlier
  // ones while the count adds up.
  psx_native_bad_entry(&ctx, 3, 0x80012008);
  psx_native_bad_entry(&ctx, 4, 0x8001200C);
  EXPECT_EQ(g_native_bad_entry, 1);
  uint32_t owner = 0, pc = 0;
  uint64_t count = 0;
  overlay_loader_bad_entry_stats(&owner, &pc, &count);
  EXPECT_EQ(owner, 4u);
  EXPECT_EQ(pc, 0x8001200Cu);
  EXPECT_EQ(count, 2u);
}

TEST_F(OverlayLoader, UnitDeferIsOnUnlessItBeginsWithZeroOrNo) {
  // Read once per process: this test is the first to ask.
  ScopedEnv env({{"PSX_OVERLAY_UNIT_DEFER", "no"}});
  EXPECT_EQ(overlay_unit_defer_enabled(), 0);
  // The answer 0 is already cached, so a value that would mean "on" no longer matters. The
  // destructor of env unsets the name whatever its value, so this overwrite is cleaned up too.
  setenv("PSX_OVERLAY_UNIT_DEFER", "1", 1);
  EXPECT_EQ(overlay_unit_defer_enabled(), 0);
}

TEST_F(OverlayLoader, WatchedCodeGenerationWrapsToOneAndEmptiesTheLazyMissCache) {
  // The generation starts at 1 in a fresh loader, so one write makes it 2.
  overlay_loader_note_code_write();
  EXPECT_EQ(g_loader.lazy_watched_code_gen, 2u);
  overlay::g_lazy_miss[7] = overlay::LazyMissEntry{0x12000, 1, 0xFFFFFFFFu, 1};
  // The next increment would give 0, the value an empty cache entry carries, so the counter skips
  // to 1. The cache is emptied at that moment because entries stamped before the wrap could match
  // generations counted again after it.
  g_loader.lazy_watched_code_gen = 0xFFFFFFFFu;
  overlay_loader_note_code_write();
  EXPECT_EQ(g_loader.lazy_watched_code_gen, 1u);
  EXPECT_EQ(overlay::g_lazy_miss[7].addr, 0u);
  EXPECT_EQ(overlay::g_lazy_miss[7].watched_gen, 0u);

  // The lazy-loader generation wraps the same way.
  overlay::g_lazy_miss[9].addr = 0x13000;
  g_loader.lazy_loader_gen = 0xFFFFFFFFu;
  overlay::lazy_loader_gen_advance();
  EXPECT_EQ(g_loader.lazy_loader_gen, 1u);
  EXPECT_EQ(overlay::g_lazy_miss[9].addr, 0u);
}

TEST_F(OverlayLoader, InstalledStoresIntoWatchedPagesAdvanceTheGeneration) {
  // Installing changes bus hooks shared by the whole process, so they are copied by value here and
  // written back at the end. The interpreter hook is cleared separately, or later tests would
  // still advance the generation.
  const MemoryBusHooks saved = *memory_bus_hooks();
  overlay_loader_install();
  EXPECT_EQ(psx_interp_hooks()->overlay_loader_note_code_write, overlay_loader_note_code_write);
  overlay_watch_set_range(0x12000, 4);
  psx_write_word_raw(0x80013000, 1);  // not watched
  EXPECT_EQ(g_loader.lazy_watched_code_gen, 1u);
  psx_write_word_raw(0x80012000, 1);
  EXPECT_EQ(g_loader.lazy_watched_code_gen, 2u);
  overlay_watch_invalidate_after_ram_restore();  // a state load counts as a code write
  EXPECT_EQ(g_loader.lazy_watched_code_gen, 3u);
  memory_bus_set_hooks(&saved);
  psx_interp_hooks()->overlay_loader_note_code_write = nullptr;
}

TEST_F(OverlayLoader, CallbackTableHoldsTheRuntimeEntries) {
  // Compiled shards reach the entries by fixed offset, so adding, removing or moving a member
  // changes what they call. The size is 44 pointers of 8 bytes, 352 in all.
  EXPECT_EQ(sizeof(OverlayCallbacks), 44u * 8u);
  init();
  const OverlayCallbacks* cb = overlay_loader_callbacks();
  // The struct is viewed as an array of pointers: slot k lies at byte 8 * k, so a member out of
  // place shows up under its slot number.
  void* const* slot = reinterpret_cast<void* const*>(cb);
  auto fn = [](auto f) { return reinterpret_cast<void*>(f); };
  // Slots 12, 18 and 19 are left out, and 43 is checked after the loop. Slot 7 must be present but
  // null, which keeps the later slots at their offsets.
  const std::pair<int, void*> expected[] = {
      {0, fn(overlay_dispatch_call_probed)},
      {1, fn(overlay_ci_wrapper)},
      {2, fn(overlay_ci_at_wrapper)},
      {3, fn(overlay_shard_advance_cycles)},
      {4, fn(gte_execute)},
      {5, fn(psx_syscall)},
      {6, fn(psx_unknown_dispatch)},
      {7, nullptr},
      {8, fn(psx_restore_state_escape)},
      {9, &g_psx_call_bail},
      {10, &g_psx_bail_first},
      {11, &g_psx_bail_resolved},
      {13, fn(psx_ws_x_margin)},
      {14, fn(psx_ws_sprite_tag)},
      {15, fn(psx_ws_backdrop_value)},
      {16, fn(psx_native_bad_entry)},
      {17, fn(psx_cyc_load_word_slow)},
      {20, fn(psx_cyc_lwc2_read)},
      {21, fn(psx_icache_fetch_fn)},
      {22, fn(psx_muldiv_set)},
      {23, fn(psx_muldiv_stall)},
      {24, fn(psx_mult_latency_s)},
      {25, fn(psx_mult_latency_u)},
      {26, fn(psx_gte_stall)},
      {27, fn(psx_gte_read)},
      {28, fn(psx_slice_block_impl)},
      {29, fn(gte_read_data)},
      {30, fn(gte_read_ctrl)},
      {31, fn(gte_write_data)},
      {32, fn(gte_write_ctrl)},
      {33, fn(psx_rfe_mark_escape)},
      {34, fn(psx_ws_player_x_bound)},
      {35, fn(gte_precision_store_word)},
      {36, fn(psx_ws_depth_bound)},
      {37, fn(psx_ws_plane_nx)},
      {38, fn(psx_ws_xclip_bound)},
      {39, fn(psx_ws_cull_keep_result)},
      {40, fn(psx_ws_aspect_cone_result)},
      {41, fn(psx_ws_angle_widen)},
      {42, fn(psx_game_text_native_ok)},
  };
  for (const auto& [k, address] : expected) EXPECT_EQ(slot[k], address) << "slot " << k;
  // An assertion rather than an expectation, because the nested table is read through this pointer
  // just below.
  ASSERT_NE(cb->pgxp, nullptr);
  EXPECT_EQ(slot[43], static_cast<const void*>(cb->pgxp));
  const void* const* pgxp = reinterpret_cast<const void* const*>(cb->pgxp);
  EXPECT_EQ(pgxp[0], fn(psx_pgxp_load));
  EXPECT_EQ(pgxp[1], fn(psx_pgxp_store));
  EXPECT_EQ(pgxp[2], fn(psx_pgxp_alu));
  EXPECT_EQ(pgxp[3], fn(psx_pgxp_muldiv));
  EXPECT_EQ(pgxp[4], fn(psx_pgxp_cop2));
}

TEST_F(OverlayLoader, NarrowResultsReachShardsWidened) {
  init();
  const OverlayCallbacks* cb = overlay_loader_callbacks();
  ASSERT_NE(cb->psx_ws_backdrop_x, nullptr);
  EXPECT_EQ(cb->psx_ws_backdrop_x(-5), -5);  // sign-extended from the 16-bit result
  CPUState ctx{};
  // The load entries receive this context, so its byte and half-word readers are set before they
  // are called.
  ctx.read_byte = psx_read_byte;
  ctx.read_half = psx_read_half;
  // In little-endian order the byte at offset 0 is 0xF0 and the half-word at offset 2 is 0xFFFF.
  // Both have their top bit set, so a sign extension would give 0xFFFFFFF0 and 0xFFFFFFFF instead
  // of the zero-extended values expected.
  poke(0x80060000, 0xFFFF80F0u);
  EXPECT_EQ(cb->psx_cyc_load_byte(&ctx, 0x80060000, PSX_REG_NONE, 0), 0xF0u);
  EXPECT_EQ(cb->psx_cyc_load_half_slow(&ctx, 0x80060002, PSX_REG_NONE, 0), 0xFFFFu);
}

}  // namespace
