// The test BIOS boots a guest program from a disc image: its ROM code asks
// the CD-ROM drive for SYSTEM.CNF, loads the PS-X EXE it names by ReadN and
// DMA channel 3 and jumps to it (the ROM's EXE slot is empty). The program
// passes its checks from the .cue/.bin and from the .chd, compiled and
// interpreted alike; without a disc the BIOS has nothing to boot.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "mailbox.h"
#include "psx-runtime/cdrom/cdrom_drive.h"
#include "psx-runtime/core/memory_internal.h"
#include "psx-runtime/core/scheduler.h"
#include "tests/e2e/harness.h"

namespace {

constexpr uint32_t kShellRunCount = 0x80006500;

uint32_t mailbox(int i) { return vor_e2e::read_word(MAILBOX_ADDR + 4u * (uint32_t)i); }

std::string mailbox_text() {
  char buf[256];
  std::snprintf(buf, sizeof buf, "state=%u passed=%u failed=%u first_failure=%u", mailbox(2), mailbox(3),
                mailbox(4), mailbox(5));
  return buf;
}

vor_e2e::HarnessOptions disc_options(const char* disc) {
  vor_e2e::HarnessOptions o;
  o.bios_path = VOR_E2E_BIOS;  // empty EXE slot: only the disc can give the program
  o.exe_path = VOR_E2E_EXE;    // the code image the generated units were made from
  o.with_dma = true;
  o.with_cdrom = true;
  o.disc_path = disc;
  o.lobby_after_frames = 3000;  // a boot that hangs ends in the lobby, not in a timeout
  return o;
}

void expect_passed(const vor_e2e::HarnessResult& r) {
  ASSERT_EQ(r.init_error, 0);
  EXPECT_EQ(r.escape, (uint32_t)PSX_ESCAPE_END_OF_RUN);
  EXPECT_EQ(mailbox(0), (uint32_t)MB_MAGIC);
  EXPECT_EQ(mailbox(2), (uint32_t)MB_DONE) << mailbox_text();
  EXPECT_EQ(mailbox(4), 0u) << mailbox_text();
  EXPECT_EQ(mailbox(3), (uint32_t)VOR_E2E_CHECKS) << mailbox_text();
  EXPECT_EQ(vor_e2e::read_word(kShellRunCount), 1u);
  EXPECT_GT(cdrom_get_dataready_fires(), 4u);  // PVD, root, SYSTEM.CNF, header, text
}

std::vector<uint8_t> ram_copy() { return {memory_get_ram_ptr(), memory_get_ram_ptr() + 0x200000}; }

TEST(E2E_cdrom_boot, BootsTheProgramFromTheCueSheet) {
  const vor_e2e::HarnessResult r = vor_e2e::run(disc_options(VOR_E2E_CUE));
  expect_passed(r);
  std::printf("disc boot: %.3f M guest cycles, %llu frames, %.3f s\n", r.cycles / 1e6,
              (unsigned long long)r.frames, r.host_seconds);
}

TEST(E2E_cdrom_boot, BootsTheProgramFromTheChd) {
  if (std::strlen(VOR_E2E_CHD) == 0) GTEST_SKIP() << "chdman not found at configure time";
  expect_passed(vor_e2e::run(disc_options(VOR_E2E_CHD)));
}

TEST(E2E_cdrom_boot, InterpretedRunMatchesTheCompiledRun) {
  const vor_e2e::HarnessResult compiled = vor_e2e::run(disc_options(VOR_E2E_CUE));
  expect_passed(compiled);
  const std::vector<uint8_t> ram = ram_copy();
  vor_e2e::HarnessOptions o = disc_options(VOR_E2E_CUE);
  o.force_interp = true;
  const vor_e2e::HarnessResult interpreted = vor_e2e::run(o);
  expect_passed(interpreted);
  EXPECT_EQ(compiled.cycles, interpreted.cycles);
  EXPECT_TRUE(ram == ram_copy());
}

TEST(E2E_cdrom_boot, WithoutADiscTheEmptySlotBootsNothing) {
  const vor_e2e::HarnessResult r = vor_e2e::run(disc_options(""));
  ASSERT_EQ(r.init_error, 0);
  EXPECT_EQ(r.escape, (uint32_t)PSX_ESCAPE_END_OF_RUN);
  EXPECT_NE(mailbox(2), (uint32_t)MB_DONE);
  EXPECT_EQ(cdrom_get_dataready_fires(), 0u);
}

}  // namespace
