// Input history of a rollback session: the last 128 ticks of up to 8 slots,
// hold-last and idle invention of missing remote inputs, and promotion of a
// prediction once the confirmed input arrives. Fixed rings, no allocation.
#include <cstring>

#include "rnet/rnet.h"

namespace {

// A null history or a slot at or above the configured count is refused, so a history whose
// slot_count is still zero refuses every call.
bool usable(const RbeInputHistory* h, int32_t slot) { return h && slot >= 0 && slot < h->slot_count; }

RbeInputFrame& entry(RbeInputHistory* h, int32_t slot, uint32_t tick) {
  // Ticks a multiple of the ring size apart share a cell: with 128 ticks, 172 and 300 both land in
  // cell 44.
  return h->frames[slot][tick % RBE_IH_TICKS];
}

// The stored tick must match exactly, because the cell may still hold an older tick of the same
// remainder.
bool answers(const RbeInputFrame& f, uint32_t tick) { return f.valid && f.tick == tick; }

}  // namespace

extern "C" {

int rbe_ih_reset(RbeInputHistory* h, int32_t slot_count) {
  if (!h) return 0;
  std::memset(h, 0, sizeof(*h));
  // Zero and negative counts become 1 and too large ones the array size, so slot indexing stays in
  // bounds.
  h->slot_count = slot_count < 2 ? 1 : (slot_count > RBE_IH_SLOTS ? RBE_IH_SLOTS : slot_count);
  return 1;
}

int rbe_ih_put(RbeInputHistory* h, int32_t slot, const RbeInputFrame* frame) {
  if (!usable(h, slot) || !frame || !frame->valid) return 0;
  RbeInputFrame& e = entry(h, slot, frame->tick);
  e = *frame;
  e.valid = 1;
  return 1;
}

int rbe_ih_get(const RbeInputHistory* h, int32_t slot, uint32_t tick, RbeInputFrame* out) {
  if (!usable(h, slot) || !out) return 0;
  const RbeInputFrame& e = h->frames[slot][tick % RBE_IH_TICKS];
  if (!answers(e, tick)) return 0;
  *out = e;
  return 1;
}

int rbe_ih_invent_hold_last(RbeInputHistory* h, int32_t slot, uint32_t tick, RbeInputFrame* out) {
  if (!usable(h, slot)) return 0;
  // These neutral values stand when the search below finds no earlier frame.
  RbeInputFrame made = {tick, 0xFFFF, 0, 0, 1, 1, 0, 0};
  // The newest frame of the 127 ticks before, confirmed or itself invented.
  for (uint32_t back = 1; back <= RBE_IH_TICKS - 1 && back <= tick; back++) {
    // The bound back <= tick keeps the subtraction from wrapping below tick 0. Going back a full
    // ring would reach the cell of the tick being invented.
    const RbeInputFrame& e = entry(h, slot, tick - back);
    if (answers(e, tick - back)) {
      made.buttons = e.buttons;
      made.stick_x = e.stick_x;
      made.stick_y = e.stick_y;
      made.analog = e.analog ? 1 : 0;
      break;
    }
  }
  // The cell is overwritten without a look at its content, so inventing a tick whose confirmed
  // frame is already stored replaces that frame.
  entry(h, slot, tick) = made;
  h->invented++;
  if (out) *out = made;
  return 1;
}

int rbe_ih_invent_idle(RbeInputHistory* h, int32_t slot, uint32_t tick, RbeInputFrame* out) {
  if (!usable(h, slot)) return 0;
  const RbeInputFrame idle = {tick, 0xFFFF, 0, 0, 1, 1, 0, 0};
  entry(h, slot, tick) = idle;
  h->invented++;
  if (out) *out = idle;
  return 1;
}

int rbe_ih_promote(RbeInputHistory* h, int32_t slot, const RbeInputFrame* frame) {
  if (!usable(h, slot) || !frame || !frame->valid) return 0;
  RbeInputFrame& e = entry(h, slot, frame->tick);
  // The predicted flag is cleared whatever the incoming frame says, and the cell need not have
  // held a prediction: a frame for an absent tick is simply stored and still counted as promoted.
  e.tick = frame->tick;
  e.buttons = frame->buttons;
  e.stick_x = frame->stick_x;
  e.stick_y = frame->stick_y;
  e.predicted = 0;
  e.valid = 1;
  e.analog = frame->analog;
  e.reserved = frame->reserved;
  h->promoted++;
  return 1;
}

void rbe_ih_frame_to_contract(const RbeInputFrame* frame, RNetContractInput* out) {
  if (!out) return;
  // Clearing first means a null frame yields an all-zero contract input, which differs from the
  // idle frame with its 0xFFFF buttons.
  std::memset(out, 0, sizeof(*out));
  if (!frame) return;
  out->tick = frame->tick;
  out->buttons = frame->buttons;
  out->stick_x = frame->stick_x;
  out->stick_y = frame->stick_y;
  out->predicted = frame->predicted ? 1 : 0;
}

}  // extern "C"
