// What the cartridge-console binding stores share: key names in their
// files (SDL's scancode names with a short alias list) and the writes of a
// few keys of one INI section at once.
#include <SDL3/SDL.h>

#include <cstdio>
#include <cstring>

#include "launcher/binds_files.h"
#include "launcher/launcher_other_binds.h"
#include "launcher/other_binds_internal.h"

namespace {

// Turns key names into SDL scancodes and back, and reads and rewrites the INI text the binding
// stores keep. Reading walks the text line by line and reports sections and entries through
// callbacks, in file order. Both writers first read the present file and hand the read status to
// the write, then report a failure on the error stream and return false. The reset entry point
// returns the five stores to their unloaded state together.
struct Alias {
  const char* name;
  int32_t scancode;
};
// Names are in lower case because the lookup lowers its input before comparing; several names may
// share one scancode.
constexpr Alias kAliases[] = {
    {"enter", 40},  {"return", 40}, {"tab", 43},       {"space", 44}, {"lshift", 225},   {"rshift", 229},
    {"lctrl", 224}, {"rctrl", 228}, {"backslash", 49}, {"esc", 41},   {"escape", 41},    {"backspace", 42},
};

}  // namespace

namespace vor_other_binds {

std::string scancode_name(int32_t scancode) {
  if (scancode <= 0 || scancode >= SDL_SCANCODE_COUNT) return "None";
  const char* name = SDL_GetScancodeName((SDL_Scancode)scancode);
  return name && name[0] ? name : "None";
}

void scan_ini(std::string_view text, const std::function<void(const std::string& section)>& on_section,
              const std::function<void(const std::string& key, const std::string& value)>& on_entry) {
  for (std::string_view raw : vor_binds::split_lines(text)) {
    const std::string line = vor_binds::trim(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      const size_t close = line.find(']');
      // The name ends at the first "]" and is not trimmed: "[keys] x" gives "keys". Without a "]"
      // the rest of the line is the name.
      on_section(line.substr(1, close == std::string::npos ? std::string::npos : close - 1));
      continue;
    }
    // Only the first "=" splits the line, so "a = b=c" gives the key "a" and the value "b=c".
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    on_entry(vor_binds::trim(std::string_view(line).substr(0, eq)), vor_binds::trim(std::string_view(line).substr(eq + 1)));
  }
}

bool ini_write_keys(const char* path, const char* section, const KeyValues& keys) {
  std::string text;
  const int status = vor_binds::read_file(path, text);
  // Each rewrite works on the text the previous one returned, so the file is written once with all
  // the keys in it.
  for (const auto& [key, value] : keys) text = vor_binds::ini_kv_rewrite(text, section, key.c_str(), value.c_str());
  std::string err;
  if (vor_binds::write_file(path, text, status, err)) return true;
  std::fprintf(stderr, "launcher: cannot write %s: %s\n", path, err.c_str());
  return false;
}

bool replace_file(const char* path, const std::string& text) {
  std::string ignored;
  // Read only for its status, which write_file needs; the old text is dropped.
  const int status = vor_binds::read_file(path, ignored);
  std::string err;
  if (vor_binds::write_file(path, text, status, err)) return true;
  std::fprintf(stderr, "launcher: cannot write %s: %s\n", path, err.c_str());
  return false;
}

}  // namespace vor_other_binds

extern "C" {

int32_t nes_kb_name_to_scancode(const char* name) {
  if (!name || !name[0]) return 0;
  // SDL's own names win, and the aliases are tried only when SDL knows no such key: "LShift" is
  // lowered to "lshift" and gives 225. An unknown or empty name gives 0.
  const SDL_Scancode sc = SDL_GetScancodeFromName(name);
  if (sc != SDL_SCANCODE_UNKNOWN) return (int32_t)sc;
  const std::string lowered = vor_binds::lower(std::string(name).substr(0, 31));
  for (const Alias& a : kAliases)
    if (lowered == a.name) return a.scancode;
  return 0;
}

void rui_other_binds_module_reset(void) {
  vor_other_binds::n64_reset();
  vor_other_binds::nes_reset();
  vor_other_binds::genesis_reset();
  vor_other_binds::gb_reset();
  vor_other_binds::generic_reset();
}

}  // extern "C"
