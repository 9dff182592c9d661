// The bindings layer's branches for the cartridge-console profiles: which
// store each profile id uses ("n64", "nes", "genesis", "gb"/"gbc", and the
// generic keyboard profile for "snes", "gba" and every other id), the
// labels of their players, rebinds and resets, the N64 slot fields, the NES
// camera keys and light gun switches, and the SNES gamepad order and device
// profiles kept in config.ini ([GamepadMap], [Controller.<guid>]).
//
// [SECTION] Profiles and paths
// [SECTION] SNES gamepad order
// [SECTION] Labels
// [SECTION] Branches of the shared operations
// [SECTION] Operations of these profiles only
#include <SDL3/SDL.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "launcher/binds_files.h"
#include "launcher/launcher_binds.h"
#include "launcher/launcher_internal.h"
#include "launcher/launcher_other_binds.h"
#include "launcher/other_binds_internal.h"

namespace {

using vor_launcher::copy_text;

// ---- [SECTION] Profiles and paths ---------------------------------------------------

enum class Store { kNone, kPsx, kN64, kNes, kGenesis, kGb, kGeneric };

// A null model, profile or id becomes "", so id_is can hand the result to strcmp without a null
// check.
const char* profile_id(const LauncherModel* m) { return m && m->profile && m->profile->id ? m->profile->id : ""; }
bool id_is(const LauncherModel* m, const char* id) { return std::strcmp(profile_id(m), id) == 0; }
bool is_snes(const LauncherModel* m) { return id_is(m, "snes"); }

// Ids are matched exactly, and a profile with an unknown or null id falls through to kGeneric.
// kNone and kPsx have no case of their own in the switches below, so for them these operations do
// nothing.
Store store_of(const LauncherModel* m) {
  if (!m || !m->profile) return Store::kNone;
  if (id_is(m, "psx")) return Store::kPsx;
  if (id_is(m, "n64")) return Store::kN64;
  if (id_is(m, "nes")) return Store::kNes;
  if (id_is(m, "genesis")) return Store::kGenesis;
  if (id_is(m, "gb") || id_is(m, "gbc")) return Store::kGb;
  return Store::kGeneric;
}

constexpr int kSourceGamepad = 2;
constexpr int kPlayers = RECOMP_LAUNCHER_PLAYERS;

// The keybinds path the host gave, or the store's own file name.
const char* keys_path(const char* own_name) {
  // The getter returns "" when the host gave no path. A given path replaces the own name of
  // whichever store is active, so the four path helpers below then all return the same file.
  const char* given = vor_launcher::binds_keybinds_path_given();
  return given[0] ? given : own_name;
}
const char* n64_path() { return keys_path("input.cfg"); }
const char* nes_path() { return keys_path("keybinds.ini"); }
const char* genesis_path() { return keys_path("settings.ini"); }
const char* gb_path() { return keys_path("runtime_prefs.ini"); }

// idx counts from zero and is not checked here, nor is m. Callers test the player range first,
// because idx indexes settings.source directly.
bool is_gamepad_player(const LauncherModel* m, int idx) { return m->settings.source[idx] == kSourceGamepad; }
// N64 binds are kept per kind of device, not per player: 1 for gamepad players, 0 for the others.
// Two gamepad players therefore share one set, and changing it for one changes it for both.
int n64_device(const LauncherModel* m, int idx) { return is_gamepad_player(m, idx) ? 1 : 0; }

// The generic store's buttons behind the views' rows: the SNES rows up down
// left right a b x y l r start select, the GBA rows up down left right a b
// l r start select (store order a b x y l r start select up down left right).
constexpr int kKbIndexSnes[12] = {8, 9, 10, 11, 0, 1, 2, 3, 4, 5, 6, 7};
constexpr int kGbaKbIndex[10] = {8, 9, 10, 11, 0, 1, 4, 5, 6, 7};

// Points at one of the static tables above and owns nothing. A row must be below count before it
// indexes the table, since the GBA table has just ten entries.
struct KeyOrder {
  const int* index;
  int count;
};
// The GBA rows have no x and y, so its later rows map differently: row 6 is l and gives store
// button 4, while row 6 of the SNES order is x and gives button 2.
KeyOrder active_kb_index(const LauncherModel* m) {
  return id_is(m, "gba") ? KeyOrder{kGbaKbIndex, 10} : KeyOrder{kKbIndexSnes, 12};
}

// ---- [SECTION] SNES gamepad order ----------------------------------------------------
// One list per player in config.ini [GamepadMap], in config order up down
// left right select start A B X Y L R.

constexpr int kSnesButtons = 12;
using GamepadOrder = std::array<std::string, kSnesButtons>;
// The face buttons are matched by position, not by letter: the SNES A sits on the right, where the
// pad has its B, so entry 6 (A) holds "B" and entry 7 (B) holds "A". X and Y cross over in the
// same way.
constexpr const char* kSnesGamepadDefaults[kSnesButtons] = {"DpadUp", "DpadDown", "DpadLeft", "DpadRight",
                                                            "Back",   "Start",    "B",        "A",
                                                            "Y",      "X",        "Lb",       "Rb"};
// kSnesUiToGamepadConfig: the views' rows up down left right a b x y l r start select.
constexpr int kSnesUiToGamepadConfig[kSnesButtons] = {0, 1, 2, 3, 6, 7, 8, 9, 10, 11, 5, 4};
// Names of SDL gamepad buttons 0 to 14.
constexpr const char* kSnesButtonName[15] = {"A",  "B",  "X",  "Y",      "Back",     "Guide",    "Start",   "L3",
                                             "R3", "Lb", "Rb", "DpadUp", "DpadDown", "DpadLeft", "DpadRight"};

const char* config_path() { return launcher_binds_config_path(); }
// Every player number other than 2 gets the first player's key, so callers must limit the number
// to 1 or 2 beforehand.
const char* order_key(int player) { return player == 2 ? "ControlsP2" : "Controls"; }

// The value of key in [section] of config.ini (both ignoring case), or "".
std::string config_value(const char* section, const char* key) {
  // The length goes along with the text into the string_view, so parsing does not depend on a
  // terminator. An unreadable file gives the same "" as a missing key or an empty value, and
  // callers can't tell these apart.
  size_t length = 0;
  char* text = read_whole(config_path(), &length);
  if (!text) return "";
  std::string value;
  for (const auto& [k, v] : vor_binds::ini_section_entries(std::string_view(text, length), section))
    if (vor_binds::iequals(vor_binds::trim(k), key)) {
      // The first matching key wins when a section holds duplicates. The std::string keeps its own
      // copy, which must be made before text is freed below.
      value = vor_binds::trim(v);
      break;
    }
  std::free(text);
  return value;
}

// A stored list over the defaults: cut at "#", at most 12 entries of 47
// characters; entries it lacks keep their defaults.
GamepadOrder parse_order(std::string value) {
  // Starting from the full defaults is what lets a short or blank list still give 12 usable
  // entries.
  GamepadOrder order;
  for (int i = 0; i < kSnesButtons; i++) order[i] = kSnesGamepadDefaults[i];
  const size_t hash = value.find('#');
  if (hash != std::string::npos) value.resize(hash);
  // A value that is blank, or holds nothing but a comment, means the defaults. Without this test
  // the loop would read it as one empty entry and unbind up.
  if (vor_binds::trim(value).empty()) return order;
  size_t start = 0;
  // The test uses <= so that a trailing comma yields one last empty entry. "A,B," has size 4:
  // start goes 0, 2, 4, entry 2 becomes "" (unbound), then start is 5 and the loop ends with
  // entries 3 to 11 at their defaults.
  for (int i = 0; i < kSnesButtons && start <= value.size(); i++) {
    size_t comma = value.find(',', start);
    if (comma == std::string::npos) comma = value.size();
    // Trimming comes before the cut, so blanks around a name don't use up its 47 characters.
    order[i] = vor_binds::trim(std::string_view(value).substr(start, comma - start)).substr(0, 47);
    start = comma + 1;
  }
  return order;
}

GamepadOrder snes_gamepad_read_config_order(int player) {
  return parse_order(config_value("GamepadMap", order_key(player)));
}

// Builds the form that parse_order reads back; it trims off the blank after each comma. Twelve
// entries of 47 characters with 11 separators come to 586 characters, so a parsed list stays below
// the 767 limit.
std::string join_order(const GamepadOrder& order) {
  std::string joined;
  for (int i = 0; i < kSnesButtons; i++) joined += (i ? ", " : "") + order[i];
  if (joined.size() > 767) joined.resize(767);
  return joined;
}

// The list is stored as one value, so a change to one button rewrites all 12 entries. A short list
// in the file thereby becomes complete, with the defaults that parse_order filled in.
void snes_gamepad_write_config_order(int player, const GamepadOrder& order) {
  launcher_ini_kv_write(config_path(), "GamepadMap", order_key(player), join_order(order).c_str());
}

void snes_gamepad_reset_player(int player) {
  GamepadOrder order;
  for (int i = 0; i < kSnesButtons; i++) order[i] = kSnesGamepadDefaults[i];
  snes_gamepad_write_config_order(player, order);
}

// The player's 12 entries in the views' row order.
GamepadOrder snes_gamepad_read_controls(int player) {
  const GamepadOrder config = snes_gamepad_read_config_order(player);
  GamepadOrder rows;
  // The table gives the config position for each row: row 4 (a) takes entry 6, and rows 10 and 11
  // (start, select) take entries 5 and 4, which are stored the other way round.
  for (int r = 0; r < kSnesButtons; r++) rows[r] = config[kSnesUiToGamepadConfig[r]];
  return rows;
}

// Names are compared without regard to case, and "Lb" and "L1" share one label. Names outside the
// table, such as "A" or a hand-written one, are shown as they are, cut to 31 characters to leave
// room for the terminator in a 32-character label.
std::string snes_gamepad_label(const std::string& name) {
  struct Label {
    const char* name;
    const char* text;
  };
  static constexpr Label kLabels[] = {
      {"DpadUp", "D-Pad Up"}, {"DpadDown", "D-Pad Down"}, {"DpadLeft", "D-Pad Left"}, {"DpadRight", "D-Pad Right"},
      {"Back", "Back"},       {"Guide", "Guide"},         {"Start", "Start"},         {"L1", "L1"},
      {"Lb", "L1"},           {"R1", "R1"},               {"Rb", "R1"},               {"L2", "L2"},
      {"R2", "R2"},           {"L3", "L3"},               {"R3", "R3"},
  };
  if (name.empty()) return "(unbound)";
  for (const Label& l : kLabels)
    if (vor_binds::iequals(name, l.name)) return l.text;
  return name.substr(0, 31);
}

// The device section of a gamepad GUID.
std::string profile_section(const char* guid) { return std::string("Controller.") + guid; }

std::string snes_profile_get(const char* guid, const char* key) {
  return config_value(profile_section(guid).c_str(), key);
}

// Players 1 and 2 of the SNES profile with a gamepad GUID.
bool snes_pad_player(const LauncherModel* m, int player) {
  // The order of the tests matters: the player number is checked before it indexes pad_guid. The
  // SNES profile functions below rely on this check and then use player - 1 freely.
  return is_snes(m) && (player == 1 || player == 2) && m->settings.pad_guid[player - 1][0];
}

// ---- [SECTION] Labels -------------------------------------------------------------------

void key_label(char (&out)[32], int32_t scancode) { copy_text(out, vor_binds::key_value_label(scancode).c_str()); }

// Kind 2 is an axis, kind 1 a button, and any other kind reads as unbound. An axis label ends in
// its direction, so the left stick pushed left gives "leftx-"; a direction of 0 counts as
// positive.
void genesis_pad_label(int kind, int index, int direction, char (&out)[32]) {
  const char* name = nullptr;
  if (kind == 2) {
    name = SDL_GetGamepadStringForAxis((SDL_GamepadAxis)index);
    std::snprintf(out, sizeof out, "%s%c", name ? name : "axis", direction < 0 ? '-' : '+');
  } else if (kind == 1) {
    name = SDL_GetGamepadStringForButton((SDL_GamepadButton)index);
    copy_text(out, name ? name : "(unbound)");
  } else {
    copy_text(out, "(unbound)");
  }
}

void refresh_n64(LauncherModel* m, int idx) {
  // The player's current source picks the set to show, so the labels need a refresh when the
  // source changes between keyboard and gamepad.
  const int device = n64_device(m, idx);
  for (int i = 0; i < RUI_N64_INPUTS; i++) {
    int32_t kind = 0, value = -1;
    rui_n64_binds_get(n64_path(), device, i, 0, &kind, &value);
    rui_n64_binds_label(kind, value, m->key_label[idx][i], sizeof m->key_label[idx][i]);
    rui_n64_binds_get(n64_path(), device, i, 1, &kind, &value);
    rui_n64_binds_label(kind, value, m->key_alt_label[idx][i], sizeof m->key_alt_label[idx][i]);
  }
}

// Because players with the same kind of device share a set, one edit can change the labels of
// several players; refreshing just the edited one would leave the others stale.
void refresh_all_n64(LauncherModel* m) {
  for (int idx = 0; idx < kPlayers; idx++) refresh_n64(m, idx);
}

// The label is built from what the store returns, not from what was asked for, so it shows the
// bind as stored.
void refresh_genesis_pad(LauncherModel* m, int idx, int button) {
  int kind = 0, index = 0, direction = 0;
  rui_genesis_binds_get_pad(genesis_path(), idx, button, &kind, &index, &direction);
  genesis_pad_label(kind, index, direction, m->pad_label[idx][button]);
}

// The generic store counts players from 1, while the NES and Genesis stores take the zero-based
// idx; the labels are zero-based in each case.
void refresh_generic(LauncherModel* m, int player) {
  const int idx = player - 1;
  const KeyOrder order = active_kb_index(m);
  for (int r = 0; r < order.count; r++) key_label(m->key_label[idx][r], launcher_generic_keybinds_get_button(player, order.index[r]));
  // The gamepad list in config.ini belongs to the SNES profile alone, so GBA and the other generic
  // ids stop after their key labels.
  if (!is_snes(m)) return;
  const GamepadOrder rows = snes_gamepad_read_controls(player);
  for (int r = 0; r < kSnesButtons; r++) copy_text(m->pad_label[idx][r], snes_gamepad_label(rows[r]).c_str());
}

}  // namespace

// ---- [SECTION] Branches of the shared operations ---------------------------------------

namespace vor_launcher {

void other_binds_load(LauncherModel* m) {
  switch (store_of(m)) {
    case Store::kN64: rui_n64_binds_init(n64_path()); break;
    case Store::kNes: {
      rui_nes_binds_init(nes_path());
      // Both switches start as on, so they stay on if the getter writes nothing.
      int mouse = 1, crosshair = 1;
      rui_nes_zapper_get(nes_path(), &mouse, &crosshair);
      // The model fields hold exactly 0 or 1, whatever nonzero number the store returned.
      m->light_gun_mouse = mouse ? 1 : 0;
      m->light_gun_crosshair = crosshair ? 1 : 0;
      break;
    }
    case Store::kGenesis: rui_genesis_binds_init(genesis_path()); break;
    case Store::kGb: rui_gb_binds_init(gb_path()); break;
    // The host's path is passed on as it is, possibly empty, since this store has no name of its
    // own among the path helpers above.
    case Store::kGeneric: launcher_generic_keybinds_init(binds_keybinds_path_given()); break;
    default: break;
  }
}

// Player counts from 1. Beyond the common range each store has its own limit: N64 serves up to
// kPlayers, NES, Genesis and the generic store two, and Game Boy one. A player outside it keeps
// the labels it had.
void other_reload_player_display(LauncherModel* m, int player) {
  if (player < 1 || player > kPlayers) return;
  const int idx = player - 1;
  switch (store_of(m)) {
    case Store::kN64: refresh_n64(m, idx); break;
    case Store::kNes:
      if (player > 2) return;
      for (int b = 0; b < 8; b++) key_label(m->key_label[idx][b], rui_nes_binds_get(nes_path(), idx, b));
      break;
    case Store::kGenesis:
      if (player > 2) return;
      for (int b = 0; b < 12; b++) {
        // Genesis keeps a key and a pad bind for each of the 12 buttons, so both label rows are
        // filled in one pass.
        key_label(m->key_label[idx][b], rui_genesis_binds_get_key(genesis_path(), idx, b));
        refresh_genesis_pad(m, idx, b);
      }
      break;
    case Store::kGb:
      if (player != 1) return;
      for (int b = 0; b < 8; b++) key_label(m->key_label[0][b], rui_gb_binds_get(gb_path(), b));
      break;
    case Store::kGeneric:
      if (player <= 2) refresh_generic(m, player);
      break;
    default: break;
  }
}

void other_set_button(LauncherModel* m, int player, int input, int32_t key) {
  switch (store_of(m)) {
    // Writes slot 0 with kind 1. The called function checks the ranges and refreshes the labels
    // itself, which is why this case returns instead of going on to the reload below.
    case Store::kN64: launcher_binds_set_field(m, player, input, 0, 1, key); return;
    case Store::kNes:
      if (player < 1 || player > 2 || input < 0 || input >= 8) return;
      rui_nes_binds_set(nes_path(), player - 1, input, key);
      break;
    case Store::kGenesis:
      if (player < 1 || player > 2 || input < 0 || input >= 12) return;
      rui_genesis_binds_set_key(genesis_path(), player - 1, input, key);
      break;
    case Store::kGb:
      if (player != 1 || input < 0 || input >= 8) return;
      rui_gb_binds_set(gb_path(), input, key);
      break;
    case Store::kGeneric: {
      const KeyOrder order = active_kb_index(m);
      // The limit follows the active order: for GBA, input 10 is refused, as it would read past
      // the ten entries of kGbaKbIndex.
      if (player < 1 || player > 2 || input < 0 || input >= order.count) return;
      launcher_generic_keybinds_set_button(player, order.index[input], key);
      // The generic setter takes no path, unlike the other stores, and saving is a separate call
      // that has to follow the change.
      launcher_generic_keybinds_save();
      break;
    }
    default: return;
  }
  // Reached after a bind was set, not after a refused input. The labels are read back from the
  // store, so they match what it now holds.
  other_reload_player_display(m, player);
}

void other_set_pad_button(LauncherModel* m, int player, int input, int kind, int sdl_index, int direction) {
  if (player < 1 || player > 2 || input < 0 || input >= 12) return;
  const int idx = player - 1;
  // Genesis takes kind, index and direction unchanged, so sticks and negative directions can be
  // bound there. The SNES list below holds names and accepts fewer inputs.
  if (store_of(m) == Store::kGenesis) {
    rui_genesis_binds_set_pad(genesis_path(), idx, input, kind, sdl_index, direction);
    refresh_genesis_pad(m, idx, input);
    return;
  }
  if (!is_snes(m)) return;
  const char* name = nullptr;
  if (kind == 1 && sdl_index >= 0 && sdl_index < 15)
    name = kSnesButtonName[sdl_index];
  else if (kind == 2 && direction >= 0 && sdl_index == SDL_GAMEPAD_AXIS_LEFT_TRIGGER)
    name = "L2";
  else if (kind == 2 && direction >= 0 && sdl_index == SDL_GAMEPAD_AXIS_RIGHT_TRIGGER)
    name = "R2";
  // Stick axes, a trigger with a negative direction and buttons past index 14 have no name in the
  // SNES list. They are ignored and the old bind stays.
  if (!name) return;
  // The whole list is read, changed and written back so that the other 11 entries survive. Binding
  // row 4 (a) to SDL button 1 sets entry 6 to "B".
  GamepadOrder order = snes_gamepad_read_config_order(player);
  order[kSnesUiToGamepadConfig[input]] = name;
  snes_gamepad_write_config_order(player, order);
  copy_text(m->pad_label[idx][input], snes_gamepad_label(name).c_str());
}

void other_reset_player(LauncherModel* m, int player) {
  if (player < 1 || player > kPlayers) return;
  const int idx = player - 1;
  switch (store_of(m)) {
    case Store::kN64:
      // This resets the set of the player's device kind, which other players may share, so the
      // labels of all players are refreshed and the reload at the end is skipped.
      rui_n64_binds_reset_device(n64_path(), n64_device(m, idx));
      refresh_all_n64(m);
      return;
    case Store::kNes:
      if (player > 2) return;
      rui_nes_binds_reset(nes_path(), idx);
      break;
    case Store::kGenesis:
      if (player > 2) return;
      rui_genesis_binds_reset(genesis_path(), idx);
      break;
    case Store::kGb:
      if (player != 1) return;
      rui_gb_binds_reset(gb_path());
      break;
    case Store::kGeneric:
      if (player > 2) return;
      launcher_generic_keybinds_reset_player(player);
      launcher_generic_keybinds_save();
      // An SNES reset covers the keyboard and the gamepad list. It has to come before the reload
      // below, which reads that list for the pad labels. The device profile of the player's
      // gamepad is not touched.
      if (is_snes(m)) snes_gamepad_reset_player(player);
      break;
    default: return;
  }
  other_reload_player_display(m, player);
}

// Tells whether to capture a gamepad input for this player, which is so just for N64 players whose
// source is a gamepad. The range is tested before the player number indexes the sources.
int other_wants_pad_capture(const LauncherModel* m, int player) {
  return store_of(m) == Store::kN64 && player >= 1 && player <= kPlayers && is_gamepad_player(m, player - 1) ? 1
                                                                                                           : 0;
}

}  // namespace vor_launcher

// ---- [SECTION] Operations of these profiles only ---------------------------------------

extern "C" {

// Does nothing unless the N64 store is active and player and input are in range. Slot (0 main, 1
// alternative) and kind go to the store unchecked, so callers must pass valid ones.
void launcher_binds_set_field(LauncherModel* m, int player, int input, int slot, int kind, int value) {
  if (store_of(m) != Store::kN64 || player < 1 || player > kPlayers || input < 0 || input >= RUI_N64_INPUTS) return;
  rui_n64_binds_set(n64_path(), n64_device(m, player - 1), input, slot, kind, value);
  refresh_all_n64(m);
}

void launcher_binds_refresh_camera(LauncherModel* m) {
  if (store_of(m) != Store::kNes) return;
  for (int a = 0; a < 12; a++) key_label(m->camera_label[a], rui_nes_camera_bind_get(nes_path(), a));
}

void launcher_binds_set_camera(LauncherModel* m, int action, int32_t scancode) {
  if (store_of(m) != Store::kNes || action < 0 || action >= 12) return;
  rui_nes_camera_bind_set(nes_path(), action, scancode);
  // The label is read back from the store instead of being made from the scancode passed in, so it
  // shows the bind as stored.
  key_label(m->camera_label[action], rui_nes_camera_bind_get(nes_path(), action));
}

void launcher_binds_reset_camera(LauncherModel* m) {
  if (store_of(m) != Store::kNes) return;
  rui_nes_camera_bind_reset(nes_path());
  launcher_binds_refresh_camera(m);
}

// Takes no model, so there is no profile check as in the camera functions; call it for the NES
// profile. The light gun fields in the model are not updated here.
void launcher_binds_set_zapper(int mouse, int crosshair) { rui_nes_zapper_set(nes_path(), mouse, crosshair); }

// A stored list or a stored name is enough to count as a profile; a deadzone alone is not. Blanked
// values count as absent, which is how a deleted profile stops existing.
int launcher_binds_snes_profile_exists(LauncherModel* m, int player) {
  if (!snes_pad_player(m, player)) return 0;
  const char* guid = m->settings.pad_guid[player - 1];
  return !snes_profile_get(guid, "Controls").empty() || !snes_profile_get(guid, "Name").empty() ? 1 : 0;
}

// Copies the player's current list from [GamepadMap] into the section of the gamepad, so the
// profile holds what is in config.ini at this moment. The deadzone is limited to 0 to 100: 130 is
// stored as 100.
void launcher_binds_save_snes_gamepad(LauncherModel* m, int player) {
  if (!snes_pad_player(m, player)) return;
  const int idx = player - 1;
  vor_other_binds::KeyValues keys = {
      {"Controls", join_order(snes_gamepad_read_config_order(player))},
      {"Deadzone", std::to_string(std::clamp<int32_t>(m->settings.deadzone[idx], 0, 100))},
  };
  // An empty display name is left out, so saving doesn't put a blank over a name stored earlier.
  if (m->pad_display_name[idx][0]) keys.emplace_back("Name", m->pad_display_name[idx]);
  vor_other_binds::ini_write_keys(config_path(), profile_section(m->settings.pad_guid[idx]).c_str(), keys);
}

void launcher_binds_rename_snes_gamepad(LauncherModel* m, int player, const char* name) {
  if (!snes_pad_player(m, player) || !name || !name[0]) return;
  const int idx = player - 1;
  vor_other_binds::ini_write_keys(config_path(), profile_section(m->settings.pad_guid[idx]).c_str(),
                                  {{"Name", name}, {"NameCustom", "1"}});
  copy_text(m->pad_display_name[idx], name);
}

// Sets the values to empty instead of removing the section; config_value reads an empty value like
// a missing one. The player's active list in [GamepadMap] and the name in the model stay as they
// are.
void launcher_binds_delete_snes_gamepad(LauncherModel* m, int player) {
  if (!snes_pad_player(m, player)) return;
  vor_other_binds::ini_write_keys(config_path(), profile_section(m->settings.pad_guid[player - 1]).c_str(),
                                  {{"Controls", ""}, {"Name", ""}, {"Deadzone", ""}, {"NameCustom", "0"}});
}

void launcher_binds_apply_snes_pad_profile(LauncherModel* m, int player) {
  if (!snes_pad_player(m, player)) return;
  const int idx = player - 1;
  const char* guid = m->settings.pad_guid[idx];
  const std::string controls = snes_profile_get(guid, "Controls");
  // Each part of a profile is optional, and a missing one leaves the current setting alone.
  // Parsing before writing fills a short stored list up with defaults.
  if (!controls.empty()) snes_gamepad_write_config_order(player, parse_order(controls));
  const std::string deadzone = snes_profile_get(guid, "Deadzone");
  char* end = nullptr;
  const long percent = std::strtol(deadzone.c_str(), &end, 10);
  // The whole text must be a number: "15%" is ignored because end stops at the percent sign, and
  // "150" becomes 100. The test for empty is needed because strtol would also end at the
  // terminator there and give 0.
  if (!deadzone.empty() && end && *end == '\0') m->settings.deadzone[idx] = (int32_t)std::clamp(percent, 0L, 100L);
  const std::string name = snes_profile_get(guid, "Name");
  if (!name.empty()) copy_text(m->pad_display_name[idx], name.c_str());
  // Comes last, so the pad labels are read from the list written above.
  reload_player_display(m, player);
}

void launcher_binds_hydrate_snes_pad_names(LauncherModel* m, const LauncherPadInfo* pads, int count) {
  if (!is_snes(m)) return;
  for (int idx = 0; idx < 2; idx++) {
    const char* guid = m->settings.pad_guid[idx];
    if (!is_gamepad_player(m, idx) || !guid[0]) continue;
    // A name stored in the profile wins over the one the connected device reports, so a renamed
    // gamepad keeps its name.
    const std::string stored = snes_profile_get(guid, "Name");
    if (!stored.empty()) {
      copy_text(m->pad_display_name[idx], stored.c_str());
      continue;
    }
    // A null pads list makes the loop end at once and leaves the name unchanged. The first pad
    // with the same GUID is taken, so identical models resolve to the earlier entry.
    for (int i = 0; pads && i < count; i++)
      if (std::strcmp(pads[i].guid, guid) == 0) {
        copy_text(m->pad_display_name[idx], pads[i].name);
        m->pad_instance[idx] = pads[i].instance_id;
        break;
      }
  }
}

}  // extern "C"
