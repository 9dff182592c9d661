// The demo game's attract run through the OpenGL back end (hidden window,
// private Xvfb, Mesa llvmpipe) beside a run through the software renderer:
// the game runs the same (its status words agree), GL's frames read back at
// scale 1 match the software frames within a stated tolerance, and in dual
// mode at scale 2 the authoritative CPU array holds exactly the software
// frames while GL draws the picture beside it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "demo.h"
#include "psx-runtime/devices/sio.h"
#include "psx-runtime/gpu/gl_backend.h"
#include "psx-runtime/gpu/gpu.h"
#include "tests/e2e/demo_machine.h"
#include "tests/e2e/demo_widescreen.h"
#include "tests/e2e/harness.h"
#include "tests/support/gl_window.h"

namespace {

namespace fs = std::filesystem;

constexpr int kW = vor_e2e::kDemoW, kH = vor_e2e::kDemoH;
constexpr uint64_t kAttractFrames = 600, kEvery = 60;

using Frame = std::vector<uint16_t>;
std::vector<Frame> g_frames;
std::vector<Frame> g_gl_pictures;
bool g_sync_gl;
bool g_peek_gl;
bool g_wide;                          // 16:9 native wide from the first frame
std::vector<std::vector<uint32_t>> g_wide_pictures;  // the displayed wide surface, attract frames
constexpr int kWideW = 426;

using vor_e2e::display_area;

void capture(uint64_t frames) {
  if (g_wide && frames == 1) vor_e2e::demo_widescreen(true, 16, 9, 2);
  if (frames % kEvery != 0 || frames > kAttractFrames) return;
  if (g_wide && ws_native_wide_active()) {
    GpuDisplayInfo info;
    gpu_get_display_info(&info);
    std::vector<uint32_t> wide((size_t)kWideW * kH);
    if (gr_render_wide_display(wide.data(), kWideW * 4, (int)info.display_x, (int)info.display_y, kH) > 0)
      g_wide_pictures.push_back(std::move(wide));
  }
  if (g_sync_gl) gl_renderer_sync_cpu();
  g_frames.push_back(display_area(gpu_get_vram()));
  if (g_peek_gl) {
    static std::vector<uint16_t> whole(1024 * 512);
    if (gl_renderer_fbo_peek(0, 0, 1024, 512, whole.data())) g_gl_pictures.push_back(display_area(whole.data()));
  }
}

void drop_audio(const int16_t*, int32_t) {}

struct DemoRun {
  vor_e2e::HarnessResult result;
  std::vector<Frame> frames;
  std::vector<Frame> gl_pictures;
  std::vector<std::vector<uint32_t>> wide_pictures;
  std::vector<uint32_t> status;
};

DemoRun attract_run(const GpuRendererBackend* backend) {
  g_frames.clear();
  g_gl_pictures.clear();
  g_wide_pictures.clear();
  const fs::path cards = fs::temp_directory_path() / ("e2e_gl_demo_" + std::to_string(std::random_device{}()));
  fs::create_directories(cards);
  sio_init();
  sio_card_handoff_reset();
  DemoRun run;
  if (memcard_init_slots(cards.c_str(), nullptr, nullptr) != 0) return run;
  vor_e2e::HarnessOptions o = vor_e2e::demo_machine(VOR_E2E_CUE);
  o.spu_sink = drop_audio;
  o.on_frame = capture;
  o.lobby_after_frames = 2 * kAttractFrames;
  o.gpu_backend = backend;
  run.result = vor_e2e::run(o);
  run.frames = g_frames;
  run.gl_pictures = g_gl_pictures;
  run.wide_pictures = g_wide_pictures;
  for (int i = 0; i < DS_WORDS; ++i) run.status.push_back(vor_e2e::read_word(DEMO_STATUS_ADDR + 4u * (uint32_t)i));
  std::error_code ec;
  fs::remove_all(cards, ec);
  return run;
}

// Pixels whose 5-bit channels differ by more than the tolerance, or whose
// colour differs when bit 15 is ignored (the software rasteriser does not
// store a texel's bit 15; GL does, as the console does).
int count_bad(const Frame& a, const Frame& b, int channel) {
  int bad = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const int p = a[i] & 0x7FFF, q = b[i] & 0x7FFF;
    if (p == q) continue;
    const int d = std::max({std::abs((p & 31) - (q & 31)), std::abs((p >> 5 & 31) - (q >> 5 & 31)),
                            std::abs((p >> 10 & 31) - (q >> 10 & 31))});
    bad += d > channel;
  }
  return bad;
}

class GlDemoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    window_ = std::make_unique<vor_test::HiddenGlWindow>();
    ASSERT_TRUE(window_->ok()) << window_->error();
  }
  // The pipeline goes while its context still exists.
  void TearDown() override {
    gl_backend_pipeline_shutdown();
    window_.reset();
    gl_renderer_set_cpu_auth_dual(0);
    gl_backend_module_reset();
    g_sync_gl = g_peek_gl = g_wide = false;
    vor_e2e::demo_widescreen_off();
  }
  std::unique_ptr<vor_test::HiddenGlWindow> window_;
};

// A checked frame may differ from the software frame in at most this many
// of its 76,800 pixels (3.9 %) by more than 2 steps of a 5-bit channel: the
// edges of the scene's polygons, which GL's rasteriser samples 1/64 pixel
// off the console's grid (about 2,200 pixels in the busiest frame).
constexpr int kBadPixelsPerFrame = 3000;

TEST_F(GlDemoTest, AttractRunThroughGlMatchesTheSoftwareRenderer) {
  const DemoRun sw = attract_run(nullptr);
  ASSERT_EQ(sw.result.init_error, 0);
  ASSERT_EQ(sw.frames.size(), kAttractFrames / kEvery);

  ASSERT_EQ(gl_backend_pipeline_init(1), 1);
  g_sync_gl = true;
  const DemoRun gl = attract_run(gl_backend_get());
  ASSERT_EQ(gl.result.init_error, 0);
  EXPECT_EQ(gl.result.escape, sw.result.escape);
  EXPECT_EQ(gl.result.frames, sw.result.frames);
  EXPECT_EQ(gl.status, sw.status) << "the game ran the same";
  ASSERT_EQ(gl.frames.size(), sw.frames.size());
  for (size_t i = 0; i < sw.frames.size(); ++i) {
    const int bad = count_bad(sw.frames[i], gl.frames[i], 2);
    std::printf("frame %zu: %d pixels beyond the tolerance\n", (i + 1) * kEvery, bad);
    EXPECT_LE(bad, kBadPixelsPerFrame) << "frame " << (i + 1) * kEvery;
  }
}

// 8-bit pixels whose channels, taken to 5 bits, differ by more than the tolerance.
int count_bad_rgb(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b, int channel) {
  int bad = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    int d = 0;
    for (int shift : {0, 8, 16}) d = std::max(d, std::abs((int)(a[i] >> (shift + 3) & 31) - (int)(b[i] >> (shift + 3) & 31)));
    bad += d > channel;
  }
  return bad;
}

// At 16:9 native wide the GL back end's wide surfaces of the attract run
// match the software renderer's within the same tolerance per pixel.
TEST_F(GlDemoTest, NativeWideSurfacesMatchTheSoftwareRenderer) {
  g_wide = true;
  const DemoRun sw = attract_run(nullptr);
  ASSERT_EQ(sw.result.init_error, 0);
  ASSERT_GT(sw.wide_pictures.size(), 4u);
  ASSERT_EQ(gl_backend_pipeline_init(1), 1);
  const DemoRun gl = attract_run(gl_backend_get());
  ASSERT_EQ(gl.result.init_error, 0);
  EXPECT_EQ(gl.status, sw.status) << "the game ran the same";
  ASSERT_EQ(gl.wide_pictures.size(), sw.wide_pictures.size());
  const int limit = kBadPixelsPerFrame * kWideW / kW;
  for (size_t i = 0; i < sw.wide_pictures.size(); ++i) {
    const int bad = count_bad_rgb(sw.wide_pictures[i], gl.wide_pictures[i], 2);
    std::printf("wide frame %zu: %d pixels beyond the tolerance\n", i, bad);
    EXPECT_LE(bad, limit) << "wide frame " << i;
  }
}

TEST_F(GlDemoTest, DualModeKeepsTheSoftwareFramesAuthoritativeAtScale2) {
  const DemoRun sw = attract_run(nullptr);
  ASSERT_EQ(sw.result.init_error, 0);

  gl_renderer_set_cpu_auth_dual(1);
  ASSERT_EQ(gl_backend_pipeline_init(2), 1);
  g_peek_gl = true;
  const DemoRun dual = attract_run(gl_backend_get());
  ASSERT_EQ(dual.result.init_error, 0);
  EXPECT_EQ(dual.status, sw.status);
  ASSERT_EQ(dual.frames.size(), sw.frames.size());
  ASSERT_EQ(dual.gl_pictures.size(), sw.frames.size());
  for (size_t i = 0; i < sw.frames.size(); ++i) {
    EXPECT_TRUE(dual.frames[i] == sw.frames[i]) << "frame " << (i + 1) * kEvery << ": the CPU array is the twin's";
    EXPECT_LE(count_bad(sw.frames[i], dual.gl_pictures[i], 2), kBadPixelsPerFrame)
        << "frame " << (i + 1) * kEvery << ": GL's picture";
  }
  int kinds7 = 0;
  GlCohRecord r;
  for (uint64_t i = 0; i < gl_renderer_coh_total(); ++i) kinds7 += gl_renderer_coh_get(i, &r) && r.kind == 7;
  EXPECT_EQ(kinds7, 0) << "dual mode never reads back";
}

}  // namespace
