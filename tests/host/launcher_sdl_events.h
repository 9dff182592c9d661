// SDL events as the launcher's frame loop receives them: a key press and a
// gamepad button press.
#pragma once

#include <SDL3/SDL.h>

namespace vor_test {

inline SDL_Event key_event(SDL_Scancode sc, SDL_Keycode key, SDL_Keymod mod = SDL_KMOD_NONE, bool repeat = false) {
  SDL_Event e{};
  e.type = SDL_EVENT_KEY_DOWN;
  e.key.scancode = sc;
  e.key.key = key;
  e.key.mod = mod;
  e.key.down = true;
  e.key.repeat = repeat;
  return e;
}
inline SDL_Event pad_button(SDL_JoystickID which, int button) {
  SDL_Event e{};
  e.type = SDL_EVENT_GAMEPAD_BUTTON_DOWN;
  e.gbutton.which = which;
  e.gbutton.button = (Uint8)button;
  e.gbutton.down = true;
  return e;
}
}  // namespace vor_test
