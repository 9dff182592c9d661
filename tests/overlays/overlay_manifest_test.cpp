// Range manifests: which texts are valid, what a valid one parses to, and
// the provenance header.
#include <cstdlib>
#include <string>

#include "tests/overlays/overlay_test_support.h"

namespace {

using namespace ovtest;
using overlay::OverlayManifestEntry;

// A complete manifest that is valid by itself: one function with its checksum and one range of
// 0x100 bytes, all fields in hex. Cases add a single defect to it, so a rejection can only come
// from that defect.
const std::string kBase = "F 80012000 1234\nR 80012000 100\n";

// The outputs start at values the tests do not expect, which makes the parser's own writes
// visible. The records are released with free, and a copy of this struct would free them twice, so
// it is passed by reference.
struct Parsed {
  OverlayManifestEntry* records = nullptr;
  int32_t count = -1;
  uint64_t pair_id = 1;
  int32_t has_pair = -1, provenance = -9;
  ~Parsed() { std::free(records); }
};

// The directory lasts only for this call, which is enough because the records outlive the file. An
// earlier result in out is overwritten without being freed, so each parse gets a new Parsed.
void parse_text(const std::string& text, Parsed& out) {
  TempDir dir;
  const fs::path path = dir.path() / "shard.ranges";
  write_text(path, text);
  out.records = overlay::parse_manifest(path.c_str(), &out.count, &out.pair_id, &out.has_pair, &out.provenance);
}

// Builds n adjacent ranges of 0x10 bytes, starting at 80012000, then 80012010. The first covers
// the entry used by the callers, so only the number of ranges decides the outcome.
std::string ranges_lines(int n) {
  std::string s;
  for (int i = 0; i < n; i++) {
    char line[32];
    std::snprintf(line, sizeof line, "R %08X 10\n", 0x80012000u + 0x10u * (uint32_t)i);
    s += line;
  }
  return s;
}

TEST(OverlayManifest, InvalidManifestsYieldNothingAndZeroedOutputs) {
  // Several cases sit one step past a limit: 160 characters in a line where 159 pass, 129 before a
  // CR where 128 pass, 17 ranges where 16 pass. The range at 801FFFF0 ends at 0x1FFFF0 + 0x20 =
  // 0x200010, beyond the 0x200000 bytes of RAM. The NUL case gives its length explicitly, or the
  // string would stop at the zero byte.
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty file", ""},
      {"only comments", "# nothing here\n\n"},
      {"function line without range", "F 80012000 1\n"},
      {"KSEG1 repeat of an entry", kBase + "F A0012000 2\nR 80012000 100\n"},
      {"17th range of one function", "F 80012000 1\n" + ranges_lines(17)},
      {"17-digit pair id", "P 12345678901234567\n" + kBase},
      {"second pair line", "P 1\nP 2\n" + kBase},
      {"160-character line", kBase + "# " + std::string(158, 'c') + "\n"},
      {"more than 128 characters before a CR", kBase + "#" + std::string(128, 'c') + "\r\n"},
      {"NUL byte", kBase + std::string("# a\0b\n", 6)},
      {"byte 0x80", kBase + "# \x80\n"},
      {"9-digit entry", "F 180012000 1\nR 80012000 100\n"},
      {"characters after the last field", "F 80012000 1 x\nR 80012000 100\n"},
      {"non-hex digit in a field", "F 8001200G 1\nR 80012000 100\n"},
      {"range line missing its length", "F 80012000 1\nR 80012000\n"},
      {"bare letter", kBase + "R\n"},
      {"range of length 0", "F 80012000 1\nR 80012000 0\nR 80012000 100\n"},
      {"range past the end of RAM", "F 801FFFF0 1\nR 801FFFF0 20\n"},
      {"entry outside its ranges", "F 80012000 1\nR 80013000 100\n"},
      {"last record breaks the strict rules", kBase + "F 80014000 1\nR 80014000 6\n"},
  };
  for (const auto& c : cases) {
    Parsed p;
    parse_text(c.text, p);
    EXPECT_EQ(p.records, nullptr) << c.name;
    EXPECT_EQ(p.count, 0) << c.name;
    EXPECT_EQ(p.pair_id, 0u) << c.name;
    EXPECT_EQ(p.has_pair, 0) << c.name;
    EXPECT_EQ(p.provenance, 0) << c.name;
  }
  // A file that cannot be opened also sets the count to 0, and the other outputs may be null.
  int32_t count = 5;
  EXPECT_EQ(overlay::parse_manifest("/nonexistent/shard.ranges", &count, nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(count, 0);
}

TEST(OverlayManifest, ValidManifestsParseToTheirRecords) {
  {
    Parsed p;
    parse_text(kBase, p);
    ASSERT_NE(p.records, nullptr);
    ASSERT_EQ(p.count, 1);
    EXPECT_EQ(p.records[0].entry, 0x80012000u);
    EXPECT_EQ(p.records[0].crc, 0x1234u);
    EXPECT_EQ(p.records[0].valid, 1u);
    ASSERT_EQ(p.records[0].nranges, 1u);
    EXPECT_EQ(p.records[0].start[0], 0x80012000u);
    EXPECT_EQ(p.records[0].len[0], 0x100u);
    EXPECT_EQ(p.has_pair, 0);
  }
  {  // an entry written in physical form is kept in KSEG0 form
    Parsed p;
    parse_text("F 12000 abcd\nR 80012000 100\n", p);
    ASSERT_EQ(p.count, 1);
    EXPECT_EQ(p.records[0].entry, 0x80012000u);
    EXPECT_EQ(p.records[0].crc, 0xABCDu);
  }
  {  // a range before any function is ignored
    Parsed p;
    parse_text("R 80010000 10\n" + kBase, p);
    ASSERT_EQ(p.count, 1);
    ASSERT_EQ(p.records[0].nranges, 1u);
    EXPECT_EQ(p.records[0].start[0], 0x80012000u);
  }
  {  // a 16-digit pair id
    Parsed p;
    parse_text("P 0123456789abcDEF\n" + kBase, p);
    ASSERT_EQ(p.count, 1);
    EXPECT_EQ(p.has_pair, 1);
    EXPECT_EQ(p.pair_id, 0x0123456789ABCDEFull);
  }
  {  // CR LF endings, tabs, other lines, a last line without LF; only the
     // last record meets the strict rules, the others the loose ones
    Parsed p;
    // The 6-byte range is accepted here because its record is not the last; the same length in a
    // last record is rejected in the test above. The line starting with X is skipped, and a
    // leading tab or space is allowed.
    parse_text(
        "# comment\r\n\r\nX other\r\n\tF\t80012000\t1\r\n R 80012000 6\r\nF 80013000 2\r\n"
        "R 80013000 8\r\nR 80013100 4",
        p);
    ASSERT_EQ(p.count, 2);
    EXPECT_EQ(p.records[0].len[0], 6u);
    ASSERT_EQ(p.records[1].nranges, 2u);
    EXPECT_EQ(p.records[1].start[1], 0x80013100u);
    EXPECT_EQ(p.records[1].len[1], 4u);
  }
  {  // the longest lines allowed
    Parsed p;
    // The first comment line has 1 + 158 = 159 characters, the second 1 + 127 = 128 before its CR.
    parse_text(kBase + "#" + std::string(158, 'c') + "\n#" + std::string(127, 'c') + "\r\n", p);
    EXPECT_EQ(p.count, 1);
  }
  {  // sixteen ranges
    Parsed p;
    parse_text("F 80012000 1\n" + ranges_lines(16), p);
    ASSERT_EQ(p.count, 1);
    EXPECT_EQ(p.records[0].nranges, 16u);
  }
}

TEST(OverlayManifest, ProvenanceHeader) {
  const std::string header = "# tarvel overlay provenance ";
  // 0 means no header, 1 and 2 the two known kinds, and -1 a header that is unknown, has trailing
  // characters or appears twice.
  const struct {
    std::string lines;
    int32_t provenance;
  } cases[] = {
      {"", 0},
      {header + "hosted-v1\n", 1},
      {header + "orphan-v1\r\n", 2},
      {header + "hosted-v2\n", -1},
      {header + "hosted-v1 \n", -1},
      {header + "hosted-v1\n" + header + "hosted-v1\n", -1},
      {" " + header + "hosted-v1\n", 0},  // not at the start of the line
  };
  for (const auto& c : cases) {
    Parsed p;
    parse_text(c.lines + kBase, p);
    // Even a header reported as -1 leaves the manifest valid, so a caller has to look at the
    // provenance itself.
    ASSERT_EQ(p.count, 1) << c.lines;
    EXPECT_EQ(p.provenance, c.provenance) << c.lines;
  }
}

}  // namespace
