// Fuzzes the manifest reader: any text as manifest.toml, next to one small
// payload file that overlays and derived discs may name. The reader must
// return (never throw or crash), and a refusal must carry the path prefix.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "psx-runtime/mods/mod_manifest.h"
#include "tests/support/fuzz_work_dir.h"

namespace {

namespace fs = std::filesystem;

// The package folder inside the process's own folder, made for each input
// and removed after it.
const fs::path& fuzz_folder() {
  static const fs::path folder = vor_fuzz::work_dir("mod_manifest_fuzz") / "package";
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fs::create_directories(fuzz_folder());
  std::ofstream(fuzz_folder() / "x.bin", std::ios::binary) << "payload bytes";
  const fs::path path = fuzz_folder() / "manifest.toml";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  TarvelV4::ModPackage package;
  std::string error;
  if (!TarvelV4::ModPackageManager::read_manifest(path, package, &error)) {
    const std::string prefix = path.string() + ": ";
    if (error.compare(0, prefix.size(), prefix) != 0 || error.size() == prefix.size()) std::abort();
  }
  std::error_code ec;
  fs::remove_all(fuzz_folder(), ec);
  return 0;
}
