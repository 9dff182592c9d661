// The process-wide registries of the mod runtime: trusted plugins (functions
// compiled into the program, run when the active plan is activated and at
// every vertical blank), built-in resolvers (named by a package's
// "builtin:<name>" resolver) and function-entry plugins (run whenever the
// dispatcher interprets guest code at an address). Plan resolution asks
// whether a plugin is registered and looks resolvers up here. Main thread
// only; entries are never removed while the program runs.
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

using ModPluginFn = void (*)(void);

// Plugin ids and resolver names follow the package id rule (valid_identifier).
// A registration fails (false) for a bad id, a null or empty function, or an
// id that already has a function of that kind (the first one stays).
bool mod_register_activation_plugin(const std::string& plugin_id, ModPluginFn activation);
bool mod_register_vblank_plugin(const std::string& plugin_id, ModPluginFn vblank);
bool mod_register_builtin_resolver(const std::string& name, ModBuiltinResolver resolver);

// An entry exists and has at least one function.
bool mod_plugin_registered(const std::string& plugin_id);
// Run the entry's function of that kind; nothing when there is none.
void mod_invoke_activation_plugin(const std::string& plugin_id);
void mod_invoke_vblank_plugin(const std::string& plugin_id);
// The resolver registered under the name, or null.
const ModBuiltinResolver* mod_builtin_resolver(const std::string& name);

// Back to the empty registries of start-up (tests; the program never calls it).
void mod_registry_reset();

}  // namespace TarvelV4

#endif
