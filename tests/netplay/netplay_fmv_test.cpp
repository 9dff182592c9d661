// The rollback controller's video regime on a scripted session whose
// machine plays video when the test says so: the settle, lockstep and
// release timeline with agreeing and with never-agreeing digests, the desync
// hold's expiry, unsafe episode ticks without media keyframes; and the guest
// side of media keyframes over real state images (probe, transfer,
// integrity refusals).
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "netplay_test_support.h"
#include "psx-runtime/netplay/netplay_rollback.h"
#include "psx-runtime/savestate/savestate.h"

// Drives the rollback controller's video handling tick by tick with a fake session and checks its
// state and log text. The tests write the current tick and the video flag into the global s_run;
// the stub session operations and the machine port's media query read them back. Rig binds a
// controller to that session and the fixture installs the stubs before a Rig is built, so a Rig
// must end before TearDown removes them. The timeline tests replay ticks through run_video and
// then probe single ticks, while the keyframe tests use KfRig, which adds a saved state image and
// an open episode.
extern "C" void psx_savestate_wire_runtime(void);

using namespace np_test;
using namespace vor_netplay;

namespace {

// ---- The session and the machine -------------------------------------------------------
struct Scripted {
  // Tests write this directly, so time can jump forward or back between two calls; no code here
  // advances it by itself.
  uint32_t sim = 0;
  int media = 0;
  int32_t lead = 0;
};
Scripted s_run;
// A non-null handle made from the script's address. The stubs ignore the pointer they are given
// and read s_run by name, so it is never used here as a real session.
RNetSession* const kSession = reinterpret_cast<RNetSession*>(&s_run);

uint32_t ss_sim(const RNetSession*) { return s_run.sim; }
int ss_send(RNetSession*, uint32_t, uint32_t) { return 0; }
int ss_take(RNetSession*, uint32_t*, uint32_t*) { return 0; }
int ss_zero(RNetSession*) { return 0; }
int ss_not_running(const RNetSession*) { return 0; }
void ss_destroy(RNetSession*) {}
// Reports success, unlike the frame commit stubs, which return 0. Digests therefore do not arrive
// through the session; the tests put them straight into the hash check.
int ss_send_sync(RNetSession*, uint32_t, uint32_t, uint32_t, uint32_t, uint8_t, uint8_t, uint8_t) { return 1; }
void ss_stats(const RNetSession*, RNetSessionStats* st) {
  *st = RNetSessionStats{};
  st->sim_tick = s_run.sim;
  st->remote_lead = s_run.lead;
}

PsxNetplaySessionOps scripted_ops() {
  // Value initialisation leaves the operations not set below as null pointers.
  PsxNetplaySessionOps ops{};
  ops.destroy = ss_destroy;
  ops.send_bye = ss_zero;
  ops.sim_tick = ss_sim;
  ops.is_running = ss_not_running;
  ops.get_stats = ss_stats;
  ops.send_rb_frame_commit = ss_send;
  ops.take_rb_frame_commit = ss_take;
  ops.send_rb_sync = ss_send_sync;
  return ops;
}

// The emulated machine, but with video on screen when the script says.
int scripted_media(void*) { return s_run.media; }

// Owns what the controller is bound to. The binding and the port hold addresses of these members,
// so a Rig must stay where it was built and must not be copied.
struct Rig {
  RbMachinePort port{};
  RbController controller{};
  RNetSession* session = kSession;
  CPUState cpu{};
  CPUState* cpu_ref = &cpu;
  RbeInputHistory history{};
  RbeHashCheck hc{};
  uint32_t bios = 0x5151, entry = 0x80010000;
  // Slot 1 is the guest side. The binding carries the address of this field, so a test can become
  // the host by writing slot = 0 without binding again.
  int32_t players = 2, slot = 1, delay = 5;

  Rig() {
    cpu.pc = 0x80012340;  // a resume point the image check accepts
    // Takes the real machine's port and replaces just the media query, so image saving and loading
    // still work on real state while video follows the script.
    port = *np_rb_real_machine();
    port.media_active = scripted_media;
    controller.port = &port;
    np_rb_use(&controller);
    rbe_ih_reset(&history, 2);
    rbe_hc_reset(&hc);
    const PsxNetplayRbBinding b{&session, &cpu_ref, &history, &hc, &bios, &entry, &players, &slot, &delay, nullptr,
                                nullptr};
    psx_netplay_rb_bind(&b);
    // Starting comes last because it needs the controller selected and the session, history and
    // hash check bound. Its output is captured so that it stays out of the test log.
    captured([] { psx_netplay_rb_start(); });
  }
  // Shutdown runs while the binding and the controller are still in place; then both are detached,
  // before the members they point to go away.
  ~Rig() {
    psx_netplay_rb_shutdown();
    psx_netplay_rb_bind(nullptr);
    np_rb_use(nullptr);
  }
  RbFmv& fmv() { return controller.fmv; }
};

class NetplayFmv : public NetplayTest {
 protected:
  void SetUp() override {
    NetplayTest::SetUp();
    psx_savestate_wire_runtime();  // the state images' device sections
    // Clears the tick and video flag left by the previous test, since s_run is shared by the whole
    // program.
    s_run = Scripted{};
    ops_ = scripted_ops();
    psx_netplay_set_session_ops(&ops_);
  }
  // A Rig is local to the test body and is already destroyed here, so its shutdown still ran with
  // the scripted operations installed.
  void TearDown() override {
    NetplayTest::TearDown();
    psx_netplay_set_session_ops(nullptr);
  }
  PsxNetplaySessionOps ops_{};
};

// ---- The timeline ----------------------------------------------------------------------
// Video on ticks [1000, 1500); each tick's digests noted as they would be
// from the frame commits (the peer's equal to ours when agree), the regime
// consulted three times per tick as the admission and the gates do.
struct Timeline {
  // Holds the last answer for each tick, indexed by the tick itself; entries below 990 stay 0
  // because the run starts there.
  std::vector<uint8_t> no_invent;  // by tick
  // First tick at which the released flag was seen; 0 means the lockstep was not released during
  // the run.
  uint32_t release_tick = 0;
  std::string out;
};

Timeline run_video(Rig& r, bool agree, uint32_t through) {
  Timeline t;
  t.no_invent.assign(through + 1, 0);
  t.out = captured([&] {
    for (uint32_t s = 990; s <= through; s++) {
      s_run.sim = s;
      s_run.media = s >= 1000 && s < 1500;
      if (s > 0) {
        // At tick s the digest of the tick just finished, s - 1, is noted. For s = 1000, tick 999
        // gets 0x13E8 from us and either 0x13E8 or 0x23E8 from the peer.
        rbe_hc_note_local(&r.hc, s - 1, 0x1000 + s);
        rbe_hc_note_peer(&r.hc, s - 1, agree ? 0x1000 + s : 0x2000 + s);
      }
      int n = 0;
      // Asking repeatedly within one tick must not change the timeline, so the expected release
      // ticks hold despite three calls. The last answer is the one kept.
      for (int k = 0; k < 3; k++) n = psx_netplay_rb_lockstep_no_invent();
      t.no_invent[s] = (uint8_t)n;
      if (!t.release_tick && r.fmv().released) t.release_tick = s;
    }
  });
  return t;
}

TEST_F(NetplayFmv, agreeing_cores_release_the_lockstep_after_its_minimum_with_the_unlock_grace) {
  Rig r;
  const Timeline t = run_video(r, true, 1800);
  EXPECT_NE(t.out.find("tarvel: rb FMV rewind-defer ON (depth24/mdec; no invent)"), std::string::npos);
  EXPECT_NE(t.out.find("tarvel: rb FMV settle until sim=1524 invent_hold=1680 dense_lockstep min=1680 max=1800 "
                       "confirm=16"),
            std::string::npos)
      << t.out;
  EXPECT_EQ(r.fmv().media_lo, 1000u);
  // The bound is exclusive: the last tick with video is 1499, and 1500 is the first without. The
  // settle ends 24 ticks later at 1524, the lockstep minimum is 180 ticks later at 1680 and the
  // maximum 300 ticks later at 1800.
  EXPECT_EQ(r.fmv().media_hi, 1500u);
  EXPECT_EQ(r.fmv().media_end, 1500u);
  EXPECT_EQ(t.release_tick, 1680u);
  // The release at 1680 does not end the lockstep at once; a grace of 64 ticks follows, so 1743
  // still forbids inventing and 1744 is the first tick that allows it.
  EXPECT_EQ(r.fmv().lockstep_until, 1744u);
  EXPECT_EQ(r.fmv().desync_hold, 0);
  EXPECT_NE(t.out.find("tarvel: rb FMV lockstep RELEASE sim=1680 streak="), std::string::npos);
  EXPECT_NE(t.out.find("; cores matched; invent off through unlock_grace"), std::string::npos);
  EXPECT_EQ(t.out.find("DESYNC"), std::string::npos);
  for (uint32_t s : {999u, 1000u, 1499u, 1500u, 1679u, 1743u}) EXPECT_EQ(t.no_invent[s], s >= 1000 ? 1 : 0) << s;
  EXPECT_EQ(t.no_invent[1744], 0);
  // The release leaves one promote sweep pending. Taking it consumes it, so the second call must
  // return 0.
  EXPECT_EQ(psx_netplay_rb_take_promote_sweep(), 1);
  EXPECT_EQ(psx_netplay_rb_take_promote_sweep(), 0);
}

TEST_F(NetplayFmv, cores_that_never_agree_release_at_the_maximum_with_a_desync_hold_that_expires_600_ticks_later) {
  Rig r;
  Timeline t = run_video(r, false, 1800);
  EXPECT_EQ(t.release_tick, 1800u);
  // The unmatched release gets a longer grace than the matched one: at least 128 ticks past 1800.
  EXPECT_GE(r.fmv().lockstep_until, 1928u);
  EXPECT_EQ(r.fmv().desync_hold, 1);
  EXPECT_NE(t.out.find("tarvel: rb DESYNC \xE2\x80\x94 FMV lockstep MAX unmatched sim=1800 streak=0 cap=1800"),
            std::string::npos)
      << t.out;
  EXPECT_NE(t.out.find("tarvel: rb rewind cooldown until sim=2400 (FMV lockstep MAX unmatched (cores never confirmed))"),
            std::string::npos);
  EXPECT_NE(t.out.find("; MAX unmatched; DESYNC hold"), std::string::npos);
  // With a streak of 0 at the minimum, the lockstep is extended one tick at a time, here from 1680
  // to 1681, until agreement or the maximum ends it.
  EXPECT_NE(t.out.find("tarvel: rb FMV lockstep EXTEND until=1681 sim=1680 streak=0"), std::string::npos);
  // The hold keeps inventing off and the cooldown on until its expiry.
  s_run.sim = 2399;
  EXPECT_EQ(psx_netplay_rb_fmv_desync_hold(), 1);
  EXPECT_TRUE(psx_netplay_rb_rewind_suppressed());
  EXPECT_EQ(psx_netplay_rb_lockstep_no_invent(), 1);
  s_run.sim = 2400;
  // Expiry is noticed inside this call: at 1800 + 600 = 2400 it drops the hold, logs the reason
  // and already answers 0. The queries after it then see both hold and cooldown gone.
  const std::string out = captured([] { EXPECT_EQ(psx_netplay_rb_lockstep_no_invent(), 0); });
  EXPECT_NE(out.find("tarvel: rb FMV DESYNC invent-hold cleared (invent-hold expired (no rematch))"), std::string::npos)
      << out;
  EXPECT_NE(out.find("tarvel: rb rewind cooldown cleared (invent-hold expired (no rematch))"), std::string::npos);
  EXPECT_EQ(psx_netplay_rb_fmv_desync_hold(), 0);
  EXPECT_FALSE(psx_netplay_rb_rewind_suppressed());
}

TEST_F(NetplayFmv, a_save_sync_releases_the_hold_and_a_platform_fork_keeps_it_past_expiry) {
  Rig r;
  run_video(r, false, 1800);
  ASSERT_EQ(r.fmv().desync_hold, 1);
  // A completed save ends the hold at once, at tick 1800, long before its expiry at 2400.
  std::string out = captured([] { np_rb_release_video_hold("netplay save complete"); });
  EXPECT_NE(out.find("tarvel: rb FMV DESYNC invent-hold cleared (netplay save complete)"), std::string::npos);
  EXPECT_EQ(np_rb_video_hold(), 0);

  s_run.sim = 1900;
  // The arguments are the tip 1890, the fork 1880 and the live tick 1900. The sticky window ends
  // 300 ticks after the tip, at 2190, and the first stream keyframe is due 16 ticks after the live
  // tick, at 1916.
  out = captured([] { rb_post_fmv_platform_nondet_enter(1890, 1880, 1900, "post-diverge"); });
  EXPECT_NE(out.find("tarvel: rb post-FMV heal sticky until sim=2190 (fork=1880 tip=1890"), std::string::npos) << out;
  EXPECT_NE(out.find("keep-live pin=1890 fork=1880 live=1900"), std::string::npos);
  EXPECT_EQ(r.fmv().kf_next, 1916u);
  s_run.sim = 2600;  // past arm + 600, but the platform state does not expire
  EXPECT_EQ(psx_netplay_rb_fmv_desync_hold(), 1);
  // Accepting is what ends a platform hold. The null reason makes the log fall back to its own
  // text, the one in parentheses below.
  out = captured([] { rb_post_fmv_platform_accept(2590, 1880, nullptr); });
  // The literal is split after \xA7 because a hex escape takes in all hex digits that follow it,
  // so the 114 would otherwise become part of the character.
  EXPECT_NE(out.find("tarvel: rb \xC2\xA7" "114 platform nondet cleared (\xC2\xA7" "115 platform accept)"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("platform fork accepted through=2590 fork=1880"), std::string::npos);
  EXPECT_EQ(psx_netplay_rb_fmv_desync_hold(), 0);
  EXPECT_EQ(psx_netplay_rb_platform_fork_accepted(1880), 1);
  // Acceptance is recorded for the fork tick, 1880; the tick it was accepted through does not
  // itself count as an accepted fork.
  EXPECT_EQ(psx_netplay_rb_platform_fork_accepted(2590), 0);
}

TEST_F(NetplayFmv, without_media_keyframes_every_tick_from_media_low_to_the_settle_bound_is_unsafe) {
  struct Row {
    const char* kf;
    // In this table an unset variable behaves like "1": media keyframes are on unless the value is
    // "0".
    int unsafe_inside, defer_in_video;
  } rows[] = {{"0", 1, 1}, {nullptr, 0, 0}, {"1", 0, 0}};
  for (const Row& row : rows) {
    // The variable is set before the Rig is built, and the map is emptied first so that the unset
    // row does not inherit "0" from the row before it.
    env().clear();
    if (row.kf) env()["PSX_NET_FMV_MEDIA_KF"] = row.kf;
    Rig r;
    s_run.sim = 1200;
    s_run.media = 1;
    // Checked with video playing at tick 1200; run_video then takes the clock back to 990 and
    // plays the episode from its start.
    captured([&] { EXPECT_EQ(psx_netplay_rb_fmv_defer_rewind(), row.defer_in_video) << row.kf; });
    run_video(r, true, 1510);
    s_run.sim = 1510;
    // Both ends are included: 1000 is the first video tick and 1524 the settle bound, 1500 + 24.
    // The ticks just outside, 999 and 1525, must be safe in each row.
    for (uint32_t t : {1000u, 1300u, 1524u})
      EXPECT_EQ(psx_netplay_rb_fmv_episode_unsafe(t), row.unsafe_inside) << (row.kf ? row.kf : "unset") << " " << t;
    for (uint32_t t : {999u, 1525u}) EXPECT_EQ(psx_netplay_rb_fmv_episode_unsafe(t), 0) << t;
    EXPECT_EQ(rb_want_heal_kf(1300, 1200), row.kf && row.kf[0] == '0' ? 0 : 1);
  }
}

// A guest reset forgets the video regime, its heals and holds, the accepted
// platform fork and the keyframe flags.
TEST_F(NetplayFmv, a_cold_reset_clears_the_video_regime_and_its_heal_state) {
  Rig r;
  run_video(r, false, 1800);
  captured([] { rb_post_fmv_platform_nondet_enter(1890, 1880, 1900, "test"); });
  // These fields are written by hand because the run above does not set them; without nonzero
  // values the checks after the reset would prove nothing.
  r.fmv().accepted_fork = 1700;
  r.fmv().kf_episode = r.fmv().heal_kf = 1;
  ASSERT_EQ(r.fmv().desync_hold, 1);
  psx_netplay_rb_cold_reset();
  EXPECT_EQ(r.fmv().media_end, 0u);
  EXPECT_EQ(r.fmv().lockstep_until, 0u);
  EXPECT_EQ(r.fmv().desync_hold, 0);
  EXPECT_EQ(r.fmv().platform, 0);
  EXPECT_EQ(r.fmv().sticky_until, 0u);
  EXPECT_EQ(psx_netplay_rb_platform_fork_accepted(1700), 0);
  EXPECT_EQ(r.fmv().kf_episode, 0);
  EXPECT_EQ(psx_netplay_rb_lockstep_no_invent(), 0);
}

// ---- The platform keyframe stream -------------------------------------------------------
// A divergence held as platform nondeterminism is healed from the host every
// 16 ticks; a fork that keeps coming back at the heal's own tick rides the
// host's tip, and the seventh such heal accepts the fork instead.
TEST_F(NetplayFmv, the_platform_keyframe_stream_heals_every_16_ticks_and_accepts_a_stale_fork_at_the_seventh) {
  Rig r;
  s_run.sim = 1000;
  // Primes the check so that comparison starts at 990, where the two digests 1 and 2 differ. That
  // makes 990 the fork tick the stream reports.
  rbe_hc_prime_after(&r.hc, 989);  // agreed through 989, parted at 990
  rbe_hc_note_local(&r.hc, 990, 1);
  rbe_hc_note_peer(&r.hc, 990, 2);
  // Enters with tip and fork both 0, so the 990 logged later comes from the hash check and not
  // from these arguments.
  captured([] { rb_post_fmv_platform_nondet_enter(0, 0, 1000, "test"); });
  EXPECT_EQ(r.fmv().kf_next, 1016u);
  s_run.sim = 1016;
  EXPECT_EQ(captured([] { np_rb_platform_kf_stream(); }), "") << "only the host streams";
  r.slot = 0;
  s_run.sim = 1015;
  EXPECT_EQ(captured([] { np_rb_platform_kf_stream(); }), "") << "not before the next stream tick";
  s_run.sim = 1016;
  std::string out = captured([] { np_rb_platform_kf_stream(); });
  EXPECT_NE(out.find("tarvel: rb post-FMV heal KF requested"), std::string::npos) << out;
  EXPECT_NE(out.find("tarvel: rb \xC2\xA7" "114 KF stream begin fork=990 stream_mm=990 sim=1016 (platform nondet; "
                     "stream=0)"),
            std::string::npos)
      << out;
  EXPECT_EQ(r.fmv().kf_next, 1032u);
  // The heal's fork tick forks again: each stale fork rides the host's tip.
  r.fmv().fork_tick = 990;
  for (uint32_t i = 1; i <= 6; i++) {
    // Runs through 1032, 1048 and so on up to 1112, giving stream numbers 1 to 6; the first
    // keyframe at 1016 was number 0 and was not stale.
    const uint32_t sim = 1016 + 16 * i;
    s_run.sim = sim;
    out = captured([] { np_rb_platform_kf_stream(); });
    const std::string t = std::to_string(sim);
    EXPECT_NE(out.find("KF stream ride host tip fork=990\xE2\x86\x92" + t + " sim=" + t + " (stale tip+1)"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("KF stream begin fork=990 stream_mm=" + t + " sim=" + t + " (platform nondet; stream=" +
                       std::to_string(i) + ")"),
              std::string::npos)
        << out;
  }
  // The seventh stale heal, 1016 + 16 * 7 = 1128. The fork is accepted through the tick before,
  // 1127, the platform state is dropped and no keyframe is begun.
  s_run.sim = 1128;
  out = captured([] { np_rb_platform_kf_stream(); });
  EXPECT_NE(out.find("tarvel: rb \xC2\xA7" "115 KF stream CAP fork=990 count=7 sim=1128 \xE2\x80\x94 accept platform "
                     "tip+1"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("platform fork accepted through=1127 fork=990 (KF stream limit at stale tip+1)"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("KF stream begin"), std::string::npos);
  EXPECT_EQ(psx_netplay_rb_platform_fork_accepted(990), 1);
  EXPECT_EQ(r.fmv().platform, 0);
  EXPECT_EQ(psx_netplay_rb_fmv_desync_hold(), 0);
  s_run.sim = 1200;
  EXPECT_EQ(captured([] { np_rb_platform_kf_stream(); }), "") << "nothing held, nothing streamed";
}

// ---- Media keyframes -------------------------------------------------------------------
// An open media-keyframe episode loading at tick 700, whose ring holds the
// machine's real image of that tick.
struct KfRig : Rig {
  std::vector<uint8_t> local;
  KfRig() {
    s_run.sim = 700;
    EXPECT_EQ(netplay_snap_ring_save(controller.snaps, 700, &cpu, bios, entry), 1);
    size_t size = 0;
    const uint8_t* blob = static_cast<const uint8_t*>(rbe_snap_ring_peek(controller.snaps, 700, &size));
    // Copies the bytes out of the ring, so that later comparisons use our original image even
    // after the ring entry is replaced.
    local.assign(blob, blob + size);
    RNetRbEpisode ep{};
    ep.epoch_id = 1;
    ep.mismatch_tick = 705;
    ep.load_tick = 700;
    ep.target_tick = 710;
    rnet_rb_begin_episode(controller.rb, &ep);
    controller.fmv.kf_episode = 1;
    s_run.sim = 711;
  }
  // Reads the ring again at each call; an entry that is gone gives an empty vector and so fails
  // the comparison instead of being read through null.
  std::vector<uint8_t> ring_image() const {
    size_t size = 0;
    const uint8_t* blob = static_cast<const uint8_t*>(rbe_snap_ring_peek(controller.snaps, 700, &size));
    return blob ? std::vector<uint8_t>(blob, blob + size) : std::vector<uint8_t>{};
  }
  std::vector<uint8_t> pin() const {
    return controller.pin_valid ? std::vector<uint8_t>(controller.pin_data, controller.pin_data + controller.pin_size)
                                : std::vector<uint8_t>{};
  }
};

TEST_F(NetplayFmv, a_probe_that_matches_seals_the_local_image_and_a_near_miss_leaves_the_keyframe_waiting) {
  KfRig r;
  const uint32_t n = (uint32_t)r.local.size(), sum = rnet_checksum(r.local.data(), r.local.size());
  EXPECT_EQ(psx_netplay_rb_media_kf_busy(), 1);
  // Length and checksum must both agree. One flipped checksum bit or four extra bytes is a miss,
  // which leaves the episode waiting for the host's full image and pins nothing.
  EXPECT_EQ(psx_netplay_rb_media_kf_probe_match(n, sum ^ 1), 0);
  EXPECT_EQ(psx_netplay_rb_media_kf_probe_match(n + 4, sum), 0);
  EXPECT_EQ(r.fmv().kf_ready, 0);
  EXPECT_FALSE(r.controller.pin_valid);

  EXPECT_EQ(psx_netplay_rb_media_kf_probe_match(n, sum), 1);
  EXPECT_EQ(r.fmv().kf_ready, 1);
  EXPECT_EQ(psx_netplay_rb_media_kf_busy(), 0);
  EXPECT_EQ(r.controller.pin_tick, 700u);
  EXPECT_EQ(r.pin(), r.local);
  EXPECT_EQ(r.fmv().peer_match_through, 700u);
  ASSERT_GE(r.controller.media_count, 1u);
  // The head is the next slot to write, so the newest entry is the one before it. Adding the ring
  // size first keeps the index valid when the head is 0, where it wraps to the last slot.
  const RbMediaSum& e = r.controller.media[(r.controller.media_head + kRbMediaRing - 1) % kRbMediaRing];
  EXPECT_EQ(e.tick, 700u);
  EXPECT_EQ(e.length, n);
  EXPECT_EQ(e.checksum, sum);

  // Outside a media-keyframe episode nothing is probed.
  r.fmv().kf_episode = 0;
  EXPECT_EQ(psx_netplay_rb_media_kf_probe_match(n, sum), 0);
  EXPECT_EQ(psx_netplay_rb_media_kf_on_ready(nullptr, 0), 0);
}

TEST_F(NetplayFmv, the_hosts_image_after_a_miss_replaces_the_ring_entry_and_the_pin) {
  KfRig r;
  // The host's image of the tick differs from ours in a register.
  CPUState host_cpu = r.cpu;
  // One changed register is enough to make the two images differ, which the ASSERT_NE below
  // confirms before the install is tried.
  host_cpu.r[4] = 0xFEEDF00D;
  RbeSnapRing* other = rbe_snap_ring_create(2);
  ASSERT_EQ(netplay_snap_ring_save(other, 700, &host_cpu, r.bios, r.entry), 1);
  size_t host_len = 0;
  const uint8_t* blob = static_cast<const uint8_t*>(rbe_snap_ring_peek(other, 700, &host_len));
  // Copied before the second ring is destroyed, because the peeked pointer refers to that ring's
  // own storage.
  std::vector<uint8_t> host_image(blob, blob + host_len);
  rbe_snap_ring_destroy(other);
  const uint8_t* host = host_image.data();
  ASSERT_NE(host_image, r.local);
  // Set by hand to show that installing the image clears the sending flag.
  r.fmv().kf_sending = 1;
  const std::string out = captured([&] { EXPECT_EQ(psx_netplay_rb_media_kf_on_ready(host, host_len), 1); });
  EXPECT_NE(out.find("tarvel: rb MEDIA-KF installed load=700 bytes=" + std::to_string(host_len)), std::string::npos)
      << out;
  EXPECT_EQ(r.fmv().kf_ready, 1);
  EXPECT_EQ(r.fmv().kf_sending, 0);
  EXPECT_EQ(r.ring_image(), std::vector<uint8_t>(host, host + host_len));
  EXPECT_EQ(r.pin(), std::vector<uint8_t>(host, host + host_len));
}

TEST_F(NetplayFmv, a_keyframe_with_a_bad_header_or_a_damaged_section_is_refused_whole_and_the_episode_aborts) {
  KfRig probe;
  const size_t n = probe.local.size();
  // The second section's header: after the image header, the first
  // section's header and its payload.
  uint64_t first_len = 0;
  // The payload length is read at offset 8 of the first section's header and takes eight bytes.
  // The offsets found on this rig are reused for the images of the rigs built in the loop.
  std::memcpy(&first_len, probe.local.data() + BOOT_STATE_HEADER_BYTES + 8, 8);
  const size_t second = BOOT_STATE_HEADER_BYTES + BOOT_STATE_SECTION_HEADER_BYTES + (size_t)first_len;
  ASSERT_LT(second + BOOT_STATE_SECTION_HEADER_BYTES, n);
  struct Row {
    const char* what;
    size_t flip;    // a byte whose bits are inverted (n: none)
    size_t length;  // bytes kept
  } rows[] = {
      {"bad header", 0, n},
      {"damaged section", second + 12, n},  // its length beyond the image
      {"cut short", n, n - 100},
  };
  for (const Row& row : rows) {
    KfRig r;
    std::vector<uint8_t> image = r.local;
    // A flip index equal to n means no byte is changed, so the last row tests truncation alone.
    if (row.flip < n) image[row.flip] ^= 0xFF;
    image.resize(row.length);
    // Taken before the install so that a partial load shows up. In the damaged row the first
    // section is intact, and loading it before the second is checked would already change the
    // machine.
    const uint32_t core_before = netplay_core_digest(&r.cpu);
    // The call returns 1 for a refused image as well, so the refusal has to be read from the log,
    // the ready flag and the missing pin.
    const std::string out = captured([&] { EXPECT_EQ(psx_netplay_rb_media_kf_on_ready(image.data(), image.size()), 1); });
    EXPECT_NE(out.find("tarvel: rb MEDIA-KF install reject load=700 bytes=" + std::to_string(image.size())),
              std::string::npos)
        << row.what << "\n" << out;
    EXPECT_NE(out.find("tarvel: rb episode ABORT \xE2\x80\x94 MEDIA-KF install integrity reject"), std::string::npos)
        << row.what;
    EXPECT_EQ(r.fmv().kf_ready, 0) << row.what;
    EXPECT_EQ(r.ring_image(), r.local) << row.what << ": our own image of the tick stays";
    EXPECT_FALSE(r.controller.pin_valid) << row.what;
    EXPECT_EQ(netplay_core_digest(&r.cpu), core_before) << row.what;
  }
}

}  // namespace
