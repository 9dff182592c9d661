// libFuzzer target of the GPU state record: the first 288 bytes of an input
// go to the record reader, the rest is port traffic in 5-byte steps (a
// selector byte, then a little-endian word for GP0 or GP1, or a read of
// GPUREAD and GPUSTAT). Whatever state that leaves, the GPU's own record of
// it must read back and write the same bytes. A crash, a sanitizer report
// or a broken round trip is a failure.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "psx-runtime/gpu/gpu.h"

namespace {

// A fatal stop ends the guest in the program; here the traffic goes on.
void ignore_halt(const char*) {}

uint32_t le32(const uint8_t* p) {
  return p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  GpuHooks hooks = {};
  hooks.fatal_halt = ignore_halt;
  gpu_set_hooks(&hooks);
  gr_set_gl_backend_provider(nullptr);
  gr_set_backend(GPU_BACKEND_SOFTWARE);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  gpu_module_reset();
  size_t at = 0;
  if (size >= GPU_SNAPSHOT_BYTES) {
    gpu_snapshot_read(data, GPU_SNAPSHOT_BYTES);
    at = GPU_SNAPSHOT_BYTES;
  }
  for (; at + 5 <= size; at += 5) {
    const uint32_t word = le32(data + at + 1);
    switch (data[at] & 3) {
      case 0:
      case 1:
        gpu_write_gp0(word);
        break;
      case 2:
        gpu_write_gp1(word);
        break;
      default:
        (void)gpu_read_gpuread();
        (void)gpu_read_gpustat();
        break;
    }
  }
  static uint8_t first[GPU_SNAPSHOT_BYTES], second[GPU_SNAPSHOT_BYTES];
  gpu_snapshot_write(first);
  if (gpu_snapshot_read(first, GPU_SNAPSHOT_BYTES) != 1) std::abort();
  gpu_snapshot_write(second);
  if (std::memcmp(first, second, sizeof first) != 0) std::abort();
  return 0;
}
