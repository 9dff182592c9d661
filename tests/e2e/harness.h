// Headless harness for guest programs: the least of the host needed to boot
// the compiled-in BIOS from its reset vector and run a program without video,
// sound or input. It creates the CPU context, fills its accessors, brings up
// memory, root counters and interrupts, stands in for the GPU's vertical-blank
// tick (counting frames) or, on request, brings up the GPU itself (its ports
// on the bus, its own vertical-blank tick, frames counted by its callback),
// brings up the SPU with its audio pump and the CD-ROM drive with a disc on
// request, puts the mod runtime's and text translation's hooks where the
// test gives them,
// activates the linked BIOS backend and runs the scheduler until the guest
// ends or the frame limit asks for the lobby.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "psx-runtime/core/psx_runtime.h"
#include "psx-runtime/core/scheduler.h"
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
  bool with_gpu = false;          // the GPU (psx_gpu, software renderer) behind GP0/GP1/GPUREAD/GPUSTAT,
                                  // asking the core's precise-vertex tracker and geometry correction;
                                  // off: the ports read 0 and drop writes
  bool with_spu = false;          // the SPU (psx_devices) behind its registers, rendered by its audio pump;
                                  // off: its registers read 0 and drop writes, no audio pump
  void (*spu_sink)(const int16_t* frames, int32_t count) = nullptr;  // receives the pumped frames
  bool with_dma = false;          // the DMA controller (psx_devices) on the bus and in the device service;
                                  // off: its registers read 0 and drop writes
  bool with_mdec = false;         // the MDEC (psx_devices) on the bus and on DMA channels 0 and 1 (needs with_dma);
                                  // off: its registers read 0 and drop writes
  bool record_gp0 = false;        // keep every word the GPU receives at GP0 (CPU stores and DMA) in gp0_words()
  std::vector<std::pair<uint32_t, uint32_t>> ram_words;  // (address, word) written before the boot
  bool with_sio = false;          // the SIO0 port behind its window (sio_install_hooks); the test
                                  // brings up its pads and cards (sio_init, memcard_init_slots) first
  bool with_cdrom = false;        // the CD-ROM drive (psx_cdrom_drive) behind its window, in the device
                                  // service and on DMA channel 3 (needs with_dma to load sectors by DMA)
  std::string disc_path;          // with_cdrom: the disc image the drive mounts; empty: no disc
  void (*on_frame)(uint64_t frames) = nullptr;  // called after each counted frame (scripted input)
  const GpuRendererBackend* gpu_backend = nullptr;  // with_gpu: the back end drawing is handed
                                                    // to (selected as "opengl"); null: software
  const PsxExecHooks* exec_hooks = nullptr;  // the interrupt check's polls (save states, rewind); null: none
  bool idle_skip = false;         // the idle skip on (the player's game.toml switch), watching the checks
  // The mod runtime's hooks (null: none): every dispatched guest address,
  // every vertical blank (with_gpu) and every entry into interpreted code.
  void (*mod_on_dispatch)(uint32_t pc) = nullptr;
  void (*mod_on_vblank)(void) = nullptr;
  void (*mod_function_entry)(CPUState* ctx, uint32_t pc) = nullptr;
  // Called once the code tracking is reset for the boot, before the program
  // is registered (native overlays put their hooks in here).
  void (*after_code_reset)(void) = nullptr;
  // Text translation's hooks (null: none): every dispatch and every call
  // the interpreter runs in the same run, and every CPU-to-VRAM transfer
  // once written (with_gpu).
  void (*xlate_on_dispatch)(CPUState* ctx, uint32_t pc) = nullptr;
  void (*xlate_vram_upload)(uint32_t x, uint32_t y, uint32_t w, uint32_t h) = nullptr;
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
const std::vector<uint32_t>& gp0_words();

}  // namespace vor_e2e
