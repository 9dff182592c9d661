// Keyboard binds: the 24-input bind table, five players' primary and
// alternate rows, keybinds.ini (read at every session bring-up, written when
// missing or on request) and the per-frame answers of the pad sampler.
// Emulation thread only; the keyboard state is SDL's array of the frame.
#include "host/host_keybinds.h"

#include <SDL3/SDL.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "launcher/binds_files.h"
#include "platform/file.h"

namespace {

struct BindInput {
  const char* name;  // the file key
  const char* label;
  uint16_t mask;
};

// The session's order: its accessors' indices and the order of the file it
// writes. The file's reader finds actions by key, so the order is free.
constexpr BindInput kInputs[KEYBINDS_INPUTS] = {
    {"up", "Up", 0x0010},           {"down", "Down", 0x0040},
    {"left", "Left", 0x0080},       {"right", "Right", 0x0020},
    {"cross", "Cross (X)", 0x4000}, {"circle", "Circle (O)", 0x2000},
    {"square", "Square", 0x8000},   {"triangle", "Triangle", 0x1000},
    {"l1", "L1", 0x0400},           {"r1", "R1", 0x0800},
    {"l2", "L2", 0x0100},           {"r2", "R2", 0x0200},
    {"l3", "L3 (stick)", 0x0002},   {"r3", "R3 (stick)", 0x0004},
    {"start", "Start", 0x0008},     {"select", "Select", 0x0001},
    {"ls_up", "L-Stick Up", 0},     {"ls_down", "L-Stick Down", 0},
    {"ls_left", "L-Stick Left", 0}, {"ls_right", "L-Stick Right", 0},
    {"rs_up", "R-Stick Up", 0},     {"rs_down", "R-Stick Down", 0},
    {"rs_left", "R-Stick Left", 0}, {"rs_right", "R-Stick Right", 0},
};
enum { IN_UP = 0, IN_RIGHT = 3, IN_LS_UP = 16, IN_LS_DOWN, IN_LS_LEFT, IN_LS_RIGHT, IN_RS_UP, IN_RS_DOWN, IN_RS_LEFT, IN_RS_RIGHT };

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
  vor_binds::KeybindsTable table;  // s_binds, s_alt_binds (in the file's action order)
  int action[KEYBINDS_INPUTS];     // the file action of each session index
  std::string ini_path;            // s_ini_path
  KeybindsMouseFn mouse = sdl_mouse_buttons;
};
KeybindsState s_kb;

bool player_ok(int player) { return player >= 1 && player <= KEYBINDS_PLAYERS; }
int32_t& primary(int p, int i) { return s_kb.table.primary[p][s_kb.action[i]]; }
int32_t& secondary(int p, int i) { return s_kb.table.secondary[p][s_kb.action[i]]; }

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

// Writes the tables through a temporary file; says which happened.
bool write_file(int read_status) {
  std::string err;
  if (!vor_binds::write_file(s_kb.ini_path.c_str(), vor_binds::keybinds_compose(s_kb.table, kHeader, s_kb.action),
                             read_status, err)) {
    std::fprintf(stderr, "[Keybinds] Could not write %s: %s\n", s_kb.ini_path.c_str(), err.c_str());
    return false;
  }
  std::printf("[Keybinds] Wrote %s\n", s_kb.ini_path.c_str());
  return true;
}

bool code_held(const bool* keyboard, uint32_t mouse, int32_t code) {
  if (code >= 1 && code <= 511) return keyboard[code];
  if (code >= KEYBINDS_MOUSE_FIRST && code <= KEYBINDS_MOUSE_LAST) return (mouse >> (code - 513)) & 1u;
  return false;
}

bool input_held(const bool* keyboard, uint32_t mouse, int p, int i) {
  return code_held(keyboard, mouse, primary(p, i)) || code_held(keyboard, mouse, secondary(p, i));
}

// The mouse state is asked only when a mouse button is bound for the player.
uint32_t mouse_for(int p) {
  for (int i = 0; i < KEYBINDS_INPUTS; i++) {
    const int32_t a = primary(p, i), b = secondary(p, i);
    if ((a >= KEYBINDS_MOUSE_FIRST && a <= KEYBINDS_MOUSE_LAST) || (b >= KEYBINDS_MOUSE_FIRST && b <= KEYBINDS_MOUSE_LAST))
      return s_kb.mouse();
  }
  return 0;
}

}  // namespace

extern "C" void psx_keybinds_reset(void) {
  for (int i = 0; i < KEYBINDS_INPUTS; i++) s_kb.action[i] = vor_binds::keybinds_action_index(kInputs[i].name);
  vor_binds::keybinds_set_defaults(s_kb.table);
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

extern "C" int32_t name_to_scancode(const char* name) { return vor_binds::key_value_from_name(name ? name : ""); }

extern "C" void psx_keybinds_init(const char* program_path) {
  s_kb.ini_path = keybinds_path_for(program_path);
  vor_binds::keybinds_set_defaults(s_kb.table);
  std::string text;
  const int status = vor_binds::read_file(s_kb.ini_path.c_str(), text);
  if (status == PLAT_FILE_MISSING) {
    write_file(status);
    return;
  }
  if (status != PLAT_FILE_OK) {
    std::fprintf(stderr, "[Keybinds] Cannot read %s: %s; using the defaults\n", s_kb.ini_path.c_str(),
                 plat_file_status_text(status));
    return;
  }
  vor_binds::keybinds_parse(text, s_kb.table);
  vor_binds::keybinds_fill_empty_players(s_kb.table);
  std::printf("[Keybinds] Loaded %s\n", s_kb.ini_path.c_str());
}

extern "C" int psx_keybinds_save(void) {
  if (s_kb.ini_path.empty()) s_kb.ini_path = "keybinds.ini";
  std::string ignored;
  return write_file(vor_binds::read_file(s_kb.ini_path.c_str(), ignored)) ? 1 : 0;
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

extern "C" int psx_keybinds_button_count(void) { return KEYBINDS_INPUTS; }
extern "C" const char* psx_keybinds_button_name(int index) {
  return index >= 0 && index < KEYBINDS_INPUTS ? kInputs[index].name : "?";
}
extern "C" const char* psx_keybinds_button_label(int index) {
  return index >= 0 && index < KEYBINDS_INPUTS ? kInputs[index].label : "?";
}
extern "C" int32_t psx_keybinds_get_button(int player, int index) {
  if (!player_ok(player) || index < 0 || index >= KEYBINDS_INPUTS) return 0;
  return primary(player - 1, index);
}
extern "C" void psx_keybinds_set_button(int player, int index, int32_t code) {
  if (!player_ok(player) || index < 0 || index >= KEYBINDS_INPUTS) return;
  primary(player - 1, index) = code;
}
// Reading with an out-of-range player shows player 1's row (settings
// screens rely on it); writing with one is refused like the primary setter,
// so a bad player number cannot rebind player 1.
extern "C" int32_t psx_keybinds_get_button_alt(int player, int index) {
  if (index < 0 || index >= KEYBINDS_INPUTS) return 0;
  return secondary(player_ok(player) ? player - 1 : 0, index);
}
extern "C" void psx_keybinds_set_button_alt(int player, int index, int32_t code) {
  if (!player_ok(player) || index < 0 || index >= KEYBINDS_INPUTS) return;
  secondary(player - 1, index) = code;
}
extern "C" void psx_keybinds_reset_player(int player) {
  if (!player_ok(player)) return;
  vor_binds::keybinds_default_row(s_kb.table.primary[player - 1]);
  std::memset(s_kb.table.secondary[player - 1], 0, sizeof s_kb.table.secondary[player - 1]);
}
