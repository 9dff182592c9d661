// Value rules shared by the manifest reader, the state file, archive
// installation, the selection operations and plan resolution: identifiers,
// semantic versions, web addresses, hex bytes, SHA-256 texts, safe relative
// names, value encodings with the MIPS LUI/ORI guard, option values,
// conditions, the ordered-integer constraint test, whole-file reading and the
// text fingerprint. Plain functions without state; none of them logs.
#ifndef PSX_RUNTIME_MODS_MOD_VALUES_H
#define PSX_RUNTIME_MODS_MOD_VALUES_H

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "psx-runtime/mods/mod_package.h"

namespace TarvelV4 {

// Largest file `read_file` accepts (256 MiB).
inline constexpr std::uint64_t kModMaxFileBytes = 268435456;

struct SemanticVersion {
  std::int64_t major = 0;
  std::int64_t minor = 0;
  std::int64_t patch = 0;
  std::string prerelease;  // text after the first "-", possibly empty
  bool valid = false;
};

// 1 to 96 bytes of a-z, 0-9, "-", "." and "_", neither beginning nor ending with ".".
bool valid_identifier(std::string_view text);

// MAJOR.MINOR.PATCH in decimal digits (leading zeros allowed), optionally
// followed by "-" and any pre-release text.
SemanticVersion parse_semver(std::string_view text);

// A prefix test only ("https://" or "http://", byte-exact): the text is never
// handed to a shell, and whoever opens it passes it as one argument.
bool valid_web_url(std::string_view text);

// Hex digit pairs; white space and "_" are skipped. The output is replaced
// only on success; an empty text gives no bytes.
bool parse_hex_bytes(std::string_view text, std::vector<std::uint8_t>& out);

// Exactly 64 characters of 0-9 and a-f.
bool valid_sha256_text(std::string_view text);

// A relative name of 1 to 512 bytes that stays inside its folder after
// lexical normalisation ("/" and "\" both separate components).
bool safe_archive_name(std::string_view name);
// The platform path of a name that passed safe_archive_name, to be joined to
// a package folder: "\" read as a separator and the name normalised, so that
// "a/../b.bin" names b.bin even where no folder "a" exists.
std::filesystem::path archive_relative_path(std::string_view name);

// The four exact encoding names; `out` is untouched on false.
bool parse_value_encoding(std::string_view name, ModValueEncoding& out);
// Bytes an encoding spans in the guarded range: 1, 2, 4 or 8 (a LUI/ORI pair).
std::size_t value_encoding_width(ModValueEncoding encoding);
// Largest value an encoding can write.
std::uint64_t value_encoding_max(ModValueEncoding encoding);
// min + addend and max + addend of an integer option are both representable,
// at least 0 and no larger than the encoding's largest value.
bool encoded_range_fits(const ModOption& option, std::int64_t addend, ModValueEncoding encoding);

// Writes `value` in the byte form of `encoding` over the start of `window`
// (value_encoding_width bytes). u8/u16le/u32le: little-endian bytes. The MIPS
// form changes only the two immediates of a LUI/ORI pair: bytes 0-1 take bits
// 16-31 (LUI) and bytes 4-5 bits 0-15 (ORI, which does not sign-extend, so no
// carry adjustment); bytes 2-3 and 6-7 keep the guard's opcode and registers.
// False, with the window untouched, when the value exceeds the encoding.
bool write_encoded_value(ModValueEncoding encoding, std::uint64_t value, std::uint8_t* window);

// An 8-byte window holding a LUI into register t followed by an ORI from t
// into t, for the same non-zero register t (two little-endian words).
bool valid_lui_ori_guard(const std::uint8_t window[8]);

// "eq", "ne", "lt", "le", "gt", "ge"; `out` is untouched on false.
bool parse_integer_predicate_op(std::string_view name, ModIntegerPredicateOp& out);

// Canonical decimal signed 64-bit integer: an optional leading "-", no leading
// zeros, no "-0", no spaces. `out` is set whenever the conversion succeeds.
bool parse_canonical_int64(std::string_view text, std::int64_t& out);

// Whether `value` is a value the option can hold.
bool valid_option_value(const ModOption& option, std::string_view value);

// First record whose ids are byte-equal, or null.
const ModFeature* find_feature(const ModPackage& package, std::string_view feature_id);
const ModOption* find_option(const ModPackage& package, std::string_view feature_id,
                             std::string_view option_id);
const ModOption* find_option(const std::vector<ModOption>& options, std::string_view feature_id,
                             std::string_view option_id);

// Gives the current value text of an option id of the constraint's feature.
using ModOptionValueFn = std::function<std::string(const std::string& option_id)>;

// The ordered-integer test; other kinds give false without a message. The
// message is written only on failure and only when `message` is not null.
bool constraint_satisfied(const ModPackage& package, const ModConstraint& constraint,
                          const ModOptionValueFn& value_of, std::string* message = nullptr);

// Reads a whole file of at most 256 MiB. The error is written only on failure
// and only when `error` is not null.
bool read_file(const std::filesystem::path& path, std::vector<std::uint8_t>& out,
               std::string* error = nullptr);

// SHA-256 of the text's bytes as 64 lower-case hex digits.
std::string fingerprint_text(std::string_view text);

}  // namespace TarvelV4

#endif
