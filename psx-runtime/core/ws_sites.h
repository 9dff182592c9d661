/* Widescreen cull and bound sites: guest instructions of the game's culling
 * code, named by game.toml, whose result the interpreter (and native overlay
 * code, through its callback table) widens by the widescreen margin M; and
 * the two recognisers of screen-x culls that no list names. With M = 0 every
 * site computes what the instruction itself computes.
 *
 * The margin and the aspect belong to the widescreen engine in the GPU
 * library; it connects itself through psx_ws_set_engine_hooks (gpu_init).
 * Without a connection M is 0. Compiles as C and as C++. */
#ifndef PSX_CORE_WS_SITES_H
#define PSX_CORE_WS_SITES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PSX_WS_SITE_LIST_MAX 64

typedef struct PsxWsEngineHooks {
  int32_t (*x_margin)(void);          /* margin M; default 0 */
  int32_t (*activation_margin)(void); /* M + activation guard when M > 0; default 0 */
  int32_t (*cull_guard)(void);        /* guard pixels inside M; default 0 */
  void (*aspect)(int32_t* num, int32_t* den); /* target aspect; default 4:3 */
  uint32_t (*frame_count)(void);      /* host frame counter; default 0 */
  void (*note_gte_project)(uint32_t n);   /* default: nothing */
  int (*precise_nclip_enabled)(void);     /* default 0 */
  /* Backdrop and sprite tags (defaults: off, unchanged, nothing recorded). */
  int (*native_wide_active)(void);        /* mode 2 and not native 4:3; default 0 */
  int16_t (*backdrop_x)(int16_t x);       /* remapped backdrop x; default x */
  /* Widened bound; from_interp 0 also records it in the backdrop ring. */
  int32_t (*backdrop_value)(int32_t value, int32_t upper, int32_t width, int32_t from_interp);
  void (*backdrop_ring_note)(uint32_t site, int32_t kind, int32_t width, int32_t input, int32_t final_value,
                             int32_t extent, int32_t camera, int32_t count, uint32_t base, uint32_t display_list);
  void (*backdrop_source_range)(int32_t lo, int32_t hi);
  uint32_t (*sprite_anchor_addr)(void);   /* 0 while tags are off; default 0 */
  void (*sprite_tag)(uint32_t packet, int32_t anchor);
} PsxWsEngineHooks;

/* Copies the table; null entries (or a null table) take the defaults. */
void psx_ws_set_engine_hooks(const PsxWsEngineHooks* hooks);
const PsxWsEngineHooks* psx_ws_engine_hooks(void);

/* ---- Setters (host start-up from game.toml) ---------------------------------
 * Lists keep the first 64 entries; a count below 1 empties the list. */
void gpu_ws_set_explicit_cull_sites(const uint32_t* bias, int32_t bias_count, const uint32_t* slti,
                                    int32_t slti_count, const uint32_t* range, int32_t range_count);
void gpu_ws_set_slti_lower_cull_sites(const uint32_t* sites, int32_t count);
void gpu_ws_set_negsub_cull_sites(const uint32_t* sites, int32_t count);
void gpu_ws_set_vxrange_cull_sites(const uint32_t* sites, int32_t count);
void gpu_ws_set_depth_cull_sites(const uint32_t* sites, int32_t count);
void gpu_ws_set_plane_nx_sites(const uint32_t* sites, int32_t count);
void gpu_ws_set_xclip_load_sites(const uint32_t* sites, int32_t count);
void gpu_ws_set_cull_keep_sites(const uint32_t* addresses, const uint32_t* expected, const uint32_t* results,
                                int32_t count);
void gpu_ws_set_angle_sites(const uint32_t* addresses, const uint32_t* expected, int32_t count);
void gpu_ws_set_signed_x_bound_sites(const uint32_t* addresses, const uint32_t* expected, int32_t count);
void gpu_ws_set_aspect_cone(const uint32_t* addresses, const uint32_t* expected, const int32_t* cos_thresholds,
                            const uint8_t* object_regs, const uint8_t* x_regs, const uint8_t* z_regs,
                            const uint8_t* y_regs, const uint8_t* queue_guards, int32_t count,
                            uint32_t forward_addr, int32_t type_offset, int32_t hysteresis, int32_t reserve,
                            const uint32_t* queue_count_addrs, const uint32_t* queue_capacities,
                            const uint32_t* queue_type_masks);
/* Replaces a list only when given a non-null array and a count of at least 1
 * (at most 8 kept). */
void gpu_ws_set_cull_imms(const uint32_t* w_imms, int32_t w_count, const uint32_t* h_imms, int32_t h_count);
void gpu_ws_set_auto_hooks(int32_t auto_screen_x, int32_t auto_backdrop);

/* Backdrop x sites (stores of the background x the interpreter remaps):
 * the first 16 physical addresses; a count below 1 empties the list. */
void psx_ws_set_backdrop_sites(const uint32_t* sites, int32_t count);

/* ---- Widening helpers beyond the interpreter's (interp.h) ------------------- */
int psx_ws_auto_backdrop_on(void);
/* The cone test in double precision; 1 inside. */
int psx_ws_aspect_cone_contains(int32_t x, int32_t z, int32_t y, int32_t f0, int32_t f1, int32_t f2,
                                int32_t cos_q10, int32_t margin);
/* atan(tan(a) * (M + 160) / 160) in Q12, clamped to 1..1023 (0 stays 0). */
uint32_t psx_ws_widen_angle_q12(uint32_t angle, int32_t margin);
int psx_ws_func_has_screen_cull(const uint32_t* words, int32_t count);
int psx_ws_cull_bltz_at(const uint32_t* words, int32_t count, int32_t index);

/* Debug: bit 31 set on the address, then the site's eight counters. */
int gpu_ws_get_aspect_cone_site_debug(uint32_t address, uint64_t out[9]);
typedef struct PsxWsSiteCounters {
  uint64_t cone[8];
  uint32_t cone_queue_high[3];
  uint64_t angle_calls, angle_identity;
  uint32_t angle_max_in, angle_max_out;
} PsxWsSiteCounters;
void psx_ws_site_counters(PsxWsSiteCounters* out);
#ifdef __cplusplus
}
/* The counters themselves, kept beside the engine table (gte_hooks.cpp). */
extern PsxWsSiteCounters g_ws_site_counters;
extern "C" {
#endif

/* Every list, cache, keep table and counter back to start-up. */
void psx_ws_sites_reset(void);

#ifdef __cplusplus
}
#endif

#endif
