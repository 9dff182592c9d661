// The package catalog: the scan of the bundled and installed package roots
// (id/version/manifest.toml), the one-time migration of the old packages/
// catalog folder, removal of stale install staging folders, developer-channel
// filtering and the rule that picks the selected version of a package.
#include <algorithm>
#include <string>
#include <system_error>

#include "psx-runtime/mods/mod_manager.h"
#include "psx-runtime/mods/mod_values.h"

namespace TarvelV4 {

namespace fs = std::filesystem;

namespace {

constexpr const char* kBundledFolder = "bundled";
constexpr const char* kInstalledFolder = "installed";
constexpr const char* kLegacyFolder = "packages";
constexpr const char* kStagingFolder = ".staging";
constexpr const char* kStagingPrefix = "install-";
constexpr const char* kManifestName = "manifest.toml";

bool is_link_entry(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::symlink;
}

bool entry_exists(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

// The legacy version folder goes away once its package lives elsewhere. What
// lies behind a link is never ours to delete: a linked version folder in our
// own id folder loses only its link, and anything inside a linked id folder
// (or a linked legacy root), a link or not, is left alone, as it lives
// outside the mods root; removing the legacy root later drops those links.
void drop_legacy_version(const fs::path& version_folder, bool behind_link) {
  if (behind_link) return;
  std::error_code ec;
  if (is_link_entry(version_folder)) {
    fs::remove(version_folder, ec);
  } else {
    fs::remove_all(version_folder, ec);
  }
}

// Copies a version folder's content (following the folder itself when it is
// a link, keeping links inside it as links).
bool copy_version_folder(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  const fs::path source = fs::canonical(from, ec);
  if (ec) return false;
  fs::copy(source, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  return !ec;
}

}  // namespace

ModPackageManager::ModPackageManager(fs::path mods_root) : root(std::move(mods_root)) {}

void ModPackageManager::set_root(const fs::path& mods_root) {
  root = mods_root;
  packages.clear();
  selections.clear();
}

fs::path ModPackageManager::installed_root() const { return root / kInstalledFolder; }
fs::path ModPackageManager::bundled_root() const { return root / kBundledFolder; }

bool ModPackageManager::scan(std::string* error) {
  packages.clear();
  diagnostics.clear();
  migrate_legacy_root();
  remove_stale_staging();
  if (!scan_root(bundled_root(), ModPackageOrigin::bundled, error)) return false;
  return scan_root(installed_root(), ModPackageOrigin::installed, error);
}

void ModPackageManager::migrate_legacy_root() {
  const fs::path legacy = root / kLegacyFolder;
  if (!entry_exists(legacy)) return;
  const bool legacy_is_link = is_link_entry(legacy);
  int failures = 0;
  bool listing_failed = false;
  std::error_code ec;
  fs::directory_iterator ids(legacy, ec);
  if (ec) listing_failed = true;
  for (; !ec && ids != fs::directory_iterator(); ids.increment(ec)) {
    std::error_code type_ec;
    if (!ids->is_directory(type_ec)) continue;
    const fs::path id_folder = ids->path();
    const bool id_behind_link = legacy_is_link || is_link_entry(id_folder);
    const std::string id = id_folder.filename().string();
    std::error_code version_ec;
    fs::directory_iterator versions(id_folder, version_ec);
    if (version_ec) listing_failed = true;
    for (; !version_ec && versions != fs::directory_iterator(); versions.increment(version_ec)) {
      if (!versions->is_directory(type_ec)) continue;
      const fs::path version_folder = versions->path();
      const std::string version = version_folder.filename().string();
      const bool behind_link = id_behind_link || is_link_entry(version_folder);
      if (entry_exists(bundled_root() / id / version) || entry_exists(installed_root() / id / version)) {
        drop_legacy_version(version_folder, id_behind_link);
        continue;
      }
      std::error_code step_ec;
      fs::create_directories(installed_root() / id, step_ec);
      if (step_ec) {
        failures++;
        continue;
      }
      const fs::path target = installed_root() / id / version;
      // Content behind a link is copied, never moved away from where it lives.
      if (!behind_link) {
        fs::rename(version_folder, target, step_ec);
        if (!step_ec) continue;
      }
      if (!copy_version_folder(version_folder, target)) {
        failures++;
        continue;
      }
      drop_legacy_version(version_folder, id_behind_link);
    }
    if (version_ec) listing_failed = true;
  }
  if (ec) listing_failed = true;
  if (failures == 0 && !listing_failed) {
    std::error_code remove_ec;
    // remove_all removes links themselves, never what they point to.
    fs::remove_all(legacy, remove_ec);
    return;
  }
  diagnostics.push_back(legacy.string() + ": could not migrate " + std::to_string(failures) +
                        " package version(s) to " + installed_root().string() +
                        "; the old catalog was left in place");
}

// No install runs while the catalog is scanned, so every staging folder left
// under .staging is the remains of an interrupted install; removing them lets
// the same archive install again.
void ModPackageManager::remove_stale_staging() {
  const fs::path staging_root = root / kStagingFolder;
  std::error_code ec;
  if (fs::symlink_status(staging_root, ec).type() != fs::file_type::directory) return;
  std::vector<fs::path> stale;
  for (fs::directory_iterator it(staging_root, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    if (it->path().filename().string().starts_with(kStagingPrefix)) stale.push_back(it->path());
  }
  for (const fs::path& path : stale) {
    std::error_code remove_ec;
    fs::remove_all(path, remove_ec);
  }
}

bool ModPackageManager::scan_root(const fs::path& folder, ModPackageOrigin origin,
                                  std::string* error) {
  std::error_code ec;
  if (!fs::exists(folder, ec)) return true;
  const auto listing_failed = [&](const std::error_code& code) {
    if (error) *error = "cannot scan packages: " + code.message();
    return false;
  };
  fs::directory_iterator ids(folder, ec);
  if (ec) return listing_failed(ec);
  for (; ids != fs::directory_iterator(); ids.increment(ec)) {
    if (ec) return listing_failed(ec);
    std::error_code type_ec;
    if (!ids->is_directory(type_ec)) continue;
    const fs::path id_folder = ids->path();
    fs::directory_iterator versions(id_folder, ec);
    if (ec) return listing_failed(ec);
    for (; versions != fs::directory_iterator(); versions.increment(ec)) {
      if (ec) return listing_failed(ec);
      if (!versions->is_directory(type_ec)) continue;
      const fs::path version_folder = versions->path();
      const fs::path manifest = version_folder / kManifestName;
      if (!entry_exists(manifest)) continue;
      ModPackage package;
      std::string message;
      if (!read_manifest(manifest, package, &message)) {
        diagnostics.push_back(manifest.string() + ": " + message);
        continue;
      }
      if (package.id != id_folder.filename().string() ||
          package.version != version_folder.filename().string()) {
        diagnostics.push_back(manifest.string() + ": package path does not match manifest id/version");
        continue;
      }
      if (!developer_channel && !strip_developer_features(package)) continue;
      package.origin = origin;
      const std::string id = package.id;
      const std::string version = package.version;
      packages[id][version] = std::move(package);
    }
    if (ec) return listing_failed(ec);
  }
  if (ec) return listing_failed(ec);
  return true;
}

bool ModPackageManager::strip_developer_features(ModPackage& package) {
  std::set<std::string> developer;
  for (const ModFeature& feature : package.features) {
    if (feature.channel == ModChannel::developer) developer.insert(feature.id);
  }
  if (developer.empty()) return !package.features.empty();
  const auto owned = [&](const auto& record) { return developer.count(record.feature) != 0; };
  std::erase_if(package.features, [&](const ModFeature& f) { return developer.count(f.id) != 0; });
  std::erase_if(package.options, owned);
  std::erase_if(package.constraints, owned);
  std::erase_if(package.patches, owned);
  std::erase_if(package.overlays, owned);
  std::erase_if(package.plugins, owned);
  std::erase_if(package.resources, owned);
  return !package.features.empty();
}

const ModPackage* ModPackageManager::find_selected(const ModCatalog& catalog,
                                                   const std::string& package_id,
                                                   const ModSelection& selection) {
  const auto entry = catalog.find(package_id);
  if (entry == catalog.end() || entry->second.empty()) return nullptr;
  if (selection.version.empty()) {
    // Strictly greater replaces, so of equal versions the first key stays.
    const std::string* best_version = nullptr;
    const ModPackage* best = nullptr;
    for (const auto& [version, package] : entry->second) {
      if (!best || compare_semver(version, *best_version) > 0) {
        best_version = &version;
        best = &package;
      }
    }
    return best;
  }
  const auto exact = entry->second.find(selection.version);
  return exact == entry->second.end() ? nullptr : &exact->second;
}

const ModPackage* ModPackageManager::selected_package(const std::string& package_id) const {
  const auto it = selections.find(package_id);
  return find_selected(packages, package_id, it == selections.end() ? ModSelection() : it->second);
}

const ModFeature* ModPackageManager::selected_feature(const std::string& package_id,
                                                      const std::string& feature_id) const {
  const ModPackage* package = selected_package(package_id);
  return package ? find_feature(*package, feature_id) : nullptr;
}

}  // namespace TarvelV4
