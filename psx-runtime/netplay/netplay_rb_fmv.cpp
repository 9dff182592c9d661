// The rollback controller's full-motion-video regime and the guest side of
// media keyframes.
//
// [SECTION] Regime evaluation
// [SECTION] Holds, windows and heals
// [SECTION] Media keyframes
// [SECTION] Accessors
#include "psx-runtime/netplay/netplay_rb_fmv.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "psx-runtime/cdrom/cdrom_drive.h"
#include "psx-runtime/gpu/gpu.h"
#include "psx-runtime/netplay/netplay_rollback.h"
#include "psx-runtime/savestate/savestate.h"

namespace vor_netplay {

namespace {

// Decides, tick by tick, how freely rollback may predict and rewind around full-motion video, and
// readies the media keyframe of an episode. The state sits in the controller's shared fmv record.
// rb_fmv_tick_settle moves it from video, to a settle and lockstep period, to release once enough
// ticks agree or the maximum passes. The two window queries run that step and then expire an old
// desync hold, so the regime advances by being consulted. An unmatched release leaves a desync
// hold, ended by a rematch, expiry or platform accept. The keyframe functions pin a snapshot of
// the load tick and then set kf_ready.
RbFmv& F() { return np_rb().fmv; }
uint32_t sim() { return np_rb_sim_tick(); }
uint32_t umax(uint32_t a, uint32_t b) { return a > b ? a : b; }
// Clamps instead of wrapping, since a wrapped deadline would be a small number that already counts
// as past: 0xFFFFFFF0 + 0x20 gives 0xFFFFFFFF, not 0x10.
uint32_t sat_add(uint32_t a, uint32_t b) { return a > 0xFFFFFFFFu - b ? 0xFFFFFFFFu : a + b; }
RbeHashCheck* hc() { return np_rb().bound ? np_rb().binding.hash_check : nullptr; }


// Agreeing ticks after the video, each counted once when the hash check
// has confirmed it: the count then follows the ticks, not how often the
// regime is consulted, so both peers release at the same tick.
void count_streak(RbFmv& f, uint32_t s) {
  RbeHashCheck* h = hc();
  uint32_t t = 0, l = 0, p = 0;
  // Without a hash check, or with a mismatch outstanding, the streak restarts and counting resumes
  // after the current tick. Taking the maximum keeps streak_next from moving back when the
  // simulation tick does.
  if (!h || rbe_hc_peek_mismatch(h, &t, &l, &p)) {
    f.streak = 0;
    f.streak_next = umax(f.streak_next, s + 1);
    return;
  }
  // The current tick is left out, and the test for zero keeps s - 1 from wrapping to the largest
  // tick.
  const uint32_t through = s ? s - 1 : 0;
  // Stops at the first unconfirmed tick, so the streak has no gaps. With streak_next 1001, sim
  // 1004 and confirmation through 1002, two ticks are added and 1003 waits for a later call.
  while (f.streak_next <= through && rbe_hc_confirm_through(h, f.streak_next)) {
    f.streak++;
    f.streak_next++;
  }
}

void clear_sticky(RbFmv& f, const char* reason) {
  const bool any = f.sticky_until || f.fork_tick || f.loop_fork || f.loop_count;
  f.sticky_until = f.fork_tick = f.loop_fork = f.loop_count = 0;
  if (any) std::printf("tarvel: rb post-FMV heal sticky cleared (%s)\n", reason);
}

void clear_platform(RbFmv& f, const char* reason) {
  if (!f.platform && !f.keep_tick && !f.kf_next) return;
  // The literal is split because a hex escape takes every hex digit after it: joined, the 114
  // would become part of the escape.
  std::printf("tarvel: rb \xC2\xA7" "114 platform nondet cleared (%s)\n", reason);
  f.platform = 0;
  f.keep_tick = f.kf_next = f.kf_count = 0;
}

void release(RbFmv& f, uint32_t s) {
  const uint32_t cap = f.media_end + kFmvLockstepMax;
  // Judged by the streak, not by the route here, so a release at the cap still counts as matched
  // if the cores agreed in time.
  const bool matched = f.streak >= kFmvConfirm;
  f.lockstep_until = umax(f.lockstep_until, s + kFmvUnlockGrace);
  f.released = 1;
  np_rb().abort.promote_sweep = 1;
  // An unmatched release opens the regime only in name: the desync hold keeps the lockstep window
  // closed past lockstep_until, and a rewind cooldown is armed beside it.
  if (!matched) {
    f.lockstep_until = umax(f.lockstep_until, s + kFmvUnmatchedGrace);
    f.desync_hold = 1;
    f.desync_arm = s;
    np_rb_arm_rewind_cooldown(s, kFmvHoldTicks, "FMV lockstep MAX unmatched (cores never confirmed)");
    std::printf(
        "tarvel: rb DESYNC \xE2\x80\x94 FMV lockstep MAX unmatched sim=%u streak=%u cap=%u \xE2\x80\x94 invent/begin held "
        "until cores rematch (confirm=%u) or invent-hold expires (+%u ticks) / netplay save\n",
        s, f.streak, cap, kFmvConfirm, kFmvHoldTicks);
  }
  // Before the cap the caller releases only on a sufficient streak, so s < cap already implies
  // matched.
  const char* suffix = s < cap ? "; cores matched" : !matched ? "; MAX unmatched" : "; MAX";
  std::printf(
      "tarvel: rb FMV lockstep RELEASE sim=%u streak=%u cap=%u dense_until=%u (unlock_grace=%u; promote_sweep%s; %s)\n",
      s, f.streak, cap, f.lockstep_until, kFmvUnlockGrace, suffix,
      !matched ? "DESYNC hold \xE2\x80\x94 invent off until rematch" : "invent off through unlock_grace \xC2\xA7" "113");
}

void media_line(uint32_t s) {
  RbResumeInfo info{};
  np_rb_port().resume_info(np_rb_port().user, &info);
  CdromDebugSnapshot d{};
  cdrom_debug_snapshot(&d);
  std::printf(
      "tarvel: rb FMV media sim=%u depth24=%d mdec=%d xa=%d fmv_pend=%d cd_reading=%d mode=%02x present_pend=%d\n", s,
      info.depth24, info.mdec_recent, info.xa, 0, info.cd_reading, d.mode_reg, gpu_vblank_present_pending());
}

// The desync hold expires 600 ticks after it was armed (never in the
// platform state).
void apply_expiry() {
  RbFmv& f = F();
  // An arm tick of zero means no deadline. The bound is inclusive: a hold armed at 5000 is cleared
  // by the first consultation at 5600 or later.
  if (f.desync_hold && !f.platform && f.desync_arm && sim() >= f.desync_arm + kFmvHoldTicks)
    rb_clear_fmv_desync_hold("invent-hold expired (no rematch)");
}

}  // namespace

// ---- [SECTION] Regime evaluation ----------------------------------------------------

void rb_fmv_tick_settle() {
  if (!np_rb().snaps || !np_rb_session()) return;  // no rollback session running
  RbFmv& f = F();
  const uint32_t s = sim();
  if (rb_fmv_media_active()) {
    if (!f.in_video) {
      f.in_video = 1;
      f.media_lo = s;
      std::printf("tarvel: rb FMV rewind-defer ON (depth24/mdec; no invent)\n");
      // A tip hold still open when the video starts is finalized at once. in_video is already set,
      // so this happens once per video, even if the call consults the regime again.
      if (np_rb_record_phase() == kRbPhaseTipHold) {
        std::printf("tarvel: rb FMV mid TipHold \xE2\x80\x94 tip-hold commit through=%u\n",
                    np_rb().rb ? rnet_rb_get_target_tick(np_rb().rb) : 0);
        np_rb_finalize_tip_hold();
      }
    }
    f.media_hi = umax(f.media_hi, s);
    // The simulation tick can go back during a video, so the start is lowered with it while
    // media_hi only rises. A video opened at 500 and rewound to 492 spans from 492.
    if (!f.media_lo || f.media_lo > s) f.media_lo = s;
    if (s % 32 == 0 && once_per(f.media_line, s + 1)) media_line(s);
    return;
  }
  if (f.in_video) {
    f.in_video = 0;
    f.media_end = s;
    f.media_hi = umax(f.media_hi, s);
    f.streak = 0;
    // Counting starts after the video's last tick, and the hash check is primed at the same tick,
    // so agreement from before or during the video cannot help the release.
    f.streak_next = s + 1;
    f.released = 0;
    f.settle_until = s + kFmvSettle;
    f.lockstep_until = s + kFmvLockstepMin;
    if (RbeHashCheck* h = hc()) rbe_hc_prime_after(h, s);
    std::printf(
        "tarvel: rb FMV settle until sim=%u invent_hold=%u dense_lockstep min=%u max=%u confirm=%u (no invent through "
        "lockstep MIN \xE2\x80\x94 covers loading tip+1; hc primed)\n",
        f.settle_until, f.lockstep_until, f.lockstep_until, s + kFmvLockstepMax, kFmvConfirm);
  }
  if (!f.media_end) return;
  count_streak(f, s);
  // Counting goes on after the release so that a late rematch can still lift the desync hold and
  // the heal deadline.
  if (f.released) {
    if (f.streak >= kFmvConfirm && f.desync_hold) {
      char reason[96];
      std::snprintf(reason, sizeof reason, "cores rematched streak=%u sim=%u", f.streak, s);
      rb_clear_fmv_desync_hold(reason);
    }
    if (f.sticky_until && f.streak >= kFmvConfirm) {
      // Agreement at or before the fork proves nothing about the fork itself. With the fork at
      // 2000 the deadline stays at sim 2000 and may be cleared from 2001.
      if (f.fork_tick && s <= f.fork_tick) {
        if (once_per(f.sticky_line, s + 1))
          std::printf(
              "tarvel: rb post-FMV heal sticky hold (tip rematch sim=%u fork=%u \xE2\x80\x94 need walk past fork before "
              "clear)\n",
              s, f.fork_tick);
      } else {
        char reason[96];
        std::snprintf(reason, sizeof reason, "cores rematched streak=%u sim=%u", f.streak, s);
        clear_sticky(f, reason);
      }
    }
    return;
  }
  // A full streak does not release before the minimum has passed.
  if (s < f.media_end + kFmvLockstepMin) return;
  if (s >= f.media_end + kFmvLockstepMax || f.streak >= kFmvConfirm) return release(f, s);
  // Between minimum and maximum the window is pushed one tick ahead at a time: at sim 1200 it
  // becomes 1201, so a query at 1200 still finds it closed to prediction.
  if (s >= f.lockstep_until) {
    f.lockstep_until = s + 1;
    if (once_per(f.extend_line, s + 1))
      std::printf("tarvel: rb FMV lockstep EXTEND until=%u sim=%u streak=%u (waiting core confirm)\n", f.lockstep_until,
                  s, f.streak);
  }
}

// ---- [SECTION] Holds, windows and heals ------------------------------------------------

void rb_clear_fmv_desync_hold(const char* reason) {
  RbFmv& f = F();
  if (!f.desync_hold) return;
  f.desync_hold = 0;
  f.desync_arm = 0;
  // The platform state ends with the hold. The heal deadline and the streak are left alone; those
  // have their own conditions.
  clear_platform(f, reason ? reason : "?");
  std::printf("tarvel: rb FMV DESYNC invent-hold cleared (%s)\n", reason ? reason : "?");
  np_rb_clear_rewind_cooldown(reason ? reason : "FMV DESYNC invent-hold cleared");
}

int rb_in_fmv_lockstep_window() {
  rb_fmv_tick_settle();
  apply_expiry();
  const RbFmv& f = F();
  const uint32_t s = sim();
  if (rb_fmv_media_active() || f.desync_hold) return 1;
  // Within a session the heal deadline closes the window only while remote_lead is above zero;
  // without a session it applies by tick alone.
  if (s < f.sticky_until && (!np_rb_session() || np_rb_session_stats().remote_lead > 0)) return 1;
  return s < f.lockstep_until ? 1 : 0;
}

int rb_in_fmv_defer_rewind_window() {
  rb_fmv_tick_settle();
  apply_expiry();
  const RbFmv& f = F();
  // During video this answer is final: with media keyframes enabled rewinds are not deferred, even
  // if a desync hold is set.
  if (rb_fmv_media_active()) return rb_media_kf_enabled() ? 0 : 1;
  return f.desync_hold || sim() < f.settle_until ? 1 : 0;
}

int rb_fmv_tick_unsafe_for_episode(uint32_t tick) {
  const RbFmv& f = F();
  if (rb_fmv_media_active() || f.desync_hold) return 1;
  if (!f.media_hi && !f.media_end) return 0;
  // The unsafe span runs from media_lo through the latest of the three bounds, both ends included.
  // With media_lo 500 and media_hi, media_end both 800, tick 499 is safe and 800 + kFmvSettle is
  // not.
  uint32_t bound = f.settle_until;
  if (f.media_hi) bound = umax(bound, f.media_hi + kFmvSettle);
  if (f.media_end) bound = umax(bound, f.media_end + kFmvSettle);
  return bound && f.media_lo <= tick && tick <= bound ? 1 : 0;
}

int rb_media_kf_enabled() {
  snap_interval();  // reads the controller's settings once
  return np_rb().media_kf;
}

int rb_post_fmv_heal_eligible() {
  const RbFmv& f = F();
  if (!rb_media_kf_enabled() || rb_fmv_media_active()) return 0;
  if (f.desync_hold) return 1;
  const uint32_t s = sim();
  if (f.media_end && !f.released) {
    // The heal window lasts at least 364 ticks after the video and stretches with a longer
    // lockstep. For media_end 1000, lockstep_until 1300 gives 1364, while 1400 gives 1400 +
    // kFmvUnlockGrace.
    const uint32_t w = f.media_end + 364 < f.lockstep_until ? f.lockstep_until + kFmvUnlockGrace : f.media_end + 364;
    if (s <= w) return 1;
  }
  return psx_netplay_rb_post_fmv_heal_sticky();
}

int rb_want_heal_kf(uint32_t mismatch, uint32_t load) {
  if (!rb_media_kf_enabled()) return 0;
  // The load tick is what the episode restores, so it is judged first; a load of zero falls back
  // to the mismatch tick.
  if (rb_fmv_tick_unsafe_for_episode(load ? load : mismatch)) return 1;
  return F().heal_kf || F().heal_requested ? 1 : 0;
}

void rb_post_fmv_platform_nondet_enter(uint32_t tip, uint32_t fork, uint32_t live, const char* reason) {
  RbFmv& f = F();
  // While this is set apply_expiry leaves the hold alone, so time does not end it; a rematch, an
  // explicit clear or an accept does.
  f.platform = 1;
  const uint32_t v = live ? live : tip;
  auto sticky_line = [&](uint32_t fk) {
    std::printf("tarvel: rb post-FMV heal sticky until sim=%u (fork=%u tip=%u \xE2\x80\x94 re-heal + invent hold)\n",
                f.sticky_until, fk, tip);
  };
  if (tip) {
    f.keep_tick = tip;
    f.desync_hold = 1;
    f.desync_arm = v;
    f.sticky_until = umax(f.sticky_until, sat_add(tip, kFmvLockstepMax));
    f.fork_tick = fork ? fork : tip;
    sticky_line(f.fork_tick);
    f.lockstep_until = umax(f.lockstep_until, sat_add(tip, kFmvLockstepMax));
  } else {
    f.desync_hold = 1;
    // Stores at least 1, because zero reads as not armed.
    f.desync_arm = v ? v : 1;
    if (fork) {
      f.sticky_until = umax(f.sticky_until, sat_add(fork, kFmvLockstepMax));
      f.fork_tick = fork;
      sticky_line(fork);
    }
  }
  f.kf_next = sat_add(v, kFmvKfStream);
  f.loop_count = 0;
  f.heal_requested = f.heal_kf = 0;
  np_rb_clear_rewind_cooldown("\xC2\xA7" "114 platform nondet");
  std::printf(
      "tarvel: rb \xC2\xA7" "114 platform nondet keep-live pin=%u fork=%u live=%u \xE2\x80\x94 invent off until rematch; KF "
      "stream iv=%u (%s)\n",
      f.keep_tick, fork, live, kFmvKfStream, reason ? reason : "?");
}

void rb_post_fmv_platform_accept(uint32_t through, uint32_t fork, const char* reason) {
  RbFmv& f = F();
  // Priming at the later of the two ticks keeps the accepted fork from being reported as a fresh
  // mismatch.
  const uint32_t prime = umax(through, fork);
  if (prime)
    if (RbeHashCheck* h = hc()) rbe_hc_prime_after(h, prime);
  if (through || fork) f.accepted_fork = fork ? fork : through;
  f.heal_requested = f.heal_kf = 0;
  // Reset here because clear_platform returns early, without touching the count, when its other
  // fields are already zero.
  f.kf_count = 0;
  clear_platform(f, reason ? reason : "\xC2\xA7" "115 platform accept");
  clear_sticky(f, reason ? reason : "\xC2\xA7" "115 platform accept");
  // Cleared directly rather than through rb_clear_fmv_desync_hold, so the rewind cooldown is not
  // touched.
  f.desync_hold = 0;
  f.desync_arm = 0;
  psx_netplay_hc_fork_recovery_clear();
  std::printf(
      "tarvel: rb \xC2\xA7" "115 platform fork accepted through=%u fork=%u (%s) \xE2\x80\x94 invent unlocked; no re-heal for "
      "this tip+1\n",
      through, fork, reason ? reason : "?");
}

int psx_netplay_rb_fmv_settle_active() {
  rb_fmv_tick_settle();
  return sim() < F().settle_until ? 1 : 0;
}

int psx_netplay_rb_fmv_desync_hold() {
  apply_expiry();
  return F().desync_hold;
}

void psx_netplay_rb_clear_fmv_desync_hold(const char* reason) { rb_clear_fmv_desync_hold(reason); }

int psx_netplay_rb_fmv_defer_rewind() { return rb_in_fmv_defer_rewind_window(); }

int psx_netplay_rb_fmv_episode_unsafe(uint32_t tick) {
  // Called for its effect only: the regime is brought up to date and an old hold expired before
  // the tick is judged.
  rb_in_fmv_defer_rewind_window();
  return rb_no_episode_into_media(tick) ? 1 : 0;
}

int psx_netplay_rb_post_fmv_heal_eligible() { return rb_post_fmv_heal_eligible(); }

int psx_netplay_rb_post_fmv_heal_sticky() {
  const uint32_t until = F().sticky_until;
  if (!np_rb_session()) return until != 0;
  return sim() < until ? 1 : 0;
}

void psx_netplay_rb_request_post_fmv_heal_kf() {
  RbFmv& f = F();
  if (!rb_post_fmv_heal_eligible()) return;
  // Limits repeated heals of one known fork outside the platform state: a loop_count of 3 may
  // still request, 4 may not.
  if (f.loop_count > 3 && f.loop_fork && !f.platform) return;
  f.heal_requested = 1;
  std::printf(
      "tarvel: rb post-FMV heal KF requested (hc-fork / silent core fork; sticky_until=%u loop=%u platform=%d)\n",
      f.sticky_until, f.loop_count, f.platform);
}

int psx_netplay_rb_platform_fork_accepted(uint32_t tick) {
  // Zero means no accepted fork, so tick 0 does not match by accident.
  return F().accepted_fork && tick == F().accepted_fork ? 1 : 0;
}

int psx_netplay_rb_fmv_unlock_grace_active() {
  const RbFmv& f = F();
  // The released flag is needed because lockstep_until also bounds the lockstep before the
  // release.
  return f.lockstep_until && f.released && sim() < f.lockstep_until ? 1 : 0;
}

// ---- [SECTION] Media keyframes --------------------------------------------------------

namespace {

uint32_t episode_load_tick() { return np_rb().rb ? rnet_rb_get_load_tick(np_rb().rb) : 0; }

}  // namespace

int rb_media_kf_seal_local(uint32_t tick) {
  RbController& c = np_rb();
  size_t size = 0;
  const void* blob = c.snaps ? rbe_snap_ring_peek(c.snaps, tick, &size) : nullptr;
  // Returns 0 when the ring no longer holds the tick or the pin cannot be set.
  return blob && size ? np_rb_set_pin(tick, blob, size) : 0;
}

int psx_netplay_rb_media_kf_probe_match(uint32_t length, uint32_t checksum) {
  RbController& c = np_rb();
  RbFmv& f = F();
  if (!f.kf_episode || !c.snaps) return 0;
  const uint32_t load = episode_load_tick();
  size_t size = 0;
  const void* blob = rbe_snap_ring_peek(c.snaps, load, &size);
  // Sizes are compared first, so the checksum is computed only over a snapshot of the announced
  // length. On a match the local snapshot is pinned as the keyframe.
  if (!blob || size != length || rnet_checksum(blob, size) != checksum) return 0;
  if (length && load) rb_media_sum_put(RbMediaSum{load, length, checksum});
  if (!rb_media_kf_seal_local(load)) return 0;
  f.kf_ready = 1;
  f.peer_match_through = umax(f.peer_match_through, load);
  return 1;
}

int psx_netplay_rb_media_kf_on_ready(const void* image, size_t length) {
  RbController& c = np_rb();
  RbFmv& f = F();
  // A return of 0 means there is no keyframe episode to serve. A return of 1 means handled,
  // including a rejected or failed install, so callers must not take it as proof of kf_ready.
  if (!c.rb || !f.kf_episode) return 0;
  const uint32_t load = episode_load_tick();
  if (!f.kf_ready) {
    // No image means the local snapshot of the load tick serves as the keyframe, if the ring still
    // has it.
    if (!image) {
      if (rb_media_kf_seal_local(load)) f.kf_ready = 1;
    } else {
      // The whole framing is checked, not only the header: the image
      // replaces the ring's own entry of the tick.
      uint32_t bios = 0, entry = 0;
      np_rb_integrity(&bios, &entry);
      char reason[256] = "";
      if (!boot_state_validate_buffer(static_cast<const uint8_t*>(image), length, bios, entry, reason, sizeof reason)) {
        std::printf("tarvel: rb MEDIA-KF install reject load=%u bytes=%zu \xE2\x80\x94 %s\n", load, length,
                    reason[0] ? reason : "unknown");
        f.kf_sending = 0;
        np_rb_abort_episode("MEDIA-KF install integrity reject");
        return 1;
      }
      // The copy is allocated before the pin is set, so a failed allocation leaves both pin and
      // ring entry as they were. On success the buffer goes to the ring store and is not freed
      // here.
      void* ring_copy = std::malloc(length);
      if (!ring_copy || !np_rb_set_pin(load, image, length)) {
        std::free(ring_copy);
        std::printf("tarvel: rb MEDIA-KF install FAILED load=%u bytes=%zu\n", load, length);
      } else {
        std::memcpy(ring_copy, image, length);
        rbe_snap_ring_store(c.snaps, load, ring_copy, length);
        f.kf_ready = 1;
        std::printf("tarvel: rb MEDIA-KF installed load=%u bytes=%zu\n", load, length);
      }
    }
  }
  f.kf_sending = 0;
  return 1;
}

void rb_media_sum_put(const RbMediaSum& sum) {
  RbController& c = np_rb();
  for (uint32_t i = 0; i < c.media_count; i++) {
    // Walks from newest to oldest; adding the ring size first keeps the unsigned index from
    // wrapping, so head 0 starts at the last slot. An existing entry of the tick is replaced,
    // which keeps one sum per tick.
    RbMediaSum& e = c.media[(c.media_head + kRbMediaRing - 1 - i) % kRbMediaRing];
    if (e.tick == sum.tick) {
      e = sum;
      return;
    }
  }
  // Once the ring is full, head points at the oldest entry, which is overwritten.
  c.media[c.media_head] = sum;
  c.media_head = (c.media_head + 1) % kRbMediaRing;
  if (c.media_count < kRbMediaRing) c.media_count++;
}

// ---- [SECTION] Accessors -------------------------------------------------------------

int psx_netplay_rb_lockstep_no_invent() { return rb_in_fmv_lockstep_window(); }

int np_rb_video_hold() { return psx_netplay_rb_fmv_desync_hold() || psx_netplay_rb_post_fmv_heal_sticky(); }

void np_rb_release_video_hold(const char* reason) { rb_clear_fmv_desync_hold(reason); }

NpFmvState np_rb_fmv_state() {
  rb_fmv_tick_settle();
  apply_expiry();
  const RbFmv& f = F();
  const uint32_t s = sim();
  NpFmvState st{};
  st.media = rb_fmv_media_active() ? 1 : 0;
  st.desync_hold = f.desync_hold;
  st.heal_sticky = psx_netplay_rb_post_fmv_heal_sticky();
  st.settle = s < f.settle_until ? 1 : 0;
  // The lockstep bound counts only after a video has ended; the other three conditions hold by
  // themselves.
  st.hold_every_tick = st.desync_hold || st.heal_sticky || st.settle || (f.media_end && s < f.lockstep_until) ? 1 : 0;
  return st;
}

}  // namespace vor_netplay

extern "C" {
int psx_netplay_rb_media_kf_busy(void) {
  const vor_netplay::RbFmv& f = vor_netplay::np_rb().fmv;
  // The open-episode test keeps flags left from a closed episode from reading as busy.
  return f.kf_episode && !f.kf_ready && vor_netplay::np_rb_episode_is_open() ? 1 : 0;
}
int psx_netplay_rb_fmv_media_active(void) {
  return vor_netplay::np_rb().bound && vor_netplay::np_rb_session() && vor_netplay::rb_fmv_media_active() ? 1 : 0;
}
}
