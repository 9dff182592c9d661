// Re-encodes a decoded message with the library's encoders: the inverse of
// rnet_proto_decode, shared by the protocol tests and the fuzz target.
#ifndef VOR_TESTS_RNET_REENCODE_H
#define VOR_TESTS_RNET_REENCODE_H

#include "rnet/rnet.h"

// Picks the encoder by m.type and passes on its result, the datagram length or -1. The magic is a
// parameter because the caller has to choose it, while session id and wire slot come from the
// record. Nothing is checked here: limits on counts, lengths and capacity are left to the
// encoders. A type that the decoder learns to accept needs a case here too, or the round-trip test
// fails and the fuzz target aborts on the -1.
inline int rnet_test_reencode(const RNetMessage& m, uint32_t magic, uint8_t* buf, size_t cap) {
  const uint32_t sid = m.session_id;
  const uint8_t ws = m.wire_slot;
  switch (m.type) {
    case RNET_MSG_HELLO:
      return rnet_proto_encode_hello(buf, cap, magic, sid, ws, m.player_count, m.input_delay);
    case RNET_MSG_READY:
      return rnet_proto_encode_ready(buf, cap, magic, sid, ws);
    case RNET_MSG_START:
      // START has no wire slot to send; the decoder reports 0 for it.
      return rnet_proto_encode_start(buf, cap, magic, sid, m.start_tick);
    case RNET_MSG_INPUT:
      // The samples' valid flags don't matter here, since they aren't sent.
      return rnet_proto_encode_input(buf, cap, magic, sid, ws, m.resync_epoch, m.ack_tick,
                                     m.samples, m.sample_count);
    case RNET_MSG_DELAY_SYNC:
      // Like START, this type is sent without a wire slot.
      return rnet_proto_encode_delay_sync(buf, cap, magic, sid, m.new_delay, m.effective_tick);
    case RNET_MSG_INPUT_CONFIRM:
      return rnet_proto_encode_input_confirm(buf, cap, magic, sid, ws, m.resync_epoch, m.tick,
                                             m.input_hash);
    case RNET_MSG_BYE:
      return rnet_proto_encode_bye(buf, cap, magic, sid, ws);
    case RNET_MSG_STATE_BEGIN:
      return rnet_proto_encode_state_begin(buf, cap, magic, sid, ws, m.op, m.arg, m.transfer_id,
                                           m.blob_size, m.blob_checksum);
    case RNET_MSG_STATE_CHUNK:
      return rnet_proto_encode_state_chunk(buf, cap, magic, sid, ws, m.transfer_id, m.offset,
                                           m.data, m.data_length);
    case RNET_MSG_STATE_ACK:
      return rnet_proto_encode_state_ack(buf, cap, magic, sid, ws, m.transfer_id,
                                         m.contiguous_bytes);
    case RNET_MSG_STATE_PROBE:
      return rnet_proto_encode_state_probe(buf, cap, magic, sid, ws, m.op, m.arg, m.blob_size,
                                           m.blob_checksum);
    case RNET_MSG_STATE_PROBE_REPLY:
      // The encoder sends a non-zero have as 1, so a record holding 42 doesn't give its original
      // byte back. The match flag of RB_POST behaves the same way.
      return rnet_proto_encode_state_probe_reply(buf, cap, magic, sid, ws, m.op, m.arg, m.have,
                                                 m.blob_size, m.blob_checksum);
    case RNET_MSG_SIO_MULTI_XFER:
      return rnet_proto_encode_sio_multi_xfer(buf, cap, magic, sid, ws, m.sio_u8, m.sio_u32,
                                              m.sio_u16_a, m.sio_u16_b);
    case RNET_MSG_RB_SYNC:
      return rnet_proto_encode_rb_sync(buf, cap, magic, sid, ws, m.epoch, m.mismatch_tick,
                                       m.third_tick, m.fourth_tick, m.slot, m.kind, m.flags);
    case RNET_MSG_RB_SEAL_ROWS:
      // A row_count above 24 would be cut, not refused; the decoder doesn't accept such a count.
      return rnet_proto_encode_rb_seal_rows(buf, cap, magic, sid, ws, m.epoch, m.seal_base_tick,
                                            m.target_tick, m.slot, m.first_row_index, m.rows,
                                            m.row_count);
    case RNET_MSG_RB_BASELINE:
      return rnet_proto_encode_rb_baseline(buf, cap, magic, sid, ws, m.epoch, m.load_tick,
                                           m.baseline_digest, m.ready_flag, m.second_digest,
                                           m.third_digest);
    case RNET_MSG_RB_POST:
      return rnet_proto_encode_rb_post(buf, cap, magic, sid, ws, m.epoch, m.target_tick,
                                       m.first_digest, m.second_digest, m.match);
    case RNET_MSG_RB_FRAME_COMMIT:
      return rnet_proto_encode_rb_frame_commit(buf, cap, magic, sid, ws, m.tick, m.state_digest);
    case RNET_MSG_RB_RESOLVED:
      return rnet_proto_encode_rb_resolved(buf, cap, magic, sid, ws, m.tick);
    case RNET_MSG_MODSET:
      // The text goes in as a C string and text_length is not used. A record whose text has a zero
      // inside therefore comes out shorter than the datagram it was read from. MODSET_ACK shares
      // this.
      return rnet_proto_encode_modset(buf, cap, magic, sid, ws, m.modset_text);
    case RNET_MSG_MODSET_ACK:
      return rnet_proto_encode_modset_ack(buf, cap, magic, sid, ws, m.code, m.modset_ack_text);
    default:
      // The same value as an encoder's refusal, so callers can't tell an unknown type from a
      // buffer that is too small.
      return -1;
  }
}

#endif
