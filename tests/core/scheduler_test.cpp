// Interrupt delivery, the run loop with its escapes, guest threads under the
// HLE scheduler and host fibers, system calls and unknown-dispatch stubs.
// Guest code is hand-written in the generated form: each "function" sets the
// PC it leaves to (0 = returned) and calls the runtime as compiled code does.
// A small backend dispatches them by address the way the BIOS dispatcher
// does (run, RFE-escape check, follow the PC until 0).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/fiber.h"
#include "psx-runtime/core/guest_time.h"
#include "psx-runtime/core/scheduler.h"

namespace {

constexpr uint32_t kRamBytes = 0x200000;
uint8_t s_ram[kRamBytes];

// Guest memory with the interrupt controller's two registers.
uint32_t rd32(uint32_t a) {
  uint32_t phys = a & 0x1FFFFFFF;
  if (phys == 0x1F801070) return i_stat;
  if (phys == 0x1F801074) return i_mask;
  uint32_t v = 0;
  if (phys < kRamBytes) std::memcpy(&v, s_ram + (phys & ~3u), 4);
  return v;
}
void wr32(uint32_t a, uint32_t v) {
  uint32_t phys = a & 0x1FFFFFFF;
  if (phys == 0x1F801070) {  // acknowledge: written zeros clear bits
    i_stat &= v;
    psx_irq_refresh_cause_ip2();
    return;
  }
  if (phys == 0x1F801074) {
    i_mask = v & 0x7FF;
    psx_irq_refresh_cause_ip2();
    return;
  }
  if (phys < kRamBytes) std::memcpy(s_ram + (phys & ~3u), &v, 4);
}
uint16_t rd16(uint32_t a) { return (uint16_t)(rd32(a & ~3u) >> (8 * (a & 2))); }
void wr16(uint32_t a, uint16_t v) {
  uint32_t w = rd32(a & ~3u), sh = 8 * (a & 2);
  wr32(a & ~3u, (w & ~(0xFFFFu << sh)) | ((uint32_t)v << sh));
}
uint8_t rd8(uint32_t a) { return (uint8_t)(rd32(a & ~3u) >> (8 * (a & 3))); }
void wr8(uint32_t a, uint8_t v) {
  uint32_t w = rd32(a & ~3u), sh = 8 * (a & 3);
  wr32(a & ~3u, (w & ~(0xFFu << sh)) | ((uint32_t)v << sh));
}

std::map<uint32_t, std::function<void(CPUState*)>> s_guest;  // by physical address
std::vector<uint32_t> s_dispatched;

void backend_dispatch(CPUState* ctx, uint32_t address) {
  g_psx_dispatch_depth++;
  uint32_t a = address;
  for (;;) {
    s_dispatched.push_back(a);
    ctx->pc = 0;
    auto it = s_guest.find(a & 0x1FFFFFFF);
    if (it == s_guest.end())
      psx_unknown_dispatch(ctx, a, a & 0x1FFFFFFF);
    else
      it->second(ctx);
    psx_rfe_escape_check(ctx);
    if (ctx->pc == 0) break;
    a = ctx->pc;
  }
  g_psx_dispatch_depth--;
}

const PsxBiosImage kImage = {};
const PsxBiosBackend kBackend = {&kImage, backend_dispatch, nullptr, nullptr, 0};

// Kernel layout used by the fixtures.
constexpr uint32_t kPcb = 0x80002000;       // process control block: word 0 = current TCB
constexpr uint32_t kTcbBase = 0x80003000;
constexpr uint32_t kTcbCount = 4;
constexpr uint32_t kHandler = 0x80001000;
constexpr uint32_t kMailbox = 0x80008000;

uint32_t tcb(int i) { return kTcbBase + 192u * (uint32_t)i; }

// The kernel's handler: acknowledges every pending line (or none), then
// "jr k0; rfe" as compiled code: the RFE in the delay slot pops SR and marks
// the escape; the jump checks interrupts and leaves to EPC.
bool s_handler_acks = true;
int s_handler_runs = 0;
void kernel_handler(CPUState* c) {
  s_handler_runs++;
  c->r[2] = 0xDEAD0002;  // the handler uses v0 and k0
  if (s_handler_acks) c->write_word(0x1F801070, ~c->read_word(0x1F801070));
  uint32_t k0 = c->cop0[14];
  c->r[26] = k0;
  uint32_t sr = c->cop0[12];
  c->cop0[12] = (sr & ~0xFu) | ((sr >> 2) & 0xFu);
  psx_rfe_mark_escape();
  psx_cyc_batch_flush();
  psx_check_interrupts_at(c, k0);
  c->pc = k0;
}

class Scheduler : public ::testing::Test {
 protected:
  void SetUp() override {
    std::memset(s_ram, 0, sizeof s_ram);
    s_guest.clear();
    s_dispatched.clear();
    s_handler_acks = true;
    s_handler_runs = 0;
    psx_devices_set_hooks(nullptr);
    psx_exec_set_hooks(nullptr);
    psx_cycles_reset_for_boot();
    interrupts_init();
    psx_delivery_reset();
    timers_init();
    psx_scheduler_reset_config();
    psx_hle_scheduler_set_default(true);
    psx_clear_return_to_lobby();
    psx_scheduler_top_level_resume_clear();
    g_sched_return_tcb = 0;
    std::memset(&ctx, 0, sizeof ctx);
    ctx.read_word = rd32;
    ctx.write_word = wr32;
    ctx.read_half = rd16;
    ctx.write_half = wr16;
    ctx.read_byte = rd8;
    ctx.write_byte = wr8;
    ctx.ld_pending_reg = PSX_REG_NONE;
    ctx.ld_last_retired = PSX_REG_NONE;
    psx_irq_set_cause_ptr(&ctx.cop0[13]);
    psx_dispatch_reset();
    psx_bios_activate(&kBackend);
    // RAM exception vector: LUI k0, 0x8000; ADDIU k0, k0, 0x1000.
    wr32(0x80000080, 0x3C1A8000);
    wr32(0x80000084, 0x275A1000);
    s_guest[kHandler & 0x1FFFFFFF] = kernel_handler;
  }
  void TearDown() override {
    psx_irq_set_cause_ptr(nullptr);
    psx_dispatch_reset();
  }
  void install_threads() {
    wr32(0x108, kPcb);
    wr32(0x110, kTcbBase);
    wr32(0x114, 192 * kTcbCount);
    for (uint32_t i = 0; i < kTcbCount; i++) wr32(tcb((int)i), 0x1000);
    wr32(tcb(0), 0x4000);
    wr32(kPcb, tcb(0));
  }
  uint32_t mailbox(int i) { return rd32(kMailbox + 4u * (uint32_t)i); }

  CPUState ctx;
};

TEST_F(Scheduler, DeliveryEntersTheHandlerAndRestoresTheInterruptedContext) {
  ctx.cop0[12] = 0x401;  // IEc, IM2
  ctx.r[2] = 0x1234;
  i_mask = 1;
  psx_irq_raise(0, 0);
  const uint32_t p = 0x80010040;
  psx_check_interrupts_at(&ctx, p);
  EXPECT_EQ(s_handler_runs, 1);
  EXPECT_EQ(ctx.cop0[14], p);                // EPC = resume PC
  EXPECT_EQ(ctx.cop0[13] & 0x7C, 0u);        // exception code 0: interrupt
  EXPECT_EQ(ctx.cop0[12], 0x401u);           // pushed on entry, popped by RFE
  EXPECT_EQ(ctx.r[2], 0x1234u);              // mode 1: registers put back
  EXPECT_EQ(ctx.pc, p);
  EXPECT_EQ(psx_get_in_exception(), 0);
  EXPECT_EQ(i_stat, 0u);
  // Acknowledged: the next delivery waits 128 cycles.
  psx_irq_raise(0, 0);
  psx_check_interrupts_at(&ctx, p);
  EXPECT_EQ(s_handler_runs, 1);
  psx_advance_cycles(128);
  psx_check_interrupts_at(&ctx, p + 4);
  EXPECT_EQ(s_handler_runs, 2);
}

TEST_F(Scheduler, UnacknowledgedInterruptWaits8192Cycles) {
  ctx.cop0[12] = 0x401;
  s_handler_acks = false;
  i_mask = 1;
  psx_irq_raise(0, 0);
  psx_check_interrupts_at(&ctx, 0x80010000);
  EXPECT_EQ(s_handler_runs, 1);
  psx_advance_cycles(8191);
  psx_check_interrupts_at(&ctx, 0x80010004);
  EXPECT_EQ(s_handler_runs, 1);
  psx_advance_cycles(1);
  psx_check_interrupts_at(&ctx, 0x80010008);
  EXPECT_EQ(s_handler_runs, 2);
}

TEST_F(Scheduler, BevSelectsTheRomVectorAndDecodesNoTrampoline) {
  ctx.cop0[12] = 0x400401;
  s_guest[0x1FC00180] = kernel_handler;
  ctx.r[26] = 0x5555;
  i_mask = 4;
  psx_irq_raise(2, 0);
  psx_check_interrupts_at(&ctx, 0x80010000);
  EXPECT_EQ(s_handler_runs, 1);
  EXPECT_EQ(s_dispatched.front(), 0xBFC00180u);
}

TEST_F(Scheduler, NoResumeAddressUsesTheSentinelAndAlwaysRestores) {
  ctx.cop0[12] = 0x401;
  ctx.r[2] = 0x77;
  wr32(PSX_EXCEPTION_SENTINEL, 0xFFFFFFFF);
  i_mask = 1;
  psx_irq_raise(0, 0);
  psx_check_interrupts(&ctx);  // no hint, no top-level resume
  EXPECT_EQ(s_handler_runs, 1);
  EXPECT_EQ(ctx.cop0[14], PSX_EXCEPTION_SENTINEL);
  EXPECT_EQ(rd32(PSX_EXCEPTION_SENTINEL), 0u);
  EXPECT_EQ(ctx.r[2], 0x77u);
}

TEST_F(Scheduler, FastPathsDeliverNothingWhenMaskedOrNothingPending) {
  ctx.cop0[12] = 0x400;  // IEc clear
  i_mask = 1;
  psx_irq_raise(0, 0);
  for (int i = 0; i < 3; i++) psx_check_interrupts_at(&ctx, 0x80010000);
  EXPECT_EQ(s_handler_runs, 0);
  EXPECT_EQ(psx_interrupt_fast_maintenance(), 3);
  ctx.cop0[12] = 0x401;
  i_stat = 0;
  psx_check_interrupts_at(&ctx, 0x80010000);
  EXPECT_EQ(s_handler_runs, 0);
  EXPECT_EQ(psx_interrupt_fast_maintenance(), 4);
}

// An escape asked for on another fiber is handed to the fiber that entered
// the delivery; the overlay shadow is repaired once, by that fiber.
TEST_F(Scheduler, ExceptionEscapeFromAnotherFiberIsCompletedByTheOwner) {
  static int fixups;
  static PlatFiber* other;
  fixups = 0;
  PsxExecHooks hooks{};
  hooks.overlay_escape_fixup = [](uint64_t) { fixups++; };
  psx_exec_set_hooks(&hooks);
  ASSERT_NE(plat_fiber_convert_thread(), nullptr);
  other = plat_fiber_create(256 * 1024, [](void*) { psx_exception_longjmp(); }, nullptr);
  ASSERT_NE(other, nullptr);
  s_guest[kHandler & 0x1FFFFFFF] = [](CPUState* c) {
    s_handler_runs++;
    c->write_word(0x1F801070, 0);
    plat_fiber_switch(other);              // that fiber asks for the escape
    psx_exception_take_pending_escape();   // owed to this fiber: leaves the handler
    c->write_word(kMailbox, 1);            // not reached
    c->pc = 0;
  };
  ctx.cop0[12] = 0x401;
  i_mask = 1;
  psx_irq_raise(0, 0);
  psx_check_interrupts_at(&ctx, 0x80010000);
  EXPECT_EQ(s_handler_runs, 1);
  EXPECT_EQ(mailbox(0), 0u);
  EXPECT_EQ(fixups, 1);
  EXPECT_EQ(g_pending_exception_longjmp, 0);
  EXPECT_EQ(psx_get_in_exception(), 0);
  plat_fiber_destroy(other);
}

TEST_F(Scheduler, DispatchEntryCheckRunsOncePerCycleAndPc) {
  // A software interrupt pending with IEc clear takes the counted service
  // path and is refused there.
  ctx.cop0[12] = 0x100;
  ctx.cop0[13] = 0x100;
  uint64_t before = psx_interrupt_total_checks();
  psx_check_interrupts_dispatch_entry(&ctx, 0x80010010);
  psx_check_interrupts_dispatch_entry(&ctx, 0xA0010010);  // same physical PC, same cycle
  EXPECT_EQ(psx_interrupt_total_checks(), before + 1);
  psx_advance_cycles(1);
  psx_check_interrupts_dispatch_entry(&ctx, 0x80010010);
  EXPECT_EQ(psx_interrupt_total_checks(), before + 2);
  EXPECT_EQ(s_handler_runs, 0);
}

// The interrupt controller resets and resynchronises the delivery state
// itself: nothing has to be installed for it.
TEST_F(Scheduler, InterruptsInitAndRestoreResyncResetTheDeliveryStateWithoutHooks) {
  psx_devices_set_hooks(nullptr);
  for (int restore = 0; restore < 2; restore++) {
    in_exception = 1;
    exception_nest_depth = 2;
    post_exception_cooldown_until = 12345;
    g_exc_escape_reason = 1;
    g_rfe_escape_pending = 1;
    g_dirty_safe_resume_pc = 0x80010000;
    psx_irq_arm_compiled_resume_pc(0x80010000);
    if (restore)
      interrupts_resync_after_restore();
    else
      interrupts_init();
    EXPECT_EQ(psx_get_in_exception(), 0) << restore;
    EXPECT_EQ(exception_nest_depth, 0) << restore;
    EXPECT_EQ(post_exception_cooldown_until, 0u) << restore;
    EXPECT_EQ(g_exc_escape_reason, 0u) << restore;
    EXPECT_EQ(g_rfe_escape_pending, 0) << restore;
    EXPECT_EQ(g_dirty_safe_resume_pc, 0u) << restore;
    EXPECT_EQ(psx_compiled_irq_resume_pc(), 0u) << restore;
    EXPECT_EQ(psx_last_irq_check_cycle(), ~0ull) << restore;
  }
}

// A state image carries the cooldown a handler's return started: after the
// load an interrupt pending at the save waits as long as it did on the
// machine that went on, and a resync with nothing restored starts none.
TEST_F(Scheduler, ACooldownRunningAtASaveRunsOnAfterTheLoad) {
  psx_devices_set_hooks(nullptr);
  post_exception_cooldown_until = psx_get_cycle_count() + 128;
  const uint32_t left = psx_delivery_cooldown_left();
  EXPECT_EQ(left, 128u);
  psx_advance_cycles(5000);  // the load puts the machine elsewhere in guest time
  psx_delivery_cooldown_restore(left);
  interrupts_resync_after_restore();
  EXPECT_EQ(post_exception_cooldown_until, psx_get_cycle_count() + 128);
  i_mask = 1;
  i_stat = 1;
  ctx.cop0[12] = 0x401;
  EXPECT_EQ(psx_interrupt_delivery_needed(&ctx), 0) << "the pending vblank still waits";
  interrupts_resync_after_restore();
  EXPECT_EQ(post_exception_cooldown_until, 0u);
  EXPECT_EQ(psx_interrupt_delivery_needed(&ctx), 1);
  i_stat = 0;
  i_mask = 0;
}

// ---- Delivery paths ----------------------------------------------------------

// The kernel's "jr k0; rfe" ending a handler: pop the SR stack, mark the
// escape, leave to k0.
void rfe_to(CPUState* c, uint32_t k0) {
  const uint32_t sr = c->cop0[12];
  c->cop0[12] = (sr & ~0xFu) | ((sr >> 2) & 0xFu);
  psx_rfe_mark_escape();
  c->r[26] = k0;
  c->pc = k0;
}

void ack_all(CPUState* c) { c->write_word(0x1F801070, ~c->read_word(0x1F801070)); }

// Kernel words with TCB 0 current and in use (resume PC a), TCB 1 in use
// (resume PC b); both stored SRs pop to IEc and IM2 set.
void two_threads(uint32_t a, uint32_t b) {
  wr32(0x108, kPcb);
  wr32(0x110, kTcbBase);
  wr32(0x114, 192 * kTcbCount);
  for (uint32_t i = 0; i < kTcbCount; i++) wr32(tcb((int)i), 0x1000);
  wr32(kPcb, tcb(0));
  const uint32_t pcs[2] = {a, b};
  for (int i = 0; i < 2; i++) {
    wr32(tcb(i), 0x4000);
    wr32(tcb(i) + 136, pcs[i]);
    wr32(tcb(i) + 148, 0x404);
  }
}

uint32_t mb(int i) { return rd32(kMailbox + 4u * (uint32_t)i); }
void mb_set(int i, uint32_t v) { wr32(kMailbox + 4u * (uint32_t)i, v); }

// A handler that makes TCB 1 current, then returns with "jr k0; rfe".
void switching_handler(CPUState* c) {
  s_handler_runs++;
  ack_all(c);
  c->write_word(kPcb, tcb(1));
  rfe_to(c, c->cop0[14]);
}

struct DeliveryPathCase {
  const char* name;
  void (*run)(CPUState& ctx);
};

const DeliveryPathCase kDeliveryPaths[] = {
    {"InterruptSwitchesThreadsAtOnceBelow64KiB",
     [](CPUState& ctx) {
       // Resume PC in the first 64 KiB: the switch leaves by the run loop at once.
       two_threads(0x80008000, 0x80020000);
       s_guest[kHandler & 0x1FFFFFFF] = switching_handler;
       s_guest[0x00008000] = [](CPUState* c) {
         i_mask = 1;
         psx_irq_raise(0, 0);
         psx_check_interrupts_at(c, 0x80008040);
         mb_set(0, 0xA1);  // not reached: thread A was left
         c->pc = 0;
       };
       s_guest[0x00020000] = [](CPUState* c) {
         mb_set(1, 0xB1);
         c->pc = 0;
       };
       ctx.pc = 0x80008000;
       EXPECT_EQ(psx_scheduler_run(&ctx), (uint32_t)PSX_ESCAPE_END_OF_RUN);
       EXPECT_EQ(s_handler_runs, 1);
       EXPECT_EQ(mb(0), 0u);
       EXPECT_EQ(mb(1), 0xB1u);
       EXPECT_EQ(rd32(kPcb), tcb(1));
     }},
    {"InterruptSwitchInsideANativeCallIsDeferredToTheNextServiceCheck",
     [](CPUState& ctx) {
       two_threads(0x80010000, 0x80020000);
       s_guest[kHandler & 0x1FFFFFFF] = switching_handler;
       s_guest[0x00010000] = [](CPUState* c) {
         c->r[16] = 0x1616;
         i_mask = 1;
         psx_irq_raise(0, 0);
         psx_check_interrupts_at(c, 0x80010040);
         // Deferred: thread A goes on, as it was, with its TCB current.
         mb_set(0, c->read_word(kPcb) == tcb(0) && c->r[16] == 0x1616 ? 0xA1 : 0xBAD);
         psx_check_interrupts_at(c, 0x80010080);  // the service path completes it
         mb_set(2, 0xA2);                         // not reached
         c->pc = 0;
       };
       s_guest[0x00020000] = [](CPUState* c) {
         mb_set(1, 0xB1);
         c->pc = 0;
       };
       ctx.pc = 0x80010000;
       EXPECT_EQ(psx_scheduler_run(&ctx), (uint32_t)PSX_ESCAPE_END_OF_RUN);
       EXPECT_EQ(s_handler_runs, 1);
       EXPECT_EQ(mb(0), 0xA1u);
       EXPECT_EQ(mb(1), 0xB1u);
       EXPECT_EQ(mb(2), 0u);
       EXPECT_EQ(rd32(tcb(0) + 136), 0x80010080u);  // A saved at the completing check
       EXPECT_EQ(rd32(tcb(0) + 8 + 4 * 16), 0x1616u);
       EXPECT_EQ(rd32(kPcb), tcb(1));
     }},
    {"NestingGateRefusesADeliveryAtDepthTwoAndCountsIt",
     [](CPUState& ctx) {
       // The first handler re-enables interrupts and takes a second one; the
       // second does the same, and its delivery is refused.
       s_guest[kHandler & 0x1FFFFFFF] = [](CPUState* c) {
         const int run = ++s_handler_runs;
         const uint32_t epc = c->cop0[14];  // kept before interrupts come back on
         ack_all(c);
         c->cop0[12] |= 1;
         psx_irq_raise(run == 1 ? 2 : 0, 0);
         psx_check_interrupts_at(c, run == 1 ? 0x80001100 : 0x80001200);
         rfe_to(c, epc);
       };
       ctx.cop0[12] = 0x401;
       i_mask = 5;
       psx_irq_raise(0, 0);
       psx_check_interrupts_at(&ctx, 0x80010000);
       uint64_t entries = 0, blocks = 0;
       psx_get_freeze_diag(nullptr, nullptr, nullptr, nullptr, &entries, &blocks);
       EXPECT_EQ(s_handler_runs, 2);
       EXPECT_EQ(entries, 2u);
       EXPECT_EQ(blocks, 1u);
       EXPECT_EQ(psx_get_in_exception(), 0);
       EXPECT_EQ(exception_nest_depth, 0);
       EXPECT_EQ(ctx.cop0[12] & 1u, 1u);  // interrupts on again after both RFEs
       EXPECT_EQ(ctx.pc, 0x80010000u);
     }},
    {"AcknowledgingTheControllerLineRemovesTheCooldown",
     [](CPUState& ctx) {
       // Only line 7 is acknowledged: the vertical blank still pending is
       // delivered again at once; the second time nothing changed, it waits.
       s_guest[kHandler & 0x1FFFFFFF] = [](CPUState* c) {
         s_handler_runs++;
         c->write_word(0x1F801070, ~0x80u);
         rfe_to(c, c->cop0[14]);
       };
       ctx.cop0[12] = 0x401;
       i_mask = 0x81;
       psx_irq_raise(7, 0);
       psx_irq_raise(0, 0);
       psx_check_interrupts_at(&ctx, 0x80010000);
       EXPECT_EQ(s_handler_runs, 1);
       uint64_t cooldown = 1;
       psx_get_freeze_diag(nullptr, nullptr, nullptr, &cooldown, nullptr, nullptr);
       EXPECT_EQ(cooldown, 0u);
       psx_check_interrupts_at(&ctx, 0x80010004);
       EXPECT_EQ(s_handler_runs, 2);
       psx_get_freeze_diag(nullptr, nullptr, nullptr, &cooldown, nullptr, nullptr);
       EXPECT_EQ(cooldown, 8192u);
     }},
    {"RestoreStateEscapeContinuesTheHandlerAtTheRestoredPc",
     [](CPUState& ctx) {
       // The kernel resumes a saved context by jumping through its return
       // address: the handler goes on there, under the same escape point.
       s_guest[kHandler & 0x1FFFFFFF] = [](CPUState* c) {
         s_handler_runs++;
         ack_all(c);
         c->r[2] = 0xDEAD;
         c->pc = 0x80001800;
         psx_restore_state_escape();
         mb_set(0, 0xBAD);  // not reached
       };
       s_guest[0x00001800] = [](CPUState* c) {
         mb_set(1, mb(1) + 1);
         rfe_to(c, c->cop0[14]);
       };
       ctx.cop0[12] = 0x401;
       ctx.r[2] = 0x1234;
       i_mask = 1;
       psx_irq_raise(0, 0);
       psx_check_interrupts_at(&ctx, 0x80010000);
       EXPECT_EQ(s_handler_runs, 1);
       EXPECT_EQ(mb(0), 0u);
       EXPECT_EQ(mb(1), 1u);
       EXPECT_EQ(ctx.r[2], 0x1234u);
       EXPECT_EQ(ctx.pc, 0x80010000u);
       EXPECT_EQ(psx_get_in_exception(), 0);
     }},
    {"ChangeThreadInsideAHandlerResumesTheInterruptedThread",
     [](CPUState& ctx) {
       two_threads(0x80010000, 0x80020000);
       s_guest[kHandler & 0x1FFFFFFF] = [](CPUState* c) {
         s_handler_runs++;
         ack_all(c);
         // The kernel saved the interrupted context into the current TCB.
         c->write_word(tcb(0) + 136, c->cop0[14]);
         c->write_word(tcb(0) + 8 + 4 * 16, c->r[16]);
         c->write_word(tcb(0) + 148, c->cop0[12]);
         c->r[16] = 0;
         c->r[4] = 3;
         c->r[5] = tcb(1);
         psx_syscall(c, 0);
         mb_set(0, 0xBAD);  // not reached
         c->pc = 0;
       };
       ctx.cop0[12] = 0x401;
       ctx.r[16] = 0x1616;
       i_mask = 1;
       psx_irq_raise(0, 0);
       psx_check_interrupts_at(&ctx, 0x80010040);  // outside the run loop: a switch would stop
       EXPECT_EQ(s_handler_runs, 1);
       EXPECT_EQ(mb(0), 0u);
       EXPECT_EQ(rd32(kPcb), tcb(0));
       EXPECT_EQ(ctx.pc, 0x80010040u);
       EXPECT_EQ(ctx.r[16], 0x1616u);
       EXPECT_EQ(ctx.cop0[12], 0x401u);
       EXPECT_EQ(psx_get_in_exception(), 0);
     }},
    {"DeliveredSystemCallEndsAtTheHandlersRfe",
     [](CPUState& ctx) {
       // The handler's "jr k0; rfe" to EPC + 4 ends it: the caller's code
       // there is not run inside the handler; the caller goes on itself.
       s_guest[0x00000080] = [](CPUState* c) {
         s_handler_runs++;
         c->r[2] = 0x77;
         rfe_to(c, c->cop0[14] + 4);
       };
       s_guest[0x00015558] = [](CPUState* c) {
         mb_set(0, mb(0) + 1);
         c->pc = 0;
       };
       ctx.cop0[12] = 0x401;
       ctx.pc = 0x80015554;
       ctx.r[4] = 0;
       EXPECT_EQ(psx_syscall(&ctx, 0), 0);
       EXPECT_EQ(s_handler_runs, 1);
       EXPECT_EQ(mb(0), 0u);
       EXPECT_EQ(ctx.pc, 0u);
       EXPECT_EQ(ctx.r[2], 0x77u);
       EXPECT_EQ(ctx.cop0[12], 0x401u);
       EXPECT_EQ(ctx.cop0[14], 0x80015554u);
       EXPECT_EQ(psx_get_in_exception(), 0);
       EXPECT_EQ(exception_nest_depth, 0);
     }},
    {"ChangeThreadResumePathLeavesThroughTheRunLoop",
     [](CPUState& ctx) {
       // A refused ChangeThread resumes the current thread at the PC its TCB
       // holds: the caller, which ignores the result, does not go on inline.
       two_threads(0x80010000, 0x80020000);
       s_guest[0x00010000] = [](CPUState* c) {
         c->write_word(tcb(0) + 136, 0x80012340);
         c->write_word(tcb(0) + 8 + 4 * 16, 0x1616);
         c->r[4] = 3;
         c->r[5] = tcb(1) + 4;  // not a TCB
         (void)psx_syscall(c, 0);
         mb_set(0, 0xBAD);  // not reached
         c->pc = 0;
       };
       s_guest[0x00012340] = [](CPUState* c) {
         mb_set(1, c->r[16]);
         c->pc = 0;
       };
       ctx.pc = 0x80010000;
       EXPECT_EQ(psx_scheduler_run(&ctx), (uint32_t)PSX_ESCAPE_END_OF_RUN);
       EXPECT_EQ(mb(0), 0u);
       EXPECT_EQ(mb(1), 0x1616u);
     }},
    {"ChangeThreadToAClosedThreadLetsTheCallerGoOn",
     [](CPUState& ctx) {
       // TCB 0's saved words are stale (resume PC 0): the refusal goes on at
       // the caller's ra with the registers it had, not with the TCB's.
       two_threads(0x80010000, 0x80020000);
       wr32(tcb(1), 0x1000);  // closed
       s_guest[0x00010000] = [](CPUState* c) {
         c->write_word(tcb(0) + 136, 0);
         c->write_word(tcb(0) + 8 + 4 * 16, 0xBAD);
         c->r[16] = 0x1616;
         c->r[31] = 0x80012340;
         c->r[4] = 3;
         c->r[5] = tcb(1);
         (void)psx_syscall(c, 0);
         mb_set(0, 0xBAD);  // not reached: the run loop resumes at ra
         c->pc = 0;
       };
       s_guest[0x00012340] = [](CPUState* c) {
         mb_set(1, c->r[16]);
         mb_set(2, c->read_word(kPcb));
         c->pc = 0;
       };
       ctx.pc = 0x80010000;
       EXPECT_EQ(psx_scheduler_run(&ctx), (uint32_t)PSX_ESCAPE_END_OF_RUN);
       EXPECT_EQ(mb(0), 0u);
       EXPECT_EQ(mb(1), 0x1616u);
       EXPECT_EQ(mb(2), tcb(0));
     }},
};

class DeliveryPaths : public Scheduler, public ::testing::WithParamInterface<DeliveryPathCase> {};

TEST_P(DeliveryPaths, TakesItsPath) { GetParam().run(ctx); }

INSTANTIATE_TEST_SUITE_P(Scheduler, DeliveryPaths, ::testing::ValuesIn(kDeliveryPaths),
                         [](const ::testing::TestParamInfo<DeliveryPathCase>& info) {
                           return std::string(info.param.name);
                         });

// ---- Run loop and escapes --------------------------------------------------

TEST_F(Scheduler, RunLoopStartsAtTheContextPcAndEndsWithCode3) {
  s_guest[0x1FC00000] = [](CPUState* c) {
    c->write_word(kMailbox, 0xB007);
    c->pc = 0;  // returned to address 0
  };
  ctx.pc = 0xBFC00000;
  EXPECT_EQ(psx_scheduler_run(&ctx), (uint32_t)PSX_ESCAPE_END_OF_RUN);
  EXPECT_EQ(mailbox(0), 0xB007u);
  EXPECT_EQ(g_in_scheduler_run, 0);
}

TEST_F(Scheduler, ResumeAtRestartsTheLoopAtTheAddress) {
  static int entries;
  entries = 0;
  s_guest[0x00010000] = [](CPUState*) {
    entries++;
    psx_scheduler_resume_at(0x80010100);  // abandons this frame
  };
  s_guest[0x00010100] = [](CPUState* c) {
    c->write_word(kMailbox, g_sched_top_level_resume ? 2 : 1);
    c->pc = 0;
  };
  ctx.pc = 0x80010000;
  EXPECT_EQ(psx_scheduler_run(&ctx), (uint32_t)PSX_ESCAPE_END_OF_RUN);
  EXPECT_EQ(entries, 1);
  EXPECT_EQ(mailbox(0), 2u);
  EXPECT_EQ(psx_compiled_irq_resume_pc(), 0x80010100u);
}

TEST_F(Scheduler, ReturnToLobbyLeavesWithCode4) {
  s_guest[0x00010000] = [](CPUState*) {
    g_psx_cyc_bb_defer = 3;  // abandoned native state is reset by the loop
    psx_request_return_to_lobby();
  };
  ctx.pc = 0x80010000;
  EXPECT_EQ(psx_scheduler_run(&ctx), (uint32_t)PSX_ESCAPE_RETURN_TO_LOBBY);
  EXPECT_TRUE(psx_return_to_lobby_requested());
  EXPECT_EQ(g_psx_cyc_bb_defer, 0);
  // Outside the loop a request only sets the flag.
  psx_clear_return_to_lobby();
  psx_request_return_to_lobby();
  EXPECT_TRUE(psx_return_to_lobby_requested());
}

TEST(SchedulerDeath, ResumeAtANonDispatchablePcStops) {
  for (uint32_t pc : {0u, PSX_EXCEPTION_SENTINEL}) {
    char expect[96];
    std::snprintf(expect, sizeof expect, "savestate restore: non-dispatchable resume PC 0x%08X", pc);
    EXPECT_EXIT(psx_scheduler_resume_at(pc), ::testing::ExitedWithCode(1), expect);
  }
}

// ---- Guest threads ---------------------------------------------------------

// Thread A (TCB 0) calls ChangeThread to TCB 1 and continues at its return
// address 0x80010100; thread B runs at 0x80020000 and returns to 0.
void install_two_thread_program(CPUState* c) {
  (void)c;
  s_guest[0x00010000] = [](CPUState* ctx) {
    ctx->write_word(kMailbox, 0xA1);
    ctx->r[31] = 0x80010100;  // JAL to the kernel-call stub linked here
    ctx->r[4] = 3;
    ctx->r[5] = tcb(1);
    ctx->r[16] = 0x5A5A;      // a callee-saved value thread A keeps
    psx_syscall(ctx, 0);
    // Fibers: the call returns here once B is done (PC 0, continue inline).
    ctx->write_word(kMailbox + 8, ctx->r[16]);
    ctx->pc = 0;
  };
  s_guest[0x00010100] = [](CPUState* ctx) {
    // HLE scheduler: A resumes at its saved return address.
    ctx->write_word(kMailbox + 8, ctx->r[16]);
    ctx->pc = 0;
  };
  s_guest[0x00020000] = [](CPUState* ctx) {
    ctx->r[16] = 0xB0B0;  // B's own registers must not leak into A
    ctx->write_word(kMailbox + 4, 0xB1);
    ctx->pc = 0;  // B returns to 0
  };
}

// The run loop starts the current thread (A) from its TCB.
void prepare_thread_b(CPUState& ctx) {
  wr32(tcb(0) + 136, 0x80010000);
  wr32(tcb(0) + 148, 0x404);
  wr32(tcb(1), 0x4000);
  wr32(tcb(1) + 136, 0x80020000);
  wr32(tcb(1) + 148, 0x404 << 0);  // SR stored pushed
  (void)ctx;
}

TEST_F(Scheduler, ChangeThreadUnderTheHleSchedulerReturnsThroughTheReturnTcb) {
  install_threads();
  prepare_thread_b(ctx);
  install_two_thread_program(&ctx);
  ctx.pc = 0x80010000;
  EXPECT_EQ(psx_scheduler_run(&ctx), (uint32_t)PSX_ESCAPE_END_OF_RUN);
  EXPECT_EQ(mailbox(0), 0xA1u);
  EXPECT_EQ(mailbox(1), 0xB1u);
  EXPECT_EQ(mailbox(2), 0x5A5Au);
  EXPECT_EQ(rd32(kPcb), tcb(0));  // A is current again
  EXPECT_EQ(rd32(tcb(0) + 136), 0x80010100u);  // saved with its return address
}

TEST_F(Scheduler, ChangeThreadWithHostFibersGivesTheSameResult) {
  setenv("PSX_HLE_SCHEDULER", "0", 1);
  psx_scheduler_reset_config();
  install_threads();
  prepare_thread_b(ctx);
  install_two_thread_program(&ctx);
  ctx.pc = 0x80010000;
  EXPECT_EQ(psx_scheduler_run(&ctx), (uint32_t)PSX_ESCAPE_END_OF_RUN);
  unsetenv("PSX_HLE_SCHEDULER");
  psx_scheduler_reset_config();
  EXPECT_EQ(mailbox(0), 0xA1u);
  EXPECT_EQ(mailbox(1), 0xB1u);
  EXPECT_EQ(mailbox(2), 0x5A5Au);
  EXPECT_EQ(rd32(kPcb), tcb(0));
}

TEST_F(Scheduler, ChangeThreadToAnInvalidTcbResumesTheCurrentThread) {
  install_threads();
  wr32(tcb(0) + 136, 0x80012340);
  wr32(tcb(0) + 8 + 4 * 16, 0x1616);
  ctx.r[4] = 3;
  ctx.r[5] = tcb(1) + 4;  // not on a 192-byte boundary
  EXPECT_EQ(psx_syscall(&ctx, 0), 1);
  EXPECT_EQ(ctx.pc, 0x80012340u);
  EXPECT_EQ(ctx.r[16], 0x1616u);
  // To itself: nothing switches, the PC stays under the HLE scheduler.
  ctx.pc = 0x80011110;
  ctx.r[4] = 3;
  ctx.r[5] = tcb(0);
  EXPECT_EQ(psx_syscall(&ctx, 0), 0);
  EXPECT_EQ(ctx.pc, 0x80011110u);
}

TEST_F(Scheduler, TcbContextSaveNeverTouchesR0OrK0AndRestorePutsThePcInK0) {
  install_threads();
  for (int i = 0; i < 32; i++) ctx.r[i] = 0x100u + (uint32_t)i;
  ctx.r[0] = 0;
  ctx.cop0[12] = 0x401;
  wr32(tcb(1) + 8 + 4 * 26, 0xCAFE);
  wr32(tcb(1) + 8, 0xBEEF);
  psx_save_context_to_tcb(&ctx, tcb(1), 0x80030000);
  EXPECT_EQ(rd32(tcb(1) + 8), 0xBEEFu);
  EXPECT_EQ(rd32(tcb(1) + 8 + 4 * 26), 0xCAFEu);
  EXPECT_EQ(rd32(tcb(1) + 8 + 4 * 5), 0x105u);
  EXPECT_EQ(rd32(tcb(1) + 148), 0x404u);
  std::memset(ctx.r, 0, sizeof ctx.r);
  EXPECT_EQ(psx_restore_context_from_tcb(&ctx, tcb(1)), 0x80030000u);
  EXPECT_EQ(ctx.r[26], 0x80030000u);
  EXPECT_EQ(ctx.r[31], 0x11Fu);
  EXPECT_EQ(ctx.cop0[12], 0x401u);
  EXPECT_FALSE(psx_tcb_valid(&ctx, tcb(1) + 4));
  EXPECT_FALSE(psx_tcb_valid(&ctx, tcb(4)));
}

TEST_F(Scheduler, FiberStackSizeSwitch) {
  struct Case {
    const char* value;
    uint32_t bytes;
  } cases[] = {{nullptr, 1024 * 1024}, {"100", 256 * 1024}, {"256", 256 * 1024}, {"512", 512 * 1024},
               {"131072", 131072u * 1024}};
  for (const Case& c : cases) {
    if (c.value)
      setenv("PSX_FIBER_STACK_KB", c.value, 1);
    else
      unsetenv("PSX_FIBER_STACK_KB");
    psx_scheduler_reset_config();
    EXPECT_EQ(psx_fiber_stack_bytes(), c.bytes) << (c.value ? c.value : "unset");
  }
  unsetenv("PSX_FIBER_STACK_KB");
  psx_scheduler_reset_config();
}

TEST(SchedulerDeath, The33rdHostThreadStops) {
  EXPECT_EXIT(
      {
        for (int i = 0; i < 33; i++) psx_alloc_host_thread();
      },
      ::testing::ExitedWithCode(1), "BIOS thread fiber table full");
}

// ---- System calls ----------------------------------------------------------

TEST_F(Scheduler, CriticalSectionCalls) {
  ctx.cop0[12] = 0x40D;
  ctx.r[4] = 1;
  EXPECT_EQ(psx_syscall(&ctx, 0), 0);
  EXPECT_EQ(ctx.r[2], 1u);
  EXPECT_EQ(ctx.cop0[12], 0x40Cu);  // only bit 0 cleared
  ctx.cop0[12] = 0x8;
  ctx.r[4] = 2;
  EXPECT_EQ(psx_syscall(&ctx, 0), 0);
  EXPECT_EQ(ctx.cop0[12], 0x409u);
  EXPECT_EQ(ctx.r[2], 0u);
}

TEST_F(Scheduler, OtherSyscallsAreDeliveredToTheKernelHandler) {
  static uint32_t seen_cause, seen_epc;
  s_guest[0x00000080] = [](CPUState* c) {
    seen_cause = c->cop0[13];
    seen_epc = c->cop0[14];
    c->pc = 0;
  };
  ctx.cop0[12] = 0x401;
  ctx.pc = 0x80015554;
  ctx.r[4] = 0;
  // The handler ran to its end: the caller goes on after the SYSCALL (a
  // BIOS unit acts on the result, a nonzero one would leave its function).
  EXPECT_EQ(psx_syscall(&ctx, 0), 0);
  EXPECT_EQ(ctx.pc, 0u);
  EXPECT_EQ(seen_cause & 0x7C, 0x20u);  // exception code 8
  EXPECT_EQ(seen_epc, 0x80015554u);
  EXPECT_EQ(ctx.cop0[12] & 0x3F, 0x04u);
}

TEST(SchedulerDeath, SyscallWithoutAKernelVectorStops) {
  CPUState c{};
  c.read_word = rd32;
  c.write_word = wr32;
  std::memset(s_ram, 0, sizeof s_ram);
  c.pc = 0x80010010;
  c.r[4] = 9;
  EXPECT_EXIT(psx_syscall(&c, 0), ::testing::ExitedWithCode(1), "SYSCALL 9 with no handler @ PC=0x80010010");
}

// ---- Unknown dispatch targets ---------------------------------------------

struct StubCase {
  const char* name;
  std::vector<uint32_t> words;  // at 0x80040000
  std::map<int, uint32_t> regs; // initial registers
  uint32_t expect_pc;
  int check_reg;                // register that must hold check_value, or 0
  uint32_t check_value;
};

TEST_F(Scheduler, UnknownDispatchDecodesJumpStubs) {
  const uint32_t t = 0x80040000;
  const StubCase cases[] = {
      {"jr t0", {0x01000008, 0}, {{8, 0x80012345}}, 0x80012345, 0, 0},
      {"j", {0x08000000 | (0x00123450 >> 2), 0}, {}, 0x80123450, 0, 0},
      {"addiu t2,0xB0; jr t2; addiu t1,0x3D", {0x240A00B0, 0x01400008, 0x2409003D}, {}, 0xB0, 9, 0x3D},
      {"lui/ori/jr", {0x3C088001, 0x35082468, 0x01000008}, {}, 0x80012468, 0, 0},
      {"lui/addiu negative/jr", {0x3C088002, 0x2508FFF0, 0x01000008}, {}, 0x8001FFF0, 0, 0},
      {"jump table", {0x3C088005, 0x25080000, 0x00094880, 0x01094021, 0x8D080000, 0x01000008},
       {{9, 2}}, 0x80077770, 0, 0},
      {"jump table with a nop", {0x3C088005, 0x35080000, 0x00094880, 0x01094020, 0x8D080010, 0, 0x01000008},
       {{9, 1}}, 0x80066660, 0, 0},
  };
  for (const StubCase& c : cases) {
    std::memset(s_ram + 0x40000, 0, 64);
    for (size_t i = 0; i < c.words.size(); i++) wr32(t + 4 * (uint32_t)i, c.words[i]);
    wr32(0x80050000, 0x80055550);
    wr32(0x80050004, 0x80066660);
    wr32(0x80050008, 0x80077770);
    std::memset(ctx.r, 0, sizeof ctx.r);
    for (auto& [r, v] : c.regs) ctx.r[r] = v;
    ctx.pc = 0;
    psx_unknown_dispatch(&ctx, t, t & 0x1FFFFFFF);
    EXPECT_EQ(ctx.pc, c.expect_pc) << c.name;
    if (c.check_reg) {
      EXPECT_EQ(ctx.r[c.check_reg], c.check_value) << c.name;
    }
  }
  // Zero and the kernel's idle address end quietly.
  ctx.pc = 5;
  psx_unknown_dispatch(&ctx, 0, 0);
  EXPECT_EQ(ctx.pc, 0u);
  ctx.pc = 5;
  psx_unknown_dispatch(&ctx, 0x80000E10, 0xE10);
  EXPECT_EQ(ctx.pc, 0u);
}

TEST_F(Scheduler, UnknownDispatchCarriesOnWhenFailFastIsOff) {
  setenv("PSX_FAIL_FAST_UNKNOWN_DISPATCH", "0", 1);
  psx_traps_reset_config();
  ctx.pc = 7;
  psx_unknown_dispatch(&ctx, 0x80045000, 0x45000);
  EXPECT_EQ(ctx.pc, 0u);
  unsetenv("PSX_FAIL_FAST_UNKNOWN_DISPATCH");
  psx_traps_reset_config();
}

TEST(SchedulerDeath, UnknownDispatchFailsFastAndMisalignedTargetsReport) {
  CPUState c{};
  c.read_word = rd32;
  c.write_word = wr32;
  std::memset(s_ram, 0, sizeof s_ram);
  EXPECT_EXIT(psx_unknown_dispatch(&c, 0x80045000, 0x45000), ::testing::ExitedWithCode(1),
              "FAIL-FAST unknown dispatch: addr=0x80045000 phys=0x00045000");
  EXPECT_EXIT(psx_unknown_dispatch(&c, 0x80045002, 0x45002), ::testing::ExitedWithCode(1),
              "DISPATCH FATAL: misaligned target 0x80045002");
}

TEST(SchedulerDeath, TrapsStopWithTheirReports) {
  CPUState c{};
  c.read_word = rd32;
  c.pc = 0x80010020;
  EXPECT_EXIT(psx_break(&c, 0x12345, 0x80010024), ::testing::ExitedWithCode(1),
              "BREAK @ PC=0x80010024, code=0x12345");
  // Generated BIOS code sets no PC before the trap: the function it is in is named too.
  g_psx_last_fn_entry = 0xBFC01230;
  EXPECT_EXIT(psx_arith_overflow(&c), ::testing::ExitedWithCode(1),
              "OVERFLOW @ PC=0x80010020, function 0xBFC01230");
  EXPECT_EXIT(psx_unaligned_access(&c, 0x80001001, 0x80010028), ::testing::ExitedWithCode(1),
              "ADEL: addr=0x80001001 PC=0x80010028");
}

}  // namespace

namespace {

TEST(BailLedger, CountsByKeyAndReportsTheTopEntry) {
  psx_bail_ledger_reset();
  psx_bail_record(0x80010000, 0x801FFF00, 0x80020000, 0x801FFE00);
  psx_bail_record(0x80010000, 0x801FFF00, 0x80020000, 0x801FFE00);
  psx_bail_record(0x80030000, 0x801FFF00, 0x80040000, 0x801FFE00);
  uint32_t ra = 0, stray = 0, unique = 0;
  uint64_t count = 0;
  psx_bail_ledger_top(&ra, &stray, nullptr, nullptr, &count, &unique);
  EXPECT_EQ(ra, 0x80010000u);
  EXPECT_EQ(stray, 0x80020000u);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(unique, 2u);
  psx_bail_ledger_reset();
  psx_bail_ledger_top(&ra, nullptr, nullptr, nullptr, &count, &unique);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(ra, 0u);
}

}  // namespace
