// SIO0 port: the serial interface at 0x1F801040 through which the guest
// talks, one byte at a time, to the two controllers and the two memory cards.
// The memory bus calls sio_read/sio_write/sio_tick, the device scheduler
// sio_cycles_to_irq/sio_advance; each shifted byte goes to the pad model or
// the card protocol, and acknowledges raise interrupt line 7.
//
// [SECTION] State and constants
// [SECTION] Byte routing
// [SECTION] Shift, acknowledge and pacing
// [SECTION] Registers
// [SECTION] Scheduler interface and hooks
// [SECTION] Snapshot
// [SECTION] Diagnostics
#include <climits>
#include <cstdlib>
#include <cstring>

#include "psx-runtime/core/guest_time.h"
#include "psx-runtime/core/memory_internal.h"
#include "psx-runtime/core/psx_runtime.h"
#include "psx-runtime/core/scheduler.h"
#include "psx-runtime/devices/sio_internal.h"

// ---- [SECTION] State and constants ------------------------------------------

namespace {

// Register offsets inside the window (address & 0x1F).
enum : uint32_t { kRegData = 0x0, kRegStat = 0x4, kRegMode = 0x8, kRegCtrl = 0xA, kRegBaud = 0xE };

// STAT bits.
constexpr uint16_t kStatTxReady = 0x0001, kStatRxFull = 0x0002, kStatTxDone = 0x0004, kStatAck = 0x0080,
                   kStatIrq = 0x0200, kStatReset = 0x0005;
// CTRL bits.
constexpr uint16_t kCtrlTxEnable = 0x0001, kCtrlSelect = 0x0002, kCtrlAck = 0x0010, kCtrlReset = 0x0040,
                   kCtrlAckIrq = 0x1000, kCtrlPort2 = 0x2000;

constexpr int32_t kRetryCycles = 16;             // held-back card interrupt, and one kept across deselect
constexpr uint64_t kCardWindowCycles = 1128960;  // two 60 Hz frames after a card interrupt
// Both counted STAT reads still return the ACK bit: read_stat copies STAT before it counts down
// from 2, so the second read clears the bit only for the third.
constexpr int32_t kAckVisibleReads = 2;
constexpr uint32_t kDebugPollAccesses = 1024;
constexpr uint32_t kNoEvent = 0xFFFFFFFFu;
// Only stored in pend.delay for the interrupt records and the snapshot. The real wait before an
// acknowledge is ack_remaining.
constexpr uint8_t kPendingDelay = 170;

enum : int32_t { kDevNone = 0, kDevPad = 1, kDevCard = 2 };
enum : int32_t { kOwnerNone = 0, kOwnerCard = 1, kOwnerPad = 2, kOwnerOther = 3 };

// Event-ring kinds of the diagnostics subsystem.
constexpr uint16_t kEventAckScheduled = 9, kEventIrqRaised = 10;
constexpr uint8_t kEventTagSio = 28;

// Describes the last byte that went through note_pending. fire_ack also reads source, so a card
// acknowledge is still treated as one after deselect has cleared active_device.
struct PendingIrq {
  uint8_t source; // 1 card, 2 controller or other
  uint8_t slot;
  uint8_t delay;
  uint8_t card_state;
  uint32_t seq;
};

struct PortCounters {
  uint32_t tx_writes, tx_gated;
  uint16_t last_ctrl_on_tx;
  uint64_t buffered_writes, dropped_busy, advance_calls, advance_with_work, promotions, promotions_card,
      pad_bytes_in_card_data, ack_fires, shift_completions;
};

// All port state that sio_init clears with one memset, so members must stay plain data. A new
// field that affects the guest also has to be added to snap_fields.
struct SioPortState {
  uint8_t tx_data, rx_data;
  uint16_t stat, mode, ctrl, baud;
  // A kDev value, set when a byte has finished shifting and is routed. bus_owner is a separate
  // guess made earlier, at the write of the first byte after selection.
  int32_t active_device;
  int32_t selected_slot;
  int32_t bus_owner, bus_byte_index;
  uint32_t trace_seq;
  // Gates sio_advance and the shift and acknowledge deadlines in sio_cycles_to_irq. Code that
  // starts a shift or an acknowledge must set it, or the scheduler neither reports nor advances
  // that event.
  int32_t timing_active;
  int32_t shift_active;
  uint8_t shift_byte;
  int32_t shift_remaining;
  int32_t shift_ack_irq_en;
  // One-byte queue behind the shift register. complete_shift moves the byte into the register,
  // together with the interrupt enable sampled when it was written.
  int32_t tx_buffered;
  uint8_t tx_buffer;
  int32_t tx_buffer_ack_irq_en;
  int32_t pending_ack, ack_remaining, pending_ack_irq_en;
  int32_t ack_visible_reads;
  // Nonzero only after a snapshot that carried them was restored; init and port reset clear both.
  // Ordinary acknowledges use pending_ack and ack_remaining instead.
  int32_t irq_pending, irq_countdown;
  PendingIrq pend;
  uint16_t last_stat_read;
  uint32_t access_count;
  PortCounters count;
  SioCardArmAudit audit;
  int32_t audit_countdown_after;
};

SioPortState s_sio;
SioOutsideHooks s_outside;
int s_sync_rx = -1; // PSX_SIO_PAD_SYNC_RX, read once

// The value -1 means not read yet, so the environment is consulted once until sio_switches_reset
// puts -1 back. An unset variable, or one not starting with 1, gives 0.
bool sync_rx_mode() {
  if (s_sync_rx < 0) {
    const char *v = std::getenv("PSX_SIO_PAD_SYNC_RX");
    s_sync_rx = v && v[0] == '1';
  }
  return s_sync_rx == 1;
}

void event_record(uint16_t kind, uint32_t value) {
  if (s_outside.event_ring_record_aux) s_outside.event_ring_record_aux(kind, kEventTagSio, value);
}

// A guest spinning on STAT still lets the debug server run once per 1024 register accesses. The
// counter may wrap, because 2^32 is a multiple of 1024.
void note_access() {
  if (++s_sio.access_count % kDebugPollAccesses == 0 && s_outside.debug_server_poll) s_outside.debug_server_poll();
}

uint8_t guest_7514() { return psx_read_byte(0x00007514u); }

// ---- [SECTION] Byte routing -------------------------------------------------

// Reason a transaction ends, by the card state before the byte that ended it.
uint8_t close_reason_for(int32_t state_before) {
  if (state_before == 1) return 5;
  if (state_before == 12 || state_before == 18 || state_before == 22) return 1;
  return 6;
}

// Callers pass the state before they clear it, because afterwards mc_state() would no longer show
// how far the command had come.
void card_abort(int32_t state) {
  SioCardCounters &n = sio_card_counters();
  n.abort++;
  n.abort_state = state;
  n.abort_ctrl = s_sio.ctrl;
}

// The byte b reached the device: route it, set RX and STAT, record it.
SioReply sio_process_byte(uint8_t b) {
  // Both are taken before routing, which can change the device and zero the card state; the trace
  // record at the end needs the values from before the byte.
  const int32_t dev_before = s_sio.active_device;
  const int32_t state_before = mc_state();
  bool to_card = false;
  bool handled = false; // a device's handler answered (else RX 0xFF, no acknowledge)
  SioReply r = {0xFF, false};

  if (s_sio.active_device == kDevCard) {
    // In the middle of a command every byte belongs to the card, even 0x01 or 0x81, since those
    // values can occur as data.
    if (mc_state() != 0) {
      to_card = true;
    } else if (b == 0x81) {
      if (!txn_is_open()) txn_open(mc_slot());
      to_card = true; // a new command within the same selection
    } else {
      // The card is idle and the byte starts no card command, so the card lets go of the bus. 0x01
      // hands over to the controller; any other value is left unanswered with RX 0xFF.
      s_sio.active_device = kDevNone;
      s_sio.selected_slot = (s_sio.ctrl & kCtrlPort2) ? 1 : 0;
      if (b == 0x01) {
        s_sio.active_device = kDevPad;
        r = pad_process_byte(b, s_sio.selected_slot);
        handled = true;
      }
    }
  } else if (s_sio.active_device == kDevPad) {
    r = pad_process_byte(b, s_sio.selected_slot);
    handled = true;
  } else {
    s_sio.selected_slot = (s_sio.ctrl & kCtrlPort2) ? 1 : 0;
    if (b == 0x81) {
      // Makes this slot's saved progress the live state first, so the test below sees a command
      // left unfinished on this slot.
      mc_load_from_slot(s_sio.selected_slot);
      if (mc_state() != 0) {
        // A command interrupted earlier in this selection is abandoned.
        card_abort(mc_state());
        txn_close(2);
        // The state must be 0 before the 0x81 is passed on, so that it starts a new command and is
        // not taken as the next byte of the abandoned one.
        mc_set_state(0);
      }
      s_sio.active_device = kDevCard;
      mc_set_slot(s_sio.selected_slot);
      SioCardCounters &n = sio_card_counters();
      n.probe++;
      n.last_caller = g_debug_current_func_addr;
      if (!txn_is_open()) txn_open(s_sio.selected_slot);
      to_card = true;
    } else if (b == 0x01) {
      if (mc_state() != 0) {
        mc_save_to_slot(mc_slot()); // resumed by a later byte to this slot
        mc_set_state(0);
      }
      s_sio.active_device = kDevPad;
      r = pad_process_byte(b, s_sio.selected_slot);
      handled = true;
    } else {
      // A byte that is neither 0x81 nor 0x01 can only continue a command parked when the
      // controller was addressed. With nothing to resume it goes unanswered.
      mc_load_from_slot(s_sio.selected_slot);
      if (mc_state() != 0 && s_sio.selected_slot == mc_slot()) {
        s_sio.active_device = kDevCard;
        if (!txn_is_open()) txn_open(s_sio.selected_slot);
        to_card = true; // the saved command resumes
      } else {
        if (mc_state() != 0) txn_close(4);
        mc_set_state(0);
      }
    }
  }

  // Taken again after routing, which may have dropped an old command. If state 5 was abandoned for
  // a new 0x81, state_before is 5 but card_before is 0, so the byte counts as a command start and
  // does not close the new record.
  const int32_t card_before = mc_state();
  if (to_card) {
    r = mc_process_byte(b, s_sio.selected_slot);
    handled = true;
    if (txn_is_open()) {
      txn_note_byte(b, r.rx, b == 0x81 && r.ack && card_before == 0);
      if (card_before != 0 && mc_state() == 0) txn_close(close_reason_for(card_before));
    }
  }

  s_sio.rx_data = r.rx;
  // An unanswered byte puts 0xFF in rx_data but does not set the RX-full bit itself; only the two
  // transmit bits are added.
  s_sio.stat |= handled ? (uint16_t)(kStatTxReady | kStatRxFull | kStatTxDone) : kStatReset;
  if (r.ack) s_sio.stat |= kStatAck;

  SioTraceRecord t{};
  t.seq = s_sio.trace_seq;
  t.tx = b;
  t.rx = r.rx;
  t.card_state_before = (uint8_t)state_before;
  t.card_state_after = (uint8_t)mc_state();
  t.device_before = (uint8_t)dev_before;
  t.device_after = (uint8_t)s_sio.active_device;
  t.ctrl = s_sio.ctrl;
  t.func = g_debug_current_func_addr;
  // Marks a command that was in progress before this byte and was dropped by routing, as opposed
  // to one the card finished itself.
  t.abort_flag = state_before != 0 && mc_state() == 0 && !to_card;
  // Clamped to fit the one-byte field: 300 is stored as 255, and a negative value as 0.
  t.irq_countdown = (uint8_t)(s_sio.irq_countdown > 255 ? 255 : s_sio.irq_countdown < 0 ? 0 : s_sio.irq_countdown);
  t.in_exception = psx_get_in_exception();
  t.guest_7514 = guest_7514();
  t.sr = memory_get_sr();
  t.slot_state[0] = (uint8_t)mc_slot_state(0);
  t.slot_state[1] = (uint8_t)mc_slot_state(1);
  sio_trace_push(t);
  // Incremented after the push, so note_pending and raise_line7 see the next number: the byte
  // traced as 7 leads to an interrupt recorded with 8.
  s_sio.trace_seq++;
  return r;
}

// ---- [SECTION] Shift, acknowledge and pacing --------------------------------

bool card_is_device() { return s_sio.active_device == kDevCard; }

void note_pending(uint8_t source) {
  s_sio.pend.source = source;
  s_sio.pend.slot = (uint8_t)s_sio.selected_slot;
  s_sio.pend.delay = kPendingDelay;
  s_sio.pend.card_state = (uint8_t)mc_state();
  s_sio.pend.seq = s_sio.trace_seq;
}

bool nothing_in_flight() { return !s_sio.shift_active && !s_sio.tx_buffered && !s_sio.pending_ack; }

void raise_line7(uint32_t detail, bool card) {
  SioIrqRecord rec{};
  rec.byte_seq = s_sio.trace_seq;
  rec.i_stat_before = i_stat;
  psx_irq_raise(7, detail);
  rec.i_stat_after = i_stat;
  rec.card_state = (uint32_t)mc_state();
  rec.device = s_sio.active_device;
  rec.ctrl = s_sio.ctrl;
  rec.func = g_debug_current_func_addr;
  rec.guest_7514 = guest_7514();
  rec.source = s_sio.pend.source;
  rec.slot = s_sio.pend.slot;
  rec.delay = s_sio.pend.delay;
  sio_irq_push(rec);
  event_record(kEventIrqRaised, card ? 1u : 2u);
}

// Step 5: the acknowledge of the last byte reaches the port.
void fire_ack() {
  // Counts attempts, not interrupts: a card acknowledge held back and retried passes here again
  // each time.
  s_sio.count.ack_fires++;
  s_sio.stat |= kStatAck;
  s_sio.ack_visible_reads = kAckVisibleReads;
  // The enable sampled when the byte was written is enough, and so is one set in CTRL since. Only
  // when both are off does the acknowledge stay a STAT level for polling guests.
  if (!s_sio.pending_ack_irq_en && !(s_sio.ctrl & kCtrlAckIrq)) {
    s_sio.pending_ack_irq_en = 0; // the level is visible, no interrupt
    return;
  }
  // The source test covers an acknowledge kept across deselect, when active_device is already
  // kDevNone.
  const bool card = s_sio.pend.source == 1 || card_is_device();
  if (card && (i_stat & 0x80u)) {
    // The guest has not taken the previous IRQ 7 yet: retry shortly.
    s_sio.pending_ack = 1;
    s_sio.ack_remaining = kRetryCycles;
    // Forced on so that the retry still interrupts if the guest clears the CTRL enable in the
    // meantime.
    s_sio.pending_ack_irq_en = 1;
    s_sio.timing_active = 1;
    card_handoff_push(8, 0);
    return;
  }
  s_sio.pending_ack_irq_en = 0;
  s_sio.stat |= kStatIrq;
  raise_line7(0, card);
  if (card) {
    card_handoff_push(5, 0);
    const uint64_t until = psx_get_cycle_count() + kCardWindowCycles;
    sio_card_defer_window_extend(until);
  }
  // A promoted byte may still be shifting while this acknowledge fires; pacing then has to go on.
  if (nothing_in_flight()) s_sio.timing_active = 0;
}

// Step 4: the byte in the shift register reached the device.
void complete_shift() {
  s_sio.count.shift_completions++;
  const uint8_t b = s_sio.shift_byte;
  const int32_t st = mc_state();
  if (b == 0x01 && card_is_device() && st >= 10 && st <= 12) s_sio.count.pad_bytes_in_card_data++;
  const SioReply r = sio_process_byte(b);
  // Cleared only after the byte was processed, and before the queued byte below can take over the
  // register.
  s_sio.shift_active = 0;
  note_pending(card_is_device() ? 1 : 2);
  // sio_process_byte has just set ACK for an answered byte. Taking it back here makes the guest
  // wait SIO_ACK_DELAY_CYCLES before it can see it.
  s_sio.stat &= (uint16_t)~kStatAck; // set again when the acknowledge fires
  if (r.ack) {
    s_sio.pending_ack = 1;
    s_sio.ack_remaining = SIO_ACK_DELAY_CYCLES;
    s_sio.pending_ack_irq_en = s_sio.shift_ack_irq_en;
    event_record(kEventAckScheduled, SIO_ACK_DELAY_CYCLES);
  }
  // The queued byte starts shifting at once, while the acknowledge of the previous byte may still
  // be counting down; sio_pace_walk runs both counters side by side.
  if (s_sio.tx_buffered) {
    s_sio.shift_active = 1;
    s_sio.shift_byte = s_sio.tx_buffer;
    s_sio.shift_remaining = SIO_BYTE_SHIFT_CYCLES;
    s_sio.shift_ack_irq_en = s_sio.tx_buffer_ack_irq_en;
    s_sio.tx_buffered = 0;
    s_sio.tx_buffer_ack_irq_en = 0;
    s_sio.bus_byte_index++;
    s_sio.count.promotions++;
    if (card_is_device()) s_sio.count.promotions_card++;
    s_sio.stat |= kStatRxFull | kStatTxDone;
  } else {
    s_sio.stat |= kStatTxReady | kStatRxFull | kStatTxDone;
    if (!s_sio.pending_ack) s_sio.timing_active = 0;
  }
}

// Step 7: at most one event per call, never carrying cycles past it.
void sio_pace_walk(uint32_t n) {
  // A countdown already at or below zero is served first and uses up the call, with none of n
  // applied to the other counter.
  if (s_sio.shift_active && s_sio.shift_remaining <= 0) {
    complete_shift();
    return;
  }
  if (s_sio.pending_ack && s_sio.ack_remaining <= 0) {
    s_sio.pending_ack = 0;
    fire_ack();
    return;
  }
  if (n == 0) return;
  // Widened to a signed 64-bit value, so a count above INT32_MAX stays positive and compares
  // correctly with the signed counters.
  const int64_t cycles = n;
  enum { kNone, kShift, kAck } event = kNone;
  int64_t step = cycles;
  // Finds the nearest event. With n = 1000, a shift at 300 and an acknowledge at 100, the step is
  // 100: the acknowledge fires, the shift is left at 200, and the other 900 cycles are dropped. On
  // a tie the shift goes first.
  if (s_sio.shift_active && s_sio.shift_remaining <= cycles) {
    event = kShift;
    step = s_sio.shift_remaining;
  }
  if (s_sio.pending_ack && s_sio.ack_remaining > 0 &&
      (event == kShift ? s_sio.ack_remaining < step : s_sio.ack_remaining <= step)) {
    event = kAck;
    step = s_sio.ack_remaining;
  }
  auto sub = [](int32_t &v, int64_t d) {
    const int64_t x = (int64_t)v - d;
    v = x < INT32_MIN ? INT32_MIN : (int32_t)x;
  };
  if (s_sio.shift_active) sub(s_sio.shift_remaining, step);
  if (s_sio.pending_ack) sub(s_sio.ack_remaining, step);
  if (event == kShift) {
    complete_shift();
  } else if (event == kAck) {
    // Cleared before the call because fire_ack may set it again for a retry and also tests it
    // through nothing_in_flight. Clearing it afterwards would lose the retry.
    s_sio.pending_ack = 0;
    fire_ack();
  }
}

// Drops the shifting byte, the queued byte and the acknowledge. STAT, timing_active and the bus
// owner are left alone, so each caller sets those as its case needs.
void cancel_in_flight() {
  s_sio.shift_active = 0;
  s_sio.shift_ack_irq_en = 0;
  s_sio.shift_remaining = 0;
  s_sio.tx_buffered = 0;
  s_sio.tx_buffer_ack_irq_en = 0;
  s_sio.pending_ack = 0;
  s_sio.pending_ack_irq_en = 0;
  s_sio.ack_remaining = 0;
}

// ---- [SECTION] Registers ----------------------------------------------------

void audit_sync(int cls, bool acked, bool irq, uint16_t stat_before) {
  // cls is the device before the byte was routed: 0 card, 1 controller, 2 none. It must stay in
  // that range, as it indexes the array unchecked.
  SioCardArmAuditClass &a = s_sio.audit.cls[cls];
  a.sync_answered++;
  if (acked && irq) a.ack_irq_scheduled++;
  if (!acked) a.no_ack++;
  if (acked && !irq) a.ack_irq_disabled++;
  a.last_ctrl = s_sio.ctrl;
  a.last_stat_before = stat_before;
  a.last_stat_after = s_sio.stat;
  a.last_countdown = s_sio.irq_countdown;
  s_sio.audit_countdown_after = s_sio.irq_countdown;
}

void write_tx(uint8_t b) {
  s_sio.tx_data = b;
  s_sio.count.tx_writes++;
  s_sio.count.last_ctrl_on_tx = s_sio.ctrl;
  // The hand-off code is told of the byte before the transmit-enable test, so it also sees bytes
  // that are then gated and never reach a device.
  if ((s_sio.ctrl & kCtrlSelect) && b == 0x81) sio_handoff_arm();
  sio_handoff_note_tx(b);
  if (!(s_sio.ctrl & kCtrlTxEnable)) {
    s_sio.count.tx_gated++;
    return;
  }

  if (sync_rx_mode() && s_sio.active_device != kDevCard &&
      (b == 0x01 || s_sio.active_device == kDevPad || s_sio.bus_owner == kOwnerPad)) {
    // Synchronous controller mode: the answer is there at the write itself.
    cancel_in_flight();
    s_sio.bus_owner = kOwnerPad;
    s_sio.bus_byte_index++;
    s_sio.timing_active = 0;
    const uint16_t stat_before = s_sio.stat;
    const int cls = s_sio.active_device == kDevCard ? 0 : s_sio.active_device == kDevPad ? 1 : 2;
    const SioReply r = sio_process_byte(b);
    const bool irq = r.ack && (s_sio.ctrl & kCtrlAckIrq);
    if (irq) {
      // RX full stays set, so the answer can be read immediately, while ACK is withdrawn until the
      // shorter synchronous delay has run out and fire_ack sets it.
      s_sio.stat &= (uint16_t)~(kStatTxReady | kStatTxDone | kStatAck);
      s_sio.pending_ack = 1;
      s_sio.ack_remaining = SIO_SYNC_ACK_DELAY_CYCLES;
      s_sio.pending_ack_irq_en = 1;
      note_pending(2);
      s_sio.timing_active = 1;
      event_record(kEventAckScheduled, SIO_SYNC_ACK_DELAY_CYCLES);
    } else {
      s_sio.stat |= kStatReset;
    }
    audit_sync(cls, r.ack, irq, stat_before);
    return;
  }

  // Only the first byte after selection names the owner: 0x81 the card, 0x01 the controller,
  // anything else kOwnerOther.
  if (s_sio.bus_byte_index == 0)
    s_sio.bus_owner = b == 0x81 ? kOwnerCard : b == 0x01 ? kOwnerPad : kOwnerOther;
  s_sio.bus_byte_index++;
  // Sampled now and carried with the byte, so its acknowledge still interrupts if CTRL changes
  // before the shift ends.
  const int32_t irq_en = (s_sio.ctrl & kCtrlAckIrq) ? 1 : 0;
  if (s_sio.shift_active) {
    // The port holds two bytes at most, one shifting and one queued. A third is discarded and only
    // counted.
    if (s_sio.tx_buffered) {
      s_sio.count.dropped_busy++;
    } else {
      s_sio.tx_buffered = 1;
      s_sio.tx_buffer = b;
      s_sio.tx_buffer_ack_irq_en = irq_en;
      s_sio.stat &= (uint16_t)~kStatTxDone;
      s_sio.count.buffered_writes++;
    }
    return;
  }
  s_sio.shift_active = 1;
  s_sio.shift_byte = b;
  s_sio.shift_remaining = SIO_BYTE_SHIFT_CYCLES;
  s_sio.shift_ack_irq_en = irq_en;
  s_sio.stat &= (uint16_t)~(kStatTxReady | kStatTxDone);
  s_sio.timing_active = 1;
}

void port_reset() {
  // Logged before mc_port_reset below, while the state and CTRL of the interrupted command can
  // still be read.
  if (mc_state() != 0) card_abort(mc_state());
  txn_close(3); // runs the hand-off check when it closed a record
  s_sio.stat = kStatReset;
  s_sio.mode = s_sio.ctrl = s_sio.baud = 0;
  pad_exchange_clear();
  mc_port_reset();
  s_sio.active_device = kDevNone;
  s_sio.irq_pending = s_sio.irq_countdown = 0;
  s_sio.ack_visible_reads = 0;
  cancel_in_flight();
  s_sio.bus_owner = s_sio.bus_byte_index = 0;
  s_sio.timing_active = 0;
}

void deselect() {
  int32_t keep_ack = 0; // cycles of a held-back card acknowledge to keep, 0 none
  const bool card = card_is_device();
  if (card) {
    // A shift that is already due is completed before the selection ends, so the card gets its
    // last byte and any acknowledge it gives is handled just below.
    if (s_sio.shift_active && s_sio.shift_remaining <= 0) complete_shift();
    if (s_sio.pending_ack) {
      // Delivers the card's outstanding acknowledge now, because cancel_in_flight below would lose
      // it. If IRQ 7 is still untaken, fire_ack sets pending_ack again with 16 cycles, and
      // keep_ack carries those past the cleanup.
      s_sio.pending_ack = 0;
      card_handoff_push(7, 0);
      fire_ack();
      if (s_sio.pending_ack) keep_ack = s_sio.ack_remaining > 0 ? s_sio.ack_remaining : kRetryCycles;
    }
    if (mc_state() != 0) txn_close(6);
    const int32_t slot = mc_slot();
    if (slot == 0 || slot == 1) mc_save_flag_to_slot(slot);
  }
  mc_deselect_reset();
  pad_exchange_clear();
  s_sio.active_device = kDevNone;
  cancel_in_flight();
  s_sio.bus_owner = s_sio.bus_byte_index = 0;
  s_sio.timing_active = 0;
  // Put back after cancel_in_flight. The source has to be 1, since active_device no longer tells
  // fire_ack that this belongs to a card and must wait for a free IRQ 7.
  if (keep_ack) {
    s_sio.pending_ack = 1;
    s_sio.ack_remaining = keep_ack;
    s_sio.pending_ack_irq_en = 1;
    s_sio.pend.source = 1;
    s_sio.timing_active = 1;
  }
  s_sio.stat |= kStatReset;
  gox_card_unstick_maybe();
}

void write_ctrl(uint16_t v) {
  // The old value is needed to find edges: going from 0x0003 to 0x0000 ends both transmit enable
  // and selection, while writing 0x0003 again triggers neither.
  const uint16_t old = s_sio.ctrl;
  s_sio.ctrl = v;
  if (v & kCtrlAck) {
    // This is how the guest takes an interrupt. The read counter goes to zero too, so it cannot
    // later clear the ACK bit of a newer byte.
    s_sio.stat &= (uint16_t)~(kStatAck | kStatIrq);
    s_sio.ack_visible_reads = 0;
  }
  if (v & kCtrlReset) port_reset(); // the written value still drives the tests below
  // A new selection restarts the byte count, so the next byte written names the bus owner again.
  if ((v & kCtrlSelect) && !(old & kCtrlSelect)) s_sio.bus_owner = s_sio.bus_byte_index = 0;
  if ((old & kCtrlTxEnable) && !(v & kCtrlTxEnable) && !nothing_in_flight()) {
    cancel_in_flight();
    if (!(v & kCtrlSelect)) s_sio.bus_owner = s_sio.bus_byte_index = 0;
    s_sio.timing_active = 0;
    s_sio.stat |= kStatReset;
  }
  // Comes last: a write that drops transmit enable as well has already cancelled what was in
  // flight, so deselect then finds no acknowledge to deliver.
  if ((old & kCtrlSelect) && !(v & kCtrlSelect)) deselect();
}

uint8_t read_rx() {
  s_sio.stat &= (uint16_t)~kStatRxFull;
  const int32_t st = mc_state();
  // States 10 to 12 count as card data here and in complete_shift. Reading such a byte arms the
  // card-data write check with the byte and its position in the frame.
  if (card_is_device() && st >= 10 && st <= 12)
    card_data_writes_arm(s_sio.rx_data, st, mc_live().data_idx, mc_slot());
  return s_sio.rx_data;
}

uint16_t read_stat() {
  const uint16_t v = s_sio.stat;
  // v was copied above, so the read that uses up the count still returns ACK set.
  if (s_sio.ack_visible_reads > 0 && --s_sio.ack_visible_reads == 0) s_sio.stat &= (uint16_t)~kStatAck;
  // Only changes are recorded, so a polling loop does not flood the ring with equal values.
  if (v != s_sio.last_stat_read) starvation_ring_record(0x510u, v);
  s_sio.last_stat_read = v;
  return v;
}

}  // namespace

// ---- [SECTION] Scheduler interface and hooks --------------------------------

extern "C" {

void sio_init(void) {
  // The outside hooks and the cached environment switch live outside s_sio and survive a new init.
  std::memset(&s_sio, 0, sizeof s_sio);
  s_sio.rx_data = 0xFF;
  s_sio.stat = kStatReset;
  s_sio.last_stat_read = kStatReset;
  pad_module_init();
  mc_protocol_init();
  sio_diag_reset();
}

uint16_t sio_read(uint32_t p) {
  note_access();
  // Zero cycles move no shift or acknowledge, but they do step a restored interrupt countdown and
  // run the card unstick pump. A read does this before and after the access, a write only after
  // it.
  sio_tick(0);
  uint16_t v = 0;
  switch (p & 0x1Fu) {
    case kRegData: v = read_rx(); break;
    case kRegStat: v = read_stat(); break;
    case kRegMode: v = s_sio.mode; break;
    case kRegCtrl: v = s_sio.ctrl; break;
    case kRegBaud: v = s_sio.baud; break;
    default: break; // 0x42, 0x46, 0x4C, 0x50..0x5E
  }
  sio_tick(0);
  return v;
}

void sio_write(uint32_t p, uint32_t value) {
  note_access();
  if (s_outside.debug_server_log_sio_write) s_outside.debug_server_log_sio_write(p);
  switch (p & 0x1Fu) {
    case kRegData: write_tx((uint8_t)value); break;
    case kRegMode: s_sio.mode = (uint16_t)value; break;
    case kRegCtrl: write_ctrl((uint16_t)value); break;
    case kRegBaud: s_sio.baud = (uint16_t)value; break;
    default: break;
  }
  sio_tick(0);
}

void sio_tick(uint32_t cycles) {
  if (cycles > 0) sio_pace_walk(cycles);
  // Falls by one for each call, whatever the cycle count, and raises the interrupt on the step
  // from 1 to 0.
  if (s_sio.irq_pending && s_sio.irq_countdown > 0 && --s_sio.irq_countdown == 0) {
    // The delayed interrupt of a restored snapshot.
    s_sio.stat |= kStatTxReady | kStatTxDone | kStatAck | kStatIrq;
    s_sio.irq_pending = 0;
    s_sio.ack_visible_reads = kAckVisibleReads;
    raise_line7(1, s_sio.pend.source == 1);
  }
  sio_gox_card_unstick_pump();
}

void sio_switches_reset(void) { s_sync_rx = -1; }

void sio_tick_quantum(void) { sio_tick(64); }

// Gives the distance to the next port event. A shift counts as well as an interrupt, because its
// end may schedule an acknowledge: with 300 left to shift and 100 to the acknowledge the result is
// 100. Without bit 7 in the mask the port reports no event.
uint32_t sio_cycles_to_irq(uint32_t mask) {
  if (!(mask & 0x80u)) return kNoEvent;
  uint32_t d = s_sio.irq_pending && s_sio.irq_countdown > 0 ? (uint32_t)s_sio.irq_countdown : kNoEvent;
  if (s_sio.timing_active) {
    if (s_sio.pending_ack && s_sio.ack_remaining > 0 && (uint32_t)s_sio.ack_remaining < d)
      d = (uint32_t)s_sio.ack_remaining;
    if (s_sio.shift_active && s_sio.shift_remaining > 0 && (uint32_t)s_sio.shift_remaining < d)
      d = (uint32_t)s_sio.shift_remaining;
  }
  return d;
}

// Moves only the paced shift and acknowledge; the restored interrupt countdown is left to
// sio_tick.
void sio_advance(uint32_t cycles) {
  if (cycles == 0) return;
  s_sio.count.advance_calls++;
  if (!s_sio.timing_active) return;
  s_sio.count.advance_with_work++;
  sio_pace_walk(cycles);
}

int32_t sio_get_seq(void) { return (int32_t)s_sio.trace_seq; }

// Also true while either slot holds a parked command, even if the live state is 0.
int sio_card_protocol_active(void) { return mc_state() != 0 || mc_slot_state(0) != 0 || mc_slot_state(1) != 0; }

int sio_should_defer_thread_switch(void) {
  // The time window, extended by fire_ack after a card interrupt, keeps the deferral going in the
  // gaps between card bytes, when no transaction may be open.
  return txn_is_open() || sio_card_protocol_active() || psx_get_cycle_count() < sio_card_defer_window_end();
}

void sio_set_outside_hooks(const SioOutsideHooks *hooks) {
  // The table is copied, so the caller's struct need not outlive the call. Null installs an empty
  // table, which turns the optional callbacks off.
  if (hooks)
    s_outside = *hooks;
  else
    s_outside = SioOutsideHooks{};
}

void sio_install_hooks(void) {
  MemoryBusHooks *bus = memory_bus_hooks();
  bus->sio_read = sio_read;
  bus->sio_write = sio_write;
  bus->sio_tick = sio_tick;
  bus->card_data_writes_check = card_data_writes_check;
  bus->card_data_watch_armed = card_data_writes_armed_flag();
  bus->sio_card_should_hold_imask_bit7 = sio_card_should_hold_imask_bit7;
  bus->sio_card_handoff_on_imask = sio_card_handoff_on_imask;
  PsxDeviceHooks *dev = psx_devices_hooks();
  dev->sio_advance = sio_advance;
  dev->sio_cycles_to_irq = sio_cycles_to_irq;
  dev->sio_get_seq = sio_get_seq;
  dev->sio_card_protocol_active = sio_card_protocol_active;
  psx_exec_hooks()->card_unstick_pump = sio_gox_card_unstick_pump;
}

}  // extern "C"

// ---- [SECTION] Snapshot -----------------------------------------------------

namespace {

// The first 10 bytes are the six registers: 1 + 1 + 4 × 2. The 58 bytes from 475 to 533 run from
// timing_active to ack_visible_reads; the eight pend bytes then reach 541, the end of the older
// layout.
constexpr uint32_t kSectionEnds[5] = {10, 38, 475, 533, SIO_SNAPSHOT_BYTES};

// Every field of the section in order; `old_layout` stops before the rumble
// state the older 541-byte layout lacks.
void snap_fields(SioSnap &s, bool old_layout) {
  // One walk serves counting, writing and reading, depending on whether SioSnap has an output, an
  // input or neither. The order of these calls is the format, so moving one breaks existing
  // snapshots.
  s.u8(s_sio.tx_data);
  s.u8(s_sio.rx_data);
  s.u16(s_sio.stat);
  s.u16(s_sio.mode);
  s.u16(s_sio.ctrl);
  s.u16(s_sio.baud);
  pad_snap_controller(s, s_sio.selected_slot);
  mc_snap(s);
  s.i32(s_sio.active_device);
  s.i32(s_sio.timing_active);
  s.i32(s_sio.shift_active);
  s.u8(s_sio.shift_byte);
  s.i32(s_sio.shift_remaining);
  s.i32(s_sio.tx_buffered);
  s.u8(s_sio.tx_buffer);
  s.i32(s_sio.shift_ack_irq_en);
  s.i32(s_sio.tx_buffer_ack_irq_en);
  s.i32(s_sio.pending_ack);
  s.i32(s_sio.ack_remaining);
  s.i32(s_sio.pending_ack_irq_en);
  s.i32(s_sio.bus_owner);
  s.i32(s_sio.bus_byte_index);
  s.i32(s_sio.irq_pending);
  s.i32(s_sio.irq_countdown);
  s.i32(s_sio.ack_visible_reads);
  s.u8(s_sio.pend.source);
  s.u8(s_sio.pend.slot);
  s.u8(s_sio.pend.delay);
  s.u8(s_sio.pend.card_state);
  s.u32(s_sio.pend.seq);
  if (!old_layout) pad_snap_rumble(s);
}

}  // namespace

extern "C" {

uint32_t sio_snapshot_bytes(void) {
  SioSnap s;
  snap_fields(s, false);
  return s.pos;
}

void sio_snapshot_write(uint8_t *out) {
  SioSnap s;
  s.out = out;
  snap_fields(s, false);
}

int sio_snapshot_read(const uint8_t *data, uint32_t size) {
  // Size and card indices are checked before the first field is loaded, so a section refused here
  // leaves the port unchanged.
  if (!data || (size != SIO_SNAPSHOT_BYTES && size != SIO_SNAPSHOT_BYTES_OLD)) return 0;
  // The card protocol indexes its 128-byte frame buffer with these.
  if (!mc_snap_indices_ok(data)) return 0;
  SioSnap s;
  s.in = data;
  const bool old_layout = size == SIO_SNAPSHOT_BYTES_OLD;
  snap_fields(s, old_layout);
  if (old_layout) pad_snap_rumble_defaults();
  pad_snap_after_read(s_sio.selected_slot);
  // The trace number is not stored by itself; pend.seq, taken after the last noted byte was
  // counted, continues the numbering.
  s_sio.trace_seq = s_sio.pend.seq;
  return s.pos == size ? 1 : 0;
}

void sio_snapshot_section_ends(uint32_t out[5]) {
  if (out) std::memcpy(out, kSectionEnds, sizeof kSectionEnds);
}

// ---- [SECTION] Diagnostics --------------------------------------------------

uint32_t sio_get_tx_writes(void) { return s_sio.count.tx_writes; }
uint32_t sio_get_tx_gated(void) { return s_sio.count.tx_gated; }
uint16_t sio_get_last_ctrl_on_tx(void) { return s_sio.count.last_ctrl_on_tx; }
uint16_t sio_peek_stat(void) { return s_sio.stat; }
uint16_t sio_peek_ctrl(void) { return s_sio.ctrl; }
uint8_t sio_peek_rx_data(void) { return s_sio.rx_data; }

void sio_get_freeze_diag(int32_t *irq_pending, int32_t *irq_countdown, uint16_t *stat, uint16_t *ctrl,
                         int32_t *card_busy) {
  // Each pointer may be null, so a caller can ask for just the values it needs.
  if (irq_pending) *irq_pending = s_sio.irq_pending;
  if (irq_countdown) *irq_countdown = s_sio.irq_countdown;
  if (stat) *stat = s_sio.stat;
  if (ctrl) *ctrl = s_sio.ctrl;
  if (card_busy) *card_busy = sio_card_protocol_active();
}

void sio_get_pace_state(SioPaceState *out) {
  if (!out) return;
  const PortCounters &c = s_sio.count;
  // Fixed slot order for the reader of v. The two remaining counters can be negative and are
  // sign-extended, so -1 arrives as 0xFFFFFFFFFFFFFFFF.
  const uint64_t v[16] = {1,
                          64,
                          (uint64_t)s_sio.shift_active,
                          (uint64_t)(int64_t)s_sio.shift_remaining,
                          (uint64_t)s_sio.tx_buffered,
                          (uint64_t)s_sio.pending_ack,
                          (uint64_t)(int64_t)s_sio.ack_remaining,
                          (uint64_t)s_sio.bus_owner,
                          (uint64_t)s_sio.bus_byte_index,
                          c.buffered_writes,
                          c.dropped_busy,
                          0,
                          c.promotions,
                          c.promotions_card,
                          c.pad_bytes_in_card_data,
                          0};
  std::memcpy(out->v, v, sizeof v);
}

void sio_get_burst_stats(SioBurstStats *out) {
  if (out) std::memset(out, 0, sizeof *out);
}

uint64_t sio_get_advance_called(void) { return s_sio.count.advance_calls; }
uint64_t sio_get_advance_with_work(void) { return s_sio.count.advance_with_work; }

void sio_get_card_arm_audit(SioCardArmAudit *out) {
  if (out) *out = s_sio.audit;
}
int32_t sio_get_card_arm_countdown_after(void) { return s_sio.audit_countdown_after; }

void sio_card_arm_audit_record(int cls, int sync_answered, int ack_irq, uint16_t ctrl, uint16_t stat_before,
                               uint16_t stat_after, int32_t countdown) {
  // Other classes are ignored, as the array is indexed with cls. Unlike audit_sync, this entry
  // leaves the no_ack and ack_irq_disabled counts alone.
  if (cls < 0 || cls > 2) return;
  SioCardArmAuditClass &a = s_sio.audit.cls[cls];
  if (sync_answered) a.sync_answered++;
  if (ack_irq) a.ack_irq_scheduled++;
  a.last_ctrl = ctrl;
  a.last_stat_before = stat_before;
  a.last_stat_after = stat_after;
  a.last_countdown = countdown;
  s_sio.audit_countdown_after = countdown;
}

}  // extern "C"

uint32_t sio_port_trace_seq() { return s_sio.trace_seq; }
int32_t sio_port_active_device() { return s_sio.active_device; }
uint16_t sio_port_ctrl() { return s_sio.ctrl; }

void sio_port_release_controller() {
  // The next byte routed with no active device takes its slot from CTRL again. An active card
  // stays the device.
  s_sio.selected_slot = 0;
  if (s_sio.active_device == kDevPad) s_sio.active_device = kDevNone;
}
