// Tests of the generated-code interface and the dispatcher: the inline cycle,
// load-delay and partial-word routines, dispatch-key folding, table search,
// trampoline emulation, game routing, the bail protocol and the backend
// registry, run against the hand-written units in tests/core/fixtures/.
// The neighbours of the dispatcher (guest time, interrupts, code coherence,
// traps) are small fakes below that record what they were asked.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <type_traits>
#include <vector>

#include "psx-runtime/core/interp.h"
#include "psx-runtime/core/memory_internal.h"
#include "psx-runtime/core/psx_runtime.h"
#include "tests/core/fixtures/fixture_units.h"

// Links the real dispatcher and the inline cycle routines against fakes for everything around
// them. A test seeds ctx, s_ram and the switches in s_fake, calls an entry point such as
// psx_dispatch, then reads what the fakes logged and what the dispatcher counted. Scripted guest
// routines come in through the kernel-call hook, compiled ones from the fixture units. Nearly all
// state is global, so CoreTest::SetUp restores it, and tests that loop over cases mostly call
// SetUp again for each one. A backend must be activated before a dispatch does anything.
static_assert(std::is_standard_layout_v<CPUState>);
// The fixture clears a context with memset, which is only valid for a trivial type.
static_assert(std::is_trivial_v<CPUState>);

// ---------------------------------------------------------------------------
// Fakes of the neighbours
// ---------------------------------------------------------------------------

namespace {

constexpr uint32_t kRamSize = 0x200000;
uint8_t s_ram[kRamSize];

// Switches and logs of all the fakes in one value, so assigning a new Fakes puts every one back to
// its default. By default the load delay is on, game code is routed and runs, kernel code is
// blessed and code ranges hold.
struct Fakes {
  uint32_t service_calls = 0;
  // The default puts the next point far beyond what a test charges. With 0 the point equals the
  // current count and stays due.
  uint64_t service_interval = 1ull << 40;  // next service point after a service
  uint32_t slow_advance_cycles = 0;
  int load_delay_enabled = 1;
  std::vector<uint32_t> slow_loads;  // addresses
  std::vector<uint32_t> icache_fetches;
  std::vector<uint32_t> interrupt_checks_at;
  uint32_t interrupt_checks = 0;
  std::vector<uint32_t> dispatch_entry_checks;
  std::vector<std::pair<uint32_t, uint32_t>> unknown;  // target, key
  struct Syscall {
    uint32_t pc, code;
  };
  std::vector<Syscall> syscalls;
  std::vector<uint32_t> traced;  // fntrace_record targets
  bool game_started = false;
  // When false, dirty_ram_dispatch logs the target but returns 0, and the dispatcher has to go on
  // to its own table.
  bool route_game = true;  // dirty_ram_dispatch runs compiled game code
  std::vector<uint32_t> dirty_dispatches;
  bool text_native_ok = false;
  bool is_dirty = false;
  bool kernel_blessed = true;
  bool ranges_ok = true;
  uint32_t range_checks = 0;
  std::vector<std::pair<int, int>> hle_configured;
  std::map<uint32_t, std::function<void(CPUState*)>> hle;  // by physical address
  struct CodegenCall {
    const char* what;
    const void* record;
    const char* const* texts;
    const char* text;
    uint32_t argc;
    char** argv;
  };
  std::vector<CodegenCall> codegen;
  // Lets a test play an interrupt that moves the guest elsewhere. Zero cannot be requested as a
  // pc, since it means leave it alone.
  uint32_t check_sets_pc = 0;  // pc an interrupt check leaves, 0 = unchanged
};
Fakes s_fake;

// The mask strips segment and mirror and aligns to a word, so 0x80200006 reads offset 4. The
// half-word versions align to two bytes.
uint32_t ram_read_word(uint32_t a) {
  uint32_t v;
  std::memcpy(&v, s_ram + (a & 0x1FFFFC), 4);
  return v;
}
void ram_write_word(uint32_t a, uint32_t v) { std::memcpy(s_ram + (a & 0x1FFFFC), &v, 4); }
uint16_t ram_read_half(uint32_t a) {
  uint16_t v;
  std::memcpy(&v, s_ram + (a & 0x1FFFFE), 2);
  return v;
}
void ram_write_half(uint32_t a, uint16_t v) { std::memcpy(s_ram + (a & 0x1FFFFE), &v, 2); }
uint8_t ram_read_byte(uint32_t a) { return s_ram[a & 0x1FFFFF]; }
void ram_write_byte(uint32_t a, uint8_t v) { s_ram[a & 0x1FFFFF] = v; }

// Returning 0 hands the address back to the dispatcher, which continues its lookup; 1 ends the
// lookup, and the dispatcher goes on at r31.
int32_t fake_hle_hook(CPUState* ctx, uint32_t phys) {
  auto it = s_fake.hle.find(phys);
  if (it == s_fake.hle.end()) return 0;
  it->second(ctx);
  return 1;
}

}  // namespace

extern "C" {
// Defined here with C linkage because the dispatcher, the inline routines and the fixture units
// refer to these by name.
uint64_t psx_cycle_count;
uint32_t g_psx_cyc_batch;
uint32_t g_psx_cyc_batch_limit;
int32_t g_psx_cyc_bb_defer;
uint64_t psx_next_service_cycle;
int32_t psx_in_device_service;
int32_t g_event_step_conservative;
uint32_t* g_psx_cyc_local_acc;
int32_t g_psx_load_delay;
uint8_t* g_psx_ram;
int32_t g_ls_mode;
int32_t g_ls_replay_active;
int32_t g_ds_recording;
int32_t g_psx_precise_slice;
// No tag ever matches (the fixtures fetch no address 0): every fetch reaches the fake.
uint32_t g_psx_icache_tv[1024];

// Moves the service point relative to the committed count, so charges still pending in a batch
// would not be included.
void psx_devices_service_to_now(void) {
  s_fake.service_calls++;
  psx_next_service_cycle = psx_cycle_count + s_fake.service_interval;
}
// Has to move the counter as well as log the amount, since callers rely on the cycles being
// committed on return.
void psx_advance_cycles_slow(uint32_t cycles) {
  s_fake.slow_advance_cycles += cycles;
  psx_cycle_count += cycles;
}
int32_t psx_load_delay_enabled(void) { return s_fake.load_delay_enabled; }
// Returns a marker value and charges nothing. A test can thus tell by the result that the inline
// path was not taken, and by now() that the caller added no charge of its own.
uint32_t psx_cyc_load_word_slow(CPUState*, uint32_t address, uint32_t, uint32_t) {
  s_fake.slow_loads.push_back(address);
  return 0x5105105Au;
}
uint16_t psx_cyc_load_half_slow(CPUState*, uint32_t address, uint32_t, uint32_t) {
  s_fake.slow_loads.push_back(address);
  return 0x5105u;
}
void psx_icache_fetch(CPUState*, uint32_t pc) { s_fake.icache_fetches.push_back(pc); }
// Logs the pc before changing it, so the log holds the address the check was made for and not
// where it sent the guest.
void psx_check_interrupts_at(CPUState* ctx, uint32_t pc) {
  s_fake.interrupt_checks_at.push_back(pc);
  if (s_fake.check_sets_pc != 0) ctx->pc = s_fake.check_sets_pc;
}
void psx_check_interrupts(CPUState*) { s_fake.interrupt_checks++; }
void psx_check_interrupts_dispatch_entry(CPUState*, uint32_t pc) {
  s_fake.dispatch_entry_checks.push_back(pc);
}
int32_t psx_slice_block_impl(CPUState*, uint32_t, uint32_t, int32_t) { return 0; }
// Leaves pc at 0, which the dispatcher takes as a callee that stopped without naming a next
// address. The bail tests use this to make it judge the return by r31.
void psx_unknown_dispatch(CPUState* ctx, uint32_t target, uint32_t key) {
  s_fake.unknown.emplace_back(target, key);
  ctx->pc = 0;
}
// Copies pc at the moment of the call, because ctx moves on before a test can look.
int32_t psx_syscall(CPUState* ctx, uint32_t code) {
  s_fake.syscalls.push_back({ctx->pc, code});
  return 0;
}
// No test here expects a misaligned access, so reaching this fails the running test.
void psx_unaligned_access(CPUState*, uint32_t, uint32_t) { ADD_FAILURE() << "unaligned access"; }
void fntrace_record(CPUState*, uint32_t target) { s_fake.traced.push_back(target); }
bool fntrace_is_game_started(void) { return s_fake.game_started; }
// Logs before deciding, so a declined target appears in the list too. When routing is on, the
// compiled game function is run just as the table would run it.
int dirty_ram_dispatch(CPUState* ctx, uint32_t target, uint32_t) {
  s_fake.dirty_dispatches.push_back(target);
  return s_fake.route_game ? psx_dispatch_game_compiled(ctx, target) : 0;
}
bool dirty_ram_text_native_ok(uint32_t) { return s_fake.text_native_ok; }
bool dirty_ram_is_dirty(uint32_t) { return s_fake.is_dirty; }
bool psx_kernel_bless_dispatchable(uint32_t) { return s_fake.kernel_blessed; }
void psx_rfe_escape_check(CPUState*) {}
bool psx_vsync_query_hle_try(CPUState*, uint32_t) { return false; }
void psx_bios_hle_configure(int call_emulation, int boot_skip) {
  s_fake.hle_configured.emplace_back(call_emulation, boot_skip);
}
bool dirty_ram_text_native_ok_ranges(const PsxGameCodeRange*, uint32_t) { return s_fake.ranges_ok; }
// Only this variant is counted. The verdict cache test measures cache hits by how seldom it is
// called.
bool dirty_ram_text_native_ok_ranges_from(const PsxGameCodeRange* ranges, uint32_t count) {
  s_fake.range_checks++;
  return s_fake.ranges_ok && ranges != nullptr && count != 0;
}
uint8_t tarvel_codegen_host_apply(struct RecompLauncherCConfig* config, const char* const* texts) {
  s_fake.codegen.push_back({"apply", config, texts, nullptr, 0, nullptr});
  return 0xA5;
}
void tarvel_codegen_host_relaunch_or_exit(const char* disc_path) {
  s_fake.codegen.push_back({"relaunch", nullptr, nullptr, disc_path, 0, nullptr});
}
void tarvel_codegen_host_forward_if_built(const char* const* texts, uint32_t argc, char** argv) {
  s_fake.codegen.push_back({"forward", nullptr, texts, nullptr, argc, argv});
}
}  // extern "C"

namespace {

constexpr uint32_t kStack = 0x801FFF00u;

// Base of all the suites below, which are aliases of it and differ only in name.
class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    s_fake = Fakes{};
    dirty_ram_code_verdicts_void();  // no code-range verdict cached from an earlier test
    std::memset(s_ram, 0, sizeof s_ram);
    psx_cycle_count = 0;
    g_psx_cyc_batch = 0;
    g_psx_cyc_batch_limit = 0;
    g_psx_cyc_bb_defer = 0;
    psx_next_service_cycle = 1ull << 40;
    psx_in_device_service = 0;
    g_event_step_conservative = 0;
    g_psx_cyc_local_acc = nullptr;
    // Marks the load-delay switch as unresolved. The first inline load asks psx_load_delay_enabled
    // and keeps the answer, so without this a case would inherit the setting of the one before.
    g_psx_load_delay = -1;
    g_psx_ram = s_ram;
    g_ls_mode = 0;
    g_ls_replay_active = 0;
    g_ds_recording = 0;
    g_psx_precise_slice = 0;
    psx_dispatch_reset();
    std::memset(&ctx, 0, sizeof ctx);
    // The memset leaves 0 here, which would name r0 as the target of a pending load.
    ctx.ld_pending_reg = PSX_REG_NONE;
    ctx.read_word = ram_read_word;
    ctx.write_word = ram_write_word;
    ctx.read_half = ram_read_half;
    ctx.write_half = ram_write_half;
    ctx.read_byte = ram_read_byte;
    ctx.write_byte = ram_write_byte;
    ctx.r[29] = kStack;
  }

  // Committed cycles plus the pending batch, so a cost can be measured without forcing a flush.
  // Cycles in a local accumulator are not included.
  static uint64_t now() { return psx_cycle_count + g_psx_cyc_batch; }

  void activate_fixture() {
    ASSERT_EQ(psx_bios_activate(&FixtureBIOS_psx_bios_backend), 1);
    // Activation itself calls psx_bios_hle_configure(0, 0); dropping that entry leaves the log
    // empty for the test.
    s_fake.hle_configured.clear();
  }

  CPUState ctx;
};

// ---------------------------------------------------------------------------
// Instruction step and charged loads
// ---------------------------------------------------------------------------

using CycleModelTest = CoreTest;

// With no load pending, the credit retires into slot 32, one past r31, and is cut to its low byte
// on the way: 0x1234 becomes 0x34.
TEST_F(CycleModelTest, fresh_context_step_charges_one_cycle_and_retires_into_the_sink) {
  ctx.ld_pending_credit = 0x1234;
  psx_cyc_step(&ctx, 0);
  EXPECT_EQ(now(), 1u);
  EXPECT_EQ(ctx.ld_credit[32], 0x34);  // only the low 8 bits
  EXPECT_EQ(ctx.ld_last_retired, 32);
  EXPECT_EQ(ctx.ld_pending_reg, 32);
  EXPECT_EQ(ctx.ld_credit_reg, 0);
}

// One instruction of a cost sequence. The mask has one bit for each register the instruction
// names, so 1u << 29 is a load based on the stack pointer.
struct Op {
  enum Kind { kStep, kLoad } kind;
  uint32_t reg;   // destination of a load
  uint32_t mask;  // registers named
  uint32_t cost;  // expected cycles
};

struct CycleCase {
  const char* name;
  int load_delay;
  std::vector<Op> ops;
};

// Costs are changes in now() for one operation. In the free-instruction case the load costs 8, the
// step that retires it 1, the next five 0, and then steps cost 1 again. Naming r5 after one free
// step still costs nothing itself, but the remaining credit is gone and the following step pays 1.
TEST_F(CycleModelTest, instruction_and_load_costs_follow_the_load_delay_model) {
  const std::vector<CycleCase> cases = {
      {"three loads in a row into different registers cost 8, 6, 6",
       1,
       {{Op::kLoad, 2, 1u << 29, 8}, {Op::kLoad, 3, 1u << 29, 6}, {Op::kLoad, 4, 1u << 29, 6}}},
      {"a load into the pending load's register drops the earlier credit",
       1,
       {{Op::kLoad, 2, 1u << 29, 8},
        {Op::kLoad, 2, 1u << 29, 6},
        {Op::kStep, 0, 0, 1},
        {Op::kStep, 0, 0, 0}}},
      {"the five instructions after the retiring one are free",
       1,
       {{Op::kLoad, 5, 1u << 29, 8},
        {Op::kStep, 0, 0, 1},
        {Op::kStep, 0, 0, 0},
        {Op::kStep, 0, 0, 0},
        {Op::kStep, 0, 0, 0},
        {Op::kStep, 0, 0, 0},
        {Op::kStep, 0, 0, 0},
        {Op::kStep, 0, 0, 1}}},
      {"naming the loaded register spends one credit and clears the rest",
       1,
       {{Op::kLoad, 5, 1u << 29, 8},
        {Op::kStep, 0, 0, 1},
        {Op::kStep, 0, 0, 0},
        {Op::kStep, 0, 1u << 5, 0},
        {Op::kStep, 0, 0, 1},
        {Op::kStep, 0, 0, 1}}},
      {"with the load-delay model off a load charges nothing",
       0,
       {{Op::kLoad, 2, 1u << 29, 0}, {Op::kLoad, 3, 1u << 29, 0}, {Op::kStep, 0, 0, 1}}},
  };
  for (const CycleCase& c : cases) {
    // Clears credits and the pending load, which would otherwise make the first operations of the
    // next case cheaper, and forgets the resolved load-delay switch so that the case's own setting
    // counts.
    SetUp();
    s_fake.load_delay_enabled = c.load_delay;
    ram_write_word(0x80001000u, 0xCAFEF00Du);
    for (size_t i = 0; i < c.ops.size(); i++) {
      const Op& op = c.ops[i];
      uint64_t before = now();
      if (op.kind == Op::kLoad)
        EXPECT_EQ(psx_cyc_load_word(&ctx, 0x80001000u, op.reg, op.mask), 0xCAFEF00Du) << c.name;
      else
        psx_cyc_step(&ctx, op.mask);
      EXPECT_EQ(now() - before, op.cost) << c.name << ", op " << i;
    }
  }
}

// Byte 0xAB at 0x1001 and 0xCD at 0x1002 read as 0xCDAB in little-endian order, through either
// segment. The charges repeat the word pattern: 8, then 6, which makes 14.
TEST_F(CycleModelTest, half_loads_are_charged_like_word_loads) {
  s_ram[0x1001] = 0xAB;
  s_ram[0x1002] = 0xCD;
  EXPECT_EQ(psx_cyc_load_half(&ctx, 0x80001001u, 2, 0), 0xCDABu);  // no alignment needed
  EXPECT_EQ(now(), 8u);
  EXPECT_EQ(psx_cyc_load_half(&ctx, 0xA0001001u, 3, 0), 0xCDABu);
  EXPECT_EQ(now(), 14u);
}

// The inline path serves only RAM and its mirrors: four of 2 MB end at 0x00800000, the first
// address refused. While either recorder is on, even plain RAM loads must leave the inline path,
// or the recorder would miss them.
TEST_F(CycleModelTest, loads_outside_the_ram_mirrors_or_while_recording_take_the_slow_path) {
  struct Case {
    const char* name;
    uint32_t address;
    int ls_mode, ds_recording;
  };
  const Case cases[] = {
      {"above the four RAM mirrors", 0x00800000u, 0, 0},
      {"scratchpad", 0x1F800010u, 0, 0},
      {"I/O", 0x1F801070u, 0, 0},
      {"BIOS ROM", 0xBFC00000u, 0, 0},
      {"load/store recording", 0x80001000u, 1, 0},
      {"data shard recording", 0x80001000u, 0, 1},
  };
  for (const Case& c : cases) {
    SetUp();
    g_ls_mode = c.ls_mode;
    g_ds_recording = c.ds_recording;
    EXPECT_EQ(psx_cyc_load_word(&ctx, c.address, 2, 0), 0x5105105Au) << c.name;
    EXPECT_EQ(psx_cyc_load_half(&ctx, c.address, 2, 0), 0x5105u) << c.name;
    EXPECT_THAT(s_fake.slow_loads, ::testing::ElementsAre(c.address, c.address)) << c.name;
    EXPECT_EQ(now(), 0u) << c.name;  // the slow path charges for itself
  }
  SetUp();
  // The last word of the fourth mirror folds to offset 0x1FFFFC and is still read inline.
  EXPECT_EQ(psx_cyc_load_word(&ctx, 0x807FFFFCu, 2, 0), 0u);  // last RAM mirror: inline
  EXPECT_TRUE(s_fake.slow_loads.empty());
}

// The word at 0x801FFFFE takes offsets 0x1FFFFE and 0x1FFFFF, then 0 and 1. A plain four-byte copy
// from the folded offset would run past the RAM array.
TEST_F(CycleModelTest, a_load_running_past_the_end_of_ram_wraps_into_the_next_mirror) {
  s_ram[0x1FFFFE] = 0x11;
  s_ram[0x1FFFFF] = 0x22;
  s_ram[0] = 0x33;
  s_ram[1] = 0x44;
  EXPECT_EQ(psx_cyc_load_word(&ctx, 0x801FFFFEu, 2, 0), 0x44332211u);
  EXPECT_EQ(psx_cyc_load_half(&ctx, 0x801FFFFFu, 2, 0), 0x3322u);
}

// The first load stores the answer in g_psx_load_delay. Switching the model on afterwards has no
// effect until that variable is set back to -1, so both loads charge nothing.
TEST_F(CycleModelTest, the_load_delay_switch_is_resolved_once) {
  s_fake.load_delay_enabled = 0;
  psx_cyc_load_word(&ctx, 0x80001000u, 2, 0);
  EXPECT_EQ(g_psx_load_delay, 0);
  s_fake.load_delay_enabled = 1;
  psx_cyc_load_word(&ctx, 0x80001000u, 2, 0);
  EXPECT_EQ(now(), 0u);
}

// ---------------------------------------------------------------------------
// Charging and batching
// ---------------------------------------------------------------------------

using ChargeTest = CoreTest;

// With the point at 10, nine single cycles stay in the batch and the committed counter does not
// move. The tenth reaches the point, which commits the batch and runs the service once.
TEST_F(ChargeTest, outside_generated_code_the_batch_is_bounded_by_the_service_point) {
  psx_next_service_cycle = 10;
  for (int i = 1; i <= 9; i++) {
    psx_cyc_charge(1);
    EXPECT_EQ(psx_cycle_count, 0u);
    EXPECT_EQ(g_psx_cyc_batch, (uint32_t)i);
  }
  psx_cyc_charge(1);
  EXPECT_EQ(psx_cycle_count, 10u);
  EXPECT_EQ(g_psx_cyc_batch, 0u);
  EXPECT_EQ(s_fake.service_calls, 1u);
}

// Even with the service point far away, the batch is committed at 64, so the counter lags real
// guest time by at most 63 cycles between charges.
TEST_F(ChargeTest, the_batch_holds_at_most_64_cycles) {
  for (int i = 0; i < 63; i++) psx_cyc_charge(1);
  EXPECT_EQ(psx_cycle_count, 0u);
  psx_cyc_charge(1);
  EXPECT_EQ(psx_cycle_count, 64u);
  EXPECT_EQ(s_fake.service_calls, 0u);  // the service point is far ahead
}

// The count is already past the point and the service leaves the point at the current count, so
// there is no room to batch. Each charge commits and runs the service again: three charges, three
// services.
TEST_F(ChargeTest, with_the_service_point_passed_every_charge_commits_at_once) {
  psx_cycle_count = 100;
  psx_next_service_cycle = 50;
  s_fake.service_interval = 0;  // stays due
  for (int i = 1; i <= 3; i++) {
    psx_cyc_charge(1);
    EXPECT_EQ(psx_cycle_count, 100u + i);
    EXPECT_EQ(g_psx_cyc_batch, 0u);
  }
  EXPECT_EQ(s_fake.service_calls, 3u);
}

// Nonzero g_psx_cyc_bb_defer suspends both limits, so 1000 cycles pile up although the service
// point is at 10. The flush commits them together, runs the service once rather than once per
// missed point, and zeroes the limit so that it is worked out afresh.
TEST_F(ChargeTest, inside_generated_code_charges_accumulate_until_the_flush) {
  psx_next_service_cycle = 10;
  g_psx_cyc_bb_defer = 1;
  for (int i = 0; i < 1000; i++) psx_cyc_charge(1);
  EXPECT_EQ(psx_cycle_count, 0u);
  EXPECT_EQ(g_psx_cyc_batch, 1000u);
  psx_cyc_batch_flush();
  EXPECT_EQ(psx_cycle_count, 1000u);
  EXPECT_EQ(g_psx_cyc_batch, 0u);
  EXPECT_EQ(g_psx_cyc_batch_limit, 0u);
  EXPECT_EQ(s_fake.service_calls, 1u);
}

// The function is called directly, so it is the outermost generated frame. On leaving, it brings
// the defer count back to 0 and must flush by itself, as no caller would do it.
TEST_F(ChargeTest, the_outermost_epilogue_flushes_the_batch) {
  activate_fixture();
  psx_next_service_cycle = 1000;
  ctx.r[31] = 0;
  FixtureBIOS_func_00000580(&ctx);  // three instructions, then jr ra
  EXPECT_EQ(g_psx_cyc_bb_defer, 0);
  EXPECT_EQ(g_psx_cyc_batch, 0u);
  EXPECT_EQ(psx_cycle_count, 3u);
}

// The service point is overdue, yet no service starts. Charges made from within a service go
// straight to the counter; otherwise the service would call itself again.
TEST_F(ChargeTest, during_device_service_charges_only_add_to_the_counter) {
  psx_in_device_service = 1;
  psx_next_service_cycle = 0;
  psx_cyc_charge(7);
  EXPECT_EQ(psx_cycle_count, 7u);
  EXPECT_EQ(g_psx_cyc_batch, 0u);
  EXPECT_EQ(s_fake.service_calls, 0u);
}

// Each flag is set alone. The 5 cycles already pending must go along with the new 3, in one slow
// advance of 8, or they would be committed late.
TEST_F(ChargeTest, conservative_stepping_and_replays_commit_through_the_slow_path) {
  for (int which = 0; which < 2; which++) {
    SetUp();
    (which == 0 ? g_event_step_conservative : g_ls_replay_active) = 1;
    g_psx_cyc_batch = 5;
    psx_cyc_charge(3);
    EXPECT_EQ(s_fake.slow_advance_cycles, 8u);
    EXPECT_EQ(g_psx_cyc_batch, 0u);
  }
}

// An advance commits pending cycles with its own: 20 + 5 = 25. Adding 0x20 to a batch of
// 0xFFFFFFF0 overflows 32 bits by 0x10, so the sum has to be formed in 64 bits or 2^32 cycles
// would be lost.
TEST_F(ChargeTest, advance_folds_the_batch_and_keeps_a_32_bit_carry) {
  g_psx_cyc_batch = 20;
  g_psx_cyc_batch_limit = 64;
  psx_advance_cycles(5);
  EXPECT_EQ(psx_cycle_count, 25u);
  EXPECT_EQ(g_psx_cyc_batch, 0u);
  EXPECT_EQ(g_psx_cyc_batch_limit, 0u);

  g_psx_cyc_batch = 0xFFFFFFF0u;
  psx_advance_cycles(0x20);
  EXPECT_EQ(psx_cycle_count, 25u + 0xFFFFFFF0ull + 0x20);

  psx_cycle_count = 0;
  // Repeats the overflow on the deferred charge path, where cycles normally just pile up. A charge
  // that does not fit the batch is committed together with it.
  g_psx_cyc_bb_defer = 1;
  g_psx_cyc_batch = 0xFFFFFFF0u;
  psx_cyc_charge(0x20);
  EXPECT_EQ(psx_cycle_count, 0xFFFFFFF0ull + 0x20);
  EXPECT_EQ(g_psx_cyc_batch, 0u);
}

// While a local accumulator is installed, charges go there and the shared batch stays as it was.
// The flush folds both: 4 from the batch and 5 from the accumulator make 9. It zeroes the
// accumulator but leaves the pointer installed for further charges.
TEST_F(ChargeTest, a_local_accumulator_takes_charges_and_is_folded_by_the_flush) {
  uint32_t acc = 0;
  g_psx_cyc_local_acc = &acc;
  g_psx_cyc_batch = 4;
  psx_cyc_charge(3);
  psx_cyc_charge(2);
  EXPECT_EQ(acc, 5u);
  EXPECT_EQ(psx_cycle_count, 0u);
  psx_cyc_batch_flush();
  EXPECT_EQ(acc, 0u);
  EXPECT_EQ(psx_cycle_count, 9u);
  EXPECT_EQ(g_psx_cyc_local_acc, &acc);
  acc = 0x0FFFFFFFu;
  psx_cyc_charge(1);  // would pass the cap: folded, restarted at 1
  EXPECT_EQ(acc, 1u);
  EXPECT_EQ(psx_cycle_count, 9u + 0x0FFFFFFFu);
  // The pointer refers to a variable on this test's stack and must not outlive it.
  g_psx_cyc_local_acc = nullptr;
}

// ---------------------------------------------------------------------------
// LWL, LWR, SWL, SWR
// ---------------------------------------------------------------------------

using PartialWordTest = CoreTest;

// At offset 1, LWL moves the word's low two bytes, 0xCCDD, to the top and keeps 0x3344 of the old
// register, while LWR moves the upper three, 0xAABBCC, down and keeps the old 0x11. At offset 3
// for LWL and 0 for LWR the whole word is loaded.
TEST_F(PartialWordTest, loads_merge_by_address_offset) {
  const uint32_t w = 0xAABBCCDDu, old = 0x11223344u;
  struct Case {
    uint32_t offset, lwl, lwr;
  };
  const Case cases[] = {
      {0, 0xDD223344u, 0xAABBCCDDu},
      {1, 0xCCDD3344u, 0x11AABBCCu},
      {2, 0xBBCCDD44u, 0x1122AABBu},
      {3, 0xAABBCCDDu, 0x112233AAu},
  };
  ram_write_word(0x80002000u, w);
  for (const Case& c : cases) {
    EXPECT_EQ(psx_lwl(&ctx, 0x80002000u + c.offset, old, 2, 0), c.lwl) << c.offset;
    EXPECT_EQ(psx_lwr(&ctx, 0x80002000u + c.offset, old, 2, 0), c.lwr) << c.offset;
  }
}

// LWR at 0x3001 brings in bytes 0x11, 0x22 and 0x33 and leaves 0xFF on top. LWL at 0x3004 then
// replaces that top byte with 0x44. The second load must be given the first one's result, since
// each merges into the value it is passed.
TEST_F(PartialWordTest, an_lwl_lwr_pair_assembles_an_unaligned_word) {
  const uint8_t bytes[8] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
  std::memcpy(s_ram + 0x3000, bytes, 8);
  uint32_t r = 0xFFFFFFFFu;
  r = psx_lwr(&ctx, 0x80003001u, r, 2, 0);
  r = psx_lwl(&ctx, 0x80003004u, r, 2, 0);
  EXPECT_EQ(r, 0x44332211u);
  EXPECT_EQ(now(), 8u + 6u);  // two charged loads
}

// At offset 1, SWL puts the register's upper half 0x1122 into the low half of the word, and SWR
// shifts the register up by one byte and keeps the old 0xDD at the bottom. Bytes not covered must
// come back unchanged from memory.
TEST_F(PartialWordTest, stores_merge_by_address_offset_without_a_charge) {
  const uint32_t m = 0xAABBCCDDu, v = 0x11223344u;
  struct Case {
    uint32_t offset, swl, swr;
  };
  const Case cases[] = {
      {0, 0xAABBCC11u, 0x11223344u},
      {1, 0xAABB1122u, 0x223344DDu},
      {2, 0xAA112233u, 0x3344CCDDu},
      {3, 0x11223344u, 0x44BBCCDDu},
  };
  for (const Case& c : cases) {
    ram_write_word(0x80002000u, m);
    psx_swl(&ctx, 0x80002000u + c.offset, v);
    EXPECT_EQ(ram_read_word(0x80002000u), c.swl) << c.offset;
    // Restores the word, because SWR would otherwise merge into what SWL has just stored.
    ram_write_word(0x80002000u, m);
    psx_swr(&ctx, 0x80002000u + c.offset, v);
    EXPECT_EQ(ram_read_word(0x80002000u), c.swr) << c.offset;
  }
  EXPECT_EQ(now(), 0u);
}

// ---------------------------------------------------------------------------
// Dispatch keys and table search
// ---------------------------------------------------------------------------

using DispatchKeyTest = CoreTest;

// Two relocated blocks: the kernel, 0x46A0 bytes at RAM 0x500 copied from ROM 0x1FC1E4D4, and the
// shell, 0x13D44 bytes at RAM 0x30000 copied from ROM 0x1FC0A500.
const PsxBiosKeyMap kOpenBiosKeys = {0x500, 0x46A0, 0x1FC1E4D4, 0x30000, 0x13D44, 0x1FC0A500};

// Kernel addresses fold to the RAM side and shell addresses to the ROM side. 0xBFC1E514 lies 0x40
// into the kernel's ROM copy and gives 0x540; 0x80030064 lies 0x64 into the shell and gives
// 0x1FC0A564. The ends are exclusive: 0xBFC22B73 still folds, 0xBFC22B74 does not.
TEST_F(DispatchKeyTest, relocated_kernel_and_shell_fold_onto_one_key) {
  struct Case {
    uint32_t address, key;
  };
  const Case cases[] = {
      {0x80000540u, 0x540u},      {0x00000540u, 0x540u},      {0xA0000540u, 0x540u},
      {0xBFC1E514u, 0x540u},      {0x80200540u, 0x540u},      {0x80600540u, 0x540u},
      {0xBFC1E4D4u, 0x500u},      {0xBFC1E4D3u, 0x1FC1E4D3u}, {0xBFC22B73u, 0x4B9Fu},
      {0xBFC22B74u, 0x1FC22B74u}, {0xBFC0A564u, 0x1FC0A564u}, {0x80030064u, 0x1FC0A564u},
      {0x80030000u, 0x1FC0A500u}, {0x80043D43u, 0x1FC1E243u}, {0x80043D44u, 0x43D44u},
      {0x8002FFFCu, 0x2FFFCu},    {0xBFC00100u, 0x1FC00100u}, {0x1F801070u, 0x1F801070u},
      {0x80010000u, 0x10000u},
  };
  for (const Case& c : cases)
    EXPECT_EQ(psx_bios_dispatch_key(&kOpenBiosKeys, c.address), c.key) << std::hex << c.address;
}

// Rows are sorted by key. Keys below the first row, between rows and above the last one, and
// tables of one and no rows, are where unsigned search bounds could wrap or fail to meet.
TEST_F(DispatchKeyTest, bios_table_search_ends_for_every_key) {
  const PsxBiosDispatchRow rows[] = {
      {0x540, 0, nullptr}, {0x550, 0, nullptr}, {0x580, 0, nullptr}, {0x1FC00100, 0, nullptr}};
  for (const PsxBiosDispatchRow& row : rows) EXPECT_EQ(psx_bios_table_find(rows, 4, row.key), &row);
  for (uint32_t key : {0u, 0x53Fu, 0x541u, 0x581u, 0x1FC00101u, 0xFFFFFFFFu})
    EXPECT_EQ(psx_bios_table_find(rows, 4, key), nullptr) << std::hex << key;
  EXPECT_EQ(psx_bios_table_find(rows, 1, 0x540), &rows[0]);
  EXPECT_EQ(psx_bios_table_find(rows, 1, 0), nullptr);
  EXPECT_EQ(psx_bios_table_find(rows, 0, 0x540), nullptr);
}

// Rows hold segment addresses, but 0x00010010, 0x80010010 and 0xA0010010 name the same code, so
// the segment bits must be dropped from both sides. Only exact entries match, not addresses inside
// a function.
TEST_F(DispatchKeyTest, game_table_search_compares_physical_addresses) {
  const PsxGameDispatchRow rows[] = {{0x80010000u, 0, 0, 1, nullptr},
                                     {0x80010010u, 0x80010010u, 0, 1, nullptr},
                                     {0x80020000u, 0, 1, 1, nullptr}};
  const PsxGameDispatchTable table = {rows, 3, nullptr, 0};
  EXPECT_EQ(psx_game_table_find(&table, 0x80010010u), &rows[1]);
  EXPECT_EQ(psx_game_table_find(&table, 0x00010010u), &rows[1]);
  EXPECT_EQ(psx_game_table_find(&table, 0xA0020000u), &rows[2]);
  for (uint32_t a : {0u, 0x8000FFFCu, 0x80010004u, 0x80020004u, 0xFFFFFFFFu})
    EXPECT_EQ(psx_game_table_find(&table, a), nullptr) << std::hex << a;
  const PsxGameDispatchTable empty = {rows, 0, nullptr, 0};
  EXPECT_EQ(psx_game_table_find(&empty, 0x80010000u), nullptr);
}

// ---------------------------------------------------------------------------
// Dispatch of the fixture units
// ---------------------------------------------------------------------------

using DispatchTest = CoreTest;

// Three table hits: 0x540, the routine 0x580 that it calls, and the continuation 0x550 at which
// the call returns. The trace shows the address as given for the first step and the guest's own
// addresses afterwards, while g_debug_current_func_addr holds the folded key.
TEST_F(DispatchTest, every_address_of_a_kernel_routine_reaches_its_function) {
  for (uint32_t a : {0x80000540u, 0x00000540u, 0xA0000540u, 0xBFC1E514u}) {
    SetUp();
    activate_fixture();
    // A return to 0 ends the dispatch. Any other value in r31 would be looked up as the next piece
    // of code.
    ctx.r[31] = 0;
    psx_dispatch(&ctx, a);
    // 0x540 calls 0x580 and comes back through its continuation entry.
    EXPECT_EQ(ctx.r[2], 3u) << std::hex << a;
    EXPECT_EQ(ctx.r[3], 1u) << std::hex << a;
    EXPECT_EQ(ctx.r[29], kStack);
    EXPECT_EQ(ctx.pc, 0u);
    EXPECT_EQ(g_dispatch_static_hits, 3u);
    EXPECT_EQ(g_debug_current_func_addr, 0x550u);
    EXPECT_THAT(s_fake.traced, ::testing::ElementsAre(a, 0x80000580u, 0x80000550u));
    EXPECT_TRUE(s_fake.unknown.empty());  // a return to address 0 ends the dispatch
    EXPECT_EQ(s_fake.interrupt_checks, 1u);
    EXPECT_EQ(g_psx_dispatch_depth, 0);
    EXPECT_EQ(g_psx_cyc_bb_defer, 0);
  }
}

// The checks fall on each transfer of control: the call to 0x580, the return to 0x550 and the
// final return to 0. The charges add up to 17 cycles.
TEST_F(DispatchTest, fixture_kernel_routine_charges_and_fetches_as_generated) {
  activate_fixture();
  ctx.r[31] = 0;
  psx_dispatch(&ctx, 0x80000540u);
  EXPECT_THAT(s_fake.icache_fetches, ::testing::ElementsAre(0x80000540u, 0x8000054Cu, 0x80000580u,
                                                            0x80000550u, 0x8000055Cu));
  EXPECT_THAT(s_fake.interrupt_checks_at, ::testing::ElementsAre(0x80000580u, 0x80000550u, 0u));
  // 4 + 3 instructions; the load retires nothing (1 + 7); the JR after it
  // is absorbed by the load's credit.
  EXPECT_EQ(now(), 4u + 3u + (1u + 7u) + 1u + 0u + 1u);
  EXPECT_EQ(g_psx_last_fn_entry, 0x540u);
}

// After the game has started, the RAM window may hold game code, so 0x80030064 is offered to the
// interpreter side first. The ROM address names the shell itself and goes straight to the table.
TEST_F(DispatchTest, the_shell_is_reached_by_rom_and_ram_address_until_the_game_starts) {
  for (uint32_t a : {0xBFC0A564u, 0x80030064u}) {
    SetUp();
    activate_fixture();
    psx_dispatch(&ctx, a);
    EXPECT_EQ(ctx.r[4], 0x64u) << std::hex << a;
    EXPECT_EQ(g_debug_current_func_addr, 0x1FC0A564u);
  }
  SetUp();
  activate_fixture();
  s_fake.game_started = true;
  s_fake.route_game = false;
  psx_dispatch(&ctx, 0x80030064u);
  EXPECT_EQ(s_fake.dirty_dispatches.front(), 0x80030064u);
  EXPECT_EQ(ctx.r[4], 0x64u);  // declined, so the table still serves it
  SetUp();
  activate_fixture();
  s_fake.game_started = true;
  psx_dispatch(&ctx, 0xBFC0A564u);  // ROM address: not the shell window
  EXPECT_TRUE(s_fake.dirty_dispatches.empty());
}

// Any one of the three flags is enough to route the shell's RAM window. The ROM address and the
// kernel are not routed even with all three set.
TEST_F(DispatchTest, game_routing_asks_the_interpreter_side_before_the_bios_table) {
  struct Case {
    const char* name;
    uint32_t address;
    bool game_started, text_native_ok, is_dirty, routed;
  };
  const Case cases[] = {
      {"shell window before the game", 0x80030064u, false, false, false, false},
      {"shell window after the game started", 0x80030064u, true, false, false, true},
      {"shell window holding unchanged game code", 0x80030064u, false, true, false, true},
      {"dirty game text", 0x80030064u, false, false, true, true},
      {"ROM address of the shell", 0xBFC0A564u, true, true, true, false},
      {"kernel", 0x80000540u, true, true, true, false},
  };
  for (const Case& c : cases) {
    SetUp();
    activate_fixture();
    s_fake.route_game = false;  // declined: the table still runs the code
    s_fake.game_started = c.game_started;
    s_fake.text_native_ok = c.text_native_ok;
    s_fake.is_dirty = c.is_dirty;
    ctx.r[31] = 0;
    psx_dispatch(&ctx, c.address);
    // Looks only at the first logged target, so code reached later in the same dispatch does not
    // count.
    EXPECT_EQ(!s_fake.dirty_dispatches.empty() && s_fake.dirty_dispatches[0] == c.address, c.routed)
        << c.name;
    EXPECT_GE(g_dispatch_static_hits, 1u) << c.name;
  }
}

// The first routine ends without a jump, leaving pc at the next one, which the dispatcher then
// runs. Unlike the fall-through between game functions further down, this one does include an
// interrupt check at the new address.
TEST_F(DispatchTest, pc_is_followed_from_function_to_function) {
  activate_fixture();
  ctx.r[31] = 0;
  psx_dispatch(&ctx, 0xBFC00100u);  // falls into 0xBFC00108
  EXPECT_EQ(ctx.r[2], 0xBEEFu);
  EXPECT_EQ(ctx.r[3], 7u);
  EXPECT_THAT(s_fake.traced, ::testing::ElementsAre(0xBFC00100u, 0xBFC00108u));
  EXPECT_THAT(s_fake.interrupt_checks_at, ::testing::ElementsAre(0xBFC00108u, 0u));
}

// The stub reports the ROM counterpart of its address: 0x600 is 0x100 into the kernel, so
// 0xBFC1E4D4 + 0x100 = 0xBFC1E5D4. When the kernel is not blessed, the table row is passed over,
// the interpreter side is asked, and the unknown call gets the address as it was dispatched.
TEST_F(DispatchTest, an_entry_stub_and_an_unblessed_kernel_routine_reach_unknown_dispatch) {
  activate_fixture();
  psx_dispatch(&ctx, 0x80000600u);
  ASSERT_FALSE(s_fake.unknown.empty());
  EXPECT_EQ(s_fake.unknown[0], std::make_pair(0xBFC1E5D4u, 0x600u));

  SetUp();
  activate_fixture();
  s_fake.kernel_blessed = false;
  s_fake.route_game = false;
  psx_dispatch(&ctx, 0x80000540u);
  EXPECT_THAT(s_fake.dirty_dispatches, ::testing::ElementsAre(0x80000540u));
  ASSERT_FALSE(s_fake.unknown.empty());
  EXPECT_EQ(s_fake.unknown[0], std::make_pair(0x80000540u, 0x540u));
  EXPECT_EQ(g_dispatch_static_hits, 0u);
  EXPECT_EQ(ctx.r[2], 0u);

  // Only kernel keys depend on the RAM copy; ROM code still runs.
  s_fake.unknown.clear();
  psx_dispatch(&ctx, 0xBFC00108u);
  EXPECT_EQ(g_dispatch_static_hits, 1u);
  EXPECT_TRUE(s_fake.unknown.empty());
}

// The hook is given the physical address and is asked before the table, so the compiled routine at
// 0x540 does not run. The call is still traced once.
TEST_F(DispatchTest, the_kernel_call_hook_takes_the_call_first) {
  activate_fixture();
  g_psx_bios_hle_hook = fake_hle_hook;
  s_fake.hle[0x540] = [](CPUState* c) { c->r[2] = 0x77; };
  ctx.r[31] = 0;
  psx_dispatch(&ctx, 0x80000540u);
  EXPECT_EQ(ctx.r[2], 0x77u);
  EXPECT_EQ(g_dispatch_static_hits, 0u);
  EXPECT_THAT(s_fake.traced, ::testing::ElementsAre(0x80000540u));
}

// The BIOS's B0 vector: LUI t0, 0x8000 / ADDIU t0, t0, 0x580 / JR t0 / NOP.
constexpr uint32_t kTrampoline[4] = {0x3C088000u, 0x25080580u, 0x01000008u, 0x00000000u};

// The four instructions are recognised in RAM and carried out by the dispatcher, which leaves the
// target in r8 as the guest's own instructions would. None of this asks the interpreter side.
TEST_F(DispatchTest, a_kernel_call_trampoline_is_emulated_in_place) {
  for (uint32_t vector : {0xA0u, 0xB0u, 0xC0u}) {
    SetUp();
    activate_fixture();
    for (int i = 0; i < 4; i++) ram_write_word(vector + 4 * i, kTrampoline[i]);
    ctx.r[31] = 0;
    psx_dispatch(&ctx, vector);
    EXPECT_EQ(ctx.r[8], 0x80000580u);
    EXPECT_EQ(ctx.r[3], 1u);  // continued at the trampoline's target
    EXPECT_EQ(s_fake.icache_fetches.front(), vector);
    EXPECT_THAT(s_fake.traced, ::testing::ElementsAre(vector, 0x80000580u));
    EXPECT_TRUE(s_fake.dirty_dispatches.empty());
    EXPECT_EQ(now(), 4u + 3u);  // four steps, then the target's three
  }
}

// Flipping bit 16 changes one word at a time. The altered JR and NOP words count as well, so all
// four must match exactly; otherwise r8 stays untouched and the vector goes through the ordinary
// lookup.
TEST_F(DispatchTest, an_altered_trampoline_is_looked_up_like_any_address) {
  for (int altered = 0; altered < 4; altered++) {
    SetUp();
    activate_fixture();
    s_fake.route_game = false;
    for (int i = 0; i < 4; i++)
      ram_write_word(0xB0 + 4 * i, kTrampoline[i] ^ (i == altered ? 0x00010000u : 0));
    psx_dispatch(&ctx, 0xB0u);
    EXPECT_EQ(ctx.r[8], 0u) << altered;
    EXPECT_THAT(s_fake.dirty_dispatches, ::testing::ElementsAre(0xB0u)) << altered;
    ASSERT_FALSE(s_fake.unknown.empty());
    EXPECT_EQ(s_fake.unknown[0], std::make_pair(0xB0u, 0xB0u)) << altered;
  }
}

// Relies on routing being on, since game entries are reached only through dirty_ram_dispatch. Each
// of the five steps is logged there and has its own dispatch-entry check. Stack pointer and r31
// must come back as they were, which shows that calls and continuations are balanced.
TEST_F(DispatchTest, game_code_runs_through_the_game_table_never_the_bios_table) {
  activate_fixture();
  ctx.r[31] = 0;
  ctx.r[3] = 0;
  psx_dispatch(&ctx, 0x80010000u);
  EXPECT_EQ(g_dispatch_static_hits, 0u);
  EXPECT_EQ(ctx.r[2], 5u + 1u + 0x10u);
  EXPECT_EQ(ctx.r[3], 3u + 4u);
  EXPECT_EQ(ctx.r[29], kStack);
  EXPECT_EQ(ctx.r[31], 0u);
  // Entry, alias entry, the fall-through pair, two continuations.
  EXPECT_THAT(s_fake.dirty_dispatches, ::testing::ElementsAre(0x80010000u, 0x80010220u, 0x80010400u,
                                                              0x80010230u, 0x80010010u));
  EXPECT_THAT(
      s_fake.dispatch_entry_checks,
      ::testing::ElementsAre(0x80010000u, 0x80010220u, 0x80010400u, 0x80010230u, 0x80010010u));
  EXPECT_EQ(g_psx_cyc_bb_defer, 0);
}

// An exception records the address of the instruction that raised it, so generated code must store
// pc before the call instead of leaving the function's entry there.
TEST_F(DispatchTest, a_game_syscall_is_raised_with_pc_at_the_syscall) {
  activate_fixture();
  ctx.r[31] = 0;
  psx_dispatch(&ctx, 0x80010000u);
  ASSERT_EQ(s_fake.syscalls.size(), 1u);
  EXPECT_EQ(s_fake.syscalls[0].pc, 0x80010014u);
  EXPECT_EQ(s_fake.syscalls[0].code, 0x12u);
}

// Register 0 must stay zero, so the link value has nowhere to go. r31 keeps its 0, and the routine
// jumped to therefore ends the dispatch when it returns.
TEST_F(DispatchTest, jalr_with_rd_zero_discards_the_link) {
  activate_fixture();
  ctx.r[31] = 0;
  ctx.r[25] = 0x80010240u;
  psx_dispatch(&ctx, 0x80010100u);
  EXPECT_EQ(ctx.r[0], 0u);
  EXPECT_EQ(ctx.r[31], 0u);
  EXPECT_EQ(ctx.r[5], 9u);
  EXPECT_EQ(ctx.r[2], 0x22u);  // ran the jump's target
}

// Index 1 selects 0x80010240, an entry inside a body shared by several entries. The last-entry
// record names the entry taken, not the start of the shared body.
TEST_F(DispatchTest, an_indexed_jump_enters_the_alias_body_at_its_own_entry) {
  activate_fixture();
  ctx.r[31] = 0;
  ctx.r[5] = 1;  // second target
  psx_dispatch(&ctx, 0x80010200u);
  EXPECT_EQ(ctx.r[2], 0x22u);
  EXPECT_EQ(g_psx_last_fn_entry, 0x80010240u);
  // An alias body called with an entry that is none of its own returns at once.
  ctx.pc = 0;
  psx_alias_body_80010200(&ctx, 0x80010234u);
  EXPECT_EQ(ctx.pc, 0u);
}

// The text spans physical 0x10000 up to but not including 0xA6000, in any segment. Being inside it
// is not enough to be native: 0x80010404 has no row and is refused.
TEST_F(DispatchTest, game_lookups) {
  struct InText {
    uint32_t address;
    int32_t in_text;
  };
  for (InText c : {InText{0x8000FFFFu, 0}, InText{0x80010000u, 1}, InText{0x800A5FFFu, 1},
                   InText{0x800A6000u, 0}, InText{0x00010000u, 1}, InText{0xA00A5FFFu, 1}})
    EXPECT_EQ(psx_game_address_in_text(c.address), c.in_text) << std::hex << c.address;

  EXPECT_EQ(psx_game_is_function_entry(0x80010000u), 1);
  EXPECT_EQ(psx_game_is_function_entry(0x80010230u), 1);
  EXPECT_EQ(psx_game_is_function_entry(0x80010004u), 0);
  EXPECT_EQ(psx_game_text_native_ok(0x80010408u), 1);
  EXPECT_EQ(psx_game_text_native_ok(0x80010404u), 0);
  EXPECT_EQ(psx_game_text_native_ok_full(0x80010408u), 1);
  s_fake.ranges_ok = false;
  // Needed because a verdict that held earlier is cached and would keep answering 1. Once it is
  // void, the lookups and the compiled dispatch all refuse.
  dirty_ram_code_verdicts_void();  // what the store that changed the code does
  EXPECT_EQ(psx_game_text_native_ok(0x80010408u), 0);
  EXPECT_EQ(psx_game_text_native_ok_full(0x80010408u), 0);
  EXPECT_EQ(psx_dispatch_game_compiled(&ctx, 0x80010000u), 0);
}

// The count follows the cache: three lookups cost one check, voiding the verdicts makes it 2, and
// two failing lookups bring it to 4 because failures are asked again.
TEST_F(DispatchTest, a_holding_code_range_verdict_is_asked_once_per_epoch) {
  // Holding verdicts are reused by every lookup until the epoch moves on.
  EXPECT_EQ(psx_game_text_native_ok(0x80010408u), 1);
  EXPECT_EQ(psx_game_text_native_ok_full(0x80010408u), 1);
  EXPECT_EQ(psx_game_text_native_ok(0x80010408u), 1);
  EXPECT_EQ(s_fake.range_checks, 1u);
  dirty_ram_code_verdicts_void();
  EXPECT_EQ(psx_game_text_native_ok(0x80010408u), 1);
  EXPECT_EQ(s_fake.range_checks, 2u);
  // A failing verdict is never cached: asked again each time.
  s_fake.ranges_ok = false;
  dirty_ram_code_verdicts_void();
  EXPECT_EQ(psx_game_text_native_ok(0x80010408u), 0);
  EXPECT_EQ(psx_game_text_native_ok(0x80010408u), 0);
  EXPECT_EQ(s_fake.range_checks, 4u);
  // The dirty-page generation and the text window move the epoch by themselves.
  s_fake.ranges_ok = true;
  EXPECT_EQ(psx_game_text_native_ok(0x80010408u), 1);
  const uint32_t checks = s_fake.range_checks;
  g_dirty_ram_code_gen++;
  EXPECT_EQ(psx_game_text_native_ok(0x80010408u), 1);
  g_overlay_region_floor ^= 0x1000u;
  EXPECT_EQ(psx_game_text_native_ok(0x80010408u), 1);
  // The floor is put back and the image start moved between the same two lookups, so together they
  // cost one check. Both are restored because SetUp does not touch them.
  g_overlay_region_floor ^= 0x1000u;
  g_text_image_lo ^= 0x1000u;
  EXPECT_EQ(psx_game_text_native_ok(0x80010408u), 1);
  g_text_image_lo ^= 0x1000u;
  EXPECT_EQ(s_fake.range_checks, checks + 3u);
}

// A remembered miss must stay a miss, and an address in another segment must still reach the same
// row, whatever was remembered before it.
TEST_F(DispatchTest, memoised_game_lookups_answer_as_the_search_does) {
  // Twice each: the second answer comes from the memo, misses included.
  for (int pass = 0; pass < 2; pass++) {
    EXPECT_EQ(psx_game_text_native_ok(0x80010408u), 1) << pass;
    EXPECT_EQ(psx_game_text_native_ok(0x80010404u), 0) << pass;  // no row
    EXPECT_EQ(psx_game_text_native_ok(0xA0010408u), 1) << pass;  // another segment, same row
    EXPECT_EQ(psx_dispatch_game_compiled(&ctx, 0x80010234u), 0) << pass;  // between rows
  }
}

// A continuation is entered with the frame already built, so the saved return address has to be in
// place at the stack pointer. It adds 0x10 to r2, loads pc from the frame and pops 8 bytes. The
// call returns there without running 0x80010010.
TEST_F(DispatchTest, compiled_dispatch_of_a_continuation_resumes_its_owner) {
  ram_write_word(kStack, 0x80010010u);  // saved ra of the alias routine
  ctx.r[2] = 1;
  EXPECT_EQ(psx_dispatch_game_compiled(&ctx, 0x80010230u), 1);
  EXPECT_EQ(ctx.r[2], 0x11u);
  EXPECT_EQ(ctx.pc, 0x80010010u);
  EXPECT_EQ(ctx.r[29], kStack + 8);
  EXPECT_EQ(psx_dispatch_game_compiled(&ctx, 0x80010234u), 0);  // between rows
}

// While the code ranges hold, the next entry is run directly and its return to r31 ends the pair.
// When they fail, the function leaves pc at the next entry for the dispatcher to pick up. The one
// logged check belongs to the return in the first half.
TEST_F(DispatchTest, a_game_fall_through_leaves_pc_when_the_next_entry_is_not_native) {
  s_fake.ranges_ok = true;
  ctx.r[31] = 0x80001234u;
  func_80010400(&ctx);
  EXPECT_EQ(ctx.pc, 0x80001234u);  // the next entry ran and returned
  EXPECT_EQ(ctx.r[3], 7u);
  s_fake.ranges_ok = false;
  dirty_ram_code_verdicts_void();
  ctx.pc = 0;
  func_80010400(&ctx);
  EXPECT_EQ(ctx.pc, 0x80010408u);
  EXPECT_EQ(s_fake.interrupt_checks_at.size(), 1u);  // no check on the fall-through
}

TEST_F(DispatchTest, the_codegen_forwarders_pass_the_game_texts_to_the_host) {
  // An address to compare and nothing more: the fake host stores the pointer without reading
  // through it.
  auto* record = reinterpret_cast<RecompLauncherCConfig*>(&ctx);
  char arg0[] = "player";
  char* argv[] = {arg0, nullptr};
  EXPECT_EQ(psx_game_codegen_setup_apply(record), 0xA5);  // the host's byte, unchanged
  psx_game_codegen_relaunch_or_exit("disc.cue");
  psx_game_codegen_forward_if_built(1, argv);
  ASSERT_EQ(s_fake.codegen.size(), 3u);
  const char* const* texts = s_fake.codegen[0].texts;
  EXPECT_EQ(s_fake.codegen[0].record, record);
  ASSERT_NE(texts, nullptr);
  EXPECT_STREQ(texts[0], "Fixture Game");
  EXPECT_STREQ(texts[13], "Relaunch");
  EXPECT_STREQ(s_fake.codegen[1].text, "disc.cue");
  EXPECT_EQ(s_fake.codegen[2].texts, texts);
  EXPECT_EQ(s_fake.codegen[2].argc, 1u);
  EXPECT_EQ(s_fake.codegen[2].argv, argv);
}

// ---------------------------------------------------------------------------
// Guest calls and the bail protocol
// ---------------------------------------------------------------------------

using BailTest = CoreTest;

constexpr uint32_t kRet = 0x80001000u;

// Scripted guest routines reached through the kernel-call hook; each leaves
// as if by JR ra (the dispatcher sets pc = r31).
void script(uint32_t phys, std::function<void(CPUState*)> body) {
  // Scripts are filed by physical address, so a routine called at 0x80002000 is registered as
  // 0x2000. They run only if the test has also installed fake_hle_hook. Captured references must
  // stay valid until the dispatch is over.
  s_fake.hle[phys] = std::move(body);
}

// Code at the return address belongs to the caller, so the dispatcher stops on reaching it instead
// of running it. A pc of 0 afterwards tells the caller that the call returned normally and it can
// carry on.
TEST_F(BailTest, a_call_that_returns_cleanly_finishes_after_one_check_at_the_return_address) {
  activate_fixture();
  ctx.r[31] = kRet;
  psx_dispatch_call(&ctx, 0xBFC00100u, kRet);
  EXPECT_EQ(ctx.pc, 0u);
  EXPECT_EQ(ctx.r[2], 0xBEEFu);
  EXPECT_EQ(s_fake.interrupt_checks_at.back(), kRet);
  EXPECT_EQ(s_fake.interrupt_checks, 0u);
  EXPECT_EQ(g_psx_bail_first, 0u);
  EXPECT_EQ(g_psx_dispatch_depth, 0);
  EXPECT_EQ(s_fake.traced.size(), 2u);  // 0xBFC00100, 0xBFC00108; ret not run
}

// The check may itself move the guest. 0xA0001000 is the return address in another segment and
// counts as returned, whereas 0x80009000 is kept, as the caller has to go there instead of
// continuing.
TEST_F(BailTest, the_final_check_clears_a_pc_that_is_the_return_address) {
  struct Case {
    uint32_t pc_after_check, pc_after;
  };
  for (Case c : {Case{0xA0001000u, 0u}, Case{kRet, 0u}, Case{0x80009000u, 0x80009000u}}) {
    SetUp();
    activate_fixture();
    ctx.r[31] = kRet;
    s_fake.check_sets_pc = c.pc_after_check;
    psx_dispatch_call(&ctx, 0xBFC00108u, kRet);
    EXPECT_EQ(ctx.pc, c.pc_after) << std::hex << c.pc_after_check;
  }
}

// Reaching the return address with the stack 16 bytes lower than at the call means that an inner
// frame is returning, not this one. The code there is therefore run; it pops the 16 bytes, and the
// second arrival, at the original stack level, ends the call.
TEST_F(BailTest, a_deeper_frame_passing_through_the_return_address_keeps_dispatching) {
  activate_fixture();
  g_psx_bios_hle_hook = fake_hle_hook;
  int ret_runs = 0;
  script(0x2000, [](CPUState* c) {
    c->r[29] -= 16;
    c->r[31] = kRet;
  });
  script(kRet & 0x1FFFFFFF, [&](CPUState* c) {
    ret_runs++;
    c->r[29] += 16;
    c->r[31] = kRet;
  });
  psx_dispatch_call(&ctx, 0x80002000u, kRet);
  EXPECT_EQ(ret_runs, 1);
  EXPECT_EQ(ctx.r[29], kStack);
  EXPECT_EQ(ctx.pc, 0u);
}

// As a plain number 0x1F8003F0 is below the RAM stack and would look like a deeper frame, so the
// dispatcher would run on past the return. A stack in another memory area has to be told apart
// from a deeper one.
TEST_F(BailTest, a_switch_to_a_scratchpad_stack_counts_as_returned) {
  activate_fixture();
  g_psx_bios_hle_hook = fake_hle_hook;
  script(0x2000, [](CPUState* c) {
    c->r[29] = 0x1F8003F0u;
    c->r[31] = kRet;
  });
  psx_dispatch_call(&ctx, 0x80002000u, kRet);
  EXPECT_THAT(s_fake.traced, ::testing::ElementsAre(0x80002000u));
  EXPECT_EQ(s_fake.interrupt_checks_at.back(), kRet);
}

// With pc at 0 the outcome rests on r31. It equals the expected return address, so the call counts
// as returned and no bail is recorded.
TEST_F(BailTest, a_callee_leaving_pc_zero_with_ra_at_the_return_address_finishes) {
  activate_fixture();
  ctx.r[31] = kRet;
  psx_dispatch_call(&ctx, 0x80000600u, kRet);  // entry stub: pc 0
  EXPECT_EQ(g_psx_bail_first, 0u);
  EXPECT_EQ(s_fake.interrupt_checks_at.back(), kRet);
}

// The callee stops with r31 at 0x80003000 instead of the expected address. No outer guest call
// exists that could take over, so this level continues at r31 itself until the guest does arrive
// at kRet. That counts as flattened, not resolved.
TEST_F(BailTest, an_unclean_return_at_the_outermost_level_is_flattened) {
  activate_fixture();
  g_psx_bios_hle_hook = fake_hle_hook;
  script(0x3000, [](CPUState* c) { c->r[31] = kRet; });
  ctx.r[31] = 0x80003000u;
  psx_dispatch_call(&ctx, 0x80000600u, kRet);  // pc 0, ra elsewhere
  EXPECT_EQ(g_psx_bail_first, 1u);
  EXPECT_EQ(g_psx_bail_flattened, 1u);
  EXPECT_EQ(g_psx_bail_resolved, 0u);
  EXPECT_EQ(g_psx_call_bail, 0);
  EXPECT_THAT(s_fake.traced, ::testing::ElementsAre(0x80000600u, 0x80003000u));
  EXPECT_EQ(g_psx_dispatch_depth, 0);
}

// The inner call expects 0x80005000, but r31 holds kRet, so it sets the bail flag, puts kRet in pc
// and returns to its native caller. The outer call sees that pc is its own return address, clears
// the flag and counts the bail as resolved.
TEST_F(BailTest, a_nested_bail_unwinds_to_the_level_the_guest_returned_to) {
  activate_fixture();
  g_psx_bios_hle_hook = fake_hle_hook;
  int32_t inner_depth = -1;
  // The outer routine makes a nested guest call whose callee returns
  // straight to the outer caller (ra = kRet) instead of to 0x80005000.
  script(0x4000, [&](CPUState* c) {
    c->r[31] = kRet;
    psx_dispatch_call(c, 0x80000600u, 0x80005000u);
    // Read after the inner call has come back: its level is already gone and only the outer one
    // remains, hence 1.
    inner_depth = g_psx_dispatch_depth;
    EXPECT_EQ(g_psx_call_bail, 1);
    EXPECT_EQ(c->pc, kRet);
  });
  psx_dispatch_call(&ctx, 0x80004000u, kRet);
  EXPECT_EQ(inner_depth, 1);
  EXPECT_EQ(g_psx_bail_first, 1u);
  EXPECT_EQ(g_psx_bail_resolved, 1u);
  EXPECT_EQ(g_psx_bail_flattened, 0u);
  EXPECT_EQ(g_psx_call_bail, 0);
  EXPECT_EQ(g_psx_dispatch_depth, 0);
  EXPECT_EQ(ctx.pc, 0u);
  EXPECT_EQ(s_fake.interrupt_checks_at.back(), kRet);
}

// The outer level is a plain dispatch with no return address to match, so it goes on at
// 0x80006000, where the script ends everything by returning to 0. The flag must be clear before
// that routine runs, or its own calls would look like bails.
TEST_F(BailTest, a_nested_bail_nobody_resolves_is_flattened_at_the_outermost_level) {
  activate_fixture();
  g_psx_bios_hle_hook = fake_hle_hook;
  script(0x4000, [](CPUState* c) {
    c->r[31] = 0x80006000u;
    psx_dispatch_call(c, 0x80000600u, 0x80005000u);
  });
  script(0x6000, [](CPUState* c) { c->r[31] = 0; });
  psx_dispatch(&ctx, 0x80004000u);
  EXPECT_EQ(g_psx_bail_first, 1u);
  EXPECT_EQ(g_psx_bail_flattened, 1u);
  EXPECT_EQ(g_psx_bail_resolved, 0u);
  EXPECT_THAT(s_fake.traced, ::testing::ElementsAre(0x80004000u, 0x80000600u, 0x80006000u));
  EXPECT_EQ(s_fake.interrupt_checks, 1u);
  EXPECT_EQ(g_psx_dispatch_depth, 0);
}

// ---------------------------------------------------------------------------
// Backend registry
// ---------------------------------------------------------------------------

using RegistryTest = CoreTest;

// Registration happens during static initialisation, so the backend is present without any call
// here. A refused activation must leave no backend active and must not touch the kernel-call
// configuration. In the copied image, 0x500 + 0x46A0 gives the end 0x4BA0, and ROM offset 0x1E4D4
// is 0x1FC1E4D4 less the ROM base 0x1FC00000.
TEST_F(RegistryTest, linked_backends_register_before_main_and_activate) {
  EXPECT_EQ(g_psx_cps_mode, 1);
  ASSERT_GE(psx_bios_registry_count, 1u);
  EXPECT_EQ(psx_bios_bundled(), &FixtureBIOS_psx_bios_backend);
  EXPECT_EQ(psx_bios_find("FIXTURE"), &FixtureBIOS_psx_bios_backend);
  EXPECT_EQ(psx_bios_find("OTHER"), nullptr);
  EXPECT_EQ(psx_bios_find(nullptr), nullptr);

  EXPECT_EQ(psx_bios_active, nullptr);
  EXPECT_EQ(psx_bios_activate(nullptr), 0);
  const PsxBiosBackend no_image = {nullptr, FixtureBIOS_psx_dispatch, nullptr, nullptr, 0};
  EXPECT_EQ(psx_bios_activate(&no_image), 0);
  EXPECT_EQ(psx_bios_active, nullptr);
  EXPECT_TRUE(s_fake.hle_configured.empty());

  EXPECT_EQ(psx_bios_activate(psx_bios_bundled()), 1);
  EXPECT_EQ(psx_bios_active, &FixtureBIOS_psx_bios_backend);
  EXPECT_EQ(psx_bios_image.kbless_ram_lo, 0x500u);
  EXPECT_EQ(psx_bios_image.kbless_ram_hi, 0x4BA0u);
  EXPECT_EQ(psx_bios_image.kbless_rom_off, 0x1E4D4u);
  EXPECT_STREQ(psx_bios_image.image_id, "FIXTURE");
  EXPECT_EQ(psx_bios_kernel_body_count, 4u);
  EXPECT_EQ(psx_bios_kernel_bodies[0].entry, 0x540u);
  EXPECT_THAT(s_fake.hle_configured, ::testing::ElementsAre(std::make_pair(0, 0)));
}

// Both entry points must return before tracing or calling through the missing backend.
TEST_F(RegistryTest, dispatch_without_an_active_backend_runs_nothing) {
  psx_dispatch(&ctx, 0x80000540u);
  psx_dispatch_call(&ctx, 0x80000540u, kRet);
  EXPECT_TRUE(s_fake.traced.empty());
}

TEST_F(RegistryTest, a_selectable_backend_is_found_but_not_bundled) {
  EXPECT_EQ(psx_bios_has_selectable(), 0);
  // Static storage is needed because the registry keeps the pointer itself, as the lookup below
  // shows, and the entry outlives this test. Registering the same backend again succeeds without
  // adding it twice.
  static const PsxBiosImage image = {0, 0, 0, 0, 0, 0x80000, 0, 0, "", "RETAIL", 0};
  static const PsxBiosBackend backend = {&image, nullptr, nullptr, nullptr, 0};
  EXPECT_EQ(psx_bios_register(&backend), 1);
  EXPECT_EQ(psx_bios_register(&backend), 1);  // once only
  EXPECT_EQ(psx_bios_register(nullptr), 0);
  EXPECT_EQ(psx_bios_has_selectable(), 1);
  EXPECT_EQ(psx_bios_find("RETAIL"), &backend);
  EXPECT_EQ(psx_bios_bundled(), &FixtureBIOS_psx_bios_backend);
  // A backend without entry points dispatches nothing.
  ASSERT_EQ(psx_bios_activate(&backend), 1);
  // This backend has a null dispatch function, so the dispatcher must test for that and not only
  // for an active backend.
  psx_dispatch(&ctx, 0x80000540u);
  EXPECT_TRUE(s_fake.traced.empty());
}

// Each statement runs in a child process, and the pattern is matched against its error output. A
// null reason is replaced by a fixed text; the backslashes keep its parentheses from being read as
// a regex group.
TEST(FatalHaltDeathTest, prints_the_reason_and_exits_with_code_1) {
  EXPECT_EXIT(psx_fatal_halt("BREAK @ PC=0x80010000"), ::testing::ExitedWithCode(1),
              "FATAL: BREAK @ PC=0x80010000");
  EXPECT_EXIT(psx_fatal_halt(nullptr), ::testing::ExitedWithCode(1), "\\(fatal\\)");
}

}  // namespace
