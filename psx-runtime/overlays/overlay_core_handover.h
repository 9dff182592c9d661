// Execution-core services the loader uses that the core does not offer yet;
// overlay_core_handover.cpp holds their identity forms, in one place.
#pragma once

#include <cstdint>

#include "psx-runtime/core/psx_runtime.h"

extern "C" {
// Idle-loop detection is held off while this is above 0.
extern int32_t g_idle_note_suppress;
// Developer cross-probe of guest calls from native code (phase 0 call,
// 1 return); answers 0 unless armed.
int32_t dirty_ram_xprobe_call_note(CPUState* ctx, uint32_t target, uint32_t return_address, int32_t phase);
// Load/store recorder of the shadow run: 1 when recording started.
int32_t ls_shadow_record_begin(void);
void ls_shadow_abort(void);
}
