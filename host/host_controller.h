// Controller devices of the host: the two PlayerInput records (nothing, the
// keyboard or one gamepad per port), the controller maps that turn gamepad
// sources into PS1 buttons (input.ini, per-GUID maps), the stick conversion,
// gamepad assignment, and the pad sampling into SIO0 built on them. Host
// internal: host/ and tests/host/ include it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "host/host_setters.h"
#include "psx-runtime/netplay/netplay.h"

struct SDL_Gamepad;
union SDL_Event;
namespace TarvelV4 {
struct UserSettings;
}

namespace vor_host {

// ---- Records ------------------------------------------------------------------------
enum PadSourceKind : int32_t { PAD_SOURCE_NONE = 0, PAD_SOURCE_KEYBOARD = 1, PAD_SOURCE_GAMEPAD = 2 };
enum { PAD_MODE_ANALOG = 1, PAD_MODE_DIGITAL = 2 };

struct PlayerInput {
  int32_t source_kind = PAD_SOURCE_NONE;
  char guid[40] = {};
  int32_t mode = PAD_MODE_ANALOG;
  int32_t deadzone = 0;  // 0 or less: controller_deadzone
  SDL_Gamepad* gamepad = nullptr;
  int32_t joystick_id = -1;
  uint8_t rumble[4] = {};  // small, large, state valid, rejection reported
};

enum ControllerSourceKind : uint32_t { CSRC_BUTTON = 1, CSRC_AXIS_POS = 2, CSRC_AXIS_NEG = 3 };
struct ControllerSource {
  uint32_t kind = 0;
  uint32_t index = 0;
  bool operator==(const ControllerSource& o) const { return kind == o.kind && index == o.index; }
};

struct PsxButtonMap {
  uint16_t mask = 0;
  const char* action = "";
  std::vector<ControllerSource> sources;
  uint16_t dpad_bit = 0;
};

constexpr int kMapEntries = 24;
using ControllerMap = PsxButtonMap[kMapEntries];

// Map entry indices of the stick directions.
enum { MAP_LS_UP = 16, MAP_LS_DOWN, MAP_LS_LEFT, MAP_LS_RIGHT, MAP_RS_UP, MAP_RS_DOWN, MAP_RS_LEFT, MAP_RS_RIGHT };

// ---- Controller state (one record) --------------------------------------------------
struct ControllerState {
  PlayerInput players[2];  // g_players
  ControllerMap controller_map;  // the default map
  std::map<std::string, std::vector<PsxButtonMap>> maps_by_guid;  // controller_maps_by_guid
  int32_t controller_deadzone = 3277;
  int32_t controller_anti_deadzone = 0;
  bool netplay = false;  // a netplay session owns the pads' start state
};
ControllerState& controller_state();
// Back to start-up: default map, no GUID maps, ports closed and without source.
void controller_reset();

// ---- Maps -------------------------------------------------------------------------
std::vector<ControllerSource> parse_source_list(const std::string& text);
void apply_sources_to_map(const char* action, const std::string& text);
// The default sources of the 24 entries, in table order ("dpup", ..., "rightx+").
const char* controller_default_sources(int index);
const PsxButtonMap* controller_map_for(const PlayerInput& input);
uint16_t controller_pad_buttons(const PsxButtonMap* map, SDL_Gamepad* gamepad, bool analog, int32_t deadzone);
void pad_sticks_for(const PlayerInput& input, int player, uint8_t out[4]);
void psx_stick_to_dualshock(int32_t x, int32_t y, int32_t deadzone, int32_t anti, uint8_t* out_x, uint8_t* out_y);

// The default map with its default sources; no GUID maps.
void controller_reset_maps();
// input.ini: read from text (what the bring-up does after opening the file).
void controller_load_input_ini_text(const std::string& text);
// The content written to a missing input.ini.
std::string controller_default_input_ini();

// ---- Ports --------------------------------------------------------------------------
struct PortSettings {
  std::string device[2] = {"keyboard", "none"};  // "p1_device", "p2_device"
  int32_t mode[2] = {PAD_MODE_ANALOG, PAD_MODE_ANALOG};
  int32_t deadzone[2] = {3277, 3277};
};
// The two ports' values with the [controller] settings present in the file
// laid over them.
PortSettings port_settings_from(const TarvelV4::UserSettings& settings, PortSettings ports);
// Port set-up from the settings (session step 7).
void controller_setup_ports(const PortSettings& settings);
// The frame driver's gamepad events: an added gamepad reassigns devices; a
// removed one that either port holds closes both ports' gamepads first.
// True when the event was one of these.
bool controller_handle_device_event(const SDL_Event* event);
// The input mapping bring-up (session step 18): maps, input.ini in exe_dir,
// keyboard binds (keybinds.ini in exe_dir), port deadzones, device assignment.
void controller_input_bringup(const std::string& exe_dir);
void refresh_player_devices();
void close_controller();
// One player's gamepad (player 0 or 1): closed, its id (-1: none), the open
// SDL_Gamepad (nullptr: none).
void close_controller(int player);
int controller_joystick_id(int player);
SDL_Gamepad* controller_gamepad(int player);
// Player 1's pad word from its own source (gamepad map or keyboard binds),
// active low; 0xFFFF without a source.
uint16_t player1_pad_word();
// Whether player 1 plays on the keyboard and its binds give the key (an SDL
// scancode) to a pad button.
bool player1_key_is_pad_button(int scancode);
// The configured pad mode of a port (keyboard ports are digital).
int32_t controller_configured_mode(int port);

// ---- Pad sampling ---------------------------------------------------------------------
// PsxNetPad (psx-runtime/netplay/netplay.h) is what the samplers fill.
static_assert(sizeof(PsxNetPad) == 8, "PsxNetPad is 8 bytes on the wire");

struct PadSources {
  uint8_t own_device, keyboard, any_gamepad;
};

struct ControllerPolicy {
  PsxControllerPolicyFn callback = nullptr;
  int32_t initial_mode = PAD_MODE_ANALOG;
  int32_t config_capable = 1;
};

// What the sampler writes into and reads from outside the host: the SIO0
// pads, the keyboard array and the millisecond clock (SDL and the SIO by
// default; tests record).
struct PadHostOps {
  void (*set_state_slot)(int port, uint16_t word);
  void (*set_sticks)(int port, uint8_t lx, uint8_t ly, uint8_t rx, uint8_t ry);
  void (*request_type)(int port, int analog);
  void (*set_config_capable)(int port, int capable);
  void (*set_connected)(int port, int connected);
  void (*set_analog)(int port, int analog, uint8_t lx, uint8_t ly, uint8_t rx, uint8_t ry);
  const bool* (*keyboard_state)();
  uint32_t (*ticks_ms)();
};

struct PadState {
  ControllerPolicy policy[2];  // g_mod_controller_policy
  uint32_t guard_min_until = 0;  // g_savestate_input_guard_min_until
  uint32_t guard_max_until = 0;  // g_savestate_input_guard_max_until
  PadHostOps ops{};
};
PadState& pad_state();
// Back to start-up: no policies, guard off, two local players, SDL and SIO ops.
void pad_reset();
void pad_set_host_ops(const PadHostOps& ops);
const PadHostOps& pad_default_host_ops();
// Arms the input guard at now: neutral for 90 ms, then while anything is held, up to 700 ms.
void pad_arm_input_guard();

void sample_pad_into_sio();
void apply_input_override_to_sio(uint16_t word);
int32_t controller_policy_resolve_mode(int port, int player, int32_t mode, PadSources sources,
                                       const PlayerInput& input, uint16_t buttons, const uint8_t sticks[4]);
int capture_pad_slot_exclusive(int port, PsxNetPad* out, int sio_slot);
void capture_local_human_pad(PsxNetPad* out);
// Start held on the port's own device, read without a capture (no pad
// trace, no mode resolution).
int device_start_held(int port);

}  // namespace vor_host
