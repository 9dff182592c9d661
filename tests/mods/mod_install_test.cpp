// Installation from ZIP archives and removal of versions: a table of small
// archives written by the test (every refusal text, zip-slip names, declared
// bombs, bad deflate data), hand-made deflate blocks whose Huffman code sets
// zlib judges, staging left-overs, installing twice and the removal rules.
// Every refused archive must leave nothing behind outside the staging root.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "mod_fixture.h"
#include "psx-runtime/mods/mod_manager.h"
#include "psx-runtime/mods/mod_values.h"
#include "psx-runtime/mods/mod_zip.h"

namespace TarvelV4 {
namespace {

using namespace test;

// Id "pkg" and version "1.0.0" decide the folder installed/pkg/1.0.0 that the tests look for.
const std::string kManifest = legacy_manifest("pkg", "1.0.0");

// Method 0 keeps the bytes as they are, so packed and unpacked sizes are equal unless a test
// overrides one.
ZipFile stored(const std::string& name, const std::string& text) {
  ZipFile file;
  file.name = name;
  file.data = bytes_of(text);
  file.method = 0;
  return file;
}

// Leaves `method` at its default of 8, so make_zip compresses the text.
ZipFile deflated(const std::string& name, const std::string& text) {
  ZipFile file;
  file.name = name;
  file.data = bytes_of(text);
  return file;
}

// Offset of the first central directory header.
std::size_t central_header(const std::vector<std::uint8_t>& zip) {
  // Looks for 50 4B 01 02, the signature as put32 lays it out. The search runs from the front, so
  // a payload holding the same four bytes would be found first; the small manifest archives used
  // here are patched through this offset.
  for (std::size_t i = 0; i + 4 <= zip.size(); i++) {
    if (zip[i] == 0x50 && zip[i + 1] == 0x4B && zip[i + 2] == 0x01 && zip[i + 3] == 0x02) return i;
  }
  return 0;
}

// `nothing` means that not even the mods folder exists, so the refusal came before the first
// write. `staging_root` means that unpacking had begun and was undone.
enum class Leaves { nothing, staging_root };  // what a refused archive may leave in the mods root

// `error` is compared as a prefix of the real message, so a case may stop before a part that
// depends on the platform or the parser.
struct ArchiveCase {
  std::string name;
  std::vector<std::uint8_t> archive;
  std::string error;  // empty: installs; "{staging}" stands for the staging folder
  Leaves leaves = Leaves::staging_root;
  // Runs only for a case that installs, after the common checks.
  std::function<void(const ModPackageManager&, const fs::path& mods)> check = nullptr;
};

// Apart from the cases about the manifest or the end record itself, an archive starts with a good
// manifest and has one thing wrong, so the expected error can come from that one thing only.
std::vector<ArchiveCase> archive_cases() {
  std::vector<ArchiveCase> c;
  const ZipFile manifest = deflated("manifest.toml", kManifest);
  // Covers both methods, a backslash that must act as a folder separator, an empty file, a folder
  // entry marked by its trailing slash, and a name that occurs twice.
  c.push_back({"installs_and_catalogs_the_version",
               make_zip({manifest, deflated("data/a.bin", "alpha"), stored("sub\\file.bin", "beta"),
                         stored("empty.bin", ""), stored("dir/", ""), stored("twice.bin", "one"),
                         deflated("twice.bin", "two")}),
               "", Leaves::staging_root, [](const ModPackageManager& m, const fs::path& mods) {
                 const fs::path final_folder = mods / "installed/pkg/1.0.0";
                 EXPECT_EQ(tree(final_folder), (std::vector<std::string>{"data", "data/a.bin", "dir", "empty.bin",
                                                                         "manifest.toml", "sub", "sub/file.bin",
                                                                         "twice.bin"}));
                 EXPECT_EQ(read_text(final_folder / "data/a.bin"), "alpha");
                 EXPECT_EQ(read_text(final_folder / "sub/file.bin"), "beta");
                 EXPECT_EQ(read_text(final_folder / "twice.bin"), "two");  // a later entry overwrites
                 EXPECT_EQ(fs::file_size(final_folder / "empty.bin"), 0u);
                 const ModPackage& p = m.packages.at("pkg").at("1.0.0");
                 EXPECT_EQ(p.root, final_folder);
                 EXPECT_EQ(p.origin, ModPackageOrigin::installed);
               }});
  // 65535 is the largest length the 16-bit comment field can state, so the end record starts 65557
  // bytes before the end of the file (65535 + 22).
  c.push_back({"end_comment_of_65535_bytes_is_found",
               make_zip({manifest}, {std::string(65535, 'c'), std::nullopt}), ""});
  // One byte less than the 22 bytes of the smallest end record.
  c.push_back({"short_file", std::vector<std::uint8_t>(21, 0), "not a ZIP archive", Leaves::nothing});
  // A bare end record is a well-formed archive with zero entries, so this case gets as far as the
  // search for the manifest.
  c.push_back({"empty_archive", make_zip({}), "archive root does not contain manifest.toml", Leaves::nothing});
  c.push_back({"manifest_in_sub_folder", make_zip({deflated("pkg/manifest.toml", kManifest)}),
               "archive root does not contain manifest.toml", Leaves::nothing});
  c.push_back({"manifest_as_directory_entry", make_zip({stored("manifest.toml/", "")}),
               "archive root does not contain manifest.toml", Leaves::nothing});
  // One byte more than the field can state: put16 writes the length as 0, and the record starts
  // 65558 bytes before the end.
  c.push_back({"end_record_beyond_the_longest_comment",
               make_zip({manifest}, {std::string(65536, 'c'), std::nullopt}), "ZIP end record is missing",
               Leaves::nothing});
  // Absolute paths, a drive letter, parent steps at the front and in the middle, and names that
  // are no file at all. "data/../../evil/" shows that a folder entry is checked like a file.
  for (const char* name : {"../evil.txt", "/etc/evil", "\\evil", "C:evil", "a/../../evil", "a\\..\\..\\evil",
                           "..", ".", "/", "data/../../evil/"}) {
    // The message shows the name with forward slashes, so the expected text is turned the same
    // way: "a\..\..\evil" is reported as "a/../../evil". The case name keeps the original
    // spelling.
    std::string shown = name;
    for (char& ch : shown) {
      if (ch == '\\') ch = '/';
    }
    c.push_back({std::string("zip_slip ") + name, make_zip({manifest, stored(name, "x")}),
                 "unsafe ZIP path: " + shown, Leaves::nothing});
  }
  // make_zip copies the data for this method, so the entry is well formed apart from its method
  // number.
  ZipFile method12 = stored("data.bin", "x");
  method12.method = 12;
  c.push_back({"method_12", make_zip({manifest, method12}), "ZIP compression method is not supported", Leaves::nothing});
  ZipFile encrypted = stored("data.bin", "x");
  // Bit 0 of the flags marks an encrypted entry; the data itself stays plain.
  encrypted.flags = 1;
  c.push_back({"encrypted", make_zip({manifest, encrypted}), "encrypted ZIP entries are not supported",
               Leaves::nothing});
  // The data is only 1000 bytes; just the declared size is huge. As nothing may be left on disk,
  // the declared number must be enough for a refusal before anything is inflated.
  ZipFile bomb = deflated("bomb.bin", std::string(1000, 'z'));
  bomb.uncompressed_size = 0xFFFFFFFFu;
  c.push_back({"declared_zip_bomb", make_zip({manifest, bomb}), "expanded archive exceeds the size limit",
               Leaves::nothing});
  ZipFile half = deflated("half.bin", "x");
  // One entry is 128 MiB plus one byte and fits alone; two make 268435458 bytes, two more than 256
  // MiB. The sum has to be checked, not each entry by itself.
  half.uncompressed_size = 134217729u;  // two of them pass 256 MiB
  c.push_back({"declared_sizes_sum_past_the_limit", make_zip({manifest, half, half}),
               "expanded archive exceeds the size limit", Leaves::nothing});
  ZipFile longer = deflated("data.bin", "abcdef");
  // "abcdef" inflates to 6 bytes, one less than declared. Sizes like this show up only while
  // unpacking, so the staging root remains in this case and the next ones.
  longer.uncompressed_size = 7;
  c.push_back({"deflate_one_byte_short_of_declared", make_zip({manifest, longer}), "cannot inflate ZIP entry: data.bin"});
  ZipFile shorter = deflated("data.bin", "abcdef");
  // Here the stream still has a byte to give when the declared 5 are full.
  shorter.uncompressed_size = 5;
  c.push_back({"deflate_one_byte_past_declared", make_zip({manifest, shorter}), "cannot inflate ZIP entry: data.bin"});
  ZipFile garbage = deflated("data.bin", "abcdef");
  // The lowest three bits of 0xFF announce a final block of type 3, which deflate does not define.
  garbage.payload = std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF, 0xFF};
  c.push_back({"bad_deflate_data", make_zip({manifest, garbage}), "cannot inflate ZIP entry: data.bin"});
  ZipFile truncated_deflate = deflated("data.bin", std::string(300, 'q') + "tail");
  truncated_deflate.payload = raw_deflate(truncated_deflate.data);
  // Cutting the stream in half loses the end-of-block code, while the declared unpacked size stays
  // right.
  truncated_deflate.payload->resize(truncated_deflate.payload->size() / 2);
  c.push_back({"deflate_input_ends_early", make_zip({manifest, truncated_deflate}), "cannot inflate ZIP entry: data.bin"});
  ZipFile inconsistent = stored("data.bin", "abcdef");
  // For a stored entry the packed size must equal the unpacked one; here they are 5 and 6.
  inconsistent.compressed_size = 5;
  c.push_back({"stored_sizes_differ", make_zip({manifest, inconsistent}), "stored ZIP entry has inconsistent size"});
  ZipFile flipped = stored("data.bin", "abcdef");
  // The length is unchanged and the checksum still comes from "abcdef", so only the CRC comparison
  // can catch this.
  flipped.payload = bytes_of("abcdeF");
  c.push_back({"stored_byte_flipped", make_zip({manifest, flipped}), "ZIP entry checksum failed: data.bin"});
  ZipFile wrong_crc = deflated("data.bin", "abcdef");
  // The stream inflates to the right number of bytes, so the check reached last is the checksum.
  wrong_crc.crc = 1;
  c.push_back({"deflated_crc_wrong", make_zip({manifest, wrong_crc}), "ZIP entry checksum failed: data.bin"});
  ZipFile overrun = deflated("data.bin", "abcdef");
  // The packed size reaches far past the end of the archive. This is noticed when the entry is
  // unpacked, not when the directory is read, so the staging root exists by then.
  overrun.compressed_size = 100000;
  c.push_back({"payload_past_the_end", make_zip({manifest, overrun}), "ZIP entry payload is invalid"});
  std::vector<std::uint8_t> bad_local = make_zip({manifest});
  // Byte 0 is the first byte of the manifest's local header signature. The central directory stays
  // intact, so the directory pass succeeds and unpacking fails.
  bad_local[0] = 0;
  c.push_back({"local_header_signature", bad_local, "ZIP local entry is invalid"});
  // Only one header exists here, as in the next case, yet the message is about the directory as a
  // whole: the count is refused before any header is read.
  c.push_back({"too_many_entries", make_zip({manifest}, {"", std::uint16_t{4097}}), "ZIP central directory is invalid",
               Leaves::nothing});
  // The second header would have to start where the directory ends, and the end record stands
  // there instead.
  c.push_back({"more_entries_than_headers", make_zip({manifest}, {"", std::uint16_t{2}}), "ZIP entry record is invalid",
               Leaves::nothing});
  std::vector<std::uint8_t> directory_past_end = make_zip({manifest});
  // With an empty comment the last six bytes are the offset and the comment length, so size - 4 is
  // the third byte of the offset, where 1 counts as 65536.
  directory_past_end[directory_past_end.size() - 4] = 0x01;  // offset of the central directory + 64 KiB
  c.push_back({"directory_past_the_end", directory_past_end, "ZIP central directory is invalid", Leaves::nothing});
  std::vector<std::uint8_t> long_name = make_zip({manifest});
  // Offset 28 of the central header holds the name length; both bytes at 0xFF make it 65535, more
  // than the archive has left.
  long_name[central_header(long_name) + 28] = 0xFF;
  long_name[central_header(long_name) + 29] = 0xFF;
  c.push_back({"name_past_the_end", long_name, "ZIP entry name is truncated", Leaves::nothing});
  // "a" is unpacked as a file, then "a/b" needs a folder of that name. The expected text ends
  // before the path. The files already unpacked must be gone afterwards.
  c.push_back({"file_where_a_folder_is_needed", make_zip({manifest, stored("a", "x"), stored("a/b", "y")}),
               "cannot create archive parent directory: ", Leaves::staging_root});
  // The manifest is read from the staging folder, so its path opens the message. The rest of the
  // text is left open.
  c.push_back({"invalid_manifest", make_zip({stored("manifest.toml", "format_version = 0\n")}),
               "{staging}/manifest.toml: "});
  // The version becomes a folder name. Under installed/pkg, the part "1.0.0-" and four parent
  // steps would lead to "escaped" beside the mods folder.
  c.push_back({"version_naming_other_folders",
               make_zip({stored("manifest.toml", legacy_manifest("pkg", "1.0.0-/../../../../escaped"))}),
               "package version is not a safe folder name: 1.0.0-/../../../../escaped"});
  return c;
}

TEST(ModInstallArchive, ArchiveTable) {
  for (const ArchiveCase& c : archive_cases()) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    // The test does not create this folder, so its presence after a refusal shows that the install
    // had begun to write.
    const fs::path mods = folder.path() / "mods";
    const fs::path archive = folder.path() / "archive.zip";
    write_bytes(archive, c.archive);
    ModPackageManager manager(mods);
    std::string id;
    std::string version;
    std::string error;
    const bool ok = manager.install_archive(archive, &id, &version, &error);
    // The staging folder is named after the decimal CRC-32 of the whole archive file, so the test
    // can work out the name on its own.
    const fs::path staging =
        mods / ".staging" / ("install-" + std::to_string(crc32_compute(c.archive.data(), c.archive.size())));
    if (c.error.empty()) {
      // An assertion rather than an expectation: without an installed package, the lookups in
      // `check` would throw. It ends the whole table.
      ASSERT_TRUE(ok) << error;
      EXPECT_EQ(id, "pkg");
      EXPECT_EQ(version, "1.0.0");
      EXPECT_FALSE(fs::exists(staging));
      if (c.check) c.check(manager, mods);
      continue;
    }
    EXPECT_FALSE(ok);
    std::string expected = c.error;
    // "{staging}" is 9 characters long. The real path contains the random folder name, so it can
    // only be put in here.
    if (expected.rfind("{staging}", 0) == 0) expected = staging.string() + expected.substr(9);
    EXPECT_EQ(error.substr(0, expected.size()), expected) << error;
    // Both strings start empty, so this shows that a refused install does not fill in the id or
    // version.
    EXPECT_TRUE(id.empty() && version.empty());
    EXPECT_TRUE(manager.packages.empty());
    // Nothing anywhere but the archive and, once staging began, the empty staging root.
    std::vector<std::string> left = {"archive.zip"};
    if (c.leaves == Leaves::staging_root) left = {"archive.zip", "mods", "mods/.staging"};
    EXPECT_EQ(tree(folder.path()), left);
  }
}

// ---- Hand-made deflate blocks ----------------------------------------------

class BitWriter {
 public:
  // Header fields go lowest bit first: bits(2, 2) writes 0 and then 1.
  void bits(std::uint32_t value, int count) {
    for (int i = 0; i < count; i++) push((value >> i) & 1);
  }
  // Huffman codes go most significant bit first.
  void code(std::uint32_t value, int length) {
    for (int i = length - 1; i >= 0; i--) push((value >> i) & 1);
  }
  std::vector<std::uint8_t> bytes() const { return out_; }

 private:
  // Fills a byte from bit 0 upward and opens a new zero byte only when one is needed, so the
  // unused top bits of the last byte are zero.
  void push(std::uint32_t bit) {
    if (used_ == 0) out_.push_back(0);
    out_.back() |= static_cast<std::uint8_t>(bit << used_);
    used_ = (used_ + 1) % 8;
  }
  std::vector<std::uint8_t> out_;
  // Bits taken in the last byte, 0 to 7; 0 means that the next bit opens a new byte.
  int used_ = 0;
};

// Canonical codes of a length set (RFC 1951, 3.2.2).
std::vector<std::uint32_t> canonical_codes(const std::vector<int>& lengths) {
  // Indexed by code length, so lengths must lie in 0..15.
  int count[16] = {};
  for (int length : lengths) count[length]++;
  // Length 0 marks an unused symbol. Left in, the number of such symbols would shift the first
  // code of length 1.
  count[0] = 0;
  std::uint32_t next[16] = {};
  std::uint32_t code = 0;
  for (int bits = 1; bits < 16; bits++) {
    // The first code of a length follows the last one of the length before, shifted by a bit. With
    // lengths 1, 2, 2 the starts are 0 and (0 + 1) << 1 = 2, which gives the codes 0, 10 and 11.
    code = (code + count[bits - 1]) << 1;
    next[bits] = code;
  }
  std::vector<std::uint32_t> codes(lengths.size());
  for (std::size_t n = 0; n < lengths.size(); n++) {
    // Codes are handed out in symbol order. Too many short codes are not refused here: three of
    // length 1 get 0, 1 and 2, and the writer then keeps only the lowest bit of the 2.
    if (lengths[n]) codes[n] = next[lengths[n]]++;
  }
  return codes;
}

// Lengths of `total` symbols, zero except the listed ones.
std::vector<int> lengths_of(std::size_t total, const std::vector<std::pair<int, int>>& symbol_lengths) {
  // The listed symbols must be smaller than `total`.
  std::vector<int> lengths(total, 0);
  for (const auto& [symbol, length] : symbol_lengths) lengths[static_cast<std::size_t>(symbol)] = length;
  return lengths;
}

// One final dynamic block: every literal/length and distance code length
// sent as a plain code-length symbol (no repeat codes), then the literals
// and the end of block.
std::vector<std::uint8_t> dynamic_block(const std::vector<int>& literal_lengths, const std::vector<int>& distance_lengths,
                                        const std::vector<int>& code_length_lengths, const std::string& literals) {
  // The fixed order in which deflate sends the lengths of the code-length code.
  static const int kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
  BitWriter w;
  // The final-block bit, followed by block type 2 for dynamic codes.
  w.bits(1, 1);
  w.bits(2, 2);
  // The field holds the count minus 257, so 257 lengths are sent as 0 and 288 as 31. Fewer than
  // 257 would wrap around.
  w.bits(static_cast<std::uint32_t>(literal_lengths.size() - 257), 5);
  w.bits(static_cast<std::uint32_t>(distance_lengths.size() - 1), 5);
  // All 19 lengths are sent, so trailing zeros need no trimming.
  w.bits(19 - 4, 4);
  // Three bits each, so a length in the code-length code may be 7 at most.
  for (int symbol : kOrder) w.bits(static_cast<std::uint32_t>(code_length_lengths[symbol]), 3);
  const std::vector<std::uint32_t> cl_codes = canonical_codes(code_length_lengths);
  // Both sets are sent with the same code, the literal lengths first, as one run of numbers.
  for (const std::vector<int>* set : {&literal_lengths, &distance_lengths}) {
    for (int length : *set) w.code(cl_codes[length], code_length_lengths[length]);
  }
  const std::vector<std::uint32_t> lit_codes = canonical_codes(literal_lengths);
  // unsigned char keeps a byte of 0x80 or more from becoming a negative index.
  for (unsigned char ch : literals) w.code(lit_codes[ch], literal_lengths[ch]);
  // Symbol 256 ends the block, so each literal set passed in needs a code for it.
  w.code(lit_codes[256], literal_lengths[256]);
  return w.bytes();
}

// Sixteen code-length symbols 0..15 of length 4: a complete set.
const std::vector<int> kCompleteCodeLengthCode = lengths_of(19, {{0, 4}, {1, 4}, {2, 4}, {3, 4}, {4, 4}, {5, 4},
                                                                 {6, 4}, {7, 4}, {8, 4}, {9, 4}, {10, 4}, {11, 4},
                                                                 {12, 4}, {13, 4}, {14, 4}, {15, 4}});

// Where zlib and a decoder that accepts every incomplete set (and refuses an
// all-zero one) part ways: the table records both verdicts and asserts zlib's.
TEST(ModInstallArchive, HuffmanCodeSetsAsZlibJudgesThem) {
  // No case uses a code of length 15, so the lengths could still be decoded with this set; the
  // refusal rests on the set alone.
  std::vector<int> incomplete_cl = kCompleteCodeLengthCode;
  incomplete_cl[15] = 0;  // 15 of 16 codes of length 4
  struct Case {
    const char* name;
    std::vector<int> literal_lengths;
    std::vector<int> distance_lengths;
    std::vector<int> code_length_lengths;
    bool zlib_accepts;
    bool part_decoder_accepts;
  };
  // A set is complete when the sum of 2^-length is 1. Lengths 1 and 1 give 1, lengths 1 and 2 give
  // 3/4, three of length 1 give 3/2. zlib still takes a lone code of length 1 and a distance set
  // that is all zero. The last two cases use complete sets, so only their counts, above 30
  // distance and 286 literal/length codes, can be the reason for a refusal.
  const std::vector<Case> cases = {
      {"complete literal set, one distance code of length 1", lengths_of(257, {{'A', 1}, {256, 1}}),
       lengths_of(1, {{0, 1}}), kCompleteCodeLengthCode, true, true},
      {"only the end-of-block code, of length 1", lengths_of(257, {{256, 1}}), lengths_of(1, {{0, 1}}),
       kCompleteCodeLengthCode, true, true},
      {"incomplete literal/length set", lengths_of(257, {{'A', 1}, {256, 2}}), lengths_of(1, {{0, 1}}),
       kCompleteCodeLengthCode, false, true},
      {"incomplete distance set with two lengths", lengths_of(257, {{'A', 1}, {256, 1}}),
       lengths_of(2, {{0, 1}, {1, 2}}), kCompleteCodeLengthCode, false, true},
      {"all distance lengths zero", lengths_of(257, {{'A', 1}, {256, 1}}), lengths_of(1, {}),
       kCompleteCodeLengthCode, true, false},
      {"incomplete code-length code", lengths_of(257, {{'A', 1}, {256, 1}}), lengths_of(1, {{0, 1}}), incomplete_cl,
       false, true},
      {"over-subscribed literal/length set", lengths_of(257, {{'A', 1}, {'B', 1}, {256, 1}}),
       lengths_of(1, {{0, 1}}), kCompleteCodeLengthCode, false, false},
      {"32 distance codes, the last two unused", lengths_of(257, {{'A', 1}, {256, 1}}),
       lengths_of(32, {{0, 1}, {31, 1}}), kCompleteCodeLengthCode, false, true},
      {"288 literal/length codes, 286 and 287 unused", lengths_of(288, {{'A', 1}, {256, 2}, {287, 2}}),
       lengths_of(1, {{0, 1}}), kCompleteCodeLengthCode, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a code for 'A' the block can hold nothing but its end, so the expected output is
    // empty.
    const std::string text = c.literal_lengths['A'] ? "AAAA" : "";
    const std::vector<std::uint8_t> block =
        dynamic_block(c.literal_lengths, c.distance_lengths, c.code_length_lengths, text);
    std::vector<std::uint8_t> out;
    // The exact output size is passed in, so a refusal comes from the code sets and not from the
    // length.
    EXPECT_EQ(inflate_deflate(block.data(), block.size(), text.size(), out), c.zlib_accepts);
    if (c.zlib_accepts) {
      EXPECT_EQ(std::string(out.begin(), out.end()), text);
    }

    // The same verdict through an archive.
    ZipFile entry = deflated("data.bin", text);
    // `data` keeps the text, so the checksum and the unpacked size in the headers are right and
    // only the block can fail.
    entry.payload = block;
    TempFolder folder;
    const fs::path archive = folder.path() / "a.zip";
    write_bytes(archive, make_zip({deflated("manifest.toml", kManifest), entry}));
    ModPackageManager manager(folder.path() / "mods");
    std::string error;
    // The id and version pointers may be null when the caller does not need them.
    EXPECT_EQ(manager.install_archive(archive, nullptr, nullptr, &error), c.zlib_accepts) << error;
    if (!c.zlib_accepts) {
      EXPECT_EQ(error, "cannot inflate ZIP entry: data.bin");
    }
  }
}

TEST(ModInstallArchive, InflateStopsAtTheFinalBlockAndChecksTheLengthExactly) {
  // 5003 bytes that shrink to far fewer, so the stream relies on copies from earlier output.
  const std::vector<std::uint8_t> data = bytes_of(std::string(5000, 'x') + "end");
  std::vector<std::uint8_t> packed = raw_deflate(data);
  std::vector<std::uint8_t> out;
  ASSERT_TRUE(inflate_deflate(packed.data(), packed.size(), data.size(), out));
  EXPECT_EQ(out, data);
  packed.push_back(0xAB);  // bytes after the final block are ignored
  EXPECT_TRUE(inflate_deflate(packed.data(), packed.size(), data.size(), out));
  // The output must match the given size exactly: one byte more and one byte less are both refused
  // for the same stream.
  EXPECT_FALSE(inflate_deflate(packed.data(), packed.size(), data.size() + 1, out));
  EXPECT_FALSE(inflate_deflate(packed.data(), packed.size(), data.size() - 1, out));
  // A stored block whose length check field is not the complement.
  const std::vector<std::uint8_t> bad_stored = {0x01, 0x02, 0x00, 0xFD, 0xFE, 'a', 'b'};
  // 0x01 opens a final stored block and the length is 2, whose complement is 0xFFFD. FD FE reads
  // as 0xFEFD; FD FF in the next block is the right value.
  EXPECT_FALSE(inflate_deflate(bad_stored.data(), bad_stored.size(), 2, out));
  const std::vector<std::uint8_t> good_stored = {0x01, 0x02, 0x00, 0xFD, 0xFF, 'a', 'b'};
  EXPECT_TRUE(inflate_deflate(good_stored.data(), good_stored.size(), 2, out));
  // Block type 3.
  const std::vector<std::uint8_t> type3 = {0x07, 0x00};
  // The low three bits of 0x07 are the final bit and type 3. The expected size of 0 leaves only
  // the type to object to.
  EXPECT_FALSE(inflate_deflate(type3.data(), type3.size(), 0, out));
  // A fixed block: a distance back before the start of the output.
  BitWriter w;
  // Final bit, then block type 1 for the fixed codes.
  w.bits(1, 1);
  w.bits(1, 2);
  // Fixed codes for literals 0 to 143 are 8 bits long and start at 0x30, so 'a' (97) is 0x91.
  w.code(0x30 + 'a', 8);  // literal 'a'
  w.code(1, 7);           // length symbol 257 (3 bytes)
  w.code(1, 5);           // distance symbol 1 (2 back)
  w.code(0, 7);           // end of block
  const std::vector<std::uint8_t> far = w.bytes();
  // One byte is out when the copy asks for two back. The size passed, 4, is 1 literal + 3 copied
  // bytes, so the length cannot be what fails.
  EXPECT_FALSE(inflate_deflate(far.data(), far.size(), 4, out));
}

TEST(ModInstallArchive, InstallingTwiceAndStagingLeftOvers) {
  TempFolder folder;
  const fs::path mods = folder.path() / "mods";
  const fs::path archive = folder.path() / "a.zip";
  const std::vector<std::uint8_t> zip = make_zip({deflated("manifest.toml", kManifest)});
  write_bytes(archive, zip);
  ModPackageManager manager(mods);
  std::string error;
  ASSERT_TRUE(manager.install_archive(archive, nullptr, nullptr, &error)) << error;
  // The same archive again: the version folder is taken, and the failed attempt must clear its own
  // staging folder, as the empty listing below shows.
  EXPECT_FALSE(manager.install_archive(archive, nullptr, nullptr, &error));
  EXPECT_EQ(error, "package version is already installed");
  EXPECT_TRUE(tree(mods / ".staging").empty());

  // A crash left the staging folder of this archive: refused until a scan clears it.
  ASSERT_TRUE(manager.remove_version("pkg", "1.0.0", &error)) << error;
  // The same archive always leads to the same staging folder. The version was removed first, so
  // the left-over alone stands in the way of the next install.
  const fs::path staging = mods / ".staging" / ("install-" + std::to_string(crc32_compute(zip.data(), zip.size())));
  write_text(staging / "manifest.toml", "half");
  EXPECT_FALSE(manager.install_archive(archive, nullptr, nullptr, &error));
  EXPECT_EQ(error, "install staging path already exists; remove " + staging.string());
  EXPECT_TRUE(fs::exists(staging / "manifest.toml"));  // nothing deleted
  // The scan is what clears the left-over; the install after it fails if the folder is still
  // there.
  ASSERT_TRUE(manager.scan(&error)) << error;
  EXPECT_TRUE(manager.install_archive(archive, nullptr, nullptr, &error)) << error;
}

TEST(ModInstallArchive, InstalledPackageOverridesTheShippedOneAndPayloadPathsFollowIt) {
  TempFolder folder;
  const fs::path mods = folder.path() / "mods";
  // The shipped copy has the same id and version as the archive, so the two compete for one place
  // in the catalog.
  write_text(mods / "bundled/pkg/1.0.0/manifest.toml", kManifest);
  const std::string payload = "overlay payload";
  const std::string manifest = feature_manifest(
      "pkg", "1.0.0",
      feature_table("f") + "[[overlay]]\nfeature = \"f\"\ntarget = \"disc_user\"\noffset = 0\nfile = \"data/o.bin\"\n"
                           "sha256 = \"" + fingerprint_text(payload) + "\"\n",
      "");
  // Splits the text at the first [[feature]] and puts the key in front of it, so that it belongs
  // to [[target]]. Sixty-four hex digits are the length of a SHA-256.
  const std::string with_disc = manifest.substr(0, manifest.find("[[feature]]")) + "disc_sha256 = \"" +
                                std::string(64, 'd') + "\"\n" + manifest.substr(manifest.find("[[feature]]"));
  const fs::path archive = folder.path() / "a.zip";
  write_bytes(archive, make_zip({deflated("manifest.toml", with_disc), stored("data/o.bin", payload)}));
  ModPackageManager manager(mods);
  ASSERT_TRUE(manager.scan());
  EXPECT_EQ(manager.packages.at("pkg").at("1.0.0").origin, ModPackageOrigin::bundled);
  std::string error;
  ASSERT_TRUE(manager.install_archive(archive, nullptr, nullptr, &error)) << error;
  // Looked up after the install, because the catalog entry seen before it was the shipped one.
  const ModPackage& p = manager.packages.at("pkg").at("1.0.0");
  EXPECT_EQ(p.origin, ModPackageOrigin::installed);
  ASSERT_EQ(p.overlays.size(), 1u);
  // The archive was unpacked in the staging folder, but the overlay must point into the final
  // folder, or the path would lead nowhere once staging is gone.
  EXPECT_EQ(p.overlays[0].file, mods / "installed/pkg/1.0.0/data/o.bin");
  EXPECT_EQ(read_text(p.overlays[0].file), payload);
}

TEST(ModInstallArchive, DeveloperOnlyPackageIsRefusedWithoutTheDeveloperChannel) {
  TempFolder folder;
  const fs::path archive = folder.path() / "a.zip";
  write_bytes(archive, make_zip({deflated("manifest.toml", legacy_manifest("pkg", "1.0.0", "channel = \"developer\"\n"))}));
  ModPackageManager manager(folder.path() / "mods");
  // Has to be set before the install, which reads it to decide about the package.
  manager.developer_channel = false;
  std::string error;
  EXPECT_FALSE(manager.install_archive(archive, nullptr, nullptr, &error));
  EXPECT_EQ(error, "this package contains only developer-channel features, which are not available in this build");
  // tree() also returns an empty list for a missing folder, so this holds with or without a
  // staging root.
  EXPECT_TRUE(tree(folder.path() / "mods/.staging").empty());
  EXPECT_FALSE(fs::exists(folder.path() / "mods/installed"));
}

TEST(ModRemoveVersion, RemovalRules) {
  TempFolder folder;
  // Here the temporary folder itself is the mods root.
  const fs::path mods = folder.path();
  write_text(mods / "installed/a/1.2.0/manifest.toml", legacy_manifest("a", "1.2.0"));
  write_text(mods / "installed/a/2.0.0/manifest.toml", legacy_manifest("a", "2.0.0"));
  // The feature is on by default, so b counts as a user of a without being selected. The
  // dependency is added as a table of its own after the last one.
  write_text(mods / "installed/b/1.0.0/manifest.toml",
             feature_manifest("b", "1.0.0", feature_table("f", "default_enabled = true\n"),
                              "") + "[[dependency]]\nid = \"a\"\nversion = \"^1.0.0\"\n");
  write_text(mods / "installed/c/1.0.0/manifest.toml", legacy_manifest("c", "1.0.0"));
  write_text(mods / "installed/c/1.1.0/manifest.toml", legacy_manifest("c", "1.1.0"));
  write_text(mods / "bundled/s/1.0.0/manifest.toml", legacy_manifest("s", "1.0.0"));
  ModPackageManager manager(mods);
  ASSERT_TRUE(manager.scan());
  manager.selections["c"].enabled = true;  // c selects its newest version, 1.1.0
  struct Case {
    const char* id;
    const char* version;
    const char* error;  // empty: removed
  };
  // One manager runs through the cases in order, so each removal changes what the next one sees.
  // Only 1.2.0 of a satisfies ^1.0.0, which blocks it and leaves 2.0.0 free to go.
  const std::vector<Case> cases = {
      {"c", "1.1.0", "cannot remove an active package version"},
      {"c", "1.0.0", ""},
      {"a", "1.2.0", "cannot remove a version required by b"},
      {"a", "2.0.0", ""},
      {"a", "9.9.9", "package version is not installed"},
      {"s", "1.0.0", "cannot remove a bundled package; it ships with the game"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.id) + "@" + c.version);
    std::string error;
    const bool ok = manager.remove_version(c.id, c.version, &error);
    // An empty error text marks a case whose removal must succeed.
    EXPECT_EQ(ok, *c.error == 0) << error;
    if (!ok) {
      EXPECT_EQ(error, c.error);
    }
    // The id is checked first, because at() throws once an id has left the catalog.
    const bool catalogued = manager.packages.count(c.id) && manager.packages.at(c.id).count(c.version);
    // A refused version stays in the catalog, except for the one that was never in it.
    EXPECT_EQ(catalogued, !ok && std::string(c.error) != "package version is not installed");
    if (ok) {
      EXPECT_FALSE(fs::exists(mods / "installed" / c.id / c.version));
    }
  }
  // The refused removal of s must not have touched the shipped files either.
  EXPECT_TRUE(fs::exists(mods / "bundled/s/1.0.0/manifest.toml"));
  // The last version of an id takes the id with it; selections stay.
  manager.selections["b"].features["f"] = {false, true, {}, {}};
  std::string error;
  // The selection for b is stored before the removal, so the last line can show that it outlives
  // the package.
  ASSERT_TRUE(manager.remove_version("b", "1.0.0", &error)) << error;
  // The id itself must go; an entry with an empty version map would still count as 1.
  EXPECT_EQ(manager.packages.count("b"), 0u);
  EXPECT_EQ(manager.selections.count("b"), 1u);
}

}  // namespace
}  // namespace TarvelV4
