// Throughput of CRC-32 and SHA-256 over a 1 MiB buffer (disc-image reads).
#include <benchmark/benchmark.h>

#include <vector>

#include "psx-runtime/cdrom/cdrom.h"

// Each benchmark fills its buffer once, before the timed loop, and hashes all of it per iteration,
// so the bytes-per-second figure leaves out allocation and filling.
static void BM_Crc32_1MiB(benchmark::State& state) {
  std::vector<uint8_t> buf(1 << 20, 0x5A);
  for (auto _ : state) benchmark::DoNotOptimize(crc32_compute(buf.data(), buf.size()));
  state.SetBytesProcessed(state.iterations() * (int64_t)buf.size());
}
BENCHMARK(BM_Crc32_1MiB);

static void BM_Sha256_1MiB(benchmark::State& state) {
  std::vector<uint8_t> buf(1 << 20, 0x5A);
  uint8_t out[32];
  for (auto _ : state) {
    psx_sha256_compute(buf.data(), buf.size(), out);
    // The digest is read nowhere else; this makes the compiler treat it as used.
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * (int64_t)buf.size());
}
BENCHMARK(BM_Sha256_1MiB);
