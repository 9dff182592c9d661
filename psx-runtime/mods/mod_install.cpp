// Package installation from ZIP archives and removal of installed versions.
// An archive is checked whole, unpacked into .staging/install-<crc32>, its
// manifest validated, and the folder renamed into installed/<id>/<version>:
// the rename is the only step that makes a version visible to a scan.
#include <fstream>
#include <string>
#include <system_error>

#include "psx-runtime/cdrom/cdrom.h"
#include "psx-runtime/mods/mod_manager.h"
#include "psx-runtime/mods/mod_values.h"
#include "psx-runtime/mods/mod_zip.h"

namespace TarvelV4 {

namespace fs = std::filesystem;

namespace {

// Always returns false, so a caller can report and leave in one statement; a null error pointer
// drops the text.
bool fail(std::string* error, std::string text) {
  if (error) *error = std::move(text);
  return false;
}

// Moves a path that lies inside `from` to the same place inside `to`.
fs::path rebase(const fs::path& path, const fs::path& from, const fs::path& to) {
  // For example, install-5/data/a.bin moved from install-5 to 1.0.0 becomes 1.0.0/data/a.bin. The
  // work is purely on the text of the paths, so it still holds after the rename has taken the old
  // folder away. An empty result means no relative form exists, and the path stays unchanged.
  const fs::path relative = path.lexically_relative(from);
  return relative.empty() ? path : to / relative;
}

// The manifest reader accepts any text after "-" in a version, "/" and ".."
// included; the version names a folder, so it must be one plain component.
bool single_folder_name(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  // Both slash kinds are refused on every platform, and so is a NUL, at which a system call would
  // cut the name short. "1.0.0-beta" passes; "1.0.0-../x" does not.
  return name.find_first_of("/\\") == std::string::npos && name.find('\0') == std::string::npos;
}

}  // namespace

bool ModPackageManager::install_archive(const fs::path& archive, std::string* out_id,
                                        std::string* out_version, std::string* error) {
  std::vector<std::uint8_t> file;
  if (!read_file(archive, file, error)) return false;
  std::vector<ZipEntry> entries;
  if (!zip_read_directory(file, entries, error)) return false;

  std::error_code ec;
  const fs::path staging_root = root / ".staging";
  fs::create_directories(staging_root, ec);
  if (ec) return fail(error, "cannot create install staging root: " + ec.message());
  // The name depends only on the archive's bytes, so a second try with the same archive meets the
  // same folder, and a leftover there stops the install until it is removed.
  const fs::path staging =
      staging_root / ("install-" + std::to_string(crc32_compute(file.data(), file.size())));
  // symlink_status does not follow links, so even a link that points nowhere counts as an existing
  // path.
  if (fs::symlink_status(staging, ec).type() != fs::file_type::not_found) {
    return fail(error, "install staging path already exists; remove " + staging.string());
  }
  fs::create_directory(staging, ec);
  if (ec) return fail(error, "cannot create staging directory: " + ec.message());

  // Publishing runs only after every entry was extracted.
  const bool installed = extract_archive(file, entries, staging, error) &&
                         publish_staging(staging, out_id, out_version, error);
  // The rename is the last step of publishing that can fail, so after a failure the files are
  // still in staging and are removed here. The separate error code keeps a failed cleanup from
  // replacing the reported error.
  if (!installed) {
    std::error_code remove_ec;
    fs::remove_all(staging, remove_ec);
  }
  return installed;
}

// Stops at the first entry that fails and leaves what was written so far; install_archive removes
// the folder.
bool ModPackageManager::extract_archive(const std::vector<std::uint8_t>& file,
                                        const std::vector<ZipEntry>& entries, const fs::path& staging,
                                        std::string* error) {
  std::vector<std::uint8_t> data;
  for (const ZipEntry& entry : entries) {
    // The normalised name the name rule checked, never the raw one.
    const std::string judged =
        entry.directory ? entry.name.substr(0, entry.name.size() - 1) : entry.name;
    const fs::path target = staging / archive_relative_path(judged);
    std::error_code ec;
    if (entry.directory) {
      // Not an error when the folder exists already, as it does when an earlier file entry created
      // it as its parent.
      fs::create_directories(target, ec);
      if (ec) return fail(error, "cannot create archive directory: " + ec.message());
      continue;
    }
    if (!zip_entry_data(file, entry, data, error)) return false;
    // An archive may list a file without any entry for its folder.
    fs::create_directories(target.parent_path(), ec);
    if (ec) return fail(error, "cannot create archive parent directory: " + ec.message());
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    // An empty entry skips the write but still leaves an empty file, since opening created it.
    if (out && !data.empty()) {
      out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    }
    // Closing flushes the buffer, so testing the stream afterwards also catches a write that fails
    // only at that point, such as on a full disk.
    out.close();
    if (!out) return fail(error, "cannot extract archive entry: " + entry.name);
  }
  return true;
}

// Every check on the manifest and the target comes before the rename, and the in-memory catalog
// changes only after it, so a failure leaves the catalog as it was.
bool ModPackageManager::publish_staging(const fs::path& staging, std::string* out_id,
                                        std::string* out_version, std::string* error) {
  ModPackage package;
  if (!read_manifest(staging / "manifest.toml", package, error)) return false;
  if (!developer_channel && !strip_developer_features(package)) {
    return fail(error,
                "this package contains only developer-channel features, which are not available in "
                "this build");
  }
  // Must come before the version is joined into the folder path below.
  if (!single_folder_name(package.version)) {
    return fail(error, "package version is not a safe folder name: " + package.version);
  }
  const fs::path final_folder = installed_root() / package.id / package.version;
  std::error_code ec;
  // An installed version is never overwritten; it has to be removed first.
  if (fs::symlink_status(final_folder, ec).type() != fs::file_type::not_found) {
    return fail(error, "package version is already installed");
  }
  // Only the parent is created, because the rename itself supplies the version folder.
  fs::create_directories(final_folder.parent_path(), ec);
  if (ec) return fail(error, "cannot create package directory: " + ec.message());
  fs::rename(staging, final_folder, ec);
  if (ec) return fail(error, "cannot publish installed package: " + ec.message());
  // The reader joined payload paths to the staging folder; they move with it.
  for (ModOverlay& overlay : package.overlays) overlay.file = rebase(overlay.file, staging, final_folder);
  for (ModDerivedDisc& disc : package.derived_discs) disc.patch = rebase(disc.patch, staging, final_folder);
  package.root = final_folder;
  package.origin = ModPackageOrigin::installed;
  // The outputs are written only on success, and before the package is moved into the catalog.
  if (out_id) *out_id = package.id;
  if (out_version) *out_version = package.version;
  const std::string id = package.id;
  const std::string version = package.version;
  // Adds the version without a rescan; the first version of an id also creates its inner map.
  packages[id][version] = std::move(package);
  return true;
}

// All refusals come before anything is deleted: the version is in use, an enabled package depends
// on it, it is not installed, or it is bundled.
bool ModPackageManager::remove_version(const std::string& package_id, const std::string& version,
                                       std::string* error) {
  const auto any_enabled = [](const ModPackage& package, const ModSelection& selection) {
    for (const ModFeature& feature : package.features) {
      if (feature_effectively_enabled(selection, feature)) return true;
    }
    return false;
  };
  // A package without a stored selection is judged by a default one, so features that are enabled
  // by default still count.
  const auto selection_of = [&](const std::string& id) {
    const auto it = selections.find(id);
    return it == selections.end() ? ModSelection() : it->second;
  };
  {
    const ModSelection selection = selection_of(package_id);
    const ModPackage* selected = find_selected(packages, package_id, selection);
    // Only the selected version can be active: with 1.0.0 and 1.1.0 installed and 1.1.0 selected,
    // this test lets 1.0.0 go.
    if (selected && selected->version == version && any_enabled(*selected, selection)) {
      return fail(error, "cannot remove an active package version");
    }
  }
  for (const auto& [other_id, versions] : packages) {
    if (other_id == package_id) continue;
    const ModSelection selection = selection_of(other_id);
    const ModPackage* other = find_selected(packages, other_id, selection);
    // A package with every feature off does not hold on to its dependencies.
    if (!other || !any_enabled(*other, selection)) continue;
    for (const ModRequirement& dependency : other->dependencies) {
      // Any version inside the range is held: a dependency on "^1.0.0" blocks removing 1.2.0 even
      // when 1.3.0 is installed as well.
      if (dependency.id == package_id && version_satisfies(version, dependency.version)) {
        return fail(error, "cannot remove a version required by " + other_id);
      }
    }
  }
  const auto entry = packages.find(package_id);
  if (entry == packages.end() || !entry->second.count(version)) {
    return fail(error, "package version is not installed");
  }
  // A reference into the catalog, valid only until the erase below.
  const ModPackage& package = entry->second.at(version);
  if (package.origin == ModPackageOrigin::bundled) {
    return fail(error, "cannot remove a bundled package; it ships with the game");
  }
  std::error_code ec;
  // The folder goes first; if that fails, the version stays in the catalog.
  fs::remove_all(package.root, ec);
  if (ec) return fail(error, "cannot remove package version: " + ec.message());
  entry->second.erase(version);
  // Drops the id with its last version, so no id is left with an empty version map.
  if (entry->second.empty()) packages.erase(entry);
  return true;
}

}  // namespace TarvelV4
