// Pad sampling: once a frame the two ports' devices (keyboard binds or one
// gamepad through its controller map) become the SIO0 pads' button words,
// stick bytes and requested pad type; a mod's presentation policy may pick
// analog or digital per frame; a guard keeps pads neutral after a state load
// or a closed menu. Also the netplay captures of the local pad. Emulation
// thread only; the frame driver and the netplay barrier call it.
#include <SDL3/SDL.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "host/host_controller.h"
#include "host/host_handover.h"
#include "host/host_internal.h"
#include "host/host_keybinds.h"
#include "psx-runtime/devices/sio.h"

namespace vor_host {
namespace {

// After arming, pads are neutral for at least the first time, then until everything is released,
// but no longer than the second. Armed at 1000 ms, the guard holds until 1090 and ends by 1700
// even with a button still down.
constexpr uint32_t kGuardMinMs = 90;
constexpr uint32_t kGuardMaxMs = 700;
constexpr int kGamepadButtons = 26;
constexpr int kStartButton = 6;  // SDL gamepad button "start"
// Button words are active low: a clear bit is a pressed button and 0xFFFF is a pad with nothing
// pressed.
constexpr uint16_t kStartMask = 0x0008;
// Keys that close menus; held, they keep the guard on.
constexpr int kGuardKeys[] = {SDL_SCANCODE_RETURN, SDL_SCANCODE_KP_ENTER, SDL_SCANCODE_SPACE, SDL_SCANCODE_L};

const bool* sdl_keyboard() { return SDL_GetKeyboardState(nullptr); }
uint32_t sdl_ticks() { return (uint32_t)SDL_GetTicks(); }
void sio_set_state(int port, uint16_t word) { sio_set_pad_state_slot(port, word); }

// Initialised by position, so the entries must follow the member order of PadHostOps.
const PadHostOps kDefaultOps = {sio_set_state,        sio_set_pad_sticks,    sio_request_pad_type,
                                sio_set_pad_config_capable, sio_set_pad_connected, sio_set_pad_analog,
                                sdl_keyboard,         sdl_ticks};

struct PadModule {
  PadState state;
  // Holds only gamepads this module opened itself, which pad_reset closes again. Pads that were
  // already open elsewhere are used but not listed.
  std::vector<SDL_Gamepad*> any_opened;  // gamepads opened for the any-input and guard scans
};
PadModule s_pad;

// Every connected gamepad (SDL's joystick list, fresh each call), opened
// when no port holds it yet.
template <typename Fn>
void for_each_connected_gamepad(Fn fn) {
  int count = 0;
  SDL_JoystickID* ids = SDL_GetJoysticks(&count);
  if (!ids) return;
  for (int i = 0; i < count; i++) {
    if (!SDL_IsGamepad(ids[i])) continue;
    SDL_Gamepad* pad = SDL_GetGamepadFromID(ids[i]);
    if (!pad) {
      pad = SDL_OpenGamepad(ids[i]);
      // A pad that fails to open is left out of this scan and tried again on the next one.
      if (!pad) continue;
      s_pad.any_opened.push_back(pad);
    }
    fn(pad);
  }
  // SDL hands the id array over to the caller, so it is freed here.
  SDL_free(ids);
}

// Finds the map for a gamepad that belongs to no port: a temporary PlayerInput carries nothing but
// the pad's GUID as the lookup key.
const PsxButtonMap* map_for_gamepad(SDL_Gamepad* pad) {
  PlayerInput probe;
  char buf[64] = {};
  SDL_GUIDToString(SDL_GetJoystickGUIDForID(SDL_GetGamepadID(pad)), buf, (int)sizeof buf);
  std::snprintf(probe.guid, sizeof probe.guid, "%s", buf);
  return controller_map_for(probe);
}

// A per-player value below 1 means "not set" and falls back to the shared dead zone.
int32_t port_deadzone(const PlayerInput& in) {
  return in.deadzone >= 1 ? in.deadzone : controller_state().controller_deadzone;
}

// The distance from the centre, so diagonals count in full: 6000 on both axes gives about 8485 and
// passes a dead zone of 8000 that neither axis passes alone.
double left_stick_length(SDL_Gamepad* pad) {
  const double x = SDL_GetGamepadAxis(pad, SDL_GAMEPAD_AXIS_LEFTX), y = SDL_GetGamepadAxis(pad, SDL_GAMEPAD_AXIS_LEFTY);
  return std::sqrt(x * x + y * y);
}

// The port's own button word (no keyboard merge, no any-input).
uint16_t own_buttons(const PlayerInput& in, int player, const bool* keys, bool analog) {
  if (in.source_kind == PAD_SOURCE_GAMEPAD) return controller_pad_buttons(controller_map_for(in), in.gamepad, analog, in.deadzone);
  if (in.source_kind == PAD_SOURCE_KEYBOARD) return psx_keybinds_pad_word(keys, player);
  return 0xFFFF;
}

// The port selects the device, and sio_slot selects where the pad sits on the console side; the
// two can differ in netplay. A keyboard is digital here, and so is any pad on a multitap without
// analog support, whatever mode the player configured.
int32_t configured_mode_at(int port, int sio_slot) {
  const PlayerInput& in = controller_state().players[port];
  if (in.source_kind == PAD_SOURCE_KEYBOARD) return PAD_MODE_DIGITAL;
  if (sio_pad_on_multitap(sio_slot) && !sio_get_multitap_analog()) return PAD_MODE_DIGITAL;
  return in.mode;
}

uint32_t mode_word(int32_t mode) { return mode == PAD_MODE_DIGITAL ? 2u : 1u; }

// The record passes modes as 1 for analog and 2 for digital, and the callback must answer with one
// of them. Any other answer is logged and the mode passed in stays.
int32_t call_policy(const ControllerPolicy& policy, const PsxControllerPolicyInput& rec, int player, int32_t mode) {
  const uint32_t result = policy.callback(&rec);
  if (result == 1 || result == 2) return (int32_t)result;
  std::fprintf(stderr, "tarvel: mod controller policy returned invalid mode %u (player %u)\n", result, (unsigned)player);
  return mode;
}

// Whether the input guard keeps this frame's pads neutral; clears it when done.
bool guard_holds(const bool* keys) {
  PadState& ps = s_pad.state;
  if (ps.guard_max_until == 0) return false;
  const uint32_t now = ps.ops.ticks_ms();
  // The signed difference keeps the comparison right when the 32-bit tick wraps. The upper limit
  // is tested first, so a stuck button cannot hold the pads neutral for good.
  if ((int32_t)(now - ps.guard_max_until) >= 0) {
    ps.guard_min_until = ps.guard_max_until = 0;
    return false;
  }
  if ((int32_t)(now - ps.guard_min_until) < 0) return true;
  bool held = false;
  if (keys) {
    for (int k : kGuardKeys) held = held || keys[k];
    // Besides the fixed menu keys, any key bound to player 1's pad keeps the guard on, as does any
    // button on any connected gamepad below.
    held = held || psx_keybinds_pad_word(keys, 1) != 0xFFFF;
  }
  for_each_connected_gamepad([&held](SDL_Gamepad* pad) {
    for (int b = 0; b < kGamepadButtons && !held; b++) held = SDL_GetGamepadButton(pad, (SDL_GamepadButton)b);
  });
  if (held) return true;
  ps.guard_min_until = ps.guard_max_until = 0;
  return false;
}

// The port number also serves as the SIO slot here. The type request is sent each frame, so a
// policy that changes its mind takes effect on the next sample.
void write_port(int port, uint16_t word, const uint8_t sticks[4], int32_t mode) {
  const PadHostOps& ops = s_pad.state.ops;
  if (sio_pad_on_multitap(port) && !sio_get_multitap_analog()) ops.set_config_capable(port, 0);
  ops.set_state_slot(port, word);
  ops.set_sticks(port, sticks[0], sticks[1], sticks[2], sticks[3]);
  ops.request_type(port, mode == PAD_MODE_ANALOG ? 1 : 0);
}

}  // namespace

PadState& pad_state() { return s_pad.state; }
const PadHostOps& pad_default_host_ops() { return kDefaultOps; }

void pad_reset() {
  // Close the pads before the list is cleared, because it holds the handles this module has to
  // give back.
  for (SDL_Gamepad* pad : s_pad.any_opened) SDL_CloseGamepad(pad);
  s_pad.any_opened.clear();
  // This also replaces the policies and the guard deadlines, and the operations have to be put
  // back before the next sample calls through them.
  s_pad.state = PadState{};
  s_pad.state.ops = kDefaultOps;
}

namespace {
// Installs the operations during static initialisation, so sampling works without a prior
// pad_reset. It must stay below s_pad and kDefaultOps, which are initialised in order of
// definition.
struct PadStartup {
  PadStartup() { s_pad.state.ops = kDefaultOps; }
} s_pad_startup;
}  // namespace

void pad_set_host_ops(const PadHostOps& ops) { s_pad.state.ops = ops; }

void pad_arm_input_guard() {
  const uint32_t now = s_pad.state.ops.ticks_ms();
  s_pad.state.guard_min_until = now + kGuardMinMs;
  s_pad.state.guard_max_until = now + kGuardMaxMs;
  // If now + 700 wraps to exactly 0, the guard would read as off, so the deadline moves by one
  // millisecond.
  if (s_pad.state.guard_max_until == 0) s_pad.state.guard_max_until = 1;  // 0 means off
}

// Asks the port's policy whether this frame is analog or digital; without a callback the mode
// comes back unchanged. The record holds its size, the player counted from 1, the port counted
// from 0, the mode twice, the stick and d-pad activity flags, the button word and the four stick
// bytes.
int32_t controller_policy_resolve_mode(int port, int player, int32_t mode, PadSources sources,
                                       const PlayerInput& input, uint16_t buttons, const uint8_t sticks[4]) {
  if (port < 0 || port > 1) return mode;
  const ControllerPolicy& policy = s_pad.state.policy[port];
  if (!policy.callback) return mode;
  const ControllerState& c = controller_state();
  PsxControllerPolicyInput rec{};
  rec.words[0] = sizeof(PsxControllerPolicyInput);
  rec.words[1] = (uint32_t)player;
  rec.words[2] = (uint32_t)port;
  rec.words[3] = rec.words[4] = mode_word(mode);
  // The port's own gamepad decides the activity flags alone when there is one. Other gamepads are
  // looked at only without it, and the keyboard's d-pad only when neither applies.
  const bool own_pad = sources.own_device && input.source_kind == PAD_SOURCE_GAMEPAD && input.gamepad;
  uint32_t stick_active = 0, dpad_active = 0;
  if (own_pad) {
    stick_active = left_stick_length(input.gamepad) > port_deadzone(input);
  } else if (sources.any_gamepad) {
    for_each_connected_gamepad([&](SDL_Gamepad* pad) {
      stick_active |= left_stick_length(pad) > c.controller_deadzone;
    });
  }
  if (own_pad) {
    // Bits 4 to 7 are the d-pad, all set when released. A word of 0xFFDF leaves 0xD0 after the
    // mask, which differs from 0xF0, so the d-pad is active.
    dpad_active = (controller_pad_buttons(controller_map_for(input), input.gamepad, true, input.deadzone) & 0xF0) != 0xF0;
  } else if (sources.any_gamepad) {
    for_each_connected_gamepad([&](SDL_Gamepad* pad) {
      dpad_active |= (controller_pad_buttons(map_for_gamepad(pad), pad, true, c.controller_deadzone) & 0xF0) != 0xF0;
    });
  } else if (sources.keyboard) {
    dpad_active = (uint32_t)psx_keybinds_dpad_active(s_pad.state.ops.keyboard_state(), player);
  }
  rec.words[5] = stick_active;
  rec.words[6] = dpad_active;
  rec.words[7] = buttons;
  for (int i = 0; i < 4; i++) rec.words[8 + i] = sticks[i];
  return call_policy(policy, rec, player, mode);
}

// For each port the order is: read the device, let the policy choose the mode, read the buttons
// again for that mode, merge the shared inputs, then write to the SIO. An active override replaces
// all of this, including port 2 and the guard.
void sample_pad_into_sio() {
  PadState& ps = s_pad.state;
  ControllerState& c = controller_state();
  uint16_t override_word = 0xFFFF;
  if (psx_selfcheck_mash_override(&override_word)) {
    apply_input_override_to_sio(override_word);
    return;
  }
  const bool consumer = psx_start_consumer_enabled() != 0;
  const uint64_t frame = consumer ? psx_start_consumer_offline_frame() : 0;
  const bool* keys = ps.ops.keyboard_state();
  // Port 1 is sampled even when the pad count is 0.
  const int ports = host_state().offline_pad_count < 2 ? 1 : 2;
  for (int p = 0; p < ports; p++) {
    const PlayerInput& in = c.players[p];
    const int player = p + 1;
    const bool any_input = dev_any_input_enabled() && p == 0;
    // Nothing is written for a port without a device, so its SIO state stays as it was.
    if (in.source_kind == PAD_SOURCE_NONE && !any_input) continue;
    // The keyboard drives only the port it is assigned to (and player 1's
    // any-input port), never a gamepad port beside it.
    const bool keyboard_drives = in.source_kind == PAD_SOURCE_KEYBOARD || any_input;
    const int32_t m = controller_configured_mode(p);
    uint8_t sticks[4] = {0x80, 0x80, 0x80, 0x80};
    // With a policy installed the sticks are read in digital mode too, because the policy sees
    // them and may switch the frame to analog.
    if (m == PAD_MODE_ANALOG || ps.policy[p].callback) pad_sticks_for(in, player, sticks);
    // The mode is not decided yet, so the policy gets the word read as analog. The word that
    // reaches the game is read again below with the resolved mode.
    const uint16_t pre = own_buttons(in, player, keys, true);
    const PadSources sources{(uint8_t)(in.source_kind != PAD_SOURCE_NONE), (uint8_t)keyboard_drives,
                             (uint8_t)any_input};
    const int32_t r = controller_policy_resolve_mode(p, player, m, sources, in, pre, sticks);
    const bool analog = r == PAD_MODE_ANALOG;
    uint16_t w = 0xFFFF;
    // The policy has already run by now, so it sees the real input, and its pad type is still
    // requested while buttons and sticks are neutral.
    if (guard_holds(keys)) {
      std::memset(sticks, 0x80, sizeof sticks);
    } else {
      w = own_buttons(in, player, keys, analog);
      // With active-low words, AND joins the presses of both devices: 0xFFF7 and 0xBFFF give
      // 0xBFF7. Merging the keyboard into its own word changes nothing.
      if (keyboard_drives) w &= psx_keybinds_pad_word(keys, player);
      if (any_input)
        for_each_connected_gamepad([&](SDL_Gamepad* pad) {
          w &= controller_pad_buttons(map_for_gamepad(pad), pad, analog, c.controller_deadzone);
        });
      if (analog) {
        if (keyboard_drives) psx_keybinds_sticks(keys, player, sticks);
        if (any_input)
          for_each_connected_gamepad([&](SDL_Gamepad* pad) {
            uint8_t lx, ly, rx, ry;
            psx_stick_to_dualshock(SDL_GetGamepadAxis(pad, SDL_GAMEPAD_AXIS_LEFTX),
                                   SDL_GetGamepadAxis(pad, SDL_GAMEPAD_AXIS_LEFTY), c.controller_deadzone,
                                   c.controller_anti_deadzone, &lx, &ly);
            psx_stick_to_dualshock(SDL_GetGamepadAxis(pad, SDL_GAMEPAD_AXIS_RIGHTX),
                                   SDL_GetGamepadAxis(pad, SDL_GAMEPAD_AXIS_RIGHTY), c.controller_deadzone,
                                   c.controller_anti_deadzone, &rx, &ry);
            // Each stick is taken as a pair and only when off centre, so an idle pad does not
            // cancel another one. If several are pushed, the last in SDL's list wins.
            if (lx != 0x80 || ly != 0x80) sticks[0] = lx, sticks[1] = ly;
            if (rx != 0x80 || ry != 0x80) sticks[2] = rx, sticks[3] = ry;
          });
      } else {
        // The sticks may have been read just for the policy; a digital frame must not pass them
        // on.
        std::memset(sticks, 0x80, sizeof sticks);
      }
    }
    write_port(p, w, sticks, r);
    psx_selfcheck_note_pad(p, w, sticks[0], sticks[1], sticks[2], sticks[3], analog ? 1 : 0);
    if (consumer) psx_start_consumer_note(p, frame, w);
    // Compares Start at three stages on port 1: on the device, in the merged word, and read back
    // from the SIO after the write.
    if (p == 0 && psx_start_bisect_enabled()) {
      const int host_start = device_start_held(0);
      const int word_start = (w & kStartMask) == 0;
      const int sio_start = (sio_get_pad_buttons_slot(0) & kStartMask) == 0;
      psx_start_bisect_log("offline", frame, host_start, word_start, word_start, sio_start, 1, 0, 0);
    }
  }
}

// Drives port 1 from a given button word without reading a device. The mode still follows the
// configured input and the policy, so a scripted press meets the same pad type rules.
void apply_input_override_to_sio(uint16_t word) {
  const PadHostOps& ops = s_pad.state.ops;
  const PlayerInput& in = controller_state().players[0];
  // The override is a pad on port 1 even where none is bound (headless).
  ops.set_connected(0, 1);
  ops.set_state_slot(0, word);
  int32_t m = in.mode;
  if (in.source_kind == PAD_SOURCE_KEYBOARD) m = PAD_MODE_DIGITAL;
  else if (in.source_kind == PAD_SOURCE_NONE && dev_any_input_enabled()) m = PAD_MODE_ANALOG;
  const ControllerPolicy& policy = s_pad.state.policy[0];
  if (policy.callback) {
    PsxControllerPolicyInput rec{};
    rec.words[0] = sizeof(PsxControllerPolicyInput);
    rec.words[1] = 1;
    rec.words[2] = 0;
    rec.words[3] = rec.words[4] = mode_word(m);
    // No real stick exists here, so the policy is told it is idle and centred; only the d-pad flag
    // comes from the word.
    rec.words[5] = 0;
    rec.words[6] = (word & 0xF0) != 0xF0;
    rec.words[7] = word;
    for (int i = 0; i < 4; i++) rec.words[8 + i] = 0x80;
    m = call_policy(policy, rec, 1, m);
  }
  uint8_t x = 0x80, y = 0x80;
  if (m == PAD_MODE_ANALOG) {
    // Held d-pad directions push the left stick to its extremes.
    x = !(word & 0x0020) ? 0xFF : !(word & 0x0080) ? 0x00 : 0x80;
    // A word of 0xFFBF has down pressed and gives 0xFF; up gives 0x00. With both held, down wins,
    // as right does on the other axis.
    y = !(word & 0x0040) ? 0xFF : !(word & 0x0010) ? 0x00 : 0x80;
  }
  ops.set_sticks(0, x, y, 0x80, 0x80);
  ops.request_type(0, m == PAD_MODE_ANALOG ? 1 : 0);
  psx_selfcheck_note_pad(0, word, x, y, 0x80, 0x80, m == PAD_MODE_ANALOG ? 1 : 0);
}

// Reads one port's device alone, without the any-input merge or the guard. Returns 0 for a null
// out, a port outside 0 and 1, or a port without a device; in the last two cases out is left as a
// neutral pad. A negative sio_slot means the slot equals the port.
int capture_pad_slot_exclusive(int port, PsxNetPad* out, int sio_slot) {
  if (!out) return 0;
  *out = PsxNetPad{0xFFFF, {0x80, 0x80, 0x80, 0x80}, 0, 0};
  if (port < 0 || port > 1) return 0;
  const PlayerInput& in = controller_state().players[port];
  if (in.source_kind == PAD_SOURCE_NONE) return 0;
  const int player = port + 1;
  const int32_t m = configured_mode_at(port, sio_slot < 0 ? port : sio_slot);
  uint8_t sticks[4] = {0x80, 0x80, 0x80, 0x80};
  if (m == PAD_MODE_ANALOG || s_pad.state.policy[port].callback) pad_sticks_for(in, player, sticks);
  const bool* keys = s_pad.state.ops.keyboard_state();
  const uint16_t pre = own_buttons(in, player, keys, true);
  const int32_t r = controller_policy_resolve_mode(port, player, m, PadSources{1, 1, 0}, in, pre, sticks);
  out->buttons = own_buttons(in, player, keys, r == PAD_MODE_ANALOG);
  // In digital mode the axes keep the centred bytes set above, even if the sticks were read for
  // the policy.
  if (r == PAD_MODE_ANALOG) std::memcpy(out->axes, sticks, 4);
  out->analog = r == PAD_MODE_ANALOG ? 1 : 0;
  out->present = 1;
  return 1;
}

// Reads a gamepad's physical Start button and not its controller map, so the log can show a press
// that the map or the guard kept out of the word. The keyboard goes through its binds.
int device_start_held(int port) {
  if (port < 0 || port > 1) return 0;
  const PlayerInput& in = controller_state().players[port];
  if (in.source_kind == PAD_SOURCE_KEYBOARD) {
    const bool* keys = s_pad.state.ops.keyboard_state();
    return keys && (psx_keybinds_pad_word(keys, port + 1) & kStartMask) == 0;
  }
  if (in.source_kind == PAD_SOURCE_GAMEPAD && in.gamepad)
    return SDL_GetGamepadButton(in.gamepad, (SDL_GamepadButton)kStartButton) ? 1 : 0;
  return 0;
}

void capture_local_human_pad(PsxNetPad* out) {
  if (!out) return;
  int p = psx_netplay_input_player();
  // Anything but 0 or 1 falls back to the first player's device.
  if (p != 0 && p != 1) p = 0;
  const int local = psx_netplay_local_slot();
  // The netplay slot, when there is one, decides the multitap question, while the device still
  // comes from the local port.
  const int slot = local >= 0 ? local : p;
  int used = p;
  bool captured = capture_pad_slot_exclusive(p, out, slot) != 0;
  // The other port is tried only when the chosen one has no device at all, so a player with an
  // assigned device is never swapped.
  if (!captured && controller_state().players[p].source_kind == PAD_SOURCE_NONE) {
    used = p ^ 1;
    captured = capture_pad_slot_exclusive(used, out, slot) != 0;
  }
  if (captured) {
    out->present = 1;
  } else {
    *out = PsxNetPad{0xFFFF, {0x80, 0x80, 0x80, 0x80}, 1, 1};
    // With no device on either port a neutral pad is still delivered, and the trace records -1 as
    // the source.
    used = -1;
  }
  // Normalise first, so that the trace and the log describe the pad exactly as the caller receives
  // it.
  psx_netplay_normalize_pad(out);
  const int start_held = (out->buttons & kStartMask) == 0;
  psx_netplay_pad_trace_dev(used, captured ? 0 : 1, start_held, out->buttons);
  if (psx_start_bisect_enabled()) psx_start_bisect_log("cap", 0, start_held, start_held, start_held, 0, used, 0, 0);
}

}  // namespace vor_host
