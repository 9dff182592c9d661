// SPU mixing cost: spu_render with all 24 voices playing looping ADPCM at
// different pitches (some on noise, some with swept volumes, CD audio mixed
// in), and with no voice playing. Reports ns per stereo output frame and the
// share of one core that 44,100 frames a second take.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "psx-runtime/devices/spu.h"

namespace {

void w(uint32_t offset, uint16_t value) { spu_write(0x1F801C00u + offset, value); }

// Eight looping blocks of random ADPCM at 0x1000, all voices keyed on.
void set_up(bool voices) {
  spu_init();
  std::mt19937 rng(24);
  w(0x1A6, 0x1000 / 8);
  for (int b = 0; b < 8; b++) {
    const uint16_t flags = b == 0 ? 0x04 : b == 7 ? 0x03 : 0x00;
    w(0x1A8, (uint16_t)(flags << 8 | (0x10 * (b % 5) + 4 + b)));
    for (int i = 0; i < 7; i++) w(0x1A8, (uint16_t)rng());
  }
  for (int v = 0; v < 24; v++) {
    const uint32_t base = 0x10u * (uint32_t)v;
    w(base + 0x0, v % 3 == 0 ? 0xC010 : 0x1800);  // every third voice sweeps its left volume
    w(base + 0x2, 0x1800);
    w(base + 0x4, (uint16_t)(0x0400 + v * 0x1A3));  // pitches from 0x400 to about 0x2C00
    w(base + 0x6, 0x1000 / 8);
    w(base + 0x8, 0x0A4F);  // fast attack, decay to sustain level 15
    w(base + 0xA, 0x5FC5);  // sustain holds (rate 0x7F)
  }
  w(0x180, 0x3FFF);
  w(0x182, 0x3FFF);
  w(0x194, 0x0101);  // voices 0 and 8 on noise
  w(0x1B0, 0x2000);
  w(0x1B2, 0x2000);
  w(0x1AA, 0xC001);  // SPU on, CD audio on
  if (voices) {
    w(0x188, 0xFFFF);
    w(0x18A, 0x00FF);
  }
}

// Both counters are elapsed seconds divided by a count (kIsRate | kInvert);
// the library prints them with a seconds suffix: ns_per_frame is nanoseconds
// per stereo frame, core_share_44k1 the fraction of one core that real time
// (44,100 frames a second) takes.
void report(benchmark::State& state, int frames) {
  const double total = (double)state.iterations() * frames;
  state.SetItemsProcessed((int64_t)total);
  state.counters["ns_per_frame"] = benchmark::Counter(total * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["core_share_44k1"] =
      benchmark::Counter(total / 44100.0, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_spu_render(benchmark::State& state, bool voices) {
  set_up(voices);
  constexpr int kFrames = SPU_PUMP_MAX_FRAMES;
  std::vector<int16_t> out(2 * kFrames);
  std::vector<int16_t> cd(2 * kFrames, 1000);
  for (auto _ : state) {
    spu_cd_audio_push(cd.data(), kFrames);
    spu_render(out.data(), kFrames);
    benchmark::DoNotOptimize(out.data());
  }
  report(state, kFrames);
}
BENCHMARK_CAPTURE(BM_spu_render, voices_24, true);
BENCHMARK_CAPTURE(BM_spu_render, voices_0, false);

}  // namespace
