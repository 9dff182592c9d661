/* Execution verification: the load/store trace with its shadow record and
 * replay (a native run proved equal to an interpreted one), the block- and
 * function-level lockstep verifiers, the boundary probe between interpreted
 * and compiled code, the interpreter's call/return watch, this game's
 * per-frame site rings and the one-record instruction log. Emulation thread
 * only. Compiles as C and as C++.
 *
 * Sections: [TRACE] [SHADOW] [LOCKSTEP] [XPROBE] [CALLRET] [SITES] [LOG]
 */
#ifndef PSX_CORE_EXEC_VERIFY_H
#define PSX_CORE_EXEC_VERIFY_H

#include <stdbool.h>
#include <stdint.h>

#include "psx-runtime/core/interp.h"
#include "psx-runtime/core/psx_runtime.h"

#ifdef __cplusplus
extern "C" {
#endif

/* =========================================================================
 * [TRACE] g_ls_mode, g_ls_replay_active (psx_runtime.h) and
 * g_ls_suppress_record (scheduler.h) are the switches the bus reads.
 * ========================================================================= */

enum { LS_TRACE_RECORDS = 65536 };

typedef struct LsTraceRecord {
  uint8_t kind;  /* 0 read, 1 write */
  uint8_t width; /* bytes: 1, 2, 4 */
  uint32_t address;
  uint32_t value;
} LsTraceRecord;

/* The memory bus's record/replay slots (MemoryBusHooks.ls_read_hook/_write_hook). */
uint32_t ls_read_hook(uint32_t address, uint32_t width, uint32_t value);
void ls_write_hook(uint32_t address, uint32_t width, uint32_t value);
void ls_suppress_begin(void);
void ls_suppress_end(void);
uint32_t ls_trace_count(void);
const LsTraceRecord* ls_trace_get(uint32_t index); /* NULL past the count */
/* Interrupt delivery: an exception was entered (PsxExecHooks slot). */
void ls_note_exception_entry(void);

/* =========================================================================
 * [SHADOW] The overlay loader's proof of a native run.
 * ========================================================================= */

int32_t ls_shadow_record_begin(void);
int32_t ls_shadow_record_end(uint32_t* count, uint8_t* saw_exception);
int32_t ls_shadow_replay_begin(void);
/* 1 exactly when every record was consumed without a mismatch; the first
 * mismatch (kind 1 read order, 2 write order, 3 write value) otherwise. */
int32_t ls_shadow_replay_end(uint32_t* index, uint32_t* kind, uint32_t* pc, uint32_t* address, uint32_t* expected,
                             uint32_t* actual);
void ls_shadow_abort(void);
/* The PC being replayed (the interpreter's step sets it). */
void ls_set_current_pc(uint32_t pc);

/* =========================================================================
 * [LOCKSTEP]
 * ========================================================================= */

extern int32_t g_ls_dirty_observe;

void ls_set_window(int32_t lo, int32_t hi);
void ls_set_record_only(int32_t on);
void ls_func_set_window(int32_t lo, int32_t hi);
void ls_func_set_record_only(int32_t on);
/* The first divergence as JSON; return the length written. */
int32_t ls_get_diverge_json(char* buf, int32_t size);
int32_t ls_get_func_json(char* buf, int32_t size);
/* Forgets both latched divergences and the counters. */
void ls_clear(void);
/* Block head of compiled code (nothing calls it in the player). */
void ls_at_leader(uint32_t pc, const CPUState* state);
/* Function-level check around a compiled function's entry and return. */
void ls_func_enter(uint32_t pc, int32_t flag);
void ls_func_exit(uint32_t pc, CPUState* ctx, int32_t ran);
void lsf_replay_and_compare(CPUState* ctx, uint32_t frame, uint32_t entry);
/* The interpreter's hooks (PsxInterpHooks.verify_arm / verify_finish). */
void ls_verify_arm(CPUState* ctx, uint32_t target);
void ls_verify_finish(CPUState* ctx, uint32_t target);

/* =========================================================================
 * [XPROBE]
 * ========================================================================= */

void dirty_ram_xprobe_arm(int32_t frame_trip, int32_t stk_kb, int32_t warmup);
void dirty_ram_xprobe_watch_set(const char* text);
int32_t dirty_ram_xprobe_watch_get(int32_t index, uint32_t* pc);
int32_t dirty_ram_xprobe_watch_count(void);
/* One crossing of a call from native code (direction 0 call, 1 return). */
int32_t dirty_ram_xprobe_call_note(CPUState* ctx, uint32_t target, uint32_t source, int32_t direction);
int32_t dirty_ram_xprobe_json(char* buf, int32_t size);

/* =========================================================================
 * [CALLRET]
 * ========================================================================= */

enum { CALLRET_RING_RECORDS = 64, CALLRET_RECORD_WORDS = 24 };
/* The window (armed while lo < hi), the count of records made and the ring
 * (the record of count c at index c mod 64). A record's 24 words: the cycle
 * (low, high), frame, call PC, target, sp, ra, s0, s3 before the call; the
 * outcome; pc, ra, sp, s0, s3, v0 after it; the bail, RFE, escape and
 * exception flags; the growth of the static-dispatch, interpreted-block and
 * freeze counters; the function at the return. The debug server's callret
 * command writes it out. */
extern uint32_t g_callret_lo, g_callret_hi;
extern uint64_t g_callret_seq;
extern uint32_t g_callret_ring[CALLRET_RING_RECORDS][CALLRET_RECORD_WORDS];

void callret_set_window(uint32_t lo, uint32_t hi);
bool callret_armed(void);
uint32_t callret_begin(CPUState* ctx, uint32_t pc, uint32_t target); /* 0xFFFFFFFF: not recorded */
void callret_end(uint32_t index, CPUState* ctx, uint32_t outcome);
/* The interpreter's hooks (PsxInterpHooks.callret_begin / callret_end). */
void callret_hook_begin(CPUState* ctx, uint32_t pc, uint32_t target);
void callret_hook_end(uint32_t outcome);

/* =========================================================================
 * [SITES] This game's per-frame counts of three calls.
 * ========================================================================= */

/* PsxInterpHooks.site_ring_note: one call counted in ring 0..2 (interp.h). */
void dirty_ram_site_ring_note(uint32_t ring);
int32_t dirty_ram_re954_json(char* buf, int32_t size);

/* =========================================================================
 * [LOG]
 * ========================================================================= */

/* The one instruction-log record (DirtyRamInsnLogRecord, interp.h) and its
 * count. The marker writes seq, pc = a, insn = value, the frame and
 * transferred = b - 56; the other members stay 0. */
extern DirtyRamInsnLogRecord g_dirty_ram_insn_log;
extern uint64_t g_dirty_ram_insn_log_seq;
void dirty_ram_log_marker(uint32_t a, uint32_t value, uint32_t b);

/* The whole module back to its start-up state (tests, new runs). */
void exec_verify_reset(void);
/* Start of a run, after the exec hooks were set: the module reset and its
 * slots filled (the interpreter's verification, call/return watch and site
 * rings, the memory bus's recorder, the exception-entry note). */
void exec_verify_connect(void);

#ifdef __cplusplus
}
#endif

#endif /* PSX_CORE_EXEC_VERIFY_H */
