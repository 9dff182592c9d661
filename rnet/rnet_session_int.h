// The session record shared by the session's modules: lifecycle, handshake
// and input exchange (rnet_session.cpp), state transfer and probe
// (rnet_session_state.cpp), rollback and side-channel queues
// (rnet_session_ctl.cpp). Not part of the public interface.
#ifndef VOR_RNET_SESSION_INT_H
#define VOR_RNET_SESSION_INT_H

#include <cstdint>

#include "rnet/rnet.h"

namespace rnet_session_detail {

constexpr uint32_t kChunkBitmapBytes = 937;  // 7490 chunks of 1120 bytes cover 8 MiB

// A bounded first-in, first-out queue of fixed capacity.
template <typename T, int N>
struct Fifo {
  T items[N];
  int head = 0;
  int count = 0;
  bool full() const { return count == N; }
  void push(const T& v) {  // caller makes room first
    items[(head + count) % N] = v;
    count++;
  }
  bool pop(T* out) {
    if (count == 0) return false;
    if (out) *out = items[head];
    head = (head + 1) % N;
    count--;
    return true;
  }
  T& at(int i) { return items[(head + i) % N]; }
  // Removes the i-th oldest entry, keeping the order of the others.
  void remove_at(int i) {
    for (int k = i; k + 1 < count; k++) at(k) = at(k + 1);
    count--;
  }
};

struct RbSyncEntry {
  uint32_t epoch, mismatch_tick, third_tick, fourth_tick;
  uint8_t slot, kind, flags;
};
struct SealRowsEntry {
  uint32_t epoch, seal_base_tick, target_tick, first_row_index;
  uint8_t slot;
  uint16_t row_count;
  RNetSealRow rows[RNET_SEAL_ROWS_MAX];
};
struct BaselineEntry {
  uint32_t v[6];
};
struct PostEntry {
  uint32_t epoch, target_tick, first_digest, second_digest;
  uint8_t match;
};
struct FrameCommitEntry {
  uint32_t tick, digest;
};
struct SioEntry {
  uint8_t v8;
  uint32_t v32;
  uint16_t v16a, v16b;
};

struct LocalConfirm {
  uint32_t tick;
  uint32_t hash;
  uint8_t valid;
  uint64_t sent_ms;  // 0: never sent
};
struct PeerConfirm {
  uint32_t tick;
  uint32_t hash;
  uint8_t valid;
};
struct Arrival {
  uint32_t tick;
  uint64_t ms;  // 0: none recorded
};

struct Transfer {
  bool active, sending, complete, busy;
  uint8_t op, arg;
  uint32_t id, counter, last_completed_id;
  // Kept across transfers: what a late chunk of the last transfer this side
  // received completely is answered with, and the ICE pacing that the last
  // transfers sustained.
  bool last_completed_received;
  int last_completed_slot;
  uint32_t last_completed_size;
  uint64_t last_completed_ack_ms;
  uint32_t ice_window_mem, ice_burst_mem;
  uint32_t size, checksum;
  uint32_t contiguous;  // receiver
  uint32_t acked;       // sender
  uint32_t cursor;
  int remote_slot;  // wire slot of the other side of the active transfer
  uint8_t* buffer;
  uint8_t bitmap[kChunkBitmapBytes];
  uint64_t start_ms, last_begin_ms, last_progress_ms;
  uint64_t last_line_ms;
  uint32_t last_line_acked;
  bool line_printed;
  uint32_t window, burst, timeout_ms;
};

struct Probe {
  bool active, probing, reply_received, awaiting_answer;
  uint32_t have;
  uint8_t op, arg;
  uint32_t size, checksum;
  uint64_t last_send_ms;
  int remote_slot;
};

}  // namespace rnet_session_detail

struct RNetSession {
  RNetSessionConfig cfg;
  RNetSessionCallbacks cb;
  RNetTransport transport;
  RNetIceAgent* ice;  // only for a session started over ICE
  uint64_t ice_start_ms, ice_connected_ms;  // session clock; 0: unset

  bool observer, starter;
  uint8_t wire;        // effective wire slot
  uint32_t slot_mask;  // occupied slots

  int phase;  // 0 waiting for the ICE link, 1 hello, 2 peer seen, 3 running
  RNetInputRing local_ring;
  RNetInputRing rings[RNET_MAX_SLOTS];
  uint8_t ready[RNET_MAX_SLOTS];
  // Slots whose handshake or input messages arrived from the sender the
  // transport vouches for (the bound peer, or a hub member at its slot).
  uint32_t bound_slots;
  uint64_t last_hello_ms, last_ready_ms, last_delay_sync_ms, last_start_ms;
  bool start_sent;
  bool host_hello_seen;  // a guest starts only once it knows the host's delay

  uint8_t delay;
  bool delay_pending;
  uint8_t pending_delay;
  uint32_t pending_tick;

  uint32_t sim_tick;
  uint32_t peer_ack_tick;
  rnet_session_detail::LocalConfirm lconf[RNET_RING_SIZE];
  rnet_session_detail::PeerConfirm pconf[RNET_RING_SIZE][RNET_MAX_SLOTS];
  rnet_session_detail::Arrival arrival[RNET_MAX_SLOTS][RNET_RING_SIZE];
  bool desync;
  uint32_t desync_tick, desync_local, desync_peer;

  bool bundle_sent;
  uint64_t bundle_ms;
  uint32_t bundle_top;
  uint32_t bundles_sent;
  uint16_t epoch;
  bool suppress;

  uint32_t stall_reason, consecutive_stalls, admitted, stall_episodes;
  uint64_t stall_start_ms;
  uint32_t current_stall_ms, longest_stall_ms;

  uint64_t last_valid_ms;  // 0: nothing yet
  uint64_t created_ms;
  bool bye_received;
  uint32_t valid_datagrams;
  int rb_peer_slot;

  rnet_session_detail::Transfer xfer;
  rnet_session_detail::Probe probe;

  rnet_session_detail::Fifo<rnet_session_detail::RbSyncEntry, 8> q_sync;
  rnet_session_detail::Fifo<rnet_session_detail::SealRowsEntry, 8> q_seal;
  rnet_session_detail::Fifo<rnet_session_detail::BaselineEntry, 8> q_baseline;
  rnet_session_detail::Fifo<rnet_session_detail::PostEntry, 8> q_post;
  rnet_session_detail::Fifo<rnet_session_detail::FrameCommitEntry, 64> q_commit;
  rnet_session_detail::Fifo<uint32_t, 8> q_resolved;
  rnet_session_detail::Fifo<rnet_session_detail::SioEntry, 32> q_sio;
  bool modset_present, modset_ack_present;
  uint8_t modset_ack_code;
  char modset_text[RNET_MODSET_TEXT_MAX + 1];
  char modset_ack_text[RNET_MODSET_ACK_TEXT_MAX + 1];
};

namespace rnet_session_detail {

// The session clock; never 0, so 0 can mean "unset" in time fields.
uint64_t now(const RNetSession* s);
// Encodes nothing itself: hands a whole datagram to the transport.
void send_raw(RNetSession* s, const void* data, int length);
void send_input_bundle(RNetSession* s, bool even_while_busy = false);
void hard_resync(RNetSession* s);
// A slot whose messages are vouched for by the transport (see bound_slots).
bool slot_bound(const RNetSession* s, int slot);

// Sessions over ICE (rnet_session_ice.cpp): the agent's part of every pump
// round (relay fallback, signals, the end of phase 0), its figures in the
// statistics, and its release.
void ice_pump(RNetSession* s);
void ice_fill_stats(const RNetSession* s, RNetSessionStats* st);
void ice_destroy(RNetSession* s);
void enter_hello(RNetSession* s);

// State transfer and probe (rnet_session_state.cpp).
void state_free(RNetSession* s);
bool state_pending(const RNetSession* s);
void state_drive_sender(RNetSession* s);
void state_drive_probe(RNetSession* s);
void state_handle(RNetSession* s, const RNetMessage& m);

// Rollback and side-channel messages (rnet_session_ctl.cpp).
void ctl_handle(RNetSession* s, const RNetMessage& m);

}  // namespace rnet_session_detail

// For tests: the session's transport (the bound socket, the learned peer).
RNetTransport* rnet_session_transport_for_test(RNetSession* session);

#endif
