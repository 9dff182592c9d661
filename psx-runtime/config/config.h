/* Public interface of the configuration subsystem. Compiles as C and as C++;
 * everything here is C++ only: the game.toml reader (game_config.h), the
 * PS-X EXE reader (ps1_exe.h) and the TOML text checks (toml_guard.h) have
 * headers of their own, included below.
 *
 * [SECTION] BIOS ROM lookup */
#ifndef PSX_CONFIG_H
#define PSX_CONFIG_H

#ifdef __cplusplus
#include <filesystem>
#include <string>

#include "psx-runtime/config/game_config.h"
#include "psx-runtime/config/ps1_exe.h"
#include "psx-runtime/config/toml_guard.h"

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
