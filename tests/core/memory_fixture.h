// Test support for the memory bus: recording fakes of the devices and tools
// the bus reaches through its hook table, a BIOS image writer, and a fixture
// that returns the bus, guest time and the interrupt controller to start-up.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "psx-runtime/core/guest_time.h"
#include "psx-runtime/core/memory_internal.h"

extern "C" bool g_fake_game_started;

namespace memtest {

// Every device call the bus makes, as one line ("dma_m 1f801080 12340000 ffff0000").
extern std::vector<std::string> g_log;
extern int g_card_hold;  // what sio_card_should_hold_imask_bit7 answers
extern int32_t g_in_exception;

// Values the fake devices answer with.
constexpr uint32_t kGpuStat = 0x14802000u;
constexpr uint32_t kGpuRead = 0x6E5A0F0Fu;
uint32_t fake_dma_value(uint32_t p);
uint32_t fake_timer_value(uint32_t p);
uint32_t fake_mdec_value(uint32_t p);
uint16_t fake_sio_value(uint32_t p);
uint16_t fake_spu_value(uint32_t p);
uint8_t fake_cdrom_value(uint32_t p);

MemoryBusHooks recording_hooks();

// ROM word at offset o of the test image: 0xB0000000 | o.
std::vector<uint8_t> bios_image(size_t size);
std::string write_file(const std::string& name, const std::vector<uint8_t>& bytes);
std::string fixture_dir();

class MemoryTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  CPUState ctx_{};
  uint32_t cause_ = 0;
  std::string bios_path_;
};

}  // namespace memtest
