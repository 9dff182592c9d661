// Remembered setup choices, with the working folder a fixture folder: what
// the persist callbacks write into disc.cfg and bios.cfg at the project
// root, the working folder and the build folder; the BIOS handed to the
// generator, including the adoption of a retail image found near the
// project; and the persistence before a relaunch.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "host/setup_host.h"
#include "psx-runtime/cdrom/cdrom.h"
#include "tests/host/setup_fixture.h"

namespace {

namespace fs = std::filesystem;
using setup_fixture::read_text;
using setup_fixture::write_text;
using namespace vor_setup;

// 524,288 bytes whose last four bytes force the CRC-32 to the wanted value.
std::string bios_image(uint32_t crc) {
  std::string data(524288, '\0');
  for (size_t i = 0; i < data.size() - 4; i++) data[i] = (char)(i * 7 + (i >> 9));
  uint32_t table[256];
  for (uint32_t n = 0; n < 256; n++) {
    uint32_t c = n;
    for (int k = 0; k < 8; k++) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  // Four register steps from state s with data d equal four zero steps from
  // s ^ d; walk the wanted final register back over four zero steps.
  const uint32_t before = crc32_update(0xFFFFFFFFu, data.data(), data.size() - 4);
  uint32_t reg = ~crc;
  for (int step = 0; step < 4; step++) {
    uint32_t j = 0;
    while ((table[j] >> 24) != (reg >> 24)) j++;
    reg = ((reg ^ table[j]) << 8) | j;
  }
  const uint32_t patch = reg ^ before;
  for (int i = 0; i < 4; i++) data[data.size() - 4 + i] = (char)(patch >> (8 * i));
  return data;
}

constexpr uint32_t kRetailCrc = 0x37157331u;

struct SetupChoices : setup_fixture::SetupTest {
  void SetUp() override {
    SetupTest::SetUp();
    proj = root / "proj";
    build = proj / "build";
    cwd = root / "cwd";
    fs::create_directories(build);
    fs::create_directories(cwd);
    fs::current_path(cwd);
    copy_text(g_project_root, sizeof g_project_root, proj.c_str());
    copy_text(g_build_dir, sizeof g_build_dir, build.c_str());
    copy_text(g_exe_path, sizeof g_exe_path, (build / "game").c_str());
  }
  std::vector<fs::path> places() const { return {proj, cwd, build}; }
  // The file's text at every place ("-" where it is missing).
  std::vector<std::string> at_places(const char* name) const {
    std::vector<std::string> out;
    for (const fs::path& p : places()) out.push_back(fs::exists(p / name) ? read_text(p / name) : "-");
    return out;
  }
  std::vector<std::string> everywhere(const std::string& text) const { return {text, text, text}; }

  fs::path proj, build, cwd;
};

TEST_F(SetupChoices, persist_writes_every_place) {
  write_text(proj / "bios/mine.bin", "bios");
  const std::string mine = (proj / "bios/mine.bin").string() + "\n";
  const struct {
    const char* name;
    const char* disc;
    const char* bios;       // null: the launcher states nothing
    bool stale_bios_first;  // bios.cfg present everywhere beforehand
    std::vector<std::string> disc_cfg, bios_cfg;
    bool explicit_choice;
  } rows[] = {
      {"relative disc kept as given, BIOS made absolute", "disc/game.cue", "bios/mine.bin", false,
       everywhere("disc/game.cue\n"), everywhere(mine), true},
      {"empty BIOS removes every bios.cfg", "game.cue", "", true, everywhere("game.cue\n"), everywhere("-"), true},
      {"missing BIOS is remembered as none", "game.cue", "nope.bin", true, everywhere("game.cue\n"), everywhere("-"),
       true},
      {"null BIOS changes nothing", "game.cue", nullptr, true, everywhere("game.cue\n"), everywhere("old\n"), false},
      {"no disc writes none", "", "bios/mine.bin", false, everywhere("-"), everywhere(mine), true},
  };
  for (const auto& row : rows) {
    for (const fs::path& p : places()) {
      fs::remove(p / "disc.cfg");
      fs::remove(p / "bios.cfg");
      if (row.stale_bios_first) write_text(p / "bios.cfg", "old\n");
    }
    g_wizard_bios_explicit = false;
    host_persist_setup(nullptr, row.disc, row.bios);
    EXPECT_EQ(at_places("disc.cfg"), row.disc_cfg) << row.name;
    EXPECT_EQ(at_places("bios.cfg"), row.bios_cfg) << row.name;
    EXPECT_EQ(g_wizard_bios_explicit, row.explicit_choice) << row.name;
  }
}

TEST_F(SetupChoices, disc_sets_write_one_line_a_disc) {
  const std::string too_long(1024, 'p');
  const struct {
    const char* name;
    std::vector<const char*> paths;
    const char* disc_cfg;  // "-": not written
    int count;
  } rows[] = {
      {"three with the middle empty", {"a.cue", "", "c.cue"}, "a.cue\n\nc.cue\n", 3},
      {"a null entry is an empty path", {"a.cue", nullptr}, "a.cue\n\n", 1},
      {"all empty writes nothing", {"", ""}, "-", 0},
      {"only the first eight", {"1", "2", "3", "4", "5", "6", "7", "8", "9"}, "1\n2\n3\n4\n5\n6\n7\n8\n", 8},
      {"a path too long for its slot is an empty line", {too_long.c_str(), "b"}, "\nb\n", 2},
  };
  for (const auto& row : rows) {
    for (const fs::path& p : places()) fs::remove(p / "disc.cfg");
    host_persist_setup_discs(nullptr, row.paths.data(), (int)row.paths.size(), nullptr);
    EXPECT_EQ(at_places("disc.cfg"), everywhere(row.disc_cfg)) << row.name;
    EXPECT_EQ(g_wizard_disc_count, row.count) << row.name;
  }
  EXPECT_STREQ(g_wizard_discs[0], "");
  // No paths: only the BIOS statement is taken.
  host_persist_setup_discs(nullptr, nullptr, 2, "");
  EXPECT_TRUE(g_wizard_bios_explicit);
}

TEST_F(SetupChoices, the_generator_gets_the_chosen_remembered_or_adopted_bios) {
  const std::string retail = bios_image(kRetailCrc);
  ASSERT_EQ(crc32_compute(retail.data(), retail.size()), kRetailCrc);
  char out[kPathCap];

  // Nothing chosen: the first retail image near the project is adopted; a
  // right-sized image with another checksum is skipped.
  write_text(proj / "bios/SCPH1001.BIN", bios_image(0x12345678u));
  write_text(proj / "bios/scph1001.bin", retail);
  const std::string adopted = (proj / "bios/scph1001.bin").string();
  ASSERT_TRUE(resolve_bios_arg(out, sizeof out));
  EXPECT_EQ(std::string(out), adopted);
  EXPECT_EQ(std::string(g_wizard_bios), adopted);
  EXPECT_EQ(at_places("bios.cfg"), everywhere(adopted + "\n"));

  // Remembered now: found again without a search.
  g_wizard_bios[0] = '\0';
  ASSERT_TRUE(resolve_bios_arg(out, sizeof out));
  EXPECT_EQ(std::string(out), adopted);

  // A remembered file that was deleted is not replaced silently.
  fs::remove(proj / "bios/scph1001.bin");
  write_text(proj / "firmware/SCPH1001.BIN", retail);
  g_wizard_bios[0] = '\0';
  EXPECT_FALSE(resolve_bios_arg(out, sizeof out));
  EXPECT_STREQ(out, "");

  // An image in an ancestor's folder; the chosen one wins over everything.
  for (const fs::path& p : places()) fs::remove(p / "bios.cfg");
  fs::remove(proj / "firmware/SCPH1001.BIN");
  write_text(root / "system/SCPH-1001.BIN", retail);
  ASSERT_TRUE(resolve_bios_arg(out, sizeof out));
  EXPECT_EQ(std::string(out), (root / "system/SCPH-1001.BIN").string());
  write_text(cwd / "chosen.bin", "x");
  host_persist_setup(nullptr, nullptr, "chosen.bin");
  ASSERT_TRUE(resolve_bios_arg(out, sizeof out));
  EXPECT_EQ(std::string(out), (cwd / "chosen.bin").string());

  // An explicit "none" stops the adoption.
  host_persist_setup(nullptr, nullptr, "");
  EXPECT_FALSE(resolve_bios_arg(out, sizeof out));
  EXPECT_EQ(at_places("bios.cfg"), everywhere("-"));
}

TEST_F(SetupChoices, relaunch_remembers_beside_the_target_the_working_folder_and_the_root) {
  write_text(proj / "b.bin", "bios");
  const std::string bios = (proj / "b.bin").string() + "\n";
  const std::vector<fs::path> three = {build, cwd, proj};
  auto at = [&](const char* name) {
    std::vector<std::string> out;
    for (const fs::path& p : three) out.push_back(fs::exists(p / name) ? read_text(p / name) : "-");
    return out;
  };
  // The launcher's choice.
  copy_text(g_wizard_bios, sizeof g_wizard_bios, "b.bin");
  persist_choices_for_relaunch(nullptr, "disc/a.cue");
  EXPECT_EQ(at("disc.cfg"), everywhere("disc/a.cue\n"));
  EXPECT_EQ(at("bios.cfg"), everywhere(bios));
  EXPECT_EQ(std::string(g_wizard_bios), (proj / "b.bin").string());

  // No choice stated: the working folder's remembered one, written on.
  g_wizard_bios[0] = '\0';
  fs::remove(proj / "bios.cfg");
  fs::remove(build / "bios.cfg");
  persist_choices_for_relaunch(nullptr, "");
  EXPECT_EQ(at("bios.cfg"), everywhere(bios));

  // An explicit "none" removes them all, the build folder's too; without a
  // built program the launcher's relaunch path is the target.
  g_exe_path[0] = g_wizard_bios[0] = '\0';
  fs::create_directories(root / "elsewhere");
  write_text(root / "elsewhere/bios.cfg", bios);
  g_wizard_bios_explicit = true;
  persist_choices_for_relaunch((root / "elsewhere/game").c_str(), "b.cue");
  EXPECT_FALSE(fs::exists(root / "elsewhere/bios.cfg"));
  EXPECT_EQ(read_text(root / "elsewhere/disc.cfg"), "b.cue\n");
  EXPECT_EQ(at("bios.cfg"), everywhere("-"));
}

}  // namespace
