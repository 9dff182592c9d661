// Software rasteriser fill rates through the back-end table: 64x64 quads of
// flat, Gouraud, textured (4, 8, 15-bit) and semi-transparent triangles and
// rectangles (counter "pixels" in pixels per second); a 320x240 fill and flat
// rectangle against memset of the same bytes in the same run; and a 320x240
// frame of 2,000 small textured triangles (counter "us_per_1000_tris"), also
// semi-transparent in each blend mode and with perspective weights.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <random>
#include <vector>

#include "psx-runtime/gpu/gpu.h"

namespace {

std::vector<uint16_t> g_vram(GPU_VRAM_WIDTH* GPU_VRAM_HEIGHT);

constexpr int kClutX = 0, kClutY = 480;
constexpr int kPage4 = 8, kPage8 = 8 | 1 << 7, kPage15 = 8 | 2 << 7;  // textures at (512, 0)

// Fresh back end on a VRAM holding non-transparent textures and CLUTs.
void setup() {
  for (size_t i = 0; i < g_vram.size(); ++i) g_vram[i] = static_cast<uint16_t>(0x0421 + i * 7);
  for (int i = 0; i < 256; ++i)
    g_vram[kClutY * 1024 + kClutX + i] = static_cast<uint16_t>(0x8000 | (i * 97));
  SW_BACKEND.init(g_vram.data());
  SW_BACKEND.set_texture_filter(0);
}

enum Kind { kFlat, kGouraud, kTex4, kTex8, kTex15, kSemiFlat, kSemiTex15 };

int page_of(int kind) { return kind == kTex4 ? kPage4 : (kind == kTex8 ? kPage8 : kPage15); }

// One 64x64 quad (4,096 pixels) as two triangles at (x, y).
void draw_quad(int kind, int x, int y) {
  const int x1 = x + 64, y1 = y + 64;
  switch (kind) {
    case kFlat:
    case kSemiFlat:
      SW_BACKEND.draw_flat_triangle(x, y, x1, y, x, y1, 0x1234);
      SW_BACKEND.draw_flat_triangle(x1, y, x1, y1, x, y1, 0x1234);
      break;
    case kGouraud:
      SW_BACKEND.draw_gouraud_triangle(x, y, 0x001F, x1, y, 0x03E0, x, y1, 0x7C00);
      SW_BACKEND.draw_gouraud_triangle(x1, y, 0x03E0, x1, y1, 0x7FFF, x, y1, 0x7C00);
      break;
    default: {
      const int p = page_of(kind);
      SW_BACKEND.draw_textured_triangle(x, y, 0, 0, x1, y, 63, 0, x, y1, 0, 63, kClutX, kClutY, p);
      SW_BACKEND.draw_textured_triangle(x1, y, 63, 0, x1, y1, 63, 63, x, y1, 0, 63, kClutX, kClutY,
                                        p);
      break;
    }
  }
}

void draw_rect(int kind, int x, int y) {
  if (kind == kFlat || kind == kSemiFlat) {
    SW_BACKEND.draw_flat_rect(x, y, 64, 64, 0x1234);
  } else {
    SW_BACKEND.draw_textured_rect(x, y, 64, 64, 0, 0, kClutX, kClutY, page_of(kind));
  }
}

void set_semi(int kind) {
  SW_BACKEND.set_semi_transparency(kind == kSemiFlat || kind == kSemiTex15 ? 1 : 0, 0);
}

void BM_triangle_fill(benchmark::State& state) {
  setup();
  const int kind = static_cast<int>(state.range(0));
  set_semi(kind);
  int i = 0;
  for (auto _ : state) {
    draw_quad(kind, (i & 3) * 64, ((i >> 2) & 3) * 64);
    ++i;
  }
  benchmark::DoNotOptimize(g_vram.data());
  state.counters["pixels"] = benchmark::Counter(4096.0 * static_cast<double>(state.iterations()),
                                                benchmark::Counter::kIsRate);
}
BENCHMARK(BM_triangle_fill)
    ->ArgName("kind")
    ->Arg(kFlat)
    ->Arg(kGouraud)
    ->Arg(kTex4)
    ->Arg(kTex8)
    ->Arg(kTex15)
    ->Arg(kSemiFlat)
    ->Arg(kSemiTex15);

void BM_rect_fill(benchmark::State& state) {
  setup();
  const int kind = static_cast<int>(state.range(0));
  set_semi(kind);
  int i = 0;
  for (auto _ : state) {
    draw_rect(kind, (i & 3) * 64, ((i >> 2) & 3) * 64);
    ++i;
  }
  benchmark::DoNotOptimize(g_vram.data());
  state.counters["pixels"] = benchmark::Counter(4096.0 * static_cast<double>(state.iterations()),
                                                benchmark::Counter::kIsRate);
}
BENCHMARK(BM_rect_fill)
    ->ArgName("kind")
    ->Arg(kFlat)
    ->Arg(kTex4)
    ->Arg(kTex8)
    ->Arg(kTex15)
    ->Arg(kSemiFlat)
    ->Arg(kSemiTex15);

// 320x240 through the fill slot and the flat-rectangle slot, each timed
// against memset of the same 240 rows of 640 bytes, interleaved in one loop.
void BM_frame_fill_vs_memset(benchmark::State& state) {
  setup();
  using clock = std::chrono::steady_clock;
  clock::duration fill{}, rect{}, mset{};
  for (auto _ : state) {
    const auto t0 = clock::now();
    SW_BACKEND.fill_rect(0, 0, 320, 240, 0x1234);
    benchmark::ClobberMemory();
    const auto t1 = clock::now();
    SW_BACKEND.draw_flat_rect(0, 0, 320, 240, 0x4321);
    benchmark::ClobberMemory();
    const auto t2 = clock::now();
    for (int y = 0; y < 240; ++y) std::memset(&g_vram[static_cast<size_t>(y) * 1024], 0x5A, 640);
    benchmark::ClobberMemory();
    const auto t3 = clock::now();
    fill += t1 - t0;
    rect += t2 - t1;
    mset += t3 - t2;
  }
  const double n = static_cast<double>(state.iterations());
  auto us = [n](clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count() / n;
  };
  state.counters["fill_us"] = us(fill);
  state.counters["flat_rect_us"] = us(rect);
  state.counters["memset_us"] = us(mset);
  state.counters["fill_over_memset"] = us(fill) / us(mset);
  state.counters["rect_over_memset"] = us(rect) / us(mset);
}
BENCHMARK(BM_frame_fill_vs_memset);

// 2,000 small textured right triangles scattered over a 320x240 draw area,
// legs of 5 to 12 pixels (36 pixels on average, so together about one frame
// of 76,800 pixels), neutral modulation; 4-bit CLUT or 15-bit texture.
// Drawn on the state setup() leaves, changed by the caller; before(i) runs
// before triangle i is drawn (a state held for one triangle).
template <class Before>
void frame_small_textured_triangles(benchmark::State& state, int page, Before&& before) {
  SW_BACKEND.set_draw_area(0, 0, 319, 239);
  struct Tri {
    int x[3], y[3], u[3], v[3];
  };
  std::vector<Tri> tris(2000);
  std::mt19937 rng(2000);
  std::uniform_int_distribution<int> px(0, 308), py(0, 228), leg(5, 12), tex(0, 200);
  for (Tri& t : tris) {
    const int x = px(rng), y = py(rng), a = leg(rng), b = leg(rng), u = tex(rng), v = tex(rng);
    t = {{x, x + a, x}, {y, y, y + b}, {u, u + a, u}, {v, v, v + b}};
  }
  using clock = std::chrono::steady_clock;
  clock::duration total{};
  for (auto _ : state) {
    const auto t0 = clock::now();
    for (size_t i = 0; i < tris.size(); ++i) {
      const Tri& t = tris[i];
      before(i);
      SW_BACKEND.draw_textured_triangle(t.x[0], t.y[0], t.u[0], t.v[0], t.x[1], t.y[1], t.u[1],
                                        t.v[1], t.x[2], t.y[2], t.u[2], t.v[2], kClutX, kClutY,
                                        page);
    }
    benchmark::ClobberMemory();
    total += clock::now() - t0;
  }
  const double frame_us = std::chrono::duration<double, std::micro>(total).count() /
                          static_cast<double>(state.iterations());
  state.counters["us_per_1000_tris"] = frame_us / 2.0;
}

void BM_frame_small_textured_triangles(benchmark::State& state) {
  setup();
  frame_small_textured_triangles(state, static_cast<int>(state.range(0)), [](size_t) {});
}
BENCHMARK(BM_frame_small_textured_triangles)->ArgName("page")->Arg(kPage4)->Arg(kPage15);

// The same frame on the 15-bit page, semi-transparent in blend mode 0..3, or
// (mode -1) opaque with perspective weights on every triangle.
void BM_frame_small_textured_triangles_15bit(benchmark::State& state) {
  const int mode = static_cast<int>(state.range(0));
  setup();
  SW_BACKEND.set_semi_transparency(mode >= 0, mode < 0 ? 0 : mode);
  frame_small_textured_triangles(state, kPage15, [mode](size_t i) {
    if (mode < 0) SW_BACKEND.set_perspective_triangle(1, 1.0f, 0.5f + (i & 7) * 0.25f, 1.5f);
  });
}
BENCHMARK(BM_frame_small_textured_triangles_15bit)
    ->ArgName("mode")
    ->Arg(-1)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(3);

}  // namespace
