// Rollback netplay's costs on the demo in play: the demo booted from its
// disc and run for 300 frames, then a ring save of the whole machine with
// the VRAM mirror (a few VRAM rows drawn between saves, as a frame does),
// a ring load with the machine's resynchronisation, the core digest a frame
// commit takes, the baseline digest set, and the ring's resident size at 40
// images. A time's share of the frame is that time over 16.68 ms.
// Replay speed: the demo run again with the rollback controller bound, every
// tick's frame end computing the digests a frame commit and a baseline take
// and asking for its ring snapshot; 108 live ticks, then a load 24 ticks back
// and the same 24 ticks replayed, eight times over: milliseconds per
// replayed tick (guest frame, snapshot and digests) and per live tick of
// the same 24 ticks, their ratio, the digests' and the snapshot's shares,
// the load, and how many replayed ticks fit in one 16.68 ms frame.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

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

// ---- Replay speed ----------------------------------------------------------

constexpr uint64_t kReplayFrom = 300;  // the demo in play
constexpr uint32_t kLiveTicks = 108, kSpan = 24, kCycles = 8;  // the load tick a multiple of the ring's interval, 16
constexpr uint64_t kSpanEnd = kReplayFrom + kLiveTicks, kLoadAt = kSpanEnd - kSpan;
constexpr double kFrameMs = 16.68;

struct ReplayRun {
  uint64_t logical = 0;  // the session's sim tick: the frame count, set back by a load
  uint32_t cycle = 0;
  bool replaying = false, loaded = false;
  std::chrono::steady_clock::time_point last{};
  std::vector<double> live_ms, replay_ms, first_replay_ms;  // first replay tick: load included
  double digest_ms = 0, snap_ms = 0;  // summed over the measured ticks
  uint32_t digests = 0, snaps = 0;
  uint32_t bios = 0, entry = 0;
  int32_t players = 2, slot = 0, delay = 5;
  CPUState* cpu = nullptr;
  RbeInputHistory history;
  RbeHashCheck hc;
  RbController controller;
  RbMachinePort port;
};
ReplayRun* g_run = nullptr;
int g_dummy_session;
RNetSession* g_session = reinterpret_cast<RNetSession*>(&g_dummy_session);

uint32_t replay_sim_tick(const RNetSession*) { return (uint32_t)g_run->logical; }
void replay_resync(void* user, CPUState* cpu) {
  np_rb_real_machine()->resync_after_load(user, cpu);
  g_run->logical = kLoadAt;  // the next frame end is the one after the loaded tick
  g_run->loaded = true;
}
double since_ms(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}
int replay_ring_save(void* user, RbeSnapRing* ring, uint32_t tick, const CPUState* image, uint32_t bios,
                     uint32_t entry) {
  const auto t0 = std::chrono::steady_clock::now();
  const int ok = np_rb_real_machine()->ring_save(user, ring, tick, image, bios, entry);
  if (tick > kReplayFrom) {
    g_run->snap_ms += since_ms(t0);
    g_run->snaps++;
  }
  return ok;
}
void replay_poll_snap(CPUState* ctx, uint32_t hint) {
  psx_netplay_rb_poll(ctx, hint);
  psx_netplay_rb_flush_resume();
}

void replay_bind(ReplayRun& r) {
  r.cpu = &vor_e2e::context();
  r.bios = memory_get_bios_checksum();
  r.entry = kEntry;
  rbe_ih_reset(&r.history, 2);
  rbe_hc_reset(&r.hc);
  r.port = *np_rb_real_machine();
  r.port.resync_after_load = replay_resync;
  r.port.ring_save = replay_ring_save;
  r.controller = RbController{};
  r.controller.port = &r.port;
  np_rb_use(&r.controller);
  const PsxNetplayRbBinding b{&g_session, &r.cpu, &r.history, &r.hc, &r.bios, &r.entry,
                              &r.players, &r.slot, &r.delay, nullptr, nullptr};
  psx_netplay_rb_bind(&b);
  psx_netplay_rb_start();
}

// Every frame end from kReplayFrom on: the interval since the last one is a
// tick (its guest frame, the snapshot its predecessor asked for, that
// predecessor's digests); then this tick's digests and snapshot request.
void replay_on_frame(uint64_t frames) {
  ReplayRun& r = *g_run;
  if (frames == 1) replay_bind(r);
  const uint64_t t = ++r.logical;
  const auto now = std::chrono::steady_clock::now();
  const double ms = std::chrono::duration<double, std::milli>(now - r.last).count();
  r.last = now;
  if (t < kReplayFrom) return;
  if (t == kReplayFrom) {
    // Not a measured tick: the first snapshot only.
  } else if (r.loaded) {
    r.loaded = false;
    r.first_replay_ms.push_back(ms);
  } else {
    if (r.replaying)
      r.replay_ms.push_back(ms);
    else if (t > kLoadAt)
      r.live_ms.push_back(ms);  // the live run of the ticks the replays run again
  }
  CPUState copy;
  psx_netplay_rb_cpu_for_present_digest(&copy, r.cpu);
  benchmark::DoNotOptimize(netplay_core_digest(&copy));
  benchmark::DoNotOptimize(netplay_av_digest());
  benchmark::DoNotOptimize(netplay_baseline_ext_digest());
  if (t > kReplayFrom) {
    r.digest_ms += since_ms(now);
    r.digests++;
  }
  psx_netplay_rb_request_snap((uint32_t)t);
  if (t == kSpanEnd) {
    if (r.replaying && ++r.cycle == kCycles) {
      psx_request_return_to_lobby();
      return;
    }
    r.replaying = true;  // every run of the span after the first is a replay
    // A realign outside an episode: applied at the next interrupt check.
    r.controller.load_valid = 1;
    r.controller.load_tick = (uint32_t)kLoadAt;
    r.controller.live_realign = 1;
  }
}

double mean(const std::vector<double>& v) {
  double sum = 0;
  for (double x : v) sum += x;
  return v.empty() ? 0 : sum / (double)v.size();
}

void BM_ReplayTick(benchmark::State& state) {
  if (!boot_demo()) return state.SkipWithError("the demo did not boot");
  ReplayRun run;
  for (auto _ : state) {
    run = ReplayRun{};
    g_run = &run;
    sio_init();
    sio_card_handoff_reset();
    psx_savestate_reset();
    psx_savestate_wire_runtime();
    static PsxNetplaySessionOps ops{};
    ops.sim_tick = replay_sim_tick;
    psx_netplay_set_session_ops(&ops);
    static PsxExecHooks exec{};
    exec.netplay_poll_snap = replay_poll_snap;
    vor_e2e::HarnessOptions o = vor_e2e::demo_machine(VOR_E2E_CUE);
    o.spu_sink = vor_bench::drop_audio;
    o.on_frame = replay_on_frame;
    o.exec_hooks = &exec;
    o.lobby_after_frames = kSpanEnd + (kCycles + 2) * kSpan;  // a bound; the last replay asks first
    const vor_e2e::HarnessResult r = vor_e2e::run(o);
    psx_netplay_rb_shutdown();
    psx_netplay_rb_bind(nullptr);
    np_rb_use(nullptr);
    psx_netplay_set_session_ops(nullptr);
    g_run = nullptr;
    if (r.init_error != 0) return state.SkipWithError("the demo did not boot");
    if (run.cycle != kCycles || run.replay_ms.empty()) return state.SkipWithError("the span was not replayed");
  }
  const double live = mean(run.live_ms), replay = mean(run.replay_ms), first = mean(run.first_replay_ms);
  state.counters["live_ms_per_tick"] = live;
  state.counters["replay_ms_per_tick"] = replay;
  state.counters["load_ms"] = first - replay;  // the first replayed tick less a replayed tick
  state.counters["replay_ticks_per_frame"] = replay > 0 ? kFrameMs / replay : 0;
  state.counters["replay_over_live"] = live > 0 ? replay / live : 0;
  state.counters["replayed_ticks"] = (double)(run.replay_ms.size() + run.first_replay_ms.size());
  state.counters["digests_ms"] = run.digests ? run.digest_ms / run.digests : 0;
  state.counters["snapshot_ms"] = run.snaps ? run.snap_ms / run.snaps : 0;
}

BENCHMARK(BM_RingSaveWithVramMirror)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RingLoadWithResyncs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CoreDigest)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BaselineSet)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RingResidentAt40)->Unit(benchmark::kMillisecond)->Iterations(2);
// Last: it runs the demo again, which leaves the machine where its run ends.
BENCHMARK(BM_ReplayTick)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
