// In-memory form of one mod package version: the records read from its
// manifest.toml and the enumerations they use. The manifest reader is the only
// producer; the catalog, selections, plan resolution and the launcher's mod
// page only read these values. Every record is a plain value type (copied and
// moved member by member; nothing points into another record).
#ifndef PSX_RUNTIME_MODS_MOD_PACKAGE_H
#define PSX_RUNTIME_MODS_MOD_PACKAGE_H

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace TarvelV4 {

// ---- Enumerations: their numbers are stored and compared elsewhere. --------
enum class ModChannel : std::int32_t { stable = 0, experimental = 1, developer = 2 };
enum class ModPackageOrigin : std::int32_t { bundled = 0, installed = 1 };
// main_exe: guest memory of the boot executable, addressed by guest address;
// disc_raw: raw 2,352-byte sectors; disc_user: 2,048-byte user-data sectors.
enum class ModPatchTarget : std::int32_t { main_exe = 0, disc_raw = 1, disc_user = 2 };
enum class ModValueEncoding : std::int32_t { u8 = 0, u16le = 1, u32le = 2, mips_lui_ori_u32 = 3 };
enum class ModIntegerPredicateOp : std::int32_t { eq = 0, ne = 1, lt = 2, le = 3, gt = 4, ge = 5 };
enum class ModOptionType : std::int32_t { boolean = 0, choice = 1, integer = 2 };
enum class ModConstraintKind : std::int32_t { ordered_integer = 0, requires_feature = 1 };
enum class ModOrderDirection : std::int32_t { nondecreasing = 0, nonincreasing = 1 };

// "experimental" for 1, "developer" for 2, "stable" for any other value.
const char* mod_channel_name(ModChannel channel);
// Exact, case-sensitive names; any other text leaves `out` untouched.
bool mod_channel_from_name(std::string_view name, ModChannel& out);

// Option id (or other key) to the required value text, ordered byte-wise.
using ModConditions = std::map<std::string, std::string>;

struct ModAuthorLink {
  std::string name;
  std::string url;
};

struct ModTarget {
  std::string game_id;      // "*" matches any game
  std::string exe_sha256;   // empty: any executable
  std::string disc_sha256;  // empty: any disc
};

struct ModRequirement {
  std::string id;
  std::string version = "*";  // a version range
};

struct ModFeature {
  std::string id;
  std::string name;
  std::string author;
  std::string description;
  std::string group = "General";
  ModChannel channel = ModChannel::stable;
  bool default_enabled = false;
  bool hidden = false;
  bool legacy = false;  // only the feature synthesised for a package without [[feature]]
};

struct ModChoice {
  std::string value;
  std::string label;
};

struct ModOption {
  std::string feature;
  std::string id;
  std::string label;
  std::string description;
  std::string group = "General";
  ModOptionType type = ModOptionType::boolean;
  std::string default_value;
  std::int64_t min = 0;
  std::int64_t max = 0;
  std::int64_t step = 0;
  std::vector<ModChoice> choices;  // values need not be unique
  std::string disabled_by;
};

struct ModConstraint {
  std::string feature;
  ModConstraintKind kind = ModConstraintKind::ordered_integer;
  ModOrderDirection direction = ModOrderDirection::nondecreasing;
  std::vector<std::string> options;
  std::string requires_feature;
  std::string requires_option;
  std::string requires_value;
};

struct ModPatchField {
  std::uint64_t offset = 0;  // inside the patch's expected range
  std::vector<std::uint8_t> replace;  // literal field; empty for an option field
  std::string option;                 // option field; empty for a literal field
  ModValueEncoding encoding = ModValueEncoding::u8;
  std::int64_t addend = 0;
};

// Exactly one content form is used: `replace` (literal), `replace_from_option`
// (option form) or `fields` (sparse form).
struct ModPatch {
  std::string feature;
  ModPatchTarget target = ModPatchTarget::main_exe;
  std::uint64_t offset = 0;  // guest address (main_exe) or byte offset into the disc stream
  std::vector<std::uint8_t> expected;
  std::vector<std::uint8_t> replace;
  std::string replace_from_option;
  ModValueEncoding replace_from_encoding = ModValueEncoding::u8;
  std::uint64_t replace_from_offset = 0;
  std::int64_t replace_from_addend = 0;
  bool omit_when_default = false;
  std::string when_option;  // first (smallest-key) entry of `conditions`
  std::string when_value;
  ModConditions conditions;
  bool has_when_integer = false;
  std::string when_integer_option;
  ModIntegerPredicateOp when_integer_op = ModIntegerPredicateOp::eq;
  std::int64_t when_integer_value = 0;
  std::vector<ModPatchField> fields;
  std::int64_t order = 0;  // the reader sets the entry's index unless given
};

struct ModOverlay {
  std::string feature;
  ModPatchTarget target = ModPatchTarget::disc_raw;  // disc_raw or disc_user only
  std::uint64_t offset = 0;
  std::filesystem::path file;  // package root joined with the manifest's name
  std::string sha256;
  std::string expected_sha256;
  std::uint64_t size = 0;
  ModConditions conditions;
  bool has_when_feature = false;
  std::string when_package;
  std::string when_feature;
  bool when_enabled = true;
  std::int64_t order = 0;
};

struct ModPlugin {
  std::string feature;
  std::string id;
  ModConditions conditions;
  std::int64_t order = 0;
};

struct ModResource {
  std::string feature;
  std::string id;
  std::string label;
  std::string description;
  std::string file_patterns;
  std::string file_description;
  std::string format = "file";  // "file", "directory" or "folder", kept as written
  bool required = false;
};

struct ModDerivedDisc {
  std::string kind = "vcdiff";
  std::filesystem::path patch;  // package root joined with the delta's name
  std::string patch_sha256;
  std::int64_t output_size = 0;
  std::string output_sha256;
  std::string when_option;
  std::string when_value;
  ModConditions conditions;
};

struct ModPackage {
  std::int32_t format_version = 0;
  std::string id;
  std::string version;
  std::string name;
  std::string author;
  std::vector<ModAuthorLink> author_links;
  std::string description;
  std::string license;
  std::string source_name;
  std::string source_url;
  std::string resolver = "declarative";
  std::string save_compatibility = "shared";
  ModChannel channel = ModChannel::stable;
  ModPackageOrigin origin = ModPackageOrigin::installed;  // set by the catalog scan
  std::filesystem::path root;  // the folder that holds manifest.toml
  std::vector<ModTarget> targets;
  std::vector<ModRequirement> dependencies;
  std::vector<std::string> conflicts;
  std::vector<ModFeature> features;
  std::vector<ModOption> options;
  std::vector<ModConstraint> constraints;
  std::vector<ModPatch> patches;
  std::vector<ModOverlay> overlays;
  std::vector<ModPlugin> plugins;
  std::vector<ModResource> resources;
  std::vector<ModDerivedDisc> derived_discs;
};

// The id of the one feature a package without [[feature]] tables gets.
inline constexpr const char* kModLegacyFeatureId = "legacy";

// The feature synthesised for a legacy package: id "legacy", name, author and
// description copied from the package, the package channel, `legacy` true.
ModFeature make_legacy_feature(const ModPackage& package);

}  // namespace TarvelV4

#endif
