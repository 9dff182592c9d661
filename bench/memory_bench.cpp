// Memory bus throughput: RAM loads and stores through the six accessors with
// nothing watched, and a RAM store that passes every bookkeeping step (kernel
// page, kernel-body invalidation, code-image compare, executed-page clear,
// overlay page watch, write trace and card hooks).  Items are accesses.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "psx-runtime/core/guest_time.h"
#include "psx-runtime/core/memory_internal.h"

extern "C" {
// These globals and the function below get C linkage so their names match the C declarations.
uint32_t g_debug_last_store_pc;
uint32_t g_debug_current_func_addr;
bool fntrace_is_game_started(void) { return false; }
}

namespace {

// Every benchmark calls this first, so none inherits the hooks, cycle count or memory of the one
// run before it.
void reset_bus() {
  psx_devices_set_hooks(nullptr);
  psx_cycles_reset_for_boot();
  interrupts_init();
  memory_reset();
  memory_bus_set_hooks(nullptr);
}

void BM_ram_word_load(benchmark::State& state) {
  reset_bus();
  uint32_t a = 0, sum = 0;
  for (auto _ : state) {
    sum += psx_read_word(0x80000000u | (a & 0x1FFFFCu));
    // The stride of 0x44 is 17 words, an odd count, so the masked address reaches every word of
    // the 2 MiB before repeating.
    a += 0x44;
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ram_word_load);

void BM_ram_byte_load(benchmark::State& state) {
  reset_bus();
  uint32_t a = 0, sum = 0;
  for (auto _ : state) {
    sum += psx_read_byte(0x80000000u | (a & 0x1FFFFFu));
    // An odd stride moves through all four byte positions within a word.
    a += 0x45;
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ram_byte_load);

void BM_ram_word_store(benchmark::State& state) {
  reset_bus();
  uint32_t a = 0x10000;
  for (auto _ : state) {
    psx_write_word(0x80000000u | (a & 0x1FFFFCu), a);
    a += 0x44;
    // The offset is moved on, not reset: after a wrap, 0x20 becomes 0x10020 and stays
    // word-aligned.
    if ((a & 0x1FFFFFu) < 0x10000u) a += 0x10000u;  // stay above the kernel area
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ram_word_store);

void BM_ram_half_store(benchmark::State& state) {
  reset_bus();
  uint32_t a = 0x10000;
  for (auto _ : state) {
    psx_write_half(0x80000000u | (a & 0x1FFFFEu), (uint16_t)a);
    // 0x46 is 2 modulo 4, so stores alternate between the lower and upper half of a word.
    a += 0x46;
    if ((a & 0x1FFFFFu) < 0x10000u) a += 0x10000u;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ram_half_store);

void BM_charged_byte_load(benchmark::State& state) {
  reset_bus();
  CPUState ctx{};
  ctx.ld_pending_reg = PSX_REG_NONE;
  uint32_t a = 0, sum = 0;
  for (auto _ : state) {
    // The destination is register 2 and bit 4 marks the address register, as for a load of v0
    // through a0.
    sum += psx_cyc_load_byte(&ctx, 0x80000000u | (a & 0x1FFFFFu), 2, 1u << 4);
    a += 0x45;
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_charged_byte_load);

void BM_store_every_bookkeeping_step(benchmark::State& state) {
  reset_bus();
  // Static because the globals set below keep pointers into both vectors; cleared because the
  // library may call this function several times.
  static std::vector<PsxBiosKernelBody> bodies;
  bodies.clear();
  for (uint32_t i = 0; i < 907; i++) {
    uint32_t lo = 0x540 + i * 20;
    bodies.push_back({lo, lo, lo + 20});
  }
  static std::vector<uint8_t> image(0x10000, 0x5A);
  kbless_bodies = bodies.data();
  kbless_body_count = (uint32_t)bodies.size();
  kbless_enabled = 1;
  s_kb_lo = 0x500;
  s_kb_span = 0x46A0;
  text_ref_image = image.data();
  text_ref_lo = 0;
  text_ref_hi = 0x10000;
  overlay_watch_bitmap[0] = 1;  // page 0 watched
  // Installed after reset_bus, which would drop them. The empty bodies leave little more than the
  // cost of the calls.
  MemoryBusHooks* h = memory_bus_hooks();
  h->parity_trace_note_write = [](uint32_t, uint32_t, uint32_t) {};
  h->card_data_writes_check = [](uint32_t, uint32_t, uint32_t) { return 0; };
  h->overlay_loader_note_code_write = [] {};
  h->overlay_loader_active_write_check = [](uint32_t, uint32_t) {};
  uint32_t v = 0;
  for (auto _ : state) {
    // Both are set again before each store, since the store undoes them; the timing includes these
    // two writes.
    kbless_state[0] = 1;                  // a verdict to forget
    g_dirty_ram_exec_page_bitmap[0] = 1;  // an executed page to clear
    // 0x544 lies in the first body, which starts at 0x540, and v counts from 0, so the word
    // differs from the image's 0x5A5A5A5A.
    psx_write_word(0x80000544u, v++);
  }
  state.SetItemsProcessed(state.iterations());
  kbless_bodies = nullptr;
  kbless_body_count = 0;
  text_ref_image = nullptr;
  memory_reset();
}
BENCHMARK(BM_store_every_bookkeeping_step);

}  // namespace
