// Cue sheet parsing (a table of sheets and what they parse to) and disc path
// resolution scenarios with their exact notes.
#include <gtest/gtest.h>

#include "disc_fixtures.h"
#include "psx-runtime/cdrom/cue_sheet.h"

using namespace disc_fixtures;
using namespace TarvelV4;

namespace {

// Expected form of one FILE line. The name is compared with the text of the sheet as written,
// while the path is where that name was found on disk, so the two differ where the letter case or
// the separators differ: "GAME.BIN" against "game.bin", "sub\track.bin" against "sub/track.bin".
struct FileExpect {
  std::string name;
  std::string path;  // relative to the sheet's folder
  bool binary;
  bool present;
};
// Expected form of one track that the parser keeps. Positions count sectors from the start of the
// track's own file, and has_index00 tells an INDEX 00 at position 0 from a sheet that has none,
// because index00 is 0 in both cases.
struct TrackExpect {
  int32_t number;
  bool audio;
  uint64_t file_index;
  int32_t index01, index00;
  bool has_index00;
};
// One row of the table: the sheet text, the files to create first, and the exact lists the parser
// must return. Both lists are in sheet order, since the test compares them by position.
struct ParseCase {
  const char* what;
  std::string sheet;
  std::vector<std::string> files_on_disk;  // made (1 raw sector each) before parsing
  std::vector<FileExpect> files;
  std::vector<TrackExpect> tracks;
  bool error = false;  // an INDEX position out of range was reported
};

// Positions in the rows are (minutes * 60 + seconds) * 75 + frames. So 00:02:00 is 150, 01:00:00
// is 4500 and 01:02:10 is 62 * 75 + 10 = 4660. The overflow row uses 477219 minutes because 477219
// * 4500 = 2147485500 is just above the signed 32-bit limit of 2147483647, while 477218 minutes
// would still fit.
const std::vector<ParseCase>& parse_cases() {
  static const std::vector<ParseCase> cases = {
      {"quoted name keeps spaces and parentheses",
       "FILE \"Game (Disc 1) [x].bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n",
       {"Game (Disc 1) [x].bin"},
       {{"Game (Disc 1) [x].bin", "Game (Disc 1) [x].bin", true, true}},
       {{1, false, 0, 0, 0, false}}},
      {"unquoted name, lower-case keywords and type word",
       "file game.bin binary\r\n  track 1 audio\r\n  index 1 00:02:00\r\n",
       {"game.bin"},
       {{"game.bin", "game.bin", true, true}},
       {{1, true, 0, 150, 0, false}}},
      {"empty quoted name and unclosed quote are ignored",
       "FILE \"\" BINARY\nFILE \"open.bin BINARY\nTRACK 01 MODE1/2352\nINDEX 01 00:00:00\n",
       {},
       {},
       {}},
      {"name differing only in letter case finds the file on disk",
       "FILE \"GAME.BIN\" BINARY\nTRACK 01 MODE2/2352\nINDEX 01 00:00:00\n",
       {"game.bin"},
       {{"GAME.BIN", "game.bin", true, true}},
       {{1, false, 0, 0, 0, false}}},
      {"backslash separators resolve inside the sub-folder",
       "FILE \"sub\\track.bin\" BINARY\nTRACK 01 MODE2/2352\nINDEX 01 00:00:00\n",
       {"sub/track.bin"},
       {{"sub\\track.bin", "sub/track.bin", true, true}},
       {{1, false, 0, 0, 0, false}}},
      {"INDEX before any FILE and a second INDEX 01 are ignored; INDEX 00 is kept",
       "TRACK 01 MODE2/2352\nINDEX 01 00:00:00\nFILE a.bin BINARY\nTRACK 01 MODE2/2352\n"
       "INDEX 01 00:00:00\nINDEX 01 00:05:00\nTRACK 02 AUDIO\nINDEX 00 01:00:00\nINDEX 01 01:02:10\n"
       "INDEX 02 01:03:00\n",
       {"a.bin"},
       {{"a.bin", "a.bin", true, true}},
       {{1, false, 0, 0, 0, false}, {2, true, 0, 4660, 4500, true}}},
      {"a FILE line between TRACK and INDEX 01 drops the pending track",
       "FILE a.bin BINARY\nTRACK 01 MODE2/2352\nINDEX 00 00:00:00\nFILE b.bin BINARY\nINDEX 01 00:00:00\n"
       "TRACK 02 AUDIO\nINDEX 01 00:00:00\n",
       {"a.bin", "b.bin"},
       {{"a.bin", "a.bin", true, true}, {"b.bin", "b.bin", true, true}},
       {{2, true, 1, 0, 0, false}}},
      {"missing file, folder and non-BINARY types",
       "FILE \"gone.bin\" BINARY\nFILE \"dir.bin\" BINARY\nFILE \"song.wav\" WAVE\nFILE x.mp3 MP3\nREM FOO\n",
       {"song.wav"},
       {{"gone.bin", "gone.bin", true, false},
        {"dir.bin", "dir.bin", true, false},
        {"song.wav", "song.wav", false, true},
        {"x.mp3", "x.mp3", false, false}},
       {}},
      {"FILE counts only as the command word of a line",
       "FILE a.bin BINARY\nTITLE \"Profile of a Hero\"\nTRACK 01 MODE2/2352\n  PERFORMER \"The FILE Band\"\n"
       "INDEX 01 00:00:00\nREM PROFILE x\n  file\tb.bin BINARY\nFILES c.bin BINARY\nREM FILE d.bin BINARY\n"
       "TRACK 02 AUDIO\nINDEX 01 00:02:00\n",
       {"a.bin", "b.bin"},
       {{"a.bin", "a.bin", true, true}, {"b.bin", "b.bin", true, true}},
       {{1, false, 0, 0, 0, false}, {2, true, 1, 150, 0, false}}},
      {"negative INDEX part is refused",
       "FILE a.bin BINARY\nTRACK 01 MODE2/2352\nINDEX 01 00:-2:00\n",
       {"a.bin"},
       {{"a.bin", "a.bin", true, true}},
       {},
       true},
      {"INDEX seconds of 60 and frames of 75 are refused",
       "FILE a.bin BINARY\nTRACK 01 MODE2/2352\nINDEX 01 00:60:00\nINDEX 01 00:00:75\n",
       {"a.bin"},
       {{"a.bin", "a.bin", true, true}},
       {},
       true},
      {"INDEX position overflowing 32 bits is refused",
       "FILE a.bin BINARY\nTRACK 01 MODE2/2352\nINDEX 01 99999999999999999999:00:00\n"
       "INDEX 01 477219:00:00\n",
       {"a.bin"},
       {{"a.bin", "a.bin", true, true}},
       {},
       true},
  };
  // The table is a function-local static, so it is built on the first call and the returned
  // reference stays valid for the rest of the run.
  return cases;
}

// Each row runs in a temporary folder of its own, so a file made for one row cannot make a missing
// file of another row look present.
TEST(CueSheetParse, TableOfSheets) {
  for (const ParseCase& c : parse_cases()) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    // The folder named dir.bin exists for every row, but only the row about missing files names
    // it. It shows that a name which exists on disk without being a file still counts as not
    // present.
    fs::create_directories(dir / "dir.bin");
    // write_file creates parent folders, which lets a row list "sub/track.bin" without making the
    // sub-folder first.
    for (const std::string& f : c.files_on_disk) write_file(dir / f, Bytes(2352, 0));
    write_file(dir / "t.cue", c.sheet);
    const CueSheet s = parse_cue_sheet(dir / "t.cue");
    EXPECT_TRUE(s.opened);
    // The count has to be an ASSERT: the loop below indexes s.files by the expected size and would
    // read past the end if the parser returned fewer entries. The track list further down is
    // guarded the same way.
    ASSERT_EQ(s.files.size(), c.files.size());
    for (size_t i = 0; i < c.files.size(); i++) {
      EXPECT_EQ(s.files[i].name, c.files[i].name) << i;
      // A path is expected for missing files too: it is then the sheet's folder joined with the
      // name, as for gone.bin.
      EXPECT_EQ(s.files[i].path, dir / c.files[i].path) << i;
      EXPECT_EQ(s.files[i].binary, c.files[i].binary) << i;
      EXPECT_EQ(s.files[i].present, c.files[i].present) << i;
    }
    ASSERT_EQ(s.tracks.size(), c.tracks.size());
    for (size_t i = 0; i < c.tracks.size(); i++) {
      EXPECT_EQ(s.tracks[i].number, c.tracks[i].number) << i;
      EXPECT_EQ(s.tracks[i].audio, c.tracks[i].audio) << i;
      // The index points into s.files, where missing or non-BINARY files also take a place. In the
      // row that drops a pending track, track 2 belongs to b.bin and so has index 1.
      EXPECT_EQ(s.tracks[i].file_index, c.tracks[i].file_index) << i;
      EXPECT_EQ(s.tracks[i].index01, c.tracks[i].index01) << i;
      EXPECT_EQ(s.tracks[i].index00, c.tracks[i].index00) << i;
      EXPECT_EQ(s.tracks[i].has_index00, c.tracks[i].has_index00) << i;
    }
    // Checked in both directions: a refused position must leave a message, and lines that are
    // merely ignored, such as an unclosed quote or a second INDEX 01, must not.
    EXPECT_EQ(!s.error.empty(), c.error) << s.error;
    // In these rows a.bin is present and BINARY, so the refused position alone is enough to make
    // the sheet unusable.
    if (c.error) {
      EXPECT_FALSE(s.usable());
    }
  }
}

// Covers sheets that cannot be opened, the queries on a parsed sheet, and the path helpers that
// the resolution tests below do not call directly.
TEST(CueSheetParse, QueriesAndUnreadableSheets) {
  TempDir dir;
  EXPECT_FALSE(parse_cue_sheet(dir / "none.cue").opened);
  // A folder can carry the .cue extension as well, so the extension alone must not lead to opened
  // being set.
  fs::create_directories(dir / "folder.cue");
  EXPECT_FALSE(parse_cue_sheet(dir / "folder.cue").opened);
  std::string log;
  ASSERT_TRUE(run_tool({"mkfifo", (dir / "pipe.cue").string()}, dir.path, &log)) << log;
  EXPECT_FALSE(parse_cue_sheet(dir / "pipe.cue").opened);  // never blocks on the FIFO

  // Built by hand to separate "opened" from "usable": a sheet that was read but lists nothing
  // cannot be mounted. data_file_index still answers 0 here, so a caller must check that files is
  // not empty before using the result as an index.
  CueSheet empty;
  empty.opened = true;
  EXPECT_FALSE(empty.usable());
  EXPECT_FALSE(empty.has_non_binary_file());
  EXPECT_EQ(empty.data_file_index(), 0u);

  write_file(dir / "a.bin", Bytes(2352, 0));
  write_file(dir / "d.bin", Bytes(2352, 0));
  write_file(dir / "mixed.cue",
             "FILE a.bin BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\nFILE d.bin BINARY\nTRACK 02 MODE2/2352\n"
             "INDEX 01 00:00:00\n");
  // Track 1 is audio in file 0 and track 2 is data in file 1, so an implementation that simply
  // returned the first file would fail here.
  const CueSheet mixed = parse_cue_sheet(dir / "mixed.cue");
  EXPECT_TRUE(mixed.usable());
  EXPECT_FALSE(mixed.has_non_binary_file());
  EXPECT_EQ(mixed.data_file_index(), 1u);  // the first track that is not audio

  // An absolute name in a FILE line is taken as it stands and not placed under the sheet's folder.
  EXPECT_EQ(resolve_cue_relative_file(dir.path, "/abs/x.bin"), fs::path("/abs/x.bin"));
  EXPECT_TRUE(path_has_extension_ci("a/b.CuE", ".cue"));
  // The whole extension has to match, not just its beginning, and an empty extension matches only
  // a path that has none.
  EXPECT_FALSE(path_has_extension_ci("a/b.cue2", ".cue"));
  EXPECT_TRUE(path_has_extension_ci("a/noext", ""));
  EXPECT_FALSE(path_has_extension_ci("a/noext", ".cue"));
}

// ---- Disc path resolution ----------------------------------------------------

const char* kTwoTrackCue =
    "FILE \"game (Track 1).bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n"
    "FILE \"game (Track 2).bin\" BINARY\n  TRACK 02 AUDIO\n    INDEX 01 00:00:00\n";

// The plain case: a complete sheet is mounted as it is, with nothing to tell the user. The data
// track path still points at the .bin, because mounting goes through the sheet while the data lies
// in the file of the first non-audio track.
TEST(ResolveDiscPath, UsableCueIsMountedAsChosen) {
  TempDir dir;
  write_file(dir / "game (Track 1).bin", Bytes(2352, 0));
  write_file(dir / "game (Track 2).bin", Bytes(2352, 0));
  write_file(dir / "game.cue", kTwoTrackCue);
  const DiscPathResolution r = resolve_disc_path(dir / "game.cue");
  EXPECT_TRUE(r.via_cue);
  EXPECT_FALSE(r.redirected || r.cue_fallback);
  EXPECT_EQ(r.mount_path, dir / "game.cue");
  EXPECT_EQ(r.data_track_path, dir / "game (Track 1).bin");
  EXPECT_EQ(r.note, "");
}

// Choosing a track file leads to the sheet that names it in a FILE line. The sheet is called
// listing.cue so that its stem differs from the track's, and a lookup by stem alone could not find
// it.
TEST(ResolveDiscPath, TrackFileIsReplacedByTheCueThatOwnsIt) {
  TempDir dir;
  write_file(dir / "game (Track 1).bin", Bytes(2352, 0));
  write_file(dir / "game (Track 2).bin", Bytes(2352, 0));
  write_file(dir / "listing.cue", kTwoTrackCue);  // found by the folder walk
  DiscPathResolution r = resolve_disc_path(dir / "game (Track 1).bin");
  // Both flags are needed: via_cue says that a sheet is mounted, redirected that it is not the
  // path the caller chose.
  EXPECT_TRUE(r.via_cue && r.redirected);
  EXPECT_EQ(r.mount_path, dir / "listing.cue");
  EXPECT_EQ(r.data_track_path, dir / "game (Track 1).bin");
  EXPECT_EQ(r.note,
            "Mounting \"listing.cue\" instead of \"game (Track 1).bin\" so the disc's 2 tracks (including CD "
            "audio) are available.");

  // A single-track cue beside its .bin: mounted silently.
  write_file(dir / "solo.bin", Bytes(2352, 0));
  // The folder now holds two sheets, and only solo.cue names solo.bin, so the choice has to depend
  // on the FILE lines and not on the first sheet found. The note stays empty because a
  // single-track sheet adds no tracks.
  write_file(dir / "solo.cue", "FILE solo.bin BINARY\nTRACK 01 MODE2/2352\nINDEX 01 00:00:00\n");
  r = resolve_disc_path(dir / "solo.bin");
  EXPECT_TRUE(r.via_cue && r.redirected);
  EXPECT_EQ(r.mount_path, dir / "solo.cue");
  EXPECT_EQ(r.note, "");

  // Nobody owns this one.
  write_file(dir / "lone.img", Bytes(2048, 0));
  // Two usable sheets lie in the folder, but neither names lone.img, so the image must be mounted
  // directly.
  r = resolve_disc_path(dir / "lone.img");
  EXPECT_FALSE(r.via_cue || r.redirected);
  EXPECT_EQ(r.mount_path, dir / "lone.img");
  EXPECT_EQ(r.note, "");
}

// One unusable track spoils the whole sheet, and the data file is mounted instead. The note has to
// say that CD audio is lost, since the disc still mounts and nothing else would show it.
TEST(ResolveDiscPath, UnusableCueFallsBackToItsDataFile) {
  TempDir dir;
  write_file(dir / "game (Track 1).bin", Bytes(2352, 0));
  // The WAVE file does exist, so the fallback is caused by its type and not by a missing file.
  write_file(dir / "game (Track 2).wav", Bytes(100, 0));
  write_file(dir / "game.cue",
             "FILE \"game (Track 1).bin\" BINARY\nTRACK 01 MODE2/2352\nINDEX 01 00:00:00\n"
             "FILE \"game (Track 2).wav\" WAVE\nTRACK 02 AUDIO\nINDEX 01 00:00:00\n");
  const DiscPathResolution r = resolve_disc_path(dir / "game.cue");
  EXPECT_TRUE(r.cue_fallback);
  EXPECT_FALSE(r.via_cue);
  EXPECT_EQ(r.mount_path, dir / "game (Track 1).bin");
  EXPECT_EQ(r.data_track_path, r.mount_path);
  EXPECT_EQ(r.note,
            "The cue sheet \"game.cue\" does not resolve to a usable BINARY payload; falling back to \"game "
            "(Track 1).bin\". CD audio tracks described by the cue will not be available.");
}

// When the file named in the sheet is missing, an image with the same stem beside the sheet is
// taken instead.
TEST(ResolveDiscPath, FallbackToSiblingImageByStem) {
  TempDir dir;
  write_file(dir / "a.cue", "FILE gone.bin BINARY\nTRACK 01 MODE2/2352\nINDEX 01 00:00:00\n");
  write_file(dir / "a.img", Bytes(2048, 0));
  EXPECT_EQ(resolve_disc_path(dir / "a.cue").mount_path, dir / "a.img");
  // Only an upper-case extension beside it: found by the folder walk.
  write_file(dir / "b.cue", "FILE gone.bin BINARY\n");
  write_file(dir / "b.ISO", Bytes(2048, 0));
  // The extension is matched without regard to letter case but the stem is not: b.cue must take
  // b.ISO and leave B.bin alone, although .bin is an image extension too.
  write_file(dir / "B.bin", Bytes(2048, 0));  // another stem
  const DiscPathResolution r = resolve_disc_path(dir / "b.cue");
  EXPECT_TRUE(r.cue_fallback);
  EXPECT_EQ(r.mount_path, dir / "b.ISO");
}

// Each sheet here has neither a data file nor a sibling image to fall back on, so the path stays
// the sheet itself and the note gives the reason. The rows also fix which reason wins: a.wav and
// gone.bin are missing as well, yet the notes name the WAVE type and the bad INDEX.
TEST(ResolveDiscPath, NotesForCueSheetsThatCannotBeMounted) {
  TempDir dir;
  struct Case {
    const char* cue;
    const char* text;  // nullptr: the sheet is not written
    const char* note;
  };
  const Case cases[] = {
      {"unread.cue", nullptr, "The cue sheet \"unread.cue\" could not be read."},
      {"wave.cue", "FILE \"a.wav\" WAVE\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n",
       "The cue sheet \"wave.cue\" references a non-BINARY track payload (WAVE/MP3), which has no fixed "
       "sector geometry and cannot be mounted."},
      {"empty.cue", "REM nothing\n", "The cue sheet \"empty.cue\" names no FILE."},
      {"badindex.cue", "FILE gone.bin BINARY\nTRACK 01 MODE2/2352\nINDEX 01 00:-2:00\n",
       "The cue sheet \"badindex.cue\" has an INDEX position out of range on line 3 (00:-2:00)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cue);
    // Each sheet sits in the folder alone with no sibling image of its stem.
    const fs::path cue = dir / c.cue;
    // The folder is shared by all rows, so each row needs a stem of its own, and no row may add an
    // image file that a sheet could fall back on.
    if (c.text) write_file(cue, c.text);
    const DiscPathResolution r = resolve_disc_path(cue);
    EXPECT_FALSE(r.cue_fallback || r.via_cue);
    EXPECT_EQ(r.mount_path, cue);
    EXPECT_EQ(r.note, c.note);
  }
}

// The note lists the missing names in sheet order, each in quotes, even two.bin, which the sheet
// writes without them.
TEST(ResolveDiscPath, AllFilesMissingListsEachName) {
  TempDir dir;
  write_file(dir / "m.cue", "FILE \"one (1).bin\" BINARY\nTRACK 01 MODE2/2352\nINDEX 01 00:00:00\n"
                            "FILE two.bin BINARY\nTRACK 02 AUDIO\nINDEX 01 00:00:00\n");
  const DiscPathResolution r = resolve_disc_path(dir / "m.cue");
  EXPECT_EQ(r.note,
            "The cue sheet \"m.cue\" references files that are not next to it: \"one (1).bin\", \"two.bin\".");
  EXPECT_EQ(r.mount_path, dir / "m.cue");
}

// Paths that are not track images pass through without any check that they exist; reporting a
// missing file is left to whoever opens it. An empty path has to stay empty and not turn into the
// current folder.
TEST(ResolveDiscPath, ChdAndOtherPathsAreUnchanged) {
  const DiscPathResolution chd = resolve_disc_path("/nonexistent/game.chd");
  EXPECT_EQ(chd.mount_path, fs::path("/nonexistent/game.chd"));
  EXPECT_EQ(chd.data_track_path, chd.mount_path);
  EXPECT_FALSE(chd.via_cue || chd.redirected || chd.cue_fallback);
  EXPECT_EQ(chd.note, "");
  const DiscPathResolution none = resolve_disc_path("");
  EXPECT_TRUE(none.mount_path.empty());
  const DiscPathResolution exe = resolve_disc_path("/nonexistent/game.exe");
  EXPECT_EQ(exe.mount_path, fs::path("/nonexistent/game.exe"));
  // A relative path comes back absolute.
  EXPECT_TRUE(resolve_disc_path("rel/game.chd").requested.is_absolute());
}

}  // namespace
