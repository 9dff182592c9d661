// Rollback snapshots, resume points and state loads: which ticks get a
// snapshot, how a due snapshot waits for an interrupt-check point with a
// safe resume PC, which PC a snapshot or a load resumes at, how a pending
// load is applied and the machine resynchronised, and the resume itself.
//
// The resume leaves guest execution through the run loop's longjmp: the
// functions on that path keep no object with a destructor on their frames,
// and everything needed after the resume is written before it.
//
// [SECTION] Settings
// [SECTION] Safe resume PC
// [SECTION] Snapshot requests and the dense window
// [SECTION] Taking a snapshot
// [SECTION] Resume
// [SECTION] Applying a pending load
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "psx-runtime/core/scheduler.h"
#include "psx-runtime/netplay/netplay_rollback.h"

namespace vor_netplay {

namespace {

RbController& C() { return np_rb(); }
const RbMachinePort& P() { return np_rb_port(); }

CPUState* bound_cpu() { return np_rb_bound_cpu(); }
bool integrity(uint32_t* bios, uint32_t* entry) { return np_rb_integrity(bios, entry); }
uint32_t phase() { return np_rb_record_phase(); }
bool episode_open() { return np_rb_episode_is_open(); }
bool resimulating() { return rnet_rb_is_resimulating(C().rb) != 0; }

// ---- [SECTION] Settings ---------------------------------------------------------------

void read_settings() {
  RbController& c = C();
  if (c.settings_read) return;
  c.settings_read = 1;
  c.snap_interval = np_rb_setting("PSX_NET_SNAP_INTERVAL", 1, 32, 16);
  c.dense_window = np_rb_setting("PSX_NET_SNAP_DENSE", 0, 24, 8);
  const char* kf = np_env("PSX_NET_FMV_MEDIA_KF");
  c.media_kf = !(kf && kf[0] == '0');
  const char* fmv = np_env("PSX_NET_FMV_SNAP_INTERVAL");
  c.fmv_interval = np_rb_setting("PSX_NET_FMV_SNAP_INTERVAL", 1, 16, (!fmv || !*fmv) && c.media_kf ? 2 : 4);
}

constexpr uint32_t kBiosResetVector = 0xBFC00000u;

bool in_bios_rom(uint32_t pc) { return (pc & 0xFFF00000u) == 0xBFC00000u; }

int s_alias_game = 0;

}  // namespace

// A "%u" value in lo..hi, else the fallback.
uint32_t np_rb_setting(const char* name, uint32_t lo, uint32_t hi, uint32_t fallback) {
  const char* v = np_env(name);
  unsigned n = 0;
  if (!v || std::sscanf(v, "%u", &n) != 1 || n < lo || n > hi) return fallback;
  return n;
}

uint32_t snap_interval() {
  read_settings();
  return C().snap_interval;
}
uint32_t tip_dense_window() {
  read_settings();
  return C().dense_window;
}
bool rb_fmv_media_active() { return P().media_active(P().user) != 0; }

// ---- [SECTION] Safe resume PC ---------------------------------------------------------

bool rb_resume_pc_ok(uint32_t pc) {
  if (pc & 3) return false;
  if (!psx_is_dispatchable(pc)) return false;
  if (pc == 0xBFC00180u) return false;                  // the BIOS exception vector
  if ((pc & 0xFFFFFF7Cu) == 0x80000000u) return false;  // 0x80000000 and 0x80000080
  if (in_bios_rom(pc)) return true;
  const uint32_t page = pc & 0x1FFFF000u;
  return page >= 0x1000u && page < 0x1FF000u;  // main RAM above the first 4 KiB
}

void np_rb_set_alias_game(int in_use) { s_alias_game = in_use ? 1 : 0; }

// Two entry points of the game's compiled code that resume at their
// neighbour.
uint32_t rb_resume_alias(uint32_t pc) {
  if (!s_alias_game) return pc;
  switch (pc) {
    case 0x8006CD54u:
    case 0x8006CDA0u: return 0x8006CDA0u;
    case 0x80076880u:
    case 0x800768C8u: return 0x80076880u;
    default: return pc;
  }
}

void note_good_bb_pc(uint32_t pc) {
  if (rb_resume_pc_ok(pc)) C().sticky_pc = rb_resume_alias(pc);
}

uint32_t pick_snap_resume_pc(const CPUState* cpu, uint32_t hint) {
  const RbController& c = C();
  // The check's own resume points come first: an interpreted site latched
  // at it, then the PC it resumes at. Execution restarts there exactly; the
  // other candidates only where the check's state allows it.
  const uint32_t candidates[7] = {P().resume_site_pc(P().user),
                                  hint,
                                  P().last_irq_check_pc(P().user),
                                  c.sticky_pc,
                                  P().compiled_irq_resume_pc(P().user),
                                  cpu ? cpu->r[31] : 0,
                                  cpu ? cpu->pc : 0};
  const bool running = np_rb_session() && np_rb_sim_tick() != 0 && !(c.save_valid && c.save_tick == 0);
  for (uint32_t pc : candidates) {
    if (!rb_resume_pc_ok(pc) || !P().resume_exact_at(P().user, pc)) continue;
    if (running) return rb_resume_alias(pc);
    if (in_bios_rom(pc)) return pc;  // boot: BIOS ROM only, not aliased
  }
  return 0;
}

// ---- [SECTION] Snapshot requests and the dense window ------------------------------

namespace {

void mark_due(uint32_t tick) {
  C().save_valid = 1;
  C().save_tick = tick;
}

}  // namespace

void tip_dense_push(uint32_t tick) {
  RbController& c = C();
  const uint32_t w = tip_dense_window();
  if (!w) return;
  const NpDenseGuard g = np_rb_dense_guard();
  const uint32_t cap = g.protect_valid ? kRbDenseSlots : w;
  const uint32_t ep_load = episode_open() ? rnet_rb_get_load_tick(c.rb) : 0xFFFFFFFFu;
  while (c.dense_count >= cap) {
    const uint32_t oldest = c.dense[c.dense_head];
    if (g.protect_valid && oldest > g.protect_tick) break;
    c.dense_head = (c.dense_head + 1) % kRbDenseSlots;
    c.dense_count--;
    const bool kept = (c.pin_valid && oldest == c.pin_tick) || oldest == ep_load ||
                      (g.span_valid && oldest >= g.span_low && oldest <= g.span_high);
    if (!kept && c.snaps) rbe_snap_ring_drop_tick(c.snaps, oldest);
  }
  if (c.dense_count < kRbDenseSlots) {
    c.dense[(c.dense_head + c.dense_count) % kRbDenseSlots] = tick;
    c.dense_count++;
  }
}

// A realign dropped the ring's snapshots past tick: their entries leave the
// window too, else their eviction later would drop the re-run's own
// snapshots of the same ticks.
void tip_dense_forget_after(uint32_t tick) {
  RbController& c = C();
  uint32_t kept = 0;
  for (uint32_t i = 0; i < c.dense_count; i++) {
    const uint32_t t = c.dense[(c.dense_head + i) % kRbDenseSlots];
    if (t <= tick) c.dense[(c.dense_head + kept++) % kRbDenseSlots] = t;
  }
  c.dense_count = kept;
}

void psx_netplay_rb_request_snap(uint32_t tick) {
  RbController& c = C();
  if (!c.snaps || (c.pin_valid && tick == c.pin_tick)) return;
  if (episode_open() && tick == rnet_rb_get_load_tick(c.rb)) return;
  if (resimulating()) return mark_due(tick);
  if (c.auth_snap_through && tick <= c.auth_snap_through) return;
  if (phase() == RNET_RB_PHASE_TIP_HOLD && tip_dense_window()) {
    tip_dense_push(tick);
    return mark_due(tick);
  }
  read_settings();
  if (rb_fmv_media_active()) {
    if (c.fmv_interval >= 2 && tick % c.fmv_interval) return;
    if (tick > c.fmv_dense_through) c.fmv_dense_through = tick;
    return mark_due(tick);
  }
  if (np_rb_fmv_state().hold_every_tick) {
    if (tick > c.fmv_dense_through) c.fmv_dense_through = tick;
    return mark_due(tick);
  }
  if (c.snap_interval >= 2 && tick % c.snap_interval) {
    if (!c.dense_window) return;
    tip_dense_push(tick);
  }
  mark_due(tick);
}

// ---- [SECTION] Taking a snapshot -----------------------------------------------------

namespace {

// A media-time image's length and checksum.
void note_media_sum(uint32_t tick) {
  size_t size = 0;
  const void* blob = rbe_snap_ring_peek(C().snaps, tick, &size);
  if (blob && size) rb_media_sum_put(RbMediaSum{tick, (uint32_t)size, rnet_checksum(blob, size)});
}

void take_due_snapshot(CPUState* cpu, uint32_t hint, uint32_t bios, uint32_t entry) {
  RbController& c = C();
  const uint32_t tick = c.save_tick;
  const uint32_t sim = np_rb_sim_tick();
  if (sim > tick) {
    c.save_valid = 0;
    if (!c.drop_logged)
      std::printf("tarvel: rb snap save DROP tick=%u — sim advanced to %u before a dispatchable PC (stale defer)\n",
                  tick, sim);
    c.drop_logged = 1;
    return;
  }
  const uint32_t pc = pick_snap_resume_pc(cpu, hint);
  if (!pc) {
    if (!c.deferred_logged)
      std::printf(
          "tarvel: rb snap save DEFERRED tick=%u — no dispatchable PC (hint=0x%08x cpu=0x%08x irq=0x%08x "
          "check=0x%08x)\n",
          tick, hint, cpu->pc, P().compiled_irq_resume_pc(P().user), P().last_irq_check_pc(P().user));
    c.deferred_logged = 1;
    return;
  }
  CPUState image = *cpu;
  image.pc = pc;
  if (tick == 0) P().canonicalize_pads(P().user, c.binding.player_count && *c.binding.player_count > 0
                                                     ? *c.binding.player_count
                                                     : 2);
  if (!P().ring_save(P().user, c.snaps, tick, &image, bios, entry)) {
    if (!c.failed_logged) std::printf("tarvel: rb snap save FAILED tick=%u (ring stays empty until saves succeed)\n", tick);
    c.failed_logged = 1;
    return;
  }
  note_good_bb_pc(pc);
  if (resimulating() && tick > c.auth_snap_through) c.auth_snap_through = tick;
  if (rb_fmv_media_active() && tick != 0) note_media_sum(tick);
  c.save_valid = 0;
  c.deferred_logged = c.failed_logged = 0;
  if (!c.first_ok_logged)
    std::printf("tarvel: rb snap save ok tick=%u pc=0x%08x interval=%u (count=%u)\n", tick, pc, snap_interval(),
                rbe_snap_ring_count(c.snaps));
  c.first_ok_logged = 1;
}

}  // namespace

void psx_netplay_rb_poll(CPUState* cpu, uint32_t hint) {
  RbController& c = C();
  uint32_t bios, entry;
  if (!c.snaps || !cpu || !integrity(&bios, &entry)) return;
  if (c.save_valid) take_due_snapshot(cpu, hint, bios, entry);
}

int psx_netplay_rb_realign_queued() { return C().live_realign ? 1 : 0; }

int psx_netplay_rb_realign_resume_waits() { return C().resume_valid && C().realign_resume_wait ? 1 : 0; }

void psx_netplay_rb_realign_first_tick_admitted() { C().realign_resume_wait = 0; }

int psx_netplay_rb_live_frame_end(uint32_t tick, CPUState* cpu, uint32_t hint) {
  psx_netplay_rb_pump();
  if (C().live_realign) {
    std::printf("tarvel: rb realign at frame end tick=%u — tick discarded, next sim=%u\n", tick, np_rb_sim_tick());
    return 0;
  }
  psx_netplay_rb_request_snap(tick);
  if (cpu) psx_netplay_rb_poll(cpu, hint);
  return 1;
}

// ---- [SECTION] Resume ------------------------------------------------------------------

bool rb_replay_resume_unarmed() {
  const RbController& c = C();
  return c.resume_valid && episode_open() && phase() == RNET_RB_PHASE_REPLAY && !c.needs_advance &&
         !c.empty_span_verify;
}

void psx_netplay_rb_flush_resume_now() {
  RbController& c = C();
  if (!c.resume_valid || (episode_open() && phase() != RNET_RB_PHASE_REPLAY)) return;
  if (c.realign_resume_wait) return;
  // A replay resumes with the tick it runs first armed, as a live realign
  // with its first tick admitted: resumed before, the guest would run a
  // frame on the pads left in the ports, then the armed tick a frame late.
  if (rb_replay_resume_unarmed()) {
    if (!c.replay_arm_wait) {
      c.replay_arm_wait = 1;
      c.replay_progress_ms = P().now_ms(P().user);
      c.replay_progress_valid = 1;
      std::printf("tarvel: rb resume waits for the arm of sim=%u (rows not ready)\n", np_rb_sim_tick());
    }
    return;
  }
  c.replay_arm_wait = 0;
  uint32_t pc = c.resume_pc;
  if (!rb_resume_pc_ok(pc)) {
    const uint32_t alt = pick_snap_resume_pc(bound_cpu(), pc);
    std::printf("tarvel: rb flush_resume unsafe pc=0x%08x alt=0x%08x\n", pc, alt);
    if (!alt) {
      c.resume_valid = 0;
      c.empty_span_verify = 0;
      np_rb_abort_episode("flush_resume: no safe resume pc");
      return;
    }
    pc = alt;
  }
  if (c.empty_span_verify && phase() == RNET_RB_PHASE_REPLAY) {
    c.empty_span_verify = 0;
    std::printf("tarvel: rb flush_resume empty-span verify tip=%u pc=0x%08x\n", rnet_rb_get_target_tick(c.rb), pc);
    np_rb_enter_verify_at_tip(rnet_rb_get_target_tick(c.rb));
  }
  c.resume_valid = 0;
  c.replay_progress_ms = P().now_ms(P().user);
  c.replay_progress_valid = 1;
  pc = rb_resume_alias(pc);
  note_good_bb_pc(pc);
  RbResumeInfo info{};
  P().resume_info(P().user, &info);
  const bool media = rb_fmv_media_active();
  const CPUState* cpu = bound_cpu();
  std::printf(
      "tarvel: rb flush_resume pc=0x%08x depth24=%d mdec_recent=%d media=%d cd_reading=%d read_delay=%d xa=%d "
      "fmv_pending=%d i_stat=%08x sr=%08x\n",
      pc, info.depth24, info.mdec_recent, media ? 1 : 0, info.cd_reading, info.read_delay, info.xa, 0, info.i_stat,
      cpu ? cpu->cop0[12] : 0);
  if (media || info.cd_reading) psx_netplay_cd_bisect_arm(np_rb_sim_tick());
  P().prepare_resume(P().user);
  P().resume_at(P().user, pc);
  std::printf("tarvel: rb flush_resume RETURNED (resume failed)\n");
  np_rb_abort_episode("flush_resume returned (longjmp failed)");
}

// ---- [SECTION] Applying a pending load ----------------------------------------------------

namespace {

// The load has no safe resume PC: a live realign only logs, an episode
// load aborts.
void no_resume_pc(bool realign, uint32_t tick, uint32_t snap_pc) {
  char reason[96];
  std::snprintf(reason, sizeof reason, "loaded snap tick=%u has no safe resume pc (snap=0x%08x)", tick, snap_pc);
  if (realign)
    std::printf("tarvel: rb realign FAILED — %s\n", reason);
  else
    np_rb_abort_episode(reason);
}

}  // namespace

void try_apply_pending_load(CPUState* cpu) {
  RbController& c = C();
  uint32_t bios, entry;
  if (!c.snaps || !c.load_valid || !cpu || !integrity(&bios, &entry)) return;
  const uint32_t tick = c.load_tick;
  const bool realign = c.live_realign != 0;
  if (np_rb_episode_load_intercept(tick)) return;
  if (!realign && np_rb_chain_skip_snap_load(cpu, tick, bios, entry)) return;
  // A media keyframe is the pin: the received image, or the sealed own one.
  const bool from_pin = c.pin_valid && c.pin_tick == tick && (realign || c.fmv.kf_episode);
  const int ok = from_pin ? P().image_load(P().user, c.pin_data, c.pin_size, cpu, bios, entry)
                          : P().ring_load(P().user, c.snaps, tick, cpu, bios, entry);
  if (!ok) {
    std::printf("tarvel: rb snap load FAILED tick=%u (pin=%d has=%d count=%u newest=%u)\n", tick,
                c.pin_valid && c.pin_tick == tick ? 1 : 0, rbe_snap_ring_has(c.snaps, tick) ? 1 : 0,
                rbe_snap_ring_count(c.snaps), rbe_snap_ring_newest_tick(c.snaps));
    // The machine is as it was; the load is dropped so that it is not
    // retried at every admission.
    c.load_valid = 0;
    c.live_realign = 0;
    if (!realign) np_rb_abort_episode("snap load failed");
    return;
  }
  const uint32_t snap_pc = cpu->pc;
  uint32_t pc = rb_resume_alias(snap_pc);
  const bool audited = c.audit_valid && c.audit_tick == tick;
  const uint32_t audited_core = c.audit_core;
  c.load_valid = 0;
  c.live_realign = 0;
  c.audit_valid = 0;
  if (tick == 0 && !in_bios_rom(pc)) {
    // The boot snapshot resumes in the BIOS, never in game code.
    uint32_t bios_pc = pick_snap_resume_pc(cpu, pc);
    if (!in_bios_rom(bios_pc)) bios_pc = kBiosResetVector;
    std::printf("tarvel: rb snap tick=0 rejected game pc=0x%08x -> 0x%08x\n", pc, bios_pc);
    pc = bios_pc;
  } else if (!rb_resume_pc_ok(pc)) {
    pc = pick_snap_resume_pc(cpu, pc);
    if (!pc) return no_resume_pc(realign, tick, snap_pc);
  }
  if (pc != snap_pc) std::printf("tarvel: rb snap pc rewrite tick=%u snap=0x%08x -> 0x%08x\n", tick, snap_pc, pc);
  cpu->pc = pc;
  note_good_bb_pc(pc);
  P().resync_after_load(P().user, cpu);
  if (audited) {
    const uint32_t core = P().core_digest(P().user, cpu);
    if (core != audited_core)
      std::printf(
          "tarvel: rb SNAP-STALE tick=%u snap_core=%08x fin_core=%08x pc=0x%08x snap_pc=0x%08x src=%s — loaded snap "
          "differs from just-simulated state\n",
          tick, core, audited_core, pc, snap_pc, from_pin ? "pin" : "ring");
  }
  c.resume_valid = 1;
  c.resume_pc = pc;
  if (realign) {
    // As a replay arms its first tick before its resume, the guest's first
    // frame after the load is the realign's first tick, admitted live.
    c.realign_resume_wait = episode_open() ? 0 : 1;
    np_rb_realign_invalidate_evidence(tick);
    c.realign_solo = 0;
    std::printf("tarvel: rb realign applied tick=%u pc=0x%08x core=%08x cd=%08x\n", tick, pc,
                P().core_digest(P().user, cpu), P().cd_digest(P().user));
    if (phase() == RNET_RB_PHASE_BASELINE && rnet_rb_get_load_tick(c.rb) == tick) {
      c.snap_applied = 1;
      c.ep_load_tick = tick;
      np_rb_pin_baseline_from_ring(tick);
      std::printf("tarvel: rb realign also episode snap load=%u (handshake)\n", tick);
    }
  } else {
    c.snap_applied = 1;
    c.ep_load_tick = tick;
    np_rb_pin_baseline_from_ring(tick);
    std::printf("tarvel: rb snap applied tick=%u pc=0x%08x (resume deferred)\n", tick, pc);
    if (rb_fmv_media_active() && np_rb_episode_load_into_media(tick)) return;
    // A tip extension's re-replay restarts after the reloaded tick.
    if (np_rb_tip_extend_rereplay_active()) return np_rb_arm_rereplay_after_load(tick);
  }
  np_rb_maybe_send_baseline();
}

}  // namespace vor_netplay

extern "C" void psx_netplay_rb_flush_resume(void) { vor_netplay::psx_netplay_rb_flush_resume_now(); }
