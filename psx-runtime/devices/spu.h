/* Sound processing unit: 24 ADPCM voices with Gaussian interpolation, ADSR
 * envelopes and volume sweeps, noise, CD-audio input and the 44,100 Hz stereo
 * mix; SPU RAM transfers by the data port and DMA channel 4, the IRQ address
 * (interrupt line 9), the snapshot section, the reverb unit, and the
 * diagnostics around it: the shadow mixer, the audio trace and the SPU event
 * ring. The memory bus calls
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

/* What the snapshot section leaves out though the guest hears its effect:
 * u32 cycles the audio pump owes (not yet rendered as frames), u32 ring
 * frame count, then the ring's frames oldest first (left in the low 16
 * bits). The reader returns 1 when restored, 0 (nothing changed) for a
 * length that disagrees with the count or a count above the ring; a null
 * buffer with length 0 empties the ring and owes nothing. The reader puts
 * the pump's last pump the owed cycles before the restored psx_cycle_count
 * (a pump by devices still behind the count renders them), so the cycle
 * counter is restored first. The ring's counters are diagnostics and stay. */
uint32_t spu_extra_snapshot_bytes(void);
void spu_extra_snapshot_write(uint8_t* out);
int spu_extra_snapshot_read(const uint8_t* data, uint32_t length);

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
 * DMA controller's device table (channel 4 and its audio events), installs
 * spu_audio_pump as the core's audio pump with the given sink (null: frames
 * are rendered and dropped, as without an audio device) and starts the pump's
 * clock at the current guest cycle. */
void spu_connect(SpuAudioSink sink);
/* Renders the frames guest time has produced since the last pump (768 cycles
 * each, the remainder carried; at most SPU_PUMP_MAX_FRAMES a call, the carry
 * then dropped) and hands them to the sink. */
void spu_audio_pump(void);

/* ---- Shadow mixer ------------------------------------------------------------
 * A floating-point remix of the voices with cubic interpolation, computed
 * beside the canonical mix; a verifier lets it replace the output only while
 * the two agree in shape and level. */

/* Stores the configured switch (the "High-quality SPU" setting) and forgets
 * the cached decision; called before spu_init. */
void spu_shadow_set_enabled(int on);
/* The decision, made once: PSX_AUDIO_SHADOW when set (on for a first
 * character of 1, y, Y, t, T, o, O), else the configured switch. */
int spu_shadow_enabled(void);
/* Called by spu_init: fresh verifier and info record. */
void spu_shadow_reset(void);
/* Remixes the frames of the render call just made and replaces them while
 * the verifier approves; called by spu_render. */
void spu_shadow_process(int16_t* frames, int32_t count);

typedef struct SpuShadowInfo {
  uint32_t enabled_or_ran;
  uint32_t approved;
  uint64_t demotions;
  float last_correlation;
  float last_level_ratio;
  float gain;
  char last_message[160];
  uint32_t reserved;
} SpuShadowInfo; /* 192 bytes */
void spu_shadow_get_info(SpuShadowInfo* out);

/* ---- Audio trace -------------------------------------------------------------
 * Four taps of stereo frames along the audio path (0 "spu_out", 1 "cd_in",
 * 2 "host", 3 the dry voice sum), each a ring of AUDIO_TAP_FRAMES with
 * statistics, and a ring of audio-path events. Tap 2 may be appended from the
 * host's audio thread; everything else runs on the emulation thread. */
enum {
  AUDIO_TAP_COUNT = 4,
  AUDIO_TAP_FRAMES = 4194304,
  AUDIO_EVENT_RING = 524288
};
enum AudioTraceKind {
  AUDIO_EV_REG = 1, AUDIO_EV_RENDER = 2, AUDIO_EV_SKIP = 3, AUDIO_EV_UNDERRUN = 4, AUDIO_EV_MUTE = 5,
  AUDIO_EV_UNMUTE = 6, AUDIO_EV_CD_PUSH = 7, AUDIO_EV_DMA = 8, AUDIO_EV_XA_ZERO = 9, AUDIO_EV_SINK_DROP = 10
};

typedef struct AudioTraceEvent {
  uint64_t seq;
  uint64_t tap0_frames; /* tap 0's frame count when recorded */
  uint32_t frame;       /* the noted frame number */
  uint16_t kind;
  uint16_t zero;
  int32_t a;
  uint32_t b;
} AudioTraceEvent; /* 32 bytes */

typedef struct AudioTraceStats {
  uint64_t tap_total[4];
  uint64_t tap_nonsilent[4];
  uint64_t tap_loud[4];
  uint32_t tap_peak[4];
  uint64_t pump_calls, pump_skips, underruns;
  uint32_t queue_high_water, queue_low_water; /* low water 0 while none */
  uint64_t mute_events, unmute_events, events_total;
} AudioTraceStats; /* 168 bytes */

/* Zeroes every tap's counters, the event count, the noted frame and the pump
 * statistics; the ring contents stay. */
void audio_trace_init(void);
void audio_trace_pcm(uint32_t tap, const int16_t* frames, int32_t count);
void audio_trace_event(uint16_t kind, int32_t a, uint32_t b);
void audio_trace_note_frame(uint32_t frame);
void audio_trace_set_tap_rate(uint32_t tap, uint32_t rate);
uint32_t audio_trace_tap_rate(uint32_t tap);
uint64_t audio_trace_tap_total(uint32_t tap);
void audio_trace_get_stats(AudioTraceStats* out);
uint64_t audio_trace_events_total(void);
/* Copies the newest min(n, total, ring) events, oldest first; their number. */
uint32_t audio_trace_events_get(AudioTraceEvent* out, uint32_t n);
/* Writes frames of a tap as a 16-bit stereo WAV file from start (negative:
 * the oldest kept) for count frames (0: all kept); frames written or -1. */
int64_t audio_trace_dump_wav(uint32_t tap, const char* path, int64_t start, int64_t count);

/* ---- SPU diagnostics (the debug server) -------------------------------------- */
enum { SPU_EVENT_RING = 1048576 };
enum { SPU_EV_KEYON = 1, SPU_EV_KEYOFF = 2, SPU_EV_END_STOP = 3, SPU_EV_END_LOOP = 4, SPU_EV_IRQ = 5 };

typedef struct SpuEventRecord {
  uint64_t seq;
  uint32_t frame; /* low 32 bits of the host's presented-frame count */
  uint8_t kind;
  uint8_t voice; /* 0xFF for IRQ */
  uint16_t pitch;
  uint32_t address;
  uint32_t envelope; /* envelope settings, low word first */
  uint32_t volume;   /* volume registers, left first */
  uint32_t reserved;
} SpuEventRecord; /* 32 bytes */

typedef struct SpuDebugInfo {
  uint16_t control;
  uint32_t active_mask;
  int16_t main_vol_half_l, main_vol_half_r;
  int16_t cd_vol_l, cd_vol_r;
  uint32_t key_on_count;
  uint64_t render_frames, nonzero_frames;
  uint32_t last_peak, peak;
  uint64_t cd_queued, cd_pushed, cd_overflowed, cd_underflowed;
} SpuDebugInfo; /* 80 bytes */

typedef struct SpuGlobalState {
  uint16_t control;
  uint16_t main_vol_l, main_vol_r;
  uint32_t kon_latch, koff_latch;
  uint64_t pmod_noise; /* pitch modulation low, noise enable high */
  uint32_t reverb_on;
  uint32_t endx;
  uint32_t active_mask;
  uint8_t irq_flag;
  uint8_t reverb_master;
  uint32_t irq_address;    /* bytes */
  uint32_t reverb_base;    /* bytes */
  uint32_t reverb_current;
  uint32_t capture_pos;
  uint16_t noise_level;
  uint16_t zero;
  uint32_t sweep_mask_l, sweep_mask_r;
  uint32_t main_sweep_modes; /* bit 0 left, bit 1 right */
} SpuGlobalState; /* 72 bytes */

typedef struct SpuVoiceState {
  int32_t active;
  uint16_t vol_l, vol_r, pitch, start;
  uint32_t adsr;
  uint16_t repeat;
  uint32_t current_addr, repeat_addr;
  uint8_t block_flags;
  uint8_t sample_index;
  uint16_t pitch_counter_low;
  uint16_t env_level;
  uint8_t env_phase;
  int16_t vol_effect_l, vol_effect_r;
} SpuVoiceState; /* 40 bytes */

uint64_t spu_event_total(void);
/* Copies the newest min(n, total, ring) events, oldest first; their number. */
uint32_t spu_event_get(SpuEventRecord* out, uint32_t n);
void spu_event_reset(void);
void spu_debug_info(SpuDebugInfo* out);
void spu_get_global_state(SpuGlobalState* out);
/* Zeroed first; left zero for v > 23. */
void spu_get_voice_state(int v, SpuVoiceState* out);
/* Copies min(len, 0x80000 - addr) bytes of SPU RAM; bytes copied. */
uint32_t spu_ram_peek(uint32_t addr, uint8_t* out, uint32_t len);

#ifdef __cplusplus
}
#endif

#endif
