/* gte_ext.h - what the perspective transform adds to the console's GTE: the
 * horizontal widescreen scale of projected X (with its far-depth and dome
 * variants, depth statistics and probe), the geometry-correction table that
 * remembers the 16.16 screen position behind every integer screen position
 * of the current timeline, the timeline generation and speculation, and the
 * bridges between generated code and the precise-vertex tracker (pgxp.h).
 * Emulation thread only. Compiles as C and C++.
 *
 * Sections: [HOOKS] [WIDESCREEN] [CORRECTION] [TIMELINE] [BRIDGES] [DEBUG]
 */
#ifndef PSX_CORE_GTE_EXT_H
#define PSX_CORE_GTE_EXT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* =========================================================================
 * [HOOKS] The GPU's answers (installed by the host with the GPU).
 * ========================================================================= */

typedef struct PsxGteHooks {
  /* gpu_ws_present_native_43: the frame is presented natively in 4:3, so
   * projection is not widened. Absent: 0. */
  int (*ws_present_native_43)(void);
  /* gpu_pgxp_rederive_enable: switches precise-vertex tracking on when any
   * feature that needs it is on. Absent: tracking follows geometry
   * correction alone. */
  void (*pgxp_rederive_enable)(void);
} PsxGteHooks;

void gte_set_hooks(const PsxGteHooks *hooks); /* copied; NULL clears */

/* =========================================================================
 * [WIDESCREEN]
 * ========================================================================= */

/* Horizontal scale for a display aspect num:den (4:3 and non-positive
 * values: 1/1; 16:9: 3/4). */
void gte_set_display_aspect(int num, int den);
void gte_ws_get_scale(uint32_t *num, uint32_t *den);
/* Leave vertices at or beyond the far threshold (SZ3) unscaled. */
void gte_ws_set_suppress(int32_t flag);
void gte_ws_set_far_threshold(int32_t value);
int32_t gte_ws_get_far_threshold(void);
/* Depth statistics since the last read (minimum 0 without samples), then
 * reset; null outputs skipped. */
void gte_ws_get_sz_stats(int32_t *min, int32_t *max, int32_t *count, int32_t *far_count);
/* Dome expansion 3w/4h when 4h < 3w, else 1/1. */
void gte_ws_set_dome_expand(int32_t on, int32_t w, int32_t h);
void gte_ws_get_dome_expand(uint32_t *num, uint32_t *den);
/* At most 32 dome call sites (29-bit guest addresses). */
void gte_ws_configure_dome_sites(const uint32_t *sites, int32_t count);
/* Depth probe: on clears the 48 records; a positive threshold replaces it.
 * The dump copies the records with a count, in table order; returns how
 * many (null outputs skipped). */
void gte_dome_probe(int32_t on, int32_t threshold);
int32_t gte_dome_probe_dump(uint32_t *keys, uint32_t *counts, uint32_t *maxima, int32_t capacity);

/* =========================================================================
 * [CORRECTION]
 * ========================================================================= */

/* On allocates the 64 MiB table at first (refused: correction stays off);
 * clears the statistics, advances the timeline and re-derives precise-vertex
 * tracking. */
void gte_geometry_correction_set(int32_t flag);
int gte_geometry_correction_enabled(void);
uint32_t gte_geometry_correction_hits(void);
void gte_geometry_correction_stats(uint32_t *lookups, uint32_t *hits, uint32_t *unrecorded,
                                   uint32_t *ambiguous);
/* The 16.16 screen position recorded for a packed SXY word in this timeline;
 * 1 on a hit (null outputs skipped). */
int32_t gte_geometry_correction_lookup(uint32_t packed_sxy, int32_t *x, int32_t *y);

/* =========================================================================
 * [TIMELINE]
 * ========================================================================= */

/* Speculative execution: recording suspended; a timeline invalidation
 * arriving meanwhile advances the generation when the outermost ends. The
 * invalidation itself is Tarvel::GTE::gte_precision_timeline_invalidate
 * (gte.h). */
void gte_precision_speculative_begin(void);
void gte_precision_speculative_end(void);

/* =========================================================================
 * [BRIDGES] to the precise-vertex tracker.
 * ========================================================================= */

void gte_precision_tracking_set(int32_t flag);
/* gte_precision_store_word (SWC2) is declared in psx_runtime.h. */
/* 0 while speculating, else pgxp_load_precise_word. */
int gte_precision_load_word(uint32_t address, uint32_t word, int32_t *x, int32_t *y, uint16_t *z);
void gte_precision_invalidate_word(uint32_t address);

/* =========================================================================
 * [DEBUG] Rings this system does not keep: empty.
 * ========================================================================= */

uint64_t gte_rtp_ring_total(void);
uint64_t gte_latch_total(void);
uint64_t gte_intpl_ring_total(void);
int gte_rtp_ring_dump_json(char *buffer, size_t size);
int gte_intpl_ring_dump_json(char *buffer, size_t size);
int gte_latch_dump_json(char *buffer, size_t size);
int gte_fstat_dump_json(char *buffer, size_t size);

/* Tests: the timeline generation; everything back to its start-up state
 * with the table freed. */
uint32_t gte_geometry_test_generation(void);
void gte_geometry_test_set_generation(uint32_t generation);
void gte_ext_module_reset(void);

#ifdef __cplusplus
}
#endif

#endif
