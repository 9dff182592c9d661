// The Game Boy profile's bindings store over runtime_prefs.ini, a file of
// key=value lines without sections that the game's runtime also keeps its
// preferences in: one player's eight keys as "keyboard.<action>.0=key:N" or
// "=none". A change rewrites those eight lines in place (or appends them)
// and keeps every other line.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/binds_files.h"
#include "launcher/launcher_other_binds.h"
#include "launcher/other_binds_internal.h"
#include "platform/file.h"

namespace {

// Keeps one set of scancodes in s_gb and treats the file as its saved copy. The getter, the setter
// and the reset first go through ensure_loaded, so the first call loads by itself; later calls use
// the memory copy, and their path matters only for writing. Loading lays down the defaults and
// lets the file's entries override them. A change goes into memory first, and write_prefs then
// merges all of s_gb into the file's current text. With a null or empty path the store works in
// memory alone.
constexpr int kActions = 8;
constexpr const char* kGbActionName[kActions] = {"up", "down", "left", "right", "a", "b", "start", "select"};
// Indexed like kGbActionName, so 82 belongs to "up" and 42 to "select"; the two arrays must keep
// the same order.
constexpr int32_t kGbDefaults[kActions] = {82, 81, 80, 79, 29, 27, 40, 42};

struct GbState {
  int32_t binds[kActions];  // s_gb_binds
  bool loaded = false;
};
GbState s_gb;

bool has_path(const char* path) { return path && path[0]; }

std::string_view skip_blanks(std::string_view s) {
  while (!s.empty() && (s[0] == ' ' || s[0] == '\t')) s.remove_prefix(1);
  return s;
}

std::string action_key(int action) { return std::string("keyboard.") + kGbActionName[action] + ".0"; }

// The line (after blanks) is key, optional blanks and "=".
bool assigns(std::string_view line, const std::string& key) {
  // The check for "=" after the key keeps a longer name that merely begins with this key from
  // matching.
  line = skip_blanks(line);
  if (line.substr(0, key.size()) != key) return false;
  line = skip_blanks(line.substr(key.size()));
  return !line.empty() && line[0] == '=';
}

void read_text(std::string_view text) {
  const auto on_entry = [](const std::string& key, const std::string& value) {
    for (int a = 0; a < kActions; a++) {
      if (key != action_key(a)) continue;
      if (value == "none") {
        s_gb.binds[a] = 0;
      } else if (value.compare(0, 4, "key:") == 0 && value.size() > 4 && value.size() <= 14) {
        char* end = nullptr;
        const long v = std::strtol(value.c_str() + 4, &end, 10);
        if (end && *end == '\0') s_gb.binds[a] = (int32_t)v;
      }
    }
  };
  vor_other_binds::scan_ini(text, [](const std::string&) {}, on_entry);  // the file has no sections
}

// gb_write_prefs
void write_prefs(const char* path) {
  std::string text;
  // The file is read again at each write, so lines that the runtime has changed since the load are
  // kept. The read's status is handed on to write_file.
  const int status = vor_binds::read_file(path, text);
  std::vector<std::string> lines;
  for (std::string_view l : vor_binds::split_lines(text)) lines.emplace_back(l);
  for (int a = 0; a < kActions; a++) {
    const std::string key = action_key(a);
    // Scancode 0 means unbound and is written as "none", which read_text turns back into 0.
    const std::string line = s_gb.binds[a] ? key + "=key:" + std::to_string(s_gb.binds[a]) : key + "=none";
    bool replaced = false;
    for (std::string& l : lines)
      if (assigns(l, key)) {
        l = line;
        replaced = true;
        break;
      }
    if (!replaced) lines.push_back(line);
  }
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  std::string err;
  if (!vor_binds::write_file(path, out, status, err)) std::fprintf(stderr, "launcher: cannot write %s: %s\n", path, err.c_str());
}

void ensure_loaded(const char* path) {
  if (!s_gb.loaded) rui_gb_binds_init(path);
}

}  // namespace

namespace vor_other_binds {
void gb_reset() { s_gb = GbState{}; }
}  // namespace vor_other_binds

extern "C" {

void rui_gb_binds_init(const char* path) {
  for (int a = 0; a < kActions; a++) s_gb.binds[a] = kGbDefaults[a];
  // Set before the read, so a missing or unreadable file leaves the defaults in force and is not
  // tried again at each call.
  s_gb.loaded = true;
  std::string text;
  if (has_path(path) && vor_binds::read_file(path, text) == PLAT_FILE_OK) read_text(text);
}

int32_t rui_gb_binds_get(const char* path, int action) {
  ensure_loaded(path);
  // An action out of range gives 0, the same answer as an unbound one.
  return action >= 0 && action < kActions ? s_gb.binds[action] : 0;
}

void rui_gb_binds_set(const char* path, int action, int32_t scancode) {
  ensure_loaded(path);
  if (action < 0 || action >= kActions) return;
  s_gb.binds[action] = scancode;
  if (has_path(path)) write_prefs(path);
}

void rui_gb_binds_reset(const char* path) {
  ensure_loaded(path);
  for (int a = 0; a < kActions; a++) s_gb.binds[a] = kGbDefaults[a];
  if (has_path(path)) write_prefs(path);
}

}  // extern "C"
