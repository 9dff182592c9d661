/* Input-to-present latency ring: every vblank opens one record and stamps
 * input sampling, the end of pacing and the present call's begin and end.
 * The emulation thread writes; the debug server's "latency" command reads the
 * ring from its own thread as a JSON summary or a per-frame list. Writers
 * never lock: each record is guarded by a sequence lock. C and C++. */
#ifndef VOR_HOST_LATENCY_H
#define VOR_HOST_LATENCY_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  LATENCY_RING_RECORDS = 4096,
  LATENCY_POINT_PACED = 1,
  LATENCY_POINT_SWAP_BEGIN = 2,
  LATENCY_POINT_SWAP_END = 3,
};

/* Opens the next record with its input stamp = now; returns that stamp. */
uint64_t latency_ring_frame_begin(void);
/* Stamps point 1 (paced), 2 (swap begin) or 3 (swap end) of the current record. */
void latency_ring_mark(uint32_t point);
/* Re-stamps the current record's input time (after a late input re-sample). */
void latency_ring_restamp_input(void);
void latency_ring_set_backend(const char* name);
void latency_ring_set_present_mode(int mode);
/* JSON summary over the last window frames (240 when window < 1); returns
 * the length written, never more than size - 1. */
int latency_ring_summary_json(char* buffer, int size, int window);
/* JSON list of the last count frames (120 when count < 1). */
int latency_ring_dump_json(char* buffer, int size, int count);

/* Start-up state (empty ring, backend "?", present mode 1) and the clock:
 * a tick source and its frequency in ticks per second (NULL: the monotonic
 * clock in nanoseconds). For tests and the process start only. */
void latency_ring_reset(void);
void latency_ring_set_clock(uint64_t (*now_ticks)(void), uint64_t ticks_per_second);

#ifdef __cplusplus
}
#endif

#endif
