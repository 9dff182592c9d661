// Input contract: whether a confirmed input may silently replace a stored
// (possibly predicted) one or whether the difference is a correction worth a
// rollback. Pure functions; the rollback controller treats decisions 0 and 1
// as corrections.
#include <cstdlib>

#include "rnet/rnet.h"

namespace {

int32_t mag(int32_t v) { return v < 0 ? -v : v; }
int32_t sign(int32_t v) { return (v > 0) - (v < 0); }

// Both axis magnitudes at most t.
bool within(int32_t x, int32_t y, int32_t t) { return mag(x) <= t && mag(y) <= t; }

// True for either sign of the marker, so with 85 both 85 and -85 match. A marker of 0 switches the
// test off.
bool is_marker(int32_t v, const RNetContractParams* p) {
  return p->digital_marker != 0 && (v == p->digital_marker || v == -(int32_t)p->digital_marker);
}

// Both values must reach min, so small wobble around the centre is no reversal. With min 8, 10
// against -9 reverses but 10 against -7 does not.
bool reverses(int32_t a, int32_t b, int32_t min) { return mag(a) >= min && mag(b) >= min && sign(a) != sign(b); }

int32_t max_mag(int32_t x, int32_t y) { return mag(x) > mag(y) ? mag(x) : mag(y); }

// The confirmed stick is a release of the stored one: the stored one beyond
// the release dead zone and the confirmed one within it, or smaller by more
// than the dead zone.
bool is_release(const RNetContractInput* s, const RNetContractInput* c, const RNetContractParams* p) {
  if (within(s->stick_x, s->stick_y, p->release_deadzone)) return false;
  if (within(c->stick_x, c->stick_y, p->release_deadzone)) return true;
  // Compares the larger axis of each stick, not the vector length. With a dead zone of 12, stored
  // (60,0) and confirmed (40,0) give 52 < 60, a release; confirmed (48,0) gives 60 < 60, which is
  // not.
  return p->release_deadzone + max_mag(c->stick_x, c->stick_y) < max_mag(s->stick_x, s->stick_y);
}

}  // namespace

extern "C" {

void rnet_input_contract_params_init_defaults(RNetContractParams* p) {
  if (!p) return;
  p->release_deadzone = 12;
  p->press_deadzone = 14;
  p->jitter_tolerance = 3;
  // Must stay above jitter_tolerance, or the drift results are switched off.
  p->drift_tolerance = 12;
  p->analog_deadzone = 12;
  p->flip_min = 8;
  p->reserved = 14;
  p->x_flip_min = 4;
  p->max_axis_delta = 40;
  p->dash_gate = 56;
  p->digital_marker = 85;
}

// Analog means off centre with neither axis sitting exactly on the digital marker.
int rnet_input_contract_stick_looks_analog(int32_t x, int32_t y, const RNetContractParams* p) {
  if (!p) return 0;
  return !within(x, y, p->analog_deadzone) && !is_marker(x, p) && !is_marker(y, p);
}

int rnet_input_contract_stick_same_analog_intent(int32_t x1, int32_t y1, int32_t x2, int32_t y2,
                                                 const RNetContractParams* p) {
  if (!p) return 0;
  return rnet_input_contract_stick_looks_analog(x1, y1, p) && rnet_input_contract_stick_looks_analog(x2, y2, p) &&
         !reverses(x1, x2, p->flip_min) && !reverses(y1, y2, p->flip_min);
}

// Reports that the two x values fall on different sides of the gate, or beyond it in opposite
// directions. At 56, 60 against 50 and 60 against -60 disagree; 50 against -50 does not. A gate
// below 1 disables the test.
int rnet_input_contract_stick_dash_gate_disagree_x(int32_t x1, int32_t x2, const RNetContractParams* p) {
  if (!p || p->dash_gate < 1) return 0;
  const bool d1 = mag(x1) >= p->dash_gate, d2 = mag(x2) >= p->dash_gate;
  if (d1 != d2) return 1;
  return d1 && d2 && sign(x1) != sign(x2);
}

int rnet_input_contract_stick_replace_is_release(const RNetContractInput* s, const RNetContractInput* c,
                                                 const RNetContractParams* p) {
  if (!s || !c || !p) return 0;
  return is_release(s, c, p);
}

// Returns 1 when the difference needs a correction. Missing arguments and differing buttons count
// as significant, so doubt leads to a correction.
int rnet_input_contract_correction_is_significant(const RNetContractInput* s, const RNetContractInput* c,
                                                  int marker_rules, const RNetContractParams* p) {
  if (!s || !c || !p || s->buttons != c->buttons) return 1;
  const int32_t sx = s->stick_x, sy = s->stick_y, cx = c->stick_x, cy = c->stick_y;
  if (marker_rules && p->digital_marker != 0) {
    // A digital direction let go while the other axis stays near centre.
    if (is_marker(sy, p) && !is_marker(cy, p) && mag(sx) <= 14 && mag(cy) <= 25 && mag(cx) < 15) return 0;
    // Example: stored (85,0) and confirmed (10,3) return 0 here, although the x change of 75 would
    // fail the delta tests below.
    if (is_marker(sx, p) && !is_marker(cx, p) && mag(sy) <= 14 && mag(cx) <= 25 && mag(cy) < 15) return 0;
  }
  const int32_t d = marker_rules ? p->press_deadzone : p->release_deadzone;
  // The stick left the centre. The checks against 26 matter just when d is 26 or more; below that,
  // such a value is already outside the dead zone.
  if (within(sx, sy, d) && (!within(cx, cy, d) || mag(cx) >= 26 || mag(cy) >= 26)) return 1;
  // A sign flip is tested on x alone and at a low threshold, so 10 to -5 is significant; y relies
  // on the size tests below.
  if (mag(sx) > p->x_flip_min && mag(cx) > p->x_flip_min && sign(sx) != sign(cx)) return 1;
  const int32_t dx = mag(cx - sx), dy = mag(cy - sy);
  // This cap changes the result just when d is larger than max_axis_delta.
  if (dx > p->max_axis_delta || dy > p->max_axis_delta) return 1;
  // With d 12, x going from 30 to 38 is ignored and 30 to 45 is significant. A d of 0 makes any
  // change count.
  if (d > 0) return dx > d || dy > d;
  return dx != 0 || dy != 0;
}

// The first matching class wins: 0 not comparable, 1 release, 2 press from centre, 3 jitter, 4
// drift, 5 anything else. With the defaults and stored (50,0), confirmed (30,0) gives 1, (52,1)
// gives 3 and (58,0) gives 4.
int rnet_input_contract_classify_correction(const RNetContractInput* s, const RNetContractInput* c,
                                            const RNetContractParams* p) {
  if (!s || !c || !p || s->buttons != c->buttons) return 0;
  const int32_t sx = s->stick_x, sy = s->stick_y, cx = c->stick_x, cy = c->stick_y;
  if (is_release(s, c, p)) return 1;
  if (within(sx, sy, p->press_deadzone) && !within(cx, cy, p->press_deadzone)) return 2;
  // Centred or digital values get 5 before the tolerances are tried, so even a difference of 1
  // there is not called jitter.
  if (within(sx, sy, p->analog_deadzone) || within(cx, cy, p->analog_deadzone) || is_marker(sx, p) ||
      is_marker(sy, p) || is_marker(cx, p) || is_marker(cy, p))
    return 5;
  if (reverses(sx, cx, p->flip_min) || reverses(sy, cy, p->flip_min)) return 5;
  const int32_t dx = mag(cx - sx), dy = mag(cy - sy);
  if (p->jitter_tolerance > 0 && dx <= p->jitter_tolerance && dy <= p->jitter_tolerance) return 3;
  if (p->drift_tolerance > p->jitter_tolerance && dx <= p->drift_tolerance && dy <= p->drift_tolerance) return 4;
  return 5;
}

// The tests run from strongest to weakest and the first match returns, so their order is part of
// the contract. Hooks are optional, and each may settle the case at its own step.
int rnet_input_contract_stick_replace_decide(const RNetContractInput* s, const RNetContractInput* c, int analog,
                                             const RNetContractParams* p, const RNetContractHooks* hooks) {
  if (!s || !c || !p) return RNET_CONTRACT_CORRECTION;
  // Zeroed hooks stand in for a null pointer, so one null check per function pointer is enough
  // below.
  const RNetContractHooks none = {};
  const RNetContractHooks& h = hooks ? *hooks : none;
  const int32_t sx = s->stick_x, sy = s->stick_y, cx = c->stick_x, cy = c->stick_y;

  if (s->tick == c->tick && s->buttons == c->buttons && sx == cx && sy == cy) {
    if (s->predicted && h.identical_predicted && h.identical_predicted(h.user, c, analog, p))
      return RNET_CONTRACT_CORRECTION_PREDICTED;
    return RNET_CONTRACT_IDENTICAL;
  }
  // Runs before any stick comparison, so this hook may accept a stick difference of any size,
  // including a release.
  if (s->buttons == c->buttons && h.same_buttons && h.same_buttons(h.user, c, analog, p))
    return RNET_CONTRACT_REPLACED_SAME_BUTTONS;

  if (!analog) {
    // Tested before the lenient hook, which therefore cannot accept a release on the non-analog
    // path.
    if (is_release(s, c, p)) return RNET_CONTRACT_CORRECTION;
    // The limit grows with the confirmed deflection: stored (40,0) with confirmed (35,0) gives 12
    // + 35 = 47, while a centred stored stick gives 12.
    const int32_t threshold = within(sx, sy, p->release_deadzone)
                                  ? p->release_deadzone
                                  : p->release_deadzone + max_mag(cx, cy);
    if (h.lenient_replace && h.lenient_replace(h.user, c, threshold, p)) return RNET_CONTRACT_REPLACED_LENIENT;
    return rnet_input_contract_correction_is_significant(s, c, 0, p) ? RNET_CONTRACT_CORRECTION
                                                                     : RNET_CONTRACT_NOT_SIGNIFICANT;
  }

  // Past this test both sticks are analog, point the same way and agree on the dash gate, so the
  // steps below can judge by distance alone.
  if (s->buttons != c->buttons || is_release(s, c, p) || within(sx, sy, p->analog_deadzone) ||
      within(cx, cy, p->analog_deadzone) || is_marker(sx, p) || is_marker(sy, p) || is_marker(cx, p) ||
      is_marker(cy, p) || !rnet_input_contract_stick_same_analog_intent(sx, sy, cx, cy, p) ||
      rnet_input_contract_stick_dash_gate_disagree_x(sx, cx, p))
    return RNET_CONTRACT_CORRECTION;
  const int32_t dx = mag(cx - sx), dy = mag(cy - sy);
  if (h.small_change && h.small_change(h.user, dx, dy, p->jitter_tolerance, s->predicted))
    return RNET_CONTRACT_REPLACED_SMALL_CHANGE;
  // Comes after small_change, which can therefore still accept, but before the jitter and drift
  // tolerances, which this hook overrides.
  if (h.force_correction && h.force_correction(h.user, s)) return RNET_CONTRACT_CORRECTION;
  // The tolerances apply without a hook just to an input that was not predicted.
  if (!s->predicted) {
    if (p->jitter_tolerance > 0 && dx <= p->jitter_tolerance && dy <= p->jitter_tolerance)
      return RNET_CONTRACT_JITTER;
    if (p->drift_tolerance > p->jitter_tolerance && dx <= p->drift_tolerance && dy <= p->drift_tolerance)
      return RNET_CONTRACT_DRIFT;
    return RNET_CONTRACT_CORRECTION;
  }
  // The hook is asked after the distance test passes, so it cannot accept a change beyond the
  // drift tolerance.
  if (dx <= p->drift_tolerance && dy <= p->drift_tolerance && h.promote_within_drift &&
      h.promote_within_drift(h.user, s))
    return RNET_CONTRACT_REPLACED_WITHIN_DRIFT;
  // A predicted input that no hook accepted is corrected, even when it differs by 1.
  return RNET_CONTRACT_CORRECTION;
}

}  // extern "C"
