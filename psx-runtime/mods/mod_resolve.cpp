// Plan resolution: which packages take part (stage 1), their dependencies,
// conflicts, constraints, option values and resolvers (stage 2), dependency
// order (stage 3), and the assembly of writes, derived discs, overlays,
// plugins and resources from the manifests (stage 4). The conflict checks and
// the fingerprint follow in mod_plan_checks.cpp. Errors never stop a stage.
#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "psx-runtime/mods/mod_manager.h"
#include "psx-runtime/mods/mod_plan_checks.h"
#include "psx-runtime/mods/mod_registry.h"
#include "psx-runtime/mods/mod_values.h"

namespace TarvelV4 {

namespace {

// Turns the installed packages and the user's selections into one plan for a given game,
// executable and disc. `resolve` first copies the participating packages into a map by id, which
// the later stages read and point into, so it must not change after stage 1. The small helpers
// decide whether features, conditions and patches apply, and `patch_to_write` turns a chosen patch
// into bytes. Errors collect as texts in the plan. Those found up to the dependency order end the
// work before assembly; those found during assembly travel on to the final checks.
constexpr const char* kBuiltinPrefix = "builtin:";

// `unvisited` must stay 0: looking up a new id in the visit map creates its entry with the value
// zero.
enum class Visit { unvisited = 0, visiting = 1, done = 2 };

using ActiveSet = std::map<std::string, ModPackage>;
using Selections = std::map<std::string, ModSelection>;

const ModSelection& selection_or_default(const Selections& selections, const std::string& id) {
  // Static because a reference to it is returned. It stands for a package the user has no stored
  // selection for.
  static const ModSelection kDefault;
  const auto it = selections.find(id);
  return it == selections.end() ? kDefault : it->second;
}

bool feature_enabled_by_id(const ModPackage& package, const ModSelection& selection, const std::string& feature_id) {
  const ModFeature* feature = find_feature(package, feature_id);
  // An unknown feature id counts as disabled.
  return feature && feature_effectively_enabled(selection, *feature);
}

bool conditions_match(const ModPackage& package, const ModSelection& selection, const std::string& feature_id,
                      const ModConditions& conditions) {
  // All conditions must hold, and an empty list matches. Values are compared as text, so "1" and
  // "01" differ.
  for (const auto& [option_id, value] : conditions) {
    if (effective_option_value(package, selection, feature_id, option_id) != value) return false;
  }
  return true;
}

bool targets_game(const ModPackage& package, const std::string& game_id, const std::string& exe_sha256,
                  const std::string& disc_sha256) {
  // One matching target is enough, but within it every given field must agree. An empty hash
  // accepts any image, so game "*" with two empty hashes fits everything; a package without
  // targets fits nothing.
  for (const ModTarget& target : package.targets) {
    if ((target.game_id == "*" || target.game_id == game_id) &&
        (target.exe_sha256.empty() || target.exe_sha256 == exe_sha256) &&
        (target.disc_sha256.empty() || target.disc_sha256 == disc_sha256)) {
      return true;
    }
  }
  return false;
}

// value + addend without leaving the signed 64-bit range.
bool add_addend(std::int64_t value, std::int64_t addend, std::int64_t& out) {
  return !__builtin_add_overflow(value, addend, &out);
}

bool integer_test(std::int64_t value, ModIntegerPredicateOp op, std::int64_t operand) {
  switch (op) {
    case ModIntegerPredicateOp::eq: return value == operand;
    case ModIntegerPredicateOp::ne: return value != operand;
    case ModIntegerPredicateOp::lt: return value < operand;
    case ModIntegerPredicateOp::le: return value <= operand;
    case ModIntegerPredicateOp::gt: return value > operand;
    case ModIntegerPredicateOp::ge: return value >= operand;
  }
  // Reached only if `op` holds none of the listed values; the test then fails.
  return false;
}

bool patch_selected(const ModPackage& package, const ModSelection& selection, const ModPatch& patch) {
  if (!feature_enabled_by_id(package, selection, patch.feature)) return false;
  if (!conditions_match(package, selection, patch.feature, patch.conditions)) return false;
  // The integer test comes on top of the conditions: with `ge` and 5, an option value of "7"
  // selects the patch and "4" does not.
  if (!patch.has_when_integer) return true;
  std::int64_t value = 0;
  if (!parse_canonical_int64(effective_option_value(package, selection, patch.feature, patch.when_integer_option),
                             value)) {
    // A value that is no canonical integer deselects the patch without an error.
    return false;
  }
  return integer_test(value, patch.when_integer_op, patch.when_integer_value);
}

template <typename Entry>
std::vector<const Entry*> sorted_by_order(std::vector<const Entry*> entries) {
  // Stable, so entries of equal order keep their manifest sequence: orders 2, 1, 1 come out as the
  // second, the third, then the first entry.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry* a, const Entry* b) { return a->order < b->order; });
  return entries;
}

// The encoded value of an option for a write, or false.
bool encoded_option_value(const ModPackage& package, const ModSelection& selection, const std::string& feature_id,
                          const std::string& option_id, std::int64_t addend, ModValueEncoding encoding,
                          std::uint64_t& out) {
  std::int64_t value = 0;
  if (!parse_canonical_int64(effective_option_value(package, selection, feature_id, option_id), value)) return false;
  std::int64_t sum = 0;
  // The negative case must go before the cast, which would turn -1 into the largest unsigned
  // value. With an addend of 10, the option value "250" gives 260 and is refused by an encoding
  // whose maximum is 255.
  if (!add_addend(value, addend, sum) || sum < 0) return false;
  if (static_cast<std::uint64_t>(sum) > value_encoding_max(encoding)) return false;
  out = static_cast<std::uint64_t>(sum);
  return true;
}

// One patch as at most one write (appended to the plan), or an error.
void patch_to_write(const ModPackage& package, const ModSelection& selection, const ModPatch& patch,
                    ModResolution& plan) {
  ModResolution::Write write;
  write.target = patch.target;
  write.address = patch.offset;
  write.expected = patch.expected;
  write.package_id = package.id;
  write.feature_id = patch.feature;
  const std::string owner = package.id + "/" + patch.feature;
  // The new bytes have three sources, tried in this order: a fixed replacement, one option encoded
  // into the expected bytes, or a list of separate fields.
  if (!patch.replace.empty()) {
    write.replace = patch.replace;
  } else if (!patch.replace_from_option.empty()) {
    const std::string value =
        effective_option_value(package, selection, patch.feature, patch.replace_from_option);
    const ModOption* option = find_option(package, patch.feature, patch.replace_from_option);
    if (patch.omit_when_default && option && value == option->default_value) return;
    std::uint64_t encoded = 0;
    const std::size_t width = value_encoding_width(patch.replace_from_encoding);
    // Starting from the expected bytes keeps everything around the encoded value: expected 10 20
    // 30 40 with the one-byte value 99 at offset 1 becomes 10 99 30 40.
    write.replace = patch.expected;
    // The order of the three tests matters: the value must be encoded and its place found to lie
    // inside the buffer before `write_encoded_value` gets a raw pointer into it.
    if (!encoded_option_value(package, selection, patch.feature, patch.replace_from_option,
                              patch.replace_from_addend, patch.replace_from_encoding, encoded) ||
        patch.replace_from_offset + width > write.replace.size() ||
        !write_encoded_value(patch.replace_from_encoding, encoded,
                             write.replace.data() + patch.replace_from_offset)) {
      plan.errors.push_back(owner + ": could not encode replace_from option " + patch.replace_from_option);
      return;
    }
    // A write that changes nothing is dropped. With `omit_when_default`, however, a value other
    // than the default stays in the plan even if it encodes to the expected bytes.
    if (write.replace == write.expected && !patch.omit_when_default) return;
  } else {
    std::vector<ModResolution::Write::Field> pieces;
    for (const ModPatchField& field : patch.fields) {
      // A field without an option carries its bytes in the manifest.
      if (field.option.empty()) {
        pieces.push_back({field.offset, field.replace});
        continue;
      }
      std::uint64_t encoded = 0;
      if (!encoded_option_value(package, selection, patch.feature, field.option, field.addend, field.encoding,
                                encoded)) {
        plan.errors.push_back(owner + ": could not encode sparse field option " + field.option);
        // One bad field gives up the whole patch; the pieces gathered so far are discarded with
        // it.
        return;
      }
      const auto le = [&](std::uint64_t value, std::size_t count) {
        std::vector<std::uint8_t> bytes(count);
        // Lowest byte first, as the guest stores it: 0x1234 with a count of 2 gives 34 12.
        for (std::size_t i = 0; i < count; i++) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
        return bytes;
      };
      // A 32-bit constant spread over two adjacent instructions, each with its immediate in the
      // low two bytes. 0x80123456 becomes 12 80 at the offset and 56 34 four bytes on, leaving the
      // opcode halves alone. The upper half needs no carry correction because ORI does not
      // sign-extend.
      if (field.encoding == ModValueEncoding::mips_lui_ori_u32) {
        pieces.push_back({field.offset, le(encoded >> 16, 2)});      // LUI immediate
        pieces.push_back({field.offset + 4, le(encoded & 0xFFFF, 2)});  // ORI immediate
      } else {
        pieces.push_back({field.offset, le(encoded, value_encoding_width(field.encoding))});
      }
    }
    for (ModResolution::Write::Field& piece : pieces) {
      // Only a piece that lies wholly within the expected bytes can be compared with them; the
      // test also keeps `std::equal` from reading past their end. A piece reaching beyond counts
      // as changed.
      const bool inside = piece.offset + piece.bytes.size() <= write.expected.size();
      const bool unchanged = inside && std::equal(piece.bytes.begin(), piece.bytes.end(),
                                                  write.expected.begin() + static_cast<std::ptrdiff_t>(piece.offset));
      if (!unchanged) write.fields.push_back(std::move(piece));
    }
    // Every field already has its wanted bytes, so the patch needs no write.
    if (write.fields.empty()) return;
    // Manifest fields may come in any order, and an instruction pair adds two pieces that others
    // can fall between.
    std::stable_sort(write.fields.begin(), write.fields.end(),
                     [](const auto& a, const auto& b) { return a.offset < b.offset; });
  }
  plan.writes.push_back(std::move(write));
}

}  // namespace

ModResolution ModPackageManager::resolve(const std::string& game_id, const std::string& exe_sha256,
                                         const std::string& disc_sha256) const {
  ModResolution plan;
  // An alias: texts added by `patch_to_write` and by built-in resolvers through the plan land in
  // this same list.
  std::vector<std::string>& errors = plan.errors;

  // Stage 1: participation.
  ActiveSet active;
  for (const auto& [id, versions] : packages) {
    const ModSelection& selection = selection_or_default(selections, id);
    const ModPackage* package = find_selected(packages, id, selection);
    if (!package) {
      // A package that yields no version is an error only if the user has a selection stored for
      // it.
      if (selections.count(id)) errors.push_back("selected package/version is not installed: " + id);
      continue;
    }
    const bool any_enabled = std::any_of(package->features.begin(), package->features.end(),
                                         [&](const ModFeature& f) { return feature_effectively_enabled(selection, f); });
    // Leaving here, ahead of the target check, lets packages for other games stay installed
    // without causing errors as long as none of their features is on.
    if (!any_enabled) continue;
    if (!targets_game(*package, game_id, exe_sha256, disc_sha256)) {
      errors.push_back("package does not target this game/image: " + id);
      continue;
    }
    active.emplace(id, *package);
  }

  // Stage 2: package checks.
  for (const auto& [id, package] : active) {
    const ModSelection& selection = selection_or_default(selections, id);
    for (const ModRequirement& dependency : package.dependencies) {
      // The dependency must take part in this plan; being installed is not enough.
      const auto found = active.find(dependency.id);
      if (found == active.end()) {
        errors.push_back(id + " requires enabled package " + dependency.id);
      } else if (!version_satisfies(found->second.version, dependency.version)) {
        errors.push_back(id + " requires " + dependency.id + " " + dependency.version);
      }
    }
    for (const std::string& other : package.conflicts) {
      // A conflict declared by one side is sufficient. If both packages declare it, it is reported
      // twice.
      if (active.count(other)) errors.push_back(id + " conflicts with " + other);
    }
    std::string failed_feature;
    std::string message;
    if (!package_constraints_satisfied(package, selection, &failed_feature, &message)) {
      errors.push_back(id + "/" + failed_feature + ": " + message);
    }
    // Only stored values are checked here, so a package without a selection has nothing to look
    // at.
    if (selections.count(id)) {
      for (const ModOption& option : package.options) {
        const ModFeature* feature = find_feature(package, option.feature);
        if (!feature || !feature_effectively_enabled(selection, *feature)) continue;
        const std::map<std::string, std::string>* stored = nullptr;
        // A legacy feature keeps its values directly in the package's selection, any other feature
        // under its own id. A feature that is on by default may have no stored entry at all.
        if (feature->legacy) {
          stored = &selection.values;
        } else if (const auto it = selection.features.find(feature->id); it != selection.features.end()) {
          stored = &it->second.values;
        }
        if (!stored) continue;
        const auto value = stored->find(option.id);
        if (value != stored->end() && !valid_option_value(option, value->second)) {
          errors.push_back(id + "/" + option.feature + ": invalid value for " + option.id);
        }
      }
    }
    if (package.resolver.starts_with(kBuiltinPrefix)) {
      const std::string resolver_id = package.resolver.substr(std::string(kBuiltinPrefix).size());
      // Looked up already here so that a missing resolver ends the work before assembly.
      if (!mod_builtin_resolver(resolver_id)) {
        errors.push_back(id + ": built-in resolver is unavailable: " + resolver_id);
      }
    }
  }

  // Stage 3: every package after the packages it depends on.
  std::map<std::string, Visit> visits;
  std::vector<const ModPackage*> order;
  std::function<void(const std::string&)> visit = [&](const std::string& id) {
    Visit& state = visits[id];
    if (state == Visit::done) return;
    // Meeting a package whose visit is still open closes a loop: if A needs B and B needs A, the
    // visit goes A, B, A and reports A. Returning here is what ends the recursion.
    if (state == Visit::visiting) {
      errors.push_back("dependency cycle includes " + id);
      return;
    }
    state = Visit::visiting;
    const ModPackage& package = active.at(id);
    std::vector<std::string> dependencies;
    for (const ModRequirement& dependency : package.dependencies) {
      // Inactive dependencies were reported in stage 2; visiting one would make `active.at` throw.
      if (active.count(dependency.id)) dependencies.push_back(dependency.id);
    }
    // Sorted by id, so the order of the plan does not depend on how a manifest lists its
    // dependencies.
    std::sort(dependencies.begin(), dependencies.end());
    for (const std::string& dependency : dependencies) visit(dependency);
    visits[id] = Visit::done;
    // Added only after its dependencies: if A needs C and B, the order is B, C, A.
    order.push_back(&package);
  };
  for (const auto& [id, package] : active) visit(id);
  // An early return leaves `ok` unset by the final checks and the plan without packages or writes.
  if (!errors.empty()) return plan;
  for (const ModPackage* package : order) plan.packages.push_back({package->id, package->version});

  // Stage 4: assembly.
  const ModBuiltinResolverContext context{active, selections};
  for (const ModPackage* package_pointer : order) {
    const ModPackage& package = *package_pointer;
    const std::string& id = package.id;
    const ModSelection& selection = selection_or_default(selections, id);
    if (package.resolver == "declarative") {
      // Derived discs are taken only from a package whose first feature is the legacy one, and
      // their conditions are read against that feature's options.
      if (!package.features.empty() && package.features[0].legacy && selection.enabled) {
        for (const ModDerivedDisc& disc : package.derived_discs) {
          if (!conditions_match(package, selection, kModLegacyFeatureId, disc.conditions)) continue;
          plan.derived_discs.push_back({disc.kind, disc.patch, disc.patch_sha256,
                                        static_cast<std::uint64_t>(disc.output_size), disc.output_sha256, id});
        }
      }
      std::vector<const ModPatch*> patches;
      for (const ModPatch& patch : package.patches) {
        if (patch_selected(package, selection, patch)) patches.push_back(&patch);
      }
      for (const ModPatch* patch : sorted_by_order(patches)) patch_to_write(package, selection, *patch, plan);
    } else if (package.resolver.starts_with(kBuiltinPrefix)) {
      const ModBuiltinResolver* resolver =
          mod_builtin_resolver(package.resolver.substr(std::string(kBuiltinPrefix).size()));
      // The general message is added only while the list is empty. A resolver that explained its
      // failure is not reported twice, and with any error already present the plan fails anyway.
      if (resolver && !(*resolver)(package, selection, context, plan.writes, plan.errors) && plan.errors.empty()) {
        errors.push_back(id + ": built-in resolver failed");
      }
    }

    std::vector<const ModOverlay*> overlays;
    for (const ModOverlay& overlay : package.overlays) {
      if (!feature_enabled_by_id(package, selection, overlay.feature)) continue;
      if (!conditions_match(package, selection, overlay.feature, overlay.conditions)) continue;
      if (overlay.has_when_feature) {
        const auto other = active.find(overlay.when_package);
        // An absent package counts as having the feature off, so an overlay with `when_enabled`
        // false is kept when the other package does not take part.
        const bool state = other != active.end() &&
                           feature_enabled_by_id(other->second, selection_or_default(selections, other->first),
                                                 overlay.when_feature);
        if (state != overlay.when_enabled) continue;
      }
      overlays.push_back(&overlay);
    }
    for (const ModOverlay* overlay : sorted_by_order(overlays)) {
      const std::string owner = id + "/" + overlay->feature;
      std::vector<std::uint8_t> payload;
      std::string read_error;
      if (!read_file(overlay->file, payload, &read_error)) {
        errors.push_back(owner + ": " + read_error);
        continue;
      }
      // The file is read afresh at each resolution and compared with the manifest's size and
      // digest; the cheap size test comes first. A mismatch drops this overlay and records an
      // error, while the loop goes on to find further ones.
      if (payload.size() != overlay->size ||
          fingerprint_text(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size())) !=
              overlay->sha256) {
        errors.push_back(owner + ": overlay payload changed after installation");
        continue;
      }
      plan.overlays.push_back({overlay->target, overlay->offset, std::move(payload), overlay->sha256,
                               overlay->expected_sha256, id, overlay->feature,
                               overlay->file.lexically_relative(package.root).generic_string()});
    }

    std::vector<const ModPlugin*> plugins;
    for (const ModPlugin& plugin : package.plugins) {
      if (feature_enabled_by_id(package, selection, plugin.feature) &&
          conditions_match(package, selection, plugin.feature, plugin.conditions)) {
        plugins.push_back(&plugin);
      }
    }
    for (const ModPlugin* plugin : sorted_by_order(plugins)) {
      // Listed plugins are therefore known to the registry, and they later run in the order they
      // are added here: packages by dependency, then the manifest's `order`.
      if (!mod_plugin_registered(plugin->id)) {
        errors.push_back(id + "/" + plugin->feature + ": trusted plugin is unavailable: " + plugin->id);
        continue;
      }
      plan.plugins.push_back({plugin->id, id, plugin->feature});
    }

    for (const ModResource& resource : package.resources) {
      if (!feature_enabled_by_id(package, selection, resource.feature)) continue;
      const std::filesystem::path path = effective_resource_path(package, selection, resource.feature, resource.id);
      // An empty path means that nothing was selected, which is an error only for a required
      // resource.
      if (!path.empty()) {
        plan.resources.push_back({id, resource.feature, resource.id, path});
      } else if (resource.required) {
        errors.push_back(id + "/" + resource.feature + ": required resource not selected: " + resource.id);
      }
    }
  }

  // Runs even if assembly added errors, since this step also strips a failed plan down to its
  // diagnostics and errors and is what marks a good one ok.
  check_plan(plan, disc_sha256, active, selections);
  return plan;
}

}  // namespace TarvelV4
