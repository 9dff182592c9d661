/* The widescreen engine's public interface: configuration from game.toml and
 * the host, the per-frame gameplay and native 4:3 decisions, the margin and
 * native-wide geometry, the netplay local viewport, vertical split-screen
 * detection, the debug record and the primitive census. The engine never
 * draws; GP0 execution, the renderers, the GTE, the interpreter's sites, the
 * host presenter and the debug server ask it. Compiles as C and as C++. */
#ifndef PSX_GPU_WIDESCREEN_H
#define PSX_GPU_WIDESCREEN_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 0 off, 1 stretch (GTE x-squash, stretched present), 2 native wide. */
typedef enum GpuWsMode { GPU_WS_OFF = 0, GPU_WS_STRETCH = 1, GPU_WS_NATIVE_WIDE = 2 } GpuWsMode;

/* The widescreen debug record, in this field order. */
typedef struct GpuWsDebugInfo {
  uint32_t configured;        /* stretch configured (ws_xnum != ws_xden) */
  uint32_t active;            /* stretch in effect (configured and not native 4:3) */
  uint32_t game_mode;
  uint32_t present_native_43;
  int32_t x_margin;           /* margin M */
  int32_t activation_margin;
  int32_t squash_num, squash_den;
  int32_t mode;               /* 0 off, 1 stretch, 2 native wide */
  int32_t nw_extra;           /* native-wide extra columns, both sides */
  uint64_t cur_frame;
  uint32_t last_tag_frame, last_3d_frame, gte_verts, last_world3d_frame, ovh_prims, last_ovh_frame;
  uint32_t auto_ui_configured, auto_ui_dense;
  int32_t ot_rank;            /* UI prepass rank, -1 when none */
  uint64_t auto_ui_candidates, auto_ui_transforms;
  /* Aspect cone: calls, 4:3 identity, vanilla, visible, guard and hysteresis
   * keeps, outside and queue rejects; the three queue high-water marks. */
  uint64_t cone[8];
  uint32_t cone_queue_highwater[3];
  uint64_t angle_calls, angle_identity_43;
  uint32_t angle_max_vanilla, angle_max_widened;
} GpuWsDebugInfo;

/* ---- Configuration ---------------------------------------------------------- */
void gpu_ws_configure(int32_t num, int32_t den, uint32_t anchor_addr, int32_t hud_sprt, int32_t mode);
void gpu_ws_set_full_2d(int32_t flag);
void gpu_ws_set_auto_ui_squash(int32_t flag);
void gpu_ws_set_clear_reveal(int32_t flag);
void gpu_ws_set_gte_game_mode(int32_t flag);
void gpu_ws_set_precise_nclip(int32_t flag);
void gpu_ws_set_gameplay_state_gate(uint32_t address, const uint32_t* values, int32_t count);
void gpu_ws_set_cull_guard_pixels(int32_t pixels);
void gpu_ws_set_activation_guard_pixels(int32_t pixels);
void gpu_ws_set_margin_override(int32_t pixels);
void gpu_ws_set_nw_hud_corners(int32_t flag);
int32_t gpu_ws_set_nw_hud_tag_rects(int32_t flag);
void gpu_ws_set_nw_left_hud_packet_range(uint32_t lo, uint32_t hi);
void gpu_ws_set_nw_backdrop(int32_t flag);
void gpu_ws_set_nw_flat_backdrop(int32_t flag);
void gpu_ws_set_nw_phase_backdrop(int32_t flag);
void gpu_ws_set_nw_textured_edges(int32_t flag, int32_t percent);
void gpu_ws_set_netplay_local_viewport(int32_t enable, int32_t slot);

/* ---- Queries (gpu_ws_present_native_43 is in gpu.h) ---------------------------- */
int ws_game_mode(void);
int ws_native_wide_active(void);
int32_t ws_nw_configured_offset(void);
int32_t ws_nw_extra(void);
int32_t ws_nw_present_width(void);
int32_t gpu_ws_netplay_local_viewport_base_x(void);
int32_t gpu_ws_netplay_local_viewport_width(void);
/* Margin M (320-pixel units) and the activation margin the sites use. */
int32_t gpu_ws_margin(void);
int32_t gpu_ws_activation_margin(void);
int gpu_last_frame_vertical_split_screen(void);
void gpu_vertical_split_debug(int* split, int* left_age, int* right_age);
void gpu_ws_get_debug(GpuWsDebugInfo* out);

/* ---- Backdrop, its ring and the backdrop gate ----------------------------------
 * psx_ws_backdrop_x, _value, _preload and the backdrop sites are the core's
 * (interp.h, ws_sites.h); they reach the engine through its hook table. */
void psx_ws_backdrop_ring_note(uint32_t site, int32_t kind, int32_t width, int32_t input, int32_t final_value,
                               int32_t extent, int32_t camera, int32_t count, uint32_t base, uint32_t display_list);
/* Once per presented (or skipped) frame: the debug match counts of the gate
 * become the last frame's. */
void psx_ws_dbg_gate_frame_snapshot(void);
/* Marks the background phase over for opcodes 0x30 to 0x3F (GP0 execution
 * does so itself). */
void ws_bg_phase_note(uint32_t opcode);

/* ---- 2D background column streaming ----------------------------------------------
 * Layout of the streamed background (guest addresses; ring_cols a power of
 * two, else the call is ignored), and the hooks of the streamer's code sites:
 * each returns its value unchanged unless native wide is in effect at a
 * display width of at most 384 with a positive offset. */
void gpu_ws_bg2d_configure(uint32_t layer_base, uint32_t ring_base, uint32_t map_size_addr,
                           uint32_t layer_stride_addr, uint32_t ring_cols, uint32_t layer_count,
                           uint32_t layer_struct_stride, uint32_t packet_cap);
void gpu_ws_bg2d_set_parent_links(int32_t flag);
int32_t psx_ws_bg2d_cols(int32_t n);
int32_t psx_ws_bg2d_startcol(int32_t column, int32_t mask);
int32_t psx_ws_bg2d_startx(int32_t x);
int32_t psx_ws_bg2d_stream_left(int32_t x);
int32_t psx_ws_bg2d_stream_right(int32_t x);
int32_t psx_ws_bg2d_undercap(int32_t n, int32_t cap);
int32_t psx_ws_qvd6_bg_cols(int32_t n);
int32_t psx_ws_qvd6_bg_startcol(int32_t column);
int32_t psx_ws_qvd6_bg_startx(int32_t x);
int32_t psx_ws_qvd6_bg_stream_left(int32_t x);
int32_t psx_ws_qvd6_bg_stream_right(int32_t x);
int32_t psx_ws_qvd6_bg_undercap(int32_t n);
int32_t psx_ws_qvd6_bg_bufbase(int32_t x);
void psx_ws_qvd6_bg_stage_init(void);
/* Every layer's ring columns around the screen refilled from the map (at
 * most once a frame, with the refill fix on and widening active). */
void psx_ws_qvd6_bg_refill_all(void);

/* ---- Census (debug server) ---------------------------------------------------- */
int gpu_ws_census_set(int flag);
uint64_t gpu_ws_census_seq(void);
/* Rows of frames [first, last] to a CSV file under its header line (none
 * before the first record): -1 when the file cannot be written, else the
 * number of rows. */
int64_t gpu_ws_census_dump(uint32_t first, uint32_t last, const char* path);

/* Every configuration value, stamp, trace and the census back to start-up. */
void gpu_ws_module_reset(void);

#ifdef __cplusplus
}
#endif

#endif
