// The interpreter's table of neighbours in other libraries (native overlays,
// mods, function trace, debug server).  Kept in its own object so that code
// coherence can reach it without pulling in the interpreter.
#include "psx-runtime/core/interp.h"

namespace {
PsxInterpHooks s_interp_hooks;
}

extern "C" void psx_interp_set_hooks(const PsxInterpHooks* hooks) {
  s_interp_hooks = hooks ? *hooks : PsxInterpHooks{};
}

extern "C" PsxInterpHooks* psx_interp_hooks(void) { return &s_interp_hooks; }
