// The launcher's own set of open gamepads: polled once per frame by the
// views (records in SDL's order for the bindings layer, pads opened when
// first seen and closed when gone, one gyroscope sample per pad while the
// gyro options want it), the at-rest and held-button tests of binding
// capture, and the shutdown the views call when the window closes.
#include <SDL3/SDL.h>

#include <cstdio>
#include <cstring>

#include "launcher/launcher_input.h"

namespace {

struct OpenPad {
  SDL_JoystickID instance_id;
  SDL_Gamepad* handle;  // null: a free entry
  int gyro_on;          // this launcher enabled the gyroscope
};
struct InputState {
  OpenPad open[LAUNCHER_MAX_PADS];  // s_open
};
InputState s_input;

// At-rest bound of an axis: -7999..7999 counts as released.
constexpr int kRestLimit = 8000;
constexpr int kButtons = 26;

void close_entry(OpenPad& e) {
  if (e.handle) {
    if (e.gyro_on) SDL_SetGamepadSensorEnabled(e.handle, SDL_SENSOR_GYRO, false);
    SDL_CloseGamepad(e.handle);
  }
  e = OpenPad{};
}

OpenPad* entry_for(SDL_JoystickID id) {
  for (OpenPad& e : s_input.open)
    if (e.handle && e.instance_id == id) return &e;
  return nullptr;
}

OpenPad* open_entry(SDL_JoystickID id) {
  for (OpenPad& e : s_input.open) {
    if (e.handle) continue;
    SDL_Gamepad* pad = SDL_OpenGamepad(id);
    if (!pad) return nullptr;
    e = OpenPad{id, pad, 0};
    return &e;
  }
  return nullptr;
}

void read_gyro(OpenPad& e, LauncherPadInfo& rec, bool want) {
  if (!want) {
    if (e.gyro_on) SDL_SetGamepadSensorEnabled(e.handle, SDL_SENSOR_GYRO, false);
    e.gyro_on = 0;
    return;
  }
  if (!e.gyro_on && SDL_GamepadHasSensor(e.handle, SDL_SENSOR_GYRO) &&
      SDL_SetGamepadSensorEnabled(e.handle, SDL_SENSOR_GYRO, true))
    e.gyro_on = 1;
  float sample[3] = {};
  if (e.gyro_on && SDL_GetGamepadSensorData(e.handle, SDL_SENSOR_GYRO, sample, 3)) {
    rec.gyro_valid = 1;
    rec.gyro = sample[2];
  }
}

}  // namespace

extern "C" {

int launcher_input_poll(LauncherPadInfo* pads, int capacity, int want_gyro) {
  if (!pads || capacity < 1) return 0;
  const int n = capacity < LAUNCHER_MAX_PADS ? capacity : LAUNCHER_MAX_PADS;
  std::memset(pads, 0, sizeof *pads * (size_t)n);
  int count = 0;
  SDL_JoystickID* ids = SDL_GetGamepads(&count);
  if (!ids || count <= 0) {
    SDL_free(ids);
    launcher_input_shutdown();
    return 0;
  }
  int filled = 0;
  for (int i = 0; i < count && filled < n; i++) {
    LauncherPadInfo& rec = pads[filled++];
    rec.instance_id = (int32_t)ids[i];
    const char* name = SDL_GetGamepadNameForID(ids[i]);
    std::snprintf(rec.name, sizeof rec.name, "%s", name && name[0] ? name : "Gamepad");
    SDL_GUIDToString(SDL_GetGamepadGUIDForID(ids[i]), rec.guid, (int)sizeof rec.guid);
    OpenPad* e = entry_for(ids[i]);
    if (!e) e = open_entry(ids[i]);
    if (e) read_gyro(*e, rec, want_gyro != 0);
  }
  SDL_free(ids);
  // Pads no longer reported (unplugged, or beyond the capacity) are let go.
  for (OpenPad& e : s_input.open) {
    if (!e.handle) continue;
    bool reported = false;
    for (int i = 0; i < filled && !reported; i++) reported = pads[i].instance_id == (int32_t)e.instance_id;
    if (!reported) close_entry(e);
  }
  return filled;
}

int launcher_input_gamepad_at_rest(int32_t instance_id) {
  const OpenPad* e = entry_for((SDL_JoystickID)instance_id);
  if (!e) return 1;
  for (int b = 0; b < kButtons; b++)
    if (SDL_GetGamepadButton(e->handle, (SDL_GamepadButton)b)) return 0;
  for (int a = 0; a < SDL_GAMEPAD_AXIS_COUNT; a++) {
    const int v = SDL_GetGamepadAxis(e->handle, (SDL_GamepadAxis)a);
    if (v >= kRestLimit || v <= -kRestLimit) return 0;
  }
  return 1;
}

uint32_t launcher_input_gamepad_button_mask(int32_t instance_id) {
  const OpenPad* e = entry_for((SDL_JoystickID)instance_id);
  if (!e) return 0;
  uint32_t mask = 0;
  for (int b = 0; b < kButtons; b++)
    if (SDL_GetGamepadButton(e->handle, (SDL_GamepadButton)b)) mask |= 1u << b;
  return mask;
}

void launcher_input_shutdown(void) {
  for (OpenPad& e : s_input.open) close_entry(e);
}

}  // extern "C"
