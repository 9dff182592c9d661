// input.ini: the PlayStation pad spec, the one reading of its lines (whole
// lines, comments at the start or after a value, sections, key = value) that
// the launcher's gamepad store and the session's maps both build on, and the
// writer of the whole file: the lines of sections the store does not own
// (the session's [controller] among them) or the seed, [gamepads], [mapping]
// and the per-device maps. Also the gamepad store's maps and its reading of
// the file.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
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

// The part a C string field keeps.
std::string_view up_to_nul(std::string_view s) { return s.substr(0, s.find('\0')); }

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

std::string without_blank_lines(std::string_view text) {
  std::string out;
  for (std::string_view raw : vor_binds::split_lines(text)) {
    if (vor_binds::trim(raw).empty()) continue;
    out.append(raw.data(), raw.size());
    out += '\n';
  }
  return out;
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
  std::string s = lower(trim(up_to_nul(value.substr(0, comma))));
  // Trimmed again after the cut, so that the text reads back as itself.
  if (s.size() > RUI_PAD_SOURCE_CHARS - 1) s = trim(s.substr(0, RUI_PAD_SOURCE_CHARS - 1));
  if (s == "none" || s == "disabled") return {};
  return s;
}

std::string input_ini_device_guid(std::string_view text) {
  text = up_to_nul(text);
  std::string guid = trim(lower(text.substr(0, std::min(text.size(), sizeof(RuiPadMap::guid) - 1))));
  if (guid.empty() || guid.find_first_of("]=") != std::string::npos || std::strchr("#;[", guid[0])) return {};
  return guid;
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
    while (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    out.append(raw.data(), raw.size());
    out += '\n';
  }
  // The seed when nothing is kept, or when what is kept is the seed's own
  // lines (a file that began as the seed keeps its blank lines).
  const std::string seed = spec.seed ? spec.seed : "";
  if (out.empty() || out == without_blank_lines(seed)) out = seed;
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
  // Named maps first: the reader creates the maps of [gamepads] first, so
  // the file's order is the order it reads back in.
  const int width = key_width(spec);
  char line[160];
  for (int k = 0; k < 2 * map_count; k++) {
    const RuiPadMap& m = maps[k % map_count];
    if (!m.in_use || (m.name[0] != '\0') != (k < map_count)) continue;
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

namespace {

template <size_t N>
void copy(char (&dst)[N], std::string_view src) {
  const size_t n = std::min(src.size(), N - 1);
  std::memcpy(dst, src.data(), n);
  dst[n] = '\0';
}

// A display name: cut to the field, then trimmed, so it reads back as itself.
template <size_t N>
void copy_name(char (&dst)[N], std::string_view src) {
  src = up_to_nul(src);
  copy(dst, trim(src.substr(0, std::min(src.size(), N - 1))));
}

int inputs(const RuiPadSpec& spec) { return std::clamp(spec.count, 0, RUI_PAD_MAX_INPUTS); }

// Repeated until nothing changes: a direction given back its own default
// can make an earlier one healable.
bool heal_cardinals(const RuiPadSpec& spec, char (*binds)[RUI_PAD_SOURCE_CHARS]) {
  bool changed = false;
  const int n = std::min(spec.cardinal_count, inputs(spec));
  for (int i = 0; i < n; i++) {
    if (!binds[i][0] || std::strcmp(binds[i], spec.defaults[i]) == 0) continue;
    for (int j = 0; j < n; j++) {
      if (j == i || std::strcmp(binds[i], spec.defaults[j]) != 0) continue;
      if (std::strcmp(binds[j], spec.defaults[j]) != 0) continue;
      copy(binds[i], spec.defaults[i]);
      changed = true;
      i = -1;
      break;
    }
  }
  return changed;
}

}  // namespace

void pad_maps_reset(const RuiPadSpec& spec, PadMaps& maps) {
  std::memset(&maps, 0, sizeof maps);
  for (int i = 0; i < inputs(spec); i++) copy(maps.default_map[i], spec.defaults[i]);
}

RuiPadMap* pad_maps_find(PadMaps& maps, std::string_view guid) {
  for (RuiPadMap& m : maps.maps)
    if (m.in_use && guid == m.guid) return &m;
  return nullptr;
}

RuiPadMap* pad_maps_find_or_add(const RuiPadSpec& spec, PadMaps& maps, std::string_view guid) {
  if (RuiPadMap* found = pad_maps_find(maps, guid)) return found;
  for (RuiPadMap& m : maps.maps) {
    if (m.in_use) continue;
    std::memset(&m, 0, sizeof m);
    m.in_use = 1;
    copy(m.guid, guid);
    m.deadzone = std::clamp(spec.default_deadzone, 0, 100);
    for (int i = 0; i < inputs(spec); i++)
      copy(m.binds[i], maps.default_map[i][0] ? maps.default_map[i] : spec.defaults[i]);
    return &m;
  }
  return nullptr;
}

bool input_ini_read(const RuiPadSpec& spec, std::string_view text, PadMaps& maps) {
  pad_maps_reset(spec, maps);
  for (const InputIniItem& item : input_ini_scan(text)) {
    const std::string& section = item.name;
    const bool device_section = section.size() > 8 && section.compare(0, 8, "mapping.") == 0;
    if (item.section) {
      if (device_section) {
        const std::string guid = input_ini_device_guid(std::string_view(section).substr(8));
        if (!guid.empty()) pad_maps_find_or_add(spec, maps, guid);
      }
      continue;
    }
    if (section == "mapping") {
      const int i = input_ini_key_index(spec, lower(item.key));
      if (i >= 0) copy(maps.default_map[i], input_ini_first_source(item.value));
    } else if (section == "gamepads") {
      const std::string guid = input_ini_device_guid(item.key);
      if (guid.empty()) continue;
      if (RuiPadMap* m = pad_maps_find_or_add(spec, maps, guid)) copy_name(m->name, item.value);
    } else if (device_section) {
      RuiPadMap* m = pad_maps_find(maps, input_ini_device_guid(std::string_view(section).substr(8)));
      if (!m) continue;
      const std::string key = lower(std::string_view(item.key).substr(0, 31));
      if (key == "deadzone") {
        m->deadzone = (int32_t)std::clamp(std::strtol(item.value.c_str(), nullptr, 10), 0L, 100L);
      } else if (key == "name_custom") {
        m->name_custom = std::strtol(item.value.c_str(), nullptr, 10) != 0 ? 1 : 0;
      } else if (key == "name") {
        if (!m->name[0]) copy_name(m->name, item.value);
      } else {
        const int i = input_ini_key_index(spec, key);
        if (i >= 0) copy(m->binds[i], input_ini_first_source(item.value));
      }
    }
  }
  bool healed = heal_cardinals(spec, maps.default_map);
  for (RuiPadMap& m : maps.maps)
    if (m.in_use) healed = heal_cardinals(spec, m.binds) || healed;
  return healed;
}

std::string input_ini_compose(const RuiPadSpec& spec, std::string_view existing, const PadMaps& maps) {
  return input_ini_compose(spec, existing, maps.default_map, maps.maps, RUI_PAD_MAX_MAPS);
}

std::string input_ini_default_file(const RuiPadSpec& spec) {
  char defaults[RUI_PAD_MAX_INPUTS][RUI_PAD_SOURCE_CHARS] = {};
  for (int i = 0; i < std::min(spec.count, RUI_PAD_MAX_INPUTS); i++)
    std::snprintf(defaults[i], sizeof defaults[i], "%s", spec.defaults[i]);
  return input_ini_compose(spec, {}, defaults, nullptr, 0);
}

}  // namespace vor_binds
