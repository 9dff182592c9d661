/* DMA controller: seven channels between guest RAM and the devices (0 MDEC
 * in, 1 MDEC out, 2 GPU, 3 CD-ROM, 4 SPU, 5 unconnected, 6 ordering-table
 * clear), DPCR, DICR with interrupt line 3, the paced GPU linked-list walk,
 * the 253-byte snapshot section and the debug accessors.  The peers are
 * reached through one table of slots (DmaDeviceHooks). Compiles as C and C++.
 *
 * [SECTION] Records
 * [SECTION] Device table
 * [SECTION] Controller
 * [SECTION] Linked-list walker
 * [SECTION] Snapshot
 * [SECTION] Diagnostics */
#ifndef PSX_DEVICES_DMA_H
#define PSX_DEVICES_DMA_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- [SECTION] Records ------------------------------------------------------ */

enum {
  DMA_CHANNELS = 7,
  DMA_SNAPSHOT_BYTES = 253,
  DMA_GPU_NODE_CAP = 0x40000,
  DMA_TRACE_ENTRIES = 16384,
  DMA_CDROM_HISTORY_ENTRIES = 8192,
  DMA_CD_LOG_ENTRIES = 65536
};

typedef struct DmaChannelRegs {
  uint32_t madr; /* as written; transfers use madr & 0x1FFFFC */
  uint32_t bcr;  /* low 16 bits BS (words per block), high 16 bits BA (blocks) */
  uint32_t chcr; /* bit 0 from RAM, bit 1 decreasing, bits 9-10 mode, 24 busy, 28 trigger */
} DmaChannelRegs;

typedef struct DmaMdecTransfer {
  uint8_t active;
  uint8_t started;
  uint32_t total_words;
  uint32_t words_left;
  uint32_t credit; /* cycles earned, saturating */
  uint32_t reserved;
} DmaMdecTransfer;

typedef struct DmaCdromTransfer {
  uint8_t active;
  uint8_t reserved_byte;
  uint32_t total_words;
  uint32_t words_left;
  uint32_t credit;
  uint32_t start_address; /* madr & 0x1FFFFC at the start */
} DmaCdromTransfer;

/* The paced walk over a chain of packet nodes. */
typedef struct DmaLinkedListWalk {
  uint8_t active;
  uint8_t state; /* 1 read header, 2 begin node, 3 send words */
  uint8_t emit;
  uint8_t stopped;
  uint32_t head;
  uint32_t node;
  uint32_t next;
  uint32_t count;
  uint32_t index;
  uint32_t wait;
  uint32_t nodes;
  uint32_t node_cap;
  uint32_t steps;
  int32_t rank; /* empty nodes seen, from -1 */
} DmaLinkedListWalk;

typedef struct DmaPendingCompletion {
  uint8_t pending;
  uint32_t words;
  uint32_t cycles_left;
} DmaPendingCompletion;

/* What the channel-3 history keeps of the CD-ROM drive (its debug snapshot). */
typedef struct DmaCdromDriveState {
  int32_t lba;            /* last delivered sector, -1 none */
  uint32_t sector_size;   /* bytes of the current sector slot */
  uint32_t sector_read_pos;
  uint8_t mode;           /* mode register */
  uint8_t sector_available;
} DmaCdromDriveState;

/* ---- [SECTION] Device table --------------------------------------------------
 * What the controller calls in its peers.  An empty slot is a device that is
 * not there: an absent MDEC or CD-ROM drive is never ready (its transfers
 * wait; a CD-ROM transfer sized by the sector moves 0 words and completes at
 * once), an absent SPU drops words and gives 0, an absent GPU drops GP0 words
 * and gives 0 for GPUREAD, and an empty notification or diagnostic slot does
 * nothing.  The widescreen slots (ws_*) stay empty until the widescreen
 * engine fills them. */
typedef struct DmaDeviceHooks {
  /* Channels 0 and 1: the MDEC. */
  int (*mdec_dma_write_ready)(void);
  int (*mdec_dma_read_ready)(void);
  void (*mdec_dma_write_word)(uint32_t word);
  uint32_t (*mdec_dma_write_words)(const uint32_t* words, uint32_t n); /* -> words taken */
  uint32_t (*mdec_dma_read_word)(void);
  void (*mdec_debug_dma_in_start)(uint32_t address);
  void (*mdec_debug_dma_in_end)(uint32_t address, uint32_t total_words);
  void (*mdec_debug_dma_out_start)(uint32_t address);
  void (*mdec_debug_dma_out_end)(uint32_t address, uint32_t total_words);
  /* Channel 2: the GPU ports and its linked-list hooks. */
  void (*gpu_write_gp0)(uint32_t word);
  void (*gpu_set_gp0_source)(uint32_t guest_address);
  uint32_t (*gpu_read_gpuread)(void);
  void (*gpu_set_gp0_linked_list_node)(uint32_t node_address, uint32_t word_count);
  void (*gpu_ws_begin_linked_list)(void);
  void (*gpu_ws_end_linked_list)(void);
  void (*gpu_ws_restore_linked_list_rank)(int32_t rank);
  void (*gpu_ws_prepass_linked_list)(uint32_t head_address);
  void (*gpu_ws_validate_linked_list_header)(uint32_t node_address, uint32_t header);
  void (*gpu_ws_validate_linked_list_node)(uint32_t node_address, uint32_t word_count);
  /* Channel 3: the CD-ROM drive's sector buffer. */
  int (*cdrom_dma_ready)(void);
  uint32_t (*cdrom_dma_sector_word_count)(void);
  uint32_t (*cdrom_dma_read)(void);
  int32_t (*cdrom_get_setloc_lba)(void); /* for the CD DMA log; absent: -1 */
  void (*cdrom_drive_state)(DmaCdromDriveState* out); /* for the history; absent: none */
  /* Channel 4: SPU RAM words and the audio event ring. */
  void (*spu_dma_write)(uint32_t word);
  uint32_t (*spu_dma_read)(void);
  void (*audio_trace_event)(uint16_t kind, int32_t a, uint32_t b);
  /* Native-overlay capture around CD-ROM loads into RAM. */
  void (*overlay_capture_before_dma)(uint32_t address, uint32_t length);
  void (*overlay_capture_on_dma)(uint32_t address, uint32_t length, const uint8_t* bytes);
  /* Diagnostics: the device event ring, the open-bus counters, the frame number. */
  void (*event_ring_record_aux)(uint16_t kind, uint8_t sub, uint32_t value);
  void (*note_open_bus)(int is_write);
  uint32_t (*frame_count)(void);
} DmaDeviceHooks;

/* Replaces the whole table (copied; NULL empties every slot). */
void dma_set_device_hooks(const DmaDeviceHooks* hooks);
/* The installed table, for a peer that fills its own slots. */
DmaDeviceHooks* dma_device_hooks(void);

/* Brings the controller onto the core: its register window and context in
 * the memory bus hooks, its advance and next-event queries in the device
 * hooks, and the GPU's ports and linked-list rank in the GPU slots of the
 * device table.  Other slots are left as they are. */
void dma_install(void);

/* ---- [SECTION] Controller --------------------------------------------------- */

/* Context read by the memory bus while words move (see memory_internal.h). */
extern int32_t g_dma_exec_depth;
extern int32_t g_dma_cur_ch;
extern uint32_t g_dma_cur_madr;
extern uint32_t g_dma_cur_bcr;
extern uint32_t g_dma_initiator_pc;

void dma_init(void);
uint32_t dma_read(uint32_t address);
void dma_write(uint32_t address, uint32_t value);
void dma_write_masked(uint32_t address, uint32_t value, uint32_t mask);
void dma_advance(uint32_t cycles);
uint32_t dma_cycles_to_irq(uint32_t interrupt_mask);
uint32_t dma_cycles_to_deliverable_irq(uint32_t interrupt_mask);
uint32_t dma_cycles_to_internal_event(void);
/* As dma_cycles_to_internal_event, but a linked-list walk answers the cycles
 * to its completion instead of its next word (looked ahead at most limit):
 * the words in between change nothing any other device sees. */
uint32_t dma_cycles_to_step_event(uint32_t limit);
int32_t dma_cdrom_transfer_active(void);

/* Transfer state, for tests and the debug server (null for an index out of range). */
const DmaLinkedListWalk* dma_gpu_walk(void);
const DmaPendingCompletion* dma_pending_completion(uint32_t channel);
const DmaMdecTransfer* dma_mdec_transfer(uint32_t index); /* 0 input, 1 output */
const DmaCdromTransfer* dma_cdrom_transfer(void);

/* ---- [SECTION] Linked-list walker -------------------------------------------
 * A walk calls its operations with the user pointer first; an absent slot
 * behaves as noted. */
typedef struct DmaLinkedListOps {
  uint32_t (*resolve_address)(void* user, uint32_t address);                 /* unchanged */
  uint32_t (*read_word)(void* user, uint32_t address);                       /* no walk */
  void (*observe_header)(void* user, uint32_t node_address, uint32_t header); /* nothing */
  int (*begin_node)(void* user, uint32_t node_address, uint32_t word_count);  /* send */
  void (*emit_word)(void* user, uint32_t word_address, uint32_t word);        /* dropped */
  void (*complete)(void* user, int stopped);                                 /* nothing */
  /* The word at an address without any side effect, for looking ahead;
   * returns 0 where it cannot be had so (no lookahead past that node). */
  int (*peek_word)(void* user, uint32_t address, uint32_t* word);            /* none */
} DmaLinkedListOps;

void dma_gpu_ll_start(DmaLinkedListWalk* walk, uint32_t head, uint32_t node_cap);
void dma_gpu_ll_advance(DmaLinkedListWalk* walk, uint32_t cycles, const DmaLinkedListOps* ops,
                        void* user);
uint32_t dma_gpu_ll_cycles_to_event(const DmaLinkedListWalk* walk);
/* A lookahead's place in the nodes still to come, kept between queries so
 * that each header is read ahead once; reset it (valid 0) whenever its walk
 * starts, ends early or is restored. */
typedef struct DmaLinkedListLookahead {
  uint8_t valid;
  uint8_t finished;
  uint8_t state;
  uint32_t slot; /* the walk's step count just before the cursor's next step */
  uint32_t finish_slot;
  uint32_t node;
  uint32_t next;
  uint32_t count;
  uint32_t index;
  uint32_t nodes;
} DmaLinkedListLookahead;

/* Cycles until the walk's finishing step (1 or more, 0xFFFFFFFF: no walk),
 * read ahead from the cursor through the nodes still to come; limit when it
 * lies further, and the cycles to the first header that cannot be peeked
 * when the lookahead stops there. */
uint32_t dma_gpu_ll_cycles_to_finish(const DmaLinkedListWalk* walk, DmaLinkedListLookahead* ahead,
                                     const DmaLinkedListOps* ops, void* user, uint32_t limit);
void dma_gpu_ll_cancel(DmaLinkedListWalk* walk);

/* ---- [SECTION] Snapshot ----------------------------------------------------- */

uint32_t dma_snapshot_bytes(void);
void dma_snapshot_write(uint8_t* out); /* DMA_SNAPSHOT_BYTES bytes; null: nothing */
/* 1 restored; 0 refused (null, length other than 253, walk state 4 or more,
 * walk index above its count) with nothing changed. */
int32_t dma_snapshot_read(const uint8_t* data, int32_t length);

/* ---- [SECTION] Diagnostics --------------------------------------------------
 * For the debug server only; the rings are allocated at their first record. */
typedef struct DmaTraceRecord {
  uint64_t seq;
  uint32_t frame;
  char kind; /* 'S' start, 'C' completion, 'W' DICR write */
  int8_t channel; /* -1 for a DICR write */
  uint16_t reserved;
  uint32_t words;
  uint32_t value, mask;
  uint32_t madr, bcr, chcr;
  uint32_t dpcr;
  uint32_t dicr_before, dicr_after; /* read forms */
  uint32_t i_stat_before, i_stat_after;
  uint32_t func_addr, store_pc;
  uint32_t reserved2[2];
} DmaTraceRecord;

typedef struct CdromDmaHistoryEntry {
  uint64_t seq;
  uint32_t frame_start, frame_end;
  uint32_t start_address, end_address;
  uint32_t words_total, words_moved;
  uint32_t madr, bcr, chcr;
  uint32_t first_words[16];
  uint32_t last_words[16]; /* ring of the most recent words, oldest at words_moved % 16 */
  uint8_t completed;       /* 1 completed, 0 cancelled or still open */
  /* The drive at the start (and end) of the transfer, from its debug
   * snapshot; all zero (LBA -1) without a drive. */
  uint8_t mode;
  uint8_t sector_available_start, sector_available_end;
  uint32_t dpcr, dicr_start, dicr_end, i_stat_start, i_stat_end;
  uint32_t func, store_pc; /* guest function and last store PC at the start */
  int32_t lba;             /* last sector the drive delivered */
  uint32_t sector_size;
  uint32_t sector_read_pos_start, sector_read_pos_end;
  uint32_t reserved;
} CdromDmaHistoryEntry;

typedef struct DmaDebugChannel {
  uint32_t madr, bcr, chcr;
  uint32_t busy;
  uint32_t a, b; /* words left and credit, or pending words and cycles left */
} DmaDebugChannel;

typedef struct DmaDebugState {
  uint32_t dpcr;
  uint32_t dicr;
  DmaDebugChannel channels[DMA_CHANNELS];
} DmaDebugState;

uint32_t dma_get_dicr(void);
uint32_t dma_get_dpcr(void);
void dma_debug_get_state(DmaDebugState* out);
/* The ring (null before its first record) and the total count. */
const DmaTraceRecord* dma_debug_get_trace(uint64_t* out_count);
void dma_debug_clear_trace(void);
const CdromDmaHistoryEntry* dma_debug_get_cdrom_history(uint64_t* out_count);
void dma_debug_clear_cdrom_history(void);
uint64_t cd_dma_log_get_total(void);
/* Entry by absolute index; one not written or overwritten gives lba -1. */
void cd_dma_log_get_entry(uint64_t index, int32_t* lba, uint32_t* address, uint32_t* length);

#ifdef __cplusplus
}
#endif

#endif
