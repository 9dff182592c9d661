// The launcher window in process under a private Xvfb, through the entry
// point with the demo's configuration record (the host fills it from the
// demo's game.toml) and a stand-in frame loop driven by LNG_SCRIPT: the
// window's size, title and icon, a scripted shot and quit, a second call in
// the same process, a display without a server, and the player's own run,
// which opens no window yet.
#include <SDL3/SDL.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "host/host_internal.h"
#include "host/host_launcher.h"
#include "launcher/launcher_shell.h"
#include "launcher/recomp_launcher.h"
#include "tests/cdrom/disc_fixtures.h"
#include "tests/launcher/launcher_standin_views.h"
#include "tests/support/x11_icon.h"
#include "tests/support/xvfb.h"

namespace {

namespace fs = std::filesystem;
using disc_fixtures::TempDir;

const std::string kIcon = std::string(VOR_SOURCE_DIR) + "/assets/tarvel.png";

class HostLauncherWindow : public testing::Test {
 protected:
  static void SetUpTestSuite() { s_xvfb = std::make_unique<vor_test::PrivateXvfb>(); }
  static void TearDownTestSuite() { s_xvfb.reset(); }

  void SetUp() override {
    ASSERT_TRUE(s_xvfb->ok()) << "no private X server: " << s_xvfb->error();
    // The host state outlives a test, so it is reset before the paths are pointed at this test's
    // own folder. The settings path must be in place before the configuration is loaded.
    vor_host::host_state_reset();
    vor_host::HostState& h = vor_host::host_state();
    h.exe_dir = dir.path.string();
    h.settings_path = (dir / "settings.toml").string();
    vor_host::StartupValues v;
    v.game_path = VOR_HOST_GAME_TOML;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(vor_host::load_and_apply_game_config(v));
    testing::internal::GetCapturedStdout();
    vor_host::launcher_build_snapshot(values, records);
    vor_host::launcher_fill_settings_block(records);
    vor_host::launcher_fill_config(records);
    // The icon beside an installed player; this test program has none beside it.
    records.icon = kIcon;
    // icon_path only borrows the characters of records.icon, so it has to be taken again after
    // that string is assigned, and the string must not change while the config is in use.
    records.config.icon_path = records.icon.c_str();

    vor_test::standin_window_on();
  }
  void TearDown() override { vor_test::standin_window_off(); }

  struct Run {
    int rc = -1;
    std::string err, out_disc;
    bool block_untouched = false;
  };
  // Makes one launcher call with the given script and views. The views are registered by address,
  // so they must outlive the call.
  Run run(vor_test::StandinViews& views, const std::string& script) {
    vor_test::standin_views() = &views;
    SDL_setenv_unsafe("LNG_SCRIPT", script.c_str(), 1);
    const RecompLauncherCSettings before = records.block;
    // A marker text: if it is still there afterwards, the call wrote no disc path.
    char out[1024] = "(untouched)";
    Run r;
    testing::internal::CaptureStderr();
    r.rc = recomp_launcher_run_window(records.title.c_str(), &records.block, &records.config, dir.path.c_str(),
                                      records.initial_disc.c_str(), out, sizeof out);
    r.err = testing::internal::GetCapturedStderr();
    r.out_disc = out;
    // One byte comparison covers the whole block, so a field added later is checked too.
    r.block_untouched = std::memcmp(&before, &records.block, sizeof before) == 0;
    EXPECT_FALSE(views.frame_cap_reached);
    return r;
  }

  static std::unique_ptr<vor_test::PrivateXvfb> s_xvfb;
  TempDir dir;
  vor_host::StartupValues values;
  vor_host::LauncherRecords records;
};
std::unique_ptr<vor_test::PrivateXvfb> HostLauncherWindow::s_xvfb;

TEST_F(HostLauncherWindow, opens_with_the_demo_record_and_each_call_replays_its_script) {
  int icon_w = 0, icon_h = 0;
  // The file is decoded only to learn the expected icon size, so the pixels are freed at once.
  unsigned char* icon_pixels = launcher_image_load_rgba(kIcon.c_str(), &icon_w, &icon_h);
  ASSERT_NE(icon_pixels, nullptr) << kIcon;
  launcher_image_free(icon_pixels);
  const fs::path shot = dir / "a.png";

  for (int call = 1; call <= 2; call++) {
    SCOPED_TRACE("call " + std::to_string(call));
    // Without this, the second call would find the first call's picture and pass the existence
    // check without taking one.
    fs::remove(shot);
    vor_test::StandinViews views;
    vor_test::X11Icon icon;
    std::string title;
    // Title and icon are read while the window is open, since run() returns only after the
    // launcher has ended.
    views.on_open = [&](LauncherPlatform* p) {
      icon = vor_test::x11_window_icon(p->window);
      title = SDL_GetWindowTitle(p->window);
    };
    const Run r = run(views, "shot:" + shot.string() + ";quit");
    EXPECT_EQ(r.rc, RECOMP_LAUNCHER_EXIT) << r.err;
    EXPECT_TRUE(r.block_untouched) << "closing hands nothing back";
    EXPECT_EQ(r.out_disc, "(untouched)");
    EXPECT_EQ(views.opened.width, 880);
    EXPECT_EQ(views.opened.height, 704);
    EXPECT_EQ(title, records.title);
    EXPECT_TRUE(icon.present);
    EXPECT_EQ(icon.width, icon_w);
    EXPECT_EQ(icon.height, icon_h);
    // Two commands, two frames: a second call that resumed the finished script would not give the
    // same count.
    EXPECT_EQ(views.frames, 2) << "the script ran from its first command";
    EXPECT_TRUE(fs::exists(shot)) << r.err;
    EXPECT_NE(r.err.find("[dbg] shot -> " + shot.string() + " (880x704)\n"), std::string::npos) << r.err;
  }
}

TEST_F(HostLauncherWindow, a_display_without_a_server_fails_with_one_line) {
  const std::string display = ":54321";
  // Display :54321 corresponds to the local socket X54321; the test means something only if no
  // server listens there.
  ASSERT_FALSE(fs::exists("/tmp/.X11-unix/X54321"));
  // Copied into a string because the pointer from SDL_getenv need not survive the change of the
  // variable below.
  const std::string kept = SDL_getenv("DISPLAY") ? SDL_getenv("DISPLAY") : "";
  SDL_setenv_unsafe("DISPLAY", display.c_str(), 1);
  vor_test::StandinViews views;
  const Run r = run(views, "quit");
  SDL_setenv_unsafe("DISPLAY", kept.c_str(), 1);
  EXPECT_EQ(r.rc, RECOMP_LAUNCHER_WINDOW_FAILED);
  EXPECT_TRUE(r.block_untouched);
  EXPECT_EQ(views.frames, 0);
  size_t lines = 0;
  // Restarting one character past each hit counts every tagged message.
  for (size_t at = r.err.find("[launcher] "); at != std::string::npos; at = r.err.find("[launcher] ", at + 1)) lines++;
  EXPECT_EQ(lines, 1u) << r.err;
  // rfind with position 0 can match only at the very start, so this is a prefix test: nothing may
  // be printed ahead of the message.
  EXPECT_EQ(r.err.rfind("[launcher] SDL_", 0), 0u) << r.err;
}

TEST_F(HostLauncherWindow, the_players_own_views_draw_the_demo_launcher) {
  vor_test::standin_window_off();  // the real frame loop
  SDL_setenv_unsafe("LNG_FORCE_USABLE_BOUNDS", "1024x768", 1);
  const fs::path shot = dir / "views.png";
  SDL_setenv_unsafe("LNG_SCRIPT", ("wait:2;shot:" + shot.string() + ";quit").c_str(), 1);
  const RecompLauncherCSettings before = records.block;
  testing::internal::CaptureStderr();
  const int rc = recomp_launcher_run_window(records.title.c_str(), &records.block, &records.config, dir.path.c_str(),
                                            records.initial_disc.c_str(), nullptr, 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(rc, RECOMP_LAUNCHER_EXIT) << err;
  EXPECT_EQ(std::memcmp(&before, &records.block, sizeof before), 0);
  EXPECT_NE(err.find("[dbg] shot -> " + shot.string() + " (880x704)"), std::string::npos) << err;
  int w = 0, h = 0;
  unsigned char* px = launcher_image_load_rgba(shot.c_str(), &w, &h);
  ASSERT_NE(px, nullptr) << err;
  // Not the stand-in's flat clear: the backdrop's gradient and the footer.
  int distinct = 0;
  // Compares red, green and blue of each pixel with the first one, leaving out alpha; pixel 5, for
  // instance, starts at byte 20. The count stops at 50, and a flat picture would leave it at 0.
  for (int i = 1; i < w * h && distinct < 50; i++)
    if (std::memcmp(px + i * 4, px, 3) != 0) distinct++;
  launcher_image_free(px);
  EXPECT_GE(distinct, 50);
}

}  // namespace
