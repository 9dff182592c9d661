// game.toml reader: the per-game description (program image, discs, netplay
// disc rules, code-generation settings and patches, code lists) read and
// checked in one pass into a GameConfig. The host calls load_game_config once
// at start-up; every refusal is an exception whose message names the file.
#ifndef PSX_CONFIG_GAME_CONFIG_H
#define PSX_CONFIG_GAME_CONFIG_H

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "psx-runtime/cdrom/disc_identity.h"

namespace TarvelV4 {

// One instruction patch applied before translation.
struct RecompilerPatch {
  std::string id;
  uint32_t address = 0;  // word-aligned; segment aliases are one site
  uint32_t expected = 0;
  uint32_t replacement = 0;
  std::string note;
};

struct GameConfig {
  std::filesystem::path config_path;
  std::filesystem::path project_root;
  // [game] (or [program])
  std::string name;
  std::string id;
  std::string region;
  int32_t players = 1;
  std::filesystem::path program_path;
  uint32_t load_address = 0;
  uint32_t entry_pc = 0;
  uint32_t text_size = 0;
  uint32_t stack_base = 0x801FFFF0;
  std::vector<std::filesystem::path> discs;
  std::vector<std::string> disc_serials;  // by position in discs
  bool has_disc_crc = false;
  uint32_t disc_crc = 0;
  std::string disc_sha1;
  // [netplay]
  NetplayDiscExpect netplay_disc;
  std::vector<std::string> required_disc_fps;  // by position in discs
  std::string local_viewport;                  // empty or "vertical_split"
  std::string local_viewport_aspect;           // empty, "16:9", "21:9" or "adaptive"
  // [recompiler]
  std::filesystem::path seeds_path;
  std::filesystem::path bios_thunks_path;
  std::filesystem::path bios_config_path;
  std::filesystem::path out_dir;
  bool strict = true;
  std::string discovery = "whole-image";
  std::string out_stem;
  std::vector<RecompilerPatch> patches;
  // Code lists
  std::vector<uint32_t> data_shard_funcs;
  std::vector<uint32_t> mod_function_entry_funcs;
  std::vector<uint32_t> hot_funcs;
  bool load_charge_batch = false;
  std::vector<uint32_t> load_charge_batch_funcs;
  // [load_accel.vsync_query]
  uint32_t vsync_query_func = 0;
  uint32_t vsync_query_counter_addr = 0;
  uint32_t vsync_query_gpustat_ptr_addr = 0;
  uint32_t vsync_query_timer1_ptr_addr = 0;
  uint32_t vsync_query_timer1_cache_addr = 0;
  std::vector<uint32_t> event_horizon_sites;
  std::vector<uint32_t> event_horizon_extra_sites;
  bool event_horizon_any = false;
  // [video]
  bool offer_vulkan = false;
};

// Reads and checks game.toml. Throws std::runtime_error with the reader's
// messages, or the TOML library's own exception for a missing required key,
// a value of the wrong type or a section that is not a table.
GameConfig load_game_config(const std::filesystem::path& path);

// The nearest of the file's folder and its seven closest ancestors holding
// ".gitignore", ".git" or "CMakeLists.txt"; the file's folder when none does.
std::filesystem::path find_project_root(const std::filesystem::path& config_file);

// Hexadecimal text to u32 as the C library reads it in base 16 (leading
// blanks, sign and "0x" allowed, trailing text ignored, minus negates modulo
// 2^32). Throws naming the field when there is no digit or the value is
// above 0xFFFFFFFF.
uint32_t parse_hex(const std::string& text, const std::string& field);

// The file name without a final ".bin" or ".exe" (any case).
std::string derive_out_stem(const std::string& file_name);

}  // namespace TarvelV4

#endif
