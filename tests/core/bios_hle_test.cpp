// Kernel-call emulation and boot skip: the plan, the event functions over an
// EvCB array in guest RAM with their cycle charges, the one-time shell skip
// and the call ring's merging.
#include <gtest/gtest.h>

#include <cstring>

#include "psx-runtime/core/bios_hle.h"
#include "psx-runtime/core/fntrace.h"
#include "psx-runtime/core/guest_time.h"
#include "psx-runtime/core/scheduler.h"

namespace {

// Calls bios_hle_dispatch directly, without guest code: a test puts a function number in r9 and
// arguments in r4 to r7, dispatches on a vector or the shell's entry, and reads r2 and the return
// value, where 1 means handled and 0 declined. Event blocks live in the array below, which the
// context reaches through its word callbacks. The backend's dispatch functions are stubs, so a
// delivered callback ends in a counter. Backend, hook, call ring and guest time are process-wide,
// so each fixture test starts by setting them up again.
uint8_t s_ram[0x200000];
// The mask folds every segment onto the 2 MB array and drops the low two bits, so 0xA0000120 and
// 0x80000120 read the same word.
uint32_t rd32(uint32_t a) {
  uint32_t v = 0;
  std::memcpy(&v, s_ram + ((a & 0x1FFFFF) & ~3u), 4);
  return v;
}
void wr32(uint32_t a, uint32_t v) { std::memcpy(s_ram + ((a & 0x1FFFFF) & ~3u), &v, 4); }

int s_callbacks = 0;
void backend_dispatch(CPUState*, uint32_t) {}
// Stands in for the guest callback. The expectations pin what it would see: the anchor as its
// return address, both as argument and in r31. Only 0x80040000 is counted.
void backend_dispatch_call(CPUState* ctx, uint32_t address, uint32_t ret) {
  if (address == 0x80040000) s_callbacks++;
  EXPECT_EQ(ret, 0x80000F00u);
  EXPECT_EQ(ctx->r[31], 0x80000F00u);
  EXPECT_EQ(g_exec_phase, 3);
}

constexpr uint32_t kEvcb = 0x80009000;

class BiosHle : public ::testing::Test {
 protected:
  void SetUp() override {
    std::memset(s_ram, 0, sizeof s_ram);
    std::memset(&ctx, 0, sizeof ctx);
    ctx.read_word = rd32;
    ctx.write_word = wr32;
    psx_cycles_reset_for_boot();
    psx_dispatch_reset();
    image = PsxBiosImage{};
    image.deliver_event_ret = 0x80000F00;
    image.shell_entry_phys = 0x00030000;
    backend = PsxBiosBackend{&image, backend_dispatch, backend_dispatch_call, nullptr, 0};
    // Must precede the configure call: activation itself configures both features off.
    psx_bios_activate(&backend);
    psx_bios_hle_configure(1, 1);
    psx_hle_ring_reset();
    // Pointer to the block array, then its size in bytes: 16 blocks of 28, or 448. The cycle tests
    // get their 16 from here.
    wr32(0xA0000120, kEvcb);
    wr32(0xA0000124, 16 * 28);
    s_callbacks = 0;
  }
  // Presetting r2 to 0xDEADBEEF exposes a function that returns without writing its result.
  uint32_t call_b0(uint32_t fn, uint32_t a0 = 0, uint32_t a1 = 0, uint32_t a2 = 0, uint32_t a3 = 0) {
    ctx.r[9] = fn;
    ctx.r[4] = a0;
    ctx.r[5] = a1;
    ctx.r[6] = a2;
    ctx.r[7] = a3;
    ctx.r[2] = 0xDEADBEEF;
    EXPECT_EQ(bios_hle_dispatch(&ctx, 0xB0), 1) << "B0 function " << fn;
    return ctx.r[2];
  }
  uint32_t status(uint32_t index) { return rd32(kEvcb + 28 * index + 4); }

  CPUState ctx;
  PsxBiosImage image;
  PsxBiosBackend backend;
};

TEST(BiosHlePlan, Table) {
  struct Case {
    PsxBiosHlePlanInput in;
    PsxBiosHlePlan out;
  } cases[] = {
      {{1, 0, 0, 1, 1, 1}, {1, 1, 0, 0}},
      {{1, 1, 0, 1, 1, 1}, {1, 0, 0, 0}},  // keep intro
      {{1, 0, 0, 0, 0, 1}, {0, 0, 1, 1}},  // no anchors: both warnings
      {{0, 0, 1, 0, 1, 1}, {0, 1, 0, 0}},  // boot skip alone
      {{0, 0, 1, 0, 1, 0}, {0, 0, 0, 0}},  // skip not allowed
      {{0, 0, 0, 1, 1, 1}, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    // Starting from nines makes a field that the plan leaves unwritten fail the comparison.
    PsxBiosHlePlan plan{9, 9, 9, 9};
    psx_bios_hle_plan(&plan, &c.in);
    EXPECT_EQ(std::memcmp(&plan, &c.out, sizeof plan), 0)
        << plan.call_emulation << plan.boot_skip << plan.warn_no_deliver_event_anchor << plan.warn_no_shell_anchor;
  }
}

// The first open finds block 0 free after one look: 6 + 40 = 46 cycles. With all 16 taken, the
// failing open still pays for its search, 96 + 40 = 136.
TEST_F(BiosHle, OpenEventCostsSixPerBlockExaminedPlusForty) {
  uint64_t t0 = psx_get_cycle_count();
  EXPECT_EQ(call_b0(8, 0xF0000003, 0x20, 0x2000, 0), 0xF1000000u);
  EXPECT_EQ(psx_get_cycle_count() - t0, 46u);
  EXPECT_EQ(status(0), 0x1000u);
  EXPECT_EQ(rd32(kEvcb + 0), 0xF0000003u);
  EXPECT_EQ(rd32(kEvcb + 12), 0x2000u);
  for (int i = 1; i < 16; i++) call_b0(8, 1, 2, 0x2000, 0);
  t0 = psx_get_cycle_count();
  EXPECT_EQ(call_b0(8, 1, 2, 0x2000, 0), 0xFFFFFFFFu);
  EXPECT_EQ(psx_get_cycle_count() - t0, 6u * 16 + 40);
}

// The low bits of a handle are the block index. Status goes from 0x1000 (disabled) to 0x2000
// (enabled) to 0x4000 (delivered), and a successful test uses up the delivery. Enabling a free
// block reports 1 but leaves its status 0.
TEST_F(BiosHle, EventLifecycle) {
  const uint32_t h = call_b0(8, 0xF2000000, 0x2, 0x2000, 0);  // flag mode
  EXPECT_EQ(call_b0(12, h), 1u);                                // enable
  EXPECT_EQ(status(0), 0x2000u);
  EXPECT_EQ(call_b0(7, 0xF2000000, 0x2), 0u);                   // deliver
  EXPECT_EQ(status(0), 0x4000u);
  EXPECT_EQ(call_b0(11, h), 1u);                                // test: once
  EXPECT_EQ(call_b0(11, h), 0u);
  EXPECT_EQ(call_b0(13, h), 1u);                                // disable
  EXPECT_EQ(status(0), 0x1000u);
  EXPECT_EQ(call_b0(9, h), 1u);                                 // close
  EXPECT_EQ(status(0), 0u);
  EXPECT_EQ(call_b0(12, 0xF1000005), 1u);                       // enable a free block
  EXPECT_EQ(status(5), 0u);
}

// All 16 blocks are charged although two match: 192 + 36 = 228. r31 must survive the callback.
TEST_F(BiosHle, DeliverEventCallsCallbacksThroughTheAnchor) {
  const uint32_t a = call_b0(8, 0xF0000001, 0x4, 0x1000, 0x80040000);
  const uint32_t b = call_b0(8, 0xF0000001, 0x4, 0x1000, 0);  // no callback address
  call_b0(12, a);
  call_b0(12, b);
  ctx.r[31] = 0x80012340;
  uint64_t t0 = psx_get_cycle_count();
  call_b0(7, 0xF0000001, 0x4);
  EXPECT_EQ(s_callbacks, 1);
  EXPECT_EQ(ctx.r[31], 0x80012340u);
  EXPECT_EQ(psx_get_cycle_count() - t0, 12u * 16 + 36);
}

TEST_F(BiosHle, WithoutTheDeliverEventAnchorNothingIsEmulated) {
  image.deliver_event_ret = 0;
  psx_bios_activate(&backend);
  psx_bios_hle_configure(1, 0);
  EXPECT_EQ(g_psx_bios_hle_hook, bios_hle_dispatch);  // installed all the same
  EXPECT_FALSE(psx_bios_hle_enabled());
  EXPECT_STREQ(psx_bios_hle_backend_name(), "LLE (recompiled BIOS)");
  ctx.r[9] = 8;
  EXPECT_EQ(bios_hle_dispatch(&ctx, 0xB0), 0);
  EXPECT_EQ(bios_hle_dispatch(&ctx, 0xA0), 0);
  EXPECT_EQ(psx_hle_ring_seq(), 2u);
  EXPECT_EQ(psx_hle_ring_entry(0)->outcome, 0);
  psx_bios_hle_configure(0, 0);
  EXPECT_EQ(g_psx_bios_hle_hook, nullptr);
}

TEST_F(BiosHle, ShellIsSkippedOnce) {
  EXPECT_STREQ(psx_bios_hle_backend_name(), "HLE (LLE fallback)");
  EXPECT_TRUE(psx_bios_hle_boot_turbo_active());
  EXPECT_EQ(bios_hle_dispatch(&ctx, 0x00030000), 1);
  EXPECT_EQ(ctx.r[2], 0u);
  EXPECT_EQ(bios_hle_dispatch(&ctx, 0x00030000), 0);
  psx_bios_hle_configure(1, 1);  // a new configuration allows one more skip
  EXPECT_EQ(bios_hle_dispatch(&ctx, 0x00030000), 1);
}

// Once the game has started, reaching the shell's entry again (a game that
// calls back into the shell) is no boot: it is not skipped.
TEST_F(BiosHle, ShellIsNotSkippedOnceTheGameStarted) {
  // The started flag is not touched by SetUp, so it is cleared here and again below. The final
  // skip also shows that the refused entry did not use up the one allowed.
  fntrace_reset();
  fntrace_mark_game_started(&ctx);
  EXPECT_FALSE(psx_bios_hle_boot_turbo_active());
  ctx.r[2] = 0x1234;
  EXPECT_EQ(bios_hle_dispatch(&ctx, 0x00030000), 0);
  EXPECT_EQ(ctx.r[2], 0x1234u);
  fntrace_reset();
  EXPECT_EQ(bios_hle_dispatch(&ctx, 0x00030000), 1);  // before the game: skipped
}

TEST_F(BiosHle, IdenticalCallsMergeIntoOneRecord) {
  ctx.r[9] = 0x3F;
  for (int i = 0; i < 10; i++) bios_hle_dispatch(&ctx, 0xA0);
  ASSERT_EQ(psx_hle_ring_seq(), 1u);
  EXPECT_EQ(psx_hle_ring_entry(0)->repeat, 10u);
  EXPECT_EQ(psx_hle_ring_entry(1), nullptr);
  ctx.r[4] = 1;  // a different argument starts a new record
  bios_hle_dispatch(&ctx, 0xA0);
  EXPECT_EQ(psx_hle_ring_seq(), 2u);
}

}  // namespace
