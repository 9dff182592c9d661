// The widescreen engine's primitive transforms and sprite tags with no tag
// table, no UI prepass and no backdrop knowledge: each transform returns the
// primitive unchanged. The primitive-transform and backdrop work replaces
// these; the engine itself (configuration, margins, native-wide geometry,
// clip bounds, census) is gpu_ws.cpp.
#include <algorithm>
#include <cstdio>

#include "psx-runtime/gpu/gpu.h"
#include "psx-runtime/gpu/gpu_internal.h"
#include "psx-runtime/gpu/gpu_ws.h"

namespace gpu_ws {

uint16_t gp0_ot_rank = 0xFFFF;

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
void ws_nw_backdrop_stretch_quad(int32_t*, const int32_t*) {}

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

// No backdrop is known: nothing is stretched.
int psx_ws_prim_in_backdrop() { return 0; }

}  // namespace gpu_ws

// ---- Backdrop figures, reports and developer controls ----------------------------
// With no backdrop stretch and no UI prepass the reports are empty; the
// controls are stored.

namespace {

int s_qvd6_freshfix = 1;

}  // namespace

void gpu_ws::ws_debug_reset() {
  s_qvd6_freshfix = 1;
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

void gpu_ws_qvd6_set_freshfix(int on) { s_qvd6_freshfix = on != 0 ? 1 : 0; }
int gpu_ws_qvd6_freshfix_get(void) { return s_qvd6_freshfix; }
long gpu_ws_qvd6_refill_cols(void) { return 0; }

// No background layout is configured: no column to compare.
int gpu_ws_qvd6_validate(int* bad) {
  if (bad) *bad = 0;
  return 0;
}

}  // extern "C"
