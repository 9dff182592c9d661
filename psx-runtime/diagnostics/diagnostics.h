/* diagnostics.h - what the rest of the program calls of the diagnostics: the
 * run report with the exit and crash handlers and the unknown-dispatch ring,
 * the unrecoverable stop (entered from the core's psx_fatal_halt), the
 * freeze watchdog with its heartbeat file and dumps, the device event ring,
 * the parity and device traces, the debug hooks with the registered guest
 * CPU, the services the host registers, and the debug server. Compiles as C
 * and C++.
 *
 * Sections: [REPORT] [STOP] [WATCHDOG] [EVENTS] [TRACES] [HOOKS] [HOST] [SERVER] */
#ifndef PSX_DIAGNOSTICS_H
#define PSX_DIAGNOSTICS_H

#include <stdint.h>
#include <stdio.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#include "psx-runtime/core/psx_runtime.h"

#ifdef __cplusplus
extern "C" {
#endif

struct PlatFaultInfo;

/* ---- [REPORT] Run report, exit and crash handlers ------------------------ */

/* Reason of the first fatal end (unrecoverable stop, abort, native fault);
 * null while the run is healthy. Suppresses the normal-exit report. */
extern const char* volatile g_psx_fatal_reason;

/* Installs the SIGINT/SIGTERM, abort and native-fault handlers and the exit
 * handler; returns the result of the exit-handler registration (0 = ok). */
int psx_crash_trace_install_handlers(void);
/* Names the path that ends the process (a constant text); null is ignored. */
void psx_crash_trace_set_exit_origin(const char* origin);
/* Builds psx_last_run_report.json and moves it into place (twice: before and
 * after the native stack walk). reason may be null; fault is null except
 * from the native-fault handler. No heap, no locks; not re-entrant (a call
 * made while one is writing returns at once). */
void psx_crash_trace_dump(const char* reason, const struct PlatFaultInfo* fault);

typedef struct PsxUnknownDispatchRecord {
  uint64_t seq;
  uint32_t addr, phys, ra, a0, a1;
  uint32_t frame; /* low 32 bits of the host frame counter */
} PsxUnknownDispatchRecord;

void psx_unknown_dispatch_record(uint32_t addr, uint32_t phys, uint32_t ra, uint32_t a0, uint32_t a1);
uint64_t crash_trace_unknown_seq_get(void);
void crash_trace_unknown_get(PsxUnknownDispatchRecord* out, uint32_t n);
/* No dispatch ring is kept: both return 0. */
uint64_t crash_trace_dispatch_seq_get(void);
uint32_t crash_trace_dispatch_ring_get(uint64_t n);
int ce_profile_json(char* buf, int size);

/* Fills the core's hook slots the diagnostics serve (unknown-dispatch
 * record, fail-fast run report, debug-server poll). */
void psx_diagnostics_connect_core(void);

/* Back to start-up state (tests): exit origin, fatal reason, unknown ring. */
void psx_crash_trace_reset(void);

/* ---- [STOP] Unrecoverable stop -------------------------------------------- */

/* The stop behind psx_fatal_halt: the first call writes the run report and
 * the last-gasp freeze dump; every call then ends the process with exit
 * code 1 (or, with a listening debug server, serves it forever). */
PSX_NORETURN void psx_unrecoverable_stop(const char* reason);

/* ---- [WATCHDOG] Freeze watchdog --------------------------------------------- */

typedef struct FreezeDumpPolicy {
  uint32_t automatic_dumps;
  uint32_t failed_dumps;
  uint32_t suppressed_events;
  uint32_t healthy_ticks;
  uint32_t episode_kind;
  uint32_t pending_kind;
  uint32_t failures[2]; /* index 0: kinds 2, 3, 5; index 1: kind 1 */
  uint32_t done[2];
  uint32_t in_episode;
} FreezeDumpPolicy;

enum {
  FREEZE_HEALTHY = 0,
  FREEZE_HARD = 1,
  FREEZE_REENTRY_STORM = 2,
  FREEZE_SLOW_FRAMES = 3,
  FREEZE_FATAL = 4,
  FREEZE_SPIN = 5,
};

/* Starts the watchdog thread on the first call (from the emulation thread). */
void freeze_heartbeat_start(const char* backend_name);
/* Last-gasp dump (kind 4), once per process; any thread. */
void freeze_heartbeat_fatal_dump(const char* reason);
bool freeze_dump_write(int64_t wall_epoch, uint64_t frame_count, uint64_t cycle_count,
                       uint64_t exception_reentry_blocks, uint32_t current_func, uint32_t last_store_pc,
                       uint32_t i_stat_value, uint32_t i_mask_value, uint32_t in_exception_flag,
                       uint64_t total_checks, int32_t dispatch_count, uint64_t exception_entries,
                       uint16_t sio_stat, uint16_t sio_ctrl, int32_t card_active, int32_t mc_max_state,
                       uint32_t tx_writes);
bool freeze_dump_format_path(char* buf, size_t size, const char* backend, int64_t epoch, uint32_t sequence);
bool freeze_dump_policy_observe(FreezeDumpPolicy* policy, uint32_t kind, bool suppress);
void freeze_dump_policy_record_result(FreezeDumpPolicy* policy, bool written);
void freeze_dump_main_stack_json(FILE* out);
int hb_format_cpu_scratchpad(char* buf, int size);
int hb_append_ram_peek(char* buf, int pos, int size, uint32_t address, uint32_t length);
/* Text of a wedge kind ("hard_freeze" ...; "unknown" for others). */
const char* freeze_wedge_kind_name(uint32_t kind);

/* ---- [EVENTS] Device event ring --------------------------------------------- */

enum {
  EVENT_IRQ_DELIVER = 1,
  EVENT_IRQ_GATE = 2,
  EVENT_ISTAT_RAISE = 3,
  EVENT_ISTAT_CHANGE = 4,
  EVENT_DMA_KICK = 5,
  EVENT_DMA_DONE = 6,
  EVENT_MODE = 7,
  EVENT_DMA_SCHED = 8,
  EVENT_ENQ = 9,
  EVENT_DEQ = 10,
};

void event_ring_record(int kind, int detail);
void event_ring_record_aux(int kind, int detail, uint32_t aux);
void event_ring_clear(void);
/* Writes the ring, oldest first, as a JSON array (null path: "event_ring.json");
 * returns the records written or -1. */
int event_ring_dump_file(const char* path);
int event_ring_dump_json(char* buf, int size, int count);

/* ---- [TRACES] Parity and device traces -------------------------------------- */

/* One parity record: a dispatch or a yield of the followed guest thread,
 * with its watched words and who last wrote each of them. */
typedef struct ParityTraceRecord {
  uint64_t seq;
  uint32_t frame;
  uint32_t kind; /* 0 dispatch ... 6 trigger (parity_kind_str) */
  uint64_t cycle;
  uint32_t cur_tcb, pc, ra, sp;
  uint32_t epc, state; /* words of the watched control block */
  uint32_t target;
  uint32_t w[6];       /* current values of the watched words */
  uint32_t wwpc[6];    /* last writer of each: PC, */
  uint64_t wwcy[6];    /* guest cycle, */
  uint32_t wwf[6];     /* host frame, */
  uint32_t wwt[6];     /* current thread */
} ParityTraceRecord;

enum { PARITY_TRACE_RING = 131072, DEVICE_TRACE_RING = 1048576, PARITY_TRACE_WATCH = 6 };

/* Stores the configuration: the thread control block to follow (0: every
 * thread), the trigger address (0: none), the offsets of the two words read
 * from the followed block, and up to six watched word addresses (count is
 * clamped to 0..6; the unused slots become 0). Also empties the read ring. */
void parity_trace_config(uint32_t watched_tcb, uint32_t trigger, uint32_t epc_off, uint32_t state_off,
                         const uint32_t* watch, int count);
/* Arming fills the core's dispatch and system-call slot and the bus's store
 * slot; disarming empties them again. */
void parity_trace_arm(int on);
int parity_trace_is_armed(void);
int parity_trace_is_frozen(void);
uint64_t parity_trace_total(void);
/* Empties both rings and the last-writer tables and unfreezes the trace. */
void parity_trace_reset(void);
/* One record while armed and not frozen (the run loop: kind 0 with the
 * dispatch target as pc and target; the system-call path: kind 3). */
void parity_trace_record(uint32_t kind, uint32_t pc, uint32_t ra, uint32_t sp, uint32_t target,
                         uint32_t (*read32)(CPUState* ctx, uint32_t address), CPUState* ctx);
/* A guest store of length bytes at address (a RAM offset) by pc. */
void parity_trace_note_write(uint32_t address, uint32_t length, uint32_t pc);
/* A guest read of a watched word (nothing calls it). */
void parity_trace_note_read(uint32_t address, uint32_t value, uint32_t pc);
uint64_t parity_trace_reads_total(void);
uint32_t parity_trace_reads_get(ParityTraceRecord* out, uint32_t count);
/* Copies the newest min(count, total, ring) records, oldest first. */
uint32_t parity_trace_get(ParityTraceRecord* out, uint32_t count);
/* "dispatch", "changethread", "rfe", "yield", "save", "restore", "trigger";
 * "?" beyond 6. */
const char* parity_kind_str(uint32_t kind);

typedef struct DeviceTraceRecord {
  uint64_t seq;
  uint64_t cycle;
  uint32_t frame;
  uint32_t source; /* the interrupt line (device_source_str) */
  uint32_t value;
} DeviceTraceRecord;

/* Arming fills the core's interrupt-raise slot; disarming empties it. */
void device_trace_arm(int on);
int device_trace_is_armed(void);
uint64_t device_trace_total(void);
void device_trace_reset(void);
void device_trace_note(uint32_t source, uint32_t value);
uint32_t device_trace_get(DeviceTraceRecord* out, uint32_t count);
/* "vblank", "gpu", "cdrom", "dma", "timer0".."timer2", "sio0", "sio1",
 * "spu", "pio"; "?" beyond 10. */
const char* device_source_str(uint32_t source);

/* ---- [HOOKS] Debug hooks and the registered guest CPU ------------------------ */

extern CPUState* volatile debug_cpu_ptr;

void debug_server_set_cpu(CPUState* cpu);
uint32_t debug_guest_ra(void);
uint32_t debug_guest_sp(void);
void debug_server_get_status(int* listening, int* port, int* listen_err);
uint64_t debug_server_get_tcp_stall_ms(void);
int debug_server_get_tcp_drops(void);
int debug_server_is_connected(void);
void debug_server_trace_ram_read_watch(uint32_t address, uint32_t value);
void debug_server_trace_write_check(uint32_t offset, uint32_t old_value, uint32_t new_value, uint32_t width);
void debug_server_trace_mmio_write(uint32_t physical, uint32_t value, uint32_t width);
void debug_server_trace_mmio_read(uint32_t physical, uint32_t value, uint32_t width);
void debug_server_log_restore_event(uint32_t kind, uint32_t pc, uint32_t code);
void debug_server_log_thread_event(uint32_t code, CPUState* ctx, uint32_t tcb_from, uint32_t tcb_to, uint32_t pc);
void debug_server_log_sio_write(uint32_t address);
void debug_server_wait_if_paused(void);
void debug_server_poll(void);
void debug_server_shutdown(void);
void debug_server_freeze_dump_wtrace_all_json(FILE* out, int cap);
void debug_server_freeze_dump_wtrace_json(FILE* out, int cap);
void debug_server_freeze_dump_frame_history_json(FILE* out, int cap);
void debug_server_freeze_dump_sio_pc_json(FILE* out, int cap);
void debug_server_freeze_dump_thread_trace_json(FILE* out, int cap);
void debug_server_freeze_dump_restore_trace_json(FILE* out, int cap);
void debug_server_freeze_dump_fn_entry_json(FILE* out, int cap);
void debug_server_freeze_dump_dirty_block_json(FILE* out, int cap);
/* Forgets the registered CPU (tests only; the program never clears it). */
void debug_hooks_reset(void);

/* ---- [HOST] Services of the host ----------------------------------------------
 * What the diagnostics read and switch in the host front end: one table the
 * host registers at start. An entry left null, or the whole table while none
 * is registered, reads as absent (0, nothing, or a null JSON value) and
 * switches nothing. */

/* One record of the host's present ring. */
typedef struct DiagPresentRecord {
  uint32_t frame;             /* the widescreen engine's frame */
  uint16_t display_w, display_h, present_w;
  uint16_t extra_w;           /* native-wide extra width */
  uint8_t path;               /* 0 blank, 1 native43, 2 wide, 3 canonical */
  uint8_t flag;               /* written 0 */
  uint8_t game_mode, native43;
  int32_t frames_since_tag;   /* 2147483647 when larger */
  uint16_t gte_verts, ovh_prims;
} DiagPresentRecord;

/* One edge of the host's disc-load state. */
typedef struct DiagLoadTransition {
  uint32_t frame, host_ms, load_run;
  uint8_t read, load, turbo;
} DiagLoadTransition;
typedef struct DiagFmvSettings {
  const char* config_path; /* null: none */
  int32_t auto_skip_fmv, no_xa_hold;
  uint32_t total_table, movie_id;
} DiagFmvSettings;

typedef struct DiagHostServices {
  /* Host front end. */
  uint64_t (*frame_count)(void);                       /* presented-frame counter */
  void (*present_counters)(uint32_t* slow_count, int32_t* vsync_disabled);
  int (*latency_summary_json)(char* buf, int size, int window);
  int (*latency_frames_json)(char* buf, int size, int count);
  int (*stack_profile_json)(char* buf, int size);
  uint64_t (*present_ring_total)(void);
  int (*present_ring_get)(uint64_t seq, DiagPresentRecord* out); /* 1 while held */
  void (*set_scanlines)(int on, float strength);       /* an out-of-range strength keeps the old one */
  int (*get_scanlines)(float* strength);
  void (*set_native_wide)(int on);                     /* recomputes the projection */
  int (*get_native_wide)(void);
  /* The audio output: 1 while it runs; its fill and target, underrun and
   * dropped frames, the resampler's rate correction, whether it runs in the
   * legacy push mode and its rate (0: unset). */
  int (*audio_out_stats)(double* fill_ms, double* target_ms, uint64_t* underruns, uint64_t* overflow_drops,
                         double* correction, int* legacy, int32_t* host_rate);
  /* Netplay: a started session, this machine its host, and the coordinated
   * save and load of a slot (non-zero: accepted). */
  int (*netplay_active)(void);
  int (*netplay_is_host)(void);
  int (*netplay_request_save)(int slot);
  int (*netplay_request_load)(int slot);
  /* Load acceleration: a set of 0 or 1 switches it, -1 only reads; the
   * switch afterwards. The frames run unthrottled. */
  int (*turbo_loads)(int set);
  uint64_t (*turbo_loads_frames)(void);
  /* The audio sink of accelerated loads: the switch as above, whether it
   * takes the audio now, and the SPU frames it discarded. */
  int (*turbo_audio_sink)(int set);
  int (*turbo_audio_sink_active)(void);
  uint64_t (*turbo_audio_sink_frames)(void);
  /* The disc-load transition ring (1 while seq is held). */
  uint64_t (*load_transition_total)(void);
  int (*load_transition_get)(uint64_t seq, DiagLoadTransition* out);
  /* The movie-skip settings and the game.toml in use. */
  void (*fmv_settings)(DiagFmvSettings* out);
  /* The presenter's shot of the next presented frame: a request for a path
   * (1 staged, 0 refused: headless, or no path), the shots written so far
   * and whether the last one was written. */
  int (*present_shot_request)(const char* path);
  uint32_t (*present_shot_seq)(void);
  int (*present_shot_ok)(void);
  /* Netplay's rollback controller is replaying ticks of an episode. */
  int (*netplay_is_resimulating)(void);
} DiagHostServices;

/* Copies the table (null: none registered). */
void diag_set_host_services(const DiagHostServices* services);

/* ---- [SERVER] Debug server ---------------------------------------------------- */

/* Starts the server: a positive port replaces 4370; reads the server's
 * environment switches, listens on 127.0.0.1, starts its I/O thread and
 * phase sampler and allocates its stores. 0 when listening, -1 when the
 * socket could not be made or bound (the server stays off). Nothing in the
 * player calls it. */
int debug_server_init(int port);

/* Hooks other subsystems may call whether or not the server runs (nothing
 * in this program calls them; tests do). */
/* The injected pad word of this frame (-1: none); each call takes a frame. */
int debug_server_get_input_override(void);
/* The four injected stick bytes (left X, left Y, right X, right Y) while the
 * axis override is on. */
bool debug_server_get_axis_override(int* out);
bool debug_server_turbo_enabled(void);
/* Records one frame into the frame history, the fingerprint ring and the
 * display ring. */
void debug_server_record_frame(void);
/* The cycle watch and the dirty-code break at a guest code address: true
 * when the break fired (it never pauses). */
bool debug_server_dirty_break_maybe_pause(uint32_t address, CPUState* cpu);
void debug_server_set_fmv_quiet(bool quiet);
bool debug_server_fmv_quiet(void);
bool debug_server_check_watchpoints(void);
void debug_server_log_call_entry_fn(uint32_t address);
void debug_server_log_call_entry_cpu(CPUState* cpu);
void debug_server_cyc_observe(uint32_t pc);
void debug_server_log_probe(uint32_t id, uint32_t value);
void psx_bioscall_record(uint32_t vector, uint32_t function, uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3,
                         uint32_t a4, uint32_t a5);

#ifdef __cplusplus
}
#endif

#endif
