/* interp.h - the R3000A interpreter, mixed-mode execution and code coherence
 * as the rest of the core sees them.
 *
 * The single-instruction step (r3000_exec.cpp), the dispatcher's entry for
 * code that has no valid compiled form and precise slicing
 * (dirty_ram_interp.cpp), and the RAM code tracking, kernel-body
 * verification and overlay page watch (code_coherence.cpp).  Neighbours
 * that live in other libraries or are not built yet (native overlays, mods,
 * function-level verification, the debug server) are reached through
 * PsxInterpHooks; an empty slot means the neighbour is absent.  Compiles as
 * C and C++.
 *
 * Sections: [HOOKS] [STEP] [WIDESCREEN] [MIXED] [COHERENCE]
 */
#ifndef PSX_CORE_INTERP_H
#define PSX_CORE_INTERP_H

#include <stdbool.h>
#include <stdint.h>

#include "psx-runtime/core/pgxp.h"
#include "psx-runtime/core/psx_runtime.h"

#ifdef __cplusplus
extern "C" {
#endif

/* =========================================================================
 * [HOOKS]
 * ========================================================================= */

typedef struct PsxInterpHooks {
  /* Native overlays: nonzero when native code ran the target (absent: none). */
  int (*overlay_loader_dispatch)(CPUState *ctx, uint32_t target);
  int (*overlay_loader_is_candidate)(uint32_t address);
  int (*overlay_loader_call_native)(CPUState *ctx, uint32_t target);
  void (*overlay_loader_note_code_write)(void);
  void (*overlay_loader_resync_validation_after_restore)(void);
  /* Mod runtime: function-entry plugins. */
  void (*mod_function_entry)(CPUState *ctx, uint32_t pc);
  /* Text translation: a call the interpreter runs in the same run (no
   * dispatch sees it), with the callee's arguments in place. */
  void (*text_xlate_on_call)(CPUState *ctx, uint32_t target);
  /* Function-level verification and call/return records. */
  /* This game's per-frame site rings: ring 0 is 0x8001A954 entered compiled
   * from interpreted code, rings 1 and 2 are 0x8001A954 and 0x80046264
   * through the dispatcher's interpreted path. */
  void (*site_ring_note)(uint32_t ring);
  void (*verify_arm)(CPUState *ctx, uint32_t target);
  void (*verify_finish)(CPUState *ctx, uint32_t target);
  void (*callret_begin)(CPUState *ctx, uint32_t pc, uint32_t target);
  void (*callret_end)(uint32_t code);
  /* Precise-vertex tracking of what interpreted code computes: ALU results
   * with their two operands, HI/LO, loads and stores with their address, and
   * COP2 moves (address 0 for MFC2, CFC2, MTC2). The tracker (pgxp.h) fills
   * these slots with its psx_pgxp_* hooks while it is active. */
  void (*pgxp_alu)(CPUState *ctx, uint32_t insn, uint32_t result, uint32_t a, uint32_t b);
  void (*pgxp_muldiv)(CPUState *ctx, uint32_t insn, uint32_t hi, uint32_t lo);
  void (*pgxp_load)(CPUState *ctx, uint32_t insn, uint32_t address, uint32_t value);
  void (*pgxp_store)(CPUState *ctx, uint32_t insn, uint32_t address, uint32_t value);
  void (*pgxp_cop2)(CPUState *ctx, uint32_t insn, uint32_t value, uint32_t address);
  /* Debug server. */
  void (*debug_server_poll)(void);
  void (*debug_server_wait_if_paused)(void);
} PsxInterpHooks;

void psx_interp_set_hooks(const PsxInterpHooks *hooks); /* copied; NULL clears */
PsxInterpHooks *psx_interp_hooks(void);

/* =========================================================================
 * [STEP] One instruction (r3000_exec.cpp).
 * ========================================================================= */

/* Executes insn as the instruction at pc.  0: continue at *next_pc;
 * nonzero: ctx->pc holds the next PC. */
int exec_one_fetched(CPUState *ctx, uint32_t pc, uint32_t insn, uint32_t *next_pc);
void exec_delay_slot(CPUState *ctx, uint32_t pc);
/* RAM word at a physical offset (folded into the 2 MiB). */
uint32_t fetch_word(uint32_t physical);
int dirty_ram_word_looks_decodable(uint32_t word);

/* The pending kernel-area load: retire writes it into its register. */
void exec_ld_pending_retire(CPUState *ctx);
void exec_ld_pending_discard(void);
int exec_ld_pending_armed(void);
/* Back to start-up state: no pending load, no report, RAM pointer re-read. */
void r3000_exec_reset(void);

extern uint8_t g_unsupported_seen;
extern uint32_t g_unsupported_pc;
extern uint32_t g_unsupported_insn;
extern const char *g_unsupported_reason;
extern uint64_t g_dirty_ram_aborts;

/* =========================================================================
 * [WIDESCREEN] What the interpreter asks the widescreen engine at its cull
 * and bound sites (ws_sites.cpp) and backdrop sites (ws_backdrop.cpp).
 * ========================================================================= */

int psx_ws_is_cull_bias_site(uint32_t pc);
int psx_ws_is_cull_slti_site(uint32_t pc);
int psx_ws_is_cull_range_site(uint32_t pc);
int psx_ws_is_cull_slti_lower_site(uint32_t pc);
int psx_ws_is_cull_negsub_site(uint32_t pc);
int psx_ws_is_cull_vxrange_site(uint32_t pc);
int psx_ws_is_cull_depth_site(uint32_t pc);
int psx_ws_is_cull_plane_nx_site(uint32_t pc);
int psx_ws_is_cull_xclip_load_site(uint32_t pc);
int psx_ws_is_signed_x_bound_site(uint32_t pc, uint32_t insn);
int psx_ws_is_backdrop_site(uint32_t pc);
/* Site answers: nonzero when the site matched, with *answer the result. */
int psx_ws_cull_keep_site(uint32_t pc, uint32_t insn, uint32_t result, uint32_t *answer);
int psx_ws_angle_site(uint32_t pc, uint32_t insn, uint32_t *answer);
int psx_ws_aspect_cone_site(CPUState *ctx, uint32_t pc, uint32_t insn, uint32_t result,
                            uint32_t *answer);
int psx_ws_auto_cull_on(void);
int psx_ws_is_cull_w_imm(uint32_t imm16);
int ws_cull_site(uint32_t pc);
int ws_cull_bltz_site(uint32_t pc);
/* Nonzero while the engine preloads the background scroll (backdrop hook);
 * then the instruction at a scroll site takes the engine's value:
 * psx_ws_interp_backdrop_apply returns nonzero when it replaced the
 * instruction's effect. */
int psx_ws_backdrop_preload(void);
int psx_ws_interp_backdrop_apply(CPUState *ctx, uint32_t pc, uint32_t insn);
int32_t psx_ws_activation_margin(void);
int32_t psx_ws_x_margin(void);
uint32_t psx_ws_cull_slti(uint32_t x, uint32_t imm16);
uint32_t psx_ws_cull_slti_lower(uint32_t x, uint32_t insn);
uint32_t psx_ws_cull_sltiu(uint32_t x, uint32_t imm16);
uint32_t psx_ws_cull_vxrange(uint32_t x, uint32_t insn);
int psx_ws_cull_bltz(uint32_t x);
int32_t psx_ws_depth_bound(int32_t bound);
uint32_t psx_ws_plane_nx(uint32_t nx);
uint32_t psx_ws_xclip_bound(uint32_t value);
uint32_t psx_ws_player_x_bound(uint32_t bound);
int16_t psx_ws_backdrop_x(int16_t x);
/* What native-overlay code calls at the sites baked into it (through the
 * shard callback table). */
void psx_ws_sprite_tag(CPUState *ctx);
int32_t psx_ws_backdrop_value(int32_t value, int32_t upper, int32_t width);
int32_t psx_ws_cull_keep_result(uint32_t vanilla, int32_t forced);
int32_t psx_ws_aspect_cone_result(int32_t address, int32_t vanilla, uint32_t object, int32_t x, int32_t z,
                                  int32_t y);
uint32_t psx_ws_angle_widen(uint32_t half_angle_q12);

/* Data shards: the shard folder under the cache root, set once at start by
 * the native-overlay loader (datashard.h holds the rest). */
void ds_init(const char *cache_root, const char *game_id);

/* =========================================================================
 * [MIXED] Dispatch of code with no valid compiled form (dirty_ram_interp.cpp).
 * ========================================================================= */

int interp_enter_compiled(CPUState *ctx, uint32_t target);
int dispatch_nonlocal_call(CPUState *ctx, uint32_t target, uint32_t return_address,
                           uint32_t *next_pc);
int dirty_ram_finish_call_return(CPUState *ctx, uint32_t return_address, uint32_t *next_pc);
int dirty_ram_pump_boundary(CPUState *ctx, uint32_t pc, int32_t site);
int psx_call_contract(CPUState *ctx, uint32_t expected_return, uint32_t expected_sp);
/* The call procedure of JAL (link 31) and JALR (link rd); the link and the
 * delay slot are done.  Result as exec_one_fetched's. */
int dirty_ram_interp_call(CPUState *ctx, uint32_t pc, uint32_t target, uint32_t link_reg,
                          int is_jalr, uint32_t *next_pc);
void psx_precise_slice_init_from_env(void);
void dirty_ram_ld_delay_flush(CPUState *ctx);
void dirty_ram_ld_delay_discard(void);
void dirty_ram_irq_ambient_resync_after_restore(void);
uint32_t dirty_ram_interp_is_active(void);
uint32_t psx_exec_phase(void);
/* The conventional MIPS name of general register index (0 to 31): zero, at,
 * v0, v1, a0 to a3, t0 to t7, s0 to s7, t8, t9, k0, k1, gp, sp, fp, ra. */
const char *psx_gpr_name(uint32_t index);
/* Back to start-up state: counters, records, statistics, switches, guard. */
void dirty_ram_interp_reset(void);

typedef struct DirtyBlockRecord {
  uint32_t pc; /* physical entry PC, 0 = free */
  uint64_t entries;
  uint64_t insns;
  uint64_t unchained;
} DirtyBlockRecord;
#define PSX_DIRTY_PC_TABLE_SIZE 262144u
extern DirtyBlockRecord g_dirty_ram_pc_table[PSX_DIRTY_PC_TABLE_SIZE];

/* One-record logs of the interpreter: the latest interpreted block entry
 * and the latest control-flow transfer, each with the count of records
 * logged. Nothing writes them yet; their readers see a count of 0. */
typedef struct DirtyRamBlockLogRecord {
  uint64_t seq;
  uint32_t target, ra, a0, a1, a2, a3, t0, t1, t2, sp, frame;
} DirtyRamBlockLogRecord;
typedef struct DirtyRamFlowLogRecord {
  uint64_t seq;
  uint32_t pc, target, ra, a0, a1, a2, a3, sp, frame;
} DirtyRamFlowLogRecord;
extern DirtyRamBlockLogRecord g_dirty_ram_block_log;
extern uint64_t g_dirty_ram_block_log_seq;
extern DirtyRamFlowLogRecord g_dirty_ram_flow_log;
extern uint64_t g_dirty_ram_flow_log_seq;
/* The latest logged instruction, with the registers around it. */
typedef struct DirtyRamInsnLogRecord {
  uint64_t seq;
  uint32_t pc, insn, next_pc, target, before_s0, after_s0, sp, ra, v0, v1;
  uint32_t a0, a1, a2, a3, t0, t1, t2, at, k0, k1;
  uint32_t current_tcb, task_ptr, task_mode, task_submode, frame, transferred;
} DirtyRamInsnLogRecord;

/* Watches over code run from written RAM, set by the debug commands: the
 * instruction-log gate [lo, hi), the freeze at the nth native dispatch of an
 * address (physical; the count restarts whenever the freeze is set), the
 * freeze-on-target, s3 and ra-load watches and their snapshots. The core
 * keeps none of them up to date: only the debug commands read and write
 * them. The instruction log's one freeze is fntrace's (a dispatch below
 * physical 0x40, fntrace_insn_log_frozen); the call/return window and its
 * ring are exec_verify.h's, filled through the interpreter's hooks. */
extern uint32_t g_insn_gate_lo, g_insn_gate_hi;
extern uint32_t g_insn_freeze_addr, g_insn_freeze_nth, g_insn_freeze_count;
extern uint32_t g_insn_freeze_on_target;
extern uint32_t g_freeze_snap_valid, g_freeze_snap_pc, g_freeze_snap_insn, g_freeze_snap_tcb;
extern uint32_t g_freeze_snap_gpr[32];
extern uint32_t g_s3_smear_lo, g_s3_smear_hi, g_s3_smear_excl;
extern uint32_t g_s3_smear_valid, g_s3_smear_pc, g_s3_smear_insn, g_s3_smear_old, g_s3_smear_new, g_s3_smear_tgt,
    g_s3_smear_frame;
extern uint32_t g_ra_load_watch;
extern uint32_t g_ra_load_snap_valid, g_ra_load_snap_pc, g_ra_load_snap_insn, g_ra_load_snap_before_ra,
    g_ra_load_snap_srcaddr;
extern uint32_t g_ra_load_snap_gpr[32];


extern int32_t g_mixed_depth;
extern int32_t g_precise_mode;
extern uint32_t g_dirty_interp_chain_target;
extern int32_t g_nl_exit_code;
extern uint64_t g_dirty_ram_insns_run, g_dirty_ram_blocks_run, g_dirty_window_dispatches;
extern uint64_t g_dirty_ram_guard_yields, g_dirty_ram_native_handoffs;
extern uint64_t g_dirty_ram_unsupported_midblock, g_dirty_pump_count, g_dirty_pump_max_gap_insns;
extern uint64_t g_async_rfe_fire_count, g_sentinel_reach_dirty, g_sentinel_reach_traps;
extern uint64_t g_slice_fired, g_slice_irq_taken, g_pczero_count;
extern uint32_t g_sentinel_reach_async;
extern uint32_t g_dirty_ram_last_unsupported_entry, g_dirty_ram_last_unsupported_entry_ra;
extern uint32_t g_dirty_ram_last_unsupported_entry_sp, g_dirty_ram_last_unsupported_pc;
extern uint32_t g_dirty_ram_last_unsupported_insn;
extern uint64_t g_dirty_ram_last_unsupported_insns;
extern const char *g_dirty_ram_last_unsupported_reason;
extern uint32_t g_pczero_latched, g_pczero_addr, g_pczero_ra, g_pczero_in_exc;
extern uint32_t g_pczero_async_rfe, g_pczero_dirty_safe;
extern uint32_t g_slice_last_block, g_slice_last_first_pc, g_slice_last_first_insn;
extern uint32_t g_slice_last_committed, g_slice_last_istat, g_slice_last_imask, g_slice_last_sr;
extern uint32_t g_slice_entry_deliverable, g_slice_exit_pc, g_slice_exit_reason, g_slice_exit_iter;
extern uint32_t g_slice_exit_dispatchable, g_slice_exit_dirty, g_slice_exit_in_text;
extern uint32_t g_slice_exit_want;

/* =========================================================================
 * [COHERENCE] RAM code tracking (code_coherence.cpp).  The structures the
 * memory bus updates on every store are declared in memory_internal.h.
 * ========================================================================= */

extern uint32_t g_overlay_region_floor; /* RAM offset from which all RAM is dirty */
extern uint32_t g_text_image_lo;        /* [0x10000, this) counts as dirty */
extern uint64_t g_text_native_blocked;
extern uint64_t g_text_exact_mismatches;
extern uint32_t g_text_exact_last_range_lo, g_text_exact_last_range_len;
extern uint32_t g_text_exact_last_mismatch, g_text_exact_last_live, g_text_exact_last_ref;

void dirty_ram_mark_executable_range(uint32_t offset, uint32_t len);
uint32_t dirty_ram_get_bitmap(void);
uint32_t dirty_ram_get_bitmap_word(uint32_t i);
uint32_t dirty_ram_get_bitmap_word_count(void);
void dirty_ram_set_bitmap_words(const uint32_t *words, uint32_t n);
void dirty_ram_clear_image_baseline(void);
void dirty_ram_register_text_image(uint32_t offset, const uint8_t *bytes, uint32_t size);
bool dirty_ram_text_image_registered(void);
void dirty_ram_text_bless(uint32_t offset, const uint8_t *bytes, uint32_t len);
/* last: range lo, range len, mismatch offset, RAM byte, reference byte. */
void dirty_ram_text_exact_mismatch_stats(uint64_t *count, uint32_t last[5]);
uint64_t dirty_ram_text_native_blocked(void);
uint32_t dirty_ram_text_diverged_pages(void);
uint32_t dirty_ram_text_modified_bitmap_word(uint32_t i);
uint32_t dirty_ram_text_diverged_bitmap_word(uint32_t i);
void dirty_ram_reset_for_boot(void);
void dirty_ram_text_guard_resync_after_restore(void);

void psx_kernel_bless_note_range(uint32_t offset, uint32_t len);
/* body count, verified, diverged, native hits, verifications, invalidations */
void psx_kernel_bless_stats(uint64_t out[6]);
void psx_kernel_bless_resync_after_restore(void);
void psx_kernel_bless_reset_for_boot(void);

void overlay_watch_set_range(uint32_t offset, uint32_t len);
void overlay_watch_clear_range(uint32_t offset, uint32_t len);
uint32_t overlay_watch_pagegen_sum(uint32_t offset, uint32_t len);
void overlay_watch_invalidate_after_ram_restore(void);

/* Forgets the cached switches and the host's text settings (tests). */
void code_coherence_reset(void);

#ifdef __cplusplus
}
#endif

#endif /* PSX_CORE_INTERP_H */
