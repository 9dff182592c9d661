// The motion scene (guest/tests/motion.c) drawn by the OpenGL back end at
// internal scale 4 in a hidden window under a private Xvfb: the leftmost
// column of each copy read back from the scaled target, frame by frame,
// with geometry correction off and on, compiled and interpreted.
#include <gtest/gtest.h>

#include <epoxy/gl.h>

#include <memory>
#include <vector>

#include "psx-runtime/gpu/gl_backend.h"
#include "psx-runtime/gpu/gpu.h"
#include "tests/e2e/motion_scene.h"
#include "tests/support/gl_window.h"

namespace {

constexpr int kScale = 4;
GLuint s_read_fbo;

// The copy's upper half read back from the scaled target (RGBA8; row 0 is
// VRAM row 0); the first column with a lit pixel in any of its rows.
int gl_column(int y0) {
  gl_renderer_flush_cpu_uploads();
  int w = 0, h = 0;
  const GLuint tex = gl_backend_target_texture(&w, &h);
  if (!tex || w != 1024 * kScale) return -1;
  if (!s_read_fbo) glGenFramebuffers(1, &s_read_fbo);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, s_read_fbo);
  glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex, 0);
  const int row0 = kScale * (y0 + 2), rows = kScale * (MOTION_HEIGHT / 2 - 2), cols = kScale * 320;
  std::vector<uint8_t> rgba((size_t)rows * cols * 4);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, row0, cols, rows, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
  glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  return vor_e2e::leftmost_lit_column(rows, cols, [&](int x, int y) { return rgba[((size_t)y * cols + x) * 4] > 127; });
}

class MotionGl : public ::testing::Test {
 protected:
  void SetUp() override {
    window_ = std::make_unique<vor_test::HiddenGlWindow>();
    ASSERT_TRUE(window_->ok()) << window_->error();
    ASSERT_EQ(gl_backend_pipeline_init(kScale), 1);
  }
  void TearDown() override {
    if (s_read_fbo) glDeleteFramebuffers(1, &s_read_fbo);
    s_read_fbo = 0;
    gl_backend_pipeline_shutdown();
    window_.reset();
    gl_backend_module_reset();
    pgxp_module_reset();
  }
  std::unique_ptr<vor_test::HiddenGlWindow> window_;
};

TEST_F(MotionGl, without_correction_both_copies_step_a_whole_pixel_every_eighth_frame) {
  const vor_e2e::MotionRun m = vor_e2e::run_motion(false, false, gl_backend_get(), gl_column);
  vor_e2e::expect_program_passed(m);
  vor_e2e::expect_integer_steps(m.column_a, kScale, "copy A");
  vor_e2e::expect_integer_steps(m.column_b, kScale, "copy B");
}

TEST_F(MotionGl, compiled_with_correction_the_swc2_copy_moves_smoothly_and_the_copied_one_steps) {
  const vor_e2e::MotionRun off = vor_e2e::run_motion(false, false, gl_backend_get(), gl_column);
  const vor_e2e::MotionRun m = vor_e2e::run_motion(true, false, gl_backend_get(), gl_column);
  vor_e2e::expect_program_passed(m);
  vor_e2e::expect_precise_motion(m.column_a, kScale, "copy A");
  EXPECT_EQ(m.column_b, off.column_b) << "copy B steps as without correction";
  vor_e2e::expect_compiled_counters(m);
}

TEST_F(MotionGl, interpreted_with_correction_both_copies_move_smoothly) {
  const vor_e2e::MotionRun m = vor_e2e::run_motion(true, true, gl_backend_get(), gl_column);
  vor_e2e::expect_program_passed(m);
  vor_e2e::expect_precise_motion(m.column_a, kScale, "copy A");
  vor_e2e::expect_precise_motion(m.column_b, kScale, "copy B");
  vor_e2e::expect_interpreted_counters(m);
}

}  // namespace
