/* overlays.h - native overlays as the rest of the program sees them.
 *
 * The overlay loader binds shards (shared objects compiled from guest code
 * the game loads into RAM at run time) and keeps their native candidates;
 * native code runs for a guest address only while the live RAM bytes are the
 * bytes the shard was compiled from. All state is the module's own, one
 * instance per process, used on the emulation thread; overlay_loader_init
 * runs once on the start-up worker before the first session. Loader messages
 * are never printed: the last one is kept for diagnostics
 * (overlay_loader_last_msg). Compiles as C and C++.
 *
 * Sections: [START-UP] [DISPATCH] [CACHE] [SWITCHES] [DIAGNOSTICS] */
#ifndef PSX_OVERLAYS_H
#define PSX_OVERLAYS_H

#include <stdint.h>

#include "psx-runtime/overlays/overlay_abi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* =========================================================================
 * [START-UP]
 * ========================================================================= */

/* Reads the environment options, sets up the candidate tables and the shard
 * callback table, preloads BIOS-resident shards, queues the image warm-up
 * and marks the loader active. */
void overlay_loader_init(const char *cache_root, const char *game_id, uint32_t config_hash);

/* Puts the loader's entries into the memory bus's and the interpreter's hook
 * tables (stores into watched code pages advance the watched-code
 * generation). */
void overlay_loader_install(void);

/* The callback table every shard's overlay_init receives; filled by
 * overlay_loader_init and unchanged afterwards. */
const OverlayCallbacks *overlay_loader_callbacks(void);

/* "linux-x64": names the architecture folder of the shard cache. */
const char *overlay_loader_arch_abi(void);

/* Called by the memory bus for every guest store into a watched code page. */
void overlay_loader_note_code_write(void);

/* =========================================================================
 * [DISPATCH] Validated native dispatch (emulation thread).
 * ========================================================================= */

struct CPUState;

/* 1 when native code ran the target (or a shadow run handled it), 0 when the
 * caller must interpret it. */
int overlay_loader_dispatch(struct CPUState *ctx, uint32_t target);
/* The interpreter's attempt to run a call target natively, as a unit:
 * interrupt checks inside are left to the interpreter's check after it. */
int overlay_loader_call_native(struct CPUState *ctx, uint32_t target);
/* 1 when the loader is active and a manifest or candidate entry lies at the
 * word-aligned RAM address. */
int overlay_loader_is_candidate(uint32_t address);
/* Best valid candidate whose code covers the physical address, -1 none. */
int32_t overlay_find_by_range(uint32_t physical);
/* Binds a cache shard for the physical address; 1 when one was bound. */
int32_t try_load_region(uint32_t physical);
/* 1 when the address's physical part is on the native-block list (counted). */
int32_t overlay_native_blocked(uint32_t address);
/* A guest store into a watched code page: running candidates whose code it
 * overlaps are blacklisted. Returns the active depth. */
int32_t overlay_loader_active_write_check(uint32_t address, uint32_t size);
/* Netplay's answer to "resimulating now?": no binding or rescan meanwhile. */
void overlay_loader_set_resimulating_query(int (*query)(void));

/* =========================================================================
 * [CACHE] Shard cache and publishing.
 * ========================================================================= */

typedef struct OverlayPreparedShard OverlayPreparedShard;

/* Full scan, BIOS-resident preload and lazy-miss reset, unless inactive,
 * frozen or resimulating. */
void overlay_loader_rescan(void);
void overlay_loader_clear_lazy_miss(void);
/* Every candidate validates its bytes again at its next dispatch. */
void overlay_loader_resync_validation_after_restore(void);
/* Publish protocol of a compile run: prepare (any thread) checks the path and
 * loads the library; commit (main thread) binds it and returns the number of
 * candidates registered (0 or less: nothing new bound); discard unloads. */
OverlayPreparedShard *overlay_loader_prepare_published(const char *path);
int32_t overlay_loader_commit_published(OverlayPreparedShard *prepared);
void overlay_loader_discard_prepared(OverlayPreparedShard *prepared);
/* The publication check; the canonical path (768 bytes) when given. */
int32_t published_path_valid(const char *path, char *canonical);
int32_t overlay_path_canonicalize(const char *path, char *out, int32_t capacity);
/* "RRRRRRRR_CCCCCCCC.so" or with a third field: region base and CRC. */
int32_t psx_overlay_cache_name_parse(const char *name, uint32_t *region, uint32_t *region_crc);
int32_t parse_hex8(const char *text, uint32_t *out);
int32_t cache_path_is_bios_resident(const char *path);
/* Compiler backend: 1 gcc, 3 tcc (resolved), 0/2 "auto", 4 "auto-no-gcc". */
int32_t overlay_backend_resolve(const char *wanted, int32_t gcc_available);
const char *overlay_backend_name(int32_t backend);
int32_t overlay_backend_active(void);
void overlay_loader_check_cache(void);

/* =========================================================================
 * [SWITCHES] Steered by the host, the debug server and netplay.
 * ========================================================================= */

int32_t overlay_loader_set_native_exec(int32_t on); /* returns the stored 0/1 */
int32_t overlay_loader_get_native_exec(void);

/* Native-block list of physical entry addresses (at most 64). add returns
 * the new count (unchanged for a duplicate) or -1 when full; list copies
 * min(count, capacity) entries and returns the full count. */
int32_t overlay_loader_native_block_add(uint32_t address);
void overlay_loader_native_block_clear(void);
int32_t overlay_loader_native_block_list(uint32_t *out, int32_t capacity);
uint64_t overlay_loader_native_block_hits(void);

/* Range-dispatch probe of one physical address (0 disarms). The getter's
 * null pointers skip their field. */
void overlay_loader_cps_probe_set(uint32_t address);
void overlay_loader_cps_probe_get(uint32_t *pc, uint64_t *count, uint32_t *found, int32_t *ci, int32_t *nrange,
                                  int32_t *matched, int32_t *outcome, uint32_t *ncand_inrange);

/* Freezes (non-zero) or thaws lazy shard loading and rescans. */
int32_t overlay_loader_set_load_freeze(int32_t freeze);
int32_t overlay_loader_load_frozen(void);

/* Interrupt checks inside native code: suppression with a rate limit (every
 * Nth check passes, 0 suppresses all); setting restarts the counts. */
int32_t overlay_loader_set_irq_suppress(int32_t on, uint32_t rate_limit);
void overlay_loader_get_irq_suppress(int32_t *on, uint32_t *rate_limit, uint64_t *suppressed);
void overlay_loader_get_ci_skip_diag(uint64_t *unit, uint64_t *supp, uint64_t *none, uint64_t *sr, uint64_t *deliv,
                                     uint64_t *enter);
int32_t overlay_loader_call_unit_depth(void);
/* PSX_OVERLAY_UNIT_DEFER, read on first use: 1 unless it begins with "0",
 * "n" or "N". */
int32_t overlay_unit_defer_enabled(void);

/* =========================================================================
 * [DIAGNOSTICS]
 * ========================================================================= */

const char *overlay_loader_last_msg(void);
/* Physical entry address of the native call now running, 0 when none. */
uint32_t overlay_loader_native_inprogress(void);
uint32_t overlay_loader_get_inprogress(void);
/* Shard-facing (callback slot 16): the shard found it was entered at an
 * address it cannot run; the dispatcher then counts the call as not run. */
void psx_native_bad_entry(struct CPUState *ctx, uint32_t owner, uint32_t pc);
void overlay_loader_bad_entry_stats(uint32_t *owner, uint32_t *pc, uint64_t *count);

/* Counters of the dispatcher; null pointers skip their field. */
void overlay_loader_get_counters(int32_t *loaded, int32_t *invalidations, int32_t *no_manifest,
                                 uint64_t *native_runs, uint64_t *interpreted, uint64_t *stale_blocked,
                                 uint32_t *store_pc, uint32_t *store_addr, uint32_t *store_size,
                                 uint32_t *loaded_again, int32_t *revalidations);
void overlay_loader_get_load_timing(uint64_t *total_us, uint64_t *max_us, uint64_t *last_us);
/* Images the warm-up thread has mapped, and those still queued for it. */
void overlay_loader_warm_counts(int32_t *loaded, int32_t *pending);
/* The hottest native entry since the last take (PSX_RUNTIME_PERF_DIAG). */
uint64_t overlay_loader_take_hot_native(uint32_t *address, uint64_t *calls);
void overlay_loader_get_reload_debug(int32_t *valid, int32_t *selfmod, int32_t *candidates, int32_t *loaded,
                                     uint32_t *last_crc, int32_t *rehashes, int32_t *rehash_misses,
                                     uint32_t *last_crc_again);
int32_t overlay_loader_registered_count(void);
uint64_t overlay_loader_gen_fastpath(void);
int32_t overlay_loader_range_link_count(void);
int32_t overlay_loader_range_index_overflow(void);
int32_t overlay_loader_lazy_manifest_count(void);
int32_t overlay_loader_lazy_manifest_overflow(void);
uint64_t overlay_loader_candidate_overflow(void);
uint64_t overlay_loader_pair_aliases(void);
/* 1 when a cache shard of exactly this region and CRC has its whole
 * manifest indexed and every entry matching live RAM. */
int32_t overlay_loader_has_cached_crc(uint32_t region, uint32_t crc);
/* Region base a lazy load of the address would use. */
uint32_t overlay_loader_recovered_region(uint32_t address);

/* Shadow diff and escapes. */
int32_t overlay_loader_set_diff_mode(int32_t on);
void overlay_loader_get_shadow_summary(uint64_t *calls, uint64_t *divergences, uint32_t *first_divergence);
int32_t overlay_loader_shadow_native_thread_switch_bail(void);
/* Guest execution leaves native code non-locally: to the exception frame of
 * the given epoch, or to the run loop. */
void overlay_loader_shadow_escape_fixup(uint64_t epoch);
void overlay_loader_shadow_scheduler_escape_fixup(void);
/* The register fingerprint log as JSON; records written, -1 on error. */
int32_t overlay_loader_write_fp_file(const char *path);

/* JSON dumps into a caller buffer: snprintf's accumulated length is
 * returned (it may exceed the buffer); nothing is written past it. */
int32_t overlay_loader_dump_shadow(char *buf, int32_t size);
/* The first divergence of a shadow run: the registers that differ. */
int32_t overlay_loader_dump_shadow_detail(char *buf, int32_t size);
int32_t overlay_loader_dump_native_ring(char *buf, int32_t size);
int32_t overlay_loader_dump_candidates(char *buf, int32_t size);
int32_t overlay_loader_dump_candidates_at(uint32_t address, char *buf, int32_t size);
int32_t overlay_loader_dump_lazy_at(uint32_t address, char *buf, int32_t size);
/* Each non-null pointer gets its value; texts are cut to capacity - 1 and
 * terminated (nothing copied for a capacity below 1). */
void overlay_loader_get_status(int32_t *active, int32_t *valid, uint32_t *checked_regions, char *cache_dir,
                               int32_t cache_dir_capacity, char *game_id, int32_t game_id_capacity,
                               uint32_t *regions, int32_t regions_capacity, int32_t *regions_copied,
                               uint32_t *last_crc, int32_t *shard_found);

#ifdef __cplusplus
}
#endif

#endif /* PSX_OVERLAYS_H */
