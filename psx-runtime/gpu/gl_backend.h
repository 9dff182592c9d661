/* The "opengl" renderer back end: draws GP0 primitives into a scaled OpenGL
 * target (scales 1 to 4) beside the software twin, keeps the CPU VRAM array
 * coherent with it (upload queue, packing, read-back, 24-bit movie policy)
 * and tracks the tiles the presenter must redraw. GL work runs on the
 * emulation thread, which owns the context. Drawing leaves the scaled target
 * bound; gl_renderer_flush_cpu_uploads and the read-backs end with the
 * default frame buffer bound. Compiles as C and as C++. */
#ifndef PSX_GL_BACKEND_H
#define PSX_GL_BACKEND_H

#include <stdint.h>

#include "psx-runtime/gpu/gpu.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Table and selection --------------------------------------------------- */

/* GL_BACKEND: a software pass-through until the pipeline is set up. */
extern const GpuRendererBackend GL_BACKEND;
const GpuRendererBackend* gl_backend_get(void);
/* Makes gr_set_backend(GPU_BACKEND_OPENGL) hand out GL_BACKEND. */
void gl_backend_register(void);

/* ---- Pipeline on the current GL context ------------------------------------ */

/* Builds the drawing pipeline (programs, scaled, raw and scratch targets) on
 * the GL context current on this thread at the scale asked for (clamped to
 * 1..4); queues the whole CPU array for upload. 1 ready, 0 failed (nothing
 * kept; drawing continues in the software twin). */
int gl_backend_pipeline_init(int scale);
/* Makes the CPU array current (read-back), then deletes every GL object; the
 * table is a software pass-through again. Call with the context current. */
void gl_backend_pipeline_shutdown(void);
int gl_backend_ready(void);
/* The scaled target for the presenter: RGBA8 texture of 1024s by 512s, VRAM
 * row 0 at GL row 0. 0 (and 0 sizes) when the pipeline is not ready. */
uint32_t gl_backend_target_texture(int* width, int* height);
/* The back end's own state to start-up values (tests; no GL call is made,
 * so only after gl_backend_pipeline_shutdown or before any set-up). */
void gl_backend_module_reset(void);

/* ---- Authority --------------------------------------------------------------- */

/* Dual rasterisation: the software twin draws every primitive at 1x and the CPU
 * array is authoritative. Turning it on first reads back what GL alone holds. */
void gl_renderer_set_cpu_auth_dual(int flag);
int gl_renderer_cpu_auth_dual(void);
/* Makes the CPU array current (before CPU scan-out, netplay, diagnostics). */
void gl_renderer_sync_cpu(void);
/* Flushes both batches, then pending CPU uploads. */
void gl_renderer_flush_cpu_uploads(void);
/* Re-uploads the whole CPU array after a state load or renderer switch. */
void gl_renderer_restage_vram_after_savestate(void);

/* ---- Present-dirty tiles (16 by 16 VRAM pixels) ---------------------------- */

int gl_renderer_present_rect_dirty(int x, int y, int w, int h);
/* Clears the tiles under the inclusive rectangle (what a present showed). */
void gl_renderer_present_clear_rect(int x1, int y1, int x2, int y2);
/* Sets every tile: the presenter's invalidation (nothing counts as shown). */
void gl_renderer_present_mark_all(void);
uint64_t gl_renderer_probe_dirty_marks(void);
void gl_renderer_probe_dirty_marks_reset(void);
/* Called where the back end invalidates the present state (leaving 24-bit
 * mode); the presenter installs gl_renderer_invalidate_present here. */
void gl_backend_set_invalidate_present_hook(void (*hook)(void));

/* ---- Coherence ring and diagnostics ------------------------------------------ */

typedef struct GlCohRecord {
  uint32_t frame;
  uint8_t kind; /* 1 upload .. 11 full comparison */
  int16_t x1, y1, x2, y2;
} GlCohRecord;

#define GL_COH_RING_CAPACITY 65536u
#define GL_COH_PRESENT 8

uint64_t gl_renderer_coh_total(void);
int gl_renderer_coh_get(uint64_t index, GlCohRecord* out);
/* Appends one record (the presenter writes kind 8). */
void gl_renderer_coh_record(int kind, int x1, int y1, int x2, int y2);
int gl_renderer_fbo_peek(int x, int y, int w, int h, uint16_t* out);
int gl_renderer_vram_diff(int* out_count, int out_box[4], int out_xy[16], uint16_t out_values[16]);
/* out_up: queued count, min x1, min y1, max x2, max y2; out_pack: valid, x1, y1, x2, y2. */
void gl_renderer_diag(int* out_dirty, int out_up[5], int out_pack[5]);
void gl_renderer_runtime_diag(uint64_t out[6]);
/* Textured-batch flushes, then the seven early-flush reason counters. */
void gl_renderer_batch_diag(uint64_t out[8]);
uint64_t gl_renderer_perf_prim_split(double* out_fraction);
int gl_renderer_perf_aggregate(int ignored, uint64_t out[18]);

/* ---- Native-wide surfaces ----------------------------------------------------- */

/* The native-wide surface of base x for the presenter: its RGBA8 texture
 * (scale * width by 512 * scale, VRAM row 0 at GL row 0) and its width in
 * native pixels; 0 (and width 0) when none exists (none is made here). */
uint32_t gl_backend_wide_surface(int base_x, int* width);
/* Fast mode: copies the native window of the scaled target into that
 * surface (the primitives wholly inside it were not mirrored). */
void gl_backend_wide_window_blit(int base_x);
/* Publishes the frame's backdrop figures (g_bdg_applied, g_bdg_prims, then
 * reset; g_bdg_clearx, g_bdg_cur, g_bdg_base, g_bdg_w, g_bdg_off). */
void gl_backend_publish_backdrop_diag(void);
/* Fast mode on (1, the default) or off; the diagnostic ablation 0..3. */
void gl_renderer_set_wide_fast(int flag);
int gl_renderer_get_wide_fast(void);
int gl_renderer_set_ws_ablate(int mode);
int gl_renderer_get_ws_ablate(void);

#ifdef __cplusplus
}
#endif

#endif
