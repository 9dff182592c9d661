// The guest-save sandbox against the real memory-card store and save-state
// slots in a temporary folder: a guest's writes land under the save root's
// "netplay" folder and shutdown gives the player back exactly the folder and
// card files it had; the host seat is never redirected.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>

#include "netplay_test_support.h"
#include "platform/file.h"
#include "psx-runtime/devices/sio.h"
#include "psx-runtime/savestate/savestate.h"

namespace {

namespace fs = std::filesystem;
using namespace np_test;
using vor_netplay::g_np;

constexpr uint32_t kBiosSum = 0x1234ABCDu;
constexpr uint32_t kEntry = 0x80010000u;
constexpr uint32_t kWordsum = 0x00C0FFEEu;

std::string card_path(int card) {
  char path[MEMCARD_PATH_MAX] = {0};
  memcard_debug_info(card, path, nullptr, nullptr, nullptr);
  return path;
}

class NetplaySandbox : public NetplayTest {
 protected:
  fs::path root;

  void SetUp() override {
    NetplayTest::SetUp();
    char tmpl[] = "/tmp/vor_np_sandbox_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    fs::create_directories(root / "cards");
    // Two formatted cards, each with a mark of its own in frame 1.
    for (int card = 1; card <= 2; card++) {
      std::string image(MEMCARD_IMAGE_BYTES, '\0');
      memcard_format(reinterpret_cast<uint8_t*>(image.data()));
      image[MEMCARD_FRAME_BYTES + 10] = (char)(0x40 + card);
      const std::string path = (root / "cards" / ("card" + std::to_string(card) + ".mcd")).string();
      ASSERT_EQ(plat_file_write_atomic(path.c_str(), image.data(), image.size(), nullptr, 0), 0);
    }
    ASSERT_EQ(memcard_init_slots((root / "cards").c_str(), nullptr, nullptr), 0);
    savestate_configure((root / "saves").c_str(), kBiosSum, kEntry, "openbios", kWordsum);
    write_slot(3, "the player's own slot");
  }

  void TearDown() override {
    NetplayTest::TearDown();
    savestate_configure(nullptr, 0, 0, nullptr, 0);
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  static void write_slot(int slot, const std::string& bytes) {
    char path[1024];
    ASSERT_EQ(savestate_slot_path(slot, path, sizeof path), 1);
    fs::create_directories(fs::path(path).parent_path());
    ASSERT_EQ(plat_file_write_atomic(path, bytes.data(), bytes.size(), nullptr, 0), 0);
  }

  static void start_seat(int seat) {
    PsxNetplayConfig c = block();
    c.local_slot = seat;
    std::snprintf(c.bind, sizeof c.bind, "%s", free_loopback_endpoint().c_str());
    captured([&] { ASSERT_EQ(psx_netplay_start(&c), 0); });
  }

  // What the match writes: a card frame on each card and a save slot.
  static void play_and_save() {
    uint8_t frame[MEMCARD_FRAME_BYTES];
    for (int card = 0; card < 2; card++) {
      std::memset(frame, 0x70 + card, sizeof frame);
      ASSERT_EQ(memcard_write_sector(card, 5, frame), 0);
    }
    memcard_flush_all();
    write_slot(3, "written during the match");
  }
};

TEST_F(NetplaySandbox, a_guest_writes_into_the_sandbox_and_shutdown_restores_the_players_saves) {
  const auto before = snapshot(root.string());
  const std::string dir_before = savestate_dir();
  const std::string card1 = card_path(0), card2 = card_path(1);
  ASSERT_EQ(dir_before, (root / "saves" / "openbios").string());

  start_seat(1);
  const std::string out = captured([] { psx_netplay_bind_guest_saves(); });
  const fs::path sandbox = root / "saves" / "netplay";
  EXPECT_EQ(out, "tarvel: netplay guest sandbox -> " + sandbox.string() + "\n");
  EXPECT_EQ(savestate_dir(), sandbox.string());
  EXPECT_EQ(card_path(0), (sandbox / "card1.mcd").string());
  EXPECT_EQ(card_path(1), (sandbox / "card2.mcd").string());
  uint32_t bios = 0, entry = 0;
  savestate_get_integrity(&bios, &entry);
  EXPECT_EQ(bios, kBiosSum);
  EXPECT_EQ(entry, kEntry);
  // The guest starts from its own cards' contents.
  std::string copy;
  ASSERT_EQ(plat_file_read_string((sandbox / "card1.mcd").string(), 1u << 20, copy), PLAT_FILE_OK);
  EXPECT_EQ(copy, before.at("cards/card1.mcd"));
  psx_netplay_bind_guest_saves();  // bound already: nothing more
  EXPECT_EQ(savestate_dir(), sandbox.string());

  play_and_save();
  char slot[1024];
  ASSERT_EQ(savestate_slot_path(3, slot, sizeof slot), 1);
  EXPECT_EQ(fs::path(slot).parent_path(), sandbox) << "no BIOS folder under the sandbox";
  captured([] { psx_netplay_shutdown(); });

  EXPECT_EQ(savestate_dir(), dir_before);
  EXPECT_EQ(std::string(savestate_root_dir()), (root / "saves").string());
  EXPECT_STREQ(savestate_bios_token(), "openbios");
  EXPECT_EQ(card_path(0), card1);
  EXPECT_EQ(card_path(1), card2);
  // The player's files are byte for byte what they were; the match's writes
  // are in the sandbox only.
  auto after = snapshot(root.string());
  for (auto it = after.begin(); it != after.end();) it = it->first.rfind("saves/netplay/", 0) == 0 ? after.erase(it) : ++it;
  EXPECT_EQ(after, before);
  // The cards in play are the player's again.
  uint8_t frame[MEMCARD_FRAME_BYTES];
  ASSERT_EQ(memcard_read_sector(0, 1, frame), 0);
  EXPECT_EQ(frame[10], 0x41);
  ASSERT_EQ(memcard_read_sector(0, 5, frame), 0);
  EXPECT_NE(frame[0], 0x70);
}

TEST_F(NetplaySandbox, the_host_seat_and_a_missing_session_touch_neither_folder_nor_cards) {
  const auto before = snapshot(root.string());
  const std::string dir_before = savestate_dir();
  const std::string card1 = card_path(0);
  psx_netplay_bind_guest_saves();  // no session
  EXPECT_EQ(savestate_dir(), dir_before);

  start_seat(0);
  const std::string out = captured([] { psx_netplay_bind_guest_saves(); });
  EXPECT_EQ(out, "");
  EXPECT_EQ(savestate_dir(), dir_before);
  EXPECT_EQ(card_path(0), card1);
  EXPECT_EQ(g_np.sandbox_bound, 0);
  captured([] { psx_netplay_shutdown(); });
  EXPECT_EQ(savestate_dir(), dir_before);
  EXPECT_EQ(card_path(0), card1);
  EXPECT_FALSE(fs::exists(root / "saves" / "netplay"));
  EXPECT_EQ(snapshot(root.string()), before);
}

}  // namespace
