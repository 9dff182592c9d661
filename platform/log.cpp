// Line-buffered log streams and the rate limiter of log.h.
#include "platform/log.h"

#include <cstdarg>

#include "platform/platform.h"

// Sets up stream buffering, which must happen before anything is written, and limits repeated
// messages: plat_log_limited writes only when plat_rate_allow, working on the caller's limiter,
// lets it.
extern "C" void plat_log_init_streams(void) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  setvbuf(stderr, nullptr, _IOLBF, 0);
}

extern "C" int plat_rate_allow(PlatRateLimit* limit, uint64_t now_ms, uint64_t interval_ms,
                               uint32_t burst, uint32_t* suppressed) {
  if (limit->in_window == 0 || now_ms - limit->window_start_ms >= interval_ms ||
      now_ms < limit->window_start_ms) {
    // A new window leaves the suppressed count alone, so drops from the old one are still
    // reported.
    limit->window_start_ms = now_ms;
    limit->in_window = 0;
  }
  // With a burst of 5, the sixth call in a window is refused.
  if (limit->in_window >= burst) {
    limit->suppressed++;
    return 0;
  }
  limit->in_window++;
  if (suppressed) *suppressed = limit->suppressed;
  limit->suppressed = 0;
  return 1;
}

extern "C" void plat_log_limited(PlatRateLimit* limit, FILE* stream, const char* fmt, ...) {
  uint32_t dropped = 0;
  if (!plat_rate_allow(limit, plat_mono_ms(), 1000, 5, &dropped)) return;
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stream, fmt, ap);
  va_end(ap);
  if (dropped) fprintf(stream, " (%u similar messages suppressed)", dropped);
  fputc('\n', stream);
}
