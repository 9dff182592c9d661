// The netplay session: creation, the LAN start, the handshake (HELLO, READY,
// START), the pump, liveness and BYE, the input exchange with confirmations
// and lockstep admission, hard resync, and input-delay negotiation. Called
// by the netplay integration from its frame loop; sessions over ICE, the
// state transfer and the control queues live in rnet_session_ice.cpp,
// rnet_session_state.cpp and rnet_session_ctl.cpp.
//
// [SECTION] helpers  [SECTION] lifecycle  [SECTION] receive and handshake
// [SECTION] input exchange  [SECTION] admission  [SECTION] delay
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "rnet/rnet_session_int.h"

using namespace rnet_session_detail;

namespace {

// Spacing of HELLO and READY until the session runs, and the least gap between repeated STARTs.
constexpr uint64_t kHandshakePeriodMs = 100;
constexpr uint64_t kKeepAliveMs = 250;
constexpr uint64_t kDelaySyncPeriodMs = 50;
constexpr uint64_t kBundleRepeatMs = 8;
constexpr uint64_t kConfirmRepeatMs = 4;
// Limits on datagrams for one pump_recv call, so a busy socket cannot hold the frame loop. The
// larger limit applies while a state transfer is active, and a pump may then call pump_recv
// several times.
constexpr int kRecvPerPump = 64;
constexpr int kRecvPerPumpXfer = 512;
constexpr uint8_t kDelayMin = 2;
constexpr uint8_t kDelayMax = 20;

// ---- [SECTION] helpers -------------------------------------------------------

uint64_t clock_ms(const RNetSession* s) {
  return s->cb.now_ms ? s->cb.now_ms(s->cb.user) : rnet_os_monotonic_ms();
}

// A slot counts as occupied only if it lies below player_count and has its bit in slot_mask. The
// other slots are treated as ready and supply empty input, so they hold nobody up.
bool occupied(const RNetSession* s, int slot) {
  return slot >= 0 && slot < RNET_MAX_SLOTS && slot < s->cfg.player_count &&
         ((s->slot_mask >> slot) & 1u);
}

// An observer has no slot of its own among the players, so every occupied slot is remote to it.
bool is_remote(const RNetSession* s, int slot) {
  return occupied(s, slot) && (s->observer || slot != s->cfg.local_slot);
}

// Zero length but marked valid: empty input is a real sample that can be stored, sent and hashed,
// unlike a missing one.
void empty_sample(uint32_t tick, RNetInputSample* out) {
  std::memset(out, 0, sizeof *out);
  out->tick = tick;
  out->valid = 1;
}

// The local sample for a slot's own input, from the local ring.
bool get_slot_sample(const RNetSession* s, int slot, uint32_t tick, RNetInputSample* out) {
  if (!s->observer && slot == s->cfg.local_slot) return rnet_ring_get(&s->local_ring, tick, out);
  return rnet_ring_get(&s->rings[slot], tick, out);
}

// FNV-1a over the tick and, per slot, length, a zero byte and the payload.
uint32_t input_hash(const RNetSession* s, uint32_t tick, const RNetInputSample* per_slot) {
  // Sized for all slots at the largest payload. The tick is written low byte first, so the hash
  // does not depend on the machine's byte order, and the length before each payload keeps the
  // slots apart.
  uint8_t buf[4 + RNET_MAX_SLOTS * (2 + RNET_INPUT_PAYLOAD_MAX)];
  size_t n = 0;
  for (int i = 0; i < 4; i++) buf[n++] = (uint8_t)(tick >> (8 * i));
  for (int slot = 0; slot < s->cfg.player_count; slot++) {
    const RNetInputSample& smp = per_slot[slot];
    uint16_t len = smp.length > RNET_INPUT_PAYLOAD_MAX ? RNET_INPUT_PAYLOAD_MAX : smp.length;
    buf[n++] = (uint8_t)len;
    buf[n++] = 0;
    std::memcpy(buf + n, smp.payload, len);
    n += len;
  }
  return rnet_checksum(buf, n);
}

// Every slot's sample of a tick (empty for unoccupied slots); false when an
// occupied slot's is missing.
bool gather_inputs(const RNetSession* s, uint32_t tick, RNetInputSample* out) {
  for (int slot = 0; slot < s->cfg.player_count; slot++) {
    // Unoccupied slots get the same empty sample on every side, which keeps the hashes comparable.
    if (!occupied(s, slot)) {
      empty_sample(tick, &out[slot]);
      continue;
    }
    if (!get_slot_sample(s, slot, tick, &out[slot])) return false;
    out[slot].tick = tick;
  }
  return true;
}

// The first admission, at tick 0, samples input for tick 0 + delay, so nothing would sample the
// ticks before it. With delay 3, ticks 0, 1 and 2 are filled with empty input here and tick 3 is
// the first one sampled. Samples already present are kept.
void seed_delay_prefix(RNetSession* s) {
  for (uint32_t t = 0; t < s->delay; t++) {
    if (rnet_ring_get(&s->local_ring, t, nullptr)) continue;
    RNetInputSample smp;
    empty_sample(t, &smp);
    rnet_ring_store(&s->local_ring, &smp);
  }
}

void enter_running(RNetSession* s, uint32_t start_tick) {
  // The tick, the phase and the seeded prefix must be in place before the bundle goes out:
  // send_input_bundle does nothing outside phase 3 and works out its range from sim_tick.
  s->sim_tick = start_tick;
  s->phase = 3;
  seed_delay_prefix(s);
  send_input_bundle(s);
}

// ---- [SECTION] delay ---------------------------------------------------------

// Switches the working delay. A larger delay leaves the ticks between the
// old and the new sampling point unsampled, and admission would wait for
// them for ever; they hold the last local input instead, which the bundle
// then carries to the peers like any other.
void set_delay(RNetSession* s, uint8_t d) {
  const uint8_t old = s->delay;
  s->delay = d;
  s->cfg.input_delay = d;
  s->delay_pending = false;
  // A smaller delay needs no filling, since the ticks up to the old sampling point already have
  // samples. Going from 5 to 3 at tick 100, ticks up to 104 exist, so admission samples again at
  // tick 102, for tick 105.
  if (s->phase != 3 || s->observer || d <= old) return;
  RNetInputSample hold;
  // The first tick without a sample. Going from 3 to 5 at tick 100, the last sample is for 102, so
  // it is repeated for 103 and 104, and the next admission samples 105.
  const uint32_t first = s->sim_tick + old;
  if (!rnet_ring_get(&s->local_ring, first - 1, &hold)) empty_sample(first - 1, &hold);
  for (uint32_t t = first; t < s->sim_tick + d; t++) {
    if (rnet_ring_get(&s->local_ring, t, nullptr)) continue;
    hold.tick = t;
    hold.valid = 1;
    rnet_ring_store(&s->local_ring, &hold);
  }
  send_input_bundle(s);
}

void apply_due_delay(RNetSession* s) {
  // Run whenever sim_tick changes. The comparison is not an equality because
  // rnet_session_set_sim_tick can jump past the pending tick.
  if (s->delay_pending && s->pending_tick <= s->sim_tick) set_delay(s, s->pending_delay);
}

void send_delay_sync(RNetSession* s) {
  uint8_t buf[RNET_DATAGRAM_MAX];
  int n = rnet_proto_encode_delay_sync(buf, sizeof buf, s->cfg.protocol_magic, s->cfg.session_id,
                                       s->pending_delay, s->pending_tick);
  send_raw(s, buf, n);
  s->last_delay_sync_ms = now(s);
}

uint8_t clamp_delay(int d) {
  return (uint8_t)(d < kDelayMin ? kDelayMin : (d > kDelayMax ? kDelayMax : d));
}

void handle_delay_sync(RNetSession* s, const RNetMessage& m) {
  const uint8_t d = clamp_delay(m.new_delay);
  // Still ahead, so the change is only recorded, and a repeated DELAY_SYNC just records the same
  // values again. apply_due_delay makes the switch once sim_tick reaches the effective tick.
  if (s->phase == 3 && m.effective_tick > s->sim_tick) {
    s->delay_pending = true;
    s->pending_delay = d;
    s->pending_tick = m.effective_tick;
    return;
  }
  // Already past the effective tick (or not running): switch now. The host
  // switched at the effective tick; inputs stay identical on both sides
  // because each side files its own inputs by tick and sends them, and
  // set_delay makes this side's stream whole from the current tick.
  set_delay(s, d);
  // Outside phase 3 set_delay returns before filling anything, so the start prefix has to be
  // extended to the new delay here.
  if (s->phase != 3) seed_delay_prefix(s);
}

void handle_hello_delay(RNetSession* s, const RNetMessage& m) {
  // One flag for the whole process, so the mismatch is logged once even across several sessions.
  static bool delay_mismatch_logged = false;
  // Only a guest adopts a delay, and only from slot 0's HELLO; the host keeps its own.
  if (s->cfg.local_slot == 0 || m.wire_slot != 0) return;
  // An out-of-range delay is ignored here, not clamped as in a DELAY_SYNC.
  if (m.input_delay < kDelayMin || m.input_delay > kDelayMax || m.input_delay == s->delay) return;
  if (s->phase != 3) {
    s->delay = m.input_delay;
    s->cfg.input_delay = m.input_delay;
    seed_delay_prefix(s);
  } else if (s->sim_tick == 0) {
    set_delay(s, m.input_delay);  // fills the ticks a larger delay skips
  } else if (!delay_mismatch_logged) {
    delay_mismatch_logged = true;
    std::fprintf(stderr,
                 "recomp-net: HELLO delay mismatch local=%u peer=%u after RUNNING — not adopting\n",
                 (unsigned)s->delay, (unsigned)m.input_delay);
    std::fflush(stderr);
  }
}

// ---- [SECTION] receive and handshake -----------------------------------------

void send_hello(RNetSession* s) {
  uint8_t buf[64];
  int n = rnet_proto_encode_hello(buf, sizeof buf, s->cfg.protocol_magic, s->cfg.session_id,
                                  s->wire, s->cfg.player_count, s->delay);
  send_raw(s, buf, n);
  s->last_hello_ms = now(s);
}

void send_ready(RNetSession* s) {
  uint8_t buf[64];
  int n = rnet_proto_encode_ready(buf, sizeof buf, s->cfg.protocol_magic, s->cfg.session_id,
                                  s->wire);
  send_raw(s, buf, n);
  s->last_ready_ms = now(s);
}

// START goes out behind a HELLO: a host that learns its peer could not send
// its first HELLOs, and the HELLO is how the guests learn its delay.
void send_start(RNetSession* s) {
  send_hello(s);
  uint8_t buf[64];
  int n = rnet_proto_encode_start(buf, sizeof buf, s->cfg.protocol_magic, s->cfg.session_id, 0);
  send_raw(s, buf, n);
  s->last_start_ms = now(s);
}

// Slots outside slot_mask count as ready. Once all are ready the starter sends START and runs from
// tick 0 at once, without waiting for an answer; a guest returns here and begins running when
// START arrives.
void test_start(RNetSession* s) {
  for (int slot = 0; slot < s->cfg.player_count; slot++) {
    if (!((s->slot_mask >> slot) & 1u)) s->ready[slot] = 1;
    if (!s->ready[slot]) return;
  }
  if (!s->starter || s->start_sent) return;
  send_start(s);
  // Set only by the starter. It stops a second start and also permits the repeated START for a
  // peer that is still sending READY.
  s->start_sent = true;
  enter_running(s, 0);
}

bool carries_slot(uint16_t type) {
  return type != RNET_MSG_START && type != RNET_MSG_DELAY_SYNC;
}

// Whether a decoded datagram of this session may be taken, given who the
// transport says sent it. A hub has checked that a member speaks only for
// its own slot; a non-hub transport that knows its peer returns nothing
// else. Before a learning transport knows its peer only the messages a peer
// opens with (HELLO, READY, INPUT) are taken, and the first one makes its
// sender the peer. START and DELAY_SYNC are the host's alone, BYE and
// INPUT_CONFIRM speak for a player's slot that must already be bound to the
// sender.
bool sender_acceptable(RNetSession* s, const RNetMessage& m, bool from_known) {
  const bool opening =
      m.type == RNET_MSG_HELLO || m.type == RNET_MSG_READY || m.type == RNET_MSG_INPUT;
  if (!from_known && !opening) return false;
  switch (m.type) {
    case RNET_MSG_START:
      // Not before the host's HELLO: it carries the delay to start with.
      return !s->transport.hub && s->cfg.local_slot != 0 && slot_bound(s, 0) && s->host_hello_seen;
    case RNET_MSG_DELAY_SYNC:
      return !s->transport.hub && s->cfg.local_slot != 0 && slot_bound(s, 0);
    case RNET_MSG_BYE:
    case RNET_MSG_INPUT_CONFIRM:
      return m.wire_slot != s->wire && is_remote(s, m.wire_slot) && slot_bound(s, m.wire_slot);
    default:
      return true;
  }
}

void handle_input(RNetSession* s, const RNetMessage& m);
void handle_confirm(RNetSession* s, const RNetMessage& m);

// Phase 1 means HELLO is being sent, 2 that a HELLO has been heard, 3 that the session is running.
// Datagrams reach this point only after pump_recv has matched the session id and sender_acceptable
// has agreed.
void handle_decoded(RNetSession* s, const RNetMessage& m) {
  switch (m.type) {
    case RNET_MSG_HELLO:
      if (m.player_count != s->cfg.player_count) return;
      // Phase 2 ends the periodic HELLO from the pump while READY goes on.
      if (s->phase == 1) s->phase = 2;
      if (m.wire_slot == 0) s->host_hello_seen = true;
      handle_hello_delay(s, m);
      return;
    case RNET_MSG_READY:
      if (m.wire_slot < s->cfg.player_count) s->ready[m.wire_slot] = 1;
      // A peer still announcing READY while we run has missed our START:
      // the one START of the handshake would otherwise be its only chance.
      if (s->phase == 3 && s->starter && s->start_sent && m.wire_slot != s->wire &&
          now(s) - s->last_start_ms >= kHandshakePeriodMs)
        send_start(s);
      return;
    case RNET_MSG_START:
      // A repeated START must not reset sim_tick in a session that is already running.
      if (s->phase == 3) return;
      enter_running(s, m.start_tick);
      return;
    case RNET_MSG_INPUT:
      handle_input(s, m);
      return;
    case RNET_MSG_INPUT_CONFIRM:
      handle_confirm(s, m);
      return;
    case RNET_MSG_DELAY_SYNC:
      handle_delay_sync(s, m);
      return;
    case RNET_MSG_BYE:
      if (m.wire_slot != s->wire) s->bye_received = true;
      return;
    case RNET_MSG_STATE_BEGIN:
    case RNET_MSG_STATE_CHUNK:
    case RNET_MSG_STATE_ACK:
    case RNET_MSG_STATE_PROBE:
    case RNET_MSG_STATE_PROBE_REPLY:
      state_handle(s, m);
      return;
    default:
      ctl_handle(s, m);
      return;
  }
}

// Reads until the transport has nothing more or the limit is reached. A datagram that fails a
// check uses up one turn but changes neither the liveness time nor the session's state.
void pump_recv(RNetSession* s) {
  const int limit = s->xfer.active ? kRecvPerPumpXfer : kRecvPerPump;
  RNetMessage m;
  uint8_t buf[RNET_DATAGRAM_MAX];
  for (int i = 0; i < limit; i++) {
    int n = rnet_transport_recv(&s->transport, buf, sizeof buf);
    if (n <= 0) break;
    if (rnet_proto_decode(buf, (size_t)n, s->cfg.protocol_magic, &m) != 0) continue;
    if (m.session_id != s->cfg.session_id) continue;
    const bool from_known = s->transport.hub || s->transport.peer_known;
    if (!sender_acceptable(s, m, from_known)) continue;
    // Comes after every check, so a stray datagram from elsewhere does not settle who the peer is.
    rnet_transport_accept_pending_peer(&s->transport);
    if (carries_slot(m.type) && m.wire_slot < RNET_MAX_SLOTS && m.wire_slot != s->wire &&
        (m.type == RNET_MSG_HELLO || m.type == RNET_MSG_READY || m.type == RNET_MSG_INPUT))
      s->bound_slots |= 1u << m.wire_slot;
    s->last_valid_ms = now(s);
    s->valid_datagrams++;
    handle_decoded(s, m);
  }
}

// ---- [SECTION] input exchange ------------------------------------------------

void handle_input(RNetSession* s, const RNetMessage& m) {
  // Ticks restart at 0 after a hard resync, so a bundle from another epoch would file old input
  // under new ticks. It is dropped whole, its ack included.
  if (m.resync_epoch != s->epoch) return;
  const int slot = m.wire_slot;
  if (slot < s->cfg.player_count && (s->observer || slot != s->cfg.local_slot)) {
    // Bounds on the ticks taken while running. With margin 4, w is 12; at sim_tick 100 and delay
    // 3, ticks 88 to 115 are accepted.
    const uint32_t w = (uint32_t)s->cfg.window_margin + 8;
    const uint32_t sim = s->sim_tick;
    const uint32_t highest = rnet_ring_highest_valid(&s->rings[slot]);
    for (int i = 0; i < m.sample_count; i++) {
      const RNetInputSample& in = m.samples[i];
      const uint32_t t = in.tick;
      if (s->phase == 3) {
        if (t > sim + s->delay + w) continue;
        if (sim > w && t < sim - w) {
          // A tick below the window is still taken if it is newer than anything held for the slot
          // and at most 64 behind. At sim_tick 100 that means tick 36 or later, which lets a slot
          // that fell far behind catch up.
          const bool newer = t > highest && (sim < 65 || t + 64 >= sim);
          if (!newer) continue;
        }
      }
      // The first sample for a tick stands. A repeat neither changes input that may already have
      // been hashed and confirmed nor moves its arrival time.
      if (rnet_ring_get(&s->rings[slot], t, nullptr)) continue;
      RNetInputSample smp;
      std::memset(&smp, 0, sizeof smp);
      smp.tick = t;
      smp.length = in.length > RNET_INPUT_PAYLOAD_MAX ? RNET_INPUT_PAYLOAD_MAX : in.length;
      std::memcpy(smp.payload, in.payload, smp.length);
      smp.valid = 1;
      rnet_ring_store(&s->rings[slot], &smp);
      Arrival& a = s->arrival[slot][t % RNET_RING_SIZE];
      a.tick = t;
      a.ms = now(s);
    }
  }
  // Only moves forward, so bundles arriving out of order cannot pull it back. It sets how far back
  // send_input_bundle repeats samples.
  if (m.ack_tick > s->peer_ack_tick) s->peer_ack_tick = m.ack_tick;
}

void handle_confirm(RNetSession* s, const RNetMessage& m) {
  if (m.resync_epoch != s->epoch || m.wire_slot >= s->cfg.player_count) return;
  // Kept even when this side has no hash for the tick yet; prepare_wire_confirm then makes the
  // comparison. Between the two, a mismatch is found whichever hash comes first.
  PeerConfirm& pc = s->pconf[m.tick % RNET_RING_SIZE][m.wire_slot];
  pc.tick = m.tick;
  pc.hash = m.input_hash;
  pc.valid = 1;
  const LocalConfirm& lc = s->lconf[m.tick % RNET_RING_SIZE];
  if (lc.valid && lc.tick == m.tick && lc.hash != m.input_hash) {
    s->desync = true;
    s->desync_tick = m.tick;
    s->desync_local = lc.hash;
    s->desync_peer = m.input_hash;
  }
}

// Sends the hash stored for the tick, so the entry in lconf must already have been prepared for
// that same tick.
void send_confirm(RNetSession* s, uint32_t tick) {
  LocalConfirm& lc = s->lconf[tick % RNET_RING_SIZE];
  uint8_t buf[64];
  int n = rnet_proto_encode_input_confirm(buf, sizeof buf, s->cfg.protocol_magic,
                                          s->cfg.session_id, s->wire, s->epoch, tick, lc.hash);
  send_raw(s, buf, n);
  lc.sent_ms = now(s);
}

// Returns true once the local hash is recorded and no stored peer hash contradicts it, even if
// nothing was sent because of the repeat interval. False means either that an input is missing or
// that a desync was found; the desync flag tells them apart.
bool prepare_wire_confirm(RNetSession* s, uint32_t tick) {
  RNetInputSample in[RNET_MAX_SLOTS];
  if (!gather_inputs(s, tick, in)) return false;
  const uint32_t h = input_hash(s, tick, in);
  LocalConfirm& lc = s->lconf[tick % RNET_RING_SIZE];
  // The entry may still belong to a tick one ring length earlier. Clearing the send time makes the
  // new tick's first confirmation go out without waiting.
  if (!(lc.valid && lc.tick == tick)) lc.sent_ms = 0;
  lc.tick = tick;
  lc.hash = h;
  lc.valid = 1;
  for (int slot = 0; slot < s->cfg.player_count; slot++) {
    if (!is_remote(s, slot)) continue;
    const PeerConfirm& pc = s->pconf[tick % RNET_RING_SIZE][slot];
    if (pc.valid && pc.tick == tick && pc.hash != h) {
      s->desync = true;
      s->desync_tick = tick;
      s->desync_local = h;
      s->desync_peer = pc.hash;
      return false;
    }
  }
  const uint64_t t = now(s);
  if (lc.sent_ms == 0 || t - lc.sent_ms >= kConfirmRepeatMs) send_confirm(s, tick);
  return true;
}

// Needs a matching hash from every remote slot. One that is missing or belongs to another tick
// counts as no agreement, so admission waits.
bool confirmations_agree(const RNetSession* s, uint32_t tick) {
  const LocalConfirm& lc = s->lconf[tick % RNET_RING_SIZE];
  if (!(lc.valid && lc.tick == tick)) return false;
  for (int slot = 0; slot < s->cfg.player_count; slot++) {
    if (!is_remote(s, slot)) continue;
    const PeerConfirm& pc = s->pconf[tick % RNET_RING_SIZE][slot];
    if (!(pc.valid && pc.tick == tick && pc.hash == lc.hash)) return false;
  }
  return true;
}

// ---- [SECTION] admission -----------------------------------------------------

uint32_t stall(RNetSession* s, uint32_t reason) {
  s->stall_reason = reason;
  if (s->consecutive_stalls == 0) s->stall_episodes++;
  s->consecutive_stalls++;
  const uint64_t t = now(s);
  if (s->stall_start_ms == 0) s->stall_start_ms = t;
  s->current_stall_ms = (uint32_t)(t - s->stall_start_ms);
  if (s->current_stall_ms > s->longest_stall_ms) s->longest_stall_ms = s->current_stall_ms;
  return 0;
}

}  // namespace

// ---- shared helpers ----------------------------------------------------------

namespace rnet_session_detail {

uint64_t now(const RNetSession* s) {
  uint64_t t = clock_ms(s);
  // Zero means not yet set in the stored time fields, so a clock reading of 0 is reported as 1.
  return t ? t : 1;
}

void send_raw(RNetSession* s, const void* data, int length) {
  if (length > 0) rnet_transport_send(&s->transport, data, (size_t)length);
}

bool slot_bound(const RNetSession* s, int slot) {
  return slot >= 0 && slot < RNET_MAX_SLOTS && ((s->bound_slots >> slot) & 1u);
}

void send_input_bundle(RNetSession* s, bool even_while_busy) {
  // Nothing goes out while suppress is set, which covers the time between a hard resync and the
  // priming of new inputs.
  if (s->observer || s->phase != 3 || s->suppress) return;
  if (state_pending(s) && !even_while_busy) return;
  const uint32_t top = s->sim_tick + s->delay;
  const uint64_t t = now(s);
  // The same top tick is repeated only after 8 ms; a new top goes out at once.
  if (s->bundle_sent && s->bundle_top == top && t - s->bundle_ms < kBundleRepeatMs) return;
  const uint32_t margin = s->cfg.window_margin > 1 ? s->cfg.window_margin : 1;
  // The span covers at least the delay plus the current tick. With delay 3, margin 8 and sim_tick
  // 100, top is 103 and the range starts at 96.
  const uint32_t span = (uint32_t)s->delay + 1 > margin ? (uint32_t)s->delay + 1 : margin;
  uint32_t start = top + 1 >= span ? top + 1 - span : 0;
  // Reaches further back when the peer has not acknowledged that far. In the same example an ack
  // of 90 moves the start to 91. The range is held to 64 ticks, so here it could not start below
  // 40.
  if (s->peer_ack_tick < top) {
    uint32_t back = s->peer_ack_tick + 1;
    if (top >= 63 && back < top - 63) back = top - 63;
    if (back < start) start = back;
  }
  const int ack_slot = (s->cfg.local_slot + 1) % s->cfg.player_count;
  const uint32_t ack = rnet_ring_highest_valid(&s->rings[ack_slot]);
  RNetInputSample samples[RNET_INPUT_MAX_SAMPLES];
  int count = 0;
  bool any = false;
  uint8_t buf[RNET_DATAGRAM_MAX];
  auto flush = [&]() {
    int n = rnet_proto_encode_input(buf, sizeof buf, s->cfg.protocol_magic, s->cfg.session_id,
                                    s->wire, s->epoch, ack, samples, count);
    send_raw(s, buf, n);
    s->bundles_sent++;
    any = true;
    count = 0;
  };
  for (uint32_t tick = start;; tick++) {
    if (rnet_ring_get(&s->local_ring, tick, &samples[count])) {
      // A full array is sent and the count returns to 0, so the next write stays inside samples.
      // Ticks with no stored sample are skipped.
      if (++count == RNET_INPUT_MAX_SAMPLES) flush();
    }
    if (tick == top) break;
  }
  if (count > 0) flush();
  // Recorded only if something was sent, so an attempt that found no samples does not delay the
  // next one.
  if (any) {
    s->bundle_sent = true;
    s->bundle_ms = t;
    s->bundle_top = top;
  }
}

// Drops all inputs and confirmations and restarts at tick 0 in the same phase. Old and new ticks
// overlap, so the epoch goes up as well, and input and confirmations still in flight from before
// are ignored on both sides once each has resynced.
void hard_resync(RNetSession* s) {
  rnet_ring_clear(&s->local_ring);
  for (RNetInputRing& r : s->rings) rnet_ring_clear(&r);
  std::memset(s->lconf, 0, sizeof s->lconf);
  std::memset(s->pconf, 0, sizeof s->pconf);
  s->desync = false;
  s->desync_tick = s->desync_local = s->desync_peer = 0;
  s->sim_tick = 0;
  s->peer_ack_tick = 0;
  s->bundle_sent = false;
  s->epoch = (uint16_t)(s->epoch + 1);
  // Sending stays off until rnet_session_prime_delay_inputs or
  // rnet_session_set_input_send_suppress turns it on again.
  s->suppress = true;
  s->delay_pending = false;
}

}  // namespace rnet_session_detail

// ---- [SECTION] lifecycle -----------------------------------------------------

extern "C" const char* rnet_version_string(void) { return "0.1.0"; }

// Checks the config before allocating and returns null for a combination it cannot run. The config
// and callback structs are copied, so the caller's own need not outlive the call, but whatever
// their pointers refer to must.
extern "C" RNetSession* rnet_session_create(const RNetSessionConfig* config,
                                            const RNetSessionCallbacks* callbacks) {
  if (!config || !callbacks || !callbacks->sample_local || !callbacks->publish) return nullptr;
  if (config->player_count < 2 || config->player_count > RNET_MAX_SLOTS) return nullptr;
  if (config->local_slot > config->player_count) return nullptr;
  const bool observer = config->local_slot >= config->player_count;
  // An observer must not send under a player's slot. A wire_slot of 0 means unset and falls back
  // to local_slot below.
  if (observer && config->wire_slot >= 1 && config->wire_slot < config->player_count)
    return nullptr;
  RNetSession* s = static_cast<RNetSession*>(std::calloc(1, sizeof(RNetSession)));
  if (!s) return nullptr;
  // The object is constructed in memory from calloc, so destruction has to call the destructor and
  // then free; delete would not match.
  new (s) RNetSession();
  s->cfg = *config;
  s->cb = *callbacks;
  rnet_transport_init(&s->transport);
  s->observer = observer;
  s->wire = config->wire_slot ? config->wire_slot : config->local_slot;
  s->starter = config->local_slot == 0;
  // Without a mask every player slot is occupied: three players give binary 111.
  s->slot_mask = config->slot_mask ? config->slot_mask : ((1u << config->player_count) - 1u);
  s->delay = config->input_delay;
  s->rb_peer_slot = -1;
  s->xfer.remote_slot = -1;
  s->probe.remote_slot = -1;
  s->created_ms = rnet_session_detail::now(s);
  return s;
}

extern "C" void rnet_session_destroy(RNetSession* s) {
  if (!s) return;
  state_free(s);
  rnet_transport_shutdown(&s->transport);
  ice_destroy(s);
  s->~RNetSession();
  std::free(s);
}

namespace rnet_session_detail {
void enter_hello(RNetSession* s) {
  s->phase = 1;
  // Zero makes the next pump send a HELLO straight away.
  s->last_hello_ms = 0;
}
}  // namespace rnet_session_detail

extern "C" int rnet_session_start_lan(RNetSession* s, const char* bind_text,
                                      const char* peer_text) {
  if (!s || rnet_transport_start_lan(&s->transport, bind_text, peer_text) != 0) return -1;
  enter_hello(s);
  return 0;
}

// The hub registers only the slots the session's players hold.
extern "C" int rnet_session_start_lan_hub(RNetSession* s, const char* bind_text) {
  if (!s) return -1;
  uint32_t players = s->slot_mask & ((1u << s->cfg.player_count) - 1u);
  // This side's own slot is removed, since no member joins the hub under it.
  if (s->wire < RNET_MAX_SLOTS) players &= ~(1u << s->wire);
  if (rnet_transport_start_lan_hub(&s->transport, bind_text, s->cfg.protocol_magic,
                                   s->cfg.session_id, players) != 0)
    return -1;
  enter_hello(s);
  return 0;
}

// To be called regularly, as it drives both receiving and the timed repeats. Receiving comes
// first, so the handshake, transfer and input sends that follow act on the newest state.
extern "C" void rnet_session_pump(RNetSession* s) {
  if (!s) return;
  if (s->ice) ice_pump(s);
  pump_recv(s);
  const uint64_t t = now(s);
  if (s->phase == 1 && (s->last_hello_ms == 0 || t - s->last_hello_ms >= kHandshakePeriodMs))
    send_hello(s);
  if (s->phase == 1 || s->phase == 2) {
    if (s->last_ready_ms == 0 || t - s->last_ready_ms >= kHandshakePeriodMs) send_ready(s);
    if (!s->observer) s->ready[s->cfg.local_slot] = 1;
    // Run on every pump before phase 3, so READY messages handled just above can start the session
    // in the same call.
    test_start(s);
  }
  if (s->probe.active) state_drive_probe(s);
  if (s->xfer.active) {
    state_drive_sender(s);
    // During a transfer, receiving and sending alternate up to three more times in one pump, so
    // acknowledgements can release further data without waiting for the next frame. The loop stops
    // as soon as the transfer completes or ends.
    for (int round = 0; round < 3 && s->xfer.active && !s->xfer.complete; round++) {
      pump_recv(s);
      state_drive_sender(s);
    }
    if (s->xfer.active && !s->xfer.complete) pump_recv(s);
  }
  // Input bundles are held back in these states, so a HELLO every 250 ms keeps the peer from
  // taking the silence for a disconnect.
  if (s->phase == 3 && (s->suppress || state_pending(s)) &&
      (s->last_hello_ms == 0 || now(s) - s->last_hello_ms >= kKeepAliveMs))
    send_hello(s);
  send_input_bundle(s);
  // A DELAY_SYNC has no acknowledgement and may be lost, so it is repeated every 50 ms until the
  // change takes effect.
  if (s->phase == 3 && s->delay_pending &&
      (s->last_delay_sync_ms == 0 || now(s) - s->last_delay_sync_ms >= kDelaySyncPeriodMs))
    send_delay_sync(s);
}

// Returns 1 only when a UDP socket has something to read. In the other transport modes it sleeps
// for the given time and returns 0, so the caller should pump either way.
extern "C" int rnet_session_wait_recv(RNetSession* s, int ms) {
  if (!s) return 0;
  if (ms < 0) ms = 0;
  if (s->transport.mode == RNET_TRANSPORT_UDP && rnet_os_socket_valid(s->transport.socket))
    return rnet_os_poll_recv(s->transport.socket, ms) == 1 ? 1 : 0;
  if (ms > 0) rnet_os_sleep_micros((uint32_t)ms * 1000u);
  return 0;
}

extern "C" int rnet_session_send_bye(RNetSession* s) {
  if (!s || s->transport.mode == RNET_TRANSPORT_NONE) return -1;
  uint8_t buf[64];
  int n = rnet_proto_encode_bye(buf, sizeof buf, s->cfg.protocol_magic, s->cfg.session_id, s->wire);
  if (n < 0) return -1;
  // Sent three times because BYE is not acknowledged and nothing repeats it later.
  for (int i = 0; i < 3; i++) send_raw(s, buf, n);
  return 0;
}

// Judged on the session clock, the one that stamps arrivals.
extern "C" int rnet_session_peer_disconnected(RNetSession* s, uint32_t timeout_ms) {
  if (!s) return 0;
  if (s->bye_received) return 1;
  if (timeout_ms == 0) return 0;
  const uint64_t t = clock_ms(s);
  // Once a valid datagram has been seen, silence of timeout_ms counts as a disconnect. The first
  // comparison keeps the unsigned subtraction from wrapping if the clock reads earlier than the
  // stamp.
  if (s->last_valid_ms != 0) return t > s->last_valid_ms && t - s->last_valid_ms >= timeout_ms;
  if (s->phase == 1 || s->phase == 3) {
    // Before any valid datagram, the peer gets sixty times the timeout from creation and at least
    // 90 seconds. A timeout of 1000 ms gives 60000, raised to 90000; 5000 ms gives 300000.
    uint64_t limit = 60ull * timeout_ms;
    if (limit < 90000) limit = 90000;
    return t > s->created_ms && t - s->created_ms > limit;
  }
  return 0;
}

extern "C" void rnet_session_touch_peer_liveness(RNetSession* s) {
  // Restarts the silence timer, but cannot undo a BYE.
  if (s && !s->bye_received) s->last_valid_ms = now(s);
}


extern "C" int rnet_session_is_running(const RNetSession* s) { return s && s->phase == 3; }
extern "C" uint32_t rnet_session_sim_tick(const RNetSession* s) { return s ? s->sim_tick : 0; }
extern "C" int rnet_session_local_slot(const RNetSession* s) {
  return s ? s->cfg.local_slot : -1;
}
extern "C" int rnet_session_is_observer(const RNetSession* s) { return s && s->observer; }

extern "C" void rnet_session_get_stats(const RNetSession* s, RNetSessionStats* st) {
  if (!st) return;
  // Cleared before the session is checked, so a null session still yields all zeros.
  std::memset(st, 0, sizeof *st);
  if (!s) return;
  st->sim_tick = s->sim_tick;
  st->committed_delay = s->delay;
  st->local_slot = s->cfg.local_slot;
  st->player_count = s->cfg.player_count;
  st->running = s->phase == 3;
  st->peer_bye = s->bye_received;
  const uint64_t t = clock_ms(s);
  st->ms_since_last_valid = s->last_valid_ms && t > s->last_valid_ms ? t - s->last_valid_ms : 0;
  bool any_remote = false;
  for (int slot = 0; slot < s->cfg.player_count; slot++) {
    if (!is_remote(s, slot)) continue;
    any_remote = true;
    uint32_t h = rnet_ring_highest_valid(&s->rings[slot]);
    if (h > st->remote_tip) st->remote_tip = h;
  }
  // The unsigned difference is read as signed, so it is negative when even the furthest remote
  // input lies behind sim_tick. remote_tip is the highest tick among the remote slots, not the
  // slowest peer's.
  st->remote_lead = any_remote ? (int32_t)(st->remote_tip - s->sim_tick) : 0;
  st->stall_reason = s->stall_reason;
  st->consecutive_stalls = s->consecutive_stalls;
  st->admitted_ticks = s->admitted;
  st->stall_episodes = s->stall_episodes;
  st->current_stall_ms =
      s->stall_start_ms && t > s->stall_start_ms ? (uint32_t)(t - s->stall_start_ms) : 0;
  st->longest_stall_ms = s->longest_stall_ms;
  st->desync_detected = s->desync;
  st->desync_tick = s->desync_tick;
  st->desync_local_hash = s->desync_local;
  st->desync_peer_hash = s->desync_peer;
  ice_fill_stats(s, st);
  if (s->xfer.active) {
    st->xfer_active = 1;
    st->xfer_op = s->xfer.op;
    st->xfer_sending = s->xfer.sending;
    st->xfer_size = s->xfer.size;
    // Progress is what the peer has acknowledged when sending, and the unbroken part received when
    // receiving.
    st->xfer_bytes = s->xfer.sending ? s->xfer.acked : s->xfer.contiguous;
  } else if (s->probe.active) {
    st->xfer_active = 1;
    st->xfer_op = s->probe.op;
  }
  st->valid_datagrams = s->valid_datagrams;
  st->input_bundles_sent = s->bundles_sent;
}

RNetTransport* rnet_session_transport_for_test(RNetSession* s) {
  return s ? &s->transport : nullptr;
}

// ---- admission and input functions --------------------------------------------

namespace {

// The confirmations around a tick: each one recorded is sent again when
// the last send is 4 ms old, each one not recorded yet is prepared.
void confirm_window(RNetSession* s, uint32_t tick) {
  const uint32_t d = s->delay;
  // Looks back by delay plus margin, held between 8 and 56, plus 8 more. With delay 3 and margin 4
  // the sum 7 becomes 8 and then 16, so tick 100 covers 84 to 103. The back part is at most 64
  // ticks; with a delay up to 20 that makes 85 entries, fewer than the 128 of a ring.
  uint32_t l = d + s->cfg.window_margin;
  if (l < 8) l = 8;
  if (l > 56) l = 56;
  l += 8;
  const uint32_t first = tick > l ? tick - l : 0;
  // Should tick + d wrap, the window shrinks to its first tick instead of running through the
  // whole tick range.
  const uint32_t last = tick + d > first ? tick + d : first;
  const uint64_t t = now(s);
  for (uint32_t c = first;; c++) {
    LocalConfirm& lc = s->lconf[c % RNET_RING_SIZE];
    if (lc.valid && lc.tick == c) {
      if (lc.sent_ms == 0 || t - lc.sent_ms >= kConfirmRepeatMs) send_confirm(s, c);
    } else {
      // For a tick whose inputs have not all arrived this does nothing, so the window may reach
      // ahead of what is known.
      prepare_wire_confirm(s, c);
    }
    if (c == last) break;
  }
}

}  // namespace

// Keeps input and confirmations flowing while the caller is not trying to admit a tick, since a
// peer may still be waiting for them. It admits nothing and records no stall.
extern "C" void rnet_session_keep_confirming(RNetSession* s) {
  if (!s || s->phase != 3 || s->desync || state_pending(s)) return;
  if (!s->observer) send_input_bundle(s);
  confirm_window(s, s->sim_tick);
}

// Tries to release one tick to the game. It returns 1 after publishing the inputs, or 0 with the
// reason recorded by stall, in which case the caller pumps and tries the same tick again. sim_tick
// is not moved here: rnet_session_advance must follow a success.
extern "C" int rnet_session_try_admit(RNetSession* s, uint32_t tick) {
  if (!s) return 0;
  if (s->phase != 3) return stall(s, RNET_ADMIT_NOT_RUNNING);
  if (state_pending(s)) return stall(s, RNET_ADMIT_STATE_XFER);
  if (tick != s->sim_tick) return stall(s, RNET_ADMIT_SIM_MISMATCH);
  if (s->desync) return stall(s, RNET_ADMIT_DESYNC);
  const uint32_t d = s->delay;
  if (!s->observer) {
    // The local input is sampled once for its target tick. A retry after a stall finds it stored,
    // which matters because the sample may already have been sent and must not change.
    if (!rnet_ring_get(&s->local_ring, tick + d, nullptr)) {
      RNetInputSample smp;
      std::memset(&smp, 0, sizeof smp);
      s->cb.sample_local(tick, &smp, s->cb.user);
      // Input read now takes effect delay ticks later, which gives it time to reach the peers. At
      // tick 100 with delay 3 it is filed under 103.
      smp.tick = tick + d;
      smp.valid = 1;
      if (smp.length > RNET_INPUT_PAYLOAD_MAX) smp.length = RNET_INPUT_PAYLOAD_MAX;
      rnet_ring_store(&s->local_ring, &smp);
    }
    send_input_bundle(s);
  }
  // Placed before the input checks so that a side which is itself stalled still repeats the
  // confirmations its peers may need to go on.
  confirm_window(s, tick);
  if (!s->observer && !rnet_ring_get(&s->local_ring, tick, nullptr)) {
    send_input_bundle(s);
    return stall(s, RNET_ADMIT_WAIT_LOCAL_INPUT);
  }
  for (int slot = 0; slot < s->cfg.player_count; slot++) {
    if (is_remote(s, slot) && !rnet_ring_get(&s->rings[slot], tick, nullptr)) {
      send_input_bundle(s);
      return stall(s, RNET_ADMIT_WAIT_REMOTE_INPUT);
    }
  }
  RNetInputSample in[RNET_MAX_SLOTS];
  // The result needs no check: the local and remote samples were found just above, and unoccupied
  // slots are filled with empty input.
  gather_inputs(s, tick, in);
  const uint32_t h = input_hash(s, tick, in);
  if (prepare_wire_confirm(s, tick)) {
    if (s->desync) return stall(s, RNET_ADMIT_DESYNC);
    const LocalConfirm& lc = s->lconf[tick % RNET_RING_SIZE];
    // h comes from the very array about to be published, so this ties the published samples to the
    // hash that the peers are asked to confirm.
    if (lc.hash != h) {
      s->desync = true;
      s->desync_tick = tick;
      s->desync_local = h;
      s->desync_peer = lc.hash;
      return stall(s, RNET_ADMIT_DESYNC);
    }
    // Having all inputs is not enough: every remote player must have confirmed the same hash.
    // Otherwise the confirmation and the bundle are offered again, subject to their repeat
    // intervals, and the tick waits.
    if (!confirmations_agree(s, tick)) {
      prepare_wire_confirm(s, tick);
      send_input_bundle(s);
      return stall(s, RNET_ADMIT_WAIT_CONFIRM);
    }
    s->cb.publish(tick, in, s->cfg.player_count, s->cb.user);
    const uint64_t t2 = now(s);
    // Leaves the length of the stall that has just ended, or 0 if there was none, and then clears
    // the start so the next refusal begins a new measurement.
    s->current_stall_ms = s->stall_start_ms ? (uint32_t)(t2 - s->stall_start_ms) : 0;
    if (s->current_stall_ms > s->longest_stall_ms) s->longest_stall_ms = s->current_stall_ms;
    s->stall_start_ms = 0;
    s->stall_reason = RNET_ADMIT_OK;
    s->consecutive_stalls = 0;
    s->admitted++;
    return 1;
  }
  // prepare_wire_confirm returned false, and the desync flag tells a hash mismatch from a
  // confirmation that could not be prepared.
  return stall(s, s->desync ? RNET_ADMIT_DESYNC : RNET_ADMIT_WAIT_CONFIRM);
}

// The table is indexed by the reason's value, so a new reason needs its name at the matching
// position. Values past the end give "unknown".
extern "C" const char* rnet_admit_stall_name(uint32_t reason) {
  static const char* const kNames[] = {"ok",    "not_running",      "state_xfer",
                                       "sim_mismatch",     "desync", "wait_local_input",
                                       "wait_remote_input", "wait_confirm"};
  return reason < sizeof kNames / sizeof kNames[0] ? kNames[reason] : "unknown";
}

extern "C" int rnet_session_input_desync(const RNetSession* s, uint32_t* tick,
                                         uint32_t* local_hash, uint32_t* peer_hash) {
  if (!s || !s->desync) return 0;
  if (tick) *tick = s->desync_tick;
  if (local_hash) *local_hash = s->desync_local;
  if (peer_hash) *peer_hash = s->desync_peer;
  return 1;
}

// Called after an admitted tick has been simulated. A pending delay change takes effect here,
// before the next tick is admitted.
extern "C" void rnet_session_advance(RNetSession* s) {
  if (!s) return;
  s->sim_tick++;
  apply_due_delay(s);
}

extern "C" void rnet_session_set_sim_tick(RNetSession* s, uint32_t tick) {
  if (!s) return;
  s->sim_tick = tick;
  apply_due_delay(s);
}

extern "C" void rnet_session_hard_resync(RNetSession* s) {
  if (s) hard_resync(s);
}

extern "C" void rnet_session_set_input_send_suppress(RNetSession* s, int on) {
  if (s) s->suppress = on != 0;
}

// Fills the ticks from sim_tick up to the delay with one payload, replacing what was stored,
// because admission samples only from sim_tick + delay onwards. At tick 0 with delay 3 it writes
// ticks 0 to 2. It also turns input sending back on after a hard resync.
extern "C" int rnet_session_prime_delay_inputs(RNetSession* s, const void* payload,
                                               uint32_t length) {
  if (!s || s->phase != 3 || !payload || length < 1 || length > RNET_INPUT_PAYLOAD_MAX) return -1;
  for (uint32_t t = s->sim_tick; t < s->sim_tick + s->delay; t++) {
    RNetInputSample smp;
    empty_sample(t, &smp);
    smp.length = (uint16_t)length;
    std::memcpy(smp.payload, payload, length);
    rnet_ring_store(&s->local_ring, &smp);
  }
  // Makes the bundle go out now even if one with the same top tick was sent less than 8 ms ago.
  s->bundle_sent = false;
  s->suppress = false;
  send_input_bundle(s, true);  // even while a transfer or probe is pending
  return 0;
}

// Fills every gap from the current tick through tick + delay without trying to admit. The callback
// runs at most once, and its sample is shared by all the missing ticks; stored samples are kept,
// so a later admission finds the tip already sampled.
extern "C" int rnet_session_prepare_local_tip(RNetSession* s, uint32_t tick) {
  if (!s || s->phase != 3 || tick != s->sim_tick) return 0;
  bool have = false;
  RNetInputSample smp;
  for (uint32_t t = tick; t <= tick + s->delay; t++) {
    if (rnet_ring_get(&s->local_ring, t, nullptr)) continue;
    if (!have) {
      std::memset(&smp, 0, sizeof smp);
      s->cb.sample_local(tick, &smp, s->cb.user);
      if (smp.length > RNET_INPUT_PAYLOAD_MAX) smp.length = RNET_INPUT_PAYLOAD_MAX;
      have = true;
    }
    smp.tick = t;
    smp.valid = 1;
    rnet_ring_store(&s->local_ring, &smp);
  }
  send_input_bundle(s);
  return 1;
}

extern "C" int rnet_session_peek_input(const RNetSession* s, int slot, uint32_t tick,
                                       RNetInputSample* out) {
  if (!s || slot < 0 || slot >= s->cfg.player_count) return 0;
  return get_slot_sample(s, slot, tick, out) ? 1 : 0;
}

extern "C" int rnet_session_peek_remote_input(const RNetSession* s, int slot, uint32_t tick,
                                              RNetInputSample* out) {
  if (!s || slot < 0 || slot >= s->cfg.player_count) return 0;
  // A player's own slot is refused; its input is read through rnet_session_peek_input.
  if (!s->observer && slot == s->cfg.local_slot) return 0;
  if (!occupied(s, slot)) {
    if (out) empty_sample(tick, out);
    return 1;
  }
  // For an occupied slot a null out gives 0 even when the sample is there, so this call cannot be
  // used as a bare presence test.
  if (!out) return 0;
  return rnet_ring_get(&s->rings[slot], tick, out);
}

// Time since the tick's sample first arrived, on the session clock. All ones means unknown: a bad
// or own slot, or no arrival recorded for exactly this tick.
extern "C" uint32_t rnet_session_remote_arrival_age_ms(const RNetSession* s, int slot,
                                                       uint32_t tick) {
  if (!s || slot < 0 || slot >= s->cfg.player_count) return 0xFFFFFFFFu;
  if (!s->observer && slot == s->cfg.local_slot) return 0xFFFFFFFFu;
  const Arrival& a = s->arrival[slot][tick % RNET_RING_SIZE];
  if (a.ms == 0 || a.tick != tick) return 0xFFFFFFFFu;
  const uint64_t t = clock_ms(s);
  return t > a.ms ? (uint32_t)(t - a.ms) : 0;
}

extern "C" void rnet_session_clear_remote_inputs(RNetSession* s) {
  if (!s) return;
  for (int slot = 0; slot < RNET_MAX_SLOTS; slot++)
    if (s->observer || slot != s->cfg.local_slot) rnet_ring_clear(&s->rings[slot]);
  // With the acknowledgement back at 0, the next bundles reach back as far as the 64-tick limit
  // allows, so the peer is offered the older local inputs again.
  s->peer_ack_tick = 0;
}

// ---- delay functions -----------------------------------------------------------

extern "C" uint8_t rnet_session_committed_delay(const RNetSession* s) {
  return s ? s->delay : 0;
}

// Only the host proposes: a guest's DELAY_SYNC is not taken by its peers,
// so a change it scheduled would hold on its side alone.
extern "C" int rnet_session_request_delay_change(RNetSession* s, int delay) {
  if (!s || s->phase != 3 || s->cfg.local_slot != 0) return 0;
  const uint8_t d = clamp_delay(delay);
  // The switch lies twice the current delay plus 8 ticks ahead, leaving time for repeated
  // DELAY_SYNC messages to arrive first. At tick 100 with delay 3 it falls on tick 114.
  const uint32_t e = s->sim_tick + 2u * s->delay + 8u;
  // Asking for the delay already in use does nothing unless a change is pending; then it schedules
  // a return to the current value in place of that change.
  if (d == s->delay && !s->delay_pending) return 0;
  // Repeating a request that is already scheduled keeps its effective tick. Otherwise a caller
  // asking every frame would push the switch ahead of itself without end.
  if (!(s->delay_pending && s->pending_tick > s->sim_tick && s->pending_delay == d)) {
    s->delay_pending = true;
    s->pending_delay = d;
    s->pending_tick = e;
  }
  send_delay_sync(s);
  return 1;
}
