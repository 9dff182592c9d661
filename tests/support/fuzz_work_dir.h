// The temporary folder of one libFuzzer process: made fresh under the
// system's temporary folder (scripts/fuzz.sh points TMPDIR at a folder of
// the target's own) with a name no other process uses, and removed when the
// process exits. Fuzz targets write their input files only here.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>

namespace vor_fuzz {

namespace detail {
inline std::filesystem::path& work_dir_path() {
  static std::filesystem::path path;
  return path;
}
inline void remove_work_dir() {
  std::error_code ec;
  std::filesystem::remove_all(work_dir_path(), ec);
}
}  // namespace detail

// The folder, made on the first call; `target` names it for people.
inline const std::filesystem::path& work_dir(const char* target) {
  std::filesystem::path& dir = detail::work_dir_path();
  if (dir.empty()) {
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    std::random_device random;
    for (;;) {
      const std::filesystem::path candidate = base / (std::string(target) + "-" + std::to_string(random()));
      std::error_code ec;
      if (std::filesystem::create_directory(candidate, ec)) {
        dir = candidate;
        break;
      }
      if (ec) std::abort();  // no temporary folder to work in
    }
    std::atexit(detail::remove_work_dir);
  }
  return dir;
}

}  // namespace vor_fuzz
