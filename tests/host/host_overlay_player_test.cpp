// Native overlays in the player, end to end on the demo: a copy of the
// player folder whose game.toml turns the overlay cache on and names the
// stand-in compile command for the tcc tier runs headless under umask 002,
// compiled (the .cue) and interpreted (the .chd). The start-up worker's
// lines name the capture store and the compile driver; the demo ends as it
// does without overlays; the final capture is written beside the player;
// whatever the command compiled sits in the tier's shard folder, private to
// the user.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/file.h"
#include "psx-runtime/config/game_config.h"
#include "tests/host/host_overlay_player_support.h"
#include "tests/launcher/support/player_copy.h"

namespace {

namespace fs = std::filesystem;

using overlay_player::PlayerRun;
using overlay_player::read;
using overlay_player::run_player;
using overlay_player::Temp;

class OverlayPlayer : public ::testing::TestWithParam<bool> {};

TEST_P(OverlayPlayer, TheWorkerConfiguresCaptureAndCompilerAndTheDemoRunsToItsEnd) {
  const bool interpreted = GetParam();
  if (interpreted && std::string(VOR_DEMO_CHD).empty()) FAIL() << "no .chd of the demo (chdman missing at build time)";
  Temp tmp;
  const fs::path E = tmp.path / "player";
  vor_test::copy_player_folder(E);
  const fs::path shards = overlay_player::tcc_shard_folder(E, "VORD-00001", E / "game.toml");
  const std::string toml = read(E / "game.toml") + overlay_player::stand_in_runtime_table(shards);
  ASSERT_TRUE(plat_file_write_string((E / "game.toml").string(), toml));
  std::vector<std::string> extra;
  if (interpreted) extra = {"--disc", VOR_DEMO_CHD};
  const PlayerRun r = run_player(E, extra);
  ASSERT_EQ(r.code, 0) << r.out;
  const std::string captures = (E / "overlay_captures.json").string();
  for (const std::string& line : std::vector<std::string>{
           "tarvel: additive overlay capture store = " + captures + " (+ .d history)\n",
        "tarvel: overlay autocompile interpreter: ",
        "tarvel: overlay autocompile enabled (tcc); cache=" + (E / "cache").string() + "; captures=" + captures + "\n",
        std::string("tarvel runtime: execution completed")})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n---\n" << r.out;
  // The demo loads its data from the disc once it runs: the capture is armed
  // and the shutdown writes it, in its schema, with its history copy.
  const std::string text = read(captures);
  ASSERT_FALSE(text.empty()) << r.out;
  EXPECT_EQ(text.rfind("[\n", 0), 0u);
  EXPECT_EQ(text.substr(text.size() - 3), "\n]\n");
  EXPECT_TRUE(fs::is_directory(captures + ".d"));
  // Every shard the command made is private to its user under umask 002,
  // with its manifest beside it.
  if (fs::exists(shards)) {
    for (const auto& e : fs::directory_iterator(shards)) {
      if (e.path().extension() != ".so") continue;
      struct stat st{};
      ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 022, 0u) << e.path();
      EXPECT_TRUE(fs::exists(fs::path(e.path()).replace_extension(".ranges"))) << e.path();
    }
  }
}

// A player folder so deep that even the default capture file is too long:
// the worker's stored error ends the player before the first session.
TEST(OverlayPlayerStart, ACaptureStoreBeyondTheLimitEndsThePlayerWithExitCode1) {
  Temp tmp;
  fs::path E = tmp.path;
  for (int i = 0; i < 8; i++) E /= std::string(100, 'd');
  fs::create_directories(E.parent_path());
  vor_test::copy_player_folder(E);
  ASSERT_TRUE(plat_file_write_string((E / "game.toml").string(),
                                     read(E / "game.toml") + "\n[runtime]\noverlay_cache = true\n"));
  const PlayerRun r = run_player(E, {});
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_NE(r.out.find("tarvel: overlay cache init failed: overlay capture path exceeds runtime limit\n"),
            std::string::npos)
      << r.out;
}

INSTANTIATE_TEST_SUITE_P(Demo, OverlayPlayer, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "interpreted" : "compiled"; });

}  // namespace
