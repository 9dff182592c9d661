// PS-X EXE reader: header normalisation and checks, image and BSS checks,
// the analysis guard and the static-analysis bound. All address arithmetic is
// unsigned 32-bit, as the console's.
#include "psx-runtime/config/ps1_exe.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstring>

#include "platform/file.h"

namespace Tarvel {

namespace {

// First address past the 2 MB of RAM in its KSEG0 view; an image may end exactly here.
constexpr uint32_t kRamEnd = 0x80200000;
constexpr uint32_t kMaxImage = 0x200000;
// The header plus one instruction word: 2048 + 4 = 2052 bytes, the figure in the messages below.
constexpr std::size_t kMinBuffer = PS1ExeHeader::kSize + 4;
constexpr char kGuardTag[8] = {'T', 'R', 'V', 'L', 'G', 'R', 'D', '1'};

// Header words that hold addresses: a plain RAM offset (1..0x1FFFFF) in one
// of them is read as its KSEG0 address.
constexpr std::size_t kAddressWords[] = {0x010, 0x014, 0x018, 0x028, 0x030, 0x034, 0x038};

bool in_kseg0(uint32_t a) { return a >= 0x80000000u && a <= 0x9FFFFFFFu; }

// Rewrites the header copy in place: 0x00010000 becomes 0x80010000. Zero stays zero, and values
// above 0x1FFFFF are left as they are, so a KSEG1 load address still fails validate_header.
void normalise_addresses(PS1ExeHeader& h) {
  for (std::size_t off : kAddressWords) {
    uint32_t v = h.word(off);
    if (v >= 1 && v <= 0x1FFFFF) h.set_word(off, v | 0x80000000u);
  }
}

}  // namespace

std::optional<PS1Executable> PS1ExeParser::parse_file(const std::filesystem::path& path, std::string& error) {
  // Regular files only, opened without blocking and measured before reading:
  // a FIFO or device would block or never end, and no loadable image comes
  // in a file larger than the bound.
  uint64_t size = 0;
  int status = PLAT_FILE_OK;
  FILE* in = plat_file_open_read(path.c_str(), UINT64_MAX, &status, &size);
  if (!in) {
    error = status == PLAT_FILE_MISSING ? fmt::format("Failed to open file: {}", path.string())
                                        : fmt::format("Failed to open file: {} ({})", path.string(),
                                                      plat_file_status_text(status));
    return std::nullopt;
  }
  // Both size limits are tested before the buffer is allocated, so the file's length cannot force
  // a huge allocation. Each exit from here on has to close the file itself.
  if (size < kMinBuffer) {
    std::fclose(in);
    error = fmt::format("File too small: {} bytes (minimum 2052 bytes)", size);
    return std::nullopt;
  }
  if (size > kMaxFileSize) {
    std::fclose(in);
    error = fmt::format("File too large: {} bytes (maximum {} bytes)", size, kMaxFileSize);
    return std::nullopt;
  }
  std::vector<uint8_t> bytes((std::size_t)size);
  // A short read, for instance because the file shrank after it was measured, is an error; a
  // partial image never reaches parse_buffer.
  const bool whole = std::fread(bytes.data(), 1, bytes.size(), in) == bytes.size();
  std::fclose(in);
  if (!whole) {
    error = "Failed to read file";
    return std::nullopt;
  }
  return parse_buffer(bytes, error);
}

std::optional<PS1Executable> PS1ExeParser::parse_buffer(const std::vector<uint8_t>& bytes, std::string& error) {
  if (bytes.size() < kMinBuffer) {
    error = fmt::format("Buffer too small: {} bytes (minimum 2052 bytes)", bytes.size());
    return std::nullopt;
  }
  error.clear();
  PS1Executable exe;
  std::memcpy(exe.header.bytes.data(), bytes.data(), PS1ExeHeader::kSize);
  // Has to come before validate_header, which accepts only KSEG0 addresses and would refuse a load
  // address given as a plain RAM offset.
  normalise_addresses(exe.header);
  if (!validate_header(exe.header, error)) return std::nullopt;
  const uint32_t size = exe.header.image_size();
  const uint64_t expected = (uint64_t)PS1ExeHeader::kSize + size;
  // The length must match exactly, with no trailing data: an image size of 0x800 requires a buffer
  // of 4096 bytes.
  if (bytes.size() != expected) {
    error = fmt::format("File size mismatch: header specifies {} bytes total (2048 + {}), got {}", expected, size,
                        bytes.size());
    return std::nullopt;
  }
  exe.image.assign(bytes.begin() + PS1ExeHeader::kSize, bytes.end());
  exe.analysis_guard_bytes = decode_analysis_guard_bytes(exe.header, size);
  // Repeats the header check and adds the image and BSS checks, so an entry-point warning is
  // written to error again here.
  if (!exe.validate(error)) return std::nullopt;
  return exe;  // error may hold the header check's warning
}

bool PS1ExeParser::validate_header(const PS1ExeHeader& h, std::string& error) {
  if (std::memcmp(h.bytes.data(), "PS-X EXE", 8) != 0) {
    error = fmt::format("Invalid magic identifier. Expected 'PS-X EXE', got '{:.8s}'",
                        std::string(reinterpret_cast<const char*>(h.bytes.data()), 8));
    return false;
  }
  const uint32_t load = h.load_address(), size = h.image_size(), entry = h.initial_pc();
  if (!in_kseg0(load)) {
    error = fmt::format("Invalid load address 0x{:08X}. Must be in KSEG0 (0x80000000-0x9FFFFFFF)", load);
    return false;
  }
  if (size == 0) {
    error = "Invalid file size: 0 bytes";
    return false;
  }
  // Bounding the size before the addition below keeps load + size from wrapping: the largest
  // possible sum is 0x9FFFFFFF + 0x200000 = 0xA01FFFFF.
  if (size > kMaxImage) {
    error = fmt::format("Suspicious file size: {} bytes (> 2MB). PS1 only has 2MB RAM", size);
    return false;
  }
  const uint32_t end = load + size;
  if (end > kRamEnd) {
    error = fmt::format("Load region overflows RAM: 0x{:08X}-0x{:08X} (beyond 0x80200000)", load, end);
    return false;
  }
  if (!in_kseg0(entry)) {
    error = fmt::format("Invalid entry point 0x{:08X}. Must be in KSEG0", entry);
    return false;
  }
  // An entry point outside the image is only a warning: error is filled but the result is still
  // true. Callers must judge success by the return value, not by whether error is empty.
  if (entry < load || entry >= end) {
    error = fmt::format(
        "Warning: Entry point 0x{:08X} is outside loaded range [0x{:08X}, 0x{:08X}). This may indicate "
        "overlay-based loading.",
        entry, load, end);
  }
  return true;
}

bool PS1Executable::validate(std::string& error) const {
  if (!PS1ExeParser::validate_header(header, error)) return false;
  const uint32_t size = header.image_size();
  if (image.size() != size) {
    error = fmt::format("Code data size mismatch: header specifies {} bytes, got {}", size, image.size());
    return false;
  }
  const uint32_t load = header.load_address(), end = load + size;
  const uint32_t bss = header.bss_start(), bss_size = header.bss_size();
  // A BSS that is empty or starts at or after the end of the image shares no bytes with it, so
  // there is nothing to compare.
  if (bss_size == 0 || bss >= end) return true;
  if (bss < load) {
    error = fmt::format("BSS section [0x{:08X}, 0x{:08X}) begins before code [0x{:08X}, 0x{:08X})", bss,
                        bss + bss_size, load, end);
    return false;
  }
  // From the BSS start to the end of the image the file may hold only zeros. With load 0x80010000,
  // size 0x1000 and BSS at 0x80010F00, the last 0x100 bytes are checked.
  for (uint32_t a = bss; a < end; a++) {
    if (image[a - load] != 0) {
      error = fmt::format("BSS section [0x{:08X}, 0x{:08X}) overlaps non-zero code/data [0x{:08X}, 0x{:08X})",
                          bss, bss + bss_size, load, end);
      return false;
    }
  }
  return true;
}

uint32_t decode_analysis_guard_bytes(const PS1ExeHeader& header, uint32_t image_size) {
  if (std::memcmp(header.bytes.data() + 0x7E0, kGuardTag, 8) != 0) return 0;
  const uint32_t n = header.word(0x7E8);
  // The guard must be a multiple of 4 from 4 to 4096 and leave at least one word of the image: a
  // 0x1000-byte image allows at most 4092. Testing image_size < 4 first keeps the subtraction from
  // wrapping. Any other value counts as no guard.
  if (n < 1 || n > 4096 || (n & 3) != 0 || image_size < 4 || n > image_size - 4) return 0;
  return n;
}

// Three outcomes: a bound equal to the image size, or its page-rounded size, succeeds and changes
// nothing; a smaller page-aligned one truncates the executable; anything else is refused with exe
// untouched.
bool apply_static_analysis_bound(PS1Executable& exe, uint32_t t, std::string& error) {
  const uint32_t load = exe.header.load_address(), entry = exe.header.initial_pc();
  const uint32_t s = exe.header.image_size();
  if (t == 0) {
    error = "game.text_size must be nonzero";
    return false;
  }
  if (t & 3) {
    error = fmt::format("game.text_size 0x{:X} is not instruction-aligned", t);
    return false;
  }
  // The sum is taken in 64 bits because a large bound would wrap in 32: 0x80010000 + 0xFFFFFFFC
  // would come out as 0x8000FFFC and pass.
  if ((uint64_t)load + t > kRamEnd) {
    error = fmt::format("game.text_size 0x{:X} extends past PS1 RAM", t);
    return false;
  }
  // The entry point must lie in bytes that are both within the bound and present in the image, so
  // the smaller of the two counts.
  const uint32_t covered = t < s ? t : s;
  if (entry < load || entry - load >= covered) {
    error = fmt::format("game.text_size 0x{:X} excludes entry_pc 0x{:08X}", t, entry);
    return false;
  }
  if (t > s) {
    // For an image of 0x12800 bytes the only larger bound accepted is 0x13000; header and image
    // keep the real size.
    if ((uint64_t)t == (((uint64_t)s + 4095) & ~4095ull)) return true;
    error = fmt::format(
        "game.text_size 0x{:X} exceeds PS-X EXE size 0x{:X} and is not its canonical page-rounded reservation", t,
        s);
    return false;
  }
  if (t == s) return true;
  if (t & 4095) {
    error = fmt::format("truncated game.text_size 0x{:X} must be 4 KiB page-aligned", t);
    return false;
  }
  if (exe.image.size() != s) {
    error = fmt::format("cannot apply analysis bound: EXE payload is {} bytes, header is {}", exe.image.size(), s);
    return false;
  }
  // Header size and image shrink together, because validate requires them to agree. The guard
  // count was decoded against the full image size, so it is cleared.
  exe.header.set_word(0x01C, t);
  exe.image.resize(t);
  exe.analysis_guard_bytes = 0;
  return true;
}

}  // namespace Tarvel
