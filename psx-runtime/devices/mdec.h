/* MDEC, the macroblock decoder for full-motion video: the command/parameter
 * and control ports at 0x1F801820/0x1F801824, the DMA channel 0 (input) and
 * channel 1 (output) word interface, the FMV-activity queries and the MDEC
 * state-image section.  A command executes completely when its last
 * parameter halfword arrives; pacing lives in the DMA channels.
 * Compiles as C and as C++. */
#ifndef PSX_DEVICES_MDEC_H
#define PSX_DEVICES_MDEC_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct MdecState {
  uint32_t command;
  uint32_t param_expected;
  uint32_t param_count;
  int16_t* param_buf;
  uint32_t param_cap;
  uint8_t* out_buf;
  uint32_t out_size;
  uint32_t out_pos;
  uint32_t out_cap;
  uint8_t luma_quant[64];
  uint8_t chroma_quant[64];
  int16_t scale[64];
  uint8_t set_bit15;
  uint8_t signed_out;
  uint8_t depth;
  uint8_t current_block;
  uint8_t busy;
  uint8_t spare;
  uint8_t dma_in_enable;
  uint8_t dma_out_enable;
  uint32_t status;
  uint32_t units_done;
  uint32_t blocks_started;
  uint32_t result;
  uint32_t consumed;
  uint32_t available;
  uint32_t dma_in_words;
  uint32_t words_read;
  uint32_t empty_reads;
} MdecState;

/* Read by the debug server only. */
typedef struct MdecDebugState {
  uint32_t command;
  uint32_t param_expected;
  uint32_t param_count;
  uint32_t out_size;
  uint32_t out_pos;
  uint8_t depth;
  uint8_t set_bit15;
  uint8_t signed_out;
  uint8_t current_block;
  uint8_t busy;
  uint8_t dma_in_enable;
  uint8_t dma_out_enable;
  uint32_t status;
  uint32_t units_done;
  uint32_t blocks_started;
  uint32_t result;
  uint32_t consumed;
  uint32_t available;
  uint32_t dma_in_words;
  uint32_t words_read;
  uint32_t empty_reads;
  uint32_t decode_count;
} MdecDebugState;

/* Decode commands run since the program started (never reset). */
extern uint32_t g_mdec_decode_count;
/* Guest cycle at the end of the last colour decode; MDEC_NO_COLOR_DECODE
 * (-1000 as a 64-bit value) until the first one. */
extern uint64_t mdec_last_color_decode_cycle;
#define MDEC_NO_COLOR_DECODE 0xFFFFFFFFFFFFFC18ull

/* Reset and start-up self-test of the vectorised kernels (a mismatch aborts). */
void mdec_init(void);
/* Register window: address AND 7 = 0 is the command/data port, else control
 * (writes) or status (reads). */
void mdec_write(uint32_t address, uint32_t value);
uint32_t mdec_read(uint32_t address);

/* DMA channel 0 (input). */
int mdec_dma_write_ready(void);
void mdec_dma_write_word(uint32_t word);
uint32_t mdec_dma_write_words(const uint32_t* words, uint32_t n);
/* DMA channel 1 (output). */
int mdec_dma_read_ready(void);
uint32_t mdec_dma_read_word(void);
uint32_t mdec_dma_read_words(uint32_t* out, uint32_t n);
/* Transfer notifications from the DMA controller. */
void mdec_debug_dma_in_start(uint32_t address);
void mdec_debug_dma_in_end(uint32_t address, uint32_t total_words);
void mdec_debug_dma_out_start(uint32_t address);
void mdec_debug_dma_out_end(uint32_t address, uint32_t total_words);

/* FMV queries. */
uint32_t mdec_get_decode_count(void);
/* A colour decode ended at most n x 338,688 + 169,344 cycles ago. */
int mdec_recently_active(uint32_t n);
/* Cycles since the last colour decode; -1 when none or the clock is behind. */
int64_t mdec_color_age_cycles(void);

/* State-image section (format 1). */
uint32_t mdec_snapshot_bytes(void);
void mdec_snapshot_write(uint8_t* buffer);
/* 1 restored; 0 refused with nothing changed. */
int mdec_snapshot_read(const uint8_t* buffer, uint32_t length);

/* Debug accessors: the decoder keeps no event log. */
void mdec_debug_get_state(MdecDebugState* out);
uint32_t mdec_debug_get_event_total(void);
uint32_t mdec_debug_copy_events(void* out, uint32_t max);
void mdec_debug_clear(void);

/* Fills the MDEC's slots in the memory bus's hooks (mdec_read, mdec_write)
 * and in the DMA controller's device table (channels 0 and 1). */
void mdec_connect(void);

#ifdef __cplusplus
}
#endif

#endif
