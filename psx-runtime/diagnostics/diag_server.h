/* What the debug server's modules share: the command table and its row
 * form, the reply helpers every command answers with, the request readers,
 * the image writer, the dump folder, the stores the command families read
 * and arm, and the seams the tests use. Not part of the public interface;
 * every function here runs on the emulation thread unless it says otherwise.
 *
 * Sections: [TABLE] [REPLY] [REQUEST] [FILES] [STORES] [SEAMS] */
#ifndef PSX_DIAGNOSTICS_SERVER_H
#define PSX_DIAGNOSTICS_SERVER_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#include "psx-runtime/devices/sio.h"
#include "psx-runtime/diagnostics/diagnostics.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- [TABLE] The command table ---------------------------------------------- */

/* One row: the command's name, its handler (the request's id and the whole
 * request text) and the member its errors are written under (null: "error";
 * one family writes "err"). The table ends with a row whose name is null and
 * is searched from the top with an exact comparison. */
typedef struct DebugCommand {
  const char* name;
  void (*handler)(int id, const char* request);
  const char* error_key;
} DebugCommand;

/* The table in use (the program's own unless a test put its own in place). */
const DebugCommand* debug_server_commands(void);
/* The program's own table; the command families add their rows to it. */
const DebugCommand* debug_server_program_commands(void);

/* ---- [REPLY] Reply pieces (inside a command only; dropped otherwise) --------- */

/* Formats one piece and appends it with a line feed; the formatted length,
 * or -1 when nothing could be formatted. */
int debug_server_send_fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));
void debug_server_send_line(const char* text);
/* {"id":id,"ok":true} */
void send_ok(int id);
/* After the reply of "quit": the emulation thread's next poll records the
 * exit origin "tcp_quit", shuts the server down and ends the process with
 * exit code 0. */
void debug_server_request_quit(void);
/* {"id":id,"ok":false,"<error key of the running command>":"text"}; the text
 * is written as given (callers pass texts without quotes or backslashes). */
void send_error(int id, const char* text);
/* Writes "[" then each word as "0x%08X" in quotes, comma-separated, then "]"
 * at *pos, advancing it; stops adding words once fewer than 16 bytes of size
 * remain. */
void append_word_array(char* buf, size_t size, size_t* pos, const uint32_t* words, uint32_t count);
/* One memory-card transaction as an object spread over many pieces. */
void emit_card_txn_json(const SioCardTxnRecord* txn, bool live);

/* ---- [REQUEST] Request readers -------------------------------------------------- */

/* The value after the first occurrence of "key" (in double quotes) in the
 * request: a quoted value up to the next quote, else a bare token up to a
 * blank, comma or "}"; a bare token of decimal digits comes back as
 * "0x%llX" of its value. Cut to size - 1 characters. Null when the key is
 * absent. */
const char* json_get_str(const char* request, const char* key, char* out, size_t size);
/* The integer, hex and real fields of the commands: diag_cmd.h. */

typedef struct PsxDebugTraceRange {
  uint32_t lo, hi; /* physical parts, lo < hi */
} PsxDebugTraceRange;
/* "lo,hi;lo,hi;..." (base prefixes, blanks around tokens): the number of
 * ranges; 0 for an empty or blank text, -1 for a syntax error, -2 for more
 * ranges than max. */
int psx_debug_parse_trace_ranges(const char* text, PsxDebugTraceRange* out, int max);
/* "seq_lo", "seq_hi", "addr_lo", "addr_hi" and "count" of the dump
 * commands; returns the count before its upper clamp. */
int fn_dump_parse(const char* request, uint64_t* seq_lo, uint64_t* seq_hi, uint32_t* addr_lo, uint32_t* addr_hi,
                  int* count);

/* ---- [FILES] Images and the dump folder ---------------------------------------- */

/* A PNG of 8-bit RGB rows (top row first) in stored deflate blocks. False
 * when a buffer could not be allocated or the file could not be written. */
bool png_write_rgb(FILE* out, const uint8_t* rgb, uint32_t width, uint32_t height);
bool png_chunk(FILE* out, const char type[4], const uint8_t* data, uint32_t length);

/* Every file a command writes at a client's name lies inside this folder of
 * the working directory, made on first use. */
#define DEBUG_DUMP_FOLDER "debug-dumps"
/* The confined path of a client's name ("debug-dumps/name"): 0, or -1 for a
 * refused name (absolute, a ".." component, a link leading out). With
 * make_dir the name is a folder and is made when missing. */
int debug_dump_path(const char* name, int make_dir, char* out, size_t size);
/* Opens the confined path; null when the name is refused or the open fails. */
FILE* debug_dump_fopen(const char* name, const char* mode);

/* ---- [STORES] What the command families read and arm ---------------------------- */

/* The host frame counter the server and its records use. */
uint64_t debug_server_frame(void);

/* The read records of the frame armed for recording (the RAM read watch
 * writes kind 4 "ramr"; kinds 0 "ramw" to 3 "mmior" have no writer here). */
typedef struct DebugReadRecord {
  uint32_t kind, address, value, pc, ra;
  uint64_t cycle;
} DebugReadRecord;
/* The records (null before the first arming), their count, the overflow
 * count and the armed frame (-1: none); null outputs are skipped. */
const DebugReadRecord* debug_read_records(uint32_t* count, uint64_t* overflow, int64_t* frame);

/* The trace rings of the trace commands, allocated zeroed at start-up. */
typedef enum DebugTraceStoreId {
  DEBUG_STORE_WTRACE,
  DEBUG_STORE_WTRACE_BOOT,
  DEBUG_STORE_WTRACE_ALL,
  DEBUG_STORE_WTRACE_TRANS,
  DEBUG_STORE_CALL_FOCUS,
  DEBUG_STORE_EVCB,
  DEBUG_STORE_MMIO,
  DEBUG_STORE_GP1,
  DEBUG_STORE_MMIO_READ,
  DEBUG_STORE_FN_ENTRY,
  DEBUG_STORE_FN_EXIT,
  DEBUG_STORE_COUNT
} DebugTraceStoreId;
typedef struct DebugTraceStore {
  uint8_t* data;        /* records x record_size bytes; null before start-up */
  uint32_t records;
  uint32_t record_size;
  uint64_t total;       /* records written */
} DebugTraceStore;
DebugTraceStore* debug_trace_store(DebugTraceStoreId id);

enum {
  DEBUG_WTRACE_RANGES = 64,
  DEBUG_RTRACE_RANGES = 8,
  DEBUG_WATCHPOINTS = 8,
  DEBUG_PC_PROBES = 16,
  DEBUG_CYC_WATCH_HITS = 1024,
  DEBUG_FRAME_HISTORY = 36000,
  DEBUG_FP_RING = 32768,
  DEBUG_DISPLAY_RING = 64,
  DEBUG_SNAPSHOTS = 4,
  DEBUG_SNAPSHOT_BYTES = 128,
  DEBUG_INPUT_ROUTE = 4096,
  DEBUG_BIOSCALL_RING = 65536,
  DEBUG_BIOSCALL_UNIQUE = 2048,
  DEBUG_HOT_SLOTS = 4096,
  DEBUG_PHASE_SLOTS = 64,
};

typedef struct DebugWatchpoint {
  uint32_t address; /* as given */
  uint8_t byte;     /* the byte read when armed */
  uint32_t active;
} DebugWatchpoint;

/* Address tables of the trace commands. */
typedef struct DebugTraceTables {
  PsxDebugTraceRange wtrace[DEBUG_WTRACE_RANGES];
  int wtrace_count;
  int wtrace_boot_count;
  int wtrace_trans_count;
  PsxDebugTraceRange rtrace[DEBUG_RTRACE_RANGES];
  int rtrace_count;
  int fn_trace_active;
  uint32_t fn_filter_lo, fn_filter_hi;
  DebugWatchpoint watch[DEBUG_WATCHPOINTS];
} DebugTraceTables;
DebugTraceTables* debug_trace_tables(void);

typedef struct DebugPcProbe {
  uint32_t pc; /* physical */
  uint64_t count;
  uint32_t last_t0, last_fp, last_v0, last_mode, last_depth, last_ot_base, last_ot_index, last_frame;
  uint32_t t0_zero, t0_nonzero;
} DebugPcProbe;
typedef struct DebugPcProbes {
  DebugPcProbe slot[DEBUG_PC_PROBES];
  int n;
  int armed;
  int sample_max; /* 1..64 */
} DebugPcProbes;
DebugPcProbes* debug_pc_probes(void);
/* Adds the PCs of a list (commas, blanks, tabs, line feeds; base prefixes;
 * physical parts; 0 and duplicates skipped; at most 16 probes). */
void pc_probe_parse_list(const char* list);
void pc_probe_arm_vrell_intro_defaults(void);
void pc_probe_arm_vrell_intro_ot_defaults(void);
void pc_probe_arm_vrell_intro_wood_defaults(void);
void pc_probe_arm_vrell_intro_depth_defaults(void);
void pc_probe_arm_vrell_intro_wood_dl_defaults(void);
/* The preset list of a selector: 2 ot, 3 wood, 4 depth, 5 wood_dl, any other
 * non-zero number the intro list; 0 adds none. */
void pc_probe_arm_preset(int selector);

typedef struct DebugCycWatchHit {
  uint32_t index, pc;
  uint64_t cycles;
} DebugCycWatchHit;
typedef struct DebugCycleWatch {
  int armed;
  uint32_t anchor_raw, anchor_phys, end_raw, end_phys;
  int in_region;
  uint64_t region_start;
  uint32_t max_hits; /* 1..1024 */
  uint32_t hits;
  int64_t last_phys, last_cycle; /* -1 after arming */
  DebugCycWatchHit ring[DEBUG_CYC_WATCH_HITS];
} DebugCycleWatch;
DebugCycleWatch* debug_cycle_watch(void);

typedef struct DebugDirtyBreak {
  int active;
  uint32_t lo, hi; /* as given, not masked */
  uint64_t hits;
  uint32_t target, ra, a0, a1, a2, a3, sp, frame;
} DebugDirtyBreak;
DebugDirtyBreak* debug_dirty_break(void);

/* One frame of the frame history. */
typedef struct DebugFrameRecord {
  uint32_t frame;
  int32_t verify_pass; /* -1 not verified */
  int32_t diff_count;
  uint32_t gpr[32];
  uint32_t pc, hi, lo;
  uint32_t cop0_sr, cop0_cause, cop0_epc;
  uint32_t i_stat, i_mask;
  uint16_t disp_x, disp_y, disp_w, disp_h;
  uint8_t disp_disabled, disp_depth24;
  uint16_t pad_buttons, sio_stat, sio_ctrl;
  uint32_t dispatch_count;
  uint64_t total_dispatches;
  char last_func[32];
  uint32_t snapshot_addr[DEBUG_SNAPSHOTS];
  uint8_t snapshot[DEBUG_SNAPSHOTS][DEBUG_SNAPSHOT_BYTES];
  uint8_t reserved[128];
} DebugFrameRecord;

typedef struct DebugFingerprint {
  uint32_t frame;
  uint64_t wr_hash, pc_hash, mmio_hash, sp_hash;
  uint32_t wr_count, mmio_count, sp_count;
  uint64_t cycle;
} DebugFingerprint;

/* One display capture: the displayed VRAM pixels and a copy of all VRAM. */
typedef struct DebugDisplayCapture {
  uint32_t frame;
  uint16_t width, height; /* at most 640 x 256 */
  uint8_t depth24, valid;
  uint16_t* pixels;       /* width x height, into the pixel store */
  uint16_t* vram;         /* 1024 x 512 */
} DebugDisplayCapture;

typedef struct DebugFrameStores {
  DebugFrameRecord* history; /* DEBUG_FRAME_HISTORY records; null before start-up */
  uint64_t history_count;
  DebugFingerprint* fp;      /* DEBUG_FP_RING records */
  uint32_t fp_head;
  uint64_t fp_total;
  DebugDisplayCapture disp[DEBUG_DISPLAY_RING];
  uint8_t* disp_px;          /* the pixel store, made at the first captured frame */
  uint32_t snapshot_addrs[DEBUG_SNAPSHOTS];
  int32_t snapshot_active[DEBUG_SNAPSHOTS];
  uint64_t frame_counter;    /* frames the recorder has seen */
} DebugFrameStores;
DebugFrameStores* debug_frame_stores(void);

typedef struct DebugInputStep {
  uint32_t frames;
  uint16_t buttons;
} DebugInputStep;
typedef struct DebugInputState {
  int32_t override_word; /* -1 none */
  int32_t override_frames;
  int axis_override;
  uint8_t axis[4];
  DebugInputStep route[DEBUG_INPUT_ROUTE];
  uint32_t route_count, route_index, route_remaining;
  int route_active;
  int turbo;
  int fmv_quiet;
} DebugInputState;
DebugInputState* debug_input_state(void);

typedef struct DebugBiosCall {
  uint64_t seq;
  uint32_t vector, function;
  uint32_t args[6];
  uint32_t func;
  uint32_t frame;
  uint8_t in_exception;
} DebugBiosCall;
typedef struct DebugBiosCallUnique {
  uint32_t vector, function;
  uint64_t hits;
} DebugBiosCallUnique;
typedef struct DebugBiosCalls {
  DebugBiosCall* ring; /* DEBUG_BIOSCALL_RING records, made at the first record */
  uint64_t seq;
  DebugBiosCallUnique unique[DEBUG_BIOSCALL_UNIQUE];
  uint32_t unique_count;
} DebugBiosCalls;
DebugBiosCalls* debug_bios_calls(void);

/* The phase sampler's figures (written by its thread, read torn). */
typedef struct DebugPhaseSlot {
  uint64_t sec, total, interp, native, stat, gpu, exc;
} DebugPhaseSlot;
void debug_phase_slot(uint32_t index, DebugPhaseSlot* out);
void debug_phase_totals(uint64_t* samples_all, uint64_t* interp_all, uint64_t* native_total, uint64_t* static_total);
/* A hot table (0 native regions, 1 static code): slot i's key and count,
 * and the drop counter. */
void debug_hot_slot(int table, uint32_t index, uint32_t* address, uint64_t* count);
uint64_t debug_hot_drops(int table);
/* Counts one sample of key in a hot table (0 ignored; 16 probes, then a
 * drop). */
void phot_add_to(int table, uint32_t key);
/* One sampler step at the given millisecond tick (the thread calls it every
 * millisecond). */
void debug_phase_sample(uint64_t tick_ms);
/* Starts the sampler thread once per process (detached; it runs until the
 * process ends). */
void debug_phase_sampler_start(void);

/* Back to start-up state (tests): tables, probes, watches, records, input,
 * BIOS calls, sampler figures; the trace stores are zeroed when allocated. */
void debug_server_stores_reset(void);
/* Allocates the stores once (zeroed) and installs the start-up tables. 0 or
 * -1 when an allocation failed. */
int debug_server_stores_start(void);

/* ---- [SEAMS] Test seams ----------------------------------------------------------- */

/* Puts the test's own table in place of the program's (null restores). */
void debug_server_set_command_table(const DebugCommand* table);
/* How long the I/O thread waits for the emulation (30,000 ms). */
void debug_server_set_busy_wait_ms(uint32_t ms);
/* Puts one request through the poll's hand-off on the calling thread: the
 * server must be started and idle. *reply gets a malloc'd copy of the reply
 * text (pieces, each ending with a line feed) and *length its length; 0, or
 * -1 when the server is not started or a request is in flight. */
int debug_server_harness_request(const char* request, char** reply, size_t* length);

#ifdef __cplusplus
}
#endif

#endif
