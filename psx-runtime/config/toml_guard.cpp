// TOML text checks run before parsing: UTF-8 well-formedness and a bound on
// the nesting toml11 would recurse into.
#include "psx-runtime/config/toml_guard.h"

#include <algorithm>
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

namespace {

// Number of quote characters starting at i (a run closes a multi-line
// string at its last three quotes).
std::size_t quote_run(std::string_view text, std::size_t i, char quote) {
  std::size_t n = 0;
  while (i + n < text.size() && text[i + n] == quote) n++;
  return n;
}

}  // namespace

// Deepest nesting of "[" and "{" outside strings and comments, each further
// part of a dotted key counting as one more level. A key ends at "=", ","
// or the end of its line; a "." elsewhere (a number after "=") may count
// too. It may count more than the parser would (table headers, text after a
// malformed string) but never less.
std::size_t toml_nesting_depth(std::string_view text) {
  enum class State { plain, comment, basic, literal, multiline_basic, multiline_literal };
  State state = State::plain;
  std::size_t depth = 0;
  std::size_t key_dots = 0;  // dots since the current key began
  std::size_t deepest = 0;
  for (std::size_t i = 0; i < text.size(); i++) {
    const char c = text[i];
    switch (state) {
      case State::plain:
        if (c == '.') {
          deepest = std::max(deepest, depth + ++key_dots);
        } else if (c == '\n' || c == '=' || c == ',') {
          key_dots = 0;
        }
        if (c == '#') {
          state = State::comment;
        } else if (c == '"' || c == '\'') {
          const std::size_t run = quote_run(text, i, c);
          if (run >= 3) {
            state = c == '"' ? State::multiline_basic : State::multiline_literal;
            i += 2;
          } else {
            state = c == '"' ? State::basic : State::literal;
          }
        } else if (c == '[' || c == '{') {
          deepest = std::max(deepest, ++depth);
        } else if ((c == ']' || c == '}') && depth > 0) {
          depth--;
        }
        break;
      case State::comment:
        if (c == '\n') {
          state = State::plain;
          key_dots = 0;
        }
        break;
      case State::basic:
        if (c == '\\') {
          i++;
        } else if (c == '"' || c == '\n') {
          state = State::plain;
        }
        break;
      case State::literal:
        if (c == '\'' || c == '\n') state = State::plain;
        break;
      case State::multiline_basic:
      case State::multiline_literal: {
        const char quote = state == State::multiline_basic ? '"' : '\'';
        if (state == State::multiline_basic && c == '\\') {
          i++;
        } else if (c == quote) {
          const std::size_t run = quote_run(text, i, quote);
          if (run >= 3) state = State::plain;
          i += run - 1;
        }
        break;
      }
    }
  }
  return deepest;
}

}  // namespace TarvelV4
