/* What the modules of the diagnostics share among themselves: the calls
 * into neighbouring subsystems (diag_handover.cpp; where a subsystem keeps
 * no such state the call answers as it would when absent), the RAM peek
 * rule of both reports, and the seams the tests use. Not part of the public
 * interface. */
#ifndef PSX_DIAGNOSTICS_INTERNAL_H
#define PSX_DIAGNOSTICS_INTERNAL_H

#include <stdint.h>

#include "psx-runtime/diagnostics/diagnostics.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Host services ------------------------------------------------------------ */

/* The table the host registered; never null (an empty table while none is). */
const DiagHostServices* diag_host(void);
/* The host's presented-frame counter (0 until the host registers it). */
uint64_t diag_host_frame_count(void);
/* Renderer: brings the GPU's CPU copy of VRAM up to date with the drawing
 * back end before it is read (the OpenGL back end reads its frame buffer
 * back; nothing to do for the software renderer). */
void diag_renderer_sync_vram(void);

/* ---- Hand-over points ------------------------------------------------------ */

/* Native overlays: the loader's state as the report prints it, with the
 * compile driver's degraded reason. */
typedef struct DiagOverlayLoaderState {
  uint32_t inprogress;
  int32_t load_freeze;
  int32_t active, valid_count, registered;
  uint32_t regions_checked, last_crc;
  int32_t last_file_found, loads, invalidations, revalidations;
  uint64_t stale_blocked, disp_native, disp_interp;
  const char* degraded_reason; /* null: not degraded */
} DiagOverlayLoaderState;
void diag_overlay_loader_state(DiagOverlayLoaderState* out);

/* Netplay integration: non-zero while re-simulating after a rollback. */
int diag_netplay_is_resimulating(void);

/* Host presenter: slow presents and whether vsync was switched off. */
void diag_host_present_counters(uint32_t* slow_count, int32_t* vsync_disabled);
/* The host's audio output (zeros, and false, while the host has none). */
typedef struct DiagAudioOut {
  double fill_ms, target_ms, correction;
  uint64_t underruns, overflow_drops;
  int legacy;
  int32_t host_rate;
} DiagAudioOut;
bool diag_host_audio_out(DiagAudioOut* out);

/* Load/store verifier: its probes are suspended around every debug
 * command (nests; the end never goes below zero). */
void diag_ls_suppress_begin(void);
void diag_ls_suppress_end(void);

/* Native overlays: the physical entry of the native call running now
 * (0: none). */
uint32_t diag_overlay_native_region(void);

/* Native overlays: the loader's watch of its first region (its validity,
 * stores since it went stale, function span and live CRC; the loader keeps
 * none, so never valid) and its shadow detail as a JSON value. */
typedef struct DiagOverlayRegion0 {
  int32_t valid;
  uint32_t writes_since_invalid, fn_lo, fn_hi, crc_live;
} DiagOverlayRegion0;
void diag_overlay_region0(DiagOverlayRegion0* out);
int diag_overlay_shadow_detail_json(char* buf, int size);

/* The interpreter's instruction log: the latest record into *out and the
 * count of records logged (0, nothing written, while no log is kept). */
struct DirtyRamInsnLogRecord;
uint64_t diag_dirty_insn_log(struct DirtyRamInsnLogRecord* out);
/* The block log's record as one JSON object, in the order of its file form. */
struct DirtyRamBlockLogRecord;
void diag_write_dirty_block_json(FILE* out, const struct DirtyRamBlockLogRecord* record);

/* Data shards: the switch, and the statistics as object members without
 * braces (none while the feature is absent). */
void diag_ds_set_enabled(int on);
int diag_ds_stats_json(char* buf, int size);

/* Vertical-sync query shortcut: its three switches and its statistics as
 * members without braces (none while the shortcut's live parts are absent). */
void diag_vsync_query_set_enabled(int on);
void diag_vsync_query_set_horizon_enabled(int on);
void diag_vsync_query_set_extra_horizon_enabled(int on);
int diag_vsync_query_stats_json(char* buf, int size);

/* Idle skip: skips done, cycles skipped, PC and quantum of the last skip
 * (all zero while nothing skips). */
typedef struct DiagIdleSkipStats {
  uint64_t skips, cycles_skipped;
  uint32_t last_pc, last_quantum;
} DiagIdleSkipStats;
void diag_idle_skip_stats(DiagIdleSkipStats* out);

/* Lockstep divergence probes (block and function level): window, record-only
 * mode, and the first divergence as a JSON object. */
void diag_ls_set_window(int lo, int hi);
void diag_ls_set_record_only(int on);
int diag_ls_get_diverge_json(char* buf, int size);
void diag_ls_func_set_window(int lo, int hi);
void diag_ls_func_set_record_only(int on);
int diag_ls_get_func_json(char* buf, int size);

/* Cross-probe: arming, its record as a JSON object and its watched targets
 * (get: 1 and the target, 0 beyond the count). */
void diag_xprobe_arm(int frame_trip, int stk_kb, int warmup);
int diag_xprobe_json(char* buf, int size);
void diag_xprobe_watch_set(const char* targets);
int diag_xprobe_watch_count(void);
int diag_xprobe_watch_get(int index, uint32_t* out);

/* Text translation: the debug report of a sub-report ("stats" for null) as
 * a JSON value. */
int diag_text_xlate_debug_json(const char* sub, char* out, int size);

/* Set while a fatal-signal handler runs: the paths it reaches then write
 * with async-signal-safe calls only (no stdio). */
extern volatile int g_diag_in_signal_handler;

/* ---- Shared helpers ------------------------------------------------------- */

/* The debug hooks' RAM read watch, armed by the debug server: the window
 * [lo, hi) of guest addresses (active when lo < hi), and the host frame
 * whose reads are recorded (-1 disarms); arming a frame empties the records
 * and their overflow count. */
void debug_read_watch_set(uint32_t lo, uint32_t hi);
void debug_read_records_arm(int64_t frame);

/* Copies up to length bytes of guest memory at address by the peek rule
 * (scratchpad, main RAM below 8 MiB physical, else nothing); returns the
 * number of bytes copied. */
uint32_t diag_peek(uint32_t address, uint32_t length, uint8_t* out);
/* The target of a J/JAL 8 bytes below ra, or 0 with *found = 0. */
uint32_t diag_jal_target(uint32_t ra, int* found);

/* ---- Test seams ------------------------------------------------------------ */

/* Called between the provisional and the final report write (phase 1) and
 * halfway through writing each report file (phase 2). */
extern void (*g_diag_report_phase_hook)(int phase);

typedef struct HeartbeatSample {
  uint64_t frame, cyc, exc_re, dirty_insns;
  uint32_t cur_fn, store_pc, i_stat;
  uint16_t sio_stat, sio_ctrl;
  uint8_t in_exc, mc_max;
  int64_t wall;
  uint64_t tcp_ms;
  uint16_t t1_count;
  uint64_t t1_irq_fired;
} HeartbeatSample;

/* One watchdog tick on a given sample (the thread samples the emulation;
 * tests pass their own on a fake clock). Returns the kind classified. */
uint32_t freeze_watchdog_tick_with(const HeartbeatSample* sample);
/* Classification of the newest sample against the ring (no side effects). */
FreezeDumpPolicy* freeze_watchdog_policy(void);
void freeze_watchdog_reset(void);
/* Unknown-target table: occupied slots and the hits of phys (0 = absent). */
uint32_t crash_trace_unknown_unique_count(void);
uint64_t crash_trace_unknown_hits(uint32_t phys);
/* The unknown-dispatch ring's capacity. */
#define PSX_UNKNOWN_DISPATCH_RING 65536u
/* The table slot with the largest count (the lowest slot of a tie): its
 * address and count, and the count set to 0. False when every count is 0. */
bool crash_trace_unknown_take_max(uint32_t* phys, uint64_t* count);
/* Empties the table and counts again the addresses of the records the ring
 * still holds. */
void crash_trace_unknown_rebuild_unique(void);

#ifdef __cplusplus
}
#endif

#endif
