// Disc identification: boot serial and region from SYSTEM.CNF variants,
// serial match, header locations, CRC, the TOC fingerprint against sha256sum
// of the TOC text written here, and the netplay policy table (CHD included).
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>

#include "disc_fixtures.h"
#include "psx-runtime/cdrom/cdrom.h"
#include "psx-runtime/cdrom/disc_identity.h"

using namespace disc_fixtures;
using namespace TarvelV4;

namespace {

// Puts the arguments in the order the tests vary them; identify_disc itself takes the expected CRC
// and its flag before the switch that asks for a CRC. The separate has_expected flag is needed
// because 0 is a possible CRC value.
DiscIdentity identify(const fs::path& p, const std::string& serial = "", const NetplayDiscExpect* policy = nullptr,
                      bool crc = false, uint32_t expected_crc = 0, bool has_expected = false) {
  return identify_disc(p.string(), serial, expected_crc, has_expected, crc, policy);
}

// One SYSTEM.CNF text with the boot serial and region it must give. Either result may be empty: an
// unknown prefix such as ABCD gives a serial without a region.
struct SerialCase {
  std::string cnf;
  std::string expected;  // expected serial given by the caller
  std::string serial;
  std::string region;
};

// A serial is read from a file name by turning the underscore into a hyphen and dropping the dot:
// SLUS_123.45 becomes SLUS-12345. Only five digits are kept, so SCPM_123.456789 gives SCPM-12345.
// If the BOOT line names no serial, one found later in the text is used. A serial expected by the
// caller can supply the region but never the boot serial, as the sced-55555 row shows.
TEST(DiscIdentity, BootSerialAndRegionFromSystemCnfVariants) {
  const SerialCase cases[] = {
      {"BOOT = cdrom:\\SLUS_123.45;1\r\nTCB = 4\r\n", "", "SLUS-12345", "NTSC-U"},
      {"BOOT=cdrom:\\ABCD_123.45;1\n", "", "ABCD-12345", ""},
      {"BOOT = CDROM://SLPS_012.34;1\n", "", "SLPS-01234", "NTSC-J"},
      {"BOOT = cdrom:\\EXE\\MAIN.EXE;1\nREM cdrom:\\GAME\\SLES_987.65;1\n", "", "SLES-98765", "PAL"},
      {"BOOT = cdrom:\\MAIN.EXE;1\n", "sced-55555", "", "PAL"},
      {"BOOT = cdrom:\\MAIN.EXE;1\n", "", "", ""},
      {"BOOT = cdrom:\\SCPM_123.456789;1\n", "", "SCPM-12345", "NTSC-J"},
  };
  for (const SerialCase& c : cases) {
    SCOPED_TRACE(c.cnf);
    TempDir dir;
    std::string error;
    const Bytes iso = make_iso(dir.path, {{"SYSTEM.CNF", c.cnf}, {"MAIN.EXE", "exe"}}, "SERIALS", &error);
    ASSERT_FALSE(iso.empty()) << error;
    write_file(dir / "s.iso", iso);
    // The same disc with 2,352-byte sectors: the descriptor in sector 16 moves from byte 32768 to
    // 16 * 2352 + 24 = 37656. Every row must give the same result from both layouts.
    write_file(dir / "s.bin", raw_from_cooked(iso));
    for (const char* image : {"s.iso", "s.bin"}) {
      const DiscIdentity id = identify(dir / image, c.expected);
      EXPECT_TRUE(id.ok && id.iso9660) << image;
      EXPECT_EQ(id.volume_id, "SERIALS") << image;
      EXPECT_EQ(id.boot_serial, c.serial) << image;
      EXPECT_EQ(id.region, c.region) << image;
      EXPECT_EQ(id.error, "") << image;
      // The flag only records that the caller gave a serial; whether it matches is reported in
      // serial_match.
      EXPECT_EQ(id.has_expected_serial, !c.expected.empty());
    }
  }
}

// An expected serial matches if the disc holds a file of that name, even if it is not the one that
// boots. ABCD-12345 is accepted because ABCD_123.45 is on the disc, while boot_serial stays
// SLUS-12345 throughout.
TEST(DiscIdentity, ExpectedSerialMatchesItsFileNameForm) {
  TempDir dir;
  std::string error;
  const Bytes iso = make_iso(
      dir.path, {{"SYSTEM.CNF", "BOOT = cdrom:\\SLUS_123.45;1\n"}, {"SLUS_123.45", "x"}, {"ABCD_123.45", "y"}},
      "MATCH", &error);
  ASSERT_FALSE(iso.empty()) << error;
  write_file(dir / "m.iso", iso);
  struct Case {
    const char* expected;
    bool match;
  };
  for (const Case c : {Case{"ABCD-12345", true}, Case{"abcd-12345", true}, Case{"SLUS-12345", true},
                       Case{"SCUS-99999", false}}) {
    const DiscIdentity id = identify(dir / "m.iso", c.expected);
    EXPECT_EQ(id.serial_match, c.match) << c.expected;
    EXPECT_EQ(id.boot_serial, "SLUS-12345");
  }
}

// Builds a zeroed image with just the fields of a primary volume descriptor that the scan needs:
// type 1, "CD001", version 1 and the 32-byte volume name at offset 40. The caller must leave at
// least 72 bytes after `at`, since the writes are not checked against the size.
Bytes pvd_image(size_t size, size_t at) {
  Bytes b(size, 0);
  uint8_t* p = b.data() + at;
  p[0] = 1;
  std::memcpy(p + 1, "CD001", 5);
  p[6] = 1;
  std::memset(p + 40, ' ', 32);
  // The name ends in a space and a tab, followed by the space padding, so reading it back as
  // "SMALL" requires all trailing white space to be trimmed.
  std::memcpy(p + 40, "SMALL \t", 7);
  return b;
}

TEST(DiscIdentity, HeaderLocationsDependOnFileSize) {
  TempDir dir;
  // 36,000 bytes are enough for the cooked layout, where the descriptor's sector runs from 32768
  // to 34816.
  write_file(dir / "a.iso", pvd_image(36000, 32768));
  DiscIdentity id = identify(dir / "a.iso");
  EXPECT_TRUE(id.ok && id.iso9660);
  EXPECT_EQ(id.volume_id, "SMALL");
  // One byte short of 34816, with the descriptor starting two bytes before sector 16, so no header
  // may be reported.
  write_file(dir / "b.iso", pvd_image(34815, 32768 - 2));  // too short for the 2,048-byte test
  id = identify(dir / "b.iso", "SLES-00001", nullptr, true);
  EXPECT_TRUE(id.ok);
  EXPECT_FALSE(id.iso9660);
  EXPECT_EQ(id.error, "No ISO9660 CD001 header was found at the standard PS1 disc locations.");
  EXPECT_EQ(id.region, "PAL");  // from the expected serial alone
  // A CRC was asked for in this call, but none is computed for an image without an ISO9660 header.
  EXPECT_FALSE(id.crc_computed);
  EXPECT_TRUE(id.toc_readable);  // the reader opens non-ISO images
  // A version byte other than 1 is not a primary volume descriptor.
  Bytes v2 = pvd_image(36000, 32768);
  v2[32768 + 6] = 2;
  write_file(dir / "c.iso", v2);
  EXPECT_FALSE(identify(dir / "c.iso").iso9660);
}

// Goes through the ways an image can fail to open and the message each one gives. The later steps
// must still leave defined values: the track count stays 1 and the fingerprint empty, so a count
// of 1 alone does not prove that a TOC was read.
TEST(DiscIdentity, MissingImageReportsEveryStage) {
  TempDir dir;
  const DiscIdentity id = identify(dir / "gone.bin");
  EXPECT_FALSE(id.ok || id.toc_readable || id.iso9660);
  EXPECT_EQ(id.error, "Could not open the disc image or its CUE-referenced BIN file.");
  // No policy was given here, yet netplay is still refused, because nothing is known about the
  // disc's layout.
  EXPECT_FALSE(id.netplay_ok);
  EXPECT_EQ(id.track_count, 1);
  EXPECT_EQ(id.toc_fingerprint, "");

  // A default policy demands nothing, so the refusal that follows can only come from the
  // unreadable TOC.
  NetplayDiscExpect any;
  const DiscIdentity with_policy = identify(dir / "gone.bin", "", &any);
  EXPECT_FALSE(with_policy.netplay_ok);
  EXPECT_EQ(with_policy.netplay_reason, "Disc TOC could not be opened for netplay.");

  write_file(dir / "m.cue", "FILE gone.bin BINARY\nTRACK 01 MODE2/2352\nINDEX 01 00:00:00\n");
  // A cue sheet whose files are all missing leaves the sheet itself as the
  // data-track file; the later scan message replaces the TOC message.
  const DiscIdentity cue = identify(dir / "m.cue");
  EXPECT_FALSE(cue.toc_readable);
  EXPECT_EQ(cue.error, "No ISO9660 CD001 header was found at the standard PS1 disc locations.");

  // A FIFO is no disc image: nothing blocks on it.
  std::string log;
  // Opening a FIFO for reading normally waits for a writer. None ever comes here, so a plain open
  // would hang the test.
  ASSERT_TRUE(run_tool({"mkfifo", (dir / "pipe.iso").string()}, dir.path, &log)) << log;
  const DiscIdentity fifo = identify(dir / "pipe.iso", "", nullptr, true);
  EXPECT_FALSE(fifo.ok || fifo.toc_readable || fifo.crc_computed);
  EXPECT_EQ(fifo.error, "Could not open the disc image or its CUE-referenced BIN file.");

  // The file does not exist, so the CHD message is chosen by the extension alone.
  const DiscIdentity chd = identify(dir / "gone.chd");
  EXPECT_EQ(chd.error, "Could not open or decode the CHD disc image.");
  EXPECT_FALSE(chd.ok);
}

// ---- One disc as .iso, a bare .bin with its cue beside it, and .chd ----------

constexpr uint32_t kAudioSectors = 300;

// The images shared by the whole suite. The TempDir member ties the files to this object, so
// deleting it removes them from disk. n is the data track's length in sectors, the same for the
// cooked and the raw image.
struct Disc {
  TempDir dir;
  Bytes iso, raw;
  uint32_t n = 0;
  fs::path iso_path, bin_path, cue_path, chd_path;
  std::string error;
};
// Owned by the fixture below: created in SetUpTestSuite and deleted in TearDownTestSuite, and
// valid only between the two.
Disc* g_disc = nullptr;

// Runs genisoimage and chdman once for the suite and not for each test. The tests must treat the
// images as read-only, because later tests use the same files.
class IdentifyDisc : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_disc = new Disc;
    Disc& d = *g_disc;
    d.iso = make_iso(d.dir.path, sample_disc_files("BOOT = cdrom:\\SLUS_123.45;1\r\n"), "IDENT", &d.error);
    // Setup does not fail here. It stops early with iso empty and the reason in error, and SetUp
    // then reports that for each test.
    if (d.iso.empty()) return;
    d.n = (uint32_t)(d.iso.size() / 2048);
    d.raw = raw_from_cooked(d.iso);
    d.iso_path = d.dir / "plain.iso";
    write_file(d.iso_path, d.iso);
    d.bin_path = d.dir / "game (Track 1).bin";
    // The set is written beside plain.iso. Its audio file has 300 sectors, of which the first 150
    // are the pregap, and its data track is the file that bin_path names.
    d.cue_path = write_two_track_set(d.dir.path, d.raw, kAudioSectors);
    d.chd_path = d.dir / "game.chd";
    // An empty chd_path is the mark of failure that SetUp looks for.
    if (!make_chd(d.cue_path, d.chd_path, &d.error)) d.chd_path.clear();
  }
  static void TearDownTestSuite() {
    delete g_disc;
    g_disc = nullptr;
  }
  // A failed ASSERT here makes GoogleTest skip the test body, so no test runs on half-made images.
  void SetUp() override {
    ASSERT_FALSE(g_disc->iso.empty()) << g_disc->error;
    ASSERT_FALSE(g_disc->chd_path.empty()) << g_disc->error;
  }
};

// Takes the hash from an outside program, so the fingerprint is not checked against the code that
// made it. The first 64 characters are the hex digest; the file name follows. EXPECT is used
// because ASSERT cannot return from a function that gives back a value.
std::string sha256sum_of(const fs::path& dir, const std::string& text) {
  write_file(dir / "toc.txt", text);
  std::string out;
  EXPECT_TRUE(run_tool({"sha256sum", (dir / "toc.txt").string()}, dir, &out)) << out;
  return out.substr(0, 64);
}

// Fixes the exact text that is hashed. Any change to it, even to a line break, changes every
// fingerprint, and a policy that holds an older one would then refuse its disc.
TEST_F(IdentifyDisc, TocFingerprintIsSha256OfTheTocText) {
  const Disc& d = *g_disc;
  TempDir work;
  const DiscIdentity iso = identify(d.iso_path);
  ASSERT_TRUE(iso.toc_readable);
  EXPECT_EQ(iso.track_count, 1);
  EXPECT_EQ(iso.leadout, d.n);
  const std::string one = "tarvel-toc-v1\ntracks=1\nleadout=" + std::to_string(d.n) +
                          "\nt=1,a=0,start=0,pregap=0\n";
  EXPECT_EQ(iso.toc_fingerprint, sha256sum_of(work.path, one));

  const DiscIdentity cue = identify(d.cue_path);
  // With a data track of 200 sectors, the lead-out would be 200 + 300 = 500, track 2 would have
  // its pregap at 200 and its start at 200 + 150 = 350. The a= field is 1 for audio and 0 for
  // data.
  const uint32_t total = d.n + kAudioSectors;
  const std::string two = "tarvel-toc-v1\ntracks=2\nleadout=" + std::to_string(total) +
                          "\nt=1,a=0,start=0,pregap=0\nt=2,a=1,start=" + std::to_string(d.n + 150) +
                          ",pregap=" + std::to_string(d.n) + "\n";
  EXPECT_EQ(cue.toc_fingerprint, sha256sum_of(work.path, two));
  // The same layout from a CHD gives the same fingerprint.
  EXPECT_EQ(identify(d.chd_path).toc_fingerprint, cue.toc_fingerprint);
}

// The layout comes from the sheet, with two tracks and the full lead-out, but the CRC covers only
// the bytes of the data track's file.
TEST_F(IdentifyDisc, BareBinIsIdentifiedThroughItsCueWithCrcOverTheDataFile) {
  const Disc& d = *g_disc;
  const uint32_t data_crc = crc32_compute(d.raw.data(), d.raw.size());
  const DiscIdentity id = identify(d.bin_path, "SLUS-12345", nullptr, true, data_crc, true);
  EXPECT_TRUE(id.via_cue && id.redirected);
  EXPECT_FALSE(id.cue_fallback);
  EXPECT_EQ(id.track_count, 2);
  EXPECT_EQ(id.leadout, d.n + kAudioSectors);
  EXPECT_TRUE(id.crc_computed);
  EXPECT_EQ(id.image_crc32, data_crc);
  EXPECT_TRUE(id.has_expected_crc && id.crc_match);
  EXPECT_TRUE(id.serial_match);
  EXPECT_EQ(id.boot_serial, "SLUS-12345");
  EXPECT_EQ(id.region, "NTSC-U");
  EXPECT_EQ(id.volume_id, "IDENT");
  EXPECT_TRUE(id.netplay_ok);

  // Flipping one bit guarantees a different value, so the CRC must be computed and reported as not
  // matching.
  const DiscIdentity wrong = identify(d.bin_path, "", nullptr, true, data_crc ^ 1, true);
  EXPECT_TRUE(wrong.crc_computed);
  EXPECT_FALSE(wrong.crc_match);
}

// For a CHD the CRC runs over the raw sectors of the whole disc, pregap included, so it differs
// from the one for the .bin of the same disc. The audio has to come back byte for byte as it was
// in the track file.
TEST_F(IdentifyDisc, ChdScanAndCrcOverRawSectors) {
  const Disc& d = *g_disc;
  // The running value starts at all ones and is inverted once, after the last block. Inverting it
  // between the data and the audio would not give the CRC of the two joined together.
  uint32_t crc = crc32_update(0xFFFFFFFFu, d.raw.data(), d.raw.size());
  const Bytes audio = audio_sectors(kAudioSectors);
  crc = ~crc32_update(crc, audio.data(), audio.size());
  const DiscIdentity id = identify(d.chd_path, "SLUS-12345", nullptr, true, crc, true);
  EXPECT_TRUE(id.ok && id.iso9660 && id.chd);
  EXPECT_FALSE(id.via_cue);
  EXPECT_EQ(id.volume_id, "IDENT");
  EXPECT_EQ(id.boot_serial, "SLUS-12345");
  EXPECT_EQ(id.region, "NTSC-U");
  EXPECT_TRUE(id.serial_match);
  EXPECT_TRUE(id.crc_computed);
  EXPECT_EQ(id.image_crc32, crc);
  EXPECT_TRUE(id.crc_match);
  EXPECT_EQ(id.track_count, 2);
  EXPECT_EQ(id.error, "");
}

// The policy values are, in order: full dump required, track count, lead-out check on or off,
// lead-out, and fingerprint. A count of 0 or an empty fingerprint means no demand, while the
// lead-out has a switch of its own.
struct PolicyCase {
  const char* what;
  const char* image;  // "iso", "cue", "bin", "chd" or "fallback"
  NetplayDiscExpect policy;
  std::string reason;  // empty: accepted
};

TEST_F(IdentifyDisc, NetplayPolicyTable) {
  const Disc& d = *g_disc;
  // Taken from the images at run time because the lead-out, and with it the fingerprint, depends
  // on the size of the image genisoimage makes.
  const std::string cue_fp = identify(d.cue_path).toc_fingerprint;
  const std::string iso_fp = identify(d.iso_path).toc_fingerprint;
  std::string upper_fp = cue_fp;
  // The fingerprint is compared as text and letter case counts, so a policy must hold it in lower
  // case. The cast is needed because toupper is undefined for negative char values.
  for (char& c : upper_fp) c = (char)std::toupper((unsigned char)c);
  const uint32_t leadout = d.n + kAudioSectors;

  // A cue whose audio track is WAVE falls back to the bare data file.
  write_file(d.dir / "fallback.cue",
             "FILE \"game (Track 1).bin\" BINARY\nTRACK 01 MODE2/2352\nINDEX 01 00:00:00\n"
             "FILE \"song.wav\" WAVE\nTRACK 02 AUDIO\nINDEX 01 00:00:00\n");
  const std::string full_cue =
      "Netplay requires the full .cue (with all track files), not a bare .bin / incomplete dump.";
  const PolicyCase cases[] = {
      {"anything goes", "iso", {}, ""},
      {"full cue refuses a bare iso even with its fingerprint", "iso", {true, 0, false, 0, iso_fp}, full_cue},
      {"full cue accepts the cue", "cue", {true, 2, true, leadout, cue_fp}, ""},
      {"full cue accepts a bin redirected to its cue", "bin", {true, 0, false, 0, ""}, ""},
      {"full cue refuses a cue that fell back", "fallback", {true, 0, false, 0, ""}, full_cue},
      {"track count", "cue", {false, 3, false, 0, ""},
       "Disc has 2 track(s); netplay requires 3 (use the supported multi-track .cue dump)."},
      {"lead-out", "cue", {false, 0, true, 1234, ""},
       "Disc lead-out LBA " + std::to_string(leadout) + " != required 1234."},
      {"upper-case fingerprint never matches", "cue", {false, 0, false, 0, upper_fp},
       "Disc TOC fingerprint does not match this build's required dump."},
      {"CHD counts as a full dump", "chd", {true, 2, true, leadout, cue_fp}, ""},
      {"CHD track count", "chd", {false, 1, false, 0, ""},
       "Disc has 2 track(s); netplay requires 1 (use the supported multi-track .cue dump)."},
      {"CHD lead-out", "chd", {false, 0, true, leadout + 1, ""},
       "Disc lead-out LBA " + std::to_string(leadout) + " != required " + std::to_string(leadout + 1) + "."},
      {"CHD fingerprint", "chd", {false, 0, false, 0, iso_fp},
       "Disc TOC fingerprint does not match this build's required dump."},
  };
  for (const PolicyCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string image = c.image;
    // Any image name not listed falls through to fallback.cue, so a misspelled name in a row would
    // test the wrong disc. That sheet also names game (Track 1).bin, so the "bin" row shows that
    // an unusable sheet does not displace game.cue.
    const fs::path path = image == "iso"   ? d.iso_path
                          : image == "cue" ? d.cue_path
                          : image == "bin" ? d.bin_path
                          : image == "chd" ? d.chd_path
                                           : d.dir / "fallback.cue";
    const std::string& reason = c.reason;
    const DiscIdentity id = identify(path, "", &c.policy);
    // The flag and the text must agree: an accepted disc has no reason, and a refused one has
    // exactly the expected message.
    EXPECT_EQ(id.netplay_ok, reason.empty());
    EXPECT_EQ(id.netplay_reason, reason);
  }
}

TEST(DiscIdentity, PolicyMessageIsBoundedAndReappliesCleanly) {
  DiscIdentity id;
  // Set by hand because the policy is applied without a disc; left false, the refusal would be
  // about the TOC and not the track count.
  id.toc_readable = true;
  id.track_count = 2;
  NetplayDiscExpect p;
  p.track_count = 2000000000;
  apply_netplay_disc_expect(id, p);
  EXPECT_FALSE(id.netplay_ok);
  EXPECT_LE(id.netplay_reason.size(), 159u);
  // The same object is checked again, so the second call has to clear the earlier refusal and its
  // text and not only add to them.
  p.track_count = 2;
  apply_netplay_disc_expect(id, p);
  EXPECT_TRUE(id.netplay_ok);
  EXPECT_EQ(id.netplay_reason, "");
}

}  // namespace
