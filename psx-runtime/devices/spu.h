/* Sound processing unit: 24 ADPCM voices with Gaussian interpolation, ADSR
 * envelopes and volume sweeps, noise, CD-audio input and the 44,100 Hz stereo
 * mix; SPU RAM transfers by the data port and DMA channel 4, the IRQ address
 * (interrupt line 9) and the snapshot section. The memory bus calls
 * spu_read/spu_write, the DMA controller the spu_dma_* words, the CD-ROM
 * drive spu_cd_audio_push, and guest time drives spu_render through the audio
 * pump. Compiles as C and as C++. */
#ifndef PSX_DEVICES_SPU_H
#define PSX_DEVICES_SPU_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  SPU_RAM_BYTES = 0x80000,        /* 512 KiB of sound RAM */
  SPU_SNAPSHOT_BYTES = 3120,      /* registers, 24 voices, global part */
  SPU_CD_RING_FRAMES = 352800,    /* 8 s of 44,100 Hz stereo CD audio */
  SPU_PUMP_MAX_FRAMES = 2048,     /* largest render of one audio pump */
  SPU_CYCLES_PER_FRAME = 768      /* 33,868,800 Hz / 44,100 Hz */
};

/* ---- Lifecycle, registers and rendering ---------------------------------- */

/* Back to the start-up state: RAM, registers, voices, sweeps, noise, reverb
 * and capture state, statistics and the CD-audio ring all zero. A connection
 * made by spu_connect stays; the audio pump's clock restarts at the current
 * guest cycle. */
void spu_init(void);
/* Register window 0x1F801C00..0x1F801FFF (guest physical addresses). */
uint16_t spu_read(uint32_t address);
void spu_write(uint32_t address, uint16_t value);
/* The control register 0x1F801DAA (bit 6 asks guest time for sample events). */
uint32_t spu_ctrl_read(void);
/* Renders count interleaved stereo frames (left, right) and advances the SPU
 * by as many samples; a null buffer or a count below 1 does nothing. */
void spu_render(int16_t* frames, int32_t count);

/* One volume sweep state: the level in effect in sweep mode and its counter. */
typedef struct SpuSweep {
  int16_t level;
  int32_t counter;
} SpuSweep;
/* One sample of a volume sweep under the volume register value reg. */
void sweep_env_step(SpuSweep* sweep, uint16_t reg);

/* ---- Transfers ------------------------------------------------------------ */

/* DMA channel 4, one word at the transfer address, which then advances by 4. */
void spu_dma_write(uint32_t word);
uint32_t spu_dma_read(void);
int spu_dma_ready(void); /* always 1 */

/* ---- CD-audio input ------------------------------------------------------- */

/* Appends count frames (interleaved left, right) to the ring; when full the
 * oldest frames make room and are counted as overflow. */
void spu_cd_audio_push(const int16_t* frames, int32_t count);
/* Empties the ring and zeroes its counters. */
void spu_cd_audio_reset(void);

/* ---- Snapshot and SPU RAM -------------------------------------------------- */

uint32_t spu_snapshot_bytes(void); /* SPU_SNAPSHOT_BYTES */
/* Serialises the state into out (SPU_SNAPSHOT_BYTES); null writes nothing. */
void spu_snapshot_write(uint8_t* out);
/* Restores a section: 1 restored, 0 refused (null, wrong length or a field
 * out of range) with the SPU unchanged. SPU RAM is a section of its own. */
int spu_snapshot_read(const uint8_t* data, int32_t length);
uint8_t* spu_get_ram_ptr(void);
uint8_t* spu_get_ram(void);
uint32_t spu_get_ram_bytes(void); /* SPU_RAM_BYTES */

/* CRC-32 of the snapshot's three parts: registers, voices, global part. */
typedef struct SpuPartDigests {
  uint32_t registers, voices, globals;
} SpuPartDigests;
void spu_snapshot_part_digests(SpuPartDigests* out);

/* ---- Connection to the core and the audio pump ----------------------------- */

/* Receives each batch of rendered frames (interleaved left, right). */
typedef void (*SpuAudioSink)(const int16_t* frames, int32_t count);

/* Fills the SPU's slots in the core's bus and device hook tables and in the
 * DMA controller's device table (channel 4), installs
 * spu_audio_pump as the core's audio pump with the given sink (null: frames
 * are rendered and dropped, as without an audio device) and starts the pump's
 * clock at the current guest cycle. */
void spu_connect(SpuAudioSink sink);
/* Renders the frames guest time has produced since the last pump (768 cycles
 * each, the remainder carried; at most SPU_PUMP_MAX_FRAMES a call, the carry
 * then dropped) and hands them to the sink. */
void spu_audio_pump(void);

#ifdef __cplusplus
}
#endif

#endif
