/* Function-entry hooks of every dispatch: the dispatch tail, the stack-domain
 * ring, the bail ledger feed, game-start detection and the armed function
 * trace. Compiles as C and as C++. */
#ifndef PSX_CORE_FNTRACE_H
#define PSX_CORE_FNTRACE_H

#include <stdbool.h>
#include <stdint.h>

#include "psx-runtime/core/psx_runtime.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Subsystems told about dispatches and the game's start; empty slots are
 * subsystems that are not present. */
typedef struct PsxFntraceHooks {
  void (*mod_runtime_on_dispatch)(uint32_t target);
  void (*text_xlate_on_dispatch)(CPUState* ctx, uint32_t target);
  void (*cdrom_notify_game_started)(void);
  void (*boot_state_trigger_capture)(CPUState* ctx);
  /* Code coherence: whether the game's code image is registered, and the
   * baseline reset when the game starts. */
  bool (*text_image_registered)(void);
  void (*clear_image_baseline)(void);
  /* The host's frame counter (0 when absent). */
  uint32_t (*host_frame)(void);
} PsxFntraceHooks;

void psx_fntrace_set_hooks(const PsxFntraceHooks* hooks); /* copied; NULL clears */

/* fntrace_record and fntrace_is_game_started are declared in psx_runtime.h. */
void fntrace_set_game_range(uint32_t entry_pc, uint32_t range);
void fntrace_maybe_mark_game_started(CPUState* ctx, uint32_t target);
void fntrace_mark_game_started(CPUState* ctx);
void fntrace_arm(uint32_t pc);
void fntrace_arm_clear(void);
uint32_t fntrace_arm_count(void);
uint32_t fntrace_arm_get(uint32_t index);
/* Arms from the text of an environment variable: numbers, "all" or -1, 0. */
void fntrace_arm_from_env(const char* name);
void fntrace_arm_from_text(const char* text);
void fntrace_clear(void);
uint64_t fntrace_seq(void);
/* The record at seq (nine words: frame, target, r31, r4..r7, r19, r29), or
 * NULL when it is not retained. */
const uint32_t* fntrace_entry(uint64_t seq);
/* The stamps of diagnostic trace records: the host frame counter (the
 * host_frame hook, 0 without one) and the guest cycle count. */
uint32_t parity_host_frame(void);
uint64_t parity_host_cycle(void);
/* True once a dispatch to a target below physical 0x40 froze the instruction
 * log (and the dispatch trace); unfreeze lets both record again. */
bool fntrace_insn_log_frozen(void);
void fntrace_insn_log_unfreeze(void);
/* The dispatch tail (the last 128 dispatches) and the stack-domain ring (the
 * last 512 switches of the guest stack pointer to another 64 KiB domain):
 * record n in slot n % capacity, NULL once it is no longer held. */
#define PSX_DISP_TAIL 128u
#define PSX_SPDOM_RING 512u
typedef struct PsxDispTailRecord {
  uint64_t cycle;
  uint32_t target, r31, r29;
} PsxDispTailRecord;
typedef struct PsxSpdomRecord {
  uint64_t seq, cycle;
  uint32_t prev_sp, new_sp, target, r31, tcb, frame;
} PsxSpdomRecord;
uint64_t psx_disp_tail_count(void);
const PsxDispTailRecord* psx_disp_tail_entry(uint64_t seq);
uint64_t psx_spdom_count(void);
const PsxSpdomRecord* psx_spdom_entry(uint64_t seq);
/* Returns the module to its start-up state (tests, new runs). */
void fntrace_reset(void);

#ifdef __cplusplus
}
#endif

#endif
