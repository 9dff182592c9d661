// BIOS profile reader on fixture profiles in a temporary project: the record
// a full profile gives, the table and default rules, and every refusal with
// its exact message.
#include <gtest/gtest.h>

#include "config_fixture.h"

using namespace TarvelV4;
using namespace cfgtest;

namespace {

// The smallest [program] table the refusal cases start from. Numbers are hex strings without a 0x
// prefix, so "80000" means 0x80000.
const std::string kProgram = "[program]\nname = \"OpenBIOS\"\nrom = \"scph1001.bin\"\nload_address = \"BFC00000\"\n"
                             "text_size = \"80000\"\n";
// Ends with [recompiler] still the open table, so a bare key appended after it, such as
// bios_vectors = [1], lands inside [recompiler].
const std::string kRecompiler = "[recompiler]\nseeds = \"bios/seeds.txt\"\n";

// A temporary project with its profile one folder below the root. The empty .git folder marks that
// root, so project_root and the relative paths in a profile can be checked against it. The paths
// are built from dir, so dir has to stay declared first.
struct Profile {
  TempDir dir;
  fs::path root = dir.path / "proj";
  fs::path file = root / "bios" / "openbios.toml";
  Profile() { fs::create_directories(root / ".git"); }
  // Each call overwrites the same file, so one Profile can serve many texts in turn. Exceptions
  // from the reader pass through to the caller.
  BiosProfile load(const std::string& text) {
    write(file, text);
    return load_bios_config(file);
  }
  // Turns the outcome into a string: the exception's message, or "(accepted)" when nothing was
  // thrown. A text that loads by mistake then fails the comparison instead of ending the test.
  std::string refusal(const std::string& text) {
    try {
      load(text);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "(accepted)";
  }
};

TEST(BiosProfile, FullProfile) {
  Profile p;
  // The profile names scph1001.bin, which does not exist under the root; only this upper-case file
  // in the bios folder can satisfy the lookup.
  write(p.root / "bios" / "SCPH1001.BIN", "rom");
  const BiosProfile b = p.load(
      "[program]\nname = \"OpenBIOS\"\nid = \"ob\"\nrom = \"scph1001.bin\"\nload_address = \"BFC00000\"\n"
      "entry_pc = \"BFC00100\"\ntext_size = \"80000\"\n[program.image]\nsha256 = \"AB\"\nredistributable = true\n"
      "[game]\nname = \"ignored\"\n"
      "[recompiler]\nseeds = \"s.txt\"\nout_dir = \"out\"\nstrict = false\n"
      "[[recompiler.bios_vectors]]\nram_addr = \"A0\"\nindex_reg = 9\ntable_rom_addr = \"BFC10000\"\ntable_count = 191\n"
      "[[recompiler.bios_aliases]]\nram_addr = \"80001000\"\ntarget_key = \"BFC02000\"\n"
      "[recompiler.address_model]\nnormalize_mask = \"1fffffff\"\n"
      "[[recompiler.address_model.copy]]\nname = \"kernel\"\nrom_lo = \"1\"\nrom_hi = \"2\"\nram_lo = \"3\"\n"
      "runtime_base = \"4\"\ndispatch_key = \"ram\"\nkernel_bless = true\n"
      "[[recompiler.install_slots]]\nram_addr = \"200\"\n"
      "[recompiler.runtime_exports]\nshell_entry_phys = \"30000\"\ndeliver_event_ret = \"BFC0D000\"\n");
  EXPECT_EQ(b.profile_path, p.file);
  EXPECT_EQ(b.project_root, p.root);
  EXPECT_EQ(b.name, "OpenBIOS");  // [program] wins over [game]
  EXPECT_EQ(b.id, "ob");
  EXPECT_EQ(b.rom_path, p.root / "bios" / "SCPH1001.BIN");  // found by its model token
  // entry_pc overrides load_address, which is BFC00000 here.
  EXPECT_EQ(b.entry_address, 0xBFC00100u);
  EXPECT_EQ(b.image_sha256, "AB");
  EXPECT_TRUE(b.redistributable);
  // Relative to the project root, not to the bios folder that holds the profile.
  EXPECT_EQ(b.seeds_path, p.root / "s.txt");
  EXPECT_EQ(b.out_dir, p.root / "out");
  EXPECT_FALSE(b.strict);
  EXPECT_EQ(b.out_stem, "scph1001");
  ASSERT_EQ(b.vector_tables.size(), 1u);
  EXPECT_EQ(b.vector_tables[0].table_count, 191);
  // The text gives no RAM address for the table, so the field stays 0.
  EXPECT_EQ(b.vector_tables[0].table_ram_addr, 0u);
  ASSERT_EQ(b.aliases.size(), 1u);
  EXPECT_EQ(b.aliases[0].target_key, 0xBFC02000u);
  ASSERT_EQ(b.copies.size(), 1u);
  EXPECT_TRUE(b.copies[0].dispatch_from_ram && b.copies[0].kernel_bless);
  EXPECT_EQ(b.install_slots, std::vector<uint32_t>{0x200});
  EXPECT_EQ(b.shell_entry, 0x30000u);
  EXPECT_EQ(b.deliver_event_ret, 0xBFC0D000u);
}

TEST(BiosProfile, DefaultsAndGameTable) {
  Profile p;
  // [game] stands in for the absent [program], and exe for rom. kRecompiler sets only the seeds,
  // so the other recompiler fields show their defaults.
  const BiosProfile b = p.load("[game]\nname = \"G\"\nexe = \"x/rom.rom\"\nload_address = \"10\"\ntext_size = \"20\"\n" +
                               kRecompiler);
  EXPECT_EQ(b.name, "G");
  // Without entry_pc the entry falls back to load_address, "10" read as hex.
  EXPECT_EQ(b.entry_address, 0x10u);
  EXPECT_EQ(b.rom_path, p.root / "x" / "rom.rom");  // nothing found: the path as given
  EXPECT_EQ(b.out_dir, p.root / "generated");
  EXPECT_TRUE(b.strict);
  // The .rom ending stays in the stem, whereas FullProfile's scph1001.bin lost its .bin.
  EXPECT_EQ(b.out_stem, "rom.rom");
  EXPECT_FALSE(b.redistributable);
  EXPECT_TRUE(b.copies.empty() && b.vector_tables.empty());
}

TEST(BiosProfile, RefusalsWithTheirMessages) {
  Profile p;
  const std::string path = p.file.string();
  struct Case {
    std::string text, message;
  };
  // Several texts lack more than one thing, so they also fix the order of the checks: the
  // load_address "q" case has no text_size and no [recompiler], yet the bad number is what gets
  // reported. An empty hex string is refused too, not read as 0.
  const Case cases[] = {
      {kProgram + kRecompiler + "[runtime]\nfast_boot = true\n",
       path + ": a BIOS profile has no [runtime] block \xE2\x80\x94 it describes an image, not a preference. Runtime "
              "options belong in game.toml / settings.toml. (The BIOS-dependent HLE gating is expressed by "
              "[recompiler.runtime_exports]: shell_entry_phys enables the boot-skip, deliver_event_ret enables the "
              "kernel-call HLE tier.)"},
      {kRecompiler, path + ": missing [program] (or [game]) block"},
      {"[program]\nname = \"x\"\n" + kRecompiler, path + ": [program] missing 'rom' or 'exe' field"},
      {"[program]\nname = \"x\"\nrom = \"r\"\nload_address = \"q\"\n",
       "config field 'program.load_address': expected hex string, got 'q' (invalid stoul argument)"},
      {kProgram, path + ": missing [recompiler] block"},
      {kProgram + "[recompiler]\nstrict = true\n", path + ": [recompiler] missing 'seeds' field"},
      {kProgram + kRecompiler + "[recompiler.address_model]\nnormalize_mask = \"FFFFFFFF\"\n",
       path + ": address_model.normalize_mask must be 0x1FFFFFFF"},
      {kProgram + kRecompiler + "[[recompiler.address_model.copy]]\nname = \"k\"\nrom_lo = \"1\"\nrom_hi = \"2\"\n"
                                "ram_lo = \"3\"\nruntime_base = \"4\"\ndispatch_key = \"RAM\"\n",
       path + ": address_model.copy 'k': dispatch_key must be \"ram\" or \"rom\", got 'RAM'"},
      {kProgram + kRecompiler + "[[recompiler.install_slots]]\nram_addr = \"\"\n",
       "config field 'install_slots.ram_addr': expected hex string, got '' (invalid stoul argument)"},
      {kProgram + "[recompiler\n", "TOML syntax error in " + path + ": "},
  };
  for (const Case& c : cases) {
    const std::string got = p.refusal(c.text);
    // The parser's own description follows this prefix, so only the prefix is compared.
    if (c.message.rfind("TOML syntax error", 0) == 0)
      EXPECT_EQ(got.substr(0, c.message.size()), c.message);
    else
      EXPECT_EQ(got, c.message);
  }
  // Wrong value types and missing fields: here only the refusal counts, not its wording.
  for (const std::string& text : {kProgram + kRecompiler + "[recompiler.address_model]\ncopy = 3\n",
                                 kProgram + kRecompiler + "bios_vectors = [1]\n",
                                 "[program]\nrom = \"r\"\n" + kRecompiler}) {
    EXPECT_NE(p.refusal(text), "(accepted)") << text;
  }
  // refusal() cannot be used here because load() writes the file first. If nothing is thrown, the
  // empty string fails the comparison.
  EXPECT_EQ([&] {
    try {
      load_bios_config(p.root / "none.toml");
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string();
  }(), "config file not found: " + (p.root / "none.toml").string());
}

}  // namespace
