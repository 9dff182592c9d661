// The mod plan: what the enabled mods do to one game image, as resolved from
// the catalog and the selections by ModPackageManager::resolve, checked for
// conflicts and fingerprinted. The mod runtime applies it read-only. Plain
// value types; nothing in a plan points into the catalog.
#ifndef PSX_RUNTIME_MODS_MOD_PLAN_H
#define PSX_RUNTIME_MODS_MOD_PLAN_H

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "psx-runtime/mods/mod_package.h"

namespace TarvelV4 {

struct ModResolution {
  // A participating package, named by id and version: the plan stays valid
  // when the catalog is rescanned or changed, and a consumer looks the
  // package up again (it may be gone by then).
  struct PackageRef {
    std::string id;
    std::string version;
  };

  // One guarded byte write: `expected` must be present over the range before
  // anything of the write is applied.
  struct Write {
    struct Field {
      std::uint64_t offset = 0;  // from the write's address
      std::vector<std::uint8_t> bytes;
    };
    ModPatchTarget target = ModPatchTarget::main_exe;
    std::uint64_t address = 0;  // guest address (main_exe) or disc byte offset
    std::vector<std::uint8_t> expected;
    std::vector<std::uint8_t> replace;  // whole-range write; empty for a sparse one
    std::vector<Field> fields;          // sparse write: sorted, disjoint, inside the range
    std::string package_id;
    std::string feature_id;
  };

  struct Overlay {
    ModPatchTarget target = ModPatchTarget::disc_raw;
    std::uint64_t offset = 0;
    std::vector<std::uint8_t> payload;  // verified against sha256 at resolution
    std::string sha256;
    std::string expected_sha256;  // of the stock bytes covered, or empty
    std::string package_id;
    std::string feature_id;
    std::string file;  // the payload file as the manifest names it, for messages
  };

  struct DerivedDisc {
    std::string kind;  // "vcdiff"
    std::filesystem::path patch;
    std::string patch_sha256;
    std::uint64_t output_size = 0;
    std::string output_sha256;
    std::string package_id;
  };

  struct Plugin {
    std::string plugin_id;
    std::string package_id;
    std::string feature_id;
  };

  struct Resource {
    std::string package_id;
    std::string feature_id;
    std::string resource_id;
    std::filesystem::path path;
  };

  // One conflict between two owners; `message` is also in `errors`.
  struct Diagnostic {
    std::string message;
    std::string resource;  // "plugin:<id>" or a byte resource such as "main_exe:0x10-0x11"
    std::string package_id;  // the refused owner
    std::string feature_id;
    std::string other_package_id;  // the owner accepted first
    std::string other_feature_id;
  };

  bool ok = false;          // exactly when `errors` is empty after resolution
  std::string fingerprint;  // SHA-256 of the canonical text when ok
  std::vector<PackageRef> packages;  // application order: dependencies first
  std::vector<Write> writes;
  std::vector<Overlay> overlays;
  std::vector<DerivedDisc> derived_discs;
  std::vector<Plugin> plugins;
  std::vector<Resource> resources;
  std::vector<Diagnostic> diagnostics;
  std::vector<std::string> errors;
};

// "main_exe", "disc_raw" or (any other target) "disc_user", ":0x", the
// address in lower-case hex, "-0x" and the address plus one.
std::string byte_resource(ModPatchTarget target, std::uint64_t address);
// Two lower-case hex digits a byte, no separators.
std::string hex_bytes(const std::vector<std::uint8_t>& bytes);

}  // namespace TarvelV4

#endif
