// The host's netplay admission barrier over a scripted integration and clock:
// each time-out with its line and reason, the progress lines, the peer's
// liveness counted from the barrier's entry, a failed load, the window's
// close button (a real SDL event queue under a private Xvfb), the staging of
// the local pad; and the netplay GPU mode without a window, the replay
// catch-up presents and the local-viewport crop.
#include <gtest/gtest.h>

#include <SDL3/SDL.h>

#include <string>
#include <vector>

#include "host/host_internal.h"
#include "host/host_netplay.h"
#include "host/host_video_internal.h"
#include "psx-runtime/netplay/netplay_diag.h"
#include "tests/support/xvfb.h"

namespace {

using namespace vor_host;

// The scripted integration: the clock moves only when the barrier waits.
struct Script {
  uint64_t now = 1000;
  bool running = false;
  bool in_barrier = false;
  bool admit = false;
  int admit_after_polls = -1;  // admits at this poll (-1: never)
  uint32_t sim = 77;
  uint32_t liveness = 0;       // what the driver's silence limit answers
  uint64_t last_touch = 0;     // the peer's last sign of life
  bool load_failed = false;
  bool headless = true;
  int polls = 0, touches = 0, staged = 0;
  std::vector<std::string> exits;
  bool lobby_return = false;
  uint64_t advance_per_wait = 1;
  bool quit_on_first_wait = false;
  int waits = 0;
};
Script s;

uint64_t f_now() { return s.now; }
void f_delay(uint32_t ms) { s.now += ms; }
int f_running() { return s.running; }
void f_pump() {}
void f_touch() {
  s.touches++;
  s.last_touch = s.now;
}
int f_disconnected(uint32_t timeout) { return timeout && s.now - s.last_touch >= timeout ? 1 : 0; }
uint32_t f_liveness() { return s.liveness; }
int f_in_barrier() { return s.in_barrier; }
int f_load_failed() {
  const bool f = s.load_failed;
  s.load_failed = false;
  return f;
}
int f_wait_info(char* text, size_t size, uint32_t* sim, int32_t* lead) {
  std::snprintf(text, size, "%s", "wait_remote_input");
  *sim = s.sim;
  *lead = -1;
  return 1;
}
int f_lobby_pump() { return 0; }
int f_desync(uint32_t*, uint32_t*, uint32_t*) { return 0; }
int f_needs() { return 1; }
int f_tip() { return 0; }
void f_capture(PsxNetPad* out) { *out = PsxNetPad{0xFFF7, {0x80, 0x80, 0x80, 0x80}, 0, 1}; }
void f_stage(const PsxNetPad* pad) {
  if (pad && pad->buttons == 0xFFF7) s.staged++;
}
int f_poll() { return ++s.polls == s.admit_after_polls ? 1 : 0; }
void f_flush() {}
bool f_headless() { return s.headless; }
int f_keep() { return 0; }
void f_hold() {}
void f_wait(uint32_t ms) {
  s.waits++;
  if (s.quit_on_first_wait && s.waits == 1) {
    SDL_Event e{};
    e.type = SDL_EVENT_QUIT;
    SDL_PushEvent(&e);
  }
  s.now += ms * s.advance_per_wait;
}
void f_soft_exit(const char* reason) {
  s.exits.push_back(reason);
  s.lobby_return = true;
}
bool f_lobby_requested() { return s.lobby_return; }
int f_active() { return 1; }

HostNetplayBarrierServices fake_services() {
  HostNetplayBarrierServices f = host_netplay_live_barrier_services();
  f.now_ms = f_now, f.delay_ms = f_delay, f.is_running = f_running, f.pump = f_pump;
  f.touch_peer_liveness = f_touch, f.peer_disconnected = f_disconnected, f.liveness_timeout_ms = f_liveness;
  f.in_load_barrier = f_in_barrier, f.consume_load_apply_failed = f_load_failed, f.admit_wait_info = f_wait_info;
  f.lobby_pump = f_lobby_pump, f.input_desync = f_desync, f.needs_local_sample = f_needs, f.tip_holding = f_tip;
  f.capture = f_capture, f.stage_local = f_stage, f.poll_admit = f_poll, f.flush_resume = f_flush;
  f.headless = f_headless, f.keep_picture = f_keep, f.hold_last = f_hold, f.wait_recv = f_wait;
  f.soft_exit = f_soft_exit, f.return_to_lobby_requested = f_lobby_requested, f.active = f_active;
  return f;
}

class HostNetplayBarrier : public testing::Test {
 protected:
  void SetUp() override {
    s = Script{};
    host_netplay_reset();
    const HostNetplayBarrierServices f = fake_services();
    host_netplay_set_barrier_services(&f);
  }
  void TearDown() override {
    host_netplay_set_barrier_services(nullptr);
    host_netplay_reset();
  }
};

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

TEST_F(HostNetplayBarrier, each_stall_ends_the_match_after_its_time_with_its_line) {
  struct Row {
    const char* what;
    bool running, in_barrier;
    uint64_t after_ms;
    const char* line;
    const char* reason;
  } rows[] = {
      {"link", false, false, 90000,
       "tarvel: netplay link stall timeout sim=77 stall=wait_remote_input lead=-1 — returning to lobby\n",
       "netplay_link_stall"},
      {"admit", true, false, 20000,
       "tarvel: netplay admit stall timeout sim=77 stall=wait_remote_input lead=-1 — returning to lobby\n",
       "netplay_admit_stall"},
      {"barrier", true, true, 90000,
       "tarvel: netplay state barrier timeout sim=77 stall=wait_remote_input lead=-1 — returning to lobby\n",
       "netplay_load_stall"},
  };
  for (const Row& r : rows) {
    SetUp();
    s.running = r.running;
    s.in_barrier = r.in_barrier;
    const uint64_t entry = s.now;
    testing::internal::CaptureStderr();
    netplay_barrier_admit(-1);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(s.exits, std::vector<std::string>{r.reason}) << r.what;
    EXPECT_EQ(s.now - entry, r.after_ms) << r.what;
    EXPECT_NE(err.find(r.line), std::string::npos) << r.what << "\n" << err;
    // A progress line every 2 s before the time-out; ", linking" only while
    // the session is not running.
    EXPECT_EQ(count(err, "tarvel: netplay admit waiting sim=77 stall=wait_remote_input lead=-1 ("),
              r.after_ms / 2000 - 1)
        << r.what << "\n" << err;
    EXPECT_EQ(count(err, ", linking)"), r.running ? 0u : r.after_ms / 2000 - 1) << r.what;
    if (!r.running) {
      EXPECT_NE(err.find("(2000ms, linking)\n"), std::string::npos) << err;
    }
  }
}

TEST_F(HostNetplayBarrier, a_silent_peer_is_lost_after_the_limit_counted_from_the_entry) {
  // Before tick 48 the driver answers no limit: only the admit stall ends it.
  s.running = true;
  s.liveness = 0;
  s.last_touch = 0;  // long before the entry: the guest frame does not count
  testing::internal::CaptureStderr();
  netplay_barrier_admit(-1);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(s.exits, std::vector<std::string>{"netplay_admit_stall"});
  // From tick 48: 1.5 s after the entry, not after the last datagram.
  SetUp();
  s.running = true;
  s.liveness = 1500;
  s.last_touch = 0;
  const uint64_t entry = s.now;
  netplay_barrier_admit(-1);
  EXPECT_EQ(s.touches, 1);
  EXPECT_EQ(s.exits, std::vector<std::string>{"netplay_peer_disconnect"});
  EXPECT_EQ(s.now - entry, 1500u);
  // Not running, or inside a save/load barrier, only a BYE counts.
  SetUp();
  s.running = true;
  s.in_barrier = true;
  s.liveness = 1500;
  s.admit_after_polls = 3000;
  netplay_barrier_admit(-1);
  EXPECT_TRUE(s.exits.empty());
}

TEST_F(HostNetplayBarrier, a_failed_load_ends_the_match_and_an_admission_returns_at_once) {
  s.running = true;
  s.load_failed = true;
  netplay_barrier_admit(-1);
  EXPECT_EQ(s.exits, std::vector<std::string>{"netplay_load_failed"});
  // Inputs already there: one pump, the local pad staged, no wait.
  SetUp();
  s.running = true;
  s.admit_after_polls = 1;
  netplay_barrier_admit(-1);
  EXPECT_TRUE(s.exits.empty());
  EXPECT_EQ(s.waits, 0);
  EXPECT_EQ(s.staged, 1);
}

// With the start bisect's spin log on and a window, each turn of the wait
// that takes no sample logs a spin line with the device's Start; a headless
// wait and a turn that samples log none.
TEST_F(HostNetplayBarrier, a_windowed_turn_without_a_sample_logs_the_start_bisect_spin_line) {
  setenv("PSX_START_BISECT", "1", 1);
  setenv("PSX_START_BISECT_SPIN", "1", 1);
  struct Row {
    bool headless;
    int needs_sample;
    int spins;
  } rows[] = {{false, 0, 3}, {true, 0, 0}, {false, 1, 0}};
  static int needs = 0;
  for (const Row& row : rows) {
    SetUp();
    vor_netplay::np_diag_forget_env();
    HostNetplayBarrierServices f = fake_services();
    needs = row.needs_sample;
    f.needs_local_sample = [] { return needs; };
    f.drain_events = []() -> const char* { return nullptr; };
    host_netplay_set_barrier_services(&f);
    s.running = true;
    s.headless = row.headless;
    s.admit_after_polls = 3;
    testing::internal::CaptureStderr();
    netplay_barrier_admit(-1);
    const std::string err = testing::internal::GetCapturedStderr();
    int n = 0;
    for (size_t at = err.find("path=spin "); at != std::string::npos; at = err.find("path=spin ", at + 1)) n++;
    EXPECT_EQ(n, row.spins) << row.headless << row.needs_sample << "\n" << err;
    if (row.spins) {
      EXPECT_NE(err.find(" sim=0 sdl=0 cap=na deb=na sio=na latch=0 tip_hold=0 resim=0"), std::string::npos) << err;
    }
  }
  unsetenv("PSX_START_BISECT");
  unsetenv("PSX_START_BISECT_SPIN");
  vor_netplay::np_diag_forget_env();
}

TEST_F(HostNetplayBarrier, closing_the_window_while_waiting_ends_the_match) {
  vor_test::PrivateXvfb x;
  ASSERT_TRUE(x.ok()) << x.error();
  ASSERT_TRUE(SDL_InitSubSystem(SDL_INIT_VIDEO | SDL_INIT_GAMEPAD)) << SDL_GetError();
  s.headless = false;
  s.running = true;
  s.quit_on_first_wait = true;
  netplay_barrier_admit(-1);
  EXPECT_EQ(s.exits, std::vector<std::string>{"sdl_window_close"});
  EXPECT_EQ(s.waits, 1);
  SDL_QuitSubSystem(SDL_INIT_VIDEO | SDL_INIT_GAMEPAD);
}

TEST(HostNetplayGpu, the_software_gpu_forced_without_a_window_stays_unlocked_and_will_retry) {
  testing::internal::CaptureStderr();
  psx_frontend_netplay_force_sw_gpu();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "tarvel: netplay SW GPU forced but present path failed (expect black/empty window — will retry)\n");
  EXPECT_FALSE(host_video_netplay_sw_gpu_locked());
  EXPECT_EQ(netplay_gl_dual_quality(), 0);
  testing::internal::CaptureStderr();
  psx_frontend_netplay_force_sw_gpu();  // retried, same outcome
  EXPECT_NE(testing::internal::GetCapturedStderr().find("will retry"), std::string::npos);
}

TEST_F(HostNetplayBarrier, a_long_replay_presents_at_most_every_150_ms_and_a_short_one_never) {
  int shown = 0;
  testing::internal::CaptureStderr();
  for (int frame = 0; frame < 100; frame++) {
    if (netplay_replay_catchup_should_live_present(100)) shown++;
    s.now += 5;  // a replayed frame takes 5 ms
  }
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(shown, 4);  // 0, 150, 300, 450 ms of 500
  for (int frame = 0; frame < 100; frame++) {
    EXPECT_FALSE(netplay_replay_catchup_should_live_present(20));
    s.now += 200;
  }
  EXPECT_FALSE(netplay_replay_catchup_should_live_present(24));
  EXPECT_TRUE(netplay_replay_catchup_should_live_present(25));
}

TEST(HostNetplayViewport, the_local_half_of_a_split_screen_is_cropped_only_when_it_applies) {
  // Without netplay the crop never applies.
  std::vector<uint32_t> px(640 * 2);
  for (uint32_t i = 0; i < px.size(); i++) px[i] = i % 640;
  uint32_t w = 640;
  EXPECT_EQ(netplay_local_viewport_slot(), -1);
  EXPECT_FALSE(crop_present_to_netplay_local_viewport(px.data(), &w, 2));
  EXPECT_EQ(w, 640u);
  // Slot 1 of a 640-wide picture shows columns 320..639, 320 wide, every row.
  ASSERT_TRUE(crop_present_to_half(px.data(), &w, 2, 1));
  EXPECT_EQ(w, 320u);
  for (uint32_t r = 0; r < 2; r++)
    for (uint32_t x = 0; x < 320; x++) ASSERT_EQ(px[r * 320 + x], 320 + x) << r << " " << x;
  // Slot 0 of an odd width keeps the left half; one column or no rows: nothing.
  std::vector<uint32_t> odd = {0, 1, 2, 3, 4, 10, 11, 12, 13, 14};
  uint32_t ow = 5;
  ASSERT_TRUE(crop_present_to_half(odd.data(), &ow, 2, 0));
  EXPECT_EQ(ow, 2u);
  EXPECT_EQ((std::vector<uint32_t>(odd.begin(), odd.begin() + 4)), (std::vector<uint32_t>{0, 1, 10, 11}));
  uint32_t one = 1;
  EXPECT_FALSE(crop_present_to_half(odd.data(), &one, 2, 0));
  EXPECT_FALSE(crop_present_to_half(odd.data(), &ow, 0, 1));
  EXPECT_FALSE(crop_present_to_half(odd.data(), &ow, 2, 2));
}

}  // namespace
