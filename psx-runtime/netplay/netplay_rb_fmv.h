// The rollback controller's full-motion-video regime: while media plays and
// for a while after it no remote input is invented, snapshots are dense,
// episodes into the video are refused or healed with the host's media
// keyframe, and a divergence that outlives the video is held. Its state
// lives in the controller's record (RbController::fmv); every query first
// advances the regime to the session's sim tick.
#pragma once

#include <cstddef>
#include <cstdint>

struct RNetSession;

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
  // The host's "no snap at load" line: the load tick it was written for,
  // plus one.
  uint32_t kf_nosnap_line;
  // The mismatch whose refusal as an accepted platform fork was written,
  // plus one.
  uint32_t fork_refused_line;
  // The mismatch whose media raise walk the load choice last logged.
  uint32_t raise_walk_line;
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
// Without media keyframes no episode loads at or forks at a tick of the
// media range (both the opening and the follower refuse).
bool rb_no_episode_into_media(uint32_t tick);
int rb_want_heal_kf(uint32_t mismatch, uint32_t load);
int rb_post_fmv_heal_eligible();
void rb_post_fmv_platform_nondet_enter(uint32_t tip, uint32_t fork, uint32_t live, const char* reason);
void rb_post_fmv_platform_accept(uint32_t through, uint32_t fork, const char* reason);
void rb_clear_fmv_desync_hold(const char* reason);
// Copies the ring's image of the tick into the pin (1), or 0.
int rb_media_kf_seal_local(uint32_t tick);
// The regime advanced to the current sim tick.
void rb_fmv_tick_settle();

// ---- Media keyframes on the wire and in episodes (netplay_rb_mediakf.cpp) ---------------
// The wire pump's first two steps: the host's keyframe drive of an open
// media-keyframe episode (probe, then transfer on a miss) and the platform
// keyframe stream that heals a held divergence every 16 ticks.
void np_rb_media_kf_host_drive();
void np_rb_platform_kf_stream();
// State transfers of kind 3 as the driver's barrier meets them: the guest's
// answer to the host's probe, and a finished transfer on either side (the
// guest installs the image, the host seals its own).
void np_rb_media_kf_answer_probe(RNetSession* session, uint32_t size, uint32_t checksum);
void np_rb_media_kf_transfer_done(RNetSession* session, int host, const uint8_t* data, uint32_t size);
// The opening's video steps. Each refusal logs its own line and answers 1.
int np_rb_begin_fork_accepted_refused(uint32_t mismatch);
// What lets an opening past a gate: in the video lockstep (with media
// keyframes on) a heal request or the platform hold; through the rewind
// cooldown only a heal request (the platform stream asks for one before it
// opens), so a storm's cooldown refuses every other opening while the
// platform hold it entered lasts.
enum class RbBeginGate : uint8_t { lockstep, cooldown };
bool np_rb_begin_heal_exempt(RbBeginGate gate);
int np_rb_begin_media_range_refused(uint32_t mismatch, uint32_t sim);
int np_rb_begin_unsafe_refused(uint32_t mismatch, uint32_t load);
// A requested heal turns the episode into an apply-only keyframe (target =
// load): 1 to go on, 0 when a heal loop storm refused it.
int np_rb_begin_heal(uint32_t mismatch, uint32_t load, uint32_t* target);
// No light tip for a heal keyframe or a span into video.
bool np_rb_light_tip_allowed(uint32_t load, uint32_t target);
// At the opening, after the wire state was cleared: whether the new
// episode is a media-keyframe one (its keyframe flags reset).
int np_rb_open_media_episode(uint32_t mismatch, uint32_t load);
// A follower's view of a begin: a media episode, one that may load past
// the frontier, the refusal without keyframes (1, with its reason), and the
// keyframe flags at its opening (media: np_rb_follow_is_media's answer).
bool np_rb_follow_is_media(uint8_t flags, uint32_t mismatch, uint32_t load);
bool np_rb_follow_media_past_frontier(uint8_t flags, uint32_t mismatch, uint32_t load);
int np_rb_follow_media_refusal(uint8_t flags, uint32_t mismatch, uint32_t load, char* reason, size_t size);
int np_rb_follow_open_media(bool media, uint8_t flags, uint32_t mismatch, uint32_t load, uint32_t target);
// The episode ended (commit or abort): no keyframe and no heal keyframe.
void rb_media_kf_episode_end();
// The load choice in a media heal: its walk starts at the tick before the
// mismatch (logged once per value), accepts only ticks the video's
// snapshots keep, and falls back to a tick the peer is known to hold. A
// snapshot from the media end through the video's dense tick is acceptable
// without a watermark.
uint32_t rb_media_heal_raise_walk(uint32_t mismatch, uint32_t base, uint32_t hc_interval_tick);
bool rb_media_heal_walk_accepts(uint32_t tick);
bool rb_media_dense_tick(uint32_t tick);
int rb_media_heal_fallback(uint32_t mismatch, uint32_t* out);

// ---- Later parts (netplay_handover.cpp) -------------------------------------------------
// Commits the tip hold when video starts inside it.
void np_rb_finalize_tip_hold();
// Clears the driver's fork-recovery state (wire reconcile).
void psx_netplay_hc_fork_recovery_clear();

}  // namespace vor_netplay
