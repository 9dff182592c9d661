// Package catalog: a table of small mods roots (folders and manifests made
// by the test) with the catalog and diagnostics each must give, the version
// picked for a selection, developer-channel filtering, the migration of the
// old packages/ folder (links included) and stale staging folders.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "mod_fixture.h"
#include "psx-runtime/mods/mod_manager.h"

namespace TarvelV4 {
namespace {

using namespace test;

// The length is checked first because the subtraction would wrap for a tail longer than the text.
// An empty tail matches any text.
bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The catalog as "id@version:origin" lines.
std::vector<std::string> listing(const ModPackageManager& manager) {
  // Lines follow the key order of the containers, which is text order: 1.10.0 is listed before
  // 1.2.0. Expected lists have to be written in that order.
  std::vector<std::string> lines;
  for (const auto& [id, versions] : manager.packages) {
    for (const auto& [version, package] : versions) {
      lines.push_back(id + "@" + version + (package.origin == ModPackageOrigin::bundled ? ":bundled" : ":installed"));
    }
  }
  return lines;
}

// Each row builds its own mods root, scans it once and compares the whole catalog, the number of
// diagnostics and their endings. A row can add a check for what these lists can't express.
TEST(ModCatalogScan, FixtureTable) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;  // path under the mods root -> text
    std::vector<std::string> catalog;
    // The count must match exactly, so an empty list also demands that the scan stays silent. An
    // empty string accepts any wording for its diagnostic.
    std::vector<std::string> diagnostic_tails;  // each diagnostic ends so
    // Optional; rows without it leave the function empty.
    std::function<void(const ModPackageManager&, const fs::path& root)> check;
  };
  const std::vector<Case> cases = {
      {"folders_without_manifest_and_plain_files_are_silent",
       {{"bundled/a/1.0.0/readme.txt", "x"}, {"bundled/file.txt", "x"}, {"bundled/a/file.txt", "x"},
        {"installed/b/2.0.0/data.bin", "x"}},
       {},
       {}},
      {"mismatched_version_gives_one_diagnostic",
       {{"bundled/demo/1.0.0/manifest.toml", legacy_manifest("demo", "1.0.1")}},
       {},
       {": package path does not match manifest id/version"},
       [](const ModPackageManager& m, const fs::path& root) {
         // The folder says 1.0.0 and the manifest 1.0.1. The package is left out of the catalog,
         // and the diagnostic starts with the full path of the manifest.
         EXPECT_EQ(m.diagnostics.at(0), (root / "bundled/demo/1.0.0/manifest.toml").string() +
                                            ": package path does not match manifest id/version");
       }},
      {"broken_manifest_names_its_path_twice",
       {{"installed/x/1.0.0/manifest.toml", "format_version = 9\n"}},
       {},
       {""},
       [](const ModPackageManager& m, const fs::path& root) {
         const std::string path = (root / "installed/x/1.0.0/manifest.toml").string();
         // rfind with position 0 looks only at the start of the text, so this is a prefix test.
         // The rest of the message is left open.
         EXPECT_EQ(m.diagnostics.at(0).rfind(path + ": " + path + ": ", 0), 0u) << m.diagnostics.at(0);
       }},
      {"installed_overrides_bundled",
       {{"bundled/a/1.0.0/manifest.toml", legacy_manifest("a", "1.0.0")},
        {"installed/a/1.0.0/manifest.toml", legacy_manifest("a", "1.0.0")},
        {"bundled/a/0.9.0/manifest.toml", legacy_manifest("a", "0.9.0")}},
       {"a@0.9.0:bundled", "a@1.0.0:installed"},
       {},
       [](const ModPackageManager& m, const fs::path& root) {
         // The installed copy replaces the bundled one only for the same id and version, so the
         // bundled 0.9.0 stays listed beside it.
         EXPECT_EQ(m.packages.at("a").at("1.0.0").root, root / "installed/a/1.0.0");
       }},
      {"newest_by_version_order_not_text_order",
       {{"installed/a/1.2.0/manifest.toml", legacy_manifest("a", "1.2.0")},
        {"installed/a/1.10.0/manifest.toml", legacy_manifest("a", "1.10.0")}},
       {"a@1.10.0:installed", "a@1.2.0:installed"},
       {},
       [](const ModPackageManager& m, const fs::path&) {
         // With no version selected the newest one is picked: 1.10.0 beats 1.2.0 because 10 is
         // greater than 2, although text order puts it first. The null check comes before the
         // pointer is used.
         ASSERT_NE(m.selected_package("a"), nullptr);
         EXPECT_EQ(m.selected_package("a")->version, "1.10.0");
         EXPECT_EQ(m.selected_package("none"), nullptr);
         EXPECT_TRUE(m.selections.empty());  // reading adds no entry
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each row keeps the files of one case out of the next scan.
    TempFolder folder;
    for (const auto& [path, text] : c.files) write_text(folder.path() / path, text);
    ModPackageManager manager(folder.path());
    std::string error;
    ASSERT_TRUE(manager.scan(&error)) << error;
    EXPECT_EQ(listing(manager), c.catalog);
    // Fatal on a mismatch, because the loop below uses the same index for both lists.
    ASSERT_EQ(manager.diagnostics.size(), c.diagnostic_tails.size());
    for (std::size_t i = 0; i < c.diagnostic_tails.size(); i++) {
      EXPECT_TRUE(ends_with(manager.diagnostics[i], c.diagnostic_tails[i])) << manager.diagnostics[i];
    }
    // Calling an empty std::function would throw, so rows without a check are skipped.
    if (c.check) c.check(manager, folder.path());
  }
}

TEST(ModCatalogSelection, NamedVersionIsExactAndMissingOneSelectsNothing) {
  TempFolder folder;
  write_text(folder.path() / "installed/a/1.0.0/manifest.toml", legacy_manifest("a", "1.0.0"));
  write_text(folder.path() / "installed/a/1.1.0/manifest.toml", legacy_manifest("a", "1.1.0"));
  ModPackageManager manager(folder.path());
  ASSERT_TRUE(manager.scan());
  // Indexing creates the selection entry for the package; a scan isn't needed for the choice to
  // take effect.
  manager.selections["a"].version = "1.0.0";
  EXPECT_EQ(manager.selected_package("a")->version, "1.0.0");
  manager.selections["a"].version = "2.0.0";
  // No fallback to the installed 1.0.0 or 1.1.0: a named version that isn't in the catalog yields
  // null, and the feature lookup below follows it.
  EXPECT_EQ(manager.selected_package("a"), nullptr);
  EXPECT_EQ(manager.selected_feature("a", "legacy"), nullptr);
  // An empty version means no fixed choice, so a package is found again.
  manager.selections["a"].version.clear();
  ASSERT_NE(manager.selected_feature("a", "legacy"), nullptr);
  EXPECT_EQ(manager.selected_feature("a", "other"), nullptr);
  // set_root empties catalog and selections and keeps the diagnostics.
  manager.diagnostics = {"kept"};
  // The new root doesn't exist on disk. Both folder paths are still derived from it, as nothing is
  // scanned here.
  manager.set_root(folder.path() / "elsewhere");
  EXPECT_TRUE(manager.packages.empty() && manager.selections.empty());
  EXPECT_EQ(manager.diagnostics, std::vector<std::string>{"kept"});
  EXPECT_EQ(manager.installed_root(), folder.path() / "elsewhere/installed");
  EXPECT_EQ(manager.bundled_root(), folder.path() / "elsewhere/bundled");
}

TEST(ModCatalogScan, WithoutDeveloperChannelDeveloperFeaturesAndTheirRecordsGo) {
  TempFolder folder;
  // Two features, one of them on the developer channel, each with an option and a plugin. The
  // single resource belongs to the developer feature, so filtering must leave the resource list
  // empty.
  const std::string mixed = feature_manifest(
      "mixed", "1.0.0",
      feature_table("keep") + feature_table("dev", "channel = \"developer\"\n") +
          "[[option]]\nfeature = \"keep\"\nid = \"k\"\nlabel = \"K\"\ntype = \"boolean\"\n"
          "[[option]]\nfeature = \"dev\"\nid = \"d\"\nlabel = \"D\"\ntype = \"boolean\"\n"
          "[[plugin]]\nfeature = \"dev\"\nid = \"hud\"\n[[plugin]]\nfeature = \"keep\"\nid = \"ws\"\n"
          "[[resource]]\nfeature = \"dev\"\nid = \"r\"\nlabel = \"R\"\n");
  write_text(folder.path() / "installed/mixed/1.0.0/manifest.toml", mixed);
  // Its one feature is on the developer channel, so filtering leaves nothing and the package
  // itself must go.
  write_text(folder.path() / "installed/devonly/1.0.0/manifest.toml",
             feature_manifest("devonly", "1.0.0", feature_table("x", "channel = \"developer\"\n")));
  // Here the channel is given in a legacy manifest, which has no feature table of its own in this
  // test; the package must go just the same.
  write_text(folder.path() / "installed/devlegacy/1.0.0/manifest.toml",
             legacy_manifest("devlegacy", "1.0.0", "channel = \"developer\"\n"));
  ModPackageManager manager(folder.path());
  ASSERT_TRUE(manager.scan());
  EXPECT_EQ(manager.packages.size(), 3u);  // the developer channel is on by default
  // Changing the flag takes effect with the next scan, which rebuilds the catalog from the
  // manifests.
  manager.developer_channel = false;
  ASSERT_TRUE(manager.scan());
  EXPECT_EQ(listing(manager), std::vector<std::string>{"mixed@1.0.0:installed"});
  // Filtering is not an error, so dropped packages and features leave no message.
  EXPECT_TRUE(manager.diagnostics.empty());
  const ModPackage& p = manager.packages.at("mixed").at("1.0.0");
  // Sizes are checked fatally before the first element is read, and a size of 1 also proves that
  // the developer record is gone.
  ASSERT_EQ(p.features.size(), 1u);
  EXPECT_EQ(p.features[0].id, "keep");
  ASSERT_EQ(p.options.size(), 1u);
  EXPECT_EQ(p.options[0].id, "k");
  ASSERT_EQ(p.plugins.size(), 1u);
  EXPECT_EQ(p.plugins[0].id, "ws");
  EXPECT_TRUE(p.resources.empty());
}

TEST(ModCatalogScan, AFileWhereARootFolderBelongsFailsTheScan) {
  TempFolder folder;
  write_text(folder.path() / "bundled/a/1.0.0/manifest.toml", legacy_manifest("a", "1.0.0"));
  // A plain file takes the place of the installed folder. Unlike stray files deeper in the tree,
  // which are ignored, this makes the scan return false.
  write_text(folder.path() / "installed", "not a folder");
  ModPackageManager manager(folder.path());
  std::string error;
  EXPECT_FALSE(manager.scan(&error));
  // Only the prefix is compared, leaving the rest of the message free.
  EXPECT_EQ(error.rfind("cannot scan packages: ", 0), 0u) << error;
  EXPECT_EQ(listing(manager), std::vector<std::string>{"a@1.0.0:bundled"});  // the first pass stays
}

// Three packages in the old folder cover the three outcomes: a is already installed, b exists
// nowhere else and moves, and c ships with the game.
TEST(ModCatalogMigration, OldCatalogMovesIntoInstalledAndCopiesElsewhereWin) {
  TempFolder folder;
  const fs::path root = folder.path();
  write_text(root / "packages/a/1.0.0/manifest.toml", legacy_manifest("a", "1.0.0"));
  // This file exists only in the old copy, so finding it under installed would mean that the two
  // copies were merged or replaced.
  write_text(root / "packages/a/1.0.0/old.txt", "legacy copy");
  write_text(root / "installed/a/1.0.0/manifest.toml", legacy_manifest("a", "1.0.0"));
  write_text(root / "packages/b/2.0.0/manifest.toml", legacy_manifest("b", "2.0.0"));
  write_text(root / "packages/c/1.0.0/manifest.toml", legacy_manifest("c", "1.0.0"));
  write_text(root / "bundled/c/1.0.0/manifest.toml", legacy_manifest("c", "1.0.0"));
  ModPackageManager manager(root);
  ASSERT_TRUE(manager.scan());
  // The old folder goes entirely, including the copies of a and c that were not moved.
  EXPECT_FALSE(fs::exists(root / "packages"));
  EXPECT_FALSE(fs::exists(root / "installed/a/1.0.0/old.txt"));  // the installed copy is untouched
  // Moving c would create an installed copy that overrides the bundled one, so not even its id
  // folder may appear.
  EXPECT_FALSE(fs::exists(root / "installed/c"));
  EXPECT_EQ(listing(manager),
            (std::vector<std::string>{"a@1.0.0:installed", "b@2.0.0:installed", "c@1.0.0:bundled"}));
  EXPECT_TRUE(manager.diagnostics.empty());
}

TEST(ModCatalogMigration, LinksLoseOnlyTheLinkNeverWhatTheyPointTo) {
  TempFolder folder;
  // Stands for data of the user that lies beyond the mods root and is reached from it only through
  // links.
  TempFolder outside;
  const fs::path root = folder.path();
  // A linked version folder whose package ships with the game: the link goes.
  write_text(outside.path() / "shipped/manifest.toml", legacy_manifest("s", "1.0.0"));
  write_text(root / "bundled/s/1.0.0/manifest.toml", legacy_manifest("s", "1.0.0"));
  // The parent folder has to exist before a link can be created inside it.
  fs::create_directories(root / "packages/s");
  fs::create_directory_symlink(outside.path() / "shipped", root / "packages/s/1.0.0");
  // A linked version folder to migrate: copied, the original stays.
  write_text(outside.path() / "moved/manifest.toml", legacy_manifest("m", "1.0.0"));
  // A file in a subfolder shows that the copy takes in the whole tree, not just the manifest.
  write_text(outside.path() / "moved/data/x.bin", "payload");
  fs::create_directories(root / "packages/m");
  fs::create_directory_symlink(outside.path() / "moved", root / "packages/m/1.0.0");
  // A linked id folder: its versions are copied, never moved or deleted.
  write_text(outside.path() / "idfolder/1.0.0/manifest.toml", legacy_manifest("l", "1.0.0"));
  write_text(outside.path() / "idfolder/2.0.0/manifest.toml", legacy_manifest("l", "2.0.0"));
  // Version 2.0.0 is installed already, so only 1.0.0 has to be copied out of the linked id
  // folder.
  write_text(root / "installed/l/2.0.0/manifest.toml", legacy_manifest("l", "2.0.0"));
  fs::create_directory_symlink(outside.path() / "idfolder", root / "packages/l");
  // Taken before the scan, so the comparison afterwards shows anything removed from or added to
  // the outside folder.
  const std::vector<std::string> outside_before = tree(outside.path());

  ModPackageManager manager(root);
  ASSERT_TRUE(manager.scan());
  EXPECT_EQ(tree(outside.path()), outside_before);
  // symlink_status looks at the entry itself. A plain exists() follows links and would also report
  // false for a dangling one left behind.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "packages")));
  EXPECT_EQ(read_text(root / "installed/m/1.0.0/data/x.bin"), "payload");
  // The migrated version must be a real folder; moving the link would have kept it dependent on
  // the outside data.
  EXPECT_FALSE(fs::is_symlink(root / "installed/m/1.0.0"));
  EXPECT_TRUE(fs::exists(root / "installed/l/1.0.0/manifest.toml"));
  EXPECT_EQ(listing(manager), (std::vector<std::string>{"l@1.0.0:installed", "l@2.0.0:installed",
                                                        "m@1.0.0:installed", "s@1.0.0:bundled"}));
}

// Links that live in folders outside the mods root, reached through a linked
// id folder or a linked legacy root, are never removed, whichever rule the
// version they stand for falls under.
TEST(ModCatalogMigration, NothingReachedThroughALinkIsRemoved) {
  struct Case {
    // The four rows combine two choices: which level is the link, and whether the version has to
    // be migrated or is already bundled.
    const char* name;
    bool link_the_root;  // else the id folder is the link
    bool shipped;        // the version also ships with the game
  } cases[] = {{"linked id folder, version to migrate", false, false},
               {"linked id folder, version shipped", false, true},
               {"linked legacy root, version to migrate", true, false},
               {"linked legacy root, version shipped", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    TempFolder outside;
    const fs::path root = folder.path();
    write_text(outside.path() / "real/manifest.toml", legacy_manifest("k", "1.0.0"));
    // ids is the folder that holds the package ids, and id_folder the one for k. With a linked
    // root both lie outside; otherwise only id_folder does, under the name kid.
    const fs::path ids = c.link_the_root ? outside.path() / "legacy" : root / "packages";
    const fs::path id_folder = c.link_the_root ? ids / "k" : outside.path() / "kid";
    fs::create_directories(id_folder);
    // In every row this version link lies outside the mods root, so the migration can reach it
    // only through another link.
    fs::create_directory_symlink(outside.path() / "real", id_folder / "1.0.0");
    if (c.link_the_root) {
      // packages itself becomes the link here and must not exist yet; the other branch creates it
      // as a real folder and links k inside it.
      fs::create_directory_symlink(ids, root / "packages");
    } else {
      fs::create_directories(ids);
      fs::create_directory_symlink(id_folder, ids / "k");
    }
    if (c.shipped) write_text(root / "bundled/k/1.0.0/manifest.toml", legacy_manifest("k", "1.0.0"));
    const std::vector<std::string> outside_before = tree(outside.path());
    ModPackageManager manager(root);
    ASSERT_TRUE(manager.scan());
    EXPECT_EQ(tree(outside.path()), outside_before);
    // The inner link must survive with its target, while the link or folder named packages inside
    // the mods root is removed.
    EXPECT_TRUE(fs::is_symlink(id_folder / "1.0.0"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "packages")));
    // Whichever level is linked, the package stays available: from the bundled copy if there is
    // one, otherwise from the migrated copy.
    EXPECT_EQ(listing(manager), std::vector<std::string>{c.shipped ? "k@1.0.0:bundled" : "k@1.0.0:installed"});
  }
}

TEST(ModCatalogMigration, AVersionThatCannotMoveLeavesTheOldCatalogAndOneDiagnostic) {
  TempFolder folder;
  const fs::path root = folder.path();
  write_text(root / "packages/a/1.0.0/manifest.toml", legacy_manifest("a", "1.0.0"));
  write_text(root / "packages/b/1.0.0/manifest.toml", legacy_manifest("b", "1.0.0"));
  // A file with the name of the id folder blocks the creation of installed/a/1.0.0, so this one
  // version can't be moved.
  write_text(root / "installed/a", "a file where the id folder belongs");
  ModPackageManager manager(root);
  // A failed migration doesn't fail the scan; it is reported through the diagnostics.
  ASSERT_TRUE(manager.scan());
  EXPECT_TRUE(fs::exists(root / "packages/a/1.0.0/manifest.toml"));
  EXPECT_TRUE(fs::exists(root / "installed/b/1.0.0/manifest.toml"));  // moved anyway
  // The number counts the versions left behind, 1 of the 2 here, since b was moved. Comparing the
  // whole list also proves that the blocking file adds no message of its own.
  EXPECT_EQ(manager.diagnostics,
            std::vector<std::string>{(root / "packages").string() + ": could not migrate 1 package version(s) to " +
                                     (root / "installed").string() + "; the old catalog was left in place"});
}

TEST(ModCatalogScan, StaleStagingFoldersAreRemoved) {
  TempFolder folder;
  const fs::path root = folder.path();
  // Imitates an installation that stopped halfway. It has a manifest, but the scan must delete the
  // folder.
  write_text(root / ".staging/install-12345/manifest.toml", "half extracted");
  write_text(root / ".staging/keep.txt", "not a staging folder");
  ModPackageManager manager(root);
  ASSERT_TRUE(manager.scan());
  EXPECT_FALSE(fs::exists(root / ".staging/install-12345"));
  // The cleanup picks out entries inside .staging and must not delete that folder as a whole.
  EXPECT_TRUE(fs::exists(root / ".staging/keep.txt"));
}

}  // namespace
}  // namespace TarvelV4
