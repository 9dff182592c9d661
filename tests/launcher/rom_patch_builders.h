// BPS patches made by hand for the patch tests: the header numbers, the
// actions and the footer's three CRC-32s.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "launcher/rom_patch.h"

namespace vor_test {

// One BPS action: a kind (0 source read, 1 target read, 2 source copy,
// 3 target copy), its length, the bytes of a target read, the relative
// offset of a copy.
struct BpsAction {
  int kind;
  uint64_t length;
  std::string data;
  int64_t offset;

  static BpsAction source_read(uint64_t n) { return {0, n, "", 0}; }
  static BpsAction target_read(const std::string& s) { return {1, s.size(), s, 0}; }
  static BpsAction source_copy(int64_t offset, uint64_t n) { return {2, n, "", offset}; }
  static BpsAction target_copy(int64_t offset, uint64_t n) { return {3, n, "", offset}; }
};

inline void bps_number(std::vector<uint8_t>& out, uint64_t v) {
  for (;;) {
    const uint8_t x = v & 0x7F;
    v >>= 7;
    if (v == 0) {
      out.push_back(0x80 | x);
      return;
    }
    out.push_back(x);
    v--;
  }
}

inline void le32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; i++) out.push_back((uint8_t)(v >> (8 * i)));
}

// A patch declaring the sizes and CRCs given.
inline std::vector<uint8_t> bps_build(uint64_t source_size, uint64_t target_size, uint32_t source_crc,
                                      uint32_t target_crc, const std::vector<BpsAction>& actions) {
  std::vector<uint8_t> p = {'B', 'P', 'S', '1'};
  bps_number(p, source_size);
  bps_number(p, target_size);
  bps_number(p, 0);  // no metadata
  for (const BpsAction& a : actions) {
    bps_number(p, ((a.length - 1) << 2) | (uint64_t)a.kind);
    if (a.kind == 1) p.insert(p.end(), a.data.begin(), a.data.end());
    if (a.kind >= 2) bps_number(p, (uint64_t)(a.offset < 0 ? -a.offset : a.offset) << 1 | (a.offset < 0 ? 1 : 0));
  }
  le32(p, source_crc);
  le32(p, target_crc);
  le32(p, launcher_crc32_compute(p.data(), p.size()));
  return p;
}

// The patch from source to target that the actions describe.
inline std::vector<uint8_t> bps_patch(const std::vector<uint8_t>& source, const std::vector<uint8_t>& target,
                                      const std::vector<BpsAction>& actions) {
  return bps_build(source.size(), target.size(), launcher_crc32_compute(source.data(), source.size()),
                   launcher_crc32_compute(target.data(), target.size()), actions);
}

}  // namespace vor_test
