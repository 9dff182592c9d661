// The in-game settings overlay drawn by Dear ImGui through its SDL3 and
// OpenGL3 back ends under a private Xvfb: a 1280 x 720 window cleared to a
// known colour, the overlay over it in the keyboard and the touch layout,
// read back and compared with its golden. A check no golden can hide: the
// clear colour is darkened by black at alpha 150 outside the overlay's
// window, and the window's padding shows the theme's background, so a blank
// frame or a closed overlay fails.
#include <SDL3/SDL.h>
#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "imgui.h"
#include "imgui_impl_opengl3.h"
#include "imgui_impl_sdl3.h"
#include "imgui_internal.h"
#include "launcher/recomp_launcher.h"
#include "launcher/recomp_runtime_ui.h"
#include "launcher/recomp_runtime_ui_internal.h"
#include "tests/launcher/support/golden_png.h"
#include "tests/launcher/support/runtime_ui_host.h"
#include "tests/support/gl_window.h"

namespace fs = std::filesystem;

namespace {

using vor_test::RuntimeUiHost;
using vor_test::section_index;

constexpr int kWidth = 1280, kHeight = 720;
constexpr float kClear[3] = {0.25f, 0.45f, 0.35f};

// A hidden 1280 x 720 window with an OpenGL 3.3 core context and the UI
// library's back ends on it, with the launcher's main font at the theme's size.
class OverlayWindow {
 public:
  OverlayWindow() : gl_(kWidth, kHeight) {
    if (!gl_.ok()) {
      error_ = gl_.error();
      return;
    }
    SDL_GL_SetSwapInterval(0);
    ctx_ = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    if (!ImGui_ImplSDL3_InitForOpenGL(gl_.window(), gl_.context()) || !ImGui_ImplOpenGL3_Init("#version 330")) {
      error_ = "the UI library's back ends did not start";
      return;
    }
    backends_ = true;
    LauncherTheme th{};
    launcher_theme_for_platform("ps", &th);
    const fs::path font = fs::path(VOR_BINARY_DIR) / "launcher/assets/fonts/LatoLatin-Regular.ttf";
    if (!io.Fonts->AddFontFromFileTTF(font.c_str(), th.font_size)) error_ = "cannot load " + font.string();
  }

  ~OverlayWindow() {
    if (backends_) {
      ImGui_ImplOpenGL3_Shutdown();
      ImGui_ImplSDL3_Shutdown();
    }
    if (ctx_) ImGui::DestroyContext(ctx_);
  }

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // Draws frames of the overlay over the clear colour and reads the last one
  // back (top row first).
  vor_test::RgbImage shoot(RecompRuntimeUi* ui, int frames) {
    std::vector<uint8_t> rgba((size_t)kWidth * kHeight * 4);
    for (int f = 0; f < frames; f++) {
      SDL_Event e;
      while (SDL_PollEvent(&e)) ImGui_ImplSDL3_ProcessEvent(&e);
      ImGui_ImplOpenGL3_NewFrame();
      ImGui_ImplSDL3_NewFrame();
      ImGui::GetIO().AddMousePosEvent(-FLT_MAX, -FLT_MAX);  // wherever X left the pointer
      ImGui::NewFrame();
      recomp_runtime_ui_render_imgui(ui);
      ImGui::Render();
      glViewport(0, 0, kWidth, kHeight);
      glClearColor(kClear[0], kClear[1], kClear[2], 1.0f);
      glClear(GL_COLOR_BUFFER_BIT);
      ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
      if (f == frames - 1) {
        glFinish();
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glReadPixels(0, 0, kWidth, kHeight, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
      }
      SDL_GL_SwapWindow(gl_.window());
    }
    vor_test::RgbImage shot{kWidth, kHeight, std::vector<uint8_t>((size_t)kWidth * kHeight * 3)};
    for (int y = 0; y < kHeight; y++)
      for (int x = 0; x < kWidth; x++)
        for (int c = 0; c < 3; c++)
          shot.rgb[((size_t)y * kWidth + x) * 3 + c] = rgba[((size_t)(kHeight - 1 - y) * kWidth + x) * 4 + c];
    return shot;
  }

 private:
  vor_test::HiddenGlWindow gl_;
  bool backends_ = false;
  ImGuiContext* ctx_ = nullptr;
  std::string error_;
};

// Within tolerance of (r, g, b) in 0..255.
::testing::AssertionResult near(const uint8_t* px, double r, double g, double b, double tolerance) {
  if (std::fabs(px[0] - r) <= tolerance && std::fabs(px[1] - g) <= tolerance && std::fabs(px[2] - b) <= tolerance)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "pixel " << (int)px[0] << "," << (int)px[1] << "," << (int)px[2]
                                       << " expected about " << r << "," << g << "," << b;
}

void check_shot(const vor_test::RgbImage& shot, const std::string& golden) {
  ImGuiWindow* win = ImGui::FindWindowByName("##recomp-runtime-ui");
  ASSERT_NE(win, nullptr);
  ASSERT_TRUE(win->Active || win->WasActive);
  // Outside the window: the clear colour under black at alpha 150.
  double clear[3], dark[3];
  for (int c = 0; c < 3; c++) {
    clear[c] = std::round(kClear[c] * 255);
    dark[c] = clear[c] * (255 - 150) / 255.0;
  }
  for (auto [x, y] : {std::pair{4, 4}, {kWidth - 5, kHeight - 5}, {(int)win->Pos.x - 4, kHeight / 2}})
    EXPECT_TRUE(near(shot.at(x, y), dark[0], dark[1], dark[2], 2.5)) << x << "," << y;
  // In the window's padding: the theme's background at alpha 0.98 over that.
  LauncherTheme th{};
  launcher_theme_for_platform("ps", &th);
  double bg[3];
  for (int c = 0; c < 3; c++) bg[c] = th.window_bg[c] * 255 * 0.98 + dark[c] * 0.02;
  const int px = (int)win->Pos.x + 10, py = (int)(win->Pos.y + win->Size.y / 2);
  EXPECT_TRUE(near(shot.at(px, py), bg[0], bg[1], bg[2], 3.0)) << px << "," << py;

  vor_test::expect_golden(shot, golden);
}

RecompRuntimeUi* standard_overlay(RuntimeUiHost& host, uint32_t layout) {
  host.fill_standard_values();
  RecompRuntimeUiStandardConfig s = host.standard();
  s.config.platform_key = "ps";
  s.config.subtitle = "Varoth Orvane";
  s.config.confirm_name = "Enter";
  s.config.back_name = "Esc";
  s.config.layout_flags = layout;
  RecompRuntimeUi* ui = recomp_runtime_ui_create_standard(&s);
  recomp_runtime_ui_open(ui);
  return ui;
}

TEST(RuntimeUiShot, the_keyboard_layout_over_a_cleared_window) {
  OverlayWindow w;
  ASSERT_TRUE(w.ok()) << w.error();
  RuntimeUiHost host;
  RecompRuntimeUi* ui = standard_overlay(host, 0);
  recomp_runtime_ui_enter_section(ui, section_index(ui, "Graphics"));
  ui->chosen_item = 2;
  recomp_runtime_ui_handle_input(ui, RECOMP_RUNTIME_UI_INPUT_RIGHT, 1, 0);  // "Saved" shows
  const vor_test::RgbImage shot = w.shoot(ui, 4);
  check_shot(shot, "runtime_ui_keyboard");
  recomp_runtime_ui_destroy(ui);
}

TEST(RuntimeUiShot, the_touch_layout_over_a_cleared_window) {
  OverlayWindow w;
  ASSERT_TRUE(w.ok()) << w.error();
  RuntimeUiHost host;
  RecompRuntimeUi* ui = standard_overlay(host, RECOMP_RUNTIME_UI_LAYOUT_TOUCH);
  recomp_runtime_ui_enter_section(ui, section_index(ui, "Audio"));
  ui->chosen_item = 1;
  const vor_test::RgbImage shot = w.shoot(ui, 4);
  check_shot(shot, "runtime_ui_touch");
  recomp_runtime_ui_destroy(ui);
}

// A closed overlay draws nothing: the golden-free check must fail on it.
TEST(RuntimeUiShot, a_closed_overlay_leaves_the_clear_colour) {
  OverlayWindow w;
  ASSERT_TRUE(w.ok()) << w.error();
  RuntimeUiHost host;
  RecompRuntimeUi* ui = standard_overlay(host, 0);
  recomp_runtime_ui_close(ui);
  const vor_test::RgbImage shot = w.shoot(ui, 3);
  for (auto [x, y] : {std::pair{4, 4}, {kWidth / 2, kHeight / 2}})
    EXPECT_TRUE(near(shot.at(x, y), std::round(kClear[0] * 255), std::round(kClear[1] * 255),
                     std::round(kClear[2] * 255), 1.0));
  recomp_runtime_ui_destroy(ui);
}

}  // namespace
