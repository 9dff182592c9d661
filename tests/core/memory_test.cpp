// Memory bus: the address map by width, device routing, I_STAT/I_MASK,
// cache isolation, mod windows, store bookkeeping and filters, charged-load
// costs and the BIOS load.
#include <cstring>

#include "memory_fixture.h"
#include "psx-runtime/cdrom/cdrom.h"

namespace memtest {
namespace {

// Narrow results are zero-extended to 32 bits, so a table can hold the expected value of each
// width in one field. A width other than 4 or 2 reads a byte.
uint32_t load(uint32_t a, int width) {
  switch (width) {
    case 4:
      return psx_read_word(a);
    case 2:
      return psx_read_half(a);
    default:
      return psx_read_byte(a);
  }
}

// The value is cut to the width: 0xFFFFFFFF at width 2 stores 0xFFFF. A width other than 4 or 2
// stores a byte.
void store(uint32_t a, int width, uint32_t v) {
  switch (width) {
    case 4:
      psx_write_word(a, v);
      break;
    case 2:
      psx_write_half(a, (uint16_t)v);
      break;
    default:
      psx_write_byte(a, (uint8_t)v);
      break;
  }
}

// ---------------------------------------------------------------------------
// Address map
// ---------------------------------------------------------------------------

enum Phase { kBeforeModAlloc, kAfterModAlloc };

// One load and the value it must give. The phase tells whether the row is checked before or after
// the two mod windows have a block allocated, so one address can appear with two answers.
struct MapCase {
  Phase phase;
  uint32_t address;
  int width;
  uint32_t expected;
  const char* what;
};

// The bytes of each seed differ, so a wrong lane shows. Stored little-endian, 0x11223344 gives
// 0x33 at offset 1 and 0x1122 at offset 2, and a word at offset 1 takes in the zero byte at offset
// 4: 0x00112233.
constexpr uint32_t kRamWord = 0x11223344u;
constexpr uint32_t kScratchWord = 0xA1B2C3D4u;
constexpr uint32_t kCacheCtrl = 0x0001E988u;
constexpr uint32_t kModWord = 0x600DF00Du;
constexpr uint32_t kGpuDmaWord = 0x0BADCAFEu;

// Device rows expect the fakes' answers cut to the lane that was asked for. The DMA word at
// 0x1F801084 is 0xD1D2D350, so the halfword at +2 is 0xD1D2 and the byte at +1 is 0xD3. SIO
// differs: the byte at 0x1F801045 gives 0x44, the low byte of the answer for 0x1F801044. The
// window rows of the second phase rest on blocks of 16 and 8 bytes.
const MapCase kMapCases[] = {
    {kBeforeModAlloc, 0x80000000u, 4, kRamWord, "RAM in KSEG0"},
    {kBeforeModAlloc, 0x00200000u, 4, kRamWord, "RAM mirror 2 in KUSEG"},
    {kBeforeModAlloc, 0xA0600000u, 4, kRamWord, "RAM mirror 4 in KSEG1"},
    {kBeforeModAlloc, 0x00600000u, 4, kRamWord, "RAM mirror 4 in KUSEG"},
    {kBeforeModAlloc, 0x80000002u, 2, 0x1122u, "RAM halfword"},
    {kBeforeModAlloc, 0x80000001u, 1, 0x33u, "RAM byte"},
    {kBeforeModAlloc, 0x80000001u, 4, 0x00112233u, "unaligned RAM word is not aligned"},
    {kBeforeModAlloc, 0x00800000u, 4, 0, "beyond the RAM mirrors"},
    {kBeforeModAlloc, 0xC0000000u, 4, 0, "KSEG2 is not a RAM mirror"},
    {kBeforeModAlloc, 0xFFFE0130u, 4, kCacheCtrl, "cache control by word"},
    {kBeforeModAlloc, 0xFFFE0130u, 2, 0, "cache control not by halfword"},
    {kBeforeModAlloc, 0xFFFE0130u, 1, 0, "cache control not by byte"},
    {kBeforeModAlloc, 0x1F000000u, 4, 0xFFFFFFFFu, "expansion region 1 word"},
    {kBeforeModAlloc, 0x1F000000u, 2, 0xFFFFu, "expansion region 1 halfword"},
    {kBeforeModAlloc, 0x9F7FFFFFu, 1, 0xFFu, "expansion region 1 byte"},
    {kBeforeModAlloc, 0x9F000000u, 4, 0xFFFFFFFFu, "mod window unallocated"},
    {kBeforeModAlloc, 0x80F00000u, 4, 0, "GPU-DMA window unallocated"},
    {kBeforeModAlloc, 0x1F800000u, 4, kScratchWord, "scratchpad"},
    {kBeforeModAlloc, 0x9F800000u, 2, 0xC3D4u, "scratchpad through KSEG0"},
    {kBeforeModAlloc, 0xBF800003u, 1, 0xA1u, "scratchpad through KSEG1"},
    {kBeforeModAlloc, 0x1F800400u, 4, 0, "past the scratchpad"},
    {kBeforeModAlloc, 0xBFC00000u, 4, 0xB0000000u, "BIOS ROM"},
    {kBeforeModAlloc, 0x1FC7FFFCu, 4, 0xB007FFFCu, "BIOS ROM last word"},
    {kBeforeModAlloc, 0x9FC00106u, 2, 0xB000u, "BIOS ROM halfword"},
    {kBeforeModAlloc, 0xBFC80000u, 4, 0, "past the BIOS ROM"},
    {kBeforeModAlloc, 0x1F801814u, 4, kGpuStat, "GPUSTAT by word"},
    {kBeforeModAlloc, 0x1F801814u, 2, 0, "GPUSTAT not by halfword"},
    {kBeforeModAlloc, 0x1F801814u, 1, 0, "GPUSTAT not by byte"},
    {kBeforeModAlloc, 0xBF801810u, 4, kGpuRead, "GPUREAD"},
    {kBeforeModAlloc, 0x1F801801u, 1, 0xC1u, "CD-ROM by byte"},
    {kBeforeModAlloc, 0x1F801800u, 4, 0xC0u, "CD-ROM by word"},
    {kBeforeModAlloc, 0x1F801800u, 2, 0, "CD-ROM not by halfword"},
    {kBeforeModAlloc, 0x1F801C0Eu, 2, 0x5B0Eu, "SPU by halfword"},
    {kBeforeModAlloc, 0x1F801C0Eu, 1, 0, "SPU not by byte"},
    {kBeforeModAlloc, 0x1F801084u, 4, 0xD1D2D350u, "DMA word"},
    {kBeforeModAlloc, 0x1F801086u, 2, 0xD1D2u, "DMA upper halfword"},
    {kBeforeModAlloc, 0x1F801085u, 1, 0xD3u, "DMA byte 1"},
    {kBeforeModAlloc, 0x1F801110u, 4, 0x00A1B2D3u, "timer word"},
    {kBeforeModAlloc, 0x1F801110u, 2, 0xB2D3u, "timer halfword"},
    {kBeforeModAlloc, 0x1F801110u, 1, 0, "timer not readable by byte"},
    {kBeforeModAlloc, 0x1F801824u, 4, 0x3DEC0004u, "MDEC status"},
    {kBeforeModAlloc, 0x1F801826u, 2, 0x3DECu, "MDEC status upper halfword"},
    {kBeforeModAlloc, 0x1F801044u, 2, 0x5144u, "SIO halfword"},
    {kBeforeModAlloc, 0x1F801045u, 1, 0x44u, "SIO byte reads the low byte of its word"},
    {kBeforeModAlloc, 0x1F801050u, 1, 0, "SIO bytes above 0x1F80104F are not readable"},
    {kBeforeModAlloc, 0x1F801054u, 2, 0x5154u, "SIO halfword above 0x1F80104F"},
    {kBeforeModAlloc, 0x1F802000u, 4, 0, "unrouted I/O address"},
    {kBeforeModAlloc, 0x1FA00000u, 4, 0, "unmapped"},
    {kAfterModAlloc, 0x9F000000u, 4, kModWord, "mod window word"},
    {kAfterModAlloc, 0x1F000002u, 2, 0x600Du, "mod window halfword"},
    {kAfterModAlloc, 0xBF000001u, 1, 0xF0u, "mod window byte"},
    {kAfterModAlloc, 0x9F00000Cu, 4, 0, "mod window last allocated word"},
    {kAfterModAlloc, 0x9F00000Eu, 4, 0xFFFFFFFFu, "word straddling the used end"},
    {kAfterModAlloc, 0x9F000010u, 4, 0xFFFFFFFFu, "mod window beyond its used part"},
    {kAfterModAlloc, 0x80F00000u, 4, kGpuDmaWord, "GPU-DMA window"},
    {kAfterModAlloc, 0x00F00002u, 2, 0x0BADu, "GPU-DMA window in KUSEG"},
    {kAfterModAlloc, 0x80F00008u, 4, 0, "GPU-DMA window beyond its used part"},
};

// RAM and scratchpad are seeded through their host pointers, which keeps the store path out of
// what the loads are checked against. The copies use host byte order, so the narrow rows presume a
// little-endian host.
TEST_F(MemoryTest, address_map_by_width) {
  std::memcpy(memory_get_ram_ptr(), &kRamWord, 4);
  std::memcpy(memory_get_scratchpad_ptr(), &kScratchWord, 4);
  psx_write_word(0xFFFE0130u, kCacheCtrl);
  // The order of the phases matters: rows of the first need both windows empty, and the
  // allocations made for the second stay for the rest of the test.
  for (Phase phase : {kBeforeModAlloc, kAfterModAlloc}) {
    if (phase == kAfterModAlloc) {
      // The first block of each window starts at its base, the address the later rows use. The
      // sizes put the used ends at 0x9F000010 and 0x80F00008, where reads turn to all ones and to
      // zero respectively.
      ASSERT_EQ(psx_mod_memory_alloc(16, 4), 0x9F000000u);
      ASSERT_EQ(psx_mod_gpu_dma_memory_alloc(8, 4), 0x80F00000u);
      psx_write_word(0x9F000000u, kModWord);
      psx_write_word(0x80F00000u, kGpuDmaWord);
    }
    for (const MapCase& c : kMapCases) {
      if (c.phase != phase) continue;
      EXPECT_EQ(load(c.address, c.width), c.expected)
          << c.what << " @" << std::hex << c.address << " width " << c.width;
    }
  }
}

// A store that must leave no trace in ROM, RAM, cache control or the device log.
struct DropCase {
  uint32_t address;
  int width;
  const char* what;
};

TEST_F(MemoryTest, stores_to_read_only_and_unmapped_regions_change_nothing) {
  const DropCase cases[] = {
      {0xBFC00000u, 4, "BIOS ROM"},
      {0x1F000000u, 4, "expansion region 1"},
      {0xC0000000u, 4, "KSEG2"},
      {0xFFFE0130u, 2, "cache control by halfword"},
      {0xFFFE0130u, 1, "cache control by byte"},
      {0x9F000000u, 4, "unallocated mod window"},
      {0x00800000u, 4, "beyond RAM mirrors"},
      {0x1F801814u, 2, "GPU by halfword"},
  };
  // The whole of RAM is copied, since a store to an unmapped address that was folded into RAM
  // could land at an offset nobody thought to check.
  std::vector<uint8_t> ram_before(memory_get_ram_ptr(), memory_get_ram_ptr() + PSX_RAM_SIZE);
  for (const DropCase& c : cases) {
    store(c.address, c.width, 0xFFFFFFFFu);
    EXPECT_EQ(load(0xBFC00000u, 4), 0xB0000000u) << c.what;
    // Cache control is 0 after set-up and takes word stores alone, so the halfword and byte rows
    // would show here as 0xFFFF or 0xFF in some lane.
    EXPECT_EQ(psx_read_word(0xFFFE0130u), 0u) << c.what;
  }
  EXPECT_TRUE(std::equal(ram_before.begin(), ram_before.end(), memory_get_ram_ptr()));
  EXPECT_TRUE(g_log.empty());
  // A dropped store is still a store the guest made: the counter moves once for each row.
  EXPECT_EQ(g_guest_store_count, sizeof cases / sizeof cases[0]);
}

// One device store and the hook calls it must cause, in order. An empty string means that no hook
// is called at that width.
struct RouteCase {
  uint32_t address;
  int width;
  uint32_t value;
  const char* expected;  // log lines joined by "; ", "" for none
};

// Devices take narrow stores in different ways. DMA gets the aligned address, the value moved to
// its lane and a lane mask: 0x1234 at 0x1F801082 becomes 12340000 with ffff0000. Timer bytes and
// MDEC are merged with what the device reads back: byte 0x77 at 0x1F801105 goes into 0x00A1B2C7
// and gives a177c7. SIO gets the value unshifted, a byte store with its address rounded down to
// the word.
TEST_F(MemoryTest, device_writes_are_routed_by_width) {
  const RouteCase cases[] = {
      {0x1F801810u, 4, 0xE1000123u, "gp0src 1f801810; gp0 e1000123"},
      {0x1F801814u, 4, 0x08000001u, "gp1 8000001"},
      {0x1F801810u, 2, 0x1234u, ""},
      {0x1F801801u, 1, 0x19u, "cd_w 1f801801 19"},
      {0x1F801802u, 2, 0x19u, ""},
      {0x1F801C02u, 2, 0x3FFFu, "spu_w 1f801c02 3fff"},
      {0x1F801C02u, 1, 0x3Fu, ""},
      {0x1F8010F4u, 4, 0x00FF8000u, "dma_m 1f8010f4 ff8000 ffffffff"},
      {0x1F801082u, 2, 0x1234u, "dma_m 1f801080 12340000 ffff0000"},
      {0x1F801083u, 1, 0xABu, "dma_m 1f801080 ab000000 ff000000"},
      {0x1F801104u, 4, 0x0158u, "tmr_w 1f801104 158"},
      {0x1F801104u, 2, 0x0158u, "tmr_w 1f801104 158"},
      {0x1F801105u, 1, 0x77u, "tmr_w 1f801104 a177c7"},
      {0x1F801820u, 4, 0x60000000u, "mdec_w 1f801820 60000000"},
      {0x1F801826u, 2, 0x8000u, "mdec_w 1f801824 80000004"},
      {0x1F801824u, 1, 0x55u, "mdec_w 1f801824 3dec0055"},
      {0x1F801040u, 1, 0x01u, "sio_w 1f801040 1"},
      {0x1F80105Fu, 1, 0x02u, "sio_w 1f80105c 2"},
      {0x1F80104Au, 2, 0x1003u, "sio_w 1f80104a 1003"},
      {0x1F801048u, 4, 0x0000000Du, "sio_w 1f801048 d"},
      {0x1F802041u, 1, 0x01u, ""},
  };
  for (const RouteCase& c : cases) {
    // The log is emptied for each row, so calls of an earlier row cannot make up for missing ones.
    g_log.clear();
    store(c.address, c.width, c.value);
    std::string joined;
    for (const std::string& line : g_log) joined += (joined.empty() ? "" : "; ") + line;
    EXPECT_EQ(joined, c.expected) << std::hex << c.address << " width " << c.width;
  }
  // Accesses that reach no hook count too, among them the one to 0x1F802041; the reads made for a
  // merge do not.
  EXPECT_EQ(g_mmio_access_count, sizeof cases / sizeof cases[0]);
}

// Each narrow store replaces its own lane and keeps the rest: 0x11223344 becomes 0xAABB3344 after
// the halfword and 0xAABB33CC after the byte. The array index is the word offset from 0x1F801000,
// so 0x10 is entry 4.
TEST_F(MemoryTest, bus_registers_merge_partial_writes) {
  psx_write_word(0x1F801010u, 0x11223344u);
  psx_write_half(0x1F801012u, 0xAABBu);
  psx_write_byte(0x1F801010u, 0xCCu);
  EXPECT_EQ(psx_read_word(0x1F801010u), 0xAABB33CCu);
  EXPECT_EQ(mem_ctrl[4], 0xAABB33CCu);
  psx_write_word(0x1F801060u, 0x00000B88u);
  psx_write_byte(0x1F801063u, 0x01u);
  EXPECT_EQ(psx_read_word(0x1F801060u), 0x01000B88u);
  EXPECT_EQ(psx_read_half(0x1F801062u), 0x0100u);
}

TEST_F(MemoryTest, gp0_source_points_below_the_bios_upload_pointer) {
  CPUState cpu{};
  // The hook holds a pointer to a pointer to the CPU state, so both locals have to stay alive
  // while stores are made.
  CPUState* registered = &cpu;
  memory_bus_hooks()->debug_cpu = &registered;
  cpu.r[4] = 0x80100010u;
  // For a store from this PC the source is taken from r4: 0x80100010 less 4, without its segment
  // bits, is 0x10000C. From the next instruction's PC the same store reports the port's own
  // address, 0x1F801810.
  g_debug_last_store_pc = 0xBFC38B1Cu;
  psx_write_word(0x1F801810u, 0x01000000u);
  g_debug_last_store_pc = 0xBFC38B20u;
  psx_write_word(0x1F801810u, 0x02000000u);
  EXPECT_EQ(g_log, (std::vector<std::string>{"gp0src 10000c", "gp0 1000000", "gp0src 1f801810",
                                             "gp0 2000000"}));
}

// A load from any lane of I_STAT, even one that holds no line, first calls sio_tick with 0 cycles.
// Three of the four loads touch I_STAT, so three calls are logged.
TEST_F(MemoryTest, i_stat_reads_poll_the_serial_port_first) {
  i_stat = 0x85u;
  EXPECT_EQ(psx_read_word(0x1F801070u), 0x85u);
  EXPECT_EQ(psx_read_byte(0x1F801073u), 0u);
  EXPECT_EQ(psx_read_byte(0x1F801074u), 0u);  // I_MASK byte: no poll
  EXPECT_EQ(psx_read_half(0x1F801072u), 0u);
  EXPECT_EQ(g_log, (std::vector<std::string>{"sio_tick 0", "sio_tick 0", "sio_tick 0"}));
}

// ---------------------------------------------------------------------------
// I_STAT and I_MASK
// ---------------------------------------------------------------------------

TEST_F(MemoryTest, i_mask_keeps_only_the_eleven_lines) {
  // Bits above 10 are dropped on the way in. A narrow store replaces its lane and is cut
  // afterwards: 0xFF in byte 1 over 0x00D gives 0xFF0D, of which 0x70D stays.
  psx_write_word(0x1F801074u, 0xFFFFFFFFu);
  EXPECT_EQ(i_mask, 0x7FFu);
  psx_write_word(0x1F801074u, 0x0000000Du);
  psx_write_byte(0x1F801075u, 0xFFu);
  EXPECT_EQ(i_mask, 0x70Du);
  psx_write_half(0x1F801076u, 0xFFFFu);  // upper lane: nothing that survives
  EXPECT_EQ(i_mask, 0x70Du);
  psx_write_half(0x1F801074u, 0x0001u);
  EXPECT_EQ(i_mask, 0x001u);
}

// A written zero clears a line and a written one keeps it. Bits above 10 are not lines, so even a
// zero word leaves them: 0xFFFFFFFF becomes 0xFFFFF800. Lanes outside a narrow store count as
// written with ones.
TEST_F(MemoryTest, i_stat_acknowledge_clears_only_written_zero_lines) {
  i_stat = 0xFFFFFFFFu;
  psx_write_word(0x1F801070u, 0);
  EXPECT_EQ(i_stat, 0xFFFFF800u);
  EXPECT_EQ(g_vblank_ack_count, 1u);

  i_stat = 0x7FFu;
  psx_write_half(0x1F801072u, 0);  // lane of bits 16..31: no line there
  EXPECT_EQ(i_stat, 0x7FFu);
  psx_write_byte(0x1F801071u, 0x00u);  // bits 8..10
  EXPECT_EQ(i_stat, 0x0FFu);
  psx_write_half(0x1F801070u, 0xFFFEu);  // vertical blank only
  EXPECT_EQ(i_stat, 0x0FEu);
  // The count moves when bit 0 goes from 1 to 0. The byte store to bits 8..10 left that bit alone,
  // so this is the second such change.
  EXPECT_EQ(g_vblank_ack_count, 2u);
  psx_write_half(0x1F801070u, 0xFFFEu);  // already clear: not counted again
  EXPECT_EQ(g_vblank_ack_count, 2u);
}

TEST_F(MemoryTest, cause_ip2_follows_acknowledge_and_mask) {
  i_stat = 0x4u;
  psx_write_word(0x1F801074u, 0x4u);
  EXPECT_EQ(cause_ & 0x400u, 0x400u);
  psx_write_word(0x1F801070u, ~0x4u);
  EXPECT_EQ(cause_ & 0x400u, 0u);
  i_stat = 0x4u;
  psx_write_byte(0x1F801074u, 0x8u);
  EXPECT_EQ(cause_ & 0x400u, 0u);
}

TEST_F(MemoryTest, card_workaround_holds_mask_bit7_and_raises_the_line) {
  psx_write_word(0x1F801074u, 0x81u);
  g_card_hold = 1;
  g_log.clear();
  psx_write_word(0x1F801074u, 0x01u);
  EXPECT_EQ(i_mask, 0x81u);
  EXPECT_EQ(i_stat & 0x80u, 0x80u);
  EXPECT_EQ(g_log, (std::vector<std::string>{"handoff 81 81"}));
  // The hook is asked again on each store, so the same value now clears bit 7.
  g_card_hold = 0;
  psx_write_word(0x1F801074u, 0x01u);
  EXPECT_EQ(i_mask, 0x01u);
}

// A record takes the function, the store PC and the exception state from globals as they are at
// the time of the store, so they are set up before it. Width is in bits, unlike the byte widths
// used elsewhere here.
TEST_F(MemoryTest, i_mask_trace_records_every_write) {
  g_debug_current_func_addr = 0x80012000u;
  g_debug_last_store_pc = 0x80012040u;
  g_in_exception = 1;
  psx_write_byte(0x1F801074u, 0x80u);
  g_in_exception = 0;
  psx_write_half(0x1F801074u, 0x0001u);
  uint32_t index = 0, count = 0;
  const ImaskTraceRecord* ring = memory_get_imask_trace(&index, &count);
  EXPECT_EQ(index, 2u);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(ring[0].old_mask, 0u);
  EXPECT_EQ(ring[0].new_mask, 0x80u);
  EXPECT_EQ(ring[0].func_addr, 0x80012000u);
  EXPECT_EQ(ring[0].store_pc, 0x80012040u);
  EXPECT_EQ(ring[0].width, 8);
  EXPECT_EQ(ring[0].bit7_set, 1);
  EXPECT_EQ(ring[0].in_exception, 1);
  EXPECT_EQ(ring[1].width, 16);
  EXPECT_EQ(ring[1].bit7_clear, 1);
  // The counters follow changes of bit 7: 0 to 0x80 is one set, 0x80 to 0x01 is one clear.
  EXPECT_EQ(memory_get_imask_bit7_set_count(), 1u);
  EXPECT_EQ(memory_get_imask_bit7_clear_count(), 1u);
  // As many records again as the ring holds bring the write index round to 2, while the count goes
  // on rising past the ring's size. Old records are overwritten, so ring is not read after this.
  for (uint32_t i = 0; i < PSX_IMASK_TRACE_SIZE; i++)
    interrupt_write_mask_masked(i, 0xFFFFFFFFu, 32);
  memory_get_imask_trace(&index, &count);
  EXPECT_EQ(index, 2u);
  EXPECT_EQ(count, PSX_IMASK_TRACE_SIZE + 2);
}

// ---------------------------------------------------------------------------
// Cache isolation
// ---------------------------------------------------------------------------

TEST_F(MemoryTest, isolated_cache_drops_every_store_but_not_loads) {
  // Bit 16 of the status register isolates the cache. The bus reads the register through the
  // pointer on each access, which is why setting sr to 0 further down is enough to let stores
  // through again.
  uint32_t sr = 1u << 16;
  memory_set_sr_ptr(&sr);
  EXPECT_EQ(memory_get_sr(), sr);
  psx_write_word(0x80000100u, 0x12345678u);
  psx_write_half(0x80000104u, 0x1234u);
  psx_write_byte(0x80000106u, 0x12u);
  psx_write_word(0x1F801074u, 0x7FFu);
  psx_write_word(0x1F801810u, 0x1u);
  psx_write_half(0xC0000000u, 0x1u);
  EXPECT_EQ(psx_read_word(0x80000100u), 0u);
  EXPECT_EQ(psx_read_word(0x80000104u), 0u);
  EXPECT_EQ(i_mask, 0u);
  EXPECT_TRUE(g_log.empty());
  EXPECT_EQ(psx_read_word(0xBFC00010u), 0xB0000010u);
  psx_write_word(0xFFFE0130u, 0x804u);  // cache control is reached before the check
  EXPECT_EQ(cache_ctrl, 0x804u);
  // Six dropped stores and the one to cache control: isolation does not keep a store from being
  // counted.
  EXPECT_EQ(g_guest_store_count, 7u);
  sr = 0;
  psx_write_word(0x80000100u, 0x12345678u);
  EXPECT_EQ(psx_read_word(0x80000100u), 0x12345678u);
  // sr is a local, so its address must not stay with the bus after the test. Without a pointer the
  // status register reads as 0.
  memory_set_sr_ptr(nullptr);
  EXPECT_EQ(memory_get_sr(), 0u);
}

// ---------------------------------------------------------------------------
// Mod windows
// ---------------------------------------------------------------------------

TEST_F(MemoryTest, mod_allocators_refuse_bad_requests_and_keep_going) {
  // A request and the guest address it returns, with 0 for a refusal.
  struct AllocCase {
    uint32_t len, align, expected;
  };
  // The rows build on each other and must stay in order. Five bytes end at 5; the next start
  // rounds up to 0x1000 and ends at 0x1004; the last row rounds that up to 0x1010 and ends at
  // 0x2010. Refused requests in between must leave the used size alone.
  const AllocCase cases[] = {
      {0, 4, 0},                  // empty
      {16, 3, 0},                 // not a power of two
      {16, 8192, 0},              // alignment above 4 KiB
      {5, 0, 0x9F000000u},        // align 0 counts as 1
      {4, 4096, 0x9F001000u},     // rounded up
      {0x100000, 1, 0},           // would end beyond 1 MiB
      {0xFFFFFFFFu, 1, 0},        // would wrap
      {0x1000, 16, 0x9F001010u},  // smaller requests still succeed
  };
  for (const AllocCase& c : cases)
    EXPECT_EQ(psx_mod_memory_alloc(c.len, c.align), c.expected) << c.len << "/" << c.align;
  EXPECT_EQ(mod_memory_used, 0x2010u);
  // The other window has its own count. 0xFFFF0 bytes leave 0x10 free, so 0x20 is refused and 0x10
  // still fits; a block may end exactly at 1 MiB.
  EXPECT_EQ(psx_mod_gpu_dma_memory_alloc(0xFFFF0, 16), 0x80F00000u);
  EXPECT_EQ(psx_mod_gpu_dma_memory_alloc(0x20, 16), 0u);
  EXPECT_EQ(psx_mod_gpu_dma_memory_alloc(0x10, 16), 0x80FFFFF0u);
  EXPECT_EQ(mod_gpu_dma_memory_used, 0x100000u);
}

TEST_F(MemoryTest, mod_allocation_zeroes_the_block) {
  ASSERT_EQ(psx_mod_memory_alloc(8, 4), 0x9F000000u);
  psx_write_word(0x9F000004u, 0xFFFFFFFFu);
  memory_init(bios_path_.c_str());  // windows survive memory_init
  EXPECT_EQ(psx_read_word(0x9F000004u), 0xFFFFFFFFu);
  // The second block starts at offset 8, which shows that memory_init kept the used size along
  // with the contents.
  ASSERT_EQ(psx_mod_memory_alloc(8, 4), 0x9F000008u);
  EXPECT_EQ(psx_read_word(0x9F000008u), 0u);
  EXPECT_EQ(psx_read_word(0x9F00000Cu), 0u);
}

// An address inside the used part keeps its window offset, 0xF00008. Past it the address is folded
// into 2 MiB of RAM: 0xF00010 & 0x1FFFFF is 0x100010. The result is also rounded down to a word,
// so 0x123457 gives 0x123454.
TEST_F(MemoryTest, gpu_dma_addresses_resolve_to_the_window_or_ram) {
  ASSERT_EQ(psx_mod_gpu_dma_memory_alloc(16, 4), 0x80F00000u);
  EXPECT_EQ(psx_mod_gpu_dma_resolve_address(0x80F00008u), 0xF00008u);
  EXPECT_EQ(psx_mod_gpu_dma_resolve_address(0x80F0000Cu), 0xF0000Cu);
  EXPECT_EQ(psx_mod_gpu_dma_resolve_address(0x80F00010u), 0x100010u);  // past the used part
  EXPECT_EQ(psx_mod_gpu_dma_resolve_address(0x80123457u), 0x123454u);
}

// ---------------------------------------------------------------------------
// Store bookkeeping
// ---------------------------------------------------------------------------

TEST_F(MemoryTest, kernel_area_store_marks_its_page_dirty_once) {
  // Taken before the first store, because the generation is compared by difference and not against
  // a fixed start value.
  uint32_t gen = g_dirty_ram_code_gen;
  psx_write_byte(0x80003000u, 1);
  // One bit stands for each 4 KiB page: 0x3000 >> 12 is bit 3. The later store to 0x3FFC is in the
  // same page, which is already marked, so the generation stays.
  EXPECT_EQ(dirty_ram_bitmap[0], 1u << 3);
  EXPECT_EQ(g_dirty_ram_code_gen, gen + 1);
  psx_write_word(0x80003FFCu, 1);
  EXPECT_EQ(g_dirty_ram_code_gen, gen + 1);
  psx_write_half(0x80010000u, 1);  // above the kernel area: not marked
  EXPECT_EQ(dirty_ram_bitmap[0], 1u << 3);
  EXPECT_EQ(dirty_ram_bitmap[0x10 >> 5], 1u << 3);
}

// A word at RAM offset 0x1FFFFE puts its last two bytes at offsets 0 and 1:
// the kernel area, whose page, kernel verdict and executed-word bits must
// see them as they see any store there.
TEST_F(MemoryTest, store_wrapping_past_ram_end_keeps_the_books_of_the_bytes_at_its_start) {
  // The setup gives page 0 one of each kind of record a store can spoil: a body at 0x0..0x40 with
  // a verdict, an executed-page bit and executed-word bits. The bytes of 0x44332211 go 11 and 22
  // to the end of RAM and 33 and 44 to offsets 0 and 1, so the records must be dropped although
  // the store's address is in the last page.
  const PsxBiosKernelBody bodies[] = {{0x0, 0x0, 0x40}};
  kbless_bodies = bodies;
  kbless_body_count = 1;
  kbless_enabled = 1;
  s_kb_lo = 0;
  s_kb_span = 0x40;
  kbless_state[0] = 1;
  g_dirty_ram_exec_page_bitmap[0] = 1u;  // page 0 has executed words
  g_dirty_ram_exec_pc_bitmap[0] = 0xFFFFFFFFu;
  const uint32_t gen = g_dirty_ram_code_gen;
  psx_write_word(0x801FFFFEu, 0x44332211u);
  EXPECT_EQ(memory_get_ram_ptr()[0], 0x33u);
  EXPECT_EQ(memory_get_ram_ptr()[1], 0x44u);
  EXPECT_EQ(dirty_ram_bitmap[0] & 1u, 1u);  // kernel page 0 marked
  EXPECT_EQ(g_dirty_ram_code_gen, gen + 1);
  EXPECT_EQ(kbless_state[0], 0);  // verdict of the body at 0 forgotten
  EXPECT_EQ(g_dirty_ram_exec_page_bitmap[0] & 1u, 0u);
  EXPECT_EQ(g_dirty_ram_exec_pc_bitmap[0], 0u);
  // The bodies are a local array, so the global pointer to it is taken back before the test ends.
  kbless_enabled = 0;
  kbless_bodies = nullptr;
  kbless_body_count = 0;
}

// The two bodies meet at 0x600. A store at 0x580 falls into the first, whose verdict goes back to
// 0, while the second keeps its 2.
TEST_F(MemoryTest, store_inside_a_kernel_body_forgets_only_its_verdict) {
  const PsxBiosKernelBody bodies[] = {{0x540, 0x540, 0x600}, {0x600, 0x600, 0x700}};
  kbless_bodies = bodies;
  kbless_body_count = 2;
  kbless_enabled = 1;
  s_kb_lo = 0x500;
  s_kb_span = 0x46A0;
  kbless_state[0] = 1;
  kbless_state[1] = 2;
  const auto invalidations = kbless_invalidations;  // earlier cases of this process count too
  psx_write_word(0x80000580u, 0);
  EXPECT_EQ(kbless_state[0], 0);
  EXPECT_EQ(kbless_state[1], 2);
  EXPECT_EQ(kbless_invalidations, invalidations + 1u);
  psx_write_word(0x80000580u, 0);  // already unknown: not counted
  EXPECT_EQ(kbless_invalidations, invalidations + 1u);
  // With the check switched off, a store well inside the second body, at 0x640, leaves its verdict
  // as it was.
  kbless_enabled = 0;
  psx_write_byte(0x80000640u, 0);
  EXPECT_EQ(kbless_state[1], 2);
  kbless_bodies = nullptr;
  kbless_body_count = 0;
}

// The reference image covers RAM offsets 0x10000 up to but not including 0x13000. Storing what the
// image already holds leaves a page unmarked, and the halfword at 0x12FFE shows that the last two
// bytes still belong to it. A differing byte at 0x11001 sets the bit of page 0x11.
TEST_F(MemoryTest, store_differing_from_the_code_image_marks_the_page_modified) {
  std::vector<uint8_t> image(0x3000, 0x5A);
  text_ref_image = image.data();
  text_ref_lo = 0x10000;
  text_ref_hi = 0x13000;
  psx_write_word(0x80010000u, 0x5A5A5A5Au);  // same bytes
  psx_write_half(0x80012FFEu, 0x5A5Au);
  EXPECT_EQ(text_modified_bitmap[0], 0u);
  psx_write_byte(0x80011001u, 0x00u);
  EXPECT_EQ(text_modified_bitmap[0], 1u << 0x11);
  psx_write_word(0x80012FFEu, 0);  // not wholly inside: ignored
  EXPECT_EQ(text_modified_bitmap[0], 1u << 0x11);
  psx_write_word(0x80120000u, 0);  // outside
  EXPECT_EQ(text_modified_bitmap[0], 1u << 0x11);
  // image is a local vector; a later store must not be compared with its freed bytes.
  text_ref_image = nullptr;
  text_ref_lo = text_ref_hi = 0;
}

// A 4 KiB page has 1024 words, so it takes 32 entries of 32 bits in each word bitmap. Page 0x25
// owns entries 1184 to 1215, and its own bit is bit 5 of page entry 1.
TEST_F(MemoryTest, store_into_an_executed_page_clears_its_word_bitmaps) {
  const uint32_t page = 0x25;
  g_dirty_ram_exec_page_bitmap[page >> 5] = 1u << (page & 31);
  // Fills one entry beyond each end of the page as well, 1183 and 1216, so that clearing too much
  // shows.
  for (uint32_t w = page * 32 - 1; w <= page * 32 + 32; w++)
    g_dirty_ram_exec_pc_bitmap[w] = g_dirty_ram_dispatch_pc_bitmap[w] = 0xFFFFFFFFu;
  // The store is in the middle of the page and two bytes wide, yet the entries of the whole page
  // have to go.
  psx_write_half(0x80000000u + page * 0x1000 + 0x800, 0);
  EXPECT_EQ(g_dirty_ram_exec_page_bitmap[page >> 5], 0u);
  for (uint32_t w = page * 32; w < page * 32 + 32; w++) {
    EXPECT_EQ(g_dirty_ram_exec_pc_bitmap[w], 0u);
    EXPECT_EQ(g_dirty_ram_dispatch_pc_bitmap[w], 0u);
  }
  EXPECT_EQ(g_dirty_ram_exec_pc_bitmap[page * 32 - 1], 0xFFFFFFFFu);  // neighbours kept
  EXPECT_EQ(g_dirty_ram_dispatch_pc_bitmap[page * 32 + 32], 0xFFFFFFFFu);
}

// A watched page gets its generation raised, then the note hook, then the write check with RAM
// offset and width: 0x40010 is 262160. The neighbouring page 0x41 has no watch bit, so its store
// neither counts nor calls a hook.
TEST_F(MemoryTest, store_into_a_watched_page_bumps_its_generation) {
  // The hooks capture nothing, so the lambdas reach the log through a static pointer. Other tests
  // below do the same.
  static std::vector<std::string>* log = &g_log;
  memory_bus_hooks()->overlay_loader_note_code_write = [] { log->push_back("note"); };
  memory_bus_hooks()->overlay_loader_active_write_check = [](uint32_t o, uint32_t w) {
    log->push_back("check " + std::to_string(o) + " " + std::to_string(w));
  };
  overlay_watch_bitmap[0x40 >> 5] = 1u << (0x40 & 31);
  psx_write_half(0x80040010u, 1);
  psx_write_word(0x80041000u, 1);  // unwatched page
  EXPECT_EQ(overlay_page_gen[0x40], 1u);
  EXPECT_EQ(overlay_page_gen[0x41], 0u);
  EXPECT_EQ(g_log, (std::vector<std::string>{"note", "check 262160 2"}));
}

// Whether what runs between two asks moved the epoch of the dispatcher's
// cached code-range verdicts on.
template <typename F>
bool voids_the_verdicts(F&& what) {
  // Epochs are compared for being different, not for a step of one, so it does not matter how far
  // a store moves them.
  const uint32_t before = dirty_ram_code_verdict_epoch();
  what();
  return dirty_ram_code_verdict_epoch() != before;
}

// The ranges are a start and a length: 0x80010100 to 0x8001011F and the one word at 0x80013000.
// What counts is the bytes a store covers. A word at 0x800100FE reaches 0x80010101 and voids the
// verdicts; a halfword there ends at 0x800100FF and does not.
TEST_F(MemoryTest, stores_into_translated_code_words_void_the_cached_verdicts) {
  const PsxGameCodeRange code[] = {{0x80010100u, 0x20u}, {0x80013000u, 4u}};
  dirty_ram_code_words_set(code, 2);
  struct Store {
    uint32_t address;
    uint32_t width;
    bool voids;
  };
  for (Store c : {Store{0x80010100u, 4, true}, Store{0x8001011Fu, 1, true}, Store{0xA0010110u, 2, true},
                  Store{0x80210104u, 4, true},            // a mirror of the same word
                  Store{0x800100FEu, 4, true},            // unaligned, into the first word
                  Store{0x80010120u, 2, false}, Store{0x800100FCu, 4, false},
                  Store{0x800100FEu, 2, false}, Store{0x80013004u, 4, false},
                  Store{0x80013000u, 1, true}, Store{0x80040000u, 4, false}}) {
    const bool voided = voids_the_verdicts([&] {
      if (c.width == 4) psx_write_word(c.address, 0x12345678u);
      else if (c.width == 2) psx_write_half(c.address, 0x1234u);
      else psx_write_byte(c.address, 0x12u);
    });
    EXPECT_EQ(voided, c.voids) << std::hex << c.address << " width " << c.width;
  }
  // Takes the ranges away again, as code is a local array.
  dirty_ram_code_words_set(nullptr, 0);
}

// Puts a mark into each kind of state first, then loads the same image again and expects the marks
// gone.
TEST_F(MemoryTest, memory_init_resets_ram_and_code_coherence) {
  psx_write_word(0x80000010u, 1);
  psx_write_word(0x1F800000u, 1);
  overlay_watch_bitmap[3] = 1;
  overlay_page_gen[7] = 9;
  g_dirty_ram_exec_page_bitmap[1] = 1;
  kbless_enabled = 1;
  kbless_state[5] = 1;
  i_mask = 0x7FF;
  // Taken after the stores above, since the one into the kernel area raises the generation itself.
  // The single step expected below is then that of memory_init.
  uint32_t gen = g_dirty_ram_code_gen;
  ASSERT_EQ(memory_init(bios_path_.c_str()), MEMORY_INIT_OK);
  EXPECT_EQ(psx_read_word(0x80000010u), 0u);
  EXPECT_EQ(psx_read_word(0x1F800000u), 0u);
  EXPECT_EQ(dirty_ram_bitmap[0], 0u);
  EXPECT_EQ(overlay_watch_bitmap[3], 0u);
  EXPECT_EQ(overlay_page_gen[7], 0u);
  EXPECT_EQ(g_dirty_ram_exec_page_bitmap[1], 0u);
  // Back to -1, which is neither the off nor the on that the tests above set by hand.
  EXPECT_EQ(kbless_enabled, -1);
  EXPECT_EQ(kbless_state[5], 0);
  EXPECT_EQ(i_mask, 0u);
  EXPECT_EQ(g_dirty_ram_code_gen, gen + 1);
}

// ---------------------------------------------------------------------------
// Hooked accessors
// ---------------------------------------------------------------------------

TEST_F(MemoryTest, replay_mode_answers_from_the_trace_only) {
  // In mode 2 the hook's answer replaces the load: 0x80000100 returns address plus 1, and the
  // value shown to the hook is 0 as memory is not read for it. A replayed store reaches the hook
  // but not RAM.
  static std::vector<std::string>* log = &g_log;
  memory_bus_hooks()->ls_read_hook = [](uint32_t a, uint32_t w, uint32_t v) {
    log->push_back("ls_r " + std::to_string(w) + " " + std::to_string(v));
    return a + 1;
  };
  memory_bus_hooks()->ls_write_hook = [](uint32_t, uint32_t w, uint32_t v) {
    log->push_back("ls_w " + std::to_string(w) + " " + std::to_string(v));
  };
  memory_bus_hooks()->overlay_flush_pending_cycles = [] { log->push_back("flush"); };
  g_ls_mode = 2;
  EXPECT_EQ(psx_read_word(0x80000100u), 0x80000101u);
  psx_write_half(0x80000100u, 7);
  g_ls_mode = 1;  // recording: the hook sees the value, the store happens
  psx_write_word(0x80000200u, 9);
  // In mode 1 the hook's return value is ignored: the load gives the stored 9 and not 0x80000201.
  EXPECT_EQ(psx_read_word(0x80000200u), 9u);
  g_ls_mode = 0;
  // Read with the mode off, so this is what RAM holds: the replayed 7 never got there.
  EXPECT_EQ(psx_read_half(0x80000100u), 0u);
  EXPECT_EQ(g_log, (std::vector<std::string>{"ls_r 4 0", "flush", "ls_w 2 7", "flush", "ls_w 4 9",
                                             "ls_r 4 9"}));
  // The replayed store is not counted, just the one that took place.
  EXPECT_EQ(g_guest_store_count, 1u);
}

TEST_F(MemoryTest, data_shard_recording_notes_word_and_halfword_accesses) {
  static std::vector<std::string>* log = &g_log;
  static int32_t depth = 0;
  MemoryBusHooks* h = memory_bus_hooks();
  // The bus gets the address of the depth, so assigning depth below takes effect at the next
  // access. The variable is static so that the address stays valid for the hook table.
  h->dma_exec_depth = &depth;
  h->ds_note_read = [](uint32_t a, uint32_t w) {
    log->push_back("r " + std::to_string(a) + "/" + std::to_string(w));
  };
  h->ds_note_write = [](uint32_t a, uint32_t w) {
    log->push_back("w " + std::to_string(a) + "/" + std::to_string(w));
  };
  h->ds_note_dma_write = [] { log->push_back("dma"); };
  g_ds_recording = 1;
  psx_read_word(0x100);
  psx_read_byte(0x101);  // bytes are not noted
  psx_write_half(0x102, 1);
  psx_write_byte(0x103, 1);
  g_in_exception = 1;  // inside the handler: nothing noted
  psx_read_half(0x104);
  psx_write_word(0x104, 1);
  g_in_exception = 0;
  depth = 1;  // a DMA's stores are noted as such, its loads not at all
  psx_read_word(0x108);
  psx_write_word(0x108, 1);
  depth = 0;
  g_ds_recording = 0;
  EXPECT_EQ(g_log, (std::vector<std::string>{"r 256/4", "w 258/2", "dma"}));
}

// Both hooks get the offset within 2 MiB, so 0xA0234566 is reported as 34566, and parity comes
// before card. The PC is that of the last store, unless a DMA is running and its initiator is
// known; then the initiator's PC is given instead.
TEST_F(MemoryTest, ram_store_hooks_see_offset_width_and_the_storing_pc) {
  static std::vector<std::string>* log = &g_log;
  static int32_t depth = 0;
  static uint32_t initiator = 0;
  MemoryBusHooks* h = memory_bus_hooks();
  h->dma_exec_depth = &depth;
  h->dma_initiator_pc = &initiator;
  h->parity_trace_note_write = [](uint32_t o, uint32_t w, uint32_t pc) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "parity %x %u %x", o, w, pc);
    log->push_back(buf);
  };
  h->card_data_writes_check = [](uint32_t o, uint32_t v, uint32_t w) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "card %x %x %u", o, v, w);
    log->push_back(buf);
    return 0;
  };
  g_debug_last_store_pc = 0x80012340u;
  psx_write_half(0xA0234566u, 0xBEEFu);
  depth = 1;
  psx_write_byte(0x80000001u, 0x7u);  // DMA without an initiator: the store PC
  initiator = 0x80099990u;
  psx_write_word(0x80000004u, 0x1u);
  psx_write_word(0x1F800000u, 0x1u);  // scratchpad: no RAM hooks
  EXPECT_EQ(g_log, (std::vector<std::string>{"parity 34566 2 80012340", "card 34566 beef 2",
                                             "parity 1 1 80012340", "card 1 7 1",
                                             "parity 4 4 80099990", "card 4 1 4"}));
}

// The card data watch alone (the controller port installs it for every run):
// stores of each width are seen by it wherever they land in RAM, on the
// common path above the kernel area as on the full one below it.
TEST_F(MemoryTest, card_data_watch_alone_sees_every_ram_store) {
  // No other watch hook is installed here, unlike in the test before, so the stores above the
  // kernel area can take the short path. The reads at the end check that being watched does not
  // keep a store from landing.
  static std::vector<std::string>* log = &g_log;
  memory_bus_hooks()->card_data_writes_check = [](uint32_t o, uint32_t v, uint32_t w) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "card %x %x %u", o, v, w);
    log->push_back(buf);
    return 0;
  };
  psx_write_word(0x80123450u, 0x11223344u);
  psx_write_half(0x80123454u, 0x5566u);
  psx_write_byte(0x80123457u, 0x77u);
  psx_write_word(0x80000100u, 0x8899AABBu);  // kernel area
  EXPECT_EQ(g_log, (std::vector<std::string>{"card 123450 11223344 4", "card 123454 5566 2", "card 123457 77 1",
                                             "card 100 8899aabb 4"}));
  EXPECT_EQ(psx_read_word(0x80123454u), 0x77005566u);
  EXPECT_EQ(psx_read_word(0x80000100u), 0x8899AABBu);
}

// With its armed flag published, the watch is called only while the flag is
// set, on the common path and the kernel-area path alike, for every width;
// the stores land either way.
TEST_F(MemoryTest, card_data_watch_with_an_armed_flag_is_called_only_while_armed) {
  // The stores run twice, first with the flag off. The values differ between the rounds, so the
  // reads show that each round's stores landed, while the log may hold lines from the second round
  // alone.
  static std::vector<std::string>* log = &g_log;
  static bool armed = false;
  memory_bus_hooks()->card_data_watch_armed = &armed;
  memory_bus_hooks()->card_data_writes_check = [](uint32_t o, uint32_t v, uint32_t w) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "card %x %x %u", o, v, w);
    log->push_back(buf);
    return 0;
  };
  for (bool on : {false, true}) {
    armed = on;
    psx_write_word(0x80123450u, on ? 0x11223344u : 0x1u);
    psx_write_half(0x80123454u, on ? 0x5566u : 0x2u);
    psx_write_byte(0x80123457u, on ? 0x77u : 0x3u);
    psx_write_word(0x80000100u, on ? 0x8899AABBu : 0x4u);  // kernel area
    EXPECT_EQ(psx_read_word(0x80123450u), on ? 0x11223344u : 0x1u);
    EXPECT_EQ(psx_read_word(0x80123454u), on ? 0x77005566u : 0x03000002u);
    EXPECT_EQ(psx_read_word(0x80000100u), on ? 0x8899AABBu : 0x4u);
  }
  EXPECT_EQ(g_log, (std::vector<std::string>{"card 123450 11223344 4", "card 123454 5566 2", "card 123457 77 1",
                                             "card 100 8899aabb 4"}));
}

// ---------------------------------------------------------------------------
// Game store filters
// ---------------------------------------------------------------------------

struct FilterCase {
  // What the filter looks at: whether it is armed, whether the game has started, the PC of the
  // store, its address and its width. dropped is the outcome expected when these come together.
  bool armed, started;
  uint32_t pc, address;
  int width;
  bool dropped;
  const char* what;
};

// Each passing row changes one condition of a row that is dropped. The boot PC covers offsets 0 to
// 0xF, so 0x8000000C is dropped and 0x80000010 passes; the game PC is tied to word 0 and to word
// stores.
TEST_F(MemoryTest, game_store_filters_act_only_when_armed_and_started) {
  const FilterCase cases[] = {
      {true, true, 0xBFC10A00u, 0x8000000Cu, 4, true, "boot scratch word"},
      {true, true, 0xBFC10A00u, 0x80000010u, 4, false, "past the boot scratch"},
      {true, true, 0x80012434u, 0x80000000u, 4, true, "game PC to word 0"},
      {true, true, 0x80012434u, 0x80000004u, 4, false, "game PC elsewhere"},
      {true, true, 0xBFC41C50u, 0xA0200000u, 4, true, "mirror of word 0"},
      {true, true, 0x80012434u, 0x80000000u, 2, false, "halfword stores pass"},
      {true, false, 0x80012434u, 0x80000000u, 4, false, "game not started"},
      {false, true, 0x80012434u, 0x80000000u, 4, false, "not armed: our programs"},
      {true, true, 0x80012438u, 0x80000000u, 4, false, "other PC"},
  };
  for (const FilterCase& c : cases) {
    // A drop is recognised by the target still reading 0, so the low 32 bytes, which include the
    // target at 0x10, are cleared for each row.
    std::memset(memory_get_ram_ptr(), 0, 32);
    memory_set_game_store_filters(c.armed);
    g_fake_game_started = c.started;
    g_debug_last_store_pc = c.pc;
    // 0xFFFF is not zero at any width used here, so a store that lands cannot be mistaken for a
    // dropped one.
    store(c.address, c.width, 0xFFFFu);
    EXPECT_EQ(load(c.address, c.width) == 0, c.dropped) << c.what;
  }
}

// The filter needs several things at once: the PC, the value 0x2000, the switch, and a block whose
// word still holds 0x4000 with spec 0x100. The test breaks the switch, the value and the spec in
// turn and expects the store to land each time.
TEST_F(MemoryTest, card_event_block_filter_needs_its_switch_and_a_fired_block) {
  const uint32_t o = 0x1000;
  auto set_block = [&](uint32_t spec) {
    uint8_t* ram = memory_get_ram_ptr();
    const uint32_t words[] = {0xF0000011u, 0x4000u, spec, 0x2000u};
    // Puts the four words at 0xFFC to 0x1008, so the word the stores aim at, 0x4000, is at 0x1000.
    // Going through the host pointer keeps the setup itself out of the filter.
    std::memcpy(ram + o - 4, words, sizeof words);
  };
  memory_set_game_store_filters(1);
  g_fake_game_started = true;
  g_debug_last_store_pc = 0xBFC117E4u;
  set_block(0x100);
  psx_write_word(0x80000000u + o, 0x2000u);  // switch off
  EXPECT_EQ(psx_read_word(0x80000000u + o), 0x2000u);

  setenv("PSX_DRUV_CARD_EVCB_PROTECT", "1", 1);
  // The switch is remembered once it has been read; without this reset the new environment value
  // would not be seen.
  memory_switches_reset();
  set_block(0x100);
  psx_write_word(0x80000000u + o, 0x2000u);
  EXPECT_EQ(psx_read_word(0x80000000u + o), 0x4000u);
  psx_write_word(0x80000000u + o, 0x1000u);  // another value passes
  EXPECT_EQ(psx_read_word(0x80000000u + o), 0x1000u);
  set_block(0x3);  // spec not of a fired card event
  psx_write_word(0x80000000u + o, 0x2000u);
  EXPECT_EQ(psx_read_word(0x80000000u + o), 0x2000u);
}

// A record holds the value before and after, the store PC and the DMA state read through the hook
// pointers. The sequence starts at 0, so the second store is entry 1 with old value 5. The
// halfword store lands, as the last check shows, but adds no record.
TEST_F(MemoryTest, word_stores_to_0x79d44_are_recorded) {
  static const int32_t depth = 1;
  static const int32_t channel = 2;
  static const uint32_t madr = 0x1234u;
  memory_bus_hooks()->dma_exec_depth = &depth;
  memory_bus_hooks()->dma_cur_ch = &channel;
  memory_bus_hooks()->dma_cur_madr = &madr;
  g_debug_last_store_pc = 0x80055550u;
  psx_write_word(0x80079D44u, 5);
  psx_write_word(0x80079D44u, 6);
  psx_write_half(0x80079D44u, 7);  // words only
  EXPECT_EQ(g_d44_seq, 2u);
  EXPECT_EQ(g_d44_ring[1].seq, 1u);
  EXPECT_EQ(g_d44_ring[1].old_value, 5u);
  EXPECT_EQ(g_d44_ring[1].new_value, 6u);
  EXPECT_EQ(g_d44_ring[1].store_pc, 0x80055550u);
  EXPECT_EQ(g_d44_ring[1].dma_depth, 1);
  EXPECT_EQ(g_d44_ring[1].dma_channel, 2u);
  EXPECT_EQ(g_d44_ring[1].dma_madr, 0x1234u);
  EXPECT_EQ(psx_read_half(0x80079D44u), 7u);
}

// The cleared area is the first 16 bytes: the word at 0xC goes, the one at 0x10 stays.
TEST_F(MemoryTest, low_boot_scratch_is_cleared) {
  psx_write_word(0x80000000u, 1);
  psx_write_word(0x8000000Cu, 1);
  psx_write_word(0x80000010u, 1);
  memory_clear_low_boot_scratch();
  EXPECT_EQ(psx_read_word(0x80000000u), 0u);
  EXPECT_EQ(psx_read_word(0x8000000Cu), 0u);
  EXPECT_EQ(psx_read_word(0x80000010u), 1u);
}

// ---------------------------------------------------------------------------
// Charged loads
// ---------------------------------------------------------------------------

enum LoadKind { kWord, kHalf, kByte, kLwc2 };

// One load from a clean start with the three timing switches as given, and the guest cycles it
// must take in total, the instruction's own cycle included.
struct CostCase {
  const char* what;
  LoadKind kind;
  uint32_t address;
  const char* load_delay;  // PSX_LOAD_DELAY, null = unset
  const char* mmio_wait;   // PSX_MMIO_WAIT
  const char* poll_proof;  // PSX_POLL_PROOF
  uint64_t cycles;
};

// A null value removes the variable, so a setting from an earlier row does not leak into a row
// that wants the default.
void set_or_unset(const char* name, const char* value) {
  if (value)
    setenv(name, value, 1);
  else
    unsetenv(name);
}

// Loads into register 5, with bit 4 as the register mask, and returns the loaded value; the cost
// tests look only at the cycle counter.
uint32_t charged_load(CPUState* ctx, LoadKind kind, uint32_t a) {
  switch (kind) {
    case kWord:
      return psx_cyc_load_word_slow(ctx, a, 5, 1u << 4);
    case kHalf:
      return psx_cyc_load_half_slow(ctx, a, 5, 1u << 4);
    case kByte:
      return psx_cyc_load_byte(ctx, a, 5, 1u << 4);
    default:
      // LWC2 makes its instruction step first; the read has no destination.
      psx_cyc_step(ctx, 0);
      return psx_cyc_lwc2_read(ctx, a);
  }
}

// Each total is written as its parts. RAM is 1 for the instruction and 7 on the bus: 2, a wait of
// 3, and the extra 2. A CD-ROM word has a wait of 24, so 1 + 2 + 24 + 2 is 29. Scratchpad stays at
// 1. With load delay off the CPU loads cost nothing, but LWC2 still pays its 7 for RAM.
TEST_F(MemoryTest, charged_load_costs) {
  // A fresh context: no load pending, so the bus part carries the extra 2.
  const CostCase cases[] = {
      {"RAM word", kWord, 0x80000100u, nullptr, nullptr, nullptr, 1 + 7},
      {"RAM halfword", kHalf, 0x00200100u, nullptr, nullptr, nullptr, 1 + 7},
      {"RAM byte", kByte, 0xA0000101u, nullptr, nullptr, nullptr, 1 + 7},
      {"scratchpad word", kWord, 0x1F800010u, nullptr, nullptr, nullptr, 1},
      {"scratchpad byte", kByte, 0x9F800011u, nullptr, nullptr, nullptr, 1},
      {"CD-ROM byte", kByte, 0x1F801800u, nullptr, nullptr, nullptr, 1 + 2 + 6 + 2},
      {"CD-ROM byte, no I/O waits", kByte, 0x1F801800u, nullptr, "0", nullptr, 1 + 2 + 2},
      {"CD-ROM word", kWord, 0x1F801800u, nullptr, nullptr, nullptr, 1 + 2 + 24 + 2},
      {"SPU word", kWord, 0x1F801C00u, nullptr, nullptr, nullptr, 1 + 2 + 36 + 2},
      {"SPU halfword", kHalf, 0x1F801DAEu, nullptr, nullptr, nullptr, 1 + 2 + 16 + 2},
      {"GPU status", kWord, 0x1F801814u, nullptr, nullptr, nullptr, 1 + 2 + 1 + 2},
      {"I_STAT", kHalf, 0x1F801070u, nullptr, nullptr, nullptr, 1 + 2 + 1 + 2},
      {"DMA", kWord, 0x1F8010F0u, nullptr, nullptr, nullptr, 1 + 2 + 1 + 2},
      {"timer", kHalf, 0x1F801120u, nullptr, nullptr, nullptr, 1 + 2 + 1 + 2},
      {"memory control", kWord, 0x1F801020u, nullptr, nullptr, nullptr, 1 + 2 + 1 + 2},
      {"memory control, no wait", kWord, 0x1F801024u, nullptr, nullptr, nullptr, 1 + 2 + 2},
      {"RAM size", kWord, 0x1F801060u, nullptr, nullptr, nullptr, 1 + 2 + 2},
      {"BIOS ROM", kWord, 0xBFC00000u, nullptr, nullptr, nullptr, 1 + 2 + 2},
      {"BIOS ROM at an SPU-like offset", kWord, 0xBFC01C00u, nullptr, nullptr, nullptr, 1 + 2 + 2},
      {"expansion region", kByte, 0x1F000000u, nullptr, nullptr, nullptr, 1 + 2 + 2},
      {"RAM with poll proof", kWord, 0x80000100u, nullptr, nullptr, "10", 1 + 7 + 10},
      {"poll proof not on scratchpad", kWord, 0x1F800000u, nullptr, nullptr, "10", 1},
      {"poll proof of 0 or less is off", kWord, 0x80000100u, nullptr, nullptr, "-4", 1 + 7},
      {"load delay off: word", kWord, 0x80000100u, "0", nullptr, nullptr, 0},
      {"load delay off: halfword", kHalf, 0x1F801C00u, "0", nullptr, nullptr, 0},
      {"load delay off: byte", kByte, 0x1F801800u, "0", nullptr, nullptr, 0},
      {"LWC2 from RAM", kLwc2, 0x80000100u, nullptr, nullptr, nullptr, 1 + 1 + 3 + 2},
      {"LWC2 with load delay off", kLwc2, 0x80000100u, "0", nullptr, nullptr, 1 + 1 + 3 + 2},
      {"LWC2 from the SPU", kLwc2, 0x1F801C00u, nullptr, nullptr, nullptr, 1 + 1 + 36 + 2},
      {"LWC2 from scratchpad", kLwc2, 0x1F800000u, nullptr, nullptr, nullptr, 1},
      {"load delay \"1\" is on", kWord, 0x80000100u, "1", nullptr, nullptr, 1 + 7},
  };
  for (const CostCase& c : cases) {
    set_or_unset("PSX_LOAD_DELAY", c.load_delay);
    set_or_unset("PSX_MMIO_WAIT", c.mmio_wait);
    set_or_unset("PSX_POLL_PROOF", c.poll_proof);
    // The switches were read for the row before; they have to be forgotten before this row's
    // environment counts.
    memory_switches_reset();
    psx_cycles_reset_for_boot();
    // A new context for each row, since a pending load or leftover credit would make the next one
    // cheaper.
    CPUState ctx{};
    ctx.ld_pending_reg = PSX_REG_NONE;
    charged_load(&ctx, c.kind, c.address);
    EXPECT_EQ(psx_get_cycle_count(), c.cycles) << c.what;
  }
}

// Checks the first and last addresses of the rows of the wait table, where an off-by-one would
// show. Addresses are physical. Most I/O rows cost the same at each width, but CD-ROM grows with
// it, 6 for a byte and 12 for a halfword, and the SPU asks 16 for a byte or halfword and 36 for a
// word.
TEST_F(MemoryTest, wait_states_end_exactly_at_each_row_edge) {
  struct WaitEdge {
    uint32_t p, width, wait;
  };
  const WaitEdge cases[] = {
      {0x007FFFFFu, 1, 3},  {0x00800000u, 4, 0},  {0x1F800FFFu, 4, 0},  {0x1F801000u, 4, 1},
      {0x1F801023u, 1, 1},  {0x1F801024u, 4, 0},  {0x1F80103Fu, 1, 0},  {0x1F801040u, 2, 1},
      {0x1F80105Fu, 1, 1},  {0x1F801060u, 4, 0},  {0x1F80106Fu, 1, 0},  {0x1F801070u, 4, 1},
      {0x1F801077u, 1, 1},  {0x1F801078u, 4, 0},  {0x1F80107Fu, 1, 0},  {0x1F801080u, 4, 1},
      {0x1F8010FFu, 1, 1},  {0x1F801100u, 2, 1},  {0x1F80113Fu, 1, 1},  {0x1F801140u, 4, 0},
      {0x1F8017FFu, 1, 0},  {0x1F801800u, 2, 12}, {0x1F80180Fu, 1, 6},  {0x1F801810u, 4, 1},
      {0x1F801817u, 1, 1},  {0x1F801818u, 4, 0},  {0x1F80181Fu, 1, 0},  {0x1F801820u, 2, 1},
      {0x1F801827u, 1, 1},  {0x1F801828u, 4, 0},  {0x1F801BFFu, 2, 0},  {0x1F801C00u, 1, 16},
      {0x1F801FFEu, 2, 16}, {0x1F801FFCu, 4, 36}, {0x1F802000u, 4, 0},  {0x1F803C00u, 4, 0},
  };
  for (const WaitEdge& c : cases)
    EXPECT_EQ(psx_mmio_read_wait(c.p, c.width), c.wait) << std::hex << c.p << " width " << c.width;
  setenv("PSX_MMIO_WAIT", "0", 1);
  memory_switches_reset();
  // The switch removes the I/O waits alone: the row at 0x007FFFFF, below 8 MiB, keeps its 3 and
  // the others fall to 0.
  for (const WaitEdge& c : cases)
    EXPECT_EQ(psx_mmio_read_wait(c.p, c.width), c.p < 0x800000u ? 3u : 0u) << std::hex << c.p;
}

// The first load costs 1 + 7 and leaves its 2 + 3 as credit for register 5. The second finds it
// pending, so the extra 2 is not charged: 1 + 5 makes 14. The CD-ROM byte also follows a pending
// load and costs 1 + 2 + 6, which makes 23 and leaves a credit of 8.
TEST_F(MemoryTest, back_to_back_loads_pay_five_and_cancel_earlier_credit) {
  psx_cycles_reset_for_boot();
  charged_load(&ctx_, kWord, 0x80000000u);
  EXPECT_EQ(psx_get_cycle_count(), 8u);
  EXPECT_EQ(ctx_.ld_pending_reg, 5);
  EXPECT_EQ(ctx_.ld_pending_credit, 5u);
  psx_cyc_load_word_slow(&ctx_, 0x80000004u, 6, 0);
  EXPECT_EQ(psx_get_cycle_count(), 8u + 6u);
  EXPECT_EQ(ctx_.ld_credit[5], 0);              // cancelled by the new access
  psx_cyc_load_byte(&ctx_, 0x1F801800u, 6, 0);  // same register: entry 0 retires
  EXPECT_EQ(ctx_.ld_last_retired, 0);
  EXPECT_EQ(psx_get_cycle_count(), 8u + 6u + 1u + 2u + 6u);
  EXPECT_EQ(ctx_.ld_pending_credit, 8u);
}

// Runs the same four loads through the inline and the slow path and expects 33 cycles from both.
// Registers 2 and 3 take turns, so a load never targets the register of the one before it.
TEST_F(MemoryTest, slow_and_inline_ram_loads_charge_alike) {
  for (int inlined = 0; inlined < 2; inlined++) {
    psx_cycles_reset_for_boot();
    CPUState a{};
    a.ld_pending_reg = PSX_REG_NONE;
    for (uint32_t i = 0; i < 4; i++) {
      uint32_t rt = 2 + (i & 1), mask = 1u << 29;
      if (inlined)
        psx_cyc_load_word(&a, 0x80000000u + 4 * i, rt, mask);
      else
        psx_cyc_load_word_slow(&a, 0x80000000u + 4 * i, rt, mask);
      // Naming the loaded register in the mask makes this step wait for the load and so retire it.
      psx_cyc_step(&a, 1u << rt);
    }
    // The step after each load retires it, so the next load finds nothing
    // pending (7 bus cycles) but spends the credit instead of its own cycle.
    EXPECT_EQ(psx_get_cycle_count(), 8u + 1u + 3u * (7u + 1u)) << "inlined " << inlined;
    // The last load, i = 3, went to register 3. Its credit of 2 + 3 is still there because no
    // further load came to spend it.
    EXPECT_EQ(a.ld_credit[2 + (3 & 1)], 5);
    EXPECT_EQ(a.ld_pending_reg, PSX_REG_NONE);
  }
}

// The first two loads run without a watch and log nothing. Once the flag behind the pointer is
// non-zero, LWC2 gives the same value but reports RAM offset 256 and the word in decimal,
// 3405691582 for 0xCAFEBABE.
TEST_F(MemoryTest, byte_and_lwc2_loads_read_through_hooks_when_watched) {
  static const int32_t active = 1;
  static std::vector<std::string>* log = &g_log;
  psx_write_word(0x80000100u, 0xCAFEBABEu);
  EXPECT_EQ(psx_cyc_load_byte(&ctx_, 0x80000101u, 2, 0), 0xBAu);
  EXPECT_EQ(psx_cyc_lwc2_read(&ctx_, 0x80000100u), 0xCAFEBABEu);
  memory_bus_hooks()->ram_read_watch_active = &active;
  memory_bus_hooks()->ram_read_watch = [](uint32_t o, uint32_t v) {
    log->push_back("watch " + std::to_string(o) + " " + std::to_string(v));
  };
  EXPECT_EQ(psx_cyc_lwc2_read(&ctx_, 0x80000100u), 0xCAFEBABEu);
  EXPECT_EQ(g_log, (std::vector<std::string>{"watch 256 3405691582"}));
}

// ---------------------------------------------------------------------------
// BIOS image
// ---------------------------------------------------------------------------

uint32_t word_sum(const std::vector<uint8_t>& img) {
  // Sums the first 512 KiB as 32-bit words and lets the sum wrap. A longer image gives the same
  // result as its first part; a shorter one must not be passed.
  uint32_t sum = 0;
  for (size_t o = 0; o < PSX_BIOS_ROM_SIZE; o += 4) {
    uint32_t w;
    std::memcpy(&w, img.data() + o, 4);
    sum += w;
  }
  return sum;
}

// The image was loaded by SetUp; it is built again here, so the checksums are compared with sums
// taken from an independent copy.
TEST_F(MemoryTest, bios_of_exact_size_loads_with_its_checksums) {
  std::vector<uint8_t> img = bios_image(PSX_BIOS_ROM_SIZE);
  EXPECT_EQ(memory_get_bios_checksum(), word_sum(img));
  EXPECT_EQ(memory_get_bios_crc32(), crc32_compute(img.data(), img.size()));
  EXPECT_EQ(std::memcmp(memory_get_bios_rom_ptr(), img.data(), img.size()), 0);
}

TEST_F(MemoryTest, bios_one_byte_short_is_refused_and_the_rom_kept) {
  // The filler differs from the image loaded by SetUp: had any of it reached the start of ROM, the
  // word there would show 0x77 bytes instead of 0xB0000000.
  std::vector<uint8_t> img(PSX_BIOS_ROM_SIZE - 1, 0x77);
  std::string path = write_file("bios_short.bin", img);
  uint32_t sum = memory_get_bios_checksum();
  testing::internal::CaptureStderr();
  EXPECT_EQ(memory_init(path.c_str()), MEMORY_INIT_SHORT_FILE);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "FATAL: BIOS file " + path + " is 524287 bytes (expected 524288)\n");
  EXPECT_EQ(psx_read_word(0xBFC00000u), 0xB0000000u);
  // The checksum must stay with the ROM that is still in place and not follow the refused file.
  EXPECT_EQ(memory_get_bios_checksum(), sum);
}

TEST_F(MemoryTest, missing_bios_is_refused_with_its_message) {
  // No random tag is added and the file is never written, so the path stays missing.
  std::string path = fixture_dir() + "/no_such_bios.bin";
  testing::internal::CaptureStderr();
  EXPECT_EQ(memory_init(path.c_str()), MEMORY_INIT_CANNOT_OPEN);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "FATAL: cannot open BIOS file: " + path + "\n");
}

TEST_F(MemoryTest, longer_bios_uses_its_first_512_kib) {
  // Twice the ROM size, with the first byte past 512 KiB changed. Neither the last ROM word nor
  // the checksum may show anything of the second half.
  std::vector<uint8_t> img = bios_image(2 * PSX_BIOS_ROM_SIZE);
  img[PSX_BIOS_ROM_SIZE] = 0xEE;
  std::string path = write_file("bios_1mib.bin", img);
  ASSERT_EQ(memory_init(path.c_str()), MEMORY_INIT_OK);
  EXPECT_EQ(psx_read_word(0xBFC7FFFCu), 0xB007FFFCu);
  EXPECT_EQ(memory_get_bios_checksum(), word_sum(img));
}

TEST_F(MemoryTest, bios_with_a_wrong_checksum_is_loaded_and_reports_its_own_sums) {
  // The bus loads any image of the right size; a changed image shows in the
  // word sum and CRC-32 that save states and the backend check compare.
  std::vector<uint8_t> good = bios_image(PSX_BIOS_ROM_SIZE);
  std::vector<uint8_t> bad = good;
  // Turns byte 0x34 of the word at 0x1234 into 0x74, so the word sum grows by 0x40 while the size
  // stays right.
  bad[0x1234] ^= 0x40;
  std::string path = write_file("bios_bad_sum.bin", bad);
  ASSERT_EQ(memory_init(path.c_str()), MEMORY_INIT_OK);
  EXPECT_NE(memory_get_bios_checksum(), word_sum(good));
  EXPECT_EQ(memory_get_bios_checksum(), word_sum(bad));
  EXPECT_NE(memory_get_bios_crc32(), crc32_compute(good.data(), good.size()));
  EXPECT_EQ(memory_get_bios_crc32(), crc32_compute(bad.data(), bad.size()));
}

}  // namespace
}  // namespace memtest
