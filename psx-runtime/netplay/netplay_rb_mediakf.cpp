// Media keyframes on the wire and in the episodes: the host's drive of an
// open media-keyframe episode (it probes the guest with its image of the
// load tick and sends the image on a miss), the platform keyframe stream
// that heals a divergence held after video, the kind-3 state transfers as
// the driver's barrier meets them, the wait of an episode load for its
// keyframe, and the video rules of an episode's opening.
//
// [SECTION] Host drive and platform stream
// [SECTION] Kind-3 state transfers
// [SECTION] Episode loads
// [SECTION] Opening
#include <cstdio>

#include "psx-runtime/netplay/netplay_rollback.h"
#include "psx-runtime/savestate/savestate.h"

namespace vor_netplay {

namespace {

RbController& C() { return np_rb(); }
RbFmv& F() { return np_rb().fmv; }
uint32_t umax(uint32_t a, uint32_t b) { return a > b ? a : b; }
bool has(uint32_t tick) { return C().snaps && rbe_snap_ring_has(C().snaps, tick); }
bool unsafe(uint32_t tick) { return rb_fmv_tick_unsafe_for_episode(tick) != 0; }

}  // namespace

// ---- [SECTION] Host drive and platform stream ------------------------------------

void np_rb_media_kf_host_drive() {
  // Each call moves the exchange on by at most a step or two, and the flags hold the position
  // between calls. With kf_host_armed clear a probe goes out, and with it set the reply is polled.
  // A hit makes the keyframe ready at once; a miss sets kf_sending, after which the drive only
  // waits.
  RbController& c = C();
  RbFmv& f = F();
  RNetSession* s = np_rb_session();
  const PsxNetplaySessionOps& r = np_rnet();
  if (np_rb_local_slot() != 0 || !s || !c.rb || !np_rb_episode_is_open() || !f.kf_episode || f.kf_ready) return;
  // Another transfer or probe of the session goes first; this keyframe's
  // own probe and transfer do not block it.
  if (!f.kf_host_armed && !f.kf_sending && r.state_busy && r.state_busy(s)) return;
  const uint32_t load = rnet_rb_get_load_tick(c.rb);
  size_t size = 0;
  const void* blob = c.snaps ? rbe_snap_ring_peek(c.snaps, load, &size) : nullptr;
  // A missing snapshot does not end the episode. The drive returns with its flags untouched and
  // looks again on the next call.
  if (!blob || !size) {
    if (once_per(f.kf_nosnap_line, load + 1)) std::printf("tarvel: rb MEDIA-KF host — no snap at load=%u\n", load);
    return;
  }
  uint32_t bios = 0, entry = 0;
  // A zero in either value counts as unset, even when the call itself succeeds. The image could
  // not be checked against this side's identity, so the episode is aborted rather than retried.
  if (!np_rb_integrity(&bios, &entry) || !bios || !entry) {
    std::printf("tarvel: rb MEDIA-KF host — integrity unset (bios=%08x entry=%08x)\n", bios, entry);
    np_rb_abort_episode("MEDIA-KF integrity unset");
    return;
  }
  char reason[256] = "";
  if (!boot_state_check_buffer(static_cast<const uint8_t*>(blob), size, bios, entry, reason, sizeof reason)) {
    std::printf("tarvel: rb MEDIA-KF host — snap reject load=%u — %s\n", load, reason[0] ? reason : "unknown");
    np_rb_abort_episode("MEDIA-KF snap integrity reject");
    return;
  }
  if (!f.kf_host_armed) {
    const uint32_t crc = rnet_checksum(blob, size);
    // A refused probe leaves kf_host_armed clear, so the next call sends it again. The flag is set
    // only once the session has taken the probe.
    if (!r.state_probe || r.state_probe(s, kBlobMediaKeyframe, 0, (uint32_t)size, crc) != 0) return;
    f.kf_host_armed = 1;
    std::printf("tarvel: rb MEDIA-KF probe load=%u bytes=%zu crc=%08x\n", load, size, crc);
  }
  uint32_t have = 0;
  // No reply yet means return and poll again. During a transfer the reply is no longer read.
  if (f.kf_sending || !r.state_probe_take_reply || !r.state_probe_take_reply(s, &have)) return;
  if (!have) {
    // If the transfer cannot start, the probe is closed and kf_host_armed cleared, so the next
    // call starts over with a fresh probe instead of polling for a reply already consumed.
    if (!r.state_begin || r.state_begin(s, kBlobMediaKeyframe, 0, blob, (uint32_t)size) != 0) {
      std::printf("tarvel: rb MEDIA-KF begin FAILED load=%u\n", load);
      if (r.state_probe_finish) r.state_probe_finish(s);
      f.kf_host_armed = 0;
      return;
    }
    f.kf_sending = 1;
    std::printf("tarvel: rb MEDIA-KF transfer start load=%u bytes=%zu\n", load, size);
    rb_media_kf_seal_local(load);
    return;
  }
  if (r.state_probe_finish) r.state_probe_finish(s);
  // The guest holds the same bytes: the host's own image is the keyframe.
  psx_netplay_rb_media_kf_on_ready(nullptr, 0);
  // Readiness is read back rather than assumed. Only then does the watermark rise to the load
  // tick, and umax keeps it from moving down. rb_media_heal_fallback later treats snapshots at or
  // below it as listed.
  if (f.kf_ready) {
    f.peer_match_through = umax(f.peer_match_through, load);
    std::printf("tarvel: rb MEDIA-KF hash match load=%u — local pin sealed\n", load);
  }
}

// Runs on slot 0 between episodes, at most once per kFmvKfStream ticks, and opens a rewind at the
// tick where the sides differ. A kf_next of zero means no wait is pending.
void np_rb_platform_kf_stream() {
  RbFmv& f = F();
  RNetSession* s = np_rb_session();
  if (!s || !rb_media_kf_enabled() || !(f.platform || psx_netplay_rb_fmv_desync_hold())) return;
  if (np_rb_episode_is_open() || np_rb_local_slot() != 0) return;
  if (np_rnet().state_busy && np_rnet().state_busy(s)) return;
  const uint32_t sim = np_rb_sim_tick();
  if (f.kf_next && sim < f.kf_next) return;
  uint32_t fork = sim ? sim : 1;
  // With a hash check, its reported mismatch replaces the default fork, and finding none just
  // postpones the next look. Without one, the fork stays at the current tick, or 1 at tick 0.
  if (RbeHashCheck* h = np_rb_hash_check()) {
    uint32_t local = 0, peer = 0;
    if (!rbe_hc_peek_mismatch(h, &fork, &local, &peer)) {
      f.kf_next = sim + kFmvKfStream;
      return;
    }
  }
  if (f.accepted_fork && fork == f.accepted_fork) {
    f.kf_next = sim + kFmvKfStream;
    return;
  }
  uint32_t mismatch = fork;
  // The fork is stale when it was already healed or sits directly above the kept tick. With
  // keep_tick 500, fork 501 and sim 530, the rewind is begun at 530 instead of 501.
  if ((f.fork_tick && fork == f.fork_tick) || (f.keep_tick && fork == f.keep_tick + 1)) {
    // A stale tip + 1: the stream rides the host's tip instead.
    if (fork < sim) {
      std::printf("tarvel: rb \xC2\xA7" "115 KF stream ride host tip fork=%u\xE2\x86\x92%u sim=%u (stale tip+1)\n", fork,
                  sim, sim);
      mismatch = sim;
    }
    // The count rises before the test, so six passes in a row on a stale fork go through and the
    // seventh accepts the divergence instead. A fork that is not stale sets the count back to
    // zero.
    if (++f.kf_count > 6) {
      std::printf("tarvel: rb \xC2\xA7" "115 KF stream CAP fork=%u count=%u sim=%u \xE2\x80\x94 accept platform tip+1\n",
                  fork, f.kf_count, sim);
      rb_post_fmv_platform_accept(umax(sim ? sim - 1 : 0, f.keep_tick), fork, "KF stream limit at stale tip+1");
      return;
    }
  } else {
    f.kf_count = 0;
  }
  psx_netplay_rb_request_post_fmv_heal_kf();
  // np_rb_begin_heal gives up after repeated heals of one fork. Zeroing its counter here keeps the
  // stream from tripping that limit; the stream is bounded by kf_count instead.
  f.loop_count = 0;
  // Set before the begin, so a refused rewind also waits out the interval instead of being tried
  // on every call.
  f.kf_next = sim + kFmvKfStream;
  std::printf("tarvel: rb \xC2\xA7" "114 KF stream begin fork=%u stream_mm=%u sim=%u (platform nondet; stream=%u)\n",
              fork, mismatch, sim, f.kf_count);
  psx_netplay_rb_begin_rewind(mismatch, np_rb_peer_slot());
}

// ---- [SECTION] Kind-3 state transfers ------------------------------------------------

void np_rb_media_kf_answer_probe(RNetSession* session, uint32_t size, uint32_t checksum) {
  const PsxNetplaySessionOps& r = np_rnet();
  if (!session || !r.state_probe_reply) return;
  r.state_probe_reply(session, psx_netplay_rb_media_kf_probe_match(size, checksum));
}

// The host passes no bytes because its own image is the keyframe, while the guest passes what it
// received. The keyframe is handed over before state_finish closes the transfer.
void np_rb_media_kf_transfer_done(RNetSession* session, int host, const uint8_t* data, uint32_t size) {
  if (host)
    psx_netplay_rb_media_kf_on_ready(nullptr, 0);
  else
    psx_netplay_rb_media_kf_on_ready(data, size);
  if (session && np_rnet().state_finish) np_rnet().state_finish(session, 0);
}

// ---- [SECTION] Episode loads ---------------------------------------------------------

// A media-keyframe episode loads only once its keyframe is installed.
int np_rb_episode_load_intercept(uint32_t tick) {
  (void)tick;
  const RbController& c = C();
  // 1 holds the load back. A live realign is exempt, even while a keyframe is still pending.
  return !c.live_realign && c.fmv.kf_episode && !c.fmv.kf_ready ? 1 : 0;
}

// An episode load that lands in playing video: the regime enters video and
// its range takes in the load tick; only a keyframe episode (or tick 0)
// may go on from there.
int np_rb_episode_load_into_media(uint32_t tick) {
  RbFmv& f = F();
  if (!f.in_video) {
    f.in_video = 1;
    std::printf("tarvel: rb FMV rewind-defer ON (depth24/mdec; media_kf=%d)\n", f.kf_episode);
  }
  // Zero means the low bound is unset. A range of 300..420 met by a load at 280 becomes 280..420.
  if (!f.media_lo || f.media_lo > tick) f.media_lo = tick;
  f.media_hi = umax(f.media_hi, tick);
  // 0 lets the load go on; 1 tells the caller that the episode was aborted here.
  if (!tick || f.kf_episode) return 0;
  char reason[64];
  std::snprintf(reason, sizeof reason, "episode load into FMV media (load=%u)", tick);
  np_rb_abort_episode_realign(RbAbortKind::media, tick, reason);
  return 1;
}

// ---- [SECTION] Opening ----------------------------------------------------------------

int np_rb_begin_fork_accepted_refused(uint32_t m) {
  RbFmv& f = F();
  if (!psx_netplay_rb_platform_fork_accepted(m)) return 0;
  if (once_per(f.fork_refused_line, m + 1))
    std::printf("tarvel: rb begin REFUSED mismatch=%u \xE2\x80\x94 \xC2\xA7" "115 platform fork already accepted\n", m);
  // The request is dropped with the refusal. Left set, it would keep exempting later begins in
  // np_rb_begin_heal_exempt.
  f.heal_requested = 0;
  return 1;
}

// The cooldown gives way only to a requested heal. Other gates also give way in the platform
// state, but only with keyframes enabled.
bool np_rb_begin_heal_exempt(RbBeginGate gate) {
  const RbFmv& f = F();
  if (gate == RbBeginGate::cooldown) return f.heal_requested != 0;
  return rb_media_kf_enabled() && (f.heal_requested || f.platform);
}

bool rb_no_episode_into_media(uint32_t tick) { return !rb_media_kf_enabled() && unsafe(tick); }

int np_rb_begin_media_range_refused(uint32_t m, uint32_t sim) {
  if (!rb_no_episode_into_media(m)) return 0;
  RbEpisode& e = C().ep;
  if (once_per(e.media_logged_sim, sim))
    std::printf(
        "tarvel: rb begin REFUSED mismatch=%u \xE2\x80\x94 FMV media-range (lo=%u hi=%u settle_until=%u; no episode "
        "into media)\n",
        m, F().media_lo, F().media_hi, F().settle_until);
  return 1;
}

// After np_rb_begin_media_range_refused: without keyframes only the load
// is left to check.
int np_rb_begin_unsafe_refused(uint32_t m, uint32_t l) {
  if (rb_no_episode_into_media(l)) {
    std::printf("tarvel: rb begin REFUSED mismatch=%u load=%u \xE2\x80\x94 FMV media-range load (lo=%u hi=%u "
                "settle_until=%u)\n",
                m, l, F().media_lo, F().media_hi, F().settle_until);
    return 1;
  }
  // With keyframes enabled, video at either tick is acceptable as long as the ring holds the load
  // tick, since the host drive takes the keyframe image from there.
  if (!rb_media_kf_enabled() || (!unsafe(l) && !unsafe(m)) || has(l)) return 0;
  std::printf("tarvel: rb begin REFUSED mismatch=%u load=%u \xE2\x80\x94 MEDIA-KF needs snap at load\n", m, l);
  return 1;
}

// Returns 0 to refuse the begin and 1 to go on. A begin that is not an eligible heal passes with
// the target unchanged; a heal has its target pulled down to the load, so nothing is replayed
// beyond it.
int np_rb_begin_heal(uint32_t m, uint32_t l, uint32_t* t) {
  RbFmv& f = F();
  if (!f.heal_requested || !rb_post_fmv_heal_eligible()) return 1;
  if (f.loop_fork == m) {
    f.loop_count++;
  } else {
    f.loop_fork = m;
    f.loop_count = 1;
  }
  // Heals of the same fork are counted before the test: three pass, and the fourth in a row enters
  // the platform state and arms the cooldown. A different fork restarts the count at 1.
  if (f.loop_count > 3) {
    const uint32_t sim = np_rb_sim_tick();
    std::printf(
        "tarvel: rb DESYNC \xE2\x80\x94 post-FMV heal loop storm fork=%u (%u\xC3\x97) \xE2\x80\x94 tip+1 platform nondet; "
        "\xC2\xA7" "114 keep-live KF stream, cooldown %u ticks\n",
        m, f.loop_count, kFmvHoldTicks);
    f.heal_requested = f.heal_kf = 0;
    rb_post_fmv_platform_nondet_enter(m ? m - 1 : 0, m, sim, "heal loop storm");
    np_rb_arm_rewind_cooldown(sim, kFmvHoldTicks, "DESYNC post-FMV heal loop storm");
    return 0;
  }
  if (*t == l)
    std::printf("tarvel: rb begin post-FMV heal KF apply-only load=%u mismatch=%u loop=%u\n", l, m, f.loop_count);
  else
    std::printf("tarvel: rb begin post-FMV heal KF CAP target %u\xE2\x86\x92%u (apply-only; mismatch=%u load=%u loop=%u)\n",
                *t, l, m, l, f.loop_count);
  f.heal_kf = 1;
  // Remembered so that np_rb_platform_kf_stream can recognise this fork as stale if it is reported
  // again.
  f.fork_tick = m;
  f.heal_requested = 0;
  C().ep.peer_ahead_light = 0;
  *t = l;
  return 1;
}

bool np_rb_light_tip_allowed(uint32_t l, uint32_t t) { return !F().heal_kf && !unsafe(l) && !unsafe(t); }

int np_rb_open_media_episode(uint32_t m, uint32_t l) {
  RbFmv& f = F();
  // heal_kf is set by np_rb_begin_heal, so that call has to come first for its verdict to count
  // here.
  const bool kf = f.heal_kf || (rb_post_fmv_heal_eligible() && !unsafe(l) && !unsafe(m)) || rb_want_heal_kf(m, l);
  f.kf_episode = kf ? 1 : 0;
  // Progress left from an earlier episode would make the host drive skip its probe or take the
  // keyframe as ready.
  f.kf_ready = f.kf_sending = f.kf_host_armed = 0;
  return f.kf_episode;
}

bool np_rb_follow_is_media(uint8_t flags, uint32_t m, uint32_t l) {
  return (flags & kRbBeginMediaKf) || rb_want_heal_kf(m, l);
}

// Wider than np_rb_follow_is_media: with keyframes enabled, one unsafe tick at either end is
// enough.
bool np_rb_follow_media_past_frontier(uint8_t flags, uint32_t m, uint32_t l) {
  return (flags & kRbBeginMediaKf) || (rb_media_kf_enabled() && (unsafe(l) || unsafe(m)));
}

// reason is written only when 1 is returned.
int np_rb_follow_media_refusal(uint8_t flags, uint32_t m, uint32_t l, char* reason, size_t size) {
  if (rb_media_kf_enabled()) return 0;
  if (flags & kRbBeginMediaKf) {
    std::snprintf(reason, size, "MEDIA-KF disabled but peer requested media episode");
    return 1;
  }
  if (!rb_no_episode_into_media(l) && !rb_no_episode_into_media(m)) return 0;
  std::snprintf(reason, size, "FMV media-range (lo=%u hi=%u settle_until=%u)", F().media_lo, F().media_hi,
                F().settle_until);
  return 1;
}

int np_rb_follow_open_media(bool media, uint8_t flags, uint32_t m, uint32_t l, uint32_t t) {
  RbFmv& f = F();
  rb_media_kf_episode_end();
  if (!media || !rb_media_kf_enabled()) return 0;
  f.kf_episode = 1;
  // A short span marks the peer's episode as a heal. With load 600 and mismatch 610, targets 600
  // to 604 qualify; 605 stays an ordinary keyframe episode.
  if ((flags & kRbBeginMediaKf) && l <= t && t <= l + 4 && l < m && rb_post_fmv_heal_eligible()) {
    f.heal_kf = 1;
    f.fork_tick = m;
  }
  return 1;
}

uint32_t rb_media_heal_raise_walk(uint32_t m, uint32_t base, uint32_t hc_iv) {
  RbFmv& f = F();
  const RbAgreed& a = C().agreed;
  if (once_per(f.raise_walk_line, m))
    std::printf("tarvel: rb choose_load MEDIA-KF raise walk %u\xE2\x86\x92%u (mismatch=%u agreed=%u hc_iv=%u)\n", base,
                m - 1, m, a.valid ? a.through : 0, hc_iv);
  // m must be at least 1, or the subtraction wraps. base is only logged.
  return m - 1;
}

// Ticks off the interval pass only inside the dense stretch. With interval 8, media_lo 90 and
// dense_through 100, tick 93 passes, 89 and 101 fail, and 104 passes as a multiple of 8.
bool rb_media_heal_walk_accepts(uint32_t n) {
  const RbController& c = C();
  if (c.fmv_interval < 2 || n % c.fmv_interval == 0) return true;
  return n <= c.fmv_dense_through && (!c.fmv.media_lo || n >= c.fmv.media_lo);
}

bool rb_media_dense_tick(uint32_t n) {
  const RbController& c = C();
  return c.fmv.media_end && n >= c.fmv.media_end && n <= c.fmv_dense_through;
}

// Walks down the interval's multiples below m and takes the newest snapshot that is listed, or
// failing that the newest one held. *out is written only when 1 is returned.
int rb_media_heal_fallback(uint32_t m, uint32_t* out) {
  const RbController& c = C();
  if (!m || !c.snaps || !rbe_snap_ring_count(c.snaps)) return 0;
  const uint32_t iv = c.fmv_interval ? c.fmv_interval : 1, lo = rbe_snap_ring_oldest_tick(c.snaps);
  auto listed = [&](uint32_t n) {
    // Searches from the newest entry back. Adding kRbMediaRing before subtracting keeps the
    // unsigned index from wrapping when media_head is small.
    for (uint32_t k = 0; k < c.media_count; k++)
      if (c.media[(c.media_head + kRbMediaRing - 1 - k) % kRbMediaRing].tick == n) return true;
    return n <= c.fmv.peer_match_through;
  };
  bool found = false;
  uint32_t first = 0;
  // Starts at the highest multiple not above m - 1: with m 130 and interval 8, that is 128, then
  // 120 and so on.
  for (uint32_t n = (m - 1) - (m - 1) % iv; n >= lo; n -= iv) {
    if (has(n)) {
      if (listed(n)) return *out = n, 1;
      if (!found) first = n;
      found = true;
    }
    // Another step would wrap below zero to a huge tick, which still satisfies n >= lo, and the
    // loop would run on.
    if (n < iv) break;
  }
  if (found) *out = first;
  return found ? 1 : 0;
}

// Clears only the flags of one episode. The fork, loop counters and media range stay, because
// later begins compare against them.
void rb_media_kf_episode_end() {
  RbFmv& f = F();
  f.kf_episode = f.kf_ready = f.kf_sending = f.kf_host_armed = 0;
  f.heal_kf = 0;
}

}  // namespace vor_netplay
