// The Controller page's model operations: visible players and the
// multitap, pad modes, sources and their labels, the mouse, gyro and stylus
// options, and binding capture including map all for keyboard and gamepad
// players.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "launcher/launcher_model.h"
#include "launcher/launcher_players.h"

namespace {

// These tests drive the controller operations on a model in memory, with no window and no device,
// and read the outcome from the model's fields. Built holds a config and the model made from it; a
// test fills the config first, because build() is where launcher_model_init reads it. After that
// the tests call operations or write fields directly to reach a state. Bindings take two calls,
// one that begins a capture and one that stores the input, and run_map_all repeats that pair, with
// an advance after it, for each button.
struct Built {
  RecompLauncherCConfig config{};
  std::unique_ptr<LauncherModel> model = std::make_unique<LauncherModel>();
  // The title alone decides the profile: "PLAYSTATION" gives a model with 24 buttons, "Other" one
  // without a profile and with 12.
  Built(int players = 2, bool psx = true) {
    config.system_title = psx ? "PLAYSTATION" : "Other";
    config.max_players = players;
  }
  // The reference points into the model owned here, so it may be used only while this Built lives.
  // No saved settings are passed, so they start from what init sets by itself.
  LauncherModel& build() {
    launcher_model_init(model.get(), nullptr, &config, nullptr);
    return *model;
  }
};

TEST(LauncherPlayers, visible_players_and_the_multitap) {
  Built six(6);
  LauncherModel& m = six.build();
  // Six players are allowed, yet only two show until the multitap is on.
  EXPECT_EQ(launcher_model_visible_player_count(&m), 2);
  EXPECT_EQ(launcher_model_multitap_available(&m), 1);
  // Index 5 is player 6, who is visible only with the multitap on. Switching it on leaves the
  // selection alone; switching it off cuts the limit to two players, so the index has to come down
  // to 1 or it would point at a hidden player.
  m.player = 5;
  launcher_model_toggle_multitap(&m);
  EXPECT_EQ(launcher_model_multitap_enabled(&m), 1);
  EXPECT_EQ(launcher_model_visible_player_count(&m), 6);
  EXPECT_EQ(m.player, 5) << "on: the limit is six players";
  launcher_model_toggle_multitap(&m);
  EXPECT_EQ(m.player, 1) << "off: player 6 moves to player 2";

  Built two(2);
  LauncherModel& t = two.build();
  launcher_model_toggle_multitap(&t);
  EXPECT_EQ(t.settings.multitap, 0) << "two players: no multitap";
  EXPECT_EQ(launcher_model_multitap_available(&t), 0);
  EXPECT_EQ(launcher_model_visible_player_count(nullptr), 1);

  Built other(6, false);
  // Without the profile there is no multitap to switch on first, so the six configured players are
  // visible at once.
  EXPECT_EQ(launcher_model_visible_player_count(&other.build()), 6);

  // Multitap analog follows the multitap, unless the pad mode is fixed digital.
  Built fixed(4);
  fixed.config.fixed_pad_mode = 2;
  LauncherModel& f = fixed.build();
  EXPECT_EQ(launcher_model_multitap_analog_available(&f), 0);
  launcher_model_toggle_multitap_analog(&f);
  EXPECT_EQ(f.settings.multitap_analog, 0);
  // The fixed mode blocks the option only while the player can't choose a mode. Once
  // pad_mode_selectable is 1 the same toggle takes effect, although the multitap itself hasn't
  // been switched on.
  f.pad_mode_selectable = 1;
  launcher_model_toggle_multitap_analog(&f);
  EXPECT_EQ(launcher_model_multitap_analog_enabled(&f), 1);
}

TEST(LauncherPlayers, pad_modes_and_sources) {
  Built b(2);
  b.config.offer_pad_mode = 1;
  b.config.pad_mode_selectable = 1;
  LauncherModel& m = b.build();
  // The pad mode follows the source. Kind 1, the keyboard, forces mode 2; choosing kind 2, a
  // gamepad, further down brings mode 1 back.
  launcher_model_set_source(&m, 0, 1, 0, nullptr, nullptr);
  EXPECT_EQ(m.settings.pad_mode[0], 2) << "a keyboard player is digital";
  launcher_model_set_pad_mode(&m, 0, 1);
  EXPECT_EQ(m.settings.pad_mode[0], 2) << "a keyboard player 1 takes only digital";
  launcher_model_set_source(&m, 0, 2, 7, nullptr, nullptr);
  EXPECT_EQ(m.settings.pad_mode[0], 1);
  // Written directly, because the change of source has already left 1 here and the next call would
  // have nothing to change.
  m.settings.pad_mode[0] = 2;
  launcher_model_set_pad_mode(&m, 0, 1);
  EXPECT_EQ(m.settings.pad_mode[0], 1);
  launcher_model_set_source(&m, 1, 2, 9, "Pad", "guid");
  // Both arguments are out of range: index 3 is folded onto slot 1, and mode 5 is stored as 2.
  launcher_model_set_pad_mode(&m, 3, 5);
  EXPECT_EQ(m.settings.pad_mode[1], 2) << "any player above 0 is player 2's slot";
  EXPECT_EQ(m.settings.pad_mode[3], 1) << "player 4 has no slot of its own";
  // The source's gamepad fields.
  EXPECT_EQ(m.pad_instance[0], 7);
  // The source was set with a null name, so a generic one takes its place.
  EXPECT_STREQ(m.pad_display_name[0], "Gamepad");
  EXPECT_STREQ(m.settings.pad_guid[1], "guid");
  // Kind 0 drops the gamepad's instance and GUID even though the call passes them.
  launcher_model_set_source(&m, 1, 0, 9, "Pad", "guid");
  EXPECT_EQ(m.pad_instance[1], 0);
  EXPECT_STREQ(m.settings.pad_guid[1], "");
  EXPECT_EQ(m.settings.pad_mode[1], 2) << "no source leaves the mode";
  // Player 12 becomes 7 and kind 9 becomes 2. Whether to keep the instance is decided on the kind
  // as passed, so the slot reads as a gamepad but holds instance 0.
  launcher_model_set_source(&m, 12, 9, 3, "Far", "g9");
  EXPECT_EQ(m.settings.source[7], 2) << "player and kind clamped";
  EXPECT_EQ(m.pad_instance[7], 0) << "kind 9 is not exactly 2";
  // The result is the player's index, not the new source; the source itself wraps from 2 to 0.
  EXPECT_EQ(launcher_model_cycle_player_src(&m, 7), 7);
  EXPECT_EQ(m.settings.source[7], 0);
  // Not selectable: nothing.
  m.pad_mode_selectable = 0;
  launcher_model_set_pad_mode(&m, 0, 2);
  EXPECT_EQ(m.settings.pad_mode[0], 1);
  EXPECT_EQ(launcher_model_active_button_count(&m, 0), 24);
  Built none(2, false);
  EXPECT_EQ(launcher_model_active_button_count(&none.build(), 0), 12);
}

TEST(LauncherPlayers, source_labels) {
  Built b(2);
  b.config.offer_mouse = 1;
  LauncherModel& m = b.build();
  const struct {
    int player, source;
    const char* name;
    const char* guid;
    int mouse;
    const char* label;
  } cases[] = {
      {0, 0, "", "", 0, "None"},
      {0, 1, "", "", 0, "Keyboard"},
      {0, 1, "", "", 1, "Keyboard + Mouse"},
      {1, 1, "", "", 1, "Keyboard"},
      {1, 2, "Gamepad", "", 0, "Gamepad"},
      {1, 2, "Gamepad", "03001234", 0, "03001234"},
      {1, 2, "Blue Pad", "03001234", 0, "Blue Pad"},
      {1, 7, "", "", 0, "Gamepad"},
  };
  // A gamepad shows its display name, unless that is the generic "Gamepad" and a GUID is known;
  // then the GUID is shown. The mouse is added for player 1 only, so the same settings read
  // "Keyboard" for player 2. Source 7 is read as a gamepad.
  for (const auto& c : cases) {
    m.settings.source[c.player] = c.source;
    std::snprintf(m.pad_display_name[c.player], 64, "%s", c.name);
    std::snprintf(m.settings.pad_guid[c.player], 40, "%s", c.guid);
    m.settings.mouse_enabled = c.mouse;
    EXPECT_STREQ(launcher_model_player_src_label(&m, c.player), c.label) << c.label;
  }
  // The last case left mouse_enabled at 0, so it is this call that turns it on.
  launcher_model_set_mouse_source(&m, 1);
  EXPECT_EQ(m.settings.source[0], 1);
  EXPECT_EQ(m.settings.mouse_enabled, 1);
  launcher_model_deadzone_delta(&m, 0, 250);
  EXPECT_EQ(m.settings.deadzone[0], 100);
  // 100 - 2147483647 still fits in an int, so the sum is far below zero and is clamped to 0.
  launcher_model_deadzone_delta(&m, 0, -2147483647);
  EXPECT_EQ(m.settings.deadzone[0], 0);
}

TEST(LauncherPlayers, mouse_gyro_and_stylus_options) {
  Built b(2);
  b.config.offer_gyro = 1;
  b.config.offer_virtual_stylus = 1;
  LauncherModel& m = b.build();
  // Values past a limit land on it instead of being refused: the mouse keeps to 0.01 to 0.5, the
  // gyro to 0.25 to 4.0.
  launcher_model_set_mouse_sensitivity(&m, 2.0f);
  EXPECT_FLOAT_EQ(m.settings.mouse_sensitivity, 0.5f);
  launcher_model_set_mouse_sensitivity(&m, 0.0f);
  EXPECT_FLOAT_EQ(m.settings.mouse_sensitivity, 0.01f);
  launcher_model_set_gyro_sensitivity(&m, 0.1f);
  EXPECT_FLOAT_EQ(m.settings.gyro_sensitivity, 0.25f);
  launcher_model_set_gyro_sensitivity(&m, 9.0f);
  EXPECT_FLOAT_EQ(m.settings.gyro_sensitivity, 4.0f);
  launcher_model_set_mouse_bind(&m, 2, -7);
  launcher_model_set_mouse_bind(&m, 3, 5);
  EXPECT_EQ(m.settings.mouse_binds[2], -1);
  launcher_model_toggle_mouse_invert_x(&m);
  EXPECT_EQ(m.settings.mouse_invert_x, 1);
  m.settings.virtual_stylus = 0;
  EXPECT_EQ(launcher_model_virtual_stylus_enabled(&m), 1) << "0 counts as on";
  // Off is stored as -1, since 0 already counts as on. The toggle therefore goes from 0 to -1 and
  // then to 1, and doesn't return to 0.
  launcher_model_toggle_virtual_stylus(&m);
  EXPECT_EQ(m.settings.virtual_stylus, -1);
  launcher_model_toggle_virtual_stylus(&m);
  EXPECT_EQ(m.settings.virtual_stylus, 1);
  // With the offer withdrawn the setter does nothing, so 4.0 from above stays.
  m.offer_gyro = 0;
  launcher_model_set_gyro_sensitivity(&m, 1.0f);
  EXPECT_FLOAT_EQ(m.settings.gyro_sensitivity, 4.0f);
}

TEST(LauncherPlayers, capture_start_and_store) {
  Built b(2);
  b.config.offer_shortcuts = 1;
  b.config.shortcut_count = 3;
  LauncherModel& m = b.build();
  // Buttons run from 0 to 23, so 24 is one too far. The result is the button count whether or not
  // a capture starts: the call for button 6 below gives 24 as well.
  EXPECT_EQ(launcher_model_begin_capture(&m, 24), 24);
  EXPECT_EQ(m.capture_active, 0);
  launcher_model_begin_pad_capture(&m, -1);
  EXPECT_EQ(m.capture_pad, 0) << "no capture running: nothing";
  launcher_model_begin_hk_capture(&m, 4);
  EXPECT_EQ(launcher_model_begin_capture_slot(&m, 6, 1), 24);
  EXPECT_EQ(m.capture_slot, 1);
  EXPECT_EQ(m.hotkey_capture_active, 0);
  // Passing -1 keeps the button of the running capture, so 6 carries over and only the device
  // changes.
  launcher_model_begin_pad_capture(&m, -1);
  EXPECT_EQ(m.capture_pad, 1) << "the running key capture switches to the gamepad";
  EXPECT_EQ(m.capture_button, 6);
  launcher_model_set_captured_key(&m, 44);  // a gamepad capture takes no key
  EXPECT_EQ(m.settings.key_binds[0][6], 0);
  // The player is read when the input is stored, not when the capture begins. This capture began
  // for player 1, but the binding goes to row 1, player 2.
  m.player = 1;
  launcher_model_set_captured_pad(&m, 1004);
  EXPECT_EQ(m.settings.pad_binds[1][6], 1004);
  launcher_model_begin_capture(&m, 3);
  // The key is taken this time, which needs the gamepad flag of the earlier capture to be cleared
  // by now.
  launcher_model_set_captured_key(&m, 44);
  EXPECT_EQ(m.settings.key_binds[1][3], 44);
  // Shortcuts.
  launcher_model_begin_assist_capture(&m, 3, 0);
  EXPECT_EQ(m.capture_shortcut, 0) << "index beyond shortcut_count";
  // The last argument of 1 asks for a gamepad input, so the value goes to shortcut_pads.
  launcher_model_begin_assist_capture(&m, 2, 1);
  launcher_model_set_captured_pad(&m, 105);
  EXPECT_EQ(m.settings.shortcut_pads[2], 105);
  launcher_model_cancel_capture(&m);
  EXPECT_EQ(m.capture_active | m.capture_pad | m.capture_shortcut, 0);
  // Camera and hotkey captures switch each other off.
  launcher_model_begin_camera_capture(&m, 11);
  EXPECT_EQ(m.camera_capture_active, 1);
  launcher_model_begin_hk_capture(&m, 15);
  EXPECT_EQ(m.camera_capture_active, 0);
  // Index 11 was accepted above, but 12 is one past the end, so the camera capture stays off.
  launcher_model_begin_camera_capture(&m, 12);
  EXPECT_EQ(m.camera_capture_active, 0);
  launcher_model_cancel_hk_capture(&m);
  EXPECT_EQ(m.hotkey_capture_active, 0);
  // Without a profile only 12 buttons.
  Built none(2, false);
  LauncherModel& n = none.build();
  // The 12 returned is the button count, which happens to equal the refused index; 11 is the last
  // one accepted.
  EXPECT_EQ(launcher_model_begin_capture(&n, 12), 12);
  EXPECT_EQ(n.capture_active, 0);
  launcher_model_begin_capture(&n, 11);
  EXPECT_EQ(n.capture_active, 1);
}

TEST(LauncherPlayers, reset_bindings_from_the_defaults) {
  RecompLauncherCSettings defaults{};
  defaults.key_binds[1][4] = 77;
  defaults.pad_binds[1][4] = 5;
  const int32_t keys[8] = {1, 2, 3, 4, 5, 6, 7, 8}, pads[8] = {11, 12, 13, 14, 15, 16, 17, 18};
  Built b(2);
  b.config.offer_shortcuts = 1;
  b.config.defaults = &defaults;
  b.config.shortcut_default_keys = keys;
  b.config.shortcut_default_pads = pads;
  LauncherModel& m = b.build();
  // These differ from the defaults, so the checks can tell a real reset from values that were
  // already in place.
  m.settings.key_binds[1][4] = 9;
  m.settings.shortcut_keys[7] = 0;
  launcher_model_reset_player_bindings(&m, 1);
  EXPECT_EQ(m.settings.key_binds[1][4], 77);
  EXPECT_EQ(m.settings.pad_binds[1][4], 5);
  launcher_model_reset_assist_bindings(&m);
  EXPECT_EQ(m.settings.shortcut_keys[7], 8);
  EXPECT_EQ(m.settings.shortcut_pads[0], 11);
}

// The buttons map all asks for, one capture after another.
std::vector<int> run_map_all(LauncherModel& m, bool gamepad) {
  std::vector<int> asked;
  launcher_model_begin_map_all(&m);
  // The limit lies above the 24 buttons, so a walk that doesn't end gives a list that is too long
  // instead of hanging the test.
  for (int step = 0; step < 30 && m.map_all_active; step++) {
    EXPECT_EQ(m.capture_active, 1) << step;
    EXPECT_EQ(m.capture_pad, gamepad ? 1 : 0) << step;
    // From the second gamepad step on, the button just pressed may still be held. Without waiting
    // for it to be released, it could be taken as the answer for the next button too.
    EXPECT_EQ(m.capture_wait_rest, gamepad && step > 0 ? 1 : 0) << step;
    asked.push_back(m.capture_button);
    if (gamepad)
      launcher_model_set_captured_pad(&m, step + 1);
    else
      launcher_model_set_captured_key(&m, step + 4);
    // Storing an input doesn't move on to the next button; this call does, and after the last
    // button it clears map_all_active, which ends the loop.
    launcher_model_map_all_advance(&m);
  }
  return asked;
}

TEST(LauncherPlayers, map_all_for_keyboard_and_gamepad_players) {
  // The position is the step and the value is the button asked for, so step 8 asks for button 6.
  // Each of the 24 buttons occurs once.
  const std::vector<int> order = {0, 1, 2, 3, 16, 17, 18, 19, 6, 5, 7, 4, 20, 21, 22, 23, 8, 9, 10, 11, 14, 15, 12, 13};
  for (bool gamepad : {false, true}) {
    SCOPED_TRACE(gamepad ? "gamepad" : "keyboard");
    Built b(2);
    LauncherModel& m = b.build();
    m.player = 1;
    if (gamepad) {
      // A gamepad walk needs both the source and a GUID; the case after the loop has the source
      // alone.
      m.settings.source[1] = 2;
      std::snprintf(m.settings.pad_guid[1], 40, "0300aaaa");
    }
    // Left running on purpose: map all has to end a hotkey capture, which the combined check below
    // expects to read 0.
    m.hotkey_capture_active = 1;
    EXPECT_EQ(run_map_all(m, gamepad), order);
    EXPECT_EQ(m.map_all_active | m.capture_active | m.capture_pad | m.capture_wait_rest | m.capture_shortcut |
                  m.hotkey_capture_active | m.camera_capture_active,
              0);
    EXPECT_EQ(m.map_all_step, 0);
    // Every button got the input captured at its step, in the player's row.
    for (size_t step = 0; step < order.size(); step++) {
      const int32_t want = gamepad ? (int32_t)step + 1 : (int32_t)step + 4;
      // At step 8, for example, button 6 of row 1 must hold 9 for the gamepad and 12 for the
      // keyboard.
      EXPECT_EQ((gamepad ? m.settings.pad_binds : m.settings.key_binds)[1][order[step]], want) << step;
    }
  }
  // A gamepad source without a GUID maps with the keyboard; other profiles never.
  Built b(2);
  LauncherModel& m = b.build();
  m.settings.source[0] = 2;
  launcher_model_begin_map_all(&m);
  EXPECT_EQ(m.capture_pad, 0);
  Built other(2, false);
  LauncherModel& o = other.build();
  launcher_model_begin_map_all(&o);
  EXPECT_EQ(o.map_all_active, 0);
}

}  // namespace
