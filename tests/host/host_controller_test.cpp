// Controller devices and mapping: source lists and the radial stick
// conversion as tables, input.ini with per-GUID sections, the default file
// and the bring-up that writes it, and SDL virtual gamepads through the maps
// (button words in analog and digital mode, stick bytes, port assignment of
// two pads with the same GUID).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "host/host_controller.h"
#include "host/host_keybinds.h"
#include "tests/host/host_vpad.h"

namespace vor_host {
namespace {

using Sources = std::vector<ControllerSource>;
// B, P and N build one expected source each: a button, the positive end of an axis and its
// negative end. The number is the SDL index, so B(0) is "a", P(0) is leftx+ and N(1) is lefty-.
constexpr ControllerSource B(uint32_t i) { return {CSRC_BUTTON, i}; }
constexpr ControllerSource P(uint32_t i) { return {CSRC_AXIS_POS, i}; }
constexpr ControllerSource N(uint32_t i) { return {CSRC_AXIS_NEG, i}; }

TEST(HostControllerMap, SourceListsParseAsTheTableSays) {
  struct Case {
    const char* text;
    Sources want;
  };
  // Lists are split at commas, trimmed and read without regard to case. Empty and unknown items
  // add nothing, but repeats are kept: back, view and select give B(4) three times.
  const Case cases[] = {
      {"a", {B(0)}},
      {" A , dpup ,", {B(0), B(11)}},
      {"lefty", {}},                 // a stick axis needs a direction
      {"lefty-, LEFTY+", {N(1), P(1)}},
      {"leftx\xE2\x88\x92", {}},     // U+2212 is no minus sign
      {"lefttrigger", {P(4)}},       // a trigger defaults to its positive end
      {"lt-, r2", {N(4), P(5)}},
      {"none, disabled, ,", {}},
      {"back,view,select,guide,menu", {B(4), B(4), B(4), B(5), B(6)}},
      {"lb,l1,rb,r1,leftstick,rightstick", {B(9), B(9), B(10), B(10), B(7), B(8)}},
      {"dpadleft,dpright", {B(13), B(14)}},
      {"lsright,lsleft,lsdown,lsup", {P(0), N(0), P(1), N(1)}},
      {"rsright,rsleft,rsdown,rsup", {P(2), N(2), P(3), N(3)}},
      {"start+", {B(6)}},            // a sign on a button is dropped
      {"misc1, paddle1", {B(15), B(16)}},  // SDL's own button names
      {"+", {}},
      {"turbo", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_source_list(c.text), c.want) << c.text;
}

TEST(HostControllerMap, RadialStickConversion) {
  struct Case {
    // The inputs are wider than a stick axis, which lets a row pass 0x18000 and show that only its
    // low 16 bits count.
    int32_t x, y, deadzone, anti;
    uint8_t want_x, want_y;
  };
  // The wanted bytes agree with (value + 32768) / 256 rounded down, after the dead zones are
  // applied: 16384 gives 49152 / 256 = 192 = 0xC0, and 8192 gives 160 = 0xA0. Zero gives the
  // centre, 0x80.
  const Case cases[] = {
      {3277, 0, 3277, 0, 0x80, 0x80},     // on the dead zone's edge: centre
      {32767, 0, 3277, 0, 0xFF, 0x80},
      {-32768, 0, 3277, 0, 0x00, 0x80},
      {0, -32768, 3277, 0, 0x80, 0x00},
      {0, 0, 0, 0, 0x80, 0x80},            // zero vector, no dead zone
      {23170, 23170, 3277, 0, 0xDA, 0xDA}, // full diagonal keeps its direction
      {3278, 0, 3277, 8192, 0xA0, 0x80},   // past the edge: straight to the anti-dead zone
      {16384, 0, -5, 0, 0xC0, 0x80},       // a negative dead zone counts as none
      {32767, 0, 32767, 0, 0x80, 0x80},    // a full dead zone centres everything
      {0x18000, 0, 3277, 0, 0x00, 0x80},   // taken as signed 16-bit: -32768
      {20000, 0, 3277, 99999, 0xFF, 0x80}, // anti clamped to 32767: full scale
  };
  for (const Case& c : cases) {
    // Both bytes start at 0, so a call that returned early for a centred stick without writing
    // 0x80 would fail.
    uint8_t x = 0, y = 0;
    psx_stick_to_dualshock(c.x, c.y, c.deadzone, c.anti, &x, &y);
    EXPECT_EQ(x, c.want_x) << c.x << "," << c.y << " dz " << c.deadzone << " anti " << c.anti;
    EXPECT_EQ(y, c.want_y) << c.x << "," << c.y << " dz " << c.deadzone << " anti " << c.anti;
  }
}

// The controller state is shared by the process, so it is reset on both sides of a test: nothing
// left by others gets in, and no edited map gets out.
class HostControllerIni : public ::testing::Test {
 protected:
  void SetUp() override { controller_reset(); }
  void TearDown() override { controller_reset(); }
  // Looks a map up the way a port does, with only the GUID filled in. The result points into the
  // controller state, so comparing it with controller_map tells whether the GUID has a map of its
  // own.
  const PsxButtonMap* guid_map(const char* guid) {
    PlayerInput in;
    std::snprintf(in.guid, sizeof in.guid, "%s", guid);
    return controller_map_for(in);
  }
};

TEST_F(HostControllerIni, GuidSectionsStartFromTheDefaultsAsTheyStandAtThatLine) {
  // The order of the sections matters: one GUID section comes before [mapping] changes cross and
  // one after it. Section and action names are trimmed and ignore case, while unknown actions,
  // unknown sections and lines without an equals sign are skipped.
  controller_load_input_ini_text(
      "; comment line\n"
      "[mapping.0300aaaa]\n"
      "circle = y   # trailing comment\n"
      "[ MAPPING ]\n"
      "Cross = x, lefttrigger\n"
      "not_an_action = a\n"
      "no equals sign here\n"
      "[mapping.0300bbbb]\n"
      "square = b\n"
      "[other]\n"
      "cross = b\n"
      "[controller]\n"
      "deadzone = 40000\n");
  const ControllerState& c = controller_state();
  // Entry 4 is cross, 5 is circle and 6 is square. Here cross = b under [other] must have had no
  // effect.
  EXPECT_EQ(c.controller_map[4].sources, (Sources{B(2), P(4)}));  // edited default
  EXPECT_EQ(c.controller_deadzone, 32767);                         // clamped
  const PsxButtonMap* a = guid_map("0300aaaa");
  const PsxButtonMap* b = guid_map("0300bbbb");
  // Both GUIDs need maps of their own; if either fell back to the default map, the entries checked
  // below would be the wrong ones.
  ASSERT_NE(a, c.controller_map);
  ASSERT_NE(b, c.controller_map);
  EXPECT_EQ(a[4].sources, (Sources{B(0)}));        // copied before [mapping] edited cross
  EXPECT_EQ(a[5].sources, (Sources{B(3)}));
  EXPECT_EQ(b[4].sources, (Sources{B(2), P(4)}));  // copied after
  EXPECT_EQ(b[6].sources, (Sources{B(1)}));
  EXPECT_EQ(guid_map("0300cccc"), c.controller_map);  // unknown GUID: the default map
  EXPECT_EQ(guid_map(""), c.controller_map);
}

TEST_F(HostControllerIni, DisabledControllerEmptiesEveryMap) {
  // The GUID section is read before the controller is switched off, so its finished map has to be
  // emptied as well as the default one. The negative dead zone is raised to 0.
  controller_load_input_ini_text("[mapping.0300aaaa]\ncross = b\n[controller]\nenabled = off\ndeadzone = -4\n");
  const ControllerState& c = controller_state();
  for (const PsxButtonMap& e : c.controller_map) EXPECT_TRUE(e.sources.empty()) << e.action;
  const PsxButtonMap* a = guid_map("0300aaaa");
  for (int i = 0; i < kMapEntries; i++) EXPECT_TRUE(a[i].sources.empty()) << a[i].action;
  EXPECT_EQ(c.controller_deadzone, 0);
}

TEST_F(HostControllerIni, UnknownEnabledValueKeepsTheControllerOn) {
  controller_load_input_ini_text("[controller]\nenabled = maybe\n");
  // Entry 0 is up, whose default source is dpup, button 11. An unknown word must not count as off.
  EXPECT_EQ(controller_state().controller_map[0].sources, (Sources{B(11)}));
}

TEST_F(HostControllerIni, DefaultFileReadsBackAsTheDefaultMap) {
  const std::string text = controller_default_input_ini();
  // Searching backwards from position 0 can only match at the very start, so this checks how the
  // text begins.
  EXPECT_EQ(text.rfind("; Tarvel input mapping.", 0), 0u);
  EXPECT_NE(text.find("\n\n[controller]\nenabled = true\ndevice = 0\ndeadzone = 3277\n\n[mapping]\nup        = dpup\n"),
            std::string::npos);
  EXPECT_NE(text.find("rs_right  = rightx+\n"), std::string::npos);
  apply_sources_to_map("cross", "b");
  // Unlike the file reader, which accepts Cross, this function compares names exactly. The call
  // changes nothing and cross stays on b.
  apply_sources_to_map("Cross", "y");  // exact names only
  EXPECT_EQ(controller_state().controller_map[4].sources, (Sources{B(1)}));
  // Cross is still on b at this point, so reading the default text also has to bring it back to
  // its default.
  controller_load_input_ini_text(text);
  const ControllerState& c = controller_state();
  for (int i = 0; i < kMapEntries; i++)
    EXPECT_EQ(c.controller_map[i].sources, parse_source_list(controller_default_sources(i))) << i;
  EXPECT_EQ(c.controller_map[16].sources, (Sources{N(1)}));
}

TEST_F(HostControllerIni, BringUpWritesTheMissingFilesAndTakesPortZerosDeadzone) {
  // The process id in the name keeps test programs that run at the same time out of each other's
  // folder.
  const auto dir = std::filesystem::temp_directory_path() / ("vor_input_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  PortSettings ports;
  ports.device[0] = "none";
  ports.deadzone[0] = 50000;
  // The ports are set up before the bring-up, which takes its dead zone from port 0. The 50000 set
  // above is limited to 32767 on the way.
  controller_setup_ports(ports);
  controller_input_bringup(dir.string());
  std::ifstream in(dir / "input.ini");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), controller_default_input_ini());
  EXPECT_TRUE(std::filesystem::exists(dir / "keybinds.ini"));
  EXPECT_EQ(controller_state().players[0].deadzone, 32767);
  EXPECT_EQ(controller_state().controller_deadzone, 32767);
  // A second bring-up reads the file that is there now.
  std::ofstream(dir / "input.ini") << "[controller]\ndeadzone = 100\n[mapping]\nup = a\n";
  controller_input_bringup(dir.string());
  EXPECT_EQ(controller_state().controller_map[0].sources, (Sources{B(0)}));
  EXPECT_EQ(controller_state().controller_deadzone, 32767);  // port 0's wins over the file's
  std::filesystem::remove_all(dir);
  // The bring-up handled keybinds.ini too, and the fixture resets only the controller state.
  psx_keybinds_reset();
}

TEST_F(HostControllerIni, PortSetupReadsDeviceTexts) {
  struct Case {
    const char* device;
    int32_t kind;
    const char* guid;
  };
  // The known words are trimmed and ignore case. Any other text is taken as a GUID with its case
  // kept and cut to 39 characters, so the last row loses its final 9 and the xyz.
  const Case cases[] = {
      {"", PAD_SOURCE_NONE, ""},
      {" None ", PAD_SOURCE_NONE, ""},
      {"KEYBOARD", PAD_SOURCE_KEYBOARD, ""},
      {"auto", PAD_SOURCE_GAMEPAD, ""},
      {"Controller", PAD_SOURCE_GAMEPAD, ""},
      {" 03000000AbCd ", PAD_SOURCE_GAMEPAD, "03000000AbCd"},
      {"0123456789012345678901234567890123456789xyz", PAD_SOURCE_GAMEPAD, "012345678901234567890123456789012345678"},
  };
  for (const Case& c : cases) {
    PortSettings ports;
    ports.device[1] = c.device;
    controller_setup_ports(ports);
    EXPECT_EQ(controller_state().players[1].source_kind, c.kind) << c.device;
    EXPECT_STREQ(controller_state().players[1].guid, c.guid) << c.device;
  }
}

// ---- Virtual gamepads through the maps -------------------------------------------

class HostControllerPads : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(vor_test::vpad_sdl_init()) << SDL_GetError(); }
  void SetUp() override {
    controller_reset();
    pad_reset();
  }
  void TearDown() override {
    controller_reset();
    pad_reset();
  }
  // The port texts must be stored first, because refreshing the devices opens pads according to
  // them. A virtual pad therefore has to exist before this call if a port is to get it.
  void use_gamepads(const char* p1, const char* p2) {
    PortSettings ports;
    ports.device[0] = p1;
    ports.device[1] = p2;
    controller_setup_ports(ports);
    refresh_player_devices();
  }
};

TEST_F(HostControllerPads, LeftStickPressesTheDpadOnlyInDigitalMode) {
  vor_test::VirtualPad pad;
  use_gamepads("gamepad", "none");
  PlayerInput& in = controller_state().players[0];
  ASSERT_NE(in.gamepad, nullptr);
  const PsxButtonMap* map = controller_map_for(in);
  pad.axis(SDL_GAMEPAD_AXIS_LEFTX, -20000).button(SDL_GAMEPAD_BUTTON_SOUTH, true);
  // A pressed button clears its bit in the word: 0x4000 is cross and 0x0080 is d-pad left. The
  // third argument is true for analog mode, where the stick deflection must not show up as a d-pad
  // press.
  EXPECT_EQ(controller_pad_buttons(map, in.gamepad, true, 0), 0xFFFF & ~0x4000);
  EXPECT_EQ(controller_pad_buttons(map, in.gamepad, false, 0), 0xFFFF & ~0x4000 & ~0x0080);
  // 3000 lies within the default dead zone of 3277, which applies while the last argument is 0.
  // With 2000 passed instead, the same deflection is outside and presses left again.
  pad.axis(SDL_GAMEPAD_AXIS_LEFTX, -3000);  // inside the dead zone
  EXPECT_EQ(controller_pad_buttons(map, in.gamepad, false, 0), 0xFFFF & ~0x4000);
  EXPECT_EQ(controller_pad_buttons(map, in.gamepad, false, 2000), 0xFFFF & ~0x4000 & ~0x0080);  // the port's own
  // Triggers still act as buttons in analog mode.
  pad.axis(SDL_GAMEPAD_AXIS_RIGHT_TRIGGER, 32767);
  EXPECT_EQ(controller_pad_buttons(map, in.gamepad, true, 0), 0xFFFF & ~0x4000 & ~0x0200);
  // Without a gamepad no bit is cleared, so the word reads as nothing pressed.
  EXPECT_EQ(controller_pad_buttons(map, nullptr, true, 0), 0xFFFF);
}

TEST_F(HostControllerPads, SticksAreAnalogWithTheirOwnAxesAndDigitalWhenRebound) {
  vor_test::VirtualPad pad;
  use_gamepads("gamepad", "none");
  const PlayerInput& in = controller_state().players[0];
  // The bytes are left X, left Y, right X and right Y, with 0x80 as the centre.
  uint8_t sticks[4];
  pad.axis(SDL_GAMEPAD_AXIS_LEFTX, 32767).axis(SDL_GAMEPAD_AXIS_RIGHTY, -32768);
  pad_sticks_for(in, 1, sticks);
  EXPECT_EQ(sticks[0], 0xFF);
  EXPECT_EQ(sticks[1], 0x80);
  EXPECT_EQ(sticks[2], 0x80);
  EXPECT_EQ(sticks[3], 0x00);
  // Both axes go back to the centre before the rebinding, so that only the buttons can move the
  // stick below.
  pad.axis(SDL_GAMEPAD_AXIS_LEFTX, 0).axis(SDL_GAMEPAD_AXIS_RIGHTY, 0);
  apply_sources_to_map("ls_left", "x");
  apply_sources_to_map("ls_right", "b");
  struct Case {
    bool west, east;
    uint8_t x;
  };
  // A stick bound to buttons knows only the ends and the centre. With both buttons held the right
  // one wins, which gives 0xFF.
  for (const Case& c : {Case{false, false, 0x80}, Case{true, false, 0x00}, Case{true, true, 0xFF}}) {
    pad.button(SDL_GAMEPAD_BUTTON_WEST, c.west).button(SDL_GAMEPAD_BUTTON_EAST, c.east);
    pad_sticks_for(in, 1, sticks);
    EXPECT_EQ(sticks[0], c.x) << c.west << c.east;
    EXPECT_EQ(sticks[1], 0x80);
  }
}

TEST_F(HostControllerPads, TwoPadsWithOneGuidGoToDifferentPorts) {
  vor_test::VirtualPad first, second;
  // The rest of the test means something only if the GUIDs are equal, since then the GUID alone
  // cannot tell the pads apart.
  ASSERT_EQ(first.guid(), second.guid());
  const std::string guid = first.guid();
  use_gamepads(guid.c_str(), guid.c_str());
  // These refer to the live port records, so the checks after the removal below see the new
  // assignment.
  const PlayerInput& p1 = controller_state().players[0];
  const PlayerInput& p2 = controller_state().players[1];
  ASSERT_NE(p1.gamepad, nullptr);
  ASSERT_NE(p2.gamepad, nullptr);
  EXPECT_NE(p1.joystick_id, p2.joystick_id);
  EXPECT_EQ((SDL_JoystickID)p1.joystick_id, first.id);
  EXPECT_EQ((SDL_JoystickID)p2.joystick_id, second.id);
  // Removal: the frame driver closes both and reassigns; port 1 takes the
  // remaining pad, port 2 stays without one.
  first.detach();
  // Closing comes before the refresh because port 2 still holds the remaining pad, and port 1 can
  // take it only once it is free.
  close_controller();
  refresh_player_devices();
  EXPECT_EQ((SDL_JoystickID)p1.joystick_id, second.id);
  EXPECT_EQ(p2.gamepad, nullptr);
  EXPECT_EQ(p2.joystick_id, -1);
}

TEST_F(HostControllerPads, AnyPortTakesTheFirstFreePadAndRemembersItsGuid) {
  vor_test::VirtualPad other(0x0002, "Other Pad");
  vor_test::VirtualPad wanted(0x0003, "Wanted Pad");
  // The other pad was connected first, so simply taking the first free one would give port 2 the
  // wrong pad.
  use_gamepads("none", wanted.guid().c_str());
  EXPECT_EQ((SDL_JoystickID)controller_state().players[1].joystick_id, wanted.id);  // the GUID match wins
  use_gamepads("auto", wanted.guid().c_str());
  EXPECT_EQ((SDL_JoystickID)controller_state().players[0].joystick_id, other.id);  // first free one
  // The text "auto" left this port without a GUID; opening a pad fills in the one it took.
  EXPECT_EQ(controller_state().players[0].guid, other.guid());
  use_gamepads("keyboard", "none");  // no longer gamepad ports: closed
  EXPECT_EQ(controller_state().players[0].gamepad, nullptr);
  EXPECT_EQ(controller_state().players[1].gamepad, nullptr);
}

TEST_F(HostControllerPads, GamepadEventsReassignThePorts) {
  use_gamepads("gamepad", "none");
  const PlayerInput& p1 = controller_state().players[0];
  EXPECT_EQ(p1.gamepad, nullptr);  // nothing connected yet
  vor_test::VirtualPad pad;
  // The events are built by hand and passed straight to the handler, so the test does not depend
  // on what SDL has queued.
  SDL_Event event{};
  event.type = SDL_EVENT_GAMEPAD_ADDED;
  event.gdevice.which = pad.id;
  EXPECT_TRUE(controller_handle_device_event(&event));
  EXPECT_EQ((SDL_JoystickID)p1.joystick_id, pad.id);
  // The pad has to be gone before the removal event is handled, or the reassignment would find it
  // again and reopen it.
  pad.detach();
  event.type = SDL_EVENT_GAMEPAD_REMOVED;
  EXPECT_TRUE(controller_handle_device_event(&event));
  EXPECT_EQ(p1.gamepad, nullptr);
  EXPECT_EQ(p1.joystick_id, -1);
  event.type = SDL_EVENT_KEY_DOWN;
  // Only device events are reported as handled; a key press returns false, so the caller can go on
  // with it.
  EXPECT_FALSE(controller_handle_device_event(&event));
}

}  // namespace
}  // namespace vor_host
