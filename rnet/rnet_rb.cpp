// Rollback episode record: the bookkeeping of one rollback episode at a
// time (phase, epoch, ticks), the sealed input matrix both peers replay, which
// peer rows of it are authoritative, the resolved-through watermark and a
// small event queue. It reads input rows through the host; it never replays.
#include <cstdlib>
#include <cstring>

#include "rnet/rnet.h"

namespace {

// Column count of the seal matrix and of peer_rows. player_count is clamped to it at creation, and
// the calls that take a slot from the caller check it against this bound before touching a cell.
constexpr uint32_t kSlots = 8;
constexpr uint32_t kMaxExtendRows = 64;  // extensions stay within 64 rows of the base

}  // namespace

// State of one episode, reused for the next. The expected order is rnet_rb_begin_episode, then
// rnet_rb_seal_inputs, then phase changes driven by the caller; extension, peer rows, export and
// lookups are refused until sealed is set.
struct RNetRb {
  RNetRbConfig config;
  RNetRbHostCallbacks cb;
  uint32_t phase;
  uint32_t epoch_id;
  uint32_t mismatch_tick;
  uint32_t load_tick;
  uint32_t target_tick;
  int32_t corrected_slot;
  uint8_t local_origin;
  uint8_t from_peer_notify;
  uint8_t corr_flags;
  RbeInputFrame* seal;  // seal_capacity rows of kSlots frames
  uint32_t seal_span;
  // Row r holds tick seal_base_tick + r. Once sealed, sealing and extending both keep target_tick
  // equal to seal_base_tick + seal_span - 1, and the row arithmetic below relies on that.
  uint32_t seal_base_tick;
  uint8_t sealed;
  // Authoritative peer rows, one bit a row for every row the matrix can hold.
  uint64_t peer_rows[kSlots][RNET_RB_SEAL_CAPACITY_MAX / 64];
  // Moves up through raise_resolved and down only through rnet_rb_demote_resolved_through.
  // Starting an episode leaves it alone, because the light-tip test compares the new load tick
  // with it.
  uint32_t resolved_through;
  RNetRbEvent events[RNET_RB_EVENT_QUEUE];
  // Equal read and write indexes mean an empty queue, so one entry stays unused to tell full from
  // empty.
  uint32_t event_read;
  uint32_t event_write;
};

namespace {

// Neither accessor checks its arguments: the caller must have bounded slot by kSlots and row by
// the span or the allocated capacity.
RbeInputFrame& cell(RNetRb* rb, uint32_t row, uint32_t slot) { return rb->seal[row * kSlots + slot]; }
const RbeInputFrame& cell(const RNetRb* rb, uint32_t row, uint32_t slot) { return rb->seal[row * kSlots + slot]; }

// One bit for each row, 64 to a word: row 70 is bit 6 of word 1.
void mark(RNetRb* rb, uint32_t slot, uint32_t row) { rb->peer_rows[slot][row / 64] |= 1ull << (row % 64); }
bool marked(const RNetRb* rb, uint32_t slot, uint32_t row) {
  return (rb->peer_rows[slot][row / 64] >> (row % 64)) & 1;
}

// The frame is zeroed before the callback runs, so a field the host leaves unwritten reads as zero
// rather than as stack contents.
bool get_row(const RNetRb* rb, uint32_t slot, uint32_t tick, RbeInputFrame* out) {
  std::memset(out, 0, sizeof(*out));
  return rb->cb.get_input_row(rb->cb.user, (int32_t)slot, tick, out) != 0;
}

// Seals row r (tick base + r) of every slot: the local slot takes whatever
// the host returns; another slot only a valid, confirmed frame, which marks
// the row authoritative.
void seal_row(RNetRb* rb, uint32_t r) {
  const uint32_t tick = rb->seal_base_tick + r;
  for (uint32_t s = 0; s < kSlots; s++) {
    RbeInputFrame& e = cell(rb, r, s);
    // The cell is reset first so that a frame from an earlier seal cannot survive when the host
    // has nothing acceptable for this tick.
    e = RbeInputFrame{};
    e.tick = tick;
    RbeInputFrame f;
    const bool got = get_row(rb, s, tick, &f);
    if (s == rb->config.local_slot) {
      if (got) {
        e = f;
        // The row position decides the tick, whatever tick the host put in the frame.
        e.tick = tick;
      }
    } else if (got && f.valid && !f.predicted) {
      e = f;
      e.tick = tick;
      mark(rb, s, r);
    }
  }
}

void raise_resolved(RNetRb* rb, uint32_t tick) {
  if (tick > rb->resolved_through) rb->resolved_through = tick;
}

// Turns a tick into a row and writes row only on success. The comparison with the base comes
// before the subtraction, which would otherwise wrap. With base 100 and span 10, tick 109 gives
// row 9 and tick 110 is refused.
bool in_span(const RNetRb* rb, uint32_t tick, uint32_t* row) {
  if (!rb->sealed || tick < rb->seal_base_tick) return false;
  const uint32_t r = tick - rb->seal_base_tick;
  if (r >= rb->seal_span) return false;
  *row = r;
  return true;
}

}  // namespace

extern "C" {

// Works on a copy of the config, so defaults and limits are applied once here and the rest of the
// code can use the stored values unchecked. Returns null when a required callback is absent or
// memory runs out.
RNetRb* rnet_rb_create(const RNetRbConfig* config, const RNetRbHostCallbacks* callbacks) {
  if (!config || !callbacks || !callbacks->load_state || !callbacks->advance_sim || !callbacks->get_input_row)
    return nullptr;
  RNetRbConfig c = *config;
  if (c.seal_capacity == 0 || c.seal_capacity > RNET_RB_SEAL_CAPACITY_MAX) c.seal_capacity = RNET_RB_SEAL_CAPACITY_MAX;
  if (c.player_count == 0) c.player_count = 2;
  if (c.player_count > kSlots) c.player_count = kSlots;
  // Tested after player_count has its final value. A local_slot equal to player_count is allowed
  // and means an observer: with player_count 0, which becomes 2, slot 2 observes and slot 3 is
  // refused.
  if (c.local_slot > c.player_count) return nullptr;
  const bool runway_given = c.tip_runway != 0;
  if (c.tip_runway > 32) c.tip_runway = 32;
  // All ones asks explicitly for no slack, since a plain 0 means unset. An unset slack becomes 2
  // if a runway was configured and stays 0 otherwise; larger requests are cut to 8.
  if (c.tip_seal_slack == 0xFFFFFFFFu)
    c.tip_seal_slack = 0;
  else if (c.tip_seal_slack == 0 && runway_given)
    c.tip_seal_slack = 2;
  if (c.tip_seal_slack > 8) c.tip_seal_slack = 8;
  if (c.light_tip_max_depth == 0) c.light_tip_max_depth = 16;
  if (c.light_tip_max_depth > 32) c.light_tip_max_depth = 32;

  RNetRb* rb = static_cast<RNetRb*>(std::calloc(1, sizeof(RNetRb)));
  if (!rb) return nullptr;
  // The matrix is allocated at full capacity once, so extending an episode needs no reallocation.
  // The record owns it and rnet_rb_destroy frees it.
  rb->seal = static_cast<RbeInputFrame*>(std::calloc((size_t)c.seal_capacity * kSlots, sizeof(RbeInputFrame)));
  if (!rb->seal) {
    std::free(rb);
    return nullptr;
  }
  rb->config = c;
  rb->cb = *callbacks;
  rb->corrected_slot = -1;
  return rb;
}

void rnet_rb_destroy(RNetRb* rb) {
  if (!rb) return;
  std::free(rb->seal);
  std::free(rb);
}

void rnet_rb_session_reset(RNetRb* rb) {
  if (!rb) return;
  rb->phase = RNET_RB_PHASE_LIVE;
  rb->epoch_id = rb->mismatch_tick = rb->load_tick = rb->target_tick = 0;
  rb->corrected_slot = -1;
  rb->local_origin = rb->from_peer_notify = rb->corr_flags = 0;
  std::memset(rb->peer_rows, 0, sizeof(rb->peer_rows));
  rb->seal_span = rb->seal_base_tick = 0;
  // The matrix cells keep their old contents; with sealed at 0 the lookups and the export refuse
  // to read them, and the next seal rewrites the rows it uses.
  rb->sealed = 0;
  rb->event_read = rb->event_write = 0;
}

uint32_t rnet_rb_get_phase(const RNetRb* rb) { return rb ? rb->phase : 0; }
int rnet_rb_is_active(const RNetRb* rb) { return rb && rb->phase != RNET_RB_PHASE_LIVE; }
int rnet_rb_is_resimulating(const RNetRb* rb) {
  // A range test, so it depends on the numeric order of the phase constants from BASELINE to
  // VERIFY.
  return rb && rb->phase >= RNET_RB_PHASE_BASELINE && rb->phase <= RNET_RB_PHASE_VERIFY;
}
int rnet_rb_is_tip_holding(const RNetRb* rb) { return rb && rb->phase == RNET_RB_PHASE_TIP_HOLD; }
uint32_t rnet_rb_get_epoch_id(const RNetRb* rb) { return rb ? rb->epoch_id : 0; }
uint32_t rnet_rb_get_mismatch_tick(const RNetRb* rb) { return rb ? rb->mismatch_tick : 0; }
uint32_t rnet_rb_get_load_tick(const RNetRb* rb) { return rb ? rb->load_tick : 0; }
uint32_t rnet_rb_get_target_tick(const RNetRb* rb) { return rb ? rb->target_tick : 0; }
int32_t rnet_rb_get_corrected_slot(const RNetRb* rb) { return rb ? rb->corrected_slot : -1; }
int rnet_rb_is_from_peer_notify(const RNetRb* rb) { return rb && rb->from_peer_notify; }
uint8_t rnet_rb_get_corr_flags(const RNetRb* rb) { return rb ? rb->corr_flags : 0; }
int rnet_rb_recommend_light_tip(const RNetRb* rb) { return rb && (rb->corr_flags & 1); }
uint32_t rnet_rb_get_tip_runway(const RNetRb* rb) { return rb ? rb->config.tip_runway : 0; }
uint32_t rnet_rb_get_tip_seal_slack(const RNetRb* rb) { return rb ? rb->config.tip_seal_slack : 0; }
uint32_t rnet_rb_get_light_tip_max_depth(const RNetRb* rb) { return rb ? rb->config.light_tip_max_depth : 16; }
int rnet_rb_is_observer(const RNetRb* rb) { return rb && rb->config.local_slot >= rb->config.player_count; }
int rnet_rb_inputs_sealed(const RNetRb* rb) { return rb && rb->sealed; }
uint32_t rnet_rb_get_seal_span(const RNetRb* rb) { return rb ? rb->seal_span : 0; }
uint32_t rnet_rb_get_seal_base_tick(const RNetRb* rb) { return rb ? rb->seal_base_tick : 0; }
uint32_t rnet_rb_resolved_through(const RNetRb* rb) { return rb ? rb->resolved_through : 0; }

// Called with load tick, target tick, watermark and depth limit. With a known watermark the load
// must not lie below it: 100, 110, 90, 16 passes, while a watermark of 105 fails. With watermark 0
// only depths under 3 pass, so 100 to 102 does and 100 to 103 does not.
int rnet_rb_is_light_tip_candidate_ex(uint32_t a, uint32_t b, uint32_t c, uint32_t m) {
  if (b < a || b - a > m) return 0;
  if (c != 0) return a >= c;
  return b - a < 3;
}

int rnet_rb_is_light_tip_candidate(uint32_t a, uint32_t b, uint32_t c) {
  return rnet_rb_is_light_tip_candidate_ex(a, b, c, 16);
}

// Takes the later tick plus the slack: 100 and 104 with slack 2 give 106. Where the sum would wrap
// past the 32-bit range, the later tick is returned without slack.
uint32_t rnet_rb_suggest_target(const RNetRb* rb, uint32_t a, uint32_t b) {
  const uint32_t later = a > b ? a : b;
  const uint32_t slack = rb ? rb->config.tip_seal_slack : 0;
  return later > 0xFFFFFFFFu - slack ? later : later + slack;
}

void rnet_rb_begin_episode(RNetRb* rb, const RNetRbEpisode* ep) {
  if (!rb || !ep) return;
  rb->epoch_id = ep->epoch_id;
  rb->mismatch_tick = ep->mismatch_tick;
  rb->load_tick = ep->load_tick;
  rb->target_tick = ep->target_tick;
  rb->corrected_slot = ep->corrected_slot;
  rb->local_origin = ep->local_origin;
  rb->from_peer_notify = ep->from_peer_notify;
  rb->corr_flags = ep->corr_flags;
  // The light-tip bit is worked out only for an episode that did not come from a peer's notice;
  // for one that did, the flags stand exactly as given.
  if (!ep->from_peer_notify &&
      rnet_rb_is_light_tip_candidate_ex(ep->load_tick, ep->target_tick, rb->resolved_through,
                                        rb->config.light_tip_max_depth))
    rb->corr_flags |= 1;
  // Unsealing here keeps the previous episode's rows from being read under the new epoch before
  // rnet_rb_seal_inputs has run.
  rb->sealed = 0;
  rb->seal_span = 0;
  std::memset(rb->peer_rows, 0, sizeof(rb->peer_rows));
  rb->phase = RNET_RB_PHASE_SEAL;
}

void rnet_rb_seal_inputs(RNetRb* rb, uint32_t first, uint32_t last) {
  if (!rb || last < first || (first == 0 && last == 0xFFFFFFFFu)) return;
  uint64_t span = (uint64_t)last - first + 1;
  // A range beyond the capacity is cut at its end, and target_tick below follows the cut. With
  // capacity 64, ticks 100 to 199 seal 64 rows and the target becomes 163, so callers should read
  // the target back.
  if (span > rb->config.seal_capacity) span = rb->config.seal_capacity;
  rb->seal_base_tick = first;
  std::memset(rb->peer_rows, 0, sizeof(rb->peer_rows));
  for (uint32_t r = 0; r < span; r++) seal_row(rb, r);
  rb->seal_span = (uint32_t)span;
  rb->sealed = 1;
  rb->target_tick = first + (uint32_t)span - 1;
}

int rnet_rb_can_extend_target(const RNetRb* rb, uint32_t t) {
  if (!rb || !rb->sealed) return 0;
  if (rb->phase == RNET_RB_PHASE_LIVE || rb->phase == RNET_RB_PHASE_COMMIT || rb->phase == RNET_RB_PHASE_ABORT)
    return 0;
  // A target already covered counts as extendable, which lets rnet_rb_extend_target succeed
  // without adding rows.
  if (t <= rb->target_tick) return 1;
  if (t < rb->seal_base_tick) return 0;
  // Counts rows from the base in 64 bits so that the sum cannot wrap. With base 100 and enough
  // capacity, tick 163 makes 64 rows and is accepted; tick 164 is not.
  const uint64_t n = (uint64_t)t - rb->seal_base_tick + 1;
  return n <= rb->config.seal_capacity && n <= kMaxExtendRows;
}

int rnet_rb_extend_target(RNetRb* rb, uint32_t t) {
  if (!rnet_rb_can_extend_target(rb, t)) return 0;
  if (t > rb->target_tick) {
    const uint32_t n = t - rb->seal_base_tick + 1;
    // Only the new rows are read from the host; rows already sealed, including those a peer
    // supplied, stay as they are.
    for (uint32_t r = rb->seal_span; r < n; r++) seal_row(rb, r);
    rb->seal_span = n;
    rb->target_tick = t;
  }
  // A verification under way goes back to replay, even when the target did not move.
  if (rb->phase == RNET_RB_PHASE_VERIFY) rb->phase = RNET_RB_PHASE_REPLAY;
  return 1;
}

// Reads one slot's rows again from the host. A range wholly outside the span is a success with
// nothing to do, and a tick for which the host returns nothing keeps its present cell.
int rnet_rb_resign_slot_range(RNetRb* rb, uint32_t slot, uint32_t first, uint32_t last) {
  if (!rb || !rb->sealed || slot >= kSlots || last < first) return 0;
  // Only the part of first..last inside the sealed span.
  const uint32_t span_last = rb->seal_base_tick + (rb->seal_span ? rb->seal_span - 1 : 0);
  if (rb->seal_span == 0 || last < rb->seal_base_tick || first > span_last) return 1;
  const uint32_t lo = first > rb->seal_base_tick ? first : rb->seal_base_tick;
  const uint32_t hi = last < span_last ? last : span_last;
  for (uint32_t t = lo;; t++) {
    const uint32_t r = t - rb->seal_base_tick;
    RbeInputFrame f;
    if (get_row(rb, slot, t, &f)) {
      RbeInputFrame& e = cell(rb, r, slot);
      e = f;
      e.tick = t;
      if (f.valid && (slot == rb->config.local_slot || !f.predicted)) mark(rb, slot, r);
    }
    // The loop ends on equality after the work is done, because a test of t <= hi would not end if
    // hi were the largest 32-bit tick.
    if (t == hi) break;
  }
  return 1;
}

int rnet_rb_apply_peer_seal_rows(RNetRb* rb, uint32_t epoch, uint32_t base, uint32_t target, uint32_t slot,
                                 uint32_t first_row, const RbeInputFrame* rows, uint32_t count) {
  if (!rb || !rows || slot >= kSlots || !rb->sealed) return 0;
  // Row numbers are relative to the base, so the sender's base must match exactly. A target short
  // of ours is refused too; a longer one first extends our span.
  if (epoch != rb->epoch_id || base != rb->seal_base_tick || target < rb->target_tick) return 0;
  if (target > rb->target_tick && !rnet_rb_extend_target(rb, target)) return 0;
  for (uint32_t i = 0; i < count; i++) {
    // Computed in 64 bits so that a large first_row cannot wrap round into the span. Rows past the
    // span are dropped, and the call still succeeds.
    const uint64_t k = (uint64_t)first_row + i;
    if (k >= rb->seal_span) break;
    const RbeInputFrame& in = rows[i];
    if (!in.valid) continue;
    RbeInputFrame& e = cell(rb, (uint32_t)k, slot);
    // A prediction may fill an empty or predicted cell but must not replace a confirmed frame.
    // Confirmed input from the peer replaces either.
    const bool keep_confirmed = in.predicted && e.valid && !e.predicted;
    if (!keep_confirmed) {
      e = in;
      e.tick = base + (uint32_t)k;
    }
    // Only a confirmed row from the peer makes the row authoritative.
    if (!in.predicted) mark(rb, slot, (uint32_t)k);
  }
  return 1;
}

int rnet_rb_export_seal_rows_chunk(const RNetRb* rb, uint32_t slot, uint32_t first_row, uint32_t max_rows,
                                   RbeInputFrame* out_rows, uint32_t* out_count) {
  if (!rb || !out_count || !out_rows || !rb->sealed || slot >= kSlots) return 0;
  uint32_t n = 0;
  // Starting at or past the end gives success with a count of 0, so a caller can step through
  // until nothing is returned. With span 10, first_row 8 and max_rows 4, two rows come back.
  if (first_row < rb->seal_span) {
    n = rb->seal_span - first_row;
    if (n > max_rows) n = max_rows;
  }
  for (uint32_t i = 0; i < n; i++) out_rows[i] = cell(rb, first_row + i, slot);
  *out_count = n;
  return 1;
}

// Returns the frame's valid flag, so 0 can mean either a tick outside the span or an empty row.
// Outside the span the output is zeroed.
uint8_t rnet_rb_get_sealed_frame(const RNetRb* rb, uint32_t slot, uint32_t tick, RbeInputFrame* out) {
  uint32_t r;
  if (!rb || slot >= kSlots || !in_span(rb, tick, &r)) {
    if (out) std::memset(out, 0, sizeof(*out));
    return 0;
  }
  const RbeInputFrame& e = cell(rb, r, slot);
  if (out) *out = e;
  return e.valid;
}

int rnet_rb_tick_in_sealed_span(const RNetRb* rb, uint32_t tick) {
  uint32_t r;
  return rb && in_span(rb, tick, &r);
}

int rnet_rb_seat_row_authoritative(const RNetRb* rb, uint32_t slot, uint32_t tick) {
  uint32_t r;
  if (!rb || slot >= kSlots || !in_span(rb, tick, &r)) return 0;
  const RbeInputFrame& e = cell(rb, r, slot);
  if (slot == rb->config.local_slot) return e.valid != 0;
  // The local slot needs only a valid frame, predicted or not; another slot needs its mark or a
  // confirmed frame.
  return marked(rb, slot, r) || (e.valid && !e.predicted);
}

// Goes by the marks alone. An extension can add unmarked rows, so a slot that was complete may
// become incomplete again.
int rnet_rb_peer_seal_rows_complete(const RNetRb* rb, uint32_t slot) {
  if (!rb || slot >= kSlots || !rb->sealed) return 0;
  for (uint32_t r = 0; r < rb->seal_span; r++)
    if (!marked(rb, slot, r)) return 0;
  return 1;
}

int rnet_rb_all_peer_seal_rows_complete(const RNetRb* rb) {
  if (!rb || !rb->sealed) return 0;
  // For an observer no player slot equals local_slot, so every player's rows are required.
  for (uint32_t s = 0; s < rb->config.player_count && s < kSlots; s++)
    if (s != rb->config.local_slot && !rnet_rb_peer_seal_rows_complete(rb, s)) return 0;
  return 1;
}

// Sets the phase without checking the transition. Entering COMMIT or ABORT also raises the
// watermark to the target, so target_tick must be final by then.
void rnet_rb_set_phase(RNetRb* rb, uint32_t phase) {
  if (!rb) return;
  rb->phase = phase;
  if (phase == RNET_RB_PHASE_COMMIT || phase == RNET_RB_PHASE_ABORT) raise_resolved(rb, rb->target_tick);
}

int rnet_rb_enter_tip_hold(RNetRb* rb) {
  if (!rb || !rb->sealed) return 0;
  rb->phase = RNET_RB_PHASE_TIP_HOLD;
  raise_resolved(rb, rb->target_tick);
  return 1;
}

void rnet_rb_on_post_match(RNetRb* rb) {
  if (!rb) return;
  rb->phase = RNET_RB_PHASE_COMMIT;
  raise_resolved(rb, rb->target_tick);
}

void rnet_rb_on_post_diverge(RNetRb* rb) {
  if (rb) rb->phase = RNET_RB_PHASE_VERIFY;
}

void rnet_rb_commit_promote_sealed(RNetRb* rb) {
  if (rb) raise_resolved(rb, rb->target_tick);
}

void rnet_rb_set_peer_convergence(RNetRb* rb, uint32_t tick) {
  if (rb) raise_resolved(rb, tick);
}

void rnet_rb_demote_resolved_through(RNetRb* rb, uint32_t tick) {
  if (rb && tick < rb->resolved_through) rb->resolved_through = tick;
}

int rnet_rb_decide_stick_replace(const RNetRb* rb, const RNetContractInput* stored,
                                 const RNetContractInput* confirmed, int flag) {
  RNetContractParams params;
  rnet_input_contract_params_init_defaults(&params);
  // The contract parameters are fresh defaults on each call; only the host's contract callbacks
  // come from the record, and a null record passes none.
  return rnet_input_contract_stick_replace_decide(stored, confirmed, flag, &params, rb ? &rb->cb.contract : nullptr);
}

void rnet_rb_enqueue_event(RNetRb* rb, const RNetRbEvent* event) {
  if (!rb || !event) return;
  const uint32_t next = (rb->event_write + 1) % RNET_RB_EVENT_QUEUE;
  // When the queue is full the new event is dropped without a sign to the caller, and the older
  // ones are kept.
  if (next == rb->event_read) return;  // full: at most seven pending
  rb->events[rb->event_write] = *event;
  rb->event_write = next;
}

int rnet_rb_drain_next_event(RNetRb* rb, RNetRbEvent* out) {
  if (!rb || rb->event_read == rb->event_write) return 0;
  // A null out still consumes the event.
  if (out) *out = rb->events[rb->event_read];
  rb->event_read = (rb->event_read + 1) % RNET_RB_EVENT_QUEUE;
  return 1;
}

int rnet_rb_has_pending_events(const RNetRb* rb) { return rb && rb->event_read != rb->event_write; }

}  // extern "C"
