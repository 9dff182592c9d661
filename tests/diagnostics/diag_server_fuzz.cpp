// Fuzzes the debug server's request handling: any line (cut where the I/O
// thread would cut it) goes through the poll's hand-off by the in-process
// harness, in a scratch working folder of its own (commands write there).
// Requests naming "quit" are left out: that command ends the process. The
// trace-range parser reads the same text. Nothing may crash, hang or read
// out of bounds, and every request gets its answer.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>

#include "diag_server_support.h"
#include "psx-runtime/diagnostics/diag_server.h"

namespace {

namespace fs = std::filesystem;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const fs::path scratch = fs::temp_directory_path() / ("diag_server_fuzz_" + std::to_string(std::random_device{}()));
  std::error_code ec;
  fs::create_directories(scratch, ec);
  fs::current_path(scratch, ec);
  if (debug_server_init(debug_test_free_port()) != 0) {
    std::fprintf(stderr, "diag_server_fuzz: the debug server did not start\n");
    std::abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string line(reinterpret_cast<const char*>(data), size);
  const size_t lf = line.find('\n');
  if (lf != std::string::npos) line.resize(lf);
  if (line.size() > 8191) line.resize(8191);
  line = line.c_str();  // the request is a C string: a NUL ends it
  if (line.find("quit") != std::string::npos) return 0;
  PsxDebugTraceRange ranges[8];
  psx_debug_parse_trace_ranges(line.c_str(), ranges, 8);
  char* reply = nullptr;
  size_t len = 0;
  if (debug_server_harness_request(line.c_str(), &reply, &len) != 0) std::abort();  // every request is answered
  std::free(reply);
  return 0;
}
