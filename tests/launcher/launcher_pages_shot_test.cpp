// The Controller page with a gamepad, the Assist Tools page and the Credits
// page, drawn by the real views in this process under a private Xvfb and
// shot against their goldens. The gamepad is an SDL virtual gamepad assigned
// to player 1 (its gamepad binding tables show); the host's record offers
// Assist Tools with three shortcuts, a fast-forward range and credits.
#include <SDL3/SDL.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "launcher/launcher_model.h"
#include "launcher/launcher_players.h"
#include "launcher/launcher_views_internal.h"
#include "platform/platform.h"
#include "tests/host/host_vpad.h"
#include "tests/launcher/support/golden_png.h"
#include "tests/launcher/support/view_driver.h"
#include "tests/launcher/support/views_fixture.h"

namespace fs = std::filesystem;

namespace {

constexpr char kPagesBounds[] = "1280x800";

const char* const kShortcuts[] = {"Rewind", "Save states", "Fast forward"};

class PagesShot : public vor_test::ViewsTest<kPagesBounds> {
 protected:
  void SetUp() override {
    vor_test::ViewsTest<kPagesBounds>::SetUp();
    if (HasFatalFailure()) return;
    dir_ = fs::temp_directory_path() / ("vor_pages_shot_" + std::to_string(plat_self_pid()));
    fs::create_directories(dir_);
    // The bindings files in the test's folder.
    config_ini_ = (dir_ / "config.ini").string();
    keybinds_ini_ = (dir_ / "keybinds.ini").string();
    config_.config_ini_path = config_ini_.c_str();
    config_.keybinds_ini_path = keybinds_ini_.c_str();
    config_.offer_assist_tools = 1;
    config_.assist_tools_text = "Rewind, save states and fast forward, on keys and pad buttons of your choice.";
    config_.credits_text = "Varoth Orvane Demo\n\nProgramming: the demo team\nMusic: the demo band";
    config_.offer_shortcuts = 1;
    config_.shortcut_labels = kShortcuts;
    config_.shortcut_count = 3;
    config_.fast_forward_min = 2;
    config_.fast_forward_max = 8;
    block_.assist_tools = 1;
    block_.fast_forward_speed = 4;
    block_.shortcut_keys[0] = SDL_SCANCODE_F8;
    block_.shortcut_keys[1] = SDL_SCANCODE_F7;
    block_.shortcut_keys[2] = SDL_SCANCODE_TAB;
    block_.shortcut_pads[0] = 10;    // a button
    block_.shortcut_pads[1] = 1005;  // a chord of two
    block_.shortcut_pads[2] = 0;     // unbound
  }
  void TearDown() override {
    fs::remove_all(dir_);
    vor_test::ViewsTest<kPagesBounds>::TearDown();
  }
  // Runs the views with `script` in front of a shot and quit; the shot.
  vor_test::RgbImage shoot(const std::string& script) {
    const fs::path shot = dir_ / "page.png";
    SDL_setenv_unsafe("LNG_SCRIPT", (script + ";wait:20;shot:" + shot.string() + ";quit").c_str(), 1);
    d.frame_cap = 300;
    d.run(&block_, &config_);
    vor_test::RgbImage image;
    EXPECT_TRUE(vor_test::load_png(shot.string(), image)) << shot;
    return image;
  }

  fs::path dir_;
  std::string config_ini_, keybinds_ini_;
  RecompLauncherCConfig config_{};
  RecompLauncherCSettings block_{};
  vor_test::ViewDriver d;
};

TEST_F(PagesShot, controller_page_with_a_gamepad_shows_its_gamepad_tables) {
  ASSERT_TRUE(vor_test::vpad_sdl_init()) << SDL_GetError();
  vor_test::VirtualPad pad(0x00B7, "Shot Pad");
  char guid[40];
  SDL_GUIDToString(SDL_GetJoystickGUIDForID(pad.id), guid, sizeof guid);
  bool tables = false;
  d.capture_text = true;
  d.setup = [&](LauncherModel* m) { m->profile = &launcher_profile_psx; };
  // The pad is chosen in the source combo (the item before "Rename Gamepad";
  // the UI library reports combos unnamed), as a player does.
  // A popup is laid out where it stays only from its second frame: each
  // click waits a few frames after the one before.
  int chosen = 0, settle = 0;
  d.step = [&](int frame, LauncherModel*) {
    tables = tables || d.shows("GAMEPAD BINDINGS - PLAYER 1");
    if (frame < 8 || !d.idle() || chosen >= 2 || ++settle < 4) return true;
    settle = 0;
    if (chosen == 0) {
      const vor_test::RecordedItem* rename = d.find_shown("Rename Gamepad");
      if (rename && rename > d.last_items.data()) d.click((rename - 1)->cx(), (rename - 1)->cy()), chosen++;
    } else if (const vor_test::RecordedItem* item = d.find_shown("Shot Pad")) {
      d.click(item->cx(), item->cy()), chosen++;
    }
    return true;
  };
  const vor_test::RgbImage image = shoot("size:1280x720;view:controller;wait:20");
  EXPECT_EQ(chosen, 2) << d.last_text;
  EXPECT_TRUE(tables) << d.last_text;
  EXPECT_EQ(d.final_model.settings.source[0], 2);
  EXPECT_STREQ(d.final_model.settings.pad_guid[0], guid);
  vor_test::expect_golden(image, "controller_pad");
}

TEST_F(PagesShot, assist_tools_page_with_its_shortcuts) {
  bool rows = false;
  d.capture_text = true;
  d.setup = [](LauncherModel* m) { m->profile = &launcher_profile_psx; };
  d.step = [&](int, LauncherModel*) {
    rows = rows || (d.shows("Save states") && d.shows("(unbound)") && d.find("##assist_fast_forward_speed"));
    return true;
  };
  const vor_test::RgbImage image = shoot("size:1280x720;view:assist_tools");
  EXPECT_TRUE(rows) << d.last_text;
  vor_test::expect_golden(image, "assist_tools");
}

TEST_F(PagesShot, credits_page_shows_the_hosts_text) {
  bool text = false;
  d.capture_text = true;
  d.setup = [](LauncherModel* m) { m->profile = &launcher_profile_psx; };
  d.step = [&](int, LauncherModel*) {
    text = text || d.shows("Music: the demo band");
    return true;
  };
  const vor_test::RgbImage image = shoot("size:1280x720;view:credits");
  EXPECT_TRUE(text) << d.last_text;
  vor_test::expect_golden(image, "credits");
}

}  // namespace
