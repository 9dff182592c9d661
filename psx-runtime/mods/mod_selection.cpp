// Selection operations: versions, legacy package switches and options,
// feature switches with their requirements pulled in or cascaded off, feature
// options and resource paths, and the getters of effective values. Every
// setter validates against the selected package; a refused change leaves the
// selection as it was.
#include <string>
#include <system_error>

#include "psx-runtime/config/toml_guard.h"
#include "psx-runtime/mods/mod_manager.h"
#include "psx-runtime/mods/mod_values.h"

namespace TarvelV4 {

namespace fs = std::filesystem;

namespace {

// Returns false so that a refusing caller can return the call itself; a null `error` drops the
// text.
bool fail(std::string* error, std::string text) {
  if (error) *error = std::move(text);
  return false;
}

// A feature the feature-style operations may name: present and not legacy.
const ModFeature* feature_style_feature(const ModPackage* package, const std::string& feature_id) {
  // Accepting null lets callers pass the result of selected_package straight in: a non-null result
  // here also proves that the package pointer may be dereferenced.
  if (!package) return nullptr;
  const ModFeature* feature = find_feature(*package, feature_id);
  return feature && !feature->legacy ? feature : nullptr;
}

std::string requirement_text(const std::string& feature_id) {
  return feature_id + ": has an invalid feature requirement";
}

// Pulling requirements in and cascading features off act on this kind alone; the other kinds are
// only tested, by package_constraints_satisfied.
bool is_requirement(const ModConstraint& constraint) {
  return constraint.kind == ModConstraintKind::requires_feature;
}

}  // namespace

// Walks the requirements depth first and switches on what `feature_id` needs, directly or through
// another feature, but leaves the switch of `feature_id` itself to the caller. A failure deep in
// the chain leaves the features already switched on as they are, so the caller must pass a copy of
// the selection, as set_feature_enabled does.
bool apply_feature_requirements(const ModPackage& package, ModSelection& selection,
                                const std::string& feature_id, std::set<std::string>& visiting,
                                std::string* error) {
  if (visiting.count(feature_id)) return true;  // ends requirement cycles
  // `visiting` holds just the chain being walked, since each return below erases the id again. A
  // feature needed by two branches is therefore walked once per branch, while one that needs
  // itself through others stops at the line above.
  visiting.insert(feature_id);
  for (const ModConstraint& constraint : package.constraints) {
    if (!is_requirement(constraint) || constraint.feature != feature_id) continue;
    const ModFeature* required = find_feature(package, constraint.requires_feature);
    if (!required || required->legacy) {
      visiting.erase(feature_id);
      return fail(error, requirement_text(feature_id));
    }
    ModFeatureSelection& target = selection.features[required->id];
    target.enabled = true;
    // Marks the switch as explicit; save_state writes the manifest's default_enabled for a feature
    // without this mark.
    target.enabled_set = true;
    if (!constraint.requires_option.empty()) {
      // Overwrites a value the user chose earlier. When two constraints demand different values of
      // one option, the later one in the list stays, and the test of the whole package afterwards
      // decides whether the result is accepted.
      target.values[constraint.requires_option] = constraint.requires_value;
    }
    if (!apply_feature_requirements(package, selection, required->id, visiting, error)) {
      visiting.erase(feature_id);
      return false;
    }
  }
  visiting.erase(feature_id);
  return true;
}

// Switches off enabled features whose requirement no longer holds, until a whole pass changes
// nothing. One pass is not enough: with C requiring B listed before B requiring A, switching A off
// leaves C alone in the first pass, because B is still on, and takes B off; the second pass takes
// C off and the third finds nothing. Features are only switched off here, so the loop ends.
void cascade_unsatisfied_feature_requirements(const ModPackage& package, ModSelection& selection) {
  for (bool changed = true; changed;) {
    changed = false;
    for (const ModConstraint& constraint : package.constraints) {
      if (!is_requirement(constraint)) continue;
      const ModFeature* owner = find_feature(package, constraint.feature);
      if (!owner || owner->legacy || !feature_effectively_enabled(selection, *owner)) continue;
      if (runtime_constraint_satisfied(package, selection, constraint)) continue;
      ModFeatureSelection& feature = selection.features[owner->id];
      feature.enabled = false;
      feature.enabled_set = true;
      changed = true;
    }
  }
}

// Tests constraints of every kind and stops at the first that fails, in the package's order. Both
// output strings may be null and are left untouched on success.
bool package_constraints_satisfied(const ModPackage& package, const ModSelection& selection,
                                   std::string* feature_id, std::string* message) {
  for (const ModConstraint& constraint : package.constraints) {
    std::string reason;
    if (!runtime_constraint_satisfied(package, selection, constraint, &reason)) {
      if (feature_id) *feature_id = constraint.feature;
      if (message) *message = reason;
      return false;
    }
  }
  return true;
}

// An empty path stands for a legacy or unknown feature, a feature without a selection, and a
// resource that was never chosen. The stored text is returned without looking at the disk again.
std::filesystem::path effective_resource_path(const ModPackage& package,
                                              const ModSelection& selection,
                                              const std::string& feature_id,
                                              const std::string& resource_id) {
  if (!feature_style_feature(&package, feature_id)) return {};
  const auto feature = selection.features.find(feature_id);
  if (feature == selection.features.end()) return {};
  const auto path = feature->second.resources.find(resource_id);
  if (path == feature->second.resources.end()) return {};
  return fs::path(path->second);
}

bool ModPackageManager::set_enabled(const std::string& package_id, bool enabled, std::string* error) {
  // Told apart from the next test: here the id has no package at all, there the id is known but
  // the selected version gives no package.
  if (!packages.count(package_id)) return fail(error, "package is not installed");
  const ModPackage* package = selected_package(package_id);
  if (!package) return fail(error, "package/version is not installed");
  if (!is_legacy_package(*package)) return fail(error, "feature-style packages must be enabled per feature");
  selections[package_id].enabled = enabled;
  return true;
}

bool ModPackageManager::select_version(const std::string& package_id, const std::string& version,
                                       std::string* error) {
  const auto entry = packages.find(package_id);
  if (entry == packages.end() || !entry->second.count(version)) {
    return fail(error, "package version is not installed");
  }
  // Replaces the version alone; switches, option values and resource paths stored for the package
  // stay.
  selections[package_id].version = version;
  return true;
}

bool ModPackageManager::set_option(const std::string& package_id, const std::string& option_id,
                                   const std::string& value, std::string* error) {
  const ModPackage* package = selected_package(package_id);
  if (!package) return fail(error, "package/version is not installed");
  if (!is_legacy_package(*package)) return fail(error, "feature-style package options must name a feature");
  // Legacy options are declared under the reserved feature id, but their values are kept in the
  // package's own `values`, which save_state writes as [package.values].
  const ModOption* option = find_option(*package, kModLegacyFeatureId, option_id);
  if (!option) return fail(error, "unknown package option");
  if (!valid_option_value(*option, value)) return fail(error, "invalid option value");
  selections[package_id].values[option_id] = value;
  return true;
}

namespace {

// The constraint test of a changed copy: on success the copy replaces the
// selection; otherwise the text names the package, the feature and why.
bool commit_if_satisfied(const ModPackage& package, const std::string& package_id,
                         const std::string& feature_id, ModSelection& selection,
                         ModSelection&& candidate, std::string* error) {
  std::string failed_feature;
  std::string message;
  if (!package_constraints_satisfied(package, candidate, &failed_feature, &message)) {
    // A constraint that names no feature is reported under the feature the caller was changing.
    const std::string& named = failed_feature.empty() ? feature_id : failed_feature;
    return fail(error, package_id + "/" + named + ": " + message);
  }
  selection = std::move(candidate);
  return true;
}

}  // namespace

bool ModPackageManager::set_feature_enabled(const std::string& package_id,
                                            const std::string& feature_id, bool enabled,
                                            std::string* error) {
  const ModPackage* package = selected_package(package_id);
  if (!feature_style_feature(package, feature_id)) return fail(error, "unknown package feature");
  ModSelection& selection = selections[package_id];
  // All edits go to this copy, so a requirement that fails halfway or a constraint that does not
  // hold leaves the stored switches unchanged.
  ModSelection candidate = selection;
  if (enabled) {
    std::set<std::string> visiting;
    if (!apply_feature_requirements(*package, candidate, feature_id, visiting, error)) return false;
  }
  ModFeatureSelection& feature = candidate.features[feature_id];
  feature.enabled = enabled;
  feature.enabled_set = true;
  // Must follow the switch above, because the cascade judges the dependents by the candidate's
  // state. Enabling runs no cascade: a conflict refuses the change instead of switching other
  // features off.
  if (!enabled) cascade_unsatisfied_feature_requirements(*package, candidate);
  return commit_if_satisfied(*package, package_id, feature_id, selection, std::move(candidate), error);
}

bool ModPackageManager::set_feature_option(const std::string& package_id,
                                           const std::string& feature_id,
                                           const std::string& option_id, const std::string& value,
                                           std::string* error) {
  const ModPackage* package = selected_package(package_id);
  const ModOption* option =
      feature_style_feature(package, feature_id) ? find_option(*package, feature_id, option_id) : nullptr;
  if (!option) return fail(error, "unknown feature option");
  if (!valid_option_value(*option, value)) return fail(error, "invalid feature option value");
  ModSelection& selection = selections[package_id];
  ModSelection candidate = selection;
  // May create the feature's entry without setting enabled_set, so choosing an option does not
  // count as switching the feature.
  candidate.features[feature_id].values[option_id] = value;
  // A requirement can demand an option value as well. If A requires this feature with mode "fast"
  // and the value becomes "slow", A is switched off and the change can still go through.
  cascade_unsatisfied_feature_requirements(*package, candidate);
  return commit_if_satisfied(*package, package_id, feature_id, selection, std::move(candidate), error);
}

bool ModPackageManager::set_feature_resource_path(const std::string& package_id,
                                                  const std::string& feature_id,
                                                  const std::string& resource_id,
                                                  const fs::path& path, std::string* error) {
  const ModPackage* package = selected_package(package_id);
  const ModResource* resource = nullptr;
  if (feature_style_feature(package, feature_id)) {
    for (const ModResource& candidate : package->resources) {
      // Both ids must match, since a resource is looked up within its feature.
      if (candidate.feature == feature_id && candidate.id == resource_id) {
        resource = &candidate;
        break;
      }
    }
  }
  if (!resource) return fail(error, "unknown feature resource");
  if (path.empty()) return fail(error, "resource path is empty");
  // The state file is UTF-8 text: a path it cannot hold would make the next
  // load refuse every selection.
  if (!toml_text_is_utf8(path.string())) return fail(error, "selected resource path is not valid UTF-8");
  std::error_code ec;
  // This overload reports errors without throwing. A missing path gives a status that is neither a
  // directory nor a regular file, so both branches below refuse it; symbolic links are followed.
  const fs::file_status status = fs::status(path, ec);
  if (resource->format == "directory" || resource->format == "folder") {
    if (!fs::is_directory(status)) return fail(error, "selected resource path is not a directory");
  } else if (!fs::is_regular_file(status)) {
    return fail(error, "selected resource path is not a file");
  }
  // Kept as given, so a relative path stays relative. No constraint test is needed for the
  // switches and option values, which do not change here.
  selections[package_id].features[feature_id].resources[resource_id] = path.string();
  return true;
}

// Unlike the setters, this also answers for legacy features. An unknown package or feature counts
// as off.
bool ModPackageManager::feature_enabled(const std::string& package_id,
                                        const std::string& feature_id) const {
  const ModPackage* package = selected_package(package_id);
  const ModFeature* feature = package ? find_feature(*package, feature_id) : nullptr;
  if (!feature) return false;
  const auto it = selections.find(package_id);
  // A package without an entry is judged by an empty selection; find is used because operator[]
  // would insert an entry and cannot be called in a const method.
  return feature_effectively_enabled(it == selections.end() ? ModSelection() : it->second, *feature);
}

std::string ModPackageManager::feature_option_value(const std::string& package_id,
                                                    const std::string& feature_id,
                                                    const std::string& option_id) const {
  const ModPackage* package = selected_package(package_id);
  if (!package) return std::string();
  const auto it = selections.find(package_id);
  // The conditional yields a temporary selection, a copy when an entry exists, which lives until
  // the call has returned its value.
  return effective_option_value(*package, it == selections.end() ? ModSelection() : it->second,
                                feature_id, option_id);
}

fs::path ModPackageManager::feature_resource_path(const std::string& package_id,
                                                  const std::string& feature_id,
                                                  const std::string& resource_id) const {
  const ModPackage* package = selected_package(package_id);
  if (!package) return {};
  const auto it = selections.find(package_id);
  if (it == selections.end()) return {};
  return effective_resource_path(*package, it->second, feature_id, resource_id);
}

}  // namespace TarvelV4
