// A program whose code is one straight run of 70,000 instructions: its
// generated form is cut into parts inside that run, and it boots from its
// test disc (it is too large for the ROM's EXE slot). Compiled, it passes
// its checks and leaves the registers, RAM and cycle count of the
// interpreted run.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "mailbox.h"
#include "psx-runtime/core/memory_internal.h"
#include "psx-runtime/core/scheduler.h"
#include "tests/e2e/harness.h"

namespace {

uint32_t mailbox(int i) { return vor_e2e::read_word(MAILBOX_ADDR + 4u * (uint32_t)i); }

vor_e2e::HarnessOptions disc_options() {
  vor_e2e::HarnessOptions o;
  o.bios_path = VOR_E2E_BIOS;  // empty EXE slot: the disc gives the program
  o.exe_path = VOR_E2E_EXE;
  o.with_dma = true;
  o.with_cdrom = true;
  o.disc_path = VOR_E2E_CUE;
  o.lobby_after_frames = 3000;  // a boot that hangs ends in the lobby, not in a timeout
  return o;
}

struct Machine {
  uint32_t r[32], hi, lo;
  std::vector<uint8_t> ram;
  uint64_t cycles;
};

Machine run_and_capture(bool interpreted) {
  vor_e2e::HarnessOptions o = disc_options();
  o.force_interp = interpreted;
  const vor_e2e::HarnessResult r = vor_e2e::run(o);
  EXPECT_EQ(r.init_error, 0);
  EXPECT_EQ(r.escape, (uint32_t)PSX_ESCAPE_END_OF_RUN);
  EXPECT_EQ(mailbox(2), (uint32_t)MB_DONE);
  EXPECT_EQ(mailbox(3), (uint32_t)MB_CHECKS_LONG_RUN) << "failed " << mailbox(4) << ", first " << mailbox(5);
  EXPECT_EQ(mailbox(4), 0u);
  Machine m;
  const CPUState& c = vor_e2e::context();
  std::memcpy(m.r, c.r, sizeof m.r);
  m.hi = c.hi;
  m.lo = c.lo;
  m.ram.assign(memory_get_ram_ptr(), memory_get_ram_ptr() + 0x200000);
  m.cycles = r.cycles;
  return m;
}

TEST(E2E_long_run, CompiledPartsRunAsTheInterpreterDoes) {
  const Machine compiled = run_and_capture(false);
  const Machine interpreted = run_and_capture(true);
  for (int i = 0; i < 32; i++) EXPECT_EQ(compiled.r[i], interpreted.r[i]) << "r" << i;
  EXPECT_EQ(compiled.hi, interpreted.hi);
  EXPECT_EQ(compiled.lo, interpreted.lo);
  EXPECT_TRUE(compiled.ram == interpreted.ram);
  EXPECT_EQ(compiled.cycles, interpreted.cycles);
}

}  // namespace
