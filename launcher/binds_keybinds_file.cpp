// keybinds.ini: the 24 actions with their file keys and default keys, the
// reader both the launcher's store and the session use (whole lines,
// "[playerN]" sections, "key = primary[, secondary]") and the writer that
// takes its caller's header and action order.
#include <cstdio>

#include "launcher/binds_files.h"

namespace vor_binds {
namespace {

struct Action {
  const char* key;
  int32_t default_key;  // SDL scancode, 0 unbound
};
constexpr Action kActions[kKeyActions] = {
    {"up", 82},       {"down", 81},     {"left", 80},    {"right", 79},    {"triangle", 4}, {"circle", 22},
    {"cross", 27},    {"square", 29},   {"l1", 20},      {"l2", 8},        {"r1", 26},      {"r2", 21},
    {"l3", 23},       {"r3", 28},       {"start", 40},   {"select", 229},  {"ls_up", 82},   {"ls_down", 81},
    {"ls_left", 80},  {"ls_right", 79}, {"rs_up", 0},    {"rs_down", 0},   {"rs_left", 0},  {"rs_right", 0},
};

// Lines of these actions make a file usable: the face buttons, l1, r1 and
// the stick directions.
bool counts_as_usable(int action) {
  return (action >= 4 && action <= 8) || action == 10 || (action >= 16 && action <= 23);
}

// "player" and at once a digit: the run of digits, 1 to 5, selects players 0
// to 4; anything else selects none (-1).
int player_of_section(std::string_view name) {
  constexpr std::string_view kPlayer = "player";
  if (name.size() <= kPlayer.size() || name.substr(0, kPlayer.size()) != kPlayer) return -1;
  int n = 0;
  size_t i = kPlayer.size();
  if (name[i] < '0' || name[i] > '9') return -1;
  for (; i < name.size() && name[i] >= '0' && name[i] <= '9'; i++) {
    n = n * 10 + (name[i] - '0');
    if (n > kKeyPlayers) return -1;
  }
  return n >= 1 ? n - 1 : -1;
}

// A value is "primary" or "primary, secondary". A value that as a whole is a
// key name (an older file's "," or "Keypad ,") is that one key.
void parse_value(std::string_view value, int32_t& primary, int32_t& secondary) {
  const size_t comma = value.find(',');
  if (comma == std::string_view::npos) {
    primary = key_value_from_name(value);
    secondary = 0;
    return;
  }
  const int32_t whole = key_value_from_name(value);
  if (whole != 0) {
    primary = whole;
    secondary = 0;
    return;
  }
  primary = key_value_from_name(trim(value.substr(0, comma)));
  secondary = key_value_from_name(trim(value.substr(comma + 1)));
}

}  // namespace

const char* keybinds_action_key(int action) {
  return action >= 0 && action < kKeyActions ? kActions[action].key : "";
}

int keybinds_action_index(std::string_view key) {
  for (int i = 0; i < kKeyActions; i++)
    if (key == kActions[i].key) return i;
  return -1;
}

int32_t keybinds_default_key(int action) {
  return action >= 0 && action < kKeyActions ? kActions[action].default_key : 0;
}

void keybinds_default_row(int32_t row[kKeyActions]) {
  for (int i = 0; i < kKeyActions; i++) row[i] = kActions[i].default_key;
}

void keybinds_set_defaults(KeybindsTable& table) {
  for (int p = 0; p < kKeyPlayers; p++) {
    keybinds_default_row(table.primary[p]);
    for (int32_t& v : table.secondary[p]) v = 0;
  }
}

int keybinds_parse(std::string_view text, KeybindsTable& table) {
  int usable = 0;
  int player = -1;
  for (std::string_view raw : split_lines(text)) {
    const std::string line = trim(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      const size_t close = line.find(']');
      player = player_of_section(std::string_view(line).substr(1, close == std::string::npos ? std::string::npos
                                                                                             : close - 1));
      continue;
    }
    const size_t eq = line.find('=');
    if (player < 0 || eq == std::string::npos) continue;
    const int action = keybinds_action_index(lower(trim(std::string_view(line).substr(0, eq))));
    if (action < 0) continue;
    parse_value(trim(std::string_view(line).substr(eq + 1)), table.primary[player][action],
                table.secondary[player][action]);
    if (counts_as_usable(action)) usable++;
  }
  return usable;
}

void keybinds_fill_empty_players(KeybindsTable& table) {
  for (int p = 0; p < kKeyPlayers; p++) {
    bool all_unbound = true;
    for (int32_t v : table.primary[p]) all_unbound = all_unbound && v == 0;
    if (all_unbound) keybinds_default_row(table.primary[p]);
  }
}

std::string keybinds_compose(const KeybindsTable& table, const char* header, const int* order) {
  std::string out = header ? header : "";
  char line[160];
  for (int p = 0; p < kKeyPlayers; p++) {
    std::snprintf(line, sizeof line, "[player%d]\n", p + 1);
    out += line;
    for (int i = 0; i < kKeyActions; i++) {
      const int a = order ? order[i] : i;
      if (a < 0 || a >= kKeyActions) continue;
      const std::string primary = key_value_to_name(table.primary[p][a]);
      if (table.secondary[p][a] != 0)
        std::snprintf(line, sizeof line, "%-9s = %s, %s\n", kActions[a].key, primary.c_str(),
                      key_value_to_name(table.secondary[p][a]).c_str());
      else
        std::snprintf(line, sizeof line, "%-9s = %s\n", kActions[a].key, primary.c_str());
      out += line;
    }
    out += '\n';
  }
  return out;
}

}  // namespace vor_binds
