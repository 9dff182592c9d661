// Keyboard binds: the 24-input bind table, five players' primary and
// alternate rows, keybinds.ini (read at every session bring-up, written when
// missing or on request) and the per-frame answers of the pad sampler.
// Emulation thread only; the keyboard state is SDL's array of the frame.
#include "host/host_keybinds.h"

#include <SDL3/SDL.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "host/host_internal.h"

namespace {

struct BindInput {
  const char* name;
  const char* label;
  uint16_t mask;
  int32_t default_code;  // SDL scancode, 0 unbound
};

// Table order is the file's order and the map's order.
constexpr BindInput kInputs[KEYBINDS_INPUTS] = {
    {"up", "Up", 0x0010, 82},           {"down", "Down", 0x0040, 81},
    {"left", "Left", 0x0080, 80},       {"right", "Right", 0x0020, 79},
    {"cross", "Cross (X)", 0x4000, 27}, {"circle", "Circle (O)", 0x2000, 22},
    {"square", "Square", 0x8000, 29},   {"triangle", "Triangle", 0x1000, 4},
    {"l1", "L1", 0x0400, 20},           {"r1", "R1", 0x0800, 26},
    {"l2", "L2", 0x0100, 8},            {"r2", "R2", 0x0200, 21},
    {"l3", "L3 (stick)", 0x0002, 23},   {"r3", "R3 (stick)", 0x0004, 28},
    {"start", "Start", 0x0008, 40},     {"select", "Select", 0x0001, 229},
    {"ls_up", "L-Stick Up", 0, 82},     {"ls_down", "L-Stick Down", 0, 81},
    {"ls_left", "L-Stick Left", 0, 80}, {"ls_right", "L-Stick Right", 0, 79},
    {"rs_up", "R-Stick Up", 0, 0},      {"rs_down", "R-Stick Down", 0, 0},
    {"rs_left", "R-Stick Left", 0, 0},  {"rs_right", "R-Stick Right", 0, 0},
};
enum { IN_UP = 0, IN_RIGHT = 3, IN_LS_UP = 16, IN_LS_DOWN, IN_LS_LEFT, IN_LS_RIGHT, IN_RS_UP, IN_RS_DOWN, IN_RS_LEFT, IN_RS_RIGHT };

// Names the key-name lookup accepts beyond SDL's own.
struct KeyAlias {
  const char* name;
  int32_t code;
};
constexpr KeyAlias kAliases[] = {
    {"enter", 40},        {"return", 40},        {"tab", 43},          {"space", 44},       {"lshift", 225},
    {"rshift", 229},      {"lctrl", 224},        {"rctrl", 228},       {"lalt", 226},       {"ralt", 230},
    {"backslash", 49},    {"esc", 41},           {"escape", 41},       {"backspace", 42},   {"none", 0},
    {"lmb", 513},         {"mouse left", 513},   {"mmb", 514},         {"mouse middle", 514},
    {"rmb", 515},         {"mouse right", 515},  {"mouse x1", 516},    {"mouse x2", 517},
};

constexpr const char* kHeader =
    "# Tarvel Keyboard Keybinds (keyboard -> DualShock).\n"
    "# Edit values and restart, or rebind live in the launcher's Controls page.\n"
    "# Use SDL key names. Common: A B C ... Z, 0-9, F1-F12, Up Down Left Right,\n"
    "# Return, Tab, Space, Left Shift, Right Shift, Left Ctrl, Right Ctrl,\n"
    "# Backspace, Escape, Backslash. Use \"None\" to leave an input unbound.\n"
    "# Mouse buttons also bind: Mouse1 (left), Mouse2 (middle), Mouse3 (right),\n"
    "# Mouse4/Mouse5 (side); aliases LMB, MMB, RMB.\n"
    "# Each input accepts an optional SECOND binding after a comma - both\n"
    "# assert the input:  cross = X, Mouse1\n"
    "#\n"
    "# Buttons: up/down/left/right, cross/circle/square/triangle, l1/r1/l2/r2,\n"
    "# l3/r3 (stick clicks), start/select. ls_* / rs_* are the left/right\n"
    "# analog-stick DIRECTIONS driven from the keyboard (analog pad modes).\n"
    "#\n"
    "# Every player slot defaults to the same keyboard map. Rebind per slot\n"
    "# for simultaneous multi-keyboard play (route a port to \"Keyboard\").\n"
    "\n";

uint32_t sdl_mouse_buttons() { return (uint32_t)SDL_GetMouseState(nullptr, nullptr); }

struct KeybindsState {
  int32_t binds[KEYBINDS_PLAYERS][KEYBINDS_INPUTS];      // s_binds
  int32_t alt_binds[KEYBINDS_PLAYERS][KEYBINDS_INPUTS];  // s_alt_binds
  std::string ini_path;                                   // s_ini_path
  KeybindsMouseFn mouse = sdl_mouse_buttons;
};
KeybindsState s_kb;

void default_row(int32_t* row) {
  for (int i = 0; i < KEYBINDS_INPUTS; i++) row[i] = kInputs[i].default_code;
}

bool player_ok(int player) { return player >= 1 && player <= KEYBINDS_PLAYERS; }

// The file beside the program: the path's folder (the path itself when it
// names a folder), then "keybinds.ini".
std::string keybinds_path_for(const char* program_path) {
  if (!program_path || !program_path[0]) return "keybinds.ini";
  std::string p = program_path;
  std::string dir;
  const size_t sep = p.find_last_of("/\\");
  if (p.back() == '/' || p.back() == '\\') {
    dir = p;
  } else {
    const std::string last = sep == std::string::npos ? p : p.substr(sep + 1);
    if (last.find('.') == std::string::npos)
      dir = p + "/";
    else
      dir = sep == std::string::npos ? std::string() : p.substr(0, sep + 1);
  }
  if (dir.size() > 1023) dir.resize(1023);
  return dir + "keybinds.ini";
}

std::string key_name(int32_t code) {
  if (code == 0) return "None";
  if (code >= KEYBINDS_MOUSE_FIRST && code <= KEYBINDS_MOUSE_LAST) return "Mouse" + std::to_string(code - 512);
  if (code < 0 || code >= SDL_SCANCODE_COUNT) return "None";
  const char* n = SDL_GetScancodeName((SDL_Scancode)code);
  return n && n[0] ? n : "None";
}

void write_file() {
  FILE* f = std::fopen(s_kb.ini_path.c_str(), "w");
  if (!f) return;
  std::fputs(kHeader, f);
  for (int p = 0; p < KEYBINDS_PLAYERS; p++) {
    char section[16];
    std::snprintf(section, sizeof section, "player%d", p + 1);
    std::fprintf(f, "[%s]\n", section);
    for (int i = 0; i < KEYBINDS_INPUTS; i++) {
      const std::string primary = key_name(s_kb.binds[p][i]);
      if (s_kb.alt_binds[p][i] != 0)
        std::fprintf(f, "%-9s = %s, %s\n", kInputs[i].name, primary.c_str(), key_name(s_kb.alt_binds[p][i]).c_str());
      else
        std::fprintf(f, "%-9s = %s\n", kInputs[i].name, primary.c_str());
    }
    std::fputc('\n', f);
  }
  std::fclose(f);
  std::printf("[Keybinds] Wrote %s\n", s_kb.ini_path.c_str());
}

int input_index(const std::string& key) {
  for (int i = 0; i < KEYBINDS_INPUTS; i++)
    if (key == kInputs[i].name) return i;
  return -1;
}

// "playerN" with N 1..5 selects player N (0-based result); anything else -1.
int player_section(const std::string& name) {
  if (name.compare(0, 6, "player") != 0 || name.size() == 6) return -1;
  int n = 0;
  for (size_t i = 6; i < name.size(); i++) {
    if (!std::isdigit((unsigned char)name[i]) || n > 100) return -1;
    n = n * 10 + (name[i] - '0');
  }
  return player_ok(n) ? n - 1 : -1;
}

bool code_held(const bool* keyboard, uint32_t mouse, int32_t code) {
  if (code >= 1 && code <= 511) return keyboard[code];
  if (code >= KEYBINDS_MOUSE_FIRST && code <= KEYBINDS_MOUSE_LAST) return (mouse >> (code - 513)) & 1u;
  return false;
}

bool input_held(const bool* keyboard, uint32_t mouse, int p, int i) {
  return code_held(keyboard, mouse, s_kb.binds[p][i]) || code_held(keyboard, mouse, s_kb.alt_binds[p][i]);
}

// The mouse state is asked only when a mouse button is bound for the player.
uint32_t mouse_for(int p) {
  for (int i = 0; i < KEYBINDS_INPUTS; i++) {
    const int32_t a = s_kb.binds[p][i], b = s_kb.alt_binds[p][i];
    if ((a >= KEYBINDS_MOUSE_FIRST && a <= KEYBINDS_MOUSE_LAST) || (b >= KEYBINDS_MOUSE_FIRST && b <= KEYBINDS_MOUSE_LAST))
      return s_kb.mouse();
  }
  return 0;
}

}  // namespace

extern "C" void psx_keybinds_reset(void) {
  for (int p = 0; p < KEYBINDS_PLAYERS; p++) {
    default_row(s_kb.binds[p]);
    std::memset(s_kb.alt_binds[p], 0, sizeof s_kb.alt_binds[p]);
  }
  s_kb.ini_path.clear();
  s_kb.mouse = sdl_mouse_buttons;
}

namespace {
struct KeybindsStartup {
  KeybindsStartup() { psx_keybinds_reset(); }
} s_kb_startup;
}  // namespace

extern "C" const char* psx_keybinds_path(void) { return s_kb.ini_path.c_str(); }

extern "C" void psx_keybinds_set_mouse_source(KeybindsMouseFn mouse) { s_kb.mouse = mouse ? mouse : sdl_mouse_buttons; }

extern "C" int32_t name_to_scancode(const char* name) {
  if (!name || !name[0]) return 0;
  const SDL_Scancode sc = SDL_GetScancodeFromName(name);
  if (sc != SDL_SCANCODE_UNKNOWN) return (int32_t)sc;
  std::string n = vor_host::lower_copy(std::string(name).substr(0, 31));
  for (const KeyAlias& a : kAliases)
    if (n == a.name) return a.code;
  if (n.size() == 6 && n.compare(0, 5, "mouse") == 0 && n[5] >= '1' && n[5] <= '5') return 512 + (n[5] - '0');
  return 0;
}

extern "C" void psx_keybinds_init(const char* program_path) {
  s_kb.ini_path = keybinds_path_for(program_path);
  FILE* f = std::fopen(s_kb.ini_path.c_str(), "r");
  if (!f) {
    write_file();
    return;
  }
  char line[256];
  int player = -1;
  while (std::fgets(line, sizeof line, f)) {
    std::string text = vor_host::trim_copy(line);
    if (text.empty() || text[0] == '#' || text[0] == ';') continue;
    if (text[0] == '[') {
      const size_t close = text.find(']');
      player = player_section(text.substr(1, close == std::string::npos ? std::string::npos : close - 1));
      continue;
    }
    const size_t eq = text.find('=');
    if (player < 0 || eq == std::string::npos) continue;
    const int index = input_index(vor_host::lower_copy(vor_host::trim_copy(text.substr(0, eq))));
    if (index < 0) continue;
    const std::string value = vor_host::trim_copy(text.substr(eq + 1));
    const size_t comma = value.find(',');
    if (comma == std::string::npos) {
      s_kb.binds[player][index] = name_to_scancode(value.c_str());
      s_kb.alt_binds[player][index] = 0;
    } else {
      s_kb.binds[player][index] = name_to_scancode(vor_host::trim_copy(value.substr(0, comma)).c_str());
      s_kb.alt_binds[player][index] = name_to_scancode(vor_host::trim_copy(value.substr(comma + 1)).c_str());
    }
  }
  std::fclose(f);
  for (int p = 0; p < KEYBINDS_PLAYERS; p++) {
    bool all_unbound = true;
    for (int i = 0; i < KEYBINDS_INPUTS; i++) all_unbound = all_unbound && s_kb.binds[p][i] == 0;
    if (all_unbound) default_row(s_kb.binds[p]);
  }
  std::printf("[Keybinds] Loaded %s\n", s_kb.ini_path.c_str());
}

extern "C" void psx_keybinds_save(void) {
  if (s_kb.ini_path.empty()) s_kb.ini_path = "keybinds.ini";
  write_file();
}

extern "C" uint16_t psx_keybinds_pad_word(const bool* keyboard, int player) {
  if (!keyboard || !player_ok(player)) return 0xFFFF;
  const int p = player - 1;
  const uint32_t mouse = mouse_for(p);
  uint16_t word = 0xFFFF;
  for (int i = 0; i < 16; i++)
    if (input_held(keyboard, mouse, p, i)) word &= (uint16_t)~kInputs[i].mask;
  return word;
}

extern "C" void psx_keybinds_sticks(const bool* keyboard, int player, uint8_t sticks[4]) {
  if (!keyboard || !sticks || !player_ok(player)) return;
  const int p = player - 1;
  const uint32_t mouse = mouse_for(p);
  // {negative input, positive input} per stick byte; the positive one wins.
  static constexpr int kAxes[4][2] = {{IN_LS_LEFT, IN_LS_RIGHT}, {IN_LS_UP, IN_LS_DOWN}, {IN_RS_LEFT, IN_RS_RIGHT},
                                      {IN_RS_UP, IN_RS_DOWN}};
  for (int a = 0; a < 4; a++) {
    if (input_held(keyboard, mouse, p, kAxes[a][0])) sticks[a] = 0x00;
    if (input_held(keyboard, mouse, p, kAxes[a][1])) sticks[a] = 0xFF;
  }
}

extern "C" int psx_keybinds_dpad_active(const bool* keyboard, int player) {
  if (!keyboard || !player_ok(player)) return 0;
  const uint32_t mouse = mouse_for(player - 1);
  for (int i = IN_UP; i <= IN_RIGHT; i++)
    if (input_held(keyboard, mouse, player - 1, i)) return 1;
  return 0;
}

extern "C" const int32_t (*psx_keybinds_get(void))[KEYBINDS_INPUTS] { return s_kb.binds; }
extern "C" int psx_keybinds_button_count(void) { return KEYBINDS_INPUTS; }
extern "C" const char* psx_keybinds_button_name(int index) {
  return index >= 0 && index < KEYBINDS_INPUTS ? kInputs[index].name : "?";
}
extern "C" const char* psx_keybinds_button_label(int index) {
  return index >= 0 && index < KEYBINDS_INPUTS ? kInputs[index].label : "?";
}
extern "C" int32_t psx_keybinds_get_button(int player, int index) {
  if (!player_ok(player) || index < 0 || index >= KEYBINDS_INPUTS) return 0;
  return s_kb.binds[player - 1][index];
}
extern "C" void psx_keybinds_set_button(int player, int index, int32_t code) {
  if (!player_ok(player) || index < 0 || index >= KEYBINDS_INPUTS) return;
  s_kb.binds[player - 1][index] = code;
}
// Reading with an out-of-range player shows player 1's row (settings
// screens rely on it); writing with one is refused like the primary setter,
// so a bad player number cannot rebind player 1.
extern "C" int32_t psx_keybinds_get_button_alt(int player, int index) {
  if (index < 0 || index >= KEYBINDS_INPUTS) return 0;
  return s_kb.alt_binds[player_ok(player) ? player - 1 : 0][index];
}
extern "C" void psx_keybinds_set_button_alt(int player, int index, int32_t code) {
  if (!player_ok(player) || index < 0 || index >= KEYBINDS_INPUTS) return;
  s_kb.alt_binds[player - 1][index] = code;
}
extern "C" void psx_keybinds_reset_player(int player) {
  if (!player_ok(player)) return;
  default_row(s_kb.binds[player - 1]);
  std::memset(s_kb.alt_binds[player - 1], 0, sizeof s_kb.alt_binds[player - 1]);
}
