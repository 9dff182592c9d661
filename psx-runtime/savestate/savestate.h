/* Save states and rewind: the state image of the whole machine (boot_state_),
 * the 12 save slots with their thumbnails (savestate_), save and load
 * requests carried out at a safe resume point (savestate_poll), the slot
 * menu and rewind strip pictures, and the rewind ring (psx_rewind_).
 * The module reaches the machine and the host only through the two hook
 * records below; psx_savestate_wire_runtime (savestate_runtime library)
 * fills them with the real core and devices. Compiles as C and as C++. */
#ifndef PSX_SAVESTATE_SAVESTATE_H
#define PSX_SAVESTATE_SAVESTATE_H

#include <stddef.h>
#include <stdint.h>

#include "psx-runtime/core/psx_runtime.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Image layout ---------------------------------------------------------- */

enum {
  BOOT_STATE_MAGIC = 0x50535842u, /* "BXSP" */
  BOOT_STATE_VERSION = 7,
  BOOT_STATE_CODEGEN_HASH = 0xEA3D3259u,
  BOOT_STATE_ABI_TAG = 22,
  BOOT_STATE_CODEGEN_VERSION = 10,
  BOOT_STATE_HEADER_BYTES = 36,
  BOOT_STATE_SECTION_HEADER_BYTES = 16,
  BOOT_STATE_MAX_BYTES = 0x4000000, /* 64 MiB: images, payloads, inflated sections */
  BOOT_STATE_CPU_WORDS = 131,
  /* Section ids. 1..15 are required, 16 and 17 optional, others skipped. */
  BOOT_STATE_SEC_CPU = 1,
  BOOT_STATE_SEC_RAM = 2,
  BOOT_STATE_SEC_SCRATCHPAD = 3,
  BOOT_STATE_SEC_INTERRUPTS = 4,
  BOOT_STATE_SEC_TIMERS = 5,
  BOOT_STATE_SEC_CYCLES = 6,
  BOOT_STATE_SEC_GPU = 7,
  BOOT_STATE_SEC_VRAM = 8,
  BOOT_STATE_SEC_SPU = 9,
  BOOT_STATE_SEC_SPU_RAM = 10,
  BOOT_STATE_SEC_CDROM = 11,
  BOOT_STATE_SEC_DMA = 12,
  BOOT_STATE_SEC_SIO = 13,
  BOOT_STATE_SEC_DIRTY_RAM = 14,
  BOOT_STATE_SEC_MDEC = 15,
  BOOT_STATE_SEC_ICACHE = 16,
  /* Device state the guest observes that the device sections leave out: the
   * SPU's CD-audio ring and the cycles its audio pump owes, the drive's
   * warm-route following state, accelerated-wait accumulator and CD volume
   * matrix, then how far the devices trail the cycle count (absent from
   * images written before it). Written last; readers that predate the
   * section skip it as an unknown id. */
  BOOT_STATE_SEC_DEVICE_EXTRAS = 17,
  BOOT_STATE_SECTION_COUNT = 17,
  BOOT_STATE_RAM_BYTES = 2 * 1024 * 1024,
  BOOT_STATE_SCRATCHPAD_BYTES = 1024,
  BOOT_STATE_VRAM_BYTES = 1024 * 512 * 2,
  BOOT_STATE_VRAM_ROW_BYTES = 2048,
  BOOT_STATE_ICACHE_BYTES = 4096,
  BOOT_STATE_COMPRESS_MIN = 256, /* shorter sections are always stored raw */
};

/* ---- Machine hooks --------------------------------------------------------- */

/* One device section: its size, a writer into a buffer of that size and a
 * reader that returns 0 to refuse. */
typedef struct BootStateSectionIo {
  uint32_t (*bytes)(void);
  void (*write)(uint8_t* out);
  int (*read)(const uint8_t* data, uint32_t length);
} BootStateSectionIo;

/* What the state image reads and writes. An empty slot is a part the machine
 * does not have: its section is written empty (size 0) or skipped. */
typedef struct BootStateMachine {
  void (*canonicalize_cpu)(CPUState* cpu); /* after the CPU words were restored */
  uint8_t* (*ram)(void);                   /* 2 MiB */
  uint8_t* (*scratchpad)(void);            /* 1 KiB */
  BootStateSectionIo interrupts; /* i_stat, i_mask, cycles since vblank: 12 bytes */
  BootStateSectionIo timers;     /* the three root counters: 48 bytes */
  uint64_t (*cycles_get)(void); /* folds a pending cycle batch in first */
  void (*cycles_set)(uint64_t cycles);
  BootStateSectionIo gpu, spu, cdrom, dma, sio, mdec;
  BootStateSectionIo spu_extra, cdrom_extra; /* the device-extras section; read(NULL, 0) clears */
  BootStateSectionIo device_timing;          /* its optional third part: how far the devices trail
                                                the cycle count; read(NULL, 0): not behind */
  uint16_t* (*vram)(void);                     /* may be null: VRAM only through the renderer */
  void (*vram_out)(uint16_t* dst);             /* whole 1024 x 512 through the renderer */
  void (*vram_in)(const uint16_t* src);
  int (*vram_dirty_tracking)(void);
  const uint64_t* (*vram_dirty_mask)(void); /* 8 words, bit i = row i */
  uint32_t (*vram_dirty_row_count)(void);
  void (*vram_dirty_clear)(void);
  int (*vram_dirty_verify)(void);
  uint8_t* (*spu_ram)(void);
  uint32_t (*spu_ram_bytes)(void);
  uint32_t* (*icache_tv)(void); /* 1024 words */
  uint32_t (*dirty_ram_word_count)(void);
  uint32_t (*dirty_ram_word)(uint32_t index);
  void (*dirty_ram_set_words)(const uint32_t* words, uint32_t count);
  void (*kernel_bless_note_range)(uint32_t offset, uint32_t length);
  void (*overlay_invalidate_after_ram_restore)(void);
} BootStateMachine;

/* What the requests, slots, rewind and overlays ask of the core and host. */
typedef struct PsxSaveStateHooks {
  /* Resume-point candidates (interrupt check). */
  int32_t (*resume_site)(void); /* kind of the latched interpreted site, 0 none */
  uint32_t (*resume_site_pc)(void);
  int (*resume_safe_at)(uint32_t pc);
  uint32_t (*compiled_irq_resume_pc)(void);
  uint32_t (*last_irq_check_pc)(void);
  uint32_t (*netplay_sticky_pc)(void); /* rollback's last known-good block start */
  int (*hle_scheduler)(void);          /* deterministic guest-thread scheduler in use */
  /* After a completed load, in this order, then resume_at (never returns). */
  void (*resync_cycles)(CPUState* cpu);
  void (*resync_interrupts)(void);
  void (*cdrom_accelerate)(void);
  void (*frontend_loaded)(void);
  void (*resume_at)(uint32_t pc);
  void (*frontend_notify)(int is_load, int slot, int ok);
  /* Netplay. */
  int (*netplay_active)(void);
  int (*netplay_is_host)(void);
  /* The picture on display (thumbnails): size 0 means unknown. */
  void (*display_size)(uint32_t* width, uint32_t* height, int* blanked);
  uint32_t (*display_pixel)(uint32_t x, uint32_t y); /* opaque 0xFFRRGGBB */
  int (*fmv_active)(void); /* 24-bit display, recent MDEC decode or XA stream */
  /* Host. */
  void (*osd_push)(const char* text, int duration_ms);
  const char* (*keymap_label)(int action); /* null: none */
  double (*mono_ms)(void);                 /* null: the platform clock */
} PsxSaveStateHooks;

void boot_state_set_machine(const BootStateMachine* machine); /* copied; NULL clears */
const BootStateMachine* boot_state_machine(void);
void psx_savestate_set_hooks(const PsxSaveStateHooks* hooks); /* copied; NULL clears */
const PsxSaveStateHooks* psx_savestate_hooks(void);

/* Every module back to its start-up state (settings, requests, slots,
 * rewind ring, overlays, VRAM mirror); the hooks stay. */
void psx_savestate_reset(void);

/* ---- State image (boot_state_) -------------------------------------------- */

typedef struct BootStateWriter {
  void* file; /* FILE*, or null for buffer mode */
  uint8_t* buffer;
  size_t used;
  size_t capacity;
  int raw; /* 1: no compression */
} BootStateWriter;

int boot_state_save_to(BootStateWriter* writer, const CPUState* cpu, uint32_t bios_checksum, uint32_t entry_pc);
int boot_state_save(const CPUState* cpu, uint32_t bios_checksum, uint32_t entry_pc, const char* path);
int boot_state_save_buffer(const CPUState* cpu, uint32_t bios_checksum, uint32_t entry_pc, uint8_t** out,
                           size_t* out_len);
int boot_state_save_buffer_raw(const CPUState* cpu, uint32_t bios_checksum, uint32_t entry_pc, uint8_t** out,
                               size_t* out_len);
int boot_state_check_buffer(const uint8_t* buffer, size_t length, uint32_t bios_checksum, uint32_t entry_pc,
                            char* reason, size_t reason_size);
/* The header check plus the whole framing: every section header, length and
 * inflation, and the required sections; nothing is applied. */
int boot_state_validate_buffer(const uint8_t* buffer, size_t length, uint32_t bios_checksum, uint32_t entry_pc,
                               char* reason, size_t reason_size);
/* All or nothing: 1 when the whole image was applied; 0 leaves the machine
 * and the CPU context as they were. */
int boot_state_load_buffer(const uint8_t* buffer, size_t length, uint32_t bios_checksum, uint32_t entry_pc,
                           CPUState* cpu);
int boot_state_load(const char* path, uint32_t bios_checksum, uint32_t entry_pc, CPUState* cpu);
double boot_state_mono_ms(void);
uint32_t boot_state_last_vram_dirty_rows(void);
int boot_state_last_vram_incremental(void);
void boot_state_vram_mirror_reset(void);
void boot_state_set_capture(const char* path, uint32_t bios_checksum, uint32_t entry_pc);
void boot_state_trigger_capture(const CPUState* cpu);

/* ---- Slots, files and thumbnails (savestate_) ------------------------------ */

enum {
  SAVESTATE_SLOTS = 12,
  SAVESTATE_THUMB_W = 128,
  SAVESTATE_THUMB_H = 96,
  SAVESTATE_THUMB_MAGIC = 0x48545350u, /* "PSTH" */
  SAVESTATE_THUMB_FILE_BYTES = 12 + 128 * 96 * 4,
  SAVESTATE_SLOT_MAX_BYTES = 8 * 1024 * 1024,
};

void savestate_set_disc_scope(int disc_number);
void savestate_configure(const char* root, uint32_t bios_checksum, uint32_t entry_pc, const char* bios_token,
                         uint32_t openbios_wordsum);
const char* savestate_dir(void);
const char* savestate_root_dir(void);
const char* savestate_bios_token(void);
uint32_t savestate_openbios_wordsum(void);
void savestate_get_integrity(uint32_t* bios_checksum, uint32_t* entry_pc);
int savestate_slot_path(int slot, char* buffer, size_t size);
int savestate_slot_exists(int slot);
int savestate_slot_mtime(int slot, int64_t* out_time);
int savestate_read_slot(int slot, uint8_t** out, size_t* out_len);
int savestate_slot_compatible(int slot, char* reason, size_t reason_size);
int savestate_write_slot(int slot, const uint8_t* image, size_t length);
int savestate_capture_thumb(int slot);
int savestate_read_thumb(int slot, uint32_t* pixels, int width, int height);
int ensure_dir(const char* path);

/* ---- Requests at a safe resume point --------------------------------------- */

int savestate_request_save(int slot);
int savestate_request_load(int slot);
int savestate_request_save_protocol(int slot);
int savestate_request_load_protocol(int slot);
int savestate_request_load_blob_protocol(const uint8_t* image, size_t length);
int savestate_pending(void);
int savestate_take_load_completed(void);
int savestate_take_load_failed(void);
int savestate_take_save_failed(void);
uint32_t savestate_last_save_pc(void);
void savestate_status_json(char* buffer, size_t size);
/* The interrupt-check poll (PsxExecHooks.savestate_poll). */
void savestate_poll(CPUState* cpu, uint32_t hint_pc);

/* ---- Overlays ---------------------------------------------------------------- */

enum {
  PSX_SAVESTATE_MENU_W = 640,
  PSX_SAVESTATE_MENU_H = 480,
  PSX_REWIND_STRIP_W = 640,
  PSX_REWIND_STRIP_H = 176,
};

void psx_savestate_menu_set_state(int open, int slot);
void psx_savestate_menu_note_slots_changed(void);
int psx_savestate_menu_needs_present(void);
int psx_savestate_menu_overlay_image(const uint32_t** pixels, int* width, int* height);
int psx_rewind_overlay_image(const uint32_t** pixels, int* width, int* height);

/* ---- Rewind (psx_rewind_) ---------------------------------------------------- */

void psx_rewind_set_enabled(int enabled);
void psx_rewind_set_depth(int depth);
void psx_rewind_set_interval(int frames);
int rewind_wanted(void);
void psx_rewind_configure(uint32_t bios_checksum, uint32_t entry_pc);
void psx_rewind_shutdown(void);
int psx_rewind_enabled(void);
void psx_rewind_note_frame(void);
void psx_rewind_poll(CPUState* cpu, uint32_t hint_pc);
int psx_rewind_toggle(void);
void psx_rewind_nav_held(int left, int right, int accept, int cancel, uint32_t now_ms);
void psx_rewind_present_tick(uint32_t now_ms);
int psx_rewind_is_open(void);
float psx_rewind_slide(void);
int psx_rewind_needs_present(void);
void psx_rewind_cancel(void);
void psx_rewind_accept(void);
void psx_rewind_move(int step);
/* Read-outs for the strip, the tests and the figures. */
uint32_t psx_rewind_depth(void);
uint32_t psx_rewind_interval(void);
uint32_t psx_rewind_fmv_interval(void);
uint32_t psx_rewind_count(void);
int psx_rewind_selection(void);
uint32_t psx_rewind_tick_at(uint32_t index);
const uint32_t* psx_rewind_thumb_at(uint32_t index); /* 128 x 96 */
size_t psx_rewind_resident_bytes(void);              /* ring images plus tables */

/* ---- Runtime wiring (savestate_runtime library) ------------------------------ */

/* Fills both hook records with the core, GPU, devices and drive of this
 * program; the host's slots (frontend, OSD, key labels, netplay) stay empty
 * for the caller to set. */
void psx_savestate_wire_runtime(void);
/* A session's start: wires the runtime, configures the slots (root folder,
 * BIOS token, built-in BIOS word sum) and rewind with the integrity pair,
 * and installs savestate_poll and psx_rewind_poll in the interrupt check.
 * The end: rewind's ring released, the polls removed. */
void psx_savestate_session_start(const char* root, uint32_t bios_checksum, uint32_t entry_pc,
                                 const char* bios_token, uint32_t openbios_wordsum);
void psx_savestate_session_end(void);

#ifdef __cplusplus
}
#endif

#endif
