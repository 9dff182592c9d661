// The OpenGL presenter on a real window under a private Xvfb (llvmpipe): the
// context comes up, a CPU picture is fitted and read back through the
// screenshot hook pixel for pixel, short pictures are letterboxed, the blank
// present is black, scanlines darken, the present ring logs each path, and
// the frame hold shows the last drawn present again.
#include <gtest/gtest.h>

#include <SDL3/SDL.h>
#include <epoxy/gl.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "psx-runtime/gpu/gl_present.h"
#include "tests/support/xvfb.h"

namespace {

// The mailbox between a test and the three screenshot hooks: the test sets pending, shot_take
// consumes it, shot_write fills in the picture and shot_done records the outcome.
struct Shot {
  bool pending = false;
  std::vector<uint8_t> rgb;
  uint32_t w = 0, h = 0;
  // Starts at -1 so a test can tell that shot_done was not called from a reported 0 or 1.
  int done = -1;
} g_shot;

// Grants one screenshot per request: pending is cleared here, so a later present does not
// overwrite the picture until a test asks again. The path is a placeholder that shot_write
// ignores; its letter and terminator are why size must be at least 2.
int shot_take(char* path, int size) {
  if (!g_shot.pending || size < 2) return 0;
  std::strcpy(path, "x");
  g_shot.pending = false;
  return 1;
}
// Copies the pixels into g_shot instead of keeping the pointer. The rows are tightly packed at
// three bytes a pixel, and the size_t cast widens the product before it can overflow 32 bits.
int shot_write(const char*, const uint8_t* rgb, uint32_t w, uint32_t h) {
  g_shot.rgb.assign(rgb, rgb + (size_t)w * h * 3);
  g_shot.w = w;
  g_shot.h = h;
  return 1;
}
void shot_done(int ok) { g_shot.done = ok; }

// A stand-in scaled target (1024 x 512 at scale 1), its present-dirty state,
// the presents it was told of and its count of dirty markings.
struct Target {
  GLuint texture = 0;
  // One flag stands for the whole target; the hooks below ignore the rectangle they are given.
  bool dirty = false;
  int cleared = 0;
  std::vector<std::array<int, 4>> noted;
  uint64_t marks = 0;
} g_target;
// Returns 0 while the texture name is 0, so a test has no scaled target until it calls
// make_pattern_target.
int scaled_target(uint32_t* texture, int* scale) {
  *texture = g_target.texture;
  *scale = 1;
  return g_target.texture != 0;
}
int rect_dirty(int, int, int, int) { return g_target.dirty ? 1 : 0; }
void rect_clear(int, int, int, int) {
  g_target.dirty = false;
  g_target.cleared++;
}
void note_present(int x1, int y1, int x2, int y2) { g_target.noted.push_back({x1, y1, x2, y2}); }
// Reads and zeroes in one step, so markings are reported once and a second take gives 0.
uint64_t take_marks() {
  const uint64_t n = g_target.marks;
  g_target.marks = 0;
  return n;
}
void mark_all() { g_target.dirty = true; }

// Encodes the texel's position in its colour: red is x and green is y, both modulo 256, and blue
// is constant. For example, pattern(300, 5) is 0xFF2C055A, because 300 & 255 is 44 (0x2C).
uint32_t pattern(int x, int y) { return 0xFF000000u | (uint32_t)(x & 0xFF) << 16 | (uint32_t)(y & 0xFF) << 8 | 0x5A; }

// Gives each test its own X server, SDL session, 640 x 480 window and GL context. The presenter's
// functions take no handle, so its state is shared by the process and is reset on both sides of a
// test.
class GlPresentWindow : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xvfb_.ok()) << xvfb_.error();
    // The hint has to precede SDL_Init, which picks the video driver.
    SDL_SetHint(SDL_HINT_VIDEO_DRIVER, "x11");
    ASSERT_TRUE(SDL_Init(SDL_INIT_VIDEO)) << SDL_GetError();
    // SDL reads these attributes when it creates the window and context, so the 3.3 core request
    // comes before SDL_CreateWindow.
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
    window_ = SDL_CreateWindow("gl present", 640, 480, SDL_WINDOW_OPENGL);
    ASSERT_NE(window_, nullptr) << SDL_GetError();
    gl_present_reset();
    const GlPresentHooks hooks = shot_hooks();
    gl_present_set_hooks(&hooks);
    // The members after mark_all stay null in this aggregate, so the presenter has no wide surface
    // source until the native-wide test installs a longer list.
    const GlPresentTargetSource target{scaled_target, rect_dirty, rect_clear, note_present, take_marks, mark_all};
    gl_present_set_target_source(&target);
    // Drops the texture name of the previous test, which belonged to a context that is gone.
    g_target = Target{};
    // Interval 0 keeps the swaps from waiting for a vertical refresh.
    gl_renderer_set_swap_interval(0);
    ASSERT_EQ(gl_renderer_init_context(window_), 1);
    g_shot = Shot{};
  }
  // Resets the presenter while its window still exists, then closes the window and SDL. GoogleTest
  // also runs this after a fatal failure in SetUp, hence the null check on window_. The X server
  // member is destroyed later, with the fixture.
  void TearDown() override {
    gl_present_reset();
    if (window_) SDL_DestroyWindow(window_);
    SDL_Quit();
  }
  // The presenter's hooks: screenshots into g_shot.
  static GlPresentHooks shot_hooks() {
    // Value initialisation leaves the clock and sleep hooks null; GlPresentBlend fills those in on
    // its own copy.
    GlPresentHooks hooks{};
    hooks.shot_take = shot_take;
    hooks.shot_write_png = shot_write;
    hooks.shot_done = shot_done;
    return hooks;
  }
  // Presents with a screenshot taken before the swap; returns window RGB.
  const std::vector<uint8_t>& present_and_read(const std::vector<uint32_t>& px, int pw, int ph) {
    g_shot.pending = true;
    gl_renderer_present(px.data(), pw, ph, 0, 1, 0);
    EXPECT_EQ(g_shot.done, 1);
    EXPECT_EQ(g_shot.w, 640u);
    EXPECT_EQ(g_shot.h, 480u);
    return g_shot.rgb;
  }
  // A target whose texel (x, y) holds pattern(x, y), uploaded in this context.
  static void make_pattern_target() {
    std::vector<uint32_t> texels(1024 * 512);
    for (int y = 0; y < 512; y++)
      for (int x = 0; x < 1024; x++) texels[y * 1024 + x] = pattern(x, y);
    glGenTextures(1, &g_target.texture);
    glBindTexture(GL_TEXTURE_2D, g_target.texture);
    // GL_BGRA with unsigned bytes matches 0xAARRGGBB words as a little-endian host stores them
    // (blue first), so pattern values upload without swizzling.
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 1024, 512, 0, GL_BGRA, GL_UNSIGNED_BYTE, texels.data());
  }
  // Row 0 is the top of the window. The three bytes are rebuilt as an opaque 0xAARRGGBB word so
  // the result compares directly with pattern(). The stride of 640 is the fixture's window width.
  static uint32_t window_px(const std::vector<uint8_t>& rgb, int x, int y) {
    const uint8_t* p = rgb.data() + ((size_t)y * 640 + x) * 3;
    return 0xFF000000u | (uint32_t)p[0] << 16 | (uint32_t)p[1] << 8 | p[2];
  }
  vor_test::PrivateXvfb xvfb_;
  SDL_Window* window_ = nullptr;
};

TEST_F(GlPresentWindow, a_cpu_picture_fills_the_fitted_window_texel_for_texel) {
  constexpr int pw = 320, ph = 240;
  std::vector<uint32_t> px(pw * ph);
  for (int y = 0; y < ph; y++)
    for (int x = 0; x < pw; x++) px[y * pw + x] = pattern(x, y);
  const std::vector<uint8_t>& rgb = present_and_read(px, pw, ph);
  ASSERT_EQ(rgb.size(), 640u * 480u * 3u);
  // Edge texel centres sit on the viewport edges: texel = 0.5 + (X + 0.5) * (pw - 1) / W.
  int compared = 0, mismatched = 0;
  for (int Y = 0; Y < 480; Y++)
    for (int X = 0; X < 640; X++) {
      // The first window column gives 0.5 + 0.5 * 319 / 640 = 0.75, texel 0, and the last gives
      // about 319.25, texel 319. Truncating the coordinate therefore names the texel to expect.
      const double tx = 0.5 + (X + 0.5) * (pw - 1) / 640.0, ty = 0.5 + (Y + 0.5) * (ph - 1) / 480.0;
      // Texel borders lie at whole numbers. A sample within 0.02 of one could round to either
      // neighbour, so it is left out of the comparison.
      if (std::fabs(tx - std::round(tx)) < 0.02 || std::fabs(ty - std::round(ty)) < 0.02) continue;
      compared++;
      if (window_px(rgb, X, Y) != pattern((int)tx, (int)ty)) mismatched++;
    }
  // Guards against the border filter discarding so much that zero mismatches would mean little;
  // the window has 307200 pixels.
  EXPECT_GT(compared, 200000);
  EXPECT_EQ(mismatched, 0);
}

TEST_F(GlPresentWindow, short_pictures_are_letterboxed_and_blank_presents_are_black) {
  constexpr int pw = 320, ph = 100;  // 100 of 240 lines: 200 rows, centred
  std::vector<uint32_t> px(pw * ph, 0xFFFFFFFFu);
  const std::vector<uint8_t> rgb = present_and_read(px, pw, ph);
  // A 200-row picture in 480 rows starts at (480 - 200) / 2 = 140 and ends at 339. The four probes
  // sit on both sides of its two edges.
  EXPECT_EQ(window_px(rgb, 320, 139), 0xFF000000u);
  EXPECT_EQ(window_px(rgb, 320, 140), 0xFFFFFFFFu);
  EXPECT_EQ(window_px(rgb, 320, 339), 0xFFFFFFFFu);
  EXPECT_EQ(window_px(rgb, 320, 340), 0xFF000000u);
  g_shot.pending = true;
  gl_renderer_present_blank();
  for (int y : {0, 240, 479}) EXPECT_EQ(window_px(g_shot.rgb, 320, y), 0xFF000000u);
  ASSERT_GE(gl_renderer_pres_total(), 2u);
  GlPresRecord last{}, before{};
  // Ring indices count from 0, so total - 1 is the newest record and total - 2 the one before it.
  ASSERT_EQ(gl_renderer_pres_get(gl_renderer_pres_total() - 1, &last), 1);
  ASSERT_EQ(gl_renderer_pres_get(gl_renderer_pres_total() - 2, &before), 1);
  EXPECT_EQ(last.path, GL_PRESENT_PATH_BLANK);
  EXPECT_EQ(before.path, GL_PRESENT_PATH_CPU);
  EXPECT_EQ(before.dst_h, 200);
  // The total itself is one past the newest record and must be refused.
  EXPECT_EQ(gl_renderer_pres_get(gl_renderer_pres_total(), &last), 0);
}

TEST_F(GlPresentWindow, scanlines_darken_between_source_lines_and_the_bezel_needs_a_context) {
  std::vector<uint32_t> px(320 * 240, 0xFFC0C0C0u);
  // The picture is one flat grey, so a difference at this pixel can only come from the scanlines.
  // The pixel is read out at once because the next present reuses the buffer.
  const uint32_t plain = window_px(present_and_read(px, 320, 240), 320, 240);
  EXPECT_EQ(gl_renderer_set_scanlines(1, 1.0f), 1);
  const uint32_t lined = window_px(present_and_read(px, 320, 240), 320, 240);
  EXPECT_LT(lined & 0xFF, plain & 0xFF);
  gl_renderer_set_scanlines(0, 0.5f);
  const uint8_t bezel[4] = {255, 0, 0, 255};
  EXPECT_EQ(gl_renderer_set_bezel(bezel, 1, 1), 1);
  EXPECT_EQ(gl_renderer_has_bezel(), 1);
  // A null image of size 0 x 0 removes the bezel and still counts as success.
  EXPECT_EQ(gl_renderer_set_bezel(nullptr, 0, 0), 1);
  EXPECT_EQ(gl_renderer_has_bezel(), 0);
  gl_renderer_shutdown();
  EXPECT_EQ(gl_renderer_set_bezel(bezel, 1, 1), 0) << "no context, no bezel";
  gl_renderer_present(px.data(), 320, 240, 0, 1, 0);  // no context: nothing happens
}

TEST_F(GlPresentWindow, vram_presents_show_the_target_rectangle_and_skip_unchanged_frames) {
  make_pattern_target();
  g_shot.pending = true;
  // This draws although the target is not dirty: no earlier present has shown this rectangle, so
  // there is nothing to skip against.
  gl_renderer_present_vram(64, 32, 320, 240, 0, 1);
  ASSERT_EQ(g_shot.done, 1);
  // The window's centre shows the rectangle's centre texel (edge texel
  // centres sit on the viewport edges).
  const double tx = 64.5 + 320.5 * 319 / 640.0, ty = 32.5 + 240.5 * 239 / 480.0;  // texel (224, 152)
  // Texel (224, 152) holds 0xFFE0985A.
  EXPECT_EQ(window_px(g_shot.rgb, 320, 240), pattern((int)tx, (int)ty));
  uint32_t skipped = 0, swapped = 0, marks = 0;
  int forced = -1;
  // Set between the present and the probe, so the count of 5 reaches the probe through take_marks,
  // which also zeroes it.
  g_target.marks = 5;
  gl_renderer_present_probe_take(&skipped, &swapped, &marks, &forced);
  EXPECT_EQ(swapped, 1u);
  EXPECT_EQ(marks, 5u) << "the back end's dirty markings complete the probe";
  EXPECT_EQ(g_target.marks, 0u) << "taken";
  // The drawn present clears the dirty state of its rectangle; without that the next identical
  // present could not be skipped.
  EXPECT_EQ(g_target.cleared, 1);
  // The back end's coherence ring learns the presented rectangle (inclusive).
  ASSERT_EQ(g_target.noted.size(), 1u);
  // The far corner is inclusive: 64 + 320 - 1 = 383 and 32 + 240 - 1 = 271.
  EXPECT_EQ(g_target.noted[0], (std::array<int, 4>{64, 32, 383, 271}));
  // Same rectangle, nothing dirty: skipped without a swap; dirty: drawn.
  struct Step {
    bool dirty, invalidate;
    uint32_t skipped, swapped;
  } steps[] = {{false, false, 1, 0}, {true, false, 0, 1}, {false, true, 0, 1}};
  for (const Step& s : steps) {
    g_target.dirty = s.dirty;
    // This step starts with a clean target, so the dirty flag checked below can only have been set
    // by the invalidation, through mark_all.
    if (s.invalidate) {
      gl_renderer_invalidate_present();
      EXPECT_TRUE(g_target.dirty) << "an invalidation sets every present-dirty tile";
    }
    gl_renderer_present_vram(64, 32, 320, 240, 0, 1);
    gl_renderer_present_probe_take(&skipped, &swapped, nullptr, &forced);
    EXPECT_EQ(skipped, s.skipped) << s.dirty << s.invalidate;
    EXPECT_EQ(swapped, s.swapped) << s.dirty << s.invalidate;
  }
  // One present before the loop plus the two steps that drew.
  EXPECT_EQ(g_target.noted.size(), 3u) << "a skipped present is not logged";
  // The last step's own present used up one of the eight.
  EXPECT_EQ(forced, 7) << "an invalidation forces the next 8 presents";
  g_target.dirty = false;
  gl_renderer_invalidate_present();
  EXPECT_TRUE(g_target.dirty) << "and sets every present-dirty tile";
  // Another path in between makes the next VRAM present draw.
  std::vector<uint32_t> px(16 * 16, 0xFF000000u);
  gl_renderer_present(px.data(), 16, 16, 0, 1, 0);
  gl_renderer_present_probe_reset();
  gl_present_reset();  // forgets the forced presents with the context
  glDeleteTextures(1, &g_target.texture);
}

TEST_F(GlPresentWindow, the_hold_shows_the_last_drawn_present_again_until_invalidated) {
  EXPECT_EQ(gl_renderer_present_hold_last(), 0) << "nothing held yet";
  make_pattern_target();
  std::vector<uint32_t> px(320 * 200);
  // The multipliers make this picture differ from the target's pattern, so the two cases hold
  // different images.
  for (int y = 0; y < 200; y++)
    for (int x = 0; x < 320; x++) px[y * 320 + x] = pattern(x * 3, y * 5);
  struct Case {
    const char* name;
    void (*present)(const std::vector<uint32_t>& px);
  } cases[] = {
      {"vram", [](const std::vector<uint32_t>&) { gl_renderer_present_vram(64, 32, 320, 240, 0, 1); }},
      {"cpu picture", [](const std::vector<uint32_t>& p) { gl_renderer_present(p.data(), 320, 200, 0, 1, 0); }},
  };
  for (const Case& c : cases) {
    g_shot.pending = true;
    c.present(px);
    ASSERT_EQ(g_shot.done, 1) << c.name;
    // A copy, because the held presents below write their screenshots into the same g_shot.
    const std::vector<uint8_t> shown = g_shot.rgb;
    const uint64_t records = gl_renderer_pres_total();
    // Clears the swap count of the first showing, so the probe below counts the two repeats alone.
    gl_renderer_present_probe_reset();
    for (int repeat = 0; repeat < 2; repeat++) {
      // Emptying the old pixels first means the comparison cannot pass on a picture left over from
      // before.
      g_shot = Shot{};
      g_shot.pending = true;
      EXPECT_EQ(gl_renderer_present_hold_last(), 1) << c.name;
      EXPECT_TRUE(g_shot.rgb == shown) << c.name << " repeat " << repeat;
    }
    uint32_t swapped = 0;
    gl_renderer_present_probe_take(nullptr, &swapped, nullptr, nullptr);
    // A hold performs a real swap, unlike a skipped present, although it leaves no ring record.
    EXPECT_EQ(swapped, 2u) << c.name;
    EXPECT_EQ(gl_renderer_pres_total(), records) << c.name << ": the hold writes no ring record";
  }
  gl_renderer_invalidate_present();
  EXPECT_EQ(gl_renderer_present_hold_last(), 0) << "an invalidation forgets the hold";
  glDeleteTextures(1, &g_target.texture);
}

// ---- Native-wide present ------------------------------------------------------------------

struct Wide {
  GLuint texture = 0;
  int width = 0;
  int blits = 0;
} g_wide;
// Offers a surface for base 0 alone; another base gets width 0 and texture 0, which the presenter
// must treat as having no surface.
uint32_t wide_surface(int base_x, int* width) {
  *width = base_x == 0 ? g_wide.width : 0;
  return base_x == 0 ? g_wide.texture : 0;
}
void wide_blit(int) { g_wide.blits++; }

TEST_F(GlPresentWindow, the_native_wide_present_shows_the_surface_and_needs_one) {
  make_pattern_target();
  // The fixture's target source ends at mark_all, so there is no wide surface hook to ask and the
  // present reports 0.
  EXPECT_EQ(gl_renderer_present_wide_fbo(0, 0, 240, 0), 0) << "no surface source";
  const GlPresentTargetSource target{scaled_target, rect_dirty, rect_clear, note_present, take_marks,
                                     mark_all, nullptr, wide_surface, wide_blit};
  gl_present_set_target_source(&target);
  g_wide = Wide{};
  g_wide.width = 426;
  std::vector<uint32_t> texels(426 * 512);
  // Doubling x tells this surface from the target's pattern: column 100 has red 200 here but 100
  // in the target.
  for (int y = 0; y < 512; y++)
    for (int x = 0; x < 426; x++) texels[y * 426 + x] = pattern(x * 2, y);
  glGenTextures(1, &g_wide.texture);
  glBindTexture(GL_TEXTURE_2D, g_wide.texture);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 426, 512, 0, GL_BGRA, GL_UNSIGNED_BYTE, texels.data());
  // 640 * 9 / 16 is 360 rows, which leaves (480 - 360) / 2 = 60 black rows above and below.
  gl_renderer_set_display_aspect(16, 9);  // 640 x 360 in the 640 x 480 window, at y 60
  EXPECT_EQ(gl_renderer_present_wide_fbo(7, 0, 240, 0), 0) << "no surface for that base";
  g_shot.pending = true;
  EXPECT_EQ(gl_renderer_present_wide_fbo(0, 8, 240, 0), 1);
  ASSERT_EQ(g_shot.done, 1);
  // The count was zeroed before the refused call for base 7, so it also shows that a refused
  // present does no blit.
  EXPECT_EQ(g_wide.blits, 1) << "fast mode's window blit before the present";
  for (const int X : {10, 320, 630})
    for (const int Y : {70, 240, 410}) {
      // Window row Y (top down) is viewport row Y - 60 of 360.
      const double tx = 0.5 + (X + 0.5) * 425 / 640.0, ty = 8.5 + (Y - 60 + 0.5) * 239 / 360.0;
      // At the window's centre, X 320 and Y 240, tx is about 213.3 and ty about 128.3, so the
      // expected colour has red 426 & 255 = 170 and green 128.
      EXPECT_EQ(window_px(g_shot.rgb, X, Y), pattern((int)tx * 2, (int)ty)) << X << "," << Y;
    }
  EXPECT_EQ(window_px(g_shot.rgb, 320, 30), 0xFF000000u) << "black above the picture";
  GlPresRecord r{};
  ASSERT_EQ(gl_renderer_pres_get(gl_renderer_pres_total() - 1, &r), 1);
  EXPECT_EQ(r.path, GL_PRESENT_PATH_WIDE);
  EXPECT_EQ(r.src_w, 426);
  ASSERT_FALSE(g_target.noted.empty());
  // The rectangle spans the full surface width, inclusive: 0 to 425, and rows 8 to 8 + 240 - 1 =
  // 247.
  EXPECT_EQ(g_target.noted.back(), (std::array<int, 4>{0, 8, 425, 247}));
  // Unchanged rows: skipped, as the VRAM present is.
  g_target.dirty = false;
  uint32_t skipped = 0;
  // Taking with null outputs discards the counts so far, so the next take covers the nine presents
  // alone.
  gl_renderer_present_probe_take(nullptr, nullptr, nullptr, nullptr);
  gl_renderer_invalidate_present();
  // A skipped present still returns 1, so the return value cannot tell it from a drawn one; the
  // probe does.
  for (int i = 0; i < 9; i++) EXPECT_EQ(gl_renderer_present_wide_fbo(0, 8, 240, 0), 1);
  gl_renderer_present_probe_take(&skipped, nullptr, nullptr, nullptr);
  EXPECT_EQ(skipped, 1u) << "the eight forced presents draw, the ninth is skipped";
  glDeleteTextures(1, &g_wide.texture);
  glDeleteTextures(1, &g_target.texture);
}

// ---- Temporal frame blending ------------------------------------------------------------------

// A performance counter of a million ticks a second that moves 20 ticks a
// read and by the time slept.
uint64_t g_clock = 1000000;
// Advances on each read, so a loop that polls the counter until a deadline ends without real time
// passing.
uint64_t fake_counter() { return g_clock += 20; }
uint64_t fake_frequency() { return 1000000; }
// One millisecond is 1000 ticks at this frequency.
void fake_sleep(uint32_t ms) { g_clock += (uint64_t)ms * 1000; }

class GlPresentBlend : public GlPresentWindow {
 protected:
  void SetUp() override {
    GlPresentWindow::SetUp();
    // Starts from the screenshot hooks and adds the fake clock, because this set replaces the one
    // the base fixture installed.
    GlPresentHooks hooks = shot_hooks();
    hooks.perf_counter = fake_counter;
    hooks.perf_frequency = fake_frequency;
    hooks.sleep_ms = fake_sleep;
    gl_present_set_hooks(&hooks);
    make_pattern_target();
  }
  // The texture is deleted and blending switched off before the base class resets the presenter
  // and closes the window. Stdout is captured because changing the setting prints a line.
  void TearDown() override {
    glDeleteTextures(1, &g_target.texture);
    testing::internal::CaptureStdout();
    gl_renderer_set_interpolation(0, 60.0, 0.0, 60.0, 0);
    testing::internal::GetCapturedStdout();
    GlPresentWindow::TearDown();
  }
  // Note the order: target rate, then source rate. The host rate is fixed at 60, and the printed
  // line is swallowed.
  static void enable(double target, double source, int mode) {
    testing::internal::CaptureStdout();
    gl_renderer_set_interpolation(1, 60.0, target, source, mode);
    testing::internal::GetCapturedStdout();
  }
  // The target's columns 0..159 and 160..319 of rows 0..239 in two grey levels.
  static void paint_target(uint8_t a, uint8_t b) {
    std::vector<uint32_t> px(320 * 240);
    for (int y = 0; y < 240; y++)
      for (int x = 0; x < 320; x++) {
        const uint32_t g = x < 160 ? a : b;
        // Only red carries the level; green and blue stay at 0x33, which is why the tests read
        // red.
        px[y * 320 + x] = 0xFF000000u | g << 16 | 0x33u << 8 | 0x33u;
      }
    glBindTexture(GL_TEXTURE_2D, g_target.texture);
    // Replaces the 320 x 240 corner and leaves the rest of the target's pattern in place.
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 320, 240, GL_BGRA, GL_UNSIGNED_BYTE, px.data());
  }
  static void present() {
    // Marked dirty so that the present is not skipped as unchanged, even when the test did not
    // repaint.
    g_target.dirty = true;
    gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
  }
  static int red(const std::vector<uint8_t>& rgb, int x, int y) { return (int)(window_px(rgb, x, y) >> 16 & 0xFF); }
};

TEST_F(GlPresentBlend, configuration_prints_its_line_and_refuses_rates_it_cannot_blend) {
  const double nan = std::nan(""), inf = INFINITY;
  struct Case {
    int enabled;
    double host, target, source;
    int mode;
    const char* line;
    // The expected rate, 0 when blending is refused. A target of 0 takes the host rate (144 in the
    // first row), and a target below the source is raised to it (120 becomes 150 in the second).
    double target_in_effect;
  } cases[] = {
      {1, 144.0, 0.0, 59.94, 0,
       "tarvel: GL temporal frame blending enabled: 144.0 presents/s from 59.940 guest frames/s on the render thread "
       "(linear blend; no motion vectors)\n",
       144.0},
      {1, 60.0, 120.0, 150.0, 1,
       "tarvel: GL temporal frame blending enabled: 150.0 presents/s from 150.000 guest frames/s on the render thread "
       "(change-adaptive blend; no motion vectors)\n",
       150.0},
      {1, 60.0, 1200.0, 60.0, 0, "tarvel: GL temporal frame blending disabled (host 60.0 Hz)\n", 0.0},
      {0, 60.0, 120.0, 60.0, 0, "tarvel: GL temporal frame blending disabled (host 60.0 Hz)\n", 0.0},
      {1, 60.0, 120.0, nan, 0, "tarvel: GL temporal frame blending disabled (host 60.0 Hz)\n", 0.0},
      {1, 60.0, 120.0, inf, 0, "tarvel: GL temporal frame blending disabled (host 60.0 Hz)\n", 0.0},
      {1, 60.0, 120.0, 0.0, 0, "tarvel: GL temporal frame blending disabled (host 60.0 Hz)\n", 0.0},
      {1, 60.0, 0.0, 1001.0, 0, "tarvel: GL temporal frame blending disabled (host 60.0 Hz)\n", 0.0},
      {1, inf, 0.0, 60.0, 0, "tarvel: GL temporal frame blending disabled (host inf Hz)\n", 0.0},
      {1, nan, 0.0, 60.0, 0, "tarvel: GL temporal frame blending disabled (host nan Hz)\n", 0.0},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStdout();
    const int n = gl_renderer_set_interpolation(c.enabled, c.host, c.target, c.source, c.mode);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, c.line);
    // The return value is the length of the printed line.
    EXPECT_EQ(n, (int)out.size());
    int enabled = -1;
    double target = -1;
    gl_renderer_interpolation_diag(&enabled, nullptr, nullptr, nullptr, &target, nullptr);
    EXPECT_EQ(enabled, c.target_in_effect > 0 ? 1 : 0) << c.line;
    EXPECT_EQ(target, c.target_in_effect) << c.line;
    EXPECT_EQ(gl_renderer_interpolation_owns_cadence(), enabled) << c.line;
  }
  gl_renderer_set_interpolation_suspended(1);
  EXPECT_EQ(gl_renderer_interpolation_owns_cadence(), 0) << "suspended";
  gl_renderer_set_interpolation_suspended(0);
}

// Source 60, target 200: a source frame after a restart gets presents at
// fractions 0.3, 0.6 and 0.9. Columns that change by 13/255 (0.05) cross-fade
// in both modes; columns that change by 127/255 (0.5) switch at the midpoint
// in the change-adaptive mode, so at 0.3 they still show the old frame.
TEST_F(GlPresentBlend, captures_alternate_two_textures_and_fade_at_the_schedules_fractions) {
  struct Case {
    int mode;
    // In the linear mode 102 + 0.3 * 13 = 105.9 and 51 + 0.3 * 127 = 89.1. The adaptive mode still
    // fades the small change but keeps the large one at 51.
    int small_change, large_change;  // red at window columns over the two halves at fraction 0.3
  } cases[] = {{0, 106, 89}, {1, 106, 51}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    gl_renderer_invalidate_present();  // no captured frames from the case before
    enable(200.0, 60.0, c.mode);
    paint_target(102, 51);
    present();
    int cur = -1, prev = -1;
    uint64_t captures = 0, presents = 0;
    // After a single capture both indices name slot 0. The capture count read here is the baseline
    // for the difference checked below.
    gl_renderer_interpolation_slots(&cur, &prev, &captures);
    EXPECT_EQ(cur, 0);
    EXPECT_EQ(prev, 0);
    // Ten seconds is far beyond the four source periods after which the schedule restarts, so the
    // next frame's first fraction is 0.3 whatever came before.
    g_clock += 10 * 1000000;  // a stall: the next frame restarts the schedule
    paint_target(115, 178);
    g_shot = Shot{};
    // One request is granted once, so of this frame's several blended presents the first is
    // photographed, the one at 0.3.
    g_shot.pending = true;
    present();
    ASSERT_EQ(g_shot.done, 1);
    // Columns 160 and 480 are the middles of the two halves in the window, well away from the
    // seam. The tolerance of 1 allows for rounding.
    EXPECT_NEAR(red(g_shot.rgb, 160, 240), c.small_change, 1);
    EXPECT_NEAR(red(g_shot.rgb, 480, 240), c.large_change, 1);
    gl_renderer_interpolation_slots(&cur, &prev, nullptr);
    EXPECT_EQ(cur, 1);
    EXPECT_EQ(prev, 0);
    // The two slots swap roles from frame to frame: the newest capture overwrites the older one,
    // and the former current becomes the previous.
    const int order[][2] = {{0, 1}, {1, 0}, {0, 1}};
    for (const auto& o : order) {
      present();
      gl_renderer_interpolation_slots(&cur, &prev, nullptr);
      EXPECT_EQ(cur, o[0]);
      EXPECT_EQ(prev, o[1]);
    }
    uint64_t after = 0;
    gl_renderer_interpolation_slots(nullptr, nullptr, &after);
    // One capture after the stall plus three in the loop.
    EXPECT_EQ(after - captures, 4u);
    gl_renderer_interpolation_diag(nullptr, nullptr, nullptr, nullptr, nullptr, &presents);
    EXPECT_GE(presents, 3 * (after - captures)) << "three or four blended presents a source frame";
    GlPresRecord r{};
    ASSERT_EQ(gl_renderer_pres_get(gl_renderer_pres_total() - 1, &r), 1);
    EXPECT_EQ(r.path, GL_PRESENT_PATH_BLEND);
    EXPECT_EQ(r.src_w, 320);
    EXPECT_EQ(r.src_h, 240);
  }
  // Zero-sized rectangles are not captured; suspended blending draws directly.
  uint64_t before = 0, after = 0;
  gl_renderer_interpolation_slots(nullptr, nullptr, &before);
  // Arguments are x, y, width and height, so these two have zero width and zero height.
  gl_renderer_present_vram(0, 0, 0, 240, 0, 1);
  gl_renderer_present_vram(0, 0, 320, 0, 0, 1);
  gl_renderer_set_interpolation_suspended(1);
  present();
  gl_renderer_interpolation_slots(nullptr, nullptr, &after);
  EXPECT_EQ(after, before);
  GlPresRecord r{};
  ASSERT_EQ(gl_renderer_pres_get(gl_renderer_pres_total() - 1, &r), 1);
  EXPECT_EQ(r.path, GL_PRESENT_PATH_VRAM);
}

TEST_F(GlPresentBlend, a_blended_capture_held_shows_the_same_picture_twice_until_invalidated) {
  enable(120.0, 60.0, 0);
  paint_target(40, 40);
  present();
  paint_target(200, 200);
  present();  // held: the second capture at the internal scale
  std::vector<uint8_t> shown[2];
  for (std::vector<uint8_t>& s : shown) {
    // Cleared between showings, so each one must deliver its own screenshot.
    g_shot = Shot{};
    g_shot.pending = true;
    EXPECT_EQ(gl_renderer_present_hold_last(), 1);
    ASSERT_EQ(g_shot.done, 1);
    s = g_shot.rgb;
  }
  // A mix with the earlier frame's 40 would come out lower; at fraction 0.5 it would be 120.
  EXPECT_EQ(red(shown[0], 320, 240), 200) << "the capture itself, not a blend";
  EXPECT_TRUE(shown[0] == shown[1]) << "the second showing repeats the window capture of the first";
  gl_renderer_invalidate_present();
  EXPECT_EQ(gl_renderer_present_hold_last(), 0);
  int valid = -1;
  gl_renderer_interpolation_diag(nullptr, nullptr, &valid, nullptr, nullptr, nullptr);
  EXPECT_EQ(valid, 0) << "and the captured frames";
}

TEST_F(GlPresentBlend, the_cadence_line_reports_rates_every_five_seconds_with_the_switch) {
  setenv("PSX_GL_INTERP_DIAG", "1", 1);
  // The variable is set for this call alone, yet the reports appear during later presents, so the
  // switch is read when blending is configured.
  enable(120.0, 60.0, 0);
  unsetenv("PSX_GL_INTERP_DIAG");
  // Capturing starts after enable, so the configuration line does not precede the cadence line
  // that sscanf expects first.
  testing::internal::CaptureStdout();
  present();  // the first report remembers where it starts
  for (int i = 0; i < 5; i++) present();
  // Carries the clock past the five-second interval, so the next present prints the report.
  g_clock += 5 * 1000000;
  present();
  const std::string out = testing::internal::GetCapturedStdout();
  double captures = -1, presents = -1;
  ASSERT_EQ(std::sscanf(out.c_str(), "tarvel: GL temporal-blend cadence: %lf captures/s, %lf presents/s (single context)\n",
                        &captures, &presents), 2)
      << out;
  // About six captures fall in a little over five seconds, roughly one a second. Presents must
  // exceed that because the target rate is twice the source rate.
  EXPECT_GT(captures, 0.5);
  EXPECT_GT(presents, captures);
}

}  // namespace
