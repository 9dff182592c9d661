// Inside the netplay integration: the driver's one state record `g_np` and
// its lifecycle, the environment and lobby seams as the driver reads them,
// the session callbacks, and the calls into the parts of the integration
// and of the program that are reached through hand-over points
// (netplay_handover.cpp). C++ only; the folder's public interface is
// netplay.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "psx-runtime/netplay/netplay.h"
#include "psx-runtime/overlays/overlays.h"
#include "rnet/rnet.h"

struct PsxLobbyJoinInfo;
struct PsxLobbyTurnCredentials;

namespace vor_netplay {

// ---- Driver state ------------------------------------------------------------
// One instance, zero at program start. A session's life: start fills it
// (after clearing everything but `cpu`) and sets `active`; shutdown clears
// it again but for `cpu`. Cold reset leaves it alone.
struct NetplayState {
  RNetSession* session;  // null: no session
  // Pads (staged by the host and sampled for the session).
  PsxNetPad staged_pad;
  int32_t staged_valid;
  PsxNetPad live_pad;
  int32_t live_valid;
  // Session shape.
  int32_t active;
  int32_t player_count;  // always 2
  int32_t local_slot;    // 0 host seat, 1 guest seat
  int32_t input_player;  // 0 or 1
  int32_t admitted;
  int32_t local_tip_ready;
  uint32_t local_tip_tick;
  PsxNetPad port_pad[2];  // the last pad written into each seat's port
  // Guest-save sandbox: what shutdown puts back.
  int32_t sandbox_bound;
  char saved_state_dir[512];
  char saved_card_path[2][512];
  char saved_bios_token[32];
  uint32_t saved_openbios_wordsum;
  // Integrity pair stamped into state images, captured at start.
  uint32_t integrity_bios;
  uint32_t integrity_entry;
  // Transport and identity.
  int32_t is_ice;
  int32_t turn_ok;
  int32_t server_relay;
  int32_t is_host;  // seat 0, or in a hosted online lobby its host
  int32_t delay;       // input delay after clamping
  int32_t prediction;  // prediction window after clamping
  uint32_t session_id;
  uint32_t frames_finished;
  uint32_t generation;  // counts starts; tags the diagnostics file
  int32_t stun_port;
  int32_t turn_port;
  char stun_host[128];
  char turn_host[128];
  char turn_user[192];
  char turn_pass[128];  // never logged
  char bind_ip[64];
  char bind[64];
  char peer[64];
  // How the match was arranged.
  char lobby_kind[32];
  char lobby_url[256];
  char lobby_id[64];
  // Bound by the host once; kept across shutdown.
  CPUState* cpu;
  RbeHashCheck hash_check;
  int32_t rollback;
  RbeInputHistory input_history;
  // Save/load barrier and memory-card sync (netplay_barrier.cpp).
  int32_t barrier_state;     // 0 idle, else kBarrier*
  int32_t barrier_slot;      // save slot 0..11 of the operation
  int32_t cards_synced;      // admission waits until it is set
  int32_t card_probe_sent;   // host: the card probe is out
  int32_t card_fail_logged;  // host: a failed card probe or export was logged
  uint64_t card_retry_ms;    // host: after a failure, no new card sync before this time
  int32_t save_staged;       // the coordinated save was queued at its tick
  int32_t save_ack_sent;     // guest: its write-done answer went out
  uint32_t save_target;      // sim tick at which both sides save
  int32_t load_applied;      // the queued load completed
  int32_t load_ready_acked;  // the peer's readiness after the load is known
  int32_t load_synced;       // the session was re-synchronised after the load
  int32_t load_apply_failed; // a load failed to apply (consumed by the host)
  int32_t ready_probe_sent;  // host: the ready probe of state 9 is out
  int32_t ready_answered;    // guest: its last load applied and it answered ready
  // The wire reconcile's rewind request (netplay_reconcile.cpp).
  uint32_t rewind_req_count;       // requests made this session
  int32_t rewind_req_in_progress;  // a request is being asked of the controller
  uint32_t rewind_req_tick;
  int32_t rewind_req_seat;
  // Late copies of a save's probes (netplay_barrier.cpp).
  int32_t save_answered;         // guest: a coordination probe was answered since the last resync
  int32_t save_answer;           // guest: that answer (1 written, 0 failed)
  uint32_t save_answered_target; // guest: its target tick
};
extern NetplayState g_np;

// Starvation latch of lockstep play (cleared at start, shutdown, cold
// reset, while the session is not running and when a load applies).
struct NetplayStarvation {
  int32_t latched;          // admission held back until the peer built a runway
  int32_t miss_count;       // failed admissions in a row while not latched
  int32_t exit_count;       // latched checks in a row with enough runway
  int32_t burst_remaining;  // recovery-burst frames left for the catch-up budget
  int32_t latched_logged;
  int32_t just_cleared;     // the next successful admission starts the burst
};
extern NetplayStarvation g_starv;
void np_starv_clear();
// One lockstep admission through the latch at sim tick 60 or later: lead is
// the peer's, d the committed delay, admit the lockstep admission.
int np_starvation_admit(int enter, int exit_frames, uint32_t sim, int lead, int d, int (*admit)());
// The lockstep admission without a barrier: ticks 0..59 never latch.
int np_lockstep_admit_at(uint32_t sim, int lead, int d, int (*admit)());
// The catch-up budget for a cap (0: none), a pending burst and the peer's
// lead beyond the delay.
int np_catchup_budget_for(int cap, int burst, int lead_over_delay);

// Clears the record but for `cpu` (start and shutdown).
void np_record_clear();

// ---- Seams as the driver reads them ------------------------------------------
// A PSX_NET variable from the environment source; null when unset.
const char* np_env(const char* name);
// Set and non-empty: the value, else null.
const char* np_env_text(const char* name);
// On/off switch: set, non-empty and not beginning with "0".
bool np_env_on(const char* name);
// The lobby calls in use (never null).
const PsxNetplayLobbyOps& np_lobby();
// The session calls in use (the library's unless a test build replaced them).
const PsxNetplaySessionOps& np_rnet();

// Leading decimal of a text (after optional blanks and a sign), saturated to
// the field's range; no digits give 0.
int32_t np_parse_int(const char* text);
uint32_t np_parse_uint(const char* text);

// ---- Session callbacks ---------------------------------------------------------
// On ICE: the agent's signal goes to the lobby (kind, flag, text); a null
// signal is ignored.
extern "C" void host_on_signal(const RNetSignal* signal, void* user);

// ---- Start steps -----------------------------------------------------------------
// The session configuration of a block: two players, seat 0 or 1, the
// clamped delay (logging a rollback floor), window margin 3, the session id
// (0 as 1), the protocol magic and the occupied-seat mask (logging a sparse
// one).
RNetSessionConfig np_session_config(const PsxNetplayConfig& config);
// Fills the ICE configuration (its texts point into g_np), logging the ICE
// line; -4 with its message when ICE is refused.
int np_ice_config_build(RNetIceConfig* ice, const PsxNetplayConfig& config);
// The sandbox's restore half (shutdown).
void np_sandbox_restore();
// Logs the program's own file path and size (rollback start).
void np_log_binary_identity();

// A signal the lobby relayed from the peer as the session takes it: the
// peer's local description and candidates become remote ones, the text is
// cut to 2,047 characters.
RNetSignal np_signal_from_peer(int kind, int flag, const char* text);

// ---- Pads (netplay_pads.cpp) ---------------------------------------------------
// Buttons 0xFFFF, axes 0x80, present; analog as given.
PsxNetPad np_neutral_pad(int analog);
// A session sample's pad, normalised; the analog neutral pad when the
// sample is missing, not valid or shorter than 8 bytes.
PsxNetPad np_pad_from_payload(const RNetInputSample& sample);
// The input-history frame of a pad (buttons, the first two axes, analog).
RbeInputFrame np_frame_from_pad(const PsxNetPad& pad, uint32_t tick);
// Multitap off, both pads connected and config-capable.
void np_connect_pads();
// The single writer of a netplay pad into the port (seats 0 and 1 only).
void np_apply_pad_slot(int seat, const PsxNetPad& pad);
// The tick's inputs reached the port and the tick ended (the observer seam).
void np_tick_finished(uint32_t tick);

// ---- Hand-over points (netplay_handover.cpp) -----------------------------------
// The rollback controller's binding: where it finds the session and the
// machine, and the two callbacks that put inputs into the pad port.
struct PsxNetplayRbBinding {
  RNetSession** session;
  CPUState** cpu;
  RbeInputHistory* input_history;
  RbeHashCheck* hash_check;
  uint32_t* integrity_bios;
  uint32_t* integrity_entry;
  int32_t* player_count;
  int32_t* local_slot;
  int32_t* delay;
  void (*publish_hist_sio)(uint32_t tick);
  void (*apply_frame_slot)(int seat, uint32_t tick, uint16_t buttons, int8_t stick_x, int8_t stick_y, int analog);
};
void psx_netplay_rb_bind(const PsxNetplayRbBinding* binding);
void psx_netplay_rb_start();
void psx_netplay_rb_shutdown();
void psx_netplay_rb_cold_reset();

// What the driver hands the admission scheduler's binding.
struct NpSchedValues {
  RNetSession** session;
  int32_t* delay;
  int32_t* prediction;
  int32_t* local_slot;
  uint32_t relay_only;
};
void np_sched_bind(const NpSchedValues* values);

// Pad staging and publishing: the session's two callbacks and the rollback
// controller's two.
void host_sample_local(uint32_t tick, RNetInputSample* out, void* user);
void host_publish(uint32_t tick, const RNetInputSample* inputs, uint32_t count, void* user);
void np_publish_hist_sio(uint32_t tick);
void np_rb_apply_frame_slot(int seat, uint32_t tick, uint16_t buttons, int8_t stick_x, int8_t stick_y, int analog);

// Save/load barrier and memory-card sync (netplay_barrier.cpp): the barrier
// state, the cards' sync, the pump's barrier stages, the queued load in the
// save-state module, and the load barrier's end.
enum {
  kBarrierIdle = 0,
  kBarrierCardProbe = 1,
  kBarrierCardXfer = 2,
  kBarrierSaveCoord = 3,
  kBarrierSaveProbe = 4,
  kBarrierSaveXfer = 5,
  kBarrierLoadProbe = 6,
  kBarrierLoadXfer = 7,
  kBarrierLoadApplying = 8,
  kBarrierLoadReady = 9
};
// State-blob operations (the op byte of probes and transfers).
enum { kBlobSave = 0, kBlobLoad = 1, kBlobCards = 2, kBlobMediaKeyframe = 3 };
constexpr uint32_t kMcBlobBytes = 262148;         // 4 header bytes and two raw cards
constexpr uint32_t kLoadReadyMarker = 0x4C4F4144;  // "LOAD"
int np_barrier_state();
int np_mc_synced();
void np_barrier_pump_stages();
int np_load_queued_pending();
// The load is committed for sync and the peer's readiness is known.
int np_load_ready_to_resume();
// Back to idle with the load flags cleared; the slot that was loaded.
int np_barrier_finish_load();
// Save coordination: stages the save at its tick; kSaveWritten once the
// save is written.
enum { kSaveNotStaged = 0, kSavePending = 1, kSaveWritten = 2 };
int np_save_coord_step();
struct NpLoadFlags {
  int pending, applied, peer_ready;
};
NpLoadFlags np_barrier_load_flags();

// The slot's image size and FNV-1a checksum (1); 0 without an image.
int np_slot_crc(int slot, uint32_t* size, uint32_t* checksum);
// The memory-card blob: bytes 0 and 1 say whether card 1 and card 2 are
// present, 2 and 3 are zero, then each card's raw image (zeros when
// absent). Build: 0 with the size, -1 when a present card cannot be
// exported. Checksum: 1 with the size and checksum, 0 on failure.
int np_build_mc_blob(uint8_t* buffer, uint32_t* size);
int np_mc_blob_crc(uint32_t* size, uint32_t* checksum);
// Re-synchronises the session after a load (once per load).
void np_commit_load_sync();
// Queues the coordinated save once its target tick is reached.
void np_maybe_stage_target_save();
// Save slot of a request: clamped to 0..11.
int np_clamp_slot(int slot);
// Sim tick at which a save requested now is taken by both sides.
uint32_t np_save_target(uint32_t sim, int committed_delay);

// The memory-card services the sync uses; a test may replace them (null
// restores the card store).
struct NpCardOps {
  int (*present)(int card);
  int (*export_raw)(int card, uint8_t* out);
  int (*import_raw)(int card, const uint8_t* data);
};
void np_set_card_ops(const NpCardOps* ops);

// Frame commits on the wire: the peer's drained, the local one emitted, the
// wire reconcile, and the local tip input of the current tick.
void np_drain_peer_commits();
void np_emit_frame_commit(uint32_t tick);
void np_wire_reconcile();
void np_rb_produce_local_tip_for_sim(uint32_t tick);
// After a load sync (and at start, shutdown and cold reset): the frame-part
// ring and the divergence, fork and deferred-rewind latches start again.
void np_reset_commit_latches();
// The core-divergence check after a commit, and its latches.
void np_check_core_diverge();
void np_reset_divergence_latches();

// Rollback controller, as the per-frame driver calls it.
enum { kRbPhaseTipHold = 5, kRbPhaseCommit = 6, kRbPhaseAbort = 7 };
int psx_netplay_rb_try_admit();
void psx_netplay_rb_pump();
void psx_netplay_rb_poll_replay_stall();
// Video lockstep: no remote input is invented (1).
int psx_netplay_rb_lockstep_no_invent();
void psx_netplay_rb_ownership_step();
void psx_netplay_rb_finish_frame();
void psx_netplay_rb_request_snap(uint32_t tick);
void psx_netplay_rb_poll(CPUState* cpu, uint32_t resume_hint);
// The rollback part of a live tick's frame end: the wire pump, then the
// tick's snapshot. 0 when the pump queued a live realign: the finished tick
// is discarded (not saved, not advanced past; the sim tick already names the
// realign's first tick) and the load waits for the next admission.
int psx_netplay_rb_live_frame_end(uint32_t tick, CPUState* cpu, uint32_t resume_hint);
// A live realign is queued (its load is applied at the next admission).
int psx_netplay_rb_realign_queued();
// A live realign's load is applied and its resume waits for the live
// admission of its first tick; the driver says when it admitted it.
int psx_netplay_rb_realign_resume_waits();
void psx_netplay_rb_realign_first_tick_admitted();
void psx_netplay_rb_flush_resume_now();
int np_rb_episode_open();
int np_rb_load_pending();
uint32_t np_rb_phase();
// The replay stands at a tick whose local input was sealed unsampled: the
// driver produces the local tip before asking to admit it.
int np_rb_replay_needs_local_input(uint32_t tick);
// Video desync hold or a sticky post-video heal.
int np_rb_video_hold();
struct NpTipHoldGate {
  uint32_t rereplay_start;  // 0: none
  uint32_t target;          // episode target, 0: none
  uint32_t invent_slack;
};
NpTipHoldGate np_rb_tip_hold_gate();
// The admission's tip-hold gate at sim (null: admit): a deferred re-replay
// stalls, and beyond the invent slack only ticks whose remote inputs arrived
// with every button released pass (buttons: 1 held, -1 a remote input
// missing, 0 released).
const char* np_tip_hold_gate_stall(const NpTipHoldGate& gate, uint32_t sim, int (*buttons)(void*), void* user);
// The hold's own gate for the live tick at sim, noting for the finalize poll
// whether the hold itself now keeps the machine at sim.
const char* np_rb_tip_hold_admit_stall(uint32_t sim, int (*buttons)(void*), void* user);
// Releases the controller's video desync hold after a save or load sync.
void np_rb_release_video_hold(const char* reason);

// Admission scheduler binding.
void np_sched_sync_delay_from_session();
uint32_t np_sched_wire_for_sim(uint32_t sim);
int np_sched_pre_admit(uint32_t sim, uint32_t wire, const RNetSessionStats* stats);
int np_sched_on_remote_miss(int seat, uint32_t sim, uint32_t wire, const RNetSessionStats* stats, uint32_t prediction);
void np_sched_note_remote_hit();
void np_sched_post_admit(int predicted);
void np_sched_reset_session();
int np_sched_real_delay_enabled();
void np_sched_set_admit_stall(const char* text);
void np_sched_clear_admit_stall();
const char* np_sched_admit_stall_tag();
void np_sched_note_mispredict(uint32_t age);
void np_sched_note_episode_boundary();
void psx_netplay_timesync_on_episode_boundary();
void np_sched_arm_absurd_invent_catchup();

// Netplay diagnostics: the per-pump tick, the CD bisect tick, the pad log
// and trace at staging, port writes and predicted edges.
void np_diag_tick();
void np_cd_bisect_tick();
void np_diag_pad_staged(uint32_t tick, const PsxNetPad* pad);
void np_diag_pad_applied(int seat, const PsxNetPad* pad);
void np_diag_predicted(int seat, uint32_t tick, const RbeInputFrame* frame);

// Netplay diagnostics: the record kept across sessions (architecture text,
// seats known, player count, configured) and the session log file.
void np_diag_set_record(const char* architecture, int max_players, int player_count);
void np_diag_close_file();

}  // namespace vor_netplay

// Outside the integration.
extern "C" {
// The software rasteriser becomes authoritative for the session.
void psx_frontend_netplay_force_sw_gpu(void);
}
