// Support of the native-overlay tests: a fixture that returns the overlay
// subsystem, guest RAM and its page watch to start-up; MIPS words for code
// in RAM; temporary folders; shards compiled at test time by tcc or gcc
// (under umask 077, as the overlay compile command runs).
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "psx-runtime/cdrom/cdrom.h"
#include "psx-runtime/core/interp.h"
#include "psx-runtime/core/memory_internal.h"
#include "psx-runtime/overlays/overlay_internal.h"

namespace ovtest {

namespace fs = std::filesystem;

// ---- MIPS words ----
constexpr uint32_t kNop = 0x00000000u;
inline uint32_t addiu(uint32_t rt, uint32_t rs, int16_t imm) { return 9u << 26 | rs << 21 | rt << 16 | (uint16_t)imm; }
inline uint32_t jr(uint32_t rs) { return rs << 21 | 8u; }
inline uint32_t j(uint32_t target) { return 2u << 26 | ((target >> 2) & 0x03FFFFFFu); }
inline uint32_t beq(uint32_t rs, uint32_t rt, int16_t off) { return 4u << 26 | rs << 21 | rt << 16 | (uint16_t)off; }
inline uint32_t beql(uint32_t rs, uint32_t rt, int16_t off) { return 20u << 26 | rs << 21 | rt << 16 | (uint16_t)off; }
inline uint32_t bc1t(int16_t off) { return 17u << 26 | 8u << 21 | 1u << 16 | (uint16_t)off; }
inline uint32_t bltz(uint32_t rs, int16_t off) { return 1u << 26 | rs << 21 | (uint16_t)off; }

// Guest RAM, written directly (no store bookkeeping).
inline void poke(uint32_t address, uint32_t word) { std::memcpy(memory_get_ram_ptr() + (address & 0x1FFFFF), &word, 4); }
inline void poke_code(uint32_t address, const std::vector<uint32_t>& words) {
  for (size_t i = 0; i < words.size(); i++) poke(address + 4 * (uint32_t)i, words[i]);
}
inline uint32_t ram_crc(uint32_t address, uint32_t length) {
  return crc32_compute(memory_get_ram_ptr() + (address & 0x1FFFFF), length);
}

inline overlay::OverlayManifestEntry record(uint32_t entry, uint32_t crc,
                                            std::vector<std::pair<uint32_t, uint32_t>> ranges) {
  overlay::OverlayManifestEntry r{};
  r.entry = entry;
  r.crc = crc;
  r.valid = 1;
  for (const auto& [start, len] : ranges) {
    r.start[r.nranges] = start;
    r.len[r.nranges] = len;
    r.nranges++;
  }
  return r;
}

// The CRC-32 of RAM over a record's ranges, chained in order.
inline uint32_t record_crc(const overlay::OverlayManifestEntry& r) {
  uint32_t crc = 0xFFFFFFFFu;
  for (uint32_t i = 0; i < r.nranges; i++) crc = crc32_update(crc, memory_get_ram_ptr() + (r.start[i] & 0x1FFFFF), r.len[i]);
  return ~crc;
}

inline void no_code(CPUState*) {}

// Registers n one-word candidates at 0x80100000, 0x80100004, ...
inline void fill_candidates(int32_t n) {
  for (int32_t i = 0; i < n; i++) {
    const uint32_t entry = 0x80100000u + 4u * (uint32_t)i;
    const overlay::OverlayManifestEntry r = record(entry, 0, {{entry, 4}});
    overlay::cand_register(entry & 0x1FFFFFFFu, no_code, &r, 0, 0);
  }
}

// ---- Fixture ----
class OverlayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    overlay::reset_all();
    std::memset(memory_get_ram_ptr(), 0, 0x200000);
    code_coherence_reset();
    dirty_ram_reset_for_boot();
  }
  void TearDown() override { overlay::reset_all(); }
};

// ---- Files and shards ----
class TempDir {
 public:
  TempDir() {
    std::random_device random;
    path_ = fs::temp_directory_path() / ("overlay-test-" + std::to_string(random()) + std::to_string(random()));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Compiles source into the shared object out with "tcc" or "gcc", the
// shard ABI header on the include path. Fails the test when it cannot.
inline void build_shard(const std::string& compiler, const std::string& source, const fs::path& out) {
  fs::create_directories(out.parent_path());
  const fs::path src = out.string() + ".c";
  write_text(src, source);
  const std::string include = std::string("-I") + VOR_SOURCE_DIR;
  std::vector<std::string> args = compiler == "gcc"
                                      ? std::vector<std::string>{"gcc", "-shared", "-fPIC", "-O1"}
                                      : std::vector<std::string>{"tcc", "-shared"};
  args.insert(args.end(), {include, "-o", out.string(), src.string()});
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  const mode_t old_mask = umask(077);
  int exit_code = -1;
  char output[4096] = "";
  const int rc = plat_run_capture(argv.data(), nullptr, 60000, &exit_code, output, sizeof output);
  umask(old_mask);
  ASSERT_TRUE(rc == 1 && exit_code == 0) << compiler << " failed: " << output;
}

// The C source of a shard: overlay_abi returning abi, the optional pair id,
// overlay_init keeping the table, the cycle flush (unless left out), and one
// func_%08X per name in funcs; each function writes mark into r2, the table's
// address into r4/r5, and the table's size and the offset of its slot 43 as
// this compiler lays them out into r6/r7. extra is appended as it is.
struct ShardSource {
  int abi = 22;
  bool pair = false;
  uint64_t pair_id = 0;
  bool init = true;
  bool flush = true;
  std::vector<std::string> funcs;
  uint32_t mark = 1;
  std::string extra;

  std::string text() const {
    std::string s =
        "#include <stddef.h>\n"
        "#include \"psx-runtime/overlays/overlay_abi.h\"\n"
        "static const OverlayCallbacks *g_cb;\n"
        "int32_t overlay_abi(void) { return " +
        std::to_string(abi) + "; }\n";
    if (init) s += "void overlay_init(const OverlayCallbacks *cb) { g_cb = cb; }\n";
    if (flush) s += "void overlay_flush_cycles(void) {}\n";
    if (pair) s += "uint64_t overlay_pair_id(void) { return " + std::to_string(pair_id) + "ULL; }\n";
    for (const std::string& f : funcs)
      s += "void " + f + "(uint32_t *r) { r[2] = " + std::to_string(mark) +
           "u; r[4] = (uint32_t)(uintptr_t)g_cb; r[5] = (uint32_t)((uintptr_t)g_cb >> 32);"
           " r[6] = (uint32_t)sizeof(OverlayCallbacks); r[7] = (uint32_t)offsetof(OverlayCallbacks, pgxp); }\n";
    return s + extra;
  }
};

}  // namespace ovtest
