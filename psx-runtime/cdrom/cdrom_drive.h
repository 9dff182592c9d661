/* The emulated CD-ROM drive: register window 0x1F801800-0x1F801803, command
 * set with first and second responses, interrupt flag on line 2, lid, read
 * stream with its eight-slot sector ring, and DMA channel 3. One drive per
 * process, driven by the memory bus, the device scheduler and the DMA
 * controller (cdrom_install fills their slots). Compiles as C and as C++.
 *
 * [SECTION] Life cycle and installation
 * [SECTION] Register window and host controls
 * [SECTION] Scheduler and DMA channel 3
 * [SECTION] Speed and queries
 * [SECTION] Warm routes and post-load boost
 * [SECTION] Snapshot and debug snapshot
 * [SECTION] Diagnostics */
#ifndef PSX_CDROM_DRIVE_H
#define PSX_CDROM_DRIVE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- [SECTION] Life cycle and installation ---------------------------------- */

/* Resets the drive; with a path, closes the open image and opens that one
 * (without a path the open image is kept). Region letters, the volume
 * matrix, the game divisor and the instant budget keep their values. */
void cdrom_init(const char* image_path);
/* Closes the image and returns the whole module to its load-time state. */
void cdrom_shutdown(void);

/* Fills the drive's slots in the memory bus table (register window), the
 * device table of guest time (advance, next event) and the DMA controller's
 * device table (channel 3); other slots are left as they are. */
void cdrom_install(void);

/* Calls into the diagnostics subsystem and the host; null slots do nothing
 * (the frame counter reads 0). The table is copied; NULL empties it. */
typedef struct CdromOutsideHooks {
  void (*event_ring_record_aux)(uint16_t kind, uint8_t sub, uint32_t value);
  void (*event_ring_record)(uint16_t kind, uint8_t sub);
  uint32_t (*frame_count)(void); /* low 32 bits of the host's frame counter */
  /* Netplay's CD bisect: armed for the current tick (the drive then writes
   * its command lines), the session's tick and whether it resimulates. */
  int (*netplay_cd_bisect_active)(void);
  uint32_t (*netplay_sim_tick)(void);
  int (*netplay_is_resimulating)(void);
} CdromOutsideHooks;
void cdrom_set_outside_hooks(const CdromOutsideHooks* hooks);

/* ---- [SECTION] Register window and host controls ---------------------------- */

/* Physical addresses 0x1F801800..0x1F801803; others read 0 and ignore writes.
 * Only the low byte of a written value counts. */
uint8_t cdrom_read(uint32_t address);
void cdrom_write(uint32_t address, uint32_t value);

int cdrom_has_disc(void); /* an image is open and the lid is closed */
void cdrom_set_disc_scex(const char* letters); /* four letters of the GetID answer */
/* Opens the lid (INT5 [0x11, 0x08]); it closes again two seconds later. */
void debug_force_cd_reinsert(void);

/* ---- [SECTION] Scheduler and DMA channel 3 ---------------------------------- */

void cdrom_advance(uint32_t cycles);
/* Cycles until the drive next needs service; 0xFFFFFFFF for none or when the
 * mask lacks bit 2. */
uint32_t cdrom_cycles_to_irq(uint32_t interest_mask);
/* Cycles the drive can be advanced in one step with the result of as many
 * one-cycle steps: at rest, to its next sector or CD-DA sector (a presented
 * interrupt waiting for its acknowledge does not count), 0 while a warm route
 * or an accelerated drive counts the steps of a consumer wait; otherwise
 * cdrom_cycles_to_irq with every source. */
uint32_t cdrom_cycles_to_step_event(void);
void cdrom_tick(void); /* cdrom_advance(33868) */

int cdrom_dma_ready(void);
uint32_t cdrom_dma_read(void);
uint32_t cdrom_dma_sector_word_count(void);

/* ---- [SECTION] Speed and queries -------------------------------------------- */

void cdrom_set_game_speed(int32_t divisor);
void cdrom_notify_game_started(void);
void cdrom_set_speed(int32_t divisor);
void cdrom_set_instant_rate(int32_t sectors_per_frame); /* clamped to 1..4096 */
int32_t cdrom_get_instant_rate(void);

int32_t cdrom_get_setloc_lba(void);
int32_t cdrom_get_delivered_lba(void);
int cdrom_data_read_active(void);
int cdrom_fmv_stream_pending(void);
int cdrom_load_in_progress(void);
uint64_t cdrom_get_dataready_fires(void);

/* ---- [SECTION] Warm routes and post-load boost ------------------------------ */

/* Appends a route (ignored beyond 16 routes, for a count outside 1..64, a
 * negative arm LBA or no list); the rate is clamped to 1..4096 sectors per
 * frame. cdrom_init removes every route. */
void cdrom_register_warm_route(int32_t arm_lba, const int32_t* lbas, uint32_t count, int32_t rate);
int cdrom_warm_route_set_enabled(int enabled); /* returns the new value */
/* JSON members (no braces) of the route state and its counters. */
void cdrom_warm_route_stats_json(char* buffer, uint32_t size);

/* After a state is loaded: delays capped at 4,096 cycles now and at each of
 * the next 180 vblanks (cdrom_savestate_boost_vblank, once per vblank). */
void cdrom_accelerate_after_savestate(void);
void cdrom_apply_savestate_delay_caps(int log);
void cdrom_savestate_boost_vblank(void);
int cdrom_savestate_cd_wait_active(void);
int32_t cdrom_savestate_boost_vblanks_remaining(void);

/* ---- [SECTION] Snapshot and debug snapshot ---------------------------------- */

enum { CDROM_SNAPSHOT_BYTES = 4935, CDROM_DEBUG_SNAPSHOT_BYTES = 192 };

uint32_t cdrom_snapshot_bytes(void);
void cdrom_snapshot_write(uint8_t* buffer); /* at least cdrom_snapshot_bytes() bytes */
/* 1 when restored; 0 (nothing changed) for a null buffer, another length or
 * a field out of its range. */
int cdrom_snapshot_read(const uint8_t* buffer, uint32_t length);
/* The drive state the section above leaves out though the guest sees its
 * effect: the warm-route following state, the accelerated-wait accumulator
 * and the guest's CD volume matrix (CDROM_EXTRA_SNAPSHOT_BYTES, little-endian). The reader
 * returns 1 when restored, 0 (nothing changed) for another length or a
 * field out of range; a null buffer with length 0 clears that state (the volume matrix is kept). */
enum { CDROM_EXTRA_SNAPSHOT_BYTES = 36 };
uint32_t cdrom_extra_snapshot_bytes(void);
void cdrom_extra_snapshot_write(uint8_t* buffer);
int cdrom_extra_snapshot_read(const uint8_t* buffer, uint32_t length);
/* After a rollback load: the sector deadline from read_delay, the lid closed. */
void cdrom_resync_deadlines_after_restore(void);

/* A copy of the drive's registers, queue, ring position and counters for
 * diagnostics (192 bytes; reserved bytes zero). */
typedef struct CdromDebugSnapshot {
  uint64_t trace_sequence;
  uint8_t index_reg, stat_reg, request_reg, irq_enable, irq_flag, mode_reg;
  uint8_t seek_min, seek_sec, seek_sect;
  uint8_t pending_cmd, queued_cmd, queued_valid, queued_len;
  uint8_t reserved0[3];
  int32_t disc_present, param_count, response_read, response_count;
  int32_t slot_pos, slot_has_unread, slot_size;
  int32_t reading, read_min, read_sec, read_sect;
  uint8_t read_cmd, filter_file, filter_channel, cd_muted;
  int32_t read_delay, irq_present_in, pending_active, pending_due_in, pending_armed, disc_speed_divisor;
  uint32_t i_stat;
  int32_t last_sector_lba, last_sector_size, last_sector_frame;
  uint8_t last_sector_mode, last_sector_have_raw;
  uint8_t reserved1[6];
  uint64_t int1_pended, int1_lost, ring_starved, ring_dropped, accel_waits, accel_wait_cycles;
  uint8_t dataready_waiting;
  uint8_t reserved2[23];
} CdromDebugSnapshot;
void cdrom_debug_snapshot(CdromDebugSnapshot* out);

/* ---- [SECTION] Diagnostics -------------------------------------------------- */

/* Rings are allocated at their first record; record i of a ring with count
 * n lives at index i % capacity (the newest n % capacity - 1). Before the
 * first record, records is NULL. */
typedef struct CdromRing {
  const void* records;
  uint32_t capacity;
  uint32_t record_bytes;
  uint64_t sequence; /* records written */
} CdromRing;

enum {
  CDROM_TRACE_RECORDS = 65536,
  CDROM_COMMAND_RECORDS = 8192,
  CDROM_SECTOR_RECORDS = 8192,
  CDROM_TIMING_RECORDS = 4096,
  CDROM_BURST_RECORDS = 128
};

/* Trace kinds: register read, register write, command, cancelled answer,
 * flag set, masked flag, line 2 raised, sector read, lid, DMA word, audio note
 * (arg: note << 24 | its first value, value: its second; cdrom_audio.h). */
typedef struct CdromTraceRecord {
  uint64_t sequence;
  uint32_t arg, value;
  uint32_t guest_function, guest_store; /* last function entered, last store's PC */
  uint32_t frame, i_stat;
  int32_t read_delay, slot_pos, slot_size, pending_due_in;
  uint8_t kind, index_reg, stat_reg, mode_reg;
  uint8_t irq_flag, irq_enable, request_reg, param_count;
  uint8_t response_count, pending_active, reading, pending_dataready;
  uint8_t response_read, pending_cmd, read_cmd, width; /* width: bytes of a register access */
} CdromTraceRecord; /* 64 bytes */

/* One executed or queued command, with the drive's state after it. */
typedef struct CdromCommandRecord {
  uint64_t sequence, cycle;
  uint32_t frame, guest_function, guest_store, i_stat;
  uint8_t params[16];
  uint8_t command, param_count, queued, stat_reg, mode_reg, irq_flag, seek_min, seek_sec;
  uint8_t seek_sect, reading, pending_active, pending_cmd;
  uint8_t read_min, read_sec, read_sect, request_reg, irq_enable, read_cmd, queued_cmd, queued_valid;
  int32_t setloc_lba;
} CdromCommandRecord; /* 72 bytes */

/* skip_reason: 0 delivered to the data path, 1 not delivered. */
typedef struct CdromSectorRecord {
  uint64_t sequence;
  int32_t lba, size; /* size kept */
  uint32_t frame;
  uint8_t mode_reg, have_raw, header_mode, delivered, xa_decoded, subheader[4];
  uint8_t skip_reason;
  uint16_t bytes_len; /* bytes of data kept, at most 128 */
  uint8_t data[128];  /* the first bytes kept */
} CdromSectorRecord; /* 160 bytes */

void cdrom_debug_get_trace(CdromRing* out);
void cdrom_debug_get_command_history(CdromRing* out);
void cdrom_debug_get_sector_history(CdromRing* out);
void cdrom_debug_clear_trace(void);
void cdrom_debug_clear_command_history(void);
void cdrom_debug_clear_sector_history(void);

typedef struct CdromLastSectorInfo {
  int32_t slot_has_unread, slot_pos, slot_size;
  int32_t lba, size;
  uint32_t frame;
  uint8_t mode, have_raw;
} CdromLastSectorInfo;
/* Copies up to length bytes of the last sector read from position (within
 * its kept size); returns the bytes copied. info may be NULL. */
uint32_t cdrom_debug_copy_last_sector(uint32_t position, uint32_t length, uint8_t* destination,
                                      CdromLastSectorInfo* info);

/* How often an interrupt code the guest had not acknowledged was replaced
 * by a new one, with the codes and frames of the first and the latest case. */
extern uint32_t g_cd_overwrite_count;
extern uint8_t g_cd_overwrite_first_prev, g_cd_overwrite_first_new;
extern uint32_t g_cd_overwrite_first_frame;
extern uint8_t g_cd_overwrite_last_prev, g_cd_overwrite_last_new;
extern uint32_t g_cd_overwrite_last_frame;

typedef struct CdromBurstRecord {
  uint32_t first_frame, last_frame;
  uint64_t first_ms, last_ms; /* monotonic milliseconds */
  uint32_t sectors;
  uint32_t rate;    /* the active route's rate, else the instant budget */
  uint32_t divisor; /* 0 while a route is active */
  uint32_t reserved;
} CdromBurstRecord; /* 40 bytes */
/* Up to min(max, 128) newest bursts, newest first; the number copied. */
uint32_t cdrom_get_bursts(CdromBurstRecord* records, uint32_t max);
uint64_t cdrom_get_burst_total(void);

enum {
  CDROM_TIMING_DELIVERED = 0x01,
  CDROM_TIMING_DURING_DMA = 0x02,
  CDROM_TIMING_PENDED = 0x04,
  CDROM_TIMING_PENDED_LOST = 0x08,
  CDROM_TIMING_INT1_SET = 0x10,
  CDROM_TIMING_LINE_RAISED = 0x20
};
typedef struct CdromTimingRecord {
  uint64_t sequence;
  uint64_t scheduled, actual, int1_set, line_raised; /* cycles */
  uint32_t frame;
  int32_t lba;
  uint8_t flags;
  uint8_t reserved[7];
} CdromTimingRecord; /* 56 bytes */
uint64_t cdrom_timing_total(void);
int cdrom_timing_record(uint64_t sequence, CdromTimingRecord* out); /* 1 while still in the ring */
void cdrom_timing_reset(void); /* a new statistics window */
/* The window's statistics as JSON members (no braces). */
void cdrom_timing_stats_json(char* buffer, uint32_t size);

#ifdef __cplusplus
}
#endif

#endif
