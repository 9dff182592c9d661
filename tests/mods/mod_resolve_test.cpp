// Plan resolution, plan checks and fingerprint: a table of small catalogs
// (manifests written by the test, selections set directly), each with the
// plan's writes and entries or its exact error list; the conflict table of
// two packages; a golden canonical text with its SHA-256; and plans that
// would print the same text without escaping.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "mod_fixture.h"
#include "psx-runtime/mods/mod_manager.h"
#include "psx-runtime/mods/mod_registry.h"
#include "psx-runtime/mods/mod_values.h"

namespace TarvelV4 {
namespace {

using namespace test;

const std::string kGame = "SLUS-00001";
const std::string kDisc = std::string(64, 'd');

// The address goes in without quotes, so TOML reads it as an integer, hexadecimal included. rest
// must be whole lines ending in a newline, because the next table is appended straight after it.
std::string exe_patch(const std::string& address, const std::string& expected, const std::string& rest) {
  return "[[patch]]\ntarget = \"main_exe\"\naddress = " + address + "\nexpected = \"" + expected + "\"\n" + rest;
}

// An empty feature leaves the key out, as the legacy manifests need. The label is "L" plus the id,
// so an error text shows whether it quotes labels or ids.
std::string int_option(const std::string& feature, const std::string& id, int min, int max, int def) {
  std::string text = "[[option]]\n";
  if (!feature.empty()) text += "feature = \"" + feature + "\"\n";
  return text + "id = \"" + id + "\"\nlabel = \"L" + id + "\"\ntype = \"integer\"\nmin = " + std::to_string(min) +
         "\nmax = " + std::to_string(max) + "\nstep = 1\ndefault = " + std::to_string(def) + "\n";
}

// One write as text: target@address:expected>replace, or the sparse fields.
std::string describe(const ModResolution::Write& w) {
  // Indexed by the numeric value of the write's target, so the list has to follow the enumerators'
  // order.
  static const char* kTargets[] = {"main_exe", "disc_raw", "disc_user"};
  char address[24];
  std::snprintf(address, sizeof address, "%llx", static_cast<unsigned long long>(w.address));
  std::string text = std::string(kTargets[static_cast<int>(w.target)]) + "@" + address + ":" + hex_bytes(w.expected);
  // An empty fields list marks a whole write, printed with its replacement. A sparse one keeps its
  // full guard and lists just the written bytes: "0700 +1=01" guards two bytes and writes the
  // second.
  if (w.fields.empty()) return text + ">" + hex_bytes(w.replace) + " " + w.package_id + "/" + w.feature_id;
  for (const auto& f : w.fields) text += " +" + std::to_string(f.offset) + "=" + hex_bytes(f.bytes);
  return text + " " + w.package_id + "/" + w.feature_id;
}

std::vector<std::string> describe_writes(const ModResolution& plan) {
  std::vector<std::string> out;
  for (const auto& w : plan.writes) out.push_back(describe(w));
  return out;
}

std::vector<std::string> package_order(const ModResolution& plan) {
  std::vector<std::string> out;
  for (const auto& p : plan.packages) out.push_back(p.id + "@" + p.version);
  return out;
}

// One small catalog and its outcome. files are written before the scan and select runs after it,
// so select may also change a file that the scan has already seen. An empty select or check is
// skipped. disc is the hash handed to resolve, empty when the disc is unknown.
struct PlanCase {
  std::string name;
  std::map<std::string, std::string> files;  // under the mods root (and payloads)
  std::function<void(ModPackageManager&)> select;
  std::vector<std::string> writes;  // expected when errors is empty
  std::vector<std::string> errors;
  std::function<void(const ModResolution&, const fs::path& mods)> check = nullptr;
  std::string disc = kDisc;
};

// Indexing creates the selection when there is none. A package without feature tables takes part
// only with this flag set, and its entries appear in plans under the feature id legacy.
void enable_legacy(ModPackageManager& m, const std::string& id) { m.selections[id].enabled = true; }

// lui a0, 0x8001 / ori a0, a0, 0x1234 as little-endian bytes.
const std::string kLuiOri = "01 80 04 3C 34 12 84 34";

std::vector<PlanCase> plan_cases() {
  const std::string payload = "overlay bytes";
  const std::string overlay_feature =
      feature_table("f", "default_enabled = true\n") +
      "[[overlay]]\nfeature = \"f\"\ntarget = \"disc_user\"\noffset = 4096\nfile = \"o.bin\"\nsha256 = \"" +
      fingerprint_text(payload) + "\"\n";
  // In TOML a key belongs to the table opened last before it. Inserting disc_sha256 ahead of the
  // first [[feature]] therefore adds it to the target and not to the feature.
  const auto overlay_manifest = [&](const std::string& id) {
    const std::string text = feature_manifest(id, "1.0.0", overlay_feature);
    const std::size_t at = text.find("[[feature]]");
    return text.substr(0, at) + "disc_sha256 = \"" + kDisc + "\"\n" + text.substr(at);
  };
  std::vector<PlanCase> c;
  c.push_back({"legacy_literal_patch",
               {{"installed/p/1.0.0/manifest.toml",
                 legacy_manifest("p", "1.0.0") + exe_patch("0x80010000", "00 00 00 00", "replace = \"11 22 33 44\"\n")}},
               [](ModPackageManager& m) { enable_legacy(m, "p"); },
               {"main_exe@80010000:00000000>11223344 p/legacy"},
               {},
               [](const ModResolution& plan, const fs::path&) {
                 EXPECT_EQ(package_order(plan), std::vector<std::string>{"p@1.0.0"});
               }});
  // Both packages are installed and both are left out, for different reasons: p has no selection,
  // and feature f of q is off by default. Their patches would disagree at the same address, so the
  // empty plan also shows that inactive entries are not checked for conflicts.
  c.push_back({"legacy_without_selection_and_disabled_features_take_no_part",
               {{"installed/p/1.0.0/manifest.toml",
                 legacy_manifest("p", "1.0.0") + exe_patch("0x80010000", "00", "replace = \"11\"\n")},
                {"installed/q/1.0.0/manifest.toml",
                 feature_manifest("q", "1.0.0", feature_table("f") + exe_patch("0x80010000", "00", "feature = \"f\"\nreplace = \"22\"\n"))}},
               nullptr, {}, {},
               [](const ModResolution& plan, const fs::path&) { EXPECT_TRUE(plan.packages.empty()); }});
  c.push_back({"default_enabled_feature_takes_part_without_selection",
               {{"installed/q/1.0.0/manifest.toml",
                 feature_manifest("q", "1.0.0", feature_table("f", "default_enabled = true\n") +
                                                    exe_patch("0x80010000", "00", "feature = \"f\"\nreplace = \"22\"\n"))}},
               nullptr, {"main_exe@80010000:00>22 q/f"}, {}});
  // A selected version is binding: with 1.0.0 installed and 2.0.0 asked for, resolution reports an
  // error instead of falling back to 1.0.0.
  c.push_back({"selected_version_not_installed",
               {{"installed/p/1.0.0/manifest.toml", legacy_manifest("p", "1.0.0")}},
               [](ModPackageManager& m) { m.selections["p"].version = "2.0.0"; },
               {}, {"selected package/version is not installed: p"}});
  // a is refused for its game id. b accepts every game but names a disc, and the empty disc hash
  // passed here cannot match that name. c targets this game and adds no error.
  c.push_back({"targets_other_game_or_named_disc_with_unknown_hash",
               {{"installed/a/1.0.0/manifest.toml",
                 "format_version = 1\nid = \"a\"\nversion = \"1.0.0\"\nname = \"A\"\n[[target]]\ngame_id = \"OTHER\"\n"},
                {"installed/b/1.0.0/manifest.toml",
                 "format_version = 1\nid = \"b\"\nversion = \"1.0.0\"\nname = \"B\"\n[[target]]\ngame_id = \"*\"\n"
                 "disc_sha256 = \"" + kDisc + "\"\n"},
                {"installed/c/1.0.0/manifest.toml",
                 "format_version = 1\nid = \"c\"\nversion = \"1.0.0\"\nname = \"C\"\n[[target]]\ngame_id = \"SLUS-00001\"\n"
                 "exe_sha256 = \"\"\n"}},
               [](ModPackageManager& m) { enable_legacy(m, "a"); enable_legacy(m, "b"); enable_legacy(m, "c"); },
               {},
               {"package does not target this game/image: a", "package does not target this game/image: b"},
               nullptr, ""});
  // Problems are collected rather than stopping at the first, in ascending package id. a and c
  // each declare the conflict, so it is reported from both sides; zz is not there, so naming it
  // has no effect. a is 1.0.0, outside ^2.0.0, which is a different error from the missing package
  // gone.
  c.push_back({"dependencies_conflicts_and_ranges",
               {{"installed/a/1.0.0/manifest.toml", legacy_manifest("a", "1.0.0", "conflicts = [\"c\", \"zz\"]\n")},
                {"installed/b/1.0.0/manifest.toml",
                 legacy_manifest("b", "1.0.0") + "[[dependency]]\nid = \"a\"\nversion = \"^2.0.0\"\n"
                                                 "[[dependency]]\nid = \"gone\"\n"},
                {"installed/c/1.0.0/manifest.toml", legacy_manifest("c", "1.0.0", "conflicts = [\"a\"]\n")}},
               [](ModPackageManager& m) { enable_legacy(m, "a"); enable_legacy(m, "b"); enable_legacy(m, "c"); },
               {},
               {"a conflicts with c", "b requires a ^2.0.0", "b requires enabled package gone", "c conflicts with a"}});
  // A cycle is reported once, under a, although b lies on it too.
  c.push_back({"dependency_cycle",
               {{"installed/a/1.0.0/manifest.toml", legacy_manifest("a", "1.0.0") + "[[dependency]]\nid = \"b\"\n"},
                {"installed/b/1.0.0/manifest.toml", legacy_manifest("b", "1.0.0") + "[[dependency]]\nid = \"a\"\n"}},
               [](ModPackageManager& m) { enable_legacy(m, "a"); enable_legacy(m, "b"); },
               {}, {"dependency cycle includes a"}});
  // a comes first by id but waits for z and m, and z itself waits for m, which gives m, z, a; b
  // depends on nothing and follows. That a's manifest lists z before m does not matter. Writes
  // follow the package order, so the addresses run 0x300, 0x400, 0x100, 0x200.
  c.push_back({"dependencies_first_then_ascending_ids",
               {{"installed/a/1.0.0/manifest.toml",
                 legacy_manifest("a", "1.0.0") + "[[dependency]]\nid = \"z\"\n[[dependency]]\nid = \"m\"\n" +
                     exe_patch("0x100", "00", "replace = \"0a\"\n")},
                {"installed/b/1.0.0/manifest.toml", legacy_manifest("b", "1.0.0") + exe_patch("0x200", "00", "replace = \"0b\"\n")},
                {"installed/m/1.0.0/manifest.toml", legacy_manifest("m", "1.0.0") + exe_patch("0x300", "00", "replace = \"0c\"\n")},
                {"installed/z/1.0.0/manifest.toml",
                 legacy_manifest("z", "1.0.0") + "[[dependency]]\nid = \"m\"\n" + exe_patch("0x400", "00", "replace = \"0d\"\n")}},
               [](ModPackageManager& m) {
                 for (const char* id : {"a", "b", "m", "z"}) enable_legacy(m, id);
               },
               {"main_exe@300:00>0c m/legacy", "main_exe@400:00>0d z/legacy", "main_exe@100:00>0a a/legacy",
                "main_exe@200:00>0b b/legacy"},
               {},
               [](const ModResolution& plan, const fs::path&) {
                 EXPECT_EQ(package_order(plan),
                           (std::vector<std::string>{"m@1.0.0", "z@1.0.0", "a@1.0.0", "b@1.0.0"}));
               }});
  // order = -1 moves the 0x80010000 write ahead of the one listed before it; the rest keep
  // manifest order. At 0x80010020 only the two immediates are written, and k's byte is dropped
  // because 0 equals its guard. 0x80010030 is dropped for the same reason, 0x80010040 because k
  // holds its default, and 0x80010050 because 74565 is not at most 255. 0x80010060 stays since
  // 74565 is above 70000.
  c.push_back({"option_encodings_lui_ori_split_and_order",
               {{"installed/p/1.0.0/manifest.toml",
                 legacy_manifest("p", "1.0.0") + int_option("", "n", 0, 100000, 5) + int_option("", "k", 0, 10, 0) +
                     int_option("", "s", 0, 60000, 0) +
                     exe_patch("0x80010010", "00 00 00 00", "replace_from = {option = \"s\", encoding = \"u16le\", offset = 2, addend = 1000}\n") +
                     exe_patch("0x80010000", kLuiOri, "replace_from = {option = \"n\", encoding = \"mips_lui_ori_u32\"}\norder = -1\n") +
                     exe_patch("0x80010020", kLuiOri + " 00",
                               "fields = [{offset = 0, option = \"n\", encoding = \"mips_lui_ori_u32\"},"
                               " {offset = 8, option = \"k\", encoding = \"u8\"}]\n") +
                     exe_patch("0x80010030", "00", "replace_from = {option = \"k\", encoding = \"u8\"}\n") +
                     exe_patch("0x80010040", "00", "replace_from = {option = \"k\", encoding = \"u8\", omit_when_default = true}\n") +
                     exe_patch("0x80010050", "05", "replace_from = {option = \"k\", encoding = \"u8\", omit_when_default = true}\n"
                                                   "when_integer = {option = \"n\", op = \"le\", value = 255}\n") +
                     exe_patch("0x80010060", "00", "replace = \"01\"\nwhen_integer = {option = \"n\", op = \"gt\", value = 70000}\n")}},
               [](ModPackageManager& m) {
                 enable_legacy(m, "p");
                 m.selections["p"].values["n"] = "74565";  // 0x12345
                 m.selections["p"].values["s"] = "4660";   // 0x1234
               },
               // n: LUI takes 0x0001, ORI 0x2345; s: 0x1234 + 1000 = 0x161c; k stays 0.
               {"main_exe@80010000:0180043c34128434>0100043c45238434 p/legacy",
                "main_exe@80010010:00000000>00001c16 p/legacy",
                "main_exe@80010020:0180043c3412843400 +0=0100 +4=4523 p/legacy",
                "main_exe@80010060:00>01 p/legacy"},
               {}});
  // omit_when_default looks at the option, not at the bytes. n is 7 with default 5, so 0x20 stays;
  // d is 5, its default, so 0x30 goes although 05 differs from the guard 00. At 0x50 the first
  // field equals its guard and is left out, while the second still has to be written.
  c.push_back({"omitted_and_unchanged_writes",
               {{"installed/p/1.0.0/manifest.toml",
                 legacy_manifest("p", "1.0.0") + int_option("", "n", 0, 255, 5) + int_option("", "d", 0, 255, 5) +
                     exe_patch("0x10", "07", "replace_from = {option = \"n\", encoding = \"u8\"}\n") +
                     exe_patch("0x20", "07", "replace_from = {option = \"n\", encoding = \"u8\", omit_when_default = true}\n") +
                     exe_patch("0x30", "00", "replace_from = {option = \"d\", encoding = \"u8\", omit_when_default = true}\n") +
                     exe_patch("0x40", "07 00", "fields = [{offset = 0, option = \"n\", encoding = \"u8\"}, {offset = 1, replace = \"00\"}]\n") +
                     exe_patch("0x50", "07 00", "fields = [{offset = 0, option = \"n\", encoding = \"u8\"}, {offset = 1, replace = \"01\"}]\n")}},
               [](ModPackageManager& m) {
                 enable_legacy(m, "p");
                 m.selections["p"].values["n"] = "7";
               },
               // 0x10 and 0x40 encode to their guards; 0x20 encodes to its guard too but
               // is kept because omit_when_default is set; 0x30 holds its default.
               {"main_exe@20:07>07 p/legacy", "main_exe@50:0700 +1=01 p/legacy"},
               {}});
  // The value is put straight into the selection, so the range check has to happen in resolve: 11
  // lies outside 0 to 10. The patch does not use n, yet one bad value refuses the whole plan.
  c.push_back({"invalid_stored_value_stops_after_ordering",
               {{"installed/p/1.0.0/manifest.toml",
                 legacy_manifest("p", "1.0.0") + int_option("", "n", 0, 10, 5) + exe_patch("0x10", "00", "replace = \"01\"\n")}},
               [](ModPackageManager& m) {
                 enable_legacy(m, "p");
                 m.selections["p"].values["n"] = "11";
               },
               {}, {"p/legacy: invalid value for n"}});
  // 9 and 2 each lie within 0 to 10, so the pair alone is at fault: lo is stored as 9 while hi
  // stays at its default 2. The message uses the labels, Llo and Lhi.
  c.push_back({"broken_constraint_in_selection",
               {{"installed/p/1.0.0/manifest.toml",
                 legacy_manifest("p", "1.0.0") + int_option("", "lo", 0, 10, 1) + int_option("", "hi", 0, 10, 2) +
                     "[[constraint]]\nfeature = \"legacy\"\nkind = \"ordered_integer\"\ndirection = \"nondecreasing\"\n"
                     "options = [\"lo\", \"hi\"]\n"}},
               [](ModPackageManager& m) {
                 enable_legacy(m, "p");
                 m.selections["p"].values["lo"] = "9";
               },
               {}, {"p/legacy: Llo must be less than or equal to Lhi"}});
  c.push_back({"overlay_payload_read_and_checked",
               {{"installed/p/1.0.0/manifest.toml", overlay_manifest("p")}, {"installed/p/1.0.0/o.bin", payload}},
               nullptr, {}, {},
               [payload](const ModResolution& plan, const fs::path&) {
                 ASSERT_EQ(plan.overlays.size(), 1u);
                 EXPECT_EQ(plan.overlays[0].payload, bytes_of(payload));
                 EXPECT_EQ(plan.overlays[0].offset, 4096u);
                 EXPECT_EQ(plan.overlays[0].feature_id, "f");
               }});
  // select runs after the scan, so the file changes between the two steps. The new text is as long
  // as the old one, 13 bytes, which leaves the hash as the thing that gives it away.
  c.push_back({"overlay_payload_changed_after_installation",
               {{"installed/p/1.0.0/manifest.toml", overlay_manifest("p")}, {"installed/p/1.0.0/o.bin", payload}},
               [](ModPackageManager& m) { write_text(m.root / "installed/p/1.0.0/o.bin", "overlay bytez"); },
               {}, {"p/f: overlay payload changed after installation"}});
  // p has the faults of the next case, a plugin that is not registered and a required resource
  // with no path, but only r's missing resolver is reported. Resolvers come earlier, and a failure
  // there stops before plugins and resources are assembled.
  c.push_back({"plugins_resources_and_resolvers",
               {{"installed/p/1.0.0/manifest.toml",
                 feature_manifest("p", "1.0.0",
                                  feature_table("f", "default_enabled = true\n") + feature_table("off") +
                                      "[[plugin]]\nfeature = \"f\"\nid = \"hud\"\n[[plugin]]\nfeature = \"f\"\nid = \"missing\"\n"
                                      "[[resource]]\nfeature = \"f\"\nid = \"pack\"\nlabel = \"P\"\nrequired = true\n"
                                      "[[resource]]\nfeature = \"f\"\nid = \"extra\"\nlabel = \"E\"\n"
                                      "[[resource]]\nfeature = \"off\"\nid = \"need\"\nlabel = \"N\"\nrequired = true\n")},
                {"installed/r/1.0.0/manifest.toml", legacy_manifest("r", "1.0.0", "resolver = \"builtin:nothing\"\n")}},
               [](ModPackageManager& m) { enable_legacy(m, "r"); },
               {},
               {"r: built-in resolver is unavailable: nothing"}});
  // Two things are passed over: extra is optional, and need is required but belongs to the
  // disabled feature off. hud is registered by SetUp, so missing is the one plugin at fault.
  c.push_back({"plugin_and_resource_errors_in_assembly",
               {{"installed/p/1.0.0/manifest.toml",
                 feature_manifest("p", "1.0.0",
                                  feature_table("f", "default_enabled = true\n") + feature_table("off") +
                                      "[[plugin]]\nfeature = \"f\"\nid = \"hud\"\n[[plugin]]\nfeature = \"f\"\nid = \"missing\"\n"
                                      "[[resource]]\nfeature = \"f\"\nid = \"pack\"\nlabel = \"P\"\nrequired = true\n"
                                      "[[resource]]\nfeature = \"f\"\nid = \"extra\"\nlabel = \"E\"\n"
                                      "[[resource]]\nfeature = \"off\"\nid = \"need\"\nlabel = \"N\"\nrequired = true\n")}},
               nullptr, {},
               {"p/f: trusted plugin is unavailable: missing", "p/f: required resource not selected: pack"}});
  // The required resource now has a path, which satisfies the check that failed above. The path
  // goes into the plan as selected; the test creates no file there.
  c.push_back({"plugin_and_resource_in_the_plan",
               {{"installed/p/1.0.0/manifest.toml",
                 feature_manifest("p", "1.0.0",
                                  feature_table("f", "default_enabled = true\n") +
                                      "[[plugin]]\nfeature = \"f\"\nid = \"hud\"\n[[plugin]]\nfeature = \"f\"\nid = \"hud\"\n"
                                      "[[resource]]\nfeature = \"f\"\nid = \"pack\"\nlabel = \"P\"\nrequired = true\n")}},
               [](ModPackageManager& m) { m.selections["p"].features["f"].resources["pack"] = "/data/pack"; },
               {}, {},
               [](const ModResolution& plan, const fs::path&) {
                 ASSERT_EQ(plan.plugins.size(), 1u);  // requested twice by one feature: once
                 EXPECT_EQ(plan.plugins[0].plugin_id, "hud");
                 ASSERT_EQ(plan.resources.size(), 1u);
                 EXPECT_EQ(plan.resources[0].path, fs::path("/data/pack"));
                 EXPECT_TRUE(plan.diagnostics.empty());
               }});
  const std::string disc_hash(64, 'e');
  const std::string derived = "[[derived_disc]]\npatch = \"d.vcdiff\"\npatch_sha256 = \"" + disc_hash +
                              "\"\noutput_size = 100\noutput_sha256 = \"" + disc_hash + "\"\n";
  // At most one active package may supply a derived disc. The one error names both providers,
  // instead of the second being refused in favour of the first as with colliding writes.
  c.push_back({"two_derived_disc_providers",
               {{"installed/a/1.0.0/manifest.toml", legacy_manifest("a", "1.0.0") + derived},
                {"installed/a/1.0.0/d.vcdiff", "delta"},
                {"installed/b/1.0.0/manifest.toml", legacy_manifest("b", "1.0.0") + derived},
                {"installed/b/1.0.0/d.vcdiff", "delta"}},
               [](ModPackageManager& m) { enable_legacy(m, "a"); enable_legacy(m, "b"); },
               {}, {"more than one derived-disc provider is active: a, b"}});
  c.push_back({"one_derived_disc",
               {{"installed/a/1.0.0/manifest.toml", legacy_manifest("a", "1.0.0") + derived},
                {"installed/a/1.0.0/d.vcdiff", "delta"}},
               [](ModPackageManager& m) { enable_legacy(m, "a"); },
               {}, {},
               [](const ModResolution& plan, const fs::path& mods) {
                 ASSERT_EQ(plan.derived_discs.size(), 1u);
                 EXPECT_EQ(plan.derived_discs[0].patch, mods / "installed/a/1.0.0/d.vcdiff");
                 EXPECT_EQ(plan.derived_discs[0].output_size, 100u);
               }});
  return c;
}

class ModResolveTest : public ::testing::Test {
 protected:
  // The catalogs use hud as the plugin that exists. TearDown has to empty the registry again,
  // since a second registration of hud would return false and fail this assertion for the next
  // test.
  void SetUp() override { ASSERT_TRUE(mod_register_activation_plugin("hud", [] {})); }
  void TearDown() override { mod_registry_reset(); }
};

TEST_F(ModResolveTest, CatalogFixtureTable) {
  for (const PlanCase& c : plan_cases()) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    for (const auto& [path, text] : c.files) write_text(folder.path() / path, text);
    ModPackageManager manager(folder.path());
    ASSERT_TRUE(manager.scan());
    // A manifest that the scan rejects would make a case fail for the wrong reason, so the scan
    // must have no complaints. at(0) is evaluated only on failure.
    ASSERT_TRUE(manager.diagnostics.empty()) << manager.diagnostics.at(0);
    if (c.select) c.select(manager);
    const ModResolution plan = manager.resolve(kGame, "", c.disc);
    EXPECT_EQ(plan.errors, c.errors);
    EXPECT_EQ(plan.ok, c.errors.empty());
    EXPECT_EQ(describe_writes(plan), c.writes);
    if (plan.ok) {
      EXPECT_TRUE(valid_sha256_text(plan.fingerprint));
    } else {
      // A refused plan keeps its errors but none of its entries, so a caller that overlooks ok
      // finds no partial list to apply.
      EXPECT_TRUE(plan.fingerprint.empty() && plan.packages.empty() && plan.writes.empty() &&
                  plan.overlays.empty() && plan.plugins.empty() && plan.resources.empty() &&
                  plan.derived_discs.empty());
    }
    if (c.check) c.check(plan, folder.path());
  }
}

TEST_F(ModResolveTest, BuiltinResolverWritesAreCheckedLikeAllOthers) {
  TempFolder folder;
  write_text(folder.path() / "installed/r/1.0.0/manifest.toml", legacy_manifest("r", "1.0.0", "resolver = \"builtin:gen\"\n"));
  ModPackageManager manager(folder.path());
  ASSERT_TRUE(manager.scan());
  enable_legacy(manager, "r");
  // The resolver captures these by reference, so one registration serves three resolves with
  // different outcomes; registering gen again would be refused. The locals outlive the resolves,
  // which all happen in this body.
  bool succeed = true;
  std::vector<ModResolution::Write> emitted;
  ASSERT_TRUE(mod_register_builtin_resolver(
      "gen", [&](const ModPackage& package, const ModSelection&, const ModBuiltinResolverContext& context,
                 std::vector<ModResolution::Write>& writes, std::vector<std::string>&) {
        EXPECT_EQ(context.packages.count(package.id), 1u);
        writes.insert(writes.end(), emitted.begin(), emitted.end());
        return succeed;
      }));
  ModResolution::Write bad;
  // Two guarded bytes against one replacement byte: without fields both must have the same length,
  // so the write is refused after the resolver itself has reported success.
  bad.expected = {1, 2};
  bad.replace = {3};
  bad.package_id = "r";
  bad.feature_id = "legacy";
  emitted = {bad};
  EXPECT_EQ(manager.resolve(kGame, "", "").errors, std::vector<std::string>{"r/legacy: resolver emitted invalid write"});
  emitted.clear();
  // Failure without an error text still yields an error. It names the package alone, since no
  // write with a feature is involved; success without writes, tried last, is a valid plan.
  succeed = false;
  EXPECT_EQ(manager.resolve(kGame, "", "").errors, std::vector<std::string>{"r: built-in resolver failed"});
  succeed = true;
  EXPECT_TRUE(manager.resolve(kGame, "", "").ok);
}

// ---- Conflicts between two packages ------------------------------------------

struct ConflictCase {
  std::string name;
  std::string a;  // entries of package a's feature f
  std::string b;
  std::vector<std::string> writes;
  std::size_t overlays;
  std::vector<std::string> errors;  // each also a diagnostic naming b as refused and a as first
  // The place named in the diagnostic. Ranges exclude their end, so 0x101-0x102 is the single byte
  // 0x101. A disputed plugin is named as plugin: and its id.
  std::string resource;
};

std::string conflict_manifest(const std::string& id, const std::string& entries) {
  const std::string text = feature_manifest(id, "1.0.0", feature_table("f", "default_enabled = true\n") + entries);
  const std::size_t at = text.find("[[feature]]");
  return text.substr(0, at) + "disc_sha256 = \"" + kDisc + "\"\n" + text.substr(at);
}

std::string feature_patch(const std::string& target, const std::string& offset, const std::string& expected,
                          const std::string& rest) {
  return "[[patch]]\nfeature = \"f\"\ntarget = \"" + target + "\"\n" + (target == "main_exe" ? "address" : "offset") +
         " = " + offset + "\nexpected = \"" + expected + "\"\n" + rest;
}

// The hash has to match the file of that name written by ConflictTable's loop, so payload and file
// content must be changed together.
std::string overlay_entry(const std::string& offset, const std::string& file, const std::string& payload) {
  return "[[overlay]]\nfeature = \"f\"\ntarget = \"disc_user\"\noffset = " + offset + "\nfile = \"" + file +
         "\"\nsha256 = \"" + fingerprint_text(payload) + "\"\n";
}

// Neither package depends on the other, so ascending id makes a the first and b the refused one.
// Where two writes overlap, their guards must agree, even on bytes that neither replaces, and
// bytes written by both must be equal. An exact repeat is kept once under a, while a partial
// repeat with equal bytes is kept as a second write.
TEST_F(ModResolveTest, ConflictTable) {
  // Guard row: a expects 00 at 0x101 and b expects 01, although a writes 0x100 and b writes 0x102.
  // Written row: 0x101 is 22 for both, but 0x102 is 33 against 44, so just that byte is reported.
  // Overlay abcd at 0x1000 puts "c", 0x63, at 0x1002; a patch writing 58 there collides and one
  // writing 63 does not. bcXe at 0x1001 agrees on b and c, then meets "d" with "X" at 0x1003.
  const std::vector<ConflictCase> cases = {
      {"same_write_twice_is_kept_once",
       feature_patch("main_exe", "0x100", "00 00", "replace = \"11 22\"\n"),
       feature_patch("main_exe", "0x100", "00 00", "replace = \"11 22\"\n"), {"main_exe@100:0000>1122 a/f"}, 0, {}, ""},
      {"guards_disagree_even_without_written_overlap",
       feature_patch("main_exe", "0x100", "00 00", "fields = [{offset = 0, replace = \"11\"}]\n"),
       feature_patch("main_exe", "0x101", "01 00", "fields = [{offset = 1, replace = \"22\"}]\n"),
       {"main_exe@100:0000 +0=11 a/f"}, 0,
       {"b/f has an incompatible guard at main_exe:0x101-0x102 with a/f"}, "main_exe:0x101-0x102"},
      {"written_bytes_disagree",
       feature_patch("main_exe", "0x100", "00 00 00", "replace = \"11 22 33\"\n"),
       feature_patch("main_exe", "0x101", "00 00", "replace = \"22 44\"\n"), {"main_exe@100:000000>112233 a/f"}, 0,
       {"b/f collides at main_exe:0x102-0x103 with a/f"}, "main_exe:0x102-0x103"},
      {"sparse_write_avoiding_the_other_bytes_is_kept",
       feature_patch("main_exe", "0x100", "00 00 00 00", "fields = [{offset = 0, replace = \"11\"}]\n"),
       feature_patch("main_exe", "0x100", "00 00 00 00", "fields = [{offset = 3, replace = \"44\"}]\n"),
       {"main_exe@100:00000000 +0=11 a/f", "main_exe@100:00000000 +3=44 b/f"}, 0, {}, ""},
      {"same_bytes_written_by_both_are_kept",
       feature_patch("main_exe", "0x100", "00 00", "replace = \"11 22\"\n"),
       feature_patch("main_exe", "0x101", "00", "replace = \"22\"\n"),
       {"main_exe@100:0000>1122 a/f", "main_exe@101:00>22 b/f"}, 0, {}, ""},
      {"other_targets_never_meet",
       feature_patch("main_exe", "0x100", "00", "replace = \"11\"\n"),
       feature_patch("disc_raw", "0x100", "01", "replace = \"22\"\n"),
       {"main_exe@100:00>11 a/f", "disc_raw@100:01>22 b/f"}, 0, {}, ""},
      {"overlay_over_written_bytes_with_other_bytes",
       feature_patch("disc_user", "0x1002", "00", "replace = \"58\"\n"), overlay_entry("0x1000", "o.bin", "abcd"),
       {"disc_user@1002:00>58 a/f"}, 0, {"b/f collides at disc_user:0x1002-0x1003 with a/f"}, "disc_user:0x1002-0x1003"},
      {"overlay_over_written_bytes_with_the_same_bytes",
       feature_patch("disc_user", "0x1002", "00", "replace = \"63\"\n"), overlay_entry("0x1000", "o.bin", "abcd"),
       {"disc_user@1002:00>63 a/f"}, 1, {}, ""},
      {"same_overlay_twice_is_kept_once", overlay_entry("0x1000", "o.bin", "abcd"), overlay_entry("0x1000", "o.bin", "abcd"),
       {}, 1, {}, ""},
      {"overlapping_overlays_with_other_bytes", overlay_entry("0x1000", "o.bin", "abcd"),
       overlay_entry("0x1001", "q.bin", "bcXe"), {}, 1, {"b/f collides at disc_user:0x1003-0x1004 with a/f"},
       "disc_user:0x1003-0x1004"},
      {"overlapping_overlays_with_equal_bytes", overlay_entry("0x1000", "o.bin", "abcd"),
       overlay_entry("0x1002", "p.bin", "cdef"), {}, 2, {}, ""},
      {"plugin_of_two_features", "[[plugin]]\nfeature = \"f\"\nid = \"hud\"\n", "[[plugin]]\nfeature = \"f\"\nid = \"hud\"\n",
       {}, 0, {"b/f collides at plugin:hud with a/f"}, "plugin:hud"},
  };
  for (const ConflictCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    // Both packages get the same three payload files, named by the row or not, so rows differ only
    // in their manifest entries.
    for (const auto& [id, entries] : {std::pair{"a", c.a}, std::pair{"b", c.b}}) {
      const fs::path root = folder.path() / "installed" / id / "1.0.0";
      write_text(root / "manifest.toml", conflict_manifest(id, entries));
      write_text(root / "o.bin", "abcd");
      write_text(root / "p.bin", "cdef");
      write_text(root / "q.bin", "bcXe");
    }
    ModPackageManager manager(folder.path());
    ASSERT_TRUE(manager.scan());
    ASSERT_TRUE(manager.diagnostics.empty()) << manager.diagnostics.at(0);
    const ModResolution plan = manager.resolve(kGame, "", kDisc);
    EXPECT_EQ(plan.errors, c.errors);
    ASSERT_EQ(plan.diagnostics.size(), c.errors.size());
    if (!c.errors.empty()) {
      const ModResolution::Diagnostic& d = plan.diagnostics[0];
      EXPECT_EQ(d.message, c.errors[0]);
      EXPECT_EQ(d.resource, c.resource);
      EXPECT_EQ(d.package_id + "/" + d.feature_id + " " + d.other_package_id + "/" + d.other_feature_id, "b/f a/f");
      EXPECT_FALSE(plan.ok);
      continue;
    }
    EXPECT_TRUE(plan.ok);
    EXPECT_EQ(describe_writes(plan), c.writes);
    EXPECT_EQ(plan.overlays.size(), c.overlays);
  }
}

// ---- Canonical text and fingerprint ---------------------------------------------

TEST_F(ModResolveTest, EmptyPlanHasTheBareSourceLine) {
  TempFolder folder;
  ModPackageManager manager(folder.path());
  const ModResolution plan = manager.resolve(kGame, "", "");
  EXPECT_TRUE(plan.ok);
  // The source line is printed even without packages or a disc hash, so an empty plan has a
  // fingerprint too.
  EXPECT_EQ(plan.fingerprint, fingerprint_text("source_disc=\n"));
}

TEST_F(ModResolveTest, GoldenCanonicalTextAndFingerprint) {
  TempFolder folder;
  // Two features, one on and one off, with a whole write, a sparse write, a plugin and a resource,
  // so the text below covers these kinds of line. Overlays and derived discs are not part of this
  // plan.
  write_text(folder.path() / "installed/gold/1.0.0/manifest.toml",
             feature_manifest("gold", "1.0.0",
                              feature_table("f", "default_enabled = true\n") + feature_table("g") +
                                  int_option("f", "n", 0, 255, 5) + int_option("g", "m", 0, 9, 3) +
                                  feature_patch("main_exe", "0x80010000", "00 00", "replace_from = {option = \"n\", encoding = \"u8\", offset = 1}\n") +
                                  feature_patch("disc_raw", "0x930", "00 00 00", "fields = [{offset = 2, replace = \"ff\"}]\n") +
                                  "[[plugin]]\nfeature = \"f\"\nid = \"hud\"\n"
                                  "[[resource]]\nfeature = \"f\"\nid = \"pack\"\nlabel = \"P\"\n"));
  ModPackageManager manager(folder.path());
  ASSERT_TRUE(manager.scan());
  // n differs from its default 5 and m keeps 3, so the text shows one chosen and one default
  // value. The path contains "=" and ":", which separate parts of a line and have to be escaped.
  manager.selections["gold"].features["f"].values["n"] = "7";
  manager.selections["gold"].features["f"].resources["pack"] = "/data/a=b:c";
  const std::string disc(64, 'a');
  const ModResolution plan = manager.resolve(kGame, "", disc);
  ASSERT_TRUE(plan.ok) << plan.errors.at(0);
  // Line order is part of the format: source disc, package, its features with their values,
  // writes, plugins, resources. The disabled feature g and its value are listed too. n = 7 goes to
  // offset 1 of a two-byte guard, giving 0007; the sparse line lists offset 2 and ff. In the path
  // "=" becomes %3D and ":" becomes %3A.
  const std::string golden =
      "source_disc=" + disc + "\n"
      "gold@1.0.0\n"
      "feature:f=enabled\n"
      "feature:f:n=7\n"
      "feature:g=disabled\n"
      "feature:g:m=3\n"
      "main_exe@80010000:0000>0007:gold:f\n"
      "sparse_disc_raw@930:guard=000000:owned=2=ff,:gold:f\n"
      "plugin:hud:gold:f\n"
      "resource:gold:f:pack=/data/a%3Db%3Ac\n";
  // The literal ties down the hash of this text, and the next line ties the plan to the same text.
  // If only the second fails, the plan's canonical text has changed, and with it the fingerprints
  // of plans like this one.
  EXPECT_EQ(fingerprint_text(golden), "fa7e06b1882031bd16d828155c0ecccad9a4ae2e7bd42aefc04e82f97b9e6a81");
  EXPECT_EQ(plan.fingerprint, fingerprint_text(golden));
}

TEST_F(ModResolveTest, TextsThatWouldPrintAlikeGiveDifferentFingerprints) {
  TempFolder folder;
  // The odd values are declared as choices, so resolve accepts them as valid and the texts alone
  // decide. The doubled backslash before n reaches TOML as an escape and becomes a real line break
  // in the value.
  write_text(folder.path() / "installed/p/1.0.0/manifest.toml",
             feature_manifest("p", "1.0.0",
                              feature_table("f", "default_enabled = true\n") +
                                  "[[option]]\nfeature = \"f\"\nid = \"o1\"\nlabel = \"O1\"\ntype = \"choice\"\ndefault = \"X\"\n"
                                  "choice = [{value = \"X\", label = \"x\"}, {value = \"v\", label = \"v\"},"
                                  " {value = \"v\\nfeature:f:o2=w\", label = \"v2\"}, {value = \"a=b\", label = \"e\"},"
                                  " {value = \"a%3Db\", label = \"p\"}, {value = \"w\\nfeature:f:o2=X\", label = \"w2\"}]\n"
                                  "[[option]]\nfeature = \"f\"\nid = \"o2\"\nlabel = \"O2\"\ntype = \"choice\"\ndefault = \"X\"\n"
                                  "choice = [{value = \"X\", label = \"x\"}, {value = \"w\\nfeature:f:o2=X\", label = \"w2\"}]\n"));
  ModPackageManager manager(folder.path());
  ASSERT_TRUE(manager.scan());
  ASSERT_TRUE(manager.diagnostics.empty()) << manager.diagnostics.at(0);
  // Replaces both values and resolves again on the same scanned catalog, so two fingerprints can
  // differ through the values alone.
  const auto fingerprint_with = [&](const std::string& o1, const std::string& o2) {
    manager.selections["p"].features["f"].values = {{"o1", o1}, {"o2", o2}};
    const ModResolution plan = manager.resolve(kGame, "", "");
    EXPECT_TRUE(plan.ok);
    return plan.fingerprint;
  };
  // Unescaped, both would read "o1=v", "o2=w", "o2=X" on three lines.
  EXPECT_NE(fingerprint_with("v\nfeature:f:o2=w", "X"), fingerprint_with("v", "w\nfeature:f:o2=X"));
  // Escaping "=" alone would turn a=b into a%3Db, the same as the second value, so "%" has to be
  // escaped as well.
  EXPECT_NE(fingerprint_with("a=b", "X"), fingerprint_with("a%3Db", "X"));
  // Every option value counts, of enabled and disabled features alike.
  EXPECT_NE(fingerprint_with("X", "X"), fingerprint_with("v", "X"));
}

}  // namespace
}  // namespace TarvelV4
