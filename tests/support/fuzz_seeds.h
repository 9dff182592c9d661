// The committed seeds of a fuzz target (tests/fuzz-seeds/<target>/): inputs
// made of records the program's own writers produce, so that a fuzz run
// starts past the length and framing checks. A test makes the records
// fresh; with VOR_UPDATE_FUZZ_SEEDS=1 they replace the committed files, and
// either way the test then proves every committed seed still reaches its
// reader (a format change that strands the seeds fails it).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace test_support {

using Seeds = std::map<std::string, std::vector<uint8_t>>;  // file name -> bytes

inline std::filesystem::path fuzz_seed_dir(const char* target) {
  return std::filesystem::path(VOR_SOURCE_DIR) / "tests" / "fuzz-seeds" / target;
}

// Writes fresh over the committed seeds when asked to, then returns what is
// committed.
inline Seeds committed_fuzz_seeds(const char* target, const Seeds& fresh) {
  namespace fs = std::filesystem;
  const fs::path dir = fuzz_seed_dir(target);
  const char* update = std::getenv("VOR_UPDATE_FUZZ_SEEDS");
  if (update && update[0] == '1') {
    fs::create_directories(dir);
    for (const auto& [name, bytes] : fresh) {
      std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(bytes.data()), (std::streamsize)bytes.size());
    }
  }
  Seeds seeds;
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(dir, ec)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    seeds[e.path().filename().string()] =
        std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  return seeds;
}

}  // namespace test_support
