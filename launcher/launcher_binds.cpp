// The launcher bindings layer: picks the store by the model's profile (the
// PlayStation's, "psx", here; the other profiles' branches are in
// launcher_binds_other.cpp), keeps the model's key, second-key and
// gamepad labels in step with keybinds.ini and input.ini, assigns connected
// gamepads to players and names them, manages the per-device profiles,
// stores every gamepad the game will use before play, and reads and writes
// the hotkeys of config.ini's [KeyMap]. Launcher main thread only.
//
// [SECTION] Paths and helpers
// [SECTION] Load and labels
// [SECTION] Bindings
// [SECTION] Gamepad assignment and profiles
// [SECTION] Hotkeys
#include <SDL3/SDL.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "launcher/binds_files.h"
#include "launcher/launcher_binds.h"
#include "launcher/launcher_internal.h"
#include "launcher/launcher_other_binds.h"
#include "launcher/launcher_players.h"
#include "launcher/other_binds_internal.h"

namespace {

using vor_launcher::copy_text;

// ---- [SECTION] Paths and helpers -----------------------------------------------------

constexpr int kPlayers = RECOMP_LAUNCHER_PLAYERS;
constexpr int kInputs = RECOMP_LAUNCHER_BUTTONS;
// The value of settings.source that marks a gamepad player. The functions below test it before
// they treat a player's GUID as a device in use.
constexpr int kSourceGamepad = 2;

// The hotkeys: config key of [KeyMap] and the label shown until config.ini says otherwise.
struct Hotkey {
  // Written to config.ini exactly as spelled here, but matched without regard to case when read
  // back.
  const char* config_key;
  // Only shown, never written to config.ini by this layer; "" leaves the label blank.
  const char* default_label;
};
// The position in this table is the slot number used by hotkey_label and
// launcher_binds_set_hotkey, so reordering rows changes which key of [KeyMap] a slot writes.
constexpr Hotkey kHotkeys[LAUNCHER_HOTKEYS] = {
    {"Fullscreen", "Alt+Return"}, {"Reset", "Ctrl+R"},     {"Pause", "Shift+P"},  {"PauseDimmed", "P"},
    {"Turbo", "Tab"},             {"WindowBigger", ""},    {"WindowSmaller", ""}, {"VolumeUp", "Keypad +"},
    {"VolumeDown", "Keypad -"},   {"DisplayPerf", "F"},    {"ToggleRenderer", "R"}, {"SolarBrighter", ""},
    {"SolarDimmer", ""},          {"SolarLive", ""},       {"Rewind", "F8"},      {"SaveStateMenu", "F7"},
};

// Paths copied from the host at load; empty ones mean the working folder's files.
struct BindsLayerState {
  std::string config_path;    // g_launcher_config_path
  std::string keybinds_path;  // g_launcher_keybinds_path
  // Holds until the first set_paths, which always replaces it, so input_path() needs no fallback
  // of its own.
  std::string input_path = "input.ini";  // psx_input_ini_path
};
BindsLayerState s_layer;

// The pointer may lead into s_layer, so it holds only until set_paths runs again.
const char* config_path() { return s_layer.config_path.empty() ? "config.ini" : s_layer.config_path.c_str(); }
const char* keybinds_path() { return s_layer.keybinds_path.empty() ? "keybinds.ini" : s_layer.keybinds_path.c_str(); }

// input.ini beside keybinds.ini: its folder part (up to the last "/" or "\").
void set_paths(const char* config, const char* keybinds) {
  s_layer.config_path = config ? config : "";
  s_layer.keybinds_path = keybinds ? keybinds : "";
  const std::string& kb = s_layer.keybinds_path;
  // "saves/keybinds.ini" finds the separator at 5 and keeps "saves/", giving "saves/input.ini".
  // Without a separator the folder is empty and the result is plain "input.ini".
  const size_t sep = kb.find_last_of("/\\");
  std::string folder = sep == std::string::npos ? std::string() : kb.substr(0, sep + 1);
  if (folder.size() > 1023) folder.resize(1023);
  s_layer.input_path = folder + "input.ini";
}

const char* input_path() { return s_layer.input_path.c_str(); }

// False for a null model, profile or id too, so after a true result the caller may use m without
// another check.
bool is_psx(const LauncherModel* m) {
  return m && m->profile && m->profile->id && std::strcmp(m->profile->id, "psx") == 0;
}

// Players count from 1 at this layer's interface and from 0 in the model's arrays and the stores;
// callers test here before subtracting 1.
bool player_ok(int player) { return player >= 1 && player <= kPlayers; }

// "Gamepad" is treated like no name at all, so a stored, reported or fallback name may take its
// place.
bool proper_name(const char* name) { return name && name[0] && std::strcmp(name, "Gamepad") != 0; }

// "Controller …" and the GUID's last 8 characters (the whole GUID when shorter).
std::string fallback_name(const char* guid) {
  // A GUID of "0123456789abcdef" has length 16, so the text from offset 8 is kept: "Controller
  // …89abcdef". The three escaped bytes are the ellipsis in UTF-8.
  const size_t len = guid ? std::strlen(guid) : 0;
  if (len == 0) return "Controller";
  if (len < 8) return std::string("Controller ") + guid;
  return std::string("Controller \xE2\x80\xA6") + (guid + len - 8);
}

std::string stored_name(const char* guid) {
  // Zeroed first, so the result is empty when the store writes nothing; callers read an empty
  // result as "no stored name".
  char name[64] = {};
  rui_psx_pad_binds_name(input_path(), guid, name, sizeof name);
  return name;
}

// The result points into the caller's array and is valid no longer than that array. A null array
// counts as no pads, and the GUID must match exactly.
const LauncherPadInfo* connected_pad(const LauncherPadInfo* pads, int count, const char* guid) {
  for (int i = 0; pads && i < count; i++)
    if (std::strcmp(pads[i].guid, guid) == 0) return &pads[i];
  return nullptr;
}

int clamp_percent(int32_t v) { return std::clamp<int32_t>(v, 0, 100); }

// ---- [SECTION] Load and labels --------------------------------------------------------

void refresh_key_labels(LauncherModel* m, int idx) {
  // The whole row is read again, both slots of each input, because storing one key can remove it
  // from another slot of the same player.
  for (int i = 0; i < kInputs; i++) {
    copy_text(m->key_label[idx][i], vor_binds::key_value_label(rui_psx_binds_get_slot(keybinds_path(), idx, i, 0)).c_str());
    copy_text(m->key_alt_label[idx][i],
              vor_binds::key_value_label(rui_psx_binds_get_slot(keybinds_path(), idx, i, 1)).c_str());
  }
}

void refresh_pad_label(LauncherModel* m, int idx, int input) {
  rui_psx_pad_binds_label(input_path(), m->settings.pad_guid[idx], input, m->pad_label[idx][input],
                          sizeof m->pad_label[idx][input]);
}

void refresh_all(LauncherModel* m) {
  // Starts at 1 because reload_player_display takes player numbers; it also picks the right store
  // for the profile.
  for (int p = 1; p <= kPlayers; p++) reload_player_display(m, p);
}

void read_hotkey_labels(LauncherModel* m) {
  // Defaults go in first, so they remain for a missing file and for hotkeys that [KeyMap] doesn't
  // mention. If a key occurs twice among the entries, the later one wins.
  for (int s = 0; s < LAUNCHER_HOTKEYS; s++) copy_text(m->hotkey_label[s], kHotkeys[s].default_label);
  size_t length = 0;
  char* text = read_whole(config_path(), &length);
  if (!text) return;
  for (const auto& [key, value] : vor_binds::keymap_entries(std::string_view(text, length)))
    for (int s = 0; s < LAUNCHER_HOTKEYS; s++)
      if (vor_binds::iequals(key, kHotkeys[s].config_key)) copy_text(m->hotkey_label[s], value.c_str());
  // Released only after the loop, since the view being parsed refers to this buffer.
  std::free(text);
}

}  // namespace

// Gives the path as the host passed it, empty when there was none, whereas
// launcher_binds_keybinds_path puts "keybinds.ini" in its place.
const char* vor_launcher::binds_keybinds_path_given() { return s_layer.keybinds_path.c_str(); }

extern "C" {

const char* launcher_binds_config_path(void) { return config_path(); }
const char* launcher_binds_keybinds_path(void) { return keybinds_path(); }
const char* launcher_binds_input_path(void) { return input_path(); }

void launcher_binds_load(LauncherModel* m, const char* config, const char* keybinds) {
  // Comes before the model check, so the path getters answer correctly even when there is no model
  // to fill.
  set_paths(config, keybinds);
  if (!m || !m->profile) return;
  if (is_psx(m)) {
    rui_psx_binds_init(keybinds_path());
    rui_psx_pad_binds_init(input_path());
    // Needs the gamepad store initialised just above, because the names come from input.ini.
    launcher_binds_hydrate_psx_pad_names(m);
  } else {
    vor_launcher::other_binds_load(m);
  }
  refresh_all(m);
  launcher_binds_refresh_camera(m);
  read_hotkey_labels(m);
}

void launcher_binds_refresh(LauncherModel* m) {
  if (m && m->profile) refresh_all(m);
}

void reload_player_display(LauncherModel* m, int player) {
  // Everything that is not the PlayStation profile, a null model included, is passed on, so the
  // checks below apply to the PlayStation only.
  if (!is_psx(m)) return vor_launcher::other_reload_player_display(m, player);
  if (!player_ok(player)) return;
  const int idx = player - 1;
  refresh_key_labels(m, idx);
  for (int i = 0; i < kInputs; i++) refresh_pad_label(m, idx, i);
}

// ---- [SECTION] Bindings ------------------------------------------------------------------

void launcher_binds_set_button(LauncherModel* m, int player, int input, int32_t key) {
  if (!is_psx(m)) return vor_launcher::other_set_button(m, player, input, key);
  launcher_binds_set_button_slot(m, player, input, 0, key);
}

void launcher_binds_set_button_slot(LauncherModel* m, int player, int input, int slot, int32_t key) {
  // Unlike launcher_binds_set_button, this has no branch for other profiles: for them the call
  // does nothing.
  if (!is_psx(m) || !player_ok(player) || input < 0 || input >= kInputs) return;
  rui_psx_binds_set_slot(keybinds_path(), player - 1, input, slot, key);
  // Refreshes the player's full row, not just this input. With the default keys, binding 27 to
  // input 0 also takes it off input 6, so two labels change.
  refresh_key_labels(m, player - 1);
}

void launcher_binds_set_pad_button(LauncherModel* m, int player, int input, int kind, int sdl_index,
                                   int direction) {
  if (!is_psx(m)) return vor_launcher::other_set_pad_button(m, player, input, kind, sdl_index, direction);
  if (!player_ok(player) || input < 0 || input >= kInputs) return;
  const int idx = player - 1;
  const char* guid = m->settings.pad_guid[idx];
  // Gamepad bindings are stored per GUID, so without one there is nothing to file them under.
  if (!guid[0]) return;
  rui_psx_pad_binds_set(input_path(), guid, input, kind, sdl_index, direction);
  rui_psx_pad_binds_remember(input_path(), guid, m->pad_display_name[idx], -1);
  refresh_pad_label(m, idx, input);
}

void launcher_binds_save_psx_keyboard(LauncherModel* m, int player) {
  if (!is_psx(m) || !player_ok(player)) return;
  rui_psx_binds_save(keybinds_path());
  reload_player_display(m, player);
}

void launcher_binds_reset_player(LauncherModel* m, int player) {
  if (!is_psx(m)) return vor_launcher::other_reset_player(m, player);
  if (!player_ok(player)) return;
  const char* guid = m->settings.pad_guid[player - 1];
  // The GUID alone decides: with one, that device's bindings are reset and the keyboard row stays
  // as it is; without one, the keyboard row is reset.
  if (guid[0])
    rui_psx_pad_binds_reset(input_path(), guid);
  else
    rui_psx_binds_reset(keybinds_path(), player - 1);
  reload_player_display(m, player);
}

// Only N64 gamepad players: the PlayStation's gamepad bindings are captured
// through the pad store.
int launcher_binds_wants_pad_capture(LauncherModel* m, int player) {
  return vor_launcher::other_wants_pad_capture(m, player);
}

// ---- [SECTION] Gamepad assignment and profiles ---------------------------------------------

int psx_guid_claimed_by_other(const LauncherModel* m, int player_index, const char* guid) {
  // An empty GUID is never claimed. The comparison is by GUID and not by instance, so two
  // connected pads with equal GUIDs count as the same device.
  if (!m || !guid || !guid[0]) return 0;
  for (int q = 0; q < kPlayers; q++)
    if (q != player_index && m->settings.source[q] == kSourceGamepad && std::strcmp(m->settings.pad_guid[q], guid) == 0)
      return 1;
  return 0;
}

void launcher_binds_sync_psx_pad_sources(LauncherModel* m, const LauncherPadInfo* pads, int count) {
  if (!is_psx(m)) return;
  // With the count at 0, neither the search loops nor pads[0] touch the null array.
  if (!pads) count = 0;
  const int players = launcher_model_visible_player_count(m);
  for (int p = 0; p < players; p++) {
    if (m->settings.source[p] != kSourceGamepad) continue;
    if (!m->settings.pad_guid[p][0]) {
      if (count > 0) {
        // The first pad is the fallback when each one is claimed. With pads A and B and player 0
        // on A, player 1 gets B; with A alone, both players share it.
        const LauncherPadInfo* pick = &pads[0];
        for (int i = 0; i < count; i++)
          if (pads[i].guid[0] && !psx_guid_claimed_by_other(m, p, pads[i].guid)) {
            pick = &pads[i];
            break;
          }
        launcher_model_set_source(m, p, kSourceGamepad, pick->instance_id, pick->name, pick->guid);
      } else {
        char guid[40], label[64];
        // With nothing connected, the first remembered device that no other gamepad player holds
        // is taken, with instance 0. Here nothing is shared: if all are claimed, the player stays
        // without a GUID. The loop ends when the store has no entry at k.
        for (int k = 0; launcher_binds_psx_known_at(m, k, guid, sizeof guid, label, sizeof label); k++) {
          if (psx_guid_claimed_by_other(m, p, guid)) continue;
          const std::string name = proper_name(label) ? std::string(label) : fallback_name(guid);
          launcher_model_set_source(m, p, kSourceGamepad, 0, name.c_str(), guid);
          break;
        }
      }
      // Still empty when no device was found or the picked pad reports no GUID; the steps below
      // need one.
      if (!m->settings.pad_guid[p][0]) continue;
    }
    const char* guid = m->settings.pad_guid[p];
    const LauncherPadInfo* pad = connected_pad(pads, count, guid);
    if (!pad) {
      // For a disconnected pad the stored name comes first, then a proper name already shown, then
      // the fallback made from the GUID.
      const std::string stored = stored_name(guid);
      if (!stored.empty())
        copy_text(m->pad_display_name[p], stored.c_str());
      else if (!proper_name(m->pad_display_name[p]))
        copy_text(m->pad_display_name[p], fallback_name(guid).c_str());
      m->pad_instance[p] = 0;
      continue;
    }
    m->pad_instance[p] = pad->instance_id;
    // A custom name wins over the one the device reports. Otherwise the reported name is stored
    // only when it differs from the one shown, so repeated polls with an unchanged name don't
    // write input.ini again.
    if (rui_psx_pad_binds_name_is_custom(input_path(), guid)) {
      copy_text(m->pad_display_name[p], stored_name(guid).c_str());
    } else if (proper_name(pad->name) && std::strcmp(pad->name, m->pad_display_name[p]) != 0) {
      copy_text(m->pad_display_name[p], pad->name);
      rui_psx_pad_binds_remember(input_path(), guid, pad->name, -1);
    }
  }
}

void launcher_binds_prepare_psx_launch(LauncherModel* m, const LauncherPadInfo* pads, int count) {
  if (!is_psx(m)) return;
  if (!pads) count = 0;
  // Covers all players, while the sync after each poll handles just the visible ones.
  for (int p = 0; p < kPlayers; p++) {
    if (m->settings.source[p] != kSourceGamepad) continue;
    if (!m->settings.pad_guid[p][0] && count > 0) {
      const LauncherPadInfo* pick = &pads[0];
      for (int i = 0; i < count; i++) {
        bool taken = false;
        // Looks at earlier players only, as they have been settled by now. With pads A and B and
        // two players without a GUID, player 0 takes A, then player 1 finds A taken and gets B.
        for (int q = 0; q < p && !taken; q++)
          taken = m->settings.source[q] == kSourceGamepad && std::strcmp(m->settings.pad_guid[q], pads[i].guid) == 0;
        if (!taken) {
          pick = &pads[i];
          break;
        }
      }
      launcher_model_set_source(m, p, kSourceGamepad, pick->instance_id, pick->name, pick->guid);
    }
    const char* guid = m->settings.pad_guid[p];
    if (!guid[0]) continue;
    // Passed back to the store with the profile below, so saving keeps the custom mark as it was.
    const int custom = rui_psx_pad_binds_name_is_custom(input_path(), guid);
    std::string name;
    if (custom) {
      name = stored_name(guid);
      if (name.empty()) name = fallback_name(guid);
    } else {
      name = proper_name(m->pad_display_name[p]) ? std::string(m->pad_display_name[p]) : fallback_name(guid);
      const LauncherPadInfo* pad = connected_pad(pads, count, guid);
      if (pad && pad->name[0]) {
        name = pad->name;
        copy_text(m->pad_display_name[p], pad->name);
        m->pad_instance[p] = pad->instance_id;
      }
    }
    // Saves the dead zone limited to 0 to 100, so 140 is stored as 100, while the model's own
    // value stays unchanged.
    rui_psx_pad_binds_save_profile(input_path(), guid, name.c_str(), custom, clamp_percent(m->settings.deadzone[p]));
  }
}

void launcher_binds_apply_psx_pad_profile(LauncherModel* m, int player_index) {
  if (!is_psx(m)) return;
  // An index out of range is moved to the nearest player instead of being refused: -1 becomes 0.
  const int idx = std::clamp(player_index, 0, kPlayers - 1);
  const char* guid = m->settings.pad_guid[idx];
  if (m->settings.source[idx] != kSourceGamepad || !guid[0]) return;
  const std::string stored = stored_name(guid);
  if (!stored.empty()) copy_text(m->pad_display_name[idx], stored.c_str());
  // Replaces the model's dead zone with the stored one, so an unsaved change to it is lost here.
  m->settings.deadzone[idx] = rui_psx_pad_binds_deadzone(input_path(), guid);
  reload_player_display(m, idx + 1);
}

void launcher_binds_rename_psx_gamepad(LauncherModel* m, int player, const char* name) {
  if (!is_psx(m) || !player_ok(player) || !name || !name[0]) return;
  const char* guid = m->settings.pad_guid[player - 1];
  if (!guid[0]) return;
  rui_psx_pad_binds_rename(input_path(), guid, name);
  copy_text(m->pad_display_name[player - 1], name);
}

void launcher_binds_save_psx_gamepad(LauncherModel* m, int player) {
  if (!is_psx(m) || !player_ok(player)) return;
  const int idx = player - 1;
  const char* guid = m->settings.pad_guid[idx];
  if (m->settings.source[idx] != kSourceGamepad || !guid[0]) return;
  // A missing or generic name is replaced by the fallback before saving, and the model then shows
  // the same name that was stored.
  const std::string name = proper_name(m->pad_display_name[idx]) ? std::string(m->pad_display_name[idx])
                                                                  : fallback_name(guid);
  rui_psx_pad_binds_save_profile(input_path(), guid, name.c_str(), rui_psx_pad_binds_name_is_custom(input_path(), guid),
                                 clamp_percent(m->settings.deadzone[idx]));
  copy_text(m->pad_display_name[idx], name.c_str());
  reload_player_display(m, player);
}

void launcher_binds_delete_psx_gamepad(LauncherModel* m, int player) {
  if (!is_psx(m) || !player_ok(player)) return;
  // A copy, not a pointer into the model: the loop below changes the players' sources while the
  // GUID is still needed to compare the remaining ones.
  const std::string guid = m->settings.pad_guid[player - 1];
  if (guid.empty()) return;
  rui_psx_pad_binds_delete(input_path(), guid.c_str());
  // Every gamepad player on the deleted device is moved to source 1 with no name or GUID, which is
  // why all labels are refreshed afterwards.
  for (int q = 0; q < kPlayers; q++)
    if (m->settings.source[q] == kSourceGamepad && guid == m->settings.pad_guid[q])
      launcher_model_set_source(m, q, 1, 0, nullptr, nullptr);
  refresh_all(m);
}

int launcher_binds_psx_known_count(LauncherModel* m) {
  return is_psx(m) ? rui_psx_pad_binds_known_count(input_path()) : 0;
}

int launcher_binds_psx_known_at(LauncherModel* m, int position, char* guid_out, size_t guid_capacity,
                                char* name_out, size_t name_capacity) {
  // Returning 0 also ends loops that step through positions until nothing is found.
  if (!is_psx(m)) return 0;
  return rui_psx_pad_binds_known_at(input_path(), position, guid_out, guid_capacity, name_out, name_capacity);
}

int launcher_binds_psx_name_is_custom(LauncherModel* m, const char* guid) {
  if (!is_psx(m) || !guid || !guid[0]) return 0;
  return rui_psx_pad_binds_name_is_custom(input_path(), guid);
}

void launcher_binds_hydrate_psx_pad_names(LauncherModel* m) {
  if (!is_psx(m)) return;
  for (int p = 0; p < kPlayers; p++) {
    const char* guid = m->settings.pad_guid[p];
    // Only names that are missing or generic are filled in; a proper name already in the model is
    // kept.
    if (m->settings.source[p] != kSourceGamepad || !guid[0] || proper_name(m->pad_display_name[p])) continue;
    const std::string stored = stored_name(guid);
    copy_text(m->pad_display_name[p], (stored.empty() ? fallback_name(guid) : stored).c_str());
  }
}

// ---- [SECTION] Hotkeys ---------------------------------------------------------------------

void launcher_binds_set_hotkey(LauncherModel* m, int slot, int32_t key_code, int32_t modifiers) {
  if (!m || !m->profile || slot < 0 || slot >= LAUNCHER_HOTKEYS) return;
  std::string value;
  // Key code 0 and a key SDL has no name for both leave the value empty, which unbinds the hotkey
  // whatever the modifiers are.
  const char* name = key_code != 0 ? SDL_GetKeyName((SDL_Keycode)key_code) : nullptr;
  if (name && name[0]) {
    // Each mask covers the left and right key, so either one counts. Key code 114 with modifiers
    // 0x0040 (left Ctrl) gives "Ctrl+R".
    if (modifiers & SDL_KMOD_CTRL) value += "Ctrl+";
    if (modifiers & SDL_KMOD_ALT) value += "Alt+";
    if (modifiers & SDL_KMOD_SHIFT) value += "Shift+";
    value += name;
    // The limit of 63 bytes applies to the modifiers and key name together.
    if (value.size() > 63) value.resize(63);
  }
  launcher_ini_kv_write(config_path(), "KeyMap", kHotkeys[slot].config_key, value.c_str());
  // "(unbound)" is for display only; config.ini receives the empty value.
  copy_text(m->hotkey_label[slot], value.empty() ? "(unbound)" : value.c_str());
}

}  // extern "C"
