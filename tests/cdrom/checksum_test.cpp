// CRC-32 and SHA-256 against published check values (the CRC-32 catalogue's
// "123456789" check and the FIPS 180-4 / NIST example vectors), and split
// feeds against single feeds.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "psx-runtime/cdrom/cdrom.h"

namespace {

std::string hex(const uint8_t* d, size_t n) {
  static const char* k = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s += k[d[i] >> 4];
    s += k[d[i] & 15];
  }
  return s;
}

std::string sha_hex(const std::string& s) {
  uint8_t out[32];
  psx_sha256_compute(s.data(), s.size(), out);
  return hex(out, 32);
}

TEST(Crc32, StandardCheckValuesAndEmptyInput) {
  EXPECT_EQ(crc32_compute("123456789", 9), 0xCBF43926u);
  EXPECT_EQ(crc32_compute("", 0), 0u);
  EXPECT_EQ(crc32_update(0x12345678u, "", 0), 0x12345678u);
  // Table entry 1 shows through a single byte: register 0 fed byte 1.
  uint8_t one = 1;
  EXPECT_EQ(crc32_update(0, &one, 1), 0x77073096u);
  EXPECT_EQ(crc32_compute("The quick brown fox jumps over the lazy dog", 43), 0x414FA339u);
}

TEST(Crc32, AnySplitOfTheInputGivesTheSameValue) {
  std::vector<uint8_t> data(300);
  for (size_t i = 0; i < data.size(); i++) data[i] = (uint8_t)(i * 37 + 11);
  const uint32_t whole = crc32_compute(data.data(), data.size());
  for (size_t a = 0; a <= 17; a++) {
    for (size_t b = a; b <= a + 23 && b <= data.size(); b += 3) {
      uint32_t r = 0xFFFFFFFFu;
      r = crc32_update(r, data.data(), a);
      r = crc32_update(r, data.data() + a, b - a);
      r = crc32_update(r, data.data() + b, data.size() - b);
      ASSERT_EQ(~r, whole) << "split at " << a << "," << b;
    }
  }
}

TEST(Crc32, SlicedAndBytewisePathsAgreeAtEveryLength) {
  // Lengths 1..7 use only the byte tail, 8 only the sliced step; compare each
  // prefix against a bit-by-bit reference.
  uint8_t data[64];
  for (int i = 0; i < 64; i++) data[i] = (uint8_t)(0xA5 ^ (i * 29));
  for (size_t n = 0; n <= sizeof data; n++) {
    uint32_t ref = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; i++) {
      ref ^= data[i];
      for (int k = 0; k < 8; k++) ref = (ref & 1) ? (ref >> 1) ^ 0xEDB88320u : ref >> 1;
    }
    ASSERT_EQ(crc32_compute(data, n), ~ref) << "length " << n;
  }
}

TEST(Sha256, PublishedVectors) {
  EXPECT_EQ(sha_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(sha_hex(std::string(1000000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Sha256, BlockBoundaryLengthsMatchAcrossEverySplit) {
  // 55, 56, 63, 64 and 65 bytes straddle the one-or-two final block rule.
  for (size_t len : {55u, 56u, 63u, 64u, 65u, 119u, 128u}) {
    std::string s(len, '\0');
    for (size_t i = 0; i < len; i++) s[i] = (char)('a' + i % 26);
    const std::string whole = sha_hex(s);
    for (size_t cut = 0; cut <= len; cut++) {
      PsxSha256Ctx ctx;
      psx_sha256_init(&ctx);
      psx_sha256_update(&ctx, s.data(), cut);
      psx_sha256_update(&ctx, s.data() + cut, len - cut);
      uint8_t out[32];
      psx_sha256_final(&ctx, out);
      ASSERT_EQ(hex(out, 32), whole) << "len " << len << " cut " << cut;
    }
  }
  // 55 a's: one final block; 56 a's: two final blocks (values from sha256sum).
  EXPECT_EQ(sha_hex(std::string(55, 'a')), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318");
  EXPECT_EQ(sha_hex(std::string(56, 'a')), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a");
}

}  // namespace
