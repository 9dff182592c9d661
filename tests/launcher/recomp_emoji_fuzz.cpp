// The emoji scanner and the flag-pair reader on arbitrary bytes: every
// sequence found lies inside the text, starts at or after the start and
// moves the walk forward; a flag pair gives two letters A..Z.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "launcher/recomp_emoji.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  size_t at = 0;
  while (at < size) {
    size_t pos = 0, len = 0;
    if (!recomp_emoji_scan(text, size, at, &pos, &len)) break;
    if (pos < at || len == 0 || pos + len > size) std::abort();
    char a = 0, b = 0;
    if (recomp_emoji_flags_code(text + pos, len, &a, &b) && (a < 'A' || a > 'Z' || b < 'A' || b > 'Z')) std::abort();
    at = pos + len;
  }
  char a = 0, b = 0;
  if (recomp_emoji_flags_code(text, size, &a, &b) && (size != 8 || a < 'A' || a > 'Z' || b < 'A' || b > 'Z'))
    std::abort();
  return 0;
}
