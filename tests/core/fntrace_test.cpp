// Dispatch hooks: game-start detection happens once per armed range and
// calls its neighbours; the armed function trace takes numbers, "all", -1
// and 0 from text.
#include <gtest/gtest.h>

#include <cstring>

#include "psx-runtime/core/fntrace.h"

namespace {

uint32_t rd32(uint32_t) { return 0; }
int s_cdrom_notes = 0;
int s_captures = 0;

class Fntrace : public ::testing::Test {
 protected:
  void SetUp() override {
    fntrace_reset();
    s_cdrom_notes = s_captures = 0;
    PsxFntraceHooks hooks{};
    hooks.cdrom_notify_game_started = [] { s_cdrom_notes++; };
    hooks.boot_state_trigger_capture = [](CPUState*) { s_captures++; };
    psx_fntrace_set_hooks(&hooks);
    std::memset(&ctx, 0, sizeof ctx);
    ctx.read_word = rd32;
  }
  void TearDown() override { psx_fntrace_set_hooks(nullptr); }
  CPUState ctx;
};

TEST_F(Fntrace, GameStartsOnceAtItsEntry) {
  fntrace_record(&ctx, 0x80010000);  // no entry set: never starts
  EXPECT_FALSE(fntrace_is_game_started());
  fntrace_set_game_range(0x80010000, 0);
  fntrace_record(&ctx, 0xBFC00000);
  EXPECT_FALSE(fntrace_is_game_started());
  fntrace_record(&ctx, 0xA0010000);  // same physical address
  EXPECT_TRUE(fntrace_is_game_started());
  fntrace_record(&ctx, 0x80010000);
  EXPECT_EQ(s_cdrom_notes, 1);
  EXPECT_EQ(s_captures, 1);
  fntrace_set_game_range(0x80010000, 0);  // re-armed
  EXPECT_FALSE(fntrace_is_game_started());
}

TEST_F(Fntrace, ArmingFromText) {
  struct Case {
    const char* text;
    uint32_t count;
    uint32_t first;
  } cases[] = {
      {"0x80010000, 0x80020000;0x80010000", 2, 0x80010000},
      {"12 junk 0x20", 2, 12},
      {"0", 0, 0},
      {"", 0, 0},
  };
  for (const Case& c : cases) {
    fntrace_arm_clear();
    fntrace_arm_from_text(c.text);
    EXPECT_EQ(fntrace_arm_count(), c.count) << c.text;
    EXPECT_EQ(fntrace_arm_get(0), c.first) << c.text;
  }
  fntrace_arm_clear();
  fntrace_arm_from_text("0x80010000");
  ctx.r[4] = 7;
  fntrace_record(&ctx, 0x80010000);
  fntrace_record(&ctx, 0x80020000);  // not armed
  ASSERT_EQ(fntrace_seq(), 1u);
  EXPECT_EQ(fntrace_entry(0)[1], 0x80010000u);
  EXPECT_EQ(fntrace_entry(0)[3], 7u);
  fntrace_arm_from_text("ALL");
  fntrace_record(&ctx, 0x80030000);
  EXPECT_EQ(fntrace_seq(), 2u);
  // A dispatch below physical 0x40 freezes the trace for later dispatches.
  fntrace_record(&ctx, 0x00000000);
  fntrace_record(&ctx, 0x80030000);
  EXPECT_EQ(fntrace_seq(), 3u);
}

TEST_F(Fntrace, ArmingByAddressTakesTheSameSpecialValues) {
  fntrace_arm(0x80010000);
  fntrace_arm(0xFFFFFFFFu);  // records every dispatch, arms no address
  EXPECT_EQ(fntrace_arm_count(), 1u);
  fntrace_record(&ctx, 0x80020000);
  EXPECT_EQ(fntrace_seq(), 1u);
  fntrace_arm(0);  // disarms everything, record-all included
  EXPECT_EQ(fntrace_arm_count(), 0u);
  fntrace_record(&ctx, 0x80020000);
  fntrace_record(&ctx, 0x80010000);
  EXPECT_EQ(fntrace_seq(), 1u);
}

}  // namespace
