/* memory_internal.h - the memory bus as the rest of the core sees it.
 *
 * What other core files (DMA glue, save states, the interpreter, code
 * coherence, the host) need of the bus beyond the six accessors and the
 * charged-load entry points that psx_runtime.h declares: lifecycle, raw
 * decode, I/O window, interrupt registers, mod windows, the store
 * bookkeeping structures, and the table through which the bus reaches the
 * devices and tools that live outside this library.  Compiles as C and C++.
 *
 * Sections:
 *   [STORAGE]    sizes, lifecycle, host pointers
 *   [ACCESS]     raw decode, I/O window, interrupt registers, charged loads
 *   [MODS]       mod memory windows
 *   [COUNTERS]   counters, I_MASK trace, RAM-word record
 *   [COHERENCE]  code-coherence structures every RAM store updates
 *   [HOOKS]      device windows and tool hooks registered by their owners
 */
#ifndef PSX_CORE_MEMORY_INTERNAL_H
#define PSX_CORE_MEMORY_INTERNAL_H

#include <stdint.h>

#include "psx-runtime/core/psx_runtime.h"

#ifdef __cplusplus
extern "C" {
#endif

/* =========================================================================
 * [STORAGE]
 * ========================================================================= */

#define PSX_RAM_SIZE 0x200000u        /* 2 MiB main RAM, mirrored 4x in 8 MiB */
#define PSX_SCRATCHPAD_SIZE 0x400u    /* 1 KiB data cache used as RAM */
#define PSX_BIOS_ROM_SIZE 0x80000u    /* 512 KiB BIOS ROM */
#define PSX_MOD_WINDOW_SIZE 0x100000u /* each of the two mod windows */
#define PSX_RAM_PAGES 512u            /* 4 KiB pages of RAM */

/* Results of memory_init. The message has been written to stderr already;
 * the caller decides whether the program ends (the host exits with 1). */
typedef enum MemoryInitResult {
  MEMORY_INIT_OK = 0,
  MEMORY_INIT_CANNOT_OPEN = -1, /* "FATAL: cannot open BIOS file: %s" */
  MEMORY_INIT_SHORT_FILE = -2   /* "FATAL: BIOS file %s is %zu bytes (expected %d)" */
} MemoryInitResult;

/* Zeroes RAM, scratchpad and the bus registers, resets the code-coherence
 * state and loads the first 512 KiB of the BIOS file (a longer file is
 * accepted).  On an error the ROM and its checksums are left as they were. */
int memory_init(const char *bios_path);
/* Returns the whole module, including what memory_init keeps (mod windows,
 * cache control, counters, trace, status-register pointer, switches and the
 * filter arming), to its start-up state; the ROM is cleared.  Hooks stay. */
void memory_reset(void);

uint8_t *memory_get_ram_ptr(void);
uint8_t *memory_get_scratchpad_ptr(void);
const uint8_t *memory_get_bios_rom_ptr(void);
/* Sum modulo 2^32 of the ROM's 131,072 little-endian words. */
uint32_t memory_get_bios_checksum(void);
/* Standard CRC-32 of the 512 KiB ROM image (compare with PsxBiosImage.crc32). */
uint32_t memory_get_bios_crc32(void);

void memory_set_sr_ptr(uint32_t *sr);
uint32_t memory_get_sr(void);
void memory_clear_low_boot_scratch(void);

/* This game's PC-keyed store filters act only while armed; the host arms
 * them for this game's disc, so other guest programs never meet them. */
void memory_set_game_store_filters(int armed);
int memory_game_store_filters_armed(void);

/* A filter over the value that particular store instructions put into RAM:
 * a store whose PC (g_debug_last_store_pc, compared in its low 29 bits) is
 * one of pcs stores filter(address, value) instead, cut to its width. The
 * game-options persistence uses it at each option's initialising store. At
 * most PSX_STORE_VALUE_FILTER_PCS PCs; a null filter or no PCs disarms.
 * Installed once by the host: memory_init leaves it as it is. */
typedef uint32_t (*PsxStoreValueFilter)(uint32_t address, uint32_t value);
#define PSX_STORE_VALUE_FILTER_PCS 32
void memory_set_store_value_filter(const uint32_t *pcs, int count, PsxStoreValueFilter filter);

/* Makes the environment switches unresolved again (read on next use). */
void memory_switches_reset(void);
void memory_timing_switches_reset(void);
void memory_imask_trace_reset(void);

/* =========================================================================
 * [ACCESS]
 * ========================================================================= */

uint32_t psx_read_word_raw(uint32_t address);
uint16_t psx_read_half_raw(uint32_t address);
void psx_write_word_raw(uint32_t address, uint32_t value);
void psx_write_half_raw(uint32_t address, uint16_t value);
void psx_write_byte_raw(uint32_t address, uint8_t value);

uint32_t psx_guest_read_word(uint32_t address);
uint16_t psx_guest_read_half(uint32_t address);
uint8_t psx_guest_read_byte(uint32_t address);

/* I/O window by physical address 0x1F801000..0x1F803FFF. */
uint32_t mmio_read32(uint32_t p);
uint16_t mmio_read16(uint32_t p);
uint8_t mmio_read8(uint32_t p);
void mmio_write32(uint32_t p, uint32_t value);
void mmio_write16(uint32_t p, uint16_t value);
void mmio_write8(uint32_t p, uint8_t value);

/* Interrupt registers; the storage lives with the interrupt controller. */
extern uint32_t i_stat;
extern uint32_t i_mask;
void psx_irq_refresh_cause_ip2(void);
void psx_devices_mmio_sync(void);
void interrupt_write_mask_masked(uint32_t value, uint32_t lanes, uint32_t width);
/* Root counters of this library: the default timer window of the hooks. */
uint32_t timers_read(uint32_t p);
void timers_write(uint32_t p, uint32_t value);

extern uint32_t mem_ctrl[16];
extern uint32_t ram_size_reg;
extern uint32_t cache_ctrl;

/* Charged loads off the inline path (the word/half slow forms, LWC2 and the
 * byte load are declared in psx_runtime.h). */
void psx_cyc_load_word_timing_only(CPUState *ctx, uint32_t address, uint32_t rt, uint32_t mask);
void psx_cyc_load_timing(CPUState *ctx, uint32_t address, uint32_t width, uint32_t rt,
                         uint32_t mask);
void psx_cyc_readmem(CPUState *ctx, uint32_t p, uint32_t width, uint32_t base, uint32_t rt);
/* Bus wait state of a load from physical p (I/O waits follow PSX_MMIO_WAIT). */
uint32_t psx_mmio_read_wait(uint32_t p, uint32_t width);

/* =========================================================================
 * [MODS]
 * ========================================================================= */

uint32_t psx_mod_memory_alloc(uint32_t len, uint32_t align);
uint32_t psx_mod_gpu_dma_memory_alloc(uint32_t len, uint32_t align);
uint32_t psx_mod_gpu_dma_resolve_address(uint32_t address);
extern uint32_t mod_memory_used;
extern uint32_t mod_gpu_dma_memory_used;

/* =========================================================================
 * [COUNTERS]
 * ========================================================================= */

extern uint64_t g_guest_store_count;
extern uint64_t g_mmio_access_count;
extern int32_t g_shadow_mmio_watch;
extern int64_t g_shadow_mmio_hits;
extern uint64_t g_vblank_ack_count;

#define PSX_IMASK_TRACE_SIZE 4096u
typedef struct ImaskTraceRecord {
  uint32_t old_mask;
  uint32_t new_mask;
  uint32_t func_addr; /* g_debug_current_func_addr */
  uint32_t store_pc;  /* g_debug_last_store_pc */
  uint8_t width;      /* 8, 16 or 32 */
  uint8_t bit7_set;   /* bit 7 went 0 -> 1 */
  uint8_t bit7_clear; /* bit 7 went 1 -> 0 */
  uint8_t in_exception;
} ImaskTraceRecord;

const ImaskTraceRecord *memory_get_imask_trace(uint32_t *out_index, uint32_t *out_count);
uint32_t memory_get_imask_bit7_set_count(void);
uint32_t memory_get_imask_bit7_clear_count(void);

#define PSX_D44_RAM_OFFSET 0x79D44u
#define PSX_D44_RING_SIZE 32u
typedef struct D44Record {
  uint64_t seq;
  uint32_t new_value;
  uint32_t old_value;
  uint32_t store_pc;
  int32_t dma_depth;
  uint32_t dma_channel;
  uint32_t dma_madr;
  uint32_t dma_bcr;
  uint32_t frame;
} D44Record;
extern D44Record g_d44_ring[PSX_D44_RING_SIZE];
extern uint64_t g_d44_seq;

/* =========================================================================
 * [COHERENCE] Page numbers are RAM offset >> 12; page bitmaps are 16 words,
 * bit (page & 31) of word page >> 5.  Word bitmaps hold bit (offset >> 2)
 * & 31 of word offset >> 7, 32 words (128 bytes) per page.
 * ========================================================================= */

#define PSX_KBLESS_MAX_BODIES 4096u

extern uint32_t dirty_ram_bitmap[16];
extern uint32_t g_dirty_ram_code_gen;
extern const uint8_t *text_ref_image;
extern uint32_t text_ref_lo, text_ref_hi;
extern uint32_t text_modified_bitmap[16];
extern uint32_t text_diverged_bitmap[16];
extern uint32_t g_text_diverged_pages;
extern int32_t kbless_enabled; /* -1 unresolved, 0 off, 1 on */
extern uint32_t s_kb_lo, s_kb_span, s_kb_rom_off;
extern uint8_t kbless_state[PSX_KBLESS_MAX_BODIES]; /* 0 unknown, 1 verified, 2 diverged */
extern const PsxBiosKernelBody *kbless_bodies;      /* set when verification resolves */
extern uint32_t kbless_body_count;
extern uint64_t kbless_native_hits, kbless_verifies, kbless_mismatches, kbless_invalidations;
extern uint32_t overlay_watch_bitmap[16];
extern uint32_t overlay_page_gen[PSX_RAM_PAGES];
extern uint32_t g_dirty_ram_exec_page_bitmap[16];
extern uint32_t g_dirty_ram_exec_pc_bitmap[16384];
extern uint32_t g_dirty_ram_dispatch_pc_bitmap[16384];

/* Cached code-range verdicts of the game's dispatch rows (a verdict that the
 * row's code in RAM still equals the reference image).  A cached verdict
 * holds while g_code_verdict_epoch is unchanged; the epoch moves on at every
 * store into a word of a translated code range (g_code_word_bitmap, one bit
 * per RAM word), and at every change of the state a verdict reads: dirty
 * pages and their generation, the reference image, the text window, a state
 * load and every RAM writer that bypasses the store path (they all call
 * dirty_ram_mark_executable_range or the restore functions). */
extern uint32_t g_code_word_bitmap[16384];
extern uint32_t g_code_verdict_epoch;
/* Marks the words of these ranges as translated code (clearing the rest) and
 * voids every cached verdict. */
void dirty_ram_code_words_set(const PsxGameCodeRange *ranges, uint32_t count);
/* Voids every cached verdict (the epoch never takes the value 0). */
void dirty_ram_code_verdicts_void(void);
static inline void dirty_ram_code_verdicts_void_inline(void) {
  if (++g_code_verdict_epoch == 0) g_code_verdict_epoch = 1;
}
/* What the cached verdicts were made under beside the epoch: the dirty-page
 * generation and the text window, which many hands write (the window
 * directly by the host), compared at each ask instead. */
typedef struct CodeVerdictBasis {
  uint32_t code_gen;
  uint32_t floor;
  uint32_t image_lo;
} CodeVerdictBasis;
extern CodeVerdictBasis g_code_verdict_basis;
extern uint32_t g_overlay_region_floor;
extern uint32_t g_text_image_lo;
/* Takes the current basis and voids every cached verdict. */
void dirty_ram_code_verdict_rebase(void);
/* Whether the cached verdicts were made under the current basis. */
static inline int dirty_ram_code_verdict_basis_current(void) {
  return g_code_verdict_basis.code_gen == g_dirty_ram_code_gen &&
         g_code_verdict_basis.floor == g_overlay_region_floor &&
         g_code_verdict_basis.image_lo == g_text_image_lo;
}
/* The current epoch; voids the cached verdicts first when the dirty-page
 * generation or the text window changed since the last call. */
static inline uint32_t dirty_ram_code_verdict_epoch(void) {
  if (PSX_UNLIKELY(!dirty_ram_code_verdict_basis_current())) dirty_ram_code_verdict_rebase();
  return g_code_verdict_epoch;
}
static inline int dirty_ram_is_code_word(uint32_t offset) {
  return (int)((g_code_word_bitmap[(offset >> 7) & 16383u] >> ((offset >> 2) & 31u)) & 1u);
}

/* What memory_init does to these: every bitmap and generation cleared, the
 * generation bumped, verification unresolved with an empty window and every
 * verdict unknown. */
void dirty_ram_bitmaps_reset_for_init(void);
/* Resets to unknown each set verdict of a body whose RAM range holds o. */
void dirty_ram_kbless_invalidate_at(uint32_t offset);

/* =========================================================================
 * [HOOKS] Filled by the owners of the devices and tools; a null slot is a
 * device that is absent (reads 0, writes dropped) or a tool that is off.
 * ========================================================================= */

typedef struct MemoryBusHooks {
  /* I/O register windows. */
  uint16_t (*sio_read)(uint32_t p);
  void (*sio_write)(uint32_t p, uint32_t value);
  void (*sio_tick)(uint32_t cycles);
  uint32_t (*dma_read)(uint32_t p);
  void (*dma_write)(uint32_t p, uint32_t value);
  void (*dma_write_masked)(uint32_t p, uint32_t value, uint32_t lanes);
  uint32_t (*timers_read)(uint32_t p);
  void (*timers_write)(uint32_t p, uint32_t value);
  uint8_t (*cdrom_read)(uint32_t p);
  void (*cdrom_write)(uint32_t p, uint8_t value);
  uint32_t (*gpu_read_gpustat)(void);
  uint32_t (*gpu_read_gpuread)(void);
  void (*gpu_write_gp0)(uint32_t word);
  void (*gpu_write_gp1)(uint32_t word);
  void (*gpu_set_gp0_source)(uint32_t guest_address);
  uint32_t (*mdec_read)(uint32_t p);
  void (*mdec_write)(uint32_t p, uint32_t value);
  uint16_t (*spu_read)(uint32_t p);
  void (*spu_write)(uint32_t p, uint16_t value);
  /* Memory-card port. */
  int (*card_data_writes_check)(uint32_t offset, uint32_t value, uint32_t width);
  /* When set, the check above acts only while *card_data_watch_armed (it
   * answers 0 and changes nothing otherwise): stores skip it meanwhile. */
  const bool *card_data_watch_armed;
  int (*sio_card_should_hold_imask_bit7)(void);
  void (*sio_card_handoff_on_imask)(uint32_t old_mask, uint32_t new_mask);
  /* DMA context published while a transfer runs (pointers to its globals). */
  const int32_t *dma_exec_depth;
  const uint32_t *dma_initiator_pc;
  const int32_t *dma_cur_ch;
  const uint32_t *dma_cur_madr;
  const uint32_t *dma_cur_bcr;
  /* Interrupt delivery: non-zero inside a runtime-entered handler. */
  int32_t (*in_exception)(void);
  /* Native overlays. */
  void (*overlay_flush_pending_cycles)(void);
  void (*overlay_loader_note_code_write)(void);
  void (*overlay_loader_active_write_check)(uint32_t offset, uint32_t width);
  /* Load/store recording and replay, data shards. */
  uint32_t (*ls_read_hook)(uint32_t address, uint32_t width, uint32_t value);
  void (*ls_write_hook)(uint32_t address, uint32_t width, uint32_t value);
  const int32_t *ls_suppress_record;
  void (*ds_note_read)(uint32_t address, uint32_t width);
  void (*ds_note_write)(uint32_t address, uint32_t width);
  void (*ds_note_dma_write)(void);
  /* Diagnostics. */
  void (*parity_trace_note_write)(uint32_t offset, uint32_t width, uint32_t pc);
  const int32_t *ram_read_watch_active;
  void (*ram_read_watch)(uint32_t offset, uint32_t value);
  CPUState *const *debug_cpu; /* the registered context (debug_cpu_ptr) */
  uint32_t (*frame_count)(void);
} MemoryBusHooks;

/* Replaces the whole table; the table is copied.  NULL restores the start-up
 * table, in which only the root counters of this library are present. */
void memory_bus_set_hooks(const MemoryBusHooks *hooks);
/* The installed table, for an owner that fills its own slots. */
MemoryBusHooks *memory_bus_hooks(void);

#ifdef __cplusplus
}
#endif

#endif /* PSX_CORE_MEMORY_INTERNAL_H */
