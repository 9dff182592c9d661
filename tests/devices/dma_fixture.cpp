// Recording peers and fixture of the DMA controller tests (see dma_fixture.h).
#include "tests/devices/dma_fixture.h"

#include <cstring>

namespace dmatest {

// The one log and state behind the hooks. The lambdas in recording_hooks capture nothing, so they
// reach it through this global, and SetUp replaces it whole so that no calls or cycles carry over.
Peers g_peers;

std::vector<uint32_t> Peers::gp0_words() const {
  std::vector<uint32_t> out;
  for (const Call& c : calls)
    if (c.what == "gp0") out.push_back(c.a);
  return out;
}

// GoogleTest finds this by its name and namespace when a comparison fails. Values print in hex,
// then the stream returns to decimal for the cycle.
void PrintTo(const Call& c, std::ostream* os) {
  *os << "{" << c.what << " 0x" << std::hex << c.a << " 0x" << c.b << std::dec << " @" << c.cycle << "}";
}

namespace {

Peers& p() { return g_peers; }

}  // namespace

DmaDeviceHooks recording_hooks() {
  DmaDeviceHooks h{};
  h.gpu_write_gp0 = [](uint32_t w) { p().add("gp0", w); };
  h.gpu_set_gp0_source = [](uint32_t a) { p().add("src", a); };
  // Reads are not logged. Each returns the next number (0x11110000, then 0x11110001), so a lost,
  // repeated or swapped word shows in the data itself.
  h.gpu_read_gpuread = [] { return p().gpuread_next++; };
  h.gpu_set_gp0_linked_list_node = [](uint32_t a, uint32_t n) { p().add("node", a, n); };
  h.gpu_ws_begin_linked_list = [] { p().add("begin"); };
  h.gpu_ws_end_linked_list = [] { p().add("end"); };
  // The cast keeps the bits, so a rank of -1 is logged as 0xFFFFFFFF.
  h.gpu_ws_restore_linked_list_rank = [](int32_t r) { p().add("rank", (uint32_t)r); };
  h.gpu_ws_prepass_linked_list = [](uint32_t a) { p().add("prepass", a); };
  h.spu_dma_write = [](uint32_t w) { p().add("spu_w", w); };
  h.spu_dma_read = [] { return p().spu_read_next++; };
  // A Call holds two values, so one trace event becomes two entries in a row.
  h.audio_trace_event = [](uint16_t kind, int32_t count, uint32_t address) {
    p().add("audio", kind, (uint32_t)count);
    p().add("audio_at", address);
  };
  h.cdrom_dma_ready = [] { return p().sector_pos < p().sector.size() ? 1 : 0; };
  h.cdrom_dma_sector_word_count = [] { return p().sector_word_count; };
  // A drained sector yields 0 and leaves sector_pos at its end.
  h.cdrom_dma_read = [] { return p().sector_pos < p().sector.size() ? p().sector[p().sector_pos++] : 0u; };
  h.cdrom_get_setloc_lba = [] { return p().setloc_lba; };
  h.cdrom_drive_state = [](DmaCdromDriveState* d) {
    // A drive whose read position follows the words taken so far.
    d->lba = 4321;
    d->sector_size = 2048;
    d->sector_read_pos = (uint32_t)p().sector_pos * 4;
    d->mode = 0xA0;
    d->sector_available = p().sector_pos < p().sector.size() ? 1 : 0;
  };
  h.mdec_dma_write_ready = [] { return p().mdec_in_ready ? 1 : 0; };
  h.mdec_dma_read_ready = [] { return p().mdec_out_ready ? 1 : 0; };
  h.mdec_dma_write_word = [](uint32_t w) { p().add("mdec_w", w); };
  // Logs only the first word and the count, so n must be at least 1. Returning n reports the whole
  // block as taken.
  h.mdec_dma_write_words = [](const uint32_t* words, uint32_t n) {
    p().add("mdec_ws", words[0], n);
    return n;
  };
  h.mdec_dma_read_word = [] { return p().mdec_out_next++; };
  h.mdec_debug_dma_in_end = [](uint32_t a, uint32_t n) { p().add("mdec_in_end", a, n); };
  h.mdec_debug_dma_out_end = [](uint32_t a, uint32_t n) { p().add("mdec_out_end", a, n); };
  h.event_ring_record_aux = [](uint16_t kind, uint8_t sub, uint32_t value) {
    // Off by default, because tests compare the exact size and order of calls.
    if (p().record_events) p().add(("ev" + std::to_string(kind)).c_str(), sub, value);
  };
  h.note_open_bus = [](int is_write) { (is_write ? p().open_bus_writes : p().open_bus_reads)++; };
  return h;
}

// Some tests call this again midway without TearDown, so it must undo everything an earlier run
// left.
void DmaTest::SetUp() {
  g_peers = Peers{};
  psx_devices_set_hooks(nullptr);
  psx_cycles_reset_for_boot();
  memory_reset();
  memory_bus_set_hooks(nullptr);
  interrupts_init();
  cause_ = 0;
  psx_irq_set_cause_ptr(&cause_);
  g_debug_last_store_pc = 0;
  DmaDeviceHooks h = recording_hooks();
  dma_set_device_hooks(&h);
  dma_init();
}

void DmaTest::TearDown() {
  // cause_ dies with the fixture object, so the pointer to it must not outlive the test.
  psx_irq_set_cause_ptr(nullptr);
  dma_set_device_hooks(nullptr);
  dma_init();
  memory_reset();
}

void DmaTest::advance(uint64_t n, uint32_t chunk) {
  while (n > 0) {
    const uint32_t k = n < chunk ? (uint32_t)n : chunk;
    // The clock moves before the controller runs, so calls carry the cycle at the end of their
    // chunk: advance(9) stamps them all 9, and only a chunk of 1 gives exact cycles. A chunk of 0
    // would never finish.
    g_peers.now += k;
    dma_advance(k);
    n -= k;
  }
}

uint32_t DmaTest::ram(uint32_t address) const {
  uint32_t v;
  // The mask wraps to 2 MB and aligns down to a word: 0xF01004 reads RAM at 0x101004.
  std::memcpy(&v, memory_get_ram_ptr() + (address & 0x1FFFFCu), 4);
  return v;
}

void DmaTest::poke(uint32_t address, uint32_t value) {
  std::memcpy(memory_get_ram_ptr() + (address & 0x1FFFFCu), &value, 4);
}

}  // namespace dmatest
