// Pads and memory cards end to end: the guest program sio (guest/tests/sio.c)
// boots through the test BIOS, polls pad 1 through the SIO0 registers until
// the buttons this test presses from a scripted frame appear, and saves one
// block to memory card 1 with the card protocol, no BIOS involved. The test
// then checks the card file on disk byte for byte.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include "mailbox.h"
#include "psx-runtime/core/memory_internal.h"
#include "psx-runtime/core/scheduler.h"
#include "psx-runtime/devices/sio.h"
#include "sio_card.h"
#include "tests/e2e/harness.h"

namespace {

namespace fs = std::filesystem;

uint32_t mailbox(int i) { return vor_e2e::read_word(MAILBOX_ADDR + 4u * (uint32_t)i); }

void script_pad(uint64_t frames) {
  if (frames == SIO_SCRIPT_FRAME) sio_set_pad_state_slot(0, SIO_SCRIPT_BUTTONS);
}

std::vector<uint8_t> read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

// The card the program should leave: blank, with the directory frame and the
// block of sio_card.h.
std::vector<uint8_t> expected_card() {
  std::vector<uint8_t> card(MEMCARD_IMAGE_BYTES);
  memcard_format(card.data());
  uint8_t* dir = card.data() + SIO_DIR_FRAME * MEMCARD_FRAME_BYTES;
  uint8_t sum = 0;
  for (int i = 0; i < 127; i++) sum ^= dir[i] = (uint8_t)SIO_DIR_BYTE(i);
  dir[127] = sum;
  for (unsigned f = 0; f < SIO_BLOCK_FRAMES; f++)
    for (unsigned i = 0; i < 128; i++)
      card[(SIO_BLOCK_FRAME + f) * MEMCARD_FRAME_BYTES + i] = (uint8_t)SIO_SAVE_BYTE(f, i, SIO_SCRIPT_BUTTONS);
  return card;
}

TEST(E2E_sio, ScriptedPadAndABlockSavedToTheCardFile) {
  const fs::path dir = fs::temp_directory_path() / ("e2e_sio_" + std::to_string(std::random_device{}()));
  fs::remove_all(dir);

  sio_init();
  sio_card_handoff_reset();
  sio_connect_pad(0);
  ASSERT_EQ(memcard_init_slots(dir.c_str(), nullptr, nullptr), 0);
  ASSERT_TRUE(memcard_is_present(0));
  ASSERT_EQ(fs::file_size(dir / "card1.mcd"), (uintmax_t)MEMCARD_IMAGE_BYTES) << "created blank";

  vor_e2e::HarnessOptions o;
  o.bios_path = VOR_E2E_BIOS;
  o.exe_path = VOR_E2E_EXE;
  o.with_sio = true;
  o.on_frame = script_pad;
  const vor_e2e::HarnessResult r = vor_e2e::run(o);
  ASSERT_EQ(r.init_error, 0);
  EXPECT_EQ(r.escape, (uint32_t)PSX_ESCAPE_END_OF_RUN);
  EXPECT_EQ(mailbox(0), (uint32_t)MB_MAGIC);
  EXPECT_EQ(mailbox(2), (uint32_t)MB_DONE);
  EXPECT_EQ(mailbox(4), 0u) << "first failure " << mailbox(5) << " mask 0x" << std::hex << mailbox(6);
  EXPECT_EQ(mailbox(3), (uint32_t)MB_CHECKS_SIO);
  EXPECT_EQ(mailbox(MB_RESULTS + 0), 0xFFFFu);
  EXPECT_EQ(mailbox(MB_RESULTS + 1), SIO_SCRIPT_BUTTONS);
  EXPECT_GT(mailbox(MB_RESULTS + 2), 1u) << "the buttons came with the scripted frame, not at once";
  std::printf("sio: %.3f M guest cycles, %llu frames, %u polls until the scripted buttons\n", r.cycles / 1e6,
              (unsigned long long)r.frames, mailbox(MB_RESULTS + 2));

  // The card file holds the save, every other byte as formatted.
  const std::vector<uint8_t> file = read_file(dir / "card1.mcd");
  const std::vector<uint8_t> want = expected_card();
  ASSERT_EQ(file.size(), want.size());
  size_t first_diff = 0;
  while (first_diff < file.size() && file[first_diff] == want[first_diff]) first_diff++;
  EXPECT_EQ(first_diff, file.size()) << "first differing byte";
  EXPECT_FALSE(fs::exists(dir / "card1.mcd.tmp"));
  EXPECT_EQ(memcard_write_failed(0), 0);
  MemcardSummary sum;
  ASSERT_EQ(memcard_summary_path((dir / "card1.mcd").c_str(), &sum), 0);
  EXPECT_EQ(sum.valid, 1);
  EXPECT_EQ(sum.used_blocks, 1);
  EXPECT_EQ(sum.used[0], 1);
  // Slot 2 was never written: still the blank card.
  std::vector<uint8_t> blank(MEMCARD_IMAGE_BYTES);
  memcard_format(blank.data());
  EXPECT_EQ(read_file(dir / "card2.mcd"), blank);

  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
