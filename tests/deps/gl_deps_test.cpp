// Install checks for the window stack: SDL3 opens an OpenGL 3.3 core window
// under a private Xvfb, libepoxy resolves GL functions in that context, and
// Dear ImGui (SDL3 and OpenGL3 back ends) draws a frame whose pixels read back.
#include <gtest/gtest.h>

#include <SDL3/SDL.h>
#include <epoxy/gl.h>

#include "imgui.h"
#include "imgui_impl_opengl3.h"
#include "imgui_impl_sdl3.h"
#include "tests/support/xvfb.h"

namespace {

TEST(GlDeps, Sdl3OpenGlCoreWindowAndImguiFrameUnderXvfb) {
  vor_test::PrivateXvfb xvfb;
  ASSERT_TRUE(xvfb.ok()) << xvfb.error();
  SDL_SetHint(SDL_HINT_VIDEO_DRIVER, "x11");
  ASSERT_TRUE(SDL_Init(SDL_INIT_VIDEO)) << SDL_GetError();
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
  SDL_Window* window = SDL_CreateWindow("deps", 320, 240, SDL_WINDOW_OPENGL);
  ASSERT_NE(window, nullptr) << SDL_GetError();
  SDL_GLContext gl = SDL_GL_CreateContext(window);
  ASSERT_NE(gl, nullptr) << SDL_GetError();
  ASSERT_TRUE(SDL_GL_MakeCurrent(window, gl)) << SDL_GetError();

  // libepoxy resolved the context's functions: a core 3.3+ context.
  EXPECT_GE(epoxy_gl_version(), 33);
  GLint profile = 0;
  glGetIntegerv(GL_CONTEXT_PROFILE_MASK, &profile);
  EXPECT_TRUE(profile & GL_CONTEXT_CORE_PROFILE_BIT);

  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  ImGui::GetIO().IniFilename = nullptr;
  ASSERT_TRUE(ImGui_ImplSDL3_InitForOpenGL(window, gl));
  ASSERT_TRUE(ImGui_ImplOpenGL3_Init("#version 330"));

  // A frame with a solid, known-colour window covering the top-left corner.
  glViewport(0, 0, 320, 240);
  glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  ImGui_ImplOpenGL3_NewFrame();
  ImGui_ImplSDL3_NewFrame();
  ImGui::NewFrame();
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(ImVec2(200, 200));
  ImGui::PushStyleColor(ImGuiCol_WindowBg, ImVec4(1.0f, 0.0f, 0.0f, 1.0f));
  ImGui::Begin("probe", nullptr, ImGuiWindowFlags_NoDecoration);
  ImGui::End();
  ImGui::PopStyleColor();
  ImGui::Render();
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
  glFinish();

  // GL's origin is bottom-left: window pixel (100, 100) is row 240 - 100.
  unsigned char inside[4] = {}, outside[4] = {};
  glReadPixels(100, 240 - 1 - 100, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, inside);
  glReadPixels(300, 10, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, outside);
  EXPECT_EQ(inside[0], 255);
  EXPECT_EQ(inside[1], 0);
  EXPECT_EQ(inside[2], 0);
  EXPECT_EQ(outside[0], 0);

  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplSDL3_Shutdown();
  ImGui::DestroyContext();
  SDL_GL_DestroyContext(gl);
  SDL_DestroyWindow(window);
  SDL_Quit();
}

}  // namespace
