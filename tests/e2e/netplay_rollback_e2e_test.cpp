// The rollback controller on the demo, end to end, through the real
// machine: two uninterrupted runs give byte-identical raw state images at
// frame 600 (nothing of the host, no padding, pointers or host time, in any
// section); a third run has the controller snapshot a frame t into its ring
// at the next interrupt check, plays 60 frames on, has it load t back at an
// interrupt check and resume there through the run loop: the machine's
// digests at the load equal those at the save, and every frame after it
// equals the uninterrupted run's, as does the raw image at the end. Compiled
// (.cue/.bin) and interpreted (.chd). The drive is idle at t: a snapshot
// taken while it reads re-arms its sector deadline from the full read delay
// (the drive's own snapshot rule), which a state image does not restore
// exactly. A snapshot of a boot frame, with the BIOS waiting for the drive
// and the GTE untouched since power-on, replays exactly too.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "psx-runtime/cdrom/cdrom_drive.h"
#include "psx-runtime/core/memory_internal.h"
#include "psx-runtime/core/scheduler.h"
#include "psx-runtime/devices/sio.h"
#include "psx-runtime/netplay/netplay_rollback.h"
#include "psx-runtime/savestate/savestate.h"
#include "tests/e2e/demo_machine.h"
#include "tests/e2e/harness.h"

// The front end is absent: no netplay GPU switch and nothing of its own to
// do after a snapshot load.
extern "C" void psx_frontend_netplay_force_sw_gpu(void) {}
extern "C" void psx_frontend_on_rb_snap_saved(void) {}
extern "C" void psx_frontend_on_rb_snap_loaded(void) {}

namespace {

using namespace vor_netplay;

constexpr uint64_t kImageAt = 600, kEnd = 640;  // the attract run ends near 658
uint64_t g_save_at = 0, g_play_on = 60;

struct Frame {
  uint32_t core = 0, av = 0;
  bool operator==(const Frame&) const = default;
};

struct Pass {
  bool rollback = false;
  uint64_t logical = 0;
  std::vector<Frame> frames;      // [logical frame]
  std::vector<uint8_t> idle;      // [logical frame] the drive idle
  std::vector<uint8_t> end_image; // the raw image at kEnd
  std::vector<uint8_t> image;     // the raw image at kImageAt
  uint32_t saved_core = 0, loaded_core = 0;
  bool saved = false, loaded = false;
};
Pass g_pass;

// The session as the controller sees it: its sim tick is the logical frame.
uint32_t sim_tick(const RNetSession*) { return (uint32_t)g_pass.logical; }
int dummy_session;
RNetSession* g_session = reinterpret_cast<RNetSession*>(&dummy_session);

CPUState* g_cpu = nullptr;
uint32_t g_bios = 0, g_entry = 0;
int32_t g_players = 2, g_slot = 0, g_delay = 5;
RbeInputHistory g_history;
RbeHashCheck g_hc;
RbController g_controller;
RbMachinePort g_port;

uint32_t present_core(const CPUState& cpu) {
  CPUState copy;
  psx_netplay_rb_cpu_for_present_digest(&copy, &cpu);
  return netplay_core_digest(&copy);
}

// The real machine, with the digests of the saved image and of the loaded
// machine noted, and the frame count set back when the load applies.
int save_noting(void* user, RbeSnapRing* ring, uint32_t tick, const CPUState* image, uint32_t bios, uint32_t entry) {
  g_pass.saved_core = present_core(*image);
  g_pass.saved = true;
  return np_rb_real_machine()->ring_save(user, ring, tick, image, bios, entry);
}
void resync_noting(void* user, CPUState* cpu) {
  np_rb_real_machine()->resync_after_load(user, cpu);
  g_pass.loaded_core = present_core(*cpu);
  g_pass.loaded = true;
  g_pass.logical = g_save_at;  // the next frame end is the one after the saved frame
}

// A queued realign is applied by an admission, which also admits its first
// tick before the resume, as the driver's barrier does.
void poll_snap(CPUState* ctx, uint32_t hint) {
  psx_netplay_rb_poll(ctx, hint);
  if (psx_netplay_rb_realign_queued()) {
    psx_netplay_rb_try_admit();
    psx_netplay_rb_realign_first_tick_admitted();
  }
  psx_netplay_rb_flush_resume();
}

void start_controller() {
  g_cpu = &vor_e2e::context();
  rbe_ih_reset(&g_history, 2);
  rbe_hc_reset(&g_hc);
  g_port = *np_rb_real_machine();
  g_port.ring_save = save_noting;
  g_port.resync_after_load = resync_noting;
  g_controller = RbController{};
  g_controller.port = &g_port;
  np_rb_use(&g_controller);
  const PsxNetplayRbBinding b{&g_session, &g_cpu, &g_history, &g_hc, &g_bios, &g_entry,
                              &g_players, &g_slot, &g_delay, nullptr, nullptr};
  psx_netplay_rb_bind(&b);
  psx_netplay_rb_start();
}

// No command, read, seek or CD-DA play under way and no interrupt waiting.
bool drive_idle() {
  CdromDebugSnapshot s;
  cdrom_debug_snapshot(&s);
  return !s.reading && !s.pending_active && !s.queued_valid && !s.dataready_waiting && s.irq_flag == 0 &&
         (s.stat_reg & 0xE0) == 0;
}

void raw_image(std::vector<uint8_t>& out) {
  uint8_t* image = nullptr;
  size_t n = 0;
  ASSERT_EQ(boot_state_save_buffer_raw(&vor_e2e::context(), g_bios, g_entry, &image, &n), 1);
  out.assign(image, image + n);
  std::free(image);
}

void on_frame(uint64_t frames) {
  if (frames == 1) g_bios = memory_get_bios_checksum();
  if (frames == 1 && g_pass.rollback) start_controller();
  const uint64_t t = ++g_pass.logical;
  if (g_pass.frames.size() <= t) g_pass.frames.resize(t + 1);
  if (g_pass.idle.size() <= t) g_pass.idle.resize(t + 1);
  g_pass.frames[t] = Frame{present_core(vor_e2e::context()), netplay_av_digest()};
  g_pass.idle[t] = drive_idle() ? 1 : 0;
  if (t == kImageAt) raw_image(g_pass.image);
  if (t == kEnd) raw_image(g_pass.end_image);
  if (!g_pass.rollback) return;
  if (t == g_save_at) psx_netplay_rb_request_snap((uint32_t)t);
  if (t == g_save_at + g_play_on && !g_pass.loaded) {
    // A realign outside an episode: applied and resumed at the next interrupt check.
    g_controller.load_valid = 1;
    g_controller.load_tick = (uint32_t)g_save_at;
    g_controller.live_realign = 1;
  }
}

void drop_audio(const int16_t*, int32_t) {}

Pass demo_run(bool interpreted, bool rollback) {
  g_pass = Pass{};
  g_pass.rollback = rollback;
  g_entry = vor_e2e::demo_entry_pc();
  sio_init();
  sio_card_handoff_reset();
  psx_savestate_reset();
  psx_savestate_wire_runtime();
  static PsxNetplaySessionOps ops{};
  ops.sim_tick = sim_tick;
  psx_netplay_set_session_ops(&ops);
  static PsxExecHooks exec{};
  exec.netplay_poll_snap = poll_snap;
  vor_e2e::HarnessOptions o = vor_e2e::demo_machine(interpreted ? VOR_E2E_CHD : VOR_E2E_CUE);
  o.spu_sink = drop_audio;
  o.on_frame = on_frame;
  o.force_interp = interpreted;
  o.lobby_after_frames = kEnd + 1 + (rollback ? g_play_on : 0);
  o.exec_hooks = &exec;
  const vor_e2e::HarnessResult r = vor_e2e::run(o);
  EXPECT_EQ(r.init_error, 0);
  if (rollback) {
    psx_netplay_rb_shutdown();
    psx_netplay_rb_bind(nullptr);
    np_rb_use(nullptr);
  }
  psx_netplay_set_session_ops(nullptr);
  return g_pass;
}

// Saves at frame save_at, or with 0 at the first frame from 200 on with the
// drive idle at it and the next, and loads play_on frames later.
void compare(bool interpreted, uint64_t save_at = 0, uint64_t play_on = 60) {
  g_play_on = play_on;
  const Pass plain = demo_run(interpreted, false);
  ASSERT_GT(plain.frames.size(), kEnd);
  ASSERT_FALSE(plain.image.empty());
  g_save_at = save_at;
  for (uint64_t f = 200; f + play_on + 2 < kEnd && !g_save_at; f++)
    if (plain.idle[f] && plain.idle[f + 1]) g_save_at = f;
  ASSERT_NE(g_save_at, 0u) << "no frame with the drive idle";
  if (!interpreted && !save_at) {
    const Pass again = demo_run(false, false);
    ASSERT_EQ(again.image.size(), plain.image.size());
    EXPECT_TRUE(again.image == plain.image) << "two runs of the same inputs give different raw images";
  }
  const Pass rolled = demo_run(interpreted, true);
  ASSERT_TRUE(rolled.saved) << "no snapshot of frame " << g_save_at;
  ASSERT_TRUE(rolled.loaded) << "the snapshot was not loaded";
  EXPECT_EQ(rolled.loaded_core, rolled.saved_core);
  ASSERT_GT(rolled.frames.size(), kEnd);
  std::printf("rollback e2e: snapshot at frame %llu, loaded %llu frames later\n", (unsigned long long)g_save_at,
              (unsigned long long)play_on);
  size_t differing = 0;
  uint64_t first = 0;
  for (uint64_t f = 1; f <= kEnd; f++)
    if (!(rolled.frames[f] == plain.frames[f]) && !differing++) first = f;
  EXPECT_EQ(differing, 0u) << "frames whose digests differ from the uninterrupted run's, the first " << first;
  EXPECT_TRUE(rolled.end_image == plain.end_image) << "the resumed run's raw image at frame " << kEnd << " differs";
  EXPECT_NE(plain.frames[g_save_at + 1].core, plain.frames[g_save_at + play_on].core) << "the machine moves";
}

TEST(E2E_rollback, RingSaveLoadAndResumeReplayTheDemoExactlyCompiled) { compare(false); }
TEST(E2E_rollback, RingSaveLoadAndResumeReplayTheDemoExactlyInterpreted) { compare(true); }

// Frames 1 and 2: the BIOS polls the drive in a countdown loop, the game
// has not written the GTE yet; loaded before the game starts (frame 18).
TEST(E2E_rollback, RingSaveLoadAndResumeReplayABootFrameExactly) {
  for (uint64_t at : {1u, 2u}) {
    SCOPED_TRACE(at);
    compare(false, at, 8);
  }
}

}  // namespace
