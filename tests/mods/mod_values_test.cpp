// Value rules of mod manifests: one table of cases per rule, plus the data
// model's defaults and the whole-file read at its 256 MiB bound.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "psx-runtime/mods/mod_package.h"
#include "psx-runtime/mods/mod_values.h"

namespace TarvelV4 {
namespace {

namespace fs = std::filesystem;

TEST(ModPackageDefaults, DefaultPackageHasItsFixedDefaultsAndEmptyLists) {
  const ModPackage package;
  EXPECT_EQ(package.format_version, 0);
  EXPECT_EQ(package.resolver, "declarative");
  EXPECT_EQ(package.save_compatibility, "shared");
  EXPECT_EQ(package.channel, ModChannel::stable);
  EXPECT_EQ(package.origin, ModPackageOrigin::installed);
  // All ten lists share one check, so a failure says that some list is not empty but not which
  // one.
  EXPECT_TRUE(package.targets.empty() && package.features.empty() && package.options.empty() &&
              package.patches.empty() && package.overlays.empty() && package.plugins.empty() &&
              package.resources.empty() && package.derived_discs.empty() &&
              package.constraints.empty() && package.dependencies.empty());
  EXPECT_EQ(ModFeature().group, "General");
  EXPECT_EQ(ModRequirement().version, "*");
  EXPECT_EQ(ModOverlay().target, ModPatchTarget::disc_raw);
  // An overlay applies when its condition holds true, unless the manifest says otherwise.
  EXPECT_TRUE(ModOverlay().when_enabled);
  EXPECT_EQ(ModDerivedDisc().kind, "vcdiff");
}

// Pins chosen enumerators to their numbers. Adding or moving an enumerator ahead of a checked one
// shifts its value and fails here, so new ones belong at the end.
TEST(ModPackageDefaults, EnumerationsKeepTheirStoredNumbers) {
  EXPECT_EQ(static_cast<int>(ModChannel::developer), 2);
  EXPECT_EQ(static_cast<int>(ModPackageOrigin::bundled), 0);
  EXPECT_EQ(static_cast<int>(ModPatchTarget::disc_user), 2);
  EXPECT_EQ(static_cast<int>(ModValueEncoding::mips_lui_ori_u32), 3);
  EXPECT_EQ(static_cast<int>(ModIntegerPredicateOp::ge), 5);
  EXPECT_EQ(static_cast<int>(ModOptionType::integer), 2);
  EXPECT_EQ(static_cast<int>(ModConstraintKind::requires_feature), 1);
  EXPECT_EQ(static_cast<int>(ModOrderDirection::nonincreasing), 1);
}

TEST(ModChannelNames, NamesConvertBothWaysAndUnknownValuesReadAsStable) {
  EXPECT_STREQ(mod_channel_name(ModChannel::stable), "stable");
  EXPECT_STREQ(mod_channel_name(ModChannel::experimental), "experimental");
  EXPECT_STREQ(mod_channel_name(ModChannel::developer), "developer");
  // A number without a name of its own still gives usable text, so callers need not check for
  // null.
  EXPECT_STREQ(mod_channel_name(static_cast<ModChannel>(7)), "stable");
  // Starts from a value that neither call below should produce, so a write by the good name is
  // visible.
  ModChannel channel = ModChannel::developer;
  EXPECT_TRUE(mod_channel_from_name("experimental", channel));
  EXPECT_EQ(channel, ModChannel::experimental);
  // Names are compared with their case, and a refused name leaves the output as the previous call
  // set it.
  EXPECT_FALSE(mod_channel_from_name("Stable", channel));
  EXPECT_EQ(channel, ModChannel::experimental);
}

// Ninety-six characters is the longest id accepted. A dot may stand inside but not at either end,
// and capitals, spaces and slashes are refused.
TEST(ModIdentifier, FollowsTheCharacterLengthAndDotRules) {
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {"a.b-c_d", true},           {"0", true},
      {std::string(96, 'a'), true}, {std::string(97, 'a'), false},
      {"", false},                 {".ab", false},
      {"ab.", false},              {"Ab", false},
      {"a b", false},              {"a/b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_identifier(c.text), c.valid) << c.text;
}

// Leading zeros are accepted, so 01.002.3 reads as 1, 2, 3. Everything after the first hyphen is
// the prerelease, further hyphens and a plus sign included, and it may be empty. A plus sign
// straight after the patch number is refused. A number one past the 64-bit maximum makes the
// version invalid and does not wrap.
TEST(ModSemver, ParsesThreeNumbersAndAnOptionalPrerelease) {
  const struct {
    const char* text;
    bool valid;
    std::int64_t major, minor, patch;
    const char* prerelease;
  } cases[] = {
      {"1.2.3", true, 1, 2, 3, ""},
      {"01.002.3", true, 1, 2, 3, ""},
      {"1.2.3-rc.1", true, 1, 2, 3, "rc.1"},
      {"1.2.3-", true, 1, 2, 3, ""},
      {"1.2.3-a-b+c", true, 1, 2, 3, "a-b+c"},
      {"9223372036854775807.0.0", true, std::numeric_limits<std::int64_t>::max(), 0, 0, ""},
      {"9223372036854775808.0.0", false, 0, 0, 0, ""},
      {"1.2", false, 0, 0, 0, ""},
      {"1.2.3.4", false, 0, 0, 0, ""},
      {"1.2.3.", false, 0, 0, 0, ""},
      {"1..3", false, 0, 0, 0, ""},
      {"1.2.3+b", false, 0, 0, 0, ""},
      {"v1.2.3", false, 0, 0, 0, ""},
      {"", false, 0, 0, 0, ""},
  };
  for (const auto& c : cases) {
    const SemanticVersion v = parse_semver(c.text);
    EXPECT_EQ(v.valid, c.valid) << c.text;
    // Only the valid flag counts for refused text; what the other fields hold then is not fixed by
    // this test.
    if (!c.valid) continue;
    EXPECT_EQ(v.major, c.major) << c.text;
    EXPECT_EQ(v.minor, c.minor) << c.text;
    EXPECT_EQ(v.patch, c.patch) << c.text;
    EXPECT_EQ(v.prerelease, c.prerelease) << c.text;
  }
}

TEST(ModWebUrl, IsAByteExactPrefixTest) {
  const struct {
    const char* text;
    bool valid;
  } cases[] = {
      {"http://", true},       {"https://example.org/x", true}, {"HTTP://example.org", false},
      {"ftp://example.org", false}, {"http:/x", false},          {"", false},
      {" https://x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_web_url(c.text), c.valid) << c.text;
}

// Separators may fall inside a pair as well as between pairs: 0, tab, 0 gives the single byte 00.
// An odd digit count fails, and so does 0x12, because x is neither a digit nor a separator. Text
// without digits is a success with no bytes.
TEST(ModHexBytes, PairsOfDigitsWithWhiteSpaceAndUnderscoresSkipped) {
  const struct {
    const char* text;
    bool ok;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {"3C 04_80 1F", true, {0x3C, 0x04, 0x80, 0x1F}},
      {"aBcD", true, {0xAB, 0xCD}},
      {"0\t0\n1\v1\f2\r2", true, {0x00, 0x11, 0x22}},
      {"", true, {}},
      {" _ ", true, {}},
      {"0x12", false, {}},
      {"ABC", false, {}},
      {"zz", false, {}},
  };
  for (const auto& c : cases) {
    // The marker byte shows both outcomes: success must replace it and not append to it, and
    // failure must leave it.
    std::vector<std::uint8_t> out = {0xEE};
    EXPECT_EQ(parse_hex_bytes(c.text, out), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(out, c.bytes) << c.text;
    } else {
      EXPECT_EQ(out, std::vector<std::uint8_t>{0xEE}) << "a failure leaves the output: " << c.text;
    }
  }
}

// The rows differ from a good digest by one thing each: letter case, one digit too few, one too
// many, or a last character outside the hex range.
TEST(ModSha256Text, ExactlySixtyFourLowerCaseHexDigits) {
  const std::string good(64, 'a');
  EXPECT_TRUE(valid_sha256_text(good));
  EXPECT_TRUE(valid_sha256_text(std::string(32, '0') + std::string(32, 'f')));
  EXPECT_FALSE(valid_sha256_text(std::string(64, 'A')));
  EXPECT_FALSE(valid_sha256_text(std::string(63, 'a')));
  EXPECT_FALSE(valid_sha256_text(std::string(65, 'a')));
  EXPECT_FALSE(valid_sha256_text(std::string(63, 'a') + "g"));
}

// Backslashes count as separators, so both spellings of a climb out of the folder are caught. Dots
// are resolved first: a/../b.bin becomes b.bin and stays inside, a/../../b climbs out, and a/..
// leaves only the folder itself, which is no file name. The longest name taken is 512 characters.
TEST(ModSafeArchiveName, StaysInsideItsFolderAfterNormalisation) {
  const struct {
    // Must be a std::string, not a char pointer, because one row has a NUL in the middle that
    // would cut a C string short.
    std::string name;
    bool safe;
  } cases[] = {
      {"data/a.bin", true},
      {"a/../b.bin", true},
      {"./a.bin", true},
      {"data\\a.bin", true},
      {"../b.bin", false},
      {"a/../../b", false},
      {"a\\..\\..\\b", false},
      {"a/..", false},
      {"data/", false},
      {".", false},
      {"C:x", false},
      {"/x", false},
      {"\\x", false},
      {"", false},
      {std::string("a\0b", 3), false},
      {std::string(512, 'a'), true},
      {std::string(513, 'a'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_archive_name(c.name), c.safe) << c.name;
}

// Width counts the bytes written and largest bounds the value. The two part ways for the MIPS
// pair, which takes two 4-byte instructions but carries only 16 bits of the value in each.
TEST(ModValueEncodings, NamesWidthsAndLargestValues) {
  const struct {
    const char* name;
    ModValueEncoding encoding;
    std::size_t width;
    std::uint64_t largest;
  } cases[] = {
      {"u8", ModValueEncoding::u8, 1, 255},
      {"u16le", ModValueEncoding::u16le, 2, 65535},
      {"u32le", ModValueEncoding::u32le, 4, 4294967295u},
      {"mips_lui_ori_u32", ModValueEncoding::mips_lui_ori_u32, 8, 4294967295u},
  };
  for (const auto& c : cases) {
    // The u8 row starts from the value it expects, so there only the returned flag shows that the
    // name was recognised.
    ModValueEncoding out = ModValueEncoding::u8;
    ASSERT_TRUE(parse_value_encoding(c.name, out)) << c.name;
    EXPECT_EQ(out, c.encoding);
    EXPECT_EQ(value_encoding_width(c.encoding), c.width) << c.name;
    EXPECT_EQ(value_encoding_max(c.encoding), c.largest) << c.name;
  }
  // Starts from a value other than the first enumerator, so a refused name that reset the output
  // would show.
  ModValueEncoding out = ModValueEncoding::u16le;
  EXPECT_FALSE(parse_value_encoding("U8", out));
  EXPECT_FALSE(parse_value_encoding("u32be", out));
  EXPECT_EQ(out, ModValueEncoding::u16le);
}

// Both ends of the range are tested after the addend. 0..255 plus 1 reaches 256 and no longer fits
// u8, while -1..254 plus 1 becomes 0..255 and does.
TEST(ModValueEncodings, OptionRangeWithAddendMustFitTheEncoding) {
  // With an addend of 1 this maximum has no 64-bit signed sum, and the row with the minimum and -1
  // mirrors it. The range test has to refuse both and not wrap around into a value that seems to
  // fit.
  const std::int64_t big = std::numeric_limits<std::int64_t>::max();
  const struct {
    std::int64_t min, max, addend;
    ModValueEncoding encoding;
    bool fits;
  } cases[] = {
      {0, 255, 0, ModValueEncoding::u8, true},
      {0, 255, 1, ModValueEncoding::u8, false},
      {-1, 254, 1, ModValueEncoding::u8, true},
      {-1, 10, 0, ModValueEncoding::u8, false},
      {0, 65535, 0, ModValueEncoding::u16le, true},
      {0, 4294967295, 0, ModValueEncoding::u32le, true},
      {0, 4294967296, 0, ModValueEncoding::mips_lui_ori_u32, false},
      {0, big, 1, ModValueEncoding::u32le, false},
      {std::numeric_limits<std::int64_t>::min(), 0, -1, ModValueEncoding::u8, false},
  };
  for (const auto& c : cases) {
    ModOption option;
    option.type = ModOptionType::integer;
    option.min = c.min;
    option.max = c.max;
    option.step = 1;
    EXPECT_EQ(encoded_range_fits(option, c.addend, c.encoding), c.fits)
        << c.min << ".." << c.max << " + " << c.addend;
  }
}

// Little-endian bytes of two MIPS words.
std::vector<std::uint8_t> words(std::uint32_t first, std::uint32_t second) {
  std::vector<std::uint8_t> out;
  for (std::uint32_t w : {first, second}) {
    // The lowest byte goes first: 0x3C048001 becomes 01 80 04 3C, the order in which the guard and
    // the encoder read memory.
    for (int i = 0; i < 4; i++) out.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
  }
  return out;
}

// In a MIPS word the top six bits are the opcode, the next five the source register and the next
// five the target. 0x34841234 is an ori with source 4 and target 4, matching the target 4 of
// 0x3C048001; 0x34A41234 has source 5 and breaks the link. Register zero is refused because writes
// to it are discarded. The two 16-bit immediates play no part.
TEST(ModLuiOriGuard, AcceptsOnlyALinkedPairOnOneNonZeroRegister) {
  const struct {
    const char* what;
    std::uint32_t lui, ori;
    bool valid;
  } cases[] = {
      {"lui a0 / ori a0,a0", 0x3C048001, 0x34841234, true},
      {"lui t9 / ori t9,t9", 0x3C19FFFF, 0x373900FF, true},
      {"register zero", 0x3C008001, 0x34001234, false},
      {"ori into another register", 0x3C048001, 0x34851234, false},
      {"ori from another register", 0x3C048001, 0x34A41234, false},
      {"lui with a source register", 0x3C248001, 0x34841234, false},
      {"addiu in place of lui", 0x24048001, 0x34841234, false},
      {"addiu in place of ori", 0x3C048001, 0x24841234, false},
  };
  for (const auto& c : cases) {
    const std::vector<std::uint8_t> window = words(c.lui, c.ori);
    EXPECT_EQ(valid_lui_ori_guard(window.data()), c.valid) << c.what;
  }
}

// The spare 9 behind the first three windows must survive, which shows that no more bytes than the
// encoding's width are written. In the MIPS pair only the low 16 bits of each word change, so
// opcodes and registers stay.
TEST(ModValueEncodings, ByteFormsAndTheMipsImmediates) {
  const struct {
    ModValueEncoding encoding;
    std::uint64_t value;
    std::vector<std::uint8_t> before, after;
  } cases[] = {
      {ModValueEncoding::u8, 0xAB, {0, 9}, {0xAB, 9}},
      {ModValueEncoding::u16le, 0x1234, {0, 0, 9}, {0x34, 0x12, 9}},
      {ModValueEncoding::u32le, 0xDEADBEEF, {0, 0, 0, 0, 9}, {0xEF, 0xBE, 0xAD, 0xDE, 9}},
      // lui a0, 0 / ori a0, a0, 0 becomes lui a0, 0x8001 / ori a0, a0, 0x8234: the
      // low half keeps its top bit without any carry into the upper half.
      {ModValueEncoding::mips_lui_ori_u32, 0x80018234, words(0x3C040000, 0x34840000), words(0x3C048001, 0x34848234)},
  };
  for (const auto& c : cases) {
    // A copy is needed because the table is const and the encoder writes in place.
    std::vector<std::uint8_t> window = c.before;
    ASSERT_TRUE(write_encoded_value(c.encoding, c.value, window.data()));
    EXPECT_EQ(window, c.after) << static_cast<int>(c.encoding);
  }
  // Two bytes are enough even for the 8-byte encoding, because a value that is too large must be
  // refused before anything is written. 256 is one over the u8 limit and 0x100000000 one over the
  // 32-bit limit.
  std::vector<std::uint8_t> window = {7, 7};
  EXPECT_FALSE(write_encoded_value(ModValueEncoding::u8, 256, window.data()));
  EXPECT_FALSE(write_encoded_value(ModValueEncoding::mips_lui_ori_u32, 0x100000000, window.data()));
  EXPECT_EQ(window, (std::vector<std::uint8_t>{7, 7}));
}

TEST(ModIntegerPredicate, SixOperatorNames) {
  const struct {
    const char* name;
    ModIntegerPredicateOp op;
  } cases[] = {{"eq", ModIntegerPredicateOp::eq}, {"ne", ModIntegerPredicateOp::ne},
               {"lt", ModIntegerPredicateOp::lt}, {"le", ModIntegerPredicateOp::le},
               {"gt", ModIntegerPredicateOp::gt}, {"ge", ModIntegerPredicateOp::ge}};
  for (const auto& c : cases) {
    ModIntegerPredicateOp op = ModIntegerPredicateOp::eq;
    EXPECT_TRUE(parse_integer_predicate_op(c.name, op)) << c.name;
    EXPECT_EQ(op, c.op) << c.name;
  }
  // Starts away from eq, the first name in the table, so a refused name that fell back to eq would
  // show.
  ModIntegerPredicateOp op = ModIntegerPredicateOp::ne;
  EXPECT_FALSE(parse_integer_predicate_op("EQ", op));
  // Only the two-letter names are known; the symbols themselves are refused.
  EXPECT_FALSE(parse_integer_predicate_op("==", op));
  EXPECT_EQ(op, ModIntegerPredicateOp::ne);
}

// Text counts as canonical when it is exactly how the number would be printed. 07 and -0 convert
// to numbers but would print as 7 and 0, so they are refused. Both ends of the 64-bit range pass,
// and one past the upper end does not.
TEST(ModCanonicalInt64, OnlyThePlainDecimalFormIsCanonical) {
  const struct {
    const char* text;
    bool canonical;
  } cases[] = {
      {"0", true},    {"7", true},     {"-12", true},   {"-9223372036854775808", true},
      {"9223372036854775807", true},   {"9223372036854775808", false},
      {"", false},    {"+7", false},   {"07", false},   {"-0", false},
      {"0x10", false}, {"1e3", false}, {" 7", false},   {"7 ", false},
  };
  for (const auto& c : cases) {
    std::int64_t value = 0;
    EXPECT_EQ(parse_canonical_int64(c.text, value), c.canonical) << c.text;
  }
  // Unlike the other parsers here, this one can write its output and still return false, so a
  // caller must look at the result before using the value.
  std::int64_t value = 0;
  EXPECT_FALSE(parse_canonical_int64("+7", value));
  EXPECT_EQ(value, 7) << "the conversion itself succeeded";
}

// Leaves the feature, id and label unset; tests that look options up fill them in.
ModOption integer_option(std::int64_t min, std::int64_t max, std::int64_t step) {
  ModOption option;
  option.type = ModOptionType::integer;
  option.min = min;
  option.max = max;
  option.step = step;
  return option;
}

TEST(ModOptionValue, EachTypeAcceptsOnlyItsValues) {
  ModOption boolean;
  boolean.type = ModOptionType::boolean;
  ModOption choice;
  choice.type = ModOptionType::choice;
  // The repeated fast shows that a duplicate choice does not stop the value from matching.
  choice.choices = {{"fast", "Fast"}, {"slow", "Slow"}, {"fast", "Fast again"}};
  // Allows -5, 0 and 5 only: steps are counted from the minimum, and 10 and -10 sit on the step
  // but outside the range.
  const ModOption grid = integer_option(-5, 5, 5);
  const std::int64_t lo = std::numeric_limits<std::int64_t>::min();
  const std::int64_t hi = std::numeric_limits<std::int64_t>::max();
  // From the lowest 64-bit number in steps of 2 only even values fit, so the maximum itself, which
  // is odd, is refused. The distance from the minimum to 9223372036854775806 is
  // 18446744073709551614, too large for a signed 64-bit number.
  const ModOption full = integer_option(lo, hi, 2);
  // A step of 0 has to be turned away before any remainder is taken, or the check would divide by
  // zero. Even the minimum is refused.
  const ModOption no_step = integer_option(0, 10, 0);
  const struct {
    const ModOption* option;
    const char* value;
    bool valid;
  } cases[] = {
      {&boolean, "true", true},  {&boolean, "false", true},   {&boolean, "TRUE", false},
      {&boolean, "1", false},    {&choice, "fast", true},     {&choice, "slow", true},
      {&choice, "Fast", false},  {&choice, "", false},        {&grid, "-5", true},
      {&grid, "0", true},        {&grid, "5", true},          {&grid, "2", false},
      {&grid, "+5", false},      {&grid, "05", false},        {&grid, "-0", false},
      {&grid, "10", false},      {&grid, "-10", false},
      {&full, "9223372036854775806", true}, {&full, "9223372036854775807", false},
      {&no_step, "0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_option_value(*c.option, c.value), c.valid) << c.value;
}

// Options 0 to 2 are a, b and c of feature f, and option 3 is another a under g. The shared id
// shows that an option is known only by feature and id together.
ModPackage package_with_options() {
  ModPackage package;
  package.features = {ModFeature{.id = "f", .name = "F"}, ModFeature{.id = "g", .name = "G"}};
  for (const char* id : {"a", "b", "c"}) {
    ModOption option = integer_option(0, 10, 1);
    option.feature = "f";
    option.id = id;
    option.label = std::string("Label ") + id;
    package.options.push_back(option);
  }
  ModOption other = integer_option(0, 10, 1);
  other.feature = "g";
  other.id = "a";
  other.label = "Other a";
  package.options.push_back(other);
  return package;
}

TEST(ModFindRecords, FirstMatchInDeclarationOrderOrNull) {
  const ModPackage package = package_with_options();
  // Addresses are compared, not contents: the lookup returns a pointer into the package itself,
  // which must outlive it.
  EXPECT_EQ(find_feature(package, "g"), &package.features[1]);
  EXPECT_EQ(find_feature(package, "G"), nullptr);
  // Searching by id alone would stop at option 0, the a of feature f.
  EXPECT_EQ(find_option(package, "g", "a"), &package.options[3]);
  EXPECT_EQ(find_option(package, "f", "a"), &package.options[0]);
  // b exists, but under f, so the pair is not found.
  EXPECT_EQ(find_option(package, "g", "b"), nullptr);
}

TEST(ModConstraintTest, OrderedIntegersNameTheFailingPairByLabel) {
  const ModPackage package = package_with_options();
  ModConstraint constraint;
  constraint.feature = "f";
  constraint.kind = ModConstraintKind::ordered_integer;
  constraint.options = {"a", "b", "c"};
  // The pairs are walked from the left: 1 before 3 is in order and 3 before 2 is not, so the
  // message names b and c.
  std::map<std::string, std::string> values = {{"a", "1"}, {"b", "3"}, {"c", "2"}};
  // Holds the map by reference, so each later change to values is seen without building the
  // function again.
  const ModOptionValueFn value_of = [&](const std::string& id) { return values[id]; };

  std::string message;
  EXPECT_FALSE(constraint_satisfied(package, constraint, value_of, &message));
  EXPECT_EQ(message, "Label b must be less than or equal to Label c");
  EXPECT_FALSE(constraint_satisfied(package, constraint, value_of)) << "no message pointer";

  // With the same values the first pair already fails, since 1 is less than 3, and the message
  // moves to a and b.
  constraint.direction = ModOrderDirection::nonincreasing;
  EXPECT_FALSE(constraint_satisfied(package, constraint, value_of, &message));
  EXPECT_EQ(message, "Label a must be greater than or equal to Label b");

  // Equal neighbours satisfy either direction. The -1 lies outside the option's range of 0 to 10,
  // which shows that the constraint compares numbers and leaves range checks to others.
  values = {{"a", "3"}, {"b", "3"}, {"c", "-1"}};
  message = "untouched";
  EXPECT_TRUE(constraint_satisfied(package, constraint, value_of, &message));
  // The message is written on failure only, so a caller may keep older text in it across a passing
  // check.
  EXPECT_EQ(message, "untouched");

  // Text that is not an integer cannot be ordered, so the constraint fails with a message of its
  // own and names no pair.
  values["b"] = "x";
  EXPECT_FALSE(constraint_satisfied(package, constraint, value_of, &message));
  EXPECT_EQ(message, "constraint references a non-integer value");

  // An id the feature does not have is named by itself.
  constraint.options = {"zz", "a"};
  constraint.direction = ModOrderDirection::nondecreasing;
  values = {{"zz", "5"}, {"a", "1"}};
  EXPECT_FALSE(constraint_satisfied(package, constraint, value_of, &message));
  EXPECT_EQ(message, "zz must be less than or equal to Label a");

  // A single id forms no pair, so there is nothing to violate.
  constraint.options = {"a"};
  EXPECT_TRUE(constraint_satisfied(package, constraint, value_of, &message));

  // This kind is not decided here: the answer is false and no message is written. False therefore
  // does not promise a text to show.
  constraint.kind = ModConstraintKind::requires_feature;
  message = "untouched";
  EXPECT_FALSE(constraint_satisfied(package, constraint, value_of, &message));
  EXPECT_EQ(message, "untouched");
}

// Gives each test a folder of its own with a random number in its name, so tests running side by
// side do not share files, and removes it even when an ASSERT ends the test early.
class ModReadFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("mod_read_file_" + std::to_string(std::random_device{}()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // A sparse file of `size` bytes: costs no disk.
  fs::path sparse_file(const char* name, std::uintmax_t size) {
    const fs::path path = dir_ / name;
    // resize_file needs a file that exists, so an empty one is created and closed first. The
    // growth then reads back as zeros.
    std::ofstream(path, std::ios::binary).close();
    fs::resize_file(path, size);
    return path;
  }
  fs::path dir_;
};

// The bound is inclusive. The first and last bytes are checked so that a right size with nothing
// read to the end would have a chance to show.
TEST_F(ModReadFile, FileOfExactly256MiBIsRead) {
  const fs::path path = sparse_file("big.bin", kModMaxFileBytes);
  std::vector<std::uint8_t> bytes;
  std::string error;
  ASSERT_TRUE(read_file(path, bytes, &error)) << error;
  EXPECT_EQ(bytes.size(), kModMaxFileBytes);
  EXPECT_EQ(bytes.front(), 0);
  EXPECT_EQ(bytes.back(), 0);
}

TEST_F(ModReadFile, OneByteMoreIsTooLargeAndLeavesTheOutput) {
  const fs::path path = sparse_file("big.bin", kModMaxFileBytes + 1);
  // Two known bytes stand in the output, so a refused read that cleared or resized it would be
  // noticed.
  std::vector<std::uint8_t> bytes = {1, 2};
  std::string error;
  EXPECT_FALSE(read_file(path, bytes, &error));
  EXPECT_EQ(error, "archive is too large");
  EXPECT_EQ(bytes, (std::vector<std::uint8_t>{1, 2}));
}

TEST_F(ModReadFile, MissingFilesAndFoldersCannotBeOpened) {
  std::vector<std::uint8_t> bytes;
  std::string error;
  EXPECT_FALSE(read_file(dir_ / "missing.bin", bytes, &error));
  EXPECT_EQ(error, "cannot open " + (dir_ / "missing.bin").string());
  // A folder gets the same error as a missing file. On Linux a stream can open a folder and fail
  // only when reading, so opening without an error is not proof enough.
  EXPECT_FALSE(read_file(dir_, bytes, &error));
  EXPECT_EQ(error, "cannot open " + dir_.string());
  // The error pointer may be null, also on the path that has a message to report.
  EXPECT_FALSE(read_file(dir_ / "missing.bin", bytes, nullptr));
}

TEST_F(ModReadFile, ContentsAndEmptyFiles) {
  {
    // The inner block closes the stream, which flushes the bytes to the file before it is read.
    std::ofstream out(dir_ / "small.bin", std::ios::binary);
    // The length is given because the data starts with a NUL, where a C string would already end.
    out.write("\x00\xff\x10", 3);
  }
  std::vector<std::uint8_t> bytes = {9};
  ASSERT_TRUE(read_file(dir_ / "small.bin", bytes, nullptr));
  EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0x00, 0xFF, 0x10}));
  // An empty file is a success and not an error, and it must clear the three bytes left by the
  // read before.
  ASSERT_TRUE(read_file(sparse_file("empty.bin", 0), bytes, nullptr));
  EXPECT_TRUE(bytes.empty());
}

TEST(ModFingerprint, IsLowerCaseHexSha256OfTheBytes) {
  EXPECT_EQ(fingerprint_text(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(fingerprint_text("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The length argument keeps the NUL in the string. Hashing that stopped at the first NUL would
  // give the digest of empty text, not this one.
  EXPECT_EQ(fingerprint_text(std::string("\0", 1)),
            "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d");
}

}  // namespace
}  // namespace TarvelV4
