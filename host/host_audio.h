/* Audio output of the host: the rate-controlled resampler (rab_*), the one
 * SDL audio stream (psx_sdl_audio_*), and the pumps that keep SPU rendering in
 * step with guest time (one 44,100 Hz frame per 768 guest cycles) and hand
 * the frames to the stream. The session bring-up starts it, the frame driver
 * pumps it once a frame and guest time between frames. Compiles as C and C++. */
#ifndef VOR_HOST_AUDIO_H
#define VOR_HOST_AUDIO_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Resampler --------------------------------------------------------------- */

typedef struct RabConfig {
  int32_t channels;         /* 1 or 2 */
  double input_rate;        /* Hz of pushed frames */
  double output_rate;       /* Hz of pulled frames */
  int32_t taps;             /* FIR length, even, at least 4 */
  int32_t phases;           /* kernel rows, at least 16 */
  double target_fill_ms;    /* buffered input the controller aims at */
  double max_fill_ms;       /* sizes the ring */
  double p_gain;            /* ratio change per unit of relative fill error */
  double i_gain;            /* per second */
  double adjust_limit;      /* largest relative ratio change either way */
  double smoothing_ms;      /* time constant of the error filter */
  double slew_pct_per_s;    /* percent of ratio change allowed per second */
  double dead_band_ms;      /* around the target, error counts as 0 */
} RabConfig;

typedef struct RabState {
  RabConfig config;
  int32_t half;
  float* kernel;        /* phases rows of taps coefficients */
  float* ring;          /* capacity frames of channels samples */
  uint32_t capacity;    /* frames */
  uint64_t write_pos;   /* frames ever pushed */
  double read_pos;      /* fractional input-frame index */
  double step;          /* input frames per output frame */
  double smoothed_error;
  double adjustment;
  double integral;
  double output_gain;   /* 0..1 */
  int32_t started;
  float last_sample[2];
  uint64_t pushed_frames, pulled_frames, underrun_frames, dropped_frames;
  double last_fill_ms;
  double last_adjustment;
} RabState;

typedef struct RabStats {
  uint64_t pushed_frames, pulled_frames, underrun_frames, dropped_frames;
  double fill_ms;
  double adjustment;
} RabStats;

enum {
  RAB_OK = 0,
  RAB_ERR_NULL = 1,
  RAB_ERR_CHANNELS = 2,
  RAB_ERR_TAPS = 3,
  RAB_ERR_PHASES = 4,
  RAB_ERR_RATE = 5,
  RAB_ERR_KERNEL_ALLOC = 6,
  RAB_ERR_RING_ALLOC = 7
};

void rab_config_defaults(RabConfig* config);
/* 0 on success, else one of the RAB_ERR_ codes (nothing left allocated). */
int rab_init(RabState* state, const RabConfig* config);
void rab_free(RabState* state);
double rab_fill_ms(const RabState* state);
/* Appends count interleaved 16-bit frames, dropping the oldest when full. */
int32_t rab_push(RabState* state, const int16_t* frames, int32_t count);
/* Writes count interleaved 16-bit frames; repeats the last sample while
 * fading to silence when the ring runs dry. */
int32_t rab_pull(RabState* state, int16_t* out, int32_t count);
void rab_get_stats(const RabState* state, RabStats* stats);
/* The host's settings: 2 channels, 44,100 Hz in, output_rate out, 32 taps,
 * 512 phases, 180/280 ms, gains 0.02 and 0, limit 0.005, 75 ms, 0.75 %/s, 1 ms. */
void rab_config_host(RabConfig* config, double output_rate);

/* ---- SDL stream ------------------------------------------------------------------ */

typedef void (*PsxSdlAudioCallback)(void* user, uint8_t* buffer, int32_t bytes);

typedef struct PsxSdlAudioSpec {
  int32_t frequency;
  int32_t format;          /* SDL audio format code */
  uint8_t channels;
  uint16_t buffer_frames;  /* carried, not used by the stream */
  PsxSdlAudioCallback callback; /* null: push mode (psx_sdl_audio_queue) */
  void* user;
} PsxSdlAudioSpec;

uint32_t psx_sdl_audio_open(const PsxSdlAudioSpec* request, PsxSdlAudioSpec* obtained);
int psx_sdl_audio_resume(uint32_t device);
void psx_sdl_audio_close(uint32_t device);
void psx_sdl_audio_clear(uint32_t device);
uint32_t psx_sdl_audio_queued_size(uint32_t device);
int psx_sdl_audio_queue(uint32_t device, const void* data, uint32_t bytes);
void psx_sdl_audio_lock(uint32_t device);
void psx_sdl_audio_unlock(uint32_t device);

/* ---- Host pumps and state ------------------------------------------------------- */

enum { HOST_AUDIO_BUF_FRAMES = 2048, HOST_AUDIO_FADE_FRAMES = 1764, HOST_AUDIO_CYCLES_PER_FRAME = 768 };
enum { HOST_AUDIO_GATE_PLAY = 0, HOST_AUDIO_GATE_MUTED = 1, HOST_AUDIO_GATE_SINK = 2 };

/* How a pump treats what it renders: output it, sink it (render and
 * discard, counted as the accelerated loads' sink), or drop it (render and
 * discard: a resimulated frame steps the SPU exactly as a live one,
 * unheard). Sink and drop first output what earlier pumps staged. */
enum { HOST_AUDIO_PUMP_PLAY = 0, HOST_AUDIO_PUMP_SINK = 1, HOST_AUDIO_PUMP_DROP = 2 };

/* Renders the SPU up to the current guest time and treats the frames as
 * mode says (HOST_AUDIO_PUMP_*). */
void sdl_audio_pump(int mode);
/* The mid-frame pump guest time calls at each vblank and at each 768-cycle
 * boundary while the SPU interrupt is enabled: nothing while muted, else one
 * pump (a drop while a frame is resimulated, else the gate's mode). */
void sdl_audio_pump_midframe(void);
/* The pull callback of ring mode (SDL's audio thread, stream lock held). */
void sdl_drc_callback(void* user, uint8_t* buffer, int32_t bytes);
int psx_audio_out_stats(double* buffered_ms, double* target_ms, uint64_t* underruns, uint64_t* overruns,
                        double* adjustment, int* legacy, int32_t* host_rate);

/* Session bring-up: trace reset, SDL audio, stream and resampler, then the
 * mid-frame pump and the first pump. Without audio the pumps still render. */
void host_audio_output_start(void);
/* Headless sessions: trace reset, the mid-frame pump and the first pump,
 * without SDL audio. */
void host_audio_headless_start(void);
/* Session shutdown: stream cleared and closed, resampler released. */
void host_audio_output_shutdown(void);
/* Back to the start-up state (closes a stream left open). */
void host_audio_reset(void);

/* Shared with the frame driver's audio step. */
void host_audio_set_gate(int32_t gate);
int32_t host_audio_gate(void);
void host_audio_set_fadein_left(int32_t frames);
int32_t host_audio_fadein_left(void);
void host_audio_set_unmute_resync(int on);
int host_audio_unmute_resync(void);
/* Set by state and rollback loads: the next pump restarts the cycle clock. */
void host_audio_set_cycle_resync(int on);
/* Rollback snapshots: the pump's clock is noted with every snapshot saved
 * and, when a snapshot of that guest cycle is loaded, put back as it was, so
 * the SPU renders on from exactly where the snapshot's state stands (without
 * a note the next pump resynchronises, as after a save-state load). */
void host_audio_rb_snap_saved(void);
void host_audio_rb_snap_loaded(void);
void host_audio_set_requested_freq(int32_t hz);
int32_t host_audio_host_rate(void);
uint32_t host_audio_device(void);
uint64_t host_audio_turbo_sink_frames(void);
/* The frames of the frame driver's mute tail: queued (legacy, even past the
 * queue limit) or pushed into the ring under the stream lock, as the pump
 * outputs. */
void host_audio_output_frames(const int16_t* frames, int32_t count);
/* Netplay renders every frame of a long pump; offline a pump is cut to 2048. */
void host_audio_set_netplay(int on);
/* Where the pumps render from (spu_render unless a test replaces it). */
typedef void (*HostAudioRenderFn)(int16_t* frames, int32_t count);
void host_audio_set_render(HostAudioRenderFn render);
/* Sees every batch the pumps hand to the output, device or not (tests). */
typedef void (*HostAudioOutputTap)(const int16_t* frames, int32_t count);
void host_audio_set_output_tap(HostAudioOutputTap tap);
/* The resampler's counters and its current fill, under the stream lock; 0
 * when no resampler is ready. */
int host_audio_drc_stats(RabStats* stats, double* fill_ms);

#ifdef __cplusplus
}
#endif

#endif
