// Internal pieces of the launcher's window, image, automation and port
// modules that hold no SDL or OpenGL state, so that tests can run them as
// tables: the window size fit, the "%dx%d" reader, the colour key, the
// script parser, the page names, and the port search with its probe. Also
// the hand-over points automation calls for page and capture operations.
// Only launcher/ and tests/launcher/ include it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "launcher/launcher_model.h"

namespace vor_launcher {

// ---- Window ---------------------------------------------------------------------

// The smallest usable bounds that fit a window, and the margin kept free.
constexpr int kFitMinBounds = 65;
constexpr int kFitMargin = 64;

// Reads "<w>x<h>" as sscanf's "%dx%d" does (blanks before each number, a
// sign, digits; anything after the second number is ignored). true when
// both numbers were read and lie in the int range.
bool parse_size_pair(const char* text, int* w, int* h);

// The requested size fitted to usable bounds (see launcher_platform_open):
// *w and *h keep the request unless the bounds are usable and the request
// does not fit them.
void fit_window_size(int bounds_w, int bounds_h, int* w, int* h);

// Every pixel whose red, green and blue each lie within tolerance of the
// first pixel's gets alpha 0 (one pass, rgba is width * height * 4 bytes).
void apply_color_key(uint8_t* rgba, int width, int height, int tolerance);

// ---- Automation -------------------------------------------------------------------

constexpr size_t kScriptCapacity = 2048;
constexpr int kScriptMaxCommands = 64;
constexpr size_t kScriptTextCapacity = 256;
// A scripted window size is limited to this many units a side.
constexpr int kScriptMaxWindowSide = 4096;

// Loads a script text as launcher_debug_init loads LNG_SCRIPT (null or "":
// inactive) and starts it from its first command. The count kept.
int debug_load_script(const char* text);
int debug_command_count();
// Command i of the loaded script, or null.
const char* debug_command(int index);
// The page of a "view:" name (exact case), or -1.
int debug_view_page(const char* name);

// Hand-over points for the commands that change pages and start captures;
// the model operations behind them arrive with their own modules.
void handover_debug_set_view(LauncherModel* model, int page);
void handover_debug_begin_capture(LauncherModel* model, int button);
void handover_debug_begin_hk_capture(LauncherModel* model, int slot);

// ---- Ports ----------------------------------------------------------------------------

using PortProbe = int (*)(int32_t port);
// launcher_udp_find_free_port and launcher_udp_prepare_guest_bind with the
// bind test replaced by probe.
int32_t find_free_port(int32_t start, int32_t count, PortProbe probe);
int prepare_guest_bind(char* buf, size_t capacity, PortProbe probe);

}  // namespace vor_launcher
