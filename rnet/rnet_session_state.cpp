// State blob transfer and state probe of a session: one blob of up to 8 MiB
// at a time, sent as 1120-byte STATE_CHUNKs in a window beyond the
// receiver's contiguous acknowledgement, going back to that offset after a
// timeout; and the host's probe asking whether a guest already holds a blob.
// Driven from the session pump (rnet_session.cpp).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "rnet/rnet_session_int.h"

using namespace rnet_session_detail;

namespace {

constexpr uint32_t kLanWindow = 262144;
constexpr uint32_t kLanBurst = 128;
constexpr uint32_t kLanTimeoutMs = 40;
constexpr uint64_t kBeginRepeatMs = 40;
constexpr uint64_t kAckPeriodMs = 4;
constexpr uint64_t kProbeRepeatMs = 8;
constexpr uint64_t kLineRepeatMs = 500;
constexpr uint32_t kGuestIdBit = 0x40000000u;

Transfer& X(RNetSession* s) { return s->xfer; }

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
  const uint32_t counter = x.counter, last = x.last_completed_id;
  std::memset(&x, 0, sizeof x);
  x.counter = counter;
  x.last_completed_id = last;
  x.remote_slot = -1;
}

bool chunk_marked(const Transfer& x, uint32_t index) {
  return (x.bitmap[index / 8] >> (index % 8)) & 1u;
}

void completion_test_sender(RNetSession* s) {
  Transfer& x = X(s);
  if (x.sending && x.acked >= x.size) x.complete = true;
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

void on_chunk(RNetSession* s, const RNetMessage& m) {
  Transfer& x = X(s);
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
  if (t - x.last_progress_ms >= kAckPeriodMs) send_ack(s, x.id, x.contiguous);
}

void on_ack(RNetSession* s, const RNetMessage& m) {
  Transfer& x = X(s);
  if (!x.active || !x.sending || m.transfer_id != x.id) return;
  if (m.contiguous_bytes > x.acked) {
    x.acked = m.contiguous_bytes < x.size ? m.contiguous_bytes : x.size;
    x.last_progress_ms = now(s);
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
  if (x.window == 0 || x.burst == 0) {
    x.window = kLanWindow;
    x.burst = kLanBurst;
    x.timeout_ms = kLanTimeoutMs;
  }
  const uint64_t t = now(s);
  if (x.acked == 0 && t - x.last_begin_ms >= kBeginRepeatMs) send_begin(s);
  if (x.acked < x.size) {
    // The timer runs from the first send, so a first window lost whole
    // (chunk 0 among it) is sent again like any other.
    if (x.last_progress_ms != 0 && t - x.last_progress_ms >= x.timeout_ms) {
      x.cursor = x.acked;
      x.last_progress_ms = t;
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
                   x.id, (unsigned)x.op, x.acked, x.size, rate, x.window, x.burst, x.timeout_ms, "");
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
  x.window = kLanWindow;
  x.burst = kLanBurst;
  x.timeout_ms = kLanTimeoutMs;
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
  const bool was_active = s->xfer.active;
  const uint32_t id = s->xfer.id;
  clear_transfer(s);
  if (was_active) s->xfer.last_completed_id = id;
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
