// The player's own launcher choosing its disc through the built-in file
// picker, under a private Xvfb: a copy of the player folder runs with
// --launcher and a game.toml naming no disc, HOME a fixture tree holding
// discs/demo.cue, and no desktop dialog service, driven by LNG_SCRIPT.
// Without a disc it starts in its setup wizard, whose "Browse Disc" opens
// the built-in picker; the folder row, the .cue row, "Use selected file"
// and "Continue to launcher" give "Disc verified" with its checklist (golden);
// the Settings page shows the PS1 host's full video arrangement (golden);
// rewind, its buffer and interval, FMV filtering, the renderer and the
// window size are changed and PLAY writes disc.cfg and settings.toml.
//
// Where to click comes from the same views laid out in this process with
// the same host record (the same game.toml, settings.toml and HOME), which
// also gives the values the clicks must leave.
#include <SDL3/SDL.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "host/host_internal.h"
#include "host/host_launcher.h"
#include "launcher/launcher_settings.h"
#include "launcher/launcher_view_helpers.h"
#include "launcher/recomp_launcher.h"
#include "platform/file.h"
#include "platform/platform.h"
#include "psx-runtime/config/user_settings.h"
#include "tests/host/launcher_player_script.h"
#include "tests/launcher/support/golden_png.h"
#include "tests/launcher/support/player_copy.h"
#include "tests/launcher/support/view_driver.h"
#include "tests/support/xvfb.h"

namespace fs = std::filesystem;

namespace {

struct Fixture {
  fs::path root, player, home, toml;
  Fixture() {
    root = fs::temp_directory_path() / ("vor_dash_" + std::to_string(::getpid()));
    fs::remove_all(root);
    player = root / "player";
    home = root / "home";
    vor_test::copy_player_folder(player);
    // The game's own description without its discs.
    std::ifstream in(player / "game.toml");
    std::ofstream out(player / "nodisc.toml");
    for (std::string line; std::getline(in, line);)
      if (line.rfind("discs", 0) != 0 && line.rfind("disc_serials", 0) != 0) out << line << "\n";
    out.close();
    toml = player / "nodisc.toml";
    fs::create_directories(home / "discs");
    for (const fs::directory_entry& e : fs::directory_iterator(player / "disc"))
      fs::copy(e.path(), home / "discs" / e.path().filename());
    fs::create_directories(home / "other");
  }
  ~Fixture() { fs::remove_all(root); }
};

TEST(HostLauncherDashboard, the_player_picks_its_disc_in_the_built_in_picker_and_plays_it) {
  vor_test::PrivateXvfb xvfb("1280x1024x24");
  ASSERT_TRUE(xvfb.ok()) << xvfb.error();
  Fixture fx;
  ASSERT_TRUE(fs::exists(fx.home / "discs/demo.cue"));
  const std::string kept_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  setenv("HOME", fx.home.c_str(), 1);
  SDL_setenv_unsafe("HOME", fx.home.c_str(), 1);
  unsetenv("RECOMP_DISC_HINT");
  unsetenv("RECOMP_APPIMAGE_PATH");

  // ---- The same record and views in this process: where to click.
  vor_test::HostLauncherRecord host;
  ASSERT_TRUE(host.build(fx.player, fx.toml));
  vor_host::LauncherRecords& records = host.records;
  ASSERT_TRUE(records.initial_disc.empty()) << records.initial_disc;
  vor_host::launcher_setup_checks(records);
  ASSERT_EQ(records.config.first_run_setup, 1) << "no disc: the player starts in its setup wizard";

  vor_launcher::rom_picker() = vor_launcher::RomPickerState{};
  vor_test::ScriptedViews v("size:1280x1000;wait:4");
  vor_test::ViewDriver& d = v.d;
  auto click = [&](const std::string& shown) { v.click(shown); };
  std::string verdict_text, settings_text;
  int depth_clicks = 0, interval_clicks = 0;
  // Without a disc the player starts in its setup wizard: the disc is
  // picked there, then the wizard hands over to the Dashboard.
  v.steps.push_back([&](LauncherModel*) { click("Browse Disc"); });
  v.steps.push_back([&](LauncherModel*) {
    if (!d.shows("Select Disc (.cue/.bin/.car)")) v.failure = "no built-in picker: " + d.last_text;
    click("[Folder] discs");
  });
  v.steps.push_back([&](LauncherModel*) { click("demo.cue"); });
  v.steps.push_back([&](LauncherModel*) { click("Use selected file"); });
  v.steps.push_back([&](LauncherModel*) { click("Continue to launcher"); });
  bool checklist = false;
  v.steps.push_back([&](LauncherModel* m) {
    verdict_text = d.last_text;
    checklist = d.shows("Disc verified") && d.shows("Serial VORD-00001") && d.shows("ISO header OK") &&
                d.shows("File demo.cue");
    v.command("wait:6;shot:" + (fx.root / "dashboard_disc_verified.png").string() +
              ";view:settings;wait:6;shot:" + (fx.root / "settings_video.png").string());
    launcher_model_set_view(m, 1);
  });
  v.steps.push_back([&](LauncherModel*) {
    settings_text = d.last_text;
    click("##rewind_enabled");
  });
  // Repeats a cycle button until the model holds the value.
  auto cycle_to = [&](const char* id, int32_t* field, int32_t want, int* count) {
    if (*field == want || *count >= 8) return false;
    (*count)++;
    click(id);
    return true;
  };
  int stage = 0;
  v.then = [&](LauncherModel* m) {
    switch (stage) {
      case 0:
        if (!cycle_to("##rewind_depth", &m->settings.rewind_depth, 100, &depth_clicks)) stage++;
        return true;
      case 1:
        if (!cycle_to("##rewind_interval", &m->settings.rewind_interval, 4, &interval_clicks)) stage++;
        return true;
      case 2: stage++, click("##fmv_filter"); return true;
      case 3: stage++, click("##renderer"); return true;
      case 4:
        stage++;
        if (d.find_shown("##window_size"))
          click("##window_size");
        else
          click("##window_scale");
        return true;
      case 5: stage++, click("##play"); return true;
      default: return m->result == 0 && stage < 8 ? (stage++, true) : false;
    }
  };
  const int rc = vor_test::run_views(v, records);
  ASSERT_TRUE(v.failure.empty()) << v.failure << "\n" << d.last_text;
  ASSERT_EQ(rc, RECOMP_LAUNCHER_PLAY) << "in process: PLAY did not start the game";
  EXPECT_TRUE(checklist) << verdict_text;
  for (const char* row : {"Renderer", "Supersampling", "Antialiasing", "FMV filtering", "Rewind"})
    EXPECT_NE(settings_text.find(row), std::string::npos) << row << "\n" << settings_text;
  const RecompLauncherCSettings want = records.block;
  EXPECT_EQ(want.rewind, 1);
  EXPECT_EQ(want.rewind_depth, 100);
  EXPECT_EQ(want.rewind_interval, 4);

  // ---- The player itself, driven by the same clicks.
  const fs::path cfg = fx.player / "disc.cfg";
  const vor_test::PlayerRun run = vor_test::run_player(
      fx.player, {"--launcher", "--game", fx.toml.string()},
      {"LNG_SCRIPT=" + v.script + ";wait:200", "HOME=" + fx.home.string(), "LNG_FORCE_USABLE_BOUNDS=1280x1024"},
      [&] { return fs::exists(cfg) && TarvelV4::load_user_settings(fx.player / "settings.toml").has_disc_path; },
      180000);
  setenv("HOME", kept_home.c_str(), 1);
  SDL_setenv_unsafe("HOME", kept_home.c_str(), 1);
  ASSERT_TRUE(run.spawned) << run.out;
  ASSERT_TRUE(run.done) << "exit " << run.code << "\n" << run.out;

  std::string disc_cfg;
  ASSERT_EQ(plat_file_read_string(cfg.string(), 1 << 16, disc_cfg), 0);
  EXPECT_NE(disc_cfg.find("demo.cue"), std::string::npos) << disc_cfg;
  const TarvelV4::UserSettings s = TarvelV4::load_user_settings(fx.player / "settings.toml");
  EXPECT_EQ(fs::path(s.disc_path).filename(), "demo.cue") << s.disc_path;
  EXPECT_TRUE(s.has_rewind && s.rewind);
  EXPECT_EQ(s.rewind_depth, 100);
  EXPECT_EQ(s.rewind_interval, 4);
  EXPECT_EQ(s.fmv_filter, want.fmv_filter - 1);
  EXPECT_EQ(s.renderer, want.renderer);
  EXPECT_EQ(s.window_width, want.window_width);

  for (const char* shot : {"dashboard_disc_verified", "settings_video"}) {
    vor_test::RgbImage image;
    ASSERT_TRUE(vor_test::load_png((fx.root / (std::string(shot) + ".png")).string(), image)) << shot;
    vor_test::expect_golden(image, shot);
  }
}

}  // namespace
