// The built player with the four built-in plugins: a copy of it with a mods
// folder beside it whose packages name "psx.fast-loading", "psx.cd-speed",
// "psx.pgxp" and "psx.bezel" resolves (each plugin is registered in the
// executable) and applies them headless; in its OpenGL window under a
// private Xvfb the bezel artwork the user selected is loaded.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "host/host_video_internal.h"
#include "platform/platform.h"
#include "psx-runtime/mods/mod_manager.h"
#include "tests/mods/mod_runtime_fixture.h"
#include "tests/support/xvfb.h"

namespace {

namespace fs = std::filesystem;
using namespace TarvelV4::test;

// A copy of the built player folder, with no controller connected.
struct PlayerCopy {
  TempFolder dir;
  fs::path mods = dir.path() / "mods";
  PlayerCopy() {
    // What the player finds relative to itself: its libraries, the BIOS, and
    // the demo's game.toml with the EXE and disc it names.
    const fs::path built = fs::path(VOR_BINARY_DIR) / "host";
    fs::create_directories(dir.path() / "bios");
    fs::copy_file(built / "Varoth_Orvane_Recompiled", dir.path() / "Varoth_Orvane_Recompiled");
    fs::copy(built / "lib", dir.path() / "lib", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    fs::copy_file(built / "bios/openbios.bin", dir.path() / "bios/openbios.bin");
    for (const char* item : {"game.toml", "DEMO.EXE", "disc"})
      fs::copy(built / item, dir.path() / item, fs::copy_options::recursive);
    write_text(dir.path() / "settings.toml", "[controller]\np1_device = \"none\"\np2_device = \"none\"\n");
    write_text(dir.path() / ".git", "x");
  }
  void install(const std::string& id, const std::string& manifest) {
    write_text(mods / "installed" / id / "1.0.0/manifest.toml", manifest);
  }
  // Exit code 0 and the output, or a failure with the output.
  std::string run(const std::vector<std::string>& args) {
    const std::string player = (dir.path() / "Varoth_Orvane_Recompiled").string();
    const std::string cwd = dir.path().string();
    std::vector<const char*> argv = {player.c_str()};
    for (const std::string& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    static char out[1 << 17];
    int code = -1;
    EXPECT_EQ(plat_run_capture(argv.data(), cwd.c_str(), 240000, &code, out, sizeof out), 1) << out;
    EXPECT_EQ(code, 0) << out;
    return out;
  }
};

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

const std::string kBezelPackage = "psx.enhancement.bezel";
const std::string kBezelManifest =
    plugin_manifest(kBezelPackage, "bezel", "psx.bezel", file_resource("bezel", "artwork"));

TEST(HostModPlayer, TheFourBuiltinPluginsAreRegisteredInThePlayer) {
  PlayerCopy p;
  p.install("psx.enhancement.fast-loading",
            plugin_manifest("psx.enhancement.fast-loading", "fast-loading", "psx.fast-loading",
                            fixed_option("fast-loading", "multiplier", "8")));
  p.install("psx.enhancement.cd-speed", plugin_manifest("psx.enhancement.cd-speed", "cd-speed", "psx.cd-speed",
                                                        fixed_option("cd-speed", "instant", "true")));
  p.install("psx.enhancement.pgxp", plugin_manifest("psx.enhancement.pgxp", "pgxp", "psx.pgxp"));
  p.install(kBezelPackage, kBezelManifest);
  const std::string out = p.run({"--headless"});
  EXPECT_FALSE(has(out, "trusted plugin is unavailable")) << out;
  for (const char* line : {"tarvel: mod selected 8x load acceleration (0 release frames)\n",
                           "tarvel: disc speed divisor=0 (applied post-BIOS, instant budget 32/frame)\n",
                           "tarvel: bezel artwork enabled with no image selected\n",
                           "tarvel runtime: execution completed, PC=0x00000000"})
    EXPECT_TRUE(has(out, line)) << line << "\n" << out;
}

TEST(HostModPlayer, BezelArtworkShowsInTheOpenGLWindow) {
  vor_test::PrivateXvfb xvfb;
  ASSERT_TRUE(xvfb.ok()) << xvfb.error();
  PlayerCopy p;
  p.install(kBezelPackage, kBezelManifest);
  // A 2 x 3 PNG inside the mods folder, where bezel artwork may come from.
  const fs::path art = p.mods / "art" / "frame.png";
  fs::create_directories(art.parent_path());
  const uint8_t rgb[2 * 3 * 3] = {255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255, 9, 9, 9, 90, 90, 90};
  ASSERT_EQ(vor_host::png_write_file(art.c_str(), rgb, 2, 3), 1);
  {
    TarvelV4::ModPackageManager manager(p.mods);
    std::string error;
    ASSERT_TRUE(manager.scan(&error)) << error;
    ASSERT_TRUE(manager.set_feature_resource_path(kBezelPackage, "bezel", "artwork", art, &error)) << error;
    ASSERT_TRUE(manager.save_state(&error)) << error;
  }
  const std::string out = p.run({"--no-launcher"});
  EXPECT_TRUE(has(out, "tarvel: OpenGL context created (")) << out;
  EXPECT_TRUE(has(out, "tarvel: mod selected bezel artwork " + art.string() + "\n")) << out;
  EXPECT_TRUE(has(out, "tarvel: bezel artwork 2x3 from ")) << out;
}

}  // namespace
