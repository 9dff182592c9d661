// The episode handshake both peers run: the sealed inputs of the span are
// exchanged (seal), the reloaded states are proven equal by their digests
// with a ready/GO exchange the initiator closes (baseline), the span is
// resimulated from the sealed inputs (replay), and the digests at the
// target are compared (verify). Every resend is rate-limited or bounded;
// each phase has its timeout. Also the peer frame commits an episode
// consumes itself, the resimulation audit and the CPU digest split.
//
// [SECTION] Seals
// [SECTION] Baselines
// [SECTION] Replay
// [SECTION] Verify
// [SECTION] Per-call step
// [SECTION] Audit and diagnostics
#include <cstdio>
#include <cstring>

#include "psx-runtime/cdrom/cdrom.h"
#include "psx-runtime/core/scheduler.h"
#include "psx-runtime/netplay/netplay_rollback.h"

namespace vor_netplay {
namespace {

RbController& C() { return np_rb(); }
RbEpisode& E() { return np_rb().ep; }
const RbMachinePort& P() { return np_rb_port(); }
RNetRb* rb() { return C().rb; }
uint32_t phase() { return np_rb_record_phase(); }
// Decides whether a wire message belongs to the episode now open. Seal rows and baselines that
// fail this test are stashed for an episode that may open later, while POSTs that fail it are
// dropped.
bool open_epoch(uint32_t epoch) { return np_rb_episode_is_open() && rnet_rb_get_epoch_id(rb()) == epoch; }
bool initiator() { return !rnet_rb_is_from_peer_notify(rb()); }
bool light() { return rnet_rb_recommend_light_tip(rb()) != 0; }
uint32_t load_tick() { return rnet_rb_get_load_tick(rb()); }
uint32_t target_tick() { return rnet_rb_get_target_tick(rb()); }
// The player count is read through the binding on each call, falling back to 2 when nothing is
// bound. A count below 1 also becomes 2 and one above 8 becomes 8, so 0 gives 2 and 12 gives 8;
// the slot loops below rely on that range.
int players() {
  const int n = C().bound && C().binding.player_count ? *C().binding.player_count : 2;
  return n < 1 ? 2 : n > 8 ? 8 : n;
}
uint32_t av_digest() { return P().av_digest ? P().av_digest(P().user) : 0; }
uint32_t ext_digest() { return P().ext_digest ? P().ext_digest(P().user) : 0; }
// True only when strictly more than ms milliseconds have passed since t0. A clock reading earlier
// than t0 counts as not elapsed, so a backward step can't fire a timeout.
bool elapsed(int64_t t0, int64_t ms) {
  const int64_t now = np_rb_now_ms();
  return now >= t0 && now - t0 > ms;
}
// True means hold the resend back. The first send passes because sent is still false, and a clock
// that reads earlier than the last send lets the resend through instead of blocking it until the
// clock catches up.
bool paced_out(bool sent, int64_t last) {
  const int64_t now = np_rb_now_ms();
  return sent && now >= last && now - last < kRbRexmitMs;
}

// Core part digests of the emulated machine for the handshake's lines
// (zero over another machine).
struct Parts {
  NetplayCoreDigestParts core{};
  NetplaySioDigestParts sio{};
  uint32_t spu = 0, mdec = 0, aux = 0, spad = 0, dma = 0, sio_all = 0, cd = 0;
};
Parts parts_of(const CPUState* cpu) {
  Parts p;
  // The machine digests are read only over the emulated machine and with a CPU at hand; otherwise
  // those fields keep their zeros.
  if (P().emulated && cpu) {
    netplay_core_digest_parts(cpu, &p.core);
    netplay_sio_digest_parts(&p.sio);
    p.spu = netplay_spu_digest();
    p.mdec = netplay_mdec_digest();
    p.aux = netplay_aux_digest();
    p.spad = netplay_spad_digest();
    p.dma = netplay_dma_digest();
    p.sio_all = netplay_sio_digest();
  }
  // The cd digest comes from the port, not from the machine's own digest functions, so it is
  // filled in even when the other parts stay zero.
  p.cd = P().cd_digest(P().user);
  return p;
}

}  // namespace

// ---- [SECTION] Seals ----------------------------------------------------------------

void np_rb_export_local_seals() {
  RNetSession* s = np_rb_session();
  // Rows can go out only once the inputs are sealed, since the base tick and span sent with them
  // come from the seal.
  if (!s || !rb() || !rnet_rb_inputs_sealed(rb()) || !np_rnet().send_rb_seal_rows) return;
  const uint32_t slot = (uint32_t)np_rb_local_slot();
  RbeInputFrame rows[kRbSealRowsMax];
  uint32_t first = 0, total = 0, valid = 0;
  // The span is sent in chunks of at most kRbSealRowsMax rows, with first carrying the row offset
  // of the next chunk. A short chunk is the last one; a span that is an exact multiple of the
  // maximum ends instead on the following export, which yields no rows.
  for (;;) {
    uint32_t n = 0;
    if (!rnet_rb_export_seal_rows_chunk(rb(), slot, first, kRbSealRowsMax, rows, &n) || n == 0) break;
    np_rnet().send_rb_seal_rows(s, rnet_rb_get_epoch_id(rb()), rnet_rb_get_seal_base_tick(rb()), target_tick(),
                                (uint8_t)slot, first, rows, n);
    for (uint32_t i = 0; i < n; i++) valid += rows[i].valid ? 1 : 0;
    total += n;
    first += n;
    if (n < kRbSealRowsMax) break;
  }
  if (total && !E().seal_export_logged) {
    E().seal_export_logged = 1;
    std::printf("tarvel: rb seal export slot=%d rows=%u valid=%u span=%u\n", (int)slot, total, valid,
                rnet_rb_get_seal_span(rb()));
  }
}

// Hands the rows that arrived before the episode opened to the controller. Every stash entry is
// freed here, applied or not, so this has to run with the new episode already open: rows whose
// epoch does not match at that moment are gone and must come again by the peer's resend.
void np_rb_apply_stashed_seal_rows() {
  RbEpisode& e = E();
  for (RbSealStash& st : e.seals) {
    if (st.in_use && open_epoch(st.epoch)) {
      std::printf("tarvel: rb seal_rows unstash epoch=%u slot=%u row_begin=%u n=%u\n", st.epoch, st.slot, st.first_row,
                  st.count);
      rnet_rb_apply_peer_seal_rows(rb(), st.epoch, st.base, st.target, st.slot, st.first_row, st.rows, st.count);
    }
    st.in_use = 0;
  }
  e.seal_stash_logged = 0;
}

// Tells whether every peer slot has a usable row for each tick of the sealed span. It gates both
// the step from seal to baseline and the step from baseline to replay. The local slot is skipped
// because its rows are made here, and a span of zero ticks counts as arrived.
bool np_rb_peer_seal_rows_arrived() {
  RNetRb* r = rb();
  if (!r || !rnet_rb_inputs_sealed(r)) return false;
  const uint32_t base = rnet_rb_get_seal_base_tick(r), span = rnet_rb_get_seal_span(r);
  for (int s = 0; s < players(); s++) {
    if (s == np_rb_local_slot()) continue;
    for (uint32_t i = 0; i < span; i++) {
      RbeInputFrame f;
      // A peer slot's cell holds a frame only when it was confirmed here or
      // came in the peer's rows (a predicted one: the peer's own tick it
      // has not sampled yet).
      if (!rnet_rb_seat_row_authoritative(r, (uint32_t)s, base + i) &&
          !rnet_rb_get_sealed_frame(r, (uint32_t)s, base + i, &f))
        return false;
    }
  }
  return true;
}

// True while the sealed row of the local slot at this tick is still a prediction, meaning the span
// was sealed before the local input existed. np_rb_arm_rows_ready uses it to hold the replay until
// the real input is there.
bool np_rb_local_row_unsampled(uint32_t tick) {
  RNetRb* r = rb();
  RbeInputFrame f;
  return r && rnet_rb_inputs_sealed(r) && np_rb_episode_is_open() &&
         rnet_rb_get_sealed_frame(r, (uint32_t)np_rb_local_slot(), tick, &f) && f.predicted;
}

// Rows of the open episode are applied at once; rows of another epoch, or rows that come while no
// episode is open, are kept in a stash for np_rb_apply_stashed_seal_rows.
void np_rb_on_peer_seal_rows(uint32_t epoch, uint32_t base, uint32_t target, uint8_t slot, uint32_t first_row,
                             const RbeInputFrame* rows, uint32_t count) {
  RbEpisode& e = E();
  if (!rb() || !rows) return;
  // The count comes from the caller, so it is clamped before it bounds the copy into the stash
  // further down.
  if (count > kRbSealRowsMax) count = kRbSealRowsMax;
  if (open_epoch(epoch)) {
    rnet_rb_apply_peer_seal_rows(rb(), epoch, base, target, slot, first_row, rows, count);
    // Only the seal phase is advanced from here. Rows that arrive in a later phase just fill their
    // cells, and the checks before the replay and before each armed tick find them there.
    if (phase() == RNET_RB_PHASE_SEAL && np_rb_peer_seal_rows_arrived()) np_rb_enter_awaiting_baseline();
    return;
  }
  // When no entry is free the last one is overwritten, so a full stash loses the rows held there
  // rather than the new ones.
  RbSealStash* st = &e.seals[kRbSealStashes - 1];
  for (RbSealStash& s : e.seals)
    if (!s.in_use) {
      st = &s;
      break;
    }
  st->in_use = 1;
  st->epoch = epoch;
  st->base = base;
  st->target = target;
  st->slot = slot;
  st->first_row = first_row;
  std::memcpy(st->rows, rows, count * sizeof(RbeInputFrame));
  st->count = (uint16_t)count;
  if (!e.seal_stash_logged)
    std::printf("tarvel: rb seal_rows stashed epoch=%u slot=%u row_begin=%u n=%u (episode not active yet)\n", epoch,
                slot, first_row, count);
  e.seal_stash_logged = 1;
}

// Starts the baseline phase and asks for the snapshot load by setting load_valid and load_tick.
// The load itself happens elsewhere: np_rb_maybe_send_baseline does nothing until snap_applied is
// set and load_valid is cleared, so no digest is taken of a state that has not been reloaded.
void np_rb_enter_awaiting_baseline() {
  RbController& c = C();
  RbEpisode& e = E();
  rnet_rb_set_phase(rb(), RNET_RB_PHASE_BASELINE);
  // Clearing local_sent makes the next baseline compute fresh digests; a value left from an
  // earlier load would be compared against the peer's new one.
  e.local_sent = e.local_ready_sent = 0;
  e.burst_sent = 0;
  c.snap_applied = 0;
  c.load_valid = 1;
  c.load_tick = load_tick();
  c.live_realign = 0;
  c.resume_valid = 0;
  c.realign_resume_wait = 0;
  std::printf("tarvel: rb episode load_tick=%u (snap pending)\n", load_tick());
  // A peer that was faster may have sent its baseline already. Its digests are recorded now, but
  // the replay can't start from here because snap_applied was just cleared.
  np_rb_apply_stashed_baseline();
}

// Repeats the begin in case the first was lost. Only the initiator does so, only in the seal and
// baseline phases, and it stops at the peer's first baseline, which shows that the peer has opened
// the episode.
void np_rb_maybe_rexmit_begin() {
  RbEpisode& e = E();
  RNetSession* s = np_rb_session();
  const uint32_t ph = phase();
  if (!s || !rb() || !initiator() || (ph != RNET_RB_PHASE_SEAL && ph != RNET_RB_PHASE_BASELINE) || e.peer_ok) return;
  if (paced_out(e.begin_rexmit_sent, e.last_begin_rexmit_ms) || !np_rnet().send_rb_sync) return;
  // The corrected slot can be negative, but the message carries it as an unsigned byte, so a
  // negative one is sent as 0.
  const int32_t slot = rnet_rb_get_corrected_slot(rb());
  np_rnet().send_rb_sync(s, rnet_rb_get_epoch_id(rb()), rnet_rb_get_mismatch_tick(rb()), load_tick(), target_tick(),
                         (uint8_t)(slot < 0 ? 0 : slot), kRbSyncBegin, light() ? kRbBeginLight : 0);
  e.begin_rexmit_sent = 1;
  e.last_begin_rexmit_ms = np_rb_now_ms();
  if (!e.begin_rexmit_logged)
    std::printf("tarvel: rb BEGIN rexmit epoch=%u load=%u target=%u\n", rnet_rb_get_epoch_id(rb()), load_tick(),
                target_tick());
  e.begin_rexmit_logged = 1;
}

// ---- [SECTION] Baselines ---------------------------------------------------------------

namespace {

// Sends the stored digests as a number of identical messages, so that losing one does not cost a
// round trip. The ready flag means ACK from a follower and GO from the initiator. The paced
// argument only selects the resend log line; the rate limit applies whatever its value.
void send_baseline_burst(bool ready, uint32_t copies, bool paced) {
  RbEpisode& e = E();
  RNetSession* s = np_rb_session();
  if (!s || !e.local_sent || !np_rnet().send_rb_baseline) return;
  const bool first_ready = ready && !e.local_ready_sent;
  // The first ready message skips the rate limit. A plain burst may have gone out a moment before,
  // and holding the ready back for it would delay the peer, which is waiting for exactly this
  // message.
  if (!first_ready && paced_out(e.burst_sent, e.last_burst_ms)) return;
  for (uint32_t i = 0; i < copies; i++)
    np_rnet().send_rb_baseline(s, rnet_rb_get_epoch_id(rb()), load_tick(), e.local_core, ready ? 1 : 0, e.local_av,
                               e.local_ext);
  e.burst_sent = 1;
  e.last_burst_ms = np_rb_now_ms();
  if (first_ready) std::printf("tarvel: rb baseline ready-ACK sent load=%u (burst=%u)\n", load_tick(), copies);
  if (ready) e.local_ready_sent = 1;
  if (paced && !e.burst_rexmit_logged)
    std::printf("tarvel: rb baseline rexmit load=%u dig=%08x ready=%d\n", load_tick(), e.local_core, ready ? 1 : 0);
  if (paced) e.burst_rexmit_logged = 1;
}

// The bursts of the later calls: until the peer's baseline, plain; then a
// follower's ready-ACKs, an initiator's plain bursts until the ACK and its
// GO after.
void baseline_bursts() {
  RbEpisode& e = E();
  const uint32_t ph = phase();
  if (!e.peer_ok) {
    if (!e.waiting_baseline_logged) std::printf("tarvel: rb waiting peer baseline (local core=%08x)\n", e.local_core);
    e.waiting_baseline_logged = 1;
    send_baseline_burst(false, kRbBaselineBurst, true);
  } else if (!initiator()) {
    // A follower stops repeating its ACK once it has sent one and has moved past the replay phase.
    // The comparison relies on the numeric order of the phase constants.
    if (!(e.local_ready_sent && ph > RNET_RB_PHASE_REPLAY)) send_baseline_burst(true, kRbBaselineBurst, true);
  } else if (!e.peer_ready) {
    send_baseline_burst(false, kRbBaselineBurst, true);
  } else if (!e.peer_post_ok && ph >= RNET_RB_PHASE_BASELINE && ph <= RNET_RB_PHASE_VERIFY) {
    send_baseline_burst(true, kRbBaselineBurst, true);
  }
}

// Records the peer's digests, then tries to move on. It runs for each repeated message, so the
// later values overwrite the earlier ones, but peer_ready is only ever set here: a plain baseline
// that arrives after a ready one does not take the ready back.
void accept_peer_baseline(uint32_t core, uint32_t ready, uint32_t av, uint32_t ext) {
  RbController& c = C();
  RbEpisode& e = E();
  e.peer_ok = 1;
  e.peer_core = core;
  e.peer_av = av;
  e.peer_ext = ext;
  if (ready) {
    if (!e.peer_ready_logged) std::printf("tarvel: rb peer baseline ready-ACK received load=%u\n", load_tick());
    e.peer_ready_logged = 1;
    e.peer_ready = 1;
  }
  // The peer repeats its baseline in bursts, so the line is written only for the first message or
  // when a digest or the ready flag differs from the last one logged.
  if (!e.peer_logged || e.peer_logged_core != core || e.peer_logged_av != av || e.peer_logged_ext != ext ||
      e.peer_logged_ready != ready) {
    std::printf("tarvel: rb peer baseline epoch=%u load=%u core=%08x av=%08x ext=%08x ready=%u (local_applied=%d "
                "phase=%u)\n",
                rnet_rb_get_epoch_id(rb()), load_tick(), core, av, ext, ready, c.snap_applied, phase());
    e.peer_logged = 1;
    e.peer_logged_core = core;
    e.peer_logged_av = av;
    e.peer_logged_ext = ext;
    e.peer_logged_ready = ready;
  }
  // The order matters: the send computes the local digests if the snapshot is in place, and
  // np_rb_maybe_enter_replay returns early while local_sent is unset. With both done here, the
  // replay can start on the message that completes the pair.
  np_rb_maybe_send_baseline();
  np_rb_maybe_enter_replay();
}

// How long a side waits for the peer's baseline or ready. Up to the round-trip limit the budget is
// fixed, which also covers an average of 0 before any sample; above it the budget is ten round
// trips, so 300 ms gives 3000 ms, cut to kRbReadyBudgetMaxMs.
int64_t ready_budget_ms() {
  const uint32_t rtt = C().rtt_avg_ms;
  if (rtt <= kRbReadyRttLimitMs) return kRbReadyBudgetMs;
  const int64_t b = 10 * (int64_t)rtt;
  return b > kRbReadyBudgetMaxMs ? kRbReadyBudgetMaxMs : b;
}

}  // namespace

void np_rb_apply_stashed_baseline() {
  RbEpisode& e = E();
  // A stash for another epoch is left in place, so the poll can try it again on later calls once
  // the matching episode is open.
  if (!e.baseline_stash_valid || !open_epoch(e.bl_epoch)) return;
  e.baseline_stash_valid = e.baseline_stash_logged = 0;
  std::printf("tarvel: rb baseline unstash epoch=%u dig=%08x ready=%u\n", e.bl_epoch, e.bl_core, e.bl_ready);
  np_rb_on_peer_baseline(e.bl_epoch, e.bl_load, e.bl_core, e.bl_ready, e.bl_av, e.bl_ext);
}

void np_rb_on_peer_baseline(uint32_t epoch, uint32_t load, uint32_t core, uint32_t ready, uint32_t av, uint32_t ext) {
  RbEpisode& e = E();
  if (!rb()) return;
  if (open_epoch(epoch)) {
    // A baseline of another load tick proves nothing about this one.
    if (load != load_tick()) {
      std::printf("tarvel: rb peer baseline ignored epoch=%u load=%u (episode load=%u)\n", epoch, load, load_tick());
      return;
    }
    accept_peer_baseline(core, ready, av, ext);
    return;
  }
  // There is one stash, and the newest baseline wins. The bursts repeat the same values, so
  // overwriting loses nothing within one epoch, and a later copy may carry the ready flag that an
  // earlier one lacked.
  e.baseline_stash_valid = 1;
  e.bl_epoch = epoch;
  e.bl_load = load;
  e.bl_core = core;
  e.bl_ready = ready;
  e.bl_av = av;
  e.bl_ext = ext;
  if (!e.baseline_stash_logged)
    std::printf("tarvel: rb baseline stashed epoch=%u load=%u dig=%08x (episode not active yet)\n", epoch, load, core);
  e.baseline_stash_logged = 1;
}

namespace {

// The local seals again, at most every 40 ms: the pump runs many times per
// frame while the admission barrier waits.
void rexmit_seals() {
  RbEpisode& e = E();
  if (paced_out(e.seal_rexmit_sent, e.last_seal_rexmit_ms)) return;
  // The first pass here is silent; the resend line is written from the second one on, and only
  // once.
  if (e.seal_rexmit_sent && !e.seal_rexmit_logged) {
    std::printf("tarvel: rb seal rexmit base=%u span=%u\n", rnet_rb_get_seal_base_tick(rb()),
                rnet_rb_get_seal_span(rb()));
    e.seal_rexmit_logged = 1;
  }
  np_rb_export_local_seals();
  e.seal_rexmit_sent = 1;
  e.last_seal_rexmit_ms = np_rb_now_ms();
}

}  // namespace

// Computes and sends the local baseline on the first call after the snapshot is in place, and on
// later calls continues with the resends. It is called from the poll and from each accepted peer
// baseline, so it must stand being repeated.
void np_rb_maybe_send_baseline() {
  RbController& c = C();
  RbEpisode& e = E();
  CPUState* cpu = np_rb_bound_cpu();
  if (!cpu || !np_rb_session() || !rb() || !c.snap_applied || c.load_valid) return;
  // The seals go on being repeated during the baseline exchange, because this side reaching the
  // baseline phase says nothing of whether the peer has our rows. The peer's POST proves it had
  // them, and ends this.
  if (rnet_rb_inputs_sealed(rb()) && !e.peer_post_ok) rexmit_seals();
  np_rb_maybe_rexmit_begin();
  if (e.local_sent) return baseline_bursts();
  // The digests are taken once and kept, so every resend of the baseline carries the values of the
  // reloaded state at the load tick.
  e.local_core = P().core_digest(P().user, cpu);
  e.local_av = av_digest();
  e.local_ext = ext_digest();
  // Must be set before the burst below, which sends nothing while local_sent is 0.
  e.local_sent = 1;
  // Starts the clock that the seal-wait log line and the ready budget are measured from.
  e.handshake_ms = np_rb_now_ms();
  // A light episode sends a single copy.
  const uint32_t copies = light() ? 1 : kRbBaselineBurst;
  send_baseline_burst(false, copies, false);
  const Parts p = parts_of(cpu);
  std::printf(
      "tarvel: rb baseline sent load=%u core=%08x av=%08x ext=%08x cd=%08x (burst=%u light=%u) parts cpu=%08x "
      "clk=%08x tim=%08x ram=%08x dirty=%08x spu=%08x mdec=%08x aux=%08x spad=%08x dma=%08x sio=%08x "
      "sioP=%08x/%08x/%08x/%08x/%08x\n",
      load_tick(), e.local_core, e.local_av, e.local_ext, p.cd, copies, light() ? 1u : 0u, p.core.cpu, p.core.clocks,
      p.core.timers, p.core.ram, p.core.dirty, p.spu, p.mdec, p.aux, p.spad, p.dma, p.sio_all, p.sio.registers,
      p.sio.pads, p.sio.card, p.sio.transfer, p.sio.tail);
}

// Opens the replay once the snapshot is applied, both baselines are known, the peer's rows are
// here and the digests agree. It is retried on each poll and each peer baseline, and simply
// returns while something is still awaited; the phase test keeps it from running again after the
// replay has begun.
void np_rb_maybe_enter_replay() {
  RbController& c = C();
  RbEpisode& e = E();
  if (!rb() || !c.snap_applied || !e.local_sent || !e.peer_ok || phase() != RNET_RB_PHASE_BASELINE) return;
  const uint32_t l = load_tick(), t = target_tick();
  if (!np_rb_peer_seal_rows_arrived()) {
    // elapsed is strict, so one millisecond is taken off to let the line appear at
    // kRbSealWaitLogMs itself.
    if (!e.seal_wait_logged && elapsed(e.handshake_ms, kRbSealWaitLogMs - 1)) {
      char text[53];
      int n = std::snprintf(text, sizeof text, "%s", "");
      for (int s = 0; s < players(); s++) {
        if (s == np_rb_local_slot()) continue;
        char part[24];
        const int k = std::snprintf(part, sizeof part, " slot%d=%d", s, rnet_rb_peer_seal_rows_complete(rb(), s));
        // An entry that would not fit with its terminator ends the list, so the text holds whole
        // entries only.
        if (n + k >= (int)sizeof text) break;
        std::memcpy(text + n, part, (size_t)k + 1);
        n += k;
      }
      std::printf("tarvel: rb waiting peer seal rows base=%u span=%u%s\n", rnet_rb_get_seal_base_tick(rb()),
                  rnet_rb_get_seal_span(rb()), text);
      e.seal_wait_logged = 1;
    }
    return;
  }
  char reason[160];
  // The digests are compared in the order core, av, ext, and the first difference aborts with its
  // own reason. All three aborts pass the load tick, since the states already differ there and a
  // replay from them could not agree.
  if (e.local_core != e.peer_core) {
    std::snprintf(reason, sizeof reason, "baseline core mismatch local=%08x peer=%08x", e.local_core, e.peer_core);
    return np_rb_abort_episode_realign(RbAbortKind::baseline, l, reason);
  }
  if (e.local_av != e.peer_av) {
    std::snprintf(reason, sizeof reason, "baseline av mismatch local=%08x peer=%08x", e.local_av, e.peer_av);
    return np_rb_abort_episode_realign(RbAbortKind::baseline, l, reason);
  }
  if (e.local_ext != e.peer_ext) {
    const Parts p = parts_of(np_rb_bound_cpu());
    std::snprintf(reason, sizeof reason,
                  "baseline ext mismatch local=%08x peer=%08x (aux=%08x cd=%08x spad=%08x dma=%08x sio=%08x)",
                  e.local_ext, e.peer_ext, p.aux, p.cd, p.spad, p.dma, p.sio_all);
    return np_rb_abort_episode_realign(RbAbortKind::baseline, l, reason);
  }
  // Set before the ready exchange, so an abort caused by a missing ready or GO is still known to
  // have had equal baselines. The calls that wait below pass through here again and store the same
  // values.
  c.abort.baseline_matched = 1;
  c.ep_load_tick = l;
  // A light episode does not wait for the exchange and takes the peer as ready. It still sends its
  // own ready, because a peer that does not treat the episode as light would otherwise wait for it
  // until its budget runs out.
  if (light()) {
    e.peer_ready = 1;
    send_baseline_burst(true, kRbBaselineBurst, false);
    std::printf("tarvel: rb light-tip skip wait load=%u target=%u (still emitted ready/GO for asymmetric peer)\n", l, t);
  } else {
    const int64_t budget = ready_budget_ms();
    const int64_t waited = np_rb_now_ms() - e.handshake_ms;
    // The follower speaks first: it sends its ready-ACK and waits for the initiator's GO. Later
    // calls repeat the ACK under the rate limit until the GO arrives or the budget ends.
    if (!initiator()) {
      send_baseline_burst(true, kRbBaselineBurst, false);
      if (!e.peer_ready) {
        if (!elapsed(e.handshake_ms, budget)) return;
        if (!e.ready_timeout_logged)
          std::printf("tarvel: rb ready timeout — abort (no initiator GO) waited=%lldms budget=%lld\n",
                      (long long)waited, (long long)budget);
        e.ready_timeout_logged = 1;
        return np_rb_abort_episode_realign(RbAbortKind::other, 0, "ready timeout (initiator never sent GO)");
      }
    } else {
      // The initiator repeats its plain baseline until the ACK comes, since the follower can't
      // send an ACK before it has received one. Only then does the GO below go out, and the
      // initiator starts its replay without waiting for an answer to it.
      if (!e.peer_ready) {
        send_baseline_burst(false, kRbBaselineBurst, true);
        if (!elapsed(e.handshake_ms, budget)) return;
        if (!e.ready_timeout_logged)
          std::printf("tarvel: rb ready timeout — abort (no peer ready-ACK) waited=%lldms budget=%lld\n",
                      (long long)waited, (long long)budget);
        e.ready_timeout_logged = 1;
        return np_rb_abort_episode_realign(RbAbortKind::other, 0, "ready timeout (peer never ACK'd baseline)");
      }
      send_baseline_burst(true, kRbBaselineBurst, false);
    }
  }

  // Replay.
  if (RbeHashCheck* hc = np_rb_hash_check()) rbe_hc_prime_after(hc, l);
  rnet_rb_set_phase(rb(), RNET_RB_PHASE_REPLAY);
  e.replay_entry_ms = np_rb_now_ms();
  // The POST flags start clean for this replay. No peer POST of this episode is lost by it,
  // because np_rb_on_peer_post does not store one before the replay phase.
  e.post_sent = e.peer_post_ok = 0;
  RNetSession* s = np_rb_session();
  // An empty span has its target at the load tick or before it, so there is nothing to resimulate
  // and the digests of the loaded state itself are verified.
  if (t < l + 1) {
    // The reloaded state is the state after tick l: the next tick run is
    // l + 1, whether the POST goes now or after the resume.
    if (s) np_rnet().set_sim_tick(s, l + 1);
    c.needs_advance = 0;
    std::printf("tarvel: rb replay empty span load=target=%u (resume_pending=%d peer_ready=%d follower=%d)\n", l,
                c.resume_valid, e.peer_ready, initiator() ? 0 : 1);
    // With no resume pending the verify can start now. Otherwise empty_span_verify leaves it to
    // the flush of the resume, so that the digest is not taken before it.
    if (!c.resume_valid) return np_rb_enter_verify_at_tip(l);
    c.empty_span_verify = 1;
    std::printf("tarvel: rb empty span defer verify (flush_resume will POST)\n");
    return;
  }
  if (s) np_rnet().set_sim_tick(s, l + 1);
  // For load 100 and target 104 the ticks run are 101 to 104, and 101 is armed here if its rows
  // are ready. If they are not, the phase is entered all the same and the tick stays unarmed for
  // now.
  const bool armed = np_rb_arm_rows_ready(l + 1) != 0;
  if (armed) np_rb_arm_replay_tick(l + 1);
  std::printf("tarvel: rb replay %u..%u (first_arm=%u resume_pending=%d peer_ready=%d follower=%d hc_primed_after=%u)\n",
              l + 1, t, armed ? l + 1 : 0, c.resume_valid, e.peer_ready, initiator() ? 0 : 1, l);
}

// ---- [SECTION] Replay ------------------------------------------------------------------------

int np_rb_arm_rows_ready(uint32_t tick) {
  RNetRb* r = rb();
  // Without sealed inputs, or for a tick outside the sealed span, there is no row to wait for, so
  // the answer is 1.
  if (!r || !rnet_rb_inputs_sealed(r) || !rnet_rb_tick_in_sealed_span(r, tick)) return 1;
  const int local = np_rb_local_slot();
  if (np_rb_local_row_unsampled(tick)) {
    // The local input the tick was sealed without: once the driver has
    // sampled it (as live play would at this tick), the row is signed
    // from it and sent; the peer's replay waits for it as this one waits
    // for the peer's.
    rnet_rb_resign_slot_range(r, (uint32_t)local, tick, tick);
    // Asked again after signing: if the row is still a prediction, the local input has not been
    // sampled yet and the tick has to wait.
    if (np_rb_local_row_unsampled(tick)) {
      if (E().arm_wait_logged_tick != (int64_t)tick)
        std::printf("tarvel: rb arm wait rows sim=%u slot=%d (local input not sampled yet)\n", tick, local);
      E().arm_wait_logged_tick = tick;
      return 0;
    }
    // Sent at once rather than at the next paced resend, because the peer's replay may be standing
    // at this same tick.
    np_rb_export_local_seals();
  }
  // This loop takes in the local slot as well. One seat without an authoritative row is enough to
  // hold the tick, since running it on a guess could make the two replays differ.
  for (int s = 0; s < players(); s++) {
    if (rnet_rb_seat_row_authoritative(r, (uint32_t)s, tick)) continue;
    if (E().arm_wait_logged_tick != (int64_t)tick)
      std::printf("tarvel: rb arm wait rows sim=%u slot=%d (seat row not authoritative — waiting for peer seals)\n",
                  tick, s);
    E().arm_wait_logged_tick = tick;
    return 0;
  }
  return 1;
}

// Puts the sealed inputs of one tick in place and marks the machine as due to advance. The caller
// should have had a 1 from np_rb_arm_rows_ready for the tick; a slot without a sealed frame is
// skipped here, not waited for.
void np_rb_arm_replay_tick(uint32_t tick) {
  RbController& c = C();
  if (!c.rb) return;
  if (c.binding.publish_hist_sio) c.binding.publish_hist_sio(tick);
  for (int s = 0; s < players(); s++) {
    RbeInputFrame f;
    if (!rnet_rb_get_sealed_frame(c.rb, (uint32_t)s, tick, &f)) continue;
    if (c.binding.apply_frame_slot) c.binding.apply_frame_slot(s, tick, f.buttons, f.stick_x, f.stick_y, f.analog);
  }
  c.needs_advance = 1;
  c.replay_arm_wait = 0;
  // Each armed tick renews the progress time, so a stall is measured from the last tick armed and
  // not from the start of the replay.
  c.replay_progress_ms = np_rb_now_ms();
  c.replay_progress_valid = 1;
  std::printf("tarvel: rb arm sim=%u (target=%u)\n", tick, target_tick());
  np_rb_resim_audit(tick, "arm");
}

// ---- [SECTION] Verify ------------------------------------------------------------------------

namespace {

// A POST round trip: the time since the verify wait began, taken only when the
// peer's POST arrives after ours went out (one stored before would read 0).
void take_rtt_sample() {
  RbController& c = C();
  // The first sample is taken whole, and later ones weigh a quarter: an average of 100 ms and a
  // sample of 200 ms give (200 + 300) / 4 = 125 ms. Negative samples and those over
  // kRbRttSampleMaxMs are left out.
  const int64_t sample = np_rb_now_ms() - E().verify_wait_ms;
  if (sample >= 0 && sample <= kRbRttSampleMaxMs)
    c.rtt_avg_ms = c.rtt_avg_ms == 0 ? (uint32_t)sample : (uint32_t)((sample + 3 * (int64_t)c.rtt_avg_ms) / 4);
}

// Settles the verify once both POSTs are known. Equal core and av digests commit the target; a
// difference in either one reports the divergence and aborts with a realign at the target tick.
// The ext digest is compared in the baseline but is not part of a POST.
void compare_posts() {
  RbEpisode& e = E();
  const uint32_t t = e.post_target;
  char reason[96];
  // A POST stored for a target the episode has since raised proves nothing
  // about this one; the peer's POST for it is still to come.
  if (e.peer_post_target != t) {
    std::printf("tarvel: rb post ignore stale tip=%u (episode tip=%u dig_m=%08x)\n", e.peer_post_target, t,
                e.peer_post_core);
    // Clearing the flag puts the verify back to waiting, so the poll resumes sending our POST and
    // its timeout applies again.
    e.peer_post_ok = 0;
    return;
  }
  if (e.post_core == e.peer_post_core && e.post_av == e.peer_post_av) return np_rb_ownership_on_post_match(t);
  rnet_rb_on_post_diverge(rb());
  if (e.post_core != e.peer_post_core)
    std::snprintf(reason, sizeof reason, "post core diverge local=%08x peer=%08x", e.post_core, e.peer_post_core);
  else
    std::snprintf(reason, sizeof reason, "post av diverge local=%08x peer=%08x", e.post_av, e.peer_post_av);
  np_rb_abort_episode_realign(RbAbortKind::post_diverge, t, reason);
}

// Sends from the stored fields, so the repeats from the poll carry the same digests as the first
// POST even if the machine has changed since.
void send_post() {
  RbEpisode& e = E();
  RNetSession* s = np_rb_session();
  if (s && np_rnet().send_rb_post)
    np_rnet().send_rb_post(s, rnet_rb_get_epoch_id(rb()), e.post_target, e.post_core, e.post_av, 1);
}

}  // namespace

void np_rb_enter_verify_at_tip(uint32_t tick) {
  RbController& c = C();
  RbEpisode& e = E();
  if (!c.rb || !np_rb_episode_is_open()) return;
  CPUState* cpu = np_rb_bound_cpu();
  // Pins the state of this tick before the digests are taken.
  np_rb_pin_baseline_from_cpu(tick);
  uint32_t core = 0;
  if (cpu) {
    // The digest is taken of a prepared copy, not of the live CPU record. The peer takes its
    // digest the same way, which is what makes the two values comparable.
    CPUState copy;
    psx_netplay_rb_cpu_for_present_digest(&copy, cpu);
    core = P().core_digest(P().user, &copy);
    np_rb_log_cpu_digest_split(cpu, "post");
  }
  const uint32_t av = av_digest();
  const Parts p = parts_of(cpu);
  std::printf("tarvel: rb post parts core=%08x aux=%08x (wire dig_m=%08x) dig=%08x | cpu=%08x clk=%08x tim=%08x ram=%08x "
              "dirty=%08x spad=%08x dma=%08x sio=%08x sioP=%08x/%08x/%08x/%08x/%08x\n",
              p.core.combined, p.aux, core, core, p.core.cpu, p.core.clocks, p.core.timers, p.core.ram, p.core.dirty,
              p.spad, p.dma, p.sio_all, p.sio.registers, p.sio.pads, p.sio.card, p.sio.transfer, p.sio.tail);
  // The fields are filled before the send and before the comparison below, since both read them
  // from the record and not from the locals.
  e.post_target = tick;
  e.post_core = core;
  e.post_av = av;
  rnet_rb_set_phase(c.rb, RNET_RB_PHASE_VERIFY);
  e.verify_wait_ms = np_rb_now_ms();
  send_post();
  e.post_sent = 1;
  std::printf("tarvel: rb post sent tip=%u dig_m=%08x av=%08x cd=%08x (peer_ok=%d)\n", tick, core, av, p.cd,
              e.peer_post_ok);
  // The peer may have finished first and its POST may already be stored. It is compared at once,
  // and no round-trip sample is taken, as there was no wait to measure.
  if (e.peer_post_ok) compare_posts();
}

// Stores the peer's digests at the target and, if our POST is already out, compares them. If the
// replay is still running they stay in the record until np_rb_enter_verify_at_tip reads them.
void np_rb_on_peer_post(uint32_t epoch, uint32_t target, uint32_t core, uint32_t av) {
  RbEpisode& e = E();
  const uint32_t ph = phase();
  const RbTipHold& h = C().tip;
  if (open_epoch(epoch) && ph == RNET_RB_PHASE_TIP_HOLD && h.verified_tip && !h.rereplay_pending &&
      target == target_tick() && target > h.verified_tip) {
    // The peer verifies a target its rows raised here past the tip this side
    // verified: it re-replayed there, and this side never did (the
    // initiator's begin asking for it was lost, or the extension was the
    // follower's own, which no begin carries). Re-replay as a begin would.
    std::printf("tarvel: rb tip-hold peer POST tip=%u past the verified tip %u — re-replay to it as the peer did\n",
                target, h.verified_tip);
    // With a verified tip of 120 and a POST for 124, the re-replay covers 121 to 124. The digests
    // of this POST are not kept; the peer repeats it while it waits in its own verify.
    np_rb_tip_extend_follow(h.verified_tip + 1, target, rnet_rb_get_corrected_slot(rb()), kRbBeginReReplay);
    return;
  }
  // A POST outside the replay and verify phases is dropped without a stash, relying on the peer to
  // send it again on its polls.
  if (!open_epoch(epoch) || (ph != RNET_RB_PHASE_REPLAY && ph != RNET_RB_PHASE_VERIFY)) return;
  // The repeats of a POST already stored for this target end here, so they neither take another
  // round-trip sample nor compare a second time.
  if (e.peer_post_ok && e.peer_post_target == target_tick()) return;
  // The target may have been raised since the peer sent this. Such a POST says nothing about the
  // present target, and it is logged once for each value of that target.
  if (target != target_tick()) {
    if (e.stale_post_logged_target != (int64_t)target_tick())
      std::printf("tarvel: rb post ignore stale tip=%u (episode tip=%u dig_m=%08x)\n", target, target_tick(), core);
    e.stale_post_logged_target = target_tick();
    return;
  }
  e.peer_post_ok = 1;
  e.peer_post_target = target;
  e.peer_post_core = core;
  e.peer_post_av = av;
  if (e.post_sent && ph == RNET_RB_PHASE_VERIFY) {
    take_rtt_sample();
    compare_posts();
  }
}

// Ends a verify whose peer POST never came, on the peer's word that it has resolved a tick at or
// past our target. The hold is entered at our own post_target and not at the peer's tick, because
// that is as far as this side has replayed.
void np_rb_verify_accept_peer_resolved(uint32_t tick) {
  RbEpisode& e = E();
  if (phase() != RNET_RB_PHASE_VERIFY || !e.post_sent || e.peer_post_ok || tick < e.post_target) return;
  std::printf("tarvel: rb verify accept peer RESOLVED tip=%u (local_post=%u — POST may have been lost)\n", tick,
              e.post_target);
  np_rb_enter_tip_hold_at(e.post_target);
}

// ---- [SECTION] Per-call step -------------------------------------------------------------------

void np_rb_episode_poll() {
  // Drives the open episode by one step for its current phase: resends, the next transition if its
  // conditions are met, and the phase's timeout. It may run many times per frame, so the steps it
  // calls are paced or test flags before they act.
  RbController& c = C();
  RbEpisode& e = E();
  if (!c.bound || !np_rb_session() || !c.rb) return;
  np_rb_resend_follow_nack();
  switch (phase()) {
    // A begin that could not be taken when it arrived is tried again once no episode is in the
    // way.
    case RNET_RB_PHASE_LIVE: np_rb_apply_stashed_begin(); break;
    case RNET_RB_PHASE_SEAL:
      // The step out of this phase is made when the peer's rows arrive, not here. The poll only
      // repeats what the peer may have missed and gives up after kRbSealTimeoutMs.
      rexmit_seals();
      np_rb_maybe_rexmit_begin();
      if (elapsed(e.seal_wait_ms, kRbSealTimeoutMs)) np_rb_abort_episode("seal timeout (peer missing snap / NACK lost)");
      break;
    case RNET_RB_PHASE_BASELINE:
      np_rb_apply_stashed_baseline();
      np_rb_maybe_send_baseline();
      np_rb_maybe_enter_replay();
      // A peer that never answers with its baseline runs out the same
      // budget as one that never sends its ready.
      if (phase() == RNET_RB_PHASE_BASELINE && e.local_sent && !e.peer_ok && elapsed(e.handshake_ms, ready_budget_ms()))
        np_rb_abort_episode_realign(RbAbortKind::other, 0,
                                    initiator() ? "ready timeout (peer never ACK'd baseline)"
                                                : "ready timeout (initiator never sent GO)");
      break;
    case RNET_RB_PHASE_REPLAY:
      // The baseline bursts go on during the replay because the peer may still be in its baseline
      // phase, waiting for a ready or GO that was lost.
      if (!e.post_sent && e.local_sent) baseline_bursts();
      psx_netplay_rb_poll_replay_stall();
      break;
    case RNET_RB_PHASE_VERIFY:
      // Once the peer's POST is stored, the comparison has been made or will be made by the code
      // that stored it, so there is nothing to resend.
      if (!e.post_sent || e.peer_post_ok) break;
      if (!e.verify_wait_logged) std::printf("tarvel: rb verify wait peer POST core=%08x\n", e.post_core);
      e.verify_wait_logged = 1;
      // Repeated on every poll until the peer's POST arrives or the timeout below ends the
      // episode.
      send_post();
      if (elapsed(e.verify_wait_ms, kRbVerifyTimeoutMs))
        np_rb_abort_episode_realign(RbAbortKind::other, 0, "verify timeout (peer POST missing)");
      break;
    default: break;
  }
}

// ---- [SECTION] Audit and diagnostics ----------------------------------------------------------

int psx_netplay_rb_ignore_peer_frame_commit(uint32_t tick, uint32_t digest) {
  const RbEpisode& e = E();
  const uint32_t ph = phase();
  if ((ph != RNET_RB_PHASE_REPLAY && ph != RNET_RB_PHASE_VERIFY) || !e.rereplay_primed || tick <= e.rereplay_tick)
    return 0;
  uint32_t local = 0;
  RbeHashCheck* hc = np_rb_hash_check();
  return !hc || !rbe_hc_local_digest(hc, tick, &local) || local != digest ? 1 : 0;
}

// Prints a separate checksum for each group of CPU registers, so that two peers' logs show which
// group differs when the whole digest does.
void np_rb_log_cpu_digest_split(const CPUState* cpu, const char* tag) {
  if (!cpu || !tag) return;
  // The values are gathered into arrays so that each checksum runs over one contiguous block. In
  // cop0, registers 12, 13 and 14 are the status, the cause and the exception PC.
  const uint32_t hi_lo[2] = {cpu->hi, cpu->lo};
  const uint32_t cop0[3] = {cpu->cop0[12], cpu->cop0[13], cpu->cop0[14]};
  const uint32_t gpr = crc32_compute(cpu->r, sizeof cpu->r);
  uint32_t gte_regs[64];
  std::memcpy(gte_regs, cpu->gte_data, sizeof cpu->gte_data);
  std::memcpy(gte_regs + 32, cpu->gte_ctrl, sizeof cpu->gte_ctrl);
  const uint32_t gte = crc32_compute(gte_regs, sizeof gte_regs);
  std::printf("tarvel: rb cpu-split %s raw_pc=%08x sticky=%08x gpr=%08x hi_lo=%08x cop0=%08x gte=%08x\n", tag, cpu->pc,
              C().sticky_pc, gpr, crc32_compute(hi_lo, sizeof hi_lo), crc32_compute(cop0, sizeof cop0), gte);
  // strcmp returns 0 on a match, so this leaves for any tag other than these three; the full
  // register dump is kept for the ends of an episode.
  if (std::strcmp(tag, "fin") && std::strcmp(tag, "abort") && std::strcmp(tag, "post")) return;
  char line[400];
  int n = std::snprintf(line, sizeof line, "tarvel: rb gpr-dump %s", tag);
  for (int i = 0; i < 32 && n > 0 && n < (int)sizeof line; i++)
    n += std::snprintf(line + n, sizeof line - (size_t)n, " r%02d=%08x", i, cpu->r[i]);
  std::printf("%s\n", line);
  if (P().emulated) interrupts_log_last_vblank_irqctx(tag);
}

// Logs the core digest and the sealed inputs of a tick, so that the replays of two peers can be
// set side by side line by line. The av and cd columns are fixed zeros here, and dig and core show
// the same value.
void np_rb_resim_audit(uint32_t tick, const char* tag) {
  RbController& c = C();
  CPUState* cpu = np_rb_bound_cpu();
  if (!cpu || !tag) return;
  uint32_t core;
  // The state before a tick is the state after the one before it. Arming 102 right after an audit
  // of 101 therefore reuses that digest instead of going over the whole machine again; the test
  // looks only at the tag's first letter.
  if (tag[0] == 'a' && c.audit_valid && tick == c.audit_tick + 1) {
    core = c.audit_core;
  } else {
    // A program counter that can't be resumed from is replaced by sticky_pc in a copy, so the
    // digest does not depend on where the CPU happened to stop and the live record is left alone.
    CPUState copy = *cpu;
    if (!rb_resume_pc_ok(copy.pc)) copy.pc = c.sticky_pc;
    core = P().core_digest(P().user, &copy);
    c.audit_valid = 1;
    c.audit_tick = tick;
    c.audit_core = core;
  }
  char line[300];
  int n = std::snprintf(line, sizeof line, "tarvel: rb audit %s sim=%u dig=%08x core=%08x av=00000000 cd=00000000 cyc=%llu",
                        tag, tick, core, core, (unsigned long long)(P().emulated ? psx_cycle_count : 0));
  for (int s = 0; s < players() && n > 0 && n < (int)sizeof line; s++) {
    RbeInputFrame f;
    if (c.rb && rnet_rb_get_sealed_frame(c.rb, (uint32_t)s, tick, &f))
      n += std::snprintf(line + n, sizeof line - (size_t)n, " s%d=%04x%s", s, f.buttons, f.analog ? "A" : "");
    else
      n += std::snprintf(line + n, sizeof line - (size_t)n, " s%d=----", s);
  }
  std::printf("%s\n", line);
}

// Writes what is needed to find where the two sides parted: the sealed inputs beside the input
// history, then the per-tick digests of both sides from the load tick to the target. It only
// reads, but it needs the episode still open, so it has to run before the abort closes it.
void np_rb_post_diverge_diag(const char* why) {
  RbController& c = C();
  RNetRb* r = c.rb;
  if (!r || !np_rb_episode_is_open()) return;
  const uint32_t l = load_tick(), t = target_tick();
  const int sealed = rnet_rb_inputs_sealed(r);
  std::printf("tarvel: rb POST-DIVERGE diag epoch=%u load=%u tip=%u seal_base=%u span=%u sealed=%d why=%s\n",
              rnet_rb_get_epoch_id(r), l, t, rnet_rb_get_seal_base_tick(r), rnet_rb_get_seal_span(r), sealed,
              why ? why : "?");
  if (sealed && t >= l) {
    std::printf("tarvel: rb POST-DIVERGE seals (btn; P=predicted):\n");
    RbeInputHistory* h = c.bound ? c.binding.input_history : nullptr;
    // The loop ends by the break after its last line, not by a condition on k, so a target at the
    // highest 32-bit value can't make it wrap round.
    for (uint32_t k = l;; k++) {
      char line[400];
      int n = std::snprintf(line, sizeof line, "  t=%u", k);
      // The 40 characters held back leave room for a whole slot entry, whose longest form, such as
      // " s0=ffffP/h=ffffP!", is 18.
      for (int s = 0; s < players() && n > 0 && n < (int)sizeof line - 40; s++) {
        RbeInputFrame f, hf;
        const bool have = rnet_rb_get_sealed_frame(r, (uint32_t)s, k, &f) != 0;
        const bool hist = h && rbe_ih_get(h, s, k, &hf);
        if (have)
          n += std::snprintf(line + n, sizeof line - (size_t)n, " s%d=%04x%s", s, f.buttons, f.predicted ? "P" : "");
        else
          n += std::snprintf(line + n, sizeof line - (size_t)n, " s%d=----", s);
        if (hist)
          n += std::snprintf(line + n, sizeof line - (size_t)n, "/h=%04x%s", hf.buttons, hf.predicted ? "P" : "");
        else
          n += std::snprintf(line + n, sizeof line - (size_t)n, "/h=----");
        // An exclamation mark shows that the sealed row and the history disagree on buttons or
        // sticks. The analog flag is not compared.
        if (have && hist && (f.buttons != hf.buttons || f.stick_x != hf.stick_x || f.stick_y != hf.stick_y))
          n += std::snprintf(line + n, sizeof line - (size_t)n, "!");
      }
      std::printf("%s\n", line);
      if (k == t) break;
    }
  } else {
    std::printf("tarvel: rb POST-DIVERGE seals: (none — inputs not sealed or empty span)\n");
  }
  RbeHashCheck* hc = np_rb_hash_check();
  if (!hc) return;
  std::printf("tarvel: rb POST-DIVERGE fc (local/peer core):\n");
  uint32_t nl = 0, np = 0, both = 0, ok = 0, span = 0;
  int64_t first = -1;
  uint32_t first_l = 0, first_p = 0;
  // Ticks are walked in rising order, so the first mismatch kept is the earliest. The t >= l test
  // does not change during the loop; it only skips the walk when the target lies before the load
  // tick.
  for (uint32_t k = l; t >= l; k++) {
    uint32_t ld = 0, pd = 0;
    const bool hl = rbe_hc_local_digest(hc, k, &ld) != 0, hp = rbe_hc_peer_digest(hc, k, &pd) != 0;
    span++;
    nl += hl;
    np += hp;
    const char* verdict = "";
    // Only ticks with a digest from both sides are judged. The others are printed with a question
    // mark, so a gap is not mistaken for a mismatch.
    if (hl && hp) {
      both++;
      if (ld == pd) {
        ok++;
        verdict = " ok";
      } else {
        verdict = " MISMATCH";
        if (first < 0) first = k, first_l = ld, first_p = pd;
      }
    }
    std::printf("  t=%u L=%08x%s P=%08x%s%s\n", k, ld, hl ? "" : "?", pd, hp ? "" : "?", verdict);
    if (k == t) break;
  }
  std::printf("tarvel: rb POST-DIVERGE fc coverage local=%u peer=%u both=%u ok=%u span=%u\n", nl, np, both, ok, span);
  // The closing line tells four cases apart: a fork found, overlapping digests that agree
  // throughout, no peer digests, and digests on both sides or ours alone that never share a tick.
  // A first mismatch at 103 with a tip of 110 is reported as 7 ticks earlier.
  if (first >= 0)
    std::printf("tarvel: rb POST-DIVERGE fc FIRST_MISMATCH t=%u local=%08x peer=%08x (POST tip=%u — fork was %u ticks "
                "earlier)\n",
                (uint32_t)first, first_l, first_p, t, t - (uint32_t)first);
  else if (both)
    std::printf("tarvel: rb POST-DIVERGE fc FIRST_MISMATCH: none in ring (%u overlapping FC ok — tip cores matched; wire "
                "dig_m is core-only)\n",
                ok);
  else if (np == 0)
    std::printf("tarvel: rb POST-DIVERGE fc FIRST_MISMATCH: none — peer FC hole (0 peer digests in load..tip; relay "
                "loss?)\n");
  else
    std::printf("tarvel: rb POST-DIVERGE fc FIRST_MISMATCH: none — no overlapping local+peer FC ticks in ring\n");
}

// Logs the machine's part digests at an abort. With no CPU bound the register split is skipped and
// the machine parts print as zeros, but the cd and av values are still read through the port.
void np_rb_log_abort_parts(uint32_t sim) {
  CPUState* cpu = np_rb_bound_cpu();
  if (cpu) np_rb_log_cpu_digest_split(cpu, "abort");
  const Parts p = parts_of(cpu);
  std::printf("tarvel: rb abort-parts sim=%u cpu=%08x clk=%08x tim=%08x ram=%08x dirty=%08x spad=%08x dma=%08x sio=%08x "
              "sioP=%08x/%08x/%08x/%08x/%08x aux=%08x cd=%08x av=%08x\n",
              sim, p.core.cpu, p.core.clocks, p.core.timers, p.core.ram, p.core.dirty, p.spad, p.dma, p.sio_all,
              p.sio.registers, p.sio.pads, p.sio.card, p.sio.transfer, p.sio.tail, p.aux, p.cd, av_digest());
}

}  // namespace vor_netplay
