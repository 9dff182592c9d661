// Fixtures the mod catalog tests share: a temporary mods root removed after
// the test, small manifest texts, and a tiny ZIP writer (stored entries and
// raw deflate through zlib) whose fields a test may spoil one at a time.
#ifndef TESTS_MODS_MOD_FIXTURE_H
#define TESTS_MODS_MOD_FIXTURE_H

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "psx-runtime/cdrom/cdrom.h"

namespace TarvelV4::test {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder; gone after the test.
class TempFolder {
 public:
  // Two random numbers in the name keep the folders of tests running side by side apart.
  // create_directories raises no error for a folder that exists already, so the name alone keeps
  // them separate.
  TempFolder() {
    std::random_device random;
    path_ = fs::temp_directory_path() / ("vor_mods_" + std::to_string(random()) + std::to_string(random()));
    fs::create_directories(path_);
  }
  ~TempFolder() {
    // The error_code overload keeps the destructor from throwing; when removal fails, the folder
    // stays behind and the test result does not change.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // A copy would hold the same path, and the first of the two to be destroyed would delete the
  // folder under the other.
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Creates the parent folders first, so a test can name a nested path in one call. Binary mode
// keeps "\n" as one byte on every platform, and the temporary stream is flushed and closed when
// the statement ends.
inline void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A missing file reads as an empty string, so a comparison with "" cannot tell the two apart.
inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_bytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Every path under `folder`, relative to it, sorted.
inline std::vector<std::string> tree(const fs::path& folder) {
  std::vector<std::string> paths;
  std::error_code ec;
  // The error_code overloads turn a missing folder into an empty list instead of an exception, and
  // tests rely on that to state that nothing is there. An error during the walk ends the list at
  // that point.
  for (fs::recursive_directory_iterator it(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // generic_string writes forward slashes on every platform, so expected lists can be spelled
    // one way. Folders are listed as well as files.
    paths.push_back(it->path().lexically_relative(folder).generic_string());
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

// A legacy (no [[feature]]) manifest for any game.
inline std::string legacy_manifest(const std::string& id, const std::string& version,
                                   const std::string& rest = "") {
  // `rest` goes in before [[target]], so it has to hold top-level keys: in TOML a key after a
  // table header belongs to that table.
  return "format_version = 5\nid = \"" + id + "\"\nversion = \"" + version + "\"\nname = \"" + id +
         "\"\n" + rest + "[[target]]\ngame_id = \"*\"\n";
}

// A feature-style manifest; `features` holds [[feature]] and later tables.
inline std::string feature_manifest(const std::string& id, const std::string& version,
                                    const std::string& features, const std::string& top = "") {
  return "format_version = 6\nid = \"" + id + "\"\nversion = \"" + version + "\"\nname = \"" + id +
         "\"\n" + top + "[[target]]\ngame_id = \"*\"\n" + features;
}

// `rest` ends up inside the [[feature]] table and may also open further tables after its own keys.
inline std::string feature_table(const std::string& id, const std::string& rest = "") {
  return "[[feature]]\nid = \"" + id + "\"\nname = \"Feature " + id + "\"\n" + rest;
}

inline std::vector<std::uint8_t> bytes_of(const std::string& text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

// Negative window bits make zlib leave out its own header and checksum, which gives the bare
// deflate stream that ZIP method 8 holds.
inline std::vector<std::uint8_t> raw_deflate(const std::vector<std::uint8_t>& data) {
  z_stream stream{};
  deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // deflateBound is the worst case for this input, so the single Z_FINISH call below can complete
  // the stream without a loop.
  std::vector<std::uint8_t> out(deflateBound(&stream, data.size()) + 16);
  stream.next_in = const_cast<Bytef*>(data.data());
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// One entry of a test archive. The central-directory fields follow from
// `data` and `method` unless a test overrides them.
struct ZipFile {
  std::string name;
  std::vector<std::uint8_t> data;
  // Only the value 8 makes make_zip compress; with another value `data` is copied as it is.
  std::uint16_t method = 8;
  std::optional<std::vector<std::uint8_t>> payload;  // bytes as stored (default: deflated or copied)
  // This and the two sizes below go into both the local and the central header, so an override
  // never makes the two disagree.
  std::optional<std::uint32_t> crc;
  std::optional<std::uint32_t> compressed_size;
  std::optional<std::uint32_t> uncompressed_size;
  std::uint16_t flags = 0;
};

struct ZipOptions {
  std::string comment;
  // Replaces the count in the end record only; the number of headers written stays that of
  // `files`.
  std::optional<std::uint16_t> entry_count;
};

// Low byte first, as ZIP wants it. Higher bits are dropped, so 65536 is written as 0.
inline void put16(std::vector<std::uint8_t>& out, std::uint32_t value) {
  out.push_back(static_cast<std::uint8_t>(value));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

inline void put32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  put16(out, value & 0xFFFF);
  put16(out, value >> 16);
}

// One pass fills two buffers: local headers with payloads go to `out`, and the matching central
// headers to `directory`, which is appended once the offsets are known.
inline std::vector<std::uint8_t> make_zip(const std::vector<ZipFile>& files, const ZipOptions& options = {}) {
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> directory;
  for (const ZipFile& file : files) {
    // An explicit payload replaces only the stored bytes. The checksum and the unpacked size below
    // still come from `data`, which is how a test makes them disagree.
    const std::vector<std::uint8_t> payload =
        file.payload ? *file.payload : (file.method == 8 ? raw_deflate(file.data) : file.data);
    const std::uint32_t crc = file.crc ? *file.crc : crc32_compute(file.data.data(), file.data.size());
    const std::uint32_t packed = file.compressed_size ? *file.compressed_size : static_cast<std::uint32_t>(payload.size());
    const std::uint32_t unpacked =
        file.uncompressed_size ? *file.uncompressed_size : static_cast<std::uint32_t>(file.data.size());
    // Has to be read before the local header is appended, because the central header points at the
    // start of that header.
    const auto offset = static_cast<std::uint32_t>(out.size());
    put32(out, 0x04034B50);
    put16(out, 20);
    put16(out, file.flags);
    put16(out, file.method);
    put32(out, 0);  // time and date
    put32(out, crc);
    put32(out, packed);
    put32(out, unpacked);
    put16(out, static_cast<std::uint32_t>(file.name.size()));
    put16(out, 0);
    out.insert(out.end(), file.name.begin(), file.name.end());
    out.insert(out.end(), payload.begin(), payload.end());
    // The fields up to the name length take 28 bytes, so a test can spoil that length at offset 28
    // of this header.
    put32(directory, 0x02014B50);
    put16(directory, 20);
    put16(directory, 20);
    put16(directory, file.flags);
    put16(directory, file.method);
    put32(directory, 0);
    put32(directory, crc);
    put32(directory, packed);
    put32(directory, unpacked);
    put16(directory, static_cast<std::uint32_t>(file.name.size()));
    put16(directory, 0);
    put16(directory, 0);
    put16(directory, 0);
    put16(directory, 0);
    put32(directory, 0);
    put32(directory, offset);
    directory.insert(directory.end(), file.name.begin(), file.name.end());
  }
  const auto directory_offset = static_cast<std::uint32_t>(out.size());
  out.insert(out.end(), directory.begin(), directory.end());
  const std::uint16_t count = options.entry_count ? *options.entry_count : static_cast<std::uint16_t>(files.size());
  // The end record is 22 bytes plus the comment. With an empty comment the directory offset fills
  // the four bytes before the last two.
  put32(out, 0x06054B50);
  put16(out, 0);
  put16(out, 0);
  put16(out, count);
  put16(out, count);
  put32(out, static_cast<std::uint32_t>(directory.size()));
  put32(out, directory_offset);
  put16(out, static_cast<std::uint32_t>(options.comment.size()));
  out.insert(out.end(), options.comment.begin(), options.comment.end());
  return out;
}

}  // namespace TarvelV4::test

#endif
