/* The emulated CD-ROM drive: register window 0x1F801800-0x1F801803, command
 * set with first and second responses, interrupt flag on line 2, lid, read
 * stream with its eight-slot sector ring, and DMA channel 3. One drive per
 * process, driven by the memory bus, the device scheduler and the DMA
 * controller (cdrom_install fills their slots). Compiles as C and as C++.
 *
 * [SECTION] Life cycle and installation
 * [SECTION] Register window and host controls
 * [SECTION] Scheduler and DMA channel 3
 * [SECTION] Speed and queries */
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

#ifdef __cplusplus
}
#endif

#endif
