// Plan checks and fingerprint: derived-disc count, duplicate and contested
// plugins, write shapes, guards and written bytes that disagree, overlays
// against writes and other overlays; earlier entries always win. An
// error-free plan gets the SHA-256 of its canonical text as fingerprint.
#include "psx-runtime/mods/mod_plan_checks.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "psx-runtime/mods/mod_values.h"

namespace TarvelV4 {

namespace {

using Write = ModResolution::Write;
using Overlay = ModResolution::Overlay;

// These names go into conflict messages and into the fingerprinted text, so renaming one changes
// the fingerprint of every plan that writes to that target.
const char* target_name(ModPatchTarget target) {
  switch (target) {
    case ModPatchTarget::main_exe: return "main_exe";
    case ModPatchTarget::disc_raw: return "disc_raw";
    default: return "disc_user";
  }
}

std::string hex_number(std::uint64_t value) {
  // A 64-bit value needs at most 16 hex digits plus the terminator, so 24 bytes always hold it.
  char text[24];
  std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
  return text;
}

std::string owner_of(const std::string& package_id, const std::string& feature_id) {
  return package_id + "/" + feature_id;
}

// End of a range, saturated at the top of the address space.
std::uint64_t range_end(std::uint64_t start, std::size_t length) {
  // Comparing with the remaining room avoids a sum that wraps: start 0xFFFFFFFFFFFFFFFE with
  // length 4 has room 1 and gives the maximum, where a plain addition would give 2 and make the
  // range look empty.
  const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - start;
  return length > room ? std::numeric_limits<std::uint64_t>::max() : start + length;
}

// The guard's length defines the range for both write forms; valid_shape ensures that replacement
// bytes or fields stay within it.
std::uint64_t write_end(const Write& write) { return range_end(write.address, write.expected.size()); }

// The byte a write puts at `address`, if it writes that byte.
bool written_byte(const Write& write, std::uint64_t address, std::uint8_t& byte) {
  if (address < write.address || address >= write_end(write)) return false;
  const std::uint64_t at = address - write.address;
  if (write.fields.empty()) {
    // The index is in range only because valid_shape has required `replace` to be as long as
    // `expected`; call this for checked writes only.
    byte = write.replace[at];
    return true;
  }
  // A guarded byte between fields is not written. With address 0x100 and one field at offset 2
  // holding two bytes, 0x102 and 0x103 are found, while 0x101 falls through to false.
  for (const Write::Field& field : write.fields) {
    if (at >= field.offset && at - field.offset < field.bytes.size()) {
      byte = field.bytes[at - field.offset];
      return true;
    }
  }
  return false;
}

// A write needs a non-empty guard and exactly one content form. The later checks index into guards
// and contents without bounds tests, so they depend on this having passed.
bool valid_shape(const Write& write) {
  if (write.expected.empty()) return false;
  if (write.fields.empty()) return write.replace.size() == write.expected.size();
  if (!write.replace.empty()) return false;
  // Starting at zero lets the first field begin at offset 0. Fields may touch but not overlap or
  // go backwards: after a field over 0 to 3, the next may start at 4 but not at 3.
  std::uint64_t previous_end = 0;
  for (const Write::Field& field : write.fields) {
    if (field.bytes.empty() || field.offset < previous_end) return false;
    // The offset is tested first so that the subtraction cannot wrap. With an 8-byte guard, a
    // field at offset 6 may hold two bytes but not three.
    if (field.offset > write.expected.size() || field.bytes.size() > write.expected.size() - field.offset) return false;
    previous_end = field.offset + field.bytes.size();
  }
  return true;
}

// Neither target nor owner is compared: the caller has already matched the targets, and equal
// writes from different owners are meant to count as the same.
bool same_write(const Write& a, const Write& b) {
  if (a.address != b.address || a.expected != b.expected || a.replace != b.replace) return false;
  if (a.fields.size() != b.fields.size()) return false;
  for (std::size_t i = 0; i < a.fields.size(); i++) {
    if (a.fields[i].offset != b.fields[i].offset || a.fields[i].bytes != b.fields[i].bytes) return false;
  }
  return true;
}

// Lowest address in [begin, end) for which `differs` holds.
template <typename Differs>
bool lowest_difference(std::uint64_t begin, std::uint64_t end, Differs differs, std::uint64_t& address) {
  // An empty or reversed range runs no iteration and reports no difference, so callers can pass
  // the intersection of disjoint ranges: 0x10-0x14 and 0x20-0x24 give begin 0x20 and end 0x14.
  for (std::uint64_t at = begin; at < end; at++) {
    if (differs(at)) {
      address = at;
      return true;
    }
  }
  return false;
}

// Recording the message in `errors` as well is what makes the plan fail, since check_plan looks
// only at that list.
void record_conflict(ModResolution& plan, const std::string& message, const std::string& resource,
                     const std::string& package_id, const std::string& feature_id,
                     const std::string& other_package_id, const std::string& other_feature_id) {
  plan.diagnostics.push_back({message, resource, package_id, feature_id, other_package_id, other_feature_id});
  plan.errors.push_back(message);
}

void check_plugins(ModResolution& plan) {
  std::vector<ModResolution::Plugin> accepted;
  // Each plugin is compared with the accepted ones only, so a third claimant is reported against
  // the first owner and not against a refused second one.
  for (ModResolution::Plugin& plugin : plan.plugins) {
    const auto earlier = std::find_if(accepted.begin(), accepted.end(), [&](const ModResolution::Plugin& a) {
      return a.plugin_id == plugin.plugin_id;
    });
    if (earlier == accepted.end()) {
      accepted.push_back(std::move(plugin));
      continue;
    }
    // The same feature naming a plugin twice is no conflict; the repeat is dropped and the first
    // position kept.
    if (earlier->package_id == plugin.package_id && earlier->feature_id == plugin.feature_id) continue;
    const std::string resource = "plugin:" + plugin.plugin_id;
    record_conflict(plan,
                    owner_of(plugin.package_id, plugin.feature_id) + " collides at " + resource + " with " +
                        owner_of(earlier->package_id, earlier->feature_id),
                    resource, plugin.package_id, plugin.feature_id, earlier->package_id, earlier->feature_id);
  }
  plan.plugins = std::move(accepted);
}

void check_writes(ModResolution& plan) {
  std::vector<Write> accepted;
  for (Write& write : plan.writes) {
    const std::string owner = owner_of(write.package_id, write.feature_id);
    // The shape test comes before any comparison because those index into the contents. It adds an
    // error but no diagnostic, as there is no second owner to name.
    if (!valid_shape(write)) {
      plan.errors.push_back(owner + ": resolver emitted invalid write");
      continue;
    }
    bool dropped = false;
    for (const Write& earlier : accepted) {
      if (earlier.target != write.target) continue;
      // An identical write is dropped without an error even when another feature supplied it, so
      // the plan carries it once, under the earlier owner.
      if (same_write(earlier, write)) {
        dropped = true;
        break;
      }
      const std::uint64_t begin = std::max(earlier.address, write.address);
      const std::uint64_t end = std::min(write_end(earlier), write_end(write));
      const std::string other = owner_of(earlier.package_id, earlier.feature_id);
      std::uint64_t address = 0;
      // Two guards that expect different values for one byte can never both hold, so this is a
      // conflict even if neither write changes that byte.
      if (lowest_difference(begin, end, [&](std::uint64_t at) {
            return earlier.expected[at - earlier.address] != write.expected[at - write.address];
          }, address)) {
        const std::string resource = byte_resource(write.target, address);
        record_conflict(plan, owner + " has an incompatible guard at " + resource + " with " + other, resource,
                        write.package_id, write.feature_id, earlier.package_id, earlier.feature_id);
        dropped = true;
        break;
      }
      // Overlap alone is allowed: only a byte that both writes set to different values collides.
      // Two sparse writes guarding the same eight bytes, one with a field at 0 and one at 4, can
      // both stay if the fields do not meet.
      if (lowest_difference(begin, end, [&](std::uint64_t at) {
            std::uint8_t a = 0;
            std::uint8_t b = 0;
            return written_byte(earlier, at, a) && written_byte(write, at, b) && a != b;
          }, address)) {
        const std::string resource = byte_resource(write.target, address);
        record_conflict(plan, owner + " collides at " + resource + " with " + other, resource, write.package_id,
                        write.feature_id, earlier.package_id, earlier.feature_id);
        dropped = true;
        break;
      }
    }
    // The move waits until all accepted writes have been compared, because the loop above still
    // reads this write.
    if (!dropped) accepted.push_back(std::move(write));
  }
  plan.writes = std::move(accepted);
}

// Runs after check_writes, whose accepted list holds only well-shaped writes; written_byte relies
// on that here. An overlay is compared with the writes first, then with the overlays accepted so
// far.
void check_overlays(ModResolution& plan) {
  std::vector<Overlay> accepted;
  for (Overlay& overlay : plan.overlays) {
    const std::string owner = owner_of(overlay.package_id, overlay.feature_id);
    const std::uint64_t overlay_end = range_end(overlay.offset, overlay.payload.size());
    const auto conflict = [&](std::uint64_t address, const std::string& package_id, const std::string& feature_id) {
      const std::string resource = byte_resource(overlay.target, address);
      record_conflict(plan, owner + " collides at " + resource + " with " + owner_of(package_id, feature_id),
                      resource, overlay.package_id, overlay.feature_id, package_id, feature_id);
    };
    bool dropped = false;
    for (const Write& write : plan.writes) {
      if (write.target != overlay.target) continue;
      std::uint64_t address = 0;
      if (lowest_difference(std::max(write.address, overlay.offset), std::min(write_end(write), overlay_end),
                            [&](std::uint64_t at) {
                              std::uint8_t byte = 0;
                              // A write that puts the same byte as the payload does not conflict,
                              // and both entries remain in the plan.
                              return written_byte(write, at, byte) && byte != overlay.payload[at - overlay.offset];
                            },
                            address)) {
        conflict(address, write.package_id, write.feature_id);
        dropped = true;
        break;
      }
    }
    // The `dropped` test skips this loop after a collision with a write and ends it after the
    // first hit, so one overlay reports at most one conflict.
    for (std::size_t i = 0; !dropped && i < accepted.size(); i++) {
      const Overlay& earlier = accepted[i];
      if (earlier.target != overlay.target) continue;
      const std::uint64_t begin = std::max(earlier.offset, overlay.offset);
      const std::uint64_t end = std::min(range_end(earlier.offset, earlier.payload.size()), overlay_end);
      // An empty payload always ends here, so it neither conflicts nor counts as a duplicate of
      // another empty overlay at the same offset.
      if (begin >= end) continue;
      // The stock hash has to match too. If only that differs, the equal payloads give no conflict
      // below and both overlays stay, each with its own expected hash.
      if (earlier.offset == overlay.offset && earlier.payload == overlay.payload &&
          earlier.expected_sha256 == overlay.expected_sha256) {
        dropped = true;
        break;
      }
      std::uint64_t address = 0;
      if (lowest_difference(begin, end, [&](std::uint64_t at) {
            return earlier.payload[at - earlier.offset] != overlay.payload[at - overlay.offset];
          }, address)) {
        conflict(address, earlier.package_id, earlier.feature_id);
        dropped = true;
      }
    }
    if (!dropped) accepted.push_back(std::move(overlay));
  }
  plan.overlays = std::move(accepted);
}

// Texts in the canonical form: the bytes that separate its fields ("=", ":",
// "@", ",", ">"), line breaks and other control bytes, and "%" itself become
// "%" and two upper-case hex digits, so two different plans can never give
// the same text. Ids, hashes and plain paths contain none of them.
std::string escape_text(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Where plain char is signed, bytes from 0x80 up would be negative and pass for control bytes;
    // as unsigned they are copied unchanged. A colon, 0x3A, becomes "%3A".
    const auto byte = static_cast<unsigned char>(c);
    const bool special = byte < 0x20 || byte == 0x7F || c == '%' || c == '=' || c == ':' || c == '@' ||
                         c == ',' || c == '>';
    if (special) {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    } else {
      out += c;
    }
  }
  return out;
}

const ModSelection& selection_of(const std::map<std::string, ModSelection>& selections, const std::string& id) {
  // The default is static because a reference to it is returned; it stands for every package
  // without a stored selection.
  static const ModSelection kDefault;
  const auto it = selections.find(id);
  return it == selections.end() ? kDefault : it->second;
}

}  // namespace

std::string byte_resource(ModPatchTarget target, std::uint64_t address) {
  // The second number is the exclusive end: disc_raw at 0x1f gives "disc_raw:0x1f-0x20". Conflict
  // addresses lie below a saturated range end, so adding one cannot wrap for them.
  return std::string(target_name(target)) + ":0x" + hex_number(address) + "-0x" + hex_number(address + 1);
}

std::string hex_bytes(const std::vector<std::uint8_t>& bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t byte : bytes) {
    out += kHex[byte >> 4];
    out += kHex[byte & 15];
  }
  return out;
}

// Entries are written in plan order, so the same entries in another order give another text and
// another fingerprint. Any change to this layout changes the fingerprints of existing plans.
std::string canonical_plan_text(const ModResolution& plan, const std::string& disc_sha256,
                                const std::map<std::string, ModPackage>& active,
                                const std::map<std::string, ModSelection>& selections) {
  std::string text = "source_disc=" + escape_text(disc_sha256) + "\n";
  for (const ModResolution::PackageRef& ref : plan.packages) {
    text += escape_text(ref.id) + "@" + escape_text(ref.version) + "\n";
    const auto found = active.find(ref.id);
    if (found == active.end()) continue;
    const ModPackage& package = found->second;
    const ModSelection& selection = selection_of(selections, ref.id);
    for (const ModFeature& feature : package.features) {
      const std::string prefix = "feature:" + escape_text(feature.id);
      // Disabled features and their option values are written too, so changing a setting alters
      // the fingerprint even when it leaves the resulting writes alone.
      text += prefix + "=" + (feature_effectively_enabled(selection, feature) ? "enabled" : "disabled") + "\n";
      for (const ModOption& option : package.options) {
        if (option.feature != feature.id) continue;
        text += prefix + ":" + escape_text(option.id) + "=" +
                escape_text(effective_option_value(package, selection, feature.id, option.id)) + "\n";
      }
    }
  }
  for (const Write& write : plan.writes) {
    const std::string owner = escape_text(write.package_id) + ":" + escape_text(write.feature_id);
    const std::string where = std::string(target_name(write.target)) + "@" + hex_number(write.address);
    if (write.fields.empty()) {
      // A write at 0x80010000 replacing 01 02 with 03 04 for feature b of package a reads
      // "main_exe@80010000:0102>0304:a:b".
      text += where + ":" + hex_bytes(write.expected) + ">" + hex_bytes(write.replace) + ":" + owner + "\n";
    } else {
      text += "sparse_" + where + ":guard=" + hex_bytes(write.expected) + ":owned=";
      for (const Write::Field& field : write.fields) text += hex_number(field.offset) + "=" + hex_bytes(field.bytes) + ",";
      text += ":" + owner + "\n";
    }
  }
  // The payload is represented by its hash, which keeps the text small however large the overlay
  // file is.
  for (const Overlay& overlay : plan.overlays) {
    text += std::string(overlay.target == ModPatchTarget::disc_raw ? "disc_raw_overlay" : "disc_user_overlay") + "@" +
            hex_number(overlay.offset) + ":" + escape_text(overlay.sha256) + ":" +
            escape_text(overlay.expected_sha256) + ":" + escape_text(overlay.package_id) + ":" +
            escape_text(overlay.feature_id) + "\n";
  }
  // The delta's path is left out and its hash used, so where the file lies does not affect the
  // fingerprint.
  for (const ModResolution::DerivedDisc& disc : plan.derived_discs) {
    text += "derived_disc:" + escape_text(disc.kind) + ":" + escape_text(disc.patch_sha256) + ":" +
            std::to_string(disc.output_size) + ":" + escape_text(disc.output_sha256) + ":" +
            escape_text(disc.package_id) + "\n";
  }
  for (const ModResolution::Plugin& plugin : plan.plugins) {
    text += "plugin:" + escape_text(plugin.plugin_id) + ":" + escape_text(plugin.package_id) + ":" +
            escape_text(plugin.feature_id) + "\n";
  }
  // Here the path itself is written, so choosing a different path for a resource gives a different
  // fingerprint.
  for (const ModResolution::Resource& resource : plan.resources) {
    text += "resource:" + escape_text(resource.package_id) + ":" + escape_text(resource.feature_id) + ":" +
            escape_text(resource.resource_id) + "=" + escape_text(resource.path.string()) + "\n";
  }
  return text;
}

void check_plan(ModResolution& plan, const std::string& disc_sha256,
                const std::map<std::string, ModPackage>& active,
                const std::map<std::string, ModSelection>& selections) {
  // This records an error without returning, so the remaining checks still run and the user gets
  // all problems at once.
  if (plan.derived_discs.size() > 1) {
    std::string ids;
    for (const ModResolution::DerivedDisc& disc : plan.derived_discs) {
      ids += (ids.empty() ? "" : ", ") + disc.package_id;
    }
    plan.errors.push_back("more than one derived-disc provider is active: " + ids);
  }
  check_plugins(plan);
  check_writes(plan);
  check_overlays(plan);
  if (plan.errors.empty()) {
    // Computed after the checks because they remove duplicates; the text then covers only the
    // entries that will be applied.
    plan.fingerprint = fingerprint_text(canonical_plan_text(plan, disc_sha256, active, selections));
    plan.ok = true;
    return;
  }
  // A failed plan keeps its errors and diagnostics but loses all content, so a partly accepted set
  // of changes cannot be applied.
  plan.packages.clear();
  plan.writes.clear();
  plan.overlays.clear();
  plan.derived_discs.clear();
  plan.plugins.clear();
  plan.resources.clear();
}

}  // namespace TarvelV4
