// BIOS profile: a TOML file describing one BIOS image for the recompilation
// toolchain (ROM, load and entry addresses, code-generation seeds and output,
// kernel vector tables, RAM copies, install slots, the two addresses that
// gate the runtime's BIOS shortcuts). Library interface; no start-up path
// of the program reads one.
#ifndef PSX_CONFIG_BIOS_PROFILE_H
#define PSX_CONFIG_BIOS_PROFILE_H

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace TarvelV4 {

struct BiosVectorTable {
  uint32_t ram_addr = 0;
  int32_t index_reg = 0;
  uint32_t table_rom_addr = 0;
  int32_t table_count = 0;
  uint32_t table_ram_addr = 0;
};

struct BiosAlias {
  uint32_t ram_addr = 0;
  uint32_t target_key = 0;
};

struct BiosAddrCopy {
  std::string name;
  uint32_t rom_lo = 0, rom_hi = 0, ram_lo = 0, runtime_base = 0;
  bool dispatch_from_ram = false;  // dispatch_key "ram" (true) or "rom"
  bool kernel_bless = false;
};

struct BiosProfile {
  std::filesystem::path profile_path;
  std::filesystem::path project_root;
  std::string name;
  std::string id;
  std::filesystem::path rom_path;
  uint32_t load_address = 0;
  uint32_t entry_address = 0;
  uint32_t text_size = 0;
  std::string image_sha256;
  bool redistributable = false;
  std::filesystem::path seeds_path;
  std::filesystem::path out_dir;
  bool strict = true;
  std::string out_stem;
  std::vector<BiosVectorTable> vector_tables;
  std::vector<BiosAlias> aliases;
  std::vector<BiosAddrCopy> copies;
  std::vector<uint32_t> install_slots;
  uint32_t shell_entry = 0;         // enables the boot skip
  uint32_t deliver_event_ret = 0;   // enables the kernel-call emulation tier
};

// Reads and checks a BIOS profile. Throws std::runtime_error with a message
// naming the file, or the TOML library's error for a missing required key or
// a value of the wrong type.
BiosProfile load_bios_config(const std::filesystem::path& path);

}  // namespace TarvelV4

#endif
