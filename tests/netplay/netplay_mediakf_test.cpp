// Media keyframes end to end between two controllers over the toy machines
// of the episode harness. Their snapshots become real state images once the
// test says so (the toy's 64 bytes ride in the CPU section), both machines
// play video on the same ticks, and the session's state probe and transfer
// run over a fake wire that can damage the blob in flight; the driver's
// barrier part is the test's own two-line dispatch of kind-3 probes and
// transfers. Covered: the video regime's ticks on both sides, a probe match
// (each side keeps its own image, nothing is sent), a miss (the host's
// image is sent and installed), and the integrity refusals of a damaged
// keyframe.
#include <cstring>
#include <string>
#include <vector>

#include "netplay_test_support.h"
#include "psx-runtime/savestate/savestate.h"
#include "rb_pair_harness.h"

extern "C" void psx_savestate_wire_runtime(void);

using namespace np_test;
using namespace rb_pair;

namespace {

// ---- Real images ---------------------------------------------------------------------
constexpr int kToyReg = 8;  // r[8..23] carry the toy's 64 bytes

int real_save(void* user, RbeSnapRing* ring, uint32_t tick, const CPUState* image, uint32_t bios, uint32_t entry) {
  CPUState cpu = *image;
  std::memcpy(&cpu.r[kToyReg], side_of(user).state, 64);
  uint8_t* out = nullptr;
  size_t len = 0;
  if (!boot_state_save_buffer(&cpu, bios, entry, &out, &len)) return 0;
  return rbe_snap_ring_store(ring, tick, out, len);
}
int real_image_load(void* user, const void* blob, size_t size, CPUState* cpu, uint32_t bios, uint32_t entry) {
  if (size == sizeof(ToyImage)) return port::image_load(user, blob, size, cpu, bios, entry);
  CPUState loaded = *cpu;
  if (!blob || !boot_state_load_buffer(static_cast<const uint8_t*>(blob), size, bios, entry, &loaded)) return 0;
  std::memcpy(side_of(user).state, &loaded.r[kToyReg], 64);
  *cpu = loaded;
  return 1;
}
int real_load(void* user, const RbeSnapRing* ring, uint32_t tick, CPUState* cpu, uint32_t bios, uint32_t entry) {
  size_t size = 0;
  const void* blob = rbe_snap_ring_peek(ring, tick, &size);
  return real_image_load(user, blob, size, cpu, bios, entry);
}

// Both machines show video on ticks [kVideoLo, kVideoHi); a side can be
// put into video at any tick as well.
constexpr uint32_t kVideoLo = 20, kVideoHi = 30;
bool g_video_window = true;
bool g_force_video[2] = {false, false};
int video(void* user) {
  const Side& s = side_of(user);
  if (g_force_video[s.slot]) return 1;
  return g_video_window && s.sim >= kVideoLo && s.sim < kVideoHi ? 1 : 0;
}

// ---- The state wire: one probe and one transfer at a time, host to guest ---------
struct Wire {
  bool probing = false, answered = false;
  uint32_t have = 0, size = 0, checksum = 0;
  uint8_t op = 0;
  std::vector<uint8_t> blob;
  uint8_t blob_op = 0;
  bool ready[2] = {false, false};
  int probes = 0, transfers = 0;
  // Damage in flight: the image's magic, or the length of its second
  // section (the header stays good).
  enum Damage { none, header, section } damage = none;
};
Wire& wire() {
  static Wire w;
  return w;
}
bool host_of(const RNetSession* s) { return side_of(s).slot == 0; }

int w_probe(RNetSession* s, uint8_t op, uint8_t, uint32_t size, uint32_t checksum) {
  Wire& w = wire();
  if (!host_of(s) || (w.probing && !w.answered)) return -1;
  w.probing = true;
  w.answered = false;
  w.op = op;
  w.size = size;
  w.checksum = checksum;
  w.probes++;
  return 0;
}
int w_pending(const RNetSession* s, uint8_t* op, uint8_t* arg, uint32_t* size, uint32_t* checksum) {
  const Wire& w = wire();
  if (host_of(s) || !w.probing || w.answered) return 0;
  *op = w.op, *arg = 0, *size = w.size, *checksum = w.checksum;
  return 1;
}
int w_reply(RNetSession* s, int have) {
  Wire& w = wire();
  if (host_of(s) || !w.probing || w.answered) return -1;
  w.answered = true;
  w.have = have ? 1 : 0;
  return 0;
}
int w_take_reply(RNetSession* s, uint32_t* have) {
  const Wire& w = wire();
  if (!host_of(s) || !w.probing || !w.answered) return 0;
  *have = w.have;
  return 1;
}
void w_probe_finish(RNetSession*) { wire().probing = false; }
int w_begin(RNetSession* s, uint8_t op, uint8_t, const void* data, uint32_t size) {
  Wire& w = wire();
  if (!host_of(s) || w.ready[0] || w.ready[1]) return -1;
  w.blob.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
  if (w.damage == Wire::header) w.blob[0] ^= 0xFF;
  if (w.damage == Wire::section) {
    uint64_t first = 0;
    std::memcpy(&first, w.blob.data() + BOOT_STATE_HEADER_BYTES + 8, 8);
    const size_t second = BOOT_STATE_HEADER_BYTES + BOOT_STATE_SECTION_HEADER_BYTES + (size_t)first;
    if (second + BOOT_STATE_SECTION_HEADER_BYTES < size) w.blob[second + 12] ^= 0xFF;  // its length's high bytes
  }
  w.blob_op = op;
  w.ready[0] = w.ready[1] = true;  // delivered at once
  w.probing = false;
  w.transfers++;
  return 0;
}
int w_take_ready(RNetSession* s, uint8_t* op, uint8_t* arg, const uint8_t** data, uint32_t* size) {
  const Wire& w = wire();
  if (!w.ready[side_of(s).slot]) return 0;
  *op = w.blob_op, *arg = 0, *data = w.blob.data(), *size = (uint32_t)w.blob.size();
  return 1;
}
void w_finish(RNetSession* s, int) { wire().ready[side_of(s).slot] = false; }
int w_busy(const RNetSession*) { return wire().probing && !wire().answered; }

// What the driver's barrier does with kind-3 probes and finished transfers.
void barrier(Side& s) {
  Pair::use(s);
  uint8_t op = 0, arg = 0;
  uint32_t size = 0, checksum = 0;
  const uint8_t* data = nullptr;
  if (w_pending(s.session, &op, &arg, &size, &checksum) && op == kBlobMediaKeyframe)
    np_rb_media_kf_answer_probe(s.session, size, checksum);
  if (w_take_ready(s.session, &op, &arg, &data, &size) && op == kBlobMediaKeyframe)
    np_rb_media_kf_transfer_done(s.session, s.slot == 0, data, size);
  np_rb_use(nullptr);
}

std::vector<uint8_t> ring_image(Side& s, uint32_t tick) {
  size_t size = 0;
  const uint8_t* blob = static_cast<const uint8_t*>(rbe_snap_ring_peek(s.controller.snaps, tick, &size));
  return blob ? std::vector<uint8_t>(blob, blob + size) : std::vector<uint8_t>{};
}

// Two sides that play video on ticks 20..29, with the state wire.
struct KfPair {
  Pair p;
  explicit KfPair(bool video_window = true) {
    wire() = Wire{};
    g_video_window = video_window;
    g_force_video[0] = g_force_video[1] = false;
    p.ops.state_probe = w_probe;
    p.ops.state_probe_pending = w_pending;
    p.ops.state_probe_reply = w_reply;
    p.ops.state_probe_take_reply = w_take_reply;
    p.ops.state_probe_finish = w_probe_finish;
    p.ops.state_begin = w_begin;
    p.ops.state_take_ready = w_take_ready;
    p.ops.state_finish = w_finish;
    p.ops.state_busy = w_busy;
    psx_netplay_set_session_ops(&p.ops);
    for (Side* s : {&p.a, &p.b}) s->port.media_active = video;
  }
  void real_images() {
    for (Side* s : {&p.a, &p.b}) {
      s->port.ring_save = real_save;
      s->port.ring_load = real_load;
      s->port.image_load = real_image_load;
    }
  }
  // The scheduler's gate consults the video regime at every admission.
  static void gate(Side& s) {
    Pair::use(s);
    psx_netplay_rb_lockstep_no_invent();
    np_rb_use(nullptr);
  }
  void round() {
    for (Side* s : {&p.a, &p.b}) {
      gate(*s);
      Pair::step(*s);
      barrier(*s);
    }
    clock_ms() += 1;
  }
  template <class Pred>
  bool run_until(Pred pred, int limit = 4000) {
    for (int i = 0; i < limit && !pred(); i++) round();
    return pred();
  }
  void run_to(uint32_t t) {
    run_until([&] { return p.a.sim > t && p.b.sim > t; }, 100000);
  }
  // The divergence check's heal request on the host, then its episode at
  // the mismatch, with both sides agreed through `agreed`.
  int heal_at(uint32_t mismatch, uint32_t agreed) {
    Pair::agree_through(p.a, agreed);
    Pair::agree_through(p.b, agreed);
    Pair::use(p.a);
    psx_netplay_rb_request_post_fmv_heal_kf();
    const int r = psx_netplay_rb_begin_rewind(mismatch, 1);
    np_rb_use(nullptr);
    return r;
  }
  uint32_t load_tick(Side& s) { return s.controller.rb ? rnet_rb_get_load_tick(s.controller.rb) : 0; }
};

class MediaKf : public NetplayTest {
 protected:
  void SetUp() override {
    NetplayTest::SetUp();
    psx_savestate_wire_runtime();  // the state images' device sections
  }
  void TearDown() override {
    np_rb_use(nullptr);
    g_force_video[0] = g_force_video[1] = false;
    NetplayTest::TearDown();
  }
};

// ---- The video regime on both sides --------------------------------------------------

TEST_F(MediaKf, both_sides_enter_and_leave_the_video_regime_at_the_same_ticks) {
  KfPair k;
  const std::string out = captured([&] { k.run_to(300); });
  for (Side* s : {&k.p.a, &k.p.b}) {
    const RbFmv& f = s->controller.fmv;
    SCOPED_TRACE(s->slot);
    EXPECT_EQ(f.media_lo, kVideoLo);
    EXPECT_EQ(f.media_end, kVideoHi);
    EXPECT_EQ(f.settle_until, kVideoHi + kFmvSettle);
    EXPECT_EQ(f.released, 1);
    EXPECT_EQ(f.desync_hold, 0) << "the digests agreed";
    // Released at the minimum lockstep, once 16 agreeing ticks were seen:
    // the unlock grace runs 64 ticks from there.
    EXPECT_EQ(f.lockstep_until, kVideoHi + kFmvLockstepMin + kFmvUnlockGrace);
  }
  EXPECT_NE(out.find("tarvel: rb FMV lockstep RELEASE sim=210 "), std::string::npos) << out;
  EXPECT_TRUE(k.p.machines_equal());
}

// ---- Keyframes through the pump ------------------------------------------------------
// Video on 20..29, real images from tick 40, agreed through 48: the heal the
// host asks for at 49 is an apply-only keyframe episode loading at 48.
// Both sides at tick 60, in the lockstep after the video, their snapshots
// real images from tick 40 on (or toy ones throughout).
void to_tick_60(KfPair& k, bool real = true) {
  k.run_to(40);
  if (real) k.real_images();
  k.run_to(60);
}

struct Healed {
  KfPair k;
  std::string out;
  std::vector<uint8_t> guest_before;  // the guest's image of the load tick
  uint8_t guest_state[64] = {};
  // With a damaged keyframe the run stops once the guest's episode ended,
  // before its machine runs on.
  explicit Healed(int64_t guest_flip_at = -1, Wire::Damage damage = Wire::none) {
    k.p.b.perturb_live_at = guest_flip_at;
    to_tick_60(k);
    wire().damage = damage;
    guest_before = ring_image(k.p.b, 48);
    std::memcpy(guest_state, k.p.b.state, 64);
    out = captured([&] {
      EXPECT_EQ(k.heal_at(49, 48), 1);
      EXPECT_EQ(k.load_tick(k.p.a), 48u);
      if (damage == Wire::none)
        k.run_until([&] { return k.p.idle(); });
      else
        k.run_until([&, followed = false]() mutable {
          followed = followed || k.p.phase(k.p.b) != 0;
          return followed && k.p.phase(k.p.b) == 0;
        });
    });
  }
  bool has(const std::string& line) const { return out.find(line) != std::string::npos; }
};

// A heal loads as close before the mismatch as the video's snapshots allow,
// not at the older agreed tick.
TEST_F(MediaKf, a_media_heal_loads_at_the_tick_before_the_mismatch) {
  KfPair k;
  to_tick_60(k, false);
  const std::string out = captured([&] { EXPECT_EQ(k.heal_at(58, 48), 1); });
  EXPECT_NE(out.find("tarvel: rb choose_load MEDIA-KF raise walk 48\xE2\x86\x92" "57 (mismatch=58 agreed=48 hc_iv="),
            std::string::npos)
      << out;
  EXPECT_EQ(k.load_tick(k.p.a), 57u);
}

TEST_F(MediaKf, a_probe_match_keeps_each_sides_own_image_and_sends_nothing) {
  Healed h;
  KfPair& k = h.k;
  ASSERT_EQ(h.guest_before, ring_image(k.p.a, 48)) << "both hold the same image of the load tick";
  EXPECT_TRUE(h.has("tarvel: rb begin post-FMV heal KF CAP target")) << h.out;
  EXPECT_TRUE(h.has("media_kf=1 heal=1")) << h.out;
  EXPECT_TRUE(h.has("tarvel: rb follow epoch=8 mismatch=49 load=48 target=48 media_kf=1")) << h.out;
  EXPECT_TRUE(h.has("tarvel: rb MEDIA-KF probe load=48 bytes=" + std::to_string(h.guest_before.size()))) << h.out;
  EXPECT_TRUE(h.has("tarvel: rb MEDIA-KF hash match load=48 \xE2\x80\x94 local pin sealed")) << h.out;
  EXPECT_EQ(wire().probes, 1);
  EXPECT_EQ(wire().transfers, 0);
  for (Side* s : {&k.p.a, &k.p.b}) {
    EXPECT_EQ(s->controller.episode_count, 1u) << s->slot;
    EXPECT_EQ(s->controller.fmv.peer_match_through, 48u) << s->slot;
    EXPECT_EQ(s->controller.fmv.kf_episode, 0) << "cleared at the commit";
    EXPECT_EQ(s->controller.fmv.heal_kf, 0);
  }
  EXPECT_EQ(ring_image(k.p.b, 48), h.guest_before);
  EXPECT_TRUE(k.p.machines_equal());
}

TEST_F(MediaKf, a_miss_sends_the_hosts_image_and_the_guest_installs_and_loads_it) {
  Healed h(/*guest_flip_at=*/45);
  KfPair& k = h.k;
  const std::vector<uint8_t> host_image = ring_image(k.p.a, 48);
  ASSERT_NE(h.guest_before, host_image) << "the guest's machine parted at 45";
  EXPECT_EQ(wire().probes, 1);
  EXPECT_EQ(wire().transfers, 1);
  EXPECT_TRUE(h.has("tarvel: rb MEDIA-KF transfer start load=48 bytes=" + std::to_string(host_image.size()))) << h.out;
  EXPECT_TRUE(h.has("tarvel: rb MEDIA-KF installed load=48 bytes=" + std::to_string(host_image.size()))) << h.out;
  EXPECT_FALSE(h.has("MEDIA-KF install reject"));
  EXPECT_EQ(ring_image(k.p.b, 48), host_image) << "the host's image replaced the guest's own";
  EXPECT_EQ(k.p.a.controller.episode_count, 1u);
  EXPECT_EQ(k.p.b.controller.episode_count, 1u);
  // The keyframe repaired the guest: both play on equal.
  EXPECT_TRUE(k.p.machines_equal());
  k.run_to(90);
  EXPECT_TRUE(k.p.machines_equal());
}

TEST_F(MediaKf, a_damaged_keyframe_is_refused_whole_and_the_guest_machine_is_unchanged) {
  struct Row {
    const char* what;
    Wire::Damage damage;
    int header_good;  // what the header check alone says of the damaged image
  } rows[] = {{"bad header", Wire::header, 0}, {"damaged section", Wire::section, 1}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Healed h(45, row.damage);
    KfPair& k = h.k;
    ASSERT_EQ(wire().transfers, 1);
    const std::vector<uint8_t>& sent = wire().blob;
    char reason[256] = "";
    EXPECT_EQ(boot_state_check_buffer(sent.data(), sent.size(), k.p.b.bios, k.p.b.entry, reason, sizeof reason),
              row.header_good)
        << reason;
    EXPECT_TRUE(h.has("tarvel: rb MEDIA-KF install reject load=48 bytes=" + std::to_string(sent.size()))) << h.out;
    EXPECT_TRUE(h.has("tarvel: rb episode ABORT \xE2\x80\x94 MEDIA-KF install integrity reject")) << h.out;
    EXPECT_FALSE(h.has("MEDIA-KF installed"));
    EXPECT_EQ(ring_image(k.p.b, 48), h.guest_before) << "the guest's own image of the tick stays";
    EXPECT_FALSE(k.p.b.controller.pin_valid && k.p.b.controller.pin_tick == 48);
    EXPECT_EQ(k.p.b.loads, 0) << "nothing was loaded";
    EXPECT_EQ(std::memcmp(k.p.b.state, h.guest_state, 64), 0) << "the guest's machine is as it was";
    EXPECT_EQ(k.p.b.controller.episode_count, 0u);
    // The host aborts with the guest, and neither commits.
    EXPECT_TRUE(k.run_until([&] { return k.p.idle(); }));
    EXPECT_EQ(k.p.a.controller.episode_count, 0u);
    EXPECT_EQ(k.p.b.controller.episode_count, 0u);
  }
}

// The host's drive refuses what it cannot send: no image of the load tick
// (waits, one line per load tick), no integrity values, an image that is
// not a state image of this build.
TEST_F(MediaKf, the_host_drive_waits_without_a_snapshot_and_aborts_without_integrity_or_on_a_foreign_image) {
  struct Row {
    const char* what;
    bool real;
    void (*setup)(KfPair&);
    const char* line;
    const char* abort;  // null: the episode waits
  } rows[] = {
      {"no snapshot", true, [](KfPair& k) { rbe_snap_ring_drop_tick(k.p.a.controller.snaps, 48); },
       "tarvel: rb MEDIA-KF host \xE2\x80\x94 no snap at load=48", nullptr},
      {"integrity unset", true, [](KfPair& k) { k.p.a.bios = 0; },
       "tarvel: rb MEDIA-KF host \xE2\x80\x94 integrity unset (bios=00000000 entry=80010000)",
       "MEDIA-KF integrity unset"},
      {"foreign image", false, [](KfPair&) {}, "tarvel: rb MEDIA-KF host \xE2\x80\x94 snap reject load=48 \xE2\x80\x94 ",
       "MEDIA-KF snap integrity reject"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    KfPair k;
    to_tick_60(k, row.real);
    const std::string out = captured([&] {
      ASSERT_EQ(k.heal_at(49, 48), 1);
      row.setup(k);
      for (int i = 0; i < 20; i++) k.round();
    });
    size_t n = 0;
    for (size_t at = out.find(row.line); at != std::string::npos; at = out.find(row.line, at + 1)) n++;
    EXPECT_EQ(n, 1u) << out;
    EXPECT_EQ(wire().probes, 0);
    if (row.abort) {
      EXPECT_NE(out.find(std::string("tarvel: rb episode ABORT \xE2\x80\x94 ") + row.abort), std::string::npos) << out;
    } else {
      EXPECT_NE(k.p.phase(k.p.a), 0u) << "the episode waits for its keyframe";
      EXPECT_EQ(k.p.a.loads, 0);
    }
  }
}

// An episode load that lands in playing video: only a keyframe episode goes
// on; any other aborts, and its load tick becomes the fork cap.
TEST_F(MediaKf, an_episode_load_into_playing_video_aborts_unless_it_is_a_keyframe_episode) {
  {
    KfPair k(/*video_window=*/false);
    to_tick_60(k, false);
    const std::string out = captured([&] {
      Pair::agree_through(k.p.a, 48);
      Pair::agree_through(k.p.b, 48);
      ASSERT_EQ(k.p.begin(k.p.a, 58, 1), 1);
      EXPECT_EQ(k.p.a.controller.fmv.kf_episode, 0);
      g_force_video[0] = true;  // the video starts before the load
      Pair::step(k.p.a);
    });
    EXPECT_NE(out.find("tarvel: rb snap applied tick=48"), std::string::npos) << out;
    EXPECT_NE(out.find("tarvel: rb fork cap \xE2\x80\x94 next load must be < 48 (FMV media load)"), std::string::npos)
        << out;
    EXPECT_NE(out.find("tarvel: rb episode ABORT \xE2\x80\x94 episode load into FMV media (load=48)"), std::string::npos)
        << out;
    EXPECT_EQ(k.p.a.controller.fmv.in_video, 1);
    EXPECT_LE(k.p.a.controller.fmv.media_lo, 48u) << "the media range takes in the load tick";
  }
  {
    KfPair k;
    to_tick_60(k);
    const std::string out = captured([&] {
      ASSERT_EQ(k.heal_at(49, 48), 1);
      g_force_video[0] = g_force_video[1] = true;
      EXPECT_TRUE(k.run_until([&] { return k.p.idle(); }));
    });
    EXPECT_EQ(out.find("load into FMV media"), std::string::npos) << out;
    EXPECT_EQ(k.p.a.controller.episode_count, 1u);
    EXPECT_EQ(k.p.b.controller.episode_count, 1u);
  }
}

TEST_F(MediaKf, the_opening_refuses_an_accepted_platform_fork_and_without_keyframes_a_mismatch_in_the_media_range) {
  {
    KfPair k;
    to_tick_60(k, false);
    Pair::agree_through(k.p.a, 48);
    k.p.a.controller.fmv.accepted_fork = 58;
    k.p.a.controller.fmv.heal_requested = 1;
    const std::string out = captured([&] {
      EXPECT_EQ(k.p.begin(k.p.a, 58, 1), 0);
      EXPECT_EQ(k.p.begin(k.p.a, 58, 1), 0);
    });
    const std::string line = "tarvel: rb begin REFUSED mismatch=58 \xE2\x80\x94 \xC2\xA7" "115 platform fork already accepted";
    EXPECT_NE(out.find(line), std::string::npos) << out;
    EXPECT_EQ(out.find(line, out.find(line) + 1), std::string::npos) << "once per mismatch";
    EXPECT_EQ(k.p.a.controller.fmv.heal_requested, 0);
  }
  env()["PSX_NET_FMV_MEDIA_KF"] = "0";
  {
    KfPair k;
    captured([&] { k.run_to(280); });  // past the lockstep and its grace
    const std::string out = captured([&] { EXPECT_EQ(k.p.begin(k.p.a, 50, 1), 0); });
    EXPECT_NE(out.find("tarvel: rb begin REFUSED mismatch=50 \xE2\x80\x94 FMV media-range (lo=20 hi=30 settle_until=54; "
                       "no episode into media)"),
              std::string::npos)
        << out;
    // A follower without keyframes refuses a begin that asks for one.
    Pair::use(k.p.b);
    const std::string follow = captured([&] { np_rb_begin_follower(8, 270, 264, 268, 1, kRbBeginMediaKf); });
    np_rb_use(nullptr);
    EXPECT_NE(follow.find("tarvel: rb follow REFUSED epoch=8 load=264 \xE2\x80\x94 MEDIA-KF disabled but peer requested "
                          "media episode"),
              std::string::npos)
        << follow;
  }
}

// The same heal asked for four times in a row at one mismatch is a loop:
// the fourth opening is refused, and the divergence is held as platform
// nondeterminism with a 600-tick cooldown that holds during the hold.
TEST_F(MediaKf, a_fourth_heal_at_the_same_mismatch_is_a_loop_storm_held_as_platform_nondeterminism) {
  KfPair k;
  to_tick_60(k, false);
  Pair::agree_through(k.p.a, 48);
  Pair::use(k.p.a);
  const RbFmv& f = k.p.a.controller.fmv;
  const std::string out = captured([&] {
    for (int i = 0; i < 3; i++) {
      psx_netplay_rb_request_post_fmv_heal_kf();
      ASSERT_EQ(psx_netplay_rb_begin_rewind(58, 1), 1) << i;
      EXPECT_EQ(f.heal_kf, 1);
      np_rb_abort_episode("test");
      EXPECT_EQ(f.heal_kf, 0) << "an abort clears the heal keyframe";
    }
    psx_netplay_rb_request_post_fmv_heal_kf();
    EXPECT_EQ(psx_netplay_rb_begin_rewind(58, 1), 0);
  });
  const uint32_t sim = k.p.a.sim;
  np_rb_use(nullptr);
  EXPECT_NE(out.find("loop=3"), std::string::npos) << out;
  EXPECT_NE(out.find("tarvel: rb DESYNC \xE2\x80\x94 post-FMV heal loop storm fork=58 (4\xC3\x97)"), std::string::npos)
      << out;
  EXPECT_EQ(f.platform, 1);
  EXPECT_EQ(f.desync_hold, 1);
  EXPECT_EQ(f.keep_tick, 57u);
  EXPECT_EQ(f.heal_requested, 0);
  EXPECT_EQ(k.p.a.controller.abort.cooldown_until, sim + kFmvHoldTicks);
  // While the platform hold lasts, the cooldown refuses an ordinary opening;
  // the keyframe stream's opening, which asks for a heal, goes through.
  Pair::use(k.p.a);
  const std::string held = captured([&] {
    EXPECT_EQ(psx_netplay_rb_begin_rewind(59, 1), 0);
    psx_netplay_rb_request_post_fmv_heal_kf();
    EXPECT_EQ(psx_netplay_rb_begin_rewind(59, 1), 1);
    EXPECT_EQ(f.heal_kf, 1);
  });
  np_rb_use(nullptr);
  EXPECT_NE(held.find("tarvel: rb begin COOLDOWN mismatch=59 sim=" + std::to_string(sim) +
                      " until=" + std::to_string(sim + kFmvHoldTicks)),
            std::string::npos)
      << held;
}

// A replay that parts again after a heal keyframe made both machines equal
// is platform nondeterminism: held, and realigned to the keyframe's tick.
TEST_F(MediaKf, a_resimulation_divergence_after_a_heal_keyframe_enters_the_platform_hold) {
  KfPair k;
  to_tick_60(k);
  k.p.b.drop_posts = true;  // the host waits in verify
  const std::string out = captured([&] {
    ASSERT_EQ(k.heal_at(49, 48), 1);
    ASSERT_TRUE(k.run_until([&] { return k.p.phase(k.p.a) == RNET_RB_PHASE_VERIFY; }));
    Pair::use(k.p.a);
    EXPECT_EQ(psx_netplay_rb_abort_resim_core_mismatch(48, 1, 2), 1);
    np_rb_use(nullptr);
  });
  EXPECT_NE(out.find("tarvel: rb \xC2\xA7" "114 resim diverge during heal sim=48 load=48"), std::string::npos) << out;
  EXPECT_NE(out.find("tarvel: rb realign queued tick=48"), std::string::npos) << out;
  const RbFmv& f = k.p.a.controller.fmv;
  EXPECT_EQ(f.platform, 1);
  EXPECT_EQ(f.keep_tick, 48u);
  EXPECT_EQ(f.desync_hold, 1);
  EXPECT_EQ(k.p.a.controller.abort.fork_cap, 0u) << "the keyframe's tick stays loadable";
}

}  // namespace
