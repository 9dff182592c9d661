// The two process-wide registries that plan resolution reads: built-in
// resolvers and plugins. They belong to the mod runtime, which registers into
// them; until it exists this is the one hand-over point, and both registries
// stay empty unless something fills them.
#ifndef PSX_RUNTIME_MODS_MOD_REGISTRY_H
#define PSX_RUNTIME_MODS_MOD_REGISTRY_H

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "psx-runtime/mods/mod_manager.h"
#include "psx-runtime/mods/mod_plan.h"

namespace TarvelV4 {

// What a built-in resolver may read: the participating packages by id, then
// the manager's selections.
struct ModBuiltinResolverContext {
  const std::map<std::string, ModPackage>& packages;
  const std::map<std::string, ModSelection>& selections;
};

// Appends writes and error texts; true on success.
using ModBuiltinResolver =
    std::function<bool(const ModPackage&, const ModSelection&, const ModBuiltinResolverContext&,
                       std::vector<ModResolution::Write>&, std::vector<std::string>&)>;

// A plugin id is available when at least one of its callbacks is set.
struct RegisteredPlugin {
  std::function<void()> activate;
  std::function<void()> vblank;
};

// Created empty on first use.
std::map<std::string, ModBuiltinResolver>& builtin_resolvers();
std::map<std::string, RegisteredPlugin>& registered_plugins();

}  // namespace TarvelV4

#endif
