// Per-slot input rings: 128 input samples, the sample of tick t in slot
// t mod 128. The store through which local and remote inputs pass between
// the input exchange and the game.
#include <cstring>

#include "rnet/rnet.h"

extern "C" void rnet_ring_clear(RNetInputRing* ring) {
  if (ring) std::memset(ring, 0, sizeof *ring);
}

extern "C" void rnet_ring_store(RNetInputRing* ring, const RNetInputSample* sample) {
  if (!ring || !sample || !sample->valid) return;
  ring->slots[sample->tick % RNET_RING_SIZE] = *sample;
}

extern "C" int rnet_ring_get(const RNetInputRing* ring, uint32_t tick, RNetInputSample* out) {
  if (!ring) return 0;
  const RNetInputSample& s = ring->slots[tick % RNET_RING_SIZE];
  if (!s.valid || s.tick != tick) return 0;
  if (out) *out = s;
  return 1;
}

extern "C" uint32_t rnet_ring_highest_valid(const RNetInputRing* ring) {
  if (!ring) return 0;
  uint32_t best = 0;
  for (const RNetInputSample& s : ring->slots)
    if (s.valid && s.tick > best) best = s.tick;
  return best;
}
