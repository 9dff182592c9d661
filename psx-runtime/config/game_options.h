/* Game options: the schema game_options.toml (guest RAM locations of the
 * game's own option values) and the persisted values, kept across runs in
 * "<game id>.options" in the writable-state folder: saved from guest RAM at
 * exit, read back and range-checked at the next start, and handed to guest
 * code through the store filter at each option's initialising store.
 * Compiles as C and C++. */
#ifndef PSX_CONFIG_GAME_OPTIONS_H
#define PSX_CONFIG_GAME_OPTIONS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Guest memory and run state the persistence reads through. The host binds
 * the core's accessors with game_options_bind_core(); tests bind their own.
 * unrecoverable_stop answers 1 once the emulation stopped unrecoverably:
 * guest RAM is then not trusted and nothing is saved. */
typedef struct GameOptionsGuest {
  uint8_t (*read_byte)(uint32_t address);
  int (*unrecoverable_stop)(void);
} GameOptionsGuest;

/* Binds the guest view (copied); NULL unbinds. Unbound, nothing is saved and
 * the report's current values read 0. */
void game_options_bind_guest(const GameOptionsGuest* guest);
/* Binds psx_read_byte and psx_fatal_halt_entered of the guest execution core. */
void game_options_bind_core(void);
/* Routes the stores at the options' initialising store PCs (init_store_pc)
 * through psx_game_option_store, so the held values reach guest RAM when the
 * game initialises them; count 0 disarms. Needs the core, as bind_core. */
void game_options_arm_init_stores(const uint32_t* pcs, int32_t count);

/* Arms up to 32 options (a further call disarms and arms afresh) and reads
 * the ".options" file at path. mins and maxs may be NULL (no limit). */
void game_options_configure(const char* path, const uint32_t* addrs, const uint8_t* sizes, const char* const* names,
                            const int32_t* mins, const int32_t* maxs, int32_t count);
/* Store filter for compiled guest code: the value held from the file for the
 * option at this RAM address (any segment), else the given value. */
uint32_t psx_game_option_store(uint32_t address, uint32_t value);
/* Exit handler: writes the armed options' current values. Skipped after an
 * unrecoverable stop, when nothing was loaded and every value is 0, and when
 * the file already holds exactly these values. */
void game_options_save_now(void);
/* One JSON object of the armed state into buf (bounded); returns the length
 * of the complete report, which exceeds cap when it was cut. */
int32_t game_options_debug_json(char* buf, int32_t cap);

#ifdef __cplusplus
}

#include <filesystem>
#include <string>
#include <vector>

namespace TarvelV4 {

struct GameOption {
  std::string name;  // also the key in the ".options" file
  uint32_t addr = 0;
  int32_t size = 1;  // bytes, little-endian: 1 or 2
  uint32_t init_store_pc = 0;
  bool has_range = false;
  int64_t min = 0;
  int64_t max = 0;
};

struct GameOptions {
  std::vector<GameOption> options;  // file order
};

/* Reads game_options.toml; a missing file gives no options. Throws
 * std::runtime_error (or the TOML library's error) on any problem. */
GameOptions load_game_options(const std::filesystem::path& path);

}  // namespace TarvelV4
#endif

#endif
