// A hidden SDL3 window with an OpenGL 3.3 core context under a private Xvfb,
// for tests and benchmarks of the OpenGL back end (64 x 64 unless given).
// ok() says whether the context is current; error() says why not.
#pragma once

#include <SDL3/SDL.h>

#include <memory>
#include <string>

#include "tests/support/xvfb.h"

namespace vor_test {

class HiddenGlWindow {
 public:
  explicit HiddenGlWindow(int width = 64, int height = 64) {
    xvfb_ = std::make_unique<PrivateXvfb>();
    if (!xvfb_->ok()) {
      error_ = xvfb_->error();
      return;
    }
    SDL_SetHint(SDL_HINT_VIDEO_DRIVER, "x11");
    if (!SDL_Init(SDL_INIT_VIDEO)) {
      error_ = SDL_GetError();
      return;
    }
    sdl_ = true;
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 8);
    window_ = SDL_CreateWindow("gl", width, height, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
    if (!window_) {
      error_ = SDL_GetError();
      return;
    }
    gl_ = SDL_GL_CreateContext(window_);
    if (!gl_ || !SDL_GL_MakeCurrent(window_, gl_)) error_ = SDL_GetError();
  }

  ~HiddenGlWindow() {
    if (gl_) SDL_GL_DestroyContext(gl_);
    if (window_) SDL_DestroyWindow(window_);
    if (sdl_) SDL_Quit();
  }

  HiddenGlWindow(const HiddenGlWindow&) = delete;
  HiddenGlWindow& operator=(const HiddenGlWindow&) = delete;

  bool ok() const { return gl_ != nullptr && error_.empty(); }
  const std::string& error() const { return error_; }
  SDL_Window* window() const { return window_; }
  SDL_GLContext context() const { return gl_; }

 private:
  std::unique_ptr<PrivateXvfb> xvfb_;
  bool sdl_ = false;
  SDL_Window* window_ = nullptr;
  SDL_GLContext gl_ = nullptr;
  std::string error_;
};

}  // namespace vor_test
