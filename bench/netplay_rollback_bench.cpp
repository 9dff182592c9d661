// Rollback netplay's costs on the demo in play: the demo booted from its
// disc and run for 300 frames, then a ring save of the whole machine with
// the VRAM mirror (a few VRAM rows drawn between saves, as a frame does),
// a ring load with the machine's resynchronisation, the core digest a frame
// commit takes, the baseline digest set, and the ring's resident size at 40
// images. A time's share of the frame is that time over 16.68 ms.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "bench/demo_in_play.h"
#include "psx-runtime/core/memory_internal.h"
#include "psx-runtime/devices/sio.h"
#include "psx-runtime/gpu/gpu.h"
#include "psx-runtime/netplay/netplay_rollback.h"
#include "psx-runtime/savestate/savestate.h"
#include "tests/e2e/demo_machine.h"
#include "tests/e2e/harness.h"

// The front end is absent: its part of a snapshot load is the driver's pad
// merge alone.
extern "C" void psx_frontend_on_rb_snap_saved(void) {}
extern "C" void psx_frontend_on_rb_snap_loaded(void) { psx_netplay_on_rb_snap_loaded(); }
extern "C" void psx_frontend_netplay_force_sw_gpu(void) {}

namespace {

using namespace vor_netplay;

constexpr uint32_t kEntry = 0x80010000u;

bool boot_demo() {
  if (!vor_bench::boot_demo_in_play("vor_rollback_bench_cards")) return false;
  gpu_vram_dirty_set_tracking(1);  // as rollback play switches it on
  boot_state_vram_mirror_reset();
  return true;
}

// A frame's drawing: 16 VRAM rows written through the GPU's own path.
void draw_rows(uint32_t frame) {
  static uint16_t row[1024 * 16];
  for (uint16_t& p : row) p = (uint16_t)frame;
  gr_vram_transfer_in(0, (frame * 16) % 512, 1024, 16, row);
}

void BM_RingSaveWithVramMirror(benchmark::State& state) {
  if (!boot_demo()) return state.SkipWithError("the demo did not boot");
  CPUState& cpu = vor_e2e::context();
  RbeSnapRing* ring = rbe_snap_ring_create(kRbRingDepth);
  uint32_t tick = 0;
  for (auto _ : state) {
    state.PauseTiming();
    draw_rows(tick);
    state.ResumeTiming();
    if (!netplay_snap_ring_save(ring, tick++, &cpu, memory_get_bios_checksum(), kEntry))
      return state.SkipWithError("ring save failed");
  }
  rbe_snap_ring_destroy(ring);
}

void BM_RingLoadWithResyncs(benchmark::State& state) {
  if (!boot_demo()) return state.SkipWithError("the demo did not boot");
  CPUState& cpu = vor_e2e::context();
  RbeSnapRing* ring = rbe_snap_ring_create(kRbRingDepth);
  if (!netplay_snap_ring_save(ring, 1, &cpu, memory_get_bios_checksum(), kEntry))
    return state.SkipWithError("ring save failed");
  for (auto _ : state) {
    if (!netplay_snap_ring_load(ring, 1, &cpu, memory_get_bios_checksum(), kEntry))
      return state.SkipWithError("ring load failed");
    np_rb_real_machine()->resync_after_load(nullptr, &cpu);
  }
  rbe_snap_ring_destroy(ring);
}

void BM_CoreDigest(benchmark::State& state) {
  if (!boot_demo()) return state.SkipWithError("the demo did not boot");
  CPUState copy;
  psx_netplay_rb_cpu_for_present_digest(&copy, &vor_e2e::context());
  for (auto _ : state) benchmark::DoNotOptimize(netplay_core_digest(&copy));
}

// What a baseline compares: the core digest, the A/V digest and the
// extended set (aux, CD-ROM, scratchpad, DMA, SIO).
void BM_BaselineSet(benchmark::State& state) {
  if (!boot_demo()) return state.SkipWithError("the demo did not boot");
  CPUState copy;
  psx_netplay_rb_cpu_for_present_digest(&copy, &vor_e2e::context());
  for (auto _ : state) {
    benchmark::DoNotOptimize(netplay_core_digest(&copy));
    benchmark::DoNotOptimize(netplay_av_digest());
    benchmark::DoNotOptimize(netplay_baseline_ext_digest());
  }
}

void BM_RingResidentAt40(benchmark::State& state) {
  if (!boot_demo()) return state.SkipWithError("the demo did not boot");
  CPUState& cpu = vor_e2e::context();
  size_t resident = 0;
  for (auto _ : state) {
    RbeSnapRing* ring = rbe_snap_ring_create(kRbRingDepth);
    for (uint32_t t = 0; t < kRbRingDepth; t++) netplay_snap_ring_save(ring, t, &cpu, memory_get_bios_checksum(), kEntry);
    resident = 0;
    for (uint32_t t = 0; t < kRbRingDepth; t++) {
      size_t n = 0;
      if (rbe_snap_ring_peek(ring, t, &n)) resident += n;
    }
    rbe_snap_ring_destroy(ring);
  }
  state.counters["resident_MiB"] = (double)resident / (1024.0 * 1024.0);
}

BENCHMARK(BM_RingSaveWithVramMirror)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RingLoadWithResyncs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CoreDigest)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BaselineSet)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RingResidentAt40)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
