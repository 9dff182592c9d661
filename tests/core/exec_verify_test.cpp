// Tests of execution verification on the bare bus with the interpreter: a
// guest function's accesses recorded (as its compiled form makes them) and
// replayed by interpreting its code, the lockstep verifiers' windows and
// divergences with their JSON, the boundary probe's watch list and trip, the
// call/return ring, the site rings, the instruction log and the fixed JSON
// buffers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bare_bus.h"
#include "psx-runtime/core/exec_verify.h"
#include "psx-runtime/core/fntrace.h"

namespace {

// Packs a MIPS immediate-form word: opcode from bit 26, rs from 21, rt from 16, immediate in the
// low half. The mask keeps a wide immediate out of the register fields. LW(8, 0, 4) becomes
// 0x8C880000.
constexpr uint32_t I(uint32_t op, uint32_t rs, uint32_t rt, uint32_t imm) {
  return (op << 26) | (rs << 21) | (rt << 16) | (imm & 0xFFFF);
}
// Packs a register-form word, with the opcode and shift-amount fields left at zero. ADDU(10, 8, 9)
// becomes 0x01095021: rs 8, rt 9, rd 10, funct 0x21.
constexpr uint32_t R(uint32_t rs, uint32_t rt, uint32_t rd, uint32_t funct) {
  return (rs << 21) | (rt << 16) | (rd << 11) | funct;
}
constexpr uint32_t LW(uint32_t rt, int16_t off, uint32_t base) { return I(0x23, base, rt, (uint16_t)off); }
constexpr uint32_t SW(uint32_t rt, int16_t off, uint32_t base) { return I(0x2B, base, rt, (uint16_t)off); }
constexpr uint32_t ADDU(uint32_t rd, uint32_t rs, uint32_t rt) { return R(rs, rt, rd, 0x21); }
constexpr uint32_t JR(uint32_t rs) { return R(rs, 0, 0, 0x08); }
constexpr uint32_t NOP = 0;

constexpr uint32_t kFunc = 0x80010000;  // lw t0,0(a0); lw t1,4(a0); addu t2,t0,t1; sw t2,8(a0); jr ra; nop
constexpr uint32_t kData = 0x80100000;
// Lies beyond the six instruction words at kFunc, so reaching it can only mean that the function
// has returned. No code is written here, and interpret stops before fetching from it.
constexpr uint32_t kRa = 0x80010100;

// The frame number that the hook reports. Tests move through frames by assigning it, so windows,
// rings and probe limits can be exercised without running any frames.
uint32_t s_frame;
uint32_t test_frame() { return s_frame; }

class ExecVerifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core_test::boot_bare_bus(ctx, "exec_verify_test");
    dirty_ram_interp_reset();
    fntrace_reset();
    // Value-initialised, so every hook other than host_frame stays null.
    PsxFntraceHooks trace{};
    trace.host_frame = test_frame;
    psx_fntrace_set_hooks(&trace);
    s_frame = 0;
    exec_verify_connect();
    // Register 4 is a0, 8 to 10 are t0 to t2 and 31 is ra. With 5 and 7 in the data words, the
    // function stores 12 at kData + 8. The closing NOP fills the delay slot of the jump.
    const uint32_t code[] = {LW(8, 0, 4), LW(9, 4, 4), ADDU(10, 8, 9), SW(10, 8, 4), JR(31), NOP};
    for (uint32_t k = 0; k < 6; k++) psx_write_word(kFunc + 4 * k, code[k]);
    psx_write_word(kData, 5);
    psx_write_word(kData + 4, 7);
    // The entry state lives in ctx, so any copy taken before a test changes it can be interpreted
    // from kFunc: a0 points at the operands and ra at the stop address.
    ctx.r[4] = kData;
    ctx.r[31] = kRa;
  }
  void TearDown() override {
    exec_verify_reset();
    psx_fntrace_set_hooks(nullptr);
  }

  // The function's accesses as its compiled form makes them: two reads and
  // the store of their sum (or of sum_written).
  void compiled_accesses(bool swap_reads = false, uint32_t sum_written = 12) {
    // Only the order of the accesses changes here. The values read are discarded, so swapping them
    // leaves the stored sum alone and gives a divergence in the read addresses only.
    if (swap_reads) {
      (void)psx_read_word(kData + 4);
      (void)psx_read_word(kData);
    } else {
      (void)psx_read_word(kData);
      (void)psx_read_word(kData + 4);
    }
    // The sum is passed in, not computed, so that a test can record a store which the interpreted
    // code would not make. The default 12 is 5 + 7.
    psx_write_word(kData + 8, sum_written);
  }

  // Interprets the function from a copy of the entry state to its return.
  void interpret(CPUState st) {
    // Works on a by-value copy, so the caller's registers keep their entry values. The limit of 16
    // steps ends the loop if a broken jump misses kRa; the function has only six instructions.
    uint32_t pc = kFunc;
    for (int n = 0; n < 16 && pc != kRa; n++) {
      // Must come before the instruction runs, so that accesses made by it are attributed to this
      // pc.
      ls_set_current_pc(pc);
      uint32_t next = 0;
      // fetch_word is given the physical address: the mask drops the segment bits, turning
      // 0x80010000 into 0x00010000, while the instruction itself still sees the full pc.
      const int t = exec_one_fetched(&st, pc, fetch_word(pc & 0x1FFFFFFF), &next);
      // A nonzero result means that execution continues at st.pc; with zero it continues at next.
      pc = t ? st.pc : next;
    }
  }

  struct Outcome {
    int32_t ok;
    uint32_t index, kind, pc, addr, expected, actual;
  };
  // Runs one complete record and replay cycle. The entry state is copied first, the accesses are
  // recorded as the compiled side, and the interpreter then repeats them from that copy. The
  // replay's verdict is returned for the caller to judge, while the steps common to all cases are
  // checked here.
  Outcome shadow(bool swap_reads, uint32_t sum_written) {
    const CPUState entry = ctx;
    EXPECT_EQ(ls_shadow_record_begin(), 1);
    compiled_accesses(swap_reads, sum_written);
    uint32_t count = 0;
    // Starts at a value other than 0 or 1, so the check for 0 below shows that the call really
    // wrote the flag.
    uint8_t exc = 9;
    EXPECT_EQ(ls_shadow_record_end(&count, &exc), 1);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(exc, 0);
    EXPECT_EQ(ls_shadow_replay_begin(), 1);
    interpret(entry);
    Outcome o{};
    o.ok = ls_shadow_replay_end(&o.index, &o.kind, &o.pc, &o.addr, &o.expected, &o.actual);
    return o;
  }

  CPUState ctx;
};

// ---- Shadow record and replay --------------------------------------------------

TEST_F(ExecVerifyTest, a_function_recorded_compiled_and_replayed_interpreted_is_accepted) {
  const Outcome o = shadow(false, 12);
  EXPECT_EQ(o.ok, 1);
  // On acceptance the index equals the number of recorded accesses, two reads and one write, so
  // the replay used up the whole record.
  EXPECT_EQ(o.index, 3u);
  EXPECT_EQ(o.kind, 0u);
  EXPECT_EQ(g_ls_mode, 0);
  EXPECT_EQ(g_ls_replay_active, 0);
  EXPECT_EQ(psx_read_word(kData + 8), 12u) << "the replay's store is compared, not made";
}

TEST_F(ExecVerifyTest, replay_divergences_latch_their_kind_and_both_sides) {
  struct Case {
    const char* name;
    bool swap_reads;
    uint32_t sum_written;
    uint32_t kind, expected, actual;
  };
  // Expected is the interpreter's side and actual the recorded one. Swapped reads put kData + 4
  // first in the record while the first load asks for kData, which is kind 1. In the second row
  // the addresses agree but the record holds 13 where the interpreter stores 12, which is kind 3.
  const Case cases[] = {
      {"reads in another order", true, 12, 1, kData, kData + 4},
      {"another value written", false, 13, 3, 12, 13},
  };
  // The cases can share one fixture: the function writes only kData + 8, so both operands and ctx
  // are the same for each round.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = shadow(c.swap_reads, c.sum_written);
    EXPECT_EQ(o.ok, 0);
    EXPECT_EQ(o.kind, c.kind);
    if (c.kind == 1) {
      EXPECT_EQ(o.expected, c.expected);
      EXPECT_EQ(o.actual, c.actual);
      EXPECT_EQ(o.pc, kFunc) << "the first load";
    } else {
      EXPECT_EQ(o.expected, c.expected) << "the value written now";
      EXPECT_EQ(o.actual, c.actual) << "the recorded value";
      EXPECT_EQ(o.addr, kData + 8);
    }
  }
}

TEST_F(ExecVerifyTest, a_65537th_access_ends_the_record_as_failed_and_refuses_the_replay) {
  ASSERT_EQ(ls_shadow_record_begin(), 1);
  EXPECT_EQ(ls_shadow_record_begin(), 0) << "one shadow at a time";
  // The inclusive bound makes one access more than the record can hold. The count then stays at
  // the capacity, and the overflow shows in the zero result of the end call.
  for (uint32_t i = 0; i <= LS_TRACE_RECORDS; i++) (void)psx_read_word(kData);
  uint32_t count = 0;
  EXPECT_EQ(ls_shadow_record_end(&count, nullptr), 0);
  EXPECT_EQ(count, (uint32_t)LS_TRACE_RECORDS);
  EXPECT_EQ(ls_shadow_replay_begin(), 0);
  EXPECT_EQ(g_ls_mode, 0);
  // A replay that asks for more than was recorded fails too.
  ASSERT_EQ(ls_shadow_record_begin(), 1);
  (void)psx_read_word(kData);
  ASSERT_EQ(ls_shadow_record_end(nullptr, nullptr), 1);
  ASSERT_EQ(ls_shadow_replay_begin(), 1);
  // Only one read was recorded, so the first load matches and the second finds the record
  // exhausted.
  interpret(ctx);
  EXPECT_EQ(ls_shadow_replay_end(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
}

TEST_F(ExecVerifyTest, an_exception_during_the_shadow_recording_is_reported) {
  ASSERT_EQ(ls_shadow_record_begin(), 1);
  // Notes the exception directly, with no guest code running. The recording still ends
  // successfully; the exception is reported through its own flag, and it is for the caller to
  // decide whether a replay makes sense.
  ls_note_exception_entry();
  uint8_t exc = 0;
  EXPECT_EQ(ls_shadow_record_end(nullptr, &exc), 1);
  EXPECT_EQ(exc, 1);
  // Drops the finished recording without a replay and returns the mode to 0.
  ls_shadow_abort();
  EXPECT_EQ(g_ls_mode, 0);
}

// ---- Lockstep ------------------------------------------------------------------------

TEST_F(ExecVerifyTest, with_a_function_window_every_check_counts_unrecorded) {
  char buf[4096];
  ls_func_set_window(0, 100);
  for (int i = 0; i < 3; i++) {
    // No block start is reported between arming and finishing, so no recording begins, and each of
    // the three rounds counts under skipped_unhandled.
    ls_verify_arm(&ctx, kFunc);
    ls_verify_finish(&ctx, kFunc);
  }
  g_ls_mode = 1;  // another instrument records: a conflict
  ls_verify_arm(&ctx, kFunc);
  // Back to idle before the next arming, so that it is refused for its frame and not for a second
  // conflict.
  g_ls_mode = 0;
  s_frame = 200;  // outside the window
  ls_verify_arm(&ctx, kFunc);
  ls_get_func_json(buf, sizeof buf);
  const std::string j = buf;
  EXPECT_NE(j.find("\"found\":0,\"kind\":\"none\""), std::string::npos) << j;
  EXPECT_NE(j.find("\"segments_checked\":0,\"skipped_irq\":0,\"skipped_overflow\":0,\"skipped_unhandled\":3,"
                   "\"skipped_conflict\":1,\"skipped_disabled\":1,\"window\":[0,100]"),
            std::string::npos)
      << j;
  EXPECT_EQ(j.substr(j.size() - 2), "]}");
}

TEST_F(ExecVerifyTest, a_function_check_started_at_its_first_block_finds_a_different_register) {
  ls_func_set_window(0, 100);
  // Copied before the registers are changed below: the interpreter must start from the state at
  // entry, while ctx becomes the compiled run's result.
  const CPUState entry = ctx;
  ls_verify_arm(&ctx, kFunc);
  ls_at_leader(kFunc, &entry);  // the recording starts at the function's first block
  EXPECT_EQ(g_ls_mode, 1);
  compiled_accesses();
  // compiled_accesses touches no registers, so the compiled result is set by hand. t0 and t1 hold
  // what the interpreter loads, leaving t2 as the only difference: 99 is 0x63 against the
  // interpreter's 12, 0x0C. The store of 12 matches, so the kind is gpr and not a memory one.
  ctx.r[8] = 5, ctx.r[9] = 7, ctx.r[10] = 99;  // the compiled run left a wrong sum in t2
  ctx.pc = kRa;
  ls_verify_finish(&ctx, kFunc);
  char buf[4096];
  ls_get_func_json(buf, sizeof buf);
  const std::string j = buf;
  EXPECT_NE(j.find("{\"found\":1,\"kind\":\"gpr\",\"frame\":0,\"entry\":\"0x80010000\""), std::string::npos) << j;
  EXPECT_NE(j.find("\"interp_expected\":\"0x0000000C\",\"compiled_actual\":\"0x00000063\",\"reg\":10"),
            std::string::npos)
      << j;
  EXPECT_NE(j.find("\"segments_checked\":1"), std::string::npos) << j;
  EXPECT_NE(j.find("\"trace\":[\"R4:80100000=00000005\",\"R4:80100004=00000007\",\"W4:80100008=0000000C\"]}"),
            std::string::npos)
      << j;
}

TEST_F(ExecVerifyTest, a_divergence_planted_for_the_block_verifier_gives_its_json) {
  ls_set_window(0, 10);
  const CPUState entry = ctx;
  // The first block start opens a recording; the next one, at kRa, closes it and compares it with
  // the interpreter's run.
  ls_at_leader(kFunc, &entry);
  ASSERT_EQ(g_ls_mode, 1);
  compiled_accesses(true);  // the compiled block read its words the other way round
  ls_at_leader(kRa, &ctx);
  EXPECT_EQ(g_ls_mode, 0) << "no new recording after a divergence";
  char buf[4096];
  const int n = ls_get_diverge_json(buf, sizeof buf);
  // Compares the whole text, so field order and number formats are fixed here too. div_idx 0 names
  // the first access of the trace as the one that differs, and the trace lists the accesses in the
  // order in which the compiled side made them.
  EXPECT_EQ(std::string(buf),
            "{\"found\":1,\"kind\":\"read-addr\",\"frame\":0,\"block\":\"0x80010000\",\"pc\":\"0x80010000\","
            "\"addr\":\"0x80100000\",\"interp_expected\":\"0x80100000\",\"compiled_actual\":\"0x80100004\",\"reg\":0,"
            "\"blocks_checked\":1,\"window\":[0,10],\"div_idx\":0,"
            "\"trace\":[\"R4:80100004=00000007\",\"R4:80100000=00000005\",\"W4:80100008=0000000C\"]}");
  EXPECT_EQ(n, (int)std::strlen(buf));
  ls_clear();
  ls_get_diverge_json(buf, sizeof buf);
  EXPECT_NE(std::string(buf).find("\"found\":0"), std::string::npos);
}

// ---- Boundary probe -------------------------------------------------------------------

TEST_F(ExecVerifyTest, the_watch_list_keeps_the_first_32_numbers_in_any_base_masked) {
  std::string text;
  // std::to_string writes the addresses in decimal, and the separators rotate through comma with
  // space, semicolon and tab, so all three must split numbers. Forty entries are eight more than
  // the list keeps.
  for (int i = 0; i < 40; i++) text += std::to_string(0x80010000 + 4 * i) + (i % 3 == 0 ? ", " : i % 3 == 1 ? ";" : "\t");
  dirty_ram_xprobe_watch_set(text.c_str());
  EXPECT_EQ(dirty_ram_xprobe_watch_count(), 32);
  uint32_t pc = 0;
  ASSERT_EQ(dirty_ram_xprobe_watch_get(31, &pc), 1);
  EXPECT_EQ(pc, (0x80010000u + 4 * 31) & 0x1FFFFFFFu);
  EXPECT_EQ(dirty_ram_xprobe_watch_get(32, &pc), 0);
  EXPECT_EQ(dirty_ram_xprobe_watch_get(-1, &pc), 0);
  // The prefix chooses the base: 0x is hexadecimal, a leading 0 octal, so 010 gives 8, and
  // anything else decimal. The word that is no number is skipped without ending the scan.
  dirty_ram_xprobe_watch_set("0x8001A954 010 junk 16");
  ASSERT_EQ(dirty_ram_xprobe_watch_count(), 3);
  const uint32_t want[3] = {0x0001A954, 8, 16};
  for (int i = 0; i < 3; i++) {
    dirty_ram_xprobe_watch_get(i, &pc);
    EXPECT_EQ(pc, want[i]) << i;
  }
  EXPECT_EQ(dirty_ram_xprobe_call_note(&ctx, 0x80020000, 0, 0), 0) << "not watched";
  EXPECT_EQ(dirty_ram_xprobe_call_note(&ctx, 0x8001A954, 0x80010000, 0), 1);
  char buf[8192];
  dirty_ram_xprobe_json(buf, sizeof buf);
  const std::string j = buf;
  EXPECT_EQ(j.rfind("{\"tripped\":0,", 0), 0u) << j;
  EXPECT_NE(j.find("\"op\":\"RES\",\"site\":20,\"src\":\"0x80010000\",\"tgt\":\"0x8001A954\""), std::string::npos) << j;
  EXPECT_NE(j.find("\"summary\":[{\"f\":0,\"x\":1,\"a954\":1,"), std::string::npos) << j;
}

TEST_F(ExecVerifyTest, a_probe_trip_stops_the_program_with_its_message) {
  // EXPECT_EXIT runs the block in a separate process, so its watch list, arming and frame number
  // don't reach this one and are set again below. Frame 1 is the first past a warm-up of 0, and
  // four calls exceed the limit of 2.
  EXPECT_EXIT(
      {
        dirty_ram_xprobe_watch_set("0x80020000");
        dirty_ram_xprobe_arm(2, 0, 0);
        s_frame = 1;
        for (int i = 0; i < 4; i++) dirty_ram_xprobe_call_note(&ctx, 0x80020000, 0x80010000, i & 1);
      },
      ::testing::ExitedWithCode(1),
      "xprobe: interp<->compiled boundary onset trip \\(per-frame crossings/host-stack over armed threshold");
  // Within the warm-up frames nothing trips.
  dirty_ram_xprobe_watch_set("0x80020000");
  dirty_ram_xprobe_arm(2, 0, 5);
  // Frame 5 still belongs to a warm-up of 5, so the bound is inclusive, and eight calls pass a
  // limit of 2 without a trip.
  s_frame = 5;
  for (int i = 0; i < 8; i++) EXPECT_EQ(dirty_ram_xprobe_call_note(&ctx, 0x80020000, 0x80010000, 0), 1);
}

// ---- Call/return ring, site rings, instruction log -----------------------------------

TEST_F(ExecVerifyTest, the_call_return_ring_records_calls_inside_its_window) {
  callret_set_window(0x80010000, 0x80010100);
  EXPECT_TRUE(callret_armed());
  ctx.r[29] = 0x801FFF00;
  callret_hook_begin(&ctx, 0x80010010, 0x80030000);
  callret_hook_begin(&ctx, 0x80020000, 0x80030000);  // outside: nested, not recorded
  // Ends pair with the latest open begin. Outcome 3 therefore goes to the unrecorded inner call,
  // which must still take its place in the nesting, or the outer record would receive 3 instead of
  // 5.
  callret_hook_end(3);
  // Changed between begin and end to show that the after fields are read at the end.
  // callret_hook_end takes no CPU state, so it uses the one given to begin, which must stay alive
  // until then.
  ctx.r[2] = 0x42;
  ctx.pc = 0x80010018;
  callret_hook_end(5);
  ASSERT_EQ(g_callret_seq, 1u);
  const uint32_t* w = g_callret_ring[0];
  EXPECT_EQ(w[3], 0x80010010u);  // call PC
  EXPECT_EQ(w[4], 0x80030000u);  // target
  EXPECT_EQ(w[5], 0x801FFF00u);  // sp before
  EXPECT_EQ(w[9], 5u);           // outcome
  EXPECT_EQ(w[10], 0x80010018u); // pc after
  EXPECT_EQ(w[15], 0x42u);       // v0 after
  EXPECT_EQ(callret_begin(&ctx, 0x80010100, 0), 0xFFFFFFFFu) << "hi is outside";
  // The value that begin returns for an unrecorded call can be handed to the end call as it is.
  callret_end(0xFFFFFFFFu, &ctx, 1);
}

TEST_F(ExecVerifyTest, site_rings_count_calls_per_frame) {
  s_frame = 5;
  dirty_ram_site_ring_note(0);
  dirty_ram_site_ring_note(0);
  s_frame = 6;
  for (int i = 0; i < 3; i++) dirty_ram_site_ring_note(0);
  s_frame = 7;
  dirty_ram_site_ring_note(0);
  dirty_ram_site_ring_note(2);
  dirty_ram_site_ring_note(3);  // no such ring
  char buf[4096];
  dirty_ram_re954_json(buf, sizeof buf);
  const std::string j = buf;
  // History holds finished frames only: 5 with two calls and 6 with three. Frame 7 is still open,
  // so its single call appears as cur_count.
  const std::string first =
      "  \"reentry_interp_8001A954\": {\"max_per_frame\":3,\"cur_frame\":7,\"cur_count\":1,\"history\":["
      "{\"f\":5,\"n\":2,\"cyc\":0},{\"f\":6,\"n\":3,\"cyc\":0}]},\n";
  EXPECT_EQ(j.substr(0, first.size()), first);
  // A ring without calls reports frame 4294967295, which is 0xFFFFFFFF, so that it can't be
  // mistaken for frame 0.
  EXPECT_NE(j.find("  \"dispatch_8001A954\": {\"max_per_frame\":0,\"cur_frame\":4294967295,\"cur_count\":0,"
                   "\"history\":[]},\n"),
            std::string::npos)
      << j;
  // The maximum is 0 despite one call, because a frame counts towards it only once a later frame
  // has closed it.
  EXPECT_NE(j.find("  \"dispatch_80046264\": {\"max_per_frame\":0,\"cur_frame\":7,\"cur_count\":1,"), std::string::npos);
}

TEST_F(ExecVerifyTest, the_instruction_log_holds_one_record_until_frozen) {
  s_frame = 3;
  dirty_ram_log_marker(1, 2, 100);
  dirty_ram_log_marker(4, 5, 156);
  // Both markers used the same record: seq counts them, while the other fields describe the
  // latest.
  EXPECT_EQ(g_dirty_ram_insn_log.seq, 2u);
  EXPECT_EQ(g_dirty_ram_insn_log.pc, 4u);
  EXPECT_EQ(g_dirty_ram_insn_log.insn, 5u);
  EXPECT_EQ(g_dirty_ram_insn_log.frame, 3u);
  EXPECT_EQ(g_dirty_ram_insn_log.transferred, 100u);
  EXPECT_EQ(g_dirty_ram_insn_log.sp, 0u);
  fntrace_record(&ctx, 0x80000020);  // a dispatch below physical 0x40 freezes it
  dirty_ram_log_marker(7, 8, 60);
  EXPECT_EQ(g_dirty_ram_insn_log.seq, 2u);
}

// ---- Fixed buffers ----------------------------------------------------------------------

TEST_F(ExecVerifyTest, json_writers_never_pass_their_buffer) {
  // Taking the frame number modulo 3 spreads the calls over all three rings, so each has a history
  // for the writers to cut short.
  for (uint32_t f = 0; f < 40; f++) {
    s_frame = f;
    dirty_ram_site_ring_note(f % 3);
  }
  dirty_ram_xprobe_watch_set("0x80020000");
  for (int i = 0; i < 30; i++) dirty_ram_xprobe_call_note(&ctx, 0x80020000, 0x80010000, 0);
  using Writer = int32_t (*)(char*, int32_t);
  const Writer writers[] = {ls_get_diverge_json, ls_get_func_json, dirty_ram_xprobe_json, dirty_ram_re954_json};
  for (Writer w : writers) {
    // The sizes run from room for the terminator alone to several thousand bytes, so the cut falls
    // at different places in the text.
    for (int32_t size : {1, 2, 17, 48, 100, 239, 500, 1000, 5000}) {
      // Sixteen guard bytes follow the size that the writer is told. Any '#' changed there shows a
      // write past the end.
      std::vector<char> buf((size_t)size + 16, '#');
      const int32_t n = w(buf.data(), size);
      // The result excludes the terminator, so it must stay below size for the zero byte at buf[n]
      // to fit.
      EXPECT_LT(n, size);
      EXPECT_EQ(buf[(size_t)n], '\0');
      for (size_t k = (size_t)size; k < buf.size(); k++) ASSERT_EQ(buf[k], '#') << "size " << size;
    }
    EXPECT_EQ(w(nullptr, 100), 0);
  }
}

}  // namespace
