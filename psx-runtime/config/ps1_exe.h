// PS-X EXE reader: the 2,048-byte header and the image it describes, read
// from a file or a buffer and checked to be loadable inside the console's
// 2 MiB of RAM. Used by the game.toml reader for the program image. Errors
// and warnings come back as text; nothing throws and nothing is printed.
#ifndef PSX_CONFIG_PS1_EXE_H
#define PSX_CONFIG_PS1_EXE_H

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace Tarvel {

// The header bytes (after address normalisation) with typed views of the
// fields the reader uses.
struct PS1ExeHeader {
  static constexpr std::size_t kSize = 2048;
  std::array<uint8_t, kSize> bytes{};

  uint32_t word(std::size_t offset) const {
    return (uint32_t)bytes[offset] | (uint32_t)bytes[offset + 1] << 8 | (uint32_t)bytes[offset + 2] << 16 |
           (uint32_t)bytes[offset + 3] << 24;
  }
  void set_word(std::size_t offset, uint32_t v) {
    for (int i = 0; i < 4; i++) bytes[offset + i] = (uint8_t)(v >> (8 * i));
  }
  uint32_t initial_pc() const { return word(0x010); }
  uint32_t initial_gp() const { return word(0x014); }
  uint32_t load_address() const { return word(0x018); }
  uint32_t image_size() const { return word(0x01C); }
  uint32_t bss_start() const { return word(0x028); }
  uint32_t bss_size() const { return word(0x02C); }
  uint32_t stack_base() const { return word(0x030); }
  uint32_t stack_offset() const { return word(0x034); }
  uint32_t reserved0() const { return word(0x038); }
};

struct PS1Executable {
  PS1ExeHeader header;
  std::vector<uint8_t> image;        // exactly header.image_size() bytes
  uint32_t analysis_guard_bytes = 0;

  bool validate(std::string& error) const;
};

class PS1ExeParser {
 public:
  // Largest file a loadable image can come in: the header plus 2 MiB.
  static constexpr uint64_t kMaxFileSize = PS1ExeHeader::kSize + 0x200000;

  static std::optional<PS1Executable> parse_file(const std::filesystem::path& path, std::string& error);
  static std::optional<PS1Executable> parse_buffer(const std::vector<uint8_t>& bytes, std::string& error);
  // True when loadable; a success may still carry a warning in error.
  static bool validate_header(const PS1ExeHeader& header, std::string& error);
};

// Bytes at the end of the image the analysis must not treat as code: the
// count after the "TRVLGRD1" tag when it is 1..4,096, a multiple of 4 and at
// most the image size minus 4; otherwise 0.
uint32_t decode_analysis_guard_bytes(const PS1ExeHeader& header, uint32_t image_size);
// Confirms or shortens the image to a configured text size.
bool apply_static_analysis_bound(PS1Executable& exe, uint32_t text_size, std::string& error);

}  // namespace Tarvel

#endif
