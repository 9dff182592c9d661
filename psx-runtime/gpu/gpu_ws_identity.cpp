// The widescreen engine's GP0-side entry points with no widescreen mode
// configured: no stretch, no native-wide surface, no tagged sprites and no
// census records, so each transform returns the primitive unchanged and the
// clip is the drawing area itself. Its debug record, reports and developer
// controls answer as an unconfigured engine: the controls are stored, and
// only the margin override changes a figure (margin M). The widescreen engine
// replaces this file.
#include <algorithm>
#include <cstdio>

#include "psx-runtime/gpu/gpu.h"
#include "psx-runtime/gpu/gpu_internal.h"
#include "psx-runtime/gpu/gpu_ws.h"

namespace gpu_ws {

uint32_t ws_anchor_addr = 0;
int32_t ws_xnum = 1, ws_xden = 1;
int32_t ws_hud_sprt = 0;
int32_t ws_mode = 0;
bool ws_census_on = false;
uint16_t gp0_ot_rank = 0xFFFF;
int32_t g_ws_tex_edge_pct = 0;

int32_t ws_disp_w() {
  GpuDisplayInfo info;
  gpu_get_display_info(&info);
  return info.width ? static_cast<int32_t>(info.width) : 320;
}

int psx_ws_prim_is_tagged() { return 0; }
int ws_tagged_anchor(int32_t*) { return 0; }
void ws_auto_ui_transform_quad(int32_t*, const int32_t*) {}
int ws_auto_ui_transform_rect(int32_t*, int32_t, int32_t*, int32_t) { return 0; }
int32_t ws_sprt_fixed_transform(int32_t*, int32_t, int32_t) { return 0; }

// Pivot of a plain HUD sprite: the edge or centre of the screen third that
// holds the element's centre (c6 is six times that centre).
int32_t ws_hud_pivot(int32_t x, int32_t w) {
  const int32_t disp_w = ws_disp_w();
  const int32_t c6 = 6 * x + 3 * w;
  if (c6 < 2 * disp_w) return 0;
  if (c6 > 4 * disp_w) return disp_w;
  return disp_w / 2;
}

int32_t ws_nw_hud_shift(int32_t, int32_t) { return 0; }
void ws_expand_fullscreen_rect(int32_t*, int32_t, int32_t*, int32_t) {}
void ws_nw_backdrop_stretch_quad(int32_t*, const int32_t*) {}

void draw_area_host_x_bounds(int32_t* lo, int32_t* hi) {
  *lo = gpu_core::s_gpu.draw_area_left;
  *hi = gpu_core::s_gpu.draw_area_right;
}

// True when the four vertices take the four corners of their bounding box.
int ws_axis_aligned_quad(const int32_t x[4], const int32_t y[4]) {
  const int32_t minx = *std::min_element(x, x + 4), maxx = *std::max_element(x, x + 4);
  const int32_t miny = *std::min_element(y, y + 4), maxy = *std::max_element(y, y + 4);
  bool taken[4] = {};
  for (int k = 0; k < 4; ++k) {
    const bool left = x[k] == minx, right = x[k] == maxx;
    const bool top = y[k] == miny, bottom = y[k] == maxy;
    int corner;
    if (left && top)
      corner = 0;
    else if (right && top)
      corner = 1;
    else if (left && bottom)
      corner = 2;
    else if (right && bottom)
      corner = 3;
    else
      return 0;
    if (taken[corner]) return 0;
    taken[corner] = true;
  }
  return 1;
}

int ws_local_viewport_draw_target(int32_t*) { return 0; }
// No backdrop is known: nothing is stretched.
int psx_ws_prim_in_backdrop() { return 0; }
int gpu_ws_nw_flat_backdrop_enabled() { return 0; }
void ws_census_record(uint32_t, int32_t, int32_t, int32_t, int32_t) {}

}  // namespace gpu_ws

// With no widescreen mode the engine gives no 4:3 advice (0); the host then
// frames the picture by its own native-wide rule.
extern "C" int gpu_ws_present_native_43(void) { return 0; }

// ---- Debug record, reports and developer controls ------------------------------

namespace {

struct WsDebugControls {
  int margin_override = -1;
  int nw_hud_tag_rects = 0;
  int qvd6_freshfix = 1;
};
WsDebugControls s_ws_dbg;

// Margin M: the override when one is forced, else 0 (nothing is stretched).
int32_t ws_margin() { return s_ws_dbg.margin_override >= 0 ? s_ws_dbg.margin_override : 0; }

}  // namespace

void gpu_ws::ws_debug_reset() {
  s_ws_dbg = WsDebugControls{};
  ws_census_on = false;
  g_ws_bd_margin = 0;
  g_bdg_applied = g_bdg_prims = g_bdg_cur = g_bdg_base = g_bdg_w = g_bdg_off = 0;
  g_ws_backdrop_lo = g_ws_backdrop_hi = g_bdg_src_lo = g_bdg_src_hi = 0;
  g_dbg_mode = 0;
  g_dbg_lo = g_dbg_hi = g_dbg_clut = 0;
  g_dbg_match_n = g_dbg_match_tagged = 0;
}

extern "C" {

int g_ws_bd_margin = 0;
int g_bdg_applied, g_bdg_prims, g_bdg_cur, g_bdg_base, g_bdg_w, g_bdg_off;
int g_ws_backdrop_lo, g_ws_backdrop_hi, g_bdg_src_lo, g_bdg_src_hi;
int g_dbg_mode = 0;
uint32_t g_dbg_lo = 0, g_dbg_hi = 0;
uint32_t g_dbg_clut = 0;
int g_dbg_match_n = 0, g_dbg_match_tagged = 0;

void gpu_ws_get_debug(GpuWsDebugInfo* out) {
  if (!out) return;
  *out = GpuWsDebugInfo{};
  out->configured = gpu_ws::ws_xnum != gpu_ws::ws_xden ? 1 : 0;
  out->present_native_43 = (uint32_t)gpu_ws_present_native_43();
  out->x_margin = ws_margin();
  out->activation_margin = out->x_margin > 0 ? out->x_margin : 0;  // no activation guard configured
  out->squash_num = gpu_ws::ws_xnum;
  out->squash_den = gpu_ws::ws_xden;
  out->mode = gpu_ws::ws_mode;
  out->nw_extra = ws_nw_extra();
  out->ot_rank = -1;
}

int gpu_ws_get_aspect_cone_site_debug(uint32_t, GpuWsConeSiteDebug*) { return 0; }  // no sites configured

void gpu_ws_set_margin_override(int pixels) { s_ws_dbg.margin_override = pixels < 0 ? -1 : pixels; }

int gpu_ws_set_nw_hud_tag_rects(int flag) {
  s_ws_dbg.nw_hud_tag_rects = flag != 0 ? 1 : 0;
  return s_ws_dbg.nw_hud_tag_rects;
}

int ws_nw_extra(void) { return 0; }

int psx_ws_backdrop_ring_json(char* buf, int size) {
  if (!buf || size <= 0) return 0;
  const int n = std::snprintf(buf, (size_t)size, "\"seq\":0,\"n\":0,\"ents\":[]");
  return n > 0 && n < size ? n : 0;
}

int psx_ws_ui_groups_json(char* buf, int size) {
  if (!buf || size <= 0) return 0;
  GpuDisplayInfo info;
  gpu_get_display_info(&info);
  const int n = std::snprintf(
      buf, (size_t)size,
      "\"active\":0,\"squash\":0,\"dense\":0,\"rank\":-1,\"disp_x\":%d,\"disp_w\":%d,\"join_gap\":24,"
      "\"rejected\":{\"opcode\":0,\"not_axis\":0,\"degenerate\":0,\"too_big\":0,\"cap\":0,\"rank\":0,"
      "\"stale\":0},\"n\":0,\"rank_dropped\":[],\"items\":[]",
      (int)info.display_x, (int)gpu_ws::ws_disp_w());
  return n > 0 && n < size ? n : 0;
}

int gpu_ws_census_set(int on) {
  gpu_ws::ws_census_on = on != 0;
  return gpu_ws::ws_census_on ? 1 : 0;
}

uint64_t gpu_ws_census_seq(void) { return 0; }

// No records are kept: the file holds the header line only.
int gpu_ws_census_dump(int, int, const char* path) {
  FILE* f = path ? std::fopen(path, "w") : nullptr;
  if (!f) return -1;
  const bool ok = std::fputs("frame,src_addr,cam_x,cam_y,x,y,xmin,xmax,base_x,opcode,tagged\n", f) >= 0;
  return std::fclose(f) == 0 && ok ? 0 : -1;
}

void gpu_ws_qvd6_set_freshfix(int on) { s_ws_dbg.qvd6_freshfix = on != 0 ? 1 : 0; }
int gpu_ws_qvd6_freshfix_get(void) { return s_ws_dbg.qvd6_freshfix; }
long gpu_ws_qvd6_refill_cols(void) { return 0; }

// No background layout is configured: no column to compare.
int gpu_ws_qvd6_validate(int* bad) {
  if (bad) *bad = 0;
  return 0;
}

}  // extern "C"
