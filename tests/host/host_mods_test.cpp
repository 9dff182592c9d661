// The player with a mod package that ships a derived disc, headless in this
// process: the mods folder is the one beside this test's executable (a
// folder of its own). The package comes from a ZIP archive the test makes;
// its VCDIFF delta changes the subtitle in the demo's DATA.BIN. The first
// start builds the derived disc and mounts the cache's copy (the game reads
// its data file and starts its CD-DA track from it); the next start reuses
// the cache even with a decoder that would fail; a truncated cache image is
// rebuilt; a changed patch ends the start with exit code 1 and its message.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "demo.h"
#include "host/host_internal.h"
#include "platform/platform.h"
#include "psx-runtime/mods/mod_manager.h"
#include "tests/host/host_player_in_process.h"
#include "tests/mods/mod_runtime_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace TarvelV4::test;

struct PlayerRun {
  int rc = -1;
  std::string out, err;
  uint32_t data_file = 0, cdda = 0;
};

PlayerRun start_player(const fs::path& dir) {
  const vor_test::InProcessRun run = vor_test::run_player_in_process(dir);
  PlayerRun r;
  r.rc = run.rc;
  r.out = run.out;
  r.err = run.err;
  if (r.rc == 0) {
    const CPUState& cpu = vor_host::session_cpu();
    r.data_file = cpu.read_word(DEMO_STATUS_ADDR + 4u * DS_DATA_FILE);
    r.cdda = cpu.read_word(DEMO_STATUS_ADDR + 4u * DS_CDDA);
  }
  return r;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(HostMods, DerivedDiscIsBuiltMountedReusedRebuiltAndItsChangedPatchRefused) {
  char exe_dir[4096];
  ASSERT_EQ(plat_executable_dir(exe_dir, sizeof exe_dir), 0);
  const fs::path mods = fs::path(exe_dir) / "mods";
  fs::remove_all(mods);
  TempFolder dir;
  fs::create_directories(dir.path() / "bios");
  fs::copy_file(VOR_HOST_BUNDLED_BIOS, dir.path() / "bios/openbios.bin");

  // The demo's disc as game.toml names it, and the package for it.
  const fs::path cue = fs::path(VOR_HOST_GAME_TOML).parent_path() / "disc" / "demo.cue";
  const SubtitleMod mod = make_subtitle_mod(cue.parent_path() / "demo.bin", dir.path());
  ASSERT_EQ(mod.error, "");
  const Bytes& patched = mod.patched;
  {
    TarvelV4::ModPackageManager manager(mods);
    std::string error;
    ASSERT_TRUE(manager.scan(&error)) << error;
    ASSERT_TRUE(manager.install_archive(mod.zip, nullptr, nullptr, &error)) << error;
    ASSERT_TRUE(manager.set_enabled("subtitle", true, &error)) << error;
    ASSERT_TRUE(manager.save_state(&error)) << error;
  }

  PlayerRun first = start_player(dir.path());
  ASSERT_EQ(first.rc, 0) << first.out << first.err;
  EXPECT_TRUE(has(first.out, "tarvel: building derived disc for subtitle...\n")) << first.out;
  fs::path image;
  for (const auto& entry : fs::directory_iterator(mods / "cache"))
    if (entry.path().extension() == ".bin") image = entry.path();
  ASSERT_FALSE(image.empty());
  fs::path sheet = image;
  sheet.replace_extension(".cue");
  EXPECT_TRUE(has(first.out, "tarvel: cached derived disc " + image.string() + "\n")) << first.out;
  const std::string mounted = "tarvel: stock disc remains " + cue.string() + "; mounting private mod cache " +
                              sheet.string() + "\n";
  EXPECT_TRUE(has(first.out, mounted)) << first.out;
  EXPECT_EQ(first.data_file, 1u);
  EXPECT_EQ(first.cdda, 1u) << "the cache's cue sheet keeps the CD-DA track";
  EXPECT_EQ(disc_fixtures::read_file(image), patched);

  // Next start with a decoder that would fail: the cache is reused.
  const fs::path failing = write_script(dir.path() / "fail.sh", "exit 1\n");
  ::setenv("TARVEL_XDELTA3", failing.c_str(), 1);
  PlayerRun second = start_player(dir.path());
  ::unsetenv("TARVEL_XDELTA3");
  EXPECT_EQ(second.rc, 0) << second.out << second.err;
  EXPECT_FALSE(has(second.out, "building derived disc")) << second.out;
  EXPECT_TRUE(has(second.out, mounted)) << second.out;
  EXPECT_EQ(second.cdda, 1u);

  // A truncated cache image is rebuilt.
  fs::resize_file(image, patched.size() - 2352);
  PlayerRun third = start_player(dir.path());
  EXPECT_EQ(third.rc, 0) << third.out << third.err;
  EXPECT_TRUE(has(third.out, "tarvel: building derived disc for subtitle...\n")) << third.out;
  EXPECT_EQ(disc_fixtures::read_file(image), patched);

  // A changed patch ends the start.
  const fs::path installed_patch = mods / "installed" / "subtitle" / "1.0.0" / "subtitle.vcdiff";
  Bytes changed = disc_fixtures::read_file(installed_patch);
  changed.back() ^= 0x01;
  write_bytes(installed_patch, changed);
  PlayerRun fourth = start_player(dir.path());
  EXPECT_EQ(fourth.rc, 1);
  EXPECT_TRUE(has(fourth.err, "tarvel: cannot launch with selected mods: subtitle: derived-disc patch checksum failed\n"))
      << fourth.err;
  fs::remove_all(mods);
}

}  // namespace
