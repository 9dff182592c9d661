// The rollback controller's full-motion-video regime: while media plays and
// for a while after it no remote input is invented, snapshots are dense,
// episodes into the video are refused or healed with the host's media
// keyframe, and a divergence that outlives the video is held. Its state
// lives in the controller's record (RbController::fmv); every query first
// advances the regime to the session's sim tick.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vor_netplay {

struct RbFmv {
  int in_video;
  uint32_t media_lo, media_hi, media_end;
  uint32_t settle_until, lockstep_until;
  // Agreeing ticks after the video, each counted once; the next to count.
  uint32_t streak, streak_next;
  int released;
  int desync_hold;
  uint32_t desync_arm;
  // Post-video heal window and the fork it targets.
  uint32_t sticky_until, fork_tick, loop_fork, loop_count;
  int heal_requested, heal_kf;
  // Platform nondeterminism: held, healed by a keyframe stream.
  int platform;
  uint32_t keep_tick, kf_next, kf_count;
  uint32_t accepted_fork;
  // Media keyframes of the open episode.
  int kf_episode, kf_ready, kf_sending, kf_host_armed;
  uint32_t peer_match_through;
  // Once-per-tick lines: the tick they were last written at, plus one.
  uint32_t media_line, extend_line, sticky_line;
};

constexpr uint32_t kFmvSettle = 24, kFmvLockstepMin = 180, kFmvLockstepMax = 300, kFmvConfirm = 16;
constexpr uint32_t kFmvUnlockGrace = 64, kFmvUnmatchedGrace = 128, kFmvHoldTicks = 600, kFmvKfStream = 16;

// ---- Queries of the scheduler, the driver and the episode logic ------------------
int psx_netplay_rb_fmv_settle_active();
int psx_netplay_rb_fmv_desync_hold();
void psx_netplay_rb_clear_fmv_desync_hold(const char* reason);
int psx_netplay_rb_fmv_defer_rewind();
int psx_netplay_rb_fmv_episode_unsafe(uint32_t tick);
int psx_netplay_rb_post_fmv_heal_eligible();
int psx_netplay_rb_post_fmv_heal_sticky();
void psx_netplay_rb_request_post_fmv_heal_kf();
int psx_netplay_rb_platform_fork_accepted(uint32_t tick);
int psx_netplay_rb_fmv_unlock_grace_active();
// 1 when the local image of the episode's load tick matches the host's
// probe (length, FNV-1a checksum) and was sealed as the keyframe.
int psx_netplay_rb_media_kf_probe_match(uint32_t length, uint32_t checksum);
// Installs a received keyframe (null: seal the local image).
int psx_netplay_rb_media_kf_on_ready(const void* image, size_t length);

// ---- Internal forms (the episode logic) -------------------------------------------------
int rb_in_fmv_defer_rewind_window();
int rb_in_fmv_lockstep_window();
int rb_fmv_tick_unsafe_for_episode(uint32_t tick);
int rb_media_kf_enabled();
int rb_want_heal_kf(uint32_t mismatch, uint32_t load);
int rb_post_fmv_heal_eligible();
void rb_post_fmv_platform_nondet_enter(uint32_t tip, uint32_t fork, uint32_t live, const char* reason);
void rb_post_fmv_platform_accept(uint32_t through, uint32_t fork, const char* reason);
void rb_clear_fmv_desync_hold(const char* reason);
// Copies the ring's image of the tick into the pin (1), or 0.
int rb_media_kf_seal_local(uint32_t tick);
// The regime advanced to the current sim tick.
void rb_fmv_tick_settle();

// ---- Later parts (netplay_handover.cpp) -------------------------------------------------
// Commits the tip hold when video starts inside it.
void np_rb_finalize_tip_hold();
// Clears the driver's fork-recovery state (wire reconcile).
void psx_netplay_hc_fork_recovery_clear();

}  // namespace vor_netplay
