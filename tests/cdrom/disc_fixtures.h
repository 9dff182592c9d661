// Tiny disc fixtures made at run time: a temporary folder, an ISO9660 image
// from genisoimage, our own raw-sector writer (2,352-byte Mode 2 Form 1 data
// sectors and CD audio sectors), cue sheets and CHD files from chdman.
// Shared by the disc tests and the disc benchmark; independent of GoogleTest.
#ifndef VOR_TESTS_CDROM_DISC_FIXTURES_H
#define VOR_TESTS_CDROM_DISC_FIXTURES_H

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace disc_fixtures {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// A fresh folder under the system's temporary folder, removed on destruction.
struct TempDir {
  fs::path path;
  TempDir() {
    uint8_t r[8] = {0};
    plat_random_bytes(r, sizeof r);
    char name[64];
    std::snprintf(name, sizeof name, "vor-disc-%02x%02x%02x%02x%02x%02x%02x%02x", r[0], r[1], r[2], r[3],
                  r[4], r[5], r[6], r[7]);
    path = fs::temp_directory_path() / name;
    fs::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  fs::path operator/(const std::string& leaf) const { return path / leaf; }
};

inline void write_file(const fs::path& p, const void* data, size_t size) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char*>(data), (std::streamsize)size);
}
inline void write_file(const fs::path& p, const std::string& text) { write_file(p, text.data(), text.size()); }
inline void write_file(const fs::path& p, const Bytes& bytes) { write_file(p, bytes.data(), bytes.size()); }

inline Bytes read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Runs a program with an argument vector; returns true on exit code 0, with
// its output in *output.
inline bool run_tool(const std::vector<std::string>& args, const fs::path& cwd, std::string* output) {
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  static char out[16384];
  int code = -1;
  const std::string dir = cwd.string();
  const int rc = plat_run_capture(argv.data(), dir.c_str(), 60000, &code, out, sizeof out);
  if (output) *output = out;
  return rc == 1 && code == 0;
}

// An ISO9660 image of the given files (paths inside the image, "DIR/NAME"
// for one level of folders) made by genisoimage. Returns its bytes, empty
// with the reason in *error on failure.
inline Bytes make_iso(const fs::path& work, const std::vector<std::pair<std::string, std::string>>& files,
                      const std::string& volume_id, std::string* error) {
  const fs::path tree = work / "iso-tree";
  std::error_code ec;
  fs::remove_all(tree, ec);
  fs::create_directories(tree);
  for (const auto& f : files) write_file(tree / f.first, f.second);
  const fs::path out = work / "made.iso";
  std::string log;
  if (!run_tool({"genisoimage", "-quiet", "-V", volume_id, "-o", out.string(), tree.string()}, work, &log)) {
    if (error) *error = "genisoimage failed (is it installed?): " + log;
    return {};
  }
  Bytes iso = read_file(out);
  fs::remove(out, ec);
  fs::remove_all(tree, ec);
  return iso;
}

inline uint8_t to_bcd(uint32_t v) { return (uint8_t)(((v / 10) << 4) | (v % 10)); }

// Our raw-sector writer: each 2,048-byte sector of a cooked image becomes a
// 2,352-byte Mode 2 Form 1 sector (sync, MSF header at lba + 150, subheader,
// user data at offset 24; EDC/ECC left zero, which no reader here checks).
inline Bytes raw_from_cooked(const Bytes& cooked) {
  const size_t sectors = cooked.size() / 2048;
  Bytes raw(sectors * 2352, 0);
  for (size_t s = 0; s < sectors; s++) {
    uint8_t* r = raw.data() + s * 2352;
    r[0] = 0;
    for (int i = 1; i <= 10; i++) r[i] = 0xFF;
    r[11] = 0;
    const uint32_t a = (uint32_t)s + 150;
    r[12] = to_bcd(a / 4500);
    r[13] = to_bcd((a / 75) % 60);
    r[14] = to_bcd(a % 75);
    r[15] = 2;
    const uint8_t sub[4] = {0, 0, 0x08, 0};
    for (int i = 0; i < 8; i++) r[16 + i] = sub[i % 4];
    std::copy(cooked.begin() + (long)(s * 2048), cooked.begin() + (long)((s + 1) * 2048), r + 24);
  }
  return raw;
}

// CD audio sectors (16-bit little-endian stereo) with a pattern that differs
// in every byte position and sector.
inline Bytes audio_sectors(uint32_t count, uint32_t seed = 1) {
  Bytes a((size_t)count * 2352);
  for (size_t i = 0; i < a.size(); i++) a[i] = (uint8_t)((i * 131 + (i / 2352) * 7 + seed * 29) ^ (i >> 9));
  return a;
}

// chdman createcd from a cue sheet; false with its output in *error.
inline bool make_chd(const fs::path& cue, const fs::path& chd, std::string* error) {
  std::string log;
  if (!run_tool({"chdman", "createcd", "-i", cue.string(), "-o", chd.string(), "-f"}, cue.parent_path(),
                &log)) {
    if (error) *error = "chdman createcd failed (chdman comes with mame-tools, installed by the bootstrap): " + log;
    return false;
  }
  return true;
}

// The two-track set several disc tests share, written into `folder`:
// "game (Track 1).bin" holding the given raw data track, "game (Track 2).bin"
// holding audio_sectors(audio) (the first 150 of them its pregap) and the cue
// sheet "game.cue" naming both. Returns the cue sheet's path.
inline fs::path write_two_track_set(const fs::path& folder, const Bytes& raw_data_track, uint32_t audio) {
  write_file(folder / "game (Track 1).bin", raw_data_track);
  write_file(folder / "game (Track 2).bin", audio_sectors(audio));
  const fs::path cue = folder / "game.cue";
  write_file(cue,
             "FILE \"game (Track 1).bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n"
             "FILE \"game (Track 2).bin\" BINARY\n  TRACK 02 AUDIO\n    INDEX 00 00:00:00\n"
             "    INDEX 01 00:02:00\n");
  return cue;
}

// The fixture most tests share: a small PlayStation-style data track with a
// SYSTEM.CNF, a boot executable and a file in a sub-folder.
inline std::vector<std::pair<std::string, std::string>> sample_disc_files(const std::string& cnf) {
  std::string exe(5000, 'X');
  for (size_t i = 0; i < exe.size(); i++) exe[i] = (char)('A' + i % 26);
  std::string data(3000, 0);
  for (size_t i = 0; i < data.size(); i++) data[i] = (char)(i * 7);
  return {{"SYSTEM.CNF", cnf}, {"SLUS_123.45", exe}, {"DATA/TRACK.DAT", data}};
}

}  // namespace disc_fixtures

#endif
