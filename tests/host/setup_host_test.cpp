// The setup host's entry: which trees give a project root, and what apply
// writes into the launcher's configuration record for each (flags, texts,
// the disc roster from game.toml, build folder and program path); the
// game.toml disc-list scanner; and the built player's own folder, which is
// no project tree and so gets no setup flow.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "host/setup_host.h"
#include "launcher/recomp_launcher.h"
#include "psx-runtime/core/psx_runtime.h"
#include "tests/host/setup_fixture.h"

namespace {

namespace fs = std::filesystem;
using setup_fixture::write_text;
using namespace vor_setup;

// The game's table as the generator writes it, with a marker of its own.
const char* const kTexts[14] = {
    "VarothOrvane",
    "VAROTHORVANERECOMP_PROJECT_ROOT",
    "VAROTHORVANERECOMP_BUILD_DIR",
    "VAROTHORVANERECOMP_FORCE_SETUP",
    "tarvel/tarvel_cli.py",
    "game.toml",
    "game.toml",
    "generated/VORD_000.01_dispatch.c",
    "build-release",
    "psx-runtime",
    "Varoth_Orvane_Recompiled",
    "",
    "rebuild note",
    "generate-only note",
};

// Lays down the two files that together make a folder a project root here, game.toml and the SDK
// script. The default text has no disc list, so the roster stays untouched unless a row passes its
// own.
void make_project(const fs::path& root, const std::string& toml = "[game]\nname = \"x\"\n") {
  write_text(root / "game.toml", toml);
  write_text(root / "tarvel/tarvel_cli.py", "");
}

// Both dispatch files have to exist before the sources count as present: the game's marker named
// in kTexts and the BIOS one inside the SDK. The row that writes the marker alone still expects
// first_run_setup 1.
void make_sources(const fs::path& root) {
  write_text(root / "generated/VORD_000.01_dispatch.c", "");
  write_text(root / "tarvel/generated/OpenBIOS_dispatch.c", "");
}

struct SetupApply : setup_fixture::SetupTest {
  // Starts from a zeroed record, so a field the call leaves alone reads as 0 or null and a row can
  // tell written from unwritten. The root, build folder, program path and ready flag are globals
  // of the host, read after the call.
  RecompLauncherCConfig apply(const char* const* texts = kTexts) {
    RecompLauncherCConfig c;
    std::memset(&c, 0, sizeof c);
    tarvel_codegen_host_apply(&c, texts);
    return c;
  }
};

// Makes a null label comparable: std::string must not be built from null, and a null expectation
// then matches only a field that was not written or holds this very text.
std::string text(const char* s) { return s ? s : "(null)"; }

// A row builds its tree below the fixture's root, runs apply once and compares the record and the
// host's globals. Three outcomes occur: no flow (generate_label null), generation only (label
// `only`), and the whole flow with rebuild and relaunch (label `full`).
TEST_F(SetupApply, trees_and_what_the_record_gets) {
  // A null project expects an empty g_project_root. An empty build_dir or exe expects that global
  // to be empty, while a null build_dir skips its check; exe is dereferenced without a null test,
  // so a row has to give a string.
  struct Row {
    const char* name;
    std::function<void(const fs::path&)> make;  // builds the tree, sets the working folder and variables
    const char* project;                        // found root below the fixture, or null
    int setup;                                  // first_run_setup and setup_requires_generate
    const char* generate_label;                 // null: not written
    const char* done_text;
    std::vector<std::string> roster;  // below the fixture when relative
    const char* build_dir;            // below the fixture
    const char* exe;
  };
  // The checks below compare generate_label with this pointer, not with its characters. A row of
  // the whole flow must therefore name this variable; an equal literal written out in the row need
  // not have the same address.
  const char* full = "Generate & rebuild\xE2\x80\xA6";
  const char* only = "Generate sources\xE2\x80\xA6";
  const char* building = "Sources ready \xE2\x80\x94 building\xE2\x80\xA6";
  // The upward search has a limit, and these two folders sit on either side of it: from p/1/…/9
  // the root p is nine parents up and is found, from p/1/…/10 it is ten up and is not.
  const std::string deep9 = "p/1/2/3/4/5/6/7/8/9", deep10 = deep9 + "/10";
  const Row rows[] = {
      {"root variable without the SDK script is ignored",
       [](const fs::path& r) {
         // Only game.toml goes into fake, so the folder the variable names does not qualify. The
         // search then starts from the working folder p/sub and finds p one level up.
         write_text(r / "fake/game.toml", "");
         setenv("VAROTHORVANERECOMP_PROJECT_ROOT", (r / "fake").c_str(), 1);
         make_project(r / "p");
         fs::create_directories(r / "p/sub");
         fs::current_path(r / "p/sub");
       },
       "p", 1, full, building, {}, "p/build-release", "p/build-release/Varoth_Orvane_Recompiled"},
      {"root variable that names a project",
       [](const fs::path& r) {
         // This row leaves the working folder at saved_cwd, so p is reached through the variable
         // alone. The build folder made here exists, and so it is expected in place of the table's
         // build-release.
         make_project(r / "p");
         make_sources(r / "p");
         fs::create_directories(r / "p/build");
         setenv("VAROTHORVANERECOMP_PROJECT_ROOT", (r / "p").c_str(), 1);
       },
       "p", 0, full, building, {}, "p/build", "p/build/Varoth_Orvane_Recompiled"},
      {"nine levels below the root",
       [&](const fs::path& r) {
         make_project(r / "p");
         fs::create_directories(r / deep9);
         fs::current_path(r / deep9);
       },
       "p", 1, full, building, {}, "p/build-release", "p/build-release/Varoth_Orvane_Recompiled"},
      {"ten levels below the root",
       [&](const fs::path& r) {
         // With no root found nothing of the flow is written: no labels, no roster, and both path
         // globals empty.
         make_project(r / "p");
         fs::create_directories(r / deep10);
         fs::current_path(r / deep10);
       },
       nullptr, 0, nullptr, nullptr, {}, "", ""},
      {"below releases/",
       [](const fs::path& r) {
         // No parent of x/releases/v1 is a project. The root comes from the folder that holds
         // releases, by way of its src/current.
         make_project(r / "x/src/current");
         fs::create_directories(r / "x/releases/v1");
         fs::current_path(r / "x/releases/v1");
       },
       "x/src/current", 1, full, building, {}, "x/src/current/build-release",
       "x/src/current/build-release/Varoth_Orvane_Recompiled"},
      {"in releases/ itself",
       [](const fs::path& r) {
         // The capital R matters: the folder's name is matched without regard to case. The working
         // folder is the releases folder itself here, not one below it.
         make_project(r / "x/src/current");
         fs::create_directories(r / "x/Releases");
         fs::current_path(r / "x/Releases");
       },
       "x/src/current", 1, full, building, {}, "x/src/current/build-release",
       "x/src/current/build-release/Varoth_Orvane_Recompiled"},
      {"no project, forced",
       [](const fs::path& r) {
         // Forcing raises the two setup flags even without a project, but the labels and callbacks
         // stay unwritten and g_ready stays false.
         fs::current_path(r);
         setenv("VAROTHORVANERECOMP_FORCE_SETUP", "yes", 1);
       },
       nullptr, 1, nullptr, nullptr, {}, "", ""},
      {"an existing build folder and the program's name file",
       [](const fs::path& r) {
         // Two candidate build folders exist and build is expected over build-ci. From the name
         // file only the first line counts, with its trailing space, tab and carriage return cut,
         // which leaves Custom_Name.
         make_project(r / "p");
         fs::create_directories(r / "p/build-ci");
         fs::create_directories(r / "p/build");
         write_text(r / "p/build/tarvel_exe_name-psx-runtime.txt", "Custom_Name \t\r\nignored\n");
         fs::current_path(r / "p");
       },
       "p", 1, full, building, {}, "p/build", "p/build/Custom_Name"},
      {"a build folder that cannot be formed offers generation only",
       [](const fs::path& r) {
         // A name of 1,100 characters does not fit the host's path buffer, so g_build_dir and
         // g_exe_path are expected empty. Without a build folder there is nothing to rebuild, and
         // the label falls back to `only`.
         make_project(r / "p");
         setenv("VAROTHORVANERECOMP_BUILD_DIR", std::string(1100, 'b').c_str(), 1);
         fs::current_path(r / "p");
       },
       "p", 1, only, "Sources generated. Rebuild manually, then relaunch.", {}, "", ""},
      {"a program path that cannot be formed offers generation only",
       [](const fs::path& r) {
         // The folder has 1,081 characters with its slash; another slash and the 24-character base
         // name bring the program path to at least 1,106, which is too long. The null build_dir in
         // this row leaves g_build_dir unchecked.
         make_project(r / "p");
         setenv("VAROTHORVANERECOMP_BUILD_DIR", ("/" + std::string(1080, 'b')).c_str(), 1);
         fs::current_path(r / "p");
       },
       "p", 1, only, "Sources generated. Rebuild manually, then relaunch.", {}, nullptr, ""},
      {"sources present: no setup",
       [](const fs::path& r) {
         make_project(r / "p");
         make_sources(r / "p");
         fs::current_path(r / "p");
       },
       "p", 0, full, building, {}, "p/build-release", "p/build-release/Varoth_Orvane_Recompiled"},
      {"sources present, force variable 0: no setup",
       [](const fs::path& r) {
         // The value 0 counts as not forced, although the variable is set.
         make_project(r / "p");
         make_sources(r / "p");
         setenv("VAROTHORVANERECOMP_FORCE_SETUP", "0", 1);
         fs::current_path(r / "p");
       },
       "p", 0, full, building, {}, "p/build-release", "p/build-release/Varoth_Orvane_Recompiled"},
      {"sources present, forced",
       [](const fs::path& r) {
         // Forcing wins over sources that are present: the setup flags go to 1, while labels,
         // callbacks and paths are the same as without the variable.
         make_project(r / "p");
         make_sources(r / "p");
         setenv("VAROTHORVANERECOMP_FORCE_SETUP", "yes", 1);
         fs::current_path(r / "p");
       },
       "p", 1, full, building, {}, "p/build-release", "p/build-release/Varoth_Orvane_Recompiled"},
      {"marker without BIOS backends: sources missing",
       [](const fs::path& r) {
         make_project(r / "p");
         write_text(r / "p/generated/VORD_000.01_dispatch.c", "");
         fs::current_path(r / "p");
       },
       "p", 1, full, building, {}, "p/build-release", "p/build-release/Varoth_Orvane_Recompiled"},
      {"one disc leaves the roster alone",
       [](const fs::path& r) {
         // A roster needs at least two discs. With one, disc_roster_count stays 0 and
         // persist_setup_discs stays null.
         make_project(r / "p", "[game]\ndiscs = [\"disc/one.cue\"]\n");
         fs::current_path(r / "p");
       },
       "p", 1, full, building, {}, "p/build-release", "p/build-release/Varoth_Orvane_Recompiled"},
      {"relative discs are joined to the root",
       [](const fs::path& r) {
         // The absolute path is passed on as it is, the other two get the root in front, and the
         // order of the list is kept: the discs are numbered 1, 2 and 3.
         make_project(r / "p", "[game]\ndiscs = [\"disc/one.cue\", \"/abs/two.cue\", \"three.cue\"]\n");
         fs::current_path(r / "p");
       },
       "p", 1, full, building, {"p/disc/one.cue", "/abs/two.cue", "p/three.cue"}, "p/build-release",
       "p/build-release/Varoth_Orvane_Recompiled"},
      {"a missing configuration file stops before the flow",
       [](const fs::path& r) {
         // The tree itself is complete; the loop below swaps the table's configuration name for
         // this row. The table holds game.toml twice and just one entry changes, so p is still
         // found as the root.
         make_project(r / "p");
         fs::current_path(r / "p");
       },
       "p", 0, nullptr, nullptr, {}, "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The rows share one fixture folder, so what the row before built has to go first; a leftover
    // p or x could be found by the next search.
    fs::remove_all(root / "p");
    fs::remove_all(root / "x");
    fs::remove_all(root / "fake");
    // The row before may have left the working folder inside a tree just deleted. Rows that set
    // none of their own also rely on this starting point.
    fs::current_path(saved_cwd);
    for (const char* v : {"VAROTHORVANERECOMP_PROJECT_ROOT", "VAROTHORVANERECOMP_BUILD_DIR",
                          "VAROTHORVANERECOMP_FORCE_SETUP"})
      unsetenv(v);
    row.make(root);
    const char* const* texts = kTexts;
    const char* other_config[14];
    // The row is recognised by its name, so this string and the one in the table have to stay
    // equal. The copy is of pointers only, and the shared kTexts is not changed.
    if (std::strcmp(row.name, "a missing configuration file stops before the flow") == 0) {
      std::memcpy(other_config, kTexts, sizeof other_config);
      other_config[kCfgConfigName] = "absent.toml";
      texts = other_config;
    }
    const RecompLauncherCConfig c = apply(texts);
    // These two are set in every row, with or without a project.
    EXPECT_EQ(c.codegen_present, 1);
    EXPECT_EQ(c.offer_bios_choice, 1);
    // The globals outlive a call, so an empty expectation also shows that the root of the row
    // before was cleared.
    EXPECT_EQ(std::string(g_project_root), row.project ? (root / row.project).string() : "");
    EXPECT_EQ(c.first_run_setup, row.setup);
    EXPECT_EQ(c.setup_requires_generate, row.setup);
    EXPECT_EQ(text(c.generate_label), text(row.generate_label));
    EXPECT_EQ(text(c.prepare_done_text), text(row.done_text));
    // A row with a label is a row with a flow; g_ready, the BIOS texts and the generate and
    // persist callbacks depend on this, and the rebuild side further on `whole`.
    const bool flow = row.generate_label != nullptr;
    EXPECT_EQ(c.offer_bios_regen, flow ? 1 : 0);
    EXPECT_EQ(g_ready, flow);
    if (flow) {
      EXPECT_EQ(text(c.bios_regen_label), "Generate BIOS + game C & rebuild");
      EXPECT_EQ(text(c.prepare_status_text), "Generating BIOS + game sources\xE2\x80\xA6");
      EXPECT_EQ(text(c.generate_help), text(row.generate_label == full ? "rebuild note" : "generate-only note"));
    }
    const bool whole = row.generate_label == full;
    EXPECT_EQ(c.build_after_generate, whole ? 1 : 0);
    EXPECT_EQ(c.relaunch_after_build, whole ? 1 : 0);
    EXPECT_EQ(c.offer_toolchain_step, whole ? 1 : 0);
    if (whole) {
      EXPECT_EQ(text(c.rebuild_status_text), "Scheduling rebuild\xE2\x80\xA6");
      EXPECT_EQ(text(c.rebuild_done_text),
                "Exiting for rebuild \xE2\x80\x94 a helper script will finish the build\xE2\x80\xA6");
      EXPECT_EQ(text(c.pgo_status_text), "Scheduling FMV PGO optimize\xE2\x80\xA6");
      EXPECT_EQ(text(c.pgo_done_text), "Exiting for PGO train + rebuild\xE2\x80\xA6");
    }
    // The remembered choices come with every flow, the toolchain callbacks
    // with the whole one, and so do the rebuild callbacks; generate with every flow.
    EXPECT_EQ(c.persist_setup, flow ? &host_persist_setup : nullptr);
    EXPECT_EQ(c.persist_setup_discs, flow && row.roster.size() >= 2 ? &host_persist_setup_discs : nullptr);
    EXPECT_EQ(c.toolchain_ready != nullptr, whole);
    EXPECT_EQ(c.ensure_toolchain, whole ? &host_ensure_toolchain_with_progress : nullptr);
    EXPECT_EQ(c.toolchain_update_available, whole ? &host_toolchain_update_available : nullptr);
    EXPECT_EQ(c.toolchain_repair_note, whole ? &host_toolchain_repair_note : nullptr);
    EXPECT_EQ(c.generate, flow ? &host_prepare_generate : nullptr);
    EXPECT_EQ(c.rebuild, whole ? &host_rebuild_game : nullptr);
    EXPECT_EQ(c.pgo_optimize, whole ? &host_pgo_optimize : nullptr);
    EXPECT_EQ(c.fmv_timing_optimize, nullptr);
    // Fatal on purpose of the loop below, which reads one record entry for each expected disc.
    ASSERT_EQ(c.disc_roster_count, (int)row.roster.size());
    for (size_t i = 0; i < row.roster.size(); i++) {
      const std::string want = row.roster[i][0] == '/' ? row.roster[i] : (root / row.roster[i]).string();
      EXPECT_EQ(c.disc_roster[i].number, (int)i + 1);
      EXPECT_EQ(c.disc_roster[i].label, nullptr);
      EXPECT_EQ(text(c.disc_roster[i].path), want);
    }
    if (row.build_dir) {
      EXPECT_EQ(std::string(g_build_dir), *row.build_dir ? (root / row.build_dir).string() : "");
    }
    EXPECT_EQ(std::string(g_exe_path), *row.exe ? (root / row.exe).string() : "");
  }
}

TEST_F(SetupApply, a_table_without_target_or_base_name_leaves_the_record_untouched) {
  make_project(root / "p");
  fs::current_path(root / "p");
  // A null in either of these two entries makes the call return before it writes anything.
  for (int missing : {kCfgCmakeTarget, kCfgExeBasename}) {
    const char* texts[14];
    std::memcpy(texts, kTexts, sizeof texts);
    texts[missing] = nullptr;
    RecompLauncherCConfig c, before;
    // The pattern is not zero, so that a field written as 0 would show as well. The copy is taken
    // bytewise, padding included, which makes memcmp valid for the whole record.
    std::memset(&c, 0x5A, sizeof c);
    std::memcpy(&before, &c, sizeof c);
    tarvel_codegen_host_apply(&c, texts);
    EXPECT_EQ(std::memcmp(&c, &before, sizeof c), 0) << missing;
  }
  RecompLauncherCConfig c;
  std::memset(&c, 0, sizeof c);
  tarvel_codegen_host_apply(&c, nullptr);
  EXPECT_EQ(c.codegen_present, 0);
  // Nothing is left to compare here: the call with a null record only has to return.
  tarvel_codegen_host_apply(nullptr, kTexts);
}

TEST_F(SetupApply, empty_table_entries_take_their_defaults) {
  // The entries not set below are null, which must lead to defaults; target and base name are
  // filled in because a null there would stop the call.
  const char* texts[14] = {};
  texts[kCfgCmakeTarget] = "";
  texts[kCfgExeBasename] = "Game_Exe";
  make_project(root / "p");
  fs::create_directories(root / "p/build");
  // With no variable name in the table, the default TARVEL_PROJECT_ROOT is read. The working
  // folder is not moved, so p is found through it.
  setenv("TARVEL_PROJECT_ROOT", (root / "p").c_str(), 1);
  RecompLauncherCConfig c;
  std::memset(&c, 0, sizeof c);
  tarvel_codegen_host_apply(&c, texts);
  EXPECT_EQ(std::string(g_display), "Game");
  EXPECT_EQ(std::string(g_build_dir), (root / "p/build").string());
  EXPECT_EQ(std::string(g_exe_path), (root / "p/build/Game_Exe").string());
  EXPECT_EQ(text(c.generate_help),
            "Uses your disc with the local tarvel SDK to regenerate generated/, then quits and rebuilds via a helper "
            "so the running .exe is not locked.");
  EXPECT_EQ(c.first_run_setup, 1);  // the default marker does not exist
}

TEST_F(SetupApply, the_built_players_folder_gets_no_setup_flow) {
  // The player's own folder holds game.toml but no SDK script.
  const fs::path player = fs::path(VOR_HOST_GAME_TOML).parent_path();
  // Both conditions are checked first, since a changed player folder would otherwise make the
  // result below mean something else.
  ASSERT_TRUE(fs::exists(player / "game.toml"));
  ASSERT_FALSE(fs::exists(player / "tarvel/tarvel_cli.py"));
  fs::current_path(player);
  RecompLauncherCConfig c, expect;
  std::memset(&c, 0, sizeof c);
  std::memset(&expect, 0, sizeof expect);
  psx_game_codegen_setup_apply(&c);  // the game dispatch unit's own table
  // Apart from these two flags the record must still be zero, and the bytewise comparison covers
  // fields that no other check names.
  expect.codegen_present = 1;
  expect.offer_bios_choice = 1;
  EXPECT_EQ(std::memcmp(&c, &expect, sizeof c), 0);
  EXPECT_FALSE(g_ready);
}

// ---- The disc list of game.toml -----------------------------------------------------

struct SetupDiscs : setup_fixture::SetupTest {};

// The scanner reads game.toml line by line and hands back at most eight paths. It takes text
// between quotes as it stands: a backslash does not escape the quote after it, and an unclosed
// quote is dropped while the list goes on in the next line.
TEST_F(SetupDiscs, scanner_rows) {
  std::string nine = "[game]\ndiscs = [";
  for (int i = 1; i <= 9; i++) nine += "\"d" + std::to_string(i) + ".cue\", ";
  nine += "]\n";
  // With its terminator the first string takes 1,024 bytes and is kept, the second takes 1,025 and
  // is dropped. The long one stands first in its row, so the scan has to go on after dropping it.
  const std::string long_ok(1023, 'a'), long_bad(1024, 'b');
  const struct {
    const char* name;
    std::string toml;
    std::vector<std::string> paths;
  } rows[] = {
      {"two paths and a comment", "[game]\ndiscs = [\"a.cue\", \"b.cue\"] # two\n", {"a.cue", "b.cue"}},
      {"another table", "[other]\ndiscs = [\"a.cue\", \"b.cue\"]\n", {}},
      {"over several lines with comments",
       "# top\n[game]\nname = \"g\"\n\tdiscs\t = [\n  # first\n  \"one.cue\", # one\n\n  \"two.cue\"\n  ,\"three.cue\"]\n",
       {"one.cue", "two.cue", "three.cue"}},
      {"nine paths keep eight", nine, {"d1.cue", "d2.cue", "d3.cue", "d4.cue", "d5.cue", "d6.cue", "d7.cue", "d8.cue"}},
      {"a 1,024-character path is dropped", "[game]\ndiscs = [\n\"" + long_bad + "\",\n\"" + long_ok + "\"]\n", {long_ok}},
      {"backslashes are ordinary", "[game]\ndiscs = [\"C:\\disc\\a.cue\", \"b\\\"]\n", {"C:\\disc\\a.cue", "b\\"}},
      {"the closing bracket ends the scan",
       "[game]\ndiscs = [\"a.cue\"]\n[game]\ndiscs = [\"b.cue\"]\n", {"a.cue"}},
      {"a table after game ends it", "[game]\n[game.extra]\ndiscs = [\"a.cue\"]\n", {}},
      {"a longer key is another key", "[game]\ndisc_serials = [\"a\"]\ndiscs_extra = [\"b\"]\ndiscs=[\"c\"]\n", {"c"}},
      {"an unclosed quote goes on below", "[game]\ndiscs = [\"a.cue\", \"unclosed\n\"b.cue\"]\n", {"a.cue", "b.cue"}},
      {"a hash inside quotes is kept", "[game]\ndiscs = [\"a#1.cue\"]\n", {"a#1.cue"}},
      {"crlf lines", "[game]\r\ndiscs = [\"a.cue\",\r\n\"b.cue\"]\r\n", {"a.cue", "b.cue"}},
      {"no file", "", {}},
  };
  for (const auto& row : rows) {
    const fs::path toml = root / "game.toml";
    fs::remove(toml);
    // A row with empty text gets no file at all, which is why the one before is removed first; a
    // missing file gives 0 discs.
    if (!row.toml.empty()) write_text(toml, row.toml);
    char paths[kMaxDiscs][kRootCap];
    const int n = scan_game_toml_discs(toml.c_str(), paths);
    // Fatal, because the loop below indexes the row's paths up to n, and the buffer is not
    // initialised beyond what the scan wrote.
    ASSERT_EQ(n, (int)row.paths.size()) << row.name;
    for (int i = 0; i < n; i++) EXPECT_EQ(std::string(paths[i]), row.paths[i]) << row.name << " #" << i;
  }
  // A FIFO in place of the file is not waited on.
  const fs::path fifo = root / "fifo.toml";
  // Opening a FIFO for reading normally blocks until a writer comes, and none does here. A scan
  // that waited would hang the test; it has to return with 0 discs.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  char paths[kMaxDiscs][kRootCap];
  EXPECT_EQ(scan_game_toml_discs(fifo.c_str(), paths), 0);
}

}  // namespace
