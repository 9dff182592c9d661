// The player with a display (a private Xvfb): the built-in default opens its
// window with the OpenGL presenter, or with SDL's software renderer when
// asked for the software renderer, plays to its end and exits with code 0.
// The player runs from a copy whose settings.toml connects no controller, so
// the demo ends after its attract run instead of returning to its title.
// With frame blending switched on from the environment the OpenGL presenter
// reports its cadence: more presents than guest frames a second.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tests/cdrom/disc_fixtures.h"
#include "tests/support/xvfb.h"

namespace {

struct WindowCase {
  const char* name;
  std::vector<std::string> args;
  std::vector<std::string> lines;
  std::string absent;
  bool blended = false;
};

const WindowCase kWindowCases[] = {
    {"opengl", {}, {"tarvel: OpenGL context created (", "tarvel: present cadence: wall-clock pacer (16.6834 ms/frame)",
                    "tarvel runtime: execution completed, PC=0x00000000"}, "tarvel: headless frontend enabled"},
    {"software", {"--renderer", "software"}, {"tarvel: renderer backend requested: software",
                                              "tarvel: present cadence: wall-clock pacer",
                                              "tarvel runtime: execution completed, PC=0x00000000"},
     "OpenGL context created"},
    {"blended", {}, {"tarvel: GL temporal frame blending enabled: 120.0 presents/s from 59.9",
                     "tarvel: GL temporal-blend cadence: ", "tarvel runtime: execution completed, PC=0x00000000"},
     "tarvel: present cadence: driver vsync", true},
};

class HostWindowRun : public ::testing::TestWithParam<WindowCase> {};

// Each case runs the player once in its own private Xvfb, so the cases run
// apart and each has its own time budget.
TEST_P(HostWindowRun, the_default_opens_a_window_plays_and_exits_0) {
  const WindowCase& c = GetParam();
  vor_test::PrivateXvfb xvfb;
  ASSERT_TRUE(xvfb.ok()) << xvfb.error();
  namespace fs = std::filesystem;
  disc_fixtures::TempDir dir;
  const fs::path built = fs::path(VOR_BINARY_DIR) / "host";
  fs::create_directories(dir / "bios");
  // The player with what it finds relative to itself: its libraries, the
  // BIOS, and the demo's game.toml with the EXE and disc it names.
  fs::copy_file(built / "Varoth_Orvane_Recompiled", dir / "Varoth_Orvane_Recompiled");
  fs::copy(built / "lib", dir / "lib", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  fs::copy_file(built / "bios/openbios.bin", dir / "bios/openbios.bin");
  for (const char* item : {"game.toml", "DEMO.EXE", "disc"})
    fs::copy(built / item, dir / item, fs::copy_options::recursive);
  disc_fixtures::write_file(dir / "settings.toml", "[controller]\np1_device = \"none\"\np2_device = \"none\"\n");
  disc_fixtures::write_file(dir / ".git", "x");
  const std::string player = (dir / "Varoth_Orvane_Recompiled").string();
  const std::string cwd = dir.path.string();
  // The launcher would open before the game: these runs go straight in.
  std::vector<const char*> argv = {player.c_str(), "--no-launcher"};
  for (const std::string& a : c.args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  static char out[1 << 16];
  int code = -1;
  if (c.blended) {
    setenv("PSX_FRAME_INTERPOLATION", "1", 1);
    setenv("PSX_FRAME_INTERPOLATION_FPS", "120", 1);
    setenv("PSX_GL_INTERP_DIAG", "1", 1);
  }
  // The paced run takes about 11 s; the bound only stops a hang (a loaded
  // machine with software OpenGL can be several times slower).
  const int ran = plat_run_capture(argv.data(), cwd.c_str(), 240000, &code, out, sizeof out);
  unsetenv("PSX_FRAME_INTERPOLATION");
  unsetenv("PSX_FRAME_INTERPOLATION_FPS");
  unsetenv("PSX_GL_INTERP_DIAG");
  ASSERT_EQ(ran, 1) << out;
  EXPECT_EQ(code, 0) << out;
  const std::string text = out;
  for (const std::string& line : c.lines) EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  EXPECT_EQ(text.find(c.absent), std::string::npos) << text;
  if (!c.blended) return;
  const size_t at = text.find("tarvel: GL temporal-blend cadence: ");
  double captures = 0, presents = 0;
  ASSERT_NE(at, std::string::npos);
  ASSERT_EQ(std::sscanf(text.c_str() + at, "tarvel: GL temporal-blend cadence: %lf captures/s, %lf presents/s",
                        &captures, &presents), 2);
  // The guest keeps its own rate (at most 59.94 frames a second, fewer on
  // a loaded machine); the presents come more often.
  EXPECT_GT(captures, 0.0) << text;
  EXPECT_LT(captures, 61.0) << text;
  EXPECT_GT(presents, captures) << text;
}

INSTANTIATE_TEST_SUITE_P(Player, HostWindowRun, ::testing::ValuesIn(kWindowCases),
                         [](const ::testing::TestParamInfo<WindowCase>& info) { return std::string(info.param.name); });

}  // namespace
