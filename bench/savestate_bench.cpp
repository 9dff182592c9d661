// Save states of the whole machine: the demo booted from its disc and run
// for 300 frames (the run then leaves for the lobby with every device in its
// mid-game state), then raw save and load in memory (as rewind and rollback
// use them), save and load of a compressed file, and the resident memory of
// the rewind ring filled to its default depth. What the flushes to the disk
// cost: a file save, a slot save (thumbnail and image) and a memory-card
// flush as the program makes them (each file and its folder flushed around
// the rename) beside the same bytes written and renamed without a flush. Files go to the temporary folder
// (TMPDIR): point it at the disk the player's files live on.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "psx-runtime/core/memory_internal.h"
#include "psx-runtime/devices/sio.h"
#include "psx-runtime/savestate/savestate.h"
#include "bench/demo_in_play.h"
#include "tests/e2e/demo_machine.h"
#include "tests/e2e/harness.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kEntry = 0x80010000u;

bool boot_demo() { return vor_bench::boot_demo_in_play("vor_savestate_bench_cards"); }

void BM_RawSaveAndLoad(benchmark::State& state) {
  if (!boot_demo()) return state.SkipWithError("the demo did not boot");
  CPUState& cpu = vor_e2e::context();
  const uint32_t bios = memory_get_bios_checksum();
  size_t bytes = 0;
  for (auto _ : state) {
    uint8_t* image = nullptr;
    size_t n = 0;
    if (!boot_state_save_buffer_raw(&cpu, bios, kEntry, &image, &n) ||
        !boot_state_load_buffer(image, n, bios, kEntry, &cpu))
      return state.SkipWithError("raw save or load failed");
    std::free(image);
    bytes = n;
  }
  state.counters["image_bytes"] = (double)bytes;
}

void BM_RawSave(benchmark::State& state) {
  if (!boot_demo()) return state.SkipWithError("the demo did not boot");
  CPUState& cpu = vor_e2e::context();
  for (auto _ : state) {
    uint8_t* image = nullptr;
    size_t n = 0;
    if (!boot_state_save_buffer_raw(&cpu, memory_get_bios_checksum(), kEntry, &image, &n))
      return state.SkipWithError("raw save failed");
    std::free(image);
  }
}

void BM_RawLoad(benchmark::State& state) {
  if (!boot_demo()) return state.SkipWithError("the demo did not boot");
  CPUState& cpu = vor_e2e::context();
  const uint32_t bios = memory_get_bios_checksum();
  uint8_t* image = nullptr;
  size_t n = 0;
  if (!boot_state_save_buffer_raw(&cpu, bios, kEntry, &image, &n)) return state.SkipWithError("raw save failed");
  for (auto _ : state)
    if (!boot_state_load_buffer(image, n, bios, kEntry, &cpu)) return state.SkipWithError("raw load failed");
  std::free(image);
}

const fs::path kFile = fs::temp_directory_path() / "vor_savestate_bench.pst";

void BM_FileSave(benchmark::State& state) {
  if (!boot_demo()) return state.SkipWithError("the demo did not boot");
  CPUState& cpu = vor_e2e::context();
  for (auto _ : state)
    if (!boot_state_save(&cpu, memory_get_bios_checksum(), kEntry, kFile.c_str()))
      return state.SkipWithError("file save failed");
  state.counters["file_bytes"] = (double)fs::file_size(kFile);
}

// The same bytes through a temporary file and a rename, without a flush.
bool write_without_flushes(const fs::path& path, const void* data, size_t size) {
  const fs::path tmp = path.string() + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok && std::rename(tmp.c_str(), path.c_str()) == 0;
}

void BM_FileSaveWithoutFlushes(benchmark::State& state) {
  if (!boot_demo()) return state.SkipWithError("the demo did not boot");
  CPUState& cpu = vor_e2e::context();
  for (auto _ : state) {
    uint8_t* image = nullptr;
    size_t n = 0;
    if (!boot_state_save_buffer(&cpu, memory_get_bios_checksum(), kEntry, &image, &n) ||
        !write_without_flushes(kFile, image, n))
      return state.SkipWithError("file save failed");
    std::free(image);
  }
  state.counters["file_bytes"] = (double)fs::file_size(kFile);
}

// A slot save: the thumbnail, then the image, each written as the player's
// save writes them (checked, flushed, renamed, the folder flushed).
constexpr int kBenchSlot = 1;

// The run ends outside the guest (pc 0); a slot holds a point the program
// resumes at, as the player's save picks one: the entry.
CPUState at_entry(const CPUState& cpu) {
  CPUState copy = cpu;
  copy.pc = kEntry;
  return copy;
}

bool save_slot(const CPUState& live) {
  static bool configured = false;
  if (!configured) {
    const fs::path root = fs::temp_directory_path() / "vor_savestate_bench_slots";
    fs::create_directories(root);
    savestate_configure(root.c_str(), memory_get_bios_checksum(), kEntry, "openbios", 0);
    configured = true;
  }
  const CPUState cpu = at_entry(live);
  uint8_t* image = nullptr;
  size_t n = 0;
  if (!boot_state_save_buffer(&cpu, memory_get_bios_checksum(), kEntry, &image, &n)) return false;
  const bool ok = savestate_write_slot(kBenchSlot, image, n) == 1 && savestate_capture_thumb(kBenchSlot) == 1;
  std::free(image);
  return ok;
}

void BM_SlotSave(benchmark::State& state) {
  if (!boot_demo()) return state.SkipWithError("the demo did not boot");
  CPUState& cpu = vor_e2e::context();
  for (auto _ : state)
    if (!save_slot(cpu)) return state.SkipWithError("slot save failed");
}

// The same two files (image made and checked afresh, the picture as the
// last save left it) through a temporary file and a rename each, without a
// flush.
void BM_SlotSaveWithoutFlushes(benchmark::State& state) {
  if (!boot_demo()) return state.SkipWithError("the demo did not boot");
  const CPUState cpu = at_entry(vor_e2e::context());
  char path[1100];
  if (!save_slot(cpu) || !savestate_slot_path(kBenchSlot, path, sizeof path))
    return state.SkipWithError("slot save failed");
  const fs::path image_path = path;
  const fs::path thumb_path = fs::path(path).replace_extension(".thumb");
  std::vector<uint8_t> thumb(SAVESTATE_THUMB_FILE_BYTES);
  FILE* f = std::fopen(thumb_path.c_str(), "rb");
  const bool read = f && std::fread(thumb.data(), 1, thumb.size(), f) == thumb.size();
  if (f) std::fclose(f);
  if (!read) return state.SkipWithError("no thumbnail");
  const uint32_t bios = memory_get_bios_checksum();
  for (auto _ : state) {
    uint8_t* image = nullptr;
    size_t n = 0;
    char reason[256];
    if (!boot_state_save_buffer(&cpu, bios, kEntry, &image, &n) ||
        !boot_state_validate_buffer(image, n, bios, kEntry, reason, sizeof reason) ||
        !write_without_flushes(image_path, image, n) || !write_without_flushes(thumb_path, thumb.data(), thumb.size()))
      return state.SkipWithError("slot write failed");
    std::free(image);
  }
}

// One guest write to card 1, then its flush to the card file.
void BM_CardFlush(benchmark::State& state) {
  if (!boot_demo()) return state.SkipWithError("the demo did not boot");
  uint8_t frame[MEMCARD_FRAME_BYTES] = {};
  for (auto _ : state) {
    frame[0]++;
    if (memcard_write_sector(0, 64, frame) != 0 || memcard_flush(0) != 0)
      return state.SkipWithError("card flush failed");
  }
}

void BM_CardFlushWithoutFlushes(benchmark::State& state) {
  if (!boot_demo()) return state.SkipWithError("the demo did not boot");
  char path[1024];
  if (memcard_debug_info(0, path, nullptr, nullptr, nullptr) != 0 || !path[0])
    return state.SkipWithError("no card file");
  std::vector<uint8_t> image(MEMCARD_IMAGE_BYTES);
  uint8_t frame[MEMCARD_FRAME_BYTES] = {};
  for (auto _ : state) {
    frame[0]++;
    if (memcard_write_sector(0, 64, frame) != 0 || memcard_export_raw(0, image.data()) != 0 ||
        !write_without_flushes(path, image.data(), image.size()))
      return state.SkipWithError("card write failed");
  }
}

void BM_FileLoad(benchmark::State& state) {
  if (!boot_demo()) return state.SkipWithError("the demo did not boot");
  CPUState& cpu = vor_e2e::context();
  const uint32_t bios = memory_get_bios_checksum();
  if (!boot_state_save(&cpu, bios, kEntry, kFile.c_str())) return state.SkipWithError("file save failed");
  for (auto _ : state)
    if (!boot_state_load(kFile.c_str(), bios, kEntry, &cpu)) return state.SkipWithError("file load failed");
}

// The ring filled to its default depth (50 entries, every 15 frames).
void BM_RewindRingResidentMemory(benchmark::State& state) {
  if (!boot_demo()) return state.SkipWithError("the demo did not boot");
  CPUState& cpu = vor_e2e::context();
  for (auto _ : state) {
    psx_rewind_shutdown();
    psx_rewind_set_enabled(1);
    psx_rewind_configure(memory_get_bios_checksum(), kEntry);
    for (int frame = 0; frame < 50 * 15; frame++) {
      psx_rewind_note_frame();
      psx_rewind_poll(&cpu, cpu.pc ? cpu.pc : 0x80010000u);
    }
    state.counters["depth"] = (double)psx_rewind_depth();
    state.counters["entries"] = (double)psx_rewind_count();
    state.counters["resident_MiB"] = (double)psx_rewind_resident_bytes() / (1024.0 * 1024.0);
  }
  psx_rewind_shutdown();
}

BENCHMARK(BM_RawSaveAndLoad)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawSave)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawLoad)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FileSave)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FileSaveWithoutFlushes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SlotSave)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SlotSaveWithoutFlushes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CardFlush)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CardFlushWithoutFlushes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FileLoad)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RewindRingResidentMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
