// Key binding values and their texts in keybinds.ini: SDL3's scancode names,
// one alias table for the launcher and the session alike, and the writer's
// names for the keys whose SDL name would not read back as themselves (the
// comma keys, a second key named "Return", keys without a name).
#include <SDL3/SDL.h>

#include <cstdio>
#include <cstring>

#include "launcher/binds_files.h"

namespace vor_binds {
namespace {

struct Alias {
  const char* name;
  int32_t value;
};
// Compared whole with the lower-cased text.
constexpr Alias kAliases[] = {
    {"enter", 40},        {"return", 40},      {"tab", 43},          {"space", 44},         {"lshift", 225},
    {"rshift", 229},      {"lctrl", 224},      {"rctrl", 228},       {"lalt", 226},         {"ralt", 230},
    {"backslash", 49},    {"esc", 41},         {"escape", 41},       {"backspace", 42},     {"none", 0},
    {"mouse1", 513},      {"mouse2", 514},     {"mouse3", 515},      {"mouse4", 516},       {"mouse5", 517},
    {"lmb", 513},         {"mmb", 514},        {"rmb", 515},         {"mouse left", 513},   {"mouse middle", 514},
    {"mouse right", 515}, {"mouse x1", 516},   {"mouse x2", 517},    {"comma", 54},         {"keypad comma", 133},
    {"return2", 158},
};

// The file's names for keys whose SDL name holds the value separator or is
// shared with another key; each is also an alias above.
constexpr Alias kWriterNames[] = {{"Comma", 54}, {"Keypad Comma", 133}, {"Return2", 158}};

// The longest text an SDL scancode name or an alias can be.
constexpr size_t kLongestName = 31;

// "scancode N" with N from 1 to 511, the form of keys SDL has no name for.
int32_t numbered_scancode(const std::string& lowered) {
  static constexpr char kPrefix[] = "scancode ";
  const size_t n = sizeof kPrefix - 1;
  if (lowered.size() <= n || lowered.size() > n + 3 || lowered.compare(0, n, kPrefix) != 0) return 0;
  int32_t v = 0;
  for (size_t i = n; i < lowered.size(); i++) {
    if (lowered[i] < '0' || lowered[i] > '9') return 0;
    v = v * 10 + (lowered[i] - '0');
  }
  return v >= 1 && v <= 511 ? v : 0;
}

bool is_scancode(int32_t value) { return value >= 1 && value < SDL_SCANCODE_COUNT && value <= 511; }

}  // namespace

int32_t key_value_from_name(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos) return 0;
  if (name.size() <= kLongestName) {
    const std::string text(name);
    const SDL_Scancode sc = SDL_GetScancodeFromName(text.c_str());
    if (sc != SDL_SCANCODE_UNKNOWN && is_scancode((int32_t)sc)) return (int32_t)sc;
  }
  const std::string lowered = lower(name.substr(0, kLongestName));
  for (const Alias& a : kAliases)
    if (lowered == a.name) return a.value;
  return numbered_scancode(lowered);
}

std::string key_value_to_name(int32_t value) {
  if (value >= kMouseFirst && value <= kMouseLast) return "Mouse" + std::to_string(value - 512);
  if (!is_scancode(value)) return "None";
  for (const Alias& w : kWriterNames)
    if (w.value == value) return w.name;
  const char* n = SDL_GetScancodeName((SDL_Scancode)value);
  if (n && n[0] && !std::strchr(n, ',') && key_value_from_name(n) == value) return n;
  char form[16];
  std::snprintf(form, sizeof form, "Scancode %d", (int)value);
  return form;
}

std::string key_value_label(int32_t value) {
  if (value >= kMouseFirst && value <= kMouseLast) return "Mouse" + std::to_string(value - 512);
  if (!is_scancode(value)) return "(unbound)";
  const char* n = SDL_GetScancodeName((SDL_Scancode)value);
  return n && n[0] ? n : "(unbound)";
}

}  // namespace vor_binds
