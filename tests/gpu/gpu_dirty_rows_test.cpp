// VRAM dirty rows.
#include <cstdlib>

#include "gpu_fixture.h"

using namespace gpu_test;

namespace {

class GpuDirtyRowsTest : public GpuTest {};

// The mask packs 512 rows into eight 64-bit words: row 511 is bit 63 of word 7.
bool row_marked(uint32_t row) { return (gpu_vram_dirty_mask()[row >> 6] >> (row & 63)) & 1; }

TEST_F(GpuDirtyRowsTest, without_tracking_every_row_counts) {
  gpu_vram_dirty_set_tracking(0);
  gpu_vram_dirty_mark_rect(0, 5, 1, 1);
  gpu_vram_dirty_mark_rows(7, 1);
  gpu_vram_dirty_mark_all();
  // With tracking off the marks leave the mask empty, yet the count reports all 512 rows. An empty
  // mask therefore does not mean clean VRAM in this mode.
  for (int w = 0; w < 8; ++w) EXPECT_EQ(gpu_vram_dirty_mask()[w], 0u);
  EXPECT_EQ(gpu_vram_dirty_row_count(), 512u);
  EXPECT_EQ(gpu_vram_dirty_any(), 1);
  EXPECT_EQ(gpu_vram_dirty_tracking(), 0);
}

TEST_F(GpuDirtyRowsTest, tracking_counts_marked_rows_until_cleared) {
  gpu_vram_dirty_set_tracking(1);
  // Switching tracking on begins with all rows dirty, so a clear must come before marks can be
  // counted.
  EXPECT_EQ(gpu_vram_dirty_row_count(), 512u);
  gpu_vram_dirty_clear();
  EXPECT_EQ(gpu_vram_dirty_row_count(), 0u);
  EXPECT_EQ(gpu_vram_dirty_any(), 0);
  gpu_vram_dirty_mark_row_impl(5);
  gpu_vram_dirty_mark_row_impl(5);
  EXPECT_EQ(gpu_vram_dirty_row_count(), 1u);
  // Row numbers wrap at 512, so 519 marks row 7.
  gpu_vram_dirty_mark_row_impl(512 + 7);
  EXPECT_TRUE(row_marked(7));
  EXPECT_EQ(gpu_vram_dirty_any(), 1);

  gpu_vram_dirty_clear();
  // Four rows from 510 run past the bottom and continue at rows 0 and 1.
  gpu_vram_dirty_mark_rect(0, 510, 8, 4);
  for (uint32_t r : {510u, 511u, 0u, 1u}) EXPECT_TRUE(row_marked(r)) << r;
  EXPECT_EQ(gpu_vram_dirty_row_count(), 4u);
  gpu_vram_dirty_mark_rect(0, 100, 0, 4);  // empty width marks nothing
  gpu_vram_dirty_mark_rect(0, 100, 4, -1);
  EXPECT_EQ(gpu_vram_dirty_row_count(), 4u);

  gpu_vram_dirty_clear();
  gpu_vram_dirty_mark_rows(511, 2);
  EXPECT_TRUE(row_marked(511));
  EXPECT_TRUE(row_marked(0));
  gpu_vram_dirty_mark_rows(3, 0);
  EXPECT_EQ(gpu_vram_dirty_row_count(), 2u);

  gpu_vram_dirty_clear();
  gpu_vram_dirty_mark_rect(0, 0, 1, 512);
  EXPECT_EQ(gpu_vram_dirty_row_count(), 512u);
  gpu_vram_dirty_clear();
  // A run longer than VRAM covers each row once: 600 rows count as 512.
  gpu_vram_dirty_mark_rows(0, 600);
  EXPECT_EQ(gpu_vram_dirty_row_count(), 512u);

  gpu_vram_dirty_set_tracking(0);
  EXPECT_EQ(gpu_vram_dirty_row_count(), 512u);
}

TEST_F(GpuDirtyRowsTest, verify_switch_tests_only_the_first_character_once) {
  setenv("PSX_NET_VRAM_DIRTY_VERIFY", "off", 1);
  // "off" still enables the check because its first character is not '0'. The expectation holds
  // only if this is the process's first query, since the answer is then kept.
  EXPECT_EQ(gpu_vram_dirty_verify_enabled(), 1);
  setenv("PSX_NET_VRAM_DIRTY_VERIFY", "0", 1);
  EXPECT_EQ(gpu_vram_dirty_verify_enabled(), 1);  // read once per process
}

}  // namespace
