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
 * Sections: [START-UP] [SWITCHES] [DIAGNOSTICS] */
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

#ifdef __cplusplus
}
#endif

#endif /* PSX_OVERLAYS_H */
