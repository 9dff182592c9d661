// The harness options of a demo run: the test BIOS (its EXE slot empty)
// booting the demo's disc, with the GPU, DMA, MDEC, SPU, SIO and CD-ROM drive
// in place. The including target defines VOR_E2E_BIOS, VOR_E2E_EXE and the
// disc image it passes.
#pragma once

#include "tests/e2e/harness.h"

namespace vor_e2e {

inline HarnessOptions demo_machine(const char* disc_path) {
  HarnessOptions o;
  o.bios_path = VOR_E2E_BIOS;  // empty EXE slot: the game comes from the disc
  o.exe_path = VOR_E2E_EXE;    // the code image the generated units were made from
  o.with_cdrom = true;
  o.disc_path = disc_path;
  o.with_gpu = o.with_dma = o.with_mdec = o.with_spu = o.with_sio = true;
  return o;
}

}  // namespace vor_e2e
