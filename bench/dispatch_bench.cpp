// Nanoseconds per call of the hottest paths of generated code: the
// instruction step, a charged RAM load and the dispatch lookups over tables
// the size of this game's (3,989 BIOS rows, 19,795 game rows).  Guest time
// and its device service are the core's own, with no devices attached; the
// dispatcher's other neighbours are minimal stand-ins.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "psx-runtime/core/guest_time.h"

static uint8_t s_ram[0x200000];

extern "C" {
int32_t g_psx_load_delay = 1;
uint8_t* g_psx_ram = s_ram;
int32_t g_ls_mode;
int32_t g_ls_replay_active;
int32_t g_ds_recording;
int32_t g_psx_precise_slice;

int32_t psx_load_delay_enabled(void) { return 1; }
uint32_t psx_cyc_load_word_slow(CPUState*, uint32_t, uint32_t, uint32_t) { return 0; }
uint16_t psx_cyc_load_half_slow(CPUState*, uint32_t, uint32_t, uint32_t) { return 0; }
void psx_check_interrupts_at(CPUState*, uint32_t) {}
void psx_check_interrupts(CPUState*) {}
void psx_check_interrupts_dispatch_entry(CPUState*, uint32_t) {}
void psx_unknown_dispatch(CPUState* ctx, uint32_t, uint32_t) { ctx->pc = 0; }
void fntrace_record(CPUState*, uint32_t) {}
bool fntrace_is_game_started(void) { return false; }
int dirty_ram_dispatch(CPUState*, uint32_t, uint32_t) { return 0; }
bool dirty_ram_text_native_ok(uint32_t) { return false; }
bool dirty_ram_is_dirty(uint32_t) { return false; }
bool psx_kernel_bless_dispatchable(uint32_t) { return true; }
void psx_rfe_escape_check(CPUState*) {}
bool psx_vsync_query_hle_try(CPUState*, uint32_t) { return false; }
bool dirty_ram_text_native_ok_ranges(const PsxGameCodeRange*, uint32_t) { return true; }
bool dirty_ram_text_native_ok_ranges_from(const PsxGameCodeRange*, uint32_t) { return true; }
int32_t psx_game_address_in_text(uint32_t address) {
  return ((address & 0x1FFFE000u) - 0x10000u) < 0x96000u ? 1 : 0;
}
}

namespace {

CPUState make_ctx() {
  CPUState ctx;
  std::memset(&ctx, 0, sizeof ctx);
  ctx.ld_pending_reg = PSX_REG_NONE;
  return ctx;
}

void reset_time(int32_t defer) {
  psx_devices_set_hooks(nullptr);
  psx_cycles_reset_for_boot();
  interrupts_init();
  g_psx_cyc_bb_defer = defer;
}

// Instruction step inside a generated function (batch unbounded) and at
// dispatcher level (batch bounded by 64 cycles and the service point).
void BM_CycStep(benchmark::State& state) {
  CPUState ctx = make_ctx();
  reset_time((int32_t)state.range(0));
  uint32_t mask = 0x0000000Cu;
  for (auto _ : state) {
    psx_cyc_step(&ctx, mask);
    mask = (mask << 1) | (mask >> 31);
    benchmark::ClobberMemory();
  }
  psx_cyc_batch_flush();
  benchmark::DoNotOptimize(psx_cycle_count);
}
BENCHMARK(BM_CycStep)->Arg(1)->Arg(0);

// Eight steps in a row, as in a translated basic block; time per step.
void BM_CycStepBlockOf8(benchmark::State& state) {
  CPUState ctx = make_ctx();
  reset_time(1);
  for (auto _ : state) {
    psx_cyc_step(&ctx, 0x00000024u);
    psx_cyc_step(&ctx, 0x20000000u);
    psx_cyc_step(&ctx, 0x00000108u);
    psx_cyc_step(&ctx, 0x00000000u);
    psx_cyc_step(&ctx, 0x00000030u);
    psx_cyc_step(&ctx, 0x80000000u);
    psx_cyc_step(&ctx, 0x00000204u);
    psx_cyc_step(&ctx, 0x00000000u);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * 8);
  psx_cyc_batch_flush();
}
BENCHMARK(BM_CycStepBlockOf8);

// A charged RAM word load, cycling through destination registers so that
// each load retires the previous one.
void BM_CycLoadWordRam(benchmark::State& state) {
  CPUState ctx = make_ctx();
  reset_time(1);
  uint32_t address = 0x80001000u, rt = 2;
  for (auto _ : state) {
    benchmark::DoNotOptimize(psx_cyc_load_word(&ctx, address, rt, 1u << 29));
    rt = rt == 15 ? 2 : rt + 1;
    address = 0x80001000u + ((address + 4) & 0xFFFu);
  }
  psx_cyc_batch_flush();
}
BENCHMARK(BM_CycLoadWordRam);

std::vector<uint32_t> random_picks(size_t n, size_t count) {
  std::mt19937 rng(12345);
  std::vector<uint32_t> picks(count);
  for (uint32_t& p : picks) p = (uint32_t)(rng() % n);
  return picks;
}

void BM_BiosTableLookup(benchmark::State& state) {
  std::vector<PsxBiosDispatchRow> rows(3989);
  for (size_t i = 0; i < rows.size(); i++) rows[i] = {0x1FC00000u + 8u * (uint32_t)i, 0, nullptr};
  std::vector<uint32_t> picks = random_picks(rows.size(), 4096);
  size_t i = 0;
  for (auto _ : state) {
    uint32_t key = rows[picks[i++ & 4095]].key;
    benchmark::DoNotOptimize(psx_bios_table_find(rows.data(), (uint32_t)rows.size(), key));
  }
}
BENCHMARK(BM_BiosTableLookup);

void BM_GameTableLookup(benchmark::State& state) {
  std::vector<PsxGameDispatchRow> rows(19795);
  for (size_t i = 0; i < rows.size(); i++)
    rows[i] = {0x80010000u + 4u * (uint32_t)i, 0, 0, 1, nullptr};
  PsxGameDispatchTable table = {rows.data(), (uint32_t)rows.size(), nullptr, 0};
  std::vector<uint32_t> picks = random_picks(rows.size(), 4096);
  size_t i = 0;
  for (auto _ : state) {
    uint32_t key = rows[picks[i++ & 4095]].key;
    benchmark::DoNotOptimize(psx_game_table_find(&table, key));
  }
}
BENCHMARK(BM_GameTableLookup);

void leave(CPUState* ctx) { ctx->pc = 0; }

// One whole dispatch of a kernel address: key folding, lookup, the call of
// an empty generated function and the decision after it.
void BM_DispatchKernelCall(benchmark::State& state) {
  std::vector<PsxBiosDispatchRow> rows(3989);
  for (size_t i = 0; i < rows.size(); i++) rows[i] = {0x540u + 4u * (uint32_t)i, 0, leave};
  PsxBiosDispatchUnit unit = {rows.data(),
                              (uint32_t)rows.size(),
                              {0x500, 0x46A0, 0x1FC1E4D4, 0x30000, 0x13D44, 0x1FC0A500}};
  CPUState ctx = make_ctx();
  std::vector<uint32_t> picks = random_picks(907, 4096);
  size_t i = 0;
  for (auto _ : state)
    psx_bios_dispatch_run(&unit, &ctx, 0x80000000u | rows[picks[i++ & 4095]].key, 0);
}
BENCHMARK(BM_DispatchKernelCall);

}  // namespace
