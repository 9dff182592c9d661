// Accesses at the last bytes of RAM, scratchpad and BIOS ROM stay inside
// their region: a word or halfword that runs past the end wraps to the
// region's start.  Built a second time under AddressSanitizer.
#include <cstring>

#include "memory_fixture.h"

namespace memtest {
namespace {

struct EdgeCase {
  const char* what;
  uint32_t address;  // the access
  uint32_t first;    // guest address of the region's first byte
  uint32_t last;     // guest address of the region's last byte
};

const EdgeCase kEdges[] = {
    {"RAM", 0x801FFFFDu, 0x80000000u, 0x801FFFFFu},
    {"RAM mirror in KUSEG", 0x007FFFFEu, 0x00600000u, 0x007FFFFFu},
    {"scratchpad", 0x1F8003FDu, 0x1F800000u, 0x1F8003FFu},
};

TEST_F(MemoryTest, word_and_halfword_at_region_end_wrap_inside_it) {
  for (const EdgeCase& c : kEdges) {
    for (uint32_t a = c.last - 2; a <= c.last; a++) {
      psx_write_word(c.first, 0x44332211u);
      psx_write_word(c.last - 3, 0xDDCCBBAAu);
      uint32_t tail = c.last - a + 1;  // bytes before the end
      uint32_t want = 0;
      for (uint32_t i = 0; i < 4; i++) {
        uint32_t byte = i < tail ? (0xDDCCBBAAu >> (8 * (4 - tail + i))) & 0xFF
                                 : (0x44332211u >> (8 * (i - tail))) & 0xFF;
        want |= byte << (8 * i);
      }
      EXPECT_EQ(psx_read_word(a), want) << c.what << " word @" << std::hex << a;
      EXPECT_EQ(psx_read_half(c.last), (uint16_t)(0xDD | 0x11 << 8)) << c.what;
      psx_write_word(a, 0x0A0B0C0Du);
      EXPECT_EQ(psx_read_word(a), 0x0A0B0C0Du) << c.what << " word store @" << std::hex << a;
      psx_write_half(c.last, 0x5566u);
      EXPECT_EQ(psx_read_byte(c.last), 0x66u) << c.what;
      EXPECT_EQ(psx_read_byte(c.first), 0x55u) << c.what;
    }
  }
}

TEST_F(MemoryTest, bios_rom_end_wraps_and_stays_read_only) {
  EXPECT_EQ(psx_read_word(0xBFC7FFFEu), 0x0000B007u);
  EXPECT_EQ(psx_read_half(0xBFC7FFFFu), 0x00B0u);
  psx_write_word(0xBFC7FFFEu, 0);
  EXPECT_EQ(psx_read_word(0xBFC7FFFCu), 0xB007FFFCu);
}

TEST_F(MemoryTest, charged_loads_at_ram_end_stay_inside) {
  uint8_t* ram = memory_get_ram_ptr();
  ram[0x1FFFFF] = 0x9A;
  ram[0] = 0x78;
  ram[1] = 0x56;
  ram[2] = 0x34;
  EXPECT_EQ(psx_cyc_load_word(&ctx_, 0x801FFFFFu, 2, 0), 0x3456789Au);
  EXPECT_EQ(psx_cyc_load_half(&ctx_, 0x801FFFFFu, 2, 0), 0x789Au);
  EXPECT_EQ(psx_cyc_load_word_slow(&ctx_, 0x801FFFFFu, 2, 0), 0x3456789Au);
  EXPECT_EQ(psx_cyc_load_half_slow(&ctx_, 0x801FFFFFu, 2, 0), 0x789Au);
  EXPECT_EQ(psx_cyc_load_byte(&ctx_, 0x801FFFFFu, 2, 0), 0x9Au);
  EXPECT_EQ(psx_cyc_lwc2_read(&ctx_, 0x801FFFFFu), 0x3456789Au);
  EXPECT_EQ(psx_cyc_lwc2_read(&ctx_, 0x1F8003FEu), psx_read_word(0x1F8003FEu));
}

TEST_F(MemoryTest, mod_window_accesses_end_at_the_window) {
  ASSERT_NE(psx_mod_memory_alloc(PSX_MOD_WINDOW_SIZE, 1), 0u);
  ASSERT_NE(psx_mod_gpu_dma_memory_alloc(PSX_MOD_WINDOW_SIZE, 1), 0u);
  psx_write_word(0x9F0FFFFCu, 0x01020304u);
  EXPECT_EQ(psx_read_word(0x9F0FFFFCu), 0x01020304u);
  EXPECT_EQ(psx_read_word(0x9F0FFFFEu), 0xFFFFFFFFu);  // straddles: expansion region
  psx_write_word(0x9F0FFFFEu, 0);
  EXPECT_EQ(psx_read_half(0x9F0FFFFEu), 0x0102u);
  psx_write_word(0x80FFFFFCu, 0x0A0B0C0Du);
  EXPECT_EQ(psx_read_word(0x80FFFFFCu), 0x0A0B0C0Du);
  EXPECT_EQ(psx_read_word(0x80FFFFFEu), 0u);
  psx_write_half(0x80FFFFFFu, 0xFFFF);
  EXPECT_EQ(psx_read_byte(0x80FFFFFFu), 0x0Au);
}

}  // namespace
}  // namespace memtest
