// Snapshot ring: capacity limits, replacement in place, eviction of the
// lowest tick, drops, hooks and blob ownership. Also built with
// AddressSanitizer, whose leak check fails the run if a blob is lost.
#include <gtest/gtest.h>

#include <cstdlib>

#include "rnet/rnet.h"

namespace {

void* blob_of(uint32_t tick) {
  uint32_t* b = static_cast<uint32_t*>(std::malloc(sizeof(uint32_t)));
  *b = tick;
  return b;
}

TEST(SnapRing, CapacityReplacementEvictionAndDrops) {
  RbeSnapRing* r = rbe_snap_ring_create(0);
  EXPECT_EQ(rbe_snap_ring_depth(r), 40u);
  rbe_snap_ring_destroy(r);
  r = rbe_snap_ring_create(1000);
  EXPECT_EQ(rbe_snap_ring_depth(r), 512u);
  rbe_snap_ring_destroy(r);

  r = rbe_snap_ring_create(10);
  size_t size;
  EXPECT_EQ(rbe_snap_ring_peek(r, 5, &size), nullptr);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(rbe_snap_ring_oldest_tick(r), 0u);
  for (uint32_t t = 90; t < 100; t++) ASSERT_TRUE(rbe_snap_ring_store(r, t, blob_of(t), 4));
  ASSERT_TRUE(rbe_snap_ring_store(r, 95, blob_of(1095), 4));  // replaced in place
  EXPECT_EQ(*static_cast<const uint32_t*>(rbe_snap_ring_peek(r, 95, &size)), 1095u);
  ASSERT_TRUE(rbe_snap_ring_store(r, 100, blob_of(100), 4));  // evicts 90
  EXPECT_FALSE(rbe_snap_ring_has(r, 90));
  EXPECT_EQ(rbe_snap_ring_oldest_tick(r), 91u);
  EXPECT_EQ(rbe_snap_ring_newest_tick(r), 100u);
  EXPECT_EQ(rbe_snap_ring_drop_after(r, 95), 5u);
  EXPECT_EQ(rbe_snap_ring_count(r), 5u);
  ASSERT_TRUE(rbe_snap_ring_store(r, 120, blob_of(120), 4));
  EXPECT_EQ(rbe_snap_ring_count(r), 6u);
  EXPECT_TRUE(rbe_snap_ring_drop_tick(r, 120));
  EXPECT_FALSE(rbe_snap_ring_drop_tick(r, 120));
  // A null blob stays the caller's.
  EXPECT_FALSE(rbe_snap_ring_store(r, 1, nullptr, 4));
  void* keep = blob_of(1);
  EXPECT_FALSE(rbe_snap_ring_store(r, 1, keep, 0));
  std::free(keep);

  RbeSnapHooks hooks = {};
  hooks.save = [](void*, uint32_t tick, void** blob, size_t* sz) {
    *blob = blob_of(tick);
    *sz = 4;
    return 1;
  };
  hooks.load = [](void*, uint32_t tick, const void* blob, size_t) {
    return *static_cast<const uint32_t*>(blob) == tick ? 7 : -1;
  };
  ASSERT_TRUE(rbe_snap_ring_save(r, 300, &hooks));
  EXPECT_EQ(rbe_snap_ring_load(r, 300, &hooks), 7);
  EXPECT_EQ(rbe_snap_ring_load(r, 301, &hooks), 0);
  rbe_snap_ring_clear(r);
  EXPECT_EQ(rbe_snap_ring_count(r), 0u);
  rbe_snap_ring_destroy(r);
}

}  // namespace
