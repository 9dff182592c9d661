// TOML text checks run before parsing: UTF-8 well-formedness and a bound on
// the nesting toml11 would recurse into.
#include "psx-runtime/config/toml_guard.h"

#include <cstdint>

namespace TarvelV4 {

bool toml_text_is_utf8(std::string_view text) {
  const std::size_t n = text.size();
  auto byte = [&](std::size_t i) { return (uint8_t)text[i]; };
  for (std::size_t i = 0; i < n;) {
    const uint8_t b = byte(i);
    if (b < 0x80) {
      i++;
      continue;
    }
    std::size_t length;
    uint8_t low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      length = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      length = 3;
      if (b == 0xE0) low = 0xA0;   // no overlong forms
      if (b == 0xED) high = 0x9F;  // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      length = 4;
      if (b == 0xF0) low = 0x90;
      if (b == 0xF4) high = 0x8F;  // at most U+10FFFF
    } else {
      return false;
    }
    if (i + length > n) return false;
    if (byte(i + 1) < low || byte(i + 1) > high) return false;
    for (std::size_t k = 2; k < length; k++) {
      if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return false;
    }
    i += length;
  }
  return true;
}

std::size_t toml_nesting_depth(std::string_view t) {
  std::size_t brackets = 0, key_parts = 0, deepest = 0;
  bool in_value = false;  // after "=", until the line or the element ends
  const std::size_t n = t.size();
  auto starts = [&](std::size_t i, std::string_view s) { return t.substr(i, s.size()) == s; };
  for (std::size_t i = 0; i < n; i++) {
    const char c = t[i];
    if (c == '#') {  // comment to the end of the line
      while (i < n && t[i] != '\n') i++;
      i--;
      continue;
    }
    if (c == '"' || c == '\'') {
      const bool multi = starts(i, c == '"' ? "\"\"\"" : "'''");
      const std::string_view close = multi ? (c == '"' ? "\"\"\"" : "'''") : std::string_view(&t[i], 1);
      i += multi ? 3 : 1;
      bool closed = false;
      while (i < n) {
        if (starts(i, close)) {
          closed = true;
          break;
        }
        if (!multi && t[i] == '\n') break;  // unterminated: the parser refuses it
        if (c == '"' && t[i] == '\\') i++;  // escape: skip the next character
        i++;
      }
      if (closed)
        i += close.size() - 1;  // the loop's step moves past the closing quote
      else if (i < n)
        i--;  // let the newline be seen
      continue;
    }
    switch (c) {
      case '[':
      case '{':
        brackets++;
        key_parts = 0;
        in_value = c == '[' && in_value;
        break;
      case ']':
      case '}':
        if (brackets) brackets--;
        key_parts = 0;
        break;
      case '\n':
      case ',':
        key_parts = 0;
        in_value = false;
        break;
      case '=':
        key_parts = 0;
        in_value = true;
        break;
      case '.':
        if (!in_value) key_parts++;
        break;
      default:
        break;
    }
    const std::size_t depth = brackets + key_parts;
    if (depth > deepest) deepest = depth;
  }
  return deepest;
}

}  // namespace TarvelV4
