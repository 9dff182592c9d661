// Host time per delivered sector of the CD-ROM drive: a read stream over a
// raw 2,352-byte-sector .bin (made at start-up by genisoimage in a temporary
// folder, 4,000 sectors, read in a loop), each sector brought due by
// cdrom_advance, its INT1 acknowledged through the register window and, in
// the second program, its slot taken word by word as DMA channel 3 does.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "psx-runtime/cdrom/cdrom_drive.h"
#include "psx-runtime/core/guest_time.h"
#include "psx-runtime/core/memory_internal.h"
#include "tests/cdrom/disc_fixtures.h"

using namespace disc_fixtures;

namespace {

constexpr int32_t kLoopSectors = 4000;

struct BenchDisc {
  TempDir dir;
  std::string cue;
  BenchDisc() {
    std::string big((kLoopSectors + 100) * 2048, '\0');
    for (size_t i = 0; i < big.size(); i++) big[i] = (char)((i * 2654435761u) >> 13);
    std::string error;
    Bytes image = make_iso(dir.path, {{"SYSTEM.CNF", "BOOT = cdrom:\\SLUS_000.01;1\n"}, {"BIG.DAT", big}},
                           "BENCH", &error);
    if (image.empty()) {
      std::fprintf(stderr, "cdrom_bench: %s\n", error.c_str());
      std::exit(1);
    }
    write_file(dir / "bench.bin", raw_from_cooked(image));
    write_file(dir / "bench.cue", "FILE \"bench.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n");
    cue = (dir / "bench.cue").string();
  }
};

BenchDisc& disc() {
  static BenchDisc d;
  return d;
}

void command(uint8_t c, std::initializer_list<uint8_t> params) {
  cdrom_write(0x1F801800, 0);
  for (uint8_t p : params) cdrom_write(0x1F801802, p);
  cdrom_write(0x1F801801, c);
}

void ack() {
  cdrom_write(0x1F801800, 1);
  cdrom_write(0x1F801803, 0x1F);
}

// A drive streaming from LBA 0 in the given mode; the first sector due.
void start_stream(uint8_t mode) {
  psx_devices_set_hooks(nullptr);
  psx_cycles_reset_for_boot();
  memory_reset();
  interrupts_init();
  cdrom_shutdown();
  cdrom_init(disc().cue.c_str());
  command(0x0E, {mode});
  ack();
  command(0x02, {0x00, 0x02, 0x00});
  ack();
  command(0x06, {});
  ack();
}

// Advances to the next sector (the countdown is the only event left once the
// flag is acknowledged); restarts the stream at the end of the loop.
inline void next_sector(uint8_t mode) {
  if (cdrom_get_delivered_lba() >= kLoopSectors) {
    command(0x02, {0x00, 0x02, 0x00});
    ack();
    command(0x06, {});
    ack();
  }
  const uint32_t due = cdrom_cycles_to_irq(0xFFFFFFFFu);
  psx_cycle_count += due;
  cdrom_advance(due);
  (void)mode;
  ack();
}

void BM_SectorDelivered(benchmark::State& state) {
  const uint8_t mode = (uint8_t)state.range(0);
  start_stream(mode);
  for (auto _ : state) next_sector(mode);
  state.SetItemsProcessed(state.iterations());
  state.counters["ns_per_sector"] =
      benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_SectorDeliveredAndTakenByDma(benchmark::State& state) {
  const uint8_t mode = (uint8_t)state.range(0);
  start_stream(mode);
  uint32_t sum = 0;
  for (auto _ : state) {
    next_sector(mode);
    cdrom_write(0x1F801800, 0);
    cdrom_write(0x1F801803, 0x80);
    const uint32_t words = cdrom_dma_sector_word_count();
    for (uint32_t i = 0; i < words; i++) sum += cdrom_dma_read();
    cdrom_write(0x1F801803, 0x00);
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
  state.counters["ns_per_sector"] =
      benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

}  // namespace

// Mode 0xA0: double speed, 2,340-byte slots from the 2,352-byte raw sectors;
// 0x80: double speed, 2,048-byte user data.
BENCHMARK(BM_SectorDelivered)->Arg(0xA0)->Arg(0x80);
BENCHMARK(BM_SectorDeliveredAndTakenByDma)->Arg(0xA0)->Arg(0x80);
