// Hand-over points to subsystems this program does not have yet: the host
// front end's frame counter and presenter counters, the native-overlay loader and netplay. Each
// answers exactly what the absent subsystem means (no frames counted, no
// loader, no rollback); the subsystem's own issue replaces the body here.
#include "psx-runtime/diagnostics/diag_internal.h"

#include <cstring>

extern "C" uint64_t diag_host_frame_count(void) { return 0; }

extern "C" void diag_overlay_loader_state(DiagOverlayLoaderState* out) {
  std::memset(out, 0, sizeof *out);
}

extern "C" int diag_netplay_is_resimulating(void) { return 0; }

extern "C" void diag_host_present_counters(uint32_t* slow_count, int32_t* vsync_disabled) {
  if (slow_count) *slow_count = 0;
  if (vsync_disabled) *vsync_disabled = 0;
}
