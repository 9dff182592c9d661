// The loader's developer diagnostics that the dispatcher and the execution
// core call: the register fingerprint log. Internal to psx-runtime/overlays.
#pragma once

#include <cstdint>

#include "psx-runtime/core/psx_runtime.h"

// r0 to r31, HI, LO.
struct OverlayRegs {
  uint32_t w[34];
};

extern "C" {
int32_t overlay_fp_enabled(void);
void overlay_regs_snap(OverlayRegs* out, CPUState* ctx);
uint32_t overlay_fp_log(uint32_t address, const OverlayRegs* in, CPUState* ctx, int32_t native);
uint32_t overlay_regs_crc(CPUState* ctx);
}
