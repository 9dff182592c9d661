// Virtual gamepads for the host and launcher input tests: SDL3 virtual
// joysticks that SDL reports as gamepads (all 15 standard buttons, six axes,
// optionally a gyroscope), with setters that take effect after
// SDL_UpdateJoysticks. No window or event loop needed.
#pragma once

#include <SDL3/SDL.h>

#include <gtest/gtest.h>

#include <string>

namespace vor_test {

inline bool vpad_sdl_init() {
  SDL_SetHint(SDL_HINT_JOYSTICK_HIDAPI, "0");
  return SDL_InitSubSystem(SDL_INIT_GAMEPAD);
}

struct VirtualPad {
  SDL_JoystickID id = 0;
  SDL_Joystick* joystick = nullptr;

  explicit VirtualPad(uint16_t product = 0x0001, const char* name = "Vor Test Pad", bool gyro = false) {
    static const SDL_VirtualJoystickSensorDesc kGyro = {SDL_SENSOR_GYRO, 200.0f};
    SDL_VirtualJoystickDesc desc;
    SDL_INIT_INTERFACE(&desc);
    desc.type = SDL_JOYSTICK_TYPE_GAMEPAD;
    desc.vendor_id = 0x1209;
    desc.product_id = product;
    desc.naxes = SDL_GAMEPAD_AXIS_COUNT;
    desc.nbuttons = 15;
    desc.button_mask = (1u << 15) - 1;
    desc.axis_mask = (1u << SDL_GAMEPAD_AXIS_COUNT) - 1;
    desc.name = name;
    if (gyro) {
      desc.nsensors = 1;
      desc.sensors = &kGyro;
    }
    id = SDL_AttachVirtualJoystick(&desc);
    EXPECT_NE(id, 0u) << SDL_GetError();
    joystick = SDL_OpenJoystick(id);
    EXPECT_NE(joystick, nullptr) << SDL_GetError();
    // Triggers at rest: the far negative end of the joystick axis.
    axis(SDL_GAMEPAD_AXIS_LEFT_TRIGGER, -32768);
    axis(SDL_GAMEPAD_AXIS_RIGHT_TRIGGER, -32768);
    SDL_UpdateJoysticks();
  }
  ~VirtualPad() { detach(); }
  void detach() {
    if (joystick) SDL_CloseJoystick(joystick);
    if (id) SDL_DetachVirtualJoystick(id);
    joystick = nullptr;
    id = 0;
    SDL_UpdateJoysticks();
  }
  VirtualPad& button(int b, bool down) {
    SDL_SetJoystickVirtualButton(joystick, b, down);
    SDL_UpdateJoysticks();
    return *this;
  }
  VirtualPad& axis(int a, int16_t v) {
    SDL_SetJoystickVirtualAxis(joystick, a, v);
    SDL_UpdateJoysticks();
    return *this;
  }
  // One gyroscope sample (delivered only while the sensor is enabled; SDL
  // takes one sample per update).
  VirtualPad& gyro(float x, float y, float z) {
    const float v[3] = {x, y, z};
    SDL_SendJoystickVirtualSensorData(joystick, SDL_SENSOR_GYRO, SDL_GetTicksNS(), v, 3);
    SDL_UpdateJoysticks();
    return *this;
  }
  std::string guid() const {
    char buf[64] = {};
    SDL_GUIDToString(SDL_GetJoystickGUIDForID(id), buf, (int)sizeof buf);
    return buf;
  }
};

}  // namespace vor_test
