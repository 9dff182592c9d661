// Reader of manifest.toml, format versions 1 to 6. The steps run in one fixed
// order and stop at the first problem, so the message a manifest gets is
// stable: package keys, targets, dependencies, conflicts, features, options,
// resources, constraints, patches, overlays, plugins, derived discs. Every
// failure is raised as an exception inside the reader and turned into the
// result and the path-prefixed message at the one catch in read_manifest.
//
// [SECTION] Key helpers (req / opt / lax forms)
// [SECTION] Package keys, targets, dependencies, conflicts
// [SECTION] Features, options, resources, constraints
// [SECTION] Patches
// [SECTION] Overlays, plugins, derived discs
// [SECTION] read_manifest
#include "psx-runtime/mods/mod_manifest.h"
#include "psx-runtime/config/toml_guard.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <utility>

#include "psx-runtime/mods/mod_values.h"

namespace TarvelV4 {

namespace {

using Table = ModTomlValue::table_type;
using Array = ModTomlValue::array_type;

// check_placement picks one of the two sector sizes by target, so the same offset lies in
// different places under each. Offset 4096 is byte 1744 of sector 1 when counted in raw sectors,
// but byte 0 of sector 2 when counted in user sectors.
constexpr std::uint64_t kRawSectorBytes = 2352;
constexpr std::uint64_t kUserSectorBytes = 2048;
// One past the highest 32-bit value, built in 64 bits because a 32-bit one cannot be shifted by
// 32. It limits both the guest addresses of main_exe patches and the sector index of disc patches.
constexpr std::uint64_t kGuestAddressSpace = std::uint64_t{1} << 32;

// Because this does not return, callers can use a pointer or a parsed value right after a line
// such as `if (!option) fail(...)` without an else branch.
[[noreturn]] void fail(const std::string& message) { throw ModManifestError(message); }

// ---- [SECTION] Key helpers ---------------------------------------------------
// req: present and of the type, else a TOML error (missing key / wrong type).
// opt: absent gives the default, another type is a TOML error.
// lax: absent or of another type gives the default.

const ModTomlValue* find_key(const ModTomlValue& entry, const std::string& key) {
  // as_table throws when the entry is not a table, so even an optional lookup refuses an array
  // element of the wrong type. The returned pointer refers into the parsed document and is good
  // for as long as that document lives.
  const Table& table = entry.as_table();
  const auto it = table.find(key);
  return it == table.end() ? nullptr : &it->second;
}

bool has_key(const ModTomlValue& entry, const std::string& key) {
  return find_key(entry, key) != nullptr;
}

std::string req_string(const ModTomlValue& entry, const std::string& key) {
  return toml::find<std::string>(entry, key);
}

std::int64_t req_int(const ModTomlValue& entry, const std::string& key) {
  return toml::find<std::int64_t>(entry, key);
}

bool req_bool(const ModTomlValue& entry, const std::string& key) {
  return toml::find<bool>(entry, key);
}

// A key that is present wins over the fallback even when its string is empty.
std::string opt_string(const ModTomlValue& entry, const std::string& key, const std::string& fallback) {
  return has_key(entry, key) ? toml::find<std::string>(entry, key) : fallback;
}

std::string lax_string(const ModTomlValue& entry, const std::string& key, const std::string& fallback) {
  const ModTomlValue* value = find_key(entry, key);
  return value && value->is_string() ? value->as_string().str : fallback;
}

// A wrong type is not reported: `order = "3"` is a string, so the caller gets its fallback as if
// the key were missing.
std::int64_t lax_int(const ModTomlValue& entry, const std::string& key, std::int64_t fallback) {
  const ModTomlValue* value = find_key(entry, key);
  return value && value->is_integer() ? value->as_integer() : fallback;
}

bool lax_bool(const ModTomlValue& entry, const std::string& key, bool fallback) {
  const ModTomlValue* value = find_key(entry, key);
  return value && value->is_boolean() ? value->as_boolean() : fallback;
}

// An array (of tables) under `key`; a value of another type is a TOML error.
// Each element is checked as a table where it is read.
const Array& req_array(const ModTomlValue& entry, const std::string& key) {
  // A missing key throws as well, so optional sections are tested with has_key before they come
  // here. The result is a reference into the document, not a copy.
  return toml::find(entry, key).as_array();
}

// The first key of a table outside `allowed`, in key order, or null.
const std::string* unknown_key(const ModTomlValue& table,
                               std::initializer_list<std::string_view> allowed) {
  // A value that is not a table throws here, which spares the callers a type check of their own.
  // The loop must bind by reference, since the address of the key is returned and a copied key
  // would be gone after the loop.
  for (const auto& [key, value] : table.as_table()) {
    bool known = false;
    for (std::string_view name : allowed) known = known || key == name;
    if (!known) return &key;
  }
  return nullptr;
}

// Condition maps: when_option / when_value take the first (smallest) key.
void first_condition(const ModConditions& conditions, std::string& option, std::string& value) {
  // With no conditions both outputs keep the values they had, so the caller's initial values stand
  // for "unconditional".
  if (conditions.empty()) return;
  option = conditions.begin()->first;
  value = conditions.begin()->second;
}

// Walks one parsed manifest and appends what it finds to the package. Later steps check their
// references against the features and options already stored there, so the package must start
// empty and a reader is good for one run. When a step throws, the package is left partly filled.
class ManifestReader {
 public:
  ManifestReader(const std::filesystem::path& path, const ModTomlValue& doc, ModPackage& out)
      : path_(path), doc_(doc), out_(out) {}

  // The order carries dependencies. read_package_keys sets the format version that later steps
  // test, read_features sets the legacy flag and the feature list, and options must be complete
  // before constraints, patches, overlays and plugins look them up. check_overlay_targets needs
  // both targets and overlays.
  void run() {
    read_package_keys();
    read_targets();
    read_dependencies();
    read_conflicts();
    read_features();
    read_options();
    check_disabled_by();
    read_resources();
    read_constraints();
    read_patches();
    read_overlays();
    check_overlay_targets();
    read_plugins();
    read_derived_discs();
  }

 private:
  // These are references to objects owned by read_manifest and its caller. The reader is a
  // temporary there, so they outlive it.
  const std::filesystem::path& path_;
  const ModTomlValue& doc_;
  ModPackage& out_;
  // Kept at the full width of a TOML integer until read_package_keys has checked the range. The
  // version tests of the later sections compare against this field.
  std::int64_t format_ = 0;
  // True when the manifest has no `feature` key at all. Entries then belong to one built-in
  // feature, overlays and plugins are refused, and derived discs become allowed.
  bool legacy_ = false;

  // The owning feature of an option, resource or patch entry.
  std::string entry_feature(const ModTomlValue& entry) const {
    // In a legacy manifest a `feature` key on the entry is ignored. Otherwise it is required, and
    // the caller still has to check that the named feature exists. Constraints do not use this
    // helper and require the key in both cases.
    return legacy_ ? std::string(kModLegacyFeatureId) : req_string(entry, "feature");
  }

  // An option of `feature` with the given id whose type is integer, or null.
  const ModOption* same_feature_integer(const std::string& feature, const std::string& id) const {
    // Null covers both an unknown id and an option of another type, which is why the callers use
    // one message for the two cases.
    const ModOption* option = find_option(out_, feature, id);
    return option && option->type == ModOptionType::integer ? option : nullptr;
  }

  // ---- [SECTION] Package keys, targets, dependencies, conflicts ------------

  void read_package_keys() {
    // Presence and types of the keys are tested first and most value rules come after them, so a
    // manifest with an unsupported format_version and no id is told about the missing id. Moving a
    // check changes which message such a manifest gets.
    format_ = req_int(doc_, "format_version");
    out_.id = req_string(doc_, "id");
    out_.version = req_string(doc_, "version");
    out_.name = req_string(doc_, "name");
    out_.author = opt_string(doc_, "author", "");

    if (has_key(doc_, "author_link")) {
      for (const ModTomlValue& entry : req_array(doc_, "author_link")) {
        ModAuthorLink link;
        link.name = req_string(entry, "name");
        link.url = req_string(entry, "url");
        bool duplicate = false;
        // Links are told apart by exact name alone. Two links with different names may share one
        // URL.
        for (const ModAuthorLink& earlier : out_.author_links) duplicate = duplicate || earlier.name == link.name;
        if (link.name.empty() || duplicate) fail("empty or duplicate author link name");
        if (!valid_web_url(link.url)) fail("author link URL must use http or https");
        out_.author_links.push_back(std::move(link));
      }
    }

    out_.description = opt_string(doc_, "description", "");
    out_.license = opt_string(doc_, "license", "");
    out_.source_name = opt_string(doc_, "source_name", "");
    out_.source_url = opt_string(doc_, "source_url", "");
    // The default name is filled in just when a URL is given. A source_name without a URL is kept
    // as written and is not an error.
    if (!out_.source_url.empty()) {
      if (!valid_web_url(out_.source_url)) fail("source URL must use http or https");
      if (out_.source_name.empty()) out_.source_name = "Project page";
    }

    out_.resolver = opt_string(doc_, "resolver", "declarative");
    out_.save_compatibility = opt_string(doc_, "save_compatibility", "shared");
    // Without the key the package keeps the channel it was constructed with. This must be settled
    // before read_features, where each feature starts from the package's channel.
    if (has_key(doc_, "channel") && !mod_channel_from_name(req_string(doc_, "channel"), out_.channel)) {
      fail("channel must be stable, experimental or developer");
    }

    // Overlay files and derived disc patches are resolved against this folder. For a bare file
    // name the parent path is empty, and joining a relative path to it gives that relative path
    // back.
    out_.root = path_.parent_path();

    // The range test stands before the cast, so the narrowing to 32 bits cannot change the number.
    if (format_ < 1 || format_ > 6) fail("unsupported format_version");
    out_.format_version = static_cast<std::int32_t>(format_);
    if (!valid_identifier(out_.id)) fail("invalid package id");
    if (!parse_semver(out_.version).valid) fail("invalid semantic version");
    if (out_.name.empty()) fail("package name is empty");
    if (out_.resolver != "declarative" && !out_.resolver.starts_with("builtin:")) {
      fail("resolver must be declarative or builtin:<id>");
    }
    if (out_.save_compatibility != "shared" && out_.save_compatibility != "isolated") {
      fail("save_compatibility must be shared or isolated");
    }
  }

  void read_targets() {
    // A missing `target` key and an empty array both reach the check below the loop and get the
    // same message.
    if (has_key(doc_, "target")) {
      for (const ModTomlValue& entry : req_array(doc_, "target")) {
        ModTarget target;
        target.game_id = req_string(entry, "game_id");
        // The hashes are stored here without a look at their form. check_overlay_targets examines
        // the disc hash later, and just for packages that have overlays.
        target.exe_sha256 = opt_string(entry, "exe_sha256", "");
        target.disc_sha256 = opt_string(entry, "disc_sha256", "");
        if (target.game_id.empty()) fail("target game_id is empty");
        out_.targets.push_back(std::move(target));
      }
    }
    if (out_.targets.empty()) fail("package has no [[target]] entries");
  }

  void read_dependencies() {
    if (!has_key(doc_, "dependency")) return;
    for (const ModTomlValue& entry : req_array(doc_, "dependency")) {
      ModRequirement requirement;
      requirement.id = req_string(entry, "id");
      // The version requirement is stored as text and not parsed here; a dependency without one
      // gets "*".
      requirement.version = opt_string(entry, "version", "*");
      if (!valid_identifier(requirement.id)) fail("invalid dependency id");
      out_.dependencies.push_back(std::move(requirement));
    }
  }

  void read_conflicts() {
    if (!has_key(doc_, "conflicts")) return;
    // The lookup builds a vector of its own, which lives until the loop ends. Moving strings out
    // of it therefore leaves the document untouched.
    for (std::string& id : toml::find<std::vector<std::string>>(doc_, "conflicts")) {
      if (!valid_identifier(id)) fail("invalid conflict id");
      out_.conflicts.push_back(std::move(id));
    }
  }

  // ---- [SECTION] Features, options, resources, constraints ------------------

  void read_features() {
    // The absence of the key decides, not the number of entries. `feature = []` counts as a
    // feature-style manifest and fails below for having no entries.
    legacy_ = !has_key(doc_, "feature");
    if (legacy_) {
      // The built-in feature is made from the package as read so far, so the package keys must
      // already be in place.
      out_.features.push_back(make_legacy_feature(out_));
      return;
    }
    const Array& entries = req_array(doc_, "feature");
    if (entries.empty()) fail("package has no [[feature]] entries");
    for (const ModTomlValue& entry : entries) {
      ModFeature feature;
      feature.id = req_string(entry, "id");
      feature.name = req_string(entry, "name");
      feature.author = opt_string(entry, "author", "");
      feature.description = opt_string(entry, "description", "");
      feature.group = opt_string(entry, "group", "General");
      feature.default_enabled = lax_bool(entry, "default_enabled", false);
      feature.hidden = lax_bool(entry, "hidden", false);
      // The feature takes the package's channel first, and its own `channel` key may then replace
      // it. That key needs format version 6 even when it repeats the package's value.
      feature.channel = out_.channel;
      if (has_key(entry, "channel")) {
        if (format_ < 6) fail("per-feature channel requires format_version 6");
        if (!mod_channel_from_name(req_string(entry, "channel"), feature.channel)) fail("channel must be stable, experimental or developer");
      }
      // The list holds just the entries before this one, so of two features with the same id the
      // second is refused.
      if (!valid_identifier(feature.id) || find_feature(out_, feature.id)) {
        fail("invalid or duplicate feature id");
      }
      if (feature.name.empty()) fail("feature name is empty");
      out_.features.push_back(std::move(feature));
    }
  }

  void read_options() {
    if (!has_key(doc_, "option")) return;
    for (const ModTomlValue& entry : req_array(doc_, "option")) {
      ModOption option;
      // The feature id is stored before it is checked. The existence test has to come before the
      // duplicate test below, which searches within that feature.
      option.feature = entry_feature(entry);
      option.id = req_string(entry, "id");
      option.label = req_string(entry, "label");
      option.description = opt_string(entry, "description", "");
      option.group = opt_string(entry, "group", "General");
      option.disabled_by = opt_string(entry, "disabled_by", "");
      const std::string type = req_string(entry, "type");
      if (!find_feature(out_, option.feature)) fail("option references unknown feature");
      // Option ids need to be unique within one feature; two features may each have an option
      // called `speed`.
      if (!valid_identifier(option.id) || find_option(out_, option.feature, option.id)) {
        fail("invalid or duplicate option id");
      }
      if (type == "boolean") {
        option.type = ModOptionType::boolean;
        // A TOML boolean is not a string and so counts as absent.
        option.default_value = lax_string(entry, "default", "false");
        if (option.default_value != "true" && option.default_value != "false") {
          fail("boolean default must be true or false");
        }
      } else if (type == "choice") {
        option.type = ModOptionType::choice;
        // The choices have to be collected before the default is tested, because the validity
        // check is given the option itself and needs its list filled.
        option.default_value = req_string(entry, "default");
        for (const ModTomlValue& choice_entry : req_array(entry, "choice")) {
          ModChoice choice;
          choice.value = req_string(choice_entry, "value");
          choice.label = req_string(choice_entry, "label");
          option.choices.push_back(std::move(choice));
        }
        if (!valid_option_value(option, option.default_value)) fail("choice default is not declared");
      } else if (type == "integer") {
        option.type = ModOptionType::integer;
        // Both bounds are required while step falls back to 1. All three must be set before
        // valid_option_value sees the option.
        option.min = req_int(entry, "min");
        option.max = req_int(entry, "max");
        option.step = lax_int(entry, "step", 1);
        const std::int64_t value = req_int(entry, "default");
        // Default values are held as text for the three option types, so the integer is written
        // back in decimal: `default = 0x10` is stored as "16".
        option.default_value = std::to_string(value);
        // One call covers the bounds and the default together, hence the shared message.
        // read_when_integer later takes a remainder by step, so a zero step must not get beyond
        // this point.
        if (!valid_option_value(option, option.default_value)) fail("invalid integer bounds/default");
      } else {
        fail("unknown option type");
      }
      out_.options.push_back(std::move(option));
    }
  }

  // A separate pass after the options are read, so that an option may name another one declared
  // further down.
  void check_disabled_by() {
    for (const ModOption& option : out_.options) {
      if (option.disabled_by.empty()) continue;
      // Without this test a boolean option naming itself would be found and would satisfy the type
      // check below.
      if (option.disabled_by == option.id) fail("option disabled_by references itself");
      const ModOption* by = find_option(out_, option.feature, option.disabled_by);
      if (!by || by->type != ModOptionType::boolean) {
        fail("option disabled_by must name a boolean option in the same feature");
      }
    }
  }

  void read_resources() {
    if (!has_key(doc_, "resource")) return;
    // The presence of the key is enough to require the version, even when its array is empty. The
    // other version-bound sections work the same way.
    if (format_ < 5) fail("resources require format_version 5");
    for (const ModTomlValue& entry : req_array(doc_, "resource")) {
      ModResource resource;
      resource.feature = entry_feature(entry);
      resource.id = req_string(entry, "id");
      resource.label = req_string(entry, "label");
      // The descriptive keys of a resource use the lax forms. A description of the wrong type is
      // dropped here, whereas on an option it stops the reading.
      resource.description = lax_string(entry, "description", "");
      resource.file_patterns = lax_string(entry, "file_patterns", "");
      resource.file_description = lax_string(entry, "file_description", "");
      resource.format = lax_string(entry, "format", "file");
      resource.required = lax_bool(entry, "required", false);
      if (!find_feature(out_, resource.feature)) fail("resource references unknown feature");
      bool duplicate = false;
      // The pair of feature and id must be unique, so two features can each have a resource with
      // the same id.
      for (const ModResource& earlier : out_.resources) {
        duplicate = duplicate || (earlier.feature == resource.feature && earlier.id == resource.id);
      }
      if (!valid_identifier(resource.id) || duplicate) fail("invalid or duplicate resource id");
      if (resource.label.empty()) fail("resource label is empty");
      // `folder` is accepted besides the two names in the message. The text is stored as written,
      // so code that reads the format must treat `folder` and `directory` as separate spellings.
      if (resource.format != "file" && resource.format != "directory" && resource.format != "folder") {
        fail("resource format must be file or directory");
      }
      out_.resources.push_back(std::move(resource));
    }
  }

  void read_constraints() {
    if (!has_key(doc_, "constraint")) return;
    if (format_ < 3) fail("constraints require format_version 3");
    for (const ModTomlValue& entry : req_array(doc_, "constraint")) {
      ModConstraint constraint;
      constraint.feature = req_string(entry, "feature");
      const std::string kind = req_string(entry, "kind");
      // Checked before the branch by kind, so both helpers can rely on the constraint's own
      // feature being known.
      if (!find_feature(out_, constraint.feature)) fail("constraint references unknown feature");
      if (kind == "ordered_integer") {
        read_ordered_integer(entry, constraint);
      } else if (kind == "requires_feature") {
        read_requires_feature(entry, constraint);
      } else {
        fail("unknown constraint kind");
      }
      out_.constraints.push_back(std::move(constraint));
    }
  }

  // Checks run from the shape of the entry to its meaning: direction, number of options, existence
  // and type, duplicates, and last the defaults. The final step looks up options without a null
  // test and depends on the earlier ones.
  void read_ordered_integer(const ModTomlValue& entry, ModConstraint& constraint) {
    constraint.kind = ModConstraintKind::ordered_integer;
    const std::string direction = req_string(entry, "direction");
    if (direction == "nondecreasing") {
      constraint.direction = ModOrderDirection::nondecreasing;
    } else if (direction == "nonincreasing") {
      constraint.direction = ModOrderDirection::nonincreasing;
    } else {
      fail("ordered_integer direction must be nondecreasing or nonincreasing");
    }
    constraint.options = toml::find<std::vector<std::string>>(entry, "options");
    if (constraint.options.size() < 2) fail("ordered_integer requires at least two options");
    for (const std::string& id : constraint.options) {
      if (!same_feature_integer(constraint.feature, id)) {
        fail("ordered_integer must reference same-feature integer options");
      }
    }
    // Each id is compared with those before it. Unknown ids have already failed above, so a
    // repeated unknown id is reported as a bad reference and not as a duplicate.
    for (std::size_t i = 0; i < constraint.options.size(); i++) {
      for (std::size_t j = 0; j < i; j++) {
        if (constraint.options[i] == constraint.options[j]) fail("ordered_integer contains a duplicate option");
      }
    }
    std::string message;
    // The result of find_option is dereferenced directly. That holds because the loop above has
    // shown that each listed id names an option of this feature.
    const auto default_of = [&](const std::string& id) {
      return find_option(out_, constraint.feature, id)->default_value;
    };
    // The defaults are fed in as the selected values, so a package whose own defaults break its
    // constraint is refused at load time. The helper's message is appended to say why.
    if (!constraint_satisfied(out_, constraint, default_of, &message)) {
      fail("constraint defaults are invalid: " + message);
    }
  }

  void read_requires_feature(const ModTomlValue& entry, ModConstraint& constraint) {
    constraint.kind = ModConstraintKind::requires_feature;
    // This kind needs a later format than the constraint section itself, which opens at version 3.
    if (format_ < 4) fail("requires_feature constraints require format_version 4");
    constraint.requires_feature = req_string(entry, "requires_feature");
    constraint.requires_option = lax_string(entry, "requires_option", "");
    constraint.requires_value = lax_string(entry, "requires_value", "");
    if (!find_feature(out_, constraint.requires_feature)) fail("requires_feature references unknown feature");
    // The comparison is true when exactly one of the two is given. An integer such as
    // `requires_value = 5` counts as absent under the lax form, so next to a requires_option it
    // fails here; it has to be written as "5".
    if (constraint.requires_option.empty() != constraint.requires_value.empty()) {
      fail("requires_feature option constraint requires both requires_option and requires_value");
    }
    // With neither key given, the constraint asks for the feature alone.
    if (constraint.requires_option.empty()) return;
    // The option is searched in the required feature, not in the feature that owns the constraint.
    const ModOption* option = find_option(out_, constraint.requires_feature, constraint.requires_option);
    if (!option) fail("requires_feature references unknown option");
    if (!valid_option_value(*option, constraint.requires_value)) {
      fail("requires_feature references invalid option value");
    }
  }

  // ---- [SECTION] Patches ----------------------------------------------------

  void read_patches() {
    if (!has_key(doc_, "patch")) return;
    const Array& entries = req_array(doc_, "patch");
    for (std::size_t index = 0; index < entries.size(); index++) {
      // The position in the array is passed along as the default for the patch's order.
      out_.patches.push_back(read_patch(entries[index], static_cast<std::int64_t>(index)));
    }
  }

  // Target, offset and expected bytes are read first because the replacement forms are checked
  // against them. Placement follows, then the conditions, which need the finished option list.
  ModPatch read_patch(const ModTomlValue& entry, std::int64_t index) {
    ModPatch patch;
    patch.feature = entry_feature(entry);
    if (!find_feature(out_, patch.feature)) fail("patch references unknown feature");

    const std::string target = req_string(entry, "target");
    // The executable uses the key `address` and the disc targets use `offset`, but both end up in
    // patch.offset. What that number means therefore depends on patch.target: a guest address or a
    // byte position on the disc.
    if (target == "main_exe") {
      patch.target = ModPatchTarget::main_exe;
      const std::int64_t address = req_int(entry, "address");
      // Tested while the number is still signed; after the cast -1 would be the largest 64-bit
      // value.
      if (address < 0) fail("patch address is negative");
      patch.offset = static_cast<std::uint64_t>(address);
    } else if (target == "disc_raw" || target == "disc" || target == "disc_user") {
      // `disc` is a second spelling of `disc_raw`, so its offset is counted in raw sectors.
      patch.target = target == "disc_user" ? ModPatchTarget::disc_user : ModPatchTarget::disc_raw;
      const std::int64_t offset = req_int(entry, "offset");
      if (offset < 0) fail("patch offset is negative");
      patch.offset = static_cast<std::uint64_t>(offset);
    } else {
      fail("patch target must be main_exe, disc_raw, or disc_user");
    }

    // These bytes set the length of the patch. A literal replacement must match it, the other two
    // forms must stay inside it, and check_placement measures it.
    if (!parse_hex_bytes(req_string(entry, "expected"), patch.expected) || patch.expected.empty()) {
      fail("patch expected must be non-empty hex");
    }

    const bool literal = has_key(entry, "replace");
    const bool option_form = has_key(entry, "replace_from");
    const bool sparse = has_key(entry, "fields");
    // Each flag counts as 0 or 1, so none of the keys and two or more of them fail alike. Only
    // presence is counted; a key of the wrong type is caught when its form is read.
    if (int{literal} + int{option_form} + int{sparse} != 1) {
      fail("patch requires exactly one of replace, replace_from, or fields");
    }
    if (literal) {
      if (!parse_hex_bytes(req_string(entry, "replace"), patch.replace) || patch.replace.empty() ||
          patch.replace.size() != patch.expected.size()) {
        fail("patch expected/replace must be equal-length non-empty hex");
      }
    } else if (option_form) {
      read_replace_from(toml::find(entry, "replace_from"), patch);
    } else {
      read_sparse_fields(entry, patch);
    }

    // One check serves the three forms, since none of them can write outside the expected bytes.
    check_placement(patch);

    // Patches without a number take their array position, on the same scale as the explicit ones.
    // A third patch with `order = 0` therefore shares its number with an unmarked first patch.
    patch.order = lax_int(entry, "order", index);
    read_conditions(entry, out_.options, patch.feature, patch.conditions, "patch");
    // The full condition map stays in the patch; these two fields repeat one entry of it.
    first_condition(patch.conditions, patch.when_option, patch.when_value);

    if (has_key(entry, "when_integer")) read_when_integer(toml::find(entry, "when_integer"), patch);
    return patch;
  }

  void read_replace_from(const ModTomlValue& from, ModPatch& patch) {
    if (format_ < 2) fail("replace_from requires format_version 2");
    // Optional keys fall back silently, so a misspelt `addend` would otherwise be taken as absent
    // and a different value written. Refusing unknown keys turns that into an error.
    if (const std::string* key = unknown_key(from, {"option", "encoding", "offset", "addend", "omit_when_default"})) {
      fail("replace_from has unknown field: " + *key);
    }
    patch.replace_from_option = req_string(from, "option");
    const std::string encoding = req_string(from, "encoding");
    const std::int64_t offset = lax_int(from, "offset", 0);
    if (offset < 0) fail("replace_from offset must not be negative");
    patch.replace_from_offset = static_cast<std::uint64_t>(offset);
    patch.replace_from_addend = lax_int(from, "addend", 0);
    patch.omit_when_default = lax_bool(from, "omit_when_default", false);
    if (!parse_value_encoding(encoding, patch.replace_from_encoding)) fail("replace_from encoding is unsupported");
    // The encoding is known just after the parse above has succeeded, so the version test for the
    // MIPS form has to wait until here.
    const bool mips = patch.replace_from_encoding == ModValueEncoding::mips_lui_ori_u32;
    if ((mips || patch.omit_when_default) && format_ < 3) {
      fail("typed MIPS encodings and omit_when_default require format_version 3");
    }
    const ModOption* option = same_feature_integer(patch.feature, patch.replace_from_option);
    if (!option) fail("replace_from must reference a same-feature integer option");
    const std::uint64_t width = value_encoding_width(patch.replace_from_encoding);
    const std::uint64_t size = patch.expected.size();
    // Written as a subtraction so that no sum can wrap. With 8 expected bytes and a width of 4,
    // offset 4 leaves 4 and passes, while offset 5 leaves 3 and fails. The first half stops an
    // offset of 9, where 8 - 9 would wrap to a huge number.
    if (patch.replace_from_offset > size || size - patch.replace_from_offset < width) {
      fail("replace_from value exceeds expected byte range");
    }
    // The option's whole range is tested together with the addend, not just its default, so a
    // value selected later is covered too.
    if (!encoded_range_fits(*option, patch.replace_from_addend, patch.replace_from_encoding)) {
      fail("replace_from option range/addend does not fit encoding");
    }
    if (mips) {
      // LUI sets the upper 16 bits of a register and ORI fills in the lower 16, so 0x80123456 is
      // split into 0x8012 and 0x3456. The two 4-byte instructions make up the 8 bytes asked for,
      // and MIPS instructions lie on 4-byte boundaries, hence the test on the address.
      if (patch.target != ModPatchTarget::main_exe || size != 8 || patch.replace_from_offset != 0 ||
          patch.replace_from_addend != 0 || patch.offset % 4 != 0) {
        fail("typed MIPS LUI/ORI encoding requires one aligned complete main_exe instruction pair at "
             "offset zero without an addend");
      }
      // The size has been fixed at 8 above, so a complete instruction pair is there to be
      // examined.
      if (!valid_lui_ori_guard(patch.expected.data())) {
        fail("typed MIPS encoding guard is not a linked LUI/ORI register pair");
      }
    }
  }

  // Half-open range counted from the start of the patch's expected bytes; end is the first byte
  // not covered.
  struct ByteRange {
    std::uint64_t begin;
    std::uint64_t end;
  };

  // Each field replaces part of the expected bytes, either with literal hex or with an encoded
  // option value. The patch's feature, target, offset and expected bytes must be set beforehand.
  // The ranges written so far are collected across the fields to find overlaps.
  void read_sparse_fields(const ModTomlValue& entry, ModPatch& patch) {
    if (format_ < 4) fail("sparse patch fields require format_version 4");
    const Array& entries = req_array(entry, "fields");
    if (entries.empty()) fail("sparse patch fields must not be empty");
    const std::uint64_t size = patch.expected.size();
    std::vector<ByteRange> written;
    for (const ModTomlValue& field_entry : entries) {
      field_entry.as_table();  // an element that is not a table is a TOML error
      if (const std::string* key = unknown_key(field_entry, {"offset", "addend", "replace", "option", "encoding"})) {
        fail("sparse patch field has unknown field: " + *key);
      }
      ModPatchField field;
      const std::int64_t offset = lax_int(field_entry, "offset", 0);
      if (offset < 0) fail("sparse patch field offset must not be negative");
      field.offset = static_cast<std::uint64_t>(offset);
      const bool literal = has_key(field_entry, "replace");
      // Any one of the three keys marks the field as dynamic, so a literal with a stray `addend`
      // is refused. Equal flags mean either both forms or neither; a dynamic field that lacks
      // option or encoding is caught in its own branch.
      const bool dynamic = has_key(field_entry, "option") || has_key(field_entry, "encoding") ||
                           has_key(field_entry, "addend");
      if (literal == dynamic) fail("sparse patch field requires exactly one of literal replace or option encoding");

      std::uint64_t width = 0;
      if (literal) {
        if (!parse_hex_bytes(req_string(field_entry, "replace"), field.replace) || field.replace.empty()) {
          fail("sparse patch literal field must be non-empty hex");
        }
        width = field.replace.size();
      } else {
        if (!has_key(field_entry, "option") || !has_key(field_entry, "encoding")) {
          fail("sparse dynamic field requires option and encoding");
        }
        field.option = req_string(field_entry, "option");
        if (!parse_value_encoding(req_string(field_entry, "encoding"), field.encoding)) {
          fail("sparse dynamic field encoding is unsupported");
        }
        field.addend = lax_int(field_entry, "addend", 0);
        const ModOption* option = same_feature_integer(patch.feature, field.option);
        if (!option) fail("sparse dynamic field must reference a same-feature integer option");
        if (!encoded_range_fits(*option, field.addend, field.encoding)) {
          fail("sparse dynamic field option range/addend does not fit encoding");
        }
        width = value_encoding_width(field.encoding);
        if (field.encoding == ModValueEncoding::mips_lui_ori_u32) {
          // The room for 8 bytes is worked out here because the guard is read before the general
          // bounds check further down. In the condition that follows, `!fits` stands ahead of the
          // guard call, and the short circuit keeps that call from running on a truncated range.
          const bool fits = field.offset <= size && size - field.offset >= 8;
          if (field.addend != 0 || patch.target != ModPatchTarget::main_exe ||
              (patch.offset + field.offset) % 4 != 0 || !fits ||
              !valid_lui_ori_guard(patch.expected.data() + field.offset)) {
            fail("sparse typed MIPS field requires an aligned linked main_exe LUI/ORI guard without an addend");
          }
        }
      }
      // Applies to literal and dynamic fields, in the same subtraction form as in
      // read_replace_from, so that a large offset cannot wrap past the test.
      if (field.offset > size || size - field.offset < width) fail("sparse patch field exceeds expected guard");

      // A MIPS field writes only the two immediates of its LUI/ORI pair.
      std::vector<ByteRange> ranges;
      if (!literal && field.encoding == ModValueEncoding::mips_lui_ori_u32) {
        // On the little-endian PlayStation the immediate is the first two bytes of each
        // instruction. A field at offset 8 claims bytes 8 to 9 and 12 to 13, leaving 10 to 11 and
        // 14 to 15 open to another field.
        ranges = {{field.offset, field.offset + 2}, {field.offset + 4, field.offset + 6}};
      } else {
        ranges = {{field.offset, field.offset + width}};
      }
      for (const ByteRange& range : ranges) {
        for (const ByteRange& earlier : written) {
          // Strict comparisons on half-open ranges let neighbours touch: 0..2 and 2..4 pass, 1..3
          // and 2..4 overlap.
          if (range.begin < earlier.end && earlier.begin < range.end) fail("sparse patch fields overlap");
        }
      }
      // Added after the comparison, so a field is not compared with itself. The two ranges of a
      // MIPS field are apart by construction.
      written.insert(written.end(), ranges.begin(), ranges.end());
      patch.fields.push_back(std::move(field));
    }
  }

  // Uses the target, the offset and the number of expected bytes, so those must be final. The
  // replacement plays no part.
  static void check_placement(const ModPatch& patch) {
    const std::uint64_t length = patch.expected.size();
    if (patch.target == ModPatchTarget::main_exe) {
      // The last byte may be the top of the address space: at 0xFFFFFFFC a length of 4 passes and
      // 5 fails. The first test keeps the subtraction from wrapping.
      if (patch.offset >= kGuestAddressSpace || length > kGuestAddressSpace - patch.offset) {
        fail("main_exe patch exceeds 32-bit guest address space");
      }
      return;
    }
    const std::uint64_t sector = patch.target == ModPatchTarget::disc_raw ? kRawSectorBytes : kUserSectorBytes;
    // The position inside the sector plus the length must not go beyond the sector. In raw sectors
    // a patch at byte 2350 may be 2 bytes long, but 3 bytes would reach into the next one. A
    // length above a whole sector is refused first, as the subtraction would wrap.
    if (length > sector || patch.offset % sector > sector - length) {
      fail("disc patch may not cross a sector boundary");
    }
    // The offset has 64 bits, but the sector number derived from it has to fit in 32.
    if (patch.offset / sector >= kGuestAddressSpace) fail("disc patch LBA exceeds runtime index range");
  }

  // Reads a numeric condition that stands beside the ordinary condition map; a patch may carry
  // both. The option must belong to the patch's own feature.
  void read_when_integer(const ModTomlValue& when, ModPatch& patch) {
    if (format_ < 4) fail("when_integer requires format_version 4");
    if (const std::string* key = unknown_key(when, {"option", "op", "value"})) {
      fail("when_integer has unknown field: " + *key);
    }
    patch.has_when_integer = true;
    patch.when_integer_option = req_string(when, "option");
    if (!parse_integer_predicate_op(req_string(when, "op"), patch.when_integer_op)) {
      fail("when_integer op must be eq, ne, lt, le, gt, or ge");
    }
    patch.when_integer_value = req_int(when, "value");
    const ModOption* option = same_feature_integer(patch.feature, patch.when_integer_option);
    if (!option) fail("when_integer must reference a same-feature integer option");
    const std::int64_t value = patch.when_integer_value;
    // The bounds apply to all the operators, not just to equality. They also guarantee that the
    // distance from min computed below is not negative.
    if (value < option->min || value > option->max) fail("when_integer value is outside option bounds");
    const bool equality = patch.when_integer_op == ModIntegerPredicateOp::eq ||
                          patch.when_integer_op == ModIntegerPredicateOp::ne;
    // Subtracting as unsigned gives the right distance even when min is so low that the signed
    // difference would overflow.
    const std::uint64_t distance = static_cast<std::uint64_t>(value) - static_cast<std::uint64_t>(option->min);
    // Selectable values lie whole steps above min. With min 2 and step 5 they are 2, 7 and 12, so
    // `eq` 7 passes and `eq` 8 fails with remainder 1. The ordering operators may use 8, as it
    // still divides the values into two groups.
    if (equality && distance % static_cast<std::uint64_t>(option->step) != 0) {
      fail("when_integer equality value is not selectable");
    }
  }

  // ---- [SECTION] Overlays, plugins, derived discs ---------------------------

  void read_overlays() {
    if (!has_key(doc_, "overlay")) return;
    // A legacy manifest has no declared features, and an overlay has to name the one that owns it.
    if (legacy_) fail("disc overlays require explicit [[feature]] ownership");
    const Array& entries = req_array(doc_, "overlay");
    for (std::size_t index = 0; index < entries.size(); index++) {
      out_.overlays.push_back(read_overlay(entries[index], static_cast<std::int64_t>(index)));
    }
  }

  ModOverlay read_overlay(const ModTomlValue& entry, std::int64_t index) {
    ModOverlay overlay;
    overlay.feature = req_string(entry, "feature");
    if (!find_feature(out_, overlay.feature)) fail("overlay references unknown feature");
    const std::string target = req_string(entry, "target");
    // The short spelling `disc`, which patches accept, is not accepted for overlays.
    if (target == "disc_raw") {
      overlay.target = ModPatchTarget::disc_raw;
    } else if (target == "disc_user") {
      overlay.target = ModPatchTarget::disc_user;
    } else {
      fail("overlay target must be disc_raw or disc_user");
    }
    const std::int64_t offset = req_int(entry, "offset");
    if (offset < 0) fail("overlay offset is negative");
    overlay.offset = static_cast<std::uint64_t>(offset);
    const std::string file = req_string(entry, "file");
    // The name is checked before it is joined to the package folder, because the resulting path is
    // opened further down.
    if (!safe_archive_name(file)) fail("overlay file path is unsafe");
    overlay.file = out_.root / archive_relative_path(file);
    overlay.sha256 = req_string(entry, "sha256");
    // Optional, unlike the payload's own hash. When present it must have the same form.
    overlay.expected_sha256 = opt_string(entry, "expected_sha256", "");
    if (!valid_sha256_text(overlay.sha256) ||
        (!overlay.expected_sha256.empty() && !valid_sha256_text(overlay.expected_sha256))) {
      fail("overlay hashes must be lowercase SHA-256");
    }
    std::vector<std::uint8_t> payload;
    std::string read_error;
    // The payload is read in full to check it and is then dropped. The overlay keeps its path,
    // hash and size.
    if (!read_file(overlay.file, payload, &read_error)) fail(read_error);
    if (payload.empty()) fail("overlay payload is empty");
    const std::string_view bytes(reinterpret_cast<const char*>(payload.data()), payload.size());
    // The hashes are compared as plain text, which is why the form check above insists on
    // lowercase: uppercase digits of the same hash would not match.
    if (fingerprint_text(bytes) != overlay.sha256) fail("overlay payload checksum failed");
    // Makes sure that offset plus size can be computed in 64 bits. Unlike a patch, an overlay is
    // not held to a single sector here.
    if (payload.size() > std::numeric_limits<std::uint64_t>::max() - overlay.offset) {
      fail("overlay range overflows");
    }
    overlay.size = payload.size();

    overlay.order = lax_int(entry, "order", index);
    read_conditions(entry, out_.options, overlay.feature, overlay.conditions, "overlay");
    // The condition names a package as well as a feature, so it can point outside this manifest.
    // Its ids are therefore checked for form and not looked up.
    if (has_key(entry, "when_feature")) {
      if (format_ < 4) fail("overlay when_feature requires format_version 4");
      const ModTomlValue& when = toml::find(entry, "when_feature");
      if (const std::string* key = unknown_key(when, {"package", "feature", "enabled"})) {
        fail("overlay when_feature has unknown field: " + *key);
      }
      overlay.has_when_feature = true;
      overlay.when_package = req_string(when, "package");
      overlay.when_feature = req_string(when, "feature");
      overlay.when_enabled = req_bool(when, "enabled");
      if (!valid_identifier(overlay.when_package) || !valid_identifier(overlay.when_feature)) {
        fail("overlay when_feature references an invalid id");
      }
    }
    return overlay;
  }

  // Runs after the overlays are read, since packages without any may leave out the disc hash. One
  // target without a well-formed hash is enough to refuse the package, whichever target the
  // overlay was made for.
  void check_overlay_targets() {
    if (out_.overlays.empty()) return;
    for (const ModTarget& target : out_.targets) {
      if (!valid_sha256_text(target.disc_sha256)) {
        fail("feature disc overlays require an exact disc_sha256 on every [[target]]");
      }
    }
  }

  void read_plugins() {
    if (!has_key(doc_, "plugin")) return;
    // Ownership is tested before the version, so a legacy manifest of an early format is told
    // about the missing features first.
    if (legacy_) fail("plugins require explicit [[feature]] ownership");
    if (format_ < 5) fail("plugins require format_version 5");
    const Array& entries = req_array(doc_, "plugin");
    for (std::size_t index = 0; index < entries.size(); index++) {
      const ModTomlValue& entry = entries[index];
      // A plugin entry names an id and its conditions; no file is located or opened for it here.
      ModPlugin plugin;
      plugin.feature = req_string(entry, "feature");
      if (!find_feature(out_, plugin.feature)) fail("plugin references unknown feature");
      plugin.id = req_string(entry, "id");
      if (!valid_identifier(plugin.id)) fail("invalid plugin id");
      plugin.order = lax_int(entry, "order", static_cast<std::int64_t>(index));
      read_conditions(entry, out_.options, plugin.feature, plugin.conditions, "plugin");
      out_.plugins.push_back(std::move(plugin));
    }
  }

  void read_derived_discs() {
    if (!has_key(doc_, "derived_disc")) return;
    // The reverse of the rule for overlays and plugins: this section is open to legacy manifests
    // alone.
    if (!legacy_) {
      fail("derived_disc is a legacy conversion artifact and may not be used by feature-style packages");
    }
    for (const ModTomlValue& entry : req_array(doc_, "derived_disc")) {
      ModDerivedDisc disc;
      disc.kind = lax_string(entry, "kind", "vcdiff");
      const std::string patch = req_string(entry, "patch");
      disc.patch_sha256 = req_string(entry, "patch_sha256");
      disc.output_size = req_int(entry, "output_size");
      disc.output_sha256 = req_string(entry, "output_sha256");
      if (disc.kind != "vcdiff") fail("derived_disc kind must be vcdiff");
      if (!safe_archive_name(patch)) fail("derived_disc patch path is unsafe");
      if (!valid_sha256_text(disc.patch_sha256) || !valid_sha256_text(disc.output_sha256)) {
        fail("derived_disc hashes must be lowercase SHA-256");
      }
      if (disc.output_size <= 0) fail("derived_disc output_size must be positive");
      // The conditions are resolved against the built-in feature, the one that legacy options
      // belong to.
      read_conditions(entry, out_.options, kModLegacyFeatureId, disc.conditions, "derived_disc");
      first_condition(disc.conditions, disc.when_option, disc.when_value);
      disc.patch = out_.root / archive_relative_path(patch);
      std::error_code ec;
      // With the error code form a failed file lookup gives false instead of throwing, so it ends
      // in the same message as a missing file. The patch is not read here, and its hash is stored
      // without being compared.
      if (!std::filesystem::is_regular_file(disc.patch, ec)) fail("derived_disc patch asset is missing: " + patch);
      out_.derived_discs.push_back(std::move(disc));
    }
  }
};

// Loads the whole text before parsing, since the encoding and nesting checks have to see it ahead
// of the parser. Failures are thrown and receive their path prefix in read_manifest.
ModTomlValue parse_manifest_text(const std::filesystem::path& path) {
  // Only a regular file: opening a FIFO would block the reader for good, and
  // a device or a folder is no manifest.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) throw std::runtime_error("cannot open " + path.string());
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path.string());
  // The extra parentheses around the first iterator keep this line from being read as a function
  // declaration.
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::runtime_error("cannot read " + path.string());
  // A TOML document is UTF-8 throughout, and toml11 3.7.1 reads past its
  // buffer while reporting a malformed sequence inside a string; such a text
  // is refused here, before the parser sees it.
  if (!toml_text_is_utf8(text)) throw std::runtime_error("manifest is not valid UTF-8");
  // The parser works recursively, so deep nesting would use up the stack. Depth is therefore
  // counted on the plain text beforehand.
  if (toml_nesting_depth(text) > kMaxTomlNesting) {
    throw std::runtime_error("manifest nests arrays or inline tables more than 64 levels deep");
  }
  std::istringstream stream(text);
  // std::map keeps the keys of a table sorted, which makes the order of unknown_key stable. These
  // template arguments must agree with the ModTomlValue type. The path is passed for use in the
  // library's own messages.
  return toml::parse<toml::discard_comments, std::map, std::vector>(stream, path.string());
}

}  // namespace

// ---- [SECTION] read_manifest ---------------------------------------------------

bool ModPackageManager::read_manifest(const std::filesystem::path& path, ModPackage& out,
                                      std::string* error) {
  // Clears what an earlier call may have left, since the reader appends to the lists and treats
  // present entries as duplicates.
  out = ModPackage();
  try {
    const ModTomlValue doc = parse_manifest_text(path);
    // The document stays alive until the run is over, as the reader holds a reference to it. If
    // this throws, `out` keeps whatever was read up to then, so callers should use it just when
    // the result is true.
    ManifestReader(path, doc, out).run();
    return true;
  } catch (const std::exception& e) {
    // The manifest's own rules and the TOML library's errors alike.
    if (error) *error = path.string() + ": " + e.what();
    return false;
  }
}

}  // namespace TarvelV4
