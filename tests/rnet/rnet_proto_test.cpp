// Wire protocol: checksum, the round trip of all 21 message types, the
// encoders' capacity limits, the length rules of the decoder and rejection
// of damaged datagrams.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "rnet/rnet.h"
#include "rnet_reencode.h"

namespace {

// Drives rnet_proto_decode with datagrams from two sources. The table from round_trips calls the
// library's encoders and says what the decoder must hand back; the first two RnetProto tests walk
// through it. The limit tests also build datagrams by hand with header, put32 and sealed, because
// the encoders refuse or cut input that is out of range and so can't produce a count or length
// that contradicts the bytes carried. A hand-built body has to be complete before sealed runs,
// since the checksum covers what is in front of it.
constexpr uint32_t kMagic = 0x524E4554u;
// The four bytes differ, so a session id decoded with bytes swapped or dropped can't compare
// equal.
constexpr uint32_t kSession = 0xA1B2C3D4u;

using Bytes = std::vector<uint8_t>;

// Appends the FNV-1a trailer to a hand-built datagram body.
Bytes sealed(Bytes body) {
  // The hash is taken before the first push_back, so the trailer doesn't cover itself. It goes out
  // low byte first. The body is passed by value, which leaves the caller's copy unsealed.
  uint32_t h = rnet_checksum(body.data(), body.size());
  for (int i = 0; i < 4; i++) body.push_back((uint8_t)(h >> (8 * i)));
  return body;
}

// A header for a hand-built datagram: magic, type, session id, type bytes.
Bytes header(uint16_t type, uint8_t b10, uint8_t b11, uint8_t b12, uint8_t b13) {
  // Multi-byte fields go low byte first, so the magic becomes 54 45 4E 52. The result is 14 bytes,
  // and with the 4-byte trailer 18, the length of a READY. What b10 to b13 mean depends on the
  // type: INPUT has its sample count in b11, MODSET its text length in b12 and b13.
  Bytes b = {(uint8_t)kMagic, (uint8_t)(kMagic >> 8), (uint8_t)(kMagic >> 16),
             (uint8_t)(kMagic >> 24), (uint8_t)type, (uint8_t)(type >> 8),
             (uint8_t)kSession, (uint8_t)(kSession >> 8), (uint8_t)(kSession >> 16),
             (uint8_t)(kSession >> 24), b10, b11, b12, b13};
  return b;
}

// Appends low byte first, the byte order of the integer fields on the wire.
void put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; i++) b.push_back((uint8_t)(v >> (8 * i)));
}

// Returns what the decoder returns: 0 when the datagram is accepted, -1 when it is refused.
int decode(const Bytes& d, RNetMessage* m) { return rnet_proto_decode(d.data(), d.size(), kMagic, m); }

// Fills the whole payload whatever the length says, with bytes that count up from fill, so samples
// with different fill values can't be mistaken for one another.
RNetInputSample sample(uint32_t tick, uint16_t length, uint8_t fill) {
  RNetInputSample s{};
  s.tick = tick;
  s.length = length;
  for (int i = 0; i < RNET_INPUT_PAYLOAD_MAX; i++) s.payload[i] = (uint8_t)(fill + i);
  s.valid = 1;
  return s;
}

TEST(RnetChecksum, IsFnv1a32) {
  // With length 0 nothing is read, so a null pointer is accepted and the result is the FNV-1a
  // starting value.
  EXPECT_EQ(rnet_proto_checksum(nullptr, 0), 0x811C9DC5u);
  EXPECT_EQ(rnet_checksum("", 0), 0x811C9DC5u);
  EXPECT_EQ(rnet_checksum("a", 1), 0xE40C292Cu);
  EXPECT_EQ(rnet_checksum("foobar", 6), 0xBF9CF968u);
  EXPECT_EQ(rnet_proto_checksum("foobar", 6), rnet_checksum("foobar", 6));
}

// One row per message type: how to build it, its length and smallest
// accepted capacity, and what the decoder must hand back.
struct RoundTrip {
  const char* name;
  uint16_t type;
  // Exact number of bytes the encoder returns, trailer included.
  int length;
  // Can be larger than length: HELLO is 18 bytes long, yet its encoder refuses a buffer of 19 and
  // wants 20.
  int min_capacity;
  std::function<int(uint8_t*, size_t)> encode;
  // Compares the type's own fields. Type and session id are compared by the test that walks the
  // table.
  std::function<void(const RNetMessage&)> check;
};

// The sample, row and chunk tables are static because the returned functions run after this call
// has ended. For the same reason the encode lambdas copy M and S, while the check lambdas capture
// nothing and reach the tables directly.
std::vector<RoundTrip> round_trips() {
  // Lengths 8, 0 and 32 cover a partial, an empty and a full payload, so the decoder has to step
  // over samples of different sizes.
  static const RNetInputSample s3[3] = {sample(100, 8, 1), sample(101, 0, 2), sample(102, 32, 3)};
  // Negative values and both ends of the int8_t range show that the stick axes keep their sign
  // over the wire.
  static const RNetSealRow rows[2] = {{0xFFFE, -5, 7, 1, 0, 1}, {0x1234, 127, -128, 0, 1, 1}};
  static const uint8_t chunk[5] = {9, 8, 7, 6, 5};
  const uint32_t M = kMagic, S = kSession;
  return {
      {"HELLO", RNET_MSG_HELLO, 18, 20,
       [=](uint8_t* b, size_t c) { return rnet_proto_encode_hello(b, c, M, S, 3, 4, 2); },
       [](const RNetMessage& m) {
         EXPECT_EQ(m.wire_slot, 3);
         EXPECT_EQ(m.player_count, 4);
         EXPECT_EQ(m.input_delay, 2);
       }},
      {"READY", RNET_MSG_READY, 18, 18,
       [=](uint8_t* b, size_t c) { return rnet_proto_encode_ready(b, c, M, S, 5); },
       [](const RNetMessage& m) { EXPECT_EQ(m.wire_slot, 5); }},
      {"START", RNET_MSG_START, 18, 20,
       [=](uint8_t* b, size_t c) { return rnet_proto_encode_start(b, c, M, S, 0x01020304u); },
       [](const RNetMessage& m) {
         EXPECT_EQ(m.start_tick, 0x01020304u);
         EXPECT_EQ(m.wire_slot, 0);  // START carries no wire slot
       }},
      {"INPUT", RNET_MSG_INPUT, 22 + 14 + 6 + 38, 22 + 14 + 6 + 38,
       [=](uint8_t* b, size_t c) {
         // The fixed part is 22 bytes: 14 of header, 4 of ack tick and 4 of trailer. A sample adds
         // 4 for its tick, 2 for its length and then its payload, so lengths 8, 0 and 32 add 14, 6
         // and 38, which makes 80.
         return rnet_proto_encode_input(b, c, M, S, 1, 0xBEEF, 99, s3, 3);
       },
       [](const RNetMessage& m) {
         EXPECT_EQ(m.wire_slot, 1);
         EXPECT_EQ(m.sample_count, 3);
         EXPECT_EQ(m.resync_epoch, 0xBEEF);
         EXPECT_EQ(m.ack_tick, 99u);
         for (int i = 0; i < 3; i++) {
           EXPECT_EQ(m.samples[i].tick, s3[i].tick);
           // An ASSERT here leaves only this lambda. It keeps the comparison below from running
           // with a length that doesn't match.
           ASSERT_EQ(m.samples[i].length, s3[i].length);
           EXPECT_EQ(0, std::memcmp(m.samples[i].payload, s3[i].payload, s3[i].length));
           // The valid flag has no byte on the wire. The samples went in with 1 and come out with
           // 0, so a receiver has to set it before rnet_ring_store will take the sample.
           EXPECT_EQ(m.samples[i].valid, 0);
         }
       }},
      {"DELAY_SYNC", RNET_MSG_DELAY_SYNC, 22, 24,
       [=](uint8_t* b, size_t c) { return rnet_proto_encode_delay_sync(b, c, M, S, 6, 777); },
       [](const RNetMessage& m) {
         EXPECT_EQ(m.new_delay, 6);
         EXPECT_EQ(m.effective_tick, 777u);
         EXPECT_EQ(m.wire_slot, 0);
       }},
      {"INPUT_CONFIRM", RNET_MSG_INPUT_CONFIRM, 26, 28,
       [=](uint8_t* b, size_t c) {
         return rnet_proto_encode_input_confirm(b, c, M, S, 2, 0x0A0B, 500, 0xDEADBEEFu);
       },
       [](const RNetMessage& m) {
         EXPECT_EQ(m.wire_slot, 2);
         EXPECT_EQ(m.resync_epoch, 0x0A0B);
         EXPECT_EQ(m.tick, 500u);
         EXPECT_EQ(m.input_hash, 0xDEADBEEFu);
       }},
      {"BYE", RNET_MSG_BYE, 18, 18,
       [=](uint8_t* b, size_t c) { return rnet_proto_encode_bye(b, c, M, S, 7); },
       [](const RNetMessage& m) { EXPECT_EQ(m.wire_slot, 7); }},
      {"STATE_BEGIN", RNET_MSG_STATE_BEGIN, 30, 32,
       [=](uint8_t* b, size_t c) {
         return rnet_proto_encode_state_begin(b, c, M, S, 1, 2, 3, 44, 55555, 0x66666666u);
       },
       [](const RNetMessage& m) {
         EXPECT_EQ(m.op, 2);
         EXPECT_EQ(m.arg, 3);
         EXPECT_EQ(m.transfer_id, 44u);
         EXPECT_EQ(m.blob_size, 55555u);
         EXPECT_EQ(m.blob_checksum, 0x66666666u);
       }},
      {"STATE_CHUNK", RNET_MSG_STATE_CHUNK, 35, 35,
       [=](uint8_t* b, size_t c) {
         // 35 bytes are 14 of header, 12 for transfer id, offset, length and two zero bytes, 5 of
         // data and 4 of trailer.
         return rnet_proto_encode_state_chunk(b, c, M, S, 1, 44, 1120, chunk, sizeof chunk);
       },
       [](const RNetMessage& m) {
         EXPECT_EQ(m.transfer_id, 44u);
         EXPECT_EQ(m.offset, 1120u);
         ASSERT_EQ(m.data_length, 5);
         EXPECT_EQ(0, std::memcmp(m.data, chunk, 5));
       }},
      {"STATE_ACK", RNET_MSG_STATE_ACK, 26, 26,
       [=](uint8_t* b, size_t c) { return rnet_proto_encode_state_ack(b, c, M, S, 0, 44, 2240); },
       [](const RNetMessage& m) {
         EXPECT_EQ(m.transfer_id, 44u);
         EXPECT_EQ(m.contiguous_bytes, 2240u);
       }},
      {"STATE_PROBE", RNET_MSG_STATE_PROBE, 26, 28,
       [=](uint8_t* b, size_t c) {
         return rnet_proto_encode_state_probe(b, c, M, S, 1, 9, 8, 1000, 0x12345678u);
       },
       [](const RNetMessage& m) {
         EXPECT_EQ(m.op, 9);
         EXPECT_EQ(m.arg, 8);
         EXPECT_EQ(m.blob_size, 1000u);
         EXPECT_EQ(m.blob_checksum, 0x12345678u);
       }},
      {"STATE_PROBE_REPLY", RNET_MSG_STATE_PROBE_REPLY, 26, 28,
       [=](uint8_t* b, size_t c) {
         // The 42 is the have argument.
         return rnet_proto_encode_state_probe_reply(b, c, M, S, 1, 9, 8, 42, 1000, 0x12345678u);
       },
       [](const RNetMessage& m) {
         EXPECT_EQ(m.have, 1);  // any non-zero argument is sent as 1
         EXPECT_EQ(m.blob_size, 1000u);
       }},
      {"SIO_MULTI_XFER", RNET_MSG_SIO_MULTI_XFER, 24, 24,
       [=](uint8_t* b, size_t c) {
         return rnet_proto_encode_sio_multi_xfer(b, c, M, S, 1, 0xAB, 0xCAFEF00Du, 0x1111, 0x2222);
       },
       [](const RNetMessage& m) {
         EXPECT_EQ(m.sio_u8, 0xAB);
         EXPECT_EQ(m.sio_u32, 0xCAFEF00Du);
         EXPECT_EQ(m.sio_u16_a, 0x1111);
         EXPECT_EQ(m.sio_u16_b, 0x2222);
       }},
      {"RB_SYNC", RNET_MSG_RB_SYNC, 34, 36,
       [=](uint8_t* b, size_t c) {
         return rnet_proto_encode_rb_sync(b, c, M, S, 1, 10, 20, 30, 40, 5, 6, 7);
       },
       [](const RNetMessage& m) {
         EXPECT_EQ(m.epoch, 10u);
         EXPECT_EQ(m.mismatch_tick, 20u);
         EXPECT_EQ(m.third_tick, 30u);
         EXPECT_EQ(m.fourth_tick, 40u);
         EXPECT_EQ(m.slot, 5);
         EXPECT_EQ(m.kind, 6);
         EXPECT_EQ(m.flags, 7);
       }},
      {"RB_SEAL_ROWS", RNET_MSG_RB_SEAL_ROWS, 34 + 14, 34 + 14,
       [=](uint8_t* b, size_t c) {
         // A row takes 7 bytes, so two rows add 14 to the fixed 34.
         return rnet_proto_encode_rb_seal_rows(b, c, M, S, 1, 3, 1000, 1010, 1, 4, rows, 2);
       },
       [](const RNetMessage& m) {
         EXPECT_EQ(m.epoch, 3u);
         EXPECT_EQ(m.seal_base_tick, 1000u);
         EXPECT_EQ(m.target_tick, 1010u);
         EXPECT_EQ(m.slot, 1);
         EXPECT_EQ(m.first_row_index, 4u);
         ASSERT_EQ(m.row_count, 2);
         for (int i = 0; i < 2; i++) {
           EXPECT_EQ(m.rows[i].buttons, rows[i].buttons);
           EXPECT_EQ(m.rows[i].stick_x, rows[i].stick_x);
           EXPECT_EQ(m.rows[i].stick_y, rows[i].stick_y);
           EXPECT_EQ(m.rows[i].analog, rows[i].analog);
           EXPECT_EQ(m.rows[i].predicted, rows[i].predicted);
           EXPECT_EQ(m.rows[i].valid, rows[i].valid);
         }
       }},
      {"RB_BASELINE", RNET_MSG_RB_BASELINE, 40, 40,
       [=](uint8_t* b, size_t c) {
         return rnet_proto_encode_rb_baseline(b, c, M, S, 1, 1, 2, 3, 4, 5, 6);
       },
       [](const RNetMessage& m) {
         EXPECT_EQ(m.epoch, 1u);
         EXPECT_EQ(m.load_tick, 2u);
         EXPECT_EQ(m.baseline_digest, 3u);
         EXPECT_EQ(m.ready_flag, 4u);
         EXPECT_EQ(m.second_digest, 5u);
         EXPECT_EQ(m.third_digest, 6u);
       }},
      {"RB_POST", RNET_MSG_RB_POST, 32, 32,
       [=](uint8_t* b, size_t c) {
         return rnet_proto_encode_rb_post(b, c, M, S, 1, 7, 8, 9, 10, 5);
       },
       [](const RNetMessage& m) {
         EXPECT_EQ(m.epoch, 7u);
         EXPECT_EQ(m.target_tick, 8u);
         EXPECT_EQ(m.first_digest, 9u);
         EXPECT_EQ(m.second_digest, 10u);
         // The encoder was given 5 and sent 1.
         EXPECT_EQ(m.match, 1);
       }},
      {"RB_FRAME_COMMIT", RNET_MSG_RB_FRAME_COMMIT, 24, 24,
       [=](uint8_t* b, size_t c) {
         return rnet_proto_encode_rb_frame_commit(b, c, M, S, 1, 0x10002, 0x5A5A5A5Au);
       },
       [](const RNetMessage& m) {
         EXPECT_EQ(m.tick, 0x10002u);
         EXPECT_EQ(m.state_digest, 0x5A5A5A5Au);
       }},
      {"RB_RESOLVED", RNET_MSG_RB_RESOLVED, 20, 20,
       [=](uint8_t* b, size_t c) { return rnet_proto_encode_rb_resolved(b, c, M, S, 1, 0x30004); },
       [](const RNetMessage& m) { EXPECT_EQ(m.tick, 0x30004u); }},
      {"MODSET", RNET_MSG_MODSET, 18 + 9, 18 + 9,
       [=](uint8_t* b, size_t c) { return rnet_proto_encode_modset(b, c, M, S, 1, "mods=a,b%"); },
       [](const RNetMessage& m) {
         // The length leaves out the terminating zero, which isn't sent.
         EXPECT_EQ(m.text_length, 9);
         EXPECT_STREQ(m.modset_text, "mods=a,b%");
       }},
      {"MODSET_ACK", RNET_MSG_MODSET_ACK, 18 + 2, 18 + 2,
       [=](uint8_t* b, size_t c) { return rnet_proto_encode_modset_ack(b, c, M, S, 1, 3, "ok"); },
       [](const RNetMessage& m) {
         EXPECT_EQ(m.code, 3);
         EXPECT_EQ(m.text_length, 2);
         EXPECT_STREQ(m.modset_ack_text, "ok");
       }},
  };
}

TEST(RnetProto, EveryTypeRoundTripsAtItsLengthAndCapacity) {
  auto table = round_trips();
  // A new message type needs a row in the table and a higher count here.
  ASSERT_EQ(table.size(), 21u);
  for (const RoundTrip& row : table) {
    SCOPED_TRACE(row.name);
    uint8_t buf[RNET_DATAGRAM_MAX];
    // One byte below the smallest capacity has to fail, and exactly that capacity has to succeed.
    // Together the two calls pin the limit.
    EXPECT_EQ(row.encode(buf, (size_t)row.min_capacity - 1), -1);
    ASSERT_EQ(row.encode(buf, (size_t)row.min_capacity), row.length);
    ASSERT_EQ(row.encode(buf, sizeof buf), row.length);
    RNetMessage m;
    // Filled with a non-zero pattern so that a field the decoder leaves unwritten shows up. The
    // check that START gives wire slot 0, for one, would fail on a leftover 0x5A.
    std::memset(&m, 0x5A, sizeof m);
    ASSERT_EQ(rnet_proto_decode(buf, (size_t)row.length, kMagic, &m), 0);
    EXPECT_EQ(m.type, row.type);
    EXPECT_EQ(m.session_id, kSession);
    row.check(m);
    // Re-encoding the decoded record gives the same bytes.
    uint8_t again[RNET_DATAGRAM_MAX];
    ASSERT_EQ(rnet_test_reencode(m, kMagic, again, sizeof again), row.length);
    EXPECT_EQ(0, std::memcmp(buf, again, (size_t)row.length));
    // Another magic is refused.
    EXPECT_EQ(rnet_proto_decode(buf, (size_t)row.length, kMagic ^ 1, &m), -1);
  }
}

// FNV-1a can't miss a change confined to one byte: the xor gives a different state, and
// multiplying by an odd prime modulo 2^32 keeps different states different up to the end. A change
// in the trailer alters the stored hash instead.
TEST(RnetProto, EverySingleByteChangeIsRejected) {
  for (const RoundTrip& row : round_trips()) {
    SCOPED_TRACE(row.name);
    uint8_t buf[RNET_DATAGRAM_MAX];
    int n = row.encode(buf, sizeof buf);
    ASSERT_GT(n, 0);
    for (int i = 0; i < n; i++) {
      for (uint8_t mask : {0x01, 0x80, 0xFF}) {
        buf[i] ^= mask;
        RNetMessage m;
        EXPECT_EQ(rnet_proto_decode(buf, (size_t)n, kMagic, &m), -1) << "byte " << i;
        // The same xor again restores the byte, so just one byte is wrong at a time.
        buf[i] ^= mask;
      }
    }
  }
}

TEST(RnetProto, ShortUnknownAndPaddedDatagrams) {
  RNetMessage m;
  // 10 to 17 bytes fail even with a correct trailer.
  const Bytes ready_header = header(RNET_MSG_READY, 1, 0, 0, 0);
  for (size_t len = 10; len < 18; len++) {
    // Keeps the first 6 to 13 bytes of the header and seals them, so the total is len and the
    // length rule has to refuse it, not the checksum.
    Bytes d = sealed(Bytes(ready_header.begin(), ready_header.begin() + (long)(len - 4)));
    EXPECT_EQ(decode(d, &m), -1) << len;
  }
  EXPECT_EQ(rnet_proto_decode(nullptr, 18, kMagic, &m), -1);
  Bytes ready = sealed(header(RNET_MSG_READY, 1, 0, 0, 0));
  // The datagram itself is a valid READY, so the null output pointer is the one reason to fail.
  EXPECT_EQ(rnet_proto_decode(ready.data(), ready.size(), kMagic, nullptr), -1);
  // Types that do not exist, including 14 and 19 between valid ones.
  for (uint16_t type : {0, 14, 15, 19, 28, 0xFFFF}) {
    Bytes d = header(type, 1, 0, 0, 0);
    // With the trailer this makes 64 bytes, longer than the fixed part of every type in the table,
    // so a refusal can't be put down to a short datagram.
    d.resize(60, 0);
    EXPECT_EQ(decode(sealed(d), &m), -1) << type;
  }
  // A fixed-length type shorter than its length fails.
  Bytes commit = header(RNET_MSG_RB_FRAME_COMMIT, 1, 0, 0, 0);
  // 19 bytes and the trailer make 23, one less than the 24 of RB_FRAME_COMMIT.
  commit.resize(19, 0);
  EXPECT_EQ(decode(sealed(commit), &m), -1);
  // Bytes after the last field are covered by the checksum and ignored.
  Bytes hello = header(RNET_MSG_HELLO, 2, 3, 4, 0);
  // Makes a 44-byte datagram of a type that needs 18. The trailer is looked for at the end of the
  // datagram, not behind the last field.
  hello.resize(40, 0xEE);
  ASSERT_EQ(decode(sealed(hello), &m), 0);
  EXPECT_EQ(m.player_count, 3);
  EXPECT_EQ(m.input_delay, 4);
}

TEST(RnetProto, InputCountAndSampleLengthLimits) {
  // One sample more than an INPUT may carry, so the refused count of 22 is backed by real samples.
  std::vector<RNetInputSample> s(22, sample(7, 32, 0));
  uint8_t buf[RNET_DATAGRAM_MAX];
  RNetMessage m;
  EXPECT_EQ(rnet_proto_encode_input(buf, sizeof buf, kMagic, kSession, 1, 0, 0, s.data(), 0), -1);
  EXPECT_EQ(rnet_proto_encode_input(buf, sizeof buf, kMagic, kSession, 1, 0, 0, s.data(), 22), -1);
  EXPECT_EQ(rnet_proto_encode_input(buf, sizeof buf, kMagic, kSession, 1, 0, 0, nullptr, 1), -1);
  int n = rnet_proto_encode_input(buf, sizeof buf, kMagic, kSession, 1, 0, 0, s.data(), 21);
  // 22 fixed bytes and 21 samples of 6 + 32 bytes.
  ASSERT_EQ(n, 820);
  ASSERT_EQ(rnet_proto_decode(buf, 820, kMagic, &m), 0);
  EXPECT_EQ(m.sample_count, 21);
  EXPECT_EQ(m.samples[20].length, 32);
  // No room for the last sample's trailer.
  EXPECT_EQ(rnet_proto_encode_input(buf, 819, kMagic, kSession, 1, 0, 0, s.data(), 21), -1);
  // The smallest INPUT (one empty sample, 28 bytes) still asks for 32.
  RNetInputSample empty = sample(9, 0, 0);
  EXPECT_EQ(rnet_proto_encode_input(buf, 31, kMagic, kSession, 1, 0, 0, &empty, 1), -1);
  EXPECT_EQ(rnet_proto_encode_input(buf, 32, kMagic, kSession, 1, 0, 0, &empty, 1), 28);
  // Index 3 lies within the five samples sent below, so one overlong sample makes the encoder
  // refuse the whole datagram.
  s[3].length = 33;
  EXPECT_EQ(rnet_proto_encode_input(buf, sizeof buf, kMagic, kSession, 1, 0, 0, s.data(), 5), -1);

  // Decoder: counts 0 and 22, a 33-byte sample, a sample cut by the trailer.
  auto input = [](uint8_t count, std::vector<std::pair<uint32_t, uint16_t>> samples) {
    Bytes d = header(RNET_MSG_INPUT, 1, count, 0, 0);
    put32(d, 0);
    for (auto [tick, len] : samples) {
      put32(d, tick);
      d.push_back((uint8_t)len);
      d.push_back((uint8_t)(len >> 8));
      d.insert(d.end(), len, 0x11);
    }
    return sealed(d);
  };
  std::vector<std::pair<uint32_t, uint16_t>> many(22, {1, 0});
  EXPECT_EQ(decode(input(0, {{1, 0}}), &m), -1);
  // The 22 empty samples are all present and the datagram has only 154 bytes, so it is the count
  // that gets refused, not the size.
  EXPECT_EQ(decode(input(22, many), &m), -1);
  EXPECT_EQ(decode(input(1, {{1, 33}}), &m), -1);
  EXPECT_EQ(decode(input(1, {{1, 32}}), &m), 0);
  EXPECT_EQ(decode(input(2, {{1, 8}}), &m), -1);      // second sample missing
  // All 264 payload bytes are there. A decoder that looked at the low length byte alone would read
  // 8 and accept this, since it ignores bytes after the last field.
  EXPECT_EQ(decode(input(1, {{1, 0x0108}}), &m), -1);  // high length byte set
  Bytes cut = input(1, {{1, 8}});
  // The sample still announces 8 bytes but carries 7. Once it is sealed again the eighth would be
  // the first byte of the trailer, which the decoder must not take as payload.
  cut.erase(cut.end() - 5, cut.end());  // drop a payload byte and the old trailer
  EXPECT_EQ(decode(sealed(cut), &m), -1);
}

TEST(RnetProto, StateChunkLengthLimits) {
  std::vector<uint8_t> data(1121, 0x42);
  // One byte over the limit, so the refused call with 1121 has real data behind it. The 1300-byte
  // buffer rules out capacity as the reason.
  std::vector<uint8_t> buf(1300);
  RNetMessage m;
  int n = rnet_proto_encode_state_chunk(buf.data(), buf.size(), kMagic, kSession, 1, 1, 0,
                                        data.data(), 1120);
  // 30 bytes of header, fields and trailer, and 1120 of data.
  ASSERT_EQ(n, 1150);
  ASSERT_EQ(rnet_proto_decode(buf.data(), 1150, kMagic, &m), 0);
  EXPECT_EQ(m.data_length, 1120);
  EXPECT_EQ(rnet_proto_encode_state_chunk(buf.data(), buf.size(), kMagic, kSession, 1, 1, 0,
                                          data.data(), 1121),
            -1);
  EXPECT_EQ(rnet_proto_encode_state_chunk(buf.data(), buf.size(), kMagic, kSession, 1, 1, 0,
                                          data.data(), 0),
            -1);
  EXPECT_EQ(rnet_proto_encode_state_chunk(buf.data(), buf.size(), kMagic, kSession, 1, 1, 0,
                                          nullptr, 10),
            -1);
  // Announced length and carried bytes are set apart to let them contradict each other.
  auto chunk = [](uint16_t announced, size_t carried) {
    Bytes d = header(RNET_MSG_STATE_CHUNK, 1, 0, 0, 0);
    put32(d, 1);
    put32(d, 0);
    d.push_back((uint8_t)announced);
    d.push_back((uint8_t)(announced >> 8));
    d.push_back(0);
    d.push_back(0);
    d.insert(d.end(), carried, 0x42);
    return sealed(d);
  };
  EXPECT_EQ(decode(chunk(1121, 1121), &m), -1);
  // An empty chunk is refused even though bytes follow the length field.
  EXPECT_EQ(decode(chunk(0, 4), &m), -1);
  EXPECT_EQ(decode(chunk(10, 9), &m), -1);
  EXPECT_EQ(decode(chunk(10, 10), &m), 0);
}

TEST(RnetProto, SealRowLimits) {
  RNetSealRow rows[30];
  for (int i = 0; i < 30; i++) rows[i] = {(uint16_t)i, (int8_t)i, (int8_t)-i, 1, 0, 1};
  uint8_t buf[RNET_DATAGRAM_MAX];
  RNetMessage m;
  int n = rnet_proto_encode_rb_seal_rows(buf, sizeof buf, kMagic, kSession, 1, 0, 0, 0, 0, 0,
                                         rows, 24);
  // 34 fixed bytes and 24 rows of 7.
  ASSERT_EQ(n, 202);
  ASSERT_EQ(rnet_proto_decode(buf, 202, kMagic, &m), 0);
  EXPECT_EQ(m.row_count, 24);
  EXPECT_EQ(m.rows[23].buttons, 23);
  // A count above 24 is cut to 24.
  EXPECT_EQ(rnet_proto_encode_rb_seal_rows(buf, sizeof buf, kMagic, kSession, 1, 0, 0, 0, 0, 0,
                                           rows, 30),
            202);
  EXPECT_EQ(rnet_proto_encode_rb_seal_rows(buf, sizeof buf, kMagic, kSession, 1, 0, 0, 0, 0, 0,
                                           nullptr, 1),
            -1);
  // A null row pointer is accepted when the count is 0; the datagram then has no rows, just the
  // fixed 34 bytes.
  EXPECT_EQ(rnet_proto_encode_rb_seal_rows(buf, sizeof buf, kMagic, kSession, 1, 0, 0, 0, 0, 0,
                                           nullptr, 0),
            34);
  // The row count sits in the last two header bytes, followed by the four 32-bit fields and 7
  // bytes for a row carried.
  auto seal = [](uint16_t announced, int carried) {
    Bytes d = header(RNET_MSG_RB_SEAL_ROWS, 1, 0, (uint8_t)announced, (uint8_t)(announced >> 8));
    for (int i = 0; i < 4; i++) put32(d, 0);
    d.insert(d.end(), (size_t)carried * 7, 0x01);
    return sealed(d);
  };
  EXPECT_EQ(decode(seal(24, 23), &m), -1);
  EXPECT_EQ(decode(seal(24, 24), &m), 0);
  // The decoder refuses 25 rows, whereas the encoder cuts a larger count to 24 and succeeds.
  EXPECT_EQ(decode(seal(25, 25), &m), -1);
}

TEST(RnetProto, ModsetTextLimits) {
  std::string long_text(2000, 'x');
  // Replaces the uniform fill with a running alphabet, so that text cut or copied at the wrong
  // place differs from the expected prefix.
  for (int i = 0; i < 2000; i++) long_text[i] = (char)('a' + i % 26);
  std::vector<uint8_t> buf(1200);
  RNetMessage m;
  int n = rnet_proto_encode_modset(buf.data(), buf.size(), kMagic, kSession, 1, long_text.c_str());
  // The encoder cuts the 2000 characters to 1023 and reports success, so a caller can't tell from
  // the result that text was lost.
  ASSERT_EQ(n, 18 + 1023);
  ASSERT_EQ(rnet_proto_decode(buf.data(), (size_t)n, kMagic, &m), 0);
  // Building the string relies on the decoder having put a zero behind the 1023 characters.
  EXPECT_EQ(std::string(m.modset_text), long_text.substr(0, 1023));
  // Text is cut at the 1023 limit only. When the buffer is one byte too small the encoder fails
  // and doesn't shorten the text further.
  EXPECT_EQ(rnet_proto_encode_modset(buf.data(), (size_t)n - 1, kMagic, kSession, 1,
                                     long_text.c_str()),
            -1);
  // A null text sends length 0.
  ASSERT_EQ(rnet_proto_encode_modset(buf.data(), buf.size(), kMagic, kSession, 1, nullptr), 18);
  ASSERT_EQ(rnet_proto_decode(buf.data(), 18, kMagic, &m), 0);
  // The record still held 1023 characters from the decode above, so an empty string shows that old
  // text doesn't survive.
  EXPECT_STREQ(m.modset_text, "");

  std::string ack95(95, 'k'), ack96(96, 'q');
  n = rnet_proto_encode_modset_ack(buf.data(), buf.size(), kMagic, kSession, 1, 2, ack95.c_str());
  ASSERT_EQ(n, 18 + 95);
  ASSERT_EQ(rnet_proto_decode(buf.data(), (size_t)n, kMagic, &m), 0);
  EXPECT_EQ(std::string(m.modset_ack_text), ack95);
  // 96 characters are cut to 95, as with MODSET but at a lower limit.
  EXPECT_EQ(rnet_proto_encode_modset_ack(buf.data(), buf.size(), kMagic, kSession, 1, 2,
                                         ack96.c_str()),
            18 + 95);

  // The announced length goes into the last two header bytes, independent of how many characters
  // follow.
  auto text = [](uint16_t type, uint16_t announced, size_t carried) {
    Bytes d = header(type, 1, 0, (uint8_t)announced, (uint8_t)(announced >> 8));
    d.insert(d.end(), carried, 'z');
    return sealed(d);
  };
  EXPECT_EQ(decode(text(RNET_MSG_MODSET, 1023, 1023), &m), 0);
  // The decoder refuses a length over the limit and doesn't cut it, although all 1024 characters
  // are present.
  EXPECT_EQ(decode(text(RNET_MSG_MODSET, 1024, 1024), &m), -1);
  EXPECT_EQ(decode(text(RNET_MSG_MODSET, 50, 49), &m), -1);
  EXPECT_EQ(decode(text(RNET_MSG_MODSET_ACK, 95, 95), &m), 0);
  EXPECT_EQ(decode(text(RNET_MSG_MODSET_ACK, 96, 96), &m), -1);
}

}  // namespace
