// Fuzzes the IPS, IPS32 and BPS appliers: the first two bytes give the
// source length (little-endian, cut to what follows), then the source, then
// the patch. An apply must never crash, read out of bounds, or ask for an
// output past the bound; a success gives an output within it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "launcher/rom_patch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t source_length = (size_t)data[0] | (size_t)data[1] << 8;
  if (source_length > size - 2) source_length = size - 2;
  const uint8_t* source = data + 2;
  const uint8_t* patch = source + source_length;
  const size_t patch_length = size - 2 - source_length;
  uint8_t* out = nullptr;
  size_t out_length = 0;
  const int ok = rom_patch_apply(source, source_length, patch, patch_length, &out, &out_length);
  if (rom_patch_last_allocation() > ROM_PATCH_MAX_OUTPUT) std::abort();
  if (ok) {
    if (!out || out_length > ROM_PATCH_MAX_OUTPUT) std::abort();
    std::free(out);
  } else if (out) {
    std::abort();
  }
  return 0;
}
