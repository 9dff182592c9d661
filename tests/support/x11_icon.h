// The icon an SDL window carries on the X server, read back from its
// _NET_WM_ICON property (width, height, then one ARGB word a pixel), for
// tests that check a window's icon under a private Xvfb.
#pragma once

#include <SDL3/SDL.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace vor_test {

struct X11Icon {
  bool present = false;
  long width = 0, height = 0;
  unsigned long first_pixel = 0;  // ARGB of the top-left pixel
};

inline X11Icon x11_window_icon(SDL_Window* window) {
  X11Icon icon;
  if (!window) return icon;
  const SDL_PropertiesID props = SDL_GetWindowProperties(window);
  Display* display = static_cast<Display*>(SDL_GetPointerProperty(props, SDL_PROP_WINDOW_X11_DISPLAY_POINTER, nullptr));
  const Window xwindow = (Window)SDL_GetNumberProperty(props, SDL_PROP_WINDOW_X11_WINDOW_NUMBER, 0);
  if (!display || !xwindow) return icon;
  const Atom atom = XInternAtom(display, "_NET_WM_ICON", True);
  if (atom == None) return icon;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, remaining = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, xwindow, atom, 0, 3, False, XA_CARDINAL, &type, &format, &count, &remaining,
                         &data) == Success &&
      data && format == 32 && count >= 2) {
    const long* words = reinterpret_cast<const long*>(data);  // Xlib hands 32-bit items as longs
    icon.present = true;
    icon.width = words[0];
    icon.height = words[1];
    if (count >= 3) icon.first_pixel = (unsigned long)words[2] & 0xFFFFFFFFul;
  }
  if (data) XFree(data);
  return icon;
}

}  // namespace vor_test
