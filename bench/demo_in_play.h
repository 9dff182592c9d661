// The demo in play for the benchmarks that measure the whole machine: booted
// from its disc with cards in a temporary folder of its own, run for 300
// frames (the run then leaves for the lobby with every device in its
// mid-game state), the save-state hooks wired to the machine and the error
// stream silenced (every load writes a timing line). The including target
// defines VOR_E2E_BIOS, VOR_E2E_EXE and VOR_E2E_CUE.
#pragma once

#include <cstdio>
#include <filesystem>

#include "psx-runtime/devices/sio.h"
#include "psx-runtime/savestate/savestate.h"
#include "tests/e2e/demo_machine.h"
#include "tests/e2e/harness.h"

namespace vor_bench {

inline void drop_audio(const int16_t*, int32_t) {}

// Once per process; false when the demo did not boot.
inline bool boot_demo_in_play(const char* cards_folder) {
  static bool booted = false, ok = false;
  if (booted) return ok;
  booted = true;
  const std::filesystem::path cards = std::filesystem::temp_directory_path() / cards_folder;
  std::filesystem::create_directories(cards);
  sio_init();
  if (memcard_init_slots(cards.c_str(), nullptr, nullptr) != 0) return false;
  vor_e2e::HarnessOptions o = vor_e2e::demo_machine(VOR_E2E_CUE);
  o.spu_sink = drop_audio;
  o.lobby_after_frames = 300;
  const vor_e2e::HarnessResult r = vor_e2e::run(o);
  psx_savestate_wire_runtime();
  ok = r.init_error == 0 && freopen("/dev/null", "w", stderr) != nullptr;
  return ok;
}

}  // namespace vor_bench
