/* Log streams: line-buffered standard output and error, the component
 * prefixes every log line starts with, and a rate limiter for messages that
 * could repeat every frame. Compiles as C and as C++. */
#ifndef VOR_PLATFORM_LOG_H
#define VOR_PLATFORM_LOG_H

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Component prefixes. */
#define LOG_TARVEL "tarvel: "
#define LOG_TARVEL_WARNING "tarvel: WARNING: "
#define LOG_TARVEL_ERROR "tarvel: ERROR: "
#define LOG_TARVEL_RUNTIME "tarvel runtime: "
#define LOG_CODEGEN "tarvel-codegen: "
#define LOG_NETPLAY "psx_netplay: "
#define LOG_LOBBY "psx_lobby: "
#define LOG_RNET "rnet: "
#define LOG_RNET_ICE "rnet_ice: "
#define LOG_RNET_STATE "rnet_state: "
#define LOG_RBE "rbe: "
#define LOG_RECOMP_NET "recomp-net: "
#define LOG_SAVESTATE "savestate: "
#define LOG_CDROM "cdrom: "
#define LOG_XLATE "[xlate] "
#define LOG_KEYBINDS "[Keybinds] "
#define LOG_LAUNCHER "[launcher] "
#define LOG_RUI "[rui] "

/* Makes stdout and stderr line-buffered, so lines from both streams reach a
 * pipe or a file whole and in order. Called first thing by the host. */
void plat_log_init_streams(void);

/* A rate limiter: at most `burst` messages per `interval_ms`; the rest are
 * counted and reported as suppressed with the next allowed message. Zeroed
 * state is a valid start. */
typedef struct PlatRateLimit {
  uint64_t window_start_ms;
  uint32_t in_window;
  uint32_t suppressed;
} PlatRateLimit;

/* Returns 1 when a message may be written now (and stores in *suppressed the
 * number dropped since the last allowed one), else 0. */
int plat_rate_allow(PlatRateLimit* limit, uint64_t now_ms, uint64_t interval_ms, uint32_t burst,
                    uint32_t* suppressed);

/* Writes one formatted line to `stream` through `limit` (1000 ms, 5 lines per
 * window); a line after drops notes how many were suppressed. */
void plat_log_limited(PlatRateLimit* limit, FILE* stream, const char* fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;

/* Rate-limited log line from a call site with its own limiter. */
#define PLAT_LOG_LIMITED(stream, ...)                 \
  do {                                                \
    static PlatRateLimit plat_log_site_limit_;        \
    plat_log_limited(&plat_log_site_limit_, (stream), __VA_ARGS__); \
  } while (0)

#ifdef __cplusplus
}
#endif

#endif
