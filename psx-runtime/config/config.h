/* Public interface of the configuration subsystem. Compiles as C and as C++;
 * the C part is the game-options persistence (game_options.h). The rest is
 * C++ only: the game.toml reader with its runtime block (game_config.h,
 * runtime_config.h), settings.toml (user_settings.h), the BIOS profile
 * (bios_profile.h), the PS-X EXE reader (ps1_exe.h) and the TOML text checks
 * (toml_guard.h) have headers of their own, included below.
 *
 * [SECTION] BIOS ROM lookup */
#ifndef PSX_CONFIG_H
#define PSX_CONFIG_H

#include "psx-runtime/config/game_options.h"

#ifdef __cplusplus
#include <filesystem>
#include <string>

#include "psx-runtime/config/bios_profile.h"
#include "psx-runtime/config/game_config.h"
#include "psx-runtime/config/ps1_exe.h"
#include "psx-runtime/config/toml_guard.h"
#include "psx-runtime/config/user_settings.h"

namespace TarvelV4 {

/* ---- [SECTION] BIOS ROM lookup ----------------------------------------------
 * Finds a BIOS image by the model token in its name (bios-scph1001.bin gives
 * SCPH1001) when the configured path names no file: a .bin or .rom file with
 * the same token beside the path, then in the "bios" folder there. Returns the
 * input unchanged when nothing better is found; never throws. */
std::filesystem::path resolve_bios_rom(const std::filesystem::path& requested);
std::string bios_model_token(const std::filesystem::path& path);
bool bios_name_matches(const std::filesystem::path& candidate, const std::string& token);

}  // namespace TarvelV4
#endif

#endif
