// What the motion scene's tests share (motion_e2e_test.cpp with the software
// renderer, gl_motion_e2e_test.cpp with OpenGL): one run of the guest
// program at an internal scale with geometry correction on or off, the
// leftmost drawn column of each copy in every frame (read from the scaled
// picture by the caller's reader), the precise-vertex and correction-table
// counters of the run, and the two ways a column sequence may move.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdint>
#include <functional>
#include <vector>

#include "mailbox.h"
#include "motion.h"
#include "psx-runtime/core/gte.h"
#include "psx-runtime/core/gte_ext.h"
#include "psx-runtime/core/pgxp.h"
#include "tests/e2e/harness.h"

namespace vor_e2e {

// The leftmost drawn column of the copy whose top row is y0, in the scaled
// picture; -1 when nothing is drawn there.
using ColumnReader = std::function<int(int y0)>;

// The leftmost column of a rows-by-cols picture in which lit(x, y) holds.
template <typename Lit>
int leftmost_lit_column(int rows, int cols, Lit lit) {
  int best = -1;
  for (int y = 0; y < rows; y++)
    for (int x = 0; x < cols && (best < 0 || x < best); x++)
      if (lit(x, y)) {
        best = x;
        break;
      }
  return best;
}

struct MotionRun {
  HarnessResult result;
  std::vector<int> column_a, column_b;  // per frame drawn
  PgxpStats stats{};
  uint32_t lookups = 0, hits = 0, unrecorded = 0, ambiguous = 0;  // correction table
};

inline ColumnReader& motion_reader() {
  static ColumnReader reader;
  return reader;
}
inline MotionRun& motion_current() {
  static MotionRun run;
  return run;
}

// At each vertical blank the frame the guest finished last is on screen.
inline void motion_on_frame(uint64_t) {
  MotionRun& m = motion_current();
  const uint32_t drawn = read_word(MAILBOX_ADDR + 4u * (MB_RESULTS + MOTION_RESULT_DRAWN));
  if (read_word(MAILBOX_ADDR) != (uint32_t)MB_MAGIC || drawn <= m.column_a.size()) return;
  while (m.column_a.size() + 1 < drawn) {  // a frame never seen on screen
    m.column_a.push_back(-1);
    m.column_b.push_back(-1);
  }
  m.column_a.push_back(motion_reader()(MOTION_A_Y));
  m.column_b.push_back(motion_reader()(MOTION_B_Y));
}

// Precise vertices through the tracker with any fraction accepted, CPU-side
// propagation on for interpreted runs; the correction table and the
// counters start afresh.
inline MotionRun run_motion(bool correction, bool interpreted, const GpuRendererBackend* backend,
                            ColumnReader reader) {
  pgxp_module_reset();
  gte_geometry_correction_set(correction ? 1 : 0);
  pgxp_set_tolerance(-1.0f);
  pgxp_set_cpu_mode(interpreted ? 1 : 0);
  motion_reader() = std::move(reader);
  motion_current() = MotionRun{};
  HarnessOptions o;
  o.bios_path = VOR_E2E_BIOS;
  o.exe_path = VOR_E2E_EXE;
  o.with_gpu = o.with_dma = true;
  o.force_interp = interpreted;
  o.gpu_backend = backend;
  o.on_frame = motion_on_frame;
  o.lobby_after_frames = 600;  // a bound: the program ends long before
  MotionRun m;
  const HarnessResult r = run(o);
  m = motion_current();
  m.result = r;
  pgxp_get_stats(&m.stats);
  gte_geometry_correction_stats(&m.lookups, &m.hits, &m.unrecorded, &m.ambiguous);
  for (const std::vector<int>* column : {&m.column_a, &m.column_b}) {
    std::printf("motion %s %s, copy %c columns:", correction ? "corrected" : "plain",
                interpreted ? "interpreted" : "compiled", column == &m.column_a ? 'A' : 'B');
    for (int c : *column) std::printf(" %d", c);
    std::printf("\n");
  }
  gte_geometry_correction_set(0);
  pgxp_set_tolerance(0.5f);
  pgxp_set_cpu_mode(0);
  return m;
}

// The GTE's unrounded screen x of the left edge in frame k, in pixels.
inline double motion_precise_x(int k) {
  const uint32_t quotient = Tarvel::GTE::gte_divide(MOTION_H, MOTION_TRZ);
  return ((double)k * quotient + (double)MOTION_OFX * 65536.0) / 65536.0;
}

// Integer vertices: the edge stands 8 frames, then jumps a whole pixel.
inline void expect_integer_steps(const std::vector<int>& column, int scale, const char* what) {
  ASSERT_EQ(column.size(), (size_t)MOTION_FRAMES) << what;
  for (int k = 0; k < MOTION_FRAMES; k++) {
    EXPECT_NEAR(column[k], scale * std::floor(motion_precise_x(k)), 1.0) << what << " frame " << k;
    if (k > 0) {
      EXPECT_EQ(column[k] - column[k - 1], k % 8 == 0 ? scale : 0) << what << " frame " << k;
    }
  }
}

// Precise vertices: the edge moves at most a column a frame and stays within
// a column of the scaled unrounded position.
inline void expect_precise_motion(const std::vector<int>& column, int scale, const char* what) {
  ASSERT_EQ(column.size(), (size_t)MOTION_FRAMES) << what;
  int moves = 0;
  for (int k = 0; k < MOTION_FRAMES; k++) {
    EXPECT_NEAR(column[k], scale * motion_precise_x(k), 1.0) << what << " frame " << k;
    if (k == 0) continue;
    EXPECT_LE(std::abs(column[k] - column[k - 1]), 1) << what << " frame " << k;
    moves += column[k] != column[k - 1];
  }
  EXPECT_GT(moves, MOTION_FRAMES / 4) << what << ": the edge moves between the pixel steps";
}

// Compiled code keeps copy A's shadow through SWC2 on every frame; copy B's
// words come from the table only on a frame whose integer position is new
// to the timeline, and are ambiguous on the seven after it.
inline void expect_compiled_counters(const MotionRun& m) {
  constexpr uint64_t kVertices = 3 * MOTION_FRAMES;
  EXPECT_EQ(m.stats.vertex_lookups, 2 * kVertices);
  EXPECT_EQ(m.stats.tracked_hits, kVertices);
  EXPECT_EQ(m.stats.correction_hits, 3u * MOTION_FRAMES / 8);
  EXPECT_EQ(m.stats.fallbacks, kVertices - 3u * MOTION_FRAMES / 8);
  EXPECT_EQ(m.stats.unusable + m.stats.integer_mismatches + m.stats.tolerance_rejections, 0u);
  EXPECT_EQ(m.stats.z_hits, kVertices);
  EXPECT_EQ(m.lookups, kVertices);
  EXPECT_EQ(m.hits, 3u * MOTION_FRAMES / 8);
  EXPECT_EQ(m.ambiguous, kVertices - 3u * MOTION_FRAMES / 8);
  EXPECT_EQ(m.unrecorded, 0u);
}

// Interpreted code carries both copies' shadows.
inline void expect_interpreted_counters(const MotionRun& m) {
  constexpr uint64_t kVertices = 3 * MOTION_FRAMES;
  EXPECT_EQ(m.stats.vertex_lookups, 2 * kVertices);
  EXPECT_EQ(m.stats.tracked_hits, 2 * kVertices);
  EXPECT_EQ(m.stats.correction_hits + m.stats.fallbacks, 0u);
  EXPECT_EQ(m.lookups, 0u);
}

inline void expect_program_passed(const MotionRun& m) {
  EXPECT_EQ(m.result.init_error, 0);
  EXPECT_EQ(m.result.escape, (uint32_t)PSX_ESCAPE_END_OF_RUN);
  EXPECT_EQ(read_word(MAILBOX_ADDR + 8), (uint32_t)MB_DONE);
  EXPECT_EQ(read_word(MAILBOX_ADDR + 12), (uint32_t)MB_CHECKS_MOTION);
  EXPECT_EQ(read_word(MAILBOX_ADDR + 16), 0u);
}

}  // namespace vor_e2e
