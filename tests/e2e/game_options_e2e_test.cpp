// Persisted game options through a run: a value held from the ".options"
// file reaches guest RAM at the option's initialising store, and the exit
// save then writes it back unchanged instead of the value the game stored.
// The option lives in a .bss word of the threads program (in the part of its
// second thread's stack that is never reached), and the program's start-up
// code clears .bss with one store instruction: that store is the option's
// initialising store.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "psx-runtime/config/game_options.h"
#include "psx-runtime/core/scheduler.h"
#include "tests/e2e/harness.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kClearStore = 0xAD000000u;  // sw $zero, 0($t0)

uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
  uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

vor_e2e::HarnessOptions options() {
  vor_e2e::HarnessOptions o;
  o.bios_path = VOR_E2E_BIOS;
  o.exe_path = VOR_E2E_EXE;
  return o;
}

TEST(E2E_game_options, HeldValueReachesRamAtItsInitialisingStoreAndSurvivesTheExitSave) {
  std::ifstream in(VOR_E2E_EXE, std::ios::binary);
  const std::vector<uint8_t> exe((std::istreambuf_iterator<char>(in)), {});
  ASSERT_GT(exe.size(), 0x800u + 64);
  const uint32_t load = le32(exe, 0x18), bss = le32(exe, 0x28), bss_size = le32(exe, 0x2C);
  ASSERT_GT(bss_size, 0u);
  uint32_t init_store_pc = 0;
  for (uint32_t k = 0; k < 64 && !init_store_pc; k += 4)
    if (le32(exe, 0x800 + k) == kClearStore) init_store_pc = load + k;
  ASSERT_NE(init_store_pc, 0u) << "the .bss clear of the start-up code";

  // A .bss word the program leaves zero: the option's home.
  ASSERT_EQ(vor_e2e::run(options()).escape, (uint32_t)PSX_ESCAPE_END_OF_RUN);
  uint32_t addr = 0;
  for (uint32_t a = bss + bss_size - 4; a >= bss && !addr; a -= 4)
    if (vor_e2e::read_word(a) == 0) addr = a;
  ASSERT_NE(addr, 0u);

  const fs::path dir = fs::temp_directory_path() / ("e2e_options_" + std::to_string(std::random_device{}()));
  fs::create_directories(dir);
  const fs::path file = dir / "VORD-00001.options";
  const std::string saved = "# Persistent game options (issue #5). Written by the runtime on exit.\nformat_version=1\nvolume=7\n";
  std::ofstream(file, std::ios::binary) << saved;
  const uint8_t size = 1;
  const char* name = "volume";
  game_options_bind_core();
  game_options_configure(file.c_str(), &addr, &size, &name, nullptr, nullptr, 1);
  game_options_arm_init_stores(&init_store_pc, 1);

  EXPECT_EQ(vor_e2e::run(options()).escape, (uint32_t)PSX_ESCAPE_END_OF_RUN);
  EXPECT_EQ(vor_e2e::read_word(addr), 7u) << "the held value, not the 0 the start-up code stores";
  game_options_save_now();
  EXPECT_EQ(read_text(file), saved);

  game_options_arm_init_stores(nullptr, 0);
  game_options_configure(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0);
  game_options_bind_guest(nullptr);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
