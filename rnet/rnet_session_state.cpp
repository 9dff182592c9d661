// State blob transfer and state probe of a session: one blob of up to 8 MiB
// at a time, sent as 1120-byte STATE_CHUNKs in a window beyond the
// receiver's contiguous acknowledgement, going back to that offset after a
// timeout (fixed pacing on a LAN; over ICE a window that grows with every
// advancing acknowledgement and halves at every timeout); and the host's
// probe asking whether a guest already holds a blob. Driven from the session
// pump (rnet_session.cpp).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "rnet/rnet_session_int.h"

using namespace rnet_session_detail;

namespace {

constexpr uint32_t kLanWindow = 262144;
constexpr uint32_t kLanBurst = 128;
constexpr uint32_t kLanTimeoutMs = 40;
constexpr uint64_t kLanBeginRepeatMs = 40;
// ICE pacing: the window and burst a transfer starts with are what the
// session's earlier transfers sustained, within these bounds.
constexpr uint32_t kIceWindowStart = 32768, kIceWindowMax = 262144, kIceWindowMin = 8192;
constexpr uint32_t kIceWindowStep = 8192;
constexpr uint32_t kIceBurstStart = 16, kIceBurstMax = 64, kIceBurstMin = 4;
constexpr uint32_t kIceBurstStep = 2;
constexpr uint32_t kIceTimeoutMs = 80, kIceTimeoutMaxMs = 180, kIceTimeoutMinMs = 40;
constexpr uint32_t kIceTimeoutBackoffMs = 20, kIceTimeoutStepMs = 5;
constexpr uint64_t kIceBeginRepeatMs = 80;
constexpr uint64_t kAckPeriodMs = 4;
constexpr uint64_t kProbeRepeatMs = 8;
constexpr uint64_t kLineRepeatMs = 500;
constexpr uint32_t kGuestIdBit = 0x40000000u;

Transfer& X(RNetSession* s) { return s->xfer; }

bool over_ice(const RNetSession* s) { return s->transport.mode == RNET_TRANSPORT_ICE; }

uint32_t clamp_u32(uint32_t v, uint32_t lo, uint32_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

void choose_pacing(RNetSession* s) {
  Transfer& x = X(s);
  if (over_ice(s)) {
    x.window = clamp_u32(x.ice_window_mem, kIceWindowStart, kIceWindowMax);
    x.burst = clamp_u32(x.ice_burst_mem, kIceBurstStart, kIceBurstMax);
    x.timeout_ms = kIceTimeoutMs;
  } else {
    x.window = kLanWindow;
    x.burst = kLanBurst;
    x.timeout_ms = kLanTimeoutMs;
  }
}

// A retransmission over ICE: the link lost something, so send less at once
// and wait longer, and remember that the session cannot sustain more.
void ice_back_off(Transfer& x) {
  x.window = x.window <= 2 * kIceWindowMin ? kIceWindowMin : x.window / 2;
  x.burst = x.burst <= 2 * kIceBurstMin ? kIceBurstMin : x.burst / 2;
  x.timeout_ms = x.timeout_ms + kIceTimeoutBackoffMs > kIceTimeoutMaxMs
                     ? kIceTimeoutMaxMs
                     : x.timeout_ms + kIceTimeoutBackoffMs;
  if (x.ice_window_mem > x.window) x.ice_window_mem = x.window;
  if (x.ice_burst_mem > x.burst) x.ice_burst_mem = x.burst;
}

// An advancing acknowledgement over ICE: the link carries more.
void ice_grow(Transfer& x) {
  if (x.window < kIceWindowMax)
    x.window = (x.window < kIceWindowMax - kIceWindowStep ? x.window : kIceWindowMax - kIceWindowStep) +
               kIceWindowStep;
  if (x.burst < kIceBurstMax)
    x.burst = x.burst + kIceBurstStep > kIceBurstMax ? kIceBurstMax : x.burst + kIceBurstStep;
  if (x.timeout_ms > kIceTimeoutMinMs)
    x.timeout_ms = x.timeout_ms - kIceTimeoutStepMs < kIceTimeoutMinMs
                       ? kIceTimeoutMinMs
                       : x.timeout_ms - kIceTimeoutStepMs;
}

void send_ack(RNetSession* s, uint32_t id, uint32_t count) {
  uint8_t buf[64];
  int n = rnet_proto_encode_state_ack(buf, sizeof buf, s->cfg.protocol_magic, s->cfg.session_id,
                                      s->wire, id, count);
  send_raw(s, buf, n);
  s->xfer.last_progress_ms = now(s);
}

void send_begin(RNetSession* s) {
  Transfer& x = X(s);
  uint8_t buf[64];
  int n = rnet_proto_encode_state_begin(buf, sizeof buf, s->cfg.protocol_magic, s->cfg.session_id,
                                        s->wire, x.op, x.arg, x.id, x.size, x.checksum);
  send_raw(s, buf, n);
  x.last_begin_ms = now(s);
}

void send_probe(RNetSession* s) {
  Probe& p = s->probe;
  uint8_t buf[64];
  int n = rnet_proto_encode_state_probe(buf, sizeof buf, s->cfg.protocol_magic, s->cfg.session_id,
                                        s->wire, p.op, p.arg, p.size, p.checksum);
  send_raw(s, buf, n);
  p.last_send_ms = now(s);
}

void clear_probe(RNetSession* s) {
  std::memset(&s->probe, 0, sizeof s->probe);
  s->probe.remote_slot = -1;
}

// Drops the active transfer, keeping what outlives it.
void clear_transfer(RNetSession* s) {
  Transfer& x = X(s);
  std::free(x.buffer);
  Transfer kept;
  std::memset(&kept, 0, sizeof kept);
  kept.counter = x.counter;
  kept.last_completed_id = x.last_completed_id;
  kept.last_completed_received = x.last_completed_received;
  kept.last_completed_slot = x.last_completed_slot;
  kept.last_completed_size = x.last_completed_size;
  kept.last_completed_ack_ms = x.last_completed_ack_ms;
  kept.ice_window_mem = x.ice_window_mem;
  kept.ice_burst_mem = x.ice_burst_mem;
  kept.remote_slot = -1;
  x = kept;
}

bool chunk_marked(const Transfer& x, uint32_t index) {
  return (x.bitmap[index / 8] >> (index % 8)) & 1u;
}

// Over ICE a completed transfer raises what the next one starts with.
void completion_test_sender(RNetSession* s) {
  Transfer& x = X(s);
  if (!x.sending || x.acked < x.size) return;
  x.complete = true;
  if (over_ice(s)) {
    if (x.window > x.ice_window_mem) x.ice_window_mem = x.window;
    if (x.burst > x.ice_burst_mem) x.ice_burst_mem = x.burst;
  }
}

// Messages of the state family from the slot the rollback filter allows,
// never our own echo, and only from a slot bound to its sender.
bool state_sender_ok(const RNetSession* s, const RNetMessage& m) {
  if (m.wire_slot == s->wire) return false;
  if (s->rb_peer_slot != -1 && m.wire_slot != s->rb_peer_slot) return false;
  return slot_bound(s, m.wire_slot);
}

void on_begin(RNetSession* s, const RNetMessage& m) {
  Transfer& x = X(s);
  const bool host = s->cfg.local_slot == 0;
  if (m.op == 5 ? !(host && m.wire_slot != 0) : host) return;
  if (m.blob_size < 1 || m.blob_size > RNET_STATE_BLOB_MAX) return;
  if (m.transfer_id == x.last_completed_id && x.last_completed_id != 0) {
    send_ack(s, m.transfer_id, m.blob_size);
    return;
  }
  if (x.active && !x.sending && x.buffer && m.transfer_id == x.id) {
    send_ack(s, x.id, x.contiguous);
    return;
  }
  // A new id replaces a transfer in progress only when it comes from the
  // side that is sending it.
  if (x.active && !x.sending && x.remote_slot != m.wire_slot) return;
  uint8_t* buf = static_cast<uint8_t*>(std::calloc(1, m.blob_size));
  if (!buf) return;
  clear_transfer(s);
  clear_probe(s);
  x.buffer = buf;
  x.active = x.busy = true;
  x.op = m.op;
  x.arg = m.arg;
  x.id = m.transfer_id;
  x.size = m.blob_size;
  x.checksum = m.blob_checksum;
  x.remote_slot = m.wire_slot;
  x.start_ms = now(s);
  send_ack(s, x.id, 0);
}

// A chunk of the transfer this side last received and finished: its sender
// missed the completing acknowledgement (lost on the way) and is sending
// again from what it saw acknowledged. It is told everything arrived, as a
// repeated STATE_BEGIN is; without this it would repeat for ever.
bool answer_finished_chunk(RNetSession* s, const RNetMessage& m) {
  Transfer& x = X(s);
  if (m.transfer_id == 0 || m.transfer_id != x.last_completed_id || !x.last_completed_received)
    return false;
  if (x.active && x.id == m.transfer_id) return false;
  if (m.wire_slot != x.last_completed_slot) return true;
  const uint64_t t = now(s);
  if (x.last_completed_ack_ms == 0 || t - x.last_completed_ack_ms >= kAckPeriodMs) {
    const uint64_t progress = x.last_progress_ms;
    send_ack(s, m.transfer_id, x.last_completed_size);
    x.last_progress_ms = progress;  // belongs to the active transfer, if any
    x.last_completed_ack_ms = t;
  }
  return true;
}

void on_chunk(RNetSession* s, const RNetMessage& m) {
  Transfer& x = X(s);
  if (answer_finished_chunk(s, m)) return;
  if (!x.active || x.sending || !x.buffer || m.transfer_id != x.id) return;
  if (m.wire_slot != x.remote_slot) return;
  // Whole chunks at their own offsets only: a chunk that overlaps two, or a
  // short one marked as whole, would leave bytes never written.
  if (m.offset % RNET_STATE_CHUNK_MAX != 0 || m.offset >= x.size) return;
  const uint32_t want = x.size - m.offset < RNET_STATE_CHUNK_MAX ? x.size - m.offset
                                                                 : RNET_STATE_CHUNK_MAX;
  if (m.data_length != want) return;
  const uint64_t t = now(s);
  if (x.complete) {  // a late duplicate: the sender missed the final ACK
    if (t - x.last_progress_ms >= kAckPeriodMs) send_ack(s, x.id, x.size);
    return;
  }
  std::memcpy(x.buffer + m.offset, m.data, m.data_length);
  const uint32_t index = m.offset / RNET_STATE_CHUNK_MAX;
  x.bitmap[index / 8] |= (uint8_t)(1u << (index % 8));
  while (x.contiguous < x.size && chunk_marked(x, x.contiguous / RNET_STATE_CHUNK_MAX)) {
    uint32_t end = x.contiguous + RNET_STATE_CHUNK_MAX;
    x.contiguous = end > x.size ? x.size : end;
  }
  if (x.contiguous == x.size) {
    // Completion is acknowledged only once the blob verifies; a mismatch
    // starts over from nothing, and ACK 0 tells the sender to do the same.
    if (rnet_checksum(x.buffer, x.size) == x.checksum) {
      x.complete = true;
      send_ack(s, x.id, x.size);
    } else {
      x.contiguous = 0;
      std::memset(x.bitmap, 0, sizeof x.bitmap);
      send_ack(s, x.id, 0);
    }
    return;
  }
  // Over ICE every chunk is acknowledged: the acknowledgements clock the
  // sender's window.
  if (over_ice(s) || t - x.last_progress_ms >= kAckPeriodMs) send_ack(s, x.id, x.contiguous);
}

void on_ack(RNetSession* s, const RNetMessage& m) {
  Transfer& x = X(s);
  if (!x.active || !x.sending || m.transfer_id != x.id) return;
  if (m.contiguous_bytes > x.acked) {
    x.acked = m.contiguous_bytes < x.size ? m.contiguous_bytes : x.size;
    x.last_progress_ms = now(s);
    if (over_ice(s)) ice_grow(x);
  } else if (m.contiguous_bytes == 0 && x.acked > 0 && !x.complete) {
    // The receiver dropped what it had (its checksum did not match).
    x.acked = 0;
    x.cursor = 0;
    x.last_progress_ms = now(s);
  }
  completion_test_sender(s);
}

void on_probe(RNetSession* s, const RNetMessage& m) {
  Probe& p = s->probe;
  if (s->cfg.local_slot == 0 || s->xfer.active) return;
  if (p.active && !p.probing && !p.awaiting_answer && p.op == m.op && p.arg == m.arg &&
      p.size == m.blob_size && p.checksum == m.blob_checksum) {
    uint8_t buf[64];
    int n = rnet_proto_encode_state_probe_reply(buf, sizeof buf, s->cfg.protocol_magic,
                                                s->cfg.session_id, s->wire, p.op, p.arg,
                                                (int)p.have, p.size, p.checksum);
    send_raw(s, buf, n);
    return;
  }
  clear_probe(s);
  p.active = true;
  p.awaiting_answer = true;
  p.op = m.op;
  p.arg = m.arg;
  p.size = m.blob_size;
  p.checksum = m.blob_checksum;
  p.remote_slot = m.wire_slot;
  if (p.size != 0) s->xfer.busy = true;
}

void on_probe_reply(RNetSession* s, const RNetMessage& m) {
  Probe& p = s->probe;
  if (!p.active || !p.probing) return;
  if (p.op != m.op || p.arg != m.arg || p.size != m.blob_size || p.checksum != m.blob_checksum)
    return;
  p.have = m.have ? 1 : 0;
  p.reply_received = true;
}

}  // namespace

namespace rnet_session_detail {

void state_free(RNetSession* s) {
  std::free(s->xfer.buffer);
  s->xfer.buffer = nullptr;
}

bool state_pending(const RNetSession* s) { return s->xfer.busy; }

void state_drive_probe(RNetSession* s) {
  Probe& p = s->probe;
  if (!p.active || !p.probing || p.reply_received) return;
  if (now(s) - p.last_send_ms >= kProbeRepeatMs) send_probe(s);
}

void state_drive_sender(RNetSession* s) {
  Transfer& x = X(s);
  if (!x.active || !x.sending || x.complete || !x.buffer) return;
  if (x.window == 0 || x.burst == 0) choose_pacing(s);
  const bool ice = over_ice(s);
  const uint64_t t = now(s);
  if (x.acked == 0 && t - x.last_begin_ms >= (ice ? kIceBeginRepeatMs : kLanBeginRepeatMs))
    send_begin(s);
  if (x.acked < x.size) {
    // The timer runs from the first send, so a first window lost whole
    // (chunk 0 among it) is sent again like any other.
    if (x.last_progress_ms != 0 && t - x.last_progress_ms >= x.timeout_ms) {
      x.cursor = x.acked;
      x.last_progress_ms = t;
      if (ice) ice_back_off(x);
    } else if (x.cursor < x.acked) {
      x.cursor = x.acked;
    }
    const uint32_t limit = x.acked + x.window < x.size ? x.acked + x.window : x.size;
    uint8_t buf[RNET_DATAGRAM_MAX];
    for (uint32_t i = 0; i < x.burst && x.cursor < limit; i++) {
      uint32_t len = x.size - x.cursor;
      if (len > RNET_STATE_CHUNK_MAX) len = RNET_STATE_CHUNK_MAX;
      int n = rnet_proto_encode_state_chunk(buf, sizeof buf, s->cfg.protocol_magic,
                                            s->cfg.session_id, s->wire, x.id, x.cursor,
                                            x.buffer + x.cursor, len);
      if (n < 0) break;
      send_raw(s, buf, n);
      x.cursor += len;
    }
    if (!x.line_printed || x.acked != x.last_line_acked || t - x.last_line_ms >= kLineRepeatMs) {
      const uint64_t elapsed = x.start_ms && t > x.start_ms ? t - x.start_ms : 0;
      const uint32_t rate =
          elapsed ? (uint32_t)(((uint64_t)x.acked * 1000u / elapsed) / 1024u) : 0;
      std::fprintf(stderr,
                   "rnet_state: xfer_id=%u op=%u %u/%u acked (%u KiB/s) cwnd=%u chunks=%u to=%ums%s\n",
                   x.id, (unsigned)x.op, x.acked, x.size, rate, x.window, x.burst, x.timeout_ms,
                   ice ? " (ice)" : "");
      x.line_printed = true;
      x.last_line_acked = x.acked;
      x.last_line_ms = t;
    }
  }
  completion_test_sender(s);
}

void state_handle(RNetSession* s, const RNetMessage& m) {
  if (!state_sender_ok(s, m)) return;
  switch (m.type) {
    case RNET_MSG_STATE_BEGIN:
      on_begin(s, m);
      break;
    case RNET_MSG_STATE_CHUNK:
      on_chunk(s, m);
      break;
    case RNET_MSG_STATE_ACK:
      on_ack(s, m);
      break;
    case RNET_MSG_STATE_PROBE:
      on_probe(s, m);
      break;
    case RNET_MSG_STATE_PROBE_REPLY:
      on_probe_reply(s, m);
      break;
    default:
      break;
  }
}

}  // namespace rnet_session_detail

extern "C" int rnet_session_state_begin(RNetSession* s, uint8_t op, uint8_t arg, const void* data,
                                        uint32_t size) {
  if (!s || s->phase != 3 || s->xfer.active || !data) return -1;
  if (size < 1 || size > RNET_STATE_BLOB_MAX) return -1;
  if (op == 5 ? s->cfg.local_slot == 0 : (op > 4 || s->cfg.local_slot != 0)) return -1;
  uint8_t* copy = static_cast<uint8_t*>(std::malloc(size));
  if (!copy) return -1;
  std::memcpy(copy, data, size);
  clear_probe(s);
  clear_transfer(s);
  Transfer& x = X(s);
  x.counter++;
  if ((x.counter & ~kGuestIdBit) == 0) x.counter++;
  x.id = op == 5 ? (x.counter | kGuestIdBit) : x.counter;
  x.buffer = copy;
  x.active = x.sending = x.busy = true;
  x.op = op;
  x.arg = arg;
  x.size = size;
  x.checksum = rnet_checksum(copy, size);
  x.start_ms = now(s);
  choose_pacing(s);
  send_begin(s);
  x.last_progress_ms = x.last_begin_ms;
  state_drive_sender(s);
  return 0;
}

extern "C" int rnet_session_state_take_ready(RNetSession* s, uint8_t* op, uint8_t* arg,
                                             const uint8_t** data, uint32_t* size) {
  if (!s || !s->xfer.active || !s->xfer.complete) return 0;
  if (op) *op = s->xfer.op;
  if (arg) *arg = s->xfer.arg;
  if (data) *data = s->xfer.buffer;
  if (size) *size = s->xfer.size;
  return 1;
}

extern "C" void rnet_session_state_finish(RNetSession* s, int hard) {
  if (!s) return;
  if (hard) hard_resync(s);
  Transfer& x = X(s);
  const bool was_active = x.active;
  const bool received = x.active && !x.sending && x.complete;
  const uint32_t id = x.id, size = x.size;
  const int from = x.remote_slot;
  clear_transfer(s);
  if (was_active) {
    x.last_completed_id = id;
    x.last_completed_received = received;
    x.last_completed_slot = from;
    x.last_completed_size = size;
    x.last_completed_ack_ms = 0;
  }
  s->xfer.busy = s->probe.active;
}

extern "C" int rnet_session_state_busy(const RNetSession* s) {
  if (!s) return 0;
  const Probe& p = s->probe;
  if (p.active && ((p.probing && !p.reply_received) || p.awaiting_answer)) return 1;
  return s->xfer.active && !s->xfer.complete;
}

extern "C" int rnet_session_state_probe(RNetSession* s, uint8_t op, uint8_t arg, uint32_t size,
                                        uint32_t checksum) {
  if (!s || s->cfg.local_slot != 0 || s->phase != 3 || s->xfer.active) return -1;
  if (op > 4 || size > RNET_STATE_BLOB_MAX) return -1;
  if (s->probe.active && s->probe.probing && !s->probe.reply_received) return -1;
  clear_probe(s);
  Probe& p = s->probe;
  p.active = p.probing = true;
  p.op = op;
  p.arg = arg;
  p.size = size;
  p.checksum = checksum;
  if (size != 0) s->xfer.busy = true;
  send_probe(s);
  return 0;
}

extern "C" int rnet_session_state_probe_take_reply(RNetSession* s, uint32_t* have) {
  if (!s || !s->probe.active || !s->probe.probing || !s->probe.reply_received) return 0;
  if (have) *have = s->probe.have;
  return 1;
}

extern "C" int rnet_session_state_probe_pending(const RNetSession* s, uint8_t* op, uint8_t* arg,
                                                uint32_t* size, uint32_t* checksum) {
  if (!s || !s->probe.active || !s->probe.awaiting_answer) return 0;
  if (op) *op = s->probe.op;
  if (arg) *arg = s->probe.arg;
  if (size) *size = s->probe.size;
  if (checksum) *checksum = s->probe.checksum;
  return 1;
}

extern "C" int rnet_session_state_probe_reply(RNetSession* s, int have) {
  if (!s || !s->probe.active || !s->probe.awaiting_answer) return -1;
  Probe& p = s->probe;
  uint8_t buf[64];
  int n = rnet_proto_encode_state_probe_reply(buf, sizeof buf, s->cfg.protocol_magic,
                                              s->cfg.session_id, s->wire, p.op, p.arg, have,
                                              p.size, p.checksum);
  if (n < 0) return -1;
  send_raw(s, buf, n);
  p.have = have ? 1 : 0;
  p.awaiting_answer = false;
  if (p.size == 0) {
    s->xfer.busy = s->xfer.active;
    if (p.op == 1 || p.op == 4) clear_probe(s);
  } else if (p.have) {
    clear_probe(s);
    s->xfer.busy = s->xfer.active;
  }
  return 0;
}

extern "C" void rnet_session_state_probe_finish(RNetSession* s) {
  if (!s) return;
  clear_probe(s);
  if (!s->xfer.active) s->xfer.busy = false;
}
