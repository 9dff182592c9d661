// One benchmark body for the guest programs booted through the harness:
// runs the program (generated code, or its code interpreted) and reports
// guest cycles per run, guest cycles per host second and the ratio to the
// console's 33,868,800 cycles per second ("realtime"); with idle_skip the
// idle skip watches every interrupt check.
#pragma once

#include <benchmark/benchmark.h>

#include "tests/e2e/harness.h"

namespace vor_bench {

constexpr double kConsoleHz = 33868800.0;

inline void run_e2e_program(benchmark::State& state, bool interpreted, bool idle_skip = false) {
  vor_e2e::HarnessOptions o;
  o.bios_path = VOR_E2E_BIOS;
  o.exe_path = VOR_E2E_EXE;
  o.force_interp = interpreted;
  o.idle_skip = idle_skip;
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

}  // namespace vor_bench
