// Audio output costs: the audio thread's pull (the resampler behind
// sdl_drc_callback, 44,100 -> 48,000 Hz) per output frame, and the pumps'
// cost per emulated second (44,100 mid-frame boundaries and 60 frame pumps)
// with a stub SPU, on SDL's dummy driver in ring mode and without a device,
// against handing each boundary's frame to the stream on its own.
#include <benchmark/benchmark.h>

#include <SDL3/SDL.h>

#include <cstdlib>
#include <vector>

#include "host/host_audio.h"
#include "psx-runtime/core/guest_time.h"

namespace {

struct DummyDriver {
  DummyDriver() { ::setenv("SDL_AUDIO_DRIVER", "dummy", 0); }
} s_dummy_driver;

void stub_spu(int16_t* frames, int32_t count) {
  for (int32_t i = 0; i < 2 * count; i++) frames[i] = (int16_t)(i * 37);
}

void BM_AudioThreadPullPerOutputFrame(benchmark::State& state) {
  RabConfig c;
  rab_config_host(&c, 48000);
  RabState r{};
  rab_init(&r, &c);
  std::vector<int16_t> in(2 * 941), out(2 * 1024);
  for (size_t i = 0; i < in.size(); i++) in[i] = (int16_t)(i * 91);
  for (int i = 0; i < 10; i++) rab_push(&r, in.data(), 941);  // past the start fill
  for (auto _ : state) {
    rab_push(&r, in.data(), 941);  // what 1024 output frames consume
    rab_pull(&r, out.data(), 1024);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * 1024);  // items = output frames
  state.counters["ns_per_output_frame"] =
      benchmark::Counter((double)state.iterations() * 1024, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  rab_free(&r);
}
BENCHMARK(BM_AudioThreadPullPerOutputFrame);

// One emulated second: a mid-frame pump at each 768-cycle boundary and a
// frame pump every 735 boundaries. mode 0: no device; 1: ring mode on the
// dummy driver; 2: as 1, but each boundary's frame goes to the stream at
// once (a lock and a push per call).
void BM_PumpPerEmulatedSecond(benchmark::State& state) {
  const int mode = (int)state.range(0);
  host_audio_reset();
  host_audio_set_render(stub_spu);
  psx_cycle_count = 0;
  if (mode > 0) {
    host_audio_output_start();
    if (!host_audio_device()) {
      state.SkipWithError("no SDL audio device");
      return;
    }
  } else {
    sdl_audio_pump(0);
  }
  int16_t one[2];
  for (auto _ : state) {
    for (int b = 1; b <= 44100; b++) {
      psx_cycle_count += 768;
      if (mode == 2) {
        stub_spu(one, 1);
        host_audio_output_frames(one, 1);
      } else {
        sdl_audio_pump_midframe();
      }
      if (b % 735 == 0 && mode != 2) sdl_audio_pump(0);
    }
  }
  state.counters["ns_per_boundary"] = benchmark::Counter((double)state.iterations() * 44100,
                                                          benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  host_audio_reset();
  SDL_QuitSubSystem(SDL_INIT_AUDIO);
}
BENCHMARK(BM_PumpPerEmulatedSecond)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

}  // namespace
