// Overlay capture: the capture file's exact bytes, its windows and guards,
// arming, block records, the history folder and addendum, the order of
// snapshots that finish out of sequence, and preservation before a DMA.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "psx-runtime/core/fntrace.h"
#include "psx-runtime/core/psx_runtime.h"
#include "platform/file.h"
#include "psx-runtime/overlays/overlay_capture.h"
#include "tests/overlays/overlay_test_support.h"

namespace {

using ovtest::fs::path;

// The result of the read is dropped, so a missing or unreadable file has to show up in the text
// the caller compares. 64u << 20 is 64 MiB.
std::string read(const path& p) {
  std::string s;
  plat_file_read_string(p.string(), 64u << 20, s);
  return s;
}

// Each RAM word has one bit in the PC bitmap and each 4 KiB page one bit in the page bitmap. For
// 0x20004 the word number is 0x8001, so element 0x400, bit 1; the page number is 0x20, so element
// 1, bit 0. The address must be physical: with the 0x80000000 bit left in, the element index would
// become 0x1000400.
void mark_executed(uint32_t physical) {
  g_dirty_ram_exec_pc_bitmap[physical >> 7] |= 1u << ((physical >> 2) & 31);
  g_dirty_ram_exec_page_bitmap[physical >> 17] |= 1u << ((physical >> 12) & 31);
}
// Uses the same element and bit as the executed-PC bitmap but leaves the page bitmap alone, so
// tests pair it with mark_executed on the same address.
void mark_dispatch(uint32_t physical) { g_dirty_ram_dispatch_pc_bitmap[physical >> 7] |= 1u << ((physical >> 2) & 31); }

// The search resumes one character after the start of a match, so overlapping matches count too:
// "aa" occurs twice in "aaa".
size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// The capture keeps its state in globals, so the fixture resets it on both sides of each test and
// points it at a private temporary folder. Tests call arm() themselves, which lets one of them
// check the state before the game starts.
class CaptureTest : public ovtest::OverlayTest {
 protected:
  void SetUp() override {
    OverlayTest::SetUp();
    overlay_capture_reset();
    fntrace_set_game_range(0x80010000u, 0);
    saved_floor_ = g_overlay_region_floor;
    // Fixes the boundary at 1 MiB, because the run-splitting test expects a new record to begin
    // exactly at 0x80100000.
    g_overlay_region_floor = 0x100000;
    file_ = dir_.path() / "caps" / "overlay_captures.json";
    // The folder has to exist before anything is written; the test that uses a missing folder
    // relies on writes failing there.
    ovtest::fs::create_directories(file_.parent_path());
    ASSERT_EQ(overlay_capture_set_path(file_.c_str()), 1);
    overlay_capture_set_enabled(1);
  }
  void TearDown() override {
    // The reset comes before dir_ is destroyed, since the fixture's members outlive TearDown. The
    // capture therefore lets go of its path while the folder is still there.
    overlay_capture_reset();
    g_overlay_region_floor = saved_floor_;
    OverlayTest::TearDown();
  }
  // The game starts and a first CD-ROM load arms the capture.
  void arm() {
    // The order matters: a DMA reported before the game start neither arms the capture nor leaves
    // a record. The one-byte load does leave a block record of its own, which tests that count
    // records must include. A failed ASSERT here returns from arm() only, not from the calling
    // test.
    CPUState ctx{};
    fntrace_mark_game_started(&ctx);
    const uint8_t byte = 0;
    overlay_capture_on_dma(0x1F0000, 1, &byte);
    ASSERT_EQ(overlay_capture_armed(), 1);
  }
  // Call this after a successful write, because the iterator throws if the ".d" folder does not
  // exist. The order of the entries is unspecified, so callers use just their number.
  std::vector<path> history() const {
    std::vector<path> out;
    for (const auto& e : ovtest::fs::directory_iterator(file_.string() + ".d")) out.push_back(e.path());
    return out;
  }
  ovtest::TempDir dir_;
  path file_;
  uint32_t saved_floor_ = 0;
};

// The size is one 4096-byte page plus a 4-byte guard. In little-endian order the two instructions
// are 05 00 02 24 08 00 E0 03, which encode to "BQACJAgA4AM" and the first bits of the zeros after
// them. 4100 bytes make 1367 base64 groups, or 5468 characters: 11 + 5456 'A' + one '='.
TEST_F(CaptureTest, TheCaptureFileHoldsTheExecutedPageExactly) {
  arm();
  ovtest::poke(0x00020000, 0x24020005u);  // addiu v0, zero, 5
  ovtest::poke(0x00020004, 0x03E00008u);  // jr ra
  mark_executed(0x20000);
  mark_executed(0x20004);
  mark_dispatch(0x20000);
  const uint64_t hash = overlay_capture_write_current("x", 0, 0x200000, 0);
  // Zero means that nothing was written. Any other value is the snapshot's hash, which also names
  // its history file.
  ASSERT_NE(hash, 0u);
  const std::string want = "[\n  {\n    \"schema\": \"tarvel overlay capture v2\",\n    \"load_addr\": \"0x80020000\",\n"
                           "    \"size\": 4100,\n    \"guard_bytes\": 4,\n    \"bytes_b64\": \"BQACJAgA4AM" +
                           std::string(5456, 'A') +
                           "=\",\n    \"executed_pcs\": [\"0x80020000\", \"0x80020004\"],\n"
                           "    \"dispatch_entry_pcs\": [\"0x80020000\"],\n    \"function_entry_pcs\": [],\n"
                           "    \"seeds\": [\"0x80020000\"]\n  }\n]\n";
  EXPECT_EQ(read(file_), want);
  char name[64];
  // The history name is the hash as 16 upper-case hex digits with leading zeros, and the copy has
  // to match the main file byte for byte.
  std::snprintf(name, sizeof name, "%016llX.json", (unsigned long long)hash);
  EXPECT_EQ(read(file_.string() + ".d/" + name), want);
}

TEST_F(CaptureTest, RunsSplitAtTheKernelAreaAndTheFloorAndEndWithAGuardBelowTheEndOfRam) {
  arm();
  // 0xF000 and 0x10000 are neighbours, and so are 0xFF000 and 0x100000. Joined by adjacency alone
  // they would give three records; the splits at 0x10000 and at the floor make five.
  for (const uint32_t a : {0x0F000u, 0x10000u, 0xFF000u, 0x100000u, 0x1FF000u}) mark_executed(a);
  ASSERT_NE(overlay_capture_write_current("x", 0, 0x200000, 0), 0u);
  const std::string text = read(file_);
  struct Row {
    const char* load;
    // The last page ends at 0x200000, where RAM ends, so no bytes are left for a guard and its
    // size stays 4096 instead of 4100.
    unsigned size, guard;
  } rows[] = {{"0x8000F000", 4100, 4}, {"0x80010000", 4100, 4}, {"0x800FF000", 4100, 4},
              {"0x80100000", 4100, 4}, {"0x801FF000", 4096, 0}};
  EXPECT_EQ(count(text, "\"schema\""), 5u) << text.substr(0, 400);
  // Each search starts at the previous match, so the records must also appear in ascending address
  // order.
  size_t at = 0;
  for (const Row& r : rows) {
    char want[160];
    std::snprintf(want, sizeof want, "\"load_addr\": \"%s\",\n    \"size\": %u,\n    \"guard_bytes\": %u,", r.load,
                  r.size, r.guard);
    const size_t found = text.find(want, at);
    ASSERT_NE(found, std::string::npos) << want;
    at = found;
  }
}

// The fixture has already set the path and enabled the capture, so the absent game start is the
// one condition that holds everything back.
TEST_F(CaptureTest, NothingIsRecordedOrWrittenBeforeTheGameStarts) {
  const uint8_t bytes[4] = {1, 2, 3, 4};
  overlay_capture_on_dma(0x100000, 4, bytes);
  mark_executed(0x20000);
  EXPECT_EQ(overlay_capture_armed(), 0);
  EXPECT_EQ(overlay_capture_count(), 0);
  EXPECT_EQ(overlay_capture_write_json(), 0u);
  // The page at 0x20000 is marked as executed and would be worth preserving, yet no file may
  // appear while the capture is unarmed.
  overlay_capture_before_dma(0x20000, 4096);
  EXPECT_FALSE(ovtest::fs::exists(file_));
}

// Records are keyed by destination and size here: a repeat with the same bytes adds nothing, and
// different bytes replace the CRC in place. The count stays at 2 throughout.
TEST_F(CaptureTest, OneBlockRecordPerDestinationWithTheLatestBytes) {
  arm();
  const uint8_t a[8] = {1, 2, 3, 4, 5, 6, 7, 8}, b[8] = {9, 9, 9, 9, 9, 9, 9, 9};
  overlay_capture_on_dma(0x100000, 8, a);
  overlay_capture_on_dma(0x100000, 8, a);
  EXPECT_EQ(overlay_capture_count(), 2);  // the arming load and this one
  EXPECT_EQ(overlay_capture_get_region_crc(0x100000, 8), crc32_compute(a, 8));
  overlay_capture_on_dma(0x100000, 8, b);
  EXPECT_EQ(overlay_capture_count(), 2);
  EXPECT_EQ(overlay_capture_get_region_crc(0x100000, 8), crc32_compute(b, 8));
}

TEST_F(CaptureTest, IdenticalSnapshotsShareOneHistoryFileAndOneAddendumLine) {
  overlay_capture_configure_history(1, nullptr, "SLUS/01 2");
  arm();
  mark_executed(0x20000);
  const uint64_t first = overlay_capture_write_current("autocap", 0, 0x200000, 0);
  // Nothing ran between the two writes, so the content and its hash are the same. The second call
  // still returns the hash, but adds neither a file nor a line.
  const uint64_t second = overlay_capture_write_current("autocap", 0, 0x200000, 0);
  ASSERT_NE(first, 0u);
  EXPECT_EQ(first, second);
  EXPECT_EQ(history().size(), 1u);
  const std::string addendum = read(file_.parent_path() / "overlay_captures.addendum.jsonl");
  // Each addendum line ends in a newline, so counting newlines counts lines. The rfind with
  // position 0 below is a prefix test; it stops before the session value, which the test does not
  // fix.
  EXPECT_EQ(count(addendum, "\n"), 1u);
  EXPECT_EQ(addendum.rfind("{\"schema\":\"tarvel overlay capture addendum v1\",\"game\":\"SLUS_01_2\",\"session\":\"", 0),
            0u)
      << addendum.substr(0, 200);
  char tail[96];
  std::snprintf(tail, sizeof tail, "\"sequence\":1,\"reason\":\"autocap\",\"fnv64\":\"%016llX\",\"captures\":[{",
                (unsigned long long)first);
  EXPECT_NE(addendum.find(tail), std::string::npos);
  // The compacted file: no whitespace outside strings.
  EXPECT_NE(addendum.find("\"schema\":\"tarvel overlay capture v2\",\"load_addr\":\"0x80020000\",\"size\":4100"),
            std::string::npos);
  // Another executed page changes the content, so a new file and line appear. The line carries
  // sequence 2 although this is the third write: the duplicate used up no number.
  mark_executed(0x30000);
  ASSERT_NE(overlay_capture_write_current("autocap", 0, 0x200000, 0), first);
  EXPECT_EQ(history().size(), 2u);
  EXPECT_NE(read(file_.parent_path() / "overlay_captures.addendum.jsonl").find("\"sequence\":2,"), std::string::npos);
}

TEST_F(CaptureTest, AnOlderSnapshotFinishingLastStaysInTheHistoryOnly) {
  arm();
  mark_executed(0x20000);
  // The snapshot fixes its view of the bitmaps when it is created. Marking 0x30000 afterwards
  // affects the newer one alone, so the older holds one record and the newer two.
  OverlayCaptureSnapshot* older = capture_snapshot_create(0, 0x200000);
  mark_executed(0x30000);
  OverlayCaptureSnapshot* newer = capture_snapshot_create(0, 0x200000);
  const uint64_t newer_hash = overlay_capture_snapshot_write(newer, "autocap");
  const std::string latest = read(file_);
  // The late write still succeeds and returns its own hash, but must not replace the main file.
  // Order of creation decides which snapshot is the latest, not order of writing.
  const uint64_t older_hash = overlay_capture_snapshot_write(older, "autocap");
  ASSERT_NE(newer_hash, 0u);
  ASSERT_NE(older_hash, 0u);
  EXPECT_NE(older_hash, newer_hash);
  EXPECT_EQ(read(file_), latest);
  EXPECT_EQ(history().size(), 2u);
  EXPECT_EQ(count(latest, "\"schema\""), 2u);
  // Writing a snapshot does not release it; the caller owns it and frees it once afterwards.
  overlay_capture_snapshot_free(older);
  overlay_capture_snapshot_free(newer);
  // No temporary file is left behind.
  for (const auto& e : ovtest::fs::directory_iterator(file_.parent_path()))
    EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << e.path();
}

TEST_F(CaptureTest, ATornAddendumLineIsEndedBeforeTheNextOne) {
  overlay_capture_configure_history(1, nullptr, "G");
  // The unfinished text is put in place after the history is configured, so the missing newline
  // has to be noticed when the next line is appended.
  ovtest::write_text(file_.parent_path() / "overlay_captures.addendum.jsonl", "{\"torn\":");
  arm();
  mark_executed(0x20000);
  ASSERT_NE(overlay_capture_write_current("x", 0, 0x200000, 0), 0u);
  const std::string addendum = read(file_.parent_path() / "overlay_captures.addendum.jsonl");
  EXPECT_EQ(addendum.rfind("{\"torn\":\n{\"schema\":", 0), 0u) << addendum.substr(0, 80);
  EXPECT_EQ(addendum.back(), '\n');
}

TEST_F(CaptureTest, APersistFolderGetsTheImmutableCopyAndAV2Line) {
  const path persist = dir_.path() / "persist";
  ovtest::fs::create_directories(persist);
  // An empty game id becomes UNKNOWN, both in the name of the copy and in the addendum. With a
  // persist folder set, the line uses schema v2 and ends with the path of that copy.
  overlay_capture_configure_history(1, persist.c_str(), "");
  arm();
  mark_executed(0x20000);
  const uint64_t hash = overlay_capture_write_current("x", 0, 0x200000, 0);
  ASSERT_NE(hash, 0u);
  std::vector<path> copies;
  for (const auto& e : ovtest::fs::directory_iterator(persist)) copies.push_back(e.path());
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0].filename().string().rfind("UNKNOWN_", 0), 0u);
  EXPECT_EQ(read(copies[0]), read(file_));
  const std::string addendum = read(file_.parent_path() / "overlay_captures.addendum.jsonl");
  EXPECT_NE(addendum.find("addendum v2\",\"game\":\"UNKNOWN\""), std::string::npos);
  EXPECT_NE(addendum.find("\"snapshot\":\"" + copies[0].string() + "\"}\n"), std::string::npos);
}

TEST_F(CaptureTest, APathOf768BytesIsRefused) {
  // 767 characters is the longest accepted path. The call that succeeds is made before stderr is
  // captured, so the comparison covers the refusal's message alone.
  EXPECT_EQ(overlay_capture_set_path(std::string(767, 'a').c_str()), 1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(overlay_capture_set_path(std::string(768, 'a').c_str()), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "tarvel: overlay capture path is too long (768 bytes)\n");
}

TEST_F(CaptureTest, ExecutedCodeADmaOverwritesIsPreservedAndForgotten) {
  overlay_capture_configure_history(1, nullptr, "G");
  arm();
  mark_executed(0x120000);
  mark_dispatch(0x120000);
  mark_executed(0x130000);
  // The DMA covers 0x120010 to 0x12001F and does not touch the executed word at 0x120000. That
  // word is captured and cleared all the same, because the range is widened to its whole page.
  overlay_capture_before_dma(0x80120010u, 16);
  overlay_capture_wait_pending();  // the writer drains its queue
  EXPECT_EQ(g_dirty_ram_exec_pc_bitmap[0x120000 >> 7], 0u);
  EXPECT_EQ(g_dirty_ram_dispatch_pc_bitmap[0x120000 >> 7], 0u);
  // Pages 0x120 and 0x130 share element 9 of the page bitmap, as bits 0 and 16. The check must
  // mask out its own bit, since the other page's mark is not affected by this DMA.
  EXPECT_EQ(g_dirty_ram_exec_page_bitmap[0x120000 >> 17] & (1u << ((0x120000 >> 12) & 31)), 0u);
  EXPECT_NE(g_dirty_ram_exec_pc_bitmap[0x130000 >> 7], 0u);
  const std::string text = read(file_);
  EXPECT_NE(text.find("\"load_addr\": \"0x80120000\""), std::string::npos);
  EXPECT_EQ(text.find("0x80130000"), std::string::npos);  // outside the widened page range
  EXPECT_NE(read(file_.parent_path() / "overlay_captures.addendum.jsonl").find("\"reason\":\"preserve-outgoing\""),
            std::string::npos);
}

TEST_F(CaptureTest, AtMostEightSnapshotsWaitAndTheRestArePreservedSynchronously) {
  // An unwritable capture folder keeps every write failing.
  ASSERT_EQ(overlay_capture_set_path((dir_.path() / "missing" / "c.json").c_str()), 1);
  arm();
  testing::internal::CaptureStderr();
  // before_dma forgets the marks it has handled, so each round must mark the word again to have
  // something to preserve. Twelve rounds exceed the limit of eight, which forces the synchronous
  // path; its write fails too, and the error is reported.
  for (int i = 0; i < 12; i++) {
    mark_executed(0x120000);
    overlay_capture_before_dma(0x120000, 4);
    EXPECT_LE(overlay_capture_preserve_queued(), 8);
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("tarvel: ERROR: could not preserve outgoing overlay evidence; discarding stale epoch\n"),
            std::string::npos);
  // Once the folder exists, the queued snapshots are written at shutdown.
  ovtest::fs::create_directories(dir_.path() / "missing");
  overlay_capture_wait_pending();
  EXPECT_EQ(overlay_capture_preserve_queued(), 0);
  EXPECT_TRUE(ovtest::fs::exists(dir_.path() / "missing" / "c.json"));
}

// This test has no fixture, so each row resets, configures, starts and arms the capture itself.
// The 70-character id must be cut to 63.
TEST(CaptureGameId, IsSanitisedDefaultedAndCut) {
  struct Row {
    std::string id, want;
  } rows[] = {{"a/b c", "a_b_c"}, {"", "UNKNOWN"}, {std::string(70, 'x'), std::string(63, 'x')}, {"SLUS-0123", "SLUS-0123"}};
  ovtest::TempDir dir;
  for (const Row& r : rows) {
    overlay_capture_reset();
    ASSERT_EQ(overlay_capture_set_path((dir.path() / "c.json").c_str()), 1);
    testing::internal::CaptureStdout();
    overlay_capture_configure_history(1, nullptr, r.id.c_str());
    const std::string out = testing::internal::GetCapturedStdout();
    // Joining the folder with an empty name gives its path with a trailing separator, which is how
    // the message prints it.
    EXPECT_EQ(out, "tarvel: durable overlay capture history enabled (" + (dir.path() / "").string() +
                       "overlay_captures.addendum.jsonl)\n");
    CPUState ctx{};
    fntrace_set_game_range(0x80010000u, 0);
    fntrace_mark_game_started(&ctx);
    const uint8_t byte = 0;
    overlay_capture_set_enabled(1);
    overlay_capture_on_dma(0x1F0000, 1, &byte);
    g_dirty_ram_exec_pc_bitmap[0x20000 >> 7] |= 1;
    ASSERT_NE(overlay_capture_write_current("x", 0, 0x200000, 0), 0u);
    std::string addendum;
    plat_file_read_string((dir.path() / "overlay_captures.addendum.jsonl").string(), 1u << 26, addendum);
    // The rows share one addendum file that keeps growing, so the text is searched for the row's
    // own id, and the ids differ. The closing quote in the pattern makes an uncut 70-character id
    // fail.
    EXPECT_NE(addendum.rfind("\"game\":\"" + r.want + "\""), std::string::npos) << r.id;
    // The bit was set by hand and no fixture clears it, so it is put back here for the tests that
    // follow.
    g_dirty_ram_exec_pc_bitmap[0x20000 >> 7] = 0;
  }
  overlay_capture_reset();
}

}  // namespace
