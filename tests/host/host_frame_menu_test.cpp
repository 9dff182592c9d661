// The frame driver's hot-keys and save-state menu with scripted services
// (a key map binding F2 to the menu and F3/F4 to the volume, F11 to
// fullscreen; a save-state service with slots) and synthetic SDL key events
// under the dummy video driver: the open key held does not close the menu,
// slot navigation wraps, an empty slot and a netplay client only get a
// toast, successful requests close the menu and arm the input guard, and
// key repeats reach the volume but not fullscreen.
#include <gtest/gtest.h>

#include <SDL3/SDL.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "host/host_internal.h"
#include "host/host_keybinds.h"
#include "host/host_video_internal.h"
#include "tests/host/host_window_side.h"

namespace {

using namespace vor_host;

constexpr int kFullscreen = 0, kVolumeUp = 2, kDisplayPerf = 4, kSaveStateMenu = 6;
constexpr int kPadMenuCode = 2040;  // the settings' default pad binding of the menu

struct Script {
  std::vector<std::string> toasts;
  std::vector<int> saves, loads, volume;
  int netplay = 0, host = 1, slot_exists = 0, accept = 1;
  int pad_script = 0;  // 1: the menu's pad binding is held, released, then held again
  int pad_polls = 0;
  int exits = 0;
} g;

int match(int action, int32_t key, int32_t, int32_t) {
  return (action == kSaveStateMenu && key == (int32_t)SDLK_F2) || (action == kVolumeUp && key == (int32_t)SDLK_F3) ||
         (action == kFullscreen && key == (int32_t)SDLK_F11) || (action == kDisplayPerf && key == (int32_t)SDLK_F5);
}
int no_pad(int code) {
  if (!g.pad_script || code != kPadMenuCode) return 0;
  const int n = g.pad_polls++;
  return n < 6 || n >= 12;  // held (opens; the menu ignores it), released, held again (closes)
}
void push_toast(const char* text, int) { g.toasts.emplace_back(text); }
int request_save(int slot) {
  g.saves.push_back(slot);
  return g.accept;
}
int request_load(int slot) {
  g.loads.push_back(slot);
  return g.accept;
}
int slot_exists(int) { return g.slot_exists; }
int netplay_active() { return g.netplay; }
int is_host() { return g.host; }
int volume(int delta) {
  g.volume.push_back(delta);
  return 100;
}
int rewind_toggle() { return 0; }
int rewind_closed() { return 0; }
void no_exit(int) { g.exits++; }

const HostFrameServices kScripted = {match,        no_pad,       push_toast, request_save, request_load,
                                     slot_exists,  netplay_active, is_host,  request_save, request_load,
                                     volume,       rewind_toggle, rewind_closed};

struct Key {
  SDL_Keycode key;
  bool down;
  bool repeat;
  SDL_Keymod mod;
};
constexpr Key Down(SDL_Keycode k) { return Key{k, true, false, SDL_KMOD_NONE}; }
constexpr Key Up(SDL_Keycode k) { return Key{k, false, false, SDL_KMOD_NONE}; }
constexpr Key Repeat(SDL_Keycode k) { return Key{k, true, true, SDL_KMOD_NONE}; }

class HostFrameMenu : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(vor_test::dummy_window_side_up()) << SDL_GetError();
    host_frame_set_services(&kScripted);
    host_frame_set_exit(no_exit);
    g = Script{};
  }
  void TearDown() override {
    host_frame_reset();
    host_video_reset();
    host_state_reset();
    SDL_Quit();
  }
  static void push(const Key& k) {
    SDL_Event e{};
    e.type = k.down ? SDL_EVENT_KEY_DOWN : SDL_EVENT_KEY_UP;
    e.key.key = k.key;
    e.key.down = k.down;
    e.key.repeat = k.repeat;
    e.key.mod = k.mod;
    SDL_PushEvent(&e);
  }
  // Runs one frame with all keys queued before it.
  void frame_with_queued(const std::vector<Key>& keys) {
    for (const Key& k : keys) push(k);
    VblankFrameResult r{};
    sdl_vblank_present_body(&r);
  }
  // Runs one frame: the first key is queued before it (the frame's own
  // event drain sees it), the others arrive one by one while the frame runs,
  // as a player's keys reach the menu loop. Should the menu never close, a
  // window close ends the frame after two seconds (the test then fails).
  void frame_with(const std::vector<Key>& keys) {
    if (!keys.empty()) push(keys[0]);
    std::atomic<bool> done{false};
    std::thread feeder([&] {
      for (size_t i = 1; i < keys.size(); i++) {
        SDL_Delay(30);
        push(keys[i]);
      }
      for (int waited = 0; waited < 2000 && !done; waited += 10) SDL_Delay(10);
      if (!done) {
        SDL_Event quit{};
        quit.type = SDL_EVENT_QUIT;
        SDL_PushEvent(&quit);
      }
    });
    VblankFrameResult r{};
    sdl_vblank_present_body(&r);
    done = true;
    feeder.join();
    SDL_PumpEvents();
    SDL_FlushEvents(SDL_EVENT_FIRST, SDL_EVENT_LAST);
  }
};

TEST_F(HostFrameMenu, the_open_key_held_does_not_close_the_menu_and_the_next_press_does) {
  frame_with({Down(SDLK_F2), Repeat(SDLK_F2), Down(SDLK_F2), Up(SDLK_F2), Down(SDLK_F2)});
  EXPECT_FALSE(host_frame_menu_open());
  EXPECT_EQ(g.toasts, std::vector<std::string>{"Save states closed"});
}

TEST_F(HostFrameMenu, slot_keys_and_wrapping_navigation) {
  struct Case {
    std::vector<Key> keys;
    int slot;
  } cases[] = {
      {{Down(SDLK_F2), Down(SDLK_LEFT), Down(SDLK_ESCAPE)}, 11},  // Left on slot 0 wraps to 11
      {{Down(SDLK_F2), Down(SDLK_RIGHT), Down(SDLK_ESCAPE)}, 0},  // Right on 11 wraps to 0
      {{Down(SDLK_F2), Down(SDLK_0), Down(SDLK_BACKSPACE)}, 9},
      {{Down(SDLK_F2), Down(SDLK_EQUALS), Down(SDLK_UP), Down(SDLK_ESCAPE)}, 10},
      {{Down(SDLK_F2), Down(SDLK_MINUS), Down(SDLK_ESCAPE)}, 10},
      {{Down(SDLK_F2), Down(SDLK_4), Down(SDLK_ESCAPE)}, 3},
  };
  for (const Case& c : cases) {
    frame_with(c.keys);
    EXPECT_FALSE(host_frame_menu_open());
    EXPECT_EQ(host_frame_menu_slot(), c.slot);
  }
}

TEST_F(HostFrameMenu, requests_from_the_menu) {
  struct Case {
    int netplay, host, exists, accept;
    std::vector<Key> keys;
    std::vector<std::string> toasts;
    size_t saves, loads;
  } cases[] = {
      // "l" on an empty slot: a toast with the slot number plus one; the menu stays open.
      {0, 1, 0, 1, {Down(SDLK_F2), Down(SDLK_3), Down(SDLK_L), Down(SDLK_ESCAPE)},
       {"Slot 3 is empty", "Save states closed"}, 0, 0},
      // A netplay client may neither save nor load.
      {1, 0, 1, 1, {Down(SDLK_F2), Down(SDLK_S), Down(SDLK_L), Down(SDLK_ESCAPE)},
       {"Save states are host-only in netplay", "Save states are host-only in netplay", "Save states closed"}, 0, 0},
      // Offline save and load: an accepted request closes the menu.
      {0, 1, 1, 1, {Down(SDLK_F2), Down(SDLK_S)}, {"Save states closed"}, 1, 0},
      {0, 1, 1, 1, {Down(SDLK_F2), Down(SDLK_RETURN)}, {"Save states closed"}, 0, 1},
      // A request the service refuses leaves the menu open without a toast.
      {0, 1, 1, 0, {Down(SDLK_F2), Down(SDLK_S), Down(SDLK_ESCAPE)}, {"Save states closed"}, 1, 0},
  };
  for (const Case& c : cases) {
    g = Script{};
    g.netplay = c.netplay;
    g.host = c.host;
    g.slot_exists = c.exists;
    g.accept = c.accept;
    const uint32_t before = (uint32_t)SDL_GetTicks();
    frame_with(c.keys);
    EXPECT_FALSE(host_frame_menu_open());
    EXPECT_EQ(g.toasts, c.toasts);
    EXPECT_EQ(g.saves.size(), c.saves);
    EXPECT_EQ(g.loads.size(), c.loads);
    EXPECT_GE(host_frame_input_guard_min_until(), before + 90) << "the closing input does not reach the guest";
    EXPECT_GE(host_frame_input_guard_max_until(), before + 700);
  }
}

TEST_F(HostFrameMenu, key_repeats_reach_the_volume_but_fullscreen_toggles_once) {
  ASSERT_TRUE(vor_test::open_software_window("menu"));
  frame_with_queued(
      {Down(SDLK_F3), Repeat(SDLK_F3), Repeat(SDLK_F3), Down(SDLK_F11), Repeat(SDLK_F11), Repeat(SDLK_F11)});
  EXPECT_EQ(g.volume, (std::vector<int>{5, 5, 5}));
  ASSERT_EQ(g.toasts.size(), 1u);
  EXPECT_TRUE(g.toasts[0] == "Fullscreen" || g.toasts[0] == "Windowed") << g.toasts[0];
}

TEST_F(HostFrameMenu, the_pad_binding_held_does_not_close_the_menu_and_the_next_press_does) {
  g.pad_script = 1;
  frame_with({});
  EXPECT_FALSE(host_frame_menu_open());
  EXPECT_GE(g.pad_polls, 13);
  EXPECT_EQ(g.toasts, std::vector<std::string>{"Save states closed"});
}

TEST_F(HostFrameMenu, escape_ends_netplay_but_does_nothing_offline) {
  struct Case {
    int netplay, exits;
  } cases[] = {{0, 0}, {1, 1}};
  for (const Case& c : cases) {
    g = Script{};
    g.netplay = c.netplay;
    host_frame_trace_arm(true);
    frame_with_queued({Down(SDLK_ESCAPE)});
    const std::string trace = host_frame_trace();
    host_frame_trace_arm(false);
    EXPECT_EQ(g.exits, c.exits) << c.netplay;
    EXPECT_EQ(trace.find("input") == std::string::npos, c.netplay == 1) << trace;
  }
}

TEST_F(HostFrameMenu, switching_the_fps_readout_off_restores_the_base_title) {
  setenv("PSX_FPS_TELEMETRY", "1", 1);
  ASSERT_TRUE(vor_test::open_software_window("Base"));
  testing::internal::CaptureStderr();
  frame_with_queued({});  // first sample: the base title
  SDL_Delay(1050);
  frame_with_queued({});
  EXPECT_NE(std::string(SDL_GetWindowTitle(host_video().window)), "Base");
  frame_with_queued({Down(SDLK_F5)});
  testing::internal::GetCapturedStderr();
  unsetenv("PSX_FPS_TELEMETRY");
  EXPECT_EQ(std::string(SDL_GetWindowTitle(host_video().window)), "Base");
  EXPECT_EQ(g.toasts, std::vector<std::string>{"FPS readout off"});
}

}  // namespace

// The rewind strip's X key: with player 1 on the keyboard the default binds
// give X to Cross (LOAD in the strip's legend), so X must not also cancel
// and close the strip; once Cross moves to another key, or player 1 plays
// on a gamepad, X cancels again.
TEST(HostRewindStrip, x_cancels_only_while_no_pad_button_has_it) {
  constexpr int kCrossIndex = 4;
  psx_keybinds_reset();
  PortSettings ports;
  ports.device[0] = "keyboard";
  controller_setup_ports(ports);
  bool keys[SDL_SCANCODE_COUNT] = {};
  keys[SDL_SCANCODE_X] = true;
  ASSERT_EQ(psx_keybinds_pad_word(keys, 1) & 0x4000, 0) << "X is Cross by default";

  struct Case {
    const char* what;
    const char* device;
    bool cross_on_k;
    bool x_cancels;
  };
  const Case cases[] = {
      {"keyboard, default binds", "keyboard", false, false},
      {"keyboard, Cross moved to K", "keyboard", true, true},
      {"gamepad", "gamepad", false, true},
  };
  for (const Case& c : cases) {
    psx_keybinds_reset();
    if (c.cross_on_k) psx_keybinds_set_button(1, kCrossIndex, SDL_SCANCODE_K);
    ports.device[0] = c.device;
    controller_setup_ports(ports);
    const RewindStripKeys k = rewind_strip_keys(keys, player1_key_is_pad_button(SDL_SCANCODE_X));
    EXPECT_EQ(k.cancel, c.x_cancels) << c.what;
    EXPECT_FALSE(k.confirm || k.left || k.right) << c.what;
  }
  // The strip's own keys whatever the binds.
  bool other[SDL_SCANCODE_COUNT] = {};
  other[SDL_SCANCODE_ESCAPE] = other[SDL_SCANCODE_Z] = true;
  const RewindStripKeys k = rewind_strip_keys(other, true);
  EXPECT_TRUE(k.cancel && k.confirm);
  psx_keybinds_reset();
  controller_setup_ports(PortSettings{});
}
