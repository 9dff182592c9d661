/* Kernel-call emulation and boot skip over the compiled-in BIOS: six B0
 * event functions carried out natively, and a one-time return from the BIOS
 * shell so the game starts sooner. Both sit in the dispatcher's hook; every
 * kernel call that passes it is recorded in a ring for the debug server.
 * Compiles as C and as C++. */
#ifndef PSX_CORE_BIOS_HLE_H
#define PSX_CORE_BIOS_HLE_H

#include <stdint.h>

#include "psx-runtime/core/psx_runtime.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct PsxBiosHlePlanInput {
  int32_t call_emulation_requested;
  int32_t keep_intro;
  int32_t boot_skip_requested;
  int32_t image_has_deliver_event_anchor;
  int32_t image_has_shell_anchor;
  int32_t skip_allowed;
} PsxBiosHlePlanInput;

typedef struct PsxBiosHlePlan {
  int32_t call_emulation;
  int32_t boot_skip;
  int32_t warn_no_deliver_event_anchor;
  int32_t warn_no_shell_anchor;
} PsxBiosHlePlan;

typedef struct PsxHleRingRecord {
  uint64_t seq;
  uint64_t first_cycle;
  uint64_t last_cycle;
  uint32_t vector;   /* 0xA0, 0xB0, 0xC0, or the shell anchor for a skip */
  uint32_t function; /* t1 */
  uint32_t a0, a1, a2, a3;
  uint32_t ra;
  uint32_t result;
  uint32_t repeat;
  uint32_t tcb;
  uint8_t outcome;   /* 0 left to the compiled kernel, 1 emulated, 2 shell skipped */
  uint8_t in_exception;
} PsxHleRingRecord;

PsxBiosHlePlan* psx_bios_hle_plan(PsxBiosHlePlan* plan, const PsxBiosHlePlanInput* input);
/* psx_bios_hle_configure is declared in psx_runtime.h. */
int32_t bios_hle_dispatch(CPUState* ctx, uint32_t physical_address);
int psx_bios_hle_enabled(void);
int psx_bios_hle_boot_skip_enabled(void);
int psx_bios_hle_boot_turbo_active(void);
const char* psx_bios_hle_backend_name(void);
void hle_record(uint32_t vector, uint32_t function, CPUState* ctx, uint32_t result, uint8_t outcome);
uint64_t psx_hle_ring_seq(void);
const PsxHleRingRecord* psx_hle_ring_entry(uint64_t seq);
void hle_set_event_status(CPUState* ctx, uint32_t evcb_array, uint32_t status);
/* Clears the ring (tests; the ring otherwise lives for the process). */
void psx_hle_ring_reset(void);

#ifdef __cplusplus
}
#endif

#endif
