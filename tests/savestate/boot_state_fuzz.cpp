// Fuzz target: the state-image loader on arbitrary bytes against stub
// devices. Whatever it is given, the loader either applies a whole image or
// leaves the machine exactly as it was.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "psx-runtime/savestate/savestate.h"
#include "tests/savestate/stub_machine.h"

namespace {
constexpr uint32_t kBios = 0x1234ABCDu, kEntry = 0x80010000u;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = false;
  static std::vector<uint8_t> baseline;
  if (!ready) {
    stub::install();
    stub::fill(1, 8);
    baseline = stub::snapshot();
    ready = true;
  }
  // The input's first byte picks a device that refuses its section.
  stub::machine().refuse_section = size ? data[0] % 20 : 0;
  std::vector<uint8_t> image(data, data + size);
  // Inputs mostly carry the right header so the section walk is reached.
  if (size >= 36 && (data[1] & 1)) {
    const uint32_t head[8] = {BOOT_STATE_MAGIC, BOOT_STATE_VERSION, kBios, kEntry, BOOT_STATE_CODEGEN_HASH,
                              BOOT_STATE_ABI_TAG, BOOT_STATE_CODEGEN_VERSION, (uint32_t)(data[2] % 24)};
    std::memcpy(image.data(), head, sizeof head);
  }
  CPUState cpu;
  std::memset(&cpu, 0, sizeof cpu);
  char reason[256];
  boot_state_validate_buffer(image.data(), image.size(), kBios, kEntry, reason, sizeof reason);
  if (!boot_state_load_buffer(image.data(), image.size(), kBios, kEntry, &cpu)) {
    if (stub::snapshot() != baseline) std::abort();  // a refused image changed the machine
  } else {
    stub::fill(1, 8);  // back to the baseline for the next input
  }
  return 0;
}
