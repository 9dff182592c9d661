// The launcher window under a private Xvfb, through the entry point with a
// stand-in frame loop and LNG_SCRIPT: the fitted size, scripted screenshots
// of the cleared frame, the end of a script, resizing, synthetic keys,
// clicks and text reaching the loop, textures with a colour key, the window
// icon, and hostile images, sizes, clicks and texts.
#include <SDL3/SDL.h>
#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

// PNG fixtures are written with stb_image_write, private to this test.
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>

#include "launcher/launcher_debug.h"
#include "launcher/launcher_model.h"
#include "launcher/launcher_shell.h"
#include "launcher/recomp_launcher.h"
#include "platform/file.h"
#include "platform/platform.h"
#include "tests/cdrom/disc_fixtures.h"
#include "tests/launcher/launcher_standin_views.h"
#include "tests/support/fifo_trap.h"
#include "tests/support/x11_icon.h"
#include "tests/support/xvfb.h"

namespace {

namespace fs = std::filesystem;
using disc_fixtures::TempDir;

// Image fixtures: a 4 x 4 PNG whose top-left colour appears once more, its
// first half (truncated), a PNG that says 0 x 0, a FIFO and a folder.
struct Images {
  // Declared first and so destroyed last: the trap goes before the folder that holds its FIFO.
  TempDir dir;
  fs::path png, truncated, zero, fifo, folder;
  std::unique_ptr<test_support::FifoTrap> trap;  // a read that blocks on the FIFO trips it
  // The 16 source pixels row by row, three bytes each and no alpha; the texture test compares what
  // it reads back with these.
  std::vector<uint8_t> rgb;
  Images() {
    // The second colour differs from the key by one step of red, so a tolerance of 1 takes it in
    // and a tolerance of 0 doesn't.
    const uint8_t k[3] = {255, 0, 255}, near[3] = {254, 0, 255}, other[3] = {10, 200, 30};
    for (int i = 0; i < 16; i++) {
      // Pixel 9 is row 2, column 1, so the key must also be found away from the corner; pixel 5 is
      // row 1, column 1.
      const uint8_t* c = i == 0 || i == 9 ? k : i == 5 ? near : other;
      rgb.insert(rgb.end(), c, c + 3);
    }
    png = dir / "art.png";
    int len = 0;
    // The 12 is the row stride in bytes, 4 pixels of 3 bytes. The buffer comes from malloc, so it
    // is copied and then freed by hand.
    unsigned char* bytes = stbi_write_png_to_mem(rgb.data(), 12, 4, 4, 3, &len);
    std::vector<uint8_t> file(bytes, bytes + len);
    std::free(bytes);
    disc_fixtures::write_file(png, file);
    truncated = dir / "truncated.png";
    disc_fixtures::write_file(truncated, std::vector<uint8_t>(file.begin(), file.begin() + len / 2));
    // IHDR's width and height are the eight bytes after its length and type.
    std::vector<uint8_t> zeroed = file;
    // Offset 16 is the 8-byte PNG signature plus the chunk's 4-byte length and 4-byte type.
    std::memset(zeroed.data() + 16, 0, 8);
    zero = dir / "zero.png";
    disc_fixtures::write_file(zero, zeroed);
    fifo = dir / "pipe.png";
    trap = std::make_unique<test_support::FifoTrap>(fifo);
    // A constructor can't use ASSERT, which returns from its function, so a failure here is
    // recorded and construction goes on.
    EXPECT_TRUE(trap->made());
    folder = dir / "folder.png";
    fs::create_directories(folder);
  }
  // Builds a new list on each call but always in the same order, so callers may pair results with
  // paths by index. The last path is never created.
  std::vector<fs::path> hostile() const { return {truncated, zero, fifo, folder, dir / "missing.png"}; }
};

class LauncherWindow : public testing::Test {
 protected:
  // One X server serves the whole suite. If it fails to start, that shows in SetUp, where each
  // test checks it.
  static void SetUpTestSuite() { s_xvfb = std::make_unique<vor_test::PrivateXvfb>(); }
  static void TearDownTestSuite() { s_xvfb.reset(); }

  void SetUp() override {
    // A fatal failure here skips the test body, but TearDown still runs.
    ASSERT_TRUE(s_xvfb->ok()) << "no private X server: " << s_xvfb->error();
    vor_test::standin_window_on();
    // The frame loop gets the address of this member, so tests that run twice assign a fresh value
    // to views in place and the pointer stays good.
    vor_test::standin_views() = &views;
    std::memset(&block, 0, sizeof block);
    block.volume = 70;
  }
  void TearDown() override { vor_test::standin_window_off(); }

  // One launcher run of script; the standard error stream is kept in err.
  int run(const std::string& script, const RecompLauncherCConfig* config = nullptr) {
    // Must be set before the entry point is called; the final 1 overwrites the script of an
    // earlier run in the same process.
    SDL_setenv_unsafe("LNG_SCRIPT", script.c_str(), 1);
    char out[512] = "";
    testing::internal::CaptureStderr();
    const int rc = recomp_launcher_run_window(nullptr, &block, config, nullptr, nullptr, out, sizeof out);
    err = testing::internal::GetCapturedStderr();
    // The frame cap keeps a script that never ends from hanging the test. EXPECT is needed because
    // ASSERT can't return from a function with a result.
    EXPECT_FALSE(views.frame_cap_reached) << "the script did not end the loop";
    return rc;
  }

  static std::unique_ptr<vor_test::PrivateXvfb> s_xvfb;
  vor_test::StandinViews views;
  RecompLauncherCSettings block;
  std::string err;
  TempDir dir;
};
std::unique_ptr<vor_test::PrivateXvfb> LauncherWindow::s_xvfb;

TEST_F(LauncherWindow, a_scripted_shot_is_the_cleared_frame_and_quit_exits) {
  const std::string shot = (dir / "a.png").string();
  std::string title;
  // The title is copied while the window is open, because the checks come after the launcher has
  // returned.
  views.on_open = [&](LauncherPlatform* p) { title = SDL_GetWindowTitle(p->window); };
  ASSERT_EQ(run("wait:2;shot:" + shot + ";quit"), RECOMP_LAUNCHER_EXIT) << err;
  EXPECT_EQ(title, "Launcher");
  EXPECT_EQ(views.opened.width, 880);
  EXPECT_EQ(views.opened.height, 704);
  EXPECT_EQ(views.opened.pixel_width, 880);
  EXPECT_EQ(views.opened.scale, 1.0f);
  EXPECT_EQ(views.frames, 5) << "wait, two frames without a command, shot, quit";
  EXPECT_NE(err.find("[dbg] script: 3 commands\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[dbg] shot -> " + shot + " (880x704)\n"), std::string::npos) << err;

  // Reads the shot back through the launcher's own image loader, which gives four bytes per pixel
  // whatever the file holds.
  int w = 0, h = 0;
  unsigned char* px = launcher_image_load_rgba(shot.c_str(), &w, &h);
  ASSERT_NE(px, nullptr);
  EXPECT_EQ(w, 880);
  EXPECT_EQ(h, 704);
  // Mismatches are counted and checked once, so a wrong colour gives one failure and not up to
  // 619,520 of them. Alpha is not compared.
  int wrong = 0;
  for (int i = 0; i < w * h; i++)
    if (px[i * 4] != 10 || px[i * 4 + 1] != 12 || px[i * 4 + 2] != 20) wrong++;
  EXPECT_EQ(wrong, 0) << "every pixel is window_bg (10, 12, 20); first " << (int)px[0] << "," << (int)px[1] << ","
                      << (int)px[2];
  launcher_image_free(px);
}

TEST_F(LauncherWindow, a_failed_shot_is_reported_and_the_script_goes_on) {
  // The folder "missing" is never made, so the first shot has nowhere to go, while the second
  // shows that the script went on. The failed shot still uses up a frame: shot, shot, quit make 3.
  const std::string missing = (dir / "missing/a.png").string(), next = (dir / "b.png").string();
  ASSERT_EQ(run("shot:" + missing + ";shot:" + next + ";quit"), RECOMP_LAUNCHER_EXIT);
  EXPECT_NE(err.find("[dbg] shot FAILED -> " + missing + "\n"), std::string::npos) << err;
  EXPECT_TRUE(fs::exists(next)) << err;
  EXPECT_EQ(views.frames, 3);

  // A FIFO where the shot goes is replaced, never written through.
  const fs::path fifo = dir / "pipe.png";
  test_support::FifoTrap trap(fifo);
  ASSERT_TRUE(trap.made());
  // Clears the frame count and events of the first run, which would otherwise carry over into this
  // one.
  views = vor_test::StandinViews{};
  ASSERT_EQ(run("shot:" + fifo.string() + ";quit"), RECOMP_LAUNCHER_EXIT);
  trap.disarm();
  EXPECT_FALSE(trap.tripped()) << "the shot blocked on the FIFO";
  // Checks the file type and not mere existence, since the FIFO itself would pass an existence
  // check.
  EXPECT_TRUE(fs::is_regular_file(fifo)) << err;
}

TEST_F(LauncherWindow, a_script_without_quit_still_closes_the_launcher) {
  ASSERT_EQ(run("wait:1"), RECOMP_LAUNCHER_EXIT);
  EXPECT_EQ(views.frames, 3) << "wait, one frame without a command, then the end of the script";
}

TEST_F(LauncherWindow, bounds_from_the_environment_or_else_the_display) {
  // The expected sizes all keep a 5:4 shape: 1100 / 880 and 920 / 736 are both 1.25.
  const struct {
    const char* bounds;
    int w, h;
  } cases[] = {
      {"2560x1440", 1100, 880},  // fits
      {"64x64", 1100, 880},      // too small to fit anything
      {"abc", 920, 736},         // unreadable: the X server's 1280 x 800
      {"0x300", 920, 736},
      {"", 920, 736},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bounds);
    // The empty case leaves the variable set but without text, which is not the same as having no
    // variable.
    SDL_setenv_unsafe("LNG_FORCE_USABLE_BOUNDS", c.bounds, 1);
    views = vor_test::StandinViews{};
    SDL_Rect display{};
    // The display's size is recorded only for the failure message, as the 920 x 736 cases depend
    // on what the X server reports.
    views.on_open = [&](LauncherPlatform*) { SDL_GetDisplayUsableBounds(SDL_GetPrimaryDisplay(), &display); };
    ASSERT_EQ(run("quit"), RECOMP_LAUNCHER_EXIT) << err;
    EXPECT_EQ(views.opened.width, c.w) << "display " << display.w << "x" << display.h;
    EXPECT_EQ(views.opened.height, c.h);
  }
}

TEST_F(LauncherWindow, size_commands_resize_within_bounds) {
  // The second script tries a zero width, a missing height, negative numbers and no number; each
  // is ignored, so the opening size stays. The third is cut to 4096 on both axes.
  const struct {
    const char* script;
    int w, h;
  } cases[] = {
      {"size:800x600;quit", 800, 600},
      {"size:0x600;size:800;size:-5x-5;size:x;quit", 880, 704},
      {"size:99999x99999;quit", 4096, 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    views = vor_test::StandinViews{};
    ASSERT_EQ(run(c.script), RECOMP_LAUNCHER_EXIT) << err;
    // The resize comes after opening, so the checks read the last state and not the opened one.
    // Window and pixel sizes must agree because the scale here is 1.
    EXPECT_EQ(views.last.width, c.w);
    EXPECT_EQ(views.last.height, c.h);
    EXPECT_EQ(views.last.pixel_width, c.w);
    EXPECT_EQ(views.last.pixel_height, c.h);
  }
}

// The events of one type the loop saw.
std::vector<SDL_Event> of_type(const std::vector<SDL_Event>& events, uint32_t type) {
  std::vector<SDL_Event> out;
  for (const SDL_Event& e : events)
    if (e.type == type) out.push_back(e);
  return out;
}

TEST_F(LauncherWindow, keys_clicks_and_text_arrive_in_the_loop) {
  SDL_WindowID window = 0;
  views.on_open = [&](LauncherPlatform* p) { window = SDL_GetWindowID(p->window); };
  // The differing case of "Return" and "escape" shows that key names are matched ignoring case.
  // The wait puts a frame between the text and quit in which the loop can still take events.
  ASSERT_EQ(run("key:Return;key:escape;click:10,10;key:nosuchkey;text:héllo;wait:1;quit"), RECOMP_LAUNCHER_EXIT);
  EXPECT_NE(err.find("[dbg] unknown key: nosuchkey\n"), std::string::npos) << err;

  const auto downs = of_type(views.events, SDL_EVENT_KEY_DOWN), ups = of_type(views.events, SDL_EVENT_KEY_UP);
  // The unknown key posts nothing, so two presses remain out of three key commands. The sizes are
  // asserted because the lines below index into the lists.
  ASSERT_EQ(downs.size(), 2u);
  ASSERT_EQ(ups.size(), 2u);
  EXPECT_EQ(downs[0].key.key, SDLK_RETURN);
  EXPECT_EQ(downs[0].key.scancode, SDL_SCANCODE_RETURN);
  EXPECT_TRUE(downs[0].key.down);
  EXPECT_FALSE(downs[0].key.repeat);
  EXPECT_EQ(downs[0].key.mod, 0);
  EXPECT_EQ(ups[0].key.key, SDLK_RETURN);
  EXPECT_FALSE(ups[0].key.down);
  // SDL's keycode for Escape is its ASCII code, 27.
  EXPECT_EQ(downs[1].key.key, (SDL_Keycode)27);
  EXPECT_EQ(downs[1].key.scancode, SDL_SCANCODE_ESCAPE);

  const auto presses = of_type(views.events, SDL_EVENT_MOUSE_BUTTON_DOWN);
  const auto releases = of_type(views.events, SDL_EVENT_MOUSE_BUTTON_UP);
  ASSERT_EQ(presses.size(), 1u);
  ASSERT_EQ(releases.size(), 1u);
  for (const SDL_Event& e : {presses[0], releases[0]}) {
    EXPECT_EQ(e.button.windowID, window);
    EXPECT_EQ(e.button.button, SDL_BUTTON_LEFT);
    EXPECT_EQ(e.button.clicks, 1);
    EXPECT_EQ(e.button.x, 10.0f);
    EXPECT_EQ(e.button.y, 10.0f);
  }
  EXPECT_TRUE(presses[0].button.down);
  EXPECT_FALSE(releases[0].button.down);
  // One match is enough, since the list may hold other motion events besides the one the click
  // causes.
  bool moved_there = false;
  for (const SDL_Event& e : of_type(views.events, SDL_EVENT_MOUSE_MOTION))
    moved_there |= e.motion.windowID == window && e.motion.x == 10.0f && e.motion.y == 10.0f;
  EXPECT_TRUE(moved_there);

  const auto texts = of_type(views.events, SDL_EVENT_TEXT_INPUT);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].text.windowID, window);
  EXPECT_STREQ(texts[0].text.text, "héllo");
}

TEST_F(LauncherWindow, hostile_clicks_and_texts_stay_bounded) {
  const std::string long_text(300, 'z');
  ASSERT_EQ(run("click:nan,nan;click:inf,1;click:1e30,5;click:7;text:" + long_text + ";wait:1;quit"),
            RECOMP_LAUNCHER_EXIT);
  // The four clicks fail in different ways: not a number, infinite, far out of range, and a
  // missing second coordinate.
  EXPECT_TRUE(of_type(views.events, SDL_EVENT_MOUSE_BUTTON_DOWN).empty()) << "no click without two usable numbers";
  const auto texts = of_type(views.events, SDL_EVENT_TEXT_INPUT);
  ASSERT_EQ(texts.size(), 1u);
  // Of 300 bytes 255 arrive. The letters are single bytes, so the cut can't fall inside a
  // character here.
  EXPECT_EQ(std::string(texts[0].text.text), std::string(255, 'z'));
}

TEST_F(LauncherWindow, textures_load_with_and_without_a_colour_key) {
  Images images;
  struct Loaded {
    LauncherTexture texture;
    std::vector<uint8_t> rgba;
  };
  std::vector<Loaded> loaded;
  std::vector<LauncherTexture> hostile;
  LauncherTexture empty{0, 0, 0};
  views.on_open = [&](LauncherPlatform*) {
    // Here -1 picks the loader without a key, while -4 goes to the keyed loader and must act like
    // 0.
    for (int tolerance : {-1, -4, 0, 1}) {
      Loaded l{};
      if (tolerance == -1)
        launcher_texture_load(&l.texture, images.png.c_str());
      else
        launcher_texture_load_colorkey(&l.texture, images.png.c_str(), tolerance);
      // The filler is neither 0 nor 255, so an alpha byte that the read-back left alone would fail
      // the check below.
      l.rgba.assign(4 * 4 * 4, 0xEE);
      glBindTexture(GL_TEXTURE_2D, l.texture.id);
      glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, l.rgba.data());
      glBindTexture(GL_TEXTURE_2D, 0);
      loaded.push_back(l);
    }
    for (const fs::path& path : images.hostile()) {
      // Starts with non-zero fields, so a failed load must clear them and can't pass by leaving
      // them alone.
      LauncherTexture t{77, 5, 5};
      launcher_texture_load_colorkey(&t, path.c_str(), 0);
      hostile.push_back(t);
    }
    // Freed inside the callback because GL calls need the window's context, which is there only
    // during the run.
    for (Loaded& l : loaded) {
      launcher_texture_free(&l.texture);
      EXPECT_EQ(l.texture.id, 0u);
    }
    launcher_texture_free(&empty);
  };
  ASSERT_EQ(run("quit"), RECOMP_LAUNCHER_EXIT);
  EXPECT_FALSE(images.trap->tripped()) << "a FIFO never blocks the load";
  ASSERT_EQ(loaded.size(), 4u);

  const char* names[] = {"no key", "tolerance -4", "tolerance 0", "tolerance 1"};
  for (size_t n = 0; n < loaded.size(); n++) {
    SCOPED_TRACE(names[n]);
    // The textures are freed by now: freeing sets the id to 0 and leaves width and height as they
    // were.
    EXPECT_EQ(loaded[n].texture.width, 4);
    EXPECT_EQ(loaded[n].texture.height, 4);
    for (int i = 0; i < 16; i++) {
      // For n = 1 and 2 only pixels 0 and 9 lose their alpha; for n = 3 pixel 5 does too, as 254
      // is within 1 of 255.
      const bool keyed = n > 0 && (i == 0 || i == 9 || (n == 3 && i == 5));
      EXPECT_EQ(loaded[n].rgba[i * 4 + 3], keyed ? 0 : 255) << "pixel " << i;
      // Colour is compared for keyed pixels as well: the key changes alpha alone.
      EXPECT_EQ(std::memcmp(&loaded[n].rgba[i * 4], &images.rgb[i * 3], 3), 0) << "pixel " << i;
    }
  }
  for (size_t i = 0; i < hostile.size(); i++) {
    SCOPED_TRACE(images.hostile()[i].string());
    EXPECT_EQ(hostile[i].id, 0u);
    EXPECT_EQ(hostile[i].width, 0);
    EXPECT_EQ(hostile[i].height, 0);
    int w = -1, h = -1;
    EXPECT_EQ(launcher_image_load_rgba(images.hostile()[i].c_str(), &w, &h), nullptr);
    EXPECT_EQ(w, 0);
    EXPECT_EQ(h, 0);
  }
  EXPECT_EQ(empty.id, 0u);
  EXPECT_EQ(launcher_image_load_rgba("", nullptr, nullptr), nullptr);
  EXPECT_EQ(launcher_image_load_rgba(nullptr, nullptr, nullptr), nullptr);
}

TEST_F(LauncherWindow, the_icon_comes_from_the_image_and_a_bad_image_sets_none) {
  Images images;
  std::vector<fs::path> paths = {images.png};
  for (const fs::path& p : images.hostile()) paths.push_back(p);
  paths.push_back("");
  for (const fs::path& path : paths) {
    SCOPED_TRACE(path.string());
    // Also drops the callback of the previous round, which refers to an icon that no longer
    // exists.
    views = vor_test::StandinViews{};
    vor_test::X11Icon icon;
    views.on_open = [&](LauncherPlatform* p) { icon = vor_test::x11_window_icon(p->window); };
    RecompLauncherCConfig config{};
    // The config holds a bare pointer, so this string has to outlive the run.
    const std::string icon_path = path.string();
    config.icon_path = icon_path.c_str();
    ASSERT_EQ(run("quit", &config), RECOMP_LAUNCHER_EXIT) << err;
    EXPECT_FALSE(images.trap->tripped());
    if (path == images.png) {
      ASSERT_TRUE(icon.present);
      EXPECT_EQ(icon.width, 4);
      EXPECT_EQ(icon.height, 4);
      EXPECT_EQ(icon.first_pixel, 0xFFFF00FFul) << "opaque magenta, ARGB";
    } else {
      EXPECT_FALSE(icon.present);
    }
  }
}

}  // namespace
