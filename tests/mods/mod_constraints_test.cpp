// Version order, version ranges, canonical integers and the run-time
// constraint test against a selection: one table of cases per rule.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "psx-runtime/mods/mod_manager.h"
#include "psx-runtime/mods/mod_values.h"

namespace TarvelV4 {
namespace {

// Collapses a comparison result to -1, 0 or 1, so the tables rely on the direction compare_semver
// reports and not on its magnitude.
int sign(int value) { return value < 0 ? -1 : (value > 0 ? 1 : 0); }

TEST(ModVersionOrder, NumericThenPrereleaseBytesElseWholeTextBytes) {
  struct Case {
    const char* a;
    const char* b;
    int order;
  };
  // The first row tells numbers from text: 2 is below 10, while as bytes "2" sorts after "1". The
  // pre-release row goes the other way, since "alpha.10" sorts before "alpha.2" on the byte "1"
  // against "2". The "\xff" row would flip if bytes were compared as signed char, where 0xFF is
  // -1.
  const std::vector<Case> cases = {
      {"1.2.3", "1.10.0", -1},
      {"1.0.0-alpha", "1.0.0", -1},
      {"1.0.0-alpha", "1.0.0-beta", -1},
      {"1.0.0-alpha.10", "1.0.0-alpha.2", -1},  // pre-release compared as bytes
      {"1.0", "1.0.0", -1},                     // 1.0 is no version: byte order, prefix first
      {"2.0.0", "10.0.0", -1},
      {"01.2.3", "1.2.3", 0},
      {"1.0.0", "1.0.0", 0},
      {"1.0", "1.0", 0},
      {"1.0.0-", "1.0.0", 0},  // a lone hyphen is an empty pre-release
      {"9223372036854775807.0.0", "1.0.0", 1},
      {"abc", "abd", -1},
      {"\xff", "a", 1},  // unsigned bytes
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sign(compare_semver(c.a, c.b)), c.order) << c.a << " vs " << c.b;
    // The swapped call must give the opposite sign, and rows that expect 0 must stay 0, so the
    // order does not depend on which argument comes first.
    EXPECT_EQ(sign(compare_semver(c.b, c.a)), -c.order) << c.b << " vs " << c.a;
  }
}

TEST(ModVersionRange, OperatorsCaretAndExactText) {
  struct Case {
    const char* version;
    const char* range;
    bool satisfied;
  };
  // A caret range keeps the major number and sets a lower bound: ^1.2.0 takes 1.9.9 but neither
  // 2.0.0 nor 1.1.9. Major zero gets no special treatment, so ^0.1.0 takes 0.9.0. A range without
  // an operator is matched as text, which is why 01.2.3 fails against 1.2.3 although the two
  // compare as equal in version order. A bare ">=" compares against empty text, and any text is at
  // or above that.
  const std::vector<Case> cases = {
      {"0.0.1", "", true},         {"x", "*", true},
      {"1.9.9", "^1.2.0", true},   {"2.0.0", "^1.2.0", false},
      {"1.1.9", "^1.2.0", false},  {"0.9.0", "^0.1.0", true},
      {"1.2.0", "^1.2", false},    {"1.2.0-rc", "^1.2.0", false},
      {"1.2.3", "1.2.3", true},    {"1.2.4", "1.2.3", false},
      {"01.2.3", "1.2.3", false},  {"1.0.0", ">=", true},
      {"1.0.0", ">=1.0.0", true},  {"0.9.0", ">=1.0.0", false},
      {"1.0.0", "<=1.0.0", true},  {"1.0.1", "<=1.0.0", false},
      {"1.0.1", ">1.0.0", true},   {"1.0.0", ">1.0.0", false},
      {"0.9.9", "<1.0.0", true},   {"1.0.0", "<1.0.0", false},
      {"1.0.0", " 1.0.0", false},
      {"1.0.0", ">= 2.0.0", true},  // no trimming: byte order against " 2.0.0"
  };
  for (const Case& c : cases) {
    EXPECT_EQ(version_satisfies(c.version, c.range), c.satisfied) << c.version << " in " << c.range;
  }
}

TEST(ModCanonicalInteger, ExactlyThePlainDecimalForm) {
  struct Case {
    const char* text;
    bool canonical;
  };
  // The two long rows sit at the limits of a signed 64-bit integer: -9223372036854775808 is the
  // lowest value and fits, while 9223372036854775808 is one above the highest and must be refused,
  // not wrapped.
  const std::vector<Case> cases = {
      {"0", true},   {"7", true},    {"-12", true},  {"-9223372036854775808", true},
      {"", false},   {"+7", false},  {"07", false},  {"-0", false},
      {"0x10", false}, {"1e3", false}, {" 1", false}, {"1 ", false},
      {"9223372036854775808", false},
  };
  for (const Case& c : cases) {
    std::int64_t value = 0;
    EXPECT_EQ(parse_canonical_int64(c.text, value), c.canonical) << c.text;
  }
}

// Feature a requires b with mode = fast; feature o orders lo <= hi.
ModPackage constraint_package() {
  ModPackage package;
  package.id = "p";
  ModFeature a;
  a.id = "a";
  a.name = "A";
  ModFeature b;
  b.id = "b";
  // Names and labels differ from the ids, so the expected reasons prove which one is printed:
  // "requires Bee Mode = fast" uses the feature name, the option label and the raw value, not the
  // choice label "Fast".
  b.name = "Bee";
  ModFeature o;
  o.id = "o";
  o.name = "O";
  package.features = {a, b, o};
  ModOption mode;
  mode.feature = "b";
  mode.id = "mode";
  mode.label = "Mode";
  mode.type = ModOptionType::choice;
  mode.default_value = "fast";
  mode.choices = {{"fast", "Fast"}, {"slow", "Slow"}};
  ModOption lo;
  lo.feature = "o";
  lo.id = "lo";
  lo.label = "Low";
  lo.type = ModOptionType::integer;
  lo.default_value = "1";
  // Copied from lo to share its feature and integer type, so id, label and default have to be
  // replaced afterwards. The defaults 1 and 2 are in order.
  ModOption hi = lo;
  hi.id = "hi";
  hi.label = "High";
  hi.default_value = "2";
  package.options = {mode, lo, hi};
  // The position in package.constraints matters: the cases refer to this one as 0 and to the
  // ordering one as 1.
  ModConstraint requires_b;
  requires_b.feature = "a";
  requires_b.kind = ModConstraintKind::requires_feature;
  requires_b.requires_feature = "b";
  requires_b.requires_option = "mode";
  requires_b.requires_value = "fast";
  // The kind is left at its default, which the tests expect to mean that the first listed option
  // is less than or equal to the second. Changing that default would change this constraint.
  ModConstraint ordered;
  ordered.feature = "o";
  ordered.options = {"lo", "hi"};
  package.constraints = {requires_b, ordered};
  return package;
}

// With false this gives an entry that is present but disabled, unlike a feature that has no entry
// in the selection at all, as b in a_only.
ModFeatureSelection on(bool enabled) {
  ModFeatureSelection feature;
  feature.enabled = enabled;
  feature.enabled_set = true;
  return feature;
}

TEST(ModRuntimeConstraint, BindsOnlyEnabledFeaturesAndNamesTheReason) {
  const ModPackage package = constraint_package();
  struct Case {
    const char* name;
    ModSelection selection;
    // Index into package.constraints.
    int constraint;
    bool holds;
    const char* reason;
  };
  // No entry for b exists here, and that counts as b being off.
  ModSelection a_only;
  a_only.features["a"] = on(true);
  ModSelection a_and_b = a_only;
  a_and_b.features["b"] = on(true);  // mode keeps its default "fast"
  ModSelection b_slow = a_and_b;
  b_slow.features["b"].values["mode"] = "slow";
  ModSelection disabled_a;
  disabled_a.features["a"] = on(false);
  // With lo at 5 and hi at its default 2, the order is broken. The next two selections are copies
  // of this one, so an edit here reaches them too.
  ModSelection order_broken;
  order_broken.features["o"] = on(true);
  order_broken.features["o"].values["lo"] = "5";
  ModSelection order_text = order_broken;
  order_text.features["o"].values["lo"] = "x";
  // Still holds the bad value 5, so the disabled owner is the sole reason this case passes.
  ModSelection order_off = order_broken;
  order_off.features["o"].enabled = false;
  const std::vector<Case> cases = {
      {"disabled owner never fails", disabled_a, 0, true, ""},
      {"required feature off", a_only, 0, false, "requires Bee to be enabled"},
      {"default value satisfies", a_and_b, 0, true, ""},
      {"wrong option value", b_slow, 0, false, "requires Bee Mode = fast"},
      {"ordered pair broken", order_broken, 1, false, "Low must be less than or equal to High"},
      {"non-integer value", order_text, 1, false, "constraint references a non-integer value"},
      {"ordered on disabled feature", order_off, 1, true, ""},
  };
  for (const Case& c : cases) {
    // A marker text: a constraint that holds must leave the caller's string alone, while a failing
    // one must replace it.
    std::string reason = "untouched";
    EXPECT_EQ(runtime_constraint_satisfied(package, c.selection, package.constraints[c.constraint], &reason),
              c.holds)
        << c.name;
    EXPECT_EQ(reason, c.holds ? "untouched" : c.reason) << c.name;
  }
}

TEST(ModRuntimeConstraint, UnknownOwnerHoldsAndPendingValueWinsOnlyForItsOption) {
  ModPackage package = constraint_package();
  // The copy still requires b, which an empty selection does not enable, so it holds just because
  // its owner is not in the package. The call also leaves out the reason pointer.
  ModConstraint orphan = package.constraints[0];
  orphan.feature = "missing";
  EXPECT_TRUE(runtime_constraint_satisfied(package, ModSelection(), orphan));
  const std::string feature = "b";
  const std::string option = "mode";
  const std::string pending = "slow";
  // The pending value is used when both the feature and the option match. Without an option
  // pointer, or for another option, the package default is returned: "fast" for mode and "1" for
  // lo. An option that does not exist gives empty text.
  EXPECT_EQ(prospective_option_value(package, ModSelection(), "b", "mode", &feature, &option, &pending), "slow");
  EXPECT_EQ(prospective_option_value(package, ModSelection(), "b", "mode", &feature, nullptr, &pending), "fast");
  EXPECT_EQ(prospective_option_value(package, ModSelection(), "o", "lo", &feature, &option, &pending), "1");
  EXPECT_EQ(prospective_option_value(package, ModSelection(), "b", "none"), "");
}

}  // namespace
}  // namespace TarvelV4
