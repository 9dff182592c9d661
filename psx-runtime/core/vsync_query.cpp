// The vertical-sync query shortcut: the game dispatcher asks it before every
// compiled game function. Nothing configures a function for it in this
// system, so it never takes a call and the compiled function always runs.
#include "psx-runtime/core/psx_runtime.h"

extern "C" bool psx_vsync_query_hle_try(CPUState* ctx, uint32_t pc) {
  (void)ctx;
  (void)pc;
  return false;
}
