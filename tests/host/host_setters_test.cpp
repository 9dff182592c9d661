// Front-end setters: one table over every mod setter (taken or refused, the
// line it prints and the state it leaves), the notifications' toasts, the
// scanline strength rule, the stack profile JSON, frame hooks, and bezel
// artwork as outside input (folder confinement, size and decode checks).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>

#include "host/host_internal.h"
#include "host/host_osd.h"
#include "host/host_probe.h"
#include "host/host_controller.h"
#include "host/host_setters.h"
#include "host/host_video_internal.h"
#include "host/host_speedup.h"

namespace fs = std::filesystem;

namespace {

// The tests here only compare the stored callback pointer with this function's address; the value
// 1 it returns is not checked.
uint32_t policy_cb(const PsxControllerPolicyInput*) { return 1; }

// The setters write to state that outlives a single test, so the fixture puts the modules back to
// their start values and gives each test a fresh folder tree that stands in for the program's own
// folder.
class Setters : public ::testing::Test {
 protected:
  // The table test also calls this by hand before each row, so it has to work when the folder and
  // changed settings of an earlier call are still there.
  void SetUp() override {
    vor_host::host_state_reset();
    vor_host::host_pacing_reset();
    vor_host::pad_reset();
    host_setters_reset();
    host_speedup_reset();
    host_osd_reset();
    // The process id keeps test processes that run at the same time out of each other's folder.
    // Tests within one process share the path, which is why it is emptied first.
    dir = fs::temp_directory_path() / ("vor_setters_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "assets");
    fs::create_directories(dir / "mods" / "pack");
    // This has to come after host_state_reset above, which would otherwise act on the new value.
    // Relative bezel paths such as assets/frame.png are resolved under this folder, so the loader
    // finds the images that the tests write there.
    vor_host::host_state().exe_dir = dir.string();
  }
  void TearDown() override {
    // remove_all deletes a symbolic link itself and does not follow it, so the links to /etc that
    // two of the tests create go away without touching what they point to.
    fs::remove_all(dir);
    host_setters_reset();
    vor_host::host_state_reset();
  }
  fs::path dir;
};

// One row of the table: a setter call with what it must return, print and leave behind. Both
// output texts are compared as a whole, so an extra line fails the row, and "" demands silence on
// that stream.
struct SetterCase {
  const char* name;
  // The call is wrapped so that it runs inside the loop, after the row's reset and while both
  // streams are captured, not while the table is being built.
  std::function<int()> call;
  int result;
  const char* out;  // the line on standard output ("" none)
  const char* err;  // the line on the error stream ("" none)
  // Evaluated after the call. A row whose function just returns true checks only the result and
  // the two texts.
  std::function<bool()> state;
};

// Reads the switches afresh at each use, so a check placed after a setter sees its effect. The
// reference is const: tests change switches through the setters, while hs() below also lets them
// write host fields directly.
const HostFrontendSwitches& sw() { return *host_frontend_switches(); }
vor_host::HostState& hs() { return vor_host::host_state(); }

// A taken call returns 1, and any line it prints goes to standard output; a refused call returns
// 0, prints its reason on the error stream and leaves the setting as it was. For the VBlank rate
// the period is 1000 / rate milliseconds, so 120 gives 8.3333, and uncapped is stored as 0.0. A
// rate of 60 leaves vsync at 1, while 120 and uncapped set it to 0.
TEST_F(Setters, every_setter_takes_or_refuses_its_arguments) {
  // Many rows sit next to a limit. 5:4 (1.25) is narrower than 4:3 and 33:9 (3.67) wider than
  // 32:9, so both are refused; 100:75 has the same ratio as 4:3 and is refused too, so the two
  // terms count and not only their quotient. With disc divisor 2 the second argument is not used:
  // (2, 99) leaves the instant rate at -1, whereas (0, 256) stores 256 and (0, 257) is refused.
  // These mod switches hold -1 while no mod has set them.
  const SetterCase cases[] = {
      {"aspect 16:9", [] { return psx_mod_set_fixed_display_aspect(16, 9); }, 1,
       "tarvel: mod selected fixed display aspect 16:9\n", "", [] { return hs().aspect_num == 16 && !sw().ws_adaptive_view; }},
      {"aspect 4:3", [] { return psx_mod_set_fixed_display_aspect(4, 3); }, 1,
       "tarvel: mod selected fixed display aspect 4:3\n", "", [] { return hs().aspect_den == 3; }},
      {"aspect 32:9", [] { return psx_mod_set_fixed_display_aspect(32, 9); }, 1,
       "tarvel: mod selected fixed display aspect 32:9\n", "", [] { return hs().aspect_num == 32; }},
      {"aspect 5:4", [] { return psx_mod_set_fixed_display_aspect(5, 4); }, 0, "",
       "tarvel: mod rejected invalid display aspect 5:4\n", [] { return hs().aspect_num == 4; }},
      {"aspect 33:9", [] { return psx_mod_set_fixed_display_aspect(33, 9); }, 0, "",
       "tarvel: mod rejected invalid display aspect 33:9\n", [] { return hs().aspect_num == 4; }},
      {"aspect 100:75", [] { return psx_mod_set_fixed_display_aspect(100, 75); }, 0, "",
       "tarvel: mod rejected invalid display aspect 100:75\n", [] { return hs().aspect_num == 4; }},
      {"aspect 0:0", [] { return psx_mod_set_fixed_display_aspect(0, 0); }, 0, "",
       "tarvel: mod rejected invalid display aspect 0:0\n", [] { return true; }},
      {"adaptive 21:9", [] { return psx_mod_set_adaptive_display_aspect(21, 9); }, 1,
       "tarvel: mod selected adaptive display aspect (initial 4:3, range 4:3 through 21:9)\n", "",
       [] { return sw().ws_adaptive_view && sw().ws_adaptive_max_num == 21 && sw().ws_adaptive_max_den == 9; }},
      {"adaptive 1:1", [] { return psx_mod_set_adaptive_display_aspect(1, 1); }, 0, "",
       "tarvel: mod rejected invalid adaptive display aspect 1:1\n", [] { return !sw().ws_adaptive_view; }},
      {"vblank 60", [] { return psx_mod_set_native_vblank_rate(60); }, 1,
       "tarvel: mod selected native guest VBlank pacing at 60 FPS (16.6667 ms/frame)\n", "",
       [] { return hs().video_vsync == 1 && std::fabs(vor_host::g_frame_period_ms - 1000.0 / 60) < 1e-9; }},
      {"vblank 120", [] { return psx_mod_set_native_vblank_rate(120); }, 1,
       "tarvel: mod selected native guest VBlank pacing at 120 FPS (8.3333 ms/frame)\n", "",
       [] { return hs().video_vsync == 0 && std::fabs(vor_host::g_guest_frame_period_ms - 1000.0 / 120) < 1e-9; }},
      {"vblank uncapped", [] { return psx_mod_set_native_vblank_rate(0); }, 1,
       "tarvel: mod selected uncapped native guest VBlank pacing\n", "",
       [] { return hs().video_vsync == 0 && vor_host::g_frame_period_ms == 0.0; }},
      {"vblank 30", [] { return psx_mod_set_native_vblank_rate(30); }, 0, "",
       "tarvel: mod rejected invalid native VBlank rate 30 FPS\n",
       [] { return hs().video_vsync == 1 && vor_host::g_frame_period_ms > 16.6; }},
      {"vblank 1001", [] { return psx_mod_set_native_vblank_rate(1001); }, 0, "",
       "tarvel: mod rejected invalid native VBlank rate 1001 FPS\n", [] { return true; }},
      {"interpolation 144", [] { return psx_mod_set_frame_interpolation(144); }, 1,
       "tarvel: mod selected presentation-only temporal blending at 144 presents/s; guest timing remains stock (no "
       "motion vectors)\n",
       "", [] {
         // Interpolation reaches beyond its own two fields: after the call vsync is 0 and the
         // renderer is 1, whatever the mod's user had chosen. The guest's timing is not among the
         // values it reports changing.
         return hs().frame_interpolation == 1 && hs().frame_interpolation_fps == 144 && hs().video_vsync == 0 &&
                hs().video_renderer == 1;
       }},
      {"interpolation refresh", [] { return psx_mod_set_frame_interpolation(0); }, 1,
       "tarvel: mod selected display-refresh presentation-only temporal blending; guest timing remains stock (no "
       "motion vectors)\n",
       "", [] { return hs().frame_interpolation == 1 && hs().frame_interpolation_fps == 0; }},
      {"interpolation 59", [] { return psx_mod_set_frame_interpolation(59); }, 0, "",
       "tarvel: mod rejected invalid interpolated frame rate 59 FPS\n", [] { return hs().frame_interpolation == 0; }},
      {"blend 1", [] { return psx_mod_set_frame_interpolation_blend(1); }, 1,
       "tarvel: frame-interpolation blend = motion-adaptive clarity\n", "",
       [] { return sw().frame_interpolation_blend == 1; }},
      {"blend 0", [] { return psx_mod_set_frame_interpolation_blend(0); }, 1,
       "tarvel: frame-interpolation blend = linear crossfade\n", "", [] { return sw().frame_interpolation_blend == 0; }},
      {"blend 2", [] { return psx_mod_set_frame_interpolation_blend(2); }, 0, "",
       "tarvel: mod rejected invalid frame-interpolation blend 2\n", [] { return true; }},
      {"fmv on", [] { return psx_mod_set_auto_skip_fmv(1); }, 1, "tarvel: mod enabled automatic FMV skipping\n", "",
       [] { return host_speedup_settings()->auto_skip_fmv == 1 && hs().auto_skip_fmv == 1; }},
      {"fmv off", [] { return psx_mod_set_auto_skip_fmv(0); }, 1, "tarvel: mod disabled automatic FMV skipping\n", "",
       [] { return host_speedup_settings()->auto_skip_fmv == 0; }},
      {"fmv 2", [] { return psx_mod_set_auto_skip_fmv(2); }, 0, "",
       "tarvel: mod rejected invalid auto-skip-FMV value 2\n", [] { return true; }},
      {"bezel empty", [] { return psx_mod_set_bezel_artwork(""); }, 0, "",
       "tarvel: mod rejected empty bezel artwork path\n", [] { return sw().bezel_path[0] == '\0'; }},
      {"bezel null", [] { return psx_mod_set_bezel_artwork(nullptr); }, 0, "",
       "tarvel: mod rejected empty bezel artwork path\n", [] { return true; }},
      {"bezel in assets", [] { return psx_mod_set_bezel_artwork("assets/frame.png"); }, 1,
       "tarvel: mod selected bezel artwork assets/frame.png\n", "",
       [] { return std::string(sw().bezel_path).find("/assets/frame.png") != std::string::npos && hs().video_renderer == 1; }},
      {"bezel in a mod", [] { return psx_mod_set_bezel_artwork("mods/pack/bezel.png"); }, 1,
       "tarvel: mod selected bezel artwork mods/pack/bezel.png\n", "", [] { return sw().bezel_path[0] == '/'; }},
      {"bezel escaping", [] { return psx_mod_set_bezel_artwork("assets/../../etc/passwd"); }, 0, "",
       "tarvel: mod rejected bezel artwork outside the assets and mods folders assets/../../etc/passwd\n",
       [] { return sw().bezel_path[0] == '\0'; }},
      {"bezel absolute", [] { return psx_mod_set_bezel_artwork("/etc/passwd"); }, 0, "",
       "tarvel: mod rejected bezel artwork outside the assets and mods folders /etc/passwd\n", [] { return true; }},
      {"bezel folder itself", [] { return psx_mod_set_bezel_artwork("mods"); }, 0, "",
       "tarvel: mod rejected bezel artwork outside the assets and mods folders mods\n", [] { return true; }},
      {"bezel lookalike", [] { return psx_mod_set_bezel_artwork("assets2/x.png"); }, 0, "",
       "tarvel: mod rejected bezel artwork outside the assets and mods folders assets2/x.png\n", [] { return true; }},
      {"load accel", [] { return psx_mod_set_load_acceleration(1024, 60); }, 1, "", "",
       [] { return sw().mod_load_wall_multiplier == 1024 && sw().mod_load_release_frames == 60; }},
      {"load accel 61", [] { return psx_mod_set_load_acceleration(4, 61); }, 0, "",
       "tarvel: mod rejected load acceleration (multiplier 4, release frames 61)\n",
       [] { return sw().mod_load_wall_multiplier == -1; }},
      {"load accel 1025", [] { return psx_mod_set_load_acceleration(1025, 0); }, 0, "",
       "tarvel: mod rejected load acceleration (multiplier 1025, release frames 0)\n", [] { return true; }},
      {"disc 2x", [] { return psx_mod_set_disc_speed(2, 99); }, 1, "", "",
       [] { return sw().mod_disc_speed_divisor == 2 && sw().mod_disc_instant_rate == -1; }},
      {"disc instant", [] { return psx_mod_set_disc_speed(0, 256); }, 1, "", "",
       [] { return sw().mod_disc_speed_divisor == 0 && sw().mod_disc_instant_rate == 256; }},
      {"disc 0,0", [] { return psx_mod_set_disc_speed(0, 0); }, 0, "",
       "tarvel: mod rejected disc speed (divisor 0, instant budget 0)\n", [] { return sw().mod_disc_speed_divisor == -1; }},
      {"disc 2000", [] { return psx_mod_set_disc_speed(2000, 5); }, 0, "",
       "tarvel: mod rejected disc speed (divisor 2000, instant budget 5)\n", [] { return true; }},
      {"disc 0,257", [] { return psx_mod_set_disc_speed(0, 257); }, 0, "",
       "tarvel: mod rejected disc speed (divisor 0, instant budget 257)\n", [] { return true; }},
      {"pad mode", [] { return psx_mod_set_controller_mode_override(1, 2); }, 1, "", "",
       [] { return sw().mod_controller_mode_override[1] == 2 && sw().mod_controller_mode_override[0] == -1; }},
      {"pad mode 3", [] { return psx_mod_set_controller_mode_override(0, 3); }, 0, "",
       "tarvel: mod rejected controller-mode override (player 0, mode 3)\n", [] { return true; }},
      {"pad player 2", [] { return psx_mod_set_controller_mode_override(2, 1); }, 0, "",
       "tarvel: mod rejected controller-mode override (player 2, mode 1)\n", [] { return true; }},
      {"policy", [] { return psx_mod_set_controller_presentation_policy(0, policy_cb, 2, 7); }, 1, "", "",
       [] {
         // The last argument is stored as a flag, not as a number: the row passes 7 and expects 1.
         const vor_host::ControllerPolicy& p = vor_host::pad_state().policy[0];
         return p.callback == policy_cb && p.initial_mode == 2 && p.config_capable == 1;
       }},
      {"policy null", [] { return psx_mod_set_controller_presentation_policy(1, nullptr, 1, 0); }, 0, "",
       "tarvel: mod rejected controller-presentation policy (player 1, initial mode 1)\n",
       [] { return vor_host::pad_state().policy[1].callback == nullptr; }},
      {"policy mode 0", [] { return psx_mod_set_controller_presentation_policy(0, policy_cb, 0, 0); }, 0, "",
       "tarvel: mod rejected controller-presentation policy (player 0, initial mode 0)\n", [] { return true; }},
  };
  for (const SetterCase& c : cases) {
    // gtest runs SetUp once per test, not per row. Without this call the refused 5:4 row would
    // find aspect_num at 32, left by the 32:9 row before it, instead of the default 4.
    SetUp();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int result = c.call();
    // Both captures end before the first check, because gtest prints its failures to standard
    // output and they would otherwise land in the captured text.
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, c.result) << c.name;
    EXPECT_EQ(out, c.out) << c.name;
    EXPECT_EQ(err, c.err) << c.name;
    // The state is checked for refused rows too, which shows that a setter validates its arguments
    // before it writes anything.
    EXPECT_TRUE(c.state()) << c.name;
  }
}

// The policies live in the pad state and the mode overrides in the front-end switches, so one
// reset call has to clear two places. The test uses player 1 for the policy and player 0 for the
// override.
TEST_F(Setters, resetting_the_mod_switches_removes_controller_policies_and_overrides) {
  testing::internal::CaptureStdout();
  ASSERT_EQ(psx_mod_set_controller_presentation_policy(1, policy_cb, 1, 0), 1);
  ASSERT_EQ(psx_mod_set_controller_mode_override(0, 2), 1);
  testing::internal::GetCapturedStdout();
  // Confirms the policy is in place first; otherwise the null pointer found after the reset would
  // prove nothing.
  ASSERT_EQ(vor_host::pad_state().policy[1].callback, policy_cb);
  host_setters_reset_mod_switches();
  EXPECT_EQ(vor_host::pad_state().policy[1].callback, nullptr);
  EXPECT_EQ(sw().mod_controller_mode_override[0], -1);
}

// As text, assets/link/hostname stays inside the assets folder. It is refused only if the setter
// resolves links before it compares folders, which the table's ".." row alone does not show.
TEST_F(Setters, bezel_through_a_symbolic_link_out_of_the_folder_is_refused) {
  fs::create_directory_symlink("/etc", dir / "assets" / "link");
  testing::internal::CaptureStderr();
  EXPECT_EQ(psx_mod_set_bezel_artwork("assets/link/hostname"), 0);
  testing::internal::GetCapturedStderr();
}

// Writes a w by h RGBA image with each byte 0x80. The function must return void because ASSERT_NE
// leaves it with a plain return; a failure here ends this helper but not the test that called it.
void write_png(const fs::path& p, int w, int h) {
  std::vector<uint8_t> px((size_t)w * h * 4, 0x80);
  ASSERT_NE(stbi_write_png(p.c_str(), w, h, 4, px.data(), w * 4), 0);
}

// The setter and the loader split the work: the setter checks where the path lies, and the loader
// opens, measures and decodes the file. A bad image therefore passes the setter and fails only at
// the load.
TEST_F(Setters, bezel_file_is_decoded_only_when_it_is_a_sane_image) {
  write_png(dir / "assets" / "ok.png", 4, 3);
  { std::ofstream(dir / "assets" / "junk.png") << "not an image at all"; }
  { std::ofstream(dir / "assets" / "empty.png"); }
  // One pixel over the permitted side, with a height of 1, so that the width alone causes the
  // refusal and the file stays small.
  write_png(dir / "assets" / "wide.png", HOST_BEZEL_MAX_SIDE + 1, 1);
  // The reason is matched as a part of the error text. For junk.png it covers just the file name
  // and the colon, so the decoder's own wording may change without breaking the test.
  struct Case {
    const char* file;
    int ok;
    const char* reason;
  };
  const Case cases[] = {{"assets/ok.png", 1, ""},
                        {"assets/junk.png", 0, "junk.png: "},
                        {"assets/empty.png", 0, "empty or larger than 32 MiB"},
                        {"assets/wide.png", 0, "image dimensions out of range"},
                        {"assets/missing.png", 0, "not a readable file"}};
  for (const Case& c : cases) {
    testing::internal::CaptureStdout();
    // Returns 1 even for missing.png, since the setter does not need the file to exist.
    ASSERT_EQ(psx_mod_set_bezel_artwork(c.file), 1) << c.file;
    testing::internal::GetCapturedStdout();
    uint8_t* rgba = nullptr;
    int w = 0, h = 0;
    char error[256];
    testing::internal::CaptureStderr();
    EXPECT_EQ(host_bezel_load_rgba(&rgba, &w, &h, error, sizeof error), c.ok) << c.file;
    const std::string err = testing::internal::GetCapturedStderr();
    if (c.ok) {
      ASSERT_NE(rgba, nullptr);
      EXPECT_EQ(w, 4);
      EXPECT_EQ(h, 3);
      // PNG is lossless, so the first byte written comes back unchanged.
      EXPECT_EQ(rgba[0], 0x80);
      // After a successful load the caller owns the pixels and must hand them back here. After a
      // failed one the pointer is still null and there is nothing to release.
      host_bezel_free(rgba);
    } else {
      EXPECT_EQ(rgba, nullptr);
      EXPECT_NE(std::string(error).find(c.reason), std::string::npos) << c.file << ": " << error;
      // Searching backwards from position 0 can match only at the start, so this tests that the
      // message begins with the prefix.
      EXPECT_EQ(err.rfind("tarvel: bezel artwork ", 0), 0u) << err;
    }
  }
  // The folder changed after the setter: the load checks again.
  testing::internal::CaptureStdout();
  // The swap folder does not exist yet, so the setter has no link to resolve and accepts the path.
  // The link made two lines below then leads the same stored path out of the assets folder.
  ASSERT_EQ(psx_mod_set_bezel_artwork("assets/swap/x.png"), 1);
  testing::internal::GetCapturedStdout();
  fs::create_directory_symlink("/etc", dir / "assets" / "swap");
  uint8_t* rgba = nullptr;
  int w = 0, h = 0;
  char error[256];
  testing::internal::CaptureStderr();
  EXPECT_EQ(host_bezel_load_rgba(&rgba, &w, &h, error, sizeof error), 0);
  testing::internal::GetCapturedStderr();
  // The reason must be the folder rule and not an unreadable file, which shows that the location
  // is checked before the file itself.
  EXPECT_NE(std::string(error).find("outside the assets and mods folders"), std::string::npos);
}

// Slots count from 0 inside the program and from 1 on screen: slot 11 reads "Loaded slot 12". The
// toast is an image, so the test draws the expected text with the same rasteriser and compares
// pixels. There is no reset between the cases, so each new toast must replace the one before.
TEST_F(Setters, savestate_toasts_show_the_slot_number_plus_one) {
  struct Case {
    int is_load, slot, ok;
    const char* text;
  };
  const Case cases[] = {{0, 0, 1, "Saved slot 1"}, {0, 2, 0, "Save failed slot 3"},
                        {1, 11, 1, "Loaded slot 12"}, {1, 2, 0, "Load failed slot 3"}};
  // Room for 1,032 by 24 = 24,768 pixels. The rasteriser call below passes no length, so a longer
  // text added to the table must still fit in this.
  uint32_t expected[(16 * 64 + 8) * 24];
  for (const Case& c : cases) {
    psx_frontend_on_savestate_notify(c.is_load, c.slot, c.ok);
    const uint32_t* px = nullptr;
    int w = 0, h = 0;
    ASSERT_EQ(host_osd_image(&px, &w, &h), 1);
    const int ew = host_osd_rasterize_text(c.text, expected);
    // Must stop the test on a mismatch: with different widths the rows would not line up, and the
    // comparison below could read past what was drawn into expected.
    ASSERT_EQ(w, ew) << c.text;
    EXPECT_EQ(std::memcmp(px, expected, (size_t)w * h * 4), 0) << c.text;
  }
  // The successful load armed the pad-input guard: 90 ms to 700 ms from then.
  EXPECT_EQ(vor_host::pad_state().guard_max_until - vor_host::pad_state().guard_min_until, 610u);
}

// The host work after a state load ends by arming the post-load probe when
// its switch is on (read from the live machine, which is idle here).
TEST_F(Setters, state_load_arms_the_post_load_probe_only_with_its_switch) {
  // The fixture's SetUp does not reset the probe, so the test does it at the start, and again
  // below to have the switch read anew.
  post_load_probe_reset();
  setenv("PSX_POST_LOAD_PROBE", "1", 1);
  testing::internal::CaptureStderr();
  psx_frontend_on_savestate_loaded();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("savestate: post_load_probe armed (300 vblanks;"), std::string::npos) << err;
  EXPECT_EQ(post_load_probe_frames_left(), POST_LOAD_PROBE_FRAMES);
  setenv("PSX_POST_LOAD_PROBE", "0", 1);  // read once per process: still armed by the next load
  testing::internal::CaptureStderr();
  psx_frontend_on_savestate_loaded();
  EXPECT_NE(testing::internal::GetCapturedStderr().find("armed"), std::string::npos);
  // The reset disarms the probe and also forgets the switch value read earlier. That is why the
  // load after it sees the variable removed on the next line and prints nothing.
  post_load_probe_reset();
  unsetenv("PSX_POST_LOAD_PROBE");
  testing::internal::CaptureStderr();
  psx_frontend_on_savestate_loaded();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(post_load_probe_frames_left(), 0);
}

// The on/off flag and the strength are handled apart: a call with a bad strength still sets the
// flag. So (0, 1.5) turns scanlines off and keeps 0.25 for the next time they are on.
TEST_F(Setters, scanline_strength_outside_zero_to_one_keeps_the_stored_one) {
  psx_video_set_scanlines(1, 0.25f);
  float s = 0;
  EXPECT_EQ(psx_video_get_scanlines(&s), 1);
  EXPECT_FLOAT_EQ(s, 0.25f);
  psx_video_set_scanlines(0, 1.5f);
  EXPECT_EQ(psx_video_get_scanlines(&s), 0);
  EXPECT_FLOAT_EQ(s, 0.25f);
  // NaN compares false with everything, so a check of the form "below 0 or above 1" would let it
  // through; the range test has to be one that NaN fails.
  psx_video_set_scanlines(1, NAN);
  EXPECT_EQ(psx_video_get_scanlines(&s), 1);
  EXPECT_FLOAT_EQ(s, 0.25f);
}

// The mode is derived from the aspect and the native-wide switch: 0 at 4:3, 2 at 16:9 with native
// wide on, and 1 at 16:9 with it off.
TEST_F(Setters, widescreen_projection_follows_aspect_and_native_wide) {
  refresh_widescreen_projection();
  EXPECT_EQ(sw().ws_projection_mode, 0);  // 4:3 is off
  hs().aspect_num = 16;
  hs().aspect_den = 9;
  // Writing the aspect fields directly does not update the derived mode, so the refresh has to
  // follow once both terms are set.
  refresh_widescreen_projection();
  EXPECT_EQ(sw().ws_projection_mode, 2);
  // No refresh is called after this one, because the setter brings the mode up to date itself.
  psx_ws_set_native_wide(0);
  EXPECT_EQ(sw().ws_projection_mode, 1);
  EXPECT_EQ(sw().ws_projection_num, 16);
}

// 128 * 600 = 76,800 notes at one sample per 128 frames make 600 samples, of which the newest 512
// are kept. The oldest one left is number 88, at frame 88 * 128 = 11,264, and the newest is at 599
// * 128 = 76,672, while "now" shows the last note, 76,799. The largest value is 40 + 6 = 46.
TEST_F(Setters, stack_profile_lists_every_record_oldest_first_in_24_kib) {
  for (uint32_t f = 0; f < 128u * 600u; f++) stack_profile_note(f, 40 + f % 7);
  // The '#' filler makes a wrong length visible: if n ran past the text, the check for the closing
  // "]}" would fail.
  std::string buf(24576, '#');
  const int n = stack_profile_json(buf.data(), (int)buf.size());
  ASSERT_LT(n, 24576);
  const std::string j = buf.substr(0, (size_t)n);
  EXPECT_EQ(j.rfind("{\"now\":{\"f\":76799,\"kb\":", 0), 0u) << j.substr(0, 60);
  EXPECT_NE(j.find("\"max_kb\":46,\"stride\":128,\"count\":512,\"samples\":[{\"f\":11264,"), std::string::npos);
  EXPECT_NE(j.find(",{\"f\":76672,\"kb\":"), std::string::npos);
  EXPECT_EQ(j.substr(j.size() - 2), "]}");
  size_t records = 0;
  // Starting at position 10 skips the "f" entry of the "now" object, which begins at position 7,
  // so just the samples are counted.
  for (size_t at = j.find("{\"f\":", 10); at != std::string::npos; at = j.find("{\"f\":", at + 1)) records++;
  EXPECT_EQ(records, 512u);
}

// Hooks take no arguments, so they report through these globals: each writes its number at the
// next free position. The four places leave room for an unexpected extra call, which the count
// then reveals.
int g_hook_order[4];
int g_hook_calls = 0;
void hook_a() { g_hook_order[g_hook_calls++] = 1; }
void hook_b() { g_hook_order[g_hook_calls++] = 2; }

TEST_F(Setters, frame_hooks_run_in_registration_order_and_null_is_ignored) {
  // hook_b goes in first, so the expected order 2, 1 differs from the order in which the hooks are
  // defined. The null between the two must neither take a turn nor stop hook_a from being
  // registered.
  mod_register_frame_hook(hook_b);
  mod_register_frame_hook(nullptr);
  mod_register_frame_hook(hook_a);
  g_hook_calls = 0;
  mod_run_frame_hooks();
  // Two calls exactly, checked before the entries are read, since with fewer calls they would hold
  // no recorded value.
  ASSERT_EQ(g_hook_calls, 2);
  EXPECT_EQ(g_hook_order[0], 2);
  EXPECT_EQ(g_hook_order[1], 1);
}

}  // namespace
