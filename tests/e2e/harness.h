// Headless harness for guest programs: the least of the host needed to boot
// the compiled-in BIOS from its reset vector and run a program without video,
// sound or input. It creates the CPU context, fills its accessors, brings up
// memory, root counters and interrupts, stands in for the GPU's vertical-blank
// tick (counting frames) or, on request, brings up the GPU itself (its ports
// on the bus, its own vertical-blank tick, frames counted by its callback),
// activates the linked BIOS backend and runs the scheduler until the guest
// ends or the frame limit asks for the lobby.
#pragma once

#include <cstdint>
#include <string>

#include "psx-runtime/core/psx_runtime.h"
#include "psx-runtime/gpu/gpu.h"

namespace vor_e2e {

struct HarnessOptions {
  std::string bios_path;          // the 512 KiB ROM image the backend was generated from
  std::string exe_path;           // the program's PS-X EXE: its text is the game's code image
  uint64_t lobby_after_frames = 0;  // 0: never ask for the lobby
  bool call_emulation = false;    // kernel-call emulation
  bool boot_skip = false;
  bool hle_scheduler = true;      // false: host fibers
  bool force_interp = false;      // run the program's code in the interpreter (PSX_FORCE_INTERP);
                                  // its code image is then left unregistered
  bool with_gpu = false;          // the GPU (psx_gpu, software renderer) behind GP0/GP1/GPUREAD/GPUSTAT;
                                  // off: the ports read 0 and drop writes
  const GpuRendererBackend* gpu_backend = nullptr;  // with_gpu: the back end drawing is handed
                                                    // to (selected as "opengl"); null: software
};

struct HarnessResult {
  int init_error = 0;             // memory_init's result, or -100 (no backend), -101 (bad EXE)
  uint32_t escape = 0;            // psx_scheduler_run's code (3 end, 4 lobby)
  uint64_t frames = 0;            // vertical blanks seen
  uint64_t cycles = 0;            // guest cycles at the end
  double host_seconds = 0;        // wall time of the run loop
};

HarnessResult run(const HarnessOptions& options);
CPUState& context();
uint32_t read_word(uint32_t address);

}  // namespace vor_e2e
