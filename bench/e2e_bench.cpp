// Guest cycles per host second of the CPU-bound guest program (ALU, loads,
// stores, branches and a call per iteration), booted from the reset vector
// through the generated test BIOS: once as generated code, once with the
// program's code interpreted. "realtime" is the ratio to the console's
// 33,868,800 cycles per second.
#include <benchmark/benchmark.h>

#include "tests/e2e/harness.h"

namespace {

constexpr double kConsoleHz = 33868800.0;

void run_program(benchmark::State& state, bool interpreted) {
  vor_e2e::HarnessOptions o;
  o.bios_path = VOR_E2E_BIOS;
  o.exe_path = VOR_E2E_EXE;
  o.force_interp = interpreted;
  double cycles = 0, seconds = 0;
  for (auto _ : state) {
    const vor_e2e::HarnessResult r = vor_e2e::run(o);
    if (r.init_error != 0) {
      state.SkipWithError("harness could not start");
      return;
    }
    cycles += (double)r.cycles;
    seconds += r.host_seconds;
  }
  // Every run is deterministic: guest_cycles is the cycle count of one run.
  state.counters["guest_cycles"] = benchmark::Counter(cycles, benchmark::Counter::kAvgIterations);
  state.counters["guest_cycles_per_s"] = cycles / seconds;
  state.counters["realtime"] = cycles / seconds / kConsoleHz;
}

void BM_CpuBoundCompiled(benchmark::State& state) { run_program(state, false); }
void BM_CpuBoundInterpreted(benchmark::State& state) { run_program(state, true); }

BENCHMARK(BM_CpuBoundCompiled)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CpuBoundInterpreted)->Unit(benchmark::kMillisecond);

}  // namespace
