/* overlay_abi.h - the one boundary between the runtime and native-overlay
 * shards, shared source of both sides.
 *
 * A shard is a shared object built apart from the runtime (by gcc or tcc)
 * from guest code the game loaded into RAM. It exports the functions named
 * below; the runtime hands it the callback table OverlayCallbacks through
 * overlay_init. The layout is fixed by ABI number 22: 44 pointer-sized
 * slots, slot 0 first. Compiles as C (gcc, tcc) and as C++; needs only
 * <stdint.h>. */
#ifndef PSX_OVERLAY_ABI_H
#define PSX_OVERLAY_ABI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define OVERLAY_ABI_VERSION 22

struct CPUState; /* the guest CPU context of the generated-code form */

/* Precise-vertex hooks, in this order: the context, the instruction word and
 * the operands as the interpreter passes them. */
typedef struct OverlayPgxpHooks {
  void (*psx_pgxp_load)(struct CPUState *ctx, uint32_t insn, uint32_t address, uint32_t value);
  void (*psx_pgxp_store)(struct CPUState *ctx, uint32_t insn, uint32_t address, uint32_t value);
  void (*psx_pgxp_alu)(struct CPUState *ctx, uint32_t insn, uint32_t result, uint32_t a, uint32_t b);
  void (*psx_pgxp_muldiv)(struct CPUState *ctx, uint32_t insn, uint32_t hi, uint32_t lo);
  void (*psx_pgxp_cop2)(struct CPUState *ctx, uint32_t insn, uint32_t value, uint32_t address);
} OverlayPgxpHooks;

/* Slots 0 to 3 are the loader's entries for shard code, 16 its bad-entry
 * report; the others are the very runtime functions and variables that
 * statically compiled guest code uses. Slot 7 is always null. */
typedef struct OverlayCallbacks {
  int32_t (*overlay_dispatch_call_probed)(struct CPUState *ctx, uint32_t target, uint32_t return_address); /* 0 */
  void (*overlay_ci_wrapper)(struct CPUState *ctx);                                 /* 1 */
  void (*overlay_ci_at_wrapper)(struct CPUState *ctx, uint32_t resume_pc);          /* 2 */
  void (*psx_advance_cycles)(uint32_t cycles);                                      /* 3 */
  void (*gte_execute)(struct CPUState *ctx, uint32_t command);                      /* 4 */
  int32_t (*psx_syscall)(struct CPUState *ctx, uint32_t code);                      /* 5 */
  void (*psx_unknown_dispatch)(struct CPUState *ctx, uint32_t target, uint32_t key); /* 6 */
  void *empty_slot;                                                                 /* 7 */
  void (*psx_restore_state_escape)(void);                                           /* 8 */
  int32_t *g_psx_call_bail;                                                         /* 9 */
  uint64_t *g_psx_bail_first;                                                       /* 10 */
  uint64_t *g_psx_bail_resolved;                                                    /* 11 */
  int32_t (*psx_ws_backdrop_x)(int32_t x);                                          /* 12 */
  int32_t (*psx_ws_x_margin)(void);                                                 /* 13 */
  void (*psx_ws_sprite_tag)(struct CPUState *ctx);                                  /* 14 */
  int32_t (*psx_ws_backdrop_value)(int32_t value, int32_t flag, int32_t value2);    /* 15 */
  void (*psx_native_bad_entry)(struct CPUState *ctx, uint32_t owner, uint32_t pc);  /* 16 */
  uint32_t (*psx_cyc_load_word_slow)(struct CPUState *ctx, uint32_t address, int32_t rt, uint32_t mask); /* 17 */
  uint32_t (*psx_cyc_load_half_slow)(struct CPUState *ctx, uint32_t address, int32_t rt, uint32_t mask); /* 18 */
  uint32_t (*psx_cyc_load_byte)(struct CPUState *ctx, uint32_t address, int32_t rt, uint32_t mask);      /* 19 */
  uint32_t (*psx_cyc_lwc2_read)(struct CPUState *ctx, uint32_t address);           /* 20 */
  void (*psx_icache_fetch_fn)(struct CPUState *ctx, uint32_t pc);                   /* 21 */
  void (*psx_muldiv_set)(struct CPUState *ctx, uint32_t latency);                   /* 22 */
  void (*psx_muldiv_stall)(struct CPUState *ctx);                                   /* 23 */
  uint32_t (*psx_mult_latency_s)(int32_t operand);                                  /* 24 */
  uint32_t (*psx_mult_latency_u)(uint32_t operand);                                 /* 25 */
  void (*psx_gte_stall)(struct CPUState *ctx);                                      /* 26 */
  void (*psx_gte_read)(struct CPUState *ctx, int32_t rt);                           /* 27 */
  int32_t (*psx_slice_block_impl)(struct CPUState *ctx, uint32_t block_pc, uint32_t count, int32_t force); /* 28 */
  uint32_t (*gte_read_data)(struct CPUState *ctx, uint32_t reg);                    /* 29 */
  uint32_t (*gte_read_ctrl)(struct CPUState *ctx, uint32_t reg);                    /* 30 */
  void (*gte_write_data)(struct CPUState *ctx, uint32_t reg, uint32_t value);       /* 31 */
  void (*gte_write_ctrl)(struct CPUState *ctx, uint32_t reg, uint32_t value);       /* 32 */
  void (*psx_rfe_mark_escape)(void);                                                /* 33 */
  uint32_t (*psx_ws_player_x_bound)(uint32_t bound);                                /* 34 */
  void (*gte_precision_store_word)(uint32_t address, uint32_t reg);                 /* 35 */
  uint32_t (*psx_ws_depth_bound)(uint32_t bound);                                   /* 36 */
  uint32_t (*psx_ws_plane_nx)(uint32_t value);                                      /* 37 */
  uint32_t (*psx_ws_xclip_bound)(uint32_t bound);                                   /* 38 */
  int32_t (*psx_ws_cull_keep_result)(uint32_t value, int32_t flag);                 /* 39 */
  int32_t (*psx_ws_aspect_cone_result)(int32_t address, int32_t status, uint32_t value, int32_t x, int32_t z,
                                       int32_t y);                                  /* 40 */
  uint32_t (*psx_ws_angle_widen)(uint32_t half_angle_q12);                          /* 41 */
  int32_t (*psx_game_text_native_ok)(uint32_t address);                             /* 42 */
  const OverlayPgxpHooks *pgxp;                                                     /* 43 */
} OverlayCallbacks;

#ifdef __cplusplus
static_assert(sizeof(OverlayCallbacks) == 44 * 8, "OverlayCallbacks is 44 slots of 8 bytes");
static_assert(sizeof(OverlayPgxpHooks) == 5 * 8, "OverlayPgxpHooks is 5 slots of 8 bytes");
#else
_Static_assert(sizeof(OverlayCallbacks) == 44 * 8, "OverlayCallbacks is 44 slots of 8 bytes");
_Static_assert(sizeof(OverlayPgxpHooks) == 5 * 8, "OverlayPgxpHooks is 5 slots of 8 bytes");
#endif

/* What a shard exports. */
typedef int32_t (*OverlayAbiFn)(void);                              /* "overlay_abi": 22 */
typedef uint64_t (*OverlayPairIdFn)(void);                          /* "overlay_pair_id" */
typedef void (*OverlayInitFn)(const OverlayCallbacks *callbacks);   /* "overlay_init"; its result is ignored */
typedef void (*OverlayFlushCyclesFn)(void);                         /* "overlay_flush_cycles" */
typedef void (*OverlayFuncFn)(struct CPUState *ctx);                /* "func_%08X" of a KSEG0 entry */

#ifdef __cplusplus
}
#endif

#endif /* PSX_OVERLAY_ABI_H */
