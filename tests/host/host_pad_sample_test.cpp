// Pad sampling into a recording SIO: keyboard arrays and virtual gamepads on
// the two ports, the keyboard driving only its own port, digital keyboard
// ports and a mod policy that makes them analog, the input guard after a
// load, the scripted override and the netplay captures.
#include <gtest/gtest.h>

#include <cstring>

#include "host/host_controller.h"
#include "host/host_internal.h"
#include "host/host_keybinds.h"
#include "tests/host/host_vpad.h"

namespace vor_host {
namespace {

struct PortRecord {
  int writes = 0;
  uint16_t word = 0;
  uint8_t sticks[4] = {};
  int analog_request = -1;
  int connected = -1;
  int config_capable = -1;
};
PortRecord g_port[2];
bool g_keys[SDL_SCANCODE_COUNT];
uint32_t g_now = 1000;

PadHostOps recording_ops() {
  PadHostOps ops = pad_default_host_ops();
  ops.set_state_slot = [](int p, uint16_t w) { g_port[p].word = w, g_port[p].writes++; };
  ops.set_sticks = [](int p, uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    const uint8_t s[4] = {a, b, c, d};
    std::memcpy(g_port[p].sticks, s, 4);
  };
  ops.request_type = [](int p, int analog) { g_port[p].analog_request = analog; };
  ops.set_config_capable = [](int p, int c) { g_port[p].config_capable = c; };
  ops.set_connected = [](int p, int c) { g_port[p].connected = c; };
  ops.set_analog = [](int p, int analog, uint8_t, uint8_t, uint8_t, uint8_t) { g_port[p].analog_request = analog; };
  ops.keyboard_state = []() -> const bool* { return g_keys; };
  ops.ticks_ms = []() { return g_now; };
  return ops;
}

constexpr uint16_t kCross = 0x4000, kCircle = 0x2000, kLeft = 0x0080, kRight = 0x0020;

class HostPadSample : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(vor_test::vpad_sdl_init()) << SDL_GetError(); }
  void SetUp() override {
    controller_reset();
    pad_reset();
    psx_keybinds_reset();
    pad_set_host_ops(recording_ops());
    g_port[0] = g_port[1] = PortRecord{};
    std::memset(g_keys, 0, sizeof g_keys);
    g_now = 1000;
    host_state().offline_pad_count = 2;  // a two-player game.toml
  }
  void TearDown() override {
    controller_reset();
    pad_reset();
  }
  void ports(const char* p1, const char* p2, int32_t mode1 = PAD_MODE_ANALOG, int32_t mode2 = PAD_MODE_ANALOG) {
    PortSettings s;
    s.device[0] = p1;
    s.device[1] = p2;
    s.mode[0] = mode1;
    s.mode[1] = mode2;
    controller_setup_ports(s);
    refresh_player_devices();
  }
  static uint16_t held(uint16_t mask) { return (uint16_t)(0xFFFF & ~mask); }
};

TEST_F(HostPadSample, KeyboardDrivesOnlyItsOwnPort) {
  vor_test::VirtualPad pad;
  ports("keyboard", "gamepad");
  ASSERT_NE(controller_state().players[1].gamepad, nullptr);
  g_keys[SDL_SCANCODE_X] = true;  // cross in every player's default row
  sample_pad_into_sio();
  EXPECT_EQ(g_port[0].word, held(kCross));
  EXPECT_EQ(g_port[1].word, 0xFFFF);  // player 2's gamepad port ignores the keyboard
  pad.button(SDL_GAMEPAD_BUTTON_EAST, true);
  sample_pad_into_sio();
  EXPECT_EQ(g_port[0].word, held(kCross));
  EXPECT_EQ(g_port[1].word, held(kCircle));
}

TEST_F(HostPadSample, TwoKeyboardPortsUseTheirOwnRows) {
  ports("keyboard", "keyboard");
  psx_keybinds_set_button(2, 4, SDL_SCANCODE_K);  // player 2's cross on K
  g_keys[SDL_SCANCODE_K] = true;
  sample_pad_into_sio();
  EXPECT_EQ(g_port[0].word, 0xFFFF);
  EXPECT_EQ(g_port[1].word, held(kCross));
}

TEST_F(HostPadSample, OnePlayerGameSamplesPortZeroOnly) {
  host_state().offline_pad_count = 1;  // a one-player game.toml
  ports("keyboard", "keyboard");
  sample_pad_into_sio();
  EXPECT_EQ(g_port[0].writes, 1);
  EXPECT_EQ(g_port[1].writes, 0);
}

TEST_F(HostPadSample, PortWithoutSourceIsLeftAlone) {
  ports("none", "keyboard");
  sample_pad_into_sio();
  EXPECT_EQ(g_port[0].writes, 0);
  EXPECT_EQ(g_port[0].connected, 0);
  EXPECT_EQ(g_port[1].connected, 1);
  EXPECT_EQ(g_port[1].writes, 1);
}

TEST_F(HostPadSample, KeyboardPortIsDigitalUnlessThePolicySaysAnalog) {
  ports("keyboard", "none");
  g_keys[SDL_SCANCODE_LEFT] = true;  // d-pad left and left-stick left by default
  sample_pad_into_sio();
  EXPECT_EQ(g_port[0].analog_request, 0);
  EXPECT_EQ(g_port[0].word, held(kLeft));
  EXPECT_EQ(g_port[0].sticks[0], 0x80);
  static PsxControllerPolicyInput seen;
  pad_state().policy[0].callback = [](const PsxControllerPolicyInput* in) -> uint32_t {
    seen = *in;
    return 1;
  };
  sample_pad_into_sio();
  EXPECT_EQ(g_port[0].analog_request, 1);
  EXPECT_EQ(g_port[0].sticks[0], 0x00);  // the keyboard stick binds now move the stick
  EXPECT_EQ(g_port[0].word, held(kLeft));
  EXPECT_EQ(seen.words[0], 48u);
  EXPECT_EQ(seen.words[1], 1u);
  EXPECT_EQ(seen.words[3], 2u);  // configured digital
  EXPECT_EQ(seen.words[6], 1u);  // d-pad held on the keyboard
  EXPECT_EQ(seen.words[7], held(kLeft));
}

TEST_F(HostPadSample, InvalidPolicyResultKeepsTheConfiguredMode) {
  vor_test::VirtualPad pad;
  ports("gamepad", "none", PAD_MODE_ANALOG);
  pad_state().policy[0].callback = [](const PsxControllerPolicyInput*) -> uint32_t { return 3; };
  for (int frame = 0; frame < 2; frame++) {
    testing::internal::CaptureStderr();
    sample_pad_into_sio();
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "tarvel: mod controller policy returned invalid mode 3 (player 1)"),
              std::string::npos);
    EXPECT_EQ(g_port[0].analog_request, 1);
  }
}

TEST_F(HostPadSample, GamepadStickIsAnalogOrDpadByMode) {
  vor_test::VirtualPad pad;
  ports("gamepad", "none", PAD_MODE_ANALOG);
  pad.axis(SDL_GAMEPAD_AXIS_LEFTX, 32767);
  sample_pad_into_sio();
  EXPECT_EQ(g_port[0].word, 0xFFFF);
  EXPECT_EQ(g_port[0].sticks[0], 0xFF);
  EXPECT_EQ(g_port[0].analog_request, 1);
  ports("gamepad", "none", PAD_MODE_DIGITAL);
  sample_pad_into_sio();
  EXPECT_EQ(g_port[0].word, held(kRight));
  EXPECT_EQ(g_port[0].sticks[0], 0x80);
  EXPECT_EQ(g_port[0].analog_request, 0);
  EXPECT_EQ(g_port[0].config_capable, 0);  // a digital pad answers no configuration
}

TEST_F(HostPadSample, GuardKeepsPadsNeutralAfterALoad) {
  ports("keyboard", "none");
  g_keys[SDL_SCANCODE_X] = true;
  pad_arm_input_guard();  // at 1000: min 1090, max 1700
  struct Step {
    uint32_t now;
    bool space, x;
    uint16_t word;
    bool armed_after;
  };
  const Step steps[] = {
      {1050, false, true, 0xFFFF, true},   // before min: neutral whatever is held
      {1100, true, false, 0xFFFF, true},   // Space still held from the menu
      {1200, false, true, 0xFFFF, true},   // a bind of player 1 held
      {1300, false, false, 0xFFFF, false}, // nothing held: the guard ends
      {1310, false, true, held(kCross), false},
  };
  for (const Step& s : steps) {
    g_now = s.now;
    g_keys[SDL_SCANCODE_SPACE] = s.space;
    g_keys[SDL_SCANCODE_X] = s.x;
    sample_pad_into_sio();
    EXPECT_EQ(g_port[0].word, s.word) << s.now;
    EXPECT_EQ(pad_state().guard_max_until != 0, s.armed_after) << s.now;
  }
  pad_arm_input_guard();  // at 1310
  g_now = 1310 + 700;     // held all along, but max has passed
  sample_pad_into_sio();
  EXPECT_EQ(g_port[0].word, held(kCross));
  EXPECT_EQ(pad_state().guard_max_until, 0u);
}

TEST_F(HostPadSample, GuardWatchesEveryConnectedGamepad) {
  vor_test::VirtualPad pad;
  ports("keyboard", "none");  // the pad belongs to no port
  pad_arm_input_guard();
  g_now = 1200;
  pad.button(SDL_GAMEPAD_BUTTON_START, true);
  sample_pad_into_sio();
  EXPECT_NE(pad_state().guard_max_until, 0u);
  pad.button(SDL_GAMEPAD_BUTTON_START, false);
  sample_pad_into_sio();
  EXPECT_EQ(pad_state().guard_max_until, 0u);
}

TEST_F(HostPadSample, OverrideDrivesTheLeftStickFromTheDpadInAnalogMode) {
  vor_test::VirtualPad pad;
  ports("gamepad", "none", PAD_MODE_ANALOG);
  apply_input_override_to_sio(held(kRight | 0x0010));  // right and up
  EXPECT_EQ(g_port[0].word, held(kRight | 0x0010));
  EXPECT_EQ(g_port[0].sticks[0], 0xFF);
  EXPECT_EQ(g_port[0].sticks[1], 0x00);
  EXPECT_EQ(g_port[0].sticks[2], 0x80);
  EXPECT_EQ(g_port[0].analog_request, 1);
  ports("keyboard", "none");
  apply_input_override_to_sio(held(kRight));
  EXPECT_EQ(g_port[0].sticks[0], 0x80);  // keyboard: digital
  EXPECT_EQ(g_port[0].analog_request, 0);
}

TEST_F(HostPadSample, ExclusiveCaptureOfOnePort) {
  ports("none", "keyboard");
  EXPECT_EQ(capture_pad_slot_exclusive(0, nullptr, -1), 0);
  PsxNetPad pad{1, {1, 2, 3, 4}, 1, 1};
  EXPECT_EQ(capture_pad_slot_exclusive(0, &pad, -1), 0);
  EXPECT_EQ(pad.buttons, 0xFFFF);
  EXPECT_EQ(pad.axes[0], 0x80);
  EXPECT_EQ(pad.present, 0);
  g_keys[SDL_SCANCODE_S] = true;  // circle
  EXPECT_EQ(capture_pad_slot_exclusive(1, &pad, -1), 1);
  EXPECT_EQ(pad.buttons, held(kCircle));
  EXPECT_EQ(pad.analog, 0);
  EXPECT_EQ(pad.present, 1);
  // The local capture falls back to the other port when its own has no source.
  PsxNetPad local{};
  capture_local_human_pad(&local);
  EXPECT_EQ(local.buttons, held(kCircle));
  EXPECT_EQ(local.present, 1);
  ports("none", "none");
  capture_local_human_pad(&local);
  EXPECT_EQ(local.buttons, 0xFFFF);
  EXPECT_EQ(local.analog, 1);
  EXPECT_EQ(local.present, 1);
}

}  // namespace
}  // namespace vor_host
