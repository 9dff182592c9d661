// The Settings and Controller pages' buttons, clicked in a headless UI
// context, then the frame loop's event routing, read back the way the
// session reads the files: hotkeys through host_keymap_load, keys through
// psx_keybinds_init / _get_button(_alt), a virtual gamepad's profile through
// controller_load_input_ini_text.
#include <gtest/gtest.h>

#include <SDL3/SDL.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "host/host_controller.h"
#include "host/host_hotkeys.h"
#include "host/host_keybinds.h"
#include "launcher/launcher_binds.h"
#include "launcher/launcher_input.h"
#include "launcher/launcher_players.h"
#include "launcher/launcher_settings_views.h"
#include "launcher/launcher_views.h"
#include "launcher/launcher_views_internal.h"
#include "tests/host/host_vpad.h"
#include "tests/host/launcher_sdl_events.h"
#include "tests/launcher/binds_test_folder.h"
#include "tests/launcher/support/panel_harness.h"

namespace {

namespace fs = std::filesystem;
namespace vl = vor_launcher;
using vor_host::controller_load_input_ini_text;
using vor_host::controller_reset;
using vor_host::controller_state;

// The launcher model counts cross as button 6, as the capture check below shows, so a press made
// there must be translated into this order before the session can find it.
enum { H_CROSS = 4 };  // keybinds.ini's cross in the session's order

using vor_test::key_event;
using vor_test::pad_button;

// A file that cannot be opened gives an empty string, not an error, so the checks below print the
// text they read when they fail.
std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The binding modules, the views and the controller state live outside the fixture. SetUp and
// TearDown both reset them, so a capture or a binding from one test cannot show up in the next.
class LauncherSettingsFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    psx_keybinds_reset();
    rui_psx_binds_module_reset();
    rui_pad_binds_module_reset();
    vl::frame_reset();
    vl::views().pad_count = 0;
    dir = vor_test::fresh_test_folder("vor_settings_");
    RecompLauncherCConfig c{};
    c.system_title = "PLAYSTATION";
    c.max_players = 2;
    launcher_model_init(model.get(), nullptr, &c, nullptr);
    // Ties the binding module to files in this test's own folder. The tests later read those same
    // paths back, so what they find is what the launcher wrote there.
    launcher_binds_load(model.get(), (dir / "config.ini").c_str(), (dir / "keybinds.ini").c_str());
    // The harness gets a wrapper that looks at draw on every frame. A test can therefore choose
    // its page after SetUp, and a frame with no page chosen draws nothing instead of calling an
    // empty function.
    h.draw = [this] { if (draw) draw(model.get()); };
  }
  void TearDown() override {
    vl::views().pad_count = 0;
    launcher_input_shutdown();
    psx_keybinds_reset();
    rui_psx_binds_module_reset();
    rui_pad_binds_module_reset();
    controller_reset();
    fs::remove_all(dir);
  }
  void route(const SDL_Event& e) { vl::route_event(model.get(), e, nullptr, nullptr); }
  // The init call takes a folder, not a file, and gets it here with a trailing slash. What it
  // prints is captured and thrown away to keep the test output readable.
  void session_reads_keybinds() {
    testing::internal::CaptureStdout();
    psx_keybinds_init((dir.string() + "/").c_str());
    testing::internal::GetCapturedStdout();
  }
  // The frame loop's poll and source sync, as each frame does.
  void poll() {
    vl::ViewResources& v = vl::views();
    // Polling comes first because it fills the pad list and its count, which the sync on the next
    // line reads to match pads with the players' sources.
    v.pad_count = launcher_input_poll(v.pads, LAUNCHER_MAX_PADS, 0);
    launcher_binds_sync_psx_pad_sources(model.get(), v.pads, v.pad_count);
  }

  std::unique_ptr<LauncherModel> model = std::make_unique<LauncherModel>();
  std::function<void(LauncherModel*)> draw;
  vor_test::PanelHarness h;
  fs::path dir;
};

TEST_F(LauncherSettingsFiles, a_hotkey_button_then_f_is_the_sessions_fullscreen_key) {
  draw = [this](LauncherModel* m) { vl::panel_hotkeys_draw(m, &h.theme); };
  // Buttons are found among the items already drawn, so some frames must pass before the first
  // click.
  h.frames(3);
  ASSERT_TRUE(h.click("##hk", 0, 0)) << h.labels();  // slot 0, Fullscreen
  ASSERT_EQ(model->hotkey_capture_active, 1);
  ASSERT_EQ(model->hotkey_capture_slot, 0);
  route(key_event(SDL_SCANCODE_F, SDLK_F));
  EXPECT_EQ(model->hotkey_capture_active, 0);
  h.frames(2);
  EXPECT_TRUE(h.item("F")) << "the button shows the new key: " << h.labels();
  // The key is read from config.ini without any save step in between, so the captured press itself
  // must have written the file. A count of 1 also means that no earlier key stays bound beside F.
  host_keymap_load((dir / "config.ini").c_str());
  HostKeyBinding b[4];
  ASSERT_EQ(host_keymap_bindings(HOTKEY_FULLSCREEN, b, 4), 1);
  EXPECT_EQ(b[0].keycode, (int32_t)SDLK_F);
}

TEST_F(LauncherSettingsFiles, the_cross_button_and_its_right_click_write_keybinds) {
  // Source 1 is the keyboard and 2 a gamepad. The page shows the table that belongs to the source,
  // so this is set before the first frame.
  model->settings.source[0] = 1;
  draw = [this](LauncherModel* m) { vl::draw_controller_config_view(m, &h.theme); };
  h.frames(3);
  // Row 0 holds Up, Cross and L1: Cross is the second binding button.
  ASSERT_TRUE(h.click("##bind", 0, 1)) << h.labels();
  ASSERT_EQ(model->capture_active, 1);
  ASSERT_EQ(model->capture_button, 6);
  route(key_event(SDL_SCANCODE_X, SDLK_X));
  h.frames(2);
  // The second argument is the mouse button and the third the position among items of that label.
  // (0, 1) left-clicks the second binding button, while (1, 1) right-clicks it and captures into
  // slot 1, the alternate key.
  ASSERT_TRUE(h.click("##bind", 1, 1));
  ASSERT_EQ(model->capture_slot, 1);
  route(key_event(SDL_SCANCODE_Q, SDLK_Q));
  session_reads_keybinds();
  EXPECT_EQ(psx_keybinds_get_button(1, H_CROSS), SDL_SCANCODE_X);
  EXPECT_EQ(psx_keybinds_get_button_alt(1, H_CROSS), SDL_SCANCODE_Q);
}

TEST_F(LauncherSettingsFiles, a_virtual_pad_chosen_bound_saved_renamed_and_deleted) {
  ASSERT_TRUE(vor_test::vpad_sdl_init()) << SDL_GetError();
  vor_test::VirtualPad pad(0x00A1, "Settings Pad");
  poll();
  ASSERT_GE(vl::views().pad_count, 1);
  // Copied into a string of its own, because the next poll writes over the shared pad list.
  const std::string guid = vl::views().pads[0].guid;
  draw = [this](LauncherModel* m) { vl::draw_controller_config_view(m, &h.theme); };
  h.frames(3);
  ASSERT_TRUE(h.click_unlabelled_before("Rename Gamepad"));  // the source combo
  ASSERT_TRUE(h.click("Settings Pad")) << h.labels();
  ASSERT_EQ(model->settings.source[0], 2);
  ASSERT_EQ(guid, model->settings.pad_guid[0]);
  h.frames(2);
  EXPECT_TRUE(h.shows("GAMEPAD BINDINGS - PLAYER 1"));

  // Cross on the pad's north button.
  ASSERT_TRUE(h.click("##bind", 0, 1));
  ASSERT_EQ(model->capture_active, 1);
  EXPECT_EQ(model->capture_wait_rest, 0) << "the pad rests";
  // The event carries the instance id of the pad assigned to player 1, as a real press from that
  // pad would.
  route(pad_button((SDL_JoystickID)model->pad_instance[0], SDL_GAMEPAD_BUTTON_NORTH));
  EXPECT_EQ(model->capture_active, 0);
  h.frames(2);
  ASSERT_TRUE(h.click("Save Profile"));
  EXPECT_TRUE(h.shows("Input Profile Saved!"));

  const fs::path ini = launcher_binds_input_path();
  controller_load_input_ini_text(read_text(ini));
  // The lookup uses at most the first 39 characters of the GUID. A shorter one passes through
  // unchanged.
  EXPECT_EQ(controller_state().maps_by_guid.count(guid.substr(0, 39)), 1u) << read_text(ini);

  ASSERT_TRUE(h.click("Rename Gamepad"));
  ASSERT_TRUE(h.click("##rename_pad"));
  // Ctrl+A selects the old name so that the typed one replaces it. Ctrl is released before typing,
  // since ImGui drops typed characters while it is held.
  ImGui::GetIO().AddKeyEvent(ImGuiMod_Ctrl, true);
  h.key(ImGuiKey_A);
  ImGui::GetIO().AddKeyEvent(ImGuiMod_Ctrl, false);
  h.type("Couch Pad");
  ASSERT_TRUE(h.click("OK"));
  EXPECT_NE(read_text(ini).find("Couch Pad"), std::string::npos) << read_text(ini);

  // A button held when a capture starts waits for release.
  pad.button(SDL_GAMEPAD_BUTTON_SOUTH, true);
  // A virtual pad's new button state can be read only after SDL updates its joysticks, so the
  // update must come before the click that starts the capture.
  SDL_UpdateJoysticks();
  h.frames(2);
  ASSERT_TRUE(h.click("##bind", 0, 1));
  EXPECT_EQ(model->capture_wait_rest, 1);
  h.frames(1);
  EXPECT_TRUE(h.item("[ release button... ]")) << h.labels();
  pad.button(SDL_GAMEPAD_BUTTON_SOUTH, false);
  SDL_UpdateJoysticks();
  // The upkeep step looks at the pad again, finds it at rest and ends the wait. Without it the
  // capture would still be waiting for a release, and the label would not change.
  vl::pad_capture_upkeep(model.get());
  h.frames(2);
  EXPECT_TRUE(h.item("[ press a button... ]")) << h.labels();
  launcher_model_cancel_capture(model.get());

  h.frames(2);
  ASSERT_TRUE(h.click("Delete Gamepad"));
  // Drops the maps loaded earlier in this test. Otherwise the old entry could still be counted,
  // and a zero would say nothing about the file.
  controller_reset();
  controller_load_input_ini_text(read_text(ini));
  EXPECT_EQ(controller_state().maps_by_guid.count(guid.substr(0, 39)), 0u) << read_text(ini);
}

// Broken lines in keybinds.ini and input.ini: the tables draw, and an action
// whose line names nothing valid reads "(unbound)".
TEST_F(LauncherSettingsFiles, broken_bindings_files_draw_unbound_where_nothing_valid_is_bound) {
  ASSERT_TRUE(vor_test::vpad_sdl_init()) << SDL_GetError();
  vor_test::VirtualPad pad(0x00A2, "Broken Pad");
  poll();
  ASSERT_GE(vl::views().pad_count, 1);
  const std::string guid = vl::views().pads[0].guid;
  std::ofstream(dir / "keybinds.ini") << "[player1]\ncross = NoSuchKey\ncircle\n= S\n[player1\nsquare = ,,,\n"
                                      << "triangle = " << std::string(3000, 'A') << "\n\x01\x02\x7f\n";
  std::ofstream(launcher_binds_input_path())
      << "[gamepads]\n" << guid << " = Broken Pad\n[mapping." << guid << "]\ncross = nothing\n"
      << "circle = b, b, b, b, b, b, b, b, b, b\n= a\n[mapping.\nsquare\n";
  // SetUp loaded the bindings before these files existed, so they have to be loaded again for the
  // broken lines to take effect.
  launcher_binds_load(model.get(), (dir / "config.ini").c_str(), (dir / "keybinds.ini").c_str());
  model->settings.source[0] = 1;
  draw = [this](LauncherModel* m) { vl::draw_controller_config_view(m, &h.theme); };
  h.frames(3);
  ASSERT_TRUE(h.shows("KEYBOARD BINDINGS - PLAYER 1")) << h.labels();
  // Row-major order: Up, Cross, L1, Down, Circle, L2, Left, Square, R1, Right, Triangle, R2.
  auto key_label = [&](size_t nth) {
    // A label holds the visible text, then "##" and an id that ImGui does not draw. Only the part
    // before "##" is compared, and "?" stands for a button that was not found.
    const vor_test::HeadlessItem* i = h.item("##bind", nth);
    return i ? i->label.substr(0, i->label.find("##")) : std::string("?");
  };
  EXPECT_EQ(key_label(1), "(unbound)") << "a key name that names no key";
  EXPECT_EQ(key_label(7), "(unbound)") << "only commas";
  EXPECT_EQ(key_label(10), "(unbound)") << "3,000 characters";
  EXPECT_EQ(key_label(4), "S") << "a line without '=' and one without a key leave the default";
  session_reads_keybinds();
  // Zero is SDL_SCANCODE_UNKNOWN: the bad key name leaves cross without a key in the session too,
  // instead of falling back to its default.
  EXPECT_EQ(psx_keybinds_get_button(1, H_CROSS), 0) << "the session agrees";

  // The pad's table draws over the broken input.ini.
  h.frames(1);
  ASSERT_TRUE(h.click_unlabelled_before("Rename Gamepad"));  // the source combo
  ASSERT_TRUE(h.click("Broken Pad")) << h.labels();
  h.frames(2);
  EXPECT_TRUE(h.shows("GAMEPAD BINDINGS - PLAYER 1")) << h.labels();
  // Broken mapping lines may change what a button says but must not remove one from the table.
  EXPECT_EQ(h.count("##bind"), 24u);
}

}  // namespace
