// The demo game played in a window under a private Xvfb: each of its first
// frames runs the whole vblank frame driver (events, input, pacing, present)
// through the OpenGL presenter, and separately through the SDL software
// renderer; the frames are paced to the guest's rate, and the window's
// read-back pixels (a screenshot taken at the present, decoded from its PNG)
// equal the software VRAM scan-out of the same frame.
#include <gtest/gtest.h>

#include <SDL3/SDL.h>

#include <cmath>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#define STB_IMAGE_IMPLEMENTATION
#include "host/host_internal.h"
#include "host/host_video_internal.h"
#include "psx-runtime/devices/sio.h"
#include "psx-runtime/gpu/gpu.h"
#include "stb_image.h"
#include "tests/e2e/demo_machine.h"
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

struct Scene {
  const char* name;
  int renderer;  // 1 OpenGL presenter, 0 SDL software renderer
  bool expect_gl;
};

class HostFrameWindow : public testing::TestWithParam<Scene> {};

TEST_P(HostFrameWindow, demo_frames_in_the_window_equal_the_vram_scan_out) {
  const Scene& scene = GetParam();
  vor_test::PrivateXvfb xvfb;
  ASSERT_TRUE(xvfb.ok()) << xvfb.error();
  SDL_SetHint(SDL_HINT_VIDEO_DRIVER, "x11");
  const fs::path dir = fs::temp_directory_path() / ("host_window_" + std::to_string(std::random_device{}()));
  fs::create_directories(dir);
  g_cap = Capture{};
  g_cap.shot = dir / "shot.png";

  host_state_reset();
  host_video_reset();
  host_scanout_reset();
  host_screenshot_reset();
  host_pacing_reset();
  host_state().headless = false;
  HostVideo& v = host_video();
  v.renderer = scene.renderer;
  v.win_w = 640;
  v.win_w_explicit = true;
  ASSERT_TRUE(host_video_open_window("demo", nullptr, false));
  EXPECT_EQ(v.gl_active, scene.expect_gl);

  sio_init();
  ASSERT_EQ(memcard_init_slots(dir.c_str(), nullptr, nullptr), 0);
  vor_e2e::HarnessOptions o = vor_e2e::demo_machine(VOR_E2E_CUE);
  o.on_frame = present_frame;
  o.lobby_after_frames = kShotFrame + 1;
  host_frame_reset();
  host_frame_session_reset();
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
  host_video_reset();
  host_state_reset();
  std::error_code ec;
  fs::remove_all(dir, ec);
}

INSTANTIATE_TEST_SUITE_P(Presenters, HostFrameWindow,
                         testing::Values(Scene{"opengl", 1, true}, Scene{"software", 0, false}),
                         [](const testing::TestParamInfo<Scene>& info) { return std::string(info.param.name); });

}  // namespace
