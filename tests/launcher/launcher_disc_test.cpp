// The launcher's game file and disc set on temporary folders with a fake disc
// verifier: the size text (the whole Mbit figure), files that are not
// regular (a FIFO or a folder sizes as "--" at once), an over-long path, the
// entry a file belongs to, numbers and labels, readiness, filling sibling
// discs by renumbering, and the game password display.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "launcher/launcher_internal.h"
#include "launcher/launcher_model.h"
#include "platform/platform.h"
#include "tests/cdrom/disc_fixtures.h"

namespace {

namespace fs = std::filesystem;
using disc_fixtures::TempDir;
using disc_fixtures::write_file;

// The fake host verifier: records each path and answers with a fixed record.
struct FakeVerifier {
  // Kept in call order and copied as strings, so tests can check both which paths were asked for
  // and how often.
  std::vector<std::string> paths;
  // Value-initialised, so a field a test leaves alone reaches the model as zero.
  RecompLauncherCDiscVerify answer{};
  int result = 1;
};
// The verify callback receives only a path and an output record, with no user pointer, so the fake
// is reached through this global. That allows one live Disc at a time.
FakeVerifier* s_verifier = nullptr;
// There is no null check on s_verifier: this may run only while a Disc exists. It fills the output
// whatever it returns, which lets a test pair a full record with a result of 0.
int fake_verify(const char* path, RecompLauncherCDiscVerify* out) {
  s_verifier->paths.push_back(path);
  *out = s_verifier->answer;
  return s_verifier->result;
}

// Owns the settings block, configuration, roster and fake verifier behind one model. The model is
// declared last and so destroyed first, while what it was built from still exists. A copy would
// leave s_verifier pointing at the first object, so tests build each Disc in place.
struct Disc {
  RecompLauncherCSettings block{};
  RecompLauncherCConfig config{};
  std::vector<RecompLauncherCDisc> roster;
  // Owns the text the roster entries point into; it must not change while the roster is in use.
  std::vector<std::string> roster_paths;
  FakeVerifier verifier;
  std::unique_ptr<LauncherModel> model = std::make_unique<LauncherModel>();
  Disc() {
    config.system_title = "PLAYSTATION";
    config.verify_disc = fake_verify;
    s_verifier = &verifier;
  }
  ~Disc() { s_verifier = nullptr; }
  // A roster of paths (numbers 1.., no labels unless given).
  void set_roster(const std::vector<std::string>& paths, const std::vector<int32_t>& numbers = {},
                  const std::vector<const char*>& labels = {}) {
    // Copied before any entry is made, because callers pass temporary vectors and the entries keep
    // raw c_str() pointers.
    roster_paths = paths;
    roster.clear();
    // Numbers and labels may be shorter than the paths: the rest get 0 and null. With three paths
    // and no numbers, the model counts the entries 1, 2, 3 by position.
    for (size_t i = 0; i < paths.size(); i++)
      roster.push_back({i < numbers.size() ? numbers[i] : 0, i < labels.size() ? labels[i] : nullptr,
                        roster_paths[i].c_str()});
    // Taken after the last push_back, since growth may move the array and leave an earlier pointer
    // dangling.
    config.disc_roster = roster.data();
    config.disc_roster_count = (int32_t)roster.size();
  }
  // Roster and other configuration must be set before this call, as initialisation reads them
  // here. A null game file starts with no file given by the host.
  LauncherModel& build(const char* game_file = nullptr) {
    launcher_model_init(model.get(), &block, &config, game_file);
    return *model;
  }
};

// Runs the mkfifo program, so it has to be on the search path. True only if the program ran and
// also exited with 0.
bool make_fifo(const fs::path& path) {
  const char* argv[] = {"mkfifo", path.c_str(), nullptr};
  int code = -1;
  char out[256];
  return plat_run_capture(argv, nullptr, 5000, &code, out, sizeof out) == 1 && code == 0;
}

TEST(LauncherGameFile, size_text_shows_megabytes_and_the_whole_mbit_figure) {
  TempDir dir;
  const fs::path big = dir / "big.bin";
  write_file(big, "");
  // 734003200 / 1048576 is 700 MB, times 8 is 5600 Mbit. The 1536-byte file is about 0.0015 MB and
  // 0.01 Mbit, so both of its figures show as zero although the file is not empty.
  fs::resize_file(big, 734003200ull);  // 700 MiB, sparse
  const fs::path small = dir / "small.bin";
  write_file(small, std::string(1536, 'x'));
  const struct {
    fs::path path;
    const char* text;
  } cases[] = {{big, "700.00 MB (5600 Mbit)"}, {small, "0.00 MB (0 Mbit)"}};
  for (const auto& c : cases) {
    Disc d;
    LauncherModel& m = d.build(c.path.c_str());
    EXPECT_STREQ(m.rom_size_text, c.text);
    EXPECT_EQ(m.rom_selected, 1);
    EXPECT_STREQ(m.rom_name, c.path.filename().c_str());
  }
}

TEST(LauncherGameFile, files_that_are_not_regular_size_as_dashes_without_blocking) {
  TempDir dir;
  const fs::path fifo = dir / "pipe.cue";
  // Stops the test on failure: without the FIFO the path would only repeat the missing-file case.
  ASSERT_TRUE(make_fifo(fifo));
  // The folder carries a .cue ending too, so its name cannot give away that it is no file.
  fs::create_directories(dir / "folder.cue");
  write_file(dir / "empty.cue", "");
  // An empty regular file belongs in this group as well: zero bytes give dashes, not "0.00 MB".
  for (const fs::path& p : {fifo, dir / "folder.cue", dir / "missing.cue", dir / "empty.cue"}) {
    SCOPED_TRACE(p.string());
    Disc d;
    // Opening a FIFO for reading waits until a writer appears, and none ever does here. A blocking
    // open would hang in build(), and a wait with a timeout would exceed the one-second bound.
    const uint64_t start = plat_mono_ms();
    LauncherModel& m = d.build(p.c_str());
    EXPECT_LT(plat_mono_ms() - start, 1000u);
    EXPECT_STREQ(m.rom_size_text, "--");
    EXPECT_EQ(m.rom_selected, 1) << "selected, shown as no file by the gates";
  }
}

TEST(LauncherGameFile, selection_asks_the_host_and_copies_its_verdict) {
  Disc d;
  // The model has to end its copy itself: the 15 characters expected below are what remains beside
  // a terminator.
  std::memset(d.verifier.answer.serial, 'S', sizeof d.verifier.answer.serial);  // unterminated
  std::snprintf(d.verifier.answer.region, sizeof d.verifier.answer.region, "%s", "NTSC-U");
  // A flag rather than a number to the model: 7 arrives as 1, while verdict 2 and track count 3
  // pass through unchanged.
  d.verifier.answer.identified = 7;
  d.verifier.answer.verdict = 2;
  d.verifier.answer.tracks = 3;
  d.verifier.answer.netplay_ok = 1;
  std::memset(d.verifier.answer.fingerprint, 'f', 64);
  std::snprintf(d.verifier.answer.note, sizeof d.verifier.answer.note, "%s", "CRC differs");
  LauncherModel& m = d.build("/nowhere/game.cue");
  // Building with a game file asks the verifier exactly once, even though this path does not exist
  // on disk.
  ASSERT_EQ(d.verifier.paths.size(), 1u);
  EXPECT_EQ(d.verifier.paths[0], "/nowhere/game.cue");
  EXPECT_EQ(std::string(m.disc_serial), std::string(15, 'S'));
  EXPECT_STREQ(m.disc_region, "NTSC-U");
  EXPECT_EQ(m.disc_identified, 1);
  EXPECT_EQ(m.disc_verdict, 2);
  EXPECT_EQ(m.disc_tracks, 3);
  EXPECT_EQ(std::string(m.disc_fingerprint), std::string(64, 'f'));
  EXPECT_STREQ(m.disc_note, "CRC differs");

  // A new selection replaces the whole verdict; nothing selected asks nothing.
  d.verifier.result = 0;
  // The fake still writes verdict 2 and the note while returning 0, so the model must ignore the
  // record on that result and also drop what the first selection left.
  launcher_model_set_rom(&m, "/nowhere/other.cue");
  EXPECT_EQ(m.disc_verdict, 0);
  EXPECT_STREQ(m.disc_note, "");
  launcher_model_set_rom(&m, nullptr);
  // One question from build() and one from other.cue; the null selection added none.
  EXPECT_EQ(d.verifier.paths.size(), 2u);
  EXPECT_EQ(m.rom_selected, 0);
  EXPECT_STREQ(m.rom_name, "(none)");
  EXPECT_STREQ(m.rom_size_text, "--");
}

TEST(LauncherGameFile, a_4_KiB_path_is_cut_to_511_characters) {
  Disc d;
  // 4096 characters in all, counting the leading slash.
  const std::string path = "/" + std::string(4095, 'p');
  LauncherModel& m = d.build(path.c_str());
  EXPECT_EQ(std::strlen(m.rom_path), 511u);
  EXPECT_EQ(std::string(m.rom_path), path.substr(0, 511));
  ASSERT_EQ(d.verifier.paths.size(), 1u);
  // The verifier is given the cut path, the same text the model stores, so the verdict and the
  // shown path refer to one file.
  EXPECT_EQ(d.verifier.paths[0].size(), 511u);
  EXPECT_STREQ(m.rom_size_text, "--");
}

TEST(LauncherDiscSet, numbers_labels_paths_and_suggested_names) {
  Disc d;
  // Number 0 means "use the position", so entry 2 becomes disc 3, while entry 1 keeps its 5. An
  // empty label counts as no label. The backslash in the second path checks that both separators
  // end a folder name.
  d.set_roster({"/g/one.cue", "/g/sub\\two.cue", "/g/three.cue"}, {0, 5, 0}, {nullptr, "Second", ""});
  LauncherModel& m = d.build();
  EXPECT_EQ(launcher_model_disc_count(&m), 3);
  EXPECT_EQ(launcher_model_disc_number(&m, 0), 1);
  EXPECT_EQ(launcher_model_disc_number(&m, 1), 5);
  EXPECT_EQ(launcher_model_disc_number(&m, 2), 3);
  // Index 3 is one past the end: numbers answer 0 there, and texts answer an empty string instead
  // of null.
  EXPECT_EQ(launcher_model_disc_number(&m, 3), 0);
  EXPECT_STREQ(launcher_model_disc_label(&m, 0), "Disc 1");
  EXPECT_STREQ(launcher_model_disc_label(&m, 1), "Second");
  EXPECT_STREQ(launcher_model_disc_label(&m, 2), "Disc 3");
  EXPECT_STREQ(launcher_model_disc_label(&m, -1), "");
  EXPECT_STREQ(launcher_model_disc_suggested_name(&m, 1), "two.cue");
  EXPECT_STREQ(launcher_model_disc_path(&m, 2), "/g/three.cue");
  EXPECT_STREQ(launcher_model_disc_path(&m, 9), "");
  // A chosen path takes precedence over the roster's own path for that entry.
  launcher_model_set_disc_path(&m, 2, "/h/3.cue");
  EXPECT_STREQ(launcher_model_disc_path(&m, 2), "/h/3.cue");
  // With a roster and no game file, the first entry is the selected one.
  EXPECT_EQ(launcher_model_disc_selected(&m), 0);

  // A model that never saw a roster has no selected entry, which is -1 and not 0.
  LauncherModel empty{};
  EXPECT_EQ(launcher_model_disc_selected(&empty), -1);
  EXPECT_EQ(launcher_model_disc_count(nullptr), 0);
}

TEST(LauncherDiscSet, a_selected_file_finds_its_entry_by_path_or_stem) {
  const struct {
    const char* name;
    const char* pick;
    int32_t selected;
    // One-based, unlike disc_selected: picking entry 2 stores 3 in the settings.
    int32_t disc_index;
    const char* stored;  // the selected entry's chosen path afterwards ("" none)
  } cases[] = {
      {"exact path", "/g/game_disc3.cue", 2, 3, ""},
      {"same stem, other folder and case", "D:\\games\\GAME_DISC2.bin", 1, 2, ""},
      {"no match is stored at the selected entry", "/x/other.cue", 0, 1, "/x/other.cue"},
      {"a name without a dot after its first character", "/x/.game_disc1", 0, 1, "/x/.game_disc1"},
  };
  // The stem is the file name without folder and ending, compared without case: GAME_DISC2.bin
  // finds game_disc2.bin from another folder. In ".game_disc1" the leading dot starts no ending,
  // so the stem keeps it and differs from game_disc1.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Disc d;
    d.set_roster({"/g/game_disc1.cue", "game_disc2.bin", "/g/game_disc3.cue"});
    LauncherModel& m = d.build();
    launcher_model_set_rom(&m, c.pick);
    EXPECT_EQ(m.disc_selected, c.selected);
    EXPECT_EQ(m.settings.disc_index, c.disc_index);
    // A match only moves the selection and leaves no chosen path; just the unmatched picks are
    // stored, at the entry that was already selected.
    EXPECT_STREQ(m.disc_path[m.disc_selected], c.stored);
  }
}

TEST(LauncherDiscSet, selecting_a_disc_selects_its_file) {
  Disc d;
  d.set_roster({"/g/a1.cue", "/g/a2.cue"});
  LauncherModel& m = d.build();
  launcher_model_select_disc(&m, 1);
  EXPECT_EQ(m.disc_selected, 1);
  EXPECT_STREQ(m.rom_path, "/g/a2.cue");
  EXPECT_EQ(m.settings.disc_index, 2);
  // Counted after the first selection, so only questions from the two calls below could change it.
  const size_t asked = d.verifier.paths.size();
  launcher_model_select_disc(&m, 1);  // already selected: nothing
  launcher_model_select_disc(&m, 4);  // out of range: nothing
  EXPECT_EQ(d.verifier.paths.size(), asked);
}

TEST(LauncherDiscSet, ready_entries_are_regular_files_that_open) {
  TempDir dir;
  write_file(dir / "d1.cue", "x");
  ASSERT_TRUE(make_fifo(dir / "d2.cue"));
  Disc d;
  // d3.cue is never created, so the roster holds one regular file, one FIFO and one missing file,
  // and the count of ready entries is 1.
  d.set_roster({(dir / "d1.cue").string(), (dir / "d2.cue").string(), (dir / "d3.cue").string()});
  LauncherModel& m = d.build();
  EXPECT_EQ(launcher_model_disc_ready(&m, 0), 1);
  EXPECT_EQ(launcher_model_disc_ready(&m, 1), 0) << "a FIFO is never opened for reading";
  EXPECT_EQ(launcher_model_disc_ready(&m, 2), 0);
  EXPECT_EQ(launcher_model_discs_ready_count(&m), 1);
}

TEST(LauncherDiscSet, siblings_are_filled_by_renumbering_the_disc_word) {
  // Each entry that does not open is looked for under the anchor's name with the disc number
  // replaced. The return value counts the entries filled; the others keep their roster path.
  TempDir dir;
  const struct {
    const char* name;
    std::vector<std::string> files;  // made in the folder
    std::vector<std::string> roster; // entry paths (relative to the folder)
    std::vector<int32_t> numbers;
    int filled;
    std::vector<std::string> expect;  // effective paths afterwards
  } cases[] = {
      {"word with a blank", {"Game (Disc 1).cue", "Game (Disc 2).cue"}, {"Game (Disc 1).cue", "missing2.cue"}, {},
       1, {"Game (Disc 1).cue", "Game (Disc 2).cue"}},
      {"a longer number is not the pattern", {"Game (disc 12).cue", "Game (disc 2).cue", "Game (disc 22).cue"},
       {"Game (disc 12).cue", "missing2.cue"}, {}, 0, {"Game (disc 12).cue", "missing2.cue"}},
      {"the second word without a blank", {"GAME_CD1.bin", "GAME_CD2.bin", "GAME_CD3.bin"},
       {"GAME_CD1.bin", "x2.bin", "x3.bin"}, {}, 2, {"GAME_CD1.bin", "GAME_CD2.bin", "GAME_CD3.bin"}},
      {"no file under the new name", {"disc1.cue"}, {"disc1.cue", "y.cue"}, {}, 0, {"disc1.cue", "y.cue"}},
      {"the anchor is the first entry that opens", {"Set disc2.cue", "Set disc1.cue"},
       {"gone.cue", "Set disc2.cue"}, {}, 1, {"Set disc1.cue", "Set disc2.cue"}},
  };
  // From GAME_CD1.bin, entries 2 and 3 become GAME_CD2.bin and GAME_CD3.bin, so 2 are filled. In
  // the "disc 12" case the anchor is number 1, and "disc 1" followed by another digit must not
  // match; "disc 22" lies there to catch a replacement inside the longer number. The last case
  // fills backwards, from disc 2 to disc 1.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The position in the table names the folder, so files of one case cannot satisfy another.
    const fs::path folder = dir / std::to_string(&c - cases);
    fs::create_directories(folder);
    for (const std::string& f : c.files) write_file(folder / f, "x");
    std::vector<std::string> roster;
    for (const std::string& r : c.roster) roster.push_back((folder / r).string());
    Disc d;
    d.set_roster(roster, c.numbers);
    LauncherModel& m = d.build();
    EXPECT_EQ(launcher_model_autofill_sibling_discs(&m), c.filled);
    for (size_t i = 0; i < c.expect.size(); i++)
      EXPECT_EQ(std::string(launcher_model_disc_path(&m, (int32_t)i)), (folder / c.expect[i]).string());
  }
}

TEST(LauncherDiscSet, a_sibling_path_past_511_characters_is_skipped) {
  // The anchor ".../disc 9.cue" renumbered to disc 10 grows by one character:
  // from 511 characters it would pass the limit, from 510 it fits.
  for (const size_t anchor_length : {size_t(511), size_t(510)}) {
    SCOPED_TRACE(anchor_length);
    TempDir dir;
    std::string folder = dir.path.string();
    // Length still to be added so that the anchor comes out exact; the file part takes 11
    // characters. The temporary folder must be shorter than the rest, or this unsigned subtraction
    // wraps.
    size_t remaining = anchor_length - std::strlen("/disc 9.cue") - folder.size();
    while (remaining > 0) {
      // One round adds a slash and n characters, with n at most 200 to stay under the usual limit
      // for a single name. From 480 the rounds leave 279, then 78, then 0.
      size_t n = remaining - 1 > 200 ? 200 : remaining - 1;
      // With 202 left, n = 200 would leave 1, enough for a slash but no name. Taking 199 leaves 2,
      // which the next round fills with a slash and one letter.
      if (remaining - (n + 1) == 1) n--;  // never leave a lone character
      folder += "/" + std::string(n, 'f');
      remaining -= n + 1;
    }
    fs::create_directories(folder);
    const std::string anchor = folder + "/disc 9.cue";
    // Guards the arithmetic above: one character off and both lengths would test the same side of
    // the limit.
    ASSERT_EQ(anchor.size(), anchor_length);
    write_file(anchor, "x");
    // Present for both lengths, so a skipped entry can only be due to the path's length.
    write_file(folder + "/disc 10.cue", "x");
    Disc d;
    d.set_roster({anchor, "missing.cue"}, {9, 10});
    LauncherModel& m = d.build();
    const bool fits = anchor_length < 511;
    EXPECT_EQ(launcher_model_autofill_sibling_discs(&m), fits ? 1 : 0);
    EXPECT_EQ(std::string(launcher_model_disc_path(&m, 1)), fits ? folder + "/disc 10.cue" : "missing.cue");
  }
}

TEST(LauncherPassword, record_and_text_files_give_the_display) {
  TempDir dir;
  // Layout: 8 magic bytes, a byte of 1, twelve digits at 9 to 20 and the check byte at 21.
  uint8_t record[22] = {};
  std::memcpy(record, vor_launcher::kPasswordMagic, 8);
  record[8] = 1;
  const uint8_t digits[12] = {1, 2, 3, 4, 5, 6, 7, 8, 1, 2, 3, 4};
  std::memcpy(record + 9, digits, 12);
  record[21] = vor_launcher::password_check_byte(digits);
  std::vector<uint8_t> file(100, 0);
  // The record occupies bytes 40 to 61 of a 100-byte file, so it is found only through the
  // configured offset.
  std::memcpy(file.data() + 40, record, sizeof record);
  write_file(dir / "save.srm", file.data(), file.size());
  std::vector<uint8_t> bad = file;
  // Flips one bit of the check byte, leaving the magic and digits intact; only the check can
  // reject this record.
  bad[40 + 21] ^= 1;
  write_file(dir / "bad.srm", bad.data(), bad.size());
  write_file(dir / "pass.txt", "SECRET-CODE\r\nsecond line\n");

  const struct {
    const char* record_path;
    int32_t offset;
    const char* text_path;
    const char* display;
  } cases[] = {
      {"save.srm", 40, nullptr, "1234-5678-1234"},
      {"bad.srm", 40, "pass.txt", ""},
      {"save.srm", 41, nullptr, ""},
      {nullptr, 0, "pass.txt", "SECRET-CODE"},
      {nullptr, 0, nullptr, ""},
  };
  // A configured record path rules out the text file: the bad record shows nothing although
  // pass.txt is readable. Offset 41 misses the magic by one byte. From the text file only the
  // first line counts, without its carriage return.
  for (const auto& c : cases) {
    Disc d;
    // These strings must live until build() has run, since the configuration only points into
    // them.
    const std::string record_path = c.record_path ? (dir / c.record_path).string() : "";
    const std::string text_path = c.text_path ? (dir / c.text_path).string() : "";
    d.config.password_record_path = c.record_path ? record_path.c_str() : nullptr;
    d.config.password_record_offset = c.offset;
    d.config.password_text_path = c.text_path ? text_path.c_str() : nullptr;
    EXPECT_STREQ(d.build().password_display, c.display) << (c.record_path ? c.record_path : "-");
  }
}

}  // namespace
