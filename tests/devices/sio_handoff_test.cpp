// Card hand-off hook and card diagnostics: the torn read, the pulse spacing
// and limit, the I_MASK hold through the core's mask write, the present
// hold, the transaction records, the read summaries and the card-data watch;
// and the port's slots in the core's hook tables.
#include "psx-runtime/core/scheduler.h"
#include "tests/devices/sio_fixture.h"

namespace sio_test {
namespace {

constexpr uint32_t kWordA = 0x800A6C10, kWordB = 0x800B4E30, kWordC = 0x800B4E38;

class Handoff : public SioTest {
 protected:
  void stuck(uint32_t b = 1) {
    put_guest_word(kWordA, 0);
    put_guest_word(kWordB, b);
    put_guest_word(kWordC, 0);
  }
  void switch_to(const char *v) {
    setenv("PSX_GOX_CARD_UNSTICK", v, 1);
    sio_card_handoff_reset();
  }
  // A read abandoned after its third byte.
  void torn_read() {
    sio_write(kCtrl, kCtrlSelect1);
    for (uint8_t b : {0x81, 0x52, 0x00}) send_byte(b, kCtrlSelect1);
    sio_write(kCtrl, 0);
  }
  // An exchange without the fixture's acknowledge checks (pulses of the
  // hook land on line 7 too).
  void raw_exchange(const std::vector<uint8_t> &bytes) {
    sio_write(kCtrl, kCtrlSelect1);
    for (uint8_t b : bytes) {
      sio_write(kData, b);
      run(SIO_BYTE_SHIFT_CYCLES + SIO_ACK_DELAY_CYCLES);
      i_stat &= ~0x80u;
      sio_write(kCtrl, kCtrlSelect1 | 0x10);
    }
    sio_write(kCtrl, 0);
  }
  // Cycles of the check pulses recorded in the hand-off ring.
  std::vector<uint64_t> pulse_cycles() {
    uint64_t count = 0;
    const SioCardHandoffRecord *ring = sio_get_card_handoff(nullptr, &count);
    std::vector<uint64_t> at;
    for (uint64_t i = count > sio_card_handoff_cap() ? count - sio_card_handoff_cap() : 0; i < count; i++) {
      const SioCardHandoffRecord &r = ring[i % sio_card_handoff_cap()];
      if (r.kind == 6) at.push_back(r.cycle);
    }
    return at;
  }
  std::vector<uint8_t> kinds() {
    uint32_t index = 0;
    uint64_t count = 0;
    const SioCardHandoffRecord *ring = sio_get_card_handoff(&index, &count);
    std::vector<uint8_t> k;
    for (uint64_t i = 0; i < count && i < sio_card_handoff_cap(); i++) k.push_back(ring[i].kind);
    return k;
  }
  bool has_kind(uint8_t kind) {
    for (uint8_t k : kinds())
      if (k == kind) return true;
    return false;
  }
};

TEST_F(Handoff, TornReadWithTheSwitchOffOnlyRecords) {
  open_cards();
  stuck();
  switch_to("0");
  torn_read();
  EXPECT_TRUE(sio_card_handoff_armed());
  EXPECT_TRUE(has_kind(1));
  EXPECT_FALSE(has_kind(9));
  EXPECT_EQ(i_stat & 0x80u, 0u) << "no interrupt";
  EXPECT_EQ(sio_card_should_hold_imask_bit7(), 0);
  uint64_t txns = 0;
  const SioCardTxnRecord *ring = sio_get_card_txns(nullptr, nullptr, &txns, nullptr);
  ASSERT_GE(txns, 1u);
  EXPECT_EQ(ring[txns - 1].reason, 6);
  EXPECT_EQ(ring[txns - 1].byte_count, 3u);
}

TEST_F(Handoff, TornReadWithTheWordsStuckPulsesLine7WithItsMaskOpen) {
  open_cards();
  stuck(0); // B = 0: only the torn-read pulse, no checks after
  torn_read();
  EXPECT_TRUE(has_kind(1));
  EXPECT_TRUE(has_kind(9));
  EXPECT_EQ(i_stat & 0x80u, 0x80u);
  EXPECT_EQ(i_mask & 0x80u, 0x80u);
  EXPECT_TRUE(sio_should_defer_thread_switch()) << "card activity window";
}

// With the words stuck and B non-zero every transaction end starts a run of
// at most 128 pulses, at least 17,640 cycles apart.
TEST_F(Handoff, PulsesAreSpacedAndLimited) {
  open_cards();
  stuck(1);
  raw_exchange({0x81, 0x53, 0, 0, 0, 0, 0, 0}); // its end pulses at once
  for (int i = 0; i < 4000; i++) {
    psx_cycle_count += 1000;
    sio_gox_card_unstick_pump();
  }
  const std::vector<uint64_t> at = pulse_cycles();
  ASSERT_EQ(at.size(), 128u);
  for (size_t i = 1; i < at.size(); i++) EXPECT_GE(at[i] - at[i - 1], 17640u);
  // The next transaction end starts a new run.
  raw_exchange({0x81, 0x53, 0, 0, 0, 0, 0, 0});
  psx_cycle_count += 20000;
  sio_gox_card_unstick_pump();
  EXPECT_GE(pulse_cycles().size(), 129u);
}

TEST_F(Handoff, WordANegativeStopsPulsesAndHolds) {
  open_cards();
  stuck(1);
  put_guest_word(kWordA, 0x80000000u);
  exchange({0x81, 0x53, 0, 0, 0, 0, 0, 0});
  i_stat = 0;
  for (int i = 0; i < 10; i++) {
    psx_cycle_count += 20000;
    sio_gox_card_unstick_pump();
  }
  EXPECT_EQ(i_stat & 0x80u, 0u);
  EXPECT_EQ(sio_card_should_hold_imask_bit7(), 0);
}

// Through the core's I_MASK write: 33 writes clearing bit 7 are held 32
// times, the 33rd goes through.
TEST_F(Handoff, ImaskBit7HeldFor32Writes) {
  open_cards();
  stuck(0);
  sio_install_hooks();
  sio_write(kCtrl, kCtrlSelect1);
  sio_write(kData, 0x81); // arms the hook
  sio_write(kCtrl, 0);
  i_mask = 0x80;
  int held = 0;
  for (int i = 0; i < 33; i++) {
    interrupt_write_mask_masked(0, 0xFFFFFFFFu, 32);
    if (i_mask & 0x80u) held++;
  }
  EXPECT_EQ(held, 32);
  EXPECT_EQ(i_mask & 0x80u, 0u);
  EXPECT_TRUE(has_kind(10));
  EXPECT_TRUE(has_kind(3));
  memory_bus_set_hooks(nullptr);
}

TEST_F(Handoff, PresentHoldFollowsCardProgress) {
  open_cards();
  EXPECT_EQ(sio_hold_present_for_card(), 0);
  const std::vector<uint8_t> cmd = card_read_cmd(0);
  sio_write(kCtrl, kCtrlSelect1);
  for (int i = 0; i < 12; i++) send_byte(cmd[i], kCtrlSelect1);
  EXPECT_EQ(sio_hold_present_for_card(), 1);
  psx_cycle_count += 5644799;
  EXPECT_EQ(sio_hold_present_for_card(), 1);
  psx_cycle_count += 1;
  EXPECT_EQ(sio_hold_present_for_card(), 0) << "no byte for 5,644,800 cycles";
  send_byte(0, kCtrlSelect1);
  EXPECT_EQ(sio_hold_present_for_card(), 1) << "bytes moving again";
  sio_write(kCtrl, 0);
  EXPECT_EQ(sio_hold_present_for_card(), 0) << "card state back to 0";
}

TEST_F(Handoff, TransactionRecordsCarryTheirReason) {
  open_cards();
  struct Case {
    std::vector<uint8_t> bytes;
    bool reset_after;
    uint8_t reason;
    uint8_t cmd;
  };
  const Case cases[] = {
      {{0x81, 0x53, 0, 0, 0, 0, 0, 0}, false, 1, 0x53},
      {{0x81, 0x99}, false, 5, 0x99},
      {{0x81, 0x52, 0, 0, 0, 7}, true, 3, 0x52},
      {{0x81, 0x57, 0, 0, 0, 7, 1, 2}, false, 6, 0x57},
  };
  for (const Case &c : cases) {
    sio_write(kCtrl, kCtrlSelect1);
    for (uint8_t b : c.bytes) send_byte(b, kCtrlSelect1);
    sio_write(kCtrl, c.reset_after ? 0x40 : 0);
    uint64_t count = 0;
    int open = 1;
    const SioCardTxnRecord *ring = sio_get_card_txns(nullptr, nullptr, &count, &open);
    ASSERT_GE(count, 1u);
    const SioCardTxnRecord &t = ring[(count - 1) % 1024];
    EXPECT_EQ(t.reason, c.reason) << (int)c.cmd;
    EXPECT_EQ(t.cmd, c.cmd);
    EXPECT_EQ(t.byte_count, c.bytes.size());
    EXPECT_EQ(std::vector<uint8_t>(t.tx, t.tx + c.bytes.size()), c.bytes);
    EXPECT_EQ(open, 0);
  }
}

TEST_F(Handoff, ReadSummariesStopAt32UntilReset) {
  open_cards();
  card_read_summary_reset();
  for (int i = 0; i < 33; i++) exchange(card_read_cmd((uint16_t)i));
  uint32_t n = 0;
  const CardReadSummaryRecord *r = card_read_summary_get(&n);
  EXPECT_EQ(n, 32u);
  EXPECT_EQ(r[31].frame, 31);
  EXPECT_EQ(r[0].first16[0], 'M');
  card_read_summary_reset();
  exchange(card_read_cmd(40));
  card_read_summary_get(&n);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(r[0].frame, 40);
}

TEST_F(Handoff, CardDataWatchRecordsTheStoreOfTheByteRead) {
  open_cards();
  card_data_writes_reset();
  const std::vector<uint8_t> cmd = card_read_cmd(0);
  sio_write(kCtrl, kCtrlSelect1);
  for (int i = 0; i < 11; i++) send_byte(cmd[i], kCtrlSelect1); // RX of the first data byte read ('M')
  EXPECT_TRUE(*card_data_writes_armed_flag());
  EXPECT_EQ(card_data_writes_check(0x1000, 0x00, 1), 0);
  EXPECT_EQ(card_data_writes_check(0x1004, 0x4D, 1), 1);
  EXPECT_FALSE(*card_data_writes_armed_flag()) << "the memory bus skips the check from here";
  EXPECT_EQ(card_data_writes_check(0x1008, 0x4D, 1), 0) << "disarmed after the record";
  uint32_t n = 0;
  const CardDataWriteRecord *w = card_data_writes_get(&n);
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(w[0].address, 0x1004u);
  EXPECT_EQ(w[0].card_state, 10);
  sio_write(kCtrl, 0);
}

TEST_F(Handoff, PortSlotsInTheCoreHookTables) {
  memory_bus_set_hooks(nullptr);
  psx_devices_set_hooks(nullptr);
  psx_exec_set_hooks(nullptr);
  sio_install_hooks();
  EXPECT_EQ(memory_bus_hooks()->sio_read, &sio_read);
  EXPECT_EQ(memory_bus_hooks()->sio_write, &sio_write);
  EXPECT_EQ(memory_bus_hooks()->sio_tick, &sio_tick);
  EXPECT_EQ(memory_bus_hooks()->card_data_writes_check, &card_data_writes_check);
  EXPECT_EQ(memory_bus_hooks()->card_data_watch_armed, card_data_writes_armed_flag());
  EXPECT_EQ(psx_devices_hooks()->sio_advance, &sio_advance);
  EXPECT_EQ(psx_devices_hooks()->sio_cycles_to_irq, &sio_cycles_to_irq);
  EXPECT_EQ(psx_devices_hooks()->sio_get_seq, &sio_get_seq);
  EXPECT_EQ(psx_devices_hooks()->sio_card_protocol_active, &sio_card_protocol_active);
  EXPECT_EQ(psx_exec_hooks()->card_unstick_pump, &sio_gox_card_unstick_pump);
  // Through the bus: STAT after reset, and a byte read of the data register.
  EXPECT_EQ(mmio_read16(0x1F801044), 0x0005);
  EXPECT_EQ(mmio_read8(0x1F801040), 0xFF);
  mmio_write16(0x1F80104A, 0x1234);
  EXPECT_EQ(sio_peek_ctrl(), 0x1234);
  memory_bus_set_hooks(nullptr);
  psx_devices_set_hooks(nullptr);
  psx_exec_set_hooks(nullptr);
}

}  // namespace
}  // namespace sio_test
