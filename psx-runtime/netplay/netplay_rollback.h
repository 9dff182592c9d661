// The rollback controller and the machine state it compares and restores:
// the state digests, the snapshot ring's save and load of raw state images,
// the pad/frame conversions, the controller's one state record and the one
// narrow port through which it reaches the machine, and the scheduler's
// gates. C++ only, inside the netplay integration.
//
// The controller keeps everything in one RbController record; the current
// one is reached through np_rb() (one pointer). The machine is reached only
// through the record's RbMachinePort (digests, ring save and load, the
// restore's resynchronisation, the resume, the resume-point candidates,
// pads); np_rb_real_machine() is the emulated machine, and a test can bind a
// record of its own over a machine of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "psx-runtime/core/psx_runtime.h"
#include "psx-runtime/netplay/netplay_internal.h"
#include "psx-runtime/netplay/netplay_rb_fmv.h"
#include "psx-runtime/netplay/netplay_rb_agreed.h"
#include "psx-runtime/netplay/netplay_rb_episode.h"
#include "psx-runtime/netplay/netplay_rb_chain.h"

namespace vor_netplay {

// ---- State digests (netplay_digest.cpp) ------------------------------------------
// CRC-32 digests over fixed lists of machine state in a fixed order; the
// device sections are the bytes their state-image writers produce.
struct NetplayCoreDigestParts {
  uint32_t cpu, clocks, timers, ram, dirty, combined;
};
struct NetplaySioDigestParts {
  uint32_t registers, pads, card, transfer, tail;
};

// Null cpu: all zero.
void netplay_core_digest_parts(const CPUState* cpu, NetplayCoreDigestParts* out);
uint32_t netplay_core_digest(const CPUState* cpu);
uint32_t netplay_master_digest(const CPUState* cpu);
uint32_t netplay_av_digest();
uint32_t netplay_spu_digest();
uint32_t netplay_spu_regs_digest();
uint32_t netplay_mdec_digest();
uint32_t netplay_aux_digest();
uint32_t netplay_cdrom_digest();
uint32_t netplay_dma_digest();
uint32_t netplay_spad_digest();
uint32_t netplay_sio_digest();
// Five CRCs of the SIO section's parts; returns the tail CRC (null out:
// the section's size).
uint32_t netplay_sio_digest_parts(NetplaySioDigestParts* out);
uint32_t netplay_baseline_ext_digest();
// The SIO digest rules over a given section and its reported part ends.
uint32_t np_sio_digest_of(const uint8_t* section, uint32_t size, const uint32_t ends[5]);
void np_sio_parts_of(const uint8_t* section, uint32_t size, const uint32_t ends[5], NetplaySioDigestParts* out);
// Forgets the cached PSX_RB_SPU_DIG_REGS_ONLY decision (tests).
void np_digest_forget_env();

// A whole copy of the CPU context with PC 0: frame commits digest it so the
// point inside the frame does not enter through the PC.
void psx_netplay_rb_cpu_for_present_digest(CPUState* dst, const CPUState* src);

// A raw state image of the machine, with `image` as its CPU section, filed
// in the ring under the tick (1), or 0.
int netplay_snap_ring_save(RbeSnapRing* ring, uint32_t tick, const CPUState* image, uint32_t bios, uint32_t entry);
// Applies the ring's image of the tick to the machine and to cpu (nonzero),
// or 0: no such tick, null cpu, empty image or a refusing loader (then the
// machine is unchanged). The image stays in the ring.
int netplay_snap_ring_load(const RbeSnapRing* ring, uint32_t tick, CPUState* cpu, uint32_t bios, uint32_t entry);

// Pad sample and input frame (sticks are the first two axes - 128).
void netplay_ih_pad_to_frame(const PsxNetPad* pad, uint32_t tick, int predicted, RbeInputFrame* out);
void netplay_ih_frame_to_pad(const RbeInputFrame* frame, PsxNetPad* out);

struct RbResumeInfo {
  int depth24, mdec_recent, cd_reading, read_delay, xa;
  uint32_t i_stat;
};

// ---- The machine port -----------------------------------------------------------
// Everything the controller asks of the machine. resume_at restarts guest
// execution at pc and does not return on the real machine (a return is a
// failed resume).
struct RbMachinePort {
  void* user;
  uint32_t (*core_digest)(void* user, const CPUState* cpu);
  uint32_t (*cd_digest)(void* user);
  int (*ring_save)(void* user, RbeSnapRing* ring, uint32_t tick, const CPUState* image, uint32_t bios,
                   uint32_t entry);
  int (*ring_load)(void* user, const RbeSnapRing* ring, uint32_t tick, CPUState* cpu, uint32_t bios,
                   uint32_t entry);
  // A raw image held outside the ring (the pin), applied all or nothing.
  int (*image_load)(void* user, const void* image, size_t size, CPUState* cpu, uint32_t bios, uint32_t entry);
  // After a restore: cycle model, interrupts, drive deadlines, CD audio,
  // the overlay loader and the front end.
  void (*resync_after_load)(void* user, CPUState* cpu);
  // What the resume line reports of the display, MDEC and drive.
  void (*resume_info)(void* user, RbResumeInfo* out);
  // Before a resume: the deferred present and the cycle batching state.
  void (*prepare_resume)(void* user);
  void (*resume_at)(void* user, uint32_t pc);
  // Resume-point candidates and the run loop's top-level resume flag.
  // The interpreted site latched at this check (0: none), and whether the
  // check's own state lets execution restart at pc exactly.
  uint32_t (*resume_site_pc)(void* user);
  int (*resume_exact_at)(void* user, uint32_t pc);
  uint32_t (*last_irq_check_pc)(void* user);
  uint32_t (*compiled_irq_resume_pc)(void* user);
  int (*top_level_resume_active)(void* user);
  void (*top_level_resume_clear)(void* user);
  // Full-motion video on screen or in the drive (24-bit display, recent
  // MDEC decode, XA stream).
  int (*media_active)(void* user);
  // Both pads into the canonical netplay state (tick-0 snapshots).
  void (*canonicalize_pads)(void* user, int player_count);
  // Snapshot support switched on (start) or off (shutdown, failed start):
  // resume latches cleared, VRAM dirty-row tracking, the raw-save mirror.
  void (*snapshots_enable)(void* user, int on);
  // Monotonic milliseconds.
  int64_t (*now_ms)(void* user);
  // The A/V and baseline-extension digests an episode's baseline and POST
  // compare (null: 0), and whether the part-digest lines read the emulated
  // machine.
  uint32_t (*av_digest)(void* user);
  uint32_t (*ext_digest)(void* user);
  int emulated;
};
const RbMachinePort* np_rb_real_machine();

// ---- The controller's record ------------------------------------------------------
constexpr uint32_t kRbRingDepth = 40;
constexpr uint32_t kRbDenseSlots = 24;
constexpr uint32_t kRbMediaRing = 32;
constexpr uint32_t kRbBootRexmitMs = 100;
constexpr int64_t kRbReplayStallMs = 5000;

struct RbMediaSum {
  uint32_t tick, length, checksum;
};

struct RbController {
  // Binding and objects.
  PsxNetplayRbBinding binding;
  int bound;
  const RbMachinePort* port;  // null: the real machine
  RNetRb* rb;
  RbeSnapRing* snaps;
  // Episode bookkeeping (what this controller reads of it).
  uint32_t episode_count;
  int snap_applied;
  uint32_t ep_load_tick;
  int needs_advance;
  int64_t replay_progress_ms;
  int replay_progress_valid;
  uint32_t replay_ticks;
  uint64_t replay_ticks_total;
  uint32_t rtt_avg_ms;
  int empty_span_verify;
  int stall_logged;
  // Pending operations.
  int save_valid;
  uint32_t save_tick;
  int load_valid;
  uint32_t load_tick;
  int resume_valid;
  uint32_t resume_pc;
  int live_realign;
  uint32_t auth_snap_through;
  // Pin: one private image of a proven tick.
  int pin_valid;
  uint32_t pin_tick;
  uint8_t* pin_data;
  size_t pin_size;
  // Sticky resume PC.
  uint32_t sticky_pc;
  // Dense snapshot window (FIFO of recent non-interval ticks).
  uint32_t dense[kRbDenseSlots];
  uint32_t dense_head, dense_count;
  uint32_t fmv_dense_through;
  // Media checksum ring.
  RbMediaSum media[kRbMediaRing];
  uint32_t media_head, media_count;
  // The video regime and the open episode's media keyframe.
  RbFmv fmv;
  // Resimulation audit of the last replayed tick.
  int audit_valid;
  uint32_t audit_tick, audit_core;
  // Boot digest gate.
  int boot_synced;
  int boot_mismatch_logged;
  int boot_wait_local_logged, boot_wait_peer_logged;
  int boot_local_valid, boot_peer_valid;
  uint32_t boot_local, boot_peer;
  int boot_rexmit_sent;
  int64_t boot_rexmit_ms;
  // Snapshot settings, read once per controller on first use.
  int settings_read;
  uint32_t snap_interval, dense_window, fmv_interval;
  int media_kf;
  // Log-once flags of the snapshot messages.
  int deferred_logged, failed_logged, drop_logged, first_ok_logged;
  // Agreed and peer-resolved watermarks.
  RbAgreed agreed;
  // Abort classes, cooldown, fork cap and storms.
  RbAbort abort;
  // The open episode's handshake, stashes and refusals.
  RbEpisode ep;
  // The ownership chain and its suppression.
  RbChain chain;
  // The tip hold and tip extension.
  RbTipHold tip;
  // A live realign's load is applied; its resume waits until the driver
  // admitted the realign's first tick.
  int realign_resume_wait;
  // A live realign whose load an episode took over at its opening: queued
  // again if that episode ends before its own load is applied.
  int realign_aside;
  uint32_t realign_aside_tick;
  // The queued live realign runs its ticks again on this side alone (the
  // peer keeps its line): the hash check keeps the peer's digests for them.
  int realign_solo;
  // A replay's load is applied but the tick to run first is not armed yet
  // (its rows are still missing): the resume waits for the arm.
  int replay_arm_wait;
};

// The controller in use (never null; the program's own one unless a test
// chose another), and the choice.
RbController& np_rb();
void np_rb_use(RbController* controller);  // null: the program's own
// The record's port (the real machine when unset).
const RbMachinePort& np_rb_port();

// ---- Controller entry points (netplay_rb_core.cpp, netplay_rb_snap.cpp) ---------
int psx_netplay_rb_boot_dig0_gate();
void psx_netplay_rb_boot_dig0_note_local(uint32_t digest);
void psx_netplay_rb_boot_dig0_note_peer(uint32_t digest);
uint32_t psx_netplay_rb_confirmed_frontier(uint32_t first_tick);
int psx_netplay_rb_active();
uint32_t psx_netplay_rb_phase();
int psx_netplay_rb_load_pending();
uint32_t psx_netplay_rb_episode_count();
uint32_t psx_netplay_rb_take_replay_ticks();
uint64_t psx_netplay_rb_replay_ticks_total();
uint32_t psx_netplay_rb_rtt_estimate_ms();
uint32_t psx_netplay_rb_snap_count();
int psx_netplay_rb_top_level_resume_active();

// Host callbacks handed to the episode record.
int np_rb_host_save_state(void* user, uint32_t tick);
int np_rb_host_load_state(void* user, uint32_t tick);
int np_rb_host_advance_sim(void* user);
uint32_t np_rb_host_state_digest(void* user);
int np_rb_host_hash_confirm_through(void* user, uint32_t tick);
int np_rb_host_get_input_row(void* user, int32_t slot, uint32_t tick, RbeInputFrame* out);

// Snapshots, resume points and loads.
bool rb_resume_pc_ok(uint32_t pc);
// The alias table's resume PC for pc (pc itself when it has none).
uint32_t rb_resume_alias(uint32_t pc);
// The game whose compiled code the alias table names is in use (the
// program tells; the demo and test guests never are).
void np_rb_set_alias_game(int in_use);
void note_good_bb_pc(uint32_t pc);
uint32_t pick_snap_resume_pc(const CPUState* cpu, uint32_t hint);
void try_apply_pending_load(CPUState* cpu);
// A replay's load is applied and its resume pending, but the tick it runs
// first is not armed yet: the resume waits for the arm.
bool rb_replay_resume_unarmed();
uint32_t snap_interval();
uint32_t tip_dense_window();
void tip_dense_push(uint32_t tick);
// Forgets the dense window's ticks past tick (their snapshots are gone).
void tip_dense_forget_after(uint32_t tick);
bool rb_fmv_media_active();
// A media-time image's {tick, length, checksum}, updated in place among the
// newest entries or written at the head.
void rb_media_sum_put(const RbMediaSum& sum);

// What the binding reaches: the session (null when unbound) and its sim
// tick, the CPU context, the integrity pair (false without it), and the
// episode record's phase (0 without a record) and whether an episode is open.
RNetSession* np_rb_session();
// The bound session's statistics (all zero without a session or statistics).
RNetSessionStats np_rb_session_stats();
// A copy of size bytes of blob as the CPU pin of tick (1); 0, with the old
// pin kept, when it cannot be allocated. Same-size images reuse the buffer.
int np_rb_set_pin(uint32_t tick, const void* blob, size_t size);
uint32_t np_rb_sim_tick();
CPUState* np_rb_bound_cpu();
bool np_rb_integrity(uint32_t* bios, uint32_t* entry);
uint32_t np_rb_record_phase();
bool np_rb_episode_is_open();
// The bound hash check (null unbound), the local slot (0 unbound) and the
// port's clock.
RbeHashCheck* np_rb_hash_check();
int32_t np_rb_local_slot();
int64_t np_rb_now_ms();

// ---- Scheduler gates (netplay_rb_core.cpp) ----------------------------------------
uint32_t np_gate_now_ms(void* user);
uint32_t np_gate_rtt_ms(void* user);
int np_gate_episode_active(void* user);
int np_gate_tip_holding(void* user);
int np_gate_lockstep_no_invent(void* user);
const char* np_gate_lockstep_stall_tag(void* user);
int np_gate_media_active(void* user);
int np_gate_desync_hold(void* user);
int np_gate_pre_admit_hold(void* user, uint32_t sim_tick, uint32_t wire_tick, const char** out_tag);
uint32_t np_gate_episode_count(void* user);
uint64_t np_gate_replay_ticks_total(void* user);
struct NpFmvState;
// The stall tag of a video-lockstep stall for a state of the video regime.
const char* np_stall_tag_for(const NpFmvState& fmv);
// The scheduler's binding np_sched_bind builds from the driver's values.
RbeSchedBinding np_sched_binding(const NpSchedValues* values);

// ---- Frame commits (netplay_commit.cpp) -------------------------------------------
struct NpFramePart {
  uint32_t tick;
  uint32_t cpu, clocks, timers, ram, dirty;
  uint32_t core;
  uint32_t av, cd, spu, mdec, aux;
  uint8_t valid;
};
constexpr uint32_t kFramePartRing = 128;
// The ring's entry of a tick (null when absent or overwritten).
const NpFramePart* np_frame_part(uint32_t tick);

// ---- Episode operations of later parts (netplay_handover.cpp) ---------------------
// The baseline handshake and replay entry, the authority of a tick's seat
// rows, arming a replayed tick, verify at the tip, an episode's abort, the
// resimulation audit of a finished tick, and the tip hold's pinned baseline.
void np_rb_maybe_send_baseline();
void np_rb_maybe_enter_replay();
int np_rb_arm_rows_ready(uint32_t tick);
void np_rb_arm_replay_tick(uint32_t tick);
void np_rb_enter_verify_at_tip(uint32_t tick);
void np_rb_abort_episode(const char* reason);
void np_rb_resim_audit(uint32_t tick, const char* tag);
void np_rb_pin_baseline_from_ring(uint32_t tick);
// Before a ring load: a later part's own load path takes the tick (1: stop
// here; tip extension keep-live, ownership skip-snap, a media keyframe not
// yet arrived); a load into playing video (1: the episode was aborted).
int np_rb_episode_load_intercept(uint32_t tick);
int np_rb_episode_load_into_media(uint32_t tick);
// A live realign's later evidence dropped at the tick.
void np_rb_realign_invalidate_evidence(uint32_t tick);
// What the dense window keeps: a protected tick (a tip-hold re-replay's
// start, or the agreed tick in tip hold) and the agreed span.
struct NpDenseGuard {
  int protect_valid;
  uint32_t protect_tick;
  int span_valid;
  uint32_t span_low, span_high;
};
NpDenseGuard np_rb_dense_guard();
// The CD bisect diagnostic armed at a sim tick.
void psx_netplay_cd_bisect_arm(uint32_t sim);
// The FMV regime's state that the stall tag and the snapshot schedule read.
struct NpFmvState {
  int media, desync_hold, heal_sticky, settle;  // stall-tag conditions
  int hold_every_tick;  // a settle, hold or media-end window: every tick is snapshotted
};
NpFmvState np_rb_fmv_state();
// A peer frame commit the episode logic consumes itself.
int psx_netplay_rb_ignore_peer_frame_commit(uint32_t tick, uint32_t digest);

// A PSX_RB_/PSX_NET_ tuning value: its leading integer when in lo..hi, else
// the fallback.
uint32_t np_rb_setting(const char* name, uint32_t lo, uint32_t hi, uint32_t fallback);
// For lines written once per value: true, with the value noted, unless it is
// the value noted last. A marker that starts at 0 notes a tick as tick + 1.
template <class T>
bool once_per(T& last, std::type_identity_t<T> value) {
  if (last == value) return false;
  last = value;
  return true;
}
// The seat the peer plays (the local one with a single player).
int32_t np_rb_peer_slot();
// The session's confirmed input of a seat at a sim tick promoted over a
// prediction in the input history (true when promoted).
bool np_rb_host_promote_from_session(int slot, uint32_t tick);

}  // namespace vor_netplay

extern "C" {
// The host's part of a snapshot save (the audio pump's clock noted) and of
// a snapshot load (audio, scanout, renderer, the local pad merged into the
// restored port).
void psx_frontend_on_rb_snap_saved(void);
void psx_frontend_on_rb_snap_loaded(void);
}
