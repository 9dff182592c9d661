// BIOS ROM lookup by model token in a temporary folder: token rules, name
// matching, search order (parent before its "bios" folder) and fall-through.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "psx-runtime/config/config.h"
#include "tests/config/config_fixture.h"

namespace fs = std::filesystem;
using namespace TarvelV4;

namespace {

using cfgtest::TempDir;

void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "rom";
}

TEST(BiosLookup, ModelTokenAndNameMatch) {
  struct Case {
    const char* path;
    const char* token;
  };
  for (const Case c : {Case{"x/bios-scph1001.bin", "SCPH1001"}, Case{"openbios.rom", "OPENBIOS"},
                       Case{"scph-.bin", ""}, Case{"my-bios-scph5501.bin", "SCPH5501"},
                       Case{"SCPH7502", "SCPH7502"}, Case{"a/b.c/Scph1001.tar.bin", "SCPH1001.TAR"}})
    EXPECT_EQ(bios_model_token(c.path), c.token) << c.path;

  EXPECT_TRUE(bios_name_matches("scph1001.bin", "SCPH1001"));
  EXPECT_TRUE(bios_name_matches("dir/x-SCPH1001.ROM", "SCPH1001"));
  EXPECT_FALSE(bios_name_matches("scph1001.img", "SCPH1001"));
  EXPECT_FALSE(bios_name_matches("scph1001.bin", "scph1001"));  // tokens are upper case
  EXPECT_FALSE(bios_name_matches("scph-.bin", ""));
  EXPECT_FALSE(bios_name_matches("scph1002.bin", "SCPH1001"));
}

TEST(BiosLookup, ResolutionSearchesParentThenItsBiosFolder) {
  TempDir t;
  const fs::path want = t.path / "SCPH1001.BIN";
  EXPECT_EQ(resolve_bios_rom(""), fs::path(""));
  EXPECT_EQ(resolve_bios_rom(want), want);  // nothing anywhere: the input

  touch(t.path / "bios/scph1001.bin");
  touch(t.path / "bios/scph1001.img");
  EXPECT_EQ(resolve_bios_rom(want), t.path / "bios/scph1001.bin");

  touch(t.path / "us-scph1001.rom");  // the parent wins over its bios folder
  EXPECT_EQ(resolve_bios_rom(want), t.path / "us-scph1001.rom");

  // An existing file is returned as it is, even without a token match.
  touch(t.path / "custom.bin");
  EXPECT_EQ(resolve_bios_rom(t.path / "custom.bin"), t.path / "custom.bin");

  // A folder with a matching name is not a ROM, and a directory given as the
  // path is not searched itself.
  fs::create_directories(t.path / "sub/scph5501.bin");
  touch(t.path / "sub/scph5501/inside-scph5501.bin");
  EXPECT_EQ(resolve_bios_rom(t.path / "sub/scph5501"), t.path / "sub/scph5501");
  touch(t.path / "sub/bios/SCPH5501.ROM");
  EXPECT_EQ(resolve_bios_rom(t.path / "sub/scph5501"), t.path / "sub/bios/SCPH5501.ROM");
}

TEST(BiosLookup, FirstListedOfTwoMatchesWins) {
  TempDir t;
  touch(t.path / "a-scph1001.bin");
  touch(t.path / "b-scph1001.bin");
  fs::path first;
  for (const auto& e : fs::directory_iterator(t.path))
    if (e.path().extension() == ".bin") {
      first = e.path();
      break;
    }
  EXPECT_EQ(resolve_bios_rom(t.path / "scph1001.bin"), first);
}

}  // namespace
