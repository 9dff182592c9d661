// Speed-up modes and the per-frame audio step (host_speedup.h), run inside
// the vblank body: the loading detector and load acceleration, the FMV-skip
// state and its skipping action, the audio mute/sink timeline, fast forward,
// and the decimation of presents that lets accelerated frames skip
// presentation. Devices, pacer and audio output are reached through one
// query table so that the timelines can be driven by stubs.
//
// [SECTION] state  [SECTION] load  [SECTION] FMV skip  [SECTION] audio  [SECTION] presents
#include "host/host_speedup.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <SDL3/SDL.h>

#include "host/host_handover.h"
#include "host/host_netplay.h"
#include "host/host_video_internal.h"
#include "host/host_hotkeys.h"
#include "host/host_internal.h"
#include "host/host_latency.h"
#include "host/host_osd.h"
#include "psx-runtime/cdrom/cdrom_audio.h"
#include "psx-runtime/cdrom/cdrom_drive.h"
#include "psx-runtime/core/bios_hle.h"
#include "psx-runtime/core/psx_runtime.h"
#include "psx-runtime/devices/mdec.h"
#include "psx-runtime/devices/sio.h"
#include "psx-runtime/devices/spu.h"
#include "psx-runtime/gpu/gpu.h"

namespace {

// ---- [SECTION] state -----------------------------------------------------------
constexpr int32_t kLoadRunCap = 0x100000;
constexpr int32_t kTurboDecimation = 30;   // one present in 30 while loading or skipping
constexpr int32_t kXaSkipHold = 4;
constexpr int32_t kUnmuteHangover = 8;     // silent frames after the last skipped one
constexpr int kDefaultFastForward = 4;
constexpr int kFastForwardToastMs = 900;
constexpr int kDefaultFmvPresentDiv = 2;
constexpr uint32_t kMovieRecentFrames = 8;
constexpr uint16_t kPadStartHeld = 0xFFF7;  // active-low button word, Start down
constexpr uint16_t kTraceMute = 5, kTraceUnmute = 6;
constexpr double kFadeFrames = HOST_AUDIO_FADE_FRAMES;

// The live machine: devices, netplay, the pacer and the audio output.
int live_game_started() { return fntrace_is_game_started() ? 1 : 0; }
int live_disc_loading() { return cdrom_load_in_progress() || cdrom_savestate_cd_wait_active(); }
int live_netplay_active() { return psx_netplay_active(); }
int live_resimulating() { return ::psx_netplay_is_resimulating() || vor_host::psx_selfcheck_resim_active(); }
void live_audio_pump(int mode) { sdl_audio_pump(mode); }
// The keyboard binding counts while the window has the keyboard focus.
int live_fast_forward_held() {
  const bool keys = SDL_GetKeyboardFocus() != nullptr &&
                    host_keymap_down(HOTKEY_TURBO, SDL_GetKeyboardState(nullptr), (int32_t)SDL_GetModState());
  return keys || hotkey_pad_binding_down(vor_host::host_state().hotkey_pad_fast_forward);
}
void live_pacer_wait(double ms) { vor_host::frame_paced_wait(ms); }

const HostSpeedupQueries kLiveQueries = {
    live_game_started, live_disc_loading, psx_bios_hle_boot_turbo_active, live_netplay_active,
    live_resimulating, mdec_get_decode_count, mdec_recently_active, cdrom_xa_stream_active,
    gpu_display_is_depth24, psx_read_byte, psx_write_half, sio_set_pad_state_slot, spu_render,
    live_audio_pump, host_audio_output_frames, audio_trace_event, live_fast_forward_held,
    live_pacer_wait,
};

struct SpeedupState {
  HostSpeedupQueries q = kLiveQueries;
  HostSpeedupSettings settings = {};
  bool turbo_audio_sink_active = false;
  // fast forward
  int fast_forward_multiplier = -2;  // -2 unread, -1 unpaced, else 2..16
  bool turbo_was_down = false;
  int turbo_skip = 0;
  // load acceleration
  int32_t load_run = 0;
  int32_t release_run = 0;
  int32_t turbo_present_skip = 0;
  uint64_t turbo_loads_frames = 0;
  // FMV skip
  uint32_t fmv_skip_last_mdec = 0;
  int32_t fmv_skip_hold = 0;
  int32_t fmv_skip_present_skip = 0;
  // netplay movie divider
  int fmv_present_div = -1;  // -1 unread
  int32_t netplay_depth24_present_skip = 0;
  // audio step
  bool muted = false;
  int32_t hangover = 0;
  bool sink_was_active = false;
  int16_t fade_buf[HOST_AUDIO_FADE_FRAMES * 2] = {};
};

SpeedupState s_speedup;

// "max", "MAX" or "0": unpaced; a decimal 2..16; anything else the default.
int read_fast_forward_speed() {
  const char* v = std::getenv("PSX_FAST_FORWARD_SPEED");
  if (!v || !*v) return kDefaultFastForward;
  if (!std::strcmp(v, "max") || !std::strcmp(v, "MAX") || !std::strcmp(v, "0")) return HOST_SPEEDUP_UNPACED;
  char* end = nullptr;
  const long n = std::strtol(v, &end, 10);
  if (end == v || *end != '\0' || n < 2 || n > 16) return kDefaultFastForward;
  return (int)n;
}

int read_fmv_present_div() {
  const char* v = std::getenv("PSX_NET_FMV_PRESENT_DIV");
  unsigned n = 0;
  if (!v || std::sscanf(v, "%u", &n) != 1 || n < 1 || n > 8) return kDefaultFmvPresentDiv;
  return (int)n;
}

void pace(double ms) {
  s_speedup.q.pacer_wait(ms);
  latency_ring_mark(LATENCY_POINT_PACED);
}

}  // namespace

extern "C" {

HostSpeedupSettings* host_speedup_settings(void) { return &s_speedup.settings; }
int host_speedup_turbo_audio_sink_active(void) { return s_speedup.turbo_audio_sink_active ? 1 : 0; }
uint64_t host_speedup_turbo_loads_frames(void) { return s_speedup.turbo_loads_frames; }

void host_speedup_set_queries(const HostSpeedupQueries* queries) { s_speedup.q = queries ? *queries : kLiveQueries; }

// ---- [SECTION] load ------------------------------------------------------------
int host_speedup_load_step(void) {
  SpeedupState& s = s_speedup;
  bool accel = false;
  if (!s.settings.turbo_loads_enabled || s.q.netplay_active() || s.q.resimulating()) {
    s.load_run = s.release_run = 0;
  } else if (s.q.game_started() && s.q.disc_loading()) {
    if (s.load_run >= kLoadRunCap) {
      s.release_run = s.settings.turbo_load_release_frames;
      accel = true;
    } else {
      const int32_t previous = s.load_run++;
      // Short reads (one to three frames) never accelerate.
      if (previous > 2 || s.release_run > 0) {
        accel = true;
        s.release_run = s.settings.turbo_load_release_frames;
      }
    }
  } else {
    s.load_run = 0;
    if (s.release_run > 0) {
      s.release_run--;
      accel = true;
    }
  }
  // The BIOS boot acceleration counts even in netplay or with loads off.
  if (s.q.boot_turbo_active()) accel = true;
  return accel ? 1 : 0;
}

// ---- [SECTION] FMV skip --------------------------------------------------------
int host_speedup_fmv_step(void) {
  SpeedupState& s = s_speedup;
  if (!s.settings.auto_skip_fmv || s.q.netplay_active() || s.q.resimulating()) return 0;
  const uint32_t decodes = s.q.mdec_decode_count();
  const bool new_decode = decodes != s.fmv_skip_last_mdec;
  s.fmv_skip_last_mdec = decodes;
  const bool xa = s.q.xa_stream_active() != 0;
  const bool no_xa_on = s.settings.fmv_skip_no_xa != 0;
  if (new_decode && xa) {
    s.fmv_skip_hold = kXaSkipHold;
    return 1;
  }
  if (new_decode && no_xa_on) {
    s.fmv_skip_hold = s.settings.fmv_skip_no_xa_hold;
    return s.fmv_skip_hold > 0 ? 1 : 0;
  }
  if (s.fmv_skip_hold > 0) {
    s.fmv_skip_hold--;
    return s.fmv_skip_hold > 0 && (xa || no_xa_on) ? 1 : 0;
  }
  return 0;
}

void host_speedup_fmv_apply_skip(void) {
  SpeedupState& s = s_speedup;
  if (s.settings.fmv_skip_total_table != 0) {
    // The movie player sees its frame total reached and ends the movie.
    const uint32_t movie = s.q.read_byte(s.settings.fmv_skip_movie_id);
    s.q.write_half(s.settings.fmv_skip_total_table + 2u * movie, s.settings.fmv_skip_end_total);
  } else {
    s.q.set_pad_state_slot(0, kPadStartHeld);
  }
}

// ---- [SECTION] audio -----------------------------------------------------------
int host_speedup_resimulating(void) { return s_speedup.q.resimulating() ? 1 : 0; }

void sdl_audio_update(int fmv_skipping, int load_accel) {
  SpeedupState& s = s_speedup;
  if (host_speedup_resimulating()) {
    // A resimulated frame produces no audio, but the SPU steps exactly as in
    // the live frame (the pump renders here too, unless muted, and drops it).
    if (host_audio_gate() != HOST_AUDIO_GATE_MUTED) s.q.audio_pump(HOST_AUDIO_PUMP_DROP);
    return;
  }
  if (fmv_skipping) {
    if (!s.muted) {
      // A 40 ms fade-out of what the SPU plays now, from the current gain
      // (volume, and a fade-in still under way) down to silence.
      const double v = host_volume_get() / 100.0;
      const int32_t f = host_audio_fadein_left();
      host_audio_set_fadein_left(0);
      const double start = v * (1.0 - f / kFadeFrames);
      s.q.spu_render(s.fade_buf, HOST_AUDIO_FADE_FRAMES);
      for (int i = 0; i < HOST_AUDIO_FADE_FRAMES; i++) {
        const double gain = start * (kFadeFrames - 1 - i) / (kFadeFrames - 1);
        for (int c = 0; c < 2; c++) s.fade_buf[2 * i + c] = (int16_t)(s.fade_buf[2 * i + c] * gain);
      }
      s.q.audio_trace_event(kTraceMute, HOST_AUDIO_FADE_FRAMES, 0);
      s.q.audio_emit(s.fade_buf, HOST_AUDIO_FADE_FRAMES);
      s.muted = true;
    }
    host_audio_set_gate(HOST_AUDIO_GATE_MUTED);
    s.hangover = kUnmuteHangover;
    return;
  }
  if (s.muted && s.hangover > 0) {
    s.hangover--;
    return;
  }
  if (s.muted) {
    s.muted = false;
    host_audio_set_fadein_left(HOST_AUDIO_FADE_FRAMES);
    s.q.audio_trace_event(kTraceUnmute, HOST_AUDIO_FADE_FRAMES, 0);
    host_audio_set_unmute_resync(1);
  }
  const bool sink = load_accel && s.settings.turbo_audio_sink_enabled;
  if (sink) {
    s.turbo_audio_sink_active = true;
    host_audio_set_gate(HOST_AUDIO_GATE_SINK);
    if (!s.sink_was_active) s.q.audio_trace_event(kTraceMute, 0, HOST_AUDIO_GATE_SINK);
  } else {
    s.turbo_audio_sink_active = false;
    host_audio_set_gate(HOST_AUDIO_GATE_PLAY);
    if (s.sink_was_active) {
      host_audio_set_fadein_left(HOST_AUDIO_FADE_FRAMES);
      s.q.audio_trace_event(kTraceUnmute, HOST_AUDIO_FADE_FRAMES, HOST_AUDIO_GATE_SINK);
      host_audio_set_unmute_resync(1);
    }
  }
  s.sink_was_active = sink;
  s.q.audio_pump(sink ? HOST_AUDIO_PUMP_SINK : HOST_AUDIO_PUMP_PLAY);
}

// ---- [SECTION] presents --------------------------------------------------------
HostSpeedupPresent host_speedup_present_steps(int load_accel, int fmv_skipping, double frame_period_ms) {
  SpeedupState& s = s_speedup;
  HostSpeedupPresent out = {1, 0, 0, 0};
  // Fast forward (no netplay exception).
  if (s.q.fast_forward_held()) {
    out.fast_forward = 1;
    if (s.fast_forward_multiplier == -2) s.fast_forward_multiplier = read_fast_forward_speed();
    const int speed = s.fast_forward_multiplier;
    if (!s.turbo_was_down) {
      char toast[32];
      if (speed == HOST_SPEEDUP_UNPACED)
        std::snprintf(toast, sizeof toast, "Fast forward: max");
      else
        std::snprintf(toast, sizeof toast, "Fast forward: %dx", speed);
      host_osd_push(toast, kFastForwardToastMs);
      s.turbo_was_down = true;
    }
    if (speed >= 2 && frame_period_ms > 0) pace(frame_period_ms / speed);
    const int mask = speed >= 2 && speed <= 4 ? 1 : 3;
    s.turbo_skip = (s.turbo_skip + 1) & mask;
    if (s.turbo_skip != 0) {
      out.present = 0;
      out.marked_skipped = 1;
      return out;
    }
    out.skip_wall_pacing = 1;
  } else {
    s.turbo_skip = 0;
    s.turbo_was_down = false;
  }
  // Load acceleration: pacing at the wall multiplier, one present in 30.
  if (load_accel) {
    s.turbo_loads_frames++;
    const int mult = s.settings.turbo_load_wall_multiplier;
    if (mult >= 2 && frame_period_ms > 0) {
      pace(frame_period_ms / mult);
      out.skip_wall_pacing = 1;
    }
    s.turbo_present_skip = (s.turbo_present_skip + 1) % kTurboDecimation;
    if (s.turbo_present_skip != 0) {
      out.present = 0;
      out.marked_skipped = 1;
      return out;
    }
  }
  if (fmv_skipping) {
    s.fmv_skip_present_skip = (s.fmv_skip_present_skip + 1) % kTurboDecimation;
    if (s.fmv_skip_present_skip != 0) {
      out.present = 0;
      out.marked_skipped = 1;
      return out;
    }
  }
  // Netplay movies: one frame in d is presented; the others still pace.
  if (s.q.netplay_active() && s.q.display_is_depth24() && s.q.mdec_recently_active(kMovieRecentFrames)) {
    if (s.fmv_present_div < 0) s.fmv_present_div = read_fmv_present_div();
    if (s.fmv_present_div >= 2) {
      if (s.netplay_depth24_present_skip > 0) {
        s.netplay_depth24_present_skip--;
        out.present = 0;
        return out;
      }
      s.netplay_depth24_present_skip = s.fmv_present_div - 1;
    }
  } else {
    s.netplay_depth24_present_skip = 0;
  }
  return out;
}

void host_speedup_session_start(void) {
  s_speedup.turbo_present_skip = 0;
  s_speedup.fmv_skip_present_skip = 0;
  s_speedup.netplay_depth24_present_skip = 0;
  s_speedup.fmv_skip_last_mdec = 0;
  s_speedup.fmv_skip_hold = 0;
  host_audio_set_fadein_left(0);
}

void host_speedup_reset(void) {
  s_speedup = SpeedupState{};
}

}  // extern "C"
