/* Public interface of the GPU: the GP0/GP1 ports, GPUSTAT and GPUREAD, VRAM,
 * the description of the displayed picture, the vertical-blank tick, the
 * renderer back-end table with its gr_ dispatch, the VRAM dirty-row bitmap,
 * the display colour tables and the fixed GPU state record.
 * Compiles as C and as C++.
 *
 * [SECTION] Shared records
 * [SECTION] Outside services (hook table)
 * [SECTION] Ports and reset
 * [SECTION] Display and VRAM
 * [SECTION] Vertical blank and presentation
 * [SECTION] Switches and debug getters
 * [SECTION] Widescreen engine: debug record and developer controls
 * [SECTION] GP0 command execution
 * [SECTION] Renderer back-end table and dispatch
 * [SECTION] VRAM dirty rows
 * [SECTION] Display colour tables
 * [SECTION] GPU state record
 * [SECTION] Linked-list DMA rank */
#ifndef PSX_GPU_H
#define PSX_GPU_H

#include <stdint.h>

#include "psx-runtime/gpu/gpu_widescreen.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- [SECTION] Shared records ---------------------------------------------- */

/* The displayed picture, as the presenter, save states and mods read it. */
typedef struct GpuDisplayInfo {
  uint32_t display_x;
  uint32_t display_y;
  uint32_t width;         /* at most 640 */
  uint32_t height;        /* visible lines */
  uint32_t frame_height;  /* full frame the picture sits in */
  uint32_t top_pad;       /* blank lines above the picture (24-bit only) */
  uint32_t skipped_lines; /* range lines above the first visible one (24-bit only) */
  uint32_t screen_offset_y; /* signed offset of the picture's centre, in lines */
  uint32_t depth24;
  uint32_t disabled;
} GpuDisplayInfo;

typedef struct GpuDrawArea {
  int32_t draw_area_left, draw_area_top, draw_area_right, draw_area_bottom;
  int32_t draw_offset_x, draw_offset_y;
} GpuDrawArea;

typedef void (*GpuVblankCallback)(void);

/* One captured Gouraud quad (filled by GP0 execution while armed). */
typedef struct GpuShadedQuadCapture {
  int32_t x[4];
  int32_t y[4];
  uint32_t colour[4];
} GpuShadedQuadCapture;

#define GPU_VRAM_WIDTH 1024
#define GPU_VRAM_HEIGHT 512
#define GPU_VRAM_BYTES 0x100000u

/* ---- [SECTION] Outside services (hook table) --------------------------------
 * What the GPU calls in other subsystems: the interrupt controller, fatal
 * stops, mods, the memory card, netplay, interrupt delivery, diagnostics,
 * text translation, the widescreen engine, guest memory and the precise-vertex
 * tracker. A null entry keeps the default noted beside it: the core's own
 * function for the services of the core, nothing (or 0) for subsystems not
 * present. gpu_set_hooks copies the table (null restores every default). */
typedef struct GpuHooks {
  void (*irq_raise)(int irq, int source);        /* default psx_irq_raise */
  void (*fatal_halt)(const char* reason);        /* default psx_fatal_halt (does not return) */
  void (*mod_on_vblank)(void);                   /* mod_runtime_on_vblank; default: nothing */
  void (*card_unstick_pump)(void);               /* sio_gox_card_unstick_pump; default: nothing */
  int (*netplay_active)(void);                   /* psx_netplay_active; default 0 */
  int (*in_exception)(void);                     /* default psx_get_in_exception */
  int (*hold_present_for_card)(void);            /* sio_hold_present_for_card; default 0 */
  uint32_t (*compiled_irq_resume_pc)(void);      /* default psx_compiled_irq_resume_pc */
  uint32_t (*last_irq_check_pc)(void);           /* default psx_last_irq_check_pc */
  uint32_t (*netplay_rb_sticky_bb_pc)(void);     /* default 0 */
  void (*event_ring_record_aux)(int kind, int sub, int aux); /* default: nothing */
  int (*exec_phase_swap)(int phase);             /* sets g_exec_phase, returns the old one (default) */
  void (*text_xlate_vram_upload)(uint32_t x, uint32_t y, uint32_t w, uint32_t h); /* default: nothing */
  /* The widescreen engine's own entries are the defaults of these five. */
  void (*ws_nw_sync_target)(void);               /* native-wide target sync */
  void (*split_trace_note_draw_area)(void);      /* vertical split trace */
  int (*ws_native_wide_clear_reveal)(void);      /* ws_clear_reveal set and ws_mode 2 */
  void (*ws_fmv_invalidate)(void);               /* resets the per-frame movie test */
  void (*pgxp_set_enabled)(int on);              /* default: nothing */
  int (*gte_geometry_correction_enabled)(void);  /* default 0 */
  int (*ws_precise_nclip_cfg)(void);             /* precise NCLIP configured */
  uint32_t (*debug_current_func_addr)(void);     /* default g_debug_current_func_addr */
  uint32_t (*frame_count)(void);                 /* s_frame_count; default 0 */
  /* Guest sp, ra, s1, s2, a0, a1 of the registered CPU context; default zeros. */
  void (*debug_guest_regs)(uint32_t out[6]);
  uint32_t (*read_word)(uint32_t addr);          /* default psx_read_word */
  uint32_t (*last_store_pc)(void);               /* g_debug_last_store_pc; default 0 */
  uint8_t* (*ram_ptr)(void);                     /* memory_get_ram_ptr; default null (no RAM) */
  /* Precise position (16.16) of a GP0 vertex word read from address (0xFFFFFFFF:
   * unknown); 0 for the fallback x << 16, y << 16, which is also the default. */
  int (*pgxp_get_precise_vertex)(uint32_t address, uint32_t word, int32_t x, int32_t y,
                                 int32_t* out_x, int32_t* out_y, int16_t* out_z);
  /* Precise position and depth of a guest word (gte_precision_load_word); null
   * outputs are skipped; default 0 (nothing known). */
  int (*gte_precision_load_word)(uint32_t address, uint32_t word, int32_t* x, int32_t* y,
                                 uint16_t* z);
  /* The MDEC decoded within the last n frames (mdec_recently_active); default 0. */
  int (*mdec_recently_active)(uint32_t n);
} GpuHooks;

void gpu_set_hooks(const GpuHooks* hooks);

/* ---- [SECTION] Ports and reset --------------------------------------------- */

void gpu_init(void);
/* Returns the whole GPU, process-lifetime records included (counters,
 * histories, vblank callback, colour table), to its start-up state; the hook
 * table stays. For tests and a fresh start. */
void gpu_module_reset(void);
void gpu_reset_state(int clear_vram);
void gpu_write_gp0(uint32_t word);
void gpu_write_gp1(uint32_t word);
uint32_t gpu_read_gpustat(void);
uint32_t gpu_read_gpuread(void);
void gpu_set_gp0_source(uint32_t guest_address);

/* ---- [SECTION] Display and VRAM -------------------------------------------- */

void gpu_get_display_info(GpuDisplayInfo* out);
uint16_t* gpu_get_vram(void);
uint16_t* gpu_get_vram_ptr(void);
uint32_t gpu_get_vram_bytes(void);
uint32_t gpu_vram_peek(uint32_t x, uint32_t y);
int gpu_display_is_depth24(void);
void gpu_display_pixel_rgb(const GpuDisplayInfo* info, uint32_t x, uint32_t y, uint8_t* r,
                           uint8_t* g, uint8_t* b);
uint32_t gpu_display_pixel_argb(const GpuDisplayInfo* info, uint32_t x, uint32_t y);
/* Columns 0..count-1 of display row y, as gpu_display_pixel_argb gives each. */
void gpu_display_row_argb(const GpuDisplayInfo* info, uint32_t y, uint32_t* out, uint32_t count);
void gpu_depth24_present_row(const GpuDisplayInfo* info, uint32_t row, uint32_t* out,
                             uint32_t count);
uint32_t gpu_depth24_rgb_limit(uint32_t vram_x, uint32_t count);
void gpu_depth24_upload_span_reset(void);
int gpu_depth24_present_hold_tick(void);
void gpu_depth24_on_savestate_loaded(void);
void gpu_set_screen_kind(int32_t kind);

/* ---- [SECTION] Vertical blank and presentation ----------------------------- */

void gpu_set_vblank_callback(GpuVblankCallback callback);
void gpu_vblank_tick(void);
void gpu_vblank_flush_present(void);
void gpu_vblank_arm_deferred_present(void);
int gpu_vblank_present_pending(void);
void gpu_vblank_clear_deferred_present(void);
void gpu_vblank_release_present_flush_guard(void);
/* 1 when the widescreen engine wants the current frame shown at 4:3. */
int gpu_ws_present_native_43(void);
/* Vertical blanks faked by the GPUSTAT poll hack since start. */
uint64_t gpu_pollhack_vblank_count(void);
/* Drawing-offset Y range and command count of the most recent frame that
 * set a drawing offset (copied at the vertical-blank tick). */
void gpu_get_doff_stats(int32_t* min_y, int32_t* max_y, uint32_t* count);
/* Vertical split-screen detection (gpu_vertical_split_debug) is the
 * widescreen engine's (gpu_widescreen.h). */

/* ---- [SECTION] Switches and debug getters ----------------------------------
 * Index getters return 0 and write nothing for an index outside the history;
 * null output pointers are skipped. */

/* Texture correction, then the precise-vertex re-derivation below. */
void gpu_texture_correction_set(int on);
int gpu_texture_correction_enabled(void);
/* Precise-vertex tracking (pgxp_set_enabled) on exactly when texture
 * correction, geometry correction or precise NCLIP is on; the geometry-
 * correction setter calls it too. */
void gpu_pgxp_rederive_enable(void);
void gpu_arm_shaded_quad_capture(void);
int32_t gpu_get_shaded_quad_capture(const GpuShadedQuadCapture** entries);

void gpu_get_crtc_debug(uint32_t* h_x1, uint32_t* h_x2, uint32_t* v_y1, uint32_t* v_y2,
                        uint32_t* hres1, uint32_t* hres2);
uint32_t gpu_texture_correction_hits(void);
void gpu_texture_correction_stats(uint64_t* calls, uint64_t* applied, uint64_t* disabled,
                                  uint64_t* no_source, uint64_t* depth_missing);
int32_t gpu_get_a0_count(void);
int32_t gpu_get_c0_count(void);
int gpu_get_a0_history(int32_t i, uint16_t* x, uint16_t* y, uint16_t* w, uint16_t* h,
                       uint32_t* word0, uint32_t* word1, int32_t* words_seen);
int gpu_get_a0_extra(int32_t i, uint32_t* func, uint32_t* sp, uint32_t* ra, uint32_t* s1,
                     uint32_t stack_words[10]);
int gpu_get_a0_src(int32_t i, uint32_t* s2, uint32_t* a0, uint32_t* a1, uint32_t* frame);
int gpu_get_c0_history(int32_t i, uint16_t* x, uint16_t* y, uint16_t* w, uint16_t* h,
                       uint32_t* func, uint32_t* sp, uint32_t* s1, uint32_t* result0,
                       uint32_t* result1, int32_t* words_read);
uint64_t gpu_get_gp0_count(void);
void gpu_get_draw_area(GpuDrawArea* out);

/* ---- [SECTION] Widescreen engine: debug record and developer controls ------
 * The engine's figures and the controls only the diagnostics change. With no
 * widescreen mode configured the engine answers as an unconfigured one: no
 * stretch, no native-wide surface, no sites, no census records. */

/* The debug record, the margin and HUD-tag controls, the native-wide extra
 * width and the census are the engine's (gpu_widescreen.h). */

/* Backdrop margin (negative whole-row, 0 off, positive widen columns), the
 * last backdrop stretch's figures and the debug stretch filter. */
extern int g_ws_bd_margin;
extern int g_bdg_applied, g_bdg_prims, g_bdg_clearx, g_bdg_cur, g_bdg_base, g_bdg_w, g_bdg_off;
extern int g_ws_backdrop_lo, g_ws_backdrop_hi, g_bdg_src_lo, g_bdg_src_hi;
extern int g_dbg_mode;
extern uint32_t g_dbg_lo, g_dbg_hi; /* physical guest addresses */
extern uint32_t g_dbg_clut;
extern int g_dbg_match_n, g_dbg_match_tagged;

/* The reports, as object members without braces; each returns its length. */
int psx_ws_backdrop_ring_json(char* buf, int size);
int psx_ws_ui_groups_json(char* buf, int size);

/* Refill fix of the second background-streaming layout. */
void gpu_ws_qvd6_set_freshfix(int on);
int gpu_ws_qvd6_freshfix_get(void);
long gpu_ws_qvd6_refill_cols(void);
/* Columns compared; mismatches in *bad. */
int gpu_ws_qvd6_validate(int* bad);

/* ---- [SECTION] GP0 command execution ---------------------------------------
 * Words of a command by opcode: -1 for a polyline, 0 for an unknown opcode. */
int32_t gp0_command_word_count(uint32_t opcode);
uint32_t gpu_get_opcode_count(uint32_t opcode);
void gpu_get_gp0_stats(uint64_t* nop, uint64_t* fill, uint64_t* draw, uint64_t* env,
                       uint64_t* copy);

/* GP0 command ring for the debug server: one entry per executed command (and
 * polyline start), allocated at the first record. */
#define GPU_GP0_RING_CAPACITY 1048576u
#define GPU_GP0_RING_MAX_WORDS 12

typedef struct Gp0RingEntry {
  uint32_t frame;
  uint32_t sequence;      /* low 32 bits of the record count before this one */
  uint32_t source;        /* guest address of the first word, 0xFFFFFFFF unknown */
  uint32_t last_store_pc;
  uint32_t function;
  uint32_t ra;
  uint8_t opcode;
  uint8_t words;          /* word count, 255 when larger, 1 when negative */
  uint16_t ot_rank;
  uint32_t cmd[GPU_GP0_RING_MAX_WORDS]; /* the first words, the rest 0 */
  uint32_t call_stack[6]; /* opcode 0x80 only: return addresses on the guest stack */
  uint32_t sp;            /* opcode 0x80 only */
} Gp0RingEntry;

uint64_t gpu_gp0_ring_total(void);
uint32_t gpu_gp0_ring_capacity(void);
int32_t gpu_gp0_ring_max_words(void);
/* Copies, oldest first, up to max entries of the given frame; returns how many. */
int32_t gpu_gp0_ring_dump_frame(uint32_t frame, Gp0RingEntry* out, int32_t max);
/* Frames of the oldest and newest entries (0 and 0 without records); null skipped. */
void gpu_gp0_ring_frame_span(uint32_t* first, uint32_t* last);

/* ---- [SECTION] Renderer back-end table and dispatch ------------------------
 * A name and 38 operation slots in this fixed order. Slots 10, 11 and 32 to
 * 38 may be null; every other slot is filled. */
typedef enum GpuBackendKind {
  GPU_BACKEND_SOFTWARE = 0,
  GPU_BACKEND_OPENGL = 1,
  GPU_BACKEND_VULKAN = 2
} GpuBackendKind;

typedef struct GpuRendererBackend {
  const char* name;
  void (*init)(uint16_t* vram);                                          /* 1 */
  void (*set_scale)(int scale);                                          /* 2 */
  int (*scale)(void);                                                    /* 3 */
  void (*set_texture_filter)(int on);                                    /* 4 */
  int (*texture_filter)(void);                                           /* 5 */
  void (*set_semi_transparency)(int enabled, int mode);                  /* 6 */
  void (*set_mask_bits)(int set_bit, int check_bit);                     /* 7 */
  void (*set_texture_window)(uint32_t raw);                              /* 8 */
  void (*set_color_modulation)(int r, int g, int b, int raw);            /* 9 */
  void (*set_precise_triangle)(int valid, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                               int32_t x2, int32_t y2);                  /* 10, optional */
  void (*set_perspective_triangle)(int valid, float q0, float q1, float q2); /* 11, optional */
  void (*fill_rect)(int x, int y, int w, int h, uint16_t color);         /* 12 */
  void (*copy_rect)(int src_x, int src_y, int dst_x, int dst_y, int w, int h); /* 13 */
  void (*draw_flat_triangle)(int x0, int y0, int x1, int y1, int x2, int y2,
                             uint16_t color);                            /* 14 */
  void (*draw_gouraud_triangle)(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1,
                                int x2, int y2, uint16_t c2);            /* 15 */
  void (*draw_textured_triangle)(int x0, int y0, int u0, int v0, int x1, int y1, int u1,
                                 int v1, int x2, int y2, int u2, int v2, int clut_x,
                                 int clut_y, int texpage);               /* 16 */
  void (*draw_shaded_textured_triangle)(int x0, int y0, int u0, int v0, uint32_t c0, int x1,
                                        int y1, int u1, int v1, uint32_t c1, int x2, int y2,
                                        int u2, int v2, uint32_t c2, int clut_x, int clut_y,
                                        int texpage, int raw);           /* 17 */
  void (*draw_flat_rect)(int x, int y, int w, int h, uint16_t color);    /* 18 */
  void (*draw_textured_rect)(int x, int y, int w, int h, int u, int v, int clut_x,
                             int clut_y, int texpage);                   /* 19 */
  void (*draw_textured_rect_scaled)(int x, int y, int w, int h, int u0, int v0, int u1,
                                    int v1, int clut_x, int clut_y, int texpage); /* 20 */
  void (*draw_line)(int x0, int y0, int x1, int y1, uint16_t color);     /* 21 */
  void (*draw_shaded_line)(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1); /* 22 */
  int (*render_display)(uint32_t* rgba, int stride, int x, int y, int w, int h);       /* 23 */
  int (*render_display_hires)(uint32_t* rgba, int stride, int x, int y, int w, int h); /* 24 */
  void (*vram_write)(int x, int y, uint16_t value);                      /* 25 */
  uint16_t (*vram_read)(int x, int y);                                   /* 26 */
  void (*vram_transfer_in)(int x, int y, int w, int h, const uint16_t* src);  /* 27 */
  void (*vram_transfer_out)(int x, int y, int w, int h, uint16_t* dst);  /* 28 */
  void (*set_draw_area)(int x1, int y1, int x2, int y2);                 /* 29 */
  void (*get_draw_area)(int* x1, int* y1, int* x2, int* y2);             /* 30 */
  void (*set_draw_offset)(int x, int y);                                 /* 31 */
  void (*wide_configure)(int width, int margin);                         /* 32, optional */
  void (*wide_set_target)(int base_x);                                   /* 33, optional */
  void (*wide_disable_target)(void);                                     /* 34, optional */
  void (*wide_clear)(int base_x, int y, int h, uint16_t color);          /* 35, optional */
  void (*wide_clear_margins)(int base_x, int y, int h, uint16_t color, int flags); /* 36 */
  int (*render_wide_display)(uint32_t* rgba, int stride, int base_x, int y, int h); /* 37 */
  int (*wide_dump_full)(uint32_t* rgba, int capacity, int* out_w, int* out_h,
                        int base_x);                                     /* 38, optional */
} GpuRendererBackend;

extern const GpuRendererBackend SW_BACKEND;

/* Backdrop stretch of native-wide drawing, read by both back ends: on (1),
 * percentage (0: the backdrop fills the surface width), and the OpenGL back
 * end's gate rule: the engine's backdrop gate when the phase mode is set
 * (1), else primitives within the phase threshold (24 pixels) of the native
 * window. Only the diagnostics server changes them. */
extern int g_ws_bd_stretch_on;
extern int g_ws_bd_stretch_pct;
extern int g_ws_bd_phase_mode;
extern int g_ws_bd_phase_thresh;
/* Textured triangles the software back end drew with perspective weights. */
uint32_t sw_perspective_triangle_count(void);

/* Where the OpenGL drawing back end hands out its table (gl_backend_get);
 * until one is registered an OpenGL request falls back to software. */
typedef const GpuRendererBackend* (*GpuBackendProvider)(void);
void gr_set_gl_backend_provider(GpuBackendProvider provider);

void gr_set_backend(int kind);
int gr_backend(void);
int gr_wide_supported(void);

void gr_init(uint16_t* vram);
void gr_set_scale(int scale);
int gr_scale(void);
void gr_set_texture_filter(int on);
int gr_texture_filter(void);
void gr_set_semi_transparency(int enabled, int mode);
void gr_set_mask_bits(int set_bit, int check_bit);
void gr_set_texture_window(uint32_t raw);
void gr_set_color_modulation(int r, int g, int b, int raw);
void gr_set_precise_triangle(int valid, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                             int32_t x2, int32_t y2);
void gr_set_perspective_triangle(int valid, float q0, float q1, float q2);
void gr_fill_rect(int x, int y, int w, int h, uint16_t color);
void gr_copy_rect(int src_x, int src_y, int dst_x, int dst_y, int w, int h);
void gr_draw_flat_triangle(int x0, int y0, int x1, int y1, int x2, int y2, uint16_t color);
void gr_draw_gouraud_triangle(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1, int x2,
                              int y2, uint16_t c2);
void gr_draw_textured_triangle(int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1,
                               int x2, int y2, int u2, int v2, int clut_x, int clut_y,
                               int texpage);
void gr_draw_shaded_textured_triangle(int x0, int y0, int u0, int v0, uint32_t c0, int x1, int y1,
                                      int u1, int v1, uint32_t c1, int x2, int y2, int u2, int v2,
                                      uint32_t c2, int clut_x, int clut_y, int texpage, int raw);
void gr_draw_flat_rect(int x, int y, int w, int h, uint16_t color);
void gr_draw_textured_rect(int x, int y, int w, int h, int u, int v, int clut_x, int clut_y,
                           int texpage);
void gr_draw_textured_rect_scaled(int x, int y, int w, int h, int u0, int v0, int u1, int v1,
                                  int clut_x, int clut_y, int texpage);
void gr_draw_line(int x0, int y0, int x1, int y1, uint16_t color);
void gr_draw_shaded_line(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1);
int gr_render_display(uint32_t* rgba, int stride, int x, int y, int w, int h);
int gr_render_display_hires(uint32_t* rgba, int stride, int x, int y, int w, int h);
void gr_vram_write(int x, int y, uint16_t value);
uint16_t gr_vram_read(int x, int y);
void gr_vram_transfer_in(int x, int y, int w, int h, const uint16_t* src);
void gr_vram_transfer_out(int x, int y, int w, int h, uint16_t* dst);
void gr_set_draw_area(int x1, int y1, int x2, int y2);
void gr_get_draw_area(int* x1, int* y1, int* x2, int* y2);
void gr_set_draw_offset(int x, int y);
void gr_wide_configure(int width, int margin);
void gr_wide_set_target(int base_x);
void gr_wide_disable_target(void);
void gr_wide_clear(int base_x, int y, int h, uint16_t color);
void gr_wide_clear_margins(int base_x, int y, int h, uint16_t color, int flags);
int gr_render_wide_display(uint32_t* rgba, int stride, int base_x, int y, int h);
int gr_wide_dump_full(uint32_t* rgba, int capacity, int* out_w, int* out_h, int base_x);

/* Vulkan entry points: there is no Vulkan renderer; these keep the host and
 * diagnostics linking and do no work. */
const GpuRendererBackend* vk_backend_get(void);
int vk_renderer_init_context(void* window);
int vk_renderer_present_vram(const void* a, int b, int c, int d);
int vk_renderer_present_wide(const void* a, int b, int c, int d);
void vk_renderer_shutdown(void);
void vk_renderer_present_cpu(const uint32_t* pixels, int w, int h, int stride);
void vk_renderer_present_blank(void);
void vk_renderer_sync_cpu(void);
void vk_renderer_restage_vram_after_savestate(void);
void vk_renderer_set_present_mode(int mode);
int vk_perf_json(char* buffer, int size, int unused);

/* ---- [SECTION] VRAM dirty rows ----------------------------------------------
 * One bit per VRAM row, kept while netplay's rollback runs. Callers test
 * g_psx_vram_dirty_tracking before marking single rows. */
extern int g_psx_vram_dirty_tracking;

void gpu_vram_dirty_set_tracking(int on);
int gpu_vram_dirty_tracking(void);
void gpu_vram_dirty_mark_row_impl(uint32_t row);
void gpu_vram_dirty_mark_rect(int x, int y, int w, int h);
void gpu_vram_dirty_mark_rows(uint32_t first, uint32_t count);
void gpu_vram_dirty_mark_all(void);
void gpu_vram_dirty_clear(void);
int gpu_vram_dirty_any(void);
uint32_t gpu_vram_dirty_row_count(void);
const uint64_t* gpu_vram_dirty_mask(void);
int gpu_vram_dirty_verify_enabled(void);
/* Tests only: tracking off and a clean bitmap (the verify switch stays cached). */
void gpu_vram_dirty_reset(void);

/* ---- [SECTION] Display colour tables ---------------------------------------- */
typedef int32_t GpuScreenKind; /* 0 raw, 1 crt, 2 composite, 3 trinitron */
#define GPU_SCREEN_RAW 0
#define GPU_SCREEN_CRT 1
#define GPU_SCREEN_COMPOSITE 2
#define GPU_SCREEN_TRINITRON 3

typedef struct ColorLutParams {
  int32_t kind;
  double gamma;   /* negative: the model's default */
  int32_t gamut;  /* 1 Display P3, else sRGB */
} ColorLutParams;

/* 32,768 RGB entries followed by the passthrough flag byte. */
typedef struct ColorLut ColorLut;
#define COLOR_LUT_BYTES 98305u

int screen_kind_from_name(const char* name, GpuScreenKind* kind);
ColorLut* color_lut_create(const ColorLutParams* params);
void color_lut_destroy(ColorLut* lut);
int color_lut_is_passthrough(const ColorLut* lut);
void color_lut_map555(const ColorLut* lut, uint16_t pixel, uint8_t* r, uint8_t* g, uint8_t* b);

/* ---- [SECTION] GPU state record ---------------------------------------------
 * A packed little-endian record of 288 bytes; save states and netplay digests
 * depend on its layout. */
#define GPU_SNAPSHOT_BYTES 288u

typedef struct GpuSnapCursor {
  uint8_t* pos;   /* null: size query only */
  uint8_t* end;
  uint64_t count; /* bytes emitted (or counted) */
} GpuSnapCursor;

void gpu_snap_emit(GpuSnapCursor* cursor);
uint32_t gpu_snapshot_bytes(void);
void gpu_snapshot_write(uint8_t* dst);
/* 1 restored; 0 rejected (wrong length or a field out of range), with the
 * GPU state unchanged and the reason on standard error. */
int gpu_snapshot_read(const uint8_t* src, uint32_t length);
uint32_t gpu_cosim_snapshot_bytes(void);
void gpu_cosim_snapshot_write(uint8_t* dst);
void gpu_cosim_dump(char* buffer, uint32_t size);

/* ---- [SECTION] Linked-list DMA: rank, UI prepass and validation ---------------
 * The ordering-table rank of the node a GPU linked-list DMA has reached (none
 * outside a list and before its first empty node, advanced by each node of 0
 * words), the UI prepass over the whole list before the DMA walks it, and the
 * DMA's check of each node against what the prepass saw. A saved rank below 0
 * restores as none. */
void gpu_ws_begin_linked_list(void);
void gpu_ws_end_linked_list(void);
void gpu_ws_restore_linked_list_rank(int32_t rank);
void gpu_set_gp0_linked_list_node(uint32_t node_address, uint32_t word_count);
void gpu_ws_prepass_linked_list(uint32_t head_address);
void gpu_ws_validate_linked_list_header(uint32_t node_address, uint32_t header);
void gpu_ws_validate_linked_list_node(uint32_t node_address, uint32_t word_count);
/* FNV-1a (64-bit) of count little-endian words, finished with the count. */
uint64_t gpu_ws_payload_hash(const uint32_t* words, uint32_t count);

#ifdef __cplusplus
}
#endif

#endif
