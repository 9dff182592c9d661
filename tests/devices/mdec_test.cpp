// MDEC decoder: commands and status, block decoding against a reference
// decoder written here from the hardware's documented behaviour, colour and
// monochrome output, the DMA word interface, FMV queries and the state
// section.  Macroblocks come from a small encoder in this file.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "psx-runtime/core/psx_runtime.h"
#include "psx-runtime/devices/mdec.h"
#include "psx-runtime/devices/mdec_internal.h"

namespace {

constexpr uint32_t kData = 0x1F801820;
constexpr uint32_t kControl = 0x1F801824;

// ---- encoder -------------------------------------------------------------

// Zigzag order of coefficient positions (row-major index), the JPEG order.
const int kJpegZigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                             12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                             35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                             58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// One block as halfwords: coefficient levels in zigzag order (index 0 = DC),
// the quantiser scale in the DC halfword, zero runs before each AC level.
void encode_block(std::vector<uint16_t>& out, int qscale, const int* levels_zigzag) {
  out.push_back((uint16_t)((qscale << 10) | (levels_zigzag[0] & 0x3FF)));
  int run = 0;
  for (int k = 1; k < 64; k++) {
    if (levels_zigzag[k] == 0) {
      run++;
      continue;
    }
    out.push_back((uint16_t)((run << 10) | (levels_zigzag[k] & 0x3FF)));
    run = 0;
  }
  out.push_back(0xFE00);
}

// The usual IDCT matrix as games upload it (cosines scaled by 2^15, row 0
// by 1/sqrt 2).
std::vector<uint16_t> standard_idct_matrix() {
  std::vector<uint16_t> m(64);
  for (int r = 0; r < 8; r++)
    for (int c = 0; c < 8; c++) {
      double k = (r == 0 ? std::sqrt(0.5) : 1.0) * std::cos((2 * c + 1) * r * M_PI / 16.0);
      m[8 * r + c] = (uint16_t)(int16_t)std::lround(k * 32767.0);
    }
  return m;
}

// ---- reference decoder ---------------------------------------------------

struct RefTables {
  uint8_t luma[64], chroma[64];
  int16_t scale[64];  // as stored: transposed and divided by 8
};

int32_t ref_sext(uint32_t v, int bits) {
  uint32_t m = 1u << (bits - 1);
  v &= (1u << bits) - 1;
  return (int32_t)(v ^ m) - (int32_t)m;
}
int32_t ref_clamp(int64_t v, int lo, int hi) { return (int32_t)(v < lo ? lo : v > hi ? hi : v); }

// Decodes one block from halfwords at pos; false when none are left.
bool ref_block(const std::vector<uint16_t>& in, size_t& pos, const uint8_t* q, const int16_t* s,
               int32_t out[64]) {
  if (pos >= in.size()) return false;
  int32_t coef[64] = {};
  while (in[pos] == 0xFE00 && pos + 1 < in.size()) pos++;
  uint16_t h = in[pos++];
  int qs = h >> 10;
  auto level_of = [](uint16_t v) { return ref_sext(v & 0x3FF, 10); };
  auto round_of = [](int32_t l) { return l == 0 ? 0 : l < 0 ? 8 : -8; };
  int32_t l = level_of(h);
  coef[0] = ref_clamp(q[0] ? (int64_t)l * q[0] * 16 + round_of(l) : (int64_t)l * 32, -16384, 16383);
  int k = 0;
  while (pos < in.size()) {
    h = in[pos++];
    if (h == 0xFE00) break;
    k += (h >> 10) + 1;
    if (k > 63) break;
    l = level_of(h);
    int32_t m = q[k] * qs;
    int64_t v = m ? 2 * (int64_t)(((int64_t)l * m) & ~7ll) + round_of(l) : (int64_t)l * 32;
    // Zigzag position k lands at the transposed JPEG position.
    int lin = kJpegZigzag[k];
    coef[(lin % 8) * 8 + lin / 8] = ref_clamp(v, -16384, 16383);
    if (k == 63) break;
  }
  // Two passes of 8-point products with the stored matrix, wrapping in 32 bits.
  int32_t t[64];
  for (int i = 0; i < 8; i++)
    for (int j = 0; j < 8; j++) {
      uint32_t sum = 0;
      for (int kk = 0; kk < 8; kk++) sum += (uint32_t)(s[8 * j + kk] * coef[8 * i + kk]);
      t[8 * j + i] = ref_sext((uint32_t)(((int32_t)(sum + 0x4000)) >> 15), 16);
    }
  for (int i = 0; i < 8; i++)
    for (int j = 0; j < 8; j++) {
      uint32_t sum = 0;
      for (int kk = 0; kk < 8; kk++) sum += (uint32_t)(s[8 * j + kk] * t[8 * i + kk]);
      out[8 * i + j] = ref_clamp(ref_sext((uint32_t)(((int32_t)(sum + 0x4000)) >> 15), 9), -128, 127);
    }
  return true;
}

// Colour decode of whole macroblocks to 24-bit (3 bytes) or 15-bit pixels.
std::vector<uint8_t> ref_decode_color(const RefTables& t, const std::vector<uint16_t>& in, bool depth24,
                                      bool signed_out, bool bit15) {
  std::vector<uint8_t> out;
  size_t pos = 0;
  while (pos < in.size()) {
    int32_t b[6][64];
    for (int i = 0; i < 6; i++)
      if (!ref_block(in, pos, i < 2 ? t.chroma : t.luma, t.scale, b[i])) return out;
    for (int i = 0; i < 16; i++)
      for (int j = 0; j < 16; j++) {
        const int32_t* yb = b[2 + (i >= 8) * 2 + (j >= 8)];
        int32_t y = yb[8 * (i & 7) + (j & 7)];
        int32_t cr = b[0][8 * (i >> 1) + (j >> 1)], cb = b[1][8 * (i >> 1) + (j >> 1)];
        int32_t rgb[3] = {y + ((359 * cr + 128) >> 8),
                          y + ((((-88 * cb) & ~31) + ((-183 * cr) & ~7) + 128) >> 8),
                          y + ((454 * cb + 128) >> 8)};
        for (auto& c : rgb) c = ref_clamp(ref_sext((uint32_t)c, 9), -128, 127);
        if (depth24) {
          for (auto c : rgb) out.push_back((uint8_t)(signed_out ? c : c + 128));
        } else {
          uint32_t px = 0;
          for (int c = 0; c < 3; c++) {
            uint32_t u = (uint32_t)(rgb[c] + 128);
            px |= std::min(((u & 0xFC) + 4) >> 3, 31u) << (5 * c);
          }
          if (signed_out) px ^= 0x4210;
          if (bit15) px |= 0x8000;
          out.push_back((uint8_t)px);
          out.push_back((uint8_t)(px >> 8));
        }
      }
  }
  return out;
}

// ---- driving the decoder -------------------------------------------------

class MdecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    psx_cycle_count = 0;
    g_psx_cyc_batch = 0;
    mdec_init();
    std::memset(tables_.luma, 1, 64);
    std::memset(tables_.chroma, 1, 64);
    std::memset(tables_.scale, 0, sizeof(tables_.scale));
  }

  static void send(uint32_t w) { mdec_write(kData, w); }
  static uint32_t status() { return mdec_read(kControl); }

  // A command followed by its halfwords, two a word (low half first).
  static void send_command(uint32_t cmd, const std::vector<uint16_t>& h) {
    send(cmd);
    for (size_t i = 0; i < h.size(); i += 2)
      send((uint32_t)h[i] | (i + 1 < h.size() ? (uint32_t)h[i + 1] << 16 : 0));
  }

  void set_quant(const uint8_t* luma, const uint8_t* chroma) {
    std::vector<uint16_t> h(64);
    for (int i = 0; i < 32; i++) h[i] = (uint16_t)(luma[2 * i] | luma[2 * i + 1] << 8);
    for (int i = 0; i < 32; i++) h[32 + i] = (uint16_t)(chroma[2 * i] | chroma[2 * i + 1] << 8);
    send_command(0x40000001, h);
    std::memcpy(tables_.luma, luma, 64);
    std::memcpy(tables_.chroma, chroma, 64);
  }

  void set_matrix(const std::vector<uint16_t>& m) {
    send_command(0x60000000, m);
    for (int i = 0; i < 64; i++) tables_.scale[8 * (i & 7) + (i >> 3)] = (int16_t)((int16_t)m[i] >> 3);
  }

  // A decode command for these halfwords (padded to whole words).
  static void decode(uint32_t flags, std::vector<uint16_t> h) {
    if (h.size() & 1) h.push_back(0xFE00);
    send_command(0x20000000 | flags | (uint32_t)(h.size() / 2), h);
  }

  static std::vector<uint8_t> read_output() {
    std::vector<uint8_t> bytes;
    while (!(status() & 0x80000000u)) {
      uint32_t w = mdec_read(kData);
      for (int i = 0; i < 4; i++) bytes.push_back((uint8_t)(w >> (8 * i)));
    }
    return bytes;
  }

  RefTables tables_;
};

// Fixed-seed coefficient levels for one block: a DC and a few AC terms.
void random_levels(uint32_t& seed, int* levels, int count) {
  std::memset(levels, 0, 64 * sizeof(int));
  auto next = [&] { return (seed = seed * 1103515245u + 12345u) >> 16; };
  levels[0] = (int)(next() % 512) - 256;
  for (int n = 0; n < count; n++) levels[1 + next() % 63] = (int)(next() % 64) - 32;
}

std::vector<uint16_t> random_macroblocks(int macroblocks, uint32_t seed, int ac_terms) {
  std::vector<uint16_t> h;
  for (int m = 0; m < macroblocks * 6; m++) {
    int levels[64];
    random_levels(seed, levels, ac_terms);
    encode_block(h, 1 + (int)(seed % 40), levels);
  }
  return h;
}

TEST_F(MdecTest, StatusAfterInitAndCommandsThatDoNothing) {
  EXPECT_EQ(status(), 0x8604FFFFu);
  // A decode of 0 words and undefined commands leave it idle, taking only
  // bits 25-28 into the status.
  send(0x20000000);
  EXPECT_EQ(status() & 0xFFFFu, 0xFFFFu);
  EXPECT_EQ(status() & (1u << 29), 0u);
  send(0x80000000u | (1u << 25) | (2u << 27));
  EXPECT_EQ(status(), 0x80000000u | 0x00040000u | (1u << 23) | (2u << 25) | 0xFFFFu);
  // Control: reset restores depth 3 and block 4; bits 29/30 enable DMA.
  mdec_write(kControl, 0xE0000000u);
  EXPECT_EQ(status(), 0x8604FFFFu | (1u << 28));
}

TEST_F(MdecTest, StatusCountsParameterWordsStillNeeded) {
  send(0x20000003);  // 6 halfwords = 3 words
  EXPECT_EQ(status() & 0xFFFFu, 2u);
  EXPECT_NE(status() & (1u << 29), 0u);
  send(0xFE00FE00);
  EXPECT_EQ(status() & 0xFFFFu, 1u);
}

TEST_F(MdecTest, TablesAreStoredAsCommandsTwoAndThreeSay) {
  std::vector<uint16_t> m(64);
  for (int i = 0; i < 64; i++) m[i] = (uint16_t)(i * 8 - 200);
  send_command(0x60000000, m);
  MdecDebugState d;
  mdec_debug_get_state(&d);
  EXPECT_EQ(d.busy, 0);
  // The reference stores halfword i at scale[8 (i mod 8) + i / 8], divided
  // by 8 (so halfword 8 lands at scale[1]); the decodes below agree with it
  // only when the decoder stored the matrix the same, transposed way.
  for (int i = 0; i < 64; i++) tables_.scale[8 * (i & 7) + (i >> 3)] = (int16_t)((int16_t)m[i] >> 3);

  uint8_t q[64], q2[64];
  for (int i = 0; i < 64; i++) q[i] = (uint8_t)(i + 1), q2[i] = (uint8_t)(100 - i);
  // 0x40000000 with 16 words: both tables equal.
  std::vector<uint16_t> h(32);
  for (int i = 0; i < 32; i++) h[i] = (uint16_t)(q[2 * i] | q[2 * i + 1] << 8);
  send_command(0x40000000, h);
  std::memcpy(tables_.luma, q, 64);
  std::memcpy(tables_.chroma, q, 64);
  std::vector<uint16_t> mb = random_macroblocks(1, 7, 6);
  decode(2u << 27, mb);
  EXPECT_EQ(read_output(), ref_decode_color(tables_, mb, true, false, false));
  // 0x40000001 with 32 words: separate tables.
  set_quant(q, q2);
  decode(2u << 27, mb);
  EXPECT_EQ(read_output(), ref_decode_color(tables_, mb, true, false, false));
}

TEST_F(MdecTest, ColourDecodeMatchesTheReferenceInEveryOutputForm) {
  uint8_t luma[64], chroma[64];
  for (int i = 0; i < 64; i++) luma[i] = (uint8_t)(2 + i / 4), chroma[i] = (uint8_t)(3 + i / 3);
  set_quant(luma, chroma);
  set_matrix(standard_idct_matrix());
  struct Case {
    uint32_t flags;
    bool depth24, signed_out, bit15;
  } cases[] = {
      {2u << 27, true, false, false},
      {(2u << 27) | (1u << 26), true, true, false},
      {3u << 27, false, false, false},
      {(3u << 27) | (1u << 26), false, true, false},
      {(3u << 27) | (1u << 25), false, false, true},
  };
  std::vector<uint16_t> mb = random_macroblocks(4, 12345, 10);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    decode(c.flags, mb);
    std::vector<uint8_t> got = read_output();
    EXPECT_EQ(got.size(), 4u * (c.depth24 ? 768 : 512));
    EXPECT_EQ(got, ref_decode_color(tables_, mb, c.depth24, c.signed_out, c.bit15));
  }
}

TEST_F(MdecTest, DequantisationEdges) {
  // Each block decoded in monochrome against the reference decode; q[0] = 2.
  uint8_t q[64];
  std::memset(q, 2, 64);
  set_quant(q, q);
  set_matrix(standard_idct_matrix());
  struct Case {
    std::vector<uint16_t> block;
  } cases[] = {
      {{0x0000, 0xFE00}},          // level 0: DC 0
      {{0x0001, 0xFE00}},          // level 1: 1 x 2 x 16 - 8 = 24
      {{0x03FF, 0xFE00}},          // level -1: -24
      {{0x0401, 0xF801, 0xFE00}},  // run 62 right after the DC: position 63, block ends
      {{0x0401, 0xFC01, 0x0001, 0xFE00}},  // run 63: nothing stored, block ends
      {{0xFE00, 0xFE00, 0x0405, 0xFE00}},  // leading end codes skipped
  };
  for (const Case& c : cases) {
    decode(0, c.block);  // monochrome: 64 bytes per block
    std::vector<uint8_t> got = read_output();
    size_t pos = 0;
    int32_t want[64];
    ASSERT_TRUE(ref_block(c.block, pos, q, tables_.scale, want));
    ASSERT_GE(got.size(), 64u);
    for (int i = 0; i < 64; i++) ASSERT_EQ(got[i], (uint8_t)(want[i] + 128)) << i;
  }
}

TEST_F(MdecTest, KnownPixelsFromTheColourFormulas) {
  // All-zero matrix: every coefficient transforms to 0, so a 24-bit
  // unsigned decode is grey 0x80 everywhere.
  std::vector<uint16_t> mb = random_macroblocks(1, 99, 5);
  decode(2u << 27, mb);
  std::vector<uint8_t> grey = read_output();
  ASSERT_EQ(grey.size(), 768u);
  for (uint8_t b : grey) ASSERT_EQ(b, 0x80);

  // The colour row kernel on hand-computed inputs (the 9-bit wrap makes
  // R = -307 read as 205, clamped to 127).
  struct Case {
    int16_t y, cr, cb;
    int16_t r, g, b;
  } cases[] = {
      {-128, -128, 0, 127, -36, -128},
      {127, 0, 0, 127, 127, 127},
      {0, 127, -128, 127, -47, -128},
  };
  for (const Case& c : cases) {
    int16_t cr[8], cb[8], y[8], r[16], g[16], b[16], rv[16], gv[16], bv[16];
    for (int i = 0; i < 8; i++) cr[i] = c.cr, cb[i] = c.cb, y[i] = c.y;
    mdec_color_row_scalar(cr, cb, y, y, r, g, b);
    mdec_color_row_vector(cr, cb, y, y, rv, gv, bv);
    EXPECT_EQ(r[0], c.r);
    EXPECT_EQ(g[0], c.g);
    EXPECT_EQ(b[0], c.b);
    EXPECT_EQ(0, std::memcmp(r, rv, sizeof(r)));
    EXPECT_EQ(0, std::memcmp(g, gv, sizeof(g)));
    EXPECT_EQ(0, std::memcmp(b, bv, sizeof(b)));
  }
}

TEST_F(MdecTest, FifteenBitWhiteAndBit15) {
  // Y = 127 everywhere needs a transform that yields 127: a DC of 16383
  // with the standard matrix saturates every value at 127, and zero chroma
  // blocks give Cr = Cb = 0 at a DC of level 0.
  set_matrix(standard_idct_matrix());
  uint8_t q[64];
  std::memset(q, 63, 64);
  set_quant(q, q);
  std::vector<uint16_t> h;
  int zero[64] = {};
  int white[64] = {};
  white[0] = 511;
  encode_block(h, 1, zero);
  encode_block(h, 1, zero);
  for (int i = 0; i < 4; i++) encode_block(h, 1, white);
  decode(3u << 27, h);
  std::vector<uint8_t> px = read_output();
  ASSERT_EQ(px.size(), 512u);
  EXPECT_EQ(px[0] | px[1] << 8, 0x7FFF);
  decode((3u << 27) | (1u << 25), h);
  px = read_output();
  EXPECT_EQ(px[0] | px[1] << 8, 0xFFFF);
}

TEST_F(MdecTest, MonochromeDepthsZeroAndOneGiveTheSameBytes) {
  set_matrix(standard_idct_matrix());
  std::vector<uint16_t> h = random_macroblocks(1, 5, 8);  // six blocks
  decode(0u << 27, h);
  std::vector<uint8_t> d0 = read_output();
  decode(1u << 27, h);
  std::vector<uint8_t> d1 = read_output();
  EXPECT_EQ(d0.size(), 6u * 64);
  EXPECT_EQ(d0, d1);
}

TEST_F(MdecTest, ShortInputEndsTheDecodeWithTheFailingBlock) {
  set_matrix(standard_idct_matrix());
  std::vector<uint16_t> one = random_macroblocks(1, 3, 4);
  std::vector<uint16_t> h = random_macroblocks(2, 3, 4);
  // Keep the first macroblock and the Cr, Cb and Y1 blocks of the second.
  size_t pos = one.size(), blocks = 0;
  while (blocks < 3) blocks += h[pos++] == 0xFE00;
  h.resize(pos);
  decode(2u << 27, h);
  MdecDebugState d;
  mdec_debug_get_state(&d);
  EXPECT_EQ(d.result, 5u);  // Y2 found no input
  EXPECT_EQ(d.units_done, 1u);
  EXPECT_EQ(read_output().size(), 768u);
}

TEST_F(MdecTest, OutputReadsAndEmptyReads) {
  EXPECT_EQ(mdec_read(kData), 0u);
  MdecDebugState d;
  mdec_debug_get_state(&d);
  EXPECT_EQ(d.empty_reads, 1u);
  EXPECT_NE(status() & 0x80000000u, 0u);
  // A decode whose output is read by DMA: ready flags and bulk input.
  set_matrix(standard_idct_matrix());
  std::vector<uint16_t> h = random_macroblocks(2, 42, 6);
  if (h.size() & 1) h.push_back(0xFE00);
  std::vector<uint32_t> words = {0x20000000u | (2u << 27) | (uint32_t)(h.size() / 2)};
  for (size_t i = 0; i < h.size(); i += 2) words.push_back(h[i] | (uint32_t)h[i + 1] << 16);
  words.push_back(0x12345678);  // must not be taken: output is pending by then
  EXPECT_TRUE(mdec_dma_write_ready());
  EXPECT_EQ(mdec_dma_write_words(words.data(), (uint32_t)words.size()), words.size() - 1);
  EXPECT_FALSE(mdec_dma_write_ready());
  EXPECT_TRUE(mdec_dma_read_ready());
  std::vector<uint8_t> got;
  while (mdec_dma_read_ready()) {
    uint32_t w = mdec_dma_read_word();
    for (int i = 0; i < 4; i++) got.push_back((uint8_t)(w >> (8 * i)));
  }
  EXPECT_EQ(got, ref_decode_color(tables_, h, true, false, false));
  EXPECT_TRUE(mdec_dma_write_ready());
  EXPECT_EQ(mdec_get_decode_count() > 0, true);
}

TEST_F(MdecTest, RecentlyActiveWindow) {
  EXPECT_FALSE(mdec_recently_active(30));
  EXPECT_EQ(mdec_color_age_cycles(), -1);
  psx_cycle_count = 1000000;
  decode(2u << 27, {});  // a colour decode with no input still marks the time
  decode(2u << 27, {0xFE00, 0xFE00});
  psx_cycle_count = 1000000 + 2878848;
  EXPECT_TRUE(mdec_recently_active(8));
  EXPECT_EQ(mdec_color_age_cycles(), 2878848);
  psx_cycle_count++;
  EXPECT_FALSE(mdec_recently_active(8));
  psx_cycle_count = 10;  // clock behind the decode
  EXPECT_FALSE(mdec_recently_active(8));
  EXPECT_EQ(mdec_color_age_cycles(), -1);
}

TEST_F(MdecTest, SnapshotRoundTripAndRefusals) {
  // A decode with pending output and a command collecting 10 halfwords.
  set_matrix(standard_idct_matrix());
  std::vector<uint16_t> mb = random_macroblocks(1, 8, 6);
  decode(2u << 27, mb);
  send(0x20000000 | (2u << 27) | 6);  // 12 halfwords expected
  for (int i = 0; i < 5; i++) send(0x00010002u * (uint32_t)(i + 1));
  ASSERT_EQ(mdec_snapshot_bytes(), 340u + 2 * 10 + 768);
  std::vector<uint8_t> snap(mdec_snapshot_bytes());
  mdec_snapshot_write(snap.data());
  std::vector<uint8_t> out_before = read_output();

  mdec_init();
  EXPECT_EQ(mdec_snapshot_read(snap.data(), (uint32_t)snap.size() - 1), 0);
  EXPECT_EQ(status(), 0x8604FFFFu);  // refused: unchanged
  ASSERT_EQ(mdec_snapshot_read(snap.data(), (uint32_t)snap.size()), 1);
  std::vector<uint8_t> again(mdec_snapshot_bytes());
  mdec_snapshot_write(again.data());
  EXPECT_EQ(again, snap);
  EXPECT_EQ(read_output(), out_before);
  // The collecting command completes after its last word.
  send(0xFE00FE00);
  MdecDebugState d;
  mdec_debug_get_state(&d);
  EXPECT_EQ(d.busy, 0);
  EXPECT_EQ(d.available, 12u);

  auto with = [&](size_t off, uint32_t v) {
    std::vector<uint8_t> s = snap;
    for (int i = 0; i < 4; i++) s[off + i] = (uint8_t)(v >> (8 * i));
    return s;
  };
  struct Bad {
    const char* what;
    std::vector<uint8_t> bytes;
  } bad[] = {
      {"format", with(0, 2)},
      {"param_count too large", with(324, 0x400001)},
      {"out_size too large", with(328, 0x800001)},
      {"out_pos past out_size", with(48, 769)},
      {"expected below received", with(8, 9)},
      {"expected past any command", with(8, 0x400001)},
      {"short header", std::vector<uint8_t>(snap.begin(), snap.begin() + 339)},
  };
  for (const Bad& b : bad) {
    mdec_init();
    EXPECT_EQ(mdec_snapshot_read(b.bytes.data(), (uint32_t)b.bytes.size()), 0) << b.what;
    EXPECT_EQ(status(), 0x8604FFFFu) << b.what;
  }
  EXPECT_EQ(mdec_snapshot_read(nullptr, 1000), 0);
}

TEST_F(MdecTest, SnapshotBeforeAnyColourDecodeRestoresAsAThousandCyclesAgo) {
  std::vector<uint8_t> snap(mdec_snapshot_bytes());
  mdec_snapshot_write(snap.data());
  psx_cycle_count = 500000;
  ASSERT_EQ(mdec_snapshot_read(snap.data(), (uint32_t)snap.size()), 1);
  EXPECT_EQ(mdec_color_age_cycles(), 1000);
}

TEST_F(MdecTest, LargeExpectedCountAfterRestoreTakesItsWordsSafely) {
  // A snapshot of a command collecting many halfwords with few received:
  // the restored buffer must hold all that is still to come.
  send(0x20000000 | (2u << 27) | 0x8000);  // 65,536 halfwords expected
  send(0xFE00FE00);
  std::vector<uint8_t> snap(mdec_snapshot_bytes());
  mdec_snapshot_write(snap.data());
  mdec_init();
  ASSERT_EQ(mdec_snapshot_read(snap.data(), (uint32_t)snap.size()), 1);
  for (int i = 0; i < 0x7FFF; i++) send(0xFE00FE00);
  MdecDebugState d;
  mdec_debug_get_state(&d);
  EXPECT_EQ(d.busy, 0);
  EXPECT_EQ(d.available, 65536u);
}

TEST(MdecKernels, VectorFormsMatchTheScalarDefinitions) {
  uint32_t seed = 1;
  auto next = [&] { return (seed = seed * 22695477u + 1u) >> 10; };
  for (int n = 0; n < 2000; n++) {
    int16_t s[64], a[64], b[64];
    for (int i = 0; i < 64; i++) s[i] = (int16_t)(next() & 0xFFFF);
    for (int i = 0; i < 64; i++) a[i] = b[i] = (int16_t)((int)(next() % 32768) - 16384);
    mdec_idct_scalar(s, a);
    mdec_idct_vector(s, b);
    ASSERT_EQ(0, std::memcmp(a, b, sizeof(a))) << n;
  }
  // Every component value through the 15-bit packing, both flag settings.
  for (int flags = 0; flags < 4; flags++) {
    for (int v0 = -128; v0 < 128; v0 += 16) {
      int16_t r[16], g[16], b[16];
      for (int j = 0; j < 16; j++) r[j] = (int16_t)(v0 + j), g[j] = (int16_t)(127 - v0 - j), b[j] = (int16_t)(v0 ^ j);
      uint8_t ps[32], pv[32];
      mdec_pack15_row_scalar(r, g, b, flags & 1, flags >> 1, ps);
      mdec_pack15_row(r, g, b, flags & 1, flags >> 1, pv);
      ASSERT_EQ(0, std::memcmp(ps, pv, sizeof(ps))) << flags << " " << v0;
    }
  }
}

}  // namespace
