// The tip hold and the tip extension. A verified episode is held open at its
// tip (phase 5) while the machine runs live; a late mismatch within reach
// raises the same episode's target and, when ticks already run are affected,
// re-replays the span from a reload (deferred while holding, so that several
// late inputs coalesce into one re-replay). The hold ends with a commit once
// the wire is quiet, when the peer commits, or when a time cap expires. The
// CPU pin keeps one image of the newest proven tick.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "psx-runtime/netplay/netplay_reconcile.h"
#include "psx-runtime/netplay/netplay_rollback.h"

namespace vor_netplay {
namespace {

RbController& C() { return np_rb(); }
RbEpisode& E() { return np_rb().ep; }
RbTipHold& H() { return np_rb().tip; }
const RbMachinePort& P() { return np_rb_port(); }
RNetRb* rb() { return C().rb; }
RbeSnapRing* ring() { return C().snaps; }
bool has(uint32_t tick) { return ring() && rbe_snap_ring_has(ring(), tick); }
uint32_t phase() { return np_rb_record_phase(); }
bool holding() { return phase() == RNET_RB_PHASE_TIP_HOLD; }
uint32_t target() { return rnet_rb_get_target_tick(rb()); }
uint32_t load() { return rnet_rb_get_load_tick(rb()); }
uint32_t runway() { return rb() ? rnet_rb_get_tip_runway(rb()) : 0; }
bool initiator() { return rb() && !rnet_rb_is_from_peer_notify(rb()); }
int64_t now() { return np_rb_now_ms(); }
// Milliseconds with 0 turned into 1, because fields such as quiet_t0_ms and settled_t0_ms use 0 to
// mean that their timer has not started.
int64_t stamp() {
  const int64_t t = now();
  return t ? t : 1;
}
// Falls back to 2 when the machine is unbound or its player count is zero or less, so the loops
// over slots still look at a remote seat.
int players() {
  const RbController& c = C();
  const int n = c.bound && c.binding.player_count ? *c.binding.player_count : 0;
  return n > 0 ? n : 2;
}
uint8_t light_flag() { return rnet_rb_recommend_light_tip(rb()) ? kRbBeginLight : 0; }
uint32_t max3(uint32_t a, uint32_t b, uint32_t c) {
  const uint32_t m = a > b ? a : b;
  return m > c ? m : c;
}

// Moves the hold's deadline to tick plus the runway, and never backwards. The sum is tested for
// unsigned wrap and saturates at UINT32_MAX. With a runway of 8, tick 100 gives 108, which
// replaces an earlier 105 but leaves an earlier 110 alone.
void raise_until(uint32_t tick) {
  const uint32_t r = runway();
  const uint32_t u = tick + r < tick ? UINT32_MAX : tick + r;
  if (u > H().until) H().until = u;
}
void restart_quiet() { H().quiet_t0_ms = stamp(); }

// Only the side that opened the episode announces its extensions; on the following side this
// returns without sending, so callers need not test the role. A negative slot goes out as 0
// because the message field is an unsigned byte.
void send_begin(uint32_t mismatch, uint32_t tgt, int32_t slot, uint8_t flags) {
  RNetSession* s = np_rb_session();
  if (!s || !initiator() || !np_rnet().send_rb_sync) return;
  np_rnet().send_rb_sync(s, rnet_rb_get_epoch_id(rb()), mismatch, load(), tgt, (uint8_t)(slot < 0 ? 0 : slot),
                         kRbSyncBegin, flags);
}

// The session's inputs of a slot (and the local one) promoted over a..b.
void promote_range(int32_t slot, uint32_t a, uint32_t b) {
  // The end test comes after the body, so tick a is promoted even when b is lower, and the loop
  // still ends when b is UINT32_MAX, where a plain t <= b condition would wrap forever.
  const int32_t local = np_rb_local_slot();
  for (uint32_t t = a;; t++) {
    if (slot >= 0) np_rb_host_promote_from_session(slot, t);
    if (local >= 0 && local != slot) np_rb_host_promote_from_session(local, t);
    if (t >= b) break;
  }
}
void resign(int32_t slot, uint32_t a, uint32_t b) {
  if (slot >= 0) rnet_rb_resign_slot_range(rb(), (uint32_t)slot, a, b);
}

// A remote seat's buttons at a tick: 1 with *out when its input arrived
// whole, -1 when an arrived input is invalid or short, 0 when none arrived.
int remote_buttons(int slot, uint32_t tick, uint16_t* out) {
  RNetSession* s = np_rb_session();
  RNetInputSample smp{};
  if (s && np_rnet().peek_remote_input && np_rnet().peek_remote_input(s, slot, np_sched_wire_for_sim(tick), &smp)) {
    // An input that arrived but is invalid or shorter than the two button bytes is reported at
    // once, without trying the history, so that callers can tell a bad input (-1) from one that is
    // still on its way (0).
    if (!smp.valid || smp.length < 2) return -1;
    *out = np_pad_from_payload(smp).buttons;
    return 1;
  }
  const RbController& c = C();
  RbeInputFrame f;
  // A predicted history entry does not count as arrived, since it is this side's own guess. The
  // stored tick is compared too, so an entry kept for another tick is not taken for this one.
  if (c.bound && c.binding.input_history && rbe_ih_get(c.binding.input_history, slot, tick, &f) && f.valid &&
      f.tick == tick && !f.predicted) {
    *out = f.buttons;
    return 1;
  }
  return 0;
}


// The reload tick of a re-replay starting after s.
uint32_t rereplay_load_tick(uint32_t s) {
  // Walks down from s to the episode's load tick. With a load tick of 100, s = 120 and snapshots
  // at 116 and 112, it gives 116, and the replay then also runs 117 to 120 again. If the ring has
  // none in that range, the pin's tick is used, raised to the load tick when it is older.
  const RbController& c = C();
  const uint32_t l = load();
  for (uint32_t t = s; t >= l; t--) {
    if (has(t)) return t;  // s itself, else the newest snapshot down to the load tick
    // With a load tick of 0 the loop condition holds for any unsigned t, so the walk has to stop
    // here before the decrement wraps.
    if (t == 0) break;
  }
  if (c.pin_valid) return c.pin_tick > l ? c.pin_tick : l;
  return l;
}

// Queues the re-replay load for a preferred first tick.
void schedule_episode_rereplay(uint32_t prefer) {
  // prefer is the first tick to run again, so the state needed is the one after prefer - 1, but
  // never earlier than the episode's load tick. With a load tick of 100, prefer 121 asks for tick
  // 120, and prefer 90 asks for 100.
  RbController& c = C();
  const uint32_t l = load();
  const uint32_t s0 = prefer ? prefer - 1 : 0;
  const uint32_t s = s0 > l ? s0 : l;
  // When the live machine already stands right after s, no reload is queued; the call has then
  // moved the phase to replay and armed the next tick itself.
  if (np_rb_tip_extend_keep_live(s)) return;
  const uint32_t at = rereplay_load_tick(s);
  c.load_valid = 1;
  c.load_tick = at;
  // This flag makes try_apply_pending_load continue in np_rb_arm_rereplay_after_load once the
  // image is in. Clearing resume_valid drops a resume PC that belonged to an earlier load, and
  // clearing snap_applied makes replay_next_tick count from load_tick until the new load is
  // applied.
  H().extend_rereplay = 1;
  c.resume_valid = 0;
  c.snap_applied = 0;
  np_rb_clear_post_state();
  rnet_rb_set_phase(rb(), RNET_RB_PHASE_REPLAY);
  std::printf("tarvel: rb tip-extend rereplay load=%u prefer=%u target=%u has_prefer=%d\n", at, prefer, target(),
              has(s) ? 1 : 0);
}

// Verify to replay without a reload: the replay resumes after the old
// target, whose state is the live one.
void resume_replay_after(uint32_t old_target) {
  RbController& c = C();
  RbTipHold& h = H();
  h.extend_from = old_target;
  c.load_valid = 0;
  h.extend_rereplay = 0;
  c.resume_valid = 0;
  // The live state stands in for a loaded snapshot, so it is marked as applied although nothing is
  // reloaded. The first tick to run is old_target + 1; if its input rows are not ready,
  // needs_advance is cleared and no tick is armed here.
  c.snap_applied = 1;
  np_rb_clear_post_state();
  rnet_rb_set_phase(rb(), RNET_RB_PHASE_REPLAY);
  if (RNetSession* s = np_rb_session()) np_rnet().set_sim_tick(s, old_target + 1);
  if (np_rb_arm_rows_ready(old_target + 1))
    np_rb_arm_replay_tick(old_target + 1);
  else
    c.needs_advance = 0;
}

// The first tick an open replay has not run since its reload (a reload
// still to be applied counts from its own tick).
uint32_t replay_next_tick() {
  // needs_advance means that the tick at sim is already armed and so counts as run. A load of 120
  // still waiting gives 121; with no load waiting, sim 125 gives 126 when armed and 125 when not.
  const RbController& c = C();
  if (c.load_valid && !c.snap_applied) return c.load_tick + 1;
  return np_rb_sim_tick() + (c.needs_advance ? 1 : 0);
}

// A deferred re-replay recorded during the hold.
void defer_rereplay(uint32_t from, uint32_t mismatch) {
  RbTipHold& h = H();
  // The span replays again from no later than the tip this side verified
  // (a target the peer's rows raised past it covers ticks run only live
  // here) and no later than the tick before the mismatch.
  if (h.verified_tip && from > h.verified_tip) from = h.verified_tip;
  if (mismatch && mismatch - 1 < from) from = mismatch - 1;
  if (from < load()) from = load();
  if (!h.rereplay_pending) {
    h.rereplay_pending = 1;
    h.rereplay_from = from;
    h.extend_from = from;
    h.rereplay_mismatch = mismatch;
    return;
  }
  // Later mismatches in the same hold can only move the recorded start and mismatch to earlier
  // ticks, so one re-replay covers them all. rereplay_from and extend_from move together because
  // np_rb_maybe_abandon_tip_extend reads extend_from first.
  if (mismatch < h.rereplay_mismatch) h.rereplay_mismatch = mismatch;
  if (from < h.rereplay_from) h.rereplay_from = h.extend_from = from;
}

// A commit asked for by a cap, the quiet window or an extension's span cap:
// a deferred re-replay goes first and keeps the hold open.
void commit_by_poll() {
  if (!np_rb_flush_tip_hold_deferred_rereplay()) np_rb_finalize_tip_hold();
}

// The first tick after f at which a remote seat's sealed input differs from
// its sealed input at f (f + 1 without a valid one at f), bounded by hi.
uint32_t first_sealed_edge_after(uint32_t f, uint32_t hi) {
  // best shrinks as slots are scanned, so the result is the earliest change among the remote
  // seats. With f = 100 and hi = 110, a seat that changes at 106 and another at 103 give 103. A
  // tick without a sealed frame is passed over, but a seat with no valid frame at f ends the
  // search with f + 1, since there is nothing to compare with.
  const int32_t local = np_rb_local_slot();
  uint32_t best = hi;
  for (int slot = 0; slot < players(); slot++) {
    if (slot == local) continue;
    RbeInputFrame at;
    if (!rnet_rb_get_sealed_frame(rb(), (uint32_t)slot, f, &at) || !at.valid) return f + 1;
    for (uint32_t t = f + 1; t < best; t++) {
      RbeInputFrame x;
      if (rnet_rb_get_sealed_frame(rb(), (uint32_t)slot, t, &x) &&
          (x.buttons != at.buttons || x.analog != at.analog)) {
        best = t;
        break;
      }
    }
  }
  return best;
}

// Snapshots up to this tick come from replayed or agreed state. Outside a resimulation
// psx_netplay_rb_request_snap declines ticks at or below it, so the live run does not replace
// them; the mark therefore only rises here.
void raise_auth(uint32_t tick) {
  if (tick > C().auth_snap_through) C().auth_snap_through = tick;
}

}  // namespace

// A copy of blob as the pin of tick (1). An image of the same size (the
// machine's images all are) reuses the pin's buffer.
int np_rb_set_pin(uint32_t tick, const void* blob, size_t size) {
  RbController& c = C();
  if (!blob || !size) return 0;
  // The new buffer is allocated before the old one is freed, so a failed allocation leaves the
  // previous pin whole, with its data, size and tick still matching. The pin owns this buffer, and
  // the caller's blob is only read.
  if (!c.pin_data || c.pin_size != size) {
    uint8_t* buffer = static_cast<uint8_t*>(std::malloc(size));
    if (!buffer) return 0;
    std::free(c.pin_data);
    c.pin_data = buffer;
    c.pin_size = size;
  }
  std::memcpy(c.pin_data, blob, size);
  c.pin_tick = tick;
  c.pin_valid = 1;
  return 1;
}


// ---- [SECTION] State ------------------------------------------------------------------

void np_rb_clear_post_state() {
  // Drops both what this side sent for verification and what the peer answered. The extension
  // paths call it because those digests belong to the old target or to the inputs before a
  // correction and must not settle the new one.
  RbEpisode& e = E();
  e.post_sent = 0;
  e.post_core = e.post_av = e.post_target = 0;
  e.peer_post_ok = 0;
  e.peer_post_core = e.peer_post_av = 0;
  e.verify_wait_ms = 0;
  e.verify_wait_logged = 0;
  e.stale_post_logged_target = -1;
}

void np_rb_tip_hold_clear() {
  H() = RbTipHold{};
  E().rereplay_primed = 0;
  E().rereplay_tick = 0;
}

bool np_rb_tip_extend_rereplay_active() { return H().extend_rereplay != 0; }

uint32_t psx_netplay_rb_tip_runway() { return runway(); }
uint32_t psx_netplay_rb_tip_hold_invent_slack() {
  // While a re-replay is pending the slack is zero: each further tick run on a guess would have to
  // be run again.
  return H().rereplay_pending || !rb() ? 0 : rnet_rb_get_tip_seal_slack(rb());
}

void psx_netplay_rb_tip_hold_block_quiet(int on) {
  if (!holding()) return;
  H().block_quiet = on ? 1 : 0;
  if (on) restart_quiet();
}

// Zeros mean no restriction, which is the answer outside the hold. Inside it, a pending re-replay
// whose start is 0 falls back to the target, because a start of 0 would read as no re-replay in
// np_tip_hold_gate_stall.
NpTipHoldGate np_rb_tip_hold_gate() {
  if (!holding()) return NpTipHoldGate{0, 0, 0};
  const RbTipHold& h = H();
  const uint32_t start = h.rereplay_pending ? (h.rereplay_from ? h.rereplay_from : target()) : 0;
  return NpTipHoldGate{start, target(), psx_netplay_rb_tip_hold_invent_slack()};
}

// Gives the reason why tick sim may not run, or null when it may. With target 100 and slack 4,
// ticks to 104 pass without asking for buttons; from 105 the callback decides: negative for a
// remote input not there yet, positive for a held button, 0 to go on. A re-replay starting at 96
// stalls sim 97 and later, whatever the buttons.
const char* np_tip_hold_gate_stall(const NpTipHoldGate& g, uint32_t sim, int (*buttons)(void*), void* user) {
  if (g.rereplay_start && g.rereplay_start < sim) return "tip_hold_deferred";
  if (!g.target || sim <= g.target + g.invent_slack) return nullptr;
  const int held = buttons ? buttons(user) : 0;
  if (held < 0) return "tip_hold_remote";
  if (held > 0) return "tip_hold_buttons";
  return nullptr;
}

const char* np_rb_tip_hold_admit_stall(uint32_t sim, int (*buttons)(void*), void* user) {
  const char* stall = np_tip_hold_gate_stall(np_rb_tip_hold_gate(), sim, buttons, user);
  // A deferred re-replay and a held button past the slack keep the machine
  // at sim until the hold flushes or ends; a missing remote input does only
  // until it arrives.
  H().parked_sim = stall && std::strcmp(stall, "tip_hold_remote") != 0 ? sim : 0;
  return stall;
}

// tip_dense_push reads this before it evicts. Entries newer than protect_tick stay in the dense
// window, as the re-replay may reload from them, and entries inside the agreed span may leave the
// window but keep their snapshot in the ring.
NpDenseGuard np_rb_dense_guard() {
  const RbController& c = C();
  NpDenseGuard g{0, 0, 0, 0, 0};
  if (H().extend_rereplay) {
    g.protect_valid = 1;
    g.protect_tick = H().extend_from ? H().extend_from : load();
  } else if (holding() && c.agreed.valid) {
    g.protect_valid = 1;
    g.protect_tick = c.agreed.through;
  }
  if (c.agreed.valid) {
    g.span_valid = 1;
    g.span_low = c.agreed.span_lo;
    g.span_high = c.agreed.through;
  }
  return g;
}

// ---- [SECTION] Entering the hold and committing it -----------------------------------

void np_rb_enter_tip_hold_at(uint32_t t) {
  RbController& c = C();
  RbEpisode& e = E();
  RbTipHold& h = H();
  if (!c.rb) return;
  e.catchup_cap = 0;
  // Entry is possible only from a verify with its inputs sealed. The library's own transition
  // comes last in the test, so when an earlier condition fails its phase is untouched and none of
  // the agreed state below is written.
  if (phase() != RNET_RB_PHASE_VERIFY || !rnet_rb_inputs_sealed(c.rb) || !rnet_rb_enter_tip_hold(c.rb)) return;
  psx_netplay_timesync_on_episode_boundary();
  c.agreed.valid = 1;
  c.agreed.through = t;
  c.agreed.span_lo = load() < t ? load() : t;
  if (RbeHashCheck* hc = np_rb_hash_check()) rbe_hc_agree_through(hc, t);
  rnet_rb_set_peer_convergence(c.rb, t);
  RNetSession* s = np_rb_session();
  if (s) {
    const auto& ops = np_rnet();
    if (ops.send_rb_resolved) ops.send_rb_resolved(s, t);
    const uint32_t epoch = rnet_rb_get_epoch_id(c.rb);
    const uint32_t post_t = e.post_target ? e.post_target : t;
    // The verification result and the agreed tick go out in one burst, eight times each with the
    // sends around the loop. This has to happen before np_rb_clear_post_state below wipes the
    // digests being sent.
    for (int i = 0; i < 7; i++) {
      if (e.post_sent && ops.send_rb_post) ops.send_rb_post(s, epoch, post_t, e.post_core, e.post_av, 1);
      if (ops.send_rb_resolved) ops.send_rb_resolved(s, t);
    }
    if (e.post_sent && ops.send_rb_post) ops.send_rb_post(s, epoch, post_t, e.post_core, e.post_av, 1);
    if (t > c.agreed.advertised) c.agreed.advertised = t;
    c.agreed.advertised_ms = now();
  }
  const uint32_t sim = np_rb_sim_tick();
  h.until = 0;
  // When the live machine has already run past the tip, the deadline counts from where it stands:
  // tip 100, sim 108 and runway 8 give 116 rather than 108.
  raise_until(s && sim > t ? sim : t);
  h.quiet_t0_ms = 0;
  h.block_quiet = 0;
  h.coalesce_n = 0;
  h.enter_ms = stamp();
  h.rereplay_pending = 0;
  h.rereplay_from = h.rereplay_mismatch = 0;
  h.extend_rereplay = 0;
  h.defer_logged_tip = -1;
  h.verified_tip = t;
  h.parked_sim = 0;
  h.settled_t0_ms = 0;
  c.needs_advance = 0;
  // A pin already taken for this tick is kept as it is. Otherwise one is saved from the live
  // machine, and a failure there is only logged: the hold goes on without a new pin.
  if (c.pin_valid && c.pin_tick == t) {
    raise_auth(t);
    std::printf("tarvel: rb tip-hold keep verify pin tip=%u bytes=%zu\n", t, c.pin_size);
  } else if (!np_rb_pin_baseline_from_cpu(t)) {
    std::printf("tarvel: rb tip-hold pin FAILED tip=%u — flush may SNAP-STALE\n", t);
  }
  const int64_t wait = e.verify_wait_ms ? now() - e.verify_wait_ms : -1;
  // A round-trip estimate of 3 ms or less is treated as not measured yet, and the time spent
  // waiting for the peer's verification replaces it when it lies between 4 ms and the sample
  // limit. verify_wait_ms has to be read above, before np_rb_clear_post_state zeroes it.
  if (c.rtt_avg_ms <= 3 && wait >= 4 && wait <= kRbRttSampleMaxMs) c.rtt_avg_ms = (uint32_t)wait;
  np_rb_clear_post_state();
  e.rereplay_primed = 0;
  e.rereplay_tick = 0;
  std::printf("tarvel: rb tip-hold through=%u until=%u invent_slack=%u\n", t, h.until,
              psx_netplay_rb_tip_hold_invent_slack());
}

// Commits the newest tick both sides can agree on, tells the peer, and resets the episode. The
// target is lowered twice if needed: target 112 with a re-replay pending from 108 gives 108, and a
// verified tip of 100 then gives 100.
void np_rb_finalize_tip_hold() {
  RbController& c = C();
  RbEpisode& e = E();
  const RbTipHold& h = H();
  if (!c.rb || !holding()) return;
  uint32_t through = target();
  if (h.rereplay_pending && h.rereplay_from && h.rereplay_from < through) {
    std::printf("tarvel: rb tip-hold commit clamp %u→%u (deferred extension dropped)\n", through, h.rereplay_from);
    through = h.rereplay_from;
  }
  if (h.verified_tip && through > h.verified_tip) {
    // The target was raised by the peer's rows while holding and this side
    // never replayed the ticks past its verified tip: it ran them live, on
    // its own predictions, so they are not agreed.
    std::printf("tarvel: rb tip-hold commit clamp %u→%u (extension not replayed here)\n", through, h.verified_tip);
    through = h.verified_tip;
  }
  // The epoch and the target are read before rnet_rb_session_reset, and the commit messages are
  // sent before it too, because they have to carry the episode that is ending.
  const uint32_t epoch = rnet_rb_get_epoch_id(c.rb);
  c.episode_count++;
  c.agreed.valid = 1;
  c.agreed.through = c.agreed.span_lo = through;
  if (RbeHashCheck* hc = np_rb_hash_check()) rbe_hc_agree_through(hc, through);
  np_rb_advertise_agreed(through);
  std::printf("tarvel: rb episode commit through=%u (tip-hold)\n", through);
  e.last_commit_epoch = epoch;
  if (e.begin_stash_valid && e.bs_epoch == epoch) e.begin_stash_valid = e.begin_stash_logged = 0;
  RNetSession* s = np_rb_session();
  if (s && through >= 1 && np_rnet().send_rb_sync)
    for (int i = 0; i < 3; i++) np_rnet().send_rb_sync(s, epoch, 0, through, 0, 0, kRbSyncCommit, 0);
  rnet_rb_session_reset(c.rb);
  np_rb_tip_hold_clear();
  rb_media_kf_episode_end();
  // A load or resume still queued for this episode is dropped with it; left set, it would later be
  // applied and throw the live machine back into a closed episode.
  c.load_valid = c.snap_applied = c.resume_valid = c.empty_span_verify = c.needs_advance = 0;
  c.abort.baseline_matched = 0;
  np_rb_clear_episode_wire_state();
  c.pin_valid = 0;  // the buffer stays for the next pin
  c.pin_tick = 0;
  e.catchup_cap = 0;
  e.peer_ahead_light = 0;
  c.abort.mismatch_streak = 0;
  c.abort.fork_streak = c.abort.fork_streak_tick = 0;
  c.abort.resim_diverge_tick = c.abort.resim_diverge_streak = 0;
  c.abort.fork_cap = 0;
  e.nack_floor = 0;
  np_rb_note_tip_hold_commit();
  psx_netplay_timesync_on_episode_boundary();
}

// ---- [SECTION] Re-replay --------------------------------------------------------------

int np_rb_tip_extend_keep_live(uint32_t s) {
  // Skips the reload when the live machine is provably the state after s: the audit digest
  // recorded for s must equal the digest taken now. Returns 1 when the replay goes on from the
  // live state and 0 when the caller has to queue a load; on 0 nothing has been changed.
  RbController& c = C();
  CPUState* cpu = np_rb_bound_cpu();
  RNetSession* ses = np_rb_session();
  if (!cpu || !ses || !c.rb || !c.audit_valid || c.audit_tick != s) return 0;
  CPUState copy = *cpu;
  // The PC is part of what the digest covers, so a live PC that cannot be resumed at is replaced
  // in the copy by the last good one before the digests are compared. The machine itself keeps its
  // PC.
  if (!rb_resume_pc_ok(copy.pc)) copy.pc = c.sticky_pc;
  const uint32_t core = P().core_digest(P().user, &copy);
  const uint32_t sim = np_rb_sim_tick();
  // A replayed tick armed or under way has moved the machine past s.
  if (core != c.audit_core || c.needs_advance || (sim != s + 1 && sim != s)) return 0;
  uint32_t bios, entry;
  const uint32_t pc = pick_snap_resume_pc(cpu, 0);
  // Refreshes the ring's snapshot of s from the verified live state, so that a later reload finds
  // it. This is optional: without a usable resume PC or with a failed save, the replay still
  // continues from the live machine.
  if (c.snaps && pc && np_rb_integrity(&bios, &entry)) {
    CPUState image = *cpu;
    image.pc = pc;
    if (P().ring_save(P().user, c.snaps, s, &image, bios, entry)) {
      note_good_bb_pc(pc);
      raise_auth(s);
    }
  }
  c.load_valid = 0;
  H().extend_rereplay = 0;
  c.resume_valid = 0;
  c.snap_applied = 1;
  np_rb_clear_post_state();
  rnet_rb_set_phase(c.rb, RNET_RB_PHASE_REPLAY);
  std::printf("tarvel: rb tip-extend KEEP-LIVE tick=%u core=%08x target=%u (skip stale ring reload)\n", s, core,
              target());
  np_rb_arm_rereplay_after_load(s);
  return 1;
}

void np_rb_arm_rereplay_after_load(uint32_t s) {
  RbController& c = C();
  RbEpisode& e = E();
  // The audit digest described the machine before this point and is used up. The hash check is
  // primed after s so that the ticks about to run again are compared afresh.
  c.audit_valid = 0;
  if (RbeHashCheck* hc = np_rb_hash_check()) rbe_hc_prime_after(hc, s);
  e.rereplay_primed = 1;
  e.rereplay_tick = s;
  c.snap_applied = 1;
  c.load_valid = 0;
  RNetSession* ses = np_rb_session();
  // Nothing lies between s and the target, so there is no tick to replay. With no resume waiting,
  // verification starts at once; otherwise empty_span_verify leaves it to
  // psx_netplay_rb_flush_resume_now, which enters verification just before it leaves for the
  // guest.
  if (target() < s + 1) {
    if (ses) np_rnet().set_sim_tick(ses, s);
    c.needs_advance = 0;
    if (!c.resume_valid) return np_rb_enter_verify_at_tip(s);
    c.empty_span_verify = 1;
    std::printf("tarvel: rb rereplay empty span load=target=%u (defer verify; resume_pending=1)\n", s);
    return;
  }
  if (ses) np_rnet().set_sim_tick(ses, s + 1);
  // If the rows of s + 1 are not ready, nothing is armed, and a waiting resume is held back by
  // rb_replay_resume_unarmed until they are.
  if (np_rb_arm_rows_ready(s + 1)) np_rb_arm_replay_tick(s + 1);
}

// Turns the re-replay recorded during the hold into a real one and returns 1, or returns 0 when
// none is pending, which tells commit_by_poll to finalize instead. Remote inputs confirmed since
// then are taken into the target first, so that the same replay covers them.
int np_rb_flush_tip_hold_deferred_rereplay() {
  RbTipHold& h = H();
  if (!h.rereplay_pending || !rb()) return 0;
  const int32_t slot = rnet_rb_get_corrected_slot(rb());
  RNetSession* s = np_rb_session();
  uint32_t t = target();
  if (s) {
    const uint32_t f = psx_netplay_rb_confirmed_frontier(t + 1);
    if (f > t && f != 0xFFFFFFFFu) {
      const uint32_t cap_base = rnet_rb_get_seal_base_tick(rb()) + kTipMaxSealSpan - 1;
      // The target grows at most to the confirmed frontier, by no more than kTipRaceTicks, and
      // never past the longest span the seals may cover. The rows are promoted before the target
      // is raised and signed after it, as signing covers the new ticks.
      uint32_t e = f < t + kTipRaceTicks ? f : t + kTipRaceTicks;
      if (e > cap_base) e = cap_base;
      if (e > t && rnet_rb_can_extend_target(rb(), e)) {
        const int32_t other = slot >= 0 ? slot : np_rb_peer_slot();
        promote_range(other, t + 1, e);
        if (rnet_rb_extend_target(rb(), e)) {
          resign(other, t + 1, e);
          np_rb_export_local_seals();
          std::printf("tarvel: rb tip-hold absorb frontier %u→%u before flush (frontier=%u)\n", t, e, f);
          raise_until(e);
          t = e;
        }
      }
    }
  }
  const uint32_t f = h.rereplay_from ? h.rereplay_from : t;
  // A recorded mismatch outside f + 1 to t is replaced by f + 1. One inside is pulled back to an
  // earlier sealed change: f = 100, t = 110 and mismatch 106 with a change at 103 give 103, since
  // the ticks from 103 ran on a guess as well.
  uint32_t bad = h.rereplay_mismatch > f && h.rereplay_mismatch <= t ? h.rereplay_mismatch : f + 1;
  if (bad > f + 1) bad = first_sealed_edge_after(f, bad);
  const RbController& c = C();
  // When the machine has not run past f, the replay starts right at f + 1. The state wanted is
  // then f itself, which is the case np_rb_tip_extend_keep_live can serve without a reload.
  const bool parked = np_rb_sim_tick() <= f || (c.audit_valid && c.audit_tick == f);
  const uint32_t prefer = parked ? f + 1 : bad;
  std::printf(
      "tarvel: rb tip-hold deferred rereplay flush from=%u first_bad=%u tip=%u coalesce_n=%u parked=%d "
      "prefer_plus=%u\n",
      f, bad, t, h.coalesce_n, parked ? 1 : 0, prefer);
  h.rereplay_pending = 0;
  h.rereplay_from = h.rereplay_mismatch = 0;
  h.extend_from = f;
  send_begin(prefer, t, slot, (uint8_t)(kRbBeginReReplay | light_flag()));
  schedule_episode_rereplay(prefer);
  raise_until(t);
  restart_quiet();
  return 1;
}

// ---- [SECTION] Tip extension ------------------------------------------------------------

int psx_netplay_rb_tip_extend(uint32_t m, int32_t slot) {
  // Takes a late mismatch at tick m into the open episode instead of starting another. It refuses,
  // commits, defers or schedules according to the phase. A result of 1 means the mismatch was
  // dealt with here, by extending or by ending the episode; 0 means it was not taken in, which
  // includes the span cap, where a hold is also told to commit.
  RbController& c = C();
  RbEpisode& e = E();
  RbTipHold& h = H();
  const uint32_t ph = phase();
  if (!np_rb_session() || !c.rb || ph < RNET_RB_PHASE_SEAL || ph > RNET_RB_PHASE_TIP_HOLD) return 0;
  const uint32_t sim = np_rb_sim_tick();
  const uint32_t t0 = target();
  if (psx_netplay_rb_lockstep_no_invent()) {
    if (ph == RNET_RB_PHASE_TIP_HOLD) {
      std::printf("tarvel: rb tip-extend REFUSED mismatch=%u — FMV lockstep (tip-hold commit)\n", m);
      np_rb_finalize_tip_hold();
      return 1;
    }
    if (once_per(h.fmv_refuse_logged_sim, sim))
      std::printf("tarvel: rb tip-extend REFUSED mismatch=%u — FMV lockstep (keep target=%u; no raise through media)\n",
                  m, t0);
    return 0;
  }
  const int32_t corrected = rnet_rb_get_corrected_slot(c.rb);
  // A tick before the episode's load tick cannot be reached by its replay, and an episode corrects
  // a single slot, so a mismatch on a different one is turned away.
  if (m < load() || (slot >= 0 && corrected >= 0 && slot != corrected)) return 0;
  const uint32_t epoch = rnet_rb_get_epoch_id(c.rb);
  if (e.peer_commit_epoch == (int64_t)epoch && e.peer_commit_tick && e.peer_commit_tick <= t0) {
    std::printf("tarvel: rb tip-extend REFUSED mismatch=%u — peer COMMIT epoch=%u tick=%u (tip=%u)\n", m, epoch,
                e.peer_commit_tick, t0);
    if (ph == RNET_RB_PHASE_SEAL || ph == RNET_RB_PHASE_BASELINE) return 0;
    // np_rb_maybe_abandon_tip_extend needs to know where the extension began; with none recorded,
    // the current target serves as that point.
    if (ph == RNET_RB_PHASE_TIP_HOLD && !h.extend_from && !h.rereplay_pending) h.extend_from = t0;
    np_rb_maybe_abandon_tip_extend(e.peer_commit_tick);
    return 1;
  }
  const int32_t s = slot >= 0 ? slot : corrected;
  // The target has to cover the mismatch and also the ticks already run live: target 100, mismatch
  // 98 and sim 104 give 104, and in the hold this asks for a re-replay because 100 < 104. In the
  // replay phase a mismatch at or after sim needs none, as the replay will still reach it with the
  // corrected rows.
  const uint32_t n = max3(t0, m, sim);
  bool rereplay = false;
  if (ph == RNET_RB_PHASE_TIP_HOLD) rereplay = t0 < m || t0 < sim;
  if (ph == RNET_RB_PHASE_REPLAY) rereplay = m < sim;
  if (ph == RNET_RB_PHASE_VERIFY) rereplay = t0 >= m;
  if (n > t0 && !rnet_rb_can_extend_target(c.rb, n)) {
    if (ph != RNET_RB_PHASE_TIP_HOLD) return 0;
    std::printf("tarvel: rb tip-extend SPAN CAP epoch=%u %u→%u (seal span would exceed %u) — tip-hold commit\n", epoch,
                t0, n, kTipMaxSealSpan);
    commit_by_poll();
    return 0;
  }
  const bool raising = t0 < n;
  if (ph == RNET_RB_PHASE_VERIFY || ph == RNET_RB_PHASE_TIP_HOLD) {
    np_rb_clear_post_state();
    // With a re-replay already pending the earlier start is kept. Replacing it by the present
    // target would lose the ticks the first mismatch affected.
    if (raising) h.extend_from = ph == RNET_RB_PHASE_TIP_HOLD && h.rereplay_pending ? h.rereplay_from : t0;
  }
  promote_range(s, m, m > n ? m : n);
  resign(s, m, m);
  np_rb_export_local_seals();
  if (raising) {
    if (!rnet_rb_extend_target(c.rb, n)) return 0;
    resign(s, t0 + 1, n);
    const uint8_t flags = (uint8_t)((rereplay ? kRbBeginReReplay : 0) | light_flag());
    send_begin(rereplay ? m : rnet_rb_get_mismatch_tick(c.rb), n, s, flags);
    np_rb_export_local_seals();
    std::printf("tarvel: rb tip-extend epoch=%u %u→%u mismatch=%u slot=%d (light=%u rereplay=%d)\n", epoch, t0, n, m, s,
                flags & kRbBeginLight, rereplay ? 1 : 0);
  } else if (rereplay) {
    // The target stays but inputs inside the span changed, so the whole span from the seal base is
    // sealed again before the peer is told to replay it.
    rnet_rb_seal_inputs(c.rb, rnet_rb_get_seal_base_tick(c.rb), t0);
    send_begin(m, t0, s, (uint8_t)(kRbBeginReReplay | light_flag()));
    np_rb_export_local_seals();
    std::printf("tarvel: rb tip-extend same-target rereplay epoch=%u mismatch=%u tip=%u slot=%d\n", epoch, m, t0, s);
  } else if (ph == RNET_RB_PHASE_SEAL || ph == RNET_RB_PHASE_BASELINE) {
    std::printf("tarvel: rb tip-extend defer-rereplay epoch=%u mismatch=%u target=%u (handshake phase=%d)\n", epoch, m,
                t0, (int)ph);
  }
  if (rereplay) {
    // In the hold the replay is only recorded, so more late inputs can join it before the flush.
    // In the other phases it is scheduled now, and the quiet window starts over.
    if (ph == RNET_RB_PHASE_TIP_HOLD) {
      defer_rereplay(t0, m);
      raise_until(n);
      h.coalesce_n++;
      std::printf("tarvel: rb tip-extend rereplay DEFER epoch=%u mismatch=%u from=%u tip=%u slot=%d coalesce_n=%u\n",
                  epoch, h.rereplay_mismatch, h.rereplay_from, n, s, h.coalesce_n);
    } else {
      schedule_episode_rereplay(m);
      raise_until(n);
      restart_quiet();
      std::printf("tarvel: rb tip-extend rereplay epoch=%u mismatch=%u prior_tip=%u slot=%d until=%u\n", epoch, m, t0,
                  s, h.until);
    }
  } else if (raising && ph == RNET_RB_PHASE_VERIFY) {
    resume_replay_after(t0);
    std::printf("tarvel: rb tip-extend Verify→Replay raise-only epoch=%u %u→%u first=%u (no snap)\n", epoch, t0, n,
                t0 + 1);
  } else if (ph == RNET_RB_PHASE_TIP_HOLD) {
    raise_until(n);
    h.coalesce_n++;
  }
  h.block_quiet = 0;
  return 1;
}

// The receiving side's counterpart of psx_netplay_rb_tip_extend: it applies a peer's announced
// mismatch m and target t to its own episode. An m of 0 names no mismatch, and the first tick
// after the old target is used in its place.
void np_rb_tip_extend_follow(uint32_t m, uint32_t t, int32_t slot, uint8_t flags) {
  RbController& c = C();
  RbTipHold& h = H();
  if (!c.rb) return;
  const uint32_t ph = phase();
  const uint32_t epoch = rnet_rb_get_epoch_id(c.rb);
  const uint32_t t0 = target();
  const bool in_hold = ph == RNET_RB_PHASE_TIP_HOLD;
  if (psx_netplay_rb_lockstep_no_invent()) {
    if (!in_hold) {
      std::printf("tarvel: rb tip-extend FOLLOW REFUSED epoch=%u %u→%u — FMV lockstep (keep target)\n", epoch, t0, t);
      return;
    }
    std::printf("tarvel: rb tip-extend FOLLOW REFUSED epoch=%u %u→%u — FMV lockstep (tip-hold commit)\n", epoch, t0, t);
    np_rb_finalize_tip_hold();
    return;
  }
  const bool raising = t > t0;
  if (raising && !rnet_rb_can_extend_target(c.rb, t)) {
    if (!in_hold) return;
    std::printf("tarvel: rb tip-extend FOLLOW SPAN CAP epoch=%u %u→%u — tip-hold commit\n", epoch, t0, t);
    commit_by_poll();
    return;
  }
  const int32_t s = slot;
  np_rb_clear_post_state();
  if (raising) {
    promote_range(s, t0 + 1, t);
    promote_range(s, m, m);
    if (!rnet_rb_extend_target(c.rb, t)) return;
    resign(s, t0 + 1, t);
  }
  resign(s, m, m);
  np_rb_export_local_seals();
  // Even without the peer's flag, a hold whose machine has run past the old target must replay,
  // because those ticks ran live on predicted inputs.
  const bool rereplay = (flags & kRbBeginReReplay) != 0 || (in_hold && np_rb_sim_tick() > t0);
  std::printf("tarvel: rb tip-extend FOLLOW epoch=%u %u→%u slot=%d rereplay=%d\n", epoch, t0, t, s, rereplay ? 1 : 0);
  const uint32_t from = m ? m - 1 : t0;
  const uint32_t prefer = m ? m : t0 + 1;
  if (rereplay) {
    if (in_hold && raising) {
      defer_rereplay(h.rereplay_pending ? h.rereplay_from : t0, m);
      std::printf("tarvel: rb tip-extend FOLLOW rereplay DEFER epoch=%u from=%u tip=%u slot=%d\n", epoch,
                  h.rereplay_from, t, s);
    } else if (in_hold) {
      // Past the tip this side verified the ticks ran here only live, on
      // its guesses of the peer's inputs (the peer's rows raised the target
      // over them): the re-replay starts no later than the first of them
      // whose sealed input differs from the tip's.
      const uint32_t v = h.verified_tip;
      // With a verified tip of 100 and prefer 106, a sealed change at 103 makes the replay start
      // at 103 and extend_from 102. Without an earlier change it starts at 106 as the peer asked.
      const uint32_t first = v && prefer > v + 1 ? first_sealed_edge_after(v, prefer) : prefer;
      h.rereplay_pending = 0;
      h.rereplay_from = h.rereplay_mismatch = 0;
      h.extend_from = first < prefer ? first - 1 : from;
      schedule_episode_rereplay(first);
      std::printf("tarvel: rb tip-extend FOLLOW flush-rereplay epoch=%u prefer_plus=%u tip=%u slot=%d\n", epoch, first,
                  t, s);
    } else if (ph == RNET_RB_PHASE_REPLAY || ph == RNET_RB_PHASE_VERIFY) {
      if (!raising && ph == RNET_RB_PHASE_REPLAY && h.extend_rereplay && t == t0) {
        std::printf("tarvel: rb tip-extend FOLLOW rereplay SKIP epoch=%u prefer_plus=%u tip=%u (already repairing)\n",
                    epoch, prefer, t);
        return;
      }
      // A mismatch the replay has not run yet is run with the rows just
      // signed: a reload before it would skip the ticks from the replay's
      // next one on, whose snapshots the pass before left.
      const uint32_t next = replay_next_tick();
      // With next = 110 a mismatch at 112 needs no reload, since the replay still has to run it.
      // In the verify phase the replay has stopped, so it is restarted after the old target.
      if (m > next || (m == next && ph == RNET_RB_PHASE_REPLAY)) {
        std::printf("tarvel: rb tip-extend FOLLOW rereplay epoch=%u %u→%u mismatch=%u — the replay runs it (next=%u)\n",
                    epoch, t0, t, m, next);
        if (ph == RNET_RB_PHASE_VERIFY) resume_replay_after(t0);
      } else {
        h.extend_from = from;
        schedule_episode_rereplay(prefer);
        std::printf("tarvel: rb tip-extend FOLLOW rereplay epoch=%u %u→%u prefer_plus=%u (phase=%d)\n", epoch, t0, t,
                    prefer, (int)ph);
      }
    } else {
      schedule_episode_rereplay(t0 + 1);
    }
  } else if (raising && ph == RNET_RB_PHASE_VERIFY) {
    resume_replay_after(t0);
    std::printf("tarvel: rb tip-extend FOLLOW Verify→Replay epoch=%u %u→%u first=%u (no snap)\n", epoch, t0, t,
                t0 + 1);
  } else if (!in_hold) {
    return;
  }
  raise_until(t);
  if (in_hold)
    h.coalesce_n++;
  else if (rereplay)
    restart_quiet();
  h.block_quiet = 0;
}

// ---- [SECTION] Abandon on a peer commit ---------------------------------------------------

int np_rb_maybe_abandon_tip_extend(uint32_t) {
  // Handles a peer that committed this epoch while this side was still extending it. Returns 1
  // when the episode was ended here and 0 when it goes on. A commit of another epoch, or one at
  // tick 0, is ignored.
  RbController& c = C();
  RbEpisode& e = E();
  RbTipHold& h = H();
  const uint32_t ph = phase();
  if (!c.rb || ph < RNET_RB_PHASE_REPLAY || ph > RNET_RB_PHASE_TIP_HOLD) return 0;
  const uint32_t epoch = rnet_rb_get_epoch_id(c.rb);
  const uint32_t cm = e.peer_commit_tick;
  if (e.peer_commit_epoch != (int64_t)epoch || !cm) return 0;
  const bool in_hold = ph == RNET_RB_PHASE_TIP_HOLD;
  const uint32_t t = target();
  uint32_t x = h.extend_from;
  if (!x && in_hold && h.rereplay_pending) x = h.rereplay_from;
  if (!in_hold && !x) return 0;
  // While verifying, the peer's commit matters only if this side has posted a result for a later
  // tick than the one committed; that post will then get no answer.
  if (ph == RNET_RB_PHASE_VERIFY && (!e.post_sent || !e.post_target || cm >= e.post_target)) return 0;
  if (in_hold && !x && cm >= t) {
    std::printf("tarvel: rb tip-hold peer COMMIT epoch=%u tick=%u — finalize (peer left episode)\n", epoch, cm);
    np_rb_finalize_tip_hold();
    return 1;
  }
  // Outside the hold the commit must lie at the extension's start or between it and the target.
  // With extend_from 100 and target 110, commits at 100 or 105 abandon the extension, while 95 and
  // 110 do not.
  if (!x || cm > t || !(in_hold || x == cm || (cm < t && x < cm))) return 0;
  uint32_t at = 0;
  // Chooses a state to return to: the commit tick's own snapshot, else a pin no later than it,
  // else an older snapshot from the ring. With a commit at 105 and the ring holding 96 and 103,
  // that is 103. With nothing found, the episode is left running.
  if (has(cm)) {
    at = cm;
  } else if (c.pin_valid && c.pin_tick >= 1 && c.pin_tick <= cm) {
    at = c.pin_tick;
  } else if (ring() && rbe_snap_ring_count(ring())) {
    const uint32_t lo = rbe_snap_ring_oldest_tick(ring());
    for (uint32_t k = cm; k > lo + 1 && !at; k--)
      if (has(k - 1)) at = k - 1;
  }
  if (!at) return 0;
  if (at != cm) std::printf("tarvel: rb tip-extend abandon snap fallback commit=%u → snap=%u\n", cm, at);
  if (!in_hold) {
    std::printf("tarvel: rb tip-extend ABANDON — peer COMMIT epoch=%u tick=%u (extend_from=%u post_target=%u) — commit "
                "there\n",
                epoch, cm, x, e.post_target);
    c.agreed.valid = 1;
    c.agreed.through = c.agreed.span_lo = at;
    if (RbeHashCheck* hc = np_rb_hash_check()) rbe_hc_prime_after(hc, at);
    np_rb_advertise_agreed(at);
    c.abort.mismatch_streak = 0;
    c.abort.wire_class = 0;
    c.abort.wire_realign_tick = at;
    // The agreed tick is recorded and advertised first; then the episode is aborted and a live
    // realign to that tick is queued, so the machine leaves the extended ticks by loading a
    // snapshot.
    np_rb_abort_episode("tip-extend abandon (peer committed below extension)");
    np_rb_schedule_live_realign(at, "tip-extend abandon");
    np_rb_clear_rewind_cooldown("tip-extend abandon");
    psx_netplay_hc_fork_recovery_restart();
    return 1;
  }
  std::printf("tarvel: rb tip-extend ABANDON (TipHold) — peer COMMIT epoch=%u tick=%u (extend_from=%u tip=%u) — "
              "finalize\n",
              epoch, cm, x, t);
  // Posing as a pending re-replay from this tick makes np_rb_finalize_tip_hold clamp its commit to
  // it: target 110 with a snapshot at 105 commits 105. Calling it directly also avoids
  // commit_by_poll, which would start that re-replay.
  h.rereplay_pending = 1;
  h.rereplay_from = at;
  h.block_quiet = 0;
  np_rb_finalize_tip_hold();
  return 1;
}

// ---- [SECTION] Finalize poll -------------------------------------------------------------

int np_rb_tip_hold_wire_pending_release(uint32_t tip) {
  // Looks up to one runway past the tip for a remote seat whose buttons differ from those at the
  // tip, which means a press or release is on the wire but not yet in the episode. The first tick
  // that has not arrived ends a seat's scan; a bad input counts as a change.
  const uint32_t r = runway();
  if (!r) return 0;
  const int32_t local = np_rb_local_slot();
  for (int slot = 0; slot < players(); slot++) {
    if (slot == local) continue;
    uint16_t at = 0;
    if (remote_buttons(slot, tip, &at) != 1) continue;
    for (uint32_t k = tip + 1; k <= tip + r; k++) {
      uint16_t b = 0;
      const int got = remote_buttons(slot, k, &b);
      if (got == 0) break;
      if (got < 0 || b != at) return 1;
    }
  }
  return 0;
}

namespace {

// The quiet window: the runway's time at 60 ticks a second, 100 to 150 ms.
int64_t quiet_window_ms() {
  // A runway of 4 ticks is 66 ms and is raised to 100, 8 ticks give 133, and 12 ticks give 200,
  // cut to 150.
  const int64_t w = (int64_t)runway() * 1000 / 60;
  return w < 100 ? 100 : w > 150 ? 150 : w;
}

// Every remote input of ticks lo + 1 .. hi has arrived.
bool remote_inputs_in(uint32_t lo, uint32_t hi) {
  const int32_t local = np_rb_local_slot();
  for (int slot = 0; slot < players(); slot++) {
    if (slot == local) continue;
    for (uint32_t k = lo + 1; k <= hi; k++) {
      uint16_t b = 0;
      if (remote_buttons(slot, k, &b) != 1) return false;
    }
  }
  return true;
}

// The hold has nothing left to wait for: the admission stands at sim held
// back by the hold itself (a deferred re-replay, or a held button past the
// slack), so the machine runs no tick on a guess before the hold ends, and
// every remote input of the ticks it ran since the tip (since a deferred
// re-replay's start) is in. No late input can reach a tick it ran; only the
// peer's reaction to this side's last inputs can still come, so the hold
// waits a quiet window and a round trip more with nothing changing (the
// same tip, no new extension, the same sim), then ends instead of stalling
// the game to its time cap.
bool settled(uint32_t t, uint32_t sim) {
  RbTipHold& h = H();
  const uint32_t from = h.rereplay_pending && h.rereplay_from && h.rereplay_from < t ? h.rereplay_from : t;
  // The sim test comes first so that sim - 1 cannot wrap. Inputs are needed only up to sim - 1, as
  // sim itself has not run.
  const bool parked =
      sim && h.parked_sim == sim && !h.block_quiet && remote_inputs_in(from, sim - 1);
  // The timer restarts when the tip, the number of extensions or the parked tick changes. With a
  // runway of 8 and a round trip of 40 ms, the hold has to stay unchanged for 133 + 40 = 173 ms.
  if (!parked || h.settled_target != t || h.settled_coalesce != h.coalesce_n || h.settled_sim != sim)
    h.settled_t0_ms = 0;
  if (!parked) return false;
  if (!h.settled_t0_ms) {
    h.settled_t0_ms = stamp();
    h.settled_target = t;
    h.settled_coalesce = h.coalesce_n;
    h.settled_sim = sim;
  }
  return now() - h.settled_t0_ms >= quiet_window_ms() + (int64_t)C().rtt_avg_ms;
}

// Runs on each poll of a hold and tries its endings in order: too many extensions, a settled hold,
// the time caps, the deadline tick, then the quiet window. Each one goes through commit_by_poll,
// so a pending re-replay runs before a commit.
void finalize_poll() {
  RbTipHold& h = H();
  const uint32_t t = target();
  const uint32_t a = np_rb_session_stats().remote_tip;
  const uint32_t sim = np_rb_sim_tick();
  const int64_t elapsed = now() - h.enter_ms;
  uint16_t live = 0xFFFF;
  // 0xFFFF is the pad word with no button down, since a pressed button clears its bit; live starts
  // at that value.
  const bool held_local = psx_netplay_live_pad_buttons(&live) && live != 0xFFFF;
  bool held_remote = false;
  const int32_t local = np_rb_local_slot();
  for (int slot = 0; slot < players(); slot++) {
    uint16_t b = 0;
    if (slot != local && remote_buttons(slot, t, &b) == 1 && b != 0xFFFF) held_remote = true;
  }
  const bool held = held_local || held_remote;
  const bool wire = np_rb_tip_hold_wire_pending_release(t) != 0;
  if (h.block_quiet && !held && !wire) h.block_quiet = 0;
  const bool pending = wire || h.block_quiet;
  if (h.coalesce_n >= 2 && a <= t && elapsed >= kTipThrashCapMs && !held && !pending) {
    std::printf("tarvel: rb tip-hold THRASH CAP %u ms (coalesce_n=%u) — commit through=%u\n", (unsigned)kTipThrashCapMs,
                h.coalesce_n, t);
    return commit_by_poll();
  }
  if (settled(t, sim)) {
    std::printf("tarvel: rb tip-hold SETTLED %u ms — commit through=%u sim=%u remote_tip=%u held_local=%d "
                "held_remote=%d (the hold holds the machine; every input since the tip arrived)\n",
                (unsigned)(now() - h.settled_t0_ms), t, sim, a, held_local ? 1 : 0, held_remote ? 1 : 0);
    return commit_by_poll();
  }
  const bool ahead = a > t;
  if (elapsed >= kTipSafetyMs) {
    const bool near = a <= t + kTipRaceTicks, far = !near;
    const bool lead = a >= t + kTipPeerAheadTicks && ahead;
    // The cap depends on who keeps the hold open: a peer far ahead, a button held only remotely,
    // or anything else. Past kTipSafetyMs the hold lasts only while one of the deferral reasons
    // below applies and this cap has not passed.
    const int64_t p = lead ? kTipDeferPeerMs : held_remote && !held_local ? kTipRemoteHeldMs : kTipAbsoluteMs;
    const bool rr = h.rereplay_pending != 0;
    const bool defer = ((near && held) || (ahead && near && elapsed < kTipDeferPeerMs) ||
                        (far && rr && elapsed < kTipDeferPeerMs)) &&
                       elapsed < p;
    if (!defer) {
      const char* label;
      uint32_t value;
      // This chain only picks the label and number for the log; the commit is already decided.
      if (ahead && elapsed >= kTipDeferPeerMs && elapsed < kTipAbsoluteMs) {
        label = "DEFER-PEER";
        value = (uint32_t)kTipDeferPeerMs;
      } else if (far && elapsed < p) {
        label = "RACE";
        value = kTipRaceTicks;
      } else if (elapsed < p || p == kTipAbsoluteMs) {
        label = elapsed >= kTipAbsoluteMs ? "ABSOLUTE" : "SAFETY";
        value = (uint32_t)(elapsed >= kTipAbsoluteMs ? kTipAbsoluteMs : kTipSafetyMs);
      } else {
        label = lead ? "PEER-AHEAD" : "REMOTE-HELD";
        value = (uint32_t)p;
      }
      std::printf("tarvel: rb tip-hold %s CAP %u — commit through=%u held=%d pending=%d held_local=%d held_remote=%d "
                  "remote_tip=%u sim=%u\n",
                  label, value, t, held ? 1 : 0, pending ? 1 : 0, held_local ? 1 : 0, held_remote ? 1 : 0, a, sim);
      return commit_by_poll();
    }
    // The reason for waiting is logged once for a tip; when none of the messages fits, -1 is
    // stored so that a later poll can still log one.
    if (h.defer_logged_tip != (int64_t)t) {
      h.defer_logged_tip = t;
      if (far && rr && elapsed < kTipDeferPeerMs)
        std::printf("tarvel: rb tip-hold RACE deferred (rereplay pending) through=%u elapsed=%u ms remote_tip=%u — "
                    "wait coalesce (cap %u ms)\n",
                    t, (unsigned)elapsed, a, (unsigned)kTipDeferPeerMs);
      else if (ahead && near && elapsed < kTipDeferPeerMs && rr)
        std::printf("tarvel: rb tip-hold DEFER-PEER wait through=%u elapsed=%u ms remote_tip=%u — flush after %u ms "
                    "coalesce\n",
                    t, (unsigned)elapsed, a, (unsigned)kTipDeferPeerMs);
      else if (ahead && near && elapsed < kTipDeferPeerMs)
        std::printf("tarvel: rb tip-hold DEFER-PEER wait through=%u elapsed=%u ms remote_tip=%u — flush after %u ms "
                    "(bare peer-ahead; no ABSOLUTE 2000)\n",
                    t, (unsigned)elapsed, a, (unsigned)kTipDeferPeerMs);
      else if (held && near && elapsed >= kTipDeferPeerMs)
        std::printf("tarvel: rb tip-hold SAFETY deferred (digital held) through=%u elapsed=%u ms held_local=%d "
                    "held_remote=%d remote_tip=%u\n",
                    t, (unsigned)elapsed, held_local ? 1 : 0, held_remote ? 1 : 0, a);
      else
        h.defer_logged_tip = -1;
    }
  }
  if (h.until && sim > h.until && !ahead && !held) return commit_by_poll();
  // Any sign of activity starts the quiet window over, so it has to pass without interruption: a
  // peer past the tip, a machine still within the slack, a change on the wire, or a held button.
  if (ahead || sim < t + psx_netplay_rb_tip_hold_invent_slack() || pending || held) {
    restart_quiet();
    return;
  }
  if (!h.quiet_t0_ms) h.quiet_t0_ms = stamp();
  // With a runway of 0 the quiet window never ends the hold; that is left to the checks above.
  if (!runway()) return;
  if (now() - h.quiet_t0_ms >= quiet_window_ms()) commit_by_poll();
}

}  // namespace

void np_rb_tip_hold_poll() {
  if (!C().rb) return;
  const RbEpisode& e = E();
  if (phase() == RNET_RB_PHASE_VERIFY && e.post_sent && !e.peer_post_ok) {
    np_rb_maybe_abandon_tip_extend(e.peer_commit_tick);
    return;
  }
  if (!holding()) return;
  // This comes before finalize_poll because it may have committed and reset the episode, after
  // which there is no hold left to poll.
  if (np_rb_maybe_abandon_tip_extend(e.peer_commit_tick)) return;
  finalize_poll();
}

// ---- [SECTION] CPU pin ---------------------------------------------------------------------

int np_rb_pin_baseline_from_cpu(uint32_t s) {
  RbController& c = C();
  CPUState* cpu = np_rb_bound_cpu();
  uint32_t bios, entry;
  if (!cpu || !c.snaps || !np_rb_integrity(&bios, &entry)) return 0;
  // An empty span: the machine is the ring's image of s, just loaded, with
  // no tick run since. The pin copies that image and the ring keeps it.
  if (np_rb_episode_is_open() && c.snap_applied && c.ep_load_tick == s && load() == s && has(s)) {
    np_rb_pin_baseline_from_ring(s);
    // np_rb_pin_baseline_from_ring returns nothing, so success is read from the pin itself: an
    // older tick still there means that the copy did not take place.
    if (!c.pin_valid || c.pin_tick != s) return 0;
    raise_auth(s);
    return 1;
  }
  const uint32_t pc = pick_snap_resume_pc(cpu, 0);
  if (!pc) return 0;
  CPUState image = *cpu;
  image.pc = pc;
  // The image is saved to the ring and the pin copied from there, so both hold the same bytes for
  // s. Snapshots after s are dropped only once the pin exists; a failure before that leaves them
  // in place.
  if (!P().ring_save(P().user, c.snaps, s, &image, bios, entry)) return 0;
  size_t size = 0;
  const void* blob = rbe_snap_ring_peek(c.snaps, s, &size);
  if (!np_rb_set_pin(s, blob, size)) return 0;
  const uint32_t dropped = rbe_snap_ring_drop_after(c.snaps, s);
  raise_auth(s);
  const uint32_t core = P().core_digest(P().user, &image);
  // The saved image may carry another PC than the live machine, and the digest includes it. A
  // difference from the audit digest is therefore logged once for the tick and does not fail the
  // pin.
  if (c.audit_valid && c.audit_tick == s && c.audit_core != core && once_per(H().pin_skew_logged_tick, s)) {
    std::printf("tarvel: rb PIN-SKEW tick=%u pin_core=%08x fin_core=%08x live_pc=0x%08x snap_pc=0x%08x — pc "
                "substitution shifts digest at save\n",
                s, core, c.audit_core, cpu->pc, pc);
  }
  std::printf("tarvel: rb baseline pinned from CPU tick=%u bytes=%zu core=%08x (ring refresh; dropped_after=%u)\n", s,
              size, core, dropped);
  return 1;
}

void np_rb_pin_baseline_from_ring(uint32_t s) {
  RbController& c = C();
  if (!c.snaps) return;
  size_t size = 0;
  const void* blob = rbe_snap_ring_peek(c.snaps, s, &size);
  // When the ring has no image to copy, np_rb_set_pin refuses and the earlier pin stays valid for
  // its own tick.
  if (np_rb_set_pin(s, blob, size)) std::printf("tarvel: rb baseline pinned tick=%u bytes=%zu\n", s, size);
}

}  // namespace vor_netplay

extern "C" {
int psx_netplay_rb_tip_holding(void) { return vor_netplay::np_rb_record_phase() == RNET_RB_PHASE_TIP_HOLD ? 1 : 0; }
}
