/* GP0 command execution throughput: the words of the guest GP0 scene (a
 * mixed scene of environment commands, a fill, an upload, a copy, polygons,
 * rectangles, sprites, lines and polylines) written to the GP0 port, against
 * a renderer back end whose drawing slots do nothing, so the figure is the
 * decoder's own cost: collection, preamble, command ring, transforms, cull. */
#include <benchmark/benchmark.h>

#include <cstdint>

#include "gp0_scene.h"
#include "psx-runtime/gpu/gpu.h"

namespace {

constexpr uint32_t kScene[] = GP0_SCENE_WORDS;

void no_rect(int, int, int, int, uint16_t) {}
void no_copy(int, int, int, int, int, int) {}
void no_transfer(int, int, int, int, const uint16_t*) {}
void no_tri(int, int, int, int, int, int, uint16_t) {}
void no_gtri(int, int, uint16_t, int, int, uint16_t, int, int, uint16_t) {}
void no_ttri(int, int, int, int, int, int, int, int, int, int, int, int, int, int, int) {}
void no_sttri(int, int, int, int, uint32_t, int, int, int, int, uint32_t, int, int, int, int,
              uint32_t, int, int, int, int) {}
void no_trect(int, int, int, int, int, int, int, int, int) {}
void no_srect(int, int, int, int, int, int, int, int, int, int, int) {}
void no_line(int, int, int, int, uint16_t) {}
void no_sline(int, int, uint16_t, int, int, uint16_t) {}

GpuRendererBackend make_null_backend() {
  GpuRendererBackend b = SW_BACKEND;
  b.name = "null";
  b.fill_rect = no_rect;
  b.copy_rect = no_copy;
  b.vram_transfer_in = no_transfer;
  b.draw_flat_triangle = no_tri;
  b.draw_gouraud_triangle = no_gtri;
  b.draw_textured_triangle = no_ttri;
  b.draw_shaded_textured_triangle = no_sttri;
  b.draw_flat_rect = no_rect;
  b.draw_textured_rect = no_trect;
  b.draw_textured_rect_scaled = no_srect;
  b.draw_line = no_line;
  b.draw_shaded_line = no_sline;
  return b;
}

const GpuRendererBackend kNull = make_null_backend();
const GpuRendererBackend* null_provider() { return &kNull; }

void BM_Gp0MixedScene(benchmark::State& state) {
  gpu_set_hooks(nullptr);
  gr_set_gl_backend_provider(null_provider);
  gr_set_backend(GPU_BACKEND_OPENGL);
  gpu_module_reset();
  gpu_set_gp0_source(0x1F801810u);  // CPU stores
  for (uint32_t w : kScene) gpu_write_gp0(w);  // the command ring is allocated here
  for (auto _ : state) {
    for (uint32_t w : kScene) gpu_write_gp0(w);
  }
  benchmark::DoNotOptimize(gpu_get_gp0_count());
  const double words = static_cast<double>(state.iterations()) * GP0_SCENE_WORD_COUNT;
  state.SetItemsProcessed(static_cast<int64_t>(words));
  state.counters["words/s"] = benchmark::Counter(words, benchmark::Counter::kIsRate);
  state.counters["commands/s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * GP0_SCENE_PACKET_COUNT, benchmark::Counter::kIsRate);
  gr_set_backend(GPU_BACKEND_SOFTWARE);
  gr_set_gl_backend_provider(nullptr);
}
BENCHMARK(BM_Gp0MixedScene);

}  // namespace
