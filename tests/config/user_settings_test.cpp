// settings.toml: the fixed layout read and written back byte for byte,
// fixture texts with the values they give or skip, the parse-error flag, the
// writer's refusals, the shared parsers and the game.toml controller edit.
#include <gtest/gtest.h>

#include <functional>

#include "config_fixture.h"
#include "platform/file.h"

using namespace TarvelV4;
using namespace cfgtest;

namespace {

// Every key the writer writes, in its layout.
const std::string kFullFile = R"(# tarvel user settings - written by the launcher. Safe to hand-edit.
# Overrides the bundled game.toml; the command line overrides this file.

[video]
renderer          = "vulkan"
supersampling     = 3
window_width      = 1920
antialiasing      = false
texture_filtering = "bilinear"
fmv_filter        = "sharp"
geometry_correction   = true
perspective_texturing = true
crt_filter        = "composite"
scanlines         = true
scanline_strength = 1.0
auto_skip_fmv     = true
fast_boot         = true
bios_hle          = true
fullscreen        = 2
low_latency_input = false
vsync             = "adaptive"
frame_interpolation = true
frame_interpolation_fps = 144
aspect_ratio      = "21:9"
adaptive_view     = true
rewind            = true
rewind_depth      = 150
rewind_interval   = 4

[audio]
frequency = 48000
spu_hq = true

[hotkeys]
rewind_pad = 0
save_state_menu_pad = 2098151
fast_forward_pad = 12

[launcher]
skip_launcher = true

[netplay]
player_name = "Ann \"A\" \\ B\t"
lobby_url = "ws://127.0.0.1:8765"

[bios]
path = "/bios/scph1001.bin"

[disc]
path = "/games/a\\b.cue"
selected = 2

[memcard]
dir     = "/cards"
card1   = "/cards/one.mcd"
card2   = "/cards/two.mcd"
enable1 = false
enable2 = true

[controller]
p1_device = "keyboard"
p1_mode   = "digital"
p1_deadzone = 100
p2_device = "Pad One"
p2_mode   = "analog"
p2_deadzone = 200
p3_deadzone = 300
p4_deadzone = 400
p5_device = "auto"
p5_deadzone = 500
multitap  = false
multitap_analog = false
deadzone  = 100

[localization]
language = "ja"

[tuvolo_timing]
mode = "permissive"
extra_early = 60
extra_late = 1
)";

// The member order matters: file is built from dir.path, and members are initialised in the order
// they are declared.
struct Settings {
  TempDir dir;
  fs::path file = dir.path / "settings.toml";
  // Goes through a real file, so reading from disk is tested along with the parsing.
  UserSettings load(const std::string& text) {
    write(file, text);
    return load_user_settings(file);
  }
};

// Reads the full layout, saves it and compares bytes, so a change in key order, padding or blank
// lines fails. A new key in the writer should be added to kFullFile as well.
TEST(UserSettings, FullFileReadsAndWritesBackByteForByte) {
  Settings s;
  const UserSettings u = s.load(kFullFile);
  // Checked first because a parse error leaves the fields at their defaults, which would make the
  // checks below misleading.
  ASSERT_FALSE(u.parse_error);
  EXPECT_EQ(u.renderer, 2);
  // The file must keep the form 1.0: the reader skips an integer strength, so writing 1 would lose
  // the setting.
  EXPECT_EQ(u.scanline_strength, 1.0);
  EXPECT_EQ(u.player_name, "Ann \"A\" \\ B\t");
  EXPECT_EQ(u.disc_path, fs::path("/games/a\\b.cue"));  // a backslash is part of a Linux file name
  // Player arrays count from 0, so index 0 is p1 and the 300 below at index 2 is p3.
  EXPECT_EQ(u.mode[0], 2);
  EXPECT_EQ(u.deadzone[2], 300);
  EXPECT_EQ(u.deadzone_all, 100);
  const fs::path out = s.dir.path / "sub" / "again.toml";  // the folder is made
  ASSERT_TRUE(save_user_settings(out, u));
  EXPECT_EQ(read(out), kFullFile);
  // The save goes through a neighbouring file with .tmp added to the name, and a finished save
  // leaves none behind.
  EXPECT_FALSE(fs::exists(out.string() + ".tmp"));
}

// Where game.toml refuses a bad value, this reader skips it, or adjusts it, and goes on. The has_
// flags show which of the two happened.
TEST(UserSettings, ValuesTakenAndSkipped) {
  struct Case {
    const char* what;
    std::string text;
    std::function<void(const UserSettings&)> check;
  };
  const Case cases[] = {
      {"empty file: defaults, no flags", "",
       [](const UserSettings& u) {
         EXPECT_FALSE(u.parse_error);
         EXPECT_FALSE(u.has_renderer || u.has_window_width || u.has_device[0] || u.has_deadzone_all);
         // Defaults are filled in while the flags stay off, so a caller must look at the flag
         // before letting a value override game.toml.
         EXPECT_EQ(u.window_width, 1280);
         EXPECT_EQ(u.device[0], "keyboard");
         EXPECT_EQ(u.device[4], "none");
         EXPECT_EQ(u.deadzone[3], 3277);
         EXPECT_EQ(u.rewind_pad, 1272);
         EXPECT_EQ(u.frequency, 44100);
         EXPECT_EQ(u.timing_mode, "stock");
         EXPECT_TRUE(u.enable1 && u.enable2 && u.multitap && u.multitap_analog);
       }},
      {"words are exact, pad modes are not",
       "[video]\nrenderer = \"OpenGL\"\n[controller]\np1_mode = \"DIGITAL\"\np3_mode = \"weird\"\n",
       [](const UserSettings& u) {
         // Renderer words must match in case, so "OpenGL" is passed over without an error.
         EXPECT_FALSE(u.has_renderer);
         EXPECT_EQ(u.mode[0], 2);
         // An unknown pad word is not skipped: it counts as given and becomes 1, analog.
         EXPECT_TRUE(u.has_mode[2]);
         EXPECT_EQ(u.mode[2], 1);
       }},
      {"window width stops at 3840", "[video]\nwindow_width = 3841\n",
       [](const UserSettings& u) { EXPECT_FALSE(u.has_window_width); }},
      {"640 is taken", "[video]\nwindow_width = 640\n", [](const UserSettings& u) { EXPECT_EQ(u.window_width, 640); }},
      {"an integer strength is skipped", "[video]\nscanline_strength = 1\n",
       [](const UserSettings& u) { EXPECT_FALSE(u.has_scanline_strength); }},
      {"strength clamps", "[video]\nscanline_strength = -0.2\n",
       [](const UserSettings& u) { EXPECT_EQ(u.scanline_strength, 0.0); }},
      {"fullscreen true", "[video]\nfullscreen = true\n", [](const UserSettings& u) { EXPECT_EQ(u.fullscreen, 1); }},
      {"fullscreen 7", "[video]\nfullscreen = 7\n",
       [](const UserSettings& u) {
         // An out-of-range fullscreen number still counts as given and turns into 0, unlike a bad
         // width, which leaves its flag off.
         EXPECT_TRUE(u.has_fullscreen);
         EXPECT_EQ(u.fullscreen, 0);
       }},
      {"interpolation 60 skipped", "[video]\nframe_interpolation_fps = 60\n",
       [](const UserSettings& u) { EXPECT_FALSE(u.has_frame_interpolation_fps); }},
      {"rewind snapping", "[video]\nrewind_depth = 75\nrewind_interval = 10\n",
       [](const UserSettings& u) {
         // 75 lies half way between 50 and 100 and goes to the lower one, as 125 goes to 100 in
         // the next case.
         EXPECT_EQ(u.rewind_depth, 50);
         EXPECT_EQ(u.rewind_interval, 8);
       }},
      {"more snapping", "[video]\nrewind_depth = 125\nrewind_interval = 0\n",
       [](const UserSettings& u) {
         EXPECT_EQ(u.rewind_depth, 100);
         // An interval of 0 is raised to 1, so no zero interval comes out of the file.
         EXPECT_EQ(u.rewind_interval, 1);
       }},
      {"selected below 1", "[disc]\nselected = -3\n", [](const UserSettings& u) { EXPECT_EQ(u.disc_selected, 1); }},
      {"timing words", "[tuvolo_timing]\nmode = \"Medium\"\n",
       [](const UserSettings& u) { EXPECT_EQ(u.timing_mode, "medium"); }},
      {"unknown timing word", "[tuvolo_timing]\nmode = \"fast\"\nextra_early = 61\n",
       [](const UserSettings& u) { EXPECT_FALSE(u.has_timing_mode || u.has_extra_early); }},
      {"later mode key wins over analog", "[controller]\np2_analog = false\np2_mode = \"analog\"\n",
       [](const UserSettings& u) { EXPECT_EQ(u.mode[1], 1); }},
      {"shared dead zone fills the rest", "[controller]\ndeadzone = 5000\np2_deadzone = 1000\n",
       [](const UserSettings& u) {
         // The shared key stands first in the text, yet p2_deadzone keeps its 1000: the shared
         // value only fills players without one of their own, whatever the order of the lines.
         EXPECT_EQ(u.deadzone[1], 1000);
         for (int p : {0, 2, 3, 4}) EXPECT_EQ(u.deadzone[p], 5000);
         // Filled players are marked as given too, so a later save writes a line for each of them.
         for (bool f : u.has_deadzone) EXPECT_TRUE(f);
       }},
      {"empty texts, wrong types and bad values are skipped",
       "[netplay]\nplayer_name = \"\"\n[bios]\npath = 3\n[audio]\nfrequency = 22050\n[hotkeys]\nrewind_pad = -1\n"
       "[controller]\np1_device = \"\"\n",
       [](const UserSettings& u) {
         // One example each of empty text, wrong type, number outside the list, negative number
         // and empty device; none sets its flag.
         EXPECT_FALSE(u.has_player_name || u.has_bios_path || u.has_frequency || u.has_rewind_pad || u.has_device[0]);
       }},
      {"a table name holding a value is skipped", "video = 3\n[audio]\nspu_hq = true\n",
       [](const UserSettings& u) {
         EXPECT_FALSE(u.parse_error);
         EXPECT_TRUE(u.spu_hq);
       }},
      {"a syntax error sets the flag only", "[video]\nrenderer = \"software\"\n[audio\n",
       [](const UserSettings& u) {
         EXPECT_TRUE(u.parse_error);
         // The renderer line before the broken header is correct but is not used, because the text
         // is parsed as a whole before values are taken.
         EXPECT_FALSE(u.has_renderer);
       }},
      {"not UTF-8", "[netplay]\nplayer_name = \"\xC3\x28\"\n", [](const UserSettings& u) { EXPECT_TRUE(u.parse_error); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Settings s;
    c.check(s.load(c.text));
  }
  TempDir d;
  // A missing file or an empty path simply gives defaults. Only something that exists and cannot
  // be read as settings raises the flag.
  EXPECT_FALSE(load_user_settings(d.path / "missing.toml").parse_error);
  EXPECT_TRUE(load_user_settings(d.path).parse_error);  // a folder is not a settings file
  EXPECT_FALSE(load_user_settings("").parse_error);
}

TEST(UserSettings, WriterLayoutAndRefusals) {
  TempDir d;
  UserSettings u;
  u.has_player_name = true;  // an empty name: no netplay table
  u.has_deadzone_all = true;
  u.deadzone_all = 5000;
  // Index 1 is player 2, the one player who differs from the shared value.
  for (int p = 0; p < kSettingsPlayers; p++) u.has_deadzone[p] = true, u.deadzone[p] = p == 1 ? 1000 : 5000;
  u.has_scanline_strength = true;
  u.scanline_strength = 0.25;
  u.has_turbo_loads = true;  // never written
  const fs::path file = d.path / "settings.toml";
  ASSERT_TRUE(save_user_settings(file, u));
  // An empty [audio] header is written even with nothing to put in it, while tables such as
  // [netplay] appear only when they have content.
  EXPECT_EQ(read(file),
            "# tarvel user settings - written by the launcher. Safe to hand-edit.\n"
            "# Overrides the bundled game.toml; the command line overrides this file.\n\n"
            "[video]\nscanline_strength = 0.25\n\n[audio]\n\n[controller]\np1_deadzone = 5000\np2_deadzone = 1000\n"
            "p3_deadzone = 5000\np4_deadzone = 5000\np5_deadzone = 5000\ndeadzone  = 5000\n");
  // Player 1's dead zone alone writes no shared line: read back, a shared
  // dead zone would give it to players 2 to 5 as well.
  UserSettings one;
  one.has_deadzone[0] = true;
  one.deadzone[0] = 100;
  ASSERT_TRUE(save_user_settings(file, one));
  // Two spaces before the equals sign occur only in the shared line; p1_deadzone has one, so this
  // search cannot match it by mistake.
  EXPECT_EQ(read(file).find("deadzone  ="), std::string::npos) << read(file);
  const UserSettings back = load_user_settings(file);
  EXPECT_TRUE(back.has_deadzone[0]);
  EXPECT_EQ(back.deadzone[0], 100);
  for (int p = 1; p < kSettingsPlayers; p++) EXPECT_FALSE(back.has_deadzone[p]) << p;
  // Puts back the first record, so the refusals below can look for its p2_deadzone line.
  ASSERT_TRUE(save_user_settings(file, u));
  // A text TOML cannot hold, or a folder in the way: false, and the old file stays.
  u.has_language = true;
  // 0xFF can never occur in UTF-8, which TOML text must be.
  u.language = "\xFF";
  EXPECT_FALSE(save_user_settings(file, u));
  EXPECT_NE(read(file).find("p2_deadzone = 1000"), std::string::npos);
  // The record is valid again, so the failures that follow can only come from the paths.
  u.language = "en";
  fs::create_directories(d.path / "dir.toml");
  EXPECT_FALSE(save_user_settings(d.path / "dir.toml", u));
  // A folder under the temporary name blocks the first step of the save, before the real file is
  // touched.
  fs::create_directories(d.path / "busy.toml.tmp");
  write(d.path / "busy.toml", "keep");
  EXPECT_FALSE(save_user_settings(d.path / "busy.toml", u));
  EXPECT_EQ(read(d.path / "busy.toml"), "keep");
  // A write whose flush to the disk fails does not replace the file.
  const std::string kept = read(file);
  // Changes the content, so a wrongly replaced file would differ from kept.
  u.scanline_strength = 0.5;
  plat_file_fail_next_syncs(1);
  EXPECT_FALSE(save_user_settings(file, u));
  // Clears the forced failure so that it cannot reach a later save.
  plat_file_fail_next_syncs(0);
  EXPECT_EQ(read(file), kept);
  // The failed save also removes its temporary file.
  EXPECT_FALSE(fs::exists(d.path / "settings.toml.tmp"));
  // The same record now saves and changes the file, which shows that the forced flush failure was
  // the only obstacle.
  ASSERT_TRUE(save_user_settings(file, u));
  EXPECT_NE(read(file), kept);
}

TEST(UserSettings, SharedParsers) {
  // The limits 4:3 and 32:9 are themselves accepted. A blank in front is allowed but text after
  // the number is not. 100:75 equals 4:3 and is still refused, so a fitting ratio alone is not
  // enough.
  struct Ratio {
    const char* text;
    bool ok;
    int32_t num, den;
  } ratios[] = {{"16:9", true, 16, 9},  {"21:9", true, 21, 9},  {"4:3", true, 4, 3}, {"32:9", true, 32, 9},
                {" 16:9", true, 16, 9}, {"3:4", false, 0, 0},  {"33:9", false, 0, 0}, {":9", false, 0, 0},
                {"16:", false, 0, 0},   {"16:9x", false, 0, 0}, {"0:1", false, 0, 0}, {"100:75", false, 0, 0},
                {"169", false, 0, 0}};
  for (const Ratio& r : ratios) {
    // -7 is no possible result, so finding it afterwards proves that a refused text leaves both
    // outputs untouched.
    int32_t n = -7, d = -7;
    EXPECT_EQ(parse_aspect_ratio(r.text, n, d), r.ok) << r.text;
    EXPECT_EQ(n, r.ok ? r.num : -7) << r.text;
    EXPECT_EQ(d, r.ok ? r.den : -7) << r.text;
  }
  // The second argument is the fallback. It differs from the expected result in this line and the
  // next, so the word must have been recognised; "other" then returns the fallback itself.
  EXPECT_EQ(pad_mode_from_string("Digital", 1), 2);
  EXPECT_EQ(pad_mode_from_string("ANALOG", 2), 1);
  EXPECT_EQ(pad_mode_from_string("other", 2), 2);
  // The strict parser throws on hybrid, while the one for settings below turns it into 1 and
  // ignores its fallback of 2.
  EXPECT_THROW(pad_mode_from_string("HYBRID", 1), std::runtime_error);
  EXPECT_EQ(pad_mode_from_settings_string("hybrid", 2), 1);
  EXPECT_EQ(pad_mode_from_settings_string(" digital", 1), 1);  // no trimming
  EXPECT_STREQ(pad_mode_to_string(2), "digital");
  EXPECT_STREQ(pad_mode_to_string(0), "analog");
  // Trims the ends and lowers the case but keeps the inner space, so names can be compared
  // whatever their spelling in the file.
  EXPECT_EQ(normalize_launcher_device("  Pad One\t\n"), "pad one");
  EXPECT_EQ(normalize_launcher_device(" \t "), "");
}

// The edit works on the text of the file, so comments and other keys survive; each case compares
// the complete result.
TEST(UserSettings, GameTomlControllerEdit) {
  struct Case {
    const char* what;
    std::string before;
    std::string after;
  };
  // A new table goes at the end after a blank line, with a missing final line feed added first. An
  // existing assignment is replaced as a whole line, so its indent and its "# old" note go. A new
  // key in an existing table goes after the last line with content, ahead of the blank lines
  // before [video].
  const Case cases[] = {
      {"no table, no final line feed", "[game]\nname = \"x\"", "[game]\nname = \"x\"\n\n[controller]\nmultitap_analog = true\n"},
      {"no table", "[game]\n", "[game]\n\n[controller]\nmultitap_analog = true\n"},
      {"empty file", "", "\n[controller]\nmultitap_analog = true\n"},
      {"replaces the assignment, not a comment",
       "[controller]\n# multitap_analog = false\n  multitap_analog  = false # old\nx = 1\n",
       "[controller]\n# multitap_analog = false\nmultitap_analog = true\nx = 1\n"},
      {"after the last non-blank line of the body",
       "[controller]\nx = 1\n# multitap_analog = false\n\n\n[video]\n",
       "[controller]\nx = 1\n# multitap_analog = false\nmultitap_analog = true\n\n\n[video]\n"},
      {"right after a header with a blank body", "[controller]\n\n[video]",
       "[controller]\nmultitap_analog = true\n\n[video]"},
      {"carriage returns are dropped; a similar key is not the key",
       "[a]\r\n[controller]\r\nmultitap_analog_x = 1\r\n", "[a]\n[controller]\nmultitap_analog_x = 1\nmultitap_analog = true\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    const fs::path f = d.path / "game.toml";
    write(f, c.before);
    ASSERT_TRUE(upsert_game_toml_controller_bool(f, "multitap_analog", true));
    EXPECT_EQ(read(f), c.after);
  }
  TempDir d;
  // An empty key is the reason for this refusal: the file is missing too, but the next call shows
  // that a missing file is accepted.
  EXPECT_FALSE(upsert_game_toml_controller_bool(d.path / "game.toml", "", true));
  // A missing file is made; one that exists but cannot be read is never replaced.
  EXPECT_TRUE(upsert_game_toml_controller_bool(d.path / "new.toml", "lock_mode", false));
  EXPECT_EQ(read(d.path / "new.toml"), "\n[controller]\nlock_mode = false\n");
  fs::create_directories(d.path / "folder.toml");
  EXPECT_FALSE(upsert_game_toml_controller_bool(d.path / "folder.toml", "lock_mode", true));
  EXPECT_TRUE(fs::is_directory(d.path / "folder.toml"));
  // A link stays a link; its target is edited.
  write(d.path / "real.toml", "[controller]\n");
  fs::create_symlink(d.path / "real.toml", d.path / "link.toml");
  EXPECT_TRUE(upsert_game_toml_controller_bool(d.path / "link.toml", "lock_mode", true));
  // Saving by renaming over the link would turn it into a plain file and leave real.toml as it
  // was, so both the link and its target are checked.
  EXPECT_TRUE(fs::is_symlink(d.path / "link.toml"));
  EXPECT_EQ(read(d.path / "real.toml"), "[controller]\nlock_mode = true\n");
}

}  // namespace
