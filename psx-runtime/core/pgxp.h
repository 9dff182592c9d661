/* pgxp.h - precise vertex tracking: a sub-pixel shadow beside every 32-bit
 * word the guest handles (RAM, scratchpad, general registers, GTE data
 * registers). The GTE feeds projected screen positions, interpreted and
 * native-overlay code carries them through loads, stores, moves and simple
 * arithmetic, and the GPU asks for the precise position behind a vertex word
 * it read from guest memory. Everything here runs on the emulation thread.
 * Compiles as C and C++.
 *
 * Sections: [CONTROL] [FEEDING] [QUERIES] [HINTS] [TESTS]
 */
#ifndef PSX_CORE_PGXP_H
#define PSX_CORE_PGXP_H

#include <stddef.h>
#include <stdint.h>

#include "psx-runtime/core/psx_runtime.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The shadow of one guest word (20 bytes). */
typedef struct PGXPValue {
  int32_t x;      /* precise low halfword, 16.16 fixed point */
  int32_t y;      /* precise high halfword, 16.16 fixed point */
  uint16_t z;     /* depth of a projected vertex */
  uint16_t flags; /* bit 0 x valid, bit 1 y valid, bit 2 z valid */
  uint32_t value; /* the word this shadow describes */
  uint32_t gen;   /* generation it was written in; it exists only in the current one */
} PGXPValue;

/* The ten counters, in this order. */
typedef struct PgxpStats {
  uint64_t vertex_lookups;
  uint64_t tracked_hits;
  uint64_t correction_hits;
  uint64_t fallbacks;
  uint64_t unusable;          /* a tracked entry present but not usable */
  uint64_t integer_mismatches;
  uint64_t tolerance_rejections;
  uint64_t z_hits;
  uint64_t sxy_pushes;
  uint64_t gte_stores;        /* GTE registers stored to memory */
} PgxpStats;

/* Tracking on and not suppressed; every feeding hook returns at once while
 * it is 0. */
extern int32_t g_pgxp_active;

/* =========================================================================
 * [CONTROL]
 * ========================================================================= */

/* The first switch-on allocates the 10 MiB RAM store (refused: tracking stays
 * off). Otherwise a change of state drops every shadow (deferred while
 * suppressed). While tracking is active the interpreter's precise-vertex
 * slots (PsxInterpHooks) hold this module's hooks. Returns the state. */
int pgxp_set_enabled(int32_t on);
int pgxp_enabled(void);
int pgxp_cpu_mode(void);
float pgxp_tolerance(void);
/* Propagation through ALU operations on (nonzero); returns the new mode. */
int pgxp_set_cpu_mode(int32_t mode);
/* Largest accepted fraction of a precise position; negative accepts any. */
void pgxp_set_tolerance(float tolerance);
/* Drops every shadow: one generation step (deferred while suppressed); a
 * wrap to 0 zeroes the stores and restarts at 1. */
void pgxp_invalidate_all(void);
/* Nesting suppression for speculative GTE execution and replays. */
void pgxp_suppress_begin(void);
void pgxp_suppress_end(void);
void pgxp_get_stats(PgxpStats *out);

/* =========================================================================
 * [FEEDING] (nothing unless g_pgxp_active)
 * ========================================================================= */

/* After the interpreted instructions: loads and stores with their address
 * and value, ALU results with their operands, HI/LO, COP2 moves (address 0
 * for MFC2, CFC2 and MTC2). Also the native-overlay callback table's hooks. */
void psx_pgxp_load(CPUState *ctx, uint32_t insn, uint32_t address, uint32_t value);
void psx_pgxp_store(CPUState *ctx, uint32_t insn, uint32_t address, uint32_t value);
void psx_pgxp_alu(CPUState *ctx, uint32_t insn, uint32_t result, uint32_t a, uint32_t b);
void psx_pgxp_muldiv(CPUState *ctx, uint32_t insn, uint32_t hi, uint32_t lo);
void psx_pgxp_cop2(CPUState *ctx, uint32_t insn, uint32_t value, uint32_t address);
/* A projected vertex: precise screen x, y (16.16), depth, packed SXY word. */
void pgxp_gte_push_sxy(int32_t x, int32_t y, int32_t z, uint32_t word);
/* A GTE data register written (works while not suppressed, even when off). */
void pgxp_gte_reg_written(uint32_t reg, uint32_t value);
/* GTE data register reg stored to guest memory at address (SWC2). */
void pgxp_store_gte_reg(uint32_t address, uint32_t reg);

/* =========================================================================
 * [QUERIES]
 * ========================================================================= */

/* The precise 16.16 position of a GPU vertex word read from address
 * (0xFFFFFFFF: unknown) with 11-bit fields x, y: 2 from the tracked shadow,
 * 1 from the geometry-correction table, 0 for the fallback x << 16, y << 16
 * (out_z 0). */
int pgxp_get_precise_vertex(uint32_t address, uint32_t word, int32_t x, int32_t y, int32_t *out_x,
                            int32_t *out_y, int16_t *out_z);
/* The shadow of SXY0..SXYP (i 0..3) when current with x and y valid; the
 * checked form with check nonzero also needs its value to equal word. */
int pgxp_get_gte_sxy(uint32_t i, int32_t *x, int32_t *y);
int pgxp_get_gte_sxy_checked(uint32_t i, uint32_t word, int32_t check, int32_t *x, int32_t *y);
/* A current shadow of word at address with x and y valid: writes x, y and z
 * (null outputs skipped) and returns 1 when z is valid and nonzero. Works
 * while tracking is on, also when suppressed. */
int pgxp_load_precise_word(uint32_t address, uint32_t word, int32_t *x, int32_t *y, uint16_t *z);

/* =========================================================================
 * [HINTS] Ordering-table hints of another renderer (nothing consults them).
 * ========================================================================= */

uint32_t psx_vrell_note_wood_batch_ot(uint32_t address);
uint32_t psx_vrell_note_sibling_ot_hint(uint32_t address);
uint32_t psx_vrell_note_wood_batch_ot_tagged(uint32_t address, uint32_t tag);
uint32_t psx_vrell_wood_batch_ot(void);
uint32_t psx_vrell_sibling_ot_hint(void);

/* =========================================================================
 * [TESTS] Test and debug-server entry points.
 * ========================================================================= */

void pgxp_test_seed_gte_sxy(uint32_t i, uint32_t word, int32_t x, int32_t y, uint16_t z, int32_t valid);
void pgxp_test_get_gte_sxy(uint32_t i, uint32_t *word, int32_t *x, int32_t *y, uint16_t *z, int32_t *valid);
uint32_t pgxp_test_generation(void);
void pgxp_test_set_generation(uint32_t generation);
uint32_t pgxp_test_suppress_depth(void);
int32_t pgxp_test_active(void);
/* Tests: the shadow of a guest address (null when it has none or the RAM
 * store is absent), of general register 0..31 / 32 HI / 33 LO, of GTE data
 * register 0..31. */
const PGXPValue *pgxp_test_memory_shadow(uint32_t address);
const PGXPValue *pgxp_test_gpr_shadow(uint32_t reg);
const PGXPValue *pgxp_test_gte_shadow(uint32_t reg);
/* Tests: everything back to its start-up state, the RAM store freed. */
void pgxp_module_reset(void);
/* Zero-filled storage of the RAM store and the geometry-correction table
 * (released with free); tests replace it to refuse allocations. */
extern void *(*psx_precise_alloc)(size_t bytes);

#ifdef __cplusplus
}
#endif

#endif
