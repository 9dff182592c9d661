// The mod package manager: the catalog of package versions under the mods
// root, the user's selections and their state file, installation from ZIP
// archives and removal, and the selection operations. The mod runtime owns the
// one manager; the launcher's mod page reaches it through the runtime. Also
// the shared evaluation rules: version order, ranges and constraint tests.
#ifndef PSX_RUNTIME_MODS_MOD_MANAGER_H
#define PSX_RUNTIME_MODS_MOD_MANAGER_H

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "psx-runtime/mods/mod_package.h"
#include "psx-runtime/mods/mod_plan.h"
#include "psx-runtime/mods/mod_zip.h"

namespace TarvelV4 {

// Per-feature choices of a feature-style package.
struct ModFeatureSelection {
  bool enabled = false;
  bool enabled_set = false;  // while false the feature's default_enabled applies
  std::map<std::string, std::string> values;     // option id -> value text
  std::map<std::string, std::string> resources;  // resource id -> path text
};

// The user's choices for one package id (which may not be catalogued).
struct ModSelection {
  bool enabled = false;  // package-level switch of a legacy package
  std::string version;   // empty: the newest catalogued version
  std::map<std::string, std::string> values;  // option values of a legacy package
  std::map<std::string, ModFeatureSelection> features;
};

// Version text -> package, and package id -> its versions, both byte-ordered.
using ModVersionMap = std::map<std::string, ModPackage>;
using ModCatalog = std::map<std::string, ModVersionMap>;

// ---- Shared evaluation rules ---------------------------------------------------

// Below 0, 0 or above 0 as a orders before, with or after b: numeric
// major.minor.patch, a release after its pre-releases, pre-release texts
// byte-wise; texts that are no version compare byte-wise as a whole.
int compare_semver(std::string_view a, std::string_view b);
// "", "*", ">=v", "<=v", ">v", "<v", "^v" (same major, at least v) or an exact text.
bool version_satisfies(std::string_view version, std::string_view range);

// A package with exactly one feature, the synthesised legacy one.
bool is_legacy_package(const ModPackage& package);
// The legacy feature follows the selection's `enabled`; any other feature its
// feature selection when `enabled_set`, else its manifest default.
bool feature_effectively_enabled(const ModSelection& selection, const ModFeature& feature);
// The stored value of the option, else its manifest default, else "".
std::string effective_option_value(const ModPackage& package, const ModSelection& selection,
                                   const std::string& feature_id, const std::string& option_id);
// The pending value when all three pending arguments are given and name this
// option; otherwise the effective value.
std::string prospective_option_value(const ModPackage& package, const ModSelection& selection,
                                     const std::string& feature_id, const std::string& option_id,
                                     const std::string* pending_feature = nullptr,
                                     const std::string* pending_option = nullptr,
                                     const std::string* pending_value = nullptr);
// Whether a constraint holds for the selection; constraints bind only enabled
// features. On false `reason`, when given, receives the text.
bool runtime_constraint_satisfied(const ModPackage& package, const ModSelection& selection,
                                  const ModConstraint& constraint, std::string* reason = nullptr);

// The catalog, the selections and everything that changes them. Every
// operation runs to completion on the caller's thread and throws nothing.
class ModPackageManager {
 public:
  explicit ModPackageManager(std::filesystem::path mods_root = {});

  std::filesystem::path root;
  bool developer_channel = true;  // the constructor's value; no operation changes it
  std::vector<std::string> diagnostics;  // from the last scan, in the order they arose
  ModCatalog packages;
  std::map<std::string, ModSelection> selections;

  // Reads `path` (a manifest.toml; the package root is its parent folder)
  // into `out`, which is reset first. On the first problem returns false and,
  // when `error` is not null, sets it to the path, ": " and the message;
  // nothing is thrown. After a failure `out` must be discarded.
  static bool read_manifest(const std::filesystem::path& path, ModPackage& out,
                            std::string* error = nullptr);

  // ---- Catalog ----
  void set_root(const std::filesystem::path& mods_root);  // empties catalog and selections
  std::filesystem::path installed_root() const;
  std::filesystem::path bundled_root() const;
  // Rebuilds the catalog from bundled/ then installed/; false only when a
  // folder cannot be listed. Selections are not touched.
  bool scan(std::string* error = nullptr);
  // Pointers into the catalog, valid until it next changes.
  const ModPackage* selected_package(const std::string& package_id) const;
  const ModFeature* selected_feature(const std::string& package_id,
                                     const std::string& feature_id) const;
  // Newest version when the selection names none, else exactly the named one.
  static const ModPackage* find_selected(const ModCatalog& catalog, const std::string& package_id,
                                         const ModSelection& selection);

  // ---- State file (state.toml in the mods root) ----
  bool load_state(std::string* error = nullptr);
  bool save_state(std::string* error = nullptr) const;

  // ---- Installation and removal ----
  bool install_archive(const std::filesystem::path& archive, std::string* out_id = nullptr,
                       std::string* out_version = nullptr, std::string* error = nullptr);
  bool remove_version(const std::string& package_id, const std::string& version,
                      std::string* error = nullptr);

  // ---- Selection operations ----
  bool set_enabled(const std::string& package_id, bool enabled, std::string* error = nullptr);
  bool select_version(const std::string& package_id, const std::string& version,
                      std::string* error = nullptr);
  bool set_option(const std::string& package_id, const std::string& option_id,
                  const std::string& value, std::string* error = nullptr);
  bool set_feature_enabled(const std::string& package_id, const std::string& feature_id,
                           bool enabled, std::string* error = nullptr);
  bool set_feature_option(const std::string& package_id, const std::string& feature_id,
                          const std::string& option_id, const std::string& value,
                          std::string* error = nullptr);
  bool set_feature_resource_path(const std::string& package_id, const std::string& feature_id,
                                 const std::string& resource_id, const std::filesystem::path& path,
                                 std::string* error = nullptr);
  bool feature_enabled(const std::string& package_id, const std::string& feature_id) const;
  std::string feature_option_value(const std::string& package_id, const std::string& feature_id,
                                   const std::string& option_id) const;
  std::filesystem::path feature_resource_path(const std::string& package_id,
                                              const std::string& feature_id,
                                              const std::string& resource_id) const;

  // ---- Plan resolution ----
  // The plan of the enabled selections for one game image: participation,
  // package checks, dependency order, assembly, conflict checks and, when no
  // error arose, the fingerprint. Changes nothing in the manager.
  ModResolution resolve(const std::string& game_id, const std::string& exe_sha256,
                        const std::string& disc_sha256) const;

 private:
  void migrate_legacy_root();
  void remove_stale_staging();
  bool scan_root(const std::filesystem::path& folder, ModPackageOrigin origin, std::string* error);
  // Drops developer-channel features with everything they own; true while a
  // feature remains.
  static bool strip_developer_features(ModPackage& package);
  bool extract_archive(const std::vector<std::uint8_t>& file, const std::vector<ZipEntry>& entries,
                       const std::filesystem::path& staging, std::string* error);
  bool publish_staging(const std::filesystem::path& staging, std::string* out_id,
                       std::string* out_version, std::string* error);
};

// Selection internals, shared with plan resolution.
bool apply_feature_requirements(const ModPackage& package, ModSelection& selection,
                                const std::string& feature_id, std::set<std::string>& visiting,
                                std::string* error);
void cascade_unsatisfied_feature_requirements(const ModPackage& package, ModSelection& selection);
bool package_constraints_satisfied(const ModPackage& package, const ModSelection& selection,
                                   std::string* feature_id, std::string* message);
std::filesystem::path effective_resource_path(const ModPackage& package,
                                              const ModSelection& selection,
                                              const std::string& feature_id,
                                              const std::string& resource_id);

}  // namespace TarvelV4

#endif
