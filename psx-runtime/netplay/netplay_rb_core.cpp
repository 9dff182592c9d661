// The rollback controller's core: its one state record and the machine
// port of the emulated machine, binding, start, shutdown and cold reset, the
// host callbacks of the episode record, admission and frame end while an
// episode replays, the replay stall, the boot digest gate, the confirmed
// input frontier, the run loop's null-PC recovery, the accessors, and the
// admission scheduler's binding with its gates and forwarders.
//
// [SECTION] Record and machine port
// [SECTION] Lifecycle
// [SECTION] Host callbacks
// [SECTION] Admission and frame end during replay
// [SECTION] Boot digest gate
// [SECTION] Input frontier and null-PC recovery
// [SECTION] Accessors
// [SECTION] Scheduler binding and gates
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "psx-runtime/cdrom/cdrom_audio.h"
#include "psx-runtime/cdrom/cdrom_drive.h"
#include "psx-runtime/core/guest_time.h"
#include "psx-runtime/core/scheduler.h"
#include "psx-runtime/devices/mdec.h"
#include "psx-runtime/devices/sio.h"
#include "psx-runtime/devices/spu.h"
#include "psx-runtime/gpu/gpu.h"
#include "psx-runtime/netplay/netplay_rollback.h"
#include "psx-runtime/overlays/overlays.h"
#include "psx-runtime/savestate/savestate.h"

namespace vor_netplay {

// ---- [SECTION] Record and machine port -------------------------------------------

namespace {

// All functions here work on the controller s_current points to, by default this one. The pointer
// is never null, since np_rb_use(nullptr) returns to s_own, so callers take the reference without
// a check.
RbController s_own;
RbController* s_current = &s_own;

// The emulated machine.
uint32_t real_core_digest(void*, const CPUState* cpu) { return netplay_core_digest(cpu); }
// The front end is told of a snapshot only once the ring has accepted it; a failed save returns 0
// without any notice.
int real_ring_save(void*, RbeSnapRing* ring, uint32_t tick, const CPUState* image, uint32_t bios, uint32_t entry) {
  if (!netplay_snap_ring_save(ring, tick, image, bios, entry)) return 0;
  psx_frontend_on_rb_snap_saved();
  return 1;
}
int real_ring_load(void*, const RbeSnapRing* ring, uint32_t tick, CPUState* cpu, uint32_t bios, uint32_t entry) {
  return netplay_snap_ring_load(ring, tick, cpu, bios, entry);
}
uint32_t real_cd_digest(void*) { return netplay_cdrom_digest(); }
int real_image_load(void*, const void* image, size_t size, CPUState* cpu, uint32_t bios, uint32_t entry) {
  // A null image, a zero size or a null CPU fails before the loader is reached, so a missing pin
  // is reported as a failed load.
  return image && size && cpu && boot_state_load_buffer(static_cast<const uint8_t*>(image), size, bios, entry, cpu);
}
void real_resume_info(void*, RbResumeInfo* out) {
  CdromDebugSnapshot cd;
  cdrom_debug_snapshot(&cd);
  out->depth24 = gpu_display_is_depth24() ? 1 : 0;
  out->mdec_recent = mdec_recently_active(8) ? 1 : 0;
  out->cd_reading = cd.reading ? 1 : 0;
  out->read_delay = cd.read_delay;
  out->xa = cdrom_xa_stream_active() ? 1 : 0;
  out->i_stat = i_stat;
}
// Runs after either kind of load, from the ring or from an image buffer, once the CPU has its
// resume pc. The front end is notified last, when the devices are already back in step.
void real_resync(void*, CPUState* cpu) {
  psx_cycles_resync_after_restore(cpu);
  interrupts_resync_after_restore();
  cdrom_resync_deadlines_after_restore();
  // A playing XA stream keeps its audio ring; every other load starts the
  // CD audio afresh.
  if (!cdrom_xa_stream_active()) spu_cd_audio_reset();
  overlay_loader_clear_lazy_miss();
  psx_frontend_on_rb_snap_loaded();
}
void real_prepare_resume(void*) {
  gpu_vblank_clear_deferred_present();
  // The count is zeroed through the pointer before the pointer is dropped; in the other order the
  // variable it refers to would keep its old cycles.
  if (g_psx_cyc_local_acc) *g_psx_cyc_local_acc = 0;
  g_psx_cyc_local_acc = nullptr;
  g_psx_cyc_bb_defer = 0;
  g_psx_cyc_batch = 0;
  g_psx_cyc_batch_limit = 0;
}
void real_resume_at(void*, uint32_t pc) { psx_scheduler_resume_at(pc); }
// Returns 0 when the latched context is not a snapshot site, so 0 means "no pc" to the caller.
uint32_t real_site_pc(void*) {
  return psx_irq_resume_context_snapshot_site() ? psx_irq_resume_context_snapshot_pc() : 0;
}
int real_exact_at(void*, uint32_t pc) { return psx_irq_resume_context_snapshot_safe_at(pc); }
uint32_t real_last_check_pc(void*) { return psx_last_irq_check_pc(); }
uint32_t real_compiled_resume_pc(void*) { return psx_compiled_irq_resume_pc(); }
int real_top_level_active(void*) { return psx_scheduler_top_level_resume_active() ? 1 : 0; }
void real_top_level_clear(void*) { psx_scheduler_top_level_resume_clear(); }
int real_media_active(void*) {
  return gpu_display_is_depth24() || mdec_recently_active(8) || cdrom_xa_stream_active() ? 1 : 0;
}
void real_canonicalize(void*, int) { sio_netplay_canonicalize_session_pads(); }
// The latches and the VRAM mirror are reset on switching off as well as on; only the dirty
// tracking follows the flag.
void real_snapshots_enable(void*, int on) {
  psx_irq_clear_resume_latches();
  gpu_vram_dirty_set_tracking(on);
  boot_state_vram_mirror_reset();
}
int64_t real_now_ms(void*) { return rbe_mono_ms(); }
uint32_t real_av_digest(void*) { return netplay_av_digest(); }
uint32_t real_ext_digest(void*) { return netplay_baseline_ext_digest(); }

// The initializer is positional, so its order must match the fields of RbMachinePort. Two swapped
// entries with the same signature, such as the digest functions, would still compile.
const RbMachinePort kRealMachine = {
    nullptr,           real_core_digest,    real_cd_digest,        real_ring_save,
    real_ring_load,    real_image_load,     real_resync,           real_resume_info,
    real_prepare_resume, real_resume_at,    real_site_pc,          real_exact_at,
    real_last_check_pc,  real_compiled_resume_pc,
    real_top_level_active, real_top_level_clear, real_media_active, real_canonicalize,
    real_snapshots_enable, real_now_ms,   real_av_digest,        real_ext_digest,
    1,
};

}  // namespace

const RbMachinePort* np_rb_real_machine() { return &kRealMachine; }
RbController& np_rb() { return *s_current; }
void np_rb_use(RbController* controller) { s_current = controller ? controller : &s_own; }
// A controller without a port of its own runs on the real machine; setting one replaces every
// machine access made through P().
const RbMachinePort& np_rb_port() { return s_current->port ? *s_current->port : kRealMachine; }

namespace {

RbController& C() { return *s_current; }
const RbMachinePort& P() { return np_rb_port(); }

RbeInputHistory* history() { return C().bound ? C().binding.input_history : nullptr; }
int player_count() {
  const RbController& c = C();
  const int n = c.bound && c.binding.player_count ? *c.binding.player_count : 0;
  // A missing, zero or negative count is taken as two players, so the frontier search always
  // checks at least one seat.
  return n > 0 ? n : 2;
}
CPUState* bound_cpu() { return np_rb_bound_cpu(); }
bool integrity(uint32_t* bios, uint32_t* entry) { return np_rb_integrity(bios, entry); }
uint32_t phase() { return np_rb_record_phase(); }
bool episode_open() { return np_rb_episode_is_open(); }

// The controller's state back to its initial values; the binding, the
// port and the objects are the caller's to keep or drop.
void reset_state(RbController& c) {
  // The members saved here outlive the whole-record assignment below. Any new member that owns
  // memory or is set by the caller needs the same treatment, or the assignment loses it. Of the
  // pin only the buffer pointer is kept; its size and validity return to their initial values.
  const PsxNetplayRbBinding binding = c.binding;
  const int bound = c.bound;
  const RbMachinePort* port = c.port;
  RNetRb* rb = c.rb;
  RbeSnapRing* snaps = c.snaps;
  uint8_t* pin = c.pin_data;
  c = RbController{};
  c.binding = binding;
  c.bound = bound;
  c.port = port;
  c.rb = rb;
  c.snaps = snaps;
  c.pin_data = pin;
}

void free_pin(RbController& c) {
  std::free(c.pin_data);
  // Pointer, size, validity and tick are cleared together, so no later check can match a pin whose
  // buffer is gone.
  c.pin_data = nullptr;
  c.pin_size = 0;
  c.pin_valid = 0;
  c.pin_tick = 0;
}

}  // namespace

RNetSession* np_rb_session() {
  const RbController& c = C();
  return c.bound && c.binding.session ? *c.binding.session : nullptr;
}
RNetSessionStats np_rb_session_stats() {
  RNetSessionStats st{};
  RNetSession* s = np_rb_session();
  if (s && np_rnet().get_stats) np_rnet().get_stats(s, &st);
  return st;
}
uint32_t np_rb_sim_tick() {
  RNetSession* s = np_rb_session();
  // Without a session the answer is 0, the same as for the first tick; callers that must tell them
  // apart check the session first.
  return s ? np_rnet().sim_tick(s) : 0;
}
CPUState* np_rb_bound_cpu() {
  const RbController& c = C();
  return c.bound && c.binding.cpu ? *c.binding.cpu : nullptr;
}
bool np_rb_integrity(uint32_t* bios, uint32_t* entry) {
  const RbController& c = C();
  // On failure neither output is written, so callers must not use them unless this returned true.
  if (!c.bound || !c.binding.integrity_bios || !c.binding.integrity_entry) return false;
  *bios = *c.binding.integrity_bios;
  *entry = *c.binding.integrity_entry;
  return true;
}
RbeHashCheck* np_rb_hash_check() { return C().bound ? C().binding.hash_check : nullptr; }
int32_t np_rb_local_slot() { return C().bound && C().binding.local_slot ? *C().binding.local_slot : 0; }
int32_t np_rb_peer_slot() {
  const RbController& c = C();
  const int32_t n = c.bound && c.binding.player_count ? *c.binding.player_count : 2;
  const int32_t local = np_rb_local_slot();
  // The other seat of a two-seat session: local 0 gives 1 and local 1 gives 0. With one player or
  // fewer the local slot is returned.
  return n <= 1 ? local : 1 - local;
}
int64_t np_rb_now_ms() { return P().now_ms(P().user); }
uint32_t np_rb_record_phase() { return C().rb ? rnet_rb_get_phase(C().rb) : 0; }
// Phase 0 means no episode, and np_rb_record_phase also returns 0 when there is no record at all.
bool np_rb_episode_is_open() { return C().rb && np_rb_record_phase() != 0; }

// ---- [SECTION] Lifecycle ----------------------------------------------------------

void psx_netplay_rb_bind(const PsxNetplayRbBinding* binding) {
  RbController& c = C();
  if (binding) {
    // The structure is copied, but its members point at the caller's variables and are read
    // through on each use, so those must stay alive as long as the binding does. Binding alone
    // creates neither record nor ring.
    c.binding = *binding;
    c.bound = 1;
  } else {
    c.binding = PsxNetplayRbBinding{};
    c.bound = 0;
  }
}

// Record and ring are destroyed and their pointers nulled before the resets, because reset_state
// carries both pointers over. The binding survives, which lets psx_netplay_rb_start call this
// first and then still read its settings.
void psx_netplay_rb_shutdown() {
  RbController& c = C();
  if (c.rb) rnet_rb_destroy(c.rb);
  if (c.snaps) rbe_snap_ring_destroy(c.snaps);
  c.rb = nullptr;
  c.snaps = nullptr;
  psx_netplay_rb_cold_reset();
  P().snapshots_enable(P().user, 0);
  free_pin(c);
  reset_state(c);
}

// Clears the pin, the boot gate, the replay counters, queued loads and the video state, but leaves
// the record, the ring and the binding in place. With boot_synced back at 0 the tick-0 digests
// have to be compared again.
void psx_netplay_rb_cold_reset() {
  RbController& c = C();
  c.dense_head = c.dense_count = 0;
  c.empty_span_verify = 0;
  free_pin(c);
  c.boot_synced = c.boot_mismatch_logged = c.boot_wait_local_logged = c.boot_wait_peer_logged = 0;
  c.boot_local_valid = c.boot_peer_valid = 0;
  c.boot_local = c.boot_peer = 0;
  c.boot_rexmit_sent = 0;
  c.boot_rexmit_ms = 0;
  c.replay_ticks = 0;
  c.replay_ticks_total = 0;
  c.save_valid = c.load_valid = c.resume_valid = c.live_realign = 0;
  c.realign_resume_wait = 0;
  c.realign_aside = c.realign_solo = 0;
  c.sticky_pc = 0;
  // The video regime, the post-video heal, the accepted platform fork and
  // the media keyframe flags.
  c.fmv = RbFmv{};
}

void psx_netplay_rb_start() {
  RbController& c = C();
  // Shutting down first makes a restart release the earlier record and ring. If no session is
  // bound, the function ends with everything torn down.
  psx_netplay_rb_shutdown();
  if (!c.bound || !np_rb_session()) return;
  P().snapshots_enable(P().user, 1);
  c.snaps = rbe_snap_ring_create(kRbRingDepth);
  c.dense_head = c.dense_count = 0;
  // Without a ring no record is created, so c.rb stays null and no episode is ever reported as
  // open.
  if (!c.snaps) {
    std::printf("tarvel: rb snap ring create FAILED — rewind disabled\n");
    P().snapshots_enable(P().user, 0);
    return;
  }
  const PsxNetplayRbBinding& b = c.binding;
  RNetRbConfig cfg{};
  cfg.local_slot = b.local_slot ? (uint32_t)*b.local_slot : 0;
  // A negative delay becomes 0, and an unbound one defaults to 2.
  cfg.input_delay = b.delay ? (uint32_t)(*b.delay < 0 ? 0 : *b.delay) : 2;
  cfg.seal_capacity = 0;
  const int n = b.player_count ? *b.player_count : 2;
  // The count is clamped to 2 through 8: 1 becomes 2 and 12 becomes 8.
  cfg.player_count = (uint32_t)(n < 2 ? 2 : n > 8 ? 8 : n);
  cfg.tip_runway = 24;
  cfg.tip_seal_slack = 0;
  cfg.light_tip_max_depth = 24;
  RNetRbHostCallbacks cb{};
  // The callbacks get no context and find their state through the current controller, so the
  // controller that owns this record must be current whenever the record calls back.
  cb.user = nullptr;
  cb.save_state = np_rb_host_save_state;
  cb.load_state = np_rb_host_load_state;
  cb.advance_sim = np_rb_host_advance_sim;
  cb.state_digest = np_rb_host_state_digest;
  cb.hash_confirm_through = np_rb_host_hash_confirm_through;
  cb.get_input_row = np_rb_host_get_input_row;
  cb.contract.promote_within_drift = [](void*, const RNetContractInput* stored) {
    return stored ? np_rb_host_hash_confirm_through(nullptr, stored->tick) : 0;
  };
  c.rb = rnet_rb_create(&cfg, &cb);
  if (!c.rb) {
    std::printf("tarvel: rb session create FAILED\n");
    // The ring goes too, so the two exist together or not at all. The boot gate checks the ring
    // and therefore does not hold up a session that cannot rewind.
    rbe_snap_ring_destroy(c.snaps);
    c.snaps = nullptr;
    return;
  }
  reset_state(c);
  std::printf("tarvel: rb snap ring ready depth=%u snap_interval=%u tip_dense=%u\n", rbe_snap_ring_depth(c.snaps),
              snap_interval(), tip_dense_window());
}

// ---- [SECTION] Host callbacks -----------------------------------------------------

bool np_rb_host_promote_from_session(int slot, uint32_t tick) {
  RNetSession* s = np_rb_session();
  RbeInputHistory* h = history();
  if (!s || !h) return false;
  // The session stores inputs by wire tick and the history by sim tick, so the lookup is converted
  // while the row written below keeps the sim tick.
  const uint32_t wire = np_sched_wire_for_sim(tick);
  const int local = C().binding.local_slot ? *C().binding.local_slot : 0;
  RNetInputSample smp{};
  const int have = slot == local ? np_rnet().peek_input(s, slot, wire, &smp)
                                 : np_rnet().peek_remote_input(s, slot, wire, &smp);
  // The sample must hold at least 8 bytes before it is decoded as a pad; a shorter or invalid one
  // counts as not received.
  if (!have || !smp.valid || smp.length < 8) return false;
  const PsxNetPad pad = np_pad_from_payload(smp);
  RbeInputFrame f;
  netplay_ih_pad_to_frame(&pad, tick, 0, &f);
  return rbe_ih_promote(h, slot, &f) != 0;
}

// Returns 0 on success and -1 on failure, unlike the machine port, where 1 is success. The resume
// pc is written into a copy, so taking a snapshot leaves the running CPU untouched.
int np_rb_host_save_state(void*, uint32_t tick) {
  RbController& c = C();
  CPUState* cpu = bound_cpu();
  uint32_t bios, entry;
  if (!c.snaps || !cpu || !integrity(&bios, &entry)) return -1;
  const uint32_t pc = pick_snap_resume_pc(cpu, 0);
  if (!pc) return -1;
  CPUState image = *cpu;
  image.pc = pc;
  return P().ring_save(P().user, c.snaps, tick, &image, bios, entry) ? 0 : -1;
}

// The load is only queued, so 0 does not mean the state has been restored.
// psx_netplay_rb_try_admit applies it later through try_apply_pending_load.
int np_rb_host_load_state(void*, uint32_t tick) {
  C().load_valid = 1;
  C().load_tick = tick;
  return 0;
}

// Nothing to do here: replayed ticks run through psx_netplay_rb_try_admit and are advanced by
// psx_netplay_rb_finish_frame.
int np_rb_host_advance_sim(void*) { return 0; }

uint32_t np_rb_host_state_digest(void*) {
  CPUState* cpu = bound_cpu();
  return cpu ? P().core_digest(P().user, cpu) : 0;
}

int np_rb_host_hash_confirm_through(void*, uint32_t tick) {
  RbeHashCheck* hc = np_rb_hash_check();
  return hc ? rbe_hc_confirm_through(hc, tick) : 0;
}

int np_rb_host_get_input_row(void*, int32_t slot, uint32_t tick, RbeInputFrame* out) {
  RbeInputHistory* h = history();
  if (!out || !h) return 0;
  // Sources are tried in order: the session's input, then whatever row the history holds,
  // predicted or not, and last an invented idle row. The replay thus gets a row even for a tick
  // whose input never came.
  if (np_rb_host_promote_from_session(slot, tick) && rbe_ih_get(h, slot, tick, out)) return 1;
  if (rbe_ih_get(h, slot, tick, out)) return 1;
  return rbe_ih_invent_idle(h, slot, tick, out) ? 1 : 0;
}

// ---- [SECTION] Admission and frame end during replay ------------------------------

int psx_netplay_rb_try_admit() {
  RbController& c = C();
  // A return of 1 lets the frame run. Pending loads return 0 even when they were just applied,
  // because execution then continues through the armed resume and not through this admission.
  if (c.live_realign) {
    try_apply_pending_load(bound_cpu());
    return 0;
  }
  if (c.load_valid && !episode_open()) {
    try_apply_pending_load(bound_cpu());
    return 0;
  }
  if (c.rb && np_rb_session() && rb_replay_resume_unarmed()) {
    // The resume runs the replay's first tick: it waits until that tick is
    // armed (flush_resume).
    const uint32_t t = np_rb_sim_tick();
    if (t <= rnet_rb_get_target_tick(c.rb) && np_rb_arm_rows_ready(t)) np_rb_arm_replay_tick(t);
    return 0;
  }
  if (!c.rb || !np_rb_session() || !episode_open() || c.resume_valid || phase() == RNET_RB_PHASE_SEAL) return 0;
  const uint32_t p = phase();
  // The load comes before the baseline is sent, and the baseline before replay is tried. The last
  // step can change the phase, so the return reads it afresh instead of using p.
  if (p == RNET_RB_PHASE_BASELINE) {
    if (c.load_valid) try_apply_pending_load(bound_cpu());
    np_rb_maybe_send_baseline();
    np_rb_maybe_enter_replay();
    return phase() == RNET_RB_PHASE_REPLAY && c.needs_advance && !c.resume_valid ? 1 : 0;
  }
  if (p != RNET_RB_PHASE_REPLAY) return 0;
  if (c.load_valid && !c.snap_applied) {
    try_apply_pending_load(bound_cpu());
    return c.needs_advance ? 1 : 0;
  }
  if (c.resume_valid) return 0;
  // The tick is already armed but not finished, so a repeated call admits it again without arming
  // it twice.
  if (c.needs_advance) {
    c.stall_logged = 0;
    return 1;
  }
  const uint32_t t = np_rb_sim_tick();
  const uint32_t target = rnet_rb_get_target_tick(c.rb);
  // The replay has run past its target and waits for the phase to change. The message appears
  // once, until a later admission clears stall_logged.
  if (t > target) {
    if (!c.stall_logged) std::printf("tarvel: rb try_admit stall sim=%u > target=%u (phase=Replay)\n", t, target);
    c.stall_logged = 1;
    return 0;
  }
  if (np_rb_arm_rows_ready(t)) {
    np_rb_arm_replay_tick(t);
    c.stall_logged = 0;
    return 1;
  }
  return 0;
}

void psx_netplay_rb_finish_frame() {
  RbController& c = C();
  RNetSession* s = np_rb_session();
  // needs_advance marks an admitted tick that has not been finished. It is cleared below, so a
  // second call for the same frame does nothing.
  if (!c.bound || !s || !c.rb || !c.needs_advance || phase() != RNET_RB_PHASE_REPLAY) return;
  P().top_level_resume_clear(P().user);
  const uint32_t t = np_rb_sim_tick();
  c.replay_progress_ms = P().now_ms(P().user);
  c.replay_progress_valid = 1;
  std::printf("tarvel: rb finish_frame sim=%u target=%u\n", t, rnet_rb_get_target_tick(c.rb));
  np_rb_resim_audit(t, "fin");
  c.replay_ticks++;
  c.replay_ticks_total++;
  // The snapshot is requested and polled before the session advances, while the machine and the
  // sim counter both still stand at tick t.
  psx_netplay_rb_request_snap(t);
  CPUState* cpu = bound_cpu();
  psx_netplay_rb_poll(cpu, cpu ? pick_snap_resume_pc(cpu, 0) : 0);
  np_rnet().advance(s);
  c.needs_advance = 0;
  // The extension runs before the target is read: if t = 110 was the target and it is raised to
  // 120, replay goes on to 111 instead of verifying at 110.
  psx_netplay_rb_ownership_step();
  const uint32_t target = rnet_rb_get_target_tick(c.rb);
  if (t >= target) {
    np_rb_enter_verify_at_tip(t);
    return;
  }
  // The next tick's rows are armed by its own admission (try_admit), as a
  // live tick's pads are applied by its admission: until then the ports
  // still hold the pads this tick ran with.
  if (phase() == RNET_RB_PHASE_REPLAY && t < target) np_rnet().set_sim_tick(s, t + 1);
}

void psx_netplay_rb_poll_replay_stall() {
  RbController& c = C();
  if (phase() != RNET_RB_PHASE_REPLAY || !c.replay_progress_valid) return;
  const int64_t now = P().now_ms(P().user);
  // The first comparison keeps a clock that reads earlier than the last progress from counting as
  // a stall. Progress is only stamped here by finished frames, hence the reason given.
  if (now >= c.replay_progress_ms && now - c.replay_progress_ms >= kRbReplayStallMs)
    np_rb_abort_episode("replay stall (no finish_frame after resume)");
}

// ---- [SECTION] Boot digest gate ----------------------------------------------------

void psx_netplay_rb_boot_dig0_note_local(uint32_t digest) {
  // Validity is a flag of its own, so a digest of 0 is still a usable value.
  C().boot_local = digest;
  C().boot_local_valid = 1;
}

void psx_netplay_rb_boot_dig0_note_peer(uint32_t digest) {
  C().boot_peer = digest;
  C().boot_peer_valid = 1;
}

namespace {

// The local tick-0 commit again, at most every 100 ms.
void boot_retransmit() {
  RbController& c = C();
  RNetSession* s = np_rb_session();
  if (!c.boot_local_valid || c.boot_synced || !s) return;
  const int64_t now = P().now_ms(P().user);
  // The first send goes out at once; later ones wait for the interval, and a clock reading earlier
  // than the last send also waits.
  if (c.boot_rexmit_sent && !(now >= c.boot_rexmit_ms && now - c.boot_rexmit_ms >= kRbBootRexmitMs)) return;
  np_rnet().send_rb_frame_commit(s, 0, c.boot_local);
  c.boot_rexmit_sent = 1;
  c.boot_rexmit_ms = now;
}

}  // namespace

// Returns 1 while the start must wait and 0 when it may go on, including when there is no binding,
// hash check or ring to compare with. The local digest is settled first because the retransmission
// to the peer needs it.
int psx_netplay_rb_boot_dig0_gate() {
  RbController& c = C();
  RbeHashCheck* hc = np_rb_hash_check();
  if (c.boot_synced || !c.bound || !hc || !c.snaps) return 0;
  if (!c.boot_local_valid && rbe_hc_local_digest(hc, 0, &c.boot_local)) c.boot_local_valid = 1;
  if (!c.boot_local_valid) {
    if (!c.boot_wait_local_logged) std::printf("tarvel: rb boot dig0 wait — local dig0 not published\n");
    c.boot_wait_local_logged = 1;
    return 1;
  }
  if (!c.boot_peer_valid && rbe_hc_peer_digest(hc, 0, &c.boot_peer)) c.boot_peer_valid = 1;
  if (!c.boot_peer_valid) {
    if (!c.boot_wait_peer_logged)
      std::printf("tarvel: rb boot dig0 wait — peer dig0 missing (rexmit local=%08x)\n", c.boot_local);
    c.boot_wait_peer_logged = 1;
    boot_retransmit();
    return 1;
  }
  // Both digests remain marked valid, so the hold lasts until a newly noted digest makes them
  // equal or the state is reset. Meanwhile the local one is sent again at intervals.
  if (c.boot_local != c.boot_peer) {
    boot_retransmit();
    if (!c.boot_mismatch_logged)
      std::printf("tarvel: rb boot dig0 MISMATCH local=%08x peer=%08x (hold; rematch BIOS backend / HLE plan?)\n",
                  c.boot_local, c.boot_peer);
    c.boot_mismatch_logged = 1;
    return 1;
  }
  c.boot_wait_local_logged = c.boot_wait_peer_logged = c.boot_mismatch_logged = 0;
  // Clearing the send state lets the call below skip the interval, giving a peer that missed the
  // earlier copies one more. It must come before boot_synced is set, since boot_retransmit sends
  // nothing after that.
  c.boot_rexmit_sent = 0;
  c.boot_rexmit_ms = 0;
  boot_retransmit();
  c.boot_synced = 1;
  std::printf("tarvel: rb boot dig0 synced core=%08x\n", c.boot_local);
  return 0;
}

// ---- [SECTION] Input frontier and null-PC recovery ----------------------------------

uint32_t psx_netplay_rb_confirmed_frontier(uint32_t first_tick) {
  const uint32_t f = first_tick;
  // The answer is the last tick of an unbroken run confirmed for all seats. From first_tick 101,
  // with 101 to 104 complete and 105 missing for one seat, it is 104; with 101 itself missing it
  // is 100.
  uint32_t result = f ? f - 1 : 0;
  RbeInputHistory* h = history();
  if (!h) return result;
  const int n = player_count();
  // One call looks at no more than 128 ticks, so from 101 the answer cannot exceed 228 even if
  // more input has arrived.
  for (uint32_t i = 0; i < 128; i++) {
    const uint32_t t = f + i;
    if (t < f) return 0xFFFFFFFFu;  // the tick counter wrapped
    for (int slot = 0; slot < n; slot++) {
      // This also writes the session's input into the history, so after the call the rows up to
      // the result are there for a replay to use.
      if (np_rb_host_promote_from_session(slot, t)) continue;
      RbeInputFrame fr;
      // A predicted row does not count as confirmed and ends the run here.
      if (rbe_ih_get(h, slot, t, &fr) && fr.valid && !fr.predicted) continue;
      return t ? t - 1 : 0;
    }
    result = t;
  }
  return result;
}

// ---- [SECTION] Accessors ---------------------------------------------------------

int psx_netplay_rb_active() { return episode_open() ? 1 : 0; }
uint32_t psx_netplay_rb_phase() { return phase(); }
// Covers all three stages in which the machine's state is about to be replaced or resumed: a
// queued load, an armed resume and a live realign.
int psx_netplay_rb_load_pending() { return C().resume_valid || C().load_valid || C().live_realign ? 1 : 0; }
uint32_t psx_netplay_rb_episode_count() { return C().episode_count; }
uint32_t psx_netplay_rb_take_replay_ticks() {
  // Reading resets this counter, so it has room for one consumer;
  // psx_netplay_rb_replay_ticks_total keeps the running sum.
  const uint32_t n = C().replay_ticks;
  C().replay_ticks = 0;
  return n;
}
uint64_t psx_netplay_rb_replay_ticks_total() { return C().replay_ticks_total; }
uint32_t psx_netplay_rb_rtt_estimate_ms() { return C().rtt_avg_ms; }
uint32_t psx_netplay_rb_snap_count() { return C().snaps ? rbe_snap_ring_count(C().snaps) : 0; }
int psx_netplay_rb_top_level_resume_active() { return P().top_level_resume_active(P().user); }

int np_rb_episode_open() { return psx_netplay_rb_active(); }
int np_rb_load_pending() { return psx_netplay_rb_load_pending(); }
uint32_t np_rb_phase() { return phase(); }
int np_rb_replay_needs_local_input(uint32_t tick) {
  return phase() == RNET_RB_PHASE_REPLAY && np_rb_local_row_unsampled(tick) ? 1 : 0;
}

// ---- [SECTION] Scheduler binding and gates ------------------------------------------

uint32_t np_gate_now_ms(void*) { return (uint32_t)rbe_mono_ms(); }
uint32_t np_gate_rtt_ms(void*) { return psx_netplay_rb_rtt_estimate_ms(); }
int np_gate_episode_active(void*) { return psx_netplay_rb_active() ? 1 : 0; }
int np_gate_tip_holding(void*) { return psx_netplay_rb_tip_holding() ? 1 : 0; }
int np_gate_lockstep_no_invent(void*) { return psx_netplay_rb_lockstep_no_invent() ? 1 : 0; }
const char* np_gate_lockstep_stall_tag(void*) { return np_stall_tag_for(np_rb_fmv_state()); }
// The first condition that holds names the stall, so active media hides a desync hold, which in
// turn hides the heal and settle states.
const char* np_stall_tag_for(const NpFmvState& f) {
  if (f.media) return "fmv_media";
  if (f.desync_hold) return "fmv_desync_hold";
  if (f.heal_sticky) return "heal_sticky";
  if (f.settle) return "fmv_settle";
  return "fmv_lockstep";
}
int np_gate_media_active(void*) { return psx_netplay_rb_fmv_media_active() ? 1 : 0; }
int np_gate_desync_hold(void*) { return np_rb_fmv_state().desync_hold ? 1 : 0; }
int np_gate_pre_admit_hold(void*, uint32_t sim_tick, uint32_t, const char** out_tag) {
  // The boot gate is asked last because it logs and retransmits as it checks; it must run only for
  // sim tick 1 outside an episode. The tag is written only when the hold applies.
  if (sim_tick != 1 || psx_netplay_rb_active() || !psx_netplay_rb_boot_dig0_gate()) return 0;
  if (out_tag) *out_tag = "boot_dig0_wait";
  return 1;
}
uint32_t np_gate_episode_count(void*) { return psx_netplay_rb_episode_count(); }
uint64_t np_gate_replay_ticks_total(void*) { return psx_netplay_rb_replay_ticks_total(); }

void np_sched_bind(const NpSchedValues* values) {
  if (!values) {
    rbe_sched_bind(nullptr);
    return;
  }
  const RbeSchedBinding b = np_sched_binding(values);
  rbe_sched_bind(&b);
}

// values must not be null; np_sched_bind handles that case itself. The gate callbacks ignore their
// context argument and answer for the controller current at the time of the call.
RbeSchedBinding np_sched_binding(const NpSchedValues* values_ptr) {
  const NpSchedValues* values = values_ptr;
  RbeSchedBinding b{};
  b.session_ref = values->session;
  b.delay_ref = values->delay;
  b.prediction_ref = values->prediction;
  b.local_slot_ref = values->local_slot;
  b.relayed = values->relay_only;
  b.now_ms = np_gate_now_ms;
  b.rtt_ms = np_gate_rtt_ms;
  b.episode_active = np_gate_episode_active;
  b.tip_holding = np_gate_tip_holding;
  b.lockstep_no_invent = np_gate_lockstep_no_invent;
  b.lockstep_stall_tag = np_gate_lockstep_stall_tag;
  b.media_active = np_gate_media_active;
  b.desync_hold = np_gate_desync_hold;
  b.pre_admit_hold = np_gate_pre_admit_hold;
  b.episode_count = np_gate_episode_count;
  b.replay_ticks_total = np_gate_replay_ticks_total;
  return b;
}

void np_sched_reset_session() { rbe_sched_reset_session(); }
uint32_t np_sched_wire_for_sim(uint32_t sim) { return rbe_sched_wire_for_sim(sim); }
int np_sched_real_delay_enabled() { return rbe_sched_real_delay_enabled(); }
void np_sched_sync_delay_from_session() { rbe_sched_sync_delay_from_session(); }
int np_sched_pre_admit(uint32_t sim, uint32_t wire, const RNetSessionStats* stats) {
  return rbe_sched_pre_admit(sim, wire, stats);
}
int np_sched_on_remote_miss(int seat, uint32_t sim, uint32_t wire, const RNetSessionStats* stats,
                            uint32_t prediction) {
  return rbe_sched_on_remote_miss(seat, sim, wire, stats, prediction, nullptr);
}
void np_sched_note_remote_hit() { rbe_sched_note_remote_hit(); }
void np_sched_post_admit(int predicted) { rbe_sched_post_admit(predicted); }
void np_sched_set_admit_stall(const char* text) { rbe_sched_set_admit_stall(text); }
void np_sched_clear_admit_stall() { rbe_sched_clear_admit_stall(); }
const char* np_sched_admit_stall_tag() { return rbe_sched_admit_stall_tag(); }
void np_sched_note_mispredict(uint32_t age) { rbe_sched_note_mispredict(age); }
void np_sched_note_episode_boundary() { rbe_sched_note_episode_boundary(); }
void psx_netplay_timesync_on_episode_boundary() { rbe_sched_note_episode_boundary(); }
void np_sched_arm_absurd_invent_catchup() { rbe_sched_arm_absurd_invent_catchup(); }

}  // namespace vor_netplay

using namespace vor_netplay;

extern "C" {

int psx_netplay_is_resimulating(void) { return rnet_rb_is_resimulating(np_rb().rb) ? 1 : 0; }

uint32_t psx_netplay_rb_confirmed_remaining(void) {
  RbController& c = np_rb();
  RNetSession* s = np_rb_session();
  if (!s || !c.rb || !psx_netplay_rb_active()) return 0;
  const uint32_t sim = np_rnet().sim_tick(s);
  // At the last tick sim + 1 would wrap to 0 and the frontier would be searched from the start of
  // the range.
  if (sim == 0xFFFFFFFFu) return 0;
  const uint32_t frontier = psx_netplay_rb_confirmed_frontier(sim + 1);
  // Both differences are floored at 0 to avoid unsigned wrap, and the smaller wins: sim 100,
  // frontier 108 and target 105 leave 5 ticks.
  uint32_t n = frontier < sim ? 0 : frontier - sim;
  const uint32_t target = rnet_rb_get_target_tick(c.rb);
  const uint32_t cap = target < sim ? 0 : target - sim;
  return n < cap ? n : cap;
}

int psx_netplay_rb_recover_null_pc(CPUState* cpu, uint32_t* out_pc) {
  RbController& c = np_rb();
  const RbMachinePort& port = np_rb_port();
  if (!cpu || !out_pc || !port.top_level_resume_active(port.user)) return 0;
  // Candidates are tried in order of preference, starting with the return address in r31, and the
  // first that rb_resume_pc_ok accepts is used. This happens only while a top-level resume is
  // active; other null pcs are left to the caller.
  const uint32_t candidates[4] = {cpu->r[31], c.sticky_pc, port.last_irq_check_pc(port.user),
                                  port.compiled_irq_resume_pc(port.user)};
  for (uint32_t pc : candidates) {
    if (!rb_resume_pc_ok(pc)) continue;
    std::printf("tarvel: rb recover null-pc → 0x%08x (ra=0x%08x sticky=0x%08x)\n", pc, cpu->r[31], c.sticky_pc);
    *out_pc = pc;
    note_good_bb_pc(pc);
    return 1;
  }
  std::printf("tarvel: rb recover null-pc FAILED ra=0x%08x sticky=0x%08x\n", cpu->r[31], c.sticky_pc);
  // Ending the top-level resume makes further calls return 0 at the first test, until another
  // resume becomes active.
  port.top_level_resume_clear(port.user);
  return 0;
}

uint32_t psx_netplay_rb_sticky_bb_pc(void) { return np_rb().sticky_pc; }

uint32_t psx_netplay_rb_episode_target(void) { return np_rb().rb ? rnet_rb_get_target_tick(np_rb().rb) : 0; }

}  // extern "C"
