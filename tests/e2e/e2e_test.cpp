// One guest test program through the whole runtime: the generated test BIOS
// boots from 0xBFC00000, its ROM code loads the program, the program runs as
// generated code with interrupts serviced through the BIOS handler, and ends
// by returning to address 0. Its mailbox holds the checks it made.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "mailbox.h"
#include "psx-runtime/core/bios_hle.h"
#include "psx-runtime/core/interp.h"
#include "psx-runtime/core/memory_internal.h"
#include "psx-runtime/core/scheduler.h"
#include "tests/e2e/harness.h"
#ifdef VOR_E2E_IS_GPU
#include "gpu_rect.h"
#include "psx-runtime/core/guest_time.h"
#include "psx-runtime/gpu/gpu.h"
#endif
#ifdef VOR_E2E_IS_GTE
#include "gte_cases.h"
#include "tests/core/gte_model.h"
#endif

namespace {

constexpr uint32_t kShellRunCount = 0x80006500;

uint32_t mailbox(int i) { return vor_e2e::read_word(MAILBOX_ADDR + 4u * (uint32_t)i); }

std::string mailbox_text() {
  char buf[256];
  std::snprintf(buf, sizeof buf, "state=%u passed=%u failed=%u first_failure=%u fail_mask=0x%08X", mailbox(2),
                mailbox(3), mailbox(4), mailbox(5), mailbox(6));
  return buf;
}

std::vector<uint8_t> ram_copy() { return {memory_get_ram_ptr(), memory_get_ram_ptr() + 0x200000}; }

size_t first_difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  size_t n = 0;
  while (n < a.size() && a[n] == b[n]) n++;
  return n;
}

// Entries of the call ring with the given outcome.
int ring_outcomes(int outcome) {
  int n = 0;
  for (uint64_t s = 0; s < psx_hle_ring_seq(); s++)
    if (psx_hle_ring_entry(s) && psx_hle_ring_entry(s)->outcome == outcome) n++;
  return n;
}

vor_e2e::HarnessOptions options() {
  vor_e2e::HarnessOptions o;
  o.bios_path = VOR_E2E_BIOS;
  o.exe_path = VOR_E2E_EXE;
#if defined(VOR_E2E_IS_GPU) || defined(VOR_E2E_IS_GP0_SCENE)
  o.with_gpu = true;
#endif
#ifdef VOR_E2E_IS_DMA_OT
  o.with_gpu = true;
  o.with_dma = true;
#endif
#ifdef VOR_E2E_IS_MOTION
  o.with_gpu = true;
  o.with_dma = true;
#endif
#ifdef VOR_E2E_IS_MDEC
  o.with_gpu = true;
  o.with_dma = true;
  o.with_mdec = true;
#endif
  return o;
}

TEST(VOR_E2E_SUITE, BootsFromTheResetVectorAndPassesItsChecks) {
  const vor_e2e::HarnessResult r = vor_e2e::run(options());
  ASSERT_EQ(r.init_error, 0);
  EXPECT_EQ(r.escape, (uint32_t)PSX_ESCAPE_END_OF_RUN);
  EXPECT_EQ(mailbox(0), (uint32_t)MB_MAGIC);
  EXPECT_EQ(mailbox(2), (uint32_t)MB_DONE) << mailbox_text();
  EXPECT_EQ(mailbox(4), 0u) << mailbox_text();
  EXPECT_EQ(mailbox(3), (uint32_t)VOR_E2E_CHECKS) << mailbox_text();
  EXPECT_EQ(vor_e2e::read_word(kShellRunCount), 1u);  // booted through the shell
  std::printf("%s: %.3f M guest cycles in %.3f s, %llu frames, %llu interpreted instructions\n", VOR_E2E_PROGRAM,
              r.cycles / 1e6, r.host_seconds, (unsigned long long)r.frames,
              (unsigned long long)g_dirty_ram_insns_run);
}

TEST(VOR_E2E_SUITE, HostFibersGiveTheSameMailbox) {
  vor_e2e::HarnessOptions o = options();
  o.hle_scheduler = false;
  const vor_e2e::HarnessResult r = vor_e2e::run(o);
  ASSERT_EQ(r.init_error, 0);
  EXPECT_EQ(r.escape, (uint32_t)PSX_ESCAPE_END_OF_RUN);
  EXPECT_EQ(mailbox(2), (uint32_t)MB_DONE) << mailbox_text();
  EXPECT_EQ(mailbox(4), 0u) << mailbox_text();
  EXPECT_EQ(mailbox(3), (uint32_t)VOR_E2E_CHECKS) << mailbox_text();
}

TEST(VOR_E2E_SUITE, BootSkipReturnsFromTheShellExactlyOnce) {
  vor_e2e::HarnessOptions o = options();
  o.boot_skip = true;
  psx_hle_ring_reset();
  const vor_e2e::HarnessResult r = vor_e2e::run(o);
  ASSERT_EQ(r.init_error, 0);
  EXPECT_EQ(r.escape, (uint32_t)PSX_ESCAPE_END_OF_RUN);
  EXPECT_EQ(vor_e2e::read_word(kShellRunCount), 0u);
  EXPECT_EQ(ring_outcomes(2), 1);  // the shell skipped once
  EXPECT_EQ(mailbox(2), (uint32_t)MB_DONE) << mailbox_text();
  EXPECT_EQ(mailbox(4), 0u) << mailbox_text();
}

struct MachineState {
  uint32_t r[32], hi, lo, sr;
  std::vector<uint8_t> ram;
  uint64_t cycles;
};

MachineState capture(const vor_e2e::HarnessResult& r) {
  MachineState m;
  const CPUState& c = vor_e2e::context();
  std::memcpy(m.r, c.r, sizeof m.r);
  m.hi = c.hi;
  m.lo = c.lo;
  m.sr = c.cop0[12];
  m.ram = ram_copy();
  m.cycles = r.cycles;
  return m;
}

TEST(VOR_E2E_SUITE, InterpretedRunMatchesTheCompiledRun) {
  const vor_e2e::HarnessResult compiled = vor_e2e::run(options());
  ASSERT_EQ(compiled.init_error, 0);
  ASSERT_EQ(mailbox(2), (uint32_t)MB_DONE) << mailbox_text();
  const MachineState a = capture(compiled);

  vor_e2e::HarnessOptions o = options();
  o.force_interp = true;
  const vor_e2e::HarnessResult interpreted = vor_e2e::run(o);
  ASSERT_EQ(interpreted.init_error, 0);
  EXPECT_GT(g_dirty_ram_insns_run, 100u);  // the program's code went through the interpreter
  EXPECT_EQ(mailbox(2), (uint32_t)MB_DONE) << mailbox_text();
  EXPECT_EQ(mailbox(4), 0u) << mailbox_text();
  const MachineState b = capture(interpreted);
  for (int i = 0; i < 32; i++) EXPECT_EQ(a.r[i], b.r[i]) << "r" << i;
  EXPECT_EQ(a.hi, b.hi);
  EXPECT_EQ(a.lo, b.lo);
  EXPECT_EQ(a.sr, b.sr);
  const size_t first_diff = first_difference(a.ram, b.ram);
  EXPECT_EQ(first_diff, a.ram.size()) << "first differing RAM byte at 0x" << std::hex << first_diff;
  EXPECT_EQ(a.cycles, b.cycles);
}

#ifdef VOR_E2E_IS_EVENTS
TEST(VOR_E2E_SUITE, EventCallsGiveTheSameRamWithAndWithoutEmulation) {
  const vor_e2e::HarnessResult compiled = vor_e2e::run(options());
  ASSERT_EQ(compiled.init_error, 0);
  const std::vector<uint8_t> ram_compiled = ram_copy();
  ASSERT_EQ(mailbox(2), (uint32_t)MB_DONE) << mailbox_text();

  vor_e2e::HarnessOptions o = options();
  o.call_emulation = true;
  psx_hle_ring_reset();
  const vor_e2e::HarnessResult emulated = vor_e2e::run(o);
  ASSERT_EQ(emulated.init_error, 0);
  EXPECT_TRUE(psx_bios_hle_enabled());
  EXPECT_GT(ring_outcomes(1), 0);  // calls were emulated
  const std::vector<uint8_t> ram_emulated = ram_copy();
  ASSERT_EQ(mailbox(2), (uint32_t)MB_DONE) << mailbox_text();
  const size_t first_diff = first_difference(ram_compiled, ram_emulated);
  EXPECT_EQ(first_diff, ram_compiled.size()) << "first differing RAM byte at 0x" << std::hex << first_diff;
}
#endif

#ifdef VOR_E2E_IS_GPU
TEST(VOR_E2E_SUITE, VramHoldsTheUploadedRectangleAndNothingAroundIt) {
  const vor_e2e::HarnessResult r = vor_e2e::run(options());
  ASSERT_EQ(r.init_error, 0);
  ASSERT_EQ(mailbox(2), (uint32_t)MB_DONE) << mailbox_text();
  const uint16_t* vram = gpu_get_vram();
  ASSERT_NE(vram, nullptr);
  // A one-pixel frame around the rectangle that the upload must not reach
  // (the reset cleared VRAM).
  for (int y = GPU_RECT_Y - 1; y <= GPU_RECT_Y + GPU_RECT_H; y++) {
    for (int x = GPU_RECT_X - 1; x <= GPU_RECT_X + GPU_RECT_W; x++) {
      const bool inside =
          x >= GPU_RECT_X && x < GPU_RECT_X + GPU_RECT_W && y >= GPU_RECT_Y && y < GPU_RECT_Y + GPU_RECT_H;
      if (!inside) {
        EXPECT_EQ(vram[y * GPU_VRAM_WIDTH + x], 0u) << "VRAM (" << x << ", " << y << ")";
      }
    }
  }
  // Inside it, the bytes uploaded, row by row (pixels little-endian).
  for (int row = 0; row < GPU_RECT_H; row++) {
    uint8_t want[2 * GPU_RECT_W];
    for (int col = 0; col < GPU_RECT_W; col++) {
      const uint32_t p = GPU_RECT_PIXEL(row * GPU_RECT_W + col);
      want[2 * col] = (uint8_t)p;
      want[2 * col + 1] = (uint8_t)(p >> 8);
    }
    EXPECT_EQ(std::memcmp(vram + (GPU_RECT_Y + row) * GPU_VRAM_WIDTH + GPU_RECT_X, want, sizeof want), 0)
        << "row " << row;
  }
}

TEST(VOR_E2E_SUITE, GpuVerticalBlanksAreCountedAsFrames) {
  const vor_e2e::HarnessResult r = vor_e2e::run(options());
  ASSERT_EQ(r.init_error, 0);
  ASSERT_EQ(mailbox(2), (uint32_t)MB_DONE) << mailbox_text();
  // The program waited for GPUSTAT bit 31 to flip, which only the GPU's own
  // vertical-blank tick does; each tick reached the frame count.
  EXPECT_GE(r.frames, 1u);
  EXPECT_EQ(r.frames, r.cycles / vblank_cycles);
}
#endif

#ifdef VOR_E2E_IS_GTE
// Leading count of LZCS: the number of leading bits equal to bit 31.
uint32_t leading_count(uint32_t v) {
  uint32_t n = 0;
  while (n < 32 && ((v >> (31 - n)) & 1) == (v >> 31)) n++;
  return n;
}

// IRGB/ORGB read: each of IR1..IR3 / 0x80, limited to 0..31, five bits apiece.
uint32_t orgb(const uint32_t* d) {
  uint32_t word = 0;
  for (int k = 0; k < 3; k++) {
    const int32_t v = (int16_t)d[9 + k] / 0x80;
    word |= (uint32_t)(v < 0 ? 0 : v > 31 ? 31 : v) << (5 * k);
  }
  return word;
}

// The register file right after the program loads an input set: the loaded
// words themselves (they are in their read form), SXYP reading SXY2, RES1
// zero, IRGB/ORGB from IR, LZCR from LZCS and FLAG cleared.
GteModelRegs loaded_registers(const uint32_t (&in)[64]) {
  GteModelRegs m;
  std::memcpy(m.d, in, sizeof m.d);
  std::memcpy(m.c, in + 32, sizeof m.c);
  m.d[15] = m.d[14];
  m.d[23] = 0;
  m.d[28] = m.d[29] = orgb(m.d);
  m.d[31] = leading_count(m.d[30]);
  m.c[31] = 0;
  return m;
}

TEST(VOR_E2E_SUITE, EveryCommandLeavesTheModelsRegisterFile) {
  const vor_e2e::HarnessResult r = vor_e2e::run(options());
  ASSERT_EQ(r.init_error, 0);
  ASSERT_EQ(mailbox(2), (uint32_t)MB_DONE) << mailbox_text();
  ASSERT_EQ(mailbox(MB_RESULTS), (uint32_t)GTE_RECORDS);

  static const uint32_t inputs[2][64] = {GTE_INPUT_SET_0, GTE_INPUT_SET_1};
  struct Case {
    uint32_t set, word;
  };
#define GTE_CASE_ROW(set, word) {set, word},
  static const Case cases[] = {GTE_CASES(GTE_CASE_ROW)};
#undef GTE_CASE_ROW
  ASSERT_EQ(sizeof cases / sizeof cases[0], (size_t)GTE_RECORDS);

  int mismatches = 0;
  for (uint32_t i = 0; i < GTE_RECORDS; i++) {
    const uint32_t rec = GTE_RESULTS_ADDR + 4 * GTE_RECORD_WORDS * i;
    const Case& c = cases[i];
    ASSERT_EQ(vor_e2e::read_word(rec + 0), c.word) << "record " << i;
    ASSERT_EQ(vor_e2e::read_word(rec + 4), c.set) << "record " << i;
    ASSERT_EQ(vor_e2e::read_word(rec + 8), i);
    ASSERT_EQ(vor_e2e::read_word(rec + 12), (uint32_t)GTE_RECORD_DONE) << "record " << i;
    GteModelRegs want = loaded_registers(inputs[c.set]);
    if (c.word != GTE_NO_COMMAND) gte_model_execute(want, c.word);
    for (int n = 0; n < 64; n++) {
      const uint32_t expected = n < 32 ? want.d[n] : want.c[n - 32];
      const uint32_t got = vor_e2e::read_word(rec + 16 + 4 * (uint32_t)n);
      if (got != expected && ++mismatches <= 40)
        ADD_FAILURE() << "record " << i << " (set " << c.set << ", command 0x" << std::hex << c.word << ") "
                      << (n < 32 ? "data " : "control ") << std::dec << (n % 32) << ": got 0x" << std::hex << got
                      << ", model 0x" << expected;
    }
  }
  EXPECT_EQ(mismatches, 0);
}
#endif

#ifdef VOR_E2E_DISC
// The same program as the boot file of its disc image: the BIOS (its EXE
// slot empty) reads SYSTEM.CNF through the CD-ROM drive and loads it by
// ReadN and DMA channel 3.
TEST(VOR_E2E_SUITE, BootsFromItsDiscAndPassesItsChecks) {
  vor_e2e::HarnessOptions o = options();
  o.bios_path = VOR_E2E_EMPTY_BIOS;
  o.with_dma = true;
  o.with_cdrom = true;
  o.disc_path = VOR_E2E_DISC;
  const vor_e2e::HarnessResult r = vor_e2e::run(o);
  ASSERT_EQ(r.init_error, 0);
  EXPECT_EQ(r.escape, (uint32_t)PSX_ESCAPE_END_OF_RUN);
  EXPECT_EQ(mailbox(2), (uint32_t)MB_DONE) << mailbox_text();
  EXPECT_EQ(mailbox(4), 0u) << mailbox_text();
  EXPECT_EQ(mailbox(3), (uint32_t)VOR_E2E_CHECKS) << mailbox_text();
  EXPECT_EQ(vor_e2e::read_word(kShellRunCount), 1u);
}
#endif

}  // namespace
