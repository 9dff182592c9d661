/* psx_runtime.h - the guest execution core's public interface.
 *
 * The one header that generated BIOS and game units, native shards (built by
 * tcc) and the runtime itself include: the guest CPU context, the runtime
 * entry points generated code calls, the globals it reads and writes, the
 * dispatch tables and BIOS backend records, and the cycle and load routines
 * every unit carries as static inline copies.  Plain C11; compiles as C++.
 *
 * Sections:
 *   [CONTEXT]   CPUState and its layout checks
 *   [GLOBALS]   globals read and written by generated code
 *   [CALLS]     runtime entry points called by generated code
 *   [MEMORY]    memory-bus accessors
 *   [SERVICES]  neighbours the dispatcher calls
 *   [DISPATCH]  dispatch tables, BIOS backends, registry, dispatcher
 *   [COPIES]    static inline cycle, load and partial-word routines
 */
#ifndef PSX_RUNTIME_H
#define PSX_RUNTIME_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__cplusplus)
#define PSX_NORETURN [[noreturn]]
#define PSX_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#elif defined(__GNUC__) || defined(__TINYC__)
#define PSX_NORETURN __attribute__((noreturn))
#define PSX_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#else
#define PSX_NORETURN _Noreturn
#define PSX_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

#if (defined(__GNUC__) || defined(__clang__)) && !defined(__TINYC__)
#define PSX_LIKELY(x) __builtin_expect(!!(x), 1)
#define PSX_UNLIKELY(x) __builtin_expect(!!(x), 0)
/* A routine kept out of line: the rare cases of an inlined fast path. */
#define PSX_OUT_OF_LINE static __attribute__((noinline, unused))
/* The per-instruction step: always inlined, so that the generator's constant
 * register mask folds into straight-line stores. */
#define PSX_HOT_INLINE static inline __attribute__((always_inline, unused))
#else
#define PSX_OUT_OF_LINE static inline
#define PSX_HOT_INLINE static inline
#define PSX_LIKELY(x) (x)
#define PSX_UNLIKELY(x) (x)
#endif

/* =========================================================================
 * [CONTEXT] The single guest CPU context.
 * State images carry r .. gte_ctrl in this order; native shards address the
 * fields by offset, so the layout below is fixed (checked after the struct).
 * ========================================================================= */

#define PSX_REG_NONE 32u                   /* "no register" in the load-delay fields */
#define PSX_EXCEPTION_SENTINEL 0x80000048u /* pc value that is never resumed */

typedef struct CPUState {
  /* r0 reads 0 and is never written: a JALR link aimed at r0 is discarded,
   * in compiled and in interpreted code alike. */
  uint32_t r[32];
  uint32_t pc; /* hand-off: next/resume guest address, 0 = none */
  uint32_t hi;
  uint32_t lo;
  uint32_t cop0[32]; /* 12 SR, 13 CAUSE, 14 EPC */
  uint32_t gte_data[32];
  uint32_t gte_ctrl[32];
  uint32_t (*read_word)(uint32_t address);
  void (*write_word)(uint32_t address, uint32_t value);
  uint16_t (*read_half)(uint32_t address);
  void (*write_half)(uint32_t address, uint16_t value);
  uint8_t (*read_byte)(uint32_t address);
  void (*write_byte)(uint32_t address, uint8_t value);
  uint64_t muldiv_ready_cycle; /* psx_cycle_count at which HI/LO are ready */
  uint64_t gte_ready_cycle;    /* psx_cycle_count at which the GTE is free */
  uint8_t ld_credit[33];       /* per register; entry 32 is a sink */
  uint8_t ld_credit_reg;       /* OR of the registers retired since the last load */
  uint8_t ld_last_retired;     /* register retired at the last retire step, 32 = none */
  uint8_t ld_pending_reg;      /* destination of the previous instruction's load, 32 = none */
  uint32_t ld_pending_credit;  /* credit handed over at retirement (low 8 bits) */
} CPUState;

PSX_STATIC_ASSERT(offsetof(CPUState, r) == 0, "CPUState.r");
PSX_STATIC_ASSERT(offsetof(CPUState, pc) == 128, "CPUState.pc");
PSX_STATIC_ASSERT(offsetof(CPUState, hi) == 132, "CPUState.hi");
PSX_STATIC_ASSERT(offsetof(CPUState, lo) == 136, "CPUState.lo");
PSX_STATIC_ASSERT(offsetof(CPUState, cop0) == 140, "CPUState.cop0");
PSX_STATIC_ASSERT(offsetof(CPUState, gte_data) == 268, "CPUState.gte_data");
PSX_STATIC_ASSERT(offsetof(CPUState, gte_ctrl) == 396, "CPUState.gte_ctrl");
PSX_STATIC_ASSERT(sizeof(void *) != 8 || offsetof(CPUState, read_word) == 528,
                  "CPUState.read_word");
PSX_STATIC_ASSERT(sizeof(void *) != 8 || offsetof(CPUState, write_byte) == 568,
                  "CPUState.write_byte");
PSX_STATIC_ASSERT(sizeof(void *) != 8 || offsetof(CPUState, muldiv_ready_cycle) == 576,
                  "CPUState.muldiv_ready_cycle");
PSX_STATIC_ASSERT(sizeof(void *) != 8 || offsetof(CPUState, gte_ready_cycle) == 584,
                  "CPUState.gte_ready_cycle");
PSX_STATIC_ASSERT(sizeof(void *) != 8 || offsetof(CPUState, ld_credit) == 592,
                  "CPUState.ld_credit");
PSX_STATIC_ASSERT(sizeof(void *) != 8 || offsetof(CPUState, ld_credit_reg) == 625,
                  "CPUState.ld_credit_reg");
PSX_STATIC_ASSERT(sizeof(void *) != 8 || offsetof(CPUState, ld_last_retired) == 626,
                  "CPUState.ld_last_retired");
PSX_STATIC_ASSERT(sizeof(void *) != 8 || offsetof(CPUState, ld_pending_reg) == 627,
                  "CPUState.ld_pending_reg");
PSX_STATIC_ASSERT(sizeof(void *) != 8 || offsetof(CPUState, ld_pending_credit) == 628,
                  "CPUState.ld_pending_credit");
PSX_STATIC_ASSERT(sizeof(void *) != 8 || sizeof(CPUState) == 632, "CPUState size");
/* Bytes of the state-image part of the context (r through gte_ctrl). */
#define PSX_CPU_STATE_IMAGE_BYTES 524u
PSX_STATIC_ASSERT(offsetof(CPUState, gte_ctrl) + sizeof(uint32_t) * 32 == PSX_CPU_STATE_IMAGE_BYTES,
                  "state image span");

/* A generated function: reached through the dispatch tables only. */
typedef void (*PsxGuestFn)(CPUState *ctx);

/* =========================================================================
 * [GLOBALS] Globals generated code and the inline copies use directly.
 * ========================================================================= */

/* Guest time (defined with the cycle accounting). */
extern uint64_t psx_cycle_count;          /* committed guest cycles since boot */
extern uint32_t g_psx_cyc_batch;          /* charged, not yet committed */
extern uint32_t g_psx_cyc_batch_limit;    /* commit threshold of the batch, 0 = not computed */
extern int32_t g_psx_cyc_bb_defer;        /* generated functions running; >0: unbounded batch */
extern uint64_t psx_next_service_cycle;   /* device service point, 0 = at the next commit */
extern int32_t psx_in_device_service;     /* set while devices are serviced */
extern int32_t g_event_step_conservative; /* conservative one-cycle stepping */
extern uint32_t *g_psx_cyc_local_acc;     /* optional second accumulator, null in this system */

/* Memory bus and replay/recording modes. */
extern int32_t g_psx_load_delay;   /* -1 unresolved, 0 off, 1 on */
extern uint8_t *g_psx_ram;         /* the 2 MiB guest RAM */
extern int32_t g_ls_mode;          /* load/store recording (1) or replay (2) */
extern int32_t g_ls_replay_active; /* a load/store replay runs */
extern int32_t g_ds_recording;     /* a data shard is being recorded */

/* Instruction-cache tags, one per cached word: the address it holds, or an
 * odd value for none (defined with the cycle accounting). */
extern uint32_t g_psx_icache_tv[1024];

/* Generated-code bookkeeping. */
extern uint32_t g_psx_last_fn_entry;   /* address in the name of the last entered function */
extern int32_t g_psx_precise_slice;    /* block heads ask psx_slice_block_impl first */
extern uint32_t g_debug_last_store_pc; /* guest PC of the last store instruction */

/* =========================================================================
 * [CALLS] Runtime entry points called by generated code.
 * ========================================================================= */

uint8_t psx_cyc_load_byte(CPUState *ctx, uint32_t address, uint32_t rt, uint32_t mask);
uint32_t psx_cyc_lwc2_read(CPUState *ctx, uint32_t address);
void psx_icache_fetch(CPUState *ctx, uint32_t pc);
void psx_check_interrupts_at(CPUState *ctx, uint32_t resume_pc);
int32_t psx_slice_block_impl(CPUState *ctx, uint32_t block_pc, uint32_t block_cycles,
                             int32_t force);
int32_t psx_game_text_native_ok(uint32_t address);
void psx_unknown_dispatch(CPUState *ctx, uint32_t target, uint32_t key);
/* Generated code (game and BIOS units alike) sets pc to the SYSCALL's own
 * address before the call, so a system call delivered to the guest kernel
 * gets EPC = that address; game units clear pc again afterwards and go on
 * with the next instruction. */
int32_t psx_syscall(CPUState *ctx, uint32_t code);
PSX_NORETURN void psx_break(CPUState *ctx, uint32_t code, uint32_t pc);
PSX_NORETURN void psx_arith_overflow(CPUState *ctx);
void psx_unaligned_access(CPUState *ctx, uint32_t address, uint32_t pc);
void psx_rfe_mark_escape(void);
void psx_restore_state_escape(void);
uint32_t psx_mult_latency_s(int32_t rs);
uint32_t psx_mult_latency_u(uint32_t rs);
void psx_muldiv_set(CPUState *ctx, uint32_t latency);
void psx_muldiv_stall(CPUState *ctx);
void psx_gte_stall(CPUState *ctx);
void psx_gte_read(CPUState *ctx, uint32_t rt);
void gte_execute(CPUState *ctx, uint32_t command);
uint32_t gte_read_data(CPUState *ctx, uint8_t reg);
uint32_t gte_read_ctrl(CPUState *ctx, uint8_t reg);
void gte_write_data(CPUState *ctx, uint8_t reg, uint32_t value);
void gte_write_ctrl(CPUState *ctx, uint8_t reg, uint32_t value);
void gte_precision_store_word(uint32_t address, uint8_t reg);

/* Called in turn by the inline copies. */
void psx_devices_service_to_now(void);
void psx_advance_cycles_slow(uint32_t cycles);
int32_t psx_load_delay_enabled(void);
uint32_t psx_cyc_load_word_slow(CPUState *ctx, uint32_t address, uint32_t rt, uint32_t mask);
uint16_t psx_cyc_load_half_slow(CPUState *ctx, uint32_t address, uint32_t rt, uint32_t mask);

/* =========================================================================
 * [MEMORY] Memory-bus accessors the host installs into the context.
 * ========================================================================= */

uint32_t psx_read_word(uint32_t address);
uint16_t psx_read_half(uint32_t address);
uint8_t psx_read_byte(uint32_t address);
void psx_write_word(uint32_t address, uint32_t value);
void psx_write_half(uint32_t address, uint16_t value);
void psx_write_byte(uint32_t address, uint8_t value);
/* A context at rest on the bus: zeroed, the accessors above installed and no
 * load in its delay slot. */
void psx_cpu_state_init(CPUState *ctx);

/* =========================================================================
 * [SERVICES] Neighbours the dispatcher calls.
 * ========================================================================= */

void fntrace_record(CPUState *ctx, uint32_t target);
bool fntrace_is_game_started(void);
int dirty_ram_dispatch(CPUState *ctx, uint32_t target, uint32_t return_address);
bool dirty_ram_text_native_ok(uint32_t offset);
bool dirty_ram_is_dirty(uint32_t offset);
bool psx_kernel_bless_dispatchable(uint32_t address);
void psx_rfe_escape_check(CPUState *ctx);
void psx_check_interrupts(CPUState *ctx);
void psx_check_interrupts_dispatch_entry(CPUState *ctx, uint32_t pc);
bool psx_vsync_query_hle_try(CPUState *ctx, uint32_t pc);
void psx_bios_hle_configure(int call_emulation, int boot_skip);
void debug_server_trace_dispatch(uint32_t key);
/* Stops emulation with a reason (null gives "(fatal)"); never returns. */
PSX_NORETURN void psx_fatal_halt(const char *reason);
/* 1 once psx_fatal_halt was entered (exit handlers run after it), else 0. */
int psx_fatal_halt_entered(void);

/* =========================================================================
 * [DISPATCH] Dispatch tables, BIOS backends and the dispatcher.
 * ========================================================================= */

/* RAM offsets of a kernel routine's entry and of its body [start, end). */
typedef struct PsxBiosKernelBody {
  uint32_t entry;
  uint32_t body_start;
  uint32_t body_end;
} PsxBiosKernelBody;

typedef struct PsxBiosImage {
  uint32_t kbless_ram_lo;     /* kernel RAM copy start (physical) */
  uint32_t kbless_ram_hi;     /* kernel RAM copy end, exclusive */
  uint32_t kbless_rom_off;    /* ROM offset the kernel copy comes from */
  uint32_t shell_entry_phys;  /* 0 = none */
  uint32_t deliver_event_ret; /* 0 = none */
  uint32_t size;              /* ROM image bytes */
  uint32_t crc32;
  uint32_t image_wordsum;
  const char *sha256; /* 64 lower-case hex digits */
  const char *image_id;
  uint32_t bundled; /* 1: the default backend */
} PsxBiosImage;

typedef struct PsxBiosBackend {
  const PsxBiosImage *image;
  void (*dispatch)(CPUState *ctx, uint32_t address);
  void (*dispatch_call)(CPUState *ctx, uint32_t address, uint32_t return_address);
  const PsxBiosKernelBody *kernel_bodies;
  uint32_t kernel_body_count;
} PsxBiosBackend;

/* BIOS dispatch table row; sorted by key, keys unique. */
typedef struct PsxBiosDispatchRow {
  uint32_t key;
  uint32_t zero;
  PsxGuestFn fn;
} PsxBiosDispatchRow;

/* How a BIOS folds its relocated stretches onto one key space: kernel code
 * is keyed by RAM offset, shell code by ROM physical address. */
typedef struct PsxBiosKeyMap {
  uint32_t kernel_ram_lo; /* RAM offset of the kernel copy */
  uint32_t kernel_size;   /* bytes of the kernel copy */
  uint32_t kernel_rom_lo; /* ROM physical address it is copied from */
  uint32_t shell_ram_lo;  /* RAM offset of the shell copy; size 0 = no shell */
  uint32_t shell_size;
  uint32_t shell_rom_lo; /* ROM physical address it is copied from */
} PsxBiosKeyMap;

/* What a BIOS dispatch unit hands the dispatcher. */
typedef struct PsxBiosDispatchUnit {
  const PsxBiosDispatchRow *rows;
  uint32_t row_count;
  PsxBiosKeyMap keys;
} PsxBiosDispatchUnit;

/* Game dispatch table row; sorted by key & 0x1FFFFFFF. */
typedef struct PsxGameDispatchRow {
  uint32_t key;         /* KSEG0 guest address */
  uint32_t resume;      /* 0 for an entry, the key for a continuation point */
  uint32_t first_range; /* first row of the code-range table */
  uint32_t range_count; /* 0: never run compiled */
  PsxGuestFn fn;        /* the function, or the owner of the continuation */
} PsxGameDispatchRow;

typedef struct PsxGameCodeRange {
  uint32_t start;  /* KSEG0 address */
  uint32_t length; /* bytes */
} PsxGameCodeRange;

typedef struct PsxGameDispatchTable {
  const PsxGameDispatchRow *rows;
  uint32_t row_count;
  const PsxGameCodeRange *ranges;
  uint32_t range_count;
} PsxGameDispatchTable;

bool dirty_ram_text_native_ok_ranges(const PsxGameCodeRange *ranges, uint32_t count);
bool dirty_ram_text_native_ok_ranges_from(const PsxGameCodeRange *ranges, uint32_t count);

/* Kernel-call emulation hook: non-zero when it handled the call. */
typedef int32_t (*PsxBiosHleHook)(CPUState *ctx, uint32_t physical_address);

/* Dispatcher globals. */
extern int32_t g_psx_dispatch_depth;
extern int32_t g_psx_call_bail;
extern uint64_t g_psx_bail_first;
extern uint64_t g_psx_bail_resolved;
extern uint64_t g_psx_bail_flattened;
extern uint64_t g_dispatch_static_hits;
extern uint32_t g_debug_current_func_addr;
extern PsxBiosHleHook g_psx_bios_hle_hook;
extern int32_t g_psx_cps_mode;

/* Backend registry and the active backend. */
#define PSX_BIOS_REGISTRY_MAX 8u
extern const PsxBiosBackend *psx_bios_registry[PSX_BIOS_REGISTRY_MAX];
extern uint32_t psx_bios_registry_count;
extern const PsxBiosBackend *psx_bios_active;
extern PsxBiosImage psx_bios_image;
extern const PsxBiosKernelBody *psx_bios_kernel_bodies;
extern uint32_t psx_bios_kernel_body_count;

/* Run guest code at an address / a guest call until it returns to ret. */
void psx_dispatch(CPUState *ctx, uint32_t address);
void psx_dispatch_call(CPUState *ctx, uint32_t address, uint32_t return_address);

const PsxBiosBackend *psx_bios_bundled(void);
int psx_bios_has_selectable(void);
const PsxBiosBackend *psx_bios_find(const char *name);
int32_t psx_bios_activate(const PsxBiosBackend *backend);
/* Adds a linked backend to the registry (the BIOS dispatch unit's start-up
 * constructor); returns 0 when the registry is full or backend is null. */
int psx_bios_register(const PsxBiosBackend *backend);
/* Returns the dispatcher's counters, depth, bail, hook and the generated-code
 * bookkeeping to start-up state and deactivates the backend; the registry
 * is kept. */
void psx_dispatch_reset(void);

/* The dispatcher proper, shared by every BIOS dispatch unit. */
uint32_t psx_bios_dispatch_key(const PsxBiosKeyMap *keys, uint32_t address);
const PsxBiosDispatchRow *psx_bios_table_find(const PsxBiosDispatchRow *rows, uint32_t count,
                                              uint32_t key);
void psx_bios_dispatch_run(const PsxBiosDispatchUnit *unit, CPUState *ctx, uint32_t address,
                           uint32_t return_address);

/* Game-table search and compiled dispatch, shared by the game dispatch unit. */
const PsxGameDispatchRow *psx_game_table_find(const PsxGameDispatchTable *table, uint32_t address);
int32_t psx_game_table_native_ok(const PsxGameDispatchTable *table, uint32_t address, int full);
int32_t psx_game_dispatch_compiled_run(const PsxGameDispatchTable *table, CPUState *ctx,
                                       uint32_t address);

/* Lookups of the game dispatch unit. */
int32_t psx_game_address_in_text(uint32_t address);
int32_t psx_game_text_native_ok_full(uint32_t address);
int32_t psx_game_is_function_entry(uint32_t address);
int32_t psx_dispatch_game_compiled(CPUState *ctx, uint32_t address);

/* Forwarders of the game dispatch unit to the code-generation host, which
 * the host front end calls; texts is the game's table of 14 generator texts
 * (kCodegenConfig). */
struct RecompLauncherCConfig;
uint8_t psx_game_codegen_setup_apply(struct RecompLauncherCConfig *config);
void psx_game_codegen_relaunch_or_exit(const char *disc_path);
void psx_game_codegen_forward_if_built(uint32_t argc, char **argv);
uint8_t tarvel_codegen_host_apply(struct RecompLauncherCConfig *config, const char *const *texts);
void tarvel_codegen_host_relaunch_or_exit(const char *disc_path);
void tarvel_codegen_host_forward_if_built(const char *const *texts, uint32_t argc, char **argv);

/* =========================================================================
 * [COPIES] Cycle, load and partial-word routines.
 * Every generated unit carries these as static copies so the compiler can
 * inline them; the runtime's own code uses the same bodies.  The bodies are
 * psx_inl_*; the ten public names are wrappers, unless the including unit
 * defines PSX_RUNTIME_EXTERN_COPIES to define external copies itself.
 * ========================================================================= */

/* Commit m cycles: the common tail of every charge. */
static inline void psx_inl_commit(uint32_t m) {
  if (PSX_UNLIKELY(g_event_step_conservative || g_ls_replay_active)) {
    psx_advance_cycles_slow(m);
    return;
  }
  psx_cycle_count += m;
  if (!psx_in_device_service &&
      (psx_next_service_cycle == 0 || psx_cycle_count >= psx_next_service_cycle))
    psx_devices_service_to_now();
}

static inline void psx_inl_advance_cycles(uint32_t n) {
  uint32_t batch = g_psx_cyc_batch;
  if (batch != 0) {
    g_psx_cyc_batch = 0;
    g_psx_cyc_batch_limit = 0;
    if ((uint32_t)(batch + n) < batch)
      psx_inl_commit(batch);
    else
      n += batch;
  }
  psx_inl_commit(n);
}

/* Detaches the local accumulator and commits its value plus the batch. */
static inline void psx_inl_fold_local_acc(uint32_t *acc) {
  uint32_t old = *acc;
  uint32_t batch = g_psx_cyc_batch;
  *acc = 0;
  g_psx_cyc_local_acc = NULL;
  g_psx_cyc_batch = 0;
  g_psx_cyc_batch_limit = 0;
  if ((uint32_t)(old + batch) < old) {
    psx_inl_commit(old);
    psx_inl_commit(batch);
  } else {
    psx_inl_commit(old + batch);
  }
  g_psx_cyc_local_acc = acc;
}

/* Every case of a charge; the common one is inlined below. */
PSX_OUT_OF_LINE void psx_inl_cyc_charge_full(uint32_t n) {
  uint32_t old, s, limit;
  if (PSX_UNLIKELY(g_ls_replay_active || g_event_step_conservative)) {
    psx_inl_advance_cycles(n);
    return;
  }
  if (PSX_UNLIKELY(psx_in_device_service)) {
    psx_cycle_count += n;
    return;
  }
  if (PSX_UNLIKELY(g_psx_cyc_local_acc != NULL)) {
    uint32_t *acc = g_psx_cyc_local_acc;
    uint32_t sum = *acc + n;
    if (sum >= *acc && sum <= 0x0FFFFFFFu) {
      *acc = sum;
      return;
    }
    psx_inl_fold_local_acc(acc);
    *acc = n;
    return;
  }
  old = g_psx_cyc_batch;
  s = old + n;
  if (PSX_UNLIKELY(s < old)) { /* 32-bit carry */
    g_psx_cyc_batch = 0;
    g_psx_cyc_batch_limit = 0;
    psx_inl_commit(old);
    psx_inl_commit(n);
    return;
  }
  if (g_psx_cyc_bb_defer > 0) {
    g_psx_cyc_batch = s;
    return;
  }
  if (old != 0) {
    if (s < g_psx_cyc_batch_limit) {
      g_psx_cyc_batch = s;
    } else {
      g_psx_cyc_batch = 0;
      g_psx_cyc_batch_limit = 0;
      psx_inl_commit(s);
    }
    return;
  }
  /* Empty batch: bound it by the next service point, at most 64 cycles. */
  limit = 1;
  if (psx_next_service_cycle > psx_cycle_count) {
    uint64_t ahead = psx_next_service_cycle - psx_cycle_count;
    limit = ahead < 64 ? (uint32_t)ahead : 64u;
  }
  g_psx_cyc_batch_limit = limit;
  if (s < limit)
    g_psx_cyc_batch = s;
  else
    psx_inl_commit(s);
}

PSX_HOT_INLINE void psx_inl_cyc_charge(uint32_t n) {
  /* With no replay, stepping mode, device service or local accumulator, a
   * charge that stays inside the batch only grows it: always inside
   * generated code, and below the batch's limit outside it. */
  if (PSX_LIKELY((g_ls_replay_active | g_event_step_conservative | psx_in_device_service) == 0 &&
                 g_psx_cyc_local_acc == NULL)) {
    uint32_t old = g_psx_cyc_batch, s = old + n;
    if (PSX_LIKELY(s >= n) &&
        (g_psx_cyc_bb_defer > 0 || (old != 0 && s < g_psx_cyc_batch_limit))) {
      g_psx_cyc_batch = s;
      return;
    }
  }
  psx_inl_cyc_charge_full(n);
}

PSX_OUT_OF_LINE void psx_inl_fold_local_acc_cold(uint32_t *acc) { psx_inl_fold_local_acc(acc); }

/* Inlined at every block end: the common flush is a test and a commit. */
PSX_HOT_INLINE void psx_inl_cyc_batch_flush(void) {
  uint32_t batch;
  if (PSX_UNLIKELY(g_psx_cyc_local_acc != NULL && *g_psx_cyc_local_acc != 0))
    psx_inl_fold_local_acc_cold(g_psx_cyc_local_acc);
  batch = g_psx_cyc_batch;
  if (batch != 0) {
    g_psx_cyc_batch = 0;
    g_psx_cyc_batch_limit = 0;
    psx_inl_commit(batch);
  }
}

/* The instruction fetch at a block head or a new 16-byte line: a hit changes
 * nothing in any mode and is answered inline; everything else is
 * psx_icache_fetch's. */
PSX_HOT_INLINE void psx_inl_icache_fetch(CPUState *ctx, uint32_t pc) {
  if (PSX_LIKELY(g_psx_icache_tv[(pc & 0xFFCu) >> 2] == pc)) return;
  psx_icache_fetch(ctx, pc);
}

/* Spend the credit of the absorbing register or pay one cycle, then give up
 * the credits of every register the instruction names. */
PSX_HOT_INLINE void psx_inl_step_spend(CPUState *ctx, uint32_t mask) {
  uint8_t *credit = &ctx->ld_credit[ctx->ld_credit_reg & 31u];
  if (*credit > 0)
    (*credit)--;
  else
    psx_inl_cyc_charge(1);
  mask &= ~1u;
  while (mask != 0) {
#if (defined(__GNUC__) || defined(__clang__)) && !defined(__TINYC__)
    unsigned n = (unsigned)__builtin_ctz(mask);
#else
    unsigned n = 1;
    while (((mask >> n) & 1u) == 0) n++;
#endif
    ctx->ld_credit[n] = 0;
    mask &= mask - 1u;
  }
}

PSX_HOT_INLINE void psx_inl_cyc_step(CPUState *ctx, uint32_t mask) {
  uint8_t pending;
  psx_inl_step_spend(ctx, mask);
  /* Retire the pending load. */
  pending = ctx->ld_pending_reg;
  ctx->ld_credit[pending] = (uint8_t)ctx->ld_pending_credit;
  ctx->ld_last_retired = pending;
  ctx->ld_credit_reg = (uint8_t)(ctx->ld_credit_reg | (pending & 31u));
  ctx->ld_pending_reg = (uint8_t)PSX_REG_NONE;
}

/* Load-delay bookkeeping of a RAM load into rt; returns 0 when the model is
 * off (the load then costs nothing). Always inlined with the RAM loads below,
 * like the step: the generator's constant register and mask fold into
 * straight-line stores. */
PSX_HOT_INLINE int psx_inl_load_timing(CPUState *ctx, uint32_t rt, uint32_t mask) {
  uint8_t p;
  if (PSX_UNLIKELY(g_psx_load_delay < 0)) g_psx_load_delay = psx_load_delay_enabled() ? 1 : 0;
  if (!g_psx_load_delay) return 0;
  psx_inl_step_spend(ctx, mask);
  /* Retire with cancellation: a load into the previous load's register
   * drops the earlier load's credit. */
  p = ctx->ld_pending_reg;
  if (p == rt) p = 0;
  ctx->ld_credit[p] = (uint8_t)ctx->ld_pending_credit;
  ctx->ld_last_retired = p;
  ctx->ld_pending_reg = (uint8_t)PSX_REG_NONE;
  /* A new access ends the absorption of the previous one. */
  ctx->ld_credit[(p & 31u) | ctx->ld_credit_reg] = 0;
  ctx->ld_credit_reg = 0;
  ctx->ld_pending_credit = 5;
  /* 5 cycles when a load retired at this instruction, 7 when none did. */
  psx_inl_cyc_charge(5u | ((uint32_t)(ctx->ld_last_retired >> 4) & 2u));
  ctx->ld_pending_reg = (uint8_t)rt;
  return 1;
}

/* RAM read at a mirrored offset; an access running past the end of the
 * 2 MiB wraps into the next mirror instead of reading past the buffer. */
static inline uint32_t psx_inl_ram_word(uint32_t address) {
  uint32_t off = address & 0x1FFFFFu, v;
  if (PSX_LIKELY(off <= 0x1FFFFCu)) {
    memcpy(&v, g_psx_ram + off, 4);
    return v;
  }
  return (uint32_t)g_psx_ram[off] | ((uint32_t)g_psx_ram[(off + 1) & 0x1FFFFFu] << 8) |
         ((uint32_t)g_psx_ram[(off + 2) & 0x1FFFFFu] << 16) |
         ((uint32_t)g_psx_ram[(off + 3) & 0x1FFFFFu] << 24);
}

static inline uint16_t psx_inl_ram_half(uint32_t address) {
  uint32_t off = address & 0x1FFFFFu;
  uint16_t v;
  if (PSX_LIKELY(off <= 0x1FFFFEu)) {
    memcpy(&v, g_psx_ram + off, 2);
    return v;
  }
  return (uint16_t)(g_psx_ram[off] | (g_psx_ram[0] << 8));
}

PSX_HOT_INLINE uint32_t psx_inl_cyc_load_word(CPUState *ctx, uint32_t address, uint32_t rt,
                                              uint32_t mask) {
  if (PSX_UNLIKELY(g_ls_mode || (address & 0x1F800000u) || g_ds_recording))
    return psx_cyc_load_word_slow(ctx, address, rt, mask);
  psx_inl_load_timing(ctx, rt, mask);
  return psx_inl_ram_word(address);
}

PSX_HOT_INLINE uint16_t psx_inl_cyc_load_half(CPUState *ctx, uint32_t address, uint32_t rt,
                                              uint32_t mask) {
  if (PSX_UNLIKELY(g_ls_mode || (address & 0x1F800000u) || g_ds_recording))
    return psx_cyc_load_half_slow(ctx, address, rt, mask);
  psx_inl_load_timing(ctx, rt, mask);
  return psx_inl_ram_half(address);
}

static inline uint32_t psx_inl_lwl(CPUState *ctx, uint32_t address, uint32_t old, uint32_t rt,
                                   uint32_t mask) {
  uint32_t w = psx_inl_cyc_load_word(ctx, address & ~3u, rt, mask);
  switch (address & 3u) {
    case 0:
      return (old & 0x00FFFFFFu) | (w << 24);
    case 1:
      return (old & 0x0000FFFFu) | (w << 16);
    case 2:
      return (old & 0x000000FFu) | (w << 8);
    default:
      return w;
  }
}

static inline uint32_t psx_inl_lwr(CPUState *ctx, uint32_t address, uint32_t old, uint32_t rt,
                                   uint32_t mask) {
  uint32_t w = psx_inl_cyc_load_word(ctx, address & ~3u, rt, mask);
  switch (address & 3u) {
    case 0:
      return w;
    case 1:
      return (old & 0xFF000000u) | (w >> 8);
    case 2:
      return (old & 0xFFFF0000u) | (w >> 16);
    default:
      return (old & 0xFFFFFF00u) | (w >> 24);
  }
}

static inline void psx_inl_swl(CPUState *ctx, uint32_t address, uint32_t v) {
  uint32_t aligned = address & ~3u, m = ctx->read_word(aligned), w;
  switch (address & 3u) {
    case 0:
      w = (m & 0xFFFFFF00u) | (v >> 24);
      break;
    case 1:
      w = (m & 0xFFFF0000u) | (v >> 16);
      break;
    case 2:
      w = (m & 0xFF000000u) | (v >> 8);
      break;
    default:
      w = v;
      break;
  }
  ctx->write_word(aligned, w);
}

static inline void psx_inl_swr(CPUState *ctx, uint32_t address, uint32_t v) {
  uint32_t aligned = address & ~3u, m = ctx->read_word(aligned), w;
  switch (address & 3u) {
    case 0:
      w = v;
      break;
    case 1:
      w = (m & 0x000000FFu) | (v << 8);
      break;
    case 2:
      w = (m & 0x0000FFFFu) | (v << 16);
      break;
    default:
      w = (m & 0x00FFFFFFu) | (v << 24);
      break;
  }
  ctx->write_word(aligned, w);
}

#ifdef PSX_RUNTIME_EXTERN_COPIES
void psx_cyc_step(CPUState *ctx, uint32_t mask);
void psx_cyc_charge(uint32_t cycles);
void psx_cyc_batch_flush(void);
void psx_advance_cycles(uint32_t cycles);
uint32_t psx_cyc_load_word(CPUState *ctx, uint32_t address, uint32_t rt, uint32_t mask);
uint16_t psx_cyc_load_half(CPUState *ctx, uint32_t address, uint32_t rt, uint32_t mask);
uint32_t psx_lwl(CPUState *ctx, uint32_t address, uint32_t old, uint32_t rt, uint32_t mask);
uint32_t psx_lwr(CPUState *ctx, uint32_t address, uint32_t old, uint32_t rt, uint32_t mask);
void psx_swl(CPUState *ctx, uint32_t address, uint32_t value);
void psx_swr(CPUState *ctx, uint32_t address, uint32_t value);
#else
PSX_HOT_INLINE void psx_cyc_step(CPUState *ctx, uint32_t mask) { psx_inl_cyc_step(ctx, mask); }
static inline void psx_cyc_charge(uint32_t cycles) { psx_inl_cyc_charge(cycles); }
PSX_HOT_INLINE void psx_cyc_batch_flush(void) { psx_inl_cyc_batch_flush(); }
static inline void psx_advance_cycles(uint32_t cycles) { psx_inl_advance_cycles(cycles); }
PSX_HOT_INLINE uint32_t psx_cyc_load_word(CPUState *ctx, uint32_t address, uint32_t rt,
                                          uint32_t mask) {
  return psx_inl_cyc_load_word(ctx, address, rt, mask);
}
PSX_HOT_INLINE uint16_t psx_cyc_load_half(CPUState *ctx, uint32_t address, uint32_t rt,
                                          uint32_t mask) {
  return psx_inl_cyc_load_half(ctx, address, rt, mask);
}
static inline uint32_t psx_lwl(CPUState *ctx, uint32_t address, uint32_t old, uint32_t rt,
                               uint32_t mask) {
  return psx_inl_lwl(ctx, address, old, rt, mask);
}
static inline uint32_t psx_lwr(CPUState *ctx, uint32_t address, uint32_t old, uint32_t rt,
                               uint32_t mask) {
  return psx_inl_lwr(ctx, address, old, rt, mask);
}
static inline void psx_swl(CPUState *ctx, uint32_t address, uint32_t value) {
  psx_inl_swl(ctx, address, value);
}
static inline void psx_swr(CPUState *ctx, uint32_t address, uint32_t value) {
  psx_inl_swr(ctx, address, value);
}
#endif

#ifdef __cplusplus
}
#endif

#endif /* PSX_RUNTIME_H */
