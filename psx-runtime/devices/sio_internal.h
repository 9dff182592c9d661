/* sio_internal.h - how the SIO0 port, the pad model, the card protocol, the
 * card store and the hand-off/diagnostics module talk to each other.  Not
 * part of the devices' public interface (see sio.h).  C++ only.
 */
#ifndef PSX_DEVICES_SIO_INTERNAL_H
#define PSX_DEVICES_SIO_INTERNAL_H

#include <cstdint>
#include <cstring>

#include "psx-runtime/devices/sio.h"

// A device's answer to one byte: the RX byte, and whether it acknowledges
// (expects another byte).
struct SioReply {
  uint8_t rx;
  bool ack;
};

// ---- Snapshot fields ------------------------------------------------------
// One emitter for writing, reading and measuring, so that the three can never
// disagree on the layout: with `out` set it writes, with `in` set it reads,
// with neither it only counts.
struct SioSnap {
  uint8_t *out = nullptr;
  const uint8_t *in = nullptr;
  uint32_t pos = 0;

  void bytes(void *v, uint32_t n) {
    if (out) std::memcpy(out + pos, v, n);
    if (in) std::memcpy(v, in + pos, n);
    pos += n;
  }
  void u8(uint8_t &v) { bytes(&v, 1); }
  void u16(uint16_t &v) {
    uint8_t b[2] = {(uint8_t)v, (uint8_t)(v >> 8)};
    bytes(b, 2);
    v = (uint16_t)(b[0] | b[1] << 8);
  }
  void u32(uint32_t &v) {
    uint8_t b[4] = {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)};
    bytes(b, 4);
    v = b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
  }
  void i32(int32_t &v) {
    uint32_t u = (uint32_t)v;
    u32(u);
    v = (int32_t)u;
  }
  void i16(int16_t &v) {
    uint16_t u = (uint16_t)v;
    u16(u);
    v = (int16_t)u;
  }
};

// ---- Card machine (card_protocol.cpp) -------------------------------------

// The card's protocol state; the port keeps one live copy and one per slot.
struct SioCardRecord {
  int32_t state;
  uint8_t cmd;
  uint16_t sector;
  uint8_t sector_msb, sector_lsb;
  uint8_t data[MEMCARD_FRAME_BYTES];
  int32_t data_idx; // 0..128: the next buffer position (128 = frame done)
  uint8_t checksum;
  uint8_t flag;
};

enum : int32_t { kCardDataIdxMax = MEMCARD_FRAME_BYTES };

SioReply mc_process_byte(uint8_t b, int32_t selected_slot);
void mc_protocol_init();
int32_t mc_state();
void mc_set_state(int32_t state);
int32_t mc_slot();
void mc_set_slot(int32_t slot);
const SioCardRecord &mc_live();
int32_t mc_slot_state(int slot);
void mc_load_from_slot(int slot);
void mc_save_to_slot(int slot);
void mc_save_flag_to_slot(int slot);
void mc_deselect_reset();
void mc_port_reset();
void mc_snap(SioSnap &s);
// Whether the three frame-data indices of a section at `data` are in range.
bool mc_snap_indices_ok(const uint8_t *section);

// ---- Pads (pad_controller.cpp) --------------------------------------------

SioReply pad_process_byte(uint8_t b, int32_t selected_slot);
void pad_module_init();
void pad_exchange_clear();
int32_t pad_exchange_state();
// Controller part of the snapshot (offsets 10..37), selected_slot included.
void pad_snap_controller(SioSnap &s, int32_t &selected_slot);
void pad_snap_after_read(int32_t selected_slot);
// Rumble part (offsets 541..556), and its defaults for the older layout.
void pad_snap_rumble(SioSnap &s);
void pad_snap_rumble_defaults();

// ---- Port (sio_port.cpp) --------------------------------------------------

uint32_t sio_port_trace_seq();
int32_t sio_port_active_device();
uint16_t sio_port_ctrl();
void sio_port_release_controller(); // canonical netplay start of the pads

// ---- Hand-off hook and diagnostics (sio_handoff.cpp) ----------------------

void sio_handoff_arm();
bool sio_handoff_armed();
void sio_handoff_note_tx(uint8_t b);
void card_handoff_push_locked(uint8_t kind, uint8_t value);
bool txn_is_open();
void txn_open(int32_t slot);
void txn_note_byte(uint8_t tx, uint8_t rx, bool acked_81);
// Ends the open transaction record with a reason (1..6); see sio.h.
void txn_close(uint8_t reason);
void sio_diag_reset();
// End of the card activity window (guest cycle); moved only forward.
uint64_t sio_card_defer_window_end();
void sio_card_defer_window_extend(uint64_t until);
void sio_trace_push(const SioTraceRecord &r);
void sio_irq_push(SioIrqRecord r);
void card_read_summary_push(const SioCardRecord &c, int32_t slot);

// Per-card counters the port and the protocol feed.
struct SioCardCounters {
  uint64_t probe, ack, cmd, read, read_done, abort;
  uint32_t last_caller;
  int32_t abort_state;
  uint16_t abort_ctrl;
  int32_t max_state;
};
SioCardCounters &sio_card_counters();

#endif
