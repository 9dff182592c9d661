/* Data shards: memoised calls of guest functions. A shard holds the bytes of
 * RAM and scratchpad one call read (with their values), the bytes it wrote
 * (with their final values), the caller-saved registers it left and the
 * cycles it took; entered again with the same arguments and the same read
 * bytes, the shard is applied instead of running the function. Shards are
 * kept in memory and as "PDS1" files in the game's cache folder. Compiles
 * as C and as C++.
 */
#ifndef PSX_CORE_DATASHARD_H
#define PSX_CORE_DATASHARD_H

#include <stdbool.h>
#include <stdint.h>

#include "psx-runtime/core/psx_runtime.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The tracked space: RAM offsets 0..0x1FFFFF, then the scratchpad. */
enum {
  DS_TRACKED_BYTES = 0x200400,
  DS_SCRATCH_BASE = 0x200000,
  DS_BYTE_BUDGET = 4194304,
  DS_FILE_HEADER_BYTES = 124,
  DS_SAVED_REGS = 19, /* 1..15, 24, 25, HI, LO */
};

/* Sets the shard folder "<cache_root>/<game_id>/datashards" and makes it with
 * its missing parents. Nothing is set when either is null or the id holds a
 * path separator or "..". */
void ds_init(const char* cache_root, const char* game_id);
/* The shard folder ("" when unset). */
const char* ds_cache_dir(void);
void ds_set_enabled(int on);
/* The counters as JSON members (no braces); returns the formatted length. */
int ds_stats_json(char* buf, int size);

/* Memory bus and system-call path notes while a call is recorded. */
void ds_note_read(uint32_t address, uint32_t width);
void ds_note_write(uint32_t address, uint32_t width);
void ds_note_dma_write(void);
void ds_note_thread_switch(uint32_t from_tcb, uint32_t to_tcb);
void ds_note_mmio(void);

/* Entry of the guest function key: true when a shard was applied (the PC is
 * then the return address); false when the function is to run (a recording
 * may have been armed). */
bool psx_datashard_enter(CPUState* ctx, uint32_t key);
/* Return from the recorded function: completes the shard. */
void psx_datashard_ret(CPUState* ctx);

/* Start of a run, after the exec hooks were set: the memory bus's notes and
 * the thread-switch note filled. */
void ds_connect(void);
/* Start-up state: feature off, no shards, counters zero (the folder is kept). */
void ds_reset(void);

#ifdef __cplusplus
}
#endif

#endif /* PSX_CORE_DATASHARD_H */
