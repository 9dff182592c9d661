/* GTE throughput: RTPT and NCDT commands per second through gte_execute,
 * register unpack and pack included. The latency bookkeeping is a stand-in
 * here so only the GTE itself is measured. */
#include <benchmark/benchmark.h>

#include "psx-runtime/core/gte.h"

extern "C" uint32_t psx_gte_cmd_latency(uint32_t command) { return command & 0x3F; }
extern "C" void psx_gte_set(CPUState *ctx, uint32_t latency) { ctx->gte_ready_cycle += latency; }

namespace {

void setup(CPUState &ctx)
{
    ctx = CPUState{};
    auto pair = [](int lo, int hi) { return (uint32_t)(uint16_t)lo | ((uint32_t)(uint16_t)hi << 16); };
    /* A rotated camera, three vertices in front of it, one light. */
    const uint32_t ctrl[32] = {pair(0xF00, -0x200), pair(0x100, 0x200), pair(0xF00, 0x80), pair(-0x100, 0x90),
                               0xF80, 100, (uint32_t)-50, 3000, pair(0x800, 0x400), pair(0x200, 0), 0, 0, 0,
                               0x100, 0x80, 0x40, pair(0x1000, 0), pair(0, 0), pair(0x1000, 0), pair(0, 0), 0x1000,
                               0x1000, 0x800, 0x400, 160 << 16, 120 << 16, 400, (uint32_t)-0x100, 0x1000000, 0x155, 0x100, 0};
    const uint32_t data[8] = {pair(-200, 100), 500, pair(150, -80), 700, pair(30, 220), 600, 0x30808080, 0};
    for (uint8_t n = 0; n < 32; n++)
        gte_write_ctrl(&ctx, n, ctrl[n]);
    for (uint8_t n = 0; n < 8; n++)
        gte_write_data(&ctx, n, data[n]);
    gte_write_data(&ctx, 8, 0x800);
}

void run(benchmark::State &state, uint32_t instruction)
{
    CPUState ctx;
    setup(ctx);
    for (auto _ : state) {
        /* Keep the inputs steady: the vertices are not outputs. */
        gte_execute(&ctx, instruction);
        benchmark::DoNotOptimize(ctx.gte_data[22]);
    }
    state.counters["commands/s"] = benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
}

void BM_GteRtpt(benchmark::State &state) { run(state, 0x0280030); }
void BM_GteNcdt(benchmark::State &state) { run(state, 0x0F80416); }

} // namespace

BENCHMARK(BM_GteRtpt);
BENCHMARK(BM_GteNcdt);
