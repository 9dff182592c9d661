// Guest cycles per host second of the CPU-bound guest program (ALU, loads,
// stores, branches and a call per iteration), booted from the reset vector
// through the generated test BIOS: once as generated code, once with the
// program's code interpreted. "realtime" is the ratio to the console's
// 33,868,800 cycles per second.
#include <benchmark/benchmark.h>

#include "bench/e2e_run_bench.h"

namespace {

using vor_bench::run_e2e_program;

void BM_CpuBoundCompiled(benchmark::State& state) { run_e2e_program(state, false); }
void BM_CpuBoundInterpreted(benchmark::State& state) { run_e2e_program(state, true); }

BENCHMARK(BM_CpuBoundCompiled)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CpuBoundInterpreted)->Unit(benchmark::kMillisecond);

}  // namespace
