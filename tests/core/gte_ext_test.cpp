// GTE extensions: the widescreen scale of projected X (aspect table, far
// suppression and its statistics, native 4:3, dome factor, probe), the
// geometry-correction table (recording, ambiguity, clamp limits, timeline
// generations, speculation, refused allocation) and the switch that
// re-derives precise-vertex tracking; projection through gte_execute.
#include <gtest/gtest.h>

#include <cstring>

#include "psx-runtime/core/gte.h"
#include "psx-runtime/core/gte_ext.h"
#include "psx-runtime/core/pgxp.h"

using namespace Tarvel::GTE;

namespace {

// These are globals because the hooks are plain function pointers: a lambda converts to one only
// if it captures nothing.
int g_native_43 = 0;
int g_rederived = 0;

class GteExtTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gte_init();
    gte_ext_module_reset();
    pgxp_module_reset();
    g_native_43 = 0;
    g_rederived = 0;
  }
  void TearDown() override {
    gte_ext_module_reset();
    pgxp_module_reset();
    // The allocator pointer is global and one test replaces it. Restoring it here also covers a
    // test that stops early, which would otherwise leave later tests without a table.
    psx_precise_alloc = saved_alloc_;
  }
  // One RTPS of (x, 0, 0) with identity rotation, TRZ = depth, H = depth:
  // the quotient is exactly 1.0, so SX = x + 160 at 4:3.
  int16_t rtps_sx(int16_t x, uint16_t depth) {
    CPUState ctx{};
    // Control registers 0, 2 and 4 hold the diagonal of the rotation matrix, where 0x1000 is 1.0
    // with 12 fraction bits. The rest of the zeroed state supplies the other elements.
    gte_write_ctrl(&ctx, 0, 0x1000);
    gte_write_ctrl(&ctx, 2, 0x1000);
    gte_write_ctrl(&ctx, 4, 0x1000);
    gte_write_ctrl(&ctx, 7, depth);
    // The screen offset has 16 fraction bits, so 160 pixels is 160 << 16. The vertical offset
    // stays 0, which puts every projected vertex of this helper at y = 0.
    gte_write_ctrl(&ctx, 24, 160u << 16);
    gte_write_ctrl(&ctx, 26, depth);
    // X goes in the low half of the register and y in the high half. The cast stops a negative x
    // from filling y with sign bits.
    gte_write_data(&ctx, 0, (uint16_t)x);
    gte_write_data(&ctx, 1, 0);
    gte_execute(&ctx, 0x0980001);  // RTPS, sf = 1
    // Data register 14 holds the newest screen position with x in the low half; the cast to
    // int16_t restores its sign.
    return (int16_t)(gte_read_data(&ctx, 14) & 0xFFFF);
  }
  // Initialised when the fixture is built, before any test body runs, so it holds the allocator
  // that was in place beforehand.
  void* (*saved_alloc_)(size_t) = psx_precise_alloc;
};

// Builds the packed screen word, y above x. Going through uint16_t keeps the sign bits of x out of
// y: pack(-5, 7) is 0x0007FFFB.
uint32_t pack(int32_t sx, int32_t sy) { return (uint32_t)(uint16_t)sx | (uint32_t)(uint16_t)sy << 16; }

// ---- Widescreen --------------------------------------------------------------

TEST_F(GteExtTest, display_aspects_give_the_horizontal_scale) {
  struct Case {
    int num, den;
    uint32_t xnum, xden;
  };
  // The scale is 4 * den over 3 * num in lowest terms: 16:9 gives 36/48 = 3/4 and 21:9 gives 36/63
  // = 4/7. A zero or negative side falls back to 1/1, and 8:6 shows that an unreduced 4:3 is
  // recognised.
  for (const Case& c : {Case{16, 9, 3, 4}, Case{4, 3, 1, 1}, Case{0, 9, 1, 1}, Case{21, 9, 4, 7},
                        Case{16, 10, 5, 6}, Case{-16, 9, 1, 1}, Case{16, 0, 1, 1}, Case{8, 6, 1, 1}}) {
    gte_set_display_aspect(c.num, c.den);
    uint32_t num = 0, den = 0;
    gte_ws_get_scale(&num, &den);
    EXPECT_EQ(num, c.xnum) << c.num << ":" << c.den;
    EXPECT_EQ(den, c.xden) << c.num << ":" << c.den;
  }
}

TEST_F(GteExtTest, sixteen_nine_narrows_projected_x_truncating_toward_zero) {
  gte_set_display_aspect(16, 9);
  EXPECT_EQ(gte_ws_project_x(-5, 100), -3) << "-3.75 truncates toward zero";
  EXPECT_EQ(gte_ws_project_x(5, 100), 3);
  EXPECT_EQ(gte_ws_project_x(-0x10000, 100), -0xC000);
  EXPECT_EQ(rtps_sx(100, 0x400), 160 + 75) << "through RTPS";
  // The scale acts on the value with its fraction, and only the sum with the offset is cut to
  // whole pixels: 160 - 75.75 = 84.25 gives 84. Scaling whole pixels would truncate -75.75 to -75
  // and give 85.
  EXPECT_EQ(rtps_sx(-101, 0x400), 84) << "-75.75 pixels: the floor of 84.25";
  g_native_43 = 1;
  PsxGteHooks hooks{};
  hooks.ws_present_native_43 = [] { return g_native_43; };
  gte_set_hooks(&hooks);
  EXPECT_EQ(gte_ws_project_x(-5, 100), -5) << "a frame shown natively in 4:3";
  // Removed before the 4:3 check, so the unscaled 260 comes from the aspect alone and not from the
  // native-frame hook.
  gte_set_hooks(nullptr);
  gte_set_display_aspect(4, 3);
  EXPECT_EQ(rtps_sx(100, 0x400), 260);
}

TEST_F(GteExtTest, far_suppression_leaves_far_vertices_unscaled_and_counts_them) {
  gte_set_display_aspect(16, 9);
  gte_ws_set_suppress(1);
  EXPECT_EQ(gte_ws_get_far_threshold(), 900);
  // One below the default threshold of 900 still scales: 400 * 3/4 = 300.
  EXPECT_EQ(gte_ws_project_x(400, 899), 300);
  EXPECT_EQ(gte_ws_project_x(400, 900), 400) << "SZ3 at the threshold is far";
  EXPECT_EQ(gte_ws_project_x(400, 2000), 400);
  int32_t min, max, count, far;
  gte_ws_get_sz_stats(&min, &max, &count, &far);
  EXPECT_EQ(min, 899);
  EXPECT_EQ(max, 2000);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(far, 2);
  // Reading the statistics also restarts them, so a second read without projections in between
  // finds no samples and reports 0 for both limits.
  gte_ws_get_sz_stats(&min, &max, &count, &far);
  EXPECT_EQ(min, 0) << "no samples";
  EXPECT_EQ(max, 0);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(far, 0);
  gte_ws_get_sz_stats(nullptr, nullptr, nullptr, nullptr);
  // In replay: the same answers, no statistics.
  ASSERT_EQ(gte_replay_side_effects_begin(), 1);
  EXPECT_EQ(gte_ws_project_x(400, 900), 400);
  EXPECT_EQ(gte_ws_project_x(400, 10), 300);
  gte_replay_side_effects_end();
  gte_ws_get_sz_stats(nullptr, nullptr, &count, nullptr);
  EXPECT_EQ(count, 0);
  // A threshold of its own; suppression off scales everything, unrecorded.
  gte_ws_set_far_threshold(100);
  EXPECT_EQ(gte_ws_project_x(400, 150), 400);
  gte_ws_set_suppress(0);
  EXPECT_EQ(gte_ws_project_x(400, 5000), 300);
  gte_ws_get_sz_stats(nullptr, nullptr, &count, nullptr);
  // The one sample is the projection at depth 150. The projection at 5000 ran with suppression off
  // and left no trace in the statistics.
  EXPECT_EQ(count, 1);
}

TEST_F(GteExtTest, dome_factor_is_three_w_over_four_h_only_when_wider) {
  struct Case {
    int32_t w, h;
    uint32_t num, den;
  };
  // The factor stays unreduced: 16x9 gives 48/36 and not 4/3. Shapes no wider than 4:3, such as
  // 3x4 with 9/16, and shapes with a zero or negative side give 1/1.
  for (const Case& c : {Case{16, 9, 48, 36}, Case{4, 3, 1, 1}, Case{21, 9, 63, 36}, Case{0, 9, 1, 1},
                        Case{16, -9, 1, 1}, Case{3, 4, 1, 1}}) {
    gte_ws_set_dome_expand(1, c.w, c.h);
    uint32_t num = 0, den = 0;
    gte_ws_get_dome_expand(&num, &den);
    EXPECT_EQ(num, c.num) << c.w << "x" << c.h;
    EXPECT_EQ(den, c.den) << c.w << "x" << c.h;
  }
  // No projection is on a dome site, configured or not: the ordinary rule.
  const uint32_t sites[] = {0, 0x80012345, 0xFFFFFFFF};
  gte_ws_configure_dome_sites(sites, 3);
  gte_ws_set_dome_expand(1, 16, 9);
  // The 48/36 factor would turn 400 into 533; the unchanged value shows that it isn't applied.
  // With the 16:9 aspect set next, the ordinary 3/4 gives 300.
  EXPECT_EQ(gte_ws_project_x(400, 5000), 400);
  gte_set_display_aspect(16, 9);
  EXPECT_EQ(gte_ws_project_x(400, 5000), 300);
}

TEST_F(GteExtTest, the_depth_probe_records_deep_projections_outside_replay) {
  gte_dome_probe(1, 1000);
  gte_ws_project_x(1, 1200);
  gte_ws_project_x(1, 1500);
  gte_ws_project_x(1, 999);
  gte_replay_side_effects_begin();
  gte_ws_project_x(1, 3000);
  gte_replay_side_effects_end();
  uint32_t keys[4], counts[4], maxima[4];
  // All projections fall under one key. Depths 1200 and 1500 are counted, 999 lies below the
  // threshold, and 3000 came during replay, so the maximum stays at 1500.
  ASSERT_EQ(gte_dome_probe_dump(keys, counts, maxima, 4), 1);
  EXPECT_EQ(counts[0], 2u);
  EXPECT_EQ(maxima[0], 1500u);
  EXPECT_EQ(gte_dome_probe_dump(keys, counts, maxima, 0), 0);
  gte_dome_probe(1, 0);  // on again: cleared, threshold kept
  EXPECT_EQ(gte_dome_probe_dump(keys, counts, maxima, 4), 0);
  // Checks from both sides that the threshold is still 1000: 999 leaves the probe empty, while
  // 1000 itself is recorded. The null arrays show that the count can be asked for alone.
  gte_ws_project_x(1, 999);
  EXPECT_EQ(gte_dome_probe_dump(nullptr, nullptr, nullptr, 4), 0);
  gte_ws_project_x(1, 1000);
  EXPECT_EQ(gte_dome_probe_dump(nullptr, nullptr, nullptr, 4), 1);
}

// ---- Geometry correction --------------------------------------------------------

TEST_F(GteExtTest, positions_recorded_once_are_found_and_twice_differently_are_ambiguous) {
  gte_geometry_correction_set(1);
  ASSERT_EQ(gte_geometry_correction_enabled(), 1);
  // Exact positions carry 16 fraction bits: 0xA4000 is 10.25 and 0x148000 is 20.5. The pixel is
  // the floor, so -0x4C000, or -4.75, belongs to pixel -5.
  gte_geometry_correction_record(10, 20, 0xA4000, 0x148000);
  gte_geometry_correction_record(-5, 7, -0x4C000, 0x78000);
  gte_geometry_correction_record(-5, 7, -0x4C000, 0x78000);  // the same again
  gte_geometry_correction_record(30, 30, 0x1E2000, 0x1E0000);
  // Same pixel, different fraction: 30.375 after 30.125. Neither value can be preferred, so later
  // lookups of this pixel fail as ambiguous, whereas the exact repeat at (-5, 7) did no harm.
  gte_geometry_correction_record(30, 30, 0x1E6000, 0x1E0000);
  int32_t x = 0, y = 0;
  EXPECT_EQ(gte_geometry_correction_lookup(pack(10, 20), &x, &y), 1);
  EXPECT_EQ(x, 0xA4000);
  EXPECT_EQ(y, 0x148000);
  EXPECT_EQ(gte_geometry_correction_lookup(pack(-5, 7), nullptr, &y), 1);
  EXPECT_EQ(gte_geometry_correction_lookup(pack(30, 30), &x, &y), 0);
  EXPECT_EQ(gte_geometry_correction_lookup(pack(31, 30), &x, &y), 0);
  uint32_t lookups, hits, unrecorded, ambiguous;
  gte_geometry_correction_stats(&lookups, &hits, &unrecorded, &ambiguous);
  // Every counted lookup ends in exactly one class: two hits, one unrecorded and one ambiguous
  // make four.
  EXPECT_EQ(lookups, 4u);
  EXPECT_EQ(hits, 2u);
  EXPECT_EQ(gte_geometry_correction_hits(), 2u);
  EXPECT_EQ(unrecorded, 1u);
  EXPECT_EQ(ambiguous, 1u);
}

TEST_F(GteExtTest, the_clamp_limits_are_never_recorded_and_outside_lookups_are_not_counted) {
  gte_geometry_correction_set(1);
  // The GTE saturates screen coordinates to -1024..1023, so a vertex at a limit may really lie far
  // beyond it, and its position can't stand for that pixel.
  for (int32_t v : {-1024, 1023}) {
    gte_geometry_correction_record(v, 0, (int64_t)v << 16, 0);
    gte_geometry_correction_record(0, v, 0, (int64_t)v << 16);
  }
  // One step inside both limits, the nearest corner that is still recorded.
  gte_geometry_correction_record(-1023, 1022, -1023 << 16, 1022 << 16);
  for (uint32_t packed : {pack(-1024, 0), pack(1023, 0), pack(0, -1024), pack(0, 1023)})
    EXPECT_EQ(gte_geometry_correction_lookup(packed, nullptr, nullptr), 0);
  EXPECT_EQ(gte_geometry_correction_lookup(pack(-1023, 1022), nullptr, nullptr), 1);
  uint32_t lookups, unrecorded;
  gte_geometry_correction_stats(&lookups, nullptr, &unrecorded, nullptr);
  EXPECT_EQ(lookups, 5u);
  // Lookups at the limits count as ordinary misses. Together with the one hit at (-1023, 1022)
  // they make the five lookups.
  EXPECT_EQ(unrecorded, 4u);
  for (uint32_t packed : {pack(1024, 0), pack(0, -1025), 0x80008000u, 0x7FFF0000u})
    EXPECT_EQ(gte_geometry_correction_lookup(packed, nullptr, nullptr), 0);
  gte_geometry_correction_stats(&lookups, nullptr, nullptr, nullptr);
  EXPECT_EQ(lookups, 5u) << "outside -1024..1023: not counted";
}

TEST_F(GteExtTest, a_state_load_leaves_every_position_unrecorded) {
  gte_geometry_correction_set(1);
  gte_geometry_correction_record(10, 20, 0xA4000, 0x148000);
  CPUState ctx{};
  // Starts a new timeline, as loading a state does. Cells from the old one then count as
  // unrecorded, not as ambiguous, and the new value below can take the same cell without a
  // conflict.
  gte_canonicalize_cpu_state(&ctx);
  EXPECT_EQ(gte_geometry_correction_lookup(pack(10, 20), nullptr, nullptr), 0);
  uint32_t unrecorded;
  gte_geometry_correction_stats(nullptr, nullptr, &unrecorded, nullptr);
  EXPECT_EQ(unrecorded, 1u);
  // Recorded again in the new timeline, with another value: no conflict.
  gte_geometry_correction_record(10, 20, 0xA8000, 0x148000);
  EXPECT_EQ(gte_geometry_correction_lookup(pack(10, 20), nullptr, nullptr), 1);
}

TEST_F(GteExtTest, the_last_generation_wraps_to_one_with_a_cleared_table) {
  gte_geometry_correction_set(1);
  gte_geometry_test_set_generation(1);
  gte_geometry_correction_record(10, 20, 0xA4000, 0x148000);  // a cell of generation 1
  // Puts the counter at its last value, so the next invalidation wraps. It goes to 1, and the cell
  // recorded under generation 1 would then look current again if the table weren't cleared at that
  // moment.
  gte_geometry_test_set_generation(0xFFFFFFFFu);
  gte_precision_timeline_invalidate();
  EXPECT_EQ(gte_geometry_test_generation(), 1u);
  EXPECT_EQ(gte_geometry_correction_lookup(pack(10, 20), nullptr, nullptr), 0) << "the old cell is gone";
}

TEST_F(GteExtTest, an_invalidation_while_speculating_waits_for_the_outermost_end) {
  gte_geometry_correction_set(1);
  gte_geometry_correction_record(10, 20, 0xA4000, 0x148000);
  const uint32_t gen = gte_geometry_test_generation();
  // Begins nest, and each also raises the suppression depth of precise-vertex tracking, which must
  // be back at 0 after the outermost end.
  gte_precision_speculative_begin();
  gte_precision_speculative_begin();
  EXPECT_EQ(s_speculative_depth, 2);
  EXPECT_EQ(pgxp_test_suppress_depth(), 2u);
  // Only noted for now: the generation stays the same through the inner end and rises by one at
  // the outer end.
  gte_precision_timeline_invalidate();
  EXPECT_EQ(gte_geometry_test_generation(), gen);
  gte_geometry_correction_record(40, 40, 0x280000, 0x280000);  // not recorded while speculating
  EXPECT_EQ(gte_geometry_correction_lookup(pack(10, 20), nullptr, nullptr), 0);
  uint32_t lookups;
  gte_geometry_correction_stats(&lookups, nullptr, nullptr, nullptr);
  EXPECT_EQ(lookups, 0u) << "not counted while speculating";
  gte_precision_speculative_end();
  EXPECT_EQ(gte_geometry_test_generation(), gen);
  gte_precision_speculative_end();
  EXPECT_EQ(gte_geometry_test_generation(), gen + 1);
  EXPECT_EQ(pgxp_test_suppress_depth(), 0u);
  gte_precision_speculative_end();  // without a begin: nothing
  EXPECT_EQ(s_speculative_depth, 0);
  EXPECT_EQ(gte_geometry_test_generation(), gen + 1);
  // The two misses differ in cause: (10, 20) belongs to the previous generation, and (40, 40)
  // wasn't stored at all.
  EXPECT_EQ(gte_geometry_correction_lookup(pack(10, 20), nullptr, nullptr), 0);
  EXPECT_EQ(gte_geometry_correction_lookup(pack(40, 40), nullptr, nullptr), 0);
  // A speculation without an invalidation leaves the timeline alone.
  gte_geometry_correction_record(10, 20, 0xA4000, 0x148000);
  gte_precision_speculative_begin();
  gte_precision_speculative_end();
  EXPECT_EQ(gte_geometry_correction_lookup(pack(10, 20), nullptr, nullptr), 1);
}

TEST_F(GteExtTest, projection_records_outside_replay_only) {
  gte_geometry_correction_set(1);
  EXPECT_EQ(rtps_sx(100, 0x400), 260);
  int32_t x = 0;
  EXPECT_EQ(gte_geometry_correction_lookup(pack(260, 0), &x, nullptr), 1);
  // The projected position is exact here, 100 + 160 with no fraction, so the recorded value is the
  // pixel shifted up by 16 bits.
  EXPECT_EQ(x, 260 << 16);
  gte_replay_side_effects_begin();
  EXPECT_EQ(rtps_sx(50, 0x400), 210);
  gte_replay_side_effects_end();
  EXPECT_EQ(gte_geometry_correction_lookup(pack(210, 0), &x, nullptr), 0);
}

TEST_F(GteExtTest, switching_correction_restarts_its_statistics_and_rederives_tracking) {
  gte_geometry_correction_set(1);
  EXPECT_EQ(pgxp_enabled(), 1) << "without the GPU's rule, tracking follows correction";
  // A miss made on purpose: it raises the lookup count to 1, so that the later 0 shows a real
  // restart.
  gte_geometry_correction_lookup(pack(1, 1), nullptr, nullptr);
  const uint32_t gen = gte_geometry_test_generation();
  PsxGteHooks hooks{};
  hooks.pgxp_rederive_enable = [] { g_rederived++; };
  gte_set_hooks(&hooks);
  // With the hook set, switching calls it to derive tracking anew. Switching also starts a new
  // generation, so positions recorded before can't return as hits.
  gte_geometry_correction_set(0);
  EXPECT_EQ(g_rederived, 1);
  EXPECT_EQ(gte_geometry_test_generation(), gen + 1);
  uint32_t lookups;
  gte_geometry_correction_stats(&lookups, nullptr, nullptr, nullptr);
  EXPECT_EQ(lookups, 0u);
  EXPECT_EQ(gte_geometry_correction_lookup(pack(1, 1), nullptr, nullptr), 0);
  gte_geometry_correction_stats(&lookups, nullptr, nullptr, nullptr);
  EXPECT_EQ(lookups, 0u) << "off: not counted";
  gte_set_hooks(nullptr);
  // Without the hook, tracking follows correction directly, so setting 0 again turns it off even
  // though correction was off already.
  gte_geometry_correction_set(0);
  EXPECT_EQ(pgxp_enabled(), 0);
}

TEST_F(GteExtTest, a_refused_table_leaves_correction_off) {
  // Refuses the memory that turning correction on asks for. Correction and tracking must both stay
  // off, and recording and lookup must cope without a table.
  psx_precise_alloc = [](size_t) -> void* { return nullptr; };
  gte_geometry_correction_set(1);
  EXPECT_EQ(gte_geometry_correction_enabled(), 0);
  EXPECT_EQ(pgxp_enabled(), 0);
  gte_geometry_correction_record(10, 20, 0xA4000, 0x148000);
  EXPECT_EQ(gte_geometry_correction_lookup(pack(10, 20), nullptr, nullptr), 0);
  uint32_t lookups;
  gte_geometry_correction_stats(&lookups, nullptr, nullptr, nullptr);
  EXPECT_EQ(lookups, 0u);
  psx_precise_alloc = saved_alloc_;
  // The refusal isn't remembered: once the allocator is back, the next attempt gets its table.
  gte_geometry_correction_set(1);
  EXPECT_EQ(gte_geometry_correction_enabled(), 1);
}

TEST_F(GteExtTest, the_debug_rings_are_empty) {
  char buffer[8];
  // Filled with a visible character, so the zero in the first byte must come from the dump call.
  // The calls after it cover a null buffer, a size of 0 and room for the terminator only.
  std::memset(buffer, 'x', sizeof buffer);
  EXPECT_EQ(gte_rtp_ring_dump_json(buffer, sizeof buffer), 0);
  EXPECT_EQ(buffer[0], '\0');
  EXPECT_EQ(gte_latch_dump_json(nullptr, 8), 0);
  EXPECT_EQ(gte_intpl_ring_dump_json(buffer, 0), 0);
  EXPECT_EQ(gte_fstat_dump_json(buffer, 1), 0);
  EXPECT_EQ(gte_rtp_ring_total() + gte_latch_total() + gte_intpl_ring_total(), 0u);
}

}  // namespace
