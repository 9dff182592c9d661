// The SPU's level stepping: the ADSR envelope of each voice and the volume
// sweeps of the voice and main volume registers. Both share one counter and
// step rule, run once per output sample by the mixer (spu_mix.cpp).
#include "psx-runtime/devices/spu_internal.h"

namespace {

// One sample of the shared rule for a 7-bit rate on level. Returns true when
// the counter rolled over, with *delta the step to add to the level.
// never_rate is the rate that keeps an increment of 0 (the level never steps).
bool rate_step(uint32_t rate, bool decreasing, bool exponential, int32_t level, uint32_t never_rate,
               int32_t* counter, int32_t* delta) {
  const uint32_t shift = rate >> 2;
  int32_t step = decreasing ? -8 + (int32_t)(rate & 3) : 7 - (int32_t)(rate & 3);
  if (rate < 44) step *= 1 << (11 - shift);
  int32_t increment = rate < 48 ? 0x8000 : 0x8000 >> (shift - 11);
  if (exponential && decreasing) {
    step = (step * level) >> 15;
  } else if (exponential && level >= 0x6000) {
    // Exponential increase is a slower linear rise near the top.
    if (rate < 40) {
      step >>= 2;
    } else if (rate < 44) {
      step >>= 1;
      increment = 0x4000;
    } else {
      increment >>= 2;
    }
  }
  if (increment == 0 && rate != never_rate) increment = 1;
  *counter += increment;
  if (!(*counter & 0x8000)) return false;
  *counter = 0;
  *delta = step;
  return true;
}

constexpr uint32_t kNeverRate = 0x7F;         // attack, sustain and sweeps
constexpr uint32_t kNeverReleaseRate = 0x7C;  // release shift 31

void decay_step(SpuVoice& v, uint16_t adsr_lo) {
  const uint32_t rate = ((adsr_lo >> 4) & 0xF) * 4;
  int32_t delta;
  if (!rate_step(rate, true, true, v.env_level, kNeverRate, &v.env_counter, &delta)) return;
  int32_t level = v.env_level + delta;
  if (level < 0) level = 0;
  v.env_level = (int16_t)level;
  const uint32_t sustain = ((uint32_t)(adsr_lo & 0xF) + 1) * 0x800;
  if ((uint32_t)(uint16_t)v.env_level < sustain) v.env_phase = kEnvSustain;
}

}  // namespace

void spu_envelope_step(SpuVoice& v, uint16_t adsr_lo, uint16_t adsr_hi) {
  int32_t delta;
  switch (v.env_phase) {
    case kEnvAttack: {
      if (v.env_level == 0x7FFF) {
        v.env_phase = kEnvDecay;
        decay_step(v, adsr_lo);
        return;
      }
      const uint32_t rate = (adsr_lo >> 8) & 0x7F;
      if (!rate_step(rate, false, (adsr_lo & 0x8000) != 0, v.env_level, kNeverRate, &v.env_counter, &delta)) return;
      const uint16_t old = (uint16_t)v.env_level;
      uint16_t next = (uint16_t)(old + delta);
      if ((next & 0x8000) && !(old & 0x8000)) next = 0x7FFF;  // overflow past the top
      v.env_level = (int16_t)next;
      return;
    }
    case kEnvDecay:
      decay_step(v, adsr_lo);
      return;
    case kEnvSustain: {
      const uint32_t rate = (adsr_hi >> 6) & 0x7F;
      const bool decreasing = (adsr_hi & 0x4000) != 0;
      if (!rate_step(rate, decreasing, (adsr_hi & 0x8000) != 0, v.env_level, kNeverRate, &v.env_counter, &delta))
        return;
      const int16_t next = (int16_t)(uint16_t)(v.env_level + delta);
      v.env_level = next >= 0 ? next : decreasing ? 0 : 0x7FFF;
      return;
    }
    case kEnvRelease: {
      const uint32_t rate = (adsr_hi & 0x1F) * 4;
      if (rate_step(rate, true, (adsr_hi & 0x20) != 0, v.env_level, kNeverReleaseRate, &v.env_counter, &delta)) {
        const int32_t next = v.env_level + delta;
        v.env_level = (int16_t)(next < 0 ? 0 : next);
      }
      if (v.env_level == 0) v.active = 0;  // the sample being produced is still mixed
      return;
    }
    default:
      return;  // no other phase steps
  }
}

extern "C" void sweep_env_step(SpuSweep* sweep, uint16_t reg) {
  if (!(reg & 0x8000)) return;  // fixed volume
  const uint32_t rate = reg & 0x7F;
  const bool decreasing = (reg & 0x2000) != 0;
  const bool exponential = (reg & 0x4000) != 0;
  const bool negative = (reg & 0x1000) != 0;
  int32_t magnitude = negative ? -(int32_t)sweep->level : sweep->level;
  magnitude = magnitude < 0 ? 0 : magnitude > 0x7FFF ? 0x7FFF : magnitude;
  int32_t delta;
  if (!rate_step(rate, decreasing, exponential, magnitude, kNeverRate, &sweep->counter, &delta)) return;
  magnitude += delta;
  magnitude = magnitude < 0 ? 0 : magnitude > 0x7FFF ? 0x7FFF : magnitude;
  sweep->level = (int16_t)(negative ? -magnitude : magnitude);
}
