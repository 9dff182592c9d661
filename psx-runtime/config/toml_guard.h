// Checks a TOML text before it reaches toml11 3.7.1, which parses nesting by
// recursion (arrays, inline tables and every part of a dotted key or table
// header) and reads past its buffer while reporting malformed UTF-8 inside a
// string. Used by every reader of a TOML file that may come from outside.
#ifndef PSX_CONFIG_TOML_GUARD_H
#define PSX_CONFIG_TOML_GUARD_H

#include <cstddef>
#include <string>
#include <string_view>

namespace TarvelV4 {

// Deepest nesting a TOML file may have: far above what any real file uses.
inline constexpr std::size_t kMaxTomlNesting = 64;

// Whether the text is well-formed UTF-8 (no overlong forms, surrogates or
// code points above U+10FFFF).
bool toml_text_is_utf8(std::string_view text);
// Deepest nesting outside strings and comments: open brackets and braces,
// each further part of a dotted key or table header counting as one more
// level (a key ends at "=", "," or the end of its line). It may count more
// than the parser would (a dot in a number) but never less.
std::size_t toml_nesting_depth(std::string_view text);

}  // namespace TarvelV4

#endif
