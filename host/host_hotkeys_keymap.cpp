// Host hot-keys: the eight keyboard actions of the KeyMap section of
// config.ini with their built-in defaults, event and polled matching with
// exact modifier groups, menu labels, and the gamepad hot-key codes tested on
// player 1's gamepad. Rebuilt at every session bring-up; emulation thread only.
#include "host/host_hotkeys.h"

#include <SDL3/SDL.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "host/host_controller.h"
#include "host/host_internal.h"
#include "launcher/binds_files.h"
#include "platform/file.h"

namespace {

// Turns the key lists of config.ini into a small table of bindings per action and answers
// questions about that table. Loading clears the table, parses the recognised entries into it and
// then gives slots that are still empty their built-in keys, so that order has to stay. The match,
// poll, list and label functions only read the shared table. The gamepad test stands apart: it
// decodes a number and reads the pad directly.
struct ActionDef {
  const char* key_name;
  HostKeyBinding defaults[2];
  int default_count;
};

// Indexed by the HOTKEY_ action values, so the rows must keep the order of that enum. Each default
// holds keycode, scancode and modifiers; for keys without a character the keycode is the scancode
// with 0x40000000 set, as in 0x40000041 for scancode 65.
constexpr ActionDef kActions[HOTKEY_ACTIONS] = {
    {"Fullscreen", {{13, 40, HOTKEY_MOD_ALT}, {0x66, 9, HOTKEY_MOD_CTRL}}, 2},
    {"Turbo", {{9, 43, 0}}, 1},
    {"VolumeUp", {{0x40000057, 87, 0}}, 1},
    {"VolumeDown", {{0x40000056, 86, 0}}, 1},
    {"DisplayPerf", {{0x66, 9, 0}}, 1},
    {"Rewind", {{0x40000041, 65, 0}}, 1},
    {"SaveStateMenu", {{0x40000040, 64, 0}}, 1},
    {"Scanlines", {{0x4000003F, 63, 0}}, 1},
};

// One-character key names that read badly in a menu label.
struct LabelSubst {
  const char* chars;
  const char* text;
};
// Some of these, such as "[" and "`", lie above 'Z' and would otherwise be turned into '?' by the
// label's final pass.
constexpr LabelSubst kLabelSubst[] = {
    {"\"'", "APOS"}, {"+", "PLUS"}, {",<", "COMMA"}, {"-_", "MINUS"}, {".>", "DOT"},   {"/?", "SLASH"},
    {":;", "SEMI"},  {"=", "EQUAL"}, {"[{", "LBRK"}, {"\\|", "BSLH"}, {"]}", "RBRK"}, {"`~", "GRAVE"},
};

struct ActionSlot {
  HostKeyBinding bindings[HOTKEY_MAX_BINDINGS];
  int count;
};
struct HotkeyState {
  ActionSlot actions[HOTKEY_ACTIONS];  // s_actions
};
HotkeyState s_hk;

bool ieq(const char* a, const char* b) {
  if (!a || !b) return false;
  for (; *a && *b; a++, b++)
    if (std::tolower((unsigned char)*a) != std::tolower((unsigned char)*b)) return false;
  // Both strings must have ended here, so a mere prefix such as "Turbo" against "TurboX" is not
  // equal.
  return *a == *b;
}

void apply_defaults() {
  for (int a = 0; a < HOTKEY_ACTIONS; a++) {
    ActionSlot& slot = s_hk.actions[a];
    if (slot.count > 0) continue;
    for (int i = 0; i < kActions[a].default_count; i++) slot.bindings[i] = kActions[a].defaults[i];
    slot.count = kActions[a].default_count;
  }
}

// Takes a leading "Shift+", "Ctrl+" or "Alt+" off item; its mask bits or 0.
int32_t take_modifier(std::string& item) {
  static constexpr struct {
    const char* prefix;
    size_t length;
    int32_t mask;
  } kPrefixes[] = {{"shift+", 6, HOTKEY_MOD_SHIFT}, {"ctrl+", 5, HOTKEY_MOD_CTRL}, {"alt+", 4, HOTKEY_MOD_ALT}};
  for (const auto& p : kPrefixes) {
    if (item.size() >= p.length && ieq(item.substr(0, p.length).c_str(), p.prefix)) {
      item = item.substr(p.length);
      return p.mask;
    }
  }
  return 0;
}

// The next item of a binding list from start: up to a comma, except that a
// comma right after a modifier ("Shift+,") or a whole value of "," is the
// comma key itself.
std::string next_item(const std::string& value, size_t& start) {
  if (vor_host::trim_copy(value) == ",") {
    start = value.size() + 1;
    return ",";
  }
  size_t comma = value.find(',', start);
  if (comma != std::string::npos) {
    const std::string head = vor_host::trim_copy(value.substr(start, comma - start));
    if (!head.empty() && head.back() == '+') {
      // For "Shift+,,Ctrl+A" the first comma is at 6 and the next at 7, so the item is "Shift+,"
      // and start becomes 8, where "Ctrl+A" begins.
      const size_t next = value.find(',', comma + 1);
      std::string item = value.substr(start, comma + 1 - start);
      start = next == std::string::npos ? value.size() + 1 : next + 1;
      return item;
    }
  }
  // Without a further comma the item runs to the end, and comma + 1 then moves start past the
  // size, which ends the caller's loop.
  if (comma == std::string::npos) comma = value.size();
  std::string item = value.substr(start, comma - start);
  start = comma + 1;
  return item;
}

void parse_bindings(ActionSlot& slot, const std::string& value) {
  size_t start = 0;
  while (start <= value.size()) {
    std::string item = vor_host::trim_copy(next_item(value, start));
    if (item.empty() || ieq(item.c_str(), "(unbound)") || ieq(item.c_str(), "None")) continue;
    int32_t mask = 0;
    // Each call strips one prefix, so "Ctrl+Alt+F" gives 0x00C0, then 0x0300, and leaves "F" with
    // mask 0x03C0. The trim afterwards lets "Ctrl+ F" work too.
    for (int32_t m; (m = take_modifier(item)) != 0;) mask |= m;
    item = vor_host::trim_copy(item);
    const SDL_Keycode key = SDL_GetKeyFromName(item.c_str());
    if (key == SDLK_UNKNOWN) {
      std::fprintf(stderr, "host_keymap: unknown key '%s'\n", item.c_str());
      continue;
    }
    // Keys beyond the fourth are dropped without a message, which keeps the write inside the
    // array.
    if (slot.count >= HOTKEY_MAX_BINDINGS) continue;
    slot.bindings[slot.count++] = {(int32_t)key, (int32_t)SDL_GetScancodeFromName(item.c_str()), mask};
  }
}

void read_keymap_text(const std::string& text) {
  for (const auto& [key, value] : vor_binds::keymap_entries(text)) {
    for (int a = 0; a < HOTKEY_ACTIONS; a++) {
      if (!ieq(key.c_str(), kActions[a].key_name)) continue;
      // Starts the slot afresh, so a repeated key name replaces the earlier bindings instead of
      // adding to them.
      s_hk.actions[a].count = 0;
      parse_bindings(s_hk.actions[a], value.substr(0, 255));
      break;
    }
  }
}

// Each group (Shift, Ctrl, Alt) counts when either side is held; the groups
// held must be exactly the binding's.
int32_t modifier_groups(int32_t mods) {
  // Left Ctrl with left Shift, 0x0041, becomes 0x00C3, the same value a "Ctrl+Shift" binding
  // gives. Other bits, such as Num Lock, are dropped and cannot spoil a match.
  int32_t g = 0;
  if (mods & HOTKEY_MOD_SHIFT) g |= HOTKEY_MOD_SHIFT;
  if (mods & HOTKEY_MOD_CTRL) g |= HOTKEY_MOD_CTRL;
  if (mods & HOTKEY_MOD_ALT) g |= HOTKEY_MOD_ALT;
  return g;
}

const ActionSlot* bound_action(int action) {
  if (action < 0 || action >= HOTKEY_ACTIONS || s_hk.actions[action].count == 0) return nullptr;
  return &s_hk.actions[action];
}

bool is_regular_file(const std::string& path) { return plat_file_probe(path.c_str(), nullptr) == PLAT_FILE_OK; }

}  // namespace

extern "C" void host_keymap_load(const char* path) {
  // The zeroed counts drop the previous load's bindings; without this, apply_defaults would take
  // leftovers for configured keys.
  std::memset(&s_hk, 0, sizeof s_hk);
  std::string text;
  if (path && path[0] && vor_binds::read_file(path, text) == PLAT_FILE_OK) read_keymap_text(text);
  apply_defaults();
}

extern "C" void host_keymap_load_for_session(const char* exe_dir) {
  const std::string beside = std::string(exe_dir ? exe_dir : "") + "/config.ini";
  // The empty-folder test matters: with no folder, beside would be "/config.ini" at the
  // file-system root.
  if (exe_dir && exe_dir[0] && is_regular_file(beside))
    host_keymap_load(beside.c_str());
  else if (is_regular_file("config.ini"))
    host_keymap_load("config.ini");
  else
    host_keymap_load(nullptr);
}

extern "C" int host_keymap_match_event(int action, int32_t keycode, int32_t scancode, int32_t modifiers) {
  const ActionSlot* slot = bound_action(action);
  if (!slot) return 0;
  const int32_t groups = modifier_groups(modifiers);
  for (int i = 0; i < slot->count; i++) {
    const HostKeyBinding& b = slot->bindings[i];
    // Scancode 0 means unknown in SDL, so it must not match a binding whose own scancode was not
    // found.
    const bool key = b.keycode == keycode || (scancode >= 1 && b.scancode == scancode);
    if (key && modifier_groups(b.modifiers) == groups) return 1;
  }
  return 0;
}

extern "C" int host_keymap_match(int action, int32_t keycode, int32_t modifiers) {
  const ActionSlot* slot = bound_action(action);
  if (!slot) return 0;
  const int32_t groups = modifier_groups(modifiers);
  for (int i = 0; i < slot->count; i++)
    if (slot->bindings[i].keycode == keycode && modifier_groups(slot->bindings[i].modifiers) == groups) return 1;
  return 0;
}

extern "C" int host_keymap_down(int action, const bool* keyboard, int32_t modifiers) {
  const ActionSlot* slot = bound_action(action);
  if (!slot || !keyboard) return 0;
  const int32_t groups = modifier_groups(modifiers);
  for (int i = 0; i < slot->count; i++) {
    const HostKeyBinding& b = slot->bindings[i];
    // Tests physical keys only, so a binding without a scancode cannot be polled. The array must
    // reach index 511, the last one used here.
    if (b.scancode >= 1 && b.scancode <= 511 && keyboard[b.scancode] && modifier_groups(b.modifiers) == groups)
      return 1;
  }
  return 0;
}

extern "C" int host_keymap_bindings(int action, HostKeyBinding* out, int capacity) {
  if (action < 0 || action >= HOTKEY_ACTIONS) return 0;
  const ActionSlot& slot = s_hk.actions[action];
  // Copies at most capacity entries while the full count is returned, so a null out can be used to
  // ask for the size.
  for (int i = 0; out && i < slot.count && i < capacity; i++) out[i] = slot.bindings[i];
  return slot.count;
}

extern "C" char* host_keymap_label(int action, char* buffer, uint32_t size) {
  static char empty[1] = "";
  if (!buffer || size == 0) return empty;
  buffer[0] = 0;
  if (action < 0 || action >= HOTKEY_ACTIONS) return buffer;
  const ActionSlot& slot = s_hk.actions[action];
  std::string label;
  if (slot.count == 0) {
    label = action == HOTKEY_SAVE_STATE_MENU ? "F7" : action == HOTKEY_REWIND ? "F8" : "";
  } else {
    // Only the first binding is shown: the Fullscreen defaults give "ALT+RETURN" and leave out the
    // Ctrl+F alternative.
    const HostKeyBinding& b = slot.bindings[0];
    if (b.modifiers & HOTKEY_MOD_CTRL) label += "Ctrl+";
    if (b.modifiers & HOTKEY_MOD_ALT) label += "Alt+";
    if (b.modifiers & HOTKEY_MOD_SHIFT) label += "Shift+";
    const char* name = SDL_GetKeyName((SDL_Keycode)b.keycode);
    std::string key = name ? name : "";
    if (key.empty()) key = "?";
    if (key.size() == 1)
      for (const LabelSubst& s : kLabelSubst)
        if (std::strchr(s.chars, key[0])) {
          key = s.text;
          break;
        }
    label += key;
    for (char& c : label) {
      // Upper-casing has to come before the range test, since lower-case letters lie above 'Z'.
      c = (char)std::toupper((unsigned char)c);
      if (c < ' ' || c > 'Z') c = '?';
    }
  }
  std::snprintf(buffer, size, "%s", label.c_str());
  return buffer;
}

extern "C" int hotkey_pad_binding_down(int32_t code) {
  SDL_Gamepad* pad = vor_host::controller_state().players[0].gamepad;
  if (code == 0 || !pad) return 0;
  auto button = [pad](int b) { return SDL_GetGamepadButton(pad, (SDL_GamepadButton)b); };
  // Codes 1 to 26 are a button index plus one, held together with Back: 11 means Back and button
  // 10.
  if (code >= 1 && code <= 26) return button(SDL_GAMEPAD_BUTTON_BACK) && button(code - 1) ? 1 : 0;
  if (code >= 100 && code <= 111) {
    if (!button(SDL_GAMEPAD_BUTTON_BACK)) return 0;
    // Two codes share an axis: 102 and 103 both give axis 1, the even one for values under -16000,
    // the odd one for values over 16000.
    const int16_t v = SDL_GetGamepadAxis(pad, (SDL_GamepadAxis)((code - 100) / 2));
    return (code % 2 == 0 ? v < -16000 : v > 16000) ? 1 : 0;
  }
  if (code > 1000) {
    // Above 1000 the rest is a mask of buttons that must all be down, and Back counts only if its
    // bit is set: 1272 leaves 272, bits 4 and 8.
    const uint32_t bits = (uint32_t)(code - 1000);
    if (bits >> 26) return 0;  // beyond the 26 buttons: nothing can hold it
    for (int b = 0; b < 26; b++)
      if ((bits >> b) & 1u && !button(b)) return 0;
    return 1;
  }
  return 0;
}
