// Rollback engine: input-contract decisions, the episode record (sealing,
// extension, peer rows and their authority, watermark, events), digest
// agreement (with a property test over random interleavings), input history
// (the snapshot ring has its own file); and two simulated peers with a toy deterministic
// game that predict, roll back and agree under loss and reordering.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "platform/platform.h"
#include "rnet/rnet.h"

namespace {

RNetContractInput in(int8_t x, int8_t y, uint16_t buttons = 0xFFFF, uint32_t tick = 1, uint8_t predicted = 0) {
  return RNetContractInput{tick, buttons, x, y, predicted};
}

RNetContractParams defaults() {
  RNetContractParams p;
  rnet_input_contract_params_init_defaults(&p);
  return p;
}

TEST(InputContract, Decisions) {
  const RNetContractParams p = defaults();
  struct Case {
    const char* what;
    RNetContractInput stored, confirmed;
    int analog;
    int decision;
  } cases[] = {
      {"identical", in(10, 10), in(10, 10), 1, RNET_CONTRACT_IDENTICAL},
      {"identical of another tick", in(40, 40, 0xFFFF, 1), in(40, 40, 0xFFFF, 2), 1, RNET_CONTRACT_JITTER},
      {"press from centre, lenient", in(0, 0), in(20, 0), 0, RNET_CONTRACT_CORRECTION},
      {"release, lenient", in(60, 0), in(5, 0), 0, RNET_CONTRACT_CORRECTION},
      {"small wobble, lenient", in(30, 30), in(35, 28), 0, RNET_CONTRACT_NOT_SIGNIFICANT},
      {"jitter", in(40, 40), in(42, 38), 1, RNET_CONTRACT_JITTER},
      {"drift", in(40, 40), in(48, 33), 1, RNET_CONTRACT_DRIFT},
      {"beyond drift and dash", in(40, 40), in(60, 40), 1, RNET_CONTRACT_CORRECTION},
      {"reversal", in(40, 0), in(-40, 0), 1, RNET_CONTRACT_CORRECTION},
      {"reversal, lenient", in(40, 0), in(-40, 0), 0, RNET_CONTRACT_CORRECTION},
      {"digital marker", in(85, 0), in(20, 0), 1, RNET_CONTRACT_CORRECTION},
      {"buttons differ", in(40, 40, 0xFFFE), in(40, 41), 1, RNET_CONTRACT_CORRECTION},
      {"predicted within drift without the hook", in(40, 40, 0xFFFF, 1, 1), in(44, 40), 1,
       RNET_CONTRACT_CORRECTION},
  };
  for (const Case& c : cases)
    EXPECT_EQ(rnet_input_contract_stick_replace_decide(&c.stored, &c.confirmed, c.analog, &p, nullptr), c.decision)
        << c.what;
}

TEST(InputContract, HooksAndHelpers) {
  const RNetContractParams p = defaults();
  RNetContractHooks h = {};
  h.promote_within_drift = [](void*, const RNetContractInput*) { return 1; };
  h.identical_predicted = [](void*, const RNetContractInput*, int, const RNetContractParams*) { return 1; };
  RNetContractInput stored = in(40, 40, 0xFFFF, 1, 1), near = in(44, 40), same = in(40, 40);
  EXPECT_EQ(rnet_input_contract_stick_replace_decide(&stored, &near, 1, &p, &h), RNET_CONTRACT_REPLACED_WITHIN_DRIFT);
  EXPECT_EQ(rnet_input_contract_stick_replace_decide(&stored, &same, 1, &p, &h),
            RNET_CONTRACT_CORRECTION_PREDICTED);

  // Dash gate on x.
  EXPECT_TRUE(rnet_input_contract_stick_dash_gate_disagree_x(60, 50, &p));
  EXPECT_TRUE(rnet_input_contract_stick_dash_gate_disagree_x(60, -60, &p));
  EXPECT_FALSE(rnet_input_contract_stick_dash_gate_disagree_x(60, 70, &p));
  // With every parameter 0, any axis difference is significant.
  RNetContractParams zero = {};
  RNetContractInput a = in(5, 5), b = in(5, 6);
  EXPECT_TRUE(rnet_input_contract_correction_is_significant(&a, &b, 0, &zero));
  EXPECT_FALSE(rnet_input_contract_correction_is_significant(&a, &a, 0, &zero));
  // Classes: release, press, jitter, drift.
  RNetContractInput s1 = in(60, 0), c1 = in(5, 0), s2 = in(0, 0), c2 = in(30, 0), s3 = in(40, 40), c3 = in(41, 40),
                    c4 = in(50, 40);
  EXPECT_EQ(rnet_input_contract_classify_correction(&s1, &c1, &p), 1);
  EXPECT_EQ(rnet_input_contract_classify_correction(&s2, &c2, &p), 2);
  EXPECT_EQ(rnet_input_contract_classify_correction(&s3, &c3, &p), 3);
  EXPECT_EQ(rnet_input_contract_classify_correction(&s3, &c4, &p), 4);
  // -128 has magnitude 128: analog, not a marker.
  EXPECT_TRUE(rnet_input_contract_stick_looks_analog(-128, 0, &p));
  EXPECT_FALSE(rnet_input_contract_stick_looks_analog(-85, 0, &p));
}

// ---- episode record ------------------------------------------------------

// Input rows the record reads: a fixed table by slot and tick.
struct Rows {
  bool local_valid = true;
  bool remote_confirmed = true;
  static int get(void* user, int32_t slot, uint32_t tick, RbeInputFrame* out) {
    const Rows* r = static_cast<const Rows*>(user);
    *out = RbeInputFrame{tick, (uint16_t)(0xFF00 | slot), (int8_t)(tick & 0x3F), (int8_t)slot, 0, 1, 1, 0};
    if (slot == 0) return r->local_valid;
    out->predicted = r->remote_confirmed ? 0 : 1;
    return slot < 2;
  }
};

int no_op_tick(void*, uint32_t) { return 1; }
int no_op(void*) { return 1; }

RNetRb* make_rb(Rows& rows, RNetRbConfig cfg = {0, 2, 0, 2, 24, 0, 24}) {
  RNetRbHostCallbacks cb = {};
  cb.user = &rows;
  cb.load_state = no_op_tick;
  cb.advance_sim = no_op;
  cb.get_input_row = Rows::get;
  return rnet_rb_create(&cfg, &cb);
}

TEST(RollbackRecord, CreationNormalisesItsConfiguration) {
  Rows rows;
  RNetRb* observer = make_rb(rows, RNetRbConfig{2, 2, 0, 0, 0, 0, 0});
  ASSERT_TRUE(observer);
  EXPECT_TRUE(rnet_rb_is_observer(observer));
  EXPECT_EQ(rnet_rb_get_tip_seal_slack(observer), 0u);
  EXPECT_EQ(rnet_rb_get_light_tip_max_depth(observer), 16u);
  rnet_rb_destroy(observer);
  EXPECT_EQ(make_rb(rows, RNetRbConfig{3, 2, 0, 2, 0, 0, 0}), nullptr);
  RNetRb* rb = make_rb(rows, RNetRbConfig{0, 2, 500, 20, 40, 0, 99});
  EXPECT_EQ(rnet_rb_get_tip_runway(rb), 32u);
  EXPECT_EQ(rnet_rb_get_tip_seal_slack(rb), 2u);  // runway given
  EXPECT_EQ(rnet_rb_get_light_tip_max_depth(rb), 32u);
  EXPECT_EQ(rnet_rb_suggest_target(rb, 10, 7), 12u);
  EXPECT_EQ(rnet_rb_suggest_target(rb, 0xFFFFFFFEu, 0), 0xFFFFFFFEu);  // no wrap
  rnet_rb_destroy(rb);
  RNetRbHostCallbacks missing = {};
  RNetRbConfig cfg = {};
  EXPECT_EQ(rnet_rb_create(&cfg, &missing), nullptr);
  // An absent record answers neutrally.
  EXPECT_EQ(rnet_rb_get_corrected_slot(nullptr), -1);
  EXPECT_EQ(rnet_rb_get_light_tip_max_depth(nullptr), 16u);
}

TEST(RollbackRecord, SealingExtensionAndAuthority) {
  Rows rows;
  RNetRb* rb = make_rb(rows);
  RNetRbEpisode ep = {7, 100, 99, 120, 1, 1, 0, 0, 0};
  rnet_rb_begin_episode(rb, &ep);
  EXPECT_EQ(rnet_rb_get_phase(rb), (uint32_t)RNET_RB_PHASE_SEAL);
  rnet_rb_seal_inputs(rb, 100, 299);  // 200 ticks, capacity 128
  EXPECT_EQ(rnet_rb_get_seal_span(rb), 128u);
  EXPECT_EQ(rnet_rb_get_target_tick(rb), 227u);
  // Rows 64 and up are authoritative only because the peer's row was
  // confirmed, and every row is marked: the span is complete.
  EXPECT_TRUE(rnet_rb_seat_row_authoritative(rb, 1, 200));
  EXPECT_TRUE(rnet_rb_peer_seal_rows_complete(rb, 1));
  EXPECT_TRUE(rnet_rb_all_peer_seal_rows_complete(rb));
  RbeInputFrame f;
  EXPECT_EQ(rnet_rb_get_sealed_frame(rb, 1, 150, &f), 1);
  EXPECT_EQ(f.tick, 150u);
  EXPECT_EQ(rnet_rb_get_sealed_frame(rb, 1, 228, &f), 0);  // outside the span

  // A new episode with predicted peer rows: nothing is authoritative yet.
  rows.remote_confirmed = false;
  rnet_rb_begin_episode(rb, &ep);
  rnet_rb_seal_inputs(rb, 100, 169);  // 70 rows
  EXPECT_FALSE(rnet_rb_peer_seal_rows_complete(rb, 1));
  // The peer sends rows 0..63 confirmed: rows 64..69 still lack authority.
  std::vector<RbeInputFrame> peer(70);
  for (uint32_t i = 0; i < 70; i++) peer[i] = RbeInputFrame{100 + i, 0x1234, 1, 2, 0, 1, 1, 0};
  ASSERT_TRUE(rnet_rb_apply_peer_seal_rows(rb, 7, 100, 169, 1, 0, peer.data(), 64));
  EXPECT_FALSE(rnet_rb_peer_seal_rows_complete(rb, 1));
  EXPECT_FALSE(rnet_rb_seat_row_authoritative(rb, 1, 165));
  // Predicted peer rows neither replace nor mark.
  for (auto& r : peer) r.predicted = 1;
  ASSERT_TRUE(rnet_rb_apply_peer_seal_rows(rb, 7, 100, 169, 1, 64, peer.data() + 64, 6));
  EXPECT_FALSE(rnet_rb_peer_seal_rows_complete(rb, 1));
  for (auto& r : peer) r.predicted = 0;
  ASSERT_TRUE(rnet_rb_apply_peer_seal_rows(rb, 7, 100, 169, 1, 64, peer.data() + 64, 6));
  EXPECT_TRUE(rnet_rb_peer_seal_rows_complete(rb, 1));
  // A predicted row never replaces a confirmed entry.
  RbeInputFrame other = {110, 0x0001, 9, 9, 1, 1, 1, 0};
  ASSERT_TRUE(rnet_rb_apply_peer_seal_rows(rb, 7, 100, 169, 1, 10, &other, 1));
  rnet_rb_get_sealed_frame(rb, 1, 110, &f);
  EXPECT_EQ(f.buttons, 0x1234);
  // Wrong epoch, wrong base or an earlier target are refused.
  EXPECT_FALSE(rnet_rb_apply_peer_seal_rows(rb, 8, 100, 169, 1, 0, peer.data(), 1));
  EXPECT_FALSE(rnet_rb_apply_peer_seal_rows(rb, 7, 101, 169, 1, 0, peer.data(), 1));
  EXPECT_FALSE(rnet_rb_apply_peer_seal_rows(rb, 7, 100, 150, 1, 0, peer.data(), 1));

  // Extension: within 64 rows of the base only; at or before the target it
  // only turns verify back into replay.
  rnet_rb_set_phase(rb, RNET_RB_PHASE_VERIFY);
  EXPECT_TRUE(rnet_rb_extend_target(rb, 150));
  EXPECT_EQ(rnet_rb_get_phase(rb), (uint32_t)RNET_RB_PHASE_REPLAY);
  EXPECT_EQ(rnet_rb_get_seal_span(rb), 70u);
  rnet_rb_begin_episode(rb, &ep);
  rnet_rb_seal_inputs(rb, 100, 119);
  EXPECT_TRUE(rnet_rb_extend_target(rb, 163));  // 64 rows
  EXPECT_EQ(rnet_rb_get_seal_span(rb), 64u);
  EXPECT_FALSE(rnet_rb_can_extend_target(rb, 164));

  // Export in chunks.
  RbeInputFrame out[24];
  uint32_t n = 0;
  ASSERT_TRUE(rnet_rb_export_seal_rows_chunk(rb, 0, 50, 24, out, &n));
  EXPECT_EQ(n, 14u);
  EXPECT_EQ(out[0].tick, 150u);
  ASSERT_TRUE(rnet_rb_export_seal_rows_chunk(rb, 0, 64, 24, out, &n));
  EXPECT_EQ(n, 0u);

  // Resigning a slot over a range reaching past the span.
  rows.remote_confirmed = true;
  EXPECT_TRUE(rnet_rb_resign_slot_range(rb, 1, 90, 0xFFFFFFF0u));
  EXPECT_TRUE(rnet_rb_peer_seal_rows_complete(rb, 1));
  rnet_rb_destroy(rb);
}

TEST(RollbackRecord, WatermarkLightTipAndEvents) {
  Rows rows;
  RNetRb* rb = make_rb(rows);
  EXPECT_TRUE(rnet_rb_is_light_tip_candidate(10, 12, 0));
  EXPECT_FALSE(rnet_rb_is_light_tip_candidate(10, 13, 0));
  EXPECT_TRUE(rnet_rb_is_light_tip_candidate(10, 20, 10));
  EXPECT_FALSE(rnet_rb_is_light_tip_candidate(10, 20, 11));
  EXPECT_FALSE(rnet_rb_is_light_tip_candidate(10, 30, 5));  // deeper than 16
  RNetRbEpisode ep = {1, 11, 10, 12, -1, 1, 0, 0, 0};
  rnet_rb_begin_episode(rb, &ep);
  EXPECT_TRUE(rnet_rb_recommend_light_tip(rb));
  ep.from_peer_notify = 1;
  rnet_rb_begin_episode(rb, &ep);
  EXPECT_FALSE(rnet_rb_recommend_light_tip(rb));

  rnet_rb_seal_inputs(rb, 10, 40);
  rnet_rb_set_phase(rb, RNET_RB_PHASE_VERIFY);
  EXPECT_TRUE(rnet_rb_enter_tip_hold(rb));
  EXPECT_EQ(rnet_rb_resolved_through(rb), 40u);
  rnet_rb_set_peer_convergence(rb, 30);  // only moves up
  EXPECT_EQ(rnet_rb_resolved_through(rb), 40u);
  rnet_rb_demote_resolved_through(rb, 25);
  EXPECT_EQ(rnet_rb_resolved_through(rb), 25u);
  rnet_rb_session_reset(rb);
  EXPECT_EQ(rnet_rb_get_phase(rb), 0u);
  EXPECT_EQ(rnet_rb_resolved_through(rb), 25u);  // outlives episodes
  EXPECT_EQ(rnet_rb_get_corrected_slot(rb), -1);
  EXPECT_FALSE(rnet_rb_enter_tip_hold(rb));  // nothing sealed

  for (uint32_t i = 0; i < 8; i++) {
    RNetRbEvent e = {{i, 0, 0, 0, 0, 0, 0}};
    rnet_rb_enqueue_event(rb, &e);
  }
  RNetRbEvent e;
  uint32_t drained = 0;
  while (rnet_rb_drain_next_event(rb, &e)) EXPECT_EQ(e.words[0], drained++);
  EXPECT_EQ(drained, 7u);  // the eighth was dropped
  rnet_rb_destroy(rb);
}

// ---- digest agreement ----------------------------------------------------

TEST(HashCheck, WatermarkRules) {
  RbeHashCheck hc;
  rbe_hc_reset(&hc);
  for (uint32_t t = 1; t <= 10; t++) {
    rbe_hc_note_local(&hc, t, t * 3);
    rbe_hc_note_peer(&hc, t, t * 3);
  }
  EXPECT_EQ(rbe_hc_resolved_through(&hc), 0u);
  EXPECT_FALSE(rbe_hc_confirm_through(&hc, 0));
  rbe_hc_note_local(&hc, 0, 5);
  rbe_hc_note_peer(&hc, 0, 5);
  EXPECT_EQ(rbe_hc_resolved_through(&hc), 10u);
  rbe_hc_note_local(&hc, 11, 1);
  rbe_hc_note_peer(&hc, 11, 2);
  uint32_t t, l, p;
  ASSERT_TRUE(rbe_hc_peek_mismatch(&hc, &t, &l, &p));
  EXPECT_EQ(t, 11u);
  EXPECT_EQ(l, 1u);
  EXPECT_EQ(p, 2u);
  EXPECT_EQ(rbe_hc_resolved_through(&hc), 10u);
  // A tick 128 later replaces the older one.
  rbe_hc_note_peer(&hc, 139, 9);
  EXPECT_FALSE(rbe_hc_peer_digest(&hc, 11, &p));
  EXPECT_TRUE(rbe_hc_peer_digest(&hc, 139, &p));

  // Healing over a gap neither side fills; refused when any later pair differs.
  rbe_hc_prime_after(&hc, 20);
  rbe_hc_note_local(&hc, 25, 1);
  rbe_hc_note_peer(&hc, 25, 1);
  rbe_hc_note_local(&hc, 30, 7);  // one side only: ignored
  EXPECT_TRUE(rbe_hc_heal_stale_gap(&hc));
  EXPECT_EQ(rbe_hc_resolved_through(&hc), 25u);
  rbe_hc_prime_after(&hc, 20);
  rbe_hc_note_local(&hc, 25, 1);
  rbe_hc_note_peer(&hc, 25, 1);
  rbe_hc_note_local(&hc, 90, 1);
  rbe_hc_note_peer(&hc, 90, 2);
  EXPECT_FALSE(rbe_hc_heal_stale_gap(&hc));
  EXPECT_EQ(rbe_hc_resolved_through(&hc), 20u);
}

// A side that runs ticks again forgets their digests and lowers the
// watermark, but never raises it over ticks not compared; a tick whose
// digests were compared and differed stays a fork after they leave the
// window, until it is run again.
TEST(HashCheck, ForgettingNeverRaisesTheWatermarkAndAComparedForkIsNotHealedOver) {
  RbeHashCheck hc;
  auto both = [&](uint32_t from, uint32_t to) {
    for (uint32_t t = from; t <= to; t++) {
      rbe_hc_note_local(&hc, t, t * 3);
      rbe_hc_note_peer(&hc, t, t * 3);
    }
  };
  auto differ = [&](uint32_t t) {
    rbe_hc_note_local(&hc, t, 1);
    rbe_hc_note_peer(&hc, t, 2);
  };
  rbe_hc_prime_after(&hc, 0);
  both(1, 10);
  differ(11);
  both(12, 20);
  ASSERT_EQ(rbe_hc_resolved_through(&hc), 10u);
  uint32_t d = 0;
  rbe_hc_forget_after(&hc, 15);  // above the watermark: kept there
  EXPECT_EQ(rbe_hc_resolved_through(&hc), 10u);
  EXPECT_TRUE(rbe_hc_local_digest(&hc, 15, &d));
  EXPECT_FALSE(rbe_hc_local_digest(&hc, 16, &d));
  EXPECT_FALSE(rbe_hc_peer_digest(&hc, 16, &d));
  rbe_hc_forget_after(&hc, 5);  // below it: lowered
  EXPECT_EQ(rbe_hc_resolved_through(&hc), 5u);
  EXPECT_FALSE(rbe_hc_peer_digest(&hc, 6, &d));
  both(6, 10);
  EXPECT_EQ(rbe_hc_resolved_through(&hc), 10u);

  // The fork at 11 leaves the window while every later tick agrees.
  rbe_hc_prime_after(&hc, 0);
  both(1, 10);
  differ(11);
  both(12, 11 + RBE_HC_TICKS + 1);
  EXPECT_FALSE(rbe_hc_local_digest(&hc, 11, &d));
  EXPECT_FALSE(rbe_hc_heal_stale_gap(&hc));
  EXPECT_EQ(rbe_hc_resolved_through(&hc), 10u);
  // Run again from 10, it compares equal.
  rbe_hc_forget_after(&hc, 10);
  both(11, 30);
  EXPECT_EQ(rbe_hc_resolved_through(&hc), 30u);

  // A prime through the tick before a compared fork (a commit at the tip
  // below it) vouches for that tick only: the gap heal still stops there.
  differ(31);
  rbe_hc_prime_after(&hc, 30);
  both(32, 40);
  EXPECT_FALSE(rbe_hc_heal_stale_gap(&hc));
  EXPECT_EQ(rbe_hc_resolved_through(&hc), 30u);
  both(31, 31);  // run again, equal
  EXPECT_EQ(rbe_hc_resolved_through(&hc), 40u);
  // A prime at or past the fork clears it.
  differ(41);
  rbe_hc_prime_after(&hc, 41);
  both(43, 45);
  EXPECT_TRUE(rbe_hc_heal_stale_gap(&hc));
  EXPECT_EQ(rbe_hc_resolved_through(&hc), 45u);
}

TEST(HashCheck, WatermarkIsTheAgreedPrefixWhateverTheOrder) {
  std::mt19937 rng(1234);
  for (int run = 0; run < 200; run++) {
    const uint32_t n = 20 + rng() % 80;
    const uint32_t bad = (rng() % 3 == 0) ? rng() % n : n;  // first disagreeing tick, or none
    struct Note {
      bool peer;
      uint32_t tick;
    };
    std::vector<Note> notes;
    for (uint32_t t = 0; t < n; t++) notes.push_back({false, t}), notes.push_back({true, t});
    std::shuffle(notes.begin(), notes.end(), rng);
    RbeHashCheck hc;
    rbe_hc_reset(&hc);
    for (const Note& x : notes) {
      const uint32_t d = x.tick * 2654435761u;
      if (x.peer)
        rbe_hc_note_peer(&hc, x.tick, x.tick == bad ? d ^ 1 : d);
      else
        rbe_hc_note_local(&hc, x.tick, d);
    }
    if (bad == 0) {
      EXPECT_FALSE(rbe_hc_confirm_through(&hc, 0));
    } else {
      EXPECT_EQ(rbe_hc_resolved_through(&hc), bad - 1) << run;
    }
    EXPECT_EQ(rbe_hc_peek_mismatch(&hc, nullptr, nullptr, nullptr), bad < n);
  }
}

// ---- input history -------------------------------------------------------

TEST(InputHistory, RingsInventionAndPromotion) {
  RbeInputHistory h;
  rbe_ih_reset(&h, 1);
  EXPECT_EQ(h.slot_count, 1);
  RbeInputFrame f = {72, 0xFFF0, 5, -5, 0, 1, 1, 0}, out;
  EXPECT_FALSE(rbe_ih_put(&h, 1, &f));  // only slot 0
  rbe_ih_reset(&h, 12);
  EXPECT_EQ(h.slot_count, 8);
  ASSERT_TRUE(rbe_ih_put(&h, 3, &f));
  EXPECT_TRUE(rbe_ih_get(&h, 3, 72, &out));
  RbeInputFrame later = f;
  later.tick = 200;
  ASSERT_TRUE(rbe_ih_put(&h, 3, &later));
  EXPECT_FALSE(rbe_ih_get(&h, 3, 72, &out));
  // Hold-last repeats the newest frame, even an invented one.
  ASSERT_TRUE(rbe_ih_invent_hold_last(&h, 3, 205, &out));
  EXPECT_EQ(out.buttons, 0xFFF0);
  EXPECT_EQ(out.predicted, 1);
  ASSERT_TRUE(rbe_ih_invent_hold_last(&h, 3, 206, &out));
  EXPECT_EQ(out.stick_x, 5);
  // Nothing within 127 ticks, or tick 0: the idle input.
  ASSERT_TRUE(rbe_ih_invent_hold_last(&h, 3, 206 + 128, &out));
  EXPECT_EQ(out.buttons, 0xFFFF);
  ASSERT_TRUE(rbe_ih_invent_hold_last(&h, 4, 0, &out));
  EXPECT_EQ(out.buttons, 0xFFFF);
  EXPECT_EQ(out.predicted, 1);
  // Promotion stores the frame as confirmed.
  RbeInputFrame corr = {206, 0x0F0F, 1, 1, 1, 1, 0, 0};
  ASSERT_TRUE(rbe_ih_promote(&h, 3, &corr));
  ASSERT_TRUE(rbe_ih_get(&h, 3, 206, &out));
  EXPECT_EQ(out.predicted, 0);
  EXPECT_EQ(out.buttons, 0x0F0F);
  RNetContractInput ci;
  rbe_ih_frame_to_contract(&corr, &ci);
  EXPECT_EQ(ci.predicted, 1);
  EXPECT_EQ(ci.tick, 206u);
}

// ---- two peers with rollback ---------------------------------------------

// A toy deterministic game: its state is a hash chain over every tick's
// inputs of both slots. Each peer predicts the other's missing input by
// holding the last one, rolls back to a snapshot when a confirmed input
// differs from its prediction, and exchanges inputs (redundantly) and the
// digests of confirmed ticks through a lossy, reordering link.
constexpr uint32_t kTicks = 300;
constexpr uint32_t kMaxAhead = 10;

struct Datagram {
  uint32_t kind;  // 1 input, 2 digest, 3 acknowledgements only
  uint32_t tick;
  uint32_t value;
  uint32_t inputs_below;   // the sender holds the receiver's inputs of every tick below this
  uint32_t digests_below;  // and has agreed digests of every tick below this
};

uint32_t step(uint32_t state, uint32_t tick, uint16_t a, uint16_t b) {
  uint32_t h = state ^ (tick * 0x9E3779B9u);
  for (uint32_t v : {(uint32_t)a, (uint32_t)b}) {
    h ^= v;
    h *= 16777619u;
  }
  return h;
}

struct Peer {
  int slot;
  RbeInputHistory history;
  RbeHashCheck hc;
  RbeSnapRing* snaps = rbe_snap_ring_create(64);
  RNetNetsim* inbox = rnet_netsim_create();
  std::vector<Datagram> direct;  // delivered at once when no simulator engages
  uint32_t sim_tick = 0;         // ticks run so far
  uint32_t state = 0;
  uint32_t confirmed_remote = 0;  // remote inputs known for ticks below this
  std::vector<uint32_t> digest_of;  // state after each tick, once confirmed
  uint32_t rollbacks = 0;
  uint32_t peer_has_inputs = 0;   // what the other side acknowledged
  uint32_t peer_has_digests = 0;

  explicit Peer(int s) : slot(s), digest_of(kTicks, 0) {
    rbe_ih_reset(&history, 2);
    rbe_hc_reset(&hc);
  }
  ~Peer() {
    rbe_snap_ring_destroy(snaps);
    rnet_netsim_destroy(inbox);
  }
  static uint16_t local_input(int slot, uint32_t tick) {
    // Changes every few ticks, so predictions are sometimes wrong.
    return (uint16_t)(((tick / (3 + slot)) * 2654435761u >> 7) & 0xFF);
  }
  uint16_t input(int s, uint32_t tick) {
    RbeInputFrame f;
    if (!rbe_ih_get(&history, s, tick, &f)) rbe_ih_invent_hold_last(&history, s, tick, &f);
    return f.buttons;
  }
  void save_snapshot() {
    uint32_t* b = static_cast<uint32_t*>(std::malloc(sizeof(uint32_t)));
    *b = state;
    rbe_snap_ring_store(snaps, sim_tick, b, sizeof(uint32_t));
  }
  // Runs tick sim_tick (both slots' inputs, predicted where missing).
  void run_tick() {
    const uint16_t a = input(0, sim_tick), b = input(1, sim_tick);
    state = step(state, sim_tick, a, b);
    sim_tick++;
    save_snapshot();  // the state after sim_tick - 1, filed under sim_tick
  }
  void receive_input(uint32_t tick, uint16_t buttons) {
    const int remote = 1 - slot;
    RbeInputFrame have;
    const bool known = rbe_ih_get(&history, remote, tick, &have);
    if (known && !have.predicted) return;  // a repeat
    RbeInputFrame f = {tick, buttons, 0, 0, 0, 1, 0, 0};
    rbe_ih_promote(&history, remote, &f);
    if (known && have.buttons != buttons && tick < sim_tick) {
      // Roll back to the state before the tick and replay.
      size_t size;
      const void* snap = rbe_snap_ring_peek(snaps, tick, &size);
      ASSERT_TRUE(snap) << "snapshot of tick " << tick;
      state = *static_cast<const uint32_t*>(snap);
      rbe_snap_ring_drop_after(snaps, tick);
      const uint32_t until = sim_tick;
      sim_tick = tick;
      // Later predictions are remade from the corrected input.
      for (uint32_t t = tick + 1; t < until; t++) {
        RbeInputFrame p;
        if (rbe_ih_get(&history, remote, t, &p) && p.predicted) rbe_ih_invent_hold_last(&history, remote, t, &p);
      }
      while (sim_tick < until) run_tick();
      rollbacks++;
    }
    while (confirmed_remote < kTicks) {
      RbeInputFrame c;
      if (!rbe_ih_get(&history, remote, confirmed_remote, &c) || c.predicted) break;
      confirmed_remote++;
    }
  }
  void deliver(const Datagram& d) {
    if (d.kind == 1) receive_input(d.tick, (uint16_t)d.value);
    if (d.kind == 2) rbe_hc_note_peer(&hc, d.tick, d.value);
    peer_has_inputs = std::max(peer_has_inputs, d.inputs_below);
    peer_has_digests = std::max(peer_has_digests, d.digests_below);
  }
  Datagram make(uint32_t kind, uint32_t tick, uint32_t value) const {
    return {kind, tick, value, confirmed_remote, digests_agreed_below()};
  }
  uint32_t digests_agreed_below() const {
    return rbe_hc_confirm_through(&hc, 0) ? rbe_hc_resolved_through(&hc) + 1 : 0;
  }
  void poll() {
    Datagram d;
    while (rnet_netsim_due(inbox, &d, sizeof(d), nullptr) == (int)sizeof(d)) deliver(d);
    for (const Datagram& x : direct) deliver(x);
    direct.clear();
  }
  // Digests of ticks whose inputs are all confirmed and already run.
  void note_confirmed_digests(std::vector<Datagram>& out) {
    const uint32_t upto = std::min(confirmed_remote, sim_tick);
    for (uint32_t t = 0; t < upto; t++) {
      size_t size;
      const void* snap = rbe_snap_ring_peek(snaps, t + 1, &size);
      if (!snap) continue;
      const uint32_t d = *static_cast<const uint32_t*>(snap);
      if (!rbe_hc_local_digest(&hc, t, nullptr)) rbe_hc_note_local(&hc, t, d);
      digest_of[t] = d;
    }
    // Everything the peer has not acknowledged, a few at a time: the link
    // drops datagrams.
    for (uint32_t t = peer_has_digests; t < upto && t < peer_has_digests + 8; t++)
      out.push_back(make(2, t, digest_of[t]));
  }
};

void send(Peer& to, const Datagram& d) {
  if (!to.inbox || !rnet_netsim_hold(to.inbox, &d, sizeof(d), nullptr)) to.direct.push_back(d);
}

TEST(RollbackPeers, AgreeOnEveryConfirmedTickUnderLossAndReordering) {
  setenv("RNET_SIM_LATENCY_MS", "8", 1);
  setenv("RNET_SIM_JITTER_MS", "6", 1);
  setenv("RNET_SIM_LOSS_PCT", "10", 1);
  setenv("RNET_SIM_SEED", "77", 1);
  Peer p0(0), p1(1);
  unsetenv("RNET_SIM_LATENCY_MS");
  unsetenv("RNET_SIM_JITTER_MS");
  unsetenv("RNET_SIM_LOSS_PCT");
  unsetenv("RNET_SIM_SEED");
  ASSERT_TRUE(p0.inbox && p1.inbox);
  Peer* peers[2] = {&p0, &p1};
  for (Peer* p : peers) p->save_snapshot();  // the start state, under tick 0
  const uint64_t start = plat_mono_ms();
  while (plat_mono_ms() - start < 20000) {
    for (int i = 0; i < 2; i++) {
      Peer& me = *peers[i];
      Peer& other = *peers[1 - i];
      me.poll();
      if (me.sim_tick < kTicks && me.sim_tick < me.confirmed_remote + kMaxAhead) {
        RbeInputFrame f = {me.sim_tick, Peer::local_input(me.slot, me.sim_tick), 0, 0, 0, 1, 0, 0};
        rbe_ih_put(&me.history, me.slot, &f);
        me.run_tick();
      }
      // Inputs the peer has not acknowledged, again at every step.
      for (uint32_t t = me.peer_has_inputs; t < me.sim_tick && t < me.peer_has_inputs + 8; t++)
        send(other, me.make(1, t, Peer::local_input(me.slot, t)));
      // Acknowledgements flow at every step, also once there is nothing
      // left to send, so the peer's resend windows keep moving.
      send(other, me.make(3, 0, 0));
      std::vector<Datagram> digests;
      me.note_confirmed_digests(digests);
      for (const Datagram& d : digests) send(other, d);
    }
    if (rbe_hc_confirm_through(&p0.hc, kTicks - 1) && rbe_hc_confirm_through(&p1.hc, kTicks - 1)) break;
    plat_sleep_ms(1);
  }
  for (Peer* p : peers) {
    EXPECT_EQ(p->sim_tick, kTicks);
    EXPECT_TRUE(rbe_hc_confirm_through(&p->hc, kTicks - 1)) << "slot " << p->slot << " agreed through "
                                                             << rbe_hc_resolved_through(&p->hc);
    EXPECT_FALSE(rbe_hc_peek_mismatch(&p->hc, nullptr, nullptr, nullptr));
  }
  EXPECT_EQ(p0.digest_of, p1.digest_of);
  EXPECT_GT(p0.rollbacks + p1.rollbacks, 0u);  // predictions were wrong at times
}

}  // namespace
