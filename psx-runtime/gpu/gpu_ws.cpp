// The widescreen engine: configuration, the two modes, the per-frame
// gameplay and native 4:3 decisions, the margin every widening uses, the
// native-wide surface geometry and target sync, the netplay local viewport,
// vertical split-screen detection, the debug record and the primitive
// census. Per-frame values are keyed on the host frame counter.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/file.h"
#include "psx-runtime/core/ws_sites.h"
#include "psx-runtime/gpu/gpu.h"
#include "psx-runtime/gpu/gpu_internal.h"
#include "psx-runtime/gpu/gpu_widescreen.h"
#include "psx-runtime/gpu/gpu_ws.h"

using gpu_core::s_gpu;
using gpu_core::s_hooks;

namespace gpu_ws {

uint32_t ws_anchor_addr = 0;
// Horizontal squash as a reduced fraction, set only by gpu_ws_configure and the reset. Equal
// values mean no squash, which is how the rest of the engine tests for stretch, so native wide
// keeps 1/1 here.
int32_t ws_xnum = 1, ws_xden = 1;
int32_t ws_hud_sprt = 0;
int32_t ws_mode = 0;
// Turned on by gpu_ws_census_set. A failed buffer allocation in ws_census_record turns it off
// again.
bool ws_census_on = false;
int32_t g_ws_tex_edge_pct = 0;
WsFlags ws_cfg;

namespace {

// Stands 1000 frames before frame 0. Ages are taken by unsigned subtraction, so at frame 5 an
// unset stamp has age 1005 and falls outside the short windows tested in game_mode_now.
constexpr uint32_t kStampNever = static_cast<uint32_t>(-1000);
// At 24 bytes a record the buffer takes 50331648 bytes, which is why it is allocated on the first
// record and not at start-up.
constexpr uint32_t kCensusCapacity = 2097152;  // records

// One census record (24 bytes).
struct CensusRecord {
  uint32_t frame;
  uint32_t src;
  int16_t cam_x, cam_y;
  int16_t x, y;
  int16_t xmin, xmax;
  int16_t base_x;
  uint8_t opcode;
  uint8_t tagged;
};
static_assert(sizeof(CensusRecord) == 24, "census record is 24 bytes");

struct WsEngine {
  // Configuration.
  int32_t cfg_num = 4, cfg_den = 3;
  int32_t full_2d = 0;
  uint32_t gate_addr = 0;
  // Sixteen slots. gpu_ws_set_gameplay_state_gate clamps its count to this size, so the two must
  // change together.
  uint32_t gate_values[16] = {};
  int32_t gate_count = 0;
  int32_t precise_nclip_cfg = 0;
  // A negative value means no override; zero is a real override that forces the margin to 0.
  int32_t margin_override = -1;
  int32_t cull_guard = 0;
  int32_t activation_guard = 0;
  int32_t local_viewport_cfg = 0, local_viewport_slot = 0;
  // Frame stamps.
  uint32_t gte_frame = 0xFFFFFFFFu, gte_count = 0, gte_prev_verts = 0;
  // last_world3d_stamp is the latest frame with at least 48 projected vertices; sust_world3d_stamp
  // is the latest such frame whose predecessor also reached 48.
  uint32_t last_gte_stamp = kStampNever, last_world3d_stamp = kStampNever, sust_world3d_stamp = kStampNever;
  uint32_t last_tag_stamp = kStampNever;
  uint32_t fmv_frame_cache = 0xFFFFFFFFu;
  bool fmv_cached = false;
  // Holds -1 until the environment has been read, then 0 or 1. Because the reset restores -1, the
  // variable is read again after it.
  int force_2d_env = -1;
  // Census.
  CensusRecord* census = nullptr;
  // Counts records written since the reset and does not wrap at the buffer size; its remainder by
  // kCensusCapacity gives the slot.
  uint64_t census_seq = 0;
};

WsEngine s_ws;

uint32_t frame_now() { return s_hooks.frame_count(); }

bool force_2d_env() {
  if (s_ws.force_2d_env < 0) {
    const char* v = std::getenv("PSX_WS_FORCE_2D");
    s_ws.force_2d_env = (v && v[0] == '1') ? 1 : 0;
  }
  return s_ws.force_2d_env == 1;
}

// Compares by cross-multiplication to avoid rounding: 16:9 gives 48 > 36, while 4:3 gives 12 > 12
// and counts as not wider.
bool wider_than_43() { return 3 * s_ws.cfg_num > 4 * s_ws.cfg_den; }

// The local viewport of a native-wide split screen: each half widened to the
// target aspect.
struct LocalViewport {
  bool in_effect = false;
  int32_t half = 0, excess = 0;
};

// Returns a viewport not in effect unless native wide is set wider than 4:3 and both screen halves
// were drawn within the last 8 frames. The width must be even so that the two halves are equal.
LocalViewport local_viewport(const GpuDisplayInfo& info) {
  LocalViewport lv;
  if (!s_ws.local_viewport_cfg || ws_mode != 2 || !wider_than_43()) return lv;
  if (s_gpu.split_recent_left_age > 8 || s_gpu.split_recent_right_age > 8) return lv;
  if (info.depth24 || info.disabled || info.height == 0 || info.width < 2 || (info.width & 1)) return lv;
  lv.half = static_cast<int32_t>(info.width / 2);
  // Width that gives one half the target aspect at full display height, rounded to nearest. For
  // 16:9 and 320x240 it is (3840 + 4) / 9 = 427, so a half of 160 has an excess of 267.
  const int32_t target = (s_ws.cfg_num * static_cast<int32_t>(info.height) + s_ws.cfg_den / 2) / s_ws.cfg_den;
  lv.excess = std::max(target, lv.half) - lv.half;
  // An excess of 1 cannot give a whole column to each side, so it counts as no widening.
  lv.in_effect = lv.excess > 1;
  return lv;
}

LocalViewport local_viewport() {
  GpuDisplayInfo info;
  gpu_get_display_info(&info);
  return local_viewport(info);
}

// Width of the 4:3 picture being widened: one half under the local viewport, else the display
// width, with 320 standing in while the display reports zero.
int32_t disp_w(const GpuDisplayInfo& info, const LocalViewport& lv) {
  if (lv.in_effect) return lv.half;
  return info.width ? static_cast<int32_t>(info.width) : 320;
}

// Columns added on each side. It follows the configuration alone and does not ask whether the
// frame is presented in native 4:3; callers that care, such as ws_nw_extra, test that themselves.
int32_t configured_offset(const GpuDisplayInfo& info, const LocalViewport& lv) {
  if (ws_mode != 2 || !wider_than_43()) return 0;
  if (lv.in_effect) return static_cast<int32_t>(static_cast<uint32_t>(lv.excess) >> 1);
  const int32_t num = s_ws.cfg_num, den = s_ws.cfg_den;
  // Half the extra width, rounded to nearest. At 320 columns and 16:9 it is (320 * 12 + 36) / 72 =
  // 53, giving 426 columns in all.
  return (disp_w(info, lv) * (3 * num - 4 * den) + 4 * den) / (8 * den);
}

// The local half's VRAM x when the drawing area lies on it.
bool local_draw_target(const GpuDisplayInfo& info, const LocalViewport& lv, int32_t* x) {
  if (!lv.in_effect) return false;
  const int32_t local_x = static_cast<int32_t>(info.display_x) + (s_ws.local_viewport_slot ? lv.half : 0);
  const auto& g = s_gpu;
  // The right and bottom drawing edges are inclusive, hence >= on those sides and < on the others.
  // One shared pixel is enough, and x is written only on success.
  if (g.draw_area_right >= local_x && g.draw_area_left < local_x + lv.half &&
      g.draw_area_bottom >= static_cast<int32_t>(info.display_y) &&
      g.draw_area_top < static_cast<int32_t>(info.display_y + info.height)) {
    *x = local_x;
    return true;
  }
  return false;
}

bool draw_area_on_display(const GpuDisplayInfo& info) {
  const auto& g = s_gpu;
  if (info.depth24 || info.disabled || info.width == 0 || info.height == 0) return false;
  return g.draw_area_right >= static_cast<int32_t>(info.display_x) &&
         g.draw_area_left < static_cast<int32_t>(info.display_x + info.width) &&
         g.draw_area_bottom >= static_cast<int32_t>(info.display_y) &&
         g.draw_area_top < static_cast<int32_t>(info.display_y + info.height);
}

// Exact match against the recorded buffer origins. This lets ws_nw_sync_target follow drawing into
// a buffer that is not the one on display.
bool known_display_buffer(int32_t x) {
  for (int i = 0; i < s_gpu.ws_fb_n; ++i)
    if (s_gpu.ws_fb_base[i] == x) return true;
  return false;
}

// A configured gate decides alone: a word that matches none of its values means no gameplay,
// whatever the flags and stamps say. Without a gate, the forced 2D settings win, then recent GTE
// work, then recent sprite tags.
bool game_mode_now(uint32_t frame) {
  if (s_ws.gate_addr != 0 && s_ws.gate_count > 0) {
    const uint32_t word = s_hooks.read_word(s_ws.gate_addr);
    for (int32_t i = 0; i < s_ws.gate_count; ++i)
      if (word == s_ws.gate_values[i]) return true;
    return false;
  }
  if (force_2d_env() || s_ws.full_2d) return true;
  // Projection in any of the last 46 frames, the current one included, keeps gameplay on, so short
  // gaps without 3D do not flip the mode.
  if (ws_cfg.gte_game_mode && frame - s_ws.last_gte_stamp < 46) return true;
  return frame - s_ws.last_tag_stamp < 3;
}

bool movie_on_screen(uint32_t frame) {
  // The answer is worked out once per host frame and then reused. fmv_invalidate drops it when it
  // must be asked again within the same frame.
  if (s_ws.fmv_frame_cache != frame) {
    s_ws.fmv_frame_cache = frame;
    s_ws.fmv_cached = gpu_display_is_depth24() || s_hooks.mdec_recently_active(30) != 0;
  }
  return s_ws.fmv_cached;
}

bool native_43() { return gpu_ws_present_native_43() != 0; }

// The order matters. An override wins in every mode; native wide uses the configured offset even
// while the frame is presented in native 4:3; stretch gives 0 in that case.
int32_t margin() {
  if (s_ws.margin_override >= 0) return s_ws.margin_override;
  if (ws_mode == 2 && wider_than_43()) return ws_nw_configured_offset() + s_ws.cull_guard;
  if (ws_xnum == ws_xden || native_43()) return 0;
  // Extra columns on each side of a 320-pixel screen that the squash brings into view, rounded to
  // nearest. For 3/4 it is (160 + 1) / 3 = 53, the same as native wide at 16:9, before the cull
  // guard is added.
  return ((ws_xden - ws_xnum) * 160 + ws_xnum / 2) / ws_xnum + s_ws.cull_guard;
}

int gcd(int a, int b) {
  while (b) {
    const int t = a % b;
    a = b;
    b = t;
  }
  return a;
}

// Reads the aligned word and picks the half by address bit 1. For 0x1F800176 it reads the word at
// 0x1F800174 and takes the upper 16 bits, sign-extended.
int16_t scratch_half(uint32_t address) {
  const uint32_t word = s_hooks.read_word(address & ~3u);
  return static_cast<int16_t>((address & 2) ? word >> 16 : word & 0xFFFF);
}

// The engine's answers the core's sites and GTE ask.
int32_t core_cull_guard() { return s_ws.cull_guard; }
void core_aspect(int32_t* num, int32_t* den) {
  *num = s_ws.cfg_num;
  *den = s_ws.cfg_den;
}
uint32_t core_frame() { return frame_now(); }

}  // namespace

int32_t ws_disp_w() {
  GpuDisplayInfo info;
  gpu_get_display_info(&info);
  return disp_w(info, local_viewport(info));
}

int ws_local_viewport_draw_target(int32_t* x) {
  GpuDisplayInfo info;
  gpu_get_display_info(&info);
  return local_draw_target(info, local_viewport(info), x) ? 1 : 0;
}

int gpu_ws_nw_flat_backdrop_enabled() { return ws_cfg.nw_flat_backdrop; }

// Called with the number of vertices just projected, possibly many times a frame. The running
// count rolls over when the host frame changes.
void note_gte_project(uint32_t n) {
  const uint32_t frame = frame_now();
  if (s_ws.gte_frame != frame) {
    // The finished count is kept only if it belongs to the frame directly before this one. After a
    // gap the previous frame projected nothing, so the figure is 0.
    s_ws.gte_prev_verts = s_ws.gte_frame + 1 == frame ? s_ws.gte_count : 0;
    s_ws.gte_frame = frame;
    s_ws.gte_count = 0;
  }
  s_ws.gte_count += n;
  // Needs at least three vertices in the frame, so one or two stray projections do not count as
  // gameplay.
  if (ws_cfg.gte_game_mode && s_ws.gte_count > 2) s_ws.last_gte_stamp = frame;
  if (s_ws.gte_count >= 48 && s_ws.last_world3d_stamp != frame) {
    // Must run before last_world3d_stamp is overwritten, since it tests whether the previous frame
    // also reached 48. The outer test lets this happen once per frame.
    if (s_ws.last_world3d_stamp + 1 == frame) s_ws.sust_world3d_stamp = frame;
    s_ws.last_world3d_stamp = frame;
  }
}

// Applies to stretch only: native wide has equal squash terms and so yields 0, as does a frame
// presented in native 4:3.
int precise_nclip_enabled() { return s_ws.precise_nclip_cfg && ws_xnum != ws_xden && !native_43() ? 1 : 0; }
int precise_nclip_cfg() { return s_ws.precise_nclip_cfg; }

// The back end's wide surface follows the buffer being drawn.
void ws_nw_sync_target() {
  if (ws_mode != 2 || native_43()) {
    gr_wide_disable_target();
    return;
  }
  GpuDisplayInfo info;
  gpu_get_display_info(&info);
  const LocalViewport lv = local_viewport(info);
  // Size and offset go to the back end before a target is chosen, because both change with the
  // display mode and the split state.
  gr_wide_configure(ws_nw_present_width(), configured_offset(info, lv));
  int32_t x = 0;
  if (local_draw_target(info, lv, &x)) {
    gr_wide_set_target(x);
    return;
  }
  // With the local viewport configured, drawing outside the local half gets no wide surface. This
  // also holds while no split is detected, so the display-wide choices below are not reached.
  if (s_ws.local_viewport_cfg) {
    gr_wide_disable_target();
    return;
  }
  if (draw_area_on_display(info)) {
    gr_wide_set_target(static_cast<int>(info.display_x));
  } else if (known_display_buffer(s_gpu.draw_area_left)) {
    gr_wide_set_target(s_gpu.draw_area_left);
  } else {
    gr_wide_disable_target();
  }
}

int clear_reveal_wanted() { return ws_cfg.clear_reveal && ws_mode == 2 ? 1 : 0; }
void fmv_invalidate() { s_ws.fmv_frame_cache = 0xFFFFFFFFu; }

// Which halves of a vertically split screen the drawing area covers.
void split_trace_note_draw_area() {
  GpuDisplayInfo info;
  gpu_get_display_info(&info);
  const auto& g = s_gpu;
  if (info.depth24 || info.disabled || (info.width & 1) || info.width < 256 || info.height < 128) return;
  // The display rectangle must lie inside the 1024x512 VRAM, since the comparisons below do not
  // handle wrapping.
  if (info.display_x + info.width > 1024 || info.display_y + info.height > 512) return;
  if (g.draw_area_right <= g.draw_area_left || g.draw_area_bottom <= g.draw_area_top) return;
  const int32_t x = static_cast<int32_t>(info.display_x), w = static_cast<int32_t>(info.width);
  // Edge tolerance, at least 8 pixels. A 320-pixel screen at x 0 gets 10: a left half starts at or
  // before 10 and ends within 149 to 169, and a right half starts within 150 to 170 and ends at or
  // after 309. A full-width area of 0 to 319 matches neither.
  const int32_t t = w < 288 ? 8 : w / 32;
  const int32_t mid = x + w / 2;
  gpu_core::SplitTrace& tr = s_gpu.split_trace_this;
  // Marks gathered at another display size say nothing about this one, so a change of size within
  // the frame starts afresh.
  if (tr.display_w != 0 && (tr.display_w != info.width || tr.display_h != info.height)) {
    tr.left_seen = tr.right_seen = 0;
  }
  tr.display_w = static_cast<uint16_t>(info.width);
  tr.display_h = static_cast<uint16_t>(info.height);
  const int32_t l = g.draw_area_left, r = g.draw_area_right;
  if (l <= x + t && r >= mid - 1 - t && r <= mid + t - 1) tr.left_seen = 1;
  if (l >= mid - t && l <= mid + t && r >= x + w - 1 - t) tr.right_seen = 1;
}

void ws_census_record(uint32_t opcode, int32_t x, int32_t y, int32_t min_x, int32_t max_x) {
  if (!s_ws.census) {
    // Allocated on first use and kept until gpu_ws_module_reset, so switching the census off keeps
    // its records.
    s_ws.census = static_cast<CensusRecord*>(std::calloc(kCensusCapacity, sizeof(CensusRecord)));
    if (!s_ws.census) {
      ws_census_on = false;
      return;
    }
  }
  // Once the buffer is full, the newest record replaces the oldest.
  CensusRecord& r = s_ws.census[s_ws.census_seq % kCensusCapacity];
  r.frame = frame_now();
  r.src = s_gpu.gp0_cmd_source_addr;
  r.cam_x = scratch_half(0x1F800176u);
  r.cam_y = scratch_half(0x1F800186u);
  r.x = static_cast<int16_t>(x);
  r.y = static_cast<int16_t>(y);
  r.xmin = static_cast<int16_t>(min_x);
  r.xmax = static_cast<int16_t>(max_x);
  r.base_x = static_cast<int16_t>(s_gpu.draw_area_left);
  r.opcode = static_cast<uint8_t>(opcode);
  r.tagged = static_cast<uint8_t>(psx_ws_prim_is_tagged() ? 1 : 0);
  s_ws.census_seq += 1;
}

// Horizontal clip: the drawing area, widened to the wide surface when the
// drawing area is the wide target.
void draw_area_host_x_bounds(int32_t* lo, int32_t* hi) {
  const auto& g = s_gpu;
  *lo = g.draw_area_left;
  *hi = g.draw_area_right;
  if (!ws_native_wide_active()) return;
  GpuDisplayInfo info;
  gpu_get_display_info(&info);
  const LocalViewport lv = local_viewport(info);
  int32_t x = 0;
  const bool target = local_draw_target(info, lv, &x) || draw_area_on_display(info) ||
                      known_display_buffer(g.draw_area_left);
  if (!target) return;
  const int32_t offset = configured_offset(info, lv);
  *lo = g.draw_area_left - offset;
  *hi = std::max(g.draw_area_right, g.draw_area_left + offset + disp_w(info, lv) - 1);
}

// A rectangle covering the whole 4:3 screen covers the wide surface.
void ws_expand_fullscreen_rect(int32_t* x, int32_t y, int32_t* w, int32_t h) {
  if (!ws_native_wide_active()) return;
  GpuDisplayInfo info;
  gpu_get_display_info(&info);
  const LocalViewport lv = local_viewport(info);
  int32_t base = 0;
  if (lv.in_effect) base = static_cast<int32_t>(info.display_x) + (s_ws.local_viewport_slot ? lv.half : 0);
  const int32_t W = disp_w(info, lv);
  const int32_t H = info.height ? static_cast<int32_t>(info.height) : 240;
  if (*x <= base && y <= 0 && *x + *w >= base + W && y + h >= H) {
    const int32_t offset = configured_offset(info, lv);
    *x -= offset;
    *w += 2 * offset;
  }
}

int32_t ws_base_x() { return gpu_ws_netplay_local_viewport_base_x(); }

int32_t ws_visible_h() {
  GpuDisplayInfo info;
  gpu_get_display_info(&info);
  return info.height ? static_cast<int32_t>(info.height) : 240;
}

bool ws_stretch_in_effect() { return ws_xnum != ws_xden && !native_43(); }

// Squashes the distance from the pivot and rounds halves away from zero, so both sides stay
// symmetrical. At 3/4 around 160, 310 becomes 273 and 10 becomes 47, each 113 from the pivot.
int32_t ws_scale(int32_t v, int32_t pivot) {
  const int32_t d = v - pivot;
  const int32_t r = d >= 0 ? ws_xden / 2 : -(ws_xden / 2);
  return pivot + (d * ws_xnum + r) / ws_xden;
}

// Rounds to nearest but gives at least 1, so thin sprites do not vanish. At 3/4 a width of 10
// becomes 8; a width of 0 becomes 1.
int32_t ws_squash_width(int32_t w) { return std::max(1, (w * ws_xnum + ws_xden / 2) / ws_xden); }

void ws_note_tag() { s_ws.last_tag_stamp = frame_now(); }

uint32_t ws_sprite_anchor_addr() { return ws_mode != 0 ? ws_anchor_addr : 0; }

const PsxWsEngineHooks& core_hooks() {
  // Filled by position, so the entries must stay in the field order of PsxWsEngineHooks.
  static const PsxWsEngineHooks hooks = {
      gpu_ws_margin,     gpu_ws_activation_margin, core_cull_guard, core_aspect,    core_frame,
      note_gte_project,  precise_nclip_enabled,    ws_native_wide_active, ws_backdrop_x, ws_backdrop_value,
      psx_ws_backdrop_ring_note, ws_backdrop_source_range, ws_sprite_anchor_addr, ws_sprite_tag,
  };
  return hooks;
}

}  // namespace gpu_ws

using namespace gpu_ws;

extern "C" {

// A numerator or denominator below 1 is replaced on its own, by 4 or 3. This keeps the later
// divisions away from zero.
void gpu_ws_configure(int32_t num, int32_t den, uint32_t anchor_addr, int32_t hud_sprt, int32_t mode) {
  if (num < 1) num = 4;
  if (den < 1) den = 3;
  s_ws.cfg_num = num;
  s_ws.cfg_den = den;
  ws_mode = mode;
  if (mode == 1) {
    // The squash is 4:3 divided by the target aspect. For 16:9 it is 36/48, reduced by 12 to 3/4;
    // for 4:3 it is 1/1, which leaves stretch off.
    int a = 4 * den, b = 3 * num;
    const int d = gcd(a, b);
    ws_xnum = a / d;
    ws_xden = b / d;
  } else {
    ws_xnum = ws_xden = 1;
  }
  ws_anchor_addr = anchor_addr;
  ws_hud_sprt = hud_sprt;
  ws_nw_sync_target();
}

void gpu_ws_set_full_2d(int32_t flag) { s_ws.full_2d = flag != 0; }
void gpu_ws_set_auto_ui_squash(int32_t flag) {
  ws_cfg.auto_ui_squash = flag != 0;
  ws_ui_prepass_drop();
}
void gpu_ws_set_clear_reveal(int32_t flag) { ws_cfg.clear_reveal = flag != 0; }
void gpu_ws_set_gte_game_mode(int32_t flag) { ws_cfg.gte_game_mode = flag != 0; }
void gpu_ws_set_precise_nclip(int32_t flag) {
  s_ws.precise_nclip_cfg = flag != 0;
  gpu_pgxp_rederive_enable();
}
// Copies at most 16 values. An address of 0, a null list or a count of 0 or less switches the gate
// off, and game_mode_now falls back to its other signs.
void gpu_ws_set_gameplay_state_gate(uint32_t address, const uint32_t* values, int32_t count) {
  s_ws.gate_addr = address;
  count = std::clamp(count, 0, 16);
  if (!values) count = 0;
  for (int32_t i = 0; i < count; ++i) s_ws.gate_values[i] = values[i];
  s_ws.gate_count = count;
}
void gpu_ws_set_cull_guard_pixels(int32_t pixels) { s_ws.cull_guard = std::clamp(pixels, 0, 256); }
void gpu_ws_set_activation_guard_pixels(int32_t pixels) { s_ws.activation_guard = std::clamp(pixels, 0, 256); }
void gpu_ws_set_margin_override(int32_t pixels) { s_ws.margin_override = pixels; }
void gpu_ws_set_nw_hud_corners(int32_t flag) { ws_cfg.nw_hud_corners = flag != 0; }
int32_t gpu_ws_set_nw_hud_tag_rects(int32_t flag) { return ws_cfg.nw_hud_tag_rects = flag != 0; }
void gpu_ws_set_nw_left_hud_packet_range(uint32_t lo, uint32_t hi) {
  // Keeps the low 29 bits, so cached and uncached mirrors of an address compare equal: 0x80123456
  // becomes 0x00123456.
  ws_cfg.nw_left_hud_lo = lo & 0x1FFFFFFFu;
  ws_cfg.nw_left_hud_hi = hi & 0x1FFFFFFFu;
}
void gpu_ws_set_nw_backdrop(int32_t flag) { ws_cfg.nw_backdrop = flag != 0; }
void gpu_ws_set_nw_flat_backdrop(int32_t flag) { ws_cfg.nw_flat_backdrop = flag != 0; }
void gpu_ws_set_nw_phase_backdrop(int32_t flag) { ws_cfg.nw_phase_backdrop = flag != 0; }
void gpu_ws_set_nw_textured_edges(int32_t flag, int32_t percent) {
  ws_cfg.nw_textured_edges = flag != 0;
  g_ws_tex_edge_pct = percent;
}
void gpu_ws_set_netplay_local_viewport(int32_t enable, int32_t slot) {
  s_ws.local_viewport_cfg = enable != 0;
  s_ws.local_viewport_slot = slot == 1 ? 1 : 0;
  ws_nw_sync_target();
}

int ws_game_mode(void) { return game_mode_now(frame_now()) ? 1 : 0; }

// Reports 1 when the frame should be shown unwidened: outside gameplay, or during a movie. With
// mode 0 it returns 0, as there is no widening to suspend.
int gpu_ws_present_native_43(void) {
  if (ws_mode == 0) return 0;
  const uint32_t frame = frame_now();
  if (!game_mode_now(frame)) return 1;
  // When neither the 2D settings nor GTE detection vouch for the frame, gameplay alone is not
  // enough: the bookkeeping stamp must also be at most 6 frames old. A matching gate does not skip
  // this test.
  if (!s_ws.full_2d && !force_2d_env() && !ws_cfg.gte_game_mode &&
      frame - gpu_core::gp0_ws_bookkeeping().ws_sust_ovh_stamp > 6)
    return 1;
  return movie_on_screen(frame) ? 1 : 0;
}

int ws_native_wide_active(void) { return ws_mode == 2 && !native_43() ? 1 : 0; }

int32_t ws_nw_configured_offset(void) {
  GpuDisplayInfo info;
  gpu_get_display_info(&info);
  return configured_offset(info, local_viewport(info));
}

int32_t ws_nw_extra(void) { return ws_native_wide_active() ? 2 * ws_nw_configured_offset() : 0; }

int32_t ws_nw_present_width(void) {
  GpuDisplayInfo info;
  gpu_get_display_info(&info);
  const LocalViewport lv = local_viewport(info);
  // Halving and doubling drops an odd column so that it agrees with the per-side offset: 160 + 266
  // = 426 for an excess of 267. This width is returned without asking about native 4:3.
  if (lv.in_effect) return lv.half + (lv.excess / 2) * 2;
  const int32_t extra = ws_mode == 2 && !native_43() ? 2 * configured_offset(info, lv) : 0;
  return disp_w(info, lv) + extra;
}

int32_t gpu_ws_netplay_local_viewport_base_x(void) {
  GpuDisplayInfo info;
  gpu_get_display_info(&info);
  const LocalViewport lv = local_viewport(info);
  return lv.in_effect ? static_cast<int32_t>(info.display_x) + (s_ws.local_viewport_slot ? lv.half : 0) : 0;
}

int32_t gpu_ws_netplay_local_viewport_width(void) {
  const LocalViewport lv = local_viewport();
  return lv.in_effect ? lv.half + (lv.excess / 2) * 2 : 0;
}

int32_t gpu_ws_margin(void) { return margin(); }

int32_t gpu_ws_activation_margin(void) {
  const int32_t m = margin();
  // A zero margin stays zero, so the activation guard cannot open a margin by itself. A margin of
  // 53 with a guard of 16 gives 69.
  return m <= 0 ? 0 : m + s_ws.activation_guard;
}

int gpu_last_frame_vertical_split_screen(void) {
  // Both halves must have been seen within 8 frames, the same limit that local_viewport applies;
  // keep the two in step.
  return s_gpu.split_recent_left_age < 9 && s_gpu.split_recent_right_age < 9 ? 1 : 0;
}

void gpu_vertical_split_debug(int* split, int* left_age, int* right_age) {
  if (split) *split = gpu_last_frame_vertical_split_screen();
  if (left_age) *left_age = s_gpu.split_recent_left_age;
  if (right_age) *right_age = s_gpu.split_recent_right_age;
}

void gpu_ws_get_debug(GpuWsDebugInfo* out) {
  if (!out) return;
  *out = GpuWsDebugInfo{};
  const bool n43 = native_43();
  out->configured = ws_xnum != ws_xden;
  out->active = ws_xnum != ws_xden && !n43;
  out->game_mode = ws_game_mode();
  out->present_native_43 = n43;
  out->x_margin = margin();
  out->activation_margin = gpu_ws_activation_margin();
  out->squash_num = ws_xnum;
  out->squash_den = ws_xden;
  out->mode = ws_mode;
  out->nw_extra = ws_nw_extra();
  out->cur_frame = frame_now();
  out->last_tag_frame = s_ws.last_tag_stamp;
  const gpu_core::Gp0WsBookkeeping& bk = gpu_core::gp0_ws_bookkeeping();
  out->last_3d_frame = bk.ws_last_3d_stamp;
  out->gte_verts = s_ws.gte_prev_verts;
  out->last_world3d_frame = s_ws.sust_world3d_stamp;
  out->ovh_prims = bk.ws_ovh_prev;
  out->last_ovh_frame = bk.ws_sust_ovh_stamp;
  out->auto_ui_configured = static_cast<uint32_t>(ws_cfg.auto_ui_squash);
  const WsUiFigures ui = ws_ui_figures();
  out->auto_ui_dense = ui.dense;
  out->ot_rank = ui.rank;
  out->auto_ui_candidates = ui.candidates;
  out->auto_ui_transforms = ui.transforms;
  PsxWsSiteCounters c;
  psx_ws_site_counters(&c);
  // Copies by the size of the destination, so the counter arrays in PsxWsSiteCounters must hold at
  // least 8 and 3 elements of the same types.
  std::memcpy(out->cone, c.cone, sizeof out->cone);
  std::memcpy(out->cone_queue_highwater, c.cone_queue_high, sizeof out->cone_queue_highwater);
  out->angle_calls = c.angle_calls;
  out->angle_identity_43 = c.angle_identity;
  out->angle_max_vanilla = c.angle_max_in;
  out->angle_max_widened = c.angle_max_out;
}

int gpu_ws_census_set(int flag) {
  ws_census_on = flag != 0;
  return ws_census_on ? 1 : 0;
}

uint64_t gpu_ws_census_seq(void) { return s_ws.census_seq; }

int64_t gpu_ws_census_dump(uint32_t first, uint32_t last, const char* path) {
  std::string text = "frame,src_addr,cam_x,cam_y,x,y,xmin,xmax,base_x,opcode,tagged\n";
  const uint64_t seq = s_ws.census_seq;
  const uint64_t kept = s_ws.census ? std::min<uint64_t>(seq, kCensusCapacity) : 0;
  int64_t rows = 0;
  char line[128];
  // Walks from oldest to newest. After 2097155 records the first three are overwritten, so it
  // starts at 3; before any wrap it starts at 0.
  for (uint64_t i = seq - kept; i < seq; ++i) {
    const CensusRecord& r = s_ws.census[i % kCensusCapacity];
    if (r.frame < first || r.frame > last) continue;
    // The longest possible row is 80 characters, so the 128-byte buffer does not truncate and n is
    // the true length.
    const int n = std::snprintf(line, sizeof line, "%u,0x%08X,%d,%d,%d,%d,%d,%d,%d,0x%02X,%u\n", r.frame, r.src,
                                r.cam_x, r.cam_y, r.x, r.y, r.xmin, r.xmax, r.base_x, r.opcode, r.tagged);
    text.append(line, static_cast<size_t>(n));
    rows += 1;
  }
  if (!path || !plat_file_write_string(path, text)) return -1;
  return rows;
}

void gpu_ws_module_reset(void) {
  // The buffer must be released before s_ws is overwritten, because s_ws holds the only pointer to
  // it. The next record then allocates a new one.
  std::free(s_ws.census);
  s_ws = WsEngine{};
  ws_anchor_addr = 0;
  ws_xnum = ws_xden = 1;
  ws_hud_sprt = 0;
  ws_mode = 0;
  ws_census_on = false;
  g_ws_tex_edge_pct = 0;
  ws_cfg = WsFlags{};
  ws_prims_reset();
  ws_backdrop_reset();
  ws_prepass_reset();
}

}  // extern "C"
