// Precise vertex tracking: interpreted instruction sequences (through the
// interpreter's own hooks) and the shadow they leave, the GPU's vertex
// lookup with its tolerance and integer-part rules, generations,
// suppression, the GTE's feeds, refused allocation and addresses without a
// shadow. Runs on the real memory bus and interpreter step.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "psx-runtime/core/gte.h"
#include "psx-runtime/core/gte_ext.h"
#include "psx-runtime/core/guest_time.h"
#include "psx-runtime/core/interp.h"
#include "psx-runtime/core/memory_internal.h"
#include "psx-runtime/core/pgxp.h"
#include "psx-runtime/core/scheduler.h"
#include "tests/core/bare_bus.h"

namespace {

// ---- Encoders ---------------------------------------------------------------

constexpr uint32_t I(uint32_t op, uint32_t rs, uint32_t rt, uint32_t imm) {
  // The mask matters for negative offsets: without it the sign bits of the immediate would spill
  // into the register and opcode fields. The other fields are not masked, so rs and rt must stay
  // below 32 and op below 64.
  return (op << 26) | (rs << 21) | (rt << 16) | (imm & 0xFFFF);
}
// The opcode bits stay zero and funct selects the operation. SLL(10, 8, 16) puts 8 in rt, 10 in rd
// and 16 in sa, giving 0x00085400.
constexpr uint32_t R(uint32_t rs, uint32_t rt, uint32_t rd, uint32_t sa, uint32_t funct) {
  return (rs << 21) | (rt << 16) | (rd << 11) | (sa << 6) | funct;
}
constexpr uint32_t COP2(uint32_t rs, uint32_t rt, uint32_t rd) {
  // For these register moves the rs field is not a register but the kind of move: 0 reads a data
  // register, 2 reads a control register, 4 writes a data register. MTC2(8, 0) becomes 0x48880000.
  return (0x12u << 26) | (rs << 21) | (rt << 16) | (rd << 11);
}
constexpr uint32_t LUI(uint32_t rt, uint32_t imm) { return I(0x0F, 0, rt, imm); }
constexpr uint32_t ORI(uint32_t rt, uint32_t rs, uint32_t imm) { return I(0x0D, rs, rt, imm); }
// Going through uint16_t turns a negative immediate into its 16-bit pattern, so -4 is encoded as
// 0xFFFC.
constexpr uint32_t ADDIU(uint32_t rt, uint32_t rs, int16_t imm) { return I(0x09, rs, rt, (uint16_t)imm); }
constexpr uint32_t LW(uint32_t rt, int16_t off, uint32_t base) { return I(0x23, base, rt, (uint16_t)off); }
constexpr uint32_t LH(uint32_t rt, int16_t off, uint32_t base) { return I(0x21, base, rt, (uint16_t)off); }
constexpr uint32_t SW(uint32_t rt, int16_t off, uint32_t base) { return I(0x2B, base, rt, (uint16_t)off); }
constexpr uint32_t SH(uint32_t rt, int16_t off, uint32_t base) { return I(0x29, base, rt, (uint16_t)off); }
constexpr uint32_t SB(uint32_t rt, int16_t off, uint32_t base) { return I(0x28, base, rt, (uint16_t)off); }
constexpr uint32_t SWL(uint32_t rt, int16_t off, uint32_t base) { return I(0x2A, base, rt, (uint16_t)off); }
constexpr uint32_t SWC2(uint32_t rt, int16_t off, uint32_t base) { return I(0x3A, base, rt, (uint16_t)off); }
constexpr uint32_t LWC2(uint32_t rt, int16_t off, uint32_t base) { return I(0x32, base, rt, (uint16_t)off); }
constexpr uint32_t SLL(uint32_t rd, uint32_t rt, uint32_t sa) { return R(0, rt, rd, sa, 0x00); }
constexpr uint32_t SRL(uint32_t rd, uint32_t rt, uint32_t sa) { return R(0, rt, rd, sa, 0x02); }
constexpr uint32_t SRA(uint32_t rd, uint32_t rt, uint32_t sa) { return R(0, rt, rd, sa, 0x03); }
// The arguments follow assembly order, value before shift amount, so they are swapped on the way
// into R, where rs comes first and holds the amount.
constexpr uint32_t SLLV(uint32_t rd, uint32_t rt, uint32_t rs) { return R(rs, rt, rd, 0, 0x04); }
constexpr uint32_t OR(uint32_t rd, uint32_t rs, uint32_t rt) { return R(rs, rt, rd, 0, 0x25); }
constexpr uint32_t ADDU(uint32_t rd, uint32_t rs, uint32_t rt) { return R(rs, rt, rd, 0, 0x21); }
constexpr uint32_t SUBU(uint32_t rd, uint32_t rs, uint32_t rt) { return R(rs, rt, rd, 0, 0x23); }
constexpr uint32_t MULT(uint32_t rs, uint32_t rt) { return R(rs, rt, 0, 0, 0x18); }
constexpr uint32_t MTHI(uint32_t rs) { return R(rs, 0, 0, 0, 0x11); }
constexpr uint32_t MFHI(uint32_t rd) { return R(0, 0, rd, 0, 0x10); }
constexpr uint32_t MTC2(uint32_t rt, uint32_t rd) { return COP2(4, rt, rd); }
constexpr uint32_t MFC2(uint32_t rt, uint32_t rd) { return COP2(0, rt, rd); }
constexpr uint32_t CFC2(uint32_t rt, uint32_t rd) { return COP2(2, rt, rd); }

constexpr uint32_t kData = 0x80100000;  // r9 points here in every case
// The code sits 0x100 bytes above the data word. Stores made by the sequences must stay below that
// distance or they would overwrite the instructions.
constexpr uint32_t kCode = 0x80100100;
// Bit 0 marks a valid precise x, bit 1 a valid precise y and bit 2 a valid depth. A half whose bit
// is clear carries no precision, whatever its number says.
constexpr uint16_t kXY = 3, kXYZ = 7;

// A projected vertex (100.25, 40.5) at depth 0x800: SXY word and 16.16 values.
constexpr uint32_t kWord = (40u << 16) | 100u;
constexpr int32_t kPx = (100 << 16) | 0x4000, kPy = (40 << 16) | 0x8000;
constexpr uint16_t kPz = 0x800;

// Converts to 16.16 by truncating toward zero. The fractions used here are multiples of 1/8, so
// the result is exact: fx(52.5) is 0x348000.
int32_t fx(double v) { return (int32_t)(v * 65536.0); }

uint8_t* ram() { return memory_get_ram_ptr(); }
// Folds the address onto the 2 MB of RAM and aligns it to a word, so 0x80100100 lands at offset
// 0x100100. The copy goes around the bus and the interpreter, so no hook sees it and the shadow of
// that word keeps its old value.
void poke(uint32_t address, uint32_t word) { std::memcpy(ram() + (address & 0x1FFFFC), &word, 4); }

// Gives each test a freshly booted bus with tracking and CPU mode on. The tracking state, the
// correction table and the allocator pointer are global, which is why they are reset on both sides
// of a test rather than left to the fixture object.
class PgxpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core_test::boot_bare_bus(ctx, "pgxp_test");
    // A fatal assertion inside the boot helper returns only from that helper, so the rest of the
    // setup has to be skipped explicitly.
    if (HasFatalFailure()) return;
    ctx.cop0[12] = 0x40000000;  // COP2 usable
    gte_ext_module_reset();
    pgxp_module_reset();
    // The enable comes after the module reset, since a switch to the state already set does
    // nothing and would leave the previous shadows in place.
    ASSERT_EQ(pgxp_set_enabled(1), 1);
    pgxp_set_cpu_mode(1);
  }
  void TearDown() override {
    pgxp_module_reset();
    gte_ext_module_reset();
    // A test may have replaced this global pointer; left alone, the replacement would outlive the
    // test and affect the next one.
    psx_precise_alloc = saved_alloc_;
  }

  // Runs the words as straight-line interpreted code.
  void run(const std::vector<uint32_t>& code) {
    // Each call starts again at kCode, while registers, RAM and shadows carry over. A test can
    // therefore split a sequence and change memory between two runs.
    for (size_t k = 0; k < code.size(); k++) poke(kCode + 4 * (uint32_t)k, code[k]);
    uint32_t pc = kCode;
    for (size_t k = 0; k < code.size(); k++) {
      uint32_t next = 0;
      // The word is picked by its position in the list, not by pc, so a taken branch would run the
      // wrong instruction. A failed assertion here leaves run() only; the calling test goes on.
      ASSERT_EQ(exec_one_fetched(&ctx, pc, code[k], &next), 0);
      pc = next;
    }
    ASSERT_FALSE(g_unsupported_seen);
  }
  // SXY0 holds the projected vertex (register and shadow).
  void seed_sxy0(uint32_t word = kWord, int32_t x = kPx, int32_t y = kPy, uint16_t z = kPz) {
    // Register and shadow must hold the same word. SWC2 stores the register while the shadow
    // supplies the precise values, and a lookup compares the two words before it trusts the
    // fractions. Register 12 is screen entry 0 in the seeding call.
    ctx.gte_data[12] = word;
    pgxp_test_seed_gte_sxy(0, word, x, y, z, 1);
  }

  CPUState ctx;
  // Captured when the fixture is constructed, before a test body can replace the allocator.
  void* (*saved_alloc_)(size_t) = psx_precise_alloc;
};

// The expected contents of one shadow. x and y are 16.16 and are compared only if their flag bit
// is set, so cases write 0 for a half that has lost its precision.
struct Shadow {
  int32_t x, y;
  uint16_t flags;
  uint32_t value;
};

::testing::AssertionResult shadow_is(const PGXPValue* s, const Shadow& want) {
  if (!s) return ::testing::AssertionFailure() << "no shadow";
  // An entry stamped with an older generation counts as absent even though its fields are still
  // there, so this check comes before the contents are looked at.
  if (s->gen != pgxp_test_generation()) return ::testing::AssertionFailure() << "not current (gen " << s->gen << ")";
  // Flags and word must match exactly, but a coordinate is compared only under its own bit. Depth
  // is covered by its flag alone, not by its number.
  if (s->flags != want.flags || s->value != want.value || (want.flags & 1 && s->x != want.x) ||
      (want.flags & 2 && s->y != want.y))
    return ::testing::AssertionFailure() << std::hex << "x " << s->x << " y " << s->y << " flags " << s->flags
                                         << " value " << s->value;
  return ::testing::AssertionSuccess();
}

// ---- Propagation ---------------------------------------------------------------

enum Where { kGpr, kMem, kGte };

// One instruction sequence with the shadow it must leave. The sequence starts with r9 at kData,
// SXY0 holding the projected vertex and SXY1 holding 52.5 over a zero high half.
struct PropagationCase {
  const char* name;
  std::vector<uint32_t> code;
  Where where;
  uint32_t index;  // register number or address
  Shadow want;
  // Off means that arithmetic on register values is not tracked, while loads, stores, coprocessor
  // moves and plain register moves still carry their shadow.
  bool cpu_mode = true;
  std::vector<std::pair<uint32_t, uint32_t>> regs = {};  // set before the code
};

// Most cases use SWC2 then LW to bring the vertex into a CPU register, because a shadow travels
// through memory together with its word. The low half is x and the high half y, so LH at offset 2
// yields 40.5 as the new x, and a shift left by 16 moves 100.25 into y and leaves an exact 0 in x.
std::vector<PropagationCase> propagation_cases() {
  const uint32_t kWordLo34 = 0x34;  // a word whose low half is a precise 52.5
  // A carry or borrow between the halves ends precision, as each half is tracked on its own:
  // 0x1234FFF0 + 0x20 gives 0x12350010, and 0x00120000 - 0x34 gives 0x0011FFCC. The result then
  // has a current shadow with its word but no flags. Index 32 in the last case is the HI register,
  // where the product's upper word is 40 * 40 = 1600.
  return {
      {"lui_then_ori_builds_an_exact_pair", {LUI(8, 0x1234), ORI(8, 8, 0x5678)}, kGpr, 8,
       {0x5678 << 16, 0x1234 << 16, kXY, 0x12345678}},
      {"ori_over_a_zero_low_half_needs_cpu_mode", {LUI(8, 0x1234), ORI(8, 8, 0x5678)}, kGpr, 8,
       {0, 0, 0, 0x12345678}, false},
      {"ori_zero_keeps_both_halves_without_cpu_mode", {SWC2(12, 0, 9), LW(8, 0, 9), ORI(10, 8, 0)}, kGpr, 10,
       {kPx, kPy, kXY, kWord}, false},
      {"addiu_within_the_low_half_adds_whole_pixels", {LUI(9, 0x1234), ORI(9, 9, 0x10), ADDIU(10, 9, 4)}, kGpr, 10,
       {0x14 << 16, 0x1234 << 16, kXY, 0x12340014}},
      {"addiu_carrying_out_of_the_low_half_resets", {LUI(9, 0x1234), ORI(9, 9, 0xFFF0), ADDIU(10, 9, 0x20)}, kGpr, 10,
       {0, 0, 0, 0x12350010}},
      {"addiu_zero_is_a_move_without_cpu_mode", {SWC2(12, 0, 9), LW(8, 0, 9), ADDIU(10, 8, 0)}, kGpr, 10,
       {kPx, kPy, kXYZ, kWord}, false},
      {"lw_then_sw_carries_the_shadow_and_its_depth", {SWC2(12, 0, 9), LW(8, 0, 9), SW(8, 8, 9)}, kMem, kData + 8,
       {kPx, kPy, kXYZ, kWord}, false},
      {"sw_of_an_untracked_register_resets", {SWC2(12, 0, 9), SW(0, 0, 9)}, kMem, kData, {0, 0, 0, 0}},
      {"lh_of_the_high_half_takes_its_precise_value", {SWC2(12, 0, 9), LH(8, 2, 9)}, kGpr, 8, {kPy, 0, kXY, 40}},
      {"sh_of_a_precise_low_half_sets_that_half", {SWC2(12, 0, 9), LH(8, 0, 9), SH(8, 6, 9)}, kMem, kData + 4,
       {0, kPx, 2, 100u << 16}},
      {"sb_clears_the_half_it_lands_in", {SWC2(12, 0, 9), SB(10, 1, 9)}, kMem, kData, {0, kPy, 2, kWord | 0x5500},
       true, {{10, 0x55}}},
      {"mtc2_then_mfc2_carry_the_shadow", {SWC2(12, 0, 9), LW(8, 0, 9), MTC2(8, 0), MFC2(11, 0)}, kGpr, 11,
       {kPx, kPy, kXYZ, kWord}, false},
      {"cfc2_resets", {SWC2(12, 0, 9), LW(11, 0, 9), CFC2(11, 26)}, kGpr, 11, {0, 0, 0, 0}},
      {"lwc2_takes_the_memory_shadow", {SWC2(12, 0, 9), LWC2(2, 0, 9)}, kGte, 2, {kPx, kPy, kXYZ, kWord}},
      {"sll_16_moves_x_into_y", {SWC2(12, 0, 9), LW(8, 0, 9), SLL(10, 8, 16)}, kGpr, 10,
       {0, kPx, kXY, kWord << 16}},
      {"sllv_16_moves_x_into_y", {SWC2(12, 0, 9), LW(8, 0, 9), SLLV(10, 8, 12)}, kGpr, 10,
       {0, kPx, kXY, kWord << 16}, true, {{12, 16}}},
      {"srl_16_moves_y_into_x", {SWC2(12, 0, 9), LW(8, 0, 9), SRL(10, 8, 16)}, kGpr, 10, {kPy, 0, kXY, 40}},
      {"sra_by_8_resets", {SWC2(12, 0, 9), LW(8, 0, 9), SRA(10, 8, 8)}, kGpr, 10, {0, 0, 0, kWord >> 8}},
      {"or_takes_each_half_from_its_operand", {LUI(8, 0x12), SWC2(13, 0, 9), LW(9, 0, 9), OR(10, 8, 9)}, kGpr, 10,
       {fx(52.5), 0x12 << 16, kXY, 0x00120034}, true, {}},
      {"addu_adds_the_precise_halves", {LUI(8, 0x12), SWC2(13, 0, 9), LW(9, 0, 9), ADDU(10, 8, 9)}, kGpr, 10,
       {fx(52.5), 0x12 << 16, kXY, 0x00120034}},
      {"subu_with_a_borrow_between_the_halves_resets", {LUI(8, 0x12), SWC2(13, 0, 9), LW(9, 0, 9), SUBU(10, 8, 9)},
       kGpr, 10, {0, 0, 0, 0x00120000u - kWordLo34}},
      {"addu_of_a_register_and_zero_is_a_move", {SWC2(12, 0, 9), LW(8, 0, 9), ADDU(10, 0, 8)}, kGpr, 10,
       {kPx, kPy, kXYZ, kWord}, false},
      {"mthi_then_mfhi_carry_the_shadow", {SWC2(12, 0, 9), LW(8, 0, 9), MTHI(8), MFHI(10)}, kGpr, 10,
       {kPx, kPy, kXYZ, kWord}},
      {"mult_resets_hi", {SWC2(12, 0, 9), LW(8, 0, 9), MTHI(8), MULT(8, 8)}, kGpr, 32,
       {0, 0, 0, (uint32_t)(((uint64_t)kWord * kWord) >> 32)}},
  };
}

class PgxpPropagation : public PgxpTest, public ::testing::WithParamInterface<PropagationCase> {};

TEST_P(PgxpPropagation, leaves_the_destination_shadow) {
  const PropagationCase& c = GetParam();
  pgxp_set_cpu_mode(c.cpu_mode ? 1 : 0);
  ctx.r[9] = kData;
  // Applied after r9 is set, so a case could also replace the base address.
  for (const auto& [reg, value] : c.regs) ctx.r[reg] = value;
  seed_sxy0();
  ctx.gte_data[13] = 0x34;  // SXY1: low half 52.5, high half 0
  pgxp_test_seed_gte_sxy(1, 0x34, fx(52.5), 0, 0, 1);
  run(c.code);
  // The index means a register number for the two register files and a guest address for memory.
  const PGXPValue* s = c.where == kGpr   ? pgxp_test_gpr_shadow(c.index)
                       : c.where == kMem ? pgxp_test_memory_shadow(c.index)
                                         : pgxp_test_gte_shadow(c.index);
  EXPECT_TRUE(shadow_is(s, c.want));
}

// The case name becomes part of the test name, so names must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Interpreted, PgxpPropagation, ::testing::ValuesIn(propagation_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PgxpTest, swl_leaves_the_word_without_a_shadow) {
  ctx.r[9] = kData;
  seed_sxy0();
  // At byte offset 3 SWL writes the whole word, yet the shadow left by SWC2 is still dropped. The
  // entry exists and merely stops being current, hence the comparison of generations instead of a
  // null check.
  run({SWC2(12, 0, 9), SWL(8, 3, 9)});
  EXPECT_NE(pgxp_test_memory_shadow(kData)->gen, pgxp_test_generation());
}

TEST_F(PgxpTest, only_the_screen_registers_are_stored_to_memory_shadows) {
  pgxp_gte_reg_written(8, 0x1234);
  gte_precision_store_word(kData, 8);
  EXPECT_NE(pgxp_test_memory_shadow(kData)->gen, pgxp_test_generation()) << "register 8 stores nothing";
  seed_sxy0();
  gte_precision_store_word(kData, 12);
  EXPECT_TRUE(shadow_is(pgxp_test_memory_shadow(kData), {kPx, kPy, kXYZ, kWord}));
  PgxpStats st;
  pgxp_get_stats(&st);
  // Only the accepted store of register 12 is counted; the attempt with register 8 is not.
  EXPECT_EQ(st.gte_stores, 1u);
}

// ---- The GPU's vertex lookup --------------------------------------------------

TEST_F(PgxpTest, a_vertex_stored_by_swc2_is_found_by_its_address_and_word) {
  ctx.r[9] = kData;
  seed_sxy0();
  run({SWC2(12, 0, 9)});
  int32_t x = 0, y = 0;
  int16_t z = 0;
  // The word and its integer coordinates are passed in along with the address. The result is 2 for
  // a tracked shadow, 1 for the correction table and 0 for the fallback.
  EXPECT_EQ(pgxp_get_precise_vertex(kData, kWord, 100, 40, &x, &y, &z), 2);
  EXPECT_EQ(x, kPx);
  EXPECT_EQ(y, kPy);
  EXPECT_EQ(z, (int16_t)kPz);
  // Another mirror of the same RAM word.
  EXPECT_EQ(pgxp_get_precise_vertex(kData & 0x1FFFFF, kWord, 100, 40, &x, &y, &z), 2);
  // A word that changed since: the fallback.
  EXPECT_EQ(pgxp_get_precise_vertex(kData, kWord + 1, 101, 40, &x, &y, &z), 0);
  // The fallback returns the integers handed in, scaled to 16.16 with no fraction and no depth, so
  // the outputs are written even when the answer is 0.
  EXPECT_EQ(x, 101 << 16);
  EXPECT_EQ(y, 40 << 16);
  EXPECT_EQ(z, 0);
  // No address: the correction table only (off here).
  EXPECT_EQ(pgxp_get_precise_vertex(0xFFFFFFFFu, kWord, 100, 40, &x, &y, &z), 0);
  PgxpStats st;
  pgxp_get_stats(&st);
  // Of the four lookups, the two mirrors hit with depth. The changed word counts as unusable and
  // also as a fallback, and the missing address counts as a fallback only.
  EXPECT_EQ(st.vertex_lookups, 4u);
  EXPECT_EQ(st.tracked_hits, 2u);
  EXPECT_EQ(st.z_hits, 2u);
  EXPECT_EQ(st.unusable, 1u);
  EXPECT_EQ(st.fallbacks, 2u);
}

TEST_F(PgxpTest, a_low_half_changed_on_the_way_loses_its_precision) {
  ctx.r[9] = kData;
  seed_sxy0();
  run({SWC2(12, 0, 9)});
  poke(kData, kWord + 3);  // compiled code rewrote the low half
  // The load compares the halves separately: the low half went from 100 to 103 and loses x, while
  // the high half is still 40 and keeps y. The depth goes as well, leaving flags 2.
  run({LW(8, 0, 9)});
  EXPECT_TRUE(shadow_is(pgxp_test_memory_shadow(kData), {0, kPy, 2, kWord + 3})) << "validated by the load";
  EXPECT_TRUE(shadow_is(pgxp_test_gpr_shadow(8), {0, kPy, 2, kWord + 3}));
  // r8 and its shadow survive from the previous run, so this store passes on the already reduced
  // shadow.
  run({SW(8, 8, 9)});
  EXPECT_TRUE(shadow_is(pgxp_test_memory_shadow(kData + 8), {0, kPy, 2, kWord + 3}));
  int32_t x, y;
  int16_t z;
  // A precise y alone is not enough for a vertex. The word matches, but the shadow is rejected as
  // unusable.
  EXPECT_EQ(pgxp_get_precise_vertex(kData + 8, kWord + 3, 103, 40, &x, &y, &z), 0);
  PgxpStats st;
  pgxp_get_stats(&st);
  EXPECT_EQ(st.unusable, 1u);
}

// One lookup with a given limit on the fraction, a precise x and the expected answer; 2 means
// accepted.
struct ToleranceCase {
  float tolerance;
  int32_t px;
  int result;
};

TEST_F(PgxpTest, fractions_beyond_the_tolerance_fall_back) {
  // The limit is inclusive, so 0.5 passes and 0.625 does not, and a negative tolerance switches
  // the check off. y stays at 40.5 throughout, which is exactly on the 0.5 limit and beyond the
  // 0.0 one.
  const ToleranceCase cases[] = {
      {0.5f, fx(100.75), 0}, {0.5f, fx(100.625), 0}, {0.5f, fx(100.5), 2},
      {0.5f, fx(100.0), 2},  {-1.0f, fx(100.75), 2}, {0.0f, fx(100.25), 0},
  };
  uint64_t rejected = 0;
  for (const ToleranceCase& c : cases) {
    pgxp_set_tolerance(c.tolerance);
    seed_sxy0(kWord, c.px, kPy);
    // Stores over the same address each time, so the lookup sees the candidate of this round.
    pgxp_store_gte_reg(kData, 12);
    int32_t x, y;
    int16_t z;
    EXPECT_EQ(pgxp_get_precise_vertex(kData, kWord, 100, 40, &x, &y, &z), c.result)
        << c.tolerance << " " << c.px / 65536.0;
    rejected += c.result == 0;
  }
  PgxpStats st;
  pgxp_get_stats(&st);
  EXPECT_EQ(st.tolerance_rejections, rejected);
}

TEST_F(PgxpTest, a_candidate_with_other_integer_parts_falls_back) {
  // The word says x is 100 but the precise value says 101.25. The stored word still matches, so it
  // is the comparison of integer parts that rejects it.
  seed_sxy0(kWord, fx(101.25), kPy);
  pgxp_store_gte_reg(kData, 12);
  int32_t x, y;
  int16_t z;
  EXPECT_EQ(pgxp_get_precise_vertex(kData, kWord, 100, 40, &x, &y, &z), 0);
  EXPECT_EQ(x, 100 << 16);
  PgxpStats st;
  pgxp_get_stats(&st);
  EXPECT_EQ(st.integer_mismatches, 1u);
}

TEST_F(PgxpTest, the_correction_table_answers_where_no_shadow_does) {
  gte_geometry_correction_set(1);
  // The table is keyed by the integer screen position, not by an address, which is why it can
  // answer for an unknown address. It holds no depth, so z comes back as 0.
  Tarvel::GTE::gte_geometry_correction_record(100, 40, kPx, kPy);
  int32_t x, y;
  int16_t z;
  EXPECT_EQ(pgxp_get_precise_vertex(0xFFFFFFFFu, kWord, 100, 40, &x, &y, &z), 1);
  EXPECT_EQ(x, kPx);
  EXPECT_EQ(z, 0);
  EXPECT_EQ(pgxp_get_precise_vertex(kData + 64, kWord, 100, 40, &x, &y, &z), 1) << "untracked address";
  PgxpStats st;
  pgxp_get_stats(&st);
  EXPECT_EQ(st.correction_hits, 2u);
  EXPECT_EQ(st.z_hits, 0u);
}

TEST_F(PgxpTest, the_nclip_lookup_needs_a_current_screen_register_with_its_word) {
  seed_sxy0();
  int32_t x = 0, y = 0;
  // The third argument turns the word check on. With it, a register whose word has changed gives
  // no precise value; without it, the current shadow is enough.
  EXPECT_EQ(pgxp_get_gte_sxy_checked(0, kWord, 1, &x, &y), 1);
  EXPECT_EQ(x, kPx);
  EXPECT_EQ(pgxp_get_gte_sxy_checked(0, kWord + 1, 1, &x, &y), 0);
  EXPECT_EQ(pgxp_get_gte_sxy_checked(0, kWord + 1, 0, &x, &y), 1) << "unchecked";
  EXPECT_EQ(pgxp_get_gte_sxy(1, &x, &y), 0) << "SXY1 never written";
  // Index 4 lies beyond the screen registers and is refused.
  EXPECT_EQ(pgxp_get_gte_sxy(4, &x, &y), 0);
}

// ---- The GTE's feeds ------------------------------------------------------------

TEST_F(PgxpTest, projections_push_the_screen_shadows_like_the_fifo) {
  // Three pushes leave the oldest entry in register 12 and the newest in 14, with 15 showing the
  // same as 14. A depth of 0 means no depth, so the first entry lacks the depth flag.
  pgxp_gte_push_sxy(fx(1.5), fx(2.5), 0, 0x00020001);
  pgxp_gte_push_sxy(fx(3.5), fx(4.5), 9, 0x00040003);
  pgxp_gte_push_sxy(fx(5.5), fx(6.5), 9, 0x00060005);
  EXPECT_TRUE(shadow_is(pgxp_test_gte_shadow(12), {fx(1.5), fx(2.5), kXY, 0x00020001}));
  EXPECT_TRUE(shadow_is(pgxp_test_gte_shadow(13), {fx(3.5), fx(4.5), kXYZ, 0x00040003}));
  EXPECT_TRUE(shadow_is(pgxp_test_gte_shadow(14), {fx(5.5), fx(6.5), kXYZ, 0x00060005}));
  EXPECT_TRUE(shadow_is(pgxp_test_gte_shadow(15), {fx(5.5), fx(6.5), kXYZ, 0x00060005}));
  // A plain write keeps the entry current with the new word but clears its precision, so an older
  // fraction cannot be paired with 0x77.
  pgxp_gte_reg_written(13, 0x77);
  EXPECT_TRUE(shadow_is(pgxp_test_gte_shadow(13), {0, 0, 0, 0x77}));
  PgxpStats st;
  pgxp_get_stats(&st);
  EXPECT_EQ(st.sxy_pushes, 3u);
}

TEST_F(PgxpTest, a_precise_word_answers_its_depth_for_texture_correction) {
  seed_sxy0();
  pgxp_store_gte_reg(kData, 12);
  uint16_t z = 0;
  // Outputs the caller does not need may be null. The answer is 1 only if the word matches and a
  // depth is present.
  EXPECT_EQ(pgxp_load_precise_word(kData, kWord, nullptr, nullptr, &z), 1);
  EXPECT_EQ(z, kPz);
  EXPECT_EQ(gte_precision_load_word(kData, kWord, nullptr, nullptr, &z), 1);
  // Speculation suppresses tracking, and the GTE-side entry point then refuses, while the direct
  // lookup underneath keeps answering.
  gte_precision_speculative_begin();
  EXPECT_EQ(gte_precision_load_word(kData, kWord, nullptr, nullptr, &z), 0) << "not while speculating";
  EXPECT_EQ(pgxp_load_precise_word(kData, kWord, nullptr, nullptr, &z), 1) << "suppressed, still answers";
  gte_precision_speculative_end();
  // Without a depth: x and y are written, the answer is 0.
  seed_sxy0(kWord, kPx, kPy, 0);
  // The memory shadow still has the earlier depth until the register is stored again.
  pgxp_store_gte_reg(kData, 12);
  int32_t x = 0;
  EXPECT_EQ(pgxp_load_precise_word(kData, kWord, &x, nullptr, &z), 0);
  EXPECT_EQ(x, kPx);
  EXPECT_EQ(z, 0);
  EXPECT_EQ(pgxp_load_precise_word(kData, kWord + 1, nullptr, nullptr, &z), 0);
}

// ---- Generations, suppression, switching --------------------------------------------

TEST_F(PgxpTest, an_invalidation_makes_every_lookup_fall_back) {
  seed_sxy0();
  pgxp_store_gte_reg(kData, 12);
  // Both stores drop out at once because their entries keep the old generation number; neither has
  // to be visited.
  pgxp_invalidate_all();
  int32_t x, y;
  int16_t z;
  EXPECT_EQ(pgxp_get_precise_vertex(kData, kWord, 100, 40, &x, &y, &z), 0);
  EXPECT_EQ(pgxp_get_gte_sxy(0, &x, &y), 0);
}

TEST_F(PgxpTest, the_last_generation_wraps_to_one_with_zeroed_stores) {
  // Set before seeding, so that the entries below are stamped with the highest generation.
  pgxp_test_set_generation(0xFFFFFFFFu);
  seed_sxy0();
  pgxp_store_gte_reg(kData, 12);
  pgxp_store_gte_reg(0x1F800010, 12);
  ctx.r[9] = kData;
  run({LW(8, 0, 9)});
  // The next number would be 0, which is what cleared entries carry. Counting restarts at 1 and
  // the stores are zeroed, otherwise entries left from an earlier generation 1 could appear
  // current again.
  pgxp_invalidate_all();
  EXPECT_EQ(pgxp_test_generation(), 1u);
  // One entry from each store: RAM, scratchpad, CPU registers and GTE registers.
  for (const PGXPValue* s : {pgxp_test_memory_shadow(kData), pgxp_test_memory_shadow(0x1F800010),
                             pgxp_test_gpr_shadow(8), pgxp_test_gte_shadow(12)}) {
    EXPECT_EQ(s->gen, 0u);
    EXPECT_EQ(s->value, 0u);
  }
}

TEST_F(PgxpTest, suppression_stops_feeding_and_defers_invalidation_to_the_outermost_end) {
  ctx.r[9] = kData;
  seed_sxy0();
  pgxp_store_gte_reg(kData, 12);
  const uint32_t gen = pgxp_test_generation();
  pgxp_suppress_begin();
  pgxp_suppress_begin();
  EXPECT_EQ(pgxp_test_active(), 0);
  EXPECT_EQ(pgxp_test_suppress_depth(), 2u);
  // Neither this push nor the write after it may reach the shadow, so SXY0 must still describe the
  // seeded vertex below.
  pgxp_gte_push_sxy(1, 2, 3, 4);
  pgxp_gte_reg_written(12, 0x99);
  run({LW(8, 0, 9)});
  EXPECT_NE(pgxp_test_gpr_shadow(8)->gen, gen) << "no hook fed while suppressed";
  EXPECT_TRUE(shadow_is(pgxp_test_gte_shadow(12), {kPx, kPy, kXYZ, kWord}));
  // Only remembered for now. Bumping the generation here would discard the shadows that lookups
  // still use during suppression.
  pgxp_invalidate_all();
  EXPECT_EQ(pgxp_test_generation(), gen);
  int32_t x, y;
  int16_t z;
  EXPECT_EQ(pgxp_get_precise_vertex(kData, kWord, 100, 40, &x, &y, &z), 2) << "lookups keep answering";
  // The inner end takes the depth from 2 to 1, so tracking stays off and the invalidation stays
  // pending.
  pgxp_suppress_end();
  EXPECT_EQ(pgxp_test_generation(), gen);
  EXPECT_EQ(pgxp_test_active(), 0);
  pgxp_suppress_end();
  EXPECT_EQ(pgxp_test_generation(), gen + 1) << "the deferred invalidation";
  EXPECT_EQ(pgxp_test_active(), 1);
  pgxp_suppress_end();  // without a begin: nothing
  EXPECT_EQ(pgxp_test_suppress_depth(), 0u);
  EXPECT_EQ(pgxp_test_active(), 1);
  EXPECT_EQ(pgxp_test_generation(), gen + 1);
}

TEST_F(PgxpTest, the_interpreter_slots_hold_the_hooks_only_while_tracking_is_active) {
  // Points at the live slots, so the same pointer shows each later change.
  PsxInterpHooks* h = psx_interp_hooks();
  EXPECT_EQ(h->pgxp_load, psx_pgxp_load);
  EXPECT_EQ(h->pgxp_cop2, psx_pgxp_cop2);
  pgxp_suppress_begin();
  EXPECT_EQ(h->pgxp_alu, nullptr);
  pgxp_suppress_end();
  EXPECT_EQ(h->pgxp_alu, psx_pgxp_alu);
  EXPECT_EQ(pgxp_set_enabled(0), 0);
  EXPECT_EQ(h->pgxp_store, nullptr);
  EXPECT_EQ(h->pgxp_muldiv, nullptr);
  // Someone else's hook in a slot stays there.
  h->pgxp_muldiv = [](CPUState*, uint32_t, uint32_t, uint32_t) {};
  void (*const other)(CPUState*, uint32_t, uint32_t, uint32_t) = h->pgxp_muldiv;
  pgxp_set_enabled(1);
  EXPECT_EQ(h->pgxp_muldiv, other);
  pgxp_set_enabled(0);
  EXPECT_EQ(h->pgxp_muldiv, other);
  // Switching tracking off leaves the foreign hook in place, so it has to be removed here before
  // the next test.
  psx_interp_set_hooks(nullptr);
}

TEST_F(PgxpTest, switching_drops_every_shadow_and_a_repeat_does_nothing) {
  seed_sxy0();
  pgxp_store_gte_reg(kData, 12);
  const uint32_t gen = pgxp_test_generation();
  // Already on, so the generation and the shadows stay as they are; the real switch below advances
  // the generation by one.
  pgxp_set_enabled(1);
  EXPECT_EQ(pgxp_test_generation(), gen);
  pgxp_set_enabled(0);
  EXPECT_EQ(pgxp_test_generation(), gen + 1);
  int32_t x, y;
  int16_t z;
  EXPECT_EQ(pgxp_get_precise_vertex(kData, kWord, 100, 40, &x, &y, &z), 0) << "tracking off";
  seed_sxy0();
  pgxp_store_gte_reg(kData + 4, 12);
  EXPECT_NE(pgxp_test_memory_shadow(kData + 4)->gen, pgxp_test_generation()) << "not fed while off";
}

// ---- Hostile input --------------------------------------------------------------

TEST_F(PgxpTest, addresses_outside_ram_and_scratchpad_have_no_shadow) {
  // These are a GPU port, the BIOS, the first byte past the 1 KB scratchpad, the expansion region,
  // the top of the address space and an address just past the I/O page.
  for (uint32_t a : {0x1F801810u, 0xBFC00000u, 0x1F800400u, 0x1F000000u, 0xFFFFFFFCu, 0x1F802000u})
    EXPECT_EQ(pgxp_test_memory_shadow(a), nullptr) << std::hex << a;
  // RAM repeats every 2 MB: both addresses reduce to offset 0x1FFFFC and must share one entry.
  EXPECT_EQ(pgxp_test_memory_shadow(0x807FFFFC), pgxp_test_memory_shadow(0x801FFFFC)) << "mirrors fold";
  EXPECT_EQ(pgxp_test_memory_shadow(0x9F8003FC), pgxp_test_memory_shadow(0x1F8003FC));
  seed_sxy0();
  // With no shadow to fill, the store is ignored and not counted, as the zero in gte_stores
  // confirms below.
  pgxp_store_gte_reg(0x1F801810u, 12);
  ctx.r[9] = 0x1F000000;  // the expansion region: tracked nowhere
  run({SW(0, 0x10, 9), SWC2(12, 0x14, 9)});
  PgxpStats st;
  pgxp_get_stats(&st);
  EXPECT_EQ(st.gte_stores, 0u);
  int32_t x, y;
  int16_t z;
  EXPECT_EQ(pgxp_get_precise_vertex(0x1F801810u, kWord, 100, 40, &x, &y, &z), 0);
}

TEST_F(PgxpTest, a_refused_ram_store_leaves_tracking_off) {
  // The setup has already enabled tracking, so it must be reset first; otherwise the enable below
  // would be a repeat and never ask for memory.
  pgxp_module_reset();
  psx_precise_alloc = [](size_t) -> void* { return nullptr; };
  EXPECT_EQ(pgxp_set_enabled(1), 0);
  EXPECT_EQ(pgxp_enabled(), 0);
  EXPECT_EQ(pgxp_test_active(), 0);
  EXPECT_EQ(psx_interp_hooks()->pgxp_load, nullptr);
  EXPECT_EQ(pgxp_test_memory_shadow(kData), nullptr);
  int32_t x, y;
  int16_t z;
  EXPECT_EQ(pgxp_get_precise_vertex(kData, kWord, 100, 40, &x, &y, &z), 0);
  EXPECT_EQ(x, 100 << 16);
  psx_precise_alloc = saved_alloc_;
  // A refusal is not remembered: once the allocator delivers again, the same call succeeds.
  EXPECT_EQ(pgxp_set_enabled(1), 1);
}

TEST_F(PgxpTest, ordering_table_hints_keep_addresses_of_their_window) {
  // The return value is the address with its low 16 bits cleared, whereas the getter gives back
  // the full address that was noted.
  EXPECT_EQ(psx_vrell_note_wood_batch_ot(0x800F0124), 0x800F0000u);
  EXPECT_EQ(psx_vrell_note_sibling_ot_hint(0x800F7FFC), 0x800F0000u);
  // The return value is computed even for a rejected address, so it does not tell whether the hint
  // was kept. The getter below still gives 0x800F7FFC.
  EXPECT_EQ(psx_vrell_note_sibling_ot_hint(0x800E0010), 0x800E0000u) << "outside: not kept";
  EXPECT_EQ(psx_vrell_wood_batch_ot(), 0x800F0124u);
  EXPECT_EQ(psx_vrell_sibling_ot_hint(), 0x800F7FFCu);
  // Packs the four characters with the first in the lowest byte, giving 0x574F4C47.
  const uint32_t glow = 'G' | 'L' << 8 | 'O' << 16 | (uint32_t)'W' << 24;
  psx_vrell_note_wood_batch_ot_tagged(0x800F0200, glow);
  // This later note without a tag must not displace the tagged one, although it would be the newer
  // address.
  psx_vrell_note_wood_batch_ot(0x800F0300);
  EXPECT_EQ(psx_vrell_wood_batch_ot(), 0x800F0200u) << "a tagged table comes first";
}

}  // namespace
