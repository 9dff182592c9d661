// The loader's entries for shard code in slots 0 to 3 of the callback table:
// guest calls through the dispatcher, the interrupt checks at native block
// exits, and the cycle charge; and the interpreter's call into native code.
// Internal to psx-runtime/overlays.
#pragma once

#include <cstdint>

#include "psx-runtime/core/psx_runtime.h"

extern "C" {
int32_t overlay_dispatch_call_probed(CPUState* ctx, uint32_t target, uint32_t return_address);
void overlay_ci_wrapper(CPUState* ctx);
void overlay_ci_at_wrapper(CPUState* ctx, uint32_t resume_pc);
// The execution core's cycle charge: a pending batch is committed with the
// charge (apart when the sum does not fit in 32 bits).
void overlay_shard_advance_cycles(uint32_t cycles);
int overlay_loader_call_native(CPUState* ctx, uint32_t target);
int overlay_loader_dispatch(CPUState* ctx, uint32_t target);
}
