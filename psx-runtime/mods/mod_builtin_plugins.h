// The four built-in trusted plugins a mod feature may name: "psx.fast-loading"
// (load acceleration), "psx.cd-speed" (disc speed), "psx.pgxp" (precise
// geometry) and "psx.bezel" (bezel artwork). Each reads its settings through
// the plugin C interface and hands them to the program's switches, which the
// program gives here; the program registers them once at start-up, before
// any plan is resolved.
#ifndef PSX_RUNTIME_MODS_MOD_BUILTIN_PLUGINS_H
#define PSX_RUNTIME_MODS_MOD_BUILTIN_PLUGINS_H

#include <cstdint>

namespace TarvelV4 {

// The program's switches the built-ins turn (the host's mod-owned values
// check their ranges and report what they refuse). An empty slot is a switch
// this program does not have.
struct ModBuiltinPluginServices {
  int (*set_load_acceleration)(std::uint32_t multiplier, std::uint32_t release_frames);
  int (*set_disc_speed)(std::uint32_t divisor, std::uint32_t instant_budget);
  int (*set_bezel_artwork)(const char* path);
  void (*geometry_correction_set)(int on);
  void (*texture_correction_set)(int on);
  void (*pgxp_set_cpu_mode)(int on);
};

// Keeps a copy of the switches and registers the four activation plugins, in
// the order fast loading, CD speed, precise geometry, bezel. A second call
// only replaces the switches (the ids are taken).
void mod_register_builtin_plugins(const ModBuiltinPluginServices& services);

}  // namespace TarvelV4

#endif
