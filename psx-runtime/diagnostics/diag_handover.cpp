// The debug server's calls into neighbouring modules, in one place: the
// core's execution verification and instruction log, data shards, the
// vertical-sync query, idle skip figures, the native-overlay loader's state,
// native region and shadow detail, and text translation's report. The one
// hand-over point left is the loader's watch of its first region, which the
// loader does not keep: it answers "never valid".
#include "psx-runtime/diagnostics/diag_internal.h"

#include <cstdio>
#include <cstring>

#include "psx-runtime/core/datashard.h"
#include "psx-runtime/core/exec_verify.h"
#include "psx-runtime/core/idle_skip.h"
#include "psx-runtime/core/interp.h"
#include "psx-runtime/core/scheduler.h"
#include "psx-runtime/overlays/overlay_capture.h"
#include "psx-runtime/overlays/overlays.h"
#include "psx-runtime/text_xlate/text_xlate.h"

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

// The verifier's suspension around each debug command.
extern "C" void diag_ls_suppress_begin(void) { ls_suppress_begin(); }
extern "C" void diag_ls_suppress_end(void) { ls_suppress_end(); }

extern "C" uint32_t diag_overlay_native_region(void) { return overlay_loader_native_inprogress(); }

// ---- Native overlays: the first region's watch and the shadow detail -------------

// The loader keeps no watch of its first region: never valid.
extern "C" void diag_overlay_region0(DiagOverlayRegion0* out) {
  if (out) *out = DiagOverlayRegion0{};
}
extern "C" int diag_overlay_shadow_detail_json(char* buf, int size) {
  return (int)overlay_loader_dump_shadow_detail(buf, size);
}

// ---- The interpreter's instruction log ----------------------------------------------

extern "C" uint64_t diag_dirty_insn_log(DirtyRamInsnLogRecord* out) {
  if (out) *out = g_dirty_ram_insn_log;
  return g_dirty_ram_insn_log_seq;
}

// ---- Data shards, vertical-sync query, idle skip -----------------------------------

extern "C" void diag_ds_set_enabled(int on) { ds_set_enabled(on); }
extern "C" int diag_ds_stats_json(char* buf, int size) { return ds_stats_json(buf, size); }

extern "C" void diag_vsync_query_set_enabled(int on) { psx_vsync_query_hle_set_enabled(on); }
extern "C" void diag_vsync_query_set_horizon_enabled(int on) { psx_vsync_query_hle_set_horizon_enabled(on); }
extern "C" void diag_vsync_query_set_extra_horizon_enabled(int on) {
  psx_vsync_query_hle_set_extra_horizon_enabled(on);
}
extern "C" int diag_vsync_query_stats_json(char* buf, int size) { return psx_vsync_query_hle_stats_json(buf, size); }

extern "C" void diag_idle_skip_stats(DiagIdleSkipStats* out) {
  if (!out) return;
  out->skips = g_idle_skip_count;
  out->cycles_skipped = g_idle_skip_cycles;
  out->last_pc = g_idle_skip_last_pc;
  out->last_quantum = g_idle_skip_last_quantum;
}

// ---- Lockstep probes and the cross-probe --------------------------------------------

extern "C" void diag_ls_set_window(int lo, int hi) { ls_set_window(lo, hi); }
extern "C" void diag_ls_set_record_only(int on) { ls_set_record_only(on); }
extern "C" int diag_ls_get_diverge_json(char* buf, int size) { return ls_get_diverge_json(buf, size); }
extern "C" void diag_ls_func_set_window(int lo, int hi) { ls_func_set_window(lo, hi); }
extern "C" void diag_ls_func_set_record_only(int on) { ls_func_set_record_only(on); }
extern "C" int diag_ls_get_func_json(char* buf, int size) { return ls_get_func_json(buf, size); }

extern "C" void diag_xprobe_arm(int frame_trip, int stk_kb, int warmup) {
  dirty_ram_xprobe_arm(frame_trip, stk_kb, warmup);
}
extern "C" int diag_xprobe_json(char* buf, int size) { return dirty_ram_xprobe_json(buf, size); }
extern "C" void diag_xprobe_watch_set(const char* text) { dirty_ram_xprobe_watch_set(text); }
extern "C" int diag_xprobe_watch_count(void) { return dirty_ram_xprobe_watch_count(); }
extern "C" int diag_xprobe_watch_get(int index, uint32_t* pc) { return dirty_ram_xprobe_watch_get(index, pc); }

// ---- Text translation --------------------------------------------------------------

extern "C" int diag_text_xlate_debug_json(const char* sub, char* out, int size) {
  return (int)text_xlate_debug_json(sub, out, size);
}
