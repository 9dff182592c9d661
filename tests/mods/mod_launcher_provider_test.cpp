// The launcher's mod provider, driven through its C table as the mods page
// drives it, over a mods root the test writes: a shipped legacy package with
// package-level options, a feature-style package in versions 1.9.0 and
// 1.10.0 (a controlled option, a file and a folder resource, 10 author links,
// a 200-character name), a package whose chosen version is gone and two
// packages whose features name the same plugin. Also installs and removals
// through the table, hostile archives, and what a restart keeps.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "launcher/recomp_launcher_mods.h"
#include "mod_fixture.h"
#include "psx-runtime/mods/mod_registry.h"
#include "psx-runtime/mods/mod_runtime.h"
#include "psx-runtime/mods/mod_runtime_state.h"

namespace TarvelV4 {
namespace {

using namespace test;

// The names differ on purpose, because the manifest reader refuses a repeated author link name.
// With count 10 the text holds "Link 0" to "Link 9", two more than the eight a launcher record
// shows.
std::string links(int count) {
  std::string text;
  for (int i = 0; i < count; i++) {
    text += "[[author_link]]\nname = \"Link " + std::to_string(i) + "\"\nurl = \"https://example.org/" +
            std::to_string(i) + "\"\n";
  }
  return text;
}

// The order of the tables sets the indexes the tests pass to the provider: under "main", option 0
// is "toggle" and 1 is "level", resource 0 is "pack" and 1 is "rom". "extra" has neither options
// nor resources. A new entry goes last in its group, or the index-based checks read another
// record.
std::string feat_manifest(const std::string& version, const std::string& name) {
  return "format_version = 6\nid = \"feat\"\nversion = \"" + version + "\"\nname = \"" + name +
         "\"\nauthor = \"Pkg Author\"\n" + links(10) +
         "[[target]]\ngame_id = \"*\"\n"
         "[[feature]]\nid = \"main\"\nname = \"Main\"\n"
         "[[feature]]\nid = \"extra\"\nname = \"Extra\"\nauthor = \"Feature Author\"\n"
         "[[option]]\nfeature = \"main\"\nid = \"toggle\"\nlabel = \"Toggle\"\ntype = \"boolean\"\ndefault = false\n"
         "[[option]]\nfeature = \"main\"\nid = \"level\"\nlabel = \"Level\"\ntype = \"integer\"\nmin = 0\nmax = 9\n"
         "step = 1\ndefault = 3\ndisabled_by = \"toggle\"\n"
         "[[resource]]\nfeature = \"main\"\nid = \"pack\"\nlabel = \"Pack\"\nformat = \"folder\"\n"
         "[[resource]]\nfeature = \"main\"\nid = \"rom\"\nlabel = \"ROM\"\nfile_patterns = \"*.bin\"\n";
}

// The packages made here differ in id alone, so enabling feature "f" in two of them makes both
// claim the plugin "hud", and the plan reports a collision at plugin:hud.
std::string plugin_package(const std::string& id) {
  return feature_manifest(id, "1.0.0", feature_table("f") + "[[plugin]]\nfeature = \"f\"\nid = \"hud\"\n");
}

// The package manager's layout: <root>/{bundled,installed}/<id>/<version>.
void write_catalog(const fs::path& root) {
  // This manifest lies under bundled/, so the provider reports it as not removable. It has
  // package-level options and no feature of its own, and the provider lists it as feature "legacy"
  // of package "legacy". "speed" has two choices, so choice index 2 is the first one past the end.
  write_text(root / "bundled/legacy/1.0.0/manifest.toml",
             legacy_manifest("legacy", "1.0.0",
                             "author = \"Ships\"\n[[option]]\nid = \"speed\"\nlabel = \"Speed\"\ntype = \"choice\"\n"
                             "default = \"slow\"\nchoice = [{value = \"slow\", label = \"Slow\"}, {value = \"fast\", "
                             "label = \"Fast\"}]\n"));
  // Versions are listed in byte order, not by number: "1.10.0" comes before "1.9.0" because '1'
  // sorts before '9' at the third character. That makes 1.10.0 index 0 in the tests below.
  write_text(root / "installed/feat/1.9.0/manifest.toml", feat_manifest("1.9.0", "Feat old"));
  // The name of 200 characters is longer than the record's field, so a get has to cut it; the
  // check expects 127 characters.
  write_text(root / "installed/feat/1.10.0/manifest.toml", feat_manifest("1.10.0", std::string(200, 'N')));
  // Two versions are needed here: MemberCalls deletes the chosen 1.0.0, and 0.9.0 keeps the
  // package id in the count while its record can no longer be read.
  write_text(root / "installed/gone/1.0.0/manifest.toml", legacy_manifest("gone", "1.0.0"));
  write_text(root / "installed/gone/0.9.0/manifest.toml", legacy_manifest("gone", "0.9.0"));
  // By package index the catalog reads feat 0, gone 1, legacy 2, pa 3, pb 4. By feature index it
  // reads feat/main 0, feat/extra 1, legacy/legacy 2, pa/f 3, pb/f 4 once "gone" is skipped.
  write_text(root / "installed/pa/1.0.0/manifest.toml", plugin_package("pa"));
  write_text(root / "installed/pb/1.0.0/manifest.toml", plugin_package("pb"));
}

// The runtime state and the plugin registry are globals that outlive a test, so the fixture resets
// the state before and after each test and the registry after it. The mods root lies in a folder
// owned by the fixture object, so no test sees another one's catalog.
class ModLauncherProvider : public ::testing::Test {
 protected:
  // The order matters: the state is emptied first, and the plugin and the catalog are in place
  // before start(), which is the step that loads the packages from disk.
  void SetUp() override {
    state() = RuntimeMods();
    // Packages "pa" and "pb" name this plugin. The empty callback is enough, since the tests look
    // at how the plan treats the id and not at what the plugin does.
    ASSERT_TRUE(mod_register_activation_plugin("hud", [] {}));
    write_catalog(dir_.path() / "mods");
    start();
  }
  // Both globals are cleared here because neither belongs to the fixture object; without the
  // registry reset, "hud" would still be registered when the next test's SetUp registers it.
  void TearDown() override {
    state() = RuntimeMods();
    mod_registry_reset();
  }
  // A fresh runtime on the same mods root, as the next start of the player.
  void start() {
    // Dropping the old state first means that what the tests find after start() was read back from
    // disk. RestartKeepsInstallsRemovalsAndCommitsOnly depends on this to tell committed changes
    // from uncommitted ones.
    state() = RuntimeMods();
    std::string error;
    ASSERT_TRUE(mod_runtime_initialize(mods(), "VORD-00001", 0x80010000, {}, &error)) << error;
  }
  fs::path mods() const { return dir_.path() / "mods"; }
  // The file is written on the first call and reused later, so the commits of one test name the
  // same disc with the same 4096 bytes.
  fs::path disc() {
    const fs::path path = dir_.path() / "disc.bin";
    if (!fs::exists(path)) write_text(path, std::string(4096, 'd'));
    return path;
  }

  // The reference is bound when the fixture is constructed, before SetUp replaces the runtime
  // state. It stays usable across start() because the provider hands out the same table again,
  // which TableShape checks by address.
  const RecompLauncherCModProvider& p = *mod_runtime_launcher_provider();
  TempFolder dir_;
};

// Returning std::string copies the text, so a value saved before a provider call still holds the
// old message after the call changes it. MemberCalls compares against such a copy.
std::string error_text(const RecompLauncherCModProvider& p) { return p.error(p.user); }

// Indexes whose get fails are skipped, as happens for a package that is counted but whose chosen
// version is gone. With no match the result is a zeroed record, so a check for 0 also passes for
// an unknown id; pair it with a check for a non-zero field, as the enable row does.
RecompLauncherCModPackage package_named(const RecompLauncherCModProvider& p, const std::string& id) {
  RecompLauncherCModPackage out{};
  for (int i = 0; i < p.package_count(nullptr); i++) {
    RecompLauncherCModPackage record{};
    if (p.package_get(nullptr, i, &record) && id == record.id) out = record;
  }
  return out;
}

// Both ids have to match, because "pa" and "pb" each have a feature named "f". With no match the
// result is a zeroed record.
RecompLauncherCModFeature feature_named(const RecompLauncherCModProvider& p, const std::string& package,
                                        const std::string& feature) {
  RecompLauncherCModFeature out{};
  for (int i = 0; i < p.feature_count(nullptr); i++) {
    RecompLauncherCModFeature record{};
    if (p.feature_get(nullptr, i, &record) && package == record.package_id && feature == record.feature_id)
      out = record;
  }
  return out;
}

// Bound to feat/main, where index 0 is "toggle" and 1 is "level". A failing get is recorded as a
// test failure, and the zeroed record is still returned so the row can go on.
RecompLauncherCModOption feature_option(const RecompLauncherCModProvider& p, int index) {
  RecompLauncherCModOption out{};
  EXPECT_EQ(p.feature_option_get(nullptr, "feat", "main", index, &out), 1);
  return out;
}

// Bound to feat/main, where index 0 is "pack" and 1 is "rom". The record is fetched anew on each
// call, so it shows the state of the disk at that moment.
RecompLauncherCModResource resource(const RecompLauncherCModProvider& p, int index) {
  RecompLauncherCModResource out{};
  EXPECT_EQ(p.feature_resource_get(nullptr, "feat", "main", index, &out), 1);
  return out;
}

// Five members are expected to be null: user and the four optional ones below. The loop then
// checks that the other positions are filled.
TEST_F(ModLauncherProvider, TableShape) {
  EXPECT_EQ(p.user, nullptr);
  EXPECT_EQ(p.package_extension, nullptr);
  EXPECT_EQ(p.package_file_description, nullptr);
  EXPECT_EQ(p.load_problem_count, nullptr);
  EXPECT_EQ(p.load_problem_get, nullptr);
  // The table is read as an array of pointer-sized members, so position i is the i-th pointer
  // counted from 0. This works only while the struct holds nothing but pointers, and the loop
  // bound and skipped positions must follow when a member is added or moved.
  const void* const* members = reinterpret_cast<const void* const*>(&p);
  for (int i = 1; i < 30; i++) {
    // Position 0 and the four skipped here are the five places for the five null members asserted
    // above. The message prints i + 1, so it counts members from 1.
    if (i == 22 || i == 23 || i == 28 || i == 29) continue;
    EXPECT_NE(members[i], nullptr) << "member " << i + 1;
  }
  // A second call gives the same address, which is what lets the fixture keep a reference for the
  // whole test.
  EXPECT_EQ(mod_runtime_launcher_provider(), &p);
}

// One table of member calls: each row's result, the fields that matter and
// error() afterwards. Rows run in order on one catalog; the rows that change
// something say so in their names.
TEST_F(ModLauncherProvider, MemberCalls) {
  // "gone" counts (0.9.0 is still there), but its chosen version is no longer on disk.
  ASSERT_EQ(p.select(nullptr, "gone", "1.0.0"), 1);
  // The folder is deleted without telling the manager, and the scan then notices. The selection
  // still names 1.0.0 while 0.9.0 remains on disk, which is the state the first three rows need.
  fs::remove_all(mods() / "installed/gone/1.0.0");
  ASSERT_TRUE(state().manager.scan());
  ASSERT_EQ(p.select(nullptr, "gone", "1.0.0"), 0);  // leaves a message behind for the null-argument rows
  ASSERT_EQ(error_text(p), "package version is not installed");

  // A call runs when the loop reaches its row, not when the table is built, so it sees what
  // earlier rows changed. For error, nullptr means "same text as before the call" while "" means
  // the call must have emptied it. An empty check is skipped.
  struct Row {
    const char* name;
    std::function<int()> call;
    int result;
    const char* error;  // nullptr: as before the call
    std::function<void()> check;
  };
  // True while the record still holds 0xAB in its whole size, padding included, which is the
  // pattern spoil() writes. It therefore proves that a failing get wrote nothing into the record,
  // not that it zeroed it.
  const auto cleared = [](const auto& record) {
    std::vector<unsigned char> zero(sizeof record, 0xAB);
    return std::memcmp(&record, zero.data(), sizeof record) == 0;
  };
  RecompLauncherCModPackage pkg;
  RecompLauncherCModVersion ver;
  RecompLauncherCModOption opt;
  RecompLauncherCModChoice choice;
  RecompLauncherCModFeature feat;
  RecompLauncherCModDiagnostic diag;
  RecompLauncherCModResource res;
  // Run before each row, so a field that a get forgets to fill shows up as 0xAB bytes instead of a
  // plausible zero or a value left by the row before. It also means a check can only read a record
  // its own row has filled.
  const auto spoil = [&] {
    std::memset(&pkg, 0xAB, sizeof pkg);
    std::memset(&ver, 0xAB, sizeof ver);
    std::memset(&opt, 0xAB, sizeof opt);
    std::memset(&choice, 0xAB, sizeof choice);
    std::memset(&feat, 0xAB, sizeof feat);
    std::memset(&diag, 0xAB, sizeof diag);
    std::memset(&res, 0xAB, sizeof res);
  };
  // The rows keep bare const char pointers, so this string has to live until the loop below is
  // done. It repeats the message the failing select() left behind, which the null-argument rows
  // must not disturb.
  const std::string legacy_error = "package version is not installed";
  const std::vector<Row> rows = {
      {"five_package_ids", [&] { return p.package_count(nullptr); }, 5, nullptr, {}},
      {"chosen_version_gone_fails_get", [&] { return p.package_get(nullptr, 1, &pkg); }, 0, nullptr,
       [&] { EXPECT_TRUE(cleared(pkg)); }},
      {"features_skip_the_gone_package", [&] { return p.feature_count(nullptr); }, 5, nullptr, {}},
      {"newest_version_listed_first_and_selected", [&] { return p.version_get(nullptr, "feat", 0, &ver); }, 1, nullptr,
       [&] {
         // Version 1.10.0 is selected although no test step chose it. It is removable while
         // selected because none of its features is enabled yet; a later row enables one and
         // expects 0.
         EXPECT_STREQ(ver.version, "1.10.0");
         EXPECT_EQ(ver.selected, 1);
         EXPECT_EQ(ver.removable, 1);
       }},
      {"older_version_second", [&] { return p.version_get(nullptr, "feat", 1, &ver); }, 1, nullptr,
       [&] {
         EXPECT_STREQ(ver.version, "1.9.0");
         EXPECT_EQ(ver.selected, 0);
       }},
      {"feature_style_package_record", [&] { return p.package_get(nullptr, 0, &pkg); }, 1, nullptr,
       [&] {
         EXPECT_STREQ(pkg.id, "feat");
         EXPECT_STREQ(pkg.version, "1.10.0");
         // 127 characters of the 200 are left.
         EXPECT_EQ(std::string(pkg.name), std::string(127, 'N'));
         // Ten links are declared and eight are kept, so index 7 is the last one and holds "Link
         // 7"; links 8 and 9 are dropped.
         EXPECT_EQ(pkg.author_link_count, 8);
         EXPECT_STREQ(pkg.author_links[7].name, "Link 7");
         EXPECT_STREQ(pkg.author_links[7].url, "https://example.org/7");
         // The package counts the options of its features together: two from "main" and none from
         // "extra".
         EXPECT_EQ(pkg.option_count, 2);
         EXPECT_EQ(pkg.enabled, 0);
         EXPECT_EQ(pkg.removable, 1);
         EXPECT_EQ(pkg.has_notice, 0);
         EXPECT_STREQ(pkg.notice, "");
       }},
      {"shipped_package_never_removable", [&] { return p.package_get(nullptr, 2, &pkg); }, 1, nullptr,
       [&] {
         // Index 2, because "feat" and "gone" come first; "gone" keeps its place in the package
         // list even though its record cannot be read.
         EXPECT_STREQ(pkg.id, "legacy");
         EXPECT_EQ(pkg.removable, 0);
         EXPECT_EQ(pkg.option_count, 1);
       }},
      {"feature_without_author_shows_the_package_s", [&] { return p.feature_get(nullptr, 0, &feat); }, 1, nullptr,
       [&] {
         EXPECT_STREQ(feat.feature_id, "main");
         // "main" declares no author, so it takes the author and the links of its package; "extra"
         // in the next row has its own author and keeps it.
         EXPECT_STREQ(feat.author, "Pkg Author");
         EXPECT_EQ(feat.author_link_count, 8);
         EXPECT_EQ(feat.option_count, 2);
         EXPECT_EQ(feat.enabled, 0);
         EXPECT_EQ(feat.has_diagnostic, 0);
         EXPECT_EQ(feat.camera_input, 0);
         // The manifest sets no group, and "General" is the default.
         EXPECT_STREQ(feat.group, "General");
       }},
      {"feature_with_its_own_author", [&] { return p.feature_get(nullptr, 1, &feat); }, 1, nullptr,
       [&] { EXPECT_STREQ(feat.author, "Feature Author"); }},
      {"controlled_option_enabled_while_toggle_is_false",
       [&] { return p.feature_option_get(nullptr, "feat", "main", 1, &opt); }, 1, nullptr,
       [&] {
         // "level" names "toggle" in disabled_by. While "toggle" is false the option stays usable,
         // and its value is the manifest default 3 given as text.
         EXPECT_STREQ(opt.id, "level");
         EXPECT_STREQ(opt.value, "3");
         EXPECT_EQ(opt.kind, 2u);
         EXPECT_EQ(opt.max, 9);
         EXPECT_EQ(opt.disabled, 0);
       }},
      {"legacy_choice", [&] { return p.choice_get(nullptr, "legacy", "speed", 1, &choice); }, 1, nullptr,
       [&] {
         EXPECT_STREQ(choice.value, "fast");
         EXPECT_STREQ(choice.label, "Fast");
       }},
      {"empty_selection_not_selected", [&] { return p.feature_resource_get(nullptr, "feat", "main", 0, &res); }, 1,
       nullptr,
       [&] {
         EXPECT_STREQ(res.id, "pack");
         EXPECT_STREQ(res.status, "Not selected");
         EXPECT_EQ(res.valid, 0u);
         EXPECT_STREQ(res.format, "folder");
       }},
      {"no_diagnostics_before_a_commit", [&] { return p.diagnostic_count(nullptr, "pa", "f"); }, 0, nullptr, {}},
      // Bad arguments: 0, record untouched, error() as it was.
      {"negative_index", [&] { return p.package_get(nullptr, -1, &pkg); }, 0, nullptr,
       [&] { EXPECT_TRUE(cleared(pkg)); }},
      {"index_past_the_end", [&] { return p.feature_get(nullptr, 5, &feat); }, 0, nullptr,
       [&] { EXPECT_TRUE(cleared(feat)); }},
      {"null_record", [&] { return p.version_get(nullptr, "feat", 0, nullptr); }, 0, nullptr, {}},
      {"null_id_get", [&] { return p.option_get(nullptr, nullptr, 0, &opt); }, 0, nullptr,
       [&] { EXPECT_TRUE(cleared(opt)); }},
      {"null_id_count", [&] { return p.version_count(nullptr, nullptr); }, 0, nullptr, {}},
      {"unknown_id_count", [&] { return p.version_count(nullptr, "nope"); }, 0, nullptr, {}},
      {"past_the_last_choice", [&] { return p.feature_choice_get(nullptr, "legacy", "legacy", "speed", 2, &choice); },
       0, nullptr, [&] { EXPECT_TRUE(cleared(choice)); }},
      {"null_option_value_keeps_the_error", [&] { return p.set_option(nullptr, "legacy", "speed", nullptr); }, 0,
       legacy_error.c_str(), {}},
      {"null_feature_keeps_the_error", [&] { return p.feature_enable(nullptr, "feat", nullptr, 1); }, 0,
       legacy_error.c_str(), {}},
      // Changes.
      {"enable_on_a_feature_style_package_fails", [&] { return p.enable(nullptr, "feat", 1); }, 0,
       "feature-style packages must be enabled per feature", {}},
      {"successful_change_empties_the_error", [&] { return p.feature_enable(nullptr, "feat", "main", 1); }, 1, "",
       [&] {
         // A feature-style package has no switch of its own: it counts as enabled once one of its
         // features is, and its active version then stops being removable.
         EXPECT_EQ(package_named(p, "feat").enabled, 1);
         EXPECT_EQ(package_named(p, "feat").removable, 0);
         EXPECT_EQ(state().preview.diagnostics.size(), 0u);
         EXPECT_FALSE(state().preview.ok);  // no disc named yet: the empty plan
       }},
      {"active_version_not_removable", [&] { return p.version_get(nullptr, "feat", 0, &ver); }, 1, "",
       [&] { EXPECT_EQ(ver.removable, 0); }},
      {"other_version_stays_removable", [&] { return p.version_get(nullptr, "feat", 1, &ver); }, 1, "",
       [&] { EXPECT_EQ(ver.removable, 1); }},
      {"toggle_true_disables_the_controlled_option",
       [&] { return p.feature_set_option(nullptr, "feat", "main", "toggle", "true"); }, 1, "",
       [&] {
         // The record of "level" changes although only "toggle" was set, since its disabled flag
         // follows the current value of the other option.
         EXPECT_STREQ(feature_option(p, 0).value, "true");
         EXPECT_EQ(feature_option(p, 1).disabled, 1);
       }},
      {"legacy_feature_enable_switches_the_package",
       [&] { return p.feature_enable(nullptr, "legacy", "legacy", 1); }, 1, "",
       [&] {
         // The feature id "legacy" of a legacy package leads to the package's own enabled flag, so
         // the same change shows in the manager's selection and in the package record.
         EXPECT_TRUE(state().manager.selections["legacy"].enabled);
         EXPECT_EQ(package_named(p, "legacy").enabled, 1);
       }},
      {"legacy_feature_option_is_package_level",
       [&] { return p.feature_set_option(nullptr, "legacy", "legacy", "speed", "fast"); }, 1, "",
       [&] {
         // The value lands in the package-level map, so the package call option_get reads back
         // what feature_set_option wrote.
         EXPECT_EQ(state().manager.selections["legacy"].values["speed"], "fast");
         RecompLauncherCModOption o{};
         ASSERT_EQ(p.option_get(nullptr, "legacy", 0, &o), 1);
         EXPECT_STREQ(o.value, "fast");
       }},
      {"invalid_value_passes_the_manager_s_text",
       [&] { return p.set_option(nullptr, "legacy", "speed", "warp"); }, 0, "invalid option value", {}},
      {"unknown_feature", [&] { return p.feature_enable(nullptr, "feat", "nope", 1); }, 0, "unknown package feature",
       {}},
      {"folder_path_naming_a_folder", [&] {
         // The folder is made inside the call so that it exists when the path is set; earlier rows
         // still see the resource as "Not selected".
         fs::create_directories(dir_.path() / "pack");
         return p.feature_resource_set_path(nullptr, "feat", "main", "pack", (dir_.path() / "pack").c_str());
       }, 1, "",
       [&] {
         EXPECT_STREQ(resource(p, 0).status, "Selected");
         EXPECT_EQ(resource(p, 0).valid, 1u);
         EXPECT_EQ(std::string(resource(p, 0).path), (dir_.path() / "pack").string());
       }},
      {"folder_path_now_naming_a_file", [&] {
         // The stored path is not changed, only what it names. The call merely counts the
         // resources; the check then shows that the status is worked out when the record is read,
         // because a folder resource whose path is now a file reports as missing.
         fs::remove_all(dir_.path() / "pack");
         write_text(dir_.path() / "pack", "not a folder");
         return p.feature_resource_count(nullptr, "feat", "main");
       }, 2, "",
       [&] {
         EXPECT_STREQ(resource(p, 0).status, "Selected path is missing");
         EXPECT_EQ(resource(p, 0).valid, 0u);
         EXPECT_STREQ(resource(p, 1).file_patterns, "*.bin");
         EXPECT_STREQ(resource(p, 1).format, "file");
       }},
      {"commit_names_the_disc",  // once "gone" has an installed choice again
       [&] { return p.select(nullptr, "gone", "0.9.0") && p.commit(nullptr, disc().c_str()); }, 1, "",
       [&] { EXPECT_TRUE(state().preview.ok); }},
      {"first_of_two_features_naming_one_plugin", [&] { return p.feature_enable(nullptr, "pa", "f", 1); }, 1, "",
       [&] { EXPECT_EQ(p.diagnostic_count(nullptr, "pa", "f"), 0); }},
      {"second_one_collides", [&] { return p.feature_enable(nullptr, "pb", "f", 1); }, 1, "",
       [&] {
         // Enabling "pb" itself succeeds with an empty error; the collision shows up in the plan.
         // Both features carry the same text, with the later one named first, so the user sees the
         // problem from either side.
         for (const char* id : {"pa", "pb"}) {
           const RecompLauncherCModFeature f = feature_named(p, id, "f");
           EXPECT_EQ(f.has_diagnostic, 1) << id;
           EXPECT_STREQ(f.status, "pb/f collides at plugin:hud with pa/f") << id;
           EXPECT_EQ(p.diagnostic_count(nullptr, id, "f"), 1) << id;
         }
       }},
      {"related_pair_of_the_second_is_the_first", [&] { return p.diagnostic_get(nullptr, "pb", "f", 0, &diag); }, 1,
       "",
       [&] {
         // The related pair is the other party of the collision: asked about pb/f the record names
         // pa/f, and the next row asks the other way round.
         EXPECT_EQ(diag.severity, 2);
         EXPECT_STREQ(diag.resource, "plugin:hud");
         EXPECT_STREQ(diag.related_package_id, "pa");
         EXPECT_STREQ(diag.related_feature_id, "f");
       }},
      {"related_pair_of_the_first_is_the_second", [&] { return p.diagnostic_get(nullptr, "pa", "f", 0, &diag); }, 1,
       "",
       [&] {
         EXPECT_STREQ(diag.related_package_id, "pb");
         EXPECT_STREQ(diag.related_feature_id, "f");
       }},
      {"colliding_plan_does_not_commit", [&] { return p.commit(nullptr, disc().c_str()); }, 0,
       "pb/f collides at plugin:hud with pa/f", {}},
      {"commit_netplay_empties_the_error_and_keeps_selections",
       [&] { return p.commit_netplay(nullptr, "ignored"); }, 1, "",
       [&] { EXPECT_TRUE(state().manager.feature_enabled("pb", "f")); }},
  };
  // The rows share one runtime, so moving, removing or inserting a row that changes something can
  // alter the expected result and error of the rows after it.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    spoil();
    // The text is taken just before the call, and the comparison comes before row.check(), since
    // the checks call the provider themselves and could change the message.
    const std::string before = error_text(p);
    EXPECT_EQ(row.call(), row.result);
    EXPECT_EQ(error_text(p), row.error ? std::string(row.error) : before);
    if (row.check) row.check();
  }
}

TEST_F(ModLauncherProvider, CountsAreZeroAndCommitNetplaySucceedsBeforeStartUp) {
  // This undoes the start() of SetUp: the table still exists and can be called, but there is no
  // mods root behind it.
  state() = RuntimeMods();
  EXPECT_EQ(p.package_count(nullptr), 0);
  EXPECT_EQ(p.feature_count(nullptr), 0);
  EXPECT_EQ(p.commit_netplay(nullptr, nullptr), 1);
  EXPECT_EQ(error_text(p), "");
  EXPECT_EQ(p.commit(nullptr, nullptr), 1);  // the runtime does nothing yet
  // No mods root yet: an install must not land in the working folder.
  const fs::path zip = dir_.path() / "early.zip";
  // The archive is well formed and would install in a started runtime, so the refusal can be put
  // down to the lack of a mods root alone.
  write_bytes(zip, make_zip({{"manifest.toml", bytes_of(legacy_manifest("early", "1.0.0"))}}));
  EXPECT_EQ(p.install(nullptr, zip.c_str()), 0);
  EXPECT_EQ(error_text(p), "mods are unavailable");
  // With an empty root, the install and staging paths would be relative and land in the working
  // folder of the test, so that is where these two checks look.
  EXPECT_FALSE(fs::exists("installed/early"));
  EXPECT_FALSE(fs::exists(".staging"));
}

TEST_F(ModLauncherProvider, InstallAndRemove) {
  const fs::path zip = dir_.path() / "feat-1.11.0.zip";
  write_bytes(zip, make_zip({{"manifest.toml", bytes_of(feat_manifest("1.11.0", "Feat new"))}}));
  // An old version is chosen first, so that finding 1.11.0 selected after the install proves that
  // the install moved the choice.
  ASSERT_EQ(p.select(nullptr, "feat", "1.9.0"), 1);
  ASSERT_EQ(p.install(nullptr, zip.c_str()), 1) << error_text(p);
  EXPECT_EQ(error_text(p), "");
  ASSERT_EQ(p.version_count(nullptr, "feat"), 3);
  RecompLauncherCModVersion v{};
  ASSERT_EQ(p.version_get(nullptr, "feat", 1, &v), 1);  // byte order: 1.10.0, 1.11.0, 1.9.0
  EXPECT_STREQ(v.version, "1.11.0");
  EXPECT_EQ(v.selected, 1);

  // The file list is taken before the second install and compared after it, to show that a refused
  // install leaves nothing behind, not even a staging folder inside the mods root.
  const std::vector<std::string> before = tree(mods());
  EXPECT_EQ(p.install(nullptr, zip.c_str()), 0);
  EXPECT_EQ(error_text(p), "package version is already installed");
  EXPECT_EQ(tree(mods()), before);

  // The install made 1.11.0 the chosen version, so enabling a feature makes that version active
  // and its removal is refused.
  ASSERT_EQ(p.feature_enable(nullptr, "feat", "main", 1), 1);
  EXPECT_EQ(p.remove(nullptr, "feat", "1.11.0"), 0);
  EXPECT_EQ(error_text(p), "cannot remove an active package version");
  // "legacy" is not enabled here, so the refusal comes from its being bundled and not from its
  // being active.
  EXPECT_EQ(p.remove(nullptr, "legacy", "1.0.0"), 0);
  EXPECT_EQ(error_text(p), "cannot remove a bundled package; it ships with the game");
  // An inactive version can go while another version of the same package is enabled, and its
  // folder disappears without a commit.
  EXPECT_EQ(p.remove(nullptr, "feat", "1.9.0"), 1);
  EXPECT_EQ(p.version_count(nullptr, "feat"), 2);
  EXPECT_FALSE(fs::exists(mods() / "installed/feat/1.9.0"));
}

TEST_F(ModLauncherProvider, HostileArchivesInstallNothing) {
  // This manifest is valid and comes first in the three real archives below, so a refusal has to
  // come from the second entry.
  const std::vector<std::uint8_t> manifest = bytes_of(legacy_manifest("evil", "1.0.0"));
  ZipFile encrypted{"data.bin", bytes_of("x"), 0};
  // Bit 0 of a ZIP entry's flags marks it as encrypted; the data itself stays plain.
  encrypted.flags = 1;
  ZipFile bomb{"bomb.bin", bytes_of(std::string(1000, 'z'))};
  // The entry claims about 4 GiB while it holds 1000 bytes, so the limit is tested against the
  // declared size without a large file.
  bomb.uncompressed_size = 0xFFFFFFFFu;
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"climbs_out", make_zip({{"manifest.toml", manifest}, {"../evil.txt", bytes_of("x"), 0}}),
       "unsafe ZIP path: ../evil.txt"},
      {"encrypted", make_zip({{"manifest.toml", manifest}, encrypted}), "encrypted ZIP entries are not supported"},
      {"not_a_zip", bytes_of("plain text"), "not a ZIP archive"},
      {"over_the_size_limit", make_zip({{"manifest.toml", manifest}, bomb}), "expanded archive exceeds the size limit"},
  };
  // One feature is enabled up front so that a failed install has a selection it could lose; the
  // loop checks that it is still there.
  ASSERT_EQ(p.feature_enable(nullptr, "feat", "main", 1), 1);
  const std::vector<std::string> files = tree(mods());
  // This is a copy and not a reference, so the comparison in the loop is against the state before
  // the first archive.
  const auto selections = state().manager.selections;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path zip = dir_.path() / (std::string(c.name) + ".zip");
    write_bytes(zip, c.bytes);
    // A refusal must set the exact message and leave the files, the package count and the
    // selections as they were. The same runtime takes the archives one after another, so leftovers
    // of one would show in the next.
    EXPECT_EQ(p.install(nullptr, zip.c_str()), 0);
    EXPECT_EQ(error_text(p), c.error);
    EXPECT_EQ(tree(mods()), files);
    EXPECT_EQ(p.package_count(nullptr), 5);
    EXPECT_EQ(state().manager.selections.size(), selections.size());
    EXPECT_TRUE(state().manager.feature_enabled("feat", "main"));
  }
  // Taken from the mods root, "../evil.txt" would end up here, one level above it.
  EXPECT_FALSE(fs::exists(dir_.path() / "evil.txt"));
}

TEST_F(ModLauncherProvider, RestartKeepsInstallsRemovalsAndCommitsOnly) {
  const fs::path zip = dir_.path() / "new.zip";
  write_bytes(zip, make_zip({{"manifest.toml", bytes_of(legacy_manifest("newpkg", "2.0.0"))}}));
  ASSERT_EQ(p.install(nullptr, zip.c_str()), 1) << error_text(p);
  // Neither the install nor the removal is part of the selections: both change the package folders
  // directly, and the restart below finds them there.
  ASSERT_EQ(p.remove(nullptr, "feat", "1.9.0"), 1) << error_text(p);
  ASSERT_EQ(p.feature_enable(nullptr, "legacy", "legacy", 1), 1);
  // The commit is made without a disc path and saves the enabled state of "legacy"; the two
  // changes after it exist in memory only.
  ASSERT_EQ(p.commit(nullptr, nullptr), 1) << error_text(p);
  EXPECT_FALSE(fs::exists(mods() / "installed/feat/1.9.0"));
  // Changed after the commit, never committed.
  ASSERT_EQ(p.feature_enable(nullptr, "feat", "main", 1), 1);
  // "fast" is accepted now, but the restart must bring back the default "slow", because this value
  // was not committed.
  ASSERT_EQ(p.set_option(nullptr, "legacy", "speed", "fast"), 1);

  // From here on the checks see what was on disk.
  start();
  EXPECT_EQ(p.version_count(nullptr, "newpkg"), 1);
  // Of the two versions in the catalog only 1.10.0 is left after the removal.
  EXPECT_EQ(p.version_count(nullptr, "feat"), 1);
  EXPECT_TRUE(state().manager.feature_enabled("legacy", "legacy"));
  // Enabled after the commit, so the restart has forgotten it, while "legacy" above was enabled
  // before the commit and is kept.
  EXPECT_FALSE(state().manager.feature_enabled("feat", "main"));
  RecompLauncherCModOption o{};
  ASSERT_EQ(p.option_get(nullptr, "legacy", 0, &o), 1);
  EXPECT_STREQ(o.value, "slow");
}

}  // namespace
}  // namespace TarvelV4
