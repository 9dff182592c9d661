// Fuzzes archive installation: any bytes as a ZIP archive, installed into a
// mods root inside this process's own temporary folder. Installation must
// return (never throw or crash); a refused archive leaves no installed
// folder and no staging folder behind.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "psx-runtime/mods/mod_manager.h"
#include "psx-runtime/mods/mod_zip.h"

namespace {

namespace fs = std::filesystem;

const fs::path& fuzz_folder() {
  static const fs::path folder =
      fs::temp_directory_path() / ("mod_zip_fuzz_" + std::to_string(std::random_device{}()));
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::uint8_t> bytes(data, data + size);
  std::vector<TarvelV4::ZipEntry> entries;
  std::string error;
  TarvelV4::zip_read_directory(bytes, entries, &error);

  fs::create_directories(fuzz_folder());
  const fs::path archive = fuzz_folder() / "archive.zip";
  {
    std::ofstream out(archive, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const fs::path mods = fuzz_folder() / "mods";
  TarvelV4::ModPackageManager manager(mods);
  if (!manager.install_archive(archive, nullptr, nullptr, &error)) {
    std::error_code ec;
    if (error.empty() || fs::exists(mods / "installed", ec)) std::abort();
    if (fs::exists(mods / ".staging", ec) && !fs::is_empty(mods / ".staging", ec)) std::abort();
  }
  std::error_code ec;
  fs::remove_all(fuzz_folder(), ec);
  return 0;
}
