// Hand-over points to subsystems this program does not have yet: netplay,
// the load/store verifier (its suspension counter, its lockstep probes and
// cross-probe), data shards, the live parts of the vertical-sync query
// shortcut, idle skipping's figures, the interpreter's instruction log,
// text translation and two parts of the native-overlay loader (its first
// region's watch and its shadow detail). Each answers exactly what the absent subsystem means (no
// rollback, nothing recorded, an empty report); the subsystem's own issue
// replaces the body here. The native-overlay loader's state is read from the
// loader itself.
#include "psx-runtime/diagnostics/diag_internal.h"

#include <cstdio>
#include <cstring>

#include "psx-runtime/core/interp.h"
#include "psx-runtime/core/scheduler.h"
#include "psx-runtime/overlays/overlay_capture.h"
#include "psx-runtime/overlays/overlays.h"

namespace {

// The report of a module that is not there: an empty object.
int empty_object(char* buf, int size) {
  if (!buf || size < 3) return 0;
  std::memcpy(buf, "{}", 3);
  return 2;
}

}  // namespace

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
  out->degraded_reason = autocompile_degraded_reason();
}

extern "C" int diag_netplay_is_resimulating(void) { return 0; }

// The verifier's own counter: raised and lowered as its suspension calls do.
extern "C" void diag_ls_suppress_begin(void) { g_ls_suppress_record++; }
extern "C" void diag_ls_suppress_end(void) {
  if (g_ls_suppress_record > 0) g_ls_suppress_record--;
}

extern "C" uint32_t diag_overlay_native_region(void) { return 0; }

// ---- Native overlays: the first region's watch and the shadow detail -------------

// The loader keeps no watch of its first region: never valid.
extern "C" void diag_overlay_region0(DiagOverlayRegion0* out) {
  if (out) *out = DiagOverlayRegion0{};
}
// The loader keeps no shadow detail: an empty report.
extern "C" int diag_overlay_shadow_detail_json(char* buf, int size) { return empty_object(buf, size); }

// ---- The interpreter's instruction log ----------------------------------------------

// No instruction log is kept yet: never logged.
extern "C" uint64_t diag_dirty_insn_log(DirtyRamInsnLogRecord*) { return 0; }

// ---- Data shards, vertical-sync query, idle skip -----------------------------------

extern "C" void diag_ds_set_enabled(int) {}
extern "C" int diag_ds_stats_json(char* buf, int size) {
  if (buf && size > 0) buf[0] = '\0';
  return 0;
}

extern "C" void diag_vsync_query_set_enabled(int) {}
extern "C" void diag_vsync_query_set_horizon_enabled(int) {}
extern "C" void diag_vsync_query_set_extra_horizon_enabled(int) {}
extern "C" int diag_vsync_query_stats_json(char* buf, int size) {
  if (buf && size > 0) buf[0] = '\0';
  return 0;
}

extern "C" void diag_idle_skip_stats(DiagIdleSkipStats* out) {
  if (out) *out = DiagIdleSkipStats{};
}

// ---- Lockstep probes and the cross-probe --------------------------------------------

extern "C" void diag_ls_set_window(int, int) {}
extern "C" void diag_ls_set_record_only(int) {}
extern "C" int diag_ls_get_diverge_json(char* buf, int size) { return empty_object(buf, size); }
extern "C" void diag_ls_func_set_window(int, int) {}
extern "C" void diag_ls_func_set_record_only(int) {}
extern "C" int diag_ls_get_func_json(char* buf, int size) { return empty_object(buf, size); }

extern "C" void diag_xprobe_arm(int, int, int) {}
extern "C" int diag_xprobe_json(char* buf, int size) { return empty_object(buf, size); }
extern "C" void diag_xprobe_watch_set(const char*) {}
extern "C" int diag_xprobe_watch_count(void) { return 0; }
extern "C" int diag_xprobe_watch_get(int, uint32_t*) { return 0; }

// ---- Text translation --------------------------------------------------------------

extern "C" int diag_text_xlate_debug_json(const char*, char* out, int size) { return empty_object(out, size); }
