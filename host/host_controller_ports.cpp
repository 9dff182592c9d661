// Controller ports: the two PlayerInput records, their set-up from the
// settings, the input mapping bring-up (input.ini, keyboard binds, dead
// zones) and the assignment of connected SDL gamepads to gamepad ports.
// Emulation thread only; gamepads are opened and closed only here.
#include <SDL3/SDL.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "host/host_controller.h"
#include "host/host_internal.h"
#include "host/host_keybinds.h"
#include "launcher/binds_files.h"
#include "platform/file.h"
#include "psx-runtime/config/user_settings.h"
#include "psx-runtime/devices/sio.h"

namespace vor_host {
namespace {

// The single record behind controller_state(), which hands out a reference, so the map code and
// the pad sampler work on this same object without any locking.
ControllerState s_controllers;

// Does nothing on a port without a gamepad, so repeated calls are harmless. The GUID is kept on
// purpose of the next assignment: open_gamepad_for then prefers the same device.
void release_gamepad(PlayerInput& in) {
  if (!in.gamepad) return;
  // Motors are stopped while the handle is still valid, since it cannot be used after the close.
  if (in.rumble[0] || in.rumble[1]) SDL_RumbleGamepad(in.gamepad, 0, 0, 0);
  SDL_CloseGamepad(in.gamepad);
  in.gamepad = nullptr;
  in.joystick_id = -1;
  std::fill(std::begin(in.rumble), std::end(in.rumble), 0);
}

// An SDL GUID is 32 hex digits, so it fits the 40-byte field with its terminator.
void guid_text(SDL_JoystickID id, char out[40]) {
  char buf[64] = {};
  SDL_GUIDToString(SDL_GetJoystickGUIDForID(id), buf, (int)sizeof buf);
  std::snprintf(out, 40, "%s", buf);
}

// The first free gamepad whose GUID is the port's, else the first free one.
void open_gamepad_for(int port) {
  PlayerInput& in = s_controllers.players[port];
  // port ^ 1 turns 0 into 1 and 1 into 0, so port has to be one of these two.
  const PlayerInput& other = s_controllers.players[port ^ 1];
  int count = 0;
  SDL_JoystickID* ids = SDL_GetJoysticks(&count);
  if (!ids) return;
  SDL_JoystickID chosen = 0, first = 0;
  for (int i = 0; i < count; i++) {
    const SDL_JoystickID id = ids[i];
    if (!SDL_IsGamepad(id)) continue;
    // Keeps both ports from sharing one device.
    if (other.gamepad && other.joystick_id == (int32_t)id) continue;
    // SDL never uses 0 as a joystick id, so 0 can stand for "none found" in both first and chosen.
    if (!first) first = id;
    char guid[40];
    guid_text(id, guid);
    // With free gamepads 3 and 5 and a port GUID matching 5, first becomes 3 but chosen becomes 5;
    // without a match the port takes 3.
    if (in.guid[0] && std::strcmp(guid, in.guid) == 0) {
      chosen = id;
      break;
    }
  }
  // The list belongs to the caller and is released before the early returns that follow.
  SDL_free(ids);
  if (!chosen) chosen = first;
  if (!chosen) return;
  SDL_Gamepad* pad = SDL_OpenGamepad(chosen);
  if (!pad) return;
  in.gamepad = pad;
  const SDL_JoystickID jid = SDL_GetGamepadID(pad);
  in.joystick_id = jid ? (int32_t)jid : -1;
  // Stores the GUID of the device actually opened, even when it was only the fallback.
  // controller_map_for uses it to find the device's map, and a later reassignment looks for this
  // device first.
  guid_text(chosen, in.guid);
  in.rumble[0] = in.rumble[1] = 0;
  const char* name = SDL_GetGamepadName(pad);
  std::printf("tarvel runtime: opened controller for slot: %s\n", name ? name : "(unnamed)");
}

// Connected, analog and config-capable flags of a port outside netplay.
void present_port(int port, bool analog, bool config_capable) {
  const PadHostOps& ops = pad_state().ops;
  const PlayerInput& in = s_controllers.players[port];
  ops.set_connected(port, in.source_kind != PAD_SOURCE_NONE ? 1 : 0);
  ops.set_analog(port, analog ? 1 : 0, 0x80, 0x80, 0x80, 0x80);
  ops.set_config_capable(port, config_capable ? 1 : 0);
}

}  // namespace

ControllerState& controller_state() { return s_controllers; }

// The gamepads must be closed before the records are overwritten, or their handles would be lost
// while still open.
void controller_reset() {
  close_controller();
  s_controllers.players[0] = PlayerInput{};
  s_controllers.players[1] = PlayerInput{};
  controller_reset_maps();
  s_controllers.controller_deadzone = 3277;
  s_controllers.controller_anti_deadzone = 0;
  s_controllers.netplay = false;
}

// Keyboard and multitap limits take precedence over the configured mode: a port set to analog
// still reports digital on a keyboard, or on a multitap that is not in analog mode.
int32_t controller_configured_mode(int port) {
  if (port < 0 || port > 1) return PAD_MODE_DIGITAL;
  const PlayerInput& in = s_controllers.players[port];
  if (in.source_kind == PAD_SOURCE_KEYBOARD) return PAD_MODE_DIGITAL;
  if (sio_pad_on_multitap(port) && !sio_get_multitap_analog()) return PAD_MODE_DIGITAL;
  return in.mode;
}

// ports is a working copy holding the fallback values; a setting replaces one only when its has_
// flag is set.
PortSettings port_settings_from(const TarvelV4::UserSettings& s, PortSettings ports) {
  for (int p = 0; p < 2; p++) {
    if (s.has_device[p]) ports.device[p] = s.device[p];
    if (s.has_mode[p]) ports.mode[p] = s.mode[p];
    if (s.has_deadzone[p]) ports.deadzone[p] = s.deadzone[p];
  }
  return ports;
}

bool controller_handle_device_event(const SDL_Event* event) {
  if (!event) return false;
  if (event->type == SDL_EVENT_GAMEPAD_ADDED) {
    refresh_player_devices();
    return true;
  }
  if (event->type == SDL_EVENT_GAMEPAD_REMOVED) {
    const int32_t id = (int32_t)event->gdevice.which;
    // A port without a gamepad holds -1 and so does not match a real device's id. Both ports are
    // released so that the refresh can share out the remaining gamepads afresh, each port trying
    // its remembered GUID first.
    if (id == s_controllers.players[0].joystick_id || id == s_controllers.players[1].joystick_id) {
      close_controller();
      refresh_player_devices();
    }
    return true;
  }
  return false;
}

// Only records the choice and presents the ports to the SIO; gamepads are opened later by
// refresh_player_devices.
void controller_setup_ports(const PortSettings& settings) {
  for (int p = 0; p < 2; p++) {
    PlayerInput& in = s_controllers.players[p];
    const std::string device = lower_copy(trim_copy(settings.device[p]));
    // A GUID left from an earlier set-up would otherwise steer both the device choice and the map
    // lookup.
    in.guid[0] = 0;
    if (device.empty() || device == "none") {
      in.source_kind = PAD_SOURCE_NONE;
    } else if (device == "keyboard") {
      in.source_kind = PAD_SOURCE_KEYBOARD;
    } else if (device == "auto" || device == "gamepad" || device == "controller") {
      in.source_kind = PAD_SOURCE_GAMEPAD;
    } else {
      // Any other text is taken as the GUID of a wanted gamepad.
      in.source_kind = PAD_SOURCE_GAMEPAD;
      std::snprintf(in.guid, sizeof in.guid, "%s", trim_copy(settings.device[p]).c_str());
    }
    in.mode = settings.mode[p] == PAD_MODE_DIGITAL ? PAD_MODE_DIGITAL : PAD_MODE_ANALOG;
    in.deadzone = settings.deadzone[p];
  }
  // In netplay the session decides the pads' start state, so the local connected and analog flags
  // below must not be sent.
  if (s_controllers.netplay) {
    sio_netplay_canonicalize_session_pads();
    return;
  }
  const PadHostOps& ops = pad_state().ops;
  for (int p = 0; p < 2; p++) {
    const PlayerInput& in = s_controllers.players[p];
    // The first port also counts as connected without a source when developer input is enabled, so
    // that such input has a pad to act on.
    const bool connected = in.source_kind != PAD_SOURCE_NONE || (p == 0 && dev_any_input_enabled());
    const int32_t mode = controller_configured_mode(p);
    ops.set_connected(p, connected ? 1 : 0);
    ops.set_analog(p, mode == PAD_MODE_ANALOG ? 1 : 0, 0x80, 0x80, 0x80, 0x80);
    ops.set_config_capable(p, mode != PAD_MODE_DIGITAL ? 1 : 0);
  }
}

void controller_input_bringup(const std::string& exe_dir) {
  // Comes before the file is read because input.ini only overrides the keys it names. When the
  // file is missing, these defaults are already in force and the newly written file need not be
  // parsed.
  controller_reset_maps();
  const std::string folder = exe_dir.empty() ? std::string(".") : exe_dir;
  const std::string path = folder + "/input.ini";
  // Read whole under the outside-file rule (a FIFO or a huge file is not
  // waited on); a missing file gets the default one.
  std::string text;
  const int status = vor_binds::read_file(path.c_str(), text);
  if (status == PLAT_FILE_OK) {
    controller_load_input_ini_text(text);
  } else if (status == PLAT_FILE_MISSING) {
    std::string err;
    if (!vor_binds::write_file(path.c_str(), controller_default_input_ini(), status, err))
      std::fprintf(stderr, "tarvel: cannot write %s: %s\n", path.c_str(), err.c_str());
  } else {
    std::fprintf(stderr, "tarvel: cannot read %s: %s; using the default mapping\n", path.c_str(),
                 plat_file_status_text(status));
  }
  // keybinds.ini beside the executable: the folder itself (a trailing "/"
  // names a folder; an executable's name without an extension would not).
  psx_keybinds_init((folder + "/").c_str());
  // A negative configured dead zone counts as 0 (the global one).
  for (PlayerInput& p : s_controllers.players) p.deadzone = std::clamp<int32_t>(p.deadzone, 0, 32767);
  s_controllers.controller_deadzone = s_controllers.players[0].deadzone;
  refresh_player_devices();
}

void refresh_player_devices() {
  // Ports that no longer use a gamepad let go of theirs first, so the loop after this can give it
  // to the other port.
  for (PlayerInput& in : s_controllers.players)
    if (in.source_kind != PAD_SOURCE_GAMEPAD) release_gamepad(in);
  for (int p = 0; p < 2; p++)
    if (s_controllers.players[p].source_kind == PAD_SOURCE_GAMEPAD && !s_controllers.players[p].gamepad)
      open_gamepad_for(p);
  // Gamepads are still opened during netplay, but the pad state shown to the console is left
  // alone.
  if (s_controllers.netplay) return;
  for (int p = 0; p < 2; p++) {
    const ControllerPolicy& policy = pad_state().policy[p];
    // A port with a policy callback starts from the policy's mode and config flag; the configured
    // mode is used only without one.
    if (policy.callback) {
      present_port(p, policy.initial_mode == PAD_MODE_ANALOG, policy.config_capable != 0);
    } else {
      const int32_t m = controller_configured_mode(p);
      present_port(p, m == PAD_MODE_ANALOG, m != PAD_MODE_DIGITAL);
    }
  }
}

// Leaves source kinds and GUIDs in place, so a following refresh_player_devices can open the
// gamepads again.
void close_controller() {
  for (PlayerInput& in : s_controllers.players) release_gamepad(in);
}

void close_controller(int player) {
  if (player >= 0 && player < 2) release_gamepad(s_controllers.players[player]);
}

int controller_joystick_id(int player) {
  if (player < 0 || player >= 2 || !s_controllers.players[player].gamepad) return -1;
  return s_controllers.players[player].joystick_id;
}

SDL_Gamepad* controller_gamepad(int player) {
  return player >= 0 && player < 2 ? s_controllers.players[player].gamepad : nullptr;
}

uint16_t player1_pad_word() {
  const PlayerInput& in = s_controllers.players[0];
  // A gamepad port whose device is not open falls through to 0xFFFF, nothing pressed.
  if (in.source_kind == PAD_SOURCE_GAMEPAD && in.gamepad)
    return controller_pad_buttons(controller_map_for(in), in.gamepad, controller_configured_mode(0) == PAD_MODE_ANALOG,
                                  in.deadzone >= 1 ? in.deadzone : s_controllers.controller_deadzone);
  if (in.source_kind == PAD_SOURCE_KEYBOARD) return psx_keybinds_pad_word(SDL_GetKeyboardState(nullptr), 1);
  return 0xFFFF;
}

bool player1_key_is_pad_button(int scancode) {
  if (s_controllers.players[0].source_kind != PAD_SOURCE_KEYBOARD) return false;
  // The scancode indexes the array below, so values outside the SDL range have to be turned away
  // first.
  if (scancode <= SDL_SCANCODE_UNKNOWN || scancode >= SDL_SCANCODE_COUNT) return false;
  // The key alone against no key, so a held mouse button counts for neither.
  static const bool kNone[SDL_SCANCODE_COUNT] = {};
  bool only[SDL_SCANCODE_COUNT] = {};
  only[scancode] = true;
  // Presses this one key in an otherwise empty keyboard and compares pad words. A key bound to a
  // button clears a bit and the words differ; an unbound key leaves them equal.
  return psx_keybinds_pad_word(only, 1) != psx_keybinds_pad_word(kNone, 1);
}

}  // namespace vor_host
