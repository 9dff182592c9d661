// The Controller page's model operations: how many players show, the
// multitap and virtual stylus switches, pad modes and the active button
// count, where each player's input comes from, the mouse and gyro options,
// and the binding capture state (a button, a shortcut, a hotkey, a camera
// key, or map all). The views' event loop drives the captures and stores
// PlayStation player bindings through the bindings layer.
//
// [SECTION] Players, multitap, stylus
// [SECTION] Pad mode and sources
// [SECTION] Mouse and gyro
// [SECTION] Capture
#include <algorithm>
#include <cstring>

#include "launcher/launcher_internal.h"
#include "launcher/launcher_players.h"

namespace {

using vor_launcher::copy_text;

// Edits the settings and capture fields of a LauncherModel in place and keeps no state of its own.
// Out-of-range player numbers are folded into range, and optional features are gated by the
// model's offer flags or its profile. A capture starts with a begin function that records its
// target in the model; a set_captured function then writes the value if its kind fits. Storing
// does not end the capture, so the caller must follow with an advance or a cancel. Map all repeats
// this cycle over kPsxGamepadBindOrder.
constexpr int kMaxPlayers = RECOMP_LAUNCHER_PLAYERS;
// A source of 0 means none. launcher_model_cycle_player_src depends on the three values being 0, 1
// and 2 in a row.
constexpr int kSourceKeyboard = 1, kSourceGamepad = 2;
constexpr int32_t kAnalog = 1, kDigital = 2;

int clamp_player(int player) { return std::clamp(player, 0, kMaxPlayers - 1); }

// Accepts a null model, so callers may use it as their only null check.
bool is_psx(const LauncherModel* m) {
  return m && m->profile && m->profile->id && std::strcmp(m->profile->id, "psx") == 0;
}

// When this holds, pad modes are ids from the profile's own list and kAnalog and kDigital carry no
// meaning.
bool has_pad_mode_list(const LauncherModel* m) {
  return m->profile && m->profile->pad_modes && m->profile->pad_mode_count > 0;
}

// Sources set the pad mode only where the user could set it and the modes
// are the plain analog/digital pair.
bool sources_set_pad_mode(const LauncherModel* m) {
  return m->offer_pad_mode && m->pad_mode_selectable && !has_pad_mode_list(m);
}

// Buttons a capture may bind: the profile's (at most 24), 12 without one.
int capture_button_count(const LauncherModel* m) {
  // Ignores the pad mode, unlike launcher_model_active_button_count. A capture can therefore start
  // on a button the current mode lacks, and store_captured then drops its value.
  return m->profile ? std::clamp<int32_t>(m->profile->button_count, 0, RECOMP_LAUNCHER_BUTTONS) : 12;
}

// Map all listens to the pad only when the player's source is a gamepad with a stored GUID;
// otherwise it asks for keys.
bool map_all_with_gamepad(const LauncherModel* m) {
  const int p = clamp_player(m->player);
  return m->settings.source[p] == kSourceGamepad && m->settings.pad_guid[p][0];
}

// A player-button capture of button (0 or 1 slot), by key or by gamepad.
void start_capture(LauncherModel* m, int button, int slot, bool pad) {
  m->capture_active = 1;
  m->capture_button = button;
  m->capture_slot = slot;
  m->capture_mouse_ok = 1;
  m->capture_pad = pad ? 1 : 0;
  m->capture_shortcut = 0;
  m->hotkey_capture_active = 0;
  m->camera_capture_active = 0;
}

// A captured key (or gamepad code) into the shortcut or the player's button
// the running capture is for; the capture stays on.
void store_captured(LauncherModel* m, int32_t value, bool pad) {
  // Input of the wrong kind is ignored: a key pressed while a pad input is awaited changes
  // nothing, and the capture goes on waiting.
  if (!m || !m->capture_active || (m->capture_pad != 0) != pad) return;
  const int b = m->capture_button;
  if (m->capture_shortcut) {
    // The index is checked against both the model's count and the array size, since the count
    // alone need not fit the array.
    if (b >= 0 && b < m->shortcut_count && b < RECOMP_LAUNCHER_SHORTCUTS)
      (pad ? m->settings.shortcut_pads : m->settings.shortcut_keys)[b] = value;
    return;
  }
  const int p = clamp_player(m->player);
  if (b >= 0 && b < launcher_model_active_button_count(m, p))
    (pad ? m->settings.pad_binds : m->settings.key_binds)[p][b] = value;
}

}  // namespace

extern "C" {

// The order in which map all asks for buttons; the values are button indexes. Each index appears
// once, so a full run visits every button.
const int32_t kPsxGamepadBindOrder[RECOMP_LAUNCHER_BUTTONS] = {
    0, 1, 2, 3, 16, 17, 18, 19, 6, 5, 7, 4, 20, 21, 22, 23, 8, 9, 10, 11, 14, 15, 12, 13,
};

// ---- [SECTION] Players, multitap, stylus -----------------------------------------------

int launcher_model_visible_player_count(const LauncherModel* m) {
  if (!m) return 1;
  const int n = std::clamp<int32_t>(m->player_count, 1, kMaxPlayers);
  if (m->player_count > 2 && is_psx(m)) return m->settings.multitap ? n : 2;
  return n;
}

int launcher_model_multitap_available(const LauncherModel* m) { return m && m->player_count > 2 && is_psx(m) ? 1 : 0; }

int launcher_model_multitap_enabled(const LauncherModel* m) {
  return launcher_model_multitap_available(m) && m->settings.multitap ? 1 : 0;
}

void launcher_model_toggle_multitap(LauncherModel* m) {
  if (!m || m->player_count < 3 || !is_psx(m)) return;
  m->settings.multitap = m->settings.multitap ? 0 : 1;
  const int limit = m->settings.multitap ? std::min<int32_t>(m->player_count, kMaxPlayers) : 2;
  // Switching the multitap off hides the players past the second, so a selection of index 3 moves
  // back to index 1, the last one still shown.
  if (m->player >= limit) m->player = limit - 1;
}

int launcher_model_multitap_analog_available(const LauncherModel* m) {
  if (!launcher_model_multitap_available(m)) return 0;
  // Only a pad mode fixed to digital rules the analog option out; a selectable mode keeps it on
  // offer whatever is chosen now.
  return !m->pad_mode_selectable && m->fixed_pad_mode == kDigital ? 0 : 1;
}

int launcher_model_multitap_analog_enabled(const LauncherModel* m) {
  return launcher_model_multitap_analog_available(m) && m->settings.multitap_analog ? 1 : 0;
}

void launcher_model_toggle_multitap_analog(LauncherModel* m) {
  if (launcher_model_multitap_analog_available(m)) m->settings.multitap_analog = m->settings.multitap_analog ? 0 : 1;
}

int launcher_model_virtual_stylus_available(const LauncherModel* m) { return m && m->offer_virtual_stylus ? 1 : 0; }

// 0 counts as on: off is any negative value.
int launcher_model_virtual_stylus_enabled(const LauncherModel* m) {
  return launcher_model_virtual_stylus_available(m) && m->settings.virtual_stylus >= 0 ? 1 : 0;
}

void launcher_model_toggle_virtual_stylus(LauncherModel* m) {
  // Writes 1 or -1, never 0: the untouched value 0 counts as on, so the first toggle gives -1 and
  // the next gives 1.
  if (launcher_model_virtual_stylus_available(m)) m->settings.virtual_stylus = m->settings.virtual_stylus >= 0 ? -1 : 1;
}

// ---- [SECTION] Pad mode and sources ------------------------------------------------------

void launcher_model_set_pad_mode(LauncherModel* m, int player, int32_t mode) {
  if (!m || !m->offer_pad_mode || !m->pad_mode_selectable) return;
  // There are two pad mode slots here: player 0 uses the first and all later players share the
  // second.
  const int slot = player <= 0 ? 0 : 1;
  if (has_pad_mode_list(m)) {
    // Only an id found in the profile's list is stored; an unknown one leaves the mode as it was.
    for (int32_t i = 0; i < m->profile->pad_mode_count; i++)
      if (m->profile->pad_modes[i].id == mode) m->settings.pad_mode[slot] = mode;
    return;
  }
  if (mode >= kDigital)
    m->settings.pad_mode[slot] = kDigital;
  else if (m->settings.source[slot] != kSourceKeyboard)
    m->settings.pad_mode[slot] = kAnalog;  // a keyboard player takes digital only
}

// Starts from the profile's count and lets the current pad mode override it. A mode id missing
// from the list keeps the profile's count, and no profile at all gives 12.
int launcher_model_active_button_count(const LauncherModel* m, int player) {
  if (!m || !m->profile) return 12;
  int32_t count = m->profile->button_count;
  if (has_pad_mode_list(m)) {
    const int32_t mode = m->settings.pad_mode[player <= 0 ? 0 : 1];
    for (int32_t i = 0; i < m->profile->pad_mode_count; i++)
      if (m->profile->pad_modes[i].id == mode) count = m->profile->pad_modes[i].button_count;
  }
  return std::clamp<int32_t>(count, 0, RECOMP_LAUNCHER_BUTTONS);
}

void launcher_model_set_source(LauncherModel* m, int player, int kind, int32_t instance, const char* name,
                               const char* guid) {
  if (!m) return;
  const int p = clamp_player(player);
  m->settings.source[p] = std::clamp(kind, 0, 2);
  if (kind == kSourceGamepad) {
    m->pad_instance[p] = instance;
    copy_text(m->pad_display_name[p], name ? name : "Gamepad");
    copy_text(m->settings.pad_guid[p], guid ? guid : "");
  } else {
    // Leaving the gamepad source drops the device's instance, name and GUID together, so no label
    // or map-all run picks up a stale pad.
    m->pad_instance[p] = 0;
    m->pad_display_name[p][0] = '\0';
    m->settings.pad_guid[p][0] = '\0';
  }
  if (!sources_set_pad_mode(m)) return;
  if (kind == kSourceKeyboard)
    m->settings.pad_mode[p] = kDigital;
  else if (kind >= kSourceGamepad)
    m->settings.pad_mode[p] = kAnalog;
}

int launcher_model_cycle_player_src(LauncherModel* m, int player) {
  const int p = clamp_player(player);
  if (!m) return p;
  // Steps none, keyboard, gamepad and back to none: 2 gives (2 + 1) % 3 = 0. A stored value out of
  // range is clamped first.
  const int32_t next = (std::clamp<int32_t>(m->settings.source[p], 0, 2) + 1) % 3;
  m->settings.source[p] = next;
  // Moving to none leaves the pad mode alone.
  if (sources_set_pad_mode(m)) {
    if (next == kSourceKeyboard) m->settings.pad_mode[p] = kDigital;
    if (next == kSourceGamepad) m->settings.pad_mode[p] = kAnalog;
  }
  return p;
}

void launcher_model_set_mouse_source(LauncherModel* m, int on) {
  if (!m || !m->offer_mouse) return;
  // Player 0 becomes a keyboard player whether the mouse is switched on or off; only mouse_enabled
  // differs. The gamepad fields are cleared with it, as in launcher_model_set_source.
  m->settings.source[0] = kSourceKeyboard;
  m->pad_instance[0] = 0;
  m->pad_display_name[0][0] = '\0';
  m->settings.pad_guid[0][0] = '\0';
  if (sources_set_pad_mode(m)) m->settings.pad_mode[0] = kDigital;
  m->settings.mouse_enabled = on ? 1 : 0;
}

const char* launcher_model_player_src_label(const LauncherModel* m, int player) {
  if (!m) return "None";
  const int p = clamp_player(player);
  switch (std::clamp<int32_t>(m->settings.source[p], 0, 2)) {
    case 0: return "None";
    case 1: return player < 1 && m->offer_mouse && m->settings.mouse_enabled ? "Keyboard + Mouse" : "Keyboard";
    default:
      // A specific device name comes first, then the GUID, which still tells two pads apart when
      // the name is just "Gamepad", and the plain word last.
      if (m->pad_display_name[p][0] && std::strcmp(m->pad_display_name[p], "Gamepad") != 0)
        return m->pad_display_name[p];
      return m->settings.pad_guid[p][0] ? m->settings.pad_guid[p] : "Gamepad";
  }
}

void launcher_model_deadzone_delta(LauncherModel* m, int player, int delta) {
  if (!m) return;
  const int p = clamp_player(player);
  // The sum is taken in 64 bits, so a large delta cannot overflow before the clamp: 95 plus 10
  // gives 100.
  m->settings.deadzone[p] = (int32_t)std::clamp<int64_t>((int64_t)m->settings.deadzone[p] + delta, 0, 100);
}

// ---- [SECTION] Mouse and gyro --------------------------------------------------------------

void launcher_model_set_mouse_sensitivity(LauncherModel* m, float s) {
  // The negated comparison also catches NaN, which fails every comparison and so becomes 0.01
  // instead of being stored.
  if (m) m->settings.mouse_sensitivity = !(s >= 0.01f) ? 0.01f : s > 0.5f ? 0.5f : s;
}

void launcher_model_toggle_mouse_invert_x(LauncherModel* m) {
  if (m) m->settings.mouse_invert_x = m->settings.mouse_invert_x ? 0 : 1;
}

void launcher_model_toggle_mouse_invert_y(LauncherModel* m) {
  if (m) m->settings.mouse_invert_y = m->settings.mouse_invert_y ? 0 : 1;
}

void launcher_model_set_mouse_bind(LauncherModel* m, int index, int32_t value) {
  // Every negative value is stored as -1, so there is one form of it to test for.
  if (m && index >= 0 && index < 3) m->settings.mouse_binds[index] = value < 0 ? -1 : value;
}

void launcher_model_set_gyro_sensitivity(LauncherModel* m, float s) {
  // Limits the value to 0.25 to 4, with NaN again going to the lower end.
  if (m && m->offer_gyro) m->settings.gyro_sensitivity = !(s >= 0.25f) ? 0.25f : s > 4.0f ? 4.0f : s;
}

// ---- [SECTION] Capture ---------------------------------------------------------------------

int launcher_model_begin_capture(LauncherModel* m, int button) {
  return launcher_model_begin_capture_slot(m, button, 0);
}

// Returns the number of bindable buttons even when the button is out of range and nothing starts,
// so the result does not tell whether a capture is running. Any slot other than 1 means slot 0.
int launcher_model_begin_capture_slot(LauncherModel* m, int button, int slot) {
  if (!m) return 0;
  const int count = capture_button_count(m);
  if (button >= 0 && button < count) start_capture(m, button, slot == 1 ? 1 : 0, false);
  return count;
}

void launcher_model_begin_pad_capture(LauncherModel* m, int button) {
  if (!m) return;
  if (button >= 0 && button < capture_button_count(m))
    start_capture(m, button, 0, true);
  else if (m->capture_active)
    m->capture_pad = 1;  // the running capture takes a gamepad input instead
}

void launcher_model_begin_assist_capture(LauncherModel* m, int index, int pad) {
  if (!m || !m->offer_shortcuts || index < 0 || index >= m->shortcut_count) return;
  // The index goes into capture_button, the field player buttons use too; capture_shortcut is what
  // sends the value to the shortcut arrays in store_captured.
  m->capture_active = 1;
  m->capture_shortcut = 1;
  m->hotkey_capture_active = 0;
  m->capture_pad = pad ? 1 : 0;
  m->capture_button = index;
  m->capture_slot = 0;
}

void launcher_model_begin_hk_capture(LauncherModel* m, int slot) {
  if (!m || slot < 0 || slot >= LAUNCHER_HOTKEYS) return;
  // A button capture in progress is dropped, so one key press cannot serve both.
  m->capture_active = 0;
  m->camera_capture_active = 0;
  m->hotkey_capture_active = 1;
  m->hotkey_capture_slot = slot;
}

void launcher_model_begin_camera_capture(LauncherModel* m, int action) {
  // Actions run from 0 to 11; anything else leaves a running capture untouched.
  if (!m || action < 0 || action > 11) return;
  m->capture_active = 0;
  m->capture_pad = 0;
  m->hotkey_capture_active = 0;
  m->camera_capture_active = 1;
  m->camera_capture_action = action;
}

void launcher_model_begin_map_all(LauncherModel* m) {
  // This check also turns away a null model. The bind order exists for PlayStation profiles only.
  if (!is_psx(m)) return;
  m->map_all_active = 1;
  m->capture_wait_rest = 0;
  m->map_all_step = 0;
  start_capture(m, kPsxGamepadBindOrder[0], 0, map_all_with_gamepad(m));
}

void launcher_model_map_all_advance(LauncherModel* m) {
  if (!m || !m->map_all_active) return;
  // Takes the step just done and moves on in one go: after step 3 the counter is 4 and the next
  // button is entry 4 of the order, button 16.
  const int finished = m->map_all_step++;
  // The last entry is done, so the run ends here, before the table could be read past its end.
  if (finished >= RECOMP_LAUNCHER_BUTTONS - 1) {
    m->map_all_active = 0;
    m->capture_wait_rest = 0;
    m->capture_active = 0;
    m->capture_pad = 0;
    m->map_all_step = 0;
    return;
  }
  const int button = kPsxGamepadBindOrder[m->map_all_step];
  const bool in_count = button < capture_button_count(m);
  if (map_all_with_gamepad(m)) {
    m->capture_wait_rest = 1;  // the pad must come back to rest before the next input counts
    if (in_count)
      start_capture(m, button, 0, true);
    else if (m->capture_active)
      m->capture_pad = 1;
  } else {
    // Keys need no return to rest, so the next press counts at once.
    m->capture_wait_rest = 0;
    if (in_count) start_capture(m, button, 0, false);
  }
}

void launcher_model_set_captured_key(LauncherModel* m, int32_t key) { store_captured(m, key, false); }

void launcher_model_set_captured_pad(LauncherModel* m, int32_t code) { store_captured(m, code, true); }

// Ends button and shortcut captures and also a map-all run, whose step goes back to 0. Hotkey and
// camera captures have their own cancel functions and are left running. Bindings already stored
// stay.
void launcher_model_cancel_capture(LauncherModel* m) {
  if (!m) return;
  m->capture_active = 0;
  m->capture_pad = 0;
  m->capture_shortcut = 0;
  m->map_all_active = 0;
  m->capture_wait_rest = 0;
  m->map_all_step = 0;
}

void launcher_model_cancel_hk_capture(LauncherModel* m) {
  if (m) m->hotkey_capture_active = 0;
}

void launcher_model_cancel_camera_capture(LauncherModel* m) {
  if (m) m->camera_capture_active = 0;
}

void launcher_model_reset_player_bindings(LauncherModel* m, int player) {
  // Without loaded defaults the copy would overwrite the player's bindings with meaningless
  // values, so it is refused.
  if (!m || !m->offer_shortcuts || !m->has_defaults) return;
  const int p = clamp_player(player);
  std::memcpy(m->settings.key_binds[p], m->defaults.key_binds[p], sizeof m->settings.key_binds[p]);
  std::memcpy(m->settings.pad_binds[p], m->defaults.pad_binds[p], sizeof m->settings.pad_binds[p]);
}

void launcher_model_reset_assist_bindings(LauncherModel* m) {
  if (!m || !m->offer_shortcuts) return;
  // shortcut_defaults holds all the keys first and then all the pad codes, so the pad default of
  // shortcut i sits RECOMP_LAUNCHER_SHORTCUTS entries further on.
  for (int i = 0; i < RECOMP_LAUNCHER_SHORTCUTS; i++) {
    m->settings.shortcut_keys[i] = m->shortcut_defaults[i];
    m->settings.shortcut_pads[i] = m->shortcut_defaults[RECOMP_LAUNCHER_SHORTCUTS + i];
  }
}

}  // extern "C"
