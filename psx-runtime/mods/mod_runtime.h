// The mod runtime: turns the user's mod selections into the plan the running
// game gets and keeps it for the hooks that apply it. The host initialises it
// once at start-up, commits after the launcher (or clears it for a netplay
// session) and boots the derived disc image when the plan has one. Every
// entry point runs on the main thread; failures come back as text.
#ifndef PSX_RUNTIME_MODS_MOD_RUNTIME_H
#define PSX_RUNTIME_MODS_MOD_RUNTIME_H

#include <cstdint>
#include <filesystem>
#include <string>

namespace TarvelV4 {

// Starts from scratch on the mods root: scans the packages, loads the
// selections and hashes the program image (one that cannot be hashed is no
// error). False with the manager's message in `error` when the scan or the
// state file fails; the runtime then stays uninitialised and every other entry
// point does nothing. The entry PC is kept as its physical address.
bool mod_runtime_initialize(const std::filesystem::path& mods_root, const std::string& game_id,
                            std::uint32_t entry_pc, const std::filesystem::path& program_image,
                            std::string* error = nullptr);

// Resolves the selections for this game and disc, checks the overlays'
// stock bytes, builds or reuses the derived disc, saves the selections and
// only then makes the plan active. False with the reason in `error` (and
// kept as the runtime's last error); the previous plan stays in force. True
// without doing anything while the runtime is not initialised.
bool mod_runtime_commit(const std::filesystem::path& disc_path, std::string* error = nullptr);

// Drops the active plan for a netplay session (always the game without mods);
// the selections, state.toml and the derived-disc cache stay. Always true;
// `error` is emptied.
bool mod_runtime_clear_for_netplay(std::string* error = nullptr);

// The active plan's fingerprint (empty without one).
const std::string& mod_runtime_fingerprint();
// The derived disc image to boot instead of the chosen disc, or empty.
const std::filesystem::path& mod_runtime_effective_disc_path();

}  // namespace TarvelV4

#endif
