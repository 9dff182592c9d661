// Fuzzes the game.toml reader: any text as game.toml in a project folder of
// this process's own. The reader either returns a record or throws a
// standard exception; it must never crash, hang or read out of bounds.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <system_error>

#include "psx-runtime/config/game_config.h"

namespace {

namespace fs = std::filesystem;

const fs::path& fuzz_folder() {
  static const fs::path folder = [] {
    fs::path f = fs::temp_directory_path() / ("game_config_fuzz_" + std::to_string(std::random_device{}()));
    fs::create_directories(f / ".git");  // the project root
    return f;
  }();
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path config = fuzz_folder() / "game.toml";
  {
    std::ofstream out(config, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), (std::streamsize)size);
  }
  try {
    TarvelV4::load_game_config(config);
  } catch (const std::exception&) {
  }
  return 0;
}
