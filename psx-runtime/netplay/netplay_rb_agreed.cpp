// The agreed watermark, the peer-resolved watermark and its gate, and the
// load-tick choice of a new episode. A load may only reload a snapshot whose
// state both sides have proven equal: the watermark is the tick through
// which the hash check saw both digests agree and a snapshot exists.
#include <cstdio>

#include "psx-runtime/netplay/netplay_rollback.h"

namespace vor_netplay {
namespace {

RbController& C() { return np_rb(); }
RbAgreed& A() { return np_rb().agreed; }
const RbMachinePort& P() { return np_rb_port(); }
int64_t now_ms() { return P().now_ms(P().user); }

RbeSnapRing* ring() { return C().snaps; }
bool has(uint32_t tick) { return rbe_snap_ring_has(ring(), tick) != 0; }
uint32_t oldest() { return rbe_snap_ring_oldest_tick(ring()); }
uint32_t newest() { return rbe_snap_ring_newest_tick(ring()); }
bool ring_empty() { return !ring() || rbe_snap_ring_count(ring()) == 0; }

bool aligned(uint32_t tick) {
  const uint32_t i = snap_interval();
  return i < 2 || tick % i == 0;
}
uint32_t hc_tick() { return rbe_hc_resolved_through(np_rb_hash_check()); }
bool confirmed(uint32_t tick) { return rbe_hc_confirm_through(np_rb_hash_check(), tick) != 0; }

void set_agreed(uint32_t tick) {
  A().valid = 1;
  A().through = A().span_lo = tick;
}

// The newest snapshot from `from` down to the oldest that is aligned and
// confirmed. Tick 0 is such a snapshot too (the boot's, which both sides
// keep until the ring is full), so "none" is the result, not the tick.
bool newest_confirmed_aligned(uint32_t from, uint32_t* out) {
  if (ring_empty() || from < oldest()) return false;
  for (uint32_t n = from;; n--) {
    if (has(n) && aligned(n) && confirmed(n)) return *out = n, true;
    if (n == oldest() || n == 0) return false;
  }
}

// Forcing or bootstrapping: the newest aligned snapshot.
void raise_to_newest_interval_snap(const char* label) {
  if (ring_empty()) return;
  for (uint32_t n = newest();; n--) {
    if (has(n) && aligned(n)) {
      if (A().valid && A().through >= n) return;
      std::printf("tarvel: rb agreed %s %u→%u (hc=%u oldest=%u)\n", label, A().valid ? A().through : 0, n, hc_tick(),
                  oldest());
      set_agreed(n);
      return;
    }
    if (n == oldest() || n == 0) return;
  }
}

bool clock_ran(int64_t t0, int64_t ms) {
  const int64_t now = now_ms();
  return now >= t0 && now - t0 >= ms;
}

}  // namespace

uint32_t np_rb_hc_provable_through() {
  const uint32_t h = hc_tick();
  return np_rb_hash_check() && confirmed(h) ? h : 0;
}

void np_rb_note_tip_hold_commit() {
  A().holdoff_set = 1;
  A().holdoff_t0_ms = now_ms();
}
bool np_rb_tip_hold_holdoff_active() {
  if (!A().holdoff_set) return false;
  const int64_t now = now_ms();
  return now >= A().holdoff_t0_ms && now - A().holdoff_t0_ms < kRbTipHoldHoldoffMs;
}

void np_rb_advertise_agreed(uint32_t tick) {
  RbController& c = C();
  if (tick < 1 || !c.rb) return;
  rnet_rb_set_peer_convergence(c.rb, tick);
  RNetSession* s = np_rb_session();
  if (!s) return;
  if (np_rnet().send_rb_resolved)
    for (int i = 0; i < 3; i++) np_rnet().send_rb_resolved(s, tick);
  if (tick > A().advertised && tick > A().peer_resolved) {
    A().gate_expired = 0;
    A().gate_clock = 0;
  }
  A().advertised = tick;
  const int64_t now = now_ms();
  A().advertised_ms = now ? now : 1;
}

void np_rb_apply_peer_resolved(uint32_t tick) {
  RbController& c = C();
  if (tick < 1 || !c.rb) return;
  if (tick > A().peer_resolved) {
    A().peer_resolved = tick;
    A().gate_expired = 0;
    A().gate_clock = 0;
    A().past_frontier_sticky = 0;
  }
  rnet_rb_set_peer_convergence(c.rb, tick);
  // The peer committed through the POST target: its POST was lost.
  np_rb_verify_accept_peer_resolved(tick);
}

void np_rb_drain_peer_resolved() {
  RNetSession* s = np_rb_session();
  if (!s || !np_rnet().take_rb_resolved) return;
  uint32_t tick = 0;
  while (np_rnet().take_rb_resolved(s, &tick)) np_rb_apply_peer_resolved(tick);
}

int np_rb_peer_resolved_gate_blocks(uint32_t load_tick) {
  RbAgreed& a = A();
  const uint32_t r = a.peer_resolved;
  if (r == 0) return 0;
  if (r >= load_tick) {
    a.past_frontier_sticky = 0;
    return 0;
  }
  if (a.past_frontier_sticky) return 1;
  if (a.gate_expired) return 0;
  if (!a.gate_clock) {
    a.gate_clock = 1;
    a.gate_t0_ms = now_ms();
    return 1;
  }
  if (!clock_ran(a.gate_t0_ms, kRbPeerGateMs)) return 1;
  std::printf("tarvel: rb peer RESOLVED stall force — waited %u ms want=%u peer=%u (open begin; NACK recoverable)\n",
              (unsigned)kRbPeerGateMs, load_tick, r);
  a.gate_expired = 1;
  a.gate_clock = 0;
  return 0;
}

void np_rb_advance_agreed_from_hc() {
  RbController& c = C();
  RbAgreed& a = A();
  if (!a.valid || !np_rb_hash_check() || ring_empty() || np_rb_episode_is_open()) return;
  if (c.load_valid || c.resume_valid || c.live_realign || np_rb_tip_hold_holdoff_active()) return;
  const uint32_t h = hc_tick();
  if (a.through >= h || !confirmed(h)) return;
  const uint32_t top = h < newest() ? h : newest();
  if (top < oldest()) return;
  for (uint32_t n = top; n > a.through; n--) {
    if (has(n) && aligned(n) && confirmed(n)) {
      std::printf("tarvel: rb agreed ADVANCE %u→%u (hc=%u live confirm)\n", a.through, n, h);
      set_agreed(n);
      np_rb_advertise_agreed(n);
      return;
    }
    if (n == oldest()) return;
  }
}

void np_rb_heal_agreed_if_aged_out() {
  RbeHashCheck* hc = np_rb_hash_check();
  if (ring_empty() || !hc) return;
  rbe_hc_heal_stale_gap(hc);
  RbAgreed& a = A();
  const uint32_t h = hc_tick();
  const bool h_confirmed = confirmed(h);
  if (!a.valid) {
    if (h >= oldest() && h_confirmed) return;
    raise_to_newest_interval_snap("BOOTSTRAP");
    return;
  }
  const uint32_t lo = oldest(), hi = newest();
  if (a.through >= lo && hi >= lo) {
    const uint32_t top = a.through < hi ? a.through : hi;
    for (uint32_t n = top;; n--) {
      if (has(n)) return;  // a snapshot still backs the watermark
      if (n == lo) break;
    }
  }
  if (h_confirmed && h > a.through) {
    uint32_t n = 0;
    if (newest_confirmed_aligned(h < hi ? h : hi, &n)) {
      std::printf("tarvel: rb agreed HEAL %u→%u (aged out of ring; hc=%u oldest=%u)\n", a.through, n, h, lo);
      set_agreed(n);
      np_rb_advertise_agreed(n);
      return;
    }
  }
  if (a.through >= lo) return;
  raise_to_newest_interval_snap("HEAL-FORCE");
}

int np_rb_choose_load_tick(uint32_t bound, uint32_t* out) {
  RbeHashCheck* hc = np_rb_hash_check();
  if (ring_empty() || !out) return 0;
  if (hc) rbe_hc_heal_stale_gap(hc);
  np_rb_heal_agreed_if_aged_out();
  np_rb_advance_agreed_from_hc();
  RbAgreed& a = A();
  const uint32_t m = bound;
  const uint32_t lo = oldest(), hi = newest();
  const uint32_t h = hc_tick();
  const bool h_confirmed = hc && h && confirmed(h);
  // The newest confirmed aligned snapshot at or below the hash check's tick.
  // Before the first interval step that is tick 0: a base at the hash
  // check's tick itself would be a dense snapshot, which a peer running a
  // few ticks ahead has already dropped from its dense window.
  uint32_t c1 = 0;
  const bool have_c1 = h_confirmed && newest_confirmed_aligned(h < hi ? h : hi, &c1);
  const uint32_t g = h_confirmed ? h : 0;
  bool based = true;
  uint32_t b = 0;
  if (a.valid)
    b = a.through;
  else if (have_c1)
    b = c1;
  else if (g)
    b = g;
  else
    based = false;

  const bool holdoff = np_rb_tip_hold_holdoff_active();
  const uint32_t r = a.peer_resolved;
  // A media heal loads as close before the mismatch as the video's
  // snapshots allow.
  const bool heal = m >= 1 && rb_want_heal_kf(m, m - 1);
  if (!holdoff) {
    const uint32_t b1 = (!based || b < c1) ? c1 : b;
    uint32_t dense = 0, raised;
    if (r >= g && tip_dense_window() != 0 && b1 < g) {
      dense = has(g) ? g : b1;
      raised = dense > r ? dense : r;
    } else {
      raised = b1 > r ? b1 : r;
    }
    if (raised && (!based || raised > b)) {
      if (based && a.raise_logged != raised) {
        std::printf("tarvel: rb choose_load raise %u→%u (agreed=%u hc_iv=%u hc_dense=%u peer_resolved=%u)\n", b, raised,
                    a.valid ? a.through : 0, c1, dense, r);
        a.raise_logged = raised;
      }
      b = raised;
      based = true;
    }
  }

  if (based) {
    const uint32_t frontier = C().rb ? rnet_rb_resolved_through(C().rb) : 0;
    if (holdoff && frontier && frontier < b) {
      if (a.holdoff_clamp_logged != frontier)
        std::printf("tarvel: rb choose_load clamp %u→%u (commit frontier; tip-hold agreed holdoff)\n", b, frontier);
      a.holdoff_clamp_logged = frontier;
      b = frontier;
    }
    const uint32_t floor = r > c1 ? r : c1;
    if (np_rb_peer_resolved_gate_blocks(b) && floor < b) {
      if (a.gate_clamp_logged != floor)
        std::printf("tarvel: rb choose_load clamp %u→%u (peer RESOLVED; hc_iv=%u)\n", b, floor, c1);
      a.gate_clamp_logged = floor;
      b = floor;
    }
    if (m >= 1 && (b >= lo || heal)) {
      const uint32_t start = heal && b < m - 1 ? rb_media_heal_raise_walk(m, b, c1) : b < m - 1 ? b : m - 1;
      const uint32_t stop = start - lo > kRbLoadWalkMax ? start - kRbLoadWalkMax : lo;
      for (uint32_t n = start; start >= lo; n--) {
        if (has(n)) {
          bool ok;
          if (a.valid)
            ok = (n >= a.span_lo && n <= a.through) || (aligned(n) && (confirmed(n) || n <= r)) ||
                 (confirmed(n) && n <= g);
          else
            ok = confirmed(n) || aligned(n) || rb_media_dense_tick(n);
          if (heal) ok = ok && rb_media_heal_walk_accepts(n);
          if (ok) {
            *out = n;
            return 1;
          }
        }
        if (n <= stop) break;
      }
      if (a.valid && !heal) return 0;
    }
  }

  // Fallback: the newest snapshot at an interval step below the bound (in a
  // media heal, one whose image the peer is known to hold first).
  const uint32_t i = snap_interval();
  uint32_t from = m;
  if (hi >= i && hi - i < m) from = hi - i;
  if (heal) {
    if (rb_media_heal_fallback(m, out)) return 1;
  } else if (i < 2) {
    for (uint32_t n = from;; n--) {
      if (n >= lo && has(n)) {
        *out = n;
        return 1;
      }
      if (n <= lo) break;
    }
  } else {
    for (uint32_t n = from - from % i;; n -= i) {
      if (n >= lo && has(n)) {
        *out = n;
        return 1;
      }
      if (n < lo + i || n < i) break;
    }
  }
  if (has(m)) {
    *out = m;
    return 1;
  }
  if (m > lo) {
    for (uint32_t n = m - 1;; n--) {
      if (has(n)) {
        *out = n;
        return 1;
      }
      if (n == lo) break;
    }
  }
  return 0;
}

}  // namespace vor_netplay
