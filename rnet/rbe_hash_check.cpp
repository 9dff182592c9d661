// State-digest agreement: local and peer digests of the last 128 ticks, and
// the watermark through which every tick has both digests present and equal.
// Fixed-size record, no allocation; nothing here computes a digest.
#include <cstring>

#include "rnet/rnet.h"

namespace {

constexpr uint32_t kStuck = 0xFFFFFFFFu;  // a watermark that no longer advances

bool local_answers(const RbeHashCheck* hc, uint32_t tick) {
  const uint32_t i = tick % RBE_HC_TICKS;
  return hc->local_present[i] && hc->local_tick[i] == tick;
}
bool peer_answers(const RbeHashCheck* hc, uint32_t tick) {
  const uint32_t i = tick % RBE_HC_TICKS;
  return hc->peer_present[i] && hc->peer_tick[i] == tick;
}

// Moves the watermark over every contiguous tick both sides agree on.
void advance(RbeHashCheck* hc) {
  if (hc->primed && hc->resolved_through == kStuck) return;
  uint32_t candidate = hc->primed ? hc->resolved_through + 1 : 0;
  uint32_t accepted = 0;
  bool any = false;
  while (local_answers(hc, candidate) && peer_answers(hc, candidate) &&
         hc->local_digest[candidate % RBE_HC_TICKS] == hc->peer_digest[candidate % RBE_HC_TICKS]) {
    accepted = candidate;
    any = true;
    if (++candidate == 0) break;
  }
  if (any) {
    hc->resolved_through = accepted;
    hc->primed = 1;
  }
  // A tick both sides answered with different digests is a fork until it
  // compares equal (the watermark moves over it) or is run again.
  if (local_answers(hc, candidate) && peer_answers(hc, candidate)) {
    hc->fork_seen = 1;
    hc->fork_tick = candidate;
  } else if (hc->fork_seen && hc->fork_tick < candidate) {
    hc->fork_seen = 0;
  }
}

// Forgets this side's digests after tick (and the peer's with peer_too),
// and lowers the watermark to tick when it stood above; never raises it.
void forget_after(RbeHashCheck* hc, uint32_t tick, bool peer_too) {
  if (!hc) return;
  for (uint32_t i = 0; i < RBE_HC_TICKS; i++) {
    if (hc->local_present[i] && hc->local_tick[i] > tick) hc->local_present[i] = 0;
    if (peer_too && hc->peer_present[i] && hc->peer_tick[i] > tick) hc->peer_present[i] = 0;
  }
  if (hc->fork_seen && hc->fork_tick > tick) hc->fork_seen = 0;
  if (hc->primed && hc->resolved_through > tick) hc->resolved_through = tick;
}

}  // namespace

extern "C" {

void rbe_hc_reset(RbeHashCheck* hc) {
  if (hc) std::memset(hc, 0, sizeof(*hc));
}

void rbe_hc_prime_after(RbeHashCheck* hc, uint32_t tick) {
  if (!hc) return;
  // A fork compared after the tick stays one: the prime vouches for the
  // ticks through it only.
  const bool fork = hc->fork_seen && hc->fork_tick > tick;
  const uint32_t fork_tick = hc->fork_tick;
  std::memset(hc, 0, sizeof(*hc));
  hc->resolved_through = tick;
  hc->primed = 1;
  if (fork) {
    hc->fork_seen = 1;
    hc->fork_tick = fork_tick;
  }
}

void rbe_hc_agree_through(RbeHashCheck* hc, uint32_t tick) {
  if (!hc) return;
  if (!hc->primed || hc->resolved_through < tick) hc->resolved_through = tick;
  hc->primed = 1;
  if (hc->fork_seen && hc->fork_tick <= tick) hc->fork_seen = 0;
  advance(hc);
}

void rbe_hc_forget_after(RbeHashCheck* hc, uint32_t tick) { forget_after(hc, tick, true); }

void rbe_hc_forget_local_after(RbeHashCheck* hc, uint32_t tick) { forget_after(hc, tick, false); }

void rbe_hc_note_local(RbeHashCheck* hc, uint32_t tick, uint32_t digest) {
  if (!hc) return;
  const uint32_t i = tick % RBE_HC_TICKS;
  hc->local_tick[i] = tick;
  hc->local_digest[i] = digest;
  hc->local_present[i] = 1;
  advance(hc);
}

void rbe_hc_note_peer(RbeHashCheck* hc, uint32_t tick, uint32_t digest) {
  if (!hc) return;
  const uint32_t i = tick % RBE_HC_TICKS;
  hc->peer_tick[i] = tick;
  hc->peer_digest[i] = digest;
  hc->peer_present[i] = 1;
  advance(hc);
}

uint32_t rbe_hc_resolved_through(const RbeHashCheck* hc) { return hc && hc->primed ? hc->resolved_through : 0; }

int rbe_hc_confirm_through(const RbeHashCheck* hc, uint32_t tick) {
  return hc && hc->primed && tick <= hc->resolved_through;
}

int rbe_hc_local_digest(const RbeHashCheck* hc, uint32_t tick, uint32_t* out) {
  if (!hc || !local_answers(hc, tick)) return 0;
  if (out) *out = hc->local_digest[tick % RBE_HC_TICKS];
  return 1;
}

int rbe_hc_peer_digest(const RbeHashCheck* hc, uint32_t tick, uint32_t* out) {
  if (!hc || !peer_answers(hc, tick)) return 0;
  if (out) *out = hc->peer_digest[tick % RBE_HC_TICKS];
  return 1;
}

int rbe_hc_peek_mismatch(const RbeHashCheck* hc, uint32_t* tick, uint32_t* local_digest, uint32_t* peer_digest) {
  if (!hc) return 0;
  const uint32_t t = hc->primed ? hc->resolved_through + 1 : 0;
  if (!local_answers(hc, t) || !peer_answers(hc, t)) return 0;
  const uint32_t l = hc->local_digest[t % RBE_HC_TICKS], p = hc->peer_digest[t % RBE_HC_TICKS];
  if (l == p) return 0;
  if (tick) *tick = t;
  if (local_digest) *local_digest = l;
  if (peer_digest) *peer_digest = p;
  return 1;
}

int rbe_hc_heal_stale_gap(RbeHashCheck* hc) {
  if (!hc || !hc->primed || hc->resolved_through == kStuck) return 0;
  const uint32_t w = hc->resolved_through;
  if (local_answers(hc, w + 1) || peer_answers(hc, w + 1)) return 0;
  // A fork compared at w + 1 whose digests have since left the window is
  // still a fork: only a repair (a prime, or running it again) passes it.
  if (hc->fork_seen && hc->fork_tick == w + 1) return 0;
  bool found = false;
  uint32_t latest = 0;
  for (uint32_t i = 0; i < RBE_HC_TICKS; i++) {
    if (!hc->local_present[i] || !hc->peer_present[i] || hc->local_tick[i] != hc->peer_tick[i]) continue;
    const uint32_t c = hc->local_tick[i];
    if (c <= w) continue;
    if (hc->local_digest[i] != hc->peer_digest[i]) return 0;
    if (!found || c > latest) latest = c;
    found = true;
  }
  if (!found || latest <= w) return 0;
  hc->resolved_through = latest;
  return 1;
}

}  // extern "C"
