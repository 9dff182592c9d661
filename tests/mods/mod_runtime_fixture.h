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

// A feature-style package for any game whose one feature, on by default,
// names a plugin; `rest` holds the feature's [[option]] and [[resource]]
// tables.
inline std::string plugin_manifest(const std::string& package_id, const std::string& feature_id,
                                   const std::string& plugin_id, const std::string& rest = "") {
  return feature_manifest(package_id, "1.0.0",
                          feature_table(feature_id, "default_enabled = true\n") + rest + "[[plugin]]\nfeature = \"" +
                              feature_id + "\"\nid = \"" + plugin_id + "\"\n");
}

// A choice option of the feature whose only value, and so its default, is `value`.
inline std::string fixed_option(const std::string& feature_id, const std::string& option_id, const std::string& value) {
  return "[[option]]\nfeature = \"" + feature_id + "\"\nid = \"" + option_id + "\"\nlabel = \"" + option_id +
         "\"\ntype = \"choice\"\ndefault = \"" + value + "\"\nchoice = [{value = \"" + value + "\", label = \"" +
         option_id + "\"}]\n";
}

// A file resource of the feature.
inline std::string file_resource(const std::string& feature_id, const std::string& resource_id) {
  return "[[resource]]\nfeature = \"" + feature_id + "\"\nid = \"" + resource_id + "\"\nlabel = \"" +
         resource_id + "\"\n";
}

// The demo's subtitle mod, made in `work`: the stock data file with the
// subtitle in DATA.BIN ("LOADED FROM DISC") replaced by "PATCHED BY A MOD"
// (written as patched.bin), and a ZIP archive of package "subtitle" for the
// demo's game id and disc whose VCDIFF delta makes that change. `error` is
// set when something could not be made.
struct SubtitleMod {
  Bytes stock, patched;
  fs::path zip;
  std::string error;
};

inline SubtitleMod make_subtitle_mod(const fs::path& stock_bin, const fs::path& work) {
  SubtitleMod mod;
  mod.stock = disc_fixtures::read_file(stock_bin);
  const std::string old_text = "LOADED FROM DISC", new_text = "PATCHED BY A MOD";
  const auto at = std::search(mod.stock.begin(), mod.stock.end(), old_text.begin(), old_text.end());
  if (at == mod.stock.end()) {
    mod.error = "no subtitle in " + stock_bin.string();
    return mod;
  }
  mod.patched = mod.stock;
  std::copy(new_text.begin(), new_text.end(), mod.patched.begin() + (at - mod.stock.begin()));
  write_bytes(work / "patched.bin", mod.patched);
  if (!xdelta_encode(stock_bin, work / "patched.bin", work / "subtitle.vcdiff", &mod.error)) return mod;
  mod.error.clear();
  const Bytes patch = disc_fixtures::read_file(work / "subtitle.vcdiff");
  const std::string manifest =
      "format_version = 5\nid = \"subtitle\"\nversion = \"1.0.0\"\nname = \"New subtitle\"\n"
      "[[target]]\ngame_id = \"VORD-00001\"\ndisc_sha256 = \"" + sha_of(mod.stock) + "\"\n"
      "[[derived_disc]]\npatch = \"subtitle.vcdiff\"\npatch_sha256 = \"" + sha_of(patch) + "\"\noutput_size = " +
      std::to_string(mod.patched.size()) + "\noutput_sha256 = \"" + sha_of(mod.patched) + "\"\n";
  mod.zip = work / "subtitle.zip";
  write_bytes(mod.zip, make_zip({{"manifest.toml", bytes_of(manifest)}, {"subtitle.vcdiff", patch}}));
  return mod;
}

}  // namespace TarvelV4::test

#endif
