// DMA controller: registers and their partial writes, DICR flags and
// interrupt line 3, the ordering-table clear, block transfers to the GPU and
// the SPU with their completion times, MDEC and CD-ROM transfers paced by
// guest time and the insane-length stop.
#include <cstring>

#include "tests/devices/dma_fixture.h"

namespace dmatest {
namespace {

using DmaRegisters = DmaTest;

TEST_F(DmaRegisters, ResetValuesAndUndecodedWords) {
  EXPECT_EQ(dma_read(kDpcr), 0x07654321u);
  EXPECT_EQ(dma_read(kDicr), 0u);
  // The fourth word of each channel reads 0 as a decoded register, so it must not add to the
  // open-bus count checked after the loop.
  for (uint32_t c = 0; c < 7; c++) {
    dma_write(madr(c), 0xFFFFFFFFu);
    dma_write(bcr(c), 0x12345678u + c);
    EXPECT_EQ(dma_read(madr(c)), 0xFFFFFFFFu) << c;  // all 32 bits stored
    EXPECT_EQ(dma_read(bcr(c)), 0x12345678u + c) << c;
    EXPECT_EQ(dma_read(kBase + 16 * c + 12), 0u) << c;
  }
  EXPECT_EQ(g_peers.open_bus_reads, 0u);
  EXPECT_EQ(dma_read(0x1F8010F8u), 0u);
  EXPECT_EQ(dma_read(0x1F8010FCu), 0u);
  EXPECT_EQ(dma_read(0x1F801082u), 0u);  // unaligned
  // The three reads are the two words after DICR and the unaligned address.
  EXPECT_EQ(g_peers.open_bus_reads, 3u);
  dma_write(0x1F8010F8u, 1);
  EXPECT_EQ(g_peers.open_bus_writes, 1u);
  // MADR 3 still holds the 0xFFFFFFFF written in the loop, so reading 0 afterwards shows that
  // dma_init really resets it.
  dma_init();
  EXPECT_EQ(dma_read(madr(3)), 0u);
}

TEST_F(DmaRegisters, OnlyAByteWriteReachingBit24StartsOrCancels) {
  enable_all();
  poke(0x2000, 0xAAAAAAAAu);
  dma_write(madr(6), 0x2000);
  // With a count of 1 the table is a single entry, so a start shows up as the end marker
  // 0x00FFFFFF replacing the word at 0x2000.
  dma_write(bcr(6), 1);
  // The mask marks the bytes that the store touches. Bit 1 written here is the bit that must still
  // read back after the transfer has completed.
  dma_write_masked(chcr(6), 0x00000002u, 0x000000FFu);  // low byte: nothing
  EXPECT_EQ(ram(0x2000), 0xAAAAAAAAu);
  dma_write_masked(chcr(6), 0x01000000u, 0xFF000000u);  // top byte: starts
  EXPECT_EQ(ram(0x2000), 0x00FFFFFFu);
  EXPECT_EQ(dma_read(chcr(6)), 0x00000002u);            // completed, other bits kept

  // A pending GPU completion survives a low-byte write of 0.
  dma_write(madr(2), 0x3000);
  // Four words leave a completion four cycles away, and as no time is advanced below, only the
  // register writes can remove it.
  dma_write(bcr(2), 4);
  dma_write(chcr(2), kStart | kFromRam);
  ASSERT_TRUE(dma_pending_completion(2)->pending);
  dma_write_masked(chcr(2), 0, 0xFFu);
  EXPECT_TRUE(dma_pending_completion(2)->pending);
  dma_write_masked(chcr(2), 0, 0xFF000000u);  // bit 24 written 0: cancelled
  EXPECT_FALSE(dma_pending_completion(2)->pending);
}

TEST_F(DmaRegisters, AStartRefusedByDpcrIsNotRetried) {
  // Channel c is enabled by bit 4c + 3 of DPCR, so with 0 written channel 6 is off when its start
  // arrives.
  dma_write(kDpcr, 0);
  poke(0x2000, 0xAAAAAAAAu);
  dma_write(madr(6), 0x2000);
  dma_write(bcr(6), 1);
  // The start bit is stored although the transfer is refused. Enabling the channel afterwards does
  // not look at it again, so the word in RAM stays untouched even after 100 cycles.
  dma_write(chcr(6), kStart);
  dma_write(kDpcr, 0x08000000u);  // channel 6 enabled
  advance(100);
  EXPECT_EQ(ram(0x2000), 0xAAAAAAAAu);
  EXPECT_EQ(dma_read(chcr(6)), kStart);  // still set as written
}

// ---- DICR and interrupt line 3 --------------------------------------------------

// One action of a DICR case: a DICR write, or a completion of a channel.
struct DicrStep {
  enum Kind { kWrite, kComplete } kind;
  uint32_t value;       // DICR value, or the channel
  uint32_t dicr_after;  // read form expected afterwards
  bool raises;          // line 3 raised by this step
};

// The steps run in order on one controller with no reset between them, so each expected value
// builds on the step before. The name becomes part of the test's name and must be unique, using
// only letters, digits and underscores.
struct DicrCase {
  const char* name;
  std::vector<DicrStep> steps;
};

// Completes channel c through a transfer that finishes inside its start
// (channels 5 and 6) or on the next step (channel 0 in the wrong direction).
void complete_channel(DmaTest& t, uint32_t c) {
  // Count and address are set before CHCR, because the start uses them at once. A count of 1 keeps
  // channel 6 to a single table entry at 0x4000.
  dma_write(bcr(c), 1);
  dma_write(madr(c), 0x4000);
  // The direction bit is left clear, which is the wrong direction for channel 0.
  dma_write(chcr(c), kStart);
  // Channel 0 finishes only when time moves, so it needs one cycle before its flag can be checked.
  if (c == 0) dma_advance(1);
  (void)t;
}

class DicrRules : public DmaTest, public ::testing::WithParamInterface<DicrCase> {};

TEST_P(DicrRules, FlagsMasterBitAndLine3) {
  enable_all();
  for (size_t i = 0; i < GetParam().steps.size(); i++) {
    const DicrStep& s = GetParam().steps[i];
    // Cleared before every step, so the check on bit 3 sees only what this step raised and not a
    // leftover from an earlier one.
    i_stat = 0;
    if (s.kind == DicrStep::kWrite)
      dma_write(kDicr, s.value);
    else
      complete_channel(*this, s.value);
    EXPECT_EQ(dma_read(kDicr), s.dicr_after) << "step " << i;
    EXPECT_EQ((i_stat >> 3) & 1u, s.raises ? 1u : 0u) << "step " << i;
  }
}

// Bit 23 is the master enable, bits 16 to 22 enable the channel flags, 24 to 30 are the flags and
// 31 is the summary. In the first case channel 0 sets bits 24 and 31, giving 0x81C10000 and
// raising the line; channel 6 then adds bit 30, but bit 31 was already set, so the line is not
// raised again. Writing 0x41C10000 puts ones on both flags, which clears them. In the toggle case
// the flag is written as 0 and stays, so bit 31 falls with the master enable and rises again with
// it.
INSTANTIATE_TEST_SUITE_P(
    Dma, DicrRules,
    ::testing::Values(
        DicrCase{"completion_sets_flag_once",
                 {{DicrStep::kWrite, 0x00C10000u, 0x00C10000u, false},
                  {DicrStep::kComplete, 0, 0x81C10000u, true},
                  {DicrStep::kComplete, 6, 0xC1C10000u, false},
                  {DicrStep::kWrite, 0x41C10000u, 0x00C10000u, false}}},
        DicrCase{"no_flag_without_master_enable",
                 {{DicrStep::kWrite, 0x00010000u, 0x00010000u, false},
                  {DicrStep::kComplete, 0, 0x00010000u, false},
                  {DicrStep::kWrite, 0x00810000u, 0x00810000u, false}}},
        DicrCase{"force_bit_raises_and_holds_bit31",
                 {{DicrStep::kWrite, 0x00008000u, 0x80008000u, true},
                  {DicrStep::kWrite, 0x00008000u, 0x80008000u, false},
                  {DicrStep::kWrite, 0x00000000u, 0x00000000u, false}}},
        DicrCase{"master_enable_toggled_with_flag_set_raises_again",
                 {{DicrStep::kWrite, 0x00A00000u, 0x00A00000u, false},
                  {DicrStep::kComplete, 5, 0xA0A00000u, true},
                  {DicrStep::kWrite, 0x00200000u, 0x20200000u, false},
                  {DicrStep::kWrite, 0x00A00000u, 0xA0A00000u, true}}},
        DicrCase{"writable_bits_only",
                 {{DicrStep::kWrite, 0xFFFF7FFFu & ~0x7F000000u, 0x00FF007Fu, false},
                  {DicrStep::kWrite, 0x00000000u, 0x00000000u, false}}}),
    [](const ::testing::TestParamInfo<DicrCase>& info) { return std::string(info.param.name); });

// ---- Ordering-table clear ---------------------------------------------------------

TEST_F(DmaTest, OrderingTableClearWritesTheExactChain) {
  enable_all();
  // The words just below and just above the table are filled first, to show that the clear does
  // not run past either end.
  poke(0xFF0, 0x5555);
  poke(0x1004, 0x6666);
  dma_write(madr(6), 0x1000);
  // Four entries run downwards from 0x1000 to 0xFF4. Each points to the word below it, and the
  // last holds the end marker.
  dma_write(bcr(6), 4);
  dma_write(chcr(6), kStart | kFromRam | kDecrement);  // direction bits are ignored
  EXPECT_EQ(ram(0x1000), 0x000FFCu);
  EXPECT_EQ(ram(0xFFC), 0x000FF8u);
  EXPECT_EQ(ram(0xFF8), 0x000FF4u);
  EXPECT_EQ(ram(0xFF4), 0xFFFFFFu);
  EXPECT_EQ(ram(0xFF0), 0x5555u);
  EXPECT_EQ(ram(0x1004), 0x6666u);
  EXPECT_EQ(dma_read(madr(6)), 0x1000u);  // MADR is not changed
  EXPECT_EQ(dma_read(chcr(6)) & kStart, 0u);
}

TEST_F(DmaTest, OrderingTableClearOfBs0Clears65536Entries) {
  enable_all();
  const uint32_t top = 0x1FFFFC;
  // 65,536 entries reach 65,535 words below the top: 0x1FFFFC - 0x3FFFC = 0x1C0000.
  const uint32_t bottom = top - 4 * 0xFFFF;
  poke(bottom - 4, 0x1234);
  // The address is given with its high bit set, yet the links must hold plain RAM offsets: the top
  // entry reads 0x1FFFF8.
  dma_write(madr(6), 0x80000000u | top);
  dma_write(bcr(6), 0);
  dma_write(chcr(6), kStart);
  EXPECT_EQ(ram(top), top - 4);
  EXPECT_EQ(ram(bottom + 4), bottom);
  EXPECT_EQ(ram(bottom), 0xFFFFFFu);
  EXPECT_EQ(ram(bottom - 4), 0x1234u);
}

// ---- Block transfers ----------------------------------------------------------------

TEST_F(DmaTest, GpuBlockOf100WordsCompletesAfter100Cycles) {
  enable_all();
  dma_write(kDicr, 0x00840000u);  // channel 2 flag enabled
  for (uint32_t i = 0; i < 100; i++) poke(0x8000 + 4 * i, 0xC0DE0000u + i);
  dma_write(madr(2), 0x8000);
  dma_write(bcr(2), 100);
  dma_write(chcr(2), kStart | kFromRam);
  std::vector<uint32_t> want;
  for (uint32_t i = 0; i < 100; i++) want.push_back(0xC0DE0000u + i);
  EXPECT_EQ(g_peers.gp0_words(), want);  // all inside the register write
  EXPECT_EQ(g_peers.calls[0].what, "src");
  EXPECT_EQ(g_peers.calls[0].a, 0x8000u);
  // MADR already points past the last word, 400 bytes on, while the channel still counts as busy;
  // the data moves at the start and only the completion waits.
  EXPECT_EQ(dma_read(madr(2)), 0x8000u + 400);
  EXPECT_EQ(dma_cycles_to_internal_event(), 100u);
  // Bit 3 of the mask stands for the DMA line. With that bit clear no completion can interrupt,
  // and the answer is 0xFFFFFFFF.
  EXPECT_EQ(dma_cycles_to_irq(0x8), 100u);
  EXPECT_EQ(dma_cycles_to_irq(0x0), 0xFFFFFFFFu);
  // One cycle short of the end, both the start bit and the interrupt line must be unchanged.
  advance(99, 7);
  EXPECT_NE(dma_read(chcr(2)) & kStart, 0u);
  EXPECT_EQ(i_stat & 8u, 0u);
  advance(1);
  EXPECT_EQ(dma_read(chcr(2)) & kStart, 0u);
  EXPECT_NE(i_stat & 8u, 0u);
}

TEST_F(DmaTest, SpuBlockOf16WordsCompletesAfter768Cycles) {
  enable_all();
  for (uint32_t i = 0; i < 16; i++) poke(0x9000 + 4 * i, 0x5B000000u + i);
  dma_write(madr(4), 0x9000);
  dma_write(bcr(4), 0x00010010u);  // one block of 16
  dma_write(chcr(4), kStart | kFromRam | kMode1);
  uint32_t spu_words = 0;
  // The log also holds calls of other kinds, so only the SPU writes are counted, and the running
  // count checks their order too.
  for (const Call& c : g_peers.calls) {
    if (c.what == "spu_w") {
      EXPECT_EQ(c.a, 0x5B000000u + spu_words);
      spu_words++;
    }
  }
  EXPECT_EQ(spu_words, 16u);
  EXPECT_EQ(dma_read(madr(4)), 0x9040u);
  // The SPU channel takes 48 cycles a word: 16 * 48 = 768.
  EXPECT_EQ(dma_cycles_to_internal_event(), 768u);
  advance(767);
  EXPECT_NE(dma_read(chcr(4)) & kStart, 0u);
  advance(1);
  EXPECT_EQ(dma_read(chcr(4)) & kStart, 0u);
}

TEST_F(DmaTest, SpuToRamWritesTheSpuWordsAndNotesTheAudioEvent) {
  enable_all();
  dma_write(madr(4), 0x9000);
  dma_write(bcr(4), 0x00000003u);  // BA 0 in mode 1: one block
  dma_write(chcr(4), kStart | kMode1);
  EXPECT_EQ(ram(0x9000), 0x22220000u);
  EXPECT_EQ(ram(0x9008), 0x22220002u);
  bool noted = false;
  // The whole log is searched because the note's place among the SPU reads does not matter here,
  // only its word count of 3.
  for (const Call& c : g_peers.calls) noted |= c.what == "audio" && c.a == 11 && c.b == 3;
  EXPECT_TRUE(noted);
  EXPECT_EQ(dma_pending_completion(4)->cycles_left, 3u * 48);
}

TEST_F(DmaTest, GpuBlockModeCountsAndDirections) {
  enable_all();
  // Mode 1 with BA 0 moves nothing and completes at once, MADR unchanged.
  dma_write(madr(2), 0x80008000u);
  // Block size 16 with a block count of 0. The GPU channel moves nothing for it, whereas the SPU
  // channel in the test above treats a count of 0 as one block.
  dma_write(bcr(2), 0x00000010u);
  dma_write(chcr(2), kStart | kFromRam | kMode1);
  EXPECT_TRUE(g_peers.gp0_words().empty());
  EXPECT_EQ(dma_read(chcr(2)) & kStart, 0u);
  // The address did not advance, but its upper bits were dropped: 0x80008000 reads back as 0x8000.
  EXPECT_EQ(dma_read(madr(2)), 0x8000u);
  // Mode 1 towards RAM: GPUREAD words, decreasing.
  dma_write(madr(2), 0xA008);
  dma_write(bcr(2), 0x00010003u);
  dma_write(chcr(2), kStart | kMode1 | kDecrement);
  EXPECT_EQ(ram(0xA008), 0x11110000u);
  EXPECT_EQ(ram(0xA004), 0x11110001u);
  EXPECT_EQ(ram(0xA000), 0x11110002u);
  // Decreasing transfers leave MADR one word below the last one written: 0xA008 - 12 = 0x9FFC.
  EXPECT_EQ(dma_read(madr(2)), 0x9FFCu);
  EXPECT_EQ(dma_pending_completion(2)->cycles_left, 3u);
  // Towards RAM in mode 0: nothing moves, completes at once.
  dma_write(chcr(2), 0);
  // The write of 0 just before cancels the pending three-word completion, so this start begins
  // from idle. BCR still asks for three words, which means that the mode and direction stop the
  // transfer, not an empty count.
  dma_write(chcr(2), kStart);
  EXPECT_EQ(dma_read(chcr(2)) & kStart, 0u);
}

TEST_F(DmaTest, TransfersWrapInsideRam) {
  enable_all();
  // 0x1FFFFC is the last word of the 2 MB of RAM, so the second word comes from address 0 and MADR
  // ends at 4.
  poke(0x1FFFFC, 0xAAAA0001u);
  poke(0x000000, 0xAAAA0002u);
  dma_write(madr(2), 0x001FFFFCu);
  dma_write(bcr(2), 2);
  dma_write(chcr(2), kStart | kFromRam);
  EXPECT_EQ(g_peers.gp0_words(), (std::vector<uint32_t>{0xAAAA0001u, 0xAAAA0002u}));
  EXPECT_EQ(dma_read(madr(2)), 4u);
}

TEST_F(DmaTest, LongestSaneBlockRunsAndOneMoreWordStops) {
  enable_all();
  dma_write(madr(4), 0);
  dma_write(bcr(4), 0x00801000u);  // 0x80 blocks of 0x1000: 0x80000 words
  dma_write(chcr(4), kStart | kMode1);
  // Exactly 0x80000 words is the longest length that is accepted.
  EXPECT_EQ(dma_pending_completion(4)->words, 0x80000u);
  // The statement runs in a child process that has to exit with code 1, so its register writes do
  // not reach the controller of this test. It cancels the pending transfer first, then asks for
  // 0x801 * 0x100 = 0x80100 words.
  EXPECT_EXIT(
      {
        dma_write(chcr(4), 0);
        dma_write(bcr(4), 0x08010100u);  // 0x801 blocks of 0x100: 0x80100 words
        dma_write(chcr(4), kStart | kMode1);
      },
      ::testing::ExitedWithCode(1),
      "DMA ch4 insane transfer length 0x80100 words \\(MADR=0x00000000 BCR=0x08010100 CHCR=0x01000200\\)");
  // With BCR 0 the CD-ROM channel takes its length from the drive, so the limit has to hold for
  // that value as well.
  EXPECT_EXIT(
      {
        g_peers.sector_word_count = 0x80001;
        dma_write(bcr(3), 0);
        dma_write(chcr(3), kStart);
      },
      ::testing::ExitedWithCode(1), "DMA ch3 insane transfer length 0x80001 words");
}

// ---- Asynchronous channels -----------------------------------------------------------

TEST_F(DmaTest, MdecOutputOf32WordsNeeds448CyclesOfReadyOutput) {
  enable_all();
  dma_write(madr(1), 0xB000);
  dma_write(bcr(1), 32);
  dma_write(chcr(1), kStart);
  g_peers.mdec_out_ready = false;
  advance(1000);  // not ready: no credit earned
  EXPECT_EQ(dma_mdec_transfer(1)->words_left, 32u);
  g_peers.mdec_out_ready = true;
  // The next event is the next word, 14 cycles away, not the end of the transfer; 32 words need 32
  // * 14 = 448.
  EXPECT_EQ(dma_cycles_to_internal_event(), 14u);
  // 447 cycles pay for 31 words, 434 cycles, with 13 left over, so a single further cycle moves
  // the last word.
  advance(447, 5);
  EXPECT_NE(dma_read(chcr(1)) & kStart, 0u);
  EXPECT_EQ(dma_mdec_transfer(1)->words_left, 1u);
  advance(1);
  EXPECT_EQ(dma_read(chcr(1)) & kStart, 0u);
  EXPECT_EQ(ram(0xB000), 0x33330000u);
  EXPECT_EQ(ram(0xB000 + 31 * 4), 0x33330000u + 31);
  EXPECT_EQ(dma_read(madr(1)), 0xB080u);
  EXPECT_EQ(g_peers.calls.back().what, "mdec_out_end");
}

TEST_F(DmaTest, MdecInputDecreasingFeedsWordByWordIncreasingInRuns) {
  enable_all();
  for (uint32_t i = 0; i < 4; i++) poke(0xC000 + 4 * i, 0x4D000000u + i);
  // A decreasing transfer starts at the highest word, so the MDEC receives the block in reverse
  // order.
  dma_write(madr(0), 0xC00C);
  dma_write(bcr(0), 4);
  dma_write(chcr(0), kStart | kFromRam | kDecrement);
  advance(10);
  std::vector<uint32_t> fed;
  for (const Call& c : g_peers.calls)
    if (c.what == "mdec_w") fed.push_back(c.a);
  EXPECT_EQ(fed, (std::vector<uint32_t>{0x4D000003u, 0x4D000002u, 0x4D000001u, 0x4D000000u}));
  EXPECT_EQ(g_peers.calls.back().what, "mdec_in_end");

  // The log is emptied so that the indexes below count from this transfer's first call.
  g_peers.calls.clear();
  dma_write(madr(0), 0xC000);
  // BCR is not written again: the finished transfer left it at 4, and this start uses that count.
  dma_write(chcr(0), kStart | kFromRam);
  advance(4);
  // Increasing words go over in one run: one call with the first word and a count of 4, then the
  // end call.
  ASSERT_EQ(g_peers.calls.size(), 2u);
  EXPECT_EQ(g_peers.calls[0], (Call{"mdec_ws", 0x4D000000u, 4, 14}));
  EXPECT_EQ(g_peers.calls[1].what, "mdec_in_end");
  EXPECT_EQ(g_peers.calls[1].b, 4u);
}

TEST_F(DmaTest, CdromTransferOfBs0MovesTheSectorAndCompletes) {
  enable_all();
  // Bit 19 enables the flag of channel 3 and bit 23 is the master enable, without which the
  // completion could not raise the line.
  dma_write(kDicr, 0x00880000u);
  for (uint32_t i = 0; i < 512; i++) g_peers.sector.push_back(0xCD000000u + i);
  // A transfer enters the CD log only when the drive has a Setloc LBA, so the log checks at the
  // end depend on this.
  g_peers.setloc_lba = 16;
  dma_write(madr(3), 0x10000);
  dma_write(bcr(3), 0);
  dma_write(chcr(3), kStart);
  EXPECT_EQ(dma_cdrom_transfer_active(), 1);
  EXPECT_EQ(dma_cdrom_transfer()->total_words, 512u);
  // The CD-ROM channel moves one word a cycle once data is ready, so 511 cycles leave exactly one
  // word.
  advance(511);
  EXPECT_EQ(dma_cdrom_transfer()->words_left, 1u);
  EXPECT_EQ(i_stat & 8u, 0u);
  advance(1);
  EXPECT_EQ(dma_cdrom_transfer_active(), 0);
  EXPECT_EQ(dma_read(chcr(3)) & kStart, 0u);
  EXPECT_NE(i_stat & 8u, 0u);
  EXPECT_EQ(ram(0x10000), 0xCD000000u);
  EXPECT_EQ(ram(0x10000 + 511 * 4), 0xCD000000u + 511);
  EXPECT_EQ(dma_read(madr(3)), 0x10800u);
  ASSERT_EQ(cd_dma_log_get_total(), 1u);
  int32_t lba;
  uint32_t address, length;
  cd_dma_log_get_entry(0, &lba, &address, &length);
  EXPECT_EQ(lba, 16);
  EXPECT_EQ(address, 0x10000u);
  // The log counts bytes: 512 words * 4.
  EXPECT_EQ(length, 2048u);
}

TEST_F(DmaTest, CdromTransferLongerThanTheSectorWaitsForTheNext) {
  enable_all();
  for (uint32_t i = 0; i < 512; i++) g_peers.sector.push_back(i);
  dma_write(madr(3), 0x20000);
  // The block is one and a half sectors long, so it cannot finish from the 512 words queued so
  // far.
  dma_write(bcr(3), 0x00010300u);  // 768 words, block mode
  dma_write(chcr(3), kStart | kMode1);
  // Far more time than 768 words need, yet the transfer stops at the end of the sector and stays
  // active with 256 words to go.
  advance(5000);
  EXPECT_EQ(dma_cdrom_transfer()->words_left, 256u);
  EXPECT_EQ(dma_cycles_to_internal_event(), 0xFFFFFFFFu);  // drive not ready
  EXPECT_NE(dma_read(chcr(3)) & kStart, 0u);
  for (uint32_t i = 0; i < 512; i++) g_peers.sector.push_back(0x1000 + i);
  // The remaining 256 words come from the start of the second sector, so the last one stored is
  // its word 255.
  advance(256);
  EXPECT_EQ(dma_read(chcr(3)) & kStart, 0u);
  EXPECT_EQ(ram(0x20000 + 767 * 4), 0x1000u + 255);
}

TEST_F(DmaTest, CdromWrongDirectionClearsTheStartBitWithoutAFlag) {
  enable_all();
  dma_write(kDicr, 0x00880000u);
  dma_write(bcr(3), 4);
  // Bit 28 is set along with the start bit, and both must be cleared, leaving just the direction
  // bit in CHCR.
  dma_write(chcr(3), kStart | kFromRam | (1u << 28));
  EXPECT_EQ(dma_read(chcr(3)), kFromRam);
  // The channel's flag is enabled, so an unchanged DICR shows that the rejected start does not
  // count as a completion.
  EXPECT_EQ(dma_read(kDicr), 0x00880000u);
  EXPECT_EQ(i_stat & 8u, 0u);
  EXPECT_EQ(dma_cdrom_transfer_active(), 0);
}

TEST_F(DmaTest, ClearingDpcrPausesAnAsynchronousTransferWithItsCredit) {
  enable_all();
  dma_write(madr(1), 0xB000);
  dma_write(bcr(1), 2);
  dma_write(chcr(1), kStart);
  advance(20);  // one word, 6 cycles of credit left
  EXPECT_EQ(dma_mdec_transfer(1)->words_left, 1u);
  // 20 cycles pay for one word at 14 and leave 6 over.
  EXPECT_EQ(dma_mdec_transfer(1)->credit, 6u);
  // Clearing the second hex digit removes bit 7, the enable of channel 1, and leaves the other
  // channels as they were.
  dma_write(kDpcr, 0x0FFFFF0Fu);  // channel 1 off
  advance(100);
  EXPECT_EQ(dma_mdec_transfer(1)->words_left, 1u);
  dma_write(kDpcr, 0x0FFFFFFFu);
  // 8 new cycles and the 6 saved ones make 14, enough for the last word. Had the pause thrown the
  // credit away, the transfer would still be running here.
  advance(8);
  EXPECT_EQ(dma_read(chcr(1)) & kStart, 0u);
}

TEST_F(DmaTest, DeliverableQueryCountsOnlyChannelsThatCanRaiseTheLine) {
  enable_all();
  dma_write(madr(2), 0x8000);
  dma_write(bcr(2), 50);
  dma_write(chcr(2), kStart | kFromRam);
  EXPECT_EQ(dma_cycles_to_irq(0x8), 50u);
  // DICR is still 0, so this completion would set no flag. The plain query reports it all the
  // same, while this one answers that no interrupt is coming.
  EXPECT_EQ(dma_cycles_to_deliverable_irq(0x8), 0xFFFFFFFFu);
  // Enabling the flag while the transfer runs is enough: the query follows the current DICR, not
  // its value at the start.
  dma_write(kDicr, 0x00840000u);
  EXPECT_EQ(dma_cycles_to_deliverable_irq(0x8), 50u);
}

// ---- Diagnostics -----------------------------------------------------------------

TEST_F(DmaTest, EventsTraceAndDebugStateFollowAGpuBlock) {
  // Recording is switched on before the first register write, so the event list covers the
  // complete life of the transfer.
  g_peers.record_events = true;
  enable_all();
  dma_write(kDicr, 0x00840000u);
  dma_write(madr(2), 0x8000);
  dma_write(bcr(2), 5);
  dma_write(chcr(2), kStart | kFromRam);
  DmaDebugState state;
  dma_debug_get_state(&state);
  EXPECT_EQ(state.channels[2].busy, 1u);
  EXPECT_EQ(state.channels[2].a, 5u);  // pending words
  EXPECT_EQ(state.channels[2].b, 5u);  // cycles left
  advance(5);
  std::vector<Call> events;
  // rfind with position 0 tests for a prefix, which keeps the events and drops the ordinary device
  // calls.
  for (const Call& c : g_peers.calls)
    if (c.what.rfind("ev", 0) == 0) events.push_back(c);
  const uint32_t started = kStart | kFromRam, done = kFromRam;
  // Events 5 and 8 still show CHCR with its start bit, and 6 and 10 show it cleared, so this order
  // fixes where in the completion the bit drops.
  const std::vector<Call> want = {{"ev5", 2, started, 0}, {"ev9", 3, 5, 0},     {"ev8", 2, started, 0},
                                  {"ev6", 2, done, 5},    {"ev10", 3, done, 5}};
  EXPECT_EQ(events, want);

  uint64_t count = 0;
  const DmaTraceRecord* trace = dma_debug_get_trace(&count);
  ASSERT_NE(trace, nullptr);
  ASSERT_EQ(count, 3u);
  EXPECT_EQ(trace[0].kind, 'W');
  // A register write belongs to no channel, hence -1.
  EXPECT_EQ(trace[0].channel, -1);
  EXPECT_EQ(trace[1].kind, 'S');
  EXPECT_EQ(trace[1].words, 5u);
  EXPECT_EQ(trace[2].kind, 'C');
  EXPECT_EQ(trace[2].dicr_before, 0x00840000u);
  // Completing channel 2 adds its flag, bit 26, and the summary, bit 31, to 0x00840000.
  EXPECT_EQ(trace[2].dicr_after, 0x84840000u);
  EXPECT_EQ(dma_get_dicr(), 0x84840000u);
  dma_debug_clear_trace();
  dma_debug_get_trace(&count);
  EXPECT_EQ(count, 0u);
}

TEST_F(DmaTest, CdromHistoryKeepsTheFirstAndLastWordsAndTheLogOnlyLoadsWithALba) {
  const uint64_t logged = cd_dma_log_get_total();  // the log outlives dma_init
  enable_all();
  for (uint32_t i = 0; i < 40; i++) g_peers.sector.push_back(0xCD00u + i);
  dma_write(madr(3), 0x10000);
  dma_write(bcr(3), 40);
  dma_write(chcr(3), kStart);
  advance(40);
  uint64_t count = 0;
  const CdromDmaHistoryEntry* h = dma_debug_get_cdrom_history(&count);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(h[0].completed, 1u);
  EXPECT_EQ(h[0].words_moved, 40u);
  EXPECT_EQ(h[0].first_words[15], 0xCD00u + 15);
  // The last words are kept in a ring of 16 indexed by word number, so word 39 sits in slot 7. The
  // first 16 words are stored straight, with no wrap.
  EXPECT_EQ(h[0].last_words[39 % 16], 0xCD00u + 39);
  EXPECT_EQ(h[0].end_address, 0x10000u + 160);
  // The drive's state at both ends of the transfer.
  EXPECT_EQ(h[0].lba, 4321);
  EXPECT_EQ(h[0].mode, 0xA0u);
  EXPECT_EQ(h[0].sector_size, 2048u);
  EXPECT_EQ(h[0].sector_read_pos_start, 0u);
  // The drive's read position counts bytes, 40 * 4 = 160, and the queue is used up by then, so no
  // data is available at the end.
  EXPECT_EQ(h[0].sector_read_pos_end, 160u);
  EXPECT_EQ(h[0].sector_available_start, 1u);
  EXPECT_EQ(h[0].sector_available_end, 0u);
  EXPECT_EQ(h[0].dpcr, dma_get_dpcr());
  EXPECT_EQ(cd_dma_log_get_total(), logged);  // no Setloc LBA: not logged
  int32_t lba = 0;
  // The index equals the total, one past the newest entry. lba is preset to 0 so that the -1 must
  // come from the call, and null is passed for the outputs that are not wanted.
  cd_dma_log_get_entry(logged, &lba, nullptr, nullptr);  // not written yet
  EXPECT_EQ(lba, -1);
}

}  // namespace
}  // namespace dmatest
