// Tests of the interpreter step (a table of instruction words and registers
// with the expected registers, memory and exception), its cycle charge
// against the same code in generated form, mixed-mode dispatch (hand-offs
// between compiled and interpreted code, calls, guards, precise slices) and
// code coherence.  Runs on the real memory bus, guest time and interrupt
// delivery, with the hand-written units of interp_units.c.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "interp_units.h"
#include "platform/fiber.h"
#include "psx-runtime/core/fntrace.h"
#include "psx-runtime/core/guest_time.h"
#include "psx-runtime/core/interp.h"
#include "psx-runtime/core/memory_internal.h"
#include "psx-runtime/core/scheduler.h"

namespace {

// ---- Encoders ---------------------------------------------------------------

constexpr uint32_t I(uint32_t op, uint32_t rs, uint32_t rt, uint32_t imm) {
  // Packs an immediate-format word. The mask keeps a negative immediate from spilling into the
  // register fields: -2 becomes 0xFFFE and leaves rt and rs alone.
  return (op << 26) | (rs << 21) | (rt << 16) | (imm & 0xFFFF);
}
// Register-format word. The major opcode stays 0, so funct alone selects the operation; the
// arguments come in field order rs, rt, rd, not in assembler order.
constexpr uint32_t R(uint32_t rs, uint32_t rt, uint32_t rd, uint32_t sa, uint32_t funct) {
  return (rs << 21) | (rt << 16) | (rd << 11) | (sa << 6) | funct;
}
// The word holds only bits 2 to 27 of the target, and the top four come from the address of the
// jump. J(3, 0x80000500) encodes as 0x0C000140, so caller and target must share a 256 MiB region.
constexpr uint32_t J(uint32_t op, uint32_t target) { return (op << 26) | ((target >> 2) & 0x3FFFFFF); }
// Arguments follow the assembler's lw rt, off(base). The cast to 16 bits keeps the bit pattern of
// a negative offset.
constexpr uint32_t LW(uint32_t rt, int16_t off, uint32_t base) { return I(0x23, base, rt, (uint16_t)off); }
constexpr uint32_t ADDU(uint32_t rd, uint32_t rs, uint32_t rt) { return R(rs, rt, rd, 0, 0x21); }
constexpr uint32_t ADDIU(uint32_t rt, uint32_t rs, int16_t imm) { return I(0x09, rs, rt, (uint16_t)imm); }
// The offset counts words from the delay slot. BEQ(0, 0, 3) at pc goes to pc + 4 + 12 = pc + 16,
// and an offset of -2 goes to the word before the branch.
constexpr uint32_t BEQ(uint32_t rs, uint32_t rt, int16_t off) { return I(0x04, rs, rt, (uint16_t)off); }
constexpr uint32_t JR(uint32_t rs) { return R(rs, 0, 0, 0, 0x08); }
constexpr uint32_t JALR(uint32_t rd, uint32_t rs) { return R(rs, 0, rd, 0, 0x09); }
// The rs field selects the form: 0 reads a COP0 register, 4 writes one, and 16 makes funct the
// operation, such as 0x10 for RFE.
constexpr uint32_t COP0(uint32_t rs, uint32_t rt, uint32_t rd, uint32_t funct) {
  return (0x10u << 26) | (rs << 21) | (rt << 16) | (rd << 11) | funct;
}
constexpr uint32_t NOP = 0;
constexpr uint32_t SYNC = 0x0000000F;

constexpr uint32_t kData = 0x80100000;  // data words used by the cases
// Lies in the same 4 KiB page as kData. A bus store to the data words therefore also counts as a
// store into the page of the code, which executed_words_are_marked depends on.
constexpr uint32_t kGameRam = 0x80100100;
// Below 0x10000, the area where the cases expect a loaded value to become visible one instruction
// late.
constexpr uint32_t kKernelRam = 0x80001000;
constexpr uint32_t kRet = 0x80001F00;   // return address of top-level calls
constexpr uint32_t kStack = 0x801FFF00;
constexpr uint32_t kHi = 32, kLo = 33;  // register indices of HI and LO in the cases

// Builds a BIOS image that is zero except for the kernel routine's words at ROM offset 0x1000,
// writes it to a temporary file and returns the path. The caller deletes the file.
std::string bios_file() {
  std::vector<uint8_t> rom(PSX_BIOS_ROM_SIZE, 0);
  std::memcpy(rom.data() + 0x1000, kInterpKernelWords, sizeof kInterpKernelWords);
  // One file per process: ctest runs the cases of this file in parallel.
  std::string path = (std::filesystem::temp_directory_path() /
                      ("interp_test_bios_" + std::to_string(::getpid()) + ".bin"))
                         .string();
  FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite(rom.data(), 1, rom.size(), f);
  std::fclose(f);
  return path;
}

uint8_t* ram() { return memory_get_ram_ptr(); }
// Writes straight into RAM, past the bus, so no page is marked and no code check learns of it.
// Tests that need the store noticed use ctx.write_word() instead. The mask drops the segment and
// the byte offset: 0x80100102 becomes 0x100100.
void poke(uint32_t address, uint32_t word) { std::memcpy(ram() + (address & 0x1FFFFC), &word, 4); }
// Reads past the bus as well, so looking at a result charges no cycles and leaves device state
// alone.
uint32_t peek(uint32_t address) {
  uint32_t w;
  std::memcpy(&w, ram() + (address & 0x1FFFFC), 4);
  return w;
}
void poke_code(uint32_t address, const std::vector<uint32_t>& words) {
  for (size_t k = 0; k < words.size(); k++) poke(address + 4 * (uint32_t)k, words[k]);
}

// Environment switches that tests set. They are cleared both before and after each test, so one
// test's setting cannot leak into the next or arrive from the shell.
const char* const kSwitches[] = {"PSX_FORCE_INTERP",   "PSX_SHELLWIN_INTERP", "PSX_KERNEL_BLESS",
                                 "PSX_RECURSION_LIMIT", "PSX_MIXED_STACK_KB", "PSX_MIXED_OWNER",
                                 "PSX_PRECISE_MARGIN",  "PSX_PRECISE_ALWAYS", "PSX_DIRTY_ENTRY_POLL"};

class InterpTest : public ::testing::Test {
 protected:
  // Brings the whole machine back to a known start. Some tests call it again in the middle to get
  // a second fresh machine, so it must work without a TearDown() in between.
  void SetUp() override {
    // Done before the resets, since a switch can matter as soon as a reset has run:
    // dirty_page_rules sets one, resets code coherence and then expects its effect.
    for (const char* name : kSwitches) unsetenv(name);
    psx_devices_set_hooks(nullptr);
    psx_exec_set_hooks(nullptr);
    psx_interp_set_hooks(nullptr);
    psx_cycles_reset_for_boot();
    interrupts_init();
    psx_delivery_reset();
    memory_reset();
    memory_bus_set_hooks(nullptr);
    const std::string path = bios_file();
    ASSERT_EQ(memory_init(path.c_str()), MEMORY_INIT_OK);
    // The image is no longer needed on disk once memory_init() has returned, so no file is left
    // behind for the next test.
    std::filesystem::remove(path);
    code_coherence_reset();
    dirty_ram_interp_reset();
    fntrace_reset();
    psx_dispatch_reset();
    ASSERT_EQ(psx_bios_activate(&InterpBIOS_psx_bios_backend), 1);
    psx_cpu_state_init(&ctx);
    ctx.r[29] = kStack;
    // Ties the interrupt controller to this context's CAUSE register. The pointer goes into the
    // fixture, so assigning a whole CPUState to ctx later leaves it valid.
    psx_irq_set_cause_ptr(&ctx.cop0[13]);
    psx_icache_reset();
    // These two count the entries into the compiled units. Tests read them to tell whether code
    // ran compiled or was interpreted, since both ways give the same registers.
    g_interp_units_kernel_runs = 0;
    g_interp_units_game_runs = 0;
    // Every byte of the two words is different, so a partial load or store shows exactly which
    // bytes it moved.
    poke(kData, 0x11223344);
    poke(kData + 4, 0x55667788);
  }
  void TearDown() override {
    for (const char* name : kSwitches) unsetenv(name);
    // The controller must let go of ctx before the fixture and its CAUSE register are destroyed.
    psx_irq_set_cause_ptr(nullptr);
    psx_dispatch_reset();
    code_coherence_reset();
    dirty_ram_interp_reset();
  }

  // Kernel copy in RAM, game text at 0x20000 with the overlay region from
  // 0x22000, optionally the reference image of the text.
  void install_program(bool register_image) {
    // Goes through the bus, so the page counts as written; a store below 0x10000 is what makes a
    // kernel page dirty. The game text below is poked instead and stays unmarked.
    for (uint32_t k = 0; k < 3; k++) ctx.write_word(0x80000500 + 4 * k, kInterpKernelWords[k]);
    for (uint32_t k = 0; k < 9; k++) poke(0x80020000 + 4 * k, kInterpGameWords[k]);
    // The callee copied above the text: addiu v0, a0, 5 / jr ra / nop.
    poke_code(0x80030000, {ADDIU(2, 4, 5), JR(31), NOP});
    // The reference is a member, so its bytes stay in place for the whole test.
    std::memcpy(image_, kInterpGameWords, sizeof kInterpGameWords);
    // Offsets from 0x20000 up to the floor are program text, and everything from 0x22000 on counts
    // as dirty. The callee at 0x30000 is therefore interpreted while the text may run compiled.
    g_text_image_lo = 0x20000;
    g_overlay_region_floor = 0x22000;
    // Without a reference there is nothing to vouch for the text, and it runs interpreted too.
    // Tests use this flag to choose between compiled and interpreted runs of the same program.
    if (register_image) dirty_ram_register_text_image(0x20000, image_, sizeof image_);
  }

  // Executes n steps from pc; returns the PC reached.
  uint32_t steps(uint32_t pc, int n) {
    // A branch or jump and its delay slot count as one step: the taken BGEZ in the table reaches
    // pc + 16 after a single one.
    for (int k = 0; k < n; k++) {
      uint32_t next;
      // A nonzero result means control was transferred, by a jump or an exception, and the new
      // address is in ctx.pc. Otherwise next holds the address that follows. The fetch takes a
      // physical address while pc keeps its segment.
      int t = exec_one_fetched(&ctx, pc, fetch_word(pc & 0x1FFFFFFF), &next);
      pc = t ? ctx.pc : next;
      // An unsupported word ends the walk at once, so a case never goes on from a state the
      // interpreter refused.
      if (g_unsupported_seen) break;
    }
    return pc;
  }

  CPUState ctx;
  // 36 bytes, the nine words of kInterpGameWords.
  uint8_t image_[36];
};

// ---- Instruction table -------------------------------------------------------

struct StepCase {
  const char* name;
  uint32_t pc;
  std::vector<uint32_t> code;
  // Number of steps, not of words: a branch with its slot is one.
  int steps;
  std::vector<std::pair<uint32_t, uint32_t>> in;   // register (32 HI, 33 LO), value
  uint32_t sr = 0, cause = 0;
  std::vector<std::pair<uint32_t, uint32_t>> out;  // expected registers
  // Checked in every case. After an exception it is the vector, and it is 0 where an unsupported
  // word is expected.
  uint32_t pc_out = 0;                             // PC reached
  // With -1, the fields epc, badvaddr and bd are not looked at either.
  int exc = -1;                                    // exception code, -1 none
  uint32_t epc = 0, badvaddr = 0;
  bool bd = false;
  uint32_t sr_out = 0xFFFFFFFF, cause_out = 0xFFFFFFFF;  // checked unless all ones
  std::vector<std::pair<uint32_t, uint32_t>> mem;  // expected words
  bool unsupported = false;
};

std::vector<StepCase> step_cases() {
  std::vector<StepCase> c;
  // 0x80000000 + 2 is not a multiple of four, so the load raises code 4 and leaves register 8
  // alone. Entry shifts the interrupt-enable stack of SR up by two bits: 0x3 becomes 0xC.
  c.push_back({"lw_misaligned_raises_address_error", kGameRam, {LW(8, 2, 9)}, 1,
               {{9, 0x80000000}}, 0x3, 0, {{8, 0}}, 0x80000080, 4, kGameRam, 0x80000002,
               false, 0xC});
  // Bit 22 of SR moves the vector into ROM. It is outside the six stack bits, so it survives the
  // entry: 0x400003 becomes 0x40000C.
  c.push_back({"lw_misaligned_with_bev_goes_to_the_rom_vector", kGameRam, {LW(8, 2, 9)}, 1,
               {{9, 0x80000000}}, 0x400003, 0, {}, 0xBFC00180, 4, kGameRam, 0x80000002,
               false, 0x40000C});
  // The first ADDU sits in the load's delay slot and still reads the old 7; the second reads the
  // loaded word.
  c.push_back({"kernel_area_load_is_seen_by_the_second_instruction", kKernelRam,
               {LW(8, 0, 9), ADDU(10, 8, 0), ADDU(11, 8, 0)}, 3, {{9, kData}, {8, 7}}, 0, 0,
               {{10, 7}, {11, 0x11223344}, {8, 0x11223344}}, kKernelRam + 12});
  // The same sequence outside the kernel area has no visible delay: the very next instruction gets
  // the new value.
  c.push_back({"game_ram_load_is_seen_at_once", kGameRam, {LW(8, 0, 9), ADDU(10, 8, 0)}, 2,
               {{9, kData}, {8, 7}}, 0, 0, {{10, 0x11223344}}, kGameRam + 8});
  // LWR at offset 1 takes the three bytes 0x112233 and keeps the top byte of its target. That byte
  // must come from the load still in flight, 0x11, giving 0x11112233; the old register value 7
  // would give 0x00112233.
  c.push_back({"kernel_area_lwr_merges_into_the_pending_load", kKernelRam,
               {LW(8, 0, 9), I(0x26, 9, 8, 1), NOP, NOP}, 4, {{9, kData}, {8, 7}}, 0, 0,
               {{8, 0x11112233}}, kKernelRam + 16});
  // Division by zero raises nothing. HI gets the dividend, and LO gets -1 for a positive dividend
  // and 1 for a negative one, as in the next case.
  c.push_back({"div_by_zero_of_a_positive_dividend", kGameRam, {R(4, 5, 0, 0, 0x1A)}, 1,
               {{4, 7}, {5, 0}}, 0, 0, {{kLo, 0xFFFFFFFF}, {kHi, 7}}, kGameRam + 4});
  c.push_back({"div_by_zero_of_a_negative_dividend", kGameRam, {R(4, 5, 0, 0, 0x1A)}, 1,
               {{4, (uint32_t)-7}, {5, 0}}, 0, 0, {{kLo, 1}, {kHi, (uint32_t)-7}}, kGameRam + 4});
  c.push_back({"divu_by_zero", kGameRam, {R(4, 5, 0, 0, 0x1B)}, 1, {{4, 7}, {5, 0}}, 0, 0,
               {{kLo, 0xFFFFFFFF}, {kHi, 7}}, kGameRam + 4});
  // The true quotient, 2 to the power 31, does not fit. The host's own signed division would
  // overflow here, so the result has to be produced explicitly: LO keeps 0x80000000 and HI is 0.
  c.push_back({"div_of_the_most_negative_by_minus_one", kGameRam, {R(4, 5, 0, 0, 0x1A)}, 1,
               {{4, 0x80000000}, {5, 0xFFFFFFFF}}, 0, 0, {{kLo, 0x80000000}, {kHi, 0}},
               kGameRam + 4});
  // Rounds toward zero and gives the remainder the sign of the dividend: -7 / 2 is -3 with
  // remainder -1.
  c.push_back({"signed_division_truncates", kGameRam, {R(4, 5, 0, 0, 0x1A)}, 1,
               {{4, (uint32_t)-7}, {5, 2}}, 0, 0, {{kLo, (uint32_t)-3}, {kHi, (uint32_t)-1}},
               kGameRam + 4});
  c.push_back({"mult_gives_the_signed_product", kGameRam, {R(4, 5, 0, 0, 0x18)}, 1,
               {{4, (uint32_t)-3}, {5, 5}}, 0, 0, {{kHi, 0xFFFFFFFF}, {kLo, (uint32_t)-15}},
               kGameRam + 4});
  c.push_back({"multu_gives_the_unsigned_product", kGameRam, {R(4, 5, 0, 0, 0x19)}, 1,
               {{4, 0xFFFFFFFF}, {5, 2}}, 0, 0, {{kHi, 1}, {kLo, 0xFFFFFFFE}}, kGameRam + 4});
  {
    // The jump in the slot is flagged as unsupported and not followed. The address reached is the
    // branch's own target, pc + 16, and not kData.
    StepCase s{"jump_in_a_delay_slot_is_refused", kGameRam, {BEQ(0, 0, 3), J(2, kData)}, 1,
               {}, 0, 0, {}, kGameRam + 16};
    s.unsupported = true;
    c.push_back(s);
  }
  c.push_back({"sync_is_a_no_op", kGameRam, {SYNC}, 1, {{4, 9}}, 0, 0, {{4, 9}}, kGameRam + 4});
  c.push_back({"jalr_with_rd_0_writes_no_register", kGameRam, {JALR(0, 9), NOP}, 1,
               {{9, 0x80100200}, {31, 0x1234}}, 0, 0, {{31, 0x1234}, {0, 0}}, 0x80100200});
  // The target is checked before the link is written, so register 31 keeps 0x1234. The exception
  // is reported at the JALR itself, with the bad target in BadVAddr.
  c.push_back({"jalr_to_a_misaligned_target_raises_address_error", kGameRam, {JALR(31, 9), NOP},
               1, {{9, 0x80100202}, {31, 0x1234}}, 0, 0, {{31, 0x1234}}, 0x80000080, 4, kGameRam,
               0x80100202});
  // EPC names the branch, not the faulting slot, and the BD bit is set, so that returning to EPC
  // runs the branch and its slot again.
  c.push_back({"address_error_in_a_delay_slot_is_delivered_at_the_branch", kGameRam,
               {BEQ(0, 0, 3), LW(8, 2, 9)}, 1, {{9, 0x80000000}}, 0, 0, {}, 0x80000080, 4,
               kGameRam, 0x80000002, true});
  // Stores report code 5 where loads report 4, and the word in memory must be unchanged.
  c.push_back({"sh_misaligned_raises_store_address_error", kGameRam, {I(0x29, 9, 8, 1)}, 1,
               {{9, kData}, {8, 0xAAAA}}, 0, 0, {}, 0x80000080, 5, kGameRam, kData + 1, false,
               0xFFFFFFFF, 0xFFFFFFFF, {{kData, 0x11223344}}});
  // 5 is not negative, so the branch falls through, yet register 31 still receives the address
  // after the slot.
  c.push_back({"bltzal_links_when_not_taken", kGameRam, {I(0x01, 4, 16, 3), NOP}, 1, {{4, 5}}, 0,
               0, {{31, kGameRam + 8}}, kGameRam + 8});
  c.push_back({"bgez_taken", kGameRam, {I(0x01, 4, 1, 3), NOP}, 1, {{4, 0}}, 0, 0, {},
               kGameRam + 16});
  // Loads the word at kData + 1. LWL at offset 4 puts 0x88, the lowest byte of the second word, on
  // top; LWR at offset 1 fills in 0x112233 below it.
  c.push_back({"lwl_lwr_pair_assembles_an_unaligned_word", kGameRam,
               {I(0x22, 9, 8, 4), I(0x26, 9, 8, 1)}, 2, {{9, kData}}, 0, 0, {{8, 0x88112233}},
               kGameRam + 8});
  c.push_back({"lwl_at_a_plus_3_and_lwr_at_a_load_the_whole_word", kGameRam,
               {I(0x22, 9, 8, 3), I(0x26, 9, 10, 0)}, 2, {{9, kData}}, 0, 0,
               {{8, 0x11223344}, {10, 0x11223344}}, kGameRam + 8});
  // The mirror image of the load pair. SWL at offset 4 writes the top byte 0xAA into the low byte
  // of the second word, and SWR at offset 1 writes 0xBBCCDD above the untouched 0x44.
  c.push_back({"swl_swr_pair_stores_an_unaligned_word", kGameRam,
               {I(0x2A, 9, 8, 4), I(0x2E, 9, 8, 1)}, 2, {{9, kData}, {8, 0xAABBCCDD}}, 0, 0, {},
               kGameRam + 8, -1, 0, 0, false, 0xFFFFFFFF, 0xFFFFFFFF,
               {{kData, 0xBBCCDD44}, {kData + 4, 0x556677AA}}});
  // The byte at offset 0 replaces 0x44 with 0xB6; the halfword at offset 6 replaces the upper half
  // of the second word with 0xA5B6. The neighbouring bytes must survive.
  c.push_back({"stores_write_byte_half_and_word", kGameRam,
               {I(0x28, 9, 8, 0), I(0x29, 9, 8, 6), I(0x2B, 9, 8, 8)}, 3,
               {{9, kData}, {8, 0x0102A5B6}}, 0, 0, {}, kGameRam + 12, -1, 0, 0, false,
               0xFFFFFFFF, 0xFFFFFFFF,
               {{kData, 0x112233B6}, {kData + 4, 0xA5B67788}, {kData + 8, 0x0102A5B6}}});
  // The lower four stack bits take the value of the upper four, and the oldest pair stays as it
  // was: 0x3C becomes 0x3F.
  c.push_back({"rfe_pops_the_interrupt_stack", kGameRam, {COP0(16, 0, 0, 0x10)}, 1, {}, 0x3C, 0,
               {}, kGameRam + 4, -1, 0, 0, false, 0x3F});
  // Only bits 8 and 9 are writable: all ones written over 0x7C leave 0x37C.
  c.push_back({"mtc0_cause_writes_only_the_software_bits", kGameRam, {COP0(4, 8, 13, 0)}, 1,
               {{8, 0xFFFFFFFF}}, 0, 0x7C, {}, kGameRam + 4, -1, 0, 0, false, 0xFFFFFFFF, 0x37C});
  c.push_back({"mfc0_reads_the_register", kGameRam, {COP0(0, 8, 12, 0)}, 1, {}, 0x401, 0,
               {{8, 0x401}}, kGameRam + 4});
  c.push_back({"addi_wraps_without_a_trap", kGameRam, {I(0x08, 4, 5, 1)}, 1, {{4, 0x7FFFFFFF}},
               0, 0, {{5, 0x80000000}}, kGameRam + 4});
  // Arithmetic shift, variable shift, signed and unsigned compare of 0x80000010. The shift amount
  // 36 counts modulo 32, so it shifts by 4. As a signed number the value is below 0, as an
  // unsigned one it is not below 1.
  c.push_back({"shifts_and_set_on_less_than", kGameRam,
               {R(0, 4, 5, 4, 0x03), R(6, 4, 7, 0, 0x06), R(4, 0, 8, 0, 0x2A), I(0x0B, 4, 10, 1)},
               4, {{4, 0x80000010}, {6, 36}}, 0, 0,
               {{5, 0xF8000001}, {7, 0x08000001}, {8, 1}, {10, 0}}, kGameRam + 16});
  {
    // The refused word must leave the registers alone, and the address reported is 0 instead of
    // the next instruction.
    StepCase s{"unsupported_opcode_changes_nothing", kGameRam, {0xEC000000u}, 1, {{4, 9}}, 0, 0,
               {{4, 9}}, 0};
    s.unsupported = true;
    c.push_back(s);
  }
  {
    StepCase s{"cop0_tlb_op_is_unsupported", kGameRam, {COP0(16, 0, 0, 0x02)}, 1, {}, 0, 0, {}, 0};
    s.unsupported = true;
    c.push_back(s);
  }
  return c;
}

// Returns a reference, so the table loop uses the same indices to load the inputs and to check the
// results.
uint32_t& reg(CPUState& ctx, uint32_t n) { return n == kHi ? ctx.hi : n == kLo ? ctx.lo : ctx.r[n]; }

// Whether what runs between two asks moved the epoch of the dispatcher's
// cached code-range verdicts on.
template <typename F>
bool voids_the_verdicts(F&& what) {
  // Epochs are compared for inequality, not order, so the check does not depend on how far a
  // writer moves the count.
  const uint32_t before = dirty_ram_code_verdict_epoch();
  what();
  return dirty_ram_code_verdict_epoch() != before;
}

TEST_F(InterpTest, every_writer_around_the_store_path_voids_the_cached_verdicts) {
  // The writers are plain function pointers, whose lambdas cannot capture anything; data they use
  // must therefore be static.
  static std::vector<uint8_t> image(0x2000, 0x11);
  static const uint8_t other[4] = {1, 2, 3, 4};
  static const uint32_t words[16] = {};
  struct Writer {
    const char* name;
    void (*run)();
  };
  // The rows run in order on one machine. The blessed bytes at 0x10000 lie inside the image that
  // the row before them registers, so moving rows can change what a later one does.
  const Writer writers[] = {
      {"store into the kernel area", [] { psx_write_word(0x80000040u, 1); }},
      {"DMA, a mod or a patch", [] { dirty_ram_mark_executable_range(0x20000, 0x100); }},
      {"a new reference image", [] { dirty_ram_register_text_image(0x10000, image.data(), 0x2000); }},
      {"a blessed reference", [] { dirty_ram_text_bless(0x10000, other, 4); }},
      {"the game-start baseline", [] { dirty_ram_clear_image_baseline(); }},
      {"a state load: dirty pages", [] { dirty_ram_set_bitmap_words(words, 16); }},
      {"a state load: the RAM range", [] { psx_kernel_bless_note_range(0, 0x200000); }},
      {"a state load: the RAM restore", [] { overlay_watch_invalidate_after_ram_restore(); }},
      {"a state load: the image guard", [] { dirty_ram_text_guard_resync_after_restore(); }},
      {"the text window", [] { g_overlay_region_floor -= 0x1000; }},
      {"the text image start", [] { g_text_image_lo += 0x1000; }},
      {"a coherence reset", [] { code_coherence_reset(); }},
  };
  for (const Writer& w : writers) EXPECT_TRUE(voids_the_verdicts(w.run)) << w.name;
  // A plain store outside translated code leaves them.
  EXPECT_FALSE(voids_the_verdicts([] { psx_write_word(0x80040000u, 7); }));
  code_coherence_reset();
}

TEST_F(InterpTest, instruction_table) {
  for (const StepCase& c : step_cases()) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh machine. Otherwise memory, a pending load or CAUSE bits from the
    // previous case would carry over. Code and registers must be set after this call, which clears
    // them.
    SetUp();
    poke_code(c.pc, c.code);
    for (auto [n, v] : c.in) reg(ctx, n) = v;
    ctx.cop0[12] = c.sr;
    ctx.cop0[13] = c.cause;
    // Cleared by hand, since a flag left over from an earlier case would make steps() stop after
    // one step and fail the comparison below.
    g_unsupported_seen = 0;
    uint32_t pc = steps(c.pc, c.steps);
    EXPECT_EQ(pc, c.pc_out);
    for (auto [n, v] : c.out) EXPECT_EQ(reg(ctx, n), v) << "register " << n;
    // Holds for every case, including those whose instruction names register 0 as its destination.
    EXPECT_EQ(ctx.r[0], 0u);
    EXPECT_EQ(g_unsupported_seen != 0, c.unsupported);
    if (c.exc >= 0) {
      // CAUSE holds the exception code in bits 2 to 6 and the delay-slot flag in bit 31.
      EXPECT_EQ((ctx.cop0[13] >> 2) & 31, (uint32_t)c.exc);
      EXPECT_EQ(ctx.cop0[14], c.epc);
      EXPECT_EQ(ctx.cop0[8], c.badvaddr);
      EXPECT_EQ((ctx.cop0[13] >> 31) != 0, c.bd);
    }
    if (c.sr_out != 0xFFFFFFFF) {
      EXPECT_EQ(ctx.cop0[12], c.sr_out);
    }
    if (c.cause_out != 0xFFFFFFFF) {
      EXPECT_EQ(ctx.cop0[13], c.cause_out);
    }
    for (auto [a, w] : c.mem) EXPECT_EQ(peek(a), w) << std::hex << a;
  }
}

// The admission test and the executor are separate judgements. SYNC is refused at the door and yet
// executes, while 0xC0000000 is admitted and yet cannot be executed, so neither answer may stand
// in for the other.
TEST_F(InterpTest, sync_executes_although_the_admission_test_refuses_it) {
  EXPECT_EQ(dirty_ram_word_looks_decodable(SYNC), 0);
  EXPECT_EQ(dirty_ram_word_looks_decodable(0xFFFFFFFF), 0);
  EXPECT_EQ(dirty_ram_word_looks_decodable(0xFFFFFFFD), 0);
  EXPECT_EQ(dirty_ram_word_looks_decodable(0xC0000000u), 1);  // op 0x30: accepted, unsupported
  EXPECT_EQ(dirty_ram_word_looks_decodable(ADDIU(2, 4, 5)), 1);
  EXPECT_EQ(dirty_ram_word_looks_decodable(I(0x01, 4, 2, 0)), 0);  // REGIMM rt 2
}

TEST_F(InterpTest, mfc0_reads_as_a_load_with_nothing_to_absorb) {
  poke(kGameRam, COP0(0, 8, 12, 0));
  steps(kGameRam, 1);
  EXPECT_EQ(ctx.ld_pending_reg, 8);
  EXPECT_EQ(ctx.ld_pending_credit, 0u);
}

// A kernel-area load still in its delay slot when a state image is loaded
// belongs to the abandoned context: the restore's resync (no hooks
// installed) drops it, so it never lands in the restored register.
TEST_F(InterpTest, restore_discards_a_pending_kernel_area_load) {
  // The two words after the load give it every chance to land, should it survive the resync.
  poke_code(kKernelRam, {LW(8, 0, 9), NOP, NOP});
  ctx.r[9] = kData;
  ctx.r[8] = 0x0BAD;
  // One step leaves the load in flight: it is armed, but register 8 still shows its old value.
  steps(kKernelRam, 1);
  ASSERT_EQ(exec_ld_pending_armed(), 1);
  ASSERT_EQ(ctx.r[8], 0x0BADu);
  ctx.r[8] = 0xCAFE;  // the register as the state image has it
  psx_cycles_resync_after_restore(&ctx);
  EXPECT_EQ(exec_ld_pending_armed(), 0);
  // Were the load still armed, it would land during these two steps and replace 0xCAFE with
  // 0x11223344.
  steps(kKernelRam + 4, 2);
  EXPECT_EQ(ctx.r[8], 0xCAFEu);
}

TEST_F(InterpTest, multiply_and_divide_set_their_latency) {
  poke_code(kGameRam, {R(4, 5, 0, 0, 0x18), R(4, 5, 0, 0, 0x1A)});
  ctx.r[4] = 100;
  ctx.r[5] = 3;
  steps(kGameRam, 1);
  // The ready time is an absolute cycle, counted from the committed count. The operand 100 is in
  // the smallest magnitude class, so MULT takes 7 cycles; a division takes 37 whatever its
  // operands.
  EXPECT_EQ(ctx.muldiv_ready_cycle, psx_cycle_count + psx_mult_latency_s(100));
  steps(kGameRam + 4, 1);
  EXPECT_EQ(ctx.muldiv_ready_cycle, psx_cycle_count + 37);
}

TEST_F(InterpTest, executed_words_are_marked) {
  poke_code(kGameRam, {NOP, NOP});
  steps(kGameRam, 2);
  uint32_t phys = kGameRam & 0x1FFFFF;
  // One bit per instruction word, 32 words or 128 bytes per bitmap entry. Offset 0x100100 gives
  // entry 0x2002, bits 0 and 1 for the two NOPs.
  EXPECT_EQ((g_dirty_ram_exec_pc_bitmap[phys >> 7] >> ((phys >> 2) & 31)) & 3u, 3u);
  // One bit per 4 KiB page: page 0x100 is bit 0 of entry 8.
  EXPECT_TRUE((g_dirty_ram_exec_page_bitmap[phys >> 17] >> ((phys >> 12) & 31)) & 1u);
  // A store into the page forgets them (the memory bus does that).
  ctx.write_word(kData, 1);
  // kData shares page 0x100 with the code, so a store to a different word of the page is enough to
  // clear the marks.
  EXPECT_EQ(g_dirty_ram_exec_pc_bitmap[phys >> 7], 0u);
}

// The slot's address, 0x80200000, is one past RAM and must wrap to offset 0. The branch target is
// still computed from the unwrapped address, so the PC reached is 0x8020000C.
TEST_F(InterpTest, branch_at_the_last_word_of_ram_fetches_its_slot_inside_ram) {
  poke(0x801FFFFC, BEQ(0, 0, 3));
  poke(0x80000000, ADDIU(4, 0, 7));  // the slot folds into the first mirror word
  uint32_t pc = steps(0x801FFFFC, 1);
  EXPECT_EQ(pc, 0x801FFFFCu + 16);
  EXPECT_EQ(ctx.r[4], 7u);
}

struct PgxpNote {
  char kind;
  uint32_t insn, v1, v2, v3;
  // Member-wise comparison, so a note matches only if its kind, its instruction word and all three
  // values agree.
  bool operator==(const PgxpNote&) const = default;
};
// File scope, because the hooks are plain functions and cannot carry a pointer to the test.
std::vector<PgxpNote> s_pgxp;

TEST_F(InterpTest, precise_vertex_hooks_see_results_operands_and_addresses) {
  s_pgxp.clear();
  PsxInterpHooks h{};
  h.pgxp_alu = [](CPUState*, uint32_t i, uint32_t r, uint32_t a, uint32_t b) { s_pgxp.push_back({'a', i, r, a, b}); };
  h.pgxp_muldiv = [](CPUState*, uint32_t i, uint32_t hi, uint32_t lo) { s_pgxp.push_back({'m', i, hi, lo, 0}); };
  h.pgxp_load = [](CPUState*, uint32_t i, uint32_t a, uint32_t v) { s_pgxp.push_back({'l', i, a, v, 0}); };
  h.pgxp_store = [](CPUState*, uint32_t i, uint32_t a, uint32_t v) { s_pgxp.push_back({'s', i, a, v, 0}); };
  h.pgxp_cop2 = [](CPUState*, uint32_t i, uint32_t v, uint32_t a) { s_pgxp.push_back({'c', i, v, a, 0}); };
  psx_interp_set_hooks(&h);
  // Every change of the hooks in this test is followed by this reset, at installation and again at
  // removal.
  r3000_exec_reset();
  // The base moves before it is used: ADDIU makes register 9 kData + 4, so the LW at -4 reads
  // kData and the SH at 2 writes kData + 6.
  const uint32_t addiu = ADDIU(9, 9, 4), lw = LW(8, -4, 9), sh = I(0x29, 9, 8, 2);
  const uint32_t mult = R(8, 9, 0, 0, 0x18), andr = R(8, 9, 10, 0, 0x24);
  const uint32_t mtc2 = (0x12u << 26) | (4u << 21) | (8u << 16) | (0u << 11);
  poke_code(kGameRam, {addiu, lw, sh, mult, andr, mtc2});
  ctx.r[9] = kData;
  steps(kGameRam, 6);
  psx_interp_set_hooks(nullptr);
  r3000_exec_reset();
  // The load note carries the address and the loaded value, and the store note only the 16 bits
  // stored, 0x3344. HI and LO are read from ctx after the run, which works because nothing after
  // the MULT changes them.
  const std::vector<PgxpNote> want = {
      {'a', addiu, kData + 4, kData, 4},
      {'l', lw, kData, 0x11223344, 0},
      {'s', sh, kData + 6, 0x3344, 0},
      {'m', mult, ctx.hi, ctx.lo, 0},  // AND has no hook
      {'c', mtc2, 0x11223344, 0, 0},
  };
  EXPECT_TRUE(s_pgxp == want);
}

// ---- Cycle charge against generated form --------------------------------------

TEST_F(InterpTest, cycle_charge_agrees_with_generated_code) {
  const std::vector<uint32_t> code = {LW(5, 0, 9), LW(6, 4, 9), ADDIU(7, 0, 1), ADDU(8, 5, 7),
                                      NOP, NOP, I(0x21, 9, 10, 2), I(0x2B, 9, 8, 8),
                                      R(5, 6, 0, 0, 0x18), R(0, 0, 11, 0, 0x12)};
  // The same ten instructions written as generated code would charge them. The bit masks name the
  // registers an instruction reads or writes, without register 0. The cache is asked once per
  // 16-byte line, at offsets 0, 16 and 32. A change in the interpreter's charging must be matched
  // here.
  auto run_compiled = [&](CPUState& c) {
    psx_icache_fetch(&c, kGameRam);
    c.r[5] = psx_cyc_load_word(&c, c.r[9], 5, 1u << 9);
    c.r[6] = psx_cyc_load_word(&c, c.r[9] + 4, 6, 1u << 9);
    psx_cyc_step(&c, 1u << 7);
    c.r[7] = 1;
    psx_cyc_step(&c, (1u << 5) | (1u << 7) | (1u << 8));
    c.r[8] = c.r[5] + c.r[7];
    psx_icache_fetch(&c, kGameRam + 16);
    psx_cyc_step(&c, 0);
    psx_cyc_step(&c, 0);
    c.r[10] = (uint32_t)(int32_t)(int16_t)psx_cyc_load_half(&c, c.r[9] + 2, 10, 1u << 9);
    psx_cyc_step(&c, (1u << 9) | (1u << 8));
    c.write_word(c.r[9] + 8, c.r[8]);
    psx_icache_fetch(&c, kGameRam + 32);
    psx_cyc_step(&c, (1u << 5) | (1u << 6));
    // Both operands are widened with their sign before multiplying, so the upper half is the
    // signed one.
    int64_t p = (int64_t)(int32_t)c.r[5] * (int32_t)c.r[6];
    c.hi = (uint32_t)((uint64_t)p >> 32);
    c.lo = (uint32_t)p;
    psx_muldiv_set(&c, psx_mult_latency_s((int32_t)c.r[5]));
    psx_cyc_step(&c, 1u << 11);
    c.r[11] = c.lo;
    psx_muldiv_stall(&c);
    // Commits the batched cycles so that the absolute times compared below rest on the same
    // committed count as in the interpreted run.
    psx_cyc_batch_flush();
  };
  poke_code(kGameRam, code);
  ctx.r[9] = kData;
  // Taken before the first step, so both runs begin with identical registers and interlock state.
  CPUState start = ctx;
  steps(kGameRam, (int)code.size());
  psx_cyc_batch_flush();
  CPUState interp = ctx;
  uint64_t interp_cycles = psx_get_cycle_count();

  // Also empties the instruction cache and restarts guest time. The second run must begin as cold
  // as the first, or its misses and counts would differ.
  SetUp();
  poke_code(kGameRam, code);
  ctx = start;
  run_compiled(ctx);
  EXPECT_EQ(psx_get_cycle_count(), interp_cycles);
  EXPECT_EQ(std::memcmp(ctx.r, interp.r, sizeof ctx.r), 0);
  EXPECT_EQ(ctx.lo, interp.lo);
  // Equal totals alone could hide a difference that only shows at the next instruction, so the
  // load credit, the pending load and the ready time are compared as well.
  EXPECT_EQ(std::memcmp(ctx.ld_credit, interp.ld_credit, sizeof ctx.ld_credit), 0);
  EXPECT_EQ(ctx.ld_credit_reg, interp.ld_credit_reg);
  EXPECT_EQ(ctx.ld_pending_reg, interp.ld_pending_reg);
  EXPECT_EQ(ctx.muldiv_ready_cycle, interp.muldiv_ready_cycle);
}

// An interpreted run holds its cycles in the batch as a generated function
// does. The division's wait is measured against the committed count, so a
// device service point that falls between the DIVU and the MFHI must not
// commit the run's cycles early: the run then waits as long as the same code
// in generated form.
TEST_F(InterpTest, division_wait_of_an_interpreted_run_agrees_with_generated_code) {
  constexpr uint32_t kCode = 0x80030000;
  // Puts the code at the start of the dirty region, so the dispatcher interprets it.
  g_overlay_region_floor = 0x30000;
  const uint32_t addiu_a2 = ADDIU(6, 6, 1);
  // DIVU, six ADDIUs that do not touch HI or LO, then the MFHI that has to wait. Ten words span
  // three cache lines.
  const std::vector<uint32_t> code = {R(4, 5, 0, 0, 0x1B), addiu_a2, addiu_a2, addiu_a2, addiu_a2, addiu_a2,
                                      addiu_a2, R(0, 0, 2, 0, 0x10), JR(31), NOP};
  poke_code(kCode, code);
  ctx.r[4] = 1000;
  ctx.r[5] = 7;
  ctx.r[31] = kRet;
  // A warm-up run. Both measured runs then find their lines in the cache, and only the division's
  // wait is under test. The copy of ctx is taken after it, so both also start from the same
  // registers.
  ASSERT_EQ(dirty_ram_dispatch(&ctx, kCode, kRet), 1);  // fills the instruction cache
  const CPUState start = ctx;
  // Commits everything and puts the service point three cycles ahead.
  auto service_point_ahead = [] {
    psx_cyc_batch_flush();
    // Three cycles is shorter than the six ADDIUs, so the service point falls between the division
    // and the read of HI.
    psx_next_service_cycle = psx_cycle_count + 3;
    return psx_cycle_count;
  };

  const uint64_t interp_from = service_point_ahead();
  ASSERT_EQ(dirty_ram_dispatch(&ctx, kCode, kRet), 1);
  EXPECT_EQ(ctx.pc, kRet);
  psx_cyc_batch_flush();
  const uint64_t interpreted = psx_cycle_count - interp_from;
  EXPECT_NE(psx_next_service_cycle, interp_from + 3);  // the devices were serviced during the run
  const CPUState interp = ctx;

  // The generated form: every step inside the function, the MFHI's wait,
  // the flush before the check at the return address.
  ctx = start;
  const uint64_t from = service_point_ahead();
  // While this is nonzero the batch grows past the service point without being committed, as it
  // does inside a generated function. It must be undone after the flush.
  g_psx_cyc_bb_defer++;
  psx_icache_fetch(&ctx, kCode);
  psx_cyc_step(&ctx, (1u << 4) | (1u << 5));
  ctx.lo = ctx.r[4] / ctx.r[5];
  ctx.hi = ctx.r[4] % ctx.r[5];
  psx_muldiv_set(&ctx, 37);
  psx_icache_fetch(&ctx, kCode + 4);
  for (int k = 0; k < 6; k++) {
    // The fourth ADDIU is the fifth word of the code and so the first of the second cache line.
    if (k == 3) psx_icache_fetch(&ctx, kCode + 16);
    psx_cyc_step(&ctx, 1u << 6);
    ctx.r[6] += 1;
  }
  psx_cyc_step(&ctx, 1u << 2);
  ctx.r[2] = ctx.hi;
  psx_muldiv_stall(&ctx);
  psx_cyc_step(&ctx, 1u << 31);
  psx_icache_fetch(&ctx, kCode + 32);
  psx_cyc_step(&ctx, 0);
  psx_cyc_batch_flush();
  g_psx_cyc_bb_defer--;
  const uint64_t generated = psx_cycle_count - from;

  EXPECT_EQ(interpreted, generated);
  EXPECT_EQ(interp.r[2], 1000u % 7u);
  EXPECT_EQ(std::memcmp(ctx.r, interp.r, sizeof ctx.r), 0);
  // The runs start at different absolute cycles, so each ready time is taken relative to the start
  // of its own run.
  EXPECT_EQ(ctx.muldiv_ready_cycle - from, interp.muldiv_ready_cycle - interp_from);
}

// ---- Mixed mode -----------------------------------------------------------------

TEST_F(InterpTest, code_copied_above_the_text_runs_interpreted_and_returns_to_compiled_code) {
  install_program(true);
  ctx.r[31] = kRet;
  ctx.r[4] = 10;
  psx_dispatch_call(&ctx, 0x80020000, kRet);
  // The JAL leaves the text for 0x80030000, and the return address 0x80020010 enters it again,
  // which makes two entries into compiled code for one call.
  EXPECT_EQ(g_interp_units_game_runs, 2);  // entry and continuation ran compiled
  EXPECT_EQ(ctx.r[2], 16u);                // the interpreted callee: a0 + 1 + 5
  // The continuation doubles the callee's result: 16 + 16.
  EXPECT_EQ(ctx.r[3], 32u);
  EXPECT_EQ(ctx.r[29], kStack);
  EXPECT_GT(g_dirty_ram_insns_run, 0u);
}

struct RunResult {
  CPUState ctx;
  uint64_t cycles;
  std::vector<uint8_t> ram;
};

TEST_F(InterpTest, compiled_and_interpreted_runs_end_in_the_same_state) {
  // Runs the program once on a fresh machine and copies out everything to be compared, since the
  // next run resets the fixture. The flag only decides whether the reference image is registered.
  auto run = [&](bool compiled) {
    SetUp();
    install_program(compiled);
    ctx.r[31] = kRet;
    ctx.r[4] = 10;
    psx_dispatch_call(&ctx, 0x80020000, kRet);
    psx_cyc_batch_flush();
    RunResult r{ctx, psx_get_cycle_count(), std::vector<uint8_t>(ram(), ram() + PSX_RAM_SIZE)};
    return r;
  };
  RunResult a = run(true);
  // Has to be read before the second run, whose SetUp() zeroes the counter. Together with the 0
  // below it proves that the two runs really took different paths.
  EXPECT_EQ(g_interp_units_game_runs, 2);
  RunResult b = run(false);
  EXPECT_EQ(g_interp_units_game_runs, 0);
  EXPECT_EQ(std::memcmp(a.ctx.r, b.ctx.r, sizeof a.ctx.r), 0);
  EXPECT_EQ(a.ctx.hi, b.ctx.hi);
  EXPECT_EQ(a.ctx.lo, b.ctx.lo);
  EXPECT_EQ(a.cycles, b.cycles);
  // The whole of RAM is compared, so a stray store anywhere, including the stack, is caught.
  EXPECT_TRUE(a.ram == b.ram);
}

TEST_F(InterpTest, patched_compiled_function_falls_back_to_the_interpreter) {
  install_program(true);
  // addu v1, v0, v0 becomes subu v1, v0, a0.
  ctx.write_word(0x80020018, R(2, 4, 3, 0, 0x23));
  // Each entry covers 32 pages, so page 0x20 is bit 0 of entry 1.
  EXPECT_NE(dirty_ram_text_modified_bitmap_word(1), 0u);  // page 0x20
  ctx.r[31] = kRet;
  ctx.r[4] = 10;
  psx_dispatch_call(&ctx, 0x80020000, kRet);
  EXPECT_EQ(g_interp_units_game_runs, 0);
  EXPECT_EQ(ctx.r[2], 16u);
  EXPECT_EQ(ctx.r[3], 5u);  // 16 - 11
  EXPECT_EQ(ctx.r[29], kStack);
  uint64_t mismatches = 0;
  uint32_t last[5];
  dirty_ram_text_exact_mismatch_stats(&mismatches, last);
  EXPECT_GE(mismatches, 1u);
  // The first differing byte: ADDU ends in 0x21 and SUBU in 0x23, so the mismatch is already in
  // the word's lowest byte.
  EXPECT_EQ(last[2], 0x20018u);
}

TEST_F(InterpTest, modified_kernel_routine_is_refused_and_interpreted) {
  install_program(false);
  // The comparison count is taken relative to this starting value, not assumed to begin at 0.
  const uint64_t verifies0 = kbless_verifies;
  ctx.r[31] = kRet;
  psx_dispatch_call(&ctx, 0x80000500, kRet);
  EXPECT_EQ(g_interp_units_kernel_runs, 1);
  EXPECT_EQ(ctx.r[2], 1u);
  // ori v0, zero, 2: the verdict is dropped by the store, the body compared
  // again and refused; the interpreter runs the new code.
  ctx.write_word(0x80000500, 0x34020002);
  ctx.r[31] = kRet;
  psx_dispatch_call(&ctx, 0x80000500, kRet);
  EXPECT_EQ(g_interp_units_kernel_runs, 1);
  EXPECT_EQ(ctx.r[2], 2u);
  uint64_t st[6];
  psx_kernel_bless_stats(st);
  EXPECT_EQ(st[0], 1u);
  EXPECT_EQ(st[2], 1u);               // diverged
  EXPECT_EQ(st[4] - verifies0, 2u);  // compared twice
  // Refused without comparing until a store inside the body; then compared
  // again, and the original code runs compiled once more.
  psx_dispatch_call(&ctx, 0x80000500, kRet);
  psx_kernel_bless_stats(st);
  EXPECT_EQ(st[4] - verifies0, 2u);
  ctx.write_word(0x80000500, kInterpKernelWords[0]);
  ctx.r[31] = kRet;
  psx_dispatch_call(&ctx, 0x80000500, kRet);
  EXPECT_EQ(g_interp_units_kernel_runs, 2);
  EXPECT_EQ(ctx.r[2], 1u);
}

TEST_F(InterpTest, kernel_bless_off_refuses_every_kernel_routine) {
  // Set after SetUp(), which clears it. The routine itself is unmodified and would be accepted
  // otherwise, as ram_restore_forgets_kernel_verdicts_and_text_bits shows.
  setenv("PSX_KERNEL_BLESS", "0", 1);
  install_program(false);
  EXPECT_FALSE(psx_kernel_bless_dispatchable(0x500));
}

TEST_F(InterpTest, dispatch_refuses_undecodable_ram_outside_the_dirty_regions) {
  g_text_image_lo = 0x20000;
  // With this floor, offset 0x150000 lies in the clean range between text and overlays, and
  // 0x190000 above it. A result of 0 means that nothing was executed there.
  g_overlay_region_floor = 0x180000;
  poke(0x80150000, 0xFFFFFFFF);
  EXPECT_EQ(dirty_ram_dispatch(&ctx, 0x80150000, 0), 0);
  EXPECT_EQ(g_dirty_ram_insns_run, 0u);
  // Above the floor a decodable word runs; an unsupported first word does not.
  poke(0x80190000, 0xEC000000u);
  EXPECT_EQ(dirty_ram_dispatch(&ctx, 0x80190000, 0), 0);
  EXPECT_EQ(dirty_ram_dispatch(&ctx, 0x1F800000, 0), 0);  // never outside RAM
}

TEST_F(InterpTest, run_never_fetches_past_the_end_of_ram) {
  g_overlay_region_floor = 0x100000;  // everything above counts as dirty
  poke_code(0x801FFFF8, {ADDIU(4, 4, 1), ADDIU(4, 4, 1)});
  EXPECT_EQ(dirty_ram_dispatch(&ctx, 0x801FFFF8, 0), 1);
  // The run counts as successful because both instructions were executed. The PC is left just past
  // RAM, not wrapped to 0.
  EXPECT_EQ(ctx.pc, 0x80200000u);  // falls off RAM: the run ends there
  EXPECT_EQ(ctx.r[4], 2u);
  poke_code(0x80100000, {JR(9), NOP});
  // The jump itself is legal and ends the run with the mirror address in PC; only a dispatch that
  // starts there is refused.
  ctx.r[9] = 0x80400000;  // a RAM mirror
  EXPECT_EQ(dirty_ram_dispatch(&ctx, 0x80100000, 0), 1);
  EXPECT_EQ(ctx.pc, 0x80400000u);
  EXPECT_EQ(dirty_ram_dispatch(&ctx, 0x80400000, 0), 0);
}

TEST_F(InterpTest, kernel_area_run_ends_at_its_first_control_transfer) {
  ctx.write_word(0x80001000, ADDIU(2, 0, 3));
  ctx.write_word(0x80001004, J(2, 0x80001100));
  ctx.write_word(0x80001008, NOP);
  ctx.write_word(0x80001100, ADDIU(2, 0, 9));
  ASSERT_TRUE(dirty_ram_is_dirty(0x1000));
  EXPECT_EQ(dirty_ram_dispatch(&ctx, 0x80001000, 0), 1);
  // The target holds valid code in a dirty page, but it is left to the dispatcher: register 2 is
  // still 3, not the 9 the target would load.
  EXPECT_EQ(ctx.pc, 0x80001100u);
  EXPECT_EQ(ctx.r[2], 3u);
}

TEST_F(InterpTest, interpreted_return_to_the_return_address_ends_the_run) {
  install_program(false);
  ctx.r[31] = kRet;
  ctx.r[4] = 1;
  EXPECT_EQ(dirty_ram_dispatch(&ctx, 0x80030000, kRet), 1);
  EXPECT_EQ(ctx.pc, kRet);
  EXPECT_EQ(ctx.r[2], 6u);
}

TEST_F(InterpTest, jal_into_the_kernel_area_calls_through_the_dispatcher) {
  install_program(false);
  poke_code(0x80030100, {J(3, 0x80000500), NOP, ADDU(3, 2, 2), JR(20), NOP});
  // The JAL overwrites register 31, so the final return goes through register 20, which holds the
  // address that ends the run.
  ctx.r[20] = kRet;
  EXPECT_EQ(dirty_ram_dispatch(&ctx, 0x80030100, kRet), 1);
  EXPECT_EQ(g_interp_units_kernel_runs, 1);
  EXPECT_EQ(g_nl_exit_code, 13);
  EXPECT_EQ(ctx.r[3], 2u);
  EXPECT_EQ(ctx.pc, kRet);
}

TEST_F(InterpTest, jal_into_dirty_ram_interprets_the_callee_in_the_same_run) {
  install_program(false);
  poke_code(0x80030100, {J(3, 0x80030000), NOP, ADDU(3, 2, 2), JR(20), NOP});
  ctx.r[20] = kRet;
  ctx.r[4] = 1;
  EXPECT_EQ(dirty_ram_dispatch(&ctx, 0x80030100, kRet), 1);
  // One block for caller and callee: the call did not go out through the dispatcher. The callee
  // returns 1 + 5 = 6, and the caller doubles it.
  EXPECT_EQ(g_dirty_ram_blocks_run, 1u);
  EXPECT_EQ(ctx.r[3], 12u);
  EXPECT_EQ(ctx.pc, kRet);
}

TEST_F(InterpTest, instruction_guard_yields_after_a_million_instructions) {
  g_overlay_region_floor = 0x30000;
  // The branch goes back to the ADDIU, an endless loop. A branch and its slot count as one
  // instruction here, so a pass costs two and a million instructions make 500,000 passes.
  poke_code(0x80030000, {ADDIU(4, 4, 1), BEQ(0, 0, -2), NOP});
  EXPECT_EQ(dirty_ram_dispatch(&ctx, 0x80030000, 0), 1);
  EXPECT_EQ(g_dirty_ram_guard_yields, 1u);
  EXPECT_EQ(ctx.pc, 0x80030000u);  // 500,000 loops: the next one starts
  EXPECT_EQ(ctx.r[4], 500000u);
  EXPECT_STREQ(g_dirty_ram_last_unsupported_reason, "instruction guard");
}

TEST_F(InterpTest, mtc0_raising_a_software_interrupt_is_taken_after_the_mtc0) {
  // The RAM vector's trampoline leads to an interpreted handler at 0x1000:
  // mfc0 k0, EPC / mtc0 zero, CAUSE / ori v1, zero, 0x77 / sw v1, 0x200(zero)
  // / jr k0 / rfe.
  const uint32_t vector[] = {I(0x0F, 0, 26, 0x8000), ADDIU(26, 26, 0x1000)};
  const uint32_t handler[] = {COP0(0, 26, 14, 0), COP0(4, 0, 13, 0), I(0x0D, 0, 3, 0x77),
                              I(0x2B, 0, 3, 0x200), JR(26), COP0(16, 0, 0, 0x10)};
  // Stored through the bus, so that the kernel page is dirty and the handler may be interpreted.
  for (uint32_t k = 0; k < 2; k++) ctx.write_word(0x80000080 + 4 * k, vector[k]);
  for (uint32_t k = 0; k < 6; k++) ctx.write_word(0x80001000 + 4 * k, handler[k]);
  g_overlay_region_floor = 0x100000;
  poke_code(kGameRam, {COP0(4, 8, 13, 0), ADDIU(9, 0, 1), JR(20), NOP});
  ctx.cop0[12] = 0x101;  // IEc, software interrupt 0 enabled
  ctx.r[8] = 0x100;
  ctx.r[20] = kRet;
  EXPECT_EQ(dirty_ram_dispatch(&ctx, kGameRam, kRet), 1);
  EXPECT_EQ(peek(0x80000200), 0x77u);     // the handler ran
  // The interrupt comes before the ADDIU, which then runs after the return. That is why register 9
  // is 1 although EPC points at the instruction that sets it.
  EXPECT_EQ(ctx.cop0[14], kGameRam + 4);  // resuming after the MTC0
  EXPECT_EQ(ctx.r[9], 1u);
  // The handler clears the software bit itself. Left set, it would raise the interrupt again as
  // soon as RFE enables interrupts.
  EXPECT_EQ(ctx.cop0[13] & 0x300u, 0u);
  // Entry turned 0x101 into 0x104, and the RFE in the slot of the JR turned it back.
  EXPECT_EQ(ctx.cop0[12], 0x101u);
  EXPECT_EQ(ctx.pc, kRet);
}

TEST_F(InterpTest, call_contract_bails_when_the_callee_changed_sp) {
  // Eight bytes below the stack pointer the caller expects, although the return address matches.
  // The contract needs both to agree.
  ctx.r[29] = kStack - 8;
  ctx.r[31] = 0x80020010;
  EXPECT_EQ(psx_call_contract(&ctx, 0x80020010, kStack), 1);
  EXPECT_EQ(g_psx_call_bail, 1);
  EXPECT_EQ(ctx.pc, 0x80020010u);
  // The frame whose PC and sp match resolves it.
  ctx.r[29] = kStack;
  // A pending bail is cleared by the frame it belongs to, and the result 0 lets that caller go on
  // normally.
  EXPECT_EQ(psx_call_contract(&ctx, 0x80020010, kStack), 0);
  EXPECT_EQ(g_psx_call_bail, 0);
}

TEST_F(InterpTest, precise_slice_runs_a_block_that_reaches_the_next_event) {
  install_program(true);
  g_psx_precise_slice = 1;
  uint32_t to_event = cycles_to_next_event();
  // Makes sure that one cycle less than the distance is still a positive number.
  ASSERT_GT(to_event, 1u);
  // One cycle short of the event the block is turned down with 0; at exactly the event's distance
  // it is run.
  EXPECT_EQ(psx_slice_block_impl(&ctx, 0x80020000, to_event - 1, 0), 0);
  EXPECT_EQ(psx_slice_block_impl(&ctx, 0x80020000, to_event, 0), 1);
  EXPECT_EQ(ctx.pc, 0x80030000u);  // the JAL leaves the text
  EXPECT_EQ(g_slice_exit_reason, 1u);
  EXPECT_EQ(ctx.r[31], 0x80020010u);
  // Precise mode must be off again once the slice is over, or later code would run under it.
  EXPECT_EQ(g_precise_mode, 0);
}

TEST_F(InterpTest, switches_are_clamped) {
  setenv("PSX_RECURSION_LIMIT", "5", 1);
  // The 5 is raised to the minimum of 32, so depth 32 is still allowed and 33 trips the guard.
  g_psx_dispatch_depth = 32;
  EXPECT_EQ(dirty_ram_dispatch(&ctx, 0x80150000, 0), 0);  // 32 is not above the limit 32
  g_psx_dispatch_depth = 0;
  // The guard ends the process, so it runs in a child: the parent keeps its own depth of 0 and can
  // go on testing.
  EXPECT_EXIT(
      {
        g_psx_dispatch_depth = 33;
        dirty_ram_dispatch(&ctx, 0x80150000, 0);
      },
      ::testing::ExitedWithCode(1), "dispatch recursion guard tripped");
}

// ---- Host-stack guard --------------------------------------------------------------

// About 4 KiB of host stack per level.
__attribute__((noinline)) int deep_enter(CPUState* ctx, int depth) {
  // Volatile, so that the compiler keeps the buffer and the frame really takes up its 4 KiB.
  volatile char pad[4096];
  pad[depth & 4095] = 0;
  if (depth > 0) {
    int r = deep_enter(ctx, depth - 1);
    // The byte read is the 0 written above, so the result is unchanged. Using it after the call
    // stops the compiler from turning the recursion into a loop, which would use no stack.
    return r + pad[depth & 4095];
  }
  return interp_enter_compiled(ctx, 0x80020000);
}

TEST_F(InterpTest, host_stack_guard_turns_a_deep_call_into_a_bail) {
  setenv("PSX_MIXED_STACK_KB", "10", 1);  // counts as 64
  install_program(true);
  dirty_ram_dispatch(&ctx, 0x80150000, 0);  // an outermost entry: the stack base
  EXPECT_EQ(deep_enter(&ctx, 4), 1);         // about 16 KiB: runs
  EXPECT_EQ(g_psx_call_bail, 0);
  EXPECT_EQ(g_interp_units_game_runs, 1);
  // Cleared so that the PC check below can only pass if the bail wrote the address.
  ctx.pc = 0;
  // Returns 1 as the successful call does; only the bail flag tells a caller that the function was
  // not run and must be entered later at ctx.pc.
  EXPECT_EQ(deep_enter(&ctx, 40), 1);  // about 160 KiB: bails
  EXPECT_EQ(g_psx_call_bail, 1);
  EXPECT_EQ(ctx.pc, 0x80020000u);
  EXPECT_EQ(g_interp_units_game_runs, 1);
}

struct FiberRun {
  CPUState* ctx;
  PlatFiber* back;
  int result;
  int32_t bail;
};

// Makes the call on the fiber's stack and notes the bail flag there. It must switch back and not
// return, as the test continues only through that switch.
void fiber_entry(void* arg) {
  FiberRun* run = static_cast<FiberRun*>(arg);
  run->result = interp_enter_compiled(run->ctx, 0x80020000);
  run->bail = g_psx_call_bail;
  plat_fiber_switch(run->back);
}

TEST_F(InterpTest, host_stack_guard_measures_a_fibers_own_stack) {
  setenv("PSX_MIXED_STACK_KB", "64", 1);
  install_program(true);
  dirty_ram_dispatch(&ctx, 0x80150000, 0);
  PlatFiber* main_fiber = plat_fiber_convert_thread();
  ASSERT_NE(main_fiber, nullptr);
  // Both results start at -1, a value that shows whether the fiber body ran at all.
  FiberRun run{&ctx, main_fiber, -1, -1};
  // 256 KiB leaves well over the 64 KiB of the guard. A bail here would mean that the depth was
  // measured against the main thread's stack, which lies elsewhere in memory.
  PlatFiber* fiber = plat_fiber_create(256 * 1024, fiber_entry, &run);
  ASSERT_NE(fiber, nullptr);
  plat_fiber_switch(fiber);
  // Only after the fiber has switched back, since a running fiber's stack must not be freed.
  plat_fiber_destroy(fiber);
  EXPECT_EQ(run.result, 1);
  EXPECT_EQ(run.bail, 0);
  EXPECT_EQ(g_interp_units_game_runs, 1);
}

// ---- Code coherence ------------------------------------------------------------------

TEST_F(InterpTest, dirty_page_rules) {
  g_text_image_lo = 0x20000;
  g_overlay_region_floor = 0x100000;
  // Checks both sides of each boundary. Unwritten kernel pages and the text from 0x20000 to the
  // floor are clean; 0x10000 up to the text and everything from the floor to the end of RAM are
  // dirty; offsets outside RAM are not.
  struct Case {
    uint32_t offset;
    bool dirty;
  } cases[] = {{0x200000, false}, {0xFFFFFFFF, false}, {0x0, false},      {0x10000, true},
               {0x1FFFF, true},   {0x20000, false},    {0xFFFFF, false},  {0x100000, true},
               {0x1FFFFF, true}};
  for (const Case& c : cases) EXPECT_EQ(dirty_ram_is_dirty(c.offset), c.dirty) << std::hex << c.offset;
  dirty_ram_mark_executable_range(0x200000, 16);  // out of range: nothing
  uint32_t gen = g_dirty_ram_code_gen;
  // Starts 16 bytes into page 0x30 and ends at 0x32010, so three pages are marked. The generation
  // moves once for the call, not once per page.
  dirty_ram_mark_executable_range(0x30010, 0x2000);
  EXPECT_EQ(g_dirty_ram_code_gen, gen + 1);
  EXPECT_TRUE(dirty_ram_is_dirty(0x31000));
  EXPECT_TRUE(dirty_ram_is_dirty(0x32000));
  EXPECT_FALSE(dirty_ram_is_dirty(0x33000));
  dirty_ram_mark_executable_range(0x1FF000, 0x10000);  // ends beyond 2 MiB: page 511 only
  // Page 511 is bit 31 of entry 15, the last one; the rest of the range is cut off.
  EXPECT_EQ(dirty_ram_get_bitmap_word(15), 0x80000000u);
  EXPECT_EQ(dirty_ram_get_bitmap_word(16), 0u);
  dirty_ram_clear_image_baseline();
  EXPECT_FALSE(dirty_ram_is_dirty(0x31000));  // text pages are clean again
  // Page 0x1FF lies above the floor, so it counts as dirty whatever its mark says.
  EXPECT_TRUE(dirty_ram_is_dirty(0x1FF000));
  setenv("PSX_FORCE_INTERP", "1", 1);
  code_coherence_reset();
  // Forced interpretation treats everything from 0x10000 up as dirty, but leaves unwritten kernel
  // pages as they are.
  EXPECT_TRUE(dirty_ram_is_dirty(0x10000));
  EXPECT_FALSE(dirty_ram_is_dirty(0xFFFF));
}

TEST_F(InterpTest, reference_image_covers_ram_only) {
  // Static because 3 MiB is too much for the stack. An image of that size from 0x10000 would end
  // at 0x310000; the reference is cut at the end of RAM.
  static uint8_t big[0x300000];
  dirty_ram_register_text_image(0x10000, big, sizeof big);
  EXPECT_TRUE(dirty_ram_text_image_registered());
  EXPECT_EQ(text_ref_lo, 0x10000u);
  EXPECT_EQ(text_ref_hi, 0x200000u);
}

TEST_F(InterpTest, text_native_ok_compares_changed_pages_and_keeps_divergence) {
  install_program(true);
  const uint32_t word = 0x80020018;
  EXPECT_TRUE(dirty_ram_text_native_ok(0x20000));
  ctx.write_word(word, kInterpGameWords[6]);  // same bytes as the reference: no bit
  EXPECT_EQ(dirty_ram_text_modified_bitmap_word(1), 0u);
  ctx.write_word(word, 0x12345678);
  ctx.write_word(word, kInterpGameWords[6]);  // restored: the bit stays, bytes compare equal
  EXPECT_NE(dirty_ram_text_modified_bitmap_word(1), 0u);
  EXPECT_TRUE(dirty_ram_text_native_ok(0x20000));
  // Unlike before, the check now runs while the word differs, and that is what records the
  // divergence. The earlier change was undone before anyone asked.
  ctx.write_word(word, 0x12345678);
  EXPECT_FALSE(dirty_ram_text_native_ok(0x20000));
  EXPECT_EQ(dirty_ram_text_diverged_pages(), 1u);
  ctx.write_word(word, kInterpGameWords[6]);
  EXPECT_FALSE(dirty_ram_text_native_ok(0x20000));  // sticky until blessed
  EXPECT_EQ(dirty_ram_text_native_blocked(), 2u);
  uint32_t patched = 0x12345678;
  // Blessing makes the patched word part of the reference and clears the divergence. RAM still
  // holds the original word at this point, so the patch has to be stored before the text matches
  // again.
  dirty_ram_text_bless(0x20018, reinterpret_cast<const uint8_t*>(&patched), 4);
  EXPECT_EQ(dirty_ram_text_diverged_bitmap_word(1), 0u);
  ctx.write_word(word, patched);
  EXPECT_TRUE(dirty_ram_text_native_ok(0x20000));
}

TEST_F(InterpTest, exact_range_checks) {
  install_program(true);
  // The whole image: nine words, 0x24 bytes. The range of 0x28 below runs one word past the
  // reference and is refused for that alone.
  const PsxGameCodeRange whole[] = {{0x80020000, 0x24}};
  const PsxGameCodeRange zero[] = {{0x80020000, 0x24}, {0x80020000, 0}};
  const PsxGameCodeRange outside[] = {{0x80030000, 4}};
  const PsxGameCodeRange too_long[] = {{0x80020000, 0x28}};
  EXPECT_TRUE(dirty_ram_text_native_ok_ranges_from(whole, 1));
  EXPECT_FALSE(dirty_ram_text_native_ok_ranges_from(nullptr, 1));
  EXPECT_FALSE(dirty_ram_text_native_ok_ranges_from(whole, 0));
  EXPECT_EQ(dirty_ram_text_native_blocked(), 0u);  // refused without counting
  EXPECT_FALSE(dirty_ram_text_native_ok_ranges_from(zero, 2));
  EXPECT_FALSE(dirty_ram_text_native_ok_ranges_from(outside, 1));
  EXPECT_FALSE(dirty_ram_text_native_ok_ranges_from(too_long, 1));
  // The zero length, the range outside and the one too long. One bad range spoils a list even if
  // the others match.
  EXPECT_EQ(dirty_ram_text_native_blocked(), 3u);
  ctx.write_word(0x80020004, 0);
  EXPECT_FALSE(dirty_ram_text_native_ok_ranges(whole, 1));
  uint64_t count = 0;
  uint32_t last[5];
  dirty_ram_text_exact_mismatch_stats(&count, last);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(last[0], 0x20000u);
  EXPECT_EQ(last[1], 0x24u);
  EXPECT_EQ(last[2], 0x20006u);  // sw ra, 0(sp) = 0xAFBF0000: bytes 2 and 3 differ
  // The byte found in RAM, followed by the byte the reference has there.
  EXPECT_EQ(last[3], 0u);
  EXPECT_EQ(last[4], 0xBFu);
}

TEST_F(InterpTest, overlay_watch_generations) {
  // One byte over a page, so that the second page is watched too.
  overlay_watch_set_range(0x40000, 0x1001);  // two pages
  uint32_t sum = overlay_watch_pagegen_sum(0x40000, 0x1001);
  EXPECT_EQ(overlay_watch_pagegen_sum(0x40000, 0x1001), sum);
  ctx.write_word(0x80040010, 1);
  EXPECT_EQ(overlay_watch_pagegen_sum(0x40000, 0x1001), sum + 1);
  overlay_watch_invalidate_after_ram_restore();
  // A restore moves both watched pages on by one, on top of the single step from the store.
  EXPECT_EQ(overlay_watch_pagegen_sum(0x40000, 0x1001), sum + 3);
  EXPECT_EQ(overlay_watch_pagegen_sum(0x200000, 4), 0u);
  EXPECT_EQ(overlay_watch_pagegen_sum(0x40000, 0), 0u);
  overlay_watch_clear_range(0x40000, 0x1001);
  ctx.write_word(0x80040010, 2);
  // Once the range is no longer watched, stores leave its generations where they were; the sum is
  // not reset.
  EXPECT_EQ(overlay_watch_pagegen_sum(0x40000, 0x1001), sum + 3);
}

TEST_F(InterpTest, ram_restore_forgets_kernel_verdicts_and_text_bits) {
  install_program(true);
  const uint64_t verifies0 = kbless_verifies;
  EXPECT_TRUE(psx_kernel_bless_dispatchable(0x500));
  ctx.write_word(0x80020004, 0);
  EXPECT_FALSE(dirty_ram_text_native_ok(0x20000));
  int notes = 0;
  // The hooks cannot capture, so they reach the counter through a static pointer that is set anew
  // on each run.
  static int* s_notes;
  s_notes = &notes;
  PsxInterpHooks h{};
  // The hooks add 1 and 10, so the sum of 11 reads as one call of each.
  h.overlay_loader_note_code_write = [] { (*s_notes)++; };
  h.overlay_loader_resync_validation_after_restore = [] { (*s_notes) += 10; };
  psx_interp_set_hooks(&h);
  overlay_watch_invalidate_after_ram_restore();
  EXPECT_EQ(notes, 11);
  EXPECT_EQ(dirty_ram_text_diverged_pages(), 0u);
  EXPECT_EQ(dirty_ram_text_diverged_bitmap_word(1), 0u);
  // The remembered verdict is gone, not merely marked: the next question compares the kernel
  // routine's bytes again, which brings the count to two.
  EXPECT_EQ(kbless_state[0], 0);
  EXPECT_TRUE(psx_kernel_bless_dispatchable(0x500));
  uint64_t st[6];
  psx_kernel_bless_stats(st);
  EXPECT_EQ(st[4] - verifies0, 2u);  // verified again after the restore
}

}  // namespace
