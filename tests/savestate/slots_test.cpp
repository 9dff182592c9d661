// Save slots in a temporary folder: names and folders, the one-time move of
// older files into the per-BIOS folders, slot writes from outside that are
// checked first and keep the previous file, and thumbnails.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/file.h"
#include "psx-runtime/savestate/savestate.h"
#include "tests/savestate/stub_machine.h"
#include "tests/support/fifo_trap.h"

namespace {

namespace fs = std::filesystem;

// Exercises the slot files in a real temporary folder. savestate_configure fixes the root, the
// per-BIOS folder and the file names, and moves older files. The slot, thumbnail and image writers
// then go through a .tmp name before the final one, so a failed step is checked by comparing the
// old bytes and looking for leftovers. The module's state is global: the fixture resets it around
// each test, and a slot has no path until the test has called configure.
constexpr uint32_t kBios = 0x0BADF00Du, kEntry = 0x80010000u, kWordSum = 0x0BADF00Du;

struct TempDir {
  fs::path path = fs::temp_directory_path() / ("slots_" + std::to_string(std::random_device{}()));
  TempDir() { fs::create_directories(path); }
  // As a fixture member this is destroyed after TearDown, so the folder goes once the module has
  // been reset. The error_code form does not throw, which in a destructor would end the process.
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

void write_bytes(const fs::path& p, const std::vector<uint8_t>& b) {
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char*>(b.data()), (std::streamsize)b.size());
}

std::vector<uint8_t> read_bytes(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

std::vector<uint8_t> header(uint32_t magic, uint32_t version, uint32_t bios) {
  // 36 zero bytes with three 32-bit words laid over the start, in the host's byte order: magic at
  // 0, version at 4, BIOS value at 8. There is no state behind it, yet it is enough for the move
  // to tell which folder a file belongs in.
  std::vector<uint8_t> b(36, 0);
  std::memcpy(b.data(), &magic, 4);
  std::memcpy(b.data() + 4, &version, 4);
  std::memcpy(b.data() + 8, &bios, 4);
  return b;
}

std::string path_of(int slot) {
  // An empty string stands for a slot that was refused a path, so the tests can compare refusals
  // in the same way as names.
  char buf[1100];
  return savestate_slot_path(slot, buf, sizeof buf) ? buf : "";
}

// The image of the stub machine filled from seed (its CPU from 5).
std::vector<uint8_t> stub_image(int seed) {
  CPUState cpu;
  stub::fill_cpu(cpu, 5);
  stub::fill(seed);
  uint8_t* image = nullptr;
  size_t n = 0;
  // An empty result means the save failed, which callers have to check before using it. The stub
  // machine stays filled from seed afterwards.
  if (boot_state_save_buffer(&cpu, kBios, kEntry, &image, &n) != 1) return {};
  const std::vector<uint8_t> bytes(image, image + n);
  std::free(image);
  return bytes;
}

class Slots : public ::testing::Test {
 protected:
  void SetUp() override {
    psx_savestate_reset();
    psx_savestate_set_hooks(nullptr);
    stub::install();
  }
  void TearDown() override {
    psx_savestate_reset();
    boot_state_set_machine(nullptr);
  }
  TempDir dir;
};

TEST_F(Slots, NamesCarryEntryPcDiscAndTwoDigitSlot) {
  EXPECT_EQ(savestate_slot_path(0, nullptr, 0), 0);
  char buf[64];
  EXPECT_EQ(savestate_slot_path(0, buf, sizeof buf), 0) << "not configured";
  savestate_configure(dir.path.c_str(), kBios, kEntry, "openbios", kWordSum);
  const std::string folder = (dir.path / "openbios").string();
  EXPECT_EQ(savestate_dir(), folder);
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_EQ(path_of(3), folder + "/state_80010000_slot03.pst");
  EXPECT_EQ(path_of(11), folder + "/state_80010000_slot11.pst");
  EXPECT_EQ(path_of(12), "");
  EXPECT_EQ(path_of(-1), "");
  EXPECT_EQ(savestate_slot_exists(12), 0);
  EXPECT_EQ(savestate_capture_thumb(12), 0);
  EXPECT_EQ(savestate_write_slot(12, reinterpret_cast<const uint8_t*>("x"), 1), 0);
  // The test configures again after setting the scope, and the names then carry the disc part.
  // Scope 0 takes it out again.
  savestate_set_disc_scope(2);
  savestate_configure(dir.path.c_str(), kBios, kEntry, "openbios", kWordSum);
  EXPECT_EQ(path_of(3), folder + "/state_80010000_disc2_slot03.pst");
  savestate_set_disc_scope(0);
  savestate_configure("", kBios, kEntry, "openbios", kWordSum);
  EXPECT_EQ(path_of(0), "state_80010000_slot00.pst") << "no root: bare file names";
}

TEST_F(Slots, RootLosesTrailingSeparatorsButKeepsALoneSlash) {
  // The literal ends in two slashes and one backslash, and all three have to go.
  const std::string with_seps = dir.path.string() + "//\\";
  savestate_configure(with_seps.c_str(), kBios, kEntry, "", 0);
  EXPECT_EQ(savestate_root_dir(), dir.path.string());
  EXPECT_EQ(savestate_dir(), dir.path.string()) << "no BIOS token: slots in the root";
  // Stripping this slash would leave an empty root, which means no root at all and bare file
  // names.
  savestate_configure("/", kBios, kEntry, "", 0);
  EXPECT_STREQ(savestate_root_dir(), "/");
}

TEST_F(Slots, OlderRootFilesMoveIntoTheirBiosFolderOnce) {
  const fs::path root = dir.path;
  // The root holds several kinds of file. A header with this BIOS's value goes to openbios; a
  // different value, or a file too short for a header, goes to scph1001. Slot 03 finds a file
  // already at its target. The disc-named file and slot4, with its single digit, are left alone.
  write_bytes(root / "state_80010000_slot00.pst", header(BOOT_STATE_MAGIC, 7, kWordSum));
  write_bytes(root / "state_80010000_slot01.pst", {1, 2, 3});  // unreadable header
  write_bytes(root / "state_80010000_slot02.pst", header(BOOT_STATE_MAGIC, 7, 0x1111));
  write_bytes(root / "state_80010000_slot03.pst", header(BOOT_STATE_MAGIC, 7, kWordSum));
  write_bytes(root / "state_80010000_disc1_slot00.pst", header(BOOT_STATE_MAGIC, 7, kWordSum));
  write_bytes(root / "state_80010000_slot4.pst", header(BOOT_STATE_MAGIC, 7, kWordSum));
  fs::create_directories(root / "openbios");
  write_bytes(root / "openbios" / "state_80010000_slot03.pst", {9});  // already there
  testing::internal::CaptureStdout();
  savestate_configure(root.c_str(), kBios, kEntry, "openbios", kWordSum);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(fs::exists(root / "openbios" / "state_80010000_slot00.pst"));
  EXPECT_TRUE(fs::exists(root / "scph1001" / "state_80010000_slot01.pst"));
  EXPECT_TRUE(fs::exists(root / "scph1001" / "state_80010000_slot02.pst"));
  EXPECT_TRUE(fs::exists(root / "state_80010000_slot03.pst")) << "skipped: the target exists";
  EXPECT_EQ(read_bytes(root / "openbios" / "state_80010000_slot03.pst"), std::vector<uint8_t>{9});
  EXPECT_TRUE(fs::exists(root / "state_80010000_disc1_slot00.pst")) << "disc-named files never move";
  EXPECT_TRUE(fs::exists(root / "state_80010000_slot4.pst"));
  std::ifstream marker(root / ".pst_bios_isolated");
  const std::string text((std::istreambuf_iterator<char>(marker)), std::istreambuf_iterator<char>());
  // Slots 00, 01 and 02 are the 3 moved and slot 03 the 1 skipped. The disc-named file and slot4
  // appear in neither count.
  EXPECT_EQ(text, "tarvel-pst-bios-isolated-v1\nmoved=3\nskipped=1\n");
  EXPECT_NE(out.find("migrated 3 legacy .pst (skipped 1)"), std::string::npos) << out;
  // Once: with the marker in place nothing moves again.
  write_bytes(root / "state_80010000_slot05.pst", header(BOOT_STATE_MAGIC, 7, kWordSum));
  savestate_configure(root.c_str(), kBios, kEntry, "openbios", kWordSum);
  EXPECT_TRUE(fs::exists(root / "state_80010000_slot05.pst"));
}

TEST_F(Slots, LegacyNoticeOnlyWhenOlderNamesAreInAMultiDiscFolder) {
  savestate_set_disc_scope(1);
  testing::internal::CaptureStdout();
  savestate_configure(dir.path.c_str(), kBios, kEntry, "openbios", kWordSum);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // The first configure already made the openbios folder, so this can write into it. The name has
  // no disc part, and a single byte is enough to be counted, though it is no image.
  write_bytes(dir.path / "openbios" / "state_80010000_slot00.pst", {1});
  testing::internal::CaptureStdout();
  savestate_configure(dir.path.c_str(), kBios, kEntry, "openbios", kWordSum);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("1 savestate(s) in"), std::string::npos) << out;
}

TEST_F(Slots, ImagesFromOutsideAreCheckedBeforeTheyReplaceASlot) {
  savestate_configure(dir.path.c_str(), kBios, kEntry, "openbios", kWordSum);
  CPUState cpu;
  stub::fill_cpu(cpu, 5);
  stub::fill(5);
  uint8_t* image = nullptr;
  size_t n = 0;
  ASSERT_EQ(boot_state_save_buffer(&cpu, kBios, kEntry, &image, &n), 1);
  const std::vector<uint8_t> good(image, image + n);
  std::free(image);
  ASSERT_EQ(savestate_write_slot(4, good.data(), good.size()), 1);
  EXPECT_EQ(savestate_slot_exists(4), 1);
  char reason[256];
  EXPECT_EQ(savestate_slot_compatible(4, reason, sizeof reason), 1) << reason;
  uint8_t* back = nullptr;
  size_t back_n = 0;
  ASSERT_EQ(savestate_read_slot(4, &back, &back_n), 1);
  EXPECT_EQ(std::vector<uint8_t>(back, back + back_n), good);
  std::free(back);
  int64_t mtime = 0;
  EXPECT_EQ(savestate_slot_mtime(4, &mtime), 1);
  EXPECT_GT(mtime, 1600000000);
  // Damaged or foreign images never reach the file.
  std::vector<uint8_t> truncated(good.begin(), good.begin() + (long)good.size() / 2);
  std::vector<uint8_t> foreign = good;
  // Changes one bit of the word at offset 8, where header() puts the BIOS value, so the image has
  // its full length but does not match this BIOS.
  foreign[8] ^= 1;
  CPUState nowhere = cpu;
  nowhere.pc = 0;  // a load could not resume it
  // boot_state_save_buffer accepts a PC of 0, so the refusal has to come from
  // savestate_write_slot.
  ASSERT_EQ(boot_state_save_buffer(&nowhere, kBios, kEntry, &image, &n), 1);
  std::vector<uint8_t> unresumable(image, image + n);
  std::free(image);
  for (const std::vector<uint8_t>* bad : {&truncated, &foreign, &unresumable}) {
    EXPECT_EQ(savestate_write_slot(4, bad->data(), bad->size()), 0);
    EXPECT_EQ(read_bytes(path_of(4)), good);
  }
  EXPECT_EQ(savestate_slot_compatible(5, reason, sizeof reason), 0);
  EXPECT_STREQ(reason, "missing");
  EXPECT_FALSE(fs::exists(path_of(4) + ".tmp"));

  // A write that cannot open, or cannot move its file into place, fails
  // with the step that failed and leaves the slot as it was.
  struct Blocked {
    // The first folder sits at the temporary name, so the open fails. The second sits at the
    // slot's own name, so the temporary file is written but cannot be renamed over a folder.
    fs::path directory;  // a folder where the write needs a file
    const char* line;
  } blocked[] = {{path_of(4) + ".tmp", "savestate: write_slot fopen('"},
                 {path_of(4), "savestate: write_slot rename('"}};
  const std::vector<uint8_t> kept = read_bytes(path_of(4));
  // The real slot file is moved aside because the second case needs a folder at that very path; it
  // goes back after the loop.
  fs::rename(path_of(4), dir.path / "kept");
  for (const Blocked& b : blocked) {
    fs::create_directories(b.directory);
    testing::internal::CaptureStderr();
    EXPECT_EQ(savestate_write_slot(4, good.data(), good.size()), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(b.line), std::string::npos) << err;
    EXPECT_TRUE(fs::is_directory(b.directory));
    fs::remove_all(b.directory);
  }
  // In the rename case the temporary file had already been created, so the failing write has to
  // delete it itself.
  EXPECT_FALSE(fs::exists(path_of(4) + ".tmp"));
  fs::rename(dir.path / "kept", path_of(4));
  EXPECT_EQ(read_bytes(path_of(4)), kept);
}

// A slot image or thumbnail whose flush to the disk fails is not put in
// place: the old file stays, no temporary file is left, and the failure is
// said.
TEST_F(Slots, AFailedFlushKeepsTheOldSlotAndThumbnail) {
  savestate_configure(dir.path.c_str(), kBios, kEntry, "openbios", kWordSum);
  const std::vector<uint8_t> first = stub_image(5), second = stub_image(6);
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  // If both images had the same bytes, an unwanted replacement would look just like the old file
  // being kept.
  ASSERT_NE(first, second);
  ASSERT_EQ(savestate_write_slot(4, first.data(), first.size()), 1);
  ASSERT_EQ(savestate_capture_thumb(4), 1);
  const std::string thumb = path_of(4).substr(0, path_of(4).size() - 3) + "thumb";
  const std::vector<uint8_t> picture = read_bytes(thumb);

  // An armed failure is used up by one flush, so it is armed again for each of the three writers:
  // the slot write, the thumbnail, and boot_state_save, which is given the same slot's path.
  plat_file_fail_next_syncs(1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(savestate_write_slot(4, second.data(), second.size()), 0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("savestate: write_slot fsync('"), std::string::npos) << err;
  EXPECT_EQ(read_bytes(path_of(4)), first);

  plat_file_fail_next_syncs(1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(savestate_capture_thumb(4), 0);
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("thumbnail not saved"), std::string::npos) << err;
  EXPECT_NE(err.find("flush failed: Input/output error"), std::string::npos) << err;
  EXPECT_EQ(read_bytes(thumb), picture);

  CPUState cpu;
  stub::fill_cpu(cpu, 5);
  plat_file_fail_next_syncs(1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(boot_state_save(&cpu, kBios, kEntry, path_of(4).c_str()), 0);
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("savestate: cannot save " + path_of(4) + ": flush failed"), std::string::npos) << err;
  EXPECT_EQ(read_bytes(path_of(4)), first);
  EXPECT_FALSE(fs::exists(path_of(4) + ".tmp"));
  EXPECT_FALSE(fs::exists(thumb + ".tmp"));
  plat_file_fail_next_syncs(0);

  // The write that failed above now goes through, so a failed flush leaves nothing behind that
  // blocks the slot.
  ASSERT_EQ(savestate_write_slot(4, second.data(), second.size()), 1);
  EXPECT_EQ(read_bytes(path_of(4)), second);
}

// Adds x from bit 16 up and y at the bottom, so swapped axes or a wrong scale change the expected
// colour.
uint32_t display_pattern(uint32_t x, uint32_t y) { return 0x00102030u + x * 0x10000u + y; }

TEST_F(Slots, ThumbnailsRoundTripScaledFromTheDisplay) {
  savestate_configure(dir.path.c_str(), kBios, kEntry, "openbios", kWordSum);
  PsxSaveStateHooks h{};
  // Static, so the captureless display_size lambda can read it. It is assigned separately because
  // a static's initialiser runs once, not on each run of the test.
  static int blanked;
  blanked = 0;
  // A height of 0 is taken as 240 lines, as the expected values below show.
  h.display_size = [](uint32_t* w, uint32_t* hh, int* b) { *w = 256, *hh = 0, *b = blanked; };
  h.display_pixel = display_pattern;
  psx_savestate_set_hooks(&h);
  ASSERT_EQ(savestate_capture_thumb(2), 1);
  std::vector<uint32_t> px(128 * 96);
  ASSERT_EQ(savestate_read_thumb(2, px.data(), 128, 96), 1);
  // A thumbnail pixel takes the display pixel at x * 256 / 128 and y * 240 / 96, rounded down,
  // with the top byte forced to 0xFF. For example, (127, 95) reads (254, 237).
  for (uint32_t y : {0u, 1u, 50u, 95u})
    for (uint32_t x : {0u, 3u, 127u})
      EXPECT_EQ(px[y * 128 + x], 0xFF000000u | display_pattern(x * 256 / 128, y * 240 / 96)) << x << "," << y;
  EXPECT_EQ(fs::file_size(path_of(2).substr(0, path_of(2).size() - 3) + "thumb"), (uintmax_t)SAVESTATE_THUMB_FILE_BYTES);
  blanked = 1;
  ASSERT_EQ(savestate_capture_thumb(2), 1);
  ASSERT_EQ(savestate_read_thumb(2, px.data(), 128, 96), 1);
  for (uint32_t p : px) ASSERT_EQ(p, 0xFF000000u) << "blanked: solid opaque black";
  // A request for 64 by 48 is refused, not scaled from the stored picture.
  EXPECT_EQ(savestate_read_thumb(2, px.data(), 64, 48), 0);
  EXPECT_EQ(savestate_read_thumb(3, px.data(), 128, 96), 0) << "absent";
  // A short thumbnail file reads as absent.
  const std::string thumb = path_of(2).substr(0, path_of(2).size() - 3) + "thumb";
  fs::resize_file(thumb, 1000);
  EXPECT_EQ(savestate_read_thumb(2, px.data(), 128, 96), 0);
}

// FIFOs where the slot files go: the image, its thumbnail and its temporary
// name never block the emulation thread. Reads see no slot; a save fails
// with its reason and leaves the FIFO as it was.
TEST_F(Slots, FifosAtTheSlotFilesNeverBlock) {
  savestate_configure(dir.path.c_str(), kBios, kEntry, "openbios", kWordSum);
  const std::string pst = path_of(6);
  const std::string thumb = pst.substr(0, pst.size() - 3) + "thumb";
  // Slot 6 has FIFOs at its image and thumbnail for the reads; slot 7 has one at its temporary
  // name for the two writes.
  test_support::FifoTrap image(pst), picture(thumb), temporary(path_of(7) + ".tmp");
  ASSERT_TRUE(image.made() && picture.made() && temporary.made());
  uint8_t* bytes = nullptr;
  size_t n = 0;
  EXPECT_EQ(savestate_read_slot(6, &bytes, &n), 0);
  char reason[64];
  EXPECT_EQ(savestate_slot_compatible(6, reason, sizeof reason), 0);
  EXPECT_STREQ(reason, "not a regular file");
  std::vector<uint32_t> px(128 * 96);
  EXPECT_EQ(savestate_read_thumb(6, px.data(), 128, 96), 0);
  CPUState cpu{};
  stub::fill_cpu(cpu, 3);
  // A PC that can be resumed, so the image passes the checks and the write gets as far as opening
  // the temporary file.
  cpu.pc = kEntry;
  uint8_t* good = nullptr;
  ASSERT_EQ(boot_state_save_buffer(&cpu, kBios, kEntry, &good, &n), 1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(savestate_write_slot(7, good, n), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  std::free(good);
  EXPECT_EQ(boot_state_save(&cpu, kBios, kEntry, path_of(7).c_str()), 0);
  for (test_support::FifoTrap* t : {&image, &picture, &temporary}) {
    t->disarm();
    EXPECT_FALSE(t->tripped()) << "blocked on a FIFO";
  }
  EXPECT_NE(err.find("savestate: write_slot fopen('" + path_of(7) + "') failed: not a regular file"),
            std::string::npos)
      << err;
  // The FIFO is still there, not deleted as a leftover, and since neither writer got as far as the
  // rename, slot 7 has no file.
  EXPECT_TRUE(fs::is_fifo(path_of(7) + ".tmp"));
  EXPECT_FALSE(fs::exists(path_of(7)));
}

}  // namespace
