// Disc image reader: one generated disc as .iso, raw .bin, a two-file cue
// sheet (data + CD audio) and CHD reads the same everywhere; sector offsets of
// cooked and raw images; cue track tables; ISO9660 lookup; the iso_ C
// interface with its patch point; crafted and non-regular inputs.
#include <gtest/gtest.h>

#include <cstring>

#include "disc_fixtures.h"
#include "psx-runtime/cdrom/cdrom.h"
#include "psx-runtime/cdrom/iso_reader.h"

using namespace disc_fixtures;

namespace {

constexpr uint32_t kAudioSectors = 300;  // 150 of pregap, then 150 of track

// One disc in every format, made once for the suite.
struct Disc {
  TempDir dir;
  Bytes iso;
  uint32_t data_sectors = 0;
  fs::path iso_path, bin_path, cue_path, chd_path;
  std::string error;
};

Disc* g_disc = nullptr;

const std::string kCnf = "BOOT = cdrom:\\SLUS_123.45;1\r\nTCB = 4\r\nEVENT = 10\r\nSTACK = 801FFFF0\r\n";

class DiscFormats : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_disc = new Disc;
    Disc& d = *g_disc;
    d.iso = make_iso(d.dir.path, sample_disc_files(kCnf), "VOR_TEST", &d.error);
    if (d.iso.empty()) return;
    d.data_sectors = (uint32_t)(d.iso.size() / 2048);
    d.iso_path = d.dir / "disc.iso";
    d.bin_path = d.dir / "disc.bin";
    write_file(d.iso_path, d.iso);
    const Bytes raw = raw_from_cooked(d.iso);
    write_file(d.bin_path, raw);
    d.cue_path = write_two_track_set(d.dir / "set", raw, kAudioSectors);
    d.chd_path = d.dir / "game.chd";
    if (!make_chd(d.cue_path, d.chd_path, &d.error)) d.chd_path.clear();
  }
  static void TearDownTestSuite() {
    delete g_disc;
    g_disc = nullptr;
  }
  void SetUp() override {
    ASSERT_FALSE(g_disc->iso.empty()) << g_disc->error;
    ASSERT_FALSE(g_disc->chd_path.empty()) << g_disc->error;
  }
};

struct Track {
  int number;
  bool audio;
  uint32_t start, pregap;
  bool operator==(const Track&) const = default;
};

std::vector<Track> track_table(PS1::ISOReader& r) {
  std::vector<Track> t;
  for (int n = 1; n <= r.TrackCount(); n++)
    t.push_back({n, r.TrackIsAudio(n), r.TrackStartLBA(n), r.TrackPregapLBA(n)});
  return t;
}

std::string read_cnf(PS1::ISOReader& r) {
  std::string s(r.GetFileSize("SYSTEM.CNF"), '\0');
  const uint64_t n = r.ReadFile("SYSTEM.CNF", reinterpret_cast<uint8_t*>(s.data()), s.size());
  s.resize(n);
  return s;
}

TEST_F(DiscFormats, EveryFormatGivesTheSameSectorsTracksAndFiles) {
  const Disc& d = *g_disc;
  PS1::ISOReader iso, bin, cue, chd;
  ASSERT_TRUE(iso.Open(d.iso_path.string()));
  ASSERT_TRUE(bin.Open(d.bin_path.string()));
  ASSERT_TRUE(cue.Open(d.cue_path.string()));
  ASSERT_TRUE(chd.Open(d.chd_path.string()));

  const uint32_t n = d.data_sectors;
  EXPECT_EQ(iso.GetSectorCount(), n);
  EXPECT_EQ(bin.GetSectorCount(), n);
  EXPECT_EQ(cue.GetSectorCount(), n + kAudioSectors);
  EXPECT_EQ(chd.GetSectorCount(), n + kAudioSectors);

  uint8_t a[2048], b[2048], c[2048], e[2048];
  uint8_t rb[2352], rc[2352], re[2352];
  for (uint32_t lba = 0; lba < n; lba++) {
    ASSERT_TRUE(iso.ReadSector(lba, a) && bin.ReadSector(lba, b) && cue.ReadSector(lba, c) &&
                chd.ReadSector(lba, e))
        << lba;
    ASSERT_EQ(0, std::memcmp(a, d.iso.data() + (size_t)lba * 2048, 2048)) << lba;
    ASSERT_EQ(0, std::memcmp(a, b, 2048)) << lba;
    ASSERT_EQ(0, std::memcmp(a, c, 2048)) << lba;
    ASSERT_EQ(0, std::memcmp(a, e, 2048)) << lba;
    ASSERT_TRUE(bin.ReadRawSector(lba, rb) && cue.ReadRawSector(lba, rc) && chd.ReadRawSector(lba, re));
    ASSERT_EQ(0, std::memcmp(rb, rc, 2352)) << lba;
    ASSERT_EQ(0, std::memcmp(rb, re, 2352)) << lba;
  }
  // CD audio comes back in the stored little-endian form from both the track
  // file and the CHD (which keeps it big-endian).
  const Bytes audio = audio_sectors(kAudioSectors);
  for (uint32_t i = 0; i < kAudioSectors; i++) {
    ASSERT_TRUE(cue.ReadRawSector(n + i, rc) && chd.ReadRawSector(n + i, re)) << i;
    ASSERT_EQ(0, std::memcmp(rc, audio.data() + (size_t)i * 2352, 2352)) << i;
    ASSERT_EQ(0, std::memcmp(re, rc, 2352)) << i;
  }
  EXPECT_FALSE(chd.ReadRawSector(n + kAudioSectors, re));
  EXPECT_FALSE(cue.ReadRawSector(n + kAudioSectors, rc));

  const std::vector<Track> two = {{1, false, 0, 0}, {2, true, n + 150, n}};
  EXPECT_EQ(track_table(cue), two);
  EXPECT_EQ(track_table(chd), two);
  const std::vector<Track> one = {{1, false, 0, 0}};
  EXPECT_EQ(track_table(iso), one);
  EXPECT_EQ(track_table(bin), one);

  for (PS1::ISOReader* r : {&iso, &bin, &cue, &chd}) {
    EXPECT_EQ(read_cnf(*r), kCnf);
    EXPECT_EQ(r->GetVolumeID(), "VOR_TEST");
    EXPECT_NE(r->GetRootDirectory(), 0u);
  }
  EXPECT_EQ(chd.GetBinPath(), d.chd_path.string());
  EXPECT_EQ(cue.GetBinPath(), (d.dir / "set/game (Track 1).bin").string());
}

// chdman stores a cooked track's sectors from the start of each frame, as
// many bytes as the mode holds: Mode 1, Form 1 and Form 2 begin with their
// user data, Mode 2 and mixed-form sectors (2,336 bytes) with the 8-byte
// subheader. Each case is a track of the test disc in that form, made into
// a CHD by chdman (from a cue sheet, or a cdrdao TOC for the mixed form,
// which no cue mode gives) and checked for the TYPE word it got.
TEST_F(DiscFormats, ChdOfCookedTracksReadsTheSameUserData) {
  const Disc& d = *g_disc;
  const Bytes raw = raw_from_cooked(d.iso);
  // Each 2,048-byte sector as the bytes [from, from + size) of its raw form,
  // zero beyond the raw sector (Form 2 holds 2,324 bytes).
  const auto sectors = [&](size_t from, size_t size) {
    Bytes out;
    for (size_t off = 0; off < raw.size(); off += 2352) {
      const size_t take = std::min(size, (size_t)2352 - from);
      out.insert(out.end(), raw.begin() + (long)(off + from), raw.begin() + (long)(off + from + take));
      out.resize(out.size() + size - take, 0);
    }
    return out;
  };
  char length[16];
  std::snprintf(length, sizeof length, "%02u:%02u:%02u", d.data_sectors / 4500, d.data_sectors / 75 % 60,
                d.data_sectors % 75);
  const auto cue = [](const char* mode) {
    return std::string("FILE \"t.bin\" BINARY\n  TRACK 01 ") + mode + "\n    INDEX 01 00:00:00\n";
  };
  struct Case {
    const char* type;  // TYPE word chdman writes
    std::string sheet_name, sheet;
    Bytes track;
  };
  const Case cases[] = {
      {"MODE1", "t.cue", cue("MODE1/2048"), d.iso},
      {"MODE2", "t.cue", cue("MODE2/2336"), sectors(16, 2336)},
      {"MODE2_FORM1", "t.cue", cue("MODE2/2048"), sectors(24, 2048)},
      {"MODE2_FORM2", "t.cue", cue("MODE2/2324"), sectors(24, 2324)},
      {"MODE2_FORM_MIX", "t.toc", std::string("CD_ROM_XA\n\nTRACK MODE2_FORM_MIX\nDATAFILE \"t.bin\" ") + length + "\n",
       sectors(16, 2336)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    TempDir dir;
    write_file(dir / "t.bin", c.track);
    write_file(dir / c.sheet_name, c.sheet);
    std::string error;
    const fs::path chd = dir / "t.chd";
    ASSERT_TRUE(make_chd(dir / c.sheet_name, chd, &error)) << error;
    const Bytes stored = read_file(chd);
    EXPECT_NE(std::string(stored.begin(), stored.end()).find(std::string(" TYPE:") + c.type + " "), std::string::npos);
    PS1::ISOReader r;
    ASSERT_TRUE(r.Open(chd.string()));
    ASSERT_EQ(r.GetSectorCount(), d.data_sectors);
    uint8_t buf[2048];
    for (uint32_t lba = 0; lba < d.data_sectors; lba++) {
      ASSERT_TRUE(r.ReadSector(lba, buf));
      ASSERT_EQ(0, std::memcmp(buf, d.iso.data() + (size_t)lba * 2048, 2048)) << lba;
    }
    EXPECT_EQ(r.GetVolumeID(), "VOR_TEST");
    EXPECT_EQ(read_cnf(r), kCnf);
  }
}

TEST_F(DiscFormats, CookedImageHasNoRawSectorsAndRawImageOffsetsAreMode2Form1) {
  const Disc& d = *g_disc;
  PS1::ISOReader iso, bin;
  ASSERT_TRUE(iso.Open(d.iso_path.string()));
  uint8_t raw[2352], cooked[2048];
  for (uint32_t lba : {0u, 16u, d.data_sectors - 1}) EXPECT_FALSE(iso.ReadRawSector(lba, raw));
  EXPECT_FALSE(iso.ReadSector(d.data_sectors, cooked));
  EXPECT_FALSE(iso.ReadSector(0, nullptr));

  ASSERT_TRUE(bin.Open(d.bin_path.string()));
  const Bytes file = read_file(d.bin_path);
  ASSERT_TRUE(bin.ReadSector(16, cooked));
  EXPECT_EQ(0, std::memcmp(cooked, file.data() + 37656, 2048));
  ASSERT_TRUE(bin.ReadRawSector(16, raw));
  EXPECT_EQ(0, std::memcmp(raw, file.data() + 37632, 2352));
  // A failed read does not spoil the next one on the same stream.
  EXPECT_FALSE(bin.ReadSector(d.data_sectors + 5, cooked));
  EXPECT_TRUE(bin.ReadSector(16, cooked));
}

// A track file cut inside a sector is a multiple of neither sector size: the
// cue's TRACK mode, else where the volume descriptor stands, gives the
// layout; the partial sector is left out and the reader says it is damaged.
TEST_F(DiscFormats, ImageCutInsideASectorKeepsItsLayoutAndIsMarkedDamaged) {
  const Disc& d = *g_disc;
  const Bytes raw = read_file(d.bin_path);
  struct Case {
    const char* name;
    const Bytes* whole;
    const char* cue_mode;  // null: the image file alone
    bool raw;
  } cases[] = {{"raw image alone", &raw, nullptr, true},
               {"raw image, cue MODE2/2352", &raw, "MODE2/2352", true},
               {"cooked image alone", &d.iso, nullptr, false},
               {"cooked image, cue MODE1/2048", &d.iso, "MODE1/2048", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t sector = c.raw ? 2352 : 2048;
    size_t cut = 100;
    while ((c.whole->size() - cut) % 2352 == 0 || (c.whole->size() - cut) % 2048 == 0) cut++;
    const fs::path image = d.dir / "cut" / (c.raw ? "cut.bin" : "cut.iso");
    write_file(image, Bytes(c.whole->begin(), c.whole->end() - (long)cut));
    fs::path open_path = image;
    if (c.cue_mode) {
      open_path = d.dir / "cut" / "cut.cue";
      write_file(open_path, "FILE \"" + image.filename().string() + "\" BINARY\nTRACK 01 " + c.cue_mode +
                                "\nINDEX 01 00:00:00\n");
    }
    PS1::ISOReader r;
    ASSERT_TRUE(r.Open(open_path.string()));
    EXPECT_TRUE(r.IsDamaged());
    EXPECT_EQ(r.DamagedFile(), image.string());
    EXPECT_EQ(r.GetSectorCount(), (uint32_t)(c.whole->size() / sector) - 1);
    EXPECT_EQ(read_cnf(r), kCnf) << "the file system still reads";
    uint8_t raw_sector[2352];
    EXPECT_EQ(r.ReadRawSector(16, raw_sector), c.raw);
  }
  PS1::ISOReader whole;
  ASSERT_TRUE(whole.Open(d.bin_path.string()));
  EXPECT_FALSE(whole.IsDamaged());
}

TEST_F(DiscFormats, FindFileLooksOneFolderDeepWithAnySeparatorAndCase) {
  PS1::ISOReader r;
  ASSERT_TRUE(r.Open(g_disc->cue_path.string()));
  PS1::ISOFileEntry e;
  for (const char* path : {"SYSTEM.CNF", "system.cnf", "\\SYSTEM.CNF", "/SYSTEM.CNF"}) {
    ASSERT_TRUE(r.FindFile(path, e)) << path;
    EXPECT_EQ(e.name, "SYSTEM.CNF");
    EXPECT_EQ(e.size, kCnf.size());
    EXPECT_FALSE(e.is_directory);
  }
  ASSERT_TRUE(r.FindFile("DATA/TRACK.DAT", e));
  EXPECT_EQ(e.size, 3000u);
  ASSERT_TRUE(r.FindFile("data\\track.dat", e));
  EXPECT_FALSE(r.FindFile("SYSTEM.CNF;1", e));
  EXPECT_FALSE(r.FindFile("NOPE.BIN", e));
  EXPECT_FALSE(r.FindFile("DATA/NOPE.BIN", e));
  EXPECT_EQ(r.GetFileSize("DATA/TRACK.DAT"), 3000u);

  std::vector<uint8_t> buf(3000);
  EXPECT_EQ(r.ReadFile("DATA/TRACK.DAT", buf.data(), 10000), 3000u);
  for (size_t i = 0; i < buf.size(); i++) ASSERT_EQ(buf[i], (uint8_t)(i * 7)) << i;
  EXPECT_EQ(r.ReadFile("DATA/TRACK.DAT", buf.data(), 2100), 2100u);
  EXPECT_EQ(r.ReadFile("DATA/TRACK.DAT", nullptr, 10), 0u);

  auto root = r.ListFiles("");
  ASSERT_EQ(root.size(), 3u);  // "." and ".." are left out
  EXPECT_EQ(r.ListFiles("data").size(), 1u);
  EXPECT_TRUE(r.ListFiles("SYSTEM.CNF").empty());  // not a directory
}

TEST(IsoReader, FilesTwoFoldersDeepAreNotFound) {
  TempDir dir;
  std::string error;
  Bytes iso = make_iso(dir.path, {{"A/B/DEEP.TXT", "deep"}, {"A/TOP.TXT", "top"}}, "DEEP", &error);
  ASSERT_FALSE(iso.empty()) << error;
  write_file(dir / "d.iso", iso);
  PS1::ISOReader r;
  ASSERT_TRUE(r.Open((dir / "d.iso").string()));
  PS1::ISOFileEntry e;
  EXPECT_TRUE(r.FindFile("A/TOP.TXT", e));
  EXPECT_TRUE(r.FindFile("A/B", e));
  EXPECT_TRUE(e.is_directory);
  EXPECT_FALSE(r.FindFile("A/B/DEEP.TXT", e));
}

TEST(IsoReader, TwoFileCueGivesPregapAndStartFromIndexLines) {
  TempDir dir;
  write_file(dir / "t1.bin", Bytes(1000 * 2352, 0));
  write_file(dir / "t2.bin", audio_sectors(500));
  write_file(dir / "two.cue",
             "FILE \"t1.bin\" BINARY\r\nTRACK 01 MODE2/2352\r\nINDEX 01 00:00:00\r\n"
             "FILE \"t2.bin\" BINARY\r\nTRACK 02 AUDIO\r\nINDEX 00 00:00:00\r\nINDEX 01 00:02:00\r\n");
  PS1::ISOReader r;
  ASSERT_TRUE(r.Open((dir / "two.cue").string()));
  EXPECT_EQ(r.GetSectorCount(), 1500u);
  EXPECT_EQ(r.TrackCount(), 2);
  EXPECT_EQ(r.TrackPregapLBA(2), 1000u);
  EXPECT_EQ(r.TrackStartLBA(2), 1150u);
  EXPECT_TRUE(r.TrackIsAudio(2));
  EXPECT_FALSE(r.TrackIsAudio(1));
  EXPECT_EQ(r.TrackStartLBA(3), 0u);
  EXPECT_FALSE(r.TrackIsAudio(3));
  ASSERT_NE(r.SegmentForLBA(1000), nullptr);
  EXPECT_EQ(r.SegmentForLBA(1000)->first_lba, 1000u);
  EXPECT_EQ(r.SegmentForLBA(1500), nullptr);
  // No ISO9660 volume: still open, with no volume id and no root.
  EXPECT_TRUE(r.IsOpen());
  EXPECT_EQ(r.GetVolumeID(), "");
  EXPECT_EQ(r.GetRootDirectory(), 0u);
}

TEST(IsoReader, OpenRefusesWhatCannotBeMounted) {
  TempDir dir;
  write_file(dir / "empty.bin", "");
  write_file(dir / "good.bin", Bytes(20 * 2352, 0));
  write_file(dir / "wave.cue", "FILE \"good.bin\" BINARY\nTRACK 01 MODE2/2352\nINDEX 01 00:00:00\n"
                               "FILE \"a.wav\" WAVE\nTRACK 02 AUDIO\nINDEX 01 00:00:00\n");
  write_file(dir / "missing.cue", "FILE \"gone.bin\" BINARY\nTRACK 01 MODE2/2352\nINDEX 01 00:00:00\n");
  write_file(dir / "nofile.cue", "TRACK 01 MODE2/2352\nINDEX 01 00:00:00\n");
  write_file(dir / "beyond.cue", "FILE \"good.bin\" BINARY\nTRACK 01 MODE2/2352\nINDEX 01 00:01:00\n");
  fs::create_directories(dir / "folder.bin");
  for (const char* name : {"nothing.iso", "empty.bin", "wave.cue", "missing.cue", "nofile.cue", "beyond.cue",
                           "folder.bin", "junk.chd"}) {
    if (std::string(name) == "junk.chd") write_file(dir / name, std::string(4096, 'j'));
    PS1::ISOReader r;
    EXPECT_FALSE(r.Open((dir / name).string())) << name;
    EXPECT_FALSE(r.IsOpen()) << name;
    EXPECT_EQ(r.GetSectorCount(), 0u) << name;
  }
  // Reopening an open reader with a missing path leaves it closed.
  PS1::ISOReader r;
  ASSERT_TRUE(r.Open((dir / "good.bin").string()));
  EXPECT_FALSE(r.Open((dir / "gone.bin").string()));
  EXPECT_FALSE(r.IsOpen());
  EXPECT_EQ(r.TrackCount(), 0);
}

TEST(IsoReader, FifoAsImageOrTrackFileFailsWithoutBlocking) {
  TempDir dir;
  std::string log;
  ASSERT_TRUE(run_tool({"mkfifo", (dir / "pipe.bin").string(), (dir / "pipe.chd").string()}, dir.path, &log))
      << log;
  write_file(dir / "pipe.cue", "FILE \"pipe.bin\" BINARY\nTRACK 01 MODE2/2352\nINDEX 01 00:00:00\n");
  PS1::ISOReader r;
  EXPECT_FALSE(r.Open((dir / "pipe.bin").string()));
  EXPECT_FALSE(r.Open((dir / "pipe.cue").string()));
  EXPECT_FALSE(r.Open((dir / "pipe.chd").string()));
  EXPECT_EQ(iso_open((dir / "pipe.bin").c_str()), nullptr);
}

// Writes a copy of the disc's ISO with one change and opens it.
struct Crafted {
  TempDir dir;
  PS1::ISOReader reader;
  bool open(Bytes iso) {
    write_file(dir / "c.iso", iso);
    return reader.Open((dir / "c.iso").string());
  }
};

uint32_t le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | ((uint32_t)p[3] << 24); }
void put_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
}

TEST_F(DiscFormats, CraftedDirectorySizesAndNameLengthsAreBounded) {
  const Bytes& iso = g_disc->iso;
  const size_t pvd = 16 * 2048;
  const uint32_t root_lba = le32(iso.data() + pvd + 158);
  {
    Crafted c;  // a root directory of 4 GiB
    Bytes b = iso;
    put_le32(b.data() + pvd + 166, 0xFFFFFFFFu);
    ASSERT_TRUE(c.open(b));
    EXPECT_TRUE(c.reader.ListFiles("").empty());
    PS1::ISOFileEntry e;
    EXPECT_FALSE(c.reader.FindFile("SYSTEM.CNF", e));
  }
  {
    Crafted c;  // a root directory past the end of the disc
    Bytes b = iso;
    put_le32(b.data() + pvd + 158, 0xFFFFFF00u);
    ASSERT_TRUE(c.open(b));
    EXPECT_TRUE(c.reader.ListFiles("").empty());
  }
  {
    // Every record of the root claims a 255-byte name: none fits its record.
    Crafted c;
    Bytes b = iso;
    uint8_t* dir = b.data() + (size_t)root_lba * 2048;
    for (size_t off = 0; off < 2048 && dir[off] != 0; off += dir[off]) dir[off + 32] = 255;
    ASSERT_TRUE(c.open(b));
    EXPECT_TRUE(c.reader.ListFiles("").empty());
  }
  uint8_t record[40] = {0};
  record[0] = 34;
  record[32] = 2;  // name of 2 bytes in a record with room for 1
  PS1::ISOFileEntry e;
  EXPECT_FALSE(PS1::ISOReader::ParseDirectoryRecord(record, e));
  record[32] = 1;
  record[33] = 1;
  ASSERT_TRUE(PS1::ISOReader::ParseDirectoryRecord(record, e));
  EXPECT_EQ(e.name, "..");
  record[0] = 32;
  EXPECT_FALSE(PS1::ISOReader::ParseDirectoryRecord(record, e));
}

TEST_F(DiscFormats, CraftedChdHunkSizeFailsToOpen) {
  Bytes chd = read_file(g_disc->chd_path);
  ASSERT_GT(chd.size(), 64u);
  ASSERT_EQ(std::string(chd.begin(), chd.begin() + 8), "MComprHD");
  // Version 5 header: hunk bytes, big-endian, at offset 56.
  for (uint32_t hunk : {2448u * 1000u, 2448u * 8u + 1u}) {
    Bytes b = chd;
    for (int i = 0; i < 4; i++) b[56 + i] = (uint8_t)(hunk >> (24 - 8 * i));
    TempDir dir;
    write_file(dir / "bad.chd", b);
    PS1::ISOReader r;
    EXPECT_FALSE(r.Open((dir / "bad.chd").string())) << hunk;
  }
}

// Track metadata is stored as plain text in the CHD; same-length edits make
// crafted track lists without re-creating the file.
TEST_F(DiscFormats, CraftedChdTrackMetadataFailsToOpen) {
  const Bytes chd = read_file(g_disc->chd_path);
  const std::string text(chd.begin(), chd.end());
  const std::string track2 = "TRACK:2 TYPE:AUDIO SUBTYPE:NONE FRAMES:300 PREGAP:150 PGTYPE:VAUDIO";
  const size_t at = text.find(track2);
  ASSERT_NE(at, std::string::npos);
  struct Case {
    const char* what;
    std::string with;
  };
  const Case cases[] = {
      {"frames beyond the stored hunks", "TRACK:2 TYPE:AUDIO SUBTYPE:NONE FRAMES:999 PREGAP:150 PGTYPE:VAUDIO"},
      {"negative pregap", "TRACK:2 TYPE:AUDIO SUBTYPE:NONE FRAMES:300 PREGAP:-15 PGTYPE:VAUDIO"},
      {"zero frames", "TRACK:2 TYPE:AUDIO SUBTYPE:NONE FRAMES:000 PREGAP:150 PGTYPE:VAUDIO"},
      {"out of sequence", "TRACK:3 TYPE:AUDIO SUBTYPE:NONE FRAMES:300 PREGAP:150 PGTYPE:VAUDIO"},
      {"unknown type", "TRACK:2 TYPE:AUDIX SUBTYPE:NONE FRAMES:300 PREGAP:150 PGTYPE:VAUDIO"},
      {"unparsable", "TRACK:2 TYPE:AUDIO SUBTYPE:NONE FRAMES:300 PREGAP:15x PGTYPE:VAUDIO"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(c.with.size(), track2.size());
    Bytes b = chd;
    std::copy(c.with.begin(), c.with.end(), b.begin() + (long)at);
    TempDir dir;
    write_file(dir / "c.chd", b);
    PS1::ISOReader r;
    EXPECT_FALSE(r.Open((dir / "c.chd").string()));
  }
  // The same edit that keeps the track list sound still opens.
  Bytes b = chd;
  const std::string same = "TRACK:2 TYPE:AUDIO SUBTYPE:NONE FRAMES:300 PREGAP:150 PGTYPE:XAUDIO";
  std::copy(same.begin(), same.end(), b.begin() + (long)at);
  TempDir dir;
  write_file(dir / "ok.chd", b);
  PS1::ISOReader r;
  ASSERT_TRUE(r.Open((dir / "ok.chd").string()));
  // A pregap the CHD does not store: 150 zero sectors before the track data.
  EXPECT_EQ(r.GetSectorCount(), g_disc->data_sectors + kAudioSectors + 150);
  EXPECT_EQ(r.TrackPregapLBA(2), g_disc->data_sectors);
  EXPECT_EQ(r.TrackStartLBA(2), g_disc->data_sectors + 150);
  uint8_t raw[2352], zero[2352] = {0};
  ASSERT_TRUE(r.ReadRawSector(g_disc->data_sectors + 10, raw));
  EXPECT_EQ(0, std::memcmp(raw, zero, 2352));
  ASSERT_TRUE(r.ReadRawSector(g_disc->data_sectors + 150, raw));
  const Bytes audio = audio_sectors(kAudioSectors);
  EXPECT_EQ(0, std::memcmp(raw, audio.data(), 2352));  // the first stored frame of the track
}

// ---- The iso_ C interface ----------------------------------------------------

struct PatchCall {
  uint32_t lba;
  int raw;
  uint32_t length;
};
std::vector<PatchCall> g_patches;
void record_patch(uint32_t lba, int raw, uint8_t* buffer, uint32_t length) {
  g_patches.push_back({lba, raw, length});
  buffer[0] ^= 0xFF;
}

TEST(IsoApi, NullReaderAnswersAreFixed) {
  uint8_t buf[2352];
  EXPECT_EQ(iso_open(nullptr), nullptr);
  EXPECT_EQ(iso_open("/nonexistent/disc.cue"), nullptr);
  iso_close(nullptr);
  EXPECT_EQ(iso_read_sector(nullptr, 0, buf), 0);
  EXPECT_EQ(iso_read_raw_sector(nullptr, 0, buf, 2352), 0);
  EXPECT_EQ(iso_sector_count(nullptr), 0u);
  EXPECT_EQ(iso_track_count(nullptr), 1);
  EXPECT_EQ(iso_track_start_lba(nullptr, 1), 0u);
  EXPECT_EQ(iso_track_pregap_lba(nullptr, 1), 0u);
  EXPECT_EQ(iso_track_is_audio(nullptr, 1), 0);
}

TEST_F(DiscFormats, ApiReadsPassThroughThePatchPoint) {
  iso_api_reset();
  g_patches.clear();
  IsoReaderHandle* h = iso_open(g_disc->cue_path.c_str());
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(iso_sector_count(h), g_disc->data_sectors + kAudioSectors);
  EXPECT_EQ(iso_track_count(h), 2);
  EXPECT_EQ(iso_track_is_audio(h, 2), 1);
  EXPECT_EQ(iso_track_start_lba(h, 2), g_disc->data_sectors + 150);
  EXPECT_EQ(iso_track_pregap_lba(h, 2), g_disc->data_sectors);

  uint8_t buf[2352];
  ASSERT_EQ(iso_read_sector(h, 16, buf), 1);  // no hook: unchanged
  EXPECT_EQ(buf[0], 1);
  iso_set_disc_sector_patch(record_patch);
  ASSERT_EQ(iso_read_sector(h, 16, buf), 1);
  EXPECT_EQ(buf[0], 0xFE);
  ASSERT_EQ(iso_read_raw_sector(h, 16, buf, 2352), 1);
  EXPECT_EQ(buf[0], 0xFF);  // sync byte 0x00, patched
  EXPECT_EQ(iso_read_raw_sector(h, 16, buf, 2351), 0);
  EXPECT_EQ(iso_read_sector(h, -1, buf), 0);
  ASSERT_EQ(g_patches.size(), 2u);
  EXPECT_EQ(g_patches[0].raw, 0);
  EXPECT_EQ(g_patches[0].length, 2048u);
  EXPECT_EQ(g_patches[1].raw, 1);
  EXPECT_EQ(g_patches[1].length, 2352u);
  EXPECT_EQ(g_patches[1].lba, 16u);
  iso_api_reset();
  ASSERT_EQ(iso_read_sector(h, 16, buf), 1);
  EXPECT_EQ(buf[0], 1);
  EXPECT_EQ(g_patches.size(), 2u);
  iso_close(h);
}

}  // namespace
