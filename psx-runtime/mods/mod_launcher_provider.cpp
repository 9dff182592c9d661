// The launcher's mod provider: the mods page's C table over the package
// catalog, the user's selections and the preview plan's diagnostics, and the
// changes it makes through the package manager. Gets fill a cleared local
// record and copy it out only on success, so a failed get leaves the caller's
// record as it was. Every change re-resolves the preview before it returns.
// The launcher calls the table on the main thread, which also runs the mod
// runtime; there is no lock.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "launcher/recomp_launcher_mods.h"
#include "psx-runtime/mods/mod_runtime.h"
#include "psx-runtime/mods/mod_runtime_state.h"
#include "psx-runtime/mods/mod_values.h"

namespace TarvelV4 {
namespace {

namespace fs = std::filesystem;

// The array size is deduced from the field, so text longer than N - 1 bytes is cut and the result
// is still terminated: "hello" in a 4-byte field becomes "hel". The "%s" format keeps percent
// signs in manifest text from being read as conversions.
template <std::size_t N>
void put(char (&field)[N], const std::string& text) {
  std::snprintf(field, N, "%s", text.c_str());
}

// Copies a filled record out; always succeeds.
template <typename Record>
int deliver(const Record& record, Record* out) {
  // Both arguments must deduce the same Record type, so the size copied is also the size of the
  // caller's record. A byte copy is valid only while these records stay plain C data, with no
  // strings or other owning members.
  std::memcpy(out, &record, sizeof record);
  return 1;
}

// Valid indexes run from 0 to count - 1, so an empty list rejects every index. With a count of 3,
// index 2 passes while 3 and -1 are bad.
bool bad_index(int index, std::size_t count) { return index < 0 || static_cast<std::size_t>(index) >= count; }

// Returns a reference without adding a selection for an unknown package. The empty fallback is
// static so that the reference outlives the call; a found entry is valid only while it stays in
// the selections map.
const ModSelection& selection_of(const ModPackageManager& manager, const std::string& package_id) {
  static const ModSelection none;
  const auto it = manager.selections.find(package_id);
  return it == manager.selections.end() ? none : it->second;
}

// The returned count is the number of links copied, not the number in the manifest, so a reader
// that loops up to it stays inside the array. With room for 4, a list of 6 gives 4 and a list of 2
// gives 2.
template <std::size_t N>
int put_links(RecompLauncherCModAuthorLink (&links)[N], const std::vector<ModAuthorLink>& from) {
  const std::size_t count = from.size() < N ? from.size() : N;
  for (std::size_t i = 0; i < count; i++) {
    put(links[i].name, from[i].name);
    put(links[i].url, from[i].url);
  }
  return static_cast<int>(count);
}

// Stops at the first enabled feature, and a package without features counts as off. The answer
// feeds both the enabled and the removable flags, so a change here also changes what the launcher
// offers for removal.
bool package_has_enabled_feature(const ModPackageManager& manager, const ModPackage& package) {
  for (const ModFeature& feature : package.features) {
    if (manager.feature_enabled(package.id, feature.id)) return true;
  }
  return false;
}

// Package-level value: the package's own selection, else the default.
std::string selected_value(const ModPackageManager& manager, const ModPackage& package, const ModOption& option) {
  const ModSelection& selection = selection_of(manager, package.id);
  // Presence decides, not content: a stored empty string is still the user's value and wins over
  // the default.
  const auto it = selection.values.find(option.id);
  return it == selection.values.end() ? option.default_value : it->second;
}

// The options owned by one feature, in manifest order.
std::vector<const ModOption*> provider_feature_options(const ModPackage& package, const std::string& feature_id) {
  // The position in this list is the index that provider_feature_option_get takes, and its size is
  // the feature's option_count, so both must come from here. The pointers refer to the package's
  // own options and last only until the catalog changes.
  std::vector<const ModOption*> options;
  for (const ModOption& option : package.options) {
    if (option.feature == feature_id) options.push_back(&option);
  }
  return options;
}

// Disabled while the controlling option of the same feature reads exactly
// "true", read the same way as the record's own value.
template <typename ValueOf>
bool option_is_disabled(const ModPackage& package, const ModOption& option, ValueOf value_of) {
  if (option.disabled_by.empty()) return false;
  for (const ModOption& control : package.options) {
    // Only the exact text "true" disables, so "True" or "1" leaves the option usable. The first
    // option that matches both feature and id decides, and a name that matches no option of the
    // feature falls through to not disabled.
    if (control.feature == option.feature && control.id == option.disabled_by) return value_of(control) == "true";
  }
  return false;
}

// Shared by the package-level and the feature-level getter, which differ only in value_of. The
// same reader is passed on to the disabled test, so the shown value and the controlling value come
// from the same level of the selection.
template <typename ValueOf>
RecompLauncherCModOption option_record(const ModPackage& package, const ModOption& option, ValueOf value_of) {
  RecompLauncherCModOption record{};
  put(record.id, option.id);
  put(record.label, option.label);
  put(record.description, option.description);
  put(record.group, option.group);
  put(record.value, value_of(option));
  put(record.default_value, option.default_value);
  // The enumerator's number goes out unmapped, so renumbering the option types changes what the
  // launcher is told.
  record.kind = static_cast<std::uint32_t>(option.type);
  record.min = option.min;
  record.max = option.max;
  record.step = option.step;
  record.choice_count = static_cast<std::int32_t>(option.choices.size());
  record.disabled = option_is_disabled(package, option, value_of) ? 1 : 0;
  return record;
}

// Expects `out` to have been checked by the caller; only the option and the index are checked
// here. An option without choices has a count of 0 and so refuses every index.
int choice_record(const ModOption* option, int index, RecompLauncherCModChoice* out) {
  if (!option || bad_index(index, option->choices.size())) return 0;
  RecompLauncherCModChoice record{};
  put(record.value, option->choices[static_cast<std::size_t>(index)].value);
  put(record.label, option->choices[static_cast<std::size_t>(index)].label);
  return deliver(record, out);
}

// The features of every package's selected version, numbered across the catalog.
struct FeatureRef {
  // Both pointers are borrowed from the catalog. The list is built afresh for each call and must
  // not be kept across a scan, an install or a removal.
  const ModPackage* package;
  const ModFeature* feature;
};

// Numbers run through packages in byte order of their ids, then through each package's features in
// stored order. If package a has two features and package c has one, a gets 0 and 1 and c gets 2.
// Selecting another version can change the feature list and so shift every later number.
std::vector<FeatureRef> catalog_features(const ModPackageManager& manager) {
  std::vector<FeatureRef> features;
  for (const auto& entry : manager.packages) {
    const ModPackage* package = manager.selected_package(entry.first);
    // A selection may name a version that is not in the catalog. Such a package adds no features
    // and leaves no gap in the numbering.
    if (!package) continue;
    for (const ModFeature& feature : package->features) features.push_back({package, &feature});
  }
  return features;
}

// A diagnostic can name two features, and it belongs to both. A conflict between A/x and B/y is
// found when asking for either, but not for A/y, because package and feature must match within the
// same pair.
bool diagnostic_matches(const ModResolution::Diagnostic& d, const std::string& package_id,
                        const std::string& feature_id) {
  return (d.package_id == package_id && d.feature_id == feature_id) ||
         (d.other_package_id == package_id && d.other_feature_id == feature_id);
}

// Missing ids give an empty list, so the count is 0 and every index fails. The pointers refer into
// the current preview and are invalid once a change or a commit replaces it, so callers use them
// within the one call.
std::vector<const ModResolution::Diagnostic*> feature_diagnostics(const char* package_id, const char* feature_id) {
  std::vector<const ModResolution::Diagnostic*> found;
  if (!package_id || !feature_id) return found;
  for (const ModResolution::Diagnostic& d : state().preview.diagnostics) {
    if (diagnostic_matches(d, package_id, feature_id)) found.push_back(&d);
  }
  return found;
}

// The count and the get both go through this filter, which keeps their indexes in step.
std::vector<const ModResource*> feature_resources(const ModPackage& package, const std::string& feature_id) {
  std::vector<const ModResource*> resources;
  for (const ModResource& resource : package.resources) {
    if (resource.feature == feature_id) resources.push_back(&resource);
  }
  return resources;
}

// ---- Read-only members ----------------------------------------------------------

int provider_package_count(void*) { return static_cast<int>(state().manager.packages.size()); }

int provider_package_get(void*, int index, RecompLauncherCModPackage* out) {
  const ModPackageManager& manager = state().manager;
  if (!out || bad_index(index, manager.packages.size())) return 0;
  auto entry = manager.packages.begin();
  // A map has no random access, so the index is reached by walking from the first id. The order is
  // the byte order of the package ids.
  std::advance(entry, index);
  const ModPackage* package = manager.selected_package(entry->first);
  // The count includes packages whose selected version is not catalogued, so an index in range can
  // still return 0. The caller must check each result rather than rely on the count.
  if (!package) return 0;
  RecompLauncherCModPackage record{};
  put(record.id, package->id);
  put(record.version, package->version);
  put(record.name, package->name);
  put(record.author, package->author);
  record.author_link_count = put_links(record.author_links, package->author_links);
  put(record.description, package->description);
  put(record.license, package->license);
  put(record.source_name, package->source_name);
  put(record.source_url, package->source_url);
  record.enabled = package_has_enabled_feature(manager, *package) ? 1 : 0;
  record.option_count = static_cast<std::int32_t>(package->options.size());
  // Only an installed package with all its features off is marked removable; a bundled one never
  // is. The enabled flag must therefore be set first.
  record.removable = !record.enabled && package->origin == ModPackageOrigin::installed ? 1 : 0;
  return deliver(record, out);
}

int provider_option_get(void*, const char* package_id, int index, RecompLauncherCModOption* out) {
  if (!package_id || !out) return 0;
  const ModPackageManager& manager = state().manager;
  const ModPackage* package = manager.selected_package(package_id);
  if (!package || bad_index(index, package->options.size())) return 0;
  // Reads the package-level values, and the index covers the options of all features together. The
  // feature getter numbers only one feature's options, so the two kinds of index are not
  // interchangeable.
  const auto value_of = [&](const ModOption& option) { return selected_value(manager, *package, option); };
  return deliver(option_record(*package, package->options[static_cast<std::size_t>(index)], value_of), out);
}

int provider_choice_get(void*, const char* package_id, const char* option_id, int index,
                        RecompLauncherCModChoice* out) {
  if (!package_id || !option_id || !out) return 0;
  const ModPackage* package = state().manager.selected_package(package_id);
  if (!package) return 0;
  for (const ModOption& option : package->options) {
    // Takes the first option with this id, whatever feature owns it. When two features use the
    // same option id, provider_feature_choice_get is the call that tells them apart.
    if (option.id == option_id) return choice_record(&option, index, out);
  }
  return 0;
}

int provider_version_count(void*, const char* package_id) {
  if (!package_id) return 0;
  const ModCatalog& catalog = state().manager.packages;
  const auto entry = catalog.find(package_id);
  return entry == catalog.end() ? 0 : static_cast<int>(entry->second.size());
}

int provider_version_get(void*, const char* package_id, int index, RecompLauncherCModVersion* out) {
  if (!package_id || !out) return 0;
  const ModPackageManager& manager = state().manager;
  const auto entry = manager.packages.find(package_id);
  if (entry == manager.packages.end() || bad_index(index, entry->second.size())) return 0;
  // Versions come in byte order of their text, not in version order: "10.0.0" is listed before
  // "2.0.0" because '1' sorts before '2'.
  auto version = entry->second.begin();
  std::advance(version, index);
  const ModPackage* selected = manager.selected_package(package_id);
  const bool is_selected = selected && selected->version == version->first;
  RecompLauncherCModVersion record{};
  put(record.version, version->first);
  record.selected = is_selected ? 1 : 0;
  // Only the selected version can be in use. With 1.0.0 and 2.0.0 installed, 2.0.0 selected and
  // one of its features on, 1.0.0 is removable and 2.0.0 is not.
  const bool active = is_selected && package_has_enabled_feature(manager, *selected);
  record.removable = !active && version->second.origin == ModPackageOrigin::installed ? 1 : 0;
  return deliver(record, out);
}

int provider_feature_count(void*) { return static_cast<int>(catalog_features(state().manager).size()); }

int provider_feature_get(void*, int index, RecompLauncherCModFeature* out) {
  if (!out) return 0;
  const ModPackageManager& manager = state().manager;
  const std::vector<FeatureRef> features = catalog_features(manager);
  if (bad_index(index, features.size())) return 0;
  const ModPackage& package = *features[static_cast<std::size_t>(index)].package;
  const ModFeature& feature = *features[static_cast<std::size_t>(index)].feature;
  RecompLauncherCModFeature record{};
  put(record.feature_id, feature.id);
  put(record.package_id, package.id);
  put(record.package_version, package.version);
  put(record.package_name, package.name);
  put(record.name, feature.name);
  // The author falls back to the package's when the feature names none, while the links below are
  // the package's in either case.
  put(record.author, feature.author.empty() ? package.author : feature.author);
  record.author_link_count = put_links(record.author_links, package.author_links);
  put(record.description, feature.description);
  put(record.source_name, package.source_name);
  put(record.source_url, package.source_url);
  put(record.group, feature.group);
  record.enabled = manager.feature_enabled(package.id, feature.id) ? 1 : 0;
  record.option_count = static_cast<std::int32_t>(provider_feature_options(package, feature.id).size());
  record.hidden = feature.hidden ? 1 : 0;
  record.channel = static_cast<std::int32_t>(feature.channel);
  // Only the first matching diagnostic becomes the status line; the diagnostic calls give the full
  // list. Without a match the cleared record already says no diagnostic and an empty status.
  for (const ModResolution::Diagnostic& d : state().preview.diagnostics) {
    if (diagnostic_matches(d, package.id, feature.id)) {
      record.has_diagnostic = 1;
      put(record.status, d.message);
      break;
    }
  }
  return deliver(record, out);
}

int provider_feature_option_get(void*, const char* package_id, const char* feature_id, int index,
                                RecompLauncherCModOption* out) {
  if (!package_id || !feature_id || !out) return 0;
  const ModPackageManager& manager = state().manager;
  const ModPackage* package = manager.selected_package(package_id);
  if (!package) return 0;
  const std::vector<const ModOption*> options = provider_feature_options(*package, feature_id);
  if (bad_index(index, options.size())) return 0;
  const auto value_of = [&](const ModOption& option) {
    // The option's own feature is used as the key. It equals feature_id here, for the controlling
    // option too, because the disabled test looks only inside the same feature.
    return manager.feature_option_value(package->id, option.feature, option.id);
  };
  return deliver(option_record(*package, *options[static_cast<std::size_t>(index)], value_of), out);
}

int provider_feature_choice_get(void*, const char* package_id, const char* feature_id, const char* option_id,
                                int index, RecompLauncherCModChoice* out) {
  if (!package_id || !feature_id || !option_id || !out) return 0;
  const ModPackage* package = state().manager.selected_package(package_id);
  if (!package) return 0;
  for (const ModOption& option : package->options) {
    if (option.feature == feature_id && option.id == option_id) return choice_record(&option, index, out);
  }
  return 0;
}

int provider_diagnostic_count(void*, const char* package_id, const char* feature_id) {
  return static_cast<int>(feature_diagnostics(package_id, feature_id).size());
}

int provider_diagnostic_get(void*, const char* package_id, const char* feature_id, int index,
                            RecompLauncherCModDiagnostic* out) {
  if (!out) return 0;
  const std::vector<const ModResolution::Diagnostic*> found = feature_diagnostics(package_id, feature_id);
  // This check also covers null ids: they produce an empty list, so the function returns before
  // the string comparisons below could read them.
  if (bad_index(index, found.size())) return 0;
  const ModResolution::Diagnostic& d = *found[static_cast<std::size_t>(index)];
  // The related ids are the side the caller did not ask about. For a diagnostic between A/x and
  // B/y, asking for B/y reports A/x. If both sides match, the first counts as the caller's.
  const bool first_pair = d.package_id == package_id && d.feature_id == feature_id;
  RecompLauncherCModDiagnostic record{};
  record.severity = 2;
  put(record.resource, d.resource);
  put(record.message, d.message);
  put(record.related_package_id, first_pair ? d.other_package_id : d.package_id);
  put(record.related_feature_id, first_pair ? d.other_feature_id : d.feature_id);
  return deliver(record, out);
}

int provider_feature_resource_count(void*, const char* package_id, const char* feature_id) {
  if (!package_id || !feature_id) return 0;
  const ModPackage* package = state().manager.selected_package(package_id);
  return package ? static_cast<int>(feature_resources(*package, feature_id).size()) : 0;
}

int provider_feature_resource_get(void*, const char* package_id, const char* feature_id, int index,
                                  RecompLauncherCModResource* out) {
  if (!package_id || !feature_id || !out) return 0;
  const ModPackageManager& manager = state().manager;
  const ModPackage* package = manager.selected_package(package_id);
  if (!package) return 0;
  const std::vector<const ModResource*> resources = feature_resources(*package, feature_id);
  if (bad_index(index, resources.size())) return 0;
  const ModResource& resource = *resources[static_cast<std::size_t>(index)];
  const fs::path path = manager.feature_resource_path(package->id, feature_id, resource.id);
  const bool folder = resource.format == "directory" || resource.format == "folder";
  bool valid = false;
  if (!path.empty()) {
    std::error_code ec;
    // The error_code form reports failure through `ec` instead of throwing, which matters because
    // the caller is a C table. The path is tested afresh on each get, so a file deleted after it
    // was chosen turns invalid without any change to the selection.
    const fs::file_status status = fs::status(path, ec);
    // The kind must fit the format: a folder resource needs a directory and any other format a
    // regular file. An existing file chosen for a folder resource is therefore not valid.
    valid = !ec && (folder ? fs::is_directory(status) : fs::is_regular_file(status));
  }
  RecompLauncherCModResource record{};
  put(record.id, resource.id);
  put(record.label, resource.label);
  put(record.description, resource.description);
  put(record.path, path.string());
  put(record.status, path.empty() ? "Not selected" : valid ? "Selected" : "Selected path is missing");
  put(record.file_patterns, resource.file_patterns);
  put(record.file_description, resource.file_description);
  record.required = resource.required ? 1u : 0u;
  record.valid = valid ? 1u : 0u;
  put(record.format, resource.format);
  return deliver(record, out);
}

// ---- Changes --------------------------------------------------------------------

// The end of every change: a failure keeps the manager's message and leaves
// the preview alone; a success re-resolves the preview for the disc of the
// last commit (an empty plan before any) and empties the error.
int finish_change(bool ok, std::string& error) {
  RuntimeMods& s = state();
  if (!ok) {
    // The text is moved out of the caller's string, which must not be read after this call.
    s.last_error = std::move(error);
    return 0;
  }
  // The result tells whether the change was applied, not whether the plan is free of conflicts.
  // Conflicts land in the new preview's diagnostics, where the feature and diagnostic getters find
  // them. The disc path serves as the sign that a commit has filled in the hashes.
  s.preview = s.hashed_disc_path.empty() ? ModResolution() : s.manager.resolve(s.game_id, s.exe_sha256, s.disc_sha256);
  s.last_error.clear();
  return 1;
}

// An unknown feature counts as not legacy, so the request goes on to the feature-level operation
// and that operation's result is reported.
bool is_legacy_feature(const char* package_id, const char* feature_id) {
  const ModFeature* feature = state().manager.selected_feature(package_id, feature_id);
  return feature && feature->legacy;
}

int provider_install(void*, const char* archive_path) {
  if (!archive_path) return 0;
  RuntimeMods& s = state();
  std::string error, id, version;
  // Before start-up the manager has no mods root: an install would land in
  // the working folder.
  if (s.manager.root.empty()) {
    error = "mods are unavailable";
    return finish_change(false, error);
  }
  // The order matters: the install supplies the id and version, the scan brings them into the
  // catalog, and only then can the version be selected. The chain stops at the first failure, so
  // the message kept is the one from the step that failed.
  const bool ok = s.manager.install_archive(fs::path(archive_path), &id, &version, &error) &&
                  s.manager.scan(&error) && s.manager.select_version(id, version, &error);
  return finish_change(ok, error);
}

int provider_remove(void*, const char* package_id, const char* version) {
  // Null arguments are refused before finish_change, here and in the other changes, so the
  // previous error text and the preview stay as they were.
  if (!package_id || !version) return 0;
  std::string error;
  // finish_change takes the error by reference, so it sees the text the manager wrote whichever
  // argument is evaluated first.
  return finish_change(state().manager.remove_version(package_id, version, &error), error);
}

int provider_enable(void*, const char* package_id, int enabled) {
  if (!package_id) return 0;
  std::string error;
  return finish_change(state().manager.set_enabled(package_id, enabled != 0, &error), error);
}

int provider_select(void*, const char* package_id, const char* version) {
  if (!package_id || !version) return 0;
  std::string error;
  return finish_change(state().manager.select_version(package_id, version, &error), error);
}

int provider_set_option(void*, const char* package_id, const char* option_id, const char* value) {
  if (!package_id || !option_id || !value) return 0;
  std::string error;
  return finish_change(state().manager.set_option(package_id, option_id, value, &error), error);
}

int provider_feature_enable(void*, const char* package_id, const char* feature_id, int enabled) {
  if (!package_id || !feature_id) return 0;
  ModPackageManager& manager = state().manager;
  std::string error;
  // A legacy feature follows the package-level switch and ignores its feature selection, so the
  // change has to be written at package level to take effect.
  const bool ok = is_legacy_feature(package_id, feature_id)
                      ? manager.set_enabled(package_id, enabled != 0, &error)
                      : manager.set_feature_enabled(package_id, feature_id, enabled != 0, &error);
  return finish_change(ok, error);
}

int provider_feature_set_option(void*, const char* package_id, const char* feature_id, const char* option_id,
                                const char* value) {
  if (!package_id || !feature_id || !option_id || !value) return 0;
  ModPackageManager& manager = state().manager;
  std::string error;
  // The same split as for enabling: a legacy package keeps its option values on the selection
  // itself, other packages keep them under the feature.
  const bool ok = is_legacy_feature(package_id, feature_id)
                      ? manager.set_option(package_id, option_id, value, &error)
                      : manager.set_feature_option(package_id, feature_id, option_id, value, &error);
  return finish_change(ok, error);
}

int provider_feature_resource_set_path(void*, const char* package_id, const char* feature_id,
                                       const char* resource_id, const char* path) {
  if (!package_id || !feature_id || !resource_id || !path) return 0;
  std::string error;
  const bool ok =
      state().manager.set_feature_resource_path(package_id, feature_id, resource_id, fs::path(path), &error);
  return finish_change(ok, error);
}

// The commit resolves into the preview itself.
int provider_commit(void*, const char* disc_path) {
  std::string error;
  // A null disc path is passed on as an empty one. The commit bypasses finish_change, which would
  // resolve the preview a second time.
  if (!mod_runtime_commit(disc_path ? fs::path(disc_path) : fs::path(), &error)) {
    state().last_error = error;
    return 0;
  }
  state().last_error.clear();
  return 1;
}

// Ignores the disc path and always reports success, emptying any earlier error text.
int provider_commit_netplay(void*, const char*) {
  mod_runtime_clear_for_netplay();
  state().last_error.clear();
  return 1;
}

// The pointer belongs to the runtime's own string and may dangle after the next change or commit,
// so a caller that keeps the text must copy it. An empty text means that no error is pending.
const char* provider_error(void*) { return state().last_error.c_str(); }

// The entries are matched to the struct's fields by position, so their order must follow the
// header. The compiler cannot catch a swap of two functions with the same signature, such as
// provider_remove and provider_select.
RecompLauncherCModProvider provider = {
    nullptr,  // user
    provider_package_count,
    provider_package_get,
    provider_option_get,
    provider_choice_get,
    provider_version_count,
    provider_version_get,
    provider_install,
    provider_remove,
    provider_enable,
    provider_select,
    provider_set_option,
    provider_commit,
    provider_error,
    provider_feature_count,
    provider_feature_get,
    provider_feature_option_get,
    provider_feature_choice_get,
    provider_feature_enable,
    provider_feature_set_option,
    provider_diagnostic_count,
    provider_diagnostic_get,
    nullptr,  // package_extension: the launcher's ".psxmod"
    nullptr,  // package_file_description: the launcher's own text
    provider_commit_netplay,
    provider_feature_resource_count,
    provider_feature_resource_get,
    provider_feature_resource_set_path,
    nullptr,  // load_problem_count: manifest problems are printed at start-up
    nullptr,  // load_problem_get
};

}  // namespace

// Each call returns the same static table, which the caller must not free. The user pointer is
// null because the functions reach their data through state().
RecompLauncherCModProvider* mod_runtime_launcher_provider() { return &provider; }

}  // namespace TarvelV4
