// Front-end setters and frame hooks (host_setters.h): the save/load
// notifications and the host work after a state or rollback-snapshot load,
// the mod and plugin setters with their accept/refuse rules, the video and
// widescreen switches, the FMV configuration query, the stack profile JSON
// and the mod frame hooks. Values are stored here or in the host state.
//
// [SECTION] state  [SECTION] notifications  [SECTION] mod setters
// [SECTION] video and widescreen  [SECTION] stack profile and hooks
#include "host/host_setters.h"

#include <SDL3/SDL.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/host_controller.h"
#include "host/host_handover.h"
#include "host/host_netplay.h"
#include "host/host_video_internal.h"
#include "psx-runtime/gpu/gl_backend.h"
#include "psx-runtime/gpu/gl_present.h"
#include "psx-runtime/gpu/gpu_widescreen.h"
#include "psx-runtime/savestate/savestate.h"
#include "host/host_internal.h"
#include "host/host_osd.h"
#include "host/host_probe.h"
#include "host/host_setters_internal.h"
#include "host/host_speedup.h"
#include "psx-runtime/cdrom/cdrom_audio.h"
#include "psx-runtime/cdrom/cdrom_drive.h"
#include "psx-runtime/devices/mdec.h"
#include "psx-runtime/gpu/gpu.h"

namespace {

// ---- [SECTION] state -----------------------------------------------------------
constexpr int kToastMs = 2000;
constexpr uint32_t kMovieRecentFrames = 8;
constexpr int kStackJsonReserve = 48;

struct StackRecord {
  uint32_t frame, kb;
};

struct SettersState {
  HostFrontendSwitches sw;
  std::vector<void (*)(void)> hooks;
  StackRecord stack_prof[HOST_STACK_PROFILE_RECORDS] = {};
  uint32_t stack_prof_seq = 0;
  uint32_t stack_frame_now = 0, stack_used_now_kb = 0, stack_used_max_kb = 0;
};

HostFrontendSwitches default_switches() {
  HostFrontendSwitches sw;
  std::memset(&sw, 0, sizeof sw);
  sw.video_scanline_strength = 0.5f;
  sw.ws_adaptive_max_num = 16;
  sw.ws_adaptive_max_den = 9;
  sw.mod_load_wall_multiplier = sw.mod_load_release_frames = -1;
  sw.mod_disc_speed_divisor = sw.mod_disc_instant_rate = -1;
  sw.mod_controller_mode_override[0] = sw.mod_controller_mode_override[1] = -1;
  sw.ws_native_wide = 1;
  sw.ws_projection_mode = -1;
  return sw;
}

SettersState s_setters = {default_switches()};

int selected(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int selected(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vprintf(fmt, ap);
  va_end(ap);
  std::fflush(stdout);
  return 1;
}
int rejected(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int rejected(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
  return 0;
}

// 1..99 each, between 4:3 and 32:9 inclusive.
bool aspect_in_range(uint32_t num, uint32_t den) {
  return num >= 1 && num <= 99 && den >= 1 && den <= 99 && num * 3 >= den * 4 && den * 32 >= num * 9;
}

// Appends to a caller's buffer, truncating, never past size - 1 characters.
void append(char* buffer, int size, int* len, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
void append(char* buffer, int size, int* len, const char* fmt, ...) {
  if (*len >= size - 1) return;
  va_list ap;
  va_start(ap, fmt);
  const int n = std::vsnprintf(buffer + *len, (size_t)(size - *len), fmt, ap);
  va_end(ap);
  if (n > 0) *len = n < size - *len ? *len + n : size - 1;
}

// What a full-motion video on screen looks like to the rollback path.
bool fmv_on_screen() {
  return gpu_display_is_depth24() || mdec_recently_active(kMovieRecentFrames) || cdrom_fmv_stream_pending();
}

}  // namespace

extern "C" {

const HostFrontendSwitches* host_frontend_switches(void) { return &s_setters.sw; }

// ---- [SECTION] notifications ---------------------------------------------------
void psx_frontend_on_savestate_notify(int is_load, int slot, int ok) {
  char toast[48];
  const int number = slot + 1;
  if (!is_load) {
    std::snprintf(toast, sizeof toast, ok ? "Saved slot %d" : "Save failed slot %d", number);
    if (ok) psx_savestate_menu_note_slots_changed();
  } else {
    std::snprintf(toast, sizeof toast, ok ? "Loaded slot %d" : "Load failed slot %d", number);
    if (ok) vor_host::pad_arm_input_guard();  // the load key held does not reach the guest
  }
  host_osd_push(toast, kToastMs);
}

void psx_frontend_on_savestate_loaded(void) {
  vor_host::mod_runtime_on_savestate_loaded();
  vor_host::scanout_note_savestate_loaded(true);
  vor_host::frame_pacer_reset();
  host_audio_set_cycle_resync(1);
  gpu_depth24_on_savestate_loaded();
  vor_host::scanout_depth24_after_load(true, gpu_display_is_depth24() != 0);
  gl_renderer_restage_vram_after_savestate();  // the Vulkan counterpart has nothing to do
  gl_renderer_invalidate_present();
  post_load_probe_on_savestate_loaded();
}

void psx_frontend_on_rb_snap_saved(void) { host_audio_rb_snap_saved(); }

void psx_frontend_on_rb_snap_loaded(void) {
  const bool movie = fmv_on_screen() || cdrom_xa_stream_active();
  host_audio_rb_snap_loaded();
  gpu_depth24_on_savestate_loaded();
  if (movie) {
    const bool depth24 = gpu_display_is_depth24() || mdec_recently_active(kMovieRecentFrames);
    vor_host::scanout_depth24_after_load(true, depth24);
    vor_host::scanout_note_savestate_loaded(false);
  } else {
    vor_host::scanout_depth24_after_load(false, false);
  }
  gl_renderer_restage_vram_after_savestate();
  gl_renderer_invalidate_present();
  ::psx_netplay_on_rb_snap_loaded();
}

// ---- [SECTION] mod setters -----------------------------------------------------
int psx_mod_set_fixed_display_aspect(uint32_t num, uint32_t den) {
  if (!aspect_in_range(num, den)) return rejected("tarvel: mod rejected invalid display aspect %u:%u\n", num, den);
  vor_host::HostState& h = vor_host::host_state();
  h.aspect_num = (int32_t)num;
  h.aspect_den = (int32_t)den;
  s_setters.sw.ws_adaptive_view = 0;
  return selected("tarvel: mod selected fixed display aspect %u:%u\n", num, den);
}

int psx_mod_set_adaptive_display_aspect(uint32_t num, uint32_t den) {
  if (!aspect_in_range(num, den))
    return rejected("tarvel: mod rejected invalid adaptive display aspect %u:%u\n", num, den);
  s_setters.sw.ws_adaptive_view = 1;
  s_setters.sw.ws_adaptive_max_num = (int32_t)num;
  s_setters.sw.ws_adaptive_max_den = (int32_t)den;
  const vor_host::HostState& h = vor_host::host_state();
  return selected("tarvel: mod selected adaptive display aspect (initial %d:%d, range 4:3 through %u:%u)\n",
                  h.aspect_num, h.aspect_den, num, den);
}

int psx_mod_set_native_vblank_rate(uint32_t fps) {
  if (fps != 0 && (fps < 60 || fps > 1000))
    return rejected("tarvel: mod rejected invalid native VBlank rate %u FPS\n", fps);
  const double period = fps == 0 ? 0.0 : 1000.0 / fps;
  vor_host::g_guest_frame_period_ms = vor_host::g_frame_period_ms = period;  // the pacer's periods
  if (fps == 0 || fps > 60) vor_host::host_state().video_vsync = 0;
  if (fps == 0) return selected("tarvel: mod selected uncapped native guest VBlank pacing\n");
  return selected("tarvel: mod selected native guest VBlank pacing at %u FPS (%.4f ms/frame)\n", fps, period);
}

int psx_mod_set_frame_interpolation(uint32_t presents_per_second) {
  const uint32_t rate = presents_per_second;
  if (rate != 0 && (rate < 60 || rate > 1000))
    return rejected("tarvel: mod rejected invalid interpolated frame rate %u FPS\n", rate);
  vor_host::HostState& h = vor_host::host_state();
  h.video_renderer = 1;
  h.video_vsync = 0;
  h.frame_interpolation = 1;
  h.frame_interpolation_fps = (int32_t)rate;
  if (rate == 0)
    return selected("tarvel: mod selected display-refresh presentation-only temporal blending; guest timing "
                    "remains stock (no motion vectors)\n");
  return selected("tarvel: mod selected presentation-only temporal blending at %u presents/s; guest timing "
                  "remains stock (no motion vectors)\n",
                  rate);
}

int psx_mod_set_frame_interpolation_blend(uint32_t blend) {
  if (blend > 1) return rejected("tarvel: mod rejected invalid frame-interpolation blend %u\n", blend);
  s_setters.sw.frame_interpolation_blend = (int32_t)blend;
  return selected("tarvel: frame-interpolation blend = %s\n", blend ? "motion-adaptive clarity" : "linear crossfade");
}

int psx_mod_set_auto_skip_fmv(int flag) {
  if (flag != 0 && flag != 1) return rejected("tarvel: mod rejected invalid auto-skip-FMV value %d\n", flag);
  vor_host::host_state().auto_skip_fmv = flag;
  host_speedup_settings()->auto_skip_fmv = flag;
  return selected("tarvel: mod %s automatic FMV skipping\n", flag ? "enabled" : "disabled");
}

int psx_mod_set_bezel_artwork(const char* path) {
  if (!path || !*path) return rejected("tarvel: mod rejected empty bezel artwork path\n");
  const size_t length = std::strlen(path);
  if (length > HOST_BEZEL_PATH_MAX)
    return rejected("tarvel: mod rejected bezel artwork path too long (%zu bytes)\n", length);
  std::string resolved;
  if (!vor_host::bezel_path_allowed(path, &resolved) || resolved.size() > HOST_BEZEL_PATH_MAX)
    return rejected("tarvel: mod rejected bezel artwork outside the assets and mods folders %s\n", path);
  std::snprintf(s_setters.sw.bezel_path, sizeof s_setters.sw.bezel_path, "%s", resolved.c_str());
  vor_host::host_state().video_renderer = 1;
  return selected("tarvel: mod selected bezel artwork %s\n", path);
}

int psx_mod_set_load_acceleration(uint32_t wall_multiplier, uint32_t release_frames) {
  if (wall_multiplier > 1024 || release_frames > 60)
    return rejected("tarvel: mod rejected load acceleration (multiplier %u, release frames %u)\n", wall_multiplier,
                    release_frames);
  s_setters.sw.mod_load_wall_multiplier = (int32_t)wall_multiplier;
  s_setters.sw.mod_load_release_frames = (int32_t)release_frames;
  return 1;
}

int psx_mod_set_disc_speed(uint32_t divisor, uint32_t instant_budget) {
  if (divisor >= 1 && divisor <= 1024) {
    s_setters.sw.mod_disc_speed_divisor = (int32_t)divisor;
    s_setters.sw.mod_disc_instant_rate = -1;
    return 1;
  }
  if (divisor == 0 && instant_budget >= 1 && instant_budget <= 256) {
    s_setters.sw.mod_disc_speed_divisor = 0;
    s_setters.sw.mod_disc_instant_rate = (int32_t)instant_budget;
    return 1;
  }
  return rejected("tarvel: mod rejected disc speed (divisor %u, instant budget %u)\n", divisor, instant_budget);
}

int psx_mod_set_controller_mode_override(uint32_t player, uint32_t mode) {
  if (player > 1 || (mode != 1 && mode != 2))
    return rejected("tarvel: mod rejected controller-mode override (player %u, mode %u)\n", player, mode);
  s_setters.sw.mod_controller_mode_override[player] = (int32_t)mode;
  return 1;
}

int psx_mod_set_controller_presentation_policy(uint32_t port, PsxControllerPolicyFn callback,
                                               uint32_t initial_mode, int config_capable) {
  if (port > 1 || !callback || (initial_mode != 1 && initial_mode != 2))
    return rejected("tarvel: mod rejected controller-presentation policy (player %u, initial mode %u)\n", port,
                    initial_mode);
  // The pad sampler consults it every frame; port set-up presents its initial mode.
  vor_host::pad_state().policy[port] = {callback, (int32_t)initial_mode, config_capable ? 1 : 0};
  return 1;
}

// ---- [SECTION] video and widescreen --------------------------------------------
void psx_video_set_scanlines(int on, float strength) {
  s_setters.sw.video_scanlines = on ? 1 : 0;
  if (strength >= 0.0f && strength <= 1.0f) s_setters.sw.video_scanline_strength = strength;  // NaN fails both
  gl_renderer_set_scanlines(s_setters.sw.video_scanlines, s_setters.sw.video_scanline_strength);
}

int psx_video_get_scanlines(float* strength) {
  if (strength) *strength = s_setters.sw.video_scanline_strength;
  return s_setters.sw.video_scanlines;
}

int psx_smooth_60fps_set(int flag) {
  vor_host::host_state().smooth_60fps = flag ? 1 : 0;
  return vor_host::host_state().smooth_60fps;
}

void psx_ws_set_native_wide(int flag) {
  s_setters.sw.ws_native_wide = flag ? 1 : 0;
  s_setters.sw.ws_projection_mode = -1;
  refresh_widescreen_projection();
}

int psx_ws_get_native_wide(void) { return s_setters.sw.ws_native_wide; }

void host_ws_set_sprite_config(uint32_t anchor_addr, int hud_sprt) {
  s_setters.sw.ws_anchor_addr = anchor_addr;
  s_setters.sw.ws_hud_sprt = hud_sprt ? 1 : 0;
}
void host_ws_set_native_wide_config(int flag) { s_setters.sw.ws_native_wide = flag ? 1 : 0; }
void host_ws_set_engaged(int on) {
  s_setters.sw.ws_engaged = on ? 1 : 0;
  if (!on) s_setters.sw.ws_projection_mode = -1;
}

void refresh_widescreen_projection(void) {
  if (s_setters.sw.ws_engaged) return;
  const vor_host::HostState& h = vor_host::host_state();
  const int num = h.aspect_num, den = h.aspect_den;
  int mode;
  if (num * 3 == den * 4)
    mode = 0;
  else if (h.netplay_local_viewport)
    mode = psx_netplay_active() && gpu_last_frame_vertical_split_screen() ? 2 : 1;
  else
    mode = s_setters.sw.ws_native_wide ? 2 : 1;
  HostFrontendSwitches& sw = s_setters.sw;
  if (mode == sw.ws_projection_mode && num == sw.ws_projection_num && den == sw.ws_projection_den) return;
  sw.ws_projection_mode = mode;
  sw.ws_projection_num = num;
  sw.ws_projection_den = den;
  // Stretch widens the GTE projection; native wide and off keep 4:3 there.
  if (mode == 1)
    vor_host::gte_set_display_aspect(num, den);
  else
    vor_host::gte_set_display_aspect(4, 3);
  gpu_ws_configure(num, den, sw.ws_anchor_addr, sw.ws_hud_sprt, mode);
}

void debug_get_fmv_config(int* auto_skip, uint32_t* total_table, uint32_t* movie_id, int* no_xa_hold,
                          const char** game_toml_path) {
  const HostSpeedupSettings* st = host_speedup_settings();
  if (auto_skip) *auto_skip = st->auto_skip_fmv;
  if (total_table) *total_table = st->fmv_skip_total_table;
  if (movie_id) *movie_id = st->fmv_skip_movie_id;
  if (no_xa_hold) *no_xa_hold = st->fmv_skip_no_xa_hold;
  if (game_toml_path) {
    const std::string& p = vor_host::host_state().active_config_path;
    *game_toml_path = p.empty() ? "(null)" : p.c_str();
  }
}

// ---- [SECTION] stack profile and hooks -----------------------------------------
void stack_profile_note(uint32_t frame, uint32_t used_kb) {
  s_setters.stack_frame_now = frame;
  s_setters.stack_used_now_kb = used_kb;
  if (used_kb > s_setters.stack_used_max_kb) s_setters.stack_used_max_kb = used_kb;
  if (frame % HOST_STACK_PROFILE_STRIDE != 0) return;
  s_setters.stack_prof[s_setters.stack_prof_seq % HOST_STACK_PROFILE_RECORDS] = {frame, used_kb};
  s_setters.stack_prof_seq++;
}

int stack_profile_json(char* buffer, int size) {
  if (!buffer || size <= 0) return 0;
  int len = 0;
  const uint32_t ring = HOST_STACK_PROFILE_RECORDS;
  const uint32_t count = s_setters.stack_prof_seq < ring ? s_setters.stack_prof_seq : ring;
  buffer[0] = '\0';
  append(buffer, size, &len, "{\"now\":{\"f\":%u,\"kb\":%u},\"max_kb\":%u,\"stride\":%u,\"count\":%u,\"samples\":[",
         s_setters.stack_frame_now, s_setters.stack_used_now_kb, s_setters.stack_used_max_kb,
         (unsigned)HOST_STACK_PROFILE_STRIDE, count);
  const uint32_t oldest = s_setters.stack_prof_seq - count;
  for (uint32_t i = 0; i < count; i++) {
    if (size - len < kStackJsonReserve) break;
    const StackRecord& r = s_setters.stack_prof[(oldest + i) % HOST_STACK_PROFILE_RECORDS];
    append(buffer, size, &len, "%s{\"f\":%u,\"kb\":%u}", i ? "," : "", r.frame, r.kb);
  }
  append(buffer, size, &len, "]}");
  return len;
}

void mod_register_frame_hook(void (*hook)(void)) {
  if (hook) s_setters.hooks.push_back(hook);
}

void mod_run_frame_hooks(void) {
  for (void (*hook)(void) : s_setters.hooks) hook();
}

void host_setters_reset_mod_switches(void) {
  const HostFrontendSwitches d = default_switches();
  HostFrontendSwitches& sw = s_setters.sw;
  sw.bezel_path[0] = '\0';
  sw.frame_interpolation_blend = d.frame_interpolation_blend;
  sw.mod_load_wall_multiplier = d.mod_load_wall_multiplier;
  sw.mod_load_release_frames = d.mod_load_release_frames;
  sw.mod_disc_speed_divisor = d.mod_disc_speed_divisor;
  sw.mod_disc_instant_rate = d.mod_disc_instant_rate;
  sw.mod_controller_mode_override[0] = sw.mod_controller_mode_override[1] = -1;
  vor_host::pad_state().policy[0] = vor_host::pad_state().policy[1] = vor_host::ControllerPolicy{};
}

void host_setters_reset(void) { s_setters = SettersState{default_switches()}; }

}  // extern "C"
