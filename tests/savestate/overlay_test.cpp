// The slot menu and rewind strip pictures: golden hashes of fixed scenes
// (VOR_UPDATE_GOLDENS=1 rewrites them), the visible slot window, empty slots,
// the font's case and fallback rules, and the strip with and without entries.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "psx-runtime/savestate/savestate.h"
#include "tests/savestate/stub_machine.h"

namespace {

namespace fs = std::filesystem;

// The same pair goes to the slot configuration, the saved slot and the rewind configuration, so
// that they all describe one game.
constexpr uint32_t kBios = 0x2222u, kEntry = 0x80010000u;
// Returned by the keymap_label hook. It is a global because the hook is a lambda without captures;
// null makes the menu use its fallback label.
const char* g_label = nullptr;

// 64-bit FNV-1a over the pixels' bytes in memory order, so the hashes depend on the host's byte
// order. n counts pixels, hence n * 4 bytes.
uint64_t fnv1a(const uint32_t* px, size_t n) {
  uint64_t h = 0xCBF29CE484222325ull;
  const uint8_t* b = reinterpret_cast<const uint8_t*>(px);
  for (size_t i = 0; i < n * 4; i++) h = (h ^ b[i]) * 0x100000001B3ull;
  return h;
}

// Opens the menu at the slot and copies the picture, so results of several calls can be compared
// after the module has drawn again. The checks are EXPECT because gtest's ASSERT cannot be used in
// a function that returns a value; a null picture gives an empty vector.
std::vector<uint32_t> menu_image(int slot) {
  psx_savestate_menu_set_state(1, slot);
  const uint32_t* px = nullptr;
  int w = 0, h = 0;
  EXPECT_EQ(psx_savestate_menu_overlay_image(&px, &w, &h), 1);
  EXPECT_EQ(w, 640);
  EXPECT_EQ(h, 480);
  return px ? std::vector<uint32_t>(px, px + 640 * 480) : std::vector<uint32_t>();
}

// The rewind strip must already be open, through psx_rewind_toggle(), for this to get a picture.
std::vector<uint32_t> strip_image() {
  const uint32_t* px = nullptr;
  int w = 0, h = 0;
  EXPECT_EQ(psx_rewind_overlay_image(&px, &w, &h), 1);
  EXPECT_EQ(w, 640);
  EXPECT_EQ(h, 176);
  return px ? std::vector<uint32_t>(px, px + 640 * 176) : std::vector<uint32_t>();
}

class Overlay : public ::testing::Test {
 protected:
  void SetUp() override {
    psx_savestate_reset();
    stub::install();
    PsxSaveStateHooks h{};
    h.keymap_label = [](int) { return g_label; };
    h.display_size = [](uint32_t* w, uint32_t* hh, int* b) { *w = 320, *hh = 240, *b = 0; };
    // The colour depends on both coordinates, so a test can work out which source pixel a
    // thumbnail sample came from: (1, 1) gives 0x010203 ^ 0x030201 = 0x020002.
    h.display_pixel = [](uint32_t x, uint32_t y) { return (x * 0x010203u) ^ (y * 0x030201u); };
    psx_savestate_set_hooks(&h);
    g_label = nullptr;
    savestate_configure(dir.c_str(), kBios, kEntry, "openbios", 0);
  }
  void TearDown() override {
    // Hooks and machine are process-wide, so they are cleared here to keep one test's set-up from
    // reaching the next.
    psx_savestate_reset();
    psx_savestate_set_hooks(nullptr);
    boot_state_set_machine(nullptr);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // Slot 0 saved with a thumbnail, at a fixed time (the test runs in UTC).
  void save_slot0() {
    CPUState cpu;
    stub::fill_cpu(cpu, 1);
    char path[1100];
    ASSERT_EQ(savestate_slot_path(0, path, sizeof path), 1);
    ASSERT_EQ(boot_state_save(&cpu, kBios, kEntry, path), 1);
    ASSERT_EQ(savestate_capture_thumb(0), 1);
    const auto when = std::chrono::sys_seconds(std::chrono::seconds(1767225600));  // 2026-01-01 00:00 UTC
    // Done last, since writing the slot file would set its time again.
    fs::last_write_time(path, std::chrono::file_clock::from_sys(when));
  }
  fs::path dir = fs::temp_directory_path() / ("overlay_" + std::to_string(std::random_device{}()));
};

std::string golden_path(const char* name) {
  return std::string(VOR_SOURCE_DIR) + "/tests/savestate/golden/" + name + ".txt";
}

// In update mode the file is rewritten first and then read back through the same comparison. The
// inner scope closes the stream, so the new content is on disk before it is read.
void check_goldens(const char* file, const std::map<std::string, uint64_t>& got) {
  const std::string path = golden_path(file);
  const char* update = std::getenv("VOR_UPDATE_GOLDENS");
  if (update && update[0] == '1') {
    std::ofstream f(path);
    f << "# FNV-1a of the slot menu and rewind strip pictures of the overlay test's scenes.\n";
    // The map iterates in name order, which keeps the file's line order stable between updates.
    for (const auto& [name, hash] : got) f << name << " " << std::hex << hash << "\n";
  }
  std::ifstream f(path);
  std::map<std::string, uint64_t> want;
  for (std::string line; std::getline(f, line);) {
    if (line.empty() || line[0] == '#') continue;
    const size_t sp = line.find(' ');
    // Splits at the first space: "menu_slot0 1a2b" stores 0x1a2b under menu_slot0.
    want[line.substr(0, sp)] = std::stoull(line.substr(sp + 1), nullptr, 16);
  }
  // A name missing from the file reads as 0 through operator[], so a scene without a golden fails
  // unless its hash is 0. Extra names in the file are not checked.
  for (const auto& [name, hash] : got) EXPECT_EQ(hash, want[name]) << name << " against " << path;
}

TEST_F(Overlay, MenuShowsThreeSlotsAroundTheSelectionAndMatchesItsGoldens) {
  save_slot0();
  std::map<std::string, uint64_t> got;
  // One selection each for the first window, a middle one and the last.
  for (int slot : {0, 5, 11}) {
    const std::vector<uint32_t> img = menu_image(slot);
    got["menu_slot" + std::to_string(slot)] = fnv1a(img.data(), img.size());
  }
  // Slot 0 selected: its row shows the thumbnail, slot 2's the empty box.
  const std::vector<uint32_t> first = menu_image(0);
  // The sample lies 4 pixels right and 10 down inside a 136 by 102 box showing a 128 by 96
  // thumbnail. Integer division gives thumbnail pixel (3, 9), then display pixel (7, 22), so the
  // expected colour is 0xFF000000 | (0x070E15 ^ 0x422C16) = 0xFF452203.
  const uint32_t tx = 4 * 128 / 136, ty = 10 * 96 / 102;
  EXPECT_EQ(first[(61 + 10) * 640 + 150], 0xFF000000u | ((tx * 320 / 128 * 0x010203u) ^ (ty * 240 / 96 * 0x030201u)));
  // Rows are 114 pixels apart, so the third row's box is sampled at y = 228 + 61 + 5 = 294.
  EXPECT_EQ(first[(2 * 114 + 61 + 5) * 640 + 150], 0xFF242A35u) << "an empty slot's box";
  // Slots 1 and 0 show the same window (01-03), slot 11 and 10 too (10-12).
  EXPECT_EQ(menu_image(1)[42 * 640 + 40], menu_image(0)[42 * 640 + 40]);
  const std::vector<uint32_t> s10 = menu_image(10), s11 = menu_image(11);
  // Only a strip 96 pixels wide and 8 high in the first row is compared, because the selection
  // differs between the two pictures.
  for (int y = 42; y < 50; y++)
    for (int x = 24; x < 24 + 8 * 12; x++) ASSERT_EQ(s10[y * 640 + x], s11[y * 640 + x]) << x << "," << y;
  check_goldens("overlay_menu", got);
}

TEST_F(Overlay, LabelsUseUpperCaseGlyphsAndQuestionMarksForOtherCharacters) {
  const std::vector<uint32_t> fallback = menu_image(3);
  g_label = "f7";
  // Closed after each label change so that menu_image() opens the menu afresh, rather than setting
  // the same open state and slot again.
  psx_savestate_menu_set_state(0, 3);
  EXPECT_EQ(menu_image(3), fallback) << "lower case drawn as upper case; F7 is the fallback label";
  g_label = "~";
  psx_savestate_menu_set_state(0, 3);
  const std::vector<uint32_t> tilde = menu_image(3);
  g_label = "?";
  psx_savestate_menu_set_state(0, 3);
  EXPECT_EQ(menu_image(3), tilde);
  // Without this, the equality above would also hold if the label were not drawn at all.
  EXPECT_NE(tilde, fallback);
  psx_savestate_menu_set_state(0, 3);
  EXPECT_EQ(psx_savestate_menu_overlay_image(nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(psx_savestate_menu_needs_present(), 0);
}

TEST_F(Overlay, StripShowsTheEntriesOrSaysThereAreNone) {
  psx_rewind_set_enabled(1);
  psx_rewind_set_interval(1);
  // Keeps anything the configure call prints out of the test's output.
  testing::internal::CaptureStdout();
  psx_rewind_configure(kBios, kEntry);
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(psx_rewind_toggle(), 1);
  // Tick values are fixed and only rise through the test, so the pictures do not depend on the
  // real clock.
  psx_rewind_present_tick(1);
  psx_rewind_present_tick(500);
  const std::vector<uint32_t> empty = strip_image();
  EXPECT_EQ(empty[60 * 640 + 300], 0xE0101218u) << "no thumbnails";
  psx_rewind_toggle();
  psx_rewind_present_tick(600);
  psx_rewind_present_tick(900);
  CPUState cpu;
  stub::fill_cpu(cpu, 2);
  // With an interval of 1, each pass notes a frame and then polls, building up the entries the
  // next strip shows.
  for (int i = 0; i < 5; i++) {
    psx_rewind_note_frame();
    psx_rewind_poll(&cpu, 0x80020000);
  }
  ASSERT_EQ(psx_rewind_toggle(), 1);
  psx_rewind_present_tick(1000);
  psx_rewind_present_tick(1500);
  const std::vector<uint32_t> five = strip_image();
  EXPECT_EQ(five[18 * 640 + 258], 0xFFFFD24Du) << "the selected entry's accent border";
  // Two pixels in from the border sample on both axes. This is display pixel (0, 0), where the
  // hook's formula gives 0, leaving only the opaque alpha.
  EXPECT_EQ(five[20 * 640 + 260], 0xFF000000u) << "the selected thumbnail's first pixel";
  // No tick follows the move, so the difference below must come from the selection alone.
  psx_rewind_move(-2);
  const std::vector<uint32_t> moved = strip_image();
  EXPECT_NE(moved, five) << "a new selection redraws";
  check_goldens("overlay_strip", {{"strip_empty", fnv1a(empty.data(), empty.size())},
                 {"strip_five", fnv1a(five.data(), five.size())},
                 {"strip_five_moved", fnv1a(moved.data(), moved.size())}});
}

}  // namespace
