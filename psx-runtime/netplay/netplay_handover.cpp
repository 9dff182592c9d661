// Hand-over points of the netplay driver: the parts of the integration and
// of the program it calls that are not built yet. Each is a plain call that
// changes nothing until its part replaces the definition here: the rollback
// controller and the admission scheduler's binding, frame commits on the
// wire and the netplay diagnostics.
#include "psx-runtime/netplay/netplay_internal.h"

namespace vor_netplay {

// Rollback controller: nothing is bound, started, stopped or reset.
void psx_netplay_rb_bind(const PsxNetplayRbBinding* binding) { (void)binding; }
void psx_netplay_rb_start() {}
void psx_netplay_rb_shutdown() {}
void psx_netplay_rb_cold_reset() {}

// Admission scheduler: its binding stays as it is.
void np_sched_bind(const NpSchedValues* values) { (void)values; }

// Frame commits and the wire reconcile: nothing is sent or drained, and the
// local tip is the one the admission produced.
void np_drain_peer_commits() {}
void np_emit_frame_commit(uint32_t tick) { (void)tick; }
void np_wire_reconcile() {}
void np_rb_produce_local_tip_for_sim(uint32_t tick) { (void)tick; }
// No frame-part ring and no divergence, fork or rewind latches to reset
// after a load sync.
void np_reset_commit_latches() {}

// Rollback controller: never admits on its own, holds nothing, opens no
// episode, has no load pending and polls nothing.
int psx_netplay_rb_try_admit() { return 0; }
void psx_netplay_rb_pump() {}
void psx_netplay_rb_poll_replay_stall() {}
void psx_netplay_rb_lockstep_no_invent() {}
void psx_netplay_rb_ownership_step() {}
void psx_netplay_rb_finish_frame() {}
void psx_netplay_rb_request_snap(uint32_t tick) { (void)tick; }
void psx_netplay_rb_poll(CPUState* cpu, uint32_t resume_hint) { (void)cpu, (void)resume_hint; }
int np_rb_episode_open() { return 0; }
int np_rb_load_pending() { return 0; }
uint32_t np_rb_phase() { return 0; }
int np_rb_video_hold() { return 0; }
NpTipHoldGate np_rb_tip_hold_gate() { return NpTipHoldGate{0, 0, 0}; }
// No video desync hold to release after a save or load sync.
void np_rb_release_video_hold(const char* reason) { (void)reason; }

// Admission scheduler: the wire tick is the sim tick, nothing is held and a
// missing remote input is always predicted.
void np_sched_sync_delay_from_session() {}
uint32_t np_sched_wire_for_sim(uint32_t sim) { return sim; }
int np_sched_pre_admit(uint32_t sim, uint32_t wire, const RNetSessionStats* stats) {
  (void)sim, (void)wire, (void)stats;
  return 0;
}
int np_sched_on_remote_miss(int seat, uint32_t sim, uint32_t wire, const RNetSessionStats* stats, uint32_t prediction) {
  (void)seat, (void)sim, (void)wire, (void)stats, (void)prediction;
  return 0;
}
void np_sched_note_remote_hit() {}
void np_sched_post_admit(int predicted) { (void)predicted; }

// Diagnostics: no ticks, bisect lines, pad logs or traces.
void np_diag_tick() {}
void np_cd_bisect_tick() {}
void np_diag_pad_staged(uint32_t tick, const PsxNetPad* pad) { (void)tick, (void)pad; }
void np_diag_pad_applied(int seat, const PsxNetPad* pad) { (void)seat, (void)pad; }
void np_diag_predicted(int seat, uint32_t tick, const RbeInputFrame* frame) { (void)seat, (void)tick, (void)frame; }

// Diagnostics: no record is kept and no session log is open.
void np_diag_set_record(const char* architecture, int max_players, int player_count) {
  (void)architecture, (void)max_players, (void)player_count;
}
void np_diag_close_file() {}

}  // namespace vor_netplay

extern "C" {
// The rollback controller as the host sees it: never resimulating or
// holding, no media, nothing left to replay.
int psx_netplay_is_resimulating(void) { return 0; }
int psx_netplay_rb_tip_holding(void) { return 0; }
void psx_netplay_rb_flush_resume(void) {}
int psx_netplay_rb_media_kf_busy(void) { return 0; }
int psx_netplay_rb_fmv_media_active(void) { return 0; }
uint32_t psx_netplay_rb_confirmed_remaining(void) { return 0; }
uint32_t psx_netplay_rb_episode_target(void) { return 0; }
}
