// The NES profile's bindings store over its keybinds.ini: two players' eight
// buttons, the light gun's mouse and crosshair switches and twelve camera
// keys. A missing file is written whole with the gamepad sections the game
// reads (this store never reads them); an older file gains the camera keys
// it lacks. Each change rewrites only its own keys.
#include <cstdio>
#include <string>
#include <string_view>

#include "launcher/binds_files.h"
#include "launcher/launcher_other_binds.h"
#include "launcher/other_binds_internal.h"
#include "platform/file.h"

namespace {

// Keeps the player keys, light gun switches and camera keys in s_nes, which the first call fills
// from defaults and file. Loading can itself write: a missing file is created from the defaults,
// and absent camera keys are added to an existing one. read_text follows the current section and
// turns key names into scancodes, while the writers turn scancodes back into names. After that,
// getters answer from memory, and each setter or reset updates memory first and hands its own
// section's keys to ini_write_keys.
constexpr int kPlayers = 2, kButtons = 8, kCameraActions = 12;

// The position here is the button number of the public calls and the index into both players'
// default tables.
constexpr const char* kButtonName[kButtons] = {"up", "down", "left", "right", "a", "b", "start", "select"};
constexpr int32_t kNesDefaultsP1[kButtons] = {82, 81, 80, 79, 29, 27, 40, 49};
constexpr int32_t kNesDefaultsP2[kButtons] = {26, 22, 4, 7, 14, 15, 49, 229};
// The new file lists a player's buttons in this order.
constexpr int kFileOrder[kButtons] = {4, 5, 7, 6, 0, 1, 2, 3};

constexpr const char* kNesCameraKeyName[kCameraActions] = {
    "look_up", "look_down", "look_left",      "look_right",    "roll_left", "roll_right",
    "zoom_in", "zoom_out",  "sprite_smaller", "sprite_larger", "reset",     "toggle",
};
// In the order of kNesCameraKeyName: 96 is "look_up" and 98 is "toggle".
constexpr int32_t kNesCameraDefaults[kCameraActions] = {96, 90, 92, 94, 95, 97, 87, 86, 89, 91, 93, 98};

constexpr const char kFileHead[] =
    "# NES Controller Keybinds\n"
    "# Edit key names to customize. Use SDL key names.\n"
    "# Common keys: Z, X, Tab, Return, Up, Down, Left, Right\n"
    "# A, B, C, ..., W, S, D, K, L, Space, Left Shift, Right Shift\n"
    "\n";
constexpr const char kGamepadNotes[] =
    "# Gamepad bindings (SDL game-controller button names).\n"
    "# Values may list multiple buttons separated by commas, e.g. \"a, b\".\n"
    "# Valid names: a b x y back start guide leftshoulder rightshoulder\n"
    "#   leftstick rightstick dpup dpdown dpleft dpright (use \"none\" to unbind).\n"
    "# deadzone: left-stick threshold 0-32767.  analog: stick also moves the d-pad.\n"
    "# Names are positional (a=bottom, b=right, x=left, y=top on an Xbox pad).\n"
    "\n";
// Written unchanged under both [gamepad1] and [gamepad2]; nothing in s_nes feeds it.
constexpr const char kGamepadSection[] =
    "a = a,b\n"
    "b = x,y\n"
    "select = back\n"
    "start = start\n"
    "up = dpup\n"
    "down = dpdown\n"
    "left = dpleft\n"
    "right = dpright\n"
    "deadzone = 16000\n"
    "analog = true\n"
    "\n";

struct NesState {
  int32_t binds[kPlayers][kButtons];          // s_nes_binds
  int32_t camera[kCameraActions];             // s_nes_camera_binds
  // True once the file has had a line for that camera key, whatever its value. Loading adds only
  // the keys still false here.
  bool camera_seen[kCameraActions];           // s_nes_camera_seen
  // Both start on, so a file without a [zapper] section leaves them on.
  bool zapper_mouse = true, zapper_crosshair = true;
  bool loaded = false;                        // s_nes_binds_init
};
NesState s_nes;

const char* path_or_default(const char* path) { return path && path[0] ? path : "keybinds.ini"; }
// These two words are what the zapper entries are saved as; read_text takes "true" as on.
const char* truth(bool on) { return on ? "true" : "false"; }

void player_defaults(int player) {
  const int32_t* d = player == 0 ? kNesDefaultsP1 : kNesDefaultsP2;
  for (int b = 0; b < kButtons; b++) s_nes.binds[player][b] = d[b];
}

void camera_defaults() {
  for (int a = 0; a < kCameraActions; a++) s_nes.camera[a] = kNesCameraDefaults[a];
}

// The comparison is exact; callers lower-case the name first to accept any case.
int index_of(const std::string& name, const char* const* names, int count) {
  for (int i = 0; i < count; i++)
    if (name == names[i]) return i;
  return -1;
}

// Takes the bindings from s_nes, so the defaults must already be in place when it is called.
std::string new_file() {
  std::string out = kFileHead;
  char line[128];
  for (int p = 0; p < kPlayers; p++) {
    std::snprintf(line, sizeof line, "[player%d]\n", p + 1);
    out += line;
    // kFileOrder holds button numbers: the first line for player 1 is "a" from binds[0][4], which
    // is 29 by default, and the last is "right" from binds[0][3].
    for (int b : kFileOrder)
      out += std::string(kButtonName[b]) + " = " + vor_other_binds::scancode_name(s_nes.binds[p][b]) + "\n";
    out += "\n";
  }
  out += "[zapper]\n";
  out += "# Mouse as the Zapper light gun (default on for Zapper games):\n";
  out += "# left click = trigger, mouse position = aim.  Set false to disable.\n";
  out += std::string("mouse = ") + truth(s_nes.zapper_mouse) + "\n";
  out += "# Show a crosshair at the aim point (and hide the OS cursor).\n";
  out += std::string("crosshair = ") + truth(s_nes.zapper_crosshair) + "\n\n";
  out += "[camera]\n";
  out += "# Optional Voxel/3D camera keys. Gamepad look defaults to the right stick.\n";
  for (int a = 0; a < kCameraActions; a++)
    out += std::string(kNesCameraKeyName[a]) + " = " + vor_other_binds::scancode_name(s_nes.camera[a]) + "\n";
  out += "\n";
  out += kGamepadNotes;
  for (int p = 0; p < kPlayers; p++) {
    std::snprintf(line, sizeof line, "[gamepad%d]\n", p + 1);
    out += line;
    out += kGamepadSection;
  }
  return out;
}

void read_text(std::string_view text) {
  // The section outlives each entry and changes only at a header. Entries before the first header,
  // and those of the gamepad sections, fall under kOther and are skipped.
  enum { kOther, kPlayer1, kPlayer2, kZapper, kCamera } section = kOther;
  const auto on_section = [&](const std::string& name) {
    section = name == "player1" ? kPlayer1
              : name == "player2" ? kPlayer2
              : name == "zapper"  ? kZapper
              : name == "camera"  ? kCamera
                                  : kOther;
  };
  const auto on_entry = [&](const std::string& raw_key, const std::string& value) {
    // Makes the key names independent of case, so "Up" and "up" set the same button.
    const std::string key = vor_binds::lower(raw_key);
    if (section == kPlayer1 || section == kPlayer2) {
      const int b = index_of(key, kButtonName, kButtons);
      if (b >= 0) s_nes.binds[section == kPlayer1 ? 0 : 1][b] = nes_kb_name_to_scancode(value.c_str());
    } else if (section == kZapper) {
      const std::string v = vor_binds::lower(value);
      // Every other word turns the switch off, "on" included; "TRUE" counts because the value was
      // lower-cased.
      const bool on = v == "1" || v == "yes" || v == "true";
      if (key == "mouse") s_nes.zapper_mouse = on;
      if (key == "crosshair") s_nes.zapper_crosshair = on;
    } else if (section == kCamera) {
      const int a = index_of(key, kNesCameraKeyName, kCameraActions);
      if (a < 0) return;
      s_nes.camera[a] = nes_kb_name_to_scancode(value.c_str());
      // Marks that the line exists, so a camera key the user has set, even to an unusual value, is
      // not replaced by the default.
      s_nes.camera_seen[a] = true;
    }
  };
  vor_other_binds::scan_ini(text, on_section, on_entry);
}

void ensure_loaded(const char* path) {
  // Even a getter may come through here, and so may create the file or add camera keys to it.
  if (!s_nes.loaded) rui_nes_binds_init(path);
}

bool player_ok(int player) { return player >= 0 && player < kPlayers; }

// buttons lists count button numbers, so one function serves a single change and a full reset. The
// numbers and the player must already be checked.
void write_player_keys(const char* path, int player, const int* buttons, int count) {
  vor_other_binds::KeyValues keys;
  for (int i = 0; i < count; i++)
    keys.emplace_back(kButtonName[buttons[i]], vor_other_binds::scancode_name(s_nes.binds[player][buttons[i]]));
  char section[24];
  std::snprintf(section, sizeof section, "player%d", player + 1);
  vor_other_binds::ini_write_keys(path_or_default(path), section, keys);
}

}  // namespace

namespace vor_other_binds {
void nes_reset() { s_nes = NesState{}; }
}  // namespace vor_other_binds

extern "C" {

void rui_nes_binds_init(const char* path) {
  path = path_or_default(path);
  // Clears what an earlier load left behind. Without it, old camera_seen marks would hide keys
  // that this file lacks, and old zapper switches would carry over.
  s_nes = NesState{};
  player_defaults(0);
  player_defaults(1);
  camera_defaults();
  // Set before any file work, so the defaults also count as loaded when the file is missing or
  // unreadable.
  s_nes.loaded = true;
  std::string text;
  const int status = vor_binds::read_file(path, text);
  // Only a file reported as missing is created, and there is nothing to read back, since new_file
  // has just written the state in memory.
  if (status == PLAT_FILE_MISSING) {
    vor_other_binds::replace_file(path, new_file());
    return;
  }
  // A file that is there but cannot be read keeps its content.
  if (status != PLAT_FILE_OK) return;
  read_text(text);
  // Collects only the camera keys without a line: a file that has just "look_up" gains the other
  // eleven with their defaults.
  vor_other_binds::KeyValues missing;
  for (int a = 0; a < kCameraActions; a++)
    if (!s_nes.camera_seen[a]) missing.emplace_back(kNesCameraKeyName[a], vor_other_binds::scancode_name(s_nes.camera[a]));
  // With nothing missing the file is not written, so loading a complete file leaves it alone.
  if (!missing.empty()) vor_other_binds::ini_write_keys(path, "camera", missing);
}

int32_t rui_nes_binds_get(const char* path, int player, int button) {
  ensure_loaded(path);
  // Out of range gives 0 instead of reading past the arrays.
  return player_ok(player) && button >= 0 && button < kButtons ? s_nes.binds[player][button] : 0;
}

void rui_nes_binds_set(const char* path, int player, int button, int32_t scancode) {
  ensure_loaded(path);
  if (!player_ok(player) || button < 0 || button >= kButtons) return;
  s_nes.binds[player][button] = scancode;
  // The address of the single number serves as a list of one, so the player's other seven lines
  // are not touched.
  write_player_keys(path, player, &button, 1);
}

void rui_nes_binds_reset(const char* path, int player) {
  ensure_loaded(path);
  if (!player_ok(player)) return;
  // Covers the eight buttons only; the zapper switches and camera keys keep their settings.
  player_defaults(player);
  static constexpr int kAll[kButtons] = {0, 1, 2, 3, 4, 5, 6, 7};
  write_player_keys(path, player, kAll, kButtons);
}

void rui_nes_zapper_get(const char* path, int* mouse, int* crosshair) {
  ensure_loaded(path);
  // Either pointer may be null when the caller wants just one of the switches.
  if (mouse) *mouse = s_nes.zapper_mouse ? 1 : 0;
  if (crosshair) *crosshair = s_nes.zapper_crosshair ? 1 : 0;
}

void rui_nes_zapper_set(const char* path, int mouse, int crosshair) {
  ensure_loaded(path);
  // Any nonzero number means on. Both switches are set and written together, so a caller changing
  // one must pass the other's current value.
  s_nes.zapper_mouse = mouse != 0;
  s_nes.zapper_crosshair = crosshair != 0;
  vor_other_binds::ini_write_keys(path_or_default(path), "zapper",
                                  {{"mouse", truth(s_nes.zapper_mouse)}, {"crosshair", truth(s_nes.zapper_crosshair)}});
}

int32_t rui_nes_camera_bind_get(const char* path, int action) {
  ensure_loaded(path);
  return action >= 0 && action < kCameraActions ? s_nes.camera[action] : 0;
}

void rui_nes_camera_bind_set(const char* path, int action, int32_t scancode) {
  ensure_loaded(path);
  // Checked before the action is used as an index, both for the array and for the key name written
  // below.
  if (action < 0 || action >= kCameraActions) return;
  s_nes.camera[action] = scancode;
  vor_other_binds::ini_write_keys(path_or_default(path), "camera",
                                  {{kNesCameraKeyName[action], vor_other_binds::scancode_name(scancode)}});
}

void rui_nes_camera_bind_reset(const char* path) {
  ensure_loaded(path);
  // Puts all twelve back in memory first; the loop then takes the names to write from there.
  camera_defaults();
  vor_other_binds::KeyValues keys;
  for (int a = 0; a < kCameraActions; a++)
    keys.emplace_back(kNesCameraKeyName[a], vor_other_binds::scancode_name(s_nes.camera[a]));
  vor_other_binds::ini_write_keys(path_or_default(path), "camera", keys);
}

}  // extern "C"
