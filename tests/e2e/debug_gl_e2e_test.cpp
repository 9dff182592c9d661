// The VRAM, renderer, presenter and screenshot commands on the demo drawn through the
// OpenGL back end (scale 1, hidden window, private Xvfb) for 300 frames:
// the case table's OpenGL rows, run on the thread that owns the context.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "psx-runtime/devices/sio.h"
#include "psx-runtime/gpu/gl_backend.h"
#define STB_IMAGE_IMPLEMENTATION
#include "tests/diagnostics/diag_cmd_cases.h"
#include "tests/diagnostics/diag_server_support.h"
#include "tests/e2e/demo_machine.h"
#include "tests/e2e/harness.h"
#include "tests/support/gl_window.h"

namespace {

namespace fs = std::filesystem;
using diag_cmd_cases::Case;
using diag_cmd_cases::Machine;

// Builds one machine for the whole test program and then questions it many times. A global
// environment opens the window, starts the pipeline and the debug server, runs the demo to its
// frame limit and leaves the server up; the parameterized rows run afterwards and query the state
// that run left behind. Setup trouble travels to the rows through g_machine_error, which is
// checked before a row's case runs.
constexpr uint64_t kFrames = 300;

void drop_audio(const int16_t*, int32_t) {}
void count_frame(uint64_t frames) { diag_host_fake::state().frame = frames; }

// Empty means no setup step has reported trouble. A reason stored here lets the rows start and
// fail with it, whereas a failed ASSERT in SetUp makes GoogleTest skip them.
std::string g_machine_error;

class GlDemoMachine : public ::testing::Environment {
 public:
  void SetUp() override {
    cwd_.enter("vor_debug_gl_");
    fs::create_directories(cwd_.path() / "cards");
    window_ = std::make_unique<vor_test::HiddenGlWindow>();
    if (!window_->ok()) {
      g_machine_error = "no OpenGL window: " + window_->error();
      return;
    }
    // The pipeline needs the window's context, so it starts after the window; 1 is the success
    // value.
    if (gl_backend_pipeline_init(1) != 1) {
      g_machine_error = "the OpenGL pipeline did not start";
      return;
    }
    diag_host_fake::install();
    ASSERT_EQ(debug_server_init(debug_test_free_port()), 0);
    sio_init();
    ASSERT_EQ(memcard_init_slots((cwd_.path() / "cards").c_str(), nullptr, nullptr), 0);
    vor_e2e::HarnessOptions o = vor_e2e::demo_machine(VOR_E2E_CUE);
    o.spu_sink = drop_audio;
    o.on_frame = count_frame;
    o.lobby_after_frames = kFrames;
    o.gpu_backend = gl_backend_get();
    const vor_e2e::HarnessResult r = vor_e2e::run(o);
    // A run that stops early counts as a failure too: 299 frames sets the error, 300 passes.
    if (r.init_error != 0 || r.frames < kFrames) g_machine_error = "the demo did not run its frames";
    debug_server_set_cpu(&vor_e2e::context());
  }
  // The pipeline goes while its context still exists.
  void TearDown() override {
    debug_server_shutdown();
    gl_backend_pipeline_shutdown();
    window_.reset();
    gl_backend_module_reset();
    cwd_.leave();
  }

 private:
  debug_test::ScratchCwd cwd_;
  std::unique_ptr<vor_test::HiddenGlWindow> window_;
};
// GoogleTest owns and deletes the environment; registering it from a static initializer puts it in
// place before the tests start.
const auto* const kMachine = ::testing::AddGlobalTestEnvironment(new GlDemoMachine);

// Without the machine the rows fail with the reason.
void run_on_the_gl_machine(const Case& c) {
  ASSERT_EQ(g_machine_error, "");
  ASSERT_EQ(gr_backend(), GPU_BACKEND_OPENGL);
  diag_cmd_cases::run(c);
}

class VramCommands : public ::testing::TestWithParam<Case> {};
TEST_P(VramCommands, answer_the_demo_drawn_through_opengl) { run_on_the_gl_machine(GetParam()); }

// The rows are picked while tests are registered, before SetUp runs, so the choice cannot depend
// on the machine.
INSTANTIATE_TEST_SUITE_P(Gl, VramCommands,
                         ::testing::ValuesIn(diag_cmd_cases::rows_of(diag_cmd_cases::vram_cases(), Machine::Gl)),
                         diag_cmd_cases::row_name);

class CaptureCommands : public ::testing::TestWithParam<Case> {};
TEST_P(CaptureCommands, answer_the_demo_drawn_through_opengl) { run_on_the_gl_machine(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Gl, CaptureCommands,
                         ::testing::ValuesIn(diag_cmd_cases::rows_of(diag_cmd_cases::capture_cases(), Machine::Gl)),
                         diag_cmd_cases::row_name);

}  // namespace
