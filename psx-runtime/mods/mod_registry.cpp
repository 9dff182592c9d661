// The registries of trusted plugins, built-in resolvers and function-entry
// plugins (see mod_registry.h), with the C registration functions of the
// plugin interface and the function-entry hook the dispatcher calls.
#include "psx-runtime/mods/mod_registry.h"

#include <cstdint>

#include "psx-runtime/mods/mod_plugin.h"
#include "psx-runtime/mods/mod_values.h"

namespace TarvelV4 {

namespace {

// Keeps compiled-in functions under names, so that packages can refer to them by text. A plugin id
// leads to one entry with a slot for each kind of call; registering and invoking take a pointer to
// the slot's member, which lets both kinds share one path. Function-entry hooks sit in a list
// instead, in registration order, and are found by address. A plugin or resolver must be
// registered before a plan that needs it is resolved, since resolution reports a missing one as an
// error.
struct RegisteredPlugin {
  ModPluginFn activation_fn = nullptr;
  ModPluginFn vblank_fn = nullptr;
};

struct FunctionEntryPlugin {
  std::string name;
  std::uint32_t address = 0;
  PsxModFunctionEntryFn callback = nullptr;
};

struct Registries {
  std::map<std::string, RegisteredPlugin> registered_plugins;
  std::map<std::string, ModBuiltinResolver> builtin_resolvers;
  std::vector<FunctionEntryPlugin> function_entry_plugins;
};

// Created on first use: registrations may run from static initialisers.
Registries& registries() {
  static Registries r;
  return r;
}

bool register_plugin(const std::string& plugin_id, ModPluginFn fn, ModPluginFn RegisteredPlugin::*slot) {
  // Checked before the lookup below, which inserts an entry for an unknown id; a refused
  // registration thus leaves no empty entry behind.
  if (!valid_identifier(plugin_id) || !fn) return false;
  RegisteredPlugin& entry = registries().registered_plugins[plugin_id];
  // The entry may exist already from the other kind: an id registered for activation can still
  // gain a vertical-blank function.
  if (entry.*slot) return false;
  entry.*slot = fn;
  return true;
}

void invoke(const std::string& plugin_id, ModPluginFn RegisteredPlugin::*slot) {
  const auto& plugins = registries().registered_plugins;
  const auto it = plugins.find(plugin_id);
  // The plan lists plugins without regard to kind, so one that has no function in this slot is
  // simply passed over.
  if (it != plugins.end() && it->second.*slot) (it->second.*slot)();
}

}  // namespace

bool mod_register_activation_plugin(const std::string& plugin_id, ModPluginFn activation) {
  return register_plugin(plugin_id, activation, &RegisteredPlugin::activation_fn);
}

bool mod_register_vblank_plugin(const std::string& plugin_id, ModPluginFn vblank) {
  return register_plugin(plugin_id, vblank, &RegisteredPlugin::vblank_fn);
}

bool mod_register_builtin_resolver(const std::string& name, ModBuiltinResolver resolver) {
  // An empty std::function is refused here because calling it later would throw.
  if (!valid_identifier(name) || !resolver) return false;
  return registries().builtin_resolvers.emplace(name, std::move(resolver)).second;
}

bool mod_plugin_registered(const std::string& plugin_id) {
  const auto& plugins = registries().registered_plugins;
  const auto it = plugins.find(plugin_id);
  return it != plugins.end() && (it->second.activation_fn || it->second.vblank_fn);
}

void mod_invoke_activation_plugin(const std::string& plugin_id) { invoke(plugin_id, &RegisteredPlugin::activation_fn); }

void mod_invoke_vblank_plugin(const std::string& plugin_id) { invoke(plugin_id, &RegisteredPlugin::vblank_fn); }

const ModBuiltinResolver* mod_builtin_resolver(const std::string& name) {
  const auto& resolvers = registries().builtin_resolvers;
  const auto it = resolvers.find(name);
  // Points into the map, whose nodes do not move: it survives later registrations, but not
  // mod_registry_reset.
  return it == resolvers.end() ? nullptr : &it->second;
}

void mod_registry_reset() { registries() = Registries{}; }

}  // namespace TarvelV4

using namespace TarvelV4;

extern "C" int psx_mod_register_activation_plugin(const char* plugin_id, PsxModPluginFn activation) {
  // The null test has to come first, as the call builds a std::string from the pointer.
  return plugin_id && mod_register_activation_plugin(plugin_id, activation) ? 1 : 0;
}

extern "C" int psx_mod_register_vblank_plugin(const char* plugin_id, PsxModPluginFn vblank) {
  return plugin_id && mod_register_vblank_plugin(plugin_id, vblank) ? 1 : 0;
}

extern "C" int psx_mod_register_function_entry_plugin(const char* name, uint32_t address,
                                                      PsxModFunctionEntryFn callback) {
  if (!name || !*name || !callback || address == 0) return 0;
  auto& hooks = registries().function_entry_plugins;
  for (const FunctionEntryPlugin& hook : hooks) {
    // Only the pair is unique: one name may hook several addresses, and several names may hook the
    // same address.
    if (hook.address == address && hook.name == name) return 0;
  }
  hooks.push_back({name, address, callback});
  return 1;
}

// Per interpreted entry: a walk over a list that is empty unless something
// registered a hook.
extern "C" void psx_mod_function_entry(struct CPUState* ctx, uint32_t address) {
  if (!ctx) return;
  const auto& hooks = registries().function_entry_plugins;
  // By index: a callback may register further hooks.
  for (std::size_t i = 0; i < hooks.size(); i++) {
    // The size is read again in each round, so a hook that a callback adds for this same address
    // still runs in this pass.
    if (hooks[i].address == address) hooks[i].callback(ctx, address);
  }
}
