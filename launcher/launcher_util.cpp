// Small helpers of the launcher library: bounded text copies, file-name
// parts, the outside-file checks (platform/file.h's rule: a FIFO or device
// picked as a game file is never opened for reading, so it cannot block
// the window) and the size text of a game file.
#include <cstdio>
#include <cstring>

#include "launcher/launcher_internal.h"
#include "platform/file.h"

namespace vor_launcher {

void copy_text(char* dst, size_t cap, const char* src) {
  if (!dst || cap == 0) return;
  if (!src) src = "";
  // Reads no further than it keeps: a host text need not be terminated
  // within the capacity.
  const size_t n = strnlen(src, cap - 1);
  std::memmove(dst, src, n);
  dst[n] = '\0';
}

bool text_empty(const char* text) { return !text || !text[0]; }

bool equals_ignore_case(const char* a, const char* b) {
  if (!a || !b) return false;
  for (; *a && *b; a++, b++) {
    char x = *a, y = *b;
    if (x >= 'A' && x <= 'Z') x = (char)(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = (char)(y - 'A' + 'a');
    if (x != y) return false;
  }
  return *a == *b;
}

const char* file_name_part(const char* path) {
  if (!path) return "";
  const char* part = path;
  for (const char* p = path; *p; p++)
    if (*p == '/' || *p == '\\') part = p + 1;
  return part;
}

bool outside_file_size(const char* path, uint64_t* size) {
  if (text_empty(path)) return false;
  uint64_t n = 0;
  if (plat_file_probe(path, &n) != PLAT_FILE_OK) return false;
  if (size) *size = n;
  return true;
}

bool outside_file_opens(const char* path) {
  if (text_empty(path)) return false;
  int status = 0;
  std::FILE* f = plat_file_open_read(path, UINT64_MAX, &status, nullptr);
  if (!f) return false;
  std::fclose(f);
  return true;
}

void format_size_text(uint64_t size, char* out, size_t cap) {
  // The Mbit figure is the whole size in units of 131,072 bytes.
  std::snprintf(out, cap, "%.2f MB (%lld Mbit)", (double)size / 1048576.0, (long long)(size / 131072));
}

uint8_t password_check_byte(const uint8_t digits[12]) {
  constexpr uint8_t kSeed = 0x5A;
  constexpr unsigned kMultiplier = 31;
  uint8_t value = (uint8_t)(digits[0] ^ kSeed);
  for (int i = 1; i < 12; i++) value = (uint8_t)(((value * kMultiplier) & 0xFF) ^ digits[i]);
  return value;
}

}  // namespace vor_launcher
