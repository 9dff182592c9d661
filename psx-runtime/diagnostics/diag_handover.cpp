// Hand-over points to subsystems this program does not have yet: the host
// front end's presenter counters, netplay, the
// load/store verifier's suspension counter and the OpenGL back end's VRAM
// read-back. Each
// answers exactly what the absent subsystem means (no loader, no rollback);
// the subsystem's own issue replaces the body here. The host's frame counter
// comes from the host once it registers it.
#include "psx-runtime/diagnostics/diag_internal.h"

#include <cstring>

#include "psx-runtime/core/scheduler.h"
#include "psx-runtime/overlays/overlays.h"

namespace {
uint64_t (*s_host_frame_count)(void);
}

extern "C" void diag_set_host_frame_counter(uint64_t (*frame_count)(void)) { s_host_frame_count = frame_count; }

extern "C" uint64_t diag_host_frame_count(void) { return s_host_frame_count ? s_host_frame_count() : 0; }

extern "C" void diag_overlay_loader_state(DiagOverlayLoaderState* out) {
  std::memset(out, 0, sizeof *out);
  out->inprogress = overlay_loader_native_inprogress();
  out->load_freeze = overlay_loader_load_frozen();
  uint32_t regions = 0, last_crc = 0;
  int32_t found = 0;
  overlay_loader_get_status(&out->active, &out->valid_count, &regions, nullptr, 0, nullptr, 0, nullptr, 0, nullptr,
                            &last_crc, &found);
  out->regions_checked = regions;
  out->last_crc = last_crc;
  out->last_file_found = found;
  overlay_loader_get_reload_debug(nullptr, nullptr, &out->registered, nullptr, nullptr, nullptr, nullptr, nullptr);
  overlay_loader_get_counters(&out->loads, &out->invalidations, nullptr, &out->disp_native, &out->disp_interp,
                              &out->stale_blocked, nullptr, nullptr, nullptr, nullptr, &out->revalidations);
}

extern "C" int diag_netplay_is_resimulating(void) { return 0; }

extern "C" void diag_host_present_counters(uint32_t* slow_count, int32_t* vsync_disabled) {
  if (slow_count) *slow_count = 0;
  if (vsync_disabled) *vsync_disabled = 0;
}

// The verifier's own counter: raised and lowered as its suspension calls do.
extern "C" void diag_ls_suppress_begin(void) { g_ls_suppress_record++; }
extern "C" void diag_ls_suppress_end(void) {
  if (g_ls_suppress_record > 0) g_ls_suppress_record--;
}

extern "C" uint32_t diag_overlay_native_region(void) { return 0; }

// Only the software renderer is reachable from here: its VRAM is the GPU's.
extern "C" void diag_renderer_sync_vram(void) {}
