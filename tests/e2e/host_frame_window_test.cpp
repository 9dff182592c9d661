// The demo game played in a window under a private Xvfb: each of its first
// frames runs the whole vblank frame driver (events, input, pacing, present)
// through the OpenGL presenter, and separately through the SDL software
// renderer; the frames are paced to the guest's rate, and the window's
// read-back pixels (a screenshot taken at the present, decoded from its PNG)
// equal the software VRAM scan-out of the same frame. With the software
// renderer at supersampling 2 the attract run presents 640x480 pictures
// whose checksums equal the checked-in goldens (VOR_UPDATE_GOLDENS=1
// rewrites them). With temporal frame blending on (120 presents a second)
// the OpenGL presenter shows more blended presents than it captures guest
// frames while the guest keeps its own rate, suspends blending for frames
// just after movie decoding, and a rewind pause shows the held picture.
// At 16:9 stretch the HUD's glyphs in a screenshot of either presenter are
// as wide as at 4:3, though the text starts further in (its group is
// squashed about the centre), and the OpenGL back end publishes its
// backdrop figures at each present.
#include <gtest/gtest.h>

#include <SDL3/SDL.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#define STB_IMAGE_IMPLEMENTATION
#include "demo.h"
#include "host/host_internal.h"
#include "host/host_setters.h"
#include "host/host_video_internal.h"
#include "psx-runtime/devices/mdec.h"
#include "psx-runtime/devices/sio.h"
#include "psx-runtime/gpu/gl_backend.h"
#include "psx-runtime/gpu/gl_present.h"
#include "psx-runtime/gpu/gpu.h"
#include "stb_image.h"
#include "tests/e2e/demo_machine.h"
#include "tests/e2e/demo_widescreen.h"
#include "tests/e2e/harness.h"
#include "tests/support/xvfb.h"

namespace {

namespace fs = std::filesystem;
using namespace vor_host;

constexpr uint64_t kShotFrame = 150;  // the demo's title is up by then

struct Capture {
  fs::path shot;
  std::vector<uint32_t> expected;  // the VRAM scan-out at the shot
  uint32_t w = 0, h = 0;
  uint64_t presented = 0;
} g_cap;

void present_frame(uint64_t frames) {
  if (frames > kShotFrame) return;
  if (frames == kShotFrame) {
    ASSERT_EQ(present_shot_request(g_cap.shot.c_str()), 1);
    GpuDisplayInfo info{};
    gpu_get_display_info(&info);
    g_cap.w = info.width;
    g_cap.h = info.height;
    g_cap.expected.clear();
    for (uint32_t y = 0; y < info.height; y++)
      for (uint32_t x = 0; x < info.width; x++) g_cap.expected.push_back(gpu_display_pixel_argb(&info, x, y));
  }
  sdl_vblank_present();
  g_cap.presented++;
}

// A private display, a temporary folder (memory cards, screenshots) and the
// host's window side at start-up with a 640-wide window of the renderer to
// be opened; put back and removed at the end.
struct WindowSide {
  vor_test::PrivateXvfb xvfb;
  fs::path dir;

  WindowSide(const char* tag, int renderer) {
    SDL_SetHint(SDL_HINT_VIDEO_DRIVER, "x11");
    dir = fs::temp_directory_path() / (std::string(tag) + std::to_string(std::random_device{}()));
    fs::create_directories(dir);
    host_state_reset();
    host_video_reset();
    host_scanout_reset();
    host_screenshot_reset();
    host_pacing_reset();
    host_state().headless = false;
    HostVideo& v = host_video();
    v.renderer = renderer;
    v.win_w = 640;
    v.win_w_explicit = true;
  }
  ~WindowSide() {
    host_video_reset();
    host_state_reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // The demo's machine with its memory cards in the folder, counting frames
  // through on_frame up to frames, the frame driver reset.
  bool machine(vor_e2e::HarnessOptions* o, void (*on_frame)(uint64_t), uint64_t frames) {
    sio_init();
    if (memcard_init_slots(dir.c_str(), nullptr, nullptr) != 0) return false;
    *o = vor_e2e::demo_machine(VOR_E2E_CUE);
    o->on_frame = on_frame;
    o->lobby_after_frames = frames;
    host_frame_reset();
    host_frame_session_reset();
    return true;
  }
};

struct Scene {
  const char* name;
  int renderer;  // 1 OpenGL presenter, 0 SDL software renderer
  bool expect_gl;
};

class HostFrameWindow : public testing::TestWithParam<Scene> {};

TEST_P(HostFrameWindow, demo_frames_in_the_window_equal_the_vram_scan_out) {
  const Scene& scene = GetParam();
  WindowSide side("host_window_", scene.renderer);
  ASSERT_TRUE(side.xvfb.ok()) << side.xvfb.error();
  g_cap = Capture{};
  g_cap.shot = side.dir / "shot.png";
  HostVideo& v = host_video();
  ASSERT_TRUE(host_video_open_window("demo", nullptr, false));
  EXPECT_EQ(v.gl_active, scene.expect_gl);

  vor_e2e::HarnessOptions o;
  ASSERT_TRUE(side.machine(&o, present_frame, kShotFrame + 1));
  const uint64_t t0 = SDL_GetTicks();
  vor_e2e::run(o);
  const uint64_t elapsed_ms = SDL_GetTicks() - t0;

  EXPECT_EQ(g_cap.presented, kShotFrame);
  EXPECT_EQ(host_frame_count(), kShotFrame);
  // Paced, not flat out: at least one guest period per frame after the first.
  EXPECT_GE((double)elapsed_ms, (kShotFrame - 2) * g_frame_period_ms) << elapsed_ms << " ms";
  EXPECT_EQ(present_shot_ok(), 1);
  ASSERT_EQ(g_cap.w, 320u);
  ASSERT_EQ(g_cap.h, 240u);
  int w = 0, h = 0, n = 0;
  stbi_uc* rgb = stbi_load(g_cap.shot.c_str(), &w, &h, &n, 3);
  ASSERT_NE(rgb, nullptr) << stbi_failure_reason();
  ASSERT_EQ(w, 640);
  ASSERT_EQ(h, 480);
  // Texel under each window pixel: the presenter puts edge texel centres on
  // the viewport edges; the software renderer scales the rectangle as is.
  int compared = 0, mismatched = 0, lit = 0;
  for (int Y = 0; Y < h; Y++)
    for (int X = 0; X < w; X++) {
      double tx, ty;
      if (scene.expect_gl) {
        tx = 0.5 + (X + 0.5) * (g_cap.w - 1) / w;
        ty = 0.5 + (Y + 0.5) * (g_cap.h - 1) / h;
      } else {
        tx = (X + 0.5) * g_cap.w / w;
        ty = (Y + 0.5) * g_cap.h / h;
      }
      if (std::fabs(tx - std::round(tx)) < 0.02 || std::fabs(ty - std::round(ty)) < 0.02) continue;
      const uint8_t* p = rgb + ((size_t)Y * w + X) * 3;
      const uint32_t got = 0xFF000000u | (uint32_t)p[0] << 16 | (uint32_t)p[1] << 8 | p[2];
      const uint32_t want = g_cap.expected[(size_t)ty * g_cap.w + (size_t)tx];
      compared++;
      if (want != 0xFF000000u) lit++;
      if (got != want) mismatched++;
    }
  stbi_image_free(rgb);
  EXPECT_GT(compared, 100000);
  EXPECT_GT(lit, 1000) << "the demo drew something by frame " << kShotFrame;
  EXPECT_EQ(mismatched, 0) << scene.name;
}

INSTANTIATE_TEST_SUITE_P(Presenters, HostFrameWindow,
                         testing::Values(Scene{"opengl", 1, true}, Scene{"software", 0, false}),
                         [](const testing::TestParamInfo<Scene>& info) { return std::string(info.param.name); });

// ---- Supersampling 2 with the software renderer -------------------------------------------

constexpr uint64_t kEvery = 60, kAttractFrames = 600;

struct Supersampled {
  std::vector<uint64_t> sums;
  uint32_t w = 0, h = 0;
  uint64_t split_blocks = 0;  // 2x2 blocks not of one colour: drawn at 2x, not enlarged
} g_x2;

void present_and_sum(uint64_t frames) {
  sdl_vblank_present();
  if (frames % kEvery != 0 || frames > kAttractFrames) return;
  const uint32_t* px = nullptr;
  uint32_t w = 0, h = 0;
  host_scanout_last_picture(&px, &w, &h);
  g_x2.w = w;
  g_x2.h = h;
  g_x2.sums.push_back(px ? vor_e2e::fnv1a(vor_e2e::kFnvBasis, px, (size_t)w * h * 4) : 0);
  for (uint32_t y = 0; px && y + 1 < h; y += 2)
    for (uint32_t x = 0; x + 1 < w; x += 2) {
      const uint32_t* p = px + (size_t)y * w + x;
      g_x2.split_blocks += p[0] != p[1] || p[0] != p[w] || p[0] != p[w + 1];
    }
}

TEST(HostFrameWindowSupersampled, software_renderer_at_scale_2_presents_640x480_pictures_equal_to_goldens) {
  WindowSide side("host_window_x2_", 0);
  ASSERT_TRUE(side.xvfb.ok()) << side.xvfb.error();
  HostVideo& v = host_video();
  gr_set_backend(GPU_BACKEND_SOFTWARE);
  gr_set_scale(2);
  v.scale = gr_scale();
  ASSERT_EQ(v.scale, 2);
  ASSERT_TRUE(host_video_open_window("demo x2", nullptr, false));
  g_frame_period_ms = 0.0;  // unpaced: the pictures, not the cadence, are under test
  vor_e2e::HarnessOptions o;
  ASSERT_TRUE(side.machine(&o, present_and_sum, kAttractFrames + 1));
  g_x2 = Supersampled{};
  vor_e2e::run(o);
  EXPECT_EQ(g_x2.w, 640u);
  EXPECT_EQ(g_x2.h, 480u);
  EXPECT_GT(g_x2.split_blocks, 1000u) << "edges drawn at twice the resolution";
  ASSERT_EQ(g_x2.sums.size(), kAttractFrames / kEvery);

  const std::string path = std::string(VOR_SOURCE_DIR) + "/tests/e2e/golden/demo_attract_x2.txt";
  auto hex = [](uint64_t x) {
    char b[20];
    std::snprintf(b, sizeof b, "%016llx", (unsigned long long)x);
    return std::string(b);
  };
  const char* update = std::getenv("VOR_UPDATE_GOLDENS");
  if (update && update[0] == '1') {
    std::ofstream f(path);
    f << "# Demo attract run, software renderer at supersampling 2: FNV-1a of the presented\n"
         "# 640x480 picture (0xAARRGGBB words) at frames 60, 120, ... 600.\n";
    for (uint64_t sum : g_x2.sums) f << hex(sum) << "\n";
  }
  std::ifstream f(path);
  std::vector<std::string> golden;
  for (std::string l; std::getline(f, l);)
    if (!l.empty() && l[0] != '#') golden.push_back(l);
  ASSERT_EQ(golden.size(), g_x2.sums.size()) << path;
  for (size_t i = 0; i < golden.size(); i++) EXPECT_EQ(hex(g_x2.sums[i]), golden[i]) << "frame " << (i + 1) * kEvery;
  gr_set_scale(1);
}

// ---- Temporal frame blending -------------------------------------------------------------------

constexpr uint64_t kPauseFrame = 120;

struct Blended {
  int frames_movie = 0, frames_suspended = 0, frames_mismatched = 0;
  std::vector<uint32_t> previous, held_expected;  // the scan-out of the frame before the pause
  int rewind_polls = 0;
  fs::path shot;
  uint64_t paced_from_ms = 0, paced_to_ms = 0;  // ticks at frames kPacedFrom and kPauseFrame - 1
} g_blend;

// Pacing is measured once the boot's first frames are behind (frames the
// BIOS runs before the display shows anything are not presented, so
// nothing waits for them) and before the rewind pause.
constexpr uint64_t kPacedFrom = 20;

// The display as the CPU array holds it (read back from GL first).
std::vector<uint32_t> scan_out() {
  gl_renderer_sync_cpu();
  GpuDisplayInfo info{};
  gpu_get_display_info(&info);
  std::vector<uint32_t> px;
  for (uint32_t y = 0; y < info.height; y++)
    for (uint32_t x = 0; x < info.width; x++) px.push_back(gpu_display_pixel_argb(&info, x, y));
  return px;
}

// The rewind overlay is "open" for two polls of the frame at kPauseFrame.
int no_match(int, int32_t, int32_t, int32_t) { return 0; }
int no_code(int) { return 0; }
void no_toast(const char*, int) {}
int no_slot(int) { return 0; }
int none() { return 0; }
int one() { return 1; }
int no_volume(int) { return 100; }
int rewind_open() { return g_blend.rewind_polls > 0 ? (g_blend.rewind_polls--, 1) : 0; }
const HostFrameServices kPausing = {no_match, no_code, no_toast, no_slot, no_slot, no_slot, none,
                                    one,      no_slot, no_slot,  no_volume, none, rewind_open};

void present_blended(uint64_t frames) {
  if (frames == kPacedFrom) g_blend.paced_from_ms = SDL_GetTicks();
  if (frames + 1 == kPauseFrame) g_blend.paced_to_ms = SDL_GetTicks();
  if (frames == kPauseFrame) {
    ASSERT_EQ(present_shot_request(g_blend.shot.c_str()), 1);
    g_blend.held_expected = g_blend.previous;  // the pause shows what the last present captured
    g_blend.rewind_polls = 2;
  }
  if (frames + 1 == kPauseFrame) g_blend.previous = scan_out();
  sdl_vblank_present();
  int suspended = 0;
  gl_renderer_interpolation_diag(nullptr, &suspended, nullptr, nullptr, nullptr, nullptr);
  const bool movie = mdec_recently_active(2) != 0 || gpu_display_is_depth24();
  g_blend.frames_movie += movie;
  g_blend.frames_suspended += suspended;
  g_blend.frames_mismatched += movie != (suspended != 0);
}

TEST(HostFrameWindowBlended, blending_presents_more_often_than_the_guest_and_holds_its_picture) {
  WindowSide side("host_window_blend_", 1);
  ASSERT_TRUE(side.xvfb.ok()) << side.xvfb.error();
  host_state().frame_interpolation = 1;
  host_state().frame_interpolation_fps = 120;
  g_frame_interpolation = 1;
  HostVideo& v = host_video();
  gl_backend_register();  // drawn by the GL back end, presented from its scaled target
  gr_set_backend(GPU_BACKEND_OPENGL);
  testing::internal::CaptureStdout();
  const bool opened = host_video_open_window("demo blended", nullptr, false);
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(opened);
  ASSERT_TRUE(v.gl_active);
  EXPECT_NE(out.find("tarvel: GL temporal frame blending enabled: 120.0 presents/s from 59.9"), std::string::npos)
      << out;

  vor_e2e::HarnessOptions o;
  ASSERT_TRUE(side.machine(&o, present_blended, kPauseFrame + 1));
  o.gpu_backend = gl_backend_get();
  g_blend = Blended{};
  g_blend.shot = side.dir / "held.png";
  host_frame_set_services(&kPausing);
  uint64_t captures0 = 0, presents0 = 0;
  gl_renderer_interpolation_slots(nullptr, nullptr, &captures0);
  gl_renderer_interpolation_diag(nullptr, nullptr, nullptr, nullptr, nullptr, &presents0);
  const uint64_t t0 = SDL_GetTicks();
  vor_e2e::run(o);
  const uint64_t elapsed_ms = SDL_GetTicks() - t0;
  host_frame_reset();

  uint64_t captures = 0, presents = 0;
  gl_renderer_interpolation_slots(nullptr, nullptr, &captures);
  gl_renderer_interpolation_diag(nullptr, nullptr, nullptr, nullptr, nullptr, &presents);
  captures -= captures0;
  presents -= presents0;
  EXPECT_GT(captures, 60u);
  EXPECT_GT(presents, captures) << "more blended presents than captured guest frames";
  EXPECT_LE(presents, 2 * captures + 20) << "about 120 / 59.94 a frame; missed ones are dropped";
  // The presenter paces: the guest runs at its own rate, not flat out.
  const uint64_t paced_ms = g_blend.paced_to_ms - g_blend.paced_from_ms;
  EXPECT_GE((double)paced_ms, (kPauseFrame - 1 - kPacedFrom - 2) * g_guest_frame_period_ms)
      << paced_ms << " ms of " << elapsed_ms << " ms";
  EXPECT_EQ(g_blend.frames_mismatched, 0) << "blending is suspended exactly for movie frames";
  EXPECT_GT(g_blend.frames_movie, 0) << "the demo decodes its clip within the run";

  // The rewind pause showed the last capture, texel for texel at its 4:3 fit.
  EXPECT_EQ(present_shot_ok(), 1);
  int w = 0, h = 0, n = 0;
  stbi_uc* rgb = stbi_load(g_blend.shot.c_str(), &w, &h, &n, 3);
  ASSERT_NE(rgb, nullptr) << stbi_failure_reason();
  ASSERT_EQ(g_blend.held_expected.size(), 320u * 240u);
  int compared = 0, mismatched = 0;
  for (int Y = 0; Y < h; Y++)
    for (int X = 0; X < w; X++) {
      const double tx = 0.5 + (X + 0.5) * 319 / w, ty = 0.5 + (Y + 0.5) * 239 / h;
      if (std::fabs(tx - std::round(tx)) < 0.02 || std::fabs(ty - std::round(ty)) < 0.02) continue;
      // The scaled target holds 8-bit channels of the 5-bit VRAM colour: compare those 5 bits.
      const uint8_t* p = rgb + ((size_t)Y * w + X) * 3;
      const uint32_t want = g_blend.held_expected[(size_t)ty * 320 + (size_t)tx];
      compared++;
      mismatched += (p[0] >> 3) != (want >> 19 & 31) || (p[1] >> 3) != (want >> 11 & 31) || (p[2] >> 3) != (want >> 3 & 31);
    }
  stbi_image_free(rgb);
  EXPECT_GT(compared, 100000);
  EXPECT_EQ(mismatched, 0);
  gr_set_backend(GPU_BACKEND_SOFTWARE);
  g_frame_interpolation = 0;
}

// ---- The HUD at 16:9 stretch -------------------------------------------------------------------

// The 16:9 run shoots the first attract frame from kHudFrame on that was
// drawn and shown stretched (it and the two before it not at native 4:3);
// the 4:3 run shoots the same frame.
constexpr uint64_t kHudFrame = 360, kHudFrameLast = 480;

struct HudShot {
  int32_t num = 4, den = 3, mode = 0;  // the widescreen mode given at the first frame
  fs::path shot;
  uint32_t recent_n43 = 7;  // frames shown at native 4:3 among the last three
  uint64_t shot_at = 0;     // the frame to shoot; 0: the first stretched one
  uint64_t shot_frame = 0;  // the frame shot
} g_hud;

void present_hud_frame(uint64_t frames) {
  if (frames == 1) vor_e2e::demo_widescreen(true, g_hud.num, g_hud.den, g_hud.mode);
  g_hud.recent_n43 = (g_hud.recent_n43 << 1 | (gpu_ws_present_native_43() != 0)) & 7;
  if (g_hud.shot_frame) return;
  const bool stretched = frames >= kHudFrame && g_hud.recent_n43 == 0 &&
                         vor_e2e::read_word(DEMO_STATUS_ADDR + 4u * DS_MODE) == DEMO_MODE_ATTRACT;
  if (g_hud.shot_at ? frames == g_hud.shot_at : stretched) {
    ASSERT_EQ(present_shot_request(g_hud.shot.c_str()), 1);
    g_hud.shot_frame = frames;
  }
  sdl_vblank_present();
}

// The first HUD text line ("DEMO nnnnn" at x 8, rows 6..17 of 240) in a
// screenshot: the window columns where any of its rows is lit, from the
// left edge to below the middle of the picture (the score sits right of it).
struct TextLine {
  int left = -1, right = -1, runs = 0;
};

TextLine hud_text_line(const fs::path& png, int* width) {
  int w = 0, h = 0, n = 0;
  stbi_uc* rgb = stbi_load(png.c_str(), &w, &h, &n, 3);
  TextLine t;
  if (!rgb) return t;
  *width = w;
  bool prev = false;
  for (int X = 0; X < w * 45 / 100; X++) {
    bool lit = false;
    for (int Y = 6 * h / 240; Y < 18 * h / 240 && !lit; Y++) lit = rgb[((size_t)Y * w + X) * 3] > 100;
    if (lit) {
      if (t.left < 0) t.left = X;
      t.right = X;
      t.runs += !prev;
    }
    prev = lit;
  }
  stbi_image_free(rgb);
  return t;
}

struct HudCase {
  const char* name;
  int renderer;  // 1 OpenGL back end and presenter, 0 software renderer and SDL present
};

class HostFrameWindowHud : public testing::TestWithParam<HudCase> {};

TEST_P(HostFrameWindowHud, glyphs_at_sixteen_nine_stretch_are_as_wide_as_at_four_three) {
  const HudCase& c = GetParam();
  struct Shot {
    TextLine line;
    int width = 0;
  } shots[2];
  uint64_t shot_at = 0;
  for (int wide = 1; wide >= 0; wide--) {
    WindowSide side("host_window_hud_", c.renderer);
    ASSERT_TRUE(side.xvfb.ok()) << side.xvfb.error();
    HostVideo& v = host_video();
    v.aspect_num = wide ? 16 : 4;
    v.aspect_den = wide ? 9 : 3;
    v.win_w = wide ? 854 : 640;
    if (c.renderer == 1) {
      gl_backend_register();
      gr_set_backend(GPU_BACKEND_OPENGL);
    } else {
      gr_set_backend(GPU_BACKEND_SOFTWARE);
    }
    ASSERT_TRUE(host_video_open_window("demo hud", nullptr, false));
    ASSERT_EQ(v.gl_active, c.renderer == 1);
    gl_renderer_set_display_aspect(v.aspect_num, v.aspect_den);
    // The session's aspect as the player's settings give it, and stretch:
    // 16:9 with native wide off, refreshed by the frame driver each frame.
    host_state().aspect_num = v.aspect_num;
    host_state().aspect_den = v.aspect_den;
    psx_ws_set_native_wide(0);
    g_frame_period_ms = 0.0;  // unpaced: the picture, not the cadence, is under test
    vor_e2e::HarnessOptions o;
    ASSERT_TRUE(side.machine(&o, present_hud_frame, kHudFrameLast));
    if (c.renderer == 1) o.gpu_backend = gl_backend_get();
    g_hud = HudShot{};
    g_hud.num = wide ? 16 : 4;
    g_hud.den = wide ? 9 : 3;
    g_hud.mode = wide ? 1 : 0;
    g_hud.shot = side.dir / "hud.png";
    g_hud.shot_at = shot_at;
    g_bdg_clearx = 0;
    vor_e2e::run(o);
    host_ws_set_native_wide_config(1);
    vor_e2e::demo_widescreen_off();
    ASSERT_NE(g_hud.shot_frame, 0u) << "an attract frame drawn stretched from frame " << kHudFrame;
    shot_at = g_hud.shot_frame;
    ASSERT_EQ(present_shot_ok(), 1);
    // The OpenGL back end's backdrop figures are published at each present
    // (no native-wide surface at stretch).
    if (c.renderer == 1) {
      EXPECT_EQ(g_bdg_clearx, -999999);
      EXPECT_EQ(g_bdg_cur, 0);
    }
    shots[wide].line = hud_text_line(g_hud.shot, &shots[wide].width);
    gr_set_backend(GPU_BACKEND_SOFTWARE);
  }
  const TextLine& four = shots[0].line;
  const TextLine& sixteen = shots[1].line;
  ASSERT_EQ(shots[0].width, 640);
  ASSERT_GE(shots[1].width, 853);
  ASSERT_GT(four.runs, 5) << "the HUD text is in the 4:3 shot";
  // A glyph of 8 at x 8 is drawn 6 wide from x 46: in the window the text
  // starts at 46 * 853 / 320 instead of 16, and is as wide as at 4:3.
  EXPECT_NEAR(four.left, 16, 2);
  EXPECT_NEAR(sixteen.left, 46 * shots[1].width / 320, 3);
  EXPECT_NEAR(sixteen.right - sixteen.left, four.right - four.left, 4)
      << "4:3 " << four.left << ".." << four.right << ", 16:9 " << sixteen.left << ".." << sixteen.right;
  EXPECT_EQ(sixteen.runs, four.runs);
}

INSTANTIATE_TEST_SUITE_P(Presenters, HostFrameWindowHud,
                         testing::Values(HudCase{"opengl", 1}, HudCase{"software", 0}),
                         [](const testing::TestParamInfo<HudCase>& info) { return std::string(info.param.name); });

}  // namespace
