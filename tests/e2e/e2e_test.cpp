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

namespace {

constexpr uint32_t kShellRunCount = 0x80006500;

uint32_t mailbox(int i) { return vor_e2e::read_word(MAILBOX_ADDR + 4u * (uint32_t)i); }

std::string mailbox_text() {
  char buf[256];
  std::snprintf(buf, sizeof buf, "state=%u passed=%u failed=%u first_failure=%u fail_mask=0x%08X", mailbox(2),
                mailbox(3), mailbox(4), mailbox(5), mailbox(6));
  return buf;
}

vor_e2e::HarnessOptions options() {
  vor_e2e::HarnessOptions o;
  o.bios_path = VOR_E2E_BIOS;
  o.exe_path = VOR_E2E_EXE;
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
  int skips = 0;
  for (uint64_t s = 0; s < psx_hle_ring_seq(); s++)
    if (psx_hle_ring_entry(s) && psx_hle_ring_entry(s)->outcome == 2) skips++;
  EXPECT_EQ(skips, 1);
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
  m.ram.assign(memory_get_ram_ptr(), memory_get_ram_ptr() + 0x200000);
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
  size_t first_diff = 0;
  while (first_diff < a.ram.size() && a.ram[first_diff] == b.ram[first_diff]) first_diff++;
  EXPECT_EQ(first_diff, a.ram.size()) << "first differing RAM byte at 0x" << std::hex << first_diff;
  EXPECT_EQ(a.cycles, b.cycles);
}

#ifdef VOR_E2E_IS_EVENTS
TEST(VOR_E2E_SUITE, EventCallsGiveTheSameRamWithAndWithoutEmulation) {
  const vor_e2e::HarnessResult compiled = vor_e2e::run(options());
  ASSERT_EQ(compiled.init_error, 0);
  std::vector<uint8_t> ram_compiled(memory_get_ram_ptr(), memory_get_ram_ptr() + 0x200000);
  ASSERT_EQ(mailbox(2), (uint32_t)MB_DONE) << mailbox_text();

  vor_e2e::HarnessOptions o = options();
  o.call_emulation = true;
  psx_hle_ring_reset();
  const vor_e2e::HarnessResult emulated = vor_e2e::run(o);
  ASSERT_EQ(emulated.init_error, 0);
  EXPECT_TRUE(psx_bios_hle_enabled());
  int emulated_calls = 0;
  for (uint64_t s = 0; s < psx_hle_ring_seq(); s++)
    if (psx_hle_ring_entry(s) && psx_hle_ring_entry(s)->outcome == 1) emulated_calls++;
  EXPECT_GT(emulated_calls, 0);
  std::vector<uint8_t> ram_emulated(memory_get_ram_ptr(), memory_get_ram_ptr() + 0x200000);
  ASSERT_EQ(mailbox(2), (uint32_t)MB_DONE) << mailbox_text();
  size_t first_diff = 0;
  while (first_diff < ram_compiled.size() && ram_compiled[first_diff] == ram_emulated[first_diff]) first_diff++;
  EXPECT_EQ(first_diff, ram_compiled.size()) << "first differing RAM byte at 0x" << std::hex << first_diff;
}
#endif

}  // namespace
