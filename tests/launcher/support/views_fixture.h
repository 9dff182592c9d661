// The fixture of the tests that run the launcher's real views in this
// process: one private Xvfb per suite, the views' state reset and the
// launcher's environment cleared around each test, the usable display bounds
// given (the window fits them).
#pragma once

#include <SDL3/SDL.h>
#include <gtest/gtest.h>

#include "launcher/launcher_views_internal.h"
#include "tests/support/xvfb.h"

namespace vor_test {

template <const char* kBounds>
class ViewsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { xvfb_ = new PrivateXvfb(); }
  static void TearDownTestSuite() {
    delete xvfb_;
    xvfb_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(xvfb_->ok()) << xvfb_->error();
    vor_launcher::frame_reset();
    SDL_setenv_unsafe("LNG_FORCE_USABLE_BOUNDS", kBounds, 1);
    clear_env();
  }
  void TearDown() override {
    SDL_unsetenv_unsafe("LNG_FORCE_USABLE_BOUNDS");
    clear_env();
  }
  static void clear_env() {
    SDL_unsetenv_unsafe("LNG_SCRIPT");
    SDL_unsetenv_unsafe("LNG_SMOKE_FRAMES");
    SDL_unsetenv_unsafe("LNG_FORCE_SCALE");
  }
  static inline PrivateXvfb* xvfb_ = nullptr;
};

}  // namespace vor_test
