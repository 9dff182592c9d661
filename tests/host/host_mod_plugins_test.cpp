// The mod runtime on this program's services, in this process: the plugin C
// interface reaches the core's memory map, code tracking and mod memory
// window; and the player, headless, with packages naming the built-in
// plugins (the mods folder is the one beside this test's executable, in a
// folder of its own). "psx.cd-speed" in instant mode brings the demo's
// DATA.BIN in fewer vertical blanks than the stock drive (counted by a
// vertical-blank plugin of the test), "psx.fast-loading" selects its
// acceleration, and a budget the host refuses leaves the disc speed unset.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "demo.h"
#include "host/host_handover.h"
#include "host/host_internal.h"
#include "host/host_setters.h"
#include "platform/platform.h"
#include "psx-runtime/core/interp.h"
#include "psx-runtime/core/memory_internal.h"
#include "psx-runtime/mods/mod_manager.h"
#include "psx-runtime/mods/mod_plugin.h"
#include "psx-runtime/mods/mod_registry.h"
#include "tests/host/host_player_in_process.h"
#include "tests/mods/mod_runtime_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace TarvelV4::test;

bool page_marked(uint32_t physical) {
  const uint32_t page = physical >> 12;
  return (dirty_ram_get_bitmap_word(page >> 5) >> (page & 31)) & 1u;
}

TEST(HostModPlugins, TheInterfaceReachesTheCoresMemoryAndWindows) {
  TempFolder dir;
  std::string error;
  ASSERT_TRUE(vor_host::handover_mod_runtime_initialize((dir.path() / "mods").string(), "VORD-00001", 0x80010000u,
                                                        "", error))
      << error;
  memory_reset();
  ASSERT_FALSE(page_marked(0x00012340u));
  psx_mod_write_word(0x80012340u, 0x11223344u);
  EXPECT_EQ(psx_mod_read_word(0xA0012340u), 0x11223344u);
  EXPECT_EQ(psx_mod_read_half(0x80012342u), 0x1122u);
  EXPECT_EQ(psx_mod_read_byte(0x00012341u), 0x33u);
  EXPECT_FALSE(page_marked(0x00012340u)) << "a data write is no code";
  psx_mod_write_code_word(0x80012340u, 0x24020001u);
  EXPECT_EQ(psx_mod_read_word(0x80012340u), 0x24020001u);
  EXPECT_TRUE(page_marked(0x00012340u));
  EXPECT_FALSE(page_marked(0x00013000u));

  EXPECT_EQ(psx_mod_alloc_guest_memory(16, 0), 0x9F000000u);
  EXPECT_EQ(psx_mod_alloc_guest_memory(4, 16), 0x9F000010u);
  EXPECT_EQ(psx_mod_alloc_guest_memory(4, 3), 0u);
  EXPECT_EQ(psx_mod_alloc_gpu_dma_memory(8, 0), 0x80F00000u);
  psx_mod_write_byte(0x9F000010u, 0x5A);
  EXPECT_EQ(psx_mod_read_byte(0x9F000010u), 0x5Au);
  EXPECT_EQ(psx_mod_game_started(), 0);
}

// ---- The player with plugins -----------------------------------------------------------

struct PlayerRun {
  int rc = -1;
  std::string out, err;
  uint64_t data_file_vblank = 0;  // vertical blanks until the game had read DATA.BIN
};

// A vertical-blank plugin of the test's own: the vertical blanks until the
// game had read DATA.BIN, through the plugin interface.
uint64_t g_vblanks, g_data_file_vblank;
void watch_data_file() {
  g_vblanks++;
  if (g_data_file_vblank == 0 && psx_mod_read_word(DEMO_STATUS_ADDR + 4u * DS_DATA_FILE) == 1)
    g_data_file_vblank = g_vblanks;
}
const std::pair<std::string, std::string> kWatch = {"watch", plugin_manifest("watch", "w", "test.watch-data-file")};

PlayerRun start_player(const fs::path& dir) {
  g_vblanks = g_data_file_vblank = 0;
  const vor_test::InProcessRun run = vor_test::run_player_in_process(dir);
  return {run.rc, run.out, run.err, g_data_file_vblank};
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The mods folder holding exactly these packages (id, manifest), all enabled
// by default.
void packages(const fs::path& mods, const std::vector<std::pair<std::string, std::string>>& list) {
  fs::remove_all(mods);
  for (const auto& [id, manifest] : list) write_text(mods / "installed" / id / "1.0.0/manifest.toml", manifest);
}

TEST(HostModPlugins, PlayerTurnsTheHostsSwitchesFromThePlugins) {
  char exe_dir[4096];
  ASSERT_EQ(plat_executable_dir(exe_dir, sizeof exe_dir), 0);
  const fs::path mods = fs::path(exe_dir) / "mods";
  TempFolder dir;
  fs::create_directories(dir.path() / "bios");
  fs::copy_file(VOR_HOST_BUNDLED_BIOS, dir.path() / "bios/openbios.bin");
  ASSERT_TRUE(TarvelV4::mod_register_vblank_plugin("test.watch-data-file", watch_data_file));

  packages(mods, {kWatch});
  const PlayerRun stock = start_player(dir.path());
  ASSERT_EQ(stock.rc, 0) << stock.out << stock.err;
  ASSERT_GT(stock.data_file_vblank, 0u);

  const std::string cd_speed = "psx.enhancement.cd-speed";
  packages(mods, {kWatch, {cd_speed, plugin_manifest(cd_speed, "cd-speed", "psx.cd-speed",
                                                     fixed_option("cd-speed", "instant", "true"))}});
  const PlayerRun instant = start_player(dir.path());
  ASSERT_EQ(instant.rc, 0) << instant.out << instant.err;
  EXPECT_TRUE(has(instant.out, "tarvel: disc speed divisor=0 (applied post-BIOS, instant budget 32/frame)\n"))
      << instant.out;
  EXPECT_GT(instant.data_file_vblank, 0u);
  EXPECT_LT(instant.data_file_vblank, stock.data_file_vblank) << "instant loads bring DATA.BIN sooner";
  std::printf("host mod plugins: DATA.BIN read after %llu vertical blanks stock, %llu instant\n",
              (unsigned long long)stock.data_file_vblank, (unsigned long long)instant.data_file_vblank);

  packages(mods, {kWatch, {cd_speed, plugin_manifest(cd_speed, "cd-speed", "psx.cd-speed",
                                                     fixed_option("cd-speed", "instant", "true") +
                                                         fixed_option("cd-speed", "instant_budget", "300"))}});
  const PlayerRun refused = start_player(dir.path());
  ASSERT_EQ(refused.rc, 0) << refused.out << refused.err;
  EXPECT_TRUE(has(refused.err, "tarvel: mod rejected disc speed (divisor 0, instant budget 300)\n")) << refused.err;
  EXPECT_FALSE(has(refused.out, "tarvel: disc speed divisor=")) << "the disc speed stays unset";
  EXPECT_EQ(refused.data_file_vblank, stock.data_file_vblank);

  const std::string fast = "psx.enhancement.fast-loading";
  packages(mods, {{fast, plugin_manifest(fast, "fast-loading", "psx.fast-loading",
                                         fixed_option("fast-loading", "multiplier", "8"))}});
  const PlayerRun loading = start_player(dir.path());
  ASSERT_EQ(loading.rc, 0) << loading.out << loading.err;
  EXPECT_TRUE(has(loading.out, "tarvel: mod selected 8x load acceleration (0 release frames)\n")) << loading.out;
  fs::remove_all(mods);
}

}  // namespace
