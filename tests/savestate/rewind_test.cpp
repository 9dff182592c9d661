// Rewind against stub devices on a fake clock: settings from the
// environment, capture cadence and its retry without a safe resume PC, the
// ring and its tables when full, navigation with auto-repeat, and a rewind
// load that drops the newer entries.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "psx-runtime/savestate/savestate.h"
#include "rnet/rnet.h"
#include "tests/savestate/stub_machine.h"

namespace {

// Feeds the rewind ring frame by frame: psx_rewind_note_frame advances the tick, and
// psx_rewind_poll then captures an entry if one is due or carries out a load accepted in the
// overlay. Ring, settings and overlay are global in the module, so the fixture clears the
// environment variables and resets before each test, and start() applies the settings before
// psx_rewind_configure. Overlay times are plain arguments, so auto-repeat and the slide are
// checked to the millisecond without waiting.
constexpr uint32_t kBios = 0x1111u, kEntry = 0x80010000u;

struct Fake {
  int netplay = 0;
  int fmv = 0;
  std::vector<std::string> toasts;
  uint32_t resumed_pc = 0;
  int loaded = 0;
  uint32_t shade = 0;  // added to every display pixel: marks which frame a thumbnail shows
};
Fake g;

void install_hooks() {
  PsxSaveStateHooks h{};
  h.netplay_active = [] { return g.netplay; };
  h.fmv_active = [] { return g.fmv; };
  h.osd_push = [](const char* text, int ms) { g.toasts.push_back(std::string(text) + "/" + std::to_string(ms)); };
  h.resume_at = [](uint32_t pc) { g.resumed_pc = pc; };
  h.frontend_loaded = [] { g.loaded++; };
  h.display_size = [](uint32_t* w, uint32_t* hh, int* b) { *w = 320, *hh = 240, *b = 0; };
  // x ^ y stays below 512 on a 320 by 240 display, so it does not reach bit 16, and the tests read
  // the shade back with >> 16 & 0xFF.
  h.display_pixel = [](uint32_t x, uint32_t y) { return (x ^ y) + (g.shade << 16); };
  psx_savestate_set_hooks(&h);
}

const char* kEnv[] = {"PSX_REWIND", "PSX_REWIND_INTERVAL", "PSX_REWIND_FMV_INTERVAL", "PSX_REWIND_DEPTH"};

class Rewind : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* e : kEnv) unsetenv(e);
    g = Fake{};
    psx_savestate_reset();
    stub::install();
    install_hooks();
    stub::fill_cpu(cpu, 1);
    stub::fill(1, 2);
  }
  void TearDown() override {
    for (const char* e : kEnv) unsetenv(e);
    psx_savestate_reset();
    psx_savestate_set_hooks(nullptr);
    boot_state_set_machine(nullptr);
  }
  // The setters come first, then configure, whose standard output is captured and dropped. The
  // ASSERT returns from this helper alone; the calling test goes on.
  void start(int interval, int depth = 50) {
    psx_rewind_set_enabled(1);
    psx_rewind_set_interval(interval);
    psx_rewind_set_depth(depth);
    testing::internal::CaptureStdout();
    psx_rewind_configure(kBios, kEntry);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(psx_rewind_enabled(), 1);
  }
  // One guest frame: counted, then an interrupt check with a resume PC.
  void frame(uint32_t hint = 0x80020000) {
    psx_rewind_note_frame();
    cpu.pc = 0x80020000;
    psx_rewind_poll(&cpu, hint);
  }
  CPUState cpu;
};

struct EnvCase {
  const char* var;
  const char* value;
  uint32_t depth, interval, fmv;
};

TEST_F(Rewind, EnvironmentSettingsSnapToTheirTables) {
  // A row sets one variable, and the other settings keep their defaults of 50, 15 and 4. Values
  // snap to the nearest entry: an interval of 10 goes to 8, not 15, and 6, which is 2 away from
  // both 4 and 8, takes the lower. Text that is no number gives the default, while -3 lands on the
  // largest depth, like 1000.
  const EnvCase table[] = {
      {"PSX_REWIND_DEPTH", "75", 50, 15, 4},   {"PSX_REWIND_DEPTH", "126", 150, 15, 4},
      {"PSX_REWIND_DEPTH", "1000", 200, 15, 4}, {"PSX_REWIND_DEPTH", "abc", 50, 15, 4},
      {"PSX_REWIND_DEPTH", "-3", 200, 15, 4},   {"PSX_REWIND_INTERVAL", "10", 50, 8, 4},
      {"PSX_REWIND_INTERVAL", "0", 50, 1, 4},   {"PSX_REWIND_INTERVAL", "60", 50, 15, 4},
      {"PSX_REWIND_INTERVAL", "6", 50, 4, 4},   {"PSX_REWIND_FMV_INTERVAL", "40", 50, 15, 16},
      {"PSX_REWIND_FMV_INTERVAL", "0", 50, 15, 1},
  };
  for (const EnvCase& c : table) {
    SCOPED_TRACE(std::string(c.var) + "=" + c.value);
    // The environment is resolved once, so each row needs a reset, and rewind_wanted is called
    // here just to resolve it again.
    psx_savestate_reset();
    setenv(c.var, c.value, 1);
    rewind_wanted();
    EXPECT_EQ(psx_rewind_depth(), c.depth);
    EXPECT_EQ(psx_rewind_interval(), c.interval);
    EXPECT_EQ(psx_rewind_fmv_interval(), c.fmv);
    unsetenv(c.var);
  }
  psx_savestate_reset();
  psx_rewind_set_enabled(1);
  setenv("PSX_REWIND", "0", 1);
  EXPECT_EQ(rewind_wanted(), 0) << "the environment wins over the preference";
  psx_rewind_set_enabled(1);
  EXPECT_EQ(rewind_wanted(), 0);
  unsetenv("PSX_REWIND");
  psx_rewind_set_enabled(1);
  EXPECT_EQ(rewind_wanted(), 1) << "once resolved, the setter applies while the variable is unset";
}

TEST_F(Rewind, CapturesEveryIntervalAndRetriesWithoutASafeResumePc) {
  start(15);
  // The first frame is captured at once, at tick 1, so the next capture is due at 1 + 15 = 16. The
  // 14 frames that follow end at tick 15.
  frame();
  ASSERT_EQ(psx_rewind_count(), 1u);
  EXPECT_EQ(psx_rewind_tick_at(0), 1u);
  for (int i = 0; i < 14; i++) frame();
  EXPECT_EQ(psx_rewind_count(), 1u);
  // Frame 16 is due, but no candidate is acceptable until frame 18.
  cpu.pc = 0;
  // Ticks 16 and 17 pass with a CPU PC of 0 and the exception vector as the hint. The capture
  // stays due and is made at the first frame that offers a usable PC.
  for (int i = 0; i < 2; i++) {
    psx_rewind_note_frame();
    psx_rewind_poll(&cpu, 0x80000080);
  }
  EXPECT_EQ(psx_rewind_count(), 1u);
  frame();
  ASSERT_EQ(psx_rewind_count(), 2u);
  EXPECT_EQ(psx_rewind_tick_at(1), 18u);
  for (int i = 0; i < 14; i++) frame();
  EXPECT_EQ(psx_rewind_count(), 2u) << "the next one is measured from frame 18";
  frame();
  EXPECT_EQ(psx_rewind_tick_at(2), 33u);
  // During full-motion video the shorter interval is in force.
  g.fmv = 1;
  for (int i = 0; i < 4; i++) frame();
  EXPECT_EQ(psx_rewind_tick_at(3), 37u);
  // No frames counted or captured during netplay.
  g.netplay = 1;
  for (int i = 0; i < 30; i++) frame();
  EXPECT_EQ(psx_rewind_count(), 4u);
}

TEST_F(Rewind, AFullRingDropsItsOldestEntry) {
  start(1, 50);
  std::vector<std::vector<uint8_t>> states;
  for (uint32_t i = 0; i < 60; i++) {
    g.shade = i + 1;  // frame i + 1's picture
    stub::fill(200 + i, 2);
    states.push_back(stub::snapshot());
    frame(0x80020000 + 4u * i);
  }
  EXPECT_EQ(psx_rewind_count(), 50u);
  // 60 captures in a ring of 50 push out ticks 1 to 10, so index 0 is tick 11 and index 49 is tick
  // 60.
  EXPECT_EQ(psx_rewind_tick_at(0), 11u);
  EXPECT_EQ(psx_rewind_tick_at(49), 60u);
  EXPECT_EQ(psx_rewind_selection(), 49);
  EXPECT_GT(psx_rewind_resident_bytes(), (size_t)50 * 3500 * 1024) << "one raw image an entry";
  // Each entry keeps the thumbnail taken with it, oldest first.
  for (uint32_t i = 0; i < 50; i++) EXPECT_EQ(psx_rewind_thumb_at(i)[0] >> 16 & 0xFF, 11 + i) << i;

  // Accepting the oldest entry of the wrapped ring restores its frame and
  // keeps it alone; play goes on after it.
  ASSERT_EQ(psx_rewind_toggle(), 1);
  psx_rewind_move(-49);
  ASSERT_EQ(psx_rewind_selection(), 0);
  // Accepting does not load yet; that happens in the next poll. The machine can therefore be
  // overwritten in between, to show that the poll restored it.
  psx_rewind_accept();
  stub::fill(999);
  psx_rewind_poll(&cpu, 0x80020000);
  EXPECT_EQ(stub::snapshot(), states[10]);
  EXPECT_EQ(g.resumed_pc, 0x80020000u + 4 * 10);
  ASSERT_EQ(psx_rewind_count(), 1u);
  EXPECT_EQ(psx_rewind_tick_at(0), 11u);
  EXPECT_EQ(psx_rewind_thumb_at(0)[0] >> 16 & 0xFF, 11u);
  g.shade = 77;
  // The load set the tick back as well: this frame is 12, not 61. The ring had been full, so the
  // new entry must not show a picture left from the dropped ones.
  frame();
  ASSERT_EQ(psx_rewind_count(), 2u);
  EXPECT_EQ(psx_rewind_tick_at(1), 12u);
  EXPECT_EQ(psx_rewind_thumb_at(1)[0] >> 16 & 0xFF, 77u);
}

TEST_F(Rewind, AcceptingTheThirdNewestDropsTheTwoNewerEntries) {
  start(1);
  std::vector<std::vector<uint8_t>> states;
  for (int i = 0; i < 10; i++) {
    stub::fill(100 + i, 5);
    states.push_back(stub::snapshot());
    frame(0x80020000 + 4u * i);
  }
  ASSERT_EQ(psx_rewind_count(), 10u);
  ASSERT_EQ(psx_rewind_toggle(), 1);
  EXPECT_EQ(psx_rewind_selection(), 9);
  psx_rewind_nav_held(0, 0, 0, 0, 1000);  // releases what the opening press held
  // The arguments are older, newer, accept, cancel and the time in ms. Each press is followed by a
  // release, so these are two single steps, from 9 to 7, with no auto-repeat.
  psx_rewind_nav_held(1, 0, 0, 0, 1010);
  psx_rewind_nav_held(0, 0, 0, 0, 1020);
  psx_rewind_nav_held(1, 0, 0, 0, 1030);
  psx_rewind_nav_held(0, 0, 0, 0, 1040);
  EXPECT_EQ(psx_rewind_selection(), 7);
  psx_rewind_nav_held(0, 0, 1, 0, 1050);
  EXPECT_EQ(psx_rewind_is_open(), 0);
  stub::fill(999);
  psx_rewind_poll(&cpu, 0x80020000);
  EXPECT_EQ(g.resumed_pc, 0x80020000u + 4 * 7);
  EXPECT_EQ(stub::snapshot(), states[7]);
  EXPECT_EQ(psx_rewind_count(), 8u);
  EXPECT_EQ(psx_rewind_selection(), 7);
  EXPECT_EQ(psx_rewind_tick_at(7), 8u);
  EXPECT_EQ(g.loaded, 1);
  EXPECT_EQ(g.toasts.back(), "Rewind loaded/1200");
  // Play goes on from the restored frame.
  frame();
  EXPECT_EQ(psx_rewind_tick_at(8), 9u);
}

TEST_F(Rewind, OverlayOpensOnlyWhenRewindRunsOutsideNetplay) {
  EXPECT_EQ(psx_rewind_toggle(), 0);
  EXPECT_EQ(g.toasts.back(), "Rewind is off \xE2\x80\x94 enable it in Settings/1800");
  start(15);
  g.netplay = 1;
  EXPECT_EQ(psx_rewind_toggle(), 0);
  EXPECT_EQ(psx_rewind_is_open(), 0);
  EXPECT_EQ(g.toasts.back(), "Rewind off during netplay/1500");
  g.netplay = 0;
  ASSERT_EQ(psx_rewind_toggle(), 1);
  EXPECT_EQ(g.toasts.back(), "Rewind (no snaps yet)/1200");
  // Buttons held while the overlay opens are ignored until released, so a call with nothing held
  // comes before the accept.
  psx_rewind_nav_held(0, 0, 0, 0, 10);
  psx_rewind_nav_held(0, 0, 1, 0, 20);
  EXPECT_EQ(psx_rewind_is_open(), 1) << "accept with an empty strip keeps it open";
  psx_rewind_nav_held(0, 0, 0, 1, 30);
  EXPECT_EQ(psx_rewind_is_open(), 0);
}

TEST_F(Rewind, HeldDirectionsRepeatAfter280MsThenEvery70Ms) {
  start(1);
  for (int i = 0; i < 10; i++) frame();
  ASSERT_EQ(psx_rewind_toggle(), 1);
  psx_rewind_nav_held(1, 0, 0, 0, 0);  // held since the opening: no action
  EXPECT_EQ(psx_rewind_selection(), 9);
  psx_rewind_nav_held(0, 0, 0, 0, 10);
  // Pressed at 100: one step at once, the first repeat at 380, 280 ms later, and another at 450,
  // 70 ms after that. The calls at 379 and 449 are 1 ms short and move nothing.
  psx_rewind_nav_held(1, 0, 0, 0, 100);
  EXPECT_EQ(psx_rewind_selection(), 8);
  psx_rewind_nav_held(1, 0, 0, 0, 379);
  EXPECT_EQ(psx_rewind_selection(), 8);
  psx_rewind_nav_held(1, 0, 0, 0, 380);
  EXPECT_EQ(psx_rewind_selection(), 7);
  psx_rewind_nav_held(1, 0, 0, 0, 449);
  EXPECT_EQ(psx_rewind_selection(), 7);
  psx_rewind_nav_held(1, 0, 0, 0, 450);
  EXPECT_EQ(psx_rewind_selection(), 6);
  // These are 22 calls 70 ms apart, but 6 steps already reach index 0; the other 16 have to leave
  // it there.
  for (uint32_t t = 520; t < 2000; t += 70) psx_rewind_nav_held(1, 0, 0, 0, t);
  EXPECT_EQ(psx_rewind_selection(), 0) << "clamped at the oldest";
  psx_rewind_nav_held(0, 0, 0, 0, 2000);
  psx_rewind_nav_held(0, 1, 0, 0, 2010);
  EXPECT_EQ(psx_rewind_selection(), 1);
}

TEST_F(Rewind, SlideEasesInAndOutOver180Ms) {
  start(15);
  ASSERT_EQ(psx_rewind_toggle(), 1);
  // The slide's clock starts with the first tick after the toggle. At 1090 half of the 180 ms is
  // gone and the value is 0.75, not 0.5, which fits the curve 1 - (1 - t)^2.
  psx_rewind_present_tick(1000);
  EXPECT_FLOAT_EQ(psx_rewind_slide(), 0.0f);
  psx_rewind_present_tick(1090);
  EXPECT_FLOAT_EQ(psx_rewind_slide(), 0.75f);
  psx_rewind_present_tick(1180);
  EXPECT_FLOAT_EQ(psx_rewind_slide(), 1.0f);
  ASSERT_EQ(psx_rewind_toggle(), 1);
  EXPECT_EQ(psx_rewind_needs_present(), 1);
  psx_rewind_present_tick(2000);
  // 171 of 180 ms is t = 0.95. On a squared curve (1 - t)^2 = 0.0025 is left, under the limit,
  // where a straight line would still show 0.05.
  psx_rewind_present_tick(2171);
  EXPECT_LT(psx_rewind_slide(), 0.01f);
  EXPECT_EQ(psx_rewind_overlay_image(nullptr, nullptr, nullptr), 0) << "not drawn at 0.01 or below";
  psx_rewind_present_tick(2180);
  EXPECT_FLOAT_EQ(psx_rewind_slide(), 0.0f);
  EXPECT_EQ(psx_rewind_needs_present(), 0);
}

}  // namespace
