// Reader of the ZIP archives mod packages are installed from: single volume,
// stored or deflated entries, no encryption, no ZIP64. Sizes, CRC and method
// come from the central directory. Deflate data is inflated by zlib. Used by
// ModPackageManager::install_archive (and its fuzz target).
#ifndef PSX_RUNTIME_MODS_MOD_ZIP_H
#define PSX_RUNTIME_MODS_MOD_ZIP_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace TarvelV4 {

inline constexpr std::uint32_t kZipMaxEntries = 4096;
inline constexpr std::uint64_t kZipMaxExpandedBytes = 268435456;  // sum of declared sizes

struct ZipEntry {
  std::string name;  // as stored, every backslash turned into a slash
  std::uint16_t method = 0;
  std::uint32_t crc32 = 0;
  std::uint32_t compressed_size = 0;
  std::uint32_t uncompressed_size = 0;
  std::uint32_t local_header_offset = 0;
  bool directory = false;  // the name ends with a slash
};

// Reads and checks the central directory of a whole archive file: entry
// count, encryption, methods, safe names and the expanded-size limit, and a
// manifest.toml at the archive root. On false `error` holds the reason.
bool zip_read_directory(const std::vector<std::uint8_t>& file, std::vector<ZipEntry>& entries,
                        std::string* error);

// The unpacked bytes of one file entry: local header, payload, inflate or
// stored copy, exact declared length and CRC-32.
bool zip_entry_data(const std::vector<std::uint8_t>& file, const ZipEntry& entry,
                    std::vector<std::uint8_t>& out, std::string* error);

// Raw DEFLATE data that must unpack to exactly `expected` bytes; stops at
// the end of the final block (bytes after it are ignored).
bool inflate_deflate(const std::uint8_t* data, std::size_t size, std::size_t expected,
                     std::vector<std::uint8_t>& out);

}  // namespace TarvelV4

#endif
