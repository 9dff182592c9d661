// The generic two-player keyboard profile: sixteen buttons per player in the
// keybinds.ini beside the path it is given, the store of every profile
// without one of its own. Reading does not restore the defaults first, so a
// button without a line keeps its key; saving writes the whole file.
#include <cstdio>
#include <cstring>
#include <string>

#include "launcher/binds_files.h"
#include "launcher/launcher_other_binds.h"
#include "launcher/other_binds_internal.h"
#include "platform/file.h"

namespace {

constexpr int kButtons = LAUNCHER_GENERIC_BUTTONS;
constexpr const char* kButtonNames[kButtons] = {"a",  "b",    "x",    "y",     "l",  "r",  "start", "select",
                                                "up", "down", "left", "right", "l2", "r2", "l3",    "r3"};
// s_default_binds, the same for both players.
constexpr int32_t kDefaultBinds[kButtons] = {27, 29, 22, 4, 6, 25, 40, 229, 82, 81, 80, 79, 20, 8, 0, 0};
// The button word: bit i is set while button kWordButton[i] is held.
constexpr int kWordButton[12] = {5, 4, 2, 0, 11, 10, 9, 8, 6, 7, 3, 1};

constexpr const char kHeader[] =
    "# Controller Keybinds\n"
    "# Edit values to customize. Restart the game to apply.\n"
    "# Use SDL key names. Common: A B C ... Z, 0-9, F1-F12, Up Down Left Right,\n"
    "# Return, Tab, Space, Left Shift, Right Shift, Left Ctrl, Right Ctrl,\n"
    "# Backspace, Escape, Backslash. Use \"None\" to leave a button unbound.\n"
    "#\n"
    "# l2/r2/l3/r3 are only used by systems with a deeper button set than\n"
    "# SNES (e.g. PSX L2/R2 shoulders, L3/R3 stick clicks); harmless if unused.\n"
    "#\n"
    "# Both players default to the same keys. Only a player whose Input\n"
    "# source is Keyboard reads them, so this is not a conflict unless you\n"
    "# put BOTH players on the keyboard -- rebind one if you do.\n"
    "\n";

struct GenericState {
  LauncherGenericKeys binds[2];  // s_binds, the defaults until a file is read
  std::string ini_path;          // s_ini_path; empty until init

  GenericState() {
    for (LauncherGenericKeys& b : binds) std::memcpy(b.key, kDefaultBinds, sizeof kDefaultBinds);
  }
};
GenericState s_generic;

void player_defaults(int index) { std::memcpy(s_generic.binds[index].key, kDefaultBinds, sizeof kDefaultBinds); }

int player_index(int player) { return player == 2 ? 1 : 0; }

// keybinds.ini in the folder of path (when that folder part has at most 498
// characters), else in the working folder.
std::string ini_path_for(const char* path) {
  if (!path) return "keybinds.ini";
  const char* sep = nullptr;
  for (const char* p = path; *p; p++)
    if (*p == '/' || *p == '\\') sep = p;
  if (!sep || (size_t)(sep - path + 1) > 498) return "keybinds.ini";
  return std::string(path, (size_t)(sep - path + 1)) + "keybinds.ini";
}

void read_text(std::string_view text) {
  int player = -1;
  vor_other_binds::scan_ini(
      text, [&](const std::string& name) { player = name == "player1" ? 0 : name == "player2" ? 1 : -1; },
      [&](const std::string& raw_key, const std::string& value) {
        if (player < 0) return;
        const std::string key = vor_binds::lower(raw_key);
        for (int b = 0; b < kButtons; b++)
          if (key == kButtonNames[b]) s_generic.binds[player].key[b] = nes_kb_name_to_scancode(value.c_str());
      });
}

}  // namespace

namespace vor_other_binds {
void generic_reset() { s_generic = GenericState{}; }
}  // namespace vor_other_binds

extern "C" {

int launcher_generic_keybinds_init(const char* path) {
  s_generic.ini_path = ini_path_for(path);
  const char* file = s_generic.ini_path.c_str();
  std::string text;
  const int status = vor_binds::read_file(file, text);
  if (status == PLAT_FILE_MISSING) return launcher_generic_keybinds_save();
  if (status != PLAT_FILE_OK) return 0;
  read_text(text);
  std::printf("[Keybinds] Loaded %s\n", file);
  return 1;
}

int launcher_generic_keybinds_save(void) {
  if (s_generic.ini_path.empty()) s_generic.ini_path = "keybinds.ini";
  std::string out = kHeader;
  char line[96];
  for (int p = 0; p < 2; p++) {
    out += p == 0 ? "[player1]\n" : "[player2]\n";
    for (int b = 0; b < kButtons; b++) {
      std::snprintf(line, sizeof line, "%-7s = %s\n", kButtonNames[b],
                    vor_other_binds::scancode_name(s_generic.binds[p].key[b]).c_str());
      out += line;
    }
    out += "\n";
  }
  const char* file = s_generic.ini_path.c_str();
  if (!vor_other_binds::replace_file(file, out)) return 0;
  std::printf("[Keybinds] Wrote %s\n", file);
  return 1;
}

const LauncherGenericKeys* launcher_generic_keybinds_get(void) { return s_generic.binds; }

int launcher_generic_keybinds_button_count(void) { return kButtons; }

const char* launcher_generic_keybinds_button_name(int index) {
  return index >= 0 && index < kButtons ? kButtonNames[index] : "?";
}

int32_t launcher_generic_keybinds_get_button(int player, int row) {
  return row >= 0 && row < kButtons ? s_generic.binds[player_index(player)].key[row] : 0;
}

void launcher_generic_keybinds_set_button(int player, int row, int32_t scancode) {
  if (row >= 0 && row < kButtons) s_generic.binds[player_index(player)].key[row] = scancode;
}

void launcher_generic_keybinds_reset_player(int player) { player_defaults(player_index(player)); }

uint32_t launcher_generic_keybinds_read_player(const uint8_t* state, int player) {
  if (!state) return 0;
  const LauncherGenericKeys& keys = s_generic.binds[player_index(player)];
  uint32_t word = 0;
  for (int bit = 0; bit < 12; bit++) {
    const int32_t sc = keys.key[kWordButton[bit]];
    if (sc > 0 && sc < 512 && state[sc]) word |= 1u << bit;
  }
  return word;
}

}  // extern "C"
