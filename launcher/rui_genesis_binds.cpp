// The Genesis profile's bindings store over settings.ini: two players'
// twelve buttons, each with a key ("key.<Button> = <scancode>") and a
// gamepad binding ("pad.<Button> = button:N", "axis:N:+" or "none") in the
// sections [input.p1] and [input.p2]. A change rewrites the player's 24
// lines in its section and keeps everything else of the file.
#include <cstdio>
#include <string>
#include <string_view>

#include "launcher/binds_files.h"
#include "launcher/launcher_other_binds.h"
#include "launcher/other_binds_internal.h"
#include "platform/file.h"

namespace {

// Keeps both players' keys and gamepad bindings in s_gen, loaded at the first use and then served
// from memory. Loading sets the defaults for both players, and scan_ini then feeds read_text,
// which remembers the current section to know whose entry it sees. The setters and the reset
// change memory and call write_player, which formats that one player's entries and leaves the
// merge into the file to ini_write_keys. The texts it writes are those that leading_number and
// parse_pad read back.
constexpr int kPlayers = 2, kButtons = 12;

constexpr const char* kGenKeyName[kButtons] = {"Up", "Down", "Left",  "Right", "A", "B",
                                               "C",  "Start", "X",   "Y",     "Z", "Mode"};
// These three tables follow the order of kGenKeyName: index 0 is "Up", so player 1 starts with key
// 82 and pad button 11 there. Both players share the pad table.
constexpr int32_t kGenDefaultKeyP1[kButtons] = {82, 81, 80, 79, 29, 27, 6, 40, 4, 22, 7, 42};
constexpr int32_t kGenDefaultKeyP2[kButtons] = {12, 14, 13, 15, 17, 16, 54, 229, 24, 18, 19, 56};
constexpr int32_t kGenDefaultPad[kButtons] = {11, 12, 13, 14, 1, 0, 2, 6, 3, 9, 10, 4};  // gamepad buttons

struct PadBind {
  int kind;       // 0 none, 1 button, 2 axis
  int index;
  int direction;  // -1 or +1 for an axis, else 0
};

struct GenesisState {
  int32_t key[kPlayers][kButtons];  // s_key
  PadBind pad[kPlayers][kButtons];  // s_pad
  bool loaded = false;
};
GenesisState s_gen;

// A null or empty path means settings.ini relative to the working directory, for reads and writes
// alike.
const char* path_or_default(const char* path) { return path && path[0] ? path : "settings.ini"; }
bool in_range(int player, int button) { return player >= 0 && player < kPlayers && button >= 0 && button < kButtons; }

// Changes memory only; a caller that wants the defaults in the file must call write_player
// afterwards. The player must be in range, since nothing checks it here.
void player_defaults(int player) {
  for (int b = 0; b < kButtons; b++) {
    s_gen.key[player][b] = (player == 0 ? kGenDefaultKeyP1 : kGenDefaultKeyP2)[b];
    s_gen.pad[player][b] = {1, kGenDefaultPad[b], 0};
  }
}

// The comparison is exact, so "up" does not match "Up" and gives -1.
int button_index(std::string_view name) {
  for (int b = 0; b < kButtons; b++)
    if (name == kGenKeyName[b]) return b;
  return -1;
}

// Leading decimal digits (with a minus sign) of s into out; the rest in rest.
bool leading_number(std::string_view s, int& out, std::string_view& rest) {
  size_t i = s.size() && s[0] == '-' ? 1 : 0;
  const size_t digits = i;
  // The loop stops at eleven characters, sign included, which a long long holds without overflow.
  long long v = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i < 11) v = v * 10 + (s[i++] - '0');
  // Fails when no digit was found, as for "-" alone. It also returns before s[0] is read below
  // when s is empty.
  if (i == digits) return false;
  out = (int)(s[0] == '-' ? -v : v);
  rest = s.substr(i);
  return true;
}

// "button:6" gives {1, 6, 0} and "axis:3:-" gives {2, 3, -1}. An axis needs the second colon, and
// everything but '-' after it counts as +1, so "axis:3:" is positive. Text that fits neither form
// becomes "none".
PadBind parse_pad(std::string_view v) {
  int n = 0;
  std::string_view rest;
  if (v.substr(0, 7) == "button:" && leading_number(v.substr(7), n, rest)) return {1, n, 0};
  if (v.substr(0, 5) == "axis:" && leading_number(v.substr(5), n, rest) && !rest.empty() && rest[0] == ':')
    return {2, n, rest.size() > 1 && rest[1] == '-' ? -1 : 1};
  return {0, 0, 0};
}

void read_text(std::string_view text) {
  int player = -1;
  const auto on_entry = [&](const std::string& key, const std::string& value) {
    // Entries before the first section, or in a section of another name, are passed over.
    if (player < 0) return;
    if (key.compare(0, 4, "key.") == 0) {
      const int b = button_index(std::string_view(key).substr(4));
      int n = 0;
      std::string_view rest;
      // A value without a leading number leaves the key at its earlier setting, unlike a pad
      // entry, whose unreadable value unbinds the button.
      if (b >= 0 && leading_number(value, n, rest)) s_gen.key[player][b] = n;
    } else if (key.compare(0, 4, "pad.") == 0) {
      const int b = button_index(std::string_view(key).substr(4));
      if (b >= 0) s_gen.pad[player][b] = parse_pad(value);
    }
  };
  vor_other_binds::scan_ini(
      text, [&](const std::string& name) { player = name == "input.p1" ? 0 : name == "input.p2" ? 1 : -1; },
      on_entry);
}

// gen_write_player: the player's 24 lines into its section.
void write_player(const char* path, int player) {
  vor_other_binds::KeyValues lines;
  char field[48];
  // Keys go first and pads after them, each in the order of kGenKeyName. All of them are written
  // even when just one has changed.
  for (int b = 0; b < kButtons; b++) lines.emplace_back(std::string("key.") + kGenKeyName[b], std::to_string(s_gen.key[player][b]));
  for (int b = 0; b < kButtons; b++) {
    const PadBind& p = s_gen.pad[player][b];
    if (p.kind == 1)
      std::snprintf(field, sizeof field, "button:%d", p.index);
    else if (p.kind == 2)
      std::snprintf(field, sizeof field, "axis:%d:%c", p.index, p.direction < 0 ? '-' : '+');
    else
      std::snprintf(field, sizeof field, "none");
    lines.emplace_back(std::string("pad.") + kGenKeyName[b], field);
  }
  // Players count from 0 in the code and from 1 in the file, so player 0 goes to "input.p1".
  char section[24];
  std::snprintf(section, sizeof section, "input.p%d", player + 1);
  vor_other_binds::ini_write_keys(path_or_default(path), section, lines);
}

void ensure_loaded(const char* path) {
  if (!s_gen.loaded) rui_genesis_binds_init(path);
}

}  // namespace

namespace vor_other_binds {
// Clears loaded as well, so the next call reads the file again.
void genesis_reset() { s_gen = GenesisState{}; }
}  // namespace vor_other_binds

extern "C" {

void rui_genesis_binds_init(const char* path) {
  player_defaults(0);
  player_defaults(1);
  // Set before the read: without a readable file the defaults stand as the loaded state.
  s_gen.loaded = true;
  std::string text;
  if (vor_binds::read_file(path_or_default(path), text) == PLAT_FILE_OK) read_text(text);
}

int32_t rui_genesis_binds_get_key(const char* path, int player, int button) {
  ensure_loaded(path);
  return in_range(player, button) ? s_gen.key[player][button] : 0;
}

// A player or button out of range reads as kind 0. Each out pointer may be null. The return value
// repeats the direction, so it is 0 both for a button and for no binding.
int rui_genesis_binds_get_pad(const char* path, int player, int button, int* kind, int* index, int* direction) {
  ensure_loaded(path);
  const PadBind p = in_range(player, button) ? s_gen.pad[player][button] : PadBind{0, 0, 0};
  if (kind) *kind = p.kind;
  if (index) *index = p.index;
  if (direction) *direction = p.direction;
  return p.direction;
}

void rui_genesis_binds_set_key(const char* path, int player, int button, int32_t scancode) {
  ensure_loaded(path);
  if (!in_range(player, button)) return;
  s_gen.key[player][button] = scancode;
  write_player(path, player);
}

void rui_genesis_binds_set_pad(const char* path, int player, int button, int kind, int index, int value) {
  ensure_loaded(path);
  if (!in_range(player, button)) return;
  // Unknown kinds become "none", so that memory holds only kinds that write_player can express.
  if (kind != 1 && kind != 2) kind = 0;
  // The value counts for its sign alone and for an axis alone: -5 is stored as -1, while 0 and 7
  // are stored as 1. A button always gets direction 0.
  s_gen.pad[player][button] = {kind, index, kind == 2 ? (value < 0 ? -1 : 1) : 0};
  write_player(path, player);
}

void rui_genesis_binds_reset(const char* path, int player) {
  ensure_loaded(path);
  if (player < 0 || player >= kPlayers) return;
  // Restores this player's keys and pad bindings together; the other player's are untouched.
  player_defaults(player);
  write_player(path, player);
}

}  // extern "C"
