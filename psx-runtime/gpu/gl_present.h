/* The OpenGL presenter: owns the GL context on the host window and puts each
 * frame on screen (a CPU picture, a black frame, the last frame again, the GL
 * drawing back end's scaled target or one of its native-wide surfaces),
 * fitted at the display aspect, with scanlines, a bezel, the host's
 * on-screen images and screenshots, then swaps. Temporal frame blending
 * shows cross-fades between the last two captured frames at the host's
 * present rate, pacing itself to the guest's frame rate. The host reaches
 * its services through GlPresentHooks. Compiles as C and C++. */
#ifndef PSX_GL_PRESENT_H
#define PSX_GL_PRESENT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct SDL_Window;

/* Services of the host the presenter calls; a null entry does nothing. */
typedef struct GlPresentHooks {
  int (*osd_image)(const uint32_t** pixels, int* w, int* h);        /* ARGB image, non-zero when one */
  int (*osd_volume_image)(const uint32_t** pixels, int* w, int* h);
  void (*osd_present_done)(void);
  int (*osd_needs_present)(void);
  int (*vsync_owns_cadence)(void);
  int (*shot_take)(char* path, int size);                           /* non-zero: a shot is pending */
  void (*shot_done)(int ok);
  int (*shot_write_png)(const char* path, const uint8_t* rgb, uint32_t w, uint32_t h); /* 1 written */
  void (*latency_mark)(int point);
  int (*rewind_overlay_image)(const uint32_t** pixels, int* w, int* h);
  float (*rewind_slide)(void);
  int (*savestate_menu_overlay_image)(const uint32_t** pixels, int* w, int* h);
  uint32_t (*frame_count)(void);
  /* The performance counter and its ticks per second (SDL's when null), and
   * the millisecond sleep (SDL_Delay when null) of the blended presents. */
  uint64_t (*perf_counter)(void);
  uint64_t (*perf_frequency)(void);
  void (*sleep_ms)(uint32_t ms);
  /* Once per presented or skipped VRAM and native-wide frame (the widescreen
   * backdrop gate's per-frame figures); nothing when null. */
  void (*frame_gate_snapshot)(void);
} GlPresentHooks;
void gl_present_set_hooks(const GlPresentHooks* hooks);

/* Where the VRAM present reads: the GL drawing back end's scaled target
 * (texture name and scale; 0 when none), the flush of its pending batches and
 * CPU uploads into that target, its present-dirty tiles, its
 * coherence ring (which logs each VRAM present) and its count of dirty
 * markings (the present probe's third figure). Until a back end registers
 * one, the host presents CPU pictures instead. */
typedef struct GlPresentTargetSource {
  int (*scaled_target)(uint32_t* texture, int* scale);
  int (*vram_rect_dirty)(int x, int y, int w, int h); /* 1 when any present-dirty tile */
  void (*vram_rect_clear_dirty)(int x, int y, int w, int h);
  void (*note_present)(int x1, int y1, int x2, int y2); /* the presented rectangle, inclusive */
  uint64_t (*take_dirty_marks)(void);                   /* markings since the last take */
  void (*mark_all_dirty)(void);                         /* every present-dirty tile set */
  void (*flush)(void);                                  /* pending drawing and uploads into the target */
  /* The native-wide surface of a base x: texture (scale * width by 512 *
   * scale, VRAM row 0 first) and width in native pixels; 0 when none. */
  uint32_t (*wide_surface)(int base_x, int* width);
  void (*wide_window_blit)(int base_x); /* fast mode: the native window into the surface */
  void (*publish_backdrop)(void);       /* the frame's backdrop figures, once per frame */
} GlPresentTargetSource;
void gl_present_set_target_source(const GlPresentTargetSource* source);
int gl_present_has_target_source(void);

/* Present ring record (4,096 kept). */
typedef struct GlPresRecord {
  uint32_t frame;
  uint32_t time_ms;
  uint8_t path;
  uint8_t probe_r, probe_g, probe_b;
  uint16_t gl_error;
  int16_t src_x, src_y, src_w, src_h;
  int16_t dst_x, dst_y, dst_w, dst_h;
  uint8_t target_r, target_g, target_b, target_valid;
} GlPresRecord;

enum { GL_PRESENT_PATH_VRAM = 0, GL_PRESENT_PATH_WIDE = 1, GL_PRESENT_PATH_CPU = 2, GL_PRESENT_PATH_BLANK = 3,
       GL_PRESENT_PATH_BLEND = 4 };

int gl_renderer_init_context(struct SDL_Window* window);
void gl_renderer_shutdown(void);
int gl_renderer_active(void);
void gl_renderer_set_swap_interval(int interval);
int gl_renderer_swap_interval(void);
void gl_renderer_set_display_aspect(int num, int den);
int gl_renderer_set_scanlines(int on, float strength);
int gl_renderer_get_scanlines(float* strength);
void gl_renderer_set_fmv_filter(int kind);
int gl_renderer_set_bezel(const uint8_t* rgba, int w, int h);
int gl_renderer_has_bezel(void);
void gl_renderer_present_vram(int x, int y, int w, int h, int linear, int force43);
int gl_renderer_present_wide_fbo(int base_x, int y, int h, int linear);
void gl_renderer_present(const uint32_t* pixels, int pw, int ph, int linear, int force43, int crop_w);
void gl_renderer_present_blank(void);
/* The last picture again: a copy of the window taken after every drawn
 * present before the on-screen images (which are drawn anew), or the last
 * blended capture; 0 when nothing is held. */
int gl_renderer_present_hold_last(void);
void gl_renderer_invalidate_present(void);
void gl_renderer_present_probe_reset(void);
void gl_renderer_present_probe_take(uint32_t* skipped, uint32_t* swapped, uint32_t* dirty_marks, int* forced_left);
uint64_t gl_renderer_pres_total(void);
int gl_renderer_pres_get(uint64_t index, GlPresRecord* out);
/* Now on the clock of the records' time_ms (SDL's tick count). */
uint32_t gl_renderer_pres_now_ms(void);

/* ---- Temporal frame blending ---------------------------------------------------- */

/* Configures blending: the host's setting, display refresh, presents per
 * second (0: the refresh), guest frames per second and blend mode (0
 * linear, 1 change-adaptive). Prints the "enabled" or "disabled" line and
 * returns its length. */
int gl_renderer_set_interpolation(int enabled, double host_hz, double target_hz, double source_hz, int blend_mode);
/* Movies, 4:3 frames and pauses: a change resets the captured frames. */
void gl_renderer_set_interpolation_suspended(int suspended);
/* 1 when a context exists and blending is on and not suspended: the
 * presenter paces the frames and the host must not. */
int gl_renderer_interpolation_owns_cadence(void);
void gl_renderer_interpolation_diag(int* enabled, int* suspended, int* valid, double* host_hz, double* target_hz,
                                    uint64_t* blended_presents);
/* Which of the three capture textures hold the current and the previous
 * frame, and how many captures and blended presents were made. */
void gl_renderer_interpolation_slots(int* current, int* previous, uint64_t* captures);

/* The schedule of one source frame, in performance-counter ticks; all zero
 * means none. */
typedef struct FrameInterpolationSchedule {
  double source_end;
  double next_present;
  double source_start;
  double end_time;
  double present_interval;
} FrameInterpolationSchedule;
void frame_interpolation_schedule_reset(FrameInterpolationSchedule* schedule);
/* Starts a new source frame at now (ticks of a counter running at freq per
 * second); 0 (schedule zeroed) when the rates cannot be blended. */
int frame_interpolation_schedule_begin(FrameInterpolationSchedule* schedule, uint64_t now, uint64_t freq,
                                       double source_hz, double target_hz);
/* The next present of the source frame: its time and blend fraction; 0 when
 * none is left. */
int frame_interpolation_schedule_next(FrameInterpolationSchedule* schedule, uint64_t now, uint64_t* out_time,
                                      float* out_alpha);
uint64_t frame_interpolation_schedule_end(const FrameInterpolationSchedule* schedule);

/* The fit of a picture into a W x H window: viewport x, y (GL origin bottom
 * left), w, h. force43 fits 4:3 whatever the display aspect. */
typedef struct GlPresentViewport {
  int x, y, w, h;
} GlPresentViewport;
GlPresentViewport gl_present_fit(int win_w, int win_h, int aspect_num, int aspect_den, int force43);
/* The CPU picture's viewport: the fit, then the short-picture rule (1..191
 * lines keep a 240-line proportion, centred) and the crop of crop_w columns. */
GlPresentViewport gl_present_picture_viewport(GlPresentViewport fit, int pw, int ph, int crop_w);
/* Resets every setting and the ring to start-up state (no context kept). */
void gl_present_reset(void);

#ifdef __cplusplus
}
#endif

#endif
