// The demo's game.toml, made by the build, read by the configuration reader:
// it names the built EXE (its load address, entry and size read from the
// header), both forms of the built disc with their serial, and the side file
// as the generator's seeds.
#include <gtest/gtest.h>

#include <filesystem>

#include "psx-runtime/config/game_config.h"

namespace {

namespace fs = std::filesystem;

TEST(E2E_demo_game_toml, NamesTheBuiltExeAndBothFormsOfItsDisc) {
  const TarvelV4::GameConfig c = TarvelV4::load_game_config(VOR_DEMO_GAME_TOML);
  EXPECT_EQ(c.name, "Varoth Orvane Demo");
  EXPECT_EQ(c.players, 2);
  EXPECT_EQ(c.program_path, fs::path(VOR_E2E_EXE));
  EXPECT_TRUE(fs::exists(c.program_path));
  EXPECT_EQ(c.load_address, 0x80050000u);
  EXPECT_EQ(c.entry_pc, 0x80050000u);
  EXPECT_GT(c.text_size, 0x2000u);
  ASSERT_EQ(c.discs.size(), 2u);
  EXPECT_EQ(c.discs[0], fs::path(VOR_E2E_CUE));
  EXPECT_EQ(c.discs[1], fs::path(VOR_E2E_CHD));
  for (const fs::path& d : c.discs) EXPECT_TRUE(fs::exists(d)) << d;
  EXPECT_EQ(c.disc_serials, (std::vector<std::string>{"VORD-00001", "VORD-00001"}));
  EXPECT_TRUE(fs::exists(c.seeds_path)) << c.seeds_path;
  EXPECT_EQ(c.out_stem, "demo");
}

}  // namespace
