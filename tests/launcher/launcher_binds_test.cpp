// The launcher bindings layer: paths, labels after load, keyboard and
// gamepad rebinds, gamepad assignment after a poll (with virtual pads),
// device profiles (rename, save, delete, reset), launch preparation and the
// hotkeys of config.ini.
#include <gtest/gtest.h>

#include <SDL3/SDL.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "launcher/launcher_binds.h"
#include "launcher/launcher_input.h"
#include "launcher/launcher_players.h"
#include "platform/file.h"
#include "tests/host/host_vpad.h"
#include "tests/launcher/binds_test_folder.h"

namespace {

namespace fs = std::filesystem;

using vor_test::slurp;

// Stands in for a pad the poll would report, so assignment can be tested without SDL devices.
// Fields not given are zero, and longer texts are cut to the field size.
LauncherPadInfo pad_info(int32_t id, const char* name, const char* guid) {
  LauncherPadInfo p{};
  p.instance_id = id;
  std::snprintf(p.name, sizeof p.name, "%s", name);
  std::snprintf(p.guid, sizeof p.guid, "%s", guid);
  return p;
}

// Gives each test a model and its own folder of ini files. A test usually writes the files, calls
// build, sets players, calls load and then compares the model's labels with the file contents.
class LauncherBinds : public ::testing::Test {
 protected:
  // The bindings modules keep state for the whole process, so they are reset on both sides of a
  // test; otherwise one test's tables would show up in the next.
  void SetUp() override {
    rui_psx_binds_module_reset();
    rui_pad_binds_module_reset();
    dir = vor_test::fresh_test_folder("vor_layer_");
    config = (dir / "config.ini").string();
    keybinds = (dir / "keybinds.ini").string();
  }
  void TearDown() override {
    rui_psx_binds_module_reset();
    rui_pad_binds_module_reset();
    // A failure armed by a test and not used up would otherwise hit the next test's first write.
    plat_file_fail_next_syncs(0);
    // Null paths return the layer to the default file names, so that it no longer points into the
    // folder removed next.
    launcher_binds_load(nullptr, nullptr, nullptr);
    fs::remove_all(dir);
  }
  // Initialises the same model object each time. A second call in one test starts the model over
  // while the files on disk stay, and earlier references still point to it.
  LauncherModel& build(int players = 2) {
    RecompLauncherCConfig c{};
    c.system_title = "PLAYSTATION";
    c.max_players = players;
    launcher_model_init(model.get(), nullptr, &c, nullptr);
    return *model;
  }
  // Needs the model initialised by build. The labels are filled here, so files and player GUIDs
  // that should show in them have to be set before.
  void load() { launcher_binds_load(model.get(), config.c_str(), keybinds.c_str()); }
  // Source 2 is a gamepad and 1 the keyboard. idx counts from 0, whereas most launcher_binds calls
  // take the player from 1.
  void gamepad_player(int idx, const char* guid, const char* name = "") {
    model->settings.source[idx] = 2;
    std::snprintf(model->settings.pad_guid[idx], 40, "%s", guid);
    std::snprintf(model->pad_display_name[idx], 64, "%s", name);
  }
  std::unique_ptr<LauncherModel> model = std::make_unique<LauncherModel>();
  fs::path dir;
  std::string config, keybinds;
};

TEST_F(LauncherBinds, input_ini_lies_beside_keybinds_ini) {
  const struct {
    const char* keybinds;
    const char* input;
  } cases[] = {{"keybinds.ini", "input.ini"},
               {"/opt/game/keybinds.ini", "/opt/game/input.ini"},
               {"C:\\games\\vor\\keybinds.ini", "C:\\games\\vor\\input.ini"},
               {nullptr, "input.ini"}};
  for (const auto& c : cases) {
    // Without a model only the paths are set. input.ini takes the folder of keybinds.ini,
    // whichever slash ends it, and a bare file name gives a bare file name.
    launcher_binds_load(nullptr, nullptr, c.keybinds);
    EXPECT_STREQ(launcher_binds_input_path(), c.input) << (c.keybinds ? c.keybinds : "null");
  }
  // The last case passed null for both paths, so these are the defaults.
  EXPECT_STREQ(launcher_binds_config_path(), "config.ini");
  EXPECT_STREQ(launcher_binds_keybinds_path(), "keybinds.ini");
}

TEST_F(LauncherBinds, load_fills_every_label) {
  // The temporary stream closes at the end of the statement, so the text is on disk before load
  // reads it.
  std::ofstream(config) << "[keymap]\n  pause = Shift+Q   # my pause\nTurbo =\nBogus = X\n";
  std::ofstream(keybinds) << "[player2]\ncross = Space, Mouse1\n";
  std::ofstream(dir / "input.ini") << "[mapping.0300aaa]\ncross = x\nls_up = lefty-\n";
  LauncherModel& m = build();
  gamepad_player(1, "0300aaa");
  load();
  EXPECT_STREQ(m.key_label[0][0], "Up");
  EXPECT_STREQ(m.key_label[0][15], "Right Shift");
  EXPECT_STREQ(m.key_alt_label[0][6], "(unbound)");
  EXPECT_STREQ(m.key_label[1][6], "Space");
  EXPECT_STREQ(m.key_alt_label[1][6], "Mouse1");
  EXPECT_STREQ(m.key_label[6][0], "(unbound)") << "keybinds.ini holds five players";
  // Player 1 has no GUID and shows the default pad mapping; player 2 shows what the section of its
  // own device sets.
  EXPECT_STREQ(m.pad_label[0][6], "a");
  EXPECT_STREQ(m.pad_label[1][6], "x");
  EXPECT_STREQ(m.pad_display_name[1], "Controller 0300aaa") << "a short GUID is shown whole";
  // Index 2 is Pause, found despite the lower-case section and key and without its trailing
  // comment. Index 14 is Rewind, which the file does not mention, so it shows its default F8.
  EXPECT_STREQ(m.hotkey_label[2], "Shift+Q");
  EXPECT_STREQ(m.hotkey_label[3], "P");
  EXPECT_STREQ(m.hotkey_label[4], "");
  EXPECT_STREQ(m.hotkey_label[14], "F8");
}

TEST_F(LauncherBinds, keyboard_rebinds_refresh_the_labels) {
  LauncherModel& m = build();
  load();
  // A key serves one action of a player: giving X to circle takes it from cross, which is left
  // unbound rather than swapped.
  launcher_binds_set_button(&m, 1, 5, SDL_SCANCODE_X);  // circle takes cross's key
  EXPECT_STREQ(m.key_label[0][5], "X");
  EXPECT_STREQ(m.key_label[0][6], "(unbound)");
  // Slot 1 is the alternative key; the primary is slot 0.
  launcher_binds_set_button_slot(&m, 1, 6, 1, SDL_SCANCODE_K);
  EXPECT_STREQ(m.key_alt_label[0][6], "K");
  // Player 7 has no keyboard slot: refused, still unbound.
  const std::string before = slurp(keybinds);
  launcher_binds_set_button(&m, 7, 6, SDL_SCANCODE_J);
  EXPECT_STREQ(m.key_label[6][6], "(unbound)");
  EXPECT_EQ(slurp(keybinds), before);
  // Player 9 and action 24 are out of range. The calls return without touching the file, which the
  // comparison of its bytes shows.
  launcher_binds_set_button(&m, 9, 6, SDL_SCANCODE_J);
  launcher_binds_set_button(&m, 1, 24, SDL_SCANCODE_J);
  EXPECT_EQ(slurp(keybinds), before);
  // Reset without a gamepad resets the keyboard row.
  launcher_binds_reset_player(&m, 1);
  // The alternative key K set above goes as well: the reset restores the whole row, not just the
  // primary keys.
  EXPECT_STREQ(m.key_label[0][6], "X");
  EXPECT_STREQ(m.key_alt_label[0][6], "(unbound)");
}

TEST_F(LauncherBinds, gamepad_rebinds_and_device_profiles) {
  LauncherModel& m = build();
  load();
  // Pad bindings are stored per device, so without a GUID there is no section to write to.
  launcher_binds_set_pad_button(&m, 1, 6, 1, SDL_GAMEPAD_BUTTON_NORTH, 0);  // no GUID: nothing
  EXPECT_STREQ(m.pad_label[0][6], "a");
  gamepad_player(0, "03000000aabbccdd", "Blue Pad");
  // Both players hold the same GUID, so what is stored for the device through one of them applies
  // to the other too.
  gamepad_player(1, "03000000aabbccdd", "Blue Pad");
  launcher_binds_set_pad_button(&m, 1, 6, 1, SDL_GAMEPAD_BUTTON_NORTH, 0);
  EXPECT_STREQ(m.pad_label[0][6], "y");
  const std::string input = slurp(dir / "input.ini");
  EXPECT_NE(input.find("[gamepads]\n03000000aabbccdd = Blue Pad\n"), std::string::npos) << input;
  // Reset with a GUID resets the device, not the keyboard.
  launcher_binds_set_button(&m, 1, 6, SDL_SCANCODE_K);
  // K differs from the default X, so if the reset touched the keyboard row the label would show
  // it.
  launcher_binds_reset_player(&m, 1);
  EXPECT_STREQ(m.pad_label[0][6], "a");
  EXPECT_STREQ(m.key_label[0][6], "K");
  // Rename, save with the dead zone, apply.
  launcher_binds_rename_psx_gamepad(&m, 1, "Couch");
  EXPECT_STREQ(m.pad_display_name[0], "Couch");
  // 250 is above the range and is stored as 100.
  m.settings.deadzone[0] = 250;
  launcher_binds_save_psx_gamepad(&m, 1);
  EXPECT_EQ(rui_psx_pad_binds_deadzone(launcher_binds_input_path(), "03000000aabbccdd"), 100);
  EXPECT_EQ(launcher_binds_psx_name_is_custom(&m, "03000000aabbccdd"), 1);
  // Spoils player 2's name and dead zone in the model, so that the values checked after the apply
  // can only come from the stored profile.
  std::snprintf(m.pad_display_name[1], 64, "Gamepad");
  m.settings.deadzone[1] = 0;
  // This call counts players from 0, unlike the rename and save above: 1 is player 2, at index 1.
  launcher_binds_apply_psx_pad_profile(&m, 1);
  EXPECT_STREQ(m.pad_display_name[1], "Couch");
  EXPECT_EQ(m.settings.deadzone[1], 100);
  EXPECT_EQ(launcher_binds_psx_known_count(&m), 1);
  // Deleting the profile moves every player on that GUID to the keyboard.
  launcher_binds_delete_psx_gamepad(&m, 2);
  EXPECT_EQ(m.settings.source[0], 1);
  EXPECT_EQ(m.settings.source[1], 1);
  EXPECT_STREQ(m.settings.pad_guid[0], "");
  EXPECT_EQ(launcher_binds_psx_known_count(&m), 0);
  // The GUID must be gone from both places it was written, the [gamepads] list and its own mapping
  // section.
  EXPECT_EQ(slurp(dir / "input.ini").find("aabbccdd"), std::string::npos);
}

TEST_F(LauncherBinds, one_pad_for_two_gamepad_players_through_the_poll) {
  // Virtual pads go through SDL's own gamepad handling, so here the poll and the assignment run
  // together instead of on invented pad records.
  ASSERT_TRUE(vor_test::vpad_sdl_init()) << SDL_GetError();
  LauncherModel& m = build();
  m.settings.source[0] = m.settings.source[1] = 2;
  load();
  vor_test::VirtualPad pad(0x0042, "Couch Pad");
  LauncherPadInfo pads[8];
  const int n = launcher_input_poll(pads, 8, 0);
  ASSERT_EQ(n, 1);
  // Player 1 takes the only pad. Nothing is free for player 2, who then shares the first pad
  // instead of staying without one.
  launcher_binds_sync_psx_pad_sources(&m, pads, n);
  for (int p = 0; p < 2; p++) {
    EXPECT_STREQ(m.settings.pad_guid[p], pad.guid().c_str()) << p;
    EXPECT_EQ(m.pad_instance[p], (int32_t)pad.id) << p;
    EXPECT_STREQ(m.pad_display_name[p], "Couch Pad") << p;
  }
  // Unplugged: the instance goes, the name stays.
  pad.detach();
  EXPECT_EQ(launcher_input_poll(pads, 8, 0), 0);
  // An instance of 0 means no connected device. The remembered name still tells the player which
  // pad the slot waits for.
  launcher_binds_sync_psx_pad_sources(&m, pads, 0);
  EXPECT_EQ(m.pad_instance[0], 0);
  EXPECT_STREQ(m.pad_display_name[0], "Couch Pad");
  launcher_input_shutdown();
}

// Three gamepad players without a GUID and one who already holds B meet pads A, B and C; the
// second half repeats the choice with nothing plugged in.
TEST_F(LauncherBinds, assignment_prefers_free_pads_then_remembered_ones) {
  LauncherModel& m = build(4);
  m.settings.multitap = 1;
  for (int p = 0; p < 3; p++) m.settings.source[p] = 2;
  gamepad_player(3, "guid-b", "Old Name");  // player 4 holds B
  load();
  const LauncherPadInfo pads[3] = {pad_info(11, "Pad A", "guid-a"), pad_info(12, "Pad B", "guid-b"),
                                   pad_info(13, "Gamepad", "guid-c")};
  // Traced: player 1 gets A, player 2 passes over B and gets C, and player 3 finds all three
  // claimed and falls back to the first, A. Player 4 keeps B and only gains its instance, 12.
  launcher_binds_sync_psx_pad_sources(&m, pads, 3);
  EXPECT_STREQ(m.settings.pad_guid[0], "guid-a");
  EXPECT_STREQ(m.settings.pad_guid[1], "guid-c") << "B is claimed by player 4";
  EXPECT_STREQ(m.settings.pad_guid[2], "guid-a") << "no free pad: the first";
  EXPECT_EQ(m.pad_instance[3], 12);
  EXPECT_STREQ(m.pad_display_name[1], "Gamepad") << "no proper name reported: kept as set";
  // Players 1 and 3 share A, so it counts as claimed by another. C is held by player 2 alone, and
  // an empty GUID is not a claim.
  EXPECT_EQ(psx_guid_claimed_by_other(&m, 0, "guid-a"), 1);
  EXPECT_EQ(psx_guid_claimed_by_other(&m, 1, "guid-c"), 0);
  EXPECT_EQ(psx_guid_claimed_by_other(&m, 1, ""), 0);
  // A name the pad reports in place of the shown one is remembered.
  EXPECT_STREQ(m.pad_display_name[3], "Pad B");
  char name[64];
  // Read from input.ini, not from the model: the new name must have been stored during the sync,
  // as the second half depends on it.
  rui_psx_pad_binds_name(launcher_binds_input_path(), "guid-b", name, sizeof name);
  EXPECT_STREQ(name, "Pad B");

  // Without pads: a player without a GUID takes a remembered, unclaimed device.
  LauncherModel& again = build(2);
  load();
  again.settings.source[0] = 2;
  launcher_binds_sync_psx_pad_sources(&again, nullptr, 0);
  EXPECT_STREQ(again.settings.pad_guid[0], "guid-b");
  EXPECT_STREQ(again.pad_display_name[0], "Pad B");
  EXPECT_EQ(again.pad_instance[0], 0);
}

TEST_F(LauncherBinds, launch_preparation_stores_every_gamepad_player) {
  LauncherModel& m = build(4);
  m.settings.multitap = 1;
  // Players 1 to 3 use gamepads, but only player 3 gets a GUID before the launch; the other two
  // are assigned by the call under test.
  m.settings.source[0] = m.settings.source[1] = m.settings.source[2] = 2;
  m.settings.deadzone[0] = 15;
  m.settings.deadzone[1] = -5;
  load();
  // Creates the stored profile with a custom name first, so that the launch has something it must
  // not overwrite.
  rui_psx_pad_binds_rename(launcher_binds_input_path(), "guid-b", "Mine");
  std::snprintf(m.settings.pad_guid[2], 40, "guid-b");
  const LauncherPadInfo pads[2] = {pad_info(21, "Pad A", "guid-a"), pad_info(22, "Pad B", "guid-b")};
  // Unlike the sync, which leaves a pad to the later player holding it, this looks only at earlier
  // players: player 1 takes A and player 2 takes B, although player 3 holds B as well.
  launcher_binds_prepare_psx_launch(&m, pads, 2);
  EXPECT_STREQ(m.settings.pad_guid[0], "guid-a");
  EXPECT_STREQ(m.settings.pad_guid[1], "guid-b") << "the first pad no earlier player took";
  // The model shows the name the pad reports, while the file keeps the custom "Mine" checked at
  // the end.
  EXPECT_STREQ(m.pad_display_name[1], "Pad B");
  const std::string input = slurp(dir / "input.ini");
  EXPECT_NE(input.find("[mapping.guid-a]\ndeadzone  = 15\nname_custom = 0\n"), std::string::npos) << input;
  // Players 2 and 3 share this section. Player 2's dead zone of -5 is below the range, and 0 is
  // what has to be stored.
  EXPECT_NE(input.find("[mapping.guid-b]\ndeadzone  = 0\nname_custom = 1\n"), std::string::npos);
  char name[64];
  rui_psx_pad_binds_name(launcher_binds_input_path(), "guid-b", name, sizeof name);
  EXPECT_STREQ(name, "Mine") << "a custom name is kept";
}

TEST_F(LauncherBinds, hotkeys_go_to_the_keymap_section) {
  LauncherModel& m = build();
  std::ofstream(config) << "[Video]\r\nScale = 2\r\n";
  load();
  launcher_binds_set_hotkey(&m, 2, SDLK_P, SDL_KMOD_LSHIFT);
  EXPECT_STREQ(m.hotkey_label[2], "Shift+P");
  // The whole file is written back with LF endings, and a missing section is added at the end
  // after a blank line.
  EXPECT_EQ(slurp(config), "[Video]\nScale = 2\n\n[KeyMap]\nPause = Shift+P\n");
  // Replaces the file behind the launcher's back: the next hotkey must be written into the text
  // now on disk, not into a copy from load.
  std::ofstream(config) << "[KeyMap]\nPauseDimmed = P\nPause = Tab\n";
  // Left and right modifiers are written alike, and in the fixed order Ctrl, Alt, Shift whatever
  // the order of the flags.
  launcher_binds_set_hotkey(&m, 2, SDLK_P, SDL_KMOD_RCTRL | SDL_KMOD_LALT | SDL_KMOD_RSHIFT);
  EXPECT_EQ(slurp(config), "[KeyMap]\nPauseDimmed = P\nPause = Ctrl+Alt+Shift+P\n");
  // Key 0 unbinds, and the modifier passed with it is ignored. The file keeps the key with an
  // empty value, while the label says "(unbound)".
  launcher_binds_set_hotkey(&m, 14, 0, SDL_KMOD_LSHIFT);
  EXPECT_STREQ(m.hotkey_label[14], "(unbound)");
  EXPECT_NE(slurp(config).find("Rewind = \n"), std::string::npos);
  const std::string before = slurp(config);
  // Valid hotkeys end at 15 here; 16 and -1 lie just outside and must not write.
  launcher_binds_set_hotkey(&m, 16, SDLK_P, 0);
  launcher_binds_set_hotkey(&m, -1, SDLK_P, 0);
  EXPECT_EQ(slurp(config), before);
  // A failed write leaves config.ini as it was.
  plat_file_fail_next_syncs(1);
  testing::internal::CaptureStderr();
  launcher_binds_set_hotkey(&m, 3, SDLK_F3, 0);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("launcher: cannot write " + config), std::string::npos);
  EXPECT_EQ(slurp(config), before);
  // The temporary file beside config.ini must be removed after the failure as well.
  EXPECT_FALSE(fs::exists(config + ".tmp"));
}

}  // namespace
