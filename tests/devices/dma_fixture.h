// Test support for the DMA controller: recording peers in every slot of its
// device table (GPU, SPU, CD-ROM drive, MDEC), a guest clock the tests
// advance the controller with, and a fixture that returns RAM, interrupts
// and the controller to start-up.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "psx-runtime/core/guest_time.h"
#include "psx-runtime/core/memory_internal.h"
#include "psx-runtime/devices/dma.h"

namespace dmatest {

// Register addresses.
constexpr uint32_t kBase = 0x1F801080u;
constexpr uint32_t madr(uint32_t c) { return kBase + 16 * c; }
constexpr uint32_t bcr(uint32_t c) { return kBase + 16 * c + 4; }
constexpr uint32_t chcr(uint32_t c) { return kBase + 16 * c + 8; }
constexpr uint32_t kDpcr = 0x1F8010F0u;
constexpr uint32_t kDicr = 0x1F8010F4u;
constexpr uint32_t kStart = 1u << 24;
constexpr uint32_t kFromRam = 1u << 0;
constexpr uint32_t kMode1 = 1u << 9;
constexpr uint32_t kMode2 = 2u << 9;
constexpr uint32_t kDecrement = 1u << 1;

// One call into a peer, with the guest cycle (as the fixture counts it).
struct Call {
  std::string what;  // "gp0", "src", "node", "begin", "end", "prepass", "rank", "spu_w", ...
  uint32_t a = 0, b = 0;
  uint64_t cycle = 0;
  bool operator==(const Call& o) const { return what == o.what && a == o.a && b == o.b && cycle == o.cycle; }
};
void PrintTo(const Call& c, std::ostream* os);

struct Peers {
  std::vector<Call> calls;
  uint64_t now = 0;  // cycles the test has advanced the controller by
  // GPU
  uint32_t gpuread_next = 0x11110000u;
  // SPU
  uint32_t spu_read_next = 0x22220000u;
  // CD-ROM drive: the words of the ready sector, drained from the front.
  std::vector<uint32_t> sector;
  size_t sector_pos = 0;
  uint32_t sector_word_count = 512;
  int32_t setloc_lba = -1;
  // MDEC
  bool mdec_in_ready = true;
  bool mdec_out_ready = true;
  uint32_t mdec_out_next = 0x33330000u;
  uint64_t open_bus_reads = 0, open_bus_writes = 0;
  bool record_events = false;  // device event ring records as "ev<kind>" calls

  std::vector<uint32_t> gp0_words() const;
  void add(const char* what, uint32_t a = 0, uint32_t b = 0) { calls.push_back({what, a, b, now}); }
};
extern Peers g_peers;

DmaDeviceHooks recording_hooks();

class DmaTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Advances the controller by n cycles in steps of at most `chunk`.
  void advance(uint64_t n, uint32_t chunk = 0xFFFFFFFFu);
  uint32_t ram(uint32_t address) const;
  void poke(uint32_t address, uint32_t value);
  void enable_all() { dma_write(kDpcr, 0x0FFFFFFFu); }
  // Number of times interrupt line 3 went from clear to set since the last call.
  uint32_t cause_ = 0;
};

}  // namespace dmatest
