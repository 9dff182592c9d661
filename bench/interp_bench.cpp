// Interpreted guest instructions per second: a CPU-bound loop (ALU work, a
// RAM load per iteration and a backward branch) hand-assembled into RAM above
// the game's text and run through dirty_ram_dispatch on the real memory bus,
// guest time and interrupt delivery.  Items per second = guest instructions
// (delay slots included).  The same loop written by hand in the generated
// form gives a first compiled-to-interpreted ratio until generator output
// of a guest program can be measured.
#include <benchmark/benchmark.h>

#include <cstring>

#include "bench/ram_loop.h"
#include "psx-runtime/core/guest_time.h"
#include "psx-runtime/core/interp.h"
#include "psx-runtime/core/memory_internal.h"
#include "psx-runtime/core/scheduler.h"

/* No game is linked: nothing has a compiled form. */
extern "C" {
int32_t psx_game_address_in_text(uint32_t) { return 0; }
int32_t psx_game_text_native_ok(uint32_t) { return 0; }
int32_t psx_game_text_native_ok_full(uint32_t) { return 0; }
int32_t psx_game_is_function_entry(uint32_t) { return 0; }
int32_t psx_dispatch_game_compiled(CPUState*, uint32_t) { return 0; }
}

namespace {

using namespace ram_loop;

// The loop in the form the code generator emits.
void compiled_loop(CPUState* c) {
  uint32_t t, d;
  g_psx_cyc_bb_defer += 1;
  for (;;) {
    psx_icache_fetch(c, kLoop);
    psx_cyc_step(c, (1u << 8) | (1u << 4));
    c->r[8] += c->r[4];
    psx_cyc_step(c, (1u << 8) | (1u << 9));
    c->r[9] = c->r[8] << 3;
    psx_cyc_step(c, (1u << 8) | (1u << 9));
    c->r[8] ^= c->r[9];
    c->r[10] = psx_cyc_load_word(c, c->r[5], 10, 1u << 5);
    psx_icache_fetch(c, kLoop + 16);
    psx_cyc_step(c, 1u << 4);
    c->r[4] += 1;
    psx_cyc_step(c, (1u << 8) | (1u << 10));
    c->r[8] += c->r[10];
    psx_cyc_step(c, (1u << 4) | (1u << 6));
    bool taken = c->r[4] != c->r[6];
    psx_cyc_step(c, 0);
    psx_cyc_batch_flush();
    psx_check_interrupts_at(c, taken ? kLoop : kLoop + 32);
    if (!taken) break;
  }
  psx_icache_fetch(c, kLoop + 32);
  psx_cyc_step(c, 1u << 31);
  t = c->r[31];
  psx_cyc_step(c, 0);
  psx_cyc_batch_flush();
  psx_check_interrupts_at(c, t);
  c->pc = t;
  d = (uint32_t)g_psx_cyc_bb_defer;
  if ((int32_t)d > 0) {
    g_psx_cyc_bb_defer = (int32_t)(d - 1);
    if (d == 1) psx_cyc_batch_flush();
  }
}

void BM_InterpretedLoop(benchmark::State& state) {
  CPUState ctx;
  setup(ctx);
  uint64_t insns = 0;
  for (auto _ : state) {
    ctx.r[4] = 0;
    ctx.r[5] = kTable;
    ctx.r[6] = kIterations;
    ctx.r[31] = kRet;
    uint64_t before = g_dirty_ram_insns_run;
    dirty_ram_dispatch(&ctx, kLoop, kRet);
    insns += g_dirty_ram_insns_run - before;
    benchmark::DoNotOptimize(ctx.r[8]);
  }
  psx_irq_set_cause_ptr(nullptr);
  state.SetItemsProcessed((int64_t)insns);
  state.counters["guest_cycles_per_run"] =
      benchmark::Counter((double)psx_get_cycle_count() / (double)state.iterations());
}
BENCHMARK(BM_InterpretedLoop)->Unit(benchmark::kMicrosecond);

void BM_CompiledLoop(benchmark::State& state) {
  CPUState ctx;
  setup(ctx);
  for (auto _ : state) {
    ctx.r[4] = 0;
    ctx.r[5] = kTable;
    ctx.r[6] = kIterations;
    ctx.r[31] = kRet;
    ctx.pc = 0;
    compiled_loop(&ctx);
    benchmark::DoNotOptimize(ctx.r[8]);
  }
  psx_irq_set_cause_ptr(nullptr);
  state.SetItemsProcessed((int64_t)state.iterations() * (8 * kIterations + 2));
  state.counters["guest_cycles_per_run"] =
      benchmark::Counter((double)psx_get_cycle_count() / (double)state.iterations());
}
BENCHMARK(BM_CompiledLoop)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
