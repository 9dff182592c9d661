/* sio.h - the SIO0 serial port with its two controllers and two memory cards.
 *
 * The port's registers (0x1F801040..0x1F80105F), its byte pacing and
 * interrupt line 7, the pad model the host feeds, the memory-card store over
 * raw 131,072-byte card files, the card hand-off hook and the diagnostics
 * read by the debug server and the watchdog.  Emulation thread only.
 * Compiles as C and as C++.
 *
 * Sections:
 *   [PORT]      registers, scheduler interface, hook installation, snapshot
 *   [PADS]      the host interface of the controllers
 *   [CARDS]     the memory-card store and its files
 *   [HANDOFF]   the card hand-off hook
 *   [DIAG]      diagnostic rings, counters and peeks
 */
#ifndef PSX_DEVICES_SIO_H
#define PSX_DEVICES_SIO_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* =========================================================================
 * [PORT]
 * ========================================================================= */

enum {
  SIO_SNAPSHOT_BYTES = 557,        /* the section written by sio_snapshot_write */
  SIO_SNAPSHOT_BYTES_OLD = 541,    /* the older layout without rumble state */
  SIO_BYTE_SHIFT_CYCLES = 1088,    /* TX accepted to the byte reaching the device */
  SIO_ACK_DELAY_CYCLES = 170,      /* acknowledge after the shift ends */
  SIO_SYNC_ACK_DELAY_CYCLES = 1258 /* acknowledge in synchronous controller mode */
};

/* Port reset at session start (pads disconnected, cards idle, FLAG 0x08). */
void sio_init(void);
/* Register window: p is the physical address (0x1F801040..0x1F80105F). */
uint16_t sio_read(uint32_t p);
void sio_write(uint32_t p, uint32_t value);
/* cycles > 0 runs one pacing step; then the delayed interrupt and the
 * hand-off check.  The bus calls sio_tick(0) before reading I_STAT. */
void sio_tick(uint32_t cycles);
void sio_tick_quantum(void);
/* Cycles to the next port event for the interest mask (I_MASK layout),
 * 0xFFFFFFFF for none. */
uint32_t sio_cycles_to_irq(uint32_t mask);
/* The scheduler's advance step. */
void sio_advance(uint32_t cycles);
/* Bytes delivered to a device since start. */
int32_t sio_get_seq(void);
int sio_card_protocol_active(void);
int sio_should_defer_thread_switch(void);

/* Makes the environment switch PSX_SIO_PAD_SYNC_RX unresolved again (it is
 * read once, at the next TX write). */
void sio_switches_reset(void);

/* Fills the port's slots in the core's bus, device and execution hook tables
 * (the tables stay installed; the other slots are left as they are). */
void sio_install_hooks(void);

/* Snapshot section: 557 bytes, little-endian.  The reader takes 557 or 541
 * bytes and returns 1; any other length, or a card frame-data index outside
 * 0..128, returns 0 with nothing changed. */
uint32_t sio_snapshot_bytes(void);
void sio_snapshot_write(uint8_t *out);
int sio_snapshot_read(const uint8_t *data, uint32_t size);
/* End offsets of the register, controller, card and pacing parts and the
 * total: 10, 38, 475, 533, 557. */
void sio_snapshot_section_ends(uint32_t out[5]);

/* Calls into the diagnostics subsystem (debug server poll, write log, device
 * event ring).  Null slots do nothing; the table is copied. */
typedef struct SioOutsideHooks {
  void (*debug_server_poll)(void);
  void (*debug_server_log_sio_write)(uint32_t address);
  void (*event_ring_record_aux)(uint16_t kind, uint8_t tag, uint32_t value);
} SioOutsideHooks;
void sio_set_outside_hooks(const SioOutsideHooks *hooks);

/* =========================================================================
 * [PADS] Slot 0 = port 1, slot 1 = port 2; other slots change nothing.
 * Buttons are active low.  Sticks: left X, left Y, right X, right Y.
 * ========================================================================= */

void sio_connect_pad(int slot);
void sio_set_pad_connected(int slot, int connected);
void sio_set_pad_state_slot(int slot, uint16_t buttons);
void sio_set_pad_state(uint16_t buttons);
void sio_set_pad_sticks(int slot, uint8_t lx, uint8_t ly, uint8_t rx, uint8_t ry);
void sio_set_pad_analog(int slot, int analog, uint8_t lx, uint8_t ly, uint8_t rx, uint8_t ry);
void sio_request_pad_type(int slot, int analog);
void sio_set_pad_config_capable(int slot, int capable);
/* Writes the motor values (either pointer may be null); returns the small. */
uint8_t sio_get_pad_rumble(int slot, uint8_t *out_small, uint8_t *out_large);
uint16_t sio_get_pad_buttons(void);
int16_t sio_get_pad_buttons_slot(int slot);
int sio_get_pad_connected(int slot);
int sio_get_pad_analog(int slot);
void sio_get_pad_sticks(int slot, uint8_t out[4]);
void sio_set_legacy_cfg(int legacy);
int sio_get_legacy_cfg(void);
void sio_netplay_canonicalize_session_pads(void);
/* No multitap is modelled: these answer as if none were plugged in. */
void sio_set_multitap(int on);
void sio_set_multitap_port(int port);
int sio_get_multitap(void);
int sio_get_multitap_port(void);
int sio_pad_on_multitap(int slot);
void sio_set_multitap_analog(int on);
int sio_get_multitap_analog(void);

/* =========================================================================
 * [CARDS] Slot 0 = card1.mcd, slot 1 = card2.mcd.
 * ========================================================================= */

enum {
  MEMCARD_FRAME_BYTES = 128,
  MEMCARD_FRAMES = 1024,
  MEMCARD_IMAGE_BYTES = 131072,
  MEMCARD_PATH_MAX = 512,
  MEMCARD_BLOCKS = 15
};

typedef struct MemcardSlotConfig {
  const char *path; /* null or empty: the default name in the folder */
  int32_t enabled;
} MemcardSlotConfig;

typedef struct MemcardSummary {
  int32_t exists;
  int32_t valid;
  int32_t used_blocks;
  int32_t block_count; /* always 15 */
  uint8_t used[MEMCARD_BLOCKS];
  int64_t mtime;       /* seconds since 1970, 0 when unknown */
  int64_t bytes_read;
} MemcardSummary;

/* Session start: clears the store, creates the folder (may be null) and
 * opens each enabled slot ("%s/card%d.mcd" unless a path is configured).  A
 * missing file becomes a blank formatted card; a file that exists but cannot
 * be read, or is not 131,072 bytes, leaves the slot empty and the file as it
 * is (with an error line).  Returns 0. */
int memcard_init_slots(const char *folder, const MemcardSlotConfig *slot1, const MemcardSlotConfig *slot2);
int memcard_init(const char *folder);
/* Creates every missing folder of path ('/' or '\\' separators). */
void memcard_ensure_dir(const char *path);
/* Writes the blank formatted card into a 131,072-byte buffer. */
void memcard_format(uint8_t *image);
int memcard_format_file(const char *path);
/* Frame access of a present card: 0, or -1 for a bad slot, frame or no card. */
int memcard_read_sector(int slot, uint32_t frame, uint8_t *out);
int memcard_write_sector(int slot, uint32_t frame, const uint8_t *data);
/* Writes a dirty, bound slot to its file (temporary file, then rename);
 * dirty is cleared only when the whole card reached the file.  0, or -1
 * when the write failed (logged; see memcard_write_failed). */
int memcard_flush(int slot);
void memcard_flush_all(void);
int memcard_is_present(int slot);
int memcard_export_raw(int slot, uint8_t *out);
/* Installs a whole image (present, dirty) and writes it; 0 even when the
 * file write failed; -1 for a bad slot, null data or no bound path. */
int memcard_import_raw(int slot, const uint8_t *data);
/* Binds both cards to "%s/card%d.mcd" in folder and writes them there. */
int memcard_rebind_dir(const char *folder);
void memcard_rebind_paths(const char *path1, const char *path2);
void memcard_reload_bound(void);
/* Fills the launcher's summary of a card file; -1 only for a null summary. */
int memcard_summary_path(const char *path, MemcardSummary *out);
/* out_path takes MEMCARD_PATH_MAX bytes. */
int memcard_debug_info(int slot, char *out_path, uint8_t *out_first2, int32_t *out_present, int32_t *out_dirty);
uint32_t memcard_debug_read_buffer(int slot, uint32_t offset, uint32_t length, uint8_t *dest);
/* 1 when the last attempt to write the slot's card file failed (the slot
 * stays dirty and the next flush retries); 0 after a write that succeeded. */
int memcard_write_failed(int slot);
/* 1 when the slot's existing card file could not be read at start and was
 * left alone (the slot is empty). */
int memcard_open_failed(int slot);

/* =========================================================================
 * [HANDOFF]
 * ========================================================================= */

void gox_card_unstick_maybe(void);
void sio_gox_card_unstick_pump(void);
int sio_card_should_hold_imask_bit7(void);
void sio_card_handoff_on_imask(uint32_t old_mask, uint32_t new_mask);
void card_handoff_push(uint8_t kind, uint8_t value);
int sio_hold_present_for_card(void);
/* Makes the PSX_GOX_CARD_UNSTICK switch unresolved and the hook idle again
 * (the hook is not reset by sio_init; tests use this). */
void sio_card_handoff_reset(void);

/* =========================================================================
 * [DIAG]
 * ========================================================================= */

typedef struct SioCardHandoffRecord {
  uint8_t kind;
  uint8_t value;
  uint16_t imask;      /* I_MASK & 0x7FF */
  uint32_t store_pc;
  uint32_t func;
  uint32_t word_a, word_b, word_c;
  uint64_t cycle;
} SioCardHandoffRecord;

typedef struct SioTraceRecord {
  uint32_t seq;
  uint8_t tx, rx;
  uint8_t card_state_before, card_state_after;
  uint8_t device_before, device_after;
  uint16_t ctrl;
  uint32_t func;
  uint8_t abort_flag;
  uint8_t irq_countdown; /* at most 255 */
  uint8_t in_exception;
  uint8_t guest_7514;
  uint32_t sr;
  uint8_t slot_state[2];
} SioTraceRecord;

typedef struct SioIrqRecord {
  uint32_t seq;
  uint32_t byte_seq;
  uint32_t i_stat_before, i_stat_after;
  uint32_t card_state;
  int32_t device;
  uint16_t ctrl;
  uint8_t guest_7514;
  uint8_t source, slot, delay;
  uint32_t func;
} SioIrqRecord;

typedef struct SioCardTxnRecord {
  uint32_t seq;
  uint32_t first_byte_seq, last_byte_seq;
  uint32_t func_open, func_close;
  uint8_t slot;
  uint8_t cmd;
  uint16_t frame;        /* 0xFFFF until known */
  uint16_t acked_81;
  uint8_t state_at_close;
  uint8_t reason;        /* 1 done, 2 reselected, 3 port reset, 4 other slot, 5 no command, 6 mid-command */
  uint32_t byte_count;
  uint8_t tx[256];
  uint8_t rx[256];
} SioCardTxnRecord;

typedef struct CardReadSummaryRecord {
  uint32_t seq;
  uint64_t cycle;
  uint32_t func;
  uint32_t store_pc;
  uint16_t frame;
  uint8_t slot;
  uint8_t cmd;
  uint8_t checksum;
  int32_t data_idx;
  uint32_t dest;
  uint8_t first16[16];
} CardReadSummaryRecord;

typedef struct CardDataWriteRecord {
  uint32_t seq;
  uint64_t cycle;
  uint32_t address;
  uint32_t store_pc;
  uint32_t func;
  uint32_t value;
  uint8_t card_state;
  uint8_t size;
  uint8_t slot;
  int32_t data_idx;
} CardDataWriteRecord;

typedef struct SioPaceState {
  uint64_t v[16];
} SioPaceState;

typedef struct SioBurstStats {
  uint64_t v[8];
} SioBurstStats;

typedef struct SioCardArmAuditClass {
  uint32_t sync_answered;
  uint32_t ack_irq_scheduled;
  uint32_t no_ack;
  uint32_t ack_irq_disabled;
  uint16_t last_ctrl;
  uint16_t last_stat_before;
  uint16_t last_stat_after;
  int32_t last_countdown;
} SioCardArmAuditClass;

typedef struct SioCardArmAudit {
  SioCardArmAuditClass cls[3]; /* card, controller, none */
} SioCardArmAudit;

/* Ring accessors: the base of the ring (null before the first record), its
 * write index, and the running count as the result. */
const SioTraceRecord *sio_get_trace(uint32_t *out_index, uint32_t *out_capacity, uint64_t *out_count);
const SioIrqRecord *sio_get_irq_ring(uint32_t *out_index, uint32_t *out_capacity, uint64_t *out_count);
const SioCardTxnRecord *sio_get_card_txns(uint32_t *out_index, uint32_t *out_capacity, uint64_t *out_count,
                                          int *out_open);
const SioCardTxnRecord *sio_get_card_txn_live(void);
const SioCardHandoffRecord *sio_get_card_handoff(uint32_t *out_index, uint64_t *out_count);
uint32_t sio_card_handoff_cap(void);
int sio_card_handoff_armed(void);
const CardReadSummaryRecord *card_read_summary_get(uint32_t *out_count);
void card_read_summary_reset(void);
void card_read_summary_set_dest(uint32_t dest);
const CardDataWriteRecord *card_data_writes_get(uint32_t *out_count);
/* Card-data stores ever recorded (the held ones are the newest, slot seq % capacity). */
uint64_t card_data_writes_total(void);
void card_data_writes_reset(void);
void card_data_writes_arm(uint8_t byte, int32_t state, int32_t data_idx, int32_t slot);
int card_data_writes_check(uint32_t address, uint32_t value, uint32_t size);
/* Non-zero while the watch is armed (card_data_writes_check acts only then). */
const bool *card_data_writes_armed_flag(void);

uint64_t sio_get_mc_probe_count(void);
uint64_t sio_get_mc_ack_count(void);
uint64_t sio_get_mc_cmd_count(void);
uint64_t sio_get_mc_read_count(void);
uint64_t sio_get_mc_read_done(void);
uint32_t sio_get_mc_last_caller(void);
uint64_t sio_get_mc_abort_count(void);
int32_t sio_get_mc_abort_state(void);
uint16_t sio_get_mc_abort_ctrl(void);
int32_t sio_get_mc_max_state(void);
uint32_t sio_get_tx_writes(void);
uint32_t sio_get_tx_gated(void);
uint16_t sio_get_last_ctrl_on_tx(void);
uint16_t sio_peek_stat(void);
uint16_t sio_peek_ctrl(void);
uint8_t sio_peek_rx_data(void);
void sio_get_freeze_diag(int32_t *irq_pending, int32_t *irq_countdown, uint16_t *stat, uint16_t *ctrl,
                         int32_t *card_busy);
void sio_get_pace_state(SioPaceState *out);
void sio_get_burst_stats(SioBurstStats *out);
uint64_t sio_get_advance_called(void);
uint64_t sio_get_advance_with_work(void);
void sio_get_card_arm_audit(SioCardArmAudit *out);
int32_t sio_get_card_arm_countdown_after(void);
void sio_card_arm_audit_record(int cls, int sync_answered, int ack_irq, uint16_t ctrl, uint16_t stat_before,
                               uint16_t stat_after, int32_t countdown);

#ifdef __cplusplus
}
#endif

#endif /* PSX_DEVICES_SIO_H */
