// The SPU's shadow mixer: a single-precision remix of the voices with cubic
// (Catmull-Rom) interpolation from the per-frame tap the mixer records, and
// the verifier that compares it with the canonical output by level and
// correlation and lets it replace that output only while the two agree.
// spu_render calls spu_shadow_process after each mix; nothing here changes
// what the guest sees.
//
// [SECTION] Switch and tap
// [SECTION] Verifier
// [SECTION] Shadow mix
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "psx-runtime/devices/spu_internal.h"

namespace {

// One judged window spans 1024 × 64 = 65,536 frames, about 1.5 seconds at 44,100 Hz, so approval
// and demotion react on that scale and not per call.
constexpr int kWindow = 1024;          // follower pairs per judged window
constexpr uint32_t kDecimation = 64;   // frames per window entry
// lag_score reads shadow entries from index 56 - lag on, so a lag above this span would index
// before the array. The span is 56 × 64 = 3584 frames, about 81 ms.
constexpr int kLagSpan = 56;           // largest lag, in window entries
// A one-pole follower with this rate settles over roughly 1 / 0.0075 = 133 frames, about two
// window entries, so the windows hold loudness envelopes and not waveforms.
constexpr float kFollowerRate = 0.0075f;

// Followers, fill and decimation carry over between calls, so a window is gathered from many
// render buffers of whatever size.
struct Verifier {
  float canon_follow_l, canon_follow_r, shadow_follow_l, shadow_follow_r;
  float canon_window[kWindow][2];
  float shadow_window[kWindow][2];
  uint32_t fill, decimation;
  uint32_t bad_windows;
  // shadow_frame multiplies by this gain, so ratios measured after a calibration already include
  // it.
  float gain;
  uint8_t calibrated;
  float calibration[3];
  uint32_t calibration_attempts;
  uint8_t approved;
  // Good windows in a row needed for approval. Each demotion doubles the requirement: 1, 2, 4, 8,
  // then 16 as the ceiling.
  uint32_t required_good, good_windows;
  uint64_t demotions;
  // Written at demotion by judge_window; spu_shadow_process reports it and empties it.
  char pending[160];
  float last_correlation, last_ratio;
  uint8_t low_correlation;
};

struct ShadowSwitch {
  int cfg;      // the configured switch
  int enabled;  // the cached decision, -1 while not decided
};

struct ShadowState {
  SpuShadowFrame tap[kSpuShadowTapFrames];
  int32_t tap_count;
  Verifier verifier;
  SpuShadowInfo info;
};

ShadowSwitch s_switch = {0, -1};
ShadowState s_shadow;  // zero at start-up; spu_init resets it

}  // namespace

// =============================================================================
// [SECTION] Switch and tap
// =============================================================================

extern "C" void spu_shadow_set_enabled(int on) {
  s_switch.cfg = on != 0;
  // Dropping the cached decision makes the next query decide again, and there the environment
  // variable still overrides the value set here.
  s_switch.enabled = -1;
}

extern "C" int spu_shadow_enabled(void) {
  if (s_switch.enabled < 0) {
    const char* env = std::getenv("PSX_AUDIO_SHADOW");
    if (env) {
      // strchr also finds the terminating zero, so without the first test an empty variable would
      // count as on.
      s_switch.enabled = env[0] != '\0' && std::strchr("1yYtToO", env[0]) != nullptr;
    } else {
      s_switch.enabled = s_switch.cfg;
    }
  }
  return s_switch.enabled;
}

// Hands the mixer zeroed records to fill, or null when there is nothing to record. The caller may
// write at most min(count, kSpuShadowTapFrames) records; later frames of a longer render have no
// tap.
SpuShadowFrame* spu_shadow_tap_begin(int32_t count) {
  if (count < 1 || !spu_shadow_enabled()) return nullptr;
  const int32_t n = count < kSpuShadowTapFrames ? count : kSpuShadowTapFrames;
  std::memset(s_shadow.tap, 0, (size_t)n * sizeof s_shadow.tap[0]);
  s_shadow.tap_count = n;
  return s_shadow.tap;
}

void spu_shadow_tap_clear(void) { s_shadow.tap_count = 0; }

const SpuShadowFrame* spu_shadow_tap_buffer(void) { return s_shadow.tap; }
int32_t spu_shadow_tap_count(void) { return s_shadow.tap_count; }

// =============================================================================
// [SECTION] Verifier
// =============================================================================

void shadow_verifier_init(void) {
  Verifier& v = s_shadow.verifier;
  std::memset(&v, 0, sizeof v);
  // Zero would not do for these two: a zero gain silences the shadow, and a zero requirement stays
  // zero when doubled.
  v.gain = 1.0f;
  v.required_good = 1;
}

namespace {

// Pearson correlation of canonical entries 56..1023 with shadow entries
// 56-lag..1023-lag, the mean of the channels where both vary; false when none.
bool lag_score(const Verifier& v, int lag, float* score) {
  float sum = 0;
  int valid = 0;
  for (int ch = 0; ch < 2; ch++) {
    // Every lag compares the same 968 canonical entries; only the shadow slice moves, from entries
    // 56..1023 at lag 0 to 0..967 at lag 56. The scores therefore stay comparable.
    const int n = kWindow - kLagSpan;
    double mc = 0, ms = 0;
    for (int i = 0; i < n; i++) {
      mc += v.canon_window[kLagSpan + i][ch];
      ms += v.shadow_window[kLagSpan - lag + i][ch];
    }
    mc /= n;
    ms /= n;
    double cc = 0, ss = 0, cs = 0;
    for (int i = 0; i < n; i++) {
      const double c = v.canon_window[kLagSpan + i][ch] - mc;
      const double s = v.shadow_window[kLagSpan - lag + i][ch] - ms;
      cc += c * c;
      ss += s * s;
      cs += c * s;
    }
    // A silent or constant channel has no variance and would divide by zero, so it is left out of
    // the mean.
    if (cc > 1e-12 && ss > 1e-12) {
      sum += (float)(cs / std::sqrt(cc * ss));
      valid++;
    }
  }
  if (!valid) return false;
  *score = sum / (float)valid;
  return true;
}

// Takes the best score over the lags, so a canonical output that trails the shadow by up to 56
// entries still matches.
float window_correlation(const Verifier& v) {
  double mean[2] = {0, 0};
  for (const auto& e : v.canon_window) {
    mean[0] += e[0];
    mean[1] += e[1];
  }
  mean[0] /= kWindow;
  mean[1] /= kWindow;
  double variance = 0;
  for (const auto& e : v.canon_window)
    variance += (e[0] - mean[0]) * (e[0] - mean[0]) + (e[1] - mean[1]) * (e[1] - mean[1]);
  variance /= 2.0 * kWindow;
  // A flat canonical envelope, such as a steady tone, has no shape to correlate. Returning full
  // agreement leaves the verdict to the level ratio.
  if (variance <= 1e-10) return 1.0f;
  bool any = false;
  float best = 0;
  for (int lag = 0; lag <= kLagSpan; lag += 2) {
    float score;
    if (!lag_score(v, lag, &score)) continue;
    // The flag lets a negative first score become the best; comparing with the initial 0 alone
    // would hide it.
    if (!any || score > best) best = score;
    any = true;
  }
  // Zero here means the canonical envelope varies but no channel pair could be scored, for
  // instance with a silent shadow, and it fails the 0.5 limit.
  return any ? best : 0.0f;
}

// Judges a full window: 0 discarded or used for calibration, 1 good, 2 bad.
int judge_window(Verifier& v) {
  double canon = 0, shadow = 0;
  for (int i = 0; i < kWindow; i++) {
    canon += v.canon_window[i][0] + v.canon_window[i][1];
    shadow += v.shadow_window[i][0] + v.shadow_window[i][1];
  }
  const float level = (float)(canon / (2.0 * kWindow));
  // Returning here leaves the approval state and the last measurements as they were, and keeps the
  // division below away from a near-zero level.
  if (level < 0.002f) return 0;  // too quiet to judge
  const float ratio = (float)(shadow / (2.0 * kWindow)) / level;
  const float correlation = window_correlation(v);
  v.last_correlation = correlation;
  v.last_ratio = ratio;

  // The shapes match but the level is off by more than 15 percent, so the window measures gain and
  // does not count for or against approval. After six attempts without a steady result, windows
  // are judged with the gain as it stands.
  if (!v.calibrated && correlation >= 0.7f && ratio >= 0.2f && ratio <= 5.0f && (ratio < 0.85f || ratio > 1.15f) &&
      v.calibration_attempts < 6) {
    // The three slots form a ring, so attempts four to six replace the oldest ratio and the test
    // uses the latest three.
    v.calibration[v.calibration_attempts % 3] = ratio;
    v.calibration_attempts++;
    if (v.calibration_attempts >= 3) {
      const float mean = (v.calibration[0] + v.calibration[1] + v.calibration[2]) / 3.0f;
      bool steady = true;
      for (float slot : v.calibration) steady &= std::fabs(slot / mean - 1.0f) < 0.1f;
      if (steady) {
        // Ratios 0.50, 0.52 and 0.48 have mean 0.50 and lie within 4 percent of it, so a gain of 1
        // becomes 2. The old gain is divided because the ratios were measured with it applied.
        float gain = v.gain / mean;
        v.gain = gain < 0.25f ? 0.25f : gain > 4.0f ? 4.0f : gain;
        v.calibrated = 1;
        v.bad_windows = 0;
      }
    }
    return 0;
  }

  const bool in_range = ratio >= 0.55f && ratio <= 1.6f;
  const bool good = in_range && correlation >= 0.5f;
  if (v.approved) {
    if (good) {
      // A good window cancels one bad one: bad, bad, good, bad counts 1, 2, 1, 2 and keeps the
      // approval, while three bad in a row end it.
      if (v.bad_windows) v.bad_windows--;
    } else if (++v.bad_windows >= 3) {
      std::snprintf(v.pending, sizeof v.pending,
                    "shadow/canon correlation %.2f, level ratio %.2f (driver variant or unsupported feature)",
                    (double)correlation, (double)ratio);
      v.approved = 0;
      v.good_windows = 0;
      v.bad_windows = 0;
      v.required_good = v.required_good * 2 < 16 ? v.required_good * 2 : 16;
      v.demotions++;
    }
  } else if (good) {
    if (++v.good_windows >= v.required_good) {
      v.approved = 1;
      v.bad_windows = 0;
    }
  } else {
    // While unapproved, a single bad window restarts the count, so the required good windows must
    // be consecutive.
    v.good_windows = 0;
  }
  v.low_correlation = in_range && correlation < 0.5f;
  return good ? 1 : 2;
}

}  // namespace

// Feeds one frame pair. The followers move on every frame, but only every 64th is stored, and the
// result stays 0 until a window fills and judge_window gives its verdict.
int shadow_verifier_judge(float canon_l, float canon_r, float shadow_l, float shadow_r) {
  Verifier& v = s_shadow.verifier;
  v.canon_follow_l += (std::fabs(canon_l) - v.canon_follow_l) * kFollowerRate;
  v.canon_follow_r += (std::fabs(canon_r) - v.canon_follow_r) * kFollowerRate;
  v.shadow_follow_l += (std::fabs(shadow_l) - v.shadow_follow_l) * kFollowerRate;
  v.shadow_follow_r += (std::fabs(shadow_r) - v.shadow_follow_r) * kFollowerRate;
  if (++v.decimation < kDecimation) return 0;
  v.decimation = 0;
  v.canon_window[v.fill][0] = v.canon_follow_l;
  v.canon_window[v.fill][1] = v.canon_follow_r;
  v.shadow_window[v.fill][0] = v.shadow_follow_l;
  v.shadow_window[v.fill][1] = v.shadow_follow_r;
  if (++v.fill < (uint32_t)kWindow) return 0;
  // Filling restarts at entry 0, so successive windows do not overlap.
  v.fill = 0;
  return judge_window(v);
}

// =============================================================================
// [SECTION] Shadow mix
// =============================================================================

extern "C" void spu_shadow_reset(void) {
  shadow_verifier_init();
  std::memset(&s_shadow.info, 0, sizeof s_shadow.info);
  // The query also settles the cached switch decision if it is still open.
  s_shadow.info.enabled_or_ran = (uint32_t)spu_shadow_enabled();
  s_shadow.info.gain = 1.0f;
}

namespace {

// The shadow pair of one tap record, in full-scale units.
void shadow_frame(const SpuShadowFrame& rec, float gain, float* out_l, float* out_r) {
  float sum_l = 0, sum_r = 0;
  if (!rec.enabled) {
    *out_l = *out_r = 0;
    return;
  }
  for (const SpuShadowVoice& e : rec.voices) {
    if (!e.active) continue;
    const float t = e.frac;
    const float s0 = e.s[0] / 32768.0f, s1 = e.s[1] / 32768.0f, s2 = e.s[2] / 32768.0f, s3 = e.s[3] / 32768.0f;
    // At t = 0 this cubic yields s1 and at t = 1 it yields s2, so adjoining segments meet without
    // a step; s0 and s3 only shape the slopes.
    const float y = (((0.5f * s3 - 1.5f * s2 + 1.5f * s1 - 0.5f * s0) * t + (-0.5f * s3 + 2.0f * s2 - 2.5f * s1 + s0)) * t +
                     (0.5f * s2 - 0.5f * s0)) * t + s1;
    const float v = (float)e.env / 32768.0f * y;
    // Half volumes take 16384 as unity, so a value of 8192 scales by 0.5.
    sum_l += v * (float)e.vol_half_l / 16384.0f;
    sum_r += v * (float)e.vol_half_r / 16384.0f;
  }
  *out_l = sum_l * ((float)rec.main_half_l / 16384.0f) * gain;
  *out_r = sum_r * ((float)rec.main_half_r / 16384.0f) * gain;
}

// Clamping comes before the cast because converting an out-of-range float to an integer is
// undefined. An input of 1.0 scales to 32768 and gives 32767.
int16_t to_i16(float x) {
  const float scaled = x * 32768.0f;
  if (scaled >= 32767.0f) return 32767;
  if (scaled <= -32768.0f) return -32768;
  return (int16_t)scaled;  // truncates toward zero
}

}  // namespace

extern "C" void spu_shadow_process(int16_t* frames, int32_t count) {
  if (!spu_shadow_enabled() || !frames || count < 1 || s_shadow.tap_count < 1) return;
  Verifier& v = s_shadow.verifier;
  // Frames past the tap's end have no shadow pair and keep the canonical mix.
  const int32_t m = s_shadow.tap_count < count ? s_shadow.tap_count : count;
  static float pairs[kSpuShadowTapFrames][2];
  // Saved before judging, so that a demotion during this buffer can be told from one reported
  // earlier.
  const bool was_approved = v.approved != 0;
  // The whole buffer is mixed before any judging, so a gain calibrated midway first applies on the
  // next call.
  for (int32_t f = 0; f < m; f++) shadow_frame(s_shadow.tap[f], v.gain, &pairs[f][0], &pairs[f][1]);
  // The verifier must read the canonical samples before the loop at the end overwrites them, or
  // the shadow would be compared with itself.
  for (int32_t f = 0; f < m; f++)
    shadow_verifier_judge(frames[2 * f] / 32768.0f, frames[2 * f + 1] / 32768.0f, pairs[f][0], pairs[f][1]);

  SpuShadowInfo& info = s_shadow.info;
  info.enabled_or_ran = 1;
  info.approved = v.approved;
  info.demotions = v.demotions;
  info.last_correlation = v.last_correlation;
  info.last_level_ratio = v.last_ratio;
  info.gain = v.gain;
  if (was_approved && !v.approved && v.pending[0]) {
    std::memcpy(info.last_message, v.pending, sizeof info.last_message);
    std::fprintf(stderr, "[spu_shadow] DEGRADED: reverting to canon SPU mix \xE2\x80\x94 %s\n", v.pending);
    v.pending[0] = '\0';
  }

  // The verdict reached in this call governs this same buffer: a fresh approval replaces all m
  // frames, a demotion leaves them canonical.
  if (!v.approved) return;
  for (int32_t f = 0; f < m; f++) {
    frames[2 * f] = to_i16(pairs[f][0]);
    frames[2 * f + 1] = to_i16(pairs[f][1]);
  }
}

extern "C" void spu_shadow_get_info(SpuShadowInfo* out) {
  if (out) *out = s_shadow.info;
}
