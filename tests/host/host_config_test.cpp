// Runtime paths and configuration layering on fixture folders made by the
// test: the bounded upward search, game.toml applied over the defaults, the
// values mods own forced back, the environment switches last, and the
// writable-state folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "host/host_handover.h"
#include "host/host_internal.h"
#include "host/host_speedup.h"
#include "psx-runtime/config/game_options.h"
#include "psx-runtime/core/interp.h"
#include "psx-runtime/devices/sio.h"
#include "psx-runtime/text_xlate/text_xlate.h"
#include "tests/cdrom/disc_fixtures.h"

namespace {

namespace fs = std::filesystem;
using disc_fixtures::TempDir;
using disc_fixtures::write_file;

// load_address and text_size carry no 0x prefix yet are read as hexadecimal, like entry_pc.
// Physically 0x10800 + 0x30000 gives 0x40800, the text end the tests expect. The text stops inside
// [recompiler], so anything appended to it must open a table of its own first.
const std::string kGame = R"([game]
name = "Fixture Game"
id = "SLUS-01234"
region = "NTSC-U"
players = 3
exe = "FIX.EXE"
load_address = "80010800"
entry_pc = "0x80010900"
text_size = "30000"
discs = ["discs/disc1.cue", "discs/disc2.cue"]
disc_serials = ["SLUS-01234", ""]
[recompiler]
seeds = "seeds.txt"
)";

// Host state is shared by the whole process, so each test starts from a reset record whose
// executable folder is its own temporary folder. There is no TearDown: a test that changes
// environment variables or runtime globals has to put them back itself.
struct HostFixture : testing::Test {
  void SetUp() override {
    // The reset runs before exe_dir is set, so that the folder is written into the fresh record
    // and stays there for the test.
    vor_host::host_state_reset();
    vor_host::host_state().exe_dir = dir.path.string();
  }
  TempDir dir;
};

TEST_F(HostFixture, find_upward_stops_at_the_install_tree_top) {
  // outer/planted.toml lies above the install tree (marked by its .git).
  write_file(dir / "outer/planted.toml", "x");
  // The marker is a plain file here, not a folder, and it must still count as the top of the tree.
  write_file(dir / "outer/tree/.git", "gitdir: elsewhere");
  write_file(dir / "outer/tree/tools/prepare_disc.py", "x");
  // The start folder holds neither the marker nor the wanted file, so the search has to climb two
  // levels, from build/host to tree.
  fs::create_directories(dir / "outer/tree/build/host");
  const std::string exe = (dir / "outer/tree/build/host").string();
  // The top is worked out once from the executable's folder and then handed to each search as its
  // upper bound.
  const std::string top = vor_host::install_tree_root(exe);
  EXPECT_EQ(fs::path(top), dir / "outer/tree");
  EXPECT_EQ(fs::path(vor_host::find_upward(exe, "tools/prepare_disc.py", top)), dir / "outer/tree");
  // planted.toml is just one folder above the top. A climb that ignored the bound would return
  // outer instead of the empty string.
  EXPECT_EQ(vor_host::find_upward(exe, "planted.toml", top), "");
  // Without any marker the tree is the executable's folder alone.
  fs::create_directories(dir / "bare/bin");
  // A game.toml in the parent folder is no marker: the root stays bare/bin, and the search below
  // must not reach this file.
  write_file(dir / "bare/game.toml", "x");
  const std::string bare = (dir / "bare/bin").string();
  EXPECT_EQ(vor_host::install_tree_root(bare), bare);
  EXPECT_EQ(vor_host::find_upward(bare, "game.toml", vor_host::install_tree_root(bare)), "");
  // A top outside the start's ancestry limits the search to the start.
  write_file(dir / "bare/bin/here.txt", "x");
  // here.txt is in the start folder itself, so it is found even though the given top is never met
  // on the way up. The next check wants a file one level higher and gets nothing.
  EXPECT_EQ(vor_host::find_upward(bare, "here.txt", (dir / "outer").string()), bare);
  EXPECT_EQ(vor_host::find_upward(bare, "game.toml", (dir / "outer").string()), "");
}

TEST_F(HostFixture, runtime_path_lookup_of_absolute_names_that_do_not_exist_is_empty) {
  // An empty name yields an empty result and is not taken for the current folder.
  EXPECT_EQ(vor_host::resolve_existing_runtime_path("", nullptr), "");
  EXPECT_EQ(vor_host::resolve_existing_runtime_path((dir / "missing.toml").string(), nullptr), "");
  write_file(dir / "present.toml", "x");
  // The comparison goes through fs::path, so a different spelling of the separators does not
  // matter.
  EXPECT_EQ(fs::path(vor_host::resolve_existing_runtime_path((dir / "present.toml").string(), nullptr)),
            dir / "present.toml");
}

TEST_F(HostFixture, game_toml_is_applied_over_the_built_in_defaults) {
  // The marker makes the fixture folder the top of the install tree, which keeps the upward search
  // inside it.
  write_file(dir / ".git", "x");
  write_file(dir / "game.toml", kGame);
  // Values inherited from the shell that runs the tests would replace the floor and the idle_skip
  // line checked below, so both switches are removed first.
  unsetenv("PSX_OVERLAY_REGION_FLOOR");
  unsetenv("PSX_IDLE_SKIP");
  vor_host::StartupValues v;
  v.game_path = (dir / "game.toml").string();
  testing::internal::CaptureStdout();
  // This is an assertion that ends the test, because the checks after it read values that a failed
  // load need not have set.
  ASSERT_TRUE(vor_host::load_and_apply_game_config(v));
  const std::string out = testing::internal::GetCapturedStdout();
  const vor_host::HostState& h = vor_host::host_state();
  EXPECT_TRUE(h.has_game_config);
  EXPECT_EQ(h.game_name, "Fixture Game");
  EXPECT_EQ(h.game_id, "SLUS-01234");
  // The player count is kept as the file gives it. Only the pad count taken from it is limited, so
  // 3 stays 3 here and becomes 2 on the next line.
  EXPECT_EQ(h.players, 3);
  EXPECT_EQ(h.offline_pad_count, 2);  // clamped to 1..2
  EXPECT_EQ(h.entry_pc, 0x80010900u);
  EXPECT_EQ(h.picker_game_name, "Fixture Game");
  ASSERT_EQ(h.disc_roster.size(), 2u);
  // The first entry of the roster becomes the configured disc, and its relative path is resolved
  // against the folder of game.toml.
  EXPECT_EQ(fs::path(h.configured_disc), dir / "discs/disc1.cue");
  // The second serial in the file is an empty string, which makes no entry, so two discs leave one
  // serial.
  ASSERT_EQ(h.disc_serials.size(), 1u);
  EXPECT_EQ(h.disc_serials.at("DISC1"), "SLUS-01234");
  // The floor is a physical address: 0x80010800 loses its segment bits and becomes 0x10800, and
  // adding the text size 0x30000 gives 0x40800.
  EXPECT_EQ(g_overlay_region_floor, 0x40800u);
  EXPECT_EQ(g_text_image_lo, 0x10800u);
  EXPECT_NE(out.find("tarvel: loaded game config " + (dir / "game.toml").string() + " (Fixture Game, SLUS-01234)"),
            std::string::npos);
  EXPECT_NE(out.find("tarvel: overlay_region_floor = 0x40800 (game text end), text_image_lo = 0x10800"),
            std::string::npos);
  EXPECT_NE(out.find("tarvel: idle_skip disabled\n"), std::string::npos);

  // The overlay floor switch replaces the game's when physically >= 0x10000.
  setenv("PSX_OVERLAY_REGION_FLOOR", "0x80080000", 1);
  // Both switches are set before the second load of the same file, so any difference from the
  // first load comes from the environment alone.
  setenv("PSX_IDLE_SKIP", "1", 1);
  testing::internal::CaptureStdout();
  ASSERT_TRUE(vor_host::load_and_apply_game_config(v));
  const std::string out2 = testing::internal::GetCapturedStdout();
  // 0x80080000 is reduced to physical 0x80000. That is above the 0x10000 limit, so it takes the
  // place of the 0x40800 worked out from the text size.
  EXPECT_EQ(g_overlay_region_floor, 0x80000u);
  EXPECT_NE(out2.find("tarvel: idle_skip enabled (environment override)"), std::string::npos);
  // Environment variables outlast the test, and a later load in the same process would pick them
  // up.
  unsetenv("PSX_OVERLAY_REGION_FLOOR");
  unsetenv("PSX_IDLE_SKIP");
}

// The game's [localization], [runtime], [video], [audio] and [controller]
// defaults reach the values the launcher, the session and the frame driver
// read.
const std::string kGameDefaults = kGame + R"(
[localization]
default = "fr"
languages = [{ code = "en", label = "English" }, { code = "fr" }]
[runtime]
debug_port = 4370
overlay_cache = true
overlay_region_floor = "0x60000"
[[runtime.warm_cd_routes]]
arm_lba = 300
lbas = [310, 320]
instant_max_per_frame = 8
[video]
supersampling = 3
window_width = 1600
antialiasing = false
texture_filtering = "bilinear"
fmv_filter = "sharp"
renderer = "software"
geometry_correction = true
perspective_texturing = true
pgxp_cpu_mode = true
pgxp_tolerance = 0.75
crt_filter = "composite"
scanlines = true
scanline_strength = 0.3
low_latency_input = false
vsync = "off"
fmv_skip_total_table = 0x80012340
fmv_skip_movie_id = 0x80012350
fmv_skip_end_total = 77
fmv_skip_no_xa = true
fmv_skip_no_xa_hold = 12
[audio]
spu_hq = true
[controller]
p1_mode = "digital"
p2_device = "gamepad"
deadzone = 5000
anti_deadzone = 1200
multitap_analog = false
)";

// One load is followed through to the values other parts read: language, disc routes, picture,
// movie skipping, sound and ports. A sparse settings.toml is then laid on top, to show that what
// it leaves out keeps the game's value.
TEST_F(HostFixture, game_toml_runtime_defaults_reach_the_host_values) {
  write_file(dir / ".git", "x");
  write_file(dir / "game.toml", kGameDefaults);
  unsetenv("PSX_OVERLAY_REGION_FLOOR");
  // The controller record, the multitap flag and the speed-up settings are reached through their
  // own functions, not through HostState, so the test gives them known values here and again at
  // its end. The flag starts at 1, so that the 0 checked later can only come from the file.
  vor_host::controller_reset();
  sio_set_multitap_analog(1);
  *host_speedup_settings() = HostSpeedupSettings{};
  vor_host::StartupValues v;
  v.game_path = (dir / "game.toml").string();
  testing::internal::CaptureStdout();
  ASSERT_TRUE(vor_host::load_and_apply_game_config(v));
  testing::internal::GetCapturedStdout();
  // This is a reference to the live record, not a copy, so the checks after apply_user_settings
  // below see the new values through it.
  const vor_host::HostState& h = vor_host::host_state();
  EXPECT_EQ(h.language, "fr");  // the game's default, not "en"
  ASSERT_EQ(h.languages.size(), 2u);
  // The second language has a code but no label, and the code then serves as the label.
  EXPECT_EQ(h.languages[1].label, "fr");
  ASSERT_EQ(h.warm_cd_routes.size(), 1u);
  EXPECT_EQ(h.warm_cd_routes[0].arm_lba, 300);
  EXPECT_EQ(h.warm_cd_routes[0].instant_max_per_frame, 8u);
  EXPECT_TRUE(h.has_debug_port);
  EXPECT_EQ(h.debug_port, 4370);
  EXPECT_EQ(g_overlay_region_floor, 0x60000u);  // the [runtime] floor replaces the text end
  // The start-up worker's inputs are captured before the record is released.
  EXPECT_TRUE(h.worker.wanted);
  EXPECT_EQ(h.worker.game_id, "SLUS-01234");
  EXPECT_EQ(fs::path(h.worker.project_root), dir.path);
  EXPECT_EQ(h.worker.game_toml_path, (dir / "game.toml").string());

  EXPECT_EQ(h.video_scale, 3);
  EXPECT_EQ(h.video_win_w, 1600);
  EXPECT_EQ(h.video_aa, false);
  // Names in the file arrive as numbers: "bilinear" is 1, the movie filter "sharp" is 2, the
  // renderer "software" is 0 and the screen filter "composite" is 2.
  EXPECT_EQ(h.video_texfilter, 1);
  EXPECT_EQ(h.video_fmv_filter, 2);
  EXPECT_EQ(h.video_renderer, 0);
  EXPECT_EQ(h.video_geometry_correction, 1);
  EXPECT_EQ(h.video_perspective_texturing, 1);
  EXPECT_EQ(h.video_pgxp_cpu_mode, 1);
  EXPECT_FLOAT_EQ(h.video_pgxp_tolerance, 0.75f);
  EXPECT_EQ(h.video_screen, 2);
  EXPECT_EQ(h.video_scanlines, 1);
  // This needs the full double. A strength that had passed through a float would fail, since 0.3f
  // differs from 0.3 by far more than the few units in the last place allowed; 0.75 above is exact
  // in both types.
  EXPECT_DOUBLE_EQ(h.video_scanline_strength, 0.3);
  EXPECT_EQ(h.low_latency_input, 0);
  EXPECT_EQ(h.video_vsync, 0);
  const HostSpeedupSettings* fmv = host_speedup_settings();
  // Unlike the overlay floor, these addresses keep their 0x80000000 segment bits.
  EXPECT_EQ(fmv->fmv_skip_total_table, 0x80012340u);
  EXPECT_EQ(fmv->fmv_skip_movie_id, 0x80012350u);
  EXPECT_EQ(fmv->fmv_skip_end_total, 77);
  EXPECT_EQ(fmv->fmv_skip_no_xa, 1);
  EXPECT_EQ(fmv->fmv_skip_no_xa_hold, 12);
  EXPECT_TRUE(h.audio_spu_hq);

  // Mode 2 is digital and 1 is analog. The file names only p1_mode, so port 2 stays analog; it
  // names only p2_device, so port 1 stays on the keyboard.
  EXPECT_EQ(h.ports.mode[0], 2);
  EXPECT_EQ(h.ports.mode[1], 1);
  EXPECT_EQ(h.ports.device[0], "keyboard");
  EXPECT_EQ(h.ports.device[1], "gamepad");
  // The single dead zone of the file goes to both ports as well as to the global value.
  EXPECT_EQ(h.ports.deadzone[0], 5000);
  EXPECT_EQ(h.ports.deadzone[1], 5000);
  EXPECT_EQ(h.global_deadzone, 5000);
  EXPECT_EQ(vor_host::controller_state().controller_anti_deadzone, 1200);
  EXPECT_FALSE(h.multitap_analog);
  // The setting has to reach the serial port emulation too, not just the host's own record.
  EXPECT_EQ(sio_get_multitap_analog(), 0);

  // settings.toml then lays only the values it holds over the game's.
  vor_host::host_state().settings_path = (dir / "settings.toml").string();
  // The file holds one key, p2_mode. Port 2 therefore goes from 1 to 2, while its device, port 1's
  // mode, the dead zones and the language must stay as the game set them.
  write_file(dir / "settings.toml", "[controller]\np2_mode = \"digital\"\n");
  vor_host::StartupValues none;
  testing::internal::CaptureStdout();
  vor_host::apply_user_settings(none);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(h.ports.device[1], "gamepad");
  EXPECT_EQ(h.ports.mode[0], 2);
  EXPECT_EQ(h.ports.mode[1], 2);
  EXPECT_EQ(h.ports.deadzone[0], 5000);
  EXPECT_EQ(h.language, "fr");
  vor_host::controller_reset();
  sio_set_multitap_analog(1);
  *host_speedup_settings() = HostSpeedupSettings{};
}

// With lock_mode the modes in game.toml beat those in settings.toml. Pads are forced to digital
// only when both locked modes are digital, and this also turns the analog multitap off.
TEST_F(HostFixture, locked_digital_pad_modes_override_the_settings_and_force_digital) {
  write_file(dir / ".git", "x");
  const struct {
    const char* modes;
    int expect_p1, expect_p2;
    bool forced;
  } cases[] = {
      {"p1_mode = \"digital\"\np2_mode = \"digital\"\n", 2, 2, true},
      {"p1_mode = \"digital\"\np2_mode = \"analog\"\n", 2, 1, false},
  };
  // Each turn resets the host state, because force_digital_pads is true after the first case and
  // would otherwise still be there for the second, which expects false.
  for (const auto& c : cases) {
    vor_host::host_state_reset();
    vor_host::HostState& h = vor_host::host_state();
    h.exe_dir = dir.path.string();
    // The first case leaves this flag at 0 and the second expects 1, so it is set again for each
    // case.
    sio_set_multitap_analog(1);
    write_file(dir / "game.toml", kGame + "[controller]\nlock_mode = true\n" + c.modes);
    vor_host::StartupValues v;
    v.game_path = (dir / "game.toml").string();
    testing::internal::CaptureStdout();
    ASSERT_TRUE(vor_host::load_and_apply_game_config(v));
    h.settings_path = (dir / "settings.toml").string();
    // The player's file asks for analog on both ports. In the first case both must still come out
    // as 2, and in the second only port 2 ends at 1, which is the game's own value for it.
    write_file(dir / "settings.toml", "[controller]\np1_mode = \"analog\"\np2_mode = \"analog\"\n");
    vor_host::apply_user_settings(v);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(h.ports.mode[0], c.expect_p1) << c.modes;
    EXPECT_EQ(h.ports.mode[1], c.expect_p2) << c.modes;
    EXPECT_EQ(h.force_digital_pads, c.forced) << c.modes;
    // The analog multitap is the opposite of the forced state, in the host record and in the
    // serial port emulation alike.
    EXPECT_EQ(h.multitap_analog, !c.forced) << c.modes;
    EXPECT_EQ(sio_get_multitap_analog(), c.forced ? 0 : 1) << c.modes;
  }
  sio_set_multitap_analog(1);
}

TEST_F(HostFixture, game_options_are_armed_from_the_schema_beside_game_toml) {
  write_file(dir / ".git", "x");
  write_file(dir / "game.toml", kGame);
  vor_host::StartupValues v;
  v.game_path = (dir / "game.toml").string();
  testing::internal::CaptureStdout();
  ASSERT_TRUE(vor_host::load_and_apply_game_config(v));
  testing::internal::GetCapturedStdout();
  // The folder is set before arming, because the path of the options file is built from it and
  // from the game id.
  vor_host::host_state().writable_state_dir = (dir / "state").string();

  // No schema: nothing is armed and nothing is printed.
  testing::internal::CaptureStdout();
  vor_host::arm_game_options();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  // The first option gives a range and the second gives none. Both are accepted, which makes the 2
  // fields in the message.
  write_file(dir / "game_options.toml",
             "[[option]]\nname = \"volume\"\naddr = \"0x80012000\"\nsize = 1\nmin = 0\nmax = 9\n"
             "[[option]]\nname = \"speed\"\naddr = \"0x80012002\"\nsize = 2\n");
  testing::internal::CaptureStdout();
  vor_host::arm_game_options();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "tarvel: game options persistence armed (2 field(s)) -> " + (dir / "state/SLUS-01234.options").string() +
                     "\n");
  char json[1024];
  // The buffer is not initialised, so the test must end here if nothing was written; the next line
  // reads it as a terminated string.
  ASSERT_GT(game_options_debug_json(json, sizeof json), 0);
  EXPECT_NE(std::string(json).find("volume"), std::string::npos) << json;
  // The armed fields belong to this fixture's folder, and configuring with nulls keeps them from
  // carrying over into later tests.
  game_options_configure(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0);
}

// A translation table whose element is no table stops start-up like a
// game.toml that cannot be read; the same table met at the language change
// after the launcher only turns translation off.
TEST_F(HostFixture, translation_table_type_error_stops_start_up_but_not_a_language_change) {
  write_file(dir / ".git", "x");
  write_file(dir / "game.toml", kGame);
  // The line is valid TOML, so parsing succeeds and the failure comes later, when the integer 1 is
  // used as if it were a table.
  write_file(dir / "translations/bad.toml", "msg_sep = [1]\n");
  // An inherited language could decide whether the table is read at all: with "jp" its msg_sep is
  // skipped and the load would not fail.
  unsetenv("PSX_LANG");
  vor_host::StartupValues v;
  v.game_path = (dir / "game.toml").string();
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_FALSE(vor_host::load_and_apply_game_config(v));
  const std::string err = testing::internal::GetCapturedStderr();
  testing::internal::GetCapturedStdout();
  EXPECT_NE(err.find("tarvel: failed to load --game " + *v.game_path + ": "), std::string::npos) << err;
  EXPECT_NE(err.find("toml::value::contains(key): "), std::string::npos) << err;

  text_xlate_reset();
  testing::internal::CaptureStderr();
  vor_host::handover_text_xlate_init(dir.path.c_str(), "jp");  // passthrough: msg_sep is not read
  // Only now is the broken table read. The same type error as before ends up in a message and does
  // not stop the program.
  vor_host::handover_text_xlate_set_language("en");
  const std::string changed = testing::internal::GetCapturedStderr();
  EXPECT_NE(changed.find("\n[xlate] cannot load the tables for lang=en, translation off: toml::value::contains(key): "),
            std::string::npos)
      << changed;
  text_xlate_reset();
}

TEST_F(HostFixture, unreadable_or_missing_game_toml_fails_with_its_message) {
  // The table header is never closed, so this file exists but fails as a syntax error, while the
  // second case fails because there is no file.
  write_file(dir / "bad.toml", "[game\nname = ");
  const struct {
    std::string path;
  } cases[] = {{(dir / "bad.toml").string()}, {"relative/does-not-exist.toml"}};
  for (const auto& c : cases) {
    vor_host::StartupValues v;
    v.game_path = c.path;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(vor_host::load_and_apply_game_config(v)) << c.path;
    const std::string err = testing::internal::GetCapturedStderr();
    // A relative path that exists nowhere is passed on unchanged.
    EXPECT_NE(err.find("tarvel: failed to load --game " + c.path + ": "), std::string::npos) << err;
  }
}

TEST_F(HostFixture, mod_owned_values_are_forced_back_then_environment_switches_win) {
  vor_host::HostState& h = vor_host::host_state();
  // The three switches and the 16:9 aspect stand for values that an earlier layer turned on; the
  // call below has to undo them all.
  h.auto_skip_fmv = 1;
  h.turbo_loads_enabled = 1;
  h.frame_interpolation = 1;
  h.aspect_num = 16;
  h.aspect_den = 9;
  testing::internal::CaptureStdout();
  vor_host::force_back_mod_owned_values();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(h.auto_skip_fmv, 0);
  EXPECT_EQ(h.turbo_loads_enabled, 0);
  EXPECT_EQ(h.frame_interpolation, 0);
  EXPECT_EQ(h.aspect_num, 4);
  EXPECT_NE(out.find("tarvel: widescreen is mod-owned on PSX; clamping display aspect 16:9 -> 4:3"), std::string::npos);
  EXPECT_NE(out.find("tarvel: Frame interpolation is mod-owned for this title"), std::string::npos);

  const struct {
    const char* fps;
    int expect;
  } fps_cases[] = {{"60", 0}, {"0", 0}, {"120", 120}, {"90", 90}};
  for (const auto& c : fps_cases) {
    // Each turn starts from 0, so the result belongs to this row alone. The texts 60 and 0 both
    // end at 0, while 120 and 90 are taken as given.
    h.frame_interpolation_fps = 0;
    setenv("PSX_FRAME_INTERPOLATION_FPS", c.fps, 1);
    setenv("PSX_FRAME_INTERPOLATION", "1", 1);
    setenv("PSX_VSYNC", "0", 1);
    // The environment is applied after the values owned by mods were forced back. In the opposite
    // order the interpolation switch set here would be cleared again.
    vor_host::apply_environment_switches();
    EXPECT_EQ(h.frame_interpolation_fps, c.expect) << c.fps;
    EXPECT_EQ(h.frame_interpolation, 1);  // the switch turns on what the mod policy turned off
    EXPECT_EQ(h.video_vsync, 0);
  }
  unsetenv("PSX_FRAME_INTERPOLATION_FPS");
  unsetenv("PSX_FRAME_INTERPOLATION");
  unsetenv("PSX_VSYNC");
}

TEST_F(HostFixture, writable_state_folder_from_the_command_line_is_created_or_fails) {
  vor_host::HostState& h = vor_host::host_state();
  vor_host::StartupValues v;
  v.memcard_dir = "cards/../saves";  // relative to the executable folder, normalised
  // A card path is already set, so that the check below can show it being dropped when a folder is
  // given for the memory cards.
  h.card1_path = "override1.mcd";
  testing::internal::CaptureStdout();
  ASSERT_TRUE(vor_host::settle_writable_state_dir(v));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(fs::path(h.writable_state_dir), dir / "saves");
  EXPECT_TRUE(fs::is_directory(dir / "saves"));
  EXPECT_TRUE(h.card1_path.empty());

  // A regular file cannot have a folder below it, so creating plain-file/cards fails on any
  // account, whatever its permissions.
  write_file(dir / "plain-file", "x");
  v.memcard_dir = (dir / "plain-file/cards").string();
  testing::internal::CaptureStderr();
  EXPECT_FALSE(vor_host::settle_writable_state_dir(v));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("tarvel: cannot create --memcard-dir " + (dir / "plain-file/cards").string() + ": "),
            std::string::npos);

  // The state still holds the folder from the first part, so it is reset before the fallback is
  // tested. With no folder given, the executable's own folder is used.
  vor_host::host_state_reset();
  vor_host::host_state().exe_dir = dir.path.string();
  ASSERT_TRUE(vor_host::settle_writable_state_dir(vor_host::StartupValues{}));
  EXPECT_EQ(vor_host::host_state().writable_state_dir, dir.path.string());
}

TEST_F(HostFixture, developer_input_switch_is_trimmed_lower_cased_and_cached) {
  // The spaces and the capital must go before the word is compared. The test relies on this being
  // the first read, since an earlier call would already have fixed the answer.
  setenv("PSX_DEV_INPUT", " Yes ", 1);
  EXPECT_TRUE(vor_host::dev_any_input_enabled());
  setenv("PSX_DEV_INPUT", "0", 1);
  EXPECT_TRUE(vor_host::dev_any_input_enabled());  // read once
  unsetenv("PSX_DEV_INPUT");
}

TEST_F(HostFixture, settings_file_layers_over_the_game_values) {
  vor_host::HostState& h = vor_host::host_state();
  h.settings_path = (dir / "settings.toml").string();
  // No game.toml is loaded here, so the roster that the disc selection works on is filled in by
  // hand, with its first disc as the configured one.
  h.disc_roster = {(dir / "d/one.cue").string(), (dir / "d/two.cue").string(), (dir / "d/three.cue").string()};
  h.configured_disc = h.disc_roster.front();
  write_file(dir / "settings.toml",
             "[video]\nrenderer = \"vulkan\"\nbios_hle = false\nsupersampling = 3\nwindow_width = 800\n"
             "fullscreen = 1\nrewind = true\nrewind_depth = 100\n[audio]\nfrequency = 48000\n"
             "[controller]\np1_device = \"none\"\np2_device = \"auto\"\np2_mode = \"digital\"\n"
             "[hotkeys]\nsave_state_menu_pad = 1000\n"
             "rewind_pad = 1001\nfast_forward_pad = 0\n[launcher]\nskip_launcher = true\n"
             "[bios]\npath = \"from-settings.bin\"\n[disc]\nselected = 7\n[memcard]\ndir = \"cards\"\n"
             "enable2 = false\n");
  vor_host::StartupValues v;
  testing::internal::CaptureStdout();
  vor_host::apply_user_settings(v);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(h.video_renderer, 1);  // the game does not offer Vulkan
  EXPECT_NE(out.find("tarvel: settings requested Vulkan, but this game does not offer Vulkan in the launcher; "
                     "using OpenGL."),
            std::string::npos);
  EXPECT_EQ(h.bios_hle, 0);
  // The 1000 from the file comes back as 2040, while the 1001 for rewind and the 0 for fast
  // forward are taken as written.
  EXPECT_EQ(h.hotkey_pad_save_state_menu, 2040);
  EXPECT_EQ(h.hotkey_pad_rewind, 1001);
  EXPECT_EQ(h.hotkey_pad_fast_forward, 0);
  EXPECT_TRUE(h.settings_skip_launcher);
  EXPECT_EQ(v.bios_path, "from-settings.bin");
  // A BIOS path from the settings also sets this flag, so later code sees it as given.
  EXPECT_TRUE(v.bios_given);
  // Disc numbers count from 1 and are limited to the roster: 7 becomes 3, which is the entry at
  // index 2, three.cue.
  EXPECT_EQ(h.selected_disc, 3);
  EXPECT_EQ(fs::path(h.configured_disc), dir / "d/three.cue");
  EXPECT_EQ(h.memcard_dir, "cards");
  EXPECT_FALSE(h.card2_enabled);
  // Picture, rewind, audio and controller values reach the session's set-up.
  EXPECT_EQ(h.video_scale, 3);
  EXPECT_EQ(h.video_win_w, 800);
  EXPECT_EQ(h.video_fullscreen, 1);
  // The file says nothing about antialiasing, so the optional stays empty, which differs from a
  // stored false.
  EXPECT_FALSE(h.video_aa.has_value());
  EXPECT_TRUE(h.rewind_enabled);
  EXPECT_EQ(h.rewind_depth, 100);
  EXPECT_EQ(h.audio_freq, 48000);
  EXPECT_EQ(h.ports.device[0], "none");
  EXPECT_EQ(h.ports.device[1], "auto");
  EXPECT_EQ(h.ports.mode[1], 2);

  // The command line's BIOS and disc win over the file's.
  vor_host::StartupValues cli;
  cli.bios_path = "cli.bin";
  cli.bios_given = cli.bios_word_taken = true;
  cli.disc_path = "cli.cue";
  // The file still selects disc 7, which would put three.cue here. The name is not in the roster,
  // so its survival shows that the command line's disc blocked the selection.
  h.configured_disc = "kept.cue";
  testing::internal::CaptureStdout();
  vor_host::apply_user_settings(cli);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(cli.bios_path, "cli.bin");
  EXPECT_EQ(h.configured_disc, "kept.cue");
}

// Values the session's video set-up, SPU, controller ports, text
// translation and the lobby adapter read.
TEST_F(HostFixture, settings_file_picture_sound_controller_language_and_netplay_values_are_applied) {
  vor_host::HostState& h = vor_host::host_state();
  h.settings_path = (dir / "settings.toml").string();
  // The flag starts at 1, so the 0 expected below has to come from the settings file.
  sio_set_multitap_analog(1);
  write_file(dir / "settings.toml",
             "[video]\ngeometry_correction = true\nperspective_texturing = true\ncrt_filter = \"trinitron\"\n"
             "scanlines = true\nscanline_strength = 0.25\n[audio]\nspu_hq = true\n"
             "[controller]\nmultitap = false\nmultitap_analog = false\ndeadzone = 4000\n"
             "[localization]\nlanguage = \"de\"\n"
             "[netplay]\nplayer_name = \"Ada\"\nlobby_url = \"wss://lobby.example/v1\"\n");
  vor_host::StartupValues v;
  testing::internal::CaptureStdout();
  vor_host::apply_user_settings(v);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(h.video_geometry_correction, 1);
  EXPECT_EQ(h.video_perspective_texturing, 1);
  EXPECT_EQ(h.video_screen, 3);
  EXPECT_EQ(h.video_scanlines, 1);
  EXPECT_DOUBLE_EQ(h.video_scanline_strength, 0.25);
  EXPECT_TRUE(h.audio_spu_hq);
  EXPECT_FALSE(h.multitap);
  EXPECT_FALSE(h.multitap_analog);
  EXPECT_EQ(sio_get_multitap_analog(), 0);
  EXPECT_EQ(h.global_deadzone, 4000);
  EXPECT_EQ(h.language, "de");
  EXPECT_EQ(h.player_name, "Ada");
  EXPECT_EQ(h.lobby_url, "wss://lobby.example/v1");

  // Absent keys leave the values alone; empty netplay texts are not taken.
  write_file(dir / "settings.toml", "[netplay]\nplayer_name = \"\"\n");
  testing::internal::CaptureStdout();
  vor_host::apply_user_settings(v);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(h.video_screen, 3);
  EXPECT_TRUE(h.audio_spu_hq);
  EXPECT_EQ(h.language, "de");
  EXPECT_EQ(h.player_name, "Ada");
  EXPECT_EQ(sio_get_multitap_analog(), 0);
  sio_set_multitap_analog(1);
}

TEST_F(HostFixture, settings_file_with_a_syntax_error_is_set_aside_and_ignored) {
  vor_host::HostState& h = vor_host::host_state();
  h.settings_path = (dir / "settings.toml").string();
  // A broken file set aside earlier is already there, and the new one has to replace it.
  write_file(dir / "settings.toml.bad", "old");
  write_file(dir / "settings.toml", "[video\nrenderer = \"software\"\n");
  vor_host::StartupValues v;
  testing::internal::CaptureStderr();
  vor_host::apply_user_settings(v);
  const std::string err = testing::internal::GetCapturedStderr();
  // The renderer stays at 1. Had the line after the broken header been used, "software" would have
  // made it 0.
  EXPECT_EQ(h.video_renderer, 1);
  EXPECT_FALSE(fs::exists(dir / "settings.toml"));
  EXPECT_EQ(disc_fixtures::read_file(dir / "settings.toml.bad").size(), 29u);
  EXPECT_NE(err.find("Settings file ignored: settings.toml has a TOML syntax error, so ALL settings in it were "
                     "ignored this run (renderer, BIOS/disc paths, everything).\n\nThe broken file was preserved "
                     "as:\n" + (dir / "settings.toml.bad").string()),
            std::string::npos)
      << err;
}

}  // namespace
