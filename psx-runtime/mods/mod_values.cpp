// Value rules of mod manifests, the state file and plan resolution: the
// identifier rule, semantic versions, hex bytes, safe relative names, value
// encodings and the LUI/ORI guard, option values, conditions, the
// ordered-integer constraint test, whole-file reads and fingerprints.
//
// [SECTION] Texts: identifiers, versions, URLs, hex, SHA-256, names
// [SECTION] Encodings and the LUI/ORI guard
// [SECTION] Options, conditions and constraints
// [SECTION] Files and fingerprints
#include "psx-runtime/mods/mod_values.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <limits>

#include "psx-runtime/cdrom/cdrom.h"
#include "psx-runtime/mods/mod_manifest.h"

namespace TarvelV4 {

// ---- [SECTION] Texts --------------------------------------------------------

bool valid_identifier(std::string_view text) {
  // Lengths are counted in bytes. The empty test must come first, because the next line calls
  // front() and back(), which are undefined on an empty view.
  if (text.empty() || text.size() > 96) return false;
  if (text.front() == '.' || text.back() == '.') return false;
  for (char c : text) {
    // The ranges are spelled out instead of using isalnum, so the result does not depend on the C
    // locale. Upper-case letters are refused: "my-mod.v2" passes and "My-mod" does not. Dots
    // inside the name may repeat.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                    c == '_';
    if (!ok) return false;
  }
  return true;
}

namespace {

// A non-empty run of decimal digits that fits a signed 64-bit integer.
bool parse_version_component(std::string_view digits, std::int64_t& out) {
  if (digits.empty()) return false;
  std::int64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    const int digit = c - '0';
    // Tests before multiplying, since signed overflow is undefined. With value 922337203685477580,
    // a next digit of 7 gives the largest int64 and is accepted, while 8 makes the limit
    // 922337203685477579 and is refused.
    if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10) return false;
    value = value * 10 + digit;
  }
  out = value;
  return true;
}

}  // namespace

// Cuts the text at the first "-", then takes three dot-separated numbers from the part before it.
// "1.2.3-beta.1" gives 1, 2, 3 and "beta.1", because the cut comes first and later dots are never
// counted. A failed parse returns with valid false and the three numbers still 0, though
// prerelease may already be filled, so callers must test valid before using any field.
SemanticVersion parse_semver(std::string_view text) {
  SemanticVersion result;
  std::string_view core = text;
  const std::size_t hyphen = text.find('-');
  if (hyphen != std::string_view::npos) {
    result.prerelease = std::string(text.substr(hyphen + 1));
    core = text.substr(0, hyphen);
  }
  std::int64_t parts[3] = {};
  for (int i = 0; i < 3; i++) {
    const std::size_t dot = core.find('.');
    std::string_view component = core;
    if (i < 2) {
      // Fewer than two dots, as in "1.2", is an invalid version; missing components are not taken
      // as zero.
      if (dot == std::string_view::npos) return result;
      component = core.substr(0, dot);
      core = core.substr(dot + 1);
    }
    // The third component runs to the end, so a fourth "." is a non-digit.
    if (!parse_version_component(component, parts[i])) return result;
  }
  // The numbers are copied only once all three have parsed, so a partly read version never shows
  // in the result.
  result.major = parts[0];
  result.minor = parts[1];
  result.patch = parts[2];
  result.valid = true;
  return result;
}

bool valid_web_url(std::string_view text) {
  return text.starts_with("https://") || text.starts_with("http://");
}

namespace {

// Gives 0 to 15, or -1 for any other character. The -1 must be tested before the digits are
// combined into a byte.
int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_hex_filler(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == '_';
}

}  // namespace

// Works in two passes: fillers are dropped first, then the remaining digits are paired. Fillers
// may therefore stand even inside a pair: "de_A D" gives the bytes DE and AD.
bool parse_hex_bytes(std::string_view text, std::vector<std::uint8_t>& out) {
  std::string digits;
  digits.reserve(text.size());
  for (char c : text) {
    if (!is_hex_filler(c)) digits.push_back(c);
  }
  // An odd count would leave the last digit without a partner, and the loop below would read past
  // the end of the string.
  if (digits.size() % 2 != 0) return false;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(digits.size() / 2);
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    const int high = hex_digit_value(digits[i]);
    const int low = hex_digit_value(digits[i + 1]);
    if (high < 0 || low < 0) return false;
    bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
  }
  out = std::move(bytes);
  return true;
}

// Upper-case hex is refused, which matches the lower-case output of fingerprint_text, so two texts
// of the same digest can be compared byte by byte.
bool valid_sha256_text(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::filesystem::path archive_relative_path(std::string_view name) {
  // Both separators count, as they do where packages are made.
  std::string generic(name);
  // POSIX paths treat "\" as an ordinary character. Without this step "..\x" would be a single
  // harmless-looking component there, and the ".." test in safe_archive_name would not see it.
  for (char& c : generic) {
    if (c == '\\') c = '/';
  }
  // Normalisation works on the text alone and does not look at the disk: "a/./b//c.bin" becomes
  // "a/b/c.bin".
  return std::filesystem::path(generic).lexically_normal();
}

// Refuses absolute forms on the raw text first, then judges the normalised path component by
// component. It uses archive_relative_path for that, so the path judged here is the same one
// callers later join to a folder.
bool safe_archive_name(std::string_view name) {
  if (name.empty() || name.size() > 512) return false;
  if (name[0] == '/' || name[0] == '\\') return false;
  // A drive prefix such as "C:x" is refused on every platform, including those where the colon is
  // an ordinary character, so a name is judged alike everywhere.
  const bool alpha = (name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z');
  if (name.size() >= 2 && alpha && name[1] == ':') return false;
  // A NUL byte would cut the name short when the path reaches the system.
  if (name.find('\0') != std::string_view::npos) return false;
  const std::filesystem::path normal = archive_relative_path(name);
  if (normal.empty()) return false;
  // Normalising folds inner ".." away, so one that remains leads out of the folder: "a/../../b"
  // becomes "../b" and is refused. "a/.." becomes "." and is refused too. A trailing separator
  // yields an empty last component, so folder names must be passed without it.
  for (const std::filesystem::path& component : normal) {
    const std::string text = component.string();
    if (text.empty() || text == "." || text == "..") return false;
  }
  return true;
}

// ---- [SECTION] Encodings and the LUI/ORI guard -----------------------------

namespace {

struct EncodingInfo {
  const char* name;
  ModValueEncoding encoding;
  std::size_t width;
  std::uint64_t largest;
};

// The one table behind name lookup, width, limit and writing. Width and largest are kept apart
// because they do not follow from each other: the LUI/ORI form spans 8 bytes but carries a 32-bit
// value. A new encoding needs a row here, and also a branch in write_encoded_value unless its
// bytes are plain little-endian.
constexpr EncodingInfo kEncodings[] = {
    {"u8", ModValueEncoding::u8, 1, 0xFFu},
    {"u16le", ModValueEncoding::u16le, 2, 0xFFFFu},
    {"u32le", ModValueEncoding::u32le, 4, 0xFFFFFFFFu},
    // A LUI/ORI pair: only bytes 0-1 and 4-5 of the 8-byte window change.
    {"mips_lui_ori_u32", ModValueEncoding::mips_lui_ori_u32, 8, 0xFFFFFFFFu},
};

// Null means the enumerator has no row in the table; callers have to handle that before reading
// width or largest.
const EncodingInfo* encoding_info(ModValueEncoding encoding) {
  for (const EncodingInfo& info : kEncodings) {
    if (info.encoding == encoding) return &info;
  }
  return nullptr;
}

struct PredicateName {
  const char* name;
  ModIntegerPredicateOp op;
};

constexpr PredicateName kPredicates[] = {
    {"eq", ModIntegerPredicateOp::eq}, {"ne", ModIntegerPredicateOp::ne},
    {"lt", ModIntegerPredicateOp::lt}, {"le", ModIntegerPredicateOp::le},
    {"gt", ModIntegerPredicateOp::gt}, {"ge", ModIntegerPredicateOp::ge},
};

}  // namespace

bool parse_value_encoding(std::string_view name, ModValueEncoding& out) {
  for (const EncodingInfo& info : kEncodings) {
    if (name == info.name) {
      out = info.encoding;
      return true;
    }
  }
  return false;
}

std::size_t value_encoding_width(ModValueEncoding encoding) {
  const EncodingInfo* info = encoding_info(encoding);
  return info ? info->width : 0;
}

std::uint64_t value_encoding_max(ModValueEncoding encoding) {
  const EncodingInfo* info = encoding_info(encoding);
  return info ? info->largest : 0;
}

// Checking the two ends is enough, as every value between them then fits too. For u8 with min 0
// and max 250, an addend of 5 gives at most 255 and fits, while 6 gives 256 and does not.
bool encoded_range_fits(const ModOption& option, std::int64_t addend, ModValueEncoding encoding) {
  std::int64_t low = 0;
  std::int64_t high = 0;
  // The builtin reports signed overflow instead of invoking undefined behaviour, so extreme option
  // limits or addends simply give false.
  if (__builtin_add_overflow(option.min, addend, &low)) return false;
  if (__builtin_add_overflow(option.max, addend, &high)) return false;
  if (low < 0) return false;
  // The sign of high is tested on its own because nothing here requires max to be at least min. It
  // also has to precede the cast to unsigned.
  return high >= 0 && static_cast<std::uint64_t>(high) <= value_encoding_max(encoding);
}

// The caller must supply a window of at least value_encoding_width bytes, as no length is passed
// in. For the LUI/ORI form, 0x80123456 puts 12 80 into bytes 0-1 and 56 34 into bytes 4-5.
bool write_encoded_value(ModValueEncoding encoding, std::uint64_t value, std::uint8_t* window) {
  const EncodingInfo* info = encoding_info(encoding);
  if (!info || value > info->largest) return false;
  const auto byte = [&](int shift) { return static_cast<std::uint8_t>(value >> shift); };
  if (encoding == ModValueEncoding::mips_lui_ori_u32) {
    window[0] = byte(16);
    window[1] = byte(24);
    window[4] = byte(0);
    window[5] = byte(8);
    return true;
  }
  for (std::size_t i = 0; i < info->width; i++) window[i] = byte(static_cast<int>(8 * i));
  return true;
}

// Checks the original bytes before write_encoded_value replaces their immediates. The window 12 80
// 08 3C 56 34 08 35 passes: both instructions use register 8. The immediates themselves are not
// examined.
bool valid_lui_ori_guard(const std::uint8_t window[8]) {
  const std::uint32_t first = static_cast<std::uint32_t>(window[0]) |
                              static_cast<std::uint32_t>(window[1]) << 8 |
                              static_cast<std::uint32_t>(window[2]) << 16 |
                              static_cast<std::uint32_t>(window[3]) << 24;
  const std::uint32_t second = static_cast<std::uint32_t>(window[4]) |
                               static_cast<std::uint32_t>(window[5]) << 8 |
                               static_cast<std::uint32_t>(window[6]) << 16 |
                               static_cast<std::uint32_t>(window[7]) << 24;
  // LUI t, imm: opcode 0x0F, rs 0, rt = t (non-zero).
  if ((window[3] & ~3u) != 0x3C) return false;
  // The rs field straddles bytes 2 and 3, so it is taken from the assembled word. For the same
  // reason the opcode tests mask off the low two bits of the top byte, which belong to rs: an ORI
  // from register 8 has 0x35 there, not 0x34.
  if (((first >> 21) & 0x1F) != 0) return false;
  const unsigned reg = window[2] & 0x1F;
  if (reg == 0) return false;
  // ORI t, t, imm: opcode 0x0D, rs = rt = t.
  if ((window[7] & ~3u) != 0x34) return false;
  if (((second >> 21) & 0x1F) != reg) return false;
  return (window[6] & 0x1Fu) == reg;
}

bool parse_integer_predicate_op(std::string_view name, ModIntegerPredicateOp& out) {
  for (const PredicateName& entry : kPredicates) {
    if (name == entry.name) {
      out = entry.op;
      return true;
    }
  }
  return false;
}

// ---- [SECTION] Options, conditions and constraints --------------------------

bool parse_canonical_int64(std::string_view text, std::int64_t& out) {
  // The standard conversion first (it skips white space and takes a sign),
  // then the canonical form must give back the text exactly.
  const std::string copy(text);
  char* end = nullptr;
  // strtoll sets errno on a range error but does not clear it on success, so a stale ERANGE from
  // an earlier call would otherwise reject a good number.
  errno = 0;
  const long long value = std::strtoll(copy.c_str(), &end, 10);
  if (end == copy.c_str() || errno == ERANGE) return false;
  // Set before the canonical tests: "12x" and "007" store 12 and 7 but still return false. Callers
  // must go by the return value and not by whether out changed.
  out = value;
  if (end != copy.c_str() + copy.size()) return false;
  return std::to_string(value) == copy;
}

namespace {

// Whether (value - min) is a multiple of step, for min <= value and step >= 1;
// the difference is taken unsigned so the full signed range cannot overflow.
bool on_step_grid(std::int64_t value, std::int64_t min, std::int64_t step) {
  // With min -5, value 4 and step 3 the distance is 9, so the value is on the grid. Unsigned
  // subtraction wraps to the true distance even from the smallest to the largest int64.
  const std::uint64_t distance = static_cast<std::uint64_t>(value) - static_cast<std::uint64_t>(min);
  return distance % static_cast<std::uint64_t>(step) == 0;
}

}  // namespace

bool valid_option_value(const ModOption& option, std::string_view value) {
  switch (option.type) {
    case ModOptionType::boolean:
      return value == "true" || value == "false";
    case ModOptionType::choice:
      for (const ModChoice& choice : option.choices) {
        if (choice.value == value) return true;
      }
      return false;
    case ModOptionType::integer: {
      std::int64_t number = 0;
      if (!parse_canonical_int64(value, number)) return false;
      // These tests establish what on_step_grid needs: the value is not below min, and step is at
      // least 1, so the remainder never divides by zero.
      if (number < option.min || number > option.max || option.step < 1) return false;
      return on_step_grid(number, option.min, option.step);
    }
  }
  return false;
}

const ModFeature* find_feature(const ModPackage& package, std::string_view feature_id) {
  for (const ModFeature& feature : package.features) {
    if (feature.id == feature_id) return &feature;
  }
  return nullptr;
}

const ModOption* find_option(const std::vector<ModOption>& options, std::string_view feature_id,
                             std::string_view option_id) {
  for (const ModOption& option : options) {
    if (option.feature == feature_id && option.id == option_id) return &option;
  }
  return nullptr;
}

const ModOption* find_option(const ModPackage& package, std::string_view feature_id,
                             std::string_view option_id) {
  return find_option(package.options, feature_id, option_id);
}

namespace {

// An optional string key: absent gives empty, another type is a TOML error.
std::string optional_string(const ModTomlValue& entry, const std::string& key) {
  const auto& table = entry.as_table();
  const auto it = table.find(key);
  if (it == table.end()) return std::string();
  return it->second.as_string().str;
}

}  // namespace

// Merges the when_option/when_value pair and the "when" table into out, then validates the merged
// set against the feature's own options. The set is not cleared first, so entries already in it
// are validated as well. Errors are thrown as ModManifestError, possibly after some entries were
// stored.
void read_conditions(const ModTomlValue& entry, const std::vector<ModOption>& options,
                     const std::string& feature_id, ModConditions& out, const std::string& label) {
  const std::string when_option = optional_string(entry, "when_option");
  const std::string when_value = optional_string(entry, "when_value");
  // An empty string counts as absent, so a pair with one empty half is refused just like a pair
  // with one key missing.
  if (when_option.empty() != when_value.empty()) {
    throw ModManifestError(label + " condition requires both when_option and when_value");
  }
  if (!when_option.empty()) out[when_option] = when_value;
  const auto& table = entry.as_table();
  const auto when = table.find("when");
  if (when != table.end()) {
    // The table is ordered by key, so entries are taken in key order.
    for (const auto& [key, value] : when->second.as_table()) {
      const std::string text = value.as_string().str;
      const auto existing = out.find(key);
      // Repeating a condition with the same value in both forms is accepted; only a different
      // value for the same key is a conflict.
      if (existing != out.end() && existing->second != text) {
        throw ModManifestError(label + " has conflicting conditions for " + key);
      }
      out[key] = text;
    }
  }
  for (const auto& [key, value] : out) {
    const ModOption* option = find_option(options, feature_id, key);
    if (!option) throw ModManifestError(label + " references unknown option");
    if (!valid_option_value(*option, value)) {
      throw ModManifestError(label + " condition has invalid option value");
    }
  }
}

bool constraint_satisfied(const ModPackage& package, const ModConstraint& constraint,
                          const ModOptionValueFn& value_of, std::string* message) {
  if (constraint.kind != ModConstraintKind::ordered_integer) return false;
  if (constraint.options.size() < 2) return true;
  const auto name_of = [&](const std::string& id) {
    const ModOption* option = find_option(package, constraint.feature, id);
    return option ? option->label : id;
  };
  // Comparing neighbours is enough because the order is transitive. For nondecreasing, 2, 5, 5
  // passes and 2, 5, 4 fails at its second pair. Equal values satisfy both directions. Inner
  // options are asked for twice, once in each pair.
  for (std::size_t i = 0; i + 1 < constraint.options.size(); i++) {
    const std::string& a = constraint.options[i];
    const std::string& b = constraint.options[i + 1];
    std::int64_t value_a = 0;
    std::int64_t value_b = 0;
    if (!parse_canonical_int64(value_of(a), value_a) || !parse_canonical_int64(value_of(b), value_b)) {
      if (message) *message = "constraint references a non-integer value";
      return false;
    }
    if (constraint.direction == ModOrderDirection::nondecreasing && value_a > value_b) {
      if (message) *message = name_of(a) + " must be less than or equal to " + name_of(b);
      return false;
    }
    if (constraint.direction == ModOrderDirection::nonincreasing && value_a < value_b) {
      if (message) *message = name_of(a) + " must be greater than or equal to " + name_of(b);
      return false;
    }
  }
  return true;
}

// ---- [SECTION] Files and fingerprints ----------------------------------------

bool read_file(const std::filesystem::path& path, std::vector<std::uint8_t>& out,
               std::string* error) {
  const auto fail = [&](std::string text) {
    if (error) *error = std::move(text);
    return false;
  };
  // Only a regular file: the stream would accept a folder, and opening a FIFO
  // would block for good.
  std::error_code ec;
  // The error_code overload makes a missing or unreadable path return false here instead of
  // throwing.
  if (!std::filesystem::is_regular_file(path, ec)) return fail("cannot open " + path.string());
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot open " + path.string());
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  // tellg gives -1 when the stream has failed. This must be caught before the unsigned cast below,
  // which would turn it into a huge size.
  if (size < 0) return fail("cannot read " + path.string());
  if (static_cast<std::uint64_t>(size) > kModMaxFileBytes) return fail("archive is too large");
  in.seekg(0, std::ios::beg);
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  if (size > 0) {
    in.read(reinterpret_cast<char*>(bytes.data()), size);
    // The count is compared with the measured size, so a file that shrank in between is an error
    // and not a buffer with a zero-filled tail. An empty file skips the read and succeeds with no
    // bytes.
    if (!in || in.gcount() != size) return fail("cannot read " + path.string());
  }
  out = std::move(bytes);
  return true;
}

std::string fingerprint_text(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  std::uint8_t digest[32];
  psx_sha256_compute(text.data(), text.size(), digest);
  std::string result;
  result.reserve(64);
  for (std::uint8_t byte : digest) {
    // The high half goes first, so a byte 0xA7 becomes "a7". The digits are lower-case, as
    // valid_sha256_text requires.
    result.push_back(kHex[byte >> 4]);
    result.push_back(kHex[byte & 15]);
  }
  return result;
}

}  // namespace TarvelV4
