// The mod runtime: turns the user's mod selections into the plan the running
// game gets and applies it. The host initialises it once at start-up,
// commits after the launcher (or clears it for a netplay session), activates
// the plan's plugins and boots the derived disc image when the plan has one;
// the dispatcher, the drive's sector reads, the vertical-blank tick and state
// loads call the hooks at the end of this header. Every entry point runs on
// the main thread; failures come back as text.
#ifndef PSX_RUNTIME_MODS_MOD_RUNTIME_H
#define PSX_RUNTIME_MODS_MOD_RUNTIME_H

#include <cstdint>
#include <filesystem>
#include <string>

struct RecompLauncherCModProvider;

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

// The launcher's mod provider table (launcher/recomp_launcher_mods.h):
// constant for the life of the process; its functions work on the runtime's
// state, also before initialisation (the catalog is then empty).
RecompLauncherCModProvider* mod_runtime_launcher_provider();

// The active plan's fingerprint (empty without one).
const std::string& mod_runtime_fingerprint();
// The derived disc image to boot instead of the chosen disc, or empty.
const std::filesystem::path& mod_runtime_effective_disc_path();

// What the runtime reaches of the emulated machine (the program fills it with
// the core's memory map, code tracking, mod memory windows and the GPU's
// picture facts). An empty slot is a neighbour that is not present: reads
// give 0, writes and marks do nothing, allocations fail.
struct ModGuestServices {
  std::uint8_t (*read_byte)(std::uint32_t address);
  std::uint16_t (*read_half)(std::uint32_t address);
  std::uint32_t (*read_word)(std::uint32_t address);
  void (*write_byte)(std::uint32_t address, std::uint8_t value);
  void (*write_half)(std::uint32_t address, std::uint16_t value);
  void (*write_word)(std::uint32_t address, std::uint32_t value);
  // Code written into RAM from outside the CPU, by physical address.
  void (*mark_executable_range)(std::uint32_t physical, std::uint32_t length);
  std::uint32_t (*mod_memory_alloc)(std::uint32_t size, std::uint32_t alignment);
  std::uint32_t (*gpu_dma_memory_alloc)(std::uint32_t size, std::uint32_t alignment);
  std::int32_t (*widescreen_x_margin)(void);
  // Width and visible height of the picture being displayed.
  void (*display_size)(std::uint32_t* width, std::uint32_t* height);
  bool (*game_started)(void);
};
void mod_runtime_set_guest_services(const ModGuestServices* services);  // copied; null clears
const ModGuestServices& mod_runtime_guest_services();

}  // namespace TarvelV4

// ---- Hooks of the running machine (plain functions for its hook tables) -------
extern "C" {
// Every dispatched guest address: the plan's boot-executable writes are
// checked and made when the boot entry is first dispatched.
void mod_runtime_on_dispatch(std::uint32_t pc);
// After every restored state image: the boot-executable writes again.
void mod_runtime_on_savestate_loaded(void);
// Arms the disc-sector patches (per session, once the disc is identified).
void mod_runtime_enable_disc_patches(void);
// Every sector the drive reads: raw 1 for a 2,352-byte sector, 0 for its
// 2,048 user-data bytes; patched in place.
void mod_runtime_patch_disc_sector(std::uint32_t lba, int raw, std::uint8_t* buffer, std::uint32_t size);
// The plan's plugins: activation once per run, then every vertical blank.
void mod_runtime_activate_plugins(void);
void mod_runtime_on_vblank(void);
}

#endif
