/* Idle skip and the vertical-sync query shortcut: the two accelerations that
 * advance guest time over code that only waits. The idle skip watches the
 * interrupt checks (installed as PsxExecHooks.idle_note_check); the
 * shortcut is asked by the game dispatcher before every compiled function.
 * Compiles as C and as C++.
 *
 * Sections: [IDLE] [VSYNC]
 */
#ifndef PSX_CORE_IDLE_SKIP_H
#define PSX_CORE_IDLE_SKIP_H

#include <stdbool.h>
#include <stdint.h>

#include "psx-runtime/core/psx_runtime.h"

#ifdef __cplusplus
extern "C" {
#endif

/* =========================================================================
 * [IDLE]
 * ========================================================================= */

/* g_idle_skip_enabled (scheduler.h): -1 unresolved, 0 off, 1 on. */
extern int32_t g_idle_note_suppress; /* non-zero while a native overlay call wrapper runs */
extern uint64_t g_idle_skip_count, g_idle_skip_cycles;
extern uint32_t g_idle_skip_last_pc, g_idle_skip_last_quantum;

/* One interrupt check with nothing pending, at pc (where execution goes on). */
void psx_idle_note_check(CPUState* ctx, uint32_t pc);
/* Off while netplay runs or the self-check is enabled; else the switch
 * (resolved from PSX_IDLE_SKIP while still unresolved). */
bool psx_idle_skip_is_enabled(void);
/* Cycles until the next event the waiting loop could observe (at least 1). */
uint32_t psx_idle_cycles_to_next_observable_event(void);
/* The current candidate loop PC, 0 = none. */
uint32_t psx_idle_candidate_pc(void);
/* Forgets the candidate (a state load); the next note starts afresh. */
void psx_idle_forget_candidate(void);
/* Start-up state: no candidate, statistics zero (the switch is kept). */
void psx_idle_reset(void);

/* =========================================================================
 * [VSYNC]
 * ========================================================================= */

enum { PSX_VSYNC_QUERY_MAX_SITES = 48 };

void psx_vsync_query_hle_configure(uint32_t func, uint32_t counter_addr, uint32_t gpustat_ptr_addr,
                                   uint32_t timer1_ptr_addr, uint32_t timer1_cache_value);
/* psx_vsync_query_hle_try is declared in psx_runtime.h (the dispatcher's). */
void psx_vsync_query_hle_add_event_horizon_site(uint32_t pc);
void psx_vsync_query_hle_add_extra_event_horizon_site(uint32_t pc);
void psx_vsync_query_hle_set_enabled(int on);
void psx_vsync_query_hle_set_horizon_enabled(int on);
void psx_vsync_query_hle_set_extra_horizon_enabled(int on);
void psx_vsync_query_hle_set_horizon_any(int on);
/* Sums over both site lists; either pointer may be null. */
void psx_vsync_query_hle_horizon_totals(uint64_t* hits, uint64_t* cycles);
/* The statistics as JSON members (no braces); returns the formatted length. */
int psx_vsync_query_hle_stats_json(char* buf, int size);
/* Start-up state: no function, empty site lists, switches at their defaults. */
void psx_vsync_query_hle_reset(void);

#ifdef __cplusplus
}
#endif

#endif /* PSX_CORE_IDLE_SKIP_H */
