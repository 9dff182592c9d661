// The window side with the OpenGL back end and presenter under a private
// Xvfb: the session's bezel artwork is loaded or the line says it was not, a
// 24-bit movie is shown from the CPU array as the game wrote it, even after
// GL drew elsewhere in VRAM, a present from the GL target shows the CPU's
// writes of the same frame, is logged in the coherence ring and clears
// exactly the tiles it showed, and the cadence report counts the GL uploads.
#include <gtest/gtest.h>

#include <SDL3/SDL.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "host/host_internal.h"
#include "host/host_setters.h"
#include "host/host_video_internal.h"
#include "psx-runtime/gpu/gl_backend.h"
#include "psx-runtime/gpu/gl_present.h"
#include "psx-runtime/gpu/gpu.h"
#include "tests/host/host_window_side.h"
#include "tests/support/xvfb.h"

namespace {

namespace fs = std::filesystem;
using namespace vor_host;

class HostWindowGl : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xvfb_.ok()) << xvfb_.error();
    SDL_SetHint(SDL_HINT_VIDEO_DRIVER, "x11");
    ASSERT_TRUE(SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS)) << SDL_GetError();
    vor_test::window_side_reset();
    gl_backend_module_reset();  // its switches are read again
    host_setters_reset();
    g_frame_period_ms = 0.0;
    host_state().video_renderer = 1;
  }
  void TearDown() override {
    host_video_reset();
    host_setters_reset();
    host_state_reset();
    SDL_Quit();
  }
  // Opens a 640-wide OpenGL window; returns what the set-up printed.
  std::string open_gl_window() {
    testing::internal::CaptureStdout();
    host_video_setup_renderer(false);
    host_video().win_w = 640;
    host_video().win_w_explicit = true;
    const bool opened = host_video_open_window("window gl", nullptr, false);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(opened) << out;
    EXPECT_TRUE(host_video().gl_active) << out;
    return out;
  }
  vor_test::PrivateXvfb xvfb_;
};

TEST_F(HostWindowGl, bezel_artwork_is_loaded_or_the_line_names_the_path) {
  const fs::path dir = fs::temp_directory_path() / ("host_window_gl_" + std::to_string(std::random_device{}()));
  fs::create_directories(dir / "assets");
  const uint8_t rgb[2 * 2 * 3] = {255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255};
  ASSERT_EQ(png_write_file((dir / "assets" / "frame.png").c_str(), rgb, 2, 2), 1);
  std::ofstream(dir / "assets" / "broken.png") << "not an image";
  struct Case {
    const char* file;
    const char* line;  // followed by the resolved path
    int has_bezel;
  } cases[] = {
      {"assets/frame.png", "tarvel: bezel artwork 2x2 from ", 1},
      {"assets/broken.png", "tarvel: bezel artwork not loaded: ", 0},
      {"assets/missing.png", "tarvel: bezel artwork not loaded: ", 0},
  };
  for (const Case& c : cases) {
    host_state().exe_dir = dir.string();
    testing::internal::CaptureStdout();
    ASSERT_EQ(psx_mod_set_bezel_artwork(c.file), 1) << testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStdout();
    const std::string path = host_frontend_switches()->bezel_path;
    const std::string out = open_gl_window();
    EXPECT_NE(out.find(std::string(c.line) + path + "\n"), std::string::npos) << c.file << "\n" << out;
    EXPECT_EQ(gl_renderer_has_bezel(), c.has_bezel) << c.file;
    host_video_close_window();
  }
  fs::remove_all(dir);
}

TEST_F(HostWindowGl, a_24_bit_movie_is_not_overwritten_by_gl_pixels) {
  open_gl_window();
  ASSERT_EQ(gl_backend_ready(), 1);
  // A 320-wide 24-bit display at (0, 0); the movie frame (480 halfwords by
  // 240 rows) goes to the CPU array only.
  for (uint32_t word : {0x08000011u, 0x05000000u, 0x06C60260u, 0x07040010u, 0x03000000u}) gpu_write_gp1(word);
  constexpr uint32_t kW = 480, kH = 240;
  constexpr uint16_t kMovie = 0x4321;
  gpu_write_gp0(0xA0000000u);
  gpu_write_gp0(0);
  gpu_write_gp0(kH << 16 | kW);
  for (uint32_t i = 0; i < kW * kH / 2; i++) gpu_write_gp0((uint32_t)kMovie << 16 | kMovie);
  // GL draws away from the movie: a fill at x 512.
  gpu_write_gp0(0x020000FFu);
  gpu_write_gp0(512);
  gpu_write_gp0(16u << 16 | 16u);
  host_present_frame();
  const uint16_t* vram = gpu_get_vram();
  for (uint32_t y : {0u, 120u, 239u})
    for (uint32_t x : {0u, 240u, 479u}) EXPECT_EQ(vram[y * GPU_VRAM_WIDTH + x], kMovie) << x << "," << y;
}

TEST_F(HostWindowGl, a_vram_present_is_logged_and_clears_only_the_tiles_it_showed) {
  open_gl_window();
  ASSERT_EQ(gl_backend_ready(), 1);
  // A 320 x 240 15-bit display at (0, 0), shown straight from the GL target;
  // every tile is dirty after the back end's set-up.
  for (uint32_t word : {0x08000001u, 0x05000000u, 0x06C60260u, 0x07040010u, 0x03000000u}) gpu_write_gp1(word);
  gpu_write_gp0(0x020000FFu);  // a GL fill marks its tiles
  gpu_write_gp0(0);
  gpu_write_gp0(16u << 16 | 16u);
  gl_renderer_present_probe_reset();
  gpu_write_gp0(0x020000FFu);
  gpu_write_gp0(32);
  gpu_write_gp0(16u << 16 | 16u);
  const uint64_t records = gl_renderer_coh_total();
  host_present_frame();
  uint32_t swapped = 0, marks = 0;
  gl_renderer_present_probe_take(nullptr, &swapped, &marks, nullptr);
  EXPECT_EQ(swapped, 1u);
  EXPECT_GE(marks, 1u) << "the fill since the probe reset";
  GlCohRecord last{};
  bool logged = false;
  for (uint64_t i = records; i < gl_renderer_coh_total(); i++)
    if (gl_renderer_coh_get(i, &last) && last.kind == GL_COH_PRESENT) logged = true;
  ASSERT_TRUE(logged);
  EXPECT_EQ(last.kind, GL_COH_PRESENT);
  EXPECT_EQ((std::vector<int>{last.x1, last.y1, last.x2, last.y2}), (std::vector<int>{0, 0, 319, 239}));
  EXPECT_EQ(gl_renderer_present_rect_dirty(0, 0, 320, 240), 0);
  EXPECT_EQ(gl_renderer_present_rect_dirty(320, 0, 16, 16), 1) << "the tile column right of the picture";
  EXPECT_EQ(gl_renderer_present_rect_dirty(0, 240, 16, 16), 1) << "the tile row below the picture";
}

TEST_F(HostWindowGl, a_vram_present_shows_what_the_cpu_wrote_this_frame) {
  open_gl_window();
  ASSERT_EQ(gl_backend_ready(), 1);
  for (uint32_t word : {0x08000001u, 0x05000000u, 0x06C60260u, 0x07040010u, 0x03000000u}) gpu_write_gp1(word);
  host_present_frame();
  // A 320 x 240 picture written by the CPU, presented straight from the GL
  // target in the same frame.
  gpu_write_gp0(0xA0000000u);
  gpu_write_gp0(0);
  gpu_write_gp0(240u << 16 | 320u);
  for (int i = 0; i < 320 * 240 / 2; i++) gpu_write_gp0(0x001F001Fu);
  GpuDisplayInfo info{};
  gpu_get_display_info(&info);
  const uint32_t red = gpu_display_pixel_argb(&info, 160, 120);
  const std::string path = testing::TempDir() + "vor_window_gl_upload.png";
  ASSERT_EQ(present_shot_request(path.c_str()), 1);
  host_present_frame();
  ASSERT_EQ(present_shot_ok(), 1);
  std::FILE* f = std::fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  std::vector<uint8_t> bytes(1 << 23);
  bytes.resize(std::fread(bytes.data(), 1, bytes.size(), f));
  std::fclose(f);
  std::remove(path.c_str());
  int w = 0, h = 0;
  uint8_t* rgba = host_image_decode_rgba(bytes.data(), bytes.size(), &w, &h);
  ASSERT_NE(rgba, nullptr);
  const uint8_t* p = rgba + ((size_t)(h / 2) * w + w / 2) * 4;
  EXPECT_EQ(0xFF000000u | (uint32_t)p[0] << 16 | (uint32_t)p[1] << 8 | p[2], red);
  host_image_free(rgba);
}

TEST_F(HostWindowGl, cadence_report_counts_the_gl_uploads) {
  // Read by the back end at its first upload after a reset.
  setenv("PSX_RUNTIME_PERF_DIAG", "1", 1);
  setenv("PSX_RUNTIME_PERF_DIAG_MS", "250", 1);
  open_gl_window();
  for (uint32_t word : {0x08000001u, 0x05000000u, 0x06C60260u, 0x07040010u, 0x03000000u}) gpu_write_gp1(word);
  testing::internal::CaptureStdout();
  VblankFrameResult r{};
  sdl_vblank_present_body(&r);  // the report's first snapshot
  // A 64 x 64 CPU transfer, uploaded by the next present.
  gpu_write_gp0(0xA0000000u);
  gpu_write_gp0(0);
  gpu_write_gp0(64u << 16 | 64u);
  for (int i = 0; i < 64 * 64 / 2; i++) gpu_write_gp0(0x7FFF7FFFu);
  SDL_Delay(300);
  sdl_vblank_present_body(&r);
  sdl_vblank_present_body(&r);
  const std::string out = testing::internal::GetCapturedStdout();
  unsetenv("PSX_RUNTIME_PERF_DIAG");
  unsetenv("PSX_RUNTIME_PERF_DIAG_MS");
  const size_t at = out.find("; GL upload=");
  ASSERT_NE(at, std::string::npos) << out;
  double calls = 0, rects = 0, mpix = 0;
  ASSERT_EQ(std::sscanf(out.c_str() + at, "; GL upload=%lf calls/s %lf rect/s %lf Mpix/s", &calls, &rects, &mpix), 3)
      << out;
  EXPECT_GT(calls, 0.0) << out;
  EXPECT_GT(rects, 0.0) << out;
  EXPECT_GT(mpix, 0.0) << out;
}

}  // namespace
