// The driver per frame: pad normalisation and publishing into the port,
// staging once per tick, the starvation latch of lockstep play, the
// catch-up budget and the wait texts.
#include <cstring>
#include <string>

#include "netplay_test_support.h"
#include "platform/platform.h"
#include "psx-runtime/devices/sio.h"
#include "psx-runtime/netplay/netplay_diag.h"

using namespace np_test;
using vor_netplay::g_np;
using vor_netplay::g_starv;

namespace {

// One seat's pad as the port holds it. The tests use it both for what they read back through
// port() and for the values a row expects.
struct PortPad {
  uint16_t buttons;
  uint8_t axes[4];
};
PortPad port(int seat) {
  PortPad p{(uint16_t)sio_get_pad_buttons_slot(seat), {}};
  sio_get_pad_sticks(seat, p.axes);
  return p;
}

// Builds a sample in the 8-byte pad layout: buttons low byte first, four axes, the analog flag,
// then the present flag. 0xFFF7 becomes F7 FF. The payload is filled in full even when length or
// valid says otherwise, so a row that passes 6 or 0 there shows that those fields alone decide.
// The tick stays 0, which is why callers compare only the payload.
RNetInputSample sample(uint16_t buttons, uint8_t a0, uint8_t a1, uint8_t a2, uint8_t a3, uint8_t analog,
                       uint16_t length = 8, uint8_t valid = 1) {
  RNetInputSample s{};
  s.length = length;
  s.valid = valid;
  s.payload[0] = (uint8_t)buttons;
  s.payload[1] = (uint8_t)(buttons >> 8);
  s.payload[2] = a0, s.payload[3] = a1, s.payload[4] = a2, s.payload[5] = a3;
  s.payload[6] = analog;
  s.payload[7] = 1;
  return s;
}

using NetplayPads = NetplayTest;

// The dead zone reaches 23 steps to either side of 0x80 (128): 105 and 151 are 23 away and snap,
// 104 and 152 are 24 away and stay. It works per axis, so one stick can hold a raw and a snapped
// value.
TEST_F(NetplayPads, normalisation_snaps_the_dead_zone_and_centres_digital_pads) {
  struct Row {
    uint8_t in[4];
    uint8_t analog;
    uint8_t out[4];
  } rows[] = {
      {{104, 152, 105, 151}, 1, {104, 152, 0x80, 0x80}},  // 104/152 stay, 105/151 snap
      {{0x00, 0xFF, 0x80, 0x7F}, 1, {0x00, 0xFF, 0x80, 0x80}},
      {{0x10, 0x10, 0xF0, 0xF0}, 0, {0x80, 0x80, 0x80, 0x80}},  // digital: all centred
  };
  for (const Row& r : rows) {
    // present starts at 0, so the 1 expected below has to come from the normalisation.
    PsxNetPad p{0x1234, {r.in[0], r.in[1], r.in[2], r.in[3]}, r.analog, 0};
    psx_netplay_normalize_pad(&p);
    EXPECT_EQ(std::memcmp(p.axes, r.out, 4), 0) << (int)r.in[0] << " analog " << (int)r.analog;
    EXPECT_EQ(p.present, 1);
    EXPECT_EQ(p.buttons, 0x1234);
  }
  // A null pad is accepted; the call only has to return.
  psx_netplay_normalize_pad(nullptr);
}

// Each row publishes up to four samples with two players in the game and reads back both seats. In
// the first row 0x90 (144) falls in the dead zone and arrives as 0x80, while 0x20 passes
// unchanged.
TEST_F(NetplayPads, publishing_applies_the_admitted_seats_and_neutral_pads_for_short_samples) {
  g_np.player_count = 2;
  struct Row {
    const char* what;
    uint32_t count;
    RNetInputSample in[4];
    PortPad want[2];
  } rows[] = {
      {"count 1 applies seat 0 only", 1,
       {sample(0xFFF7, 0x00, 0xFF, 0x90, 0x20, 1), sample(0x0000, 0, 0, 0, 0, 1)},
       {{0xFFF7, {0x00, 0xFF, 0x80, 0x20}}, {0xAAAA, {0x11, 0x11, 0x11, 0x11}}}},
      {"count 4 applies seats 0 and 1", 4,
       {sample(0xFFEF, 0x80, 0x80, 0x80, 0x80, 0), sample(0xBFFF, 0x10, 0x10, 0x10, 0x10, 0), sample(0, 0, 0, 0, 0, 1),
        sample(0, 0, 0, 0, 0, 1)},
       {{0xFFEF, {0x80, 0x80, 0x80, 0x80}}, {0xBFFF, {0x80, 0x80, 0x80, 0x80}}}},
      {"length 6 and not valid publish the neutral pad", 2,
       {sample(0x0000, 0, 0, 0, 0, 1, 6), sample(0x0000, 0, 0, 0, 0, 1, 8, 0)},
       {{0xFFFF, {0x80, 0x80, 0x80, 0x80}}, {0xFFFF, {0x80, 0x80, 0x80, 0x80}}}},
  };
  for (const Row& r : rows) {
    for (int seat = 0; seat < 2; seat++) {
      // Refill both seats before each row with values that no sample here produces. A seat that
      // was skipped then reads 0xAAAA and 0x11, which cannot be mistaken for the neutral pad's
      // 0xFFFF and 0x80.
      sio_set_pad_state_slot(seat, 0xAAAA);
      sio_set_pad_sticks(seat, 0x11, 0x11, 0x11, 0x11);
    }
    vor_netplay::host_publish(7, r.in, r.count, nullptr);
    for (int seat = 0; seat < 2; seat++) {
      const PortPad got = port(seat);
      EXPECT_EQ(got.buttons, r.want[seat].buttons) << r.what << " seat " << seat;
      EXPECT_EQ(std::memcmp(got.axes, r.want[seat].axes, 4), 0) << r.what << " seat " << seat;
    }
  }
  // Nothing for a null list or a count of 0.
  sio_set_pad_state_slot(0, 0x5555);
  vor_netplay::host_publish(7, nullptr, 2, nullptr);
  // All buttons are 0 in this sample, so applying it despite the count of 0 would overwrite
  // 0x5555.
  RNetInputSample one = sample(0, 0, 0, 0, 0, 1);
  vor_netplay::host_publish(7, &one, 0, nullptr);
  EXPECT_EQ(port(0).buttons, 0x5555);
}

TEST_F(NetplayPads, the_local_input_of_a_tick_is_the_staged_pad_or_the_neutral_pad) {
  RNetInputSample s;
  // Nothing is staged yet, so this yields the neutral pad: no button down (bits are active low),
  // axes centred, but the analog and present flags set. The tick comes from the argument.
  vor_netplay::host_sample_local(9, &s, nullptr);
  const RNetInputSample neutral = sample(0xFFFF, 0x80, 0x80, 0x80, 0x80, 1);
  EXPECT_EQ(s.tick, 9u);
  EXPECT_EQ(s.valid, 1);
  EXPECT_EQ(s.length, 8);
  EXPECT_EQ(std::memcmp(s.payload, neutral.payload, sizeof s.payload), 0);
  const PsxNetPad pad{0xFFBF, {0x70, 0x90, 0x00, 0xFF}, 1, 0};
  psx_netplay_stage_local(&pad);  // no session: staged without tick bookkeeping
  vor_netplay::host_sample_local(10, &s, nullptr);
  // Staging normalises the pad: 0x70 and 0x90 are 16 away from the centre and snap to 0x80, the
  // full deflections stay, and present turns from 0 to 1.
  const RNetInputSample staged = sample(0xFFBF, 0x80, 0x80, 0x00, 0xFF, 1);
  EXPECT_EQ(std::memcmp(s.payload, staged.payload, sizeof s.payload), 0);
  uint16_t live = 0;
  EXPECT_EQ(psx_netplay_live_pad_buttons(&live), 1);
  EXPECT_EQ(live, 0xFFBF);
  // Staging null takes the pad away. The live query then returns 0 but still writes 0xFFFF, so a
  // caller that ignores the result sees no button held; a null output pointer is allowed too.
  psx_netplay_stage_local(nullptr);
  EXPECT_EQ(psx_netplay_live_pad_buttons(&live), 0);
  EXPECT_EQ(live, 0xFFFF);
  EXPECT_EQ(psx_netplay_live_pad_buttons(nullptr), 0);
}

TEST_F(NetplayPads, rollback_inputs_reach_the_port_with_the_last_two_axes_centred) {
  g_np.player_count = 2;
  sio_set_pad_sticks(1, 0x11, 0x11, 0x11, 0x11);
  // Rollback frames carry the stick as signed offsets from 0x80: 0x80 - 0x70 = 0x10 and 0x80 +
  // 0x30 = 0xB0. They have no second stick, so the 0x11 set above must give way to 0x80 in the
  // last two axes.
  vor_netplay::np_rb_apply_frame_slot(1, 40, 0xFFDF, -0x70, 0x30, 1);
  PortPad got = port(1);
  EXPECT_EQ(got.buttons, 0xFFDF);
  const uint8_t want[4] = {0x10, 0xB0, 0x80, 0x80};
  EXPECT_EQ(std::memcmp(got.axes, want, 4), 0);
  // From the input history: a seat without a frame at the tick stays as it is.
  rbe_ih_reset(&g_np.input_history, 2);
  RbeInputFrame f{};
  f.tick = 41, f.buttons = 0xFFBF, f.stick_x = 0x05, f.stick_y = -0x60, f.valid = 1, f.analog = 1;
  // Only seat 0 gets a frame for tick 41. Seat 1 has an empty history and must keep the 0x1234
  // written next.
  rbe_ih_put(&g_np.input_history, 0, &f);
  sio_set_pad_state_slot(1, 0x1234);
  vor_netplay::np_publish_hist_sio(41);
  got = port(0);
  EXPECT_EQ(got.buttons, 0xFFBF);
  const uint8_t want0[4] = {0x80, 0x20, 0x80, 0x80};  // 0x85 is in the dead zone
  EXPECT_EQ(std::memcmp(got.axes, want0, 4), 0);
  EXPECT_EQ(port(1).buttons, 0x1234);
}

// Buttons are active low, so merging the staged pad into the restored port is a bitwise AND: a bit
// that is 0 on either side stays 0. 0xFFF7 & 0xBFFF = 0xBFF7 keeps both buttons down.
TEST_F(NetplayPads, a_button_held_across_a_rollback_load_stays_held) {
  const std::string bind = free_loopback_endpoint();
  PsxNetplayConfig c = block();
  std::snprintf(c.bind, sizeof c.bind, "%s", bind.c_str());
  ASSERT_EQ(psx_netplay_start(&c), 0);
  // No sample yet: the restored port is left alone.
  sio_set_pad_state_slot(0, 0xFFFF);
  psx_netplay_on_rb_snap_loaded();
  EXPECT_EQ(port(0).buttons, 0xFFFF);
  // Start held locally, released in the restored state: pressed again; a
  // button the restored state holds stays held too.
  const PsxNetPad start{0xFFF7, {0x80, 0x80, 0x80, 0x80}, 0, 1};
  psx_netplay_stage_local(&start);
  sio_set_pad_state_slot(0, 0xBFFF);
  psx_netplay_on_rb_snap_loaded();
  EXPECT_EQ(port(0).buttons, 0xBFF7);
}

// With the pad trace and the start consumer on, a rollback load prints the
// continuity line of the local port (the trace latches reseeded from the
// sample) and the start consumer's view of both restored ports.
TEST_F(NetplayPads, a_rollback_load_traces_the_pad_continuity_and_notes_both_ports_for_the_start_consumer) {
  env()["PSX_RB_PAD_TRACE"] = "1";
  env()["PSX_START_CONSUMER"] = "1";
  // Has to follow the change of the variables, here and again after they are cleared below, so
  // that the diagnostics take up the new values.
  vor_netplay::np_diag_forget_env();
  const std::string bind = free_loopback_endpoint();
  PsxNetplayConfig c = block();
  std::snprintf(c.bind, sizeof c.bind, "%s", bind.c_str());
  captured([&] { ASSERT_EQ(psx_netplay_start(&c), 0); });
  const PsxNetPad start{0xFFF7, {0x80, 0x80, 0x80, 0x80}, 0, 1};
  captured([&] { psx_netplay_stage_local(&start); });
  sio_set_pad_state_slot(0, 0xBFFF);
  sio_set_pad_state_slot(1, 0xFFFF);
  std::string out = captured([] { psx_netplay_on_rb_snap_loaded(); });
  // No sample was traced before, hence the seed ffff; merged is fff7 & bfff.
  EXPECT_NE(out.find("tarvel: rb snap-load pad continuity slot=0 sdl=fff7 sample=fff7 seed=ffff sio=bfff merged=bff7"),
            std::string::npos)
      << out;
  // The consumer reports bff7, not the restored bfff, so it looks at the port after the merge.
  // Start is bit 3, which is 0 in bff7 and makes start=1.
  EXPECT_NE(out.find("sim=0 slot=0 start=1 edge=- buttons=bff7"), std::string::npos) << out;
  EXPECT_NE(out.find("sim=0 slot=1 start=0 edge=- buttons=ffff"), std::string::npos) << out;
  // Again on the same tick: the seed is the last sample, and the consumer
  // has nothing new to say.
  sio_set_pad_state_slot(0, 0xFFFF);
  out = captured([] { psx_netplay_on_rb_snap_loaded(); });
  EXPECT_NE(out.find("slot=0 sdl=fff7 sample=fff7 seed=fff7 sio=ffff merged=fff7"), std::string::npos) << out;
  // Slot 0's buttons did change, from bff7 to fff7, but Start is down in both, and that alone
  // brings no new line.
  EXPECT_EQ(out.find("start-consumer"), std::string::npos) << out;
  // Without the switches nothing is printed.
  env().clear();
  vor_netplay::np_diag_forget_env();
  EXPECT_EQ(captured([] { psx_netplay_on_rb_snap_loaded(); }), "");
}

// Callbacks for the bare peer session, which has no driver or port behind it: it sends samples
// that are zero except for the tick and drops what it is given to publish.
void peer_sample(uint32_t tick, RNetInputSample* out, void*) {
  *out = RNetInputSample{};
  out->tick = tick;
}
void peer_publish(uint32_t, const RNetInputSample*, uint32_t, void*) {}

// Runs the driver against a second session in the same thread. While a session runs, the first pad
// staged for a tick is the one that counts; later ones only update the live buttons until the
// frame is finished.
TEST_F(NetplayPads, the_first_staged_sample_of_a_running_tick_wins) {
  const std::string bind = free_loopback_endpoint();
  PsxNetplayConfig c = block();
  std::snprintf(c.bind, sizeof c.bind, "%s", bind.c_str());
  ASSERT_EQ(psx_netplay_start(&c), 0);
  PsxNetplayConfig pc = c;
  pc.local_slot = 1;
  // The peer's settings are derived from the driver's own configuration, with only the local slot
  // changed, so the two sides agree on everything else.
  const RNetSessionConfig sc = vor_netplay::np_session_config(pc);
  RNetSessionCallbacks cb{};
  cb.sample_local = peer_sample;
  cb.publish = peer_publish;
  RNetSession* peer = rnet_session_create(&sc, &cb);
  ASSERT_EQ(rnet_session_start_lan(peer, "127.0.0.1:0", bind.c_str()), 0);
  EXPECT_EQ(psx_netplay_needs_local_sample(), 1);  // not running yet
  const uint64_t until = plat_mono_ms() + 5000;
  // Both sides have to be pumped in turn, since the handshake needs answers from each. The
  // deadline of five seconds turns a failed handshake into a failed assertion, not a hang.
  while (plat_mono_ms() < until && !(psx_netplay_is_running() && rnet_session_is_running(peer))) {
    psx_netplay_pump();
    rnet_session_pump(peer);
    rnet_session_wait_recv(g_np.session, 1);
  }
  ASSERT_EQ(psx_netplay_is_running(), 1);
  EXPECT_EQ(psx_netplay_needs_local_sample(), 1);
  const PsxNetPad first{0xFFF7, {0x80, 0x80, 0x80, 0x80}, 0, 1};
  const PsxNetPad second{0xFFBF, {0x80, 0x80, 0x80, 0x80}, 0, 1};
  psx_netplay_stage_local(&first);
  EXPECT_EQ(psx_netplay_needs_local_sample(), 0);
  psx_netplay_stage_local(&second);
  // The staged pad keeps the first buttons, the live query shows the newest. Replacing the staged
  // pad within a tick would change an input that may already have been sent.
  EXPECT_EQ(g_np.staged_pad.buttons, 0xFFF7);
  uint16_t live = 0;
  psx_netplay_live_pad_buttons(&live);
  EXPECT_EQ(live, 0xFFBF);
  // Both sides admit tick 0 and finish it; tick 1 wants a sample again.
  bool admitted = false;
  const uint64_t admit_until = plat_mono_ms() + 5000;
  while (plat_mono_ms() < admit_until && !admitted) {
    // The peer holds the host's cards: the card sync ends at its answer.
    if (rnet_session_state_probe_pending(peer, nullptr, nullptr, nullptr, nullptr))
      rnet_session_state_probe_reply(peer, 1);
    admitted = psx_netplay_poll_admit() == 1;
    rnet_session_try_admit(peer, 0);
    rnet_session_pump(peer);
    rnet_session_wait_recv(g_np.session, 1);
  }
  ASSERT_TRUE(admitted);
  EXPECT_EQ(psx_netplay_poll_admit(), 1);  // stays admitted until the frame ends
  // Compared as a difference, so the check does not depend on where the counter stands.
  const uint32_t frames = g_np.frames_finished;
  psx_netplay_finish_frame();
  EXPECT_EQ(psx_netplay_sim_tick(), 1u);
  EXPECT_EQ(g_np.frames_finished, frames + 1);
  EXPECT_EQ(psx_netplay_needs_local_sample(), 1);
  rnet_session_destroy(peer);
}

// ---- Starvation latch ----------------------------------------------------------

int s_admit_result = 0;
int s_admit_calls = 0;
// The admission that np_lockstep_admit_at is handed. Its result and call count are file-wide and
// carry over between tests, so each test sets the ones it relies on first.
int scripted_admit() {
  s_admit_calls++;
  return s_admit_result;
}

using NetplayStarvationLatch = NetplayTest;

// The arguments are the tick, the current lead, the delay D and the admission to try. Entering
// takes a run of failed admissions; leaving takes a run of three checks with the lead at D or
// more.
TEST_F(NetplayStarvationLatch, misses_latch_from_tick_60_and_the_runway_releases_it) {
  const int d = 2;
  s_admit_result = 0;
  // Tick 59 never latches, however many admissions fail.
  for (int i = 0; i < 10; i++) EXPECT_EQ(vor_netplay::np_lockstep_admit_at(59, 0, d, scripted_admit), 0);
  EXPECT_EQ(g_starv.latched, 0);
  // From tick 60 the fourth failure in a row latches.
  for (int i = 1; i <= 3; i++) {
    vor_netplay::np_lockstep_admit_at(60, 0, d, scripted_admit);
    EXPECT_EQ(g_starv.latched, 0) << i;
  }
  vor_netplay::np_lockstep_admit_at(60, 0, d, scripted_admit);
  EXPECT_EQ(g_starv.latched, 1);
  // Latched: no admission is tried; lead D counts, D - 1 resets the count.
  s_admit_result = 1;
  // From here the script would admit, so the zeros returned below come from the latch, and the
  // call count shows that the script was never asked.
  s_admit_calls = 0;
  EXPECT_EQ(vor_netplay::np_lockstep_admit_at(60, d, d, scripted_admit), 0);
  EXPECT_EQ(vor_netplay::np_lockstep_admit_at(60, d, d, scripted_admit), 0);
  EXPECT_EQ(g_starv.exit_count, 2);
  // A lead of 1 with D = 2 breaks the run: the count goes 1, 2, 0, and has to start over with 1, 2
  // before the third check can release.
  EXPECT_EQ(vor_netplay::np_lockstep_admit_at(60, d - 1, d, scripted_admit), 0);
  EXPECT_EQ(g_starv.exit_count, 0);
  EXPECT_EQ(s_admit_calls, 0);
  EXPECT_EQ(vor_netplay::np_lockstep_admit_at(60, d, d, scripted_admit), 0);
  EXPECT_EQ(vor_netplay::np_lockstep_admit_at(60, d, d, scripted_admit), 0);
  // The third check in a row clears the latch and admits with the burst.
  env()["PSX_NET_STARVATION_RECOVERY_BURST"] = "5";
  EXPECT_EQ(vor_netplay::np_lockstep_admit_at(60, d, d, scripted_admit), 1);
  EXPECT_EQ(g_starv.latched, 0);
  EXPECT_EQ(g_starv.burst_remaining, 5);
  EXPECT_EQ(g_starv.just_cleared, 0);
}

// 1 to 64 are taken as they are in these rows, 0 is raised to 1, and 100 or text with a trailing
// letter falls back to the default of 4, as if unset.
TEST_F(NetplayStarvationLatch, the_enter_count_follows_its_variable_within_range) {
  struct Row {
    const char* value;
    int latches_at;
  } rows[] = {{nullptr, 4}, {"100", 4}, {"0", 1}, {"2", 2}, {"2x", 4}, {"64", 64}};
  s_admit_result = 0;
  for (const Row& r : rows) {
    vor_netplay::np_starv_clear();
    if (r.value)
      env()["PSX_NET_STARVATION_ENTER_FRAMES"] = r.value;
    else
      env().erase("PSX_NET_STARVATION_ENTER_FRAMES");
    int n = 0;
    // The bound ends the loop for a row that never latches; n is then 100 and fails the
    // comparison.
    while (!g_starv.latched && n < 100) {
      vor_netplay::np_lockstep_admit_at(61, 0, 2, scripted_admit);
      n++;
    }
    EXPECT_EQ(n, r.latches_at) << (r.value ? r.value : "unset");
  }
}

TEST_F(NetplayStarvationLatch, the_delay_sync_diagnostics_log_the_latch_once_and_its_release) {
  env()["PSX_NET_STARVATION_DIAG"] = "1";
  s_admit_result = 0;
  const std::string latched = captured([] {
    // The fourth miss latches; the other four must add no line, which the comparison with the
    // whole output checks.
    for (int i = 0; i < 8; i++) vor_netplay::np_lockstep_admit_at(70, 0, 2, scripted_admit);
  });
  EXPECT_EQ(latched, "tarvel: delay_sync_starvation latched sim=70 lead=0 D=2 (enter=4)\n");
  s_admit_result = 1;
  const std::string cleared = captured([] {
    // Starts from the latch left by the block above. The lead of 3 is over D = 2, so the third
    // check releases and prints the only line.
    for (int i = 0; i < 3; i++) vor_netplay::np_lockstep_admit_at(71, 3, 2, scripted_admit);
  });
  EXPECT_EQ(cleared, "tarvel: delay_sync_starvation cleared sim=71 lead=3 D=2 — resume 1:1 (rebuild input buffer)\n");
}

// What the peer calls local is remote on this side, so descriptions and candidates change their
// kind; the other two kinds have no side and pass through.
TEST_F(NetplayPads, the_peers_signals_reach_the_session_as_remote_ones) {
  struct Row {
    int kind;
    uint32_t want;
  } rows[] = {{RNET_SIGNAL_LOCAL_DESCRIPTION, RNET_SIGNAL_REMOTE_DESCRIPTION},
              {RNET_SIGNAL_LOCAL_CANDIDATE, RNET_SIGNAL_REMOTE_CANDIDATE},
              {RNET_SIGNAL_END_OF_CANDIDATES, RNET_SIGNAL_END_OF_CANDIDATES},
              {RNET_SIGNAL_GATHER_NOW, RNET_SIGNAL_GATHER_NOW}};
  for (const Row& r : rows) {
    const RNetSignal s = vor_netplay::np_signal_from_peer(r.kind, 1, "a=candidate");
    EXPECT_EQ(s.kind, r.want) << r.kind;
    EXPECT_EQ(s.flag, 1);
    EXPECT_STREQ(s.text, "a=candidate");
  }
  const std::string long_text(3000, 'x');
  // Text that is too long is cut to 2047 characters and still terminated.
  EXPECT_EQ(std::strlen(vor_netplay::np_signal_from_peer(1, 0, long_text.c_str()).text), 2047u);
}

// ---- Catch-up budget -------------------------------------------------------------

using NetplayCatchup = NetplayTest;

TEST_F(NetplayCatchup, a_burst_under_a_cap_runs_down_before_the_lead_decides) {
  // Burst 5, cap 3, lead - D of 1: 3 until the burst is down to 2, then 2,
  // 1, then the lead's.
  int burst = 5;
  // The burst stands at 5, 4, 3, 2, 1, 0, 0 over the seven frames. The fifth budget of 1 is still
  // the burst's; the last two are the lead's.
  std::string got;
  for (int frame = 0; frame < 7; frame++) {
    got += std::to_string(vor_netplay::np_catchup_budget_for(3, burst, 1)) + " ";
    if (burst > 0) burst--;
  }
  EXPECT_EQ(got, "3 3 3 2 1 1 1 ");
  // A cap of 0 gives no budget from the lead but does not limit a burst, and a negative burst
  // counts as none. A lead below D gives 0, never a negative budget, and a lead of 70 over D is
  // held to the cap of 3.
  struct Row {
    int cap, burst, lead_over_d, want;
  } rows[] = {{0, 0, 9, 0}, {0, 4, 9, 4}, {0, -1, 9, 0}, {64, 0, 9, 9}, {3, 0, -2, 0}, {3, 0, 70, 3}};
  for (const Row& r : rows)
    EXPECT_EQ(vor_netplay::np_catchup_budget_for(r.cap, r.burst, r.lead_over_d), r.want)
        << r.cap << " " << r.burst << " " << r.lead_over_d;
  EXPECT_EQ(psx_netplay_catchup_budget(), 0);  // no session
  // Each call takes one frame off the burst and returns what is left, stopping at 0.
  g_starv.burst_remaining = 2;
  EXPECT_EQ(psx_netplay_catchup_consume_frame(), 1);
  EXPECT_EQ(psx_netplay_catchup_consume_frame(), 0);
  EXPECT_EQ(psx_netplay_catchup_consume_frame(), 0);
}

// ---- Wait text ----------------------------------------------------------------------

TEST_F(NetplayCatchup, the_wait_text_names_the_session_stall_or_inactive) {
  char text[16];
  // Set to 9 so that the zeros below prove both outputs are written without a session.
  uint32_t sim = 9;
  int32_t lead = 9;
  EXPECT_EQ(psx_netplay_admit_wait_info(text, sizeof text, &sim, &lead), 1);
  EXPECT_STREQ(text, "inactive");
  EXPECT_EQ(sim, 0u);
  EXPECT_EQ(lead, 0);
  // Room for three characters and the terminator: the text is cut to fit, and the tick and lead
  // may be null.
  char cut[4];
  psx_netplay_admit_wait_info(cut, sizeof cut, nullptr, nullptr);
  EXPECT_STREQ(cut, "ina");
  const std::string bind = free_loopback_endpoint();
  PsxNetplayConfig c = block();
  std::snprintf(c.bind, sizeof c.bind, "%s", bind.c_str());
  ASSERT_EQ(psx_netplay_start(&c), 0);
  char full[64];
  psx_netplay_admit_wait_info(full, sizeof full, &sim, &lead);
  EXPECT_STREQ(full, "ok");  // nothing tried yet
  EXPECT_EQ(psx_netplay_poll_admit(), 0);  // the handshake is not done
  psx_netplay_admit_wait_info(full, sizeof full, &sim, &lead);
  EXPECT_STREQ(full, "ok");
  // The refused poll above left the text at "ok"; trying the admission on the session itself is
  // what records the reason.
  rnet_session_try_admit(g_np.session, 0);
  psx_netplay_admit_wait_info(full, sizeof full, &sim, &lead);
  EXPECT_STREQ(full, "not_running");
}

}  // namespace
