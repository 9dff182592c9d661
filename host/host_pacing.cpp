// Frame pacing and the host clock: monotonic milliseconds and sleeps, the
// frame pacer every wall-clock wait of the front end goes through, and the
// display-cadence rule that decides the paced period and whether vsync or
// the pacer owns the frame cadence. Called by the frame driver, the scanout
// and the session's video set-up; the OpenGL presenter asks the vsync rule.
#include <SDL3/SDL.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "host/host_handover.h"
#include "host/host_video_internal.h"
#include "platform/platform.h"
#include "psx-runtime/gpu/gl_present.h"

namespace vor_host {

FramePacer s_frame_pacer;
// This is the guest's own period and the input to the cadence rule. g_frame_period_ms below is the
// result: either this value or the panel's period when the two rates are close.
double g_guest_frame_period_ms = kNtscFramePeriodMs;
double g_frame_period_ms = kNtscFramePeriodMs;
double g_host_refresh_hz = 0.0;
// A probe that finds no display stores -1, so starting at -2 makes the first probe count as a
// change even then.
int g_host_refresh_display_idx = -2;
uint64_t g_host_refresh_last_probe_ms = 0;
int g_video_vsync = 1;
int g_present_vsync_disabled = 0;
bool g_netplay_vsync_forced_off = false;
int g_frame_interpolation = 0;

namespace {

// About 16.7 minutes; a longer request is cut to this.
constexpr uint32_t kSleepCapMs = 1000000;
constexpr double kPanelMatchFraction = 0.02;  // panel within 2 % of the guest rate
constexpr uint64_t kLateRestartPeriods = 12;  // more than this late: restart the grid
constexpr uint64_t kProbeIntervalMs = 1000;
constexpr double kRateChangeHz = 0.05;

uint64_t sdl_counter(void*) { return SDL_GetPerformanceCounter(); }
void host_sleep(void*, uint32_t ms) { psx_host_sleep_ms(ms); }

}  // namespace

uint64_t psx_host_mono_ms() { return plat_mono_ms(); }

// Not capped like the millisecond version. Widening to 64 bits before the multiplication keeps the
// largest argument from wrapping.
void psx_host_sleep_micros(uint32_t micros) {
  if (micros == 0) return;
  plat_sleep_ns((uint64_t)micros * 1000u);
}

uint32_t psx_host_sleep_ms_clamped(uint32_t ms) { return std::min(ms, kSleepCapMs); }

void psx_host_sleep_ms(uint32_t ms) {
  if (ms == 0) return;
  plat_sleep_ns((uint64_t)psx_host_sleep_ms_clamped(ms) * 1000000u);
}

// Returns one millisecond less than the whole milliseconds left, so an oversleep is less likely to
// miss the deadline. With a 10 MHz counter, 50,000 ticks left are 5 ms and give a 4 ms sleep;
// 19,000 ticks round down to 1 ms and give 0, which tells the caller to spin.
uint32_t frame_pacing_sleep_ms(uint64_t now, uint64_t deadline, uint64_t frequency, uint64_t cap) {
  if (now >= deadline || frequency == 0) return 0;
  const uint64_t m = std::min(deadline - now, cap) * 1000u / frequency;
  return m >= 2 ? (uint32_t)(m - 1) : 0;
}

void frame_pacer_wait_on(FramePacer* pacer, double period_ms, const PacingClock& clock) {
  // The period in counter ticks: 20 ms at 10 MHz is 200,000.
  const uint64_t ticks = (uint64_t)(period_ms / 1000.0 * (double)clock.frequency);
  uint64_t now = clock.counter(clock.user);
  // Deadline 0 means no grid yet. After a long stall, 240 ms or more at a 20 ms period, the old
  // grid is dropped; otherwise the following frames would run without waiting until they had
  // caught up.
  if (pacer->deadline == 0 || now >= pacer->deadline + kLateRestartPeriods * ticks) {
    pacer->deadline = now + ticks;
    return;
  }
  if (now >= pacer->deadline) {  // a small overrun: keep the grid
    // Running 5 ms late with a 20 ms period leaves 15 ms for the next frame, so the lost time is
    // regained without a wait here.
    pacer->deadline += ticks;
    return;
  }
  // Coarse sleeps while at least 2 ms remain (the deadline is re-read after
  // each, so a reset from elsewhere is honoured), then spin to the deadline.
  while (clock.frequency != 0 && pacer->deadline != 0 && now < pacer->deadline) {
    const uint32_t ms = frame_pacing_sleep_ms(now, pacer->deadline, clock.frequency, ticks);
    if (ms == 0) break;
    clock.sleep_ms(clock.user, ms);
    now = clock.counter(clock.user);
  }
  while (now < pacer->deadline) now = clock.counter(clock.user);
  if (pacer->deadline == 0) return;  // reset meanwhile: the next wait restarts the grid
  // Steps from the old deadline and not from the current time, so that the spin's small overshoot
  // does not add up over frames.
  pacer->deadline += ticks;
}

void frame_pacer_wait(FramePacer* pacer, double period_ms) {
  const PacingClock clock{sdl_counter, SDL_GetPerformanceFrequency(), host_sleep, nullptr};
  frame_pacer_wait_on(pacer, period_ms, clock);
}

// A 20 ms guest period is 50 Hz, with a tolerance of 1 Hz. A 50.5 Hz panel matches and gives about
// 19.8 ms; a 60 Hz panel does not, and the guest period stays. An unknown refresh of 0 never
// matches.
CadenceDecision decide_display_cadence(double refresh_hz, double guest_period_ms) {
  CadenceDecision d{guest_period_ms, false};
  if (refresh_hz > 0.0 && guest_period_ms > 0.0) {
    const double guest_rate = 1000.0 / guest_period_ms;
    if (std::fabs(refresh_hz - guest_rate) <= kPanelMatchFraction * guest_rate) {
      d.period_ms = 1000.0 / refresh_hz;
      d.panel_matches = true;
    }
  }
  return d;
}

// Worked out from the globals on each call. After changing one of them, call
// apply_present_cadence, or the renderers keep the previous mode.
bool vsync_owns_cadence_now() {
  if (g_video_vsync == 0 || g_present_vsync_disabled != 0 || g_frame_period_ms <= 0.0) return false;
  if (g_frame_interpolation != 0 || g_netplay_vsync_forced_off || psx_netplay_active()) return false;
  return decide_display_cadence(g_host_refresh_hz, g_guest_frame_period_ms).panel_matches;
}

int present_mode_now() { return vsync_owns_cadence_now() ? g_video_vsync : 0; }

extern "C" int psx_present_vsync_owns_cadence(void) { return vsync_owns_cadence_now() ? 1 : 0; }

void apply_present_cadence() {
  const int mode = present_mode_now();
  HostVideo& v = host_video();
  if (v.gl_active) gl_renderer_set_swap_interval(mode);
  // The GL path gets the configured vsync value itself, while SDL's renderer only gets on or off.
  if (v.renderer_sdl) SDL_SetRenderVSync(v.renderer_sdl, mode != 0 ? 1 : 0);
  latency_ring_set_present_mode(mode);
}

// Vsync owning the cadence does not switch wall pacing off; only GL interpolation that owns it, or
// a period that is not positive, does.
bool present_should_wall_pace() {
  if (g_frame_interpolation != 0 && host_video().gl_active && gl_renderer_interpolation_owns_cadence()) return false;
  return g_frame_period_ms > 0.0;
}

// probe_now skips the one-second limit, and force skips the check for an unchanged display and
// rate. A new guest period on the same panel needs force, since otherwise the function returns
// before deciding the cadence again.
void refresh_host_display_cadence(int force, int probe_now) {
  SDL_Window* window = host_video().window;
  if (!window) return;
  const uint64_t now = SDL_GetTicks();
  SDL_DisplayID display = SDL_GetDisplayForWindow(window);
  if (display == 0) display = SDL_GetPrimaryDisplay();
  const int display_idx = display == 0 ? -1 : (int)display;
  if (!probe_now && display_idx == g_host_refresh_display_idx && g_host_refresh_last_probe_ms != 0 &&
      now - g_host_refresh_last_probe_ms < kProbeIntervalMs)
    return;
  // 0 is kept for "never probed", so a probe at tick 0 is stored as 1.
  g_host_refresh_last_probe_ms = now ? now : 1;
  double rate = 0.0;
  if (display != 0) {
    const SDL_DisplayMode* mode = SDL_GetCurrentDisplayMode(display);
    if (mode && mode->refresh_rate > 0.0f) rate = mode->refresh_rate;
  }
  if (!force && display_idx == g_host_refresh_display_idx && std::fabs(rate - g_host_refresh_hz) <= kRateChangeHz)
    return;
  g_host_refresh_display_idx = display_idx;
  g_host_refresh_hz = rate;
  const CadenceDecision d = decide_display_cadence(rate, g_guest_frame_period_ms);
  g_frame_period_ms = d.period_ms;
  if (d.panel_matches)
    std::printf("tarvel: sync-to-host-refresh: pacing to %.1f Hz panel (%.4f ms/frame)\n", rate, g_frame_period_ms);
  else if (rate > 0.0)
    std::printf("tarvel: host panel %.1f Hz does not match guest cadence; keeping %.2f Hz pacing\n", rate,
                g_guest_frame_period_ms > 0.0 ? 1000.0 / g_guest_frame_period_ms : 0.0);
  else
    std::printf("tarvel: host refresh unknown; keeping %.2f Hz pacing\n",
                g_guest_frame_period_ms > 0.0 ? 1000.0 / g_guest_frame_period_ms : 0.0);
  apply_present_cadence();
}

// Only the variables are restored; the renderers are not told until apply_present_cadence runs.
void host_pacing_reset() {
  s_frame_pacer = FramePacer{};
  g_guest_frame_period_ms = kNtscFramePeriodMs;
  g_frame_period_ms = kNtscFramePeriodMs;
  g_host_refresh_hz = 0.0;
  g_host_refresh_display_idx = -2;
  g_host_refresh_last_probe_ms = 0;
  g_video_vsync = 1;
  g_present_vsync_disabled = 0;
  g_netplay_vsync_forced_off = false;
  g_frame_interpolation = 0;
}

}  // namespace vor_host
