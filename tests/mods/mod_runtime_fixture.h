// What the mod runtime tests share: packages written straight into a mods
// root, small raw disc images with a byte pattern, named pipes, decoder
// scripts, VCDIFF patches made by the real xdelta3, and the SHA-256 text of
// a byte range.
#ifndef TESTS_MODS_MOD_RUNTIME_FIXTURE_H
#define TESTS_MODS_MOD_RUNTIME_FIXTURE_H

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "mod_fixture.h"
#include "psx-runtime/mods/mod_values.h"
#include "tests/cdrom/disc_fixtures.h"

namespace TarvelV4::test {

using Bytes = std::vector<std::uint8_t>;

inline std::string sha_of(const Bytes& bytes, std::size_t begin = 0, std::size_t size = std::string::npos) {
  const std::size_t n = size == std::string::npos ? bytes.size() - begin : size;
  return fingerprint_text(std::string_view(reinterpret_cast<const char*>(bytes.data()) + begin, n));
}

// Bytes that differ in every position, so a hash over the wrong range fails.
inline Bytes pattern(std::size_t size, std::uint32_t seed = 7) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; i++) out[i] = static_cast<std::uint8_t>((i * 31 + seed) ^ (i >> 8) ^ (i >> 16));
  return out;
}

inline void make_fifo(const fs::path& path) {
  fs::create_directories(path.parent_path());
  ::mkfifo(path.c_str(), 0600);
}

// A shell script the runtime may start as its decoder.
inline fs::path write_script(const fs::path& path, const std::string& body) {
  write_text(path, "#!/bin/sh\n" + body);
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  return path;
}

// The real encoder: the VCDIFF delta from `source` to `target`.
inline bool xdelta_encode(const fs::path& source, const fs::path& target, const fs::path& patch, std::string* log) {
  return disc_fixtures::run_tool({"xdelta3", "-e", "-f", "-s", source.string(), target.string(), patch.string()},
                                 patch.parent_path(), log);
}

// chdman createcd from a cue sheet into a CHD beside it. The names are
// given relative to their folder: chdman 0.251 corrupts its heap on some
// lengths of absolute paths.
inline bool make_chd_beside(const fs::path& cue, const std::string& chd_name, std::string* error) {
  std::string log;
  if (!disc_fixtures::run_tool({"chdman", "createcd", "-i", cue.filename().string(), "-o", chd_name, "-f"},
                               cue.parent_path(), &log)) {
    if (error) *error = "chdman createcd failed: " + log;
    return false;
  }
  return true;
}

// A legacy package with one derived disc, for any game.
inline std::string derived_disc_manifest(const std::string& id, const std::string& patch_name,
                                         const std::string& patch_sha256, std::uint64_t output_size,
                                         const std::string& output_sha256) {
  return legacy_manifest(id, "1.0.0") + "[[derived_disc]]\npatch = \"" + patch_name + "\"\npatch_sha256 = \"" +
         patch_sha256 + "\"\noutput_size = " + std::to_string(output_size) + "\noutput_sha256 = \"" +
         output_sha256 + "\"\n";
}

}  // namespace TarvelV4::test

#endif
