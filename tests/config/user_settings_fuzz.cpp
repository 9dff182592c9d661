// Fuzzes settings.toml: any text is read, the record written and read back,
// and the second write must equal the first (the writer only writes what
// the reader takes back). The same text also goes through the game.toml
// controller edit. Everything stays in this process's own temporary folder.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "psx-runtime/config/user_settings.h"

namespace {

namespace fs = std::filesystem;

const fs::path& fuzz_folder() {
  static const fs::path folder = [] {
    fs::path f = fs::temp_directory_path() / ("user_settings_fuzz_" + std::to_string(std::random_device{}()));
    fs::create_directories(f);
    return f;
  }();
  return folder;
}

void put(const fs::path& p, const uint8_t* data, size_t size) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), (std::streamsize)size);
}

std::string get(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path& dir = fuzz_folder();
  put(dir / "settings.toml", data, size);
  const TarvelV4::UserSettings first = TarvelV4::load_user_settings(dir / "settings.toml");
  if (TarvelV4::save_user_settings(dir / "out1.toml", first)) {
    const TarvelV4::UserSettings again = TarvelV4::load_user_settings(dir / "out1.toml");
    if (again.parse_error || !TarvelV4::save_user_settings(dir / "out2.toml", again) ||
        get(dir / "out1.toml") != get(dir / "out2.toml")) {
      std::fprintf(stderr, "settings.toml written by the writer does not read back the same\n");
      std::abort();
    }
  }
  put(dir / "game.toml", data, size);
  TarvelV4::upsert_game_toml_controller_bool(dir / "game.toml", "multitap_analog", true);
  return 0;
}
