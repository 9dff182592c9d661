// The debug server's conformance sweep over its command table after the
// demo game ran 300 frames headless: every command answers the machine as
// the demo left it (registered CPU, RAM, devices) with one JSON object
// carrying its id and "ok".
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "psx-runtime/devices/sio.h"
#include "tests/diagnostics/diag_server_support.h"
#include "tests/diagnostics/diag_sweep.h"
#include "tests/e2e/demo_machine.h"
#include "tests/e2e/harness.h"

namespace {

namespace fs = std::filesystem;

void drop_audio(const int16_t*, int32_t) {}

TEST(DebugSweep, every_row_answers_after_the_demo_ran_300_frames) {
  const fs::path dir = fs::temp_directory_path() / ("vor_debug_sweep_" + std::to_string(::getpid()));
  fs::create_directories(dir / "cards");
  fs::current_path(dir);
  sio_init();
  ASSERT_EQ(memcard_init_slots((dir / "cards").c_str(), nullptr, nullptr), 0);
  vor_e2e::HarnessOptions o = vor_e2e::demo_machine(VOR_E2E_CUE);
  o.spu_sink = drop_audio;
  o.lobby_after_frames = 300;
  const vor_e2e::HarnessResult r = vor_e2e::run(o);
  ASSERT_EQ(r.init_error, 0);
  ASSERT_GE(r.frames, 300u);
  debug_server_set_cpu(&vor_e2e::context());

  ASSERT_EQ(debug_server_init(debug_test_free_port()), 0);
  diag_sweep::sweep_program_table(100);
  debug_server_shutdown();
  fs::current_path(dir.parent_path());
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
