// The built-in plugins (see mod_builtin_plugins.h): activation functions
// that read fixed options of their own packages and turn the program's
// switches. A switch is on when its option is exactly "true"; numbers read
// as base-10 integers with a default for anything missing, malformed or
// below 1. The host's setters check the ranges.
#include "psx-runtime/mods/mod_builtin_plugins.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "psx-runtime/mods/mod_plugin.h"

namespace TarvelV4 {

namespace {

ModBuiltinPluginServices s_switches;

// The option is exactly "true" (read into a buffer of `capacity` bytes).
bool option_true(const char* package, const char* feature, const char* option, std::uint32_t capacity) {
  char value[32];
  return psx_mod_option_value(package, feature, option, value, capacity) && std::strcmp(value, "true") == 0;
}

// Leading white space and a sign are allowed, nothing may follow the digits;
// a number beyond 32 bits goes on as the largest one, which the host refuses.
std::uint32_t option_number(const char* package, const char* feature, const char* option, std::uint32_t fallback) {
  char value[32];
  if (!psx_mod_option_value(package, feature, option, value, sizeof value)) return fallback;
  char* end = nullptr;
  errno = 0;
  const long number = std::strtol(value, &end, 10);
  if (end == value || *end != '\0' || number < 1) return fallback;
  if (errno == ERANGE || static_cast<unsigned long>(number) > UINT32_MAX) return UINT32_MAX;
  return static_cast<std::uint32_t>(number);
}

constexpr const char* kFastLoadingPackage = "psx.enhancement.fast-loading";
constexpr const char* kCdSpeedPackage = "psx.enhancement.cd-speed";
constexpr const char* kPgxpPackage = "psx.enhancement.pgxp";

void builtin_fast_loading_activate() {
  if (!s_switches.set_load_acceleration) return;
  if (option_true(kFastLoadingPackage, "fast-loading", "uncapped", 16)) {
    s_switches.set_load_acceleration(0, 0);  // uncapped
    return;
  }
  s_switches.set_load_acceleration(option_number(kFastLoadingPackage, "fast-loading", "multiplier", 4), 0);
}

void builtin_cd_speed_activate() {
  if (!s_switches.set_disc_speed) return;
  if (option_true(kCdSpeedPackage, "cd-speed", "instant", 16)) {
    s_switches.set_disc_speed(0, option_number(kCdSpeedPackage, "cd-speed", "instant_budget", 32));
    return;
  }
  s_switches.set_disc_speed(option_number(kCdSpeedPackage, "cd-speed", "multiplier", 4), 0);
}

void builtin_pgxp_activate() {
  if (s_switches.geometry_correction_set) s_switches.geometry_correction_set(1);
  if (s_switches.texture_correction_set) s_switches.texture_correction_set(1);
  const bool cpu_mode = option_true(kPgxpPackage, "pgxp", "cpu_mode", 16);
  if (s_switches.pgxp_set_cpu_mode) s_switches.pgxp_set_cpu_mode(cpu_mode ? 1 : 0);
}

void builtin_bezel_activate() {
  char path[1024];
  if (!psx_mod_current_resource_path("artwork", path, sizeof path)) {
    std::printf("tarvel: bezel artwork enabled with no image selected\n");
    std::fflush(stdout);
    return;
  }
  if (s_switches.set_bezel_artwork) s_switches.set_bezel_artwork(path);
}

void psx_register_builtin_speed_plugins() {
  psx_mod_register_activation_plugin("psx.fast-loading", builtin_fast_loading_activate);
  psx_mod_register_activation_plugin("psx.cd-speed", builtin_cd_speed_activate);
}

void psx_register_builtin_pgxp_plugin() { psx_mod_register_activation_plugin("psx.pgxp", builtin_pgxp_activate); }

void psx_register_builtin_bezel_plugin() { psx_mod_register_activation_plugin("psx.bezel", builtin_bezel_activate); }

}  // namespace

void mod_register_builtin_plugins(const ModBuiltinPluginServices& services) {
  s_switches = services;
  psx_register_builtin_speed_plugins();
  psx_register_builtin_pgxp_plugin();
  psx_register_builtin_bezel_plugin();
}

}  // namespace TarvelV4
