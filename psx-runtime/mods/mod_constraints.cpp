// Evaluation rules shared by the catalog, the selection operations, removal
// and plan resolution: the one version order, version ranges, the effective
// state of features and options, and the run-time constraint test.
#include <cstdint>
#include <string>
#include <string_view>

#include "psx-runtime/mods/mod_manager.h"
#include "psx-runtime/mods/mod_values.h"

namespace TarvelV4 {

namespace {

// Byte-wise as unsigned characters; a prefix orders first.
int compare_bytes(std::string_view a, std::string_view b) {
  // Only the bytes both texts have are compared in the loop; length decides afterwards, so "1.0"
  // orders before "1.0.0".
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < n; i++) {
    // Where plain char is signed, a byte of 0x80 or more would be negative and order before ASCII
    // without this cast.
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

// Compares instead of subtracting, so 64-bit values far apart cannot overflow.
int compare_numbers(std::int64_t a, std::int64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

}  // namespace

// Major, minor and patch are compared as numbers, the first difference deciding: "1.10.0" orders
// after "1.9.0" because 10 > 9, where plain text order would say the opposite.
int compare_semver(std::string_view a, std::string_view b) {
  const SemanticVersion va = parse_semver(a);
  const SemanticVersion vb = parse_semver(b);
  // One side that does not parse is enough to have both compared as raw text.
  if (!va.valid || !vb.valid) return compare_bytes(a, b);
  if (int c = compare_numbers(va.major, vb.major)) return c;
  if (int c = compare_numbers(va.minor, vb.minor)) return c;
  if (int c = compare_numbers(va.patch, vb.patch)) return c;
  // A release orders after its pre-releases.
  if (va.prerelease.empty() != vb.prerelease.empty()) return va.prerelease.empty() ? 1 : -1;
  // Here both are releases or both are pre-releases; two releases have empty texts and compare
  // equal.
  return compare_bytes(va.prerelease, vb.prerelease);
}

// A range holds one operator at most, and the text after it goes to the comparison untrimmed. An
// empty range or "*" accepts every version, even one that does not parse.
bool version_satisfies(std::string_view version, std::string_view range) {
  if (range.empty() || range == "*") return true;
  // The two-character operators must be tested before ">" and "<"; otherwise ">=1.2.0" would match
  // ">" and leave "=1.2.0" as the version to compare.
  if (range.size() >= 2 && range.starts_with(">=")) return compare_semver(version, range.substr(2)) >= 0;
  if (range.size() >= 2 && range.starts_with("<=")) return compare_semver(version, range.substr(2)) <= 0;
  if (range.starts_with(">")) return compare_semver(version, range.substr(1)) > 0;
  if (range.starts_with("<")) return compare_semver(version, range.substr(1)) < 0;
  // Same major number and not below the floor: "^1.2.0" accepts 1.9.3 and refuses 1.1.9 and 2.0.0.
  // Major 0 gets no special treatment, so "^0.2.0" accepts 0.9.0.
  if (range.starts_with("^")) {
    const std::string_view rest = range.substr(1);
    const SemanticVersion floor = parse_semver(rest);
    const SemanticVersion actual = parse_semver(version);
    // Unlike the other operators, this one refuses text that does not parse instead of falling
    // back to byte order.
    if (!floor.valid || !actual.valid || floor.major != actual.major) return false;
    return compare_semver(version, rest) >= 0;
  }
  // Without an operator the text must match exactly; "1.0" does not satisfy "1.0.0".
  return version == range;
}

bool is_legacy_package(const ModPackage& package) {
  return package.features.size() == 1 && package.features[0].legacy;
}

bool feature_effectively_enabled(const ModSelection& selection, const ModFeature& feature) {
  if (feature.legacy) return selection.enabled;
  const auto it = selection.features.find(feature.id);
  // A feature's entry also carries option values, so its presence alone decides nothing; without
  // enabled_set the manifest default holds.
  if (it != selection.features.end() && it->second.enabled_set) return it->second.enabled;
  return feature.default_enabled;
}

// Looks for a stored value first, then the option's default, and gives an empty string when the
// option is unknown. A stored value is returned as it is, without a check against the option.
std::string effective_option_value(const ModPackage& package, const ModSelection& selection,
                                   const std::string& feature_id, const std::string& option_id) {
  const ModFeature* feature = find_feature(package, feature_id);
  const std::map<std::string, std::string>* stored = nullptr;
  if (feature && feature->legacy) {
    // A legacy feature keeps its values on the selection itself, just as its enabled state comes
    // from there.
    stored = &selection.values;
  } else if (feature) {
    const auto it = selection.features.find(feature_id);
    if (it != selection.features.end()) stored = &it->second.values;
  }
  if (stored) {
    const auto value = stored->find(option_id);
    if (value != stored->end()) return value->second;
  }
  const ModOption* option = find_option(package, feature_id, option_id);
  return option ? option->default_value : std::string();
}

std::string prospective_option_value(const ModPackage& package, const ModSelection& selection,
                                     const std::string& feature_id, const std::string& option_id,
                                     const std::string* pending_feature,
                                     const std::string* pending_option,
                                     const std::string* pending_value) {
  // The pending edit counts only when all three pointers are set and both ids match; every other
  // option keeps its effective value.
  if (pending_feature && pending_option && pending_value && *pending_feature == feature_id &&
      *pending_option == option_id) {
    return *pending_value;
  }
  return effective_option_value(package, selection, feature_id, option_id);
}

// A constraint binds only while the feature that owns it is enabled; with that feature unknown or
// off, it counts as satisfied.
bool runtime_constraint_satisfied(const ModPackage& package, const ModSelection& selection,
                                  const ModConstraint& constraint, std::string* reason) {
  const ModFeature* owner = find_feature(package, constraint.feature);
  if (!owner || !feature_effectively_enabled(selection, *owner)) return true;
  const auto fail = [&](std::string text) {
    if (reason) *reason = std::move(text);
    return false;
  };
  switch (constraint.kind) {
    case ModConstraintKind::requires_feature: {
      const ModFeature* required = find_feature(package, constraint.requires_feature);
      const std::string display =
          required && !required->name.empty() ? required->name : constraint.requires_feature;
      // A required feature that the package does not contain is treated like one that is switched
      // off.
      if (!required || !feature_effectively_enabled(selection, *required)) {
        return fail("requires " + display + " to be enabled");
      }
      // With no option named, having the feature enabled is enough.
      if (constraint.requires_option.empty()) return true;
      const std::string value =
          prospective_option_value(package, selection, required->id, constraint.requires_option);
      // Values are compared as text, so "01" does not satisfy "1".
      if (value == constraint.requires_value) return true;
      const ModOption* option = find_option(package, required->id, constraint.requires_option);
      const std::string label =
          option && !option->label.empty() ? option->label : constraint.requires_option;
      return fail("requires " + display + " " + label + " = " + constraint.requires_value);
    }
    case ModConstraintKind::ordered_integer: {
      // Option ids are looked up in the constraint's own feature, and the shared integer test
      // fetches the values through this callback.
      const auto value_of = [&](const std::string& option_id) {
        return prospective_option_value(package, selection, constraint.feature, option_id);
      };
      return constraint_satisfied(package, constraint, value_of, reason);
    }
  }
  // Reached only by a kind the switch does not handle; it is refused, not passed.
  return fail("unsupported constraint kind");
}

}  // namespace TarvelV4
