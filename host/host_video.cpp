// Session video and window set-up. The first half (right after memory_init)
// chooses the renderer back end, initialises the GPU and settles the scale
// and the video switches; the second half (windowed sessions, after input
// and audio) opens the window with its OpenGL context or SDL software
// renderer, the staging buffer and the presentation cadence.
#include <SDL3/SDL.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "host/host_handover.h"
#include "host/host_internal.h"
#include "host/host_netplay.h"
#include "host/host_video_internal.h"
#include "psx-runtime/gpu/gl_backend.h"
#include "psx-runtime/gpu/gl_present.h"
#include "psx-runtime/gpu/gpu_widescreen.h"

namespace vor_host {

namespace {

constexpr int kMinScale = 1, kMaxScale = 4;
constexpr int kMinWindowW = 641;  // narrower requests become 640
constexpr int kFallbackWindowW = 1280;
constexpr int kStagingW = 640, kStagingH = 576;

// Everything here belongs to one session and is replaced as a whole by host_video_reset. Three
// scales are kept apart: settings_scale is the clamped wish, gl_scale is what this session
// requests, and video.scale is what the renderer reported back.
struct VideoModule {
  HostVideo video;
  bool netplay_sim_native_scale = false;
  bool netplay_gl_present = false;
  bool netplay_sw_gpu_locked = false;
  // True lets the GL target be what is shown. It is cleared when GL only presents for netplay and
  // set again when the software path takes over.
  bool gl_fbo_present = true;
  int gl_scale = 1;  // the scale the session asked for (gr_set_scale); the GL pipeline starts at it
  int settings_scale = 1;  // the video scale of the settings, 1..4
  int geometry_correction = 0, perspective_texturing = 0, pgxp_cpu_mode = 0;
  float pgxp_tolerance = 0.0f;
  std::string cadence_line;
};
VideoModule s_video;

// An environment switch: 1 set and on, 0 set and off, -1 unset.
int env_tri(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return -1;
  return (*v && *v != '0') ? 1 : 0;
}

// Any one of the three netplay flags is enough. While this holds, the staging buffer and the SDL
// logical height are sized for 1x, whatever video.scale says.
bool native_scale_locked() {
  return s_video.netplay_sim_native_scale || s_video.netplay_gl_present || s_video.netplay_sw_gpu_locked;
}

}  // namespace

// The text is kept in the module, so the returned pointer is good until the next call or a
// host_video_reset.
const char* host_video_print_cadence_line() {
  char line[256];
  const bool vsync = present_mode_now() != 0;
  // Driver vsync is reported only when all of these agree: the setting is on, vsync has not been
  // disabled, a frame period is known, interpolation is off and the present mode is non-zero. One
  // failing test drops to the pacer wording.
  if (g_video_vsync != 0 && g_present_vsync_disabled == 0 && g_frame_period_ms > 0.0 && g_frame_interpolation == 0 &&
      vsync) {
    std::snprintf(line, sizeof line, "tarvel: present cadence: driver vsync (%.1f Hz panel; wall-clock cap %.4f ms/frame)\n",
                  g_host_refresh_hz, g_frame_period_ms);
  } else if (g_frame_period_ms > 0.0) {
    // The short wording covers cases where vsync was not wanted or was forced off. When it was
    // wanted but is not in use, the line also gives the panel rate, or says that the rate is
    // unknown.
    if (g_video_vsync == 0 || g_frame_interpolation != 0 || g_netplay_vsync_forced_off)
      std::snprintf(line, sizeof line, "tarvel: present cadence: wall-clock pacer (%.4f ms/frame)\n", g_frame_period_ms);
    else if (g_host_refresh_hz > 0.0)
      std::snprintf(line, sizeof line,
                    "tarvel: present cadence: wall-clock pacer (%.4f ms/frame); driver vsync off on %.0f Hz panel\n",
                    g_frame_period_ms, g_host_refresh_hz);
    else
      std::snprintf(line, sizeof line,
                    "tarvel: present cadence: wall-clock pacer (%.4f ms/frame); driver vsync off (host refresh unknown)\n",
                    g_frame_period_ms);
  } else {
    std::snprintf(line, sizeof line, "tarvel: present cadence: uncapped (no pacer, no vsync)\n");
  }
  s_video.cadence_line = line;
  std::fputs(line, stdout);
  return s_video.cadence_line.c_str();
}

namespace {

// The bezel artwork a mod chose, read through the checked loader (outside
// input: inside the assets or mods folder, size-bounded; the loader reports
// why it refused a file, and the session goes on without a bezel).
void load_bezel() {
  // An empty path means no mod chose artwork, and the function leaves without printing anything.
  const char* path = host_frontend_switches()->bezel_path;
  if (path[0] == '\0') return;
  uint8_t* px = nullptr;
  int w = 0, h = 0;
  char error[256];
  if (!host_bezel_load_rgba(&px, &w, &h, error, sizeof error)) {
    std::printf("tarvel: bezel artwork not loaded: %s\n", path);
    return;
  }
  // The loader's pixels stay ours to release, and that must come after the renderer has been
  // handed them.
  gl_renderer_set_bezel(px, w, h);
  std::printf("tarvel: bezel artwork %dx%d from %s\n", w, h, path);
  host_bezel_free(px);
}

// The presenter's view of the host.
int hook_shot_write(const char* path, const uint8_t* rgb, uint32_t w, uint32_t h) {
  return png_write_file(path, rgb, w, h);
}
uint32_t hook_frame_count() { return (uint32_t)host_frame_count(); }
// The OpenGL drawing back end on the presenter's context: its scaled target
// is what the presenter shows, and its present-dirty tiles say what changed.
int gl_target(uint32_t* texture, int* scale) {
  int w = 0, h = 0;
  *texture = gl_backend_target_texture(&w, &h);
  *scale = gr_scale();
  // A texture name of 0 means there is no target to show, and the return value tells the presenter
  // so.
  return *texture != 0;
}
void gl_target_clear_dirty(int x, int y, int w, int h) {
  // Width and height become inclusive corners: x = 10 and w = 4 clear columns 10 to 13. An empty
  // rectangle is dropped, as it would give a right corner left of the left one.
  if (w > 0 && h > 0) gl_renderer_present_clear_rect(x, y, x + w - 1, y + h - 1);  // inclusive corners
}
void gl_target_note_present(int x1, int y1, int x2, int y2) { gl_renderer_coh_record(GL_COH_PRESENT, x1, y1, x2, y2); }
uint64_t gl_target_take_dirty_marks() {
  // Read first, then reset, so each call reports only the marks gathered since the one before.
  const uint64_t marks = gl_renderer_probe_dirty_marks();
  gl_renderer_probe_dirty_marks_reset();
  return marks;
}
// gr_scale() answers the scale in effect, the previous context's until this
// set-up, so the pipeline starts at the scale the session asked for.
void attach_gl_backend() {
  // On failure only the drawing back end changes to software. The GL context stays up and still
  // presents, and no target source is installed.
  if (!gl_backend_pipeline_init(s_video.gl_scale)) {
    std::printf("tarvel: OpenGL drawing back end failed to start; using the software renderer\n");
    gr_set_backend(GPU_BACKEND_SOFTWARE);
    return;
  }
  // The table is static because its address is handed to the presenter and has to outlive this
  // call. host_video_close_window takes it away again with a null source.
  static const GlPresentTargetSource source = {gl_target,
                                                gl_renderer_present_rect_dirty,
                                                gl_target_clear_dirty,
                                                gl_target_note_present,
                                                gl_target_take_dirty_marks,
                                                gl_renderer_present_mark_all,
                                                gl_renderer_flush_cpu_uploads,
                                                gl_backend_wide_surface,
                                                gl_backend_wide_window_blit,
                                                gl_backend_publish_backdrop_diag};
  gl_present_set_target_source(&source);
  gl_backend_set_invalidate_present_hook(gl_renderer_invalidate_present);
}

void install_presenter_hooks() {
  // Value initialisation leaves each hook that is not assigned below null instead of holding a
  // stray address.
  GlPresentHooks hooks{};
  hooks.osd_image = host_osd_image;
  hooks.osd_volume_image = host_osd_volume_image;
  hooks.osd_present_done = host_osd_present_done;
  hooks.rewind_overlay_image = psx_rewind_overlay_image;
  hooks.rewind_slide = psx_rewind_slide;
  hooks.savestate_menu_overlay_image = psx_savestate_menu_overlay_image;
  hooks.osd_needs_present = host_osd_needs_present;
  hooks.vsync_owns_cadence = psx_present_vsync_owns_cadence;
  hooks.shot_take = present_shot_take;
  hooks.shot_done = present_shot_done;
  hooks.shot_write_png = hook_shot_write;
  hooks.latency_mark = [](int point) { latency_ring_mark((uint32_t)point); };
  hooks.frame_count = hook_frame_count;
  hooks.perf_counter = SDL_GetPerformanceCounter;
  hooks.perf_frequency = SDL_GetPerformanceFrequency;
  hooks.sleep_ms = psx_host_sleep_ms;
  hooks.frame_gate_snapshot = psx_ws_dbg_gate_frame_snapshot;
  gl_present_set_hooks(&hooks);
}

}  // namespace

HostVideo& host_video() { return s_video.video; }
bool host_video_netplay_mode() { return native_scale_locked(); }
const char* host_video_cadence_line() { return s_video.cadence_line.c_str(); }

// The window must be closed first, since the assignment overwrites the only handles to it, its
// renderer, texture and staging buffer.
void host_video_reset() {
  host_video_close_window();
  s_video = VideoModule{};
}

int host_video_clamp_scale(int scale) { return std::clamp(scale, kMinScale, kMaxScale); }

// Example: no requested width on a 1920x1040 area at 4:3 starts at 1920, whose height of 1440 does
// not fit, so the width becomes 1040 * 4 / 3 = 1386 and the height 1039. Without a known area the
// result is 1280x960.
WindowSize host_video_window_size(int requested_w, int usable_w, int usable_h, int num, int den) {
  // A bad ratio is replaced as a pair, which keeps the divisions below from dividing by zero.
  if (num <= 0 || den <= 0) num = 4, den = 3;
  int w = requested_w;
  if (usable_w > 0 && usable_h > 0) {
    if (w <= 0) w = usable_w;
    if (w < kMinWindowW) w = 640;
    // This follows the 640 minimum on purpose: on an area only 600 wide the display wins and the
    // width is 600.
    w = std::min(w, usable_w);
    // The product is widened to 64 bits before the comparison, and the width is then derived from
    // the height so that the ratio holds.
    if ((long long)w * den / num > usable_h) w = usable_h * num / den;
  } else {
    if (w <= 0)
      w = kFallbackWindowW;
    else if (w < kMinWindowW)
      w = 640;
  }
  return WindowSize{w, w * den / num};
}

// The order matters: back end, then gpu_init, then scale and filters, then the correction and
// scanline switches. It needs no window, so headless sessions can use it; host_video_open_window
// later acts on the state left here.
void host_video_setup_renderer(bool netplay) {
  HostVideo& v = s_video.video;
  const HostState& h = host_state();
  v.renderer = h.video_renderer;
  // A setting that is absent keeps the value already in the module, here and in the lines that
  // follow.
  v.scale = h.video_scale.value_or(v.scale);
  v.aa = h.video_aa.value_or(v.aa != 0) ? 1 : 0;
  v.texfilter = h.video_texfilter.value_or(v.texfilter);
  v.fmv_filter = h.video_fmv_filter.value_or(v.fmv_filter);
  v.fullscreen = h.video_fullscreen.value_or(v.fullscreen);
  if (h.video_win_w) {
    v.win_w = *h.video_win_w;
    // A width from the settings also stops host_video_open_window from maximising the window.
    v.win_w_explicit = true;
  }
  v.screen = h.video_screen;
  v.scanlines = h.video_scanlines;
  v.scanline_strength = h.video_scanline_strength;
  s_video.geometry_correction = h.video_geometry_correction;
  s_video.perspective_texturing = h.video_perspective_texturing;
  s_video.pgxp_cpu_mode = h.video_pgxp_cpu_mode;
  s_video.pgxp_tolerance = h.video_pgxp_tolerance;
  v.aspect_num = h.aspect_num > 0 ? h.aspect_num : 4;
  v.aspect_den = h.aspect_den > 0 ? h.aspect_den : 3;
  g_video_vsync = h.video_vsync;
  g_frame_interpolation = h.frame_interpolation;
  // From here on renderer is 1 for OpenGL, and the other code tests only for that value, so 2 has
  // to be rewritten before any back end is chosen.
  if (v.renderer == 2) {
    std::printf("tarvel: Vulkan renderer is not available in this build (PSX_ENABLE_VULKAN=OFF); using OpenGL instead.\n");
    v.renderer = 1;
  }
  // Netplay modes left from an earlier session are cleared before the choice below; otherwise an
  // offline session would stay locked to 1x.
  s_video.netplay_gl_present = false;
  s_video.netplay_sim_native_scale = false;
  gl_renderer_set_cpu_auth_dual(0);
  // The GL drawing back end takes over only when one is registered; gr_
  // falls back to software otherwise, and the scanout follows gr_backend().
  if (netplay) {
    s_video.netplay_sim_native_scale = true;
    if (v.renderer == 1) {
      // Dual raster: the GL back end's software twin draws every primitive
      // into the CPU array at 1x (what both peers hash); GL only presents.
      s_video.netplay_gl_present = true;
      s_video.gl_fbo_present = false;
      gl_renderer_set_cpu_auth_dual(1);
      gl_backend_register();
      gr_set_backend(GPU_BACKEND_OPENGL);
      std::printf("tarvel: netplay — dual-raster (SW@1x CPU-auth + OpenGL present quality; no FBO readback)\n");
      std::printf("tarvel: renderer backend requested: opengl (netplay dual-raster)\n");
    } else {
      gr_set_backend(GPU_BACKEND_SOFTWARE);
      std::printf("tarvel: renderer backend requested: software (netplay sim)\n");
    }
  } else {
    if (v.renderer == 1) gl_backend_register();
    gr_set_backend(v.renderer == 1 ? GPU_BACKEND_OPENGL : GPU_BACKEND_SOFTWARE);
    std::printf("tarvel: renderer backend requested: %s\n", v.renderer == 1 ? "opengl" : "software");
  }
  gpu_init();
  const int requested = host_video_clamp_scale(v.scale);
  // The clamped wish is stored before netplay may lower gl_scale, because
  // psx_frontend_netplay_force_sw_gpu needs it later to set the dual-raster scale.
  s_video.settings_scale = requested;
  s_video.gl_scale = requested;
  // In dual raster the simulated picture is 1x anyway, so the GL copy may keep the wished scale.
  // Software netplay has no such second copy and goes to 1: a setting of 3 gives gl_scale 1 while
  // settings_scale stays 3.
  if (netplay && s_video.netplay_gl_present && gl_renderer_cpu_auth_dual() != 0) {
    if (requested > 1) std::printf("tarvel: netplay GL present supersampling %dx (SW authority stays 1x)\n", requested);
  } else if (netplay || s_video.netplay_sim_native_scale) {
    s_video.gl_scale = 1;
    if (requested > 1)
      std::printf("tarvel: netplay sim supersampling clamped to 1x (settings %dx kept for offline)\n", requested);
  }
  gr_set_scale(s_video.gl_scale);
  // The renderer's answer is stored, not the request, so buffers sized from it match what is
  // really drawn.
  v.scale = gr_scale();
  gr_set_texture_filter(v.texfilter);
  // These variables override the settings in both directions: 1 turns a feature on, 0 or empty
  // text turns it off, and an unset variable leaves the configured value.
  if (int on = env_tri("PSX_GEOMETRY_CORRECTION"); on >= 0) s_video.geometry_correction = on;
  if (int on = env_tri("PSX_PERSPECTIVE_TEXTURING"); on >= 0) s_video.perspective_texturing = on;
  if (int on = env_tri("PSX_PGXP_CPU_MODE"); on >= 0) s_video.pgxp_cpu_mode = on;
  gte_geometry_correction_set(s_video.geometry_correction);
  gpu_texture_correction_set(s_video.perspective_texturing);
  pgxp_set_cpu_mode(s_video.pgxp_cpu_mode);
  pgxp_set_tolerance(s_video.pgxp_tolerance);
  if (int on = env_tri("PSX_SCANLINES"); on >= 0) v.scanlines = on;
  if (const char* s = std::getenv("PSX_SCANLINE_STRENGTH")) {
    const double strength = std::atof(s);
    // A strength outside 0 to 1, such as 1.5, is ignored and the configured one stays. A NaN fails
    // both comparisons and is ignored as well.
    if (strength >= 0.0 && strength <= 1.0) v.scanline_strength = strength;
  }
  gl_renderer_set_scanlines(v.scanlines, (float)v.scanline_strength);
  if (s_video.geometry_correction || s_video.perspective_texturing)
    std::printf("tarvel: geometry correction %s, perspective texturing %s%s\n",
                s_video.geometry_correction ? "on" : "off", s_video.perspective_texturing ? "on" : "off",
                s_video.geometry_correction && requested < 2 ? " (needs [video] supersampling >= 2 to be visible)" : "");
  gl_renderer_set_display_aspect(v.aspect_num, v.aspect_den);
  // Cross-multiplying avoids fractions and accepts unreduced ratios: 8:6 gives 24 and 24, so it
  // counts as 4:3, while 16:9 gives 48 and 36 and engages widescreen.
  if (v.aspect_num * 3 != v.aspect_den * 4) {
    host_ws_set_engaged(1);
    const HostFrontendSwitches* sw = host_frontend_switches();
    std::printf("tarvel: widescreen %d:%d (%s%s%s; engages at game entry)\n", v.aspect_num, v.aspect_den,
                sw->ws_native_wide ? "native-wide, present 1:1" : "GTE X-squash + stretched present",
                sw->ws_anchor_addr ? " + sprite tags" : "", sw->ws_hud_sprt ? " + HUD squash" : "");
  }
  gpu_set_screen_kind(v.screen);
  if (v.scale > 1 || v.texfilter)
    std::printf("tarvel: supersampling %dx (antialiasing %s, texture filter %s)\n", v.scale, v.aa ? "on" : "off",
                v.texfilter ? "bilinear" : "nearest");
  if (v.screen != 0)
    std::printf("tarvel: screen-colour model %s\n", v.screen == 1 ? "crt" : v.screen == 2 ? "composite" : "trinitron");
}

// Builds only the pieces that do not exist yet, and keeps those already made when a later one
// fails, so a caller can simply try again. It needs the window; without one it returns false.
bool ensure_sw_sdl_present() {
  HostVideo& v = s_video.video;
  if (!v.window) return false;
  if (!v.renderer_sdl) {
    // The first try asks for SDL's OpenGL driver; if that fails the hint is reset so that SDL may
    // choose another.
    SDL_SetHint(SDL_HINT_RENDER_DRIVER, "opengl");
    v.renderer_sdl = SDL_CreateRenderer(v.window, nullptr);
    if (!v.renderer_sdl) {
      SDL_ResetHint(SDL_HINT_RENDER_DRIVER);
      v.renderer_sdl = SDL_CreateRenderer(v.window, nullptr);
    }
    if (!v.renderer_sdl) {
      std::fprintf(stderr, "tarvel: netplay SW present: SDL_CreateRenderer failed: %s\n", SDL_GetError());
      return false;
    }
    if (present_mode_now() != 0) SDL_SetRenderVSync(v.renderer_sdl, 1);
    // Example: 4:3 at scale 2 gives a logical size of 1280x960, and 16:9 locked to 1x gives
    // 853x480. SDL letterboxes that into the real window.
    const int height = 480 * (native_scale_locked() ? 1 : v.scale);
    v.logical_w = v.aspect_num * height / v.aspect_den;
    if (v.logical_w <= 0) v.logical_w = 640;
    SDL_SetRenderLogicalPresentation(v.renderer_sdl, v.logical_w, height, SDL_LOGICAL_PRESENTATION_LETTERBOX);
  }
  // The staging buffer first: the texture is made at its scale.
  if (!v.pixel_buf) {
    const uint32_t k = native_scale_locked() ? 1u : (uint32_t)v.scale;
    // Both sides grow with k, so the size grows with its square: 368,640 pixels at 1x and
    // 1,474,560 at 2x. calloc makes the first picture zero.
    v.pixel_buf = static_cast<uint32_t*>(std::calloc((size_t)k * k * kStagingW * kStagingH, sizeof(uint32_t)));
    if (!v.pixel_buf) {
      std::fprintf(stderr, "tarvel: netplay SW present: staging alloc failed\n");
      return false;
    }
    v.pixel_buf_scale = k;
  }
  if (!v.texture) {
    // A buffer left by host_video_open_window may have another scale than the present one, so the
    // texture follows the buffer's recorded scale.
    const int k = (int)v.pixel_buf_scale;
    v.texture = SDL_CreateTexture(v.renderer_sdl, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING,
                                  kStagingW * k, kStagingH * k);
    if (!v.texture) {
      std::fprintf(stderr, "tarvel: netplay SW present: SDL_CreateTexture failed: %s\n", SDL_GetError());
      return false;
    }
    SDL_SetTextureScaleMode(v.texture, v.aa ? SDL_SCALEMODE_LINEAR : SDL_SCALEMODE_NEAREST);
    SDL_SetTextureBlendMode(v.texture, SDL_BLENDMODE_NONE);  // the picture is opaque: a plain copy
  }
  return true;
}

// ---- Netplay GPU mode ----------------------------------------------------------
// Netplay digests cover VRAM, so VRAM comes from the software rasteriser on
// every instance; OpenGL may only present (dual raster).

bool host_video_netplay_sw_gpu_locked() { return s_video.netplay_sw_gpu_locked; }

// This only drops the flags and the dual raster; back end, scale and gl_fbo_present stay as they
// are until other code sets them.
void host_video_netplay_modes_clear() {
  s_video.netplay_sw_gpu_locked = false;
  s_video.netplay_gl_present = false;
  s_video.netplay_sim_native_scale = false;
  gl_renderer_set_cpu_auth_dual(0);
}

// All four conditions are needed: the flag alone may be set by host_video_setup_renderer before a
// GL context exists, so gl_active is checked as well.
int netplay_gl_dual_quality() {
  return s_video.netplay_gl_present && s_video.video.gl_active && !s_video.gl_fbo_present &&
                 gl_renderer_cpu_auth_dual() != 0
             ? 1
             : 0;
}

namespace {

// The scale goes last so that it is applied with the OpenGL back end and the dual raster already
// selected. It is the quality of the presented picture.
void set_dual_raster(int scale) {
  gr_set_backend(GPU_BACKEND_OPENGL);
  gl_renderer_set_cpu_auth_dual(1);
  gr_set_scale(scale);
}

}  // namespace

// May be called repeatedly. With a GL context it switches to dual raster, otherwise to the
// software back end with an SDL renderer. The lock flag is set only once one of these is in place.
extern "C" void psx_frontend_netplay_force_sw_gpu(void) {
  HostVideo& v = s_video.video;
  const int scale = host_video_clamp_scale(s_video.settings_scale);
  // Once locked, a call only reasserts the scale and the 1x flag for the path in use, in case
  // either was changed meanwhile. Nothing is created again.
  if (s_video.netplay_sw_gpu_locked) {
    if (v.gl_active && s_video.netplay_gl_present && !s_video.gl_fbo_present && gl_renderer_cpu_auth_dual()) {
      set_dual_raster(scale);
      s_video.netplay_sim_native_scale = true;
    } else if ((v.gl_active && s_video.gl_fbo_present) ||
               (!v.gl_active && v.renderer_sdl && v.texture && v.pixel_buf)) {
      gr_set_scale(1);
      s_video.netplay_sim_native_scale = true;
    }
    return;
  }
  // With plain OpenGL drawing the newest pixels may exist only on the GL side, so they are
  // synchronised before the CPU copy becomes the authority. In dual raster the CPU copy already
  // is.
  if (gr_backend() == GPU_BACKEND_OPENGL && !gl_renderer_cpu_auth_dual()) gl_renderer_sync_cpu();
  if (v.gl_active) {
    set_dual_raster(scale);
    s_video.gl_fbo_present = false;
    s_video.netplay_gl_present = true;
    s_video.netplay_sim_native_scale = true;
    gl_renderer_restage_vram_after_savestate();
    // The picture shown so far came from another source, so the presenter must not treat it as
    // current.
    gl_renderer_invalidate_present();
    s_video.netplay_sw_gpu_locked = true;
    latency_ring_set_backend("opengl");
    std::fprintf(stderr, "tarvel: netplay dual-raster (SW@1x CPU-auth + OpenGL@%dx present; no FBO readback)\n",
                 scale);
    return;
  }
  s_video.gl_fbo_present = true;
  gl_renderer_set_cpu_auth_dual(0);
  gr_set_backend(GPU_BACKEND_SOFTWARE);
  // The scale is lowered before the SDL pieces are made, and the flag below makes
  // ensure_sw_sdl_present size them for 1x.
  gr_set_scale(1);
  s_video.netplay_sim_native_scale = true;
  s_video.netplay_gl_present = false;
  // On failure the lock stays clear, so the next call runs this whole path again instead of the
  // short reassert branch.
  if (!ensure_sw_sdl_present()) {
    std::fprintf(stderr,
                 "tarvel: netplay SW GPU forced but present path failed (expect black/empty window — will retry)\n");
    return;
  }
  s_video.netplay_sw_gpu_locked = true;
  latency_ring_set_backend("software");
  std::fprintf(stderr, "tarvel: netplay software GPU (CPU-authoritative VRAM; sim scale 1)\n");
}

// Run host_video_setup_renderer first, and have no window open, since the handles are assigned
// without a look at their old values. After a false return some pieces may exist already;
// host_video_close_window releases whatever was made.
bool host_video_open_window(const char* title, const char* program_path, bool netplay) {
  HostVideo& v = s_video.video;
  if (!v.sdl_initialised) {
    if (!SDL_InitSubSystem(SDL_INIT_VIDEO)) {
      // Almost always a start without a display (no X server or Wayland
      // compositor reachable): say so, and how to run anyway.
      std::fprintf(stderr,
                   "tarvel: no display was found, so the game window cannot open (SDL: %s).\n"
                   "tarvel: run with --headless to play without a window.\n",
                   SDL_GetError());
      return false;
    }
    v.sdl_initialised = true;
  }
  const bool want_gl = v.renderer == 1;
  if (want_gl) {
    // SDL reads these attributes when it creates the window and context, so they must be set
    // before SDL_CreateWindow. They ask for a 3.3 core context.
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 8);
  }
  SDL_Rect usable{};
  // If the bounds cannot be read both stay 0, which makes host_video_window_size use its fallback
  // width.
  int uw = 0, uh = 0;
  if (SDL_GetDisplayUsableBounds(SDL_GetPrimaryDisplay(), &usable)) uw = usable.w, uh = usable.h;
  const WindowSize size = host_video_window_size(v.win_w, uw, uh, v.aspect_num, v.aspect_den);
  SDL_WindowFlags flags = SDL_WINDOW_RESIZABLE;
  if (want_gl) flags |= SDL_WINDOW_OPENGL;
  // Modes 1 and 2 lead to the same SDL flag, so this code makes no difference between them.
  if (v.fullscreen == 1 || v.fullscreen == 2) flags |= SDL_WINDOW_FULLSCREEN;
  v.window = SDL_CreateWindow(title, size.w, size.h, flags);
  if (!v.window) {
    std::fprintf(stderr, "SDL_CreateWindow failed: %s\n", SDL_GetError());
    return false;
  }
  psx_apply_window_icon(v.window, program_path);
  // A plain window with no configured width starts maximised; a width the user set is respected.
  if (v.fullscreen == 0 && !v.win_w_explicit) SDL_MaximizeWindow(v.window);
  refresh_host_display_cadence(1, 1);
  install_presenter_hooks();
  v.gl_active = false;
  if (want_gl) {
    gl_renderer_set_swap_interval(present_mode_now());
    // From here gl_active, not renderer, says which path is in use, as the wish for OpenGL may
    // fail at this point.
    v.gl_active = gl_renderer_init_context(v.window) == 1;
    if (v.gl_active) load_bezel();
    // The back end needs the new context, and a session that draws in software skips it and uses
    // GL for presenting alone.
    if (v.gl_active && gr_backend() == GPU_BACKEND_OPENGL) attach_gl_backend();
    if (v.gl_active && (netplay || s_video.netplay_gl_present)) {
      gl_renderer_set_cpu_auth_dual(1);
      s_video.gl_fbo_present = false;
      s_video.netplay_gl_present = true;
      s_video.netplay_sim_native_scale = true;
    } else if (!v.gl_active) {
      // Without a context the drawing must leave OpenGL too, and the SDL renderer further down
      // takes over presenting. For netplay the scale also returns to 1.
      gr_set_backend(GPU_BACKEND_SOFTWARE);
      gl_renderer_set_cpu_auth_dual(0);
      s_video.gl_fbo_present = true;
      s_video.netplay_gl_present = false;
      if (netplay) {
        gr_set_scale(1);
        s_video.netplay_sim_native_scale = true;
      }
    }
    // The back end may have been changed or restarted above, so the effective scale is read again
    // before the staging buffer is sized from it.
    if (!native_scale_locked()) v.scale = gr_scale();
    // The source rate comes from the frame period, for example 16.0 ms gives 62.5 frames per
    // second; 59.94 stands in when no period is known.
    gl_renderer_set_interpolation(g_frame_interpolation, g_host_refresh_hz, host_state().frame_interpolation_fps,
                                  g_frame_period_ms > 0.0 ? 1000.0 / g_frame_period_ms : 59.94,
                                  host_frontend_switches()->frame_interpolation_blend);
  }
  latency_ring_set_backend(v.gl_active ? "opengl" : "software");
  latency_ring_set_present_mode(present_mode_now());
  // Fixed only now, after the netplay flags and the scale have settled; both the buffer and the
  // texture below use it.
  v.pixel_buf_scale = native_scale_locked() ? 1u : (uint32_t)v.scale;
  if (!v.gl_active) {
    SDL_SetHint(SDL_HINT_RENDER_DRIVER, "opengl");
    v.renderer_sdl = SDL_CreateRenderer(v.window, nullptr);
    if (!v.renderer_sdl) {  // once more, with SDL's own choice of driver
      SDL_ResetHint(SDL_HINT_RENDER_DRIVER);
      v.renderer_sdl = SDL_CreateRenderer(v.window, nullptr);
    }
    if (!v.renderer_sdl) {
      std::fprintf(stderr, "SDL_CreateRenderer failed: %s\n", SDL_GetError());
      return false;
    }
    if (present_mode_now() != 0) SDL_SetRenderVSync(v.renderer_sdl, 1);
    const int height = 480 * (native_scale_locked() ? 1 : v.scale);
    v.logical_w = v.aspect_num * height / v.aspect_den;
    SDL_SetRenderLogicalPresentation(v.renderer_sdl, v.logical_w, height, SDL_LOGICAL_PRESENTATION_LETTERBOX);
  }
  // The buffer is made in GL sessions as well, while the texture exists only with the SDL
  // renderer.
  const uint32_t k = v.pixel_buf_scale;
  v.pixel_buf = static_cast<uint32_t*>(std::calloc((size_t)k * k * kStagingW * kStagingH, sizeof(uint32_t)));
  if (!v.pixel_buf) {
    std::fprintf(stderr, "failed to allocate %dx staging buffer\n", (int)k);
    return false;
  }
  if (!v.gl_active) {
    v.texture = SDL_CreateTexture(v.renderer_sdl, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING,
                                  kStagingW * (int)k, kStagingH * (int)k);
    if (!v.texture) {
      std::fprintf(stderr, "SDL_CreateTexture failed: %s\n", SDL_GetError());
      return false;
    }
    SDL_SetTextureScaleMode(v.texture, v.aa ? SDL_SCALEMODE_LINEAR : SDL_SCALEMODE_NEAREST);
    SDL_SetTextureBlendMode(v.texture, SDL_BLENDMODE_NONE);  // the picture is opaque: a plain copy
  }
  host_video_print_cadence_line();
  return true;
}

// May be called with nothing open or after a half-finished open: each handle is tested, freed and
// set to null, so a second call finds nothing left to do.
void host_video_close_window() {
  HostVideo& v = s_video.video;
  if (v.gl_active) {
    // The pipeline goes down while its context still exists, then the presenter loses its source,
    // and only then does the context itself go.
    if (gl_backend_ready()) gl_backend_pipeline_shutdown();  // reads GL-only pixels back first
    gl_present_set_target_source(nullptr);
    gl_renderer_shutdown();
  }
  v.gl_active = false;
  // The order is texture, renderer, window: SDL destroys a renderer's textures along with it, so
  // freeing the texture later would touch a dead handle.
  if (v.texture) SDL_DestroyTexture(v.texture);
  if (v.renderer_sdl) SDL_DestroyRenderer(v.renderer_sdl);
  if (v.window) SDL_DestroyWindow(v.window);
  std::free(v.pixel_buf);
  v.texture = nullptr;
  v.renderer_sdl = nullptr;
  v.window = nullptr;
  v.pixel_buf = nullptr;
  // SDL counts subsystem starts, so the flag pairs each successful start with exactly one quit.
  if (v.sdl_initialised) SDL_QuitSubSystem(SDL_INIT_VIDEO);
  v.sdl_initialised = false;
}

}  // namespace vor_host
