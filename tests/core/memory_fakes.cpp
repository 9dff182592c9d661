// Recording fakes of the bus's neighbours and the memory-bus test fixture.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "memory_fixture.h"

extern "C" {
// The dispatcher's debug globals and the game-start mark, owned elsewhere.
uint32_t g_debug_last_store_pc;
uint32_t g_debug_current_func_addr;
bool g_fake_game_started;
bool fntrace_is_game_started(void) { return g_fake_game_started; }
}

namespace memtest {

std::vector<std::string> g_log;
int g_card_hold;
int32_t g_in_exception;

namespace {

// Gives lower-case digits with no prefix or padding, so 0x08000001 logs as "8000001"; expected log
// lines must be spelled that way.
std::string hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%x", v);
  return buf;
}
// Joins the hook's name and its arguments with single spaces and appends one line, so g_log also
// keeps the order in which hooks were called.
void note(const std::string& what, std::initializer_list<uint32_t> args) {
  std::string line = what;
  for (uint32_t a : args) line += " " + hex(a);
  g_log.push_back(line);
}

}  // namespace

// The read fakes mix low address bits into their answer, which shows the address the bus passed
// on: for 0x1F801084, 0xD4 ^ 0x84 is 0x50 and the word is 0xD1D2D350.
uint32_t fake_dma_value(uint32_t p) { return 0xD1D2D3D4u ^ (p & 0xFFu); }
uint32_t fake_timer_value(uint32_t p) { return 0x00A1B2C3u ^ (p & 0xFFu); }
uint32_t fake_mdec_value(uint32_t p) { return 0x3DEC0000u | (p & 0xFu); }
uint16_t fake_sio_value(uint32_t p) { return (uint16_t)(0x5100u | (p & 0xFFu)); }
uint16_t fake_spu_value(uint32_t p) { return (uint16_t)(0x5B00u ^ (p & 0x3FFu)); }
uint8_t fake_cdrom_value(uint32_t p) { return (uint8_t)(0xC0u | (p & 3u)); }

// Hooks not set here stay null, and a test adds those it needs. Read hooks answer without logging,
// so a merge that reads a register first leaves just the write in g_log.
MemoryBusHooks recording_hooks() {
  MemoryBusHooks h{};
  h.sio_read = [](uint32_t p) { return fake_sio_value(p); };
  h.sio_write = [](uint32_t p, uint32_t v) { note("sio_w", {p, v}); };
  h.sio_tick = [](uint32_t c) { note("sio_tick", {c}); };
  h.dma_read = fake_dma_value;
  h.dma_write = [](uint32_t p, uint32_t v) { note("dma_w", {p, v}); };
  h.dma_write_masked = [](uint32_t p, uint32_t v, uint32_t l) { note("dma_m", {p, v, l}); };
  h.timers_read = fake_timer_value;
  h.timers_write = [](uint32_t p, uint32_t v) { note("tmr_w", {p, v}); };
  h.cdrom_read = fake_cdrom_value;
  h.cdrom_write = [](uint32_t p, uint8_t v) { note("cd_w", {p, v}); };
  h.gpu_read_gpustat = [] { return kGpuStat; };
  h.gpu_read_gpuread = [] { return kGpuRead; };
  h.gpu_write_gp0 = [](uint32_t v) { note("gp0", {v}); };
  h.gpu_write_gp1 = [](uint32_t v) { note("gp1", {v}); };
  h.gpu_set_gp0_source = [](uint32_t a) { note("gp0src", {a}); };
  h.mdec_read = fake_mdec_value;
  h.mdec_write = [](uint32_t p, uint32_t v) { note("mdec_w", {p, v}); };
  h.spu_read = fake_spu_value;
  h.spu_write = [](uint32_t p, uint16_t v) { note("spu_w", {p, v}); };
  // Read at call time, so a test can change the answer after the table is installed.
  h.sio_card_should_hold_imask_bit7 = [] { return g_card_hold; };
  h.sio_card_handoff_on_imask = [](uint32_t o, uint32_t n) { note("handoff", {o, n}); };
  h.in_exception = [] { return g_in_exception; };
  return h;
}

std::vector<uint8_t> bios_image(size_t size) {
  std::vector<uint8_t> img(size);
  for (size_t o = 0; o < size; o++) {
    // Bytes are laid out little-endian: offset 0x7FFFC holds FC FF 07 B0, which loads as
    // 0xB007FFFC.
    uint32_t word = 0xB0000000u | (uint32_t)(o & ~size_t{3});
    img[o] = (uint8_t)(word >> (8 * (o & 3)));
  }
  return img;
}

namespace {
// Paths write_file has created, removed by TearDown.
std::vector<std::string> g_written;
}

std::string fixture_dir() {
  return (std::filesystem::path(VOR_BINARY_DIR) / "tests" / "memory_fixtures").string();
}

// Tests run as parallel processes: each file name is unique to its writer.
std::string write_file(const std::string& name, const std::vector<uint8_t>& bytes) {
  std::filesystem::path dir = fixture_dir();
  std::filesystem::create_directories(dir);
  char tag[16];
  std::snprintf(tag, sizeof tag, "%08x_", (unsigned)std::random_device{}());
  std::filesystem::path path = dir / (tag + name);
  // Noted before the file is opened, so a partly written file is removed as well.
  g_written.push_back(path.string());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), (std::streamsize)bytes.size());
  return path.string();
}

// The recording hooks go in before memory_init runs, and the log is cleared again at the end so
// that a test starts with an empty one.
void MemoryTest::SetUp() {
  g_log.clear();
  g_card_hold = 0;
  g_in_exception = 0;
  g_fake_game_started = false;
  g_debug_last_store_pc = 0;
  g_debug_current_func_addr = 0;
  g_ls_mode = 0;
  g_ls_replay_active = 0;
  g_ds_recording = 0;
  psx_devices_set_hooks(nullptr);
  psx_cycles_reset_for_boot();
  interrupts_init();
  memory_reset();
  MemoryBusHooks h = recording_hooks();
  memory_bus_set_hooks(&h);
  bios_path_ = write_file("bios_ok.bin", bios_image(PSX_BIOS_ROM_SIZE));
  // A failure here ends SetUp and the test body is skipped; TearDown still runs.
  ASSERT_EQ(memory_init(bios_path_.c_str()), MEMORY_INIT_OK);
  // The controller keeps a pointer into this fixture, so TearDown has to withdraw it before the
  // object goes.
  psx_irq_set_cause_ptr(&cause_);
  ctx_.ld_pending_reg = PSX_REG_NONE;
  ctx_.read_word = psx_read_word;
  ctx_.write_word = psx_write_word;
  ctx_.read_half = psx_read_half;
  ctx_.write_half = psx_write_half;
  ctx_.read_byte = psx_read_byte;
  ctx_.write_byte = psx_write_byte;
  g_log.clear();
}

// Pointers and environment variables outlive a test within the process; left behind, they would
// dangle or change the next test's timing and filters.
void MemoryTest::TearDown() {
  psx_irq_set_cause_ptr(nullptr);
  memory_set_sr_ptr(nullptr);
  memory_bus_set_hooks(nullptr);
  unsetenv("PSX_LOAD_DELAY");
  unsetenv("PSX_MMIO_WAIT");
  unsetenv("PSX_POLL_PROOF");
  unsetenv("PSX_DRUV_CARD_EVCB_PROTECT");
  memory_reset();
  std::error_code ignored;
  // The error_code form does not throw, so one file that cannot be removed does not stop the
  // others.
  for (const std::string& path : g_written) std::filesystem::remove(path, ignored);
  g_written.clear();
}

}  // namespace memtest
