// The developer any-input switch (PSX_DEV_INPUT=1 in the test's
// environment, read once a process): player 1's port listens to the
// keyboard and to every connected gamepad even without a device of its own;
// a gamepad's stick takes over only while it leaves the exact centre.
#include <gtest/gtest.h>

#include <cstring>

#include "host/host_controller.h"
#include "host/host_internal.h"
#include "host/host_keybinds.h"
#include "tests/host/host_vpad.h"

namespace vor_host {
namespace {

uint16_t g_word[2];
uint8_t g_sticks[2][4];
int g_connected[2];
bool g_keys[SDL_SCANCODE_COUNT];

class HostPadAnyInput : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(vor_test::vpad_sdl_init()) << SDL_GetError(); }
  void SetUp() override {
    ASSERT_TRUE(dev_any_input_enabled());
    controller_reset();
    pad_reset();
    psx_keybinds_reset();
    PadHostOps ops = pad_default_host_ops();
    ops.set_state_slot = [](int p, uint16_t w) { g_word[p] = w; };
    ops.set_sticks = [](int p, uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
      const uint8_t s[4] = {a, b, c, d};
      std::memcpy(g_sticks[p], s, 4);
    };
    ops.request_type = [](int, int) {};
    ops.set_config_capable = [](int, int) {};
    ops.set_connected = [](int p, int c) { g_connected[p] = c; };
    ops.set_analog = [](int, int, uint8_t, uint8_t, uint8_t, uint8_t) {};
    ops.keyboard_state = []() -> const bool* { return g_keys; };
    pad_set_host_ops(ops);
    std::memset(g_keys, 0, sizeof g_keys);
    PortSettings ports;
    ports.device[0] = "none";
    ports.device[1] = "none";
    controller_setup_ports(ports);
  }
  void TearDown() override {
    pad_reset();
    controller_reset();
  }
};

TEST_F(HostPadAnyInput, EveryGamepadAndTheKeyboardDrivePlayerOne) {
  EXPECT_EQ(g_connected[0], 1);  // any-input connects port 0 without a device
  EXPECT_EQ(g_connected[1], 0);
  vor_test::VirtualPad first(0x0010, "First"), second(0x0011, "Second");
  first.button(SDL_GAMEPAD_BUTTON_SOUTH, true);
  g_keys[SDL_SCANCODE_RETURN] = true;  // player 1's start
  sample_pad_into_sio();
  EXPECT_EQ(g_word[0], 0xFFFF & ~0x4000 & ~0x0008);
  EXPECT_EQ(g_sticks[0][0], 0x80);
  first.axis(SDL_GAMEPAD_AXIS_LEFTX, -32768);
  sample_pad_into_sio();
  EXPECT_EQ(g_sticks[0][0], 0x00);
  second.axis(SDL_GAMEPAD_AXIS_LEFTX, 32767);  // the later pad in SDL's list wins while moved
  sample_pad_into_sio();
  EXPECT_EQ(g_sticks[0][0], 0xFF);
  second.axis(SDL_GAMEPAD_AXIS_LEFTX, 2000);  // inside the dead zone: centre after conversion
  sample_pad_into_sio();
  EXPECT_EQ(g_sticks[0][0], 0x00);
}

}  // namespace
}  // namespace vor_host
