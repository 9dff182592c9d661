// game.toml reader on small fixture texts in a temporary project: the
// fields each gives or the exact message of its refusal (syntax, ranges,
// missing keys, patch checks in their order), the project-root rule, the
// image auto-detection, parse_hex and the output-stem rule.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>

#include "psx-runtime/config/config.h"
#include "tests/config/config_fixture.h"

namespace fs = std::filesystem;
using namespace TarvelV4;

namespace {

using cfgtest::TempDir;
using cfgtest::write;

// A PS-X EXE with the given header words and a zero image.
void write_exe(const fs::path& p, uint32_t pc, uint32_t load, uint32_t size, uint32_t stack) {
  // The words go in at the offsets of the PS-X EXE header: 0x10 the entry address, 0x18 the load
  // address, 0x1C the image size, 0x30 the stack base. The auto-detection test passes different
  // values for them, so a reader that takes the wrong word gives a visibly wrong field.
  Tarvel::PS1ExeHeader h;
  // Eight bytes copy the letters without the string's closing zero.
  std::memcpy(h.bytes.data(), "PS-X EXE", 8);
  h.set_word(0x10, pc);
  h.set_word(0x18, load);
  h.set_word(0x1C, size);
  h.set_word(0x30, stack);
  h.set_word(0x38, 0x80123450);  // a reserved word that must not be taken as the stack
  std::vector<char> bytes(h.bytes.begin(), h.bytes.end());
  // The header area is the first 2048 bytes and resize fills the rest with zeros, so a size of
  // 0x1801 gives a file of 0x800 + 0x1801 = 0x2001 bytes.
  bytes.resize(2048 + size);
  // An ofstream does not create missing folders; without this the open would fail without an
  // exception and no image would be written.
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(bytes.data(), (std::streamsize)bytes.size());
}

// A project: a .git marker at the root, game.toml one folder below.
struct Project {
  // Must stay the first member: root is built from dir.path and config from root, in the order of
  // declaration. Being first it is also destroyed last, and takes the whole tree with it.
  TempDir dir;
  fs::path root = dir.path / "proj";
  fs::path config = root / "cfg" / "game.toml";
  // The marker makes proj/ the project root. Without it the search would not stop here, and the
  // paths expected below p.root would no longer match.
  Project() { fs::create_directories(root / ".git"); }
  // Replaces the whole game.toml on each call, so one project can be loaded many times without
  // anything left from the text before. Exceptions of the reader pass through to the caller.
  GameConfig load(const std::string& text) {
    write(config, text);
    return load_game_config(config);
  }
  // Turns a refusal into a string that can be compared. A text that loads gives "(accepted)",
  // which equals none of the expected messages, so a refusal that no longer happens fails the
  // comparison.
  std::string refusal(const std::string& text) {
    try {
      load(text);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "(accepted)";
  }
};

// Gives all four addresses, so a load does not depend on an image on disk. The numbers are hex
// strings: text_size "2000" is 0x2000. The text ends inside [game], so keys appended directly
// after it still belong to that table.
const std::string kGame = R"([game]
name = "Demo"
exe = "build/DEMO.EXE"
load_address = "80010000"
entry_pc = "0x80010100"
text_size = "2000"
stack_base = "801FFF00"
)";
// Ends inside [recompiler], so keys appended without a header land there. Extra [game] keys
// therefore have to stand between kGame and this text.
const std::string kRecompiler = "[recompiler]\nseeds = \"seeds.txt\"\n";

// Loads only what the reader needs and then checks two groups: the values as written, and the
// defaults of keys that are absent.
TEST(GameConfig, MinimalFileAndDefaults) {
  Project p;
  GameConfig c = p.load(kGame + kRecompiler);
  EXPECT_EQ(c.name, "Demo");
  EXPECT_EQ(c.config_path, p.config);
  EXPECT_EQ(c.project_root, p.root);
  EXPECT_EQ(c.program_path, p.root / "build" / "DEMO.EXE");  // below the root, not below cfg/
  EXPECT_EQ(c.load_address, 0x80010000u);
  // Written with 0x in the text while the load address has no prefix; both forms are read alike.
  EXPECT_EQ(c.entry_pc, 0x80010100u);
  EXPECT_EQ(c.text_size, 0x2000u);
  EXPECT_EQ(c.stack_base, 0x801FFF00u);
  EXPECT_EQ(c.players, 1);
  EXPECT_EQ(c.seeds_path, p.root / "seeds.txt");
  // No out_dir is given; the default is relative and is joined to the project root like the other
  // paths.
  EXPECT_EQ(c.out_dir, p.root / "generated");
  EXPECT_TRUE(c.strict);
  EXPECT_EQ(c.discovery, "whole-image");
  // Derived from the file name in exe, build/DEMO.EXE, with folder and extension dropped.
  EXPECT_EQ(c.out_stem, "DEMO");
  EXPECT_TRUE(c.patches.empty());
  EXPECT_FALSE(c.offer_vulkan);
  // Stays false because the leadout key is absent; the netplay case below shows that a leadout of
  // 0 in the file sets it.
  EXPECT_FALSE(c.netplay_disc.check_leadout);
}

// Table of whole texts, each with a check of the fields it should give. The checks run on a fresh
// project per case, so no file of one case can affect the next.
TEST(GameConfig, FieldsFromEachSection) {
  struct Case {
    const char* what;
    std::string text;
    // Gets the project as well as the record because expected paths start with that case's random
    // temporary folder. The return type must stay void: ASSERT macros leave the function with a
    // plain return, and that ends only this one check.
    std::function<void(const GameConfig&, const Project&)> check;
  };
  const Case cases[] = {
      {"[program] read like [game]",
       "[program]\nname = \"P\"\nrom = \"x/track.Bin\"\nload_address = \"80010000\"\ntext_size = \"1000\"\n" +
           kRecompiler,
       [](const GameConfig& c, const Project& p) {
         // This text has neither an entry address nor a stack, and no image exists at x/track.Bin,
         // so the last two checks see the fallbacks.
         EXPECT_EQ(c.name, "P");
         EXPECT_EQ(c.program_path, p.root / "x" / "track.Bin");
         EXPECT_EQ(c.out_stem, "track");
         EXPECT_EQ(c.entry_pc, 0x80010000u);    // image unreadable: the load address
         EXPECT_EQ(c.stack_base, 0x801FFFF0u);  // and the default stack
       }},
      {"[game] wins over [program]", kGame + "[program]\nname = \"Other\"\n" + kRecompiler,
       [](const GameConfig& c, const Project&) { EXPECT_EQ(c.name, "Demo"); }},
      {"exe wins over rom; stems", kGame + "rom = \"boot.elf\"\n" + kRecompiler,
       [](const GameConfig& c, const Project&) { EXPECT_EQ(c.out_stem, "DEMO"); }},
      {"game keys",
       kGame + "id = \"VO\"\nregion = \"NTSC-U\"\nplayers = 4294967298\ndiscs = [\"a.cue\", \"/abs/b.cue\"]\n"
               "disc = \"ignored.cue\"\ndisc_serials = [\"SLUS-1\", \"SLUS-2\"]\ndisc_crc = \"DEADBEEF\"\n"
               "disc_sha1 = \"ABCDEF\"\n" + kRecompiler,
       [](const GameConfig& c, const Project& p) {
         EXPECT_EQ(c.id, "VO");
         EXPECT_EQ(c.region, "NTSC-U");
         // 4294967298 is 2^32 + 2, so cutting it to 32 bits leaves 2.
         EXPECT_EQ(c.players, 2);  // low 32 bits
         // The list wins over the single disc key, so ignored.cue must not show up as a third
         // entry. The assert also protects the indexing after it.
         ASSERT_EQ(c.discs.size(), 2u);
         EXPECT_EQ(c.discs[0], p.root / "a.cue");
         // An absolute path is kept as it is; only relative ones are joined to the root.
         EXPECT_EQ(c.discs[1], fs::path("/abs/b.cue"));
         EXPECT_EQ(c.disc_serials, (std::vector<std::string>{"SLUS-1", "SLUS-2"}));
         EXPECT_TRUE(c.has_disc_crc);
         EXPECT_EQ(c.disc_crc, 0xDEADBEEFu);
         // Written in capitals and stored in lower case, as are the netplay fingerprints below.
         EXPECT_EQ(c.disc_sha1, "abcdef");
       }},
      {"one disc", kGame + "disc = \"d.cue\"\n" + kRecompiler,
       [](const GameConfig& c, const Project& p) { EXPECT_EQ(c.discs, std::vector<fs::path>{p.root / "d.cue"}); }},
      {"netplay",
       kGame + "[netplay]\nrequire_cue = true\nrequired_tracks = 2\nrequired_leadout_lba = 0\n"
               "required_disc_fp = \"AB12\"\nrequired_disc_fps = [\"CD\", \"Ef\"]\nlocal_viewport = \"Vertical_Split\"\n"
               "local_viewport_aspect = \"ADAPTIVE\"\n" + kRecompiler,
       [](const GameConfig& c, const Project&) {
         EXPECT_TRUE(c.netplay_disc.require_full_cue);
         EXPECT_EQ(c.netplay_disc.track_count, 2);
         EXPECT_TRUE(c.netplay_disc.check_leadout);  // present, even as 0
         EXPECT_EQ(c.netplay_disc.leadout, 0u);
         EXPECT_EQ(c.netplay_disc.toc_fingerprint, "ab12");
         EXPECT_EQ(c.required_disc_fps, (std::vector<std::string>{"cd", "ef"}));
         // Case is folded before the value is checked, so "Vertical_Split" is accepted and stored
         // in its lower-case form.
         EXPECT_EQ(c.local_viewport, "vertical_split");
         EXPECT_EQ(c.local_viewport_aspect, "adaptive");
       }},
      {"recompiler keys",
       kGame + "[recompiler]\nseeds = \"s\"\nbios_thunks = \"t\"\nbios_config = \"/etc/b\"\nout_dir = \"out\"\n"
               "strict = false\ndiscovery = \"reachable\"\nout_stem = \"stem.exe\"\n"
               "[video]\noffer_vulkan = true\n",
       [](const GameConfig& c, const Project& p) {
         EXPECT_EQ(c.bios_thunks_path, p.root / "t");
         EXPECT_EQ(c.bios_config_path, fs::path("/etc/b"));
         EXPECT_EQ(c.out_dir, p.root / "out");
         EXPECT_FALSE(c.strict);
         EXPECT_EQ(c.discovery, "reachable");
         // An explicit stem does not go through derive_out_stem, which would have cut this one to
         // "stem".
         EXPECT_EQ(c.out_stem, "stem.exe");  // stored as written
         EXPECT_TRUE(c.offer_vulkan);
       }},
      {"patches", kGame + kRecompiler +
                      "[[recompiler.patch]]\nid = \"a\"\naddress = \"80010000\"\nexpected = \"0\"\n"
                      "replacement = \"24020001\"\nnote = \"n\"\n"
                      "[[recompiler.patch]]\nid = \"b\"\naddress = \"00010004\"\nexpected = \"1\"\nreplacement = \"2\"\n",
       [](const GameConfig& c, const Project&) {
         ASSERT_EQ(c.patches.size(), 2u);
         EXPECT_EQ(c.patches[0].id, "a");
         EXPECT_EQ(c.patches[0].replacement, 0x24020001u);
         EXPECT_EQ(c.patches[0].note, "n");
         // The address is stored with the segment bits it was written with. Physically it is
         // 0x00010004 against 0x00010000 for the first patch, so the duplicate check lets both
         // through.
         EXPECT_EQ(c.patches[1].address, 0x00010004u);  // 4 bytes on, other segment: a different site
       }},
      {"code lists",
       kGame + "[recompiler]\nseeds = \"s\"\nhot_funcs = [\"80010000\", \"80020000\"]\nload_charge_batch = true\n"
               "mod_function_entry_funcs = [\"80030000\", \"80030000\"]\n"
               "[data_shards]\nfuncs = [\"80040000\"]\n",
       [](const GameConfig& c, const Project&) {
         // The key hot_funcs fills load_charge_batch_funcs; the names in the file and in the
         // record differ here.
         EXPECT_EQ(c.load_charge_batch_funcs, (std::vector<uint32_t>{0x80010000, 0x80020000}));
         EXPECT_EQ(c.mod_function_entry_funcs, (std::vector<uint32_t>{0x80030000, 0x80030000}));  // repeats kept
         EXPECT_EQ(c.data_shard_funcs, std::vector<uint32_t>{0x80040000});
       }},
      {"vsync query",
       kGame + kRecompiler +
           "[load_accel.vsync_query]\nfunc = \"1\"\ncounter_addr = \"2\"\ngpustat_ptr_addr = \"3\"\n"
           "timer1_ptr_addr = \"4\"\ntimer1_cache_addr = \"5\"\nevent_horizon_sites = [\"10\"]\n"
           "event_horizon_extra_sites = [\"20\", \"30\"]\nevent_horizon_any = true\n",
       [](const GameConfig& c, const Project&) {
         // All five address keys are present, which is the condition for the site lists to be read
         // at all.
         EXPECT_EQ(c.vsync_query_func, 1u);
         EXPECT_EQ(c.vsync_query_timer1_cache_addr, 5u);
         EXPECT_EQ(c.event_horizon_sites, std::vector<uint32_t>{0x10});
         EXPECT_EQ(c.event_horizon_extra_sites, (std::vector<uint32_t>{0x20, 0x30}));
         EXPECT_TRUE(c.event_horizon_any);
       }},
      {"vsync sites without the five keys are ignored",
       kGame + kRecompiler + "[load_accel.vsync_query]\nevent_horizon_sites = [\"zz\"]\n",
       [](const GameConfig& c, const Project&) { EXPECT_TRUE(c.event_horizon_sites.empty()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Project p;
    // Declared outside the try block so that only the load is guarded and the checks run after it.
    GameConfig cfg;
    try {
      cfg = p.load(c.text);
    } catch (const std::exception& e) {
      // A text that is refused by mistake is reported with its message and the loop goes on; an
      // exception let out here would end the test and hide the remaining cases.
      ADD_FAILURE() << e.what();
      continue;
    }
    c.check(cfg, p);
  }
}

// Compares the exact messages, which also fixes the order of the checks wherever a text breaks
// more than one rule.
TEST(GameConfig, RefusalsWithTheirMessages) {
  Project p;
  // The messages contain the full path of the file. One project serves all cases, so the path
  // stays the same and the table can be built in advance.
  const std::string path = p.config.string();
  // A valid first patch. The cases add a second one that clashes with it by id, by address, or is
  // misaligned as well.
  const std::string patch_ab =
      "[[recompiler.patch]]\nid = \"a\"\naddress = \"80010000\"\nexpected = \"0\"\nreplacement = \"0\"\n";
  struct Case {
    const char* what;
    std::string text;
    std::string message;  // exact, or a prefix ending in "..."
  };
  // Several texts break two rules to show which is reported first. The "4:3" text has no
  // [recompiler], yet the netplay message comes, so netplay is checked earlier. The patch at
  // 0x80010002 repeats id "a" too, but alignment is named. Addresses 0x80010000 and 0x00010000
  // share the physical address 0x00010000 once the top three bits are dropped. In the UTF-8 case
  // the byte C3 opens a two-byte character and 28 cannot continue it.
  const Case cases[] = {
      {"no game", kRecompiler, path + ": missing [game] (or [program]) block"},
      {"no exe", "[game]\nname = \"x\"\n" + kRecompiler, path + ": [game] missing 'exe' or 'rom' field"},
      {"no load address and no image", "[game]\nname = \"x\"\nexe = \"none.exe\"\n" + kRecompiler,
       "game.toml: missing 'load_address' in [game] and could not auto-detect from EXE header"},
      {"no text size and no image", "[game]\nname = \"x\"\nexe = \"none.exe\"\nload_address = \"80010000\"\n" + kRecompiler,
       "game.toml: missing 'text_size' in [game] and could not auto-detect from EXE header"},
      {"bad hex names its field", "[game]\nname = \"x\"\nexe = \"a\"\nload_address = \"zz\"\n",
       "config field 'game.load_address': expected hex string, got 'zz' (invalid stoul argument)"},
      {"viewport", kGame + "[netplay]\nlocal_viewport = \"Horizontal\"\n" + kRecompiler,
       "[netplay] local_viewport must be \"vertical_split\", got 'horizontal'"},
      {"aspect value", kGame + "[netplay]\nlocal_viewport = \"vertical_split\"\nlocal_viewport_aspect = \"4:3\"\n",
       "[netplay] local_viewport_aspect must be \"16:9\", \"21:9\", or \"adaptive\", got '4:3'"},
      {"aspect without viewport", kGame + "[netplay]\nlocal_viewport_aspect = \"16:9\"\n" + kRecompiler,
       "[netplay] local_viewport_aspect requires local_viewport"},
      {"no recompiler", kGame, path + ": missing [recompiler] block"},
      {"no seeds", kGame + "[recompiler]\nstrict = true\n", path + ": [recompiler] missing 'seeds' field"},
      {"discovery is case-sensitive", kGame + kRecompiler + "discovery = \"Reachable\"\n",
       path + ": [recompiler].discovery must be 'whole-image' or 'reachable'"},
      {"empty patch id", kGame + kRecompiler + "[[recompiler.patch]]\nid = \"\"\naddress = \"0\"\nexpected = \"0\"\nreplacement = \"0\"\n",
       "recompiler.patch.id must not be empty"},
      {"hex read before the id check",
       kGame + kRecompiler + "[[recompiler.patch]]\nid = \"\"\naddress = \"0\"\nexpected = \"q\"\nreplacement = \"0\"\n",
       "config field 'recompiler.patch.expected': expected hex string, got 'q' (invalid stoul argument)"},
      {"alignment before duplicates",
       kGame + kRecompiler + patch_ab + "[[recompiler.patch]]\nid = \"a\"\naddress = \"80010002\"\nexpected = \"0\"\nreplacement = \"0\"\n",
       path + ": recompiler patch 'a' address 0x80010002 is not instruction-aligned"},
      {"duplicate id",
       kGame + kRecompiler + patch_ab + "[[recompiler.patch]]\nid = \"a\"\naddress = \"80010004\"\nexpected = \"0\"\nreplacement = \"0\"\n",
       path + ": duplicate [[recompiler.patch]] id 'a'"},
      {"segment aliases are one site",
       kGame + kRecompiler + patch_ab + "[[recompiler.patch]]\nid = \"b\"\naddress = \"00010000\"\nexpected = \"0\"\nreplacement = \"0\"\n",
       path + ": duplicate [[recompiler.patch]] physical address 0x00010000 (KUSEG/KSEG aliases are one site)"},
      {"vsync keys set together", kGame + kRecompiler + "[load_accel.vsync_query]\nfunc = \"1\"\ncounter_addr = \"2\"\n",
       path + ": [load_accel.vsync_query] func, counter_addr, gpustat_ptr_addr, timer1_ptr_addr, and "
              "timer1_cache_addr must be set together"},
      {"syntax error", kGame + "[recompiler\n", "TOML syntax error in " + path + ": ..."},
      {"not UTF-8", kGame + kRecompiler + "note = \"\xC3\x28\"\n", path + ": game.toml is not valid UTF-8"},
      {"deep arrays", kGame + kRecompiler + "x = " + std::string(70, '[') + std::string(70, ']') + "\n",
       path + ": game.toml nests arrays, inline tables or dotted keys more than 64 levels deep"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string got = p.refusal(c.text);
    // A message ending in three dots is compared only up to them, which leaves the TOML library's
    // wording free. The size test comes first because size() - 3 would wrap around on a shorter
    // message.
    if (c.message.size() > 3 && c.message.compare(c.message.size() - 3, 3, "...") == 0)
      EXPECT_EQ(got.substr(0, c.message.size() - 3), c.message.substr(0, c.message.size() - 3)) << got;
    else
      EXPECT_EQ(got, c.message);
  }
  // Wrong TOML types and missing required keys fail with the library's own
  // exception, whatever its wording.
  for (const std::string text : {"[game]\nexe = \"a\"\n", "[game]\nname = 5\nexe = \"a\"\n", "game = 3\n"}) {
    // In turn: the required name is missing, name is a number, and game is a number instead of a
    // table.
    EXPECT_ANY_THROW(p.load(text)) << text;
  }
  // The lambda is called on the spot to turn the exception into a string. Without an exception it
  // gives an empty string, and the comparison fails.
  EXPECT_EQ([&] {
    try {
      load_game_config(p.root / "nothing.toml");
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string();
  }(), "game config not found: " + (p.root / "nothing.toml").string());
}

// Each part of a dotted name opens one more table, so a long name nests as deeply as brackets do
// and must meet the same bound of 64.
TEST(GameConfig, DottedKeysAndTableHeadersCountTowardsTheNestingBound) {
  Project p;
  std::string dotted = "a";
  // Gives 20001 parts, far above the bound, so the reader has to refuse the text by its clean
  // message rather than run into trouble with the depth.
  for (int i = 0; i < 20000; i++) dotted += ".a";
  const std::string refused = p.config.string() + ": game.toml nests arrays, inline tables or dotted keys more than 64 levels deep";
  // First as a dotted key inside [recompiler], then as a table header; both must give the same
  // message.
  EXPECT_EQ(p.refusal(kGame + kRecompiler + dotted + " = 1\n"), refused);
  EXPECT_EQ(p.refusal(kGame + kRecompiler + "[" + dotted + "]\n"), refused);
  // Dots inside strings, comments and values do not count.
  const std::string many_dots(200, '.');
  // 200 dots would break the bound if they were counted. The load also shows that unknown keys
  // such as note and v are no error.
  EXPECT_NO_THROW(p.load(kGame + kRecompiler + "# " + many_dots + "\nnote = \"" + many_dots + "\"\nv = 1.5\n"));
}

TEST(GameConfig, ImageAutoDetection) {
  Project p;
  write_exe(p.root / "build" / "GAME.EXE", 0x80010100, 0x80010000, 0x1801, 0x801FFF00);
  // Leaves out all four addresses, so each has to come from the image written above.
  const std::string head = "[game]\nname = \"x\"\nexe = \"build/GAME.EXE\"\n";
  GameConfig c = p.load(head + kRecompiler);
  EXPECT_EQ(c.load_address, 0x80010000u);
  EXPECT_EQ(c.entry_pc, 0x80010100u);
  EXPECT_EQ(c.text_size, 0x2000u);       // 0x1801 rounded up to a page
  EXPECT_EQ(c.stack_base, 0x801FFF00u);  // the header's stack base at 0x30
  // A header stack of 0 gives the default; values in the file win.
  write_exe(p.root / "build" / "GAME.EXE", 0x80010100, 0x80010000, 0x1000, 0);
  // The header says 0x1000 and the file says 0x4000. Only text_size is given, so the stack still
  // comes from the header, whose 0 means the default.
  c = p.load(head + "text_size = \"4000\"\n" + kRecompiler);
  EXPECT_EQ(c.stack_base, 0x801FFFF0u);
  EXPECT_EQ(c.text_size, 0x4000u);
  // All four given: the image is never opened, even when it is missing.
  fs::remove(p.root / "build" / "GAME.EXE");
  // The project holds no build/DEMO.EXE, the image kGame names, and the load must still succeed.
  EXPECT_NO_THROW(p.load(kGame + kRecompiler));
}

TEST(GameConfig, ProjectRootSearch) {
  TempDir d;
  // Eight levels are needed: the search looks at the file's folder and seven above it, here h up
  // to a. It so never leaves the temporary folder, and a marker elsewhere on the machine cannot
  // change the result.
  const fs::path deep = d.path / "a" / "b" / "c" / "d" / "e" / "f" / "g" / "h";
  fs::create_directories(deep);
  const fs::path file = deep / "game.toml";
  EXPECT_EQ(find_project_root(file), deep);  // nothing anywhere: the file's folder
  // An empty file is enough, since only its presence counts. It lies in f, two folders above the
  // file's own.
  write(deep.parent_path().parent_path() / "CMakeLists.txt", "");
  EXPECT_EQ(find_project_root(file), deep.parent_path().parent_path());
  // A marker in the eighth ancestor is beyond the search.
  fs::remove(deep.parent_path().parent_path() / "CMakeLists.txt");
  fs::path eighth = deep;
  // Climbs from h past a to the temporary folder itself, which is one step beyond the search.
  for (int i = 0; i < 8; i++) eighth = eighth.parent_path();
  write(eighth / ".gitignore", "");
  // The marker out of reach counts as none, so the result falls back to the file's folder.
  EXPECT_EQ(find_project_root(file), deep);
  write(eighth / "a" / ".gitignore", "");  // the seventh ancestor is found
  EXPECT_EQ(find_project_root(file), eighth / "a");
}

TEST(GameConfig, ParseHexAndOutputStem) {
  // Leading spaces, a sign and a 0x prefix are accepted, and reading stops at the first character
  // that is no hex digit: "0X80010000zz" gives 0x80010000, and "0xg" gives the 0 before the x.
  // "-1" wraps to 0xFFFFFFFF.
  struct Hex {
    const char* text;
    uint32_t value;
  } good[] = {{"80010000", 0x80010000},   {"0x80010000", 0x80010000}, {"0X80010000zz", 0x80010000},
              {"  ffffffff", 0xFFFFFFFF}, {"-1", 0xFFFFFFFF},         {"+10", 0x10},
              {"0x", 0},                  {"0xg", 0},                 {"0001", 1}};
  for (const Hex& h : good) EXPECT_EQ(parse_hex(h.text, "f"), h.value) << h.text;
  // 100000000 in hex is 2^32, one more than 32 bits can hold, and must be refused even where
  // unsigned long is 64 bits wide. The last two have no digit to read.
  struct Bad {
    const char* text;
    const char* message;
  } bad[] = {
      {"100000000", "config field 'f': expected hex string, got '100000000' (stoul argument out of range)"},
      {"-100000000", "config field 'f': expected hex string, got '-100000000' (stoul argument out of range)"},
      {"xyz", "config field 'f': expected hex string, got 'xyz' (invalid stoul argument)"},
      {"", "config field 'f': expected hex string, got '' (invalid stoul argument)"},
  };
  for (const Bad& b : bad) {
    try {
      parse_hex(b.text, "f");
      // Reached only when the bad text was accepted.
      ADD_FAILURE() << b.text;
    } catch (const std::runtime_error& e) {
      // std::stoul throws types derived from logic_error, which this handler would not catch, so
      // the check also requires that they are turned into a runtime_error naming the field.
      EXPECT_STREQ(e.what(), b.message);
    }
  }
  // Only .exe and .bin are dropped, in any mix of case. Another extension stays, a name that is
  // nothing but ".exe" gives an empty stem, and "exe" without a dot is left alone.
  struct Stem {
    const char* name;
    const char* stem;
  } stems[] = {{"GAME.EXE", "GAME"}, {"track.Bin", "track"}, {"boot.elf", "boot.elf"}, {".exe", ""}, {"exe", "exe"}};
  for (const Stem& s : stems) EXPECT_EQ(derive_out_stem(s.name), s.stem) << s.name;
}

}  // namespace
