// The player's own launcher on its Settings, Controller and Mods pages under
// a private Xvfb: a copy of the player folder runs with --launcher, driven by
// LNG_SCRIPT with clicks worked out from the same views laid out in this
// process over the same host record (a twin player folder, so that nothing
// done here touches the player's files). The shots match their goldens in
// tests/launcher/goldens; what the clicks chose is read back from the files
// the player writes, by the readers the session uses.
#include <SDL3/SDL.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "host/host_handover.h"
#include "host/host_hotkeys.h"
#include "host/host_keybinds.h"
#include "launcher/launcher_model.h"
#include "launcher/launcher_settings.h"
#include "launcher/recomp_launcher_mods.h"
#include "psx-runtime/config/user_settings.h"
#include "psx-runtime/mods/mod_manager.h"
#include "psx-runtime/mods/mod_registry.h"
#include "psx-runtime/mods/mod_runtime.h"
#include "psx-runtime/mods/mod_runtime_state.h"
#include "tests/host/launcher_player_script.h"
#include "tests/launcher/support/golden_png.h"
#include "tests/launcher/support/player_copy.h"
#include "tests/mods/mod_fixture.h"
#include "tests/support/xvfb.h"

namespace fs = std::filesystem;

namespace {

using TarvelV4::test::feature_manifest;
using TarvelV4::test::write_text;

constexpr const char* kBounds = "LNG_FORCE_USABLE_BOUNDS=1280x1024";
constexpr int kSessionCross = 4;  // keybinds.ini's cross in the session's order

void check_shot(const fs::path& png, const char* golden) {
  vor_test::RgbImage image;
  ASSERT_TRUE(vor_test::load_png(png.string(), image)) << golden;
  vor_test::expect_golden(image, golden);
}

// Player 1 is put on the keyboard through its source combo, player 2 on
// D-Pad; on Settings the sample rate is cycled, the high-quality SPU ticked
// and the Fullscreen hotkey captured as F; on Controller, Cross (on C in the
// keybinds.ini the test writes) is captured as X and the deadzone raised one
// step; PLAY writes settings.toml.
TEST(HostLauncherPages, settings_and_controller_choices_reach_the_files_the_session_reads) {
  vor_test::PrivateXvfb xvfb("1280x1024x24");
  ASSERT_TRUE(xvfb.ok()) << xvfb.error();
  vor_test::TempPlayer player("_pages_p"), twin("_pages_t");  // names of one length: one layout
  const fs::path dir = player.dir;
  const fs::path settings_shot = dir / "settings.png", controller_shot = dir / "controller.png";

  // Cross starts on C, so that only the capture can put it on X.
  for (const fs::path& folder : {dir, twin.dir}) write_text(folder / "keybinds.ini", "[player1]\ncross = C\n");

  vor_test::HostLauncherRecord host;
  ASSERT_TRUE(host.build(twin.dir, twin.dir / "game.toml"));
  const RecompLauncherCSettings before = host.records.block;
  vor_test::ScriptedViews v("size:1280x1000;wait:4");
  v.steps = {
      [&](LauncherModel*) {
        // Player 1's source combo (the UI library reports combos unnamed),
        // just before the first tile's Configure.
        const vor_test::RecordedItem* configure = v.find("Configure");
        v.click_item(configure ? configure - 1 : nullptr, "player 1's source combo");
      },
      [&](LauncherModel*) { v.click("Keyboard"); },
      [&](LauncherModel*) { v.click("D-Pad", 1); },  // player 2's tile
      [&](LauncherModel* m) {
        v.command("view:settings;wait:4");
        launcher_model_set_view(m, 1);
      },
      [&](LauncherModel*) { v.click("##freq"); },
      [&](LauncherModel*) {
        v.click("##spuhq");
        v.command("caphk:0;wait:2;key:F;wait:6;shot:" + settings_shot.string());
      },
      [&](LauncherModel* m) {
        v.command("view:controller;wait:4;capbtn:6;wait:2;key:X;wait:4");
        launcher_model_set_view(m, 2);
      },
      [&](LauncherModel*) {
        v.click("+");  // the deadzone's
        v.command("wait:6;shot:" + controller_shot.string());
      },
      [&](LauncherModel*) { v.click("##play"); },
  };
  const int rc = vor_test::run_views(v, host.records);
  ASSERT_TRUE(v.failure.empty()) << v.failure;
  ASSERT_EQ(rc, RECOMP_LAUNCHER_PLAY) << "in process: PLAY did not start the game";
  const RecompLauncherCSettings want = host.records.block;
  ASSERT_EQ(want.source[0], 1);
  ASSERT_EQ(want.pad_mode[1], 2);
  ASSERT_NE(want.frequency, before.frequency);
  ASSERT_NE(want.spu_hq, before.spu_hq);
  ASSERT_EQ(want.deadzone[0], before.deadzone[0] + 5);

  // The player, driven by the same clicks; PLAY's choices are written when
  // the launcher closes, and the game then runs on until it is stopped.
  const fs::path settings_toml = dir / "settings.toml";
  const vor_test::PlayerRun run = vor_test::run_player(
      dir, {"--launcher"}, {"LNG_SCRIPT=" + v.script + ";wait:200", kBounds},
      [&] { return TarvelV4::load_user_settings(settings_toml).has_frequency; }, 180000);
  ASSERT_TRUE(run.done) << "exit " << run.code << "\n" << run.out;

  const TarvelV4::UserSettings s = TarvelV4::load_user_settings(settings_toml);
  EXPECT_EQ(s.frequency, want.frequency);
  EXPECT_EQ(s.spu_hq, want.spu_hq != 0);
  EXPECT_EQ(s.device[0], "keyboard");
  EXPECT_EQ(s.mode[1], 2) << "player 2 on D-Pad";
  EXPECT_EQ(s.deadzone[0], (int32_t)((int64_t)want.deadzone[0] * 32767 / 100));

  // The captures, through the session's readers.
  host_keymap_load((dir / "config.ini").c_str());
  HostKeyBinding b[4];
  ASSERT_EQ(host_keymap_bindings(HOTKEY_FULLSCREEN, b, 4), 1) << run.out;
  EXPECT_EQ(b[0].keycode, (int32_t)SDLK_F);
  testing::internal::CaptureStdout();
  psx_keybinds_init((dir.string() + "/").c_str());
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(psx_keybinds_get_button(1, kSessionCross), SDL_SCANCODE_X);
  psx_keybinds_reset();

  check_shot(settings_shot, "settings_player");
  check_shot(controller_shot, "controller_keyboard");
}

// ---- Mods ------------------------------------------------------------------------------------

// The package in two versions: an experimental feature in the group "Audio"
// with boolean, choice and integer options and a required owner file. Its
// ids are the built-in fast-loading plugin's, so the integer reaches the
// game as its load multiplier.
const char* const kLoading = "psx.enhancement.fast-loading";

std::string loading_manifest(const std::string& version) {
  return feature_manifest(
      kLoading, version,
      "[[feature]]\nid = \"fast-loading\"\nname = \"Fast Streaming\"\ngroup = \"Audio\"\n"
      "channel = \"experimental\"\ndescription = \"Streams music and voices from the disc faster.\"\n"
      "[[option]]\nfeature = \"fast-loading\"\nid = \"uncapped\"\nlabel = \"Uncapped\"\ntype = \"boolean\"\n"
      "default = false\n"
      "[[option]]\nfeature = \"fast-loading\"\nid = \"style\"\nlabel = \"Style\"\ntype = \"choice\"\n"
      "default = \"calm\"\nchoice = [{value = \"calm\", label = \"Calm\"}, {value = \"wild\", label = \"Wild\"}]\n"
      "[[option]]\nfeature = \"fast-loading\"\nid = \"multiplier\"\nlabel = \"Multiplier\"\ntype = \"integer\"\n"
      "min = 1\nmax = 100\nstep = 1\ndefault = 3\n"
      "[[resource]]\nfeature = \"fast-loading\"\nid = \"bank\"\nlabel = \"Sound bank\"\nrequired = true\n"
      "file_patterns = \"*.bin\"\nfile_description = \"Sound bank (.bin)\"\n"
      "[[plugin]]\nfeature = \"fast-loading\"\nid = \"psx.fast-loading\"\n");
}

// The second package: a developer and a stable feature in the empty group.
std::string visuals_manifest() {
  return feature_manifest("visuals", "1.0.0",
                          "[[feature]]\nid = \"probe\"\nname = \"Frame Probe\"\ngroup = \"\"\n"
                          "channel = \"developer\"\n"
                          "[[feature]]\nid = \"hud\"\nname = \"Clean HUD\"\ngroup = \"\"\n");
}

// The mods folder beside a player: the three .psxmod archives installed
// (the first package in two versions), its owner file already chosen.
void write_mods_folder(const fs::path& player) {
  using TarvelV4::test::bytes_of;
  using TarvelV4::test::make_zip;
  const fs::path mods = player / "mods";
  TarvelV4::ModPackageManager manager(mods);
  std::string error;
  const std::string manifests[] = {loading_manifest("1.0.0"), loading_manifest("1.1.0"), visuals_manifest()};
  for (const std::string& manifest : manifests) {
    const fs::path archive = player / "package.psxmod";
    TarvelV4::test::write_bytes(archive, make_zip({{"manifest.toml", bytes_of(manifest)}}));
    ASSERT_TRUE(manager.install_archive(archive, nullptr, nullptr, &error)) << error;
    fs::remove(archive);
  }
  const fs::path bank = mods / "owner/bank.bin";
  write_text(bank, std::string(64, 'b'));
  ASSERT_TRUE(manager.scan(&error)) << error;
  ASSERT_TRUE(manager.set_feature_resource_path(kLoading, "fast-loading", "bank", bank, &error)) << error;
  ASSERT_TRUE(manager.save_state(&error)) << error;
}

// The mod runtime on a player's mods folder, started as the player's
// start-up does (with the built-in plugins registered).
bool start_mods(const fs::path& player) {
  const vor_host::HostState& h = vor_host::host_state();
  TarvelV4::state() = TarvelV4::RuntimeMods();
  std::string error;
  const bool ok =
      vor_host::handover_mod_runtime_initialize((player / "mods").string(), h.game_id, h.entry_pc, h.program_path, error);
  EXPECT_TRUE(ok) << error;
  return ok;
}

// The header's Mods button opens the page; Features with "Frame Probe"
// selected (golden); "Fast Streaming" is ticked and its multiplier set to 13
// (typed over the old value with End and Backspace): its detail with the
// options and the owner file (golden); Installed packages with the version
// combo (golden); PLAY commits through the runtime's provider: the state file
// holds the choice and the game runs with the plan (13x loading).
TEST(HostLauncherPages, mods_chosen_on_the_mods_page_are_saved_and_played) {
  vor_test::PrivateXvfb xvfb("1280x1024x24");
  ASSERT_TRUE(xvfb.ok()) << xvfb.error();
  vor_test::TempPlayer player("_pages_p"), twin("_pages_t");  // names of one length: one layout
  const fs::path dir = player.dir;
  write_mods_folder(dir);
  write_mods_folder(twin.dir);
  const fs::path features_shot = dir / "features.png", detail_shot = dir / "detail.png",
                 installed_shot = dir / "installed.png";

  vor_test::HostLauncherRecord host;
  ASSERT_TRUE(host.build(twin.dir, twin.dir / "game.toml"));
  ASSERT_TRUE(start_mods(twin.dir));
  ASSERT_NE(host.records.config.mods, nullptr);
  vor_test::ScriptedViews v("size:1280x1000;wait:4");
  bool features_ok = false, detail_ok = false, installed_ok = false;
  v.steps = {
      [&](LauncherModel*) { v.click("Mods"); },
      [&](LauncherModel*) {
        const size_t general = v.d.last_text.find("General"), audio = v.d.last_text.find("Audio");
        features_ok = general != std::string::npos && audio != std::string::npos && general < audio &&
                      v.d.shows("EXP") && v.d.shows("DEV");
        v.click_item(v.find_prefix("Frame Probe\n"), "the Frame Probe row");
      },
      [&](LauncherModel*) {
        v.command("wait:6;shot:" + features_shot.string());
        v.click_item(v.find_prefix("Fast Streaming\n"), "the Fast Streaming row");
      },
      [&](LauncherModel*) {
        detail_ok = v.d.shows("Required owner files") && v.d.shows("Sound bank") && v.d.shows("Multiplier") &&
                    v.d.shows("From " + std::string(kLoading) + " 1.1.0");
        v.click("##enabled", 2);  // the third row: General's two, then Audio's
      },
      [&](LauncherModel*) {
        // The integer's text field, left of its "-" button.
        const vor_test::RecordedItem* minus = v.find("-");
        if (!minus) {
          v.click_item(nullptr, "the integer's - button");
          return;
        }
        v.click_at(minus->x0 - 40, minus->cy());
      },
      [&](LauncherModel*) {
        v.key(ImGuiKey_End, "End");
        v.key(ImGuiKey_Backspace, "Backspace");
        v.type("13");
      },
      [&](LauncherModel*) { v.click_at(1270, 890); },  // away: the field commits
      [&](LauncherModel*) {
        v.command("wait:6;shot:" + detail_shot.string());
        v.click("Installed packages");
      },
      [&](LauncherModel*) { v.click("Installed packages"); },
      [&](LauncherModel*) { v.click_item(v.find_prefix(std::string(kLoading) + "\n"), "the package row"); },
      [&](LauncherModel*) {
        installed_ok = v.d.shows("1.1.0");
        v.command("wait:6;shot:" + installed_shot.string());
        v.click("##play");
      },
  };
  const int rc = vor_test::run_views(v, host.records);
  ASSERT_TRUE(v.failure.empty()) << v.failure << "\n" << v.d.last_text;
  EXPECT_TRUE(features_ok);
  EXPECT_TRUE(detail_ok);
  EXPECT_TRUE(installed_ok);
  ASSERT_EQ(rc, RECOMP_LAUNCHER_PLAY) << "in process: PLAY did not start the game: " << v.d.final_model.mods_status
                                      << "\n" << v.d.last_text;
  {
    const RecompLauncherCModProvider& p = *host.records.config.mods;
    RecompLauncherCModOption level{};
    ASSERT_EQ(p.feature_option_get(p.user, kLoading, "fast-loading", 2, &level), 1);
    ASSERT_STREQ(level.value, "13") << "in process";
  }

  // The player, with the same clicks: it runs the demo to its end.
  const vor_test::PlayerRun run =
      vor_test::run_player(dir, {"--launcher"}, {"LNG_SCRIPT=" + v.script, kBounds}, nullptr, 240000);
  ASSERT_TRUE(run.ended) << run.out;
  EXPECT_EQ(run.code, 0) << run.out;
  EXPECT_NE(run.out.find("tarvel: mod selected 13x load acceleration"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("cannot launch with selected mods"), std::string::npos) << run.out;

  // The state file, read back by a fresh start on the player's folder.
  ASSERT_TRUE(start_mods(dir));
  EXPECT_TRUE(TarvelV4::state().manager.feature_enabled(kLoading, "fast-loading"));
  EXPECT_FALSE(TarvelV4::state().manager.feature_enabled("visuals", "hud"));
  const RecompLauncherCModProvider& p = *TarvelV4::mod_runtime_launcher_provider();
  RecompLauncherCModOption again{};
  ASSERT_EQ(p.feature_option_get(p.user, kLoading, "fast-loading", 2, &again), 1);
  EXPECT_STREQ(again.value, "13");
  TarvelV4::state() = TarvelV4::RuntimeMods();
  TarvelV4::mod_registry_reset();

  check_shot(features_shot, "mods_features");
  check_shot(detail_shot, "mods_detail");
  check_shot(installed_shot, "mods_installed");
}

}  // namespace
