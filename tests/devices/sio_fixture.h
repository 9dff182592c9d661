// Test fixture of the SIO0 port: the port, pads, card store and hand-off hook
// back at their start-up state, the core's interrupt controller and guest
// time zeroed, a private temporary folder for card files, and helpers that
// drive the port the way a guest does (register writes, elapsed cycles).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "psx-runtime/core/guest_time.h"
#include "psx-runtime/core/memory_internal.h"
#include "psx-runtime/core/psx_runtime.h"
#include "psx-runtime/devices/sio.h"

namespace sio_test {

namespace fs = std::filesystem;

constexpr uint32_t kData = 0x1F801040, kStat = 0x1F801044, kMode = 0x1F801048, kCtrl = 0x1F80104A,
                   kBaud = 0x1F80104E;
constexpr uint16_t kCtrlSelect1 = 0x1003; // TX enable, select, acknowledge interrupt, port 1
constexpr uint16_t kCtrlPort2 = 0x2000;

// Guest time passes: the port is advanced event by event, the way the
// device scheduler does it (never past the port's next event).
inline void run(uint64_t cycles) {
  while (cycles > 0) {
    const uint32_t d = sio_cycles_to_irq(0xFFFFFFFFu);
    const uint32_t step = (uint32_t)(d < cycles ? d : cycles);
    psx_cycle_count += step;
    sio_advance(step);
    cycles -= step;
  }
}

// One byte of an exchange as a guest sees it.
struct ByteResult {
  uint8_t rx;
  bool ack; // the acknowledge arrived (STAT bit 7 and interrupt 7)
};

// Sends one byte, waits the shift and the acknowledge time, reads RX and
// takes the interrupt (I_STAT bit 7 and CTRL bit 4) as a guest handler would.
inline ByteResult send_byte(uint8_t b, uint16_t ctrl) {
  sio_write(kData, b);
  run(SIO_BYTE_SHIFT_CYCLES + SIO_ACK_DELAY_CYCLES);
  ByteResult r;
  r.rx = (uint8_t)sio_read(kData);
  const bool level = sio_read(kStat) & 0x80;
  const bool irq = i_stat & 0x80u;
  EXPECT_EQ(level, irq) << "byte " << (int)b;
  r.ack = level && irq;
  i_stat &= ~0x80u;
  sio_write(kCtrl, ctrl | 0x10);
  return r;
}

// A whole selection: select the port, send the bytes, deselect.
inline std::vector<ByteResult> exchange(const std::vector<uint8_t> &bytes, int port = 0) {
  const uint16_t ctrl = (uint16_t)(kCtrlSelect1 | (port ? kCtrlPort2 : 0));
  sio_write(kCtrl, ctrl);
  std::vector<ByteResult> out;
  for (uint8_t b : bytes) out.push_back(send_byte(b, ctrl));
  sio_write(kCtrl, 0);
  return out;
}

inline std::vector<uint8_t> rx_of(const std::vector<ByteResult> &r) {
  std::vector<uint8_t> v;
  for (const ByteResult &b : r) v.push_back(b.rx);
  return v;
}

// Acknowledge pattern as a string of '1' and '0', one per byte.
inline std::string acks_of(const std::vector<ByteResult> &r) {
  std::string s;
  for (const ByteResult &b : r) s += b.ack ? '1' : '0';
  return s;
}

inline uint8_t xor_of(const std::vector<uint8_t> &v) {
  uint8_t x = 0;
  for (uint8_t b : v) x ^= b;
  return x;
}

// Command bytes of a card read of `frame` (140 bytes).
inline std::vector<uint8_t> card_read_cmd(uint16_t frame) {
  std::vector<uint8_t> v = {0x81, 0x52, 0, 0, (uint8_t)(frame >> 8), (uint8_t)frame, 0, 0, 0, 0};
  v.resize(140, 0);
  return v;
}

// Command bytes of a card write of `frame` with `data` (138 bytes); the
// checksum is MSB ^ LSB ^ data unless `checksum` overrides it.
inline std::vector<uint8_t> card_write_cmd(uint16_t frame, const std::vector<uint8_t> &data, int checksum = -1) {
  std::vector<uint8_t> v(138, 0);
  v[0] = 0x81;
  v[1] = 0x57;
  v[4] = (uint8_t)(frame >> 8);
  v[5] = (uint8_t)frame;
  for (size_t i = 0; i < 128 && i < data.size(); i++) v[6 + i] = data[i];
  const uint8_t sum = (uint8_t)((frame >> 8) ^ (frame & 0xFF) ^ xor_of(data));
  v[134] = checksum >= 0 ? (uint8_t)checksum : sum;
  return v;
}

inline std::vector<uint8_t> read_file(const fs::path &p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

inline void write_file(const fs::path &p, const std::vector<uint8_t> &d) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char *>(d.data()), (std::streamsize)d.size());
}

inline void put_guest_word(uint32_t address, uint32_t v) {
  uint8_t *ram = memory_get_ram_ptr() + (address & 0x1FFFFF);
  for (int i = 0; i < 4; i++) ram[i] = (uint8_t)(v >> (8 * i));
}

class SioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("PSX_SIO_PAD_SYNC_RX");
    unsetenv("PSX_GOX_CARD_UNSTICK");
    sio_switches_reset();
    psx_cycles_reset_for_boot();
    psx_cycle_count = 0;
    interrupts_init();
    std::memset(memory_get_ram_ptr(), 0, PSX_RAM_SIZE);
    // The hand-off words: not stuck (A negative) unless a test says so.
    put_guest_word(0x800A6C10, 0xFFFFFFFFu);
    sio_card_handoff_reset();
    memcard_init_slots(nullptr, nullptr, nullptr);
    sio_init();
    dir_ = fs::temp_directory_path() / ("sio_test_" + std::to_string(std::random_device{}()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Both card slots bound to card files in the test's folder.
  void open_cards() { memcard_init_slots(dir_.c_str(), nullptr, nullptr); }

  fs::path dir_;
};

}  // namespace sio_test
