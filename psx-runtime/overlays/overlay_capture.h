/* overlay_capture.h - evidence for the overlay compile command and the
 * command's driver.
 *
 * Capture turns the code the interpreter ran from RAM into capture files
 * (JSON, with a history folder and a JSON-lines addendum) and preserves code
 * a CD-ROM DMA is about to overwrite. Autocapture decides once per guest
 * frame whether a new whole-RAM snapshot is worth it and then asks the code
 * provider to compile. The compile driver runs the configured command as a
 * child process, reads its publication and result lines and binds the
 * shards it announces, one per frame. Compiles as C and C++.
 *
 * Sections: [CAPTURE] [AUTOCAPTURE] [AUTOCOMPILE] */
#ifndef PSX_OVERLAY_CAPTURE_H
#define PSX_OVERLAY_CAPTURE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* =========================================================================
 * [CAPTURE]
 * ========================================================================= */

typedef struct OverlayCaptureSnapshot OverlayCaptureSnapshot;

/* Capture path (NULL or empty: "overlay_captures.json"): 1, or 0 when it is
 * 768 bytes or longer (with a message). Starts the preserve writer. */
int32_t overlay_capture_set_path(const char *path);
/* "%s/overlay_captures.json" in folder (NULL: "."); the writer runs when
 * start_writer is non-zero. */
void overlay_capture_set_out_dir(const char *folder);
void overlay_capture_init(const char *folder, int32_t start_writer);
void overlay_capture_set_enabled(int32_t on);
/* History switch, persist folder and game id; call after the path is final. */
int32_t overlay_capture_configure_history(int32_t on, const char *persist_dir, const char *game_id);
/* CD-ROM DMA into RAM: after the transfer (block record, arming) and before
 * it (preservation of executed code the transfer overwrites). */
void overlay_capture_on_dma(uint32_t address, uint32_t length, const uint8_t *bytes);
void overlay_capture_before_dma(uint32_t address, uint32_t length);
/* Synchronous snapshot of the executed pages in [start, end); hash or 0. */
uint64_t overlay_capture_write_current(const char *reason, uint32_t start, uint32_t end, int32_t widen);
uint64_t overlay_capture_write_json(void);
int32_t overlay_capture_count(void);
int32_t overlay_capture_armed(void);
/* Shutdown: the held autocapture snapshot goes to the preserve writer, which
 * drains its queue and ends. */
void overlay_capture_wait_pending(void);
uint32_t overlay_capture_get_region_crc(uint32_t address, uint32_t size);
/* The snapshot of the executed pages of [start, end) (copies of RAM and the
 * bitmaps), or NULL; freed by overlay_capture_snapshot_free. */
OverlayCaptureSnapshot *capture_snapshot_create(uint32_t start, uint32_t end);
void overlay_capture_snapshot_free(OverlayCaptureSnapshot *snapshot);
uint64_t overlay_capture_snapshot_hash(const OverlayCaptureSnapshot *snapshot);
/* Writes a snapshot's file and commits it: hash, or 0. */
uint64_t overlay_capture_snapshot_write(OverlayCaptureSnapshot *snapshot, const char *reason);
void capture_executed_pages(uint32_t *mask, uint32_t words, const uint32_t *executed, uint32_t start, uint32_t end,
                            int32_t widen);
/* Queued preserve snapshots (at most 8 wait; beyond that a DMA preserves
 * synchronously). */
int32_t overlay_capture_preserve_queued(void);
/* Returns the module to start-up (tests). */
void overlay_capture_reset(void);

/* =========================================================================
 * [AUTOCAPTURE]
 * ========================================================================= */

void overlay_autocapture_set_enabled(int32_t on);
void overlay_autocapture_tick(void);
void overlay_autocapture_shutdown(void);
void overlay_autocapture_get_status(int32_t *enabled, uint32_t *triggers, uint64_t *last_dispatch_delta);
uint64_t overlay_autocapture_last_insns_delta(void);
void overlay_autocapture_get_futility(uint32_t *backoff, uint32_t *futile_streak);
const char *overlay_autocapture_gate_name(void);
uint64_t overlay_autocapture_ms_since_sample(void);
void overlay_autocapture_get_gates(int32_t *armed, int32_t *write_state, int32_t *job_held, uint32_t *job_retries,
                                   int32_t *provider_pending, uint32_t *provider_attempts);
/* The presented-frame counter and the millisecond clock (NULL: the
 * platform's monotonic clock; no frame counter: 0). */
void overlay_autocapture_set_clocks(uint64_t (*frame)(void), uint64_t (*ms)(void));
/* "A CD-ROM data load is in progress" (the drive's; NULL: never). */
void overlay_autocapture_set_load_query(int (*loading)(void));
/* Handed to the snapshot's owner at shutdown (capture module). */
OverlayCaptureSnapshot *overlay_autocapture_take_job(void);
void overlay_autocapture_reset(void);

/* =========================================================================
 * [AUTOCOMPILE]
 * ========================================================================= */

typedef struct OverlayCodeProvider {
  const char *name;
  int32_t (*configured)(void);
  int32_t (*request)(void);
  int32_t (*busy)(void);
  void (*poll)(void);
} OverlayCodeProvider;

/* The command as an argument vector (argv[0] the program, searched on PATH
 * when it has no '/'); it is never joined into a line and split again. */
void autocompile_configure(const char *const *argv, int32_t argc, const char *working_dir);
void autocompile_set_cache_paths(const char *cache_dir, const char *captures);
int32_t autocompile_configured(void);
int32_t autocompile_busy(void);
int32_t autocompile_toolchain_available(void);
int32_t autocompile_request(void);
void autocompile_poll_main(void);
void autocompile_shutdown(void);
int32_t autocompile_status_json(char *buf, int32_t capacity);
const char *autocompile_degraded_reason(void);
void autocompile_note_failure(void);
int32_t autocompile_parse_result_line(const char *line, uint32_t *ok, uint32_t *failed, uint32_t *skipped);
int32_t json_escape_into(char *out, int32_t capacity, const char *text, int32_t length);
int32_t code_provider_init(const char *wanted_backend, int32_t gcc_available);
const OverlayCodeProvider *code_provider_active(void);
/* The millisecond clock of the retry back-off (NULL: monotonic), tests. */
void autocompile_set_clock(uint64_t (*ms)(void));
void autocompile_reset(void);

#ifdef __cplusplus
}
#endif

#endif /* PSX_OVERLAY_CAPTURE_H */
