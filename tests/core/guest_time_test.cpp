// Guest time and the interrupt controller: the event-exact device service
// against a recording fake device, the batch, interlocks, instruction cache,
// vertical blank and snapshot sections.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "psx-runtime/core/guest_time.h"
#include "psx-runtime/core/scheduler.h"

namespace {

// A device with a programmable distance to its next event that records every
// advance it receives, in order with the other devices.
struct FakeDevices {
  std::vector<std::string> log;
  uint32_t sio_next = 0xFFFFFFFFu;  // cycles to the SIO event
  uint32_t walk_left = 0;           // a paced walk: polled every cycle, done after this many
  int step_queries = 0;
  int reentries = 0;
  int service_calls_seen = 0;
};
FakeDevices* g_fake = nullptr;

void sio_advance(uint32_t n) {
  g_fake->log.push_back("sio " + std::to_string(n));
  // The event is consumed when its cycle is reached.
  if (g_fake->sio_next != 0xFFFFFFFFu) g_fake->sio_next = g_fake->sio_next > n ? g_fake->sio_next - n : 0xFFFFFFFFu;
  // A device that charges or asks for service while being advanced must not
  // re-enter the service.
  uint64_t before = psx_cycle_count;
  psx_devices_service_to_now();
  if (psx_cycle_count != before) g_fake->reentries++;
}
void cdrom_advance(uint32_t n) { g_fake->log.push_back("cdrom " + std::to_string(n)); }
void dma_advance(uint32_t n) {
  g_fake->log.push_back("dma " + std::to_string(n));
  g_fake->walk_left = g_fake->walk_left > n ? g_fake->walk_left - n : 0;
}
uint32_t sio_cycles_to_irq(uint32_t) { return g_fake->sio_next; }
// The walk asks for every cycle, yet changes nothing anyone sees before its end.
uint32_t walk_cycles_to_internal_event() { return g_fake->walk_left ? 1 : 0xFFFFFFFFu; }
uint32_t walk_cycles_to_step_event(uint32_t limit) {
  g_fake->step_queries++;
  if (!g_fake->walk_left) return 0xFFFFFFFFu;
  return g_fake->walk_left < limit ? g_fake->walk_left : limit;
}
uint32_t cdrom_no_step_event() { return 0xFFFFFFFFu; }

class GuestTime : public ::testing::Test {
 protected:
  void SetUp() override {
    g_fake = &fake;
    PsxDeviceHooks hooks{};
    hooks.sio_advance = sio_advance;
    hooks.cdrom_advance = cdrom_advance;
    hooks.dma_advance = dma_advance;
    hooks.sio_cycles_to_irq = sio_cycles_to_irq;
    hooks.dma_cycles_to_internal_event = walk_cycles_to_internal_event;
    hooks.dma_cycles_to_step_event = walk_cycles_to_step_event;
    hooks.cdrom_cycles_to_step_event = cdrom_no_step_event;
    psx_devices_set_hooks(&hooks);
    psx_cycles_reset_for_boot();
    interrupts_init();
    timers_init();
    vblank_cycles = PSX_VBLANK_CYCLES_NTSC;
    g_event_step_conservative = 0;
    std::memset(&ctx, 0, sizeof ctx);
    ctx.ld_pending_reg = PSX_REG_NONE;
    ctx.ld_last_retired = PSX_REG_NONE;
    psx_irq_set_cause_ptr(&ctx.cop0[13]);
    // Settle the first service so the tests start from a known point.
    psx_devices_service_to_now();
    fake.log.clear();
  }
  void TearDown() override {
    psx_irq_set_cause_ptr(nullptr);
    psx_devices_set_hooks(nullptr);
    g_fake = nullptr;
  }
  // Commits n cycles the way the bus and stalls do.
  void commit(uint32_t n) { psx_advance_cycles(n); }

  FakeDevices fake;
  CPUState ctx;
};

TEST_F(GuestTime, EventInsideTheSpanIsReachedByDMinusOneThenOne) {
  fake.sio_next = 10;
  psx_next_service_cycle = 0;  // service at the next commit
  commit(100);
  ASSERT_GE(fake.log.size(), 6u);
  // The event at 10: 9 cycles to just before it, then 1 onto it; every
  // advance goes to SIO, CD-ROM and DMA in that order.
  EXPECT_EQ(fake.log[0], "sio 9");
  EXPECT_EQ(fake.log[1], "cdrom 9");
  EXPECT_EQ(fake.log[2], "dma 9");
  EXPECT_EQ(fake.log[3], "sio 1");
  EXPECT_EQ(fake.log[4], "cdrom 1");
  EXPECT_EQ(fake.log[5], "dma 1");
  EXPECT_EQ(fake.reentries, 0);
  EXPECT_EQ(psx_cycle_count, s_devices_synced_cycle);
}

TEST_F(GuestTime, EventOneCycleAwayIsASingleAdvance) {
  fake.sio_next = 1;
  psx_next_service_cycle = 0;
  commit(5);
  ASSERT_GE(fake.log.size(), 1u);
  EXPECT_EQ(fake.log[0], "sio 1");
}

TEST_F(GuestTime, ServicePointIsBoundedWithNoEventPending) {
  fake.sio_next = 0xFFFFFFFFu;
  psx_next_service_cycle = 0;
  commit(3);
  EXPECT_LE(psx_next_service_cycle - psx_cycle_count, 16384u);
  EXPECT_GT(psx_next_service_cycle, psx_cycle_count);
  // And it comes closer when a device event is nearer than the bound.
  fake.sio_next = 100;
  psx_devices_mmio_sync();
  EXPECT_EQ(psx_next_service_cycle, psx_cycle_count + 100);
}

uint32_t g_dma_next, g_cdrom_next;
uint32_t dma_cycles_to_internal_event() { return g_dma_next; }
uint32_t cdrom_cycles_to_irq(uint32_t) { return g_cdrom_next; }

TEST_F(GuestTime, ServicePointIsTheNearestEventOfAnyDeviceAndAtLeastOneCycle) {
  constexpr uint32_t kNone = 0xFFFFFFFFu;
  struct Case {
    uint32_t dma, cdrom, sio, expected;
  };
  const Case cases[] = {
      {2, kNone, kNone, 2}, {5, 3, 4, 3}, {5, 7, 2, 2}, {kNone, kNone, 6, 6}, {2, 9, 1, 1},
      {1, 0, 0, 1},         {0, 5, 5, 1}, {kNone, 0, 9, 1}, {kNone, kNone, kNone, 16384},
  };
  psx_devices_hooks()->dma_cycles_to_internal_event = dma_cycles_to_internal_event;
  psx_devices_hooks()->cdrom_cycles_to_irq = cdrom_cycles_to_irq;
  for (const Case& c : cases) {
    g_dma_next = c.dma;
    g_cdrom_next = c.cdrom;
    fake.sio_next = c.sio;
    psx_devices_mmio_sync();
    EXPECT_EQ(psx_next_service_cycle - psx_cycle_count, c.expected)
        << "dma " << c.dma << ", cdrom " << c.cdrom << ", sio " << c.sio;
  }
}

TEST_F(GuestTime, BatchCommitsAtTheServicePointOutsideGeneratedCode) {
  fake.sio_next = 0xFFFFFFFFu;
  psx_next_service_cycle = psx_cycle_count + 10;
  uint64_t start = psx_cycle_count;
  for (int i = 0; i < 9; i++) psx_cyc_charge(1);
  EXPECT_EQ(psx_cycle_count, start);
  EXPECT_EQ(g_psx_cyc_batch, 9u);
  EXPECT_EQ(psx_get_cycle_count(), start + 9);
  psx_cyc_charge(1);
  EXPECT_EQ(g_psx_cyc_batch, 0u);
  EXPECT_EQ(psx_cycle_count, start + 10);
}

TEST_F(GuestTime, BatchGrowsFreelyInsideGeneratedCodeUntilTheFlush) {
  psx_next_service_cycle = psx_cycle_count + 10;
  uint64_t start = psx_cycle_count;
  g_psx_cyc_bb_defer = 1;
  for (int i = 0; i < 500; i++) psx_cyc_charge(1);
  EXPECT_EQ(psx_cycle_count, start);
  EXPECT_EQ(g_psx_cyc_batch, 500u);
  g_psx_cyc_bb_defer = 0;
  psx_cyc_batch_flush();
  EXPECT_EQ(psx_cycle_count, start + 500);
  EXPECT_EQ(s_devices_synced_cycle, psx_cycle_count);
}

TEST(MultLatency, ByOperandMagnitude) {
  struct Case {
    bool is_signed;
    uint32_t rs;
    uint32_t cycles;
  } cases[] = {
      {true, 0x7FF, 7},       {true, 0x800, 10},       {true, 0x100000, 14}, {true, 0xFFFFFFFF, 7},
      {true, 0xFFFFF000, 10}, {false, 0xFFFFFFFF, 14}, {false, 0, 7},        {false, 0xFFFFF, 10},
  };
  for (const Case& c : cases) {
    uint32_t got = c.is_signed ? psx_mult_latency_s((int32_t)c.rs) : psx_mult_latency_u(c.rs);
    EXPECT_EQ(got, c.cycles) << (c.is_signed ? "MULT " : "MULTU ") << std::hex << c.rs;
  }
}

TEST_F(GuestTime, HiLoReadOneCycleEarlyChargesNothingAndMovesReadyBack) {
  psx_muldiv_set(&ctx, 37);
  commit(36);
  uint64_t now = psx_cycle_count;
  psx_muldiv_stall(&ctx);
  EXPECT_EQ(psx_cycle_count, now);
  EXPECT_EQ(ctx.muldiv_ready_cycle, now);
  // Earlier than that, the remaining wait is charged.
  psx_muldiv_set(&ctx, 10);
  now = psx_cycle_count;
  psx_muldiv_stall(&ctx);
  EXPECT_EQ(psx_cycle_count, now + 10);
}

TEST_F(GuestTime, GteInterlocksUseTheCommittedCount) {
  EXPECT_EQ(psx_gte_cmd_latency(0x30), 22u);  // RTPT
  EXPECT_EQ(psx_gte_cmd_latency(0x4A00016), 43u);  // NCDT with upper bits
  EXPECT_EQ(psx_gte_cmd_latency(0x02), 0u);
  psx_gte_set(&ctx, 22);
  uint64_t now = psx_cycle_count;
  EXPECT_EQ(ctx.gte_ready_cycle, now + 22);
  psx_gte_read(&ctx, 7);
  EXPECT_EQ(ctx.ld_pending_credit, 22u);
  EXPECT_EQ(ctx.ld_pending_reg, 7);
  EXPECT_EQ(psx_cycle_count, now + 22);
  psx_gte_read(&ctx, 8);
  EXPECT_EQ(ctx.ld_pending_credit, 0u);
  // A second command while busy waits for the first.
  psx_gte_set(&ctx, 10);
  now = psx_cycle_count;
  psx_gte_set(&ctx, 5);
  EXPECT_EQ(psx_cycle_count, now + 10);
  EXPECT_EQ(ctx.gte_ready_cycle, psx_cycle_count + 5);
}

TEST_F(GuestTime, InstructionCacheMissesFillTheRestOfTheLine) {
  psx_icache_reset();
  g_psx_icache_active = 1;
  struct Fetch {
    uint32_t pc;
    uint64_t cycles;
  } fetches[] = {
      {0x80010008, 5},  // third word of its line: 7 - 2
      {0x8001000C, 0},  // filled by that miss
      {0x80010000, 7},  // the first two words were left invalid
      {0x80010004, 0},
      {0xBFC00000, 4},  // uncached: always 4
      {0xBFC00000, 4},
      {0x00010010, 7},  // KUSEG is cached
  };
  for (const Fetch& f : fetches) {
    uint64_t before = psx_get_cycle_count();
    psx_icache_fetch(&ctx, f.pc);
    EXPECT_EQ(psx_get_cycle_count() - before, f.cycles) << std::hex << f.pc;
  }
  // With the model off, fetches are free.
  g_psx_icache_active = 0;
  uint64_t before = psx_get_cycle_count();
  psx_icache_fetch(&ctx, 0xBFC00100);
  EXPECT_EQ(psx_get_cycle_count(), before);
}

TEST_F(GuestTime, ReplayCountersOnlyInsideALoadStoreReplay) {
  EXPECT_FALSE(psx_icache_shadow_replay_begin());
  EXPECT_FALSE(psx_cycle_replay_begin(1000));
  g_ls_replay_active = 1;
  uint64_t live = psx_cycle_count;
  psx_advance_cycles_slow(50);  // no replay counter: nothing moves
  EXPECT_EQ(psx_cycle_count, live);
  ASSERT_TRUE(psx_cycle_replay_begin(1000));
  psx_advance_cycles_slow(50);
  EXPECT_EQ(psx_cycle_replay_end(), 1050u);
  EXPECT_EQ(psx_cycle_count, live);
  g_ls_replay_active = 0;
}

TEST_F(GuestTime, ConservativeSteppingAdvancesOneCycleAtATime) {
  g_event_step_conservative = 1;
  psx_advance_cycles_slow(3);
  g_event_step_conservative = 0;
  std::vector<std::string> sio;
  for (auto& e : fake.log)
    if (e.rfind("sio", 0) == 0) sio.push_back(e);
  EXPECT_EQ(sio, (std::vector<std::string>{"sio 1", "sio 1", "sio 1"}));
  EXPECT_EQ(s_devices_synced_cycle, psx_cycle_count);
}

// ---- Interrupt controller and vertical blank -----------------------------

int g_vblank_ticks = 0;
void count_vblank() { g_vblank_ticks++; }

TEST_F(GuestTime, VblankIsRaisedExactlyAtItsCycleAndHeldDuringAHandler) {
  g_vblank_ticks = 0;
  psx_devices_hooks()->gpu_vblank_tick = count_vblank;
  i_mask = 1;
  uint64_t start = psx_cycle_count;
  commit(PSX_VBLANK_CYCLES_NTSC - 1 - (uint32_t)start);
  EXPECT_EQ(i_stat & 1, 0u);
  EXPECT_EQ(g_vblank_ticks, 0);
  commit(1);
  EXPECT_EQ(psx_cycle_count, (uint64_t)PSX_VBLANK_CYCLES_NTSC);
  EXPECT_EQ(i_stat & 1, 1u);
  EXPECT_EQ(g_vblank_ticks, 1);
  EXPECT_EQ(ctx.cop0[13] & 0x400, 0x400u);

  // The next one arrives while a handler runs (the delivery's own flag, no
  // hook installed): it waits, cycles stay accumulated, and it comes at the
  // first service after the handler.
  i_stat = 0;
  in_exception = 1;
  commit(PSX_VBLANK_CYCLES_NTSC + 100);
  EXPECT_EQ(g_vblank_ticks, 1);
  EXPECT_GE(cycles_since_vblank, (uint32_t)PSX_VBLANK_CYCLES_NTSC);
  in_exception = 0;
  psx_devices_mmio_sync();
  commit(1);
  EXPECT_EQ(g_vblank_ticks, 2);
  EXPECT_EQ(i_stat & 1, 1u);
  psx_devices_hooks()->gpu_vblank_tick = nullptr;
}

int g_card_active = 0;
int32_t g_card_seq = 0;
int card_active() { return g_card_active; }
int32_t card_seq() { return g_card_seq; }

TEST_F(GuestTime, ActiveCardTransferHoldsTheVblankForAtMostTenFrames) {
  g_vblank_ticks = 0;
  g_card_active = 1;
  psx_devices_hooks()->gpu_vblank_tick = count_vblank;
  psx_devices_hooks()->sio_card_protocol_active = card_active;
  psx_devices_hooks()->sio_get_seq = card_seq;
  g_card_seq++;  // progress now
  interrupts_service_scheduled_events();
  commit(PSX_VBLANK_CYCLES_NTSC * 3);
  EXPECT_EQ(g_vblank_ticks, 0);
  commit(PSX_VBLANK_CYCLES_NTSC * 8);  // past ten frames without progress
  EXPECT_GE(g_vblank_ticks, 1);
  g_card_active = 0;
  psx_devices_hooks()->gpu_vblank_tick = nullptr;
  psx_devices_hooks()->sio_card_protocol_active = nullptr;
  psx_devices_hooks()->sio_get_seq = nullptr;
}

TEST_F(GuestTime, IrqRaiseKeepsCauseInStepAndIgnoresLinesPastTen) {
  psx_irq_raise(3, 0);
  EXPECT_EQ(i_stat, 0x8u);
  EXPECT_EQ(ctx.cop0[13] & 0x400, 0u);  // masked
  i_mask = 0x8;
  psx_irq_refresh_cause_ip2();
  EXPECT_EQ(ctx.cop0[13] & 0x400, 0x400u);
  for (uint32_t line : {11u, 16u, 31u, 32u, 35u}) psx_irq_raise(line, 0);
  EXPECT_EQ(i_stat, 0x8u);
  i_stat = 0;
  psx_irq_refresh_cause_ip2();
  EXPECT_EQ(ctx.cop0[13] & 0x400, 0u);
  // Other CAUSE bits are never touched.
  ctx.cop0[13] = 0x80000020;
  psx_irq_raise(10, 0);
  i_mask = 0x400;
  psx_irq_refresh_cause_ip2();
  EXPECT_EQ(ctx.cop0[13], 0x80000420u);
}

std::vector<std::string> dma_steps(const std::vector<std::string>& log) {
  std::vector<std::string> out;
  for (const std::string& line : log)
    if (line.rfind("dma ", 0) == 0) out.push_back(line);
  return out;
}

TEST_F(GuestTime, PolledWalkIsSteppedStraightToItsEndWhileTheServicePointStaysTheNextCycle) {
  fake.walk_left = 40;
  psx_next_service_cycle = 0;
  commit(100);
  // Not 40 one-cycle steps: to just before the walk's end, onto it, then on.
  EXPECT_EQ(dma_steps(fake.log), (std::vector<std::string>{"dma 39", "dma 1", "dma 60"}));
  fake.walk_left = 1000;
  fake.log.clear();
  psx_next_service_cycle = 0;
  commit(100);
  EXPECT_EQ(dma_steps(fake.log), (std::vector<std::string>{"dma 100"}));
  // The service point is where polling put it: the batch limits and the
  // interrupt checks see the same commits as ever.
  EXPECT_EQ(psx_next_service_cycle, psx_cycle_count + 1);
  EXPECT_EQ(s_devices_synced_cycle, psx_cycle_count);
}

TEST_F(GuestTime, QuietWindowSkipsTheQueriesUntilARegisterAccessEndsIt) {
  fake.walk_left = 1000;
  psx_next_service_cycle = 0;
  commit(10);
  const int queries = fake.step_queries;
  fake.log.clear();
  commit(20);
  commit(30);
  EXPECT_EQ(fake.step_queries, queries) << "inside the window nothing is asked again";
  EXPECT_EQ(dma_steps(fake.log), (std::vector<std::string>{"dma 20", "dma 30"}));
  EXPECT_EQ(psx_next_service_cycle, psx_cycle_count + 1);
  // A register access may change any device: the next service asks again.
  psx_devices_mmio_sync();
  commit(5);
  EXPECT_GT(fake.step_queries, queries);
  EXPECT_EQ(fake.walk_left, 1000u - 65u);
  // The window never reaches past the walk's end.
  fake.log.clear();
  commit(1000);
  EXPECT_EQ(dma_steps(fake.log), (std::vector<std::string>{"dma 934", "dma 1", "dma 65"}));
}

TEST_F(GuestTime, VblankHeldByARunningHandlerIsOneStepAndRaisedAtTheFirstServiceAfterIt) {
  in_exception = 1;
  cycles_since_vblank = vblank_cycles;  // due, held back by the handler
  psx_next_service_cycle = 0;
  commit(100);
  EXPECT_EQ(dma_steps(fake.log), (std::vector<std::string>{"dma 100"}));
  EXPECT_EQ(i_stat & 1u, 0u);
  EXPECT_EQ(psx_next_service_cycle, psx_cycle_count + 1) << "polled, as the return can come at any commit";
  in_exception = 0;
  commit(1);
  EXPECT_EQ(i_stat & 1u, 1u);
}

TEST_F(GuestTime, NextEventIgnoresTheVblankWhenItsMaskBitIsClear) {
  i_mask = 0;
  EXPECT_EQ(cycles_to_next_event(), 0xFFFFFFFFu);
  i_mask = 1;
  EXPECT_EQ(cycles_to_next_event(), interrupts_cycles_to_vblank());
}

TEST_F(GuestTime, InterruptSnapshotRoundTripsAndRefusesAWrongLength) {
  i_stat = 0x15;
  i_mask = 0x7FF;
  cycles_since_vblank = 12345;
  uint8_t buf[PSX_INTERRUPTS_SNAPSHOT_BYTES];
  interrupts_snapshot_write(buf);
  const uint8_t expect[12] = {0x15, 0, 0, 0, 0xFF, 0x07, 0, 0, 0x39, 0x30, 0, 0};
  EXPECT_EQ(std::memcmp(buf, expect, 12), 0);
  i_stat = i_mask = cycles_since_vblank = 0;
  EXPECT_EQ(interrupts_snapshot_read(buf, 11), -1);
  EXPECT_EQ(interrupts_snapshot_read(buf, 13), -1);
  EXPECT_EQ(i_stat, 0u);
  ASSERT_EQ(interrupts_snapshot_read(buf, 12), 0);
  EXPECT_EQ(i_stat, 0x15u);
  EXPECT_EQ(i_mask, 0x7FFu);
  EXPECT_EQ(cycles_since_vblank, 12345u);
}

}  // namespace
