// The launcher's memory cards: the blank card it writes against the card
// layout byte for byte and as the card store's summary reads it, a new card
// over an existing one, a card the host rejects, a folder or FIFO picked as
// a card, the insert switches, and slot numbers outside 0 and 1.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "launcher/launcher_model.h"
#include "launcher/launcher_setup.h"
#include "platform/file.h"
#include "platform/platform.h"
#include "psx-runtime/devices/sio.h"
#include "tests/cdrom/disc_fixtures.h"

namespace {

namespace fs = std::filesystem;
using disc_fixtures::Bytes;
using disc_fixtures::read_file;
using disc_fixtures::TempDir;
using disc_fixtures::write_file;

// 131072 bytes are 1024 frames of 128 bytes, or 16 blocks of 8192. Block 0 holds the card's own
// tables in its 64 frames, which leaves 15 blocks for saves.
constexpr size_t kCard = 131072, kFrame = 128;

// The blank card, laid out from the card format's table.
Bytes expected_blank_card() {
  Bytes card(kCard, 0x00);
  std::memset(card.data() + 8192, 0xFF, kCard - 8192);  // blocks 1 to 15
  card[0] = 'M';
  card[1] = 'C';
  // The checksum of the header frame: 'M' is 0x4D, 'C' is 0x43, and their XOR is 0x0E, with zeros
  // between them and the end.
  card[127] = 0x0E;
  for (size_t f = 1; f <= 15; f++) {  // directory: free, no next block
    uint8_t* p = card.data() + f * kFrame;
    p[0] = 0xA0;
    p[8] = p[9] = 0xFF;
    // Again the XOR of the frame: the two 0xFF bytes cancel out and 0xA0 remains.
    p[127] = 0xA0;
  }
  for (size_t f = 16; f <= 35; f++) {  // broken-sector list: none
    uint8_t* p = card.data() + f * kFrame;
    std::memset(p, 0xFF, 4);
    p[8] = p[9] = 0xFF;
    // Here every 0xFF has a partner, four at the start and two at bytes 8 and 9, so the checksum
    // is 0.
    p[127] = 0x00;
  }
  // Frame 63 repeats the header, so the copy has to come after frame 0 is complete, checksum
  // included.
  std::memcpy(card.data() + 63 * kFrame, card.data(), kFrame);
  return card;
}

// The host's inspector, as the host builds it on the card store's summary.
struct Inspector {
  // 0 makes the inspector refuse every card, whatever the file holds.
  int result = 1;
  std::vector<std::string> paths;
};
// The inspect callback receives only a path and an output record, so the test's state has to be
// reached through a global that Cards sets and clears.
Inspector* s_inspector = nullptr;
int store_inspect(const char* path, RecompLauncherCMemcard* out) {
  // Logged before any refusal, so the list counts attempts and not just the cards that were read.
  s_inspector->paths.push_back(path);
  if (!s_inspector->result) return 0;
  MemcardSummary summary;
  if (memcard_summary_path(path, &summary) != 0) return 0;
  out->valid = summary.valid;
  out->used_blocks = summary.used_blocks;
  for (int i = 0; i < 15; i++) out->block_used[i] = summary.used[i];
  return 1;
}

struct Cards {
  TempDir dir;
  Inspector inspector;
  RecompLauncherCSettings block{};
  RecompLauncherCConfig config{};
  // Held on the heap and reused: building again initialises the same object, so references from an
  // earlier build() see the new state.
  std::unique_ptr<LauncherModel> model = std::make_unique<LauncherModel>();
  Cards() {
    // Has to be in place before build(), because initialising the model already inspects the cards
    // named in the settings.
    s_inspector = &inspector;
    config.system_title = "PLAYSTATION";
    config.inspect_memcard = store_inspect;
    block.rewind_depth = 50;
    block.rewind_interval = 15;
  }
  ~Cards() { s_inspector = nullptr; }
  LauncherModel& build() {
    launcher_model_init(model.get(), &block, &config, nullptr);
    return *model;
  }
};

// A card with save blocks 1 and 3 in use.
Bytes card_with_saves() {
  Bytes card = expected_blank_card();
  // Directory frame n describes save block n, and 0x51 in its first byte marks that block as the
  // start of a save.
  card[1 * kFrame] = 0x51;
  card[3 * kFrame] = 0x51;
  return card;
}

TEST(LauncherCards, blank_card_matches_the_layout_and_reads_as_fifteen_free_blocks) {
  TempDir dir;
  const fs::path path = dir / "card.mcd";
  ASSERT_EQ(launcher_memcard_format_file(path.c_str()), 0);
  const Bytes card = read_file(path);
  ASSERT_EQ(card.size(), kCard);
  // Compared as a bool, so a mismatch does not print 131072 bytes twice.
  EXPECT_TRUE(card == expected_blank_card());
  EXPECT_EQ(card[127], 0x0E);
  EXPECT_EQ(card[kFrame + 127], 0xA0);
  EXPECT_EQ(card[16 * kFrame + 127], 0x00);
  EXPECT_EQ(std::memcmp(card.data() + 63 * kFrame, card.data(), kFrame), 0);
  // Each frame's byte 127 is the XOR of its bytes 0 to 126.
  for (size_t f = 0; f < 64; f++) {
    uint8_t x = 0;
    for (size_t i = 0; i < 127; i++) x ^= card[f * kFrame + i];
    EXPECT_EQ(card[f * kFrame + 127], x) << "frame " << f;
  }

  MemcardSummary summary;
  ASSERT_EQ(memcard_summary_path(path.c_str(), &summary), 0);
  EXPECT_EQ(summary.valid, 1);
  EXPECT_EQ(summary.used_blocks, 0);
  EXPECT_EQ(summary.block_count - summary.used_blocks, 15);

  EXPECT_EQ(launcher_memcard_format_file(""), -1);
  EXPECT_EQ(launcher_memcard_format_file(nullptr), -1);
  // card.mcd is a regular file, so nothing can be created beneath it and the write has to report
  // failure.
  EXPECT_EQ(launcher_memcard_format_file((dir / "card.mcd" / "under_a_file.mcd").c_str()), -1);
}

TEST(LauncherCards, the_strip_follows_the_picked_card_and_a_new_card_replaces_it) {
  Cards c;
  const fs::path saves = c.dir / "saves.mcd";
  write_file(saves, card_with_saves());
  std::snprintf(c.block.card1, sizeof c.block.card1, "%s", saves.c_str());
  LauncherModel& m = c.build();
  // Block n is bit n - 1: block 1 sets bit 0, block 3 sets bit 2, which gives 0b101.
  EXPECT_EQ(launcher_model_memcard_blocks_used(&m, 0), 0b101) << "blocks 1 and 3";
  EXPECT_EQ(launcher_model_memcard_blocks_used(&m, 1), 0) << "no card path";
  // One inspection for two slots, since a slot without a path is not shown to the inspector.
  EXPECT_EQ(c.inspector.paths, std::vector<std::string>{saves.string()});

  launcher_model_new_memcard(&m, 0, saves.c_str());
  EXPECT_TRUE(read_file(saves) == expected_blank_card()) << "the existing card is replaced";
  EXPECT_EQ(launcher_model_memcard_blocks_used(&m, 0), 0) << "15 free blocks";
  EXPECT_EQ(m.memcard_inspected[0], 1);

  const fs::path fresh = c.dir / "fresh.mcd";
  launcher_model_new_memcard(&m, 1, fresh.c_str());
  // A successful new card is also put into the slot, so no separate call to set the path is
  // needed.
  EXPECT_EQ(std::string(m.settings.card2), fresh.string());
  EXPECT_EQ(m.memcard_inspected[1], 1);

  // A card that cannot be written changes nothing.
  const std::string before = m.settings.card2;
  launcher_model_new_memcard(&m, 1, (c.dir / "missing" / "x.mcd").c_str());
  EXPECT_EQ(std::string(m.settings.card2), before);
  launcher_model_new_memcard(&m, 1, "");
  EXPECT_EQ(std::string(m.settings.card2), before);
  const std::string too_long = (c.dir / std::string(600, 'n')).string();
  launcher_model_new_memcard(&m, 1, too_long.c_str());
  EXPECT_EQ(std::string(m.settings.card2), before) << "a path the settings cannot hold";
}

// The strip depends on the latest inspection, not on the mask alone. The file is the same both
// times, and only the inspector's answer changes between the two calls.
TEST(LauncherCards, a_rejected_card_draws_an_empty_strip) {
  Cards c;
  const fs::path saves = c.dir / "saves.mcd";
  write_file(saves, card_with_saves());
  LauncherModel& m = c.build();
  launcher_model_set_memcard_path(&m, 0, saves.c_str());
  ASSERT_EQ(launcher_model_memcard_blocks_used(&m, 0), 0b101);
  c.inspector.result = 0;
  launcher_model_set_memcard_path(&m, 0, saves.c_str());
  EXPECT_EQ(launcher_model_memcard_blocks_used(&m, 0), 0);
  EXPECT_EQ(m.memcard_used_mask[0], 0b101) << "kept, but no longer counts";
  launcher_model_set_memcard_path(&m, 0, nullptr);
  EXPECT_STREQ(m.settings.card1, "");

  // Without an inspector nothing is drawn.
  c.config.inspect_memcard = nullptr;
  std::snprintf(c.block.card1, sizeof c.block.card1, "%s", saves.c_str());
  // The same object as m, initialised again from the changed config. The card path is set, so the
  // empty strip comes from the absent inspector.
  LauncherModel& bare = c.build();
  EXPECT_EQ(launcher_model_memcard_blocks_used(&bare, 0), 0);
}

TEST(LauncherCards, a_folder_or_fifo_picked_as_a_card_draws_an_empty_strip_at_once) {
  Cards c;
  const fs::path fifo = c.dir / "pipe.mcd";
  // The argument list ends with a null pointer, and the 5000 is the time limit in milliseconds for
  // creating the FIFO.
  const char* argv[] = {"mkfifo", fifo.c_str(), nullptr};
  int code = -1;
  char out[128];
  ASSERT_EQ(plat_run_capture(argv, nullptr, 5000, &code, out, sizeof out), 1);
  fs::create_directories(c.dir / "folder.mcd");
  LauncherModel& m = c.build();
  for (const fs::path& p : {fifo, c.dir / "folder.mcd"}) {
    const uint64_t start = plat_mono_ms();
    launcher_model_set_memcard_path(&m, 1, p.c_str());
    EXPECT_LT(plat_mono_ms() - start, 1000u);
    EXPECT_EQ(launcher_model_memcard_blocks_used(&m, 1), 0);
  }
  // Both paths reached the inspector, so the launcher does not filter them out first. The quick
  // refusal comes from the card store's own read.
  EXPECT_EQ(c.inspector.paths.size(), 2u);
}

TEST(LauncherCards, switches_and_slots_outside_the_two) {
  Cards c;
  c.block.enable1 = 7;
  c.block.enable2 = -1;
  LauncherModel& m = c.build();
  // Set again after the build, so that the switch is tested on a raw 7. Any value but 0 counts as
  // inserted: the first toggle gives 0, the second 1.
  m.settings.enable1 = 7;
  launcher_model_toggle_memcard(&m, 0);
  EXPECT_EQ(m.settings.enable1, 0);
  launcher_model_toggle_memcard(&m, 0);
  EXPECT_EQ(m.settings.enable1, 1);
  EXPECT_EQ(m.settings.enable2, 0) << "a removed card from the host";
  launcher_model_toggle_memcard(&m, 1);
  EXPECT_EQ(m.settings.enable2, 1);

  // A byte copy of the whole model, padding included, so a stray write through a bad slot index
  // shows up wherever in the model it lands.
  std::vector<uint8_t> before(sizeof m);
  std::memcpy(before.data(), &m, sizeof m);
  const fs::path never = c.dir / "never.mcd";
  for (int slot : {2, 3, -1}) {
    launcher_model_toggle_memcard(&m, slot);
    launcher_model_set_memcard_path(&m, slot, never.c_str());
    launcher_model_new_memcard(&m, slot, never.c_str());
    lm_inspect_memcard(&m, slot);
    EXPECT_EQ(launcher_model_memcard_blocks_used(&m, slot), 0);
  }
  EXPECT_EQ(std::memcmp(before.data(), &m, sizeof m), 0);
  // A new card on a slot outside 0 and 1 must stop before formatting, otherwise the file would be
  // left behind although no slot uses it.
  EXPECT_FALSE(fs::exists(never));
  EXPECT_EQ(launcher_model_memcard_blocks_used(nullptr, 0), 0);
}

}  // namespace
