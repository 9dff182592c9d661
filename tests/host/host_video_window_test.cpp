// The session video set-up on a real window under a private Xvfb (llvmpipe):
// with OpenGL the drawing back end's pipeline starts on the window's context
// at the requested scale, single in an ordinary session and dual (software
// twin authoritative at 1x, GL presenting) in a netplay session, and the
// presenter clears exactly the present-dirty tiles it showed.
#include <gtest/gtest.h>

#include <SDL3/SDL.h>

#include <string>

#include "host/host_internal.h"
#include "host/host_video_internal.h"
#include "psx-runtime/gpu/gl_backend.h"
#include "psx-runtime/gpu/gl_present.h"
#include "psx-runtime/gpu/gpu.h"
#include "tests/support/xvfb.h"

namespace {

using namespace vor_host;

TEST(HostVideoWindow, opengl_pipeline_starts_at_the_requested_scale_single_or_dual) {
  struct Case {
    bool netplay;
    int dual;
    uint32_t staging_scale;  // the CPU picture's staging buffer: netplay stays at 1x
    const char* ready_line;
  } cases[] = {
      {false, 0, 2, "tarvel: GL GPU pipeline ready (internal scale 2x, mask-bit stencil"},
      {true, 1, 1, "tarvel: GL GPU pipeline ready (dual-raster, internal scale 2x, SW@1x authority"},
  };
  vor_test::PrivateXvfb xvfb;
  ASSERT_TRUE(xvfb.ok()) << xvfb.error();
  SDL_SetHint(SDL_HINT_VIDEO_DRIVER, "x11");
  for (const Case& c : cases) {
    host_state_reset();
    host_video_reset();
    host_state().headless = false;
    host_state().video_renderer = 1;
    host_state().video_scale = 2;
    host_state().video_win_w = 640;
    testing::internal::CaptureStdout();
    host_video_setup_renderer(c.netplay);
    const bool opened = host_video_open_window("video", nullptr, c.netplay);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(opened) << c.netplay;
    ASSERT_TRUE(host_video().gl_active) << c.netplay;
    EXPECT_EQ(gr_backend(), GPU_BACKEND_OPENGL) << c.netplay;
    ASSERT_EQ(gl_backend_ready(), 1) << c.netplay << "\n" << out;
    int w = 0, h = 0;
    EXPECT_NE(gl_backend_target_texture(&w, &h), 0u);
    EXPECT_EQ(w, 2048) << c.netplay << ": the scaled target is at the requested scale";
    EXPECT_EQ(h, 1024) << c.netplay;
    EXPECT_EQ(gl_renderer_cpu_auth_dual(), c.dual) << c.netplay;
    EXPECT_NE(out.find(c.ready_line), std::string::npos) << out;
    EXPECT_EQ(host_video().pixel_buf_scale, c.staging_scale) << c.netplay;
    EXPECT_EQ(host_video_netplay_mode(), c.netplay);
    host_video_reset();
  }
  gr_set_backend(GPU_BACKEND_SOFTWARE);
  gl_renderer_set_cpu_auth_dual(0);
  host_state_reset();
}

// A VRAM present clears the present-dirty tiles it showed and no others:
// the tiles just right of and below a 320x240 display stay set.
TEST(HostVideoWindow, a_vram_present_clears_only_the_tiles_it_showed) {
  vor_test::PrivateXvfb xvfb;
  ASSERT_TRUE(xvfb.ok()) << xvfb.error();
  SDL_SetHint(SDL_HINT_VIDEO_DRIVER, "x11");
  host_state_reset();
  host_video_reset();
  host_state().headless = false;
  host_state().video_renderer = 1;
  host_state().video_win_w = 640;
  testing::internal::CaptureStdout();
  host_video_setup_renderer(false);
  const bool opened = host_video_open_window("video", nullptr, false);
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(opened);
  ASSERT_EQ(gl_backend_ready(), 1);
  ASSERT_EQ(gl_renderer_present_rect_dirty(0, 0, 1024, 512), 1) << "every tile set at set-up";
  gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
  EXPECT_EQ(gl_renderer_present_rect_dirty(0, 0, 320, 240), 0);
  EXPECT_EQ(gl_renderer_present_rect_dirty(320, 0, 16, 240), 1) << "the column right of the display";
  EXPECT_EQ(gl_renderer_present_rect_dirty(0, 240, 320, 16), 1) << "the band below it (the other buffer)";
  host_video_reset();
  gr_set_backend(GPU_BACKEND_SOFTWARE);
  gl_renderer_set_cpu_auth_dual(0);
  host_state_reset();
}

}  // namespace
