// The widescreen engine's entry points that GP0 execution consults at fixed
// points of its pipeline (transforms, clip bounds, bookkeeping switches).
// Internal to the GPU folder. gpu_ws.cpp is the engine (configuration,
// margins, native-wide geometry, clip bounds, census); gpu_ws_prims.cpp the
// primitive transforms and sprite tags; gpu_ws_backdrop.cpp the backdrop,
// its gate and ring and the background column streaming; gpu_linked_list.cpp
// the linked-list UI prepass.
#pragma once

#include <cstdint>

#include "psx-runtime/core/ws_sites.h"

namespace gpu_ws {

// Switches from game.toml that the transforms, the backdrop and the prepass
// read (all 0 until set).
struct WsFlags {
  int32_t auto_ui_squash = 0, clear_reveal = 0, gte_game_mode = 0;
  int32_t nw_hud_corners = 0, nw_hud_tag_rects = 0;
  uint32_t nw_left_hud_lo = 0, nw_left_hud_hi = 0;  // physical, [lo, hi)
  int32_t nw_backdrop = 0, nw_flat_backdrop = 0, nw_phase_backdrop = 0;
  int32_t nw_textured_edges = 0;
};
extern WsFlags ws_cfg;

// Configuration the executor reads directly.
extern uint32_t ws_anchor_addr;  // sprite anchor address, 0 = none configured
extern int32_t ws_xnum, ws_xden;  // stretch factor; equal = no stretch
extern int32_t ws_hud_sprt;       // plain HUD sprites pivot on their screen third
extern int32_t ws_mode;           // 0 off, 1 stretch, 2 native wide
extern bool ws_census_on;         // primitive census recording
extern uint16_t gp0_ot_rank;      // linked-list node rank, 0xFFFF = before the first empty node
extern int32_t g_ws_tex_edge_pct;  // textured-edge stretch percentage (0 or 100..400)

// The 4:3 display width the engine works with.
int32_t ws_disp_w();
// The base x of every screen-relative test: the local viewport's x while the
// netplay local viewport is in effect, else 0; the visible height (240 when
// the display has none).
int32_t ws_base_x();
int32_t ws_visible_h();
// A stretch configured and the frame not shown at native 4:3.
bool ws_stretch_in_effect();
// Squash v about a pivot by ws_xnum / ws_xden (round half away from zero);
// a squashed width (at least 1).
int32_t ws_scale(int32_t v, int32_t pivot);
int32_t ws_squash_width(int32_t w);
// A sprite tag was recorded this frame (it counts as gameplay).
void ws_note_tag();
// Sprite tags: the packet (physical) and the anchor x the game keeps for it.
void ws_sprite_tag(uint32_t packet, int32_t anchor);
// The automatic UI squash applies: configured, with a stretch in effect.
bool ws_auto_ui_active();
// A box may be an automatic UI element on the screen at base x of width W
// and visible height H: it neither covers the screen nor is large.
bool ws_ui_box_eligible(int32_t minx, int32_t maxx, int32_t miny, int32_t maxy, int32_t base, int32_t W, int32_t H);
// Anchor of the current command's UI prepass record; 1 when there is one.
int ws_auto_ui_anchor(int32_t* anchor);
int32_t ws_ui_anchor_for_bounds(int32_t x, int32_t w, int32_t screen_w);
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
// The tag table, the backdrop ring and streaming state, and the prepass back
// to their start-up state (gpu_ws_module_reset).
void ws_prims_reset();
void ws_backdrop_reset();
void ws_prepass_reset();
// The UI prepass: dropped (counted stale); figures for the debug record.
void ws_ui_prepass_drop();
struct WsUiFigures {
  uint32_t dense;
  int32_t rank;  // -1 none
  uint64_t candidates, transforms;
};
WsUiFigures ws_ui_figures();
void ws_ui_count_transform();
// The background phase: over once the frame's first Gouraud polygon ran.
bool ws_bg_phase_over();
// The engine's backdrop answers the core's interpreter and overlays reach
// through PsxWsEngineHooks.
int16_t ws_backdrop_x(int16_t x);
int32_t ws_backdrop_value(int32_t value, int32_t upper, int32_t width, int32_t from_interp);
void ws_backdrop_source_range(int32_t lo, int32_t hi);
uint32_t ws_sprite_anchor_addr();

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
