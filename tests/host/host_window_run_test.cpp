// The player with a display (a private Xvfb): the built-in default opens its
// window with the OpenGL presenter, or with SDL's software renderer when
// asked for the software renderer, plays to its end and exits with code 0.
// The player runs from a copy whose settings.toml connects no controller, so
// the demo ends after its attract run instead of returning to its title.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tests/cdrom/disc_fixtures.h"
#include "tests/support/xvfb.h"

namespace {

TEST(HostWindowRun, the_default_opens_a_window_plays_and_exits_0) {
  vor_test::PrivateXvfb xvfb;
  ASSERT_TRUE(xvfb.ok()) << xvfb.error();
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> lines;
    std::string absent;
  } cases[] = {
      {{}, {"tarvel: OpenGL context created (", "tarvel: present cadence: wall-clock pacer (16.6834 ms/frame)",
            "tarvel runtime: execution completed, PC=0x00000000"}, "tarvel: headless frontend enabled"},
      {{"--renderer", "software"}, {"tarvel: renderer backend requested: software",
                                    "tarvel: present cadence: wall-clock pacer",
                                    "tarvel runtime: execution completed, PC=0x00000000"}, "OpenGL context created"},
  };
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
  for (const Case& c : cases) {
    std::vector<const char*> argv = {player.c_str()};
    for (const std::string& a : c.args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    static char out[1 << 16];
    int code = -1;
    ASSERT_EQ(plat_run_capture(argv.data(), cwd.c_str(), 120000, &code, out, sizeof out), 1) << out;
    EXPECT_EQ(code, 0) << out;
    const std::string text = out;
    for (const std::string& line : c.lines) EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    EXPECT_EQ(text.find(c.absent), std::string::npos) << text;
  }
}

}  // namespace
