// The motion scene (guest/tests/motion.c) drawn by the software renderer
// at internal scale 4: the leftmost column of each copy in its
// high-resolution copy, frame by frame, with geometry correction off and
// on, compiled and interpreted.
#include <gtest/gtest.h>

#include "psx-runtime/gpu/gpu.h"
#include "psx-runtime/gpu/sw_internal.h"
#include "tests/e2e/motion_scene.h"

namespace {

constexpr int kScale = 4;

// Rows of the copy's upper half; its left edge is vertical.
int software_column(int y0) {
  const sw_core::SwTargets& t = sw_core::s_tg;
  if (!t.hr || t.scale != kScale) return -1;
  const int row0 = kScale * (y0 + 2), rows = kScale * (MOTION_HEIGHT / 2 - 2);
  return vor_e2e::leftmost_lit_column(rows, kScale * 320,
                                      [&](int x, int y) { return t.hr[(size_t)(row0 + y) * t.hr_w + x] != 0; });
}

class MotionSoftware : public ::testing::Test {
 protected:
  void SetUp() override {
    gr_set_scale(kScale);
    ASSERT_EQ(gr_scale(), kScale);
  }
  void TearDown() override {
    gr_set_scale(1);
    pgxp_module_reset();
  }
};

TEST_F(MotionSoftware, without_correction_both_copies_step_a_whole_pixel_every_eighth_frame) {
  const vor_e2e::MotionRun m = vor_e2e::run_motion(false, false, nullptr, software_column);
  vor_e2e::expect_program_passed(m);
  vor_e2e::expect_integer_steps(m.column_a, kScale, "copy A");
  vor_e2e::expect_integer_steps(m.column_b, kScale, "copy B");
  EXPECT_EQ(m.stats.vertex_lookups, 0u) << "no precise positions asked for";
}

TEST_F(MotionSoftware, compiled_with_correction_the_swc2_copy_moves_smoothly_and_the_copied_one_steps) {
  const vor_e2e::MotionRun off = vor_e2e::run_motion(false, false, nullptr, software_column);
  const vor_e2e::MotionRun m = vor_e2e::run_motion(true, false, nullptr, software_column);
  vor_e2e::expect_program_passed(m);
  vor_e2e::expect_precise_motion(m.column_a, kScale, "copy A");
  EXPECT_EQ(m.column_b, off.column_b) << "copy B steps as without correction";
  vor_e2e::expect_compiled_counters(m);
}

TEST_F(MotionSoftware, interpreted_with_correction_both_copies_move_smoothly) {
  const vor_e2e::MotionRun m = vor_e2e::run_motion(true, true, nullptr, software_column);
  vor_e2e::expect_program_passed(m);
  vor_e2e::expect_precise_motion(m.column_a, kScale, "copy A");
  vor_e2e::expect_precise_motion(m.column_b, kScale, "copy B");
  EXPECT_EQ(m.column_a, m.column_b);
  vor_e2e::expect_interpreted_counters(m);
}

}  // namespace
