// Rollback control and side-channel messages of a session: send operations
// that encode one datagram at once, and bounded queues of received ones that
// the rollback controller pops. The library moves the fields and filters the
// senders; their meaning belongs to the netplay integration.
#include <cstring>

#include "rnet/rnet_session_int.h"

using namespace rnet_session_detail;

namespace {

// Matched against the kind a caller passes to rnet_session_send_rb_sync, so sender and receiver
// must agree on this number. Every other kind counts as ordinary in queue_rb_sync.
constexpr uint8_t kRbSyncAbort = 2;

// The null test comes first, so a sender can call this with any handle and touch s->cfg only after
// it returned true.
bool running(const RNetSession* s) { return s && s->phase == 3; }

// Takes the encoder's result directly: a negative n means nothing was encoded, and it becomes -1
// without touching the transport. A 0 means the datagram was handed to send_raw, not that the peer
// received it.
int send_encoded(RNetSession* s, const uint8_t* buf, int n) {
  if (n < 0) return -1;
  send_raw(s, buf, n);
  return 0;
}

// An abort must reach the controller: when the queue is full it displaces
// the oldest ordinary entry (or, among aborts only, the oldest abort).
void queue_rb_sync(RNetSession* s, const RbSyncEntry& e) {
  auto& q = s->q_sync;
  if (q.full()) {
    // Ordinary entries are refused once the queue is full, so what is already waiting keeps its
    // place and order.
    if (e.kind != kRbSyncAbort) return;
    // Index 0 is the oldest entry and stays the victim if the loop finds only aborts. With queued
    // kinds 2, 0, 2, 1 the loop stops at index 1, so the first abort survives and the new one goes
    // to the back.
    int victim = 0;
    for (int i = 0; i < q.count; i++) {
      if (q.at(i).kind != kRbSyncAbort) {
        victim = i;
        break;
      }
    }
    q.remove_at(victim);
  }
  q.push(e);
}

// For queues whose earliest entries matter most: on overflow the arrival is lost without any
// signal to either side, and the waiting entries stay untouched.
template <typename T, int N>
void push_drop_new(Fifo<T, N>& q, const T& e) {
  if (!q.full()) q.push(e);
}

// For queues where the latest value matters most: popping into nullptr discards the oldest entry
// and frees the one place the push needs.
template <typename T, int N>
void push_drop_old(Fifo<T, N>& q, const T& e) {
  if (q.full()) q.pop(nullptr);
  q.push(e);
}

// Truncates to fit and terminates the result. With cap 4, "hello" becomes "hel". cap must be at
// least 1, since cap - 1 would wrap around at 0; callers pass a sizeof or test cap first.
void copy_text(char* dst, size_t cap, const char* src) {
  size_t n = std::strlen(src);
  if (n >= cap) n = cap - 1;
  std::memcpy(dst, src, n);
  dst[n] = 0;
}

}  // namespace

namespace rnet_session_detail {

// Taken only from a slot already bound to its sender, never our own echo.
void ctl_handle(RNetSession* s, const RNetMessage& m) {
  if (m.wire_slot == s->wire || !slot_bound(s, m.wire_slot)) return;
  // A peer slot of -1 turns the filter off. Sync, baseline and post consult the result; the other
  // cases accept a message from each bound slot.
  const bool filtered = s->rb_peer_slot != -1 && m.wire_slot != s->rb_peer_slot;
  switch (m.type) {
    case RNET_MSG_RB_SYNC:
      if (!filtered)
        queue_rb_sync(s, RbSyncEntry{m.epoch, m.mismatch_tick, m.third_tick, m.fourth_tick,
                                     m.slot, m.kind, m.flags});
      break;
    case RNET_MSG_RB_SEAL_ROWS: {
      // Value-initialised, so rows beyond row_count hold zeros and not leftover stack data.
      SealRowsEntry e{};
      e.epoch = m.epoch;
      e.seal_base_tick = m.seal_base_tick;
      e.target_tick = m.target_tick;
      e.first_row_index = m.first_row_index;
      e.slot = m.slot;
      // The clamped count sizes the memcpy below and later bounds the loop in
      // rnet_session_take_rb_seal_rows, so the clamp has to come before both.
      e.row_count = m.row_count > RNET_SEAL_ROWS_MAX ? RNET_SEAL_ROWS_MAX : m.row_count;
      std::memcpy(e.rows, m.rows, sizeof(RNetSealRow) * e.row_count);
      push_drop_new(s->q_seal, e);
      break;
    }
    case RNET_MSG_RB_BASELINE:
      if (!filtered)
        push_drop_new(s->q_baseline,
                      BaselineEntry{{m.epoch, m.load_tick, m.baseline_digest, m.ready_flag,
                                     m.second_digest, m.third_digest}});
      break;
    case RNET_MSG_RB_POST:
      if (!filtered)
        push_drop_new(s->q_post, PostEntry{m.epoch, m.target_tick, m.first_digest,
                                           m.second_digest, m.match});
      break;
    case RNET_MSG_RB_FRAME_COMMIT:
      // When the reader falls behind, the oldest commits go first, so the ticks it takes can have
      // gaps.
      push_drop_old(s->q_commit, FrameCommitEntry{m.tick, m.state_digest});
      break;
    case RNET_MSG_RB_RESOLVED:
      push_drop_new(s->q_resolved, m.tick);
      break;
    case RNET_MSG_SIO_MULTI_XFER:
      push_drop_old(s->q_sio, SioEntry{m.sio_u8, m.sio_u32, m.sio_u16_a, m.sio_u16_b});
      break;
    case RNET_MSG_MODSET:
      // A mailbox for one text, not a queue: a second message arriving before the take overwrites
      // the first.
      copy_text(s->modset_text, sizeof s->modset_text, m.modset_text);
      s->modset_present = true;
      break;
    case RNET_MSG_MODSET_ACK:
      copy_text(s->modset_ack_text, sizeof s->modset_ack_text, m.modset_ack_text);
      // Code and text are replaced together, so a take never pairs the code of one acknowledgement
      // with the text of another.
      s->modset_ack_code = m.code;
      s->modset_ack_present = true;
      break;
    default:
      break;
  }
}

}  // namespace rnet_session_detail


extern "C" int rnet_session_send_rb_sync(RNetSession* s, uint32_t epoch, uint32_t mismatch_tick,
                                         uint32_t third_tick, uint32_t fourth_tick, uint8_t slot,
                                         uint8_t kind, uint8_t flags) {
  if (!running(s)) return -1;
  uint8_t buf[RNET_DATAGRAM_MAX];
  return send_encoded(s, buf,
                      rnet_proto_encode_rb_sync(buf, sizeof buf, s->cfg.protocol_magic,
                                                s->cfg.session_id, s->wire, epoch, mismatch_tick,
                                                third_tick, fourth_tick, slot, kind, flags));
}

extern "C" int rnet_session_take_rb_sync(RNetSession* s, uint32_t* epoch, uint32_t* mismatch_tick,
                                         uint32_t* third_tick, uint32_t* fourth_tick,
                                         uint8_t* slot, uint8_t* kind, uint8_t* flags) {
  RbSyncEntry e;
  // On 0 the outputs are left unwritten, so callers must test the result before reading them. A
  // null output pointer skips that field, but the entry is consumed all the same.
  if (!s || !s->q_sync.pop(&e)) return 0;
  if (epoch) *epoch = e.epoch;
  if (mismatch_tick) *mismatch_tick = e.mismatch_tick;
  if (third_tick) *third_tick = e.third_tick;
  if (fourth_tick) *fourth_tick = e.fourth_tick;
  if (slot) *slot = e.slot;
  if (kind) *kind = e.kind;
  if (flags) *flags = e.flags;
  return 1;
}

extern "C" int rnet_session_send_rb_seal_rows(RNetSession* s, uint32_t epoch,
                                              uint32_t seal_base_tick, uint32_t target_tick,
                                              uint8_t slot, uint32_t first_row_index,
                                              const RbeInputFrame* frames, uint32_t count) {
  if (!running(s) || !frames) return -1;
  // Excess rows are cut, and the return value does not show it. A caller with more rows must split
  // them over several calls and advance first_row_index by the number sent each time.
  if (count > RNET_SEAL_ROWS_MAX) count = RNET_SEAL_ROWS_MAX;
  RNetSealRow rows[RNET_SEAL_ROWS_MAX];
  // The tick of a frame is not sent. The receiver rebuilds it from first_row_index and the
  // position, so frames must be consecutive and start at that index.
  for (uint32_t i = 0; i < count; i++) {
    rows[i].buttons = frames[i].buttons;
    rows[i].stick_x = frames[i].stick_x;
    rows[i].stick_y = frames[i].stick_y;
    rows[i].analog = frames[i].analog ? 1 : 0;
    rows[i].predicted = frames[i].predicted;
    rows[i].valid = frames[i].valid;
  }
  uint8_t buf[RNET_DATAGRAM_MAX];
  return send_encoded(
      s, buf,
      rnet_proto_encode_rb_seal_rows(buf, sizeof buf, s->cfg.protocol_magic, s->cfg.session_id,
                                     s->wire, epoch, seal_base_tick, target_tick, slot,
                                     first_row_index, rows, (int)count));
}

extern "C" int rnet_session_take_rb_seal_rows(RNetSession* s, uint32_t* epoch,
                                              uint32_t* seal_base_tick, uint32_t* target_tick,
                                              uint8_t* slot, uint32_t* first_row_index,
                                              RbeInputFrame* frames, uint32_t* count) {
  // Reads the front entry in place instead of popping a copy of the whole row array. e refers into
  // the queue, so the pop has to stay after its last use.
  if (!s || s->q_seal.count == 0) return 0;
  const SealRowsEntry& e = s->q_seal.at(0);
  if (epoch) *epoch = e.epoch;
  if (seal_base_tick) *seal_base_tick = e.seal_base_tick;
  if (target_tick) *target_tick = e.target_tick;
  if (slot) *slot = e.slot;
  if (first_row_index) *first_row_index = e.first_row_index;
  // An output only: the capacity of frames is never passed in, so the caller must provide room for
  // RNET_SEAL_ROWS_MAX frames.
  if (count) *count = e.row_count;
  if (frames) {
    for (uint32_t i = 0; i < e.row_count; i++) {
      RbeInputFrame& f = frames[i];
      // With first_row_index 120 and three rows, the frames get ticks 120, 121 and 122.
      f.tick = e.first_row_index + i;
      f.buttons = e.rows[i].buttons;
      f.stick_x = e.rows[i].stick_x;
      f.stick_y = e.rows[i].stick_y;
      f.analog = e.rows[i].analog ? 1 : 0;
      f.predicted = e.rows[i].predicted;
      f.valid = e.rows[i].valid;
    }
  }
  s->q_seal.pop(nullptr);
  return 1;
}

extern "C" int rnet_session_send_rb_baseline(RNetSession* s, uint32_t epoch, uint32_t load_tick,
                                             uint32_t baseline_digest, uint32_t ready_flag,
                                             uint32_t second_digest, uint32_t third_digest) {
  if (!running(s)) return -1;
  uint8_t buf[RNET_DATAGRAM_MAX];
  return send_encoded(
      s, buf,
      rnet_proto_encode_rb_baseline(buf, sizeof buf, s->cfg.protocol_magic, s->cfg.session_id,
                                    s->wire, epoch, load_tick, baseline_digest, ready_flag,
                                    second_digest, third_digest));
}

extern "C" int rnet_session_take_rb_baseline(RNetSession* s, uint32_t* epoch, uint32_t* load_tick,
                                             uint32_t* baseline_digest, uint32_t* ready_flag,
                                             uint32_t* second_digest, uint32_t* third_digest) {
  BaselineEntry e;
  if (!s || !s->q_baseline.pop(&e)) return 0;
  // The order must match the braces that fill BaselineEntry in ctl_handle. All six are uint32_t,
  // so a swap would compile and hand out the wrong fields.
  uint32_t* out[6] = {epoch, load_tick, baseline_digest, ready_flag, second_digest, third_digest};
  for (int i = 0; i < 6; i++)
    if (out[i]) *out[i] = e.v[i];
  return 1;
}

extern "C" int rnet_session_send_rb_post(RNetSession* s, uint32_t epoch, uint32_t target_tick,
                                         uint32_t first_digest, uint32_t second_digest,
                                         int match) {
  if (!running(s)) return -1;
  uint8_t buf[RNET_DATAGRAM_MAX];
  return send_encoded(s, buf,
                      rnet_proto_encode_rb_post(buf, sizeof buf, s->cfg.protocol_magic,
                                                s->cfg.session_id, s->wire, epoch, target_tick,
                                                first_digest, second_digest, match));
}

extern "C" int rnet_session_take_rb_post(RNetSession* s, uint32_t* epoch, uint32_t* target_tick,
                                         uint32_t* first_digest, uint32_t* second_digest,
                                         uint8_t* match) {
  PostEntry e;
  if (!s || !s->q_post.pop(&e)) return 0;
  if (epoch) *epoch = e.epoch;
  if (target_tick) *target_tick = e.target_tick;
  if (first_digest) *first_digest = e.first_digest;
  if (second_digest) *second_digest = e.second_digest;
  if (match) *match = e.match;
  return 1;
}

extern "C" int rnet_session_send_rb_frame_commit(RNetSession* s, uint32_t tick, uint32_t digest) {
  if (!running(s)) return -1;
  uint8_t buf[RNET_DATAGRAM_MAX];
  return send_encoded(s, buf,
                      rnet_proto_encode_rb_frame_commit(buf, sizeof buf, s->cfg.protocol_magic,
                                                        s->cfg.session_id, s->wire, tick, digest));
}

extern "C" int rnet_session_take_rb_frame_commit(RNetSession* s, uint32_t* tick,
                                                 uint32_t* digest) {
  FrameCommitEntry e;
  if (!s || !s->q_commit.pop(&e)) return 0;
  if (tick) *tick = e.tick;
  if (digest) *digest = e.digest;
  return 1;
}

extern "C" int rnet_session_send_rb_resolved(RNetSession* s, uint32_t tick) {
  if (!running(s)) return -1;
  uint8_t buf[RNET_DATAGRAM_MAX];
  return send_encoded(s, buf,
                      rnet_proto_encode_rb_resolved(buf, sizeof buf, s->cfg.protocol_magic,
                                                    s->cfg.session_id, s->wire, tick));
}

extern "C" int rnet_session_take_rb_resolved(RNetSession* s, uint32_t* tick) {
  uint32_t t;
  if (!s || !s->q_resolved.pop(&t)) return 0;
  if (tick) *tick = t;
  return 1;
}

extern "C" void rnet_session_set_rb_peer_slot(RNetSession* s, int slot) {
  // ctl_handle tests for exactly -1, so every negative value is folded into it; a stored -5 would
  // act as an active filter. The change affects later arrivals, while entries already queued
  // remain.
  if (s) s->rb_peer_slot = slot < 0 ? -1 : slot;
}

extern "C" int rnet_session_send_sio_multi_xfer(RNetSession* s, uint8_t v8, uint32_t v32,
                                                uint16_t v16a, uint16_t v16b) {
  // Wider than running(): phase 2 is accepted too, but a transport must be set.
  if (!s || s->transport.mode == RNET_TRANSPORT_NONE || (s->phase != 2 && s->phase != 3))
    return -1;
  uint8_t buf[RNET_DATAGRAM_MAX];
  int n = rnet_proto_encode_sio_multi_xfer(buf, sizeof buf, s->cfg.protocol_magic,
                                           s->cfg.session_id, s->wire, v8, v32, v16a, v16b);
  if (n < 0) return -1;
  send_raw(s, buf, n);
  // The same bytes go out twice, so losing one copy does not lose the transfer. ctl_handle makes
  // no duplicate check, so a reader must tolerate polling the same values twice.
  send_raw(s, buf, n);
  return 0;
}

extern "C" int rnet_session_poll_sio_multi_xfer(RNetSession* s, uint8_t* v8, uint32_t* v32,
                                                uint16_t* v16a, uint16_t* v16b) {
  SioEntry e;
  if (!s || !s->q_sio.pop(&e)) return 0;
  if (v8) *v8 = e.v8;
  if (v32) *v32 = e.v32;
  if (v16a) *v16a = e.v16a;
  if (v16b) *v16b = e.v16b;
  return 1;
}

extern "C" int rnet_session_send_modset(RNetSession* s, const char* text) {
  // A null text is refused here, whereas rnet_session_send_modset_ack replaces it with an empty
  // string.
  if (!running(s) || !text) return -1;
  uint8_t buf[RNET_DATAGRAM_MAX];
  return send_encoded(s, buf,
                      rnet_proto_encode_modset(buf, sizeof buf, s->cfg.protocol_magic,
                                               s->cfg.session_id, s->wire, text));
}

extern "C" int rnet_session_take_modset(RNetSession* s, char* buf, size_t cap) {
  if (!s || !buf || cap == 0 || !s->modset_present) return 0;
  s->modset_present = false;
  const size_t n = std::strlen(s->modset_text);
  // The text is handed over whole or not at all. The copy includes the terminator, so a text of 10
  // characters needs a cap of at least 11.
  if (n >= cap) return 0;
  std::memcpy(buf, s->modset_text, n + 1);
  return 1;
}

extern "C" int rnet_session_send_modset_ack(RNetSession* s, uint8_t code, const char* text) {
  if (!running(s)) return -1;
  uint8_t buf[RNET_DATAGRAM_MAX];
  return send_encoded(s, buf,
                      rnet_proto_encode_modset_ack(buf, sizeof buf, s->cfg.protocol_magic,
                                                   s->cfg.session_id, s->wire, code,
                                                   text ? text : ""));
}

extern "C" int rnet_session_take_modset_ack(RNetSession* s, uint8_t* code, char* buf, size_t cap) {
  if (!s || !s->modset_ack_present) return 0;
  s->modset_ack_present = false;
  if (code) *code = s->modset_ack_code;
  // Unlike rnet_session_take_modset, a short buffer gets a truncated text and the call still
  // returns 1. A caller interested only in the code can pass a null buf.
  if (buf && cap > 0) copy_text(buf, cap, s->modset_ack_text);
  return 1;
}
