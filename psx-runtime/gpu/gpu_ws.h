// The widescreen engine's entry points that GP0 execution consults at fixed
// points of its pipeline (transforms, clip bounds, bookkeeping switches).
// Internal to the GPU folder. gpu_ws.cpp is the engine (configuration,
// margins, native-wide geometry, clip bounds, census); gpu_ws_identity.cpp
// holds the primitive transforms and tags in their identity form.
#pragma once

#include <cstdint>

#include "psx-runtime/core/ws_sites.h"

namespace gpu_ws {

// Configuration the executor reads directly.
extern uint32_t ws_anchor_addr;  // sprite anchor address, 0 = none configured
extern int32_t ws_xnum, ws_xden;  // stretch factor; equal = no stretch
extern int32_t ws_hud_sprt;       // plain HUD sprites pivot on their screen third
extern int32_t ws_mode;           // 0 off, 1 stretch, 2 native wide
extern bool ws_census_on;         // primitive census recording
extern uint16_t gp0_ot_rank;      // linked-list node rank, 0xFFFF = none
extern int32_t g_ws_tex_edge_pct;  // textured-edge stretch percentage (0 or 100..400)

// The 4:3 display width the engine works with.
int32_t ws_disp_w();
int psx_ws_prim_is_tagged();
int ws_tagged_anchor(int32_t* anchor);
void ws_auto_ui_transform_quad(int32_t x[4], const int32_t y[4]);
int ws_auto_ui_transform_rect(int32_t* x, int32_t y, int32_t* w, int32_t h);
int32_t ws_sprt_fixed_transform(int32_t* x, int32_t y, int32_t size);
int32_t ws_hud_pivot(int32_t x, int32_t w);
int32_t ws_nw_hud_shift(int32_t min_x, int32_t w);
void ws_expand_fullscreen_rect(int32_t* x, int32_t y, int32_t* w, int32_t h);
void ws_nw_backdrop_stretch_quad(int32_t x[4], const int32_t y[4]);
void draw_area_host_x_bounds(int32_t* lo, int32_t* hi);
int ws_axis_aligned_quad(const int32_t x[4], const int32_t y[4]);
int ws_local_viewport_draw_target(int32_t* x);
// Backdrop gate of the primitive being drawn: 0 not backdrop, 1 backdrop,
// 2 textured edge. The back ends ask it through ws_backdrop_gate, which
// points here; tests hold it at a value through that pointer.
int psx_ws_prim_in_backdrop();
extern int (*ws_backdrop_gate)();
// 1 when native-wide flat backdrops are on (lines then count as backdrop).
int gpu_ws_nw_flat_backdrop_enabled();
// One census record of a drawing command (only while ws_census_on).
void ws_census_record(uint32_t opcode, int32_t x, int32_t y, int32_t min_x, int32_t max_x);
// The developer controls and debug figures back to their start-up values
// (gpu_module_reset).
void ws_debug_reset();

// The engine's GPU-side notifications and answers (the GPU's hook defaults).
void ws_nw_sync_target();
void split_trace_note_draw_area();
int clear_reveal_wanted();
void fmv_invalidate();
int precise_nclip_cfg();
// The GTE's perspective transforms this frame (n = 3 for RTPT, 1 for RTPS).
void note_gte_project(uint32_t n);
// Precise NCLIP configured, stretch configured and not native 4:3.
int precise_nclip_enabled();
// The table the core's sites and GTE reach the engine through.
const PsxWsEngineHooks& core_hooks();

}  // namespace gpu_ws
