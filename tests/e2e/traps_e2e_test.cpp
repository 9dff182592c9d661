// The traps program through the whole runtime, one trap per run: a reserved
// instruction in compiled game code reaches the kernel's exception handler
// (exception code 10) and execution resumes after it once; BREAK in compiled
// game code and ADD overflow in compiled BIOS code are unrecoverable stops
// with their reports (exit code 1).
#include <gtest/gtest.h>

#include "mailbox.h"
#include "psx-runtime/core/scheduler.h"
#include "tests/e2e/harness.h"

namespace {

constexpr uint32_t kSelectAddress = 0x80180000;  // TRAPS_SELECT_ADDR of traps.c

uint32_t mailbox(int i) { return vor_e2e::read_word(MAILBOX_ADDR + 4u * (uint32_t)i); }

vor_e2e::HarnessOptions selecting(uint32_t trap) {
  vor_e2e::HarnessOptions o;
  o.bios_path = VOR_E2E_BIOS;
  o.exe_path = VOR_E2E_EXE;
  o.ram_words = {{kSelectAddress, trap}};
  return o;
}

TEST(E2E_traps, ReservedInstructionReachesTheKernelAndResumesAfterIt) {
  const vor_e2e::HarnessResult r = vor_e2e::run(selecting(1));
  ASSERT_EQ(r.init_error, 0);
  EXPECT_EQ(r.escape, (uint32_t)PSX_ESCAPE_END_OF_RUN);
  EXPECT_EQ(mailbox(MB_RESULTS), 1u);  // the selector arrived
  EXPECT_EQ(mailbox(2), (uint32_t)MB_DONE);
  EXPECT_EQ(mailbox(4), 0u);
  EXPECT_EQ(mailbox(3), (uint32_t)MB_CHECKS_TRAPS);
  EXPECT_EQ(mailbox(MB_RESULTS + 1), 1u);  // the code after it ran once
  EXPECT_EQ((vor_e2e::context().cop0[13] >> 2) & 0x1F, 10u);
}

TEST(E2E_trapsDeathTest, BreakInGameCodeStopsWithItsReport) {
  EXPECT_EXIT(vor_e2e::run(selecting(2)), ::testing::ExitedWithCode(1),
              "BREAK @ PC=0x800[0-9A-F]{5}, code=0x01234");
}

TEST(E2E_trapsDeathTest, OverflowInBiosCodeStopsNamingItsFunction) {
  EXPECT_EXIT(vor_e2e::run(selecting(3)), ::testing::ExitedWithCode(1),
              "OVERFLOW @ PC=0x[0-9A-F]{8}, function 0x0000[0-9A-F]{4}");
}

}  // namespace
