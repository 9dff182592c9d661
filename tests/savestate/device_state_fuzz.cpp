// libFuzzer target of the state-image loader over this program's own device
// readers (interrupts, root counters, cycle count, GPU, SPU, CD-ROM drive,
// DMA, SIO, MDEC, and the extras: the SPU's CD ring, the drive's state and
// the devices' timing). An input is a list of device sections (see
// device_machine.h) put into the machine's own image. A refused image must
// leave every device as it was; a taken one runs a frame of device time
// (transfers, the drive, SPU samples, counters, a vertical blank) and then
// the machine's own image must load back. A crash, a sanitizer report, a
// hang, a refusal that changed a device or a refused own image is a failure.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "psx-runtime/core/guest_time.h"
#include "tests/savestate/device_machine.h"

namespace {

device_machine::Bytes s_baseline;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // TMPDIR is a folder of the run's own (scripts/fuzz.sh).
  const std::string folder = (std::filesystem::temp_directory_path() / "device_state_fuzz").string();
  if (!device_machine::start(folder)) std::abort();
  device_machine::run(2 * PSX_VBLANK_CYCLES_NTSC);
  s_baseline = device_machine::image();
  if (s_baseline.empty() || !device_machine::load(s_baseline)) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const device_machine::Bytes image = device_machine::with_records(s_baseline, data, size);
  const device_machine::Bytes before = device_machine::device_state();
  if (!device_machine::load(image)) {
    if (device_machine::device_state() != before) std::abort();  // a refused image changed a device
    return 0;
  }
  device_machine::run(PSX_VBLANK_CYCLES_NTSC);
  if (!device_machine::load(s_baseline)) std::abort();
  return 0;
}
