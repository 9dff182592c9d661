// Launcher automation: the LNG_SCRIPT command list, one command a frame
// (pages, player, captures, window size, clicks, keys, text, waits,
// screenshots, quit), the synthetic input it pushes into SDL's event queue
// and the PNG screenshot of the frame about to be presented. The views'
// frame loop drives it; without LNG_SCRIPT it does nothing. Bad commands are
// reported on the standard error stream with "[dbg] " and skipped.
#include <epoxy/gl.h>
#include <SDL3/SDL.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// stb_image_write's implementation, private to this file.
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <stb_image_write.h>
#pragma GCC diagnostic pop

#include "launcher/launcher_debug.h"
#include "launcher/launcher_internal.h"
#include "launcher/launcher_shell_internal.h"
#include "platform/file.h"

namespace {

using vor_launcher::kScriptCapacity;
using vor_launcher::kScriptMaxCommands;

struct DebugState {
  char script[kScriptCapacity];
  const char* cmds[kScriptMaxCommands];
  int32_t cmd_count;
  int32_t cmd_index;
  int32_t wait_frames;
  bool active;
};
DebugState s_debug;

// X11 carries window coordinates in 16 bits; a click beyond them (or not a
// number) is dropped rather than handed to the window system.
constexpr float kMaxClickCoordinate = 32767.0f;

bool has_prefix(const char* text, const char* prefix, const char** rest) {
  const size_t n = std::strlen(prefix);
  if (std::strncmp(text, prefix, n) != 0) return false;
  *rest = text + n;
  return true;
}

// atoi's reading (blanks, a sign, leading digits; none reads as 0), kept
// within the int range.
int read_number(const char* text) {
  const long long v = std::strtoll(text, nullptr, 10);
  return v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : (int)v;
}

void run_size(LauncherPlatform* platform, const char* arg) {
  int w = 0, h = 0;
  if (!vor_launcher::parse_size_pair(arg, &w, &h) || w <= 0 || h <= 0) return;
  if (!platform || !platform->window) return;
  if (w > vor_launcher::kScriptMaxWindowSide) w = vor_launcher::kScriptMaxWindowSide;
  if (h > vor_launcher::kScriptMaxWindowSide) h = vor_launcher::kScriptMaxWindowSide;
  SDL_SetWindowSize(platform->window, w, h);
  SDL_SyncWindow(platform->window);  // the metrics below then read the new size
  launcher_platform_refresh_metrics(platform);
}

void run_click(LauncherPlatform* platform, const char* arg) {
  float x = 0.0f, y = 0.0f;
  if (std::sscanf(arg, "%f,%f", &x, &y) != 2) return;
  if (!std::isfinite(x) || !std::isfinite(y)) return;
  if (std::fabs(x) > kMaxClickCoordinate || std::fabs(y) > kMaxClickCoordinate) return;
  synth_click(platform, x, y);
}

void run_key(LauncherPlatform* platform, const char* name) {
  const SDL_Keycode key = std::strcmp(name, "escape") == 0 ? SDLK_ESCAPE : SDL_GetKeyFromName(name);
  if (key == SDLK_UNKNOWN) {
    std::fprintf(stderr, "[dbg] unknown key: %s\n", name);
    return;
  }
  synth_key(platform, (int32_t)key);
}

void run_text(LauncherPlatform* platform, const char* text) {
  // The pushed event points at this buffer until the loop reads it.
  static char s_text[vor_launcher::kScriptTextCapacity];
  vor_launcher::copy_text(s_text, text);
  SDL_Event e;
  std::memset(&e, 0, sizeof e);
  e.type = SDL_EVENT_TEXT_INPUT;
  e.text.windowID = platform && platform->window ? SDL_GetWindowID(platform->window) : 0;
  e.text.text = s_text;
  SDL_PushEvent(&e);
}

void run_command(LauncherPlatform* platform, LauncherModel* model, const char* cmd) {
  const char* arg = nullptr;
  if (has_prefix(cmd, "view:", &arg)) {
    const int page = vor_launcher::debug_view_page(arg);
    if (page < 0) return;
    if (page == 3) model->netplay_online_started = 0;  // connect to the online lobby again
    vor_launcher::handover_debug_set_view(model, page);
  } else if (has_prefix(cmd, "player:", &arg)) {
    const int n = read_number(arg);
    model->player = n < 0 ? 0 : n > RECOMP_LAUNCHER_PLAYERS - 1 ? RECOMP_LAUNCHER_PLAYERS - 1 : n;
  } else if (has_prefix(cmd, "capbtn:", &arg)) {
    vor_launcher::handover_debug_begin_capture(model, read_number(arg));
  } else if (has_prefix(cmd, "caphk:", &arg)) {
    vor_launcher::handover_debug_begin_hk_capture(model, read_number(arg));
  } else if (has_prefix(cmd, "size:", &arg)) {
    run_size(platform, arg);
  } else if (has_prefix(cmd, "click:", &arg)) {
    run_click(platform, arg);
  } else if (has_prefix(cmd, "key:", &arg)) {
    run_key(platform, arg);
  } else if (has_prefix(cmd, "text:", &arg)) {
    run_text(platform, arg);
  } else if (has_prefix(cmd, "wait:", &arg)) {
    s_debug.wait_frames = read_number(arg);
  } else if (has_prefix(cmd, "shot:", &arg)) {
    if (platform) launcher_capture_png(arg, platform->pixel_width, platform->pixel_height);
  } else if (std::strcmp(cmd, "quit") == 0) {
    model->result = 2;
  } else {
    std::fprintf(stderr, "[dbg] unknown command: %s\n", cmd);
  }
}

bool write_shot(const char* path, const unsigned char* rgb, int w, int h) {
  int length = 0;
  unsigned char* png = stbi_write_png_to_mem(rgb, w * 3, w, h, 3, &length);
  if (!png || length <= 0) {
    std::free(png);
    return false;
  }
  char err[256];
  const bool ok = plat_file_write_atomic(path, png, (size_t)length, err, sizeof err) == 0;
  std::free(png);
  return ok;
}

}  // namespace

namespace vor_launcher {

int debug_load_script(const char* text) {
  s_debug = DebugState{};
  if (!text || !text[0]) return 0;
  copy_text(s_debug.script, text);
  // Split in place at every ";"; leading spaces (only) are skipped and empty
  // pieces dropped; what follows the 64th command is ignored.
  char* p = s_debug.script;
  while (*p && s_debug.cmd_count < kScriptMaxCommands) {
    char* end = std::strchr(p, ';');
    if (end) *end = '\0';
    while (*p == ' ') p++;
    if (*p) s_debug.cmds[s_debug.cmd_count++] = p;
    if (!end) break;
    p = end + 1;
  }
  s_debug.active = s_debug.cmd_count > 0;
  if (s_debug.active) std::fprintf(stderr, "[dbg] script: %d commands\n", s_debug.cmd_count);
  return s_debug.cmd_count;
}

int debug_command_count() { return s_debug.cmd_count; }

const char* debug_command(int index) {
  return index >= 0 && index < s_debug.cmd_count ? s_debug.cmds[index] : nullptr;
}

int debug_view_page(const char* name) {
  static const struct {
    const char* name;
    int page;
  } kPages[] = {{"dashboard", 0}, {"settings", 1}, {"controller", 2}, {"netplay", 3},
                {"assist_tools", 5}, {"credits", 6}, {"lobby", 7}};
  if (!name) return -1;
  for (const auto& row : kPages)
    if (std::strcmp(row.name, name) == 0) return row.page;
  return -1;
}

}  // namespace vor_launcher

extern "C" {

void launcher_debug_init(void) { vor_launcher::debug_load_script(SDL_getenv("LNG_SCRIPT")); }

int launcher_debug_active(void) { return s_debug.active ? 1 : 0; }

void launcher_debug_step(LauncherPlatform* platform, LauncherModel* model) {
  if (!s_debug.active || !model || model->result != 0) return;
  if (s_debug.wait_frames > 0) {
    s_debug.wait_frames--;
    return;
  }
  if (s_debug.cmd_index >= s_debug.cmd_count) {
    model->result = 2;  // a script without "quit" still closes the launcher
    return;
  }
  run_command(platform, model, s_debug.cmds[s_debug.cmd_index++]);
}

int launcher_capture_png(const char* path, int32_t width, int32_t height) {
  if (width <= 0 || height <= 0 || width > INT32_MAX / 3) return 0;
  const size_t row = (size_t)width * 3;
  unsigned char* rgb = static_cast<unsigned char*>(std::malloc(row * (size_t)height));
  if (!rgb) return 0;
  bool ok = path && path[0] && SDL_GL_GetCurrentContext();
  if (ok) {
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, width, height, GL_RGB, GL_UNSIGNED_BYTE, rgb);
    // OpenGL's rows run bottom-up; without a spare row the image stays so.
    if (unsigned char* tmp = static_cast<unsigned char*>(std::malloc(row))) {
      for (int32_t i = 0; i < height / 2; i++) {
        unsigned char* a = rgb + (size_t)i * row;
        unsigned char* b = rgb + (size_t)(height - 1 - i) * row;
        std::memcpy(tmp, a, row);
        std::memcpy(a, b, row);
        std::memcpy(b, tmp, row);
      }
      std::free(tmp);
    }
    ok = write_shot(path, rgb, width, height);
  }
  std::free(rgb);
  if (!ok) {
    std::fprintf(stderr, "[dbg] shot FAILED -> %s\n", path ? path : "");
    return 0;
  }
  std::fprintf(stderr, "[dbg] shot -> %s (%dx%d)\n", path, width, height);
  return 1;
}

void synth_click(LauncherPlatform* platform, float x, float y) {
  SDL_Window* window = platform ? platform->window : nullptr;
  if (window) SDL_WarpMouseInWindow(window, x, y);
  const SDL_WindowID id = window ? SDL_GetWindowID(window) : 0;
  SDL_Event e;
  std::memset(&e, 0, sizeof e);
  e.type = SDL_EVENT_MOUSE_MOTION;
  e.motion.windowID = id;
  e.motion.x = x, e.motion.y = y;
  SDL_PushEvent(&e);
  std::memset(&e, 0, sizeof e);
  e.type = SDL_EVENT_MOUSE_BUTTON_DOWN;
  e.button.windowID = id;
  e.button.button = SDL_BUTTON_LEFT;
  e.button.down = true;
  e.button.clicks = 1;
  e.button.x = x, e.button.y = y;
  SDL_PushEvent(&e);
  e.type = SDL_EVENT_MOUSE_BUTTON_UP;
  e.button.down = false;
  SDL_PushEvent(&e);
}

void synth_key(LauncherPlatform* platform, int32_t keycode) {
  SDL_Event e;
  std::memset(&e, 0, sizeof e);
  e.type = SDL_EVENT_KEY_DOWN;
  // The UI takes key events of its own window only.
  e.key.windowID = platform && platform->window ? SDL_GetWindowID(platform->window) : 0;
  e.key.scancode = SDL_GetScancodeFromKey((SDL_Keycode)keycode, nullptr);
  e.key.key = (SDL_Keycode)keycode;
  e.key.down = true;
  SDL_PushEvent(&e);
  e.type = SDL_EVENT_KEY_UP;
  e.key.down = false;
  SDL_PushEvent(&e);
}

}  // extern "C"
