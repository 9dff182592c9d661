/* MDEC throughput: macroblocks per second for a 320x240 frame (300
 * macroblocks of typical video density) fed by the DMA input interface and
 * read back word by word, at 15- and 24-bit output; and the inverse
 * transform alone, vectorised against the scalar definition. */
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "psx-runtime/devices/mdec.h"
#include "psx-runtime/devices/mdec_internal.h"

namespace {

constexpr uint32_t kData = 0x1F801820;
constexpr int kFrameMacroblocks = 20 * 15;

std::vector<uint32_t> words_of(uint32_t cmd, std::vector<uint16_t> h) {
  if (h.size() & 1) h.push_back(0xFE00);
  std::vector<uint32_t> w = {cmd | (uint32_t)(h.size() / 2)};
  for (size_t i = 0; i < h.size(); i += 2) w.push_back(h[i] | (uint32_t)h[i + 1] << 16);
  return w;
}

void setup_tables() {
  mdec_init();
  std::vector<uint16_t> m(64);
  for (int r = 0; r < 8; r++)
    for (int c = 0; c < 8; c++)
      m[8 * r + c] = (uint16_t)(int16_t)std::lround((r == 0 ? std::sqrt(0.5) : 1.0) *
                                                    std::cos((2 * c + 1) * r * M_PI / 16.0) * 32767.0);
  std::vector<uint32_t> w = words_of(0x60000000, m);
  w[0] = 0x60000000;
  for (uint32_t x : w) mdec_write(kData, x);
  std::vector<uint16_t> q(32);
  for (int i = 0; i < 32; i++) q[i] = (uint16_t)((2 + i / 2) | (2 + i / 2) << 8);
  w = words_of(0x40000000, q);
  w[0] = 0x40000000;
  for (uint32_t x : w) mdec_write(kData, x);
}

/* A frame's blocks: DC plus about 12 AC terms each, as video at moderate
 * quality has. */
std::vector<uint16_t> frame_blocks() {
  std::vector<uint16_t> h;
  uint32_t seed = 77;
  auto next = [&] { return (seed = seed * 1103515245u + 12345u) >> 16; };
  for (int b = 0; b < kFrameMacroblocks * 6; b++) {
    h.push_back((uint16_t)((8 << 10) | (next() & 0x3FF)));
    for (int n = 0; n < 12; n++) h.push_back((uint16_t)(((next() % 4) << 10) | ((next() % 64 - 32) & 0x3FF)));
    h.push_back(0xFE00);
  }
  return h;
}

void decode_frame(benchmark::State& state, uint32_t depth) {
  setup_tables();
  const std::vector<uint32_t> words = words_of(0x20000000 | depth << 27, frame_blocks());
  uint64_t out_words = 0;
  for (auto _ : state) {
    uint32_t taken = mdec_dma_write_words(words.data(), (uint32_t)words.size());
    benchmark::DoNotOptimize(taken);
    while (mdec_dma_read_ready()) {
      benchmark::DoNotOptimize(mdec_dma_read_word());
      out_words++;
    }
  }
  state.counters["macroblocks_per_s"] =
      benchmark::Counter((double)state.iterations() * kFrameMacroblocks, benchmark::Counter::kIsRate);
  /* Share of one core to decode 320x240 at 30 frames per second. */
  state.counters["core_share_30fps"] = benchmark::Counter(
      (double)state.iterations() / 30.0, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  benchmark::DoNotOptimize(out_words);
}

void BM_DecodeFrame15(benchmark::State& state) { decode_frame(state, 3); }
void BM_DecodeFrame24(benchmark::State& state) { decode_frame(state, 2); }
BENCHMARK(BM_DecodeFrame15)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeFrame24)->Unit(benchmark::kMillisecond);

template <void (*Idct)(const int16_t*, int16_t*)>
void BM_Idct(benchmark::State& state) {
  int16_t scale[64], block[64];
  for (int i = 0; i < 64; i++) scale[i] = (int16_t)(i * 37 - 1000);
  for (auto _ : state) {
    for (int i = 0; i < 64; i++) block[i] = (int16_t)(i * 5 - 100);
    Idct(scale, block);
    benchmark::DoNotOptimize(block);
  }
}
BENCHMARK(BM_Idct<mdec_idct_scalar>)->Name("BM_IdctScalar");
BENCHMARK(BM_Idct<mdec_idct_vector>)->Name("BM_IdctVector");

}  // namespace
