// The demo's attract run (compiled, software renderer, about 630 frames)
// with text translation's dispatch hook in place: "guest_per_real" is guest
// time (cycles at 33.8688 MHz) over host time. With no table the hook
// returns after reading two flags; with a table armed every dispatch scans
// a0-a3 for strings (the title prompt's entry is redirected while it shows).
// The ratio of the two runs is the cost of the scan.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "psx-runtime/devices/sio.h"
#include "psx-runtime/text_xlate/text_xlate.h"
#include "tests/e2e/demo_machine.h"
#include "tests/e2e/harness.h"

namespace {

namespace fs = std::filesystem;

void drop_audio(const int16_t*, int32_t) {}
void vram_upload(uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
  text_xlate_vram_upload((int32_t)x, (int32_t)y, (int32_t)w, (int32_t)h);
}

void run_attract(benchmark::State& state, bool armed) {
  const fs::path dir = fs::temp_directory_path() / "vor_text_xlate_bench";
  fs::create_directories(dir / "cards");
  fs::create_directories(dir / "translations");
  std::ofstream(dir / "translations" / "title.toml")
      << "[[entry]]\nsrc_hex = \"5052455353205354415254\"\nen = \"START PRESS\"\n";
  text_xlate_reset();
  if (armed) {
    text_xlate_init(dir.c_str(), "en");
  }
  vor_e2e::HarnessOptions o = vor_e2e::demo_machine(VOR_E2E_CUE);
  o.spu_sink = drop_audio;
  o.lobby_after_frames = 2000;
  o.xlate_on_dispatch = text_xlate_on_dispatch;
  o.xlate_vram_upload = vram_upload;
  double seconds = 0, cycles = 0;
  for (auto _ : state) {
    sio_init();
    if (memcard_init_slots((dir / "cards").c_str(), nullptr, nullptr) != 0) {
      state.SkipWithError("memory cards could not be made");
      return;
    }
    const vor_e2e::HarnessResult r = vor_e2e::run(o);
    if (r.init_error != 0) {
      state.SkipWithError("harness could not start");
      return;
    }
    seconds += r.host_seconds;
    cycles += (double)r.cycles;
  }
  state.counters["guest_per_real"] = cycles / 33868800.0 / seconds;
  text_xlate_reset();
  std::error_code ec;
  fs::remove_all(dir, ec);
}

void BM_DemoAttractNoTable(benchmark::State& state) { run_attract(state, false); }
void BM_DemoAttractTableArmed(benchmark::State& state) { run_attract(state, true); }

}  // namespace

BENCHMARK(BM_DemoAttractNoTable)->Unit(benchmark::kSecond)->Iterations(3);
BENCHMARK(BM_DemoAttractTableArmed)->Unit(benchmark::kSecond)->Iterations(3);
