// The demo game's attract run drawn by the OpenGL back end (hidden window,
// private Xvfb, Mesa llvmpipe) at internal scales 1 and 4 against the
// software renderer, all in one run: emulated frames per host second of
// each, the GL rates as ratios to the software rate, and the textured
// batches GL draws per frame at scale 1 with the reasons of early flushes.
// Each GL frame ends with its batches and uploads flushed and the GL queue
// finished (the work a present waits for). Skips with a message when no
// display can be started.
#include <benchmark/benchmark.h>

#include <epoxy/gl.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "psx-runtime/devices/sio.h"
#include "psx-runtime/gpu/gl_backend.h"
#include "tests/e2e/demo_machine.h"
#include "tests/e2e/harness.h"
#include "tests/support/gl_window.h"

namespace {

namespace fs = std::filesystem;

void drop_audio(const int16_t*, int32_t) {}

void finish_gl_frame(uint64_t) {
  gl_renderer_flush_cpu_uploads();
  glFinish();
}

// Frames per host second of one attract run (0 when it could not start);
// frames, when given, gains the run's frame count.
double attract_fps(const GpuRendererBackend* backend, double* frames = nullptr) {
  const fs::path cards = fs::temp_directory_path() / "vor_gl_bench_cards";
  fs::create_directories(cards);
  sio_init();
  if (memcard_init_slots(cards.c_str(), nullptr, nullptr) != 0) return 0;
  vor_e2e::HarnessOptions o = vor_e2e::demo_machine(VOR_E2E_CUE);
  o.spu_sink = drop_audio;
  o.lobby_after_frames = 2000;
  o.gpu_backend = backend;
  o.on_frame = backend ? finish_gl_frame : nullptr;
  const vor_e2e::HarnessResult r = vor_e2e::run(o);
  std::error_code ec;
  fs::remove_all(cards, ec);
  if (r.init_error != 0 || r.host_seconds <= 0) return 0;
  if (frames) *frames += (double)r.frames;
  return (double)r.frames / r.host_seconds;
}

void BM_DemoGlAgainstSoftware(benchmark::State& state) {
  vor_test::HiddenGlWindow window;
  if (!window.ok()) {
    state.SkipWithError(("no display for the GL back end: " + window.error()).c_str());
    return;
  }
  double sw = 0, gl1 = 0, gl4 = 0, gl1_frames = 0;
  uint64_t batches[8] = {};
  for (auto _ : state) {
    sw += attract_fps(nullptr);
    for (int scale : {1, 4}) {
      if (!gl_backend_pipeline_init(scale)) {
        state.SkipWithError("the GL pipeline could not be set up");
        return;
      }
      uint64_t before[8], after[8];
      gl_renderer_batch_diag(before);
      (scale == 1 ? gl1 : gl4) += attract_fps(gl_backend_get(), scale == 1 ? &gl1_frames : nullptr);
      gl_renderer_batch_diag(after);
      for (int i = 0; i < 8 && scale == 1; ++i) batches[i] += after[i] - before[i];
      gl_backend_pipeline_shutdown();
    }
  }
  const double n = (double)state.iterations();
  state.counters["sw_fps"] = sw / n;
  state.counters["gl_x1_fps"] = gl1 / n;
  state.counters["gl_x4_fps"] = gl4 / n;
  state.counters["gl_x1_vs_sw"] = sw > 0 ? gl1 / sw : 0;
  state.counters["gl_x4_vs_sw"] = sw > 0 ? gl4 / sw : 0;
  // Textured batches drawn per frame at scale 1, and why the batch before
  // each was flushed early (counts, not times).
  static const char* const kReason[8] = {"tex_batches", "flush_semi_prim", "flush_semi_key", "flush_mask_set",
                                         "flush_filter", "flush_gate", "flush_window", "flush_full"};
  for (int i = 0; i < 8; ++i)
    state.counters[std::string("gl_x1_") + kReason[i] + "_per_frame"] =
        gl1_frames > 0 ? (double)batches[i] / gl1_frames : 0;
  gl_backend_module_reset();
}

BENCHMARK(BM_DemoGlAgainstSoftware)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
