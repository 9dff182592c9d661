// Mod state file: the exact bytes save_state writes (quotes, line feeds,
// control bytes, dotted keys) and that they read back, the reader's table of
// malformed and odd files, recovery of a complete state.toml.tmp, and the
// writer's failures.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "mod_fixture.h"
#include "platform/file.h"
#include "tests/support/fifo_trap.h"
#include "psx-runtime/mods/mod_manager.h"

namespace TarvelV4 {
namespace {

using namespace test;

// The selections as one text, for comparing whole maps.
std::string dump(const std::map<std::string, ModSelection>& selections) {
  // std::map hands out its ids in sorted order, so equal selections give equal text no matter in
  // which order they were filled in. The expected strings below rely on this.
  std::string out;
  for (const auto& [id, s] : selections) {
    out += "[" + id + "] enabled=" + (s.enabled ? "1" : "0") + " version=" + s.version + "\n";
    for (const auto& [k, v] : s.values) out += "  value " + k + "=" + v + "\n";
    for (const auto& [fid, f] : s.features) {
      // The switch and whether it was chosen are printed apart, because a feature left alone and
      // one explicitly turned off both have enabled=0 and only set= tells them apart.
      out += "  feature " + fid + " enabled=" + (f.enabled ? "1" : "0") + " set=" + (f.enabled_set ? "1" : "0") + "\n";
      for (const auto& [k, v] : f.values) out += "    value " + k + "=" + v + "\n";
      for (const auto& [k, v] : f.resources) out += "    resource " + k + "=" + v + "\n";
    }
  }
  return out;
}

// A mods root with one legacy and one feature-style package.
void write_catalog(const fs::path& root) {
  write_text(root / "installed/leg/1.0.0/manifest.toml", legacy_manifest("leg", "1.0.0"));
  // Feature f says nothing about its default while g is on by default, which lets a test see the
  // manifest default reach the file for a feature nobody chose.
  write_text(root / "installed/feat/1.0.0/manifest.toml",
             feature_manifest("feat", "1.0.0", feature_table("f") + feature_table("g", "default_enabled = true\n")));
}

// Fills one manager with awkward selections, compares the saved file byte for byte, then loads it
// into a second manager and compares the two maps as text.
TEST(ModStateFile, SavesExactBytesAndReadsThemBack) {
  TempFolder folder;
  write_catalog(folder.path());
  ModPackageManager manager(folder.path());
  // The scan has to come before the save: the writer needs the manifests to tell a feature-style
  // package from a legacy one and to find the default of feature g.
  ASSERT_TRUE(manager.scan());
  // The references taken here stay valid while further ids are added, since inserting into a
  // std::map does not move its elements. The edits after the reload depend on that.
  ModSelection& leg = manager.selections["leg"];
  leg.enabled = true;
  // Without quotes TOML would read this key as a table opt holding a key dotted, so the writer
  // must quote it. The value brings a quote, a line feed and a carriage return that need escapes.
  leg.values["opt.dotted"] = "a\"b\nc\rd";
  leg.values["plain"] = std::string("tab\there\\ \x01\x1f\x7f \xc3\xa9");
  ModSelection& feat = manager.selections["feat"];
  feat.version = "1.0.0";
  feat.enabled = true;  // a feature-style package's switch is not written
  // Package-level values belong to legacy packages. For this feature-style one they must be
  // missing from the file.
  feat.values["lost"] = "x";
  feat.features["f"].enabled = true;
  feat.features["f"].enabled_set = true;
  feat.features["f"].values["mode"] = "x";
  feat.features["f"].resources["pack"] = "/some/path with \"quote\"";
  feat.features["g"];  // not chosen: written with the manifest default (true)
  // No manifest exists for this id. The save must still keep its record and its feature, so that a
  // package absent from the catalog does not lose its choices.
  ModSelection& gone = manager.selections["gone"];
  gone.enabled = true;
  // enabled_set stays false here, and with no manifest to give a default the file gets the value
  // held in enabled.
  gone.features["h"].enabled = true;
  ASSERT_TRUE(manager.save_state());

  // Packages come first, sorted by id, then features sorted by package and id. Lines and tables
  // with nothing to say are left out: gone has no version line, and g has no values or resources
  // table.
  const std::string expected =
      "format_version = 2\n"
      "\n[[package]]\nid = \"feat\"\nversion = \"1.0.0\"\n"
      "\n[[package]]\nid = \"gone\"\n"
      "\n[[package]]\nid = \"leg\"\nenabled = true\n[package.values]\n"
      "\"opt.dotted\" = \"a\\\"b\\nc\\rd\"\n"
      "plain = \"tab\there\\\\ \\u0001\\u001F\\u007F \xc3\xa9\"\n"
      "\n[[feature]]\npackage_id = \"feat\"\nid = \"f\"\nenabled = true\n"
      "[feature.values]\nmode = \"x\"\n[feature.resources]\npack = \"/some/path with \\\"quote\\\"\"\n"
      "\n[[feature]]\npackage_id = \"feat\"\nid = \"g\"\nenabled = true\n"
      "\n[[feature]]\npackage_id = \"gone\"\nid = \"h\"\nenabled = true\n";
  EXPECT_EQ(read_text(folder.path() / "state.toml"), expected);
  // The save goes through a temporary file that is renamed into place, so a finished save leaves
  // none behind.
  EXPECT_FALSE(fs::exists(folder.path() / "state.toml.tmp"));

  // A second manager starts with no selections, so whatever it holds after the load came from the
  // file.
  ModPackageManager reloaded(folder.path());
  ASSERT_TRUE(reloaded.scan());
  std::string error;
  ASSERT_TRUE(reloaded.load_state(&error)) << error;
  // What the file cannot carry: the feature-style package's switch and
  // values, an uncatalogued package's switch; every feature becomes explicit.
  feat.enabled = false;
  feat.values.clear();
  gone.enabled = false;
  // g was written as enabled = true from its manifest default, so it returns as an explicit
  // choice.
  feat.features["g"].enabled = true;
  feat.features["g"].enabled_set = true;
  gone.features["h"].enabled_set = true;
  EXPECT_EQ(dump(reloaded.selections), dump(manager.selections));
}

TEST(ModStateFile, ReaderTable) {
  // Marks the cases whose message comes from TOML parsing or typed access. Only the path prefix is
  // checked for them, so the exact wording stays free.
  const std::string any_toml_error = "<toml>";
  struct Case {
    std::string name;
    std::string text;
    std::string error;  // after "path: "; empty: accepted
    std::string selections;  // dump() afterwards
  };
  const std::string v2 = "format_version = 2\n";
  // A refused file may still leave selections: upper_case_id keeps the package ok that was read
  // before the bad id, so a failed load does not roll back. The 97-letter id is one over the
  // longest that valid_identifier takes.
  const std::vector<Case> cases = {
      {"format_version_3", "format_version = 3\n[[package]]\nid = \"a\"\n", "unsupported state format_version", ""},
      {"format_version_missing", "[[package]]\nid = \"a\"\n", any_toml_error, ""},
      {"format_version_not_integer", "format_version = \"2\"\n", any_toml_error, ""},
      {"syntax_error", "format_version = 2\n[[package]\n", any_toml_error, ""},
      {"deep_array", v2 + "x = " + std::string(100000, '[') + "\n", "state file nests more than 64 levels deep", ""},
      {"long_dotted_key", v2 + "[[package]]\nid = \"a\"\nvalues.a" + [] {
         std::string parts;
         // Each dotted part opens one more table level, so 20000 parts nest far past 64 without a
         // single bracket. Counting brackets alone would miss this case.
         for (int i = 0; i < 20000; i++) parts += ".k";
         return parts;
       }() + " = 1\n", "state file nests more than 64 levels deep", ""},
      {"brackets_inside_strings_do_not_count",
       v2 + "[[package]]\nid = \"a\"\nversion = \"" + std::string(100, '[') + "\" # [[[[\n", "",
       "[a] enabled=0 version=" + std::string(100, '[') + "\n"},
      {"not_utf8", "format_version = 2\n[[package]]\nid = \"a\xff\"\n", "state file is not valid UTF-8", ""},
      {"upper_case_id", v2 + "[[package]]\nid = \"ok\"\n[[package]]\nid = \"Demo\"\n", "invalid state package id",
       "[ok] enabled=0 version=\n"},
      {"leading_dot_id", v2 + "[[package]]\nid = \".a\"\n", "invalid state package id", ""},
      {"long_id", v2 + "[[package]]\nid = \"" + std::string(97, 'a') + "\"\n", "invalid state package id", ""},
      {"id_missing", v2 + "[[package]]\nenabled = true\n", any_toml_error, ""},
      {"package_not_array", v2 + "package = 1\n", any_toml_error, ""},
      {"float_value", v2 + "[[package]]\nid = \"a\"\nvalues = { x = 1.5 }\n", "state option values must be scalar", ""},
      {"values_not_table", v2 + "[[package]]\nid = \"a\"\nvalues = 1\n", any_toml_error, ""},
      {"scalar_values_as_text",
       v2 + "[[package]]\nid = \"a\"\nenabled = true\nversion = \"1.0.0\"\nvalues = { n = 2, b = true, s = \"fast\", m = -3 }\n", "",
       "[a] enabled=1 version=1.0.0\n  value b=true\n  value m=-3\n  value n=2\n  value s=fast\n"},
      {"odd_types_fall_back", v2 + "[[package]]\nid = \"a\"\nenabled = 1\nversion = 3\nextra = \"ignored\"\n", "",
       "[a] enabled=0 version=\n"},
      {"later_package_replaces", v2 + "[[package]]\nid = \"a\"\nversion = \"1\"\nvalues = { x = 1 }\n[[package]]\nid = \"a\"\n", "",
       "[a] enabled=0 version=\n"},
      {"v1_ignores_features",
       "format_version = 1\n[[package]]\nid = \"a\"\n[[feature]]\npackage_id = \"a\"\nid = \"f\"\nenabled = true\n", "",
       "[a] enabled=0 version=\n"},
      {"feature_without_package_table",
       v2 + "[[feature]]\npackage_id = \"b\"\nid = \"f\"\nenabled = false\nvalues = { o = \"v\" }\nresources = { r = \"/p\" }\n", "",
       "[b] enabled=0 version=\n  feature f enabled=0 set=1\n    value o=v\n    resource r=/p\n"},
      {"feature_without_enabled", v2 + "[[feature]]\npackage_id = \"b\"\nid = \"f\"\n", any_toml_error, ""},
      {"feature_enabled_not_bool", v2 + "[[feature]]\npackage_id = \"b\"\nid = \"f\"\nenabled = 1\n", any_toml_error, ""},
      {"feature_bad_package_id", v2 + "[[feature]]\npackage_id = \"B\"\nid = \"f\"\nenabled = true\n",
       "invalid state feature identity", ""},
      {"feature_bad_id", v2 + "[[feature]]\npackage_id = \"b\"\nid = \"f.\"\nenabled = true\n",
       "invalid state feature identity", ""},
      {"feature_value_array", v2 + "[[feature]]\npackage_id = \"b\"\nid = \"f\"\nenabled = true\nvalues = { o = [1] }\n",
       "state feature option values must be scalar", ""},
      {"resource_bad_key", v2 + "[[feature]]\npackage_id = \"b\"\nid = \"f\"\nenabled = true\nresources = { R = \"/p\" }\n",
       "invalid state feature resource id", ""},
      {"resource_not_string", v2 + "[[feature]]\npackage_id = \"b\"\nid = \"f\"\nenabled = true\nresources = { r = 1 }\n",
       "state feature resource paths must be strings", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    write_text(folder.path() / "state.toml", c.text);
    ModPackageManager manager(folder.path());
    // No expected text contains this entry, so every row, refused ones included, also proves that
    // the load drops the selections held before it.
    manager.selections["stale"];
    std::string error;
    const bool ok = manager.load_state(&error);
    EXPECT_EQ(ok, c.error.empty()) << error;
    const std::string prefix = (folder.path() / "state.toml").string() + ": ";
    if (!ok) {
      // rfind with position 0 asks whether the text starts with the prefix. It has to be an
      // ASSERT, since substr below throws when the message is shorter than the prefix.
      ASSERT_EQ(error.rfind(prefix, 0), 0u) << error;
      if (c.error != any_toml_error) {
        EXPECT_EQ(error.substr(prefix.size()), c.error);
      }
    }
    // Compared for refused files too, because what a failed load leaves behind is part of the
    // table.
    EXPECT_EQ(dump(manager.selections), c.selections);
  }
}

TEST(ModStateFile, MissingFileLoadsNothingAndCompleteTemporaryIsRecovered) {
  TempFolder folder;
  ModPackageManager manager(folder.path());
  manager.selections["stale"];
  // A missing file is a normal first start: the load succeeds and empties the map instead of
  // reporting an error.
  EXPECT_TRUE(manager.load_state());
  EXPECT_TRUE(manager.selections.empty());

  // A save that stopped before its rename: the whole file is taken and put in place.
  write_text(folder.path() / "state.toml.tmp", "format_version = 2\n\n[[package]]\nid = \"a\"\nenabled = true\n");
  EXPECT_TRUE(manager.load_state());
  EXPECT_EQ(dump(manager.selections), "[a] enabled=1 version=\n");
  // Loading changes the disk here: the recovered temporary file is renamed to state.toml, so the
  // next load finds it in the usual place.
  EXPECT_TRUE(fs::exists(folder.path() / "state.toml"));
  EXPECT_FALSE(fs::exists(folder.path() / "state.toml.tmp"));

  // A partly written temporary file beside no state.toml counts as no state.
  fs::remove(folder.path() / "state.toml");
  // The text stops inside a string, so it cannot parse as TOML and cannot pass for a complete
  // save.
  write_text(folder.path() / "state.toml.tmp", "format_version = 2\n\n[[package]]\nid = \"a");
  std::string error;
  EXPECT_TRUE(manager.load_state(&error)) << error;
  // Package a from the load before is gone as well, so the torn file neither adds selections nor
  // keeps old ones.
  EXPECT_TRUE(manager.selections.empty());
}

// Breaks the three steps of a save in the order they run: making the folder, opening the temporary
// file, and renaming it over state.toml.
TEST(ModStateFile, WriterFailuresKeepThePublishedFile) {
  {
    TempFolder folder;
    // A plain file takes the name of the mods root, so the folder cannot be created there.
    write_text(folder.path() / "root", "a file where the mods root belongs");
    ModPackageManager manager(folder.path() / "root");
    std::string error;
    EXPECT_FALSE(manager.save_state(&error));
    EXPECT_EQ(error.rfind("cannot create mods directory: ", 0), 0u) << error;
  }
  {
    TempFolder folder;
    // A folder under the temporary name cannot be opened for writing, which fails the save before
    // state.toml is touched.
    fs::create_directories(folder.path() / "state.toml.tmp");
    ModPackageManager manager(folder.path());
    std::string error;
    EXPECT_FALSE(manager.save_state(&error));
    EXPECT_EQ(error, "cannot write " + (folder.path() / "state.toml.tmp").string());
  }
  {
    // state.toml cannot be replaced: it is left as it was, the new text stays in .tmp.
    TempFolder folder;
    // This makes state.toml a folder with a file in it, and a rename cannot put a plain file over
    // a folder. The save therefore gets through its writing and fails only at the last step.
    write_text(folder.path() / "state.toml/keep", "x");
    ModPackageManager manager(folder.path());
    manager.selections["a"];
    std::string error;
    EXPECT_FALSE(manager.save_state(&error));
    EXPECT_EQ(error.rfind("cannot publish state: ", 0), 0u) << error;
    EXPECT_TRUE(fs::exists(folder.path() / "state.toml/keep"));
    EXPECT_EQ(read_text(folder.path() / "state.toml.tmp"), "format_version = 2\n\n[[package]]\nid = \"a\"\n");
  }
}

// A state whose flush to the disk fails is not published: state.toml keeps
// the selections it had and the save says it could not finish.
TEST(ModStateFile, AFailedFlushKeepsThePublishedFile) {
  TempFolder folder;
  ModPackageManager manager(folder.path());
  manager.selections["a"];
  ASSERT_TRUE(manager.save_state());
  // Taken after a good save that holds only a. The failed save must leave exactly these bytes.
  const std::string published = read_text(folder.path() / "state.toml");
  manager.selections["b"];
  std::string error;
  // Makes one sync fail. The count goes back to 0 right after the save, so an unused failure
  // cannot leak into the later save or another test.
  plat_file_fail_next_syncs(1);
  EXPECT_FALSE(manager.save_state(&error));
  plat_file_fail_next_syncs(0);
  EXPECT_EQ(error, "cannot finish " + (folder.path() / "state.toml.tmp").string());
  EXPECT_EQ(read_text(folder.path() / "state.toml"), published);
  // The same manager can save again after the failure, and the file now differs because b is in
  // it.
  ASSERT_TRUE(manager.save_state());
  EXPECT_NE(read_text(folder.path() / "state.toml"), published);
}

// What stands at state.toml or its temporary name may be no file: a FIFO
// never blocks the catalog or a save, a link to an endless device is never
// read, and each gives its error with nothing lost.
TEST(ModStateFile, FifosAndDevicesAreRefusedWithoutBlocking) {
  TempFolder folder;
  ModPackageManager manager(folder.path());
  std::string error;
  {
    // The block ends the trap's lifetime before the path is removed and used for the next case.
    test_support::FifoTrap fifo(folder.path() / "state.toml");
    ASSERT_TRUE(fifo.made());
    EXPECT_FALSE(manager.load_state(&error));
    // The trap is disarmed before it is asked whether it tripped, so the answer covers the load
    // alone.
    fifo.disarm();
    EXPECT_FALSE(fifo.tripped()) << "blocked on the FIFO";
    // The path appears twice: load_state puts it in front of each error, and the message about
    // opening the file names it again.
    EXPECT_EQ(error, (folder.path() / "state.toml").string() + ": cannot open " +
                         (folder.path() / "state.toml").string() + ": not a regular file");
  }
  fs::remove(folder.path() / "state.toml");
  // Reading this device never reaches an end, so the link has to be refused by the kind of file it
  // leads to and not by how much was read.
  fs::create_symlink("/dev/zero", folder.path() / "state.toml");
  EXPECT_FALSE(manager.load_state(&error));
  EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
  fs::remove(folder.path() / "state.toml");
  // 17u << 20 is 17825792 bytes, one MiB over the bound. They form a single TOML comment, so the
  // text is valid and its size is the only reason to refuse it.
  write_text(folder.path() / "state.toml", "format_version = 2\n" + std::string(17u << 20, '#'));
  EXPECT_FALSE(manager.load_state(&error));
  EXPECT_NE(error.find("larger than 16 MiB"), std::string::npos) << error;

  // A good published file goes back in place, so the end of the test can show that the refused
  // save left it alone.
  write_text(folder.path() / "state.toml", "format_version = 2\n");
  // The same trap now stands at the name the writer opens, where a blocking open for writing would
  // wait for a reader.
  test_support::FifoTrap temporary(folder.path() / "state.toml.tmp");
  ASSERT_TRUE(temporary.made());
  manager.selections["a"];
  EXPECT_FALSE(manager.save_state(&error));
  temporary.disarm();
  EXPECT_FALSE(temporary.tripped()) << "the save waited on the FIFO";
  EXPECT_EQ(error, "cannot write " + (folder.path() / "state.toml.tmp").string());
  EXPECT_EQ(read_text(folder.path() / "state.toml"), "format_version = 2\n");
}

}  // namespace
}  // namespace TarvelV4

namespace TarvelV4 {
namespace {

// Two players started in one folder save their selections at the same time:
// each save publishes whole, none fails for the other's temporary file.
TEST(ModStateFile, SavesFromTwoProcessesAtOnceAllPublish) {
  TempFolder folder;
  write_catalog(folder.path());
  // The fork comes before any manager exists, so each process builds its own and they meet only
  // through the files in the folder.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  const char* who = child == 0 ? "child" : "parent";
  // Failures are counted, not checked on the spot, because a failed check in the child would stay
  // in the child's memory. Its exit status carries the result to the parent.
  int failures = 0;
  {
    ModPackageManager manager(folder.path());
    if (!manager.scan()) failures++;
    manager.selections["leg"].enabled = true;
    manager.selections["leg"].values["who"] = who;
    // Many saves in a row make it likely that the two processes overlap between writing and
    // renaming.
    for (int i = 0; i < 200; i++) {
      std::string error;
      if (!manager.save_state(&error)) failures++;
    }
  }
  // The child must leave with _exit. A plain return would carry on through the test runner a
  // second time and destroy its copy of folder while the parent still uses it.
  if (child == 0) _exit(failures == 0 ? 0 : 1);
  int status = 0;
  // Waiting also makes sure that both processes have finished saving before the file is read.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other process's saves failed";
  EXPECT_EQ(failures, 0);
  ModPackageManager reader(folder.path());
  ASSERT_TRUE(reader.scan());
  std::string error;
  ASSERT_TRUE(reader.load_state(&error)) << error;
  const std::string last = reader.selections["leg"].values["who"];
  // Either name is right, depending on which rename came last. A mixture of two saves would fail
  // to load or give another value.
  EXPECT_TRUE(last == "child" || last == "parent") << last;
  EXPECT_FALSE(fs::exists(folder.path() / "state.toml.tmp"));
}

}  // namespace
}  // namespace TarvelV4
