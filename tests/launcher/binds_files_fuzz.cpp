// Fuzzes the bindings files: any text is read as keybinds.ini, input.ini and
// config.ini's [KeyMap] by the readers the launcher and the session share,
// each reading written, read back and written again; the writes must be
// byte-identical and the readings equal. In memory: no file is written.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "binds_round_trip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string fault = binds_round_trip::check(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!fault.empty()) {
    std::fprintf(stderr, "bindings file written does not read back the same: %s\n", fault.c_str());
    std::abort();
  }
  return 0;
}
