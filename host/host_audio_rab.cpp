// Rate-controlled resampler of the audio output: the emulation thread pushes
// 44,100 Hz frames into a ring, SDL's audio thread pulls device-rate frames
// through a windowed-sinc kernel whose step is trimmed so the ring stays near
// its target fill. Plain functions over a caller-owned RabState; the caller
// serialises push and pull (the host holds the audio stream's lock).
#include "host/host_audio.h"

#include <cassert>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// Write_pos counts frames ever pushed and read_pos is a fractional position on the same scale;
// both are reduced modulo capacity only when the ring is touched. rab_init must succeed before
// anything flows. Then rab_push appends frames, and rab_pull runs control_step once to turn the
// fill into a step, and for each output frame weighs the taps around read_pos and advances by that
// step. An output gain ramps the sound in at the start and out when input runs short.
constexpr double kPi = 3.14159265358979323846;

double clampd(double v, double lo, double hi) { return v < lo ? lo : v > hi ? hi : v; }

// Blackman-windowed sinc, one row per fractional phase, each row normalised
// to unit gain so every phase passes DC unchanged.
void build_kernel(RabState* s) {
  const RabConfig& c = s->config;
  const int32_t half = s->half;
  // The cutoff is a fraction of the input's Nyquist limit. When the output rate is lower it
  // shrinks in proportion, or content above the output's Nyquist would alias: 44,100 to 22,050 Hz
  // gives 0.46.
  const double fc = c.output_rate < c.input_rate ? 0.92 * c.output_rate / c.input_rate : 0.92;
  for (int32_t p = 0; p < c.phases; p++) {
    float* row = s->kernel + (size_t)p * (size_t)c.taps;
    double sum = 0;
    for (int32_t j = 0; j < c.taps; j++) {
      // Distance in input frames from the read position to tap j. With 32 taps and phase 0, tap 15
      // sits at x = 0, so tap half - 1 is the frame at floor(read_pos).
      const double x = j - half + 1 - (double)p / c.phases;
      const double u = x / half;
      const double w = std::fabs(u) < 1 ? 0.42 - 0.5 * std::cos(kPi * (u + 1)) + 0.08 * std::cos(2 * kPi * (u + 1)) : 0;
      const double arg = x * fc;
      const double sinc = std::fabs(arg) < 1e-9 ? 1.0 : std::sin(kPi * arg) / (kPi * arg);
      row[j] = (float)(w * sinc * fc);
      sum += row[j];
    }
    if (sum > 1e-12)
      for (int32_t j = 0; j < c.taps; j++) row[j] = (float)(row[j] / sum);
  }
}

inline void push_frame(RabState* s, const int16_t* frame) {
  const int32_t ch = s->config.channels;
  // Skipping one whole frame leaves the fractional part of read_pos, and so the kernel phase,
  // unchanged.
  if ((double)s->write_pos - s->read_pos >= (double)s->capacity - 1) {
    s->read_pos += 1;  // full: the oldest frame makes room
    s->dropped_frames++;
  }
  float* slot = s->ring + (size_t)(s->write_pos % s->capacity) * (size_t)ch;
  for (int32_t c = 0; c < ch; c++) slot[c] = frame[c] / 32768.0f;
  s->write_pos++;
}

// One control step before a pull of n output frames (fill error, smoothing,
// proportional-integral value, slew-limited adjustment).
void control_step(RabState* s, int32_t n) {
  const RabConfig& c = s->config;
  const double fill = rab_fill_ms(s);
  s->last_fill_ms = fill;
  // Latches: an underrun does not clear it, so playback afterwards resumes without waiting for the
  // target fill again.
  if (!s->started && fill >= c.target_fill_ms) s->started = 1;
  // Time is measured by the frames requested, not a clock: 480 frames at 48,000 Hz count as 10 ms.
  const double dt = clampd(n * 1000.0 / c.output_rate, 0.1, 100.0);
  double e = 0;
  // Inside the dead band the error stays 0. Outside it is relative to the target: a 90 ms fill
  // against 180 gives -0.5.
  if (!(fill > c.target_fill_ms - c.dead_band_ms && fill < c.target_fill_ms + c.dead_band_ms))
    e = (fill - c.target_fill_ms) / c.target_fill_ms;
  // One-pole low-pass: with dt 10 and smoothing 75 it closes 10/85 of the gap. dt is at least 0.1,
  // so a smoothing of 0 still divides safely.
  s->smoothed_error += (e - s->smoothed_error) * dt / (c.smoothing_ms + dt);
  const double es = s->smoothed_error;
  const double lim = c.adjust_limit;
  const double v = c.p_gain * es + s->integral;
  // The integral stops growing while the output is saturated, unless the error pulls it back;
  // otherwise it would wind up and overshoot.
  if ((v >= -lim && v <= lim) || (v > lim && es < 0) || (v < -lim && es > 0))
    s->integral = clampd(s->integral + c.i_gain * dt / 1000.0 * es, -lim, lim);
  const double want = clampd(v, -lim, lim);
  // At 0.75 % per second a 10 ms step may move the ratio by 0.000075, which keeps pitch changes
  // gradual.
  const double max_move = c.slew_pct_per_s / 100.0 * dt / 1000.0;
  s->adjustment += clampd(want - s->adjustment, -max_move, max_move);
  s->last_adjustment = s->adjustment;
  // A ring that is too full gives a positive adjustment and a larger step, which drains it faster:
  // 44,100 to 48,000 Hz is 0.91875, or about 0.92334 at +0.005.
  s->step = (1 + s->adjustment) * c.input_rate / c.output_rate;
}

inline int16_t to_s16(double v) {
  return (int16_t)std::lround(clampd(v * 32768.0, -32768.0, 32767.0));
}

}  // namespace

extern "C" void rab_config_defaults(RabConfig* c) {
  if (!c) return;
  c->channels = 2;
  c->input_rate = 48000;
  c->output_rate = 48000;
  c->taps = 32;
  c->phases = 512;
  c->target_fill_ms = 180;
  c->max_fill_ms = 280;
  c->p_gain = 0.02;
  c->i_gain = 0;
  c->adjust_limit = 0.005;
  c->smoothing_ms = 75;
  c->slew_pct_per_s = 0.75;
  c->dead_band_ms = 1;
}

extern "C" void rab_config_host(RabConfig* c, double output_rate) {
  rab_config_defaults(c);
  c->input_rate = 44100;
  c->output_rate = output_rate;
}

// A rejected config leaves the state untouched. Past the checks the memset discards old buffer
// pointers, so a state already in use needs rab_free first.
extern "C" int rab_init(RabState* s, const RabConfig* c) {
  if (!s || !c) return RAB_ERR_NULL;
  if (c->channels != 1 && c->channels != 2) return RAB_ERR_CHANNELS;
  if (c->taps < 4 || (c->taps & 1)) return RAB_ERR_TAPS;
  if (c->phases < 16) return RAB_ERR_PHASES;
  if (!(c->input_rate > 0) || !(c->output_rate > 0)) return RAB_ERR_RATE;
  std::memset(s, 0, sizeof(*s));
  s->config = *c;
  s->half = c->taps / 2;
  s->kernel = (float*)std::calloc((size_t)c->phases * (size_t)c->taps, sizeof(float));
  if (!s->kernel) return RAB_ERR_KERNEL_ALLOC;
  // Leaves at least 40 ms above the target. The host config gives 280 ms, or 12,348 frames, plus
  // 32 taps and 2.
  const double span_ms = std::fmax(c->target_fill_ms + 40, c->max_fill_ms);
  s->capacity = (uint32_t)(span_ms * c->input_rate / 1000.0) + (uint32_t)c->taps + 2;
  s->ring = (float*)std::calloc((size_t)s->capacity * (size_t)c->channels, sizeof(float));
  if (!s->ring) {
    std::free(s->kernel);
    s->kernel = nullptr;
    return RAB_ERR_RING_ALLOC;
  }
  build_kernel(s);
  s->read_pos = s->half - 1;
  s->step = c->input_rate / c->output_rate;
  return RAB_OK;
}

extern "C" void rab_free(RabState* s) {
  if (!s) return;
  std::free(s->kernel);
  std::free(s->ring);
  s->kernel = nullptr;
  s->ring = nullptr;
}

extern "C" double rab_fill_ms(const RabState* s) {
  // Negative until half - 1 frames have arrived, because read_pos starts ahead of write_pos; that
  // reads as empty.
  const double buffered = (double)s->write_pos - s->read_pos;
  return (buffered > 0 ? buffered : 0) * 1000.0 / s->config.input_rate;
}

extern "C" int32_t rab_push(RabState* s, const int16_t* frames, int32_t count) {
  if (!s || !s->ring || !frames || count <= 0) return 0;
  const int32_t ch = s->config.channels;
  for (int32_t i = 0; i < count; i++) push_frame(s, frames + (size_t)i * (size_t)ch);
  s->pushed_frames += (uint64_t)count;
  return count;
}

extern "C" int32_t rab_pull(RabState* s, int16_t* out, int32_t count) {
  if (!s || !s->ring || !out || count <= 0) return 0;
  control_step(s, count);
  const RabConfig& c = s->config;
  const int32_t ch = c.channels, taps = c.taps, half = s->half;
  const double gain_step = 1.0 / (c.output_rate * 0.003);  // 3 ms ramps
  for (int32_t i = 0; i < count; i++) {
    const double base_f = std::floor(s->read_pos);
    const int64_t base = (int64_t)base_f;
    // The last tap reads frame base + half, so that frame must already have been pushed.
    if (s->started && (double)(base + half) < (double)s->write_pos) {
      // The fraction picks the row by truncation: .75 of 512 phases is row 384.
      int32_t phase = (int32_t)(c.phases * (s->read_pos - base_f));
      if (phase > c.phases - 1) phase = c.phases - 1;
      const float* row = s->kernel + (size_t)phase * (size_t)taps;
      // base - half + 1 is at least 0: read starts at half - 1 and only grows.
      const uint64_t first = (uint64_t)(base - half + 1);
      assert(base - half + 1 >= 0);
      const uint64_t start = first % s->capacity;
      // With 12,382 frames and 32 taps, starts up to 12,350 take this path; later ones wrap.
      if (start + (uint64_t)taps <= s->capacity) {
        // The common case: the taps' input frames lie in one stretch of the ring.
        const float* in = s->ring + start * (size_t)ch;
        if (ch == 2) {
          // Four independent sums (taps is even) keep the adds from waiting on each other.
          float l0 = 0, l1 = 0, r0 = 0, r1 = 0;
          for (int32_t j = 0; j < taps; j += 2) {
            l0 += row[j] * in[2 * j];
            r0 += row[j] * in[2 * j + 1];
            l1 += row[j + 1] * in[2 * j + 2];
            r1 += row[j + 1] * in[2 * j + 3];
          }
          s->last_sample[0] = l0 + l1;
          s->last_sample[1] = r0 + r1;
        } else {
          for (int32_t k = 0; k < ch; k++) {
            float acc = 0;
            for (int32_t j = 0; j < taps; j++) acc += row[j] * in[(size_t)j * (size_t)ch + (size_t)k];
            s->last_sample[k] = acc;
          }
        }
      } else {
        for (int32_t k = 0; k < ch; k++) {
          float acc = 0;
          uint64_t idx = start;
          for (int32_t j = 0; j < taps; j++) {
            acc += row[j] * s->ring[idx * (size_t)ch + (size_t)k];
            if (++idx == s->capacity) idx = 0;
          }
          s->last_sample[k] = acc;
        }
      }
      s->read_pos += s->step;
      s->output_gain = std::fmin(1.0, s->output_gain + gain_step);
    } else {
      // read_pos stays put and the last sample is held while the gain falls, so a gap fades out
      // instead of clicking. Waiting for the first fill is not counted as an underrun.
      if (s->started) s->underrun_frames++;
      s->output_gain = std::fmax(0.0, s->output_gain - gain_step);
    }
    for (int32_t k = 0; k < ch; k++) out[(size_t)i * (size_t)ch + (size_t)k] = to_s16(s->last_sample[k] * s->output_gain);
  }
  s->pulled_frames += (uint64_t)count;
  return count;
}

// Fill and adjustment date from the latest pull's control step; rab_fill_ms gives the current
// fill.
extern "C" void rab_get_stats(const RabState* s, RabStats* st) {
  if (!s || !st) return;
  st->pushed_frames = s->pushed_frames;
  st->pulled_frames = s->pulled_frames;
  st->underrun_frames = s->underrun_frames;
  st->dropped_frames = s->dropped_frames;
  st->fill_ms = s->last_fill_ms;
  st->adjustment = s->last_adjustment;
}
