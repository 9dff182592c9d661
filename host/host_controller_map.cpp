// Controller maps: the 24 PS1 inputs with their gamepad sources (the default
// map and per-GUID maps from input.ini), source-list parsing, the gamepad
// button word, stick bytes and the radial DualShock stick conversion. Read by
// the pad sampler every frame; built at session bring-up.
#include <SDL3/SDL.h>

#include <cctype>
#include <cmath>
#include <cstring>
#include <sstream>

#include "host/host_controller.h"
#include "host/host_internal.h"
#include "host/host_keybinds.h"
#include "launcher/binds_files.h"

namespace vor_host {
namespace {

// One PS1 input: its name as a key in input.ini, the bit it clears in the active-low button word,
// and the d-pad bit a left stick direction clears in digital mode. The stick entries have mask 0,
// and the rs_ entries have neither bit, so they never change the button word.
struct MapEntryDef {
  const char* action;
  uint16_t mask;
  uint16_t dpad_bit;
};
// The session's map order; the default sources come from the PlayStation
// pad spec of input.ini, by key.
constexpr MapEntryDef kMapDefs[kMapEntries] = {
    {"up", 0x0010, 0},           {"down", 0x0040, 0},          {"left", 0x0080, 0},
    {"right", 0x0020, 0},        {"cross", 0x4000, 0},         {"circle", 0x2000, 0},
    {"square", 0x8000, 0},       {"triangle", 0x1000, 0},      {"l1", 0x0400, 0},
    {"r1", 0x0800, 0},           {"l2", 0x0100, 0},            {"r2", 0x0200, 0},
    {"l3", 0x0002, 0},           {"r3", 0x0004, 0},            {"start", 0x0008, 0},
    {"select", 0x0001, 0},       {"ls_up", 0, 0x0010},         {"ls_down", 0, 0x0040},
    {"ls_left", 0, 0x0080},      {"ls_right", 0, 0x0020},      {"rs_up", 0, 0},
    {"rs_down", 0, 0},           {"rs_left", 0, 0},            {"rs_right", 0, 0},
};

// Source names: buttons, and axes whose direction comes from the name
// (fixed) or from the item's sign.
enum SourceForm { FORM_BUTTON, FORM_TRIGGER, FORM_SIGNED_AXIS, FORM_POS_AXIS, FORM_NEG_AXIS };
// One accepted spelling of a source; index is cast straight to SDL_GamepadButton or
// SDL_GamepadAxis depending on the form, so the numbers must stay equal to SDL's enum values.
struct SourceName {
  const char* name;
  SourceForm form;
  uint32_t index;
};
// Several spellings may share one index ("back", "view" and "select" are all button 4). Names here
// mean gamepad controls, so "l1" on the right side of an input.ini line is the left shoulder, not
// the PS1 action.
constexpr SourceName kSourceNames[] = {
    {"a", FORM_BUTTON, 0},           {"b", FORM_BUTTON, 1},
    {"x", FORM_BUTTON, 2},           {"y", FORM_BUTTON, 3},
    {"back", FORM_BUTTON, 4},        {"view", FORM_BUTTON, 4},
    {"select", FORM_BUTTON, 4},      {"guide", FORM_BUTTON, 5},
    {"start", FORM_BUTTON, 6},       {"menu", FORM_BUTTON, 6},
    {"leftstick", FORM_BUTTON, 7},   {"rightstick", FORM_BUTTON, 8},
    {"leftshoulder", FORM_BUTTON, 9}, {"lb", FORM_BUTTON, 9},
    {"l1", FORM_BUTTON, 9},          {"rightshoulder", FORM_BUTTON, 10},
    {"rb", FORM_BUTTON, 10},         {"r1", FORM_BUTTON, 10},
    {"dpup", FORM_BUTTON, 11},       {"dpadup", FORM_BUTTON, 11},
    {"dpdown", FORM_BUTTON, 12},     {"dpaddown", FORM_BUTTON, 12},
    {"dpleft", FORM_BUTTON, 13},     {"dpadleft", FORM_BUTTON, 13},
    {"dpright", FORM_BUTTON, 14},    {"dpadright", FORM_BUTTON, 14},
    {"lefttrigger", FORM_TRIGGER, 4}, {"lt", FORM_TRIGGER, 4},
    {"l2", FORM_TRIGGER, 4},         {"righttrigger", FORM_TRIGGER, 5},
    {"rt", FORM_TRIGGER, 5},         {"r2", FORM_TRIGGER, 5},
    {"leftx", FORM_SIGNED_AXIS, 0},  {"lefty", FORM_SIGNED_AXIS, 1},
    {"rightx", FORM_SIGNED_AXIS, 2}, {"righty", FORM_SIGNED_AXIS, 3},
    {"lsright", FORM_POS_AXIS, 0},   {"lsleft", FORM_NEG_AXIS, 0},
    {"lsdown", FORM_POS_AXIS, 1},    {"lsup", FORM_NEG_AXIS, 1},
    {"rsright", FORM_POS_AXIS, 2},   {"rsleft", FORM_NEG_AXIS, 2},
    {"rsdown", FORM_POS_AXIS, 3},    {"rsup", FORM_NEG_AXIS, 3},
};

// A port value of 0 or less falls back to the global dead zone; a port therefore cannot ask for a
// dead zone of exactly 0 by itself.
int32_t effective_deadzone(int32_t deadzone) {
  return deadzone >= 1 ? deadzone : controller_state().controller_deadzone;
}

// Axis comparisons are strict: with dz 3277 a reading of 3277 is still at rest, while 3278 counts
// as held in the positive direction and -3278 in the negative one.
bool source_held(const ControllerSource& s, SDL_Gamepad* pad, int32_t dz) {
  switch (s.kind) {
    case CSRC_BUTTON: return SDL_GetGamepadButton(pad, (SDL_GamepadButton)s.index);
    case CSRC_AXIS_POS: return SDL_GetGamepadAxis(pad, (SDL_GamepadAxis)s.index) > dz;
    case CSRC_AXIS_NEG: return SDL_GetGamepadAxis(pad, (SDL_GamepadAxis)s.index) < -dz;
    default: return false;
  }
}

// An entry is held as soon as one source is. With skip_stick_axes, axes 0 to 3 (the two sticks)
// are ignored but the triggers, axes 4 and 5, still count, so L2 and R2 keep working in analog
// mode.
bool entry_held(const PsxButtonMap& e, SDL_Gamepad* pad, int32_t dz, bool skip_stick_axes) {
  for (const ControllerSource& s : e.sources) {
    if (skip_stick_axes && s.kind != CSRC_BUTTON && s.index <= 3) continue;
    if (source_held(s, pad, dz)) return true;
  }
  return false;
}

// Size must be exactly one, so even the same source listed twice fails the test and switches that
// stick to the held-direction path.
bool is_single(const PsxButtonMap& e, uint32_t kind, uint32_t index) {
  return e.sources.size() == 1 && e.sources[0].kind == kind && e.sources[0].index == index;
}

// One stick from four map entries: analog through the radial conversion when
// they are exactly the stick's own axes, else built from held directions.
void stick_from_entries(const PsxButtonMap* map, int up, int down, int left, int right, uint32_t axis_x,
                        SDL_Gamepad* pad, int32_t dz, uint8_t* out_x, uint8_t* out_y) {
  // Relies on SDL numbering each stick's Y axis directly after its X axis: 0 and 1 for the left
  // stick, 2 and 3 for the right.
  const uint32_t axis_y = axis_x + 1;
  // All four directions must be the plain axes. Adding a d-pad button to just one of them, or
  // swapping up and down, makes the whole stick go through the held directions below.
  if (is_single(map[up], CSRC_AXIS_NEG, axis_y) && is_single(map[down], CSRC_AXIS_POS, axis_y) &&
      is_single(map[left], CSRC_AXIS_NEG, axis_x) && is_single(map[right], CSRC_AXIS_POS, axis_x)) {
    psx_stick_to_dualshock(SDL_GetGamepadAxis(pad, (SDL_GamepadAxis)axis_x),
                           SDL_GetGamepadAxis(pad, (SDL_GamepadAxis)axis_y), dz,
                           controller_state().controller_anti_deadzone, out_x, out_y);
    return;
  }
  *out_x = 0x80;
  *out_y = 0x80;
  // Later tests overwrite earlier ones, so right wins over left and down wins over up when both
  // are held. Stick axes are not skipped here, since they may be what drives the direction.
  if (entry_held(map[left], pad, dz, false)) *out_x = 0x00;
  if (entry_held(map[right], pad, dz, false)) *out_x = 0xFF;
  if (entry_held(map[up], pad, dz, false)) *out_y = 0x00;
  if (entry_held(map[down], pad, dz, false)) *out_y = 0xFF;
}

// Restores names and bits but leaves each entry without sources; controller_reset_maps fills those
// in afterwards.
void reset_default_map(ControllerMap& map) {
  for (int i = 0; i < kMapEntries; i++) {
    map[i].mask = kMapDefs[i].mask;
    map[i].action = kMapDefs[i].action;
    map[i].dpad_bit = kMapDefs[i].dpad_bit;
    map[i].sources.clear();
  }
}

// The comparison is case-sensitive, so input.ini keys are lower-cased before they get here.
// Returns -1 for an unknown name.
int map_index(const std::string& action) {
  for (int i = 0; i < kMapEntries; i++)
    if (action == kMapDefs[i].action) return i;
  return -1;
}

// On an unrecognised word it returns false and leaves out untouched, so the caller's earlier value
// stands.
bool parse_bool(const std::string& v, bool& out) {
  const std::string l = vor_host::lower_copy(v);
  if (l == "1" || l == "true" || l == "yes" || l == "on") return out = true, true;
  if (l == "0" || l == "false" || l == "no" || l == "off") return out = false, true;
  return false;
}

}  // namespace

// Looks the action up by key in the pad spec rather than by position, so the two tables may be
// ordered differently. A bad index or a missing key gives an empty text, which parses to no
// sources.
const char* controller_default_sources(int index) {
  if (index < 0 || index >= kMapEntries) return "";
  const int i = vor_binds::input_ini_key_index(kPsxPadSpec, kMapDefs[index].action);
  return i >= 0 ? kPsxPadSpec.defaults[i] : "";
}

// Turns text such as "a, leftx+" into {button 0} and {axis 0, positive}. Order and duplicates are
// kept, and unknown items are dropped without failing the rest of the list.
std::vector<ControllerSource> parse_source_list(const std::string& text) {
  std::vector<ControllerSource> out;
  std::stringstream items(text);
  std::string item;
  while (std::getline(items, item, ',')) {
    std::string name = vor_host::lower_copy(vor_host::trim_copy(item));
    // These words add nothing, so a list holding only "none" yields an empty vector and unbinds
    // the entry.
    if (name.empty() || name == "none" || name == "disabled") continue;
    char sign = 0;
    if (name.size() >= 2 && (name.back() == '+' || name.back() == '-')) {
      const char before = name[name.size() - 2];
      // A trailing sign is taken off only after a letter, digit or underscore: "leftx-" becomes
      // "leftx" with sign '-', whereas "leftx--" stays whole and matches no table name.
      if (std::isalnum((unsigned char)before) || before == '_') {
        sign = name.back();
        name.pop_back();
      }
    }
    const SourceName* known = nullptr;
    for (const SourceName& s : kSourceNames)
      if (name == s.name) known = &s;
    if (known) {
      // The form decides whether the sign matters: buttons and the fixed-direction names ignore
      // it, so "lsleft+" is still the negative X axis, and a trigger without a sign is positive.
      switch (known->form) {
        case FORM_BUTTON: out.push_back({CSRC_BUTTON, known->index}); break;
        case FORM_TRIGGER: out.push_back({sign == '-' ? CSRC_AXIS_NEG : CSRC_AXIS_POS, known->index}); break;
        case FORM_SIGNED_AXIS:
          if (sign) out.push_back({sign == '+' ? CSRC_AXIS_POS : CSRC_AXIS_NEG, known->index});
          break;  // a stick axis without a direction is dropped
        case FORM_POS_AXIS: out.push_back({CSRC_AXIS_POS, known->index}); break;
        case FORM_NEG_AXIS: out.push_back({CSRC_AXIS_NEG, known->index}); break;
      }
      continue;
    }
    // Names outside the table go to SDL's own lookup, which covers buttons such as "misc1".
    const SDL_GamepadButton b = SDL_GetGamepadButtonFromString(name.c_str());
    if (b != SDL_GAMEPAD_BUTTON_INVALID) {
      out.push_back({CSRC_BUTTON, (uint32_t)b});
      continue;
    }
    const SDL_GamepadAxis a = SDL_GetGamepadAxisFromString(name.c_str());
    if (a != SDL_GAMEPAD_AXIS_INVALID) out.push_back({sign == '-' ? CSRC_AXIS_NEG : CSRC_AXIS_POS, (uint32_t)a});
  }
  return out;
}

// Replaces the entry's sources rather than adding to them, and touches the default map only;
// per-GUID maps already copied from it keep theirs.
void apply_sources_to_map(const char* action, const std::string& text) {
  if (!action) return;
  const int i = map_index(action);
  if (i >= 0) controller_state().controller_map[i].sources = parse_source_list(text);
}

// The result always points to kMapEntries entries. A pointer into a GUID map dies when
// controller_reset_maps clears maps_by_guid, so fetch it again for each use instead of storing it.
const PsxButtonMap* controller_map_for(const PlayerInput& input) {
  ControllerState& c = controller_state();
  if (input.guid[0]) {
    auto it = c.maps_by_guid.find(input.guid);
    if (it != c.maps_by_guid.end()) return it->second.data();
  }
  return c.controller_map;
}

// Builds the word by clearing bits from 0xFFFF: cross (0x4000) and start (0x0008) held together
// give 0xBFF7. Without a pad or a map nothing is pressed.
uint16_t controller_pad_buttons(const PsxButtonMap* map, SDL_Gamepad* gamepad, bool analog, int32_t deadzone) {
  if (!gamepad || !map) return 0xFFFF;
  const int32_t dz = effective_deadzone(deadzone);
  uint16_t word = 0xFFFF;
  for (int i = 0; i < kMapEntries; i++) {
    // In analog mode stick axes press no buttons, because their movement is reported through the
    // stick bytes instead.
    if (!entry_held(map[i], gamepad, dz, analog)) continue;
    word &= (uint16_t)~map[i].mask;
    if (!analog) word &= (uint16_t)~map[i].dpad_bit;  // digital: the left stick presses the d-pad
  }
  return word;
}

// Fills out as left X, left Y, right X, right Y. The centre value 0x80 is set first, so a port
// without a source, or whose gamepad is not open, reads as sticks at rest.
void pad_sticks_for(const PlayerInput& input, int player, uint8_t out[4]) {
  std::memset(out, 0x80, 4);
  if (input.source_kind == PAD_SOURCE_GAMEPAD && input.gamepad) {
    const PsxButtonMap* map = controller_map_for(input);
    const int32_t dz = effective_deadzone(input.deadzone);
    stick_from_entries(map, MAP_LS_UP, MAP_LS_DOWN, MAP_LS_LEFT, MAP_LS_RIGHT, 0, input.gamepad, dz, &out[0], &out[1]);
    stick_from_entries(map, MAP_RS_UP, MAP_RS_DOWN, MAP_RS_LEFT, MAP_RS_RIGHT, 2, input.gamepad, dz, &out[2], &out[3]);
  } else if (input.source_kind == PAD_SOURCE_KEYBOARD) {
    const bool* keys = pad_state().ops.keyboard_state ? pad_state().ops.keyboard_state() : nullptr;
    psx_keybinds_sticks(keys, player, out);
  }
}

void psx_stick_to_dualshock(int32_t x, int32_t y, int32_t deadzone, int32_t anti, uint8_t* out_x, uint8_t* out_y) {
  // Both axes are scaled by one factor taken from the stick's distance from centre, which keeps
  // its angle. With no dead zone, (16384, 0) gives bytes 192 and 128.
  const int16_t sx = (int16_t)x, sy = (int16_t)y;
  anti = anti < 0 ? 0 : anti > 32767 ? 32767 : anti;
  *out_x = *out_y = 0x80;
  // Stops before the division by 32767 - d below, which would be zero at this limit.
  if (deadzone >= 32767) return;
  const double m = std::sqrt((double)sx * sx + (double)sy * sy);
  const double d = deadzone > 0 ? deadzone : 0;
  // Also catches a centred stick when the dead zone is 0, so the division by m never sees zero.
  if (m <= d) return;
  // A diagonal can be longer than 32767, so its length is capped here. (32767, 32767) has m near
  // 46340 and t = 1, which scales each axis to about 23170 and gives byte 218.
  double t = (std::fmin(m, 32767.0) - d) / (32767.0 - d);
  t = t < 0 ? 0 : t > 1 ? 1 : t;
  // The output length starts at anti just past the dead zone and reaches 32767 at full tilt;
  // dividing by m turns it into a factor for the raw axes.
  const double s = ((32767.0 - anti) * t + anti) / m;
  auto to_byte = [](double v) {
    double r = std::round(v);  // half away from zero
    r = r < -32768 ? -32768 : r > 32767 ? 32767 : r;
    // The shift maps -32768..32767 onto -128..127 and the offset makes that 0..255, so full left
    // gives 0 and full right 255.
    return (uint8_t)(((int32_t)r >> 8) + 128);
  };
  *out_x = to_byte(sx * s);
  *out_y = to_byte(sy * s);
}

// Edits the maps in place and in file order: keys that are absent keep their present sources, so
// the default map must be set up before this runs.
void controller_load_input_ini_text(const std::string& text) {
  ControllerState& c = controller_state();
  bool enabled = true;
  PsxButtonMap* target = nullptr;  // the map the current section edits
  for (const vor_binds::InputIniItem& item : vor_binds::input_ini_scan(text)) {
    if (item.section) {
      // Clearing the target first means keys under an unknown section, or under a device section
      // without a usable GUID, change no map.
      target = nullptr;
      if (item.name == "mapping") {
        target = c.controller_map;
      } else if (item.name.compare(0, 8, "mapping.") == 0 && item.name.size() > 8) {
        // A device map starts as the default map stands at its section. SDL
        // writes GUIDs in lower-case hex, so the lower-cased name matches.
        const std::string guid = vor_binds::input_ini_device_guid(std::string_view(item.name).substr(8));
        if (guid.empty()) continue;
        // A repeated section for the same GUID goes on editing the existing map instead of copying
        // the default again. A [mapping] section placed after a device section does not reach that
        // device's map.
        auto it = c.maps_by_guid.find(guid);
        if (it == c.maps_by_guid.end())
          it = c.maps_by_guid.emplace(guid, std::vector<PsxButtonMap>(c.controller_map, c.controller_map + kMapEntries))
                   .first;
        target = it->second.data();
      }
      continue;
    }
    const std::string key = vor_binds::lower(item.key);
    if (item.name == "controller") {
      if (key == "deadzone") {
        // Text that is not a number reads as 0, and 40000 is held to 32767.
        long v = std::strtol(item.value.c_str(), nullptr, 10);
        c.controller_deadzone = (int32_t)(v < 0 ? 0 : v > 32767 ? 32767 : v);
      } else if (key == "enabled") {
        parse_bool(item.value, enabled);
      }
    } else if (target) {
      const int i = map_index(key);
      // An empty value or "none" clears the entry, which is how a default binding is removed.
      if (i >= 0) target[i].sources = parse_source_list(item.value);
    }
  }
  // Applied after the whole scan, so "enabled" works wherever it stands in the file. Emptying the
  // sources leaves the pads assigned but silent: buttons read 0xFFFF and sticks 0x80.
  if (!enabled) {
    for (PsxButtonMap& e : c.controller_map) e.sources.clear();
    for (auto& [guid, map] : c.maps_by_guid)
      for (PsxButtonMap& e : map) e.sources.clear();
  }
}

std::string controller_default_input_ini() { return vor_binds::input_ini_default_file(kPsxPadSpec); }

// Bits and names have to be restored before the sources are parsed in. Dropping the GUID maps
// invalidates pointers that controller_map_for returned for them.
void controller_reset_maps() {
  ControllerState& c = controller_state();
  reset_default_map(c.controller_map);
  for (int i = 0; i < kMapEntries; i++) apply_sources_to_map(kMapDefs[i].action, controller_default_sources(i));
  c.maps_by_guid.clear();
}

}  // namespace vor_host
