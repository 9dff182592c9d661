// Guest cycles per host second of the game-like guest program (or, in
// game_frame_mixed_bench, its variant with data in its code pages), booted
// from the reset vector through the generated test BIOS: once as generated
// code, once with the program's code interpreted, each also with the idle
// skip watching the interrupt checks. "realtime" is the ratio to
// the console's 33,868,800 cycles per second. BM_GameFrameInstructionMix
// counts the program's instructions by class in an interpreted run (through
// the interpreter's notes of each class), as shares of all it ran.
#include <benchmark/benchmark.h>

#include "psx-runtime/core/interp.h"
#include "bench/e2e_run_bench.h"

namespace {

using vor_bench::run_e2e_program;

void BM_GameFrameCompiled(benchmark::State& state) { run_e2e_program(state, false); }
void BM_GameFrameInterpreted(benchmark::State& state) { run_e2e_program(state, true); }
// The busy program with the idle skip on: what watching every check costs.
void BM_GameFrameCompiledIdleSkip(benchmark::State& state) { run_e2e_program(state, false, true); }
void BM_GameFrameInterpretedIdleSkip(benchmark::State& state) { run_e2e_program(state, true, true); }

struct Mix {
  double load[3], store[3], alu, muldiv, cop2;  // by width: byte, half, word
};
Mix s_mix;

int width_class(uint32_t insn) {
  switch ((insn >> 26) & 7u) {  // LB/SB 0, LH/SH 1, LWL 2, LW/SW 3, LBU 4, LHU 5, LWR/SWR 6
    case 0: case 4: return 0;
    case 1: case 5: return 1;
    default: return 2;
  }
}

void BM_GameFrameInstructionMix(benchmark::State& state) {
  PsxInterpHooks* h = psx_interp_hooks();
  const PsxInterpHooks saved = *h;
  h->pgxp_alu = [](CPUState*, uint32_t, uint32_t, uint32_t, uint32_t) { s_mix.alu++; };
  h->pgxp_muldiv = [](CPUState*, uint32_t, uint32_t, uint32_t) { s_mix.muldiv++; };
  h->pgxp_load = [](CPUState*, uint32_t insn, uint32_t, uint32_t) { s_mix.load[width_class(insn)]++; };
  h->pgxp_store = [](CPUState*, uint32_t insn, uint32_t, uint32_t) { s_mix.store[width_class(insn)]++; };
  h->pgxp_cop2 = [](CPUState*, uint32_t, uint32_t, uint32_t) { s_mix.cop2++; };
  vor_e2e::HarnessOptions o;
  o.bios_path = VOR_E2E_BIOS;
  o.exe_path = VOR_E2E_EXE;
  o.force_interp = true;
  double cycles = 0;
  for (auto _ : state) {
    s_mix = Mix{};
    cycles = (double)vor_e2e::run(o).cycles;
  }
  *h = saved;
  const double total = (double)g_dirty_ram_insns_run;
  const double loads = s_mix.load[0] + s_mix.load[1] + s_mix.load[2];
  const double stores = s_mix.store[0] + s_mix.store[1] + s_mix.store[2];
  state.counters["guest_cycles"] = cycles;
  state.counters["instructions"] = total;
  state.counters["load_byte"] = s_mix.load[0] / total;
  state.counters["load_half"] = s_mix.load[1] / total;
  state.counters["load_word"] = s_mix.load[2] / total;
  state.counters["store_byte"] = s_mix.store[0] / total;
  state.counters["store_half"] = s_mix.store[1] / total;
  state.counters["store_word"] = s_mix.store[2] / total;
  state.counters["alu"] = s_mix.alu / total;
  state.counters["muldiv"] = s_mix.muldiv / total;
  state.counters["gte"] = s_mix.cop2 / total;
  state.counters["other"] = (total - loads - stores - s_mix.alu - s_mix.muldiv - s_mix.cop2) / total;
}

BENCHMARK(BM_GameFrameCompiled)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GameFrameInterpreted)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GameFrameCompiledIdleSkip)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GameFrameInterpretedIdleSkip)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GameFrameInstructionMix)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
