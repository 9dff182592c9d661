// Hand-over points to execution-core services not built yet.
//
// The idle-note suppression counter is kept here until the core's idle-loop
// detection reads it; the call cross-probe is never armed; the load/store
// recorder of the shadow run never starts, so a shadow run always counts as
// unrecorded and its interpreted reference run stands. Their builder moves
// them into the core and deletes this file.
#include "psx-runtime/overlays/overlay_core_handover.h"

extern "C" {

int32_t g_idle_note_suppress = 0;

int32_t dirty_ram_xprobe_call_note(CPUState*, uint32_t, uint32_t, int32_t) { return 0; }

int32_t ls_shadow_record_begin(void) { return 0; }

void ls_shadow_abort(void) {}
}
