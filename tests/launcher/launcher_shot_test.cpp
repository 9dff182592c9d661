// The player's own launcher under a private Xvfb: a copy of the player
// folder runs with --launcher at 1280 x 720, shoots the Dashboard and quits
// with exit code 0. The shot matches the golden in tests/launcher/goldens
// (each channel within 2 on all but 0.1 % of the pixels; a failure writes
// the actual and difference images; VOR_UPDATE_GOLDENS=1 rewrites it), and
// passes a check no golden can hide: inside the rectangles of two items only
// the Dashboard has ("Skip launcher on boot" and "Settings", laid out by the
// real views in this process at the same size) the shot differs from the
// backdrop.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "launcher/launcher_views_internal.h"
#include "platform/file.h"
#include "platform/platform.h"
#include "tests/launcher/support/golden_png.h"
#include "tests/launcher/support/launcher_view_fakes.h"
#include "tests/launcher/support/player_copy.h"
#include "tests/launcher/support/view_driver.h"
#include "tests/support/netns.h"
#include "tests/support/xvfb.h"

namespace fs = std::filesystem;

namespace {

using vor_test::load_png;
using Image = vor_test::RgbImage;

using vor_test::TempPlayer;

// The row's backdrop colour, from the window's left edge where nothing draws.
bool differs_from_backdrop(const Image& shot, const vor_test::RecordedItem& item, int* differing) {
  int n = 0;
  for (int y = (int)item.y0; y < (int)item.y1 && y < shot.h; y++) {
    const uint8_t* bg = shot.at(1, y);
    for (int x = (int)item.x0; x < (int)item.x1 && x < shot.w; x++) {
      const uint8_t* p = shot.at(x, y);
      if (std::abs(p[0] - bg[0]) + std::abs(p[1] - bg[1]) + std::abs(p[2] - bg[2]) > 48) n++;
    }
  }
  *differing = n;
  return n >= 20;
}

TEST(LauncherShot, the_players_launcher_shows_the_dashboard_at_1280x720) {
  vor_test::PrivateXvfb xvfb;
  ASSERT_TRUE(xvfb.ok()) << xvfb.error();
  TempPlayer player;
  const fs::path shot = player.dir / "dashboard.png";
  const std::string script = "size:1280x720;wait:4;shot:" + shot.string() + ";quit";
  setenv("LNG_SCRIPT", script.c_str(), 1);
  setenv("LNG_FORCE_USABLE_BOUNDS", "1280x800", 1);
  const std::string exe = (player.dir / "Varoth_Orvane_Recompiled").string();
  const char* argv[] = {exe.c_str(), "--launcher", nullptr};
  static char out[1 << 16];
  int code = -1;
  const int ran = plat_run_capture(argv, player.dir.c_str(), 120000, &code, out, sizeof out);
  unsetenv("LNG_SCRIPT");
  ASSERT_EQ(ran, 1) << out;
  EXPECT_EQ(code, 0) << out;
  EXPECT_NE(std::string(out).find("tarvel: launcher closed; exiting."), std::string::npos) << out;
  Image actual;
  ASSERT_TRUE(load_png(shot.string(), actual)) << out;
  ASSERT_EQ(actual.w, 1280);
  ASSERT_EQ(actual.h, 720);

  // The golden-free check, with the rectangles of the real views here.
  SDL_setenv_unsafe("LNG_SCRIPT", "size:1280x720;wait:3", 1);
  SDL_setenv_unsafe("LNG_FORCE_USABLE_BOUNDS", "1280x800", 1);
  vor_launcher::frame_reset();
  vor_test::ViewDriver d;
  std::vector<vor_test::RecordedItem> items;
  // The player's host offers mods: its header has Mods beside Settings.
  vor_test::FakeModProvider mods;
  d.setup = [&](LauncherModel* m) {
    m->profile = &launcher_profile_psx;
    m->mods = &mods.table;
  };
  // The script's size command applies after the first frame and the script
  // ends the run a few frames later: the last frame's items count.
  int w = 0, h = 0;
  d.step = [&](int frame, LauncherModel*) {
    if (frame >= 2 && !d.last_items.empty()) {
      items = d.last_items;
      w = (int)ImGui::GetIO().DisplaySize.x, h = (int)ImGui::GetIO().DisplaySize.y;
    }
    return true;
  };
  const int rc = d.run();
  SDL_unsetenv_unsafe("LNG_SCRIPT");
  EXPECT_EQ(rc, RECOMP_LAUNCHER_EXIT);
  SDL_unsetenv_unsafe("LNG_FORCE_USABLE_BOUNDS");
  unsetenv("LNG_FORCE_USABLE_BOUNDS");
  ASSERT_EQ(w, 1280);
  ASSERT_EQ(h, 720);
  for (const char* label : {"Skip launcher on boot", "Settings"}) {
    const vor_test::RecordedItem* item = nullptr;
    for (const vor_test::RecordedItem& i : items)
      if (i.label == label) item = &i;
    std::string seen;
    for (const vor_test::RecordedItem& i : items) seen += "[" + i.label + "]";
    ASSERT_NE(item, nullptr) << label << " among " << seen;
    int differing = 0;
    EXPECT_TRUE(differs_from_backdrop(actual, *item, &differing))
        << label << " at " << item->x0 << "," << item->y0 << ": " << differing << " pixels differ";
  }

  // The golden.
  const std::string failed = vor_test::check_golden(actual, "dashboard", 2, (size_t)actual.w * actual.h / 1000);
  EXPECT_TRUE(failed.empty()) << failed;
}


// The player's own launcher on its Netplay page, over the player's own
// netplay adapter, in a network namespace of its own (nothing it sends or
// broadcasts leaves it; the X server is reached through its socket file).
// The lobby URL comes from "saves/netplay/network settings" and points at a
// closed port: the page says it could not reach the server, lists no lobby
// and opens Player Name for the empty name (golden).
TEST(LauncherShot, the_players_netplay_page_runs_over_its_adapter) {
  vor_test::PrivateXvfb xvfb;
  ASSERT_TRUE(xvfb.ok()) << xvfb.error();
  vor_netns::Namespaces ns(1);
  ASSERT_TRUE(ns.usable()) << ns.why();
  TempPlayer player;
  fs::create_directories(player.dir / "saves/netplay");
  const std::string settings = "lobby_url=ws://127.0.0.1:9/ws\n";
  std::ofstream(player.dir / "saves/netplay/network settings") << settings;
  const fs::path shot = player.dir / "netplay.png", out = player.dir / "run.out";
  const std::string run = "cd \"$0\" && exec ./Varoth_Orvane_Recompiled --launcher";
  std::string err;
  PlatProcess* p = ns.spawn(0, "/bin/sh", {"-c", run, player.dir.string()},
                            {"DISPLAY=" + xvfb.display(), "LNG_FORCE_USABLE_BOUNDS=1280x800",
                             "LNG_SCRIPT=view:netplay;wait:40;shot:" + shot.string() + ";quit"},
                            out.string(), &err);
  ASSERT_NE(p, nullptr) << err;
  int code = -1;
  const bool ended = plat_process_wait(p, 120000, &code) == 1;
  if (!ended) plat_process_kill(p);
  plat_process_close(p);
  std::string text;
  plat_file_read_string(out.string(), 1 << 20, text);
  ASSERT_TRUE(ended) << text;
  EXPECT_EQ(code, 0) << text;
  EXPECT_NE(text.find("tarvel: launcher closed; exiting."), std::string::npos) << text;
  std::string kept;
  plat_file_read_string((player.dir / "saves/netplay/network settings").string(), 1 << 16, kept);
  EXPECT_EQ(kept, settings) << "read, not rewritten";
  Image actual;
  ASSERT_TRUE(load_png(shot.string(), actual)) << text;
  const std::string failed = vor_test::check_golden(actual, "netplay_player", 2, (size_t)actual.w * actual.h / 1000);
  EXPECT_TRUE(failed.empty()) << failed;
}

}  // namespace
