// The rollback controller over a toy machine and a scripted session: safe
// resume PCs and their choice, the snapshot schedule, the scheduler's
// binding and gates, the boot digest gate, the confirmed-input frontier,
// admission by phase, the run loop's null-PC recovery, loads and resumes;
// and two controllers over two toy machines in one process.
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "netplay_test_support.h"
#include "psx-runtime/devices/sio.h"
#include "psx-runtime/netplay/netplay_rollback.h"

using namespace np_test;
using namespace vor_netplay;

namespace {

// ---- Toy machine -----------------------------------------------------------------
// Its whole state is 64 bytes; an image is those bytes and the CPU context.
struct Toy {
  uint8_t state[64] = {};
  // PCs the port reports as resume candidates. Tests set them by hand to steer which candidate the
  // controller finds safe; 0 stands for no candidate.
  uint32_t last_check = 0, compiled_resume = 0;
  uint32_t site = 0, inexact = 0;  // a latched interpreted site; a PC the check cannot restart at
  // A nonzero top_level means a resume is running. toy_top_clear both ends it and counts the call.
  int top_level = 0, top_level_clears = 0;
  int media = 0;
  int canonicalized = 0;
  int refuse_load = 0;
  int resyncs = 0;
  // The clock behind toy_now. It moves when a test adds to it, so limits such as 99 against 100 ms
  // can be hit exactly without sleeping.
  int64_t now = 1000;
  std::vector<uint32_t> resumes;
  std::vector<uint32_t> saved_pcs;
};
// Copied as raw bytes into a malloc'd block and read back through a cast, so it must stay plain
// data with no owning members.
struct ToyImage {
  uint8_t state[64];
  CPUState cpu;
};

Toy& toy(void* user) { return *static_cast<Toy*>(user); }
// FNV-1a over the 64 state bytes, then XORed with register 1 so that a CPU-only change also alters
// the digest. A null cpu contributes 0.
uint32_t toy_digest(void* user, const CPUState* cpu) {
  uint32_t h = 2166136261u;
  for (uint8_t b : toy(user).state) h = (h ^ b) * 16777619u;
  return h ^ (cpu ? cpu->r[1] : 0);
}
uint32_t toy_cd(void*) { return 0xCDCDCDCDu; }
// Builds the image on the heap and hands the block to the ring; it is not freed here. The PC is
// logged before the store, so saved_pcs lists attempts, including one the ring might refuse.
int toy_save(void* user, RbeSnapRing* ring, uint32_t tick, const CPUState* image, uint32_t, uint32_t) {
  ToyImage* img = static_cast<ToyImage*>(std::malloc(sizeof(ToyImage)));
  std::memcpy(img->state, toy(user).state, 64);
  img->cpu = *image;
  toy(user).saved_pcs.push_back(image->pc);
  return rbe_snap_ring_store(ring, tick, img, sizeof *img);
}
// All checks come before the first write, so a refusal leaves both the toy's state and the
// caller's CPU as they were. The load-failure test depends on this.
int toy_image_load(void* user, const void* blob, size_t size, CPUState* cpu, uint32_t, uint32_t) {
  if (!blob || size != sizeof(ToyImage) || toy(user).refuse_load) return 0;
  const ToyImage* img = static_cast<const ToyImage*>(blob);
  std::memcpy(toy(user).state, img->state, 64);
  *cpu = img->cpu;
  return 1;
}
// Shares the checks of toy_image_load: a null blob from the ring ends as a return of 0, like a
// refused image.
int toy_load(void* user, const RbeSnapRing* ring, uint32_t tick, CPUState* cpu, uint32_t bios, uint32_t entry) {
  size_t size = 0;
  const void* blob = rbe_snap_ring_peek(ring, tick, &size);
  return toy_image_load(user, blob, size, cpu, bios, entry);
}
void toy_resync(void* user, CPUState*) { toy(user).resyncs++; }
void toy_info(void*, RbResumeInfo* out) { *out = RbResumeInfo{}; }
void toy_prepare(void*) {}
// Logs the PC and returns, where a resume that worked would not come back. The controller
// therefore reports the resume as failed, which the load test expects.
void toy_resume(void* user, uint32_t pc) { toy(user).resumes.push_back(pc); }
uint32_t toy_site(void* user) { return toy(user).site; }
// One PC at a time can be marked inexact. With the default of 0, every nonzero PC counts as exact.
int toy_exact(void* user, uint32_t pc) { return pc != toy(user).inexact; }
uint32_t toy_last_check(void* user) { return toy(user).last_check; }
uint32_t toy_compiled(void* user) { return toy(user).compiled_resume; }
int toy_top_active(void* user) { return toy(user).top_level; }
void toy_top_clear(void* user) {
  toy(user).top_level = 0;
  toy(user).top_level_clears++;
}
int toy_media(void* user) { return toy(user).media; }
void toy_canon(void* user, int) { toy(user).canonicalized++; }
void toy_enable(void*, int) {}
int64_t toy_now(void* user) { return toy(user).now; }

// The initialiser is positional, so its order must follow the fields of RbMachinePort. Several
// callbacks share a signature, and swapping two of those would still compile. The port keeps a raw
// pointer to the toy, which must outlive it.
RbMachinePort port_of(Toy* t) {
  return RbMachinePort{t,           toy_digest,     toy_cd,         toy_save,       toy_load,
                       toy_image_load, toy_resync,  toy_info,       toy_prepare,    toy_resume,
                       toy_site,    toy_exact,      toy_last_check, toy_compiled, toy_top_active, toy_top_clear, toy_media,
                       toy_canon,   toy_enable,     toy_now};
}

// ---- Scripted session --------------------------------------------------------------
// Its sim tick, the frame commits sent, and which ticks have inputs.
struct Script {
  uint32_t sim = 0;
  std::vector<std::pair<uint32_t, uint32_t>> sent;
  uint32_t inputs_through = 0;  // every seat has an input for ticks below this
  std::vector<uint32_t> resolved_sent, resolved_in;
  // Two of the arguments of send_rb_sync are not recorded. In the abort tests, a holds the wire
  // class and b the realign tick, with 0 for no realign.
  struct Sync {
    uint32_t epoch, a, b, c;
    uint8_t kind;
  };
  std::vector<Sync> syncs;
};
Script s_script;
// A non-null handle and nothing more: the ss_ functions ignore the session pointer and work on
// s_script directly. It must not be dereferenced as a real session. Since the script is global,
// two rigs in one test share it.
RNetSession* const kSession = reinterpret_cast<RNetSession*>(&s_script);

uint32_t ss_sim(const RNetSession*) { return s_script.sim; }
int ss_send(RNetSession*, uint32_t tick, uint32_t digest) {
  s_script.sent.emplace_back(tick, digest);
  return 0;
}
// No frame commit arrives through the session, so the peer's digests reach the controller only
// when a test notes them itself.
int ss_take(RNetSession*, uint32_t*, uint32_t*) { return 0; }
// Serves both the local and the remote peek and ignores the seat, so every seat has the same
// input. With inputs_through at 200, tick 199 is answered and tick 200 is not.
int ss_peek(const RNetSession*, int, uint32_t tick, RNetInputSample* out) {
  if (tick >= s_script.inputs_through) return 0;
  *out = RNetInputSample{};
  out->tick = tick;
  out->length = 8;
  out->valid = 1;
  // Buttons are active low, so two bytes of 0xFF mean nothing is pressed; the four 0x80 bytes are
  // centred sticks.
  out->payload[0] = out->payload[1] = 0xFF;
  out->payload[2] = out->payload[3] = out->payload[4] = out->payload[5] = 0x80;
  out->payload[7] = 1;
  return 1;
}
int ss_send_resolved(RNetSession*, uint32_t tick) {
  s_script.resolved_sent.push_back(tick);
  return 1;
}
// Hands out the queued peer watermarks one per call in arrival order, then returns 0, which lets a
// drain loop end.
int ss_take_resolved(RNetSession*, uint32_t* tick) {
  if (s_script.resolved_in.empty()) return 0;
  *tick = s_script.resolved_in.front();
  s_script.resolved_in.erase(s_script.resolved_in.begin());
  return 1;
}
int ss_send_sync(RNetSession*, uint32_t epoch, uint32_t a, uint32_t b, uint32_t c, uint8_t, uint8_t kind, uint8_t) {
  s_script.syncs.push_back(Script::Sync{epoch, a, b, c, kind});
  return 1;
}
void ss_advance(RNetSession*) { s_script.sim++; }
void ss_set_sim(RNetSession*, uint32_t tick) { s_script.sim = tick; }
void ss_destroy(RNetSession*) {}
int ss_bye(RNetSession*) { return 0; }
int ss_running(const RNetSession*) { return 0; }

PsxNetplaySessionOps scripted_ops() {
  // Value-initialised, so operations not assigned below stay empty. A test that drives the
  // controller into another session call needs an entry here first.
  PsxNetplaySessionOps ops{};
  ops.destroy = ss_destroy;
  ops.send_bye = ss_bye;
  ops.sim_tick = ss_sim;
  ops.is_running = ss_running;
  ops.send_rb_frame_commit = ss_send;
  ops.take_rb_frame_commit = ss_take;
  ops.peek_input = ss_peek;
  ops.peek_remote_input = ss_peek;
  ops.advance = ss_advance;
  ops.set_sim_tick = ss_set_sim;
  ops.send_rb_resolved = ss_send_resolved;
  ops.take_rb_resolved = ss_take_resolved;
  ops.send_rb_sync = ss_send_sync;
  return ops;
}

// One controller bound to a toy machine and the scripted session.
struct Rig {
  Toy machine;
  RbMachinePort port{};
  RbController controller{};
  RNetSession* session = kSession;
  CPUState cpu{};
  RbeInputHistory history{};
  RbeHashCheck hc{};
  uint32_t bios = 0x1234, entry = 0x80010000;
  int32_t players = 2, slot = 0, delay = 5;
  // The binding takes the address of this pointer, as it does of session, bios, entry and the
  // integers. A Rig must therefore not be moved or copied once it is bound.
  CPUState* cpu_ref = &cpu;

  // Shutdown and unbind act on the selected controller, so this rig's own is selected first.
  // Without that, a test with two rigs would shut one down twice and the other not at all. The
  // selection is cleared last, because the controller dies with the rig.
  ~Rig() {
    np_rb_use(&controller);
    psx_netplay_rb_shutdown();
    psx_netplay_rb_bind(nullptr);
    np_rb_use(nullptr);
  }
  // The order matters: the port goes into the controller before it is selected, the history and
  // hash check are reset before they are bound, and start comes after bind. On return this rig's
  // controller is the selected one, replacing that of any earlier rig.
  void bind_and_start() {
    port = port_of(&machine);
    controller.port = &port;
    np_rb_use(&controller);
    rbe_ih_reset(&history, 2);
    rbe_hc_reset(&hc);
    const PsxNetplayRbBinding b{&session, &cpu_ref, &history, &hc, &bios, &entry, &players, &slot, &delay, nullptr, nullptr};
    psx_netplay_rb_bind(&b);
    psx_netplay_rb_start();
  }
};

class Rollback : public NetplayTest {
 protected:
  // The script is replaced before each test because it is global. The operations are installed by
  // address, so they live in the fixture rather than in a local, and the alias table is switched
  // off so that a test has to ask for it.
  void SetUp() override {
    NetplayTest::SetUp();
    s_script = Script{};
    ops_ = scripted_ops();
    psx_netplay_set_session_ops(&ops_);
    np_rb_set_alias_game(0);
  }
  // The rigs are locals of the test bodies, so they have already shut down with the scripted
  // operations still installed. The scripted session leaves g_np before the base teardown runs,
  // and the operations are removed last.
  void TearDown() override {
    np_rb_use(nullptr);
    g_np.session = nullptr;
    g_np.active = 0;
    NetplayTest::TearDown();
    psx_netplay_set_session_ops(nullptr);
  }
  // Every tick from..to requested and polled at a safe RAM PC.
  void run_ticks(Rig& r, uint32_t from, uint32_t to) {
    r.machine.last_check = 0x80012340;
    for (uint32_t t = from; t <= to; t++) {
      s_script.sim = t;
      r.machine.state[0] = (uint8_t)t;
      psx_netplay_rb_request_snap(t);
      psx_netplay_rb_poll(&r.cpu, 0);
    }
  }
  std::vector<uint32_t> ring_ticks(const Rig& r, uint32_t through) {
    std::vector<uint32_t> out;
    for (uint32_t t = 0; t <= through; t++)
      if (rbe_snap_ring_has(r.controller.snaps, t)) out.push_back(t);
    return out;
  }
  PsxNetplaySessionOps ops_{};
};

// ---- Safe resume PCs ------------------------------------------------------------------

TEST_F(Rollback, a_resume_pc_is_aligned_dispatchable_and_in_bios_rom_or_ram_above_4k) {
  // The rows sit on the boundaries. 0x80000FFC is the last word under 4 KB and fails, while
  // 0x80001000 passes. 0x801FEFFC passes and 0x801FF000, where the top 4 KB of the 2 MB RAM
  // begins, fails. The exception vector 0xBFC00180 fails although the next word passes. One RAM
  // address is tried through its three segments.
  const struct {
    uint32_t pc;
    bool safe;
  } rows[] = {
      {0x80000080, false}, {0x80000000, false}, {0xBFC00180, false}, {0x80010001, false}, {0x80010002, false},
      {0x80000FFC, false}, {0x80000048, false}, {0, false},          {0x801FF000, false}, {0x80001000, true},
      {0x801FEFFC, true},  {0xA0001000, true},  {0x00001000, true},  {0xBFC00000, true},  {0xBFC00184, true},
      {0x1F800000, false},
  };
  for (const auto& row : rows) EXPECT_EQ(rb_resume_pc_ok(row.pc), row.safe) << std::hex << row.pc;
}

TEST_F(Rollback, the_boot_regime_takes_only_bios_pcs_and_the_alias_table_only_for_its_game) {
  Rig r;
  r.bind_and_start();
  r.cpu.r[31] = 0x8006CD54;
  r.cpu.pc = 0xBFC00400;
  r.machine.last_check = 0x80012340;  // game RAM, first candidate
  s_script.sim = 0;
  EXPECT_EQ(pick_snap_resume_pc(&r.cpu, 0), 0xBFC00400u);  // boot: the BIOS PC further down
  r.cpu.pc = 0x80012000;
  // With both the CPU's PC and the last check in game RAM, no BIOS candidate is left. The answer
  // is 0, meaning no snapshot yet, rather than a RAM address.
  EXPECT_EQ(pick_snap_resume_pc(&r.cpu, 0), 0u);
  s_script.sim = 10;
  EXPECT_EQ(pick_snap_resume_pc(&r.cpu, 0), 0x80012340u);
  r.machine.last_check = 0x80000080;  // a vector: skipped; sticky 0 skipped; $ra next
  EXPECT_EQ(pick_snap_resume_pc(&r.cpu, 0), 0x8006CD54u);
  // With the table on, the same $ra candidate 0x8006CD54 comes out as 0x8006CDA0. The last two
  // checks show that an alias target maps to itself, so applying the alias twice does no harm.
  np_rb_set_alias_game(1);
  EXPECT_EQ(pick_snap_resume_pc(&r.cpu, 0), 0x8006CDA0u);
  EXPECT_EQ(rb_resume_alias(0x800768C8), 0x80076880u);
  EXPECT_EQ(rb_resume_alias(0x80076880), 0x80076880u);
}

// The order shown is the latched interpreted site, then the PC passed in by the check, then the
// last check's PC. An entry that cannot restart exactly is passed over: marking 0x80016000 inexact
// gives 0x80015000, and marking that one with no site latched gives 0x80012340.
TEST_F(Rollback, the_checks_own_resume_points_come_first_where_execution_restarts_exactly) {
  Rig r;
  r.bind_and_start();
  s_script.sim = 10;
  r.machine.last_check = 0x80012340;
  EXPECT_EQ(pick_snap_resume_pc(&r.cpu, 0x80015000), 0x80015000u);
  r.machine.site = 0x80016000;
  EXPECT_EQ(pick_snap_resume_pc(&r.cpu, 0x80015000), 0x80016000u);
  r.machine.inexact = 0x80016000;
  EXPECT_EQ(pick_snap_resume_pc(&r.cpu, 0x80015000), 0x80015000u);
  r.machine.inexact = 0x80015000;
  r.machine.site = 0;
  EXPECT_EQ(pick_snap_resume_pc(&r.cpu, 0x80015000), 0x80012340u);
}

// ---- Snapshot schedule -----------------------------------------------------------------

TEST_F(Rollback, live_play_keeps_every_sixteenth_tick_and_the_last_eight_others) {
  Rig r;
  r.bind_and_start();
  run_ticks(r, 1, 100);
  const std::vector<uint32_t> want = {16, 32, 48, 64, 80, 92, 93, 94, 95, 96, 97, 98, 99, 100};
  EXPECT_EQ(ring_ticks(r, 100), want);
}

TEST_F(Rollback, during_video_every_second_tick_is_kept_or_every_fourth_without_media_keyframes) {
  for (const char* kf : {"", "0"}) {
    SCOPED_TRACE(kf);
    env().clear();
    if (*kf) env()["PSX_NET_FMV_MEDIA_KF"] = kf;
    Rig r;
    r.bind_and_start();
    // Set before the first tick so that the whole run counts as video. With the variable at 0,
    // ticks 4, 8, 12 and 16 are kept, and the live window of recent ticks does not apply.
    r.machine.media = 1;
    run_ticks(r, 1, 16);
    const std::vector<uint32_t> want = *kf ? std::vector<uint32_t>{4, 8, 12, 16}
                                           : std::vector<uint32_t>{2, 4, 6, 8, 10, 12, 14, 16};
    EXPECT_EQ(ring_ticks(r, 16), want);
    // Shuts down while the rig is still alive; its destructor then shuts down a second time, so
    // shutdown has to tolerate being repeated.
    psx_netplay_rb_shutdown();
  }
}

// A value out of range falls back to the default instead of being clamped: an interval of 33 gives
// 16, not 32, and a window of 25 gives 8, not 24. The limits 32 and 24 themselves are accepted.
// Zero is a valid window but not a valid interval.
TEST_F(Rollback, the_interval_and_window_follow_their_variables_within_range) {
  const struct {
    const char* interval;
    const char* dense;
    uint32_t want_interval, want_dense;
  } rows[] = {{"8", "0", 8, 0}, {"33", "25", 16, 8}, {"0", "24", 16, 24}, {"x", "3", 16, 3}, {"32", "", 32, 8}};
  for (const auto& row : rows) {
    env().clear();
    env()["PSX_NET_SNAP_INTERVAL"] = row.interval;
    env()["PSX_NET_SNAP_DENSE"] = row.dense;
    Rig r;
    r.bind_and_start();
    EXPECT_EQ(snap_interval(), row.want_interval) << row.interval;
    EXPECT_EQ(tip_dense_window(), row.want_dense) << row.dense;
    psx_netplay_rb_shutdown();
  }
}

// At tick 0 each candidate of the first poll lies in game RAM, so the request is deferred but
// stays pending. The second poll saves it without a new request, once the compiled resume gives a
// BIOS PC. The pads are made canonical once over both polls, at the save.
TEST_F(Rollback, tick_zero_is_snapshotted_only_at_a_bios_pc_with_canonical_pads) {
  Rig r;
  r.bind_and_start();
  s_script.sim = 0;
  r.cpu.pc = 0x80012000;
  r.machine.last_check = 0x80012340;
  psx_netplay_rb_request_snap(0);
  const std::string out = captured([&] { psx_netplay_rb_poll(&r.cpu, 0x80012344); });
  EXPECT_NE(out.find("tarvel: rb snap save DEFERRED tick=0"), std::string::npos) << out;
  EXPECT_FALSE(rbe_snap_ring_has(r.controller.snaps, 0));
  r.machine.compiled_resume = 0xBFC06F0C;
  captured([&] { psx_netplay_rb_poll(&r.cpu, 0); });
  ASSERT_TRUE(rbe_snap_ring_has(r.controller.snaps, 0));
  EXPECT_EQ(r.machine.saved_pcs.back(), 0xBFC06F0Cu);
  EXPECT_EQ(r.machine.canonicalized, 1);
}

// Request 5 finds no safe PC at sim 5. By the time one exists the sim is at 6, and saving then
// would file the state of tick 6 under tick 5, so the request is dropped. Request 7 is overtaken
// in the same way at sim 8 but must print no DROP line of its own.
TEST_F(Rollback, a_request_the_sim_passed_before_a_safe_pc_is_dropped_once_not_saved_late) {
  Rig r;
  r.bind_and_start();
  s_script.sim = 5;
  r.cpu.pc = 0;
  psx_netplay_rb_request_snap(5);
  captured([&] { psx_netplay_rb_poll(&r.cpu, 0); });
  s_script.sim = 6;
  r.machine.last_check = 0x80012340;
  const std::string out = captured([&] {
    psx_netplay_rb_poll(&r.cpu, 0);
    psx_netplay_rb_request_snap(7);
    s_script.sim = 8;
    r.machine.last_check = 0;
    psx_netplay_rb_poll(&r.cpu, 0);
  });
  EXPECT_NE(out.find("tarvel: rb snap save DROP tick=5 — sim advanced to 6"), std::string::npos) << out;
  EXPECT_EQ(out.find("DROP tick=7"), std::string::npos) << out;
  EXPECT_EQ(psx_netplay_rb_snap_count(), 0u);
}

// ---- Scheduler binding and gates ------------------------------------------------------

TEST_F(Rollback, the_scheduler_binding_carries_the_drivers_values_and_the_eleven_gates) {
  RNetSession* session = nullptr;
  int32_t d = 5, p = 8, slot = 1;
  const NpSchedValues v{&session, &d, &p, &slot, 1};
  const RbeSchedBinding b = np_sched_binding(&v);
  EXPECT_EQ(b.session_ref, &session);
  EXPECT_EQ(b.delay_ref, &d);
  EXPECT_EQ(b.prediction_ref, &p);
  EXPECT_EQ(b.local_slot_ref, &slot);
  EXPECT_EQ(b.relayed, 1u);
  EXPECT_EQ(b.rollback_floor_ref, nullptr);
  EXPECT_EQ(b.user, nullptr);
  EXPECT_EQ(b.now_ms, &np_gate_now_ms);
  EXPECT_EQ(b.rtt_ms, &np_gate_rtt_ms);
  EXPECT_EQ(b.episode_active, &np_gate_episode_active);
  EXPECT_EQ(b.tip_holding, &np_gate_tip_holding);
  EXPECT_EQ(b.lockstep_no_invent, &np_gate_lockstep_no_invent);
  EXPECT_EQ(b.lockstep_stall_tag, &np_gate_lockstep_stall_tag);
  EXPECT_EQ(b.media_active, &np_gate_media_active);
  EXPECT_EQ(b.desync_hold, &np_gate_desync_hold);
  EXPECT_EQ(b.pre_admit_hold, &np_gate_pre_admit_hold);
  EXPECT_EQ(b.episode_count, &np_gate_episode_count);
  EXPECT_EQ(b.replay_ticks_total, &np_gate_replay_ticks_total);
}

// Each row clears one more leading flag while the later ones stay set, which proves the priority
// and not just the mapping. With all of them clear the tag falls back to fmv_lockstep.
TEST_F(Rollback, the_stall_tag_names_the_first_video_condition_that_holds) {
  const struct {
    NpFmvState fmv;
    const char* tag;
  } rows[] = {
      {{1, 1, 1, 1, 0}, "fmv_media"},   {{0, 1, 1, 1, 0}, "fmv_desync_hold"}, {{0, 0, 1, 1, 0}, "heal_sticky"},
      {{0, 0, 0, 1, 0}, "fmv_settle"},  {{0, 0, 0, 0, 0}, "fmv_lockstep"},
  };
  for (const auto& row : rows) EXPECT_STREQ(np_stall_tag_for(row.fmv), row.tag);
}

TEST_F(Rollback, the_pre_admit_hold_is_the_boot_gate_for_tick_one_outside_an_episode) {
  Rig r;
  r.bind_and_start();
  // With a local digest and no peer digest the boot gate stays shut, so tick 1 is held. Ticks 0
  // and 2 pass and leave the caller's tag untouched.
  psx_netplay_rb_boot_dig0_note_local(0xAAAA);
  const char* tag = nullptr;
  captured([&] { EXPECT_EQ(np_gate_pre_admit_hold(nullptr, 1, 6, &tag), 1); });
  EXPECT_STREQ(tag, "boot_dig0_wait");
  tag = nullptr;
  EXPECT_EQ(np_gate_pre_admit_hold(nullptr, 2, 7, &tag), 0);
  EXPECT_EQ(np_gate_pre_admit_hold(nullptr, 0, 5, &tag), 0);
  EXPECT_EQ(tag, nullptr);
  // Setting the phase is enough to count as an episode, with no episode begun. Tick 1 then passes
  // although the boot gate is still shut; otherwise the gate could block a replay through tick 1.
  rnet_rb_set_phase(r.controller.rb, RNET_RB_PHASE_REPLAY);
  EXPECT_EQ(np_gate_pre_admit_hold(nullptr, 1, 6, &tag), 0);
  EXPECT_EQ(np_gate_episode_active(nullptr), 1);
}

// ---- Boot digest gate -------------------------------------------------------------------

TEST_F(Rollback, the_boot_gate_holds_until_both_tick_zero_digests_agree_retransmitting_every_100ms) {
  Rig r;
  r.bind_and_start();
  std::string out = captured([&] { EXPECT_EQ(psx_netplay_rb_boot_dig0_gate(), 1); });
  EXPECT_NE(out.find("tarvel: rb boot dig0 wait — local dig0 not published"), std::string::npos);
  EXPECT_TRUE(s_script.sent.empty());
  psx_netplay_rb_boot_dig0_note_local(0x1111);
  out = captured([&] {
    EXPECT_EQ(psx_netplay_rb_boot_dig0_gate(), 1);
    // The first call sends at time 1000. At 1099 the gate is still quiet and at 1100 it sends
    // again, which makes the two sends counted below.
    r.machine.now += 99;
    EXPECT_EQ(psx_netplay_rb_boot_dig0_gate(), 1);
    r.machine.now += 1;
    EXPECT_EQ(psx_netplay_rb_boot_dig0_gate(), 1);
  });
  EXPECT_NE(out.find("tarvel: rb boot dig0 wait — peer dig0 missing (rexmit local=00001111)"), std::string::npos);
  ASSERT_EQ(s_script.sent.size(), 2u);  // at once, then 100 ms later
  EXPECT_EQ(s_script.sent[0], std::make_pair(0u, 0x1111u));
  // A digest that disagrees keeps the gate shut but is not final: a later note from the peer
  // replaces 0x2222 with 0x1111 and the gate opens. Comparing the whole captured text proves that
  // the mismatch is printed once for two calls.
  psx_netplay_rb_boot_dig0_note_peer(0x2222);
  out = captured([&] {
    EXPECT_EQ(psx_netplay_rb_boot_dig0_gate(), 1);
    EXPECT_EQ(psx_netplay_rb_boot_dig0_gate(), 1);
  });
  EXPECT_EQ(out, "tarvel: rb boot dig0 MISMATCH local=00001111 peer=00002222 (hold; rematch BIOS backend / HLE plan?)\n");
  psx_netplay_rb_boot_dig0_note_peer(0x1111);
  const size_t before = s_script.sent.size();
  out = captured([&] {
    EXPECT_EQ(psx_netplay_rb_boot_dig0_gate(), 0);
    EXPECT_EQ(psx_netplay_rb_boot_dig0_gate(), 0);
  });
  EXPECT_EQ(out, "tarvel: rb boot dig0 synced core=00001111\n");
  EXPECT_EQ(s_script.sent.size(), before + 1);  // one last retransmit, then none
}

TEST_F(Rollback, the_boot_gate_reads_the_hash_checks_tick_zero_digests_when_nothing_was_noted) {
  Rig r;
  r.bind_and_start();
  rbe_hc_note_local(&r.hc, 0, 0x77);
  rbe_hc_note_peer(&r.hc, 0, 0x77);
  captured([&] { EXPECT_EQ(psx_netplay_rb_boot_dig0_gate(), 0); });
  psx_netplay_rb_cold_reset();  // closes the gate again
  // The hash check must be emptied as well as the gate closed. The gate falls back to its
  // tick-zero digests, so leaving the equal pair there would open it again at once.
  rbe_hc_reset(&r.hc);
  captured([&] { EXPECT_EQ(psx_netplay_rb_boot_dig0_gate(), 1); });
}

// ---- Input frontier ---------------------------------------------------------------------

TEST_F(Rollback, the_frontier_stops_before_the_first_unconfirmed_tick_and_looks_128_ahead) {
  Rig r;
  r.bind_and_start();
  EXPECT_EQ(psx_netplay_rb_confirmed_frontier(0), 0u);
  EXPECT_EQ(psx_netplay_rb_confirmed_frontier(10), 9u);
  s_script.inputs_through = 200;
  EXPECT_EQ(psx_netplay_rb_confirmed_frontier(0), 127u);
  EXPECT_EQ(psx_netplay_rb_confirmed_frontier(100), 199u);
  // The confirmed inputs were promoted into the history on the way.
  RbeInputFrame f;
  ASSERT_TRUE(rbe_ih_get(&r.history, 1, 150, &f));
  EXPECT_EQ(f.predicted, 0);
  // A history frame that is not predicted counts by itself.
  s_script.inputs_through = 0;
  // The session has no inputs any more, so 199 can come only from the frames that the earlier call
  // from 100 filed in the history.
  EXPECT_EQ(psx_netplay_rb_confirmed_frontier(150), 199u);
}

// ---- Admission by phase -------------------------------------------------------------------

TEST_F(Rollback, admission_follows_the_episode_phase) {
  Rig r;
  r.bind_and_start();
  RbController& c = r.controller;
  run_ticks(r, 16, 16);
  ASSERT_TRUE(rbe_snap_ring_has(c.snaps, 16));
  // Live with a pending load: applied, nothing admitted, the resume pending.
  r.machine.state[0] = 99;
  c.load_valid = 1;
  c.load_tick = 16;
  captured([&] { EXPECT_EQ(psx_netplay_rb_try_admit(), 0); });
  EXPECT_EQ(r.machine.state[0], 16);
  EXPECT_TRUE(c.resume_valid);
  EXPECT_EQ(psx_netplay_rb_load_pending(), 1);
  // Cleared by hand because a pending resume blocks admission by itself, as the replay step below
  // shows. Leaving it set would hide whether the phase is what refuses.
  c.resume_valid = 0;
  for (uint32_t p : {RNET_RB_PHASE_SEAL, RNET_RB_PHASE_VERIFY, RNET_RB_PHASE_TIP_HOLD, RNET_RB_PHASE_COMMIT}) {
    rnet_rb_set_phase(c.rb, p);
    // Set again for each phase so that a frame is waiting to be admitted and the refusal can be
    // put down to the phase.
    c.needs_advance = 1;
    EXPECT_EQ(psx_netplay_rb_try_admit(), 0) << p;
  }
  RNetRbEpisode ep{};
  ep.epoch_id = 8;
  ep.load_tick = 16;
  ep.target_tick = 20;
  rnet_rb_begin_episode(c.rb, &ep);
  rnet_rb_set_phase(c.rb, RNET_RB_PHASE_REPLAY);
  c.needs_advance = 1;
  EXPECT_EQ(psx_netplay_rb_try_admit(), 1);
  // Even in replay with a frame waiting, a pending resume comes first: the machine has not yet
  // restarted at the loaded PC.
  c.resume_valid = 1;
  EXPECT_EQ(psx_netplay_rb_try_admit(), 0);
  c.resume_valid = 0;
  c.needs_advance = 0;
  // The episode ends at tick 20, so at sim 21 nothing is left to replay. Both calls refuse and the
  // stall line is printed once.
  s_script.sim = 21;
  const std::string out = captured([&] {
    EXPECT_EQ(psx_netplay_rb_try_admit(), 0);
    EXPECT_EQ(psx_netplay_rb_try_admit(), 0);
  });
  EXPECT_EQ(out, "tarvel: rb try_admit stall sim=21 > target=20 (phase=Replay)\n");
  EXPECT_EQ(psx_netplay_is_resimulating(), 1);
}

TEST_F(Rollback, a_replay_with_no_finished_frame_for_five_seconds_is_a_stall) {
  Rig r;
  r.bind_and_start();
  RbController& c = r.controller;
  rnet_rb_set_phase(c.rb, RNET_RB_PHASE_REPLAY);
  // The progress mark is set by hand at the current time, as no frame finishes in this test. At
  // 4999 ms past the mark the phase must still be Replay.
  c.replay_progress_valid = 1;
  c.replay_progress_ms = r.machine.now;
  r.machine.now += 4999;
  psx_netplay_rb_poll_replay_stall();  // the abort is the episode logic's; nothing else changes
  EXPECT_EQ(rnet_rb_get_phase(c.rb), (uint32_t)RNET_RB_PHASE_REPLAY);
}

// ---- Null-PC recovery ---------------------------------------------------------------------

TEST_F(Rollback, the_null_pc_recovery_takes_the_first_safe_candidate_while_a_resume_runs) {
  Rig r;
  r.bind_and_start();
  uint32_t pc = 0;
  r.cpu.r[31] = 0x80020000;
  EXPECT_EQ(psx_netplay_rb_recover_null_pc(&r.cpu, &pc), 0);  // no resume running
  r.machine.top_level = 1;
  std::string out = captured([&] { EXPECT_EQ(psx_netplay_rb_recover_null_pc(&r.cpu, &pc), 1); });
  EXPECT_EQ(pc, 0x80020000u);
  EXPECT_EQ(psx_netplay_rb_sticky_bb_pc(), 0x80020000u);
  EXPECT_EQ(out, "tarvel: rb recover null-pc → 0x80020000 (ra=0x80020000 sticky=0x00000000)\n");
  r.cpu.r[31] = 0x80000080;  // unsafe: the sticky PC next
  captured([&] { EXPECT_EQ(psx_netplay_rb_recover_null_pc(&r.cpu, &pc), 1); });
  EXPECT_EQ(pc, 0x80020000u);
  r.controller.sticky_pc = 0;
  r.machine.last_check = 0x80000FF0;
  r.machine.compiled_resume = 0x80030000;
  captured([&] { EXPECT_EQ(psx_netplay_rb_recover_null_pc(&r.cpu, &pc), 1); });
  EXPECT_EQ(pc, 0x80030000u);
  r.machine.compiled_resume = 0;
  // The previous recovery stored 0x80030000 here, so it must be cleared again before there is
  // truly no candidate left. Running out of candidates also ends the resume, which the check on
  // top_level confirms.
  r.controller.sticky_pc = 0;
  out = captured([&] { EXPECT_EQ(psx_netplay_rb_recover_null_pc(&r.cpu, &pc), 0); });
  EXPECT_EQ(out, "tarvel: rb recover null-pc FAILED ra=0x80000080 sticky=0x00000000\n");
  EXPECT_EQ(r.machine.top_level, 0);
}

// ---- Loads and resumes ------------------------------------------------------------------------

TEST_F(Rollback, a_refused_image_aborts_the_load_and_leaves_the_machine_unchanged) {
  Rig r;
  r.bind_and_start();
  run_ticks(r, 32, 32);
  r.machine.state[0] = 77;
  // The ring does hold tick 32, as has=1 in the message shows, so the failure comes from the
  // machine rejecting the image and not from a missing snapshot. The state must stay at 77, and no
  // resync may follow a load that did not happen.
  r.machine.refuse_load = 1;
  r.controller.load_valid = 1;
  r.controller.load_tick = 32;
  const std::string out = captured([&] { try_apply_pending_load(&r.cpu); });
  EXPECT_NE(out.find("tarvel: rb snap load FAILED tick=32 (pin=0 has=1 count=1 newest=32)"), std::string::npos);
  EXPECT_EQ(r.machine.state[0], 77);
  EXPECT_EQ(r.machine.resyncs, 0);
  EXPECT_EQ(psx_netplay_rb_load_pending(), 0);  // dropped, not retried at every admission
}

TEST_F(Rollback, a_load_resumes_at_a_safe_pc_and_tick_zero_resumes_in_the_bios) {
  Rig r;
  r.bind_and_start();
  run_ticks(r, 48, 48);
  // The image's PC is unsafe: it is rewritten to a safe candidate.
  r.machine.last_check = 0x80000FF0;
  r.controller.sticky_pc = 0x80044440;
  size_t size = 0;
  // Peek returns the ring's own block, so writing through the cast changes the stored snapshot
  // itself. That is how a snapshot with an unsafe PC gets into the ring, which a normal save would
  // not file.
  ToyImage* img = static_cast<ToyImage*>(const_cast<void*>(rbe_snap_ring_peek(r.controller.snaps, 48, &size)));
  img->cpu.pc = 0x80000080;
  r.controller.load_valid = 1;
  r.controller.load_tick = 48;
  std::string out = captured([&] { try_apply_pending_load(&r.cpu); });
  EXPECT_NE(out.find("tarvel: rb snap pc rewrite tick=48 snap=0x80000080 -> 0x80044440"), std::string::npos) << out;
  EXPECT_EQ(r.cpu.pc, 0x80044440u);
  EXPECT_EQ(r.machine.resyncs, 1);
  ASSERT_TRUE(r.controller.resume_valid);
  // The resume runs at the interrupt check and clears the pending resume.
  out = captured([] { psx_netplay_rb_flush_resume(); });
  ASSERT_EQ(r.machine.resumes.size(), 1u);
  EXPECT_EQ(r.machine.resumes[0], 0x80044440u);
  EXPECT_NE(out.find("tarvel: rb flush_resume pc=0x80044440"), std::string::npos);
  EXPECT_NE(out.find("tarvel: rb flush_resume RETURNED (resume failed)"), std::string::npos);  // the toy returns
  EXPECT_FALSE(r.controller.resume_valid);

  // A boot snapshot whose PC is in game RAM: a BIOS candidate, else the
  // reset vector.
  s_script.sim = 0;
  r.machine.compiled_resume = 0;
  r.machine.last_check = 0x80012340;
  r.cpu.pc = 0xBFC00000;
  psx_netplay_rb_request_snap(0);
  // Given after the request but before the poll, so that the save at tick 0 finds a BIOS PC and
  // goes through. The stored PC is then overwritten with one in game RAM.
  r.machine.compiled_resume = 0xBFC01000;
  captured([&] { psx_netplay_rb_poll(&r.cpu, 0); });
  ASSERT_TRUE(rbe_snap_ring_has(r.controller.snaps, 0));
  img = static_cast<ToyImage*>(const_cast<void*>(rbe_snap_ring_peek(r.controller.snaps, 0, &size)));
  img->cpu.pc = 0x80050000;
  s_script.sim = 60;
  // Withdrawn again so that the load cannot pick 0xBFC01000. The last check and the sticky PC are
  // both in RAM, and the resume has to start at the reset vector 0xBFC00000.
  r.machine.compiled_resume = 0;
  r.controller.load_valid = 1;
  r.controller.load_tick = 0;
  out = captured([&] { try_apply_pending_load(&r.cpu); });
  EXPECT_NE(out.find("tarvel: rb snap tick=0 rejected game pc=0x80050000 -> 0xbfc00000"), std::string::npos) << out;
  EXPECT_EQ(r.cpu.pc, 0xBFC00000u);
}

// Buttons are active low: 0xFFF7 has bit 3 clear, which is the held button, and 0xFFFF means
// nothing is pressed. The real machine's resync must carry that clear bit to port 0, or a button
// held across a load would read as released until it is pressed again.
TEST_F(Rollback, after_a_load_a_button_held_locally_but_released_in_the_image_is_pressed_at_the_port) {
  Rig r;
  r.bind_and_start();
  g_np.session = kSession;
  g_np.active = 1;
  g_np.local_slot = 0;
  const PsxNetPad start{0xFFF7, {0x80, 0x80, 0x80, 0x80}, 0, 1};
  psx_netplay_stage_local(&start);
  sio_set_pad_state_slot(0, 0xFFFF);  // the restored state: nothing pressed
  np_rb_real_machine()->resync_after_load(nullptr, &r.cpu);  // ends in the front end's merge
  EXPECT_EQ(sio_get_pad_buttons_slot(0) & 0xFFFF, 0xFFF7);
}

// ---- Two controllers ----------------------------------------------------------------------------

TEST_F(Rollback, two_controllers_over_two_toy_machines_keep_their_own_rings_and_gates) {
  Rig a, b;
  a.bind_and_start();
  run_ticks(a, 16, 16);
  psx_netplay_rb_boot_dig0_note_local(0xA);
  b.bind_and_start();
  run_ticks(b, 32, 32);
  EXPECT_EQ(ring_ticks(b, 40), std::vector<uint32_t>{32});
  // Starting and running b must not have touched a: its ring still holds 16 alone and its boot
  // digest is still noted, while b has neither. The digest was noted while a was selected, which
  // decides where it was filed.
  np_rb_use(&a.controller);
  EXPECT_EQ(ring_ticks(a, 40), std::vector<uint32_t>{16});
  EXPECT_TRUE(a.controller.boot_local_valid);
  EXPECT_FALSE(b.controller.boot_local_valid);
  psx_netplay_rb_shutdown();
  np_rb_use(&b.controller);
}

// ---- Agreed watermark and load-tick choice ---------------------------------------

// Files a toy image under each tick not yet in the ring.
void fill_ring(Rig& r, const std::vector<uint32_t>& ticks) {
  for (uint32_t t : ticks) {
    // Leaves an existing image alone, so a test can call this again after a realign to put back
    // just the snapshots that were dropped.
    if (rbe_snap_ring_has(r.controller.snaps, t)) continue;
    ToyImage* img = static_cast<ToyImage*>(std::calloc(1, sizeof(ToyImage)));
    img->state[0] = (uint8_t)t;
    // A fatal assertion in a helper ends the helper, not the test that called it; the test is
    // still marked as failed.
    ASSERT_TRUE(rbe_snap_ring_store(r.controller.snaps, t, img, sizeof *img));
  }
}

// One row: the starting state, then the expected result. A zero in peer_resolved or
// holdoff_frontier skips that step of the setup, and load is checked only when ok is 1.
struct LoadCase {
  const char* name;
  std::vector<uint32_t> ring;
  int agreed_valid;
  uint32_t agreed, span_lo;
  int64_t hc_through;  // -1: the hash check has agreed nothing
  uint32_t peer_resolved;
  uint32_t holdoff_frontier;  // nonzero: a tip-hold commit just happened, its frontier
  // The highest tick the load may use. With snapshots 16, 32 and 48 and a bound of 40, the choice
  // is 32 even though 48 is agreed.
  uint32_t bound;
  int ok;
  uint32_t load;
  uint32_t agreed_after;
};

// The load and the watermark can part. A peer at 32 under an agreed 48 gives load 32 and leaves
// the watermark at 48. A peer at 40 over an agreed 32 gives load 40, which is no multiple of 16,
// and the watermark stays at 32. In the walk, 400 - 255 = 145 is the lowest tick in reach, so 140
// is refused.
TEST_F(Rollback, the_load_tick_comes_from_the_agreed_watermark_healed_advanced_raised_and_clamped) {
  const LoadCase cases[] = {
      // Live advance: the newest confirmed multiple of 16 with a snapshot, not the newest snapshot.
      {"advance to 32, not 36", {16, 20, 24, 32, 36}, 1, 16, 16, 36, 0, 0, 50, 1, 32, 32},
      {"nothing confirmed past the watermark", {16, 32}, 1, 16, 16, 20, 0, 0, 40, 1, 16, 16},
      {"the bound caps the walk", {16, 32, 48}, 1, 48, 48, 48, 0, 0, 40, 1, 32, 48},
      // Heals: the watermark's snapshots left the ring.
      {"HEAL to the newest confirmed aligned", {32, 48, 64}, 1, 16, 16, 64, 0, 0, 70, 1, 64, 64},
      {"HEAL-FORCE when nothing confirmed is left", {32, 48, 50}, 1, 16, 16, 20, 0, 0, 60, 1, 48, 48},
      {"BOOTSTRAP an invalid watermark", {16, 32, 40}, 0, 0, 0, -1, 0, 0, 45, 1, 32, 32},
      // The walk: at most 255 ticks below its start.
      {"a snapshot 256 below is out of reach", {140, 500}, 1, 400, 100, -1, 0, 0, 600, 0, 0, 400},
      {"255 below is in reach", {145, 500}, 1, 400, 100, -1, 0, 0, 600, 1, 145, 400},
      // The peer's watermark: raises the base, and clamps it while the gate blocks.
      {"peer RESOLVED clamps below the agreed", {16, 32, 48}, 1, 48, 48, 32, 32, 0, 60, 1, 32, 48},
      {"peer RESOLVED above raises to the hc tick", {16, 32, 40}, 1, 32, 32, 40, 40, 0, 60, 1, 40, 32},
      // For 300 ms after a tip-hold commit: no live advance, the load clamps to its frontier.
      {"holdoff clamps and holds the watermark", {16, 32, 48}, 1, 32, 32, 48, 0, 16, 60, 1, 16, 32},
  };
  for (const LoadCase& k : cases) {
    SCOPED_TRACE(k.name);
    Rig r;
    r.bind_and_start();
    s_script = Script{};
    fill_ring(r, k.ring);
    RbAgreed& a = r.controller.agreed;
    a.valid = k.agreed_valid;
    a.through = k.agreed;
    a.span_lo = k.span_lo;
    if (k.hc_through >= 0) rbe_hc_prime_after(&r.hc, (uint32_t)k.hc_through);
    if (k.peer_resolved) np_rb_apply_peer_resolved(k.peer_resolved);
    if (k.holdoff_frontier) {
      // The record's frontier goes to 0 and then up to the wanted tick before the commit is noted,
      // so the holdoff sees 16. The hash check at 48 would otherwise lift the watermark from 32 to
      // 48.
      rnet_rb_demote_resolved_through(r.controller.rb, 0);
      rnet_rb_set_peer_convergence(r.controller.rb, k.holdoff_frontier);
      np_rb_note_tip_hold_commit();
    }
    uint32_t load = 0;
    EXPECT_EQ(np_rb_choose_load_tick(k.bound, &load), k.ok);
    if (k.ok) {
      EXPECT_EQ(load, k.load);
    }
    EXPECT_EQ(a.through, k.agreed_after);
  }
}

// With digests agreed through 40, the newest multiple of 16 that has a snapshot is 32, and it is
// sent three times. A pending load then holds the watermark at 32 although 48 is both confirmed
// and stored; the same call moves it once the load is gone.
TEST_F(Rollback, an_advanced_watermark_is_advertised_three_times_and_raises_the_records_frontier) {
  Rig r;
  r.bind_and_start();
  fill_ring(r, {16, 32});
  r.controller.agreed.valid = 1;
  rbe_hc_prime_after(&r.hc, 40);
  np_rb_advance_agreed_from_hc();
  EXPECT_EQ(s_script.resolved_sent, (std::vector<uint32_t>{32, 32, 32}));
  EXPECT_EQ(rnet_rb_resolved_through(r.controller.rb), 32u);
  // Not while a load is pending.
  rbe_hc_prime_after(&r.hc, 60);
  fill_ring(r, {48});
  r.controller.load_valid = 1;
  np_rb_advance_agreed_from_hc();
  EXPECT_EQ(r.controller.agreed.through, 32u);
  r.controller.load_valid = 0;
  np_rb_advance_agreed_from_hc();
  EXPECT_EQ(r.controller.agreed.through, 48u);
  // The peer's messages raise its watermark, only upwards.
  s_script.resolved_in = {20, 64, 30};
  // The queue holds 20, 64 and 30. The maximum, 64, must remain although 30 arrives last, and the
  // record's own frontier follows it.
  np_rb_drain_peer_resolved();
  EXPECT_EQ(r.controller.agreed.peer_resolved, 64u);
  EXPECT_EQ(rnet_rb_resolved_through(r.controller.rb), 64u);
}

// A gate for tick 48 blocks while the peer stands at 32: still at 499 ms, no more at 500. A fresh
// watermark of 40 arms it again. With the sticky flag set it still blocks 10 seconds later, until
// the peer reports 48, which also clears the flag.
TEST_F(Rollback, the_peer_resolved_gate_expires_after_500ms_but_never_after_a_deep_nack) {
  Rig r;
  r.bind_and_start();
  EXPECT_EQ(np_rb_peer_resolved_gate_blocks(48), 0) << "no peer watermark: no gate";
  np_rb_apply_peer_resolved(32);
  EXPECT_EQ(np_rb_peer_resolved_gate_blocks(32), 0);
  EXPECT_EQ(np_rb_peer_resolved_gate_blocks(48), 1);
  r.machine.now += 499;
  EXPECT_EQ(np_rb_peer_resolved_gate_blocks(48), 1);
  r.machine.now += 1;
  EXPECT_EQ(np_rb_peer_resolved_gate_blocks(48), 0);
  EXPECT_EQ(np_rb_peer_resolved_gate_blocks(48), 0) << "expired until a watermark advances";
  np_rb_apply_peer_resolved(40);
  EXPECT_EQ(np_rb_peer_resolved_gate_blocks(48), 1);
  // A deep keep-live NACK: blocks without expiry until the peer reaches the tick.
  r.controller.agreed.past_frontier_sticky = 1;
  r.machine.now += 10000;
  EXPECT_EQ(np_rb_peer_resolved_gate_blocks(48), 1);
  np_rb_apply_peer_resolved(48);
  EXPECT_EQ(r.controller.agreed.past_frontier_sticky, 0);
  EXPECT_EQ(np_rb_peer_resolved_gate_blocks(48), 0);
}

TEST_F(Rollback, the_tip_hold_holdoff_lasts_300ms_and_the_provable_tick_needs_confirmation) {
  Rig r;
  r.bind_and_start();
  EXPECT_FALSE(np_rb_tip_hold_holdoff_active());
  np_rb_note_tip_hold_commit();
  r.machine.now += 299;
  EXPECT_TRUE(np_rb_tip_hold_holdoff_active());
  r.machine.now += 1;
  EXPECT_FALSE(np_rb_tip_hold_holdoff_active());
  // Zero means that nothing has been confirmed yet. Priming the hash check at 77 moves the answer
  // to 77.
  EXPECT_EQ(np_rb_hc_provable_through(), 0u);
  rbe_hc_prime_after(&r.hc, 77);
  EXPECT_EQ(np_rb_hc_provable_through(), 77u);
}

// ---- Aborts, realigns and the rewind cooldown ---------------------------------------

// Opens an episode in the record at the given phase.
void open_episode(Rig& r, uint32_t epoch, uint32_t load, uint32_t target, uint32_t ph) {
  RNetRbEpisode e{};
  e.epoch_id = epoch;
  e.mismatch_tick = load + 1;
  e.load_tick = load;
  e.target_tick = target;
  e.corrected_slot = 1;
  e.local_origin = 1;
  rnet_rb_begin_episode(r.controller.rb, &e);
  rnet_rb_set_phase(r.controller.rb, ph);
}
// The live realign the abort queued, carried out.
void carry_out_realign(Rig& r) {
  r.controller.load_valid = 0;
  r.controller.live_realign = 0;
}

TEST_F(Rollback, a_plain_abort_tells_the_peer_clears_the_episode_and_keeps_a_pending_realign) {
  Rig r;
  r.bind_and_start();
  open_episode(r, 0x0B, 32, 40, RNET_RB_PHASE_REPLAY);
  r.controller.resume_valid = r.controller.needs_advance = r.controller.snap_applied = 1;
  // Together these two describe a queued live realign. The abort clears the episode's own flags
  // but must keep this load, or the machine would stay on the state the realign was meant to
  // replace.
  r.controller.load_valid = r.controller.live_realign = 1;
  np_rb_abort_episode("replay stall (no finish_frame after resume)");
  ASSERT_EQ(s_script.syncs.size(), 3u);
  EXPECT_EQ(s_script.syncs[0].kind, 2);
  EXPECT_EQ(s_script.syncs[0].epoch, 0x0Bu);
  EXPECT_EQ(s_script.syncs[0].a, 1u) << "the wire class defaults to 1";
  EXPECT_EQ(np_rb_record_phase(), 0u);
  EXPECT_FALSE(r.controller.resume_valid || r.controller.needs_advance || r.controller.snap_applied);
  EXPECT_TRUE(r.controller.load_valid) << "a live realign's load survives the abort";
  // Nothing is sent back to a peer's own abort, and nothing without an episode.
  open_episode(r, 0x13, 32, 40, RNET_RB_PHASE_SEAL);
  // Marks the abort as the peer's own. Answering it would bounce aborts between the two sides, so
  // the count of syncs must stay at the three sent earlier.
  r.controller.abort.from_peer = 1;
  np_rb_abort_episode("peer abort");
  r.controller.abort.from_peer = 0;
  np_rb_abort_episode("idle");
  EXPECT_EQ(s_script.syncs.size(), 3u);
}

TEST_F(Rollback, repeated_baseline_mismatches_raise_the_class_then_end_in_a_fork_storm) {
  Rig r;
  r.bind_and_start();
  r.controller.agreed = RbAgreed{};
  r.controller.agreed.valid = 1;
  r.controller.agreed.through = r.controller.agreed.span_lo = 32;
  struct Round {
    // The cooldown counts from sim 60: 24 ticks after the first abort, 48 after the second and
    // third, and 600 for the storm. A realign of 0 in the last round means that no load tick is
    // offered.
    uint32_t wire_class, realign, cooldown_until;
  };
  // Sim 60 each time; one fork key (the load 48, which becomes the cap).
  const Round rounds[] = {{1, 32, 84}, {2, 32, 108}, {2, 32, 108}, {2, 0, 660}};
  for (const Round& want : rounds) {
    SCOPED_TRACE(want.cooldown_until);
    // Each round refills the ring because the realign to 32 dropped snapshot 48. The sim is set
    // back for the same reason: the realign left it at 33.
    fill_ring(r, {16, 32, 48});
    s_script.sim = 60;
    s_script.syncs.clear();
    open_episode(r, 0x08, 48, 56, RNET_RB_PHASE_BASELINE);
    np_rb_abort_episode_realign(RbAbortKind::baseline, 0, "baseline core mismatch local=00000001 peer=00000002");
    ASSERT_EQ(s_script.syncs.size(), 3u);
    EXPECT_EQ(s_script.syncs[0].a, want.wire_class);
    EXPECT_EQ(s_script.syncs[0].b, want.realign);
    EXPECT_EQ(psx_netplay_rb_baseline_fork_cap(), 48u);
    EXPECT_EQ(r.controller.abort.cooldown_until, want.cooldown_until);
    EXPECT_EQ(r.controller.live_realign, want.realign ? 1 : 0);
    if (want.realign) {
      EXPECT_EQ(r.controller.load_tick, want.realign);
      EXPECT_EQ(s_script.sim, want.realign + 1);
      EXPECT_FALSE(rbe_snap_ring_has(r.controller.snaps, 48)) << "later snapshots are dropped";
    }
    EXPECT_TRUE(psx_netplay_rb_take_promote_sweep());
    carry_out_realign(r);
  }
  EXPECT_EQ(r.controller.abort.wire_class, 1u) << "reset after the abort went out";
}

// The first divergence at 40 caps the ring at the load tick 32, which leaves 16 to realign to. The
// second at the same tick is a storm: class 2, no realign tick for the peer, a cooldown of 40 +
// 600 = 640, and a local load back at 32.
TEST_F(Rollback, a_second_resim_divergence_at_one_tick_is_a_storm_and_no_realign_tick_is_class_3) {
  Rig r;
  r.bind_and_start();
  r.controller.agreed.valid = 1;
  r.controller.agreed.through = r.controller.agreed.span_lo = 16;
  fill_ring(r, {16, 32});
  s_script.sim = 40;
  open_episode(r, 0x10, 32, 44, RNET_RB_PHASE_REPLAY);
  EXPECT_EQ(psx_netplay_rb_abort_resim_core_mismatch(31, 1, 2), 0) << "before the load tick";
  EXPECT_EQ(psx_netplay_rb_abort_resim_core_mismatch(40, 1, 2), 1);
  EXPECT_EQ(s_script.syncs.back().a, 1u);
  EXPECT_EQ(s_script.syncs.back().b, 16u);
  EXPECT_EQ(r.controller.abort.fork_cap, 32u);
  EXPECT_EQ(np_rb_record_phase(), 0u);
  EXPECT_EQ(psx_netplay_rb_abort_resim_core_mismatch(40, 1, 2), 0) << "live: nothing to abort";
  carry_out_realign(r);
  fill_ring(r, {32});
  s_script.sim = 40;
  open_episode(r, 0x18, 32, 44, RNET_RB_PHASE_VERIFY);
  EXPECT_EQ(psx_netplay_rb_abort_resim_core_mismatch(40, 1, 2), 1);
  EXPECT_EQ(s_script.syncs.back().a, 2u);
  EXPECT_EQ(s_script.syncs.back().b, 0u);
  EXPECT_EQ(r.controller.abort.cooldown_until, 640u);
  EXPECT_EQ(r.controller.abort.fork_cap, 0u) << "the storm drops the cap at its load";
  EXPECT_EQ(r.controller.load_tick, 32u) << "keep-live realign to the load tick";

  Rig q;
  q.bind_and_start();
  s_script = Script{};
  s_script.sim = 100;
  // Snapshot 48 is in the ring, but nothing is agreed and no baseline has matched, so it does not
  // qualify as a realign tick. The abort goes out as class 3 with a cooldown of 100 + 90 = 190.
  fill_ring(q, {48});
  open_episode(q, 0x20, 48, 56, RNET_RB_PHASE_VERIFY);
  np_rb_abort_episode_realign(RbAbortKind::other, 0, "verify timeout (peer POST missing)");
  EXPECT_EQ(s_script.syncs.back().a, 3u);
  EXPECT_EQ(q.controller.abort.cooldown_until, 190u);
  EXPECT_FALSE(q.controller.live_realign);
}

// Both the cooldown and the streak start out set, so the zeros below prove that they are cleared.
// The load tick 40 has no snapshot here and the realign goes to the agreed 32. With the cooldown
// gone, a new rewind may begin at once.
TEST_F(Rollback, a_post_divergence_that_can_realign_is_class_0_and_clears_the_cooldown) {
  Rig r;
  r.bind_and_start();
  fill_ring(r, {16, 32, 48});
  r.controller.agreed.valid = 1;
  r.controller.agreed.through = r.controller.agreed.span_lo = 32;
  r.controller.abort.cooldown_until = 500;
  r.controller.abort.mismatch_streak = 2;
  s_script.sim = 60;
  open_episode(r, 0x08, 40, 56, RNET_RB_PHASE_VERIFY);
  np_rb_abort_episode_realign(RbAbortKind::post_diverge, 0, "post core diverge local=00000001 peer=00000002");
  EXPECT_EQ(s_script.syncs.back().a, 0u);
  EXPECT_EQ(s_script.syncs.back().b, 32u);
  EXPECT_EQ(r.controller.abort.cooldown_until, 0u);
  EXPECT_EQ(r.controller.abort.mismatch_streak, 0u);
  EXPECT_EQ(r.controller.abort.fork_cap, 0u);
  EXPECT_FALSE(psx_netplay_rb_rewind_suppressed());
}

struct HonorCase {
  const char* name;
  std::vector<uint32_t> ring;
  int agreed_valid;
  // A fork_cap of 0 means no cap; otherwise the realign must lie below it. With a cap of 20 and
  // snapshots 16 and 32, a peer tick of 40 leads to 16.
  uint32_t agreed, fork_cap, sim, peer_tick;
  int snap_applied;
  int ok;
  uint32_t realign, agreed_after;
};

// Without an applied snapshot, the sim has to be further along than the tick right after the
// realign: sim 50 follows a realign to 32, while sim 33 is refused. A refusal leaves the watermark
// as it was and queues no load.
TEST_F(Rollback, a_peer_abort_is_honoured_by_realigning_below_its_tick) {
  const HonorCase cases[] = {
      {"agreed above the peer's tick is rolled back", {16, 32, 48}, 1, 48, 0, 60, 32, 0, 1, 32, 32},
      {"a fork cap of 1 honours nothing", {16, 32, 48}, 1, 48, 1, 60, 32, 1, 0, 0, 48},
      {"the snapshot applied: follow", {16, 32}, 0, 0, 0, 60, 40, 1, 1, 32, 0},
      {"the fork cap bounds the walk", {16, 32}, 0, 0, 20, 60, 40, 1, 1, 16, 0},
      {"live ahead of the snapshot", {32}, 0, 0, 0, 50, 32, 0, 1, 32, 0},
      {"live right after the snapshot", {32}, 0, 0, 0, 33, 32, 0, 0, 0, 0},
      {"no snapshot at or below", {48}, 0, 0, 0, 60, 32, 1, 0, 0, 0},
  };
  for (const HonorCase& k : cases) {
    SCOPED_TRACE(k.name);
    Rig r;
    r.bind_and_start();
    s_script = Script{};
    s_script.sim = k.sim;
    fill_ring(r, k.ring);
    r.controller.agreed.valid = k.agreed_valid;
    r.controller.agreed.through = r.controller.agreed.span_lo = k.agreed;
    // Above each realign tick in the table, so that the check below can see it being lowered.
    r.controller.agreed.peer_resolved = 50;
    r.controller.abort.fork_cap = k.fork_cap;
    EXPECT_EQ(np_rb_honor_peer_abort_realign(k.peer_tick, k.snap_applied, "peer abort"), k.ok);
    EXPECT_EQ(r.controller.live_realign, k.ok);
    if (k.ok) {
      EXPECT_EQ(r.controller.load_tick, k.realign);
      // The evidence clamp: watermarks lowered, later snapshots dropped.
      EXPECT_EQ(r.controller.agreed.peer_resolved, k.realign);
      EXPECT_EQ(rbe_snap_ring_newest_tick(r.controller.snaps), k.realign);
    }
    EXPECT_EQ(r.controller.agreed.through, k.agreed_after);
  }
}

// The pin at 44 wins although the ring holds only 16, 32 and 40. A cap of 30 rules out the pin 44,
// the load 40 and the agreed 32 in turn, leaving 16. With a cap of 10 nothing qualifies and the
// output stays 0.
TEST_F(Rollback, a_realign_prefers_the_matched_pin_then_the_matched_load_then_the_agreed_tick_below_the_cap) {
  struct Case {
    const char* name;
    int matched, pin_valid;
    uint32_t pin_tick, fork_cap;
    int ok;
    uint32_t tick;
  };
  const Case cases[] = {
      {"matched with a pin: the pin", 1, 1, 44, 0, 1, 44},
      {"matched without a pin: the load tick", 1, 0, 0, 0, 1, 40},
      {"not matched: the agreed tick", 0, 1, 44, 0, 1, 32},
      {"the cap excludes pin, load and agreed: below the cap", 1, 1, 44, 30, 1, 16},
      {"nothing below the cap", 0, 0, 0, 10, 0, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Rig r;
    r.bind_and_start();
    fill_ring(r, {16, 32, 40});
    r.controller.agreed.valid = 1;
    r.controller.agreed.through = r.controller.agreed.span_lo = 32;
    open_episode(r, 0x08, 40, 48, RNET_RB_PHASE_VERIFY);
    r.controller.abort.baseline_matched = k.matched;
    r.controller.pin_valid = k.pin_valid;
    r.controller.pin_tick = k.pin_tick;
    r.controller.abort.fork_cap = k.fork_cap;
    uint32_t tick = 0;
    EXPECT_EQ(np_rb_pick_realign_tip(&tick), k.ok);
    EXPECT_EQ(tick, k.tick);
    // The pin was set by hand with no pinned snapshot behind it, so it is withdrawn before the
    // rig's destructor shuts the controller down.
    r.controller.pin_valid = 0;
  }
}

}  // namespace

// A fork cap left from an abort (here an episode that loaded into the
// start-up video at 9) is dropped once both sides' digests agree again at a
// snapshot tick at or above it; only then can a rewind past it load.
TEST_F(Rollback, a_fork_cap_is_released_once_both_digests_agree_at_a_later_snapshot_and_only_then) {
  struct Case {
    const char* name;
    uint32_t from, to;  // both sides' digests noted for these ticks, after a prime at from - 1
    int64_t differ_at;  // -1: every digest equal; else the peer's differs there
    bool prime_only;    // the watermark only primed past the cap: nothing compared
    bool episode_open;
    uint32_t cap_after;
    uint32_t load;  // the rewind for a fork at 301 loads here (0: refused)
  };
  const Case cases[] = {
      {"digests agree at snapshots past the cap", 257, 300, -1, false, false, 0, 288},
      {"a primed watermark proves nothing", 257, 300, -1, true, false, 9, 0},
      {"they part at 260 before any later snapshot", 257, 300, 260, false, false, 9, 0},
      {"not while an episode is open", 257, 300, -1, false, true, 9, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Rig r;
    r.bind_and_start();
    s_script = Script{};
    s_script.sim = 302;
    fill_ring(r, {256, 272, 288, 300});
    r.controller.abort.fork_cap = 9;
    if (k.prime_only) {
      // Moves the watermark to 300 in one step, the same value the compared run reaches, but with
      // no digest pair looked at. The cap must be able to tell the two apart.
      rbe_hc_prime_after(&r.hc, k.to);
    } else {
      rbe_hc_prime_after(&r.hc, k.from - 1);
      for (uint32_t t = k.from; t <= k.to; t++) {
        rbe_hc_note_local(&r.hc, t, 0x1000 + t);
        // In the row that differs at 260 the digests agree for 257 to 259, but none of those ticks
        // has a snapshot. The agreement therefore ends before it can release the cap.
        rbe_hc_note_peer(&r.hc, t, (int64_t)t == k.differ_at ? 0xBAD : 0x1000 + t);
      }
    }
    if (k.episode_open) open_episode(r, 0x08, 256, 270, RNET_RB_PHASE_REPLAY);
    const std::string out = captured([&] { np_rb_release_superseded_fork_cap(); });
    EXPECT_EQ(r.controller.abort.fork_cap, k.cap_after) << out;
    if (!k.cap_after) {
      EXPECT_NE(out.find("tarvel: rb fork cap 9 released — digests agree again at snap 300 (hc=300)"),
                std::string::npos)
          << out;
    }
    // The rewind check is for a live controller; this row still has its episode open, so it ends
    // with the cap check.
    if (k.episode_open) continue;
    // The host's rewind for a fork at 301 (the hash check's recovery asks
    // for seat 1): opened at the newest agreed snapshot, or refused by the cap.
    const std::string begin = captured([&] { EXPECT_EQ(psx_netplay_rb_begin_rewind(301, 1), k.load ? 1 : 0); });
    if (k.load) {
      EXPECT_NE(begin.find("tarvel: rb begin epoch="), std::string::npos) << begin;
      EXPECT_NE(begin.find(" load=" + std::to_string(k.load) + " "), std::string::npos) << begin;
    } else {
      EXPECT_NE(begin.find("no confirmed snap"), std::string::npos) << begin;
    }
  }
}
