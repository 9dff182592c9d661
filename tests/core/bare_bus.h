// The core's memory bus and interpreter with nothing around them, for tests
// that run hand-written guest code: device, exec and interpreter hooks
// cleared, guest time and interrupts reset, a zero BIOS image, and a CPU
// context reading and writing through the bus.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "psx-runtime/core/guest_time.h"
#include "psx-runtime/core/interp.h"
#include "psx-runtime/core/memory_internal.h"
#include "psx-runtime/core/scheduler.h"

namespace core_test {

// Boots the bare bus (a fatal assertion failure when it cannot) and fills ctx.
inline void boot_bare_bus(CPUState& ctx, const char* tag) {
  psx_devices_set_hooks(nullptr);
  psx_exec_set_hooks(nullptr);
  psx_interp_set_hooks(nullptr);
  psx_cycles_reset_for_boot();
  interrupts_init();
  memory_reset();
  memory_bus_set_hooks(nullptr);
  const std::string path = (std::filesystem::temp_directory_path() /
                            (std::string(tag) + "_bios_" + std::to_string(::getpid()) + ".bin"))
                               .string();
  {
    std::vector<uint8_t> rom(PSX_BIOS_ROM_SIZE, 0);
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(rom.data(), 1, rom.size(), f);
    std::fclose(f);
  }
  ASSERT_EQ(memory_init(path.c_str()), MEMORY_INIT_OK);
  std::filesystem::remove(path);
  psx_cpu_state_init(&ctx);
  r3000_exec_reset();
}

}  // namespace core_test
