// Memory cards: the blank formatted card and its file, the identify, read and
// write commands through the port with checksums and the FLAG byte, the
// store operations, and the file-failure cases (an unreadable existing file
// left alone, failed writes reported and retried, writes moved into place).
#include "platform/file.h"
#include "tests/devices/sio_fixture.h"
#include "tests/support/fifo_trap.h"

namespace sio_test {
namespace {

using Card = SioTest;

// 0x81 addresses the card, 0x53 is the identify command, and the six zeros are filler that clocks
// the rest of the reply out. The reply has one byte for each byte sent, so it is also eight long.
const std::vector<uint8_t> kIdentify = {0x81, 0x53, 0, 0, 0, 0, 0, 0};

// The bytes come from memcard_format itself, so comparing a file with this only shows that both
// agree. BlankFormattedCardLayout checks the actual contents.
std::vector<uint8_t> blank_card() {
  std::vector<uint8_t> c(MEMCARD_IMAGE_BYTES);
  memcard_format(c.data());
  return c;
}

// The step of 3 is odd, so the 128 bytes are all different modulo 256 and a shifted or repeated
// byte shows up. With seed 0x40 the first byte is 0x40 and the last is 0x40 + 381 = 445, stored as
// 0xBD.
std::vector<uint8_t> pattern_frame(uint8_t seed) {
  std::vector<uint8_t> d(128);
  for (int i = 0; i < 128; i++) d[i] = (uint8_t)(seed + i * 3);
  return d;
}

// There is no bounds check: the image must hold at least (frame + 1) * 128 bytes, so check the
// size of a file before slicing it.
std::vector<uint8_t> frame_of(const std::vector<uint8_t> &card, uint32_t frame) {
  return {card.begin() + frame * 128, card.begin() + frame * 128 + 128};
}

// Frames of the blank card: first bytes and check byte.
TEST_F(Card, BlankFormattedCardLayout) {
  const std::vector<uint8_t> c = blank_card();
  struct Row {
    uint32_t first, last;
    std::vector<uint8_t> head; // bytes 0..9
    uint8_t check;
  };
  // The ranges cover frames 0 to 1023 without a gap. The check byte is the XOR of bytes 0 to 126:
  // 'M' ^ 'C' = 0x4D ^ 0x43 = 0x0E, and in frames 1 to 15 the two 0xFF cancel and leave 0xA0. In
  // the 0xFF frames an odd count of 127 bytes leaves 0xFF.
  const Row rows[] = {
      {0, 0, {'M', 'C', 0, 0, 0, 0, 0, 0, 0, 0}, 0x0E},
      {1, 15, {0xA0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF}, 0xA0},
      {16, 35, {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0xFF, 0xFF}, 0x00},
      {36, 62, std::vector<uint8_t>(10, 0), 0x00},
      {63, 63, {'M', 'C', 0, 0, 0, 0, 0, 0, 0, 0}, 0x0E},
      {64, 1023, std::vector<uint8_t>(10, 0xFF), 0xFF},
  };
  for (const Row &r : rows) {
    for (uint32_t f = r.first; f <= r.last; f++) {
      const std::vector<uint8_t> fr = frame_of(c, f);
      EXPECT_EQ(std::vector<uint8_t>(fr.begin(), fr.begin() + 10), r.head) << "frame " << f;
      EXPECT_EQ(fr[127], r.check) << "frame " << f;
      const uint8_t fill = f >= 64 ? 0xFF : 0x00;
      // Bytes 0 to 9 are covered by the head and byte 127 by the check. ASSERT leaves the test at
      // the first wrong byte, so a bad fill does not print thousands of failures.
      for (int i = 10; i < 127; i++) ASSERT_EQ(fr[i], fill) << "frame " << f << " byte " << i;
    }
  }
}

TEST_F(Card, MissingCardFileIsCreatedBlank) {
  open_cards();
  for (const char *name : {"card1.mcd", "card2.mcd"}) {
    const std::vector<uint8_t> f = read_file(dir_ / name);
    ASSERT_EQ(f.size(), 131072u) << name;
    EXPECT_EQ(f, blank_card());
    EXPECT_EQ(frame_of(f, 0), frame_of(f, 63));
  }
  EXPECT_TRUE(memcard_is_present(0));
  EXPECT_TRUE(memcard_is_present(1));
  // Starts at 1 so that a call which never fills it in fails the check. A newly created card is
  // already on disk and so counts as clean.
  int32_t dirty = 1;
  memcard_debug_info(0, nullptr, nullptr, nullptr, &dirty);
  EXPECT_EQ(dirty, 0);
}

TEST_F(Card, FolderIsCreatedWithItsParents) {
  const fs::path nested = dir_ / "a" / "b" / "c";
  // None of the three folders exists yet, and the doubled slash at the end must not keep the file
  // from landing directly in the innermost one.
  memcard_init_slots((nested.string() + "//").c_str(), nullptr, nullptr);
  EXPECT_TRUE(fs::is_regular_file(nested / "card1.mcd"));
}

TEST_F(Card, FileOfTheWrongLengthLeavesTheSlotEmptyAndTheFileUnchanged) {
  // One byte short, one byte long and empty. The empty file matters because it could be mistaken
  // for a card still to be created. Card 2 is made in the first pass and simply reopened in the
  // later ones.
  for (size_t len : {131071u, 131073u, 0u}) {
    const std::vector<uint8_t> odd(len, 0x5A);
    write_file(dir_ / "card1.mcd", odd);
    open_cards();
    EXPECT_FALSE(memcard_is_present(0)) << len;
    EXPECT_TRUE(memcard_is_present(1));
    EXPECT_EQ(read_file(dir_ / "card1.mcd"), odd) << len;
    EXPECT_EQ(acks_of(exchange(kIdentify)), "00000000") << "no card: the 0x81 is not acknowledged";
  }
}

TEST_F(Card, DisabledSlotAndConfiguredPath) {
  const fs::path own = dir_ / "mine.mcd";
  // The slot configuration holds a bare pointer, so the string needs a name that outlives
  // memcard_init_slots. The pointer from a temporary string would dangle after its statement.
  const std::string own_path = own.string();
  MemcardSlotConfig one = {own_path.c_str(), 1};
  // A zero in the second field disables the slot: although a folder is given, no default card2.mcd
  // may be created for it.
  MemcardSlotConfig two = {nullptr, 0};
  memcard_init_slots(dir_.c_str(), &one, &two);
  EXPECT_TRUE(memcard_is_present(0));
  EXPECT_TRUE(fs::exists(own));
  EXPECT_FALSE(memcard_is_present(1));
  EXPECT_FALSE(fs::exists(dir_ / "card2.mcd"));
  memcard_init_slots(nullptr, nullptr, nullptr);
  EXPECT_FALSE(memcard_is_present(0)) << "neither a path nor a folder";
}

// ---- protocol ---------------------------------------------------------------

TEST_F(Card, IdentifyThenFlagClearedByTheFirstWrite) {
  open_cards();
  std::vector<ByteResult> r = exchange(kIdentify);
  // After the FLAG byte 0x08 come the card's ID bytes 0x5A 0x5D, then 0x0400 = 1024 frames and
  // 0x0080 = 128 bytes a frame. The last byte of a command gets no acknowledge, hence the final 0
  // in the string below.
  EXPECT_EQ(rx_of(r), (std::vector<uint8_t>{0xFF, 0x08, 0x5A, 0x5D, 0x04, 0x00, 0x00, 0x80}));
  EXPECT_EQ(acks_of(r), "11111110");
  exchange(card_write_cmd(5, pattern_frame(1)));
  EXPECT_EQ(rx_of(exchange(kIdentify))[1], 0x00);
  EXPECT_EQ(rx_of(exchange(kIdentify, 1))[1], 0x08) << "each slot keeps its own FLAG";
}

TEST_F(Card, ReadFrame0OfABlankCard) {
  open_cards();
  const std::vector<ByteResult> r = exchange(card_read_cmd(0));
  // 10 bytes of header, 128 of data, the checksum and the end status. It is an ASSERT because the
  // slices and indexes below rely on this length.
  ASSERT_EQ(r.size(), 140u);
  const std::vector<uint8_t> rx = rx_of(r);
  EXPECT_EQ(std::vector<uint8_t>(rx.begin(), rx.begin() + 10),
            (std::vector<uint8_t>{0xFF, 0x08, 0x5A, 0x5D, 0x00, 0x00, 0x5C, 0x5D, 0x00, 0x00}));
  std::vector<uint8_t> data(rx.begin() + 10, rx.begin() + 138);
  std::vector<uint8_t> want(128, 0);
  want[0] = 'M';
  want[1] = 'C';
  want[127] = 0x0E;
  EXPECT_EQ(data, want);
  // The checksum is the XOR of both frame number bytes and the data. Here the frame number is 0
  // and 'M' ^ 'C' cancels with the frame's own check byte 0x0E, so the result is 0.
  EXPECT_EQ(rx[138], 0x00) << "checksum";
  EXPECT_EQ(rx[139], 0x47);
  EXPECT_EQ(acks_of(r), std::string(139, '1') + "0");
  EXPECT_EQ(sio_get_mc_read_done(), 1u);
}

TEST_F(Card, WriteByTheGuestProtocolReachesTheFileAndReadsBack) {
  open_cards();
  const std::vector<uint8_t> data = pattern_frame(0x40);
  const std::vector<ByteResult> w = exchange(card_write_cmd(0x0123, data));
  ASSERT_EQ(w.size(), 138u);
  const std::vector<uint8_t> rx = rx_of(w);
  // The reply runs one byte behind the command: the frame number's bytes 0x01 and 0x23 come back
  // while the following byte is being sent. Using two different nonzero bytes shows up a swapped
  // order.
  EXPECT_EQ(std::vector<uint8_t>(rx.begin(), rx.begin() + 7),
            (std::vector<uint8_t>{0xFF, 0x08, 0x5A, 0x5D, 0x00, 0x01, 0x23}));
  // Byte 134 answers the checksum, then come the two acknowledge bytes 0x5C 0x5D and the status,
  // where 0x47 means the frame was accepted.
  EXPECT_EQ(std::vector<uint8_t>(rx.begin() + 134, rx.end()), (std::vector<uint8_t>{0x00, 0x5C, 0x5D, 0x47}));
  EXPECT_EQ(acks_of(w), std::string(137, '1') + "0");

  std::vector<uint8_t> want = blank_card();
  // Frame 0x123 is 291, so the data starts at byte 291 * 128 = 37248. Comparing the whole image
  // also proves that no other frame changed.
  std::copy(data.begin(), data.end(), want.begin() + 0x123 * 128);
  EXPECT_EQ(read_file(dir_ / "card1.mcd"), want) << "written at once, byte for byte";
  EXPECT_EQ(read_file(dir_ / "card2.mcd"), blank_card());
  EXPECT_FALSE(fs::exists(dir_ / "card1.mcd.tmp"));

  const std::vector<uint8_t> r = rx_of(exchange(card_read_cmd(0x0123)));
  EXPECT_EQ(std::vector<uint8_t>(r.begin() + 8, r.begin() + 10), (std::vector<uint8_t>{0x01, 0x23}));
  EXPECT_EQ(std::vector<uint8_t>(r.begin() + 10, r.begin() + 138), data);
  EXPECT_EQ(r[138], (uint8_t)(0x01 ^ 0x23 ^ xor_of(data)));
  EXPECT_EQ(r[139], 0x47);

  // A new session reads the file back.
  memcard_init_slots(dir_.c_str(), nullptr, nullptr);
  std::vector<uint8_t> frame(128);
  ASSERT_EQ(memcard_read_sector(0, 0x123, frame.data()), 0);
  EXPECT_EQ(frame, data);
}

TEST_F(Card, WrongChecksumStoresNothing) {
  open_cards();
  const std::vector<uint8_t> data = pattern_frame(7);
  // The frame number is part of the checksum, here 0 and 9. Flipping its lowest bit below gives a
  // value that is certain to be wrong.
  const uint8_t good = (uint8_t)(0 ^ 9 ^ xor_of(data));
  const std::vector<uint8_t> rx = rx_of(exchange(card_write_cmd(9, data, good ^ 1)));
  EXPECT_EQ(rx.back(), 0x4E);
  EXPECT_EQ(read_file(dir_ / "card1.mcd"), blank_card());
  // The image in memory is checked as well as the file, since a refused frame kept there would
  // reach the disk with a later flush.
  std::vector<uint8_t> image(MEMCARD_IMAGE_BYTES);
  memcard_export_raw(0, image.data());
  EXPECT_EQ(image, blank_card());
  EXPECT_EQ(rx_of(exchange(kIdentify))[1], 0x00) << "FLAG cleared whatever the status";
  EXPECT_EQ(rx_of(exchange(card_write_cmd(9, data))).back(), 0x47) << "the card stays usable";
}

TEST_F(Card, FramesPastTheEnd) {
  open_cards();
  // Valid frames are 0 to 1023, so 1024 is the first one outside. The status 0xFF is distinct from
  // 0x4E, which reports a wrong checksum.
  EXPECT_EQ(rx_of(exchange(card_write_cmd(1024, pattern_frame(3)))).back(), 0xFF);
  EXPECT_EQ(read_file(dir_ / "card1.mcd"), blank_card());
  // A read outside the card still runs to its full length with 0xFF as data, and only the last
  // byte tells the guest that the frame was bad.
  const std::vector<uint8_t> r = rx_of(exchange(card_read_cmd(0x0400)));
  EXPECT_EQ(std::vector<uint8_t>(r.begin() + 10, r.begin() + 138), std::vector<uint8_t>(128, 0xFF));
  EXPECT_EQ(r[138], (uint8_t)(0x04 ^ 0x00 ^ 0x00)) << "the 128 0xFF bytes cancel out";
  EXPECT_EQ(r[139], 0xFF);
}

TEST_F(Card, UnknownCommandEndsWithoutAcknowledge) {
  open_cards();
  // The card acknowledges its address 0x81, then drops out at the unknown 0x99 and stays silent
  // for the bytes after it.
  EXPECT_EQ(acks_of(exchange({0x81, 0x99, 0, 0})), "1000");
}

TEST_F(Card, ControllerPollInsideACardSelection) {
  open_cards();
  sio_connect_pad(0);
  // A finished identify, then the controller in the same selection.
  sio_write(kCtrl, kCtrlSelect1);
  for (uint8_t b : kIdentify) send_byte(b, kCtrlSelect1);
  // 0x01 addresses the controller, which must answer although the card was addressed first. 0x41
  // is the ID of a digital pad in reply to the poll 0x42.
  EXPECT_EQ(send_byte(0x01, kCtrlSelect1).ack, true);
  EXPECT_EQ(send_byte(0x42, kCtrlSelect1).rx, 0x41);
  sio_write(kCtrl, 0);
}

// ---- store operations ---------------------------------------------------------

TEST_F(Card, SummaryCountsUsedDirectoryBlocks) {
  std::vector<uint8_t> c = blank_card();
  // Directory frame n describes block n, and its first byte gives the state, so frame 1 shows up
  // as used[0]. The check bytes are not recomputed after these edits: frame 1 keeps 0xA0 where
  // 0x51 would be right. The summary still has to call the card valid.
  c[1 * 128] = 0x51;
  c[2 * 128] = 0x52;
  c[3 * 128] = 0xA1; // deleted
  write_file(dir_ / "x.mcd", c);
  MemcardSummary s;
  ASSERT_EQ(memcard_summary_path((dir_ / "x.mcd").c_str(), &s), 0);
  EXPECT_EQ(s.exists, 1);
  EXPECT_EQ(s.valid, 1);
  EXPECT_EQ(s.used_blocks, 2);
  EXPECT_EQ(s.block_count, 15);
  EXPECT_EQ(s.used[0], 1);
  EXPECT_EQ(s.used[1], 1);
  EXPECT_EQ(s.used[2], 0);
  EXPECT_EQ(s.bytes_read, 131072);
  // A floor in Unix seconds that rules out zero or an unset field. It needs a host clock that is
  // past this value.
  EXPECT_GT(s.mtime, 1600000000);
  // A missing file is a normal answer: the call returns 0 with exists cleared and the block count
  // still filled in. The -1 at the end is for a null result pointer.
  ASSERT_EQ(memcard_summary_path((dir_ / "none.mcd").c_str(), &s), 0);
  EXPECT_EQ(s.exists, 0);
  EXPECT_EQ(s.block_count, 15);
  write_file(dir_ / "short.mcd", std::vector<uint8_t>(100, 'M'));
  ASSERT_EQ(memcard_summary_path((dir_ / "short.mcd").c_str(), &s), 0);
  EXPECT_EQ(s.exists, 1);
  EXPECT_EQ(s.valid, 0);
  EXPECT_EQ(s.bytes_read, 100);
  EXPECT_EQ(memcard_summary_path("x", nullptr), -1);
}

TEST_F(Card, StoreOperationsRefuseBadArguments) {
  open_cards();
  // Left without contents on purpose: the import and write calls below are expected to refuse
  // their arguments before reading from it.
  uint8_t buf[MEMCARD_IMAGE_BYTES];
  EXPECT_EQ(memcard_read_sector(2, 0, buf), -1);
  EXPECT_EQ(memcard_read_sector(0, 1024, buf), -1);
  EXPECT_EQ(memcard_write_sector(-1, 0, buf), -1);
  EXPECT_EQ(memcard_export_raw(0, nullptr), -1);
  EXPECT_EQ(memcard_import_raw(2, buf), -1);
  EXPECT_EQ(memcard_debug_info(2, nullptr, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(memcard_debug_read_buffer(0, 131072, 10, buf), 0u);
  EXPECT_EQ(memcard_debug_read_buffer(0, 131070, 10, buf), 2u) << "cut at the end of the image";
  EXPECT_EQ(memcard_debug_read_buffer(0, 0, 0, buf), 0u);
  EXPECT_EQ(memcard_rebind_dir(""), -1);
  EXPECT_EQ(memcard_format_file(""), -1);
  memcard_init_slots(nullptr, nullptr, nullptr);
  EXPECT_EQ(memcard_import_raw(0, buf), -1) << "no bound path";
  EXPECT_FALSE(memcard_is_present(0));
}

TEST_F(Card, ImportRebindAndReload) {
  open_cards();
  std::vector<uint8_t> other = blank_card();
  // The first byte of frame 64 makes card 2 differ from a blank card, so the checks can tell a
  // carried-over image from a newly formatted one.
  other[64 * 128] = 0x42;
  ASSERT_EQ(memcard_import_raw(1, other.data()), 0);
  EXPECT_EQ(read_file(dir_ / "card2.mcd"), other);
  // Netplay moves the cards to its own folder and back.
  char path1[MEMCARD_PATH_MAX], path2[MEMCARD_PATH_MAX];
  // The paths must be fetched before memcard_rebind_dir, which points both slots at the new
  // folder. They are needed below to go back.
  memcard_debug_info(0, path1, nullptr, nullptr, nullptr);
  memcard_debug_info(1, path2, nullptr, nullptr, nullptr);
  const fs::path net = dir_ / "net";
  // The folder does not exist yet. Rebinding creates it and writes the images held in memory
  // there, which is why card 2 arrives with its changed byte.
  ASSERT_EQ(memcard_rebind_dir(net.c_str()), 0);
  EXPECT_EQ(read_file(net / "card2.mcd"), other);
  EXPECT_EQ(read_file(net / "card1.mcd"), blank_card());
  exchange(card_write_cmd(70, pattern_frame(9)));
  EXPECT_NE(read_file(net / "card1.mcd"), blank_card());
  EXPECT_EQ(read_file(dir_ / "card1.mcd"), blank_card()) << "the player's card untouched";
  // After both calls the image in memory must again be that of the first folder's file. The frame
  // 70 written while bound to the other folder must not come along.
  memcard_rebind_paths(path1, path2);
  memcard_reload_bound();
  std::vector<uint8_t> image(MEMCARD_IMAGE_BYTES);
  memcard_export_raw(0, image.data());
  EXPECT_EQ(image, blank_card());
  EXPECT_TRUE(memcard_is_present(1));
}

TEST_F(Card, FormatFileWritesABlankCard) {
  ASSERT_EQ(memcard_format_file((dir_ / "f.mcd").c_str()), 0);
  EXPECT_EQ(read_file(dir_ / "f.mcd"), blank_card());
  // The parent of this path is a regular file, so the folder for it can't be made and the call has
  // to fail.
  EXPECT_EQ(memcard_format_file((dir_ / "f.mcd" / "under_a_file.mcd").c_str()), -1);
}

// ---- file failures ------------------------------------------------------------

// A card file that exists but cannot be opened (here a link whose card is
// missing, as on a drive that is not mounted) is never replaced by a blank
// card, neither the link nor at its target.
TEST_F(Card, ExistingFileThatCannotBeOpenedIsLeftAlone) {
  const fs::path link = dir_ / "card1.mcd";
  const fs::path target = dir_ / "mountpoint" / "card1.mcd";
  // The target's folder does exist, so a blank card written through the link would succeed. That
  // gives the later check that the target is still missing its meaning.
  fs::create_directory(dir_ / "mountpoint");
  fs::create_symlink(target, link);
  testing::internal::CaptureStderr();
  open_cards();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(memcard_is_present(0));
  EXPECT_EQ(memcard_open_failed(0), 1);
  // symlink_status looks at the link itself. fs::status would follow it and report the missing
  // target instead.
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link))) << "the link is still there";
  EXPECT_EQ(fs::read_symlink(link), target);
  EXPECT_FALSE(fs::exists(target));
  EXPECT_NE(err.find("card1.mcd"), std::string::npos) << err;
  EXPECT_NE(err.find("left unchanged"), std::string::npos) << err;
  EXPECT_TRUE(memcard_is_present(1));
  EXPECT_EQ(memcard_open_failed(1), 0);
}

TEST_F(Card, DirectoryInPlaceOfTheCardFileIsLeftAlone) {
  fs::create_directory(dir_ / "card1.mcd");
  // The file inside shows whether the directory was emptied or swapped for a new one.
  fs::path inner = dir_ / "card1.mcd" / "keep";
  write_file(inner, {1, 2, 3});
  testing::internal::CaptureStderr();
  open_cards();
  // The text is not examined, but the capture has to be ended: GoogleTest allows only one stderr
  // capture at a time.
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(memcard_is_present(0));
  EXPECT_TRUE(fs::is_directory(dir_ / "card1.mcd"));
  EXPECT_EQ(read_file(inner), (std::vector<uint8_t>{1, 2, 3}));
}

// A FIFO at a card path (or passed to the inspector) is no card file: the
// session starts without waiting on it, the slot is empty and the FIFO stays.
TEST_F(Card, FifoAtTheCardPathNeverBlocks) {
  // Opening a FIFO for reading normally waits until someone opens it for writing, so a plain open
  // of the card path would hang the session here.
  test_support::FifoTrap fifo(dir_ / "card1.mcd");
  ASSERT_TRUE(fifo.made());
  testing::internal::CaptureStderr();
  open_cards();
  MemcardSummary summary{};
  memcard_summary_path((dir_ / "card1.mcd").c_str(), &summary);
  const std::string err = testing::internal::GetCapturedStderr();
  // Disarmed only after the last call that could block, the inspector included, and before the
  // results are examined.
  fifo.disarm();
  EXPECT_FALSE(fifo.tripped()) << "blocked on the FIFO";
  EXPECT_FALSE(memcard_is_present(0));
  EXPECT_EQ(memcard_open_failed(0), 1);
  EXPECT_NE(err.find("memory card 1: cannot read"), std::string::npos) << err;
  EXPECT_NE(err.find("not a regular file"), std::string::npos) << err;
  EXPECT_TRUE(fs::is_fifo(dir_ / "card1.mcd"));
  EXPECT_TRUE(memcard_is_present(1));
  EXPECT_EQ(summary.exists, 0);
  EXPECT_EQ(summary.block_count, 15);
}

// A card file marked read-only is never replaced: the guest's write stays in
// memory and the slot dirty with its "not saved" line; a replaced card keeps
// its file's mode.
TEST_F(Card, ReadOnlyCardFileIsNeverReplaced) {
  // On POSIX systems, moving a new file over an old one needs write permission on the folder, not
  // on the old file. The mode alone would therefore not stop a replacement, and the store has to
  // respect it itself.
  const fs::perms read_only = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
  const fs::perms private_rw = fs::perms::owner_read | fs::perms::owner_write;
  write_file(dir_ / "card1.mcd", blank_card());
  write_file(dir_ / "card2.mcd", blank_card());
  fs::permissions(dir_ / "card1.mcd", read_only);
  // Owner-only access differs from the usual mode of a new file, so the check after the write to
  // slot 2 shows that the mode was carried over to the replacement.
  fs::permissions(dir_ / "card2.mcd", private_rw);
  open_cards();
  ASSERT_TRUE(memcard_is_present(0));
  testing::internal::CaptureStderr();
  const std::vector<uint8_t> data = pattern_frame(0x21);
  EXPECT_EQ(rx_of(exchange(card_write_cmd(70, data))).back(), 0x47);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("memory card 1: not saved"), std::string::npos) << err;
  EXPECT_EQ(memcard_write_failed(0), 1);
  int32_t dirty = 0;
  memcard_debug_info(0, nullptr, nullptr, nullptr, &dirty);
  EXPECT_EQ(dirty, 1);
  EXPECT_EQ(read_file(dir_ / "card1.mcd"), blank_card());
  EXPECT_EQ(fs::status(dir_ / "card1.mcd").permissions(), read_only);

  exchange(card_write_cmd(70, data), 1);
  EXPECT_EQ(memcard_write_failed(1), 0);
  EXPECT_EQ(frame_of(read_file(dir_ / "card2.mcd"), 70), data);
  EXPECT_EQ(fs::status(dir_ / "card2.mcd").permissions(), private_rw);

  fs::permissions(dir_ / "card1.mcd", private_rw);  // the user allows it again
  // No new guest write is needed: the slot is still dirty, so the flush tries again, and success
  // clears the failure.
  memcard_flush_all();
  EXPECT_EQ(memcard_write_failed(0), 0);
  EXPECT_EQ(frame_of(read_file(dir_ / "card1.mcd"), 70), data);
}

// A link to a card elsewhere keeps pointing at it: writes go to its target.
TEST_F(Card, LinkedCardFileIsWrittenThroughTheLink) {
  const fs::path target = dir_ / "elsewhere.mcd";
  write_file(target, blank_card());
  fs::create_symlink(target, dir_ / "card1.mcd");
  open_cards();
  ASSERT_TRUE(memcard_is_present(0));
  exchange(card_write_cmd(80, pattern_frame(2)));
  // Moving the finished temporary file onto the link's own name would turn the link into a regular
  // file and leave the target with the old contents.
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir_ / "card1.mcd")));
  EXPECT_NE(read_file(target), blank_card());
}

// The card file cannot be replaced (its folder is gone and a regular file
// stands in its place): the guest's write still succeeds in memory, the
// slot stays dirty, a line is logged and the query reports it; the next
// flush after the folder is back writes the card.
TEST_F(Card, FailedWriteIsReportedAndRetried) {
  const fs::path folder = dir_ / "cards";
  memcard_init_slots(folder.c_str(), nullptr, nullptr);
  fs::remove_all(folder);
  // With a regular file under the folder's name, the path below it can't be opened and the folder
  // can't be made again, so the save must fail.
  write_file(folder, {0}); // a file where the folder was
  testing::internal::CaptureStderr();
  const std::vector<uint8_t> data = pattern_frame(0x11);
  EXPECT_EQ(rx_of(exchange(card_write_cmd(100, data))).back(), 0x47);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("memory card 1: not saved"), std::string::npos) << err;
  EXPECT_EQ(memcard_write_failed(0), 1);
  // Slot 2 lives in the same lost folder but had nothing to write. The failure is kept per slot
  // and set only by an attempted write.
  EXPECT_EQ(memcard_write_failed(1), 0);
  int32_t dirty = 0;
  memcard_debug_info(0, nullptr, nullptr, nullptr, &dirty);
  EXPECT_EQ(dirty, 1);
  std::vector<uint8_t> frame(128);
  memcard_read_sector(0, 100, frame.data());
  EXPECT_EQ(frame, data);

  fs::remove(folder);
  fs::create_directory(folder);
  memcard_flush_all();
  EXPECT_EQ(memcard_write_failed(0), 0);
  memcard_debug_info(0, nullptr, nullptr, nullptr, &dirty);
  EXPECT_EQ(dirty, 0);
  const std::vector<uint8_t> file = read_file(folder / "card1.mcd");
  // frame_of does not check bounds, so the size is asserted first. Frame 100 ends at byte 101 *
  // 128 = 12928.
  ASSERT_EQ(file.size(), 131072u);
  EXPECT_EQ(frame_of(file, 100), data);
}

// An import keeps its result once the image is installed; the failed file
// write is logged and queryable, and the slot stays dirty.
TEST_F(Card, ImportWithAFailedWriteInstallsTheImage) {
  const fs::path folder = dir_ / "cards";
  memcard_init_slots(folder.c_str(), nullptr, nullptr);
  fs::remove_all(folder);
  write_file(folder, {0});
  std::vector<uint8_t> other = blank_card();
  other[65 * 128 + 5] = 0x99;
  testing::internal::CaptureStderr();
  // The result speaks for the image in memory only, so a caller that needs the card on disk must
  // also ask memcard_write_failed. With no bound path the same call returns -1.
  EXPECT_EQ(memcard_import_raw(0, other.data()), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("not saved"), std::string::npos) << err;
  EXPECT_EQ(memcard_write_failed(0), 1);
  std::vector<uint8_t> image(MEMCARD_IMAGE_BYTES);
  ASSERT_EQ(memcard_export_raw(0, image.data()), 0);
  EXPECT_EQ(image, other);
  int32_t dirty = 0;
  memcard_debug_info(0, nullptr, nullptr, nullptr, &dirty);
  EXPECT_EQ(dirty, 1);
}

// The write goes to a temporary file first: when that cannot be made the
// card file on disk is the old one, whole.
TEST_F(Card, WriteThatCannotCompleteLeavesTheOldFileWhole) {
  open_cards();
  exchange(card_write_cmd(64, pattern_frame(5)));
  // Already holds the frame 64 just written, so the comparison also catches a fall back to a blank
  // card.
  const std::vector<uint8_t> before = read_file(dir_ / "card1.mcd");
  // A directory can't be opened for writing, so the save stops at its first step, before card1.mcd
  // is touched.
  fs::create_directory(dir_ / "card1.mcd.tmp"); // the temporary name is taken
  testing::internal::CaptureStderr();
  exchange(card_write_cmd(65, pattern_frame(6)));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(memcard_write_failed(0), 1);
  EXPECT_EQ(read_file(dir_ / "card1.mcd"), before);
  fs::remove(dir_ / "card1.mcd.tmp");
  // The failed frame 65 is still in memory, so a flush of this slot is enough to save it once the
  // name is free.
  memcard_flush(0);
  EXPECT_EQ(frame_of(read_file(dir_ / "card1.mcd"), 65), pattern_frame(6));
  EXPECT_FALSE(fs::exists(dir_ / "card1.mcd.tmp"));
}

// A card write whose flush to the disk fails is not put in place: the old
// file stays whole, the failure is said, and the next flush writes it.
TEST_F(Card, WriteWhoseFlushFailsLeavesTheOldFileWhole) {
  open_cards();
  exchange(card_write_cmd(64, pattern_frame(5)));
  const std::vector<uint8_t> before = read_file(dir_ / "card1.mcd");
  // Lets the next flush to the disk fail once. By then the temporary file exists, so unlike in the
  // test before, the store has to remove it again, which is checked below.
  plat_file_fail_next_syncs(1);
  testing::internal::CaptureStderr();
  exchange(card_write_cmd(65, pattern_frame(6)));
  const std::string err = testing::internal::GetCapturedStderr();
  // Clears any failure not used up, so that it can't hit the retry below or a later test.
  plat_file_fail_next_syncs(0);
  EXPECT_NE(err.find("memory card 1: not saved"), std::string::npos) << err;
  EXPECT_EQ(memcard_write_failed(0), 1);
  EXPECT_EQ(read_file(dir_ / "card1.mcd"), before);
  EXPECT_FALSE(fs::exists(dir_ / "card1.mcd.tmp"));
  memcard_flush(0);
  EXPECT_EQ(memcard_write_failed(0), 0);
  EXPECT_EQ(frame_of(read_file(dir_ / "card1.mcd"), 65), pattern_frame(6));
}

}  // namespace
}  // namespace sio_test
