// Channel names (one table read both ways) and the feature synthesised for a
// package without [[feature]] tables.
#include "psx-runtime/mods/mod_package.h"

namespace TarvelV4 {

namespace {

struct ChannelName {
  const char* name;
  ModChannel channel;
};

// Both lookups below scan this table, so a channel without a row here would be written as "stable"
// and its own name refused on reading.
constexpr ChannelName kChannelNames[] = {
    {"stable", ModChannel::stable},
    {"experimental", ModChannel::experimental},
    {"developer", ModChannel::developer},
};

}  // namespace

const char* mod_channel_name(ModChannel channel) {
  for (const ChannelName& entry : kChannelNames) {
    if (channel == entry.channel) return entry.name;
  }
  return "stable";
}

bool mod_channel_from_name(std::string_view name, ModChannel& out) {
  for (const ChannelName& entry : kChannelNames) {
    if (name == entry.name) {
      out = entry.channel;
      return true;
    }
  }
  return false;
}

// The package is only read, so its name, author, description and channel must be filled in before
// the call, and the caller has to store the returned feature in the package itself.
ModFeature make_legacy_feature(const ModPackage& package) {
  ModFeature feature;
  feature.id = kModLegacyFeatureId;
  feature.name = package.name;
  feature.author = package.author;
  feature.description = package.description;
  feature.group = "General";
  feature.channel = package.channel;
  feature.default_enabled = false;
  feature.hidden = false;
  feature.legacy = true;
  return feature;
}

}  // namespace TarvelV4
