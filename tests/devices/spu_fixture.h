// Small helpers of the SPU tests: register writes by offset, uploads through
// DMA channel 4 (as the DMA controller calls it) or the data port, and a
// reference ADPCM decoder written from the public hardware documentation.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "psx-runtime/core/guest_time.h"
#include "psx-runtime/devices/spu.h"
#include "psx-runtime/devices/spu_internal.h"

namespace spu_test {

// Register offsets from 0x1F801C00.
constexpr uint32_t kMainVolL = 0x180, kMainVolR = 0x182, kKeyOn = 0x188, kKeyOnHi = 0x18A, kKeyOff = 0x18C;
constexpr uint32_t kNoise = 0x194, kEndx = 0x19C, kIrqAddr = 0x1A4, kTransferAddr = 0x1A6, kTransferData = 0x1A8;
constexpr uint32_t kControl = 0x1AA, kStatus = 0x1AE, kCdVolL = 0x1B0, kCdVolR = 0x1B2, kCurMainVolL = 0x1B8;
constexpr uint32_t kVolL = 0x0, kVolR = 0x2, kPitch = 0x4, kStart = 0x6, kAdsrLo = 0x8, kAdsrHi = 0xA, kEnv = 0xC,
                   kRepeat = 0xE;
constexpr uint16_t kEnableCtrl = 0xC000;

inline void reg(uint32_t offset, uint16_t value) { spu_write(kSpuBase + offset, value); }
inline uint16_t reg(uint32_t offset) { return spu_read(kSpuBase + offset); }
inline void voice_reg(int v, uint32_t r, uint16_t value) { reg(0x10u * (uint32_t)v + r, value); }
inline uint16_t voice_reg(int v, uint32_t r) { return reg(0x10u * (uint32_t)v + r); }

enum class Upload { Dma, Port };
inline void PrintTo(Upload u, std::ostream* os) { *os << (u == Upload::Dma ? "dma" : "port"); }

// Writes bytes (an even count) to SPU RAM at address (a multiple of 8).
inline void upload(Upload how, uint32_t address, const std::vector<uint8_t>& bytes) {
  reg(kTransferAddr, (uint16_t)(address / 8));
  if (how == Upload::Dma) {
    for (size_t i = 0; i + 3 < bytes.size(); i += 4)
      spu_dma_write(bytes[i] | bytes[i + 1] << 8 | bytes[i + 2] << 16 | (uint32_t)bytes[i + 3] << 24);
  } else {
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) reg(kTransferData, (uint16_t)(bytes[i] | bytes[i + 1] << 8));
  }
}

// ADPCM block with random sample nibbles under the given header and flags.
inline std::vector<uint8_t> random_block(std::mt19937& rng, uint8_t header, uint8_t flags) {
  std::vector<uint8_t> b(16);
  b[0] = header;
  b[1] = flags;
  for (int i = 2; i < 16; i++) b[i] = (uint8_t)rng();
  return b;
}

// Reference decoder, from the documented SPU-ADPCM rule: each nibble t (a
// signed 4-bit value) gives (t SHL (12 - shift)) plus the prediction
// (old * f0 + older * f1 + 32) / 64 taken toward minus infinity, limited to
// -8000h..+7FFFh. Filter coefficients f0 = 0, 60, 115, 98, 122 and f1 = 0, 0,
// -52, -55, -60. Shifts above 12 act as 12 and filters above 4 as 0.
struct ReferenceDecoder {
  int32_t old = 0, older = 0;
  std::vector<int16_t> decode(const uint8_t* block) {
    static const int f0[5] = {0, 60, 115, 98, 122};
    static const int f1[5] = {0, 0, -52, -55, -60};
    int shift = block[0] & 0x0F;
    if (shift > 12) shift = 12;
    int filter = block[0] >> 4;
    if (filter > 4) filter = 0;
    std::vector<int16_t> out;
    for (int j = 0; j < 28; j++) {
      int t = (block[2 + j / 2] >> (4 * (j % 2))) & 0xF;
      if (t >= 8) t -= 16;
      const int64_t p = (int64_t)old * f0[filter] + (int64_t)older * f1[filter] + 32;
      const int64_t pred = p >= 0 ? p / 64 : -((-p + 63) / 64);
      int64_t s = (int64_t)t * (1 << (12 - shift)) + pred;
      s = s < -32768 ? -32768 : s > 32767 ? 32767 : s;
      out.push_back((int16_t)s);
      older = old;
      old = (int32_t)s;
    }
    return out;
  }
};

// Every test starts from a freshly initialised SPU with its interrupt line clear.
class SpuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    spu_init();
    interrupts_init();
  }
  std::vector<int16_t> render(int frames) {
    std::vector<int16_t> out((size_t)frames * 2);
    spu_render(out.data(), frames);
    return out;
  }
};

}  // namespace spu_test
