/* Dispatcher: turns a guest address into execution of generated code.
 *
 * Every BIOS dispatch unit hands its table and key map to
 * psx_bios_dispatch_run, which folds the address to a dispatch key, emulates
 * the A0/B0/C0 kernel-call trampolines, routes game addresses to the
 * interpreter side, calls the generated function and follows `pc` until the
 * guest leaves it at 0 or returns to the caller's return address (with the
 * bail protocol for calls that do not return cleanly).  The game dispatch
 * unit's lookups search their table through psx_game_table_find.  Lookups
 * of the registered tables are memoised (the tables are constant), and so
 * are the game rows' code-range verdicts while they hold.
 *
 * Sections: [STATE] [KEYS] [SEARCH] [MEMO] [TRAMPOLINES] [DISPATCH] [GAME]
 */
#include <assert.h>
#include <string.h>

#include "psx-runtime/core/memory_internal.h"
#include "psx-runtime/core/psx_runtime.h"

/* [STATE] ----------------------------------------------------------------- */

/* Generated-code bookkeeping owned with the context. */
uint32_t g_psx_last_fn_entry;
uint32_t g_debug_last_store_pc;

int32_t g_psx_dispatch_depth;
int32_t g_psx_call_bail;
uint64_t g_psx_bail_first;
uint64_t g_psx_bail_resolved;
uint64_t g_psx_bail_flattened;
uint64_t g_dispatch_static_hits;
uint32_t g_debug_current_func_addr;
PsxBiosHleHook g_psx_bios_hle_hook;
/* Set by the dispatch units' start-up constructors; never cleared. */
int32_t g_psx_cps_mode;

#define PSX_PHYS_MASK 0x1FFFFFFFu
#define PSX_RAM_MIRRORS_END 0x800000u /* four 2 MiB RAM mirrors */
#define PSX_RAM_OFFSET_MASK 0x1FFFFFu
#define PSX_SCRATCHPAD_LO 0x1F800000u
#define PSX_SCRATCHPAD_HI 0x1F800400u

void debug_server_trace_dispatch(uint32_t key) { (void)key; /* no debug server in this build */ }

/* [KEYS] ------------------------------------------------------------------ */

uint32_t psx_bios_dispatch_key(const PsxBiosKeyMap *keys, uint32_t address) {
  uint32_t phys = address & PSX_PHYS_MASK;
  uint32_t k = phys < PSX_RAM_MIRRORS_END ? (address & PSX_RAM_OFFSET_MASK) : phys;
  /* The kernel is keyed by its RAM offset, the shell by its ROM address,
   * whichever of the two addresses the guest uses. */
  if (k - keys->kernel_rom_lo < keys->kernel_size)
    k = k - keys->kernel_rom_lo + keys->kernel_ram_lo;
  if (k - keys->shell_ram_lo < keys->shell_size) k = k - keys->shell_ram_lo + keys->shell_rom_lo;
  return k;
}

/* [SEARCH] ---------------------------------------------------------------- */

/* Bisection that narrows [base, base + n) to the last row whose key is not
 * above the one sought, then compares once.  It ends for every key (below
 * the first row, above the last, empty tables) and takes ceil(log2(count))
 * probes without data-dependent branches, which random dispatch targets
 * would mispredict. */
const PsxBiosDispatchRow *psx_bios_table_find(const PsxBiosDispatchRow *rows, uint32_t count,
                                              uint32_t key) {
  const PsxBiosDispatchRow *base = rows;
  uint32_t n = count;
  if (n == 0) return NULL;
  while (n > 1) {
    uint32_t half = n / 2;
    base = base[half].key <= key ? base + half : base;
    n -= half;
  }
  return base->key == key ? base : NULL;
}

const PsxGameDispatchRow *psx_game_table_find(const PsxGameDispatchTable *table, uint32_t address) {
  const PsxGameDispatchRow *base = table->rows;
  uint32_t key = address & PSX_PHYS_MASK;
  uint32_t n = table->row_count;
  if (n == 0) return NULL;
  while (n > 1) {
    uint32_t half = n / 2;
    base = (base[half].key & PSX_PHYS_MASK) <= key ? base + half : base;
    n -= half;
  }
  return (base->key & PSX_PHYS_MASK) == key ? base : NULL;
}

/* [MEMO] ------------------------------------------------------------------ */

/* Direct-mapped memos of the searches of one BIOS dispatch unit's table and
 * of the game dispatch table, misses included.  A slot's tag is the key with
 * bit 31 set (keys are physical addresses), so a zero slot never matches.
 * Asked with another table, a memo starts empty. */
#define MEMO_SLOTS 4096u
#define MEMO_TAG(key) ((key) | 0x80000000u)
#define MEMO_INDEX(key) (((key) >> 2) & (MEMO_SLOTS - 1u))

typedef struct BiosMemoSlot {
  uint32_t tag;
  const PsxBiosDispatchRow *row;
} BiosMemoSlot;

typedef struct GameMemoSlot {
  uint32_t tag;
  uint32_t verdict_epoch; /* the row's code ranges held at this epoch; 0 = not known */
  const PsxGameDispatchRow *row;
} GameMemoSlot;

static struct {
  const PsxBiosDispatchRow *bios_rows;
  uint32_t bios_row_count;
  const PsxGameDispatchTable *game_table;
  BiosMemoSlot bios[MEMO_SLOTS];
  GameMemoSlot game[MEMO_SLOTS];
} s_memo;

static const PsxBiosDispatchRow *bios_row_memo(const PsxBiosDispatchUnit *unit, uint32_t key) {
  BiosMemoSlot *slot;
  if (PSX_UNLIKELY(unit->rows != s_memo.bios_rows || unit->row_count != s_memo.bios_row_count)) {
    memset(s_memo.bios, 0, sizeof s_memo.bios);
    s_memo.bios_rows = unit->rows;
    s_memo.bios_row_count = unit->row_count;
  }
  slot = &s_memo.bios[MEMO_INDEX(key)];
  if (PSX_UNLIKELY(slot->tag != MEMO_TAG(key))) {
    slot->row = psx_bios_table_find(unit->rows, unit->row_count, key);
    slot->tag = MEMO_TAG(key);
  }
  return slot->row;
}

/* A new game table: the memo starts empty and the table becomes the set of
 * translated code words whose stores void the cached verdicts. */
PSX_OUT_OF_LINE void game_memo_take_table(const PsxGameDispatchTable *table) {
  memset(s_memo.game, 0, sizeof s_memo.game);
  s_memo.game_table = table;
  dirty_ram_code_words_set(table->ranges, table->range_count);
}

PSX_OUT_OF_LINE void game_memo_fill(const PsxGameDispatchTable *table, GameMemoSlot *slot,
                                    uint32_t address) {
  slot->row = psx_game_table_find(table, address);
  slot->tag = MEMO_TAG(address & PSX_PHYS_MASK);
  slot->verdict_epoch = 0;
}

/* The memo slot of the game row at address (the way taken when the slot
 * holds no verdict that still holds, see game_verdict_held). */
static inline GameMemoSlot *game_row_memo(const PsxGameDispatchTable *table, uint32_t address) {
  const uint32_t key = address & PSX_PHYS_MASK;
  GameMemoSlot *slot;
  /* The game dispatch unit asks with its one constant table. */
  if (PSX_UNLIKELY(table != s_memo.game_table)) game_memo_take_table(table);
  slot = &s_memo.game[MEMO_INDEX(key)];
  if (PSX_UNLIKELY(slot->tag != MEMO_TAG(key))) game_memo_fill(table, slot, address);
  return slot;
}

/* [TRAMPOLINES] ----------------------------------------------------------- */

/* The kernel-call vectors at 0xA0, 0xB0 and 0xC0 hold
 *   LUI t0, hi / ADDIU t0, t0, lo / JR t0 / NOP
 * which is carried out in place instead of being looked up.  Returns 0 when
 * the words are anything else. */
static int emulate_vector_trampoline(CPUState *ctx, uint32_t address, uint32_t phys) {
  uint32_t w0 = ctx->read_word(phys);
  uint32_t w1 = ctx->read_word(phys + 4);
  uint32_t w2 = ctx->read_word(phys + 8);
  uint32_t w3 = ctx->read_word(phys + 12);
  if ((w0 >> 16) != 0x3C08u || (w1 >> 16) != 0x2508u || w2 != 0x01000008u || w3 != 0) return 0;
  psx_icache_fetch(ctx, address);
  psx_cyc_step(ctx, 0x100); /* LUI t0 */
  psx_cyc_step(ctx, 0x100); /* ADDIU t0, t0 */
  psx_cyc_step(ctx, 0x101); /* JR t0 */
  psx_cyc_step(ctx, 0x001); /* NOP */
  ctx->r[8] = (w0 << 16) + (uint32_t)(int32_t)(int16_t)(w1 & 0xFFFFu);
  ctx->pc = ctx->r[8];
  return 1;
}

/* [DISPATCH] -------------------------------------------------------------- */

static int in_scratchpad(uint32_t sp) { return sp >= PSX_SCRATCHPAD_LO && sp < PSX_SCRATCHPAD_HI; }

static int same_phys(uint32_t a, uint32_t b) { return ((a ^ b) & PSX_PHYS_MASK) == 0; }

/* Runs whatever serves guest address a once; on return `pc` says where the
 * guest continues (0 = nowhere). */
static void dispatch_one(const PsxBiosDispatchUnit *unit, CPUState *ctx, uint32_t a, uint32_t ret) {
  const PsxBiosKeyMap *keys = &unit->keys;
  uint32_t phys = a & PSX_PHYS_MASK;
  const PsxBiosDispatchRow *row;
  uint32_t k;
  int shell, in_text, fresh;

  fntrace_record(ctx, a);
  ctx->pc = 0;

  /* Kernel-call emulation takes the call first. */
  if (g_psx_bios_hle_hook != NULL && g_psx_bios_hle_hook(ctx, phys) != 0) {
    ctx->pc = ctx->r[31];
    return;
  }
  if ((phys == 0xA0u || phys == 0xB0u || phys == 0xC0u) && emulate_vector_trampoline(ctx, a, phys))
    return;

  /* Game routing.  Once the game has started, the shell's RAM window holds
   * the game's executable, loaded over it. */
  shell = phys - keys->shell_ram_lo < keys->shell_size;
  in_text = psx_game_address_in_text(a) != 0;
  fresh = shell && in_text && dirty_ram_text_native_ok(phys);
  if ((fntrace_is_game_started() && shell) || fresh || (in_text && dirty_ram_is_dirty(phys))) {
    if (dirty_ram_dispatch(ctx, a, ret) != 0) return;
  }

  k = psx_bios_dispatch_key(keys, a);
  row = bios_row_memo(unit, k);
  /* A kernel routine whose RAM copy no longer equals the ROM never runs from
   * its generated function. */
  if (row != NULL && k - keys->kernel_ram_lo < keys->kernel_size &&
      !psx_kernel_bless_dispatchable(k))
    row = NULL;
  if (row != NULL) {
    g_debug_current_func_addr = k;
    debug_server_trace_dispatch(k);
    row->fn(ctx);
    g_dispatch_static_hits++;
    return;
  }
  if (dirty_ram_dispatch(ctx, a, ret) == 0) psx_unknown_dispatch(ctx, a, k);
}

void psx_bios_dispatch_run(const PsxBiosDispatchUnit *unit, CPUState *ctx, uint32_t address,
                           uint32_t ret) {
  const int32_t depth0 = g_psx_dispatch_depth++;
  const uint32_t sp0 = ctx->r[29];
  uint32_t a = address;

  for (;;) {
    dispatch_one(unit, ctx, a, ret);
    psx_rfe_escape_check(ctx); /* may leave by an escape */

    if (g_psx_call_bail) {
      if (ret != 0 && same_phys(ctx->pc, ret) && ctx->r[29] == sp0) {
        /* The level the guest returned to. */
        g_psx_call_bail = 0;
        g_psx_bail_resolved++;
        break;
      }
      if (depth0 != 0) { /* unwind to the outer level */
        g_psx_dispatch_depth--;
        return;
      }
      g_psx_call_bail = 0;
      g_psx_bail_flattened++;
      a = ctx->pc;
      continue;
    }

    if (ctx->pc == 0) {
      if (ret == 0) {
        g_psx_dispatch_depth--;
        if (depth0 == 0) psx_check_interrupts(ctx);
        return;
      }
      if (ctx->r[29] == sp0 && same_phys(ctx->r[31], ret)) break;
      /* The call did not come back to ret: begin a bail. */
      g_psx_bail_first++;
      g_psx_call_bail = 1;
      ctx->pc = ctx->r[31];
      if (depth0 != 0) {
        g_psx_dispatch_depth--;
        return;
      }
      g_psx_call_bail = 0;
      g_psx_bail_flattened++;
      a = ctx->r[31];
      continue;
    }

    if (ctx->pc != ret) {
      a = ctx->pc;
      continue;
    }

    /* pc == ret: done unless a deeper guest frame passed through ret.  A
     * switch between the RAM stack and a scratchpad stack also counts as
     * returned. */
    if (ctx->r[29] == sp0 ||
        (same_phys(ctx->r[31], ret) && in_scratchpad(sp0) != in_scratchpad(ctx->r[29])))
      break;
    a = ret;
  }

  /* Finish. */
  ctx->pc = 0;
  g_psx_dispatch_depth--;
  if (depth0 == 0) {
    psx_check_interrupts_at(ctx, ret);
    if (same_phys(ctx->pc, ret)) ctx->pc = 0;
  }
}

/* [GAME] ------------------------------------------------------------------ */

static const PsxGameCodeRange *row_ranges(const PsxGameDispatchTable *table,
                                          const PsxGameDispatchRow *row) {
  assert(row->first_range <= table->range_count &&
         row->range_count <= table->range_count - row->first_range);
  return &table->ranges[row->first_range];
}

/* Whether the row's code ranges still equal the reference image.  Only a
 * holding verdict is cached: a failing one is asked again each time, with
 * its counters. */
PSX_OUT_OF_LINE int row_native_ok_ask(const PsxGameDispatchTable *table, GameMemoSlot *slot,
                                      int full, uint32_t epoch) {
  const PsxGameDispatchRow *row = slot->row;
  const PsxGameCodeRange *ranges = row_ranges(table, row);
  const bool ok = full ? dirty_ram_text_native_ok_ranges(ranges, row->range_count)
                       : dirty_ram_text_native_ok_ranges_from(ranges, row->range_count);
  if (!ok) return 0;
  slot->verdict_epoch = epoch;
  return 1;
}

static inline int row_native_ok(const PsxGameDispatchTable *table, GameMemoSlot *slot, int full) {
  const uint32_t epoch = dirty_ram_code_verdict_epoch();
  if (PSX_LIKELY(slot->verdict_epoch == epoch)) return 1;
  return row_native_ok_ask(table, slot, full, epoch);
}

/* The memo slot of address when it holds a verdict that still holds (the
 * epoch is never 0, and only a row with code ranges gets a verdict), else
 * NULL.  It calls nothing and changes nothing, so that the common answer
 * needs no saved registers; on NULL the caller takes the full way, which
 * would change nothing here either. */
static inline GameMemoSlot *game_verdict_held(const PsxGameDispatchTable *table,
                                              uint32_t address) {
  const uint32_t key = address & PSX_PHYS_MASK;
  GameMemoSlot *slot = &s_memo.game[MEMO_INDEX(key)];
  if (table == s_memo.game_table && slot->tag == MEMO_TAG(key) &&
      dirty_ram_code_verdict_basis_current() && slot->verdict_epoch == g_code_verdict_epoch)
    return slot;
  return NULL;
}

/* The slot of a row that may run compiled at address, or NULL. */
PSX_OUT_OF_LINE GameMemoSlot *game_row_native_ok(const PsxGameDispatchTable *table,
                                                 uint32_t address, int full) {
  GameMemoSlot *slot = game_row_memo(table, address);
  if (slot->row == NULL || slot->row->range_count == 0) return NULL;
  return row_native_ok(table, slot, full) ? slot : NULL;
}

int32_t psx_game_table_native_ok(const PsxGameDispatchTable *table, uint32_t address, int full) {
  if (PSX_LIKELY(game_verdict_held(table, address) != NULL)) return 1;
  return game_row_native_ok(table, address, full) != NULL;
}

int32_t psx_game_dispatch_compiled_run(const PsxGameDispatchTable *table, CPUState *ctx,
                                       uint32_t address) {
  GameMemoSlot *slot = game_verdict_held(table, address);
  const PsxGameDispatchRow *row;
  if (PSX_UNLIKELY(slot == NULL)) {
    slot = game_row_native_ok(table, address, 0);
    if (slot == NULL) return 0;
  }
  row = slot->row;
  psx_check_interrupts_dispatch_entry(ctx, address);
  ctx->pc = row->resume;
  if (!psx_vsync_query_hle_try(ctx, address)) row->fn(ctx);
  return 1;
}
