// input.ini: the PlayStation pad spec, the one reading of its lines (whole
// lines, comments at the start or after a value, sections, key = value) that
// the launcher's gamepad store and the session's maps both build on, and the
// writer of the whole file: the lines of sections the store does not own
// (the session's [controller] among them) or the seed, [gamepads], [mapping]
// and the per-device maps.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "launcher/binds_files.h"

namespace {

constexpr const char* kPsxPadKeyName[RUI_PAD_MAX_INPUTS] = {
    "up", "down", "left",  "right",  "triangle", "circle",  "cross",   "square",   "l1",    "l2",      "r1",      "r2",
    "l3", "r3",   "start", "select", "ls_up",    "ls_down", "ls_left", "ls_right", "rs_up", "rs_down", "rs_left", "rs_right",
};
constexpr const char* kPsxPadDefaults[RUI_PAD_MAX_INPUTS] = {
    "dpup",      "dpdown",     "dpleft", "dpright", "y",      "b",      "a",      "x",
    "leftshoulder", "lefttrigger", "rightshoulder", "righttrigger", "leftstick", "rightstick", "start", "back",
    "lefty-",    "lefty+",     "leftx-", "leftx+",  "righty-", "righty+", "rightx-", "rightx+",
};
constexpr const char* kPsxLegacyProbes[] = {"ls_", "rs_", nullptr};
constexpr const char kPsxSeed[] =
    "; Tarvel input mapping. PSX buttons are active when any listed\n"
    "; source is pressed. Per-device overrides live in [mapping.<guid>].\n"
    "; [gamepads] lists previously used pads (guid = display name).\n"
    "\n"
    "[controller]\n"
    "enabled = true\n"
    "device = 0\n"
    "deadzone = 3277\n"
    "\n";

constexpr size_t kSectionChars = 95;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The section name of a header line: after "[" up to "]" or the end.
std::string header_name(std::string_view line) {
  std::string_view name = line.substr(1);
  const size_t close = name.find(']');
  if (close != std::string_view::npos) name = name.substr(0, close);
  return vor_binds::lower(vor_binds::trim(name.substr(0, std::min(name.size(), kSectionChars))));
}

// Sections the store writes whole.
bool owned_section(const std::string& name) {
  return name == "gamepads" || name == "mapping" || name.compare(0, 8, "mapping.") == 0;
}

// A value without what follows a "#" or ";" (the comment of a line).
std::string_view without_comment(std::string_view value) {
  const size_t c = value.find_first_of("#;");
  return c == std::string_view::npos ? value : value.substr(0, c);
}

int key_width(const RuiPadSpec& spec) {
  if (spec.key_width > 0) return spec.key_width;
  int w = 11;
  for (int i = 0; i < std::min(spec.count, RUI_PAD_MAX_INPUTS); i++)
    w = std::max(w, (int)std::strlen(spec.key_names[i]));
  return w;
}

void append_pad_lines(std::string& out, const RuiPadSpec& spec, const char (*binds)[RUI_PAD_SOURCE_CHARS]) {
  const int width = key_width(spec);
  char line[160];
  for (int i = 0; i < std::min(spec.count, RUI_PAD_MAX_INPUTS); i++) {
    std::snprintf(line, sizeof line, "%-*s = %s\n", width, spec.key_names[i], binds[i][0] ? binds[i] : "none");
    out += line;
  }
}

}  // namespace

extern "C" const RuiPadSpec kPsxPadSpec = {
    kPsxPadKeyName, kPsxPadDefaults, RUI_PAD_MAX_INPUTS, 4, 10, 9, kPsxSeed, kPsxLegacyProbes,
};

namespace vor_binds {

std::vector<InputIniItem> input_ini_scan(std::string_view text) {
  std::vector<InputIniItem> items;
  std::string section;
  for (std::string_view raw : split_lines(text)) {
    std::string line = trim(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      section = header_name(line);
      items.push_back({true, section, {}, {}});
      continue;
    }
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    InputIniItem item{false, section, trim(std::string_view(line).substr(0, eq)), {}};
    std::string_view value = std::string_view(line).substr(eq + 1);
    // Display names are free text; every other value may carry a comment.
    if (section != "gamepads" && lower(item.key) != "name") value = without_comment(value);
    item.value = trim(value);
    items.push_back(std::move(item));
  }
  return items;
}

bool input_ini_has_probe(std::string_view text, const RuiPadSpec& spec) {
  if (!spec.legacy_probes) return true;
  for (std::string_view raw : split_lines(text)) {
    size_t i = 0;
    while (i < raw.size() && (is_blank(raw[i]) || raw[i] == '\r' || raw[i] == '\n' || raw[i] == '\v' || raw[i] == '\f'))
      i++;
    const std::string_view line = raw.substr(i);
    for (const char* const* p = spec.legacy_probes; *p; p++)
      if (line.substr(0, std::strlen(*p)) == *p) return true;
  }
  return false;
}

std::string input_ini_first_source(std::string_view value) {
  const size_t comma = value.find(',');
  std::string s = lower(trim(value.substr(0, comma)));
  if (s == "none" || s == "disabled") return {};
  if (s.size() > RUI_PAD_SOURCE_CHARS - 1) s.resize(RUI_PAD_SOURCE_CHARS - 1);
  return s;
}

int input_ini_key_index(const RuiPadSpec& spec, std::string_view key) {
  for (int i = 0; i < std::min(spec.count, RUI_PAD_MAX_INPUTS); i++)
    if (key == spec.key_names[i]) return i;
  return -1;
}

std::string input_ini_compose(const RuiPadSpec& spec, std::string_view existing,
                              const char (*default_map)[RUI_PAD_SOURCE_CHARS], const RuiPadMap* maps, int map_count) {
  std::string out;
  // 1. What the store does not own, in file order (blank lines dropped).
  bool owned = false;
  for (std::string_view raw : split_lines(existing)) {
    const std::string line = trim(raw);
    if (line.empty()) continue;
    if (line[0] == '[') owned = owned_section(header_name(line));
    if (owned) continue;
    out.append(raw.data(), raw.size());
    out += '\n';
  }
  if (out.empty()) out = spec.seed ? spec.seed : "";
  // 2. The named devices.
  bool any_name = false;
  for (int i = 0; i < map_count; i++) any_name = any_name || (maps[i].in_use && maps[i].name[0]);
  if (any_name) {
    out += "[gamepads]\n";
    for (int i = 0; i < map_count; i++)
      if (maps[i].in_use && maps[i].name[0]) out += std::string(maps[i].guid) + " = " + maps[i].name + "\n";
    out += '\n';
  }
  // 3. The default map, 4. each device map.
  out += "[mapping]\n";
  append_pad_lines(out, spec, default_map);
  out += '\n';
  const int width = key_width(spec);
  char line[160];
  for (int i = 0; i < map_count; i++) {
    const RuiPadMap& m = maps[i];
    if (!m.in_use) continue;
    std::snprintf(line, sizeof line, "[mapping.%s]\n", m.guid);
    out += line;
    std::snprintf(line, sizeof line, "%-*s = %d\n", width, "deadzone", (int)m.deadzone);
    out += line;
    std::snprintf(line, sizeof line, "%-*s = %d\n", width, "name_custom", m.name_custom ? 1 : 0);
    out += line;
    append_pad_lines(out, spec, m.binds);
    out += '\n';
  }
  return out;
}

std::string input_ini_default_file(const RuiPadSpec& spec) {
  char defaults[RUI_PAD_MAX_INPUTS][RUI_PAD_SOURCE_CHARS] = {};
  for (int i = 0; i < std::min(spec.count, RUI_PAD_MAX_INPUTS); i++)
    std::snprintf(defaults[i], sizeof defaults[i], "%s", spec.defaults[i]);
  return input_ini_compose(spec, {}, defaults, nullptr, 0);
}

}  // namespace vor_binds
