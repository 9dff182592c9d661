// bench_generated.cpp - guest cycles per host second of generated code.
//
// Runs the generated benchmark loop (ALU, loads, stores, branches, calls;
// see tests/sdk/bench_loop.py) on the stub runtime and reports guest cycles
// per host second and the ratio to the console's 33,868,800 cycles/s.
#include <benchmark/benchmark.h>

#include <cstring>

#include "stub_runtime.h"

namespace {

constexpr double kConsoleHz = 33868800.0;
constexpr uint32_t kEntry = 0x80010000u;

void BM_GeneratedGuestLoop(benchmark::State &state)
{
    static CPUState ctx;
    stub_init(&ctx);
    double cycles = 0;
    for (auto _ : state) {
        std::memset(ctx.r, 0, sizeof ctx.r);
        ctx.r[29] = 0x801FFF00u;
        uint64_t before = psx_cycle_count + g_psx_cyc_batch;
        if (stub_run(&ctx, kEntry, 100000000ull) != 0) {
            state.SkipWithError("guest loop did not return");
            return;
        }
        cycles += static_cast<double>(psx_cycle_count + g_psx_cyc_batch - before);
    }
    state.counters["guest_cycles_per_s"] = benchmark::Counter(cycles, benchmark::Counter::kIsRate);
    state.counters["x_realtime"] = benchmark::Counter(cycles / kConsoleHz, benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_GeneratedGuestLoop)->Unit(benchmark::kMillisecond);
