// The cartridge checksums against FIPS 180-4's and the CRC's check values,
// and the IPS, IPS32 and BPS appliers on small patches made by hand: what
// each record or action builds, where a patch runs past its end, the BPS
// checks, and patches asking for outputs past the bound.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "launcher/rom_patch.h"
#include "tests/launcher/cart_test_helpers.h"
#include "tests/launcher/rom_patch_builders.h"

namespace {

using Bytes = std::vector<uint8_t>;
using vor_test::bps_build;
using vor_test::bps_patch;
using vor_test::BpsAction;

// The digest comes back as lower-case hex, the form in which the expected values below are
// written.
std::string sha256_of(const std::string& text) {
  uint8_t digest[32];
  launcher_sha256_compute(text.data(), text.size(), digest);
  std::string hex;
  char two[3];
  for (uint8_t b : digest) {
    // Two digits for each byte, zero-padded: 0x0a must give "0a", or the string would fall short
    // of 64 characters. The third char of the buffer holds the terminator.
    std::snprintf(two, sizeof two, "%02x", b);
    hex += two;
  }
  return hex;
}

TEST(LauncherChecksums, match_the_published_check_values) {
  EXPECT_EQ(launcher_crc32_compute("123456789", 9), 0xCBF43926u);
  // An empty vector's data() may be null, so a null pointer with length 0 has to count as empty
  // input and give the same 0 as "".
  EXPECT_EQ(launcher_crc32_compute(nullptr, 0), 0u);
  EXPECT_EQ(launcher_crc32_compute("", 0), 0u);

  // FIPS 180-4's examples: one block, two blocks (the length does not fit
  // the first), and a million bytes.
  EXPECT_EQ(vor_test::sha1_text("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // 56 characters, the 0x80 padding byte and the 8-byte length make 65, one more than a 64-byte
  // block holds.
  EXPECT_EQ(vor_test::sha1_text("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
  // 1000000 is 15625 whole blocks of 64, so the padding fills a block of its own.
  EXPECT_EQ(vor_test::sha1_text(std::string(1000000, 'a')), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
  EXPECT_EQ(vor_test::sha1_text(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(sha256_of("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_of("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");

  uint8_t digest[20];
  // The bytes run from 0 to 19 * 13 = 247, so none wraps. The first two, 00 and 0d, show that
  // leading zeros are kept.
  for (int i = 0; i < 20; i++) digest[i] = (uint8_t)(i * 13);
  char hex[41];
  launcher_sha1_hex(digest, hex);
  EXPECT_STREQ(hex, "000d1a2734414e5b6875828f9ca9b6c3d0ddeaf7");
}

// Applies patch to source; the output, or "rejected".
struct Applied {
  bool ok = false;
  Bytes out;
};
// Copies the output into a vector, so callers have nothing to free. Only a return of exactly 1
// counts as success; otherwise out stays empty.
Applied apply_patch(const Bytes& source, const Bytes& patch) {
  uint8_t* out = nullptr;
  size_t size = 0;
  Applied a;
  a.ok = rom_patch_apply(source.data(), source.size(), patch.data(), patch.size(), &out, &size) == 1;
  if (a.ok) a.out.assign(out, out + size);
  // Runs on both paths: out starts as null, and free accepts null.
  std::free(out);
  return a;
}

// A literal turned into std::string ends at its first zero byte, so record fields are given as
// byte lists and joined with cat.
Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(RomPatch, ips_and_bps_patches) {
  const Bytes four = {1, 2, 3, 4};
  // The result of the first case: its record writes two bytes at offset 0x10, so the four source
  // bytes are followed by twelve zeros, then AA BB, 18 bytes in all.
  Bytes eighteen = four;
  eighteen.resize(16, 0);
  eighteen.push_back(0xAA);
  eighteen.push_back(0xBB);

  const Bytes src8 = bytes("ABCDEFGH");
  // Copy offsets are relative to where the last copy of that kind ended. The read gives ABC and
  // the literal xy. The source copy starts at 0 + 5, gives FGH and ends at 8. The target copy
  // takes output bytes 3 to 6, xyFG. The last copy starts at 8 - 6 = 2 and gives CDE.
  const Bytes all_four = bps_patch(src8, bytes("ABCxyFGHxyFGCDE"),
                                   {BpsAction::source_read(3), BpsAction::target_read("xy"),
                                    BpsAction::source_copy(5, 3), BpsAction::target_copy(3, 4),
                                    BpsAction::source_copy(-6, 3)});
  // The footer's last four bytes are the CRC of the patch itself, so this flip leaves the source
  // and target CRCs right.
  Bytes wrong_patch_crc = all_four;
  wrong_patch_crc.back() ^= 0x01;
  // Declares an 8-byte source but carries the CRC of the 9-byte one it is given.
  const Bytes src9 = bytes("ABCDEFGHI");
  // The three bytes read exist in both sources and give the declared target, which leaves the
  // length as the mismatch.
  const Bytes other_length = bps_build(8, 3, launcher_crc32_compute(src9.data(), src9.size()),
                                       launcher_crc32_compute("ABC", 3), {BpsAction::source_read(3)});

  // An IPS record is a 3-byte offset, a 2-byte size and the data, big-endian; IPS32 has a 4-byte
  // offset. Size 0 marks a run: a 2-byte count and a fill byte follow, so 0, 3, FF writes three
  // FFs and grows the two-byte source to three. The record after EOF would set byte 2 to 8 if it
  // were still read.
  const struct {
    const char* name;
    Bytes source;
    Bytes patch;
    bool ok;
    Bytes out;
  } cases[] = {
      {"a record past the source end zero-fills the gap", four,
       cat(bytes("PATCH"), {0x00, 0x00, 0x10, 0x00, 0x02, 0xAA, 0xBB}), true, eighteen},
      {"a run record", {9, 9}, cat(bytes("PATCH"), {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0xFF}), true,
       {0xFF, 0xFF, 0xFF}},
      {"EOF ends the records", four, cat(bytes("PATCH"), cat({0, 0, 1, 0, 1, 7}, cat(bytes("EOF"), {0, 0, 2, 0, 1, 8}))),
       true, {1, 7, 3, 4}},
      {"an IPS32 record", four, cat(bytes("IPS32"), cat({0, 0, 0, 2, 0, 1, 5}, bytes("EEOF"))), true, {1, 2, 5, 4}},
      {"a record whose data runs past the patch end", four, cat(bytes("PATCH"), {0, 0, 0, 0, 5, 1, 2}), false, {}},
      {"a record whose size field is cut", four, cat(bytes("PATCH"), {0, 0, 0, 0}), false, {}},
      {"a run whose fill byte is cut", four, cat(bytes("PATCH"), {0, 0, 0, 0, 0, 0, 3}), false, {}},
      {"an unknown header", four, bytes("PATCX\0\0\0\0\0"), false, {}},
      {"a patch of four bytes", four, bytes("PATC"), false, {}},
      {"BPS with all four actions", src8, all_four, true, bytes("ABCxyFGHxyFGCDE")},
      {"BPS with a wrong patch CRC", src8, wrong_patch_crc, false, {}},
      {"BPS with a source of another length", src9, other_length, false, {}},
      {"BPS on another source of the same length", bytes("ABCDEFGX"), all_four, false, {}},
  };
  for (const auto& c : cases) {
    const Applied a = apply_patch(c.source, c.patch);
    EXPECT_EQ(a.ok, c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(a.out, c.out) << c.name;
    }
  }
}

TEST(RomPatch, bps_positions_outside_the_source_or_the_output_fail) {
  const Bytes src = bytes("ABCD");
  // With a 4-byte source, reads of 3 and 2 end at 5, and a copy of 3 from position 2 also ends at
  // 5. The target copy asks for output byte 1 when only byte 0 is written.
  const struct {
    const char* name;
    std::vector<BpsAction> actions;
    size_t target_size;
  } cases[] = {
      {"a source read past the source end", {BpsAction::source_read(3), BpsAction::source_read(2)}, 5},
      {"a source copy before the source start", {BpsAction::source_copy(-1, 1)}, 1},
      {"a source copy past the source end", {BpsAction::source_copy(2, 3)}, 3},
      {"a target copy of bytes not yet written", {BpsAction::target_read("x"), BpsAction::target_copy(1, 1)}, 2},
      {"an action longer than the target", {BpsAction::target_read("xyz")}, 2},
  };
  for (const auto& c : cases) {
    // The filler's length becomes the target size that the header declares.
    Bytes target(c.target_size, 'x');
    const Applied a = apply_patch(src, bps_patch(src, target, c.actions));
    EXPECT_FALSE(a.ok) << c.name;
  }
  // A run through target copy reads the bytes it writes itself.
  const Applied run = apply_patch(src, bps_patch(src, bytes("Azzzzz"), {BpsAction::source_read(1), BpsAction::target_read("z"),
                                                                 BpsAction::target_copy(1, 4)}));
  // Only one z is written when the copy of four starts at position 1, so it has to go byte by
  // byte, each new z being the source of the next. A block copy would read bytes not yet set.
  ASSERT_TRUE(run.ok);
  EXPECT_EQ(run.out, bytes("Azzzzz"));
}

TEST(RomPatch, outputs_past_the_bound_are_refused_before_allocating) {
  // 16 bytes of IPS32 asking for a byte at 0xFFFFFFF0 (about 4 GiB).
  const Bytes far = cat(bytes("IPS32"), cat({0xFF, 0xFF, 0xFF, 0xF0, 0x00, 0x01, 0x42}, bytes("EEOF")));
  ASSERT_EQ(far.size(), 16u);
  EXPECT_FALSE(apply_patch({}, far).ok);
  EXPECT_LE(rom_patch_last_allocation(), 4096u);

  // A BPS target of 1 GiB.
  EXPECT_FALSE(apply_patch({}, bps_build(0, 1ull << 30, 0, 0, {})).ok);
  // The declared source size 0 and CRC 0 match the empty source, so neither is a reason to refuse
  // this patch.
  EXPECT_EQ(rom_patch_last_allocation(), 0u);

  // Right at the bound is still made (IPS32 reaches it; an IPS offset cannot).
  const uint32_t last = (uint32_t)ROM_PATCH_MAX_OUTPUT - 1;
  // One byte at the last allowed offset makes the output exactly ROM_PATCH_MAX_OUTPUT long. No
  // EEOF follows: a patch may also end right after a whole record.
  const Bytes at_bound = cat(bytes("IPS32"), {(uint8_t)(last >> 24), (uint8_t)(last >> 16), (uint8_t)(last >> 8),
                                              (uint8_t)last, 0x00, 0x01, 0x42});
  // Called without apply_patch, which would copy this large output into a vector; the test frees
  // it itself.
  uint8_t* out = nullptr;
  size_t size = 0;
  ASSERT_EQ(rom_patch_apply(nullptr, 0, at_bound.data(), at_bound.size(), &out, &size), 1);
  EXPECT_EQ(size, ROM_PATCH_MAX_OUTPUT);
  EXPECT_EQ(out[size - 1], 0x42);
  EXPECT_EQ(out[size - 2], 0x00);
  std::free(out);
  EXPECT_EQ(rom_patch_last_allocation(), ROM_PATCH_MAX_OUTPUT);
  // The same offset with two bytes ends one byte past the bound.
  const Bytes past = cat(bytes("IPS32"), {(uint8_t)(last >> 24), (uint8_t)(last >> 16), (uint8_t)(last >> 8),
                                          (uint8_t)last, 0x00, 0x02, 0x42, 0x43});
  EXPECT_FALSE(apply_patch({}, past).ok);
}

// 0 means no known format. A header cut by one byte, such as "PATC" or "BPS", must give 0 too.
TEST(RomPatch, formats_by_their_first_bytes) {
  const struct {
    std::string data;
    int format;
  } cases[] = {{"PATCH", 1}, {"PATC", 0}, {"IPS32", 2}, {"BPS1", 3}, {"BPS", 0}, {"UPS1xx", 0}};
  for (const auto& c : cases)
    EXPECT_EQ(ips_detect_format((const uint8_t*)c.data.data(), c.data.size()), c.format) << c.data;
  EXPECT_EQ(ips_detect_format(nullptr, 0), 0);
}

}  // namespace
