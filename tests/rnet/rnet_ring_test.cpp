// Input rings: 128 samples indexed by tick mod 128.
#include <gtest/gtest.h>

#include "rnet/rnet.h"

namespace {

// Checks how the ring files samples by tick, replaces older ones and finds the highest tick. Ticks
// 2, 130 and 258 share slot 2, which makes them collide on purpose.
RNetInputSample sample(uint32_t tick, uint8_t first_byte, uint8_t valid = 1) {
  RNetInputSample s{};
  s.tick = tick;
  s.length = 8;
  s.payload[0] = first_byte;
  s.valid = valid;
  return s;
}

// Takes the sample by value so a temporary can be stored.
void store(RNetInputRing* ring, RNetInputSample s) { rnet_ring_store(ring, &s); }

TEST(RnetRing, StoreGetAndReplacement) {
  RNetInputRing ring;
  rnet_ring_clear(&ring);
  RNetInputSample out{};
  EXPECT_EQ(rnet_ring_get(&ring, 0, &out), 0);
  EXPECT_EQ(rnet_ring_highest_valid(&ring), 0u);

  store(&ring, sample(2, 0xA2));
  ASSERT_EQ(rnet_ring_get(&ring, 2, &out), 1);
  EXPECT_EQ(out.payload[0], 0xA2);
  EXPECT_EQ(out.length, 8);
  EXPECT_EQ(rnet_ring_get(&ring, 130, &out), 0);  // same slot, other tick

  // Tick 130 lands in the slot of tick 2 and replaces it.
  store(&ring, sample(130, 0xB2));
  EXPECT_EQ(rnet_ring_get(&ring, 2, &out), 0);
  ASSERT_EQ(rnet_ring_get(&ring, 130, &out), 1);
  EXPECT_EQ(out.payload[0], 0xB2);
  EXPECT_EQ(rnet_ring_highest_valid(&ring), 130u);

  // A sample without its valid flag leaves the ring unchanged.
  store(&ring, sample(258, 0xC2, 0));
  ASSERT_EQ(rnet_ring_get(&ring, 130, &out), 1);
  EXPECT_EQ(out.payload[0], 0xB2);
  // A null sample is ignored.
  rnet_ring_store(&ring, nullptr);

  store(&ring, sample(0xFFFFFFF0u, 1));
  // Ticks compare as unsigned numbers, without wraparound.
  EXPECT_EQ(rnet_ring_highest_valid(&ring), 0xFFFFFFF0u);
  // A null output pointer just asks whether the tick is present.
  EXPECT_EQ(rnet_ring_get(&ring, 0xFFFFFFF0u, nullptr), 1);

  rnet_ring_clear(&ring);
  EXPECT_EQ(rnet_ring_get(&ring, 130, &out), 0);
  EXPECT_EQ(rnet_ring_highest_valid(&ring), 0u);
}

TEST(RnetRing, HighestValidOfOnlyTickZeroIsZero) {
  RNetInputRing ring;
  rnet_ring_clear(&ring);
  store(&ring, sample(0, 1));
  // An empty ring also answers 0; only rnet_ring_get tells the two apart.
  EXPECT_EQ(rnet_ring_highest_valid(&ring), 0u);
  EXPECT_EQ(rnet_ring_get(&ring, 0, nullptr), 1);
}

}  // namespace
