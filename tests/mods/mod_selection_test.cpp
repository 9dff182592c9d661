// Selection operations: a scenario table over one feature-style and one
// legacy package (requirements pulled in, cycles, cascades, refused
// constraint changes, option and resource checks) and the getters.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "mod_fixture.h"
#include "psx-runtime/mods/mod_manager.h"

namespace TarvelV4 {
namespace {

using namespace test;

// Runs sequences of selection changes against a package manager and checks the error of each step
// and the selections left at the end. The builders produce two manifests: one whose features
// depend on each other through constraints, and a legacy one with package-level options. Each
// scenario scans the same folder with a new manager, so choices made in one do not reach the next.
// A step is a function with its expected error, where an empty text stands for success; after a
// refused step the earlier selections are compared with a copy taken before it.
std::string requires_table(const std::string& owner, const std::string& required, const std::string& option = "",
                           const std::string& value = "") {
  std::string text = "[[constraint]]\nfeature = \"" + owner + "\"\nkind = \"requires_feature\"\nrequires_feature = \"" +
                     required + "\"\n";
  // Without an option the constraint only asks for the other feature to be on; with one, that
  // option must also hold the given value.
  if (!option.empty()) text += "requires_option = \"" + option + "\"\nrequires_value = \"" + value + "\"\n";
  return text;
}

std::string integer_option(const std::string& feature, const std::string& id, const std::string& label, int def) {
  // Values run from 0 to 10 in steps of 1, so 11 is refused below.
  return "[[option]]\nfeature = \"" + feature + "\"\nid = \"" + id + "\"\nlabel = \"" + label +
         "\"\ntype = \"integer\"\nmin = 0\nmax = 10\nstep = 1\ndefault = " + std::to_string(def) + "\n";
}

// a requires b with mode = fast; x and y require each other; c2 requires a2
// requires b2; o orders lo <= hi and is on by default; q orders its own pair
// and is off; r owns a folder and a file resource.
std::string feature_package() {
  // Mode defaults to "slow", so switching a on cannot succeed by turning b on alone; the option
  // has to change too. The ids "lo" and "hi" occur under both o and q because an option id belongs
  // to its feature. "needs-dev" depends on a feature of the developer channel, which the last test
  // leaves out. The "rom" resource names no format and expects a file, while "pack" asks for a
  // directory.
  return feature_manifest(
      "p", "1.0.0",
      feature_table("a") + feature_table("b") + feature_table("x") + feature_table("y") + feature_table("a2") +
          feature_table("b2") + feature_table("c2") + feature_table("o", "default_enabled = true\n") +
          feature_table("q") + feature_table("r") + feature_table("dev", "channel = \"developer\"\n") +
          feature_table("needs-dev") +
          "[[option]]\nfeature = \"b\"\nid = \"mode\"\nlabel = \"Mode\"\ntype = \"choice\"\ndefault = \"slow\"\n"
          "choice = [{value = \"slow\", label = \"Slow\"}, {value = \"fast\", label = \"Fast\"}]\n" +
          integer_option("o", "lo", "Low", 1) + integer_option("o", "hi", "High", 2) +
          integer_option("q", "lo", "Low", 1) + integer_option("q", "hi", "High", 2) +
          requires_table("a", "b", "mode", "fast") + requires_table("x", "y") + requires_table("y", "x") +
          requires_table("a2", "b2") + requires_table("c2", "a2") + requires_table("needs-dev", "dev") +
          "[[constraint]]\nfeature = \"o\"\nkind = \"ordered_integer\"\ndirection = \"nondecreasing\"\n"
          "options = [\"lo\", \"hi\"]\n"
          "[[constraint]]\nfeature = \"q\"\nkind = \"ordered_integer\"\ndirection = \"nondecreasing\"\n"
          "options = [\"lo\", \"hi\"]\n"
          "[[resource]]\nfeature = \"r\"\nid = \"pack\"\nlabel = \"Pack\"\nformat = \"directory\"\n"
          "[[resource]]\nfeature = \"r\"\nid = \"rom\"\nlabel = \"Rom\"\n");
}

std::string legacy_package() {
  // These options name no feature and are set at package level. With a step of 2 from 0 to 10, n
  // accepts 4 but refuses 3 (off the step) and 12 (too large); m has "a" as its single choice.
  return legacy_manifest("leg", "1.0.0") +
         "[[option]]\nid = \"n\"\nlabel = \"N\"\ntype = \"integer\"\nmin = 0\nmax = 10\nstep = 2\ndefault = 0\n"
         "[[option]]\nid = \"m\"\nlabel = \"M\"\ntype = \"choice\"\ndefault = \"a\"\n"
         "choice = [{value = \"a\", label = \"A\"}]\n";
}

// Effective on/off of the listed features of p, with "!" for an explicit choice.
std::string states(const ModPackageManager& m, const std::vector<std::string>& features) {
  // For a switched on explicitly and q off by default the text is "a+! q- ". Each entry ends with
  // a blank, which the expected strings have to include.
  std::string out;
  const auto selection = m.selections.find("p");
  for (const std::string& id : features) {
    bool set = false;
    if (selection != m.selections.end()) {
      // Looked up with find, because the manager is const and a query must not add entries to the
      // selections it reports on.
      const auto f = selection->second.features.find(id);
      set = f != selection->second.features.end() && f->second.enabled_set;
    }
    out += id + (m.feature_enabled("p", id) ? "+" : "-") + (set ? "!" : "") + " ";
  }
  return out;
}

using Step = std::function<bool(ModPackageManager&, std::string*)>;

struct Scenario {
  std::string name;
  std::vector<std::pair<Step, std::string>> steps;  // each with its expected error ("" = success)
  std::function<void(const ModPackageManager&)> check;
};

Step enable(const std::string& feature, bool on) {
  // Captured by value: the returned step runs long after the arguments of this function are gone.
  return [=](ModPackageManager& m, std::string* e) { return m.set_feature_enabled("p", feature, on, e); };
}

Step option(const std::string& feature, const std::string& id, const std::string& value) {
  // The error goes back through `e`, so the scenario loop can compare it with the text stored
  // beside the step.
  return [=](ModPackageManager& m, std::string* e) { return m.set_feature_option("p", feature, id, value, e); };
}

TEST(ModSelectionOperations, ScenarioTable) {
  TempFolder folder;
  write_text(folder.path() / "mods/installed/p/1.0.0/manifest.toml", feature_package());
  write_text(folder.path() / "mods/installed/leg/1.0.0/manifest.toml", legacy_package());
  // The older version has no options. Once it is selected, setting "n" must fail with "unknown
  // package option", although version 1.0.0 knows that option.
  write_text(folder.path() / "mods/installed/leg/0.9.0/manifest.toml", legacy_manifest("leg", "0.9.0"));
  write_text(folder.path() / "a_file", "x");
  fs::create_directories(folder.path() / "a_folder");
  const fs::path file = folder.path() / "a_file";
  const fs::path dir = folder.path() / "a_folder";
  // A name that is no UTF-8 (Latin-1 "é"): the state file could not hold it.
  const fs::path latin1 = folder.path() / "r\xe9sum\xe9.bin";
  // The file does exist, so the refusal below can only come from its name and not from a missing
  // file.
  write_text(latin1, "x");

  // The order of steps matters, since each works on what the ones before it left. In the chain
  // scenario switching c2 on brings in a2 and then b2; switching b2 off then takes a2 with it, and
  // through a2 also c2. The pair x and y require each other, so following requirements has to stop
  // at a feature already handled.
  const std::vector<Scenario> scenarios = {
      {"legacy_switch_and_options",
       {{[](ModPackageManager& m, std::string* e) { return m.set_enabled("leg", true, e); }, ""},
        {[](ModPackageManager& m, std::string* e) { return m.set_option("leg", "n", "12", e); }, "invalid option value"},
        {[](ModPackageManager& m, std::string* e) { return m.set_option("leg", "n", "3", e); }, "invalid option value"},
        {[](ModPackageManager& m, std::string* e) { return m.set_option("leg", "m", "b", e); }, "invalid option value"},
        {[](ModPackageManager& m, std::string* e) { return m.set_option("leg", "zz", "1", e); }, "unknown package option"},
        {[](ModPackageManager& m, std::string* e) { return m.set_option("leg", "n", "4", e); }, ""},
        {[](ModPackageManager& m, std::string* e) { return m.set_feature_enabled("leg", "legacy", true, e); },
         "unknown package feature"}},
       [](const ModPackageManager& m) {
         EXPECT_TRUE(m.selections.at("leg").enabled);
         // Only the accepted value is stored; the refused ones leave no trace.
         EXPECT_EQ(m.selections.at("leg").values, (std::map<std::string, std::string>{{"n", "4"}}));
         // The getters treat the package as having one feature named "legacy", while
         // set_feature_enabled refuses that name.
         EXPECT_TRUE(m.feature_enabled("leg", "legacy"));
         // Nothing was stored for "m", so this is the manifest default.
         EXPECT_EQ(m.feature_option_value("leg", "legacy", "m"), "a");
       }},
      {"package_level_operations_refused",
       {{[](ModPackageManager& m, std::string* e) { return m.set_enabled("p", true, e); },
         "feature-style packages must be enabled per feature"},
        {[](ModPackageManager& m, std::string* e) { return m.set_enabled("nothing", true, e); }, "package is not installed"},
        {[](ModPackageManager& m, std::string* e) { return m.set_option("p", "mode", "fast", e); },
         "feature-style package options must name a feature"},
        {[](ModPackageManager& m, std::string* e) { return m.select_version("leg", "2.0.0", e); },
         "package version is not installed"},
        {[](ModPackageManager& m, std::string* e) { return m.select_version("leg", "0.9.0", e); }, ""},
        {[](ModPackageManager& m, std::string* e) { return m.set_option("leg", "n", "4", e); }, "unknown package option"},
        {[](ModPackageManager& m, std::string*) {
           // Written directly because select_version refuses a version that is not installed. The
           // steps after it must report the stale version instead of falling back to another one.
           m.selections["leg"].version = "5.0.0";  // a version that went away
           return true;
         }, ""},
        {[](ModPackageManager& m, std::string* e) { return m.set_enabled("leg", true, e); },
         "package/version is not installed"},
        {[](ModPackageManager& m, std::string* e) { return m.set_option("leg", "n", "4", e); },
         "package/version is not installed"}},
       [](const ModPackageManager& m) { EXPECT_FALSE(m.selections.count("p")); }},
      {"switching_on_pulls_in_the_requirement_with_its_value",
       {{enable("a", true), ""}},
       [](const ModPackageManager& m) {
         // Both carry the "!" mark: a feature pulled in by a requirement is recorded like one the
         // player chose.
         EXPECT_EQ(states(m, {"a", "b"}), "a+! b+! ");
         EXPECT_EQ(m.feature_option_value("p", "b", "mode"), "fast");
       }},
      {"mutual_requirements_end",
       {{enable("x", true), ""}},
       [](const ModPackageManager& m) { EXPECT_EQ(states(m, {"x", "y"}), "x+! y+! "); }},
      {"switching_off_cascades_down_a_chain",
       {{enable("c2", true), ""}, {enable("b2", false), ""}},
       [](const ModPackageManager& m) { EXPECT_EQ(states(m, {"a2", "b2", "c2"}), "a2-! b2-! c2-! "); }},
      {"option_change_switches_off_what_required_the_old_value",
       {{enable("a", true), ""}, {option("b", "mode", "slow"), ""}},
       [](const ModPackageManager& m) {
         // b keeps running with its new value, and a, which needed "fast", is switched off as an
         // explicit choice.
         EXPECT_EQ(states(m, {"a", "b"}), "a-! b+! ");
         EXPECT_EQ(m.feature_option_value("p", "b", "mode"), "slow");
       }},
      {"constraint_breaking_option_change_is_refused",
       {{option("o", "hi", "4"), ""}, {option("o", "lo", "5"), "p/o: Low must be less than or equal to High"}},
       [](const ModPackageManager& m) {
         // With hi at 4 the value 5 would break lo <= hi, so lo stays at its default of 1 while
         // the earlier change to hi stands. The feature o is on by default, which is why its
         // constraint applies at once.
         EXPECT_EQ(m.feature_option_value("p", "o", "lo"), "1");
         EXPECT_EQ(m.feature_option_value("p", "o", "hi"), "4");
       }},
      {"constraint_breaking_switch_is_refused_as_a_whole",
       {{option("q", "lo", "9"), ""}, {enable("q", true), "p/q: Low must be less than or equal to High"}},
       [](const ModPackageManager& m) {
         // While q is off, lo = 9 against hi = 2 is accepted; the constraint is checked when q is
         // switched on. No "!" appears, so the refused switch did not record a choice.
         EXPECT_EQ(states(m, {"q"}), "q- ");
         EXPECT_EQ(m.feature_option_value("p", "q", "lo"), "9");
       }},
      {"unknown_names_and_invalid_values",
       {{enable("legacy", true), "unknown package feature"},
        {enable("nope", true), "unknown package feature"},
        {option("b", "nope", "1"), "unknown feature option"},
        {option("nope", "mode", "fast"), "unknown feature option"},
        {option("b", "mode", "medium"), "invalid feature option value"},
        {option("o", "lo", "11"), "invalid feature option value"}},
       [](const ModPackageManager& m) {
         EXPECT_EQ(m.feature_option_value("p", "b", "mode"), "slow");  // the manifest default
         EXPECT_EQ(m.feature_option_value("p", "b", "lo"), "");        // an option b does not have
         // A package that is not installed gives an empty value, not an error; the same goes for
         // an unknown feature, which simply counts as off.
         EXPECT_EQ(m.feature_option_value("none", "b", "mode"), "");
         EXPECT_FALSE(m.feature_enabled("p", "nope"));
       }},
      {"resource_paths",
       {{[=](ModPackageManager& m, std::string* e) { return m.set_feature_resource_path("p", "r", "pack", file, e); },
         "selected resource path is not a directory"},
        {[=](ModPackageManager& m, std::string* e) { return m.set_feature_resource_path("p", "r", "rom", dir, e); },
         "selected resource path is not a file"},
        {[=](ModPackageManager& m, std::string* e) {
           // A path that does not exist gets the same message as a folder, since neither is a
           // file.
           return m.set_feature_resource_path("p", "r", "rom", dir / "missing", e);
         }, "selected resource path is not a file"},
        {[=](ModPackageManager& m, std::string* e) { return m.set_feature_resource_path("p", "r", "rom", "", e); },
         "resource path is empty"},
        {[=](ModPackageManager& m, std::string* e) { return m.set_feature_resource_path("p", "a", "rom", file, e); },
         "unknown feature resource"},
        {[=](ModPackageManager& m, std::string* e) { return m.set_feature_resource_path("p", "r", "rom", latin1, e); },
         "selected resource path is not valid UTF-8"},
        {[=](ModPackageManager& m, std::string* e) { return m.set_feature_resource_path("p", "r", "pack", dir, e); }, ""},
        {[=](ModPackageManager& m, std::string* e) { return m.set_feature_resource_path("p", "r", "rom", file, e); }, ""}},
       [=](const ModPackageManager& m) {
         EXPECT_EQ(m.feature_resource_path("p", "r", "pack"), dir);
         EXPECT_EQ(m.feature_resource_path("p", "r", "rom"), file);
         // An unknown resource id gives an empty path.
         EXPECT_EQ(m.feature_resource_path("p", "r", "none"), fs::path());
         EXPECT_EQ(states(m, {"r"}), "r- ");  // enabled flags untouched
       }},
  };
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    // The scenarios share the folder but not the manager, so each begins without selections from
    // the one before.
    ModPackageManager manager(folder.path() / "mods");
    ASSERT_TRUE(manager.scan());
    for (std::size_t i = 0; i < s.steps.size(); i++) {
      SCOPED_TRACE("step " + std::to_string(i));
      // A full copy, because the step changes the manager's own map.
      const std::map<std::string, ModSelection> before = manager.selections;
      std::string error;
      const bool ok = s.steps[i].first(manager, &error);
      // Success and an empty expected text must go together, so a step that wrongly succeeds is
      // reported as well.
      EXPECT_EQ(ok, s.steps[i].second.empty()) << error;
      if (!ok) {
        EXPECT_EQ(error, s.steps[i].second);
        // A refused change keeps the selection (an entry may have been created empty).
        for (const auto& [id, selection] : before) {
          // The loop goes over the copy, so an entry created by the refused step is ignored, while
          // at() throws if the step removed one.
          EXPECT_EQ(manager.selections.at(id).features.size(), selection.features.size());
          EXPECT_EQ(manager.selections.at(id).values, selection.values);
        }
      }
    }
    // An empty std::function throws when it is called, so a scenario without a check has to be
    // skipped here.
    if (s.check) s.check(manager);
  }
}

TEST(ModSelectionOperations, RequirementOfAFeatureThatIsGoneIsInvalid) {
  TempFolder folder;
  write_text(folder.path() / "installed/p/1.0.0/manifest.toml", feature_package());
  ModPackageManager manager(folder.path());
  // Has to be set before the scan, because the scan is what leaves out developer features.
  manager.developer_channel = false;  // drops "dev", which needs-dev requires
  ASSERT_TRUE(manager.scan());
  std::string error;
  EXPECT_FALSE(manager.set_feature_enabled("p", "needs-dev", true, &error));
  EXPECT_EQ(error, "needs-dev: has an invalid feature requirement");
  ASSERT_EQ(manager.selections.count("p"), 1u);  // created by the first checks
  // The refused switch may leave an empty selection for the package, but no feature in it, so
  // nothing is half switched on.
  EXPECT_TRUE(manager.selections.at("p").features.empty());
}

}  // namespace
}  // namespace TarvelV4
