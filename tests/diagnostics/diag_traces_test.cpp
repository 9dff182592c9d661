// Parity and device traces: the watch configuration, the followed thread,
// the trigger that freezes the trace, the last-writer overlap rule, the
// device ring's wrap, and the call sites that reach them once armed (a
// dispatch, the ChangeThread system call, a guest store through the bus,
// an interrupt request) and cost nothing while unarmed.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "psx-runtime/core/fntrace.h"
#include "psx-runtime/core/guest_time.h"
#include "psx-runtime/core/memory_internal.h"
#include "psx-runtime/core/scheduler.h"
#include "psx-runtime/diagnostics/diagnostics.h"

namespace {

// A sparse guest memory behind a context's word reader.
std::map<uint32_t, uint32_t> g_words;
// An address absent from the map reads as 0, so a test sets just the words it needs. The key is
// the full address: the same word seen through 0x80000000 and 0xA0000000 would be two entries.
uint32_t fake_read(uint32_t address) {
  auto it = g_words.find(address);
  return it == g_words.end() ? 0 : it->second;
}
// Hands the recorder's read on to the context's own read_word, which SetUp points at fake_read.
uint32_t read_through(CPUState* ctx, uint32_t address) { return ctx->read_word(address); }

constexpr uint32_t kPcb = 0x8000E000, kTcbA = 0xA000E35C, kTcbB = 0xA000E41C;

class TracesTest : public ::testing::Test {
 protected:
  // The order matters: run_on writes into g_words and so follows the clear, and read_word is set
  // after the memset that would wipe it.
  void SetUp() override {
    g_words.clear();
    std::memset(&ctx_, 0, sizeof ctx_);
    ctx_.read_word = fake_read;
    run_on(kTcbA);
    parity_trace_config(0, 0, 136, 0, nullptr, 0);
    parity_trace_reset();
    parity_trace_arm(1);
    device_trace_reset();
    device_trace_arm(1);
  }
  // Arming fills hook slots shared by the whole process, so they are emptied again for the next
  // test.
  void TearDown() override {
    parity_trace_arm(0);
    device_trace_arm(0);
  }
  // The current thread is found in two steps: the word at 0x108 points to kPcb, whose first word
  // is the thread's block.
  void run_on(uint32_t tcb) {
    g_words[0x108] = kPcb;
    g_words[kPcb] = tcb;
  }
  void dispatch(uint32_t target) { parity_trace_record(0, target, 0x80011000, 0x801FFF00, target, read_through, &ctx_); }
  // The buffer has room for a full ring and is then cut to the count returned, so size() is the
  // number of records held.
  std::vector<ParityTraceRecord> records() {
    std::vector<ParityTraceRecord> out(PARITY_TRACE_RING);
    out.resize(parity_trace_get(out.data(), PARITY_TRACE_RING));
    return out;
  }
  CPUState ctx_;
};

TEST_F(TracesTest, two_watch_addresses_fill_two_slots_and_leave_four_zero) {
  const uint32_t watch[6] = {0x80020000, 0x80020010, 0x80020020, 0x80020030, 0x80020040, 0x80020050};
  g_words = {{0x80020000, 11}, {0x80020010, 22}, {0x80020020, 33}};
  // Assigning g_words replaced the whole map, including the pointers SetUp had put there; without
  // this call cur_tcb would not be kTcbA.
  run_on(kTcbA);
  // The count of 2 limits the list, not the array's six entries. 0x80020020 holds 33, so a
  // recorder that ignored the count would show 33 in the third slot.
  parity_trace_config(0, 0, 136, 0, watch, 2);
  dispatch(0x80010000);
  const auto r = records();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(std::vector<uint32_t>(r[0].w, r[0].w + 6), (std::vector<uint32_t>{11, 22, 0, 0, 0, 0}));
  EXPECT_EQ(r[0].cur_tcb, kTcbA);
  EXPECT_STREQ(parity_kind_str(r[0].kind), "dispatch");
}

TEST_F(TracesTest, a_followed_thread_hides_the_others_and_gives_its_block_words) {
  // The offset 136 is the one handed to parity_trace_config below; the word there comes back as
  // epc, and the block's first word as state.
  g_words[kTcbA + 136] = 0x80012345;  // resume PC
  g_words[kTcbA] = 0x4000;            // status
  parity_trace_config(kTcbA, 0, 136, 0, nullptr, 0);
  dispatch(0x80010000);
  run_on(kTcbB);
  dispatch(0x80010100);
  run_on(kTcbA);
  dispatch(0x80010200);
  const auto r = records();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].target, 0x80010000u);
  EXPECT_EQ(r[1].target, 0x80010200u);
  EXPECT_EQ(r[1].epc, 0x80012345u);
  EXPECT_EQ(r[1].state, 0x4000u);
  // The dispatch on kTcbB used up no sequence number: the two kept records are 0 and 1.
  EXPECT_EQ(r[1].seq, 1u);
}

TEST_F(TracesTest, the_trigger_record_is_the_last_until_a_reset) {
  const uint32_t watch[1] = {0x80030000};
  parity_trace_config(0, 0x800CD3F8, 136, 0, watch, 1);
  dispatch(0x80010000);
  // The trigger dispatch is itself recorded before the trace freezes, so two of the three
  // dispatches remain.
  dispatch(0x800CD3F8);
  dispatch(0x80010100);
  parity_trace_note_write(0x30000, 4, 0x80015555);  // ignored while frozen
  EXPECT_TRUE(parity_trace_is_frozen());
  auto r = records();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_STREQ(parity_kind_str(r[1].kind), "trigger");
  parity_trace_reset();
  EXPECT_FALSE(parity_trace_is_frozen());
  EXPECT_EQ(parity_trace_total(), 0u);
  // The reset leaves the trace armed, so this is recorded without another arm call.
  dispatch(0x80010100);
  r = records();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].wwpc[0], 0u);  // the frozen write was not taken
}

TEST_F(TracesTest, a_store_touching_a_watched_word_becomes_its_last_writer) {
  // A length of 0 counts as one byte: at 0x30013 it touches the word, at 0x3000F it does not. Two
  // bytes from 0x3000F reach 0x30010 and touch it; two from 0x3000E stop at 0x3000F and miss. The
  // last case shows that addresses are compared as physical ones, since 0x80030012 matches too.
  struct Case {
    uint32_t start, length;
    bool touches;
  };
  // The watched word is at physical 0x30010 (bytes 0x30010..0x30013).
  const Case cases[] = {
      {0x30010, 4, true},  {0x30013, 1, true},  {0x3000E, 2, false}, {0x3000F, 2, true}, {0x30014, 4, false},
      {0x30013, 0, true},  {0x30014, 0, false}, {0x3000F, 0, false}, {0x80030012, 1, true},
  };
  const uint32_t watch[1] = {0x80030010};
  for (const Case& c : cases) {
    parity_trace_reset();
    parity_trace_config(0, 0, 136, 0, watch, 1);
    dispatch(0x80010000);  // learns the current thread
    parity_trace_note_write(c.start, c.length, 0x80017770);
    // A store adds no record of its own. Its pc and thread appear in the next dispatch's slots,
    // hence two records and the checks on r[1].
    dispatch(0x80010004);
    const auto r = records();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[1].wwpc[0], c.touches ? 0x80017770u : 0u) << std::hex << c.start << " +" << c.length;
    EXPECT_EQ(r[1].wwt[0], c.touches ? kTcbA : 0u);
  }
}

TEST_F(TracesTest, the_device_ring_keeps_the_newest_records_oldest_first_after_it_wraps) {
  // Five more than the ring holds, so values 0 to 4 are overwritten and the oldest survivor is 5.
  const uint32_t total = DEVICE_TRACE_RING + 5;
  for (uint32_t i = 0; i < total; i++) device_trace_note(i % 11, i);
  EXPECT_EQ(device_trace_total(), (uint64_t)total);
  std::vector<DeviceTraceRecord> out(3);
  // A request smaller than the ring gets the newest records, still oldest first: total - 3, total
  // - 2, total - 1.
  ASSERT_EQ(device_trace_get(out.data(), 3), 3u);
  EXPECT_EQ(out[0].value, total - 3);
  EXPECT_EQ(out[2].value, total - 1);
  EXPECT_EQ(out[2].seq, (uint64_t)total - 1);
  std::vector<DeviceTraceRecord> all(DEVICE_TRACE_RING + 10);
  ASSERT_EQ(device_trace_get(all.data(), (uint32_t)all.size()), (uint32_t)DEVICE_TRACE_RING);
  EXPECT_EQ(all[0].value, 5u);
}

TEST(TraceNames, kinds_and_sources_have_their_texts_and_a_question_mark_beyond) {
  const char* kinds[] = {"dispatch", "changethread", "rfe", "yield", "save", "restore", "trigger", "?"};
  // There are seven kinds, 0 to 6, so index 7 is the first that must give the question mark; for
  // the eleven sources below it is index 11.
  for (uint32_t k = 0; k < 8; k++) EXPECT_STREQ(parity_kind_str(k), kinds[k]);
  const char* sources[] = {"vblank", "gpu", "cdrom", "dma", "timer0", "timer1", "timer2", "sio0", "sio1", "spu", "pio", "?"};
  for (uint32_t s = 0; s < 12; s++) EXPECT_STREQ(device_source_str(s), sources[s]);
}

// The call sites: armed, each reaches its trace; unarmed, the core's slots
// are empty and nothing is recorded.
TEST_F(TracesTest, call_sites_record_while_armed_and_leave_the_slots_empty_while_unarmed) {
  psx_fntrace_set_hooks(nullptr);
  fntrace_reset();
  const uint32_t watch[1] = {0x80040000};
  parity_trace_config(0, 0, 136, 0, watch, 1);

  psx_irq_raise(2, 0x55);
  fntrace_record(&ctx_, 0x80012000);
  ctx_.r[4] = 3;  // ChangeThread
  // The new thread's block goes in r[5] and comes back as the record's target. The record's kind
  // reads "yield", not "changethread".
  ctx_.r[5] = kTcbB;
  ctx_.pc = 0x80013000;
  psx_syscall(&ctx_, 0);
  // Called through the bus's slot, which arming filled. The physical address 0x40000 matches the
  // watched 0x80040000.
  memory_bus_hooks()->parity_trace_note_write(0x40000, 4, 0x80014444);
  // Needed to bring out the store above: the last writer shows in this third record.
  fntrace_record(&ctx_, 0x80012100);

  std::vector<DeviceTraceRecord> dev(4);
  ASSERT_EQ(device_trace_get(dev.data(), 4), 1u);
  EXPECT_STREQ(device_source_str(dev[0].source), "cdrom");
  EXPECT_EQ(dev[0].value, 0x55u);
  auto r = records();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_STREQ(parity_kind_str(r[0].kind), "dispatch");
  EXPECT_EQ(r[0].pc, 0x80012000u);
  EXPECT_STREQ(parity_kind_str(r[1].kind), "yield");
  EXPECT_EQ(r[1].pc, 0x80013000u);
  EXPECT_EQ(r[1].target, kTcbB);
  EXPECT_EQ(r[2].wwpc[0], 0x80014444u);

  parity_trace_arm(0);
  device_trace_arm(0);
  EXPECT_EQ(g_psx_trace_hooks.parity_record, nullptr);
  EXPECT_EQ(g_psx_trace_hooks.device_note, nullptr);
  EXPECT_EQ(memory_bus_hooks()->parity_trace_note_write, nullptr);
  // With the slots empty these two calls must add nothing, so the totals stay at one device record
  // and three parity records.
  psx_irq_raise(2, 0x56);
  fntrace_record(&ctx_, 0x80012200);
  EXPECT_EQ(device_trace_total(), 1u);
  EXPECT_EQ(parity_trace_total(), 3u);
}

}  // namespace
