// ZIP central directory reader, entry extraction and raw inflate (zlib with a
// negative window size: no zlib or gzip wrapper). Every structure is checked
// against the file's bounds before it is read.
#include "psx-runtime/mods/mod_zip.h"

#include <zlib.h>

#include <limits>

#include "psx-runtime/cdrom/cdrom.h"
#include "psx-runtime/mods/mod_values.h"

namespace TarvelV4 {

namespace {

// Structure layouts (offsets from each structure's start).
constexpr std::uint32_t kEndSignature = 0x06054B50;
constexpr std::size_t kEndBytes = 22;
constexpr std::size_t kEndEntryCount = 10;
constexpr std::size_t kEndDirectorySize = 12;
constexpr std::size_t kEndDirectoryOffset = 16;
// The end record stores its comment length in 16 bits, which bounds how far back the record can
// start.
constexpr std::size_t kMaxCommentBytes = 65535;

constexpr std::uint32_t kCentralSignature = 0x02014B50;
constexpr std::size_t kCentralBytes = 46;
constexpr std::size_t kCentralFlags = 8;
constexpr std::size_t kCentralMethod = 10;
constexpr std::size_t kCentralCrc = 16;
constexpr std::size_t kCentralCompressed = 20;
constexpr std::size_t kCentralUncompressed = 24;
constexpr std::size_t kCentralNameLength = 28;
constexpr std::size_t kCentralExtraLength = 30;
constexpr std::size_t kCentralCommentLength = 32;
constexpr std::size_t kCentralLocalOffset = 42;

constexpr std::uint32_t kLocalSignature = 0x04034B50;
constexpr std::size_t kLocalBytes = 30;
constexpr std::size_t kLocalNameLength = 26;
constexpr std::size_t kLocalExtraLength = 28;

constexpr std::uint16_t kMethodStored = 0;
constexpr std::uint16_t kMethodDeflate = 8;

// Neither this nor le32 checks bounds: the caller must already know that the 2 or 4 bytes from
// "at" lie inside the file.
std::uint16_t le16(const std::vector<std::uint8_t>& file, std::size_t at) {
  return static_cast<std::uint16_t>(file[at] | file[at + 1] << 8);
}

std::uint32_t le32(const std::vector<std::uint8_t>& file, std::size_t at) {
  return static_cast<std::uint32_t>(file[at]) | static_cast<std::uint32_t>(file[at + 1]) << 8 |
         static_cast<std::uint32_t>(file[at + 2]) << 16 | static_cast<std::uint32_t>(file[at + 3]) << 24;
}

bool fail(std::string* error, std::string text) {
  if (error) *error = std::move(text);
  return false;
}

}  // namespace

// Finds the end record, then walks the central directory it points to, collecting entries in a
// local list. The output is cleared at the start and filled at the end, so a refused archive
// leaves it empty.
bool zip_read_directory(const std::vector<std::uint8_t>& file, std::vector<ZipEntry>& entries,
                        std::string* error) {
  entries.clear();
  const std::size_t size = file.size();
  // Must precede the subtraction below, which would wrap around for a shorter file.
  if (size < kEndBytes) return fail(error, "not a ZIP archive");
  std::size_t end = size - kEndBytes;
  if (le32(file, end) != kEndSignature) {
    // Backwards over a trailing comment of at most 65,535 bytes.
    const std::size_t lowest = size >= kEndBytes + kMaxCommentBytes ? size - kEndBytes - kMaxCommentBytes : 0;
    bool found = false;
    // The decrement happens in the test, so the first position tried is end - 1 and the last is
    // lowest itself, without the unsigned index wrapping below 0.
    for (std::size_t at = end; at-- > lowest;) {
      if (le32(file, at) == kEndSignature) {
        end = at;
        found = true;
        break;
      }
    }
    if (!found) return fail(error, "ZIP end record is missing");
  }
  const std::uint32_t count = le16(file, end + kEndEntryCount);
  const std::uint64_t directory_size = le32(file, end + kEndDirectorySize);
  const std::uint64_t directory_offset = le32(file, end + kEndDirectoryOffset);
  // Both fields were widened to 64 bits, so the sum of two 32-bit values cannot wrap and slip
  // under the file size.
  if (count > kZipMaxEntries || directory_offset + directory_size > size) {
    return fail(error, "ZIP central directory is invalid");
  }
  std::uint64_t expanded = 0;
  std::uint64_t at = directory_offset;
  std::vector<ZipEntry> read;
  read.reserve(count);
  bool has_manifest = false;
  for (std::uint32_t i = 0; i < count; i++) {
    // The bound is tested first, so the signature is read only when a whole fixed-size record
    // fits.
    if (at + kCentralBytes > size || le32(file, at) != kCentralSignature) {
      return fail(error, "ZIP entry record is invalid");
    }
    const std::size_t header = static_cast<std::size_t>(at);
    if (le16(file, header + kCentralFlags) & 1) {
      return fail(error, "encrypted ZIP entries are not supported");
    }
    ZipEntry entry;
    entry.method = le16(file, header + kCentralMethod);
    // Stored is 0 and deflate is the single bit 8, so clearing that bit leaves 0 for exactly these
    // two. Supporting another method means changing this test and the two-way branch in
    // zip_entry_data.
    if ((entry.method & ~kMethodDeflate) != 0) {
      return fail(error, "ZIP compression method is not supported");
    }
    entry.crc32 = le32(file, header + kCentralCrc);
    entry.compressed_size = le32(file, header + kCentralCompressed);
    entry.uncompressed_size = le32(file, header + kCentralUncompressed);
    entry.local_header_offset = le32(file, header + kCentralLocalOffset);
    const std::size_t name_length = le16(file, header + kCentralNameLength);
    // Records have variable length: the fixed part, then name, extra field and comment. A 13-byte
    // name with neither of the others puts the next record 46 + 13 = 59 bytes on. The check that
    // follows also covers the name bytes copied after it.
    const std::uint64_t next = at + kCentralBytes + name_length + le16(file, header + kCentralExtraLength) +
                               le16(file, header + kCentralCommentLength);
    if (next > size) return fail(error, "ZIP entry name is truncated");
    entry.name.assign(reinterpret_cast<const char*>(file.data() + header + kCentralBytes), name_length);
    for (char& c : entry.name) {
      if (c == '\\') c = '/';
    }
    entry.directory = !entry.name.empty() && entry.name.back() == '/';
    // A folder entry ends in "/", which safe_archive_name would refuse as an empty last component,
    // so the slash is removed for the test only.
    const std::string judged = entry.directory ? entry.name.substr(0, entry.name.size() - 1) : entry.name;
    if (!safe_archive_name(judged)) return fail(error, "unsafe ZIP path: " + entry.name);
    // Sums the declared sizes. The limit also holds for the real output, because zip_entry_data
    // accepts an entry only when its data has exactly the declared size.
    expanded += entry.uncompressed_size;
    if (expanded > kZipMaxExpandedBytes) return fail(error, "expanded archive exceeds the size limit");
    // The comparison is exact and case-sensitive: "sub/manifest.toml" or "./manifest.toml" does
    // not count.
    if (!entry.directory && entry.name == "manifest.toml") has_manifest = true;
    read.push_back(std::move(entry));
    at = next;
  }
  if (!has_manifest) return fail(error, "archive root does not contain manifest.toml");
  entries = std::move(read);
  return true;
}

// Success requires exactly "expected" bytes of output; otherwise out is left empty.
bool inflate_deflate(const std::uint8_t* data, std::size_t size, std::size_t expected,
                     std::vector<std::uint8_t>& out) {
  out.clear();
  out.resize(expected);
  z_stream stream{};
  if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) return false;
  std::uint8_t spare = 0;  // zlib needs an output pointer even for an empty entry
  // zlib declares next_in without const by default, but inflate does not write to its input.
  stream.next_in = const_cast<Bytef*>(data);
  stream.avail_in = static_cast<uInt>(size);
  stream.next_out = expected ? out.data() : &spare;
  stream.avail_out = static_cast<uInt>(expected);
  // One call with all the input and exactly the declared room: anything but
  // the end of the final block (more output wanted, input ended early, bad
  // data) is a failure.
  const int result = inflate(&stream, Z_FINISH);
  const bool complete = result == Z_STREAM_END && stream.total_out == expected;
  // Runs on success and failure alike, since the stream owns memory from the moment inflateInit2
  // succeeded.
  inflateEnd(&stream);
  if (!complete) out.clear();
  return complete;
}

// Takes sizes, method and checksum from the central entry and uses the local header only to locate
// the payload. The entry must come from zip_read_directory on the same file bytes.
bool zip_entry_data(const std::vector<std::uint8_t>& file, const ZipEntry& entry,
                    std::vector<std::uint8_t>& out, std::string* error) {
  const std::uint64_t size = file.size();
  const std::uint64_t local = entry.local_header_offset;
  if (local + kLocalBytes > size || le32(file, static_cast<std::size_t>(local)) != kLocalSignature) {
    return fail(error, "ZIP local entry is invalid");
  }
  // The local header has its own name and extra lengths, and the extra field may differ from the
  // central one, so the payload start cannot be worked out from the central record.
  const std::uint64_t data = local + kLocalBytes + le16(file, static_cast<std::size_t>(local + kLocalNameLength)) +
                             le16(file, static_cast<std::size_t>(local + kLocalExtraLength));
  if (data + entry.compressed_size > size) return fail(error, "ZIP entry payload is invalid");
  const std::uint8_t* payload = file.data() + data;
  if (entry.method == kMethodDeflate) {
    if (!inflate_deflate(payload, entry.compressed_size, entry.uncompressed_size, out)) {
      return fail(error, "cannot inflate ZIP entry: " + entry.name);
    }
  } else {
    // Stored data is copied as it is, so both sizes must agree.
    if (entry.compressed_size != entry.uncompressed_size) {
      return fail(error, "stored ZIP entry has inconsistent size");
    }
    out.assign(payload, payload + entry.compressed_size);
  }
  // The checksum covers the expanded bytes and is tested for both methods. On a mismatch out still
  // holds those bytes, so callers must go by the return value.
  if (crc32_compute(out.data(), out.size()) != entry.crc32) {
    return fail(error, "ZIP entry checksum failed: " + entry.name);
  }
  return true;
}

}  // namespace TarvelV4
