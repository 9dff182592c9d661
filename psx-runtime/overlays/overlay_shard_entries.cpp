// Slots 0 to 3 of the shard callback table.
//
// The cycle charge is the loader's own copy of the execution core's charge,
// so shard code charges cycles exactly as compiled code does. The guest call
// and the two interrupt checks are hand-over points: the loader's interrupt
// policy (unit calls, suppression and its rate limit, cycle budget, CD-ROM
// rules) and the call probe are not built yet, so each hands straight to the
// execution core as compiled code would, with no policy applied. Their
// builder replaces these three bodies.
#include "psx-runtime/overlays/overlay_shard_entries.h"

extern "C" int32_t overlay_dispatch_call_probed(CPUState* ctx, uint32_t target, uint32_t return_address) {
  psx_dispatch_call(ctx, target, return_address);
  return 0;
}

extern "C" void overlay_ci_wrapper(CPUState* ctx) { psx_check_interrupts(ctx); }

extern "C" void overlay_ci_at_wrapper(CPUState* ctx, uint32_t resume_pc) { psx_check_interrupts_at(ctx, resume_pc); }

extern "C" void overlay_shard_advance_cycles(uint32_t cycles) { psx_advance_cycles(cycles); }
