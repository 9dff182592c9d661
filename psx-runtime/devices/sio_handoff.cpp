// Memory-card hand-off hook and card diagnostics of the SIO0 port.  The hook
// watches three guest words of this title and, when they show the game stuck
// waiting on the card after a transaction, pulses interrupt line 7 with its
// mask bit open (PSX_GOX_CARD_UNSTICK=0 turns it off).  The diagnostic rings
// are read only by the debug server and the freeze watchdog.
//
// [SECTION] State
// [SECTION] Hand-off hook
// [SECTION] Card transactions
// [SECTION] Diagnostic rings and counters
#include <cstdlib>
#include <cstring>

#include "psx-runtime/core/guest_time.h"
#include "psx-runtime/core/memory_internal.h"
#include "psx-runtime/core/psx_runtime.h"
#include "psx-runtime/devices/sio_internal.h"

// ---- [SECTION] State --------------------------------------------------------

namespace {

// Guest words of the hand-off test.
constexpr uint32_t kWordA = 0x800A6C10u; // must be >= 0 (signed)
constexpr uint32_t kWordB = 0x800B4E30u; // non-zero for the check to pulse
constexpr uint32_t kWordC = 0x800B4E38u; // must be 0

// Least number of guest cycles between two pulses from gox_card_unstick_maybe: after a pulse at
// cycle 1000 the next is possible at 18640.
constexpr uint64_t kPulseSpacing = 17640;
// Pulse budget. It is refilled when the stuck test fails, at a torn read or by
// sio_card_handoff_reset, but not by an ordinary transaction close.
constexpr int32_t kMaxPulses = 128;
constexpr int32_t kImaskHoldWrites = 32;
constexpr uint64_t kCardWindowCycles = 1128960;
constexpr uint64_t kPresentHoldCycles = 5644800;

// Ring sizes (diagnostics only; nothing the guest sees depends on them).
constexpr uint32_t kHandoffRing = 256;
constexpr uint32_t kTraceRing = 65536;
constexpr uint32_t kIrqRing = 16384;
constexpr uint32_t kTxnRing = 1024;
constexpr uint32_t kReadSummaries = 32;
constexpr uint32_t kDataWrites = 4096;

// armed and pending are separate. armed switches on recording and stays set until
// sio_card_handoff_reset; pending is set by a transaction close and lets gox_card_unstick_maybe
// pulse until it finds a reason to stop.
struct HandoffState {
  int switch_on = -1; // -1 unresolved
  uint8_t armed = 0;
  uint8_t pending = 0;
  uint64_t cooldown = 0;
  int32_t pulses = 0;
  // -1 means no hold is running, a positive value is the number of holds left, and 0 means the
  // hold is used up.
  int32_t hold_countdown = -1;
  uint64_t defer_until = 0;
  SioCardHandoffRecord ring[kHandoffRing] = {};
  uint32_t ring_index = 0;
  uint64_t ring_count = 0;
  int present_hold = 0;
  uint32_t present_seq = 0;
  uint64_t present_cycle = 0;
};

// A fixed ring allocated at its first record.
template <typename T, uint32_t N>
struct Ring {
  T *base = nullptr;
  uint32_t index = 0;
  uint64_t count = 0;
  void push(const T &r) {
    if (!base) base = static_cast<T *>(std::calloc(N, sizeof(T)));
    if (!base) return;
    // index names the next slot to write, which is also the oldest record once the ring is full.
    // With N = 1024, the 1025th push overwrites slot 0 and leaves index at 1.
    base[index] = r;
    index = (index + 1) % N;
    // Counts records ever pushed, not records held, so it keeps growing past N. A failed
    // allocation returns earlier and leaves it unchanged.
    count++;
  }
};

struct DiagState {
  Ring<SioTraceRecord, kTraceRing> trace;
  Ring<SioIrqRecord, kIrqRing> irq;
  Ring<SioCardTxnRecord, kTxnRing> txns;
  Ring<CardDataWriteRecord, kDataWrites> writes;
  // Filled byte by byte while a transaction is open, then copied into txns by txn_close.
  SioCardTxnRecord live = {};
  bool txn_open = false;
  uint32_t txn_seq = 0;
  CardReadSummaryRecord reads[kReadSummaries] = {};
  uint32_t read_count = 0;
  struct {
    // Only byte is compared with a store; state, data_idx and slot are just copied into the record
    // that a match produces.
    bool armed;
    uint8_t byte;
    int32_t state, data_idx, slot;
  } watch = {};
  SioCardCounters counters = {};
};

HandoffState s_handoff;
DiagState s_diag;

bool switch_on() {
  // The environment is read once, at the first call. Only a value starting with '0' turns the hook
  // off; an unset or empty variable leaves it on.
  if (s_handoff.switch_on < 0) {
    const char *v = std::getenv("PSX_GOX_CARD_UNSTICK");
    s_handoff.switch_on = !(v && v[0] == '0');
  }
  return s_handoff.switch_on == 1;
}

struct Words {
  uint32_t a, b, c;
  // Word b is left out on purpose: gox_card_unstick_maybe tests it separately, while the mask hold
  // and the torn-read pulse do not need it. For a, 0x00000052 passes and 0xFFFFFFFF, being
  // negative, does not.
  bool stuck() const { return (int32_t)a >= 0 && c == 0; }
};

Words read_words() { return {psx_read_word(kWordA), psx_read_word(kWordB), psx_read_word(kWordC)}; }

// Takes the words from the caller, so the record shows the same values the decision was based on.
void push_record(uint8_t kind, uint8_t value, const Words &w) {
  SioCardHandoffRecord &r = s_handoff.ring[s_handoff.ring_index];
  r.kind = kind;
  r.value = value;
  r.imask = (uint16_t)(i_mask & 0x7FFu);
  r.store_pc = g_debug_last_store_pc;
  r.func = g_debug_current_func_addr;
  r.word_a = w.a;
  r.word_b = w.b;
  r.word_c = w.c;
  r.cycle = psx_get_cycle_count();
  s_handoff.ring_index = (s_handoff.ring_index + 1) % kHandoffRing;
  s_handoff.ring_count++;
}

// A fresh interrupt 7 with its mask bit open.
void pulse() {
  // Sets bit 7 directly in i_mask, and nothing here restores the old mask. The pending bit is
  // cleared next, so the raise starts from an idle line.
  i_mask |= 0x80u;
  i_stat &= ~0x80u;
  psx_irq_raise(7, 0);
}

}  // namespace

// ---- [SECTION] Hand-off hook ------------------------------------------------

void sio_handoff_arm() { s_handoff.armed = 1; }
bool sio_handoff_armed() { return s_handoff.armed != 0; }

// Matches on the byte value alone, not on its position in the transaction.
void sio_handoff_note_tx(uint8_t b) {
  if (b == 0x52 || b == 0x53 || b == 0x57 || b == 0x81) card_handoff_push(4, b);
}

uint64_t sio_card_defer_window_end() { return s_handoff.defer_until; }
void sio_card_defer_window_extend(uint64_t until) {
  if (until > s_handoff.defer_until) s_handoff.defer_until = until;
}

extern "C" {

void card_handoff_push(uint8_t kind, uint8_t value) {
  if (s_handoff.armed) push_record(kind, value, read_words());
}

void gox_card_unstick_maybe(void) {
  // No pulse while a transaction is open, since it would interrupt a transfer that is still
  // moving.
  if (!switch_on() || !s_handoff.pending || s_diag.txn_open) return;
  const uint64_t now = psx_get_cycle_count();
  if (now < s_handoff.cooldown) return;
  const Words w = read_words();
  // The game is no longer waiting, so the pending request ends and the next one starts with a full
  // pulse budget.
  if (!w.stuck()) {
    s_handoff.pending = 0;
    s_handoff.pulses = 0;
    return;
  }
  // With b at zero the request is dropped without a pulse, but the pulses already spent stay
  // counted.
  if (w.b == 0) {
    s_handoff.pending = 0;
    return;
  }
  pulse();
  s_handoff.cooldown = now + kPulseSpacing;
  // Recorded after the pulse, so the imask field already shows bit 7 set.
  if (s_handoff.armed) push_record(6, (uint8_t)w.a, w);
  if (++s_handoff.pulses >= kMaxPulses) s_handoff.pending = 0;
}

void sio_gox_card_unstick_pump(void) {
  if (s_handoff.pending) gox_card_unstick_maybe();
}

// Answers 1 for at most 32 calls in one stuck spell, then 0 until a call finds the condition gone
// and rearms the countdown. The limit keeps the hold from lasting forever.
int sio_card_should_hold_imask_bit7(void) {
  const Words w = read_words();
  if (!switch_on() || (!s_handoff.armed && !s_handoff.pending) || !w.stuck()) {
    s_handoff.hold_countdown = -1;
    return 0;
  }
  if (s_handoff.hold_countdown == -1) s_handoff.hold_countdown = kImaskHoldWrites;
  if (s_handoff.hold_countdown == 0) return 0;
  s_handoff.hold_countdown--;
  if (s_handoff.armed) push_record(10, (uint8_t)w.a, w);
  return 1;
}

void sio_card_handoff_on_imask(uint32_t old_mask, uint32_t new_mask) {
  if (!s_handoff.armed) return;
  const bool was = old_mask & 0x80u, now = new_mask & 0x80u;
  if (!was && now) push_record(2, 0, read_words());
  // The closing edge is logged before the pulse attempt, because a pulse can set bit 7 again.
  if (was && !now) {
    push_record(3, 0, read_words());
    gox_card_unstick_maybe();
  }
}

int sio_hold_present_for_card(void) {
  if (mc_state() == 0 && mc_slot_state(0) == 0 && mc_slot_state(1) == 0) {
    s_handoff.present_hold = 0;
    return 0;
  }
  const uint32_t seq = sio_port_trace_seq();
  const uint64_t now = psx_get_cycle_count();
  // The trace sequence serves as the sign of progress. While it stands still the hold lasts
  // kPresentHoldCycles from the last change seen; a new value restarts the time below.
  if (s_handoff.present_hold && seq == s_handoff.present_seq) return now - s_handoff.present_cycle < kPresentHoldCycles;
  s_handoff.present_seq = seq;
  s_handoff.present_cycle = now;
  s_handoff.present_hold = 1;
  return 1;
}

// Also disarms recording, empties the hand-off ring and closes the defer window, as all of these
// live in HandoffState.
void sio_card_handoff_reset(void) {
  s_handoff = HandoffState{};
}

}  // extern "C"

// ---- [SECTION] Card transactions --------------------------------------------

bool txn_is_open() { return s_diag.txn_open; }

void txn_open(int32_t slot) {
  SioCardTxnRecord &t = s_diag.live;
  std::memset(&t, 0, sizeof t);
  t.seq = s_diag.txn_seq++;
  t.first_byte_seq = t.last_byte_seq = sio_port_trace_seq();
  t.func_open = g_debug_current_func_addr;
  t.slot = (uint8_t)slot;
  t.frame = 0xFFFF;
  s_diag.txn_open = true;
}

void txn_note_byte(uint8_t tx, uint8_t rx, bool acked_81) {
  SioCardTxnRecord &t = s_diag.live;
  // Bytes past the 256th are counted but not stored, so byte_count can exceed the valid length of
  // tx and rx.
  if (t.byte_count < sizeof t.tx) {
    t.tx[t.byte_count] = tx;
    t.rx[t.byte_count] = rx;
  }
  t.byte_count++;
  t.last_byte_seq = sio_port_trace_seq();
  if (acked_81) t.acked_81++;
  if (t.byte_count == 2) t.cmd = tx;
  // The fifth and sixth bytes carry the frame number, high byte first: 0x01 then 0x23 gives frame
  // 0x0123 (291). Other commands keep 0xFFFF.
  if (t.byte_count == 6 && (t.cmd == 0x52 || t.cmd == 0x57)) t.frame = (uint16_t)(t.tx[4] << 8 | t.tx[5]);
}

void txn_close(uint8_t reason) {
  // Makes a second close harmless: no duplicate record and no new pending request.
  if (!s_diag.txn_open) return;
  SioCardTxnRecord &t = s_diag.live;
  t.reason = reason;
  t.state_at_close = (uint8_t)mc_state();
  t.func_close = g_debug_current_func_addr;
  if (reason == 6 && t.byte_count == 3 && t.tx[0] == 0x81 && t.tx[1] == 0x52) {
    // A read abandoned after its third byte: the torn read.
    s_handoff.armed = 1;
    s_handoff.pulses = 0;
    const Words w = read_words();
    push_record(1, 0x52, w);
    // The window is extended even when the switch is off; only the pulse below depends on it.
    sio_card_defer_window_extend(psx_get_cycle_count() + kCardWindowCycles);
    if (switch_on() && w.stuck()) {
      push_record(9, (uint8_t)w.a, w);
      // This pulse ignores word b, the cooldown and the pulse count, so the call at the end of
      // this function may pulse once more.
      pulse();
    }
  }
  if (switch_on()) s_handoff.pending = 1;
  s_diag.txns.push(t);
  // Must come before the call below, which returns at once while a transaction is open.
  s_diag.txn_open = false;
  gox_card_unstick_maybe();
}

// ---- [SECTION] Diagnostic rings and counters --------------------------------

void sio_diag_reset() {
  s_diag.txn_open = false;
  s_diag.counters = SioCardCounters{};
  s_diag.watch = {};
}

SioCardCounters &sio_card_counters() { return s_diag.counters; }

void sio_trace_push(const SioTraceRecord &r) { s_diag.trace.push(r); }

void sio_irq_push(SioIrqRecord r) {
  r.seq = (uint32_t)s_diag.irq.count;
  s_diag.irq.push(r);
}

void card_read_summary_push(const SioCardRecord &c, int32_t slot) {
  // Unlike the rings, this keeps the first 32 reads and ignores later ones.
  if (s_diag.read_count >= kReadSummaries) return; // stops until reset
  CardReadSummaryRecord &r = s_diag.reads[s_diag.read_count];
  r.seq = s_diag.read_count++;
  r.cycle = psx_get_cycle_count();
  r.func = g_debug_current_func_addr;
  r.store_pc = g_debug_last_store_pc;
  r.frame = c.sector;
  r.slot = (uint8_t)slot;
  r.cmd = c.cmd;
  r.checksum = c.checksum;
  r.data_idx = c.data_idx;
  r.dest = 0;
  std::memcpy(r.first16, c.data, sizeof r.first16);
}

extern "C" {

const SioTraceRecord *sio_get_trace(uint32_t *out_index, uint32_t *out_capacity, uint64_t *out_count) {
  if (out_index) *out_index = s_diag.trace.index;
  if (out_capacity) *out_capacity = kTraceRing;
  if (out_count) *out_count = s_diag.trace.count;
  return s_diag.trace.base;
}

const SioIrqRecord *sio_get_irq_ring(uint32_t *out_index, uint32_t *out_capacity, uint64_t *out_count) {
  if (out_index) *out_index = s_diag.irq.index;
  if (out_capacity) *out_capacity = kIrqRing;
  if (out_count) *out_count = s_diag.irq.count;
  return s_diag.irq.base;
}

const SioCardTxnRecord *sio_get_card_txns(uint32_t *out_index, uint32_t *out_capacity, uint64_t *out_count,
                                          int *out_open) {
  if (out_index) *out_index = s_diag.txns.index;
  if (out_capacity) *out_capacity = kTxnRing;
  if (out_count) *out_count = s_diag.txns.count;
  if (out_open) *out_open = s_diag.txn_open;
  return s_diag.txns.base;
}

const SioCardTxnRecord *sio_get_card_txn_live(void) { return s_diag.txn_open ? &s_diag.live : nullptr; }

const SioCardHandoffRecord *sio_get_card_handoff(uint32_t *out_index, uint64_t *out_count) {
  if (out_index) *out_index = s_handoff.ring_index;
  if (out_count) *out_count = s_handoff.ring_count;
  return s_handoff.ring;
}

uint32_t sio_card_handoff_cap(void) { return kHandoffRing; }
int sio_card_handoff_armed(void) { return s_handoff.armed; }

const CardReadSummaryRecord *card_read_summary_get(uint32_t *out_count) {
  if (out_count) *out_count = s_diag.read_count;
  return s_diag.reads;
}

void card_read_summary_reset(void) {
  std::memset(s_diag.reads, 0, sizeof s_diag.reads);
  s_diag.read_count = 0;
}

// Labels the newest summary, whose dest was left at 0 by the push; does nothing when there is
// none.
void card_read_summary_set_dest(uint32_t dest) {
  if (s_diag.read_count > 0) s_diag.reads[s_diag.read_count - 1].dest = dest;
}

const CardDataWriteRecord *card_data_writes_get(uint32_t *out_count) {
  // Limited to the records actually held. After a wrap the array no longer starts with the oldest
  // one.
  if (out_count) *out_count = s_diag.writes.count > kDataWrites ? kDataWrites : (uint32_t)s_diag.writes.count;
  return s_diag.writes.base;
}

uint64_t card_data_writes_total(void) { return s_diag.writes.count; }

// Keeps the allocated ring but restarts at slot 0 and sequence 0, so old records are overwritten.
void card_data_writes_reset(void) {
  s_diag.writes.index = 0;
  s_diag.writes.count = 0;
  s_diag.watch = {};
}

void card_data_writes_arm(uint8_t byte, int32_t state, int32_t data_idx, int32_t slot) {
  s_diag.watch = {true, byte, state, data_idx, slot};
}

// The address stays valid for the whole run: the watch is static and is only assigned in place.
const bool* card_data_writes_armed_flag(void) { return &s_diag.watch.armed; }

// Called for every guest store while the watch is armed (the memory bus
// reads the flag above first): kept to one test while nothing is armed.
int card_data_writes_check(uint32_t address, uint32_t value, uint32_t size) {
  // Compares just the low byte, whatever the store size: a word store of 0x12345678 matches a
  // watch for 0x78.
  if (!s_diag.watch.armed || (uint8_t)value != s_diag.watch.byte) return 0;
  CardDataWriteRecord r{};
  r.seq = (uint32_t)s_diag.writes.count;
  r.cycle = psx_get_cycle_count();
  r.address = address;
  r.store_pc = g_debug_last_store_pc;
  r.func = g_debug_current_func_addr;
  r.value = value;
  r.card_state = (uint8_t)s_diag.watch.state;
  r.size = (uint8_t)size;
  r.slot = (uint8_t)s_diag.watch.slot;
  r.data_idx = s_diag.watch.data_idx;
  s_diag.writes.push(r);
  // One match per arming; card_data_writes_arm must be called again to catch another store.
  s_diag.watch.armed = false;
  return 1;
}

// This and the getters below read counters that sio_diag_reset sets to zero.
uint64_t sio_get_mc_probe_count(void) { return s_diag.counters.probe; }
uint64_t sio_get_mc_ack_count(void) { return s_diag.counters.ack; }
uint64_t sio_get_mc_cmd_count(void) { return s_diag.counters.cmd; }
uint64_t sio_get_mc_read_count(void) { return s_diag.counters.read; }
uint64_t sio_get_mc_read_done(void) { return s_diag.counters.read_done; }
uint32_t sio_get_mc_last_caller(void) { return s_diag.counters.last_caller; }
uint64_t sio_get_mc_abort_count(void) { return s_diag.counters.abort; }
int32_t sio_get_mc_abort_state(void) { return s_diag.counters.abort_state; }
uint16_t sio_get_mc_abort_ctrl(void) { return s_diag.counters.abort_ctrl; }
int32_t sio_get_mc_max_state(void) { return s_diag.counters.max_state; }

}  // extern "C"
