// Storage of the built-in resolver and plugin registries (see mod_registry.h).
#include "psx-runtime/mods/mod_registry.h"

namespace TarvelV4 {

std::map<std::string, ModBuiltinResolver>& builtin_resolvers() {
  static std::map<std::string, ModBuiltinResolver> registry;
  return registry;
}

std::map<std::string, RegisteredPlugin>& registered_plugins() {
  static std::map<std::string, RegisteredPlugin> registry;
  return registry;
}

}  // namespace TarvelV4
