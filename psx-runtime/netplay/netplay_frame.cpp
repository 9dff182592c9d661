// The netplay driver once per guest frame: the pump (lobby, signals,
// session, barrier stages), the admission decision in its three forms
// (lockstep through the session's confirmations, rollback with prediction,
// and the rollback form of a load barrier), the starvation latch of
// lockstep play, the end-of-frame step, the snapshot poll at interrupt
// checks, the catch-up budget and the text that explains a wait.
//
// [SECTION] Switches
// [SECTION] Pump
// [SECTION] Admission
// [SECTION] End of frame, catch-up, wait text
#include <cstdio>
#include <cstring>

#include "psx-runtime/core/scheduler.h"
#include "psx-runtime/devices/sio.h"
#include "psx-runtime/netplay/netplay_diag.h"
#include "psx-runtime/netplay/netplay_internal.h"

namespace vor_netplay {

NetplayStarvation g_starv;

void np_starv_clear() { g_starv = NetplayStarvation{}; }

namespace {
PsxNetplayTickObserverFn s_tick_observer;
}

RNetSignal np_signal_from_peer(int kind, int flag, const char* text) {
  RNetSignal sig{};
  sig.kind = (uint32_t)kind;
  if (kind == RNET_SIGNAL_LOCAL_DESCRIPTION) sig.kind = RNET_SIGNAL_REMOTE_DESCRIPTION;
  if (kind == RNET_SIGNAL_LOCAL_CANDIDATE) sig.kind = RNET_SIGNAL_REMOTE_CANDIDATE;
  sig.flag = (uint8_t)flag;
  std::snprintf(sig.text, sizeof sig.text, "%s", text ? text : "");
  return sig;
}

void np_tick_finished(uint32_t tick) {
  if (s_tick_observer) s_tick_observer(tick);
}

namespace {

bool active() { return g_np.session && g_np.active; }

constexpr uint32_t kStarvationFreeTicks = 60;  // ticks 0..59 never latch
constexpr int kStateBusyExtraPumps = 12;

// ---- [SECTION] Switches ---------------------------------------------------------

// A tuning value counts only when the whole text is a decimal in lo..hi.
int env_whole(const char* name, int lo, int hi, int fallback) {
  const char* v = np_env_text(name);
  if (!v) return fallback;
  long n = 0;
  for (const char* c = v; *c; c++) {
    if (*c < '0' || *c > '9' || n > hi) return fallback;
    n = n * 10 + (*c - '0');
  }
  return n >= lo && n <= hi ? (int)n : fallback;
}

bool delay_sync_diag() { return np_delay_sync_diag_enabled(); }

RNetSessionStats stats() {
  RNetSessionStats st;
  np_rnet().get_stats(g_np.session, &st);
  return st;
}

int committed_delay() {
  const int d = np_rnet().committed_delay(g_np.session);
  return d ? d : 2;
}

// ---- [SECTION] Pump ------------------------------------------------------------

bool lobby_in_use() { return g_np.is_ice || np_lobby().connected(); }

// Every signal the lobby queued goes to the session; the peer's local
// description and candidates arrive here as remote ones.
void drain_signals() {
  const PsxNetplayLobbyOps& lobby = np_lobby();
  if (!lobby.poll_signal) return;
  int kind = 0, flag = 0;
  char text[2048];
  while (lobby.poll_signal(&kind, &flag, text, sizeof text)) {
    const RNetSignal sig = np_signal_from_peer(kind, flag, text);
    np_rnet().push_signal(g_np.session, &sig);
  }
}

void lobby_step() {
  if (!lobby_in_use()) return;
  np_lobby().pump();
  drain_signals();
}

void full_session_pump() {
  lobby_step();
  np_rnet().pump(g_np.session);
  if (np_rnet().state_busy(g_np.session))
    for (int i = 0; i < kStateBusyExtraPumps; i++) np_rnet().pump(g_np.session);
  np_drain_peer_commits();
  if (g_np.rollback) {
    np_wire_reconcile();
    psx_netplay_rb_pump();
  }
  np_barrier_pump_stages();
}

// ---- [SECTION] Admission --------------------------------------------------------

int lockstep_admit() {
  if (np_rnet().try_admit(g_np.session, np_rnet().sim_tick(g_np.session))) {
    g_np.admitted = 1;
    return 1;
  }
  np_connect_pads();
  return 0;
}

// The local seat's input of a wire tick: the session's stored one, else the
// staged pad, else the digital neutral pad.
PsxNetPad local_input(uint32_t wire) {
  RNetInputSample s;
  if (np_rnet().peek_input(g_np.session, g_np.local_slot, wire, &s)) return np_pad_from_payload(s);
  if (g_np.staged_valid) {
    PsxNetPad p = g_np.staged_pad;
    psx_netplay_normalize_pad(&p);
    return p;
  }
  return np_neutral_pad(0);
}

// Fills the input history for the sim tick, seat by seat. A missing remote
// input is predicted by holding the seat's last one; ask_scheduler lets
// the scheduler veto that (0). *predicted tells whether any seat was.
int fill_history(uint32_t sim, uint32_t wire, const RNetSessionStats& st, bool ask_scheduler, bool* predicted) {
  *predicted = false;
  for (int seat = 0; seat < g_np.player_count; seat++) {
    RbeInputFrame f;
    if (seat == g_np.local_slot) {
      f = np_frame_from_pad(local_input(wire), sim);
    } else {
      RNetInputSample s;
      if (np_rnet().peek_remote_input(g_np.session, seat, wire, &s)) {
        if (ask_scheduler) np_sched_note_remote_hit();
        f = np_frame_from_pad(np_pad_from_payload(s), sim);
      } else {
        if (ask_scheduler) {
          const int p = g_np.prediction < 2 ? 2 : g_np.prediction > 16 ? 16 : g_np.prediction;
          if (np_sched_on_remote_miss(seat, sim, wire, &st, (uint32_t)p)) return 0;
        }
        // Held from the seat's newest frame, which was stored normalised;
        // the history keeps the invented frame itself.
        rbe_ih_invent_hold_last(&g_np.input_history, seat, sim, &f);
        np_diag_predicted(seat, sim, &f);
        *predicted = true;
        continue;
      }
    }
    rbe_ih_put(&g_np.input_history, seat, &f);
  }
  return 1;
}

void apply_history(uint32_t sim) {
  np_connect_pads();
  np_publish_hist_sio(sim);
}

// Whether any seat at the wire tick holds a button (remote missing: -1).
int tip_hold_buttons(uint32_t wire) {
  for (int seat = 0; seat < g_np.player_count; seat++) {
    RNetInputSample s;
    uint16_t buttons;
    if (seat == g_np.local_slot) {
      if (np_rnet().peek_input(g_np.session, seat, wire, &s))
        buttons = np_pad_from_payload(s).buttons;
      else
        buttons = g_np.staged_valid ? g_np.staged_pad.buttons : 0xFFFF;
    } else {
      if (!np_rnet().peek_remote_input(g_np.session, seat, wire, &s)) return -1;
      buttons = np_pad_from_payload(s).buttons;
    }
    if (buttons != 0xFFFF) return 1;
  }
  return 0;
}

int rollback_admit() {
  psx_netplay_rb_lockstep_no_invent();
  np_sched_sync_delay_from_session();
  const uint32_t sim = np_rnet().sim_tick(g_np.session);
  if (!np_rnet().prepare_local_tip(g_np.session, sim)) {
    rbe_sched_set_admit_stall("prepare_tip");
    return 0;
  }
  const uint32_t wire = np_sched_wire_for_sim(sim);
  const RNetSessionStats st = stats();
  if (np_sched_pre_admit(sim, wire, &st)) return 0;
  if (psx_netplay_rb_tip_holding()) {
    uint32_t at = wire;
    const char* stall =
        np_rb_tip_hold_admit_stall(sim, [](void* w) { return tip_hold_buttons(*static_cast<uint32_t*>(w)); }, &at);
    if (stall) {
      rbe_sched_set_admit_stall(stall);
      return 0;
    }
  }
  bool predicted = false;
  if (!fill_history(sim, wire, st, true, &predicted)) return 0;
  np_sched_post_admit(predicted ? 1 : 0);
  apply_history(sim);
  g_np.admitted = 1;
  return 1;
}

int load_barrier_rollback_admit() {
  rbe_sched_set_admit_stall("load_barrier_rb");
  const uint32_t sim = np_rnet().sim_tick(g_np.session);
  if (!np_rnet().prepare_local_tip(g_np.session, sim)) {
    rbe_sched_set_admit_stall("load_barrier_prepare_tip");
    np_connect_pads();
    return 0;
  }
  bool predicted = false;
  fill_history(sim, np_sched_wire_for_sim(sim), stats(), false, &predicted);
  apply_history(sim);
  g_np.admitted = 1;
  rbe_sched_clear_admit_stall();
  return 1;
}

int lockstep_family_admit(int barrier) {
  if (barrier == kBarrierSaveCoord) {
    np_starv_clear();
    const int save = np_save_coord_step();
    if (save != kSaveWritten) return lockstep_admit();
    if (!g_np.is_host) return 0;  // frozen until the host's hash probe
    return stats().remote_lead < 0 ? lockstep_admit() : 0;
  }
  if (barrier != kBarrierIdle) {
    np_starv_clear();
    return lockstep_admit();
  }
  return np_lockstep_admit_at(np_rnet().sim_tick(g_np.session), stats().remote_lead, committed_delay(),
                              lockstep_admit);
}

}  // namespace

// Repeated starvation becomes a pause: after enough misses in a row the
// game waits until the peer's inputs lead by D for a few checks in a row.
int np_starvation_admit(int enter, int exit_frames, uint32_t sim, int lead, int d, int (*admit)()) {
  NetplayStarvation& s = g_starv;
  if (s.latched) {
    if (lead < d + env_whole("PSX_NET_STARVATION_EXIT_HR_LEAD", 0, 64, 0)) {
      s.exit_count = 0;
      return 0;
    }
    if (++s.exit_count < exit_frames) return 0;
    s.latched = s.exit_count = s.latched_logged = 0;
    s.just_cleared = 1;
  }
  if (admit()) {
    s.miss_count = 0;
    if (s.just_cleared) {
      s.just_cleared = 0;
      s.burst_remaining = env_whole("PSX_NET_STARVATION_RECOVERY_BURST", 0, 64, 0);
      if (delay_sync_diag()) {
        if (s.burst_remaining > 0)
          std::printf("tarvel: delay_sync_starvation cleared sim=%u lead=%d D=%d — recovery burst %d\n", sim, lead, d,
                      s.burst_remaining);
        else
          std::printf("tarvel: delay_sync_starvation cleared sim=%u lead=%d D=%d — resume 1:1 (rebuild input buffer)\n",
                      sim, lead, d);
      }
    }
    return 1;
  }
  s.just_cleared = 0;
  if (++s.miss_count < enter) return 0;
  s.latched = 1;
  s.miss_count = 0;
  if (!s.latched_logged && delay_sync_diag())
    std::printf("tarvel: delay_sync_starvation latched sim=%u lead=%d D=%d (enter=%d)\n", sim, lead, d, enter);
  s.latched_logged = 1;
  return 0;
}

int np_lockstep_admit_at(uint32_t sim, int lead, int d, int (*admit)()) {
  const int enter = env_whole("PSX_NET_STARVATION_ENTER_FRAMES", 0, 64, 4);
  const int exit_frames = env_whole("PSX_NET_STARVATION_EXIT_FRAMES", 0, 64, 3);
  if (sim < kStarvationFreeTicks) {
    np_starv_clear();
    return admit();
  }
  return np_starvation_admit(enter, exit_frames, sim, lead, d, admit);
}

int np_catchup_budget_for(int cap, int burst, int lead_over_delay) {
  if (cap == 0) return burst > 0 ? burst : 0;
  int budget = lead_over_delay > burst ? lead_over_delay : burst;
  if (budget < 0) budget = 0;
  return budget > cap ? cap : budget;
}

}  // namespace vor_netplay

using namespace vor_netplay;

extern "C" {

void psx_netplay_set_tick_observer(PsxNetplayTickObserverFn observer) { s_tick_observer = observer; }

void psx_netplay_pump(void) {
  if (!active()) return;
  if (g_np.rollback && psx_netplay_is_resimulating()) {
    lobby_step();
    np_rnet().pump(g_np.session);
    np_drain_peer_commits();
    psx_netplay_rb_poll_replay_stall();
    return;
  }
  full_session_pump();
  np_diag_tick();
}

int psx_netplay_poll_admit(void) {
  if (!active()) return 1;
  full_session_pump();
  if (!np_rnet().is_running(g_np.session)) {
    sio_netplay_canonicalize_session_pads();
    np_starv_clear();
    np_diag_tick();
    return 0;
  }
  if (!np_mc_synced()) return 0;
  const int barrier = np_barrier_state();
  if (barrier == kBarrierLoadApplying) {
    if (!np_load_queued_pending()) return 0;
    if (g_np.admitted) return 1;
    return g_np.rollback ? load_barrier_rollback_admit() : lockstep_admit();
  }
  if (barrier == kBarrierLoadReady) {
    if (!np_load_ready_to_resume() || g_np.admitted) return 0;
    if (g_np.rollback) {
      if (!load_barrier_rollback_admit()) return 0;
    } else if (!lockstep_admit()) {
      return 0;
    }
    std::printf("tarvel: netplay load slot=%d — peer ready, resuming lockstep\n", np_barrier_finish_load());
    return 1;
  }
  if (g_np.rollback && barrier == kBarrierIdle && psx_netplay_rb_realign_resume_waits()) {
    if (!g_np.admitted && !rollback_admit()) return 0;
    psx_netplay_rb_realign_first_tick_admitted();
    return 1;
  }
  if (g_np.rollback && barrier == kBarrierIdle && (np_rb_episode_open() || np_rb_load_pending()) &&
      !(psx_netplay_rb_tip_holding() && !np_rb_load_pending())) {
    g_np.admitted = 0;
    // A replayed tick whose local input was sealed unsampled takes it now,
    // as live play takes it at this tick, so the controller can sign it.
    const uint32_t sim = np_rnet().sim_tick(g_np.session);
    if (np_rb_replay_needs_local_input(sim)) np_rb_produce_local_tip_for_sim(sim);
    const int ok = psx_netplay_rb_try_admit();
    if (ok) np_rb_produce_local_tip_for_sim(np_rnet().sim_tick(g_np.session));
    return ok;
  }
  if (g_np.admitted) return 1;
  if (g_np.rollback && barrier == kBarrierIdle) return rollback_admit();
  return lockstep_family_admit(barrier);
}

// ---- [SECTION] End of frame, catch-up, wait text ------------------------------------

void psx_netplay_finish_frame(void) {
  if (!active()) return;
  const uint32_t tick = np_rnet().sim_tick(g_np.session);
  if (g_np.rollback && psx_netplay_is_resimulating()) {
    np_rnet().pump(g_np.session);
    np_wire_reconcile();
    np_rb_produce_local_tip_for_sim(tick);
    psx_netplay_rb_pump();
    psx_netplay_rb_finish_frame();  // runs the replay's extension step
    np_emit_frame_commit(tick);
    np_cd_bisect_tick();
    np_drain_peer_commits();
    np_tick_finished(tick);
  } else if (g_np.admitted && g_np.rollback && psx_netplay_rb_realign_queued()) {
    // A live realign queued while the frame ran (the devices' pump) discards
    // the frame: the sim tick already names the realign's first tick.
    std::printf("tarvel: rb realign during frame — frame discarded, next sim=%u\n", tick);
  } else if (g_np.admitted) {
    np_emit_frame_commit(tick);
    np_cd_bisect_tick();
    bool advance = true;
    if (g_np.rollback) {
      if (psx_netplay_rb_tip_holding()) np_wire_reconcile();
      uint32_t hint = 0;
      if (g_np.cpu) {
        hint = psx_compiled_irq_resume_pc();
        if (!psx_is_dispatchable(hint)) hint = psx_last_irq_check_pc();
        if (!psx_is_dispatchable(hint)) hint = g_np.cpu->pc;
      }
      advance = psx_netplay_rb_live_frame_end(tick, g_np.cpu, hint) != 0;
    }
    np_tick_finished(tick);
    if (advance) np_rnet().advance(g_np.session);
    np_sched_sync_delay_from_session();
  }
  g_np.admitted = 0;
  g_np.local_tip_ready = 0;
  g_np.frames_finished++;
}

void psx_netplay_poll_snap(CPUState* cpu, uint32_t resume_hint) {
  if (!active() || !g_np.rollback) return;
  psx_netplay_rb_poll(cpu, resume_hint);
  psx_netplay_rb_flush_resume();
}

void psx_netplay_wait_recv(uint32_t ms) {
  if (active()) np_rnet().wait_recv(g_np.session, (int)ms);
}

// Frames that may run without wall-clock pacing. Without a cap a pending
// recovery burst alone is the budget.
int psx_netplay_catchup_budget(void) {
  if (!active() || psx_start_bisect_no_catchup() || np_rb_video_hold()) return 0;
  return np_catchup_budget_for(env_whole("PSX_NET_CATCHUP_CAP", 0, 64, 0), g_starv.burst_remaining,
                               stats().remote_lead - committed_delay());
}

int psx_netplay_catchup_consume_frame(void) {
  if (g_starv.burst_remaining > 0) g_starv.burst_remaining--;
  return g_starv.burst_remaining;
}

int psx_netplay_in_load_barrier(void) { return active() && np_barrier_state() != kBarrierIdle ? 1 : 0; }

int psx_netplay_admit_wait_info(char* text, size_t size, uint32_t* sim_tick, int32_t* lead) {
  char buf[96];
  if (!active()) {
    std::snprintf(buf, sizeof buf, "inactive");
    if (sim_tick) *sim_tick = 0;
    if (lead) *lead = 0;
  } else {
    const RNetSessionStats st = stats();
    const char* stall = rnet_admit_stall_name(st.stall_reason);
    if (!stall || !*stall) stall = "unknown";
    const int barrier = np_barrier_state();
    const NpLoadFlags lf = np_barrier_load_flags();
    const char* xfer = nullptr;
    switch (barrier) {
      case 1: std::snprintf(buf, sizeof buf, "mc_probe"); break;
      case 3: std::snprintf(buf, sizeof buf, "save_coord"); break;
      case 4: std::snprintf(buf, sizeof buf, "save_probe"); break;
      case 6: std::snprintf(buf, sizeof buf, "load_probe"); break;
      case 2: xfer = "mc_xfer"; break;
      case 5: xfer = "save_xfer"; break;
      case 7: xfer = "load_xfer"; break;
      case kBarrierLoadApplying:
        if (lf.pending)
          std::snprintf(buf, sizeof buf, g_starv.latched ? "load_applying+starv_%s" : "load_applying+%s", stall);
        else
          std::snprintf(buf, sizeof buf, "load_apply_done+%s", stall);
        break;
      case kBarrierLoadReady:
        std::snprintf(buf, sizeof buf,
                      lf.peer_ready ? "load_ready_admit+%s" : lf.applied ? "load_ready_wait_peer+%s" : "load_ready+%s",
                      stall);
        break;
      default: {
        const char* phase = nullptr;
        char phase_buf[24];
        if (g_np.rollback && np_rb_episode_open()) {
          static const char* const kPhase[] = {"rb_live", "rb_seal", "rb_baseline", "rb_replay", "rb_verify"};
          const uint32_t p = np_rb_phase();
          if (p < 5)
            phase = kPhase[p];
          else if (p == kRbPhaseCommit)
            phase = "rb_commit";
          else if (p == kRbPhaseAbort)
            phase = "rb_abort";
          else {
            std::snprintf(phase_buf, sizeof phase_buf, "rb_phase_%d", (int)p);
            phase = phase_buf;
          }
        }
        const char* tag = rbe_sched_admit_stall_tag();
        if (phase)
          std::snprintf(buf, sizeof buf, "%s", phase);
        else if (g_np.rollback && tag && *tag)
          std::snprintf(buf, sizeof buf, "%s", tag);
        else
          std::snprintf(buf, sizeof buf, "%s", stall);
      }
    }
    if (xfer) {
      if (st.xfer_size)
        std::snprintf(buf, sizeof buf, "%s_%u/%u", xfer, st.xfer_bytes, st.xfer_size);
      else
        std::snprintf(buf, sizeof buf, "%s", xfer);
    }
    if (sim_tick) *sim_tick = st.sim_tick;
    if (lead) *lead = st.remote_lead;
  }
  if (text && size) std::snprintf(text, size, "%s", buf);
  return 1;
}

}  // extern "C"
