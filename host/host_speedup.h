/* Speed-up modes of the frame driver: load acceleration while the disc
 * loads, automatic FMV skipping, fast forward while its binding is held and
 * the netplay present divider during movies, plus the per-frame audio step
 * that mutes skipped movies and diverts audio while accelerating. Host side
 * only: guest cycles per frame never change. Emulation thread. C and C++. */
#ifndef VOR_HOST_SPEEDUP_H
#define VOR_HOST_SPEEDUP_H

#include <stdint.h>

#include "host/host_audio.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The audio step sets the pumps' gate (host_audio.h): HOST_AUDIO_GATE_MUTED
 * while a movie is skipped (the pumps render nothing), HOST_AUDIO_GATE_SINK
 * while loads are accelerated (render and discard). */
enum { HOST_SPEEDUP_UNPACED = -1 };

/* Filled by the configuration layering, the mod plan and the mod setters. */
typedef struct HostSpeedupSettings {
  int32_t turbo_loads_enabled;
  int32_t turbo_load_wall_multiplier; /* >= 2: paced at that multiple; else unpaced */
  int32_t turbo_load_release_frames;
  int32_t turbo_audio_sink_enabled;
  int32_t auto_skip_fmv;
  int32_t fmv_skip_no_xa;
  int32_t fmv_skip_no_xa_hold;
  uint32_t fmv_skip_total_table; /* guest address of u16 movie frame totals, 0: none */
  uint32_t fmv_skip_movie_id;    /* guest address of the current movie number byte */
  uint16_t fmv_skip_end_total;
} HostSpeedupSettings;
HostSpeedupSettings* host_speedup_settings(void);

/* 1 while accelerated loads send the audio to the sink. */
int host_speedup_turbo_audio_sink_active(void);
/* Frames spent accelerating (the debug server reads it). */
uint64_t host_speedup_turbo_loads_frames(void);

/* What the steps ask of the machine and the other host modules; tests put
 * stubs here. NULL restores the live table. */
typedef struct HostSpeedupQueries {
  int (*game_started)(void);
  int (*disc_loading)(void);      /* a load or the save-state CD wait in progress */
  int (*boot_turbo_active)(void);
  int (*netplay_active)(void);
  int (*resimulating)(void);      /* netplay rollback or the self-check replays frames */
  uint32_t (*mdec_decode_count)(void);
  int (*mdec_recently_active)(uint32_t frames);
  int (*xa_stream_active)(void);
  int (*display_is_depth24)(void);
  uint8_t (*read_byte)(uint32_t address);
  void (*write_half)(uint32_t address, uint16_t value);
  void (*set_pad_state_slot)(int slot, uint16_t buttons);
  void (*spu_render)(int16_t* frames, int32_t count);
  void (*audio_pump)(int mode);   /* sdl_audio_pump: HOST_AUDIO_PUMP_* */
  void (*audio_emit)(const int16_t* frames, int32_t count); /* the fade-out tail */
  void (*audio_trace_event)(uint16_t kind, int32_t a, uint32_t b);
  int (*fast_forward_held)(void);
  void (*pacer_wait)(double ms);
} HostSpeedupQueries;
void host_speedup_set_queries(const HostSpeedupQueries* queries);

/* Vblank step 14: the loading detector; returns the acceleration flag. */
int host_speedup_load_step(void);
/* Vblank step 14, after the load log: 1 when this frame skips a movie. */
int host_speedup_fmv_step(void);
/* After the pad sampling of a skipped frame: ends the movie (frame total
 * table) or holds Start on port 0. */
void host_speedup_fmv_apply_skip(void);
/* 1 while the frame running is resimulated (netplay rollback or the
 * self-check): both audio pumps drop what they render. */
int host_speedup_resimulating(void);
/* Vblank step 15: the per-frame audio step. */
void sdl_audio_update(int fmv_skipping, int load_accel);

typedef struct HostSpeedupPresent {
  int32_t present;          /* 0: the frame ends without a picture */
  int32_t marked_skipped;   /* decimated (not the netplay divider's drop) */
  int32_t skip_wall_pacing; /* a speed-up step already paced this frame */
  int32_t fast_forward;     /* the binding is held */
} HostSpeedupPresent;
/* Vblank steps 18-21: fast forward, load-acceleration pacing and
 * decimation, FMV-skip decimation, netplay movie divider. */
HostSpeedupPresent host_speedup_present_steps(int load_accel, int fmv_skipping, double frame_period_ms);

/* A new session: decimation counters, FMV-skip state, pending fade-in. */
void host_speedup_session_start(void);
/* Start-up state, including the settings and the once-read switches. */
void host_speedup_reset(void);

#ifdef __cplusplus
}
#endif

#endif
