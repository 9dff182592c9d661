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
#include <random>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/platform.h"
#include "psx-runtime/config/game_config.h"

namespace {

namespace fs = std::filesystem;

struct Temp {
  fs::path path = fs::temp_directory_path() / ("overlay player " + std::to_string(std::random_device{}()));
  Temp() { fs::create_directories(path); }
  ~Temp() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::string read(const fs::path& p) {
  std::string s;
  plat_file_read_string(p.string(), 64u << 20, s);
  return s;
}

struct PlayerRun {
  int code = -1;
  std::string out;
};

PlayerRun run_player(const fs::path& E, const std::vector<std::string>& extra) {
  std::vector<std::string> words = {(E / "Varoth_Orvane_Recompiled").string(), "--headless"};
  words.insert(words.end(), extra.begin(), extra.end());
  std::vector<const char*> argv;
  for (const std::string& w : words) argv.push_back(w.c_str());
  argv.push_back(nullptr);
  const fs::path log = E / "run.log", errors = E / "run.err";
  PlatSpawnOptions opt{};
  opt.cwd = E.c_str();
  opt.stdout_path = log.c_str();
  opt.stderr_path = errors.c_str();
  opt.stdin_null = 1;
  opt.set_umask = 1;
  opt.umask = 002;
  char err[512] = "";
  PlayerRun r;
  PlatProcess* p = plat_spawn(argv.data(), &opt, err, sizeof err);
  if (!p) {
    r.out = err;
    return r;
  }
  if (plat_process_wait(p, 240000, &r.code) != 1) r.code = -2;
  plat_process_close(p);
  r.out = read(log) + read(errors);
  return r;
}

class OverlayPlayer : public ::testing::TestWithParam<bool> {};

TEST_P(OverlayPlayer, TheWorkerConfiguresCaptureAndCompilerAndTheDemoRunsToItsEnd) {
  const bool interpreted = GetParam();
  if (interpreted && std::string(VOR_DEMO_CHD).empty()) FAIL() << "no .chd of the demo (chdman missing at build time)";
  Temp tmp;
  const fs::path E = tmp.path / "player";
  fs::copy(VOR_PLAYER_FOLDER, E, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  const uint32_t hash = TarvelV4::overlay_codegen_config_hash(TarvelV4::load_game_config((E / "game.toml").string()));
  char tag[64];
  std::snprintf(tag, sizeof tag, "cg10_ea3d3259_gc%08x_f0", hash);
  const fs::path shards = E / "cache" / "VORD-00001" / "tcc" / "linux-x64" / tag;
  std::string toml = read(E / "game.toml");
  toml += "\n[runtime]\noverlay_cache = true\noverlay_backend = \"tcc\"\noverlay_autocompile_cmd_tcc = \"python3 \\\"" +
          std::string(VOR_SOURCE_DIR) + "/tools/compile_overlays.py\\\" --shard-dir \\\"" + shards.string() +
          "\\\" --runtime-include \\\"" + std::string(VOR_SOURCE_DIR) + "\\\"\"\n";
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
  fs::copy(VOR_PLAYER_FOLDER, E, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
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
