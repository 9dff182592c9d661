// Sequential sector reads through PS1::ISOReader for a raw .bin, a cooked
// .iso and a .chd of one generated disc (about 4,000 sectors), each next to
// plain sequential fread calls of the same bytes from the same kind of file;
// the ratio of the bytes-per-second figures is the reader's overhead. The
// disc is made at start-up by genisoimage and chdman in a temporary folder.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "psx-runtime/cdrom/iso_reader.h"
#include "tests/cdrom/disc_fixtures.h"

using namespace disc_fixtures;

namespace {

struct BenchDisc {
  TempDir dir;
  fs::path iso, bin, chd;
  uint32_t sectors = 0;
  BenchDisc() {
    std::string big(8 * 1024 * 1024, '\0');
    for (size_t i = 0; i < big.size(); i++) big[i] = (char)((i * 2654435761u) >> 13);
    std::string error;
    Bytes image = make_iso(dir.path, {{"SYSTEM.CNF", "BOOT = cdrom:\\SLUS_000.01;1\n"}, {"BIG.DAT", big}},
                           "BENCH", &error);
    if (image.empty()) {
      std::fprintf(stderr, "disc_bench: %s\n", error.c_str());
      std::exit(1);
    }
    sectors = (uint32_t)(image.size() / 2048);
    iso = dir / "bench.iso";
    bin = dir / "bench.bin";
    chd = dir / "bench.chd";
    write_file(iso, image);
    write_file(bin, raw_from_cooked(image));
    write_file(dir / "bench.cue", "FILE \"bench.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n");
    if (!make_chd(dir / "bench.cue", chd, &error)) {
      std::fprintf(stderr, "disc_bench: %s\n", error.c_str());
      std::exit(1);
    }
  }
};

BenchDisc& disc() {
  static BenchDisc d;
  return d;
}

// Reader: every LBA in order, raw (2,352 bytes) or cooked (2,048 bytes).
void read_with_reader(benchmark::State& state, const fs::path& path, bool raw) {
  PS1::ISOReader reader;
  if (!reader.Open(path.string())) {
    state.SkipWithError("open failed");
    return;
  }
  const uint32_t n = reader.GetSectorCount();
  uint8_t buf[2352];
  for (auto _ : state) {
    for (uint32_t lba = 0; lba < n; lba++) {
      const bool ok = raw ? reader.ReadRawSector(lba, buf) : reader.ReadSector(lba, buf);
      if (!ok) state.SkipWithError("read failed");
      benchmark::DoNotOptimize(buf);
    }
  }
  state.SetBytesProcessed((int64_t)state.iterations() * n * (raw ? 2352 : 2048));
}

// Baseline: the same bytes with one fread per sector from the start.
void read_plain(benchmark::State& state, const fs::path& path, size_t sector_bytes) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    state.SkipWithError("fopen failed");
    return;
  }
  const uint32_t n = disc().sectors;
  uint8_t buf[2352];
  for (auto _ : state) {
    std::fseek(f, 0, SEEK_SET);
    for (uint32_t lba = 0; lba < n; lba++) {
      if (std::fread(buf, 1, sector_bytes, f) != sector_bytes) state.SkipWithError("short read");
      benchmark::DoNotOptimize(buf);
    }
  }
  std::fclose(f);
  state.SetBytesProcessed((int64_t)state.iterations() * n * (int64_t)sector_bytes);
}

void BM_ReaderBinRaw(benchmark::State& s) { read_with_reader(s, disc().bin, true); }
void BM_PlainBinRaw(benchmark::State& s) { read_plain(s, disc().bin, 2352); }
void BM_ReaderIsoCooked(benchmark::State& s) { read_with_reader(s, disc().iso, false); }
void BM_PlainIsoCooked(benchmark::State& s) { read_plain(s, disc().iso, 2048); }
// The CHD decodes to the .bin's bytes; its baseline is the plain .bin read.
void BM_ReaderChdRaw(benchmark::State& s) { read_with_reader(s, disc().chd, true); }

BENCHMARK(BM_ReaderBinRaw)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainBinRaw)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReaderIsoCooked)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainIsoCooked)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReaderChdRaw)->Unit(benchmark::kMillisecond);

}  // namespace
