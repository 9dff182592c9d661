// Audio output: the one SDL audio stream (pull mode through the resampler, or
// the legacy push queue), the pumps that render the SPU in step with guest
// time (768 cycles a 44,100 Hz frame) and shape it (fade-in, volume), and the
// output bring-up and shutdown of a session. The emulation thread pumps; SDL's
// audio thread runs the pull callback under the stream's own lock.
//
// [SECTION] state   [SECTION] SDL stream   [SECTION] pumps   [SECTION] bring-up
#include "host/host_audio.h"

#include <SDL3/SDL.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "host/host_handover.h"
#include "host/host_osd.h"
#include "host/host_speedup.h"
#include "psx-runtime/core/guest_time.h"
#include "psx-runtime/devices/spu.h"

namespace {

// ---- [SECTION] state ------------------------------------------------------------

constexpr int32_t kFeedChunkBytes = 16384;  // largest piece the pull callback fills at once
constexpr uint32_t kLegacyQueueLimit = 35280;  // bytes (200 ms of 44,100 Hz stereo)
constexpr double kBytesPerSecond = 176400.0;   // 44,100 Hz x 2 channels x 2 bytes
constexpr int32_t kAudioTap = 2;               // the host output's audio tap
// The mid-frame pump renders one frame per call; the frames wait in the
// render buffer and reach the stream in batches, so a call takes no lock.
constexpr int32_t kMidframeBatchFrames = 128;

struct AudioState {
  SDL_AudioStream* stream = nullptr;
  uint32_t device = 0;  // sdl_audio_device; 0 = no audio output
  std::atomic<PsxSdlAudioCallback> callback{nullptr};
  void* user = nullptr;
  uint8_t feed_buf[kFeedChunkBytes] = {};  // SDL's audio thread only

  int16_t buf[HOST_AUDIO_BUF_FRAMES * 2] = {};  // sdl_audio_buf
  int32_t staged = 0;                           // rendered frames not yet output
  int32_t gate = HOST_AUDIO_GATE_PLAY;          // s_audio_gate
  int32_t fadein_left = 0;                      // sdl_audio_fadein_left
  bool cycle_resync = false;                    // g_audio_cycle_resync
  bool unmute_resync = false;                   // g_audio_unmute_resync
  uint64_t legacy_underruns = 0;                // g_legacy_underruns
  int32_t freq = 44100;                         // g_audio_freq
  int32_t host_rate = 44100;                    // g_audio_host_rate
  bool clock_started = false;
  uint64_t last_cycle = 0;
  uint64_t carry = 0;
  bool legacy_queued = false;
  bool netplay = false;
  uint64_t underrun_baseline = 0;
  uint64_t turbo_sink_frames = 0;  // g_turbo_audio_sink_frames
  HostAudioRenderFn render = spu_render;
  HostAudioOutputTap output_tap = nullptr;
  // The pump's clock at each recent rollback snapshot, by guest cycle.
  struct RbClock {
    uint64_t at, last_cycle, carry;
    bool valid, started, resync;
  };
  RbClock rb_clocks[256] = {};
  uint32_t rb_clock_next = 0;

  RabState drc{};                          // s_drc
  std::atomic<bool> drc_ready{false};      // s_drc_ready
};
AudioState s_audio;

bool legacy_mode() {
  static const bool on = [] {
    const char* v = std::getenv("TARVEL_AUDIO_LEGACY");
    return v && v[0] && v[0] != '0';
  }();
  return on;
}

// ---- [SECTION] SDL stream -------------------------------------------------------

void SDLCALL psx_sdl3_audio_feed(void* userdata, SDL_AudioStream* stream, int additional, int total) {
  (void)userdata;
  (void)total;
  AudioState& a = s_audio;
  int remaining = additional;
  while (remaining > 0) {
    const PsxSdlAudioCallback cb = a.callback.load(std::memory_order_acquire);
    if (!cb) break;
    const int n = std::min(remaining, kFeedChunkBytes);
    cb(a.user, a.feed_buf, n);
    if (!SDL_PutAudioStreamData(stream, a.feed_buf, n)) break;
    remaining -= n;
  }
}

// ---- [SECTION] pumps ------------------------------------------------------------

// Fade-in after a mute, then the output volume; both truncate toward zero.
void shape(int16_t* frames, int32_t count) {
  AudioState& a = s_audio;
  if (a.fadein_left > 0) {
    const int32_t f = a.fadein_left;
    const int32_t m = std::min(f, count);
    const double fade = (double)HOST_AUDIO_FADE_FRAMES;
    const double g0 = 1.0 - f / fade;
    const double step = ((1.0 - (f - m) / fade) - g0) / m;
    for (int32_t i = 0; i < m; i++) {
      const double g = g0 + step * i;
      frames[2 * i] = (int16_t)(frames[2 * i] * g);
      frames[2 * i + 1] = (int16_t)(frames[2 * i + 1] * g);
    }
    a.fadein_left = f - m;
  }
  const int32_t v = host_volume_get();
  if (v <= 99) {
    const double g = v < 0 ? 0.0 : v / 100.0;
    for (int32_t i = 0; i < count * 2; i++) frames[i] = (int16_t)(frames[i] * g);
  }
}

// Hands count shaped frames to the stream: queued (legacy) or pushed into the
// resampler under the stream lock. Without a device, or when the legacy
// queue is full (unless past_limit: a mute's fade-out tail always goes in),
// they are dropped.
void output(const int16_t* frames, int32_t count, bool past_limit = false) {
  AudioState& a = s_audio;
  if (count <= 0) return;
  if (a.output_tap) a.output_tap(frames, count);
  if (!a.device) return;
  if (legacy_mode()) {
    const uint32_t q = psx_sdl_audio_queued_size(a.device);
    if (q == 0 && a.legacy_queued) {
      a.legacy_underruns++;
      audio_trace_event(AUDIO_EV_UNDERRUN, 0, 0);
    }
    if (q > kLegacyQueueLimit && !past_limit) {
      audio_trace_event(AUDIO_EV_SKIP, (int32_t)q, 0);
      return;
    }
    audio_trace_pcm(kAudioTap, frames, count);
    psx_sdl_audio_queue(a.device, frames, (uint32_t)count * 4);
    a.legacy_queued = true;
    audio_trace_event(AUDIO_EV_RENDER, count, q);
    return;
  }
  if (!a.drc_ready.load(std::memory_order_acquire)) return;
  psx_sdl_audio_lock(a.device);
  const uint64_t underruns = a.drc.underrun_frames;
  rab_push(&a.drc, frames, count);
  const double fill = rab_fill_ms(&a.drc);
  psx_sdl_audio_unlock(a.device);
  if (a.unmute_resync) {
    a.underrun_baseline = underruns;
    a.unmute_resync = false;
  } else if (underruns > a.underrun_baseline) {
    audio_trace_event(AUDIO_EV_UNDERRUN, (int32_t)(underruns - a.underrun_baseline), 1);
    a.underrun_baseline = underruns;
  }
  audio_trace_event(AUDIO_EV_RENDER, count, (uint32_t)fill);
}

void flush_staged() {
  AudioState& a = s_audio;
  if (a.staged > 0) output(a.buf, a.staged);
  a.staged = 0;
}

// One pump. A frame call (the frame driver's) outputs everything rendered;
// a mid-frame call outputs only full batches.
void pump(int mode, bool frame_call) {
  AudioState& a = s_audio;
  const uint64_t now = psx_get_cycle_count();
  if (a.cycle_resync) {
    // After a state load the skipped interval is not rendered.
    a.cycle_resync = false;
    a.last_cycle = now;
    a.carry = 0;
    a.clock_started = true;
    a.staged = 0;
    if (legacy_mode() && a.device)
      psx_sdl_audio_clear(a.device);
    else
      a.unmute_resync = true;
    return;
  }
  if (!a.clock_started || now < a.last_cycle) {
    // First pump, or guest time restarted with a new boot.
    a.clock_started = true;
    a.last_cycle = now;
    a.carry = 0;
    return;
  }
  const uint64_t elapsed = now - a.last_cycle + a.carry;
  a.last_cycle = now;
  uint64_t frames = elapsed / HOST_AUDIO_CYCLES_PER_FRAME;
  a.carry = elapsed % HOST_AUDIO_CYCLES_PER_FRAME;
  if (frames > HOST_AUDIO_BUF_FRAMES && !a.netplay) {
    frames = HOST_AUDIO_BUF_FRAMES;  // offline a long stall is not caught up
    a.carry = 0;
  }
  if (mode != HOST_AUDIO_PUMP_PLAY) {
    // Sink and drop render what guest time produced and discard it; what
    // was staged before them is output first.
    flush_staged();
    while (frames > 0) {
      const int32_t chunk = (int32_t)std::min<uint64_t>(frames, HOST_AUDIO_BUF_FRAMES);
      a.render(a.buf, chunk);
      if (mode == HOST_AUDIO_PUMP_SINK) {
        a.turbo_sink_frames += (uint64_t)chunk;
        audio_trace_event(AUDIO_EV_SINK_DROP, chunk, 0);
      }
      frames -= (uint64_t)chunk;
    }
    return;
  }
  // In netplay every chunk of a long pump is output (the ring keeps what fits).
  while (frames > 0) {
    const int32_t chunk = (int32_t)std::min<uint64_t>(frames, (uint64_t)(HOST_AUDIO_BUF_FRAMES - a.staged));
    int16_t* at = a.buf + (size_t)a.staged * 2;
    a.render(at, chunk);
    shape(at, chunk);
    a.staged += chunk;
    frames -= (uint64_t)chunk;
    if (a.staged == HOST_AUDIO_BUF_FRAMES || a.staged >= kMidframeBatchFrames) flush_staged();
  }
  if (frame_call) flush_staged();
}

}  // namespace

// ---- SDL stream wrapper ------------------------------------------------------------

extern "C" uint32_t psx_sdl_audio_open(const PsxSdlAudioSpec* request, PsxSdlAudioSpec* obtained) {
  AudioState& a = s_audio;
  if (a.stream || !request) return 0;
  SDL_AudioSpec spec{};
  spec.format = (SDL_AudioFormat)request->format;
  spec.channels = request->channels;
  spec.freq = request->frequency;
  a.user = request->user;
  a.callback.store(request->callback, std::memory_order_release);
  a.stream = SDL_OpenAudioDeviceStream(SDL_AUDIO_DEVICE_DEFAULT_PLAYBACK, &spec,
                                       request->callback ? psx_sdl3_audio_feed : nullptr, nullptr);
  if (!a.stream) {
    a.callback.store(nullptr, std::memory_order_release);
    a.user = nullptr;
    return 0;
  }
  a.device = SDL_GetAudioStreamDevice(a.stream);
  if (a.device == 0) a.device = 1;  // the stream is the device here
  if (obtained) {
    *obtained = *request;  // the stream converts to the device itself
  }
  return a.device;
}

extern "C" int psx_sdl_audio_resume(uint32_t device) {
  (void)device;
  return s_audio.stream && SDL_ResumeAudioStreamDevice(s_audio.stream) ? 0 : -1;
}

extern "C" void psx_sdl_audio_close(uint32_t device) {
  (void)device;
  AudioState& a = s_audio;
  a.callback.store(nullptr, std::memory_order_release);
  if (a.stream) SDL_DestroyAudioStream(a.stream);
  a.stream = nullptr;
  a.user = nullptr;
}

extern "C" void psx_sdl_audio_clear(uint32_t device) {
  (void)device;
  if (s_audio.stream) SDL_ClearAudioStream(s_audio.stream);
}

extern "C" uint32_t psx_sdl_audio_queued_size(uint32_t device) {
  (void)device;
  if (!s_audio.stream) return 0;
  const int q = SDL_GetAudioStreamQueued(s_audio.stream);
  return q > 0 ? (uint32_t)q : 0;
}

extern "C" int psx_sdl_audio_queue(uint32_t device, const void* data, uint32_t bytes) {
  (void)device;
  if (!s_audio.stream || !data) return -1;
  return SDL_PutAudioStreamData(s_audio.stream, data, (int)bytes) ? 0 : -1;
}

extern "C" void psx_sdl_audio_lock(uint32_t device) {
  (void)device;
  if (s_audio.stream) SDL_LockAudioStream(s_audio.stream);
}

extern "C" void psx_sdl_audio_unlock(uint32_t device) {
  (void)device;
  if (s_audio.stream) SDL_UnlockAudioStream(s_audio.stream);
}

// ---- Pumps ---------------------------------------------------------------------------

extern "C" void sdl_audio_pump(int mode) { pump(mode, true); }

extern "C" void sdl_audio_pump_midframe(void) {
  const int32_t gate = s_audio.gate;
  if (gate == HOST_AUDIO_GATE_MUTED) return;
  // A resimulated frame's audio was heard when the frame first ran.
  const int mode = host_speedup_resimulating()       ? HOST_AUDIO_PUMP_DROP
                   : gate == HOST_AUDIO_GATE_SINK ? HOST_AUDIO_PUMP_SINK
                                                  : HOST_AUDIO_PUMP_PLAY;
  pump(mode, false);
}

extern "C" void sdl_drc_callback(void* user, uint8_t* buffer, int32_t bytes) {
  (void)user;
  AudioState& a = s_audio;
  if (!buffer || bytes <= 0) return;
  if (!a.drc_ready.load(std::memory_order_acquire)) {
    std::memset(buffer, 0, (size_t)bytes);
    return;
  }
  const int32_t frames = bytes / 4;
  int16_t* out = reinterpret_cast<int16_t*>(buffer);
  rab_pull(&a.drc, out, frames);
  if (bytes % 4) std::memset(buffer + frames * 4, 0, (size_t)(bytes % 4));
  audio_trace_pcm(kAudioTap, out, frames);
}

extern "C" int psx_audio_out_stats(double* buffered_ms, double* target_ms, uint64_t* underruns, uint64_t* overruns,
                                   double* adjustment, int* legacy, int32_t* host_rate) {
  AudioState& a = s_audio;
  if (legacy) *legacy = legacy_mode() ? 1 : 0;
  if (host_rate) *host_rate = a.host_rate;
  if (!legacy_mode() && a.device && a.drc_ready.load(std::memory_order_acquire)) {
    psx_sdl_audio_lock(a.device);
    RabStats st{};
    rab_get_stats(&a.drc, &st);
    const double target = a.drc.config.target_fill_ms;
    psx_sdl_audio_unlock(a.device);
    if (buffered_ms) *buffered_ms = st.fill_ms;
    if (target_ms) *target_ms = target;
    if (underruns) *underruns = st.underrun_frames;
    if (overruns) *overruns = st.dropped_frames;
    if (adjustment) *adjustment = st.adjustment;
    return 1;
  }
  if (buffered_ms) *buffered_ms = psx_sdl_audio_queued_size(a.device) / kBytesPerSecond * 1000.0;
  if (target_ms) *target_ms = 0;
  if (underruns) *underruns = a.legacy_underruns;
  if (overruns) *overruns = 0;
  if (adjustment) *adjustment = 0;
  return a.device ? 1 : 0;
}

// ---- [SECTION] bring-up ------------------------------------------------------------

extern "C" void host_audio_output_start(void) {
  AudioState& a = s_audio;
  audio_trace_init();
  if (SDL_InitSubSystem(SDL_INIT_AUDIO)) {
    PsxSdlAudioSpec request{a.freq, (int32_t)SDL_AUDIO_S16LE, 2, 1024, legacy_mode() ? nullptr : sdl_drc_callback,
                            nullptr};
    PsxSdlAudioSpec obtained{};
    const uint32_t dev = psx_sdl_audio_open(&request, &obtained);
    if (dev) {
      a.device = dev;
      if (!legacy_mode()) {
        RabConfig config;
        rab_config_host(&config, obtained.frequency);
        psx_sdl_audio_lock(dev);
        if (rab_init(&a.drc, &config) == RAB_OK) a.drc_ready.store(true, std::memory_order_release);
        psx_sdl_audio_unlock(dev);
      }
      a.host_rate = obtained.frequency;
      audio_trace_set_tap_rate(kAudioTap, (uint32_t)a.host_rate);
      psx_sdl_audio_resume(dev);
    }
  }
  psx_set_midframe_audio_pump(sdl_audio_pump_midframe);
  if (a.gate != HOST_AUDIO_GATE_MUTED) sdl_audio_pump(a.gate == HOST_AUDIO_GATE_SINK);
}

extern "C" void host_audio_headless_start(void) {
  audio_trace_init();
  psx_set_midframe_audio_pump(sdl_audio_pump_midframe);
  if (s_audio.gate != HOST_AUDIO_GATE_MUTED) sdl_audio_pump(s_audio.gate == HOST_AUDIO_GATE_SINK);
}

extern "C" void host_audio_output_shutdown(void) {
  AudioState& a = s_audio;
  if (a.device) {
    psx_sdl_audio_clear(a.device);
    psx_sdl_audio_close(a.device);
    a.device = 0;
  }
  if (a.drc_ready.load(std::memory_order_acquire)) {
    a.drc_ready.store(false, std::memory_order_release);
    rab_free(&a.drc);
  }
  a.staged = 0;
}

extern "C" void host_audio_reset(void) {
  host_audio_output_shutdown();
  AudioState& a = s_audio;
  a.gate = HOST_AUDIO_GATE_PLAY;
  a.fadein_left = 0;
  a.cycle_resync = false;
  a.unmute_resync = false;
  a.legacy_underruns = 0;
  a.freq = 44100;
  a.host_rate = 44100;
  a.clock_started = false;
  a.last_cycle = 0;
  a.carry = 0;
  a.legacy_queued = false;
  a.netplay = false;
  a.underrun_baseline = 0;
  a.turbo_sink_frames = 0;
  a.render = spu_render;
  a.output_tap = nullptr;
  std::memset(a.buf, 0, sizeof(a.buf));
}

extern "C" void host_audio_set_gate(int32_t gate) { s_audio.gate = gate; }
extern "C" int32_t host_audio_gate(void) { return s_audio.gate; }
extern "C" void host_audio_set_fadein_left(int32_t frames) { s_audio.fadein_left = frames < 0 ? 0 : frames; }
extern "C" int32_t host_audio_fadein_left(void) { return s_audio.fadein_left; }
extern "C" void host_audio_set_unmute_resync(int on) { s_audio.unmute_resync = on != 0; }
extern "C" int host_audio_unmute_resync(void) { return s_audio.unmute_resync ? 1 : 0; }
extern "C" void host_audio_set_cycle_resync(int on) { s_audio.cycle_resync = on != 0; }
extern "C" void host_audio_rb_snap_saved(void) {
  AudioState& a = s_audio;
  const uint32_t n = sizeof a.rb_clocks / sizeof a.rb_clocks[0];
  a.rb_clocks[a.rb_clock_next % n] = {psx_get_cycle_count(), a.last_cycle, a.carry, true, a.clock_started, a.cycle_resync};
  a.rb_clock_next++;
}
extern "C" void host_audio_rb_snap_loaded(void) {
  AudioState& a = s_audio;
  const uint64_t now = psx_get_cycle_count();
  const uint32_t n = sizeof a.rb_clocks / sizeof a.rb_clocks[0];
  for (uint32_t i = 1; i <= n; i++) {
    const AudioState::RbClock& c = a.rb_clocks[(a.rb_clock_next - i) % n];
    if (!c.valid || c.at != now) continue;
    a.last_cycle = c.last_cycle;
    a.carry = c.carry;
    a.clock_started = c.started;
    a.cycle_resync = c.resync;
    return;
  }
  a.cycle_resync = true;
}
extern "C" void host_audio_set_requested_freq(int32_t hz) { s_audio.freq = hz > 0 ? hz : 44100; }
extern "C" int32_t host_audio_host_rate(void) { return s_audio.host_rate; }
extern "C" uint32_t host_audio_device(void) { return s_audio.device; }
extern "C" uint64_t host_audio_turbo_sink_frames(void) { return s_audio.turbo_sink_frames; }
extern "C" void host_audio_set_netplay(int on) { s_audio.netplay = on != 0; }
extern "C" void host_audio_set_render(HostAudioRenderFn render) { s_audio.render = render ? render : spu_render; }

extern "C" void host_audio_set_output_tap(HostAudioOutputTap tap) { s_audio.output_tap = tap; }

extern "C" int host_audio_drc_stats(RabStats* stats, double* fill_ms) {
  AudioState& a = s_audio;
  if (!a.device || !a.drc_ready.load(std::memory_order_acquire)) return 0;
  psx_sdl_audio_lock(a.device);
  if (stats) rab_get_stats(&a.drc, stats);
  if (fill_ms) *fill_ms = rab_fill_ms(&a.drc);
  psx_sdl_audio_unlock(a.device);
  return 1;
}

extern "C" void host_audio_output_frames(const int16_t* frames, int32_t count) {
  // Keeps order with frames the mid-frame pump rendered earlier.
  flush_staged();
  for (int32_t done = 0; done < count;) {
    const int32_t n = std::min(count - done, (int32_t)HOST_AUDIO_BUF_FRAMES);
    output(frames + (size_t)done * 2, n, true);
    done += n;
  }
}
