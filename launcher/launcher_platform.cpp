// The launcher's window: an SDL3 window with an OpenGL 3.3 core context,
// fitted to the screen, its five metrics, its icon, buffer swaps and
// teardown, and the quit switch that decides whether closing it quits SDL.
// The entry point opens and closes it; the views' frame loop presents it.
// Every failure prints one "[launcher] " line; the caller then reports the
// window as failed. Main thread only.
#include <SDL3/SDL.h>
// SDL_SetMainReady only: this library provides no main of its own.
#define SDL_MAIN_HANDLED
#define SDL_MAIN_NOIMPL
#include <SDL3/SDL_main.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "launcher/launcher_shell.h"
#include "launcher/launcher_shell_internal.h"
#include "launcher/recomp_launcher.h"

namespace {

struct PlatformState {
  bool quit_sdl = true;  // closing the window quits SDL unless the host keeps it
};
PlatformState s_platform;

void quit_sdl_if_switched_on() {
  if (s_platform.quit_sdl) SDL_Quit();
}

// One "%d" of sscanf: blanks, a sign, digits. Advances *p past it.
bool read_int(const char** p, int* out) {
  const char* s = *p;
  while (*s == ' ' || (*s >= '\t' && *s <= '\r')) s++;
  if (!(*s == '+' || *s == '-' || (*s >= '0' && *s <= '9'))) return false;
  errno = 0;
  char* end = nullptr;
  const long v = std::strtol(s, &end, 10);
  if (end == s || errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
  *out = (int)v;
  *p = end;
  return true;
}

// The usable bounds the fit uses: LNG_FORCE_USABLE_BOUNDS when it names two
// positive numbers, else the primary display's. false when neither.
bool usable_bounds(int* w, int* h) {
  const char* forced = SDL_getenv("LNG_FORCE_USABLE_BOUNDS");
  int fw = 0, fh = 0;
  if (forced && forced[0] && vor_launcher::parse_size_pair(forced, &fw, &fh) && fw > 0 && fh > 0) {
    *w = fw, *h = fh;
    return true;
  }
  const SDL_DisplayID display = SDL_GetPrimaryDisplay();
  SDL_Rect rect{};
  if (!display || !SDL_GetDisplayUsableBounds(display, &rect)) return false;
  *w = rect.w, *h = rect.h;
  return true;
}

}  // namespace

namespace vor_launcher {

bool parse_size_pair(const char* text, int* w, int* h) {
  if (!text) return false;
  const char* p = text;
  int a = 0, b = 0;
  if (!read_int(&p, &a) || *p != 'x') return false;
  p++;
  if (!read_int(&p, &b)) return false;
  *w = a, *h = b;
  return true;
}

void fit_window_size(int bounds_w, int bounds_h, int* w, int* h) {
  if (*w <= 0 || *h <= 0) return;
  if (bounds_w < kFitMinBounds || bounds_h < kFitMinBounds) return;
  const int avail_w = bounds_w - kFitMargin, avail_h = bounds_h - kFitMargin;
  if (*w <= avail_w && *h <= avail_h) return;
  // The scale s = num / den is the smaller of avail_w / w and avail_h / h,
  // kept as a fraction so that the limiting side comes out exactly.
  int64_t num = avail_w, den = *w;
  if ((int64_t)avail_h * *w < (int64_t)avail_w * *h) num = avail_h, den = *h;
  if (!(num > 0 && num < den)) return;
  // Never smaller than 820 x 600 where the screen has room for that.
  int nw = (int)(*w * num / den), nh = (int)(*h * num / den);
  if (bounds_w >= 820 + kFitMargin && nw < 820) nw = 820;
  if (bounds_h >= 600 + kFitMargin && nh < 600) nh = 600;
  if (nw > avail_w) nw = avail_w;
  if (nh > avail_h) nh = avail_h;
  if (nw > 0) *w = nw;
  if (nh > 0) *h = nh;
}

}  // namespace vor_launcher

extern "C" {

void launcher_platform_set_quit_sdl(int quit) { s_platform.quit_sdl = quit != 0; }

int launcher_platform_open(LauncherPlatform* platform, const char* title, int width, int height) {
  if (!platform) return 0;
  std::memset(platform, 0, sizeof *platform);
  launcher_boot_timing_mark("rui:platform_open:begin");

  SDL_SetMainReady();
  SDL_SetHint("SDL_JOYSTICK_HIDAPI_PS5", "1");
  if (!SDL_Init(SDL_INIT_VIDEO | SDL_INIT_GAMEPAD | SDL_INIT_SENSOR)) {
    std::fprintf(stderr, "[launcher] SDL_Init failed: %s\n", SDL_GetError());
    return 0;
  }
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
  SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 0);

  if (width > 0 && height > 0) {
    int bw = 0, bh = 0;
    if (usable_bounds(&bw, &bh)) vor_launcher::fit_window_size(bw, bh, &width, &height);
  }

  SDL_Window* window = SDL_CreateWindow(title ? title : "Launcher", width, height,
                                        SDL_WINDOW_OPENGL | SDL_WINDOW_RESIZABLE | SDL_WINDOW_HIGH_PIXEL_DENSITY);
  if (!window) {
    std::fprintf(stderr, "[launcher] SDL_CreateWindow failed: %s\n", SDL_GetError());
    quit_sdl_if_switched_on();
    return 0;
  }
  SDL_GLContext context = SDL_GL_CreateContext(window);
  if (!context) {
    std::fprintf(stderr, "[launcher] SDL_GL_CreateContext failed: %s\n", SDL_GetError());
    SDL_DestroyWindow(window);
    quit_sdl_if_switched_on();
    return 0;
  }
  SDL_GL_MakeCurrent(window, context);
  SDL_GL_SetSwapInterval(1);
  platform->window = window;
  platform->context = context;
  launcher_platform_refresh_metrics(platform);
  launcher_boot_timing_mark("rui:platform_open:window+gl_ready");
  return 1;
}

void launcher_platform_refresh_metrics(LauncherPlatform* platform) {
  if (!platform || !platform->window) return;
  int w = 0, h = 0, pw = 0, ph = 0;
  SDL_GetWindowSize(platform->window, &w, &h);
  SDL_GetWindowSizeInPixels(platform->window, &pw, &ph);
  const float scale = SDL_GetWindowDisplayScale(platform->window);
  platform->width = w, platform->height = h;
  platform->pixel_width = pw, platform->pixel_height = ph;
  platform->scale = scale > 0.0f ? scale : 1.0f;
}

void launcher_platform_set_icon(LauncherPlatform* platform, const char* image_path) {
  if (!platform || !platform->window || !image_path || !image_path[0]) return;
  int w = 0, h = 0;
  unsigned char* pixels = launcher_image_load_rgba(image_path, &w, &h);
  if (!pixels) return;
  if (SDL_Surface* surface = SDL_CreateSurfaceFrom(w, h, SDL_PIXELFORMAT_RGBA32, pixels, w * 4)) {
    SDL_SetWindowIcon(platform->window, surface);
    SDL_DestroySurface(surface);
  }
  launcher_image_free(pixels);
}

void launcher_platform_present(LauncherPlatform* platform) {
  if (platform && platform->window) SDL_GL_SwapWindow(platform->window);
}

void launcher_platform_close(LauncherPlatform* platform) {
  if (!platform) return;
  if (platform->context) {
    SDL_GL_DestroyContext(platform->context);
    platform->context = nullptr;
  }
  if (platform->window) {
    SDL_DestroyWindow(platform->window);
    platform->window = nullptr;
  }
  quit_sdl_if_switched_on();
}

}  // extern "C"
