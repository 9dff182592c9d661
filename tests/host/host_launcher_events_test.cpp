// The launcher frame loop's event routing during binding captures, read
// back the way the session reads the files: keyboard and mouse keys through
// psx_keybinds_init / _get_button(_alt), hotkeys through host_keymap_load /
// _bindings, pad bindings and assist codes from the model. Virtual gamepads,
// no window.
#include <gtest/gtest.h>

#include <SDL3/SDL.h>

#include <filesystem>
#include <memory>

#include "host/host_hotkeys.h"
#include "host/host_keybinds.h"
#include "launcher/launcher_binds.h"
#include "launcher/launcher_input.h"
#include "launcher/launcher_players.h"
#include "launcher/launcher_views_internal.h"
#include "tests/host/host_vpad.h"
#include "tests/host/launcher_sdl_events.h"
#include "tests/launcher/binds_test_folder.h"

namespace {

namespace fs = std::filesystem;
using vor_test::key_event;
using vor_test::pad_button;

// Feeds hand-made SDL events to the launcher's router while a capture is open and checks what gets
// bound. A test begins a capture on the model, passes events to route(), and watches the capture
// flag to see whether the event was taken or ignored. Key and hotkey results are then read back
// from the ini files in a fresh folder through the session's own loaders; pad and assist results
// are read from the model. Pad tests also need a virtual pad that assign() has given to player 1.
enum { H_CROSS = 4 };  // keybinds.ini's cross in the session's order
// Captures take this index and the session's reader takes H_CROSS; the two name the same button in
// different orders, so swapping them would check another button.
constexpr int kCross = 6;  // the launcher's cross action

// Builds the event without moving the pad's real axis, so the router sees the value in the event
// alone.
SDL_Event pad_axis(SDL_JoystickID which, int axis, int value) {
  SDL_Event e{};
  e.type = SDL_EVENT_GAMEPAD_AXIS_MOTION;
  e.gaxis.which = which;
  e.gaxis.axis = (Uint8)axis;
  e.gaxis.value = (Sint16)value;
  return e;
}

class LauncherEvents : public ::testing::Test {
 protected:
  // The bind modules keep state outside the model, so they are reset before the model is
  // initialised and its binds are loaded; otherwise one test's captures could reach the next.
  void SetUp() override {
    psx_keybinds_reset();
    rui_psx_binds_module_reset();
    rui_pad_binds_module_reset();
    vor_launcher::frame_reset();
    dir = vor_test::fresh_test_folder("vor_events_");
    RecompLauncherCConfig c{};
    c.system_title = "PLAYSTATION";
    // Two players and two shortcuts cover the indices 0 and 1 used below.
    c.max_players = 2;
    c.offer_shortcuts = 1;
    c.shortcut_count = 2;
    launcher_model_init(model.get(), nullptr, &c, nullptr);
    launcher_binds_load(model.get(), (dir / "config.ini").c_str(), (dir / "keybinds.ini").c_str());
  }
  // A test's virtual pad is a local of its body, so it is already destroyed when the input layer
  // shuts down here.
  void TearDown() override {
    launcher_input_shutdown();
    psx_keybinds_reset();
    rui_psx_binds_module_reset();
    rui_pad_binds_module_reset();
    fs::remove_all(dir);
  }
  void route(const SDL_Event& e) { vor_launcher::route_event(model.get(), e, nullptr, nullptr); }
  // Loads the file the captures wrote, so the getters answer from disk as in a session. The loader
  // gets the folder with a trailing slash, and its console output is swallowed.
  void session_reads_keybinds() {
    testing::internal::CaptureStdout();
    psx_keybinds_init((dir.string() + "/").c_str());
    testing::internal::GetCapturedStdout();
  }
  // A virtual pad opened by the launcher and assigned to player 1.
  void assign(const vor_test::VirtualPad& pad) {
    LauncherPadInfo pads[8];
    // The pad must exist before this poll, which is what makes the launcher find it.
    ASSERT_GE(launcher_input_poll(pads, 8, 0), 1);
    // The model counts players from 0, while the keybind getters and launcher_binds_reset_player
    // take 1 for the same player.
    model->pad_instance[0] = (int32_t)pad.id;
    model->settings.source[0] = 2;
  }
  std::unique_ptr<LauncherModel> model = std::make_unique<LauncherModel>();
  fs::path dir;
};

TEST_F(LauncherEvents, escape_cancels_every_capture_and_binds_nothing) {
  LauncherModel& m = *model;
  launcher_model_begin_capture_slot(&m, kCross, 0);
  route(key_event(SDL_SCANCODE_ESCAPE, SDLK_ESCAPE));
  EXPECT_EQ(m.capture_active, 0);
  launcher_model_begin_hk_capture(&m, 0);
  route(key_event(SDL_SCANCODE_ESCAPE, SDLK_ESCAPE));
  EXPECT_EQ(m.hotkey_capture_active, 0);
  session_reads_keybinds();
  // An ended capture is not enough: Escape could have closed it by being bound as the key.
  EXPECT_NE(psx_keybinds_get_button(1, H_CROSS), SDL_SCANCODE_ESCAPE);
}

TEST_F(LauncherEvents, keys_and_mouse_buttons_bind_the_captured_slot) {
  LauncherModel& m = *model;
  launcher_model_begin_capture_slot(&m, kCross, 0);
  route(key_event(SDL_SCANCODE_J, SDLK_J));
  EXPECT_EQ(m.capture_active, 0) << "one key ends the capture";
  // Slot 1 is the alternate binding, so the mouse button lands beside J instead of replacing it.
  launcher_model_begin_capture_slot(&m, kCross, 1);
  SDL_Event mouse{};
  mouse.type = SDL_EVENT_MOUSE_BUTTON_DOWN;
  mouse.button.button = 2;
  route(mouse);
  EXPECT_EQ(m.capture_active, 0);
  session_reads_keybinds();
  EXPECT_EQ(psx_keybinds_get_button(1, H_CROSS), SDL_SCANCODE_J);
  // Mouse buttons are stored as 512 plus the button number, here 514, above SDL's scancode range,
  // so one integer can hold either kind.
  EXPECT_EQ(psx_keybinds_get_button_alt(1, H_CROSS), 512 + 2) << "mouse button 2";
}

TEST_F(LauncherEvents, a_hotkey_takes_a_key_with_its_modifiers_but_not_a_modifier_alone) {
  LauncherModel& m = *model;
  launcher_model_begin_hk_capture(&m, 0);  // Fullscreen
  // Ctrl arrives as a key press of its own before K; taking it would end the capture before the
  // chord was complete.
  route(key_event(SDL_SCANCODE_LCTRL, SDLK_LCTRL, SDL_KMOD_LCTRL));
  EXPECT_EQ(m.hotkey_capture_active, 1) << "Ctrl alone does nothing";
  route(key_event(SDL_SCANCODE_K, SDLK_K, SDL_KMOD_LCTRL));
  EXPECT_EQ(m.hotkey_capture_active, 0);
  EXPECT_STREQ(m.hotkey_label[0], "Ctrl+K");
  // The label shows what the model holds; loading config.ini proves that the chord was saved too.
  host_keymap_load((dir / "config.ini").c_str());
  HostKeyBinding b[4];
  ASSERT_EQ(host_keymap_bindings(HOTKEY_FULLSCREEN, b, 4), 1);
  // Hotkeys are compared by keycode, whereas the pad buttons' keys above are compared by scancode.
  EXPECT_EQ(b[0].keycode, (int32_t)SDLK_K);
  EXPECT_NE(b[0].modifiers & HOTKEY_MOD_CTRL, 0);
}

TEST_F(LauncherEvents, d_pad_left_takes_only_button_13_as_an_event_or_held) {
  ASSERT_TRUE(vor_test::vpad_sdl_init()) << SDL_GetError();
  vor_test::VirtualPad pad(0x0091, "Events Pad");
  assign(pad);
  LauncherModel& m = *model;
  // The first pass delivers the press as an event, the second as a button already down that upkeep
  // finds.
  for (bool held : {false, true}) {
    launcher_model_begin_pad_capture(&m, 2);
    ASSERT_EQ(m.capture_active, 1);
    route(pad_button(pad.id, SDL_GAMEPAD_BUTTON_SOUTH));
    route(pad_button(pad.id, SDL_GAMEPAD_BUTTON_DPAD_UP));
    EXPECT_EQ(m.capture_active, 1) << "face buttons and other directions are ignored";
    if (held) {
      // No event is routed in this pass: the binding has to come from the pad's current state.
      pad.button(SDL_GAMEPAD_BUTTON_DPAD_LEFT, true);
      vor_launcher::pad_capture_upkeep(&m);
      pad.button(SDL_GAMEPAD_BUTTON_DPAD_LEFT, false);
    } else {
      route(pad_button(pad.id, SDL_GAMEPAD_BUTTON_DPAD_LEFT));
    }
    EXPECT_EQ(m.capture_active, 0) << (held ? "held" : "pressed");
    EXPECT_STREQ(m.pad_label[0][2], "dpleft") << (held ? "held" : "pressed");
    // Clears the first pass's binding, or its dpleft label could satisfy the second pass.
    launcher_binds_reset_player(&m, 1);
  }
}

TEST_F(LauncherEvents, an_axis_binds_from_20000_on) {
  ASSERT_TRUE(vor_test::vpad_sdl_init()) << SDL_GetError();
  vor_test::VirtualPad pad(0x0092, "Axis Pad");
  assign(pad);
  LauncherModel& m = *model;
  launcher_model_begin_pad_capture(&m, 16);  // an analog action
  route(pad_axis(pad.id, SDL_GAMEPAD_AXIS_LEFTX, 19999));
  EXPECT_EQ(m.capture_active, 1) << "19,999 is below the threshold";
  // The limit is inclusive and applies to the size of the value, so a push to the negative side
  // counts as well.
  route(pad_axis(pad.id, SDL_GAMEPAD_AXIS_LEFTX, -20000));
  EXPECT_EQ(m.capture_active, 0);
  EXPECT_STRNE(m.pad_label[0][16], "");
  // A stick axis for a button action is ignored with this profile.
  launcher_model_begin_pad_capture(&m, kCross);
  route(pad_axis(pad.id, SDL_GAMEPAD_AXIS_LEFTY, 30000));
  EXPECT_EQ(m.capture_active, 1);
  launcher_model_cancel_capture(&m);
}

TEST_F(LauncherEvents, an_assist_capture_skips_back_alone_and_stores_a_chord) {
  ASSERT_TRUE(vor_test::vpad_sdl_init()) << SDL_GetError();
  vor_test::VirtualPad pad(0x0093, "Assist Pad");
  assign(pad);
  LauncherModel& m = *model;
  launcher_model_begin_assist_capture(&m, 1, 1);
  ASSERT_EQ(m.capture_active, 1);
  // Kept to show that the ignored Back press leaves the stored code untouched, not just the
  // capture open.
  const int32_t before = m.settings.shortcut_pads[1];
  route(pad_button(pad.id, SDL_GAMEPAD_BUTTON_BACK));
  EXPECT_EQ(m.capture_active, 1) << "Back alone stores nothing";
  EXPECT_EQ(m.settings.shortcut_pads[1], before);
  // The routed event names South alone; Back joins the chord because the pad itself reports it
  // held. The earlier Back event never changed the pad's state.
  pad.button(SDL_GAMEPAD_BUTTON_BACK, true);
  route(pad_button(pad.id, SDL_GAMEPAD_BUTTON_SOUTH));
  // Back has to be up again before the East capture below, which expects a single button.
  pad.button(SDL_GAMEPAD_BUTTON_BACK, false);
  EXPECT_EQ(m.capture_active, 0);
  // Back is button 4 and South button 0, so the mask is 16 + 1 and the stored code 1017.
  EXPECT_EQ(m.settings.shortcut_pads[1], 1000 + ((1 << SDL_GAMEPAD_BUTTON_BACK) | (1 << SDL_GAMEPAD_BUTTON_SOUTH)));
  // A single button stores button + 1; an axis 100 + 2 x axis + sign.
  launcher_model_begin_assist_capture(&m, 0, 1);
  route(pad_button(pad.id, SDL_GAMEPAD_BUTTON_EAST));
  EXPECT_EQ(m.settings.shortcut_pads[0], SDL_GAMEPAD_BUTTON_EAST + 1);
  launcher_model_begin_assist_capture(&m, 0, 1);
  route(pad_axis(pad.id, SDL_GAMEPAD_AXIS_RIGHTX, 25000));
  // Right X is axis 2 and the push is positive, giving 100 + 4 + 1 = 105, which replaces the 2
  // stored for East.
  EXPECT_EQ(m.settings.shortcut_pads[0], 100 + 2 * SDL_GAMEPAD_AXIS_RIGHTX + 1);
}

}  // namespace
