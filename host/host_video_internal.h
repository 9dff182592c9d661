// Internal interface of the host's window side: session video set-up
// (renderer, scale, window, GL context or SDL software renderer), frame
// pacing and the host clock, the scanout paths, screenshots and the PNG
// writer, the window icon and the vblank frame driver. Only host/,
// tests/host/ and bench/ include it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "host/host_controller.h"
#include "host/host_hotkeys.h"
#include "host/host_latency.h"
#include "host/host_osd.h"
#include "host/host_probe.h"
#include "host/host_setters.h"
#include "host/host_speedup.h"
#include "psx-runtime/gpu/gl_backend.h"
#include "psx-runtime/gpu/gpu.h"
#include "psx-runtime/savestate/savestate.h"

struct SDL_Window;
struct SDL_Renderer;
struct SDL_Texture;

namespace vor_host {

// ---- Frame pacing and host clock (host_pacing.cpp) ------------------------------
struct FramePacer {
  uint64_t deadline = 0;  // performance-counter ticks of the next frame, 0 = unset
};
// The clock a pacer waits on: SDL's performance counter in the program, a
// scripted clock in the tests.
struct PacingClock {
  uint64_t (*counter)(void* user);
  uint64_t frequency;
  void (*sleep_ms)(void* user, uint32_t ms);
  void* user;
};
extern FramePacer s_frame_pacer;
extern double g_guest_frame_period_ms;
extern double g_frame_period_ms;
extern double g_host_refresh_hz;
extern int g_host_refresh_display_idx;
extern uint64_t g_host_refresh_last_probe_ms;
extern int g_video_vsync;
extern int g_present_vsync_disabled;
extern bool g_netplay_vsync_forced_off;
extern int g_frame_interpolation;
constexpr double kNtscFramePeriodMs = 1000.0 / 59.94;
constexpr double kPalFramePeriodMs = 20.0;

uint64_t psx_host_mono_ms();
void psx_host_sleep_micros(uint32_t micros);
void psx_host_sleep_ms(uint32_t ms);
// The ms psx_host_sleep_ms sleeps for a request (the 1,000,000 ms cap).
uint32_t psx_host_sleep_ms_clamped(uint32_t ms);
uint32_t frame_pacing_sleep_ms(uint64_t now, uint64_t deadline, uint64_t frequency, uint64_t cap);
void frame_pacer_wait(FramePacer* pacer, double period_ms);
void frame_pacer_wait_on(FramePacer* pacer, double period_ms, const PacingClock& clock);
// The cadence decision for a panel rate (0 = unknown) and a guest period:
// the period to pace and whether the panel matches the guest within 2 %.
struct CadenceDecision {
  double period_ms;
  bool panel_matches;
};
CadenceDecision decide_display_cadence(double refresh_hz, double guest_period_ms);
// The vsync-ownership rule over the current globals (and netplay state).
bool vsync_owns_cadence_now();
int present_mode_now();  // g_video_vsync when vsync owns the cadence, else 0
void refresh_host_display_cadence(int force, int probe_now);
void apply_present_cadence();
bool present_should_wall_pace();
extern "C" int psx_present_vsync_owns_cadence(void);
void host_pacing_reset();

// ---- PNG writer and screenshots (host_png.cpp, host_screenshot.cpp) -------------
// A complete PNG of tightly packed RGB rows to an open stream: 1 when every
// byte was written, 0 on an allocation or write failure.
int png_write_rgb(std::FILE* file, const uint8_t* rgb, uint32_t width, uint32_t height);
int png_chunk(std::FILE* file, const char type[4], const uint8_t* data, uint64_t length);
// Writes a PNG file under a temporary name and moves it into place; 1 only
// when the whole file was written, flushed, closed and renamed.
int png_write_file(const char* path, const uint8_t* rgb, uint32_t width, uint32_t height);
int present_shot_request(const char* path);
int present_shot_take(char* buffer, int size);
void present_shot_done(int ok);
uint32_t present_shot_seq();
int present_shot_ok();
void host_screenshot_reset();
// The screenshot step of the SDL software present: a pending shot is read
// back from the renderer's output and written as PNG.
void sdl_present_take_shot(SDL_Renderer* renderer);

// ---- Window icon (host_icon.cpp) ---------------------------------------------------
std::string psx_window_icon_path(const char* program_path);
// The lookup itself, uncached: the first candidate under each base folder.
std::string window_icon_path_uncached(const char* program_path);
// The first of base/assets/tarvel.png, base/tarvel.png, base/../assets/tarvel.png.
std::string window_icon_path_under(const std::string& base_folder);
void psx_apply_window_icon(SDL_Window* window, const char* program_path);
// An image file's bytes decoded to 8-bit RGBA (free with host_image_free).
uint8_t* host_image_decode_rgba(const uint8_t* bytes, size_t size, int* width, int* height);
void host_image_free(uint8_t* pixels);

// ---- Session video and window set-up (host_video.cpp) ---------------------------
struct HostVideo {
  int renderer = 1;  // 0 software, 1 OpenGL, 2 Vulkan (served by OpenGL)
  int scale = 1;
  int aa = 0;
  int texfilter = 0;
  int scanlines = 0;
  double scanline_strength = 0.5;
  int aspect_num = 4, aspect_den = 3;
  int win_w = 0;
  bool win_w_explicit = false;
  int fullscreen = 0;
  int fmv_filter = 0;
  int screen = 0;  // screen-colour model: 0 none, 1 crt, 2 composite, other trinitron
  // outputs of the second half
  SDL_Window* window = nullptr;
  bool gl_active = false;
  SDL_Renderer* renderer_sdl = nullptr;
  SDL_Texture* texture = nullptr;
  uint32_t* pixel_buf = nullptr;
  uint32_t pixel_buf_scale = 1;  // K: the staging buffer holds 640K x 576K pixels
  int logical_w = 640;
  bool sdl_initialised = false;
};
HostVideo& host_video();
void host_video_reset();
// Window size for a requested width on a usable area (0 x 0 when unknown).
struct WindowSize {
  int w, h;
};
WindowSize host_video_window_size(int requested_w, int usable_w, int usable_h, int num, int den);
int host_video_clamp_scale(int scale);
// First half: back end, GPU init, scale, switches. netplay: a netplay session.
void host_video_setup_renderer(bool netplay);
// Second half: window, context or software renderer, staging buffer,
// cadence. false (message printed) when the process must end with code 1.
bool host_video_open_window(const char* title, const char* program_path, bool netplay);
// Creates the SDL software renderer and its texture when missing; false when
// they cannot be made (retried at the next frame).
bool ensure_sw_sdl_present();
void host_video_close_window();
// The netplay picture modes (software lock, GL present, native-scale
// simulation) end with their match.
void host_video_netplay_modes_clear();
const char* host_video_cadence_line();  // the cadence line last printed
// Prints the present-cadence line for the current pacing state and returns it.
const char* host_video_print_cadence_line();
// A netplay GPU mode flag (locked, dual raster, native scale) is set.
bool host_video_netplay_mode();

// ---- Scanout (host_scanout.cpp) -----------------------------------------------------
enum PresentKind : uint8_t { PRESENT_BLANK = 0, PRESENT_NATIVE43 = 1, PRESENT_WIDE = 2, PRESENT_CANONICAL = 3 };
struct PresentRingRecord {
  uint32_t frame;
  uint16_t width;
  uint16_t present_h;
  uint16_t present_w;
  uint16_t extra_w;
  uint8_t kind;
  uint8_t fallback;
  uint8_t ws_game_mode;
  uint8_t native43;
  uint32_t frames_since_tag;
  uint16_t gte_prev_verts;
  uint16_t ovh_prev;
};
static_assert(sizeof(PresentRingRecord) == 24, "present ring records are 24 bytes");
PresentRingRecord* present_ring_commit(uint8_t kind, uint16_t width, uint16_t present_h, uint16_t present_w);
uint64_t present_ring_total();
int present_ring_get(uint64_t seq, PresentRingRecord* out);
void depth24_cutover_tick(int is_depth24);
void depth24_stage_scanout(const GpuDisplayInfo* info, uint32_t* buffer, uint32_t row_width);
void smooth_60_present(uint32_t* pixels, uint32_t width, uint32_t height, bool eligible);
void frame_blend_apply(uint32_t* pixels, uint32_t count);
// Destination rectangle of the SDL software present in logical coordinates.
struct IntRect {
  int x, y, w, h;
};
IntRect sw_present_dest_rect(bool frame43, int logical_w, int scale_k, int present_h);
// SDL_RenderTexture with integer rectangles (null: the whole texture or target).
void psx_sdl_render_copy(SDL_Renderer* renderer, SDL_Texture* texture, const IntRect* src, const IntRect* dst);
// Counts a present of present_ms; slow ones (251 ms or more) switch vsync
// off through vsync_off from the third on, and pacing takes over.
void slow_present_fallback(uint32_t present_ms, bool (*vsync_off)(void* user), void* user);
// How the CPU scan runs: the high-resolution scan at scale, or the per-pixel
// scan at 1x; the picture is declared at exactly the scale scanned.
struct CpuScanPlan {
  bool hires;
  int scale;
};
CpuScanPlan cpu_scan_plan(bool depth24, int video_scale, bool netplay_mode, bool dual_quality);
// The last frame's rectangles for re-presenting it; false when none.
bool host_scanout_hold(IntRect* src, IntRect* dst);
// The presentation stage of one frame (after the frame driver's gates).
void host_present_frame();
// Session start and state-load resets of the scanout state.
void host_scanout_session_reset();
// After a state load: present the next frame even while the display stays
// disabled, the smooth-60 history emptied when asked; no depth-24 cut-over
// blank pending and, for a full load, the restored depth-24 state remembered.
void scanout_note_savestate_loaded(bool empty_smooth60_history);
void scanout_depth24_after_load(bool full, bool depth24);
// The pacer's deadline and the title's FPS counters back to start.
void frame_pacer_reset();
// The adaptive display aspect for a window of w x h: 4:3 while the window is
// no wider than that, the widest allowed (max_num:max_den) once it is as wide,
// the window's own reduced shape between; false for an empty window.
bool adaptive_aspect_for(int w, int h, int max_num, int max_den, int* num, int* den);
// A wait of ms on the shared pacer, counted into the runtime performance
// record's pacer total while that record is on (the frame driver's waits and
// the speed-up modes' paced frames).
void frame_paced_wait(double ms);
extern int g_smooth_60fps;
extern int g_present_slow_count;
// Test access: the frame of the staging picture last presented (w x h).
void host_scanout_last_picture(const uint32_t** pixels, uint32_t* width, uint32_t* height);
void host_scanout_reset();

// ---- Vblank frame driver (host_frame.cpp) ---------------------------------------
struct VblankFrameResult {
  uint32_t netplay_frame;
  uint32_t present_skipped;
  int32_t barrier_arg;
};
extern "C" void sdl_vblank_present(void);
void sdl_vblank_present_body(VblankFrameResult* result);
// The rewind strip's keys: Left/Right move; Return, Space, Z and A confirm;
// Escape, Backspace, X and B cancel. While the keyboard binds give X to a
// pad button (Cross, LOAD in the strip's legend, by default) X counts only as
// that button.
struct RewindStripKeys {
  bool left, right, confirm, cancel;
};
RewindStripKeys rewind_strip_keys(const bool* keys, bool x_is_pad_button);
// Step names the body records while a trace is armed (tests, diagnostics).
void host_frame_trace_arm(bool on);
const std::string& host_frame_trace();
void host_frame_trace_step(const char* step);
// Per-session reset (frame counter lives in the session).
void host_frame_session_reset();
void host_frame_reset();
// How the process ends when the window is closed offline: by default
// shutdown_runtime and exit(0); tests replace it.
using HostFrameExitFn = void (*)(int code);
void host_frame_set_exit(HostFrameExitFn fn);
// The outside services of the hot-keys and the modal loops (the hand-over
// points by default; tests install scripted ones). null: the defaults.
struct HostFrameServices {
  int (*keymap_match_event)(int action, int32_t keycode, int32_t scancode, int32_t modifiers);
  int (*pad_binding_down)(int code);
  void (*osd_push)(const char* text, int duration_ms);
  int (*savestate_request_save)(int slot);
  int (*savestate_request_load)(int slot);
  int (*savestate_slot_exists)(int slot);
  int (*netplay_active)();
  int (*netplay_is_host)();
  int (*netplay_request_save)(int slot);
  int (*netplay_request_load)(int slot);
  int (*volume_adjust)(int delta);
  int (*rewind_toggle)();
  int (*rewind_is_open)();
};
void host_frame_set_services(const HostFrameServices* services);
uint64_t host_frame_count();
void host_frame_count_restore(uint64_t count);
// Performance counter at the end of the last offline pacing wait.
uint64_t host_frame_last_paced_counter();
void host_frame_set_counter(uint64_t (*get)(), void (*increment)());
struct LoadTransition {
  uint32_t frame;
  uint32_t host_ms;
  uint16_t loading_frames;
  uint8_t data_read_active;
  uint8_t loading;
  uint8_t accel_active;
  uint8_t pad[3];
};
static_assert(sizeof(LoadTransition) == 16, "load-transition records are 16 bytes");
void netplay_soft_exit(const char* reason);
uint32_t host_frame_input_guard_min_until();
uint32_t host_frame_input_guard_max_until();
bool host_frame_menu_open();
int host_frame_menu_slot();
uint64_t load_transition_total();
int load_transition_get(uint64_t seq, LoadTransition* out);

}  // namespace vor_host
