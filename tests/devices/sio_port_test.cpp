// SIO0 port: register reset values, byte shift and acknowledge timing,
// interrupt line 7, the TX buffer, held-back card acknowledges, port reset,
// the synchronous controller mode and the snapshot section.
#include <array>

#include "tests/devices/sio_fixture.h"

namespace sio_test {
namespace {

using Port = SioTest;

TEST_F(Port, RegistersAfterInit) {
  EXPECT_EQ(sio_read(kData), 0xFF);
  EXPECT_EQ(sio_read(kStat), 0x0005);
  EXPECT_EQ(sio_read(kCtrl), 0);
  sio_write(kMode, 0x000D);
  sio_write(kBaud, 0x0088);
  EXPECT_EQ(sio_read(kMode), 0x000D);
  EXPECT_EQ(sio_read(kBaud), 0x0088);
  for (uint32_t unused : {0x1F801042u, 0x1F801046u, 0x1F80104Cu, 0x1F801050u, 0x1F80105Eu}) {
    sio_write(unused, 0xFFFF);
    EXPECT_EQ(sio_read(unused), 0) << std::hex << unused;
  }
  EXPECT_EQ(sio_snapshot_bytes(), 557u);
  uint32_t ends[5];
  sio_snapshot_section_ends(ends);
  // Each value is where a section ends, counted from the start, so the sections are 10, 28, 437,
  // 58 and 24 bytes long and the last end equals the total of 557.
  EXPECT_EQ(std::vector<uint32_t>(ends, ends + 5), (std::vector<uint32_t>{10, 38, 475, 533, 557}));
}

// The pad answers 0xFF and acknowledges: the level comes 170 cycles after
// the 1,088-cycle shift, with interrupt 7, and stays for two STAT reads.
TEST_F(Port, ByteShiftThenAcknowledgeAndIrq7) {
  sio_connect_pad(0);
  sio_write(kCtrl, kCtrlSelect1);
  sio_write(kData, 0x01);
  EXPECT_EQ(sio_read(kStat) & 0x05, 0) << "TX ready and finished clear at once";
  // This counts to the port's next event, not to the interrupt itself: first 1,088 for the shift,
  // then 170 for the acknowledge once the shift has ended.
  EXPECT_EQ(sio_cycles_to_irq(0xFFFFFFFFu), 1088u);
  run(1087);
  EXPECT_EQ(sio_read(kStat) & 0x02, 0);
  run(1);
  EXPECT_EQ(sio_read(kData), 0xFF);
  EXPECT_EQ(sio_read(kStat) & 0x80, 0) << "acknowledge not yet";
  EXPECT_EQ(sio_cycles_to_irq(0xFFFFFFFFu), 170u);
  run(169);
  EXPECT_EQ(i_stat & 0x80u, 0u);
  run(1);
  EXPECT_EQ(i_stat & 0x80u, 0x80u);
  // Kept in a variable because reading STAT has an effect: each read after the acknowledge uses up
  // one of the two that still see the level.
  const uint16_t first = sio_read(kStat);
  EXPECT_EQ(first & 0x280, 0x280);
  EXPECT_EQ(sio_read(kStat) & 0x80, 0x80);
  EXPECT_EQ(sio_read(kStat) & 0x80, 0) << "third read: level dropped";
  EXPECT_EQ(sio_read(kStat) & 0x200, 0x200) << "IRQ bit stays until CTRL bit 4";
  sio_write(kCtrl, kCtrlSelect1 | 0x10);
  EXPECT_EQ(sio_read(kStat) & 0x200, 0);
  EXPECT_EQ(sio_cycles_to_irq(0xFFFFFFFFu), 0xFFFFFFFFu) << "nothing in flight";
}

TEST_F(Port, AcknowledgeWithoutInterruptEnableSetsOnlyTheLevel) {
  sio_connect_pad(0);
  // Transmit enable and select without bit 12, the acknowledge interrupt enable: STAT bit 7 rises,
  // but neither the IRQ bit nor I_STAT bit 7 follows.
  sio_write(kCtrl, 0x0003);
  sio_write(kData, 0x01);
  run(1088 + 170);
  EXPECT_EQ(sio_read(kStat) & 0x280, 0x080);
  EXPECT_EQ(i_stat & 0x80u, 0u);
}

TEST_F(Port, SecondWriteWaitsInTheBufferThirdIsDropped) {
  sio_write(kCtrl, kCtrlSelect1);
  sio_write(kData, 0x55);
  sio_write(kData, 0x66);
  EXPECT_EQ(sio_read(kStat) & 0x04, 0);
  sio_write(kData, 0x77); // both occupied: dropped
  SioPaceState pace;
  sio_get_pace_state(&pace);
  EXPECT_EQ(pace.v[9], 1u) << "buffered writes";
  EXPECT_EQ(pace.v[10], 1u) << "dropped while busy";
  run(1088);
  EXPECT_EQ(sio_get_seq(), 1);
  EXPECT_EQ(sio_cycles_to_irq(0xFFFFFFFFu), 1088u) << "buffered byte starts shifting";
  run(1088);
  EXPECT_EQ(sio_get_seq(), 2);
  // Longer than four shifts (4 x 1,088 = 4,352 cycles), so a third byte still queued would have
  // gone out and raised the sequence to 3.
  run(5000);
  EXPECT_EQ(sio_get_seq(), 2) << "the third byte never went out";
  EXPECT_EQ(sio_read(kStat) & 0x07, 0x07);
}

TEST_F(Port, TxWithTransmitDisabledIsDroppedAndCounted) {
  // Select without bit 0, the transmit enable: the byte counts both as a write and as a gated one,
  // but no shift starts.
  sio_write(kCtrl, 0x0002);
  sio_write(kData, 0x01);
  EXPECT_EQ(sio_get_tx_gated(), 1u);
  EXPECT_EQ(sio_get_tx_writes(), 1u);
  EXPECT_EQ(sio_cycles_to_irq(0xFFFFFFFFu), 0xFFFFFFFFu);
}

TEST_F(Port, CyclesToIrqIsNoneWithoutMaskBit7) {
  sio_write(kCtrl, kCtrlSelect1);
  sio_write(kData, 0x01);
  EXPECT_EQ(sio_cycles_to_irq(0x7F), 0xFFFFFFFFu);
  EXPECT_EQ(sio_cycles_to_irq(0x80), 1088u);
}

TEST_F(Port, NoDeviceAnswersFFWithoutAcknowledge) {
  EXPECT_EQ(acks_of(exchange({0x01, 0x42})), "00") << "no pad connected";
  EXPECT_EQ(acks_of(exchange({0x81, 0x52})), "00") << "no card present";
  EXPECT_EQ(rx_of(exchange({0x33})), std::vector<uint8_t>{0xFF});
}

// A card acknowledge that would land on an unacknowledged IRQ 7 is retried
// every 16 cycles; deselect keeps it.
TEST_F(Port, HeldBackCardAcknowledgeSurvivesDeselect) {
  open_cards();
  sio_write(kCtrl, kCtrlSelect1);
  i_stat |= 0x80u; // the guest has not taken an earlier interrupt
  sio_write(kData, 0x81);
  run(1088 + 170);
  EXPECT_EQ(sio_read(kStat) & 0x200, 0) << "held back";
  EXPECT_EQ(sio_cycles_to_irq(0xFFFFFFFFu), 16u);
  run(16 * 5);
  EXPECT_EQ(sio_read(kStat) & 0x200, 0);
  // Deselect with TX still enabled (dropping TX enable would cancel it):
  // the exchange state is cleared, the acknowledge is kept.
  sio_write(kCtrl, 0x1001);
  EXPECT_FALSE(sio_card_protocol_active());
  EXPECT_EQ(sio_cycles_to_irq(0xFFFFFFFFu), 16u);
  i_stat &= ~0x80u;
  run(16);
  EXPECT_EQ(i_stat & 0x80u, 0x80u) << "arrives within 16 cycles of the guest's acknowledge";
  EXPECT_EQ(sio_read(kStat) & 0x200, 0x200);
}

TEST_F(Port, HeldBackCardAcknowledgeFiresOnceIStatIsCleared) {
  open_cards();
  sio_write(kCtrl, kCtrlSelect1);
  i_stat |= 0x80u;
  sio_write(kData, 0x81);
  // 40 cycles past the due time: retries at 16 and 32 have failed and the next falls at 48, inside
  // the 16 cycles run after the guest's acknowledge. Unlike in the test above, the card stays
  // selected.
  run(1088 + 170 + 40);
  EXPECT_EQ(sio_read(kStat) & 0x200, 0);
  i_stat &= ~0x80u;
  run(16);
  EXPECT_EQ(i_stat & 0x80u, 0x80u);
}

TEST_F(Port, ResetInTheMiddleOfACardReadStartsOverAtState0) {
  open_cards();
  const std::vector<uint8_t> cmd = card_read_cmd(0);
  sio_write(kCtrl, kCtrlSelect1);
  for (int i = 0; i < 20; i++) send_byte(cmd[i], kCtrlSelect1);
  EXPECT_TRUE(sio_card_protocol_active());
  // CTRL bit 6 resets the port and does not stay set: CTRL reads 0 afterwards. The broken-off read
  // is counted as an abort, and a new command below is answered from its first byte.
  sio_write(kCtrl, 0x0040);
  EXPECT_FALSE(sio_card_protocol_active());
  EXPECT_EQ(sio_read(kStat), 0x0005);
  EXPECT_EQ(sio_read(kCtrl), 0);
  EXPECT_EQ(sio_get_mc_abort_count(), 1u);
  EXPECT_EQ(sio_get_mc_abort_state(), 10);
  EXPECT_EQ(rx_of(exchange({0x81, 0x53, 0, 0, 0, 0, 0, 0})),
            (std::vector<uint8_t>{0xFF, 0x08, 0x5A, 0x5D, 0x04, 0x00, 0x00, 0x80}));
}

TEST_F(Port, SynchronousControllerModeAnswersAtTheWrite) {
  setenv("PSX_SIO_PAD_SYNC_RX", "1", 1);
  // The switch comes from the environment, so it is reset after setenv and before the first byte.
  sio_switches_reset();
  sio_connect_pad(0);
  sio_write(kCtrl, kCtrlSelect1);
  sio_write(kData, 0x01);
  EXPECT_EQ(sio_get_seq(), 1) << "routed at once";
  EXPECT_EQ(sio_read(kStat) & 0x80, 0);
  // The byte is already routed, but the acknowledge keeps its usual time: 1,088 + 170 = 1,258
  // cycles.
  EXPECT_EQ(sio_cycles_to_irq(0xFFFFFFFFu), 1258u);
  run(1257);
  EXPECT_EQ(i_stat & 0x80u, 0u);
  run(1);
  EXPECT_EQ(i_stat & 0x80u, 0x80u);
  sio_write(kCtrl, 0);
  // Card bytes still take the shift.
  open_cards();
  i_stat = 0;
  sio_write(kCtrl, kCtrlSelect1);
  sio_write(kData, 0x81);
  EXPECT_EQ(sio_cycles_to_irq(0xFFFFFFFFu), 1088u);
}

// ---- snapshot ---------------------------------------------------------------

std::vector<uint8_t> snapshot() {
  std::vector<uint8_t> s(sio_snapshot_bytes());
  sio_snapshot_write(s.data());
  return s;
}

void put_i32(std::vector<uint8_t> &s, size_t off, int32_t v) {
  // Least significant byte first, through an unsigned value so that negative numbers shift in
  // zeros: -1 gives 0xFF four times.
  for (int i = 0; i < 4; i++) s[off + i] = (uint8_t)((uint32_t)v >> (8 * i));
}

// Stops in the middle of a card frame read, with a byte in the shift.
void enter_card_read_midframe() {
  const std::vector<uint8_t> cmd = card_read_cmd(0);
  sio_write(kCtrl, kCtrlSelect1);
  for (int i = 0; i < 40; i++) send_byte(cmd[i], kCtrlSelect1);
  // Byte 40, counting from 0, stays in the shift: 500 of its 1,088 cycles pass, so 588 remain when
  // this point is restored.
  sio_write(kData, 0x00);
  run(500);
}

TEST_F(Port, SnapshotRoundTripRestoresAMidFrameExchange) {
  open_cards();
  sio_connect_pad(0);
  enter_card_read_midframe();
  const std::vector<uint8_t> before = snapshot();
  // Finish the exchange, then go back to the saved point.
  run(5000);
  // Moves the port well away from the saved point; otherwise a restore that did nothing would also
  // pass.
  sio_write(kCtrl, 0);
  EXPECT_NE(snapshot(), before);
  ASSERT_EQ(sio_snapshot_read(before.data(), (uint32_t)before.size()), 1);
  EXPECT_EQ(snapshot(), before);
  // The restored exchange continues: the shift ends and data bytes follow.
  i_stat = 0;
  // 588 cycles left of the shift plus 170 for the acknowledge: 758 in all.
  run(1088 - 500 + 170);
  EXPECT_EQ(sio_read(kData), 0x00);
  EXPECT_EQ(i_stat & 0x80u, 0x80u);
  i_stat = 0;
  std::vector<ByteResult> rest;
  // Byte 40 was in flight, so the rest of the 140-byte read is 41 to 139, and the last answer is
  // the good end status 0x47.
  for (int i = 41; i < 140; i++) rest.push_back(send_byte(0, kCtrlSelect1));
  EXPECT_EQ(rest.back().rx, 0x47);
}

TEST_F(Port, OlderSnapshotLayoutLoadsWithDefaultRumble) {
  sio_connect_pad(0);
  std::vector<uint8_t> s = snapshot();
  // The shorter layout stops 16 bytes before the end: 12 for the rumble maps, six per pad, and 4
  // more. The maps start with 0 and 1, not with the 0xFF a reset gives, and the last 4 bytes
  // become 0.
  ASSERT_EQ(sio_snapshot_read(s.data(), 541), 1);
  const std::vector<uint8_t> now = snapshot();
  EXPECT_EQ(std::vector<uint8_t>(now.begin() + 541, now.begin() + 553),
            (std::vector<uint8_t>{0, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(std::vector<uint8_t>(now.begin() + 553, now.end()), std::vector<uint8_t>(4, 0));
}

TEST_F(Port, SnapshotOfAnyOtherLengthIsRefusedUnchanged) {
  open_cards();
  enter_card_read_midframe();
  const std::vector<uint8_t> before = snapshot();
  std::vector<uint8_t> other(600, 0x11);
  // Lengths next to the two accepted ones, 541 and 557, and both extremes; none exceeds the 600
  // bytes in the buffer. Comparing after each catches a load that gave up half way.
  for (uint32_t len : {0u, 540u, 542u, 556u, 558u, 600u}) {
    EXPECT_EQ(sio_snapshot_read(other.data(), len), 0) << len;
    EXPECT_EQ(snapshot(), before) << len;
  }
  EXPECT_EQ(sio_snapshot_read(nullptr, 557), 0);
}

// The card's frame-data indices index its 128-byte buffer: a section with
// one of them out of range is refused and nothing changes.
TEST_F(Port, SnapshotWithAFrameIndexOutOfRangeIsRefused) {
  open_cards();
  enter_card_read_midframe();
  const std::vector<uint8_t> before = snapshot();
  struct Case {
    const char *where;
    size_t offset;
  };
  // The slot records start at 185 and 328 and hold their index 137 bytes in, so the values patched
  // are at 322 and 465.
  const Case cases[] = {{"current exchange", 179}, {"slot 1 record", 185 + 137}, {"slot 2 record", 328 + 137}};
  for (const Case &c : cases) {
    for (int32_t bad : {129, 4096, -1, INT32_MIN}) {
      for (uint32_t len : {557u, 541u}) {
        std::vector<uint8_t> s = before;
        put_i32(s, c.offset, bad);
        EXPECT_EQ(sio_snapshot_read(s.data(), len), 0) << c.where << " " << bad << " len " << len;
        EXPECT_EQ(snapshot(), before) << c.where;
      }
    }
    std::vector<uint8_t> s = before;
    put_i32(s, c.offset, 128); // the end of the frame is a real position
    EXPECT_EQ(sio_snapshot_read(s.data(), 557), 1) << c.where;
    // Loading 128 changed the port, so the saved state goes back before the next case compares
    // with it.
    ASSERT_EQ(sio_snapshot_read(before.data(), 557), 1);
  }
}

TEST_F(Port, RestoredIndexAtTheFrameEndStillEndsTheRead) {
  open_cards();
  enter_card_read_midframe();
  std::vector<uint8_t> s = snapshot();
  // 128 means all frame bytes are sent, so the read must go on to the checksum and end byte
  // without indexing the buffer again.
  put_i32(s, 179, 128);
  ASSERT_EQ(sio_snapshot_read(s.data(), 557), 1);
  i_stat = 0;
  run(2000); // the byte in flight gets the checksum (0 for the blank header)
  EXPECT_EQ(sio_read(kData), 0x00);
  EXPECT_EQ(i_stat & 0x80u, 0x80u);
  i_stat = 0;
  const ByteResult end = send_byte(0, kCtrlSelect1);
  EXPECT_EQ(end.rx, 0x47);
  EXPECT_FALSE(end.ack);
}

TEST_F(Port, DelayedInterruptOfARestoredSnapshotCountsPortTicks) {
  std::vector<uint8_t> s = snapshot();
  put_i32(s, 521, 1); // pending
  put_i32(s, 525, 3); // countdown
  ASSERT_EQ(sio_snapshot_read(s.data(), 557), 1);
  EXPECT_EQ(sio_cycles_to_irq(0xFFFFFFFFu), 3u);
  // Each call takes one off the countdown though no cycles pass, so the third call raises the
  // interrupt.
  sio_tick(0);
  sio_tick(0);
  EXPECT_EQ(i_stat & 0x80u, 0u);
  sio_tick(0);
  EXPECT_EQ(i_stat & 0x80u, 0x80u);
  EXPECT_EQ(sio_peek_stat() & 0x0285, 0x0285);
}

TEST_F(Port, SnapshotRestoresPadModesAndTheTraceSequence) {
  sio_connect_pad(0);
  sio_set_pad_analog(0, 1, 0x80, 0x80, 0x80, 0x80);
  exchange({0x01, 0x42, 0, 0, 0});
  const std::vector<uint8_t> s = snapshot();
  // Wipes the state so that the values checked below can only come from the snapshot.
  sio_init();
  ASSERT_EQ(sio_snapshot_read(s.data(), 557), 1);
  EXPECT_EQ(sio_get_pad_analog(0), 1);
  EXPECT_EQ(sio_get_pad_connected(0), 1);
  EXPECT_EQ(sio_get_seq(), 5) << "the sequence noted with the last pending interrupt";
}

}  // namespace
}  // namespace sio_test
