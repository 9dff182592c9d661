// The wire reconcile and the frame commits' divergence check over the real
// input history, hash check and input contract, with a scripted session
// (its sim tick and the remote inputs that arrived) and a fake rollback
// controller that answers the reconcile's questions and records its calls.
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "netplay_test_support.h"
#include "psx-runtime/cdrom/cdrom.h"
#include "psx-runtime/netplay/netplay_diag.h"
#include "psx-runtime/netplay/netplay_reconcile.h"
#include "psx-runtime/netplay/netplay_rollback.h"

// Each test writes a situation into two file-level objects, s_run for what the session reports and
// s_fake for what the rollback controller answers, then runs the real reconcile, frame commit,
// divergence check or local-tip code against them. The results are read back from the same objects
// (commits sent, ticks prepared, controller calls in order), from the input history and from the
// captured log text. SetUp has to install the session ops, the controller table and the session
// pointer before any of that code runs. Tests that loop over rows call SetUp again for each row,
// because both objects and g_np outlive a single pass.
extern "C" void psx_savestate_wire_runtime(void);

using namespace np_test;
using namespace vor_netplay;

namespace {

// ---- The session -----------------------------------------------------------------------
struct Scripted {
  // The current tick, reported through both sim_tick and get_stats. Nothing advances it by itself,
  // so a test moves time by assigning it.
  uint32_t sim = 0;
  // An absent key means the input has not arrived yet, which is different from an arrived input
  // with no buttons held.
  std::map<std::pair<int, uint32_t>, uint16_t> remote;  // (seat, wire tick) → buttons
  std::vector<uint32_t> prepared;
  std::vector<std::pair<uint32_t, uint32_t>> commits;
};
Scripted s_run;
// The session type is opaque here, so the address of s_run serves as a non-null handle. The ss_
// functions ignore the pointer they are given and read s_run directly, so the cast is never
// followed by them.
RNetSession* const kSession = reinterpret_cast<RNetSession*>(&s_run);

uint32_t ss_sim(const RNetSession*) { return s_run.sim; }
int ss_running(const RNetSession*) { return 1; }
// Returns 0 and leaves out untouched when the tick has not arrived. Otherwise it builds an 8-byte
// pad sample: the buttons low byte first, so 0xBFFF becomes FF BF, then four stick bytes centred
// at 0x80.
int ss_peek_remote(const RNetSession*, int seat, uint32_t tick, RNetInputSample* out) {
  const auto it = s_run.remote.find({seat, tick});
  if (it == s_run.remote.end()) return 0;
  *out = RNetInputSample{};
  out->tick = tick;
  out->length = 8;
  out->payload[0] = (uint8_t)it->second;
  out->payload[1] = (uint8_t)(it->second >> 8);
  std::memset(out->payload + 2, 0x80, 4);
  out->payload[7] = 1;
  out->valid = 1;
  return 1;
}
int ss_prepare(RNetSession*, uint32_t tick) {
  s_run.prepared.push_back(tick);
  return 1;
}
int ss_send_commit(RNetSession*, uint32_t tick, uint32_t digest) {
  s_run.commits.push_back({tick, digest});
  return 1;
}
// No peer commit ever comes in through the session. Tests put the peer's digests straight into the
// hash check with rbe_hc_note_peer, so they control exactly which ticks are comparable.
int ss_take_none(RNetSession*, uint32_t*, uint32_t*) { return 0; }
void ss_stats(const RNetSession*, RNetSessionStats* st) {
  *st = RNetSessionStats{};
  st->sim_tick = s_run.sim;
}

// The value initialisation leaves the ops not assigned here null, so code under test that starts
// calling another op needs a scripted function for it here.
PsxNetplaySessionOps scripted_ops() {
  PsxNetplaySessionOps ops{};
  ops.sim_tick = ss_sim;
  ops.is_running = ss_running;
  ops.peek_remote_input = ss_peek_remote;
  ops.prepare_local_tip = ss_prepare;
  ops.send_rb_frame_commit = ss_send_commit;
  ops.take_rb_frame_commit = ss_take_none;
  ops.get_stats = ss_stats;
  return ops;
}

// ---- The fake controller ---------------------------------------------------------------
struct Fake {
  // Answers the fake gives when asked. The defaults describe a quiet controller with no episode,
  // no hold and no cooldown, which accepts a rewind (begin_answer 1) but refuses an extension
  // (extend_answer 0).
  int sweep = 0, cooldown = 0, defer = 0, lockstep = 0, grace = 0;
  int episode = 0, holding = 0, begin_answer = 1, extend_answer = 0;
  uint32_t target = 0, runway = 0;
  // Calls are logged as text in the order they came, so one comparison checks the kind, the
  // arguments and the order together.
  std::vector<std::string> calls;
};
Fake s_fake;

void note(const std::string& s) { s_fake.calls.push_back(s); }

// The initialiser is positional: each lambda must stand at the place of its field in
// NpReconcileCalls. Several neighbours share a signature, so swapping two of them would still
// compile and only change which question gets which answer. Entries returning a bare 0 are
// questions no test here varies.
const NpReconcileCalls kFakeCalls = {
    [] { return s_fake.sweep; },
    [] { return s_fake.cooldown; },
    [] { return s_fake.defer; },
    [] { return s_fake.lockstep; },
    [] { return s_fake.grace; },
    [] { return 0; },
    [] { return 0; },
    [](uint32_t) { return 0; },
    [] { note("heal_kf"); },
    [](uint32_t) { return 0; },
    [] { return 0u; },
    [] { return s_fake.episode; },
    [] { return s_fake.holding; },
    [] { return 0; },
    [] { return 0; },
    [] { return s_fake.target; },
    [] { return s_fake.runway; },
    [](uint32_t tick, int32_t seat) {
      // Logged as the tick and then the seat, so "rewind 15 1" is a rewind to tick 15 for seat 1.
      // The call is recorded even when begin_answer refuses it.
      note("rewind " + std::to_string(tick) + " " + std::to_string(seat));
      return s_fake.begin_answer;
    },
    [](uint32_t tick) {
      note("extend " + std::to_string(tick));
      return s_fake.extend_answer;
    },
    [](int on) { note("block_quiet " + std::to_string(on)); },
    [](uint32_t, uint32_t, uint32_t) { return 0; },
};

constexpr uint16_t kIdle = 0xFFFF;
constexpr uint16_t kCross = 0xBFFF;  // one button held (active-low)

class Reconcile : public NetplayTest {
 protected:
  // Also called from inside test bodies to start a fresh row, without a TearDown in between, so it
  // must fully reset whatever a previous row changed.
  void SetUp() override {
    np_record_clear();  // a case before this one left the scripted session in place
    NetplayTest::SetUp();
    s_run = Scripted{};
    s_fake = Fake{};
    ops_ = scripted_ops();
    psx_netplay_set_session_ops(&ops_);
    np_reconcile_use_calls(&kFakeCalls);
    // Tests set their PSX_ variables after SetUp, so a setting remembered from an earlier row must
    // not survive to this one.
    np_reconcile_forget_env();
    g_np.session = kSession;
    g_np.active = 1;
    g_np.rollback = 1;
    g_np.player_count = 2;
    // With two players and the local side in slot 0, seat 1 is the remote seat. That is the seat
    // hist and at work on and the one the expected rewinds name.
    g_np.local_slot = 0;
    rbe_ih_reset(&g_np.input_history, 2);
    rbe_hc_reset(&g_np.hash_check);
    np_reset_commit_latches();
  }
  void TearDown() override {
    np_reconcile_use_calls(nullptr);
    np_record_clear();
    psx_netplay_set_session_ops(nullptr);
    NetplayTest::TearDown();
  }

  // Seat 1's frame at a tick, predicted or confirmed.
  static void hist(uint32_t tick, uint16_t buttons, bool predicted) {
    // The frame goes in as valid in both cases; only the predicted flag separates a guess from an
    // input that really arrived.
    RbeInputFrame f{};
    f.tick = tick;
    f.buttons = buttons;
    f.valid = 1;
    f.predicted = predicted ? 1 : 0;
    rbe_ih_put(&g_np.input_history, 1, &f);
  }
  static RbeInputFrame at(uint32_t tick) {
    // The frame is zeroed first because the result of rbe_ih_get is not checked; a tick it does
    // not fill reads back as zeros.
    RbeInputFrame f{};
    rbe_ih_get(&g_np.input_history, 1, tick, &f);
    return f;
  }
  // Both sides' digests agree on ticks 0..through.
  static void agree_through(uint32_t through) {
    // The run starts at tick 0 without gaps, since agreement is tracked as a tick through which
    // everything matches. Stopping at 14 therefore leaves tick 15 undecided.
    for (uint32_t t = 0; t <= through; t++) {
      rbe_hc_note_local(&g_np.hash_check, t, 0x100 + t);
      rbe_hc_note_peer(&g_np.hash_check, t, 0x100 + t);
    }
  }
  static std::string reconcile() {
    return captured([] { np_wire_reconcile(); });
  }
  PsxNetplaySessionOps ops_{};
};

// ---- The reconcile's cases ---------------------------------------------------------------
// Seat 1 held a button from tick 15 in the prediction (ticks 15..20); the
// real input of tick 15 arrived. Each row is one situation the reconcile
// must tell apart.
struct Case {
  const char* name;
  // Buttons are active-low, so a release goes from kCross (0xBFFF) to kIdle (0xFFFF), and a missed
  // press goes the other way.
  uint16_t predicted, real;  // tick 15 (and the prediction ahead of it)
  bool agree;                // digests agree through tick 15
  const char* hc_silent;     // PSX_RB_HC_SILENT (null: unset)
  int defer;                 // video defers rewinds
  const char* rewind;        // the controller call expected (null: none)
  const char* line;          // the summary line expected
  bool scrubbed;             // the prediction ahead follows the release
};

// The rows show which facts decide the outcome. A release is promoted without a rewind if the
// digests already agree or if video defers rewinds. A missed press is rewound even while video
// defers, and so is a release whose tick has no agreed digest. Turning hc-silent off makes the
// agreed release rewind too.
TEST_F(Reconcile, each_wrong_prediction_is_corrected_silently_or_rewound_as_the_table_says) {
  const Case cases[] = {
      {"release, digests agree", kCross, kIdle, true, nullptr, 0, nullptr, "wire hc-silent-promote sim=20 n=1 first_t=15",
       true},
      {"release, digests agree, hc-silent off", kCross, kIdle, true, "0", 0, "rewind 15 1",
       "wire rewind-request sim=20 t=15 slot=1 pub=bfff wire=ffff", true},
      {"missed press while video defers", kIdle, kCross, false, nullptr, 1, "rewind 15 1", "wire rewind-request", false},
      {"release while video defers", kCross, kIdle, false, nullptr, 1, nullptr,
       "wire soft-promote release-only sim=20 n=1 first_t=15", true},
      {"release, digests not yet agreed", kCross, kIdle, false, nullptr, 0, "rewind 15 1", "wire rewind-request", true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    SetUp();
    if (k.hc_silent) env()["PSX_RB_HC_SILENT"] = k.hc_silent;
    s_fake.defer = k.defer;
    s_run.sim = 20;
    for (uint32_t t = 15; t <= 20; t++) hist(t, k.predicted, true);
    s_run.remote[{1, 15}] = k.real;
    // Tick 15 is the mispredicted one, so agreeing through 15 says the wrong guess did not change
    // the machine, while agreeing through 14 leaves that open.
    agree_through(k.agree ? 15 : 14);
    const std::string out = reconcile();
    const std::vector<std::string> want = k.rewind ? std::vector<std::string>{k.rewind} : std::vector<std::string>{};
    // The whole list is compared, so an extra controller call fails the row just as a missing one
    // does.
    EXPECT_EQ(s_fake.calls, want);
    EXPECT_NE(out.find(k.line), std::string::npos) << out;
    EXPECT_FALSE(at(15).predicted);
    EXPECT_EQ(at(15).buttons, k.real);
    // Ahead of the edge the prediction follows a release, and nothing else.
    EXPECT_EQ(at(18).buttons, k.scrubbed ? k.real : k.predicted);
    // n=5 counts ticks 16 to 20, the predictions ahead of the corrected tick 15 up to the sim
    // tick. Rows with a press must not print the line at all.
    EXPECT_EQ(out.find("scrub-ahead release slot=1 from=15 end=29 sim=20 n=5") != std::string::npos, k.scrubbed) << out;
    if (k.rewind) {
      EXPECT_EQ(g_np.rewind_req_count, 1u);
    }
    EXPECT_EQ(g_np.rewind_req_in_progress, 0);
  }
}

// The cooldown delays the decision rather than cancelling it: the real input is stored at once and
// tick 15 is remembered. Once the cooldown is over, the digests of tick 15 decide whether the
// remembered rewind is still needed.
TEST_F(Reconcile, in_cooldown_a_completed_mispredict_is_only_promoted_then_rewound_if_the_digests_disagree) {
  for (const bool agree_later : {false, true}) {
    SCOPED_TRACE(agree_later ? "digests agree later" : "digests disagree");
    SetUp();
    s_fake.cooldown = 1;
    s_run.sim = 20;
    hist(15, kIdle, true);
    s_run.remote[{1, 15}] = kCross;
    agree_through(14);
    std::string out = reconcile();
    EXPECT_TRUE(s_fake.calls.empty());
    EXPECT_NE(out.find("wire promote-no-resim sim=20 n=1 reason=cooldown first_t=15"), std::string::npos) << out;
    uint32_t tick = 0;
    int32_t seat = -1;
    ASSERT_TRUE(np_reconcile_deferred(&tick, &seat));
    EXPECT_EQ(tick, 15u);
    EXPECT_EQ(seat, 1);

    // Still in cooldown: nothing more.
    s_run.sim = 21;
    reconcile();
    EXPECT_TRUE(s_fake.calls.empty());

    s_fake.cooldown = 0;
    s_run.sim = 22;
    if (agree_later) {
      // Equal digests show that the late input made no difference, so the remembered rewind is
      // discarded. The unequal pair in the other branch makes it run.
      rbe_hc_note_local(&g_np.hash_check, 15, 1);
      rbe_hc_note_peer(&g_np.hash_check, 15, 1);
    } else {
      rbe_hc_note_local(&g_np.hash_check, 15, 1);
      rbe_hc_note_peer(&g_np.hash_check, 15, 2);
    }
    out = reconcile();
    // Cleared on both paths, so one mispredict cannot ask for a second rewind later.
    EXPECT_FALSE(np_reconcile_deferred(nullptr, nullptr));
    if (agree_later) {
      EXPECT_TRUE(s_fake.calls.empty());
    } else {
      EXPECT_EQ(s_fake.calls, std::vector<std::string>{"rewind 15 1"});
      EXPECT_NE(out.find("deferred rewind t=15 slot=1"), std::string::npos) << out;
    }
  }
}

// The window reaches back 64 ticks from the sim tick. At sim 79 it starts at 15, so the remembered
// tick is still inside; at sim 80 it starts at 16, and the rewind is dropped even though the
// cooldown has ended.
TEST_F(Reconcile, a_deferred_rewind_that_left_the_window_is_dropped_not_rewound) {
  s_fake.cooldown = 1;
  s_run.sim = 20;
  hist(15, kIdle, true);
  s_run.remote[{1, 15}] = kCross;
  agree_through(14);
  reconcile();
  ASSERT_TRUE(np_reconcile_deferred(nullptr, nullptr));
  s_run.sim = 79;  // tick 15 still inside the window, cooldown still on
  reconcile();
  ASSERT_TRUE(np_reconcile_deferred(nullptr, nullptr));
  s_fake.cooldown = 0;
  s_run.sim = 80;
  const std::string out = reconcile();
  EXPECT_FALSE(np_reconcile_deferred(nullptr, nullptr));
  EXPECT_TRUE(s_fake.calls.empty());
  EXPECT_NE(out.find("deferred rewind t=15 slot=1 dropped"), std::string::npos) << out;
}

TEST_F(Reconcile, the_window_is_the_last_65_ticks_and_starts_at_zero_early) {
  struct Row {
    // Sim 100 gives 100 - 64 = 36 as the first tick, which makes 65 ticks with both ends counted.
    // At sim 10 the subtraction would go below zero, so the window starts at 0.
    uint32_t sim, first, last;
  } rows[] = {{10, 0, 10}, {100, 36, 100}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.sim);
    SetUp();
    s_run.sim = r.sim;
    // Starts one tick below the window where there is one, so tick 35 has a real input waiting and
    // must still be left as predicted.
    const uint32_t lo = r.first ? r.first - 1 : 0;
    for (uint32_t t = lo; t <= r.sim; t++) {
      hist(t, kIdle, true);
      // The real input equals the prediction, so the only change to look for is the predicted
      // flag.
      s_run.remote[{1, t}] = kIdle;
    }
    reconcile();
    if (r.first) {
      EXPECT_TRUE(at(r.first - 1).predicted) << "below the window";
    }
    for (uint32_t t = r.first; t <= r.last; t++) EXPECT_FALSE(at(t).predicted) << t;
  }
}

TEST_F(Reconcile, a_refused_rewind_at_the_tip_blocks_the_quiet_release_and_the_tip_hold_coalesces_ahead) {
  // A refused rewind while holding at the tip.
  s_fake.holding = 1;
  s_fake.begin_answer = 0;
  s_run.sim = 20;
  hist(20, kIdle, true);
  s_run.remote[{1, 20}] = kCross;
  std::string out = reconcile();
  // The refusal is followed by block_quiet 1, in that order. With begin_answer at 1 the rewind
  // would have been taken instead.
  EXPECT_EQ(s_fake.calls, (std::vector<std::string>{"rewind 20 1", "block_quiet 1"}));
  EXPECT_NE(out.find("episode_open=0 begin_refused=1"), std::string::npos) << out;

  // Coalesce ahead: tip 30 held, the real input changes at 33 within the
  // runway; the extension takes it.
  SetUp();
  s_fake.holding = 1;
  s_fake.target = 30;
  s_fake.runway = 24;
  s_fake.extend_answer = 1;
  s_run.sim = 31;
  hist(30, kCross, false);
  for (uint32_t t = 31; t <= 36; t++) hist(t, kCross, true);
  // Ticks 31 and 32 repeat the tip's held button and 33 is the first that differs, which makes 33
  // the edge. It lies within the runway of 24 ticks after tip 30, although the sim tick is only
  // 31.
  for (uint32_t t = 31; t <= 40; t++) s_run.remote[{1, t}] = t < 33 ? kCross : kIdle;
  out = reconcile();
  EXPECT_NE(out.find("tip-hold coalesce-ahead tip=30 edge=33 slot=1 tip_btn=bfff"), std::string::npos) << out;
  EXPECT_EQ(s_fake.calls.back(), "extend 33");
  EXPECT_FALSE(at(33).predicted);
  EXPECT_EQ(at(36).buttons, kIdle);  // scrubbed ahead of the release
  // The same tip and edge again is counted, not printed.
  out = reconcile();
  EXPECT_EQ(out.find("coalesce-ahead tip=30"), std::string::npos) << out;
}

// ---- Frame commits and the divergence check ------------------------------------------------
TEST_F(Reconcile, device_digests_are_taken_on_every_32nd_tick_only) {
  psx_savestate_wire_runtime();
  CPUState cpu{};
  cpu.pc = 0x80012340;
  g_np.cpu = &cpu;
  const std::string out = captured([] {
    np_emit_frame_commit(64);
    np_emit_frame_commit(65);
  });
  // The CPU state is a local of this test, so the global pointer is cleared before the first
  // ASSERT that could leave the function early.
  g_np.cpu = nullptr;
  const NpFramePart* e64 = np_frame_part(64);
  const NpFramePart* e65 = np_frame_part(65);
  ASSERT_TRUE(e64 && e65);
  EXPECT_NE(e64->av | e64->cd | e64->spu | e64->mdec, 0u);
  const uint32_t pair[2] = {e64->spu, e64->mdec};
  // The combined digest covers the spu and mdec digests in exactly this order; swapping them would
  // change the CRC.
  EXPECT_EQ(e64->aux, crc32_compute(pair, sizeof pair));
  EXPECT_EQ(e65->av | e65->cd | e65->spu | e65->mdec | e65->aux, 0u);
  EXPECT_NE(e65->core, 0u);
  EXPECT_NE(out.find("rb live dig local sim=64 "), std::string::npos) << out;
  EXPECT_EQ(out.find("sim=65"), std::string::npos) << out;
  // 65 is sent, then 64 again (63 was never committed).
  ASSERT_EQ(s_run.commits.size(), 3u);
  EXPECT_EQ(s_run.commits[1], (std::pair<uint32_t, uint32_t>{65, e65->core}));
  EXPECT_EQ(s_run.commits[2], (std::pair<uint32_t, uint32_t>{64, e64->core}));
}

TEST_F(Reconcile, every_frame_commit_repeats_the_two_before_it_so_one_lost_datagram_does_not_stall_agreement) {
  CPUState cpu{};
  cpu.pc = 0x80012340;
  g_np.cpu = &cpu;
  captured([] {
    for (uint32_t t = 0; t <= 3; t++) np_emit_frame_commit(t);
  });
  g_np.cpu = nullptr;
  std::vector<uint32_t> ticks;
  for (const auto& c : s_run.commits) ticks.push_back(c.first);
  // Each commit sends its own tick, then the two before it, newest first. Ticks 0 and 1 have fewer
  // predecessors, so the counts are 1, 2, 3 and 3.
  EXPECT_EQ(ticks, (std::vector<uint32_t>{0, 1, 0, 2, 1, 0, 3, 2, 1}));
  // The peer's hash check with tick 1's first copy lost still agrees
  // through 3 once the repeats arrive.
  RbeHashCheck peer{};
  rbe_hc_reset(&peer);
  bool dropped = false;
  for (const auto& [tick, digest] : s_run.commits) {
    if (tick == 1 && !dropped) {
      dropped = true;
      continue;
    }
    rbe_hc_note_peer(&peer, tick, digest);
  }
  for (uint32_t t = 0; t <= 3; t++) rbe_hc_note_local(&peer, t, np_frame_part(t)->core);
  EXPECT_EQ(rbe_hc_resolved_through(&peer), 3u);
}

// Persistence is counted from the sim tick at which the fork was first seen, not from the forked
// tick. First seen at 40, it has lasted 15 ticks at 55, which is not enough, and 16 at 56, which
// starts the recovery at tick 30. The other seat logs the fork but never calls the controller.
TEST_F(Reconcile, a_core_fork_starts_a_recovery_after_more_than_15_ticks_on_the_host_seat_only) {
  for (const int seat : {0, 1}) {
    SCOPED_TRACE(seat);
    SetUp();
    g_np.local_slot = seat;
    agree_through(29);
    rbe_hc_note_local(&g_np.hash_check, 30, 0xAAAA);
    rbe_hc_note_peer(&g_np.hash_check, 30, 0xBBBB);
    std::string out;
    for (uint32_t sim = 40; sim <= 55; sim++) {
      s_run.sim = sim;
      out += captured([] { np_check_core_diverge(); });
    }
    EXPECT_TRUE(s_fake.calls.empty()) << "15 ticks of persistence";
    EXPECT_NE(out.find("FIRST CORE DIVERGE sim=30 local=0000aaaa peer=0000bbbb"), std::string::npos) << out;
    s_run.sim = 56;
    out = captured([] { np_check_core_diverge(); });
    EXPECT_EQ(out.find("FIRST CORE DIVERGE"), std::string::npos) << "logged once";
    if (seat == 0) {
      EXPECT_EQ(s_fake.calls, (std::vector<std::string>{"heal_kf", "rewind 30 1"}));
      EXPECT_NE(out.find("hc-fork recovery begin t=30 (persisted 16 ticks"), std::string::npos) << out;
      // No second attempt within 32 ticks; one after.
      for (uint32_t sim = 57; sim <= 87; sim++) {
        s_run.sim = sim;
        captured([] { np_check_core_diverge(); });
      }
      EXPECT_EQ(s_fake.calls.size(), 2u);
      // 88 is 32 ticks after the attempt at 56, while the loop above stopped at 31 ticks. Each
      // attempt logs two calls, heal_kf and the rewind, so the total goes from 2 to 4.
      s_run.sim = 88;
      captured([] { np_check_core_diverge(); });
      EXPECT_EQ(s_fake.calls.size(), 4u);
    } else {
      EXPECT_TRUE(s_fake.calls.empty());
    }
  }
}

TEST_F(Reconcile, the_local_tip_is_the_live_pad_sent_for_the_current_tick_only) {
  s_run.sim = 40;
  g_np.live_pad = PsxNetPad{0xFFF7, {0x80, 0x80, 0x80, 0x80}, 0, 1};
  g_np.live_valid = 1;
  // Tick 39 is not the current sim tick, so nothing may be prepared for it even though a valid pad
  // is waiting.
  np_rb_produce_local_tip_for_sim(39);
  EXPECT_TRUE(s_run.prepared.empty());
  np_rb_produce_local_tip_for_sim(40);
  EXPECT_EQ(s_run.prepared, std::vector<uint32_t>{40});
  EXPECT_EQ(g_np.staged_pad.buttons, 0xFFF7);
  EXPECT_EQ(g_np.local_tip_ready, 1);
  EXPECT_EQ(g_np.local_tip_tick, 40u);

  env()["PSX_START_BISECT"] = "1";
  env()["PSX_START_BISECT_NO_REPLAY_PRODUCE"] = "1";
  // The settings may already have been read by the calls above, so they are forgotten to make the
  // new ones count. With both set, tick 41 is the current tick and still nothing is prepared.
  np_diag_forget_env();
  s_run.sim = 41;
  captured([] { np_rb_produce_local_tip_for_sim(41); });
  EXPECT_EQ(s_run.prepared.size(), 1u);
}

}  // namespace
