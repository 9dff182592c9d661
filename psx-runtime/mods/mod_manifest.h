// Reader of a mod package's manifest.toml (format versions 1 to 6): parses
// the document with toml11 and validates it completely into a ModPackage, so
// that the catalog, installation and plan resolution can rely on its
// invariants. Called by the catalog scan for every package folder and by
// archive installation for the manifest inside an archive.
#ifndef PSX_RUNTIME_MODS_MOD_MANIFEST_H
#define PSX_RUNTIME_MODS_MOD_MANIFEST_H

#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <toml.hpp>

#include "psx-runtime/mods/mod_manager.h"
#include "psx-runtime/mods/mod_package.h"

namespace TarvelV4 {

// One manifest document with its tables ordered by key, so that every walk
// over a table (conditions, unknown-key checks) goes in byte-wise key order.
using ModTomlValue = toml::basic_value<toml::discard_comments, std::map, std::vector>;

// A manifest rule that failed; what() is the message without the path prefix.
struct ModManifestError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Reads when_option / when_value and the `when` table of one manifest entry
// into `out`, checking each condition against the options of `feature_id`.
// `label` names the entry kind in messages ("patch", "overlay", "plugin",
// "derived_disc"). Throws ModManifestError, or the TOML library's errors for
// values of the wrong type.
void read_conditions(const ModTomlValue& entry, const std::vector<ModOption>& options,
                     const std::string& feature_id, ModConditions& out, const std::string& label);

}  // namespace TarvelV4

#endif
