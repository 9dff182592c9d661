// The demo game's attract run (no pads, about 630 frames until it ends by
// itself) booted from its disc through the generated test BIOS and drawn by the software
// rasteriser, with DMA, MDEC, SPU (its audio pump into a sink that drops the
// frames) and the controller port: emulated frames per host second, and
// "realtime", their ratio to the console's 60 frames a second. Compiled, and
// with the game's code interpreted; compiled with the diagnostics' debug
// server poll at the interrupt check as the player has it (the server never
// started: one pointer test a poll); and compiled with the software renderer
// drawing its high-resolution copy at scales 2 and 4, each measured in the
// same run as scale 1 and given as the ratio of its host time to scale 1's;
// and the cost of precise geometry: the interpreted game with precise-vertex
// tracking and its CPU-side propagation against without, the compiled game
// with geometry correction against without, each a ratio of host times.
// The interpreted game at 16:9 native wide with its widescreen cull sites and
// the automatic recognisers against the same run without any site, a ratio
// of host times. The UI prepass and the DMA's node validation at 16:9
// stretch: host microseconds per frame.
// bench/demo_time_split.py runs it under perf and says where the host time
// goes (CPU, GPU, SPU, rest).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "demo.h"
#include "psx-runtime/core/gte_ext.h"
#include "psx-runtime/core/memory_internal.h"
#include "psx-runtime/core/psx_runtime.h"
#include "psx-runtime/core/pgxp.h"
#include "psx-runtime/devices/sio.h"
#include "psx-runtime/diagnostics/diagnostics.h"
#include "psx-runtime/gpu/gpu.h"
#include "psx-runtime/gpu/gpu_widescreen.h"
#include "tests/e2e/demo_machine.h"
#include "tests/e2e/demo_widescreen.h"
#include "tests/e2e/harness.h"

namespace {

namespace fs = std::filesystem;

void drop_audio(const int16_t*, int32_t) {}

// FNV-1a over the 2 MiB of guest RAM, folded to 32 bits.
uint32_t ram_fingerprint() {
  uint64_t h = 0xCBF29CE484222325ull;
  for (uint32_t a = 0; a < 0x200000u; a += 4) {
    h ^= vor_e2e::read_word(0x80000000u + a);
    h *= 0x100000001B3ull;
  }
  return (uint32_t)(h ^ (h >> 32));
}

void run_attract(benchmark::State& state, bool interpreted, bool debug_poll = false) {
  const fs::path cards = fs::temp_directory_path() / "vor_demo_bench_cards";
  fs::create_directories(cards);
  vor_e2e::HarnessOptions o = vor_e2e::demo_machine(VOR_E2E_CUE);
  o.spu_sink = drop_audio;
  o.force_interp = interpreted;
  o.lobby_after_frames = 2000;
  PsxExecHooks hooks{};
  hooks.debug_server_poll = debug_server_poll;
  if (debug_poll) o.exec_hooks = &hooks;
  double frames = 0, seconds = 0, cycles = 0;
  uint32_t ram_hash = 0;
  for (auto _ : state) {
    sio_init();
    if (memcard_init_slots(cards.c_str(), nullptr, nullptr) != 0) {
      state.SkipWithError("memory cards could not be made");
      return;
    }
    const vor_e2e::HarnessResult r = vor_e2e::run(o);
    if (r.init_error != 0) {
      state.SkipWithError("harness could not start");
      return;
    }
    frames += (double)r.frames;
    seconds += r.host_seconds;
    cycles += (double)r.cycles;
    ram_hash = ram_fingerprint();
  }
  state.counters["frames"] = frames / (double)state.iterations();
  // Exact guest cycles of one run (the denominator of host instructions per
  // guest cycle) and a fingerprint of guest RAM at its end: two builds whose
  // guest-visible timing agrees give the same values.
  state.counters["guest_cycles"] = cycles / (double)state.iterations();
  state.counters["idle_polls"] = (double)vor_e2e::read_word(DEMO_STATUS_ADDR + 4u * DS_IDLE_POLLS);
  state.counters["ram_fnv32"] = (double)ram_hash;
  state.counters["frames_per_s"] = frames / seconds;
  state.counters["realtime"] = frames / seconds / 60.0;
  state.counters["guest_Mcycles_per_s"] = cycles / seconds / 1e6;
  std::error_code ec;
  fs::remove_all(cards, ec);
}

void BM_DemoAttractCompiled(benchmark::State& state) { run_attract(state, false); }
void BM_DemoAttractInterpreted(benchmark::State& state) { run_attract(state, true); }
void BM_DemoAttractCompiledDebugPoll(benchmark::State& state) { run_attract(state, false, true); }

// Host seconds of one attract run at a software scale.
double attract_seconds(int scale, bool interpreted = false, void (*on_frame)(uint64_t) = nullptr) {
  const fs::path cards = fs::temp_directory_path() / "vor_demo_bench_cards";
  fs::create_directories(cards);
  sio_init();
  if (memcard_init_slots(cards.c_str(), nullptr, nullptr) != 0) return 0;
  gr_set_scale(scale);
  vor_e2e::HarnessOptions o = vor_e2e::demo_machine(VOR_E2E_CUE);
  o.spu_sink = drop_audio;
  o.force_interp = interpreted;
  o.lobby_after_frames = 2000;
  o.on_frame = on_frame;
  const vor_e2e::HarnessResult r = vor_e2e::run(o);
  gr_set_scale(1);
  std::error_code ec;
  fs::remove_all(cards, ec);
  return r.init_error == 0 ? r.host_seconds : 0;
}

// Scale 1 and the scale under test alternate within each iteration, so both
// see the same load on a shared machine.
void BM_DemoAttractSoftwareScale(benchmark::State& state) {
  const int scale = (int)state.range(0);
  double at1 = 0, at_scale = 0;
  for (auto _ : state) {
    at1 += attract_seconds(1);
    at_scale += attract_seconds(scale);
  }
  if (at1 <= 0 || at_scale <= 0) {
    state.SkipWithError("harness could not start");
    return;
  }
  state.counters["seconds_1x"] = at1 / (double)state.iterations();
  state.counters["seconds_at_scale"] = at_scale / (double)state.iterations();
  state.counters["time_ratio_to_1x"] = at_scale / at1;
}

// Precise geometry against none: `on` switches the feature on before a run,
// `off` switches it off again. Argument 0 alternates both within each
// iteration and gives the ratio of host times; 1 runs only without, 2 only
// with it (one process each, for instruction counts under cachegrind).
void precise_ratio(benchmark::State& state, bool interpreted, void (*on)(), void (*off)()) {
  const int64_t arms = state.range(0);
  double plain = 0, precise = 0;
  for (auto _ : state) {
    if (arms != 2) plain += attract_seconds(1, interpreted);
    if (arms == 1) continue;
    on();
    precise += attract_seconds(1, interpreted);
    off();
  }
  if ((arms != 2 && plain <= 0) || (arms != 1 && precise <= 0)) {
    state.SkipWithError("harness could not start");
    return;
  }
  if (arms != 2) state.counters["seconds_off"] = plain / (double)state.iterations();
  if (arms != 1) state.counters["seconds_on"] = precise / (double)state.iterations();
  if (arms == 0) state.counters["time_ratio_on_to_off"] = precise / plain;
}

// The interpreted game with precise-vertex tracking and its CPU-side
// propagation on: every load, store, move and ALU result is followed.
void BM_DemoInterpretedTrackingAndCpuMode(benchmark::State& state) {
  precise_ratio(
      state, true,
      [] {
        gte_precision_tracking_set(1);
        pgxp_set_cpu_mode(1);
      },
      [] {
        gte_precision_tracking_set(0);
        pgxp_set_cpu_mode(0);
      });
}

// The compiled game with geometry correction (and the tracking it needs):
// the GTE records every projection, the GPU asks for every triangle vertex.
void BM_DemoCompiledGeometryCorrection(benchmark::State& state) {
  precise_ratio(
      state, false, [] { gte_geometry_correction_set(1); }, [] { gte_geometry_correction_set(0); });
}

// Native wide at 16:9 with the gameplay gate from the first frame on (the
// harness's GPU reset clears the engine's configuration).
void wide_from_first_frame(uint64_t frames) {
  if (frames == 1) vor_e2e::demo_widescreen(true, 16, 9, 2);
}

void BM_DemoInterpretedWidescreenSites(benchmark::State& state) {
  double plain = 0, sites = 0;
  for (auto _ : state) {
    plain += attract_seconds(1, true, wide_from_first_frame);
    vor_e2e::demo_cull_sites(true);
    gpu_ws_set_auto_hooks(1, 0);
    sites += attract_seconds(1, true, wide_from_first_frame);
    vor_e2e::demo_cull_sites(false);
    gpu_ws_set_auto_hooks(0, 0);
  }
  if (plain <= 0 || sites <= 0) {
    state.SkipWithError("harness could not start");
    return;
  }
  state.counters["seconds_without"] = plain / (double)state.iterations();
  state.counters["seconds_with_sites"] = sites / (double)state.iterations();
  state.counters["time_ratio_sites_to_none"] = sites / plain;
}

// The UI prepass at 16:9 stretch: at attract frames the list the demo last
// sent (its ordering table of 1,024 slots, HUD in the last) is walked again
// by the prepass and then node by node by the DMA's validation, many times
// over; host microseconds per frame for each, and the list's size. Guest
// state is only read.
struct PrepassFigures {
  double prepass_s = 0, validation_s = 0;
  uint64_t frames = 0, nodes = 0, candidates = 0;
};
PrepassFigures g_prepass;

void validate_list(uint32_t head, uint64_t* nodes) {
  uint32_t address = psx_mod_gpu_dma_resolve_address(head);
  for (uint32_t k = 0; k < 8192; ++k) {
    const uint32_t header = psx_read_word(address);
    gpu_ws_validate_linked_list_header(address, header);
    gpu_ws_validate_linked_list_node(address, header >> 24);
    *nodes += 1;
    if ((header & 0xFFFFFFu) == 0xFFFFFFu) break;
    address = psx_mod_gpu_dma_resolve_address(header & 0xFFFFFFu);
  }
}

void measure_prepass(uint64_t frames) {
  if (frames == 1) vor_e2e::demo_widescreen(true, 16, 9, 1);
  if (frames < 360 || frames % 30 != 0 || gpu_ws_present_native_43()) return;
  GpuDisplayInfo info;
  gpu_get_display_info(&info);
  const uint32_t head = 0x80180000u + 0x1000u * (info.display_y / 256) + 4u * 1023;
  constexpr int kRepeat = 200;
  using clock = std::chrono::steady_clock;
  const clock::time_point t0 = clock::now();
  for (int i = 0; i < kRepeat; ++i) gpu_ws_prepass_linked_list(head);
  const clock::time_point t1 = clock::now();
  uint64_t nodes = 0;
  for (int i = 0; i < kRepeat; ++i) validate_list(head, &nodes);
  const clock::time_point t2 = clock::now();
  GpuWsDebugInfo d;
  gpu_ws_get_debug(&d);
  g_prepass.prepass_s += std::chrono::duration<double>(t1 - t0).count() / kRepeat;
  g_prepass.validation_s += std::chrono::duration<double>(t2 - t1).count() / kRepeat;
  g_prepass.nodes += nodes / kRepeat;
  char json[4096] = {};
  psx_ws_ui_groups_json(json, sizeof json);
  const char* n = std::strstr(json, "\"n\":");
  g_prepass.candidates += n ? (uint64_t)std::atoi(n + 4) : 0;
  g_prepass.frames += 1;
}

void BM_DemoStretchPrepassAndValidation(benchmark::State& state) {
  g_prepass = PrepassFigures{};
  for (auto _ : state) {
    const double seconds = attract_seconds(1, false, measure_prepass);
    vor_e2e::demo_widescreen_off();
    if (seconds <= 0) {
      state.SkipWithError("harness could not start");
      return;
    }
  }
  if (g_prepass.frames == 0) {
    state.SkipWithError("no stretched attract frame");
    return;
  }
  const double f = (double)g_prepass.frames;
  state.counters["prepass_us_per_frame"] = 1e6 * g_prepass.prepass_s / f;
  state.counters["validation_us_per_frame"] = 1e6 * g_prepass.validation_s / f;
  state.counters["nodes_per_frame"] = (double)g_prepass.nodes / f;
  state.counters["candidates_per_frame"] = (double)g_prepass.candidates / f;
  state.counters["frames_measured"] = f;
}

BENCHMARK(BM_DemoAttractCompiled)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DemoAttractInterpreted)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_DemoAttractCompiledDebugPoll)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DemoAttractSoftwareScale)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DemoInterpretedTrackingAndCpuMode)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_DemoCompiledGeometryCorrection)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DemoInterpretedWidescreenSites)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_DemoStretchPrepassAndValidation)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
