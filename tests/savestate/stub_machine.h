// Stub devices for the save-state tests: every part of the machine the state
// image touches, as plain arrays behind the hooks, with a switch that makes
// one device's reader refuse. fill() gives the machine a recognisable state
// from a seed; snapshot() is everything the machine holds, for comparisons.
#pragma once

#include <cstdint>
#include <vector>

#include "psx-runtime/savestate/savestate.h"

namespace stub {

struct Machine {
  std::vector<uint8_t> ram, scratchpad, spu_ram;
  std::vector<uint16_t> vram;
  uint64_t cycles;
  std::vector<uint8_t> interrupts, timers;  // 12 and 48 bytes, as the sections hold them
  std::vector<uint8_t> gpu, spu, cdrom, dma, sio, mdec, cd_ring, cdrom_extra, device_timing;
  uint32_t icache[1024];
  uint32_t dirty[16];
  bool tracking;
  std::vector<uint64_t> dirty_mask;
  int refuse_section;   // section id whose reader refuses, 0 none
  int canonicalized;    // canonicalize_cpu calls
  int bless_calls;
  int overlay_invalidations;
};

Machine& machine();
// Installs the stub machine (boot_state_set_machine) in its start-up state.
void install();
// A recognisable state from seed; the CD-audio ring holds ring_frames frames.
void fill(uint32_t seed, uint32_t ring_frames = 100);
// Every byte the machine holds (the counters above excluded).
std::vector<uint8_t> snapshot();
void fill_cpu(CPUState& cpu, uint32_t seed);

// A state image split into its sections and put back together.
struct Section {
  uint32_t id, flags;
  std::vector<uint8_t> payload;
};
struct Image {
  std::vector<uint8_t> header;  // 36 bytes
  std::vector<Section> sections;
};
Image split(const std::vector<uint8_t>& bytes);
std::vector<uint8_t> join(const Image& image, bool fix_count = true);
int find(const Image& image, uint32_t id);  // index, -1 when absent

}  // namespace stub
