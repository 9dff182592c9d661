/* Post-load probe: a developer diagnostic armed by a save-state load when
 * PSX_POST_LOAD_PROBE begins with "1". For 300 vblanks it prints one line of
 * counters per frame on the error stream, detects stalls (frames without any
 * GP0 command), keeps small histograms of the PCs seen while stalled and ends
 * with a summary. It only reads state. Emulation thread. C and C++. */
#ifndef VOR_HOST_PROBE_H
#define VOR_HOST_PROBE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { POST_LOAD_PROBE_FRAMES = 300, POST_LOAD_PROBE_PCS = 8 };

/* One frame's readings. Counters are running totals (the probe prints their
 * change since the previous probe frame); the presenter figures are already
 * per take; the rest are values of the moment. */
typedef struct PostLoadProbeSample {
  uint64_t present_skips, present_swaps, present_dirty_marks; /* since the last take */
  int32_t present_forced;
  uint64_t gp0_count;
  uint64_t vblank_raised, vblank_delivered, vblank_acked;
  uint64_t dirty_blocks, dirty_insns, dirty_pumps, guest_stores;
  int32_t have_cpu;
  uint32_t live_pc, ra, gp, sr, cause, tcb, game_word_9f8, game_word_a48;
  uint64_t check_paths[6]; /* e, fsr, fn, mid, eval, irq */
  uint64_t cycles;
  uint64_t ci_skips[6];    /* unit, supp, none, sr, deliv, enter */
  uint64_t advance_calls, advance_sum, service_calls;
  uint32_t advance_max;    /* largest chunk since the last take */
  uint64_t idle_skips, idle_skip_cycles, horizon_hits, horizon_cycles;
  double host_ms;          /* monotonic host time */
  uint32_t fb_w, fb_h, fb_x, fb_y;
  int32_t display_disabled, depth24, rect_dirty;
  int32_t cd_pending, cd_cmd, cd_delay, cd_reading, cd_read_delay, xa, cd_wait, boost;
  uint32_t irq_pc, resume_pc, func, store_pc, idle_pc;
  int32_t unit_depth, dispatch_depth, exc, cool;
  uint32_t i_stat, i_mask;
} PostLoadProbeSample;

/* After a state load: reads the switch once; arms the probe when on, else
 * disarms it. */
void post_load_probe_on_savestate_loaded(void);
/* Arms for 300 vblanks with fresh baselines (a new load re-arms from zero). */
void post_load_probe_arm(void);
/* End of the vblank body: load acceleration this frame, presentation reached. */
void post_load_probe_end_step(int turbo, int reached);
void post_load_probe_stall_pc_dump(const char* tag);
void post_load_probe_live_pc_dump(const char* tag);
int post_load_probe_frames_left(void);

/* Where readings come from (NULL: the live machine), for tests. */
void post_load_probe_set_sampler(void (*sample)(PostLoadProbeSample* out));
/* Start-up state: disarmed, switch unread, live sampler. */
void post_load_probe_reset(void);

#ifdef __cplusplus
}
#endif

#endif
