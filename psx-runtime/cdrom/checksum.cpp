// CRC-32 (slicing-by-8) and SHA-256 for disc, BIOS, state, overlay and mod
// checks. Pure functions apart from the CRC tables, which are built once on
// first use; the set-up is thread-safe through a function-local static.
#include <array>
#include <cstring>

#include "cdrom.h"

namespace {

using CrcTables = std::array<std::array<uint32_t, 256>, 8>;

// Row 0 holds the CRC step for one byte; row k holds that same byte followed by k zero bytes,
// which is what lets crc32_update fold eight bytes with eight lookups.
CrcTables make_crc_tables() {
  CrcTables t{};
  for (uint32_t i = 0; i < 256; i++) {
    uint32_t c = i;
    // Bits leave at the low end, so this is the reflected form of the polynomial. For i = 128
    // seven plain shifts bring c to 1, and the eighth gives t[0][128] = 0xEDB88320.
    for (int k = 0; k < 8; k++) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    t[0][i] = c;
  }
  // Each row is derived from the row before it and from row 0, so row 0 must be complete and k
  // must ascend.
  for (int k = 1; k < 8; k++)
    for (uint32_t i = 0; i < 256; i++) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
  return t;
}

const CrcTables& crc_tables() {
  static const CrcTables tables = make_crc_tables();  // C++ guarantees one thread builds it
  return tables;
}

}  // namespace

// Takes and returns the raw register, without the usual inversions: start with 0xFFFFFFFF, pass
// each result into the next call, and invert after the last. Where the data is split does not
// change the result, and size 0 returns crc unchanged.
extern "C" uint32_t crc32_update(uint32_t crc, const void* data, uint64_t size) {
  const CrcTables& t = crc_tables();
  const auto* p = static_cast<const uint8_t*>(data);
  while (size >= 8) {
    // Assembling the word byte by byte keeps the result independent of host byte order and of the
    // alignment of data. p[0] has seven bytes after it in the group and so uses row 7, while p[7]
    // uses row 0.
    uint32_t lo = crc ^ ((uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24);
    crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
          t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
    p += 8;
    size -= 8;
  }
  while (size--) crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xFF];
  return crc;
}

extern "C" uint32_t crc32_compute(const void* data, uint64_t size) {
  return ~crc32_update(0xFFFFFFFFu, data, size);
}

// ---- SHA-256 -----------------------------------------------------------------

namespace {

constexpr uint32_t kSha256K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// n must be 1 to 31; 0 would shift left by 32, which is undefined.
inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

void sha256_compress(uint32_t state[8], const uint8_t block[64]) {
  uint32_t w[64];
  for (int i = 0; i < 16; i++)
    w[i] = (uint32_t)block[i * 4] << 24 | (uint32_t)block[i * 4 + 1] << 16 |
           (uint32_t)block[i * 4 + 2] << 8 | block[i * 4 + 3];
  // Each word depends on earlier ones only: w[16] comes from w[0], w[1], w[9] and w[14].
  for (int i = 16; i < 64; i++) {
    uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
  for (int i = 0; i < 64; i++) {
    uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kSha256K[i] + w[i];
    uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    // The shift runs from h down to a so that every variable takes its neighbour's old value; e
    // must read d before d is overwritten.
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  // Adding to the incoming state, not replacing it, chains this block to all earlier ones.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
  state[5] += f;
  state[6] += g;
  state[7] += h;
}

}  // namespace

extern "C" void psx_sha256_init(PsxSha256Ctx* ctx) {
  static const uint32_t kInit[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                    0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::memcpy(ctx->state, kInit, sizeof kInit);
  ctx->total_bytes = 0;
  ctx->block_bytes = 0;
}

// Between calls block_bytes stays at 0 to 63. With 40 bytes held, an update of 100 takes 24 to
// fill the block, compresses 64 straight from the caller's memory and keeps 12.
extern "C" void psx_sha256_update(PsxSha256Ctx* ctx, const void* data, uint64_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  ctx->total_bytes += size;
  if (ctx->block_bytes > 0) {
    uint64_t take = 64 - ctx->block_bytes;
    if (take > size) take = size;
    std::memcpy(ctx->block + ctx->block_bytes, p, (size_t)take);
    ctx->block_bytes += take;
    p += take;
    size -= take;
    // Without this return the last line would set block_bytes to 0 and lose the bytes held so far.
    if (ctx->block_bytes < 64) return;
    sha256_compress(ctx->state, ctx->block);
    ctx->block_bytes = 0;
  }
  while (size >= 64) {
    sha256_compress(ctx->state, p);
    p += 64;
    size -= 64;
  }
  if (size) std::memcpy(ctx->block, p, (size_t)size);
  ctx->block_bytes = size;
}

extern "C" void psx_sha256_final(PsxSha256Ctx* ctx, uint8_t out[32]) {
  // The length is taken from the message alone; the padding below bypasses psx_sha256_update and
  // is not counted.
  uint64_t bits = ctx->total_bytes * 8;
  uint8_t* b = ctx->block;
  size_t n = (size_t)ctx->block_bytes;
  b[n++] = 0x80;
  // The length needs bytes 56 to 63. A 55-byte tail gives n = 56 and still fits; a 56-byte tail
  // gives n = 57 and spills into a second block.
  if (n > 56) {
    std::memset(b + n, 0, 64 - n);
    sha256_compress(ctx->state, b);
    n = 0;
  }
  std::memset(b + n, 0, 56 - n);
  // The bit count is stored big-endian: a 3-byte message has 24 bits, so b[63] is 0x18 and the
  // other seven are 0.
  for (int i = 0; i < 8; i++) b[56 + i] = (uint8_t)(bits >> (56 - 8 * i));
  sha256_compress(ctx->state, b);
  for (int i = 0; i < 8; i++) {
    out[i * 4] = (uint8_t)(ctx->state[i] >> 24);
    out[i * 4 + 1] = (uint8_t)(ctx->state[i] >> 16);
    out[i * 4 + 2] = (uint8_t)(ctx->state[i] >> 8);
    out[i * 4 + 3] = (uint8_t)ctx->state[i];
  }
  // state and total_bytes keep their final values, so psx_sha256_init must run before the context
  // hashes another message.
  ctx->block_bytes = 0;
}

extern "C" void psx_sha256_compute(const void* data, uint64_t size, uint8_t out[32]) {
  PsxSha256Ctx ctx;
  psx_sha256_init(&ctx);
  psx_sha256_update(&ctx, data, size);
  psx_sha256_final(&ctx, out);
}
