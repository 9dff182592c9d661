// Write-read-write of keybinds.ini, input.ini and config.ini's [KeyMap]
// through the shared readers and writers (see binds_round_trip.h).
#include "binds_round_trip.h"

#include <cstring>
#include <utility>
#include <vector>

#include "launcher/binds_files.h"

namespace binds_round_trip {
namespace {

using namespace vor_binds;

// ---- keybinds.ini ---------------------------------------------------------------
constexpr char kHeader[] = "# keybinds\n\n";

// What both stores hold after reading a file: the defaults, the file over
// them, then players left without a key given the defaults.
KeybindsTable read_keybinds(std::string_view text) {
  KeybindsTable t;
  keybinds_set_defaults(t);
  keybinds_parse(text, t);
  keybinds_fill_empty_players(t);
  return t;
}

std::string check_keybinds(std::string_view text, const int* order) {
  const KeybindsTable first = read_keybinds(text);
  const std::string written = keybinds_compose(first, kHeader, order);
  KeybindsTable back;
  keybinds_set_defaults(back);
  if (keybinds_parse(written, back) == 0) return "keybinds.ini: the written file has no usable line";
  keybinds_fill_empty_players(back);
  for (int p = 0; p < kKeyPlayers; p++)
    for (int a = 0; a < kKeyActions; a++)
      if (back.primary[p][a] != first.primary[p][a] || back.secondary[p][a] != first.secondary[p][a])
        return "keybinds.ini: player " + std::to_string(p + 1) + " " + keybinds_action_key(a) +
               " reads back otherwise from\n" + written;
  if (keybinds_compose(back, kHeader, order) != written) return "keybinds.ini: the second write differs";
  return {};
}

// ---- input.ini --------------------------------------------------------------------
std::string map_difference(const RuiPadMap& a, const RuiPadMap& b) {
  if (std::strcmp(a.guid, b.guid) != 0) return "guid";
  if (std::strcmp(a.name, b.name) != 0) return "name";
  if (a.name_custom != b.name_custom) return "name_custom";
  if (a.deadzone != b.deadzone) return "deadzone";
  for (int i = 0; i < kPsxPadSpec.count; i++)
    if (std::strcmp(a.binds[i], b.binds[i]) != 0) return kPsxPadSpec.key_names[i];
  return {};
}

std::vector<const RuiPadMap*> maps_in_use(const PadMaps& maps) {
  std::vector<const RuiPadMap*> out;
  for (const RuiPadMap& m : maps.maps)
    if (m.in_use) out.push_back(&m);
  return out;
}

std::string check_input(std::string_view text) {
  PadMaps first, back;
  input_ini_read(kPsxPadSpec, text, first);
  const std::string written = input_ini_compose(kPsxPadSpec, text, first);
  input_ini_read(kPsxPadSpec, written, back);
  for (int i = 0; i < kPsxPadSpec.count; i++)
    if (std::strcmp(first.default_map[i], back.default_map[i]) != 0)
      return std::string("input.ini: [mapping] ") + kPsxPadSpec.key_names[i] + " reads back otherwise from\n" +
             written;
  // Maps are compared by GUID: the file lists the named ones first.
  const std::vector<const RuiPadMap*> a = maps_in_use(first), b = maps_in_use(back);
  if (a.size() != b.size()) return "input.ini: the device maps read back as " + std::to_string(b.size());
  for (const RuiPadMap* m : a) {
    const RuiPadMap* other = nullptr;
    for (const RuiPadMap* n : b)
      if (std::strcmp(m->guid, n->guid) == 0) other = n;
    if (!other) return std::string("input.ini: the map of '") + m->guid + "' is lost";
    const std::string field = map_difference(*m, *other);
    if (!field.empty())
      return std::string("input.ini: the map of '") + m->guid + "' reads back another " + field + " from\n" + written;
  }
  if (input_ini_compose(kPsxPadSpec, written, back) != written) return "input.ini: the second write differs";
  return {};
}

// ---- config.ini [KeyMap] -----------------------------------------------------------
// Every hotkey the section holds written back as read, one key at a time as
// the launcher writes a hotkey; a fault when a written value does not read
// back as itself (the readers take a key's last entry).
std::string write_keymap(std::string& text) {
  for (const auto& [key, v] : keymap_entries(text)) {
    // Only what the launcher could give: C strings without white space
    // around them.
    if (key.empty() || key != trim(key.c_str()) || v != trim(v.c_str())) continue;
    const std::string written = ini_kv_rewrite(text, "KeyMap", key.c_str(), v.c_str());
    if (key.size() + v.size() < 700) {  // the line holds it whole
      std::string last;
      bool found = false;
      for (const auto& [k, e] : keymap_entries(written))
        if (iequals(k, key)) last = e, found = true;
      if (!found || last != v)
        return "config.ini: " + key + " = " + v + " reads back as '" + last + "' from\n" + written;
    }
    text = written;
  }
  return {};
}

std::string check_keymap(std::string_view text) {
  std::string once(text);
  std::string fault = write_keymap(once);
  if (!fault.empty()) return fault;
  std::string twice = once;
  fault = write_keymap(twice);
  if (!fault.empty()) return fault;
  if (keymap_entries(once) != keymap_entries(twice)) return "config.ini: the [KeyMap] entries read back otherwise";
  if (twice != once) return "config.ini: the second write differs";
  return {};
}

}  // namespace

std::string check(std::string_view text) {
  int reversed[kKeyActions];
  for (int i = 0; i < kKeyActions; i++) reversed[i] = kKeyActions - 1 - i;
  for (std::string fault : {check_keybinds(text, nullptr), check_keybinds(text, reversed), check_input(text),
                            check_keymap(text)})
    if (!fault.empty()) return fault;
  return {};
}

bool reaches_a_reader(std::string_view text) {
  KeybindsTable t;
  keybinds_set_defaults(t);
  if (keybinds_parse(text, t) > 0) return true;
  for (const InputIniItem& item : input_ini_scan(text))
    if (!item.section && (item.name == "mapping" || item.name.compare(0, 8, "mapping.") == 0)) return true;
  return !keymap_entries(text).empty();
}

}  // namespace binds_round_trip
