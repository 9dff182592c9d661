// Guest time per host second of a routine the game loads into RAM at run
// time: the interpreter's run of it against the native run of a shard of it
// found through the overlay dispatcher (validation by page generations, the
// native call, the shard's cycle charges and interrupt checks through the
// callback table). The routine is a CPU-bound loop (ALU work, a RAM load per
// iteration, a backward branch); the shard is its generated form compiled
// by tcc when the benchmark starts, as the overlay compile command would.
// The figure to compare is guest_cycles_per_s; native over interpreted is
// the speed-up a cached shard gives.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/ram_loop.h"
#include "platform/platform.h"
#include "psx-runtime/cdrom/cdrom.h"
#include "psx-runtime/core/guest_time.h"
#include "psx-runtime/core/interp.h"
#include "psx-runtime/core/memory_internal.h"
#include "psx-runtime/core/scheduler.h"
#include "psx-runtime/overlays/overlay_internal.h"
#include "psx-runtime/overlays/overlays.h"

namespace {

namespace fs = std::filesystem;
using namespace ram_loop;

// The loop's shard: one charge and one interrupt check per block, loads
// through the callback table, the return address handed back in pc.
const char kShard[] = R"(#include "psx-runtime/overlays/overlay_abi.h"
static const OverlayCallbacks *cb;
int32_t overlay_abi(void) { return OVERLAY_ABI_VERSION; }
void overlay_init(const OverlayCallbacks *c) { cb = c; }
void overlay_flush_cycles(void) {}
void func_80100000(struct CPUState *ctx) {
  uint32_t *r = (uint32_t *)ctx;
  for (;;) {
    r[8] += r[4];
    r[9] = r[8] << 3;
    r[8] ^= r[9];
    r[10] = cb->psx_cyc_load_word_slow(ctx, r[5], 10, 1u << 5);
    r[4] += 1;
    r[8] += r[10];
    cb->psx_advance_cycles(8);
    if (r[4] == r[6]) break;
    cb->overlay_ci_at_wrapper(ctx, 0x80100000u);
  }
  cb->psx_advance_cycles(2);
  cb->overlay_ci_at_wrapper(ctx, r[31]);
  r[32] = r[31];
}
)";

// Compiles and binds the loop's shard; empty when it worked, else why not.
std::string bind_shard(const fs::path& dir) {
  const fs::path src = dir / "00100000_00000000.c", so = dir / "00100000_00000000.so";
  std::ofstream(src) << kShard;
  const uint32_t crc = crc32_compute(kCode, sizeof kCode);
  char manifest[64];
  std::snprintf(manifest, sizeof manifest, "F %08X %08X\nR %08X %X\n", kLoop, crc, kLoop, (unsigned)sizeof kCode);
  std::ofstream(dir / "00100000_00000000.ranges") << manifest;
  const std::string include = std::string("-I") + VOR_SOURCE_DIR;
  const char* argv[] = {"tcc", "-shared", include.c_str(), "-o", so.c_str(), src.c_str(), nullptr};
  const mode_t old_mask = umask(077);
  int exit_code = -1;
  char out[2048] = "";
  const int rc = plat_run_capture(argv, nullptr, 60000, &exit_code, out, sizeof out);
  umask(old_mask);
  if (rc != 1 || exit_code != 0) return std::string("tcc failed: ") + out;
  overlay::reset_all();
  overlay_loader_init("", "", 0);  // no cache: the shard is bound directly
  if (overlay::load_one_dll(so.c_str(), nullptr) != 1) return std::string("binding failed: ") + overlay_loader_last_msg();
  return "";
}

void run(benchmark::State& state, bool native) {
  CPUState ctx;
  setup(ctx);
  const fs::path dir = fs::temp_directory_path() / ("vor_overlay_bench_" + std::to_string(plat_self_pid()));
  fs::create_directories(dir);
  if (native) {
    const std::string error = bind_shard(dir);
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      fs::remove_all(dir);
      return;
    }
  }
  const uint64_t start = psx_get_cycle_count();
  for (auto _ : state) {
    ctx.r[4] = 0;
    ctx.r[5] = kTable;
    ctx.r[6] = kIterations;
    ctx.r[31] = kRet;
    ctx.pc = 0;
    if (native) {
      if (overlay_loader_dispatch(&ctx, kLoop) != 1) {
        state.SkipWithError("the shard did not run");
        break;
      }
    } else {
      dirty_ram_dispatch(&ctx, kLoop, kRet);
    }
    benchmark::DoNotOptimize(ctx.r[8]);
  }
  psx_irq_set_cause_ptr(nullptr);
  state.counters["guest_cycles_per_s"] =
      benchmark::Counter((double)(psx_get_cycle_count() - start), benchmark::Counter::kIsRate);
  state.counters["guest_cycles_per_run"] =
      benchmark::Counter((double)(psx_get_cycle_count() - start) / (double)state.iterations());
  fs::remove_all(dir);
}

void BM_RoutineInterpreted(benchmark::State& state) { run(state, false); }
void BM_RoutineNative(benchmark::State& state) { run(state, true); }
BENCHMARK(BM_RoutineInterpreted)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RoutineNative)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
