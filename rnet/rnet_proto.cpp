// The wire protocol: the 14-byte header, the FNV-1a trailer, one encoder per
// message type and the decoder. Pure code: no socket, clock or state. The
// session decides when each message goes out and what a received one means.
//
// [SECTION] Byte helpers and checksum
// [SECTION] Message table
// [SECTION] Encoders
// [SECTION] Decoder
#include <cstring>

#include "rnet/rnet.h"

// ---- [SECTION] Byte helpers and checksum ----------------------------------------

namespace {

// Packs each message into one datagram and unpacks it again, writing numbers low byte first and
// one byte at a time, so neither host byte order nor alignment matters. An encoder calls begin or
// begin_fixed to check the buffer and write the header, fills its fields at fixed offsets from
// byte 10, and calls finish to add the checksum. The decoder verifies that checksum, then reads
// the same offsets. A layout change must therefore be made in the encoder, the decoder and usually
// kShapes together.
void put16(uint8_t* p, uint16_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
}

// 0x12345678 is stored as 78 56 34 12.
void put32(uint8_t* p, uint32_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
  p[2] = (uint8_t)(v >> 16);
  p[3] = (uint8_t)(v >> 24);
}

uint16_t get16(const uint8_t* p) { return (uint16_t)(p[0] | (p[1] << 8)); }

uint32_t get32(const uint8_t* p) {
  // Each byte is widened before the shift; a top byte of 0x80 or more shifted as a plain int would
  // run into the sign bit.
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

// The xor comes before the multiply, which is what makes this FNV-1a rather than FNV-1. The
// product is meant to wrap at 32 bits. Both ends must compute the same value, so any change here
// makes peers reject each other's datagrams.
uint32_t fnv1a(const uint8_t* p, size_t n) {
  uint32_t h = 0x811C9DC5u;
  for (size_t i = 0; i < n; i++) {
    h ^= p[i];
    h *= 0x01000193u;
  }
  return h;
}

}  // namespace

extern "C" uint32_t rnet_proto_checksum(const void* data, size_t size) {
  // Null gives the same result as empty input, whatever the size says.
  if (!data) return 0x811C9DC5u;
  return fnv1a(static_cast<const uint8_t*>(data), size);
}

extern "C" uint32_t rnet_checksum(const void* data, size_t size) {
  // Shares the wire trailer's hash, so changing one changes the other.
  return rnet_proto_checksum(data, size);
}

// ---- [SECTION] Message table ----------------------------------------------------

namespace {

// Whole-datagram length (trailer included) of the fixed part of each type,
// and the smallest buffer its encoder accepts. Some encoders ask for two
// bytes more than they write; callers size their buffers by these figures.
struct MsgShape {
  uint16_t type;
  uint16_t length;
  uint16_t min_capacity;
};

// The length is what the decoder demands as a minimum. For types with a variable part it is the
// size with that part empty: INPUT is 18 bytes of fields plus a 4-byte trailer, 22 in all. The
// capacity column is read only through begin_fixed; encoders of variable messages pass their own
// limit to begin. HELLO shows the gap between the two: it writes 18 bytes but refuses a buffer
// under 20.
constexpr MsgShape kShapes[] = {
    {RNET_MSG_HELLO, 18, 20},         {RNET_MSG_READY, 18, 18},
    {RNET_MSG_START, 18, 20},         {RNET_MSG_INPUT, 22, 32},
    {RNET_MSG_DELAY_SYNC, 22, 24},    {RNET_MSG_INPUT_CONFIRM, 26, 28},
    {RNET_MSG_BYE, 18, 18},           {RNET_MSG_STATE_BEGIN, 30, 32},
    {RNET_MSG_STATE_CHUNK, 30, 30},   {RNET_MSG_STATE_ACK, 26, 26},
    {RNET_MSG_STATE_PROBE, 26, 28},   {RNET_MSG_STATE_PROBE_REPLY, 26, 28},
    {RNET_MSG_SIO_MULTI_XFER, 24, 24}, {RNET_MSG_RB_SYNC, 34, 36},
    {RNET_MSG_RB_SEAL_ROWS, 34, 34},  {RNET_MSG_RB_BASELINE, 40, 40},
    {RNET_MSG_RB_POST, 32, 32},       {RNET_MSG_RB_FRAME_COMMIT, 24, 24},
    {RNET_MSG_RB_RESOLVED, 20, 20},   {RNET_MSG_MODSET, 18, 18},
    {RNET_MSG_MODSET_ACK, 18, 18},
};

// A null result is how the decoder learns that a type is unknown.
const MsgShape* shape_of(uint16_t type) {
  for (const MsgShape& s : kShapes)
    if (s.type == type) return &s;
  return nullptr;
}

// A datagram under construction: the header is written and the body up to
// the trailer zeroed; finish() appends the checksum.
struct Out {
  uint8_t* b;
  size_t len;  // header + payload, without the trailer
};

bool begin(void* buf, size_t cap, size_t min_cap, size_t total, uint32_t magic, uint16_t type,
           uint32_t session_id, Out* o) {
  // The capacity must cover both the stated minimum and the real size. An INPUT with one 2-byte
  // sample is 30 bytes long, yet a 30-byte buffer fails because its minimum is 32. The last test
  // keeps the subtraction below from wrapping and guarantees room for the header.
  if (!buf || cap < min_cap || cap < total || total < RNET_HEADER_SIZE + RNET_TRAILER_SIZE)
    return false;
  o->b = static_cast<uint8_t*>(buf);
  o->len = total - RNET_TRAILER_SIZE;
  // Bytes an encoder skips go out as zero instead of whatever the caller's buffer held, so equal
  // messages give equal datagrams and checksums.
  std::memset(o->b, 0, o->len);
  put32(o->b + 0, magic);
  put16(o->b + 4, type);
  // Ends at byte 9. Bytes 10 to 13 still belong to the 14-byte header, but their meaning depends
  // on the type and is left to the encoder.
  put32(o->b + 6, session_id);
  return true;
}

int finish(const Out& o) {
  // Must come last: the hash covers the header and all fields, so a byte changed afterwards would
  // make the decoder refuse the datagram. The return value is the size to send, 14 + 4 = 18 for
  // HELLO.
  put32(o.b + o.len, fnv1a(o.b, o.len));
  return (int)(o.len + RNET_TRAILER_SIZE);
}

// A message whose length is the table's fixed length.
bool begin_fixed(void* buf, size_t cap, uint32_t magic, uint16_t type, uint32_t session_id,
                 Out* o) {
  // The type must have a row in kShapes, since the result is used directly. A new fixed message
  // needs its row before its encoder is called.
  const MsgShape* s = shape_of(type);
  return begin(buf, cap, s->min_capacity, s->length, magic, type, session_id, o);
}

// Stops at the limit, so text that fills it needs no terminator. Null counts as empty.
size_t text_length(const char* text, size_t limit) {
  if (!text) return 0;
  size_t n = 0;
  while (n < limit && text[n]) n++;
  return n;
}

}  // namespace

// ---- [SECTION] Encoders ---------------------------------------------------------

extern "C" int rnet_proto_encode_hello(void* buf, size_t cap, uint32_t magic, uint32_t session_id,
                                       uint8_t wire_slot, uint8_t player_count,
                                       uint8_t input_delay) {
  Out o;
  if (!begin_fixed(buf, cap, magic, RNET_MSG_HELLO, session_id, &o)) return -1;
  o.b[10] = wire_slot;
  o.b[11] = player_count;
  // Byte 13 stays zero; the message is nothing but header and trailer.
  o.b[12] = input_delay;
  return finish(o);
}

extern "C" int rnet_proto_encode_ready(void* buf, size_t cap, uint32_t magic, uint32_t session_id,
                                       uint8_t wire_slot) {
  Out o;
  if (!begin_fixed(buf, cap, magic, RNET_MSG_READY, session_id, &o)) return -1;
  o.b[10] = wire_slot;
  return finish(o);
}

extern "C" int rnet_proto_encode_start(void* buf, size_t cap, uint32_t magic, uint32_t session_id,
                                       uint32_t start_tick) {
  Out o;
  if (!begin_fixed(buf, cap, magic, RNET_MSG_START, session_id, &o)) return -1;
  // This message has no slot: the tick takes bytes 10 to 13, where most types keep wire_slot
  // first.
  put32(o.b + 10, start_tick);
  return finish(o);
}

extern "C" int rnet_proto_encode_input(void* buf, size_t cap, uint32_t magic, uint32_t session_id,
                                       uint8_t wire_slot, uint16_t resync_epoch,
                                       uint32_t ack_tick, const RNetInputSample* samples,
                                       int count) {
  if (!samples || count < 1 || count > RNET_INPUT_MAX_SAMPLES) return -1;
  // Sizes the datagram before anything is written, so a bad sample leaves the buffer untouched.
  // Two samples of 2 bytes give 22 + 8 + 8 = 38.
  size_t total = 22;
  for (int i = 0; i < count; i++) {
    if (samples[i].length > RNET_INPUT_PAYLOAD_MAX) return -1;
    total += 6u + samples[i].length;
  }
  Out o;
  if (!begin(buf, cap, 32, total, magic, RNET_MSG_INPUT, session_id, &o)) return -1;
  o.b[10] = wire_slot;
  o.b[11] = (uint8_t)count;
  put16(o.b + 12, resync_epoch);
  put32(o.b + 14, ack_tick);
  // Each record is a 4-byte tick, a 2-byte length and the payload, with no padding between
  // records. A first sample of 2 bytes fills 18 to 25 and the next starts at 26.
  size_t pos = 18;
  for (int i = 0; i < count; i++) {
    put32(o.b + pos, samples[i].tick);
    // Holds only while RNET_INPUT_PAYLOAD_MAX fits in one byte; a larger limit would need put16
    // here, which the decoder's 16-bit read already allows for.
    o.b[pos + 4] = (uint8_t)samples[i].length;  // high byte stays zero
    std::memcpy(o.b + pos + 6, samples[i].payload, samples[i].length);
    pos += 6u + samples[i].length;
  }
  return finish(o);
}

extern "C" int rnet_proto_encode_delay_sync(void* buf, size_t cap, uint32_t magic,
                                            uint32_t session_id, uint8_t new_delay,
                                            uint32_t effective_tick) {
  Out o;
  if (!begin_fixed(buf, cap, magic, RNET_MSG_DELAY_SYNC, session_id, &o)) return -1;
  // Like START, this carries no slot, so byte 10 is free for the delay. Bytes 11 to 13 stay zero
  // and the tick starts at 14.
  o.b[10] = new_delay;
  put32(o.b + 14, effective_tick);
  return finish(o);
}

extern "C" int rnet_proto_encode_input_confirm(void* buf, size_t cap, uint32_t magic,
                                               uint32_t session_id, uint8_t wire_slot,
                                               uint16_t resync_epoch, uint32_t tick,
                                               uint32_t input_hash) {
  Out o;
  if (!begin_fixed(buf, cap, magic, RNET_MSG_INPUT_CONFIRM, session_id, &o)) return -1;
  o.b[10] = wire_slot;
  // The epoch sits at the odd offset 11 here but at 12 in INPUT, so the two layouts cannot share
  // code. Byte 13 stays zero.
  put16(o.b + 11, resync_epoch);
  put32(o.b + 14, tick);
  put32(o.b + 18, input_hash);
  return finish(o);
}

extern "C" int rnet_proto_encode_bye(void* buf, size_t cap, uint32_t magic, uint32_t session_id,
                                     uint8_t wire_slot) {
  Out o;
  if (!begin_fixed(buf, cap, magic, RNET_MSG_BYE, session_id, &o)) return -1;
  o.b[10] = wire_slot;
  return finish(o);
}

extern "C" int rnet_proto_encode_state_begin(void* buf, size_t cap, uint32_t magic,
                                             uint32_t session_id, uint8_t wire_slot, uint8_t op,
                                             uint8_t arg, uint32_t transfer_id,
                                             uint32_t blob_size, uint32_t blob_checksum) {
  Out o;
  if (!begin_fixed(buf, cap, magic, RNET_MSG_STATE_BEGIN, session_id, &o)) return -1;
  o.b[10] = wire_slot;
  o.b[11] = op;
  o.b[12] = arg;
  // The three 32-bit fields fill bytes 14 to 25, which puts the trailer at 26 and the total at 30.
  put32(o.b + 14, transfer_id);
  put32(o.b + 18, blob_size);
  put32(o.b + 22, blob_checksum);
  return finish(o);
}

extern "C" int rnet_proto_encode_state_chunk(void* buf, size_t cap, uint32_t magic,
                                             uint32_t session_id, uint8_t wire_slot,
                                             uint32_t transfer_id, uint32_t offset,
                                             const void* data, size_t length) {
  // An empty chunk is refused here and by the decoder, so zero length cannot be used as an end
  // mark.
  if (!data || length < 1 || length > RNET_STATE_CHUNK_MAX) return -1;
  Out o;
  // Passes the exact size as the minimum too, so a tight buffer is enough: 100 data bytes need
  // 130, with the trailer at byte 126.
  if (!begin(buf, cap, length + 30, length + 30, magic, RNET_MSG_STATE_CHUNK, session_id, &o))
    return -1;
  o.b[10] = wire_slot;
  put32(o.b + 14, transfer_id);
  put32(o.b + 18, offset);
  // The length is stored in 16 bits, so RNET_STATE_CHUNK_MAX has to stay within 65535.
  put16(o.b + 22, (uint16_t)length);
  std::memcpy(o.b + 26, data, length);
  return finish(o);
}

extern "C" int rnet_proto_encode_state_ack(void* buf, size_t cap, uint32_t magic,
                                           uint32_t session_id, uint8_t wire_slot,
                                           uint32_t transfer_id, uint32_t contiguous_bytes) {
  Out o;
  if (!begin_fixed(buf, cap, magic, RNET_MSG_STATE_ACK, session_id, &o)) return -1;
  o.b[10] = wire_slot;
  put32(o.b + 14, transfer_id);
  put32(o.b + 18, contiguous_bytes);
  return finish(o);
}

extern "C" int rnet_proto_encode_state_probe(void* buf, size_t cap, uint32_t magic,
                                             uint32_t session_id, uint8_t wire_slot, uint8_t op,
                                             uint8_t arg, uint32_t blob_size,
                                             uint32_t blob_checksum) {
  Out o;
  if (!begin_fixed(buf, cap, magic, RNET_MSG_STATE_PROBE, session_id, &o)) return -1;
  o.b[10] = wire_slot;
  // The offsets match those of the probe reply, whose only addition is byte 13. The decoder reads
  // both in one case, so they must move together.
  o.b[11] = op;
  o.b[12] = arg;
  put32(o.b + 14, blob_size);
  put32(o.b + 18, blob_checksum);
  return finish(o);
}

extern "C" int rnet_proto_encode_state_probe_reply(void* buf, size_t cap, uint32_t magic,
                                                   uint32_t session_id, uint8_t wire_slot,
                                                   uint8_t op, uint8_t arg, int have,
                                                   uint32_t blob_size, uint32_t blob_checksum) {
  Out o;
  if (!begin_fixed(buf, cap, magic, RNET_MSG_STATE_PROBE_REPLY, session_id, &o)) return -1;
  o.b[10] = wire_slot;
  o.b[11] = op;
  o.b[12] = arg;
  // Any nonzero value is sent as 1, so an int such as 256 does not turn into 0 when cut to a byte.
  o.b[13] = have ? 1 : 0;
  put32(o.b + 14, blob_size);
  put32(o.b + 18, blob_checksum);
  return finish(o);
}

extern "C" int rnet_proto_encode_sio_multi_xfer(void* buf, size_t cap, uint32_t magic,
                                                uint32_t session_id, uint8_t wire_slot,
                                                uint8_t v8, uint32_t v32, uint16_t v16a,
                                                uint16_t v16b) {
  Out o;
  if (!begin_fixed(buf, cap, magic, RNET_MSG_SIO_MULTI_XFER, session_id, &o)) return -1;
  o.b[10] = wire_slot;
  o.b[11] = v8;
  // The wide fields start at 12, straight after the two single bytes, not at 14 as in the state
  // messages. They end at byte 19, so the total is 24.
  put32(o.b + 12, v32);
  put16(o.b + 16, v16a);
  put16(o.b + 18, v16b);
  return finish(o);
}

extern "C" int rnet_proto_encode_rb_sync(void* buf, size_t cap, uint32_t magic,
                                         uint32_t session_id, uint8_t wire_slot, uint32_t epoch,
                                         uint32_t mismatch_tick, uint32_t third_tick,
                                         uint32_t fourth_tick, uint8_t slot, uint8_t kind,
                                         uint8_t flags) {
  Out o;
  if (!begin_fixed(buf, cap, magic, RNET_MSG_RB_SYNC, session_id, &o)) return -1;
  o.b[10] = wire_slot;
  // The wire order differs from the parameter order: slot, kind and flags come last in the call
  // but go before the epoch in the datagram.
  o.b[11] = slot;
  o.b[12] = kind;
  o.b[13] = flags;
  put32(o.b + 14, epoch);
  put32(o.b + 18, mismatch_tick);
  put32(o.b + 22, third_tick);
  put32(o.b + 26, fourth_tick);
  return finish(o);
}

extern "C" int rnet_proto_encode_rb_seal_rows(void* buf, size_t cap, uint32_t magic,
                                              uint32_t session_id, uint8_t wire_slot,
                                              uint32_t epoch, uint32_t seal_base_tick,
                                              uint32_t target_tick, uint8_t slot,
                                              uint32_t first_row_index, const RNetSealRow* rows,
                                              int count) {
  // Zero rows is a valid message, and only then may the row pointer be null.
  if (count < 0 || (count > 0 && !rows)) return -1;
  // Extra rows are dropped without an error. The count written below and the returned size reflect
  // what was sent, so a caller with more rows has to send the rest in further messages, using
  // first_row_index to place them.
  if (count > RNET_SEAL_ROWS_MAX) count = RNET_SEAL_ROWS_MAX;
  size_t total = 34u + RNET_SEAL_ROW_SIZE * (size_t)count;
  Out o;
  if (!begin(buf, cap, total, total, magic, RNET_MSG_RB_SEAL_ROWS, session_id, &o)) return -1;
  o.b[10] = wire_slot;
  o.b[11] = slot;
  put16(o.b + 12, (uint16_t)count);
  put32(o.b + 14, epoch);
  put32(o.b + 18, seal_base_tick);
  put32(o.b + 22, target_tick);
  put32(o.b + 26, first_row_index);
  uint8_t* p = o.b + 30;
  // The pointer advances by RNET_SEAL_ROW_SIZE, which must be at least the 7 bytes written per
  // row. Any spare bytes keep the zeros from begin.
  for (int i = 0; i < count; i++, p += RNET_SEAL_ROW_SIZE) {
    put16(p, rows[i].buttons);
    // Signed values travel as their two's complement byte: -1 goes out as 0xFF, and the decoder's
    // int8_t cast restores it.
    p[2] = (uint8_t)rows[i].stick_x;
    p[3] = (uint8_t)rows[i].stick_y;
    p[4] = rows[i].analog;
    p[5] = rows[i].predicted;
    p[6] = rows[i].valid;
  }
  return finish(o);
}

extern "C" int rnet_proto_encode_rb_baseline(void* buf, size_t cap, uint32_t magic,
                                             uint32_t session_id, uint8_t wire_slot,
                                             uint32_t epoch, uint32_t load_tick,
                                             uint32_t baseline_digest, uint32_t ready_flag,
                                             uint32_t second_digest, uint32_t third_digest) {
  Out o;
  if (!begin_fixed(buf, cap, magic, RNET_MSG_RB_BASELINE, session_id, &o)) return -1;
  o.b[10] = wire_slot;
  // Six 32-bit fields run from byte 12 to 35, and the trailer brings the total to 40. Byte 11 is
  // unused and zero.
  put32(o.b + 12, epoch);
  put32(o.b + 16, load_tick);
  put32(o.b + 20, baseline_digest);
  put32(o.b + 24, ready_flag);
  put32(o.b + 28, second_digest);
  put32(o.b + 32, third_digest);
  return finish(o);
}

extern "C" int rnet_proto_encode_rb_post(void* buf, size_t cap, uint32_t magic,
                                         uint32_t session_id, uint8_t wire_slot, uint32_t epoch,
                                         uint32_t target_tick, uint32_t first_digest,
                                         uint32_t second_digest, int match) {
  Out o;
  if (!begin_fixed(buf, cap, magic, RNET_MSG_RB_POST, session_id, &o)) return -1;
  o.b[10] = wire_slot;
  // Reduced to 0 or 1 before it is narrowed, for the same reason as in the probe reply.
  o.b[11] = match ? 1 : 0;
  put32(o.b + 12, epoch);
  put32(o.b + 16, target_tick);
  put32(o.b + 20, first_digest);
  put32(o.b + 24, second_digest);
  return finish(o);
}

extern "C" int rnet_proto_encode_rb_frame_commit(void* buf, size_t cap, uint32_t magic,
                                                 uint32_t session_id, uint8_t wire_slot,
                                                 uint32_t tick, uint32_t state_digest) {
  Out o;
  if (!begin_fixed(buf, cap, magic, RNET_MSG_RB_FRAME_COMMIT, session_id, &o)) return -1;
  o.b[10] = wire_slot;
  // Same start as the resolved message: slot at 10, tick at 12. Here a digest follows the tick,
  // which adds 4 bytes and makes 24 instead of 20.
  put32(o.b + 12, tick);
  put32(o.b + 16, state_digest);
  return finish(o);
}

extern "C" int rnet_proto_encode_rb_resolved(void* buf, size_t cap, uint32_t magic,
                                             uint32_t session_id, uint8_t wire_slot,
                                             uint32_t tick) {
  Out o;
  if (!begin_fixed(buf, cap, magic, RNET_MSG_RB_RESOLVED, session_id, &o)) return -1;
  o.b[10] = wire_slot;
  put32(o.b + 12, tick);
  return finish(o);
}

namespace {

int encode_text(void* buf, size_t cap, uint32_t magic, uint32_t session_id, uint16_t type,
                uint8_t wire_slot, uint8_t code, const char* text, size_t limit) {
  // Longer text is cut at the limit, not refused. "abc" gives n = 3 and a 21-byte datagram: length
  // at 12, text from 14 to 16, trailer at 17. No terminator is sent, since the length field
  // replaces it.
  size_t n = text_length(text, limit);
  Out o;
  if (!begin(buf, cap, n + 18, n + 18, magic, type, session_id, &o)) return -1;
  o.b[10] = wire_slot;
  o.b[11] = code;
  put16(o.b + 12, (uint16_t)n);
  // Null text has length 0, and memcpy must not be given a null pointer even for zero bytes.
  if (n) std::memcpy(o.b + 14, text, n);
  return finish(o);
}

}  // namespace

extern "C" int rnet_proto_encode_modset(void* buf, size_t cap, uint32_t magic,
                                        uint32_t session_id, uint8_t wire_slot, const char* text) {
  // The code byte is always 0 here, and the decoder does not report it for this type.
  return encode_text(buf, cap, magic, session_id, RNET_MSG_MODSET, wire_slot, 0, text,
                     RNET_MODSET_TEXT_MAX);
}

extern "C" int rnet_proto_encode_modset_ack(void* buf, size_t cap, uint32_t magic,
                                            uint32_t session_id, uint8_t wire_slot, uint8_t code,
                                            const char* text) {
  return encode_text(buf, cap, magic, session_id, RNET_MSG_MODSET_ACK, wire_slot, code, text,
                     RNET_MODSET_ACK_TEXT_MAX);
}

// ---- [SECTION] Decoder ----------------------------------------------------------
// Every count and length read from the datagram is checked against both the
// record's arrays and the bytes before the trailer before anything is copied.

extern "C" int rnet_proto_decode(const void* data, size_t length, uint32_t magic,
                                 RNetMessage* out) {
  // Anything shorter than header plus trailer is refused first, which makes the header reads and
  // the subtraction for body valid.
  if (!data || !out || length < RNET_HEADER_SIZE + RNET_TRAILER_SIZE) return -1;
  const uint8_t* b = static_cast<const uint8_t*>(data);
  // Fields that the received type does not carry read as zero. Later checks can fail after some
  // fields are already filled, so the record is meaningful only when the result is 0.
  std::memset(out, 0, sizeof *out);
  if (get32(b) != magic) return -1;
  out->type = get16(b + 4);
  out->session_id = get32(b + 6);
  // The trailer is found from the received length, not from the type, so its last four bytes must
  // be the checksum. Extra bytes after the trailer would make the comparison fail.
  const size_t body = length - RNET_TRAILER_SIZE;  // bytes before the trailer
  if (get32(b + body) != fnv1a(b, body)) return -1;
  const MsgShape* shape = shape_of(out->type);
  // A minimum, not an exact match, because several types have a variable part. Once it holds, the
  // fixed offsets read below lie inside the datagram, and only counts and lengths need more tests.
  if (!shape || length < shape->length) return -1;

  // In these two types byte 10 is part of the start tick or the new delay, so wire_slot keeps its
  // zero.
  if (out->type != RNET_MSG_START && out->type != RNET_MSG_DELAY_SYNC) out->wire_slot = b[10];

  switch (out->type) {
    case RNET_MSG_HELLO:
      out->player_count = b[11];
      out->input_delay = b[12];
      break;
    case RNET_MSG_READY:
    case RNET_MSG_BYE:
      break;
    case RNET_MSG_START:
      out->start_tick = get32(b + 10);
      break;
    case RNET_MSG_INPUT: {
      uint8_t count = b[11];
      if (count < 1 || count > RNET_INPUT_MAX_SAMPLES) return -1;
      size_t pos = 18;
      for (uint8_t i = 0; i < count; i++) {
        // Compares what is left instead of adding to pos, and tests the order first, so the
        // unsigned subtraction cannot wrap. With body = 26 and one 2-byte sample, 8 bytes remain
        // at 18: 6 for the record head and 2 for the payload.
        if (body < pos || body - pos < 6) return -1;
        uint16_t n = get16(b + pos + 4);
        if (n > RNET_INPUT_PAYLOAD_MAX || body - pos - 6 < n) return -1;
        RNetInputSample* s = &out->samples[i];
        s->tick = get32(b + pos);
        s->length = n;
        std::memcpy(s->payload, b + pos + 6, n);
        pos += 6u + n;
      }
      // Set only after every sample has passed, so a nonzero count means the whole array is
      // filled.
      out->sample_count = count;
      out->resync_epoch = get16(b + 12);
      out->ack_tick = get32(b + 14);
      break;
    }
    case RNET_MSG_DELAY_SYNC:
      out->new_delay = b[10];
      out->effective_tick = get32(b + 14);
      break;
    case RNET_MSG_INPUT_CONFIRM:
      out->resync_epoch = get16(b + 11);
      out->tick = get32(b + 14);
      out->input_hash = get32(b + 18);
      break;
    case RNET_MSG_STATE_BEGIN:
      out->op = b[11];
      out->arg = b[12];
      out->transfer_id = get32(b + 14);
      out->blob_size = get32(b + 18);
      out->blob_checksum = get32(b + 22);
      break;
    case RNET_MSG_STATE_CHUNK: {
      uint16_t n = get16(b + 22);
      // The table's minimum of 30 makes body at least 26, so this subtraction cannot wrap. The
      // length limit protects the record's array, the other test the datagram's end.
      if (n < 1 || n > RNET_STATE_CHUNK_MAX || body - 26 < n) return -1;
      out->transfer_id = get32(b + 14);
      out->offset = get32(b + 18);
      out->data_length = n;
      std::memcpy(out->data, b + 26, n);
      break;
    }
    case RNET_MSG_STATE_ACK:
      out->transfer_id = get32(b + 14);
      out->contiguous_bytes = get32(b + 18);
      break;
    case RNET_MSG_STATE_PROBE:
    case RNET_MSG_STATE_PROBE_REPLY:
      out->op = b[11];
      out->arg = b[12];
      // The byte is copied as received, so test it for nonzero and not for equality with 1.
      if (out->type == RNET_MSG_STATE_PROBE_REPLY) out->have = b[13];
      out->blob_size = get32(b + 14);
      out->blob_checksum = get32(b + 18);
      break;
    case RNET_MSG_SIO_MULTI_XFER:
      out->sio_u8 = b[11];
      out->sio_u32 = get32(b + 12);
      out->sio_u16_a = get16(b + 16);
      out->sio_u16_b = get16(b + 18);
      break;
    case RNET_MSG_RB_SYNC:
      out->slot = b[11];
      out->kind = b[12];
      out->flags = b[13];
      out->epoch = get32(b + 14);
      out->mismatch_tick = get32(b + 18);
      out->third_tick = get32(b + 22);
      out->fourth_tick = get32(b + 26);
      break;
    case RNET_MSG_RB_SEAL_ROWS: {
      uint16_t n = get16(b + 12);
      // Both sides of the comparison include the trailer, which is why it uses length and not
      // body. The row limit comes first because it bounds the writes into the record.
      if (n > RNET_SEAL_ROWS_MAX || length < 34u + RNET_SEAL_ROW_SIZE * (size_t)n) return -1;
      out->slot = b[11];
      out->row_count = n;
      out->epoch = get32(b + 14);
      out->seal_base_tick = get32(b + 18);
      out->target_tick = get32(b + 22);
      out->first_row_index = get32(b + 26);
      const uint8_t* p = b + 30;
      for (uint16_t i = 0; i < n; i++, p += RNET_SEAL_ROW_SIZE) {
        out->rows[i].buttons = get16(p);
        out->rows[i].stick_x = (int8_t)p[2];
        out->rows[i].stick_y = (int8_t)p[3];
        out->rows[i].analog = p[4];
        out->rows[i].predicted = p[5];
        out->rows[i].valid = p[6];
      }
      break;
    }
    case RNET_MSG_RB_BASELINE:
      out->epoch = get32(b + 12);
      out->load_tick = get32(b + 16);
      out->baseline_digest = get32(b + 20);
      out->ready_flag = get32(b + 24);
      out->second_digest = get32(b + 28);
      out->third_digest = get32(b + 32);
      break;
    case RNET_MSG_RB_POST:
      // Taken as the raw byte, like have above.
      out->match = b[11];
      out->epoch = get32(b + 12);
      out->target_tick = get32(b + 16);
      out->first_digest = get32(b + 20);
      out->second_digest = get32(b + 24);
      break;
    case RNET_MSG_RB_FRAME_COMMIT:
      out->tick = get32(b + 12);
      out->state_digest = get32(b + 16);
      break;
    case RNET_MSG_RB_RESOLVED:
      out->tick = get32(b + 12);
      break;
    case RNET_MSG_MODSET:
    case RNET_MSG_MODSET_ACK: {
      const bool ack = out->type == RNET_MSG_MODSET_ACK;
      uint16_t n = get16(b + 12);
      // Each type has its own limit, matching the array it is copied into. body is at least 14
      // here, since both types need 18 bytes.
      if (n > (ack ? RNET_MODSET_ACK_TEXT_MAX : RNET_MODSET_TEXT_MAX) || body - 14 < n) return -1;
      char* text = ack ? out->modset_ack_text : out->modset_text;
      std::memcpy(text, b + 14, n);
      // n can equal the limit, so each text array needs one byte beyond its maximum for this
      // terminator.
      text[n] = '\0';
      out->text_length = n;
      if (ack) out->code = b[11];
      break;
    }
    // Types without a kShapes row were refused earlier, so this is reached only if a row is added
    // to the table without a case here.
    default:
      return -1;
  }
  return 0;
}
