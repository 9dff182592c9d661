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
 * [SECTION] Snapshot and debug snapshot */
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

#ifdef __cplusplus
}
#endif

#endif
